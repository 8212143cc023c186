// Server notifications, presence, chat state and calls: what each node pushed by the service does
// to the client's stores and caches, which events it raises and what it acknowledges, and that
// malformed ones are dropped without harm.
#include <gtest/gtest.h>

#include <algorithm>

#include "logged_in.h"
#include "whatsapp/peers.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/send/send.h"

namespace zindle {
namespace {

using binary::AttrMap;
using binary::Node;
using testing::attr;
using testing::node;
using types::JID;

const JID alice = types::NewJID("6281111", types::DefaultUserServer);
// The user part returns as the `id` of the `<group>` element in the create notification below,
// where the event must rebuild this same JID from it.
const JID group = types::NewJID("120363000000000001", types::GroupServer);

// Every event of the kinds the tests look at, copied as it arrives, by kind.

class NotificationTest : public testing::LoggedInTest {
 public:
  // Kept apart from fixture set-up so that a test can first register peers or canned answers,
  // which the client may need while it logs in. The handler is added after the login, so events
  // raised during the login itself are not in the log.
  void Start() {
    LogIn();
    cli->AddEventHandler([this](const events::Event& e) { events.Add(e); });
  }

  // An ASSERT ends just the function it stands in. A failed push is therefore recorded as a
  // failure, but the calling test goes on to its next line.
  void Push(const Node& n) { ASSERT_TRUE(svc->Push(n)); }

  // The client's ack of the stanza `id` of class `cls`.
  // (Ids here avoid texts of only hexadecimal digits: the codec packs those, in upper case.)
  std::optional<Node> Ack(const std::string& id, const std::string& cls = "notification") {
    // Both id and class must match, so an ack that names the right stanza under the wrong class
    // does not count. Calls are looked up with class "call" instead of the default.
    auto got = svc->WaitForNode([&](const fakewa::ClientNode& n) {
      return n.node.Tag == "ack" && attr(n.node, "id") == id && attr(n.node, "class") == cls;
    });
    if (!got) return std::nullopt;
    return got->node;
  }

