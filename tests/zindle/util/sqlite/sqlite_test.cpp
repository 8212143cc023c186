/*
 * Exercises the SQLite wrapper from parsing a data source string, through opening a database and
 * running statements, to transactions shared between threads. Tests that depend on a real file
 * work in a temporary directory declared before the handle, so the handle is destroyed first and
 * the directory is removed afterwards. The others use an in-memory database. Results are asserted
 * before they are dereferenced in most places, because a failed call carries an error instead of a
 * value.
 */
#include "zindle/util/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace zindle::sqlite {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory and deletes it with everything inside on destruction. The process
// id separates test programs running at once, and the counter separates instances within one
// program. Removing the path before creating it clears leftovers from an earlier process that had
// the same id.
class TempDir {
 public:
  TempDir() {
    path_ =
        fs::temp_directory_path() / ("zsql-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// One input with its expected parse. An empty optional means the option was absent from the
// source, which is different from foreignKeys being false.
struct SourceCase {
  std::string source;
  std::string uri;
  std::string path;
  std::optional<bool> foreignKeys;
  std::optional<int> busy;
};

TEST(ParseDataSource, TranslatesAndStripsOptions) {
  // Underscore options are taken out of the URI while the other parameters stay. In the second
  // case _fk=0 becomes false, _busy_timeout=250 becomes 250, _loc is dropped, and only mode=rwc
  // remains after the question mark. Percent escapes are decoded in path but kept in uri, and
  // in-memory sources have an empty path.
  const SourceCase cases[] = {
      {"file:quillmate.db?_foreign_keys=on", "file:quillmate.db", "quillmate.db", true, {}},
      {"file:a.db?_fk=0&mode=rwc&_busy_timeout=250&_loc=auto", "file:a.db?mode=rwc", "a.db", false, 250},
      {"file:a%20b.db?cache=shared", "file:a%20b.db?cache=shared", "a b.db", {}, {}},
      {"file:///tmp/x.db", "file:///tmp/x.db", "/tmp/x.db", {}, {}},
      {"file://localhost/tmp/x.db?_foreign_keys=true", "file://localhost/tmp/x.db", "/tmp/x.db", true, {}},
      {"file:mem?mode=memory&_fk=1", "file:mem?mode=memory", "", true, {}},
      {"plain.db", "plain.db", "plain.db", {}, {}},
      {":memory:", ":memory:", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto ds = ParseDataSource(c.source);
    ASSERT_TRUE(ds) << ds.error().Message();
    EXPECT_EQ(ds->uri, c.uri);
    EXPECT_EQ(ds->path, c.path);
    EXPECT_EQ(ds->foreignKeys, c.foreignKeys);
    EXPECT_EQ(ds->busyTimeoutMs, c.busy);
  }
}

TEST(ParseDataSource, RejectsMalformedSources) {
  // In order: a value that is no boolean, a cut-off escape, an escape with non-hex digits, a host
  // other than localhost, a negative timeout, and a number with trailing characters.
  for (std::string src : {"file:a.db?_foreign_keys=maybe", "file:a%2.db", "file:a%zz.db", "file://host/x.db",
                          "file:a.db?_busy_timeout=-1", "file:a.db?_busy_timeout=12x"}) {
    SCOPED_TRACE(src);
    EXPECT_FALSE(ParseDataSource(src));
  }
}

TEST(Open, NewFileIsPrivateWithForeignKeysAndWal) {
  TempDir dir;
  std::string file = dir.File("q.db");
  auto db = DB::Open("file:" + file + "?_foreign_keys=on");
  ASSERT_TRUE(db) << db.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 0777 removes the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto fk = (*db)->QueryRow("PRAGMA foreign_keys");
  ASSERT_TRUE(fk);
  EXPECT_EQ(AsInt64((*fk)[0]), 1);
  // The source string asks for no journal mode, so Open itself must have switched to WAL. This
  // needs a file, as an in-memory database cannot use WAL.
  auto mode = (*db)->QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(AsText((*mode)[0]), "wal");

  // Foreign keys are enforced, not merely reported.
  ASSERT_TRUE(
      (*db)->ExecScript("CREATE TABLE p (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE c (pid INTEGER REFERENCES p(id));"));
  // Table p is empty, so 7 refers to no parent row and the insert must fail.
  auto bad = (*db)->Exec("INSERT INTO c (pid) VALUES (?)", {std::int64_t{7}});
  ASSERT_FALSE(bad);
  auto* detail = bad.error().As<SqliteError>();
  ASSERT_NE(detail, nullptr);
  // Code() yields the primary result code: the extended code for a foreign key violation is 787,
  // whose low byte is 19.
  EXPECT_EQ(detail->Code(), 19 /* SQLITE_CONSTRAINT */);
  EXPECT_TRUE(bad.error().Message().starts_with("step: ")) << bad.error().Message();
}

TEST(Open, ExistingFileKeepsItsDataAndFailsOnGarbage) {
  TempDir dir;
  std::string file = dir.File("d.db");
  {
    // The inner scope destroys this handle before the file is opened again, so the row read later
    // must come from disk.
    auto db = DB::Open("file:" + file);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (v TEXT)"));
    ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (?)", {std::string("kept")}));
  }
  auto again = DB::Open("file:" + file);
  ASSERT_TRUE(again);
  auto row = (*again)->QueryRow("SELECT v FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(AsText((*row)[0]), "kept");

  std::string junk = dir.File("junk.db");
  {
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // These bytes lack the SQLite header. SQLite opens files lazily, so Open has to touch the
    // content itself to fail here rather than at the first query.
    std::string garbage(4096, 'x');
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }
  EXPECT_FALSE(DB::Open("file:" + junk));
  EXPECT_FALSE(DB::Open("file:" + dir.File("no/such/dir/x.db")));
}

TEST(Statements, BindAndReadEveryValueKind) {
  auto db = DB::Open(":memory:");
  ASSERT_TRUE(db);
  // Column v has no declared type, so SQLite stores each value as it was bound; a TEXT column
  // would turn the integer into text.
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (k INTEGER, v)"));
  // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
  // would show. The explicit length 8 keeps the text going past its embedded NUL (4 + 1 + 3
  // bytes). The empty blob and empty string must come back as themselves and not as NULL.
  const std::vector<Value> values = {Value{nullptr},
                                     Value{std::int64_t{-9007199254740993}},
                                     Value{std::string("teks\0nul", 8)},
                                     Value{Bytes{0, 1, 255}},
                                     Value{Bytes{}},
                                     Value{std::string()}};
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE((*db)->Exec("INSERT INTO t (k, v) VALUES (?, ?)", {static_cast<std::int64_t>(i), values[i]}));
  }
  auto rows = (*db)->Query("SELECT v FROM t ORDER BY k");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*rows)[i][0], values[i]);
  }
}

TEST(Statements, ErrorsNameTheStep) {
  auto db = DB::Open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (v TEXT)"));
  struct Case {
    std::string sql;
    std::vector<Value> args;
    std::string prefix;
  };
  // Too few and too many arguments both fail at binding. SQLite itself would read an unbound
  // parameter as NULL, so the wrapper has to compare the counts.
  const Case cases[] = {
      {"SELEKT 1", {}, "prepare: "},
      {"SELECT v FROM t WHERE v = ?", {}, "bind: "},
      {"SELECT v FROM t", {std::string("x")}, "bind: "},
      {"SELECT 1; SELECT 2", {}, "prepare: more than one statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = (*db)->Query(c.sql, c.args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
  }
  auto none = (*db)->QueryRow("SELECT v FROM t WHERE v = ?", {std::string("absent")});
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNoRows));
  // A failed run leaves the cached statement usable.
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (?)", {std::string("a")}));
  // The same SQL text failed to bind and later found no row above, so stale bindings or a missing
  // reset would surface here.
  auto one = (*db)->QueryRow("SELECT v FROM t WHERE v = ?", {std::string("a")});
  ASSERT_TRUE(one);
  auto changed = (*db)->ExecChanges("UPDATE t SET v = ?", {std::string("b")});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
}

