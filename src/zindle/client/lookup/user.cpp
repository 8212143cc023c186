/*
 * Finds the device addresses behind user addresses and keeps them in userDevicesCache_, one list
 * per user. GetUserDevicesContext answers from the cache and asks for the rest in one usync query,
 * whose answer parseDeviceList turns into addresses. The two notification handlers touch only
 * lists already cached, and keep a change only if participantListHashV2 of the result equals the
 * hash in the notice. On a mismatch the entry is dropped, so the next lookup fetches it again. All
 * three take the same lock, so a notice waits for a running query.
 */
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include "zindle/client/lookup/lookup.h"

// Who is behind a user address: the device lists of the user-sync query.
namespace zindle {

namespace {

// The device JIDs of one <user> of a usync answer; empty when the user has no device list.
std::vector<types::JID> parseDeviceList(const std::string& user, const binary::Node& devices) {
  std::vector<types::JID> out;
  auto [list, found] = devices.GetOptionalChildByTag("device-list");
  // The caller passes on what GetChildByTag gave it without a check, so the tag is tested here.
  if (devices.Tag != "devices" || !found) return out;
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "device") continue;
    auto it = child.Attrs.find("id");
    if (it == child.Attrs.end()) continue;
    const auto text = it->second.Text();
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must be a number: "12" passes, while "12x", an empty text or a value beyond
    // 64 bits is skipped. Parsing into 64 bits lets larger ids reach the wrap below, where 257
    // becomes device 1.
    if (ec != std::errc{} || end != text.data() + text.size()) continue;
    // Device numbers are a byte on the wire; larger ids wrap as the service's own clients do.
    out.push_back(types::NewADJID(user, 0, static_cast<std::uint8_t>(id & 0xFF)));
  }
  return out;
}

}  // namespace

// Sorting makes the order irrelevant, but duplicates are not removed: a device listed twice gives
// another hash. Code that adds to a list must therefore check for the device first, as
// handleDeviceNotification does.
std::string participantListHashV2(std::span<const types::JID> devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) texts.push_back(d.String());
  std::ranges::sort(texts);
  std::string joined;
  for (const auto& t : texts) joined += t;
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size(), digest);
  // Six bytes are 48 bits, which is exactly 8 base64 characters without padding, so the result
  // with its prefix is 10 characters long.
  auto b64 = Base64Encode(ByteView(digest, 6));
  return "2:" + b64.substr(0, 8);
}

Lookup::Lookup(std::shared_ptr<Core> core)
    : Part(std::move(core)), userDevicesCacheLock_(ex_), groupParticipantsCacheLock_(ex_) {}

// One jid with an unknown server fails the whole call before anything is sent. Users of the
// default server are named by an attribute, those of the other one by the text of a contact child.
// The result is the answer's list element, with the users as its children.
Task<Result<binary::Node>> Lookup::usync(CancelTokenPtr ctx, std::vector<types::JID> jids, std::string mode,
                                         std::string context, std::vector<binary::Node> query) {
  auto self = shared_from_this();
  std::vector<binary::Node> users;
  users.reserve(jids.size());
  for (auto& jid : jids) {
    jid.AD = false;
    if (jid.Server == types::DefaultUserServer) {
      users.emplace_back("user", binary::AttrMap{{"jid", jid}});
    } else if (jid.Server == types::AltUserServer) {
      users.emplace_back("user", binary::AttrMap{},
                         std::vector<binary::Node>{binary::Node("contact", {}, jid.String())});
    } else {
      co_return Error(fmt::format("unknown user server '{}'", jid.Server));
    }
  }
  InfoQuery q{.Namespace = "usync",
              .Type = "get",
              .To = types::ServerJID,
              .Content = std::vector<binary::Node>{binary::Node(
                  "usync",
                  binary::AttrMap{{"sid", core_->generateRequestID()},
                                  {"mode", std::move(mode)},
                                  {"last", "true"},
                                  {"index", "0"},
                                  {"context", std::move(context)}},
                  std::vector<binary::Node>{binary::Node("query", {}, std::move(query)),
                                            binary::Node("list", {}, std::move(users))})},
              .Context = std::move(ctx)};
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return wrap(resp.error(), "failed to send usync query");
  auto list = resp->GetOptionalChildByTag("usync", "list");
  if (!list.second) co_return MakeElementMissingError("list", "response to usync query");
  co_return list.first;
}

