/*
 * Checks HKDF-SHA256 against the RFC 5869 and Wycheproof vectors, read as JSON from the shared
 * directory, and checks that the form writing into a caller's buffer agrees with the one that
 * allocates.
 */
#include "zindle/util/hkdfutil/hkdf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_env.h"

namespace zindle::hkdfutil {
namespace {

nlohmann::json load(const std::string& name) {
  std::ifstream in(testenv::Path("QM_SHARED_DIR") + "/vectors/hkdf/" + name);
  return nlohmann::json::parse(in);
}

Bytes hex(const nlohmann::json& v) { return HexDecode(v.get<std::string>()).value(); }

TEST(HKDF, RFC5869Cases) {
  auto doc = load("rfc5869-sha256.json");
  // Indexing a missing name in a json object that is not const adds a null, which counts as empty,
  // so this also catches a renamed list.
  ASSERT_FALSE(doc["cases"].empty());
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["id"].get<std::string>());
    auto okm = SHA256(hex(c["ikm"]), hex(c["salt"]), hex(c["info"]), c["length"].get<std::size_t>());
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(HexEncode(*okm), c["okm"].get<std::string>());
  }
}

TEST(HKDF, WycheproofCases) {
  auto doc = load("wycheproof-hkdf_sha256_test.json");
  int valid = 0;
  int invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      auto okm = SHA256(hex(t["ikm"]), hex(t["salt"]), hex(t["info"]), t["size"].get<std::size_t>());
      // Only "invalid" expects a refusal; with any other result word the output must match.
      if (t["result"] == "invalid") {
        EXPECT_FALSE(okm.has_value());
        ++invalid;
      } else {
        ASSERT_TRUE(okm.has_value());
        EXPECT_EQ(HexEncode(*okm), t["okm"].get<std::string>());
        ++valid;
      }
    }
  }
  // Exact counts show that both branches ran over the whole file.
  EXPECT_EQ(valid, 83);
  EXPECT_EQ(invalid, 3);
}

TEST(HKDF, IntoBufferMatchesAllocatingForm) {
  auto want = SHA256(ToBytes("key"), {}, ToBytes("info"), 80);
  ASSERT_TRUE(want.has_value());
  // The buffer's size sets the length to derive. 80 bytes is two 32-byte SHA-256 blocks and half
  // of a third, so both the joining and the final cut are compared.
  Bytes out(80);
  ASSERT_TRUE(SHA256Into(ToBytes("key"), {}, ToBytes("info"), out).has_value());
  EXPECT_EQ(out, *want);
}

}  // namespace
}  // namespace zindle::hkdfutil
