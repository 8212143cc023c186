#include "peers.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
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

// The text form of a JID attribute, the same for a JID value and for a text that parses as one.
std::string jidText(const binary::Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  if (it == node.Attrs.end()) return {};
  if (const auto* j = it->second.AsJID()) return j->String();
  auto text = it->second.Text();
  if (auto parsed = types::ParseJID(text); parsed && text.find('@') != std::string::npos)
    return parsed->String();
  return text;
}

// How the service names a device in "from" and "participant": the phone (device 0) by its user
// JID, any other device by its device JID.
types::JID wireJID(const types::JID& device) {
  if (device.Device == 0 && device.Agent == 0) return types::NewJID(device.User, types::DefaultUserServer);
  return types::NewADJID(device.User, device.Agent, device.Device);
}

bool sameDevice(const types::JID& a, const types::JID& b) {
  return a.User == b.User && a.Agent == b.Agent && a.Device == b.Device;
}

Bytes bigEndian(std::uint32_t v, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

std::optional<std::uint32_t> readBigEndian(const binary::Node& node, std::size_t size) {
  const auto* b = node.ContentBytes();
  if (b == nullptr || b->size() != size) return std::nullopt;
  std::uint32_t v = 0;
  for (auto x : b->View()) v = (v << 8) | x;
  return v;
}

binary::Node bytesNode(std::string tag, ByteView data) {
  return binary::Node(std::move(tag), {}, binary::SharedBytes::Copy(data));
}

Bytes serialized(const proto::Message& m) {
  Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

// The message a wrapper carries, for the type rules below.
const proto::Message& unwrapped(const proto::Message& m) {
  if (m.has_viewoncemessage() && m.viewoncemessage().has_message()) return m.viewoncemessage().message();
  if (m.has_viewoncemessagev2() && m.viewoncemessagev2().has_message())
    return m.viewoncemessagev2().message();
  if (m.has_ephemeralmessage() && m.ephemeralmessage().has_message()) return m.ephemeralmessage().message();
  if (m.has_documentwithcaptionmessage() && m.documentwithcaptionmessage().has_message())
    return m.documentwithcaptionmessage().message();
  return m;
}

// The "mediatype" senders put on an enc; empty for none.
std::string mediaTypeOf(const proto::Message& message) {
  const auto& m = unwrapped(message);
  if (m.has_extendedtextmessage() && m.extendedtextmessage().has_title()) return "url";
  if (m.has_imagemessage()) return "image";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_documentmessage()) return "document";
  if (m.has_audiomessage()) return m.audiomessage().ptt() ? "ptt" : "audio";
  if (m.has_videomessage()) return m.videomessage().gifplayback() ? "gif" : "video";
  if (m.has_contactmessage()) return "vcard";
  if (m.has_contactsarraymessage()) return "contact_array";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_ordermessage()) return "order";
  if (m.has_productmessage()) return "product";
  if (m.has_interactiveresponsemessage()) return "native_flow_response";
  return {};
}

// The stanza's "type".
std::string stanzaTypeOf(const proto::Message& message) {
  const auto& m = unwrapped(message);
  if (m.has_reactionmessage()) return "reaction";
  if (m.has_pollcreationmessage() || m.has_pollupdatemessage()) return "poll";
  return mediaTypeOf(m).empty() ? "text" : "media";
}

