// A page frame merged into the session record. Whatever the page sends, the record must still
// encode to JSON the page can read, must never carry the Google token out, and what the page
// gets back must read in again to the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/web/msg.h"

namespace {

using quillmate::Json;
using quillmate::Msg;

[[noreturn]] void fail(const char* what, std::string_view frame) {
  std::fprintf(stderr, "session record broken: %s\nframe: %.*s\n", what, static_cast<int>(frame.size()),
               frame.data());
  std::abort();
}

// The record as it stands once the program has signed in, fetched rows and linked a phone.
void populate(Msg& m) {
  m.Token = quillmate::Token{"fuzz-access", "Bearer", "fuzz-refresh", "2026-01-01T00:00:00Z"};
  m.Sheet = quillmate::Sheet{"sid", "Sheet1!A2:E", {{"email", "a@b.c", 1.5}, {}}};
  m.Gmail = quillmate::Gmail{"42", "Budi", "budi@example.com"};
  m.Phone = "628123";
  m.Status = "connected";
  m.Message = "halo";
}

// Encodes and checks what holds for every text the page receives.
std::string encodeChecked(const Msg& m, std::string_view frame) {
  std::string text = m.Encode();
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) fail("encoding is no JSON object", frame);
  if (j.contains("token")) fail("encoding carries a token key", frame);
  return text;
}

void check(Msg& m, std::string_view frame) {
  const std::string before = encodeChecked(m, frame);
  const auto tokenBefore = m.Token;
  const bool ok = m.Decode(frame);
  if (m.Token != tokenBefore) fail("a page frame changed the token", frame);
  if (m.IsProcessing) fail("a page frame set is_processing", frame);
  const std::string after = encodeChecked(m, frame);
  if (!ok && after != before) fail("a refused frame changed the record", frame);

  // The token must not leak in any form: the encoding is the same without it.
  if (m.Token) {
    auto saved = std::move(m.Token);
    m.Token.reset();
    const std::string withoutToken = m.Encode();
    m.Token = std::move(saved);
    if (withoutToken != after) fail("the token changes the encoding", frame);
  }

  // Merging is idempotent: the same frame twice changes nothing the second time.
  if (m.Decode(frame) != ok) fail("the same frame decoded differently", frame);
  if (encodeChecked(m, frame) != after) fail("a repeated frame changed the record", frame);

  // What the page receives reads back into a fresh record as the very same text.
  Msg fresh;
  if (!fresh.Decode(after)) fail("an encoding does not decode", frame);
  if (encodeChecked(fresh, frame) != after) fail("round trip is not stable", frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  try {
    Msg fresh;
    check(fresh, frame);
    Msg known;
    populate(known);
    check(known, frame);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception out of the session record: %s\n", e.what());
    std::abort();
  }
  return 0;
}
