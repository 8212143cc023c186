/*
 * Derives the keys of the Signal protocol, from the first key agreement down to the keys of a
 * single message. The two Initialize functions hash several Diffie-Hellman results into a root key
 * and a first chain, and RootStep mixes a further agreement into the root to start another chain.
 * ChainStep then moves a chain forward one message at a time, and the FromSeed functions expand
 * each step's seed into cipher keys. HKDF, and through it HMAC-SHA256, sits under all of this.
 * Most temporary buffers of secret bytes are wiped after use.
 */
#include "zindle/signal/ratchet.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "zindle/signal/errors.h"

namespace zindle::signal::ratchet {

namespace {

constexpr std::uint8_t kMessageKeySeed = 0x01;
constexpr std::uint8_t kChainKeySeed = 0x02;

// 0xFF * 32, then the DH outputs.
struct MasterSecret {
  // Room for the 32 filler bytes and four agreements, the most that either Initialize function
  // adds. Without a one-time prekey only 128 of the 160 bytes are used, and view() leaves out the
  // rest.
  std::array<std::uint8_t, 32 * 5> bytes{};
  std::size_t size = 32;
  MasterSecret() { std::memset(bytes.data(), 0xFF, 32); }
  ~MasterSecret() { sodium_memzero(bytes.data(), bytes.size()); }
  Status add(const curve25519::Key& priv, const PublicKey& pub) {
    auto shared = curve25519::Agreement(priv, pub);
    if (!shared) return ErrInvalidKey;
    std::memcpy(bytes.data() + size, shared->data(), 32);
    size += 32;
    return Ok();
  }
  ByteView view() const { return ByteView(bytes.data(), size); }
};

void splitDerived(const std::uint8_t (&derived)[64], Key32& first, Key32& second) {
  std::memcpy(first.data(), derived, 32);
  std::memcpy(second.data(), derived + 32, 32);
}

struct Sha256Context {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Sha256Context() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  // Each call starts the context afresh, so one context serves many digests. A failed fetch or
  // allocation shows up here as false, not as a crash.
  bool Digest(ByteView head, std::initializer_list<ByteView> parts, std::uint8_t out[32]) {
    if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, head.data(), head.size()) != 1) {
      return false;
    }
    for (auto p : parts) {
      if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) return false;
    }
    return EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  }
};

// HMAC built on one reused digest context per thread: OpenSSL's SHA-256 runs on the CPU's
// SHA extensions where libsodium's is portable C, and every message derives several keys.
// A MAC object per call would cost more than the hashing.
bool evpHmacSha256(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t out[32]) {
  constexpr std::size_t kBlock = 64;
  thread_local Sha256Context sha;
  std::uint8_t pad[kBlock] = {};
  // As HMAC requires, a key longer than one block is replaced by its 32-byte hash; the rest of the
  // pad stays zero.
  if (key.size() > kBlock) {
    if (!sha.Digest({}, {key}, pad)) return false;
  } else {
    std::memcpy(pad, key.data(), key.size());
  }
  for (auto& b : pad) b ^= 0x36;
  std::uint8_t inner[32];
  bool ok = sha.Digest(ByteView(pad, kBlock), parts, inner);
  // Turns the inner pad into the outer one without reading the key again: XOR with 0x36 cancels
  // the first mask and 0x5C applies the second.
  for (auto& b : pad) b ^= 0x36 ^ 0x5C;
  ok = ok && sha.Digest(ByteView(pad, kBlock), {ByteView(inner, sizeof inner)}, out);
  sodium_memzero(pad, sizeof pad);
  sodium_memzero(inner, sizeof inner);
  return ok;
}

}  // namespace

