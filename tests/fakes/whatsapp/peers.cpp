#include "peers.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>
#include <variant>

#include "peer/peer.h"

namespace zindle::fakewa {

namespace {

constexpr std::int64_t kGroupCreated = 1690000000;
constexpr std::int64_t kSubjectSet = 1700000000;
// One-time prekeys of Bundle(), far from the key server's numbering (which starts at 1).
constexpr std::uint32_t kFirstTestPreKey = 0x400000;

std::string deviceKey(const types::JID& jid) { return fmt::format("{}:{}", jid.User, jid.Device); }

std::string attrText(const binary::Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  return it == node.Attrs.end() ? std::string() : it->second.Text();
}

// A JID attribute as decoded from the wire (a JID value), or a text that parses as one.
std::optional<types::JID> jidAttr(const binary::Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  if (it == node.Attrs.end()) return std::nullopt;
  if (const auto* j = it->second.AsJID()) return *j;
  auto text = it->second.Text();
  if (text.empty()) return std::nullopt;
  auto parsed = types::ParseJID(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isGroupChat(const types::JID& chat) {
  return chat.Server == types::GroupServer || chat.Server == types::BroadcastServer;
}

// The Signal address a receiving device files the sender's session and sender key under.
signal::ProtocolAddress addressOf(const types::JID& device) {
  return {device.Agent == 0 ? device.User : fmt::format("{}_{}", device.User, device.Agent), device.Device};
}

// The padding check of a receiver: the last byte n (1 to 15) says how many bytes, all equal to n,
// to cut off.
std::variant<Bytes, std::string> unpad(Bytes b) {
  if (b.empty()) return std::string("empty plaintext");
  const std::size_t n = b.back();
  if (n == 0 || n > 15) return fmt::format("pad length {} is not 1 to 15", n);
  if (n > b.size()) return fmt::format("pad length {} exceeds the {}-byte plaintext", n, b.size());
  if (!std::all_of(b.end() - static_cast<std::ptrdiff_t>(n), b.end(), [n](std::uint8_t x) { return x == n; }))
    return fmt::format("the last {} bytes are not all {}", n, n);
  b.resize(b.size() - n);
  return b;
}

}  // namespace

struct Peers::State {
  struct Account {
    std::vector<std::uint8_t> devices;
    std::optional<std::uint8_t> self;  // the device under test: listed, but no peer
  };
  struct Group {
    std::vector<types::JID> members;
    std::string subject;
    types::JID creator;
  };
  enum class UsyncFault { None, Error, NoList };

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  KeyServer* keys = nullptr;

  std::map<std::string, Account> accounts;
  std::map<std::string, std::shared_ptr<signal::peer::Peer>> peers;  // by deviceKey
  std::map<std::string, Group> groups;                               // by group JID text
  std::uint32_t nextRegistrationID = 1000;
  std::uint32_t nextTestPreKey = kFirstTestPreKey;

  UsyncFault usyncFault = UsyncFault::None;
  int usyncCode = 0;
  std::string usyncText;
  std::size_t usyncRequests = 0;
  std::size_t groupRequests = 0;
  std::vector<std::vector<types::JID>> usyncQueries;
  std::vector<std::string> refusals;

  std::deque<std::pair<AckFault, std::size_t>> ackFaults;
  std::optional<std::int64_t> ackTime;
  bool skipDecryption = false;

  std::map<std::string, std::vector<Delivery>> received;  // by deviceKey
  // (deviceKey, message id, via skmsg): a device reads each copy of a message once.
  std::set<std::tuple<std::string, std::string, bool>> delivered;
  std::set<std::string> seenIDs;
  std::vector<Stanza> stanzas;
  std::size_t resends = 0;
  std::vector<Fault> faults;

  // All under `mu`.
  void addDevices(const std::string& user, std::vector<std::uint8_t> devices,
                  std::optional<std::uint8_t> self);
  std::shared_ptr<signal::peer::Peer> newPeer(const types::JID& device);
  std::vector<types::JID> devicesOf(const std::string& user) const;
  std::vector<types::JID> memberDevices(const Group& g) const;

  Outcome deliver(const binary::Node& stanza, const types::JID& sender, std::size_t conn);
  void readPairwise(const binary::Node& stanza, const std::string& id, const types::JID& chat,
                    const types::JID& sender, bool peerMessage, std::map<std::string, types::JID>& reached);
  void readGroup(const binary::Node& stanza, const std::string& id, const types::JID& chat,
                 const types::JID& sender, const std::map<std::string, types::JID>& reached);
  // Unpads and parses one decrypted copy; nullopt (with a fault) when that fails.
  std::optional<proto::Message> open(const types::JID& device, const std::string& id, Bytes plain);
  binary::Node ack(const binary::Node& stanza, const std::string& id, const types::JID& chat,
                   const std::optional<AckFault>& fault) const;
  void fault(const types::JID& device, const std::string& id, std::string what) {
    faults.push_back(Fault{device, id, std::move(what)});
  }

  std::optional<binary::Node> answer(const binary::Node& iq, const types::JID& self);
  binary::Node usync(const binary::Node& iq);
  binary::Node group(const binary::Node& iq, const types::JID& self);
  binary::Node refuse(const binary::Node& iq, std::string why) {
    refusals.push_back(std::move(why));
    return nodes::IQError(iq, 400, "bad-request");
  }
};

std::shared_ptr<signal::peer::Peer> Peers::State::newPeer(const types::JID& device) {
  auto peer = std::make_shared<signal::peer::Peer>(nextRegistrationID++);
  peers[deviceKey(device)] = peer;
  keys->AddPeer(device, peer);
  return peer;
}

void Peers::State::addDevices(const std::string& user, std::vector<std::uint8_t> devices,
                              std::optional<std::uint8_t> self) {
  auto& acc = accounts[user];
  if (self) acc.self = self;
  acc.devices = std::move(devices);
  for (auto d : acc.devices) {
    auto jid = types::NewADJID(user, 0, d);
    if (d == acc.self || peers.contains(deviceKey(jid))) continue;
    newPeer(jid);
  }
}

std::vector<types::JID> Peers::State::devicesOf(const std::string& user) const {
  std::vector<types::JID> out;
  if (auto it = accounts.find(user); it != accounts.end()) {
    for (auto d : it->second.devices) out.push_back(types::NewADJID(user, 0, d));
  }
  return out;
}

std::vector<types::JID> Peers::State::memberDevices(const Group& g) const {
  std::vector<types::JID> out;
  for (const auto& m : g.members) {
    auto ds = devicesOf(m.User);
    out.insert(out.end(), ds.begin(), ds.end());
  }
  return out;
}

// ---- messages ----------------------------------------------------------------------------------

Peers::Outcome Peers::State::deliver(const binary::Node& stanza, const types::JID& sender, std::size_t conn) {
  std::lock_guard lock(mu);
  Stanza rec;
  rec.conn = conn;
  rec.node = stanza;
  for (const auto& c : stanza.GetChildren()) rec.childTags.push_back(c.Tag);
  const auto id = attrText(stanza, "id");
  const auto chat = jidAttr(stanza, "to");

  Outcome out;
  if (id.empty() || !chat) {
    // Nothing to acknowledge it with: the client's wait for it can only time out.
    fault({}, id, id.empty() ? "message without an id" : "message without a usable \"to\"");
  } else {
    rec.resend = !seenIDs.insert(id).second;
    if (rec.resend) ++resends;
    if (!skipDecryption) {
      std::map<std::string, types::JID> reached;
      readPairwise(stanza, id, *chat, sender, attrText(stanza, "category") == "peer", reached);
      if (isGroupChat(*chat)) {
        readGroup(stanza, id, *chat, sender, reached);
      } else if (!stanza.GetChildrenByTag("enc").empty() &&
                 !stanza.GetChildrenByTag("participants").empty()) {
        fault({}, id, "direct message with an enc outside participants");
      }
    }
    std::optional<AckFault> f;
    if (!ackFaults.empty()) {
      f = ackFaults.front().first;
      if (--ackFaults.front().second == 0) ackFaults.pop_front();
    }
    if (f && f->kind == AckFault::Kind::Drop) {
      out.drop = true;
    } else if (!f || f->kind != AckFault::Kind::Silent) {
      out.ack = ack(stanza, id, *chat, f);
    }
  }
  rec.ack = out.ack;
  stanzas.push_back(std::move(rec));
  changed.notify_all();
  return out;
}

void Peers::State::readPairwise(const binary::Node& stanza, const std::string& id, const types::JID& chat,
                                const types::JID& sender, bool peerMessage,
                                std::map<std::string, types::JID>& reached) {
  const bool groupChat = isGroupChat(chat);
  std::vector<std::pair<types::JID, const binary::Node*>> copies;
  auto [parts, hasParts] = stanza.GetOptionalChildByTag("participants");
  if (hasParts) {
    for (const auto& to : parts.GetChildren()) {
      auto jid = jidAttr(to, "jid");
      const auto encs = to.GetChildrenByTag("enc");
      if (to.Tag != "to" || !jid || encs.size() != 1 || to.GetChildren().size() != 1) {
        fault({}, id, fmt::format("malformed participant entry {}", to.XMLString()));
        continue;
      }
      copies.emplace_back(*jid, encs[0]);
    }
  } else if (groupChat) {
    fault({}, id, "group message without participants");
  } else {
    // A peer message: its single enc is a direct child, for the device the stanza names (a user
    // JID means its phone).
    for (const auto* enc : stanza.GetChildrenByTag("enc")) {
      copies.emplace_back(chat.AD ? chat : types::NewADJID(chat.User, 0, 0), enc);
    }
    if (copies.empty()) fault({}, id, "direct message without participants or enc");
  }

  const auto from = addressOf(sender);
  for (const auto& [device, enc] : copies) {
    const auto key = deviceKey(device);
    if (device.User == sender.User && device.Device == sender.Device) {
      // Only a group send may (pointlessly) include the sender itself.
      if (!groupChat) fault(device, id, "copy for the sending device itself");
      continue;
    }
    auto peerIt = peers.find(key);
    if (peerIt == peers.end()) {
      fault(device, id, "copy for a device that does not exist");
      continue;
    }
    if (delivered.contains({key, id, false})) continue;
    const auto type = attrText(*enc, "type");
    if (attrText(*enc, "v") != "2")
      fault(device, id, fmt::format("enc v is \"{}\", not \"2\"", attrText(*enc, "v")));
    if (type != "pkmsg" && type != "msg") {
      fault(device, id, fmt::format("pairwise enc of type \"{}\"", type));
      continue;
    }
    const auto* content = enc->ContentBytes();
    if (content == nullptr) {
      fault(device, id, "enc without bytes");
      continue;
    }
    Bytes plain;
    signal::peer::Encrypted in{type == "pkmsg", content->ToBytes()};
    if (int rc = peerIt->second->Decrypt(from, in, plain); rc != 0) {
      fault(device, id, fmt::format("decrypting the {} failed ({})", type, rc));
      continue;
    }
    auto msg = open(device, id, std::move(plain));
    if (!msg) continue;

    Delivery d{id, chat, sender, {}, std::nullopt, type, enc->Attrs, false};
    const bool own = device.User == sender.User;
    if (groupChat) {
      if (!msg->has_senderkeydistributionmessage()) {
        fault(device, id, "group copy without a sender key distribution message");
      } else {
        const auto& skdm = msg->senderkeydistributionmessage();
        if (skdm.groupid() != chat.String())
          fault(device, id, fmt::format("sender key distribution for \"{}\"", skdm.groupid()));
        const auto& dist = skdm.axolotlsenderkeydistributionmessage();
        if (int rc = peerIt->second->ProcessDistribution({chat.String(), from}, AsBytes(dist)); rc != 0)
          fault(device, id, fmt::format("processing the sender key distribution failed ({})", rc));
      }
      d.message = std::move(*msg);
    } else if (own && !peerMessage) {
      // The sender's other devices learn what it sent, and to whom.
      if (!msg->has_devicesentmessage()) {
        fault(device, id, "own device's copy without a deviceSentMessage");
        d.message = std::move(*msg);
      } else {
        d.destinationJid = msg->devicesentmessage().destinationjid();
        if (*d.destinationJid != chat.String())
          fault(device, id, fmt::format("deviceSentMessage for \"{}\"", *d.destinationJid));
        d.message = msg->devicesentmessage().message();
      }
    } else {
      if (msg->has_devicesentmessage()) fault(device, id, "another user's device got a deviceSentMessage");
      d.message = std::move(*msg);
    }
    received[key].push_back(std::move(d));
    delivered.insert({key, id, false});
    reached.emplace(key, device);
  }
}

void Peers::State::readGroup(const binary::Node& stanza, const std::string& id, const types::JID& chat,
                             const types::JID& sender, const std::map<std::string, types::JID>& reached) {
  const auto children = stanza.GetChildren();
  const binary::Node* sk = nullptr;
  for (const auto& c : children) {
    if (c.Tag == "enc" && attrText(c, "type") == "skmsg") sk = &c;
  }
  if (sk == nullptr) {
    fault({}, id, "group message without an skmsg enc");
    return;
  }
  if (sk != &children.back()) fault({}, id, "the skmsg enc is not the last child");
  if (attrText(*sk, "v") != "2")
    fault({}, id, fmt::format("skmsg enc v is \"{}\", not \"2\"", attrText(*sk, "v")));
  const auto* content = sk->ContentBytes();
  if (content == nullptr) {
    fault({}, id, "skmsg enc without bytes");
    return;
  }

  // Every current member device reads it, and so does any other device that was given the key.
  std::vector<types::JID> readers;
  std::set<std::string> seen;
  if (auto g = groups.find(chat.String()); g != groups.end()) {
    for (const auto& d : memberDevices(g->second)) {
      if (seen.insert(deviceKey(d)).second) readers.push_back(d);
    }
  }
  for (const auto& [k, device] : reached) {
    if (!seen.contains(k)) readers.push_back(device);
  }

  const signal::SenderKeyName name{chat.String(), addressOf(sender)};
  for (const auto& device : readers) {
    const auto key = deviceKey(device);
    if (device.User == sender.User && device.Device == sender.Device) continue;
    auto peerIt = peers.find(key);
    if (peerIt == peers.end() || delivered.contains({key, id, true})) continue;
    Bytes plain;
    if (int rc = peerIt->second->GroupDecrypt(name, content->View(), plain); rc != 0) {
      fault(device, id, fmt::format("decrypting the skmsg failed ({})", rc));
      continue;
    }
    auto msg = open(device, id, std::move(plain));
    if (!msg) continue;
    received[key].push_back(
        Delivery{id, chat, sender, std::move(*msg), std::nullopt, "skmsg", sk->Attrs, true});
    delivered.insert({key, id, true});
  }
}

std::optional<proto::Message> Peers::State::open(const types::JID& device, const std::string& id,
                                                 Bytes plain) {
  auto unpadded = unpad(std::move(plain));
  if (auto* why = std::get_if<std::string>(&unpadded)) {
    fault(device, id, "bad padding: " + *why);
    return std::nullopt;
  }
  const auto& b = std::get<Bytes>(unpadded);
  proto::Message msg;
  if (!msg.ParseFromArray(b.data(), static_cast<int>(b.size()))) {
    fault(device, id, "plaintext is not a Message");
    return std::nullopt;
  }
  return msg;
}

binary::Node Peers::State::ack(const binary::Node& stanza, const std::string& id, const types::JID& chat,
                               const std::optional<AckFault>& f) const {
  binary::AttrMap attrs{
      {"class", "message"}, {"id", id}, {"t", std::to_string(ackTime.value_or(unixNow()))}, {"from", chat}};
  std::string expected;
  if (auto g = groups.find(chat.String()); g != groups.end()) {
    auto devices = memberDevices(g->second);
    expected = Peers::ParticipantHash(devices);
  }
  if (f && f->kind == AckFault::Kind::WrongHash) {
    // Differs from both the stanza's hash and the true one.
    std::string wrong = "2:AAAAAAAA";
    if (wrong == expected || wrong == attrText(stanza, "phash")) wrong = "2:BBBBBBBB";
    attrs.insert_or_assign("phash", wrong);
  } else if (!expected.empty() && attrText(stanza, "phash") != expected) {
    attrs.insert_or_assign("phash", expected);
  }
  if (f && f->kind == AckFault::Kind::Error) attrs.insert_or_assign("error", std::to_string(f->code));
  return binary::Node("ack", std::move(attrs));
}

// ---- queries -----------------------------------------------------------------------------------

std::optional<binary::Node> Peers::State::answer(const binary::Node& iq, const types::JID& self) {
  if (iq.Tag != "iq") return std::nullopt;
  const auto xmlns = attrText(iq, "xmlns");
  std::lock_guard lock(mu);
  if (xmlns == "usync") {
    ++usyncRequests;
    auto a = usync(iq);
    changed.notify_all();
    return a;
  }
  if (xmlns == "w:g2") {
    ++groupRequests;
    auto a = group(iq, self);
    changed.notify_all();
    return a;
  }
  return std::nullopt;
}

binary::Node Peers::State::usync(const binary::Node& iq) {
  if (attrText(iq, "type") != "get") return refuse(iq, "usync query is not a get");
  const auto top = iq.GetChildren();
  if (top.size() != 1 || top[0].Tag != "usync") return refuse(iq, "usync query without a single <usync>");
  const auto& u = top[0];
  for (const auto& [k, want] : {std::pair<const char*, const char*>{"mode", "query"},
                                {"context", "message"},
                                {"last", "true"},
                                {"index", "0"}}) {
    if (attrText(u, k) != want)
      return refuse(iq, fmt::format("usync {} is \"{}\", not \"{}\"", k, attrText(u, k), want));
  }
  if (attrText(u, "sid").empty()) return refuse(iq, "usync without a sid");
  const auto parts = u.GetChildren();
  if (parts.size() != 2 || parts[0].Tag != "query" || parts[1].Tag != "list")
    return refuse(iq, "usync children are not <query> then <list>");
  const auto queries = parts[0].GetChildren();
  if (queries.size() != 1 || queries[0].Tag != "devices" || attrText(queries[0], "version") != "2")
    return refuse(iq, fmt::format("usync query is not devices version 2: {}", parts[0].XMLString()));

  std::vector<types::JID> asked;
  std::vector<binary::Node> users;
  for (const auto& user : parts[1].GetChildren()) {
    if (user.Tag != "user") return refuse(iq, fmt::format("usync list entry {}", user.XMLString()));
    auto jid = jidAttr(user, "jid");
    if (!jid) {
      // A contact to resolve: none is known, so the entry names nobody.
      auto [contact, ok] = user.GetOptionalChildByTag("contact");
      if (!ok) return refuse(iq, fmt::format("usync user without jid or contact: {}", user.XMLString()));
      users.emplace_back(
          "user", binary::AttrMap{},
          std::vector<binary::Node>{
              contact, binary::Node("devices", {}, std::vector<binary::Node>{binary::Node("device-list")})});
      continue;
    }
    if (jid->AD || jid->Server != types::DefaultUserServer)
      return refuse(
          iq, fmt::format("usync user jid {} is not a user of {}", jid->String(), types::DefaultUserServer));
    asked.push_back(*jid);
    std::vector<binary::Node> list;
    for (const auto& d : devicesOf(jid->User)) {
      binary::AttrMap a{{"id", std::to_string(d.Device)}};
      if (d.Device != 0) a.insert_or_assign("key-index", "1");
      list.emplace_back("device", std::move(a));
    }
    users.emplace_back(
        "user", binary::AttrMap{{"jid", *jid}},
        std::vector<binary::Node>{binary::Node(
            "devices", {}, std::vector<binary::Node>{binary::Node("device-list", {}, std::move(list))})});
  }
  usyncQueries.push_back(std::move(asked));

  if (usyncFault == UsyncFault::Error) return nodes::IQError(iq, usyncCode, usyncText);
  binary::AttrMap ua{{"sid", attrText(u, "sid")},
                     {"mode", "query"},
                     {"context", "message"},
                     {"last", "true"},
                     {"index", "0"}};
  std::vector<binary::Node> content;
  if (usyncFault != UsyncFault::NoList) content.emplace_back("list", binary::AttrMap{}, std::move(users));
  return nodes::IQResult(iq,
                         std::vector<binary::Node>{binary::Node("usync", std::move(ua), std::move(content))});
}

binary::Node Peers::State::group(const binary::Node& iq, const types::JID& self) {
  auto to = jidAttr(iq, "to");
  if (attrText(iq, "type") != "get" || !to || to->Server != types::GroupServer)
    return refuse(iq, fmt::format("group query is not a get to a group: {}", iq.XMLString()));
  const auto q = iq.GetChildren();
  if (q.size() != 1 || q[0].Tag != "query" || attrText(q[0], "request") != "interactive")
    return refuse(iq, fmt::format("group query without a single interactive <query>: {}", iq.XMLString()));
  auto g = groups.find(to->String());
  if (g == groups.end()) return nodes::IQError(iq, 404, "item-not-found");
  const auto& members = g->second.members;
  if (std::none_of(members.begin(), members.end(), [&](const types::JID& m) { return m.User == self.User; }))
    return nodes::IQError(iq, 403, "forbidden");

  std::vector<binary::Node> participants;
  for (const auto& m : members) {
    binary::AttrMap a{{"jid", m}};
    if (m == g->second.creator) a.insert_or_assign("type", "superadmin");
    participants.emplace_back("participant", std::move(a));
  }
  binary::AttrMap ga{{"id", to->User},
                     {"subject", g->second.subject},
                     {"s_t", std::to_string(kSubjectSet)},
                     {"s_o", g->second.creator},
                     {"creation", std::to_string(kGroupCreated)},
                     {"creator", g->second.creator}};
  auto answer = nodes::IQResult(
      iq, std::vector<binary::Node>{binary::Node("group", std::move(ga), std::move(participants))});
  answer.Attrs.insert_or_assign("from", *to);
  return answer;
}

// ---- Peers -------------------------------------------------------------------------------------

Peers::Peers(Service& svc, KeyServer& keys) : state_(std::make_shared<State>()) {
  state_->keys = &keys;
  svc.AddNodeHandler([st = state_](Session& s, const binary::Node& node) {
    if (!s.IsLogin() || (node.Tag != "message" && node.Tag != "iq")) return false;
    const auto self = types::NewADJID(std::to_string(s.Payload().username()), 0,
                                      static_cast<std::uint8_t>(s.Payload().device()));
    if (node.Tag == "iq") {
      auto a = st->answer(node, self);
      if (!a) return false;
      (void)s.Send(*a);
      return true;
    }
    auto out = st->deliver(node, self, s.Number());
    if (out.drop) {
      s.Abort();
    } else if (out.ack) {
      (void)s.Send(*out.ack);
    }
    return true;
  });
}

Peers::~Peers() = default;

void Peers::AddAccount(const std::string& user, std::vector<std::uint8_t> devices) {
  std::lock_guard lock(state_->mu);
  state_->addDevices(user, std::move(devices), std::nullopt);
}

void Peers::AddLinkedAccount(const types::JID& self, std::vector<std::uint8_t> others) {
  others.insert(others.begin(), self.Device);
  std::lock_guard lock(state_->mu);
  state_->addDevices(self.User, std::move(others), self.Device);
}

void Peers::ReinstallDevice(const types::JID& device) {
  std::lock_guard lock(state_->mu);
  state_->newPeer(types::NewADJID(device.User, 0, device.Device));
}

std::vector<types::JID> Peers::Devices(const std::string& user) const {
  std::lock_guard lock(state_->mu);
  return state_->devicesOf(user);
}

signal::PreKeyBundle Peers::Bundle(const types::JID& device) {
  std::lock_guard lock(state_->mu);
  auto it = state_->peers.find(deviceKey(device));
  if (it == state_->peers.end()) throw std::invalid_argument("no peer for " + device.String());
  auto b = it->second->MakeBundleReusingSignedPreKey(1, state_->nextTestPreKey++);
  b.DeviceID = device.Device;
  return b;
}

void Peers::FailUsync(int code, std::string text) {
  std::lock_guard lock(state_->mu);
  state_->usyncFault = State::UsyncFault::Error;
  state_->usyncCode = code;
  state_->usyncText = std::move(text);
}

void Peers::AnswerUsyncWithoutList() {
  std::lock_guard lock(state_->mu);
  state_->usyncFault = State::UsyncFault::NoList;
}

void Peers::HealUsync() {
  std::lock_guard lock(state_->mu);
  state_->usyncFault = State::UsyncFault::None;
}

std::size_t Peers::UsyncRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->usyncRequests;
}

std::vector<std::vector<types::JID>> Peers::UsyncQueries() const {
  std::lock_guard lock(state_->mu);
  return state_->usyncQueries;
}

void Peers::AddGroup(const types::JID& group, std::vector<types::JID> members, std::string subject) {
  std::lock_guard lock(state_->mu);
  types::JID creator = members.empty() ? types::JID{} : members.front();
  state_->groups[group.String()] = State::Group{std::move(members), std::move(subject), std::move(creator)};
}

void Peers::SetMembers(const types::JID& group, std::vector<types::JID> members) {
  std::lock_guard lock(state_->mu);
  state_->groups[group.String()].members = std::move(members);
}

std::size_t Peers::GroupRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->groupRequests;
}

std::string Peers::GroupHash(const types::JID& group) const {
  std::lock_guard lock(state_->mu);
  auto g = state_->groups.find(group.String());
  if (g == state_->groups.end()) return {};
  return ParticipantHash(state_->memberDevices(g->second));
}

std::string Peers::ParticipantHash(std::span<const types::JID> devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) {
    // The device-qualified text form: the agent is written even when it is 0.
    texts.push_back(d.AD ? fmt::format("{}.{}:{}@{}", d.User, d.Agent, d.Device, d.Server)
                         : fmt::format("{}@{}", d.User, d.Server));
  }
  std::sort(texts.begin(), texts.end());
  std::string all;
  for (const auto& t : texts) all += t;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), digest);
  // 6 bytes make exactly 8 base64 characters, so there is never padding to strip.
  unsigned char b64[9];
  EVP_EncodeBlock(b64, digest, 6);
  return "2:" + std::string(reinterpret_cast<const char*>(b64), 8);
}

