#include "app/web/server.h"

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <thread>

#include "app/web/frontend.h"
#include "zindle/base/percent.h"
#include "zindle/base/runtime.h"

namespace quillmate {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using zindle::Task;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;

// NB: not strncasecmp, which stops at a NUL byte and so takes "a\0x" for "a\0y".
bool equalFold(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, fold, fold);
}

// Query parameters as a form would give them: '+' is a blank; a pair with a bad escape is left
// out, the others stay.
std::multimap<std::string, std::string> parseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  for (const auto& part : zindle::SplitQuery(q)) {
    auto k = zindle::PercentDecode(part.key, true);
    auto v = zindle::PercentDecode(part.value, true);
    if (k && v) out.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

Response pageResponse() {
  Response r;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::string(*StaticFS("/"));
  return r;
}

Response plain(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<std::string_view> StaticFS(std::string_view cleanPath) {
  std::string_view rel = cleanPath;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  auto find = [](std::string_view p) -> std::optional<std::string_view> {
    for (const auto& f : frontend::Files()) {
      if (f.path == p) return f.data;
    }
    return std::nullopt;
  };
  if (rel.empty()) return find("index.html");
  if (auto f = find(rel)) return f;
  // A folder serves its index file.
  return find(std::string(rel) + "/index.html");
}

zindle::Result<std::string> PathUnescape(std::string_view s) { return zindle::PercentDecode(s, false); }

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

bool CheckOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos || host.empty()) return false;
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return equalFold(rest, host);
}

Response Serve(const App& app, std::string_view method, std::string_view target,
               const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string_view rawPath = target.substr(0, target.find('?'));
  std::string_view rawQuery =
      target.find('?') == std::string_view::npos ? std::string_view{} : target.substr(target.find('?') + 1);
  auto decoded = PathUnescape(rawPath);
  if (!decoded) return plain(400, "Bad Request");
  std::string path = CleanPath(*decoded);
  bool get = method == "GET" || method == "HEAD";

  if (get) {
    if (auto file = StaticFS(path)) {
      Response r;
      r.contentType = path.ends_with(".html") || !path.contains('.') ? "text/html; charset=utf-8"
                                                                     : "application/octet-stream";
      r.body = std::string(*file);
      return r;
    }
  }
  if (path == "/ws") {
    // The WebSocket endpoint answers only upgrades; a plain request does not get the page.
    return method == "GET" ? plain(400, "Bad Request") : plain(405, "Method Not Allowed");
  }
  if (const Route* route = app.FindRoute(path)) {
    if (method != "GET") return plain(405, "Method Not Allowed");
    Request req{std::string(method), path, parseQuery(rawQuery), headers};
    Response r;
    try {
      r = (*route)(req);
    } catch (const std::exception& e) {
      r = Response::JsonMessage(500, e.what());
    }
    if (r.status != 404) return r;
  }
  // Single-page fallback: whatever names no file and no route gets the page.
  return pageResponse();
}

namespace {

// The page's WebSocket and its write queue, owned by the connection's thread.
struct WsState : std::enable_shared_from_this<WsState> {
  explicit WsState(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> queue;
  bool writing = false;
  bool closed = false;

  void push(std::string text) {
    if (closed) return;
    queue.push_back(std::move(text));
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), writeLoop(shared_from_this()), asio::detached);
  }
  // One writer drains the queue, so frames never interleave.
  static Task<void> writeLoop(std::shared_ptr<WsState> self) {
    while (!self->queue.empty() && !self->closed) {
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(self->queue.front()),
                                                   asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        // A page that left: what it did not get is lost, as Notify promises.
        self->closed = true;
        break;
      }
      self->queue.pop_front();
    }
    self->queue.clear();
    self->writing = false;
  }
};

// What M holds: a handle that can outlive the connection's thread. After Close nothing is posted,
// so the connection's io_context is never touched once it is gone.
class WsPageConn : public PageConn {
 public:
  WsPageConn(asio::any_io_executor ex, std::shared_ptr<WsState> state)
      : ex_(std::move(ex)), state_(std::move(state)) {}
  void Send(std::string text) override {
    std::lock_guard lock(mu_);
    if (!state_) return;
    asio::post(ex_, [s = state_, t = std::move(text)]() mutable { s->push(std::move(t)); });
  }
  void Close() {
    std::lock_guard lock(mu_);
    state_.reset();
  }

 private:
  std::mutex mu_;
  asio::any_io_executor ex_;
  std::shared_ptr<WsState> state_;
};

// Commands run beside the connection's thread, which meanwhile keeps writing their replies. The
// coroutine waits for the command, so the page's next frame is read only after it ends.
struct CommandTracker {
  // The page handle of this connection, closed by the connection's thread when its context
  // stops, however the session coroutine ended.
  std::shared_ptr<WsPageConn> page;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  void waitIdle() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
  }
};

Task<void> runCommand(App& app, std::string frame, CommandTracker& tracker) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(tracker.mu);
    ++tracker.running;
  }
  std::thread([&app, frame = std::move(frame), &tracker, ex, t = &done] {
    try {
      app.Received(frame);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "command failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "command failed\n");
    }
    // The timer lives in the waiting coroutine's frame until this cancel wakes it.
    asio::post(ex, [t] { t->cancel(); });
    std::lock_guard lock(tracker.mu);
    --tracker.running;
    tracker.cv.notify_all();
  }).detach();
  auto [ec] = co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

