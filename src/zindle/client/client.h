#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zindle/base/async_mutex.h"
#include "zindle/base/cancel_token.h"
#include "zindle/base/clock.h"
#include "zindle/base/dispatcher.h"
#include "zindle/base/pool.h"
#include "zindle/base/runtime.h"
#include "zindle/binary/node.h"
#include "zindle/errors.h"
#include "zindle/events.h"
#include "zindle/media.h"
#include "zindle/prekeys.h"
#include "zindle/qrchannel.h"
#include "zindle/send.h"
#include "zindle/socket/frame_socket.h"
#include "zindle/socket/noise_socket.h"
#include "zindle/store/device.h"
#include "zindle/types/group.h"
#include "zindle/util/http/http.h"
#include "zindle/util/log/log.h"

namespace zindle::proto {
class Message;
class AppStateSyncKeyShare;
class HistorySyncNotification;
class HistorySync;
class ExternalBlobReference;
}  // namespace zindle::proto

namespace zindle {

using namespace std::chrono_literals;

inline constexpr std::size_t handlerQueueSize = 2048;
// A node handler still running after this no longer holds up the nodes behind it.
inline constexpr Clock::Duration handlerOverrunLimit = 5min;
inline constexpr Clock::Duration defaultRequestTimeout = 75s;
// How long the blocking SendMessage waits for its acknowledgement (and its turn) before it reports
// the message as timed out; the message may still arrive.
inline constexpr std::chrono::nanoseconds messageSendDeadline = 2 * defaultRequestTimeout;

// One info query ("iq" node) and how to wait for its answer.
struct infoQuery {
  std::string Namespace;
  std::string Type;
  types::JID To;
  types::JID Target;
  // Generated when empty.
  std::string ID;
  binary::NodeContent Content;
  // Zero means defaultRequestTimeout.
  Clock::Duration Timeout{0};
  // Do not resend after a reconnection.
  bool NoRetry = false;
  // Cancels the wait; null means never. Must be cancelled on the client's thread.
  CancelTokenPtr Context;
};

// Asked before a pairing is accepted, with the new device JID, platform and business name;
// false refuses it.
using PrePairCallback = std::function<bool(const types::JID&, const std::string&, const std::string&)>;

// Receives events on the client's dispatcher thread, in order; may call the blocking API.
using EventHandler = std::function<void(const events::Event&)>;

// How a client reaches the service and measures time. The product uses the defaults; tests put
// a loopback service and a manual clock here.
struct ClientOptions {
  socket::FrameSocketOptions socket;
  socket::ProxySelector proxy = socket::ProxyFromEnvironment();
  std::shared_ptr<Clock> clock = DefaultClock();
  // Keep-alive pings are sent at a random interval in [min, max) and must be answered in time.
  Clock::Duration keepAliveIntervalMin = 20s;
  Clock::Duration keepAliveIntervalMax = 30s;
  Clock::Duration keepAliveResponseDeadline = 10s;
  // How long the blocking calls wait for the client's thread (beyond their own protocol
  // timeouts) before giving up with ErrDeadlineExceeded.
  std::chrono::nanoseconds callSlack = 30s;
  // Carries media uploads and downloads; tests put one here that trusts their own CA.
  std::shared_ptr<const http::HttpClient> http = std::make_shared<const http::HttpClient>();
};

class ClientCore;
namespace appstate {
struct PatchList;
class Processor;
}  // namespace appstate

// The WhatsApp side's entry object: one linked device, one connection at a time. The blocking
// methods run their work on the client's own thread and must not be called from it (event
// handlers run elsewhere and may call them).
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and runs the Noise handshake; returns once the encrypted socket is up, before the
  // server answers the login.
  Status Connect();
  // Closes the connection as asked: no Disconnected event, no reconnect.
  void Disconnect();
  // Asks the server to remove this companion device, disconnects and deletes the device.
  Status Logout();
  bool IsConnected() const;
  bool IsLoggedIn() const;
  // True as soon as the client is connected and logged in; false when `timeout` passes first.
  bool WaitForConnection(std::chrono::nanoseconds timeout);
  // Ids come from one counter for the whole process, starting at 1.
  std::uint32_t AddEventHandler(EventHandler handler);
  bool RemoveEventHandler(std::uint32_t id);
  Status SetPassive(bool passive);

