#pragma once

#include <optional>
#include <string_view>

#include "zindle/signal/protocol.h"
#include "zindle/signal/store.h"

namespace zindle::signal {

// What a device publishes so others can start a session with it.
struct PreKeyBundle {
  std::uint32_t RegistrationID = 0;
  std::uint32_t DeviceID = 0;
  std::optional<std::uint32_t> PreKeyID;
  std::optional<PublicKey> PreKeyPublic;
  std::uint32_t SignedPreKeyID = 0;
  PublicKey SignedPreKeyPublic{};
  curve25519::Signature SignedPreKeySignature{};
  PublicKey IdentityKey{};
};

struct CiphertextMessage {
  enum class Kind { Normal, PreKey };
  Kind Type = Kind::Normal;
  Bytes Serialized;

  // The stanza's enc type: "pkmsg" until the peer has answered, then "msg".
  std::string_view EncType() const { return Type == Kind::PreKey ? "pkmsg" : "msg"; }
};

class SessionBuilder {
 public:
  SessionBuilder(ProtocolStores stores, ProtocolAddress remote)
      : stores_(stores), remote_(std::move(remote)) {}

  // Starts a session from the peer's bundle. ErrUntrustedIdentity when the identity store refuses
  // the bundle's identity key, ErrInvalidSignature when the signed prekey is not signed by it.
  Status ProcessBundle(const PreKeyBundle& bundle);

 private:
  ProtocolStores stores_;
  ProtocolAddress remote_;
};

class SessionCipher {
 public:
  SessionCipher(ProtocolStores stores, ProtocolAddress remote)
      : stores_(stores), remote_(std::move(remote)) {}

  Result<CiphertextMessage> Encrypt(ByteView plaintext);
  // A normal message ("msg"). Nothing is stored unless it decrypts.
  Result<Bytes> Decrypt(ByteView serialized);
  // A prekey message ("pkmsg"): builds the session on first sight, consumes the one-time prekey.
  Result<Bytes> DecryptPreKey(ByteView serialized);

 private:
  ProtocolStores stores_;
  ProtocolAddress remote_;
};

// Signatures on Curve25519 keys (XEdDSA), 64 bytes.
inline curve25519::Signature CalculateSignature(const curve25519::Key& priv, ByteView message) {
  return curve25519::Sign(priv, message);
}
inline bool VerifySignature(const PublicKey& pub, ByteView message, ByteView signature) {
  return curve25519::Verify(pub, message, signature);
}

}  // namespace zindle::signal