TEST(Transaction, CommitsOrRollsBack) {
  auto db = DB::Open(":memory:");
  ASSERT_TRUE(db);
  DB& d = **db;
  ASSERT_TRUE(d.Exec("CREATE TABLE t (v INTEGER UNIQUE)"));
  auto count = [&] { return AsInt64((*d.QueryRow("SELECT count(*) FROM t"))[0]); };

  // The inner call joins the outer transaction instead of failing, although SQLite rejects a BEGIN
  // inside another; both rows are kept.
  ASSERT_TRUE(d.Transaction([&]() -> Status {
    ZTRY_STATUS(d.Exec("INSERT INTO t VALUES (1)"));
    return d.Transaction([&] { return d.Exec("INSERT INTO t VALUES (2)"); });
  }));
  EXPECT_EQ(count(), 2);

  const Error ErrBodyFailed{"body failed"};
  // The insert of 3 succeeds first, so an unchanged count proves the rollback, and the body's own
  // error still reaches the caller.
  auto failed = d.Transaction([&]() -> Status {
    ZTRY_STATUS(d.Exec("INSERT INTO t VALUES (3)"));
    return ErrBodyFailed;
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is(failed.error(), ErrBodyFailed));
  EXPECT_EQ(count(), 2);

  // The duplicate 1 breaks the UNIQUE rule. SQLite by default undoes just the failing statement,
  // so Transaction must roll back the row 4 as well.
  auto constraint = d.Transaction([&]() -> Status {
    ZTRY_STATUS(d.Exec("INSERT INTO t VALUES (4)"));
    return d.Exec("INSERT INTO t VALUES (1)");
  });
  EXPECT_FALSE(constraint);
  EXPECT_EQ(count(), 2);

  // An exception leaving the body must roll back row 5 and then continue to the caller.
  EXPECT_THROW((void)d.Transaction([&]() -> Status {
    (void)d.Exec("INSERT INTO t VALUES (5)");
    throw std::runtime_error("bug");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), 2);
  // The handle is usable after every way out.
  ASSERT_TRUE(d.Transaction([&] { return d.Exec("INSERT INTO t VALUES (6)"); }));
  EXPECT_EQ(count(), 3);
}

// Read-modify-write in transactions from many threads: lost updates or a statement of one thread
// landing in another's transaction would break the final count.
TEST(Concurrency, TransactionsFromManyThreadsAreIsolated) {
  TempDir dir;
  auto db = DB::Open("file:" + dir.File("c.db") + "?_foreign_keys=on");
  ASSERT_TRUE(db);
  DB& d = **db;
  ASSERT_TRUE(d.Exec("CREATE TABLE counter (n INTEGER)"));
  ASSERT_TRUE(d.Exec("INSERT INTO counter VALUES (0)"));
  ASSERT_TRUE(d.Exec("CREATE TABLE log (v TEXT)"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives the threads thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Even threads increment the counter inside transactions, while odd ones issue single
        // inserts through the same handle, mixing both kinds of access.
        if (t % 2 == 0) {
          auto st = d.Transaction([&]() -> Status {
            ZTRY(auto row, d.QueryRow("SELECT n FROM counter"));
            return d.Exec("UPDATE counter SET n = ?", {AsInt64(row[0]) + 1});
          });
          if (!st) ++failures;
        } else if (!d.Exec("INSERT INTO log VALUES (?)", {std::to_string(t)})) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Four of the eight threads do 50 rounds each, so both totals must be 200.
  EXPECT_EQ(AsInt64((*d.QueryRow("SELECT n FROM counter"))[0]), kThreads / 2 * kRounds);
  EXPECT_EQ(AsInt64((*d.QueryRow("SELECT count(*) FROM log"))[0]), kThreads / 2 * kRounds);
}

}  // namespace
}  // namespace zindle::sqlite
