/*
 * Cuts a byte stream into frames by their 3-byte length prefix, keeping unfinished state between
 * calls. Feed only stores a view and the copying happens in Next, so Next must run until it
 * returns nullopt before the next Feed, which replaces whatever input is left. A payload that has
 * not fully arrived waits in incoming_, and its tail comes either through Feed or straight into
 * the span from Missing.
 */
#include "zindle/socket/frame_assembler.h"

#include <algorithm>

namespace zindle::socket {

void FrameAssembler::Feed(ByteView data) { input_ = data; }

std::span<std::uint8_t> FrameAssembler::Missing() {
  if (!inFrame_) return {};
  return std::span<std::uint8_t>(incoming_).subspan(receivedLength_);
}

std::optional<Bytes> FrameAssembler::Next() {
  for (;;) {
    // Checked before the test for empty input, because Filled can complete a frame while nothing
    // is fed.
    if (inFrame_ && receivedLength_ == incomingLength_) {
      Bytes frame = std::move(incoming_);
      incoming_ = {};
      inFrame_ = false;
      incomingLength_ = 0;
      receivedLength_ = 0;
      return frame;
    }
    if (input_.empty()) return std::nullopt;
    if (!inFrame_) {
      // A length prefix may arrive in pieces; collect it before anything else.
      if (partialLen_ > 0 || input_.size() < 3) {
        // With 1 prefix byte held and 10 fed, this takes 2 and leaves 8 for the payload.
        std::size_t take = std::min<std::size_t>(3 - partialLen_, input_.size());
        std::copy_n(input_.begin(), take, partialHeader_ + partialLen_);
        partialLen_ += take;
        input_ = input_.subspan(take);
        if (partialLen_ < 3) return std::nullopt;
        // Prefix bytes 0, 1, 2 give a length of 258.
        incomingLength_ = (std::size_t{partialHeader_[0]} << 16) | (std::size_t{partialHeader_[1]} << 8) |
                          std::size_t{partialHeader_[2]};
        partialLen_ = 0;
      } else {
        incomingLength_ =
            (std::size_t{input_[0]} << 16) | (std::size_t{input_[1]} << 8) | std::size_t{input_[2]};
        input_ = input_.subspan(3);
      }
      // A zero length always ends here as an empty frame, even with no input left.
      if (input_.size() >= incomingLength_) {
        Bytes frame(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(incomingLength_));
        input_ = input_.subspan(incomingLength_);
        incomingLength_ = 0;
        return frame;
      }
      // Sized up front so that the rest can be read straight into it (see Missing).
      incoming_.resize(incomingLength_);
      std::copy(input_.begin(), input_.end(), incoming_.begin());
      receivedLength_ = input_.size();
      inFrame_ = true;
      input_ = {};
      return std::nullopt;
    }
    std::size_t take = std::min(incomingLength_ - receivedLength_, input_.size());
    std::copy_n(input_.begin(), take, incoming_.begin() + static_cast<std::ptrdiff_t>(receivedLength_));
    receivedLength_ += take;
    input_ = input_.subspan(take);
  }
}

}  // namespace zindle::socket
