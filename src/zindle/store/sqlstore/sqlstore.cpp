/*
 * Keeps the store data of one device in SQLite, with each row marked by the device's jid. Single
 * writes are one upsert or delete; bulk writes are cut into slices by writeBatched, and the build
 * functions generate a statement with as many value groups as the slice has entries. Reads go
 * through queryOptional, which tells a missing row from a failed query. Two pieces of state need
 * locks: prekey numbering, where reading the highest number and inserting the next must not
 * interleave, and the contact cache, which is changed only after the database accepted a write.
 */
#include "zindle/store/sqlstore/sqlstore.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_set>

namespace zindle::store::sqlstore {
namespace {

// Positional parameters are written "?n": SQLite's numbered form, so an argument may be named
// several times (the shared our_jid of a multi-row insert) and still bind by index.
constexpr std::string_view kPutIdentity =
    "INSERT INTO zindle_identity_keys (our_jid, their_id, identity) VALUES (?1, ?2, ?3) ON CONFLICT "
    "(our_jid, "
    "their_id) DO UPDATE SET identity=excluded.identity";
// Not complete as it stands for patterns from phonePattern: the caller appends the ESCAPE clause
// that gives the backslash its meaning. The same goes for kDeleteAllSessions.
constexpr std::string_view kDeleteAllIdentities =
    "DELETE FROM zindle_identity_keys WHERE our_jid=?1 AND their_id LIKE ?2";
constexpr std::string_view kDeleteIdentity =
    "DELETE FROM zindle_identity_keys WHERE our_jid=?1 AND their_id=?2";
constexpr std::string_view kGetIdentity =
    "SELECT identity FROM zindle_identity_keys WHERE our_jid=?1 AND their_id=?2";

constexpr std::string_view kGetSession =
    "SELECT session FROM zindle_sessions WHERE our_jid=?1 AND their_id=?2";
// Selects a constant, as the existence of the row is the whole answer and the session bytes need
// not be read.
constexpr std::string_view kHasSession = "SELECT true FROM zindle_sessions WHERE our_jid=?1 AND their_id=?2";
constexpr std::string_view kPutSession =
    "INSERT INTO zindle_sessions (our_jid, their_id, session) VALUES (?1, ?2, ?3) ON CONFLICT (our_jid, "
    "their_id) "
    "DO UPDATE SET session=excluded.session";
constexpr std::string_view kDeleteAllSessions =
    "DELETE FROM zindle_sessions WHERE our_jid=?1 AND their_id LIKE ?2";
constexpr std::string_view kDeleteSession = "DELETE FROM zindle_sessions WHERE our_jid=?1 AND their_id=?2";

constexpr std::string_view kInsertPreKey =
    "INSERT INTO zindle_pre_keys (jid, key_id, key, uploaded) VALUES (?1, ?2, ?3, ?4)";
// An aggregate gives a row even when nothing matches, so a device without prekeys yields NULL
// here, not an empty result.
constexpr std::string_view kGetLastPreKeyID = "SELECT MAX(key_id) FROM zindle_pre_keys WHERE jid=?1";
// The lowest numbers come first. MarkPreKeysAsUploaded relies on that: the keys handed out are the
// lowest ones not yet uploaded, so marking up to the last of them skips none and includes no
// others.
constexpr std::string_view kGetUnuploadedPreKeys =
    "SELECT key_id, key FROM zindle_pre_keys WHERE jid=?1 AND uploaded=false ORDER BY key_id LIMIT ?2";
constexpr std::string_view kGetPreKey = "SELECT key_id, key FROM zindle_pre_keys WHERE jid=?1 AND key_id=?2";
constexpr std::string_view kDeletePreKey = "DELETE FROM zindle_pre_keys WHERE jid=?1 AND key_id=?2";
constexpr std::string_view kMarkPreKeysAsUploaded =
    "UPDATE zindle_pre_keys SET uploaded=true WHERE jid=?1 AND key_id<=?2";
constexpr std::string_view kGetUploadedPreKeyCount =
    "SELECT COUNT(*) FROM zindle_pre_keys WHERE jid=?1 AND uploaded=true";

constexpr std::string_view kPutSenderKey =
    "INSERT INTO zindle_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES (?1, ?2, ?3, ?4) ON "
    "CONFLICT "
    "(our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key";
constexpr std::string_view kGetSenderKey =
    "SELECT sender_key FROM zindle_sender_keys WHERE our_jid=?1 AND chat_id=?2 AND sender_id=?3";

// The WHERE on the update lets a key replace a stored one only when its timestamp is newer. An
// older or equally old key is ignored without an error.
constexpr std::string_view kPutAppStateSyncKey =
    "INSERT INTO zindle_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) VALUES (?1, ?2, "
    "?3, "
    "?4, ?5) ON CONFLICT (jid, key_id) DO UPDATE SET key_data=excluded.key_data, "
    "timestamp=excluded.timestamp, "
    "fingerprint=excluded.fingerprint WHERE excluded.timestamp > zindle_app_state_sync_keys.timestamp";
constexpr std::string_view kGetAppStateSyncKey =
    "SELECT key_data, timestamp, fingerprint FROM zindle_app_state_sync_keys WHERE jid=?1 AND key_id=?2";
constexpr std::string_view kGetLatestAppStateSyncKeyID =
    "SELECT key_id FROM zindle_app_state_sync_keys WHERE jid=?1 ORDER BY timestamp DESC LIMIT 1";

constexpr std::string_view kPutAppStateVersion =
    "INSERT INTO zindle_app_state_version (jid, name, version, hash) VALUES (?1, ?2, ?3, ?4) ON CONFLICT "
    "(jid, "
    "name) DO UPDATE SET version=excluded.version, hash=excluded.hash";
constexpr std::string_view kGetAppStateVersion =
    "SELECT version, hash FROM zindle_app_state_version WHERE jid=?1 AND name=?2";
constexpr std::string_view kDeleteAppStateVersion =
    "DELETE FROM zindle_app_state_version WHERE jid=?1 AND name=?2";
// Completed by buildMutationMACInsert. There is no ON CONFLICT clause, so inserting the same index
// MAC twice for one name and version fails the statement.
constexpr std::string_view kPutAppStateMutationMACs =
    "INSERT INTO zindle_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ";
// The open list is filled and closed by deleteAppStateMutationMACs. The version is not part of the
// condition, so the MACs of all versions go.
constexpr std::string_view kDeleteAppStateMutationMACs =
    "DELETE FROM zindle_app_state_mutation_macs WHERE jid=?1 AND name=?2 AND index_mac IN (";
// The table may hold one index MAC under several versions; the entry with the highest version is
// the current one.
constexpr std::string_view kGetAppStateMutationMAC =
    "SELECT value_mac FROM zindle_app_state_mutation_macs WHERE jid=?1 AND name=?2 AND index_mac=?3 ORDER BY "
    "version DESC LIMIT 1";

// This and the next two upserts each set only their own columns, so a push name, a business name
// and the address book names can arrive in any order without erasing one another.
constexpr std::string_view kPutPushName =
    "INSERT INTO zindle_contacts (our_jid, their_jid, push_name) VALUES (?1, ?2, ?3) ON CONFLICT (our_jid, "
    "their_jid) DO UPDATE SET push_name=excluded.push_name";
constexpr std::string_view kPutBusinessName =
    "INSERT INTO zindle_contacts (our_jid, their_jid, business_name) VALUES (?1, ?2, ?3) ON CONFLICT "
    "(our_jid, "
    "their_jid) DO UPDATE SET business_name=excluded.business_name";
constexpr std::string_view kPutContactName =
    "INSERT INTO zindle_contacts (our_jid, their_jid, first_name, full_name) VALUES (?1, ?2, ?3, ?4) ON "
    "CONFLICT "
    "(our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name";
constexpr std::string_view kPutManyContactNames =
    "INSERT INTO zindle_contacts (our_jid, their_jid, first_name, full_name) VALUES {} ON CONFLICT (our_jid, "
    "their_jid) DO UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name";
constexpr std::string_view kGetContact =
    "SELECT first_name, full_name, push_name, business_name FROM zindle_contacts WHERE our_jid=?1 AND "
    "their_jid=?2";
constexpr std::string_view kGetAllContacts =
    "SELECT their_jid, first_name, full_name, push_name, business_name FROM zindle_contacts WHERE our_jid=?1";

// The column name fills {0} in three places. On insert the two settings not named take their
// column defaults; on conflict they keep their values.
constexpr std::string_view kPutChatSetting =
    "INSERT INTO zindle_chat_settings (our_jid, chat_jid, {0}) VALUES (?1, ?2, ?3) ON CONFLICT (our_jid, "
    "chat_jid) DO UPDATE SET {0}=excluded.{0}";
constexpr std::string_view kGetChatSettings =
    "SELECT muted_until, pinned, archived FROM zindle_chat_settings WHERE our_jid=?1 AND chat_jid=?2";

// The first secret stored for a message stays; a repeated one is dropped silently.
constexpr std::string_view kPutMsgSecret =
    "INSERT INTO zindle_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) VALUES (?1, ?2, ?3, "
    "?4, "
    "?5) ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING";
constexpr std::string_view kGetMsgSecret =
    "SELECT key FROM zindle_message_secrets WHERE our_jid=?1 AND chat_jid=?2 AND sender_jid=?3 AND "
    "message_id=?4";

constexpr std::string_view kPutPrivacyTokens =
    "INSERT INTO zindle_privacy_tokens (our_jid, their_jid, token, timestamp) VALUES {} ON CONFLICT "
    "(our_jid, "
    "their_jid) DO UPDATE SET token=EXCLUDED.token, timestamp=EXCLUDED.timestamp";
constexpr std::string_view kGetPrivacyToken =
    "SELECT token, timestamp FROM zindle_privacy_tokens WHERE our_jid=?1 AND their_jid=?2";

// A full slice binds 1 + 3 * 300 = 901 arguments: the shared our_jid and three for each token.
constexpr std::size_t kPrivacyTokenBatchSize = 300;
// Prekey numbers travel in 24 bits.
constexpr std::uint32_t kMaxPreKeyID = 16777215;

// LIKE pattern for every address of one phone: the phone, then ':'. NB: '%' and '_' in the phone
// would be wildcards, so they are escaped (no real phone has them, but the text is outside input).
std::string phonePattern(std::string_view phone) {
  // The phone "123" gives "123:%", which matches "123:0" and "123:17" but not "1234:0", because
  // the colon ends the number. A phone "1_3" gives "1\_3:%", where the underscore stands for
  // itself.
  std::string out;
  for (char c : phone) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + ":%";
}

// Runs `body` in one transaction and names the step that failed, so that callers can tell a
// failure to begin or commit from the body's own error (which is returned unchanged).
Status inTransaction(sqlite::DB& db, std::string_view beginLeadIn, const std::function<Status()>& body) {
  // Two flags separate three failures that Transaction reports alike: the body never ran, so the
  // begin failed; the body succeeded, so the commit failed; or the body failed, and its own error
  // is passed on.
  bool ran = false;
  bool bodyOK = false;
  Status st = db.Transaction([&]() -> Status {
    ran = true;
    Status s = body();
    bodyOK = s.has_value();
    return s;
  });
  if (st) return st;
  if (!ran) return wrap(std::move(st).error(), beginLeadIn);
  if (bodyOK) return wrap(std::move(st).error(), "failed to commit transaction");
  return st;
}

// Writes `items` in slices of `batch`, each slice one statement; more than one slice go in one
// transaction so that a failing slice leaves nothing behind.
template <class T>
Status writeBatched(sqlite::DB& db, std::span<const T> items, std::size_t batch,
                    const std::function<Status(std::span<const T>)>& write) {
  if (items.empty()) return Ok();
  // A single statement is atomic in SQLite by itself, so a slice that fits needs no explicit
  // transaction.
  if (items.size() <= batch) return write(items);
  return inTransaction(db, "failed to start transaction", [&]() -> Status {
    // The last slice may be shorter: 650 items with a batch of 300 are written as 300, 300 and 50.
    for (std::size_t i = 0; i < items.size(); i += batch) {
      ZTRY_STATUS(write(items.subspan(i, std::min(batch, items.size() - i))));
    }
    return Ok();
  });
}

std::int64_t toUnixSeconds(TimePoint t) {
  // Rounds down, not toward zero, so half a second before the epoch becomes -1 and not 0.
  // Fractions of a second are lost on the way through the database.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
TimePoint fromUnixSeconds(std::int64_t s) { return TimePoint(std::chrono::seconds(s)); }

std::string jidText(const types::JID& jid) { return jid.String(); }

std::string fieldsText(const ContactEntry& e) {
  return fmt::format("{{JID:{} FirstName:{} FullName:{}}}", e.JID.String(), e.FirstName, e.FullName);
}

// Expects the columns key_id and key in this order, as kGetPreKey and kGetUnuploadedPreKeys select
// them. Only the private half is stored, so the public one is derived here; length and number are
// checked first, since the copy and the cast below would not notice a bad value.
Result<keys::PreKey> scanPreKey(const sqlite::Row& row) {
  const auto* priv = std::get_if<Bytes>(&row.at(1));
  if (priv == nullptr || priv->size() != 32) return ErrInvalidLength;
  const std::int64_t id = sqlite::AsInt64(row.at(0));
  if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) return Error("prekey ID out of range");
  curve25519::Key key;
  std::copy(priv->begin(), priv->end(), key.begin());
  keys::PreKey pk;
  pk.KeyPair = keys::NewKeyPairFromPrivateKey(key);
  pk.KeyID = static_cast<std::uint32_t>(id);
  return pk;
}

// A single-row read: nullopt for no row, the error otherwise.
Result<std::optional<sqlite::Row>> queryOptional(sqlite::DB& db, std::string_view sql,
                                                 const std::vector<sqlite::Value>& args) {
  auto row = db.QueryRow(sql, args);
  if (row) return std::optional<sqlite::Row>(std::move(*row));
  // Only the no-row error becomes an empty result. Other errors must get through, or a database
  // failure would look like a missing session or an unknown identity.
  if (is(row.error(), sqlite::ErrNoRows)) return std::optional<sqlite::Row>();
  return std::move(row).error();
}

}  // namespace

std::string buildMutationMACInsert(std::size_t count) {
  std::string sql(kPutAppStateMutationMACs);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ',';
    // Arguments 1 to 3 (jid, name, version) are shared by all groups, and each group adds two. The
    // first uses ?4 and ?5, the second ?6 and ?7, which is the order putAppStateMutationMACs fills
    // in.
    sql += fmt::format("(?1, ?2, ?3, ?{}, ?{})", 2 * i + 4, 2 * i + 5);
  }
  return sql;
}

