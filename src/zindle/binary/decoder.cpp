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

  Result<Node> ReadNode() {
    if (++depth_ > MaxNestingDepth) {
      return Error(fmt::format("nodes nested deeper than {} at position {}", MaxNestingDepth, pos_));
    }
    ZTRY(std::uint8_t listTag, readByte());
    ZTRY(std::size_t size, readListSize(listTag));
    ZTRY(Value tagValue, readValue(true));
    auto* tag = std::get_if<std::string>(&tagValue);
    if (tag == nullptr) {
      return Error::WithCause(
          fmt::format("invalid node: tag of kind {} at position {}", kindName(tagValue), pos_),
          ErrInvalidNode);
    }
    if (size == 0 || tag->empty()) return ErrInvalidNode;

    Node node;
    node.Tag = std::move(*tag);
    for (std::size_t i = 0; i < (size - 1) / 2; ++i) {
      ZTRY(Value keyValue, readValue(true));
      auto* key = std::get_if<std::string>(&keyValue);
      if (key == nullptr) {
        return Error::WithCause(fmt::format("{} at position {} ({}): {}", ErrNonStringKey.Message(), pos_,
                                            kindName(keyValue), valueText(keyValue)),
                                ErrNonStringKey);
      }
      ZTRY(Value v, readValue(true));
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
      ZTRY(Value content, readValue(false));
      std::visit(
          [&](auto&& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (!std::is_same_v<C, std::monostate>) node.Content = std::move(c);
          },
          std::move(content));
    }
    --depth_;
    return node;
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

  Result<Value> readBytes(std::size_t len, bool asString) {
    if (Remaining() < len) return endOfInput();
    const std::size_t at = pos_;
    pos_ += len;
    if (asString) return Value(std::string(reinterpret_cast<const char*>(data_ + at), len));
    return Value(buf_.Sub(at, len));
  }

  Result<Value> readPacked(std::uint8_t tag) {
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
    return Value(std::move(out));
  }

  Result<Value> readNodeList(std::uint8_t tag) {
    ZTRY(std::size_t size, readListSize(tag));
    std::vector<Node> list;
    // Every node takes at least three bytes, so a claimed size beyond that is a lie; the cap
    // keeps a deep chain of such claims from reserving much.
    list.reserve(std::min({size, Remaining() / 3, std::size_t{256}}));
    for (std::size_t i = 0; i < size; ++i) {
      ZTRY(Node n, ReadNode());
      list.push_back(std::move(n));
    }
    return Value(std::move(list));
  }

  Result<Value> readValue(bool asString) {
    ZTRY(std::uint8_t tag, readByte());
    switch (tag) {
      case tk::ListEmpty:
        return Value();
      case tk::Dictionary0:
      case tk::Dictionary1:
      case tk::Dictionary2:
      case tk::Dictionary3: {
        ZTRY(std::uint8_t index, readByte());
        ZTRY(std::string_view text, tk::GetDoubleToken(tag - tk::Dictionary0, index));
        return Value(std::string(text));
      }
      case tk::ADJID: {
        ZTRY(std::uint8_t agent, readByte());
        ZTRY(std::uint8_t device, readByte());
        ZTRY(Value user, readValue(true));
        auto* u = std::get_if<std::string>(&user);
        if (u == nullptr) {
          return Error::WithCause(fmt::format("{}: device JID user of kind {} at position {}",
                                              ErrInvalidJIDType.Message(), kindName(user), pos_),
                                  ErrInvalidJIDType);
        }
        return Value(types::NewADJID(std::move(*u), agent, device));
      }
      case tk::List8:
      case tk::List16:
        return readNodeList(tag);
      case tk::JIDPair: {
        ZTRY(Value user, readValue(true));
        ZTRY(Value server, readValue(true));
        auto* u = std::get_if<std::string>(&user);
        auto* s = std::get_if<std::string>(&server);
        if ((u == nullptr && !std::holds_alternative<std::monostate>(user)) || s == nullptr) {
          return Error::WithCause(
              fmt::format("{}: user {} and server {} at position {}", ErrInvalidJIDType.Message(),
                          kindName(user), kindName(server), pos_),
              ErrInvalidJIDType);
        }
        return Value(types::NewJID(u != nullptr ? std::move(*u) : std::string(), *s));
      }
      case tk::Hex8:
      case tk::Nibble8:
        return readPacked(tag);
      case tk::Binary8: {
        ZTRY(std::size_t len, readInt(1));
        return readBytes(len, asString);
      }
      case tk::Binary20: {
        ZTRY(std::size_t raw, readInt(3));
        return readBytes(raw & 0xFFFFF, asString);
      }
      case tk::Binary32: {
        ZTRY(std::size_t len, readInt(4));
        return readBytes(len, asString);
      }
      default:
        if (tag < tk::Dictionary0) return Value(std::string(tk::SingleByteTokens[tag]));
        return Error::WithCause(fmt::format("{} {} at position {}", ErrInvalidToken.Message(), tag, pos_),
                                ErrInvalidToken);
    }
  }

  const SharedBytes& buf_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_ = 0;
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
  ZTRY(Node node, dec.ReadNode());
  if (dec.Remaining() != 0) {
    return Error(fmt::format("{} leftover bytes after decoding", dec.Remaining()));
  }
  return node;
}

}  // namespace zindle::binary
