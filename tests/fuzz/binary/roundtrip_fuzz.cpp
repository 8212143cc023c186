// Any node the decoder accepts must encode and decode again, and the encoding must be stable from
// the second round on. (Not from the first: an empty child list, for one, is written as the
// absent value and so comes back as no content.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "zindle/binary/codec.h"

namespace {

// A node tagged "0" is written as an empty list, which does not decode back as a node.
bool hasZeroTag(const zindle::binary::Node& n) {
  if (n.Tag == "0") return true;
  for (const auto& c : n.GetChildren()) {
    if (hasZeroTag(c)) return true;
  }
  return false;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "round trip broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zindle::binary;
  auto first = Unmarshal(SharedBytes::Copy({data, size}));
  if (!first || hasZeroTag(*first)) return 0;
  auto again = [](const Node& n) -> std::pair<zindle::Bytes, Node> {
    auto enc = Marshal(n);
    if (!enc) fail("a decoded node does not encode");
    auto body = Unpack(*enc);
    if (!body) fail("an encoded frame does not unpack");
    auto dec = Unmarshal(*body);
    if (!dec) fail(dec.error().Message().c_str());
    return {std::move(*enc), std::move(*dec)};
  };
  auto [e1, second] = again(*first);
  auto [e2, third] = again(second);
  auto [e3, fourth] = again(third);
  if (e3 != e2) fail("encoding is not stable");
  if (!(fourth == third)) fail("decoding is not stable");
  return 0;
}
