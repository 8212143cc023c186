/*
 * Runs a WebSocket server on the loopback address for tests. The accept loop gives each socket its
 * own coroutine, which does the optional TLS handshake, checks the upgrade request, queues a Conn
 * for Accept and then stays in that connection's read loop. The loop splits binary messages into
 * frames and passes them to a hook or to the queue behind ReceiveRaw. Test threads reach the
 * connection through blocking calls that run a coroutine on the io context and wait up to five
 * seconds. State shared between the two sides is kept under the Conn's mutex or passed through
 * queues.
 */
#include "server.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_ca.h"
#include "zindle/base/async_mutex.h"
#include "zindle/socket/frame_assembler.h"

namespace zindle::fakewa {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace detail {

// Hides whether the stream is plain or TLS, so that Conn needs no template. The public Write,
// WriteFrame and Close take the write lock and then call the protected virtuals, which must not be
// called without it: Beast allows only one outstanding write per stream.
class ServerWs {
 public:
  explicit ServerWs(asio::any_io_executor ex) : writeLock_(std::move(ex)) {}
  virtual ~ServerWs() = default;
  virtual Task<std::tuple<error_code, std::size_t>> Read(beast::flat_buffer& buf) = 0;
  virtual bool GotText() const = 0;
  virtual int ReasonCode() const = 0;
  virtual void Abort() = 0;
  virtual Task<error_code> Accept(const http::request<http::string_body>& req) = 0;

  // The data is taken by value so that it lives in the coroutine frame until the write ends; the
  // buffers only point into it. The empty second buffer fills the two-part shape that WriteFrame
  // needs.
  Task<error_code> Write(Bytes data, bool text) {
    auto guard = co_await writeLock_.Lock();
    co_return co_await write({asio::buffer(data), asio::const_buffer()}, text);
  }
  // One frame behind its length prefix, gathered rather than copied together.
  Task<error_code> WriteFrame(Bytes frame) {
    auto prefix = socket::FrameLengthPrefix(frame.size());
    auto guard = co_await writeLock_.Lock();
    co_return co_await write({asio::buffer(prefix), asio::buffer(frame)}, false);
  }
  Task<error_code> Close(int code) {
    auto guard = co_await writeLock_.Lock();
    co_return co_await close(code);
  }

 protected:
  virtual Task<error_code> write(std::array<asio::const_buffer, 2> data, bool text) = 0;
  virtual Task<error_code> close(int code) = 0;

 private:
  AsyncMutex writeLock_;
};

template <class Next>
class BeastServerWs final : public ServerWs {
 public:
  template <class... A>
  explicit BeastServerWs(asio::any_io_executor ex, A&&... args)
      : ServerWs(ex), ws_(std::forward<A>(args)...) {}

