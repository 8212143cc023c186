/*
 * Keeps device data in maps behind one mutex and hands such a store to devices through a
 * container. Values are copied on the way in and on the way out, so callers hold no reference into
 * the maps. A missing entry is a success with an empty optional or a default struct, which leaves
 * errors for broken rules. App state has an order of calls: PutAppStateVersion must run for a name
 * before PutAppStateMutationMACs accepts entries for it. On the container side, PutDevice finds or
 * creates the store for a device ID, and DeleteDevice empties that store before forgetting it.
 */
#include "memory_store.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace zindle::store::memory {

namespace {

// Exclusive bound: 2^24 is 16777216, so the highest ID that genPreKeyLocked hands out is 16777215.
constexpr std::uint32_t kMaxPreKeyID = 16777216;  // the database keeps 24-bit numbers
constexpr std::size_t kMACSize = 32;

const Error ErrMissingVersion{"no version stored for this app state collection"};
const Error ErrDuplicateMAC{"mutation MAC already stored for this version"};
const Error ErrMACLength{"mutation MAC must be 32 bytes"};
const Error ErrPreKeyRange{"prekey ID out of range"};

// Matches the phone followed directly by a colon. With phone "6281", "6281:3" matches, while
// "62815:1" has a '5' at index 4 and "6281_1:2" an underscore, so neither does. The strict size
// test comes first because it keeps address[phone.size()] in range.
bool hasPhonePrefix(std::string_view address, std::string_view phone) {
  return address.size() > phone.size() && address.starts_with(phone) && address[phone.size()] == ':';
}

template <class Map>
void erasePhone(Map& m, std::string_view phone) {
  std::erase_if(m, [&](const auto& kv) { return hasPhonePrefix(kv.first, phone); });
}

// The database keeps whole seconds.
TimePoint toSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Makes an owned copy, because a ByteView only points at the caller's bytes and the maps outlive
// the call.
Bytes toBytes(ByteView b) { return {b.begin(), b.end()}; }

// Derives the pair again from the private half, the one part of it that StoredPreKey holds.
keys::PreKey makePreKey(std::uint32_t id, const std::array<std::uint8_t, 32>& priv) {
  keys::PreKey pk;
  pk.KeyPair = keys::NewKeyPairFromPrivateKey(priv);
  pk.KeyID = id;
  return pk;
}

}  // namespace

Status MemoryStore::DeleteAllIdentities(std::string_view phone) {
  std::lock_guard lock(mu_);
  erasePhone(identities_, phone);
  return Ok();
}

// Erases through find because the transparent comparator lets find take the string_view without
// building a std::string. An address that is not stored still counts as deleted.
Status MemoryStore::DeleteIdentity(std::string_view address) {
  std::lock_guard lock(mu_);
  if (auto it = identities_.find(address); it != identities_.end()) identities_.erase(it);
  return Ok();
}

// Trust on first use: an address with no stored key accepts whatever key is offered. Asking
// records nothing, so this holds until PutIdentity saves a key; after that the bytes have to
// match.
Result<bool> MemoryStore::IsTrustedIdentity(std::string_view address, IdentityKeyView key) {
  std::lock_guard lock(mu_);
  auto it = identities_.find(address);
  if (it == identities_.end()) return true;
  return std::ranges::equal(it->second, key);
}

// Overwrites a stored key without comparing the two. Refusing a changed key is up to callers, who
// ask IsTrustedIdentity first.
Status MemoryStore::PutIdentity(std::string_view address, IdentityKeyView key) {
  std::lock_guard lock(mu_);
  auto& slot = identities_[std::string(address)];
  std::ranges::copy(key, slot.begin());
  return Ok();
}

Status MemoryStore::DeleteAllSessions(std::string_view phone) {
  std::lock_guard lock(mu_);
  erasePhone(sessions_, phone);
  return Ok();
}

Status MemoryStore::DeleteSession(std::string_view address) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(address); it != sessions_.end()) sessions_.erase(it);
  return Ok();
}

// The Result carries failure and the optional carries absence, so an unknown address is a success
// holding nullopt.
Result<std::optional<Bytes>> MemoryStore::GetSession(std::string_view address) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(address);
  if (it == sessions_.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second);
}