void HmacSha256(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t out[32]) {
  // If OpenSSL fails at any step, libsodium computes the whole MAC again from the untouched key
  // and parts.
  if (evpHmacSha256(key, parts, out)) return;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (auto p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

// Extracts a fixed-size key from ikm, then expands it in 32-byte blocks, each fed with the one
// before. The block counter is a single byte, so out must not exceed 255 blocks (8160 bytes). For
// 80 bytes the loop runs three times and copies 32, 32 and 16.
void Hkdf(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  static const std::uint8_t zeroSalt[32] = {};
  std::uint8_t prk[32];
  HmacSha256(salt.empty() ? ByteView(zeroSalt, 32) : salt, {ikm}, prk);
  std::uint8_t t[32];
  std::size_t tLen = 0;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    // On the first pass tLen is 0, so the unset t is not read. Later t is both input and output,
    // which works because HmacSha256 takes in all parts before it writes the result.
    HmacSha256(ByteView(prk, 32), {ByteView(t, tLen), info, ByteView(&counter, 1)}, t);
    tLen = 32;
    std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(t, sizeof t);
}

// Both outputs come from the same chain key, so seed must not share its storage, or the second
// HMAC would use the wrong key.
void ChainStep(const Key32& chainKey, Key32& seed, Key32& next) {
  HmacSha256(chainKey, {ByteView(&kMessageKeySeed, 1)}, seed.data());
  HmacSha256(chainKey, {ByteView(&kChainKeySeed, 1)}, next.data());
}

MessageKeys MessageKeysFromSeed(const Key32& seed) {
  static constexpr std::string_view kInfo = "WhisperMessageKeys";
  std::uint8_t derived[80];
  Hkdf(seed, {}, AsBytes(kInfo), derived);
  MessageKeys k;
  std::memcpy(k.CipherKey.data(), derived, 32);
  std::memcpy(k.MacKey.data(), derived + 32, 32);
  std::memcpy(k.IV.data(), derived + 64, 16);
  sodium_memzero(derived, sizeof derived);
  return k;
}

SenderMessageKey SenderKeyFromSeed(const Key32& seed) {
  static constexpr std::string_view kInfo = "WhisperGroup";
  std::uint8_t derived[48];
  Hkdf(seed, {}, AsBytes(kInfo), derived);
  SenderMessageKey k;
  // Here the IV comes first and the cipher key second, the reverse of MessageKeysFromSeed. There
  // is no MAC key because group messages are signed.
  std::memcpy(k.IV.data(), derived, 16);
  std::memcpy(k.CipherKey.data(), derived + 16, 32);
  sodium_memzero(derived, sizeof derived);
  return k;
}

// The old root key is the salt and the new agreement is the input, so the result depends on both.
// The outputs are written last and stay untouched if the agreement fails.
Status RootStep(const Key32& rootKey, const PublicKey& theirRatchet, const curve25519::Key& ourPriv,
                Key32& newRoot, Key32& newChain) {
  static constexpr std::string_view kInfo = "WhisperRatchet";
  auto shared = curve25519::Agreement(ourPriv, theirRatchet);
  if (!shared) return ErrInvalidKey;
  std::uint8_t derived[64];
  Hkdf(*shared, rootKey, AsBytes(kInfo), derived);
  splitDerived(derived, newRoot, newChain);
  sodium_memzero(derived, sizeof derived);
  return Ok();
}

namespace {

constexpr std::string_view kTextInfo = "WhisperText";

}  // namespace

Result<SessionState> InitializeAlice(const AliceParameters& p, const keys::KeyPair& sendingRatchet) {
  MasterSecret secret;
  // The order of these agreements is part of the protocol: each line pairs with the same line in
  // InitializeBob, with private and public sides swapped, and a different order would give the two
  // sides different keys.
  ZTRY_STATUS(secret.add(p.OurIdentity.Priv, p.TheirSignedPreKey));
  ZTRY_STATUS(secret.add(p.OurBaseKey.Priv, p.TheirIdentity));
  ZTRY_STATUS(secret.add(p.OurBaseKey.Priv, p.TheirSignedPreKey));
  if (p.TheirOneTimePreKey) ZTRY_STATUS(secret.add(p.OurBaseKey.Priv, *p.TheirOneTimePreKey));
  std::uint8_t derived[64];
  Hkdf(secret.view(), {}, AsBytes(kTextInfo), derived);
  SessionState s;
  Key32 root;
  ReceiverChain recv;
  recv.RatchetKey = p.TheirRatchetKey;
  // This chain equals the SenderChain that InitializeBob derives, so we can read the peer's first
  // messages without another root step.
  splitDerived(derived, root, recv.Chain.Key);
  sodium_memzero(derived, sizeof derived);
  ZTRY_STATUS(RootStep(root, p.TheirRatchetKey, sendingRatchet.Priv, s.RootKey, s.SenderChain.Key));
  s.ReceiverChains.push_back(std::move(recv));
  s.SenderRatchet = sendingRatchet;
  s.LocalIdentity = p.OurIdentity.Pub;
  s.RemoteIdentity = p.TheirIdentity;
  return s;
}

Result<SessionState> InitializeBob(const BobParameters& p) {
  MasterSecret secret;
  ZTRY_STATUS(secret.add(p.OurSignedPreKey.Priv, p.TheirIdentity));
  ZTRY_STATUS(secret.add(p.OurIdentity.Priv, p.TheirBaseKey));
  ZTRY_STATUS(secret.add(p.OurSignedPreKey.Priv, p.TheirBaseKey));
  if (p.OurOneTimePreKey) ZTRY_STATUS(secret.add(p.OurOneTimePreKey->Priv, p.TheirBaseKey));
  std::uint8_t derived[64];
  Hkdf(secret.view(), {}, AsBytes(kTextInfo), derived);
  SessionState s;
  // The root is kept as derived, without a RootStep and without a receiver chain; the initiator is
  // already one root step ahead for its sending chain.
  splitDerived(derived, s.RootKey, s.SenderChain.Key);
  sodium_memzero(derived, sizeof derived);
  s.SenderRatchet = p.OurRatchetKey;
  s.LocalIdentity = p.OurIdentity.Pub;
  s.RemoteIdentity = p.TheirIdentity;
  return s;
}

// Returns the seed for one counter and uses it up. With the chain at 5, counter 8 keeps the seeds
// of 5, 6 and 7 and leaves the chain at 9; counter 6 is then served once from the kept seeds. The
// chain and list change before the message is known to decrypt, so callers should store them only
// on success.
Result<Key32> MessageSeed(std::vector<SkippedKey>& skipped, ChainKey& chain, std::uint32_t counter) {
  if (counter < chain.Index) {
    auto it = std::find_if(skipped.begin(), skipped.end(),
                           [&](const SkippedKey& k) { return k.Counter == counter; });
    // Also reached when the seed was never kept or has been pushed out of the full list.
    if (it == skipped.end()) return ErrDuplicateMessage;
    Key32 seed = it->Seed;
    skipped.erase(it);
    return seed;
  }
  // The subtraction cannot wrap, since smaller counters were handled above, and the check comes
  // before any change to the chain.
  if (counter - chain.Index > kMaxSkip) return ErrTooFarInFuture;
  Key32 seed;
  Key32 next;
  while (chain.Index < counter) {
    ChainStep(chain.Key, seed, next);
    // Bounds the list by dropping its front entry, the one appended earliest.
    if (skipped.size() >= kMaxSkippedKeys) skipped.erase(skipped.begin());
    skipped.push_back(SkippedKey{chain.Index, seed});
    chain.Key = next;
    ++chain.Index;
  }
  ChainStep(chain.Key, seed, next);
  chain.Key = next;
  ++chain.Index;
  return seed;
}

}  // namespace zindle::signal::ratchet
