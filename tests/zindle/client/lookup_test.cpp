// Device lists, group members and status recipients: the queries on the wire, what their answers
// turn into, and what the caches spare.
#include <gtest/gtest.h>

#include <atomic>

#include "logged_in.h"
#include "zindle/binary/node.h"

namespace zindle {
namespace {

using binary::Node;
using types::JID;

// One user entry as the device lookup expects it: the jid attribute, then the devices nested as
// devices > device-list > device. `u` is the bare user part; the default user server is added
// here.
Node user(const std::string& u, std::vector<Node> devices) {
  return Node(
      "user", {{"jid", types::NewJID(u, types::DefaultUserServer)}},
      std::vector<Node>{Node("devices", {}, std::vector<Node>{Node("device-list", {}, std::move(devices))})});
}
// The id is passed as text, not as a number, so a test can also send ids that do not parse or do
// not fit, such as "x" or "300".
Node deviceNode(std::string id) { return Node("device", {{"id", std::move(id)}}); }
// With no users this still holds an empty list element. That is a valid answer, unlike a usync
// without a list, which the lookup reports as an error.
Node usyncAnswer(std::vector<Node> users) {
  return Node("usync", {}, std::vector<Node>{Node("list", {}, std::move(users))});
}

// The users a usync request asked for, as JID texts, in order.
std::vector<std::string> askedUsers(const Node& iq) {
  // Entries without a jid attribute are left out. A legacy user, whose number travels in a contact
  // child instead, therefore does not show up in this result.
  std::vector<std::string> out;
  for (const auto& u : iq.GetChildByTag("usync", "list").GetChildren()) {
    if (auto it = u.Attrs.find("jid"); it != u.Attrs.end()) out.push_back(it->second.Text());
  }
  return out;
}

// Adds a recording usync answer to the logged-in client, and blocking wrappers around its lookup
// coroutines. Tests compare what the wrappers return with the requests the service received.
class LookupTest : public testing::LoggedInTest {
 public:
  // Answers usync with `answer` and records every request.
  void AnswerUsync(std::function<std::optional<Node>(const Node&)> answer) {
    // Each request is recorded before it is answered, so a refused or malformed answer still
    // counts as a request. The lock ends before `answer` runs, so an answer may call Requests()
    // without blocking on the same mutex.
    svc->SetIQ("usync", fakewa::IQAnswer::With([this, answer](const Node& req) -> std::optional<Node> {
                 {
                   std::lock_guard lock(reqMu);
                   requests.push_back(req);
                 }
                 return answer(req);
               }));
  }
  // Returns a copy taken under the lock, so a test can index into it while later requests are
  // still being added.
  std::vector<Node> Requests() {
    std::lock_guard lock(reqMu);
    return requests;
  }

  // Runs the lookup on the client's thread through Run and blocks for its result. The lambda holds
  // its own copy of the list, so it does not depend on the caller's argument staying alive.
  Result<std::vector<JID>> Devices(std::vector<JID> users) {
    return Run<std::vector<JID>>(
        [users](const ClientParts& p) { return p.lookup->GetUserDevicesContext(nullptr, users); });
  }
  // Blocks like Devices(), but reads the member list of one group.
  Result<std::vector<JID>> Members(JID group) {
    return Run<std::vector<JID>>(
        [group](const ClientParts& p) { return p.lookup->getGroupMembers(nullptr, group); });
  }

  // Guards `requests`, which the service's answer handler fills and the test body reads.
  std::mutex reqMu;
  std::vector<Node> requests;
};

// Plain user JIDs without a device part, so their text equals the jid that a usync request carries
// for them.
const JID alice = types::NewJID("6281111", types::DefaultUserServer);
const JID bob = types::NewJID("6282222", types::DefaultUserServer);

// Alice is looked up first, then bob and alice together. The second call sends a query for bob
// alone and returns alice's cached devices ahead of his, although bob came first in the argument.
TEST_F(LookupTest, DeviceQueryAsksOnlyForUncachedUsersAndListsCachedOnesFirst) {
  // Answers only for the users that were asked for. In the second call alice's devices can thus
  // come only from the cache, not from an answer that happened to include her.
  AnswerUsync([](const Node& req) -> std::optional<Node> {
    std::vector<Node> users;
    for (const auto& u : askedUsers(req)) {
      if (u == alice.String()) users.push_back(user(alice.User, {deviceNode("0"), deviceNode("3")}));
      if (u == bob.String()) users.push_back(user(bob.User, {deviceNode("0")}));
    }
    return fakewa::nodes::IQResult(req, std::vector<Node>{usyncAnswer(std::move(users))});
  });
  LogIn();

  auto first = Devices({alice});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (std::vector<JID>{types::NewADJID(alice.User, 0, 0), types::NewADJID(alice.User, 0, 3)}));