  void SetAutoReconnect(bool enabled);
  int AutoReconnectErrors() const;
  std::chrono::system_clock::time_point LastSuccessfulConnect() const;

  // The QR channel of a new device; call before Connect. Cancelling `ctx` ends it early (null:
  // never); it must be a token of this client's executor (Io()) and must not outlive the client.
  Result<std::shared_ptr<QRChannel>> GetQRChannel(CancelTokenPtr ctx = nullptr);
  // Not set by default: every pairing the phone confirms is accepted.
  void SetPrePairCallback(PrePairCallback callback);

  // Encrypts `message` for every device of `to` (a user, group or the status broadcast list) and
  // waits for the server's acknowledgement. At most one extra.
  SendResult SendMessage(const types::JID& to, const proto::Message& message,
                         std::span<const SendRequestExtra> extra = {});
  // The device JIDs of `users` (cached per user).
  Result<std::vector<types::JID>> GetUserDevices(std::span<const types::JID> users);

  // Fetches one app-state collection (from a snapshot when it was never synced or `fullSync` is
  // set), applies it to the device's stores and emits its events. `onlyIfNotSynced` skips a
  // collection that was synced before.
  Status FetchAppState(std::string_view name, bool fullSync, bool onlyIfNotSynced);
  // Off by default: a full sync then stores what it brings without an event per change.
  void SetEmitAppStateEventsOnFullSync(bool emit);

  // --- media (blocking; run on the caller's thread, never the client's) ---
  // Encrypts `data` under a fresh media key and uploads it to the first media host.
  Result<UploadResponse> Upload(ByteView data, MediaType type);
  // Downloads, checks and decrypts the file a media message points at. Bytes that decrypted but
  // failed the length or plaintext hash check come with the error (see DownloadedData).
  Result<Bytes> Download(const DownloadableMessage& msg);
  // Tries each media host in turn. `expectedLength` -1 skips the length check; an empty
  // `mmsType` means the kind's own.
  Result<Bytes> DownloadMediaWithPath(std::string_view directPath, ByteView encFileHash, ByteView fileHash,
                                      ByteView mediaKey, std::int64_t expectedLength, MediaType type,
                                      std::string_view mmsType = {});

  std::shared_ptr<store::Device> Store() const;
  // Puts another device record under the client (a fresh one before linking again after a
  // logout); refused while connected.
  Status SetStore(std::shared_ptr<store::Device> device);
  // The protocol side, for the client's own features and tests.
  const std::shared_ptr<ClientCore>& Core() const { return core_; }
  IoThread& Io() { return *io_; }

 private:
  friend std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device>, log::LoggerPtr, ClientOptions);
  Client() = default;

  // Declared first so it is destroyed last: coroutine frames still pending on it hold the core,
  // and asio objects must go before the context that runs them.
  std::unique_ptr<IoThread> io_;
  std::shared_ptr<ClientCore> core_;
  std::chrono::nanoseconds slack_{};
};

// The group element of a group information answer. Missing required attributes of the group give
// the filled info with an ErrorList; problems in children are logged and skipped.
Result<types::GroupInfo> parseGroupNode(const binary::Node& node, const log::LoggerPtr& log);

// The verified business name a "verified_name" element carries; null when its content is not bytes.
Result<std::shared_ptr<const types::VerifiedName>> parseVerifiedNameContent(const binary::Node& node);
// Takes off the padding a sender adds before encrypting (the last byte's value, that many times).
Result<Bytes> unpadMessage(Bytes plaintext);

