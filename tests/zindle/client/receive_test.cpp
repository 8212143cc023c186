// Receiving: messages written by the fake's peers (an independent Signal implementation) reach the
// application once each, what cannot be decrypted is asked for again and leaves the stored state
// as it was, and a peer that lost its session gets our message again after its retry receipt.
#include <gtest/gtest.h>
#include <zlib.h>

#include "logged_in.h"
#include "whatsapp/mediahost.h"
#include "whatsapp/peers.h"
#include "whatsapp/test_ca.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/media/media.h"

namespace zindle {
namespace {

using binary::AttrMap;
using binary::Node;
using fakewa::Peers;
using testing::attr;
using types::JID;

const JID alice = types::NewJID("6281111", types::DefaultUserServer);
const JID group = types::NewJID("120363000000000001", types::GroupServer);
// Alice's linked device has number 3, which must be one of the device numbers given to AddAccount
// in the fixture. Most direct messages come from it, because a non-zero number stays visible in
// Info.Sender and in receipt addresses.
const JID aliceDevice = types::NewADJID(alice.User, 0, 3);
// Device 0 is written without a device number on the wire, so events name it as the user.
const JID alicePhone = types::NewADJID(alice.User, 0, 0);
// Expectations about group senders use this plain form, while alicePhone is what the tests pass to
// the peers. Comparing an event or a receipt with alicePhone would mix up the two spellings of
// device 0.
const JID alicePhoneOnWire = alice;

proto::Message text(std::string s) {
  proto::Message m;
  m.set_conversation(std::move(s));
  return m;
}

// The linked account (this device and its phone), Alice with a phone and a linked device, and a
// group of the two accounts. The client uploads its own prekeys at login, so peers start
// sessions with keys it really holds.
class ReceiveTest : public testing::LoggedInTest {
 public:
  // Logging in is left to Start, so a test can still replace the HTTP options or install service
  // answers before the client connects.
  ReceiveTest() {
    keyServer->Hold(ownJID, 0);
    auto account = std::make_shared<proto::ADVSignedDeviceIdentity>();
    account->set_details("account details");
    device->SetAccount(account);
    EXPECT_TRUE(device->Save());
    peers = std::make_unique<Peers>(*svc, *keyServer);
    peers->AddLinkedAccount(ownJID, {0});
    peers->AddAccount(alice.User, {0, 3});
    peers->AddGroup(group, {alice, ownJID.ToNonAD()});
    peers->SetAckTime(1700000000);
  }
  // The client goes first, before the peers it talks to and before the event log. Its handler
  // captures this fixture and writes to `events`, and members of this class are destroyed before
  // those of the base class, which holds `cli`.
  ~ReceiveTest() override {
    cli.reset();
    peers.reset();
  }

  // Tests call this first. Waiting for the upload matters because peers open sessions with the
  // client's uploaded prekeys; a message composed earlier would have no real key to start from.
  void Start() {
    LogIn();
    cli->AddEventHandler([this](const events::Event& e) { events.Add(e); });
    ASSERT_TRUE(keyServer->WaitUploads(1)) << "the client never uploaded its prekeys";
  }

  // Composes the message, pushes it and returns the stanza ID for later matching. It does not wait
  // for the client to handle it, so callers wait on an event or a receipt. A failed push is
  // recorded without stopping the test.
  std::string Send(Peers::Compose c) {
    std::string id;
    auto st = peers->SendToClient(c, &id);
    EXPECT_TRUE(st) << st.error().Message();
    return id;
  }

  // The stored session with `from`, as bytes (empty when there is none).
  Bytes SessionWith(const JID& from) {
    // A failed lookup and an absent session both come back as empty bytes. Tests that compare two
    // snapshots must therefore first check that the earlier one is not empty, or two failed reads
    // would count as equal.
    auto got = device->Sessions->GetSession(from.SignalAddress().String());
    return got && *got ? **got : Bytes{};
  }
  // Sender keys are kept per chat and sending device, so both parts are needed for the lookup. The
  // empty result is as ambiguous as in SessionWith.
  Bytes SenderKeyOf(const JID& chat, const JID& from) {
    auto got = device->SenderKeys->GetSenderKey(chat.String(), from.SignalAddress().String());
    return got && *got ? **got : Bytes{};
  }

