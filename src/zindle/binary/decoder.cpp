#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "zindle/binary/codec.h"
#include "zindle/binary/token/token.h"

namespace zindle::binary {

namespace {

namespace tk = token;

using Value = std::variant<std::monostate, std::string, types::JID, SharedBytes, std::vector<Node>>;

std::string_view kindName(const Value& v) {
  static constexpr std::string_view kNames[] = {"<nil>", "string", "types.JID", "[]uint8", "[]binary.Node"};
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
    case 3:
      return HexEncode(std::get<3>(v).View());
    default:
      return fmt::format("[{} nodes]", std::get<4>(v).size());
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
    Value tagValue;
    ZTRY_STATUS(readValue(true, tagValue));
    auto* tag = std::get_if<std::string>(&tagValue);
    if (tag == nullptr) {
      return Error::WithCause(
          fmt::format("invalid node: tag of kind {} at position {}", kindName(tagValue), pos_),
          ErrInvalidNode);
    }
    if (size == 0 || tag->empty()) return ErrInvalidNode;

    node.Tag = std::move(*tag);
    Value keyValue;
    Value v;
    for (std::size_t i = 0; i < (size - 1) / 2; ++i) {
      ZTRY_STATUS(readValue(true, keyValue));
      auto* key = std::get_if<std::string>(&keyValue);
      if (key == nullptr) {
        return Error::WithCause(fmt::format("{} at position {} ({}): {}", ErrNonStringKey.Message(), pos_,
                                            kindName(keyValue), valueText(keyValue)),
                                ErrNonStringKey);
      }
      ZTRY_STATUS(readValue(true, v));
      // Only texts and JIDs can arrive here; an absent value is as if the attribute were not sent.
      if (auto* s = std::get_if<std::string>(&v)) {
        node.Attrs.insert_or_assign(std::move(*key), AttrValue(std::move(*s)));
      } else if (auto* j = std::get_if<types::JID>(&v)) {
        node.Attrs.insert_or_assign(std::move(*key), AttrValue(std::move(*j)));
      } else if (!std::holds_alternative<std::monostate>(v)) {
        return Error(
            fmt::format("attribute '{}' has a value of kind {} at position {}", *key, kindName(v), pos_));
      }
    }
    if (size % 2 == 0) {
      ZTRY_STATUS(readValue(false, v));
      std::visit(
          [&](auto&& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (!std::is_same_v<C, std::monostate>) node.Content = std::move(c);
          },
          std::move(v));
    }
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

  Status readBytes(std::size_t len, bool asString, Value& out) {
    if (Remaining() < len) return endOfInput();
    const std::size_t at = pos_;
    pos_ += len;
    if (asString) {
      out.emplace<std::string>(reinterpret_cast<const char*>(data_ + at), len);
    } else {
      out = buf_.Sub(at, len);
    }
    return Ok();
  }

  Status readPacked(std::uint8_t tag, Value& result) {
    ZTRY(std::uint8_t header, readByte());
    const std::size_t count = header & 0x7F;
    const bool odd = (header & 0x80) != 0;
    if (odd && count == 0) {
      return Error(fmt::format("packed text with odd length flag but no bytes at position {}", pos_));
    }
    if (Remaining() < count) return endOfInput();
    std::string out;
    out.resize(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t b = data_[pos_++];
      for (int half = 0; half < 2; ++half) {
        const std::uint8_t code = half == 0 ? b >> 4 : b & 0x0F;
        char c = 0;
        if (tag == tk::Nibble8) {
          if (code < 10) {
            c = static_cast<char>('0' + code);
          } else if (code == 10) {
            c = '-';
          } else if (code == 11) {
            c = '.';
          } else if (code == 15) {
            c = '\0';
          } else {
            return Error(fmt::format("unpackNibble with value {}", code));
          }
        } else {
          c = code < 10 ? static_cast<char>('0' + code) : static_cast<char>('A' + code - 10);
        }
        out[2 * i + static_cast<std::size_t>(half)] = c;
      }
    }
    if (odd) out.pop_back();
    result = std::move(out);
    return Ok();
  }

  Status readNodeList(std::uint8_t tag, Value& out) {
    ZTRY(std::size_t size, readListSize(tag));
    std::vector<Node> list;
    // Every node takes at least three bytes, so no input holds more than size_/3 nodes. Reserving
    // from that one budget keeps a chain of nested lists that all claim 65,535 items from
    // reserving more than the input could ever fill.
    const std::size_t reserve = std::min({size, Remaining() / 3, reserveBudget_});
    reserveBudget_ -= reserve;
    list.reserve(reserve);
    for (std::size_t i = 0; i < size; ++i) ZTRY_STATUS(ReadNode(list.emplace_back()));
    out = std::move(list);
    return Ok();
  }

  // A JID's user or server. Refusing JIDs and lists here before reading them keeps a chain of
  // JID tags from recursing once per input byte.
  Status readJIDPart(Value& out) {
    if (pos_ < size_) {
      const std::uint8_t tag = data_[pos_];
      if (tag == tk::ADJID || tag == tk::JIDPair || tag == tk::List8 || tag == tk::List16) {
        return Error::WithCause(
            fmt::format("{}: nested JID or list at position {}", ErrInvalidJIDType.Message(), pos_),
            ErrInvalidJIDType);
      }
    }
    return readValue(true, out);
  }

  Status readValue(bool asString, Value& out) {
    ZTRY(std::uint8_t tag, readByte());
    switch (tag) {
      case tk::ListEmpty:
        out = std::monostate();
        return Ok();
      case tk::Dictionary0:
      case tk::Dictionary1:
      case tk::Dictionary2:
      case tk::Dictionary3: {
        ZTRY(std::uint8_t index, readByte());
        ZTRY(std::string_view text, tk::GetDoubleToken(tag - tk::Dictionary0, index));
        out.emplace<std::string>(text);
        return Ok();
      }
      case tk::ADJID: {
        ZTRY(std::uint8_t agent, readByte());
        ZTRY(std::uint8_t device, readByte());
        Value user;
        ZTRY_STATUS(readJIDPart(user));
        auto* u = std::get_if<std::string>(&user);
        if (u == nullptr) {
          return Error::WithCause(fmt::format("{}: device JID user of kind {} at position {}",
                                              ErrInvalidJIDType.Message(), kindName(user), pos_),
                                  ErrInvalidJIDType);
        }
        out = types::NewADJID(std::move(*u), agent, device);
        return Ok();
      }
      case tk::List8:
      case tk::List16:
        return readNodeList(tag, out);
      case tk::JIDPair: {
        Value user;
        Value server;
        ZTRY_STATUS(readJIDPart(user));
        ZTRY_STATUS(readJIDPart(server));
        auto* u = std::get_if<std::string>(&user);
        auto* s = std::get_if<std::string>(&server);
        if ((u == nullptr && !std::holds_alternative<std::monostate>(user)) || s == nullptr) {
          return Error::WithCause(
              fmt::format("{}: user {} and server {} at position {}", ErrInvalidJIDType.Message(),
                          kindName(user), kindName(server), pos_),
              ErrInvalidJIDType);
        }
        out = types::NewJID(u != nullptr ? std::move(*u) : std::string(), *s);
        return Ok();
      }
      case tk::Hex8:
      case tk::Nibble8:
        return readPacked(tag, out);
      case tk::Binary8: {
        ZTRY(std::size_t len, readInt(1));
        return readBytes(len, asString, out);
      }
      case tk::Binary20: {
        ZTRY(std::size_t raw, readInt(3));
        return readBytes(raw & 0xFFFFF, asString, out);
      }
      case tk::Binary32: {
        ZTRY(std::size_t len, readInt(4));
        return readBytes(len, asString, out);
      }
      default:
        if (tag < tk::Dictionary0) {
          out.emplace<std::string>(tk::SingleByteTokens[tag]);
          return Ok();
        }
        return Error::WithCause(fmt::format("{} {} at position {}", ErrInvalidToken.Message(), tag, pos_),
                                ErrInvalidToken);
    }
  }

  const SharedBytes& buf_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t reserveBudget_ = size_ / 3;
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
                              ErrFrameTooLarge);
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
