/*
 * Talks to Google's OAuth, Sheets, Gmail and user info endpoints and converts tokens to and from
 * JSON. Sheets and Gmail calls run through apiCall, which gets a usable token from Fresh, sends
 * the request and lets ParseApiAnswer read the result; code exchange and renewal share
 * tokenRequest and ParseTokenAnswer. The client holds no token: the caller passes one in, and a
 * token renewed inside apiCall serves that call only, so a caller who wants to keep it has to call
 * Fresh itself. An answer outside 2xx becomes an error with a ServiceError as its detail, except
 * in UserInfo, which returns the answer as received.
 */
#include "app/google/google.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "app/json_limit.h"
#include "app/util.h"

namespace quillmate::google {
namespace {

using namespace std::chrono;
using nlohmann::json;
using zindle::http::HttpClient;
using zindle::http::HttpRequest;
using zindle::http::HttpResponse;

// Service texts end up on the page; a runaway answer should not flood it.
constexpr std::size_t kMaxQuotedBody = 1024;

std::string quoteBody(std::string_view body) {
  // Trimmed before measuring, so trailing line breaks neither use up the limit nor cause an
  // ellipsis.
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' '))
    body.remove_suffix(1);
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  return std::string(body.substr(0, kMaxQuotedBody)) + "…";
}

std::string_view reasonPhrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string statusLine(long status) {
  auto reason = reasonPhrase(status);
  // 503 reads "503 Service Unavailable"; a status without a phrase in the table, such as 418, is
  // shown as the bare number.
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

bool is2xx(long status) { return status >= 200 && status < 300; }

// A JSON text or an error naming what was being read.
Result<json> parseJson(std::string_view body, std::string_view what) {
  auto j = ParseJsonLimited<json>(body);
  if (!j) return wrap(j.error(), fmt::format("{}: cannot decode answer", what));
  return std::move(*j);
}

// The service's own error text is a bonus: a body that does not read as JSON is quoted instead.
json readableBody(std::string_view body) {
  auto j = ParseJsonLimited<json>(body);
  // The null value given for unreadable text fails the callers' is_object() test, which leads them
  // to quote the body.
  return j ? std::move(*j) : json();
}

std::string oauthFailure(const HttpResponse& r) {
  std::string text = fmt::format("oauth2: cannot fetch token: {}", statusLine(r.status));
  json j = readableBody(r.body);
  // OAuth puts a plain text under "error", unlike the API answers in apiFailure, where it is an
  // object. A 400 with "invalid_grant" gives "oauth2: cannot fetch token: 400 Bad Request:
  // invalid_grant", then the description if there is one.
  if (j.is_object() && j.contains("error") && j["error"].is_string()) {
    text += ": " + j["error"].get<std::string>();
    if (j.contains("error_description") && j["error_description"].is_string()) {
      text += ": " + j["error_description"].get<std::string>();
    }
    return text;
  }
  if (!r.body.empty()) text += "\nResponse: " + quoteBody(r.body);
  return text;
}

// An API answer outside 2xx as an error: the status, the service's message and its first
// reason in the text, the status and reason also as the error's detail.
Error apiFailure(const HttpResponse& r) {
  json j = readableBody(r.body);
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const json& e = j["error"];
    std::string text = fmt::format("googleapi: Error {}", r.status);
    if (e.contains("message") && e["message"].is_string()) text += ": " + e["message"].get<std::string>();
    std::string reason;
    // `e` is const, and operator[] on a const object requires the key to exist, so each lookup
    // comes after its contains() test.
    if (e.contains("errors") && e["errors"].is_array() && !e["errors"].empty() &&
        e["errors"][0].is_object() && e["errors"][0].contains("reason") &&
        e["errors"][0]["reason"].is_string()) {
      // The status alone does not tell a 403 for a rate limit from a 403 refusing the request, so
      // the reason is kept for the detail as well. With message "Slow down" the text reads
      // "googleapi: Error 403: Slow down, rateLimitExceeded".
      reason = e["errors"][0]["reason"].get<std::string>();
      text += ", " + reason;
    }
    return Error(std::move(text), std::make_shared<ServiceError>(r.status, std::move(reason)));
  }
  return Error(fmt::format("googleapi: got HTTP response code {} with body: {}", r.status, quoteBody(r.body)),
               std::make_shared<ServiceError>(r.status));
}