Result<bool> MemoryStore::HasSession(std::string_view address) {
  std::lock_guard lock(mu_);
  return sessions_.find(address) != sessions_.end();
}

// Replaces the earlier record whole. The bytes are not parsed here, so a malformed session is
// accepted and shows up when someone loads it.
Status MemoryStore::PutSession(std::string_view address, ByteView session) {
  std::lock_guard lock(mu_);
  sessions_[std::string(address)] = toBytes(session);
  return Ok();
}

// One past the highest stored ID, or 1 when there are none. With 1, 2 and 3 stored, removing 2
// still gives 4, but removing 3 gives 3 again. The addition cannot overflow, since stored IDs stay
// below kMaxPreKeyID.
std::uint32_t MemoryStore::nextPreKeyIDLocked() const {
  return preKeys_.empty() ? 1 : preKeys_.rbegin()->first + 1;
}

// The caller holds mu_. The range check comes before the key is made, so a refused ID leaves the
// map as it was.
Result<keys::PreKey> MemoryStore::genPreKeyLocked(std::uint32_t id, bool uploaded) {
  if (id >= kMaxPreKeyID) return ErrPreKeyRange;
  keys::KeyPair kp = keys::NewKeyPair();
  preKeys_[id] = StoredPreKey{kp.Priv, uploaded};
  return makePreKey(id, kp.Priv);
}

// Stored as uploaded from the start, so GetOrGenPreKeys will not offer this key again in a later
// batch.
Result<keys::PreKey> MemoryStore::GenOnePreKey() {
  std::lock_guard lock(mu_);
  return genPreKeyLocked(nextPreKeyIDLocked(), true);
}

// Collects keys not yet uploaded, lowest ID first, then generates the shortfall. The keys stay
// unmarked, so a repeated call returns the same ones until MarkPreKeysAsUploaded runs.
Result<std::vector<keys::PreKey>> MemoryStore::GetOrGenPreKeys(std::uint32_t count) {
  std::lock_guard lock(mu_);
  std::vector<keys::PreKey> out;
  for (const auto& [id, stored] : preKeys_) {
    if (out.size() == count) break;
    if (!stored.uploaded) out.push_back(makePreKey(id, stored.priv));
  }
  std::uint32_t next = nextPreKeyIDLocked();
  // Checks the room left before generating, so a request that cannot be met adds no keys. With
  // next at 16777214 two IDs are free, and a shortfall of 3 fails here. The min stops the unsigned
  // subtraction from wrapping if next were above the limit, and count - out.size() cannot wrap
  // because the loop stops at count.
  if (count - out.size() > kMaxPreKeyID - std::min(next, kMaxPreKeyID)) {
    return wrap(ErrPreKeyRange, "failed to generate prekey");
  }
  while (out.size() < count) {
    ZTRY_WRAP(auto pk, genPreKeyLocked(next++, false), "failed to generate prekey");
    out.push_back(std::move(pk));
  }
  return out;
}

Result<std::optional<keys::PreKey>> MemoryStore::GetPreKey(std::uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = preKeys_.find(id);
  if (it == preKeys_.end()) return std::optional<keys::PreKey>();
  return std::optional<keys::PreKey>(makePreKey(id, it->second.priv));
}

// The bound is inclusive, and keys already marked stay marked.
Status MemoryStore::MarkPreKeysAsUploaded(std::uint32_t upToID) {
  std::lock_guard lock(mu_);
  for (auto& [id, stored] : preKeys_) {
    // The map is ordered by ID, so the keys after this one are above the bound too.
    if (id > upToID) break;
    stored.uploaded = true;
  }
  return Ok();
}

Status MemoryStore::RemovePreKey(std::uint32_t id) {
  std::lock_guard lock(mu_);
  preKeys_.erase(id);
  return Ok();
}

// Includes keys from GenOnePreKey, which are stored as uploaded without a call to
// MarkPreKeysAsUploaded.
Result<int> MemoryStore::UploadedPreKeyCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::ranges::count_if(preKeys_, [](const auto& kv) { return kv.second.uploaded; }));
}

Result<std::optional<Bytes>> MemoryStore::GetSenderKey(std::string_view group, std::string_view user) {
  std::lock_guard lock(mu_);
  auto it = senderKeys_.find({std::string(group), std::string(user)});
  if (it == senderKeys_.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second);
}

