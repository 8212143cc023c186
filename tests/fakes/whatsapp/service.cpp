/*
 * Runs one accept thread plus one thread per connection, all sharing state under a single mutex
 * and one condition variable. A connection goes through the handshake, then the login answer, then
 * a loop that counts, decodes, records and answers each client frame. Tests script it by changing
 * tables that are read afresh for each login or query, and observe it by waiting on the condition
 * variable. Connections are numbered from 1 and kept until the destructor, so a number stays a
 * valid index. Sends, hooks and answers run with the mutex released, because sending a frame takes
 * it again to count that frame.
 */
#include "service.h"

#include <chrono>

#include "zindle/binary/codec.h"

namespace zindle::fakewa {

namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Entries of `extra` win over `base`: merging {"reason": 402} over {"reason": 401} leaves 402.
binary::AttrMap merged(binary::AttrMap base, binary::AttrMap extra) {
  for (auto& [k, v] : extra) base.insert_or_assign(k, std::move(v));
  return base;
}

// A missing attribute reads as an empty string, so callers can't tell it from one that is present
// but empty.
std::string attrText(const binary::Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  return it == node.Attrs.end() ? std::string() : it->second.Text();
}

// The client pairs an answer with its query by "id", so that is copied from the request; a request
// without one gets an answer without one.
binary::Node iqAnswer(const binary::Node& request, std::string type, binary::NodeContent content) {
  binary::AttrMap attrs{{"type", std::move(type)}, {"from", types::ServerJID}};
  if (auto it = request.Attrs.find("id"); it != request.Attrs.end()) attrs.emplace("id", it->second);
  return binary::Node("iq", std::move(attrs), std::move(content));
}

// Long enough to outlast any test; the waits it bounds end early when the connection closes.
constexpr auto kForever = std::chrono::hours(24);

}  // namespace

namespace nodes {

binary::Node Success(binary::AttrMap extra) {
  std::int64_t now = unixNow();
  return binary::Node(
      "success",
      merged({{"t", now}, {"props", "1"}, {"abprops", "1"}, {"location", "lla"}, {"creation", now - 86400}},
             std::move(extra)));
}

binary::Node Failure(int reason, binary::AttrMap extra) {
  return binary::Node("failure", merged({{"reason", reason}, {"location", "lla"}}, std::move(extra)));
}

binary::Node TempBan(int code, std::int64_t expireSeconds) {
  return binary::Node("failure", {{"reason", 402}, {"code", code}, {"expire", expireSeconds}});
}

binary::Node StreamError(std::string code) {
  return binary::Node("stream:error", {{"code", std::move(code)}});
}

binary::Node DeviceRemoved() {
  return binary::Node("stream:error", {{"code", "401"}},
                      std::vector<binary::Node>{binary::Node("conflict", {{"type", "device_removed"}})});
}

binary::Node Replaced() {
  return binary::Node("stream:error", {},
                      std::vector<binary::Node>{binary::Node("conflict", {{"type", "replaced"}})});
}

binary::Node IB(std::vector<binary::Node> children) { return binary::Node("ib", {}, std::move(children)); }

binary::Node IQResult(const binary::Node& request, binary::NodeContent content) {
  return iqAnswer(request, "result", std::move(content));
}

binary::Node IQError(const binary::Node& request, int code, std::string text) {
  return iqAnswer(
      request, "error",
      std::vector<binary::Node>{binary::Node("error", {{"code", code}, {"text", std::move(text)}})});
}

}  // namespace nodes

IQAnswer IQAnswer::Result(binary::NodeContent content) {
  // The content is copied into each reply, so one stored answer can serve many queries; only the
  // id follows the request.
  return With([content = std::move(content)](const binary::Node& req) -> std::optional<binary::Node> {
    return nodes::IQResult(req, content);
  });
}

IQAnswer IQAnswer::Error(int code, std::string text) {
  return With([code, text = std::move(text)](const binary::Node& req) -> std::optional<binary::Node> {
    return nodes::IQError(req, code, text);
  });
}