  // Matches on both ID and type, because one stanza can get more than one receipt: a corrupted
  // message is first answered with "retry" and, once read, with "inactive".
  bool WaitReceipt(const std::string& id, std::string type) {
    return peers->WaitClientNode(
        [&](const Node& n) { return n.Tag == "receipt" && attr(n, "id") == id && attr(n, "type") == type; });
  }

  // Acknowledgements go out in the background, in the order the stanzas came, and before the
  // receipt for the same stanza: once the client's receipt (or ack) for `lastID` arrived, every
  // earlier acknowledgement has too.
  void ExpectAllAcked(const std::string& lastID) {
    // `lastID` has to be the last stanza the test pushed. With an earlier one, the
    // acknowledgements of later stanzas could still be on their way when the problems are
    // collected.
    ASSERT_TRUE(peers->WaitClientNode(
        [&](const Node& n) { return (n.Tag == "receipt" || n.Tag == "ack") && attr(n, "id") == lastID; }));
    for (const auto& p : peers->AckProblems()) ADD_FAILURE() << p;
    // HasFailure covers the whole test so far, so the dump of acknowledgements and message stanzas
    // also appears when an earlier check failed.
    if (HasFailure()) {
      for (const auto& a : peers->ClientAcks()) std::cerr << "ack: " << a.XMLString() << "\n";
      for (const auto& n : svc->Nodes())
        if (n.node.Tag == "message") std::cerr << "msg: " << n.node.XMLString() << "\n";
    }
  }