std::string buildContactNamesInsert(std::size_t count) {
  std::string groups;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) groups += ',';
    // Only our_jid is shared here, so the first group takes ?2 to ?4 and the second ?5 to ?7. The
    // count must be at least 1, because VALUES without a group is not valid SQL.
    groups += fmt::format("(?1, ?{}, ?{}, ?{})", 3 * k + 2, 3 * k + 3, 3 * k + 4);
  }
  return fmt::format(fmt::runtime(kPutManyContactNames), groups);
}

std::string buildPrivacyTokensInsert(std::size_t count) {
  std::string groups;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) groups += ',';
    // Numbered like the contact groups: user, token and timestamp of entry i start at argument 3 *
    // i + 2.
    groups += fmt::format("(?1, ?{}, ?{}, ?{})", 3 * i + 2, 3 * i + 3, 3 * i + 4);
  }
  return fmt::format(fmt::runtime(kPutPrivacyTokens), groups);
}

// Holding the container by shared pointer keeps the database handle alive for as long as the store
// is in use.
SQLStore::SQLStore(std::shared_ptr<Container> container, std::string jid)
    : container_(std::move(container)), jid_(std::move(jid)) {}

// Identities ------------------------------------------------------------------------------------

Status SQLStore::PutIdentity(std::string_view address, IdentityKeyView key) {
  return db().Exec(kPutIdentity, {jid_, std::string(address), sqlite::Blob(key)});
}

