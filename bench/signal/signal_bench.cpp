// Our Signal library and libsignal-protocol-c (black box) on the same workloads, in one binary,
// plus the curve-operation floor measured with libsodium. 100-byte messages; records are kept
// serialized in hash tables between operations on both sides.
//
// A ratio to a floor compares two figures measured seconds apart, and the machine's other work
// moves in between: run with --benchmark_enable_random_interleaving=true (and
// --benchmark_repetitions=5 for the floors) so that load falls evenly on ours, the peer's and the
// floor figures.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <ctime>

#include "memory_store.h"
#include "peer/peer.h"
#include "zindle/signal/group.h"
#include "zindle/signal/session.h"

namespace zindle::signal {
namespace {

// Untimed work is prepared in blocks of this size, and BOTH fixes the iterations of a repetition
// to the same number, so each repetition refills once, in its first iteration.
constexpr int kBatch = 400;

// The alphabet repeats: index 26 is 'a' again and the last byte, index 99, is 'v' (99 % 26 = 21).
Bytes plaintext() {
  Bytes p(100);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>('a' + i % 26);
  return p;
}
const Bytes kPlain = plaintext();

// The device number is the same for every address, so only the name tells records apart:
// addr("bob-", 7) is {"bob-7", 1}.
ProtocolAddress addr(const char* prefix, int i) { return ProtocolAddress{prefix + std::to_string(i), 1}; }

// The tests' store: records kept serialized in maps, as a database would keep them.
using BenchStore = testing::MemoryStore;

using Wire = peer::Encrypted;

// The two implementations behind one face.
struct Ours {
  // All session state lives here. The ciphers and builders below are made anew for each call, so
  // nothing else carries over from one operation to the next.
  BenchStore store;
  // Made by the first Bundle call and reused afterwards, so later bundles cost only a new one-time
  // key pair.
  std::optional<SignedPreKeyRecord> spk;
  explicit Ours(std::uint32_t reg) : store(reg) {}
  // Stores the private half of the one-time key under `preKeyID` before handing out the public
  // half, because the receiver needs it when the first message of that session arrives. Callers
  // count ids from 1 and use a new one for each bundle.
  PreKeyBundle Bundle(std::uint32_t preKeyID) {
    if (!spk) spk = store.AddSignedPreKey(1);
    PreKeyRecord pk{preKeyID, keys::NewKeyPair()};
    store.StorePreKey(preKeyID, pk);
    return PreKeyBundle{store.GetLocalRegistrationId(),
                        1,
                        preKeyID,
                        pk.KeyPair.Pub,
                        1,
                        spk->KeyPair.Pub,
                        spk->Signature,
                        store.Identity().Pub};
  }
  bool Process(const ProtocolAddress& a, const PreKeyBundle& b) {
    return SessionBuilder(store.Stores(), a).ProcessBundle(b).has_value();
  }
  // An empty Wire stands for failure, the same convention as in Theirs.
  Wire Encrypt(const ProtocolAddress& a, ByteView p) {
    auto m = SessionCipher(store.Stores(), a).Encrypt(p);
    if (!m) return {};
    // The kind has to travel with the bytes, because Decrypt picks its entry point from this flag.
    return Wire{m->Type == CiphertextMessage::Kind::PreKey, std::move(m->Serialized)};
  }
  bool Decrypt(const ProtocolAddress& a, const Wire& w, Bytes& out) {
    SessionCipher c(store.Stores(), a);
    auto r = w.preKey ? c.DecryptPreKey(w.serialized) : c.Decrypt(w.serialized);
    if (!r) return false;
    out = std::move(*r);
    return true;
  }
  Bytes CreateDist(const SenderKeyName& n) { return GroupSessionBuilder(store).Create(n).value(); }
  bool ProcessDist(const SenderKeyName& n, ByteView d) {
    return GroupSessionBuilder(store).Process(n, d).has_value();
  }
  Bytes GroupEncrypt(const SenderKeyName& n, ByteView p) { return GroupCipher(store, n).Encrypt(p).value(); }
  bool GroupDecrypt(const SenderKeyName& n, ByteView m, Bytes& out) {
    auto r = GroupCipher(store, n).Decrypt(m);
    if (!r) return false;
    out = std::move(*r);
    return true;
  }
  // A session for `a` must already be stored, since the lookup does not create one.
  std::size_t SessionSize(const ProtocolAddress& a) { return store.RawSessions().at(a.String()).size(); }
};

// The workloads are templates that bind to these members by name, without a common base class, so
// a member that a workload uses must exist here and in Ours with a compatible signature. The peer
// reports success as 0, which is turned into true here.
struct Theirs {
  peer::Peer p;
  explicit Theirs(std::uint32_t reg) : p(reg) {}
  PreKeyBundle Bundle(std::uint32_t preKeyID) { return p.MakeBundleReusingSignedPreKey(1, preKeyID); }
  bool Process(const ProtocolAddress& a, const PreKeyBundle& b) { return p.ProcessBundle(a, b) == 0; }
  Wire Encrypt(const ProtocolAddress& a, ByteView pt) {
    Wire w;
    if (p.Encrypt(a, pt, w) != 0) return {};
    return w;
  }
  bool Decrypt(const ProtocolAddress& a, const Wire& w, Bytes& out) { return p.Decrypt(a, w, out) == 0; }
  Bytes CreateDist(const SenderKeyName& n) {
    Bytes d;
    p.CreateDistribution(n, d);
    return d;
  }
  bool ProcessDist(const SenderKeyName& n, ByteView d) { return p.ProcessDistribution(n, d) == 0; }
  Bytes GroupEncrypt(const SenderKeyName& n, ByteView pt) {
    Bytes m;
    p.GroupEncrypt(n, pt, m);
    return m;
  }
  bool GroupDecrypt(const SenderKeyName& n, ByteView m, Bytes& out) { return p.GroupDecrypt(n, m, out) == 0; }
  std::size_t SessionSize(const ProtocolAddress& a) const { return p.SessionRecordSize(a); }
};

// CPU time of the calling thread, so time spent waiting or descheduled is left out. 2 s and
// 500,000,000 ns give 2.5.
double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One Bob hands out all the bundles, but Alice files each under a new name, so every timed call
// starts a first session and none replaces an existing one.
template <class Impl>
void SessionSetupFromBundle(benchmark::State& state) {
  Impl alice(1), bob(2);
  std::vector<PreKeyBundle> bundles;
  int next = 0;
  for (auto _ : state) {
    if (bundles.empty()) {
      state.PauseTiming();
      // `next` counts the bundles already used, so ids go on across refills: 1 to 400 in the first
      // batch, 401 to 800 in a second.
      for (int i = 0; i < kBatch; ++i)
        bundles.push_back(bob.Bundle(static_cast<std::uint32_t>(next + i + 1)));
      // Bundles are taken from the back, where removal is cheap. After the reversal the back holds
      // id 1, which goes to "bob-0", then id 2 to "bob-1", so names and ids stay in step.
      std::reverse(bundles.begin(), bundles.end());
      state.ResumeTiming();
    }
    if (!alice.Process(addr("bob-", next++), bundles.back())) state.SkipWithError("process bundle failed");
    bundles.pop_back();
  }
  // "bob-0" is the session of the first iteration, so it exists whenever the loop ran.
  state.counters["record_bytes"] = static_cast<double>(alice.SessionSize(addr("bob-", 0)));
}

// Each session encrypts exactly once, so every timed message is the first of its session and
// carries the session-starting header. Setting up the sessions is not timed.
template <class Impl>
void PreKeyMessageEncrypt(benchmark::State& state) {
  Impl alice(1), bob(2);
  int made = 0, used = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    // `made` counts sessions set up and `used` those spent. They are equal at the start too, which
    // triggers the first refill.
    if (used == made) {
      state.PauseTiming();
      for (int i = 0; i < kBatch; ++i, ++made)
        alice.Process(addr("bob-", made), bob.Bundle(static_cast<std::uint32_t>(made + 1)));
      state.ResumeTiming();
    }
    auto w = alice.Encrypt(addr("bob-", used++), kPlain);
    size = w.serialized.size();
    benchmark::DoNotOptimize(w);
  }
  state.counters["msg_bytes"] = static_cast<double>(size);
}

// Every message uses up a different one-time key of the same Bob. He files each sender under a new
// "alice-" name, so every timed decrypt also builds a session and none continues an old one.
template <class Impl>
void PreKeyMessageDecrypt(benchmark::State& state) {
  Impl alice(1), bob(2);
  std::vector<Wire> msgs;
  int made = 0, used = 0;
  Bytes out;
  for (auto _ : state) {
    if (used == made) {
      state.PauseTiming();
      msgs.clear();
      for (int i = 0; i < kBatch; ++i, ++made) {
        alice.Process(addr("bob-", made), bob.Bundle(static_cast<std::uint32_t>(made + 1)));
        msgs.push_back(alice.Encrypt(addr("bob-", made), kPlain));
      }
      state.ResumeTiming();
    }
    // Refills happen only when `used` is a multiple of kBatch, so the remainder is the position in
    // the current batch: 400 maps to 0 in the second one. The plaintext is compared as well, so
    // wrong bytes count as a failure.
    if (!bob.Decrypt(addr("alice-", used), msgs[static_cast<std::size_t>(used % kBatch)], out) ||
        out != kPlain) {
      state.SkipWithError("prekey decrypt failed");
    }
    ++used;
  }
}

// An established session where Bob has answered once.
template <class Impl>
struct Established {
  Impl alice{1}, bob{2};
  // Each address names the other side as its user sees it: Alice both encrypts and decrypts with
  // `toBob`, and Bob does both with `toAlice`.
  const ProtocolAddress toBob{"bob-0", 1}, toAlice{"alice-0", 1};
  Established() {
    alice.Process(toBob, bob.Bundle(1));
    Bytes out;
    // Bob's session only comes into being when he decrypts this first message, so it must precede
    // his answer.
    bob.Decrypt(toAlice, alice.Encrypt(toBob, kPlain), out);
    // Reading the answer tells Alice that Bob has the session. Without it she would go on sending
    // session-starting messages, and the ratchet workloads would measure those instead.
    alice.Decrypt(toBob, bob.Encrypt(toAlice, kPlain), out);
  }
};

// Bob never answers during the loop, so Alice only steps her symmetric sending chain and no new
// curve keys are needed.
template <class Impl>
void RatchetOneWayEncrypt(benchmark::State& state) {
  Established<Impl> s;
  std::size_t size = 0;
  for (auto _ : state) {
    auto w = s.alice.Encrypt(s.toBob, kPlain);
    size = w.serialized.size();
    benchmark::DoNotOptimize(w);
  }
  state.counters["msg_bytes"] = static_cast<double>(size);
}

// Alice sends without hearing back, so just the first message brings Bob a new ratchet key. The
// others only step his receiving chain.
template <class Impl>
void RatchetOneWayDecrypt(benchmark::State& state) {
  Established<Impl> s;
  std::vector<Wire> msgs;
  std::size_t at = 0;
  Bytes out;
  for (auto _ : state) {
    if (at == msgs.size()) {
      state.PauseTiming();
      msgs.clear();
      at = 0;
      for (int i = 0; i < kBatch; ++i) msgs.push_back(s.alice.Encrypt(s.toBob, kPlain));
      state.ResumeTiming();
    }
    // Messages are read in the order they were sent. Any other order would make Bob derive and
    // keep keys for the skipped ones, which is different work.
    if (!s.bob.Decrypt(s.toAlice, msgs[at++], out)) state.SkipWithError("decrypt failed");
  }
}

// Ping-pong: each op timed alone on the thread CPU clock, less the clock's own cost.
template <class Impl>
void RatchetAlternating(benchmark::State& state, bool timeEncrypt) {
  // Both halves of every exchange run whichever one is asked for, because the next iteration needs
  // the session state they leave. `timeEncrypt` only selects which interval is reported.
  Established<Impl> s;
  // The cost of two adjacent clock readings. The smallest of 101 tries is taken, since
  // disturbances can only make a reading longer.
  double overhead = 1e9;
  for (int i = 0; i < 101; ++i) {
    double a = threadCpuSeconds(), b = threadCpuSeconds();
    overhead = std::min(overhead, b - a);
  }
  Bytes out;
  // Established ends with Bob's message, so Alice has to speak first for the turns to alternate
  // from the start.
  bool aliceTurn = true;
  for (auto _ : state) {
    auto& from = aliceTurn ? s.alice : s.bob;
    auto& to = aliceTurn ? s.bob : s.alice;
    // The address that `from` files the other side under, not its own: `toBob` when Alice sends.
    const auto& fromAddr = aliceTurn ? s.toBob : s.toAlice;
    const auto& toAddr = aliceTurn ? s.toAlice : s.toBob;
    double t0 = threadCpuSeconds();
    auto w = from.Encrypt(fromAddr, kPlain);
    double t1 = threadCpuSeconds();
    bool ok = to.Decrypt(toAddr, w, out);
    double t2 = threadCpuSeconds();
    if (!ok) state.SkipWithError("decrypt failed");
    // With 5 us for the encrypt, 60 us for the decrypt and an overhead of 0.3 us, this books 4.7
    // or 59.7 us. The lower bound of 0 covers an interval shorter than the measured overhead.
    state.SetIterationTime(std::max(0.0, (timeEncrypt ? t1 - t0 : t2 - t1) - overhead));
    // Changing the speaker every time means each message carries a ratchet key new to its reader,
    // so every decrypt performs a full ratchet step. That is where the curve work falls, not in
    // the encrypt.
    aliceTurn = !aliceTurn;
  }
  state.counters["record_bytes"] = static_cast<double>(s.alice.SessionSize(s.toBob));
}

// Times the pair as a whole with the library's own clock, so there are no clock calls between the
// halves and no overhead to take off.
template <class Impl>
void RatchetAlternatingEncryptPlusDecrypt(benchmark::State& state) {
  Established<Impl> s;
  Bytes out;
  bool aliceTurn = true;
  for (auto _ : state) {
    auto& from = aliceTurn ? s.alice : s.bob;
    auto& to = aliceTurn ? s.bob : s.alice;
    auto w = from.Encrypt(aliceTurn ? s.toBob : s.toAlice, kPlain);
    if (!to.Decrypt(aliceTurn ? s.toAlice : s.toBob, w, out)) state.SkipWithError("decrypt failed");
    aliceTurn = !aliceTurn;
  }
}

// Names the group together with the sender. Bob uses the same value, because the key he stores is
// Alice's.
const SenderKeyName kGroup{"group-1", ProtocolAddress{"alice", 1}};

template <class Impl>
void GroupEncrypt(benchmark::State& state) {
  Impl alice(1), bob(2);
  // CreateDist has to run before the first GroupEncrypt, since it sets up the sender key that the
  // encrypts advance.
  bob.ProcessDist(kGroup, alice.CreateDist(kGroup));
  std::size_t size = 0;
  for (auto _ : state) {
    auto m = alice.GroupEncrypt(kGroup, kPlain);
    size = m.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["msg_bytes"] = static_cast<double>(size);
}

template <class Impl>
void GroupDecrypt(benchmark::State& state) {
  Impl alice(1), bob(2);
  // The distribution message carries the chain as it stands now, so Bob must have it from before
  // the messages are made: he can step the chain forward but not back.
  bob.ProcessDist(kGroup, alice.CreateDist(kGroup));
  std::vector<Bytes> msgs;
  std::size_t at = 0;
  Bytes out;
  for (auto _ : state) {
    if (at == msgs.size()) {
      state.PauseTiming();
      msgs.clear();
      at = 0;
      for (int i = 0; i < kBatch; ++i) msgs.push_back(alice.GroupEncrypt(kGroup, kPlain));
      state.ResumeTiming();
    }
    if (!bob.GroupDecrypt(kGroup, msgs[at++], out)) state.SkipWithError("group decrypt failed");
  }
}

template <class Impl>
void Fanout1000NewDevices(benchmark::State& state) {
  Impl devices(2);
  std::vector<PreKeyBundle> bundles;
  // Made once and shared by all iterations. Processing a bundle changes only the sender's store,
  // so each new sender can use the same 1,000 again.
  for (int i = 0; i < 1000; ++i) bundles.push_back(devices.Bundle(static_cast<std::uint32_t>(i + 1)));
  for (auto _ : state) {
    state.PauseTiming();
    // A new sender has no sessions, so every round sets up 1,000 first sessions. It sits on the
    // heap so that its destruction can also happen while the timer is paused.
    auto sender = std::make_unique<Impl>(1);
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) {
      auto a = addr("dev-", i);
      if (!sender->Process(a, bundles[static_cast<std::size_t>(i)])) state.SkipWithError("process failed");
      benchmark::DoNotOptimize(sender->Encrypt(a, kPlain));
    }
    state.PauseTiming();
    sender.reset();
    state.ResumeTiming();
  }
}

// The floor: the curve operations each workload needs, with libsodium, nothing else.
void sodiumKeygen(std::uint8_t pub[32]) {
  std::uint8_t priv[32];
  // Any 32 random bytes will do as a private key, because the scalar multiplication clamps them
  // itself.
  randombytes_buf(priv, 32);
  crypto_scalarmult_curve25519_base(pub, priv);
}

void FloorOps(benchmark::State& state, int verifies, int keygens, int dhs, int signs) {
  // A return of 1 means the library was already initialized, so only negative values are failures.
  if (sodium_init() < 0) state.SkipWithError("sodium");
  std::uint8_t edPk[32], edSk[64], sig[64], msg[33] = {5}, pub[32], priv[32], shared[32];
  crypto_sign_keypair(edPk, edSk);
  // Signed before the loop, because the verify step needs a valid signature even when no signing
  // is asked for.
  crypto_sign_detached(sig, nullptr, msg, sizeof msg, edSk);
  randombytes_buf(priv, 32);
  sodiumKeygen(pub);
  for (auto _ : state) {
    for (int i = 0; i < verifies; ++i)
      benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, msg, sizeof msg, edPk));
    // Overwrites `pub`, so when both counts are nonzero the exchanges below run against the last
    // key made here.
    for (int i = 0; i < keygens; ++i) sodiumKeygen(pub);
    for (int i = 0; i < dhs; ++i) benchmark::DoNotOptimize(crypto_scalarmult_curve25519(shared, priv, pub));
    for (int i = 0; i < signs; ++i) crypto_sign_detached(sig, nullptr, msg, sizeof msg, edSk);
  }
}

