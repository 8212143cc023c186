/*
 * Brings a database to the newest schema, one numbered step at a time. upgradeSchema reads the
 * recorded version, which doubles as the index of the next step, and runs each remaining step in a
 * transaction that also writes the new number. Schema changes are transactional in SQLite, so step
 * and number are committed or rolled back together, and a later run resumes where the last one
 * stopped. Databases in use have already run the existing steps, so a schema change belongs in a
 * new step at the end of the list.
 */
#include "zindle/store/sqlstore/schema.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace zindle::store::sqlstore {
namespace {

constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS zindle_version (version INTEGER)";

// Tables below zindle_device hang on it by ON DELETE CASCADE, directly or through another table,
// so deleting a device row clears them; SQLite does this only while foreign key enforcement is
// switched on. The type name bytea means nothing special to SQLite, and blobs are stored in such
// columns unchanged. zindle_app_state_mutation_macs refers to zindle_app_state_version instead of
// the device: with enforcement on, a version row must exist before its MACs are written, and
// deleting it removes them.
constexpr std::array<std::string_view, 10> kUpgradeV1 = {
    R"(CREATE TABLE zindle_device (
  jid TEXT PRIMARY KEY,
  registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
  noise_key bytea NOT NULL CHECK ( length(noise_key) = 32 ),
  identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
  signed_pre_key bytea NOT NULL CHECK ( length(signed_pre_key) = 32 ),
  signed_pre_key_id INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
  signed_pre_key_sig bytea NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
  adv_key bytea NOT NULL,
  adv_details bytea NOT NULL,
  adv_account_sig bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
  adv_device_sig bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
  platform TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE TABLE zindle_identity_keys (
  our_jid TEXT,
  their_id TEXT,
  identity bytea NOT NULL CHECK ( length(identity) = 32 ),
  PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
))",
    R"(CREATE TABLE zindle_pre_keys (
  jid TEXT,
  key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
  key bytea NOT NULL CHECK ( length(key) = 32 ),
  uploaded BOOLEAN NOT NULL,
  PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
))",
    R"(CREATE TABLE zindle_sessions (
  our_jid TEXT,
  their_id TEXT,
  session bytea,
  PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
))",
    R"(CREATE TABLE zindle_sender_keys (
  our_jid TEXT,
  chat_id TEXT,
  sender_id TEXT,
  sender_key bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_id, sender_id),
  FOREIGN KEY (our_jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
))",
    R"(CREATE TABLE zindle_app_state_sync_keys (
  jid TEXT,
  key_id bytea,
  key_data bytea NOT NULL,
  timestamp BIGINT NOT NULL,
  fingerprint bytea NOT NULL,
  PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
))",
    R"(CREATE TABLE zindle_app_state_version (
  jid TEXT,
  name TEXT,
  version BIGINT NOT NULL,
  hash bytea NOT NULL CHECK ( length(hash) = 128 ),
  PRIMARY KEY (jid, name),
  FOREIGN KEY (jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
))",
    R"(CREATE TABLE zindle_app_state_mutation_macs (
  jid TEXT,
  name TEXT,
  version BIGINT,
  index_mac bytea CHECK ( length(index_mac) = 32 ),
  value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
  PRIMARY KEY (jid, name, version, index_mac),
  FOREIGN KEY (jid, name) REFERENCES zindle_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE
))",
    R"(CREATE TABLE zindle_contacts (
  our_jid TEXT,
  their_jid TEXT,
  first_name TEXT,
  full_name TEXT,
  push_name TEXT,
  business_name TEXT,
  PRIMARY KEY (our_jid, their_jid),
  FOREIGN KEY (our_jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
))",
    R"(CREATE TABLE zindle_chat_settings (
  our_jid TEXT,
  chat_jid TEXT,
  muted_until BIGINT NOT NULL DEFAULT 0,
  pinned BOOLEAN NOT NULL DEFAULT false,
  archived BOOLEAN NOT NULL DEFAULT false,
  PRIMARY KEY (our_jid, chat_jid),
  FOREIGN KEY (our_jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
))",
};

// The new column is filled from the account's main device identity ("user:0"), which pairing
// stored before this column existed.
constexpr std::string_view kUpgradeV2AddColumn =
    "ALTER TABLE zindle_device ADD COLUMN adv_account_sig_key bytea CHECK ( length(adv_account_sig_key) = 32 "
    ")";
// SQLite counts characters from 1, so starting substr at 0 gives one character less than the
// length asked for, which drops the dot. For a jid beginning "123.", instr gives 4, substr gives
// "123", and the identity looked up is "123:0". Where no such identity is stored the column stays
// NULL, which its CHECK lets pass and scanDevice accepts.
constexpr std::string_view kUpgradeV2Fill =
    "UPDATE zindle_device SET adv_account_sig_key=( SELECT identity FROM zindle_identity_keys WHERE "
    "our_jid=zindle_device.jid AND their_id=substr(zindle_device.jid, 0, instr(zindle_device.jid, '.')) || "
    "':0' )";

