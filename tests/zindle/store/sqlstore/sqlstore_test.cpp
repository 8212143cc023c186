/*
 * Tests the SQL store and its container through their own calls, and through raw SQL where those
 * calls cannot show or cause a state. The fixture gives each test a new file database with the
 * schema in place, one saved device and that device's store. Raw statements on the same connection
 * count rows, plant illegal ones, or change data without the store noticing, and a recording
 * logger captures the warnings. The Container tests set up their own database, because they need
 * one that is empty or at version one.
 */
#include "zindle/store/sqlstore/sqlstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "device_util.h"
#include "test_env.h"
#include "test_util.h"

namespace zindle::store::sqlstore {
namespace {

using testing::CountRows;
using ::testing::HasSubstr;
using testing::RecordingLogger;
using testing::SavePairedDevice;
using testing::TempDir;
using types::JID;

JID user(std::string u) { return types::NewJID(std::move(u), types::DefaultUserServer); }
// 32 bytes is the MAC length that the table accepts; a test below uses 31 to provoke a refusal.
Bytes mac(std::uint8_t fill) { return Bytes(32, fill); }

// A file database with the schema in place and one saved device.
class SQLStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::DB::Open(dir.Source());
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
    log = std::make_shared<RecordingLogger>();
    container = Container::New(db, "sqlite3", log);
    // The schema must exist before the device is saved. A fatal failure anywhere in SetUp makes
    // GoogleTest skip the test body, so tests may use these members unchecked.
    ASSERT_TRUE(container->Upgrade());
    device = SavePairedDevice(*container, ownJID);
    store = std::dynamic_pointer_cast<SQLStore>(device->Sessions);
    ASSERT_NE(store, nullptr);
  }
  // Runs raw SQL with CHECK constraints off, to plant rows that the store itself never writes.
  void plant(const std::string& sql, const std::vector<sqlite::Value>& args) {
    ASSERT_TRUE(db->Exec("PRAGMA ignore_check_constraints=ON"));
    auto st = db->Exec(sql, args);
    ASSERT_TRUE(db->Exec("PRAGMA ignore_check_constraints=OFF"));
    // Checked only after the constraints are back on, so that a failing statement does not leave
    // them off for the rest of the test.
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Members are destroyed in reverse order, so the directory is declared first to outlive the
  // database handle.
  TempDir dir;
  sqlite::DBPtr db;
  std::shared_ptr<RecordingLogger> log;
  std::shared_ptr<Container> container;
  const JID ownJID = types::NewADJID("6281200001111", 0, 12);
  std::shared_ptr<Device> device;
  std::shared_ptr<SQLStore> store;
};

TEST_F(SQLStoreTest, SavedDeviceLoadsBackWithEveryField) {
  auto loaded = container->GetDevice(ownJID);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_NE(*loaded, nullptr);
  const Device& got = **loaded;
  EXPECT_EQ(got.ID(), ownJID);
  EXPECT_EQ(got.NoiseKey, device->NoiseKey) << "public half recomputed from the private one";
  EXPECT_EQ(got.IdentityKey, device->IdentityKey);
  EXPECT_EQ(got.SignedPreKey.KeyPair, device->SignedPreKey.KeyPair);
  EXPECT_EQ(got.SignedPreKey.KeyID, 1u);
  EXPECT_EQ(got.SignedPreKey.Signature, device->SignedPreKey.Signature);
  EXPECT_EQ(got.RegistrationID, device->RegistrationID);
  EXPECT_EQ(got.AdvSecretKey, device->AdvSecretKey);
  ASSERT_NE(got.Account(), nullptr);
  // Protobuf messages have no equality operator, so the serialized bytes are compared.
  EXPECT_EQ(got.Account()->SerializeAsString(), device->Account()->SerializeAsString());
  EXPECT_EQ(got.Platform(), "android");
  EXPECT_TRUE(got.Initialized);
  // A loaded device refers back to its container, which it needs for a later Save or Delete.
  EXPECT_EQ(got.Container, container);
  EXPECT_NE(got.PreKeys, nullptr);

  EXPECT_EQ(*container->GetDevice(user("999")), nullptr) << "an unknown JID is no error";
}

TEST_F(SQLStoreTest, SavingAgainChangesOnlyTheNames) {
  const auto originalNoise = device->NoiseKey;
  // Replaces the key in memory only. Saving a device whose row exists must update the names and
  // leave the keys alone, so the load below has to return the original key.
  device->NoiseKey = keys::NewKeyPair();
  device->SetPushName("Ana");
  device->SetBusinessName("Toko Ana");
  ASSERT_TRUE(device->Save());
  auto loaded = container->GetDevice(ownJID);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->PushName(), "Ana");
  EXPECT_EQ((*loaded)->BusinessName(), "Toko Ana");
  EXPECT_EQ((*loaded)->NoiseKey, originalNoise);
  EXPECT_EQ(CountRows(*db, "zindle_device"), 1);
}

