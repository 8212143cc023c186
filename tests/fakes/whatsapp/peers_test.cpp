// The fake's receiving side, fed with stanzas that an independent Signal sender builds here, so
// the fake is checked without the client library.
#include "whatsapp/peers.h"

#include <gtest/gtest.h>

#include <set>

#include "peer/peer.h"

namespace zindle::fakewa {
namespace {

const types::JID kSelf = types::NewADJID("15550001111", 0, 7);
const types::JID kOwnPhone = types::NewADJID("15550001111", 0, 0);
const types::JID kOwnLinked = types::NewADJID("15550001111", 0, 3);
const types::JID kBob = types::NewJID("15550002222", types::DefaultUserServer);
const types::JID kBobPhone = types::NewADJID("15550002222", 0, 0);
const types::JID kBobLinked = types::NewADJID("15550002222", 0, 1);
const types::JID kGroup = types::NewJID("120363000000000001", types::GroupServer);

std::string attr(const binary::Node& n, std::string_view key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? "" : it->second.Text();
}

Bytes serialize(const proto::Message& m) {
  auto s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Bytes padded(Bytes b, std::uint8_t n = 5) {
  b.insert(b.end(), n, n);
  return b;
}

proto::Message text(std::string s) {
  proto::Message m;
  m.set_conversation(std::move(s));
  return m;
}

proto::Message sentTo(const types::JID& chat, const proto::Message& m) {
  proto::Message w;
  w.mutable_devicesentmessage()->set_destinationjid(chat.String());
  *w.mutable_devicesentmessage()->mutable_message() = m;
  return w;
}

binary::Node enc(std::string type, ByteView data, binary::AttrMap extra = {}) {
  binary::AttrMap a{{"v", "2"}, {"type", std::move(type)}};
  for (auto& [k, v] : extra) a.insert_or_assign(k, v);
  return binary::Node("enc", std::move(a), binary::SharedBytes::Copy(data));
}

binary::Node message(std::string id, const types::JID& chat, std::vector<binary::Node> children,
                     binary::AttrMap extra = {}) {
  binary::AttrMap a{{"id", std::move(id)}, {"type", "text"}, {"to", chat}};
  for (auto& [k, v] : extra) a.insert_or_assign(k, v);
  return binary::Node("message", std::move(a), std::move(children));
}

binary::Node participants(std::vector<binary::Node> tos) {
  return binary::Node("participants", {}, std::move(tos));
}

// The device under test, played by the independent library: it starts sessions from the bundles
// the fake's devices hand out.
class Sender {
 public:
  explicit Sender(Peers& peers) : peers_(peers) {}

  // The <to> of one pairwise copy carrying `plaintext` exactly (padding included).
  binary::Node copy(const types::JID& device, ByteView plaintext, binary::AttrMap extra = {}) {
    signal::ProtocolAddress addr{device.User, device.Device};
    if (sessions_.insert(addr.String()).second) {
      EXPECT_EQ(peer.ProcessBundle(addr, peers_.Bundle(device)), 0);
    }
    signal::peer::Encrypted out;
    EXPECT_EQ(peer.Encrypt(addr, plaintext, out), 0);
    return binary::Node("to", {{"jid", device}},
                        std::vector<binary::Node>{enc(out.preKey ? "pkmsg" : "msg", out.serialized, extra)});
  }
  binary::Node copy(const types::JID& device, const proto::Message& m, binary::AttrMap extra = {}) {
    return copy(device, padded(serialize(m)), std::move(extra));
  }

  signal::peer::Peer peer{4242};

 private:
  Peers& peers_;
  std::set<std::string> sessions_;
};

class PeersTest : public ::testing::Test {
 protected:
  PeersTest() {
    peers.AddLinkedAccount(kSelf, {0, 3});
    peers.AddAccount(kBob.User, {0, 1});
    peers.SetAckTime(1700000123);
  }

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

TEST_F(PeersTest, DirectMessageIsReadOnceByEveryDeviceAndOwnDevicesSeeTheWrapper) {
  const auto m = text("hello Bob");
  auto stanza = message(
      "3EB0AAAA", kBob,
      {participants({sender.copy(kBobPhone, m, {{"mediatype", "image"}}), sender.copy(kBobLinked, m),
                     sender.copy(kOwnPhone, sentTo(kBob, m)), sender.copy(kOwnLinked, sentTo(kBob, m))}),
       binary::Node("device-identity", {}, binary::SharedBytes::Copy(Bytes{1, 2, 3}))});

  auto out = peers.Deliver(stanza, kSelf, 1);
  ASSERT_TRUE(out.ack);
  EXPECT_FALSE(out.drop);
  EXPECT_EQ(out.ack->Tag, "ack");
  EXPECT_EQ(attr(*out.ack, "class"), "message");
  EXPECT_EQ(attr(*out.ack, "id"), "3EB0AAAA");
  EXPECT_EQ(attr(*out.ack, "t"), "1700000123");
  EXPECT_EQ(attr(*out.ack, "from"), kBob.String());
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
    const bool own = device.User == kSelf.User;
    EXPECT_EQ(d->destinationJid, own ? std::optional<std::string>(kBob.String()) : std::nullopt);
  }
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
    std::function<binary::Node()> copy;
    types::JID device;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"pad length 0",
       [&] {
         auto b = serialize(m);
         b.push_back(0);
         return sender.copy(kBobPhone, b);
       },
       kBobPhone, "bad padding"},
      {"pad bytes differ",
       [&] {
         auto b = serialize(m);
         b.insert(b.end(), {9, 2, 3, 3});
         return sender.copy(kBobPhone, b);
       },
       kBobPhone, "bad padding"},
      {"pad longer than the plaintext",
       [&] {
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
         return sender.copy(kBobLinked, padded(Bytes{0xff, 0xff}));
       },
       kBobLinked, "not a Message"},
      {"copy for the sender",
       [&] {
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
    const auto id = fmt::format("3EB0F{:03}", n++);
    auto out = peers.Deliver(message(id, kBob, {participants({c.copy()})}), kSelf);
    EXPECT_TRUE(out.ack);
    auto faults = faultsOf(id);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].device, c.device);
    EXPECT_NE(faults[0].what.find(c.fault), std::string::npos) << faults[0].what;
  }
}

TEST_F(PeersTest, GroupMessageIsReadByEveryMemberDeviceThroughTheSenderKey) {
  peers.AddGroup(kGroup, {kSelf.ToNonAD(), kBob});
  const signal::SenderKeyName name{kGroup.String(), {kSelf.User, kSelf.Device}};
  Bytes dist;
  ASSERT_EQ(sender.peer.CreateDistribution(name, dist), 0);
  proto::Message skdm;
  skdm.mutable_senderkeydistributionmessage()->set_groupid(kGroup.String());
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::string(dist.begin(), dist.end()));