// Batches of kBatch operations, repeated with fresh work; the median repetition is reported.
#define BOTH(fn, name)                 \
  BENCHMARK_TEMPLATE(fn, Ours)         \
      ->Name("ours/" name)             \
      ->MeasureProcessCPUTime()        \
      ->Iterations(kBatch)             \
      ->Repetitions(5)                 \
      ->ReportAggregatesOnly(true)     \
      ->Unit(benchmark::kMicrosecond); \
  BENCHMARK_TEMPLATE(fn, Theirs)       \
      ->Name("peer/" name)             \
      ->MeasureProcessCPUTime()        \
      ->Iterations(kBatch)             \
      ->Repetitions(5)                 \
      ->ReportAggregatesOnly(true)     \
      ->Unit(benchmark::kMicrosecond)

// Each line registers two benchmarks, here "ours/session_setup_from_bundle" and
// "peer/session_setup_from_bundle". The name must be a string literal, since the macro joins it to
// the prefix at compile time.
BOTH(SessionSetupFromBundle, "session_setup_from_bundle");
BOTH(PreKeyMessageEncrypt, "prekey_message_encrypt");
BOTH(PreKeyMessageDecrypt, "prekey_message_decrypt");
BOTH(RatchetOneWayEncrypt, "ratchet_one_way_encrypt");
BOTH(RatchetOneWayDecrypt, "ratchet_one_way_decrypt");
BOTH(RatchetAlternatingEncryptPlusDecrypt, "ratchet_alternating_encrypt_plus_decrypt");
BOTH(GroupEncrypt, "group_encrypt");
BOTH(GroupDecrypt, "group_decrypt");

