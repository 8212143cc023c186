/*
 * Runs tables of inputs through the percent decoder and the query splitter. The two stay separate
 * steps: SplitQuery cuts the text and leaves escapes as they are, and PercentDecode resolves them
 * in one pass, turning '+' into a space only when asked.
 */
#include "zindle/base/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zindle {
namespace {

TEST(PercentDecode, Cases) {
  struct Case {
    std::string in;
    bool plusIsSpace;
    std::optional<std::string> want;  // nullopt: must fail
  } cases[] = {
      {"", false, ""},
      {"plain", false, "plain"},
      {"a%20b", false, "a b"},
      {"%2f%2F", false, "//"},
      {"%00x", false, std::string("\0x", 2)},
      {"%ff", false, "\xff"},
      {"%41%42", false, "AB"},
      {"100%25", false, "100%"},
      {"%2541", false, "%41"},  // decoded once only
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B+", true, "+ "},  // an escaped '+' stays a '+'
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"abc%4", true, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"%g4", false, std::nullopt},
      {"%+1", true, std::nullopt},
      {"%-1", false, std::nullopt},
      {"% 41", false, std::nullopt},
  };
  // The rows with a sign or blank after '%' guard against number parsing that would accept "+1" or
  // " 4" as hex; both places must hold hex digits.
  for (const auto& c : cases) {
    auto got = PercentDecode(c.in, c.plusIsSpace);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    // ASSERT rather than EXPECT, because the next check dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, *c.want) << c.in;
  }
}

TEST(PercentDecode, ErrorNamesTheEscape) {
  // The message quotes the '%' and up to two characters after it: "%zz" without the trailing b,
  // and just "%4" where the input ends.
  EXPECT_EQ(PercentDecode("a%zzb", false).error().Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(PercentDecode("ab%4", false).error().Message(), "invalid URL escape \"%4\"");
}

TEST(SplitQuery, Cases) {
  using Parts = std::vector<std::vector<std::string>>;  // {key, value, raw}
  struct Case {
    std::string in;
    Parts want;
  } cases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1", {{"a", "1", "a=1"}}},
      {"a=1&b=2", {{"a", "1", "a=1"}, {"b", "2", "b=2"}}},
      {"a=1&a=2", {{"a", "1", "a=1"}, {"a", "2", "a=2"}}},
      {"&a=1&&b=2&", {{"a", "1", "a=1"}, {"b", "2", "b=2"}}},
      {"flag", {{"flag", "", "flag"}}},
      {"k=", {{"k", "", "k="}}},
      {"=v", {{"", "v", "=v"}}},
      {"=", {{"", "", "="}}},
      {"a=b=c", {{"a", "b=c", "a=b=c"}}},
      {"a%3D=%26+x", {{"a%3D", "%26+x", "a%3D=%26+x"}}},  // nothing is decoded
  };
  // Empty pieces between '&' are dropped, but "=" is a piece of its own with empty key and value.
  // The first '=' divides, so "a=b=c" gives "a" and "b=c". Only raw tells "flag" from a "flag="
  // spelling, as both have an empty value.
  for (const auto& c : cases) {
    Parts got;
    for (const auto& p : SplitQuery(c.in))
      got.push_back({std::string(p.key), std::string(p.value), std::string(p.raw)});
    EXPECT_EQ(got, c.want) << c.in;
  }
}

}  // namespace
}  // namespace zindle