  testing::EventLog<events::IdentityChange, events::Picture, events::GroupInfo, events::JoinedGroup,
                    events::PrivacySettings, events::Presence, events::ChatPresence, events::CallTerminate,
                    events::CallOffer, events::UnknownCallEvent>
      events;
};

TEST_F(NotificationTest, APrekeyCountBelowFiveUploadsKeysAndAnIdentityChangeClearsThePeer) {
  Start();
  // Past the window in which an upload right after the login's is taken for a race.
  clock->Advance(std::chrono::minutes(11));
  // Counted relative to this point, because the login has already uploaded keys of its own.
  const auto uploadsBefore = keyServer->Uploads().size();
  // 5 is enough: nothing is uploaded. The ack of the next one tells this one was handled.
  Push(node("notification", {{"from", types::ServerJID}, {"id", "n1"}, {"type", "encrypt"}},
            {node("count", {{"value", "5"}})}));
  ASSERT_TRUE(log->WaitFor(log::Level::Info, "Got prekey count from server"));
  Push(node("notification", {{"from", types::ServerJID}, {"id", "n2"}, {"type", "encrypt"}},
            {node("count", {{"value", "4"}})}));
  ASSERT_TRUE(keyServer->WaitUploads(uploadsBefore + 1)) << log->Dump(log::Level::Debug);
  // An exact count covers both notifications: had the count of 5 caused an upload as well, this
  // would be two above the start.
  EXPECT_EQ(keyServer->Uploads().size(), uploadsBefore + 1);
  EXPECT_TRUE(Ack("n1"));
  EXPECT_TRUE(Ack("n2"));

  // A contact's new identity: every stored identity and session of that number goes.
  const JID aliceDevice = types::NewADJID(alice.User, 0, 3);
  const auto address = aliceDevice.SignalAddress().String();
  const curve25519::Key oldIdentity{};
  ASSERT_TRUE(device->Identities->PutIdentity(address, oldIdentity));
  ASSERT_TRUE(device->Sessions->PutSession(address, Bytes{1, 2, 3}));
  // The stores are read as soon as the event is seen, so this test also needs the client to clear
  // them before it raises the event.
  Push(node("notification", {{"from", alice}, {"id", "n3"}, {"type", "encrypt"}, {"t", "1700000000"}},
            {node("identity", {})}));
  auto changes = events.Of<events::IdentityChange>(1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].JID, alice);
  EXPECT_FALSE(changes[0].Implicit);
  EXPECT_EQ(changes[0].Timestamp, types::Time(std::chrono::seconds(1700000000)));
  EXPECT_FALSE(*device->Sessions->HasSession(address));
  EXPECT_FALSE(*device->Sessions->GetSession(address));
  // A new key for the address is no longer checked against the old one.
  curve25519::Key newIdentity{};
  // One byte is enough to make this key differ from the stored one, so an old identity still in
  // place would be compared with it and refuse it.
  newIdentity[0] = 1;
  EXPECT_TRUE(*device->Identities->IsTrustedIdentity(address, newIdentity));
}

// The time of an identity change is whatever the notification says: none when it says none or
// no number, and a far one as it is, never a time that overflows on its way to the event.
TEST_F(NotificationTest, AnIdentityChangeKeepsTheNotificationsTimeWhateverItSays) {
  Start();
  struct Case {
    const char* id;
    // Leaving the attribute out and sending text that is no number are separate inputs; nullopt
    // stands for the first.
    std::optional<const char*> t;
    types::Time want;
  };
  // A signed 64-bit count of nanoseconds ends near 9.2 billion seconds, so 99999999999 seconds
  // would overflow if converted to that unit. The last case is one above the smallest 64-bit
  // value, where any finer unit overflows too.
  const Case cases[] = {
      {"nt1", std::nullopt, types::ZeroTime},
      {"nt2", "abc", types::ZeroTime},
      {"nt3", "99999999999", types::Time(std::chrono::seconds(99999999999))},
      {"nt4", "-9223372036854775807", types::Time(std::chrono::seconds(-9223372036854775807))},
  };
  for (const auto& c : cases) {
    binary::AttrMap attrs{{"from", alice}, {"id", c.id}, {"type", "encrypt"}};
    if (c.t) attrs.insert_or_assign("t", *c.t);
    Push(node("notification", std::move(attrs), {node("identity", {})}));
  }
  // Events are matched to cases by position, so the four changes have to be raised in the order
  // they were pushed.
  auto changes = events.Of<events::IdentityChange>(std::size(cases));
  ASSERT_EQ(changes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(changes[i].Timestamp, cases[i].want);
  }
}

TEST_F(NotificationTest, DeviceListChangesKeepTheCacheOnlyWhileTheHashAgrees) {
  // The accounts are set up before the login so that the fake service can answer device queries
  // from the start. It knows devices 0 and 3 of alice and is never told of device 5.
  fakewa::Peers peers(*svc, *keyServer);
  peers.AddLinkedAccount(ownJID, {0});
  peers.AddAccount(alice.User, {0, 3});
  Start();
  const std::vector<JID> users{alice};
  // This lookup fills the cache that both notifications work on. Without an entry the client has
  // nothing to change, as the "devices not cached" case further down shows.
  auto devices = cli->GetUserDevices(users);
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 2u);
  const auto five = types::NewADJID(alice.User, 0, 5);
  // The new device goes at the end because the later comparison is of whole vectors, order
  // included.
  auto withFive = *devices;
  withFive.push_back(five);

  // The hash sits on the add or remove element, beside the device it changes, and describes the
  // list as it should be after the change.
  auto change = [&](std::string id, std::string tag, const JID& jid, std::string hash) {
    return node("notification", {{"from", alice}, {"id", id}, {"type", "devices"}},
                {node(tag, {{"device_hash", hash}}, {node("device", {{"jid", jid}})})});
  };
  // The hash agrees: the cache takes the new device, and a lookup needs no query.
  Push(change("dev1", "add", five, participantListHashV2(withFive)));
  // Waiting for the line keeps the lookup from running ahead of the notification and finding the
  // old two devices.
  ASSERT_TRUE(log->WaitFor(log::Level::Debug, "New hash matches"));
  // The service would still answer with devices 0 and 3, so a list holding device 5 can have come
  // from nowhere but the cache.
  auto cached = cli->GetUserDevices(users);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, withFive);
  // It disagrees: the entry goes, so the next lookup asks the service again.
  Push(change("dev2", "remove", five, "2:wrong"));
  ASSERT_TRUE(log->WaitFor(log::Level::Warn, "New hash doesn't match"));
  // With the entry gone the client is back to what the service says, which is the list of the
  // first lookup.
  auto asked = cli->GetUserDevices(users);
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, *devices);
  EXPECT_TRUE(Ack("dev1"));
  EXPECT_TRUE(Ack("dev2"));
}

