// Sending: what reaches each device through the fake service, whose devices are an independent
// Signal implementation that decrypts every copy, and what the client makes of the
// acknowledgement.
#include "zindle/client/send/send.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>

#include "logged_in.h"
#include "whatsapp/peers.h"
#include "zindle/binary/proto/def.pb.h"

namespace zindle {
namespace {

using binary::Node;
using fakewa::Peers;
using types::JID;

// Plain account addresses, without a device. Where a test means one device, it builds the address
// with NewADJID(user, 0, device), and device 0 is the phone.
const JID alice = types::NewJID("6281111", types::DefaultUserServer);
const JID bob = types::NewJID("6282222", types::DefaultUserServer);
const JID group = types::NewJID("120363000000000001", types::GroupServer);

proto::Message text(std::string s) {
  proto::Message m;
  m.set_conversation(std::move(s));
  return m;
}

// The keys and hashes are fixed filler and nothing is uploaded. These tests care only that the
// fields arrive unchanged and that the message counts as media.
proto::Message image(std::string caption) {
  proto::Message m;
  auto* img = m.mutable_imagemessage();
  img->set_caption(std::move(caption));
  img->set_mimetype("image/png");
  img->set_url("https://mmg.whatsapp.net/x");
  img->set_directpath("/v/t62.7118-24/x");
  img->set_mediakey(std::string(32, 'k'));
  img->set_filesha256(std::string(32, 'p'));
  img->set_fileencsha256(std::string(32, 'c'));
  img->set_filelength(1234);
  return m;
}

// Lists the devices that got a pairwise copy, in stanza order. Each child of `participants` must
// carry a valid `jid`, since the result is dereferenced unchecked.
std::vector<JID> recipientsOf(const Node& stanza) {
  std::vector<JID> out;
  for (const auto& to : stanza.GetChildByTag("participants").GetChildren())
    out.push_back(*to.Attrs.at("jid").AsJID());
  return out;
}

// Lets tests compare recipients without depending on their order. Duplicates disappear in a set,
// so a test that must rule them out also needs a count, as the four encryption types in the first
// test provide.
std::set<std::string> setOf(const std::vector<JID>& jids) {
  std::set<std::string> out;
  for (const auto& j : jids) out.insert(j.String());
  return out;
}

// One entry per copy: "pkmsg" for a copy that also sets up a session. Unlike setOf it keeps
// repeats, so its size is the number of copies.
std::vector<std::string> encTypesOf(const Node& stanza) {
  std::vector<std::string> out;
  for (const auto& to : stanza.GetChildByTag("participants").GetChildren()) {
    out.push_back(to.GetChildByTag("enc").Attrs.at("type").Text());
  }
  return out;
}

// The linked account (this device, its phone and one more linked device), Alice with a phone and
// one linked device, Bob with a phone, and a group of the three.
class SendTest : public testing::LoggedInTest {
 public:
  // The peers are set up here but the client logs in inside each test, so a test can first make
  // the key server fail for certain devices.
  SendTest() {
    peers = std::make_unique<Peers>(*svc, *keyServer);
    peers->AddLinkedAccount(ownJID, {0, 2});
    peers->AddAccount(alice.User, {0, 3});
    peers->AddAccount(bob.User, {0});
    peers->AddGroup(group, {alice, bob, ownJID.ToNonAD()});
    peers->SetAckTime(1700000000);
  }
  // The client is stopped before the peers it exchanges stanzas with are destroyed.
  ~SendTest() override {
    cli.reset();
    peers.reset();
  }

  SendResult Send(const JID& to, const proto::Message& m, std::vector<SendRequestExtra> extra = {}) {
    return cli->SendMessage(to, m, extra);
  }