// These wrappers fix the implementation and the timed half, because plain BENCHMARK takes a
// function with the state as its only argument.
void OursAltEncrypt(benchmark::State& s) { RatchetAlternating<Ours>(s, true); }
void PeerAltEncrypt(benchmark::State& s) { RatchetAlternating<Theirs>(s, true); }
void OursAltDecrypt(benchmark::State& s) { RatchetAlternating<Ours>(s, false); }
void PeerAltDecrypt(benchmark::State& s) { RatchetAlternating<Theirs>(s, false); }
// Manual time is required here: the loop reports its own interval through SetIterationTime, and
// the library's clock would cover both halves.
BENCHMARK(OursAltEncrypt)
    ->Name("ours/ratchet_alternating_encrypt")
    ->UseManualTime()
    ->Iterations(kBatch)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PeerAltEncrypt)
    ->Name("peer/ratchet_alternating_encrypt")
    ->UseManualTime()
    ->Iterations(kBatch)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(OursAltDecrypt)
    ->Name("ours/ratchet_alternating_decrypt")
    ->UseManualTime()
    ->Iterations(kBatch)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PeerAltDecrypt)
    ->Name("peer/ratchet_alternating_decrypt")
    ->UseManualTime()
    ->Iterations(kBatch)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// One iteration is already 1,000 session setups and encrypts, so the count is fixed at 1 and the