TEST_F(NotificationTest, PrivacyChangesAreAppliedOverTheFetchedSettings) {
  // Counts every privacy query from before the login on, so a fetch made while logging in would be
  // included in the total checked at the end.
  int queries = 0;
  svc->SetIQ(
      "privacy", fakewa::IQAnswer::With([&](const Node& req) -> std::optional<Node> {
        ++queries;
        return fakewa::nodes::IQResult(
            req, std::vector<Node>{node("privacy", {},
                                        {node("category", {{"name", "last"}, {"value", "all"}}),
                                         node("category", {{"name", "groupadd"}, {"value", "contacts"}})})});
      }));
  Start();
  auto privacyChange = [](std::string id, std::string name, std::string value) {
    // The unknown item shares the stanza with a valid change, which shows that it is logged
    // without costing the change its event.
    return node("notification", {{"from", types::ServerJID}, {"id", id}, {"type", "account_sync"}},
                {node("privacy", {}, {node("category", {{"name", name}, {"value", value}})}),
                 node("unknown_item", {})});
  };
  // One after the other: each change is handled on a task of its own.
  Push(privacyChange("p1", "readreceipts", "none"));
  // Two changes handled at once could both find no cached settings and both ask the service, which
  // would make the query count 2 and leave the merge order open.
  ASSERT_EQ(events.Of<events::PrivacySettings>(1).size(), 1u);
  Push(privacyChange("p2", "last", "none"));
  auto got = events.Of<events::PrivacySettings>(2);
  ASSERT_EQ(got.size(), 2u);
  // The fetch gave last "all" and groupadd "contacts", and the notification laid readreceipts
  // "none" over them. Categories that neither mentions stay empty. The changed flags follow the
  // notification, so the fetched last seen value does not count as a change.
  EXPECT_EQ(
      got[0].NewSettings,
      (types::PrivacySettings{
          .GroupAdd = "contacts", .LastSeen = "all", .Status = "", .Profile = "", .ReadReceipts = "none"}));
  EXPECT_TRUE(got[0].ReadReceiptsChanged);
  EXPECT_FALSE(got[0].LastSeenChanged);
  EXPECT_EQ(got[1].NewSettings.LastSeen, "none");
  // The value from the first change survives the second, so the merged settings must have been
  // written back to the cache and not just put into the event.
  EXPECT_EQ(got[1].NewSettings.ReadReceipts, "none");
  EXPECT_TRUE(got[1].LastSeenChanged);
  // The second change used the cached settings.
  EXPECT_EQ(queries, 1);
  EXPECT_TRUE(log->WaitFor(log::Level::Debug, "Unhandled account sync item unknown_item"));
}

