/*
 * Answers on loopback, over HTTP, the Google requests a client makes: consent, token, user info,
 * sheet values and Gmail send. An accept loop starts a session per connection; the session parses
 * a request, passes it to the shared state under its mutex, and writes back the answer the state
 * returns. Requests the client should not have formed that way are noted as problems and get a
 * 400, while refusals that Google itself would give, such as an unknown token, are answered
 * without a note. Tests set up users, sheets and failures through locked setters and read back
 * copies of what was recorded.
 */
#include "fake_google.h"

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>

#include "zindle/base/asio.h"
#include "zindle/base/bytes.h"
#include "zindle/base/runtime.h"

// NB: g++ 12 misreads the coroutine frame's own operator delete as a mismatch (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillmate::fakes {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = zindle::asio::ip::tcp;
using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// What a handler decided, before the session turns it into an HTTP response. It is filled by
// position, so the order of the fields matters. An empty location means that no Location header is
// sent.
struct Answer {
  long status = 200;
  std::string body;
  std::string contentType = "application/json; charset=UTF-8";
  std::string location;
};

Answer jsonAnswer(long status, const json& j) {
  return Answer{status, j.dump(), "application/json; charset=UTF-8", {}};
}

// Google's error shape carries the status twice: a 404 has code 404 as a number and status
// "NOT_FOUND" as text, the latter from the parameter named code. The errors list holds one entry
// with the reason.
Answer googleError(long status, const std::string& message, const std::string& reason,
                   const std::string& code) {
  return jsonAnswer(
      status, {{"error",
                {{"code", status},
                 {"message", message},
                 {"errors", json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})},
                 {"status", code}}}});
}

// The first of several equal keys wins. A missing key gives nullopt, which differs from a key that
// is present with an empty value, so comparing the result with a string also fails when the key is
// absent.
std::optional<std::string> get(const Pairs& p, const std::string& key) {
  for (const auto& [k, v] : p) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Strict base64url with padding, as the Gmail API is sent.
std::optional<std::string> decodeRaw(std::string raw) {
  if (raw.size() % 4 != 0) return std::nullopt;
  for (char& c : raw) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/') {
      // Once '-' and '_' are translated, a '+' or '/' from the sender could not be told from them,
      // so standard base64 must be refused here: "-_8=" becomes "+/8=" and goes on, while "+/8="
      // sent as such is rejected.
      return std::nullopt;
    }
  }
  auto b = zindle::Base64Decode(raw);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

}  // namespace

// Everything the tests set and the server records. The public methods and the session take mu; the
// handlers below run with it already held and must not lock it again, nor call the public methods,
// because the mutex is not recursive.
struct FakeGoogle::State {
  std::mutex mu;
  std::string clientID, clientSecret, redirectURL;
  std::map<std::string, json> profiles;             // access token → profile
  std::map<std::string, int> expiresIn;             // access token → announced lifetime
  std::map<std::string, std::string> refreshToken;  // access token → its refresh token
  std::map<std::string, std::string> byRefresh;     // refresh token → access token
  std::map<std::string, std::string> codes;         // code → access token
  // Access token of the user who grants the next consent; while it is empty the consent page
  // answers with a problem.
  std::string consenting;
  // Tokens that keep their profile but are refused by Sheets and Gmail.
  std::set<std::string> expired;
  std::optional<Answer> tokenOverride;
  std::map<std::pair<std::string, std::string>, Sheet> sheets;
  long gmailStatus = 200;
  std::function<void(const SentMail&)> onGmailSent;
  // Shared by consent codes and refreshed tokens, so no number is used twice: after code 1 the
  // first refreshed token ends in 2.
  int counter = 0;
  std::string lastCode;
  std::vector<SentMail> sent;
  std::vector<Request> requests;
  std::vector<std::string> problems;

  // Keeps the text as well as answering with it, so a test can see the mistake even when the
  // client swallows the 400.
  Answer problem(std::string what) {
    problems.push_back(what);
    return jsonAnswer(400, {{"error", "fake_google"}, {"error_description", what}});
  }

  // Header names arrive in lower case from the session. A token passes when it has a profile entry
  // and is not marked expired; the scheme must be spelled "Bearer " with its one space, seven
  // characters in all.
  bool authorized(const Request& r, std::string& token) {
    auto it = r.headers.find("authorization");
    if (it == r.headers.end() || !it->second.starts_with("Bearer ")) return false;
    token = it->second.substr(7);
    return profiles.contains(token) && !expired.contains(token);
  }