Status SQLStore::DeleteAllIdentities(std::string_view phone) {
  // SQLite's LIKE has no escape character by default; without this clause the backslashes from
  // phonePattern would be matched as text.
  return db().Exec(std::string(kDeleteAllIdentities) + " ESCAPE '\\'", {jid_, phonePattern(phone)});
}

Status SQLStore::DeleteIdentity(std::string_view address) {
  return db().Exec(kDeleteIdentity, {jid_, std::string(address)});
}

Result<bool> SQLStore::IsTrustedIdentity(std::string_view address, IdentityKeyView key) {
  ZTRY(auto row, queryOptional(db(), kGetIdentity, {jid_, std::string(address)}));
  // An address seen for the first time is trusted. Nothing is recorded here, so the answer stays
  // true for whatever key is offered until PutIdentity stores one; after that only the same key
  // passes.
  if (!row) return true;
  const auto* stored = std::get_if<Bytes>(&row->at(0));
  if (stored == nullptr || stored->size() != 32) return ErrInvalidLength;
  return std::ranges::equal(*stored, key);
}

// Sessions --------------------------------------------------------------------------------------

Result<std::optional<Bytes>> SQLStore::GetSession(std::string_view address) {
  ZTRY(auto row, queryOptional(db(), kGetSession, {jid_, std::string(address)}));
  if (!row) return std::optional<Bytes>();
  return std::optional<Bytes>(sqlite::AsBlob(row->at(0)));
}