TEST_F(SQLStoreTest, DeviceWithoutIDIsRefused) {
  auto fresh = container->NewDevice();
  EXPECT_FALSE(fresh->ID());
  EXPECT_FALSE(fresh->Initialized);
  EXPECT_EQ(fresh->SignedPreKey.KeyID, 1u);
  EXPECT_TRUE(fresh->SignedPreKey.Signature.has_value());
  auto put = container->PutDevice(*fresh);
  ASSERT_FALSE(put);
  EXPECT_TRUE(is(put.error(), ErrDeviceIDMustBeSet));
  auto del = container->DeleteDevice(*fresh);
  ASSERT_FALSE(del);
  EXPECT_TRUE(is(del.error(), ErrDeviceIDMustBeSet));
  // A refused save must not leave the device marked as initialized.
  EXPECT_FALSE(fresh->Initialized);
  // The one row is the fixture's device; nothing was added or removed.
  EXPECT_EQ(CountRows(*db, "zindle_device"), 1);
}

TEST(Container, FirstDeviceOfAnEmptyDatabaseIsNewAndUnsaved) {
  TempDir dir;
  auto db = sqlite::DB::Open(dir.Source());
  ASSERT_TRUE(db);
  auto c = Container::New(*db, "sqlite3", log::Noop());
  ASSERT_TRUE(c->Upgrade());
  auto first = c->GetFirstDevice();
  ASSERT_TRUE(first) << first.error().Message();
  // An empty database yields an unsaved device, not a null pointer, so the caller can go straight
  // on to pairing.
  EXPECT_FALSE((*first)->ID());
  EXPECT_EQ((*first)->Container, c);
  EXPECT_EQ(CountRows(**db, "zindle_device"), 0);

  // Once one is saved, it is the first device.
  SavePairedDevice(*c, types::NewADJID("62811", 0, 3));
  first = c->GetFirstDevice();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->ID(), types::NewADJID("62811", 0, 3));
}

TEST(Container, VersionOneFileLoadsAfterUpgrade) {
  TempDir dir;
  std::filesystem::copy_file(testenv::Path("QM_SOURCE_DIR") + "/tests/zindle/store/sqlstore/testdata/v1.db",
                             dir.File("quillmate.db"));
  auto db = sqlite::DB::Open(dir.Source());
  ASSERT_TRUE(db);
  auto c = Container::New(*db, "sqlite3", log::Noop());
  ASSERT_TRUE(c->Upgrade());
  auto all = c->GetAllDevices();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  auto a = c->GetDevice(types::NewADJID("15550001111", 0, 7));
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->PushName(), "Ana");
  // This is above 2147483647, so it would come back wrong if it passed through a signed 32-bit
  // integer.
  EXPECT_EQ((*a)->RegistrationID, 4000000000u);
  EXPECT_EQ((*a)->Account()->accountsignaturekey(), std::string(32, '\x11'));
  auto session = (*a)->Sessions->GetSession("15550003333:2");
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, Bytes({0xC0, 0xFF, 0xEE}));
  auto contact = (*a)->Contacts->GetContact(user("15550004444"));
  ASSERT_TRUE(contact);
  // The values are found, first name, full name, push name and business name; this contact has
  // only the last two.
  EXPECT_EQ(*contact, (ContactInfo{true, "", "", "Dodi", "Dodi Motor"}));

  auto b = c->GetDevice(types::NewADJID("15550002222", 0, 9));
  ASSERT_TRUE(b && *b);
  // A missing key must load as an absent field, not as an empty one.
  EXPECT_FALSE((*b)->Account()->has_accountsignaturekey());
}

