// Receipts: what the client makes of the receipts the service delivers, what it acknowledges, the
// retry receipts it sends for what it cannot decrypt, and how it answers a peer's retry receipt.
#include <gtest/gtest.h>

#include <algorithm>

#include "logged_in.h"
#include "whatsapp/peers.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/pairing/prekeys.h"

namespace zindle {
namespace {

using binary::AttrMap;
using binary::Node;
using testing::attr;
using testing::node;
using types::JID;

// These name users without a device. Tests that need one device build it with NewADJID, such as
// alice's device 3.
const JID alice = types::NewJID("6281111", types::DefaultUserServer);
const JID bob = types::NewJID("6282222", types::DefaultUserServer);
const JID group = types::NewJID("120363000000000001", types::GroupServer);

// Builds a node whose content is raw bytes instead of child nodes, as enc and registration
// elements need. Both the bytes and the attributes are moved into the node.
Node bytesNode(std::string tag, Bytes b, AttrMap attrs = {}) {
  return Node(std::move(tag), std::move(attrs), binary::SharedBytes(std::move(b)));
}

// Keeps the children's order and any repeats, so comparing the result with a list also catches a
// missing, extra or misplaced element.
std::vector<std::string> childTags(const Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.GetChildren()) out.push_back(c.Tag);
  return out;
}

// The events the tests look at, copied as they arrive.

class ReceiptTest : public testing::LoggedInTest {
 public:
  // The account has to be on the device before Start logs in. The retry test later compares its
  // serialized form with the device-identity element that the client sends.
  ReceiptTest() {
    auto account = std::make_shared<proto::ADVSignedDeviceIdentity>();
    account->set_details("account details");
    account->set_accountsignaturekey(std::string(32, 'k'));
    account->set_accountsignature(std::string(64, 's'));
    account->set_devicesignature(std::string(64, 'd'));
    device->SetAccount(account);
    EXPECT_TRUE(device->Save());
  }

  // Test bodies call this before pushing anything. The handler is added after LogIn, so the event
  // log starts empty of whatever the login itself raised.
  void Start() {
    LogIn();
    cli->AddEventHandler([this](const events::Event& e) { events.Add(e); });
  }

  // The next node of `tag` the client sends for `id` (an "ack" names the stanza in "id" too).
  std::optional<Node> Next(std::string tag, std::string id, std::string cls = "") {
    // Each wait moves on to a later match, which lets a test call Next repeatedly for one id and
    // get successive stanzas. An empty cls matches every class, and nullopt means that no match
    // came.
    auto got = svc->WaitForNode([&](const fakewa::ClientNode& n) {
      return n.node.Tag == tag && attr(n.node, "id") == id && (cls.empty() || attr(n.node, "class") == cls);
    });
    if (!got) return std::nullopt;
    return got->node;
  }

