#pragma once

#include <atomic>
#include <memory>

#include "zindle/base/asio.h"

namespace zindle {

// The cancellation token of one connection: triggered once when the connection ends, awaited by
// every loop bound to that connection. Lives on the connection's executor; Cancelled() may be
// read from any thread.
class CancelToken {
 public:
  explicit CancelToken(asio::any_io_executor ex)
      : timer_(std::move(ex), asio::steady_timer::time_point::max()) {}
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Must run on the token's executor.
  void Cancel() {
    if (cancelled_.exchange(true)) return;
    timer_.cancel();
  }
  bool Cancelled() const { return cancelled_.load(); }

  // Completes once the token is cancelled, at once when it already is. The wait itself honours
  // per-operation cancellation, so it can stand on one side of `||`.
  Task<void> Wait() {
    if (cancelled_) co_return;
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

}  // namespace zindle
