/*
 * Turns a node tree into one flat byte string. Marshal reserves a buffer from a size estimate,
 * pushes a leading zero byte and hands the root to Encoder, which walks the tree depth first and
 * appends to a single buffer. Each node goes out as a list: item count, tag, name and value pairs,
 * then content if present. Texts and numbers go through writeString, which tries tokens, then the
 * packed forms, then raw bytes. On an error the bytes already pushed stay in the buffer.
 */
#include <fmt/format.h>

#include <limits>

#include "zindle/base/overload.h"
#include "zindle/binary/codec.h"
#include "zindle/binary/token/token.h"

namespace zindle::binary {

namespace {

namespace tk = token;

bool nibbleChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool hexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

std::uint8_t nibbleCode(char c) {
  if (c == '-') return 10;
  if (c == '.') return 11;
  return static_cast<std::uint8_t>(c - '0');
}
std::uint8_t hexCode(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return static_cast<std::uint8_t>(c - 'a' + 10);
}

// An attribute holding an empty text is left out of the encoding; a JID, the number 0 or a false
// boolean is still written.
bool writtenAttr(const AttrValue& v) {
  const auto* s = v.AsString();
  return s == nullptr || !s->empty();
}

// Rough size of a node's encoding, so the output buffer grows at most once or twice.
std::size_t estimate(const Node& n) {
  // The result only feeds reserve, so a poor guess costs a reallocation or spare memory and leaves
  // the output unchanged.
  std::size_t size = 8 + n.Tag.size();
  for (const auto& [k, v] : n.Attrs) {
    size += 4 + k.size();
    if (const auto* s = v.AsString()) {
      size += s->size();
    } else if (const auto* j = v.AsJID()) {
      size += j->User.size() + j->Server.size();
    } else {
      size += 12;
    }
  }
  std::visit(Overload{[&](const std::vector<Node>& c) {
                        for (const auto& child : c) size += estimate(child);
                      },
                      [&](const SharedBytes& b) { size += b.size(); },
                      [&](const std::string& s) { size += s.size(); }, [&](const auto&) { size += 24; }},
             n.Content);
  return size;
}

class Encoder {
 public:
  explicit Encoder(std::size_t reserve) { out_.reserve(reserve); }

  Status WriteNode(const Node& n) {
    // A node tagged "0" becomes an explicit zero-length List8; its attributes and content are
    // ignored.
    if (n.Tag == "0") {
      push(tk::List8);
      push(0);
      return Ok();
    }
    std::size_t attrs = 0;
    // This must apply the same test as the writing loop below, or the list header would announce
    // more items than follow.
    for (const auto& [k, v] : n.Attrs) attrs += writtenAttr(v) ? 1 : 0;
    const bool hasContent = !std::holds_alternative<std::monostate>(n.Content);
    // Two written attributes plus content give 1 + 2*2 + 1 = 6 items, and 5 without content, so an
    // even count means that content closes the list.
    ZTRY_STATUS(writeListStart(1 + 2 * attrs + (hasContent ? 1 : 0)));
    writeString(n.Tag);
    for (const auto& [k, v] : n.Attrs) {
      if (!writtenAttr(v)) continue;
      writeString(k);
      writeAttr(v);
    }
    if (hasContent) return writeContent(n.Content);
    return Ok();
  }

  Bytes Take() { return std::move(out_); }
  void push(std::uint8_t b) { out_.push_back(b); }

 private:
  Status writeListStart(std::size_t n) {
    if (n == 0) {
      push(tk::ListEmpty);
    } else if (n < 256) {
      push(tk::List8);
      push(static_cast<std::uint8_t>(n));
    } else if (n < 65536) {
      push(tk::List16);
      push(static_cast<std::uint8_t>(n >> 8));
      push(static_cast<std::uint8_t>(n));
    } else {
      return Error(fmt::format("list of {} items is too long to encode", n));
    }
    return Ok();
  }

  Status writeRaw(ByteView data) {
    const std::size_t n = data.size();
    if (n < 256) {
      push(tk::Binary8);
      push(static_cast<std::uint8_t>(n));
    } else if (n < (std::size_t{1} << 20)) {
      // The length goes out high byte first: 70000 becomes 1, 17, 112. The range check keeps the
      // top byte below 16, so the mask drops nothing.
      push(tk::Binary20);
      push(static_cast<std::uint8_t>((n >> 16) & 0x0F));
      push(static_cast<std::uint8_t>(n >> 8));
      push(static_cast<std::uint8_t>(n));
    } else if (n <= std::numeric_limits<std::uint32_t>::max()) {
      push(tk::Binary32);
      push(static_cast<std::uint8_t>(n >> 24));
      push(static_cast<std::uint8_t>(n >> 16));
      push(static_cast<std::uint8_t>(n >> 8));
      push(static_cast<std::uint8_t>(n));
    } else {
      return Error(fmt::format("length is too large: {}", n));
    }
    out_.insert(out_.end(), data.begin(), data.end());
    return Ok();
  }

