// App-state sync against the fake phone, whose encoder shares no code with the client's decoder:
// a fresh link stores the account's contacts and push name, later patches apply and raise events,
// every refused patch leaves the stored state as it was, and missing keys are asked of the phone.
#include "whatsapp/appstate.h"

#include <gtest/gtest.h>

#include "logged_in.h"
#include "whatsapp/mediahost.h"
#include "whatsapp/peers.h"
#include "whatsapp/test_ca.h"
#include "zindle/appstate/appstate.h"
#include "zindle/binary/proto/def.pb.h"

namespace zindle {
namespace {

using fakewa::AppState;
using types::JID;

const JID bob = types::NewJID("6282222", types::DefaultUserServer);
const JID carol = types::NewJID("6283333", types::DefaultUserServer);
const AppState::Key key1{{0, 0, 0, 0, 0, 1}, Bytes(32, 0x11), 1000};
const AppState::Key key2{{0, 0, 0, 0, 0, 2}, Bytes(32, 0x22), 2000};
const AppState::Key key3{{0, 0, 0, 0, 0, 3}, Bytes(32, 0x33), 3000};
constexpr std::int64_t ts = 1700000000000;
// A full sync of many records under the sanitizers takes seconds.
constexpr auto kWait = std::chrono::seconds(20);

// The linked account with its phone as a Signal peer (it shares keys and reads key requests),
// the fake phone's app state served through the service and the media host.
class AppStateTest : public testing::LoggedInTest {
 public:
  AppStateTest() {
    keyServer->Hold(ownJID, 0);
    auto account = std::make_shared<proto::ADVSignedDeviceIdentity>();
    account->set_details("account details");
    device->SetAccount(account);
    EXPECT_TRUE(device->Save());
    media.Install(*svc);
    http::HttpOptions ho;
    ho.extraCaPem = fakewa::TestCA::Shared().CertPem();
    options.http = std::make_shared<const http::HttpClient>(ho);
    peers = std::make_unique<fakewa::Peers>(*svc, *keyServer);
    peers->AddLinkedAccount(ownJID, {0});
    phone = std::make_unique<AppState>(*svc, media);
  }
  ~AppStateTest() override {
    cli.reset();
    peers.reset();
  }

  void Start() {
    LogIn();
    cli->AddEventHandler([this](const events::Event& e) { events.Add(e); });
    ASSERT_TRUE(keyServer->WaitUploads(1)) << "the client never uploaded its prekeys";
  }

  // The phone shares keys as it does right after linking; the client then fetches every
  // collection.
  void ShareKeys(const std::vector<AppState::Key>& keys) {
    fakewa::Peers::Compose c;
    c.from = phoneJID;
    c.message = AppState::KeyShare(keys);
    auto st = peers->SendToClient(c);
    ASSERT_TRUE(st) << st.error().Message();
  }

  void SyncAllAfterLink() {
    phone->AddKey(key1);
    Start();
    ShareKeys({key1});
    ASSERT_EQ(events.Of<events::AppStateSyncComplete>(5, kWait).size(), 5u);
    ASSERT_TRUE(log->WaitFor(log::Level::Debug, "Full sync of app state regular_low completed"));
  }

  store::AppStateVersion Stored(const std::string& name) {
    return device->AppState->GetAppStateVersion(name).value();
  }
  void ExpectInSync(const std::string& name) {
    auto s = Stored(name);
    EXPECT_EQ(s.Version, phone->Version(name)) << name;
    EXPECT_EQ(s.Hash, phone->Hash(name)) << name;
  }

  // The key requests the phone read, each as its key IDs.
  std::vector<std::vector<Bytes>> KeyRequests() {
    std::vector<std::vector<Bytes>> out;
    for (const auto& d : peers->Received(phoneJID)) {
      const auto& pm = d.message.protocolmessage();
      if (pm.type() != proto::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST) continue;
      std::vector<Bytes> ids;
      for (const auto& k : pm.appstatesynckeyrequest().keyids())
        ids.emplace_back(k.keyid().begin(), k.keyid().end());
      out.push_back(std::move(ids));
    }
    return out;
  }
  // The client sends no other message in these tests.
  std::vector<std::vector<Bytes>> WaitKeyRequests(std::size_t n) {
    EXPECT_TRUE(peers->WaitStanzas(n));
    return KeyRequests();
  }

  // The key as if the phone had shared it before.
  void HoldKey(const AppState::Key& k) {
    store::AppStateSyncKey stored;
    stored.Data = k.data;
    stored.Timestamp = k.timestamp;
    ASSERT_TRUE(device->AppStateKeys->PutAppStateSyncKey(k.id, stored));
  }

