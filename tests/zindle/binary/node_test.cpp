/*
 * Checks how decoded or hand-built nodes are read: finding children by tag or path, reading typed
 * attributes, and rendering as XML text. Attribute getters return a plain value and collect their
 * errors in the AttrUtility, so the tests read first and look at OK and Error afterwards. AttrMap
 * is compared with std::map through a long run of random operations. The rendering tests fix the
 * exact text, including when bytes appear as text, as hex or only as a count.
 */
#include "zindle/binary/node.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>

#include "zindle/types/numparse.h"

namespace zindle::binary {
namespace {

using types::JID;
using types::NewJID;

// The two "a" children differ in id and only the first has a child, so tests can tell the first
// match from the second.
Node tree() {
  // <root><a id="1"><c/></a><b/><a id="2"/></root>
  return Node{"root",
              {},
              std::vector<Node>{Node{"a", {{"id", "1"}}, std::vector<Node>{Node{"c"}}}, Node{"b"},
                                Node{"a", {{"id", "2"}}, {}}}};
}

TEST(Node, Children) {
  const Node root = tree();
  EXPECT_EQ(root.GetChildren().size(), 3u);
  // Content that is not a node list counts as having no children. The extra parentheses keep the
  // macro from splitting its argument at the commas inside the braces.
  EXPECT_TRUE((Node{"x", {}, SharedBytes::Copy(AsBytes("ab"))}.GetChildren().empty()));
  EXPECT_TRUE(Node{"x"}.GetChildren().empty());

  // The matches are pointers to the children, in document order.
  auto as = root.GetChildrenByTag("a");
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(*as[0]->Attrs.at("id").AsString(), "1");
  EXPECT_EQ(*as[1]->Attrs.at("id").AsString(), "2");
  EXPECT_TRUE(root.GetChildrenByTag("zz").empty());
}

TEST(Node, ChildPaths) {
  const Node root = tree();
  // `reachedTag` is the last node found on the path, which is also what a failed walk returns, and
  // `ok` tells whether the whole path was found.
  struct Case {
    std::vector<std::string_view> path;
    std::string reachedTag;
    bool ok;
  };
  // For a, b the walk finds the first "a", whose only child is "c", so it stops there and yields
  // that "a" with false. For "zz" nothing matches and it stays at the root.
  const Case cases[] = {
      {{}, "root", true},      {{"a"}, "a", true},
      {{"a", "c"}, "c", true}, {{"a", "b"}, "a", false},  // the a child, not an empty node
      {{"zz"}, "root", false}, {{"b", "c"}, "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    std::initializer_list<std::string_view> il{};
    // The number of tags is fixed at compile time in each call, so the path length picks the call.
    // The default branch passes exactly two tags; a longer row would need a case of its own. The
    // spelled-out return type keeps the node a reference, so no copy is made.
    std::pair<const Node&, bool> got = [&]() -> std::pair<const Node&, bool> {
      switch (c.path.size()) {
        case 0:
          return root.GetOptionalChildByTag(il);
        case 1:
          return root.GetOptionalChildByTag(c.path[0]);
        default:
          return root.GetOptionalChildByTag(c.path[0], c.path[1]);
      }
    }();
    EXPECT_EQ(got.first.Tag, c.reachedTag);
    EXPECT_EQ(got.second, c.ok);
  }
  // Comparing addresses shows that the result is the node inside `root` and not a copy.
  EXPECT_EQ(&root.GetChildByTag("a", "b"), &root.GetChildren()[0]);
}

// Attribute getters: one table, each row a node's attributes, a read and what it must yield.
TEST(AttrUtility, Getters) {
  const JID group = NewJID("1", types::GroupServer);
  // Numbers, booleans and times are mostly stored as text, as they would arrive from the wire, so
  // the getters have to parse them. The value of "u" is 2^64 - 1, the largest that fits a uint64.
  // "j" and "i" hold other types to provoke mismatches.
  const AttrMap attrs{
      {"s", "text"},        {"j", group},   {"n", "-42"},          {"u", "18446744073709551615"},
      {"t", "True"},        {"f", "0"},     {"yes", "yes"},        {"zero", "0"},
      {"ts", "1700000000"}, {"abc", "abc"}, {"i", std::int64_t{5}}};
  struct Case {
    const char* name;
    std::function<std::string(AttrUtility&)> read;  // the result as text
    std::string want;
    std::string errors;  // "" when the reader must stay OK
  };
  // Optional getters forgive only a missing attribute: one of the wrong type or with unreadable
  // text is still an error. A failed read yields an empty or zero value, so "abc" read as an int64
  // gives 0 plus a parse error. The text "0" as a unix time gives the zero time, not 1970 as a set
  // date.
  const Case cases[] = {
      {"string", [](AttrUtility& a) { return a.String("s"); }, "text", ""},
      {"missing required", [](AttrUtility& a) { return a.String("nope"); }, "",
       "[didn't find required attribute 'nope']"},
      {"missing optional", [](AttrUtility& a) { return a.OptionalString("nope"); }, "", ""},
      {"JID read as string", [](AttrUtility& a) { return a.OptionalString("j"); }, "",
       "[expected attribute 'j' to be string, but was types.JID]"},
      {"int read as string", [](AttrUtility& a) { return a.OptionalString("i"); }, "",
       "[expected attribute 'i' to be string, but was int64]"},
      {"jid", [](AttrUtility& a) { return a.JID("j").String(); }, "1@g.us", ""},
      {"missing JID", [](AttrUtility& a) { return a.JID("x").String(); }, "",
       "[didn't find required JID attribute 'x']"},
      {"string read as JID", [](AttrUtility& a) { return a.OptionalJIDOrEmpty("s").String(); }, "",
       "[expected attribute 's' to be JID, but was string]"},
      {"optional JID absent",
       [](AttrUtility& a) { return std::string(a.OptionalJID("x") ? "some" : "none"); }, "none", ""},
      {"int64", [](AttrUtility& a) { return std::to_string(a.Int64("n")); }, "-42", ""},
      {"int64 of letters", [](AttrUtility& a) { return std::to_string(a.Int64("abc")); }, "0",
       "[failed to parse int in attribute 'abc': parsing \"abc\": invalid syntax]"},
      {"uint64 max", [](AttrUtility& a) { return std::to_string(a.Uint64("u")); }, "18446744073709551615",
       ""},
      {"uint64 negative", [](AttrUtility& a) { return std::to_string(a.Uint64("n")); }, "0",
       "[failed to parse uint in attribute 'n': parsing \"-42\": invalid syntax]"},
      {"bool True", [](AttrUtility& a) { return std::to_string(a.Bool("t")); }, "1", ""},
      {"bool 0", [](AttrUtility& a) { return std::to_string(a.Bool("f")); }, "0", ""},
      {"bool yes", [](AttrUtility& a) { return std::to_string(a.OptionalBool("yes")); }, "0",
       "[failed to parse bool in attribute 'yes': parsing \"yes\": invalid syntax]"},
      {"unix time 0 is zero time",
       [](AttrUtility& a) { return std::to_string(types::IsZeroTime(a.UnixTime("zero"))); }, "1", ""},
      {"unix time",
       [](AttrUtility& a) { return std::to_string(a.UnixTime("ts").time_since_epoch().count()); },
       "1700000000", ""},
      {"unix time of letters",
       [](AttrUtility& a) { return std::to_string(types::IsZeroTime(a.OptionalUnixTime("abc"))); }, "1",
       "[failed to parse int in attribute 'abc': parsing \"abc\": invalid syntax]"},
      {"two errors in order",
       [](AttrUtility& a) {
         // Reading "p" in its own statement fixes the order of the two errors, since the operands
         // of + may be evaluated in either order.
         std::string p = a.String("p");
         return p + a.JID("q").String();
       },
       "", "[didn't find required attribute 'p' didn't find required JID attribute 'q']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors add up within one AttrUtility, so each row needs a new one.
    AttrUtility ag(attrs);
    EXPECT_EQ(c.read(ag), c.want);
    EXPECT_EQ(ag.OK(), c.errors.empty());
    auto err = ag.Error();
    EXPECT_EQ(err ? err->Message() : "", c.errors);
  }
}

// AttrMap must behave as the std::map it replaced: the same answers and the same iteration order
// after any mix of operations.
TEST(AttrMap, BehavesLikeStdMap) {
  using Ref = std::map<std::string, AttrValue, std::less<>>;
  // The size check comes first so that `w` cannot run past the end of `want`. A failed ASSERT
  // leaves only this lambda, not the test that calls it.
  const auto same = [](const AttrMap& got, const Ref& want) {
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.empty(), want.empty());
    auto w = want.begin();
    for (const auto& [k, v] : got) {
      ASSERT_EQ(k, w->first);
      ASSERT_EQ(v, w->second);
      ++w;
    }
  };
  // A first of several equal keys wins, as in std::map.
  const AttrMap init{{"type", "get"}, {"id", "1"}, {"type", "set"}, {"n", 3}};
  same(init, Ref{{"type", "get"}, {"id", "1"}, {"type", "set"}, {"n", 3}});

  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(7);
  AttrMap got;
  Ref want;
  for (int step = 0; step < 4000; ++step) {
    // With just 24 keys over 4000 steps, operations often meet keys that are already present or
    // were erased, which is where the two maps could differ.
    const std::string key = "k" + std::to_string(rng() % 24);
    const AttrValue value = static_cast<std::int64_t>(rng() % 100);
    SCOPED_TRACE(::testing::Message() << "step " << step << " key " << key);
    switch (rng() % 7) {
      case 0: {
        auto [gi, gins] = got.insert({key, value});
        auto [wi, wins] = want.insert({key, value});
        ASSERT_EQ(gins, wins);
        // When the key exists, insert must leave the old value in place and return an iterator to
        // it; comparing the values checks this.
        ASSERT_EQ(gi->second, wi->second);
        break;
      }
      case 1: {
        auto [gi, gins] = got.insert_or_assign(key, value);
        // The flag is true only for a new key; replacing a value returns false.
        ASSERT_EQ(gins, want.insert_or_assign(key, value).second);
        ASSERT_EQ(gi->first, key);
        break;
      }
      case 2:
        ASSERT_EQ(got.emplace(key, value).second, want.emplace(key, value).second);
        break;
      case 3:
        got[key] = value;
        want[key] = value;
        break;
      case 4:
        ASSERT_EQ(got.erase(key), want.erase(key));
        break;
      case 5: {
        ASSERT_EQ(got.contains(key), want.contains(key));
        ASSERT_EQ(got.count(key), want.count(key));
        auto gi = got.find(key);
        ASSERT_EQ(gi == got.end(), want.find(key) == want.end());
        // at throws for a missing key, so it is called only once find has succeeded.
        if (gi != got.end()) {
          ASSERT_EQ(got.at(key), want.at(key));
        }
        break;
      }
      default:
        ASSERT_EQ(got.try_emplace(key, value).second, want.try_emplace(key, value).second);
        break;
    }
    same(got, want);
  }
  // The generated keys are "k" and a number, so "absent" is never among them.
  EXPECT_THROW((void)got.at("absent"), std::out_of_range);
  EXPECT_EQ(AttrMap(want.begin(), want.end()), got);
  AttrMap other = got;
  // The values so far are integers, so this text makes the copy differ whether or not "k0" was
  // there. `got` must not change with it.
  other["k0"] = "changed";
  EXPECT_FALSE(other == got);
}

TEST(AttrUtility, ErrorListMatchesMembers) {
  AttrMap attrs{{"n", "x"}};
  Node n{"iq", attrs, {}};
  auto ag = n.AttrGetter();
  // The returned values are ignored on purpose: one call adds a syntax error and the next a
  // missing attribute, without either stopping the other.
  ag.Int("n");
  ag.String("missing");
  auto err = ag.Error();
  ASSERT_TRUE(err);
  // Only the first of the two errors is a syntax error, so the match must look through the members
  // of the list.
  EXPECT_TRUE(is(*err, types::ErrSyntax));
  ASSERT_NE(err->As<ErrorList>(), nullptr);
  EXPECT_EQ(err->As<ErrorList>()->Errors().size(), 2u);
}

TEST(XMLString, Rendering) {
  // 128 and 129 bytes lie on either side of the default limit for printing bytes as hex.
  const Bytes nonPrint128(128, 0x01);
  const Bytes nonPrint129(129, 0x01);
  std::string hex128;
  for (int i = 0; i < 128; ++i) hex128 += "01";
  struct Case {
    const char* name;
    Node node;
    std::string want;
  };
  // Bytes appear as text only if they are valid UTF-8 and printable. A newline fails that test, so
  // the bytes "a\nb" become 610a62, while the same text content is kept with the newline escaped.
  // c3 28 is invalid because c3 needs a continuation byte after it. Empty bytes still give an
  // opening and closing tag, unlike an empty child list.
  const Case cases[] = {
      {"no attrs, no content", Node{"iq"}, "<iq/>"},
      {"attrs sorted by whole element",
       Node{"iq", {{"type", "get"}, {"id", "1"}, {"to", NewJID("", types::DefaultUserServer)}}, {}},
       R"(<iq id="1" to="s.whatsapp.net" type="get"/>)"},
      {"non-text attrs", Node{"x", {{"n", -3}, {"b", true}, {"u", std::uint64_t{7}}}, {}},
       R"(<x b="true" n="-3" u="7"/>)"},
      {"children", Node{"a", {}, std::vector<Node>{Node{"b"}, Node{"c", {{"k", "v"}}, {}}}},
       R"(<a><b/><c k="v"/></a>)"},
      {"empty child list", Node{"a", {}, std::vector<Node>{}}, "<a/>"},
      {"printable bytes", Node{"t", {}, SharedBytes::Copy(AsBytes("héllo wörld!"))}, "<t>héllo wörld!</t>"},
      {"newline in bytes is hex", Node{"t", {}, SharedBytes::Copy(AsBytes("a\nb"))}, "<t>610a62</t>"},
      {"invalid utf-8 is hex", Node{"t", {}, SharedBytes::Copy(AsBytes("\xc3("))}, "<t>c328</t>"},
      {"empty bytes", Node{"t", {}, SharedBytes()}, "<t></t>"},
      {"128 non-printable bytes", Node{"t", {}, SharedBytes::Copy(nonPrint128)}, "<t>" + hex128 + "</t>"},
      {"129 non-printable bytes", Node{"t", {}, SharedBytes::Copy(nonPrint129)}, "<t><!-- 129 bytes --></t>"},
      {"text content escapes newlines", Node{"t", {}, std::string("a\nb")}, "<t>a\\nb</t>"},
      {"JID content", Node{"t", {}, NewJID("1", types::GroupServer)}, "<t>1@g.us</t>"},
      {"int content", Node{"t", {}, std::int64_t{12}}, "<t>12</t>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.node.XMLString(), c.want);
  }
}

TEST(XMLString, HexThresholdFollowsSetting) {
  Node n{"t", {}, SharedBytes::Copy(Bytes(4, 0x00))};
  // The limit is shared by the whole process, so the old value has to be put back or later
  // rendering tests would see 3. The check in between is an EXPECT, which does not return on
  // failure, so the restore is still reached.
  const auto saved = MaxBytesToPrintAsHex.load();
  MaxBytesToPrintAsHex = 3;
  EXPECT_EQ(n.XMLString(), "<t><!-- 4 bytes --></t>");
  MaxBytesToPrintAsHex = saved;
  EXPECT_EQ(n.XMLString(), "<t>00000000</t>");
}

}  // namespace
}  // namespace zindle::binary
