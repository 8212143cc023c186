#include "zindle/util/keys/curve25519.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>

namespace zindle::curve25519 {

namespace {

// GF(2^255 - 19) in five 51-bit limbs. libsodium covers the clamped fast paths; this field code
// serves what it does not expose: raw-scalar ladders and the Montgomery-to-Edwards map.
using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;
struct Fe {
  u64 v[5];
};
constexpr u64 kMask51 = (u64{1} << 51) - 1;

u64 load64(const std::uint8_t* p) {
  u64 r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

Fe feFromBytes(const std::uint8_t* s) {
  return Fe{{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51, (load64(s + 12) >> 6) & kMask51,
             (load64(s + 19) >> 1) & kMask51, (load64(s + 24) >> 12) & kMask51}};
}

Fe feCarry(Fe a) {
  for (int pass = 0; pass < 2; ++pass) {
    u64 c = 0;
    for (int i = 0; i < 5; ++i) {
      a.v[i] += c;
      c = a.v[i] >> 51;
      a.v[i] &= kMask51;
    }
    a.v[0] += c * 19;
  }
  return a;
}

Fe feAdd(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}

// a - b with 4p added so that limbs never go negative for carried inputs.
Fe feSub(const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = 0x1FFFFFFFFFFFB4ULL;  // 4 * (2^51 - 19)
  constexpr u64 k4pi = 0x1FFFFFFFFFFFFCULL;  // 4 * (2^51 - 1)
  Fe r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  return feCarry(r);
}

// Carries five 128-bit column sums into limbs.
Fe feReduceWide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  t1 += (u64)(t0 >> 51);
  r.v[0] = (u64)t0 & kMask51;
  t2 += (u64)(t1 >> 51);
  r.v[1] = (u64)t1 & kMask51;
  t3 += (u64)(t2 >> 51);
  r.v[2] = (u64)t2 & kMask51;
  t4 += (u64)(t3 >> 51);
  r.v[3] = (u64)t3 & kMask51;
  r.v[4] = (u64)t4 & kMask51;
  // NB: the top carry times 19 can exceed 64 bits for unreduced inputs.
  const u128 t5 = (t4 >> 51) * 19 + r.v[0];
  r.v[0] = (u64)t5 & kMask51;
  r.v[1] += (u64)(t5 >> 51);
  return r;
}

Fe feMul(const Fe& a, const Fe& b) {
  const u64 b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
  u128 t0 =
      (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 + (u128)a.v[4] * b1;
  u128 t1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 +
            (u128)a.v[4] * b2;
  u128 t2 = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4 +
            (u128)a.v[4] * b3;
  u128 t3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] +
            (u128)a.v[4] * b4;
  u128 t4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] +
            (u128)a.v[4] * b.v[0];
  return feReduceWide(t0, t1, t2, t3, t4);
}

// Squaring shares the symmetric products: 15 multiplications instead of 25, and inversions
// (a key pair's public key, the Edwards form of a verifying key) are almost all squarings.
Fe feSq(const Fe& a) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const u64 d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, a3_19 = 19 * a3, a4_19 = 19 * a4;
  const u128 t0 = (u128)a0 * a0 + (u128)d1 * a4_19 + (u128)d2 * a3_19;
  const u128 t1 = (u128)d0 * a1 + (u128)d2 * a4_19 + (u128)a3 * a3_19;
  const u128 t2 = (u128)d0 * a2 + (u128)a1 * a1 + (u128)(2 * a3) * a4_19;
  const u128 t3 = (u128)d0 * a3 + (u128)d1 * a2 + (u128)a4 * a4_19;
  const u128 t4 = (u128)d0 * a4 + (u128)d1 * a3 + (u128)a2 * a2;
  return feReduceWide(t0, t1, t2, t3, t4);
}

Fe feSqN(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = feSq(a);
  return a;
}

