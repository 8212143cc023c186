#pragma once

#include <array>
#include <optional>
#include <span>

#include "zindle/signal/records.h"

// The key schedule of X3DH and the Double Ratchet, as pure functions.
namespace zindle::signal::ratchet {

struct MessageKeys {
  Key32 CipherKey{};
  Key32 MacKey{};
  std::array<std::uint8_t, 16> IV{};
};

struct SenderMessageKey {
  std::array<std::uint8_t, 16> IV{};
  Key32 CipherKey{};
};

void HmacSha256(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t out[32]);
// RFC 5869 with SHA-256; an empty salt is 32 zero bytes.
void Hkdf(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out);

// The message-key seed of a chain key, and the next chain key.
void ChainStep(const Key32& chainKey, Key32& seed, Key32& next);
MessageKeys MessageKeysFromSeed(const Key32& seed);
// The seed for `counter` on `chain` (a session's receiver chain or a sender key's chain): an
// older counter takes its kept skipped seed once; a newer one advances the chain, keeping the
// seeds it passes (at most kMaxSkip at a time, the oldest dropped beyond kMaxSkippedKeys).
Result<Key32> MessageSeed(std::vector<SkippedKey>& skipped, ChainKey& chain, std::uint32_t counter);
SenderMessageKey SenderKeyFromSeed(const Key32& seed);

// One step of the root chain: a new root key and chain key from DH(ourPriv, theirPub).
Status RootStep(const Key32& rootKey, const PublicKey& theirRatchet, const curve25519::Key& ourPriv,
                Key32& newRoot, Key32& newChain);

struct AliceParameters {
  keys::KeyPair OurIdentity;
  keys::KeyPair OurBaseKey;
  PublicKey TheirIdentity{};
  PublicKey TheirSignedPreKey{};
  std::optional<PublicKey> TheirOneTimePreKey;
  PublicKey TheirRatchetKey{};
};

struct BobParameters {
  keys::KeyPair OurIdentity;
  keys::KeyPair OurSignedPreKey;
  std::optional<keys::KeyPair> OurOneTimePreKey;
  keys::KeyPair OurRatchetKey;
  PublicKey TheirIdentity{};
  PublicKey TheirBaseKey{};
};

// A fresh state for the side that starts from a bundle; `sendingRatchet` is its first ratchet key.
Result<SessionState> InitializeAlice(const AliceParameters& p, const keys::KeyPair& sendingRatchet);
Result<SessionState> InitializeBob(const BobParameters& p);

}  // namespace zindle::signal::ratchet