// Deleting the device row takes every per-device row with it, and nothing of another device.
TEST_F(SQLStoreTest, DeletingTheDeviceCascades) {
  auto other = SavePairedDevice(*container, types::NewADJID("6281200002222", 0, 5));
  // Both devices get rows under identical addresses, names and IDs, so only the owner's JID tells
  // them apart. A delete that ignored the owner would take the other device's rows too.
  for (auto* dev : {device.get(), other.get()}) {
    auto& s = *std::dynamic_pointer_cast<SQLStore>(dev->Sessions);
    const std::array<std::uint8_t, 32> k{};
    ASSERT_TRUE(s.PutIdentity("62899:1", k));
    ASSERT_TRUE(s.PutSession("62899:1", Bytes{1}));
    // No keys exist yet, so asking for three generates three, which is the count expected below.
    ASSERT_TRUE(s.GetOrGenPreKeys(3));
    ASSERT_TRUE(s.PutSenderKey("g@g.us", "62899:1", Bytes{2}));
    ASSERT_TRUE(s.PutAppStateSyncKey(Bytes{9}, AppStateSyncKey{Bytes{1}, Bytes{2}, 5}));
    ASSERT_TRUE(s.PutAppStateVersion("regular", 2, AppStateHash{}));
    const std::vector<AppStateMutationMAC> macs = {{mac(1), mac(2)}, {mac(3), mac(4)}};
    ASSERT_TRUE(s.PutAppStateMutationMACs("regular", 2, macs));
    ASSERT_TRUE(s.PutPushName(user("62899"), "x"));
    ASSERT_TRUE(s.PutPinned(user("62899"), true));
    ASSERT_TRUE(s.PutMessageSecret(user("62899"), user("62899"), "ID1", Bytes{7}));
    const std::vector<PrivacyToken> tokens = {{user("62899"), Bytes{8}, TimePoint{}}};
    ASSERT_TRUE(s.PutPrivacyTokens(tokens));
  }
  // Counts are for one device, so twice as many are expected while both exist. The pre-keys, for
  // example, go from 6 to 3 on deletion.
  const std::pair<const char*, std::int64_t> perDevice[] = {
      {"zindle_identity_keys", 1},
      {"zindle_sessions", 1},
      {"zindle_pre_keys", 3},
      {"zindle_sender_keys", 1},
      {"zindle_app_state_sync_keys", 1},
      {"zindle_app_state_version", 1},
      {"zindle_app_state_mutation_macs", 2},
      {"zindle_contacts", 1},
      {"zindle_chat_settings", 1},
      {"zindle_message_secrets", 1},
  };
  for (const auto& [table, n] : perDevice) EXPECT_EQ(CountRows(*db, table), 2 * n) << table;

  // Besides removing the row, Delete clears the ID, so the object no longer counts as saved.
  ASSERT_TRUE(device->Delete());
  EXPECT_FALSE(device->ID());
  EXPECT_EQ(CountRows(*db, "zindle_device"), 1);
  for (const auto& [table, n] : perDevice) EXPECT_EQ(CountRows(*db, table), n) << table << " after delete";
  // One token row per owner was written, and both stay.
  EXPECT_EQ(CountRows(*db, "zindle_privacy_tokens"), 2) << "tokens have no link to the device";
  auto left = std::dynamic_pointer_cast<SQLStore>(other->Sessions)->GetSession("62899:1");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->has_value());
}

