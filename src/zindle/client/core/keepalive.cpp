/*
 * Pings the server at random intervals for as long as the given token is not cancelled, and
 * reports the outcome as events. The loop owns the failure count and the time of the last success;
 * each ping is a separate call that only answers whether the server reacted in time.
 */
#include <random>

#include "zindle/client/core/core.h"

namespace zindle {

namespace {
Clock::Duration randomInterval(Clock::Duration min, Clock::Duration max) {
  using std::chrono::milliseconds;
  auto lo = std::chrono::duration_cast<milliseconds>(min).count();
  auto hi = std::chrono::duration_cast<milliseconds>(max).count();
  // Equal or reversed bounds give the minimum. Otherwise the maximum is excluded: 20 s and 30 s
  // draw from 20000 to 29999 ms.
  if (hi <= lo) return min;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return milliseconds(std::uniform_int_distribution<std::int64_t>(lo, hi - 1)(rng));
}
}  // namespace

// Failures never close the connection here: they are reported, and the caller decides.
Task<void> Core::keepAliveLoop(CancelTokenPtr ctx) {
  auto self = shared_from_this();
  int errorCount = 0;
  // Stays at the epoch until a ping succeeds, so a timeout reported before that carries the epoch
  // as its last success.
  std::chrono::system_clock::time_point lastSuccess{};
  for (;;) {
    auto interval = randomInterval(options_.keepAliveIntervalMin, options_.keepAliveIntervalMax);
    auto slept = co_await (clock_->Sleep(interval) || ctx->Wait());
    if (slept.index() != 0 || ctx->Cancelled()) co_return;
    auto ok = co_await sendKeepAlive(ctx);
    // A ping cut short by the token also returns true, so this check must come before the result
    // is counted.
    if (ctx->Cancelled()) co_return;
    if (ok) {
      // Two failures report counts 1 and 2; the next success sends one restored event and resets
      // the count, and later successes send none.
      if (errorCount > 0) {
        errorCount = 0;
        dispatchEvent(std::make_shared<events::KeepAliveRestored>());
      }
      lastSuccess = clock_->WallNow();
    } else {
      auto ev = std::make_shared<events::KeepAliveTimeout>();
      ev->ErrorCount = ++errorCount;
      ev->LastSuccess = lastSuccess;
      dispatchEvent(std::move(ev));
    }
  }
}

Task<bool> Core::sendKeepAlive(CancelTokenPtr ctx) {
  InfoQuery q{.Namespace = "w:p",
              .Type = "get",
              .To = types::ServerJID,
              .Content = std::vector<binary::Node>{binary::Node("ping")}};
  auto waiter = co_await sendIQAsync(std::move(q));
  if (!waiter) {
    log_->Warnf("Failed to send keepalive: {}", waiter.error());
    co_return false;
  }
  auto w = *waiter;
  auto r = co_await (w->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     clock_->Sleep(options_.keepAliveResponseDeadline) || ctx->Wait());
  if (r.index() == 1) {
    log_->Warnf("Keepalive timed out");
    co_return false;
  }
  // Any answer counts, even an error; the connection ending is seen by the loop.
  co_return true;
}

}  // namespace zindle
