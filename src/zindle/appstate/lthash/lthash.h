#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"

namespace zindle::appstate::lthash {

// A homomorphic hash over a set of items: each item is expanded with HKDF and the expansions
// are summed as 16-bit lanes, so items can be added and taken out in any order and the result
// depends only on the set.
class LTHash {
 public:
  constexpr LTHash(std::string_view info, std::size_t size) : HKDFInfo(info), HKDFSize(size) {}

  // Subtracts every item of `subtract`, then adds every item of `add`. `base` must be HKDFSize
  // bytes; on a failure (wrong size) it is left untouched.
  Status SubtractThenAddInPlace(std::span<std::uint8_t> base, std::span<const ByteView> subtract,
                                std::span<const ByteView> add) const;

  std::string_view HKDFInfo;
  std::size_t HKDFSize;
};

// The hash over the value MACs of an app-state collection.
inline constexpr LTHash WAPatchIntegrity{"WhatsApp Patch Integrity", 128};

}  // namespace zindle::appstate::lthash