// Bytes of an illegal length in a key, signature or hash column: an error, never a half-built
// value.
TEST_F(SQLStoreTest, IllegalLengthsReadBackAsErrInvalidLength) {
  // Every case plants its row under the fixture's own JID, because the store only looks at rows of
  // its device.
  const std::string jid = ownJID.String();
  struct Case {
    const char* name;
    std::string sql;
    std::vector<sqlite::Value> args;
    std::function<Status()> read;
  } cases[] = {
      {"identity of 33 bytes",
       "INSERT INTO zindle_identity_keys VALUES (?1, 'a:1', ?2)",
       {jid, Bytes(33, 1)},
       [&]() -> Status {
         auto r = store->IsTrustedIdentity("a:1", std::array<std::uint8_t, 32>{});
         // Only the error matters here, so the differently typed results are all reduced to a
         // Status.
         return r ? Ok() : Status(r.error());
       }},
      {"identity stored as text",
       "INSERT INTO zindle_identity_keys VALUES (?1, 'b:1', ?2)",
       {jid, std::string(32, 'x')},
       [&]() -> Status {
         // The text has the right length of 32, so it is the column type that must be refused,
         // under the same error.
         auto r = store->IsTrustedIdentity("b:1", std::array<std::uint8_t, 32>{});
         return r ? Ok() : Status(r.error());
       }},
      {"hash of 127 bytes",
       "INSERT INTO zindle_app_state_version VALUES (?1, 'regular', 1, ?2)",
       {jid, Bytes(127, 0)},
       [&]() -> Status {
         auto r = store->GetAppStateVersion("regular");
         return r ? Ok() : Status(r.error());
       }},
      {"prekey of 31 bytes, looked up",
       "INSERT INTO zindle_pre_keys VALUES (?1, 77, ?2, false)",
       {jid, Bytes(31, 0)},
       [&]() -> Status {
         auto r = store->GetPreKey(77);
         return r ? Ok() : Status(r.error());
       }},
      {"prekey of 31 bytes, listed",
       "INSERT INTO zindle_pre_keys VALUES (?1, 78, ?2, false)",
       {jid, Bytes(31, 0)},
       [&]() -> Status {
         // Listing reads the stored keys by another route than the lookup by number, so it needs
         // its own case.
         auto r = store->GetOrGenPreKeys(5);
         return r ? Ok() : Status(r.error());
       }},
      {"noise key of 31 bytes",
       "UPDATE zindle_device SET noise_key=?2 WHERE jid=?1",
       {jid, Bytes(31, 0)},
       [&]() -> Status {
         auto r = container->GetDevice(ownJID);
         return r ? Ok() : Status(r.error());
       }},
      {"signature of 65 bytes",
       "UPDATE zindle_device SET signed_pre_key_sig=?2 WHERE jid=?1",
       {jid, Bytes(65, 0)},
       [&]() -> Status {
         auto r = container->GetAllDevices();
         return r ? Ok() : Status(r.error());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.sql, c.args);
    auto st = c.read();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrInvalidLength)) << st.error().Message();
  }
}

TEST(Statements, MultiRowArgumentsAreNumberedInOrder) {
  // The three leading arguments are shared by all rows and each row adds two: the first takes ?4
  // and ?5, the second ?6 and ?7. The code that binds the values must follow the same order.
  EXPECT_EQ(buildMutationMACInsert(2),
            "INSERT INTO zindle_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES "
            "(?1, ?2, ?3, ?4, ?5),(?1, ?2, ?3, ?6, ?7)");
  EXPECT_EQ(
      buildContactNamesInsert(2),
      "INSERT INTO zindle_contacts (our_jid, their_jid, first_name, full_name) VALUES (?1, ?2, ?3, ?4),(?1, "
      "?5, ?6, ?7) ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
      "full_name=excluded.full_name");
  EXPECT_EQ(
      buildPrivacyTokensInsert(1),
      "INSERT INTO zindle_privacy_tokens (our_jid, their_jid, token, timestamp) VALUES (?1, ?2, ?3, ?4) ON "
      "CONFLICT (our_jid, their_jid) DO UPDATE SET token=EXCLUDED.token, timestamp=EXCLUDED.timestamp");
  // The largest batches stay within the argument counts the limits were chosen for.
  EXPECT_THAT(buildMutationMACInsert(mutationBatchSize), HasSubstr("?802, ?803)"));
  // One shared argument and three per row give 1 + 3 × 300 = 901. For the MACs above it is 3 + 2 ×
  // 400 = 803. Changing a batch size changes these numbers.
  EXPECT_THAT(buildContactNamesInsert(contactBatchSize), HasSubstr("?899, ?900, ?901)"));
}