  // Held by pointer so that the constructor can prepare the key server and the device first, and
  // the destructor can release it right after the client.
  std::unique_ptr<Peers> peers;
  // The event types listed here are the ones the tests ask for with Of<T>(n). A test that needs
  // another type has to add it to this list.
  testing::EventLog<events::Message, events::UndecryptableMessage, events::IdentityChange, events::PushName,
                    events::HistorySync>
      events;
};

TEST_F(ReceiveTest, DirectAndGroupMessagesReachTheHandlerOnceWithDeliveryReceipts) {
  Start();
  // Only this stanza carries a push name, which is why exactly one PushName event is expected
  // further down.
  auto first = Send({.from = aliceDevice, .message = text("Halo, ini Alice"), .pushName = "Alice"});
  auto second = Send({.from = aliceDevice, .message = text("Pesan kedua")});
  auto inGroup = Send({.from = alicePhone, .message = text("Halo grup"), .group = group});
  auto inGroupAgain = Send({.from = alicePhone, .message = text("Lagi di grup"), .group = group});

  // The group's first stanza carries the sender key in a pairwise part: two events for it.
  auto got = events.Of<events::Message>(5);
  // Two direct messages give one event each, the first group stanza gives two and the second group
  // stanza one: 1 + 1 + 2 + 1 = 5. The size check also guards the indexing below.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Info.ID, first);
  EXPECT_EQ(got[0].Message->conversation(), "Halo, ini Alice");
  EXPECT_EQ(got[0].Info.Chat, alice);
  EXPECT_EQ(got[0].Info.Sender, aliceDevice);
  EXPECT_FALSE(got[0].Info.IsFromMe);
  EXPECT_EQ(got[0].Info.PushName, "Alice");
  EXPECT_EQ(got[1].Message->conversation(), "Pesan kedua");
  EXPECT_EQ(got[2].Info.ID, inGroup);
  // Events 2 and 3 share the ID `inGroup`: first the pairwise part with the sender key, then the
  // text encrypted with that key. The key has to be processed first, or the text could not be
  // read.
  EXPECT_TRUE(got[2].Message->has_senderkeydistributionmessage());
  EXPECT_EQ(got[3].Info.ID, inGroup);
  EXPECT_EQ(got[3].Message->conversation(), "Halo grup");
  EXPECT_TRUE(got[3].Info.IsGroup);
  EXPECT_EQ(got[3].Info.Chat, group);
  EXPECT_EQ(got[3].Info.Sender, alicePhoneOnWire);
  EXPECT_EQ(got[4].Message->conversation(), "Lagi di grup");

  for (const auto& id : {first, second, inGroup, inGroupAgain})
    EXPECT_TRUE(WaitReceipt(id, "inactive")) << id;
  // A direct receipt goes back to the exact sending device, number included. A group receipt goes
  // to the group and names the sender in `participant`.
  for (const auto& r : peers->ClientReceipts()) {
    if (attr(r, "id") == first) {
      EXPECT_EQ(attr(r, "to"), aliceDevice.String());
    }
    if (attr(r, "id") == inGroup) {
      EXPECT_EQ(attr(r, "to"), group.String());
      EXPECT_EQ(attr(r, "participant"), alicePhoneOnWire.String());
    }
  }
  auto names = events.Of<events::PushName>(1);
  ASSERT_EQ(names.size(), 1u);
  // The name belongs to the account, so the event carries the user JID although the message came
  // from device 3.
  EXPECT_EQ(names[0].JID, alice);
  EXPECT_EQ(names[0].NewPushName, "Alice");
  ExpectAllAcked(inGroupAgain);
  // Checked last, after the final stanza is known to be acknowledged, so a late failure event
  // could not slip past.
  EXPECT_TRUE(events.Of<events::UndecryptableMessage>(0).empty());
}

TEST_F(ReceiveTest, ARepeatedOrLateStanzaIsDeliveredOnce) {
  Start();
  Send({.from = aliceDevice, .message = text("pertama")});
  ASSERT_EQ(events.Of<events::Message>(1).size(), 1u);
  // Composing fixes the order of encryption and pushing fixes the order of arrival. "kedua" is
  // encrypted before "ketiga" but arrives after it, so the client has to keep the message key it
  // skipped.
  auto m2 = peers->ComposeMessage({.from = aliceDevice, .message = text("kedua")});
  auto m3 = peers->ComposeMessage({.from = aliceDevice, .message = text("ketiga")});
  ASSERT_TRUE(peers->Push(m3));
  ASSERT_TRUE(peers->Push(m2));
  ASSERT_TRUE(peers->Push(m3));  // the server delivers it again
  ASSERT_TRUE(peers->Push(m2));
  // This is the first group stanza from Alice's phone, so it brings the sender key as well. Its
  // second push must repeat neither the distribution event nor the text.
  auto gm = peers->ComposeMessage({.from = alicePhone, .message = text("grup"), .group = group});
  ASSERT_TRUE(peers->Push(gm));
  ASSERT_TRUE(peers->Push(gm));

  // pertama, ketiga, kedua, then the group's distribution part and its text.
  auto got = events.Of<events::Message>(5);
  // One direct message, two out of order and two events from the group stanza: 1 + 2 + 2 = 5. Four
  // repeats were pushed in the meantime and none may add to that.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].Message->conversation(), "ketiga");
  EXPECT_EQ(got[2].Message->conversation(), "kedua");
  EXPECT_EQ(got[4].Message->conversation(), "grup");
  // Stanzas are handled in order: once a later message is read, the repeats were handled too.
  auto last = Send({.from = aliceDevice, .message = text("penutup")});
  got = events.Of<events::Message>(6);
  ASSERT_EQ(got.size(), 6u);
  // The closing message must land exactly at index 5. A repeat delivered twice would have taken
  // that place.
  EXPECT_EQ(got[5].Message->conversation(), "penutup");
  EXPECT_TRUE(events.Of<events::UndecryptableMessage>(0).empty()) << "a repeat is not a decryption failure";
  // Asking for a repeat again would make the sender encrypt and send a message that was already
  // read.
  for (const auto& r : peers->ClientReceipts()) EXPECT_NE(attr(r, "type"), "retry") << r.XMLString();
  ExpectAllAcked(last);
}

TEST_F(ReceiveTest, ACorruptedMessageChangesNothingStoredAndIsReadAfterTheRetry) {
  Start();
  Send({.from = aliceDevice, .message = text("sesi dibuka")});
  Send({.from = alicePhone, .message = text("kunci grup"), .group = group});
  // One event for the direct message and two for the first group stanza. Waiting for all three
  // ensures that both the session and the sender key exist before they are copied.
  ASSERT_EQ(events.Of<events::Message>(3).size(), 3u);
  const auto session = SessionWith(aliceDevice);
  const auto senderKey = SenderKeyOf(group, alicePhone);
  // The later equality checks prove something only if there was stored state to begin with.
  ASSERT_FALSE(session.empty());
  ASSERT_FALSE(senderKey.empty());

  auto bad = Peers::Corrupt(peers->ComposeMessage({.from = aliceDevice, .message = text("rusak")}));
  ASSERT_TRUE(peers->Push(bad));
  auto badGroup = Peers::Corrupt(
      peers->ComposeMessage({.from = alicePhone, .message = text("rusak grup"), .group = group}));
  ASSERT_TRUE(peers->Push(badGroup));
  auto und = events.Of<events::UndecryptableMessage>(2);
  ASSERT_EQ(und.size(), 2u);
  EXPECT_FALSE(und[0].IsUnavailable);
  EXPECT_FALSE(und[1].IsUnavailable);
  // The retry receipts show that both broken stanzas were fully handled, so the stored bytes are
  // compared after the failed attempts and not before them.
  EXPECT_TRUE(WaitReceipt(attr(bad, "id"), "retry"));
  EXPECT_TRUE(WaitReceipt(attr(badGroup, "id"), "retry"));
  EXPECT_EQ(SessionWith(aliceDevice), session) << "a failed decryption must not move the session";
  EXPECT_EQ(SenderKeyOf(group, alicePhone), senderKey) << "nor the sender key";

  // The sender answers the retry receipt; the message then arrives.
  peers->AnswerRetries(true);
  // Answers are switched on only after the byte comparisons, since a successful resend would move
  // the session. The two earlier broken messages stay unread, so the next Message event is number
  // 4: three from before plus this one.
  auto again = Peers::Corrupt(peers->ComposeMessage({.from = aliceDevice, .message = text("dikirim ulang")}));
  ASSERT_TRUE(peers->Push(again));
  auto got = events.Of<events::Message>(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].Message->conversation(), "dikirim ulang");
  // The resent copy keeps the ID of the stanza that failed, which is how the application sees one
  // message and not two.
  EXPECT_EQ(got[3].Info.ID, attr(again, "id"));
  EXPECT_TRUE(WaitReceipt(attr(again, "id"), "inactive"));
  for (const auto& p : peers->RetryProblems()) ADD_FAILURE() << p;
  ExpectAllAcked(attr(again, "id"));
}

TEST_F(ReceiveTest, APeerThatLostItsSessionGetsOurMessageAgainAfterItsRetryReceipt) {
  Start();
  auto sent = cli->SendMessage(alice, text("Tagihan Anda: Rp 150.000"));
  ASSERT_TRUE(sent) << sent.Err.error().Message();
  // The linked device must have read the first copy before its session is taken away; otherwise
  // the loss could overtake the original delivery.
  ASSERT_TRUE(peers->WaitMessage(aliceDevice, sent.Response.ID));

  // `lose` is the way the device forgets us and `withKeys` says whether its retry receipt carries
  // fresh keys. Both rows ask for the same message, so the client must still be able to find it
  // after answering once.
  struct Case {
    std::string name;
    std::function<void()> lose;
    bool withKeys;
  } cases[] = {
      {"store lost, keys sent", [&] { peers->LoseSession(aliceDevice, ownJID); }, true},
      {"reinstalled with a new identity", [&] { peers->ReinstallDevice(aliceDevice); }, true},
  };
  int identityChanges = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.lose();
    // Both counts are taken after the loss and before the receipt, so anything beyond them is the
    // answer to this round and not left over from the previous one.
    const auto before = peers->Received(aliceDevice).size();
    const auto stanzas = peers->Stanzas().size();
    ASSERT_TRUE(peers->SendRetryReceipt(aliceDevice, sent.Response.ID, 1, c.withKeys));
    ASSERT_TRUE(peers->WaitStanzas(stanzas + 1)) << "no answer to the retry receipt";
    std::optional<Peers::Delivery> retried;
    auto all = peers->Received(aliceDevice);
    // Only a new last delivery that is marked as a retry counts. If none is found, the peers'
    // faults and the client's warnings are printed to show on which side it went wrong.
    if (all.size() > before && all.back().retry) retried = all.back();
    if (!retried) {
      for (const auto& f : peers->Faults()) ADD_FAILURE() << f.device << " " << f.id << ": " << f.what;
    }
    ASSERT_TRUE(retried) << "the device never read the message again\n" << log->Dump(log::Level::Warn);
    EXPECT_EQ(retried->id, sent.Response.ID);
    EXPECT_EQ(retried->message.conversation(), "Tagihan Anda: Rp 150.000");
    // The count sent in the retry receipt, 1, has to come back on the resent copy.
    EXPECT_EQ(retried->retryCount, 1);
    // The device has no usable session any more, so the copy must be a prekey message that sets up
    // a new one.
    EXPECT_EQ(retried->encType, "pkmsg");
    // Losing the store keeps the identity key, while a reinstall makes a new one, so only that row
    // raises an event. The test relies on the case name here: renaming the row changes the
    // expected count.
    if (c.name.starts_with("reinstalled")) ++identityChanges;
  }
  auto changes = events.Of<events::IdentityChange>(identityChanges);
  ASSERT_EQ(changes.size(), static_cast<std::size_t>(identityChanges));
  EXPECT_EQ(changes[0].JID, aliceDevice);
  EXPECT_TRUE(changes[0].Implicit);
  for (const auto& f : peers->Faults()) ADD_FAILURE() << f.device << " " << f.id << ": " << f.what;
}