  auto groupStanza = [&](std::string id, std::vector<types::JID> devices, std::string phash) {
    std::vector<binary::Node> tos;
    for (const auto& d : devices) tos.push_back(sender.copy(d, skdm));
    Bytes sk;
    EXPECT_EQ(sender.peer.GroupEncrypt(name, padded(serialize(text("to all")), 15), sk), 0);
    return message(std::move(id), kGroup,
                   {participants(std::move(tos)), enc("skmsg", sk, {{"mediatype", "image"}})},
                   {{"phash", std::move(phash)}});
  };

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
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].message.has_senderkeydistributionmessage());
  }

  // Bob left: the client's stale hash is answered with the current one, and Bob's devices,
  // neither members nor addressed, read nothing.
  peers.SetMembers(kGroup, {kSelf.ToNonAD()});
  const auto newHash = peers.GroupHash(kGroup);
  ASSERT_NE(newHash, hash);
  out = peers.Deliver(groupStanza("3EB0G2", {kOwnPhone, kOwnLinked}, hash), kSelf);
  ASSERT_TRUE(out.ack);
  EXPECT_EQ(attr(*out.ack, "phash"), newHash);
  EXPECT_TRUE(peers.WaitMessage(kOwnLinked, "3EB0G2"));
  EXPECT_EQ(peers.Received(kBobPhone).size(), 2u);
  EXPECT_TRUE(peers.Faults().empty()) << peers.Faults()[0].what;

  // The sender key message must come last; a member device that never got the key cannot read it.
  Bytes sk;
  ASSERT_EQ(sender.peer.GroupEncrypt(name, padded(serialize(text("late"))), sk), 0);
  peers.SetMembers(kGroup, {kSelf.ToNonAD(), types::NewJID("15550003333", types::DefaultUserServer)});
  peers.AddAccount("15550003333", {0});
  peers.Deliver(message("3EB0G3", kGroup, {enc("skmsg", sk), participants({})}), kSelf);
  std::set<std::string> faults;
  for (const auto& f : faultsOf("3EB0G3")) faults.insert(f.what.substr(0, 24));
  EXPECT_EQ(faults, (std::set<std::string>{"the skmsg enc is not the", "decrypting the skmsg fai"}));
}

