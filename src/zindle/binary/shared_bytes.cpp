/*
 * Builds windows over one reference-counted immutable buffer, so slicing copies a pointer and a
 * length and adds an owner, never the bytes.
 */
#include "zindle/binary/shared_bytes.h"

#include <algorithm>
#include <cassert>

namespace zindle::binary {

SharedBytes::SharedBytes(Bytes data) : owner_(std::make_shared<const Bytes>(std::move(data))) {
  data_ = owner_->data();
  size_ = owner_->size();
}

SharedBytes SharedBytes::Sub(std::size_t offset, std::size_t len) const {
  // Subtracting instead of adding keeps a huge offset or len from wrapping past the check.
  assert(offset <= size_ && len <= size_ - offset);
  SharedBytes out;
  out.owner_ = owner_;
  out.data_ = data_ + offset;
  out.size_ = len;
  return out;
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace zindle::binary
