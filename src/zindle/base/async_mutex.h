/*
 * Builds a coroutine lock from a channel with room for one message: Lock() fills the slot, and
 * destroying the returned Guard empties it, which lets a waiting send complete.
 */
#pragma once

#include <boost/asio/experimental/channel.hpp>

#include "zindle/base/asio.h"

namespace zindle {

// A lock for coroutines of one executor: waiting suspends the coroutine, never the thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    // The moved-from guard is left null, so the slot is released once.
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  Task<Guard> Lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }
  asio::experimental::channel<void(boost::system::error_code)> slot_;
};

}  // namespace zindle