Fe feMulSmall(const Fe& a, u64 k) {
  Fe r;
  u128 c = 0;
  for (int i = 0; i < 5; ++i) {
    u128 t = (u128)a.v[i] * k + c;
    r.v[i] = (u64)t & kMask51;
    c = t >> 51;
  }
  r.v[0] += (u64)c * 19;
  return feCarry(r);
}

// z^(p-2) = 1/z (0 for 0).
Fe feInvert(const Fe& z) {
  Fe t0 = feSq(z);                   // 2
  Fe t1 = feMul(feSqN(t0, 2), z);    // 9
  t0 = feMul(t0, t1);                // 11
  Fe t2 = feSq(t0);                  // 22
  t1 = feMul(t1, t2);                // 2^5 - 1
  t2 = feMul(feSqN(t1, 5), t1);      // 2^10 - 1
  Fe t3 = feMul(feSqN(t2, 10), t2);  // 2^20 - 1
  t3 = feMul(feSqN(t3, 20), t3);     // 2^40 - 1
  t3 = feMul(feSqN(t3, 10), t2);     // 2^50 - 1
  Fe t4 = feMul(feSqN(t3, 50), t3);  // 2^100 - 1
  t4 = feMul(feSqN(t4, 100), t4);    // 2^200 - 1
  t4 = feMul(feSqN(t4, 50), t3);     // 2^250 - 1
  return feMul(feSqN(t4, 5), t0);    // 2^255 - 21
}

void feToBytes(std::uint8_t* s, Fe h) {
  h = feCarry(feCarry(h));
  // Now h < 2^255 + small; subtract p once if h >= p.
  u64 q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;
  u64 w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38), (h.v[2] >> 26) | (h.v[3] << 25),
              (h.v[3] >> 39) | (h.v[4] << 12)};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) s[8 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
  }
}

void feCswap(Fe& a, Fe& b, u64 bit) {
  const u64 mask = 0 - bit;
  for (int i = 0; i < 5; ++i) {
    u64 x = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= x;
    b.v[i] ^= x;
  }
}

}  // namespace

namespace detail {

// The Montgomery ladder over all 256 scalar bits, without clamping.
Key RawScalarMult(const Key& scalar, const std::uint8_t* u) {
  const Fe x1 = feFromBytes(u);
  Fe x2{{1, 0, 0, 0, 0}}, z2{{0, 0, 0, 0, 0}}, x3 = x1, z3{{1, 0, 0, 0, 0}};
  u64 swap = 0;
  for (int t = 255; t >= 0; --t) {
    const u64 bit = (scalar[static_cast<std::size_t>(t >> 3)] >> (t & 7)) & 1;
    swap ^= bit;
    feCswap(x2, x3, swap);
    feCswap(z2, z3, swap);
    swap = bit;
    const Fe a = feAdd(x2, z2), aa = feSq(a), b = feSub(x2, z2), bb = feSq(b), e = feSub(aa, bb);
    const Fe c = feAdd(x3, z3), d = feSub(x3, z3), da = feMul(d, a), cb = feMul(c, b);
    x3 = feSq(feAdd(da, cb));
    z3 = feMul(x1, feSq(feSub(da, cb)));
    x2 = feMul(aa, bb);
    z2 = feMul(e, feAdd(aa, feMulSmall(e, 121665)));
  }
  feCswap(x2, x3, swap);
  feCswap(z2, z3, swap);
  Key out;
  feToBytes(out.data(), feMul(x2, feInvert(z2)));
  return out;
}

}  // namespace detail

