#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/web/app.h"
#include "zindle/base/asio.h"
#include "zindle/base/error.h"

// The HTTP server: the page built into the program, "/ws" and the routes of App. Every connection
// is served by a thread of its own, so a page's command may block for a whole send run.
namespace quillmate {
namespace asio = zindle::asio;

// The embedded page folder (`StaticFS`): the file for a cleaned absolute path, or none. "/" and
// every folder give its "index.html".
std::optional<std::string_view> StaticFS(std::string_view cleanPath);

// Undoes percent-encoding; fails on a malformed escape.
zindle::Result<std::string> PathUnescape(std::string_view s);
// Lexical clean of an absolute path ("/a/../b//c/" → "/b/c").
std::string CleanPath(std::string_view path);
// Whether a WebSocket upgrade may proceed: no Origin, or an Origin whose host:port equals Host,
// letter case aside.
bool CheckOrigin(std::string_view origin, std::string_view host);

// The answer to a plain (non-upgrade) request, as the static-file layer and routes give it.
Response Serve(const App& app, std::string_view method, std::string_view target,
               const std::vector<std::pair<std::string, std::string>>& headers);

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4444;  // 0 picks a free port (tests)
  // Beyond this many open connections new ones are closed at once: each holds a thread.
  std::size_t maxConnections = 256;
  // Largest page frame; the page's records are small, this only bounds a hostile sender.
  std::size_t maxFrameBytes = 1 << 20;
};

class Server {
 public:
  Server(App& app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; fails when the address is taken.
  zindle::Status Listen();
  std::uint16_t Port() const { return port_; }
  // Accepts until Stop. Call after Listen.
  void Serve();
  // Ends Serve, stops every connection and waits for their threads.
  void Stop();

 private:
  struct Conn;
  void startConnection(asio::ip::tcp::socket socket);

  App& app_;
  ServerOptions options_;
  asio::io_context acceptCtx_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<asio::io_context*> live_;
};

}  // namespace quillmate
