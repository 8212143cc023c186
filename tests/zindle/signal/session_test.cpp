/*
 * Drives two in-memory parties through pairwise sessions, group sender keys, record serialization
 * and fixed test vectors, checking both the plaintext and the exact error. In the pairwise tests
 * Alice starts from a bundle of Bob's, and Bob gains a session only when her first prekey message
 * is decrypted. In the group test a distribution message must be processed before the reader can
 * open anything. Session and sender key state lives in the stores rather than in the test, so
 * several tests compare the raw stored bytes before and after a failure. The vector tests bypass
 * the stores and call the ratchet functions directly.
 */
#include "zindle/signal/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "memory_store.h"
#include "test_env.h"
#include "zindle/signal/errors.h"
#include "zindle/signal/group.h"
#include "zindle/signal/ratchet.h"

namespace zindle::signal {
namespace {

using testing::MemoryStore;

// Both use device 1, which matches the DeviceID that bundleOf writes into each bundle.
const ProtocolAddress kAlice{"alice", 1};
const ProtocolAddress kBob{"bob", 1};

// Builds what a remote party would fetch to start a session with the owner of `s`. The keys are
// also added to `s`, which is what lets that owner open the resulting prekey message later.
// Without a preKeyID both one-time prekey fields stay unset, and the session rests on the signed
// prekey alone.
PreKeyBundle bundleOf(MemoryStore& s, std::uint32_t spkID, std::optional<std::uint32_t> preKeyID) {
  auto spk = s.AddSignedPreKey(spkID);
  PreKeyBundle b;
  b.RegistrationID = s.GetLocalRegistrationId();
  b.DeviceID = 1;
  b.SignedPreKeyID = spkID;
  b.SignedPreKeyPublic = spk.KeyPair.Pub;
  b.SignedPreKeySignature = spk.Signature;
  b.IdentityKey = s.Identity().Pub;
  if (preKeyID) {
    b.PreKeyID = preKeyID;
    b.PreKeyPublic = s.AddPreKey(*preKeyID).KeyPair.Pub;
  }
  return b;
}

// Two parties at the point where only Alice can send. The stores are declared before the ciphers
// because members are initialized in declaration order and each cipher is built from its own
// party's store. Bob has no session with Alice until he decrypts a prekey message from her.
struct Pair {
  MemoryStore alice{11};
  MemoryStore bob{22};
  SessionCipher aliceCipher{alice.Stores(), kBob};
  SessionCipher bobCipher{bob.Stores(), kAlice};

  // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
  // does not allow. A failed setup is therefore recorded, but the test body still runs.
  explicit Pair(std::optional<std::uint32_t> preKey = 7) {
    EXPECT_TRUE(SessionBuilder(alice.Stores(), kBob).ProcessBundle(bundleOf(bob, 1, preKey)).has_value());
  }
  // Picks the decryption path by message type, so a test can deliver a message without knowing
  // whether the sender has seen a reply yet.
  Result<Bytes> deliverToBob(const CiphertextMessage& m) {
    return m.Type == CiphertextMessage::Kind::PreKey ? bobCipher.DecryptPreKey(m.Serialized)
                                                     : bobCipher.Decrypt(m.Serialized);
  }
  Result<Bytes> deliverToAlice(const CiphertextMessage& m) {
    return m.Type == CiphertextMessage::Kind::PreKey ? aliceCipher.DecryptPreKey(m.Serialized)
                                                     : aliceCipher.Decrypt(m.Serialized);
  }
};

Bytes text(const std::string& s) { return ToBytes(s); }

TEST(Session, PreKeyThenNormalAcrossRatchetTurnsOutOfOrder) {
  for (std::optional<std::uint32_t> preKey :
       {std::optional<std::uint32_t>(7), std::optional<std::uint32_t>()}) {
    // Run once with one-time prekey 7 and once with none, since the two cases feed different key
    // material into the first session secret.
    SCOPED_TRACE(preKey ? "with one-time prekey" : "signed prekey only");
    Pair p(preKey);
    std::vector<CiphertextMessage> first;
    for (int i = 0; i < 3; ++i) first.push_back(p.aliceCipher.Encrypt(text("a" + std::to_string(i))).value());
    // Alice has heard nothing from Bob, so every message still carries the prekey data he needs to
    // build the session. Three in a row must therefore all be "pkmsg".
    for (auto& m : first) EXPECT_EQ(m.EncType(), "pkmsg");
    // Out of order: the last prekey message builds the session, the others use skipped keys.
    EXPECT_EQ(p.bobCipher.DecryptPreKey(first[2].Serialized).value(), text("a2"));
    // Reading a2 first made Bob step over positions 0 and 1 and keep their keys. a0 takes one of
    // them; a1 stays undelivered until the end of the test.
    EXPECT_EQ(p.bobCipher.DecryptPreKey(first[0].Serialized).value(), text("a0"));
    // Building the session uses up the one-time prekey, so it must be gone from Bob's store. In
    // the run without one it was never added, and the check holds trivially.
    EXPECT_FALSE(p.bob.ContainsPreKey(7));

    // Several turns; in each, one message is held back and delivered after the next turn.
    std::optional<CiphertextMessage> heldForBob;
    // Each change of speaker starts a new ratchet chain. In turn 1, for example, Bob reads a2-1
    // from Alice's new chain and only then a1-0 from the previous one, so skipped keys must
    // survive a ratchet step. After turn 3 the held message is a1-3, delivered below the loop.
    for (int turn = 0; turn < 4; ++turn) {
      auto b1 = p.bobCipher.Encrypt(text("b1-" + std::to_string(turn))).value();
      auto b2 = p.bobCipher.Encrypt(text("b2-" + std::to_string(turn))).value();
      // Bob's session came from an incoming prekey message, so his replies are plain messages from
      // the start.
      EXPECT_EQ(b1.EncType(), "msg");
      // b2 is delivered before b1, so Alice also has to keep a skipped key within the current
      // chain.
      EXPECT_EQ(p.deliverToAlice(b2).value(), text("b2-" + std::to_string(turn)));
      EXPECT_EQ(p.deliverToAlice(b1).value(), text("b1-" + std::to_string(turn)));
      auto a1 = p.aliceCipher.Encrypt(text("a1-" + std::to_string(turn))).value();
      auto a2 = p.aliceCipher.Encrypt(text("a2-" + std::to_string(turn))).value();
      // Alice has decrypted a reply by now, which proves Bob has the session, so she stops
      // attaching prekey data.
      EXPECT_EQ(a1.EncType(), "msg");
      EXPECT_EQ(p.deliverToBob(a2).value(), text("a2-" + std::to_string(turn)));
      if (heldForBob) {
        EXPECT_EQ(p.deliverToBob(*heldForBob).value(), text("a1-" + std::to_string(turn - 1)));
      }
      heldForBob = a1;
    }
    EXPECT_EQ(p.deliverToBob(*heldForBob).value(), text("a1-3"));
    // The first message of all, from the oldest chain, still opens.
    EXPECT_EQ(p.bobCipher.DecryptPreKey(first[1].Serialized).value(), text("a1"));
  }
}

// A failed decryption must leave the stored session byte for byte as it was.
TEST(Session, BadInputIsADistinctErrorAndChangesNothing) {
  Pair p;
  // One message each way is needed before Alice's next ones are plain "msg" messages, the only
  // kind the cases below feed to Decrypt.
  ASSERT_TRUE(p.deliverToBob(p.aliceCipher.Encrypt(text("hello")).value()).has_value());
  auto reply = p.bobCipher.Encrypt(text("hi")).value();
  ASSERT_TRUE(p.deliverToAlice(reply).has_value());
  auto good = p.aliceCipher.Encrypt(text("payload")).value();
  ASSERT_EQ(good.EncType(), "msg");
  const Bytes& g = good.Serialized;
  // Sent after `good` but read before it, so the key for `good` waits among Bob's skipped keys.
  // The cases altering a copy of `good` must not use that key up, which the last line of the test
  // proves by decrypting the original.
  auto seen = p.aliceCipher.Encrypt(text("seen")).value();
  ASSERT_EQ(p.bobCipher.Decrypt(seen.Serialized).value(), text("seen"));

  // A message far beyond the skip limit, made by advancing Alice's chain.
  CiphertextMessage far;
  // The loop sends kMaxSkip + 2 messages after `seen`. To open the last one Bob would have to skip
  // the kMaxSkip + 1 before it, one more than the limit.
  for (std::uint32_t i = 0; i <= kMaxSkip + 1; ++i) far = p.aliceCipher.Encrypt(text("x")).value();

  // Applies an edit to a copy of the good message, leaving `g` itself intact for the final
  // decryption.
  auto with = [&](auto f) {
    Bytes b = g;
    f(b);
    return b;
  };
  // The high half of the first byte is the message version, so 0x22 and 0x44 stand for versions 2
  // and 4 where 3 is expected. The message ends in an 8-byte MAC: changing the last byte damages
  // the MAC itself, while the byte 12 from the end lies in the ciphertext just before it. Both
  // must surface as a MAC error, before any attempt to unpad or return plaintext.
  struct Case {
    const char* name;
    Bytes input;
    const Error& want;
  } cases[] = {
      {"empty", Bytes{}, ErrInvalidMessage},
      {"truncated body", Bytes(g.begin(), g.begin() + 20), ErrInvalidMessage},
      {"version only", Bytes{0x33}, ErrInvalidMessage},
      {"old version", with([](Bytes& b) { b[0] = 0x22; }), ErrUnknownVersion},
      {"future version", with([](Bytes& b) { b[0] = 0x44; }), ErrUnknownVersion},
      {"wrong mac", with([](Bytes& b) { b.back() ^= 1; }), ErrInvalidMAC},
      {"flipped ciphertext", with([](Bytes& b) { b[b.size() - 12] ^= 1; }), ErrInvalidMAC},
      {"counter jump", far.Serialized, ErrTooFarInFuture},
      {"replayed", seen.Serialized, ErrDuplicateMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, so a change is blamed on the input that caused it.
    const Bytes before = p.bob.RawSessions().at(kAlice.String());
    auto r = p.bobCipher.Decrypt(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), c.want)) << r.error().Message();
    EXPECT_EQ(p.bob.RawSessions().at(kAlice.String()), before);
  }
  // Replay of what Bob already read goes to the duplicate error too (Alice's session).
  auto again = p.aliceCipher.Decrypt(reply.Serialized);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is(again.error(), ErrDuplicateMessage));
  // And the good message still decrypts afterwards.
  EXPECT_EQ(p.bobCipher.Decrypt(g).value(), text("payload"));
}