  // Every device of `users` but this one read message `id` with `want` as its content.
  void ExpectReadBy(const std::vector<JID>& devices, const std::string& id, const proto::Message& want,
                    const JID& chat) {
    for (const auto& d : devices) {
      // The sending device never gets a copy of its own message, so it is dropped here and callers
      // can pass the full device list of an account.
      if (d == ownJID) continue;
      SCOPED_TRACE(d.String());
      auto got = peers->WaitMessage(d, id);
      ASSERT_TRUE(got) << "device never read the message";
      // Generated protobuf messages have no equality operator, so the serialized bytes are
      // compared.
      EXPECT_EQ(got->message.SerializeAsString(), want.SerializeAsString());
      EXPECT_EQ(got->chat, chat);
      EXPECT_EQ(got->sender, ownJID);
    }
  }

  // Uses only the user part of each JID and returns the devices the peers know for it now, so
  // accounts must be added before the call.
  std::vector<JID> allDevices(std::initializer_list<JID> users) {
    std::vector<JID> out;
    for (const auto& u : users) {
      auto d = peers->Devices(u.User);
      out.insert(out.end(), d.begin(), d.end());
    }
    return out;
  }

  // Faults are collected while the devices decrypt, so this belongs at the end of a test, after
  // the deliveries were awaited.
  void ExpectNoFaults() {
    for (const auto& f : peers->Faults()) ADD_FAILURE() << f.device << " " << f.id << ": " << f.what;
  }

