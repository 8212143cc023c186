#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "zindle/util/keys/curve25519.h"

namespace zindle::keys {

// A Curve25519 key pair. Priv is all zero for a key received from a peer.
struct KeyPair {
  curve25519::Key Pub{};
  curve25519::Key Priv{};

  // A fresh key pair with the given number, signed by this one.
  struct PreKey CreateSignedPreKey(std::uint32_t keyID) const;
  // XEdDSA signature over 0x05 followed by `keyToSign.Pub`.
  curve25519::Signature Sign(const KeyPair& keyToSign) const;

  bool operator==(const KeyPair&) const = default;
};

// A Signal prekey or signed prekey. Only the low 24 bits of KeyID travel on the wire.
struct PreKey {
  keys::KeyPair KeyPair;
  std::uint32_t KeyID = 0;
  std::optional<curve25519::Signature> Signature;

  const curve25519::Key& Pub() const { return KeyPair.Pub; }
  const curve25519::Key& Priv() const { return KeyPair.Priv; }
  PreKey CreateSignedPreKey(std::uint32_t keyID) const { return KeyPair.CreateSignedPreKey(keyID); }
  curve25519::Signature Sign(const keys::KeyPair& keyToSign) const { return KeyPair.Sign(keyToSign); }
};

// A new key pair from the cryptographic random source, clamped. A failing random source stops
// the process: keys must never come from anything weaker.
KeyPair NewKeyPair();
KeyPair NewKeyPairFromPrivateKey(const curve25519::Key& priv);
PreKey NewPreKey(std::uint32_t keyID);

// The 33-byte serialized form of a public key (0x05, then the key).
std::array<std::uint8_t, 33> SerializePublic(const curve25519::Key& pub);

}  // namespace zindle::keys
