#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zindle/base/bytes.h"
#include "zindle/base/channel.h"
#include "zindle/base/error.h"
#include "zindle/base/runtime.h"

namespace zindle::fakewa {

namespace detail {
class ServerWs;
}

using namespace std::chrono_literals;

// What a connection observed of the client's closing.
struct CloseSeen {
  bool closeFrame = false;  // the client sent a close frame
  int code = 0;             // its code (0 when absent or empty)
};

// One accepted WebSocket, server side. Blocking methods are for the test thread; they run their
// work on the server's thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(IoThread& io, std::shared_ptr<detail::ServerWs> ws, std::string target, std::string origin);
  ~Conn();

  const std::string& Target() const { return target_; }
  const std::string& Origin() const { return origin_; }
  // The 4 bytes that preceded the first frame.
  Bytes ConnHeader() const;

  // The first WebSocket messages the client sent, byte for byte (at most 16 kept).
  std::vector<Bytes> Messages() const;

  // The next complete frame the client sent, as it came off the wire.
  std::optional<Bytes> ReceiveRaw(std::chrono::milliseconds timeout = 5s);
  // One frame (length prefix added) as one binary WebSocket message.
  Status SendRaw(ByteView frame);
  // Bytes exactly as given, as one WebSocket message; lets tests cut frames anywhere.
  Status SendMessage(ByteView bytes, bool text = false);
  // A close frame with `code` (no payload for 1005); the client answers and the server then
  // drops the connection.
  Status Close(int code);
  // Drops the TCP connection without any close frame.
  void Abort();
  // Waits until the connection has ended and reports how the client closed it.
  std::optional<CloseSeen> WaitClosed(std::chrono::milliseconds timeout = 5s);

  // Server-side hook for frames, replacing the queue behind ReceiveRaw (called on the server's
  // thread). Set it before the client sends what it should see.
  void OnRawFrame(std::function<void(Bytes)> hook);
  // Runs `fn` on the server's thread; for layered fakes.
  IoThread& Io() { return io_; }
  std::shared_ptr<detail::ServerWs> Ws() const { return ws_; }
  // Sends from the server's thread (for hooks).
  Task<Status> SendRawAsync(Bytes frame);

 private:
  friend class Server;
  Task<void> readLoop();

  IoThread& io_;
  std::shared_ptr<detail::ServerWs> ws_;
  std::string target_, origin_;
  mutable std::mutex mu_;
  Bytes header_;
  std::vector<Bytes> messages_;
  std::function<void(Bytes)> hook_;
  Channel<Bytes> frames_{4096};
  Channel<CloseSeen> closed_{1};
  bool closing_ = false;  // server thread only
};

struct ServerOptions {
  bool tls = false;
  // Server TLS context; defaults to the shared test CA's localhost certificate.
  std::shared_ptr<asio::ssl::context> tlsContext;
  std::string path = "/ws/chat";
};

// NB: release every Conn (and NoiseConn) before the Server: their sockets belong to its thread's
// context, and one closed after that context is gone crashes.
// A WebSocket server on 127.0.0.1 (plain or TLS) speaking the service's framing: it checks the
// connection header and hands each frame on. Layers above it (the Noise responder, login
// answers, queries, ...) build on Conn.
class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const { return port_; }
  // ws://127.0.0.1:PORT/ws/chat, or wss://localhost:PORT/ws/chat with TLS.
  std::string URL() const;
  // The next accepted connection.
  std::shared_ptr<Conn> Accept(std::chrono::milliseconds timeout = 5s);
  // Wakes every Accept for good; later connections are still served but never handed out.
  void StopAccepting() { conns_.Close(); }
  std::size_t Accepted() const { return accepted_.load(); }
  IoThread& Io() { return io_; }

 private:
  Task<void> acceptLoop();
  Task<void> serve(asio::ip::tcp::socket sock);

  ServerOptions options_;
  IoThread io_{"fake-wa"};
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Channel<std::shared_ptr<Conn>> conns_{64};
  std::atomic<std::size_t> accepted_{0};
};

}  // namespace zindle::fakewa