  std::unique_ptr<Peers> peers;
};

TEST_F(SendTest, DirectMessageReachesEveryDeviceOfTheRecipientAndOurOtherDevices) {
  LogIn();
  const auto msg = text("Halo Alice, tagihan bulan ini sudah terbit.");
  auto r = Send(alice, msg);
  ASSERT_TRUE(r) << r.Err.error().Message();
  // A generated ID is "3EB0" followed by 16 more characters, 20 in all. The tests that supply
  // their own ID use the same shape.
  EXPECT_EQ(r.Response.ID.size(), 20u);
  EXPECT_EQ(r.Response.ID.substr(0, 4), "3EB0");
  // The time comes from the acknowledgement, which the fixture fixed at 1700000000, and not from
  // the local clock.
  EXPECT_EQ(r.Response.Timestamp, types::Time(std::chrono::seconds(1700000000)));

  ASSERT_TRUE(peers->WaitStanzas(1));
  const auto stanza = peers->Stanzas().at(0);
  EXPECT_EQ(stanza.node.Attrs.at("id").Text(), r.Response.ID);
  EXPECT_EQ(stanza.node.Attrs.at("type").Text(), "text");
  EXPECT_EQ(stanza.node.Attrs.at("to").Text(), alice.String());
  // The participant hash belongs to group messages; the group test below checks its value.
  EXPECT_FALSE(stanza.node.Attrs.contains("phash"));
  // Nobody had a session yet: every copy starts one, so the stanza proves who we are.
  EXPECT_EQ(stanza.childTags, (std::vector<std::string>{"participants", "device-identity"}));
  const auto to = recipientsOf(stanza.node);
  // Two devices of Alice and two of ours make four copies. This device is left out, as it wrote
  // the message.
  const std::vector<JID> want{types::NewADJID(alice.User, 0, 0), types::NewADJID(alice.User, 0, 3),
                              types::NewADJID(ownJID.User, 0, 0), types::NewADJID(ownJID.User, 0, 2)};
  EXPECT_EQ(setOf(to), setOf(want));
  EXPECT_EQ(encTypesOf(stanza.node), std::vector<std::string>(4, "pkmsg"));

  ExpectReadBy(allDevices({alice}), r.Response.ID, msg, alice);
  // Our own devices read the same message, wrapped with whom it was for.
  for (auto own : {types::NewADJID(ownJID.User, 0, 0), types::NewADJID(ownJID.User, 0, 2)}) {
    auto got = peers->WaitMessage(own, r.Response.ID);
    ASSERT_TRUE(got);
    // The wrapper tells our other devices which chat the message belongs to; without it they would
    // see only a message from ourselves.
    EXPECT_EQ(got->destinationJid, alice.String());
    EXPECT_EQ(got->message.SerializeAsString(), msg.SerializeAsString());
  }

  // The sessions exist now, but until a device answers, each copy still carries what the device
  // needs to set up its side. The devices are known: no second lookup.
  const auto second = text("Terima kasih.");
  auto r2 = Send(alice, second);
  ASSERT_TRUE(r2) << r2.Err.error().Message();
  ASSERT_TRUE(peers->WaitStanzas(2));
  const auto stanza2 = peers->Stanzas().at(1);
  EXPECT_EQ(stanza2.childTags, (std::vector<std::string>{"participants", "device-identity"}));
  EXPECT_EQ(encTypesOf(stanza2.node), std::vector<std::string>(4, "pkmsg"));
  // Still one fetch after two sends: the sessions started by the first message are reused, even
  // though the copies are still prekey messages.
  EXPECT_EQ(keyServer->Requests(fakewa::KeyServer::Op::Fetch), 1u);
  ExpectReadBy(allDevices({alice}), r2.Response.ID, second, alice);
  EXPECT_EQ(peers->UsyncRequests(), 1u);
  EXPECT_GT(r2.Response.DebugTimings.PeerEncrypt.count(), 0);
  EXPECT_GT(r2.Response.DebugTimings.Send.count(), 0);
  // A direct message has no member list to look up, so this timing stays at zero.
  EXPECT_EQ(r2.Response.DebugTimings.GetParticipants.count(), 0);
  ExpectNoFaults();
}

TEST_F(SendTest, GroupMessageCarriesTheSenderKeyToEveryMemberDeviceAndTheHashOfThem) {
  LogIn();
  const auto msg = text("Rapat RT jam 19.00");
  auto r = Send(group, msg);
  ASSERT_TRUE(r) << r.Err.error().Message();
  ASSERT_TRUE(peers->WaitStanzas(1));
  const auto stanza = peers->Stanzas().at(0);
  const auto& phash = stanza.node.Attrs.at("phash").Text();
  // The hash is the text "2:" plus eight base64 characters, which gives 10.
  EXPECT_EQ(phash.size(), 10u);
  EXPECT_EQ(phash, peers->GroupHash(group));
  EXPECT_EQ(stanza.childTags, (std::vector<std::string>{"participants", "device-identity", "enc"}));
  // The copy encrypted with the sender key is the last child, as the check above shows, so back()
  // finds it here and for the image below.
  const auto& sk = stanza.node.GetChildren().back();
  EXPECT_EQ(sk.Attrs.at("type").Text(), "skmsg");
  EXPECT_FALSE(sk.Attrs.contains("mediatype"));
  for (const auto& to : stanza.node.GetChildByTag("participants").GetChildren()) {
    // The pairwise copies in a group carry only the sender key, so they must not name a media kind
    // either.
    EXPECT_FALSE(to.GetChildByTag("enc").Attrs.contains("mediatype"));
  }
  ExpectReadBy(allDevices({alice, bob, ownJID.ToNonAD()}), r.Response.ID, msg, group);

  // An image: a media message whose sender-key copy names its kind.
  const auto pic = image("Denah lokasi");
  auto r2 = Send(group, pic);
  ASSERT_TRUE(r2) << r2.Err.error().Message();
  ASSERT_TRUE(peers->WaitStanzas(2));
  const auto stanza2 = peers->Stanzas().at(1);
  EXPECT_EQ(stanza2.node.Attrs.at("type").Text(), "media");
  EXPECT_EQ(stanza2.node.GetChildren().back().Attrs.at("mediatype").Text(), "image");
  ExpectReadBy(allDevices({alice, bob}), r2.Response.ID, pic, group);
  // The second send took the members from the cache, so the server was asked only once.
  EXPECT_EQ(peers->GroupRequests(), 1u);
  ExpectNoFaults();
}

TEST_F(SendTest, MediaToAPersonNamesItsKindOnEveryCopy) {
  LogIn();
  const auto pic = image("Struk");
  auto r = Send(bob, pic);
  ASSERT_TRUE(r) << r.Err.error().Message();
  ASSERT_TRUE(peers->WaitStanzas(1));
  const auto stanza = peers->Stanzas().at(0);
  EXPECT_EQ(stanza.node.Attrs.at("type").Text(), "media");
  // Here each pairwise copy holds the image itself, so each one names the kind. In a group only
  // the shared sender-key copy does.
  for (const auto& to : stanza.node.GetChildByTag("participants").GetChildren()) {
    EXPECT_EQ(to.GetChildByTag("enc").Attrs.at("mediatype").Text(), "image");
  }
  ExpectReadBy(allDevices({bob}), r.Response.ID, pic, bob);
}

TEST_F(SendTest, DevicesWithoutABundleAreSkippedAndTheOthersStillGetTheMessage) {
  const auto failing = types::NewADJID(alice.User, 0, 3);
  const auto missing = types::NewADJID(ownJID.User, 0, 2);
  // The two devices fail in different ways: one gets an error of its own in the answer, the other
  // is missing from it. Both are set before login, and both must lead to the same result, a
  // skipped device and a warning.
  keyServer->FailDevice(failing, 406, "not-acceptable");
  keyServer->Omit(missing);
  LogIn();
  const auto msg = text("Pengingat");
  auto r = Send(alice, msg);
  ASSERT_TRUE(r) << r.Err.error().Message();
  ASSERT_TRUE(peers->WaitStanzas(1));
  const auto to = recipientsOf(peers->Stanzas().at(0).node);
  EXPECT_EQ(setOf(to), setOf({types::NewADJID(alice.User, 0, 0), types::NewADJID(ownJID.User, 0, 0)}));
  ExpectReadBy({types::NewADJID(alice.User, 0, 0)}, r.Response.ID, msg, alice);
  EXPECT_TRUE(log->Has(log::Level::Warn, fmt::format("Failed to fetch prekey for {}", failing)));
  EXPECT_TRUE(log->Has(log::Level::Warn, fmt::format("Failed to fetch prekey for {}", missing)));

  // A failed fetch of the whole batch: nobody new gets a copy, the send still succeeds.
  keyServer->Fail(fakewa::KeyServer::Op::Fetch);
  auto r2 = Send(bob, msg);
  ASSERT_TRUE(r2) << r2.Err.error().Message();
  ASSERT_TRUE(peers->WaitStanzas(2));
  // Our phone has had a session since the first send and needs no fetch. Bob's phone never had one
  // and our device 2 still has none, so a single copy remains.
  EXPECT_EQ(recipientsOf(peers->Stanzas().at(1).node), std::vector<JID>{types::NewADJID(ownJID.User, 0, 0)});
  EXPECT_TRUE(log->Has(log::Level::Warn, "Failed to fetch prekeys for"));
}

TEST_F(SendTest, ChangedIdentityIsTrustedOnlyWhenAutoTrustIsOn) {
  LogIn();
  int identityChanges = 0;
  // The handler runs on another thread, so the counter is changed and read only under `mu`, and
  // `cv` wakes the wait at the end of the test. Changes not marked as implicit are ignored.
  cli->AddEventHandler([&](const events::Event& e) {
    const auto* ic = e.As<events::IdentityChange>();
    if (ic == nullptr || !ic->Implicit) return;
    std::lock_guard lock(mu);
    EXPECT_EQ(ic->JID, types::NewADJID(bob.User, 0, 0));
    ++identityChanges;
    cv.notify_all();
  });
  const auto phone = types::NewADJID(bob.User, 0, 0);
  ASSERT_TRUE(Send(bob, text("satu")));

  // Bob reinstalls; we forget our session with him but keep his old identity.
  const auto address = phone.SignalAddress().String();
  // Deleting the session forces the next send to fetch a bundle. That bundle holds the new
  // identity key, which then meets the old one still in the store.
  auto reinstall = [&] {
    peers->ReinstallDevice(phone);
    ASSERT_TRUE(device->Sessions->DeleteSession(address));
  };
  reinstall();
  cli->SetAutoTrustIdentity(false);
  auto refused = Send(bob, text("dua"));
  // The send succeeds although Bob's phone is left out, because our own devices still get their
  // copies. The missing copy is seen only in the recipients and in the log.
  ASSERT_TRUE(refused) << refused.Err.error().Message();
  ASSERT_TRUE(peers->WaitStanzas(2));
  auto to = recipientsOf(peers->Stanzas().at(1).node);
  EXPECT_EQ(std::ranges::count(to, phone), 0);
  EXPECT_TRUE(log->Has(log::Level::Warn, fmt::format("for {} (retry)", phone)));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(identityChanges, 0);
  }