// Where to flip a byte of a pairwise ciphertext so that the receiver must reject it: the last
// byte of a message is its MAC; a prekey message wraps one (field 4 of its protobuf, after the
// version byte), and its other fields may be tampered with unnoticed.
std::size_t macByte(ByteView b, bool preKey) {
  if (!preKey) return b.size() - 1;
  std::size_t i = 1;
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; i < b.size() && shift < 64; shift += 7) {
      const auto x = b[i++];
      v |= static_cast<std::uint64_t>(x & 0x7f) << shift;
      if ((x & 0x80) == 0) return true;
    }
    return false;
  };
  while (i < b.size()) {
    std::uint64_t key = 0, v = 0;
    if (!varint(key)) break;
    switch (key & 7) {
      case 0:
        if (!varint(v)) return b.size() - 1;
        break;
      case 1:
        i += 8;
        break;
      case 5:
        i += 4;
        break;
      case 2:
        if (!varint(v) || v > b.size() - i) return b.size() - 1;
        if ((key >> 3) == 4 && v > 0) return i + v - 1;
        i += v;
        break;
      default:
        return b.size() - 1;
    }
  }
  return b.size() - 1;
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
  std::map<std::string, ReceiptHabit> receiptHabits;  // by user
  bool receiptsBeforeAck = false;
  std::set<std::pair<std::string, std::string>> receiptsSent;  // (deviceKey, message id)

  std::map<std::string, std::vector<Delivery>> received;  // by deviceKey
  // (deviceKey, message id, via skmsg): a device reads each copy of a message once.
  std::set<std::tuple<std::string, std::string, bool>> delivered;
  std::set<std::string> seenIDs;
  std::vector<Stanza> stanzas;
  std::size_t resends = 0;
  std::vector<Fault> faults;
  // Per client message id: its "to", and the "t" of the ack it got (what a retry receipt quotes).
  std::unordered_map<std::string, types::JID> clientChats;
  std::unordered_map<std::string, std::int64_t> ackTimes;
  // (deviceKey, id) a retry receipt was pushed for, and the retry answers read (deviceKey and
  // ciphertext: a later answer to another receipt is new, the same stanza again is not).
  std::set<std::pair<std::string, std::string>> retriesSent;
  std::set<std::pair<std::string, std::string>> retriesRead;

  // --- writing to the device under test ---
  // One composed message, kept to be sent again when the client asks.
  struct Composed {
    types::JID from;
    proto::Message message;  // as encrypted (an own device's direct copy wrapped)
    std::optional<types::JID> group, recipient;
    std::int64_t t = 0;
    std::string pushName;
    binary::AttrMap extraAttrs;
  };
  // One stanza the client must acknowledge.
  struct Pushed {
    std::string tag, id, from, participant, recipient, type;
  };
  Service* svc = nullptr;
  std::optional<types::JID> linked;  // the device under test
  std::mt19937_64 rng{std::random_device{}()};
  // Sessions a peer lost: (peer's deviceKey, remote deviceKey) -> how many times.
  std::map<std::pair<std::string, std::string>, int> lostSessions;
  // (sender deviceKey, group, client deviceKey) that got the sender's key.
  std::set<std::tuple<std::string, std::string, std::string>> distributed;
  std::set<std::pair<std::string, std::string>> senderKeys;  // (deviceKey, group) made
  std::unordered_map<std::string, Composed> composed;        // by id
  bool answerRetries = false;
  std::vector<std::string> retryProblems;
  std::vector<binary::Node> clientAcks, clientReceipts;
  std::vector<Pushed> pushed;
  // Per tag (class) and id: stanzas pushed minus acks seen; `owing` counts the positive ones.
  std::unordered_map<std::string, int> ackBalance;
  std::size_t owing = 0;

  // All under `mu`.
  void addDevices(const std::string& user, std::vector<std::uint8_t> devices,
                  std::optional<std::uint8_t> self);
  std::shared_ptr<signal::peer::Peer> newPeer(const types::JID& device);
  std::vector<types::JID> devicesOf(const std::string& user) const;
  std::vector<types::JID> memberDevices(const Group& g) const;

  Outcome deliver(const binary::Node& stanza, const types::JID& sender, std::size_t conn);
  // The receipts of the devices that read message `id` in `chat` and have not answered it yet.
  std::vector<binary::Node> receiptsFor(const std::string& id, const types::JID& chat);
  void readPairwise(const binary::Node& stanza, const std::string& id, const types::JID& chat,
                    const types::JID& sender, bool peerMessage, std::map<std::string, types::JID>& reached);
  void readGroup(const binary::Node& stanza, const std::string& id, const types::JID& chat,
                 const types::JID& sender, const std::map<std::string, types::JID>& reached);
  void readRetry(const binary::Node& stanza, const std::string& id, const types::JID& chat,
                 const types::JID& sender);
  // Unpads and parses one decrypted copy; nullopt (with a fault) when that fails.
  std::optional<proto::Message> open(const types::JID& device, const std::string& id, Bytes plain);
  binary::Node ack(const binary::Node& stanza, const std::string& id, const types::JID& chat,
                   const std::optional<AckFault>& fault, bool retry) const;

  // The Signal address under which `peerKey`'s peer keeps its session with `remote`.
  // NB: the peer's store cannot delete a session; a lost one is left behind under the old name,
  // and the new name is a slot holding no session, which is all the peer can observe.
  signal::ProtocolAddress remoteAddress(const std::string& peerKey, const types::JID& remote) const {
    auto a = addressOf(remote);
    if (auto it = lostSessions.find({peerKey, deviceKey(remote)}); it != lostSessions.end())
      a.Name += fmt::format("#lost{}", it->second);
    return a;
  }
  Bytes pad(Bytes b) {
    const auto n = static_cast<std::uint8_t>(1 + rng() % 15);
    b.insert(b.end(), n, n);
    return b;
  }
  Result<binary::Node> compose(const Compose& c);
  // A bundle of the device under test from its latest upload and one of its uploaded one-time
  // prekeys (none when all are taken).
  Result<signal::PreKeyBundle> clientBundle(const types::JID& client);
  // The pairwise enc of `m` (padded here) from `peerKey`'s peer to `client`: on a new session from
  // `bundle` when given, else on the current one, or on one from the client's upload.
  Result<binary::Node> pairwise(const std::string& peerKey, signal::peer::Peer& peer,
                                const types::JID& client, const proto::Message& m, binary::AttrMap extra,
                                const std::optional<signal::PreKeyBundle>& bundle = {});
  binary::Node stanzaFor(const Composed& c, const std::string& id, std::vector<binary::Node> children) const;
  Result<binary::Node> retryReceipt(const types::JID& device, const std::string& id, int count, bool withKeys,
                                    const std::optional<types::JID>& group);
  std::vector<binary::Node> observe(const binary::Node& node, const types::JID& self);
  std::optional<binary::Node> answerRetry(const binary::Node& receipt, const types::JID& self);
  void recordPushed(const binary::Node& node);
  std::vector<std::string> ackProblems() const;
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
    // An answer to a retry receipt: one enc for one device, outside "participants", with the
    // retry count (or, should the count be missing, for a device whose receipt was pushed).
    if (!stanza.GetOptionalChildByTag("participants").second) {
      const auto encs = stanza.GetChildrenByTag("enc");
      const auto target = isGroupChat(*chat) ? jidAttr(stanza, "participant") : std::optional(*chat);
      rec.retry = !encs.empty() && (encs.front()->Attrs.contains("count") || (isGroupChat(*chat) && target) ||
                                    (target && retriesSent.contains({deviceKey(*target), id})));
    }
    rec.resend = !seenIDs.insert(id).second && !rec.retry;
    if (rec.resend) ++resends;
    clientChats.emplace(id, *chat);
    if (!skipDecryption && rec.retry) {
      readRetry(stanza, id, *chat, sender);
    } else if (!skipDecryption) {
      std::map<std::string, types::JID> reached;
      readPairwise(stanza, id, *chat, sender, attrText(stanza, "category") == "peer", reached);
      if (isGroupChat(*chat)) {
        readGroup(stanza, id, *chat, sender, reached);
      } else if (!stanza.GetChildrenByTag("enc").empty() &&
                 !stanza.GetChildrenByTag("participants").empty()) {
        fault({}, id, "direct message with an enc outside participants");
      }
    }
    if (!rec.retry && !skipDecryption) {
      out.receipts = receiptsFor(id, *chat);
      out.receiptsFirst = receiptsBeforeAck;
    }
    std::optional<AckFault> f;
    if (!ackFaults.empty()) {
      f = ackFaults.front().first;
      if (--ackFaults.front().second == 0) ackFaults.pop_front();
    }
    if (f && f->kind == AckFault::Kind::Drop) {
      out.drop = true;
    } else if (!f || f->kind != AckFault::Kind::Silent) {
      out.ack = ack(stanza, id, *chat, f, rec.retry);
      if (auto t = out.ack->Attrs.find("t"); t != out.ack->Attrs.end())
        ackTimes.emplace(id, std::stoll(t->second.Text()));
    }
  }
  rec.ack = out.ack;
  stanzas.push_back(std::move(rec));
  changed.notify_all();
  return out;
}