Result<bool> SQLStore::HasSession(std::string_view address) {
  ZTRY(auto row, queryOptional(db(), kHasSession, {jid_, std::string(address)}));
  return row.has_value();
}

Status SQLStore::PutSession(std::string_view address, ByteView session) {
  return db().Exec(kPutSession, {jid_, std::string(address), sqlite::Blob(session)});
}

Status SQLStore::DeleteAllSessions(std::string_view phone) {
  return db().Exec(std::string(kDeleteAllSessions) + " ESCAPE '\\'", {jid_, phonePattern(phone)});
}

Status SQLStore::DeleteSession(std::string_view address) {
  return db().Exec(kDeleteSession, {jid_, std::string(address)});
}

// Prekeys ---------------------------------------------------------------------------------------

Result<std::uint32_t> SQLStore::getNextPreKeyID() {
  auto row = db().QueryRow(kGetLastPreKeyID, {jid_});
  if (!row) return wrap(std::move(row).error(), "failed to query next prekey ID");
  // Numbering starts at 1 for a device that has no prekeys.
  if (row->empty() || sqlite::IsNull(row->at(0))) return 1;
  const std::int64_t last = sqlite::AsInt64(row->at(0));
  // Keeps last + 1 within 32 bits. The table is stricter: its CHECK refuses numbers above
  // 16777215, so an insert beyond that fails and undoes its transaction.
  if (last < 0 || last >= std::numeric_limits<std::uint32_t>::max()) {
    return wrap(Error("stored prekey ID out of range"), "failed to query next prekey ID");
  }
  return static_cast<std::uint32_t>(last + 1);
}

Result<keys::PreKey> SQLStore::GenOnePreKey() {
  // Held across reading the highest number and inserting the next one; two callers at once would
  // otherwise pick the same number, and the second insert would hit the primary key.
  std::lock_guard lock(preKeyLock_);
  keys::PreKey key;
  key.KeyPair = keys::NewKeyPair();
  Status st = inTransaction(db(), "failed to start transaction", [&]() -> Status {
    ZTRY(key.KeyID, getNextPreKeyID());
    // Stored as already uploaded, so that GetOrGenPreKeys does not hand the same key out again in
    // a batch.
    return db().Exec(kInsertPreKey,
                     {jid_, std::int64_t{key.KeyID}, sqlite::Blob(key.Priv()), std::int64_t{1}});
  });
  if (!st) return std::move(st).error();
  return key;
}

