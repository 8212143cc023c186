#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "zindle/base/asio.h"

namespace zindle {

// A few threads for CPU-heavy work (media encryption, generating many prekeys), so that the
// client thread stays responsive.
class WorkPool {
 public:
  explicit WorkPool(std::size_t threads = 2) : pool_(threads) {}
  ~WorkPool() { pool_.join(); }
  asio::thread_pool::executor_type Executor() { return pool_.get_executor(); }

 private:
  asio::thread_pool pool_;
};

// Runs `fn` on the pool and resumes the calling coroutine on its own executor with the result.
// An exception from `fn` is rethrown in the caller.
template <class F>
Task<std::invoke_result_t<F>> Offload(WorkPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  // co_spawn keeps the callable alive for the whole run and brings the result (or exception)
  // back to the awaiting coroutine's executor.
  // Named, not written inside the co_await (see Task).
  // NB: the callable is moved into the coroutine's body so its captures die before the result is
  // posted back; held by the closure, they would die on the pool's thread whenever co_spawn let
  // go of it, racing the caller.
  auto run = [fn = std::move(fn)]() mutable -> Task<R> {
    auto f = std::move(fn);
    co_return f();
  };
  co_return co_await asio::co_spawn(pool.Executor(), std::move(run), asio::use_awaitable);
}

}  // namespace zindle
