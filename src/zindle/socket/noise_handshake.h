#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"
#include "zindle/socket/noise_crypto.h"
#include "zindle/socket/noise_socket.h"

namespace zindle::socket {

// The protocol name, padded with zero bytes to the 32 bytes of a hash.
inline constexpr std::array<std::uint8_t, 32> NoiseStartPattern{
    'N', 'o', 'i', 's', 'e', '_', 'X', 'X', '_', '2', '5', '5', '1', '9', '_', 'A',
    'E', 'S', 'G', 'C', 'M', '_', 'S', 'H', 'A', '2', '5', '6', 0,   0,   0,   0};

// The symmetric state of a Noise handshake: running hash, chaining key and the current cipher
// with its nonce counter. Pure: bytes in, bytes out.
class NoiseHandshake {
 public:
  // A pattern of exactly 32 bytes becomes the hash itself; any other is hashed.
  void Start(ByteView pattern, ByteView header);
  void Authenticate(ByteView data);
  Result<Bytes> Encrypt(ByteView plaintext);
  // The counter advances even when opening fails; the hash then stays as it was.
  Result<Bytes> Decrypt(ByteView ciphertext);
  Status MixSharedSecretIntoKey(ByteView privateKey, ByteView publicKey);
  Status MixIntoKey(ByteView data);
  // The two transport keys: client-to-server first.
  Result<std::array<Bytes, 2>> SplitKeys() const;
  // Splits into a NoiseSocket over `fs` that writes with the first key and reads with the second.
  Result<std::shared_ptr<NoiseSocket>> Finish(std::shared_ptr<FrameSocket> fs,
                                              NoiseSocket::FrameHandler onFrame,
                                              NoiseSocket::DisconnectHandler onDisconnect) const;

  const std::array<std::uint8_t, 32>& Hash() const { return hash_; }
  const std::array<std::uint8_t, 32>& Salt() const { return salt_; }
  std::uint32_t Counter() const { return counter_; }

 private:
  std::array<std::uint8_t, 32> hash_{};
  std::array<std::uint8_t, 32> salt_{};
  std::optional<AesGcm> key_;
  std::uint32_t counter_ = 0;
};

inline NoiseHandshake NewNoiseHandshake() { return {}; }

}  // namespace zindle::socket