Result<std::vector<keys::PreKey>> SQLStore::GetOrGenPreKeys(std::uint32_t count) {
  // More than the 24-bit numbering can ever hold would only allocate without end.
  if (count > kMaxPreKeyID) return Error("too many prekeys requested");
  // Taken before the query, so that two callers asking at the same time do not both find too few
  // keys and each generate the missing ones.
  std::lock_guard lock(preKeyLock_);
  auto rows = db().Query(kGetUnuploadedPreKeys, {jid_, std::int64_t{count}});
  if (!rows) return wrap(std::move(rows).error(), "failed to query existing prekeys");
  std::vector<keys::PreKey> out;
  out.reserve(count);
  for (const auto& row : *rows) {
    ZTRY(auto key, scanPreKey(row));
    out.push_back(std::move(key));
  }
  // Also the way out for a count of 0, where LIMIT 0 returns no rows and nothing is generated.
  if (out.size() >= count) return out;

  // The key pairs are made before the transaction, so that the shared handle is not held while
  // hundreds of scalar multiplications run.
  const std::size_t missing = count - out.size();
  std::vector<keys::PreKey> fresh(missing);
  for (auto& key : fresh) key.KeyPair = keys::NewKeyPair();
  Status st = inTransaction(db(), "failed to start transaction", [&]() -> Status {
    // Read once, then counted up in memory. With count 30, ten keys waiting and 57 as the highest
    // number stored, uploaded or not, the twenty new keys become 58 to 77.
    ZTRY(std::uint32_t next, getNextPreKeyID());
    for (auto& key : fresh) {
      key.KeyID = next++;
      ZTRY_STATUS_WRAP(db().Exec(kInsertPreKey,
                                 {jid_, std::int64_t{key.KeyID}, sqlite::Blob(key.Priv()), std::int64_t{0}}),
                       "failed to generate prekey");
    }
    return Ok();
  });
  // On failure the transaction has undone all inserts, and the keys in memory are dropped with it,
  // so no key is returned that the table does not hold.
  if (!st) return std::move(st).error();
  // New numbers lie above all stored ones, so the result stays in ascending order and its last
  // entry has the highest number.
  for (auto& key : fresh) out.push_back(std::move(key));
  return out;
}

Result<std::optional<keys::PreKey>> SQLStore::GetPreKey(std::uint32_t id) {
  ZTRY(auto row, queryOptional(db(), kGetPreKey, {jid_, std::int64_t{id}}));
  if (!row) return std::optional<keys::PreKey>();
  ZTRY(auto key, scanPreKey(*row));
  return std::optional<keys::PreKey>(std::move(key));
}

Status SQLStore::RemovePreKey(std::uint32_t id) { return db().Exec(kDeletePreKey, {jid_, std::int64_t{id}}); }

Status SQLStore::MarkPreKeysAsUploaded(std::uint32_t upToID) {
  // Marks the given number and all lower ones, not a single key; pass the last number of a batch
  // from GetOrGenPreKeys once the whole batch has been uploaded.
  return db().Exec(kMarkPreKeysAsUploaded, {jid_, std::int64_t{upToID}});
}

Result<int> SQLStore::UploadedPreKeyCount() {
  // COUNT yields a row even when it counts nothing, so a missing row is passed on as an error here
  // and not read as zero.
  ZTRY(auto row, db().QueryRow(kGetUploadedPreKeyCount, {jid_}));
  return static_cast<int>(sqlite::AsInt64(row.at(0)));
}

// Sender keys -----------------------------------------------------------------------------------

Result<std::optional<Bytes>> SQLStore::GetSenderKey(std::string_view group, std::string_view user) {
  ZTRY(auto row, queryOptional(db(), kGetSenderKey, {jid_, std::string(group), std::string(user)}));
  if (!row) return std::optional<Bytes>();
  return std::optional<Bytes>(sqlite::AsBlob(row->at(0)));
}

Status SQLStore::PutSenderKey(std::string_view group, std::string_view user, ByteView record) {
  return db().Exec(kPutSenderKey, {jid_, std::string(group), std::string(user), sqlite::Blob(record)});
}

// App-state sync keys ---------------------------------------------------------------------------

Status SQLStore::PutAppStateSyncKey(ByteView id, const AppStateSyncKey& key) {
  // Success does not mean the key was written: one no newer than the stored key is ignored by the
  // statement.
  return db().Exec(kPutAppStateSyncKey, {jid_, sqlite::Blob(id), key.Data, key.Timestamp, key.Fingerprint});
}

Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(ByteView id) {
  ZTRY(auto row, queryOptional(db(), kGetAppStateSyncKey, {jid_, sqlite::Blob(id)}));
  if (!row) return std::optional<AppStateSyncKey>();
  AppStateSyncKey key;
  key.Data = sqlite::AsBlob(row->at(0));
  key.Timestamp = sqlite::AsInt64(row->at(1));
  key.Fingerprint = sqlite::AsBlob(row->at(2));
  return std::optional<AppStateSyncKey>(std::move(key));
}

Result<std::optional<Bytes>> SQLStore::GetLatestAppStateSyncKeyID() {
  ZTRY(auto row, queryOptional(db(), kGetLatestAppStateSyncKeyID, {jid_}));
  if (!row) return std::optional<Bytes>();
  return std::optional<Bytes>(sqlite::AsBlob(row->at(0)));
}

// App-state versions and mutation MACs ----------------------------------------------------------

Status SQLStore::PutAppStateVersion(std::string_view name, std::uint64_t version, const AppStateHash& hash) {
  // SQLite integers are signed, so the version is stored as the same 64 bits; GetAppStateVersion
  // casts it back and gets the original number.
  return db().Exec(kPutAppStateVersion,
                   {jid_, std::string(name), static_cast<std::int64_t>(version), sqlite::Blob(hash)});
}

