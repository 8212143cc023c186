/*
 * Pins the wire format of binary nodes byte by byte, in both directions. Marshal yields a whole
 * frame, a flag byte followed by the body; Unpack takes the flag byte off, inflating the body if
 * the flag asks for it, and Unmarshal reads the body alone. Hex strings for the round-trip cases
 * therefore start with the flag byte, while those handed straight to Unmarshal do not. Further
 * tests cover size limits, malformed input, attribute order, buffer sharing between a frame and
 * its decoded nodes, and the token tables that the expected bytes rely on.
 */
#include "zindle/binary/codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>

#include "zindle/binary/token/token.h"

namespace zindle::binary {
namespace {

using types::JID;
using types::NewADJID;
using types::NewJID;

// Bad hex in a test table is reported here and yields empty bytes. EXPECT is used because gtest's
// fatal ASSERT macros work only in functions that return void.
Bytes unhex(std::string_view h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

// A failed Marshal records the error and returns an empty string, so the caller's comparison with
// the expected hex fails as well.
std::string encodeHex(const Node& n) {
  auto out = Marshal(n);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? HexEncode(*out) : "";
}

// Takes a full frame: Unpack has to run first, since Unmarshal would read the flag byte as the
// start of a node.
Result<Node> decodeFrame(Bytes frame) {
  ZTRY(SharedBytes body, Unpack(std::move(frame)));
  return Unmarshal(body);
}

Node withContent(NodeContent c) { return Node{"iq", {}, std::move(c)}; }
SharedBytes bytesOf(std::size_t n, std::uint8_t fill = 0x5A) { return SharedBytes(Bytes(n, fill)); }

// Each child has no attributes and no content, so it encodes as the three bytes f8 01 2e, which
// keeps even the largest lists small.
std::vector<Node> children(std::size_t n) { return std::vector<Node>(n, Node{"item"}); }

// The wire does not record the C++ type of a value, so a node can come back equal in meaning but
// different in type. Integer 1234 is written as packed digits and returns as the text "1234"; such
// rows spell out the expected result in `decoded`.
struct CodecCase {
  std::string name;
  Node node;
  std::string hex;              // the full frame, flag byte included
  std::optional<Node> decoded;  // what decoding gives back, when it differs from `node`
};

// "iq" is single-byte token 30 (0x1e); a node with content is a list of two: f8 02 1e <content>.
std::vector<CodecCase> codecCases() {
  // In packed text the byte after ff (digits, '-' and '.') or fb (hex digits) holds the count of
  // packed bytes, with 0x80 added when the last half-byte is filler. "123" gives ff 82 12 3f: two
  // bytes, odd flag, filler f. "1.5-2" gives 83 1b 5a 2f, as '-' is a and '.' is b. The longest
  // packed text has 127 characters, which is 64 bytes and so c0; 128 digits go out raw under fc
  // and come back as bytes. Hex packing loses case, so "ab" returns as "AB".
  return {
      {"token", withContent(std::string("message")), "00f8021e0b", std::nullopt},
      {"double-byte token", withContent(std::string("false")), "00f8021eed9d", std::nullopt},
      {"dictionary 3", withContent(std::string("Asia/Jakarta")), "00f8021eef01", std::nullopt},
      {"server token", withContent(std::string("s.whatsapp.net")), "00f8021e03", std::nullopt},
      {"empty text packs", withContent(std::string("")), "00f8021eff00", std::nullopt},
      {"digit token 0", withContent(std::string("0")), "00f8021e4f", std::nullopt},
      {"digit token 401", withContent(std::string("401")), "00f8021ea1", std::nullopt},
      {"nibble odd", withContent(std::string("123")), "00f8021eff82123f", std::nullopt},
      {"nibble with - and .", withContent(std::string("1.5-2")), "00f8021eff831b5a2f", std::nullopt},
      {"hex lower decodes upper", withContent(std::string("ab")), "00f8021efb01ab",
       withContent(std::string("AB"))},
      {"hex odd", withContent(std::string("F0a")), "00f8021efb82f0af", withContent(std::string("F0A"))},
      {"127 digits pack", withContent(std::string(127, '7')), "00f8021effc0" + std::string(126, '7') + "7f",
       std::nullopt},
      {"128 digits are raw", withContent(std::string(128, '7')), "00f8021efc80" + HexEncode(Bytes(128, '7')),
       withContent(SharedBytes(Bytes(128, '7')))},
      {"plain text is raw", withContent(std::string("hi!")), "00f8021efc03686921",
       withContent(SharedBytes::Copy(AsBytes("hi!")))},
      {"int content", withContent(std::int64_t{-1}), "00f8021eecc5", withContent(std::string("-1"))},
      {"uint content", withContent(std::uint64_t{1234}), "00f8021eff021234",
       withContent(std::string("1234"))},
      {"bool content", withContent(true), "00f8021ecf", withContent(std::string("true"))},
      {"server JID", withContent(types::ServerJID), "00f8021efa0003", std::nullopt},
      {"user JID", withContent(NewJID("123", types::GroupServer)), "00f8021efaff82123f13", std::nullopt},
      {"device JID", withContent(NewADJID("123", 1, 2)), "00f8021ef70102ff82123f", std::nullopt},
      {"bytes 0", withContent(SharedBytes()), "00f8021efc00", std::nullopt},
      {"bytes 3", withContent(SharedBytes::Copy(unhex("00ff10"))), "00f8021efc0300ff10", std::nullopt},
      {"two text attrs, no content", Node{"iq", {{"id", "ab"}, {"type", "get"}}, {}}, "00f8051e08fb01ab0431",
       Node{"iq", {{"id", "AB"}, {"type", "get"}}, {}}},
      {"two attrs and children", Node{"iq", {{"id", "1"}, {"type", "get"}}, children(1)},
       "00f8061e08350431f801f8012e", std::nullopt},
      {"empty-text attr is left out", Node{"iq", {{"id", ""}}, {}}, "00f8011e", Node{"iq"}},
      {"JID attr", Node{"iq", {{"to", types::ServerJID}}, {}}, "00f8031e0efa0003", std::nullopt},
      {"int and bool attrs", Node{"iq", {{"t", 7}, {"v", false}}, {}}, "00f8051e1d9636ed9d",
       Node{"iq", {{"t", "7"}, {"v", "false"}}, {}}},
      {"tag 0 ignores the rest", Node{"0", {{"id", "1"}}, std::string("x")}, "00f800", std::nullopt},
      {"empty child list is absent", withContent(std::vector<Node>{}), "00f8021e00", Node{"iq"}},
  };
}

class Codec : public ::testing::TestWithParam<CodecCase> {};

// Decoding starts from the expected hex and not from the encoder's output, so an encoder and
// decoder that share the same mistake cannot cancel each other out.
TEST_P(Codec, EncodesAndDecodes) {
  const auto& c = GetParam();
  EXPECT_EQ(encodeHex(c.node), c.hex);
  // The bytes are 00 f8 00, and a list of size 0 is rejected by Unmarshal as an invalid node.
  if (c.node.Tag == "0") return;  // written as an empty list, which is not a node
  auto back = decodeFrame(unhex(c.hex));
  ASSERT_TRUE(back) << back.error().Message();
  // The XML comparison comes first because its failure output is readable. It cannot replace the
  // comparison below: text "hi!" and the bytes of "hi!" render alike but are different contents.
  EXPECT_EQ(back->XMLString(), c.decoded.value_or(c.node).XMLString());
  EXPECT_EQ(*back, c.decoded.value_or(c.node));
}

// gtest accepts only letters, digits and underscores in these names and needs them unique. "nibble
// with - and ." becomes "nibble_with___and__", so two case names that differ only in punctuation
// would clash.
INSTANTIATE_TEST_SUITE_P(Cases, Codec, ::testing::ValuesIn(codecCases()), [](const auto& p) {
  std::string n = p.param.name;
  for (char& ch : n) {
    // The cast matters because passing a negative char to isalnum is undefined behaviour.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

// Checks both sides of each switch in length encoding. Up to 255 bytes the length takes one byte
// after fc, up to 2^20 - 1 it takes three after fd, and from 2^20 on four after fe, high byte
// first.
TEST(Codec, RawLengthHeaders) {
  struct Case {
    std::size_t size;
    std::string header;
  };
  const Case cases[] = {
      {255, "fcff"},
      {256, "fd000100"},
      {(1u << 20) - 1, "fd0fffff"},
      {1u << 20, "fe00100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto out = Marshal(withContent(bytesOf(c.size)));
    ASSERT_TRUE(out);
    // Four bytes precede the header: the flag 00, then f8 02 1e. `header` is hex, so half its
    // length is its byte count: for 256 bytes of content the frame is 4 + 4 + 256 = 264 bytes.
    ASSERT_EQ(out->size(), 4 + c.header.size() / 2 + c.size);
    EXPECT_EQ(HexEncode(ByteView(*out).subspan(4, c.header.size() / 2)), c.header);
    // This moves the frame away, so the checks on its size and header have to come before it.
    auto back = decodeFrame(std::move(*out));
    ASSERT_TRUE(back) << back.error().Message();
    ASSERT_NE(back->ContentBytes(), nullptr);
    EXPECT_EQ(*back->ContentBytes(), bytesOf(c.size));
  }
}

// A list of up to 255 items has a one-byte size after f8, and a longer one a two-byte size after
// f9, high byte first. The child list starts at offset 4, after the flag byte and the outer f8 02
// 1e.
TEST(Codec, ListSizes) {
  struct Case {
    std::size_t n;
    std::string header;
  };
  const Case cases[] = {{1, "f801"}, {255, "f8ff"}, {256, "f90100"}, {65535, "f9ffff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto out = Marshal(withContent(children(c.n)));
    ASSERT_TRUE(out);
    EXPECT_EQ(HexEncode(ByteView(*out).subspan(4, c.header.size() / 2)), c.header);
    auto back = decodeFrame(std::move(*out));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->GetChildren().size(), c.n);
  }
  // 65535 is the largest size that two bytes can hold, so one more child must make Marshal fail
  // and not wrap round to 0.
  auto tooMany = Marshal(withContent(children(65536)));
  EXPECT_FALSE(tooMany);
}

TEST(Codec, NodeListSize) {
  // Tag, two attributes and a node-list content make a list of 6.
  auto out = Marshal(Node{"iq", {{"id", "1"}, {"type", "get"}}, children(2)});
  ASSERT_TRUE(out);
  EXPECT_EQ(HexEncode(ByteView(*out).first(3)), "00f806");
}

// One malformed body and the exact message it must produce. Positions in the messages count bytes
// already consumed: f8 05 1e 08 ends where a value is due, so the error is at position 4.
struct DecodeErrCase {
  std::string name;
  std::string hex;  // input to Unmarshal
  std::string err;
  // Null when the row has no sentinel to match and only the message is compared.
  const Error* sentinel;
};

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Each level is five bytes: an "iq" whose content is a list of one node (f8 02 1e f8 01). The
// innermost node has no content, so the result holds depth + 1 nodes in all.
std::string nested(int depth) {
  std::string h;
  for (int i = 0; i < depth; ++i) h += "f8021ef801";
  return h + "f8011e";
}

class DecodeErrors : public ::testing::TestWithParam<DecodeErrCase> {};

// If decoding succeeds against expectation, the failure output shows the node that came out. The
// message is compared in full, so a change of wording or position in the decoder has to be carried
// over to the table.
TEST_P(DecodeErrors, FailCleanly) {
  const auto& c = GetParam();
  auto got = Unmarshal(unhex(c.hex));
  ASSERT_FALSE(got) << got->XMLString();
  EXPECT_EQ(got.error().Message(), c.err);
  if (c.sentinel != nullptr) {
    EXPECT_TRUE(is(got.error(), *c.sentinel));
  }
}

// The oversized lengths must fail as soon as they are read: fe 7fffffff claims 2147483647 bytes
// and the error is at position 8, right after the length. A JID inside a JID is refused at the
// first inner one, position 4 after f8 02 1e fa, so a chain of 10000 does not recurse. Node
// nesting stops at 128 levels of five bytes each, hence position 640. In ff 80 the odd flag is set
// with no bytes to drop a half from.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeErrors,
    ::testing::Values(
        DecodeErrCase{"empty", "", "unexpected end of input at position 0", &ErrEndOfInput},
        DecodeErrCase{"list size cut", "f8", "unexpected end of input at position 1", &ErrEndOfInput},
        DecodeErrCase{"attrs cut", "f8051e08", "unexpected end of input at position 4", &ErrEndOfInput},
        DecodeErrCase{"children cut", "f8021ef802f8011e", "unexpected end of input at position 8",
                      &ErrEndOfInput},
        DecodeErrCase{"bytes past end", "f8021efc0561", "unexpected end of input at position 5",
                      &ErrEndOfInput},
        DecodeErrCase{"huge Binary32", "f8021efe7fffffff", "unexpected end of input at position 8",
                      &ErrEndOfInput},
        DecodeErrCase{"huge Binary20", "f8021efd0fffff", "unexpected end of input at position 7",
                      &ErrEndOfInput},
        DecodeErrCase{"packed past end", "f8021eff05", "unexpected end of input at position 5",
                      &ErrEndOfInput},
        DecodeErrCase{"unknown list tag", "f0", "readListSize with unknown tag 240 at position 1", nullptr},
        DecodeErrCase{"invalid token 240", "f801f0", "invalid token with tag 240 at position 3",
                      &ErrInvalidToken},
        DecodeErrCase{"invalid token 246", "f8021ef6", "invalid token with tag 246 at position 4",
                      &ErrInvalidToken},
        DecodeErrCase{"size 0", "f8000b", "invalid node", &ErrInvalidNode},
        DecodeErrCase{"empty tag", "f801ff00", "invalid node", &ErrInvalidNode},
        DecodeErrCase{"absent tag", "f80100", "invalid node: tag of kind <nil> at position 3",
                      &ErrInvalidNode},
        DecodeErrCase{"JID key", "f8031efa000308", "non-string key at position 6 (types.JID): s.whatsapp.net",
                      &ErrNonStringKey},
        DecodeErrCase{"list key", "f8031ef8000b", "non-string key at position 5 ([]binary.Node): [0 nodes]",
                      &ErrNonStringKey},
        DecodeErrCase{"packed odd flag, no bytes", "f8021eff80",
                      "packed text with odd length flag but no bytes at position 5", nullptr},
        DecodeErrCase{"bad nibble", "f8021eff01c0", "unpackNibble with value 12", nullptr},
        DecodeErrCase{"JID without server", "f8021efa0000",
                      "invalid JID type: user <nil> and server <nil> at position 6", &ErrInvalidJIDType},
        DecodeErrCase{"JID with list user", "f8021efaf80003",
                      "invalid JID type: nested JID or list at position 4", &ErrInvalidJIDType},
        DecodeErrCase{"chain of JIDs", "f8021e" + repeat("fa", 10000),
                      "invalid JID type: nested JID or list at position 4", &ErrInvalidJIDType},
        DecodeErrCase{"chain of device JIDs", "f8021e" + repeat("f70102", 5000),
                      "invalid JID type: nested JID or list at position 6", &ErrInvalidJIDType},
        DecodeErrCase{"device JID without user", "f8021ef7010200",
                      "invalid JID type: device JID user of kind <nil> at position 7", &ErrInvalidJIDType},
        DecodeErrCase{"leftover", "f8011e0102", "2 leftover bytes after decoding", nullptr},
        DecodeErrCase{"too deep", nested(200), "nodes nested deeper than 128 at position 640", nullptr}));

// The wire may carry attributes in any order and may repeat a key; the decoded node keeps one
// value per key (the last one sent), in key order, and so encodes in key order.
TEST(Codec, AttributesFromTheWire) {
  // Each row is decoded, checked for key order and then encoded again, which shows the normalised
  // form.
  struct Case {
    std::string name;
    std::string hex;  // input to Unmarshal: "iq" (1e) and its attributes; 08 id, 04 type, 0e to
    std::string xml;
    std::string reencoded;  // Marshal of the decoded node
  };
  // The size 0x51 is 81: the tag plus 40 keys and 40 values.
  std::string manyHex = "f8511e";  // tag and 40 attributes "k39".."k00", each with value "v"
  std::string manyXML = "<iq";
  // Counts down so that the keys arrive in exactly the reverse of their final order. For i = 39 it
  // appends fc 03 6b 33 39, the raw text "k39", and fc 01 76, the raw text "v".
  for (int i = 39; i >= 0; --i)
    manyHex += fmt::format("fc036b{:02x}{:02x}fc0176", '0' + i / 10, '0' + i % 10);
  for (int i = 0; i < 40; ++i) manyXML += fmt::format(" k{:02}=\"v\"", i);
  manyXML += "/>";
  // Value tokens here are 35 for "1", 33 for "2" and 31 for "get". In 08 35 04 31 08 33 the id is
  // sent twice, so "2" replaces "1" although type stands between them. The byte 00 as a value
  // means absent: it neither creates an attribute nor removes an earlier one, so 08 35 08 00 keeps
  // id="1".
  const Case cases[] = {
      {"in order", "f8051e08350431", R"(<iq id="1" type="get"/>)", "00f8051e08350431"},
      {"reversed", "f8051e04310835", R"(<iq id="1" type="get"/>)", "00f8051e08350431"},
      {"middle goes between", "f8071e0e0304310835", R"(<iq id="1" to="s.whatsapp.net" type="get"/>)",
       "00f8071e08350e030431"},
      {"repeat takes the later", "f8051e08350833", R"(<iq id="2"/>)", "00f8031e0833"},
      {"repeat out of order", "f8071e083504310833", R"(<iq id="2" type="get"/>)", "00f8051e08330431"},
      {"absent repeat keeps the earlier", "f8051e08350800", R"(<iq id="1"/>)", "00f8031e0835"},
      {"absent alone is no attribute", "f8031e0800", "<iq/>", "00f8011e"},
      {"JID among texts", "f8071e0431080e0efa0003", R"(<iq id="to" to="s.whatsapp.net" type="get"/>)",
       "00f8071e080e0efa00030431"},
      {"40 reversed", manyHex, manyXML, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Unmarshal(unhex(c.hex));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->XMLString(), c.xml);
    // Comparing strictly against the previous key proves both the order and the absence of
    // duplicates. The lookup in the loop makes sure that a key seen by iteration can also be found
    // by name.
    std::string prev;
    for (const auto& [k, v] : got->Attrs) {
      EXPECT_LT(prev, k);
      EXPECT_TRUE(got->Attrs.contains(k));
      prev = k;
    }
    // The 40-key row leaves this empty and relies on the round trip below.
    if (!c.reencoded.empty()) {
      EXPECT_EQ(encodeHex(*got), c.reencoded);
    }
    // A node that has been put in order once must survive another encode and decode unchanged.
    auto again = decodeFrame(*Marshal(*got));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, *got);
  }
}

// The counterpart of the "too deep" case: nested(MaxNestingDepth - 1) holds exactly
// MaxNestingDepth nodes, the deepest tree that is still accepted.
TEST(Codec, NestingWithinLimitDecodes) {
  auto got = Unmarshal(unhex(nested(MaxNestingDepth - 1)));
  ASSERT_TRUE(got) << got.error().Message();
  // Walks down by pointer without copying, which works because `got` stays alive and unchanged.
  // The count starts at 1 for the root.
  const Node* n = &*got;
  int depth = 1;
  while (!n->GetChildren().empty()) {
    n = &n->GetChildren()[0];
    ++depth;
  }
  EXPECT_EQ(depth, MaxNestingDepth);
}

TEST(Codec, DecodedBytesShareTheFrame) {
  Node n = withContent(bytesOf(1000, 0x11));
  n.Content = std::vector<Node>{Node{"enc", {{"v", "2"}}, bytesOf(1000, 0x11)}};
  auto frame = Marshal(n);
  ASSERT_TRUE(frame);
  // Holding the frame in a SharedBytes gives the test a handle to compare with. The frame is
  // uncompressed, so its body can be a view into the same buffer; an inflated body would need a
  // buffer of its own.
  SharedBytes input(std::move(*frame));
  auto body = Unpack(input);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->SharesBufferWith(input));
  std::optional<Node> got;
  {
    auto r = Unmarshal(*body);
    ASSERT_TRUE(r) << r.error().Message();
    // The result object ends with this scope, leaving `got` as the only owner of the decoded tree.
    got = std::move(*r);
  }
  const SharedBytes* content = got->GetChildren()[0].ContentBytes();
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->SharesBufferWith(input));
  // Together with the next check this shows that the content lies within the original frame.
  EXPECT_GE(content->data(), input.data());
  EXPECT_LE(content->end(), input.end());
  // The content outlives every other handle on the frame.
  input = SharedBytes();
  body = SharedBytes();
  EXPECT_EQ(*content, bytesOf(1000, 0x11));
}

// compressBound gives the largest size the output can need, and compress2 then overwrites `len`
// with the size really used. Without the resize, unused bytes would trail the stream. Level 1
// favours speed, which helps with the multi-megabyte inputs.
Bytes zlibCompress(ByteView data) {
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  Bytes out(len);
  EXPECT_EQ(compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), 1), Z_OK);
  out.resize(len);
  return out;
}

// Bit 0x02 of the flag byte marks the rest of the frame as a zlib stream.
Bytes compressedFrame(ByteView body) { return Concat(Bytes{0x02}, zlibCompress(body)); }

TEST(Unpack, Frames) {
  auto node = Marshal(Node{"iq", {{"id", "1"}}, std::string("message")});
  ASSERT_TRUE(node);
  // Drops the flag byte so that the same body can be put behind other flags.
  const Bytes body(node->begin() + 1, node->end());
  const Bytes z = zlibCompress(body);

  struct Case {
    const char* name;
    Bytes frame;
    std::optional<Bytes> body;
    std::string err;
  };
  // 0x05 has bit 0x02 clear, so its body is taken as plain. 78 bb passes the zlib header check
  // (0x78bb is divisible by 31) but has bit 0x20 set, which asks for a preset dictionary. Cutting
  // three bytes hits only the four-byte Adler-32 checksum at the end, so a stream with complete
  // data must still fail. In 78 01 07 the low bits of 07 announce a final block of the reserved
  // type 3.
  const Case cases[] = {
      {"plain", Concat(Bytes{0x00}, body), body, ""},
      {"other flag bits are ignored", Concat(Bytes{0x05}, body), body, ""},
      {"compressed", compressedFrame(body), body, ""},
      {"empty", Bytes{}, std::nullopt, "empty payload"},
      {"no zlib header", Bytes{0x02, 0x78}, std::nullopt, "failed to create zlib reader: unexpected EOF"},
      {"bad zlib header", Bytes{0x02, 0x00, 0x00, 0x01}, std::nullopt,
       "failed to create zlib reader: zlib: invalid header"},
      {"preset dictionary", Bytes{0x02, 0x78, 0xBB, 0x00}, std::nullopt,
       "failed to create zlib reader: zlib: invalid dictionary"},
      {"truncated stream", Concat(Bytes{0x02}, ByteView(z).first(z.size() - 3)), std::nullopt,
       "unexpected EOF"},
      {"reserved block type", Bytes{0x02, 0x78, 0x01, 0x07}, std::nullopt, "zlib: invalid block type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Unpack(c.frame);
    if (c.body) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ToBytes(), *c.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// The limit itself is allowed and one byte more is not. Zeros compress very well, so a small frame
// reaches the limit, which is why the check has to be on the inflated size.
TEST(Unpack, DecompressedSizeIsCapped) {
  const Bytes atLimit(MaxDecompressedSize, 0);
  auto ok = Unpack(compressedFrame(atLimit));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), MaxDecompressedSize);

  const Bytes bomb(MaxDecompressedSize + 1, 0);
  auto got = Unpack(compressedFrame(bomb));
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrDecompressedTooLarge));
  EXPECT_EQ(got.error().Message(), "decompressed frame larger than 16777216 bytes");
}

