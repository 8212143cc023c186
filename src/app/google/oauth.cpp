/*
 * Signs the user in to Google with an authorization code and keeps the resulting token and profile
 * in the program's stored data. Starting a sign-in remembers a random state and hands out the
 * consent address; the browser must bring that state back to "/auth", after which the code is
 * traded, the profile fetched, the token saved and M updated, in that order. When the page asks
 * for the user's data, the stored token is tried first, and a new consent address is the fallback.
 * stateMu_ guards lastState_, and neither it nor M's lock is held during a network call.
 */
#include "app/google/oauth.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "app/db.h"
#include "app/google/sheet.h"
#include "app/json_limit.h"
#include "zindle/base/bytes.h"
#include "zindle/util/keys/curve25519.h"

namespace quillmate {
namespace {

using nlohmann::json;
using zindle::Error;

// These are keys for GetData, SetData and DeleteData, not paths opened on disk. Renaming one
// leaves whatever was stored under the old name unread.
constexpr std::string_view kTokenFile = "token.json";
constexpr std::string_view kProfileFile = "profile.json";
constexpr std::string_view kSheetFile = "sheet.json";

}  // namespace

// ---- Credentials ---------------------------------------------------------------------------------

zindle::Result<Credentials> ParseCredentials(std::string_view text) {
  auto parsed = ParseJsonLimited<json>(text);
  // Excess depth keeps its own error so callers can recognise it; other parse failures share the
  // plain message below.
  if (!parsed && is(parsed.error(), ErrJsonTooDeep)) return parsed.error();
  if (!parsed || !parsed->is_object()) return Error("the file is not a JSON object");
  const json& j = *parsed;
  // "installed" is tried first and decides the result when present: a faulty "installed" entry is
  // an error even if a good "web" entry follows.
  for (const char* kind : {"installed", "web"}) {
    if (!j.contains(kind)) continue;
    const json& c = j[kind];
    // The tests run in this order because indexing a const JSON object needs an existing key, and
    // get<std::string>() throws on a value that is not a string.
    if (!c.is_object() || !c.contains("client_id") || !c["client_id"].is_string() ||
        !c.contains("client_secret") || !c["client_secret"].is_string()) {
      return Error(fmt::format("\"{}\" lacks \"client_id\" or \"client_secret\"", kind));
    }
    Credentials out{c["client_id"].get<std::string>(), c["client_secret"].get<std::string>(), false, {}};
    if (out.clientID.empty() || out.clientSecret.empty()) {
      return Error(fmt::format("\"{}\" has an empty \"client_id\" or \"client_secret\"", kind));
    }
    return out;
  }
  return Error("neither \"installed\" nor \"web\" is in the file");
}

Credentials LoadCredentials(const std::string& path) {
  Credentials placeholder{std::string(kPlaceholderClientID), std::string(kPlaceholderClientSecret), true, {}};
  std::ifstream in(path, std::ios::binary);
  if (!in) return placeholder;
  std::ostringstream text;
  // An OAuth client file is a few hundred bytes; anything huge is not one.
  constexpr std::size_t kMaxFile = 1 << 20;
  // The extra byte tells a full file from an oversized one: 1,048,576 bytes still pass, while a
  // longer file fills all 1,048,577 and is refused without being read to its end.
  std::string buf(kMaxFile + 1, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<std::size_t>(in.gcount()));
  if (buf.size() > kMaxFile) {
    placeholder.problem = path + " is too large to be an OAuth client file";
    return placeholder;
  }
  auto c = ParseCredentials(buf);
  if (!c) {
    placeholder.problem = path + ": " + c.error().Message();
    return placeholder;
  }
  return *c;
}

std::string CredentialsHelp(const Credentials& c, std::string_view redirectURL) {
  std::string why =
      c.problem.empty()
          ? fmt::format("Berkas {} tidak ditemukan di folder tempat QuillMate dijalankan.", kCredentialsFile)
          : fmt::format("Berkas {} tidak dapat dibaca ({}).", kCredentialsFile, c.problem);
  return why +
         "<br>Untuk menghubungkan akun Google, QuillMate memerlukan OAuth client milik kamu sendiri:<br>"
         "1. Buka Google Cloud Console, buat project, lalu aktifkan Gmail API dan Google Sheets API.<br>"
         "2. Di menu APIs &amp; Services &gt; Credentials, buat OAuth client ID dengan jenis Web application "
         "dan tambahkan " +
         std::string(redirectURL) +
         " sebagai Authorized redirect URI.<br>"
         "3. Unduh berkas JSON client tersebut, simpan dengan nama credentials.json di folder tempat "
         "QuillMate "
         "dijalankan, lalu jalankan ulang QuillMate.<br>";
}

// ---- Tokens ---------------------------------------------------------------------------------------

zindle::Result<google::Token> ToClientToken(const Token& t) {
  google::Token out{t.AccessToken, t.TokenType, t.RefreshToken, std::nullopt};
  // An empty expiry stays nullopt, which the client reads as a token that never expires. Text that
  // cannot be parsed fails the whole conversion.
  if (!t.Expiry.empty()) {
    ZTRY(out.Expiry, google::ParseRFC3339(t.Expiry));
  }
  return out;
}

Token FromClientToken(const google::Token& t) {
  return Token{t.AccessToken, t.TokenType, t.RefreshToken, google::FormatRFC3339(t.Expiry)};
}

zindle::Result<Token> TokenFromDB() {
  ZTRY(std::string text, GetData(kTokenFile));
  auto j = ParseJsonLimited<json>(text);
  if (!j && is(j.error(), ErrJsonTooDeep)) return wrap(j.error(), "token.json");
  if (!j) return Error("token.json: not valid JSON");
  google::Token t;
  // A failed read can leave t partly filled, so the error returns here before t is used.
  ZTRY_STATUS_WRAP(google::TokenFromJson(*j, t), "token.json");
  return FromClientToken(t);
}

// Converting first means a token with an unreadable expiry is refused before the stored one is
// overwritten.
zindle::Status SaveToken(const Token& t) {
  ZTRY(google::Token ct, ToClientToken(t));
  return SetData(kTokenFile, google::TokenToJson(ct).dump());
}

Gmail GmailFromProfile(const json& profile) {
  // A profile nested too deeply gives an empty Gmail, not an error.
  Gmail g;
  // Converting recurses once per level.
  if (WithinJsonDepth(profile)) (void)g.MergeJson(Json(profile));
  return g;
}

Gmail GmailFromDB() {
  Gmail g;
  if (auto text = GetData(kProfileFile)) {
    if (auto j = ParseJsonLimited<Json>(*text)) (void)g.MergeJson(*j);
  }
  return g;
}

// ---- GoogleAccount ------------------------------------------------------------------------------------

namespace {
google::ClientConfig configOf(const GoogleOptions& o) {
  google::ClientConfig c;
  c.clientID = o.credentials.clientID;
  c.clientSecret = o.credentials.clientSecret;
  // The path must match the route registered in Install, since this is where the consent page
  // sends the browser back.
  c.redirectURL = o.baseUrl + "/auth";
  c.endpoints = o.endpoints;
  return c;
}
}  // namespace

// client_ is built from options_, not from the moved-from parameter. This relies on options_ being
// declared before client_ in the class, as members are initialised in declaration order.
GoogleAccount::GoogleAccount(GoogleOptions options)
    : options_(std::move(options)),
      client_(configOf(options_), std::make_shared<zindle::http::HttpClient>(options_.http), options_.clock) {
}

std::string GoogleAccount::GoogleAuthCodeUrl() {
  // Whoever can guess the state can hand the page a sign-in of their own: it is random.
  std::array<std::uint8_t, 16> random{};
  zindle::curve25519::RandomBytes(random);
  std::string state = zindle::HexEncode(random);
  {
    // Only the latest state is kept, so asking for a new address makes an earlier one unusable.
    std::lock_guard lock(stateMu_);
    lastState_ = state;
  }
  return client_.AuthCodeURL(state);
}

Response GoogleAccount::Auth(Msg& M, const Request& req) {
  std::string code = req.Query("code");
  std::string state = req.Query("state");
  {
    std::lock_guard lock(stateMu_);
    // The empty test matters: without it, a request with no state would match before a sign-in has
    // begun or after one has finished.
    if (lastState_.empty() || state != lastState_) {
      return Response::JsonMessage(400, "state tidak cocok dengan permintaan login terakhir");
    }
  }
  if (code.empty()) {
    // The consent page sends "error" instead of a code when the user declines.
    std::string why = req.Query("error");
    return Response::JsonMessage(400,
                                 "oauth2: " + (why.empty() ? std::string("no code in the answer") : why));
  }
  auto token = client_.Exchange(code);
  if (!token) return Response::JsonMessage(400, token.error().Message());
  Token t = FromClientToken(*token);

  // The profile is checked before the token is stored, so a failed sign-in leaves nothing behind.
  auto profile = GetProfile(t);
  if (!profile) return Response::JsonMessage(500, profile.error().Message());
  // GetProfile has already stored the profile by now, so a failed save has to delete it again.
  if (auto st = SaveToken(t); !st) {
    (void)DeleteData(kProfileFile);
    return Response::JsonMessage(500, st.error().Message());
  }
  {
    // The lock was released during the network calls, so a newer address may have replaced the
    // state meanwhile. Clearing only on a match keeps that newer sign-in alive.
    std::lock_guard lock(stateMu_);
    // A state is good for one sign-in.
    if (lastState_ == state) lastState_.clear();
  }
  {
    // Token, identity and status change under one lock, so a reader that takes it does not see a
    // new status beside an old token.
    auto lock = M.Lock();
    M.Token = t;
    M.Gmail = GmailFromProfile(*profile);
    M.Status = status::Success;
    M.Message = "Success login to google";
    M.Notify();
  }
  return Response::Redirect(options_.baseUrl);
}

// Success is judged by a non-null "email", not by the HTTP status, because UserInfo returns the
// answer whatever its status. A body that is malformed or not an object becomes an empty object
// and so fails the same test, with the raw body as the error text. On success the profile is also
// stored, which Auth has to undo if it fails later.
zindle::Result<json> GoogleAccount::GetProfile(const Token& t) {
  ZTRY(zindle::http::HttpResponse resp, client_.UserInfo(t.AccessToken));
  auto parsed = ParseJsonLimited<json>(resp.body);
  if (!parsed && is(parsed.error(), ErrJsonTooDeep)) {
    return wrap(parsed.error(), "googleapi: cannot decode answer");
  }
  json profile = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
  if (profile.contains("email") && !profile["email"].is_null()) {
    (void)SetData(kProfileFile, profile.dump());
    return profile;
  }
  return Error(resp.body);
}

void GoogleAccount::GetGoogleUserData(Msg& M) {
  // Shared fallback for a missing token and a failed profile request. With placeholder credentials
  // it shows the setup help instead of an address that could not work.
  auto signIn = [&] {
    if (options_.credentials.placeholder) {
      auto lock = M.Lock();
      M.ErrorHandler(CredentialsHelp(options_.credentials, client_.Config().redirectURL));
      return;
    }
    // The address is made before M's lock is taken, so stateMu_ and M's lock are not held
    // together.
    std::string url = GoogleAuthCodeUrl();
    auto lock = M.Lock();
    M.Status = status::DisconnectedToGoogle;
    M.Message = url;
    M.Notify();
  };
  auto token = TokenFromDB();
  if (!token) return signIn();
  auto profile = GetProfile(*token);
  if (!profile) return signIn();
  auto lock = M.Lock();
  M.Token = *token;
  M.Gmail = GmailFromProfile(*profile);
  M.Status = status::Success;
  M.Message = "Berhasil terhubung dengan akun Google";
  M.Notify();
}

void GoogleAccount::LogoutGoogle(Msg& M) {
  // Stored copies go first, and their results are ignored so that the state in memory is reset
  // even when a deletion fails.
  for (auto key : {kTokenFile, kProfileFile, kSheetFile, kHeadingsKey}) (void)DeleteData(key);
  auto lock = M.Lock();
  M.Token = Token{};
  M.Gmail = Gmail{};
  M.Sheet = Sheet{};
  M.Headings.reset();
  M.Status = status::LogoutToGoogle;
  M.Message = "Berhasil logout dari akun google";
  M.Notify();
}

// The handlers keep this, and the route also keeps a reference to app, so both objects must
// outlive any call to them.
void GoogleAccount::Install(App& app) {
  app.HandleCommand("get_google_user_data", [this](Msg& M) { GetGoogleUserData(M); });
  app.HandleCommand("logout_google", [this](Msg& M) { LogoutGoogle(M); });
  app.HandleCommand("get_sheet_data", [this](Msg& M, const Json& frame) { GetSheetData(*this, M, frame); });
  // Fills M from stored data alone, with no request to Google. If no token can be read, M.Token
  // keeps its value.
  app.OnConnect([](Msg& M) {
    if (auto t = TokenFromDB()) M.Token = *t;
    M.Gmail = GmailFromDB();
    M.Sheet = SheetFromDB();
    M.Headings = HeadingsFromDB();
  });
  app.HandleRoute("/auth", [this, &app](const Request& req) { return Auth(app.M(), req); });
}

}  // namespace quillmate
