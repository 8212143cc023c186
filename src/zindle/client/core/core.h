#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zindle/base/async_mutex.h"
#include "zindle/base/cancel_token.h"
#include "zindle/base/clock.h"
#include "zindle/base/dispatcher.h"
#include "zindle/base/runtime.h"
#include "zindle/binary/node.h"
#include "zindle/client/api/errors.h"
#include "zindle/client/api/options.h"
#include "zindle/client/types/events.h"
#include "zindle/socket/noise_socket.h"
#include "zindle/store/device.h"
#include "zindle/util/log/log.h"

// The connection and what every part of the client builds on: requests and their answers, the
// table of node handlers and its queue, event dispatch, login and reconnection, keep-alive.
namespace zindle {

inline constexpr std::size_t handlerQueueSize = 2048;
// Events waiting for slow handlers beyond which the client stops taking incoming stanzas.
inline constexpr std::size_t eventBacklogLimit = 2048;
// A node handler still running after this no longer holds up the nodes behind it.
inline constexpr Clock::Duration handlerOverrunLimit = 5min;

// One info query ("iq" node) and how to wait for its answer. Built with designated initializers:
// `InfoQuery{.Namespace = "usync", .Type = "get", .To = types::ServerJID, .Content = ...}`.
struct InfoQuery {
  std::string Namespace{};
  std::string Type{};
  types::JID To{};
  types::JID Target{};
  // Generated when empty.
  std::string ID{};
  binary::NodeContent Content{};
  // Zero means defaultRequestTimeout.
  Clock::Duration Timeout{0};
  // Do not resend after a reconnection.
  bool NoRetry = false;
  // Cancels the wait; null means never. Must be cancelled on the client's thread.
  CancelTokenPtr Context{};
};

// The core's state belongs to the client's thread (the executor given at creation) unless a
// method says otherwise; its coroutines keep it alive. The parts of the client reach it only
// through these public methods.
class Core : public std::enable_shared_from_this<Core> {
  struct Private {};

 public:
  // Parts register their handlers with their own state bound in; the queue shares the handler
  // instead of copying it per node.
  using NodeHandler = std::function<Task<void>(binary::Node)>;
  using ResponseChannel = asio::experimental::channel<void(boost::system::error_code, binary::Node)>;
  using ResponseWaiter = std::shared_ptr<ResponseChannel>;
  // Runs after each login ("success"), in the order added, before Connected is dispatched.
  using LoginStep = std::function<Task<void>()>;