TEST(Session, TrustSignatureAndMissingKeys) {
  {
    MemoryStore alice, bob;
    auto bundle = bundleOf(bob, 1, 5);
    // Alice already has another identity key on record for Bob, so the genuine bundle now
    // conflicts with what she trusts.
    alice.SaveIdentity(kBob, keys::NewKeyPair().Pub);
    auto r = SessionBuilder(alice.Stores(), kBob).ProcessBundle(bundle);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrUntrustedIdentity));
    // The trust check has to come before the new session is stored; otherwise a refused bundle
    // would still leave Alice able to encrypt to it.
    EXPECT_FALSE(alice.ContainsSession(kBob));
  }
  {
    MemoryStore alice, bob;
    auto bundle = bundleOf(bob, 1, 5);
    // A single flipped bit in the signature is enough to break the link between the signed prekey
    // and Bob's identity key.
    bundle.SignedPreKeySignature[3] ^= 1;
    auto r = SessionBuilder(alice.Stores(), kBob).ProcessBundle(bundle);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrInvalidSignature));
  }
  {
    Pair p;
    auto m = p.aliceCipher.Encrypt(text("x")).value();
    // The same conflict on the receiving side: Bob holds a different identity for Alice than the
    // one inside her prekey message.
    p.bob.SaveIdentity(kAlice, keys::NewKeyPair().Pub);
    auto r = p.bobCipher.DecryptPreKey(m.Serialized);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrUntrustedIdentity));
    // A refused message must not cost Bob his one-time prekey or leave a session behind. If the
    // prekey were removed first, the same message could not be accepted after the identity is
    // approved.
    EXPECT_TRUE(p.bob.ContainsPreKey(7));
    EXPECT_FALSE(p.bob.ContainsSession(kAlice));
  }
  {
    Pair p;
    auto m = p.aliceCipher.Encrypt(text("x")).value();
    // The message still names prekey 7, which Bob can no longer look up, so he cannot derive the
    // shared secret.
    p.bob.RemovePreKey(7);
    auto r = p.bobCipher.DecryptPreKey(m.Serialized);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrInvalidKeyID));
  }
  {
    // A stored record that no longer parses reads as no session; the bytes stay for inspection.
    Pair p;
    ASSERT_TRUE(p.deliverToBob(p.aliceCipher.Encrypt(text("x")).value()).has_value());
    ASSERT_TRUE(p.deliverToAlice(p.bobCipher.Encrypt(text("r")).value()).has_value());
    auto next = p.aliceCipher.Encrypt(text("y")).value();
    ASSERT_EQ(next.EncType(), "msg");
    // A reference into the store, so the resize below damages the stored record in place;
    // `damaged` is a separate copy to compare with afterwards.
    Bytes& raw = p.bob.RawSessions().at(kAlice.String());
    raw.resize(raw.size() / 2);
    const Bytes damaged = raw;
    auto r = p.bobCipher.Decrypt(next.Serialized);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrNoSession)) << r.error().Message();
    EXPECT_EQ(p.bob.RawSessions().at(kAlice.String()), damaged);
  }
  {
    MemoryStore alice;
    SessionCipher c(alice.Stores(), kBob);
    // The input has a plausible version byte but there is no session behind it. Just the failure
    // is checked here, not which error is reported.
    auto r = c.Decrypt(Bytes(40, 0x33));
    EXPECT_FALSE(r.has_value());
    auto e = c.Encrypt(text("x"));
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(is(e.error(), ErrNoSession));
  }
}