// spread comes from the repetitions.
BENCHMARK_TEMPLATE(Fanout1000NewDevices, Ours)
    ->Name("ours/fanout_1000_new_devices")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(Fanout1000NewDevices, Theirs)
    ->Name("peer/fanout_1000_new_devices")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The four numbers are verifies, key generations, exchanges and signatures per iteration, in that
// order.
BENCHMARK_CAPTURE(FloorOps, x25519, 0, 0, 1, 0)->Name("sodium_x25519")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FloorOps, keygen, 0, 1, 0, 0)->Name("sodium_keygen")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FloorOps, verify, 1, 0, 0, 0)->Name("sodium_verify")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FloorOps, sign, 0, 0, 0, 1)->Name("sodium_sign")->Unit(benchmark::kMicrosecond);
// One verify for the signed pre-key, two key pairs (base and first ratchet key), and five
// exchanges: four for the key agreement with a one-time key and one for the sending chain.
BENCHMARK_CAPTURE(FloorOps, setup, 1, 2, 5, 0)
    ->Name("floor_session_setup_from_bundle")
    ->Unit(benchmark::kMicrosecond);
// Four exchanges repeat the key agreement on the receiving side. The ratchet step of the first
// message adds one key pair and two more, for the receiving and the new sending chain.
BENCHMARK_CAPTURE(FloorOps, pkdec, 0, 1, 6, 0)
    ->Name("floor_prekey_message_decrypt")
    ->Unit(benchmark::kMicrosecond);
// One exchange gives the receiving chain, then a new key pair and a second exchange give the next
// sending chain.
BENCHMARK_CAPTURE(FloorOps, alt, 0, 1, 2, 0)
    ->Name("floor_ratchet_alternating_decrypt")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FloorOps, genc, 0, 0, 0, 1)->Name("floor_group_encrypt")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FloorOps, gdec, 1, 0, 0, 0)->Name("floor_group_decrypt")->Unit(benchmark::kMicrosecond);
// The session setup floor times 1,000: 1, 2 and 5 become 1,000, 2,000 and 5,000. The encrypt that
// follows each setup needs no curve operation.
BENCHMARK_CAPTURE(FloorOps, fan, 1000, 2000, 5000, 0)
    ->Name("floor_fanout_1000_new_devices")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace zindle::signal
