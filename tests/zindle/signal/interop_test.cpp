// Our library against an independent implementation: sessions started from either side,
// conversations over several ratchet turns with reordering and gaps, groups and signatures.

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "memory_store.h"
#include "peer/peer.h"
#include "zindle/signal/errors.h"
#include "zindle/signal/group.h"
#include "zindle/signal/session.h"

namespace zindle::signal {
namespace {

using peer::Encrypted;
using peer::Peer;
using testing::MemoryStore;

const ProtocolAddress kUs{"us", 1};
const ProtocolAddress kThem{"them", 1};

// A ciphertext in transit together with the plaintext it was made from, so toThem and toUs can
// check the result whenever it is delivered. preKey travels beside the bytes because the receiving
// side picks its decrypt path from it.
struct Wire {
  bool preKey = false;
  Bytes bytes;
  std::string text;
};

// Both ends of one conversation: `us` is our library, `them` the peer.
struct Conversation {
  // us must stay declared before ours: members are built in this order, and ours is made from
  // us.Stores().
  MemoryStore us{101};
  Peer them{202};
  SessionCipher ours{us.Stores(), kThem};

  Wire fromUs(const std::string& text) {
    auto m = ours.Encrypt(ToBytes(text));
    EXPECT_TRUE(m.has_value());
    // EXPECT_TRUE records the failure but lets the function go on, so this return keeps the lines
    // below from reading a message that does not exist.
    if (!m) return {};
    return Wire{m->Type == CiphertextMessage::Kind::PreKey, m->Serialized, text};
  }
  Wire fromThem(const std::string& text) {
    Encrypted e;
    EXPECT_EQ(them.Encrypt(kUs, ToBytes(text), e), 0);
    return Wire{e.preKey, e.serialized, text};
  }
  void toThem(const Wire& w) {
    Bytes plain;
    ASSERT_EQ(them.Decrypt(kUs, Encrypted{w.preKey, w.bytes}, plain), 0) << w.text;
    EXPECT_EQ(plain, ToBytes(w.text));
  }
  void toUs(const Wire& w) {
    auto plain = w.preKey ? ours.DecryptPreKey(w.bytes) : ours.Decrypt(w.bytes);
    ASSERT_TRUE(plain.has_value()) << w.text << ": " << plain.error().Message();
    EXPECT_EQ(*plain, ToBytes(w.text));
  }

  // Turns of three messages each way; per turn the first message is held back and delivered
  // after the next turn's, so every turn has a gap across a ratchet step.
  void talk(int turns) {
    // Each side's first message of the previous turn. With turns = 2 the peer receives us-3-0,
    // us-2-0, us-3-1, us-2-1, us-1-0 and, after the loop, us-1-1. turns must be at least 1, since
    // both optionals are read after the loop without a check.
    std::optional<Wire> heldForThem, heldForUs;
    for (int t = 0; t < turns; ++t) {
      const std::string n = std::to_string(t);
      Wire u1 = fromUs("us-1-" + n), u2 = fromUs("us-2-" + n), u3 = fromUs("us-3-" + n);
      toThem(u3);
      toThem(u2);
      if (heldForThem) toThem(*heldForThem);
      heldForThem = u1;
      Wire t1 = fromThem("them-1-" + n), t2 = fromThem("them-2-" + n), t3 = fromThem("them-3-" + n);
      toUs(t2);
      toUs(t3);
      if (heldForUs) toUs(*heldForUs);
      heldForUs = t1;
    }
    toThem(*heldForThem);
    toUs(*heldForUs);
  }
};

TEST(Interop, SessionStartedByUsFromTheirBundle) {
  for (bool oneTime : {true, false}) {
    SCOPED_TRACE(oneTime ? "with one-time prekey" : "signed prekey only");
    Conversation c;
    auto bundle = c.them.MakeBundle(1, oneTime ? std::optional<std::uint32_t>(31) : std::nullopt);
    ASSERT_TRUE(SessionBuilder(c.us.Stores(), kThem).ProcessBundle(bundle).has_value());
    // No reply has reached us yet, so the third message must still be a prekey message like the
    // first. Delivering p1 before p0 makes the peer set up the session from a message that is not
    // the first of its chain.
    Wire p0 = c.fromUs("first"), p1 = c.fromUs("second"), p2 = c.fromUs("third");
    EXPECT_TRUE(p0.preKey);
    EXPECT_TRUE(p2.preKey);
    c.toThem(p1);
    c.toThem(p2);
    c.talk(4);
    c.toThem(p0);  // the oldest message of all, from the first chain
  }
}

TEST(Interop, SessionStartedByThemFromOurBundle) {
  for (bool oneTime : {true, false}) {
    SCOPED_TRACE(oneTime ? "with one-time prekey" : "signed prekey only");
    Conversation c;
    auto spk = c.us.AddSignedPreKey(3);
    PreKeyBundle b;
    b.RegistrationID = c.us.GetLocalRegistrationId();
    b.DeviceID = 1;
    b.SignedPreKeyID = 3;
    b.SignedPreKeyPublic = spk.KeyPair.Pub;
    b.SignedPreKeySignature = spk.Signature;
    b.IdentityKey = c.us.Identity().Pub;
    if (oneTime) {
      b.PreKeyID = 44;
      b.PreKeyPublic = c.us.AddPreKey(44).KeyPair.Pub;
    }
    ASSERT_EQ(c.them.ProcessBundle(kUs, b), 0);
    Wire p0 = c.fromThem("first"), p1 = c.fromThem("second");
    EXPECT_TRUE(p0.preKey);
    c.toUs(p1);
    // Decrypting p1 must have used up one-time prekey 44. In the signed-only round 44 was never
    // added, so the check holds there anyway.
    EXPECT_FALSE(c.us.ContainsPreKey(44));
    c.talk(4);
    // p0 is a prekey message too, but in the one-time round key 44 is already gone, so it has to
    // decrypt through the session that p1 set up.
    c.toUs(p0);
  }
}

TEST(Interop, UntrustedIdentityFromPeer) {
  Conversation c;
  // Pins a random key for the peer first, so the real identity key in the bundle no longer matches
  // and IsTrustedIdentity returns false.
  c.us.SaveIdentity(kThem, keys::NewKeyPair().Pub);
  auto r = SessionBuilder(c.us.Stores(), kThem).ProcessBundle(c.them.MakeBundle(1, 2));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrUntrustedIdentity));
}