TEST_F(PeersTest, ParticipantHashMatchesAWorkedExample) {
  // python3: "2:" + base64(sha256("".join(sorted(texts))).digest()[:6]), padding stripped.
  struct Case {
    std::vector<types::JID> devices;
    std::string hash;
  };
  const std::vector<Case> cases = {
      {{kBobLinked, kSelf, kOwnPhone, kBobPhone, kOwnLinked}, "2:11SSh9U4"},
      {{kOwnPhone}, "2:QrBd9lE9"},
      {{}, "2:47DEQpj8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Peers::ParticipantHash(c.devices), c.hash);
  peers.AddGroup(kGroup, {kBob, kSelf.ToNonAD()});
  EXPECT_EQ(peers.GroupHash(kGroup), "2:11SSh9U4");
}

TEST_F(PeersTest, LookupsAnswerWithDevicesAndGroupsAndTheirFaults) {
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
  auto [list, ok] = a->GetOptionalChildByTag("usync", "list");
  ASSERT_TRUE(ok);
  auto users = list.GetChildren();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(attr(users[0], "jid"), kBob.String());
  std::vector<std::string> ids;
  for (const auto& d : users[0].GetChildByTag("devices", "device-list").GetChildren())
    ids.push_back(attr(d, "id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(users[1].GetChildByTag("devices", "device-list").GetChildren().empty());

  a = peers.Answer(usync("interactive", {kBob}), kSelf);
  EXPECT_EQ(attr(a->GetChildByTag("error"), "code"), "400");
  ASSERT_EQ(peers.Refusals().size(), 1u);
  peers.FailUsync(503, "service-unavailable");
  EXPECT_EQ(attr(peers.Answer(usync("message", {kBob}), kSelf)->GetChildByTag("error"), "code"), "503");
  peers.AnswerUsyncWithoutList();
  a = peers.Answer(usync("message", {kBob}), kSelf);
  EXPECT_EQ(attr(*a, "type"), "result");
  EXPECT_FALSE(a->GetOptionalChildByTag("usync", "list").second);
  EXPECT_EQ(peers.UsyncRequests(), 4u);
  EXPECT_EQ(peers.UsyncQueries(), (std::vector<std::vector<types::JID>>{{kBob, unknown}, {kBob}, {kBob}}));

  auto groupIQ = [](const types::JID& group) {
    return binary::Node("iq", {{"id", "g1"}, {"xmlns", "w:g2"}, {"type", "get"}, {"to", group}},
                        std::vector<binary::Node>{binary::Node("query", {{"request", "interactive"}})});
  };
  peers.AddGroup(kGroup, {kBob, kSelf.ToNonAD()}, "Friends");
  peers.AddGroup(types::NewJID("120363000000000002", types::GroupServer), {kBob});
  a = peers.Answer(groupIQ(kGroup), kSelf);
  auto [group, found] = a->GetOptionalChildByTag("group");
  ASSERT_TRUE(found);
  EXPECT_EQ(attr(group, "id"), kGroup.User);
  EXPECT_EQ(attr(group, "subject"), "Friends");
  EXPECT_EQ(attr(group, "creator"), kBob.String());
  std::vector<std::string> members;
  for (const auto& p : group.GetChildren()) members.push_back(attr(p, "jid") + "/" + attr(p, "type"));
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
  peers.SkipDecryption(true);
  peers.FaultAcks(Peers::AckFault::Error(479), 2);
  peers.FaultAcks(Peers::AckFault::Drop());
  peers.FaultAcks(Peers::AckFault::Silent());
  peers.FaultAcks(Peers::AckFault::WrongHash());
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    auto out = peers.Deliver(
        message(fmt::format("3EB0C{}", i), kBob, {participants({sender.copy(kBobPhone, text("c"))})}), kSelf);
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
  const auto oldIdentity = peers.Bundle(kBobLinked).IdentityKey;

  peers.ReinstallDevice(kBobLinked);
  EXPECT_NE(peers.Bundle(kBobLinked).IdentityKey, oldIdentity);
  peers.Deliver(message("3EB0R2", kBob, {participants({sender.copy(kBobLinked, text("stale"))})}), kSelf);
  ASSERT_EQ(faultsOf("3EB0R2").size(), 1u);

  // A sender that trusts the new identity (as the client may after its identity check) gets through.
  Sender fresh{peers};
  peers.Deliver(message("3EB0R3", kBob, {participants({fresh.copy(kBobLinked, text("after"))})}), kSelf);
  auto d = peers.WaitMessage(kBobLinked, "3EB0R3");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message.conversation(), "after");
}

}  // namespace
}  // namespace zindle::fakewa
