#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zindle/socket/frame_assembler.h"

// The same frames must come out of a byte stream wherever the message boundaries fall. The first
// bytes of the input choose the cuts, the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t ncuts = data[0] % 16;
  if (size < 1 + ncuts) return 0;
  const std::uint8_t* cutBytes = data + 1;
  zindle::ByteView stream(data + 1 + ncuts, size - 1 - ncuts);

  std::vector<zindle::Bytes> whole;
  zindle::socket::FrameAssembler a;
  a.Feed(stream);
  while (auto f = a.Next()) whole.push_back(std::move(*f));

  std::vector<zindle::Bytes> pieces;
  zindle::socket::FrameAssembler b;
  std::size_t pos = 0;
  for (std::size_t i = 0; i <= ncuts; ++i) {
    std::size_t len = i < ncuts ? cutBytes[i] : stream.size();
    if (len > stream.size() - pos) len = stream.size() - pos;
    b.Feed(stream.subspan(pos, len));
    while (auto f = b.Next()) pieces.push_back(std::move(*f));
    pos += len;
  }
  if (whole != pieces || a.HasPartialHeader() != b.HasPartialHeader() || a.InFrame() != b.InFrame()) abort();
  return 0;
}
