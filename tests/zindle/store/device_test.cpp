#include "zindle/store/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_log.h"
#include "memory_store.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/util/keys/keys.h"

namespace zindle::store {
namespace {

using testing::CaptureLog;
using ::testing::ElementsAre;
using ::testing::Pair;

std::string raw(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::shared_ptr<Device> newDevice() {
  auto d = std::make_shared<Device>();
  d->NoiseKey = keys::NewKeyPair();
  d->IdentityKey = keys::NewKeyPair();
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->RegistrationID = 0x0A0B0C0D;
  return d;
}

TEST(DeviceTest, SaveAttachesStoresAndDeleteUnpairs) {
  auto container = std::make_shared<memory::MemoryContainer>();
  auto d = newDevice();
  EXPECT_TRUE(is(d->Save().error(), ErrNoContainer));

  d->Container = container;
  EXPECT_FALSE(d->Save().has_value()) << "a device without ID cannot be saved";
  EXPECT_FALSE(d->Initialized);

  const auto jid = types::NewADJID("6281234", 0, 5);
  d->SetID(jid);
  ASSERT_TRUE(d->Save().has_value());
  EXPECT_TRUE(d->Initialized);
  EXPECT_TRUE(container->Has(jid));
  ASSERT_NE(d->Sessions, nullptr);
  ASSERT_TRUE(d->Sessions->PutSession("1:1", Bytes{1}).has_value());

  // A failing delete leaves the device paired.
  const Error boom{"disk on fire"};
  container->Fail(boom);
  auto st = d->Delete();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), boom));
  EXPECT_EQ(d->ID(), jid);

  container->Fail(std::nullopt);
  ASSERT_TRUE(d->Delete().has_value());
  EXPECT_EQ(d->ID(), std::nullopt);
  EXPECT_FALSE(container->Has(jid));
  // The stores stay attached, their rows gone with the device.
  ASSERT_NE(d->Sessions, nullptr);
  EXPECT_FALSE(*d->Sessions->HasSession("1:1"));
}

TEST(DeviceTest, DatabaseErrorWithoutHandlerIsLoggedAndGivenUp) {
  auto d = newDevice();
  auto log = std::make_shared<CaptureLog>();
  d->Log = log;
  EXPECT_FALSE(d->handleDatabaseError(0, Error("locked"), "load session with 1:2"));
  EXPECT_THAT(log->Lines(), ElementsAre(Pair(log::Level::Error, "Failed to load session with 1:2: locked")));
}

