#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "zindle/binary/codec.h"
#include "zindle/binary/list_pool.h"
#include "zindle/binary/token/token.h"

namespace zindle::binary {

// Builds a decoded node's attributes in place: each is appended as an empty entry, filled straight
// from the input, then settled into key order.
struct AttrMapBuilder {
  static void Reserve(AttrMap& m, std::size_t n) {
    m.items_ = detail::ListPool<AttrMap::value_type>::Take(n);
  }
  static AttrMap::value_type& Append(AttrMap& m) { return m.items_.emplace_back(); }
  static void DropLast(AttrMap& m) { m.items_.pop_back(); }
  // Moves the last entry to its place; a repeated key takes the later value.
  static void SettleLast(AttrMap& m) {
    auto& items = m.items_;
    const std::size_t last = items.size() - 1;
    if (last == 0 || items[last - 1].first < items[last].first) return;
    auto it = std::lower_bound(
        items.begin(), items.end() - 1, items[last].first,
        [](const AttrMap::value_type& item, const std::string& k) { return item.first < k; });
    if (it->first == items[last].first) {
      it->second = std::move(items[last].second);
      items.pop_back();
    } else {
      std::rotate(it, items.end() - 1, items.end());
    }
  }
};

namespace {

namespace tk = token;

// An item found where a text belongs; only error texts look at it.
using Value = std::variant<std::monostate, std::string, types::JID, std::vector<Node>>;

std::string_view kindName(const Value& v) {
  static constexpr std::string_view kNames[] = {"<nil>", "string", "types.JID", "[]binary.Node"};
  return kNames[v.index()];
}

std::string valueText(const Value& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return std::get<1>(v);
    case 2:
      return std::get<2>(v).String();
    default:
      return fmt::format("[{} nodes]", std::get<3>(v).size());
  }
}

class Decoder {
 public:
  explicit Decoder(const SharedBytes& buf) : buf_(buf), data_(buf.data()), size_(buf.size()) {}

  Status ReadNode(Node& node) {
    if (++depth_ > MaxNestingDepth) {
      return Error(fmt::format("nodes nested deeper than {} at position {}", MaxNestingDepth, pos_));
    }
    ZTRY(std::uint8_t listTag, readByte());
    ZTRY(std::size_t size, readListSize(listTag));
    bool isText = false;
    ZTRY_STATUS(readText(node.Tag, isText));
    if (!isText) {
      Value tagValue;
      ZTRY_STATUS(readValue(tagValue));
      return Error::WithCause(
          fmt::format("invalid node: tag of kind {} at position {}", kindName(tagValue), pos_),
          ErrInvalidNode);
    }
    if (size == 0 || node.Tag.empty()) return ErrInvalidNode;

    const std::size_t attrs = (size - 1) / 2;
    if (attrs > 0) {
      // An attribute takes at least two bytes. As with child lists, reservations come out of one
      // budget for the whole input: an attribute's value may be a list whose nodes claim many
      // attributes in turn, each level before any of them is read.
      const std::size_t reserve = std::min({attrs, Remaining() / 2, attrReserveBudget_});
      attrReserveBudget_ -= reserve;
      AttrMapBuilder::Reserve(node.Attrs, reserve);
      for (std::size_t i = 0; i < attrs; ++i) ZTRY_STATUS(readAttr(node.Attrs));
    }
    if (size % 2 == 0) ZTRY_STATUS(readContent(node.Content));
    --depth_;
    return Ok();
  }

  std::size_t Position() const { return pos_; }
  std::size_t Remaining() const { return size_ - pos_; }

 private:
  Error endOfInput() const {
    return Error::WithCause(fmt::format("unexpected end of input at position {}", pos_), ErrEndOfInput);
  }

  Result<std::uint8_t> readByte() {
    if (pos_ >= size_) return endOfInput();
    return data_[pos_++];
  }

  static bool isTextTag(std::uint8_t tag) {
    return (tag != tk::ListEmpty && tag <= tk::Dictionary3) || tag == tk::Hex8 || tag == tk::Nibble8 ||
           tag == tk::Binary8 || tag == tk::Binary20 || tag == tk::Binary32;
  }

