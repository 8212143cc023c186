/*
 * Runs the encrypted connection on top of a FrameSocket. NewNoiseSocket hooks up the disconnect
 * handler and spawns receiveLoop, which opens each frame and awaits the handler before taking the
 * next. SendFrame works under a lock, with its own key and counter, so the two directions share no
 * cipher state. Stop and the end of the frame socket's context both end the loop.
 */
#include "zindle/socket/noise_socket.h"

#include <limits>

namespace zindle::socket {

NoiseSocket::NoiseSocket(Private, std::shared_ptr<FrameSocket> fs, AesGcm writeKey, AesGcm readKey,
                         FrameHandler onFrame)
    : fs_(std::move(fs)),
      onFrame_(std::move(onFrame)),
      writeKey_(std::move(writeKey)),
      readKey_(std::move(readKey)),
      writeLock_(fs_->Executor()),
      stopConsumer_(std::make_shared<CancelToken>(fs_->Executor())) {}

Result<std::shared_ptr<NoiseSocket>> NewNoiseSocket(std::shared_ptr<FrameSocket> fs, AesGcm writeKey,
                                                    AesGcm readKey, NoiseSocket::FrameHandler onFrame,
                                                    NoiseSocket::DisconnectHandler onDisconnect) {
  if (!fs) return Error("no frame socket");
  auto ns = std::make_shared<NoiseSocket>(NoiseSocket::Private{}, fs, std::move(writeKey), std::move(readKey),
                                          std::move(onFrame));
  // The frame socket holds this callback and the NoiseSocket holds the frame socket, so a shared
  // pointer here would keep both alive in a cycle.
  std::weak_ptr<NoiseSocket> weak = ns;
  fs->OnDisconnect = [weak, onDisconnect = std::move(onDisconnect)](bool remote) {
    if (auto s = weak.lock(); s && onDisconnect) onDisconnect(s, remote);
  };
  asio::co_spawn(fs->Executor(), ns->receiveLoop(fs->Context()), asio::detached);
  return ns;
}

Task<Status> NoiseSocket::SendFrame(ByteView plaintext) {
  auto self = shared_from_this();
  auto guard = co_await writeLock_.Lock();
  // The counter has 64 bits so that it can reach 4294967296, one past the last usable nonce; a
  // 32-bit one would be back at 0 and pass this test.
  if (writeCounter_ > std::numeric_limits<std::uint32_t>::max()) co_return ErrNonceExhausted;
  auto nonce = NoiseNonce(static_cast<std::uint32_t>(writeCounter_));
  // Advanced before sealing, so a nonce is used up even when the seal or the write fails.
  ++writeCounter_;
  auto sealed = writeKey_.Seal(nonce, plaintext, {});
  if (!sealed) co_return sealed.error();
  co_return co_await fs_->SendFrame(*sealed);
}

Task<void> NoiseSocket::Stop(bool disconnect) {
  auto self = shared_from_this();
  std::uint32_t expected = 0;
  // The exchange from 0 to 1 succeeds for one caller; later ones return here.
  if (!destroyed_.compare_exchange_strong(expected, 1)) co_return;
  stopConsumer_->Cancel();
  fs_->OnDisconnect = nullptr;
  if (disconnect) co_await fs_->Close(1000);
}

Task<void> NoiseSocket::receiveLoop(CancelTokenPtr ctx) {
  auto self = shared_from_this();
  auto stop = stopConsumer_;
  // Stop or the connection's end breaks a pending receive. One watcher for the whole loop: racing
  // both tokens against every receive cost more than the frame itself.
  auto ended = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      fs_->Executor(),
      [](CancelTokenPtr a, CancelTokenPtr b, std::shared_ptr<asio::cancellation_signal> sig) -> Task<void> {
        co_await (a->Wait() || b->Wait());
        sig->emit(asio::cancellation_type::terminal);
      }(stop, ctx, ended),
      asio::detached);
  auto over = [&] { return stop->Cancelled() || ctx->Cancelled(); };
  while (!over()) {
    auto [ec, frame] = co_await fs_->Frames().async_receive(
        asio::bind_cancellation_slot(ended->slot(), asio::as_tuple(asio::use_awaitable)));
    // Checked again after the wait, because a frame may arrive together with the stop; it is then
    // dropped.
    if (ec || over()) break;
    auto nonce = NoiseNonce(readCounter_++);
    auto plaintext = readKey_.Open(nonce, std::move(frame), {});
    if (!plaintext) {
      fs_->Logger()->Warnf("Failed to decrypt frame: {}", plaintext.error());
      continue;
    }
    if (onFrame_) co_await onFrame_(std::move(*plaintext));
  }
}

}  // namespace zindle::socket
