#include <gtest/gtest.h>

#include <string>

#include "zindle/base/bytes.h"
#include "zindle/binary/proto/def.pb.h"

namespace zindle::proto {
namespace {

std::string hex(const std::string& s) { return HexEncode(AsBytes(s)); }

// The expected bytes are written out by hand from the field numbers and wire types, so a wrong
// number, label or scalar type in the schema changes them.
TEST(Proto, HandshakeMessageWireForm) {
  HandshakeMessage msg;
  msg.mutable_clienthello()->set_ephemeral("ab");
  msg.mutable_clienthello()->set_payload("c");
  msg.mutable_clientfinish()->set_static_("s");
  const std::string wire = msg.SerializeAsString();
  // 2:LEN{1:"ab", 3:"c"}  4:LEN{1:"s"}
  EXPECT_EQ(hex(wire),
            "1207"
            "0a026162"
            "1a0163"
            "2203"
            "0a0173");

  HandshakeMessage back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.clienthello().ephemeral(), "ab");
  EXPECT_FALSE(back.clienthello().has_static_());
  EXPECT_FALSE(back.has_serverhello());
  EXPECT_EQ(back.clientfinish().static_(), "s");
}

TEST(Proto, ClientPayloadWireFormAndCopy) {
  ClientPayload p;
  p.set_username(1);
  p.set_passive(false);  // presence: an explicit false is still sent
  p.set_sessionid(-2);
  p.set_connecttype(ClientPayload::WIFI_UNKNOWN);
  p.add_shards(3);
  p.add_shards(4);
  p.mutable_useragent()->mutable_appversion()->set_primary(2);
  p.mutable_useragent()->set_platform(ClientPayload::UserAgent::WEB);
  p.mutable_devicepairingdata()->set_ekeytype("\x05");
  const std::string wire = p.SerializeAsString();
  EXPECT_EQ(hex(wire),
            "0801"  // 1 username varint
            "1800"  // 3 passive false
            "2a06"
            "080e"
            "12020802"    // 5 userAgent{1 platform WEB=14, 2 appVersion{1:2}}
            "4dfeffffff"  // 9 sessionId sfixed32 -2
            "6001"        // 12 connectType
            "7003"
            "7004"  // 14 shards, not packed
            "9a0103"
            "120105");  // 19 devicePairingData{2 eKeytype}
  ClientPayload back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_TRUE(back.has_passive());
  EXPECT_FALSE(back.has_pushname());
  EXPECT_EQ(back.sessionid(), -2);
  ASSERT_EQ(back.shards_size(), 2);
  EXPECT_EQ(back.shards(1), 4);

  // Deep copy: changing the copy leaves the original alone.
  ClientPayload copy = back;
  copy.mutable_useragent()->mutable_appversion()->set_primary(9);
  EXPECT_EQ(back.useragent().appversion().primary(), 2u);
}

TEST(Proto, MessageWithImageWireForm) {
  Message m;
  auto* img = m.mutable_imagemessage();
  img->set_url("u");
  img->set_filelength(300);
  img->set_mediakey("k");
  img->set_jpegthumbnail("t");
  img->set_mediakeytimestamp(-1);
  m.mutable_messagecontextinfo()->mutable_devicelistmetadata()->add_recipientkeyindexes(7);
  const std::string wire = m.SerializeAsString();
  EXPECT_EQ(hex(wire),
            "1a18"                    // 3 imageMessage, 24 bytes
            "0a0175"                  // 1 url
            "28ac02"                  // 5 fileLength 300
            "42016b"                  // 8 mediaKey
            "60ffffffffffffffffff01"  // 12 mediaKeyTimestamp int64 -1
            "820101"
            "74"  // 16 jpegThumbnail
            "9a0204"
            "0a025007");  // 35 messageContextInfo{1 deviceListMetadata{10: 7}}
  Message back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.imagemessage().filelength(), 300u);
  EXPECT_EQ(back.imagemessage().jpegthumbnail(), "t");
  EXPECT_FALSE(back.has_conversation());
}

TEST(Proto, OpaqueAndUnknownContentSurvivesRoundTrip) {
  // ImageMessage with 17 contextInfo{5: "x"} (opaque type), an unknown field 99, and an
  // enumeration number without a name in VideoMessage.gifAttribution (19 = 7).
  const std::string image = std::string("\x8a\x01\x03\x2a\x01x", 6) + std::string("\x98\x06\x01", 3);
  ImageMessage img;
  ASSERT_TRUE(img.ParseFromString(image));
  EXPECT_TRUE(img.has_contextinfo());
  EXPECT_EQ(img.SerializeAsString(), image);

  const std::string video("\x98\x01\x07", 3);
  VideoMessage vid;
  ASSERT_TRUE(vid.ParseFromString(video));
  EXPECT_EQ(vid.SerializeAsString(), video);
}

TEST(Proto, MalformedInputFailsToParse) {
  const std::string cases[] = {
      std::string("\x12\x05\x0a\x01", 4),  // length beyond the end
      std::string("\x0f", 1),              // field 1 with wire type 7
      std::string("\x08", 1),              // varint cut off
  };
  for (const auto& c : cases) {
    HandshakeMessage m;
    EXPECT_FALSE(m.ParseFromString(c)) << hex(c);
  }
  // A missing required field is a decoding failure too.
  HistorySync hs;
  EXPECT_FALSE(hs.ParseFromString(std::string("\x28\x01", 2)));
}

}  // namespace
}  // namespace zindle::proto
