#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zindle/client/core/handshake.h"

// The client's reading of a server hello. Random bytes alone never get past the first MAC, so
// besides raw hellos the input may instead be the plaintext of the server static or of the
// certificate, sealed the way a real server would, so every later check is reached too.
namespace {

using namespace zindle;

keys::KeyPair fixedKey(std::uint8_t seed) {
  curve25519::Key k{};
  k.fill(seed);
  curve25519::Clamp(k);
  return keys::NewKeyPairFromPrivateKey(k);
}

const keys::KeyPair kClientEphemeral = fixedKey(1), kNoiseKey = fixedKey(2), kServerEphemeral = fixedKey(3),
                    kServerStatic = fixedKey(4);

std::string text(ByteView b) { return {b.begin(), b.end()}; }

std::string validCert() {
  proto::NoiseCertificate::Details d;
  d.set_key(text(kServerStatic.Pub));
  proto::NoiseCertificate c;
  c.set_details(d.SerializeAsString());
  c.set_signature(std::string(64, 's'));
  return c.SerializeAsString();
}

socket::NoiseHandshake started() {
  auto hs = socket::NewNoiseHandshake();
  hs.Start(socket::NoiseStartPattern, socket::WAConnHeader);
  hs.Authenticate(kClientEphemeral.Pub);
  return hs;
}

Bytes sealedHello(ByteView staticPlain, const std::string& cert) {
  auto hs = started();
  hs.Authenticate(kServerEphemeral.Pub);
  if (!hs.MixSharedSecretIntoKey(kServerEphemeral.Priv, kClientEphemeral.Pub)) std::abort();
  auto encStatic = hs.Encrypt(staticPlain);
  if (!encStatic || !hs.MixSharedSecretIntoKey(kServerStatic.Priv, kClientEphemeral.Pub)) std::abort();
  auto encCert = hs.Encrypt(ByteView(reinterpret_cast<const std::uint8_t*>(cert.data()), cert.size()));
  if (!encCert) std::abort();
  proto::HandshakeMessage m;
  m.mutable_serverhello()->set_ephemeral(text(kServerEphemeral.Pub));
  m.mutable_serverhello()->set_static_(text(*encStatic));
  m.mutable_serverhello()->set_payload(text(*encCert));
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ByteView rest(data + 1, size - 1);
  Bytes hello;
  bool mustSucceed = false;
  int mode = data[0] % 4;
  switch (mode) {
    case 0:
      hello.assign(rest.begin(), rest.end());
      break;
    case 1:  // certificate plaintext from the input
      hello = sealedHello(kServerStatic.Pub, text(rest));
      mustSucceed = text(rest) == validCert();
      break;
    case 2:  // static plaintext from the input, with a certificate for the real key
      hello = sealedHello(rest, validCert());
      mustSucceed = text(rest) == text(kServerStatic.Pub);
      break;
    default:  // a well-formed hello: the harness itself must be right
      hello = sealedHello(kServerStatic.Pub, validCert());
      mustSucceed = true;
      break;
  }
  auto hs = started();
  auto finish = processServerHello(hs, kClientEphemeral, kNoiseKey, hello, proto::ClientPayload());
  if (mustSucceed && !finish) std::abort();
  // Only a certificate for the very static key that was decrypted may be accepted.
  if (finish && mode == 2 && text(rest) != text(kServerStatic.Pub)) std::abort();
  return 0;
}