TEST(Group, DistributionEncryptDecryptAndErrors) {
  MemoryStore alice, bob;
  const SenderKeyName name{"group-1@g.us", kAlice};
  // Made before any message is sent, so it describes the chain from its start and lets Bob read
  // msgs[0] later on.
  auto dist = GroupSessionBuilder(alice).Create(name).value();
  // Creating again hands out the same key.
  EXPECT_EQ(GroupSessionBuilder(alice).Create(name).value(), dist);

  GroupCipher bobReader(bob, name);
  std::vector<Bytes> msgs;
  GroupCipher aliceWriter(alice, name);
  for (int i = 0; i < 5; ++i) msgs.push_back(aliceWriter.Encrypt(text("g" + std::to_string(i))).value());

  // Bob has not processed the distribution yet, so there is no key to try.
  auto none = bobReader.Decrypt(msgs[0]);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(is(none.error(), ErrNoSenderKey));

  ASSERT_TRUE(GroupSessionBuilder(bob).Process(name, dist).has_value());
  // Reading position 3 first makes Bob store the keys for 0, 1 and 2. Position 0 is then opened
  // from that store, and position 1 is kept for the cases below.
  EXPECT_EQ(bobReader.Decrypt(msgs[3]).value(), text("g3"));
  EXPECT_EQ(bobReader.Decrypt(msgs[0]).value(), text("g0"));

  Bytes forged = msgs[1];
  // The message ends in a 64-byte signature, so 70 from the end falls in the signed body. The
  // signature covers that body, which is why both this change and a damaged signature give the
  // same error. The "short" case keeps 60 bytes, too few to hold even the signature.
  forged[forged.size() - 70] ^= 1;
  Bytes badSig = msgs[1];
  badSig.back() ^= 1;
  Bytes future = msgs[1];
  future[0] = 0x43;
  struct Case {
    const char* name;
    Bytes input;
    const Error& want;
  } cases[] = {
      {"forged body", forged, ErrInvalidSignature},
      {"bad signature", badSig, ErrInvalidSignature},
      {"replayed", msgs[3], ErrDuplicateMessage},
      {"short", Bytes(msgs[1].begin(), msgs[1].begin() + 60), ErrInvalidMessage},
      {"unknown version", future, ErrUnknownVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bob's store holds a single sender key, so the first entry is the one under test.
    const Bytes before = bob.RawSenderKeys().begin()->second;
    auto r = bobReader.Decrypt(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), c.want)) << r.error().Message();
    EXPECT_EQ(bob.RawSenderKeys().begin()->second, before);
  }
  // The forged copies named position 1 as well. The real message still opens, so they did not use
  // up its stored key.
  EXPECT_EQ(bobReader.Decrypt(msgs[1]).value(), text("g1"));

  Bytes far;
  // Bob's chain stands at position 4. With msgs[4] unread and kMaxSkip + 6 more sent, reaching the
  // last one would mean skipping kMaxSkip + 6 keys.
  for (std::uint32_t i = 0; i <= kMaxSkip + 5; ++i) far = aliceWriter.Encrypt(text("f")).value();
  auto r = bobReader.Decrypt(far);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrTooFarInFuture));

  // The reader holds no private key, so it cannot send with this name.
  auto e = GroupCipher(bob, name).Encrypt(text("x"));
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(is(e.error(), ErrNoSenderKey));
}

