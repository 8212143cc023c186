#pragma once

#include <string>
#include <string_view>

#include "zindle/base/error.h"
#include "zindle/util/sqlite/sqlite.h"

// The settings store: one key-value table `data` of JSON texts on the shared database handle.
namespace quillmate {

// The process-wide handle (`DB`), set once at start-up and shared with the WhatsApp device store.
// Tests set a handle of their own.
zindle::sqlite::DBPtr DB();
void SetDB(zindle::sqlite::DBPtr db);

// The handle is not open yet (a settings call before start-up finished).
inline const zindle::Error ErrNoDatabase{"database is not open"};

zindle::Status MigrateDataTable();
// A key that was never written gives zindle::sqlite::ErrNoRows; callers treat every error as
// "nothing stored".
zindle::Result<std::string> GetData(std::string_view key);
// Replaces the key's row.
zindle::Status SetData(std::string_view key, std::string_view value);
// Deleting a key that has no row is no error.
zindle::Status DeleteData(std::string_view key);

// The same operations on an explicit handle.
zindle::Status MigrateDataTable(zindle::sqlite::DB& db);
zindle::Result<std::string> GetData(zindle::sqlite::DB& db, std::string_view key);
zindle::Status SetData(zindle::sqlite::DB& db, std::string_view key, std::string_view value);
zindle::Status DeleteData(zindle::sqlite::DB& db, std::string_view key);

}  // namespace quillmate
