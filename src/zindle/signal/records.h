#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "zindle/base/bytes.h"
#include "zindle/util/keys/keys.h"

namespace zindle::signal {

using PublicKey = curve25519::Key;
using Key32 = std::array<std::uint8_t, 32>;

// Bounds that keep a hostile peer from growing our state without end.
inline constexpr std::uint32_t kMaxSkip = 2000;       // keys derived for one counter jump
inline constexpr std::size_t kMaxSkippedKeys = 2000;  // kept per chain, oldest dropped
inline constexpr std::size_t kMaxReceiverChains = 5;
inline constexpr std::size_t kMaxPreviousStates = 40;
inline constexpr std::size_t kMaxSenderKeyStates = 5;

struct PreKeyRecord {
  std::uint32_t ID = 0;
  keys::KeyPair KeyPair;

  Bytes Serialize() const;
  static Result<PreKeyRecord> Parse(ByteView data);
};

struct SignedPreKeyRecord {
  std::uint32_t ID = 0;
  keys::KeyPair KeyPair;
  curve25519::Signature Signature{};
  std::uint64_t Timestamp = 0;

  Bytes Serialize() const;
  static Result<SignedPreKeyRecord> Parse(ByteView data);
};

// A message key not yet used, kept as its seed (the keys are derived from it on use).
struct SkippedKey {
  std::uint32_t Counter = 0;
  Key32 Seed{};
};

struct ChainKey {
  Key32 Key{};
  std::uint32_t Index = 0;
};

struct ReceiverChain {
  PublicKey RatchetKey{};
  ChainKey Chain;
  std::vector<SkippedKey> Skipped;
};

// What the first messages of an unanswered session carry so the peer can build it.
struct PendingPreKey {
  std::optional<std::uint32_t> PreKeyID;
  std::uint32_t SignedPreKeyID = 0;
  PublicKey BaseKey{};
};

struct SessionState {
  std::uint32_t Version = 3;
  PublicKey LocalIdentity{};
  PublicKey RemoteIdentity{};
  Key32 RootKey{};
  std::uint32_t PreviousCounter = 0;
  keys::KeyPair SenderRatchet;
  ChainKey SenderChain;
  std::vector<ReceiverChain> ReceiverChains;  // newest first
  std::optional<PendingPreKey> Pending;
  std::uint32_t RemoteRegistrationID = 0;
  std::uint32_t LocalRegistrationID = 0;
  PublicKey AliceBaseKey{};

  ReceiverChain* FindReceiverChain(const PublicKey& ratchetKey);
};

// A session with a device: the current state and earlier ones kept for late messages.
struct SessionRecord {
  std::optional<SessionState> Current;
  std::vector<SessionState> Previous;  // newest first

  bool IsEmpty() const { return !Current.has_value(); }
  // Makes `state` current, moving the old current state into Previous.
  void Promote(SessionState state);
  // Whether any state was built from this base key (a repeated prekey message).
  bool HasBaseKey(const PublicKey& baseKey) const;

  Bytes Serialize() const;
  static Result<SessionRecord> Parse(ByteView data);
};

struct SenderKeyState {
  std::uint32_t KeyID = 0;
  ChainKey Chain;  // Index is the iteration
  PublicKey SigningPub{};
  std::optional<curve25519::Key> SigningPriv;  // only for our own sender key
  std::vector<SkippedKey> Skipped;             // Counter is the iteration
};

struct SenderKeyRecord {
  std::vector<SenderKeyState> States;  // newest first

  bool IsEmpty() const { return States.empty(); }
  SenderKeyState* FindState(std::uint32_t keyID);
  // Adds a state at the front (replacing one with the same id), dropping the oldest past the bound.
  void AddState(SenderKeyState state);

  Bytes Serialize() const;
  static Result<SenderKeyRecord> Parse(ByteView data);
};

}  // namespace zindle::signal
