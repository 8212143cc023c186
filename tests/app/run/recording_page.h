#pragma once

#include <chrono>
#include <string>

#include "app/web/msg.h"
#include "zindle/base/channel.h"

namespace quillmate::testing {

// The page: every record the program sends, in order.
class RecordingPage : public PageConn {
 public:
  void Send(std::string text) override { (void)frames_.Offer(Json::parse(text)); }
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
  zindle::Channel<Json> frames_{100000};
};

}  // namespace quillmate::testing