TEST(Token, Tables) {
  namespace tk = token;
  EXPECT_EQ(tk::SingleByteTokens[0], "");
  // Looking up each text must lead back to its own index, so a duplicate entry in the table would
  // fail here. Index 0 is left out because the empty text has no token.
  for (std::size_t i = 1; i < tk::SingleByteTokens.size(); ++i) {
    ASSERT_EQ(tk::IndexOfSingleToken(tk::SingleByteTokens[i]), i) << tk::SingleByteTokens[i];
  }
  for (std::size_t d = 0; d < 4; ++d) {
    for (std::size_t i = 0; i < 256; ++i) {
      auto idx = tk::IndexOfDoubleByteToken(tk::DoubleByteTokens[d][i]);
      ASSERT_TRUE(idx) << d << "/" << i;
      ASSERT_EQ(idx->Dictionary, d);
      ASSERT_EQ(idx->Index, i);
      // No text may be in both the single-byte table and a dictionary, so a text has just one
      // token form.
      EXPECT_FALSE(tk::IndexOfSingleToken(tk::DoubleByteTokens[d][i])) << d << "/" << i;
    }
  }
  EXPECT_FALSE(tk::IndexOfSingleToken(""));
  EXPECT_EQ(tk::SingleByteTokens[220].size(), 10u);

  // The round trips above would still pass if entries were swapped or shifted. These rows tie
  // texts to fixed positions, which both ends of a connection must agree on.
  struct Spot {
    int dict;  // -1 for the single-byte table
    int index;
    std::string_view text;
  };
  // Dictionary 1, index 157 is the "false" that the codec cases expect as ed 9d: ec to ef select
  // dictionaries 0 to 3, and 9d is 157.
  const Spot spots[] = {{-1, 3, types::DefaultUserServer},
                        {-1, 19, types::GroupServer},
                        {-1, 11, "message"},
                        {-1, 235 - 1, "token_id"},
                        {0, 0 + 1, "relay"},
                        {0, 255, "video_duration"},
                        {1, 157, "false"},
                        {1, 255, "invalid"},
                        {2, 255, "fwd_ui_start_ts"},
                        {3, 249, "interruption"}};
  for (const auto& s : spots) {
    std::string_view got = s.dict < 0 ? tk::SingleByteTokens[static_cast<std::size_t>(s.index)]
                                      : *tk::GetDoubleToken(s.dict, s.index);
    EXPECT_EQ(got, s.text) << s.dict << "/" << s.index;
  }
  // The dictionary number and the index are checked separately, each with its own message; "4-0"
  // is dictionary 4, index 0.
  EXPECT_EQ(tk::GetDoubleToken(4, 0).error().Message(), "index out of double byte token bounds 4-0");
  EXPECT_EQ(tk::GetDoubleToken(0, 256).error().Message(),
            "index out of double byte token index 256 bounds 256");
}

}  // namespace
}  // namespace zindle::binary
