#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zindle/base/clock.h"
#include "zindle/base/error.h"
#include "zindle/base/percent.h"

namespace quillmate::google {

using zindle::Error;
using zindle::Result;
using zindle::Status;

// ---- Plain HTTP(S) ---------------------------------------------------------------------------------

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string contentType;
  std::string body;
  // Header lines of the final answer, names lower-cased.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header ("" when absent); `name` in lower case.
  std::string Header(std::string_view name) const;
};

struct HttpOptions {
  // Answers longer than this are refused rather than held in memory.
  std::size_t maxBodyBytes = 64u << 20;
  // A transfer that moves no byte for this long is given up. There is no deadline on a whole call:
  // a large answer over a slow line may take as long as it needs.
  std::chrono::seconds stallTimeout{120};
  std::string userAgent = "QuillMate/23.06.110626";
};

// An HTTP client on libcurl. Proxies come from the environment (http_proxy, https_proxy, no_proxy)
// as libcurl reads them; TLS peers are verified; redirects are not followed. Safe for concurrent use.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  Result<HttpResponse> Do(const HttpRequest& req) const;

 private:
  HttpOptions options_;
};

// ---- Encoding helpers ------------------------------------------------------------------------------

// application/x-www-form-urlencoded, keys sorted, as the services expect for forms and queries.
std::string FormEncode(std::vector<std::pair<std::string, std::string>> values);
// Escapes one path segment: everything but letters, digits and "-._~" becomes %XX.
std::string PathEscape(std::string_view segment);
// Percent-decoding; "+" stands for a blank only in form values.
using zindle::PercentDecode;
// Parses "a=1&b=2" into pairs, decoded.
Result<std::vector<std::pair<std::string, std::string>>> FormDecode(std::string_view text);

// ---- The OAuth 2.0 token -----------------------------------------------------------------------------

// The token record. A missing expiry (the zero time in JSON) means the token never expires.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::optional<std::chrono::system_clock::time_point> Expiry;

  // "Bearer" unless the service named another type.
  std::string Type() const;
  bool operator==(const Token&) const = default;
};

// RFC 3339 with nanoseconds (trailing zeros dropped), in UTC; the zero time for no expiry.
std::string FormatRFC3339(const std::optional<std::chrono::system_clock::time_point>& t);
Result<std::optional<std::chrono::system_clock::time_point>> ParseRFC3339(std::string_view text);

// {"access_token", "token_type" and "refresh_token" when not empty, "expiry"}.
nlohmann::json TokenToJson(const Token& t);
// Reads the keys above; a key of the wrong type or an unreadable expiry is an error, and the
// token holds whatever was read before it.
Status TokenFromJson(const nlohmann::json& j, Token& out);

// ---- Google's services ---------------------------------------------------------------------------------

struct Endpoints {
  std::string authURL = "https://accounts.google.com/o/oauth2/auth";
  std::string tokenURL = "https://oauth2.googleapis.com/token";
  std::string userInfoURL = "https://www.googleapis.com/oauth2/v2/userinfo";
  // API roots, each ending in "/".
  std::string sheetsRoot = "https://sheets.googleapis.com/";
  std::string gmailRoot = "https://gmail.googleapis.com/";
};

inline constexpr std::string_view kScopePrefix = "https://www.googleapis.com/";

// The four scopes, space-separated, in the order the consent page lists them.
std::string DefaultScopes();

struct ClientConfig {
  std::string clientID;
  std::string clientSecret;
  std::string redirectURL;
  std::string scopes = DefaultScopes();
  Endpoints endpoints;
};

// A token endpoint or API answer outside 2xx. The text holds the status code and the service's
// own message.
class ServiceError : public zindle::ErrorDetail {
 public:
  explicit ServiceError(long status) : status_(status) {}
  long Status() const { return status_; }

 private:
  long status_;
};

// A token expired (or about to) with no refresh token to renew it.
inline const Error ErrTokenExpired{"oauth2: token expired and refresh token is not set"};

// The four calls the program makes. Nothing here stores anything.
class Client {
 public:
  Client(ClientConfig config, std::shared_ptr<const HttpClient> http,
         std::shared_ptr<zindle::Clock> clock = zindle::DefaultClock());

  const ClientConfig& Config() const { return config_; }
  const HttpClient& Http() const { return *http_; }

  // The consent page's address for `state`.
  std::string AuthCodeURL(std::string_view state) const;
  // Trades the code from the consent page for a token.
  Result<Token> Exchange(std::string_view code) const;
  // A token good for at least 10 more seconds: `t` itself, or a new one from its refresh token.
  Result<Token> Fresh(const Token& t) const;

  // The values of `range` of a spreadsheet (the whole answer, "values" and all).
  Result<nlohmann::json> SheetValues(const Token& t, std::string_view spreadsheetID,
                                     std::string_view range) const;
  // Sends a raw message (base64url with padding) as user `userID`; the service's answer.
  Result<nlohmann::json> GmailSend(const Token& t, std::string_view userID, std::string_view raw) const;
  // The user-info answer, whatever its status.
  Result<HttpResponse> UserInfo(std::string_view accessToken) const;

 private:
  Result<Token> tokenRequest(std::vector<std::pair<std::string, std::string>> form,
                             const Token* previous) const;
  Result<nlohmann::json> apiCall(const Token& t, HttpRequest req) const;

  ClientConfig config_;
  std::shared_ptr<const HttpClient> http_;
  std::shared_ptr<zindle::Clock> clock_;
};

}  // namespace quillmate::google
