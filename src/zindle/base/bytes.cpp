/*
 * Converts bytes to and from hexadecimal and Base64 text and compares byte ranges. The public
 * functions are thin wrappers that pick a digit table and a padding rule for the shared encoders
 * and decoder. Malformed text comes back as an error, never as partial output.
 */
#include "zindle/base/bytes.h"

#include <array>

namespace zindle {

namespace {

std::string hexEncode(ByteView data, const char* digits) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64Encode(ByteView data, const char* alphabet, bool padding) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8. Without
  // padding this is an upper bound.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives two characters and two leftover bytes give three; the missing low bits
  // are zero. The single byte 0x4D becomes "TQ==", or "TQ" unpadded.
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (padding) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

Result<Bytes> b64Decode(std::string_view text, const char* alphabet, bool requirePadding) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alphabet[k])] = k;
  std::size_t len = text.size();
  std::size_t pad = 0;
  // At most two '=' are stripped. A further one stays within len, has no entry in rev, and fails
  // in the loop.
  while (len > 0 && text[len - 1] == '=' && pad < 2) {
    --len;
    ++pad;
  }
  if (requirePadding && (text.size() % 4 != 0)) return Error("illegal base64 data: bad length");
  // Padding is optional here but must be complete when present: "TQ" and "TQ==" pass, "TQ=" does
  // not.
  if (!requirePadding && pad > 0 && text.size() % 4 != 0) return Error("illegal base64 data: bad padding");
  // A lone last character carries 6 bits, too few for a byte.
  if (len % 4 == 1) return Error("illegal base64 data: bad length");
  Bytes out;
  out.reserve(len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return Error("illegal base64 data at input byte " + std::to_string(i));
    // Old bits shift out of the top of acc harmlessly, since only the low `bits` bits, at most 12,
    // are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string HexEncode(ByteView data) { return hexEncode(data, "0123456789abcdef"); }
std::string HexEncodeUpper(ByteView data) { return hexEncode(data, "0123456789ABCDEF"); }

Result<Bytes> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error("encoding/hex: odd length hex string");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(hex[2 * i]);
    int lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("encoding/hex: invalid byte in hex string");
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string Base64Encode(ByteView data) { return b64Encode(data, kStd, true); }
Result<Bytes> Base64Decode(std::string_view text) { return b64Decode(text, kStd, true); }
std::string Base64URLEncode(ByteView data, bool padding) { return b64Encode(data, kURL, padding); }
Result<Bytes> Base64URLDecode(std::string_view text) { return b64Decode(text, kURL, false); }

// Folds every byte pair into diff with no early exit, so the loop's length does not depend on
// where the first difference lies; only unequal sizes return early.
bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace zindle