TEST(Interop, GroupMessagesBothWays) {
  MemoryStore us;
  Peer them(5);
  const SenderKeyName theirName{"group-1", kThem};
  // Same group, different sender: the two names lead to separate sender key records in each store,
  // so both directions can run side by side.
  const SenderKeyName ourName{"group-1", kUs};

  Bytes dist;
  ASSERT_EQ(them.CreateDistribution(theirName, dist), 0);
  ASSERT_TRUE(GroupSessionBuilder(us).Process(theirName, dist).has_value());
  std::vector<Bytes> theirs(6);
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    ASSERT_EQ(them.GroupEncrypt(theirName, ToBytes("t" + std::to_string(i)), theirs[i]), 0);
  }
  GroupCipher reader(us, theirName);
  // Reading 4 steps over 2 and 3, and 2 must then still open with a key kept from that step.
  for (std::size_t i : {1u, 0u, 4u, 2u, 5u}) {  // 3 is lost
    auto plain = reader.Decrypt(theirs[i]);
    ASSERT_TRUE(plain.has_value()) << i << ": " << plain.error().Message();
    EXPECT_EQ(*plain, ToBytes("t" + std::to_string(i)));
  }

  auto ourDist = GroupSessionBuilder(us).Create(ourName);
  ASSERT_TRUE(ourDist.has_value());
  ASSERT_EQ(them.ProcessDistribution(ourName, *ourDist), 0);
  GroupCipher writer(us, ourName);
  std::vector<Bytes> ours;
  for (int i = 0; i < 6; ++i) ours.push_back(writer.Encrypt(ToBytes("u" + std::to_string(i))).value());
  // Here 4 is the message that never arrives, and 3 comes after 5 has already moved the chain past
  // it.
  for (std::size_t i : {2u, 0u, 1u, 5u, 3u}) {
    Bytes plain;
    ASSERT_EQ(them.GroupDecrypt(ourName, ours[i], plain), 0) << i;
    EXPECT_EQ(plain, ToBytes("u" + std::to_string(i)));
  }
}

TEST(Interop, SignaturesVerifyBothWays) {
  Peer them(9);
  auto ourKey = keys::NewKeyPair();
  for (std::size_t len : {0u, 1u, 33u, 64u, 1000u}) {
    Bytes msg(len);
    for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto ourSig = CalculateSignature(ourKey.Priv, msg);
    EXPECT_TRUE(them.Verify(ourKey.Pub, msg, ourSig)) << len;
    auto theirSig = them.SignWithIdentity(msg);
    EXPECT_TRUE(VerifySignature(them.IdentityPublic(), msg, theirSig)) << len;
    // Flips a single bit, which must be enough to make verification fail for each message length,
    // the empty message included.
    theirSig[10] ^= 4;
    EXPECT_FALSE(VerifySignature(them.IdentityPublic(), msg, theirSig)) << len;
    ourSig[10] ^= 4;
    EXPECT_FALSE(them.Verify(ourKey.Pub, msg, ourSig)) << len;
  }
}

}  // namespace
}  // namespace zindle::signal