  // Of<T>(n) can return fewer than n events, so callers check the size before indexing.
  testing::EventLog<events::Receipt, events::UndecryptableMessage> events;
};

// Four receipts go in: two that yield events and two that cannot be parsed. Acknowledgement is
// checked apart from the events, because it must not depend on parsing.
TEST_F(ReceiptTest, ReceiptsBecomeEventsAndAreAcknowledgedEvenWhenTheyDoNotParse) {
  Start();
  // A delivery receipt for three messages: the receipt's own id first, then the list's.
  ASSERT_TRUE(
      svc->Push(node("receipt", {{"from", alice}, {"id", "A1"}, {"t", "1700000001"}},
                     {node("list", {}, {node("item", {{"id", "A2"}}), node("item", {{"id", "A3"}})})})));
  // A read receipt in a group, grouped: one event per user, one broken user skipped.
  ASSERT_TRUE(svc->Push(
      node("receipt", {{"from", group}, {"id", "G"}, {"t", "1700000002"}, {"type", "read"}},
           {node("participants", {{"key", "G1"}},
                 {node("user", {{"jid", alice}, {"t", "1700000003"}}), node("user", {{"t", "1700000004"}}),
                  node("user", {{"jid", bob}, {"t", "1700000005"}}), node("bogus", {})})})));
  // No "id": not parsed, still acknowledged.
  ASSERT_TRUE(svc->Push(node("receipt", {{"from", bob}, {"t", "1700000006"}, {"type", "read"}})));
  // A grouped receipt without participants.
  ASSERT_TRUE(svc->Push(node("receipt", {{"from", group}, {"id", "G2"}, {"t", "1700000007"}})));

  // One event comes from the delivery receipt and two from the grouped one, for alice and bob. The
  // user without a jid, the bogus node and the last two receipts add none.
  auto receipts = events.Of<events::Receipt>(3);
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(receipts[0].MessageIDs, (std::vector<std::string>{"A1", "A2", "A3"}));
  EXPECT_EQ(receipts[0].Chat, alice);
  EXPECT_EQ(receipts[0].Sender, alice);
  // A delivery receipt has no type attribute, and the event shows that as an empty string.
  EXPECT_EQ(receipts[0].Type, "");
  EXPECT_EQ(receipts[0].Timestamp, types::Time(std::chrono::seconds(1700000001)));
  // Both events come from one participants element. Their message ID is its key, G1, and not G,
  // the id of the stanza itself.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(receipts[i].MessageIDs, std::vector<std::string>{"G1"});
    EXPECT_EQ(receipts[i].Chat, group);
    EXPECT_TRUE(receipts[i].IsGroup);
    EXPECT_EQ(receipts[i].Type, "read");
  }
  EXPECT_EQ(receipts[1].Sender, alice);
  // The time is taken from the user node, 1700000003, and not from the enclosing receipt, which
  // says 1700000002.
  EXPECT_EQ(receipts[1].Timestamp, types::Time(std::chrono::seconds(1700000003)));
  EXPECT_EQ(receipts[2].Sender, bob);
  EXPECT_EQ(receipts[2].Timestamp, types::Time(std::chrono::seconds(1700000005)));

  auto ack = Next("ack", "A1", "receipt");
  ASSERT_TRUE(ack);
  EXPECT_EQ(attr(*ack, "to"), alice.String());
  EXPECT_EQ(attr(*ack, "type"), "<none>");
  // The ack names the stanza id G, although the events carry G1. The type is echoed from the
  // receipt.
  ack = Next("ack", "G", "receipt");
  ASSERT_TRUE(ack);
  EXPECT_EQ(attr(*ack, "type"), "read");
  // With no id to match on, the ack is recognised by its addressee, bob, and by having no id of
  // its own.
  auto unparsed = svc->WaitForNode([](const fakewa::ClientNode& n) {
    return n.node.Tag == "ack" && attr(n.node, "to") == bob.String() && attr(n.node, "id") == "<none>";
  });
  EXPECT_TRUE(unparsed) << "a receipt that does not parse is still acknowledged";
  EXPECT_TRUE(Next("ack", "G2", "receipt"));
  // Each warning belongs to one of the malformed parts above. Waiting for them also means that
  // those parts have been handled before the final count of events.
  EXPECT_TRUE(log->WaitFor(log::Level::Warn, "Failed to parse user node"));
  EXPECT_TRUE(log->WaitFor(log::Level::Warn, "Unexpected node in grouped receipt participants: <bogus"));
  EXPECT_TRUE(log->WaitFor(log::Level::Warn, "Failed to parse receipt: failed to parse read receipt attrs"));
  EXPECT_TRUE(log->WaitFor(log::Level::Warn,
                           "Failed to parse receipt: missing <participants> element in grouped receipt"));
  // Asking for a fourth event gives a surplus one the chance to arrive. The size must still be 3.
  EXPECT_EQ(events.Of<events::Receipt>(4).size(), 3u);
}

