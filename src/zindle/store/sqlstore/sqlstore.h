#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zindle/base/error.h"
#include "zindle/store/device.h"
#include "zindle/store/store.h"
#include "zindle/types/jid.h"
#include "zindle/util/log/log.h"
#include "zindle/util/sqlite/sqlite.h"

// The linked device and all its store data in the program's SQLite file, beside the
// Application's own table. Only the "sqlite3" dialect is built; the program never runs another.
namespace zindle::store::sqlstore {

inline const Error ErrDeviceIDMustBeSet{"device JID must be known before accessing database"};
inline const Error ErrInvalidLength{"database returned byte array with illegal length"};

// Largest multi-row statements: 400 MACs take 803 bound arguments, 300 contacts 901.
inline constexpr std::size_t mutationBatchSize = 400;
inline constexpr std::size_t contactBatchSize = 300;

class SQLStore;

// Owns the schema and the device rows. Made once at start on the shared handle; holds no mutable
// state after construction, so every method is safe from any thread.
class Container : public DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  static std::shared_ptr<Container> New(sqlite::DBPtr db, std::string dialect, log::LoggerPtr log);

  // Brings the schema to the latest version.
  Status Upgrade();
  // Every saved device, in the order the database returns them.
  Result<std::vector<std::shared_ptr<Device>>> GetAllDevices();
  // The first saved device, or a new unsaved one when none is saved.
  Result<std::shared_ptr<Device>> GetFirstDevice();
  // The saved device with that JID, or nullptr when there is none.
  Result<std::shared_ptr<Device>> GetDevice(const types::JID& jid);
  // A new device with fresh keys; nothing is written.
  std::shared_ptr<Device> NewDevice();

  Status PutDevice(Device& device) override;
  Status DeleteDevice(const Device& device) override;
  Status Transaction(const std::function<Status()>& body) override { return db_->Transaction(body); }

  const sqlite::DBPtr& DB() const { return db_; }
  const std::string& Dialect() const { return dialect_; }
  const log::LoggerPtr& Log() const { return log_; }

  // Copied into every device made or loaded; left empty by the Application.
  store::DatabaseErrorHandler DatabaseErrorHandler;

 private:
  Container(sqlite::DBPtr db, std::string dialect, log::LoggerPtr log)
      : db_(std::move(db)), dialect_(std::move(dialect)), log_(std::move(log)) {}
  Result<std::shared_ptr<Device>> scanDevice(const sqlite::Row& row);
  void attachStore(Device& device, const types::JID& id);

  sqlite::DBPtr db_;
  std::string dialect_;
  log::LoggerPtr log_;
};

// The ten stores of one saved device; every row it touches is keyed by the device's JID text.
class SQLStore final : public AllStores {
 public:
  SQLStore(std::shared_ptr<Container> container, std::string jid);

  const std::shared_ptr<Container>& GetContainer() const { return container_; }
  const std::string& JID() const { return jid_; }

  Status DeleteAllIdentities(std::string_view phone) override;
  Status DeleteIdentity(std::string_view address) override;
  Result<bool> IsTrustedIdentity(std::string_view address, IdentityKeyView key) override;
  Status PutIdentity(std::string_view address, IdentityKeyView key) override;

  Status DeleteAllSessions(std::string_view phone) override;
  Status DeleteSession(std::string_view address) override;
  Result<std::optional<Bytes>> GetSession(std::string_view address) override;
  Result<bool> HasSession(std::string_view address) override;
  Status PutSession(std::string_view address, ByteView session) override;

  Result<keys::PreKey> GenOnePreKey() override;
  Result<std::vector<keys::PreKey>> GetOrGenPreKeys(std::uint32_t count) override;
  Result<std::optional<keys::PreKey>> GetPreKey(std::uint32_t id) override;
  Status MarkPreKeysAsUploaded(std::uint32_t upToID) override;
  Status RemovePreKey(std::uint32_t id) override;
  Result<int> UploadedPreKeyCount() override;

  Result<std::optional<Bytes>> GetSenderKey(std::string_view group, std::string_view user) override;
  Status PutSenderKey(std::string_view group, std::string_view user, ByteView record) override;

  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(ByteView id) override;
  Result<std::optional<Bytes>> GetLatestAppStateSyncKeyID() override;
  Status PutAppStateSyncKey(ByteView id, const AppStateSyncKey& key) override;

  Status DeleteAppStateMutationMACs(std::string_view name, std::span<const Bytes> indexMACs) override;
  Status DeleteAppStateVersion(std::string_view name) override;
  Result<std::optional<Bytes>> GetAppStateMutationMAC(std::string_view name, ByteView indexMAC) override;
  Result<AppStateVersion> GetAppStateVersion(std::string_view name) override;
  Status PutAppStateMutationMACs(std::string_view name, std::uint64_t version,
                                 std::span<const AppStateMutationMAC> macs) override;
  Status PutAppStateVersion(std::string_view name, std::uint64_t version, const AppStateHash& hash) override;

  Result<std::unordered_map<types::JID, ContactInfo>> GetAllContacts() override;
  Result<ContactInfo> GetContact(const types::JID& user) override;
  Status PutAllContactNames(std::span<const ContactEntry> contacts) override;
  Result<NameChange> PutBusinessName(const types::JID& user, std::string_view name) override;
  Status PutContactName(const types::JID& user, std::string_view firstName,
                        std::string_view fullName) override;
  Result<NameChange> PutPushName(const types::JID& user, std::string_view name) override;

  Result<LocalChatSettings> GetChatSettings(const types::JID& chat) override;
  Status PutArchived(const types::JID& chat, bool archived) override;
  Status PutMutedUntil(const types::JID& chat, TimePoint mutedUntil) override;
  Status PutPinned(const types::JID& chat, bool pinned) override;

  Result<std::optional<Bytes>> GetMessageSecret(const types::JID& chat, const types::JID& sender,
                                                std::string_view id) override;
  Status PutMessageSecret(const types::JID& chat, const types::JID& sender, std::string_view id,
                          ByteView secret) override;
  Status PutMessageSecrets(std::span<const MessageSecretInsert> inserts) override;

  Result<std::optional<PrivacyToken>> GetPrivacyToken(const types::JID& user) override;
  Status PutPrivacyTokens(std::span<const PrivacyToken> tokens) override;

 private:
  sqlite::DB& db() const { return *container_->DB(); }
  Result<std::uint32_t> getNextPreKeyID();
  Status putAppStateMutationMACs(std::string_view name, std::uint64_t version,
                                 std::span<const AppStateMutationMAC> macs);
  Status deleteAppStateMutationMACs(std::string_view name, std::span<const Bytes> indexMACs);
  Status putContactNamesBatch(std::span<const ContactEntry> contacts);
  Status putPrivacyTokensBatch(std::span<const PrivacyToken> tokens);
  // With contactCacheLock_ held.
  Result<ContactInfo> getContact(const types::JID& user);
  Result<NameChange> putContactField(const types::JID& user, std::string_view name, bool business);
  Status putChatSetting(const types::JID& chat, std::string_view column, std::int64_t value);

  std::shared_ptr<Container> container_;
  std::string jid_;
  // Two generators must never take the same next number.
  std::mutex preKeyLock_;
  std::mutex contactCacheLock_;
  std::unordered_map<types::JID, ContactInfo> contactCache_;
};

// Statement texts of the multi-row writes, exposed for tests of their argument numbering.
std::string buildMutationMACInsert(std::size_t count);
std::string buildContactNamesInsert(std::size_t count);
std::string buildPrivacyTokensInsert(std::size_t count);

}  // namespace zindle::store::sqlstore