struct Server::Conn {
  static Task<void> serveWs(App& app, const ServerOptions& options, tcp::socket socket,
                            http::request<http::string_body> req, CommandTracker& tracker) {
    auto state = std::make_shared<WsState>(std::move(socket));
    auto& ws = state->ws;
    // A page may stay silent for hours and its loop does not read during a send run: no idle
    // timeout and no pings, only a bound on the handshake.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(30);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(options.maxFrameBytes);
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<WsPageConn>(ex, state);
    tracker.page = conn;
    app.Connected(conn);
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        app.ReadEnded(ec.message());
        break;
      }
      std::string frame = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      co_await runCommand(app, std::move(frame), tracker);
    }
    conn->Close();
    state->closed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  static Task<void> serve(App& app, const ServerOptions& options, tcp::socket socket,
                          CommandTracker& tracker) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      stream.expires_after(kRequestTimeout);
      auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
          http::response<http::string_body> bad{http::status::bad_request, 11};
          bad.set(http::field::content_type, "text/plain; charset=utf-8");
          bad.set(http::field::connection, "close");
          bad.body() = "Bad Request";
          bad.prepare_payload();
          co_await http::async_write(stream, bad, asio::as_tuple(asio::use_awaitable));
        }
        break;
      }
      auto req = parser.release();
      std::string target(req.target());
      std::string_view rawPath = std::string_view(target).substr(0, target.find('?'));
      auto decodedPath = PathUnescape(rawPath);
      if (decodedPath && CleanPath(*decodedPath) == "/ws" && req.method() == http::verb::get &&
          websocket::is_upgrade(req)) {
        std::string origin(req[http::field::origin]);
        std::string host(req[http::field::host]);
        if (!CheckOrigin(origin, host)) {
          http::response<http::string_body> res{http::status::forbidden, req.version()};
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.keep_alive(false);
          res.body() = "Forbidden";
          res.prepare_payload();
          co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
          break;
        }
        stream.expires_never();
        co_await serveWs(app, options, stream.release_socket(), std::move(req), tracker);
        co_return;
      }

      std::vector<std::pair<std::string, std::string>> headers;
      for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      Response r = quillmate::Serve(app, std::string(req.method_string()), target, headers);
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      res.set(http::field::content_type, r.contentType);
      res.set("X-Content-Type-Options", "nosniff");
      for (const auto& [k, v] : r.headers) res.set(k, v);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(r.body);
      res.prepare_payload();
      if (req.method() == http::verb::head) res.body().clear();
      stream.expires_after(kRequestTimeout);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
};

Server::Server(App& app, ServerOptions options)
    : app_(app), options_(std::move(options)), acceptor_(acceptCtx_) {}

Server::~Server() { Stop(); }

zindle::Status Server::Listen() {
  beast::error_code ec;
  auto addr = asio::ip::make_address(options_.host, ec);
  if (ec) return zindle::Error(ec, "listen: address " + options_.host);
  tcp::endpoint ep(addr, options_.port);
  std::string where = "listen tcp " + options_.host + ":" + std::to_string(options_.port);
  acceptor_.open(ep.protocol(), ec);
  if (ec) return zindle::Error(ec, where + ": socket");
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return zindle::Error(ec, where + ": bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return zindle::Error(ec, where);
  port_ = acceptor_.local_endpoint().port();
  return zindle::Ok();
}

void Server::Serve() {
  std::function<void()> acceptNext;
  acceptNext = [this, &acceptNext] {
    acceptor_.async_accept([this, &acceptNext](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (stopping_ || !acceptor_.is_open()) return;
        // Out of descriptors and the like: try again rather than end the server.
        acceptNext();
        return;
      }
      startConnection(std::move(socket));
      acceptNext();
    });
  };
  acceptNext();
  acceptCtx_.run();
}

void Server::startConnection(tcp::socket socket) {
  {
    std::lock_guard lock(mu_);
    if (live_.size() >= options_.maxConnections || stopping_) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
  }
  auto proto = acceptor_.local_endpoint().protocol();
  auto fd = socket.release();
  // Registered before the thread starts, so Stop always sees it.
  auto ctx = std::make_unique<asio::io_context>(1);
  {
    std::lock_guard lock(mu_);
    live_.insert(ctx.get());
  }
  std::thread([this, fd, proto, ctx = std::move(ctx)]() mutable {
    CommandTracker tracker;
    {
      tcp::socket s(*ctx, proto, fd);
      asio::co_spawn(*ctx, Conn::serve(app_, options_, std::move(s), tracker), [](std::exception_ptr ep) {
        if (ep) std::fprintf(stderr, "connection failed: %s\n", zindle::DescribeException(ep).c_str());
      });
      ctx->run();
    }
    if (tracker.page) tracker.page->Close();
    // A command may still be running after a stop; it posts to this context, so wait for it.
    tracker.waitIdle();
    {
      // Notified under the lock: once Stop sees the set empty, the server may be gone.
      std::lock_guard lock(mu_);
      live_.erase(ctx.get());
      cv_.notify_all();
    }
    ctx.reset();
  }).detach();
}

void Server::Stop() {
  stopping_ = true;
  asio::post(acceptCtx_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
  acceptCtx_.stop();
  std::unique_lock lock(mu_);
  for (auto* ctx : live_) ctx->stop();
  cv_.wait(lock, [&] { return live_.empty(); });
}

}  // namespace quillmate
