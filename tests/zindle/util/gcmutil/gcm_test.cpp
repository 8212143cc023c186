#include "zindle/util/gcmutil/gcm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_env.h"

namespace zindle::gcmutil {
namespace {

Bytes hex(const nlohmann::json& v) { return HexDecode(v.get<std::string>()).value(); }

// Every Wycheproof group with a full 16-byte tag: valid cases encrypt to ct||tag and decrypt
// back; invalid ones (forged tags, modified ciphertexts) are refused.
TEST(GCM, WycheproofFullTagGroups) {
  std::ifstream in(testenv::Path("QM_SHARED_DIR") + "/vectors/aes/wycheproof-aes_gcm_test.json");
  auto doc = nlohmann::json::parse(in);
  int valid = 0;
  int invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    if (group["tagSize"] != 128) continue;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      auto key = hex(t["key"]);
      auto iv = hex(t["iv"]);
      auto aad = hex(t["aad"]);
      auto msg = hex(t["msg"]);
      auto sealed = Concat(hex(t["ct"]), hex(t["tag"]));
      auto dec = Decrypt(key, iv, sealed, aad);
      if (iv.size() > 128) {
        // OpenSSL's GCM takes IVs up to 128 bytes; longer ones must fail cleanly.
        EXPECT_FALSE(dec.has_value());
        EXPECT_FALSE(Encrypt(key, iv, msg, aad).has_value());
        continue;
      }
      if (t["result"] == "valid") {
        ++valid;
        auto enc = Encrypt(key, iv, msg, aad);
        ASSERT_TRUE(enc.has_value());
        EXPECT_EQ(*enc, sealed);
        ASSERT_TRUE(dec.has_value());
        EXPECT_EQ(*dec, msg);
      } else {
        ++invalid;
        EXPECT_FALSE(dec.has_value());
      }
    }
  }
  EXPECT_GT(valid, 100);
  EXPECT_GT(invalid, 50);
}

TEST(GCM, RejectsBadInputs) {
  Bytes key(32, 7);
  Bytes iv(12, 9);
  EXPECT_FALSE(Decrypt(key, iv, Bytes(15), {}).has_value());
  EXPECT_FALSE(Encrypt(Bytes(20), iv, Bytes(3), {}).has_value());
  EXPECT_FALSE(Encrypt(key, Bytes{}, Bytes(3), {}).has_value());
  auto sealed = Encrypt(key, iv, ToBytes("hello"), ToBytes("ad")).value();
  EXPECT_FALSE(Decrypt(key, iv, sealed, ToBytes("other ad")).has_value());
}

}  // namespace
}  // namespace zindle::gcmutil
