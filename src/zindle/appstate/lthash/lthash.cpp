#include "zindle/appstate/lthash/lthash.h"

#include <vector>

#include "zindle/util/hkdfutil/hkdf.h"

namespace zindle::appstate::lthash {

namespace {

// Lanes are little-endian whatever the host, so the hash bytes are the same everywhere.
void applyLanes(std::span<std::uint8_t> acc, std::span<const std::uint8_t> item, bool subtract) {
  for (std::size_t i = 0; i + 1 < acc.size(); i += 2) {
    const auto a = static_cast<std::uint16_t>(acc[i] | (acc[i + 1] << 8));
    const auto b = static_cast<std::uint16_t>(item[i] | (item[i + 1] << 8));
    const auto r = static_cast<std::uint16_t>(subtract ? a - b : a + b);
    acc[i] = static_cast<std::uint8_t>(r);
    acc[i + 1] = static_cast<std::uint8_t>(r >> 8);
  }
}

}  // namespace

Status LTHash::SubtractThenAddInPlace(std::span<std::uint8_t> base, std::span<const ByteView> subtract,
                                      std::span<const ByteView> add) const {
  if (base.size() != HKDFSize || HKDFSize % 2 != 0) {
    return Error("lthash: base hash has the wrong length");
  }
  const ByteView info{reinterpret_cast<const std::uint8_t*>(HKDFInfo.data()), HKDFInfo.size()};
  // Work on a copy so a failed expansion leaves the caller's hash as it was.
  std::vector<std::uint8_t> acc(base.begin(), base.end());
  std::vector<std::uint8_t> expanded(HKDFSize);
  for (int pass = 0; pass < 2; ++pass) {
    const bool sub = pass == 0;
    for (const ByteView item : sub ? subtract : add) {
      ZTRY_STATUS(hkdfutil::SHA256Into(item, {}, info, expanded));
      applyLanes(acc, expanded, sub);
    }
  }
  std::copy(acc.begin(), acc.end(), base.begin());
  return Ok();
}

}  // namespace zindle::appstate::lthash