  cli->SetAutoTrustIdentity(true);
  // No second reinstall is needed: the refused send created no session with Bob's phone, so this
  // one fetches the bundle again and meets the same conflict.
  const auto msg = text("tiga");
  auto trusted = Send(bob, msg);
  ASSERT_TRUE(trusted) << trusted.Err.error().Message();
  ExpectReadBy({phone}, trusted.Response.ID, msg, bob);
  EXPECT_TRUE(log->Has(log::Level::Warn, "clearing stored identity and retrying"));
  // Delivered on the dispatcher thread.
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return identityChanges == 1; }));
}

TEST_F(SendTest, ChangedMemberListDropsTheCachedMembersAndTheNextSendAsksAgain) {
  LogIn();
  // This send fills the member cache. Carol is added afterwards on the server side only, so the
  // client does not know that its list is out of date.
  ASSERT_TRUE(Send(group, text("pertama")));
  const auto carol = types::NewJID("6283333", types::DefaultUserServer);
  peers->AddAccount(carol.User, {0});
  peers->SetMembers(group, {alice, bob, carol, ownJID.ToNonAD()});

  // Sent to the old list: the server's hash differs.
  auto r = Send(group, text("kedua"));
  ASSERT_TRUE(r) << r.Err.error().Message();
  EXPECT_TRUE(log->Has(log::Level::Warn, "Server returned different participant list hash when sending to"));
  // The mismatch only drops the cached list. The message is not sent again and the members are not
  // fetched until the next group send, which raises the count to 2.
  EXPECT_EQ(peers->GroupRequests(), 1u);

  const auto msg = text("ketiga");
  auto r3 = Send(group, msg);
  ASSERT_TRUE(r3) << r3.Err.error().Message();
  EXPECT_EQ(peers->GroupRequests(), 2u);
  ExpectReadBy(peers->Devices(carol.User), r3.Response.ID, msg, group);
  ASSERT_TRUE(peers->WaitStanzas(3));
  // With the fresh list, the hash the client computes agrees again with the one the peers compute
  // for the new members.
  EXPECT_EQ(peers->Stanzas().at(2).node.Attrs.at("phash").Text(), peers->GroupHash(group));
}

