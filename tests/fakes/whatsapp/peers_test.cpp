// The fake's receiving side, fed with stanzas that an independent Signal sender builds here, so
// the fake is checked without the client library.
#include "whatsapp/peers.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "peer/peer.h"

namespace zindle::fakewa {
namespace {

using namespace std::chrono_literals;

// The last argument of NewADJID is the device number. kSelf, the device under test, is device 7 of
// the account whose phone is device 0 and whose other linked device is 3, so these three must stay
// in step with AddLinkedAccount(kSelf, {0, 3}) in the fixture.
const types::JID kSelf = types::NewADJID("15550001111", 0, 7);
const types::JID kOwnPhone = types::NewADJID("15550001111", 0, 0);
const types::JID kOwnLinked = types::NewADJID("15550001111", 0, 3);
// kBob is the user without a device, the form used for chats and group members; the two constants
// below name his devices. The fake names the phone on the wire by this user JID, which is why
// later checks compare the phone's "from" or "participant" with kBob and not with kBobPhone.
const types::JID kBob = types::NewJID("15550002222", types::DefaultUserServer);
const types::JID kBobPhone = types::NewADJID("15550002222", 0, 0);
const types::JID kBobLinked = types::NewADJID("15550002222", 0, 1);
const types::JID kGroup = types::NewJID("120363000000000001", types::GroupServer);

// A missing attribute and an empty one both come back as "", so a test that cares about absence
// has to ask Attrs.contains instead.
std::string attr(const binary::Node& n, std::string_view key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? "" : it->second.Text();
}

Bytes serialize(const proto::Message& m) {
  auto s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// Appends n bytes that each hold the value n, so the reader learns from the last byte how many to
// strip: with the default, five bytes of 05. Reader::read accepts 1 to 15, so n has to stay in
// that range for a message meant to be readable.
Bytes padded(Bytes b, std::uint8_t n = 5) {
  b.insert(b.end(), n, n);
  return b;
}

proto::Message text(std::string s) {
  proto::Message m;
  m.set_conversation(std::move(s));
  return m;
}

// Builds the copy that the sender's own other devices get of a direct message: the real message
// sits inside, next to the text of the chat it went to. A device of another user must get the bare
// message instead; the faulty copies test checks both mix-ups.
proto::Message sentTo(const types::JID& chat, const proto::Message& m) {
  proto::Message w;
  w.mutable_devicesentmessage()->set_destinationjid(chat.String());
  *w.mutable_devicesentmessage()->mutable_message() = m;
  return w;
}

// The attributes in `extra` replace the defaults and do not merely add to them. The "enc version
// 1" case relies on it: passing {"v", "1"} has to overwrite the "2" set here.
binary::Node enc(std::string type, ByteView data, binary::AttrMap extra = {}) {
  binary::AttrMap a{{"v", "2"}, {"type", std::move(type)}};
  for (auto& [k, v] : extra) a.insert_or_assign(k, v);
  return binary::Node("enc", std::move(a), binary::SharedBytes::Copy(data));
}

// "to" is stored as a JID value, not as text. `extra` is applied last and wins, which is how the
// group tests add their "phash".
binary::Node message(std::string id, const types::JID& chat, std::vector<binary::Node> children,
                     binary::AttrMap extra = {}) {
  binary::AttrMap a{{"id", std::move(id)}, {"type", "text"}, {"to", chat}};
  for (auto& [k, v] : extra) a.insert_or_assign(k, v);
  return binary::Node("message", std::move(a), std::move(children));
}

// May be empty: a group stanza whose sender key is handed to nobody still carries this node, just
// without any <to>.
binary::Node participants(std::vector<binary::Node> tos) {
  return binary::Node("participants", {}, std::move(tos));
}

// The device under test, played by the independent library: it starts sessions from the bundles
// the fake's devices hand out.
class Sender {
 public:
  // Holds a reference only, so a Sender must not outlive the Peers it was built with.
  explicit Sender(Peers& peers) : peers_(peers) {}

  // The <to> of one pairwise copy carrying `plaintext` exactly (padding included).
  binary::Node copy(const types::JID& device, ByteView plaintext, binary::AttrMap extra = {}) {
    signal::ProtocolAddress addr{device.User, device.Device};
    // insert() reports true only the first time an address is seen, so a bundle is taken and a
    // session started once for each device, and later copies go on with that session. The set is
    // not told when a device is reinstalled; ReinstalledDeviceCannotReadTheOldSession uses this to
    // encrypt on a stale session.
    if (sessions_.insert(addr.String()).second) {
      EXPECT_EQ(peer.ProcessBundle(addr, peers_.Bundle(device)), 0);
    }
    signal::peer::Encrypted out;
    EXPECT_EQ(peer.Encrypt(addr, plaintext, out), 0);
    // The library decides between the two types: it marks a message as a prekey message until it
    // has read something on the session. The tests do not let this sender read anything, so its
    // copies go out as "pkmsg".
    return binary::Node("to", {{"jid", device}},
                        std::vector<binary::Node>{enc(out.preKey ? "pkmsg" : "msg", out.serialized, extra)});
  }
  // The usual way to make a copy: valid padding of five bytes is added here. Cases that need
  // broken padding call the overload above with exact bytes.
  binary::Node copy(const types::JID& device, const proto::Message& m, binary::AttrMap extra = {}) {
    return copy(device, padded(serialize(m)), std::move(extra));
  }

  signal::peer::Peer peer{4242};

 private:
  Peers& peers_;
  std::set<std::string> sessions_;
};

// The members are built in the order they are declared and destroyed in reverse, and each needs
// the ones before it: the key server takes the service, the peers take both, and the sender takes
// bundles from the peers. Moving a declaration would pass a reference to an object that is not
// built yet.
class PeersTest : public ::testing::Test {
 protected:
  PeersTest() {
    // Gives peers to the own devices 0 and 3. kSelf gets none, because the test itself plays that
    // device, so an own account delivers to two readers although it has three devices.
    peers.AddLinkedAccount(kSelf, {0, 3});
    peers.AddAccount(kBob.User, {0, 1});
    // A fixed time lets the tests compare an ack's "t" exactly. The same value has to come back as
    // the message time in retry receipts for messages acknowledged here.
    peers.SetAckTime(1700000123);
  }

  // Faults pile up for the whole test, so checks filter by stanza id. That gives a case in a loop
  // its own faults and none from earlier cases.
  std::vector<Peers::Fault> faultsOf(const std::string& id) const {
    std::vector<Peers::Fault> out;
    for (auto& f : peers.Faults()) {
      if (f.id == id) out.push_back(f);
    }
    return out;
  }

  Service svc;
  KeyServer keys{svc};
  Peers peers{svc, keys};
  Sender sender{peers};
};

// Encrypts four separate copies, one for each device that has a peer, and calls Deliver directly,
// so no connection is involved. Bob's devices get the bare message and the own devices the wrapped
// one; all four must yield the same inner message.
TEST_F(PeersTest, DirectMessageIsReadOnceByEveryDeviceAndOwnDevicesSeeTheWrapper) {
  const auto m = text("hello Bob");
  auto stanza = message(
      "3EB0AAAA", kBob,
      {participants({sender.copy(kBobPhone, m, {{"mediatype", "image"}}), sender.copy(kBobLinked, m),
                     sender.copy(kOwnPhone, sentTo(kBob, m)), sender.copy(kOwnLinked, sentTo(kBob, m))}),
       binary::Node("device-identity", {}, binary::SharedBytes::Copy(Bytes{1, 2, 3}))});

  // The connection number is made up here; it is only recorded, and the end of the test checks
  // that the second delivery is listed under its own number, 2.
  auto out = peers.Deliver(stanza, kSelf, 1);
  ASSERT_TRUE(out.ack);
  EXPECT_FALSE(out.drop);
  EXPECT_EQ(out.ack->Tag, "ack");
  EXPECT_EQ(attr(*out.ack, "class"), "message");
  EXPECT_EQ(attr(*out.ack, "id"), "3EB0AAAA");
  EXPECT_EQ(attr(*out.ack, "t"), "1700000123");
  EXPECT_EQ(attr(*out.ack, "from"), kBob.String());
  // The tests treat a "phash" in an ack as the sign that the sender used a stale device list, so
  // its absence is part of a good ack, as is that of "error".
  EXPECT_FALSE(out.ack->Attrs.contains("phash"));
  EXPECT_FALSE(out.ack->Attrs.contains("error"));
  EXPECT_TRUE(peers.Faults().empty()) << peers.Faults()[0].what;

  for (const auto& device : {kBobPhone, kBobLinked, kOwnPhone, kOwnLinked}) {
    SCOPED_TRACE(device.String());
    auto d = peers.WaitMessage(device, "3EB0AAAA");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->message.conversation(), "hello Bob");
    EXPECT_EQ(d->encType, "pkmsg");
    EXPECT_FALSE(d->viaSkmsg);
    EXPECT_EQ(d->sender, kSelf);
    EXPECT_EQ(d->chat, kBob);
    // Delivery::message is already the inner message for own devices, so the text check above is
    // the same for everyone. What tells the copies apart is the wrapper's destination, present for
    // the own account and absent for Bob.
    const bool own = device.User == kSelf.User;
    EXPECT_EQ(d->destinationJid, own ? std::optional<std::string>(kBob.String()) : std::nullopt);
  }
  // Only the phone's copy was built with this attribute, so finding it here shows that the
  // attributes are recorded from the device's own "enc".
  EXPECT_EQ(peers.Received(kBobPhone)[0].encAttrs.at("mediatype").Text(), "image");

  // The same stanza again (a re-send after a lost ack): acknowledged, read by nobody twice. The
  // ratchet would refuse the replay, so a second attempt would show up as a fault.
  auto again = peers.Deliver(stanza, kSelf, 2);
  ASSERT_TRUE(again.ack);
  EXPECT_EQ(peers.Resends(), 1u);
  EXPECT_TRUE(peers.Faults().empty()) << peers.Faults()[0].what;
  for (const auto& device : {kBobPhone, kBobLinked, kOwnPhone, kOwnLinked})
    EXPECT_EQ(peers.Received(device).size(), 1u);

  ASSERT_TRUE(peers.WaitStanzas(2));
  // Both deliveries are on record, in the order they came, although only the first was read. The
  // repeated id is what marks the second as a resend.
  auto recorded = peers.Stanzas();
  EXPECT_EQ(recorded[0].childTags, (std::vector<std::string>{"participants", "device-identity"}));
  EXPECT_FALSE(recorded[0].resend);
  EXPECT_TRUE(recorded[1].resend);
  EXPECT_EQ(recorded[1].conn, 2u);
}

// What the fake must catch in a direct message, one fault per copy.
TEST_F(PeersTest, FaultyCopiesAreReportedForTheirDevice) {
  const auto m = text("x");
  struct Case {
    const char* name;
    // Run inside the loop, not while the table is built, so each copy is encrypted at its own turn
    // and a failure in the encryption is reported under the name of its case.
    std::function<binary::Node()> copy;
    types::JID device;
    // A part of the expected text, searched for in Fault::what, so the rest of the wording may
    // change without breaking the case.
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"pad length 0",
       [&] {
         // The last byte says how many bytes of padding there are, and 0 is not a valid count even
         // though the message in front of it is intact.
         auto b = serialize(m);
         b.push_back(0);
         return sender.copy(kBobPhone, b);
       },
       kBobPhone, "bad padding"},
      {"pad bytes differ",
       [&] {
         // The last byte claims three bytes of padding, but the last three are 2, 3, 3. A check
         // that looked at the last byte alone would accept this one.
         auto b = serialize(m);
         b.insert(b.end(), {9, 2, 3, 3});
         return sender.copy(kBobPhone, b);
       },
       kBobPhone, "bad padding"},
      {"pad longer than the plaintext",
       [&] {
         // Three bytes in all whose last one claims four bytes of padding, so stripping it would
         // reach in front of the buffer.
         return sender.copy(kBobPhone, Bytes{4, 4, 4});
       },
       kBobPhone, "bad padding"},
      {"own device unwrapped", [&] { return sender.copy(kOwnPhone, m); }, kOwnPhone,
       "without a deviceSentMessage"},
      {"wrapper to another user", [&] { return sender.copy(kBobLinked, sentTo(kBob, m)); }, kBobLinked,
       "another user's device got a deviceSentMessage"},
      {"wrapper for another chat", [&] { return sender.copy(kOwnLinked, sentTo(kGroup, m)); }, kOwnLinked,
       "deviceSentMessage for"},
      {"enc version 1",
       [&] {
         return sender.copy(kBobLinked, m, {{"v", "1"}});
       },
       kBobLinked, "not \"2\""},
      {"not a Message",
       [&] {
         // The padding is right here, so the failure has to come from parsing: what is left is ff
         // ff, a protobuf tag that is cut off because both bytes say that another one follows.
         return sender.copy(kBobLinked, padded(Bytes{0xff, 0xff}));
       },
       kBobLinked, "not a Message"},
      {"copy for the sender",
       [&] {
         // The content is no Signal message at all, yet exactly one fault is expected and it is
         // about the address. So the address has to be judged before any decryption is tried.
         return binary::Node("to", {{"jid", kSelf}}, std::vector<binary::Node>{enc("msg", Bytes{1})});
       },
       kSelf, "sending device itself"},
      {"unknown device",
       [&] {
         return binary::Node("to", {{"jid", types::NewADJID(kBob.User, 0, 9)}},
                             std::vector<binary::Node>{enc("msg", Bytes{1})});
       },
       types::NewADJID(kBob.User, 0, 9), "does not exist"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives 3EB0F000, 3EB0F001 and so on. The ids have to differ: a repeated one would count as a
    // resend, which the devices do not read again, and the case would find no fault.
    const auto id = fmt::format("3EB0F{:03}", n++);
    auto out = peers.Deliver(message(id, kBob, {participants({c.copy()})}), kSelf);
    // A copy that cannot be read does not stop the stanza from being acknowledged; the fault is
    // recorded beside the ack.
    EXPECT_TRUE(out.ack);
    auto faults = faultsOf(id);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].device, c.device);
    EXPECT_NE(faults[0].what.find(c.fault), std::string::npos) << faults[0].what;
  }
}

