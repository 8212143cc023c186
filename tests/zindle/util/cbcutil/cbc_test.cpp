/*
 * Runs Encrypt and Decrypt against the Wycheproof AES-CBC vectors, then against inputs of the
 * wrong size. The vectors are read from the directory that QM_SHARED_DIR names, and refusals are
 * expected as results without a value.
 */
#include "zindle/util/cbcutil/cbc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_env.h"

namespace zindle::cbcutil {
namespace {

Bytes hex(const nlohmann::json& v) { return HexDecode(v.get<std::string>()).value(); }

// Wycheproof's AES-256 group: valid cases must round-trip to the listed ciphertext; invalid ones
// (bad padding, wrong lengths) must be refused on decryption.
TEST(CBC, WycheproofAES256) {
  std::ifstream in(testenv::Path("QM_SHARED_DIR") + "/vectors/aes/wycheproof-aes_cbc_pkcs5_test.json");
  auto doc = nlohmann::json::parse(in);
  int seen = 0;
  for (const auto& group : doc["testGroups"]) {
    // keySize is in bits, so this keeps the groups with 32-byte keys.
    if (group["keySize"] != 256) continue;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      ++seen;
      auto key = hex(t["key"]);
      auto iv = hex(t["iv"]);
      auto msg = hex(t["msg"]);
      auto ct = hex(t["ct"]);
      auto dec = Decrypt(key, iv, ct);
      if (t["result"] == "valid") {
        auto enc = Encrypt(key, iv, msg);
        ASSERT_TRUE(enc.has_value());
        EXPECT_EQ(*enc, ct);
        ASSERT_TRUE(dec.has_value());
        EXPECT_EQ(*dec, msg);
      } else {
        EXPECT_FALSE(dec.has_value());
      }
    }
  }
  // An exact count, since a loop that skipped its cases would otherwise pass.
  EXPECT_EQ(seen, 72);
}

TEST(CBC, RejectsWrongSizes) {
  Bytes key(32, 1);
  Bytes iv(16, 2);
  // Each case breaks one length. Padding gives even an empty message a whole 16-byte block, so an
  // empty ciphertext cannot be valid, and 17 bytes is one block and a stray byte.
  struct Case {
    const char* name;
    Bytes key, iv, data;
  } cases[] = {
      {"short key", Bytes(16, 1), iv, Bytes(16)},
      {"short iv", key, Bytes(12, 2), Bytes(16)},
      {"empty ciphertext", key, iv, Bytes{}},
      {"partial block", key, iv, Bytes(17)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decrypt(c.key, c.iv, c.data).has_value());
  }
  // Three bytes are a proper message, as padding fills the block; the 31-byte key is what must be
  // refused.
  EXPECT_FALSE(Encrypt(Bytes(31), iv, Bytes(3)).has_value());
}

}  // namespace
}  // namespace zindle::cbcutil