  // Reads a text item (a token, packed digits or raw bytes) straight into `out`, reusing its
  // buffer. Anything else is left unread with isText false, for the caller's slower path.
  Status readText(std::string& out, bool& isText) {
    isText = pos_ < size_ && isTextTag(data_[pos_]);
    if (!isText) return Ok();
    const std::uint8_t tag = data_[pos_++];
    switch (tag) {
      case tk::Dictionary0:
      case tk::Dictionary1:
      case tk::Dictionary2:
      case tk::Dictionary3: {
        ZTRY(std::uint8_t index, readByte());
        ZTRY(std::string_view text, tk::GetDoubleToken(tag - tk::Dictionary0, index));
        out.assign(text);
        return Ok();
      }
      case tk::Hex8:
      case tk::Nibble8:
        return readPacked(tag, out);
      case tk::Binary8:
      case tk::Binary20:
      case tk::Binary32: {
        ZTRY(std::size_t len, readBinaryLength(tag));
        if (Remaining() < len) return endOfInput();
        out.assign(reinterpret_cast<const char*>(data_ + pos_), len);
        pos_ += len;
        return Ok();
      }
      default:
        out.assign(tk::SingleByteTokens[tag]);
        return Ok();
    }
  }

  Result<std::size_t> readBinaryLength(std::uint8_t tag) {
    switch (tag) {
      case tk::Binary8:
        return readInt(1);
      case tk::Binary20: {
        ZTRY(std::size_t raw, readInt(3));
        return raw & 0xFFFFF;
      }
      default:
        return readInt(4);
    }
  }

  Status readAttr(AttrMap& attrs) {
    auto& [key, value] = AttrMapBuilder::Append(attrs);
    bool isText = false;
    ZTRY_STATUS(readText(key, isText));
    if (!isText) {
      Value keyValue;
      ZTRY_STATUS(readValue(keyValue));
      return Error::WithCause(fmt::format("{} at position {} ({}): {}", ErrNonStringKey.Message(), pos_,
                                          kindName(keyValue), valueText(keyValue)),
                              ErrNonStringKey);
    }
    // Only texts and JIDs can arrive here; an absent value is as if the attribute were not sent.
    const std::uint8_t tag = pos_ < size_ ? data_[pos_] : tk::ListEmpty;
    if (pos_ < size_ && isTextTag(tag)) {
      ZTRY_STATUS(readText(value.Emplace<std::string>(), isText));
    } else if (tag == tk::ADJID || tag == tk::JIDPair) {
      ++pos_;
      ZTRY_STATUS(readJID(tag, value.Emplace<types::JID>()));
    } else {
      Value v;
      ZTRY_STATUS(readValue(v));
      if (!std::holds_alternative<std::monostate>(v)) {
        return Error(
            fmt::format("attribute '{}' has a value of kind {} at position {}", key, kindName(v), pos_));
      }
      AttrMapBuilder::DropLast(attrs);
      return Ok();
    }
    AttrMapBuilder::SettleLast(attrs);
    return Ok();
  }

  // Content goes straight into the node: byte strings as windows into the input, child lists
  // filled in place.
  Status readContent(NodeContent& content) {
    ZTRY(std::uint8_t tag, readByte());
    switch (tag) {
      case tk::ListEmpty:
        return Ok();
      case tk::ADJID:
      case tk::JIDPair:
        return readJID(tag, content.emplace<types::JID>());
      case tk::List8:
      case tk::List16:
        return readNodeList(tag, content.emplace<std::vector<Node>>());
      case tk::Binary8:
      case tk::Binary20:
      case tk::Binary32: {
        ZTRY(std::size_t len, readBinaryLength(tag));
        if (Remaining() < len) return endOfInput();
        content.emplace<SharedBytes>(buf_.Sub(pos_, len));
        pos_ += len;
        return Ok();
      }
      default: {
        if (tag > tk::Dictionary3 && tag != tk::Hex8 && tag != tk::Nibble8) return invalidToken(tag);
        --pos_;
        bool isText = false;
        return readText(content.emplace<std::string>(), isText);
      }
    }
  }

