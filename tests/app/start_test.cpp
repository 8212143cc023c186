/*
 * Checks what ConnectDB does at start with a real SQLite file: it creates the tables, provides a
 * device, linked or not, and sets up the client that WhatsApp() returns. Database, device and
 * client are reached through free functions over shared state, so a test acts out a restart by
 * calling SetDB(nullptr) and then ConnectDB again in the same folder. A device saved by link
 * before that restart is the one the second start finds. TearDown clears the shared state so that
 * the next test begins without it.
 */
#include "app/start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "app/config.h"
#include "app/db.h"
#include "whatsapp/service.h"
#include "zindle/binary/proto/def.pb.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;

// Runs each test in an empty folder of its own, as a first start of the program would.
class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = fs::current_path();
    // The process id keeps runs at the same time apart, and the test name does so for the tests
    // within one run.
    dir_ = fs::temp_directory_path() / ("qmstart-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  // The client and the database are let go while their folder still exists, and the working
  // directory moves back before the folder is removed, so the process isn't left standing in a
  // deleted one.
  void TearDown() override {
    CloseWhatsApp();
    SetDB(nullptr);
    fs::current_path(before_);
    fs::remove_all(dir_);
  }
  std::set<std::string> tables() {
    std::set<std::string> out;
    auto rows = DB()->Query("SELECT name FROM sqlite_master WHERE type='table'");
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed query is recorded
    // here and an empty set goes back.
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.insert(zindle::sqlite::AsText(r[0]));
    }
    return out;
  }

  fs::path before_, dir_;
};

// Where no WhatsApp service listens: a linked device's connection at start fails at once.
zindle::ClientOptions unreachable() {
  zindle::ClientOptions o;
  o.socket.url = "ws://127.0.0.1:1/ws/chat";
  o.proxy = zindle::socket::NoProxy();
  return o;
}

// Gives dev an id and an account and writes it to the store. It doesn't restart anything, so
// callers go through SetDB(nullptr) and ConnectDB afterwards to have the linked device picked up.
void link(zindle::store::Device& dev, const zindle::types::JID& id) {
  dev.SetID(id);
  auto account = std::make_shared<zindle::proto::ADVSignedDeviceIdentity>();
  account->set_details("d");
  account->set_accountsignature(std::string(64, 'a'));
  account->set_devicesignature(std::string(64, 'b'));
  dev.SetAccount(account);
  ASSERT_TRUE(dev.Save());
}

TEST_F(StartUp, FirstStartCreatesEveryTableAndAnUnlinkedDevice) {
  ASSERT_TRUE(ConnectDB(dbAddress, unreachable()));
  EXPECT_TRUE(fs::exists(dir_ / "quillmate.db"));
  // The sets are compared whole, so a table added to the schema has to be added here too.
  EXPECT_EQ(tables(),
            (std::set<std::string>{
                "data", "zindle_version", "zindle_device", "zindle_identity_keys", "zindle_pre_keys",
                "zindle_sessions", "zindle_sender_keys", "zindle_app_state_sync_keys",
                "zindle_app_state_version", "zindle_app_state_mutation_macs", "zindle_contacts",
                "zindle_chat_settings", "zindle_message_secrets", "zindle_privacy_tokens"}));
  ASSERT_NE(StoreContainer(), nullptr);
  ASSERT_NE(CurrentDevice(), nullptr);
  EXPECT_FALSE(CurrentDevice()->ID());
  auto fk = DB()->QueryRow("PRAGMA foreign_keys");
  ASSERT_TRUE(fk);
  EXPECT_EQ(zindle::sqlite::AsInt64((*fk)[0]), 1);

  EXPECT_EQ(WaUserPhone(), "");
  ASSERT_NE(WhatsApp(), nullptr);
  EXPECT_FALSE(WhatsApp()->IsConnected()) << "no device is linked, so no connection is tried";

  // The device, once paired and saved, is the one the next start reads. Its connection fails
  // here, which leaves start-up and the device alone.
  auto dev = CurrentDevice();
  const auto id = zindle::types::NewADJID("6281511112222", 0, 4);
  link(*dev, id);
  // Dropping the database makes the second start load the device from quillmate.db, so the checks
  // below compare stored values with those of dev.
  SetDB(nullptr);
  ASSERT_TRUE(ConnectDB(dbAddress, unreachable()));
  EXPECT_EQ(CurrentDevice()->ID(), id);
  EXPECT_EQ(CurrentDevice()->IdentityKey, dev->IdentityKey);
  EXPECT_EQ(WaUserPhone(), "6281511112222");
  EXPECT_FALSE(WhatsApp()->IsConnected());
}