  auto both = Devices({bob, alice});
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(*both, (std::vector<JID>{types::NewADJID(alice.User, 0, 0), types::NewADJID(alice.User, 0, 3),
                                     types::NewADJID(bob.User, 0, 0)}));
  // Two lookups, two requests: this also shows that logging in sends no usync of its own, which
  // would shift the indexes used below.
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(askedUsers(reqs[1]), std::vector<std::string>{bob.String()});

  // The request's shape: one usync with query then list.
  const auto& usync = reqs[0].GetChildByTag("usync");
  // Checked first, so that a missing usync element fails here rather than as a series of wrong
  // attributes.
  ASSERT_EQ(usync.Tag, "usync");
  auto ag = usync.AttrGetter();
  EXPECT_EQ(ag.String("mode"), "query");
  EXPECT_EQ(ag.String("context"), "message");
  EXPECT_EQ(ag.String("last"), "true");
  EXPECT_EQ(ag.String("index"), "0");
  // Only its presence is checked; the test fixes no value for the session id.
  EXPECT_FALSE(ag.String("sid").empty());
  ASSERT_EQ(usync.GetChildren().size(), 2u);
  EXPECT_EQ(usync.GetChildren()[0].Tag, "query");
  EXPECT_EQ(usync.GetChildren()[0].GetChildByTag("devices").AttrGetter().String("version"), "2");
  EXPECT_EQ(usync.GetChildren()[1].Tag, "list");

  // Everyone cached: no query at all.
  ASSERT_TRUE(Devices({alice, bob}));
  EXPECT_EQ(Requests().size(), 2u);
}

// One unusable entry must not cost the user the remaining devices. The results keep the order of
// the answer, without sorting by id.
TEST_F(LookupTest, DeviceListParsingDropsOnlyUnusableEntries) {
  AnswerUsync([](const Node& req) -> std::optional<Node> {
    // Of alice's six entries three survive: "0", "300" and "2". The device without an id, the
    // element with another tag and the id "x" are dropped. Bob arrives under a contact tag instead
    // of user, so he yields no device although he was asked for.
    std::vector<Node> users{
        user(alice.User, {deviceNode("0"), Node("device"), Node("other", {{"id", "5"}}), deviceNode("x"),
                          deviceNode("300"), deviceNode("2")}),
        // Without a jid: skipped, it has nowhere to go.
        Node("user", {}, std::vector<Node>{}),
        Node("contact", {{"jid", bob}}),
    };
    return fakewa::nodes::IQResult(req, std::vector<Node>{usyncAnswer(std::move(users))});
  });
  LogIn();
  auto r = Devices({alice, bob});
  ASSERT_TRUE(r) << r.error().Message();
  // The id 300 comes out as device 44, the remainder after dividing by 256, and not as an error or
  // a dropped entry.
  EXPECT_EQ(*r, (std::vector<JID>{types::NewADJID(alice.User, 0, 0), types::NewADJID(alice.User, 0, 44),
                                  types::NewADJID(alice.User, 0, 2)}));
}

// A user whose device list came back empty is not treated as answered for good: the next lookup
// queries again and picks up the device that has appeared since. Empty groups behave the other way
// and stay cached.
TEST_F(LookupTest, EmptyCachedDeviceListIsAskedForAgain) {
  // Atomic because the answer handler increments it while the test body reads it.
  std::atomic<int> calls{0};
  AnswerUsync([&](const Node& req) -> std::optional<Node> {
    // First an empty list, then one device.
    std::vector<Node> devices;
    // The comparison uses the value before the increment: the first request sees 0 and gets no
    // device, the second sees 1 and gets device 0.
    if (calls++ > 0) devices.push_back(deviceNode("0"));
    return fakewa::nodes::IQResult(req,
                                   std::vector<Node>{usyncAnswer({user(alice.User, std::move(devices))})});
  });
  LogIn();
  auto first = Devices({alice});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = Devices({alice});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<JID>{types::NewADJID(alice.User, 0, 0)});
  EXPECT_EQ(calls.load(), 2);
}