  template <class Code>
  void writePacked(std::uint8_t tag, std::string_view s, Code code) {
    push(tag);
    const std::size_t n = s.size();
    const std::size_t bytes = (n + 1) / 2;
    // The low seven bits hold the byte count and the top bit marks an odd text length, so bytes
    // must not exceed 127; the caller's PackedMax check has to ensure that. "12345" gives 3 bytes
    // and the header 0x83.
    push(static_cast<std::uint8_t>(bytes | (n % 2 == 1 ? 0x80 : 0)));
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      push(static_cast<std::uint8_t>(code(s[i]) << 4 | code(s[i + 1])));
    }
    // The unpaired last character gets a filler in its low half: "12345" ends in 0x5F. In the hex
    // form 0x0F is also the code of F, so only the odd flag tells them apart.
    if (n % 2 == 1) push(static_cast<std::uint8_t>(code(s[n - 1]) << 4 | 0x0F));
  }

  void writeString(std::string_view s) {
    if (auto i = tk::IndexOfSingleToken(s)) {
      push(*i);
      return;
    }
    if (auto d = tk::IndexOfDoubleByteToken(s)) {
      // The dictionary number is folded into the marker byte, so the markers must run on
      // consecutively from Dictionary0.
      push(static_cast<std::uint8_t>(tk::Dictionary0 + d->Dictionary));
      push(d->Index);
      return;
    }
    if (s.size() <= static_cast<std::size_t>(tk::PackedMax)) {
      bool nib = true;
      bool hex = true;
      for (char c : s) {
        nib = nib && nibbleChar(c);
        hex = hex && hexChar(c);
        if (!nib && !hex) break;
      }
      if (nib) return writePacked(tk::Nibble8, s, nibbleCode);
      if (hex) return writePacked(tk::Hex8, s, hexCode);
    }
    // Texts come from memory, so they are far below the 4 GiB limit of the raw header.
    (void)writeRaw(AsBytes(s));
  }

  void writeJID(const types::JID& j) {
    if (j.AD) {
      push(tk::ADJID);
      push(j.Agent);
      push(j.Device);
      writeString(j.User);
      return;
    }
    push(tk::JIDPair);
    // An empty user still takes its place in the pair, as the ListEmpty marker and not as a text.
    if (j.User.empty()) {
      push(tk::ListEmpty);
    } else {
      writeString(j.User);
    }
    writeString(j.Server);
  }

  void writeAttr(const AttrValue& v) {
    std::visit(
        Overload{[&](const std::string& s) { writeString(s); }, [&](const types::JID& j) { writeJID(j); },
                 [&](bool b) { writeString(b ? "true" : "false"); },
                 [&](auto i) { writeString(std::to_string(i)); }},
        v.Get());
  }

  Status writeContent(const NodeContent& c) {
    // Byte content goes out raw, while text content passes through writeString, so the same
    // characters can be encoded differently depending on the content's kind.
    return std::visit(Overload{[&](std::monostate) -> Status {
                                 push(tk::ListEmpty);
                                 return Ok();
                               },
                               [&](const std::vector<Node>& list) -> Status {
                                 ZTRY_STATUS(writeListStart(list.size()));
                                 for (const Node& child : list) ZTRY_STATUS(WriteNode(child));
                                 return Ok();
                               },
                               [&](const SharedBytes& b) -> Status { return writeRaw(b.View()); },
                               [&](const std::string& s) -> Status {
                                 writeString(s);
                                 return Ok();
                               },
                               [&](const types::JID& j) -> Status {
                                 writeJID(j);
                                 return Ok();
                               },
                               [&](bool b) -> Status {
                                 writeString(b ? "true" : "false");
                                 return Ok();
                               },
                               [&](auto i) -> Status {
                                 writeString(std::to_string(i));
                                 return Ok();
                               }},
                      c);
  }

  Bytes out_;
};

}  // namespace

Result<Bytes> Marshal(const Node& node) {
  Encoder enc(1 + estimate(node));
  enc.push(0);
  ZTRY_STATUS(enc.WriteNode(node));
  return enc.Take();
}

}  // namespace zindle::binary
