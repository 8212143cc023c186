#include "zindle/socket/frame_socket.h"

#include <openssl/ssl.h>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <tuple>

#include "zindle/socket/frame_assembler.h"

namespace zindle::socket {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kCloseDeadline = std::chrono::seconds(1);

// Closes a transport when a deadline passes. Beast's operations do not all honour per-operation
// cancellation, but every one of them fails promptly once the TCP socket is closed under it.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, std::chrono::nanoseconds d, std::function<void()> onFire) {
    // No deadline, no timer: a send without WriteTimeout must not pay for one.
    if (d <= std::chrono::nanoseconds::zero()) return;
    state_ = std::make_shared<State>(ex);
    state_->timer.expires_after(d);
    state_->timer.async_wait([st = state_, fn = std::move(onFire)](error_code ec) {
      if (ec) return;
      st->fired = true;
      fn();
    });
  }
  ~Watchdog() {
    if (state_) state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool Fired() const { return state_ && state_->fired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string hostHeader(const URL& u) {
  bool defaultPort = (u.Secure() && u.port == "443") || (!u.Secure() && u.port == "80");
  if (defaultPort) return u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.HostPort();
}

}  // namespace

namespace detail {

// The WebSocket behind a FrameSocket, plain (loopback tests) or over TLS.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual Task<std::tuple<error_code, std::size_t>> ReadSome(asio::mutable_buffer b) = 0;
  virtual bool GotText() const = 0;
  virtual bool MessageDone() const = 0;
  // Header (possibly empty), length prefix, payload: one WebSocket message.
  using Pieces = std::array<asio::const_buffer, 3>;
  virtual Task<error_code> Write(const Pieces& b) = 0;
  virtual Task<error_code> SendClose(int code) = 0;
  virtual void CloseTransport(error_code& ec) = 0;
  virtual Task<Status> Dial(const URL& target, const std::optional<URL>& proxy,
                            const std::string& origin) = 0;
  // Called inside a read when the peer's close frame arrives (code, reason).
  std::function<void(int, std::string_view)> onClose;
};

template <class NextLayer>
class BeastConn final : public WsConn {
 public:
  template <class... A>
  explicit BeastConn(A&&... args) : ws_(std::forward<A>(args)...) {}

  Task<std::tuple<error_code, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    co_return co_await ws_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
  }
  bool GotText() const override { return ws_.got_text(); }
  bool MessageDone() const override { return ws_.is_message_done(); }
  Task<error_code> Write(const Pieces& b) override {
    auto [ec, n] = co_await ws_.async_write(b, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  Task<error_code> SendClose(int code) override {
    // 1005 means "no status" and goes out as an empty close payload.
    websocket::close_reason reason(
        static_cast<std::uint16_t>(code == 1005 ? std::uint16_t{websocket::close_code::none} : code));
    auto [ec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void CloseTransport(error_code& ec) override {
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  Task<Status> Dial(const URL& target, const std::optional<URL>& proxy, const std::string& origin) override {
    auto ex = co_await asio::this_coro::executor;
    const URL& first = proxy ? *proxy : target;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(first.host, first.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Error(rec, "lookup " + first.host);
    auto& sock = beast::get_lowest_layer(ws_);
    auto [cec, ep] = co_await asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return Error(cec, "dial tcp " + first.HostPort());

    if (proxy) {
      if (proxy->scheme != "http") co_return Error("unsupported proxy scheme \"" + proxy->scheme + "\"");
      http::request<http::empty_body> req{http::verb::connect, target.HostPort(), 11};
      req.set(http::field::host, target.HostPort());
      if (!proxy->user.empty()) {
        std::string cred = proxy->user + ":" + proxy->password;
        req.set(http::field::proxy_authorization, "Basic " + Base64Encode(AsBytes(cred)));
      }
      auto [wec, wn] = co_await http::async_write(sock, req, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return Error(wec, "proxy CONNECT request");
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);  // a CONNECT answer has no body: the tunnel starts after the header
      auto [hec, hn] =
          co_await http::async_read_header(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
      (void)hn;
      if (hec) co_return Error(hec, "proxy CONNECT response");
      auto status = parser.get().result_int();
      if (status < 200 || status > 299) {
        co_return Error("proxy refused CONNECT to " + target.HostPort() + ": " + std::to_string(status) +
                        " " + std::string(parser.get().reason()));
      }
      // NB: bytes after the answer's header would belong to the tunnel; neither TLS nor the
      // WebSocket upgrade lets the server speak first, so any are a protocol violation.
      if (buf.size() != 0) co_return Error("proxy sent data before the tunnel was used");
    }

    if constexpr (std::is_same_v<NextLayer, asio::ssl::stream<tcp::socket>>) {
      auto& tls = ws_.next_layer();
      if (!isIPLiteral(target.host) &&
          SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()) != 1) {
        co_return Error("failed to set TLS server name");
      }
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
      auto [tec] =
          co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (tec) co_return Error(tec, "tls handshake");
    }

    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
      r.set(http::field::origin, origin);
      r.erase(http::field::user_agent);
    }));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(0);  // frames are reassembled from partial reads; no message cap needed
    ws_.auto_fragment(false);
    // A client masks what it writes through this buffer, one system call per fill: the default
    // 4 KiB cut a 64 KiB frame into 17 writes.
    ws_.write_buffer_bytes(64 * 1024);
    ws_.binary(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close && onClose) {
        onClose(ws_.reason().code, std::string_view(payload.data(), payload.size()));
      }
    });
    auto [wsec] =
        co_await ws_.async_handshake(hostHeader(target), target.target, asio::as_tuple(asio::use_awaitable));
    if (wsec) co_return Error(wsec, "websocket handshake");
    co_return Ok();
  }

 private:
  websocket::stream<NextLayer> ws_;
};

}  // namespace detail

