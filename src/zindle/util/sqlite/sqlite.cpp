/*
 * Wraps one SQLite connection: a data source string is split into a URI, a path and options, the
 * database is opened and configured, and statements then run under one recursive lock. Exec,
 * ExecChanges, Query and QueryRow go through run, which takes a prepared statement from the cache,
 * binds the arguments, steps it and hands each row to a callback. The private helpers take no lock
 * themselves and rely on the caller to hold mu_. Transaction keeps that lock across its callback
 * and counts nesting in txDepth_, so that only the outermost call begins and ends the transaction.
 */
#include "zindle/util/sqlite/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <system_error>

#include "zindle/base/percent.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zindle::sqlite {
namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;
// Dynamic SQL (IN lists of varying length) would grow the cache without end; past this size it
// starts afresh.
constexpr std::size_t kMaxCachedStatements = 128;

// The query options SQLite itself understands; everything else is ours or the caller's to strip.
bool sqliteKnowsOption(std::string_view key) {
  for (std::string_view k : {"vfs", "mode", "cache", "psow", "nolock", "immutable", "modeof"}) {
    if (key == k) return true;
  }
  return false;
}

// Only the listed spellings count: "On" is true, while "oN" and an empty value are errors.
Result<bool> parseFlag(std::string_view key, std::string_view v) {
  for (std::string_view t : {"1", "on", "true", "yes", "ON", "TRUE", "YES", "On", "True", "Yes"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "off", "false", "no", "OFF", "FALSE", "NO", "Off", "False", "No"}) {
    if (v == f) return false;
  }
  return Error("invalid value \"" + std::string(v) + "\" for data source option " + std::string(key));
}

#if !defined(_WIN32)
// SQLite creates a missing file with 0644 less the umask; creating it first with 0600 keeps the
// keys in it private. The WAL and shared-memory files copy the main file's mode.
Status createPrivate(const std::string& path) {
  // O_EXCL joins the existence test and the creation in one step. A file that is already there
  // gives EEXIST and keeps its contents and its mode.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Ok();
    return Error(std::error_code(errno, std::generic_category()), "create database file " + path);
  }
  ::close(fd);
  return Ok();
}
#endif

}  // namespace

std::int64_t AsInt64(const Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* s = std::get_if<std::string>(&v)) {
    std::int64_t out = 0;
    // from_chars reads a decimal prefix and leaves out untouched on failure: "12ab" gives 12,
    // while "ab" and a number too large for int64 give 0.
    std::from_chars(s->data(), s->data() + s->size(), out);
    return out;
  }
  return 0;
}

std::string AsText(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<Bytes>(&v)) return std::string(AsChars(*b));
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return {};
}

Bytes AsBlob(const Value& v) {
  if (auto* b = std::get_if<Bytes>(&v)) return *b;
  if (auto* s = std::get_if<std::string>(&v)) return ToBytes(*s);
  return {};
}

// Separates the options handled here from those SQLite gets. "file:a.db?_fk=1&cache=shared" gives
// path "a.db", foreignKeys true and uri "file:a.db?cache=shared". A source without the "file:"
// prefix is taken whole as a name, with no options read from it.
Result<DataSource> ParseDataSource(std::string_view source) {
  DataSource ds;
  if (!source.starts_with("file:")) {
    ds.uri = std::string(source);
    if (source != ":memory:" && !source.empty()) ds.path = ds.uri;
    return ds;
  }
  std::string_view rest = source.substr(5);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  std::string_view pathPart = rest;
  if (pathPart.starts_with("//")) {
    // An authority, if any, may only be empty or "localhost".
    auto slash = pathPart.find('/', 2);
    // In "//localhost/data/a.db" the slash at index 11 ends the authority and the path becomes
    // "/data/a.db". "///data/a.db" has an empty authority, and "//localhost" alone leaves an empty
    // path.
    std::string_view authority =
        pathPart.substr(2, slash == std::string_view::npos ? pathPart.npos : slash - 2);
    if (!authority.empty() && authority != "localhost") {
      return Error("invalid uri authority: " + std::string(authority));
    }
    pathPart = slash == std::string_view::npos ? std::string_view{} : pathPart.substr(slash);
  }
  // Only path is decoded, because createPrivate opens it by its real name. The uri below is built
  // from the undecoded text, since SQLite resolves the escapes itself.
  auto path = PercentDecode(pathPart, false);
  if (!path) return Error("invalid percent-encoding in data source");
  ds.path = std::move(*path);

  std::string kept;
  bool memory = ds.path.empty() || ds.path == ":memory:";
  // NB: values stay undecoded: ours are plain numbers and flags, and SQLite decodes those passed on.
  for (const auto& [key, value, pair] : SplitQuery(query)) {
    if (key == "_foreign_keys" || key == "_fk") {
      ZTRY(ds.foreignKeys, parseFlag(key, value));
    } else if (key == "_busy_timeout" || key == "_timeout") {
      int ms = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // The whole value must be a non-negative int: "5s" stops before the end, and an empty or too
      // large value sets ec.
      if (ec != std::errc{} || p != value.data() + value.size() || ms < 0) {
        return Error("invalid value \"" + std::string(value) + "\" for data source option " +
                     std::string(key));
      }
      ds.busyTimeoutMs = ms;
    } else if (sqliteKnowsOption(key)) {
      if (key == "mode" && value == "memory") memory = true;
      kept += kept.empty() ? "?" : "&";
      kept += pair;
    }
    // Any other option belongs to no one here; SQLite would ignore it anyway.
  }
  // With mode=memory the name is no file. Left in place, it would make Open create one on disk and
  // ask for WAL.
  if (memory) ds.path.clear();
  ds.uri = "file:" + std::string(rest) + kept;
  return ds;
}