// A client over `device` with the defaults. A null logger discards everything. Does not connect.
std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> device, log::LoggerPtr log,
                                  ClientOptions options = {});

// The client's protocol state and logic. Everything here runs on the client's thread (the
// executor given at creation) unless marked otherwise; coroutines keep the core alive.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
  struct Private {};

 public:
  using NodeHandler = std::function<Task<void>(std::shared_ptr<ClientCore>, binary::Node)>;
  using ResponseChannel = asio::experimental::channel<void(boost::system::error_code, binary::Node)>;
  using ResponseWaiter = std::shared_ptr<ResponseChannel>;

  ClientCore(Private, asio::any_io_executor ex, std::shared_ptr<store::Device> device, log::LoggerPtr log,
             ClientOptions options);
  ~ClientCore();
  static std::shared_ptr<ClientCore> New(asio::any_io_executor ex, std::shared_ptr<store::Device> device,
                                         log::LoggerPtr log, ClientOptions options);

  // --- lifecycle -------------------------------------------------------------------------
  Task<Status> Connect();
  Task<void> Disconnect();
  Task<Status> Logout();
  Task<Status> SetPassive(bool passive);
  // Any thread.
  bool IsConnected() const;
  bool IsLoggedIn() const { return isLoggedIn_.load(); }
  // Connected and logged in within `timeout` of the client's clock, by a login after the one
  // numbered `after` (see loginGeneration_): a frame lost with its connection goes out again only
  // once the next connection has logged in, never into the gap before its "success" while the
  // logged-in flag is still set from the last one.
  Task<bool> waitForConnection(Clock::Duration timeout, std::uint64_t after = 0);
  // Any thread; real time.
  bool WaitForConnectionBlocking(std::chrono::nanoseconds timeout);

  std::atomic<bool> EnableAutoReconnect{true};
  std::atomic<int> AutoReconnectErrors{0};
  std::atomic<std::int64_t> lastSuccessfulConnectNs{0};

  // --- events (any thread) -----------------------------------------------------------------
  std::uint32_t AddEventHandler(EventHandler handler);
  bool RemoveEventHandler(std::uint32_t id);
  // Delivers `ev` to the handlers on the dispatcher thread, after every event before it.
  void dispatchEvent(std::shared_ptr<const events::Event> ev);
  // As dispatchEvent, resuming the caller once every handler has seen the event.
  Task<void> dispatchEventAndWait(std::shared_ptr<const events::Event> ev);

  // --- sending and requests ------------------------------------------------------------------
  Task<Status> sendNode(binary::Node node);
  Task<Result<Bytes>> sendNodeAndGetData(binary::Node node);
  std::string generateRequestID();
  Task<Result<ResponseWaiter>> sendIQAsync(infoQuery query);
  Task<Result<std::pair<ResponseWaiter, Bytes>>> sendIQAsyncAndGetData(infoQuery& query);
  Task<Result<binary::Node>> sendIQ(infoQuery query);
  ResponseWaiter waitResponse(const std::string& id);
  void cancelResponse(const std::string& id, const ResponseWaiter& waiter);
  bool receiveResponse(const binary::Node& node);
  void clearResponseWaiters(const binary::Node& node);
  // `sentIn` is loginGeneration_ when the frame first went out.
  Task<Result<binary::Node>> retryFrame(std::string action, std::string id, Bytes data, binary::Node ended,
                                        std::uint64_t sentIn, CancelTokenPtr ctx, Clock::Duration timeout);
  static Error parseIQError(const binary::Node& node);
  // A "stream:error" node's text attribute "code" and the "type" of its first "conflict" child.
  static std::pair<std::string, std::string> streamErrorCode(const binary::Node& node);

  // --- incoming nodes ------------------------------------------------------------------------
  // Called for each decrypted frame, in order; awaited by the socket's receive loop.
  Task<void> handleFrame(Bytes frame);
  // The table of node handlers by tag. Features plug their handler in here at creation.
  void setNodeHandler(std::string tag, NodeHandler handler);
  std::size_t pendingResponses() const { return responseWaiters_.size(); }

  // --- identity and expected disconnects -------------------------------------------------------
  types::JID getOwnID() const;
  // Any thread.
  void expectDisconnect() { expectedDisconnect_ = true; }
  void resetExpectedDisconnect() { expectedDisconnect_ = false; }
  bool isExpectedDisconnect() const { return expectedDisconnect_.load(); }

  // Any thread.
  std::shared_ptr<store::Device> Store() const;
  Task<Status> SetStore(std::shared_ptr<store::Device> device);
  const log::LoggerPtr& Log() const { return log_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  const asio::any_io_executor& Executor() const { return ex_; }
  // Stops the dispatcher thread (any thread but the dispatcher's).
  void stopDispatcher();
  // --- pairing ------------------------------------------------------------------------------
  // Any thread.
  Result<std::shared_ptr<QRChannel>> GetQRChannel(CancelTokenPtr ctx);
  void SetPrePairCallback(PrePairCallback callback);

  // --- prekeys -------------------------------------------------------------------------------
  Task<Result<int>> getServerPreKeyCount();
  // Logs its outcome; one upload at a time.
  Task<void> uploadPreKeys();
  Task<Result<PreKeyRespMap>> fetchPreKeys(CancelTokenPtr ctx, std::vector<types::JID> users);

  // --- lookup ---------------------------------------------------------------------------------
  Task<Result<std::vector<types::JID>>> GetUserDevicesContext(CancelTokenPtr ctx,
                                                              std::vector<types::JID> users);
  Task<Result<binary::Node>> usync(CancelTokenPtr ctx, std::vector<types::JID> jids, std::string mode,
                                   std::string context, std::vector<binary::Node> query);
  Task<Result<std::vector<types::JID>>> getGroupMembers(CancelTokenPtr ctx, types::JID jid);
  Task<Result<types::GroupInfo>> getGroupInfo(CancelTokenPtr ctx, types::JID jid, bool lockParticipantCache);
  Task<Result<binary::Node>> sendGroupIQ(CancelTokenPtr ctx, std::string iqType, types::JID jid,
                                         binary::Node content);
  // Applies a group change notice to the cached member list (nothing when it is not cached).
  void updateGroupParticipantCache(const types::JID& group, std::span<const types::JID> join,
                                   std::span<const types::JID> leave);
  Task<Result<std::vector<types::JID>>> getBroadcastListParticipants(types::JID jid);
  Task<Result<std::vector<types::JID>>> getStatusBroadcastRecipients();
  Task<Result<std::vector<types::StatusPrivacy>>> GetStatusPrivacy();
  // On by default: the own user is left out of status broadcasts.
  bool DontSendSelfBroadcast = true;

  // --- sending ----------------------------------------------------------------------------------
  Task<SendResult> SendMessage(CancelTokenPtr ctx, types::JID to, proto::Message message,
                               std::vector<SendRequestExtra> extra);
  // Drops a peer identity we no longer trust together with its session.
  void clearUntrustedIdentity(const types::JID& device);
  // `bundle` (may be null) starts a new session first. The node and whether it is a prekey message.
  Result<std::pair<binary::Node, bool>> encryptMessageForDevice(ByteView plaintext, const types::JID& to,
                                                                const signal::PreKeyBundle* bundle,
                                                                const binary::AttrMap& extraAttrs);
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
  // The children of a message stanza: `base` (the recipients or one "enc"), the device identity
  // when a copy is a prekey message, and the poll and button elements.
  std::vector<binary::Node> getMessageContent(binary::Node base, const proto::Message& message,
                                              bool includeIdentity);
  // Each gives the stanza's bytes (kept for a re-send); sendGroup also the participant hash.
  Task<Result<Bytes>> sendDM(CancelTokenPtr ctx, types::JID to, types::JID own, types::MessageID id,
                             const proto::Message& message, MessageDebugTimings& timings);
  Task<Result<std::pair<Bytes, std::string>>> sendGroup(CancelTokenPtr ctx, types::JID to, types::JID own,
                                                        types::MessageID id, const proto::Message& message,
                                                        MessageDebugTimings& timings);
  Task<Result<Bytes>> sendPeerMessage(types::JID to, types::MessageID id, const proto::Message& message,
                                      MessageDebugTimings& timings);
  // The last sent messages, for peers that ask for one again. Any thread.
  void addRecentMessage(const types::JID& to, const types::MessageID& id,
                        std::shared_ptr<const proto::Message> message);
  std::shared_ptr<const proto::Message> getRecentMessage(const types::JID& to,
                                                         const types::MessageID& id) const;
  // Replaces the stored identity of a peer device without asking: off refuses changed keys.
  std::atomic<bool> AutoTrustIdentity{true};

  // --- receipts ---------------------------------------------------------------------------------
  Task<void> handleReceipt(binary::Node node);
  // None for a grouped receipt (its events are dispatched one per user).
  Result<std::optional<events::Receipt>> parseReceipt(const binary::Node& node);
  void handleGroupedReceipt(const events::Receipt& receipt, const binary::Node& participants);
  // Confirms an incoming stanza; in the background.
  void sendAck(const binary::Node& node);
  // The delivery receipt of a decrypted message; in the background.
  void sendMessageReceipt(const types::MessageInfo& info);
  // Asks the sender of `node` to send it again; in the background. `forceIncludeKeys` adds a
  // fresh prekey bundle on the first try too.
  void sendRetryReceipt(const binary::Node& node, bool forceIncludeKeys);
  Task<Status> handleRetryReceipt(events::Receipt receipt, binary::Node node);
  // A copy of the message a retry receipt asks for, from the ring or the application's hook.
  Result<std::shared_ptr<proto::Message>> getMessageForRetry(const events::Receipt& receipt,
                                                             const types::MessageID& id);
  // Whether to fetch a fresh bundle before answering a retry receipt, and why.
  std::pair<std::string, bool> shouldRecreateSession(std::int64_t retryCount, const types::JID& device);

  // Supplies a message the ring no longer holds (requester device, chat, ID); none by default.
  using GetMessageForRetryFn = std::function<std::shared_ptr<const proto::Message>(
      const types::JID&, const types::JID&, const types::MessageID&)>;
  // May veto answering a retry receipt (receipt, ID, retry count, message).
  using PreRetryFn =
      std::function<bool(const events::Receipt&, const types::MessageID&, int, const proto::Message&)>;
  void SetGetMessageForRetry(GetMessageForRetryFn fn);
  void SetPreRetryCallback(PreRetryFn fn);

  // --- receiving ---------------------------------------------------------------------------------
  Task<void> handleEncryptedMessage(binary::Node node);
  Result<types::MessageSource> parseMessageSource(const binary::Node& node, bool requireParticipant);
  Result<types::MessageInfo> parseMessageInfo(const binary::Node& node);
  Task<void> decryptMessages(types::MessageInfo info, binary::Node node);
  Result<Bytes> decryptDM(const binary::Node& enc, const types::JID& from, bool isPreKey);
  Result<Bytes> decryptGroupMsg(const binary::Node& enc, const types::JID& from, const types::JID& chat);
  void handleDecryptedMessage(const types::MessageInfo& info, std::shared_ptr<proto::Message> message);
  void processProtocolParts(const types::MessageInfo& info, const proto::Message& message);
  void handleSenderKeyDistributionMessage(const types::JID& chat, const types::JID& from,
                                          ByteView axolotlSKDM);
  void handleProtocolMessage(const types::MessageInfo& info, const proto::Message& message);
  void sendProtocolMessageReceipt(const types::MessageID& id, std::string type);
  Task<void> handleAppStateSyncKeyShare(proto::AppStateSyncKeyShare keys);
  // Starts the history loop unless it runs.
  void startHistorySyncLoop();
  Task<void> handleHistorySyncNotificationLoop();
  Task<void> handleHistorySyncNotification(std::shared_ptr<const proto::HistorySyncNotification> notif);
  void handleHistoricalPushNames(const proto::HistorySync& data);
  void storeHistoricalMessageSecrets(const proto::HistorySync& data);
  void updatePushName(const types::JID& user, const types::MessageInfo& info, const std::string& name);
  void updateBusinessName(const types::JID& user, const types::MessageInfo& info, const std::string& name);

  // --- media ----------------------------------------------------------------------------------
  // The cached media connection, queried anew when there is none, when it is past its TTL or
  // when forced.
  Task<Result<MediaConn>> refreshMediaConn(bool force);
  Task<Result<MediaConn>> queryMediaConn();
  // Downloads `msg` through the media hosts, the transfer on the work pool.
  Task<Result<Bytes>> downloadOffThread(DownloadableMessage msg);
  // Made on first use.
  WorkPool& workPool();
  // Dispatches MediaRetry; a notification that does not parse is logged and dropped.
  Task<void> handleMediaRetryNotification(binary::Node node);

  // --- server notifications, presence, chat state and calls --------------------------------------
  // Acknowledges the notification and hands it to the handler of its "type", most of them on
  // their own task so that a slow one does not hold the handler queue.
  // --- app state ---
  Task<Status> FetchAppState(std::string name, bool fullSync, bool onlyIfNotSynced);
  Task<Result<appstate::PatchList>> fetchAppStatePatches(std::string name, std::uint64_t fromVersion,
                                                         bool snapshot);
  Task<Result<Bytes>> downloadExternalAppStateBlob(proto::ExternalBlobReference ref);
  Task<void> requestMissingAppStateKeys(std::shared_ptr<const appstate::PatchList> list);
  Task<void> requestAppStateKeys(std::vector<Bytes> keyIDs);
  // The processor of the current device record (made anew after SetStore); client thread.
  std::shared_ptr<appstate::Processor> appStateProcessor();
  std::atomic<bool> emitAppStateEventsOnFullSync_{false};

  Task<void> handleNotification(binary::Node node);
  Task<void> handleEncryptNotification(binary::Node node);
  Task<void> handleAppStateNotification(binary::Node node);
  Task<void> handleAccountSyncNotification(binary::Node node);
  Task<void> handleOwnDevicesNotification(binary::Node devices);
  Task<void> handleDeviceNotification(binary::Node node);
  // Parses at once, updates the cached member list and raises the event.
  void handleGroupNotification(const binary::Node& node);
  void handlePictureNotification(const binary::Node& node);
  void handlePrivacyTokenNotification(const binary::Node& node);
  // The account's privacy settings from the service, cached.
  Task<Result<types::PrivacySettings>> TryFetchPrivacySettings();
  Task<void> handlePresence(binary::Node node);
  Task<void> handleChatState(binary::Node node);
  Task<void> handleCallEvent(binary::Node node);

  // Any thread.
  const std::shared_ptr<const http::HttpClient>& httpClient() const { return http_; }
  std::chrono::nanoseconds callSlack() const { return options_.callSlack; }

  // Ends every loop of the client (connection, handler queue, reconnects) and wakes every
  // waiter, so that no coroutine is left holding the core when its thread goes away.
  Task<void> shutdown();
  const CancelTokenPtr& shutdownToken() const { return shutdownToken_; }

 private:
  void installHandlers();
  void startHandlerQueueLoop();
  Task<void> handlerQueueLoop();
  Task<void> runNodeHandler(NodeHandler handler, binary::Node node, std::shared_ptr<ResponseChannel> done);
  void enqueue(NodeHandler handler, binary::Node node);
  Task<Status> connectLocked();
  Task<void> disconnectLocked();
  void onDisconnect(std::shared_ptr<socket::NoiseSocket> ns, bool remote);
  Task<void> handleDisconnect(std::shared_ptr<socket::NoiseSocket> ns, bool remote);
  Task<void> afterRemoteDisconnect();
  Task<void> autoReconnect();
  Task<void> keepAliveLoop(CancelTokenPtr ctx);
  Task<bool> sendKeepAlive(CancelTokenPtr ctx);
  void setSocket(std::shared_ptr<socket::NoiseSocket> ns);
  void wakeConnectionWaiters();
  Task<void> postLogin();
  Status deleteDevice();

  // Handlers of this file's nodes.
  Task<void> handleConnectSuccess(binary::Node node);
  Task<void> handleConnectFailure(binary::Node node);
  Task<void> handleStreamError(binary::Node node);
  Task<void> handleIB(binary::Node node);
  Task<void> handleIQ(binary::Node node);
  Task<void> handlePairDevice(binary::Node node);
  Task<void> handlePairSuccess(binary::Node node);
  Task<Status> handlePair(Bytes deviceIdentity, std::string reqID, types::JID jid, std::string businessName,
                          std::string platform);
  Task<void> sendPairError(std::string id, int code, std::string text);

  asio::any_io_executor ex_;
  // Replaced only on the client's thread (SetStore); storeMu_ guards the copy other threads read.
  std::shared_ptr<store::Device> store_;
  mutable std::mutex storeMu_;
  log::LoggerPtr log_, recvLog_, sendLog_;
  ClientOptions options_;
  std::shared_ptr<Clock> clock_;

  // Held for the whole of a Connect or Disconnect, so a second Connect waits for the first.
  AsyncMutex socketLock_;
  std::shared_ptr<socket::NoiseSocket> socket_;
  // A copy for other threads (IsConnected).
  mutable std::mutex socketMu_;
  std::shared_ptr<socket::NoiseSocket> socketShared_;
  // Cancelled and replaced after each login, to wake waitForConnection.
  CancelTokenPtr socketWait_;
  // Cancelled once by shutdown: ends what outlives connections (QR channels).
  CancelTokenPtr shutdownToken_;
  std::mutex loginMu_;
  std::condition_variable loginCv_;

  std::atomic<bool> isLoggedIn_{false};
  // Counts the logins ("success") of this client; client thread.
  std::uint64_t loginGeneration_ = 0;
  bool closing_ = false;
  std::atomic<bool> expectedDisconnect_{false};

  std::string uniqueID_;
  std::atomic<std::uint32_t> idCounter_{0};
  std::map<std::string, ResponseWaiter, std::less<>> responseWaiters_;

  std::map<std::string, NodeHandler, std::less<>> nodeHandlers_;
  struct Queued {
    NodeHandler handler;
    binary::Node node;
  };
  std::deque<Queued> handlerQueue_;
  ResponseChannel queueSignal_;

  struct HandlerEntry {
    std::uint32_t id;
    std::shared_ptr<const EventHandler> fn;
  };
  mutable std::shared_mutex eventHandlersMu_;
  std::vector<HandlerEntry> eventHandlers_;
  std::unique_ptr<Dispatcher> dispatcher_;

  std::mutex prePairMu_;
  PrePairCallback prePairCallback_;

  // One prekey upload at a time; the time of the last good one (none before it: a manual clock
  // starts at the zero point, so zero cannot mean "never").
  AsyncMutex uploadPreKeysLock_;
  std::optional<Clock::TimePoint> lastPreKeyUpload_;

  // Lookup caches; the locks are held across the query so concurrent sends ask once.
  AsyncMutex userDevicesCacheLock_;
  std::unordered_map<types::JID, std::vector<types::JID>> userDevicesCache_;
  std::mutex privacySettingsMu_;
  std::optional<types::PrivacySettings> privacySettingsCache_;
  AsyncMutex groupParticipantsCacheLock_;
  std::unordered_map<types::JID, std::vector<types::JID>> groupParticipantsCache_;
  // One message in flight: held from before the stanza is written until its acknowledgement.
  AsyncMutex messageSendLock_;

  // Held across a whole refresh, so transfers that find the cache stale wait for one query.
  AsyncMutex mediaConnLock_{ex_};
  std::optional<MediaConn> mediaConnCache_;
  std::shared_ptr<const http::HttpClient> http_ =
      options_.http ? options_.http : std::make_shared<const http::HttpClient>();

  std::mutex retryHooksMu_;
  GetMessageForRetryFn getMessageForRetry_;
  PreRetryFn preRetryCallback_;
  // Retry receipts sent per incoming message ID.
  std::mutex messageRetriesLock_;
  std::unordered_map<types::MessageID, int> messageRetries_;
  // When a session with a device was last rebuilt to answer a retry receipt.
  std::mutex sessionRecreateHistoryLock_;
  std::unordered_map<types::JID, Clock::TimePoint> sessionRecreateHistory_;
  // Delivery receipts say "inactive" while this is 0; nothing here sets it.
  std::atomic<std::uint32_t> sendActiveReceipts_{0};

  // Stanzas whose content was already delivered as events, by (chat, sender, ID): a copy the
  // server delivers again, or one the sender re-encrypted, still advances the session but raises
  // no second event.
  static constexpr std::size_t receivedMessagesSize = 1024;
  std::array<std::string, receivedMessagesSize> receivedMessagesList_;
  std::size_t receivedMessagesPtr_ = 0;
  std::unordered_set<std::string> receivedMessagesSet_;

  // History notices wait here (room for 32) for the one loop that downloads them in order.
  static constexpr std::size_t historySyncQueueSize = 32;
  using HistorySyncChannel = asio::experimental::channel<void(
      boost::system::error_code, std::shared_ptr<const proto::HistorySyncNotification>)>;
  HistorySyncChannel historySyncNotifications_{ex_, historySyncQueueSize};
  std::atomic<std::uint32_t> historySyncHandlerStarted_{0};
  // Notices that found the queue full, sent on by the stanza's handler as room appears.
  std::deque<std::shared_ptr<const proto::HistorySyncNotification>> historySyncOverflow_;
  // Downloads for history sync run here, off the client's thread.
  std::mutex workPoolMu_;
  std::unique_ptr<WorkPool> workPool_;

  // Whole app-state fetches run one at a time, across collections too.
  AsyncMutex appStateSyncLock_{ex_};
  std::shared_ptr<appstate::Processor> appStateProc_;
  // When each missing app-state key (lower-case hex ID) was last asked of the phone. Held for
  // reading while shared keys are stored, so a request waits for a running import.
  std::shared_mutex appStateKeyRequestsLock_;
  std::map<std::string, Clock::TimePoint> appStateKeyRequests_;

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
  mutable std::shared_mutex recentMessagesLock_;
  std::array<recentMessageKey, recentMessagesSize> recentMessagesList_;
  std::size_t recentMessagesPtr_ = 0;
  std::unordered_map<recentMessageKey, std::shared_ptr<const proto::Message>, recentMessageKeyHash>
      recentMessagesMap_;
};

// Shared by the client's sources: how a wait for a response ended.
const extern Error ErrRequestCancelled;
// The end-of-stream marker or a stream error handed to waiters when the connection drops.
bool isDisconnectNode(const binary::Node& node);
using WaitResult = std::variant<std::tuple<boost::system::error_code, binary::Node>, bool, std::monostate>;
// The first of: the response, the timeout (if positive), the caller's token (if any).
Task<WaitResult> waitFor(ClientCore::ResponseWaiter waiter, std::shared_ptr<Clock> clock,
                         Clock::Duration timeout, CancelTokenPtr ctx);

}  // namespace zindle
