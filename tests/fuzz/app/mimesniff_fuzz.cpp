// Attachment bytes and the Content-Type beside them come from files and servers we do not
// control; whatever they hold, the type we conclude must be a MIME type we can parse again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/mime/mimesniff.h"

namespace {

namespace ms = quillmate::mimesniff;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "MIME handling broken: %s\ntext: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void checkParseable(const std::string& type, const char* what) {
  if (type.empty()) fail(what, type);
  auto m = ms::ParseMimeType(type);
  if (!m) fail(what, type);
  if (m->Serialize() != type) fail("a concluded type is not in canonical form", type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zindle::ByteView all(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string detected = ms::DetectContentType(all);
  checkParseable(detected, "detected type does not parse");
  if (size > 512 && ms::DetectContentType(all.first(512)) != detected) {
    fail("detection looked past the first 512 bytes", detected);
  }

  if (auto m = ms::ParseMimeType(text)) {
    const std::string once = m->Serialize();
    auto again = ms::ParseMimeType(once);
    if (!again) fail("a serialized type does not parse", once);
    if (again->Serialize() != once) fail("serializing is not stable", once);
    if (again->type != m->type || again->subtype != m->subtype || again->parameters != m->parameters) {
      fail("a serialized type parses to another type", once);
    }
  }

  // Layout: one flag byte, one length byte, the supplied type of that length, then the header.
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t typeLen = std::min<std::size_t>(data[1], size - 2);
  ms::Input in;
  if ((flags & 0x01) != 0) in.suppliedType = std::string(text.substr(2, typeLen));
  in.noSniff = (flags & 0x02) != 0;
  in.fromHttp = (flags & 0x04) != 0;
  in.context = static_cast<ms::Context>((flags >> 3) % 6);
  in.header = all.subspan(2 + typeLen);
  checkParseable(ms::Compute(in), "computed type does not parse");
  return 0;
}