  Core(Private, asio::any_io_executor ex, std::shared_ptr<store::Device> device, log::LoggerPtr log,
       ClientOptions options);
  ~Core();
  static std::shared_ptr<Core> New(asio::any_io_executor ex, std::shared_ptr<store::Device> device,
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
  // numbered `after` (see loginGeneration()): a frame lost with its connection goes out again
  // only once the next connection has logged in, never into the gap before its "success" while
  // the logged-in flag is still set from the last one.
  Task<bool> waitForConnection(Clock::Duration timeout, std::uint64_t after = 0);
  // Any thread; real time.
  bool WaitForConnectionBlocking(std::chrono::nanoseconds timeout);
  // Counts the logins of this client.
  std::uint64_t loginGeneration() const { return loginGeneration_; }
  void addLoginStep(LoginStep step);
  // Runs when the client shuts down, before its thread stops.
  void addShutdownStep(std::function<void()> step);

  // Any thread.
  void SetAutoReconnect(bool enabled) { autoReconnect_ = enabled; }
  int AutoReconnectErrors() const { return autoReconnectErrors_.load(); }
  std::chrono::system_clock::time_point LastSuccessfulConnect() const;
  // Replaces the stored identity of a peer device without asking: off refuses changed keys.
  void SetAutoTrustIdentity(bool on) { autoTrustIdentity_ = on; }
  bool autoTrustIdentity() const { return autoTrustIdentity_.load(); }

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
  Task<Result<ResponseWaiter>> sendIQAsync(InfoQuery query);
  Task<Result<binary::Node>> sendIQ(InfoQuery query);
  ResponseWaiter waitResponse(const std::string& id);
  void cancelResponse(const std::string& id, const ResponseWaiter& waiter);
  // `sentIn` is loginGeneration() when the frame first went out.
  Task<Result<binary::Node>> retryFrame(std::string action, std::string id, Bytes data, binary::Node ended,
                                        std::uint64_t sentIn, CancelTokenPtr ctx, Clock::Duration timeout);
  std::size_t pendingResponses() const { return responseWaiters_.size(); }
  // Confirms an incoming stanza; in the background.
  void sendAck(const binary::Node& node);
  static Error parseIQError(const binary::Node& node);
  // A "stream:error" node's text attribute "code" and the "type" of its first "conflict" child.
  static std::pair<std::string, std::string> streamErrorCode(const binary::Node& node);

  // --- incoming nodes ------------------------------------------------------------------------
  // Called for each decrypted frame, in order; awaited by the socket's receive loop.
  Task<void> handleFrame(Bytes frame);
  // The table of node handlers by tag; parts plug theirs in when the client is put together.
  void setNodeHandler(std::string tag, NodeHandler handler);

  // --- identity and expected disconnects -------------------------------------------------------
  types::JID getOwnID() const;
  // Any thread.
  void expectDisconnect() { expectedDisconnect_ = true; }
  bool isExpectedDisconnect() const { return expectedDisconnect_.load(); }

  // Any thread.
  std::shared_ptr<store::Device> Store() const;
  Task<Status> SetStore(std::shared_ptr<store::Device> device);
  const log::LoggerPtr& Log() const { return log_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  const asio::any_io_executor& Executor() const { return ex_; }
  const ClientOptions& options() const { return options_; }
  // Cancelled once by shutdown: ends what outlives connections (QR channels).
  const CancelTokenPtr& shutdownToken() const { return shutdownToken_; }

  // Ends every loop of the client (connection, handler queue, reconnects) and wakes every
  // waiter, so that no coroutine is left holding the core when its thread goes away.
  Task<void> shutdown();
  // Stops the dispatcher thread (any thread but the dispatcher's).
  void stopDispatcher();

 private:
  struct Queued {
    std::shared_ptr<const NodeHandler> handler;
    binary::Node node;
  };

  void installHandlers();
  void startHandlerQueueLoop();
  Task<void> handlerQueueLoop();
  Task<void> runNodeHandler(std::shared_ptr<const NodeHandler> handler, binary::Node node,
                            std::shared_ptr<const binary::Node> header, std::shared_ptr<CancelToken> done);
  void enqueue(std::shared_ptr<const NodeHandler> handler, binary::Node node);
  Task<Result<std::pair<ResponseWaiter, Bytes>>> sendIQAsyncAndGetData(InfoQuery& query);
  bool receiveResponse(const binary::Node& node);
  void clearResponseWaiters(const binary::Node& node);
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

  Task<void> handleConnectSuccess(binary::Node node);
  Task<void> handleConnectFailure(binary::Node node);
  Task<void> handleStreamError(binary::Node node);
  Task<void> handleIB(binary::Node node);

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
  CancelTokenPtr shutdownToken_;
  // Wakes WaitForConnectionBlocking, which waits on another thread.
  std::mutex loginMu_;
  std::condition_variable loginCv_;

  std::atomic<bool> isLoggedIn_{false};
  std::uint64_t loginGeneration_ = 0;
  bool closing_ = false;
  std::atomic<bool> expectedDisconnect_{false};
  std::atomic<bool> autoReconnect_{true};
  std::atomic<int> autoReconnectErrors_{0};
  std::atomic<std::int64_t> lastSuccessfulConnectNs_{0};
  std::atomic<bool> autoTrustIdentity_{true};
  std::vector<LoginStep> loginSteps_;
  std::vector<std::function<void()>> shutdownSteps_;

  std::string uniqueID_;
  // Request IDs are also made for queries built off the client thread.
  std::atomic<std::uint32_t> idCounter_{0};
  std::map<std::string, ResponseWaiter, std::less<>> responseWaiters_;

  std::map<std::string, std::shared_ptr<const NodeHandler>, std::less<>> nodeHandlers_;
  std::deque<Queued> handlerQueue_;
  // Wakes the handler queue loop; a done signal carries nothing.
  asio::experimental::channel<void(boost::system::error_code)> queueSignal_;

  struct HandlerEntry {
    std::uint32_t id;
    std::shared_ptr<const EventHandler> fn;
  };
  // Handlers are added and removed from any thread.
  mutable std::shared_mutex eventHandlersMu_;
  std::vector<HandlerEntry> eventHandlers_;
  // Wakes the handler queue loop when the event handlers have caught up; client thread.
  struct RoomSignal {
    CancelTokenPtr token;
    void notify() {
      if (token) token->Cancel();
    }
    Task<void> wait(const asio::any_io_executor& ex) {
      token = std::make_shared<CancelToken>(ex);
      auto t = token;
      co_await t->Wait();
    }
  };
  std::shared_ptr<RoomSignal> roomSignal_ = std::make_shared<RoomSignal>();
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Shared by the client's parts: how a wait for a response ended.
const extern Error ErrRequestCancelled;
// The end-of-stream marker or a stream error handed to waiters when the connection drops.
bool isDisconnectNode(const binary::Node& node);
using WaitResult = std::variant<std::tuple<boost::system::error_code, binary::Node>, bool, std::monostate>;
// The first of: the response, the timeout (if positive), the caller's token (if any).
Task<WaitResult> waitFor(Core::ResponseWaiter waiter, std::shared_ptr<Clock> clock, Clock::Duration timeout,
                         CancelTokenPtr ctx);

// What the parts of the client share: the core and the values they read of it on every step.
// A part derives from this and reaches the core through it, never another part's state.
class Part {
 protected:
  explicit Part(std::shared_ptr<Core> core)
      : core_(std::move(core)), ex_(core_->Executor()), log_(core_->Log()), clock_(core_->clock()) {}

  std::shared_ptr<store::Device> Store() const { return core_->Store(); }
  types::JID getOwnID() const { return core_->getOwnID(); }
  void dispatchEvent(std::shared_ptr<const events::Event> ev) const { core_->dispatchEvent(std::move(ev)); }
  Task<Result<binary::Node>> sendIQ(InfoQuery query) const { return core_->sendIQ(std::move(query)); }
  Task<Status> sendNode(binary::Node node) const { return core_->sendNode(std::move(node)); }
  void sendAck(const binary::Node& node) const { core_->sendAck(node); }

  std::shared_ptr<Core> core_;
  asio::any_io_executor ex_;
  log::LoggerPtr log_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace zindle
