#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "zindle/base/async_mutex.h"
#include "zindle/base/error.h"
#include "zindle/binary/node.h"
#include "zindle/client/api/send.h"
#include "zindle/client/core/core.h"
#include "zindle/client/lookup/lookup.h"
#include "zindle/client/pairing/prekeys.h"
#include "zindle/signal/session.h"
#include "zindle/types/jid.h"
#include "zindle/types/message.h"

namespace zindle::proto {
class Message;
}

// One message out: the stanza, its per-device encryption and the wait for the acknowledgement.
namespace zindle {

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
// The plaintext for everyone and, unless `to` is a group, the copy for our own other devices.
Result<std::pair<Bytes, std::optional<Bytes>>> marshalMessage(const types::JID& to,
                                                              const proto::Message& message);

class Sender : public Part, public std::enable_shared_from_this<Sender> {
 public:
  Sender(std::shared_ptr<Core> core, std::shared_ptr<Lookup> lookup, std::shared_ptr<PreKeys> prekeys);

  Task<SendResult> SendMessage(CancelTokenPtr ctx, types::JID to, proto::Message message,
                               std::vector<SendRequestExtra> extra);
  // Drops a peer identity we no longer trust together with its session.
  void clearUntrustedIdentity(const types::JID& device);
  // `bundle` (may be null) starts a new session first. The node and whether it is a prekey message.
  Result<std::pair<binary::Node, bool>> encryptMessageForDevice(ByteView plaintext, const types::JID& to,
                                                                const signal::PreKeyBundle* bundle,
                                                                const binary::AttrMap& extraAttrs);
  // The children of a message stanza: `base` (the recipients or one "enc"), the device identity
  // when a copy is a prekey message, and the poll and button elements.
  std::vector<binary::Node> getMessageContent(binary::Node base, const proto::Message& message,
                                              bool includeIdentity);
  // The last sent messages, for peers that ask for one again.
  void addRecentMessage(const types::JID& to, const types::MessageID& id,
                        std::shared_ptr<const proto::Message> message);
  std::shared_ptr<const proto::Message> getRecentMessage(const types::JID& to,
                                                         const types::MessageID& id) const;

 private:
  Result<std::pair<binary::Node, bool>> encryptMessageForDeviceAndWrap(ByteView plaintext,
                                                                       const types::JID& to,
                                                                       const signal::PreKeyBundle* bundle,
                                                                       const binary::AttrMap& extraAttrs);
  // One <to> per device that could be reached, devices without a session last (their bundles
  // fetched in one request); whether any copy is a prekey message.
  Task<std::pair<std::vector<binary::Node>, bool>> encryptMessageForDevices(
      CancelTokenPtr ctx, std::vector<types::JID> devices, types::JID own, types::MessageID id,
      Bytes plaintext, std::optional<Bytes> dsmPlaintext, binary::AttrMap extraAttrs);
  // The <message> for `users`' devices and the list of those devices.
  Task<Result<std::pair<binary::Node, std::vector<types::JID>>>> prepareMessageNode(
      CancelTokenPtr ctx, types::JID to, types::JID own, types::MessageID id, const proto::Message& message,
      std::vector<types::JID> users, Bytes plaintext, std::optional<Bytes> dsmPlaintext,
      MessageDebugTimings& timings);
  // Each gives the stanza's bytes (kept for a re-send); sendGroup also the participant hash.
  Task<Result<Bytes>> sendDM(CancelTokenPtr ctx, types::JID to, types::JID own, types::MessageID id,
                             const proto::Message& message, MessageDebugTimings& timings);
  Task<Result<std::pair<Bytes, std::string>>> sendGroup(CancelTokenPtr ctx, types::JID to, types::JID own,
                                                        types::MessageID id, const proto::Message& message,
                                                        MessageDebugTimings& timings);
  Task<Result<Bytes>> sendPeerMessage(types::JID to, types::MessageID id, const proto::Message& message,
                                      MessageDebugTimings& timings);

  std::shared_ptr<Lookup> lookup_;
  std::shared_ptr<PreKeys> prekeys_;
  // One message in flight: held from before the stanza is written until its acknowledgement.
  AsyncMutex messageSendLock_;

  static constexpr std::size_t recentMessagesSize = 256;
  struct recentMessageKey {
    types::JID To;
    types::MessageID ID;
    bool operator==(const recentMessageKey&) const = default;
  };
  struct recentMessageKeyHash {
    std::size_t operator()(const recentMessageKey& k) const noexcept {
      return std::hash<types::JID>{}(k.To) ^ (std::hash<std::string>{}(k.ID) * 31);
    }
  };
  // Filled by sends and read by retry receipts, both on the client's thread.
  std::array<recentMessageKey, recentMessagesSize> recentMessagesList_;
  std::size_t recentMessagesPtr_ = 0;
  std::unordered_map<recentMessageKey, std::shared_ptr<const proto::Message>, recentMessageKeyHash>
      recentMessagesMap_;
};

}  // namespace zindle