IQAnswer IQAnswer::Silent() {
  return With([](const binary::Node&) -> std::optional<binary::Node> { return std::nullopt; });
}

// `number` and `raw` are set before the thread starts and then stay fixed, so they are read
// without the lock.
struct Service::Connection {
  std::size_t number = 0;
  std::shared_ptr<Conn> raw;
  std::thread thread;
  // Guarded by Service::mu_.
  std::shared_ptr<Session> session;
  // Set on success and on failure alike; true with a null `session` means the handshake failed.
  bool handshakeOver = false;
  std::size_t frames = 0;
  bool byServer = false;
};

// --- Session ---

Status Session::send(const std::function<Status()>& op) {
  // Held across both the count and the write, so two threads can't number their frames in one
  // order and send them in another. The end is checked first, so a send on an ended connection
  // uses up no frame number.
  std::lock_guard lock(sendMu_);
  if (Ended()) return Error("fake service: connection ended");
  if (!svc_.countFrame(number_)) return Error("fake service: connection dropped at this frame");
  return op();
}

Status Session::Send(const binary::Node& node) {
  ZTRY(Bytes plain, binary::Marshal(node));
  return SendPlain(plain);
}

Status Session::SendPlain(ByteView plaintext) {
  return send([&] { return noise_->Send(plaintext); });
}

Status Session::SendFrame(ByteView frame) {
  return send([&] { return noise_->Raw()->SendRaw(frame); });
}

// Called before the actual close, so that whoever sees the connection end also finds `byServer`
// set. Takes the service's mutex, so the caller must not hold it.
void Session::markEndedByServer() {
  if (Ended()) return;  // the client was first
  std::lock_guard lock(svc_.mu_);
  svc_.conns_[number_ - 1]->byServer = true;
}

Status Session::Close(int code) {
  markEndedByServer();
  return noise_->Raw()->Close(code);
}

void Session::Abort() {
  markEndedByServer();
  noise_->Raw()->Abort();
}

// A zero timeout turns the wait into a poll.
bool Session::Ended() const { return noise_->Raw()->WaitClosed(std::chrono::milliseconds(0)).has_value(); }

// --- Service ---

Service::Service(ServerOptions options, NoiseServerOptions noise)
    : noiseOptions_(std::move(noise)),
      server_(std::move(options)),
      defaultIQ_(IQAnswer::Error(501, "feature-not-implemented")) {
  // The tables are filled without the lock because no other thread exists yet; the accept thread
  // starts last, once the state it uses is ready.
  iqs_.emplace("w:p", IQAnswer::Result());
  iqs_.emplace("passive", IQAnswer::Result());
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the flag and the notify release threads waiting in the observation methods,
// then closing the accept queue lets the accept thread finish, so `conns_` can no longer grow.
// Aborting the sockets then ends each connection's day-long receive.
Service::~Service() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.StopAccepting();
  acceptThread_.join();
  // No lock needed from here: the accept thread, the only writer of conns_, is gone.
  for (auto& c : conns_) c->raw->Abort();
  // Joined without holding the mutex, since a connection thread may still need it to count or
  // record a frame before it returns.
  for (auto& c : conns_) {
    if (c->thread.joinable()) c->thread.join();
  }
  conns_.clear();
}

void Service::acceptLoop() {
  for (;;) {
    auto raw = server_.Accept(kForever);
    if (!raw) return;
    std::lock_guard lock(mu_);
    // A connection handed out after shutdown began is dropped without a thread; the loop goes on
    // until the closed queue yields null.
    if (stopping_) {
      raw->Abort();
      continue;
    }
    auto c = std::make_shared<Connection>();
    // Number and position are fixed under one lock, which keeps `conns_[number - 1]` valid. The
    // entry is stored before its thread starts because that thread looks itself up there when it
    // counts its first frame.
    c->number = conns_.size() + 1;
    c->raw = std::move(raw);
    conns_.push_back(c);
    c->thread = std::thread([this, c] { run(c); });
    changed_.notify_all();
  }
}

