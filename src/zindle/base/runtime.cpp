#include "zindle/base/runtime.h"

#include <cstdio>
#include <typeinfo>

namespace zindle {

std::string DescribeException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

IoThread::IoThread(std::string name) : name_(std::move(name)), ctx_(1), work_(asio::make_work_guard(ctx_)) {
  std::promise<std::thread::id> started;
  auto idFuture = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    for (;;) {
      try {
        ctx_.run();
        return;
      } catch (...) {
        // A handler that throws is a bug; report it and keep the loop alive for the others.
        std::fprintf(stderr, "%s: uncaught exception in handler: %s\n", name_.c_str(),
                     DescribeException(std::current_exception()).c_str());
      }
    }
  });
  id_ = idFuture.get();
}

IoThread::~IoThread() { Stop(); }

void IoThread::Stop() {
  std::map<std::uint64_t, std::weak_ptr<Pending>> pending;
  {
    std::lock_guard lock(pendingMu_);
    stopped_ = true;
    pending.swap(pending_);
  }
  work_.reset();
  ctx_.stop();
  if (thread_.joinable()) {
    assert(!InThisThread() && "IoThread stopped from its own thread");
    thread_.join();
  }
  // Their coroutines will never finish now; their callers need not wait out the deadline.
  for (auto& [id, weak] : pending) {
    if (auto p = weak.lock()) p->Abandon();
  }
}

}  // namespace zindle