// The expiry a token answer implies: "expires_in" seconds from now, as a number or a numeric text.
std::optional<system_clock::time_point> expiryOf(const json& j, system_clock::time_point now) {
  // Ten years bounds what a service could mean and keeps the arithmetic in range.
  constexpr std::int64_t kMaxSecs = 10LL * 365 * 24 * 3600;
  // No expiry means that Fresh does not renew the token by time. With the field at 3599 and `now`
  // at 12:00:00, the token expires at 12:59:59.
  if (!j.contains("expires_in")) return std::nullopt;
  std::int64_t secs = 0;
  const json& v = j["expires_in"];
  // Asked before is_number_integer, which is true for unsigned numbers too; a value above int64's
  // range would turn into a wrong one there.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxSecs)) return std::nullopt;
    secs = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    secs = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    // NB: converting a double outside int64's range is undefined, so the range is checked first;
    // a fraction is dropped, as before. NaN fails both comparisons.
    double d = v.get<double>();
    // Below 1.0 the dropped fraction would leave zero seconds. The upper bound is one past the
    // limit, so 315360000.9 still passes and is cut to 315360000.
    if (!(d >= 1.0 && d < static_cast<double>(kMaxSecs + 1))) return std::nullopt;
    secs = static_cast<std::int64_t>(d);
  } else if (v.is_string()) {
    auto s = v.get<std::string>();
    const char* end = s.data() + s.size();
    // The whole text is the number: "1e300" is not one second.
    auto [ptr, ec] = std::from_chars(s.data(), end, secs);
    // from_chars skips no blanks and takes no plus sign, so " 3600" and "+3600" fail here, and
    // "3600 " fails on the unread rest.
    if (ec != std::errc{} || ptr != end) return std::nullopt;
  }
  if (secs <= 0 || secs > kMaxSecs) return std::nullopt;
  return now + seconds(secs);
}

std::string stringField(const json& j, const char* key) {
  // Missing fields and fields of another type both read as empty, so callers have a single case to
  // test.
  if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return {};
}

}  // namespace

// ---- Token --------------------------------------------------------------------------------------------

std::string Token::Type() const {
  if (TokenType.empty()) return "Bearer";
  // Some services answer in lower case, which other services then refuse.
  const std::string lowerType = AsciiLower(TokenType);
  if (lowerType == "bearer") return "Bearer";
  if (lowerType == "mac") return "MAC";
  if (lowerType == "basic") return "Basic";
  // An unknown type keeps the service's spelling; apiCall writes it in front of the token in the
  // Authorization header.
  return TokenType;
}

std::string FormatRFC3339(const std::optional<system_clock::time_point>& t) {
  // Stands for "no expiry"; ParseRFC3339 turns the same text back into none, so the pair must
  // change together.
  if (!t) return "0001-01-01T00:00:00Z";
  auto ns = time_point_cast<nanoseconds>(*t);
  // floor rather than a cast, which rounds toward zero: one second before 1970 has to fall on
  // 1969-12-31 at 23:59:59, not on a negative time of day.
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // Padded to nine digits before the zeros at the end are cut: 5,000,000 ns is "005000000" and
  // becomes ".005". The cutting stops because a non-zero fraction has at least one non-zero digit.
  if (auto frac = tod.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

Result<std::optional<system_clock::time_point>> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error(fmt::format("parsing time \"{}\" as RFC 3339: invalid format", s)); };
  // Reads exactly `len` digits at `at`, with no sign or blank allowed, and fails rather than read
  // past the end.
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test comes before the first direct index. Twenty characters is the shortest form,
  // 19 for date and time plus "Z", so s[19] below exists as well.
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, as they are finer than a nanosecond.
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales the fraction to nanoseconds: ".25" is 25 after two digits, and seven more steps make
    // it 250000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  // Minutes ahead of UTC, taken off the local time below: "+02:00" gives 120 and "-05:30" gives
  // -330. The zone has to be the end of the text in both forms.
  int offsetMinutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ok() refuses dates that do not exist, such as February 30. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) {
    return Error(fmt::format("parsing time \"{}\": value out of range", s));
  }
  // Has to come before the range test, which would refuse the year 1.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && frac == 0 && offsetMinutes == 0) {
    return std::optional<system_clock::time_point>{};  // the zero time: no expiry
  }
  // Nanosecond time points span the years 1678 to 2261. The bound applies to the year in UTC, the
  // one the time is written back in, so whatever is read here reads again once written.
  auto secs =
      sys_days{ymd}.time_since_epoch() + hours(h) + minutes(m) + seconds(sec) - minutes(offsetMinutes);
  // Compared after the offset is applied: "2201-01-01T00:30:00+01:00" is still in 2200 in UTC and
  // passes.
  if (secs < sys_days{year{1700} / January / 1}.time_since_epoch() ||
      secs >= sys_days{year{2201} / January / 1}.time_since_epoch()) {
    return Error(fmt::format("parsing time \"{}\": year out of range", s));
  }
  // The fraction is added only now, since the sum is counted in nanoseconds and could overflow for
  // a year outside the range. The cast drops what the system clock's own unit cannot hold.
  return std::optional<system_clock::time_point>{
      system_clock::time_point{duration_cast<system_clock::duration>(secs + nanoseconds(frac))}};
}

