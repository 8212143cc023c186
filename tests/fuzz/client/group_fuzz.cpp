#include <cstddef>
#include <cstdint>

#include "zindle/binary/codec.h"
#include "zindle/client/lookup/lookup.h"

// A group information answer from the service: any decoded node through the group parser, which
// must answer with an info or an error and never fault. Input: one encoded node.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zindle;
  auto node = binary::Unmarshal(Bytes(data, data + size));
  if (!node) return 0;
  static const auto log = log::Noop();
  (void)parseGroupNode(*node, log);
  return 0;
}
