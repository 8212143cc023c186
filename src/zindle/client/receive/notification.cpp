#include <algorithm>

#include "zindle/client.h"
#include "zindle/send.h"

// What the server pushes about changes outside the current conversation: prekeys running low, a
// contact's new identity, device lists, privacy settings and tokens, group members, pictures.
namespace zindle {

namespace {

// Applies the "category" children of a <privacy> element; the event's flags tell what changed.
void applyPrivacyCategories(const binary::Node& privacy, types::PrivacySettings& settings,
                            events::PrivacySettings* ev) {
  for (const auto& child : privacy.GetChildren()) {
    if (child.Tag != "category") continue;
    auto ag = child.AttrGetter();
    const auto name = ag.OptionalString("name");
    auto value = ag.OptionalString("value");
    struct Field {
      std::string_view name;
      std::string types::PrivacySettings::*value;
      bool events::PrivacySettings::*changed;
    };
    static constexpr Field fields[] = {
        {"last", &types::PrivacySettings::LastSeen, &events::PrivacySettings::LastSeenChanged},
        {"status", &types::PrivacySettings::Status, &events::PrivacySettings::StatusChanged},
        {"profile", &types::PrivacySettings::Profile, &events::PrivacySettings::ProfileChanged},
        {"groupadd", &types::PrivacySettings::GroupAdd, &events::PrivacySettings::GroupAddChanged},
        {"readreceipts", &types::PrivacySettings::ReadReceipts,
         &events::PrivacySettings::ReadReceiptsChanged},
    };
    for (const auto& f : fields) {
      if (f.name != name) continue;
      settings.*f.value = value;
      if (ev != nullptr) ev->*f.changed = true;
    }
  }
}

}  // namespace

Task<void> ClientCore::handleNotification(binary::Node node) {
  auto self = shared_from_this();
  auto ag = node.AttrGetter();
  const auto type = ag.String("type");
  if (!ag.OK()) co_return;
  sendAck(node);
  // Lambdas go to co_spawn whole, so that what they hold lives as long as their task.
  auto spawn = [this](auto task) { asio::co_spawn(ex_, std::move(task), asio::detached); };
  if (type == "encrypt") {
    spawn(handleEncryptNotification(std::move(node)));
  } else if (type == "server_sync") {
    spawn(handleAppStateNotification(std::move(node)));
  } else if (type == "account_sync") {
    spawn(handleAccountSyncNotification(std::move(node)));
  } else if (type == "devices") {
    spawn(handleDeviceNotification(std::move(node)));
  } else if (type == "w:gp2") {
    handleGroupNotification(node);
  } else if (type == "picture") {
    auto picture = [self, node = std::move(node)]() -> Task<void> {
      self->handlePictureNotification(node);
      co_return;
    };
    spawn(std::move(picture));
  } else if (type == "mediaretry") {
    spawn(handleMediaRetryNotification(std::move(node)));
  } else if (type == "privacy_token") {
    auto tokens = [self, node = std::move(node)]() -> Task<void> {
      self->handlePrivacyTokenNotification(node);
      co_return;
    };
    spawn(std::move(tokens));
  } else {
    log_->Debugf("Unhandled notification with type {}", type);
  }
}

Task<void> ClientCore::handleEncryptNotification(binary::Node node) {
  auto self = shared_from_this();
  auto ag = node.AttrGetter();
  const auto from = ag.JID("from");
  if (from == types::ServerJID) {
    // Without a <count> child the notification itself carries the value.
    auto cag = node.GetChildByTag("count").AttrGetter();
    const auto left = cag.Int("value");
    if (!cag.OK()) {
      log_->Warnf("Didn't get number of OTKs left in encryption notification {}", node.XMLString());
      co_return;
    }
    log_->Infof("Got prekey count from server: {}", node.XMLString());
    if (left < MinPreKeyCount) co_await uploadPreKeys();
    co_return;
  }
  if (!from.IsEmpty() &&
      std::ranges::any_of(node.GetChildren(), [](const auto& c) { return c.Tag == "identity"; })) {
    log_->Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number", from,
                 node.XMLString());
    auto device = Store();
    Status st = store::ErrStoresNotAttached;
    if (device->Identities) st = device->Identities->DeleteAllIdentities(from.User);
    if (!st)
      log_->Warnf("Failed to delete all identities of {} from store after identity change: {}", from,
                  st.error());
    st = store::ErrStoresNotAttached;
    if (device->Sessions) st = device->Sessions->DeleteAllSessions(from.User);
    if (!st)
      log_->Warnf("Failed to delete all sessions of {} from store after identity change: {}", from,
                  st.error());
    auto ev = std::make_shared<events::IdentityChange>();
    ev->JID = from;
    ev->Timestamp = ag.OptionalUnixTime("t");
    ev->Implicit = false;
    dispatchEvent(std::move(ev));
    co_return;
  }
  log_->Debugf("Got unknown encryption notification from server: {}", node.XMLString());
}