  // Routes by path, with mu held by the caller. The views made here point into r.target, so they
  // are valid only as long as the request is.
  Answer handle(const Request& r) {
    std::string_view target = r.target;
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query =
        path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};
    auto q = google::FormDecode(query);
    if (!q) return problem("bad query in " + r.target);

    if (path == "/o/oauth2/auth") return consent(r, *q);
    if (path == "/token") return token(r);
    if (path == "/oauth2/v2/userinfo") return userInfo(r, *q);

    // The API calls carry these two on every request.
    if (path.starts_with("/v4/") || path.starts_with("/gmail/")) {
      if (get(*q, "alt") != "json" || get(*q, "prettyPrint") != "false") {
        return problem("API call without alt=json&prettyPrint=false: " + r.target);
      }
    }
    std::vector<std::string_view> seg;
    // Starts after the leading slash, and splits before decoding so that an escaped slash stays
    // inside its segment. "/v4/spreadsheets/ID/values/RANGE" gives five segments; a trailing slash
    // adds an empty one, which changes the count and so matches no endpoint.
    for (std::size_t at = 1; at <= path.size();) {
      auto slash = path.find('/', at);
      if (slash == std::string_view::npos) slash = path.size();
      seg.push_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    if (seg.size() == 5 && seg[0] == "v4" && seg[1] == "spreadsheets" && seg[3] == "values") {
      return values(r, seg[2], seg[4]);
    }
    if (seg.size() == 6 && seg[0] == "gmail" && seg[1] == "v1" && seg[2] == "users" && seg[4] == "messages" &&
        seg[5] == "send") {
      return send(r, seg[3]);
    }
    return problem("unknown endpoint " + r.method + " " + r.target);
  }

  // Approves at once: there is no page to click, just a redirect with a new code and the caller's
  // state unchanged. Each parameter has to match the configuration exactly, and a missing one
  // counts as different.
  Answer consent(const Request& r, const Pairs& q) {
    if (r.method != "GET") return problem("consent page: method " + r.method);
    if (get(q, "client_id") != clientID) return problem("consent page: client_id");
    if (get(q, "redirect_uri") != redirectURL) return problem("consent page: redirect_uri");
    if (get(q, "response_type") != "code") return problem("consent page: response_type");
    if (get(q, "scope") != google::DefaultScopes()) return problem("consent page: scope");
    auto state = get(q, "state");
    if (!state || state->empty()) return problem("consent page: no state");
    if (consenting.empty()) return problem("consent page: no consenting user set up");
    lastCode = "4/fake-code-" + std::to_string(++counter);
    codes[lastCode] = consenting;
    Answer a{302,
             {},
             "text/html",
             redirectURL + "?" + google::FormEncode({{"state", *state}, {"code", lastCode}})};
    return a;
  }