Result<std::shared_ptr<DB>> DB::Open(std::string_view source) {
  ZTRY_WRAP(DataSource ds, ParseDataSource(source), "parse data source");
#if !defined(_WIN32)
  if (!ds.path.empty()) ZTRY_STATUS(createPrivate(ds.path));
#endif
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      ds.uri.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed. The
    // message is copied first because it belongs to that handle.
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return Error(msg, std::make_shared<SqliteError>(rc, rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  // From here the DB owns the handle, so an error return further down closes it through the
  // destructor.
  std::shared_ptr<DB> db(new DB(raw));
  sqlite3_busy_timeout(raw, ds.busyTimeoutMs.value_or(kDefaultBusyTimeoutMs));
  // NB: the journal mode query returns a row; it must be stepped, not just prepared.
  if (ds.path.empty()) {
    ZTRY_STATUS_WRAP(db->Exec("PRAGMA journal_mode=MEMORY"), "set journal mode");
  } else {
    ZTRY_WRAP(auto mode, db->QueryRow("PRAGMA journal_mode=WAL"), "set journal mode");
    (void)mode;
  }
  // When the option is absent, SQLite's built-in default stays in force.
  if (ds.foreignKeys) {
    ZTRY_STATUS_WRAP(db->Exec(*ds.foreignKeys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF"),
                     "set foreign keys");
  }
  return db;
}

DB::~DB() {
  // Statements go first: sqlite3_close_v2 keeps the connection alive for as long as any of its
  // statements is not finalized.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Error DB::fail(int rc, std::string_view step) const {
  // Called with mu_ held, so the connection's last message is still this call's.
  std::string msg = std::string(step) + ": " + sqlite3_errmsg(db_);
  // Open turns extended codes on, so rc may be one; the low byte is the primary code. For example
  // 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff is 19 (SQLITE_CONSTRAINT).
  return Error(std::move(msg), std::make_shared<SqliteError>(rc & 0xff, sqlite3_extended_errcode(db_)));
}

// The cache owns the statement returned: the caller resets it but must not finalize it. The key is
// the exact SQL text, so values placed in the text instead of in parameters would each take a new
// entry.
Result<sqlite3_stmt*> DB::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return fail(rc, "prepare");
  // Blank text or a lone comment compiles with SQLITE_OK but yields no statement.
  if (stmt == nullptr) return Error("prepare: empty statement");
  // tail points just past the first statement. "SELECT 1; " leaves only blanks and passes; "SELECT
  // 1; SELECT 2" is refused, because the second statement would otherwise be skipped silently.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    return Error("prepare: more than one statement; use ExecScript");
  }
  // This finalizes every cached statement, so none may be in the middle of a run. That holds as
  // long as the onRow callbacks run no SQL on this connection. The new statement is not in the
  // cache yet and survives.
  if (cache_.size() >= kMaxCachedStatements) {
    for (auto& [s, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
  }
  cache_.emplace(std::move(key), stmt);
  return stmt;
}

Status DB::bindAll(sqlite3_stmt* stmt, const std::vector<Value>& args) {
  int want = sqlite3_bind_parameter_count(stmt);
  // SQLite reads an unbound parameter as NULL without complaint, so too few arguments must be
  // caught here.
  if (static_cast<std::size_t>(want) != args.size()) {
    return Error("bind: statement takes " + std::to_string(want) + " parameters, got " +
                 std::to_string(args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1.
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on how
            // long args lives.
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            // A null data pointer would bind NULL instead of an empty blob.
            static const std::uint8_t empty = 0;
            return sqlite3_bind_blob64(stmt, idx, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) return fail(rc, "bind");
  }
  return Ok();
}

Status DB::run(std::string_view sql, const std::vector<Value>& args,
               const std::function<bool(sqlite3_stmt*)>& onRow) {
  ZTRY(sqlite3_stmt * stmt, prepare(sql));
  // Its destructor runs on every way out, failed binds and early stops included. Without the reset
  // a cached statement could keep its read transaction open, and the next bind on it would fail;
  // clearing the bindings lets go of the copied arguments.
  struct Resetter {
    sqlite3_stmt* s;
    ~Resetter() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } resetter{stmt};
  ZTRY_STATUS(bindAll(stmt, args));
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return Ok();
    if (rc != SQLITE_ROW) return fail(rc, "step");
    // Stopping early counts as success; the reset drops the remaining rows.
    if (!onRow(stmt)) return Ok();
  }
}

namespace {
// Copies every column, because the pointers SQLite returns are valid only until the next step or
// reset.
Row readRow(sqlite3_stmt* stmt) {
  int n = sqlite3_column_count(stmt);
  Row row;
  row.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL:
        row.emplace_back(nullptr);
        break;
      case SQLITE_INTEGER:
        row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
        break;
      case SQLITE_BLOB: {
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        // SQLite returns a null pointer for a zero-length blob, so null here gives empty Bytes,
        // not a NULL value.
        row.emplace_back(p == nullptr ? Bytes{} : Bytes(p, p + len));
        break;
      }
      default: {  // TEXT, and FLOAT in its text form
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // The length is asked for after the text: sqlite3_column_text may convert the value, and
        // the count must be that of the converted form.
        auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        row.emplace_back(p == nullptr ? std::string{} : std::string(p, len));
        break;
      }
    }
  }
  return row;
}
}  // namespace

Status DB::Exec(std::string_view sql, const std::vector<Value>& args) {
  std::lock_guard lock(mu_);
  return run(sql, args, [](sqlite3_stmt*) { return true; });
}

Result<std::int64_t> DB::ExecChanges(std::string_view sql, const std::vector<Value>& args) {
  std::lock_guard lock(mu_);
  ZTRY_STATUS(run(sql, args, [](sqlite3_stmt*) { return true; }));
  // Read under the same lock, before another thread's statement can replace it. SQLite keeps the
  // count of the last INSERT, UPDATE or DELETE, so any other statement here would report an older
  // one.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<std::vector<Row>> DB::Query(std::string_view sql, const std::vector<Value>& args) {
  std::lock_guard lock(mu_);
  std::vector<Row> rows;
  ZTRY_STATUS(run(sql, args, [&](sqlite3_stmt* s) {
    rows.push_back(readRow(s));
    return true;
  }));
  return rows;
}

Result<Row> DB::QueryRow(std::string_view sql, const std::vector<Value>& args) {
  std::lock_guard lock(mu_);
  std::optional<Row> row;
  ZTRY_STATUS(run(sql, args, [&](sqlite3_stmt* s) {
    row = readRow(s);
    return false;
  }));
  // A failed step has already returned above, so an unset row means that the statement ran and
  // found nothing.
  if (!row) return ErrNoRows;
  return std::move(*row);
}

// Goes past the statement cache and stops at the first failing statement. Those before it stay in
// effect unless the caller runs the script inside Transaction.
Status DB::ExecScript(std::string_view sql) {
  std::lock_guard lock(mu_);
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = "exec: " + std::string(err != nullptr ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return Error(std::move(msg), std::make_shared<SqliteError>(rc & 0xff, sqlite3_extended_errcode(db_)));
  }
  return Ok();
}

Status DB::Transaction(const std::function<Status()>& body) {
  std::lock_guard lock(mu_);
  // The outermost call holds mu_ throughout, so a depth above zero means this same thread is
  // already inside it. A nested failure is only returned: its writes are undone only if the outer
  // body fails as well.
  if (txDepth_ > 0) {
    ++txDepth_;
    struct Depth {
      int& d;
      ~Depth() { --d; }
    } depth{txDepth_};
    return body();
  }
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
  // halfway through the body.
  ZTRY_STATUS_WRAP(run("BEGIN IMMEDIATE", {}, [](sqlite3_stmt*) { return true; }), "begin transaction");
  ++txDepth_;
  Status result;
  try {
    result = body();
  } catch (...) {
    // The depth must drop on this path too, or the next Transaction would join one that has ended.
    --txDepth_;
    (void)run("ROLLBACK", {}, [](sqlite3_stmt*) { return true; });
    throw;
  }
  --txDepth_;
  if (!result) {
    // A failed statement may already have rolled the transaction back itself.
    if (sqlite3_get_autocommit(db_) == 0) (void)run("ROLLBACK", {}, [](sqlite3_stmt*) { return true; });
    return result;
  }
  // COMMIT can fail and leave the transaction open, for instance on a busy database or a violated
  // deferred foreign key. Without the rollback the next BEGIN would fail.
  if (auto st = run("COMMIT", {}, [](sqlite3_stmt*) { return true; }); !st) {
    if (sqlite3_get_autocommit(db_) == 0) (void)run("ROLLBACK", {}, [](sqlite3_stmt*) { return true; });
    return wrap(std::move(st).error(), "commit transaction");
  }
  return Ok();
}

}  // namespace zindle::sqlite