// Goes through the life of a sender key: it is handed to every device in pairwise copies and used
// for one "skmsg", then used again after a member left, and last used towards a member who never
// got it. The three stanzas share one sender key, so their order matters.
TEST_F(PeersTest, GroupMessageIsReadByEveryMemberDeviceThroughTheSenderKey) {
  peers.AddGroup(kGroup, {kSelf.ToNonAD(), kBob});
  // A sender key belongs to one group and one sending device. Readers look it up under the same
  // pair, so the group text and the device here must match the stanza's "to" and the sender given
  // to Deliver.
  const signal::SenderKeyName name{kGroup.String(), {kSelf.User, kSelf.Device}};
  Bytes dist;
  // The distribution is created before anything is encrypted, so it covers the first group message
  // as well as those after it.
  ASSERT_EQ(sender.peer.CreateDistribution(name, dist), 0);
  proto::Message skdm;
  skdm.mutable_senderkeydistributionmessage()->set_groupid(kGroup.String());
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::string(dist.begin(), dist.end()));

  // Builds one pairwise copy of the sender key for each given device and encrypts the content once
  // for all of them. The "skmsg" goes after the participants, because a device needs the key
  // before it can read it, and the fake reports a stanza where it is not last.
  auto groupStanza = [&](std::string id, std::vector<types::JID> devices, std::string phash) {
    std::vector<binary::Node> tos;
    for (const auto& d : devices) tos.push_back(sender.copy(d, skdm));
    Bytes sk;
    // Fifteen is the longest padding that Reader::read accepts, so this covers the upper end of
    // the range while most other messages use five.
    EXPECT_EQ(sender.peer.GroupEncrypt(name, padded(serialize(text("to all")), 15), sk), 0);
    return message(std::move(id), kGroup,
                   {participants(std::move(tos)), enc("skmsg", sk, {{"mediatype", "image"}})},
                   {{"phash", std::move(phash)}});
  };

  // Taken from the fake before the send, as an up-to-date client would have it. When it matches
  // the member devices the ack has no "phash"; the second stanza below sends this same value again
  // after it has gone stale.
  const auto hash = peers.GroupHash(kGroup);
  auto out =
      peers.Deliver(groupStanza("3EB0G1", {kBobPhone, kBobLinked, kOwnPhone, kOwnLinked}, hash), kSelf);
  ASSERT_TRUE(out.ack);
  EXPECT_FALSE(out.ack->Attrs.contains("phash"));
  EXPECT_TRUE(peers.Faults().empty()) << peers.Faults()[0].what;
  for (const auto& device : {kBobPhone, kBobLinked, kOwnPhone, kOwnLinked}) {
    SCOPED_TRACE(device.String());
    auto d = peers.WaitMessage(device, "3EB0G1");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->viaSkmsg);
    EXPECT_EQ(d->encType, "skmsg");
    EXPECT_EQ(d->encAttrs.at("mediatype").Text(), "image");
    EXPECT_EQ(d->message.conversation(), "to all");
    auto all = peers.Received(device);
    // One delivery for the pairwise copy that brought the key and one for the content. WaitMessage
    // skips the first of them for a group, so it returned the "skmsg" one above.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].message.has_senderkeydistributionmessage());
  }

  // Bob left: the client's stale hash is answered with the current one, and Bob's devices,
  // neither members nor addressed, read nothing.
  peers.SetMembers(kGroup, {kSelf.ToNonAD()});
  // Computed anew because Bob's two devices no longer count. Without the check that it differs
  // from the old hash, the stale hash would not be stale and the ack would prove nothing.
  const auto newHash = peers.GroupHash(kGroup);
  ASSERT_NE(newHash, hash);
  out = peers.Deliver(groupStanza("3EB0G2", {kOwnPhone, kOwnLinked}, hash), kSelf);
  ASSERT_TRUE(out.ack);
  EXPECT_EQ(attr(*out.ack, "phash"), newHash);
  EXPECT_TRUE(peers.WaitMessage(kOwnLinked, "3EB0G2"));
  // Still the two deliveries of the first stanza, so nothing of the second one reached him.
  EXPECT_EQ(peers.Received(kBobPhone).size(), 2u);
  EXPECT_TRUE(peers.Faults().empty()) << peers.Faults()[0].what;

  // The sender key message must come last; a member device that never got the key cannot read it.
  Bytes sk;
  ASSERT_EQ(sender.peer.GroupEncrypt(name, padded(serialize(text("late"))), sk), 0);
  // The new member is named before the account exists; what matters is that both are in place when
  // the stanza is delivered. Its phone has never been given the sender key, while the own devices
  // still have it.
  peers.SetMembers(kGroup, {kSelf.ToNonAD(), types::NewJID("15550003333", types::DefaultUserServer)});
  peers.AddAccount("15550003333", {0});
  peers.Deliver(message("3EB0G3", kGroup, {enc("skmsg", sk), participants({})}), kSelf);
  // Keeps the first 24 characters of each fault, which is exactly the length of both texts
  // expected below, so the details that follow are ignored. The set also makes the order of the
  // faults irrelevant.
  std::set<std::string> faults;
  for (const auto& f : faultsOf("3EB0G3")) faults.insert(f.what.substr(0, 24));
  EXPECT_EQ(faults, (std::set<std::string>{"the skmsg enc is not the", "decrypting the skmsg fai"}));
}