TEST_F(ReceiveTest, AGroupMessageWithoutItsSenderKeyIsUnavailableAndAskedForWithKeysAtOnce) {
  Start();
  // Without the distribution part the stanza holds only text encrypted with a sender key the
  // client has never seen.
  auto id =
      Send({.from = alicePhone, .message = text("tanpa kunci"), .group = group, .withDistribution = false});
  auto und = events.Of<events::UndecryptableMessage>(1);
  ASSERT_EQ(und.size(), 1u);
  EXPECT_EQ(und[0].Info.ID, id);
  EXPECT_TRUE(und[0].IsUnavailable);
  ASSERT_TRUE(WaitReceipt(id, "retry"));
  for (const auto& r : peers->ClientReceipts()) {
    if (attr(r, "id") != id) continue;
    EXPECT_EQ(attr(r, "to"), group.String());
    EXPECT_EQ(attr(r, "participant"), alicePhoneOnWire.String());
    // The mixed stanza below gets a retry receipt with two children. The third one here is the key
    // bundle, sent at once because nothing in the stanza could open a session.
    EXPECT_EQ(r.GetChildren().size(), 3u) << "keys belong in the first try: " << r.XMLString();
  }
  // With a direct part before it, a missing sender key is an ordinary failure: no keys yet.
  peers->AnswerRetries(false);
  // With retries unanswered, no resent copy can disturb the counts. This message sets up the
  // pairwise session with Alice's phone.
  Send({.from = alicePhone, .message = text("buka sesi")});
  auto mixed = peers->ComposeMessage(
      {.from = alicePhone, .message = text("grup"), .group = group, .withDistribution = false});
  // Put a direct part (a fresh pairwise copy) in front of the skmsg.
  auto direct = peers->ComposeMessage({.from = alicePhone, .message = text("pairwise")});
  std::vector<Node> children;
  children.push_back(direct.GetChildByTag("enc"));
  children.push_back(mixed.GetChildByTag("enc"));
  // Only the children are replaced, so the stanza keeps the ID and addressing of the group
  // message. The pairwise part must stay in front, since the test is about a missing sender key
  // that follows a direct part.
  mixed.Content = std::move(children);
  ASSERT_TRUE(peers->Push(mixed));
  und = events.Of<events::UndecryptableMessage>(2);
  ASSERT_EQ(und.size(), 2u);
  EXPECT_FALSE(und[1].IsUnavailable);
  ASSERT_TRUE(WaitReceipt(attr(mixed, "id"), "retry"));
  for (const auto& r : peers->ClientReceipts()) {
    if (attr(r, "id") == attr(mixed, "id")) {
      EXPECT_EQ(r.GetChildren().size(), 2u) << r.XMLString();
    }
  }
}

