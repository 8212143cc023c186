/*
 * Pins down the text form of a JID: what ParseJID accepts and refuses, how String prints the
 * result, and how the JSON, text and database column conversions treat the same strings. Two
 * parameterised suites hold the parsing tables, one for inputs that must parse and one for exact
 * error texts, and plain tests cover the methods of a parsed JID. The integer parsers are checked
 * at the limits of their types at the end.
 */
#include "zindle/types/jid.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "zindle/types/numparse.h"

namespace zindle::types {
namespace {

const std::string kUser{DefaultUserServer};
const std::string kGroup{GroupServer};

struct ParseCase {
  std::string text;
  JID want;
  // Equals text except where parsing loses a piece or separator: "a@b@c" prints as "a@b" and "@b"
  // as "b".
  std::string print;  // String() of the result
};

// An empty fixture, needed because TEST_P and its instantiation must name the same class.
class ParseOK : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOK, ParsesAndPrints) {
  const auto& c = GetParam();
  auto got = ParseJID(c.text);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, c.want) << "user=" << got->User << " server=" << got->Server;
  EXPECT_EQ(got->String(), c.print);
}

// Text with no '@' is taken as a server alone. On the default user server, a user holding a full
// stop and then a colon is split into user, agent and device: "12345.1:22" gives agent 1 and
// device 22. On other servers, such as g.us, the same shape stays part of the user.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOK,
    ::testing::Values(
        ParseCase{"", JID{}, ""},
        ParseCase{"s.whatsapp.net", NewJID("", DefaultUserServer), "s.whatsapp.net"},
        ParseCase{"123@s.whatsapp.net", NewJID("123", DefaultUserServer), "123@s.whatsapp.net"},
        ParseCase{"u.0:5@s.whatsapp.net", NewADJID("u", 0, 5), "u.0:5@s.whatsapp.net"},
        ParseCase{"12345.1:22@s.whatsapp.net", NewADJID("12345", 1, 22), "12345.1:22@s.whatsapp.net"},
        ParseCase{"u.255:255@s.whatsapp.net", NewADJID("u", 255, 255), "u.255:255@s.whatsapp.net"},
        // Not device-qualified: no full stop, or another server.
        ParseCase{"u:5@s.whatsapp.net", NewJID("u:5", DefaultUserServer), "u:5@s.whatsapp.net"},
        ParseCase{"u.1:2@g.us", NewJID("u.1:2", GroupServer), "u.1:2@g.us"},
        ParseCase{"123-456@g.us", NewJID("123-456", GroupServer), "123-456@g.us"},
        // A third piece is dropped.
        ParseCase{"a@b@c", NewJID("a", "b"), "a@b"}, ParseCase{"@b", NewJID("", "b"), "b"}));

struct ParseErrCase {
  std::string text;
  // Compared whole, so a change of wording in the parser fails the test.
  std::string err;
};

class ParseFails : public ::testing::TestWithParam<ParseErrCase> {};

TEST_P(ParseFails, GivesExactText) {
  auto got = ParseJID(GetParam().text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), GetParam().err);
}

// A number that parses but does not fit gives "invalid value" (255 passes in the table above, 300
// fails here), text that is no number gives "invalid syntax", and one too long for the integer
// parser gives "value out of range". "u:5.1" has both separators in the wrong order, so it is
// refused and not kept as a plain user.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFails,
    ::testing::Values(
        ParseErrCase{"u:5.1@s.whatsapp.net", "failed to parse ADJID: missing separators"},
        ParseErrCase{"u.1:300@s.whatsapp.net", "failed to parse device from JID: invalid value (300)"},
        ParseErrCase{"u.300:1@s.whatsapp.net", "failed to parse agent from JID: invalid value (300)"},
        ParseErrCase{"u.-1:1@s.whatsapp.net", "failed to parse agent from JID: invalid value (-1)"},
        ParseErrCase{"u.x:1@s.whatsapp.net", "failed to parse agent from JID: parsing \"x\": invalid syntax"},
        ParseErrCase{"u.1:@s.whatsapp.net", "failed to parse device from JID: parsing \"\": invalid syntax"},
        ParseErrCase{
            "u.1:99999999999999999999@s.whatsapp.net",
            "failed to parse device from JID: parsing \"99999999999999999999\": value out of range"}));

