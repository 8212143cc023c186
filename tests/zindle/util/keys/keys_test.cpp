/*
 * Checks Curve25519 key pairs, key agreement and XEdDSA signatures against published and generated
 * vectors. Helpers turn hex from the JSON files into keys, and the tests call the curve functions
 * with them. Where a result can be reached in two ways, it is also compared with the plain ladder,
 * RawScalarMult. Clamping is a separate step that the tests do themselves, because the curve
 * functions take a scalar as it is.
 */
#include "zindle/util/keys/keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_env.h"

namespace zindle::keys {
namespace {

using curve25519::Key;

nlohmann::json load(const std::string& rel) {
  std::ifstream in(testenv::Path("QM_SHARED_DIR") + "/vectors/" + rel);
  return nlohmann::json::parse(in);
}

Bytes hex(const nlohmann::json& v) { return HexDecode(v.get<std::string>()).value(); }

// Takes 32 bytes, or 33 with a leading type byte, which is dropped without a look at its value.
// Any other length fails the test, but the copy still stays inside both buffers and leaves missing
// bytes zero.
Key key(const nlohmann::json& v) {
  auto b = hex(v);
  if (b.size() == 33) b.erase(b.begin());
  Key k{};
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 32), k.begin());
  return k;
}

std::string hexOf(const Key& k) { return HexEncode(k); }

TEST(Keys, ClampingRule) {
  for (std::uint8_t fill : {0x00, 0xFF, 0x5A, 0xA5}) {
    Key k;
    k.fill(fill);
    curve25519::Clamp(k);
    // Clamping clears the low three bits of the first byte, clears the top bit of the last and
    // sets the bit below it. A fill of 0xFF gives 0xF8 and 0x7F; a fill of 0x00 gives 0x00 and
    // 0x40.
    EXPECT_EQ(k[0] & 7, 0) << int(fill);
    EXPECT_EQ(k[31] & 0x80, 0) << int(fill);
    EXPECT_EQ(k[31] & 0x40, 0x40) << int(fill);
    EXPECT_EQ(k[1], fill);
  }
  for (int i = 0; i < 32; ++i) {
    auto kp = NewKeyPair();
    // New private keys must come out already clamped: masked with 0xC0, the last byte shows 0x40
    // when its top bit is clear and the next one set.
    EXPECT_EQ(kp.Priv[0] & 7, 0);
    EXPECT_EQ(kp.Priv[31] & 0xC0, 0x40);
    EXPECT_EQ(NewKeyPairFromPrivateKey(kp.Priv), kp);
  }
}

TEST(Keys, SignedPreKeyVerifiesOver33Bytes) {
  auto identity = NewKeyPair();
  auto spk = identity.CreateSignedPreKey(1);
  ASSERT_TRUE(spk.Signature.has_value());
  EXPECT_EQ(spk.KeyID, 1u);
  EXPECT_NE(spk.Pub(), identity.Pub);
  // The signature covers the type byte 0x05 and the 32 key bytes together, so a verifier must
  // serialise the key first.
  auto msg = SerializePublic(spk.Pub());
  EXPECT_EQ(msg[0], 0x05);
  EXPECT_TRUE(curve25519::Verify(identity.Pub, msg, *spk.Signature));
  // Without the type byte, or by another key, the signature must not verify.
  EXPECT_FALSE(curve25519::Verify(identity.Pub, ByteView(msg).subspan(1), *spk.Signature));
  EXPECT_FALSE(curve25519::Verify(NewKeyPair().Pub, msg, *spk.Signature));
  // A PreKey signs with its own pair.
  auto other = NewKeyPair();
  EXPECT_TRUE(curve25519::Verify(spk.Pub(), SerializePublic(other.Pub), spk.Sign(other)));
}