// A list longer than one batch is written in one transaction: a failure in the last batch leaves
// nothing of the earlier ones behind.
TEST_F(SQLStoreTest, SplitWritesAreAllOrNothing) {
  ASSERT_TRUE(store->PutAppStateVersion("regular", 1, AppStateHash{}));
  auto macsOf = [](std::size_t n) {
    std::vector<AppStateMutationMAC> macs;
    for (std::size_t i = 0; i < n; ++i) {
      Bytes index(32, 0);
      index[0] = static_cast<std::uint8_t>(i);
      // A single byte would repeat after 256 entries. With two, 999 becomes 0xE7, 0x03 and all
      // 1000 index MACs are distinct.
      index[1] = static_cast<std::uint8_t>(i >> 8);
      macs.push_back({index, mac(0xEE)});
    }
    return macs;
  };
  auto bad = macsOf(1000);
  bad.back().ValueMAC = Bytes(31, 0);  // violates the length check in the third batch
  EXPECT_FALSE(store->PutAppStateMutationMACs("regular", 1, bad));
  // The 1000 entries go out as 400, 400 and 200, so the first two statements had succeeded and
  // must have been undone.
  EXPECT_EQ(CountRows(*db, "zindle_app_state_mutation_macs"), 0);

  ASSERT_TRUE(store->PutAppStateMutationMACs("regular", 1, macsOf(1000)));
  EXPECT_EQ(CountRows(*db, "zindle_app_state_mutation_macs"), 1000);
  // Reading the last entry shows that the short final batch was written too.
  auto last = store->GetAppStateMutationMAC("regular", macsOf(1000).back().IndexMAC);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, mac(0xEE));

  // Deleting more than one batch's worth of index MACs.
  std::vector<Bytes> indexes;
  for (const auto& m : macsOf(1000)) indexes.push_back(m.IndexMAC);
  ASSERT_TRUE(store->DeleteAppStateMutationMACs("regular", indexes));
  EXPECT_EQ(CountRows(*db, "zindle_app_state_mutation_macs"), 0);

  // Contacts: the database refuses the very last entry.
  ASSERT_TRUE(
      db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON zindle_contacts WHEN NEW.their_jid = "
               "'62899999@s.whatsapp.net' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  std::vector<ContactEntry> contacts;
  // The numbers run from 62891000 to 62891699, so none matches the trigger. With the entry added
  // below there are 701, sent as 300, 300 and 101.
  for (int i = 0; i < 700; ++i) contacts.push_back({user("6289" + std::to_string(1000 + i)), "F", "Full"});
  contacts.push_back({user("62899999"), "Last", "Last One"});
  auto st = store->PutAllContactNames(contacts);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("refused"));
  // RAISE(ABORT) undoes only its own statement, so the table is empty only if the store rolled
  // back the transaction holding the earlier batches.
  EXPECT_EQ(CountRows(*db, "zindle_contacts"), 0);
  contacts.pop_back();
  ASSERT_TRUE(store->PutAllContactNames(contacts));
  EXPECT_EQ(CountRows(*db, "zindle_contacts"), 700);
}

TEST_F(SQLStoreTest, MassContactWriteWarnsAboutSkippedEntries) {
  const std::vector<ContactEntry> batch = {
      {user("6281"), "A", "A One"},
      {JID{}, "Nobody", "No Server"},
      {user("6281"), "A2", "A Two"},
  };
  // Skipped entries produce warnings, not an error, so the call still succeeds.
  ASSERT_TRUE(store->PutAllContactNames(batch));
  EXPECT_THAT(
      log->Texts(log::Level::Warn),
      ::testing::ElementsAre("Empty contact info in mass insert: {JID: FirstName:Nobody FullName:No Server}",
                             "Duplicate contact info for 6281@s.whatsapp.net in mass insert"));
}

