#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "zindle/base/bytes.h"

namespace zindle::binary {

// Immutable bytes that may be a window into a larger buffer (a received frame). The window keeps
// the whole buffer alive, so a decoded node's byte content stays valid after the frame is
// otherwise dropped; it cannot dangle.
class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes ownership of `data`.
  explicit SharedBytes(Bytes data);
  static SharedBytes Copy(ByteView data) { return SharedBytes(Bytes(data.begin(), data.end())); }

  ByteView View() const { return {data_, size_}; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::string_view AsChars() const { return zindle::AsChars(View()); }
  Bytes ToBytes() const { return Bytes(begin(), end()); }

  // A window into the same buffer; `offset + len` must not pass size().
  SharedBytes Sub(std::size_t offset, std::size_t len) const;
  // Whether both windows keep the same buffer alive (no copy was made).
  bool SharesBufferWith(const SharedBytes& other) const {
    return owner_ != nullptr && owner_ == other.owner_;
  }

  // Content equality.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  std::shared_ptr<const Bytes> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zindle::binary