TEST_F(StartUp, LinkedDeviceLogsInToWhatsAppAtStart) {
  ASSERT_TRUE(ConnectDB(dbAddress, unreachable()));
  const auto id = zindle::types::NewADJID("6281511112222", 0, 4);
  link(*CurrentDevice(), id);
  zindle::fakewa::Service svc;
  // The service has to know the device's id and public key before the restart, as the second
  // ConnectDB is the one that connects to it.
  svc.AddDevice(id, CurrentDevice()->NoiseKey.Pub);
  SetDB(nullptr);

  auto o = unreachable();
  o.socket.url = svc.URL();
  ASSERT_TRUE(ConnectDB(dbAddress, o));
  ASSERT_NE(WhatsApp(), nullptr);
  EXPECT_TRUE(WhatsApp()->WaitForConnection(std::chrono::seconds(10)));
  auto payloads = svc.Payloads();
  // One login is expected, carrying the id in two parts: user 6281511112222 as a number and device
  // 4.
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].username(), 6281511112222u);
  EXPECT_EQ(payloads[0].device(), 4u);
  // The client goes before the service, which it would otherwise chase.
  CloseWhatsApp();
}

// The cases break successive steps of ConnectDB: opening the file, updating the schema, then
// loading the device.
TEST_F(StartUp, FailuresNameTheStep) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string wantPrefix;
  } cases[] = {
      {"not a database", [] { std::ofstream("quillmate.db") << std::string(4096, 'x'); },
       "Gagal membuka database : "},
      {"a table in the way of the schema",
       [] {
         auto db = zindle::sqlite::DB::Open(std::string(dbAddress));
         ASSERT_TRUE(db);
         ASSERT_TRUE((*db)->Exec("CREATE TABLE zindle_pre_keys (x INTEGER)"));
       },
       "Gagal memperbarui struktur database : "},
      {"a stored device with a broken key",
       [] {
         auto db = zindle::sqlite::DB::Open(std::string(dbAddress));
         ASSERT_TRUE(db);
         auto c = zindle::store::sqlstore::Container::New(*db, "sqlite3", zindle::log::Noop());
         ASSERT_TRUE(c->Upgrade());
         // With CHECK constraints off, SQLite takes a noise_key of 31 bytes beside an identity_key
         // of 32, so the wrong length only comes up when the device is read.
         ASSERT_TRUE((*db)->Exec("PRAGMA ignore_check_constraints=ON"));
         ASSERT_TRUE(
             (*db)->Exec("INSERT INTO zindle_device (jid, registration_id, noise_key, identity_key, "
                         "signed_pre_key, signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, "
                         "adv_account_sig, adv_device_sig) VALUES ('1.0:1@s.whatsapp.net', 1, "
                         "zeroblob(31), zeroblob(32), zeroblob(32), 1, zeroblob(64), zeroblob(32), "
                         "x'', zeroblob(64), zeroblob(64))"));
       },
       "Gagal mendapatkan perangkat terhubung : database returned byte array with illegal length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, as SetUp runs once per test. SQLite keeps recent writes in the
    // -wal file, so leftovers of one case must not meet the next case's database.
    fs::remove("quillmate.db");
    fs::remove("quillmate.db-wal");
    fs::remove("quillmate.db-shm");
    c.prepare();
    auto st = ConnectDB(dbAddress, unreachable());
    ASSERT_FALSE(st);
    // Searching backwards from position 0 can match only at the very start, so the result is 0
    // when the message begins with the prefix and npos otherwise.
    EXPECT_EQ(st.error().Message().rfind(c.wantPrefix, 0), 0u) << st.error().Message();
    SetDB(nullptr);
  }
}

}  // namespace
}  // namespace quillmate
