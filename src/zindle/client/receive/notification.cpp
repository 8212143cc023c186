/*
 * Turns nodes pushed by the server into store updates, follow-up requests and events. install
 * registers the handlers with the core by node tag, and handleNotification then acknowledges a
 * notification and picks its handler by the type attribute. Apart from group changes, the
 * recognised types run as detached coroutines on ex_, so a slow fetch doesn't hold up the handler
 * that received the node. Those tasks outlive the call that started them, so they own their node
 * and keep the object alive. Failures end in the log, since no caller waits for a result.
 */
#include <algorithm>

#include "zindle/client/receive/receive.h"

// What the server pushes about changes outside the current conversation: prekeys running low, a
// contact's new identity, device lists, privacy settings and tokens, group members, pictures.
namespace zindle {

Notifications::Notifications(std::shared_ptr<Core> core, std::shared_ptr<Lookup> lookup,
                             std::shared_ptr<PreKeys> prekeys, std::shared_ptr<Media> media,
                             std::shared_ptr<AppSync> appsync, std::shared_ptr<Receiver> receiver)
    : Part(std::move(core)),
      lookup_(std::move(lookup)),
      prekeys_(std::move(prekeys)),
      media_(std::move(media)),
      appsync_(std::move(appsync)),
      receiver_(std::move(receiver)) {}

// Call this once the object is owned by a shared_ptr. Before that weak_from_this gives an empty
// pointer, and the registered handlers would drop their nodes without a word.
void Notifications::install() {
  // The handlers stored in the core hold only a weak pointer, so registering them doesn't keep
  // this object alive.
  auto bind = [weak = weak_from_this()](Task<void> (Notifications::*fn)(binary::Node)) -> Core::NodeHandler {
    return [weak, fn](binary::Node node) -> Task<void> {
      // Once locked, self stays in the coroutine frame until the awaited member function is done,
      // so the object can't vanish in the middle of a handler.
      if (auto self = weak.lock()) co_await ((*self).*fn)(std::move(node));
    };
  };
  core_->setNodeHandler("notification", bind(&Notifications::handleNotification));
  core_->setNodeHandler("presence", bind(&Notifications::handlePresence));
  core_->setNodeHandler("chatstate", bind(&Notifications::handleChatState));
  core_->setNodeHandler("call", bind(&Notifications::handleCallEvent));
}

Task<void> Notifications::handleNotification(binary::Node node) {
  auto self = shared_from_this();
  auto ag = node.AttrGetter();
  const auto type = ag.String("type");
  // A notification without a type ends here, before the acknowledgement.
  if (!ag.OK()) co_return;
  // Acknowledged before the branches below move node away. The ack therefore says nothing about
  // whether the handling succeeds.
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
    spawn(lookup_->handleDeviceNotification(std::move(node)));
  } else if (type == "w:gp2") {
    // Not spawned: the participant cache is updated before this handler returns, so group changes
    // are applied in the order in which they are handled here.
    handleGroupNotification(node);
  } else if (type == "picture") {
    // handlePictureNotification is a plain function, so a coroutine is wrapped around it to make
    // it spawnable. Its captures replace this frame's node, which may be gone by the time the task
    // runs.
    auto picture = [self, node = std::move(node)]() -> Task<void> {
      self->handlePictureNotification(node);
      co_return;
    };
    spawn(std::move(picture));
  } else if (type == "mediaretry") {
    spawn(media_->handleMediaRetryNotification(std::move(node)));
  } else if (type == "privacy_token") {
    auto tokens = [self, node = std::move(node)]() -> Task<void> {
      self->handlePrivacyTokenNotification(node);
      co_return;
    };
    spawn(std::move(tokens));
  } else {
    // Unknown types have already been acknowledged, so they leave no trace but this line.
    log_->Debugf("Unhandled notification with type {}", type);
  }
}

// The sender decides the meaning: from the server itself the node reports how many prekeys are
// left, from another address with an <identity> child it reports a changed identity.
Task<void> Notifications::handleEncryptNotification(binary::Node node) {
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
    // The comparison is strict, so a count equal to MinPreKeyCount uploads nothing.
    if (left < MinPreKeyCount) co_await prekeys_->uploadPreKeys();
    co_return;
  }
  // An empty sender must not get past this test, because its user part picks what is deleted
  // below.
  if (!from.IsEmpty() &&
      std::ranges::any_of(node.GetChildren(), [](const auto& c) { return c.Tag == "identity"; })) {
    log_->Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number", from,
                 node.XMLString());
    auto device = Store();
    // Starting from an error makes a store that isn't attached show up in the log just like a
    // failed deletion.
    Status st = store::ErrStoresNotAttached;
    // Only the user part is passed on, so the deletion isn't limited to the device named in the
    // address.
    if (device->Identities) st = device->Identities->DeleteAllIdentities(from.User);
    if (!st)
      log_->Warnf("Failed to delete all identities of {} from store after identity change: {}", from,
                  st.error());
    // Reset before the second step, or a missing session store would be reported with the result
    // of the identity deletion. The sessions are tried even if the identities could not be
    // deleted.
    st = store::ErrStoresNotAttached;
    if (device->Sessions) st = device->Sessions->DeleteAllSessions(from.User);
    if (!st)
      log_->Warnf("Failed to delete all sessions of {} from store after identity change: {}", from,
                  st.error());
    // The event goes out whether or not the deletions worked, so listeners learn of the change in
    // either case.
    auto ev = std::make_shared<events::IdentityChange>();
    ev->JID = from;
    ev->Timestamp = ag.OptionalUnixTime("t");
    ev->Implicit = false;
    dispatchEvent(std::move(ev));
    co_return;
  }
  log_->Debugf("Got unknown encryption notification from server: {}", node.XMLString());
}