  Task<std::tuple<error_code, std::size_t>> Read(beast::flat_buffer& buf) override {
    co_return co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
  }
  bool GotText() const override { return ws_.got_text(); }
  int ReasonCode() const override { return ws_.reason().code; }
  // Drops the connection without a close frame. Errors are ignored because the socket may already
  // be down. A read in progress fails, which ends the read loop.
  void Abort() override {
    error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }
  Task<error_code> Accept(const http::request<http::string_body>& req) override {
    // Raises Beast's default limit of 16 MiB to 64 MiB; a larger message fails the read and so
    // ends the connection.
    ws_.read_message_max(64 * 1024 * 1024);
    // Beast cuts every message into 4 KiB frames by default: a 64 KiB frame took 17 writes and
    // throttled every receive benchmark to the fake's pace.
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(req, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  // The TLS handshake and the HTTP request happen on this layer, before the WebSocket exists.
  Next& NextLayer() { return ws_.next_layer(); }

 protected:
  Task<error_code> write(std::array<asio::const_buffer, 2> data, bool text) override {
    // Sets the type of the next message on the stream as a whole, so it has to happen under the
    // same lock as the write.
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(data, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  Task<error_code> close(int code) override {
    // 1005 means "no status given" and may not appear in a close frame, so it is turned into a
    // close with an empty payload. Other codes, such as 1000, are sent as they are.
    websocket::close_reason reason(
        static_cast<std::uint16_t>(code == 1005 ? std::uint16_t{websocket::close_code::none} : code));
    auto [ec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  websocket::stream<Next> ws_;
};

}  // namespace detail

Conn::Conn(IoThread& io, std::shared_ptr<detail::ServerWs> ws, std::string target, std::string origin)
    : io_(io), ws_(std::move(ws)), target_(std::move(target)), origin_(std::move(origin)) {}

Conn::~Conn() = default;

Bytes Conn::ConnHeader() const {
  std::lock_guard lock(mu_);
  return header_;
}

// Raw binary messages as they arrived, connection header included. Only the first 16 are kept.
std::vector<Bytes> Conn::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

// Takes effect with the next message read. While a hook is set, new frames go to it and not to
// ReceiveRaw.
void Conn::OnRawFrame(std::function<void(Bytes)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::optional<Bytes> Conn::ReceiveRaw(std::chrono::milliseconds timeout) {
  Bytes out;
  if (frames_.ReceiveFor(timeout, out) != RecvStatus::Ok) return std::nullopt;
  return out;
}

Task<Status> Conn::SendRawAsync(Bytes frame) {
  auto ec = co_await ws_->WriteFrame(std::move(frame));
  if (ec) co_return Error(ec, "fake server write");
  co_return Ok();
}

// The view is copied because the coroutine runs on the io context and may outlast the caller's
// buffer after a timeout. Every failure comes back as the same general error.
Status Conn::SendRaw(ByteView frame) {
  return io_.RunAndWait<std::monostate>(
                [self = shared_from_this(),
                 f = Bytes(frame.begin(), frame.end())]() -> Task<Result<std::monostate>> {
                  auto st = co_await self->SendRawAsync(f);
                  if (!st) co_return st.error();
                  co_return std::monostate{};
                },
                5s)
                 .has_value()
             ? Ok()
             : Error("fake server: send failed");
}

// Sends the bytes without a frame length prefix, so a test can send text or choose its own
// framing.
Status Conn::SendMessage(ByteView bytes, bool text) {
  auto r = io_.RunAndWait<std::monostate>(
      [ws = ws_, b = Bytes(bytes.begin(), bytes.end()), text]() -> Task<Result<std::monostate>> {
        auto ec = co_await ws->Write(b, text);
        if (ec) co_return Error(ec, "fake server write");
        co_return std::monostate{};
      },
      5s);
  if (!r) return r.error();
  return Ok();
}

Status Conn::Close(int code) {
  auto r = io_.RunAndWait<std::monostate>(
      [self = shared_from_this(), code]() -> Task<Result<std::monostate>> {
        // The answer to our close frame ends the read loop; report it from here, where the
        // client's echoed code is known.
        self->closing_ = true;
        auto ec = co_await self->ws_->Close(code);
        // Reported on failure as well, with code 0, because closing_ has stopped the read loop
        // from reporting and WaitClosed would otherwise run into its timeout.
        self->closed_.Offer(CloseSeen{!ec, ec ? 0 : self->ws_->ReasonCode()});
        if (ec) co_return Error(ec, "fake server close");
        co_return std::monostate{};
      },
      5s);
  if (!r) return r.error();
  return Ok();
}

void Conn::Abort() {
  auto ws = ws_;
  // Posted so that the socket is touched on the io context; the captured pointer keeps the stream
  // alive until then.
  asio::post(io_.Context(), [ws] { ws->Abort(); });
}

std::optional<CloseSeen> Conn::WaitClosed(std::chrono::milliseconds timeout) {
  CloseSeen seen;
  if (closed_.ReceiveFor(timeout, seen) != RecvStatus::Ok) return std::nullopt;
  closed_.Offer(seen);  // later callers see it too
  return seen;
}

Task<void> Conn::readLoop() {
  auto self = shared_from_this();
  socket::FrameAssembler assembler;
  bool first = true;
  beast::flat_buffer buf;
  for (;;) {
    // Beast appends to the buffer, so without this the previous message would be parsed again in
    // front of the new one.
    buf.clear();
    auto [ec, n] = co_await ws_->Read(buf);
    (void)n;
    if (ec) {
      CloseSeen seen;
      // Only a real close handshake sets the flag and the code; a dropped socket is reported with
      // the default values.
      if (ec == websocket::error::closed) {
        seen.closeFrame = true;
        seen.code = ws_->ReasonCode();
      }
      if (!closing_) closed_.Offer(seen);
      frames_.Close();
      co_return;
    }
    // Text messages are skipped entirely: they are not recorded, and the first one does not count
    // as carrying the header.
    if (ws_->GotText()) continue;
    auto data = ByteView(static_cast<const std::uint8_t*>(buf.data().data()), buf.size());
    std::function<void(Bytes)> hook;
    {
      std::lock_guard lock(mu_);
      if (messages_.size() < 16) messages_.emplace_back(data.begin(), data.end());
      // Copied under the lock and called without it, so a hook may itself call Messages or
      // OnRawFrame.
      hook = hook_;
    }
    if (first) {
      first = false;
      // The header is cut from the first binary message only. If that has 50 bytes, 4 go to the
      // header and 46 to the assembler; if it has 3, the header gets those 3 and nothing is left.
      std::size_t take = std::min<std::size_t>(4, data.size());
      {
        std::lock_guard lock(mu_);
        header_.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      }
      data = data.subspan(take);
    }
    assembler.Feed(data);
    // One message may complete several frames or none, and the assembler outlives the message so
    // that a partial frame can be finished by a later one.
    while (auto frame = assembler.Next()) {
      if (hook) {
        hook(std::move(*frame));
      } else {
        frames_.Offer(std::move(*frame));
      }
    }
  }
}

Server::Server(ServerOptions options) : options_(std::move(options)), acceptor_(io_.Context()) {
  if (options_.tls && !options_.tlsContext) options_.tlsContext = TestCA::Shared().ServerContext();
  // Port 0 lets the system pick a free port, which is why port_ is read back after the bind.
  // Servers in parallel tests therefore do not collide.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_.Context(), acceptLoop(), asio::detached);
}

// Stops the io context before the members that its coroutines use are destroyed.
Server::~Server() {
  conns_.Close();
  io_.Stop();
}

std::string Server::URL() const {
  return (options_.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + options_.path;
}

// Returns connections whose upgrade has succeeded, or null when none arrives in time.
std::shared_ptr<Conn> Server::Accept(std::chrono::milliseconds timeout) {
  std::shared_ptr<Conn> c;
  if (conns_.ReceiveFor(timeout, c) != RecvStatus::Ok) return nullptr;
  return c;
}

Task<void> Server::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Served separately so that a client that stalls in its handshake does not hold up the next
    // one.
    asio::co_spawn(io_.Context(), serve(std::move(sock)), asio::detached);
  }
}

Task<void> Server::serve(tcp::socket sock) {
  auto ex = sock.get_executor();
  std::shared_ptr<detail::ServerWs> ws;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  error_code ec;
  if (options_.tls) {
    auto t = std::make_shared<detail::BeastServerWs<asio::ssl::stream<tcp::socket>>>(ex, std::move(sock),
                                                                                     *options_.tlsContext);
    std::tie(ec) = co_await t->NextLayer().async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the client refused our certificate, say
    std::size_t n = 0;
    std::tie(ec, n) =
        co_await http::async_read(t->NextLayer(), buf, req, asio::as_tuple(asio::use_awaitable));
    ws = t;
  } else {
    auto p = std::make_shared<detail::BeastServerWs<tcp::socket>>(ex, std::move(sock));
    std::size_t n = 0;
    std::tie(ec, n) =
        co_await http::async_read(p->NextLayer(), buf, req, asio::as_tuple(asio::use_awaitable));
    ws = p;
  }
  // The target must equal the path exactly, query included: "/ws?x=1" does not match "/ws". A
  // mismatch is dropped without an HTTP response.
  if (ec || !websocket::is_upgrade(req) || req.target() != options_.path) {
    ws->Abort();
    co_return;
  }
  if (auto aec = co_await ws->Accept(req)) co_return;
  auto conn =
      std::make_shared<Conn>(io_, ws, std::string(req.target()), std::string(req[http::field::origin]));
  // Counted before the connection is queued, so a test that has received it from Accept finds it
  // in the count.
  ++accepted_;
  conns_.Offer(conn);
  co_await conn->readLoop();
}

}  // namespace zindle::fakewa
