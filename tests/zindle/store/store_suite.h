#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zindle/store/store.h"

// One suite for every implementation of the store interfaces. A test binary instantiates it
// with a factory of fresh stores:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, StoreSuite, ::testing::Values(StoreFactory{"Memory", make}),
//                            StoreFactoryName);
namespace zindle::store::testing {

struct StoreFactory {
  std::string name;
  // Empty stores of `devices` distinct saved devices that share one backend (so that rows of
  // one device must not leak into another's answers).
  std::function<std::vector<std::shared_ptr<AllStores>>(int devices)> make;
};

inline void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

inline std::string StoreFactoryName(const ::testing::TestParamInfo<StoreFactory>& info) {
  return info.param.name;
}

class StoreSuite : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override {
    auto sets = GetParam().make(2);
    ASSERT_EQ(sets.size(), 2u);
    s = sets[0];
    other = sets[1];
  }
  std::shared_ptr<AllStores> s;      // the device under test
  std::shared_ptr<AllStores> other;  // a second device on the same backend
};

}  // namespace zindle::store::testing