// Receipts for what the client sent: each recipient device that read the message answers once,
// read receipts only from users who have them on, never from the own account's devices.
TEST_F(PeersTest, RecipientsDevicesAnswerWithDeliveryAndReadReceipts) {
  const types::JID carol = types::NewADJID("15550003333", 0, 0);
  peers.AddAccount(carol.User, {0});
  peers.AddGroup(kGroup, {kSelf.ToNonAD(), kBob, carol.ToNonAD()});
  peers.SetReceipts(kBob.User, {.read = true});
  peers.SetReceipts(carol.User, {.read = false});
  // The own account is given the habit on purpose. With it set, the lack of receipts from own
  // devices below shows the rule itself and not just a missing habit.
  peers.SetReceipts(kSelf.User, {.read = true});
  // A device other than the phone is named as on the wire.
  const std::string linked = kBobLinked.String();
  // Turns each receipt into "id from participant type" and sorts the lines, so the order of the
  // receipts does not matter. Missing attributes leave empty places: a direct delivery receipt,
  // with neither participant nor type, ends in two spaces. The time is not part of the line but
  // must be there.
  auto summary = [](const std::vector<binary::Node>& receipts) {
    std::vector<std::string> out;
    for (const auto& r : receipts) {
      out.push_back(fmt::format("{} {} {} {}", attr(r, "id"), attr(r, "from"), attr(r, "participant"),
                                attr(r, "type")));
      EXPECT_FALSE(attr(r, "t").empty());
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  const auto m = text("hello Bob");
  auto direct = message("3EB0R1", kBob,
                        {participants({sender.copy(kBobPhone, m), sender.copy(kBobLinked, m),
                                       sender.copy(kOwnPhone, sentTo(kBob, m))})});
  auto out = peers.Deliver(direct, kSelf);
  ASSERT_TRUE(out.ack);
  EXPECT_FALSE(out.receiptsFirst);
  // Two devices of Bob, each with a delivery and a read receipt, make four. The own phone read its
  // copy as well but is not in the list.
  EXPECT_EQ(summary(out.receipts),
            (std::vector<std::string>{"3EB0R1 " + linked + "  ", "3EB0R1 " + linked + "  read",
                                      "3EB0R1 15550002222@s.whatsapp.net  ",
                                      "3EB0R1 15550002222@s.whatsapp.net  read"}));
  // A re-send is read by nobody again, so nobody answers again.
  EXPECT_TRUE(peers.Deliver(direct, kSelf).receipts.empty());

  peers.ReceiptsBeforeAck(true);
  const signal::SenderKeyName name{kGroup.String(), {kSelf.User, kSelf.Device}};
  Bytes dist, sk;
  ASSERT_EQ(sender.peer.CreateDistribution(name, dist), 0);
  proto::Message skdm;
  skdm.mutable_senderkeydistributionmessage()->set_groupid(kGroup.String());
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::string(dist.begin(), dist.end()));
  ASSERT_EQ(sender.peer.GroupEncrypt(name, padded(serialize(text("to all")), 15), sk), 0);
  auto group = message(
      "3EB0R2", kGroup,
      {participants({sender.copy(kBobPhone, skdm), sender.copy(kBobLinked, skdm), sender.copy(carol, skdm),
                     sender.copy(kOwnPhone, skdm), sender.copy(kOwnLinked, skdm)}),
       enc("skmsg", sk)},
      {{"phash", peers.GroupHash(kGroup)}});
  out = peers.Deliver(group, kSelf);
  EXPECT_TRUE(out.receiptsFirst);
  // In a group the chat is in "from" and the reading device in "participant". Bob's two devices
  // give four lines; the last member has read receipts off and gives a single one without a type,
  // which makes five.
  EXPECT_EQ(summary(out.receipts), (std::vector<std::string>{
                                       "3EB0R2 120363000000000001@g.us " + linked + " ",
                                       "3EB0R2 120363000000000001@g.us " + linked + " read",
                                       "3EB0R2 120363000000000001@g.us 15550002222@s.whatsapp.net ",
                                       "3EB0R2 120363000000000001@g.us 15550002222@s.whatsapp.net read",
                                       "3EB0R2 120363000000000001@g.us 15550003333@s.whatsapp.net ",
                                   }));
  EXPECT_TRUE(peers.Faults().empty()) << peers.Faults()[0].what;
}

TEST_F(PeersTest, ParticipantHashMatchesAWorkedExample) {
  // python3: "2:" + base64(sha256("".join(sorted(texts))).digest()[:6]), padding stripped.
  struct Case {
    std::vector<types::JID> devices;
    std::string hash;
  };
  // The first list is deliberately not in sorted order, so the case holds only if the texts are
  // sorted before hashing. Six bytes make exactly eight base64 characters, so each hash is "2:"
  // and eight more; an empty list has a hash too.
  const std::vector<Case> cases = {
      {{kBobLinked, kSelf, kOwnPhone, kBobPhone, kOwnLinked}, "2:11SSh9U4"},
      {{kOwnPhone}, "2:QrBd9lE9"},
      {{}, "2:47DEQpj8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Peers::ParticipantHash(c.devices), c.hash);
  // Two members expand to the five devices of the first case: Bob's 0 and 1 and the own 0, 3 and
  // 7. So the group's hash includes the sending device, although that device gets no copy, and the
  // order of the members has no effect.
  peers.AddGroup(kGroup, {kBob, kSelf.ToNonAD()});
  EXPECT_EQ(peers.GroupHash(kGroup), "2:11SSh9U4");
}

TEST_F(PeersTest, LookupsAnswerWithDevicesAndGroupsAndTheirFaults) {
  // Builds a complete lookup in which only the context and the users vary, so a refusal can be put
  // down to the context alone.
  auto usync = [](std::string context, std::vector<types::JID> users) {
    std::vector<binary::Node> list;
    for (auto& u : users) list.emplace_back("user", binary::AttrMap{{"jid", u}});
    return binary::Node(
        "iq", {{"id", "u1"}, {"xmlns", "usync"}, {"type", "get"}, {"to", types::ServerJID}},
        std::vector<binary::Node>{binary::Node(
            "usync",
            {{"sid", "s1"},
             {"mode", "query"},
             {"last", "true"},
             {"index", "0"},
             {"context", std::move(context)}},
            std::vector<binary::Node>{
                binary::Node("query", {},
                             std::vector<binary::Node>{binary::Node("devices", {{"version", "2"}})}),
                binary::Node("list", {}, std::move(list))})});
  };
  const auto unknown = types::NewJID("15559999999", types::DefaultUserServer);

  auto a = peers.Answer(usync("message", {kBob, unknown}), kSelf);
  ASSERT_TRUE(a);
  EXPECT_EQ(attr(*a, "type"), "result");
  // The boolean tells a missing node from an empty one. The test needs the difference again
  // further down, where the answer has a "usync" but no "list".
  auto [list, ok] = a->GetOptionalChildByTag("usync", "list");
  ASSERT_TRUE(ok);
  auto users = list.GetChildren();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(attr(users[0], "jid"), kBob.String());
  std::vector<std::string> ids;
  for (const auto& d : users[0].GetChildByTag("devices", "device-list").GetChildren())
    ids.push_back(attr(d, "id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1"}));
  // A user nobody registered is still listed, with no devices, instead of being left out or
  // failing the whole lookup.
  EXPECT_TRUE(users[1].GetChildByTag("devices", "device-list").GetChildren().empty());

  // A context other than "message" makes the request malformed: it is answered with 400 and its
  // reason is kept in Refusals.
  a = peers.Answer(usync("interactive", {kBob}), kSelf);
  EXPECT_EQ(attr(a->GetChildByTag("error"), "code"), "400");
  ASSERT_EQ(peers.Refusals().size(), 1u);
  peers.FailUsync(503, "service-unavailable");
  EXPECT_EQ(attr(peers.Answer(usync("message", {kBob}), kSelf)->GetChildByTag("error"), "code"), "503");
  // Takes the place of the failure set above without HealUsync in between. The answer is then a
  // normal result that just lacks the list.
  peers.AnswerUsyncWithoutList();
  a = peers.Answer(usync("message", {kBob}), kSelf);
  EXPECT_EQ(attr(*a, "type"), "result");
  EXPECT_FALSE(a->GetOptionalChildByTag("usync", "list").second);
  // All four lookups count as requests, but the malformed one is missing from the queries, which
  // leaves three. The two that were made to fail are in both, since the requests themselves were
  // well formed.
  EXPECT_EQ(peers.UsyncRequests(), 4u);
  EXPECT_EQ(peers.UsyncQueries(), (std::vector<std::vector<types::JID>>{{kBob, unknown}, {kBob}, {kBob}}));

  auto groupIQ = [](const types::JID& group) {
    return binary::Node("iq", {{"id", "g1"}, {"xmlns", "w:g2"}, {"type", "get"}, {"to", group}},
                        std::vector<binary::Node>{binary::Node("query", {{"request", "interactive"}})});
  };
  peers.AddGroup(kGroup, {kBob, kSelf.ToNonAD()}, "Friends");
  // The device under test is not a member of this group, so asking for it gives 403. A group that
  // was never added gives 404.
  peers.AddGroup(types::NewJID("120363000000000002", types::GroupServer), {kBob});
  a = peers.Answer(groupIQ(kGroup), kSelf);
  auto [group, found] = a->GetOptionalChildByTag("group");
  ASSERT_TRUE(found);
  EXPECT_EQ(attr(group, "id"), kGroup.User);
  EXPECT_EQ(attr(group, "subject"), "Friends");
  EXPECT_EQ(attr(group, "creator"), kBob.String());
  std::vector<std::string> members;
  for (const auto& p : group.GetChildren()) members.push_back(attr(p, "jid") + "/" + attr(p, "type"));
  // The first member given to AddGroup is the creator and comes out as "superadmin"; a plain
  // member has no type, which leaves nothing after the slash.
  EXPECT_EQ(members,
            (std::vector<std::string>{kBob.String() + "/superadmin", kSelf.ToNonAD().String() + "/"}));

  const std::pair<types::JID, std::string> refused[] = {
      {types::NewJID("120363000000000002", types::GroupServer), "403"},
      {types::NewJID("120363000000000009", types::GroupServer), "404"},
  };
  for (const auto& [g, code] : refused)
    EXPECT_EQ(attr(peers.Answer(groupIQ(g), kSelf)->GetChildByTag("error"), "code"), code);
  EXPECT_EQ(peers.GroupRequests(), 3u);
}

// Faults queue up and each lasts its count; skipping decryption still records and acks.
TEST_F(PeersTest, AckFaultsApplyInOrderToTheNextStanzas) {
  // Nothing is decrypted from here on, so the test sees the acks alone. The copies are still
  // properly encrypted, which keeps the stanzas well formed.
  peers.SkipDecryption(true);
  peers.FaultAcks(Peers::AckFault::Error(479), 2);
  peers.FaultAcks(Peers::AckFault::Drop());
  peers.FaultAcks(Peers::AckFault::Silent());
  peers.FaultAcks(Peers::AckFault::WrongHash());
  std::vector<std::string> seen;
  // The queue holds 2 + 1 + 1 + 1 = 5 faults, so the sixth stanza shows that acks are normal again
  // once the queue is empty.
  for (int i = 0; i < 6; ++i) {
    auto out = peers.Deliver(
        message(fmt::format("3EB0C{}", i), kBob, {participants({sender.copy(kBobPhone, text("c"))})}), kSelf);
    // Drop is looked at first, because a dropped stanza has no ack either and would otherwise be
    // called silent.
    std::string what = out.drop ? "drop" : !out.ack ? "silent" : "ack";
    if (out.ack && out.ack->Attrs.contains("error")) what += " error=" + attr(*out.ack, "error");
    if (out.ack && out.ack->Attrs.contains("phash")) what += " phash";
    seen.push_back(what);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ack error=479", "ack error=479", "drop", "silent", "ack phash",
                                            "ack"}));
  EXPECT_EQ(peers.Stanzas().size(), 6u);
  EXPECT_TRUE(peers.Received(kBobPhone).empty());
}