json TokenToJson(const Token& t) {
  json j = json::object();
  // The access token and the expiry are written even when empty; the other two are left out then,
  // which TokenFromJson reads as "leave the field alone".
  j["access_token"] = t.AccessToken;
  if (!t.TokenType.empty()) j["token_type"] = t.TokenType;
  if (!t.RefreshToken.empty()) j["refresh_token"] = t.RefreshToken;
  j["expiry"] = FormatRFC3339(t.Expiry);
  return j;
}

// Fills `out` field by field and goes on after a bad one, so the readable fields are stored even
// when an error is returned, and that error is the first one met. A missing or null key keeps what
// `out` held before: pass a new Token where old values must not remain.
Status TokenFromJson(const json& j, Token& out) {
  if (!j.is_object()) return Error("token: JSON value is not an object");
  std::optional<Error> first;
  auto note = [&](Error e) {
    if (!first) first = std::move(e);
  };
  auto text = [&](const char* key, std::string& field) {
    if (!j.contains(key) || j[key].is_null()) return;
    if (!j[key].is_string()) {
      note(Error(fmt::format("token: \"{}\" is not a string", key)));
      return;
    }
    field = j[key].get<std::string>();
  };
  text("access_token", out.AccessToken);
  text("token_type", out.TokenType);
  text("refresh_token", out.RefreshToken);
  if (j.contains("expiry") && !j["expiry"].is_null()) {
    if (!j["expiry"].is_string()) {
      note(Error("token: \"expiry\" is not a string"));
    } else if (auto e = ParseRFC3339(j["expiry"].get<std::string>()); e) {
      // `*e` is itself optional: the zero time clears an expiry that `out` already had.
      out.Expiry = *e;
    } else {
      note(wrap(e.error(), "token"));
    }
  }
  if (first) return *first;
  return zindle::Ok();
}

std::string DefaultScopes() {
  std::string out;
  for (std::string_view s :
       {"auth/userinfo.email", "auth/userinfo.profile", "auth/spreadsheets.readonly", "auth/gmail.send"}) {
    // OAuth separates scopes by single blanks; AuthCodeURL encodes them along with the rest of the
    // query.
    if (!out.empty()) out += ' ';
    out += kScopePrefix;
    out += s;
  }
  return out;
}

// ---- Answers ----------------------------------------------------------------------------------------

Result<Token> ParseTokenAnswer(const HttpResponse& resp, system_clock::time_point now,
                               const Token* previous) {
  if (!is2xx(resp.status)) return Error(oauthFailure(resp), std::make_shared<ServiceError>(resp.status));

  json j;
  // Form-encoded answers are turned into the same JSON object, so the fields are read in one
  // place. Their values are all texts, one reason expiryOf accepts a numeric text.
  if (resp.contentType.starts_with("application/x-www-form-urlencoded") ||
      resp.contentType.starts_with("text/plain")) {
    auto pairs = FormDecode(resp.body);
    if (!pairs) return wrap(pairs.error(), "oauth2: cannot parse token response");
    j = json::object();
    for (auto& [k, v] : *pairs) {
      // When a key is repeated, its first value counts.
      if (!j.contains(k)) j[k] = v;
    }
  } else {
    auto parsed = ParseJsonLimited<json>(resp.body);
    // Tested first so that an answer nested too deeply keeps its own error; other unreadable texts
    // and non-objects share the message below.
    if (!parsed && is(parsed.error(), ErrJsonTooDeep)) {
      return wrap(parsed.error(), "oauth2: cannot parse token response");
    }
    if (!parsed || !parsed->is_object()) {
      return Error("oauth2: cannot parse token response: the answer is not a JSON object");
    }
    j = std::move(*parsed);
  }
  Token t;
  t.AccessToken = stringField(j, "access_token");
  t.TokenType = stringField(j, "token_type");
  t.RefreshToken = stringField(j, "refresh_token");
  t.Expiry = expiryOf(j, now);
  // A 2xx status is not enough: without an access token the answer counts as failed.
  if (t.AccessToken.empty()) return Error("oauth2: server response missing access_token");
  // A refresh answer usually leaves the refresh token out: the old one stays valid.
  if (previous != nullptr && t.RefreshToken.empty()) t.RefreshToken = previous->RefreshToken;
  return t;
}

Result<json> ParseApiAnswer(const HttpResponse& resp) {
  if (!is2xx(resp.status)) return apiFailure(resp);
  // An answer in the 2xx range that is not JSON is reported as an error too, although the service
  // accepted the request. That error gets no ServiceError here.
  return parseJson(resp.body, "googleapi");
}

