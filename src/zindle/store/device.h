#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zindle/base/error.h"
#include "zindle/signal/store.h"
#include "zindle/store/store.h"
#include "zindle/types/jid.h"
#include "zindle/util/keys/keys.h"
#include "zindle/util/log/log.h"

namespace zindle::proto {
class ADVSignedDeviceIdentity;
class ClientPayload;
class DeviceProps;
}  // namespace zindle::proto

namespace zindle::store {

class Device;

// A Device made without a container cannot be saved or deleted.
inline const Error ErrNoContainer{"device has no container to save it in"};
// The stores are attached by the first save; a device used before that has none.
inline const Error ErrStoresNotAttached{"device stores are not attached"};

// Where a Device record itself is saved and deleted.
class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  // Inserts the device or updates its names; attaches the stores on the first save.
  virtual Status PutDevice(Device& device) = 0;
  // Removes the device and all its store data.
  virtual Status DeleteDevice(const Device& device) = 0;
  // Runs `body` so that its writes (the device's and its stores') land all together or not at
  // all. Without transactions, runs it as it is.
  virtual Status Transaction(const std::function<Status()>& body) { return body(); }
};

// Consulted when a store call made for the Signal library fails: answers whether to try again.
// `attempt` is 0 for the first failure. NB: the callback is retried for as long as the handler
// says yes, so a handler must bound its own attempts.
using DatabaseErrorHandler =
    std::function<bool(Device& device, std::string_view action, int attempt, const Error& err)>;

// The linked device: long-lived keys, pairing results and the ten stores. Shared by the client's
// tasks; the keys never change after creation, and the few fields that pairing and app-state
// sync change later are reached through accessors that publish them safely.
//
// It is also the Signal library's storage: each callback becomes one store call, retried while
// handleDatabaseError asks for it, and answers a fallback when the store keeps failing (the
// callbacks have no error result).
class Device final : public signal::IdentityKeyStore,
                     public signal::PreKeyStore,
                     public signal::SignedPreKeyStore,
                     public signal::SessionStore,
                     public signal::SenderKeyStore {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  log::LoggerPtr Log = log::Noop();
  keys::KeyPair NoiseKey;
  keys::KeyPair IdentityKey;
  keys::PreKey SignedPreKey;
  std::uint32_t RegistrationID = 0;
  std::array<std::uint8_t, 32> AdvSecretKey{};

  // The device's own JID; absent until paired. Its presence is what being logged in means.
  std::optional<types::JID> ID() const;
  void SetID(std::optional<types::JID> id);
  // The account identity received at pairing, with the device signature added.
  std::shared_ptr<const proto::ADVSignedDeviceIdentity> Account() const;
  void SetAccount(std::shared_ptr<const proto::ADVSignedDeviceIdentity> account);
  std::string Platform() const;
  void SetPlatform(std::string platform);
  std::string BusinessName() const;
  void SetBusinessName(std::string name);
  std::string PushName() const;
  void SetPushName(std::string name);

  bool Initialized = false;
  std::shared_ptr<store::IdentityStore> Identities;
  std::shared_ptr<store::SessionStore> Sessions;
  std::shared_ptr<store::PreKeyStore> PreKeys;
  std::shared_ptr<store::SenderKeyStore> SenderKeys;
  std::shared_ptr<store::AppStateSyncKeyStore> AppStateKeys;
  std::shared_ptr<store::AppStateStore> AppState;
  std::shared_ptr<store::ContactStore> Contacts;
  std::shared_ptr<store::ChatSettingsStore> ChatSettings;
  std::shared_ptr<store::MsgSecretStore> MsgSecrets;
  std::shared_ptr<store::PrivacyTokenStore> PrivacyTokens;
  std::shared_ptr<store::DeviceContainer> Container;
  zindle::store::DatabaseErrorHandler DatabaseErrorHandler;

  // Puts one backend object into all ten store fields.
  void AttachStores(const std::shared_ptr<AllStores>& stores);

  // PutDevice of the container with this device.
  Status Save();
  // DeleteDevice of the container; on success the device is unpaired in memory too.
  Status Delete();
  // `body` as one transaction of the container (see DeviceContainer::Transaction).
  Status Atomically(const std::function<Status()>& body);
  // Forgets a pairing that was never saved: no ID, account or names of it, and the stores (bound
  // to that ID) detached, so the next save binds them anew.
  void Unpair();

  // The login payload for a paired device, the registration payload for a new one.
  proto::ClientPayload GetClientPayload() const;

  // Whether to retry a failed store call: asks DatabaseErrorHandler, or without one logs
  // "Failed to <action>: <err>" and answers no.
  bool handleDatabaseError(int attempt, const Error& err, std::string_view action);

  // The library's view for a pairwise session.
  signal::ProtocolStores SignalStores() { return {*this, *this, *this, *this}; }

  keys::KeyPair GetIdentityKeyPair() override;
  std::uint32_t GetLocalRegistrationId() override;
  void SaveIdentity(const signal::ProtocolAddress& address, const signal::PublicKey& identityKey) override;
  bool IsTrustedIdentity(const signal::ProtocolAddress& address,
                         const signal::PublicKey& identityKey) override;

  std::optional<signal::PreKeyRecord> LoadPreKey(std::uint32_t preKeyID) override;
  void RemovePreKey(std::uint32_t preKeyID) override;
  std::optional<signal::SignedPreKeyRecord> LoadSignedPreKey(std::uint32_t signedPreKeyID) override;

  signal::SessionRecord LoadSession(const signal::ProtocolAddress& address) override;
  void StoreSession(const signal::ProtocolAddress& address, const signal::SessionRecord& record) override;
  bool ContainsSession(const signal::ProtocolAddress& address) override;

  void StoreSenderKey(const signal::SenderKeyName& name, const signal::SenderKeyRecord& record) override;
  signal::SenderKeyRecord LoadSenderKey(const signal::SenderKeyName& name) override;

  // Nothing in the system calls these; each throws std::logic_error("not implemented").
  void StorePreKey(std::uint32_t preKeyID, const signal::PreKeyRecord& record) override;
  bool ContainsPreKey(std::uint32_t preKeyID) override;
  std::vector<std::uint32_t> GetSubDeviceSessions(const std::string& name) override;
  void DeleteSession(const signal::ProtocolAddress& address) override;
  void DeleteAllSessions(const std::string& name) override;
  std::vector<signal::SignedPreKeyRecord> LoadSignedPreKeys() override;
  void StoreSignedPreKey(std::uint32_t signedPreKeyID, const signal::SignedPreKeyRecord& record) override;
  bool ContainsSignedPreKey(std::uint32_t signedPreKeyID) override;
  void RemoveSignedPreKey(std::uint32_t signedPreKeyID) override;

 private:
  mutable std::mutex mu_;
  std::optional<types::JID> id_;
  std::shared_ptr<const proto::ADVSignedDeviceIdentity> account_;
  std::string platform_;
  std::string businessName_;
  std::string pushName_;
};

// Version of the web client this device presents itself as.
struct WAVersionContainer {
  std::array<std::uint32_t, 3> Parts;
  // "2.2324.7".
  std::string String() const;
  // MD5 of String().
  std::array<std::uint8_t, 16> Hash() const;
};
inline constexpr WAVersionContainer waVersion{{2, 2324, 7}};

// The fixed device properties sent when a new device registers.
proto::DeviceProps DeviceProps();
// The common part of every login and registration payload.
proto::ClientPayload BaseClientPayload();

}  // namespace zindle::store