namespace {

bool isClamped(const Key& k) { return (k[0] & 7) == 0 && (k[31] & 0xC0) == 0x40; }

void ensureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

// y = (u - 1) / (u + 1): the Edwards y of the point whose Montgomery u is given.
Key montgomeryToEdwardsY(const Key& u) {
  Fe x = feFromBytes(u.data());
  const Fe one{{1, 0, 0, 0, 0}};
  Key y;
  feToBytes(y.data(), feMul(feSub(x, one), feInvert(feCarry(feAdd(x, one)))));
  return y;
}

// u = (1 + y) / (1 - y) of [k]B for a clamped k. libsodium's fixed-base Edwards table plus one
// inversion takes about 60% of the time of its Montgomery ladder from u = 9, and every ratchet
// step, session and prekey makes a key pair. Nothing when the Edwards code refuses the scalar.
std::optional<Key> clampedBaseMultiple(const Key& k) {
  Key ed;
  if (crypto_scalarmult_ed25519_base_noclamp(ed.data(), k.data()) != 0) return std::nullopt;
  ed[31] &= 0x7F;  // the sign of x, which u does not depend on
  const Fe y = feFromBytes(ed.data());
  const Fe one{{1, 0, 0, 0, 0}};
  Key u;
  feToBytes(u.data(), feMul(feCarry(feAdd(one, y)), feInvert(feSub(one, y))));
  return u;
}

// 32-byte scalar reduced modulo the group order.
Key reduceScalar(const std::uint8_t* s, std::size_t len) {
  std::uint8_t wide[64] = {};
  std::memcpy(wide, s, len);
  Key out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  sodium_memzero(wide, sizeof wide);
  return out;
}

// Edwards public key (with its sign bit) of a private scalar; the last key signed with is kept,
// since a sender-key chain signs every message with one key.
Key edwardsPublic(const Key& reduced) {
  struct Cache {
    Key scalar{};
    Key point{};
    bool valid = false;
  };
  thread_local Cache cache;
  if (cache.valid && sodium_memcmp(cache.scalar.data(), reduced.data(), 32) == 0) return cache.point;
  Key point{};
  if (crypto_scalarmult_ed25519_base_noclamp(point.data(), reduced.data()) != 0) point.fill(0);
  cache.scalar = reduced;
  cache.point = point;
  cache.valid = true;
  return point;
}

// SHA-512 of the concatenated parts. OpenSSL's vectorised code is about a third faster than
// libsodium's portable one, and a signature hashes five blocks; libsodium stays as the fallback
// should OpenSSL fail to provide the digest.
void sha512(std::initializer_list<ByteView> parts, std::uint8_t out[64]) {
  struct Holder {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() {
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
    }
  };
  thread_local Holder h;
  if (h.md != nullptr && h.ctx != nullptr && EVP_DigestInit_ex2(h.ctx, h.md, nullptr) == 1) {
    bool ok = true;
    for (auto p : parts) ok = ok && EVP_DigestUpdate(h.ctx, p.data(), p.size()) == 1;
    if (ok && EVP_DigestFinal_ex(h.ctx, out, nullptr) == 1) return;
  }
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  for (auto p : parts) crypto_hash_sha512_update(&st, p.data(), p.size());
  crypto_hash_sha512_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

// Bumped in a forked child so that it never reuses random bytes its parent already drew.
std::atomic<std::uint64_t> forkGeneration{0};

// The 64 random bytes of a signature. A system call per signature costs about a tenth of the
// signature, while drawing 1 KiB costs only about twice as much as drawing 64 bytes, so the
// bytes are drawn ahead and each is wiped once handed out.
void signingRandom(std::array<std::uint8_t, 64>& out) {
  ensureSodium();
  static const bool atForkRegistered = [] {
    return pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }) == 0;
  }();
  struct Pool {
    std::array<std::uint8_t, 1024> bytes{};
    std::size_t used = sizeof bytes;
    std::uint64_t generation = 0;
    ~Pool() { sodium_memzero(bytes.data(), bytes.size()); }
  };
  thread_local Pool pool;
  if (!atForkRegistered) {
    // Without the fork hook a child could repeat the pool: draw fresh bytes every time.
    randombytes_buf(out.data(), out.size());
    return;
  }
  const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (pool.used + out.size() > pool.bytes.size() || pool.generation != generation) {
    randombytes_buf(pool.bytes.data(), pool.bytes.size());
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  sodium_memzero(pool.bytes.data() + pool.used, out.size());
  pool.used += out.size();
}

}  // namespace

void Clamp(Key& k) {
  k[0] &= 0xF8;
  k[31] &= 0x7F;
  k[31] |= 0x40;
}

