#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "zindle/base/error.h"
#include "zindle/util/log/log.h"
#include "zindle/util/sqlite/sqlite.h"

namespace zindle::store::sqlstore {

// One numbered schema step; it runs inside the transaction that also records its number.
using UpgradeFunc = std::function<Status(sqlite::DB& db, std::string_view dialect)>;

// The steps in order: index 0 brings the schema from version 0 to 1, and so on.
std::span<const UpgradeFunc> Upgrades();

// The version recorded in zindle_version, creating that table when missing. A table without a
// row (or with an unreadable one) counts as version 0.
Result<int> getVersion(sqlite::DB& db);

// Applies every step above the recorded version, each in its own transaction with the new number.
// A failed step leaves the schema at the last version that was committed.
Status upgradeSchema(sqlite::DB& db, std::string_view dialect, log::Logger& log);

}  // namespace zindle::store::sqlstore