// Devices of cached users come first and fetched ones follow in the order of the answer, so the
// result does not follow the order of `users`. If the query fails, the call fails even when some
// users were cached.
Task<Result<std::vector<types::JID>>> Lookup::GetUserDevicesContext(CancelTokenPtr ctx,
                                                                    std::vector<types::JID> users) {
  auto self = shared_from_this();
  // Held across the query: a second lookup of the same users waits and then finds them cached.
  auto guard = co_await userDevicesCacheLock_.Lock();

  std::vector<types::JID> devices, fetch;
  for (const auto& user : users) {
    auto it = userDevicesCache_.find(user);
    // An empty cached list counts as a miss, so a user whose answer held no usable device is asked
    // for again on the next call.
    if (it != userDevicesCache_.end() && !it->second.empty()) {
      devices.insert(devices.end(), it->second.begin(), it->second.end());
    } else {
      fetch.push_back(user);
    }
  }
  if (fetch.empty()) co_return devices;

  std::vector<binary::Node> query{binary::Node("devices", binary::AttrMap{{"version", "2"}})};
  auto list = co_await usync(std::move(ctx), std::move(fetch), "query", "message", std::move(query));
  if (!list) co_return list.error();

  for (const auto& child : list->GetChildren()) {
    if (child.Tag != "user") continue;
    auto it = child.Attrs.find("jid");
    if (it == child.Attrs.end() || it->second.AsJID() == nullptr) continue;
    const auto& jid = *it->second.AsJID();
    auto userDevices = parseDeviceList(jid.User, child.GetChildByTag("devices"));
    devices.insert(devices.end(), userDevices.begin(), userDevices.end());
    // The key is the jid from the answer. A user the answer leaves out gets no entry and will be
    // asked for again. The list is moved only after its devices were copied into the result.
    userDevicesCache_.insert_or_assign(jid, std::move(userDevices));
  }
  co_return devices;
}

// The notice carries the complete list, which replaces the cached one instead of being merged into
// it; the hash check comes first, so a list that was read only in part is not stored.
Task<void> Lookup::handleOwnDevicesNotification(binary::Node devices) {
  auto self = shared_from_this();
  auto guard = co_await userDevicesCacheLock_.Lock();
  // Read after the lock is gained, because the session may end during the wait.
  const auto own = getOwnID().ToNonAD();
  if (own.IsEmpty()) {
    log_->Debugf("Ignoring own device change notification, session was deleted");
    co_return;
  }
  auto cached = userDevicesCache_.find(own);
  if (cached == userDevicesCache_.end()) {
    log_->Debugf("Ignoring own device change notification, device list not cached");
    co_return;
  }
  const auto oldHash = participantListHashV2(cached->second);
  std::vector<types::JID> list;
  for (const auto& child : devices.GetChildren()) {
    if (child.Tag != "device") continue;
    auto jid = child.AttrGetter().OptionalJIDOrEmpty("jid");
    if (jid.IsEmpty()) continue;
    // Built through NewADJID as in parseDeviceList, since the text form of each entry goes into
    // the hash.
    jid = types::NewADJID(jid.User, jid.Agent, jid.Device);
    list.push_back(std::move(jid));
  }
  auto ag = devices.AttrGetter();
  const auto expected = ag.String("dhash");
  const auto newHash = participantListHashV2(list);
  if (newHash == expected) {
    log_->Debugf("Received own device list change notification {} -> {}", oldHash, newHash);
    cached->second = std::move(list);
  } else {
    log_->Warnf("Received own device list change notification {} -> {}, but expected hash was {}", oldHash,
                newHash, expected);
    userDevicesCache_.erase(cached);
  }
}

// Each add or remove child carries the hash expected after that one step, so the steps are applied
// in order and checked one by one. Starting from A, B: removing B is checked against the hash of
// A, and then adding C against the hash of A, C.
Task<void> Lookup::handleDeviceNotification(binary::Node node) {
  auto self = shared_from_this();
  auto guard = co_await userDevicesCacheLock_.Lock();
  auto ag = node.AttrGetter();
  const auto from = ag.JID("from");
  if (!ag.OK()) {
    log_->Warnf("Failed to parse device list notification: {}", *ag.Error());
    co_return;
  }
  auto cached = userDevicesCache_.find(from);
  if (cached == userDevicesCache_.end()) {
    log_->Debugf("No device list cached for {}, ignoring device list notification", from);
    co_return;
  }
  const auto cachedHash = participantListHashV2(cached->second);
  // A copy, because the loop may erase the cached entry, after which `cached` is no longer valid.
  // The copy outlives a mismatch, so a later child whose hash fits stores the list again.
  auto working = cached->second;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "add" && child.Tag != "remove") {
      log_->Debugf("Unknown device list change tag {}", child.Tag);
      continue;
    }
    auto cag = child.AttrGetter();
    const auto deviceHash = cag.String("device_hash");
    auto dag = child.GetChildByTag("device").AttrGetter();
    const auto jid = dag.JID("jid");
    if (!cag.OK() || !dag.OK()) {
      log_->Warnf("Failed to parse {} in device list notification of {}: {}", child.Tag, from,
                  (!cag.OK() ? *cag.Error() : *dag.Error()));
      continue;
    }
    if (child.Tag == "add") {
      if (std::ranges::find(working, jid) == working.end()) working.push_back(jid);
    } else {
      std::erase(working, jid);
    }
    const auto newHash = participantListHashV2(working);
    if (newHash == deviceHash) {
      log_->Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches", from, cachedHash,
                   deviceHash, child.Tag);
      userDevicesCache_.insert_or_assign(from, working);
    } else {
      log_->Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})", from,
                  cachedHash, deviceHash, child.Tag, newHash);
      userDevicesCache_.erase(from);
    }
  }
}

}  // namespace zindle
