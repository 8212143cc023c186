#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "zindle/base/async_mutex.h"
#include "zindle/base/bytes.h"
#include "zindle/base/error.h"
#include "zindle/socket/frame_socket.h"
#include "zindle/socket/noise_crypto.h"

namespace zindle::socket {

// Refused rather than wrapping round: a repeated GCM nonce under one key leaks the key stream.
inline const Error ErrNonceExhausted{"noise socket nonce counter exhausted"};

// The encrypted connection after the handshake: every frame in either direction is sealed with
// AES-GCM under its direction's key and a per-direction counter.
class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
  struct Private {};

 public:
  // Receives each decrypted frame, one at a time in arrival order, on the socket's executor. The
  // next frame is read only once the handler's task has finished, so a slow consumer holds the
  // sender back (through the frame channel and TCP) instead of queueing without bound.
  using FrameHandler = std::function<Task<void>(Bytes)>;
  using DisconnectHandler = std::function<void(std::shared_ptr<NoiseSocket>, bool remote)>;

  NoiseSocket(Private, std::shared_ptr<FrameSocket> fs, AesGcm writeKey, AesGcm readKey,
              FrameHandler onFrame);

  // Seals and writes one frame; sends are serialised so nonces and frames leave in one order.
  // `plaintext` must stay valid until it completes.
  Task<Status> SendFrame(ByteView plaintext);
  // Only the first call acts: ends the receive loop, detaches the disconnect handler and, when
  // `disconnect` is set, closes the frame socket with code 1000.
  Task<void> Stop(bool disconnect);

  bool IsConnected() const { return fs_->IsConnected(); }
  CancelTokenPtr Context() const { return fs_->Context(); }
  const std::shared_ptr<FrameSocket>& Frames() const { return fs_; }

 private:
  friend Result<std::shared_ptr<NoiseSocket>> NewNoiseSocket(std::shared_ptr<FrameSocket>, AesGcm, AesGcm,
                                                             FrameHandler, DisconnectHandler);
  Task<void> receiveLoop(CancelTokenPtr ctx);

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler onFrame_;
  AesGcm writeKey_, readKey_;
  std::uint64_t writeCounter_ = 0;
  std::uint32_t readCounter_ = 0;
  AsyncMutex writeLock_;
  std::atomic<std::uint32_t> destroyed_{0};
  CancelTokenPtr stopConsumer_;
};

// Wires a NoiseSocket to `fs` and starts its receive loop on the frame socket's executor.
Result<std::shared_ptr<NoiseSocket>> NewNoiseSocket(std::shared_ptr<FrameSocket> fs, AesGcm writeKey,
                                                    AesGcm readKey, NoiseSocket::FrameHandler onFrame,
                                                    NoiseSocket::DisconnectHandler onDisconnect);

}  // namespace zindle::socket