TEST(JID, ParseErrorKeepsNumberCause) {
  auto got = ParseJID("u.zz:1@s.whatsapp.net");
  ASSERT_FALSE(got);
  // The cause must survive the "failed to parse" text put in front of it, so that callers can test
  // for it without reading the message.
  EXPECT_TRUE(is(got.error(), ErrSyntax));
}

TEST(JID, ADAlwaysPrintsAgent) { EXPECT_EQ(NewADJID("12345", 0, 3).String(), "12345.0:3@s.whatsapp.net"); }

TEST(JID, ToNonAD) {
  JID dev = NewADJID("u", 1, 7);
  JID plain = dev.ToNonAD();
  EXPECT_EQ(plain, NewJID("u", DefaultUserServer));
  EXPECT_FALSE(plain.AD);
  // A JID without a device part comes back as it is, so a group keeps its server.
  JID group = NewJID("g", GroupServer);
  EXPECT_EQ(group.ToNonAD(), group);
  // A device JID on another server still lands on the default user server.
  JID odd = dev;
  odd.Server = "other";
  EXPECT_EQ(odd.ToNonAD(), NewJID("u", DefaultUserServer));
}

// The agent becomes part of the address name only when it is not 0: agent 1 gives "u_1", agent 0
// just "u". The device stays a separate number.
TEST(JID, SignalAddress) {
  EXPECT_EQ(NewADJID("u", 0, 3).SignalAddress(), (SignalProtocolAddress{"u", 3}));
  EXPECT_EQ(NewADJID("u", 1, 3).SignalAddress(), (SignalProtocolAddress{"u_1", 3}));
  EXPECT_EQ(NewADJID("u", 0, 3).SignalAddress().String(), "u:3");
}

TEST(JID, Predicates) {
  struct Case {
    JID jid;
    bool empty, broadcastList;
    std::uint64_t userInt;
  };
  // UserInt gives 0 when the user is not an unsigned 64-bit number: 18446744073709551615 is the
  // last that passes, one more gives 0, and so does "12a". A user without a server counts as
  // empty, and "status" on the broadcast server is not a broadcast list.
  const Case cases[] = {
      {JID{}, true, false, 0},
      {NewJID("status", BroadcastServer), false, false, 0},
      {NewJID("123", BroadcastServer), false, true, 123},
      {NewJID("123", DefaultUserServer), false, false, 123},
      {NewJID("18446744073709551615", DefaultUserServer), false, false, 18446744073709551615ULL},
      {NewJID("18446744073709551616", DefaultUserServer), false, false, 0},
      {NewJID("12a", DefaultUserServer), false, false, 0},
      {NewJID("u", ""), true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jid.User + "@" + c.jid.Server);
    EXPECT_EQ(c.jid.IsEmpty(), c.empty);
    EXPECT_EQ(c.jid.IsBroadcastList(), c.broadcastList);
    EXPECT_EQ(c.jid.UserInt(), c.userInt);
  }
}

TEST(JID, WellKnown) {
  EXPECT_EQ(ServerJID.String(), "s.whatsapp.net");
  EXPECT_EQ(StatusBroadcastJID.String(), "status@broadcast");
  EXPECT_EQ(PSAJID.String(), "0@c.us");
  EXPECT_TRUE(EmptyJID.IsEmpty());
}

