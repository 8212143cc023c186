/*
 * Checks the hex and Base64 helpers and the byte comparison against fixed vectors. Encoders and
 * decoders share the same expected pairs, so a fault in either direction shows up, and malformed
 * text has to give a false result rather than a value.
 */
#include "zindle/base/bytes.h"

#include <gtest/gtest.h>

namespace zindle {
namespace {

TEST(Bytes, Hex) {
  Bytes b{0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(HexEncode(b), "00ab7fff");
  EXPECT_EQ(HexEncodeUpper(b), "00AB7FFF");
  EXPECT_EQ(*HexDecode("00AB7fFf"), b);
  // "abc" fails for its odd length, "zz" for its characters alone.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Bytes, HexDigitValue) {
  constexpr std::string_view kLower = "0123456789abcdef", kUpper = "0123456789ABCDEF";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexDigitValue(kLower[static_cast<std::size_t>(v)]), v);
    EXPECT_EQ(HexDigitValue(kUpper[static_cast<std::size_t>(v)]), v);
  }
  // The neighbours of each accepted range, and what strtol would skip or take ("0x", sign, blank).
  constexpr std::string_view kRejected("/:`g@G x+-\0\xff", 12);
  // The explicit length of 12 keeps the NUL and the 0xff in the view; measuring the literal would
  // stop after '-'.
  for (char c : kRejected) EXPECT_EQ(HexDigitValue(c), -1) << static_cast<int>(c);
}

TEST(Bytes, Base64RFC4648) {
  struct Case {
    std::string plain, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  // Only the last row tells the two alphabets apart: fb ff splits into the values 62, 63 and 60,
  // hence "+/8=" against "-_8".
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.std);
    EXPECT_EQ(Base64URLEncode(AsBytes(c.plain)), c.url);
    EXPECT_EQ(*Base64Decode(c.std), ToBytes(c.plain));
    EXPECT_EQ(*Base64URLDecode(c.url), ToBytes(c.plain));
  }
  // One '=' too few, a character outside the alphabet, and a lone digit whose 6 bits cannot fill a
  // byte.
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64Decode("Z!=="));
  EXPECT_FALSE(Base64URLDecode("Z"));
}

TEST(Bytes, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
}

}  // namespace
}  // namespace zindle
