#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zindle/base/asio.h"
#include "zindle/base/error.h"

namespace zindle {

// The fixed text of a blocking call whose deadline passed before its work finished.
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};
// A blocking call whose thread was stopped before (or while) its work ran.
inline const Error ErrIoThreadStopped{"io thread stopped"};

// Text of an exception caught at a thread or coroutine boundary.
std::string DescribeException(std::exception_ptr ep);

// An io_context with one thread of its own. Everything that runs on it is serialised, so state
// owned by this thread needs no mutex.
class IoThread {
 public:
  explicit IoThread(std::string name = "io");
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& Context() { return ctx_; }
  asio::any_io_executor Executor() { return ctx_.get_executor(); }
  bool InThisThread() const { return std::this_thread::get_id() == id_; }
  const std::string& Name() const { return name_; }

  // Stops the loop and joins the thread; idempotent. Pending work is abandoned, and every
  // RunAndWait still waiting fails at once with ErrIoThreadStopped.
  void Stop();

  // Runs a coroutine on this thread and waits for its result up to `deadline`. On expiry the
  // coroutine is cancelled (asynchronously) and ErrDeadlineExceeded is returned; the coroutine
  // must therefore own everything it uses (capture by value). Calling this from this thread
  // would deadlock, so it is a bug. T may be void: the result is then a Status.
  template <class T>
  Result<T> RunAndWait(std::function<Task<Result<T>>()> make, std::chrono::nanoseconds deadline) {
    assert(!InThisThread() && "RunAndWait called from its own thread");
    auto state = std::make_shared<RunState<T>>();
    state->make = std::move(make);
    auto future = state->promise.get_future();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(pendingMu_);
      if (stopped_) return ErrIoThreadStopped;
      id = ++lastPending_;
      pending_.emplace(id, state);
    }
    asio::co_spawn(
        ctx_, holdAndRun(state),
        asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr ep, Result<T> r) {
          if (ep) {
            state->Settle(Error("unexpected exception: " + DescribeException(ep)));
          } else {
            state->Settle(std::move(r));
          }
        }));
    bool ready = future.wait_for(deadline) == std::future_status::ready;
    {
      std::lock_guard lock(pendingMu_);
      pending_.erase(id);
    }
    if (!ready) {
      asio::post(ctx_, [state] { state->cancel.emit(asio::cancellation_type::all); });
      return ErrDeadlineExceeded;
    }
    return future.get();
  }
  Status RunAndWait(std::function<Task<Status>()> make, std::chrono::nanoseconds deadline) {
    return RunAndWait<void>(std::move(make), deadline);
  }

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void Abandon() = 0;
  };
  template <class T>
  struct RunState final : Pending {
    std::function<Task<Result<T>>()> make;
    std::promise<Result<T>> promise;
    asio::cancellation_signal cancel;
    std::atomic<bool> settled{false};
    // The coroutine's completion and Stop may race; the first one answers.
    void Settle(Result<T> r) {
      if (!settled.exchange(true)) promise.set_value(std::move(r));
    }
    void Abandon() override { Settle(ErrIoThreadStopped); }
  };
  // A coroutine's parameters live in its frame: holding the state here keeps the factory (and a
  // lambda coroutine's captures) alive until the coroutine ends, even after the caller gave up.
  template <class T>
  static Task<Result<T>> holdAndRun(std::shared_ptr<RunState<T>> state) {
    co_return co_await state->make();
  }

  std::string name_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::thread::id id_;
  std::mutex pendingMu_;
  bool stopped_ = false;
  std::uint64_t lastPending_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Pending>> pending_;
};

}  // namespace zindle
