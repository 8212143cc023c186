#pragma once

#include <array>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zindle/base/asio.h"
#include "zindle/base/async_mutex.h"
#include "zindle/base/bytes.h"
#include "zindle/base/cancel_token.h"
#include "zindle/base/error.h"
#include "zindle/socket/frame_assembler.h"
#include "zindle/socket/proxy.h"
#include "zindle/util/log/log.h"

namespace zindle::socket {

// Frames must be shorter than this: the length prefix has 3 bytes.
inline constexpr std::size_t FrameMaxSize = std::size_t{1} << 24;
inline constexpr std::uint8_t WAMagicValue = 5;
// The token dictionary version of the binary codec; the server picks its dictionaries by it.
inline constexpr std::uint8_t WADictVersion = 2;
// Precedes the first frame of a connection, and is the Noise prologue.
inline constexpr std::array<std::uint8_t, 4> WAConnHeader{'W', 'A', WAMagicValue, WADictVersion};

inline const Error ErrFrameTooLarge{"frame too large"};
inline const Error ErrSocketClosed{"frame socket is closed"};
inline const Error ErrSocketAlreadyOpen{"frame socket is already open"};

// The service's WebSocket endpoint and the web origin its requests carry.
inline constexpr std::string_view DefaultURL = "wss://web.whatsapp.com/ws/chat";
inline constexpr std::string_view DefaultOrigin = "https://web.whatsapp.com";

struct FrameSocketOptions {
  std::string url{DefaultURL};
  std::string origin{DefaultOrigin};
  // Trust for wss:// endpoints; null means the system's trusted roots. Either way the peer's
  // certificate chain and host name are verified.
  std::shared_ptr<asio::ssl::context> tls;
  // Bound on the whole dial (TCP, proxy tunnel, TLS and WebSocket handshakes); zero means none.
  // NB: without it a peer that accepts TCP and then stays silent would hold Connect forever.
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(30);
  // Size of one read from the WebSocket; frames are reassembled across reads, so this bounds
  // memory per read, not the frame size.
  std::size_t readChunk = 64 * 1024;
};

// Unbuffered: a send completes only when the consumer has taken the frame.
using FrameChannel = asio::experimental::channel<void(boost::system::error_code, Bytes)>;

namespace detail {
class WsConn;
}

// One WebSocket connection carrying length-prefixed frames. Runs on one executor (the client's
// thread): every member is used from coroutines of that executor only, except IsConnected.
class FrameSocket : public std::enable_shared_from_this<FrameSocket> {
  struct Private {};

 public:
  FrameSocket(Private, asio::any_io_executor ex, log::LoggerPtr log, Bytes header, ProxySelector proxy,
              FrameSocketOptions options);
  ~FrameSocket();

  // Opens the WebSocket and starts the read loop.
  Task<Status> Connect();
  // Writes one frame, preceded by the pending Header. `data` must stay valid until it completes.
  // Callers serialise their sends.
  Task<Status> SendFrame(ByteView data);
  // Closes; a positive code is sent in a close frame first. Harmless when already closed.
  Task<void> Close(int code);

  bool IsConnected() const { return connected_.load(); }
  // The cancellation token of the current (or last) connection; cancelled when it ends.
  CancelTokenPtr Context() const { return ctx_; }
  // Complete received frames in arrival order; one consumer.
  FrameChannel& Frames() { return frames_; }
  const asio::any_io_executor& Executor() const { return ex_; }
  const std::string& URLText() const { return options_.url; }
  const log::LoggerPtr& Logger() const { return log_; }

  // Called (on a task of its own) once an open connection has closed; remote is true unless we
  // closed it with a code.
  std::function<void(bool remote)> OnDisconnect;
  // Per-frame write deadline; zero means none.
  std::chrono::nanoseconds WriteTimeout{0};
  // Bytes to put before the next frame; consumed by the first frame sent.
  Bytes Header;

 private:
  friend std::shared_ptr<FrameSocket> NewFrameSocket(asio::any_io_executor, log::LoggerPtr, Bytes,
                                                     ProxySelector, FrameSocketOptions);
  // Closes only when `only` (if set) is still the open connection.
  Task<void> closeConn(int code, std::shared_ptr<detail::WsConn> only);
  Task<void> readLoop(std::shared_ptr<detail::WsConn> conn, CancelTokenPtr ctx);

  asio::any_io_executor ex_;
  log::LoggerPtr log_;
  ProxySelector proxy_;
  FrameSocketOptions options_;
  AsyncMutex lock_;
  FrameChannel frames_;
  std::shared_ptr<detail::WsConn> conn_;
  CancelTokenPtr ctx_;
  std::atomic<bool> connected_{false};
};

// A closed frame socket. `header` goes before the first frame (WAConnHeader for the service).
std::shared_ptr<FrameSocket> NewFrameSocket(asio::any_io_executor ex, log::LoggerPtr log, Bytes header,
                                            ProxySelector proxy, FrameSocketOptions options = {});

}  // namespace zindle::socket