TEST_F(SendTest, ConnectionDroppedBeforeTheAcknowledgementResendsTheSameStanzaOnce) {
  LogIn();
  // Set before the send, so that the connection is lost while the client is still waiting for its
  // acknowledgement.
  peers->FaultAcks(Peers::AckFault::Drop());
  const auto msg = text("Jangan lupa bawa KTP");
  auto r = Send(alice, msg);
  ASSERT_TRUE(r) << r.Err.error().Message();
  EXPECT_GT(r.Response.DebugTimings.Retry.count(), 0);
  auto stanzas = peers->Stanzas();
  ASSERT_EQ(stanzas.size(), 2u);
  EXPECT_TRUE(stanzas[1].resend);
  // The resent stanza must be identical, ciphertext included. Encrypting again would move the
  // sessions on and produce a different message under the same ID.
  EXPECT_EQ(stanzas[1].node, stanzas[0].node);
  EXPECT_NE(stanzas[0].conn, stanzas[1].conn);
  EXPECT_EQ(peers->Resends(), 1u);
  for (const auto& d : allDevices({alice})) {
    auto got = peers->Received(d);
    // Both stanzas reached the service, yet each device may read the message only once.
    EXPECT_EQ(std::ranges::count_if(got, [&](const Peers::Delivery& x) { return x.id == r.Response.ID; }), 1)
        << d;
  }
  ExpectNoFaults();
}