TEST_F(ReceiveTest, APeerWithANewIdentityIsTrustedOnlyWhenAutoTrustIsOn) {
  Start();
  // This stores Alice's old identity. Without it there would be nothing for the new key to
  // contradict.
  Send({.from = aliceDevice, .message = text("sebelum")});
  ASSERT_EQ(events.Of<events::Message>(1).size(), 1u);
  peers->ReinstallDevice(aliceDevice);
  cli->SetAutoTrustIdentity(false);
  auto refused = Send({.from = aliceDevice, .message = text("identitas baru")});
  auto und = events.Of<events::UndecryptableMessage>(1);
  ASSERT_EQ(und.size(), 1u);
  EXPECT_EQ(und[0].Info.ID, refused);
  // Refusing the identity still leads to a retry receipt, so the sender learns that the message
  // was not read.
  EXPECT_TRUE(WaitReceipt(refused, "retry"));
  EXPECT_TRUE(log->WaitFor(log::Level::Warn, "failed to decrypt prekey message: untrusted identity key"));

  cli->SetAutoTrustIdentity(true);
  Send({.from = aliceDevice, .message = text("dipercaya")});
  auto got = events.Of<events::Message>(2);
  // The refused message never becomes a Message event, so the second one is the message sent after
  // trust was switched on.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Message->conversation(), "dipercaya");
  auto changes = events.Of<events::IdentityChange>(1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].JID, aliceDevice);
}

