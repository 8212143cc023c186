#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zindle/base/bytes.h"

namespace zindle::socket {

inline constexpr std::size_t FrameLengthSize = 3;

// The big-endian length that goes before a frame of `n` bytes; callers keep n below 2^24.
inline std::array<std::uint8_t, FrameLengthSize> FrameLengthPrefix(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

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
  // The still missing tail of the frame being assembled (empty outside a frame). A reader may
  // fill a prefix of it directly and report that with Filled, sparing a large frame the copy
  // through Feed; it must not read past it, where the next frame begins.
  std::span<std::uint8_t> Missing();
  void Filled(std::size_t n) { receivedLength_ += n; }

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
