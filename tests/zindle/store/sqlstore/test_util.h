/*
 * Supports the SQL store tests with a private folder and its database source string, a logger that
 * collects lines in memory, and a row count. A test can open a database at the folder's source,
 * hand the logger to the code it runs, then check the tables and the recorded lines. The logger's
 * list is guarded by a mutex, and reads return copies.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zindle/util/log/log.h"
#include "zindle/util/sqlite/sqlite.h"

namespace zindle::store::sqlstore::testing {

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("zsqlstore-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids are reused, so a folder of this name may be left from an earlier run.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // The data source the program uses, pointed at a file in this folder.
  std::string Source(const std::string& name = "quillmate.db") const {
    return "file:" + File(name) + "?_foreign_keys=on";
  }

 private:
  std::filesystem::path path_;
};

// Keeps every line at or above its level, for assertions on what was logged.
class RecordingLogger : public log::Logger, public std::enable_shared_from_this<RecordingLogger> {
 public:
  explicit RecordingLogger(log::Level min = log::Level::Debug) : min_(min) {}
  // Sub loggers are this same object, so their lines land in one list. The logger must be owned by
  // a shared_ptr, or shared_from_this throws.
  log::LoggerPtr Sub(std::string_view) override { return shared_from_this(); }
  bool Enabled(log::Level level) const override { return level >= min_; }
  // Stores the line whatever its level; min_ is consulted only in Enabled.
  void Write(log::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(message)});
  }
  struct Line {
    log::Level level;
    std::string text;
  };
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Texts(log::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }

 private:
  log::Level min_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Gives -1 when the query returns no row, which can't be mistaken for the 0 of an empty table. The
// table name goes into the SQL text as it stands.
inline std::int64_t CountRows(sqlite::DB& db, const std::string& table) {
  auto row = db.QueryRow("SELECT COUNT(*) FROM " + table);
  return row ? sqlite::AsInt64((*row)[0]) : -1;
}

}  // namespace zindle::store::sqlstore::testing
