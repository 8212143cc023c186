#include "zindle/base/clock.h"

#include <algorithm>

namespace zindle {

Task<bool> SystemClock::Sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

std::shared_ptr<Clock> DefaultClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

namespace {
Task<void> sleepInto(Clock& clock, Clock::Duration d, bool& passed) { passed = co_await clock.Sleep(d); }
}  // namespace

bool SleepFor(Clock& clock, Clock::Duration d) {
  // A context of its own, run on this thread: the sleep needs an executor, and a ManualClock
  // wakes it by posting there.
  asio::io_context ctx;
  bool passed = false;
  asio::co_spawn(ctx, sleepInto(clock, d, passed), asio::detached);
  ctx.run();
  return passed;
}

struct ManualClock::Sleeper {
  explicit Sleeper(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool due = false;  // guarded by the clock's mutex
};

ManualClock::ManualClock(std::chrono::system_clock::time_point wallStart) : wallStart_(wallStart) {}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return TimePoint{} + elapsed_;
}

std::chrono::system_clock::time_point ManualClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

Task<bool> ManualClock::Sleep(Duration d) {
  auto sleeper = std::make_shared<Sleeper>(co_await asio::this_coro::executor);
  std::multimap<TimePoint, std::shared_ptr<Sleeper>>::iterator it;
  {
    std::lock_guard lock(mu_);
    if (d <= Duration::zero()) co_return true;
    it = sleepers_.emplace(TimePoint{} + elapsed_ + d, sleeper);
    changed_.notify_all();
  }
  // NB: also runs when the coroutine is destroyed unfinished (its thread went away): the entry
  // must not outlive the timer's executor, or advancing or destroying the clock touches it.
  struct Deregister {
    ManualClock* clock;
    std::multimap<TimePoint, std::shared_ptr<Sleeper>>::iterator it;
    const std::shared_ptr<Sleeper>* sleeper;
    ~Deregister() {
      std::lock_guard lock(clock->mu_);
      if (!(*sleeper)->due) clock->sleepers_.erase(it);
      (*sleeper)->due = true;  // erased once
      clock->changed_.notify_all();
    }
  };
  bool due = false;
  {
    Deregister guard{this, it, &sleeper};
    boost::system::error_code ec;
    co_await sleeper->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mu_);
    due = sleeper->due;
  }
  co_return due;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
  auto now = TimePoint{} + elapsed_;
  auto end = sleepers_.upper_bound(now);
  for (auto it = sleepers_.begin(); it != end; ++it) {
    auto s = it->second;
    s->due = true;
    // Timers are not thread-safe: wake each on its own executor.
    asio::post(s->timer.get_executor(), [s] { s->timer.cancel(); });
  }
  sleepers_.erase(sleepers_.begin(), end);
  changed_.notify_all();
}

std::size_t ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

bool ManualClock::WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_.size() >= n; });
}

bool ManualClock::WaitForSleeper(Duration min, Duration max, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    auto now = TimePoint{} + elapsed_;
    return std::ranges::any_of(sleepers_,
                               [&](const auto& s) { return s.first - now >= min && s.first - now < max; });
  });
}

}  // namespace zindle