  Answer token(const Request& r) {
    if (r.method != "POST") return problem("token: method " + r.method);
    auto ct = r.headers.find("content-type");
    // Compared as a whole, so a charset parameter after the type is refused too.
    if (ct == r.headers.end() || ct->second != "application/x-www-form-urlencoded")
      return problem("token: content type");
    auto form = google::FormDecode(r.body);
    if (!form) return problem("token: body is no form: " + r.body);
    // Decoding and encoding again must give the same bytes, which catches escaping that would
    // decode correctly but is not what the client's own encoder writes.
    if (google::FormEncode(*form) != r.body) return problem("token: form not encoded canonically: " + r.body);
    if (get(*form, "client_id") != clientID || get(*form, "client_secret") != clientSecret) {
      return jsonAnswer(401, {{"error", "invalid_client"}, {"error_description", "Unauthorized"}});
    }
    // Placed after the form and client checks, so those still apply, but before the grant is
    // looked at, so a code sent meanwhile is not used up.
    if (tokenOverride) return *tokenOverride;
    auto grant = get(*form, "grant_type");
    std::string access;
    if (grant == "authorization_code") {
      if (get(*form, "redirect_uri") != redirectURL) return problem("token: redirect_uri");
      auto code = get(*form, "code");
      auto it = code ? codes.find(*code) : codes.end();
      if (it == codes.end())
        return jsonAnswer(400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
      access = it->second;
      codes.erase(it);  // a code is good once
      json a = {{"access_token", access},
                {"expires_in", expiresIn[access]},
                {"token_type", "Bearer"},
                {"scope", google::DefaultScopes()}};
      // A user added without a refresh token gets an answer without that key, rather than one with
      // an empty value.
      if (!refreshToken[access].empty()) a["refresh_token"] = refreshToken[access];
      return jsonAnswer(200, a);
    }
    if (grant == "refresh_token") {
      auto rt = get(*form, "refresh_token");
      auto it = rt ? byRefresh.find(*rt) : byRefresh.end();
      if (it == byRefresh.end()) {
        return jsonAnswer(
            400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
      }
      // The refresh token stays mapped to the first access token, so it can be used repeatedly and
      // names do not grow: token A yields A-refreshed-2, then A-refreshed-3. The new token is not
      // in the expired set, even when A is.
      std::string fresh = it->second + "-refreshed-" + std::to_string(++counter);
      profiles[fresh] = profiles[it->second];
      return jsonAnswer(200, {{"access_token", fresh}, {"expires_in", 3599}, {"token_type", "Bearer"}});
    }
    return jsonAnswer(400, {{"error", "unsupported_grant_type"}});
  }

  Answer userInfo(const Request& r, const Pairs& q) {
    if (r.method != "GET") return problem("userinfo: method " + r.method);
    // The token must travel in the query here, unlike for Sheets and Gmail, which take it from the
    // header.
    if (r.headers.contains("authorization")) return problem("userinfo: Authorization header sent");
    auto at = get(q, "access_token");
    auto it = at ? profiles.find(*at) : profiles.end();
    if (it == profiles.end() || it->second.is_null()) {
      return jsonAnswer(401, {{"error",
                               {{"code", 401},
                                {"message", "Request is missing required authentication credential."},
                                {"status", "UNAUTHENTICATED"}}}});
    }
    return jsonAnswer(200, it->second);
  }

  // Whether a path segment is escaped exactly as the client must: every byte but letters, digits
  // and "-._~" as %XX.
  std::optional<std::string> strictSegment(std::string_view raw) {
    // Decoding alone would accept several spellings of the same segment; comparing the re-escaped
    // text with the raw one leaves a single accepted form.
    auto decoded = google::PercentDecode(raw, false);
    if (!decoded || google::PathEscape(*decoded) != raw) return std::nullopt;
    return *decoded;
  }

  Answer values(const Request& r, std::string_view rawID, std::string_view rawRange) {
    if (r.method != "GET") return problem("values: method " + r.method);
    auto id = strictSegment(rawID);
    auto range = strictSegment(rawRange);
    if (!id || !range) return problem("values: path not escaped: " + r.target);
    std::string token;
    if (!authorized(r, token)) {
      return googleError(401, "Request had invalid authentication credentials.", "unauthorized",
                         "UNAUTHENTICATED");
    }
    // ID and range are looked up together as exact text, so a known sheet asked for another range
    // is a 404.
    auto it = sheets.find({*id, *range});
    if (it == sheets.end())
      return googleError(404, "Requested entity was not found.", "notFound", "NOT_FOUND");
    if (it->second.status == 403) {
      return googleError(403, "The caller does not have permission", "forbidden", "PERMISSION_DENIED");
    }
    if (it->second.status != 200) return googleError(it->second.status, "Failed", "failed", "FAILED");
    // The service leaves out trailing empty cells of a row, and trailing empty rows.
    json rows = json::array();
    for (const auto& row : it->second.cells) {
      // Only the tail is cut: "a", "", "b", "", "" goes from five cells to three and keeps the gap
      // in the middle. A row of empty cells becomes an empty array, and stays if a filled row
      // follows it.
      std::size_t n = row.size();
      while (n > 0 && row[n - 1].empty()) --n;
      rows.push_back(
          json(std::vector<std::string>(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n))));
    }
    while (!rows.empty() && rows.back().empty()) rows.erase(rows.size() - 1);
    json a = {{"range", *range}, {"majorDimension", "ROWS"}};
    // With no rows left the key is missing altogether, so the client has to cope with an answer
    // that has no values.
    if (!rows.empty()) a["values"] = rows;
    return jsonAnswer(200, a);
  }

  Answer send(const Request& r, std::string_view rawUser) {
    if (r.method != "POST") return problem("send: method " + r.method);
    auto user = strictSegment(rawUser);
    if (!user) return problem("send: user not escaped");
    auto ct = r.headers.find("content-type");
    if (ct == r.headers.end() || ct->second != "application/json") return problem("send: content type");
    std::string token;
    if (!authorized(r, token)) {
      return googleError(401, "Request had invalid authentication credentials.", "unauthorized",
                         "UNAUTHENTICATED");
    }
    // Comes before the body is read, so a message refused this way is not added to sent.
    if (gmailStatus != 200)
      return googleError(gmailStatus, "Gmail refused the message", "failedPrecondition",
                         "FAILED_PRECONDITION");
    // Parsing without exceptions gives a discarded value on bad JSON, which the is_object test
    // then turns away.
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.size() != 1 || !body.contains("raw") || !body["raw"].is_string()) {
      return problem("send: body is not {\"raw\": ...}");
    }
    auto message = decodeRaw(body["raw"].get<std::string>());
    if (!message) return problem("send: raw is not padded base64url");
    // As Gmail: a message whose To header names no address is refused, not sent.
    if (const auto to = message->find("\r\nTo: "); to != std::string::npos) {
      // The search starts past the line break that precedes the header, otherwise it would find
      // that same break and the header would look empty.
      const auto end = message->find("\r\n", to + 2);
      if (message->substr(to + 2, end - to - 2).find('@') == std::string::npos)
        return googleError(400, "Invalid To header", "invalidArgument", "INVALID_ARGUMENT");
    }
    // The session recognises an accepted message by this list growing, so nothing may be added for
    // a refused one. The ID below uses the new size, making the first message msg-1.
    sent.push_back(SentMail{*user, body["raw"].get<std::string>(), *message});
    return jsonAnswer(
        200,
        {{"id", "msg-" + std::to_string(sent.size())}, {"threadId", "thread-1"}, {"labelIds", {"SENT"}}});
  }
};

