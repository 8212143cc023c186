#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zindle/signal/records.h"

// Stored record bytes may be damaged: parsing fails cleanly or yields a record that serializes
// to bytes which parse to the same record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zindle::signal;
  zindle::ByteView in(data, size);
  if (auto r = SessionRecord::Parse(in)) {
    auto once = r->Serialize();
    auto again = SessionRecord::Parse(once);
    if (!again || again->Serialize() != once) std::abort();
  }
  if (auto r = SenderKeyRecord::Parse(in)) {
    auto once = r->Serialize();
    auto again = SenderKeyRecord::Parse(once);
    if (!again || again->Serialize() != once) std::abort();
  }
  (void)PreKeyRecord::Parse(in);
  (void)SignedPreKeyRecord::Parse(in);
  return 0;
}
