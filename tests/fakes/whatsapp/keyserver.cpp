/*
 * Answers a client's "encrypt" queries in memory: it stores uploaded prekeys, counts them, and
 * serves key bundles for registered peers. A node handler passes each query to the shared State,
 * which picks the operation, applies any configured misbehaviour, validates the request and builds
 * the reply. The public methods set up or inspect that same State from other threads, so both
 * sides take its mutex. Malformed requests are logged as refusal texts, while the client sees a
 * plain 400.
 */
#include "keyserver.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "peer/peer.h"

namespace zindle::fakewa {

namespace {

// Only the user and device number count, so JIDs that agree in both share one entry, such as
// "123:4".
std::string deviceKey(const types::JID& jid) { return fmt::format("{}:{}", jid.User, jid.Device); }

// A missing attribute reads as an empty string, so callers can compare without checking for
// presence first.
std::string attrText(const binary::Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  return it == node.Attrs.end() ? std::string() : it->second.Text();
}

// The byte content of `node`, if it is `tag` holding exactly `size` bytes.
std::optional<ByteView> exactBytes(const binary::Node& node, std::string_view tag, std::size_t size) {
  // ContentBytes gives null when the content is not bytes. The result is a view, so callers copy
  // it with toArray or bigEndian before keeping it.
  const auto* b = node.ContentBytes();
  if (node.Tag != tag || b == nullptr || b->size() != size) return std::nullopt;
  return b->View();
}

// The view must hold at least N bytes; callers ensure this by passing it through exactBytes with
// the same size.
template <std::size_t N>
std::array<std::uint8_t, N> toArray(ByteView b) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), N, out.begin());
  return out;
}

