#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "zindle/base/channel.h"

namespace zindle {

// Runs posted jobs in order, one at a time, on a thread of its own (event handlers run here so
// that they may call blocking APIs). A job that throws is reported and the next one runs.
class Dispatcher {
 public:
  using OnException = std::function<void(std::string_view what)>;
  explicit Dispatcher(OnException onException = {}, std::size_t capacity = 2048);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Blocks while the queue is full; false once stopped.
  bool Post(std::function<void()> job);
  // Runs what is already queued, then joins the thread. Idempotent.
  void Stop();
  bool InThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  OnException onException_;
  Channel<std::function<void()>> jobs_;
  std::thread thread_;
};

}  // namespace zindle
