#include "zindle/socket/noise_handshake.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_env.h"

namespace zindle::socket {
namespace {

using json = nlohmann::json;

json load(const std::string& rel) {
  std::ifstream in(testenv::Path("QM_SHARED_DIR") + "/vectors/noise/" + rel);
  EXPECT_TRUE(in.good()) << rel;
  return json::parse(in);
}

Bytes hex(const json& v) {
  auto r = HexDecode(v.get<std::string>());
  EXPECT_TRUE(r);
  return r ? *r : Bytes{};
}

Bytes pub(const Bytes& priv) {
  auto p = X25519Public(priv);
  EXPECT_TRUE(p);
  return Bytes(p->begin(), p->end());
}

Bytes cat(ByteView a, ByteView b) { return Concat(a, b); }

// Drives both sides of Noise XX with the symmetric-state operations in the framework's order and
// checks every handshake message, the handshake hash, the split keys and the transport messages.
void replay(const json& v, const json* split) {
  const Bytes prologue = hex(v["init_prologue"]);
  ASSERT_EQ(prologue, hex(v["resp_prologue"]));
  const Bytes is = hex(v["init_static"]), ie = hex(v["init_ephemeral"]);
  const Bytes rs = hex(v["resp_static"]), re = hex(v["resp_ephemeral"]);
  const Bytes isPub = pub(is), iePub = pub(ie), rsPub = pub(rs), rePub = pub(re);
  const auto& msgs = v["messages"];
  ASSERT_GE(msgs.size(), 3u);

  NoiseHandshake init, resp;
  init.Start(NoiseStartPattern, prologue);
  resp.Start(NoiseStartPattern, prologue);

  // -> e (no key yet: the payload travels in the clear and only enters the hash)
  Bytes p0 = hex(msgs[0]["payload"]);
  init.Authenticate(iePub);
  init.Authenticate(p0);
  EXPECT_EQ(HexEncode(cat(iePub, p0)), msgs[0]["ciphertext"].get<std::string>());
  resp.Authenticate(iePub);
  resp.Authenticate(p0);

  // <- e, ee, s, es
  Bytes p1 = hex(msgs[1]["payload"]);
  resp.Authenticate(rePub);
  ASSERT_TRUE(resp.MixSharedSecretIntoKey(re, iePub));
  auto encStatic = resp.Encrypt(rsPub);
  ASSERT_TRUE(encStatic);
  ASSERT_TRUE(resp.MixSharedSecretIntoKey(rs, iePub));
  auto encP1 = resp.Encrypt(p1);
  ASSERT_TRUE(encP1);
  Bytes m1 = Concat(rePub, *encStatic, *encP1);
  EXPECT_EQ(HexEncode(m1), msgs[1]["ciphertext"].get<std::string>());

  init.Authenticate(ByteView(m1).first(32));
  ASSERT_TRUE(init.MixSharedSecretIntoKey(ie, rePub));
  auto gotStatic = init.Decrypt(ByteView(m1).subspan(32, 48));
  ASSERT_TRUE(gotStatic);
  EXPECT_EQ(*gotStatic, rsPub);
  ASSERT_TRUE(init.MixSharedSecretIntoKey(ie, *gotStatic));
  auto gotP1 = init.Decrypt(ByteView(m1).subspan(80));
  ASSERT_TRUE(gotP1);
  EXPECT_EQ(*gotP1, p1);

  // -> s, se
  Bytes p2 = hex(msgs[2]["payload"]);
  auto encIS = init.Encrypt(isPub);
  ASSERT_TRUE(encIS);
  ASSERT_TRUE(init.MixSharedSecretIntoKey(is, rePub));
  auto encP2 = init.Encrypt(p2);
  ASSERT_TRUE(encP2);
  Bytes m2 = Concat(*encIS, *encP2);
  EXPECT_EQ(HexEncode(m2), msgs[2]["ciphertext"].get<std::string>());

  auto gotIS = resp.Decrypt(ByteView(m2).first(48));
  ASSERT_TRUE(gotIS);
  EXPECT_EQ(*gotIS, isPub);
  ASSERT_TRUE(resp.MixSharedSecretIntoKey(re, *gotIS));
  auto gotP2 = resp.Decrypt(ByteView(m2).subspan(48));
  ASSERT_TRUE(gotP2);
  EXPECT_EQ(*gotP2, p2);

  EXPECT_EQ(init.Hash(), resp.Hash());
  if (v.contains("handshake_hash")) {
    EXPECT_EQ(HexEncode(init.Hash()), v["handshake_hash"].get<std::string>());
  }
  auto keys = init.SplitKeys();
  ASSERT_TRUE(keys);
  if (split != nullptr) {
    EXPECT_EQ(HexEncode(init.Salt()), (*split)["final_chaining_key"].get<std::string>());
    EXPECT_EQ(HexEncode((*keys)[0]), (*split)["split_k1_initiator_to_responder"].get<std::string>());
    EXPECT_EQ(HexEncode((*keys)[1]), (*split)["split_k2_responder_to_initiator"].get<std::string>());
  }

  auto i2r = AesGcm::New((*keys)[0]);
  auto r2i = AesGcm::New((*keys)[1]);
  ASSERT_TRUE(i2r && r2i);
  std::uint32_t nI = 0, nR = 0;
  for (std::size_t i = 3; i < msgs.size(); ++i) {
    bool fromInit = msgs[i]["sender"] == "initiator";
    auto& cipher = fromInit ? *i2r : *r2i;
    std::uint32_t& n = fromInit ? nI : nR;
    auto sealed = cipher.Seal(NoiseNonce(n), hex(msgs[i]["payload"]), {});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(HexEncode(*sealed), msgs[i]["ciphertext"].get<std::string>()) << "transport message " << i;
    auto opened = cipher.Open(NoiseNonce(n), *sealed, {});
    ASSERT_TRUE(opened);
    ++n;
  }
}

TEST(NoiseHandshake, PublishedVectors) {
  json combined = load("Noise_XX_25519_AESGCM_SHA256.combined.json");
  json splits = load("Noise_XX_25519_AESGCM_SHA256.derived-split-keys.json");
  std::size_t n = 0;
  for (const auto& v : combined["vectors"]) {
    SCOPED_TRACE(v["id"].get<std::string>());
    const json* split = nullptr;
    for (const auto& k : splits["keys"]) {
      if (k["id"] == v["id"]) split = &k;
    }
    ASSERT_NE(split, nullptr);
    replay(v, split);
    ++n;
  }
  EXPECT_EQ(n, 7u);
}

TEST(NoiseHandshake, GeneratedVectorsWithFourBytePrologues) {
  json gen = load("generated-flynn-go.Noise_XX_25519_AESGCM_SHA256.json");
  ASSERT_FALSE(gen["vectors"].empty());
  int i = 0;
  for (const auto& v : gen["vectors"]) {
    SCOPED_TRACE(i++);
    replay(v, nullptr);
  }
}

TEST(NoiseHandshake, StartUsesThePaddedNameAsHashThenMixesTheHeader) {
  const Bytes header{'W', 'A', 5, 2};
  NoiseHandshake h;
  h.Start(NoiseStartPattern, {});
  // An empty header still goes through the hash.
  EXPECT_EQ(h.Hash(), Sha256(NoiseStartPattern));

  NoiseHandshake w;
  w.Start(NoiseStartPattern, header);
  EXPECT_EQ(w.Hash(), Sha256(NoiseStartPattern, header));
  std::array<std::uint8_t, 32> name{};
  std::copy(NoiseStartPattern.begin(), NoiseStartPattern.end(), name.begin());
  EXPECT_EQ(w.Salt(), name);  // the chaining key is the name itself, unhashed

  const std::string shortName = "Noise_XX";
  NoiseHandshake s;
  s.Start(AsBytes(shortName), {});
  EXPECT_EQ(s.Salt(), Sha256(AsBytes(shortName)));
}

TEST(NoiseHandshake, FailedDecryptAdvancesCounterAndKeepsHash) {
  NoiseHandshake a, b;
  a.Start(NoiseStartPattern, {});
  b.Start(NoiseStartPattern, {});
  auto c0 = a.Encrypt(AsBytes("first"));
  auto c1 = a.Encrypt(AsBytes("second"));
  ASSERT_TRUE(c0 && c1);
  Bytes bad = *c0;
  bad[0] ^= 1;
  auto before = b.Hash();
  auto r = b.Decrypt(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(b.Hash(), before);
  EXPECT_EQ(b.Counter(), 1u);
  // The second message was sealed under nonce 1 and a hash that includes the first ciphertext,
  // so it opens only once that hash is restored by authenticating the genuine first ciphertext.
  b.Authenticate(*c0);
  auto ok = b.Decrypt(*c1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(AsChars(*ok), "second");
  EXPECT_EQ(b.Hash(), a.Hash());
}

TEST(NoiseHandshake, MixIntoKeyResetsCounter) {
  NoiseHandshake h;
  h.Start(NoiseStartPattern, {});
  ASSERT_TRUE(h.Encrypt(AsBytes("x")));
  EXPECT_EQ(h.Counter(), 1u);
  ASSERT_TRUE(h.MixIntoKey(AsBytes("secret")));
  EXPECT_EQ(h.Counter(), 0u);
}

TEST(NoiseHandshake, LowOrderPeerKeyIsRefused) {
  NoiseHandshake h;
  h.Start(NoiseStartPattern, {});
  Bytes priv(32, 0x42);
  Bytes zeroPoint(32, 0);
  auto st = h.MixSharedSecretIntoKey(priv, zeroPoint);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to do x25519 scalar multiplication: "));
  auto shortKey = h.MixSharedSecretIntoKey(priv, Bytes(31, 9));
  EXPECT_FALSE(shortKey);
}

}  // namespace
}  // namespace zindle::socket