TEST(Curve25519, RFC7748) {
  auto doc = load("x25519/rfc7748.json");
  for (const auto& c : doc["scalar_mult"]) {
    Key k = key(c["scalar"]);
    // RFC 7748 clamps a scalar when decoding it, which Agreement and RawScalarMult leave to the
    // caller.
    curve25519::Clamp(k);
    Key u = key(c["u"]);
    auto out = curve25519::Agreement(k, u);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(hexOf(*out), c["output_u"].get<std::string>());
    EXPECT_EQ(hexOf(curve25519::detail::RawScalarMult(k, u.data())), c["output_u"].get<std::string>());
  }
  const auto& dh = doc["diffie_hellman_6_1"];
  for (auto [priv, pub] :
       {std::pair{"alice_private", "alice_public"}, std::pair{"bob_private", "bob_public"}}) {
    Key k = key(dh[priv]);
    curve25519::Clamp(k);
    EXPECT_EQ(hexOf(curve25519::PublicFromPrivate(k)), dh[pub].get<std::string>());
  }
  // The portable ladder, iterated: each output feeds the next scalar, so any limb error shows.
  Key k = key(doc["iterated"]["start_k"]);
  Key u = key(doc["iterated"]["start_u"]);
  for (int i = 1; i <= 1000; ++i) {
    // Only a copy is clamped, because the unclamped k becomes the next u. Clamping k itself would
    // lead the sequence away from the RFC's values.
    Key kc = k;
    curve25519::Clamp(kc);
    Key r = curve25519::detail::RawScalarMult(kc, u.data());
    // u must take the old scalar before k is overwritten with the result.
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(hexOf(k), doc["iterated"]["k_after_1"].get<std::string>());
    }
  }
  EXPECT_EQ(hexOf(k), doc["iterated"]["k_after_1000"].get<std::string>());
}

TEST(Curve25519, Wycheproof) {
  auto doc = load("x25519/wycheproof-x25519_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      Key priv = key(t["private"]);
      curve25519::Clamp(priv);
      Key pub = key(t["public"]);
      auto shared = curve25519::Agreement(priv, pub);
      const std::string want = t["shared"];
      // A public key of low order gives an all-zero secret whatever the private key is, so
      // Agreement must refuse it and not return it.
      if (want == std::string(64, '0')) {
        EXPECT_FALSE(shared.has_value());
      } else {
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(hexOf(*shared), want);
        EXPECT_EQ(hexOf(curve25519::detail::RawScalarMult(priv, pub.data())), want);
      }
      ++checked;
    }
  }
  // An exact count, so a file that lost cases cannot pass.
  EXPECT_EQ(checked, 518);
}

// Clamped scalars take the Edwards fixed-base path: it must give the ladder's u for every one of
// them, the smallest and largest included.
TEST(Curve25519, PublicKeyMatchesLadder) {
  // The u coordinate of the curve's base point, 9, in little-endian order.
  static const std::uint8_t base[32] = {9};
  // Clamped scalars run from 2^254, which is just 0x40 in the last byte, to 2^255 - 8, which is
  // what clamping leaves of 32 bytes of 0xFF.
  Key lowest{};
  lowest[31] = 0x40;
  Key highest;
  highest.fill(0xFF);
  curve25519::Clamp(highest);
  std::vector<Key> scalars{lowest, highest};
  for (int i = 0; i < 64; ++i) scalars.push_back(NewKeyPair().Priv);
  for (const auto& k : scalars) {
    SCOPED_TRACE(hexOf(k));
    EXPECT_EQ(hexOf(curve25519::PublicFromPrivate(k)), hexOf(curve25519::detail::RawScalarMult(k, base)));
  }
}

TEST(Curve25519, SignalAgreementAndUnclampedScalars) {
  auto doc = load("x25519/signal-curve25519-agreement.json");
  Key a = key(doc["alice_private"]);
  Key b = key(doc["bob_private"]);
  EXPECT_EQ(curve25519::PublicFromPrivate(a), key(doc["alice_public_33"]));
  EXPECT_EQ(curve25519::PublicFromPrivate(b), key(doc["bob_public_33"]));
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(hexOf(curve25519::Agreement(a, key(doc["bob_public_33"])).value()),
            doc["shared"].get<std::string>());
  EXPECT_EQ(hexOf(curve25519::Agreement(b, key(doc["alice_public_33"])).value()),
            doc["shared"].get<std::string>());

  // Signal's curve code uses a stored scalar as it is; an unclamped one must not be clamped.
  auto kat = load("signal/signal-ratchet-kats.json")["root_key_v2"];
  Key alice = key(kat["alice_private"]);
  EXPECT_EQ(curve25519::PublicFromPrivate(alice), key(kat["alice_public"]));
  EXPECT_EQ(hexOf(curve25519::Agreement(alice, key(kat["bob_public"])).value()),
            kat["shared_raw_scalar_dh"].get<std::string>());
}