// The same user is looked up once per failing answer. If a failure left an entry in the cache, a
// later case would succeed or skip its request, and the request count at the end would fall short.
TEST_F(LookupTest, DeviceQueryFailuresCacheNothing) {
  struct Case {
    std::string name;
    std::function<std::optional<Node>(const Node&)> answer;
    std::string error;
  };
  // The first case shows the query error kept behind the lookup's own prefix. The other two differ
  // in how much is missing, the list or the whole usync, yet give the same message.
  const std::vector<Case> cases{
      {"ServerError",
       [](const Node& req) { return fakewa::nodes::IQError(req, 500, "internal-server-error"); },
       "failed to send usync query: info query returned status 500: internal-server-error"},
      {"NoList",
       [](const Node& req) { return fakewa::nodes::IQResult(req, std::vector<Node>{Node("usync")}); },
       "missing <list> element in response to usync query"},
      {"NoUsync", [](const Node& req) { return fakewa::nodes::IQResult(req); },
       "missing <list> element in response to usync query"},
  };
  // Picks the case for the handler, which holds it by reference. It changes only between the
  // blocking Devices() calls, so each request is answered by the case being checked.
  std::size_t current = 0;
  AnswerUsync([&](const Node& req) { return cases[current].answer(req); });
  LogIn();
  for (current = 0; current < cases.size(); ++current) {
    SCOPED_TRACE(cases[current].name);
    auto r = Devices({alice});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), cases[current].error);
  }
  // Every failure asked again: nothing was cached.
  EXPECT_EQ(Requests().size(), cases.size());
}

