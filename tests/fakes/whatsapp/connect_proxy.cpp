/*
 * Runs a loopback proxy on its own I/O thread: the constructor opens the listening socket and
 * starts an accept loop, which gives every connection its own coroutine. That coroutine reads one
 * request header, notes its target and credentials, then either answers with an error status or
 * connects upstream and relays bytes until both directions end. The notes are shared with the
 * threads calling the accessors, so they are guarded by a mutex.
 */
#include "connect_proxy.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>

namespace zindle::fakewa {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Copies one direction until a read or write fails. Two pumps share both sockets, so the shared
// pointers keep them open until the later one finishes.
Task<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] =
        co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) break;
  }
  // Passes the end of the stream on by closing just the sending side; the opposite pump can still
  // deliver data.
  error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> reply(std::shared_ptr<tcp::socket> client, int status, std::string reason) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n\r\n";
  co_await asio::async_write(*client, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

ConnectProxy::ConnectProxy(int refuseWith) : refuseWith_(refuseWith), acceptor_(io_.Context()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  // Binding to port 0 lets the system choose a free port, so the number is known only after bind.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_.Context(), acceptLoop(), asio::detached);
}

// Stop comes first because the coroutines use the acceptor, mutex and vectors, which are destroyed
// before io_.
ConnectProxy::~ConnectProxy() { io_.Stop(); }

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<std::string> ConnectProxy::Authorizations() const {
  std::lock_guard lock(mu_);
  return auths_;
}

Task<void> ConnectProxy::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_.Context(), serve(std::move(sock)), asio::detached);
  }
}

Task<void> ConnectProxy::serve(tcp::socket clientSock) {
  auto client = std::make_shared<tcp::socket>(std::move(clientSock));
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  auto [ec, n] = co_await http::async_read_header(*client, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  auto& req = parser.get();
  std::string target(req.target());
  {
    // Recording precedes every check, so refused and non-CONNECT requests are listed too. The lock
    // ends before the next co_await.
    std::lock_guard lock(mu_);
    targets_.push_back(target);
    if (auto it = req.find(http::field::proxy_authorization); it != req.end())
      auths_.emplace_back(it->value());
  }
  if (req.method() != http::verb::connect) {
    co_await reply(client, 405, "Method Not Allowed");
    co_return;
  }
  if (refuseWith_ > 0) {
    co_await reply(client, refuseWith_, "Refused");
    co_return;
  }
  // The last colon splits off the port: "[::1]:443" gives "[::1]" and "443", and the brackets are
  // then stripped to leave "::1".
  auto colon = target.rfind(':');
  if (colon == std::string::npos) {
    co_await reply(client, 400, "Bad Request");
    co_return;
  }
  std::string host = target.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(client->get_executor());
  auto [rec, eps] =
      co_await resolver.async_resolve(host, target.substr(colon + 1), asio::as_tuple(asio::use_awaitable));
  auto upstream = std::make_shared<tcp::socket>(client->get_executor());
  bool ok = !rec;
  if (ok) {
    // Tests never leave the machine.
    bool loopback = true;
    // A single non-loopback address among the results is enough to refuse the whole target.
    for (const auto& e : eps) loopback = loopback && e.endpoint().address().is_loopback();
    ok = loopback;
  }
  if (ok) {
    auto [cec, ep] = co_await asio::async_connect(*upstream, eps, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    ok = !cec;
  }
  if (!ok) {
    co_await reply(client, 502, "Bad Gateway");
    co_return;
  }
  co_await reply(client, 200, "Connection established");
  // The header read may have pulled in bytes that follow the header. They must go upstream before
  // pumping starts, because pump reads only from the socket.
  if (buf.size() > 0) {
    co_await asio::async_write(*upstream, buf.data(), asio::as_tuple(asio::use_awaitable));
  }
  auto ex = client->get_executor();
  asio::co_spawn(ex, pump(client, upstream), asio::detached);
  co_await pump(upstream, client);
}

}  // namespace zindle::fakewa