TEST_F(ReceiveTest, PartsOfUnknownKindAreSkippedAndOwnDeviceCopiesAreUnwrapped) {
  Start();
  const auto phone = types::NewADJID(ownJID.User, 0, 0);
  // From our phone: a copy of what it sent to Alice, wrapped, and marked as ours.
  auto mine = Send({.from = phone, .message = text("dari HP"), .recipient = alice});
  // A stanza with an enc of a kind nobody knows, and one with no enc at all.
  Node unknown("message", AttrMap{{"from", aliceDevice}, {"id", "3EB0000000000000AAAA"}, {"t", "1700000300"}},
               std::vector<Node>{
                   Node("enc", AttrMap{{"v", "2"}, {"type", "frank"}}, binary::SharedBytes(Bytes{1, 2, 3}))});
  ASSERT_TRUE(peers->Push(unknown));
  // This one is pushed last on purpose. Its acknowledgement, awaited below, shows that the stanza
  // of unknown type was handled too, which gives meaning to the checks that nothing happened.
  Node empty("message", AttrMap{{"from", aliceDevice}, {"id", "3EB0000000000000BBBB"}, {"t", "1700000301"}});
  ASSERT_TRUE(peers->Push(empty));

  auto got = events.Of<events::Message>(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Info.ID, mine);
  EXPECT_TRUE(got[0].Info.IsFromMe);
  EXPECT_EQ(got[0].Info.Chat, alice);
  EXPECT_EQ(got[0].Message->conversation(), "dari HP");
  // Message holds the unwrapped content while RawMessage keeps the wrapper, so the application can
  // still see how the copy arrived.
  EXPECT_TRUE(got[0].RawMessage->has_devicesentmessage());
  ASSERT_TRUE(got[0].Info.DeviceSentMeta);
  EXPECT_EQ(got[0].Info.DeviceSentMeta->DestinationJID, alice.String());
  EXPECT_TRUE(WaitReceipt(mine, "sender"));
  for (const auto& r : peers->ClientReceipts()) {
    if (attr(r, "id") == mine) {
      EXPECT_EQ(attr(r, "recipient"), ownJID.ToNonAD().String());
    }
  }
  EXPECT_TRUE(log->WaitFor(log::Level::Warn, "Unhandled encrypted message (type frank)"));
  ASSERT_TRUE(peers->WaitClientNode(
      [](const Node& n) { return n.Tag == "ack" && attr(n, "id") == "3EB0000000000000BBBB"; }));
  EXPECT_TRUE(events.Of<events::UndecryptableMessage>(0).empty());
  for (const auto& r : peers->ClientReceipts()) {
    EXPECT_NE(attr(r, "id"), "3EB0000000000000AAAA") << "nothing was read, so nothing is confirmed";
    EXPECT_NE(attr(r, "id"), "3EB0000000000000BBBB");
  }
  ExpectAllAcked("3EB0000000000000BBBB");
}