TEST(XEdDSA, SignalTestSignatureAndBitFlips) {
  auto doc = load("xeddsa/curve25519-signatures.json")["signal_test_signature"];
  Key pub = key(doc["identity_public_33"]);
  auto msg = hex(doc["message"]);
  auto sig = hex(doc["signature"]);
  EXPECT_EQ(curve25519::PublicFromPrivate(key(doc["identity_private"])), pub);
  EXPECT_TRUE(curve25519::Verify(pub, msg, sig));
  // Flips the lowest bit of one byte at a time, so both halves of the signature are shown to
  // matter.
  for (std::size_t i = 0; i < sig.size(); ++i) {
    auto bad = sig;
    bad[i] ^= 1;
    EXPECT_FALSE(curve25519::Verify(pub, msg, bad)) << "byte " << i;
  }
  // Verify takes a view of any length, so it has to refuse a signature one byte short.
  EXPECT_FALSE(curve25519::Verify(pub, msg, ByteView(sig).first(63)));
}

// Verifying keys' Edwards forms are remembered; with more signers than are remembered, taking
// turns, a signature must still verify under its own key and under no other.
TEST(XEdDSA, ManySignersInTurn) {
  const auto msg = AsBytes(std::string_view("a group message from one of many members"));
  std::vector<std::pair<KeyPair, curve25519::Signature>> signers;
  for (int i = 0; i < 20; ++i) {
    auto kp = NewKeyPair();
    signers.emplace_back(kp, curve25519::Sign(kp.Priv, msg));
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < signers.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& [key, sig] = signers[i];
      // The offset is 1, 2 and 3 in the three rounds, less than the 20 signers, so the other one
      // is a different signer: in the last round, signer 19 is paired with (19 + 3) % 20 = 2.
      const auto& [otherKey, otherSig] = signers[(i + 1 + static_cast<std::size_t>(round)) % signers.size()];
      EXPECT_TRUE(curve25519::Verify(key.Pub, msg, sig));
      EXPECT_FALSE(curve25519::Verify(otherKey.Pub, msg, sig));
      EXPECT_FALSE(curve25519::Verify(key.Pub, msg, otherSig));
    }
  }
}

TEST(XEdDSA, KnownAnswersAndGeneratedCases) {
  auto doc = load("xeddsa/curve25519-signatures.json");
  std::vector<nlohmann::json> positive(doc["known_answer"].begin(), doc["known_answer"].end());
  for (const auto& c : doc["generated_libsignal_rule"]["cases"]) positive.push_back(c);
  ASSERT_EQ(positive.size(), 22u);
  for (const auto& c : positive) {
    SCOPED_TRACE(c["id"].get<std::string>());
    Key priv = key(c["private"]);
    Key pub = key(c["public"]);
    auto msg = hex(c["message"]);
    auto sig = hex(c["signature"]);
    EXPECT_EQ(curve25519::PublicFromPrivate(priv), pub);
    // The file says for each case whether this rule accepts it, so a case in this list may still
    // expect a refusal.
    EXPECT_EQ(curve25519::Verify(pub, msg, sig), c["valid_libsignal_rule"].get<bool>());
    // Only signatures made by this rule can be reproduced byte for byte; a case without "rule"
    // counts as one of them. Signing with the listed 64 random bytes makes the result repeatable.
    if (c.value("rule", "libsignal_rule") == "libsignal_rule") {
      std::array<std::uint8_t, 64> random{};
      auto r = hex(c["random"]);
      // Checked first because the copy below writes into a fixed array of 64 bytes.
      ASSERT_EQ(r.size(), 64u);
      std::copy(r.begin(), r.end(), random.begin());
      auto mine = curve25519::SignWithRandom(priv, msg, random);
      EXPECT_EQ(HexEncode(mine), c["signature"].get<std::string>());
    }
  }
  int negatives = 0;
  for (const auto& c : doc["generated_negative"]["cases"]) {
    SCOPED_TRACE(c["id"].get<std::string>());
    EXPECT_FALSE(curve25519::Verify(key(c["public"]), hex(c["message"]), hex(c["signature"])));
    ++negatives;
  }
  // Guards against an empty or shortened list, which the loop alone would accept.
  EXPECT_EQ(negatives, 12);
}

}  // namespace
}  // namespace zindle::keys