FrameSocket::FrameSocket(Private, asio::any_io_executor ex, log::LoggerPtr log, Bytes header,
                         ProxySelector proxy, FrameSocketOptions options)
    : Header(std::move(header)),
      ex_(ex),
      log_(log ? std::move(log) : log::Noop()),
      proxy_(proxy ? std::move(proxy) : NoProxy()),
      options_(std::move(options)),
      lock_(ex),
      frames_(ex, 0),
      ctx_(std::make_shared<CancelToken>(ex)) {
  ctx_->Cancel();  // closed until Connect
}

FrameSocket::~FrameSocket() = default;

std::shared_ptr<FrameSocket> NewFrameSocket(asio::any_io_executor ex, log::LoggerPtr log, Bytes header,
                                            ProxySelector proxy, FrameSocketOptions options) {
  return std::make_shared<FrameSocket>(FrameSocket::Private{}, std::move(ex), std::move(log),
                                       std::move(header), std::move(proxy), std::move(options));
}

Task<Status> FrameSocket::Connect() {
  auto self = shared_from_this();
  auto guard = co_await lock_.Lock();
  if (conn_) co_return ErrSocketAlreadyOpen;

  auto ctx = std::make_shared<CancelToken>(ex_);
  auto dialFailed = [&](Error e) {
    ctx->Cancel();
    return wrap(std::move(e), "couldn't dial whatsapp web websocket");
  };
  log_->Debugf("Dialing {}", options_.url);
  auto target = ParseURL(options_.url);
  if (!target) co_return dialFailed(target.error());
  if (target->scheme != "ws" && target->scheme != "wss") {
    co_return dialFailed(Error("unsupported WebSocket scheme \"" + target->scheme + "\""));
  }
  auto proxy = proxy_(*target);
  if (!proxy) co_return dialFailed(proxy.error());

  std::shared_ptr<detail::WsConn> conn;
  if (target->Secure()) {
    auto tls = options_.tls;
    if (!tls) {
      static const auto systemRoots = [] {
        auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        c->set_default_verify_paths();
        return c;
      }();
      tls = systemRoots;
    }
    conn = std::make_shared<detail::BeastConn<asio::ssl::stream<tcp::socket>>>(ex_, *tls);
  } else {
    conn = std::make_shared<detail::BeastConn<tcp::socket>>(ex_);
  }
  Status dialed;
  {
    Watchdog dog(ex_, options_.dialTimeout, [conn] {
      error_code ignored;
      conn->CloseTransport(ignored);
    });
    dialed = co_await conn->Dial(*target, *proxy, options_.origin);
    if (!dialed && dog.Fired()) dialed = wrap(dialed.error(), "dial timed out");
  }
  if (!dialed) {
    error_code ignored;
    conn->CloseTransport(ignored);
    co_return dialFailed(dialed.error());
  }

  std::weak_ptr<detail::WsConn> weakConn = conn;
  auto log = log_;
  auto ex = ex_;
  conn->onClose = [log, ctx, weakConn, ex](int code, std::string_view reason) {
    log->Debugf("Server closed websocket with status {}/{}", code, reason);
    ctx->Cancel();
    // The WebSocket layer echoes the code and then shuts the transport down; bound that to the
    // close deadline so that a peer which never finishes cannot hold the read loop.
    auto timer = std::make_shared<asio::steady_timer>(ex, kCloseDeadline);
    timer->async_wait([timer, weakConn](error_code ec) {
      if (ec) return;
      if (auto c = weakConn.lock()) {
        error_code ignored;
        c->CloseTransport(ignored);
      }
    });
  };
  ctx_ = ctx;
  conn_ = conn;
  connected_ = true;
  asio::co_spawn(ex_, readLoop(conn, ctx), asio::detached);
  co_return Ok();
}

