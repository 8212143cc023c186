/*
 * Runs the shared StoreSuite tests against MemoryStore, with a factory that makes a separate,
 * empty store for each device a test asks for.
 */
#include "memory_store.h"
#include "store_suite.h"

namespace zindle::store::testing {
namespace {

std::vector<std::shared_ptr<AllStores>> makeMemory(int devices) {
  std::vector<std::shared_ptr<AllStores>> out;
  for (int i = 0; i < devices; ++i) out.push_back(std::make_shared<memory::MemoryStore>());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Memory, StoreSuite, ::testing::Values(StoreFactory{"Memory", makeMemory}),
                         StoreFactoryName);

}  // namespace
}  // namespace zindle::store::testing
