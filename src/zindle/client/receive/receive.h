#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zindle/client/appsync/appsync.h"
#include "zindle/client/core/core.h"
#include "zindle/client/lookup/lookup.h"
#include "zindle/client/media/media.h"
#include "zindle/client/pairing/prekeys.h"
#include "zindle/client/send/send.h"

namespace zindle::proto {
class Message;
class HistorySync;
class HistorySyncNotification;
}  // namespace zindle::proto

// What comes in: messages and their decryption, history sync, receipts in both directions and
// the answers to retry receipts.
namespace zindle {

// The verified business name a "verified_name" element carries; null when its content is not bytes.
Result<std::shared_ptr<const types::VerifiedName>> parseVerifiedNameContent(const binary::Node& node);
// Takes off the padding a sender adds before encrypting (the last byte's value, that many times).
Result<Bytes> unpadMessage(Bytes plaintext);

class Receiver : public Part, public std::enable_shared_from_this<Receiver> {
 public:
  Receiver(std::shared_ptr<Core> core, std::shared_ptr<PreKeys> prekeys, std::shared_ptr<Sender> sender,
           std::shared_ptr<Media> media, std::shared_ptr<AppSync> appsync);
  // Plugs the "message" and "receipt" handlers into the core.
  void install();

  // Any thread.
  void SetGetMessageForRetry(GetMessageForRetryFn fn);
  void SetPreRetryCallback(PreRetryFn fn);

  // --- messages ---
  Task<void> handleEncryptedMessage(binary::Node node);
  Result<types::MessageSource> parseMessageSource(const binary::Node& node, bool requireParticipant);
  Result<types::MessageInfo> parseMessageInfo(const binary::Node& node);
  void handleDecryptedMessage(const types::MessageInfo& info, std::shared_ptr<proto::Message> message);

  // --- receipts ---
  Task<void> handleReceipt(binary::Node node);
  // None for a grouped receipt (its events are dispatched one per user).
  Result<std::optional<events::Receipt>> parseReceipt(const binary::Node& node);
  // A copy of the message a retry receipt asks for, from the ring or the application's hook.
  Result<std::shared_ptr<proto::Message>> getMessageForRetry(const events::Receipt& receipt,
                                                             const types::MessageID& id);
  // Whether to fetch a fresh bundle before answering a retry receipt, and why.
  std::pair<std::string, bool> shouldRecreateSession(std::int64_t retryCount, const types::JID& device);

 private:
  Task<void> decryptMessages(types::MessageInfo info, binary::Node node);
  Result<Bytes> decryptDM(const binary::Node& enc, const types::JID& from, bool isPreKey);
  Result<Bytes> decryptGroupMsg(const binary::Node& enc, const types::JID& from, const types::JID& chat);
  void processProtocolParts(const types::MessageInfo& info, const proto::Message& message);
  void handleSenderKeyDistributionMessage(const types::JID& chat, const types::JID& from,
                                          ByteView axolotlSKDM);
  void handleProtocolMessage(const types::MessageInfo& info, const proto::Message& message);
  void sendProtocolMessageReceipt(const types::MessageID& id, std::string type);
  void updatePushName(const types::JID& user, const types::MessageInfo& info, const std::string& name);
  void updateBusinessName(const types::JID& user, const types::MessageInfo& info, const std::string& name);

  void handleGroupedReceipt(const events::Receipt& receipt, const binary::Node& participants);
  // The delivery receipt of a decrypted message; in the background.
  void sendMessageReceipt(const types::MessageInfo& info);
  // Asks the sender of `node` to send it again; in the background. `forceIncludeKeys` adds a
  // fresh prekey bundle on the first try too.
  void sendRetryReceipt(const binary::Node& node, bool forceIncludeKeys);
  Task<Status> handleRetryReceipt(events::Receipt receipt, binary::Node node);

  // History sync (history.cpp): notices wait in a queue for the one loop that downloads them in
  // order.
  void queueHistorySync(std::shared_ptr<const proto::HistorySyncNotification> notif);
  void startHistorySyncLoop();
  Task<void> handleHistorySyncNotificationLoop();
  Task<void> handleHistorySyncNotification(std::shared_ptr<const proto::HistorySyncNotification> notif);
  void handleHistoricalPushNames(const proto::HistorySync& data);
  void storeHistoricalMessageSecrets(const proto::HistorySync& data);

  std::shared_ptr<PreKeys> prekeys_;
  std::shared_ptr<Sender> sender_;
  std::shared_ptr<Media> media_;
  std::shared_ptr<AppSync> appsync_;

  // Set by the application from its own threads.
  std::mutex retryHooksMu_;
  GetMessageForRetryFn getMessageForRetry_;
  PreRetryFn preRetryCallback_;
  // Retry receipts sent per incoming message ID.
  std::unordered_map<types::MessageID, int> messageRetries_;
  // When a session with a device was last rebuilt to answer a retry receipt.
  std::unordered_map<types::JID, Clock::TimePoint> sessionRecreateHistory_;

  // Stanzas whose content was already delivered as events, by (chat, sender, ID): a copy the
  // server delivers again, or one the sender re-encrypted, still advances the session but raises
  // no second event.
  static constexpr std::size_t receivedMessagesSize = 1024;
  std::array<std::string, receivedMessagesSize> receivedMessagesList_;
  std::size_t receivedMessagesPtr_ = 0;
  std::unordered_set<std::string> receivedMessagesSet_;

  // Room for 32 notices; those that find it full are kept in order in the overflow.
  static constexpr std::size_t historySyncQueueSize = 32;
  using HistorySyncChannel = asio::experimental::channel<void(
      boost::system::error_code, std::shared_ptr<const proto::HistorySyncNotification>)>;
  HistorySyncChannel historySyncNotifications_;
  bool historySyncLoopRunning_ = false;
  std::deque<std::shared_ptr<const proto::HistorySyncNotification>> historySyncOverflow_;
};

// What the service pushes outside conversations: notifications (prekeys running low, identities,
// device lists, privacy, groups, pictures, media retries, app-state changes), presence, chat
// state and calls.
class Notifications : public Part, public std::enable_shared_from_this<Notifications> {
 public:
  Notifications(std::shared_ptr<Core> core, std::shared_ptr<Lookup> lookup, std::shared_ptr<PreKeys> prekeys,
                std::shared_ptr<Media> media, std::shared_ptr<AppSync> appsync,
                std::shared_ptr<Receiver> receiver);
  // Plugs the "notification", "presence", "chatstate" and "call" handlers into the core.
  void install();

  // Acknowledges the notification and hands it to the handler of its "type", most of them on
  // their own task so that a slow one does not hold the handler queue.
  Task<void> handleNotification(binary::Node node);

 private:
  Task<void> handleEncryptNotification(binary::Node node);
  Task<void> handleAppStateNotification(binary::Node node);
  Task<void> handleAccountSyncNotification(binary::Node node);
  // Parses at once, updates the cached member list and raises the event.
  void handleGroupNotification(const binary::Node& node);
  void handlePictureNotification(const binary::Node& node);
  void handlePrivacyTokenNotification(const binary::Node& node);
  Task<void> handlePresence(binary::Node node);
  Task<void> handleChatState(binary::Node node);
  Task<void> handleCallEvent(binary::Node node);

  std::shared_ptr<Lookup> lookup_;
  std::shared_ptr<PreKeys> prekeys_;
  std::shared_ptr<Media> media_;
  std::shared_ptr<AppSync> appsync_;
  std::shared_ptr<Receiver> receiver_;
};

}  // namespace zindle