  Error invalidToken(std::uint8_t tag) const {
    return Error::WithCause(fmt::format("{} {} at position {}", ErrInvalidToken.Message(), tag, pos_),
                            ErrInvalidToken);
  }

  // A JID whose tag byte has been read.
  Status readJID(std::uint8_t tag, types::JID& out) {
    if (tag == tk::ADJID) {
      ZTRY(std::uint8_t agent, readByte());
      ZTRY(std::uint8_t device, readByte());
      bool hasUser = false;
      ZTRY_STATUS(readJIDPart(out.User, hasUser));
      if (!hasUser) {
        return Error::WithCause(fmt::format("{}: device JID user of kind <nil> at position {}",
                                            ErrInvalidJIDType.Message(), pos_),
                                ErrInvalidJIDType);
      }
      out.Agent = agent;
      out.Device = device;
      out.Server.assign(types::DefaultUserServer);
      out.AD = true;
      return Ok();
    }
    bool hasUser = false;
    bool hasServer = false;
    ZTRY_STATUS(readJIDPart(out.User, hasUser));
    ZTRY_STATUS(readJIDPart(out.Server, hasServer));
    if (!hasServer) {
      return Error::WithCause(fmt::format("{}: user {} and server <nil> at position {}",
                                          ErrInvalidJIDType.Message(), hasUser ? "string" : "<nil>", pos_),
                              ErrInvalidJIDType);
    }
    return Ok();
  }

  // A JID's user or server: a text or absent. Refusing JIDs and lists here before reading them
  // keeps a chain of JID tags from recursing once per input byte.
  Status readJIDPart(std::string& out, bool& present) {
    if (pos_ >= size_) return endOfInput();
    const std::uint8_t tag = data_[pos_];
    if (tag == tk::ADJID || tag == tk::JIDPair || tag == tk::List8 || tag == tk::List16) {
      return Error::WithCause(
          fmt::format("{}: nested JID or list at position {}", ErrInvalidJIDType.Message(), pos_),
          ErrInvalidJIDType);
    }
    if (tag == tk::ListEmpty) {
      ++pos_;
      present = false;
      return Ok();
    }
    ZTRY_STATUS(readText(out, present));
    if (!present) {
      ++pos_;
      return invalidToken(tag);
    }
    return Ok();
  }

  // A big-endian number of `n` bytes.
  Result<std::size_t> readInt(int n) {
    if (Remaining() < static_cast<std::size_t>(n)) return endOfInput();
    std::size_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }

  Result<std::size_t> readListSize(std::uint8_t tag) {
    switch (tag) {
      case tk::ListEmpty:
        return std::size_t{0};
      case tk::List8:
        return readInt(1);
      case tk::List16:
        return readInt(2);
      default:
        return Error(fmt::format("readListSize with unknown tag {} at position {}", tag, pos_));
    }
  }

  Status readPacked(std::uint8_t tag, std::string& out) {
    static constexpr char kNibbles[] = "0123456789-.\0\0\0";  // 12 to 14 are refused below
    static constexpr char kHex[] = "0123456789ABCDEF";
    ZTRY(std::uint8_t header, readByte());
    const std::size_t count = header & 0x7F;
    const bool odd = (header & 0x80) != 0;
    if (odd && count == 0) {
      return Error(fmt::format("packed text with odd length flag but no bytes at position {}", pos_));
    }
    if (Remaining() < count) return endOfInput();
    out.resize(count * 2);
    const std::uint8_t* in = data_ + pos_;
    pos_ += count;
    const char* table = tag == tk::Nibble8 ? kNibbles : kHex;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t hi = in[i] >> 4;
      const std::uint8_t lo = in[i] & 0x0F;
      if (tag == tk::Nibble8) {
        for (std::uint8_t code : {hi, lo}) {
          if (code >= 12 && code <= 14) return Error(fmt::format("unpackNibble with value {}", code));
        }
      }
      out[2 * i] = table[hi];
      out[2 * i + 1] = table[lo];
    }
    if (odd) out.pop_back();
    return Ok();
  }

