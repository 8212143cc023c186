#include "zindle/client.h"

#include <random>

#include "zindle/binary/codec.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/handshake.h"
#include "zindle/util/keys/keys.h"

namespace zindle {

namespace {

// Shared by every client of the process, as the ids are.
std::atomic<std::uint32_t> nextHandlerID{0};

std::string randomPrefix() {
  std::random_device rd;
  auto a = rd() & 0xFF, b = rd() & 0xFF;
  return fmt::format("{}.{}-", a, b);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The blocking handle.

std::unique_ptr<Client> NewClient(std::shared_ptr<store::Device> device, log::LoggerPtr log,
                                  ClientOptions options) {
  if (!log) log = log::Noop();
  std::unique_ptr<Client> cli(new Client());
  cli->io_ = std::make_unique<IoThread>("zindle-client");
  cli->slack_ = options.callSlack;
  cli->core_ = ClientCore::New(cli->io_->Executor(), std::move(device), std::move(log), std::move(options));
  return cli;
}

Client::~Client() {
  if (!core_) return;
  auto core = core_;
  (void)io_->RunAndWait(
      [core]() -> Task<Status> {
        co_await core->shutdown();
        co_return Ok();
      },
      slack_);
  core_->stopDispatcher();
  io_->Stop();
  // The last references to the core go with the coroutine frames when io_ is destroyed.
  core_.reset();
}

Status Client::Connect() {
  auto core = core_;
  // Dial and handshake carry their own limits (30 s and 20 s).
  return io_->RunAndWait([core]() -> Task<Status> { co_return co_await core->Connect(); },
                         std::chrono::seconds(60) + slack_);
}

void Client::Disconnect() {
  auto core = core_;
  (void)io_->RunAndWait(
      [core]() -> Task<Status> {
        co_await core->Disconnect();
        co_return Ok();
      },
      slack_);
}

Status Client::Logout() {
  auto core = core_;
  return io_->RunAndWait([core]() -> Task<Status> { co_return co_await core->Logout(); },
                         defaultRequestTimeout + slack_);
}

Status Client::SetPassive(bool passive) {
  auto core = core_;
  return io_->RunAndWait([core, passive]() -> Task<Status> { co_return co_await core->SetPassive(passive); },
                         defaultRequestTimeout + slack_);
}

bool Client::IsConnected() const { return core_->IsConnected(); }
bool Client::IsLoggedIn() const { return core_->IsLoggedIn(); }
bool Client::WaitForConnection(std::chrono::nanoseconds timeout) {
  return core_->WaitForConnectionBlocking(timeout);
}
std::uint32_t Client::AddEventHandler(EventHandler handler) {
  return core_->AddEventHandler(std::move(handler));
}
bool Client::RemoveEventHandler(std::uint32_t id) { return core_->RemoveEventHandler(id); }
void Client::SetAutoReconnect(bool enabled) { core_->EnableAutoReconnect = enabled; }
int Client::AutoReconnectErrors() const { return core_->AutoReconnectErrors.load(); }
std::chrono::system_clock::time_point Client::LastSuccessfulConnect() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(core_->lastSuccessfulConnectNs.load())));
}
std::shared_ptr<store::Device> Client::Store() const { return core_->Store(); }

Status Client::SetStore(std::shared_ptr<store::Device> device) {
  auto core = core_;
  return io_->RunAndWait(
      [core, device = std::move(device)]() mutable -> Task<Status> {
        co_return co_await core->SetStore(device);
      },
      slack_);
}

Result<std::shared_ptr<QRChannel>> Client::GetQRChannel(CancelTokenPtr ctx) {
  return core_->GetQRChannel(std::move(ctx));
}

void Client::SetPrePairCallback(PrePairCallback callback) { core_->SetPrePairCallback(std::move(callback)); }

SendResult Client::SendMessage(const types::JID& to, const proto::Message& message,
                               std::span<const SendRequestExtra> extra) {
  std::vector<SendRequestExtra> extras(extra.begin(), extra.end());
  // The ID is chosen here so that a send that outlives its deadline still reports it.
  if (extras.empty()) extras.emplace_back();
  if (extras.size() == 1 && extras.front().ID.empty()) extras.front().ID = types::GenerateMessageID();
  SendResult out;
  out.Response.ID = extras.front().ID;
  auto core = core_;
  auto msg = std::make_shared<proto::Message>(message);
  auto r = io_->RunAndWait<SendResult>(
      [core, to, msg, extras]() -> Task<Result<SendResult>> {
        co_return co_await core->SendMessage(nullptr, to, *msg, extras);
      },
      messageSendDeadline + slack_);
  if (!r) {
    out.Err = is(r.error(), ErrDeadlineExceeded) ? Error::WithCause(ErrMessageTimedOut.Message(), r.error())
                                                 : r.error();
    return out;
  }
  return std::move(*r);
}

