/*
 * Runs the connection's lifecycle and carries data from the socket to event handlers. A decoded
 * frame either answers a waiting request or is queued by tag; one loop starts the queued node
 * handlers in order, and their events go to the dispatcher's thread. Connecting, disconnecting and
 * changing the device take turns through socketLock_, while the socket's own close callback works
 * without it and compares sockets instead. A login resets the reconnect delay and wakes the
 * connection waiters. Shutdown must run before the last reference is expected to go, since the
 * queue loop holds one.
 */
#include "zindle/client/core/core.h"

#include <random>

#include "zindle/binary/codec.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/core/handshake.h"
#include "zindle/util/keys/keys.h"

namespace zindle {

namespace {

// Shared by every client of the process, as the ids are.
std::atomic<std::uint32_t> nextHandlerID{0};

// Both numbers lie between 0 and 255, so 17 and 203 give "17.203-". That makes equal prefixes
// unlikely between clients, not impossible.
std::string randomPrefix() {
  std::random_device rd;
  auto a = rd() & 0xFF, b = rd() & 0xFF;
  return fmt::format("{}.{}-", a, b);
}

}  // namespace

// Members are initialised in the order of their declaration, so options_ has to be declared ahead
// of clock_, which reads it. Handlers are not installed here because weak_from_this is still empty
// during construction. A capacity of 1 is enough for queueSignal_, as it only says that the queue
// should be looked at.
Core::Core(Private, asio::any_io_executor ex, std::shared_ptr<store::Device> device, log::LoggerPtr log,
           ClientOptions options)
    : ex_(ex),
      store_(std::move(device)),
      log_(std::move(log)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : DefaultClock()),
      socketLock_(ex),
      socketWait_(std::make_shared<CancelToken>(ex)),
      shutdownToken_(std::make_shared<CancelToken>(ex)),
      uniqueID_(randomPrefix()),
      queueSignal_(ex, 1) {
  recvLog_ = log_->Sub("Recv");
  sendLog_ = log_->Sub("Send");
  auto errLog = log_;
  // The dispatcher's thread tells the client's thread when handlers have caught up; the
  // handler queue loop waits for that instead of blocking the thread that reads the socket.
  dispatcher_ = std::make_unique<Dispatcher>(
      [errLog](std::string_view what) { errLog->Errorf("Event dispatch failed: {}", what); },
      eventBacklogLimit,
      [room = roomSignal_, executor = ex_] { asio::post(executor, [room] { room->notify(); }); });
}

Core::~Core() { stopDispatcher(); }

std::shared_ptr<Core> Core::New(asio::any_io_executor ex, std::shared_ptr<store::Device> device,
                                log::LoggerPtr log, ClientOptions options) {
  auto core =
      std::make_shared<Core>(Private{}, std::move(ex), std::move(device), std::move(log), std::move(options));
  core->installHandlers();
  core->startHandlerQueueLoop();
  return core;
}

Task<void> Core::shutdown() {
  auto self = shared_from_this();
  // Both flags are set before the first suspension, so a reconnect that wakes during Disconnect
  // gives up, and a Connect queued behind it on socketLock_ is refused.
  closing_ = true;
  autoReconnect_ = false;
  co_await Disconnect();
  // The queue loop can be asleep in two places: closing the channel ends its wait for nodes, and
  // the notify ends its wait for slow event handlers.
  queueSignal_.close();
  roomSignal_->notify();
  for (auto& step : shutdownSteps_) step();
  // Callers suspended in waitForConnection wake, see closing_ and return false instead of sitting
  // out their timeout.
  socketWait_->Cancel();
  shutdownToken_->Cancel();
  clearResponseWaiters(binary::Node("xmlstreamend"));
  // Lets the coroutines woken above run to their end before the thread stops.
  for (int i = 0; i < 8; ++i) co_await asio::post(ex_, asio::use_awaitable);
}

void Core::stopDispatcher() {
  // Skipped on the dispatcher's own thread, where a stop that waits for the thread to finish would
  // wait for itself.
  if (dispatcher_ && !dispatcher_->InThisThread()) dispatcher_->Stop();
}

std::shared_ptr<store::Device> Core::Store() const {
  std::lock_guard lock(storeMu_);
  return store_;
}

Task<Status> Core::SetStore(std::shared_ptr<store::Device> device) {
  auto self = shared_from_this();
  // Holding socketLock_ keeps the device from changing under a handshake in progress. The storeMu_
  // lock comes after the last co_await because a std::mutex must not be held across a suspension.
  auto guard = co_await socketLock_.Lock();
  if (socket_ && socket_->IsConnected()) co_return ErrAlreadyConnected;
  std::lock_guard lock(storeMu_);
  store_ = std::move(device);
  co_return Ok();
}

types::JID Core::getOwnID() const {
  if (!store_) return types::EmptyJID;
  return store_->ID().value_or(types::EmptyJID);
}

bool Core::IsConnected() const {
  std::lock_guard lock(socketMu_);
  return socketShared_ && socketShared_->IsConnected();
}

// Keeps two pointers to one socket: socket_ is read without a lock by the coroutines on ex_, and
// socketShared_ is the copy IsConnected may read from other threads. Change them only together,
// through here.
void Core::setSocket(std::shared_ptr<socket::NoiseSocket> ns) {
  socket_ = ns;
  std::lock_guard lock(socketMu_);
  socketShared_ = std::move(ns);
}

// --- lifecycle -------------------------------------------------------------------------------

Task<Status> Core::Connect() {
  auto self = shared_from_this();
  auto guard = co_await socketLock_.Lock();
  co_return co_await connectLocked();
}

// The caller must hold socketLock_ until this returns, since it suspends several times between
// testing socket_ and setting it.
Task<Status> Core::connectLocked() {
  if (closing_) co_return ErrNotConnected;
  if (socket_) {
    if (socket_->IsConnected()) co_return ErrAlreadyConnected;
    co_await disconnectLocked();
  }
  // A mark left from the previous connection would silence the next remote close: no Disconnected
  // event and no reconnect.
  expectedDisconnect_ = false;

  // NB: a fresh frame socket per connection: the connection header goes before the first frame
  // of each connection, and a socket sends it only once.
  Bytes header(socket::WAConnHeader.begin(), socket::WAConnHeader.end());
  auto fs =
      socket::NewFrameSocket(ex_, log_->Sub("Socket"), std::move(header), options_.proxy, options_.socket);
  if (auto st = co_await fs->Connect(); !st) {
    co_await fs->Close(0);
    co_return st.error();
  }

  std::weak_ptr<Core> weak = weak_from_this();
  socket::NoiseSocket::FrameHandler onFrame = [weak](Bytes frame) -> Task<void> {
    if (auto core = weak.lock()) co_await core->handleFrame(std::move(frame));
  };
  socket::NoiseSocket::DisconnectHandler onDisconnect = [weak](std::shared_ptr<socket::NoiseSocket> ns,
                                                               bool remote) {
    if (auto core = weak.lock()) core->onDisconnect(std::move(ns), remote);
  };
  auto ns = co_await doHandshake(fs, store_, keys::NewKeyPair(), clock_, std::move(onFrame),
                                 std::move(onDisconnect));
  if (!ns) {
    co_await fs->Close(0);
    co_return wrap(ns.error(), "noise handshake failed");
  }
  setSocket(*ns);
  // The keep-alive loop gets this socket's context, not one of Core's, so it is tied to this
  // connection and not to its successor.
  auto ctx = (*ns)->Context();
  asio::co_spawn(ex_, keepAliveLoop(ctx), asio::detached);
  co_return Ok();
}

Task<void> Core::Disconnect() {
  auto self = shared_from_this();
  auto guard = co_await socketLock_.Lock();
  co_await disconnectLocked();
}

Task<void> Core::disconnectLocked() {
  if (!socket_) co_return;
  auto ns = socket_;
  // Cleared before Stop suspends, so that a close callback for this socket finds another value in
  // socket_ and handleDisconnect ignores it. A requested disconnect therefore emits no event.
  setSocket(nullptr);
  co_await ns->Stop(true);
  clearResponseWaiters(binary::Node("xmlstreamend"));
}

void Core::onDisconnect(std::shared_ptr<socket::NoiseSocket> ns, bool remote) {
  asio::co_spawn(ex_, handleDisconnect(std::move(ns), remote), asio::detached);
}

Task<void> Core::handleDisconnect(std::shared_ptr<socket::NoiseSocket> ns, bool remote) {
  auto self = shared_from_this();
  co_await ns->Stop(false);
  // Tested after the await, because a new connection may have taken over meanwhile; without this
  // test a late close of the old socket would tear down the new one.
  if (ns != socket_) {
    log_->Debugf("Ignoring OnDisconnect on different socket");
    co_return;
  }
  setSocket(nullptr);
  clearResponseWaiters(binary::Node("xmlstreamend"));
  if (!remote) {
    log_->Debugf("OnDisconnect() called after manual disconnection");
    co_return;
  }
  // NB: the server closes right after a refusal ("failure", "stream:error"), so the close often
  // arrives before that node's handler has marked the disconnect as expected. Deciding in the
  // handler queue, behind the nodes that came first, sees the mark.
  std::weak_ptr<Core> weak = weak_from_this();
  auto decide = std::make_shared<const NodeHandler>([weak](binary::Node) -> Task<void> {
    if (auto core = weak.lock()) co_await core->afterRemoteDisconnect();
  });
  // The node is only a placeholder that the lambda ignores; what counts is its position behind the
  // nodes already queued.
  enqueue(std::move(decide), binary::Node("xmlstreamend"));
}

Task<void> Core::afterRemoteDisconnect() {
  auto self = shared_from_this();
  if (isExpectedDisconnect()) {
    log_->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
    co_return;
  }
  log_->Debugf("Emitting Disconnected event");
  dispatchEvent(std::make_shared<events::Disconnected>());
  asio::co_spawn(ex_, autoReconnect(), asio::detached);
}

Task<void> Core::autoReconnect() {
  auto self = shared_from_this();
  if (closing_ || !autoReconnect_ || !store_ || !store_->ID()) co_return;
  for (;;) {
    // The delay grows by two seconds per attempt: 0, 2, 4, 6 and so on. Only a successful login
    // resets the counter, so connections that open but close before login keep lengthening it.
    auto delay = std::chrono::seconds(2) * autoReconnectErrors_.load();
    log_->Debugf("Automatically reconnecting after {}s", delay.count());
    ++autoReconnectErrors_;
    co_await clock_->Sleep(delay);
    if (closing_) co_return;
    auto st = co_await Connect();
    if (st) co_return;
    if (is(st.error(), ErrAlreadyConnected)) {
      log_->Debugf("Connect() said we're already connected after autoreconnect sleep");
      co_return;
    }
    log_->Errorf("Error reconnecting after autoreconnect sleep: {}", st.error());
    if (closing_ || !autoReconnect_) co_return;
  }
}

Task<Status> Core::Logout() {
  auto self = shared_from_this();
  auto own = store_ ? store_->ID() : std::nullopt;
  if (!own) co_return ErrNotLoggedIn;
  InfoQuery q{.Namespace = "md",
              .Type = "set",
              .To = types::ServerJID,
              .Content = std::vector<binary::Node>{
                  binary::Node("remove-companion-device", {{"jid", *own}, {"reason", "user_initiated"}})}};
  // The request needs the live connection, so it goes first. If it fails, the connection and the
  // stored device are left as they were and Logout can be called again.
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return wrap(resp.error(), "error sending logout request");
  co_await Disconnect();
  if (auto st = store_->Delete(); !st) co_return wrap(st.error(), "error deleting data from store");
  co_return Ok();
}

Task<Status> Core::SetPassive(bool passive) {
  auto self = shared_from_this();
  InfoQuery q{.Namespace = "passive",
              .Type = "set",
              .To = types::ServerJID,
              .Content = std::vector<binary::Node>{binary::Node(passive ? "passive" : "active")}};
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return resp.error();
  co_return Ok();
}

Task<bool> Core::waitForConnection(Clock::Duration timeout, std::uint64_t after) {
  auto self = shared_from_this();
  // Fixed once, so early wake-ups don't extend the total wait. With a timeout of zero the result
  // is still true if the connection is already ready.
  auto deadline = clock_->Now() + timeout;
  auto ready = [&] { return IsConnected() && IsLoggedIn() && loginGeneration_ > after; };
  while (!ready()) {
    if (closing_) co_return false;
    auto left = deadline - clock_->Now();
    if (left <= Clock::Duration::zero()) co_return false;
    // wakeConnectionWaiters replaces socketWait_, so this copy keeps the awaited token alive.
    // Index 1 below means the sleep finished first, which leaves one last check.
    auto wake = socketWait_;
    auto r = co_await (wake->Wait() || clock_->Sleep(left));
    if (r.index() == 1) co_return ready();
  }
  co_return true;
}

bool Core::WaitForConnectionBlocking(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(loginMu_);
  // The predicate takes socketMu_ while loginMu_ is held, so code holding socketMu_ must not lock
  // loginMu_.
  return loginCv_.wait_for(lock, timeout, [&] { return IsConnected() && IsLoggedIn(); });
}

void Core::wakeConnectionWaiters() {
  // A cancelled token stays cancelled, so a fresh one is put in place first: a waiter that wakes
  // and is not yet satisfied then sleeps on the new token instead of spinning.
  auto old = std::exchange(socketWait_, std::make_shared<CancelToken>(ex_));
  old->Cancel();
  std::lock_guard lock(loginMu_);
  loginCv_.notify_all();
}

Status Core::deleteDevice() {
  if (!store_) return ErrNotLoggedIn;
  return store_->Delete();
}

// --- events ----------------------------------------------------------------------------------

std::uint32_t Core::AddEventHandler(EventHandler handler) {
  auto id = ++nextHandlerID;
  std::unique_lock lock(eventHandlersMu_);
  eventHandlers_.push_back({id, std::make_shared<const EventHandler>(std::move(handler))});
  return id;
}

// A removed handler can still be called afterwards, for events posted before the removal: each of
// those carries its own list, which also keeps the handler alive.
bool Core::RemoveEventHandler(std::uint32_t id) {
  std::unique_lock lock(eventHandlersMu_);
  auto it = std::ranges::find(eventHandlers_, id, &HandlerEntry::id);
  if (it == eventHandlers_.end()) return false;
  eventHandlers_.erase(it);
  return true;
}

void Core::dispatchEvent(std::shared_ptr<const events::Event> ev) {
  std::vector<std::shared_ptr<const EventHandler>> handlers;
  {
    std::shared_lock lock(eventHandlersMu_);
    for (const auto& h : eventHandlers_) handlers.push_back(h.fn);
  }
  auto log = log_;
  // A copy of the list at the time of the event: a handler may add or remove handlers.
  // A handler that throws is logged; the handlers after it still see the event.
  dispatcher_->Post([handlers = std::move(handlers), ev = std::move(ev), log] {
    for (const auto& h : handlers) {
      try {
        (*h)(*ev);
      } catch (...) {
        log->Errorf("Event handler panicked while handling a {}: {}", ev->TypeName(),
                    DescribeException(std::current_exception()));
      }
    }
  });
}

Task<void> Core::dispatchEventAndWait(std::shared_ptr<const events::Event> ev) {
  auto self = shared_from_this();
  dispatchEvent(std::move(ev));
  auto done = std::make_shared<CancelToken>(ex_);
  auto ex = ex_;
  // A marker posted behind the event runs once the event's handlers are done, then hops back to
  // ex_ to cancel the token there. If the dispatcher refuses it, nothing would ever cancel the
  // token, hence the early return.
  bool posted = dispatcher_->Post([done, ex] { asio::post(ex, [done] { done->Cancel(); }); });
  if (!posted) co_return;
  co_await done->Wait();
}

// --- incoming nodes --------------------------------------------------------------------------

void Core::setNodeHandler(std::string tag, NodeHandler handler) {
  nodeHandlers_[std::move(tag)] = std::make_shared<const NodeHandler>(std::move(handler));
}

Task<void> Core::handleFrame(Bytes frame) {
  auto self = shared_from_this();
  binary::SharedBytes shared(std::move(frame));
  auto unpacked = binary::Unpack(shared);
  if (!unpacked) {
    log_->Warnf("Failed to decompress frame: {}", unpacked.error());
    log_->Debugf("Errored frame hex: {}", HexEncode(shared.View()));
    co_return;
  }
  auto node = binary::Unmarshal(*unpacked);
  if (!node) {
    log_->Warnf("Failed to decode node in frame: {}", node.error());
    log_->Debugf("Errored frame hex: {}", HexEncode(unpacked->View()));
    co_return;
  }
  if (recvLog_->Enabled(log::Level::Debug)) recvLog_->Debugf("{}", node->XMLString());
  if (node->Tag == "xmlstreamend") {
    if (!isExpectedDisconnect()) log_->Warnf("Received stream end frame");
    co_return;
  }
  // Answers bypass the queue. A node handler awaiting an IQ would otherwise wait for a node stuck
  // behind itself.
  if (receiveResponse(*node)) co_return;
  if (auto it = nodeHandlers_.find(node->Tag); it != nodeHandlers_.end()) {
    enqueue(it->second, std::move(*node));
  } else if (node->Tag != "ack") {
    log_->Debugf("Didn't handle WhatsApp node {}", node->Tag);
  }
}

void Core::enqueue(std::shared_ptr<const NodeHandler> handler, binary::Node node) {
  // NB: nodes past the limit stay in the same queue, in order: the warning tells that handlers
  // are far behind, not that a node was put aside.
  if (handlerQueue_.size() >= handlerQueueSize) {
    log_->Warnf("Handler queue is full, message ordering is no longer guaranteed");
  }
  handlerQueue_.push_back({std::move(handler), std::move(node)});
  // This fails when a signal is already pending, and that one suffices because the loop empties
  // the queue before it waits again.
  queueSignal_.try_send(boost::system::error_code{});
}

void Core::startHandlerQueueLoop() { asio::co_spawn(ex_, handlerQueueLoop(), asio::detached); }

// One loop for the client's life rather than one per connection: nodes queued when a
// connection ends are handled in order after it, and two loops never run handlers side by side.
Task<void> Core::handlerQueueLoop() {
  auto self = shared_from_this();
  log_->Debugf("Starting handler queue loop");
  while (!closing_) {
    // A signal can outlive its node: two nodes queued while the loop is busy leave one signal,
    // both are handled, and the next receive returns at once with the queue empty. So emptiness is
    // tested again after each wake.
    while (handlerQueue_.empty()) {
      auto [ec] = co_await queueSignal_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        log_->Debugf("Closing handler queue loop");
        co_return;
      }
    }
    // Event handlers far behind: the next stanza waits (unacknowledged, so the service keeps
    // it) until they catch up. The socket is still read, so answers, acknowledgements and
    // keep-alives go on meanwhile.
    if (dispatcher_->Full()) {
      log_->Warnf("Event handlers are {} events behind, pausing node handling until they catch up",
                  dispatcher_->Backlog());
      while (dispatcher_->Full() && !closing_) co_await roomSignal_->wait(ex_);
      if (closing_) co_return;
    }
    auto item = std::move(handlerQueue_.front());
    handlerQueue_.pop_front();
    // The node's tag and attributes, for the rare warning: rendering whole nodes (children and
    // payloads) for every stanza cost more than handling most of them.
    auto header = std::make_shared<const binary::Node>(item.node.Tag, item.node.Attrs);
    auto done = std::make_shared<CancelToken>(ex_);
    // Spawned apart from the wait below, since the losing side of || is cancelled: on a timeout
    // only the wait ends and the handler continues. The next node then starts beside it, so
    // handlers must tolerate overlap after handlerOverrunLimit.
    asio::co_spawn(ex_, runNodeHandler(std::move(item.handler), std::move(item.node), header, done),
                   asio::detached);
    auto r = co_await (done->Wait() || clock_->Sleep(handlerOverrunLimit));
    if (r.index() == 1) {
      log_->Warnf("Node handling is taking long for {} - continuing in background", header->XMLString());
    }
  }
}

// The shared pointer keeps the handler's closure alive while its coroutine reads the captures,
// even if setNodeHandler replaces it. The header is separate because the node is moved into the
// handler before the warnings are written.
Task<void> Core::runNodeHandler(std::shared_ptr<const NodeHandler> handler, binary::Node node,
                                std::shared_ptr<const binary::Node> header,
                                std::shared_ptr<CancelToken> done) {
  auto self = shared_from_this();
  auto start = clock_->Now();
  // An exception must not skip the final Cancel, or the queue loop would sit out the whole overrun
  // limit before the next node.
  try {
    co_await (*handler)(std::move(node));
  } catch (...) {
    log_->Errorf("Node handler failed for {}: {}", header->XMLString(),
                 DescribeException(std::current_exception()));
  }
  auto took = clock_->Now() - start;
  if (took > std::chrono::seconds(5)) {
    log_->Warnf("Node handling took {}ms for {}",
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), header->XMLString());
  }
  done->Cancel();
}

}  // namespace zindle
