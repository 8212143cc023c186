#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"
#include "app/google/google.h"
#include "app/web/app.h"
#include "app/web/msg.h"
#include "zindle/base/clock.h"
#include "zindle/base/error.h"

// The Google account: sign-in, the stored token and profile, and sign-out. The spreadsheet and
// Gmail calls that use them are in sheet.h and gmail.h.
namespace quillmate {

// The OAuth client the program signs in with. The values come from a Google OAuth client file,
// never from the program itself; without one, placeholders stand in and sign-in cannot work.
struct Credentials {
  std::string clientID;
  std::string clientSecret;
  bool placeholder = true;
  // Why the file was not used ("" when it was, or when there is none).
  std::string problem;
};

inline constexpr std::string_view kCredentialsFile = "credentials.json";
inline constexpr std::string_view kPlaceholderClientID = "PLACEHOLDER-CLIENT-ID.apps.googleusercontent.com";
inline constexpr std::string_view kPlaceholderClientSecret = "PLACEHOLDER-CLIENT-SECRET";

// Reads the JSON that Google's console downloads for an OAuth client ("installed" or "web" key).
zindle::Result<Credentials> ParseCredentials(std::string_view json);
// The file in the working directory, or the placeholders.
Credentials LoadCredentials(const std::string& path = std::string(kCredentialsFile));

// What the page is told when sign-in cannot work for want of a credentials file.
std::string CredentialsHelp(const Credentials& c, std::string_view redirectURL);

// Between the page's token record (expiry as RFC 3339 text) and the Google client's.
zindle::Result<google::Token> ToClientToken(const Token& t);
Token FromClientToken(const google::Token& t);

struct GoogleOptions {
  Credentials credentials = LoadCredentials();
  // The services; the real ones unless a test points elsewhere.
  google::Endpoints endpoints;
  std::string baseUrl = std::string(BaseUrl);
  std::shared_ptr<zindle::Clock> clock = zindle::DefaultClock();
  zindle::http::HttpOptions http;
};

class GoogleAccount {
 public:
  explicit GoogleAccount(GoogleOptions options = {});

  const google::Client& Client() const { return client_; }
  const Credentials& Creds() const { return options_.credentials; }

  // A new consent-page address; its state (32 random hex digits) is the one "/auth" accepts.
  std::string GoogleAuthCodeUrl();
  // GET "/auth": Google's consent page sends the browser here with "code" and "state".
  Response Auth(Msg& M, const Request& req);

  // Network call: never under M's lock.
  zindle::Result<nlohmann::json> GetProfile(const Token& t);

  // Commands of the page.
  void GetGoogleUserData(Msg& M);
  void LogoutGoogle(Msg& M);

  // Registers the commands "get_google_user_data", "logout_google" and "get_sheet_data", the
  // loader of the stored token, identity and sheet, and the route "/auth".
  void Install(App& app);

 private:
  GoogleOptions options_;
  google::Client client_;
  std::mutex stateMu_;
  std::string lastState_;
};

// The stored token; an error when none is stored or it cannot be read.
zindle::Result<Token> TokenFromDB();
zindle::Status SaveToken(const Token& t);
// The stored identity; empty when none is stored.
Gmail GmailFromDB();
// The identity in a user-info answer.
Gmail GmailFromProfile(const nlohmann::json& profile);

}  // namespace quillmate
