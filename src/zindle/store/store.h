#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"
#include "zindle/types/jid.h"
#include "zindle/util/keys/keys.h"

// The ten persistent stores of a linked device. Addresses are the Signal address texts
// ("name:device", see address.h); a missing row is never an error: reads answer nullopt, false,
// zero or Found=false.
namespace zindle::store {

// A peer's identity key: the 32 raw Curve25519 bytes, without the 0x05 type byte.
using IdentityKeyView = std::span<const std::uint8_t, 32>;
// The state of an app-state collection's LT hash.
using AppStateHash = std::array<std::uint8_t, 128>;
using TimePoint = std::chrono::system_clock::time_point;

struct AppStateSyncKey {
  Bytes Data;
  Bytes Fingerprint;
  std::int64_t Timestamp = 0;
  bool operator==(const AppStateSyncKey&) const = default;
};

struct AppStateMutationMAC {
  Bytes IndexMAC;
  Bytes ValueMAC;
  bool operator==(const AppStateMutationMAC&) const = default;
};

struct AppStateVersion {
  std::uint64_t Version = 0;
  AppStateHash Hash{};
  bool operator==(const AppStateVersion&) const = default;
};

struct ContactEntry {
  types::JID JID;
  std::string FirstName;
  std::string FullName;
};

struct MessageSecretInsert {
  types::JID Chat;
  types::JID Sender;
  std::string ID;
  Bytes Secret;
};

// Timestamps are kept with whole-second precision.
struct PrivacyToken {
  types::JID User;
  Bytes Token;
  TimePoint Timestamp{};
  bool operator==(const PrivacyToken&) const = default;
};

// What is known about one contact; Found is true when a row exists for it.
struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  bool operator==(const ContactInfo&) const = default;
};

// Local settings of one chat; MutedUntil is the zero time point when the chat is not muted.
struct LocalChatSettings {
  bool Found = false;
  TimePoint MutedUntil{};
  bool Pinned = false;
  bool Archived = false;
  bool operator==(const LocalChatSettings&) const = default;
};

// Answer of the name setters: whether the stored name changed and what it was before.
struct NameChange {
  bool Changed = false;
  std::string Previous;
  bool operator==(const NameChange&) const = default;
};

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  // Deletes every identity whose address text starts with phone + ":".
  virtual Status DeleteAllIdentities(std::string_view phone) = 0;
  virtual Status DeleteIdentity(std::string_view address) = 0;
  // True when nothing is stored for the address or the stored key equals `key`.
  virtual Result<bool> IsTrustedIdentity(std::string_view address, IdentityKeyView key) = 0;
  virtual Status PutIdentity(std::string_view address, IdentityKeyView key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Status DeleteAllSessions(std::string_view phone) = 0;
  virtual Status DeleteSession(std::string_view address) = 0;
  virtual Result<std::optional<Bytes>> GetSession(std::string_view address) = 0;
  virtual Result<bool> HasSession(std::string_view address) = 0;
  virtual Status PutSession(std::string_view address, ByteView session) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // One new prekey, stored as already uploaded.
  virtual Result<keys::PreKey> GenOnePreKey() = 0;
  // Exactly `count` prekeys not yet uploaded, lowest numbers first; missing ones are generated
  // with numbers following the highest stored one.
  virtual Result<std::vector<keys::PreKey>> GetOrGenPreKeys(std::uint32_t count) = 0;
  virtual Result<std::optional<keys::PreKey>> GetPreKey(std::uint32_t id) = 0;
  // Marks every prekey numbered up to and including `upToID` as uploaded.
  virtual Status MarkPreKeysAsUploaded(std::uint32_t upToID) = 0;
  virtual Status RemovePreKey(std::uint32_t id) = 0;
  virtual Result<int> UploadedPreKeyCount() = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual Result<std::optional<Bytes>> GetSenderKey(std::string_view group, std::string_view user) = 0;
  virtual Status PutSenderKey(std::string_view group, std::string_view user, ByteView record) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  virtual Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(ByteView id) = 0;
  // The ID of the key with the newest timestamp.
  virtual Result<std::optional<Bytes>> GetLatestAppStateSyncKeyID() = 0;
  // A stored key is replaced only by one with a newer timestamp.
  virtual Status PutAppStateSyncKey(ByteView id, const AppStateSyncKey& key) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual Status DeleteAppStateMutationMACs(std::string_view name, std::span<const Bytes> indexMACs) = 0;
  // Deletes the version and with it every MAC of the collection.
  virtual Status DeleteAppStateVersion(std::string_view name) = 0;
  // The value MAC stored under the highest version.
  virtual Result<std::optional<Bytes>> GetAppStateMutationMAC(std::string_view name, ByteView indexMAC) = 0;
  // Version 0 and an all-zero hash for a collection never stored.
  virtual Result<AppStateVersion> GetAppStateVersion(std::string_view name) = 0;
  // NB: the collection's version must be stored first; MACs hang off the version row.
  virtual Status PutAppStateMutationMACs(std::string_view name, std::uint64_t version,
                                         std::span<const AppStateMutationMAC> macs) = 0;
  virtual Status PutAppStateVersion(std::string_view name, std::uint64_t version,
                                    const AppStateHash& hash) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual Result<std::unordered_map<types::JID, ContactInfo>> GetAllContacts() = 0;
  virtual Result<ContactInfo> GetContact(const types::JID& user) = 0;
  // Entries without a server are skipped; of entries with the same JID the first one counts.
  virtual Status PutAllContactNames(std::span<const ContactEntry> contacts) = 0;
  virtual Result<NameChange> PutBusinessName(const types::JID& user, std::string_view name) = 0;
  virtual Status PutContactName(const types::JID& user, std::string_view firstName,
                                std::string_view fullName) = 0;
  virtual Result<NameChange> PutPushName(const types::JID& user, std::string_view name) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual Result<LocalChatSettings> GetChatSettings(const types::JID& chat) = 0;
  virtual Status PutArchived(const types::JID& chat, bool archived) = 0;
  // The zero time point means not muted.
  virtual Status PutMutedUntil(const types::JID& chat, TimePoint mutedUntil) = 0;
  virtual Status PutPinned(const types::JID& chat, bool pinned) = 0;
};

// Chats and senders are keyed by their non-device form.
class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  virtual Result<std::optional<Bytes>> GetMessageSecret(const types::JID& chat, const types::JID& sender,
                                                        std::string_view id) = 0;
  // Keeps a secret already stored for the same key.
  virtual Status PutMessageSecret(const types::JID& chat, const types::JID& sender, std::string_view id,
                                  ByteView secret) = 0;
  virtual Status PutMessageSecrets(std::span<const MessageSecretInsert> inserts) = 0;
};

// Users are keyed by their non-device form.
class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual Result<std::optional<PrivacyToken>> GetPrivacyToken(const types::JID& user) = 0;
  virtual Status PutPrivacyTokens(std::span<const PrivacyToken> tokens) = 0;
};

// All ten interfaces at once: what one backend object per device implements.
class AllStores : public IdentityStore,
                  public SessionStore,
                  public PreKeyStore,
                  public SenderKeyStore,
                  public AppStateSyncKeyStore,
                  public AppStateStore,
                  public ContactStore,
                  public ChatSettingsStore,
                  public MsgSecretStore,
                  public PrivacyTokenStore {};

}  // namespace zindle::store