// Both directions share this counter. With a rule for frame 5, frames 1 to 4 return true; the
// fifth marks the end as the server's, aborts the connection and returns false. The match is
// exact, so a rule set for a number already passed does not fire.
bool Service::countFrame(std::size_t number) {
  std::shared_ptr<Conn> drop;
  {
    std::lock_guard lock(mu_);
    auto& c = conns_[number - 1];
    ++c->frames;
    auto it = dropAt_.find(number);
    if (it == dropAt_.end() || it->second != c->frames) return true;
    c->byServer = true;
    drop = c->raw;
  }
  drop->Abort();
  return false;
}

void Service::run(const std::shared_ptr<Connection>& c) {
  NoiseServerOptions options = noiseOptions_;
  // Handshake frames go through the same counter as later ones, so numbering carries on into the
  // session. The gate's flag is ignored, as direction makes no difference to the count.
  options.frameGate = [this, n = c->number](bool) { return countFrame(n); };
  auto noise = NoiseConn::Accept(c->raw, std::move(options));
  if (!noise) {
    // A client that never completes the handshake is not worth keeping, as with the real service.
    c->raw->Abort();
    std::lock_guard lock(mu_);
    // Lets WaitSession return null at once instead of sitting out its timeout.
    c->handshakeOver = true;
    changed_.notify_all();
    return;
  }
  // The constructor is private and open to Service as a friend, which std::make_shared could not
  // use.
  std::shared_ptr<Session> s(new Session(*this, c->number, *noise));
  {
    std::lock_guard lock(mu_);
    // Session and flag change under one lock, so a waiter that sees the handshake over also sees
    // the session. The payload is stored before the login is answered, so a test that has seen the
    // answer can already read it.
    c->session = s;
    c->handshakeOver = true;
    payloads_.push_back(s->Payload());
    changed_.notify_all();
  }
  // Runs on the thread that reads the client's frames: until it returns, registration hook
  // included, no node of this connection is recorded. A hook that waits for such a node would only
  // time out.
  answerLogin(*s);

  for (;;) {
    auto frame = (*noise)->Receive(kForever);
    if (!frame) return;  // the connection ended
    // Counted before the decryption result is looked at, so an undecryptable frame takes a number
    // too.
    if (!countFrame(c->number)) return;
    if (!*frame) continue;  // undecryptable: nothing to record
    auto unpacked = binary::Unpack(std::move(**frame));
    if (!unpacked) continue;
    auto node = binary::Unmarshal(std::move(*unpacked));
    if (!node) continue;
    {
      std::lock_guard lock(mu_);
      // Recorded before it is handled, so once the client has its answer the query is already
      // visible to the test.
      nodes_.push_back(ClientNode{c->number, *node});
      changed_.notify_all();
    }
    handleNode(*s, *node);
  }
}

// Picks the answer under the lock and acts on it afterwards, since Send locks the same mutex and
// would deadlock.
void Service::answerLogin(Session& s) {
  LoginAnswer answer;
  std::function<void(Session&)> onRegistration;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (!logins_.empty()) {
      answer = std::move(logins_.front());
      logins_.erase(logins_.begin());
    }
    onRegistration = onRegistration_;
    const auto& p = s.Payload();
    auto it = devices_.find({p.username(), static_cast<int>(p.device())});
    // The username reads as 0 when the payload has none, so IsLogin is checked as well as the
    // lookup. An unknown device and a wrong key both end up as "not known".
    known = s.IsLogin() && it != devices_.end() && it->second == s.ClientStatic();
  }
  switch (answer.kind) {
    case LoginAnswer::Kind::Silent:
      return;
    case LoginAnswer::Kind::Send:
      break;
    case LoginAnswer::Kind::Default:
      if (!s.IsLogin()) {
        if (onRegistration) onRegistration(s);
        return;
      }
      answer = known ? LoginAnswer::Success() : LoginAnswer::Failure(401);
      break;
  }
  // If the answer could not be sent, for example because a drop rule hit this very frame, the
  // hangup is skipped and no close frame follows.
  if (!s.Send(answer.node)) return;
  switch (answer.hangup) {
    case Hangup::None:
      break;
    case Hangup::CloseFrame:
      (void)s.Close(1000);
      break;
    case Hangup::Abort:
      s.Abort();
      break;
  }
}

