#include "zindle/base/dispatcher.h"

#include "zindle/base/runtime.h"

namespace zindle {

Dispatcher::Dispatcher(OnException onException, std::size_t capacity)
    : onException_(std::move(onException)), jobs_(capacity) {
  thread_ = std::thread([this] {
    while (auto job = jobs_.Receive()) {
      try {
        (*job)();
      } catch (...) {
        if (onException_) onException_(DescribeException(std::current_exception()));
      }
    }
  });
}

Dispatcher::~Dispatcher() { Stop(); }

bool Dispatcher::Post(std::function<void()> job) { return jobs_.Send(std::move(job)); }

void Dispatcher::Stop() {
  jobs_.Close();
  if (thread_.joinable() && !InThisThread()) thread_.join();
}

}  // namespace zindle
