#pragma once

#include <chrono>
#include <string>

#include "app/web/msg.h"
#include "zindle/base/channel.h"

namespace quillmate::testing {

// The page: every record the program sends, in order. The "progress" record a run sends as each
// row starts is left out unless `withProgress`: most tests follow the rows' outcomes.
class RecordingPage : public PageConn {
 public:
  explicit RecordingPage(bool withProgress = false) : withProgress_(withProgress) {}
  void Send(std::string text) override {
    auto j = Json::parse(text);
    if (!withProgress_ && j.value("status", "") == "progress") return;
    (void)frames_.Offer(std::move(j));
  }
  // The next record, or null when none comes within the deadline.
  Json Next(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    Json j;
    if (frames_.ReceiveFor(deadline, j) != zindle::RecvStatus::Ok) return nullptr;
    return j;
  }
  bool Empty() {
    Json j;
    return frames_.ReceiveFor(std::chrono::milliseconds(0), j) != zindle::RecvStatus::Ok;
  }

 private:
  bool withProgress_;
  zindle::Channel<Json> frames_{100000};
};

}  // namespace quillmate::testing