  const JID phoneJID = types::NewADJID(ownJID.User, 0, 0);
  fakewa::MediaHost media;
  std::unique_ptr<fakewa::Peers> peers;
  std::unique_ptr<AppState> phone;
  testing::EventLog<events::Contact, events::Mute, events::Star, events::AppStateSyncComplete> events;
};

TEST_F(AppStateTest, FreshLinkStoresContactsAndPushNameThenLaterPatchesApply) {
  phone->AddKey(key1);
  phone->Write("critical_unblock_low", {AppState::Contact(bob, "Bob", "Bob Builder", ts),
                                        AppState::Contact(carol, "Carol", "Carol Danvers", ts + 1)});
  phone->Write("critical_block", {AppState::PushName("Dewi", ts + 2)});
  const JID chat = types::NewJID("120363000000000009", types::GroupServer);
  phone->Write("regular_high", {AppState::Pin(chat, true, ts + 3)});
  Start();
  ShareKeys({key1});
  ASSERT_EQ(events.Of<events::AppStateSyncComplete>(5, kWait).size(), 5u);

  for (auto name : AppState::Collections) ExpectInSync(std::string(name));
  auto got = device->Contacts->GetContact(bob).value();
  EXPECT_EQ(got.FirstName, "Bob");
  EXPECT_EQ(got.FullName, "Bob Builder");
  EXPECT_EQ(device->Contacts->GetContact(carol).value().FullName, "Carol Danvers");
  EXPECT_EQ(device->PushName(), "Dewi");
  EXPECT_TRUE(device->ChatSettings->GetChatSettings(chat).value().Pinned);
  // A full sync stores what it brings without an event per change (the key share itself is a
  // message).
  for (const auto& e : events.Names()) {
    EXPECT_TRUE(e == "events.AppStateSyncComplete" || e == "events.Message") << e;
  }
  // Every collection was asked for as a snapshot, once.
  auto requests = phone->Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_TRUE(r.snapshot) << r.name;

  // Later changes arrive as patches after the server's notice.
  const auto v =
      phone->Write("critical_unblock_low", {AppState::Contact(bob, "Robert", "Robert Builder", ts + 10)});
  phone->Write("regular_high", {AppState::Mute(chat, true, ts + 3600000, ts + 11)});
  ASSERT_TRUE(svc->Push(phone->SyncNotification({"critical_unblock_low", "regular_high"})));
  auto mutes = events.Of<events::Mute>(1, kWait);
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_EQ(mutes[0].JID, chat);
  EXPECT_FALSE(mutes[0].FromFullSync);
  EXPECT_EQ(mutes[0].Timestamp.time_since_epoch(), std::chrono::milliseconds(ts + 11));
  auto contacts = events.Of<events::Contact>(1, kWait);
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].JID, bob);
  EXPECT_EQ(contacts[0].Action->firstname(), "Robert");
  EXPECT_EQ(device->Contacts->GetContact(bob).value().FirstName, "Robert");
  EXPECT_EQ(device->ChatSettings->GetChatSettings(chat).value().MutedUntil,
            store::TimePoint(std::chrono::seconds((ts + 3600000) / 1000)));
  ExpectInSync("critical_unblock_low");
  ExpectInSync("regular_high");
  requests = phone->Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_FALSE(requests[5].snapshot);
  EXPECT_EQ(requests[5].version, v - 1);
}