// ---- Client ---------------------------------------------------------------------------------------------

Client::Client(ClientConfig config, std::shared_ptr<const HttpClient> http,
               std::shared_ptr<zindle::Clock> clock)
    : config_(std::move(config)), http_(std::move(http)), clock_(std::move(clock)) {}

std::string Client::AuthCodeURL(std::string_view state) const {
  // An endpoint that already has a query gets "&", so its own parameters stay intact.
  std::string sep = config_.endpoints.authURL.find('?') == std::string::npos ? "?" : "&";
  return config_.endpoints.authURL + sep +
         FormEncode({{"client_id", config_.clientID},
                     {"redirect_uri", config_.redirectURL},
                     {"response_type", "code"},
                     {"scope", config_.scopes},
                     {"state", std::string(state)}});
}

Result<Token> Client::Exchange(std::string_view code) const {
  // OAuth requires the redirect address to equal the one sent in AuthCodeURL; both take it from
  // the configuration. There is no previous token, so a refresh token can only come from the
  // answer.
  return tokenRequest({{"grant_type", "authorization_code"},
                       {"code", std::string(code)},
                       {"redirect_uri", config_.redirectURL}},
                      nullptr);
}

Result<Token> Client::Fresh(const Token& t) const {
  // Ten seconds early, so a token does not run out on its way: one that expires at 12:00:00 is
  // renewed from 11:59:50 on. A token without an expiry is used as it is.
  bool expired = t.AccessToken.empty() || (t.Expiry && *t.Expiry - seconds(10) <= clock_->WallNow());
  if (!expired) return t;
  // Nothing to renew with, so no request is sent.
  if (t.RefreshToken.empty()) return ErrTokenExpired;
  return tokenRequest({{"grant_type", "refresh_token"}, {"refresh_token", t.RefreshToken}}, &t);
}

Result<Token> Client::tokenRequest(std::vector<std::pair<std::string, std::string>> form,
                                   const Token* previous) const {
  // Added here so that both grants send the credentials the same way, as form fields in the body.
  form.emplace_back("client_id", config_.clientID);
  form.emplace_back("client_secret", config_.clientSecret);
  HttpRequest req{"POST",
                  config_.endpoints.tokenURL,
                  {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
                  FormEncode(std::move(form))};
  auto resp = http_->Do(req);
  if (!resp) return wrap(resp.error(), "oauth2: cannot fetch token");
  // The clock is read after the answer has arrived, and "expires_in" counts from that moment.
  // `previous` supplies the refresh token if the answer has none.
  return ParseTokenAnswer(*resp, clock_->WallNow(), previous);
}

Result<json> Client::apiCall(const Token& t, HttpRequest req) const {
  // A failed renewal ends the call before the API request goes out. There is no second try after a
  // 401: it comes back as an error like other refusals.
  ZTRY(Token fresh, Fresh(t));
  req.headers.emplace_back("Authorization", fresh.Type() + " " + fresh.AccessToken);
  auto resp = http_->Do(req);
  if (!resp) return resp.error();
  return ParseApiAnswer(*resp);
}

Result<json> Client::SheetValues(const Token& t, std::string_view spreadsheetID,
                                 std::string_view range) const {
  // Both parts are escaped because they come from the caller, and a "/" or "?" in a sheet name
  // would otherwise change the address.
  std::string url = config_.endpoints.sheetsRoot + "v4/spreadsheets/" + PathEscape(spreadsheetID) +
                    "/values/" + PathEscape(range) + "?alt=json&prettyPrint=false";
  return apiCall(t, HttpRequest{"GET", std::move(url), {{"Accept", "application/json"}}, {}});
}

Result<json> Client::GmailSend(const Token& t, std::string_view userID, std::string_view raw) const {
  std::string url = config_.endpoints.gmailRoot + "gmail/v1/users/" + PathEscape(userID) +
                    "/messages/send?alt=json&prettyPrint=false";
  // `raw` has to be the finished message in base64url. That is plain ASCII, which matters to
  // dump(): by default it throws on text that is not valid UTF-8.
  json body = {{"raw", std::string(raw)}};
  return apiCall(t, HttpRequest{"POST",
                                std::move(url),
                                {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                                body.dump()});
}

Result<HttpResponse> Client::UserInfo(std::string_view accessToken) const {
  std::string sep = config_.endpoints.userInfoURL.find('?') == std::string::npos ? "?" : "&";
  // Sent without Fresh and without a status check: the caller supplies a token that still works
  // and judges the answer itself.
  return http_->Do(HttpRequest{
      "GET",
      config_.endpoints.userInfoURL + sep + FormEncode({{"access_token", std::string(accessToken)}}),
      {},
      {}});
}

}  // namespace quillmate::google