// The phone's history arrives as notices pointing at encrypted, compressed blobs on the media
// hosts; each is fetched in turn and its names, message secrets and privacy tokens are stored.
TEST_F(ReceiveTest, HistoryNoticesAreDownloadedInOrderAndTheirContentStored) {
  fakewa::MediaHost media;
  media.Install(*svc);
  http::HttpOptions ho;
  // The client must accept the fake host's certificate, which comes from the test CA. This has to
  // be set before Start, as the client is running afterwards.
  ho.extraCaPem = fakewa::TestCA::Shared().CertPem();
  options.http = std::make_shared<const http::HttpClient>(ho);
  Start();

  const JID bob = types::NewJID("6282222", types::DefaultUserServer);
  proto::HistorySync names;
  names.set_synctype(proto::HistorySync_HistorySyncType_PUSH_NAME);
  auto* pn = names.add_pushnames();
  pn->set_id(bob.String());
  pn->set_pushname("Bob Santoso");
  proto::HistorySync recent;
  recent.set_synctype(proto::HistorySync_HistorySyncType_RECENT);
  recent.set_chunkorder(2);
  auto* conv = recent.add_conversations();
  conv->set_id(bob.String());
  conv->set_tctoken("token-bytes");
  conv->set_tctokentimestamp(1700000000);
  auto* wmi = conv->add_messages()->mutable_message();
  wmi->mutable_key()->set_id("3EB0SECRET");
  // Not sent by us in a one-to-one chat means that Bob is the sender, so the secret is looked up
  // below with Bob as both chat and sender.
  wmi->mutable_key()->set_fromme(false);
  wmi->set_messagesecret(std::string(32, 's'));

  const std::string mediaKey(32, 'k');
  // Builds a notice the way the phone would: serialize, compress, encrypt, put the blob on the
  // media host, then describe it with its path, key and hashes.
  auto notice = [&](const proto::HistorySync& h) {
    const auto raw = h.SerializeAsString();
    // compressBound gives the largest size the result can need. compress then writes the real size
    // to `n`, and the buffer is cut down to it before encryption.
    Bytes packed(compressBound(raw.size()));
    uLongf n = packed.size();
    EXPECT_EQ(compress(packed.data(), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size()), Z_OK);
    packed.resize(n);
    auto blob = encryptMedia(packed, Bytes(mediaKey.begin(), mediaKey.end()), MediaHistory);
    EXPECT_TRUE(blob);
    proto::Message m;
    auto* pm = m.mutable_protocolmessage();
    pm->set_type(proto::ProtocolMessage_Type_HISTORY_SYNC_NOTIFICATION);
    auto* hs = pm->mutable_historysyncnotification();
    hs->set_directpath(media.Put(Bytes(blob->Blob.begin(), blob->Blob.end()), "md-msg-hist"));
    hs->set_mediakey(mediaKey);
    hs->set_filesha256(std::string(blob->Hashes.FileSHA256.begin(), blob->Hashes.FileSHA256.end()));
    hs->set_fileencsha256(std::string(blob->Hashes.FileEncSHA256.begin(), blob->Hashes.FileEncSHA256.end()));
    // The length is that of the compressed bytes, which are what was encrypted, and not that of
    // the serialized message.
    hs->set_filelength(packed.size());
    hs->set_synctype(proto::HistorySyncNotification_HistorySyncType(h.synctype()));
    return m;
  };
  const auto phone = types::NewADJID(ownJID.User, 0, 0);
  Send({.from = phone, .message = notice(names)});
  Send({.from = phone, .message = notice(recent)});

  auto got = events.Of<events::HistorySync>(2);
  ASSERT_EQ(got.size(), 2u) << log->Dump(log::Level::Warn);
  // The push names were sent first and the recent chunk second, so the order of events shows that
  // the notices were worked through in turn.
  EXPECT_EQ(got[0].Data->synctype(), proto::HistorySync_HistorySyncType_PUSH_NAME);
  EXPECT_EQ(got[1].Data->chunkorder(), 2u);
  // Stored on the client's thread after the event went out: wait for the log line.
  ASSERT_TRUE(log->WaitFor(log::Level::Info, "Stored 1 privacy tokens from history sync"));
  // The name came in the first blob and the awaited log line belongs to the second, so both have
  // been processed by now.
  EXPECT_EQ(device->Contacts->GetContact(bob)->PushName, "Bob Santoso");
  auto secret = device->MsgSecrets->GetMessageSecret(bob, bob, "3EB0SECRET");
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ(**secret, Bytes(32, 's'));
  auto token = device->PrivacyTokens->GetPrivacyToken(bob);
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->Token, Bytes({'t', 'o', 'k', 'e', 'n', '-', 'b', 'y', 't', 'e', 's'}));
  EXPECT_EQ(media.Problems(), std::vector<std::string>{});
}

