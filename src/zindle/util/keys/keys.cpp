/*
 * Builds Curve25519 key pairs from the system's random source and signs one pair's public half
 * with another's private half. NewPreKey wraps a fresh pair with its number and an empty
 * signature; CreateSignedPreKey starts from that and fills in the signature over the 33-byte form
 * laid out by SerializePublic.
 */
#include "zindle/util/keys/keys.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zindle::keys {

KeyPair NewKeyPairFromPrivateKey(const curve25519::Key& priv) {
  return KeyPair{.Pub = curve25519::PublicFromPrivate(priv), .Priv = priv};
}

KeyPair NewKeyPair() {
  curve25519::Key priv;
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so each pass requests only the rest: after 20 of
  // 32 bytes the next call asks for 12 at offset 20.
  while (got < priv.size()) {
    ssize_t n = getrandom(priv.data() + got, priv.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A key from a failing random source would be guessable: stop rather than go on.
      std::fprintf(stderr, "failed to generate curve25519 private key: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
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