Status MemoryStore::PutSenderKey(std::string_view group, std::string_view user, ByteView record) {
  std::lock_guard lock(mu_);
  senderKeys_[{std::string(group), std::string(user)}] = toBytes(record);
  return Ok();
}

Result<std::optional<AppStateSyncKey>> MemoryStore::GetAppStateSyncKey(ByteView id) {
  std::lock_guard lock(mu_);
  auto it = syncKeys_.find(toBytes(id));
  if (it == syncKeys_.end()) return std::optional<AppStateSyncKey>();
  return std::optional<AppStateSyncKey>(it->second);
}

// Latest means the greatest Timestamp, not the key stored last. On a tie max_element returns the
// first one, which is the smallest ID in byte order.
Result<std::optional<Bytes>> MemoryStore::GetLatestAppStateSyncKeyID() {
  std::lock_guard lock(mu_);
  auto best = std::ranges::max_element(syncKeys_, {}, [](const auto& kv) { return kv.second.Timestamp; });
  if (best == syncKeys_.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(best->first);
}

// An existing key gives way only to a strictly newer one. With timestamp 20 stored, a key with 20
// or 10 is dropped and the call still succeeds.
Status MemoryStore::PutAppStateSyncKey(ByteView id, const AppStateSyncKey& key) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = syncKeys_.try_emplace(toBytes(id), key);
  if (!inserted && key.Timestamp > it->second.Timestamp) it->second = key;
  return Ok();
}

Status MemoryStore::DeleteAppStateMutationMACs(std::string_view name, std::span<const Bytes> indexMACs) {
  std::lock_guard lock(mu_);
  for (const auto& mac : indexMACs) macs_.erase({std::string(name), mac});
  return Ok();
}

// Removes the version together with the MACs of every version under that name, since those MACs
// may not exist without it. Other names are untouched.
Status MemoryStore::DeleteAppStateVersion(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = versions_.find(name); it != versions_.end()) versions_.erase(it);
  std::erase_if(macs_, [&](const auto& kv) { return kv.first.first == name; });
  return Ok();
}

// Answers with the value from the highest version: if an index MAC was stored under versions 3 and
// 5, the one from 5 comes back.
Result<std::optional<Bytes>> MemoryStore::GetAppStateMutationMAC(std::string_view name, ByteView indexMAC) {
  std::lock_guard lock(mu_);
  auto it = macs_.find({std::string(name), toBytes(indexMAC)});
  if (it == macs_.end() || it->second.empty()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second.rbegin()->second);
}

Result<AppStateVersion> MemoryStore::GetAppStateVersion(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = versions_.find(name);
  if (it == versions_.end()) return AppStateVersion{};
  return it->second;
}

// Validates the whole batch in one pass and writes in a second, so an error leaves macs_
// unchanged.
Status MemoryStore::PutAppStateMutationMACs(std::string_view name, std::uint64_t version,
                                            std::span<const AppStateMutationMAC> macs) {
  std::lock_guard lock(mu_);
  // Comes before the version check, so an empty batch succeeds even for a name without a version.
  if (macs.empty()) return Ok();
  // Asks just for a row with this name; its number is not compared with the version argument.
  if (versions_.find(name) == versions_.end()) return ErrMissingVersion;
  // All or nothing, like the one statement (or transaction) the database runs.
  std::set<Bytes> seen;
  for (const auto& m : macs) {
    if (m.IndexMAC.size() != kMACSize || m.ValueMAC.size() != kMACSize) return ErrMACLength;
    auto it = macs_.find({std::string(name), m.IndexMAC});
    // Catches an index MAC repeated within the batch as well as one already stored under this
    // version. The same index MAC under a different version is allowed.
    if (!seen.insert(m.IndexMAC).second || (it != macs_.end() && it->second.contains(version))) {
      return ErrDuplicateMAC;
    }
  }
  for (const auto& m : macs) macs_[{std::string(name), m.IndexMAC}][version] = m.ValueMAC;
  return Ok();
}

// Replaces the row but leaves MACs from earlier versions in place, so GetAppStateMutationMAC can
// still find them.
Status MemoryStore::PutAppStateVersion(std::string_view name, std::uint64_t version,
                                       const AppStateHash& hash) {
  std::lock_guard lock(mu_);
  versions_[std::string(name)] = AppStateVersion{version, hash};
  return Ok();
}