TEST_F(NotificationTest, PicturesGroupsAndPrivacyTokensBecomeEventsAndStoredTokens) {
  Start();
  const JID bob = types::NewJID("6282222", types::DefaultUserServer);
  // Of the four children, two become events in their order here: the delete for alice and the set
  // for bob. The remove and the add without an id raise none.
  Push(node("notification", {{"from", alice}, {"id", "pic"}, {"type", "picture"}, {"t", "1700000001"}},
            {node("delete", {{"jid", alice}}), node("remove", {{"jid", bob}}),
             node("set", {{"jid", bob}, {"id", "12345"}, {"author", alice}}), node("add", {{"jid", bob}})}));
  auto pictures = events.Of<events::Picture>(2);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].JID, alice);
  EXPECT_TRUE(pictures[0].Remove);
  EXPECT_EQ(pictures[1].JID, bob);
  EXPECT_EQ(pictures[1].PictureID, "12345");
  EXPECT_EQ(pictures[1].Author, alice);
  EXPECT_TRUE(
      log->WaitFor(log::Level::Debug, "Ignoring picture change notification with unexpected attributes"));

  // Both children belong to one notification and end up in a single event, with bob in Join and
  // alice in Leave. The outer participant is the one who made the change and becomes Sender.
  Push(node("notification",
            {{"from", group}, {"id", "g1"}, {"type", "w:gp2"}, {"participant", alice}, {"t", "5"}},
            {node("add", {}, {node("participant", {{"jid", bob}})}),
             node("remove", {}, {node("participant", {{"jid", alice}})})}));
  // A create raises JoinedGroup in place of GroupInfo, which is why one GroupInfo is expected from
  // two group notifications.
  Push(
      node("notification", {{"from", group}, {"id", "g2"}, {"type", "w:gp2"}, {"t", "6"}},
           {node("create", {{"reason", "invite"}},
                 {node("group",
                       {{"id", "120363000000000001"}, {"creation", "6"}, {"subject", "Arisan"}, {"s_t", "6"}},
                       {node("participant", {{"jid", alice}})})})}));
  auto infos = events.Of<events::GroupInfo>(1);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].JID, group);
  EXPECT_EQ(infos[0].Sender, alice);
  EXPECT_EQ(infos[0].Join, std::vector<JID>{bob});
  EXPECT_EQ(infos[0].Leave, std::vector<JID>{alice});
  auto joined = events.Of<events::JoinedGroup>(1);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].Reason, "invite");
  EXPECT_EQ(joined[0].Info.JID, group);
  EXPECT_EQ(joined[0].Info.GroupName.Name, "Arisan");

  // One token for us is stored; the one for someone else and the malformed ones are skipped.
  const auto own = ownJID.ToNonAD();
  auto token = [](const JID& to, std::string type, Bytes content) {
    return Node("token", AttrMap{{"jid", to}, {"type", type}, {"t", "1700000002"}},
                binary::SharedBytes(std::move(content)));
  };
  // The good token comes last: if the client gave up on the list at the first bad entry, nothing
  // would be stored. The entry built with plain `node` has no content, which makes it the
  // non-binary one.
  Push(node("notification", {{"from", alice}, {"id", "tok"}, {"type", "privacy_token"}},
            {node("tokens", {},
                  {token(bob, "trusted_contact", Bytes{9}), token(own, "other", Bytes{8}),
                   node("token", {{"jid", own}, {"type", "trusted_contact"}}), node("bogus", {}),
                   token(own, "trusted_contact", Bytes{1, 2, 3})})}));
  // Storing a token is followed here through its log line, which must appear before the store is
  // read.
  ASSERT_TRUE(log->WaitFor(log::Level::Debug, "Stored privacy token from " + alice.String()));
  // The token is kept under the sender of the notification, not under the `jid` it carries, which
  // is our own.
  auto stored = device->PrivacyTokens->GetPrivacyToken(alice);
  // Two layers are checked: that the lookup itself succeeded, and that it found a token.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Token, (Bytes{1, 2, 3}));
  // The time is taken from the token element; the notification around it has no `t` at all.
  EXPECT_EQ((*stored)->Timestamp, store::TimePoint(std::chrono::seconds(1700000002)));
  for (const char* warning : {"token for different user", "unexpected token type other", "non-binary token",
                              "unexpected <bogus> tag"}) {
    EXPECT_TRUE(log->WaitFor(log::Level::Warn, warning)) << warning;
  }
  for (const char* id : {"pic", "g1", "g2", "tok"}) EXPECT_TRUE(Ack(id)) << id;
}