// Signing randomness is drawn ahead of use; a forked child holds a copy of what its parent has
// not used yet and must not sign with it too.
TEST(Group, ForkedChildSignsWithFreshRandomness) {
  MemoryStore alice;
  const SenderKeyName name{"group-1@g.us", kAlice};
  GroupSessionBuilder(alice).Create(name).value();
  const auto signingPub = alice.LoadSenderKey(name).States.front().SigningPub;
  // Signing once before the fork makes sure randomness has already been drawn, so there can be an
  // unused remainder for the child to inherit.
  ASSERT_TRUE(GroupCipher(alice, name).Encrypt(text("before")).has_value());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child has its own copy of the store, so its encryption does not move the parent's chain.
  // It reports through the pipe and its exit status, and leaves with _exit so that the parent's
  // gtest state and exit handlers do not run a second time.
  if (child == 0) {
    close(fds[0]);
    auto m = GroupCipher(alice, name).Encrypt(text("same"));
    const bool sent = m && write(fds[1], m->data(), m->size()) == static_cast<ssize_t>(m->size());
    _exit(sent ? 0 : 1);
  }
  // The parent must drop its write end, or the read loop below would never see end of file and
  // would hang.
  close(fds[1]);
  Bytes fromChild(512);
  std::size_t got = 0;
  // A pipe may hand over the message in pieces, so reading goes on until end of file, with `got`
  // as the write offset.
  for (ssize_t n; (n = read(fds[0], fromChild.data() + got, fromChild.size() - got)) > 0;)
    got += static_cast<std::size_t>(n);
  close(fds[0]);
  fromChild.resize(got);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Both sides sign the same body at the same chain position: only the randomness differs.
  const Bytes fromParent = GroupCipher(alice, name).Encrypt(text("same")).value();
  auto a = SenderKeyMessage::Parse(fromParent).value();
  auto b = SenderKeyMessage::Parse(fromChild).value();
  // Equal bodies are the precondition for the next check: if they differed, different signatures
  // would prove nothing about the randomness.
  ASSERT_TRUE(std::ranges::equal(a.Signed, b.Signed));
  EXPECT_FALSE(std::ranges::equal(a.Signature, b.Signature));
  // Both signatures must also verify, which rules out that they differ merely because one is
  // broken.
  EXPECT_TRUE(curve25519::Verify(signingPub, a.Signed, a.Signature));
  EXPECT_TRUE(curve25519::Verify(signingPub, b.Signed, b.Signature));
}