// The last byte gives the padding length n, and the last n bytes must all equal n. So {h,i,3,3,3}
// loses three bytes, while {h,i,2,3} is refused because its last three bytes are i, 2 and 3. A
// final 0 removes nothing and stays in the result. {1} becomes empty, which is valid, but
// {5,5,5,5} is refused because it names five bytes and has four.
TEST(UnpadMessage, TakesOffExactlyThePaddingItNames) {
  struct Case {
    Bytes in;
    std::optional<Bytes> want;  // none: refused
  } cases[] = {
      {{'h', 'i', 3, 3, 3}, Bytes{'h', 'i'}}, {{'h', 'i', 2, 3}, std::nullopt},
      {{'h', 'i', 0}, Bytes{'h', 'i', 0}},    {{1}, Bytes{}},
      {{5, 5, 5, 5}, std::nullopt},           {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto got = unpadMessage(c.in);
    // Whether there is a result is settled first, since *got and *c.want may be read only when
    // both hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // Empty input has its own error, because there is no last byte to read a length from. {2, 3}
  // names more bytes than it has and gets the general padding error.
  EXPECT_EQ(unpadMessage({}).error().Message(), "plaintext is empty");
  EXPECT_EQ(unpadMessage({2, 3}).error().Message(), "plaintext doesn't have expected padding");
}

// Every step pushes one message and follows it through the ack, the UndecryptableMessage event and
// then the retry receipt or its absence. The steps share one client, so its retry counts carry
// over from step to step.
TEST_F(ReceiptTest, WhatCannotBeDecryptedIsAskedForAgainWithKeysFromTheSecondTry) {
  Start();
  // Makes a message from alice's device 3 whose enc content the client cannot decrypt. The default
  // attributes have no count, so the client must rely on its own tally of attempts.
  auto garbage = [](std::string id, AttrMap encAttrs = {{"v", "2"}, {"type", "msg"}}) {
    return node("message",
                {{"from", types::NewADJID(alice.User, 0, 3)}, {"id", std::move(id)}, {"t", "1700000100"}},
                {bytesNode("enc", Bytes{0x33, 1, 2, 3}, std::move(encAttrs))});
  };
  struct Step {
    // The stanza is the input. The id repeats the stanza's id for lookups, and the other fields
    // are what the client is expected to do.
    Node stanza;
    std::string id;
    std::optional<int> count;  // none: no receipt at all
    bool keys;
    bool unavailable;
  };
  // This count is the sender's, carried on the enc element. The client answers with one more: 2
  // here leads to a retry receipt with count 3.
  AttrMap counted{{"v", "2"}, {"type", "msg"}, {"count", "2"}};
  // The order matters. The five M1 steps raise the count for that id through 1, 2, 3 and 4, and
  // the fifth gets no receipt. Keys are absent at count 1, except for M3, where the content was
  // unavailable and they go along at once.
  Step steps[] = {
      {garbage("M1"), "M1", 1, false, false},
      {garbage("M1"), "M1", 2, true, false},
      {garbage("M1"), "M1", 3, true, false},
      {garbage("M1"), "M1", 4, true, false},
      {garbage("M1"), "M1", std::nullopt, false, false},
      // The sender already retried twice: we go on from there, with keys at once.
      {garbage("M2", counted), "M2", 3, true, false},
      // The server held the content back.
      {node("message", {{"from", alice}, {"id", "M3"}, {"t", "1700000101"}}, {node("unavailable", {})}), "M3",
       1, true, true},
  };
  std::size_t n = 0;
  for (auto& s : steps) {
    SCOPED_TRACE(s.id + " #" + std::to_string(n));
    ASSERT_TRUE(svc->Push(s.stanza));
    auto ack = Next("ack", s.id, "message");
    ASSERT_TRUE(ack);
    EXPECT_EQ(attr(*ack, "to"), attr(s.stanza, "from"));
    EXPECT_EQ(attr(*ack, "participant"), attr(s.stanza, "participant"));
    EXPECT_EQ(attr(*ack, "type"), "<none>");
    // The event is expected at every step, even the fifth, where no receipt follows. Here n is the
    // running total, so back() is the event of the current step.
    auto und = events.Of<events::UndecryptableMessage>(++n);
    ASSERT_EQ(und.size(), n);
    EXPECT_EQ(und.back().Info.ID, s.id);
    EXPECT_EQ(und.back().IsUnavailable, s.unavailable);
    // The warning is awaited as proof that the client reached its limit and decided not to send. A
    // mere lack of a receipt could also mean that it had not got there yet.
    if (!s.count) {
      EXPECT_TRUE(log->WaitFor(log::Level::Warn, "Not sending any more retry receipts for " + s.id));
      continue;
    }
    auto receipt = Next("receipt", s.id);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(attr(*receipt, "type"), "retry");
    EXPECT_EQ(attr(*receipt, "to"), attr(s.stanza, "from"));
    EXPECT_EQ(attr(*receipt, "participant"), attr(s.stanza, "participant"));
    const auto& retry = receipt->GetChildByTag("retry");
    EXPECT_EQ(attr(retry, "count"), std::to_string(*s.count));
    EXPECT_EQ(attr(retry, "id"), s.id);
    // The time in the retry element is that of the original message, not that of the retry.
    EXPECT_EQ(attr(retry, "t"), attr(s.stanza, "t"));
    EXPECT_EQ(attr(retry, "v"), "1");
    // The registration ID travels as four bytes, highest first: 0x01020304 is sent as 1, 2, 3, 4.
    // The bundle check below reads the same number back.
    EXPECT_EQ(receipt->GetChildByTag("registration").ContentBytes()->View().size(), 4u);
    EXPECT_EQ(Bytes(receipt->GetChildByTag("registration").ContentBytes()->View().begin(),
                    receipt->GetChildByTag("registration").ContentBytes()->View().end()),
              (Bytes{1, 2, 3, 4}));
    if (!s.keys) {
      EXPECT_EQ(childTags(*receipt), (std::vector<std::string>{"retry", "registration"}));
      continue;
    }
    // The whole child list is compared, so both the presence of the keys and their place after
    // registration are checked.
    ASSERT_EQ(childTags(*receipt), (std::vector<std::string>{"retry", "registration", "keys"}));
    const auto& keys = receipt->GetChildByTag("keys");
    EXPECT_EQ(childTags(keys),
              (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
    // The bundle in the receipt is one a peer can start a session from.
    auto bundle = nodeToPreKeyBundle(7, *receipt);
    ASSERT_TRUE(bundle) << bundle.error().Message();
    EXPECT_EQ(bundle->IdentityKey, device->IdentityKey.Pub);
    EXPECT_EQ(bundle->RegistrationID, 0x01020304u);
    EXPECT_EQ(bundle->SignedPreKeyPublic, device->SignedPreKey.KeyPair.Pub);
    // A one-time prekey may be absent from a bundle, so its ID is checked before it is used. The
    // key stored under that ID must have the same public half, or the device could not open a
    // session that a peer starts with it.
    ASSERT_TRUE(bundle->PreKeyID);
    auto stored = device->PreKeys->GetPreKey(*bundle->PreKeyID);
    ASSERT_TRUE(stored && *stored) << "the one-time prekey handed out must be ours";
    EXPECT_EQ((*stored)->KeyPair.Pub, *bundle->PreKeyPublic);
    // The device-identity content must be exactly the serialized account that the fixture's
    // constructor saved.
    std::string account;
    device->Account()->SerializeToString(&account);
    const auto di = keys.GetChildByTag("device-identity").ContentBytes()->View();
    EXPECT_EQ(std::string(di.begin(), di.end()), account);
  }
  // Nothing decrypted, so no delivery receipt went out for any of them.
  for (const auto& n2 : svc->Nodes()) {
    if (n2.node.Tag == "receipt") {
      EXPECT_EQ(attr(n2.node, "type"), "retry") << n2.node.XMLString();
    }
  }
}

// Answers to a peer's retry receipt, checked on the stanza the client sends back (the peers'
// decryption of it is checked end to end elsewhere).
class RetryAnswerTest : public ReceiptTest {
 public:
  // Registers the devices that these tests send to: the client's own device 0, alice's devices 0
  // and 3, and a group of both users. Bob gets no account here, so he can serve as a user with no
  // session.
  RetryAnswerTest() {
    peers = std::make_unique<fakewa::Peers>(*svc, *keyServer);
    peers->AddLinkedAccount(ownJID, {0});
    peers->AddAccount(alice.User, {0, 3});
    peers->AddGroup(group, {alice, ownJID.ToNonAD()});
  }
  // The client is destroyed before the peers, so it is no longer running against them while they
  // are taken down.
  ~RetryAnswerTest() override {
    cli.reset();
    peers.reset();
  }

  // The receipt's time, 1700000200, and the retry element's, 1700000150, differ on purpose, so a
  // test can tell which one an answer copies.
  Node retryReceipt(const JID& from, const std::string& id, int count, AttrMap extra = {}) {
    AttrMap attrs{{"from", from}, {"id", id}, {"type", "retry"}, {"t", "1700000200"}};
    // Entries in extra replace the defaults as well as add to them. A plain insert would keep the
    // default for a key that is already present.
    for (auto& [k, v] : extra) attrs.insert_or_assign(k, v);
    return node(
        "receipt", std::move(attrs),
        {node("retry", {{"count", std::to_string(count)}, {"id", id}, {"t", "1700000150"}, {"v", "1"}}),
         bytesNode("registration", Bytes{0, 0, 0, 9})});
  }

  std::unique_ptr<fakewa::Peers> peers;
};

TEST_F(RetryAnswerTest, TheMessageGoesAgainToTheOneDeviceThatAsked) {
  Start();
  proto::Message msg;
  msg.set_conversation("Tagihan Anda sudah terbit");
  auto sent = cli->SendMessage(alice, msg);
  ASSERT_TRUE(sent) << sent.Err.error().Message();
  const auto aliceDevice = types::NewADJID(alice.User, 0, 3);
  // Counted after the send, so a bundle fetched for the first copy is not mistaken for one fetched
  // by the retry.
  const auto bundlesBefore = keyServer->HandedOut(aliceDevice).size();

  ASSERT_TRUE(svc->Push(retryReceipt(aliceDevice, sent.Response.ID, 1)));
  auto answer = Next("message", sent.Response.ID);
  // The first answer may be the original stanza; the retry is the one addressed to the device.
  while (answer && attr(*answer, "to") != aliceDevice.String()) answer = Next("message", sent.Response.ID);
  ASSERT_TRUE(answer);
  EXPECT_EQ(attr(*answer, "type"), "text");
  // This is the time from the retry element, not the 1700000200 of the receipt around it.
  EXPECT_EQ(attr(*answer, "t"), "1700000150");
  EXPECT_EQ(attr(*answer, "device_fanout"), "false");
  const auto& enc = answer->GetChildByTag("enc");
  EXPECT_EQ(attr(enc, "count"), "1");
  // The session is still the one the first copy started: no new bundle was fetched.
  EXPECT_EQ(keyServer->HandedOut(aliceDevice).size(), bundlesBefore);
  // Alice's device has not answered yet, so the session is still unconfirmed and its messages
  // remain prekey messages. The device-identity element goes with them.
  EXPECT_EQ(attr(enc, "type"), "pkmsg");
  EXPECT_EQ(childTags(*answer), (std::vector<std::string>{"enc", "device-identity"}));
  EXPECT_TRUE(Next("ack", sent.Response.ID, "receipt"));

  // A retry receipt for a message nobody holds any more: logged, nothing sent.
  ASSERT_TRUE(svc->Push(retryReceipt(aliceDevice, "3EB0FFFFFFFFFFFFFFFF", 1)));
  EXPECT_TRUE(log->WaitFor(log::Level::Error, "couldn't find message 3EB0FFFFFFFFFFFFFFFF"));
  // Failing to find the message does not hold back the ack.
  EXPECT_TRUE(Next("ack", "3EB0FFFFFFFFFFFFFFFF", "receipt"));
  for (const auto& n : svc->Nodes())
    EXPECT_FALSE(n.node.Tag == "message" && attr(n.node, "id") == "3EB0FFFFFFFFFFFFFFFF");
}

// The cases trace one decision, shouldRecreateSession, through time. Having no session is reason
// enough. With a session, the count must be above 1 and the last recreation over an hour ago.
TEST_F(RetryAnswerTest, ASessionIsRebuiltWhenMissingOrAtMostOnceAnHourForRepeatedRetries) {
  Start();
  auto receiver = ClientInternals::Of(*cli).receiver;
  const auto known = types::NewADJID(alice.User, 0, 3);
  proto::Message msg;
  msg.set_conversation("x");
  // This send gives the client a session with alice's devices. Nothing is sent to bob, so his
  // device stays unknown.
  ASSERT_TRUE(cli->SendMessage(alice, msg));
  const auto unknown = types::NewADJID(bob.User, 0, 1);
  // The cases run in order and depend on each other, because a positive answer starts the hour
  // afresh. The third case does so. After 59 minutes the answer is no, after 2 more (61 in all) it
  // is yes, and the last case follows at once and gets no.
  struct Case {
    JID device;
    int count;
    std::chrono::minutes advance;
    bool want;
    std::string reason;
  } cases[] = {
      {unknown, 1, {}, true, "we don't have a Signal session with them"},
      {known, 1, {}, false, ""},
      {known, 2, {}, true, "retry count > 1 and over an hour since last recreation"},
      {known, 2, std::chrono::minutes(59), false, ""},
      {known, 3, std::chrono::minutes(2), true, "retry count > 1 and over an hour since last recreation"},
      {known, 2, {}, false, ""},
  };
  for (const auto& c : cases) {
    clock->Advance(c.advance);
    // The receiver is called on the client's own loop, not on the test's thread. The case is
    // captured by value, and the wait is limited to five seconds.
    auto got = cli->Io().RunAndWait<std::pair<std::string, bool>>(
        [receiver, c]() -> Task<Result<std::pair<std::string, bool>>> {
          co_return receiver->shouldRecreateSession(c.count, c.device);
        },
        5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, c.want) << c.device << " count " << c.count;
    EXPECT_EQ(got->first, c.reason);
  }
}

// A device that keeps asking (a retry storm) gets one answer per receipt and at most one fresh
// bundle an hour; nothing the client sends starts another round.
TEST_F(RetryAnswerTest, ARetryStormFetchesAtMostOneBundleAnHourAndNeverLoops) {
  Start();
  proto::Message msg;
  msg.set_conversation("Pengingat pembayaran");
  auto sent = cli->SendMessage(alice, msg);
  ASSERT_TRUE(sent) << sent.Err.error().Message();
  const auto aliceDevice = types::NewADJID(alice.User, 0, 3);
  // The baseline is taken after the first send, so the later differences count the fetches caused
  // by retries.
  const auto fetchesBefore = keyServer->HandedOut(aliceDevice).size();
  auto isAnswer = [&](const fakewa::ClientNode& c) {
    if (c.node.Tag != "message" || attr(c.node, "id") != sent.Response.ID ||
        attr(c.node, "to") != aliceDevice.String())
      return false;
    // Retry answers carry the count; the original stanza went to the user, not the device.
    const auto [enc, ok] = c.node.GetOptionalChildByTag("enc");
    return ok && attr(enc, "count") != "<none>";
  };
  // This counts over all recorded nodes, whereas waitAnswers takes them one by one. It can
  // therefore still give the full total at the end.
  auto answers = [&] { return std::ranges::count_if(svc->Nodes(), isAnswer); };
  // Each answer once, in the order they went out.
  auto waitAnswers = [&](int n) {
    // Stops at the first wait that yields nothing and returns the number reached, so a shortfall
    // shows up as a number in the failed check.
    int got = 0;
    while (got < n && svc->WaitForNode(isAnswer)) ++got;
    return got;
  };

  constexpr int kStorm = 40;
  // The counts cycle through 2, 3 and 4. All are above 1, so each receipt would qualify for a new
  // session, and the hourly limit alone keeps the fetches down.
  for (int i = 0; i < kStorm; ++i)
    ASSERT_TRUE(svc->Push(retryReceipt(aliceDevice, sent.Response.ID, 2 + i % 3)));
  EXPECT_EQ(waitAnswers(kStorm), kStorm);
  EXPECT_EQ(keyServer->HandedOut(aliceDevice).size(), fetchesBefore + 1);

  // An hour later the next one may rebuild the session once more.
  clock->Advance(std::chrono::minutes(61));
  // The first of these three finds more than an hour gone and fetches a bundle. That starts a new
  // hour, so the other two are answered without a fetch, giving two in all.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc->Push(retryReceipt(aliceDevice, sent.Response.ID, 4)));
  EXPECT_EQ(waitAnswers(3), 3);
  EXPECT_EQ(keyServer->HandedOut(aliceDevice).size(), fetchesBefore + 2);

  // A last receipt for an unknown message is only logged; once that is seen, the count of
  // answers has not moved on by itself.
  ASSERT_TRUE(svc->Push(retryReceipt(aliceDevice, "3EB0EEEEEEEEEEEEEEEE", 2)));
  EXPECT_TRUE(log->WaitFor(log::Level::Error, "couldn't find message 3EB0EEEEEEEEEEEEEEEE"));
  // 40 answers from the storm and 3 from the later round make 43. A higher number would mean that
  // an answer had set off another one.
  EXPECT_EQ(answers(), kStorm + 3);
}

// Checks the two sources of a message for retry in turn: first the ring of recent messages, then
// the application's hook. With neither able to supply it, the lookup fails with an error.
TEST_F(RetryAnswerTest, TheRingHoldsTheLast256MessagesThenTheApplicationHookIsAsked) {
  Start();
  const auto& parts = ClientInternals::Of(*cli);
  auto sender = parts.sender;
  auto receiver = parts.receiver;
  // The ring and the retry lookup belong to the client's thread.
  auto onClient = [&](std::function<void()> f) {
    ASSERT_TRUE(cli->Io().RunAndWait(
        [f]() -> Task<Status> {
          f();
          co_return Ok();
        },
        5s));
  };
  auto msg = std::make_shared<const proto::Message>();
  onClient([&] {
    // 257 messages, ID0 to ID256, are one more than the ring holds. Just the oldest, ID0, is
    // pushed out, and ID1 is now the oldest one left.
    for (int i = 0; i < 257; ++i) sender->addRecentMessage(alice, "ID" + std::to_string(i), msg);
    EXPECT_EQ(sender->getRecentMessage(alice, "ID0"), nullptr);
    EXPECT_NE(sender->getRecentMessage(alice, "ID1"), nullptr);
    EXPECT_NE(sender->getRecentMessage(alice, "ID256"), nullptr);
  });

  // Chat and Sender are set because the lookup needs them: the chat to find the message, and both
  // to tell the hook who asks and where.
  events::Receipt r;
  r.Chat = alice;
  r.Sender = types::NewADJID(alice.User, 0, 3);
  auto retryFor = [&](const types::MessageID& id) {
    // Starts as an error, so a lookup that never ran cannot pass for a message that was found.
    Result<std::shared_ptr<proto::Message>> out = Error("not run");
    onClient([&] { out = receiver->getMessageForRetry(r, id); });
    return out;
  };
  // No hook is set yet, so an ID that has left the ring cannot be found anywhere.
  auto lost = retryFor("ID0");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "couldn't find message ID0");

  std::vector<std::string> asked;
  cli->SetGetMessageForRetry([&](const JID& requester, const JID& chat, const types::MessageID& id) {
    asked.push_back(requester.String() + " " + chat.String() + " " + id);
    auto m = std::make_shared<proto::Message>();
    m->set_conversation("from the application");
    return m;
  });
  auto found = retryFor("ID0");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->conversation(), "from the application");
  // The hook is asked once, with the full device JID of the requester, then the chat, then the
  // message ID. The earlier lookup left no trace because the hook was not yet set.
  EXPECT_EQ(asked, std::vector<std::string>{r.Sender.String() + " " + alice.String() + " ID0"});
  // A copy: changing it for the retry leaves the ring's message alone.
  auto copy = retryFor("ID5");
  // ID5 is still in the ring, so this result comes from there and not from the hook.
  ASSERT_TRUE(copy);
  (*copy)->set_conversation("changed");
  onClient([&] { EXPECT_EQ(sender->getRecentMessage(alice, "ID5")->conversation(), ""); });
}

TEST_F(RetryAnswerTest, AnOwnDeviceGetsTheMessageWrappedAndAGroupMemberGetsTheSenderKeyAgain) {
  Start();
  // An image is used because it makes the wrapping visible. Sent as it is, it would be a media
  // message, but the wrapped copy goes out as type text with no mediatype.
  proto::Message media;
  auto* img = media.mutable_imagemessage();
  img->set_caption("foto");
  img->set_mimetype("image/png");
  auto sent = cli->SendMessage(alice, media);
  ASSERT_TRUE(sent) << sent.Err.error().Message();
  const auto phone = types::NewADJID(ownJID.User, 0, 0);
  // The receipt comes from the user's own device, so from does not say which chat the message was
  // in. The recipient attribute does, and the answer carries it back.
  ASSERT_TRUE(svc->Push(retryReceipt(phone, sent.Response.ID, 1, {{"recipient", alice}})));
  auto answer = svc->WaitForNode([&](const fakewa::ClientNode& n) {
    return n.node.Tag == "message" && attr(n.node, "to") == phone.String();
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(attr(answer->node, "type"), "text");
  EXPECT_EQ(attr(answer->node, "recipient"), alice.String());
  EXPECT_EQ(attr(answer->node.GetChildByTag("enc"), "mediatype"), "<none>");

  proto::Message text;
  text.set_conversation("halo grup");
  sent = cli->SendMessage(group, text);
  ASSERT_TRUE(sent) << sent.Err.error().Message();
  const auto aliceDevice = types::NewADJID(alice.User, 0, 3);
  // In a group, from is the group itself and participant names the device that asks.
  ASSERT_TRUE(svc->Push(retryReceipt(group, sent.Response.ID, 1, {{"participant", aliceDevice}})));
  // The first group stanza also goes to the group with no single participant, so the participant
  // is what marks the answer.
  answer = svc->WaitForNode([&](const fakewa::ClientNode& n) {
    return n.node.Tag == "message" && attr(n.node, "to") == group.String() &&
           attr(n.node, "participant") == aliceDevice.String();
  });
  ASSERT_TRUE(answer);
  // The answer in a direct chat says device_fanout "false". In a group the attribute is left out,
  // since participant already picks the device.
  EXPECT_EQ(attr(answer->node, "device_fanout"), "<none>");
  EXPECT_EQ(attr(answer->node.GetChildByTag("enc"), "count"), "1");
}

}  // namespace
}  // namespace zindle