std::vector<std::string> Peers::Refusals() const {
  std::lock_guard lock(state_->mu);
  return state_->refusals;
}

void Peers::FaultAcks(AckFault fault, std::size_t times) {
  if (times == 0) return;
  std::lock_guard lock(state_->mu);
  state_->ackFaults.emplace_back(fault, times);
}

void Peers::SetAckTime(std::optional<std::int64_t> unixSeconds) {
  std::lock_guard lock(state_->mu);
  state_->ackTime = unixSeconds;
}

void Peers::SkipDecryption(bool skip) {
  std::lock_guard lock(state_->mu);
  state_->skipDecryption = skip;
}

std::vector<Peers::Delivery> Peers::Received(const types::JID& device) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->received.find(deviceKey(device));
  return it == state_->received.end() ? std::vector<Delivery>{} : it->second;
}

std::optional<Peers::Delivery> Peers::WaitMessage(const types::JID& device, const std::string& id,
                                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  std::optional<Delivery> found;
  state_->changed.wait_for(lock, timeout, [&] {
    auto it = state_->received.find(deviceKey(device));
    if (it == state_->received.end()) return false;
    for (const auto& d : it->second) {
      if (d.id == id && d.viaSkmsg == isGroupChat(d.chat)) {
        found = d;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Peers::Stanza> Peers::Stanzas() const {
  std::lock_guard lock(state_->mu);
  return state_->stanzas;
}

bool Peers::WaitStanzas(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->stanzas.size() >= n; });
}

std::size_t Peers::Resends() const {
  std::lock_guard lock(state_->mu);
  return state_->resends;
}

std::vector<Peers::Fault> Peers::Faults() const {
  std::lock_guard lock(state_->mu);
  return state_->faults;
}

Peers::Outcome Peers::Deliver(const binary::Node& stanza, const types::JID& sender, std::size_t conn) {
  return state_->deliver(stanza, sender, conn);
}

std::optional<binary::Node> Peers::Answer(const binary::Node& iq, const types::JID& self) {
  return state_->answer(iq, self);
}

}  // namespace zindle::fakewa