Result<AppStateVersion> SQLStore::GetAppStateVersion(std::string_view name) {
  ZTRY(auto row, queryOptional(db(), kGetAppStateVersion, {jid_, std::string(name)}));
  AppStateVersion out;
  // A name never stored gives a default-constructed version, not an error, so a first sync needs
  // no special case.
  if (!row) return out;
  const auto* hash = std::get_if<Bytes>(&row->at(1));
  if (hash == nullptr || hash->size() != out.Hash.size()) return ErrInvalidLength;
  out.Version = static_cast<std::uint64_t>(sqlite::AsInt64(row->at(0)));
  std::copy(hash->begin(), hash->end(), out.Hash.begin());
  return out;
}

Status SQLStore::DeleteAppStateVersion(std::string_view name) {
  // While foreign keys are enforced, the name's mutation MACs are deleted along with the version
  // row.
  return db().Exec(kDeleteAppStateVersion, {jid_, std::string(name)});
}

Status SQLStore::putAppStateMutationMACs(std::string_view name, std::uint64_t version,
                                         std::span<const AppStateMutationMAC> macs) {
  std::vector<sqlite::Value> args;
  // Three shared arguments and two per MAC: two MACs make seven, matching ?1 to ?7 in the
  // generated statement.
  args.reserve(3 + 2 * macs.size());
  args.emplace_back(jid_);
  args.emplace_back(std::string(name));
  args.emplace_back(static_cast<std::int64_t>(version));
  for (const auto& mac : macs) {
    args.emplace_back(mac.IndexMAC);
    args.emplace_back(mac.ValueMAC);
  }
  return db().Exec(buildMutationMACInsert(macs.size()), args);
}

Status SQLStore::PutAppStateMutationMACs(std::string_view name, std::uint64_t version,
                                         std::span<const AppStateMutationMAC> macs) {
  return writeBatched<AppStateMutationMAC>(db(), macs, mutationBatchSize,
                                           [&](std::span<const AppStateMutationMAC> slice) {
                                             return putAppStateMutationMACs(name, version, slice);
                                           });
}

Status SQLStore::deleteAppStateMutationMACs(std::string_view name, std::span<const Bytes> indexMACs) {
  std::string sql(kDeleteAppStateMutationMACs);
  std::vector<sqlite::Value> args;
  args.reserve(2 + indexMACs.size());
  args.emplace_back(jid_);
  args.emplace_back(std::string(name));
  for (std::size_t i = 0; i < indexMACs.size(); ++i) {
    if (i > 0) sql += ',';
    // Arguments 1 and 2 are the jid and the name, so the list begins at ?3; two index MACs give
    // "IN (?3,?4)".
    sql += fmt::format("?{}", i + 3);
    args.emplace_back(indexMACs[i]);
  }
  sql += ')';
  return db().Exec(sql, args);
}

Status SQLStore::DeleteAppStateMutationMACs(std::string_view name, std::span<const Bytes> indexMACs) {
  // Split like the inserts: one IN list of tens of thousands would pass SQLite's argument limit.
  return writeBatched<Bytes>(db(), indexMACs, mutationBatchSize, [&](std::span<const Bytes> slice) {
    return deleteAppStateMutationMACs(name, slice);
  });
}

Result<std::optional<Bytes>> SQLStore::GetAppStateMutationMAC(std::string_view name, ByteView indexMAC) {
  ZTRY(auto row,
       queryOptional(db(), kGetAppStateMutationMAC, {jid_, std::string(name), sqlite::Blob(indexMAC)}));
  if (!row) return std::optional<Bytes>();
  return std::optional<Bytes>(sqlite::AsBlob(row->at(0)));
}

// Contacts --------------------------------------------------------------------------------------

Result<ContactInfo> SQLStore::getContact(const types::JID& user) {
  // The caller must hold contactCacheLock_. What comes back is a copy, so callers can edit it and
  // put it into the cache only after their write has succeeded.
  if (auto it = contactCache_.find(user); it != contactCache_.end()) return it->second;
  ZTRY(auto row, queryOptional(db(), kGetContact, {jid_, jidText(user)}));
  ContactInfo info;
  if (row) {
    info.Found = true;
    info.FirstName = sqlite::AsText(row->at(0));
    info.FullName = sqlite::AsText(row->at(1));
    info.PushName = sqlite::AsText(row->at(2));
    info.BusinessName = sqlite::AsText(row->at(3));
  }
  // Misses are cached too, with Found left unset, so asking again about an unknown user does not
  // reach the database. Code that writes contacts must therefore update or clear the cache.
  contactCache_[user] = info;
  return info;
}

Result<ContactInfo> SQLStore::GetContact(const types::JID& user) {
  std::lock_guard lock(contactCacheLock_);
  return getContact(user);
}