TEST(JID, EqualityAndHashCoverEveryField) {
  JID base = NewADJID("u", 1, 2);
  std::vector<JID> variants(5, base);
  variants[0].User = "v";
  variants[1].Agent = 3;
  variants[2].Device = 3;
  variants[3].Server = "x";
  variants[4].AD = false;
  // Base and its five variants, each changed in one field, must end up as six separate keys. Base
  // still holds -1 at the end only if no variant was taken for it.
  std::unordered_map<JID, int> m{{base, -1}};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    EXPECT_NE(variants[i], base) << i;
    m[variants[i]] = static_cast<int>(i);
  }
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(m.at(NewADJID("u", 1, 2)), -1);
}

TEST(JID, TextAndJSON) {
  JID j = NewADJID("u", 0, 4);
  nlohmann::json doc = {{"jid", j}};
  EXPECT_EQ(doc.dump(), R"({"jid":"u.0:4@s.whatsapp.net"})");
  EXPECT_EQ(doc.at("jid").get<JID>(), j);
  // The JSON conversion has no result to return an error in, so bad text comes out as a json
  // exception.
  EXPECT_THROW((void)nlohmann::json("u.1:300@s.whatsapp.net").get<JID>(), nlohmann::json::exception);

  // A failed UnmarshalText must leave the old value in place, with no half-parsed fields.
  JID target = NewJID("keep", GroupServer);
  ASSERT_FALSE(target.UnmarshalText("u.x:1@s.whatsapp.net"));
  EXPECT_EQ(target, NewJID("keep", GroupServer));
  ASSERT_TRUE(target.UnmarshalText("1@g.us"));
  EXPECT_EQ(target, NewJID("1", GroupServer));
  EXPECT_EQ(fmt::format("<{}>", target), "<1@g.us>");
}

TEST(JID, DatabaseColumn) {
  // A JID without a server is stored as NULL, even when it has a user.
  EXPECT_EQ(JIDColumnValue(JID{}), std::nullopt);
  EXPECT_EQ(JIDColumnValue(NewJID("u", "")), std::nullopt);
  EXPECT_EQ(JIDColumnValue(NewADJID("u", 0, 1)), "u.0:1@s.whatsapp.net");

  const JID keep = NewJID("keep", GroupServer);
  struct Case {
    const char* name;
    ColumnValue value;
    JID want;
    std::string err;
  };
  // NULL succeeds without touching the target, so a caller must preset the value it wants for
  // NULL. Text and blobs are parsed alike, numbers are refused by type, and a failed scan keeps
  // the old JID.
  const Case cases[] = {
      {"null", SQLNull{}, keep, ""},
      {"text", std::string("1@g.us"), NewJID("1", GroupServer), ""},
      {"blob", ToBytes("u.0:2@s.whatsapp.net"), NewADJID("u", 0, 2), ""},
      {"int", std::int64_t{5}, keep, "unsupported type int64 for scanning JID"},
      {"real", 1.5, keep, "unsupported type float64 for scanning JID"},
      {"bad text", std::string("u.1:300@s.whatsapp.net"), keep,
       "failed to parse device from JID: invalid value (300)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JID target = keep;
    auto st = ScanJID(c.value, target);
    if (c.err.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
    }
    EXPECT_EQ(target, c.want);
  }
}

// Pairs the last accepted value with the first refused one at both ends. The signed parser takes a
// leading plus but no space, and the unsigned one treats "-1" as bad syntax, not as out of range.
TEST(NumParse, Bounds) {
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*ParseInt64("+9223372036854775807"), INT64_MAX);
  EXPECT_TRUE(is(ParseInt64("9223372036854775808").error(), ErrRange));
  EXPECT_TRUE(is(ParseInt64("-9223372036854775809").error(), ErrRange));
  EXPECT_TRUE(is(ParseInt64("-").error(), ErrSyntax));
  EXPECT_TRUE(is(ParseInt64(" 1").error(), ErrSyntax));
  EXPECT_TRUE(is(ParseUint64("-1").error(), ErrSyntax));
  EXPECT_TRUE(is(ParseUint64("18446744073709551616").error(), ErrRange));
  EXPECT_EQ(*ParseUint64("18446744073709551615"), UINT64_MAX);
}

}  // namespace
}  // namespace zindle::types