// Each step shifts the earlier bytes up by eight bits: 00 01 02 becomes 258. Input longer than
// four bytes would lose its leading ones.
std::uint32_t bigEndian(ByteView b) {
  std::uint32_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

binary::Node bytesNode(std::string tag, ByteView data) {
  return binary::Node(std::move(tag), {}, binary::SharedBytes::Copy(data));
}

// The inverse of bigEndian, filled from the last byte backwards: be(258, 3) gives 00 01 02. Keep n
// at most 4, since shifting a 32-bit value by 32 is undefined; high bytes that do not fit are
// dropped.
Bytes be(std::uint32_t v, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

// Everything the handler and the public methods share. The private helpers do not lock: handle
// calls them with mu already held, and locking again would deadlock.
struct KeyServer::State {
  struct Peer {
    std::shared_ptr<signal::peer::Peer> peer;
    Shape shape = Shape::InKeys;
    // Advanced by both fetch and FreshBundle, so the two never give out the same id for a peer
    // until AddPeer replaces the entry.
    std::uint32_t nextPreKeyID = 1;
    // Filled only by bundles served through fetch; those from FreshBundle are not listed.
    std::vector<signal::PreKeyBundle> handedOut;
  };
  // Error uses code and text, while Raw uses content alone.
  struct Misbehaviour {
    enum class Kind { Error, Raw } kind;
    int code = 0;
    std::string text;
    binary::NodeContent content;
  };

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Checks upload signatures with the independent Signal library.
  signal::peer::Peer verifier{1};
  // Device key to key id to public key. The inner map is ordered, which is why Consume and
  // TakePreKey start from the lowest id.
  std::map<std::string, std::map<std::uint32_t, curve25519::Key>> held;
  std::vector<Upload> uploads;
  std::vector<std::string> refusals;
  std::map<std::string, Peer> peers;
  std::map<std::string, std::pair<int, std::string>> failedDevices;
  std::set<std::string> omitted;
  std::map<Op, Misbehaviour> misbehaviour;
  std::map<Op, std::size_t> requests;

  bool handle(Session& s, const binary::Node& node);

 private:
  // Each returns the answer, or a refusal text.
  std::variant<binary::Node, std::string> upload(Session& s, const binary::Node& iq, bool accept);
  std::variant<binary::Node, std::string> fetch(const binary::Node& iq);
  binary::Node bundleNode(const binary::AttrValue& jid, Peer& p);
};

// Returns false for a node that is not an "encrypt" get or set, without counting it. For the rest
// it returns true, even when the answer is an error.
bool KeyServer::State::handle(Session& s, const binary::Node& node) {
  if (node.Tag != "iq" || attrText(node, "xmlns") != "encrypt") return false;
  const auto type = attrText(node, "type");
  if (type != "get" && type != "set") return false;
  Op op = Op::Fetch;
  if (type == "set") {
    op = Op::Upload;
  } else if (node.GetOptionalChildByTag("count").second) {
    op = Op::Count;
  }
  std::variant<binary::Node, std::string> answer;
  {
    // The lock covers choosing and building the answer but is released before Send, so sending
    // never holds up the other threads.
    std::lock_guard lock(mu);
    ++requests[op];
    const auto mis = misbehaviour.find(op);
    const bool failing = mis != misbehaviour.end() && mis->second.kind == Misbehaviour::Kind::Error;
    // A raw answer takes precedence over everything: an upload is then neither parsed nor stored,
    // though the request is still counted.
    if (mis != misbehaviour.end() && mis->second.kind == Misbehaviour::Kind::Raw) {
      answer = nodes::IQResult(node, mis->second.content);
    } else if (op == Op::Upload) {
      // A failing upload is still parsed and logged, but its keys are not added to held. The
      // configured error replaces only a successful result, so a malformed upload still ends as a
      // refusal.
      answer = upload(s, node, !failing);
      if (failing && answer.index() == 0) answer = nodes::IQError(node, mis->second.code, mis->second.text);
    } else if (failing) {
      answer = nodes::IQError(node, mis->second.code, mis->second.text);
    } else if (op == Op::Count) {
      // The device comes from the session's login payload, not from the query. One with no entry
      // in held has a count of 0.
      const auto& p = s.Payload();
      auto device = types::NewADJID(std::to_string(p.username()), 0, static_cast<std::uint8_t>(p.device()));
      auto it = held.find(deviceKey(device));
      const auto n = static_cast<std::int64_t>(it == held.end() ? 0 : it->second.size());
      answer = nodes::IQResult(node, std::vector<binary::Node>{binary::Node("count", {{"value", n}})});
    } else {
      answer = fetch(node);
    }
    // Index 1 means a refusal text. It is kept for Refusals, and the client gets only the generic
    // error.
    if (answer.index() == 1) {
      refusals.push_back(std::get<1>(answer));
      answer = nodes::IQError(node, 400, "bad-request");
    }
    changed.notify_all();
  }
  (void)s.Send(std::get<0>(answer));
  return true;
}

// Expects exactly registration, type, identity, list and skey, in that order. Nothing is stored
// until every check has passed, so a refused upload leaves held and uploads unchanged.
std::variant<binary::Node, std::string> KeyServer::State::upload(Session& s, const binary::Node& iq,
                                                                 bool accept) {
  if (!s.IsLogin()) return "upload from a connection that did not log in";
  const auto children = iq.GetChildren();
  if (children.size() != 5) return fmt::format("upload has {} elements, expected 5", children.size());
  Upload u;
  u.conn = s.Number();
  u.device = types::NewADJID(std::to_string(s.Payload().username()), 0,
                             static_cast<std::uint8_t>(s.Payload().device()));
  auto reg = exactBytes(children[0], "registration", 4);
  if (!reg) return "first element is not a 4-byte <registration>";
  u.registrationID = bigEndian(*reg);
  auto type = exactBytes(children[1], "type", 1);
  if (!type || (*type)[0] != 0x05) return "second element is not <type> 0x05";
  auto identity = exactBytes(children[2], "identity", 32);
  if (!identity) return "third element is not a 32-byte <identity>";
  u.identity = toArray<32>(*identity);
  if (children[3].Tag != "list" || !std::holds_alternative<std::vector<binary::Node>>(children[3].Content)) {
    return "fourth element is not a <list> of keys";
  }
  std::set<std::uint32_t> ids;
  for (const auto& k : children[3].GetChildren()) {
    const auto kc = k.GetChildren();
    if (k.Tag != "key" || kc.size() != 2)
      return fmt::format("list entry is not <key> with two children: {}", k.XMLString());
    auto id = exactBytes(kc[0], "id", 3);
    auto value = exactBytes(kc[1], "value", 32);
    if (!id || !value) return fmt::format("malformed <key>: {}", k.XMLString());
    keys::PreKey pk;
    pk.KeyID = bigEndian(*id);
    pk.KeyPair.Pub = toArray<32>(*value);
    // Only repeats within one upload are refused. An id already held from an earlier upload is
    // overwritten below.
    if (!ids.insert(pk.KeyID).second) return fmt::format("key id {} sent twice", pk.KeyID);
    u.keys.push_back(pk);
  }
  const auto& skey = children[4];
  const auto sc = skey.GetChildren();
  if (skey.Tag != "skey" || sc.size() != 3) return "fifth element is not <skey> with three children";
  auto sid = exactBytes(sc[0], "id", 3);
  auto svalue = exactBytes(sc[1], "value", 32);
  auto ssig = exactBytes(sc[2], "signature", 64);
  if (!sid || !svalue || !ssig) return fmt::format("malformed <skey>: {}", skey.XMLString());
  u.signedPreKey.KeyID = bigEndian(*sid);
  u.signedPreKey.KeyPair.Pub = toArray<32>(*svalue);
  u.signedPreKey.Signature = toArray<64>(*ssig);
  // The signature covers the serialized form of the public key, not the bare 32 bytes from the
  // node.
  auto serialized = keys::SerializePublic(u.signedPreKey.KeyPair.Pub);
  if (!verifier.Verify(u.identity, serialized, *ssig))
    return "signed prekey signature does not verify with the identity";

  // The upload is logged either way; this flag tells tests whether its keys were also added to
  // held.
  u.accepted = accept;
  if (accept) {
    auto& mine = held[deviceKey(u.device)];
    for (const auto& k : u.keys) mine[k.KeyID] = k.KeyPair.Pub;
  }
  uploads.push_back(std::move(u));
  return nodes::IQResult(iq);
}

// One malformed entry refuses the whole query. Otherwise each device is settled by the first
// match: omitted, failed, known peer, then a 404 entry.
std::variant<binary::Node, std::string> KeyServer::State::fetch(const binary::Node& iq) {
  auto [key, found] = iq.GetOptionalChildByTag("key");
  if (!found || iq.GetChildren().size() != 1) return "fetch without a single <key>";
  if (key.GetChildren().empty()) return "fetch for no device";
  std::vector<binary::Node> users;
  for (const auto& u : key.GetChildren()) {
    auto jidIt = u.Attrs.find("jid");
    if (u.Tag != "user" || jidIt == u.Attrs.end() || jidIt->second.AsJID() == nullptr ||
        attrText(u, "reason") != "identity") {
      return fmt::format("malformed fetch entry: {}", u.XMLString());
    }
    const auto k = deviceKey(*jidIt->second.AsJID());
    // An omitted device gets no entry at all, not even an error, so the list can be shorter than
    // the query.
    if (omitted.contains(k)) continue;
    if (auto f = failedDevices.find(k); f != failedDevices.end()) {
      users.emplace_back("user", binary::AttrMap{{"jid", jidIt->second}},
                         std::vector<binary::Node>{
                             binary::Node("error", {{"code", f->second.first}, {"text", f->second.second}})});
    } else if (auto p = peers.find(k); p != peers.end()) {
      users.push_back(bundleNode(jidIt->second, p->second));
    } else {
      users.emplace_back(
          "user", binary::AttrMap{{"jid", jidIt->second}},
          std::vector<binary::Node>{binary::Node("error", {{"code", 404}, {"text", "item-not-found"}})});
    }
  }
  return nodes::IQResult(iq, std::vector<binary::Node>{binary::Node("list", {}, std::move(users))});
}

// Each call takes the next one-time prekey id, 1 then 2 and so on, and records the bundle for
// HandedOut.
binary::Node KeyServer::State::bundleNode(const binary::AttrValue& jid, Peer& p) {
  auto b = p.peer->MakeBundleReusingSignedPreKey(1, p.nextPreKeyID++);
  p.handedOut.push_back(b);
  std::vector<binary::Node> material{
      bytesNode("identity", b.IdentityKey),
      bytesNode("type", Bytes{0x05}),
      KeyServer::PreKeyNode(b),
      KeyServer::SignedPreKeyNode(b),
  };
  std::vector<binary::Node> children{bytesNode("registration", be(b.RegistrationID, 4))};
  // InKeys wraps the key material in one <keys> element; otherwise the same nodes follow
  // <registration> directly as siblings.
  if (p.shape == Shape::InKeys) {
    children.emplace_back("keys", binary::AttrMap{}, std::move(material));
  } else {
    for (auto& m : material) children.push_back(std::move(m));
  }
  return binary::Node("user", {{"jid", jid}}, std::move(children));
}

// A bundle without a one-time prekey still yields a complete node, with id 0 and a default key as
// its value.
binary::Node KeyServer::PreKeyNode(const signal::PreKeyBundle& b) {
  return binary::Node(
      "key", {},
      std::vector<binary::Node>{bytesNode("id", be(b.PreKeyID.value_or(0), 3)),
                                bytesNode("value", b.PreKeyPublic.value_or(curve25519::Key{}))});
}

binary::Node KeyServer::SignedPreKeyNode(const signal::PreKeyBundle& b) {
  return binary::Node("skey", {},
                      std::vector<binary::Node>{bytesNode("id", be(b.SignedPreKeyID, 3)),
                                                bytesNode("value", b.SignedPreKeyPublic),
                                                bytesNode("signature", b.SignedPreKeySignature)});
}

KeyServer::KeyServer(Service& svc) : state_(std::make_shared<State>()) {
  // The handler captures the shared pointer rather than this, so State stays valid if the service
  // outlives the KeyServer.
  svc.AddNodeHandler([st = state_](Session& s, const binary::Node& node) { return st->handle(s, node); });
}

KeyServer::~KeyServer() = default;

int KeyServer::Held(const types::JID& device) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->held.find(deviceKey(device));
  return it == state_->held.end() ? 0 : static_cast<int>(it->second.size());
}

// Adds entries that only matter for counting. Ids start at 0x800000, so a count of 3 fills
// 0x800000 to 0x800002; repeating the call overwrites those ids instead of raising the total.
void KeyServer::Hold(const types::JID& device, int count) {
  std::lock_guard lock(state_->mu);
  auto& mine = state_->held[deviceKey(device)];
  for (int i = 0; i < count; ++i) mine[0x800000u + static_cast<std::uint32_t>(i)] = curve25519::Key{};
}

// Removes the lowest ids first and stops quietly when none are left, so uploaded keys with ids
// below 0x800000 go before those added by Hold.
void KeyServer::Consume(const types::JID& device, int count) {
  std::lock_guard lock(state_->mu);
  auto& mine = state_->held[deviceKey(device)];
  for (int i = 0; i < count && !mine.empty(); ++i) mine.erase(mine.begin());
}

std::vector<KeyServer::Upload> KeyServer::Uploads() const {
  std::lock_guard lock(state_->mu);
  return state_->uploads;
}

// Records an upload without the checks made on queries, and wakes WaitUploads just as a real one
// would.
void KeyServer::AddUpload(Upload u) {
  std::lock_guard lock(state_->mu);
  if (u.accepted) {
    auto& mine = state_->held[deviceKey(u.device)];
    for (const auto& k : u.keys) mine[k.KeyID] = k.KeyPair.Pub;
  }
  state_->uploads.push_back(std::move(u));
  state_->changed.notify_all();
}

std::optional<keys::PreKey> KeyServer::TakePreKey(const types::JID& device) {
  std::lock_guard lock(state_->mu);
  auto it = state_->held.find(deviceKey(device));
  if (it == state_->held.end()) return std::nullopt;
  // Hold's stand-ins have no public key: a session built on one could never be read.
  auto k = std::find_if(it->second.begin(), it->second.end(),
                        [](const auto& e) { return e.second != curve25519::Key{}; });
  if (k == it->second.end()) return std::nullopt;
  keys::PreKey out;
  // Both halves must be copied out before erase, which invalidates k. Erasing ensures that the
  // same entry is not taken twice.
  out.KeyID = k->first;
  out.KeyPair.Pub = k->second;
  it->second.erase(k);
  return out;
}

// Here n is the total since construction, not the number of new uploads. Refused uploads do not
// count, but those answered with a configured error do. Waiting releases the lock so handle can
// add more; the result is false if the timeout passes first.
bool KeyServer::WaitUploads(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->uploads.size() >= n; });
}