TEST_F(SendTest, AcknowledgementErrorFailsTheSendButKeepsItsIDAndTime) {
  LogIn();
  peers->FaultAcks(Peers::AckFault::Error(479));
  // The extra gives the message a fixed ID. The second field marks a peer message and stays false
  // here.
  auto r = Send(alice, text("x"), {SendRequestExtra{"3EB0AAAAAAAAAAAAAAAA", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err.error().Message(), "server returned error 479");
  // The error can be matched by its kind as well as by its text, so callers need not parse the
  // code out of the message.
  EXPECT_TRUE(is(r.Err.error(), ErrServerReturnedError));
  // The ID and the time are filled in even on failure, so a caller can tell which message the
  // error belongs to.
  EXPECT_EQ(r.Response.ID, "3EB0AAAAAAAAAAAAAAAA");
  EXPECT_EQ(r.Response.Timestamp, types::Time(std::chrono::seconds(1700000000)));
}

TEST_F(SendTest, RefusedBeforeAnythingIsSent) {
  LogIn();
  struct Case {
    std::string name;
    JID to;
    std::vector<SendRequestExtra> extra;
    std::string error;
  };
  // Each row breaks one rule and is otherwise acceptable: the first one, for example, has a valid
  // recipient and fails only because two extras are given.
  const std::vector<Case> cases{
      {"TwoExtras", alice, {{}, {}}, "only one extra parameter may be provided to SendMessage"},
      {"DeviceRecipient",
       types::NewADJID(alice.User, 0, 3),
       {},
       "message recipient must be normal (non-AD) JID"},
      {"UnknownServer", types::NewJID("x", "lid"), {}, "can't send message to unknown server lid"},
      {"OtherBroadcastList",
       types::NewJID("123", types::BroadcastServer),
       {},
       "failed to get broadcast list members: sending to non-status broadcast lists is not yet supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.to, text("x"), c.extra);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.Err.error().Message(), c.error);
  }
  EXPECT_TRUE(peers->Stanzas().empty());
  // A refused send must not leave an entry waiting for an acknowledgement that will never come.
  EXPECT_EQ(PendingResponses(), 0u);
}

// The lookup lists no device for a number without an account: nothing may go out for it, not
// even the copies for our own devices, or the send would be acknowledged as if it had arrived.
TEST_F(SendTest, ANumberWithoutAnAccountIsRefusedBeforeAnythingIsEncrypted) {
  LogIn();
  const auto nobody = types::NewJID("6289999", types::DefaultUserServer);
  auto r = Send(nobody, text("Halo?"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.Err.error(), ErrRecipientNotOnWhatsApp)) << r.Err.error().Message();
  EXPECT_EQ(peers->UsyncRequests(), 1u);
  EXPECT_TRUE(peers->Stanzas().empty());
  EXPECT_EQ(keyServer->Requests(fakewa::KeyServer::Op::Fetch), 0u) << "no session was started for anyone";
  for (const auto& own : peers->Devices(ownJID.User)) EXPECT_TRUE(peers->Received(own).empty()) << own;
  EXPECT_EQ(PendingResponses(), 0u);

  // The next message to someone with an account goes as ever, and so does one to our own number,
  // whose devices are all ours.
  const auto msg = text("Halo Bob");
  auto toBob = Send(bob, msg);
  ASSERT_TRUE(toBob) << toBob.Err.error().Message();
  ExpectReadBy(allDevices({bob}), toBob.Response.ID, msg, bob);
  // Our own account also has no recipient devices besides ours, but its lookup does list devices,
  // so it must not be mistaken for a number without an account.
  auto toSelf = Send(ownJID.ToNonAD(), text("Catatan"));
  ASSERT_TRUE(toSelf) << toSelf.Err.error().Message();
  ASSERT_TRUE(peers->WaitStanzas(2));

  // A lookup that fails says so; it is no verdict on the number.
  peers->FailUsync(500, "internal-server-error");
  auto failed = Send(types::NewJID("6287777", types::DefaultUserServer), text("x"));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(is(failed.Err.error(), ErrRecipientNotOnWhatsApp));
  EXPECT_TRUE(failed.Err.error().Message().starts_with("failed to get device list: "))
      << failed.Err.error().Message();
  // The IQ error is still reachable under the added "failed to get device list" text, so callers
  // can read the code, 500 here, and tell a server failure from an unknown number.
  const auto* iq = AsIQError(failed.Err.error());
  ASSERT_NE(iq, nullptr);
  EXPECT_EQ(iq->Code, 500);
  // Only the messages to Bob and to ourselves went out; neither refused send added a stanza.
  EXPECT_EQ(peers->Stanzas().size(), 2u);
  ExpectNoFaults();
}

TEST_F(SendTest, PeerMessageGoesToOurOwnPhoneAloneOverAnExistingSession) {
  LogIn();
  const auto phone = types::NewADJID(ownJID.User, 0, 0);
  proto::Message request;
  request.mutable_protocolmessage()->set_type(proto::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST);

  // No session with the phone yet: a peer message never fetches a bundle.
  auto none = Send(phone, request, {SendRequestExtra{"", true}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.Err.error().Message(),
            fmt::format("failed to encrypt peer message for {}: {}", phone, ErrNoSession.Message()));

  // The order matters: copies for our own devices go along with a message to Alice, and that is
  // how the session with the phone comes to exist. The same request that failed above then
  // succeeds.
  ASSERT_TRUE(Send(alice, text("halo")));  // starts a session with our phone too
  auto r = Send(phone, request, {SendRequestExtra{"", true}});
  ASSERT_TRUE(r) << r.Err.error().Message();
  ASSERT_TRUE(peers->WaitStanzas(2));
  const auto stanza = peers->Stanzas().back();
  EXPECT_EQ(stanza.node.Attrs.at("category").Text(), "peer");
  EXPECT_EQ(stanza.node.Attrs.at("push_priority").Text(), "high");
  EXPECT_EQ(stanza.node.Attrs.at("type").Text(), "text");
  EXPECT_EQ(stanza.node.Attrs.at("to").Text(), phone.String());
  // There is one recipient, so the encrypted part sits directly in the stanza instead of in a
  // `participants` list.
  EXPECT_EQ(stanza.childTags.front(), "enc");
  auto got = peers->WaitMessage(phone, r.Response.ID);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->destinationJid) << "peer messages are not wrapped";
  EXPECT_EQ(got->message.SerializeAsString(), request.SerializeAsString());
  ExpectNoFaults();
}

TEST(SendHelpers, PaddingEndsInOneToFifteenCopiesOfItsLength) {
  const Bytes body{1, 2, 3};
  std::set<std::size_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto p = padMessage(body);
    // The body has 3 bytes and the padding 1 to 15, so the size is between 4 and 18. With a
    // padding of 5, for example, the result has 8 bytes and ends in five bytes of value 5.
    ASSERT_GE(p.size(), 4u);
    ASSERT_LE(p.size(), 18u);
    const auto n = p.back();
    ASSERT_EQ(p.size(), body.size() + n);
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + 3, body.begin()));
    EXPECT_TRUE(std::all_of(p.end() - n, p.end(), [n](std::uint8_t b) { return b == n; }));
    seen.insert(n);
  }
  // The padding length varies from call to call, and with 2000 calls for 15 possible lengths,
  // missing one by chance is practically ruled out when the lengths are equally likely.
  EXPECT_EQ(seen.size(), 15u);
}

