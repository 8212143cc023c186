/*
 * Runs queued jobs on one worker thread that starts in the constructor. Post() and Stop() change
 * the queue and the stop flag under the mutex, then wake run(), which leaves only once stopped
 * with nothing queued.
 */
#include "zindle/base/dispatcher.h"

#include "zindle/base/runtime.h"

namespace zindle {

Dispatcher::Dispatcher(OnException onException, std::size_t capacity, OnRoom onRoom)
    : onException_(std::move(onException)), capacity_(capacity), onRoom_(std::move(onRoom)) {
  thread_ = std::thread([this] { run(); });
}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::run() {
  for (;;) {
    std::function<void()> job;
    bool room = false;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Told once per crossing, when the backlog falls from full to one below.
      room = jobs_.size() + 1 == capacity_;
    }
    // Called without the lock, as the job is, so either may call Post() or Backlog() without
    // deadlocking.
    if (room && onRoom_) onRoom_();
    try {
      job();
    } catch (...) {
      if (onException_) onException_(DescribeException(std::current_exception()));
    }
  }
}

bool Dispatcher::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

std::size_t Dispatcher::Backlog() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void Dispatcher::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  ready_.notify_all();
  // A thread cannot join itself, so a job calling Stop() only sets the flag, and the loop still
  // drains the queue.
  if (thread_.joinable() && !InThisThread()) thread_.join();
}

}  // namespace zindle