// The order of the members matters: the acceptor is built on the context of io, and is destroyed
// before it.
struct FakeGoogle::Server {
  zindle::IoThread io{"fake-google"};
  tcp::acceptor acceptor{io.Context()};
  std::shared_ptr<State> state;

  // Serves the requests of one connection in turn. It is static and owns a share of the state, so
  // it does not depend on the Server object.
  static zindle::Task<void> session(tcp::socket sock, std::shared_ptr<State> state) {
    // Lives across requests because a read may take in bytes of the next one; the parser, good for
    // one message, is made anew each time.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 MiB. Beast's default of 1 MiB for requests would cut off mails with larger
      // attachments.
      parser.body_limit(256u << 20);
      auto [ec, n] =
          co_await http::async_read(sock, buf, parser, zindle::asio::as_tuple(zindle::asio::use_awaitable));
      // Also the normal way out, when the client closes the connection.
      if (ec) break;
      auto& req = parser.get();
      Request r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) {
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        r.headers[name] = std::string(f.value());
      }
      Answer a;
      std::optional<SentMail> accepted;
      std::function<void(const SentMail&)> onSent;
      {
        std::lock_guard lock(state->mu);
        // Recorded before handling, so refused requests are listed as well.
        state->requests.push_back(r);
        const auto before = state->sent.size();
        a = state->handle(r);
        if (state->sent.size() > before) {
          // Message and hook are copied while the lock is held, since both may be changed by other
          // threads once it is released.
          accepted = state->sent.back();
          onSent = state->onGmailSent;
        }
      }
      // Outside the lock: the hook may wait, and the test reads Sent() meanwhile.
      if (accepted && onSent) onSent(*accepted);
      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      res.set(http::field::content_type, a.contentType);
      if (!a.location.empty()) res.set(http::field::location, a.location);
      res.body() = std::move(a.body);
      res.keep_alive(req.keep_alive());
      // Sets the content length from the body, so it has to follow the assignment of the body.
      res.prepare_payload();
      auto [wec, wn] =
          co_await http::async_write(sock, res, zindle::asio::as_tuple(zindle::asio::use_awaitable));
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Runs until the acceptor is closed, which ends the pending accept with an error. Each
  // connection gets its own coroutine, so an open one does not keep others from being accepted.
  zindle::Task<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(zindle::asio::as_tuple(zindle::asio::use_awaitable));
      if (ec) co_return;
      zindle::asio::co_spawn(io.Context(), session(std::move(sock), state), zindle::asio::detached);
    }
  }
};

