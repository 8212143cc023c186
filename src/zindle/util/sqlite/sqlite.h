#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zindle::sqlite {

// A query that expected a row found none.
inline const Error ErrNoRows{"sql: no rows in result set"};

// The SQLite result codes behind a failure, for callers that must tell a constraint violation
// from an I/O error: err.As<SqliteError>().
class SqliteError : public ErrorDetail {
 public:
  SqliteError(int code, int extendedCode) : code_(code), extendedCode_(extendedCode) {}
  int Code() const { return code_; }
  int ExtendedCode() const { return extendedCode_; }

 private:
  int code_;
  int extendedCode_;
};

// One bound parameter or one column value. A std::string is bound as TEXT, Bytes as BLOB.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string, Bytes>;
using Row = std::vector<Value>;

// Column readers that accept the storage class SQLite actually returned: NULL reads as the empty
// value, an integer column read as text gives its decimal form, and so on.
std::int64_t AsInt64(const Value& v);
std::string AsText(const Value& v);
Bytes AsBlob(const Value& v);
// A BLOB parameter: bytes, or a text's bytes.
inline Value Blob(ByteView b) { return Bytes(b.begin(), b.end()); }
inline Value Blob(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline bool IsNull(const Value& v) { return std::holds_alternative<std::nullptr_t>(v); }

// What a URI data source turns into before SQLite sees it.
struct DataSource {
  std::string uri;   // handed to sqlite3_open_v2, only options SQLite knows kept
  std::string path;  // the file on disk; empty for an in-memory database
  std::optional<bool> foreignKeys;
  std::optional<int> busyTimeoutMs;
};
// "file:quillmate.db?_foreign_keys=on" → uri "file:quillmate.db", path "quillmate.db",
// foreignKeys true. A plain file name passes through unchanged.
Result<DataSource> ParseDataSource(std::string_view source);

// One connection in serialized mode, shared by every thread of the process. Each call holds the
// handle's lock for the whole statement, and Transaction holds it for the whole callback, so a
// transaction never picks up another thread's statements. The lock is recursive: the callback
// uses the same DB methods.
class DB {
 public:
  // Opens (creating it, readable and writable by the owner only, when missing) the database named
  // by a file name or a "file:" URI; turns on WAL and a busy timeout.
  static Result<std::shared_ptr<DB>> Open(std::string_view source);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs one statement to completion. Parameters are positional ("?").
  Status Exec(std::string_view sql, const std::vector<Value>& args = {});
  // As Exec; returns how many rows the statement changed.
  Result<std::int64_t> ExecChanges(std::string_view sql, const std::vector<Value>& args = {});
  // Every row of one statement.
  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& args = {});
  // The first row, or ErrNoRows.
  Result<Row> QueryRow(std::string_view sql, const std::vector<Value>& args = {});
  // Runs several statements without parameters (schema scripts).
  Status ExecScript(std::string_view sql);

  // BEGIN IMMEDIATE, the callback, then COMMIT when it succeeds and ROLLBACK when it fails (or
  // throws, after which the exception goes on). Nested calls join the outer transaction.
  Status Transaction(const std::function<Status()>& body);

 private:
  explicit DB(sqlite3* db) : db_(db) {}
  Error fail(int rc, std::string_view step) const;
  Result<sqlite3_stmt*> prepare(std::string_view sql);
  Status bindAll(sqlite3_stmt* stmt, const std::vector<Value>& args);
  // Runs a prepared statement; `onRow` sees each row and returns false to stop early.
  Status run(std::string_view sql, const std::vector<Value>& args,
             const std::function<bool(sqlite3_stmt*)>& onRow);

  sqlite3* db_;
  std::recursive_mutex mu_;
  int txDepth_ = 0;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

using DBPtr = std::shared_ptr<DB>;

}  // namespace zindle::sqlite
