#include "zindle/util/keys/keys.h"

namespace zindle::keys {

KeyPair NewKeyPairFromPrivateKey(const curve25519::Key& priv) {
  return KeyPair{.Pub = curve25519::PublicFromPrivate(priv), .Priv = priv};
}

KeyPair NewKeyPair() {
  // NB: libsodium's random source aborts the process itself when the OS source fails.
  curve25519::Key priv;
  curve25519::RandomBytes(priv);
  curve25519::Clamp(priv);
  return NewKeyPairFromPrivateKey(priv);
}

PreKey NewPreKey(std::uint32_t keyID) {
  return PreKey{.KeyPair = NewKeyPair(), .KeyID = keyID, .Signature = {}};
}

std::array<std::uint8_t, 33> SerializePublic(const curve25519::Key& pub) {
  std::array<std::uint8_t, 33> out;
  out[0] = 0x05;
  std::copy(pub.begin(), pub.end(), out.begin() + 1);
  return out;
}

curve25519::Signature KeyPair::Sign(const KeyPair& keyToSign) const {
  const auto message = SerializePublic(keyToSign.Pub);
  return curve25519::Sign(Priv, message);
}

PreKey KeyPair::CreateSignedPreKey(std::uint32_t keyID) const {
  PreKey key = NewPreKey(keyID);
  key.Signature = Sign(key.KeyPair);
  return key;
}

}  // namespace zindle::keys
