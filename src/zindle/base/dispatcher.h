#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace zindle {

// Runs posted jobs in order, one at a time, on a thread of its own (event handlers run here so
// that they may call blocking APIs). A job that throws is reported and the next one runs.
//
// Policy for a long-lived client: posting never blocks and never drops. The thread that posts is
// the client's network thread, and a handler that is slow or never returns must not stall its
// keep-alives, answers and acknowledgements, nor lose events that were already acknowledged to
// the service. Instead the backlog is reported: Full() says when more than `capacity` jobs wait,
// and `onRoom` runs (on the dispatcher's thread) each time the backlog falls back below it, so
// the producer can hold back new work (the client stops handling incoming stanzas, which the
// service keeps until they are acknowledged) without blocking a thread.
class Dispatcher {
 public:
  using OnException = std::function<void(std::string_view what)>;
  using OnRoom = std::function<void()>;
  explicit Dispatcher(OnException onException = {}, std::size_t capacity = 2048, OnRoom onRoom = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues `job`; false once stopped. Never blocks.
  bool Post(std::function<void()> job);
  // Jobs waiting, the running one not counted. Any thread.
  std::size_t Backlog() const;
  // At least `capacity` jobs wait.
  bool Full() const { return Backlog() >= capacity_; }
  // Runs what is already queued, then joins the thread. Idempotent.
  void Stop();
  bool InThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  OnException onException_;
  const std::size_t capacity_;
  OnRoom onRoom_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace zindle
