#include <charconv>

#include "zindle/client.h"

// Who is behind a user address: the device lists of the user-sync query.
namespace zindle {

namespace {

// The device JIDs of one <user> of a usync answer; empty when the user has no device list.
std::vector<types::JID> parseDeviceList(const std::string& user, const binary::Node& devices) {
  std::vector<types::JID> out;
  auto [list, found] = devices.GetOptionalChildByTag("device-list");
  if (devices.Tag != "devices" || !found) return out;
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "device") continue;
    auto it = child.Attrs.find("id");
    if (it == child.Attrs.end()) continue;
    const auto text = it->second.Text();
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc{} || end != text.data() + text.size()) continue;
    // Device numbers are a byte on the wire; larger ids wrap as the service's own clients do.
    out.push_back(types::NewADJID(user, 0, static_cast<std::uint8_t>(id & 0xFF)));
  }
  return out;
}

}  // namespace

Task<Result<binary::Node>> ClientCore::usync(CancelTokenPtr ctx, std::vector<types::JID> jids,
                                             std::string mode, std::string context,
                                             std::vector<binary::Node> query) {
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
  infoQuery q;
  q.Namespace = "usync";
  q.Type = "get";
  q.To = types::ServerJID;
  q.Context = std::move(ctx);
  q.Content = std::vector<binary::Node>{
      binary::Node("usync",
                   binary::AttrMap{{"sid", generateRequestID()},
                                   {"mode", std::move(mode)},
                                   {"last", "true"},
                                   {"index", "0"},
                                   {"context", std::move(context)}},
                   std::vector<binary::Node>{binary::Node("query", {}, std::move(query)),
                                             binary::Node("list", {}, std::move(users))})};
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return wrap(resp.error(), "failed to send usync query");
  auto list = resp->GetOptionalChildByTag("usync", "list");
  if (!list.second) co_return MakeElementMissingError("list", "response to usync query");
  co_return list.first;
}

Task<Result<std::vector<types::JID>>> ClientCore::GetUserDevicesContext(CancelTokenPtr ctx,
                                                                        std::vector<types::JID> users) {
  auto self = shared_from_this();
  // Held across the query: a second lookup of the same users waits and then finds them cached.
  auto guard = co_await userDevicesCacheLock_.Lock();

  std::vector<types::JID> devices, fetch;
  for (const auto& user : users) {
    auto it = userDevicesCache_.find(user);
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
    userDevicesCache_.insert_or_assign(jid, std::move(userDevices));
  }
  co_return devices;
}

}  // namespace zindle
