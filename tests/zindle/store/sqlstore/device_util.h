/*
 * Builds the saved device the store tests start from: a fresh one from the container gets its JID,
 * account identity and platform before it is written.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zindle/binary/proto/def.pb.h"
#include "zindle/store/sqlstore/sqlstore.h"

namespace zindle::store::sqlstore::testing {

// A new device as pairing leaves it: with its JID and a full account identity, saved.
inline std::shared_ptr<Device> SavePairedDevice(Container& c, const types::JID& id,
                                                std::uint8_t fill = 0x5A) {
  auto dev = c.NewDevice();
  dev->SetID(id);
  auto account = std::make_shared<proto::ADVSignedDeviceIdentity>();
  account->set_details(std::string("details-") + id.User);
  // Neighbouring fill bytes, by default 0x5A, 0x5B and 0x5C, tell the three byte fields apart.
  account->set_accountsignature(std::string(64, static_cast<char>(fill)));
  account->set_accountsignaturekey(std::string(32, static_cast<char>(fill + 1)));
  account->set_devicesignature(std::string(64, static_cast<char>(fill + 2)));
  dev->SetAccount(std::move(account));
  dev->SetPlatform("android");
  auto st = dev->Save();
  // A failed save is recorded but not fatal, so the caller still gets the device.
  EXPECT_TRUE(st) << st.error().Message();
  return dev;
}

}  // namespace zindle::store::sqlstore::testing