void Service::handleNode(Session& s, const binary::Node& node) {
  std::vector<std::function<bool(Session&, const binary::Node&)>> handlers;
  {
    std::lock_guard lock(mu_);
    // Handlers run on a copy, without the lock, so they may send or change the configuration; one
    // added meanwhile first sees the next node. A handler that returns true also hides the node
    // from those after it.
    handlers = nodeHandlers_;
  }
  for (const auto& h : handlers) {
    if (h(s, node)) return;
  }
  if (node.Tag != "iq") return;
  // The client's own answers (result/error) to server queries are only recorded.
  std::string type = attrText(node, "type");
  if (type != "get" && type != "set") return;
  std::string xmlns = attrText(node, "xmlns");
  IQAnswer answer;
  {
    std::lock_guard lock(mu_);
    if (xmlns == "w:p" && silentPings_) return;
    auto it = iqs_.find(xmlns);
    answer = it != iqs_.end() ? it->second : defaultIQ_;
  }
  // An IQAnswer with no function set counts as silent; calling the empty function would throw.
  if (!answer.answer) return;
  if (auto reply = answer.answer(node)) (void)s.Send(*reply);
}

// The caller must hold the mutex. Null for 0 and for connections not accepted yet.
std::shared_ptr<Service::Connection> Service::find(std::size_t number) const {
  if (number == 0 || number > conns_.size()) return nullptr;
  return conns_[number - 1];
}

// Adding a device again replaces its key. Keys are compared only at login, so neither adding nor
// removing a device touches a session already open.
void Service::AddDevice(const types::JID& device, const curve25519::Key& noisePub) {
  std::lock_guard lock(mu_);
  devices_.insert_or_assign({device.UserInt(), device.Device}, noisePub);
}

void Service::RemoveDevice(const types::JID& device) {
  std::lock_guard lock(mu_);
  devices_.erase({device.UserInt(), device.Device});
}

void Service::QueueLogin(LoginAnswer answer) {
  std::lock_guard lock(mu_);
  logins_.push_back(std::move(answer));
}

void Service::SetIQ(std::string xmlns, IQAnswer answer) {
  std::lock_guard lock(mu_);
  iqs_.insert_or_assign(std::move(xmlns), std::move(answer));
}

void Service::SetDefaultIQ(IQAnswer answer) {
  std::lock_guard lock(mu_);
  defaultIQ_ = std::move(answer);
}

void Service::SilentPings(bool silent) {
  std::lock_guard lock(mu_);
  silentPings_ = silent;
}

// One rule per connection, the latest call winning. The connection need not exist yet, so a rule
// can be set before the client connects.
void Service::DropAtFrame(std::size_t frame, std::size_t conn) {
  std::lock_guard lock(mu_);
  if (frame == 0) {
    dropAt_.erase(conn);
  } else {
    dropAt_.insert_or_assign(conn, frame);
  }
}

void Service::OnRegistration(std::function<void(Session&)> hook) {
  std::lock_guard lock(mu_);
  onRegistration_ = std::move(hook);
}

void Service::AddNodeHandler(std::function<bool(Session&, const binary::Node&)> handler) {
  std::lock_guard lock(mu_);
  nodeHandlers_.push_back(std::move(handler));
}

// "Latest" goes by connection number, not by when the handshake finished: if 3 has ended and 2 is
// open, 2 is returned. The sessions are copied first so that the mutex is not held while each is
// polled.
std::shared_ptr<Session> Service::Current() const {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) {
      if (c->session) sessions.push_back(c->session);
    }
  }
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    if (!(*it)->Ended()) return *it;
  }
  return nullptr;
}

