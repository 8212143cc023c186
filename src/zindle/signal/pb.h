#pragma once

// A minimal protobuf wire codec for the handful of small messages of the protocol and our own
// records: field order, no reflection, no allocation beyond the output buffer.

#include <cstdint>
#include <optional>
#include <span>

#include "zindle/base/bytes.h"

namespace zindle::signal::pb {

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void Varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void Uint(std::uint32_t field, std::uint64_t v) {
    Varint(std::uint64_t{field} << 3);
    Varint(v);
  }
  void Blob(std::uint32_t field, ByteView b) {
    Varint((std::uint64_t{field} << 3) | 2);
    Varint(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // Starts a length-delimited field whose length is patched by End (one byte reserved; longer
  // bodies are shifted, which is rare for our sizes).
  std::size_t Begin(std::uint32_t field) {
    Varint((std::uint64_t{field} << 3) | 2);
    out_.push_back(0);
    return out_.size();
  }
  void End(std::size_t start) {
    std::size_t len = out_.size() - start;
    if (len < 0x80) {
      out_[start - 1] = static_cast<std::uint8_t>(len);
      return;
    }
    std::uint8_t tmp[10];
    std::size_t n = 0;
    std::uint64_t v = len;
    while (v >= 0x80) {
      tmp[n++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    tmp[n++] = static_cast<std::uint8_t>(v);
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), tmp + 1, tmp + n);
    out_[start - 1] = tmp[0];
  }

 private:
  zindle::Bytes& out_;
};

struct Field {
  std::uint32_t number = 0;
  std::uint32_t wireType = 0;
  std::uint64_t varint = 0;
  ByteView bytes;
};

// A varint field that fits in 32 bits, into `out`; false for any other field.
inline bool TakeU32(const Field& f, std::uint32_t& out) {
  if (f.wireType != 0 || f.varint > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(f.varint);
  return true;
}

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  // The next field; nullopt at the end. Sets Failed() on malformed input.
  std::optional<Field> Next() {
    if (pos_ >= in_.size() || failed_) return std::nullopt;
    Field f;
    auto key = varint();
    if (!key) return fail();
    f.number = static_cast<std::uint32_t>(*key >> 3);
    f.wireType = static_cast<std::uint32_t>(*key & 7);
    if (f.number == 0) return fail();
    switch (f.wireType) {
      case 0: {
        auto v = varint();
        if (!v) return fail();
        f.varint = *v;
        break;
      }
      case 1:
      case 5: {
        std::size_t n = f.wireType == 1 ? 8 : 4;
        if (in_.size() - pos_ < n) return fail();
        f.bytes = in_.subspan(pos_, n);
        pos_ += n;
        break;
      }
      case 2: {
        auto len = varint();
        if (!len || *len > in_.size() - pos_) return fail();
        f.bytes = in_.subspan(pos_, static_cast<std::size_t>(*len));
        pos_ += static_cast<std::size_t>(*len);
        break;
      }
      default:
        return fail();
    }
    return f;
  }
  bool Failed() const { return failed_; }

 private:
  std::optional<Field> fail() {
    failed_ = true;
    return std::nullopt;
  }
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return std::nullopt;
      std::uint8_t b = in_[pos_++];
      v |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7F)} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  ByteView in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace zindle::signal::pb