TEST_F(PeersTest, ReinstalledDeviceCannotReadTheOldSession) {
  peers.Deliver(message("3EB0R1", kBob, {participants({sender.copy(kBobLinked, text("before"))})}), kSelf);
  ASSERT_TRUE(peers.WaitMessage(kBobLinked, "3EB0R1"));
  // The identity is read from a bundle, since that is where a sender learns it. The check after
  // the reinstall must find a different one, or the stale session below would fail for some other
  // reason.
  const auto oldIdentity = peers.Bundle(kBobLinked).IdentityKey;

  peers.ReinstallDevice(kBobLinked);
  EXPECT_NE(peers.Bundle(kBobLinked).IdentityKey, oldIdentity);
  // The sender still has this address among its sessions, so it takes no new bundle and encrypts
  // for the keys the device had before. The device no longer knows that session, hence the one
  // fault.
  peers.Deliver(message("3EB0R2", kBob, {participants({sender.copy(kBobLinked, text("stale"))})}), kSelf);
  ASSERT_EQ(faultsOf("3EB0R2").size(), 1u);

  // A sender that trusts the new identity (as the client may after its identity check) gets through.
  Sender fresh{peers};
  // The new sender has no sessions yet, so its first copy takes a bundle with the new identity and
  // the device can read it.
  peers.Deliver(message("3EB0R3", kBob, {participants({fresh.copy(kBobLinked, text("after"))})}), kSelf);
  auto d = peers.WaitMessage(kBobLinked, "3EB0R3");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message.conversation(), "after");
}

// ---- the peers writing to the device under test ------------------------------------------------

std::optional<types::JID> jidOf(const binary::Node& n, std::string_view key) {
  // An attribute may hold a JID as such or as text, and both are accepted, so tests can compare
  // values without caring which form the stanza used. A missing attribute and a text that is no
  // JID both give nullopt.
  auto it = n.Attrs.find(key);
  if (it == n.Attrs.end()) return std::nullopt;
  if (const auto* j = it->second.AsJID()) return *j;
  auto parsed = types::ParseJID(it->second.Text());
  return parsed ? std::optional(*parsed) : std::nullopt;
}

// A node that holds children, or nothing, gives an empty result, so callers that index into it
// should know what the node holds.
Bytes contentOf(const binary::Node& n) {
  const auto* b = n.ContentBytes();
  return b == nullptr ? Bytes{} : b->ToBytes();
}

std::vector<std::string> tagsOf(const binary::Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.GetChildren()) out.push_back(c.Tag);
  return out;
}

