#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "zindle/base/error.h"
#include "zindle/binary/node.h"
#include "zindle/types/jid.h"
#include "zindle/types/message.h"

namespace zindle::proto {
class Message;
}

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

// The stanza's "type": "reaction", "poll", "media" or "text".
std::string getTypeFromMessage(const proto::Message& message);
// The "mediatype" of media and other special messages; empty for plain text.
std::string getMediaTypeFromMessage(const proto::Message& message);
// The "edit" attribute of revokes, edits and removed reactions; empty otherwise.
std::string getEditAttribute(const proto::Message& message);
std::string getButtonTypeFromMessage(const proto::Message& message);
binary::AttrMap getButtonAttributes(const proto::Message& message);
// 1 to 15 random-length bytes, each holding the length, so sizes leak less.
Bytes padMessage(ByteView plaintext);
// "2:" and 8 base64 characters naming a set of devices, whatever their order.
std::string participantListHashV2(std::span<const types::JID> devices);
// The plaintext for everyone and, unless `to` is a group, the copy for our own other devices.
Result<std::pair<Bytes, std::optional<Bytes>>> marshalMessage(const types::JID& to,
                                                              const proto::Message& message);

}  // namespace zindle
