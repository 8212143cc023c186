/*
 * Exercises the key-value settings store against an in-memory SQLite database. The fixture opens a
 * new database, registers it with SetDB and creates the table, after which the calls without a
 * database parameter use that registered handle; teardown clears it because it would outlive the
 * test. Two tests outside the fixture cover the states it hides: no handle at all, and a database
 * without the table.
 */
#include "app/db.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillmate {
namespace {

using zindle::sqlite::AsInt64;

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = zindle::sqlite::DB::Open(":memory:");
    ASSERT_TRUE(opened);
    db_ = *opened;
    SetDB(db_);
    ASSERT_TRUE(MigrateDataTable());
  }
  void TearDown() override { SetDB(nullptr); }
  // Counts through the fixture's own handle, which tells a replaced row from an added one.
  std::int64_t rows() { return AsInt64((*db_->QueryRow("SELECT count(*) FROM data"))[0]); }

  zindle::sqlite::DBPtr db_;
};

TEST_F(SettingsStore, MissingKeyIsNoRowsWithEmptyValue) {
  auto v = GetData("token.json");
  ASSERT_FALSE(v);
  EXPECT_TRUE(is(v.error(), zindle::sqlite::ErrNoRows));
  EXPECT_EQ(v.value_or(""), "");
}

TEST_F(SettingsStore, SetReplacesDeleteRemovesAndMigrateIsRepeatable) {
  ASSERT_TRUE(SetData("sheet.json", R"({"id":"a"})"));
  ASSERT_TRUE(SetData("sheet.json", R"({"id":"b"})"));
  ASSERT_TRUE(SetData("profile.json", "{}"));
  EXPECT_EQ(rows(), 2);
  auto v = GetData("sheet.json");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, R"({"id":"b"})");

  ASSERT_TRUE(MigrateDataTable());  // every start runs it on the existing table
  EXPECT_EQ(rows(), 2);

  // Deleting a key that is already gone, or was not there, succeeds too.
  ASSERT_TRUE(DeleteData("sheet.json"));
  ASSERT_TRUE(DeleteData("sheet.json"));
  ASSERT_TRUE(DeleteData("never.json"));
  EXPECT_FALSE(GetData("sheet.json"));
  EXPECT_TRUE(GetData("profile.json"));
}

// Keys and values are parameters, never SQL: quotes and statement separators are stored as text.
TEST_F(SettingsStore, KeysAndValuesAreNeverSql) {
  // The length 8 is given because the literal holds a NUL: without it the value would end at 3
  // bytes. The empty key is stored like the others, hence 4 rows.
  const std::pair<std::string, std::string> cases[] = {
      {"a'; DROP TABLE data; --", "x"},
      {"k", "'); DELETE FROM data; --"},
      {"", ""},
      {"ünï\"cödé", std::string("nul\0byte", 8)},
  };
  for (const auto& [k, v] : cases) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(SetData(k, v));
    auto got = GetData(k);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v);
  }
  EXPECT_EQ(rows(), 4);
}

TEST(SettingsStoreNoHandle, ReportsThatTheDatabaseIsNotOpen) {
  SetDB(nullptr);
  EXPECT_TRUE(is(GetData("k").error(), ErrNoDatabase));
  EXPECT_TRUE(is(SetData("k", "v").error(), ErrNoDatabase));
  EXPECT_TRUE(is(DeleteData("k").error(), ErrNoDatabase));
  EXPECT_TRUE(is(MigrateDataTable().error(), ErrNoDatabase));
}

TEST(SettingsStoreNoTable, ErrorsGoBackToTheCaller) {
  // No migration runs here, so the table is missing and the statements fail.
  auto db = zindle::sqlite::DB::Open(":memory:");
  ASSERT_TRUE(db);
  EXPECT_FALSE(GetData(**db, "k"));
  EXPECT_FALSE(SetData(**db, "k", "v"));
  EXPECT_FALSE(DeleteData(**db, "k"));
}

}  // namespace
}  // namespace quillmate
