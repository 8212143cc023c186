#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zindle/signal/address.h"
#include "zindle/signal/records.h"

// What the library asks of its storage. The callbacks have no error result: an implementation
// over a database handles and logs its own failures and answers with the fallback value.
namespace zindle::signal {

class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
  virtual keys::KeyPair GetIdentityKeyPair() = 0;
  virtual std::uint32_t GetLocalRegistrationId() = 0;
  // Remembers the identity key accepted for `address` (32 raw bytes, no type byte).
  virtual void SaveIdentity(const ProtocolAddress& address, const PublicKey& identityKey) = 0;
  // True when nothing is known for `address` or the known key equals `identityKey`.
  virtual bool IsTrustedIdentity(const ProtocolAddress& address, const PublicKey& identityKey) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual std::optional<PreKeyRecord> LoadPreKey(std::uint32_t preKeyID) = 0;
  virtual void StorePreKey(std::uint32_t preKeyID, const PreKeyRecord& record) = 0;
  virtual bool ContainsPreKey(std::uint32_t preKeyID) = 0;
  virtual void RemovePreKey(std::uint32_t preKeyID) = 0;
};

class SignedPreKeyStore {
 public:
  virtual ~SignedPreKeyStore() = default;
  virtual std::optional<SignedPreKeyRecord> LoadSignedPreKey(std::uint32_t signedPreKeyID) = 0;
  virtual std::vector<SignedPreKeyRecord> LoadSignedPreKeys() = 0;
  virtual void StoreSignedPreKey(std::uint32_t signedPreKeyID, const SignedPreKeyRecord& record) = 0;
  virtual bool ContainsSignedPreKey(std::uint32_t signedPreKeyID) = 0;
  virtual void RemoveSignedPreKey(std::uint32_t signedPreKeyID) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The stored session, or a new empty record when there is none (or it cannot be read).
  virtual SessionRecord LoadSession(const ProtocolAddress& address) = 0;
  virtual std::vector<std::uint32_t> GetSubDeviceSessions(const std::string& name) = 0;
  virtual void StoreSession(const ProtocolAddress& address, const SessionRecord& record) = 0;
  virtual bool ContainsSession(const ProtocolAddress& address) = 0;
  virtual void DeleteSession(const ProtocolAddress& address) = 0;
  virtual void DeleteAllSessions(const std::string& name) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual void StoreSenderKey(const SenderKeyName& name, const SenderKeyRecord& record) = 0;
  // The stored record, or a new empty one when there is none (or it cannot be read).
  virtual SenderKeyRecord LoadSenderKey(const SenderKeyName& name) = 0;
};

// The four stores a pairwise session needs, usually all served by one object.
struct ProtocolStores {
  IdentityKeyStore& Identity;
  PreKeyStore& PreKeys;
  SignedPreKeyStore& SignedPreKeys;
  SessionStore& Sessions;
};

}  // namespace zindle::signal