Task<void> ClientCore::handleAppStateNotification(binary::Node node) {
  auto self = shared_from_this();
  for (const auto& collection : node.GetChildrenByTag("collection")) {
    auto ag = collection->AttrGetter();
    const auto name = ag.String("name");
    const auto version = ag.Uint64("version");
    if (!ag.OK()) continue;
    log_->Debugf("Got server sync notification that app state {} has updated to version {}", name, version);
    auto st = co_await FetchAppState(name, false, false);
    if (st) continue;
    if (is(st.error(), ErrIQDisconnected) || is(st.error(), ErrNotConnected)) {
      log_->Debugf("Failed to sync app state after notification: {}, not trying to sync other states",
                   st.error());
      break;
    }
    log_->Errorf("Failed to sync app state after notification: {}", st.error());
  }
  co_return;
}

Task<void> ClientCore::handleAccountSyncNotification(binary::Node node) {
  auto self = shared_from_this();
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "devices") {
      co_await handleOwnDevicesNotification(child);
    } else if (child.Tag == "picture") {
      auto ev = std::make_shared<events::Picture>();
      ev->JID = getOwnID().ToNonAD();
      ev->Timestamp = node.AttrGetter().OptionalUnixTime("t");
      dispatchEvent(std::move(ev));
    } else if (child.Tag == "privacy") {
      log_->Debugf("Parsing privacy settings change notification");
      std::optional<types::PrivacySettings> settings;
      {
        std::lock_guard lock(privacySettingsMu_);
        settings = privacySettingsCache_;
      }
      if (!settings) {
        auto fetched = co_await TryFetchPrivacySettings();
        if (!fetched) {
          log_->Errorf("Failed to fetch privacy settings when handling change: {}", fetched.error());
        } else {
          settings = *fetched;
        }
      }
      // Without the earlier settings the event still tells what changed, over empty ones.
      auto ev = std::make_shared<events::PrivacySettings>();
      ev->NewSettings = settings.value_or(types::PrivacySettings{});
      applyPrivacyCategories(child, ev->NewSettings, ev.get());
      if (settings) {
        std::lock_guard lock(privacySettingsMu_);
        privacySettingsCache_ = ev->NewSettings;
      }
      dispatchEvent(std::move(ev));
    } else {
      log_->Debugf("Unhandled account sync item {}", child.Tag);
    }
  }
}

Task<Result<types::PrivacySettings>> ClientCore::TryFetchPrivacySettings() {
  auto self = shared_from_this();
  infoQuery q;
  q.Namespace = "privacy";
  q.Type = "get";
  q.To = types::ServerJID;
  q.Content = std::vector<binary::Node>(1, binary::Node("privacy"));
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return resp.error();
  auto privacy = resp->GetOptionalChildByTag("privacy");
  if (!privacy.second) co_return MakeElementMissingError("privacy", "response to privacy settings query");
  types::PrivacySettings settings;
  applyPrivacyCategories(privacy.first, settings, nullptr);
  {
    std::lock_guard lock(privacySettingsMu_);
    privacySettingsCache_ = settings;
  }
  co_return settings;
}

