/*
 * Turns numeric connect-failure and ban codes into readable text. The two lookup functions return
 * an empty view for a code they don't list, and the String methods then put in a general phrase,
 * so the number is still shown. A temporary ban's text wraps its reason's text and adds the time
 * left.
 */
#include "zindle/client/types/events.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace zindle {

namespace {
std::string_view connectFailureText(int code) {
  switch (code) {
    case 401:
      return "logged out from another device";
    case 402:
      return "account temporarily banned";
    case 403:
      return "primary device was logged out";
    case 405:
      return "client is out of date";
    case 406:
      return "logged out for unknown reason";
    case 409:
      return "client user agent was rejected";
    default:
      return {};
  }
}

std::string_view tempBanText(int code) {
  switch (code) {
    case 101:
      return "you sent too many messages to people who don't have you in their address books";
    case 102:
      return "too many people blocked you";
    case 103:
      return "you created too many groups with people who don't have you in their address books";
    case 104:
      return "you sent the same message to too many people";
    case 106:
      return "you sent too many messages to a broadcast list";
    default:
      return {};
  }
}
}  // namespace

std::string ConnectFailureReason::String() const {
  auto text = connectFailureText(Code);
  // 405 gives "405: client is out of date", while an unlisted 500 gives "500: unknown error".
  return fmt::format("{}: {}", Code, text.empty() ? std::string_view("unknown error") : text);
}

// A ban (402), an outdated client (405) and a rejected user agent (409) don't count as a logout.
bool ConnectFailureReason::IsLoggedOut() const { return Code == 401 || Code == 403 || Code == 406; }

std::string TempBanReason::String() const {
  auto text = tempBanText(Code);
  return fmt::format(
      "{}: {}", Code,
      text.empty() ? std::string_view("you may have violated the terms of service (unknown error)") : text);
}

namespace {
// Go's rendering of a duration of whole seconds: "1h2m3s", "45s", "0s".
std::string goDuration(std::chrono::seconds d) {
  auto s = d.count();
  if (s == 0) return "0s";
  std::string out;
  if (s < 0) {
    // The sign is written once and the rest works on a positive count, so -90 gives "-1m30s";
    // otherwise the tests for h and m would fail.
    out = "-";
    s = -s;
  }
  // Hours are not folded into days: 90000 seconds give "25h0m0s".
  auto h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0)
    out += fmt::format("{}h{}m{}s", h, m, sec);
  else if (m > 0)
    out += fmt::format("{}m{}s", m, sec);
  else
    out += fmt::format("{}s", sec);
  return out;
}
}  // namespace

namespace events {
std::string TemporaryBan::String() const {
  // A zero duration leaves out the expiry sentence instead of printing "0s".
  if (Expire.count() == 0) return fmt::format("You've been temporarily banned: {}", Code.String());
  return fmt::format("You've been temporarily banned: {}. The ban expires in {}", Code.String(),
                     goDuration(Expire));
}
}  // namespace events

}  // namespace zindle