// Calls usync directly to look at the request itself. The answer's empty list is enough, as no
// devices are read from it.
TEST_F(LookupTest, UsyncPutsUsersOnTheWireByServerAndRefusesOthersBeforeSending) {
  AnswerUsync([](const Node& req) -> std::optional<Node> {
    return fakewa::nodes::IQResult(req, std::vector<Node>{usyncAnswer({})});
  });
  LogIn();
  const auto legacy = types::NewJID("6283333", types::AltUserServer);
  // One user with device 4 on the default server and one on the legacy server. The first must
  // travel as a jid attribute, the second as the text of a contact child with no attributes on the
  // user element.
  auto r = Run<Node>([&](const ClientParts& p) {
    return p.lookup->usync(nullptr, {types::NewADJID(alice.User, 0, 4), legacy}, "full", "interactive", {});
  });
  ASSERT_TRUE(r) << r.error().Message();
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto users = reqs[0].GetChildByTag("usync", "list").GetChildren();
  ASSERT_EQ(users.size(), 2u);
  // The device part does not travel.
  EXPECT_EQ(users[0].Attrs.at("jid").Text(), alice.String());
  EXPECT_TRUE(users[1].Attrs.empty());
  const auto& contact = users[1].GetChildByTag("contact");
  ASSERT_EQ(contact.Tag, "contact");
  // Decoded from the wire, a text content may come back as text or as bytes.
  std::string got;
  if (const auto* b = contact.ContentBytes()) got.assign(b->View().begin(), b->View().end());
  if (const auto* s = std::get_if<std::string>(&contact.Content)) got = *s;
  EXPECT_EQ(got, legacy.String());

  // A group JID is no user, so the whole call fails with the server's name in the message. The
  // request count stays at 1, which shows that the check comes before anything is sent.
  auto bad = Run<Node>([](const ClientParts& p) {
    return p.lookup->usync(nullptr, {types::NewJID("123", types::GroupServer)}, "query", "message", {});
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown user server 'g.us'");
  EXPECT_EQ(Requests().size(), 1u);
}

// --- groups --------------------------------------------------------------------------------------

const JID group = types::NewJID("120363000000000001", types::GroupServer);

// A group element with its basic attributes filled in, so a test spells out only the children it
// cares about.
Node groupNode(std::vector<Node> children, binary::AttrMap extra = {}) {
  binary::AttrMap attrs{{"id", group.User},
                        {"subject", "Arisan"},
                        {"s_t", "1700000000"},
                        {"creation", "1690000000"},
                        {"creator", types::NewJID("6281111", types::DefaultUserServer)}};
  // An extra attribute replaces a basic one of the same name; a new name, such as p_v_id, is
  // added.
  for (auto& [k, v] : extra) attrs.insert_or_assign(k, v);
  return Node("group", std::move(attrs), std::move(children));
}
// An empty type leaves the attribute out altogether, which is how an ordinary member is described.
Node participant(const JID& jid, std::string type = "") {
  binary::AttrMap attrs{{"jid", jid}};
  if (!type.empty()) attrs.emplace("type", std::move(type));
  return Node("participant", std::move(attrs));
}

// Calls the parser directly, without a client or service. One node carries all the children, so
// the test also shows that they do not disturb each other.
TEST(GroupNode, ParsesEveryKnownChildAndKeepsParticipantOrder) {
  auto log = std::make_shared<socket::testing::CaptureLog>();
  const auto carol = types::NewJID("6283333", types::DefaultUserServer);
  auto n = groupNode(
      {participant(alice, "superadmin"), participant(bob, "admin"),
       Node("participant", {{"jid", carol}, {"error", "403"}},
            std::vector<Node>{Node("add_request", {{"code", "AbC"}, {"expiration", "1800000000"}})}),
       Node("description", {{"id", "T1"}, {"t", "1700000100"}, {"participant", alice}},
            std::vector<Node>{Node("body", {}, std::string("Bayar tanggal 5"))}),
       Node("locked"), Node("announcement", {{"a_v_id", "av1"}}),
       Node("ephemeral", {{"expiration", "604800"}}), Node("member_add_mode", {}, std::string("admin_add")),
       Node("parent", {{"default_membership_approval_mode", "request_required"}}),
       Node("linked_parent", {{"jid", types::NewJID("120363000000000009", types::GroupServer)}}),
       Node("default_sub_group"), Node("mystery")},
      {{"p_v_id", "pv7"}});
  auto r = parseGroupNode(n, log);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->JID, group);
  EXPECT_EQ(r->OwnerJID, alice);
  EXPECT_EQ(r->GroupName.Name, "Arisan");
  EXPECT_EQ(r->GroupName.NameSetAt, types::Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(r->GroupCreated, types::Time(std::chrono::seconds(1690000000)));
  EXPECT_EQ(r->ParticipantVersionID, "pv7");
  ASSERT_EQ(r->Participants.size(), 3u);
  // A superadmin counts as an admin too, so both flags are set; a plain admin has only the first.
  EXPECT_TRUE(r->Participants[0].IsAdmin && r->Participants[0].IsSuperAdmin);
  EXPECT_TRUE(r->Participants[1].IsAdmin && !r->Participants[1].IsSuperAdmin);
  EXPECT_EQ(r->Participants[2].JID, carol);
  EXPECT_EQ(r->Participants[2].Error, 403);
  // Asserted before the dereference below. The request comes from the child of the participant
  // whose entry also carries error 403; such an entry stays in the list.
  ASSERT_TRUE(r->Participants[2].AddRequest);
  EXPECT_EQ(r->Participants[2].AddRequest->Code, "AbC");
  EXPECT_EQ(r->GroupTopic.Topic, "Bayar tanggal 5");
  EXPECT_EQ(r->GroupTopic.TopicID, "T1");
  EXPECT_EQ(r->GroupTopic.TopicSetBy, alice);
  EXPECT_TRUE(r->GroupLocked.IsLocked);
  EXPECT_TRUE(r->GroupAnnounce.IsAnnounce);
  EXPECT_EQ(r->GroupAnnounce.AnnounceVersionID, "av1");
  EXPECT_TRUE(r->GroupEphemeral.IsEphemeral);
  EXPECT_EQ(r->GroupEphemeral.DisappearingTimer, 604800u);
  EXPECT_EQ(r->MemberAddMode, "admin_add");
  EXPECT_TRUE(r->GroupParent.IsParent);
  EXPECT_EQ(r->GroupParent.DefaultMembershipApprovalMode, "request_required");
  EXPECT_EQ(r->GroupLinkedParent.LinkedParentJID.String(), "120363000000000009@g.us");
  EXPECT_TRUE(r->GroupIsDefaultSub.IsDefaultSubGroup);
  // An unknown child is logged at debug level, with the group's JID, and does not fail the parse.
  EXPECT_TRUE(
      log->Has(log::Level::Debug, "Unknown element in group node 120363000000000001@g.us: <mystery/>"));
}

// Draws the line between the two kinds of trouble: a group without its own required attributes is
// an error, while a child with missing attributes is logged and the group is still returned.
TEST(GroupNode, MissingGroupAttributesFailButChildProblemsOnlyWarn) {
  auto log = std::make_shared<socket::testing::CaptureLog>();
  // The participant has no jid and the ephemeral has no expiration, but the group's own attributes
  // are complete.
  auto ok = parseGroupNode(groupNode({Node("participant"), Node("ephemeral")}), log);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(log->Has(log::Level::Warn, "Possibly failed to parse participant element in group node:"));
  EXPECT_TRUE(log->Has(log::Level::Warn, "Possibly failed to parse ephemeral element in group node:"));

  auto bad = parseGroupNode(Node("group", {{"id", "1"}}), log);
  ASSERT_FALSE(bad);
  // Both missing attributes must be named in the one error, so the parser may not stop at the
  // first it fails to find.
  EXPECT_NE(bad.error().Message().find("subject"), std::string::npos) << bad.error().Message();
  EXPECT_NE(bad.error().Message().find("creation"), std::string::npos) << bad.error().Message();
}

// Follows one group through query, cache and change notice, then a second group without members.
// The query counter tells cached reads from fresh ones.
TEST_F(LookupTest, GroupMembersAreCachedEvenWhenEmptyAndFollowChangeNotices) {
  const auto carol = types::NewJID("6283333", types::DefaultUserServer);
  std::atomic<int> queries{0};
  std::vector<Node> members{participant(alice), participant(bob), participant(carol)};
  // Answers by the JID the query is addressed to: the main group gets the three members, another
  // address gets group 42 without participants.
  svc->SetIQ(
      "w:g2", fakewa::IQAnswer::With([&](const Node& req) -> std::optional<Node> {
        ++queries;
        EXPECT_EQ(req.GetChildByTag("query").AttrGetter().String("request"), "interactive");
        const auto to = req.Attrs.at("to").Text();
        if (to == group.String()) return fakewa::nodes::IQResult(req, std::vector<Node>{groupNode(members)});
        return fakewa::nodes::IQResult(
            req, std::vector<Node>{
                     Node("group", {{"id", "42"}, {"subject", "Kosong"}, {"s_t", "1"}, {"creation", "1"}})});
      }));
  LogIn();
  auto r = Members(group);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<JID>{alice, bob, carol}));

  // Alice leaves, Dave joins (twice in one notice: once is enough).
  const auto dave = types::NewJID("6284444", types::DefaultUserServer);
  auto lookup = ClientInternals::Of(*cli).lookup;
  // The cache is changed on the client's thread, the same one on which Members() runs its lookups,
  // so the two do not touch it at once.
  ASSERT_TRUE(cli->Io().RunAndWait(
      [lookup, dave]() -> Task<Status> {
        std::vector<JID> join{dave, dave}, leave{alice};
        lookup->updateGroupParticipantCache(group, join, leave);
        // Not cached: ignored.
        lookup->updateGroupParticipantCache(types::NewJID("999", types::GroupServer), join, {});
        co_return Ok();
      },
      5s));
  r = Members(group);
  ASSERT_TRUE(r);
  // Dave appears once, in the first place, where alice stood; bob and carol keep theirs. The query
  // count is still 1, so this list came from the updated cache.
  EXPECT_EQ(*r, (std::vector<JID>{dave, bob, carol}));
  EXPECT_EQ(queries.load(), 1);

  const auto empty = types::NewJID("42", types::GroupServer);
  ASSERT_TRUE(Members(empty));
  auto again = Members(empty);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // One query for the first group and one for the empty group. The second read of the empty group
  // added none, so an empty member list counts as cached.
  EXPECT_EQ(queries.load(), 2);
}