// Each refused answer leaves the stored version, hash, value MACs and contacts exactly as they
// were; the fault is one-off, so the next fetch brings the same change in sound and applies it.
TEST_F(AppStateTest, RefusedPatchesLeaveTheStoredStateUnchanged) {
  SyncAllAfterLink();
  const std::string name = "critical_unblock_low";
  phone->Write(name, {AppState::Contact(bob, "Bob", "Bob Builder", ts)});
  ASSERT_TRUE(cli->FetchAppState(name, false, false));

  struct Case {
    std::string what;
    AppState::Fault fault;
    bool downloadFails;
    const Error* want;
  };
  const Case cases[] = {
      {"snapshot MAC", AppState::Fault::SnapshotMAC, false, &appstate::ErrMismatchingLTHash},
      {"patch MAC", AppState::Fault::PatchMAC, false, &appstate::ErrMismatchingPatchMAC},
      {"value MAC", AppState::Fault::ValueMAC, false, &appstate::ErrMismatchingContentMAC},
      {"index MAC", AppState::Fault::IndexMAC, false, &appstate::ErrMismatchingIndexMAC},
      {"external mutations that cannot be downloaded", AppState::Fault::None, true, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Stored(name);
    const std::string first = "Bobby" + std::to_string(++n);
    AppState::PatchOptions opts;
    opts.fault = c.fault;
    opts.external = c.downloadFails;
    // Renames Bob and flips Carol's pin: neither may be applied.
    phone->Write(name,
                 {AppState::Contact(bob, first, first + " B", ts + n), AppState::Pin(carol, n % 2 == 1, ts)},
                 opts);
    if (c.downloadFails) media.SetDownloadFault(0, {.status = 404, .truncate = {}, .hangUp = {}, .flip = {}});
    auto st = cli->FetchAppState(name, false, false);
    ASSERT_FALSE(st);
    if (c.want != nullptr) {
      EXPECT_TRUE(is(st.error(), *c.want)) << st.error().Message();
    } else {
      EXPECT_NE(st.error().Message().find("failed to download external mutations"), std::string::npos)
          << st.error().Message();
    }
    EXPECT_EQ(Stored(name), before);
    EXPECT_EQ(device->Contacts->GetContact(bob).value().FirstName,
              n == 1 ? "Bob" : "Bobby" + std::to_string(n - 1));
    EXPECT_EQ(device->ChatSettings->GetChatSettings(carol).value().Pinned, (n - 1) % 2 == 1);

    media.ClearFaults();
    ASSERT_TRUE(cli->FetchAppState(name, false, false));
    ExpectInSync(name);
    EXPECT_EQ(device->Contacts->GetContact(bob).value().FirstName, first);
  }
}

// The service lost a patch: the next one cannot match the hash and is refused for good, while a
// patch that is merely numbered past a gap (nothing lost) is taken.
TEST_F(AppStateTest, AVersionGapIsTakenOnlyWhenNothingWasLost) {
  SyncAllAfterLink();
  AppState::PatchOptions skip;
  skip.skipVersion = true;
  const auto skipped = phone->Write("regular", {AppState::Pin(bob, true, ts)}, skip);
  ASSERT_TRUE(cli->FetchAppState("regular", false, false));
  EXPECT_EQ(Stored("regular").Version, skipped);
  EXPECT_TRUE(device->ChatSettings->GetChatSettings(bob).value().Pinned);

  const auto lost = phone->Write("regular", {AppState::Pin(carol, true, ts)});
  phone->Write("regular", {AppState::Archive(carol, true, ts)});
  phone->Withhold("regular", lost);
  const auto before = Stored("regular");
  auto st = cli->FetchAppState("regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), appstate::ErrMismatchingLTHash)) << st.error().Message();
  EXPECT_EQ(Stored("regular"), before);
  EXPECT_FALSE(device->ChatSettings->GetChatSettings(carol).value().Archived);
}

// A patch under a key the device lacks: the phone is asked for it (once a day per key), and the
// sync resumes when the phone shares it.
TEST_F(AppStateTest, MissingKeysAreAskedOfThePhoneAndSyncResumesWhenTheyArrive) {
  SyncAllAfterLink();
  AppState::PatchOptions with2;
  with2.keyId = key2.id;
  phone->AddKey(key2);
  phone->Write("regular", {AppState::Contact(bob, "Bob", "Bob 2", ts)}, with2);
  auto st = cli->FetchAppState("regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), appstate::ErrKeyNotFound)) << st.error().Message();
  ASSERT_EQ(WaitKeyRequests(1), (std::vector<std::vector<Bytes>>{{key2.id}}));

  // Within a day only the newly missing key is asked for.
  AppState::PatchOptions with3;
  with3.keyId = key3.id;
  phone->AddKey(key3);
  phone->Write("regular", {AppState::Contact(carol, "Carol", "Carol 3", ts)}, with3);
  ASSERT_FALSE(cli->FetchAppState("regular", false, false));
  ASSERT_EQ(WaitKeyRequests(2).back(), (std::vector<Bytes>{key3.id}));
  // A day later both are asked for again.
  clock->Advance(std::chrono::hours(25));
  ASSERT_FALSE(cli->FetchAppState("regular", false, false));
  // The snapshot's own key first, then its records'.
  ASSERT_EQ(WaitKeyRequests(3).back(), (std::vector<Bytes>{key3.id, key2.id}));
  EXPECT_EQ(Stored("regular").Version, 0u);

  // Keys that were asked for make every collection sync again, not only the unsynced ones.
  ShareKeys({key2, key3});
  ASSERT_EQ(events.Of<events::AppStateSyncComplete>(10, kWait).size(), 10u);
  ExpectInSync("regular");
  EXPECT_EQ(device->Contacts->GetContact(bob).value().FullName, "Bob 2");
  EXPECT_EQ(device->Contacts->GetContact(carol).value().FullName, "Carol 3");
}

TEST_F(AppStateTest, ASnapshotOfTenThousandContactsIsStoredAtOnce) {
  phone->AddKey(key1);
  std::vector<AppState::Change> changes;
  for (int i = 0; i < 10000; ++i) {
    const auto jid = types::NewJID(fmt::format("62810{:06}", i), types::DefaultUserServer);
    changes.push_back(AppState::Contact(jid, fmt::format("First{}", i), fmt::format("Full {}", i), ts + i));
  }
  phone->Write("critical_unblock_low", std::move(changes));
  HoldKey(key1);
  Start();
  ASSERT_TRUE(cli->FetchAppState("critical_unblock_low", false, true));
  auto all = device->Contacts->GetAllContacts().value();
  ASSERT_EQ(all.size(), 10000u);
  EXPECT_EQ(all.at(types::NewJID("62810009999", types::DefaultUserServer)).FullName, "Full 9999");
  ExpectInSync("critical_unblock_low");
  EXPECT_TRUE(events.Of<events::Contact>(0).empty());
  // Synced once, a collection is not fetched again when only the unsynced ones are asked for.
  ASSERT_TRUE(cli->FetchAppState("critical_unblock_low", false, true));
  EXPECT_EQ(phone->Requests().size(), 1u);
}

// With events on for full syncs, every change is reported, in order, across several answers.
TEST_F(AppStateTest, EventsOnFullSyncPagingStarsAndRemovals) {
  phone->AddKey(key1);
  const JID chat = types::NewJID("6284444", types::DefaultUserServer);
  phone->Write("regular", {AppState::Star(chat, "3EB0AA", true, nullptr, true, ts)});
  const JID sender = types::NewJID("6285555", types::DefaultUserServer);
  phone->Write("regular", {AppState::Star(chat, "3EB0BB", false, &sender, true, ts + 1)});
  // A removal of a value never set changes nothing and raises no event.
  AppState::Change neverSet;
  neverSet.remove = true;
  neverSet.index = {"mute", chat.String()};
  neverSet.value = AppState::Mute(chat, false, 0, ts).value;
  phone->SetPatchesPerAnswer(1);
  HoldKey(key1);
  Start();
  cli->SetEmitAppStateEventsOnFullSync(true);
  ASSERT_TRUE(cli->FetchAppState("regular", false, false));
  phone->Write("regular", {neverSet});
  phone->Write("regular", {AppState::Contact(bob, "B", "B", ts)});
  phone->Write("regular", {AppState::Contact(carol, "C", "C", ts)});
  ASSERT_TRUE(cli->FetchAppState("regular", false, false));
  ExpectInSync("regular");

  auto stars = events.Of<events::Star>(2, kWait);
  ASSERT_EQ(stars.size(), 2u);
  // A snapshot lists its records in no particular order.
  std::sort(stars.begin(), stars.end(),
            [](const auto& a, const auto& b) { return a.MessageID < b.MessageID; });
  EXPECT_EQ(stars[0].MessageID, "3EB0AA");
  EXPECT_TRUE(stars[0].IsFromMe);
  EXPECT_TRUE(stars[0].SenderJID.IsEmpty());
  EXPECT_TRUE(stars[0].FromFullSync);
  EXPECT_EQ(stars[1].SenderJID, sender);
  ASSERT_EQ(events.Of<events::Contact>(2, kWait).size(), 2u);
  EXPECT_TRUE(events.Of<events::Mute>(0).empty());
  const auto all = events.Names();
  EXPECT_EQ(std::count(all.begin(), all.end(), "events.AppState"), 4);
  // One snapshot, then the three patches one answer at a time.
  auto requests = phone->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].snapshot);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].version, 2 + (i - 1));
}

TEST_F(AppStateTest, AnswerWithoutACollectionNameEndsTheFetch) {
  phone->AddKey(key1);
  Start();
  svc->SetIQ("w:sync:app:state",
             fakewa::IQAnswer::With([](const binary::Node& req) -> std::optional<binary::Node> {
               std::vector<binary::Node> collection;
               collection.emplace_back("collection", binary::AttrMap{{"version", "0"}});
               std::vector<binary::Node> sync;
               sync.emplace_back("sync", binary::AttrMap{}, std::move(collection));
               return fakewa::nodes::IQResult(req, std::move(sync));
             }));
  auto st = cli->FetchAppState("regular", false, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("failed to fetch app state regular patches"), std::string::npos);
  EXPECT_NE(st.error().Message().find("name"), std::string::npos) << st.error().Message();
  EXPECT_EQ(Stored("regular").Version, 0u);
}

}  // namespace
}  // namespace zindle