std::vector<binary::Node> Peers::State::receiptsFor(const std::string& id, const types::JID& chat) {
  std::vector<types::JID> devices;
  if (isGroupChat(chat)) {
    if (auto g = groups.find(chat.String()); g != groups.end()) devices = memberDevices(g->second);
  } else {
    devices = devicesOf(chat.User);
  }
  std::vector<binary::Node> out;
  const auto now = std::to_string(unixNow());
  for (const auto& device : devices) {
    auto habit = receiptHabits.find(device.User);
    const auto key = deviceKey(device);
    if (habit == receiptHabits.end() || (linked && device.User == linked->User)) continue;
    if (!delivered.contains({key, id, false}) && !delivered.contains({key, id, true})) continue;
    if (!receiptsSent.insert({key, id}).second) continue;
    for (const bool read : {false, true}) {
      if (read && !habit->second.read) continue;
      binary::AttrMap a{{"id", id}, {"t", now}};
      if (isGroupChat(chat)) {
        a.insert_or_assign("from", chat.ToNonAD());
        a.insert_or_assign("participant", wireJID(device));
      } else {
        a.insert_or_assign("from", wireJID(device));
      }
      if (read) a.insert_or_assign("type", std::string("read"));
      out.emplace_back("receipt", std::move(a));
      recordPushed(out.back());
    }
  }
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

  for (const auto& [device, enc] : copies) {
    const auto key = deviceKey(device);
    const auto from = remoteAddress(key, sender);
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
        if (int rc = peerIt->second->ProcessDistribution({chat.String(), addressOf(sender)}, AsBytes(dist));
            rc != 0)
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

void Peers::State::readRetry(const binary::Node& stanza, const std::string& id, const types::JID& to,
                             const types::JID& sender) {
  const bool groupChat = isGroupChat(to);
  std::optional<types::JID> device;
  if (groupChat) {
    device = jidAttr(stanza, "participant");
    if (!device) {
      fault({}, id, "group retry answer without a participant");
      return;
    }
  } else {
    device = to.AD ? to : types::NewADJID(to.User, 0, 0);
  }
  const auto encs = stanza.GetChildrenByTag("enc");
  if (encs.size() != 1) {
    fault(*device, id, fmt::format("retry answer with {} encs, not 1", encs.size()));
    if (encs.empty()) return;
  }
  const auto& enc = *encs.front();
  const auto key = deviceKey(*device);
  auto peerIt = peers.find(key);
  if (peerIt == peers.end()) {
    fault(*device, id, "retry answer for a device that does not exist");
    return;
  }
  const auto type = attrText(enc, "type");
  if (type != "pkmsg" && type != "msg") {
    fault(*device, id, fmt::format("retry answer enc of type \"{}\"", type));
    return;
  }
  int count = 0;
  if (enc.Attrs.contains("count")) {
    const auto text = attrText(enc, "count");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size() || count < 1) {
      fault(*device, id, fmt::format("retry answer count \"{}\"", text));
      count = 0;
    }
  }
  const auto* content = enc.ContentBytes();
  if (content == nullptr) {
    fault(*device, id, "retry answer enc without bytes");
    return;
  }
  // Read once, like any copy: the ratchet would refuse it a second time.
  const std::pair<std::string, std::string> seen{key, std::string(content->AsChars())};
  if (retriesRead.contains(seen)) return;
  Bytes plain;
  signal::peer::Encrypted in{type == "pkmsg", content->ToBytes()};
  if (int rc = peerIt->second->Decrypt(remoteAddress(key, sender), in, plain); rc != 0) {
    fault(*device, id, fmt::format("decrypting the retried {} failed ({})", type, rc));
    return;
  }
  auto msg = open(*device, id, std::move(plain));
  if (!msg) return;

  Delivery d{id,   groupChat ? to : to.ToNonAD(), sender, {}, std::nullopt, type, enc.Attrs, false, true,
             count};
  const bool own = device->User == sender.User;
  if (groupChat) {
    if (msg->has_senderkeydistributionmessage()) {
      const auto& skdm = msg->senderkeydistributionmessage();
      if (skdm.groupid() != to.String())
        fault(*device, id, fmt::format("sender key distribution for \"{}\"", skdm.groupid()));
      const auto& dist = skdm.axolotlsenderkeydistributionmessage();
      if (int rc = peerIt->second->ProcessDistribution({to.String(), addressOf(sender)}, AsBytes(dist));
          rc != 0)
        fault(*device, id, fmt::format("processing the sender key distribution failed ({})", rc));
    }
    d.message = std::move(*msg);
  } else if (own) {
    if (auto recipient = jidAttr(stanza, "recipient")) d.chat = *recipient;
    if (!msg->has_devicesentmessage()) {
      fault(*device, id, "own device's retried copy without a deviceSentMessage");
      d.message = std::move(*msg);
    } else {
      d.destinationJid = msg->devicesentmessage().destinationjid();
      if (*d.destinationJid != d.chat.String())
        fault(*device, id, fmt::format("retried deviceSentMessage for \"{}\"", *d.destinationJid));
      d.message = msg->devicesentmessage().message();
    }
  } else {
    if (msg->has_devicesentmessage()) fault(*device, id, "another user's device got a deviceSentMessage");
    d.message = std::move(*msg);
  }
  received[key].push_back(std::move(d));
  retriesRead.insert(seen);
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
                               const std::optional<AckFault>& f, bool retry) const {
  binary::AttrMap attrs{
      {"class", "message"}, {"id", id}, {"t", std::to_string(ackTime.value_or(unixNow()))}, {"from", chat}};
  std::string expected;
  // A retry answer reaches one device; there is no member list to compare.
  if (auto g = groups.find(chat.String()); !retry && g != groups.end()) {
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

// ---- writing to the device under test ------------------------------------------------------------

Result<signal::PreKeyBundle> Peers::State::clientBundle(const types::JID& client) {
  const auto uploads = keys->Uploads();
  auto u = std::find_if(uploads.rbegin(), uploads.rend(), [&](const KeyServer::Upload& x) {
    return x.accepted && x.device.User == client.User && x.device.Device == client.Device;
  });
  if (u == uploads.rend()) return Error(fmt::format("{} uploaded no keys to start a session with", client));
  signal::PreKeyBundle b;
  b.RegistrationID = u->registrationID;
  b.DeviceID = client.Device;
  b.IdentityKey = u->identity;
  b.SignedPreKeyID = u->signedPreKey.KeyID;
  b.SignedPreKeyPublic = u->signedPreKey.KeyPair.Pub;
  b.SignedPreKeySignature = u->signedPreKey.Signature.value_or(curve25519::Signature{});
  if (auto k = keys->TakePreKey(client)) {
    b.PreKeyID = k->KeyID;
    b.PreKeyPublic = k->KeyPair.Pub;
  }
  return b;
}

Result<binary::Node> Peers::State::pairwise(const std::string& peerKey, signal::peer::Peer& peer,
                                            const types::JID& client, const proto::Message& m,
                                            binary::AttrMap extra,
                                            const std::optional<signal::PreKeyBundle>& bundle) {
  const auto addr = remoteAddress(peerKey, client);
  if (bundle || peer.SessionRecordSize(addr) == 0) {
    signal::PreKeyBundle b;
    if (bundle) {
      b = *bundle;
    } else {
      ZTRY(b, clientBundle(client));
    }
    if (int rc = peer.ProcessBundle(addr, b); rc != 0)
      return Error(fmt::format("{} could not start a session with {} ({})", peerKey, client, rc));
  }
  signal::peer::Encrypted out;
  if (int rc = peer.Encrypt(addr, pad(serialized(m)), out); rc != 0)
    return Error(fmt::format("{} could not encrypt for {} ({})", peerKey, client, rc));
  extra.insert_or_assign("v", "2");
  extra.insert_or_assign("type", out.preKey ? "pkmsg" : "msg");
  return binary::Node("enc", std::move(extra), binary::SharedBytes(std::move(out.serialized)));
}

binary::Node Peers::State::stanzaFor(const Composed& c, const std::string& id,
                                     std::vector<binary::Node> children) const {
  const auto& content =
      c.message.has_devicesentmessage() ? c.message.devicesentmessage().message() : c.message;
  binary::AttrMap a{{"id", id}, {"t", std::to_string(c.t)}, {"type", stanzaTypeOf(content)}};
  if (c.group) {
    a.insert_or_assign("from", *c.group);
    a.insert_or_assign("participant", wireJID(c.from));
  } else {
    a.insert_or_assign("from", wireJID(c.from));
    if (c.recipient) a.insert_or_assign("recipient", *c.recipient);
  }
  if (!c.pushName.empty()) a.insert_or_assign("notify", c.pushName);
  for (const auto& [k, v] : c.extraAttrs) a.insert_or_assign(k, v);
  return binary::Node("message", std::move(a), std::move(children));
}

Result<binary::Node> Peers::State::compose(const Compose& c) {
  if (!linked) return Error("no device under test: call AddLinkedAccount first");
  const auto peerKey = deviceKey(c.from);
  auto peerIt = peers.find(peerKey);
  if (peerIt == peers.end()) return Error(fmt::format("{} is no peer device", c.from));
  auto& peer = *peerIt->second;

  Composed m{c.from, c.message, c.group, c.recipient, c.t != 0 ? c.t : unixNow(), c.pushName, c.extraAttrs};
  const auto id = c.id.empty() ? fmt::format("3EB0{:016X}", rng()) : c.id;
  const auto mediaType = mediaTypeOf(c.message);
  binary::AttrMap encAttrs;
  if (!mediaType.empty()) encAttrs.insert_or_assign("mediatype", mediaType);

  std::vector<binary::Node> children;
  if (!c.group) {
    // The sender's other devices learn what it sent, and to whom.
    if (c.from.User == linked->User && c.recipient && !m.message.has_devicesentmessage()) {
      proto::Message w;
      w.mutable_devicesentmessage()->set_destinationjid(c.recipient->String());
      *w.mutable_devicesentmessage()->mutable_message() = c.message;
      m.message = std::move(w);
    }
    ZTRY(auto enc, pairwise(peerKey, peer, *linked, m.message, std::move(encAttrs)));
    children.push_back(std::move(enc));
  } else {
    const auto groupText = c.group->String();
    const signal::SenderKeyName name{groupText, addressOf(c.from)};
    const std::tuple<std::string, std::string, std::string> given{peerKey, groupText, deviceKey(*linked)};
    const bool distribute = c.withDistribution.value_or(!distributed.contains(given));
    Bytes dist;
    // Making the distribution creates the sender's key for the group on first use.
    if (distribute || !senderKeys.contains({peerKey, groupText})) {
      if (int rc = peer.CreateDistribution(name, dist); rc != 0)
        return Error(fmt::format("{} could not make its sender key for {} ({})", peerKey, groupText, rc));
      senderKeys.insert({peerKey, groupText});
    }
    if (distribute) {
      proto::Message skdm;
      skdm.mutable_senderkeydistributionmessage()->set_groupid(groupText);
      skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
          std::string(dist.begin(), dist.end()));
      ZTRY(auto enc, pairwise(peerKey, peer, *linked, skdm, {}));
      children.push_back(std::move(enc));
      distributed.insert(given);
    }
    Bytes sk;
    if (int rc = peer.GroupEncrypt(name, pad(serialized(c.message)), sk); rc != 0)
      return Error(fmt::format("{} could not encrypt for {} ({})", peerKey, groupText, rc));
    encAttrs.insert_or_assign("v", "2");
    encAttrs.insert_or_assign("type", "skmsg");
    children.emplace_back("enc", std::move(encAttrs), binary::SharedBytes(std::move(sk)));
  }
  auto stanza = stanzaFor(m, id, std::move(children));
  composed.insert_or_assign(id, std::move(m));
  return stanza;
}

Result<binary::Node> Peers::State::retryReceipt(const types::JID& device, const std::string& id, int count,
                                                bool withKeys, const std::optional<types::JID>& group) {
  const auto peerKey = deviceKey(device);
  auto peerIt = peers.find(peerKey);
  if (peerIt == peers.end()) return Error(fmt::format("{} is no peer device", device));
  auto& peer = *peerIt->second;
  const auto now = unixNow();
  auto t = ackTimes.find(id);
  binary::AttrMap a{{"id", id}, {"type", "retry"}, {"t", std::to_string(now)}};
  if (group) {
    a.insert_or_assign("from", *group);
    a.insert_or_assign("participant", wireJID(device));
  } else {
    a.insert_or_assign("from", wireJID(device));
    // An own device names the chat it could not read, as its receipts always do.
    auto chat = clientChats.find(id);
    if (linked && device.User == linked->User && chat != clientChats.end() && !isGroupChat(chat->second))
      a.insert_or_assign("recipient", chat->second.ToNonAD());
  }
  std::vector<binary::Node> children{
      binary::Node("retry", {{"count", std::to_string(count)},
                             {"id", id},
                             {"t", std::to_string(t != ackTimes.end() ? t->second : now)},
                             {"v", "1"}}),
      bytesNode("registration", bigEndian(peer.RegistrationID(), 4)),
  };
  if (withKeys) {
    const auto b = keys->FreshBundle(device);
    proto::ADVDeviceIdentity details;
    details.set_rawid(peer.RegistrationID());
    details.set_timestamp(static_cast<std::uint64_t>(now));
    details.set_keyindex(device.Device);
    proto::ADVSignedDeviceIdentity identity;
    identity.set_details(details.SerializeAsString());
    identity.set_accountsignaturekey(std::string(b.IdentityKey.begin(), b.IdentityKey.end()));
    const auto sig = peer.SignWithIdentity(AsBytes(identity.details()));
    identity.set_accountsignature(std::string(sig.begin(), sig.end()));
    identity.set_devicesignature(std::string(sig.begin(), sig.end()));
    children.emplace_back(
        "keys", binary::AttrMap{},
        std::vector<binary::Node>{bytesNode("type", Bytes{0x05}), bytesNode("identity", b.IdentityKey),
                                  KeyServer::PreKeyNode(b), KeyServer::SignedPreKeyNode(b),
                                  bytesNode("device-identity", AsBytes(identity.SerializeAsString()))});
  }
  retriesSent.insert({peerKey, id});
  return binary::Node("receipt", std::move(a), std::move(children));
}

void Peers::State::recordPushed(const binary::Node& node) {
  pushed.push_back(Pushed{node.Tag, attrText(node, "id"), jidText(node, "from"), jidText(node, "participant"),
                          jidText(node, "recipient"), attrText(node, "type")});
  if (++ackBalance[node.Tag + "\n" + pushed.back().id] == 1) ++owing;
}

std::vector<binary::Node> Peers::State::observe(const binary::Node& node, const types::JID& self) {
  std::lock_guard lock(mu);
  std::vector<binary::Node> out;
  if (node.Tag == "ack") {
    clientAcks.push_back(node);
    if (--ackBalance[attrText(node, "class") + "\n" + attrText(node, "id")] == 0) --owing;
  } else if (node.Tag == "receipt") {
    clientReceipts.push_back(node);
    if (answerRetries && attrText(node, "type") == "retry") {
      if (auto again = answerRetry(node, self)) {
        recordPushed(*again);
        out.push_back(std::move(*again));
      }
    }
  }
  changed.notify_all();
  return out;
}

std::optional<binary::Node> Peers::State::answerRetry(const binary::Node& receipt, const types::JID& client) {
  const auto id = attrText(receipt, "id");
  auto it = composed.find(id);
  if (it == composed.end()) return std::nullopt;  // not a message of the peers
  const auto& m = it->second;
  auto problem = [&](std::string what) {
    retryProblems.push_back(fmt::format("retry receipt for {}: {}", id, what));
  };

  const auto to = jidAttr(receipt, "to");
  const auto participant = jidAttr(receipt, "participant");
  const auto addressed = m.group ? participant : to;
  if ((m.group && (!to || *to != *m.group)) || !addressed || !sameDevice(*addressed, m.from)) {
    problem(fmt::format("addressed to=\"{}\" participant=\"{}\", but {} sent it{}", jidText(receipt, "to"),
                        jidText(receipt, "participant"), m.from, m.group ? " in " + m.group->String() : ""));
    return std::nullopt;
  }
  if (const auto want = m.recipient ? m.recipient->String() : std::string();
      jidText(receipt, "recipient") != want)
    problem(fmt::format("recipient \"{}\", the message's is \"{}\"", jidText(receipt, "recipient"), want));

  const auto uploads = keys->Uploads();
  auto upload = std::find_if(uploads.rbegin(), uploads.rend(), [&](const KeyServer::Upload& x) {
    return x.accepted && x.device.User == client.User && x.device.Device == client.Device;
  });
  const auto children = receipt.GetChildren();
  int count = 0;
  auto [retry, hasRetry] = receipt.GetOptionalChildByTag("retry");
  if (!hasRetry || children.empty() || &children.front() != &retry) {
    problem("the first child is not <retry>");
  } else {
    const auto countText = attrText(retry, "count");
    auto [end, ec] = std::from_chars(countText.data(), countText.data() + countText.size(), count);
    if (ec != std::errc() || end != countText.data() + countText.size() || count < 1)
      problem(fmt::format("retry count \"{}\"", countText));
    if (attrText(retry, "id") != id) problem(fmt::format("retry id \"{}\"", attrText(retry, "id")));
    if (attrText(retry, "t") != std::to_string(m.t))
      problem(fmt::format("retry t \"{}\", the message's is {}", attrText(retry, "t"), m.t));
    if (attrText(retry, "v") != "1") problem(fmt::format("retry v \"{}\"", attrText(retry, "v")));
  }
  auto [reg, hasReg] = receipt.GetOptionalChildByTag("registration");
  const auto regID = hasReg ? readBigEndian(reg, 4) : std::nullopt;
  if (!regID) {
    problem("no 4-byte <registration>");
  } else if (upload == uploads.rend() || *regID != upload->registrationID) {
    problem(fmt::format("registration {} is not the uploaded one", *regID));
  }

  std::optional<signal::PreKeyBundle> bundle;
  if (auto [keysNode, hasKeys] = receipt.GetOptionalChildByTag("keys"); hasKeys) {
    auto bytesOf = [&](std::initializer_list<std::string_view> path,
                       std::size_t size) -> std::optional<ByteView> {
      auto [n, ok] = keysNode.GetOptionalChildByTag(path);
      const auto* b = n.ContentBytes();
      if (!ok || b == nullptr || (size != 0 && b->size() != size) || b->empty()) return std::nullopt;
      return b->View();
    };
    auto type = bytesOf({"type"}, 1);
    auto identity = bytesOf({"identity"}, 32);
    auto keyID = bytesOf({"key", "id"}, 3);
    auto keyValue = bytesOf({"key", "value"}, 32);
    auto skeyID = bytesOf({"skey", "id"}, 3);
    auto skeyValue = bytesOf({"skey", "value"}, 32);
    auto skeySig = bytesOf({"skey", "signature"}, 64);
    const std::size_t problems = retryProblems.size();
    if (!type || (*type)[0] != 0x05) problem("keys without <type> 0x05");
    if (!identity) {
      problem("keys without a 32-byte <identity>");
    } else if (upload == uploads.rend() ||
               !std::equal(identity->begin(), identity->end(), upload->identity.begin())) {
      problem("keys identity is not the uploaded one");
    }
    if (!keyID || !keyValue) problem("keys without a well-formed <key>");
    if (!skeyID || !skeyValue || !skeySig) {
      problem("keys without a well-formed <skey>");
    } else if (identity) {
      signal::PublicKey idKey{}, spk{};
      std::copy(identity->begin(), identity->end(), idKey.begin());
      std::copy(skeyValue->begin(), skeyValue->end(), spk.begin());
      if (!peers.at(deviceKey(m.from))->Verify(idKey, keys::SerializePublic(spk), *skeySig))
        problem("keys skey signature does not verify");
    }
    if (!bytesOf({"device-identity"}, 0)) problem("keys without a <device-identity>");
    if (retryProblems.size() != problems) return std::nullopt;  // no session can be built on them
    signal::PreKeyBundle b;
    b.RegistrationID = regID.value_or(0);
    b.DeviceID = client.Device;
    std::copy(identity->begin(), identity->end(), b.IdentityKey.begin());
    b.PreKeyID = (std::uint32_t{(*keyID)[0]} << 16) | (std::uint32_t{(*keyID)[1]} << 8) | (*keyID)[2];
    b.PreKeyPublic.emplace();
    std::copy(keyValue->begin(), keyValue->end(), b.PreKeyPublic->begin());
    b.SignedPreKeyID =
        (std::uint32_t{(*skeyID)[0]} << 16) | (std::uint32_t{(*skeyID)[1]} << 8) | (*skeyID)[2];
    std::copy(skeyValue->begin(), skeyValue->end(), b.SignedPreKeyPublic.begin());
    std::copy(skeySig->begin(), skeySig->end(), b.SignedPreKeySignature.begin());
    bundle = std::move(b);
  }

  // The message again, to this one device: a group's as a pairwise message carrying the
  // sender key along, as a device that lost the key needs it.
  const auto peerKey = deviceKey(m.from);
  auto& peer = *peers.at(peerKey);
  proto::Message plain = m.message;
  if (m.group) {
    const signal::SenderKeyName name{m.group->String(), addressOf(m.from)};
    Bytes dist;
    if (peer.CreateDistribution(name, dist) == 0) {
      plain.mutable_senderkeydistributionmessage()->set_groupid(m.group->String());
      plain.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
          std::string(dist.begin(), dist.end()));
    }
  }
  const auto* content =
      m.message.has_devicesentmessage() ? &m.message.devicesentmessage().message() : &m.message;
  binary::AttrMap encAttrs{{"count", std::to_string(std::max(count, 1))}};
  if (auto media = mediaTypeOf(*content); !media.empty()) encAttrs.insert_or_assign("mediatype", media);
  auto enc = pairwise(peerKey, peer, client, plain, std::move(encAttrs), bundle);
  if (!enc) {
    problem(fmt::format("sending again failed: {}", enc.error().Message()));
    return std::nullopt;
  }
  std::vector<binary::Node> children2;
  children2.push_back(std::move(*enc));
  return stanzaFor(m, id, std::move(children2));
}

std::vector<std::string> Peers::State::ackProblems() const {
  using Key = std::pair<std::string, std::string>;  // (tag or class, id)
  std::map<Key, std::vector<const Pushed*>> expected;
  for (const auto& p : pushed) expected[{p.tag, p.id}].push_back(&p);
  std::map<Key, std::vector<const binary::Node*>> got;
  for (const auto& a : clientAcks) {
    Key k{attrText(a, "class"), attrText(a, "id")};
    if (expected.contains(k)) got[k].push_back(&a);
  }
  auto diffs = [](const Pushed& p, const binary::Node& a) {
    std::vector<std::string> out;
    auto check = [&](std::string_view attr, const std::string& want, bool jid) {
      const bool has = a.Attrs.contains(attr);
      const auto value = jid ? jidText(a, attr) : attrText(a, attr);
      if (want.empty() && has) {
        out.push_back(fmt::format("unexpected \"{}\" \"{}\"", attr, value));
      } else if (!want.empty() && !has) {
        out.push_back(fmt::format("no \"{}\", expected \"{}\"", attr, want));
      } else if (value != want) {
        out.push_back(fmt::format("\"{}\" is \"{}\", expected \"{}\"", attr, value, want));
      }
    };
    check("to", p.from, true);
    check("participant", p.participant, true);
    check("recipient", p.recipient, true);
    check("type", p.tag == "message" ? std::string() : p.type, false);
    return out;
  };
  std::vector<std::string> problems;
  for (const auto& [k, sent] : expected) {
    const auto& acks = got[k];
    std::vector<bool> used(acks.size()), matched(sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      for (std::size_t j = 0; j < acks.size(); ++j) {
        if (!used[j] && diffs(*sent[i], *acks[j]).empty()) {
          used[j] = matched[i] = true;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (matched[i]) continue;
      const auto what = fmt::format("{} {} from {}", k.first, k.second, sent[i]->from);
      auto j = std::find(used.begin(), used.end(), false);
      if (j == used.end()) {
        problems.push_back(what + ": no ack");
        continue;
      }
      *j = true;
      for (const auto& d : diffs(*sent[i], *acks[static_cast<std::size_t>(j - used.begin())]))
        problems.push_back(fmt::format("{}: ack {}", what, d));
    }
    for (std::size_t j = 0; j < acks.size(); ++j) {
      if (!used[j])
        problems.push_back(fmt::format("{} {}: extra ack {}", k.first, k.second, acks[j]->XMLString()));
    }
  }
  return problems;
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
  state_->svc = &svc;
  svc.AddNodeHandler([st = state_](Session& s, const binary::Node& node) {
    if (!s.IsLogin() ||
        (node.Tag != "message" && node.Tag != "iq" && node.Tag != "ack" && node.Tag != "receipt"))
      return false;
    const auto self = types::NewADJID(std::to_string(s.Payload().username()), 0,
                                      static_cast<std::uint8_t>(s.Payload().device()));
    if (node.Tag == "ack" || node.Tag == "receipt") {
      for (const auto& again : st->observe(node, self)) (void)s.Send(again);
      return false;  // others may want to see them too
    }
    if (node.Tag == "iq") {
      auto a = st->answer(node, self);
      if (!a) return false;
      (void)s.Send(*a);
      return true;
    }
    auto out = st->deliver(node, self, s.Number());
    if (out.drop) {
      s.Abort();
      return true;
    }
    if (out.receiptsFirst) {
      for (const auto& r : out.receipts) (void)s.Send(r);
    }
    if (out.ack) (void)s.Send(*out.ack);
    if (!out.receiptsFirst) {
      for (const auto& r : out.receipts) (void)s.Send(r);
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
  state_->linked = types::NewADJID(self.User, 0, self.Device);
}

void Peers::ReinstallDevice(const types::JID& device) {
  std::lock_guard lock(state_->mu);
  const auto key = deviceKey(device);
  state_->newPeer(types::NewADJID(device.User, 0, device.Device));
  // Its sender keys are new too: the next group message hands them out again.
  std::erase_if(state_->distributed, [&](const auto& d) { return std::get<0>(d) == key; });
  std::erase_if(state_->senderKeys, [&](const auto& d) { return d.first == key; });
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

void Peers::SetReceipts(const std::string& user, ReceiptHabit habit) {
  std::lock_guard lock(state_->mu);
  state_->receiptHabits.insert_or_assign(user, habit);
}

void Peers::ReceiptsBeforeAck(bool before) {
  std::lock_guard lock(state_->mu);
  state_->receiptsBeforeAck = before;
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
      if (d.id == id && (d.retry || d.viaSkmsg == isGroupChat(d.chat))) {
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

std::vector<binary::Node> Peers::Observe(const binary::Node& node, const types::JID& self) {
  return state_->observe(node, self);
}

binary::Node Peers::ComposeMessage(const Compose& c) {
  std::lock_guard lock(state_->mu);
  auto stanza = state_->compose(c);
  if (!stanza) throw std::invalid_argument(stanza.error().Message());
  return std::move(*stanza);
}

Status Peers::SendToClient(const Compose& c, std::string* id) {
  Result<binary::Node> stanza;
  {
    std::lock_guard lock(state_->mu);
    stanza = state_->compose(c);
  }
  if (!stanza) return stanza.error();
  if (id != nullptr) *id = attrText(*stanza, "id");
  return Push(*stanza);
}

Status Peers::Push(const binary::Node& stanza) {
  // Recorded only once sent; the ack may come first, which AckProblems does not mind.
  ZTRY_STATUS(state_->svc->Push(stanza));
  std::lock_guard lock(state_->mu);
  state_->recordPushed(stanza);
  state_->changed.notify_all();
  return Ok();
}

binary::Node Peers::Corrupt(binary::Node stanza, std::optional<std::size_t> enc) {
  auto* children = std::get_if<std::vector<binary::Node>>(&stanza.Content);
  std::vector<binary::Node*> encs;
  if (children != nullptr) {
    for (auto& c : *children) {
      if (c.Tag == "enc" && c.ContentBytes() != nullptr && !c.ContentBytes()->empty()) encs.push_back(&c);
    }
  }
  if (encs.empty()) throw std::invalid_argument("no enc with bytes to corrupt");
  const auto index = enc.value_or(encs.size() - 1);
  if (index >= encs.size()) throw std::invalid_argument(fmt::format("no enc number {}", index));
  auto& target = *encs[index];
  auto bytes = target.ContentBytes()->ToBytes();
  bytes[macByte(bytes, attrText(target, "type") == "pkmsg")] ^= 0x01;
  target.Content = binary::SharedBytes(std::move(bytes));
  return stanza;
}

void Peers::LoseSession(const types::JID& device, const types::JID& self) {
  std::lock_guard lock(state_->mu);
  ++state_->lostSessions[{deviceKey(device), deviceKey(self)}];
}

binary::Node Peers::ComposeRetryReceipt(const types::JID& device, const std::string& id, int count,
                                        bool withKeys, std::optional<types::JID> group) {
  std::lock_guard lock(state_->mu);
  auto receipt = state_->retryReceipt(device, id, count, withKeys, group);
  if (!receipt) throw std::invalid_argument(receipt.error().Message());
  return std::move(*receipt);
}

Status Peers::SendRetryReceipt(const types::JID& device, const std::string& id, int count, bool withKeys,
                               std::optional<types::JID> group) {
  Result<binary::Node> receipt;
  {
    std::lock_guard lock(state_->mu);
    receipt = state_->retryReceipt(device, id, count, withKeys, group);
  }
  if (!receipt) return receipt.error();
  return Push(*receipt);
}

void Peers::AnswerRetries(bool on) {
  std::lock_guard lock(state_->mu);
  state_->answerRetries = on;
}

std::vector<std::string> Peers::RetryProblems() const {
  std::lock_guard lock(state_->mu);
  return state_->retryProblems;
}

std::vector<binary::Node> Peers::ClientAcks() const {
  std::lock_guard lock(state_->mu);
  return state_->clientAcks;
}

std::vector<binary::Node> Peers::ClientReceipts() const {
  std::lock_guard lock(state_->mu);
  return state_->clientReceipts;
}

bool Peers::WaitClientNode(const std::function<bool(const binary::Node&)>& match,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] {
    return std::any_of(state_->clientAcks.begin(), state_->clientAcks.end(), match) ||
           std::any_of(state_->clientReceipts.begin(), state_->clientReceipts.end(), match);
  });
}

std::vector<std::string> Peers::AckProblems(std::chrono::milliseconds settle) const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, settle, [&] { return state_->owing == 0; });
  return state_->ackProblems();
}

}  // namespace zindle::fakewa