// Collections are fetched one after another, each awaited before the next. The pointers in the
// loop point into node, which as a by-value parameter stays in the coroutine frame across those
// waits.
Task<void> Notifications::handleAppStateNotification(binary::Node node) {
  auto self = shared_from_this();
  for (const auto& collection : node.GetChildrenByTag("collection")) {
    auto ag = collection->AttrGetter();
    const auto name = ag.String("name");
    const auto version = ag.Uint64("version");
    // A collection lacking a name or a valid version is passed over without stopping the rest.
    if (!ag.OK()) continue;
    log_->Debugf("Got server sync notification that app state {} has updated to version {}", name, version);
    // The announced version only reaches the log line above; the fetch gets just the name.
    auto st = co_await appsync_->FetchAppState(name, false, false);
    if (st) continue;
    // With the connection gone the remaining collections would fail the same way, so the loop
    // stops. After other errors it goes on with the next one.
    if (is(st.error(), ErrIQDisconnected) || is(st.error(), ErrNotConnected)) {
      log_->Debugf("Failed to sync app state after notification: {}, not trying to sync other states",
                   st.error());
      break;
    }
    log_->Errorf("Failed to sync app state after notification: {}", st.error());
  }
  co_return;
}

// One node may carry several kinds of change, so its children are worked through in order, with
// each wait finished before the next child is looked at.
Task<void> Notifications::handleAccountSyncNotification(binary::Node node) {
  auto self = shared_from_this();
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "devices") {
      co_await lookup_->handleOwnDevicesNotification(child);
    } else if (child.Tag == "picture") {
      // This item leads to an event with just our own address and the time; no picture ID is
      // filled in.
      auto ev = std::make_shared<events::Picture>();
      ev->JID = getOwnID().ToNonAD();
      ev->Timestamp = node.AttrGetter().OptionalUnixTime("t");
      dispatchEvent(std::move(ev));
    } else if (child.Tag == "privacy") {
      log_->Debugf("Parsing privacy settings change notification");
      // The node brings only the changed categories, so a full set is needed to apply them to:
      // first the cached one, otherwise one fetched from the server.
      auto settings = lookup_->cachedPrivacySettings();
      if (!settings) {
        auto fetched = co_await lookup_->TryFetchPrivacySettings();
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
      // Cached only when there was a full set to start from. Settings built over empty ones would
      // later be served from the cache as if they were complete.
      if (settings) lookup_->cachePrivacySettings(ev->NewSettings);
      dispatchEvent(std::move(ev));
    } else {
      log_->Debugf("Unhandled account sync item {}", child.Tag);
    }
  }
}

// A lone <create> child means a group we are now in and yields JoinedGroup; everything else is
// taken as a change to a known group and yields GroupInfo.
void Notifications::handleGroupNotification(const binary::Node& node) {
  auto self = shared_from_this();
  const auto children = node.GetChildren();
  // A <create> that has siblings falls through to the general path, where its tag is ignored.
  if (children.size() == 1 && children[0].Tag == "create") {
    const auto& create = children[0];
    const auto groupNode = create.GetOptionalChildByTag("group");
    // A missing <group> is put into the same Result as a parse failure, so the one check below
    // covers both.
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
  // The getter collects errors while reading, so this single test covers the sender and the time.
  // The participant is optional.
  if (auto err = ag.Error()) {
    log_->Errorf("Failed to parse group notification: {}", *err);
    return;
  }
  for (const auto& child : children) {
    // Tags other than add and remove put nothing in the lists, yet the event is still sent, with
    // both lists empty if nothing else matched.
    auto* into = child.Tag == "add" ? &ev->Join : child.Tag == "remove" ? &ev->Leave : nullptr;
    if (into == nullptr) continue;
    for (const auto* p : child.GetChildrenByTag("participant")) {
      auto jid = p->AttrGetter().OptionalJIDOrEmpty("jid");
      if (!jid.IsEmpty()) into->push_back(std::move(jid));
    }
  }
  // The cache comes first, so a listener that looks up the group sees the new members. It also has
  // to precede the dispatch because that moves ev away.
  lookup_->updateGroupParticipantCache(ev->JID, ev->Join, ev->Leave);
  dispatchEvent(std::move(ev));
}

// Produces one event per recognised child, all sharing the time of the outer node.
void Notifications::handlePictureNotification(const binary::Node& node) {
  auto ag = node.AttrGetter();
  const auto ts = ag.UnixTime("t");
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "delete" && child.Tag != "add" && child.Tag != "set") continue;
    auto cag = child.AttrGetter();
    auto ev = std::make_shared<events::Picture>();
    ev->Timestamp = ts;
    ev->JID = cag.JID("jid");
    ev->Author = cag.OptionalJIDOrEmpty("author");
    // A deletion needs no ID. For add and set the ID is required, and its absence is caught by the
    // error check below, which drops that child alone.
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

// Stores the tokens contacts have issued to us. The checks on the whole node come first and end
// the function; those in the loop skip just one token.
void Notifications::handlePrivacyTokenNotification(const binary::Node& node) {
  // The device part is removed because the token's address is compared with this one as a whole.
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
    // Null here means the content isn't binary, so there are no bytes to store.
    const auto* content = child.ContentBytes();
    if (content == nullptr) {
      log_->Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    const auto ts = cag.UnixTime("t");
    // This only warns: by now the address and type have matched, so it is the time that can be
    // missing, and the token is stored even so.
    if (auto err = cag.Error()) log_->Warnf("privacy_token notification is missing some fields: {}", *err);
    // Filed under the notification's sender, the contact who issued it; the jid on the token is
    // our own.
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