Result<std::vector<types::JID>> Client::GetUserDevices(std::span<const types::JID> users) {
  auto core = core_;
  std::vector<types::JID> list(users.begin(), users.end());
  return io_->RunAndWait<std::vector<types::JID>>(
      [core, list]() -> Task<Result<std::vector<types::JID>>> {
        co_return co_await core->GetUserDevicesContext(nullptr, list);
      },
      defaultRequestTimeout + slack_);
}

// ---------------------------------------------------------------------------------------------
// The core.

ClientCore::ClientCore(Private, asio::any_io_executor ex, std::shared_ptr<store::Device> device,
                       log::LoggerPtr log, ClientOptions options)
    : ex_(ex),
      store_(std::move(device)),
      log_(std::move(log)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : DefaultClock()),
      socketLock_(ex),
      socketWait_(std::make_shared<CancelToken>(ex)),
      shutdownToken_(std::make_shared<CancelToken>(ex)),
      uniqueID_(randomPrefix()),
      queueSignal_(ex, 1),
      uploadPreKeysLock_(ex),
      userDevicesCacheLock_(ex),
      groupParticipantsCacheLock_(ex),
      messageSendLock_(ex) {
  recvLog_ = log_->Sub("Recv");
  sendLog_ = log_->Sub("Send");
  auto errLog = log_;
  dispatcher_ = std::make_unique<Dispatcher>(
      [errLog](std::string_view what) { errLog->Errorf("Event dispatch failed: {}", what); });
}

ClientCore::~ClientCore() { stopDispatcher(); }

std::shared_ptr<ClientCore> ClientCore::New(asio::any_io_executor ex, std::shared_ptr<store::Device> device,
                                            log::LoggerPtr log, ClientOptions options) {
  auto core = std::make_shared<ClientCore>(Private{}, std::move(ex), std::move(device), std::move(log),
                                           std::move(options));
  core->installHandlers();
  core->startHandlerQueueLoop();
  return core;
}

Task<void> ClientCore::shutdown() {
  auto self = shared_from_this();
  closing_ = true;
  EnableAutoReconnect = false;
  co_await Disconnect();
  queueSignal_.close();
  historySyncNotifications_.close();
  socketWait_->Cancel();
  shutdownToken_->Cancel();
  clearResponseWaiters(binary::Node("xmlstreamend"));
  // Lets the coroutines woken above run to their end before the thread stops.
  for (int i = 0; i < 8; ++i) co_await asio::post(ex_, asio::use_awaitable);
}

void ClientCore::stopDispatcher() {
  if (dispatcher_ && !dispatcher_->InThisThread()) dispatcher_->Stop();
}

std::shared_ptr<store::Device> ClientCore::Store() const {
  std::lock_guard lock(storeMu_);
  return store_;
}

Task<Status> ClientCore::SetStore(std::shared_ptr<store::Device> device) {
  auto self = shared_from_this();
  auto guard = co_await socketLock_.Lock();
  if (socket_ && socket_->IsConnected()) co_return ErrAlreadyConnected;
  std::lock_guard lock(storeMu_);
  store_ = std::move(device);
  co_return Ok();
}

types::JID ClientCore::getOwnID() const {
  if (!store_) return types::EmptyJID;
  return store_->ID().value_or(types::EmptyJID);
}

bool ClientCore::IsConnected() const {
  std::lock_guard lock(socketMu_);
  return socketShared_ && socketShared_->IsConnected();
}

void ClientCore::setSocket(std::shared_ptr<socket::NoiseSocket> ns) {
  socket_ = ns;
  std::lock_guard lock(socketMu_);
  socketShared_ = std::move(ns);
}

// --- lifecycle -------------------------------------------------------------------------------

Task<Status> ClientCore::Connect() {
  auto self = shared_from_this();
  auto guard = co_await socketLock_.Lock();
  co_return co_await connectLocked();
}

Task<Status> ClientCore::connectLocked() {
  if (closing_) co_return ErrNotConnected;
  if (socket_) {
    if (socket_->IsConnected()) co_return ErrAlreadyConnected;
    co_await disconnectLocked();
  }
  resetExpectedDisconnect();

  // NB: a fresh frame socket per connection: the connection header goes before the first frame
  // of each connection, and a socket sends it only once.
  Bytes header(socket::WAConnHeader.begin(), socket::WAConnHeader.end());
  auto fs =
      socket::NewFrameSocket(ex_, log_->Sub("Socket"), std::move(header), options_.proxy, options_.socket);
  if (auto st = co_await fs->Connect(); !st) {
    co_await fs->Close(0);
    co_return st.error();
  }

  std::weak_ptr<ClientCore> weak = weak_from_this();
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
  auto ctx = (*ns)->Context();
  asio::co_spawn(ex_, keepAliveLoop(ctx), asio::detached);
  co_return Ok();
}

