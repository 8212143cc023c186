#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zindle/base/bytes.h"

// Decoding any text either fails or yields bytes that encode back to an equivalent text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = zindle::Base64Decode(text)) {
    auto again = zindle::Base64Decode(zindle::Base64Encode(*b));
    if (!again || *again != *b) std::abort();
  }
  if (auto h = zindle::HexDecode(text)) {
    if (zindle::HexDecode(zindle::HexEncode(*h)).value() != *h) std::abort();
  }
  return 0;
}