std::vector<std::string> KeyServer::Refusals() const {
  std::lock_guard lock(state_->mu);
  return state_->refusals;
}

// Registering a device again replaces its entry: prekey ids restart at 1 and the handed-out
// history is emptied.
void KeyServer::AddPeer(const types::JID& device, std::shared_ptr<signal::peer::Peer> peer, Shape shape) {
  std::lock_guard lock(state_->mu);
  state_->peers[deviceKey(device)] = State::Peer{std::move(peer), shape, 1, {}};
}

std::vector<signal::PreKeyBundle> KeyServer::HandedOut(const types::JID& device) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->peers.find(deviceKey(device));
  return it == state_->peers.end() ? std::vector<signal::PreKeyBundle>{} : it->second.handedOut;
}

// Makes a bundle directly, without a query, and throws if the device has no peer. It moves the
// same id counter as fetch.
signal::PreKeyBundle KeyServer::FreshBundle(const types::JID& device) {
  std::lock_guard lock(state_->mu);
  auto it = state_->peers.find(deviceKey(device));
  if (it == state_->peers.end()) throw std::invalid_argument("no peer for " + device.String());
  auto b = it->second.peer->MakeBundleReusingSignedPreKey(1, it->second.nextPreKeyID++);
  // Replaces the device number set by the peer with the one the caller asked for.
  b.DeviceID = device.Device;
  return b;
}