TEST(Records, RoundTripAndCorruption) {
  Pair p;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(p.deliverToBob(p.aliceCipher.Encrypt(text("m")).value()).has_value());
  // Never delivered. Alice reads the following message "r" instead, which leaves exactly one
  // skipped key in her receiver chain, so the round trip covers that part of the record too.
  auto skippedMsg = p.bobCipher.Encrypt(text("skipped")).value();
  ASSERT_TRUE(p.deliverToAlice(p.bobCipher.Encrypt(text("r")).value()).has_value());
  (void)skippedMsg;
  const Bytes raw = p.alice.RawSessions().at(kBob.String());
  auto rec = SessionRecord::Parse(raw);
  ASSERT_TRUE(rec.has_value());
  ASSERT_FALSE(rec->IsEmpty());
  EXPECT_EQ(rec->Current->ReceiverChains.front().Skipped.size(), 1u);
  // Serialization must reproduce the stored bytes exactly, not just an equivalent record.
  EXPECT_EQ(rec->Serialize(), raw);

  // Truncation is tried after the first byte, in the middle and one byte short of the end; even
  // the smallest loss has to be noticed.
  for (std::size_t cut : {std::size_t{1}, raw.size() / 2, raw.size() - 1}) {
    auto bad = SessionRecord::Parse(ByteView(raw).first(cut));
    ASSERT_FALSE(bad.has_value()) << cut;
    EXPECT_TRUE(is(bad.error(), ErrCorruptRecord));
  }
  const SenderKeyName name{"g", kAlice};
  ASSERT_TRUE(GroupSessionBuilder(p.alice).Create(name).has_value());
  const Bytes skRaw = p.alice.RawSenderKeys().begin()->second;
  auto sk = SenderKeyRecord::Parse(skRaw);
  ASSERT_TRUE(sk.has_value());
  EXPECT_EQ(sk->Serialize(), skRaw);
  // Alice created this key, so her record holds the private signing half, and parsing must
  // preserve it.
  EXPECT_TRUE(sk->States.front().SigningPriv.has_value());
  EXPECT_FALSE(SenderKeyRecord::Parse(ByteView(skRaw).first(skRaw.size() - 3)).has_value());
}

// If the file cannot be opened, parse throws on the empty input, so the test fails instead of
// passing without vectors.
nlohmann::json kats() {
  std::ifstream in(testenv::Path("QM_SHARED_DIR") + "/vectors/signal/signal-ratchet-kats.json");
  return nlohmann::json::parse(in);
}

// Reads a key from hex. Public keys in the vectors may carry a leading type byte, so 33 bytes are
// cut to the last 32. At least 32 bytes must remain, because the copy does not check the length.
Key32 k32(const nlohmann::json& v) {
  auto b = HexDecode(v.get<std::string>()).value();
  if (b.size() == 33) b.erase(b.begin());
  Key32 k{};
  std::copy_n(b.begin(), 32, k.begin());
  return k;
}