Result<NameChange> SQLStore::putContactField(const types::JID& user, std::string_view name, bool business) {
  std::lock_guard lock(contactCacheLock_);
  ZTRY(auto cached, getContact(user));
  // Refers to a field of the local copy, which is why the old name has to be taken from it before
  // the assignment, and the assignment made before the copy is moved into the cache.
  std::string& field = business ? cached.BusinessName : cached.PushName;
  // Name updates may repeat; an unchanged one costs no write and is reported as no change.
  if (field == name) return NameChange{};
  ZTRY_STATUS(
      db().Exec(business ? kPutBusinessName : kPutPushName, {jid_, jidText(user), std::string(name)}));
  // Carries the previous name: going from "Ann" to "Anna" returns true with "Ann". It is built
  // after the write, so a failed one reports no change and leaves the cache as it was.
  NameChange change{true, field};
  field = std::string(name);
  cached.Found = true;
  contactCache_[user] = std::move(cached);
  return change;
}

Result<NameChange> SQLStore::PutPushName(const types::JID& user, std::string_view name) {
  return putContactField(user, name, false);
}

Result<NameChange> SQLStore::PutBusinessName(const types::JID& user, std::string_view name) {
  return putContactField(user, name, true);
}

Status SQLStore::PutContactName(const types::JID& user, std::string_view firstName,
                                std::string_view fullName) {
  std::lock_guard lock(contactCacheLock_);
  ZTRY(auto cached, getContact(user));
  // The names are stored as a pair, so a change to either writes both.
  if (cached.FirstName == firstName && cached.FullName == fullName) return Ok();
  ZTRY_STATUS(
      db().Exec(kPutContactName, {jid_, jidText(user), std::string(firstName), std::string(fullName)}));
  cached.Found = true;
  cached.FirstName = std::string(firstName);
  cached.FullName = std::string(fullName);
  contactCache_[user] = std::move(cached);
  return Ok();
}

Status SQLStore::putContactNamesBatch(std::span<const ContactEntry> contacts) {
  std::vector<sqlite::Value> args;
  args.reserve(1 + 3 * contacts.size());
  args.emplace_back(jid_);
  std::unordered_set<types::JID> seen;
  std::size_t written = 0;
  for (const auto& c : contacts) {
    if (c.JID.IsEmpty()) {
      container_->Log()->Warnf("Empty contact info in mass insert: {}", fieldsText(c));
      continue;
    }
    // The first entry for a JID wins, but only within this slice: the set is local, so a duplicate
    // in a later slice overwrites the earlier names through the upsert.
    if (!seen.insert(c.JID).second) {
      container_->Log()->Warnf("Duplicate contact info for {} in mass insert", c.JID.String());
      continue;
    }
    args.emplace_back(c.JID.String());
    args.emplace_back(c.FirstName);
    args.emplace_back(c.FullName);
    // Counted apart from the input size, because skipped entries add no arguments; the number of
    // value groups must match what was really bound.
    ++written;
  }
  // NB: a slice of only skipped entries would make a statement without value groups.
  if (written == 0) return Ok();
  return db().Exec(buildContactNamesInsert(written), args);
}

Status SQLStore::PutAllContactNames(std::span<const ContactEntry> contacts) {
  if (contacts.empty()) return Ok();
  ZTRY_STATUS(
      writeBatched<ContactEntry>(db(), contacts, contactBatchSize,
                                 [&](std::span<const ContactEntry> s) { return putContactNamesBatch(s); }));
  // Cleared after the write and under the lock, so names cached from before it cannot survive. If
  // the write fails, the cache is kept, as the database has not changed either.
  std::lock_guard lock(contactCacheLock_);
  contactCache_.clear();
  return Ok();
}

Result<std::unordered_map<types::JID, ContactInfo>> SQLStore::GetAllContacts() {
  // Held over the query as well as the cache update; a name written in between would otherwise be
  // overwritten in the cache by the older row.
  std::lock_guard lock(contactCacheLock_);
  ZTRY(auto rows, db().Query(kGetAllContacts, {jid_}));
  std::unordered_map<types::JID, ContactInfo> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto parsed = types::ParseJID(sqlite::AsText(row.at(0)));
    if (!parsed) return wrap(std::move(parsed).error(), "error scanning row");
    ContactInfo info{true, sqlite::AsText(row.at(1)), sqlite::AsText(row.at(2)), sqlite::AsText(row.at(3)),
                     sqlite::AsText(row.at(4))};
    out[*parsed] = info;
    // Each row read also refreshes the cache, so later single lookups of these users need no
    // query.
    contactCache_[*parsed] = info;
  }
  return out;
}

// Chat settings ---------------------------------------------------------------------------------

Status SQLStore::putChatSetting(const types::JID& chat, std::string_view column, std::int64_t value) {
  // The column name comes from this file only, never from outside input.
  return db().Exec(fmt::format(fmt::runtime(kPutChatSetting), column), {jid_, jidText(chat), value});
}

Status SQLStore::PutMutedUntil(const types::JID& chat, TimePoint mutedUntil) {
  // A default time point means not muted and is stored as 0; GetChatSettings leaves MutedUntil at
  // its default when it reads 0.
  return putChatSetting(chat, "muted_until", mutedUntil == TimePoint{} ? 0 : toUnixSeconds(mutedUntil));
}

Status SQLStore::PutPinned(const types::JID& chat, bool pinned) {
  return putChatSetting(chat, "pinned", pinned ? 1 : 0);
}

