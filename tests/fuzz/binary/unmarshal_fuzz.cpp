// Frames as they arrive from the network: flag byte, maybe zlib, then one node.
#include <cstddef>
#include <cstdint>

#include "zindle/binary/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zindle::binary;
  auto body = Unpack(SharedBytes::Copy({data, size}));
  if (!body) return 0;
  auto node = Unmarshal(*body);
  if (!node) return 0;
  (void)node->XMLString();
  auto ag = node->AttrGetter();
  for (const auto& [key, value] : node->Attrs) {
    (void)ag.OptionalJID(key);
    (void)ag.OptionalInt(key);
    (void)ag.OptionalBool(key);
    (void)ag.OptionalUnixTime(key);
  }
  (void)ag.Error();
  return 0;
}