// Single-name writes compare with the cache and skip the database when nothing changed; a mass
// write drops the whole cache.
TEST_F(SQLStoreTest, ContactCache) {
  const JID bob = user("6282");
  ASSERT_TRUE(store->PutPushName(bob, "bobby"));
  // Changed behind the cache's back.
  ASSERT_TRUE(db->Exec("UPDATE zindle_contacts SET push_name='changed', first_name='Robert'"));
  auto same = store->PutPushName(bob, "bobby");
  ASSERT_TRUE(same);
  // The cached name is still "bobby", so the store sees no change even though the row now says
  // otherwise.
  EXPECT_FALSE(same->Changed);
  auto row = db->QueryRow("SELECT push_name FROM zindle_contacts");
  ASSERT_TRUE(row);
  EXPECT_EQ(sqlite::AsText((*row)[0]), "changed") << "an unchanged name must not be written";
  EXPECT_EQ(store->GetContact(bob)->FirstName, "") << "served from the cache";

  const std::vector<ContactEntry> batch = {{user("6283"), "C", "C C"}};
  // The batch names someone else, yet Bob must be reloaded afterwards, as the whole cache goes and
  // not just the entries written.
  ASSERT_TRUE(store->PutAllContactNames(batch));
  auto fresh = store->GetContact(bob);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (ContactInfo{true, "Robert", "", "changed", ""}));
}

TEST_F(SQLStoreTest, PhoneWildcardsMatchOnlyThemselves) {
  const std::array<std::uint8_t, 32> k{};
  // In LIKE, "_" stands for any one character and "%" for any run of them. "123456:0" shares its
  // digits with 12345 without being the same phone.
  for (const char* addr : {"12345:0", "12345:3", "123456:0", "1_345:0"}) {
    ASSERT_TRUE(store->PutIdentity(addr, k));
    ASSERT_TRUE(store->PutSession(addr, Bytes{1}));
  }
  ASSERT_TRUE(store->DeleteAllIdentities("1_345"));
  ASSERT_TRUE(store->DeleteAllSessions("1%"));
  // Only 1_345:0 is gone. As a wildcard, the pattern would have taken 12345:0 and 12345:3 as well.
  EXPECT_EQ(CountRows(*db, "zindle_identity_keys"), 3);
  // No phone is literally "1%", so nothing was deleted, where a wildcard would have emptied the
  // table.
  EXPECT_EQ(CountRows(*db, "zindle_sessions"), 4);
  ASSERT_TRUE(store->DeleteAllSessions("12345"));
  // 12345:0 and 12345:3 are gone; 123456:0 and 1_345:0 remain.
  EXPECT_EQ(CountRows(*db, "zindle_sessions"), 2);
}

// Generators on several threads never take the same number.
TEST_F(SQLStoreTest, ConcurrentPreKeyGenerationNumbersUniquely) {
  constexpr int kThreads = 4, kEach = 25;
  // Each thread appends only to its own inner vector, and the outer one never grows, so the
  // results need no lock.
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads always create a key, while odd ones ask for a growing number of keys and
        // may be given existing ones. This mixes both ways of generating.
        if (t % 2 == 0) {
          auto k = store->GenOnePreKey();
          if (k) got[t].push_back(k->KeyID);
        } else {
          auto ks = store->GetOrGenPreKeys(static_cast<std::uint32_t>(i + 1));
          if (ks && !ks->empty()) got[t].push_back(ks->back().KeyID);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint32_t> generated;
  // Only the even threads are checked for repeats, 2 × 25 = 50 numbers, because the odd ones may
  // rightly return a key more than once.
  for (int t = 0; t < kThreads; t += 2) {
    // Failed calls add nothing to the list, so a full count proves that none failed.
    ASSERT_EQ(got[t].size(), static_cast<std::size_t>(kEach));
    for (auto id : got[t]) EXPECT_TRUE(generated.insert(id).second) << "number " << id << " taken twice";
  }
  auto row = db->QueryRow("SELECT COUNT(*), COUNT(DISTINCT key_id), MAX(key_id) FROM zindle_pre_keys");
  ASSERT_TRUE(row);
  EXPECT_EQ(sqlite::AsInt64((*row)[0]), sqlite::AsInt64((*row)[1]));
  // With distinct numbers starting at 1, count and maximum are equal only without gaps: 1, 2, 4
  // would give 3 and 4.
  EXPECT_EQ(sqlite::AsInt64((*row)[0]), sqlite::AsInt64((*row)[2])) << "numbers run 1..n without gaps";
}

}  // namespace
}  // namespace zindle::store::sqlstore