TEST_F(NotificationTest, PresenceChatStateAndCallsBecomeEventsAndOnlyCallsAreAcknowledged) {
  Start();
  // The three stanzas cover a full presence, one with no type, which means available, and one with
  // no sender. A `last` of "deny" gives the zero time and still raises an event, while the missing
  // sender costs the stanza its event.
  Push(node("presence", {{"from", alice}, {"type", "unavailable"}, {"last", "1700000003"}}));
  Push(node("presence", {{"from", alice}, {"last", "deny"}}));
  Push(node("presence", {{"type", "unavailable"}}));
  auto presences = events.Of<events::Presence>(2);
  ASSERT_EQ(presences.size(), 2u);
  EXPECT_TRUE(presences[0].Unavailable);
  EXPECT_EQ(presences[0].LastSeen, types::Time(std::chrono::seconds(1700000003)));
  EXPECT_FALSE(presences[1].Unavailable);
  EXPECT_EQ(presences[1].LastSeen, types::ZeroTime);
  EXPECT_TRUE(log->WaitFor(log::Level::Warn, "Error parsing presence event"));

  // Three shapes again: a known state with its media, a state the client does not know, and two
  // states in one element. The unknown state is passed on with a warning; the double one is
  // dropped.
  Push(node("chatstate", {{"from", alice}}, {node("composing", {{"media", "audio"}})}));
  Push(node("chatstate", {{"from", group}, {"participant", alice}}, {node("recording", {})}));
  Push(node("chatstate", {{"from", alice}}, {node("composing", {}), node("paused", {})}));
  auto states = events.Of<events::ChatPresence>(2);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].State, "composing");
  EXPECT_EQ(states[0].Media, "audio");
  EXPECT_EQ(states[0].Chat, alice);
  EXPECT_EQ(states[1].State, "recording");
  EXPECT_TRUE(states[1].IsGroup);
  EXPECT_TRUE(log->WaitFor(log::Level::Warn, "Unrecognized chat presence state recording"));
  EXPECT_TRUE(log->WaitFor(log::Level::Warn, "unexpected number of children in element (2)"));

  // Call id and creator are read from the child element, the caller's platform from the outer
  // `call`.
  Push(
      node("call",
           {{"from", alice}, {"id", "call1"}, {"t", "1700000004"}, {"platform", "android"}, {"version", "2"}},
           {node("offer", {{"call-creator", alice}, {"call-id", "CALL1"}})}));
  Push(node("call", {{"from", alice}, {"id", "call2"}, {"t", "1700000005"}},
            {node("terminate", {{"call-creator", alice}, {"call-id", "CALL1"}, {"reason", "timeout"}})}));
  // Two children do not tell which kind of call event this is, so it is raised as UnknownCallEvent
  // and still acknowledged.
  Push(node("call", {{"from", alice}, {"id", "call3"}}, {node("offer", {}), node("accept", {})}));
  auto offers = events.Of<events::CallOffer>(1);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].Meta.CallID, "CALL1");
  EXPECT_EQ(offers[0].Meta.CallCreator, alice);
  EXPECT_EQ(offers[0].Remote.RemotePlatform, "android");
  auto ends = events.Of<events::CallTerminate>(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Reason, "timeout");
  EXPECT_EQ(ends[0].Meta.Timestamp, types::Time(std::chrono::seconds(1700000005)));
  EXPECT_EQ(events.Of<events::UnknownCallEvent>(1).size(), 1u);
  for (const char* id : {"call1", "call2", "call3"}) EXPECT_TRUE(Ack(id, "call")) << id;
  // By now the presences and chat states have been seen through their events and warnings, and the
  // later calls have been acknowledged, so a wrong ack for the earlier stanzas has had its chance
  // to show up.
  for (const auto& n : svc->Nodes()) {
    EXPECT_FALSE(n.node.Tag == "ack" &&
                 (attr(n.node, "class") == "presence" || attr(n.node, "class") == "chatstate"))
        << n.node.XMLString();
  }
}

