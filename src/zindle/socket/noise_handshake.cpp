/*
 * Carries the handshake's symmetric state from the first hash to the final transport keys. Start
 * sets hash, salt and key from one 32-byte value; without a key, Encrypt and Decrypt return
 * ErrNoKey. Each message is bound to the running hash and then hashed in itself, so both peers
 * have to make matching calls in the same order. Mixing in a secret replaces salt and key, and
 * Finish splits the last salt into the two keys of a NoiseSocket.
 */
#include "zindle/socket/noise_handshake.h"

#include <algorithm>

namespace zindle::socket {

namespace {
const Error ErrNoKey{"handshake not started"};
}

void NoiseHandshake::Start(ByteView pattern, ByteView header) {
  if (pattern.size() == 32) {
    std::copy(pattern.begin(), pattern.end(), hash_.begin());
  } else {
    hash_ = Sha256(pattern);
  }
  salt_ = hash_;
  // A 32-byte key cannot be refused.
  key_.emplace(std::move(*AesGcm::New(hash_)));
  counter_ = 0;
  Authenticate(header);
}

void NoiseHandshake::Authenticate(ByteView data) { hash_ = Sha256(hash_, data); }

Result<Bytes> NoiseHandshake::Encrypt(ByteView plaintext) {
  if (!key_) return ErrNoKey;
  auto nonce = NoiseNonce(counter_++);
  ZTRY(Bytes ciphertext, key_->Seal(nonce, plaintext, hash_));
  // Hashed in only after sealing, since the tag covers the hash as it was before this message;
  // Decrypt keeps the same order with the received ciphertext.
  Authenticate(ciphertext);
  return ciphertext;
}

Result<Bytes> NoiseHandshake::Decrypt(ByteView ciphertext) {
  if (!key_) return ErrNoKey;
  auto nonce = NoiseNonce(counter_++);
  ZTRY(Bytes plaintext, key_->Open(nonce, ciphertext, hash_));
  Authenticate(ciphertext);
  return plaintext;
}

Status NoiseHandshake::MixSharedSecretIntoKey(ByteView privateKey, ByteView publicKey) {
  auto secret = X25519(privateKey, publicKey);
  if (!secret) return wrap(secret.error(), "failed to do x25519 scalar multiplication");
  return MixIntoKey(*secret);
}

Status NoiseHandshake::MixIntoKey(ByteView data) {
  counter_ = 0;
  ZTRY_WRAP(auto okm, Hkdf64(data, salt_), "failed to extract keys for mixing");
  // Bytes 0 to 31 of the output become the next salt, bytes 32 to 63 the new AES key.
  std::copy_n(okm.begin(), 32, salt_.begin());
  auto key = AesGcm::New(ByteView(okm).subspan(32, 32));
  if (!key) return wrap(key.error(), "failed to create new cipher while mixing keys");
  key_.emplace(std::move(*key));
  return Ok();
}

Result<std::array<Bytes, 2>> NoiseHandshake::SplitKeys() const {
  // With empty input the keys depend on the salt alone, and the handshake state stays unchanged.
  ZTRY(auto okm, Hkdf64({}, salt_));
  return std::array<Bytes, 2>{Bytes(okm.begin(), okm.begin() + 32), Bytes(okm.begin() + 32, okm.end())};
}

Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(
    std::shared_ptr<FrameSocket> fs, NoiseSocket::FrameHandler onFrame,
    NoiseSocket::DisconnectHandler onDisconnect) const {
  ZTRY_WRAP(auto keys, SplitKeys(), "failed to extract final keys");
  ZTRY_WRAP(auto write, AesGcm::New(keys[0]), "failed to create final write cipher");
  ZTRY_WRAP(auto read, AesGcm::New(keys[1]), "failed to create final read cipher");
  ZTRY_WRAP(auto ns,
            NewNoiseSocket(std::move(fs), std::move(write), std::move(read), std::move(onFrame),
                           std::move(onDisconnect)),
            "failed to create noise socket");
  return ns;
}

}  // namespace zindle::socket