// The lowest byte goes last: be(7, 4) is 00 00 00 07 and be(1, 3) is 00 00 01. Bits above n bytes
// are dropped. n must be 4 at most, because shifting a 32-bit value by 32 or more is undefined.
Bytes be(std::uint32_t v, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// The reverse of be() for up to four bytes, so 00 00 01 gives 1. From a longer input only the last
// four bytes would remain.
std::uint32_t fromBE(const Bytes& b) {
  std::uint32_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

// The device under test for what the peers write, played by the independent library: it uploads
// keys as the client would and reads stanzas as the client would, from their attributes.
class Reader {
 public:
  // The number of one-time prekeys the key server starts with. The tests watch KeyServer::Held
  // fall from 5 by one for each session a peer starts from the upload.
  static constexpr std::uint32_t kUploaded = 5;

  explicit Reader(KeyServer& keys) {
    KeyServer::Upload u;
    u.device = kSelf;
    u.registrationID = peer.RegistrationID();
    u.identity = peer.IdentityPublic();
    for (std::uint32_t id = 1; id <= kUploaded; ++id) {
      // Each round makes a new one-time prekey, ids 1 to 5, next to the same signed prekey with id
      // 1. That is why the bundle of the last round can supply the signed part of the upload for
      // all of them.
      signed_ = peer.MakeBundleReusingSignedPreKey(1, id);
      // Here keys:: is the namespace although the parameter has the same name: a name in front of
      // :: is looked up among namespaces and types only.
      keys::PreKey k;
      k.KeyID = id;
      // Only public halves go into the upload. The private ones stay in `peer`, which needs them
      // to read the first message of a session.
      k.KeyPair.Pub = *signed_.PreKeyPublic;
      u.keys.push_back(k);
    }
    u.signedPreKey.KeyID = signed_.SignedPreKeyID;
    u.signedPreKey.KeyPair.Pub = signed_.SignedPreKeyPublic;
    u.signedPreKey.Signature = signed_.SignedPreKeySignature;
    u.accepted = true;
    keys.AddUpload(std::move(u));
  }

  // The message in child `index` of `stanza` (every child when none is given), decrypted for the
  // sender its attributes name and unpadded; a sender key distribution is taken in on the way.
  Result<proto::Message> read(const binary::Node& stanza, std::size_t index) {
    // In a direct chat "from" is the sender itself. In a group "from" is the group and the sending
    // device is in "participant", and sessions and sender keys both belong to the device, so the
    // right one has to be picked before decrypting.
    const auto from = jidOf(stanza, "from");
    if (!from) return Error("no from");
    const bool group = from->Server == types::GroupServer;
    const auto sender = group ? jidOf(stanza, "participant") : from;
    if (!sender) return Error("no participant");
    const signal::ProtocolAddress addr{sender->User, sender->Device};
    const auto& enc = stanza.GetChildren()[index];
    const auto type = attr(enc, "type");
    Bytes plain;
    int rc = 0;
    // A sender key message is looked up by group and sending device, the others by device alone.
    // The flag in the pairwise call tells the library whether to expect a prekey message, which
    // may start a session.
    if (type == "skmsg") {
      rc = peer.GroupDecrypt({from->String(), addr}, contentOf(enc), plain);
    } else {
      rc = peer.Decrypt(addr, {type == "pkmsg", contentOf(enc)}, plain);
    }
    if (rc != 0) return Error(fmt::format("decrypting the {} failed ({})", type, rc));
    // An empty plaintext counts as 0 and is refused by n < 1. The test against the size has to
    // come before the loop over the last n bytes, since otherwise the subtraction could step in
    // front of the buffer.
    const std::size_t n = plain.empty() ? 0 : plain.back();
    if (n < 1 || n > 15 || n > plain.size() ||
        !std::all_of(plain.end() - static_cast<std::ptrdiff_t>(n), plain.end(),
                     [&](auto x) { return x == n; }))
      return Error("bad padding");
    proto::Message m;
    if (!m.ParseFromArray(plain.data(), static_cast<int>(plain.size() - n))) return Error("not a Message");
    // Taken in before returning, so a "skmsg" that follows in the same stanza can be read. The key
    // is filed under the group named in the message and the device that sent it, the same pair the
    // "skmsg" branch uses.
    if (m.has_senderkeydistributionmessage()) {
      const auto& d = m.senderkeydistributionmessage().axolotlsenderkeydistributionmessage();
      if (peer.ProcessDistribution({m.senderkeydistributionmessage().groupid(), addr}, AsBytes(d)) != 0)
        return Error("bad sender key distribution");
    }
    return m;
  }
  std::vector<Result<proto::Message>> read(const binary::Node& stanza) {
    std::vector<Result<proto::Message>> out;
    // Goes through the children in order, which matters: the pairwise part brings the sender key
    // that the "skmsg" after it needs. A failed part does not end the loop; its error takes its
    // place in the result.
    for (std::size_t i = 0; i < stanza.GetChildren().size(); ++i) out.push_back(read(stanza, i));
    return out;
  }

  // The client's own message to one peer device on the session it has, as the service gets it.
  binary::Node write(const std::string& id, const types::JID& device, const proto::Message& m) {
    signal::peer::Encrypted out;
    // Needs a session with the device, either from reading one of its prekey messages or from a
    // bundle processed beforehand; otherwise the encryption fails and the test with it.
    EXPECT_EQ(peer.Encrypt({device.User, device.Device}, padded(serialize(m)), out), 0);
    // The stanza is addressed to the user, while the exact device is named in the <to> inside, so
    // a message for a linked device looks like any other direct message.
    return message(id, device.ToNonAD(),
                   {participants({binary::Node(
                       "to", {{"jid", device}},
                       std::vector<binary::Node>{enc(out.preKey ? "pkmsg" : "msg", out.serialized)})})});
  }

  // The client's retry receipt for `stanza`, with a fresh bundle in "keys" when `keyID` is given.
  binary::Node retryReceipt(const binary::Node& stanza, int count, std::optional<std::uint32_t> keyID) {
    // Sent back to wherever the stanza came from. "participant" and "recipient" are copied only
    // when the stanza has them, because RetryProblems reports a recipient the message did not
    // have. The stanza must have a valid "from".
    binary::AttrMap a{{"id", attr(stanza, "id")}, {"type", "retry"}, {"to", *jidOf(stanza, "from")}};
    if (auto p = jidOf(stanza, "participant")) a.insert_or_assign("participant", *p);
    if (auto r = jidOf(stanza, "recipient")) a.insert_or_assign("recipient", *r);
    std::vector<binary::Node> children{binary::Node("retry", {{"count", std::to_string(count)},
                                                              {"id", attr(stanza, "id")},
                                                              {"t", attr(stanza, "t")},
                                                              {"v", "1"}}),
                                       bytes("registration", be(peer.RegistrationID(), 4))};
    if (keyID) {
      // Uses a new one-time prekey but the signed prekey 1 of the upload again, so the identity
      // and the signed prekey in the receipt agree with what the key server was given.
      auto b = peer.MakeBundleReusingSignedPreKey(1, *keyID);
      children.emplace_back("keys", binary::AttrMap{},
                            std::vector<binary::Node>{
                                bytes("type", Bytes{5}), bytes("identity", b.IdentityKey),
                                binary::Node("key", {},
                                             std::vector<binary::Node>{bytes("id", be(*keyID, 3)),
                                                                       bytes("value", *b.PreKeyPublic)}),
                                binary::Node("skey", {},
                                             std::vector<binary::Node>{
                                                 bytes("id", be(1, 3)), bytes("value", b.SignedPreKeyPublic),
                                                 bytes("signature", b.SignedPreKeySignature)}),
                                bytes("device-identity", Bytes{0x0a, 0x01, 0x00})});
    }
    return binary::Node("receipt", std::move(a), std::move(children));
  }

  signal::peer::Peer peer{0x2bad};

 private:
  static binary::Node bytes(std::string tag, ByteView b) {
    return binary::Node(std::move(tag), {}, binary::SharedBytes::Copy(b));
  }
  signal::PreKeyBundle signed_;
};

// The order of the tests matters. A resent group message can carry both a sender key and its text;
// it is shown as the text, and only a message with nothing but the key is shown as a sender key.
// Errors become text too, so a failed comparison prints the reason.
std::string contentText(const Result<proto::Message>& m) {
  if (!m) return "error: " + m.error().Message();
  if (m->has_imagemessage()) return "image: " + m->imagemessage().caption();
  if (m->has_devicesentmessage())
    return fmt::format("to {}: {}", m->devicesentmessage().destinationjid(),
                       m->devicesentmessage().message().conversation());
  if (m->has_senderkeydistributionmessage() && !m->has_conversation())
    return "sender key for " + m->senderkeydistributionmessage().groupid();
  return m->conversation();
}

// Gives one "tag:type" for each child, so a single comparison checks the number of parts, their
// order and how they were encrypted.
std::vector<std::string> encTypes(const binary::Node& stanza) {
  std::vector<std::string> out;
  for (const auto& c : stanza.GetChildren()) out.push_back(c.Tag + ":" + attr(c, "type"));
  return out;
}

TEST_F(PeersTest, ComposedDirectMessagesReadInAnyOrderAndSpendOneUploadedKeyPerSession) {
  Reader client{keys};
  ASSERT_EQ(keys.Held(kSelf), 5);
  proto::Message image;
  image.mutable_imagemessage()->set_caption("look");
  auto first =
      peers.ComposeMessage({.from = kBobLinked, .message = text("one"), .pushName = "Bob", .t = 1700000001});
  auto second = peers.ComposeMessage({.from = kBobLinked, .message = image});
  // Two messages were composed, but both belong to the one session started by the first, so the
  // count went from 5 to 4 and not to 3.
  EXPECT_EQ(keys.Held(kSelf), 4);

  EXPECT_EQ(first.Tag, "message");
  EXPECT_EQ(jidOf(first, "from"), kBobLinked);
  EXPECT_TRUE(std::regex_match(attr(first, "id"), std::regex("3EB0[0-9A-F]{16}"))) << attr(first, "id");
  EXPECT_NE(attr(first, "id"), attr(second, "id"));
  EXPECT_EQ(attr(first, "t"), "1700000001");
  // No time was given for this message, so it has the current one; a minute of tolerance keeps a
  // slow run from failing.
  EXPECT_NEAR(std::stoll(attr(second, "t")), std::time(nullptr), 60);
  EXPECT_EQ(attr(first, "type"), "text");
  EXPECT_EQ(attr(second, "type"), "media");
  EXPECT_EQ(attr(first, "notify"), "Bob");
  EXPECT_FALSE(second.Attrs.contains("notify"));
  EXPECT_FALSE(first.Attrs.contains("recipient"));
  EXPECT_EQ(encTypes(first), (std::vector<std::string>{"enc:pkmsg"}));
  EXPECT_EQ(attr(first.GetChildren()[0], "v"), "2");
  EXPECT_FALSE(first.GetChildren()[0].Attrs.contains("mediatype"));
  EXPECT_EQ(attr(second.GetChildren()[0], "mediatype"), "image");

  // Out of order, as pushed in reverse.
  EXPECT_EQ(contentText(client.read(second, 0)), "image: look");
  // The later message was read first. Reading it made the ratchet skip ahead, and the key of the
  // skipped message is kept, so the earlier one can still be read.
  EXPECT_EQ(contentText(client.read(first, 0)), "one");

  // Once the peer read the client on that session, it stops sending prekey messages.
  peers.Deliver(client.write("3EB0D1", kBobLinked, text("got it")), kSelf);
  ASSERT_TRUE(peers.WaitMessage(kBobLinked, "3EB0D1"));
  auto third = peers.ComposeMessage({.from = kBobLinked, .message = text("three")});
  EXPECT_EQ(encTypes(third), (std::vector<std::string>{"enc:msg"}));
  EXPECT_EQ(contentText(client.read(third, 0)), "three");

  // The phone is named by its user JID; its session takes another key.
  auto phone = peers.ComposeMessage({.from = kBobPhone, .message = text("from the phone")});
  EXPECT_EQ(jidOf(phone, "from"), kBob);
  EXPECT_EQ(contentText(client.read(phone, 0)), "from the phone");
  // Sessions belong to devices, so Bob's phone starts one of its own and uses up a second key:
  // from 4 to 3. The own phone does the same below and leaves 2.
  EXPECT_EQ(keys.Held(kSelf), 3);

  // The own phone tells the linked device what it sent to Bob.
  auto own = peers.ComposeMessage({.from = kOwnPhone, .message = text("hi Bob"), .recipient = kBob});
  EXPECT_EQ(jidOf(own, "recipient"), kBob);
  EXPECT_EQ(contentText(client.read(own, 0)), "to " + kBob.String() + ": hi Bob");
  EXPECT_EQ(keys.Held(kSelf), 2);

  // Device 9 was never registered, and an unknown sender is an error of the caller, reported by an
  // exception and not as a fault.
  EXPECT_THROW(peers.ComposeMessage({.from = types::NewADJID(kBob.User, 0, 9), .message = text("?")}),
               std::invalid_argument);
  EXPECT_TRUE(peers.Faults().empty()) << peers.Faults()[0].what;
}

TEST_F(PeersTest, ComposedGroupMessagesHandTheSenderKeyOverOnce) {
  Reader client{keys};
  peers.AddGroup(kGroup, {kBob, kSelf.ToNonAD()});
  auto first = peers.ComposeMessage(
      {.from = kBobPhone, .message = text("hi all"), .group = kGroup, .pushName = "Bob"});
  EXPECT_EQ(jidOf(first, "from"), kGroup);
  EXPECT_EQ(jidOf(first, "participant"), kBob);
  EXPECT_EQ(attr(first, "notify"), "Bob");
  EXPECT_EQ(encTypes(first), (std::vector<std::string>{"enc:pkmsg", "enc:skmsg"}));
  auto read = client.read(first);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(contentText(read[0]), "sender key for " + kGroup.String());
  EXPECT_EQ(contentText(read[1]), "hi all");

  proto::Message image;
  image.mutable_imagemessage()->set_caption("group pic");
  // The same device has already handed its key to the client, so only the "skmsg" goes out, and
  // the reader depends on having taken in the first stanza.
  auto second = peers.ComposeMessage({.from = kBobPhone, .message = image, .group = kGroup});
  EXPECT_EQ(encTypes(second), (std::vector<std::string>{"enc:skmsg"}));
  EXPECT_EQ(attr(second, "type"), "media");
  EXPECT_EQ(attr(second.GetChildren()[0], "mediatype"), "image");
  EXPECT_EQ(contentText(client.read(second, 0)), "image: group pic");

  // The key can be sent again on request. Its part is still a "pkmsg", because the client has not
  // written back to this phone and so the session is not confirmed.
  auto forced = peers.ComposeMessage(
      {.from = kBobPhone, .message = text("again"), .group = kGroup, .withDistribution = true});
  EXPECT_EQ(encTypes(forced), (std::vector<std::string>{"enc:pkmsg", "enc:skmsg"}));
  // This is Bob's other device. Sender keys are kept for each sending device, so the key the
  // client got from the phone is of no use here and the read has to fail.
  auto withheld = peers.ComposeMessage(
      {.from = kBobLinked, .message = text("no key"), .group = kGroup, .withDistribution = false});
  EXPECT_EQ(encTypes(withheld), (std::vector<std::string>{"enc:skmsg"}));
  EXPECT_FALSE(client.read(withheld, 0));

  // A reinstalled phone has a new sender key to hand over.
  peers.ReinstallDevice(kBobPhone);
  auto fresh = peers.ComposeMessage({.from = kBobPhone, .message = text("new phone"), .group = kGroup});
  EXPECT_EQ(encTypes(fresh), (std::vector<std::string>{"enc:pkmsg", "enc:skmsg"}));
}

TEST_F(PeersTest, CorruptedPartCannotBeReadButTheIntactStanzaCan) {
  Reader client{keys};
  peers.AddGroup(kGroup, {kBob, kSelf.ToNonAD()});
  // An acknowledged session with Bob's linked device, for a "msg".
  ASSERT_TRUE(client.read(peers.ComposeMessage({.from = kBobLinked, .message = text("start")}), 0));
  // Once the device has read an answer it stops sending prekey messages, which is what makes the
  // second case below a plain "msg".
  peers.Deliver(client.write("3EB0D2", kBobLinked, text("ok")), kSelf);
  ASSERT_TRUE(peers.WaitMessage(kBobLinked, "3EB0D2"));

  struct Case {
    const char* name;
    Peers::Compose compose;
    std::optional<std::size_t> enc;  // to corrupt
    std::size_t broken;              // the child that fails
  };
  // The order of the cases counts. The third hands over the phone's sender key, so the fourth,
  // from the same phone in the same group, consists of a "skmsg" alone. The third names enc 0 to
  // damage the key part, as the default would pick the "skmsg" behind it.
  const std::vector<Case> cases = {
      {"prekey message", {.from = kOwnLinked, .message = text("a")}, std::nullopt, 0},
      {"message", {.from = kBobLinked, .message = text("b")}, std::nullopt, 0},
      {"distribution part", {.from = kBobPhone, .message = text("c"), .group = kGroup}, 0, 0},
      {"sender key message", {.from = kBobPhone, .message = text("d"), .group = kGroup}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stanza = peers.ComposeMessage(c.compose);
    const auto bad = Peers::Corrupt(stanza, c.enc);
    EXPECT_EQ(attr(bad, "id"), attr(stanza, "id"));
    // The damaged stanza is read first and the intact one after it. That shows that a failed
    // decryption leaves the session in a state where the real message can still be read.
    EXPECT_FALSE(client.read(bad, c.broken));
    for (const auto& r : client.read(stanza)) EXPECT_TRUE(r) << r.error().Message();
  }
  // A stanza without any "enc" has nothing to damage, so the call throws and does not hand the
  // stanza back unchanged.
  EXPECT_THROW(Peers::Corrupt(message("x", kBob, {}), std::nullopt), std::invalid_argument);
}

TEST_F(PeersTest, LostSessionMakesTheClientsMessageUnreadableAndTheNextOneAPrekeyMessage) {
  Reader client{keys};
  ASSERT_TRUE(client.read(peers.ComposeMessage({.from = kBobLinked, .message = text("before")}), 0));
  peers.Deliver(client.write("3EB0L1", kBobLinked, text("ok")), kSelf);
  ASSERT_TRUE(peers.WaitMessage(kBobLinked, "3EB0L1"));
  ASSERT_EQ(keys.Held(kSelf), 4);

  peers.LoseSession(kBobLinked, kSelf);
  // The client knows nothing of the loss and goes on with the old session, so the device cannot
  // read this one. The fault must name that device.
  peers.Deliver(client.write("3EB0L2", kBobLinked, text("lost")), kSelf);
  ASSERT_EQ(faultsOf("3EB0L2").size(), 1u);
  EXPECT_EQ(faultsOf("3EB0L2")[0].device, kBobLinked);

  auto after = peers.ComposeMessage({.from = kBobLinked, .message = text("after")});
  EXPECT_EQ(encTypes(after), (std::vector<std::string>{"enc:pkmsg"}));
  // The new session was started from the upload again and took another one-time key, so the count
  // goes from 4 to 3.
  EXPECT_EQ(keys.Held(kSelf), 3);
  EXPECT_EQ(contentText(client.read(after, 0)), "after");
}

TEST_F(PeersTest, RetryReceiptsFromPeersAndTheClientsAnswers) {
  Reader client{keys};
  peers.AddGroup(kGroup, {kBob, kSelf.ToNonAD()});
  // Here the client starts the session, from Bob's bundle, where the other tests let the peer
  // write first.
  ASSERT_EQ(client.peer.ProcessBundle({kBobLinked.User, kBobLinked.Device}, peers.Bundle(kBobLinked)), 0);
  peers.Deliver(client.write("3EB0M1", kBobLinked, text("hello")), kSelf);
  ASSERT_TRUE(peers.WaitMessage(kBobLinked, "3EB0M1"));

  auto r = peers.ComposeRetryReceipt(kBobLinked, "3EB0M1", 2, true);
  EXPECT_EQ(r.Tag, "receipt");
  EXPECT_EQ(jidOf(r, "from"), kBobLinked);
  EXPECT_EQ(attr(r, "id"), "3EB0M1");
  EXPECT_EQ(attr(r, "type"), "retry");
  // The receipt has two times: this one says when the receipt was made, and the one inside <retry>
  // is the time of the message it asks for, which is the ack time fixed by the fixture.
  EXPECT_NEAR(std::stoll(attr(r, "t")), std::time(nullptr), 60);
  EXPECT_FALSE(r.Attrs.contains("participant"));
  EXPECT_FALSE(r.Attrs.contains("recipient"));
  ASSERT_EQ(tagsOf(r), (std::vector<std::string>{"retry", "registration", "keys"}));
  const auto& retry = r.GetChildren()[0];
  EXPECT_EQ(retry.Attrs.size(), 4u);
  EXPECT_EQ(attr(retry, "count"), "2");
  EXPECT_EQ(attr(retry, "id"), "3EB0M1");
  EXPECT_EQ(attr(retry, "t"), "1700000123");  // the ack's
  EXPECT_EQ(attr(retry, "v"), "1");
  const auto bobBundle = peers.Bundle(kBobLinked);
  EXPECT_EQ(contentOf(r.GetChildren()[1]), be(bobBundle.RegistrationID, 4));
  const auto& k = r.GetChildren()[2];
  ASSERT_EQ(tagsOf(k), (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
  EXPECT_EQ(contentOf(k.GetChildren()[0]), Bytes{5});
  const auto identity = contentOf(k.GetChildren()[1]);
  EXPECT_EQ(identity, Bytes(bobBundle.IdentityKey.begin(), bobBundle.IdentityKey.end()));
  const auto& key = k.GetChildren()[2];
  const auto& skey = k.GetChildren()[3];
  ASSERT_EQ(tagsOf(key), (std::vector<std::string>{"id", "value"}));
  ASSERT_EQ(tagsOf(skey), (std::vector<std::string>{"id", "value", "signature"}));
  EXPECT_EQ(contentOf(key.GetChildren()[0]).size(), 3u);
  // Puts the bundle together again from the bytes of the receipt, as a client must. The device
  // number is not among the keys, so it comes from the JID. Starting a session from the result
  // shows that the keys fit together, beyond having the right shape.
  signal::PreKeyBundle b;
  b.RegistrationID = fromBE(contentOf(r.GetChildren()[1]));
  b.DeviceID = kBobLinked.Device;
  std::copy_n(identity.begin(), 32, b.IdentityKey.begin());
  b.PreKeyID = fromBE(contentOf(key.GetChildren()[0]));
  b.PreKeyPublic.emplace();
  std::copy_n(contentOf(key.GetChildren()[1]).begin(), 32, b.PreKeyPublic->begin());
  b.SignedPreKeyID = fromBE(contentOf(skey.GetChildren()[0]));
  std::copy_n(contentOf(skey.GetChildren()[1]).begin(), 32, b.SignedPreKeyPublic.begin());
  std::copy_n(contentOf(skey.GetChildren()[2]).begin(), 64, b.SignedPreKeySignature.begin());
  // The signature is made over the serialized form of the signed prekey and not over its bare 32
  // bytes, so the key has to go through SerializePublic first.
  EXPECT_TRUE(client.peer.Verify(b.IdentityKey, keys::SerializePublic(b.SignedPreKeyPublic),
                                 b.SignedPreKeySignature));
  proto::ADVSignedDeviceIdentity adv;
  const auto advBytes = contentOf(k.GetChildren()[4]);
  EXPECT_TRUE(adv.ParseFromArray(advBytes.data(), static_cast<int>(advBytes.size())) && adv.has_details());

  // The client's answer, on a new session from those keys, reaches that one device.
  ASSERT_EQ(client.peer.ProcessBundle({kBobLinked.User, kBobLinked.Device}, b), 0);
  signal::peer::Encrypted again;
  ASSERT_EQ(
      client.peer.Encrypt({kBobLinked.User, kBobLinked.Device}, padded(serialize(text("hello"))), again), 0);
  // The session is new, so the answer must be a prekey message. An ordinary one would mean that
  // the old session had been used and the keys of the receipt ignored.
  ASSERT_TRUE(again.preKey);
  auto out =
      peers.Deliver(binary::Node("message",
                                 {{"to", kBobLinked},
                                  {"id", "3EB0M1"},
                                  {"type", "text"},
                                  {"t", "1700000123"},
                                  {"device_fanout", "false"}},
                                 std::vector<binary::Node>{enc("pkmsg", again.serialized, {{"count", "2"}})}),
                    kSelf);
  ASSERT_TRUE(out.ack);
  EXPECT_FALSE(out.ack->Attrs.contains("phash"));
  // The answer has the id of a message this device has already read, yet it is read once more: a
  // copy sent on request is not a resend, so the resend count below stays at 0.
  auto got = peers.Received(kBobLinked);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].retry);
  EXPECT_EQ(got[1].retryCount, 2);
  EXPECT_EQ(got[1].chat, kBob);
  EXPECT_EQ(got[1].message.conversation(), "hello");
  EXPECT_TRUE(peers.Stanzas().back().retry);
  EXPECT_EQ(peers.Resends(), 0u);

  // In a group: Bob's phone never got the client's sender key, so it asks; the answer carries the
  // key with the message, and the phone reads the group from then on.
  const signal::SenderKeyName name{kGroup.String(), {kSelf.User, kSelf.Device}};
  Bytes dist, sk;
  ASSERT_EQ(client.peer.CreateDistribution(name, dist), 0);
  ASSERT_EQ(client.peer.GroupEncrypt(name, padded(serialize(text("to the group"))), sk), 0);
  peers.Deliver(message("3EB0M2", kGroup, {participants({}), enc("skmsg", sk)}), kSelf);
  // Four devices can take part: Bob's 0 and 1 and the own 0 and 3. The sending device has no peer
  // and adds no fault.
  ASSERT_EQ(faultsOf("3EB0M2").size(), 4u);  // no member device has the key

  auto gr = peers.ComposeRetryReceipt(kBobPhone, "3EB0M2", 1, false, kGroup);
  EXPECT_EQ(jidOf(gr, "from"), kGroup);
  EXPECT_EQ(jidOf(gr, "participant"), kBob);
  EXPECT_EQ(tagsOf(gr), (std::vector<std::string>{"retry", "registration"}));
  ASSERT_EQ(client.peer.ProcessBundle({kBobPhone.User, kBobPhone.Device}, peers.Bundle(kBobPhone)), 0);
  // Content and sender key travel in one pairwise message, so the phone can read this message now
  // and later group messages on its own.
  proto::Message withKey = text("to the group");
  withKey.mutable_senderkeydistributionmessage()->set_groupid(kGroup.String());
  withKey.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::string(dist.begin(), dist.end()));
  ASSERT_EQ(client.peer.Encrypt({kBobPhone.User, kBobPhone.Device}, padded(serialize(withKey)), again), 0);
  peers.Deliver(
      binary::Node("message", {{"to", kGroup}, {"participant", kBob}, {"id", "3EB0M2"}, {"type", "text"}},
                   std::vector<binary::Node>{enc("pkmsg", again.serialized, {{"count", "1"}})}),
      kSelf);
  auto d = peers.WaitMessage(kBobPhone, "3EB0M2");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->retry);
  EXPECT_EQ(d->chat, kGroup);
  EXPECT_EQ(d->message.conversation(), "to the group");
  // The next message with the same sender key. The phone never read the "skmsg" before it, but the
  // distribution was made ahead of both, so it can move forward past the one it missed.
  ASSERT_EQ(client.peer.GroupEncrypt(name, padded(serialize(text("next"))), sk), 0);
  peers.Deliver(message("3EB0M3", kGroup, {participants({}), enc("skmsg", sk)}), kSelf);
  ASSERT_TRUE(peers.WaitMessage(kBobPhone, "3EB0M3"));
  EXPECT_EQ(peers.WaitMessage(kBobPhone, "3EB0M3")->message.conversation(), "next");

  // An own device names the chat of the message it could not read.
  peers.Deliver(message("3EB0M4", kBob, {participants({sender.copy(kOwnLinked, sentTo(kBob, text("x")))})}),
                kSelf);
  // Nothing in this call names the chat, so the fake has to remember from the stanza which chat
  // the message went to. An own device needs it because its "from" is the own account and does not
  // show the chat.
  auto own = peers.ComposeRetryReceipt(kOwnLinked, "3EB0M4", 1, false);
  EXPECT_EQ(jidOf(own, "from"), kOwnLinked);
  EXPECT_EQ(jidOf(own, "recipient"), kBob);

  EXPECT_THROW(peers.ComposeRetryReceipt(types::NewADJID(kBob.User, 0, 9), "3EB0M1", 1, false),
               std::invalid_argument);
}

TEST_F(PeersTest, PeersAnswerTheClientsRetryReceiptsAndCheckThem) {
  Reader client{keys};
  peers.AddGroup(kGroup, {kBob, kSelf.ToNonAD()});
  peers.AnswerRetries(true);
  const auto original =
      peers.ComposeMessage({.from = kBobLinked, .message = text("resend me"), .t = 1700000500});
  // Composing took one uploaded key. The count must still be 4 after the receipt with keys, which
  // shows that the new session came from the receipt.
  ASSERT_EQ(keys.Held(kSelf), 4);

  // Without keys, on the current session.
  auto out = peers.Observe(client.retryReceipt(original, 1, std::nullopt), kSelf);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(jidOf(out[0], "from"), kBobLinked);
  EXPECT_EQ(attr(out[0], "id"), attr(original, "id"));
  // The answer repeats the id and the time of the original message, while "count" on its enc
  // follows the receipt it answers.
  EXPECT_EQ(attr(out[0], "t"), "1700000500");
  EXPECT_EQ(encTypes(out[0]), (std::vector<std::string>{"enc:pkmsg"}));
  EXPECT_EQ(attr(out[0].GetChildren()[0], "count"), "1");
  EXPECT_EQ(contentText(client.read(out[0], 0)), "resend me");

  // With keys, on a new session from them rather than from the key server.
  out = peers.Observe(client.retryReceipt(original, 2, 100), kSelf);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(attr(out[0].GetChildren()[0], "count"), "2");
  EXPECT_EQ(keys.Held(kSelf), 4);
  EXPECT_EQ(contentText(client.read(out[0], 0)), "resend me");

  // A group message comes again as a pairwise one carrying the sender key.
  const auto inGroup =
      peers.ComposeMessage({.from = kBobPhone, .message = text("group again"), .group = kGroup});
  out = peers.Observe(client.retryReceipt(inGroup, 1, std::nullopt), kSelf);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(jidOf(out[0], "from"), kGroup);
  EXPECT_EQ(jidOf(out[0], "participant"), kBob);
  EXPECT_EQ(encTypes(out[0]), (std::vector<std::string>{"enc:pkmsg"}));
  auto m = client.read(out[0], 0);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->conversation(), "group again");
  // The pairwise answer carries the sender key along with the text, so a client that lacked the
  // key can read the rest of the group from here on.
  EXPECT_EQ(m->senderkeydistributionmessage().groupid(), kGroup.String());
  EXPECT_TRUE(peers.RetryProblems().empty()) << peers.RetryProblems()[0];
  EXPECT_EQ(peers.ClientReceipts().size(), 3u);

  struct Case {
    const char* name;
    std::function<void(binary::Node&)> spoil;
    std::string problem;  // "" for none
    // Mistakes in the registration, recipient or time are reported, but the message is still sent
    // again. With bad keys, the wrong address or an unknown id no answer is sent.
    bool answered;
  };
  // Walks down by tag and returns the node itself, so a case can change it in place. Every tag on
  // the path has to exist: the search result is used without a check, and a node without children
  // makes std::get throw.
  auto child = [](binary::Node& n, std::initializer_list<std::string_view> path) -> binary::Node& {
    binary::Node* at = &n;
    for (auto tag : path) {
      auto& kids = std::get<std::vector<binary::Node>>(at->Content);
      at = &*std::find_if(kids.begin(), kids.end(), [&](const binary::Node& c) { return c.Tag == tag; });
    }
    return *at;
  };
  const std::vector<Case> cases = {
      {"wrong registration",
       [&](binary::Node& r) { child(r, {"registration"}).Content = binary::SharedBytes(be(7, 4)); },
       "registration 7 is not the uploaded one", true},
      {"recipient of a message without one",
       [&](binary::Node& r) { r.Attrs.insert_or_assign("recipient", kBob); },
       fmt::format("recipient \"{}\", the message's is \"\"", kBob.String()), true},
      {"wrong message time", [&](binary::Node& r) { child(r, {"retry"}).Attrs.insert_or_assign("t", "1"); },
       "retry t \"1\", the message's is 1700000500", true},
      {"stranger's identity",
       [&](binary::Node& r) {
         auto id = signal::peer::Peer(1).IdentityPublic();
         child(r, {"keys", "identity"}).Content = binary::SharedBytes::Copy(id);
       },
       "keys identity is not the uploaded one", false},
      {"forged signed prekey",
       [&](binary::Node& r) {
         // One flipped bit is enough. The length stays right, so only the verification can notice
         // it.
         auto sig = contentOf(child(r, {"keys", "skey", "signature"}));
         sig[10] ^= 1;
         child(r, {"keys", "skey", "signature"}).Content = binary::SharedBytes(std::move(sig));
       },
       "keys skey signature does not verify", false},
      {"empty device identity",
       [&](binary::Node& r) {
         child(r, {"keys", "device-identity"}).Content = binary::SharedBytes();
       },
       "keys without a <device-identity>", false},
      {"from the wrong device", [&](binary::Node& r) { r.Attrs.insert_or_assign("to", kBobPhone); },
       "addressed to", false},
      {"not a composed message", [&](binary::Node& r) { r.Attrs.insert_or_assign("id", "3EB0NOPE"); }, "",
       false},
  };
  // Each receipt offers its own one-time prekey, from 200 upwards, clear of the uploaded ids 1 to
  // 5 and of the 100 used above.
  std::uint32_t keyID = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.retryReceipt(original, 2, keyID++);
    c.spoil(r);
    // The list of problems grows over the whole test, so its length is noted first and only what
    // this receipt added is looked at.
    const auto before = peers.RetryProblems().size();
    EXPECT_EQ(peers.Observe(r, kSelf).size(), c.answered ? 1u : 0u);
    const auto all = peers.RetryProblems();
    const std::vector<std::string> problems(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty());
    } else {
      // A stranger's identity also fails the signature check.
      EXPECT_TRUE(std::ranges::any_of(problems, [&](const auto& p) { return p.find(c.problem) != p.npos; }))
          << fmt::format("{}", fmt::join(problems, "\n"));
      EXPECT_LE(problems.size(), 2u);
    }
  }

  // Off: no answers.
  peers.AnswerRetries(false);
  EXPECT_TRUE(peers.Observe(client.retryReceipt(original, 3, std::nullopt), kSelf).empty());
}