Status SQLStore::PutArchived(const types::JID& chat, bool archived) {
  return putChatSetting(chat, "archived", archived ? 1 : 0);
}

Result<LocalChatSettings> SQLStore::GetChatSettings(const types::JID& chat) {
  ZTRY(auto row, queryOptional(db(), kGetChatSettings, {jid_, jidText(chat)}));
  LocalChatSettings out;
  // A chat without a row gets default settings with Found unset, which sets it apart from a chat
  // whose stored settings happen to equal the defaults.
  if (!row) return out;
  out.Found = true;
  const std::int64_t muted = sqlite::AsInt64(row->at(0));
  if (muted != 0) out.MutedUntil = fromUnixSeconds(muted);
  out.Pinned = sqlite::AsInt64(row->at(1)) != 0;
  out.Archived = sqlite::AsInt64(row->at(2)) != 0;
  return out;
}

// Message secrets -------------------------------------------------------------------------------

Result<std::optional<Bytes>> SQLStore::GetMessageSecret(const types::JID& chat, const types::JID& sender,
                                                        std::string_view id) {
  // Both JIDs go through ToNonAD here and in the two writing methods; the three must agree, or a
  // stored secret would not be found.
  ZTRY(auto row, queryOptional(db(), kGetMsgSecret,
                               {jid_, chat.ToNonAD().String(), sender.ToNonAD().String(), std::string(id)}));
  if (!row) return std::optional<Bytes>();
  return std::optional<Bytes>(sqlite::AsBlob(row->at(0)));
}

Status SQLStore::PutMessageSecret(const types::JID& chat, const types::JID& sender, std::string_view id,
                                  ByteView secret) {
  return db().Exec(kPutMsgSecret, {jid_, chat.ToNonAD().String(), sender.ToNonAD().String(), std::string(id),
                                   sqlite::Blob(secret)});
}

Status SQLStore::PutMessageSecrets(std::span<const MessageSecretInsert> inserts) {
  if (inserts.empty()) return Ok();
  // One transaction for the whole list means one commit instead of one per secret. A failed insert
  // undoes only itself in SQLite, so the loop can go on, and the method returns Ok even if some
  // secrets were not stored.
  return inTransaction(db(), "failed to begin transaction", [&]() -> Status {
    for (const auto& in : inserts) {
      // One bad secret must not cost the others theirs; it is reported in the log.
      if (auto st = db().Exec(kPutMsgSecret, {jid_, in.Chat.ToNonAD().String(), in.Sender.ToNonAD().String(),
                                              in.ID, in.Secret});
          !st) {
        container_->Log()->Warnf("Failed to store message secret for {}: {}", in.ID, st.error());
      }
    }
    return Ok();
  });
}

// Privacy tokens --------------------------------------------------------------------------------

Status SQLStore::putPrivacyTokensBatch(std::span<const PrivacyToken> tokens) {
  // NB: an upsert may not touch one row twice in a statement, so of several tokens for the same
  // user only the last one, the one a sequence of single writes would leave, goes in.
  std::unordered_map<std::string, std::size_t> last;
  // Remembers the last position of each user. For the users A, B, A it holds A at 2 and B at 1, so
  // the loop below skips entry 0 and writes entries 1 and 2.
  for (std::size_t i = 0; i < tokens.size(); ++i) last[tokens[i].User.ToNonAD().String()] = i;
  std::vector<sqlite::Value> args;
  args.reserve(1 + 3 * last.size());
  args.emplace_back(jid_);
  std::size_t written = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string user = tokens[i].User.ToNonAD().String();
    // The text must be made exactly as in the loop above, and be compared before it is moved into
    // the arguments.
    if (last[user] != i) continue;
    args.emplace_back(std::move(user));
    args.emplace_back(tokens[i].Token);
    args.emplace_back(toUnixSeconds(tokens[i].Timestamp));
    ++written;
  }
  // At least one group is written, since writeBatched does not pass on an empty slice and the last
  // entry of a slice is never skipped.
  return db().Exec(buildPrivacyTokensInsert(written), args);
}

Status SQLStore::PutPrivacyTokens(std::span<const PrivacyToken> tokens) {
  // Tokens for one user in different slices are written in input order, so the last one wins there
  // too; timestamps are stored but not compared.
  return writeBatched<PrivacyToken>(
      db(), tokens, kPrivacyTokenBatchSize,
      [&](std::span<const PrivacyToken> s) { return putPrivacyTokensBatch(s); });
}

Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(const types::JID& user) {
  const types::JID nonAD = user.ToNonAD();
  ZTRY(auto row, queryOptional(db(), kGetPrivacyToken, {jid_, nonAD.String()}));
  if (!row) return std::optional<PrivacyToken>();
  PrivacyToken token;
  // The token carries the ToNonAD form it was stored under, which may differ from the JID that was
  // passed in.
  token.User = nonAD;
  token.Token = sqlite::AsBlob(row->at(0));
  token.Timestamp = fromUnixSeconds(sqlite::AsInt64(row->at(1)));
  return std::optional<PrivacyToken>(std::move(token));
}

}  // namespace zindle::store::sqlstore