Task<void> ClientCore::Disconnect() {
  auto self = shared_from_this();
  auto guard = co_await socketLock_.Lock();
  co_await disconnectLocked();
}

Task<void> ClientCore::disconnectLocked() {
  if (!socket_) co_return;
  auto ns = socket_;
  setSocket(nullptr);
  co_await ns->Stop(true);
  clearResponseWaiters(binary::Node("xmlstreamend"));
}

void ClientCore::onDisconnect(std::shared_ptr<socket::NoiseSocket> ns, bool remote) {
  asio::co_spawn(ex_, handleDisconnect(std::move(ns), remote), asio::detached);
}

Task<void> ClientCore::handleDisconnect(std::shared_ptr<socket::NoiseSocket> ns, bool remote) {
  auto self = shared_from_this();
  co_await ns->Stop(false);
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
  NodeHandler decide = [](std::shared_ptr<ClientCore> core, binary::Node) {
    return core->afterRemoteDisconnect();
  };
  enqueue(std::move(decide), binary::Node("xmlstreamend"));
}

Task<void> ClientCore::afterRemoteDisconnect() {
  auto self = shared_from_this();
  if (isExpectedDisconnect()) {
    log_->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
    co_return;
  }
  log_->Debugf("Emitting Disconnected event");
  dispatchEvent(std::make_shared<events::Disconnected>());
  asio::co_spawn(ex_, autoReconnect(), asio::detached);
}

Task<void> ClientCore::autoReconnect() {
  auto self = shared_from_this();
  if (closing_ || !EnableAutoReconnect || !store_ || !store_->ID()) co_return;
  for (;;) {
    auto delay = std::chrono::seconds(2) * AutoReconnectErrors.load();
    log_->Debugf("Automatically reconnecting after {}s", delay.count());
    ++AutoReconnectErrors;
    co_await clock_->Sleep(delay);
    if (closing_) co_return;
    auto st = co_await Connect();
    if (st) co_return;
    if (is(st.error(), ErrAlreadyConnected)) {
      log_->Debugf("Connect() said we're already connected after autoreconnect sleep");
      co_return;
    }
    log_->Errorf("Error reconnecting after autoreconnect sleep: {}", st.error());
    if (closing_ || !EnableAutoReconnect) co_return;
  }
}

Task<Status> ClientCore::Logout() {
  auto self = shared_from_this();
  auto own = store_ ? store_->ID() : std::nullopt;
  if (!own) co_return ErrNotLoggedIn;
  infoQuery q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = types::ServerJID;
  q.Content = std::vector<binary::Node>{
      binary::Node("remove-companion-device", {{"jid", *own}, {"reason", "user_initiated"}})};
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return wrap(resp.error(), "error sending logout request");
  co_await Disconnect();
  if (auto st = store_->Delete(); !st) co_return wrap(st.error(), "error deleting data from store");
  co_return Ok();
}

Task<Status> ClientCore::SetPassive(bool passive) {
  auto self = shared_from_this();
  infoQuery q;
  q.Namespace = "passive";
  q.Type = "set";
  q.To = types::ServerJID;
  q.Content = std::vector<binary::Node>{binary::Node(passive ? "passive" : "active")};
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return resp.error();
  co_return Ok();
}

Task<bool> ClientCore::waitForConnection(Clock::Duration timeout, std::uint64_t after) {
  auto self = shared_from_this();
  auto deadline = clock_->Now() + timeout;
  auto ready = [&] { return IsConnected() && IsLoggedIn() && loginGeneration_ > after; };
  while (!ready()) {
    if (closing_) co_return false;
    auto left = deadline - clock_->Now();
    if (left <= Clock::Duration::zero()) co_return false;
    auto wake = socketWait_;
    auto r = co_await (wake->Wait() || clock_->Sleep(left));
    if (r.index() == 1) co_return ready();
  }
  co_return true;
}

bool ClientCore::WaitForConnectionBlocking(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(loginMu_);
  return loginCv_.wait_for(lock, timeout, [&] { return IsConnected() && IsLoggedIn(); });
}

void ClientCore::wakeConnectionWaiters() {
  auto old = std::exchange(socketWait_, std::make_shared<CancelToken>(ex_));
  old->Cancel();
  std::lock_guard lock(loginMu_);
  loginCv_.notify_all();
}

Status ClientCore::deleteDevice() {
  if (!store_) return ErrNotLoggedIn;
  return store_->Delete();
}

// --- events ----------------------------------------------------------------------------------