// The caller reads a message about the group, but code that tests for the underlying query error
// must still match. Each returned error therefore has to satisfy both checks.
TEST_F(LookupTest, GroupErrorsSayWhatHappenedAndStillMatchTheQueryError) {
  struct Case {
    int code;
    std::string text;
    Error human;
    Error iq;
  };
  // Pairs each status code with the group error that supplies the message and the query error that
  // must still match.
  const std::vector<Case> cases{{404, "item-not-found", ErrGroupNotFound, ErrIQNotFound},
                                {403, "forbidden", ErrNotInGroup, ErrIQForbidden}};
  std::size_t current = 0;
  svc->SetIQ("w:g2", fakewa::IQAnswer::With([&](const Node& req) -> std::optional<Node> {
               return fakewa::nodes::IQError(req, cases[current].code, cases[current].text);
             }));
  LogIn();
  for (current = 0; current < cases.size(); ++current) {
    // The same group is asked for in each round. The second round can only see 403 if the earlier
    // 404 was not remembered.
    auto r = Members(group);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), cases[current].human.Message());
    EXPECT_TRUE(is(r.error(), cases[current].human));
    EXPECT_TRUE(is(r.error(), cases[current].iq));
  }
  // Replaces the failing handler with a successful but empty result, which must be reported as a
  // missing group and not as a group without members.
  svc->SetIQ("w:g2", fakewa::IQAnswer::Result());
  auto r = Members(group);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "missing <group> element in response to group info query");
}