Result<std::unordered_map<types::JID, ContactInfo>> MemoryStore::GetAllContacts() {
  std::lock_guard lock(mu_);
  return contacts_;
}

Result<ContactInfo> MemoryStore::GetContact(const types::JID& user) {
  std::lock_guard lock(mu_);
  auto it = contacts_.find(user);
  if (it == contacts_.end()) return ContactInfo{};
  return it->second;
}

// Sets the two names and leaves push and business names as they were. Empty names overwrite too,
// unlike in PutContactName for an unknown user.
Status MemoryStore::PutAllContactNames(std::span<const ContactEntry> contacts) {
  std::lock_guard lock(mu_);
  std::unordered_set<types::JID> seen;
  for (const auto& c : contacts) {
    // The first entry for a JID wins; later repeats in the same batch are skipped, as are entries
    // without a server.
    if (c.JID.Server.empty() || !seen.insert(c.JID).second) continue;
    auto& info = contacts_[c.JID];
    info.Found = true;
    info.FirstName = c.FirstName;
    info.FullName = c.FullName;
  }
  return Ok();
}

// Reports whether the name changed and, if so, what it was before. An empty name for an unknown
// user equals the empty previous name, so it creates no contact.
Result<NameChange> MemoryStore::PutBusinessName(const types::JID& user, std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = contacts_.find(user);
  std::string previous = it == contacts_.end() ? std::string() : it->second.BusinessName;
  if (previous == name) return NameChange{false, ""};
  // Looks the user up again because the contact may not exist yet. The old name was copied above,
  // so the assignment below cannot change what is returned.
  auto& info = contacts_[user];
  info.Found = true;
  info.BusinessName = name;
  return NameChange{true, std::move(previous)};
}

Status MemoryStore::PutContactName(const types::JID& user, std::string_view firstName,
                                   std::string_view fullName) {
  std::lock_guard lock(mu_);
  auto it = contacts_.find(user);
  // Skips writes without effect: a known contact must match in both names, an unknown one must be
  // given two empty names. Without the second case, an empty update would create a contact with
  // Found set.
  if (it != contacts_.end() ? (it->second.FirstName == firstName && it->second.FullName == fullName)
                            : (firstName.empty() && fullName.empty())) {
    return Ok();
  }
  auto& info = contacts_[user];
  info.Found = true;
  info.FirstName = firstName;
  info.FullName = fullName;
  return Ok();
}

// Follows the same rules as PutBusinessName, on the push name.
Result<NameChange> MemoryStore::PutPushName(const types::JID& user, std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = contacts_.find(user);
  std::string previous = it == contacts_.end() ? std::string() : it->second.PushName;
  if (previous == name) return NameChange{false, ""};
  auto& info = contacts_[user];
  info.Found = true;
  info.PushName = name;
  return NameChange{true, std::move(previous)};
}

Result<LocalChatSettings> MemoryStore::GetChatSettings(const types::JID& chat) {
  std::lock_guard lock(mu_);
  auto it = chats_.find(chat);
  if (it == chats_.end()) return LocalChatSettings{};
  return it->second;
}

// Creates the entry on first use and touches just its own field, so pin and mute settings survive.
Status MemoryStore::PutArchived(const types::JID& chat, bool archived) {
  std::lock_guard lock(mu_);
  auto& s = chats_[chat];
  s.Found = true;
  s.Archived = archived;
  return Ok();
}

// Rounds down to whole seconds, so 10.9 s reads back as 10 s.
Status MemoryStore::PutMutedUntil(const types::JID& chat, TimePoint mutedUntil) {
  std::lock_guard lock(mu_);
  auto& s = chats_[chat];
  s.Found = true;
  s.MutedUntil = toSeconds(mutedUntil);
  return Ok();
}

Status MemoryStore::PutPinned(const types::JID& chat, bool pinned) {
  std::lock_guard lock(mu_);
  auto& s = chats_[chat];
  s.Found = true;
  s.Pinned = pinned;
  return Ok();
}

