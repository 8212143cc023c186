/*
 * Declares a thread-safe store that keeps device data in maps, and a container that owns one such
 * store per saved device ID. A device receives its store as a shared pointer from PutDevice and
 * then calls it directly, without going through the container. The two classes have separate
 * mutexes, and the container may lock a store while holding its own. Deleting a device empties its
 * store, so holders of the pointer see the data vanish as well.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "zindle/store/device.h"
#include "zindle/store/store.h"

// In-memory stores for tests. They follow the SQL store's observable rules (key ranges, byte
// lengths, second-precision times, non-device keys, MACs that need their version row) so that
// code tested against them behaves the same on the database.
namespace zindle::store::memory {

// Each public method locks mu_ for itself or leaves that to the public method it calls. A public
// method that needs another one must therefore not hold the lock while calling it.
class MemoryStore final : public AllStores {
 public:
  MemoryStore() = default;

  // Takes the part of an address before the colon, while DeleteIdentity below needs the full
  // address. The session methods make the same distinction.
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
  // Returns count keys or an error, not a shorter list.
  Result<std::vector<keys::PreKey>> GetOrGenPreKeys(std::uint32_t count) override;
  Result<std::optional<keys::PreKey>> GetPreKey(std::uint32_t id) override;
  // Covers IDs up to and including upToID.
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
  // Needs a row from PutAppStateVersion for the same name, unless macs is empty.
  Status PutAppStateMutationMACs(std::string_view name, std::uint64_t version,
                                 std::span<const AppStateMutationMAC> macs) override;
  Status PutAppStateVersion(std::string_view name, std::uint64_t version, const AppStateHash& hash) override;

  Result<std::unordered_map<types::JID, ContactInfo>> GetAllContacts() override;
  Result<ContactInfo> GetContact(const types::JID& user) override;
  Status PutAllContactNames(std::span<const ContactEntry> contacts) override;
  // The result holds the previous name only if the name changed; otherwise it is false with an
  // empty string.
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

  // What deleting the device row does to its data: everything goes except privacy tokens,
  // which the database keeps without a link to the device.
  void ClearDeviceData();

 private:
  // The public half is derived again on reading. The uploaded flag decides whether GetOrGenPreKeys
  // may still offer the key.
  struct StoredPreKey {
    std::array<std::uint8_t, 32> priv;
    bool uploaded;
  };
  // Both helpers expect the caller to hold mu_, which they do not lock themselves.
  Result<keys::PreKey> genPreKeyLocked(std::uint32_t id, bool uploaded);
  std::uint32_t nextPreKeyIDLocked() const;

  // Guards the maps below. It is not recursive, and it also makes the class non-copyable.
  std::mutex mu_;
  // Keyed by address text such as "6281:3". The std::less<> comparator lets find accept a
  // string_view directly.
  std::map<std::string, std::array<std::uint8_t, 32>, std::less<>> identities_;
  std::map<std::string, Bytes, std::less<>> sessions_;
  // Ordering matters: the next ID comes from the last entry, and marking as uploaded stops at the
  // first ID above its bound.
  std::map<std::uint32_t, StoredPreKey> preKeys_;
  // (group, user) -> record.
  std::map<std::pair<std::string, std::string>, Bytes> senderKeys_;
  std::map<Bytes, AppStateSyncKey> syncKeys_;
  // Holds one current version per name; an entry here is what permits MACs for that name in macs_.
  std::map<std::string, AppStateVersion, std::less<>> versions_;
  // (collection, index MAC) -> version -> value MAC.
  std::map<std::pair<std::string, Bytes>, std::map<std::uint64_t, Bytes>> macs_;
  std::unordered_map<types::JID, ContactInfo> contacts_;
  std::unordered_map<types::JID, LocalChatSettings> chats_;
  // (chat, sender, message ID) -> secret, with both JIDs in their non-device text form.
  std::map<std::tuple<std::string, std::string, std::string>, Bytes> secrets_;
  // Keyed by the non-device JID, so the devices of one user share a token.
  std::unordered_map<types::JID, PrivacyToken> tokens_;
};

// Saves devices in memory; the first save attaches one fresh MemoryStore, like the SQL
// container does. Fail() makes the next calls fail with the given error.
class MemoryContainer final : public DeviceContainer {
 public:
  Status PutDevice(Device& device) override;
  Status DeleteDevice(const Device& device) override;

  void Fail(std::optional<Error> err);
  bool Has(const types::JID& id);

 private:
  std::mutex mu_;
  // While set, PutDevice and DeleteDevice return it for a device with an ID; Has does not look at
  // it.
  std::optional<Error> fail_;
  // Shared with the devices the stores were attached to, so a store can outlive its entry here.
  std::unordered_map<types::JID, std::shared_ptr<MemoryStore>> saved_;
};

}  // namespace zindle::store::memory
