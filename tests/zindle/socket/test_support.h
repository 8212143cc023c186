#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zindle/base/channel.h"
#include "zindle/base/runtime.h"
#include "zindle/socket/frame_socket.h"
#include "zindle/util/log/log.h"

namespace zindle::socket::testing {

using namespace std::chrono_literals;

// Keeps every line so tests can wait for the ones the code must log.
class CaptureLog : public log::Logger, public std::enable_shared_from_this<CaptureLog> {
 public:
  std::shared_ptr<Logger> Sub(std::string_view) override { return shared_from_this(); }
  bool Enabled(log::Level) const override { return true; }
  void Write(log::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(message));
    cv_.notify_all();
  }
  bool Has(log::Level level, std::string_view part) const {
    std::lock_guard lock(mu_);
    return hasLocked(level, part);
  }
  bool WaitFor(log::Level level, std::string_view part, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return hasLocked(level, part); });
  }
  // Every line at `level` or above, for a failing test's output.
  std::string Dump(log::Level level) const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [l, m] : lines_) {
      if (l >= level) out += m + "\n";
    }
    return out;
  }
  std::size_t Count(log::Level level) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [l, m] : lines_) n += l == level ? 1 : 0;
    return n;
  }

 private:
  bool hasLocked(log::Level level, std::string_view part) const {
    for (const auto& [l, m] : lines_) {
      if (l == level && m.find(part) != std::string::npos) return true;
    }
    return false;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// The client side of a test: a frame socket on its own thread, with blocking helpers.
struct ClientSide {
  explicit ClientSide(FrameSocketOptions options, ProxySelector proxy = NoProxy())
      : log(std::make_shared<CaptureLog>()),
        fs(NewFrameSocket(io.Executor(), log, Bytes(WAConnHeader.begin(), WAConnHeader.end()),
                          std::move(proxy), std::move(options))) {
    fs->OnDisconnect = [this](bool remote) { disconnects.Offer(remote); };
  }
  ~ClientSide() {
    auto f = fs;
    (void)io.RunAndWait<int>(
        [f]() -> Task<Result<int>> {
          co_await f->Close(0);
          co_return 0;
        },
        5s);
    io.Stop();
  }

  Status Connect() {
    auto f = fs;
    auto r = io.RunAndWait<int>(
        [f]() -> Task<Result<int>> {
          auto st = co_await f->Connect();
          if (!st) co_return st.error();
          co_return 0;
        },
        10s);
    if (!r) return r.error();
    return Ok();
  }
  Status Send(Bytes data) {
    auto f = fs;
    auto r = io.RunAndWait<int>(
        [f, data]() -> Task<Result<int>> {
          auto st = co_await f->SendFrame(data);
          if (!st) co_return st.error();
          co_return 0;
        },
        10s);
    if (!r) return r.error();
    return Ok();
  }
  void Close(int code) {
    auto f = fs;
    (void)io.RunAndWait<int>(
        [f, code]() -> Task<Result<int>> {
          co_await f->Close(code);
          co_return 0;
        },
        5s);
  }
  // Moves frames from Frames to `got` as they arrive.
  void StartConsumer() {
    asio::co_spawn(
        io.Context(),
        [f = fs, out = &got]() -> Task<void> {
          for (;;) {
            auto [ec, frame] = co_await f->Frames().async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            out->Offer(std::move(frame));
          }
        },
        asio::detached);
  }
  std::optional<Bytes> Next(std::chrono::milliseconds timeout = 5s) {
    Bytes b;
    if (got.ReceiveFor(timeout, b) != RecvStatus::Ok) return std::nullopt;
    return b;
  }
  std::optional<bool> NextDisconnect(std::chrono::milliseconds timeout = 5s) {
    bool b = false;
    if (disconnects.ReceiveFor(timeout, b) != RecvStatus::Ok) return std::nullopt;
    return b;
  }

  IoThread io{"client"};
  std::shared_ptr<CaptureLog> log;
  std::shared_ptr<FrameSocket> fs;
  Channel<Bytes> got{1024};
  Channel<bool> disconnects{8};
};

// The frames with their 3-byte length prefixes, back to back.
inline Bytes framed(const std::vector<Bytes>& frames) {
  Bytes out;
  for (const auto& f : frames) {
    auto prefix = FrameLengthPrefix(f.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}  // namespace zindle::socket::testing
