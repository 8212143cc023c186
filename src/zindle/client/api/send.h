#pragma once

#include <chrono>
#include <string>

#include "zindle/base/error.h"
#include "zindle/types/message.h"

// What one SendMessage call takes beyond the message and what it reports back.
namespace zindle {

struct SendRequestExtra {
  // Used instead of a generated ID when not empty.
  types::MessageID ID;
  // A peer message to the account's own phone or one of its devices (which may then be
  // device-qualified).
  bool Peer = false;
};

// How long each step of a send took; steps that did not happen stay zero.
struct MessageDebugTimings {
  std::chrono::nanoseconds Queue{0};
  std::chrono::nanoseconds Marshal{0};
  std::chrono::nanoseconds GetParticipants{0};
  std::chrono::nanoseconds GetDevices{0};
  std::chrono::nanoseconds GroupEncrypt{0};
  std::chrono::nanoseconds PeerEncrypt{0};
  std::chrono::nanoseconds Send{0};
  std::chrono::nanoseconds Resp{0};
  std::chrono::nanoseconds Retry{0};
};

struct SendResponse {
  // The server's time for the message: the acknowledgement's "t".
  types::Time Timestamp = types::ZeroTime;
  types::MessageID ID;
  MessageDebugTimings DebugTimings;
};

// The response and the error side by side: the ID (and, for a server error code, the timestamp)
// are set even when the send failed.
struct SendResult {
  SendResponse Response;
  Status Err;

  explicit operator bool() const { return Err.has_value(); }
};

}  // namespace zindle