// Notifications with missing or malformed parts: each is logged, acknowledged when it has a
// type, and changes nothing.
TEST_F(NotificationTest, MalformedNotificationsAreLoggedAndNeverStopTheClient) {
  Start();
  using L = log::Level;
  struct Case {
    std::string name;
    Node stanza;
    L level;
    std::string log;  // a part of the line it leaves (empty: none to check)
    // False just for the stanza without a type; the twelve others expect an ack although their
    // content is of no use.
    bool acked;
  } cases[] = {
      {"no type", node("notification", {{"from", alice}, {"id", "m1"}}), L::Debug, "", false},
      {"unknown type", node("notification", {{"from", alice}, {"id", "m2"}, {"type", "novel"}}), L::Debug,
       "Unhandled notification with type novel", true},
      {"count without value",
       node("notification", {{"from", types::ServerJID}, {"id", "m3"}, {"type", "encrypt"}},
            {node("count", {})}),
       L::Warn, "Didn't get number of OTKs left", true},
      {"count not a number",
       node("notification", {{"from", types::ServerJID}, {"id", "m4"}, {"type", "encrypt"}},
            {node("count", {{"value", "many"}})}),
       L::Warn, "Didn't get number of OTKs left", true},
      {"encrypt of nothing known", node("notification", {{"from", alice}, {"id", "m5"}, {"type", "encrypt"}}),
       L::Debug, "Got unknown encryption notification", true},
      {"devices not cached",
       node("notification", {{"from", alice}, {"id", "m6"}, {"type", "devices"}}, {node("add", {})}),
       L::Debug, "No device list cached", true},
      {"group without time", node("notification", {{"from", group}, {"id", "m7"}, {"type", "w:gp2"}}),
       L::Error, "Failed to parse group notification", true},
      {"group create without group",
       node("notification", {{"from", group}, {"id", "m8"}, {"type", "w:gp2"}}, {node("create", {})}),
       L::Error, "Failed to parse group notification: missing <group> element", true},
      {"picture without time",
       node("notification", {{"from", alice}, {"id", "m9"}, {"type", "picture"}}, {node("set", {})}),
       L::Debug, "Ignoring picture change notification", true},
      {"privacy token without tokens",
       node("notification", {{"from", alice}, {"id", "m10"}, {"type", "privacy_token"}}), L::Warn,
       "didn't contain <tokens> tag", true},
      {"privacy token without sender",
       node("notification", {{"id", "m11"}, {"type", "privacy_token"}}, {node("tokens", {})}), L::Warn,
       "didn't have a sender", true},
      {"server sync without version",
       node("notification", {{"from", types::ServerJID}, {"id", "m12"}, {"type", "server_sync"}},
            {node("collection", {{"name", "regular"}})}),
       L::Debug, "", true},
      {"media retry without parts",
       node("notification", {{"from", alice}, {"id", "m13"}, {"type", "mediaretry"}}), L::Debug, "", true},
  };
  // All are pushed without waiting in between, so trouble caused by one would also meet those
  // queued behind it.
  for (const auto& c : cases) Push(c.stanza);
  // A last, well-formed one: the client still works through its queue.
  Push(node("notification", {{"from", alice}, {"id", "last"}, {"type", "picture"}, {"t", "1"}},
            {node("delete", {{"jid", alice}})}));
  // Exactly one picture event: the malformed picture stanza in the table must not have raised
  // another.
  EXPECT_EQ(events.Of<events::Picture>(1).size(), 1u);
  for (const auto& c : cases) {
    if (!c.log.empty()) {
      EXPECT_TRUE(log->WaitFor(c.level, c.log)) << c.name;
    }
  }
  // This ack marks the point from which a missing ack means something. Before it, the client might
  // simply not have reached the stanza yet.
  ASSERT_TRUE(Ack("last"));
  for (const auto& c : cases) {
    const auto id = attr(c.stanza, "id");
    // Searches the nodes received so far rather than calling `Ack`, which would wait for the one
    // ack that is not supposed to come.
    const bool acked = std::ranges::any_of(svc->Nodes(), [&](const fakewa::ClientNode& n) {
      return n.node.Tag == "ack" && attr(n.node, "id") == id;
    });
    EXPECT_EQ(acked, c.acked) << c.name;
  }
  // None of the malformed stanzas may have cost the client its connection.
  EXPECT_TRUE(cli->IsConnected());
}

// A burst of notifications is worked through in the order it came: group changes raise their
// events from the queue itself, while slower kinds run on the side.
TEST_F(NotificationTest, ABurstOfNotificationsKeepsItsOrder) {
  Start();
  constexpr int kBurst = 5000;
  for (int i = 0; i < kBurst; ++i) {
    // Each time is one more than the index, from 1 to 5000, so an event carries its own place in
    // the burst and a swap, loss or repeat shows up in the comparison below.
    Push(node("notification",
              {{"from", group},
               {"id", "burst" + std::to_string(i)},
               {"type", "w:gp2"},
               {"t", std::to_string(i + 1)}},
              {node("add", {}, {node("participant", {{"jid", alice}})})}));
    // True for 0, 100 and so on up to 4900, which mixes 50 picture notifications in among the
    // group changes.
    if (i % 100 == 0) {
      Push(node("notification",
                {{"from", alice}, {"id", "p" + std::to_string(i)}, {"type", "picture"}, {"t", "1"}},
                {node("delete", {{"jid", alice}})}));
    }
  }
  // The wait has a longer limit of its own because it covers the whole burst.
  auto infos = events.Of<events::GroupInfo>(kBurst, std::chrono::seconds(120));
  ASSERT_EQ(infos.size(), std::size_t{kBurst});
  for (int i = 0; i < kBurst; ++i) {
    // An ASSERT stops at the first event out of place; one slip could otherwise shift and report
    // thousands that follow it.
    ASSERT_EQ(infos[i].Timestamp, types::Time(std::chrono::seconds(i + 1))) << i;
  }
  // The pictures are alike and handled on the side, so their number is checked and their order is
  // not.
  EXPECT_EQ(events.Of<events::Picture>(kBurst / 100).size(), std::size_t{kBurst / 100});
  ASSERT_TRUE(Ack("burst" + std::to_string(kBurst - 1)));
}

}  // namespace
}  // namespace zindle