Task<Status> FrameSocket::SendFrame(ByteView data) {
  auto self = shared_from_this();
  auto conn = conn_;
  if (!conn) co_return ErrSocketClosed;
  if (data.size() >= FrameMaxSize) {
    co_return Error::WithCause(
        fmt::format("{} (got {} bytes, max {} bytes)", ErrFrameTooLarge.Message(), data.size(), FrameMaxSize),
        ErrFrameTooLarge);
  }
  // Gathered, not copied together: the WebSocket layer copies once anyway, masking as it goes.
  Bytes header = std::move(Header);
  Header.clear();
  auto prefix = FrameLengthPrefix(data.size());
  detail::WsConn::Pieces pieces{asio::buffer(header), asio::buffer(prefix),
                                asio::buffer(data.data(), data.size())};

  Watchdog dog(ex_, WriteTimeout, [conn] {
    error_code ignored;
    conn->CloseTransport(ignored);
  });
  auto ec = co_await conn->Write(pieces);
  if (ec) {
    if (dog.Fired()) co_return Error("failed to write frame: i/o timeout");
    co_return Error(ec, "failed to write frame");
  }
  co_return Ok();
}

Task<void> FrameSocket::Close(int code) { co_await closeConn(code, nullptr); }

Task<void> FrameSocket::closeConn(int code, std::shared_ptr<detail::WsConn> only) {
  auto self = shared_from_this();
  auto guard = co_await lock_.Lock();
  auto conn = conn_;
  if (!conn || (only && only != conn)) co_return;
  // Cancel first: the read that the close handshake ends must not be reported as a failure.
  ctx_->Cancel();
  if (code > 0) {
    // NB: the close handshake runs on its own and is waited for only up to the deadline. Closing
    // the transport does not always end it: a close parked behind the read side can stay parked,
    // and the whole client would wait with it.
    using Done = asio::experimental::channel<void(error_code, error_code)>;
    auto done = std::make_shared<Done>(ex_, 1);
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<detail::WsConn> c, int closeCode, std::shared_ptr<Done> d) -> Task<void> {
          auto ec = co_await c->SendClose(closeCode);
          d->try_send(error_code{}, ec);
        }(conn, code, done),
        asio::detached);
    asio::steady_timer deadline(ex_, kCloseDeadline);
    auto first = co_await (done->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
      log_->Warnf("Error sending close message: {}", "i/o timeout");
    } else if (auto ec = std::get<1>(std::get<0>(first));
               ec && ec != websocket::error::closed && ec != asio::error::operation_aborted) {
      log_->Warnf("Error sending close message: {}", ec.message());
    }
  }
  error_code ec;
  conn->CloseTransport(ec);
  if (ec && ec != asio::error::not_connected && ec != asio::error::bad_descriptor) {
    log_->Errorf("Error closing websocket: {}", ec.message());
  }
  conn_.reset();
  connected_ = false;
  if (auto cb = OnDisconnect) {
    bool remote = code == 0;
    asio::post(ex_, [cb = std::move(cb), remote] { cb(remote); });
  }
}

Task<void> FrameSocket::readLoop(std::shared_ptr<detail::WsConn> conn, CancelTokenPtr ctx) {
  auto self = shared_from_this();
  log_->Debugf("Frame websocket read pump starting {}", static_cast<const void*>(this));
  // The consumer may have stopped for good; a pending delivery is given up when the connection
  // ends. One watcher per connection, not a race of two operations per frame.
  auto giveUp = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      ex_,
      [](CancelTokenPtr c, std::shared_ptr<asio::cancellation_signal> g) -> Task<void> {
        co_await c->Wait();
        g->emit(asio::cancellation_type::terminal);
      }(ctx, giveUp),
      asio::detached);
  std::vector<std::uint8_t> buf(options_.readChunk);
  FrameAssembler assembler;
  bool messageStart = true;
  bool droppingText = false;
  for (bool running = true; running;) {
    // The rest of a frame that outgrew the chunk goes straight into the frame.
    auto missing = assembler.Missing();
    auto target = missing.empty() ? asio::buffer(buf) : asio::buffer(missing.data(), missing.size());
    auto [ec, n] = co_await conn->ReadSome(target);
    if (ec) {
      if (!ctx->Cancelled()) log_->Errorf("Error reading from websocket: {}", ec.message());
      break;
    }
    if (messageStart) droppingText = conn->GotText();
    messageStart = conn->MessageDone();
    if (droppingText) {
      if (messageStart) log_->Warnf("Got unexpected websocket message type {}", 1);
      continue;
    }
    if (missing.empty()) {
      assembler.Feed(ByteView(buf.data(), n));
    } else {
      assembler.Filled(n);
    }
    while (auto frame = assembler.Next()) {
      // The consumer is usually waiting already: then the frame changes hands without
      // suspending this loop.
      if (frames_.try_send(error_code{}, std::move(*frame))) continue;
      if (ctx->Cancelled()) {
        running = false;
        break;
      }
      auto [sec] = co_await frames_.async_send(
          error_code{}, std::move(*frame),
          asio::bind_cancellation_slot(giveUp->slot(), asio::as_tuple(asio::use_awaitable)));
      if (sec) {
        running = false;
        break;
      }
    }
    if (running && messageStart && assembler.HasPartialHeader()) {
      log_->Warnf("Received partial header (report if this happens often)");
    }
  }
  log_->Debugf("Frame websocket read pump exiting {}", static_cast<const void*>(this));
  asio::co_spawn(ex_, closeConn(0, std::move(conn)), asio::detached);
}

}  // namespace zindle::socket