TEST(Vectors, RatchetKnownAnswers) {
  auto doc = kats();
  for (const auto& c : doc["hkdf"]) {
    if (c["version"] != 3) continue;  // legacy counter, not used by version 3 messages
    // The size of `out` tells Hkdf how many bytes to derive.
    Bytes out(c["length"].get<std::size_t>());
    ratchet::Hkdf(HexDecode(c["ikm"].get<std::string>()).value(),
                  HexDecode(c["salt"].get<std::string>()).value(),
                  HexDecode(c["info"].get<std::string>()).value(), out);
    EXPECT_EQ(HexEncode(out), c["okm"].get<std::string>());
  }
  const auto& ck = doc["chain_key_v2"];
  Key32 seed, next;
  // One step yields both the message key seed and the next chain key; just the latter is compared
  // here.
  ratchet::ChainStep(k32(ck["chain_key"]), seed, next);
  EXPECT_EQ(HexEncode(next), ck["next_chain_key"].get<std::string>());

  const auto& bob = doc["ratcheting_session_as_bob_v3"];
  ratchet::BobParameters p;
  p.OurIdentity = keys::NewKeyPairFromPrivateKey(k32(bob["bob_identity_private"]));
  p.OurSignedPreKey = keys::NewKeyPairFromPrivateKey(k32(bob["bob_signed_prekey_private"]));
  p.OurRatchetKey = keys::NewKeyPairFromPrivateKey(k32(bob["bob_ratchet_private"]));
  // The public halves are recomputed from the private ones. Checking them first separates a curve
  // error from an error in the key derivation that follows.
  EXPECT_EQ(p.OurIdentity.Pub, k32(bob["bob_identity_public"]));
  EXPECT_EQ(p.OurSignedPreKey.Pub, k32(bob["bob_signed_prekey_public"]));
  EXPECT_EQ(p.OurRatchetKey.Pub, k32(bob["bob_ratchet_public"]));
  p.TheirIdentity = k32(bob["alice_identity_public"]);
  p.TheirBaseKey = k32(bob["alice_base_public"]);
  auto state = ratchet::InitializeBob(p);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(HexEncode(state->SenderChain.Key), bob["expected_sender_chain_key"].get<std::string>());
  EXPECT_EQ(HexEncode(state->RootKey), bob["derived_root_key"].get<std::string>());
}

nlohmann::json vectors(const std::string& rel) {
  std::ifstream in(testenv::Path("QM_SHARED_DIR") + "/vectors/" + rel);
  return nlohmann::json::parse(in);
}

Bytes unhex(const nlohmann::json& v) { return HexDecode(v.get<std::string>()).value(); }

// The key schedule's HMAC and HKDF over keys shorter than, equal to and longer than a block,
// and over messages of several blocks.
TEST(Vectors, HmacAndHkdfPublished) {
  const auto hmac = vectors("hmac/wycheproof-hmac_sha256_test.json");
  int macs = 0;
  for (const auto& group : hmac["testGroups"]) {
    // Tag sizes are given in bits. A 128-bit tag, for instance, is compared with the first 16
    // bytes of the 32-byte MAC.
    const auto tagBytes = group["tagSize"].get<std::size_t>() / 8;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      std::uint8_t mac[32];
      const Bytes msg = unhex(t["msg"]);
      ratchet::HmacSha256(unhex(t["key"]), {msg}, mac);
      const bool match = HexEncode(ByteView(mac, tagBytes)) == t["tag"].get<std::string>();
      // Vectors not marked valid must fail to match, so one comparison covers both the accepting
      // and the rejecting cases.
      EXPECT_EQ(match, t["result"] == "valid");
      ++macs;
    }
  }
  // The exact count catches a shortened vector file or a loop that silently runs over nothing.
  EXPECT_EQ(macs, 174);

  const auto hkdf = vectors("hkdf/wycheproof-hkdf_sha256_test.json");
  int derived = 0;
  for (const auto& group : hkdf["testGroups"]) {
    for (const auto& t : group["tests"]) {
      if (t["result"] != "valid") continue;  // output lengths the construction cannot reach
      SCOPED_TRACE(t["tcId"].get<int>());
      Bytes out(t["size"].get<std::size_t>());
      ratchet::Hkdf(unhex(t["ikm"]), unhex(t["salt"]), unhex(t["info"]), out);
      EXPECT_EQ(HexEncode(out), t["okm"].get<std::string>());
      ++derived;
    }
  }
  EXPECT_EQ(derived, 83);
}

}  // namespace
}  // namespace zindle::signal
