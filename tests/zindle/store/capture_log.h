#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zindle/util/log/log.h"

namespace zindle::store::testing {

// Keeps every line at every level, for assertions on what was logged.
class CaptureLog final : public log::Logger {
 public:
  std::shared_ptr<log::Logger> Sub(std::string_view) override { return log::Noop(); }
  bool Enabled(log::Level) const override { return true; }
  void Write(log::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(message));
  }
  std::vector<std::pair<log::Level, std::string>> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

}  // namespace zindle::store::testing
