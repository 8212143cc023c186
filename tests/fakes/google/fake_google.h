#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/google/google.h"

namespace quillmate::fakes {

// A loopback stand-in for Google's sign-in, user-info, Sheets and Gmail services. It answers the
// way the real services do for the cases tests need, and checks every request it gets: a request
// that a real service would refuse (wrong client credentials, missing or extra Authorization,
// unescaped path parts, a malformed form or JSON body) is answered 400 and listed in Problems().
class FakeGoogle {
 public:
  struct Account {
    nlohmann::json profile;  // the user-info answer
  };
  struct Sheet {
    std::vector<std::vector<std::string>> cells;  // "" is an empty cell
    long status = 200;                            // 403 or 404 to refuse
  };
  struct SentMail {
    std::string userID;
    std::string raw;      // as received
    std::string message;  // decoded bytes
  };
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };

  FakeGoogle(std::string clientID = "fake-client-id", std::string clientSecret = "fake-client-secret",
             std::string redirectURL = "http://localhost:4444/auth");
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  // The endpoints to hand to the Google client, and a client configuration with this fake's
  // credentials.
  google::Endpoints Endpoints() const;
  google::ClientConfig Config() const;
  std::string BaseURL() const;

  // ---- Set-up ----
  // A user whose consent gives `accessToken`; `refreshToken` empty for none. `expiresIn` is what the
  // token endpoint announces.
  void AddUser(const std::string& accessToken, const std::string& refreshToken, nlohmann::json profile,
               int expiresIn = 3599);
  // The user whose consent the next visit to the consent page grants.
  void SetConsentingUser(const std::string& accessToken);
  // Makes the token endpoint answer this instead (status and raw body).
  void SetTokenAnswer(long status, std::string body, std::string contentType = "application/json");
  void ClearTokenAnswer();
  // Accepts `accessToken` again without a user behind it (Sheets and Gmail only).
  void RevokeAccessToken(const std::string& accessToken);
  // The service stops taking `accessToken` (Sheets and Gmail answer 401), as when it expired; its
  // refresh token still gives new ones.
  void ExpireAccessToken(const std::string& accessToken);
  void AddSheet(const std::string& id, const std::string& range, Sheet sheet);
  // Makes Gmail refuse every message with this status and a Google error body. (A message whose To
  // header holds no "@" is always refused, 400 "Invalid To header".)
  void SetGmailStatus(long status);
  // Called on the fake's thread with each message Gmail accepted, once it is recorded and before
  // it is answered: a test can end the sender there, when the message has arrived but its answer
  // has not. Empty to remove.
  void OnGmailSent(std::function<void(const SentMail&)> hook);

  // ---- Observations ----
  std::vector<SentMail> Sent() const;
  std::vector<Request> Requests() const;
  std::vector<std::string> Problems() const;
  // The code the consent page issued last.
  std::string LastCode() const;

 private:
  struct State;
  struct Server;
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

}  // namespace quillmate::fakes