Task<void> ClientCore::handleOwnDevicesNotification(binary::Node devices) {
  auto self = shared_from_this();
  auto guard = co_await userDevicesCacheLock_.Lock();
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

Task<void> ClientCore::handleDeviceNotification(binary::Node node) {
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

void ClientCore::handleGroupNotification(const binary::Node& node) {
  auto self = shared_from_this();
  const auto children = node.GetChildren();
  if (children.size() == 1 && children[0].Tag == "create") {
    const auto& create = children[0];
    const auto groupNode = create.GetOptionalChildByTag("group");
    auto info = groupNode.second
                    ? parseGroupNode(groupNode.first, log_)
                    : Result<types::GroupInfo>(MakeElementMissingError("group", "group create notification"));
    if (!info) {
      log_->Errorf("Failed to parse group notification: {}", info.error());
      return;
    }
    auto ev = std::make_shared<events::JoinedGroup>();
    auto cag = create.AttrGetter();
    ev->Reason = cag.OptionalString("reason");
    ev->Type = cag.OptionalString("type");
    ev->Info = std::move(*info);
    dispatchEvent(std::move(ev));
    return;
  }
  auto ag = node.AttrGetter();
  auto ev = std::make_shared<events::GroupInfo>();
  ev->JID = ag.JID("from");
  ev->Sender = ag.OptionalJIDOrEmpty("participant");
  ev->Timestamp = ag.UnixTime("t");
  if (auto err = ag.Error()) {
    log_->Errorf("Failed to parse group notification: {}", *err);
    return;
  }
  for (const auto& child : children) {
    auto* into = child.Tag == "add" ? &ev->Join : child.Tag == "remove" ? &ev->Leave : nullptr;
    if (into == nullptr) continue;
    for (const auto* p : child.GetChildrenByTag("participant")) {
      auto jid = p->AttrGetter().OptionalJIDOrEmpty("jid");
      if (!jid.IsEmpty()) into->push_back(std::move(jid));
    }
  }
  updateGroupParticipantCache(ev->JID, ev->Join, ev->Leave);
  dispatchEvent(std::move(ev));
}

void ClientCore::handlePictureNotification(const binary::Node& node) {
  auto ag = node.AttrGetter();
  const auto ts = ag.UnixTime("t");
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "delete" && child.Tag != "add" && child.Tag != "set") continue;
    auto cag = child.AttrGetter();
    auto ev = std::make_shared<events::Picture>();
    ev->Timestamp = ts;
    ev->JID = cag.JID("jid");
    ev->Author = cag.OptionalJIDOrEmpty("author");
    if (child.Tag == "delete") {
      ev->Remove = true;
    } else {
      ev->PictureID = cag.String("id");
    }
    if (auto err = cag.Error()) {
      log_->Debugf("Ignoring picture change notification with unexpected attributes: {}", *err);
      continue;
    }
    dispatchEvent(std::move(ev));
  }
}

void ClientCore::handlePrivacyTokenNotification(const binary::Node& node) {
  const auto own = getOwnID().ToNonAD();
  if (own.IsEmpty()) {
    log_->Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  const auto tokens = node.GetOptionalChildByTag("tokens");
  if (!tokens.second) {
    log_->Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node.AttrGetter();
  const auto sender = ag.JID("from");
  if (auto err = ag.Error()) {
    log_->Warnf("privacy_token notification didn't have a sender ({})", *err);
    return;
  }
  auto device = Store();
  for (const auto& child : tokens.first.GetChildren()) {
    if (child.Tag != "token") {
      log_->Warnf("privacy_token notification contained unexpected <{}> tag", child.Tag);
      continue;
    }
    auto cag = child.AttrGetter();
    const auto jid = cag.JID("jid");
    if (jid != own) {
      log_->Warnf("privacy_token notification contained token for different user {}", jid);
      continue;
    }
    const auto type = cag.String("type");
    if (type != "trusted_contact") {
      log_->Warnf("privacy_token notification contained unexpected token type {}", type);
      continue;
    }
    const auto* content = child.ContentBytes();
    if (content == nullptr) {
      log_->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    const auto ts = cag.UnixTime("t");
    if (auto err = cag.Error()) log_->Warnf("privacy_token notification is missing some fields: {}", *err);
    const store::PrivacyToken token{sender, Bytes(content->View().begin(), content->View().end()),
                                    store::TimePoint(ts.time_since_epoch())};
    Status st = store::ErrStoresNotAttached;
    if (device->PrivacyTokens) st = device->PrivacyTokens->PutPrivacyTokens(std::span(&token, 1));
    if (!st) {
      log_->Errorf("Failed to save privacy token from {}: {}", sender, st.error());
    } else {
      log_->Debugf("Stored privacy token from {} (ts: {})", sender, ts.time_since_epoch().count());
    }
  }
}

}  // namespace zindle
