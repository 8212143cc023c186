#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"

namespace zindle::socket {

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, keyed once. Not for concurrent use: the
// handshake and each direction of a NoiseSocket own one instance each.
class AesGcm {
 public:
  static constexpr std::size_t TagSize = 16;

  // Fails with "failed to initialize AES cipher: ..." unless the key has 32 bytes.
  static Result<AesGcm> New(ByteView key);
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView ad);
  Result<Bytes> Open(ByteView nonce, ByteView ciphertext, ByteView ad);
  // Opens in the ciphertext's own buffer, which becomes the plaintext: no allocation, no copy.
  Result<Bytes> Open(ByteView nonce, Bytes&& ciphertext, ByteView ad);

 private:
  struct Ctx;
  explicit AesGcm(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
};

inline const Error ErrMessageAuthentication{"cipher: message authentication failed"};

// The 12-byte nonce of a counter: 8 zero bytes, then the counter big-endian.
std::array<std::uint8_t, 12> NoiseNonce(std::uint32_t counter);

std::array<std::uint8_t, 32> Sha256(ByteView a, ByteView b = {});

// HKDF-SHA-256 (RFC 5869) with empty info, 64 bytes out.
Result<std::array<std::uint8_t, 64>> Hkdf64(ByteView ikm, ByteView salt);

// X25519 as Noise defines it (the scalar is clamped, unlike the Signal agreement in util/keys, which
// uses stored scalars as they are); fails on keys of the wrong size and on a low-order peer key.
Result<std::array<std::uint8_t, 32>> X25519(ByteView privateKey, ByteView publicKey);
// The public key of an X25519 private key.
Result<std::array<std::uint8_t, 32>> X25519Public(ByteView privateKey);

}  // namespace zindle::socket
