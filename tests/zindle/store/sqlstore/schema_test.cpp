/*
 * Checks that a database is brought to the current schema from any of several starting points:
 * empty, at version one, blocked part-way, or holding a version that makes no sense. Each test
 * opens a file in its own temporary directory, runs upgradeSchema on it and then inspects the
 * outcome through getVersion, the table list, row counts and the recorded log lines. The log
 * counts the steps, since each one that starts from a good state writes one Info line.
 */
#include "zindle/store/sqlstore/schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "test_env.h"
#include "test_util.h"

namespace zindle::store::sqlstore {
namespace {

using testing::CountRows;
using testing::RecordingLogger;
using testing::TempDir;

// Returns an empty set if the query fails, after recording the failure. SQLite's own tables, such
// as the one AUTOINCREMENT creates, would be listed too.
std::set<std::string> tableNames(sqlite::DB& db) {
  std::set<std::string> names;
  auto rows = db.Query("SELECT name FROM sqlite_master WHERE type='table'");
  EXPECT_TRUE(rows) << rows.error().Message();
  if (rows) {
    for (const auto& r : *rows) names.insert(sqlite::AsText(r[0]));
  }
  return names;
}

// Compared for equality, so a table added to or dropped from the schema must be changed here as
// well.
const std::set<std::string> kAllTables = {
    "zindle_version",
    "zindle_device",
    "zindle_identity_keys",
    "zindle_pre_keys",
    "zindle_sessions",
    "zindle_sender_keys",
    "zindle_app_state_sync_keys",
    "zindle_app_state_version",
    "zindle_app_state_mutation_macs",
    "zindle_contacts",
    "zindle_chat_settings",
    "zindle_message_secrets",
    "zindle_privacy_tokens",
};

TEST(Upgrade, FreshDatabaseReachesLatestVersionOnce) {
  TempDir dir;
  auto db = sqlite::DB::Open(dir.Source());
  ASSERT_TRUE(db) << db.error().Message();
  auto log = std::make_shared<RecordingLogger>();

  ASSERT_TRUE(upgradeSchema(**db, "sqlite3", *log));
  EXPECT_EQ(tableNames(**db), kAllTables);
  // Four steps still leave a single row: the version is replaced, not appended.
  EXPECT_EQ(CountRows(**db, "zindle_version"), 1);
  auto version = getVersion(**db);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 4);
  EXPECT_EQ(log->Texts(log::Level::Info),
            (std::vector<std::string>{"Upgrading database to v1", "Upgrading database to v2",
                                      "Upgrading database to v3", "Upgrading database to v4"}));

  // A second run finds nothing to do and says nothing.
  auto quiet = std::make_shared<RecordingLogger>();
  ASSERT_TRUE(upgradeSchema(**db, "sqlite3", *quiet));
  EXPECT_TRUE(quiet->Lines().empty());
  EXPECT_EQ(CountRows(**db, "zindle_version"), 1);
}

TEST(Upgrade, VersionOneFileKeepsEveryRow) {
  TempDir dir;
  // Works on a copy, because the upgrade writes to the file and the fixture must stay at version
  // one.
  std::filesystem::copy_file(testenv::Path("QM_SOURCE_DIR") + "/tests/zindle/store/sqlstore/testdata/v1.db",
                             dir.File("quillmate.db"));
  auto db = sqlite::DB::Open(dir.Source());
  ASSERT_TRUE(db) << db.error().Message();
  auto before = getVersion(**db);
  ASSERT_TRUE(before);
  ASSERT_EQ(*before, 1);

  // These tables are already filled at version one, so their counts must come through unchanged.
  const std::pair<const char*, std::int64_t> counts[] = {
      {"zindle_device", 2},
      {"zindle_identity_keys", 3},
      {"zindle_sessions", 2},
      {"zindle_pre_keys", 3},
      {"zindle_sender_keys", 1},
      {"zindle_app_state_sync_keys", 1},
      {"zindle_app_state_version", 1},
      {"zindle_app_state_mutation_macs", 2},
      {"zindle_contacts", 2},
      {"zindle_chat_settings", 1},
  };
  auto log = std::make_shared<RecordingLogger>();
  ASSERT_TRUE(upgradeSchema(**db, "sqlite3", *log));
  // Going from version 1 to 4 takes three steps, with one line each.
  EXPECT_EQ(log->Texts(log::Level::Info).size(), 3u);
  for (const auto& [table, n] : counts) EXPECT_EQ(CountRows(**db, table), n) << table;
  EXPECT_EQ(tableNames(**db), kAllTables);

  // The signature key comes from the main device's identity, where one was stored.
  auto rows = (*db)->Query("SELECT jid, adv_account_sig_key FROM zindle_device ORDER BY jid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Ordering by jid makes the row positions predictable: the first device had an identity with
  // this key, the second had none and stays NULL.
  EXPECT_EQ(sqlite::AsBlob((*rows)[0][1]), Bytes(32, 0x11));
  EXPECT_TRUE(sqlite::IsNull((*rows)[1][1]));

  auto check = (*db)->QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(sqlite::AsText((*check)[0]), "ok");
}

// A step that fails part-way (here its last statement, on a table that is in the way) leaves the
// schema at the last committed version; once the obstacle is gone a new run resumes there.
TEST(Upgrade, FailedStepRollsBackAndResumes) {
  struct Case {
    const char* obstacle;
    int versionAfterFailure;
    const char* createdByFailedStep;  // must not exist after the rollback
  } cases[] = {
      {"zindle_chat_settings", 0, "zindle_device"},
      {"zindle_message_secrets", 2, nullptr},
      {"zindle_privacy_tokens", 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obstacle);
    TempDir dir;
    auto db = sqlite::DB::Open(dir.Source());
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Exec(std::string("CREATE TABLE ") + c.obstacle + " (x INTEGER)"));
    auto log = std::make_shared<RecordingLogger>();

    auto st = upgradeSchema(**db, "sqlite3", *log);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("already exists"), std::string::npos) << st.error().Message();
    auto version = getVersion(**db);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, c.versionAfterFailure);
    if (c.createdByFailedStep != nullptr) {
      // This table is created earlier in the same failing step, so its absence shows that the
      // whole step was undone.
      EXPECT_EQ(tableNames(**db).count(c.createdByFailedStep), 0u);
    }

    ASSERT_TRUE((*db)->Exec(std::string("DROP TABLE ") + c.obstacle));
    ASSERT_TRUE(upgradeSchema(**db, "sqlite3", *log));
    version = getVersion(**db);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, 4);
    // The obstacle was dropped, so its name can only be back because the resumed step created the
    // real table.
    EXPECT_EQ(tableNames(**db), kAllTables);
  }
}

TEST(Upgrade, UnreadableVersionIsAnErrorNotACrash) {
  TempDir dir;
  auto db = sqlite::DB::Open(dir.Source());
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Exec("CREATE TABLE zindle_version (version INTEGER)"));
  // A negative number is a valid INTEGER for SQLite, so it is the upgrade code that has to refuse
  // it.
  ASSERT_TRUE((*db)->Exec("INSERT INTO zindle_version (version) VALUES (-3)"));
  auto log = std::make_shared<RecordingLogger>();
  EXPECT_FALSE(upgradeSchema(**db, "sqlite3", *log));
  // No log line means that it was refused before any step was announced.
  EXPECT_TRUE(log->Lines().empty());
}

}  // namespace
}  // namespace zindle::store::sqlstore
