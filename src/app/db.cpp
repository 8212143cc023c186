/*
 * Keeps the process-wide database handle and runs the key-value statements. The overloads without
 * a handle load the shared one, return ErrNoDatabase when it is null, and otherwise call the
 * overloads that take a DB, where the SQL is. MigrateDataTable has to run on a new database before
 * the others find their table.
 */
#include "app/db.h"

#include <atomic>
#include <memory>

namespace quillmate {
namespace {
// Written once at start-up before any other thread exists, read by every request thread.
std::atomic<std::shared_ptr<zindle::sqlite::DB>>& handle() {
  // Built on first use, so it is ready whichever static initialiser asks first; it starts out
  // null.
  static std::atomic<std::shared_ptr<zindle::sqlite::DB>> h;
  return h;
}
}  // namespace

zindle::sqlite::DBPtr DB() { return handle().load(); }
void SetDB(zindle::sqlite::DBPtr db) { handle().store(std::move(db)); }

zindle::Status MigrateDataTable(zindle::sqlite::DB& db) {
  return db.Exec("CREATE TABLE IF NOT EXISTS data (key TEXT PRIMARY KEY, value TEXT)");
}

zindle::Result<std::string> GetData(zindle::sqlite::DB& db, std::string_view key) {
  ZTRY(auto row, db.QueryRow("SELECT value FROM data WHERE key = ?", {std::string(key)}));
  return zindle::sqlite::AsText(row.at(0));
}

zindle::Status SetData(zindle::sqlite::DB& db, std::string_view key, std::string_view value) {
  return db.Exec("INSERT OR REPLACE INTO data (key, value) VALUES (?, ?)",
                 {std::string(key), std::string(value)});
}

zindle::Status DeleteData(zindle::sqlite::DB& db, std::string_view key) {
  return db.Exec("DELETE FROM data WHERE key = ?", {std::string(key)});
}

zindle::Status MigrateDataTable() {
  // This local copy shares ownership, so the database stays alive through the call even if SetDB
  // replaces the handle meanwhile.
  auto db = DB();
  if (!db) return ErrNoDatabase;
  return MigrateDataTable(*db);
}

zindle::Result<std::string> GetData(std::string_view key) {
  auto db = DB();
  if (!db) return ErrNoDatabase;
  return GetData(*db, key);
}

zindle::Status SetData(std::string_view key, std::string_view value) {
  auto db = DB();
  if (!db) return ErrNoDatabase;
  return SetData(*db, key, value);
}

zindle::Status DeleteData(std::string_view key) {
  auto db = DB();
  if (!db) return ErrNoDatabase;
  return DeleteData(*db, key);
}

}  // namespace quillmate
