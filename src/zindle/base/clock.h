#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "zindle/base/asio.h"

namespace zindle {

// Time as the client sees it. Keep-alive intervals and retry delays wait through a Clock, so
// tests can drive a 75-second timeout without waiting 75 seconds.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Waits on the calling coroutine's executor. True when the time passed, false when the wait
  // was cancelled (for example by the other side of an `||`).
  virtual Task<bool> Sleep(Duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  Task<bool> Sleep(Duration d) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> DefaultClock();

// Blocks the calling thread for `d` of `clock`'s time, for code that is not a coroutine. True when
// the time passed.
bool SleepFor(Clock& clock, Clock::Duration d);

// A clock that moves only when told to. Safe to drive from a test thread while coroutines sleep
// on another.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wallStart = {});
  TimePoint Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  Task<bool> Sleep(Duration d) override;

  // Moves time forward and wakes every sleeper that is due.
  void Advance(Duration d);
  std::size_t Sleepers() const;
  // Blocks until at least n coroutines are sleeping, or the real-time timeout passes.
  bool WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout) const;
  // Blocks until a coroutine sleeps with a time left in [min, max), or the real-time timeout
  // passes; tells one sleeper from another by what it waits for.
  bool WaitForSleeper(Duration min, Duration max, std::chrono::milliseconds timeout) const;

 private:
  struct Sleeper;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Duration elapsed_{};
  std::chrono::system_clock::time_point wallStart_;
  std::multimap<TimePoint, std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace zindle
