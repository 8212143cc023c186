#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "zindle/base/bytes.h"

namespace zindle::socket {

// Rebuilds length-prefixed frames (3-byte big-endian length, then the payload) from the bytes of
// received WebSocket messages, wherever the message boundaries fall. Pull-based so that the read
// loop can wait for the consumer between two frames of the same message.
class FrameAssembler {
 public:
  // Hands over the next received bytes. The view must stay valid until Next() returns nullopt.
  void Feed(ByteView data);
  // The next complete frame from what was fed, or nullopt once the fed bytes are used up.
  std::optional<Bytes> Next();
  // True when fewer than 3 bytes of a length prefix are held: a message ended inside a prefix.
  bool HasPartialHeader() const { return partialLen_ > 0; }
  // True when a frame has been started but not completed.
  bool InFrame() const { return inFrame_; }

 private:
  ByteView input_;
  std::uint8_t partialHeader_[3]{};
  std::size_t partialLen_ = 0;
  bool inFrame_ = false;
  std::size_t incomingLength_ = 0;
  std::size_t receivedLength_ = 0;
  Bytes incoming_;
};

}  // namespace zindle::socket