// The primary key covers chat, sender and message, so one secret is kept per message;
// kPutMsgSecret relies on it to detect a repeat.
constexpr std::string_view kUpgradeV3 = R"(CREATE TABLE zindle_message_secrets (
  our_jid TEXT,
  chat_jid TEXT,
  sender_jid TEXT,
  message_id TEXT,
  key bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_jid, sender_jid, message_id),
  FOREIGN KEY (our_jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
))";

// No foreign key: tokens outlive a logout, since they belong to the peers, not to this device.
constexpr std::string_view kUpgradeV4 = R"(CREATE TABLE zindle_privacy_tokens (
  our_jid TEXT,
  their_jid TEXT,
  token bytea NOT NULL,
  timestamp BIGINT NOT NULL,
  PRIMARY KEY (our_jid, their_jid)
))";

// Returned by upgradeV2, the one step that looks at the dialect.
const Error ErrUnsupportedDialect{"only the sqlite3 dialect is supported"};
const Error ErrInvalidSchemaVersion{"database holds an invalid schema version"};

bool isPostgres(std::string_view dialect) { return dialect == "postgres" || dialect == "pgx"; }

Status upgradeV1(sqlite::DB& db, std::string_view /*dialect*/) {
  // Stops at the first statement that fails; the surrounding transaction then takes back the
  // tables already created.
  for (std::string_view stmt : kUpgradeV1) ZTRY_STATUS(db.Exec(stmt));
  return Ok();
}

Status upgradeV2(sqlite::DB& db, std::string_view dialect) {
  // The fill statement uses instr, which PostgreSQL does not have, so those dialect names are
  // turned away before the table is altered.
  if (isPostgres(dialect)) return ErrUnsupportedDialect;
  // The column has to exist before the fill can name it. It is nullable, since rows already in the
  // table have no value for it yet.
  ZTRY_STATUS(db.Exec(kUpgradeV2AddColumn));
  return db.Exec(kUpgradeV2Fill);
}

Status upgradeV3(sqlite::DB& db, std::string_view /*dialect*/) { return db.Exec(kUpgradeV3); }

Status upgradeV4(sqlite::DB& db, std::string_view /*dialect*/) { return db.Exec(kUpgradeV4); }

Status setVersion(sqlite::DB& db, int version) {
  // Clearing the table first keeps it at one row, which getVersion depends on because it reads a
  // single row without an order. Both statements must run in one transaction, or a failure between
  // them would leave no version at all.
  ZTRY_STATUS(db.Exec("DELETE FROM zindle_version"));
  return db.Exec("INSERT INTO zindle_version (version) VALUES (?1)", {std::int64_t{version}});
}

}  // namespace

std::span<const UpgradeFunc> Upgrades() {
  // The position is the version number a step starts from, so steps may be appended but not
  // reordered or removed.
  static const std::array<UpgradeFunc, 4> steps = {upgradeV1, upgradeV2, upgradeV3, upgradeV4};
  return steps;
}

Result<int> getVersion(sqlite::DB& db) {
  // Creating the table first lets a brand-new database be read like an old one: the query then
  // finds no row, and the version is 0.
  ZTRY_STATUS(db.Exec(kCreateVersionTable));
  auto row = db.QueryRow("SELECT version FROM zindle_version LIMIT 1");
  if (!row || row->empty()) return 0;
  const std::int64_t version = sqlite::AsInt64((*row)[0]);
  // Refused before the cast, since a negative number would be used as an index into the steps.
  if (version < 0 || version > std::numeric_limits<int>::max()) return ErrInvalidSchemaVersion;
  return static_cast<int>(version);
}

Status upgradeSchema(sqlite::DB& db, std::string_view dialect, log::Logger& log) {
  ZTRY(int version, getVersion(db));
  auto steps = Upgrades();
  // With four steps and a recorded version of 2, this runs steps[2] and records 3, then steps[3]
  // and records 4. A database already at 4, or at a higher number, is left alone and reported as
  // Ok.
  while (version < static_cast<int>(steps.size())) {
    const int next = version + 1;
    // The number is written last, inside the same transaction, so a recorded version means its
    // step was completed.
    Status st = db.Transaction([&]() -> Status {
      log.Infof("Upgrading database to v{}", next);
      ZTRY_STATUS(steps[static_cast<std::size_t>(version)](db, dialect));
      return setVersion(db, next);
    });
    if (!st) return st;
    // Advanced only after the commit, because the lambda uses version as its index while it runs.
    version = next;
  }
  return Ok();
}

}  // namespace zindle::store::sqlstore