// Chat and sender are reduced with ToNonAD here and in PutMessageSecret alike. Both sides must
// keep the same reduction, or stored secrets would not be found.
Result<std::optional<Bytes>> MemoryStore::GetMessageSecret(const types::JID& chat, const types::JID& sender,
                                                           std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = secrets_.find({chat.ToNonAD().String(), sender.ToNonAD().String(), std::string(id)});
  if (it == secrets_.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(it->second);
}

// The first secret for a message stays: try_emplace ignores a later one, and the call still
// succeeds.
Status MemoryStore::PutMessageSecret(const types::JID& chat, const types::JID& sender, std::string_view id,
                                     ByteView secret) {
  std::lock_guard lock(mu_);
  secrets_.try_emplace({chat.ToNonAD().String(), sender.ToNonAD().String(), std::string(id)},
                       toBytes(secret));
  return Ok();
}

// Takes no lock itself, because PutMessageSecret locks mu_ per entry and locking a std::mutex
// twice on one thread is undefined. Other calls can therefore run between two inserts.
Status MemoryStore::PutMessageSecrets(std::span<const MessageSecretInsert> inserts) {
  for (const auto& in : inserts) ZTRY_STATUS(PutMessageSecret(in.Chat, in.Sender, in.ID, in.Secret));
  return Ok();
}

Result<std::optional<PrivacyToken>> MemoryStore::GetPrivacyToken(const types::JID& user) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(user.ToNonAD());
  if (it == tokens_.end()) return std::optional<PrivacyToken>();
  return std::optional<PrivacyToken>(it->second);
}

// A later token for the same user replaces the earlier one, whichever has the newer timestamp.
Status MemoryStore::PutPrivacyTokens(std::span<const PrivacyToken> tokens) {
  std::lock_guard lock(mu_);
  for (const auto& t : tokens) {
    // The reduced JID serves as map key and as the User in the stored token, so the two agree.
    types::JID user = t.User.ToNonAD();
    tokens_[user] = PrivacyToken{user, t.Token, toSeconds(t.Timestamp)};
  }
  return Ok();
}

// A map added to the class must be cleared here too, unless it should outlive the device as
// tokens_ does. Holding the lock throughout keeps other calls from seeing half-cleared data.
void MemoryStore::ClearDeviceData() {
  std::lock_guard lock(mu_);
  identities_.clear();
  sessions_.clear();
  preKeys_.clear();
  senderKeys_.clear();
  syncKeys_.clear();
  versions_.clear();
  macs_.clear();
  contacts_.clear();
  chats_.clear();
  secrets_.clear();
}

// Finds or creates the store for the device's ID. A known ID gets its existing store, so two
// Device objects with the same ID share data.
Status MemoryContainer::PutDevice(Device& device) {
  auto id = device.ID();
  if (!id) return Error("device JID must be known before accessing database");
  std::shared_ptr<MemoryStore> stores;
  std::optional<Error> failure;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, so the outcome reported at the end is the one that decided whether
    // the store was saved.
    failure = fail_;
    auto it = saved_.find(*id);
    if (it != saved_.end()) {
      stores = it->second;
    } else {
      stores = std::make_shared<MemoryStore>();
      // On failure the new store stays out of saved_, so Has keeps answering false for this ID.
      if (!failure) saved_.emplace(*id, stores);
    }
  }
  // Like the database container, the stores are attached whatever the write's outcome.
  if (!device.Initialized) device.AttachStores(stores);
  if (failure) return *failure;
  return Ok();
}

// An ID that was not saved is a success. A missing ID is reported ahead of an injected failure.
Status MemoryContainer::DeleteDevice(const Device& device) {
  auto id = device.ID();
  if (!id) return Error("device JID must be known before accessing database");
  std::lock_guard lock(mu_);
  if (fail_) return *fail_;
  if (auto it = saved_.find(*id); it != saved_.end()) {
    // Emptied before it is dropped, because Device objects may still hold the shared store and
    // would otherwise keep reading the old data. The container's lock is taken before the store's;
    // a store does not call back into the container, so the order cannot invert.
    it->second->ClearDeviceData();
    saved_.erase(it);
  }
  return Ok();
}

// The error stays in force for later PutDevice and DeleteDevice calls until it is replaced;
// nullopt ends it.
void MemoryContainer::Fail(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

// Ignores an injected failure, so a test can check what was saved while Fail is in effect.
bool MemoryContainer::Has(const types::JID& id) {
  std::lock_guard lock(mu_);
  return saved_.contains(id);
}

}  // namespace zindle::store::memory
