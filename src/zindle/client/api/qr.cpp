/*
 * Formats one QR channel item as a single line of text for the logs, with its timeout spelled out
 * in hours, minutes and seconds.
 */
#include "zindle/client/api/qr.h"

#include <fmt/format.h>

namespace zindle {

namespace {

// A duration as the channel's log lines show it: "1m0s", "20s", "1.5s".
std::string durationText(Clock::Duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  // 3,661,500 ms splits into 1 h, 1 m, 1 s and 500 ms and prints as "1h1m1.5s".
  auto h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  if (frac == 0) {
    out += fmt::format("{}s", s);
  } else {
    // The zero padding keeps 50 ms as "050", which trims to "05" and not "5".
    auto f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += fmt::format("{}.{}s", s, f);
  }
  return out;
}

}  // namespace

std::string QRChannelItem::String() const {
  return fmt::format("{{Event:{} Error:{} Code:{} Timeout:{}}}", Event, Error ? Error->Message() : "<nil>",
                     Code, durationText(Timeout));
}

}  // namespace zindle