FakeGoogle::FakeGoogle(std::string clientID, std::string clientSecret, std::string redirectURL)
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  state_->clientID = std::move(clientID);
  state_->clientSecret = std::move(clientSecret);
  state_->redirectURL = std::move(redirectURL);
  // Must be set before the accept loop is spawned, because each session is handed this pointer.
  server_->state = state_;
  // Port 0 lets the system choose a free port, so several fakes can run side by side. BaseURL()
  // asks the acceptor for the number chosen.
  tcp::endpoint ep{zindle::asio::ip::make_address("127.0.0.1"), 0};
  server_->acceptor.open(ep.protocol());
  server_->acceptor.bind(ep);
  server_->acceptor.listen();
  zindle::asio::co_spawn(server_->io.Context(), server_->accept(), zindle::asio::detached);
}

FakeGoogle::~FakeGoogle() {
  // Posted rather than called directly, because the acceptor is in use by the accept loop on that
  // context and is not made for use from two threads at once.
  zindle::asio::post(server_->io.Context(), [s = server_.get()] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
  });
  server_->io.Stop();
}

std::string FakeGoogle::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(server_->acceptor.local_endpoint().port());
}

google::Endpoints FakeGoogle::Endpoints() const {
  std::string base = BaseURL();
  return google::Endpoints{base + "/o/oauth2/auth", base + "/token", base + "/oauth2/v2/userinfo", base + "/",
                           base + "/"};
}

// Reads without the lock: these fields are written in the constructor and not changed after it.
google::ClientConfig FakeGoogle::Config() const {
  google::ClientConfig c;
  c.clientID = state_->clientID;
  c.clientSecret = state_->clientSecret;
  c.redirectURL = state_->redirectURL;
  c.endpoints = Endpoints();
  return c;
}

// Adding the same access token again replaces its profile, lifetime and refresh token, but does
// not lift an expiry set earlier.
void FakeGoogle::AddUser(const std::string& accessToken, const std::string& refreshToken, json profile,
                         int expiresIn) {
  std::lock_guard lock(state_->mu);
  state_->profiles[accessToken] = std::move(profile);
  state_->expiresIn[accessToken] = expiresIn;
  state_->refreshToken[accessToken] = refreshToken;
  if (!refreshToken.empty()) state_->byRefresh[refreshToken] = accessToken;
}

// User info still answers for the token, and its refresh token still works; this is how a test
// makes the client refresh in the middle of its work.
void FakeGoogle::ExpireAccessToken(const std::string& accessToken) {
  std::lock_guard lock(state_->mu);
  state_->expired.insert(accessToken);
}

void FakeGoogle::SetConsentingUser(const std::string& accessToken) {
  std::lock_guard lock(state_->mu);
  state_->consenting = accessToken;
}

// Holds for each later token request that passes the form and client checks, until
// ClearTokenAnswer().
void FakeGoogle::SetTokenAnswer(long status, std::string body, std::string contentType) {
  std::lock_guard lock(state_->mu);
  state_->tokenOverride = Answer{status, std::move(body), std::move(contentType), {}};
}

void FakeGoogle::ClearTokenAnswer() {
  std::lock_guard lock(state_->mu);
  state_->tokenOverride.reset();
}

// Without its profile the token is unknown, so user info refuses it as well, which expiry alone
// does not cause.
void FakeGoogle::RevokeAccessToken(const std::string& accessToken) {
  std::lock_guard lock(state_->mu);
  state_->profiles.erase(accessToken);
}

void FakeGoogle::AddSheet(const std::string& id, const std::string& range, Sheet sheet) {
  std::lock_guard lock(state_->mu);
  state_->sheets[{id, range}] = std::move(sheet);
}

void FakeGoogle::SetGmailStatus(long status) {
  std::lock_guard lock(state_->mu);
  state_->gmailStatus = status;
}

// The hook runs after the message is stored and before the client gets its answer, so a hook that
// waits holds the client's send open. An empty function turns it off.
void FakeGoogle::OnGmailSent(std::function<void(const SentMail&)> hook) {
  std::lock_guard lock(state_->mu);
  state_->onGmailSent = std::move(hook);
}

// Returns a copy, as the getters below do, so the caller can go through it while the server
// records more.
std::vector<FakeGoogle::SentMail> FakeGoogle::Sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

std::vector<FakeGoogle::Request> FakeGoogle::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<std::string> FakeGoogle::Problems() const {
  std::lock_guard lock(state_->mu);
  return state_->problems;
}

// Empty before the first consent. It keeps its value after the code is exchanged, so a test can
// send a used code again and get invalid_grant.
std::string FakeGoogle::LastCode() const {
  std::lock_guard lock(state_->mu);
  return state_->lastCode;
}

}  // namespace quillmate::fakes