// Affects this device's entry in a fetch, while the query itself succeeds. It wins over a
// registered peer but not over Omit.
void KeyServer::FailDevice(const types::JID& device, int code, std::string text) {
  std::lock_guard lock(state_->mu);
  state_->failedDevices[deviceKey(device)] = {code, std::move(text)};
}

void KeyServer::Omit(const types::JID& device) {
  std::lock_guard lock(state_->mu);
  state_->omitted.insert(deviceKey(device));
}

// Each operation has one misbehaviour slot shared with AnswerRaw, so the later call replaces the
// earlier. It applies to every request until Heal.
void KeyServer::Fail(Op op, int code, std::string text) {
  std::lock_guard lock(state_->mu);
  state_->misbehaviour[op] = State::Misbehaviour{State::Misbehaviour::Kind::Error, code, std::move(text), {}};
}

void KeyServer::AnswerRaw(Op op, binary::NodeContent content) {
  std::lock_guard lock(state_->mu);
  state_->misbehaviour[op] = State::Misbehaviour{State::Misbehaviour::Kind::Raw, 0, {}, std::move(content)};
}

// Returns the operation to normal answers; does nothing if no misbehaviour was set.
void KeyServer::Heal(Op op) {
  std::lock_guard lock(state_->mu);
  state_->misbehaviour.erase(op);
}

// Includes requests that were refused or answered with a configured misbehaviour.
std::size_t KeyServer::Requests(Op op) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->requests.find(op);
  return it == state_->requests.end() ? 0 : it->second;
}

}  // namespace zindle::fakewa
