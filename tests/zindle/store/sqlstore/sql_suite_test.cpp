/*
 * Runs the shared store suite against the SQL store by handing it a factory that builds an
 * upgraded in-memory database and returns one store per saved device.
 */
#include <atomic>

#include "device_util.h"
#include "store_suite.h"

namespace zindle::store::testing {
namespace {

// Each instance gets a private in-memory database, upgraded, with `devices` saved devices.
std::vector<std::shared_ptr<AllStores>> makeSQL(int devices) {
  static std::atomic<int> counter{0};
  auto db = sqlite::DB::Open("file:suite" + std::to_string(counter++) + "?mode=memory&_foreign_keys=on");
  // GoogleTest's ASSERT macros need a function returning void, so a failed setup throws instead.
  if (!db) throw std::runtime_error(db.error().Message());
  auto container = sqlstore::Container::New(*db, "sqlite3", log::Noop());
  if (auto st = container->Upgrade(); !st) throw std::runtime_error(st.error().Message());
  std::vector<std::shared_ptr<AllStores>> out;
  for (int i = 0; i < devices; ++i) {
    auto dev =
        sqlstore::testing::SavePairedDevice(*container, types::NewADJID("628000" + std::to_string(i), 0, 4));
    out.push_back(std::dynamic_pointer_cast<sqlstore::SQLStore>(dev->Sessions));
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(SQL, StoreSuite, ::testing::Values(StoreFactory{"SQL", makeSQL}), StoreFactoryName);

}  // namespace
}  // namespace zindle::store::testing