namespace {
const Error ErrNoSession{"fake service: no open session"};
}

// The session can still end between the lookup and the send; the send then reports the error
// itself.
Status Service::Push(const binary::Node& node) {
  auto s = Current();
  return s ? s->Send(node) : ErrNoSession;
}

Status Service::PushPlain(ByteView plaintext) {
  auto s = Current();
  return s ? s->SendPlain(plaintext) : ErrNoSession;
}

Status Service::PushFrame(ByteView frame) {
  auto s = Current();
  return s ? s->SendFrame(frame) : ErrNoSession;
}

Status Service::Close(int code) {
  auto s = Current();
  return s ? s->Close(code) : ErrNoSession;
}

void Service::Abort() {
  if (auto s = Current()) s->Abort();
}

// Ended connections stay in the list, so they count too.
std::size_t Service::Accepted() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

bool Service::WaitAccepted(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return conns_.size() >= n; });
}

std::shared_ptr<Session> Service::WaitSession(std::size_t conn, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::shared_ptr<Connection> c;
  changed_.wait_for(lock, timeout, [&] {
    c = find(conn);
    return stopping_ || (c && c->handshakeOver);
  });
  return c ? c->session : nullptr;
}

std::vector<proto::ClientPayload> Service::Payloads() const {
  std::lock_guard lock(mu_);
  return payloads_;
}

// One deadline covers both waits: with 5 s, a connection accepted after 2 s has 3 s left to end.
// The mutex is released for the second wait, because the connection's thread needs it to go on.
// Shutdown before the connection is found gives nullopt.
std::optional<ConnEnd> Service::WaitEnded(std::size_t conn, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::shared_ptr<Connection> c;
  {
    std::unique_lock lock(mu_);
    if (!changed_.wait_until(lock, deadline, [&] { return stopping_ || (c = find(conn)) != nullptr; }) ||
        !c) {
      return std::nullopt;
    }
  }
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped to zero when the deadline has just passed, which still picks up an end that already
  // happened.
  auto seen = c->raw->WaitClosed(std::max(left, std::chrono::milliseconds(0)));
  if (!seen) return std::nullopt;
  std::lock_guard lock(mu_);
  return ConnEnd{c->byServer, seen->closeFrame, seen->code};
}

std::vector<ClientNode> Service::Nodes() const {
  std::lock_guard lock(mu_);
  return nodes_;
}

std::optional<ClientNode> Service::NextNode(std::chrono::milliseconds timeout) {
  return WaitForNode([](const ClientNode&) { return true; }, timeout);
}

// The cursor is shared with NextNode and does not go back: with A, B, C recorded and a match on C,
// A and B are skipped for good and the next call waits for a fourth node. `match` runs under the
// mutex, so it must not call Service methods that lock it.
std::optional<ClientNode> Service::WaitForNode(const std::function<bool(const ClientNode&)>& match,
                                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    while (cursor_ < nodes_.size()) {
      const auto& n = nodes_[cursor_++];
      if (match(n)) return n;
    }
    // The fixed deadline keeps a stream of non-matching nodes from extending the wait. Shutdown
    // also wakes it, and with no node left that gives nullopt.
    if (!changed_.wait_until(lock, deadline, [&] { return stopping_ || cursor_ < nodes_.size(); }) ||
        cursor_ >= nodes_.size()) {
      return std::nullopt;
    }
  }
}

std::function<bool(const ClientNode&)> Service::IsIQ(std::string xmlns, std::string type) {
  // The strings are held by value, so the matcher may outlive the call. An empty `xmlns`, unlike
  // an empty `type`, is no wildcard: it matches only queries whose namespace is missing or empty.
  return [xmlns = std::move(xmlns), type = std::move(type)](const ClientNode& n) {
    return n.node.Tag == "iq" && attrText(n.node, "xmlns") == xmlns &&
           (type.empty() || attrText(n.node, "type") == type);
  };
}

}  // namespace zindle::fakewa
