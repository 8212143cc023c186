#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/msg.h"

namespace quillmate::testing {

// The page: every text the program sends it, kept raw and in order. The program sends from
// several threads (the read loops, the run, the QR task), so every member takes the lock. Texts
// wait unread until Next or Texts takes them; Last looks at the newest one whether read or not.
class RecordingPage : public PageConn {
 public:
  using Match = std::function<bool(const Json&)>;
  struct Options {
    // Leaves out the "progress" record a run sends as each row starts, for tests that follow the
    // rows' outcomes.
    bool skipProgress = false;
    // How long Next and NextStatus wait when the call names no deadline.
    std::chrono::milliseconds deadline = std::chrono::seconds(10);
  };

  RecordingPage() = default;
  explicit RecordingPage(Options options) : options_(options) {}

  void Send(std::string text) override {
    if (options_.skipProgress) {
      const auto j = Json::parse(text, nullptr, false);
      if (j.is_object() && j.value("status", "") == "progress") return;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      last_ = text;
      unread_.push_back(std::move(text));
    }
    arrived_.notify_all();
  }

  // The user closed the tab: what the program sends from now on is dropped.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  // The next record, parsed; null when none comes within the deadline.
  Json Next() { return Next(options_.deadline); }
  Json Next(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    if (!arrived_.wait_for(lock, deadline, [this] { return !unread_.empty(); })) return nullptr;
    std::string text = std::move(unread_.front());
    unread_.pop_front();
    lock.unlock();
    return parse(text);
  }
  // The next record that `match` accepts, passing over the others; null when none comes within
  // the deadline, which counts for the whole search.
  Json Next(const Match& match) { return Next(match, options_.deadline); }
  Json Next(const Match& match, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return nullptr;
      Json j = Next(left);
      if (j.is_null()) return nullptr;
      if (j.is_object() && match(j)) return j;
    }
  }
  // The next record with this "status".
  Json NextStatus(std::string_view status) { return NextStatus(status, options_.deadline); }
  Json NextStatus(std::string_view status, std::chrono::milliseconds deadline) {
    return Next([status](const Json& j) { return j.value("status", "") == status; }, deadline);
  }

  // The unread texts as they came, for exact comparison; they count as read.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out(std::make_move_iterator(unread_.begin()),
                                 std::make_move_iterator(unread_.end()));
    unread_.clear();
    return out;
  }
  // The newest record, read or not; null before the first.
  Json Last() {
    std::string text;
    {
      std::lock_guard lock(mu_);
      if (!last_) return nullptr;
      text = *last_;
    }
    return parse(text);
  }
  // No unread record.
  bool Empty() {
    std::lock_guard lock(mu_);
    return unread_.empty();
  }

 private:
  // The program only ever sends JSON objects; anything else is its fault, not a record to skip.
  static Json parse(const std::string& text) {
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "the page got a text that is no JSON: " << text.substr(0, 200);
      return nullptr;
    }
    return j;
  }

  const Options options_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::string> unread_;
  std::optional<std::string> last_;
  bool closed_ = false;
};

}  // namespace quillmate::testing