  Status readNodeList(std::uint8_t tag, std::vector<Node>& list) {
    ZTRY(std::size_t size, readListSize(tag));
    // Every node takes at least three bytes, so no input holds more than size_/3 nodes. Reserving
    // from that one budget keeps a chain of nested lists that all claim 65,535 items from
    // reserving more than the input could ever fill.
    const std::size_t reserve = std::min({size, Remaining() / 3, reserveBudget_});
    reserveBudget_ -= reserve;
    list = detail::ListPool<Node>::Take(reserve);
    for (std::size_t i = 0; i < size; ++i) ZTRY_STATUS(ReadNode(list.emplace_back()));
    return Ok();
  }

  // Reads whatever item comes next where a text was wanted and none came, so that the error can
  // name what it was.
  Status readValue(Value& out) {
    if (pos_ >= size_) return endOfInput();
    const std::uint8_t tag = data_[pos_];
    bool isText = false;
    if (isTextTag(tag)) return readText(out.emplace<std::string>(), isText);
    ++pos_;
    switch (tag) {
      case tk::ListEmpty:
        out = std::monostate();
        return Ok();
      case tk::ADJID:
      case tk::JIDPair:
        return readJID(tag, out.emplace<types::JID>());
      case tk::List8:
      case tk::List16:
        return readNodeList(tag, out.emplace<std::vector<Node>>());
      default:
        return invalidToken(tag);
    }
  }

  const SharedBytes& buf_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t reserveBudget_ = size_ / 3;
  std::size_t attrReserveBudget_ = size_ / 2;
};

Result<Bytes> inflateAll(ByteView in) {
  if (in.size() < 2) return Error("failed to create zlib reader: unexpected EOF");
  const unsigned cmf = in[0];
  const unsigned flg = in[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    return Error("failed to create zlib reader: zlib: invalid header");
  }
  if ((flg & 0x20) != 0) return Error("failed to create zlib reader: zlib: invalid dictionary");

  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Error("failed to create zlib reader: out of memory");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  zs.next_in = const_cast<Bytef*>(in.data());  // zlib's API is not const-correct
  zs.avail_in = static_cast<uInt>(in.size());
  Bytes out(std::min(std::max<std::size_t>(in.size() * 4, 4096), MaxDecompressedSize + 1));
  std::size_t have = 0;
  while (true) {
    zs.next_out = out.data() + have;
    zs.avail_out = static_cast<uInt>(out.size() - have);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    have = out.size() - zs.avail_out;
    if (have > MaxDecompressedSize) {
      return Error::WithCause(fmt::format("decompressed frame larger than {} bytes", MaxDecompressedSize),
                              ErrDecompressedTooLarge);
    }
    if (ret == Z_STREAM_END) break;
    if (ret == Z_DATA_ERROR) {
      return Error(fmt::format("zlib: {}", zs.msg != nullptr ? zs.msg : "invalid data"));
    }
    if (ret == Z_MEM_ERROR) return Error("zlib: out of memory");
    if (zs.avail_out == 0) {
      out.resize(std::min(out.size() * 2, MaxDecompressedSize + 1));
    } else if (zs.avail_in == 0) {
      return Error("unexpected EOF");
    }
  }
  out.resize(have);
  return out;
}

}  // namespace

Result<SharedBytes> Unpack(SharedBytes payload) {
  if (payload.empty()) return ErrEmptyPayload;
  const std::uint8_t flag = payload.data()[0];
  SharedBytes rest = payload.Sub(1, payload.size() - 1);
  if ((flag & 0x02) == 0) return rest;
  ZTRY(Bytes inflated, inflateAll(rest.View()));
  return SharedBytes(std::move(inflated));
}

Result<Node> Unmarshal(SharedBytes data) {
  Decoder dec(data);
  Node node;
  ZTRY_STATUS(dec.ReadNode(node));
  if (dec.Remaining() != 0) {
    return Error(fmt::format("{} leftover bytes after decoding", dec.Remaining()));
  }
  return node;
}

}  // namespace zindle::binary