void RandomBytes(std::span<std::uint8_t> out) {
  ensureSodium();
  randombytes_buf(out.data(), out.size());
}

Key PublicFromPrivate(const Key& priv) {
  ensureSodium();
  if (isClamped(priv)) {
    if (auto pub = clampedBaseMultiple(priv)) return *pub;
    Key pub;
    if (crypto_scalarmult_curve25519_base(pub.data(), priv.data()) == 0) return pub;
  }
  static const std::uint8_t base[32] = {9};
  return detail::RawScalarMult(priv, base);
}

Result<Key> Agreement(const Key& priv, const Key& pub) {
  ensureSodium();
  Key shared;
  if (isClamped(priv)) {
    if (crypto_scalarmult_curve25519(shared.data(), priv.data(), pub.data()) != 0) return ErrInvalidAgreement;
    return shared;
  }
  shared = detail::RawScalarMult(priv, pub.data());
  if (sodium_is_zero(shared.data(), shared.size())) return ErrInvalidAgreement;
  return shared;
}

Signature SignWithRandom(const Key& priv, ByteView message, const std::array<std::uint8_t, 64>& random) {
  ensureSodium();
  const Key a = reduceScalar(priv.data(), priv.size());
  const Key edPub = edwardsPublic(a);
  const std::uint8_t signBit = edPub[31] & 0x80;

  // r = SHA-512(0xFE || 0xFF*31 || a || M || Z) mod q, with a as stored (no negation).
  std::uint8_t digest[64];
  std::uint8_t prefix[32];
  std::memset(prefix, 0xFF, sizeof prefix);
  prefix[0] = 0xFE;
  sha512({ByteView(prefix, sizeof prefix), priv, message, random}, digest);
  Key r;
  crypto_core_ed25519_scalar_reduce(r.data(), digest);

  Signature sig{};
  crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data());

  sha512({ByteView(sig.data(), 32), edPub, message}, digest);
  Key h;
  crypto_core_ed25519_scalar_reduce(h.data(), digest);

  Key ha;
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  crypto_core_ed25519_scalar_add(sig.data() + 32, r.data(), ha.data());
  sig[63] |= signBit;
  sodium_memzero(r.data(), r.size());
  sodium_memzero(ha.data(), ha.size());
  sodium_memzero(digest, sizeof digest);
  return sig;
}

Signature Sign(const Key& priv, ByteView message) {
  std::array<std::uint8_t, 64> random;
  signingRandom(random);
  auto sig = SignWithRandom(priv, message, random);
  sodium_memzero(random.data(), random.size());
  return sig;
}

bool Verify(const Key& pub, ByteView message, ByteView sig) {
  if (sig.size() != 64) return false;
  ensureSodium();
  // A sender key or a device's identity signs many messages, and in a group the messages of
  // several members interleave: keep the conversions (an inversion each) of the last few keys.
  struct Entry {
    Key u{};
    Key y{};
    bool valid = false;
  };
  struct Cache {
    std::array<Entry, 8> entries;
    std::size_t next = 0;  // the slot a new key replaces, round robin
  };
  thread_local Cache cache;
  const Entry* hit = nullptr;
  for (const auto& e : cache.entries) {
    if (e.valid && e.u == pub) {
      hit = &e;
      break;
    }
  }
  if (hit == nullptr) {
    Entry& e = cache.entries[cache.next];
    cache.next = (cache.next + 1) % cache.entries.size();
    e.y = montgomeryToEdwardsY(pub);
    e.u = pub;
    e.valid = true;
    hit = &e;
  }
  Key edPub = hit->y;
  edPub[31] |= sig[63] & 0x80;
  std::uint8_t s[64];
  std::memcpy(s, sig.data(), 64);
  s[63] &= 0x7F;
  if ((s[63] & 0x60) != 0) return false;
  return crypto_sign_ed25519_verify_detached(s, message.data(), message.size(), edPub.data()) == 0;
}

}  // namespace zindle::curve25519