TEST(SendHelpers, ParticipantHashIsOrderFreeAndMatchesAHandComputedValue) {
  // The input is deliberately out of order, with 6282 first, so the function has to sort it before
  // hashing.
  const std::vector<JID> devices{types::NewADJID("6282", 0, 3), types::NewADJID("6281", 0, 0),
                                 types::NewADJID("6281", 0, 12)};
  // The device texts in byte order, joined.
  std::string joined = "6281.0:0@s.whatsapp.net6281.0:12@s.whatsapp.net6282.0:3@s.whatsapp.net";
  std::uint8_t d[32];
  SHA256(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size(), d);
  // Only the first 6 of the 32 hash bytes are used. Six bytes become eight base64 characters
  // without padding, and the "2:" prefix brings the text to 10.
  const auto want = "2:" + Base64Encode(ByteView(d, 6));
  EXPECT_EQ(participantListHashV2(devices), want);
  auto reversed = devices;
  std::ranges::reverse(reversed);
  EXPECT_EQ(participantListHashV2(reversed), want);
  EXPECT_EQ(want.size(), 10u);
}

TEST(SendHelpers, MessageTypesFollowTheFirstMatchingRule) {
  struct Case {
    std::string name;
    std::function<void(proto::Message&)> fill;
    // The expected stanza type, media kind and edit attribute. An empty string means that the
    // helper returns nothing for that message.
    std::string type, mediaType, edit;
  };
  const std::vector<Case> cases{
      {"Text", [](auto& m) { m.set_conversation("x"); }, "text", "", ""},
      {"Image", [](auto& m) { m.mutable_imagemessage(); }, "media", "image", ""},
      {"Document", [](auto& m) { m.mutable_documentmessage(); }, "media", "document", ""},
      {"Audio", [](auto& m) { m.mutable_audiomessage(); }, "media", "audio", ""},
      {"VoiceNote", [](auto& m) { m.mutable_audiomessage()->set_ptt(true); }, "media", "ptt", ""},
      {"Video", [](auto& m) { m.mutable_videomessage(); }, "media", "video", ""},
      {"Gif", [](auto& m) { m.mutable_videomessage()->set_gifplayback(true); }, "media", "gif", ""},
      {"LinkPreview", [](auto& m) { m.mutable_extendedtextmessage()->set_title("t"); }, "media", "url", ""},
      {"PlainExtendedText", [](auto& m) { m.mutable_extendedtextmessage()->set_text("t"); }, "text", "", ""},
      {"WrappedImage",
       [](auto& m) { m.mutable_ephemeralmessage()->mutable_message()->mutable_imagemessage(); }, "media",
       "image", ""},
      {"Reaction", [](auto& m) { m.mutable_reactionmessage()->set_text("👍"); }, "reaction", "", ""},
      {"RemovedReaction", [](auto& m) { m.mutable_reactionmessage(); }, "reaction", "", "7"},
      {"Poll", [](auto& m) { m.mutable_pollcreationmessage(); }, "poll", "", ""},
      {"RevokeOwn",
       [](auto& m) {
         // Revoking our own message gives the edit attribute "7", the same value as a reaction
         // with its text removed. Only `fromme` in the key separates this row from the next.
         auto* pm = m.mutable_protocolmessage();
         pm->mutable_key()->set_fromme(true);
         pm->set_type(proto::ProtocolMessage_Type_REVOKE);
       },
       "text", "", "7"},
      {"RevokeOther",
       [](auto& m) {
         auto* pm = m.mutable_protocolmessage();
         // With the key marked as someone else's, the same revoke gives "8" instead.
         pm->mutable_key()->set_fromme(false);
         pm->set_type(proto::ProtocolMessage_Type_REVOKE);
       },
       "text", "", "8"},
      {"Edit",
       [](auto& m) {
         // The edit sits inside a wrapper message, so the helper has to look through it.
         // mutable_key() is called only to make the key present; its fields stay empty.
         auto* pm = m.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
         pm->mutable_key();
         pm->set_type(proto::ProtocolMessage_Type_MESSAGE_EDIT);
         pm->mutable_editedmessage()->set_conversation("y");
       },
       "text", "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Message m;
    // Calling a mutable_ accessor is enough to make a protobuf field present, so rows that set
    // nothing further still count as an image, a document or a poll.
    c.fill(m);
    EXPECT_EQ(getTypeFromMessage(m), c.type);
    EXPECT_EQ(getMediaTypeFromMessage(m), c.mediaType);
    EXPECT_EQ(getEditAttribute(m), c.edit);
  }
}

}  // namespace
}  // namespace zindle
