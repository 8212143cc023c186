#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zindle/base/error.h"

namespace zindle {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsChars(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes ToBytes(std::string_view s) { return {s.begin(), s.end()}; }

// 0-15 for a hexadecimal digit of either case, -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hexadecimal.
std::string HexEncode(ByteView data);
// Upper-case hexadecimal.
std::string HexEncodeUpper(ByteView data);
// Accepts either case; fails on an odd length or a non-hex character.
Result<Bytes> HexDecode(std::string_view hex);

std::string Base64Encode(ByteView data);
Result<Bytes> Base64Decode(std::string_view text);
std::string Base64URLEncode(ByteView data, bool padding = false);
Result<Bytes> Base64URLDecode(std::string_view text);

// Concatenation of any number of byte ranges.
template <class... R>
Bytes Concat(const R&... parts) {
  Bytes out;
  out.reserve((std::size(parts) + ... + 0));
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

// Constant-time comparison for MACs and other secrets.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace zindle