// --- status broadcast -------------------------------------------------------------------------

Node privacyList(std::string type, std::vector<JID> users, bool isDefault) {
  // The default attribute is written only for the default list; the others lack it instead of
  // carrying "false".
  std::vector<Node> children;
  for (auto& u : users) children.push_back(Node("user", {{"jid", std::move(u)}}));
  binary::AttrMap attrs{{"type", std::move(type)}};
  if (isDefault) attrs.emplace("default", "true");
  return Node("list", std::move(attrs), std::move(children));
}

// Covers the privacy lists first and then the recipients worked out from the default list. Only
// `answer` changes from step to step, between blocking calls.
TEST_F(LookupTest, StatusPrivacyPutsTheDefaultFirstAndFallsBackToContacts) {
  // While this is empty the service replies 404, the case in which the client has to supply a list
  // itself.
  std::optional<Node> answer;
  svc->SetIQ("status", fakewa::IQAnswer::With([&](const Node& req) -> std::optional<Node> {
               if (!answer) return fakewa::nodes::IQError(req, 404, "item-not-found");
               return fakewa::nodes::IQResult(req, std::vector<Node>{*answer});
             }));
  LogIn();
  auto privacy = [&] {
    return Run<std::vector<types::StatusPrivacy>>(
        [](const ClientParts& p) { return p.lookup->GetStatusPrivacy(); });
  };

  // The 404 does not reach the caller as an error: it becomes a single default list of type
  // "contacts".
  auto r = privacy();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Type, "contacts");
  EXPECT_TRUE((*r)[0].IsDefault);

  // The default list is sent second on purpose; the result must move it to the front.
  answer = Node(
      "privacy", {},
      std::vector<Node>{privacyList("blacklist", {bob}, false), privacyList("whitelist", {alice}, true)});
  r = privacy();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Type, "whitelist");
  EXPECT_EQ((*r)[0].List, std::vector<JID>{alice});
  EXPECT_EQ((*r)[1].Type, "blacklist");

  // A whitelist default: exactly its list; the own user is neither added nor kept.
  answer =
      Node("privacy", {}, std::vector<Node>{privacyList("whitelist", {alice, ownJID.ToNonAD(), bob}, true)});
  auto recipients = Run<std::vector<JID>>(
      [](const ClientParts& p) { return p.lookup->getBroadcastListParticipants(types::StatusBroadcastJID); });
  ASSERT_TRUE(recipients) << recipients.error().Message();
  // From alice, the own user and bob, only the own user is removed. The list names it without the
  // device part, so the comparison must work on that form.
  EXPECT_EQ(*recipients, (std::vector<JID>{alice, bob}));

  // A blacklist default: named contacts minus the list.
  const auto carol = types::NewJID("6283333", types::DefaultUserServer);
  // Alice and bob get names, carol an entry with both names empty. Named contacts are alice and
  // bob; taking away the blacklisted bob leaves alice. Carol is absent for want of a name, not
  // because of the list.
  ASSERT_TRUE(device->Contacts->PutContactName(alice, "Alice", "Alice A"));
  ASSERT_TRUE(device->Contacts->PutContactName(bob, "Bob", "Bob B"));
  ASSERT_TRUE(device->Contacts->PutContactName(carol, "", ""));
  answer = Node("privacy", {}, std::vector<Node>{privacyList("blacklist", {bob}, true)});
  recipients = Run<std::vector<JID>>(
      [](const ClientParts& p) { return p.lookup->getBroadcastListParticipants(types::StatusBroadcastJID); });
  ASSERT_TRUE(recipients) << recipients.error().Message();
  EXPECT_EQ(*recipients, std::vector<JID>{alice});

  // A broadcast list other than the status one is refused with its own error, even though a usable
  // privacy answer is still in place.
  auto other = Run<std::vector<JID>>([](const ClientParts& p) {
    return p.lookup->getBroadcastListParticipants(types::NewJID("12345", types::BroadcastServer));
  });
  ASSERT_FALSE(other);
  EXPECT_TRUE(is(other.error(), ErrBroadcastListUnsupported));
}

}  // namespace
}  // namespace zindle
