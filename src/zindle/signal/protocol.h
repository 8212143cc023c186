#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "zindle/signal/records.h"

// The wire forms exchanged with peers: a version byte, a protobuf body, then a MAC or signature.
namespace zindle::signal {

inline constexpr std::uint8_t kCurrentVersion = 3;
inline constexpr std::uint8_t kVersionByte = (kCurrentVersion << 4) | kCurrentVersion;
inline constexpr std::size_t kMacSize = 8;
inline constexpr std::size_t kSignatureSize = 64;

// 0x05 followed by the key; anything else is ErrInvalidKey.
Result<PublicKey> DecodePublicKey(ByteView serialized);

struct SignalMessage {
  PublicKey RatchetKey{};
  std::uint32_t Counter = 0;
  std::uint32_t PreviousCounter = 0;
  ByteView Ciphertext;  // points into the parsed input
  ByteView Serialized;  // the whole message, MAC included

  static Result<SignalMessage> Parse(ByteView data);
};

struct PreKeySignalMessage {
  std::optional<std::uint32_t> PreKeyID;
  PublicKey BaseKey{};
  PublicKey IdentityKey{};
  SignalMessage Message;
  std::uint32_t RegistrationID = 0;
  std::uint32_t SignedPreKeyID = 0;

  static Result<PreKeySignalMessage> Parse(ByteView data);
};

struct SenderKeyMessage {
  std::uint32_t KeyID = 0;
  std::uint32_t Iteration = 0;
  ByteView Ciphertext;
  ByteView Signed;     // what the signature covers
  ByteView Signature;  // 64 bytes

  static Result<SenderKeyMessage> Parse(ByteView data);
};

struct SenderKeyDistributionMessage {
  std::uint32_t ID = 0;
  std::uint32_t Iteration = 0;
  Key32 ChainKey{};
  PublicKey SigningKey{};

  Bytes Serialize() const;
  static Result<SenderKeyDistributionMessage> Parse(ByteView data);
};

}  // namespace zindle::signal