std::uint32_t ClientCore::AddEventHandler(EventHandler handler) {
  auto id = ++nextHandlerID;
  std::unique_lock lock(eventHandlersMu_);
  eventHandlers_.push_back({id, std::make_shared<const EventHandler>(std::move(handler))});
  return id;
}

bool ClientCore::RemoveEventHandler(std::uint32_t id) {
  std::unique_lock lock(eventHandlersMu_);
  auto it = std::ranges::find(eventHandlers_, id, &HandlerEntry::id);
  if (it == eventHandlers_.end()) return false;
  eventHandlers_.erase(it);
  return true;
}

void ClientCore::dispatchEvent(std::shared_ptr<const events::Event> ev) {
  std::vector<std::shared_ptr<const EventHandler>> handlers;
  {
    std::shared_lock lock(eventHandlersMu_);
    for (const auto& h : eventHandlers_) handlers.push_back(h.fn);
  }
  auto log = log_;
  // A copy of the list at the time of the event: a handler may add or remove handlers.
  dispatcher_->Post([handlers = std::move(handlers), ev = std::move(ev), log] {
    for (const auto& h : handlers) {
      try {
        (*h)(*ev);
      } catch (...) {
        log->Errorf("Event handler panicked while handling a {}: {}", ev->TypeName(),
                    DescribeException(std::current_exception()));
        return;
      }
    }
  });
}

Task<void> ClientCore::dispatchEventAndWait(std::shared_ptr<const events::Event> ev) {
  auto self = shared_from_this();
  dispatchEvent(std::move(ev));
  auto done = std::make_shared<ResponseChannel>(ex_, 1);
  auto ex = ex_;
  bool posted = dispatcher_->Post([done, ex] {
    asio::post(ex, [done] { done->try_send(boost::system::error_code{}, binary::Node()); });
  });
  if (!posted) co_return;
  co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
}

// --- incoming nodes --------------------------------------------------------------------------

void ClientCore::setNodeHandler(std::string tag, NodeHandler handler) {
  nodeHandlers_[std::move(tag)] = std::move(handler);
}

Task<void> ClientCore::handleFrame(Bytes frame) {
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
  if (receiveResponse(*node)) co_return;
  if (auto it = nodeHandlers_.find(node->Tag); it != nodeHandlers_.end()) {
    enqueue(it->second, std::move(*node));
  } else if (node->Tag != "ack") {
    log_->Debugf("Didn't handle WhatsApp node {}", node->Tag);
  }
}

void ClientCore::enqueue(NodeHandler handler, binary::Node node) {
  // NB: nodes past the limit stay in the same queue, in order: the warning tells that handlers
  // are far behind, not that a node was put aside.
  if (handlerQueue_.size() >= handlerQueueSize) {
    log_->Warnf("Handler queue is full, message ordering is no longer guaranteed");
  }
  handlerQueue_.push_back({std::move(handler), std::move(node)});
  queueSignal_.try_send(boost::system::error_code{}, binary::Node());
}

void ClientCore::startHandlerQueueLoop() { asio::co_spawn(ex_, handlerQueueLoop(), asio::detached); }

// One loop for the client's life rather than one per connection: nodes queued when a
// connection ends are handled in order after it, and two loops never run handlers side by side.
Task<void> ClientCore::handlerQueueLoop() {
  auto self = shared_from_this();
  log_->Debugf("Starting handler queue loop");
  while (!closing_) {
    while (handlerQueue_.empty()) {
      auto [ec, ignored] = co_await queueSignal_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        log_->Debugf("Closing handler queue loop");
        co_return;
      }
    }
    auto item = std::move(handlerQueue_.front());
    handlerQueue_.pop_front();
    auto done = std::make_shared<ResponseChannel>(ex_, 1);
    auto rendering = item.node.XMLString();
    asio::co_spawn(ex_, runNodeHandler(std::move(item.handler), std::move(item.node), done), asio::detached);
    auto r = co_await (done->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       clock_->Sleep(handlerOverrunLimit));
    if (r.index() == 1) {
      log_->Warnf("Node handling is taking long for {} - continuing in background", rendering);
    }
  }
}

Task<void> ClientCore::runNodeHandler(NodeHandler handler, binary::Node node,
                                      std::shared_ptr<ResponseChannel> done) {
  auto self = shared_from_this();
  auto start = clock_->Now();
  auto rendering = node.XMLString();
  try {
    co_await handler(self, std::move(node));
  } catch (...) {
    log_->Errorf("Node handler failed for {}: {}", rendering, DescribeException(std::current_exception()));
  }
  auto took = clock_->Now() - start;
  if (took > std::chrono::seconds(5)) {
    log_->Warnf("Node handling took {}ms for {}",
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), rendering);
  }
  done->try_send(boost::system::error_code{}, binary::Node());
}

}  // namespace zindle