TEST(DeviceTest, DatabaseErrorHandlerDecides) {
  auto d = newDevice();
  auto log = std::make_shared<CaptureLog>();
  d->Log = log;
  std::vector<std::tuple<Device*, std::string, int, std::string>> calls;
  d->DatabaseErrorHandler = [&](Device& dev, std::string_view action, int attempt, const Error& err) {
    calls.emplace_back(&dev, std::string(action), attempt, err.Message());
    return attempt < 1;
  };
  EXPECT_TRUE(d->handleDatabaseError(0, Error("busy"), "remove prekey 7"));
  EXPECT_FALSE(d->handleDatabaseError(1, Error("busy"), "remove prekey 7"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::make_tuple(d.get(), std::string("remove prekey 7"), 1, std::string("busy")));
  EXPECT_TRUE(log->Lines().empty()) << "the handler replaces the log line";
}

TEST(ClientPayloadTest, VersionTextAndHash) {
  EXPECT_EQ(waVersion.String(), "2.2324.7");
  auto h = waVersion.Hash();
  EXPECT_EQ(HexEncode(h), "e410e9d9cf66b9b9844acfafd3268f83");  // MD5("2.2324.7")
}

TEST(ClientPayloadTest, LoginPayloadOfPairedDevice) {
  auto d = newDevice();
  d->SetID(types::NewADJID("123", 0, 7));
  auto p = d->GetClientPayload();
  EXPECT_EQ(p.username(), 123u);
  EXPECT_EQ(p.device(), 7u);
  ASSERT_TRUE(p.has_passive());
  EXPECT_TRUE(p.passive());
  EXPECT_FALSE(p.has_devicepairingdata());

  // The common part, with the fields that are sent even at their default value.
  const auto& ua = p.useragent();
  EXPECT_EQ(ua.platform(), proto::ClientPayload_UserAgent_Platform_WEB);
  EXPECT_EQ(ua.appversion().primary(), 2u);
  EXPECT_EQ(ua.appversion().secondary(), 2324u);
  EXPECT_EQ(ua.appversion().tertiary(), 7u);
  EXPECT_FALSE(ua.appversion().has_quaternary());
  EXPECT_EQ(ua.mcc(), "000");
  EXPECT_EQ(ua.mnc(), "000");
  EXPECT_EQ(ua.osversion(), "0.1.0");
  EXPECT_TRUE(ua.has_manufacturer());
  EXPECT_EQ(ua.manufacturer(), "");
  EXPECT_EQ(ua.device(), "Desktop");
  EXPECT_EQ(ua.osbuildnumber(), "0.1.0");
  EXPECT_TRUE(ua.has_releasechannel());
  EXPECT_EQ(ua.localelanguageiso6391(), "en");
  EXPECT_EQ(ua.localecountryiso31661alpha2(), "en");
  EXPECT_TRUE(p.webinfo().has_websubplatform());
  EXPECT_EQ(p.webinfo().websubplatform(), proto::ClientPayload_WebInfo_WebSubPlatform_WEB_BROWSER);
  EXPECT_EQ(p.connecttype(), proto::ClientPayload_ConnectType_WIFI_UNKNOWN);
  EXPECT_EQ(p.connectreason(), proto::ClientPayload_ConnectReason_USER_ACTIVATED);
}

TEST(ClientPayloadTest, RegistrationPayloadOfNewDevice) {
  auto d = newDevice();
  d->SignedPreKey.KeyID = 0x01020304;  // only the low 24 bits travel
  auto p = d->GetClientPayload();
  EXPECT_FALSE(p.has_username());
  EXPECT_FALSE(p.has_device());
  ASSERT_TRUE(p.has_passive());
  EXPECT_FALSE(p.passive());
  ASSERT_TRUE(p.has_devicepairingdata());
  const auto& reg = p.devicepairingdata();
  EXPECT_EQ(reg.eregid(), std::string("\x0A\x0B\x0C\x0D", 4));
  EXPECT_EQ(reg.ekeytype(), std::string("\x05", 1));
  EXPECT_EQ(reg.eident(), raw(d->IdentityKey.Pub));
  EXPECT_EQ(reg.eskeyid(), std::string("\x02\x03\x04", 3));
  EXPECT_EQ(reg.eskeyval(), raw(d->SignedPreKey.Pub()));
  ASSERT_TRUE(d->SignedPreKey.Signature.has_value());
  EXPECT_EQ(reg.eskeysig(), raw(*d->SignedPreKey.Signature));
  EXPECT_EQ(reg.buildhash(), raw(waVersion.Hash()));

  proto::DeviceProps props;
  ASSERT_TRUE(props.ParseFromString(reg.deviceprops()));
  EXPECT_EQ(props.os(), "zindle");
  EXPECT_TRUE(props.version().has_primary() && props.version().has_secondary() &&
              props.version().has_tertiary());
  EXPECT_EQ(props.version().primary(), 0u);
  EXPECT_EQ(props.version().secondary(), 1u);
  EXPECT_EQ(props.version().tertiary(), 0u);
  EXPECT_FALSE(props.version().has_quaternary() || props.version().has_quinary());
  EXPECT_TRUE(props.has_platformtype());
  EXPECT_EQ(props.platformtype(), proto::DeviceProps_PlatformType_UNKNOWN);
  EXPECT_TRUE(props.has_requirefullsync());
  EXPECT_FALSE(props.requirefullsync());
  EXPECT_FALSE(props.has_historysyncconfig());
}

}  // namespace
}  // namespace zindle::store