TEST_F(ReceiveTest, AHistoryNoticeWhoseDownloadFailsIsConfirmedAndLogged) {
  svc->SetIQ("w:m", fakewa::IQAnswer::With([](const Node& req) -> std::optional<Node> {
               // The only media host on offer is port 1 on the loopback address, where no test
               // server was set up, so the download fails without leaving the machine.
               Node conn("media_conn",
                         AttrMap{{"auth", "x"}, {"ttl", "300"}, {"auth_ttl", "300"}, {"max_buckets", "1"}},
                         std::vector<Node>{Node("host", AttrMap{{"hostname", "127.0.0.1:1"}})});
               return fakewa::nodes::IQResult(req, std::vector<Node>{conn});
             }));
  Start();
  proto::Message notice;
  auto* pm = notice.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage_Type_HISTORY_SYNC_NOTIFICATION);
  auto* hs = pm->mutable_historysyncnotification();
  hs->set_directpath("/v/t62.15575-24/history");
  hs->set_mediakey(std::string(32, 'k'));
  hs->set_fileencsha256(std::string(32, 'e'));
  hs->set_filesha256(std::string(32, 'f'));
  hs->set_synctype(proto::HistorySyncNotification_HistorySyncType_RECENT);
  auto id = Send({.from = types::NewADJID(ownJID.User, 0, 0), .message = notice});
  // The notice itself was decrypted, so it is confirmed with its own receipt type whether or not
  // the blob can be fetched.
  EXPECT_TRUE(WaitReceipt(id, "hist_sync"));
  EXPECT_TRUE(
      log->WaitFor(log::Level::Error, "Failed to download history sync data", std::chrono::seconds(30)));
  ASSERT_EQ(events.Of<events::Message>(1).size(), 1u);
}

}  // namespace
}  // namespace zindle
