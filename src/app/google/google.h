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
#include "zindle/util/http/http.h"

namespace quillmate::google {

using zindle::Error;
using zindle::Result;
using zindle::Status;

// The URL encoding the services' forms, queries and paths use.
using zindle::PercentDecode;
using zindle::http::FormDecode;
using zindle::http::FormEncode;
using zindle::http::PathEscape;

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
// own message; the reason is the API's machine word for it ("rateLimitExceeded"), empty when the
// answer names none.
class ServiceError : public zindle::ErrorDetail {
 public:
  explicit ServiceError(long status, std::string reason = {}) : status_(status), reason_(std::move(reason)) {}
  long Status() const { return status_; }
  const std::string& Reason() const { return reason_; }

 private:
  long status_;
  std::string reason_;
};

// A token expired (or about to) with no refresh token to renew it.
inline const Error ErrTokenExpired{"oauth2: token expired and refresh token is not set"};

// A token endpoint's answer read into a token: `now` dates "expires_in", and a refresh answer
// without a refresh token keeps `previous`'s (nullptr for a first sign-in). Takes JSON, or a form
// for a text/plain or form content type.
Result<Token> ParseTokenAnswer(const zindle::http::HttpResponse& resp,
                               std::chrono::system_clock::time_point now, const Token* previous);
// An API answer: its JSON body, or the service's error for a status outside 2xx.
Result<nlohmann::json> ParseApiAnswer(const zindle::http::HttpResponse& resp);

// The four calls the program makes. Nothing here stores anything.
class Client {
 public:
  Client(ClientConfig config, std::shared_ptr<const zindle::http::HttpClient> http,
         std::shared_ptr<zindle::Clock> clock = zindle::DefaultClock());

  const ClientConfig& Config() const { return config_; }
  const zindle::http::HttpClient& Http() const { return *http_; }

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
  Result<zindle::http::HttpResponse> UserInfo(std::string_view accessToken) const;

 private:
  Result<Token> tokenRequest(std::vector<std::pair<std::string, std::string>> form,
                             const Token* previous) const;
  Result<nlohmann::json> apiCall(const Token& t, zindle::http::HttpRequest req) const;

  ClientConfig config_;
  std::shared_ptr<const zindle::http::HttpClient> http_;
  std::shared_ptr<zindle::Clock> clock_;
};

}  // namespace quillmate::google