TEST_F(PeersTest, AckProblemsNameMissingExtraAndWrongAcks) {
  Reader client{keys};
  peers.AddGroup(kGroup, {kBob, kSelf.ToNonAD()});
  peers.AnswerRetries(true);
  // Every stanza pushed to the client is an answer to one of its retry receipts here.
  auto resend = [&](Peers::Compose c) {
    // Composing alone does not count as pushing. The answer that Observe returns does, so this is
    // how a stanza comes to expect an ack without any connection.
    auto out = peers.Observe(client.retryReceipt(peers.ComposeMessage(c), 1, std::nullopt), kSelf);
    ASSERT_EQ(out.size(), 1u);
  };
  resend({.from = kBobLinked, .message = text("a"), .id = "3EB0A"});
  resend({.from = kBobPhone, .message = text("b"), .group = kGroup, .id = "3EB0B"});
  resend({.from = kBobPhone, .message = text("c"), .id = "3EB0C"});
  resend({.from = kOwnPhone, .message = text("d"), .recipient = kBob, .id = "3EB0D"});
  // None of the four has been acknowledged yet, which gives one line each. The zero time makes the
  // check report at once and not wait for acks that will not come.
  EXPECT_EQ(peers.AckProblems(0ms).size(), 4u);
  EXPECT_TRUE(peers.RetryProblems().empty()) << peers.RetryProblems()[0];

  auto ack = [&](binary::AttrMap a) { peers.Observe(binary::Node("ack", std::move(a)), kSelf); };
  // The first ack is right and the rest each break something: the second lacks the participant,
  // the third names the phone by its device JID and adds a type, the fourth repeats the first, and
  // the fifth has the wrong class and so answers nothing.
  ack({{"class", "message"}, {"id", "3EB0A"}, {"to", kBobLinked}});
  ack({{"class", "message"}, {"id", "3EB0B"}, {"to", kGroup}});
  ack({{"class", "message"}, {"id", "3EB0C"}, {"to", kBobPhone}, {"type", "text"}});
  ack({{"class", "message"}, {"id", "3EB0A"}, {"to", kBobLinked}});
  ack({{"class", "notification"}, {"id", "3EB0D"}, {"to", kOwnPhone}});  // of nothing pushed
  EXPECT_EQ(peers.ClientAcks().size(), 5u);
  EXPECT_TRUE(peers.WaitClientNode([](const binary::Node& n) { return attr(n, "class") == "notification"; }));

  const auto problems = peers.AckProblems(0ms);
  // One extra ack, one missing participant, two mistakes in the same ack and one stanza left
  // without an ack make five. They come in the order the stanzas were pushed, which the checks
  // below depend on.
  ASSERT_EQ(problems.size(), 5u) << fmt::format("{}", fmt::join(problems, "\n"));
  // Finding the text at position 0 means the line starts with it; what follows is not compared.
  EXPECT_EQ(problems[0].rfind("message 3EB0A: extra ack", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1], fmt::format("message 3EB0B from {}: ack no \"participant\", expected \"{}\"",
                                     kGroup.String(), kBob.String()));
  EXPECT_EQ(problems[2], fmt::format("message 3EB0C from {}: ack \"to\" is \"{}\", expected \"{}\"",
                                     kBob.String(), kBobPhone.String(), kBob.String()));
  EXPECT_EQ(problems[3],
            fmt::format("message 3EB0C from {}: ack unexpected \"type\" \"text\"", kBob.String()));
  EXPECT_EQ(problems[4], fmt::format("message 3EB0D from {}: no ack", kOwnPhone.ToNonAD().String()));

  // Acks come in the background: the check waits for the missing one.
  std::jthread late([&] {
    // This one needs "recipient" as well, because the own phone's message named the chat with Bob.
    // The thread is joined when it goes out of scope, before the lambda it uses is gone.
    ack({{"class", "message"}, {"id", "3EB0D"}, {"to", kOwnPhone.ToNonAD()}, {"recipient", kBob}});
  });
  // With the default waiting time, the ack from the other thread arrives in time and the missing
  // one drops out, so the four other problems remain.
  EXPECT_EQ(peers.AckProblems().size(), 4u);
}

}  // namespace
}  // namespace zindle::fakewa
