/*
 * Keeps the device's app-state collections in step with the server. FetchAppState asks for a
 * collection page by page, ParsePatchList turns each answer into a patch list, and a pool task
 * decodes that list, writes it to the stores and gathers events, which the client's thread then
 * dispatches. When decoding fails for want of a key, the missing keys are requested from the own
 * account; handleAppStateSyncKeyShare stores what comes back and fetches the collections again.
 * The lock is held for a whole fetch, while the key request runs outside it as a coroutine of its
 * own.
 */
#include "zindle/client/appsync/appsync.h"

#include <fmt/format.h>

#include "zindle/base/pool.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/media/media.h"

namespace zindle {

namespace {

using EventList = std::vector<std::shared_ptr<const events::Event>>;

// A key already asked for is skipped until more than this has passed since the last request.
constexpr auto keyRequestInterval = std::chrono::hours(24);

// The action's timestamp counts milliseconds, not seconds.
events::ActionTime actionTime(const proto::SyncActionValue& v) {
  return events::ActionTime(std::chrono::milliseconds(v.timestamp()));
}

// Two digits per byte, so the bytes 0a ff give "0aff". The request map is keyed by this form, so
// writes and lookups must both go through here.
std::string hexLower(ByteView b) { return fmt::format("{:02x}", fmt::join(b, "")); }

// Only a view: the string has to outlive it.
ByteView bytesOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Builds an event about one chat. The action is copied into the event, which can then outlive the
// mutation it came from while it travels to the handlers.
template <class E, class A>
std::shared_ptr<E> chatEvent(const types::JID& jid, const proto::SyncActionValue& v, const A& action,
                             bool fullSync) {
  auto ev = std::make_shared<E>();
  ev->JID = jid;
  ev->Timestamp = actionTime(v);
  ev->Action = std::make_shared<const A>(action);
  ev->FromFullSync = fullSync;
  return ev;
}

// The same for account-wide settings, whose events carry no JID.
template <class E, class A>
std::shared_ptr<E> settingEvent(const proto::SyncActionValue& v, const A& action, bool fullSync) {
  auto ev = std::make_shared<E>();
  ev->Timestamp = actionTime(v);
  ev->Action = std::make_shared<const A>(action);
  ev->FromFullSync = fullSync;
  return ev;
}

// What applying one fetched patch list did, handed back from the pool to the client's thread.
struct AppliedPatches {
  // The state after decoding; the fetch loop carries on from it only when neither error is set.
  appstate::HashState state;
  // Can be filled even when decodeErr is set, since mutations decoded before the failure are still
  // applied.
  EventList events;
  std::optional<Error> decodeErr;
  // When set, the events are empty, because the task returns before dispatching any mutation.
  std::optional<Error> contactsErr;
};

}  // namespace

// Runs off the client's thread; the caller hands the events to the handlers in order.
void dispatchAppState(store::Device& device, const log::LoggerPtr& log, const appstate::Mutation& mutation,
                      bool fullSync, bool emitOnFullSync, EventList& out) {
  // Must stay ahead of the dereference of Action below. Anything but a set touches no store and
  // raises no event.
  if (mutation.Operation != appstate::OperationSet) return;
  const bool emit = emitOnFullSync || !fullSync;
  const auto& act = *mutation.Action;
  // The general event goes out ahead of the specific one, and also for kinds not handled below or
  // a mutation without an index.
  if (emit) {
    auto ev = std::make_shared<events::AppState>();
    ev->Index = mutation.Index;
    ev->SyncActionValue = mutation.Action;
    out.push_back(std::move(ev));
  }
  if (mutation.Index.empty()) {
    log->Warnf("Ignoring app state mutation without an index");
    return;
  }
  types::JID jid;
  // The setting kinds do not use the JID, so a missing or unreadable second element is no reason
  // to stop here.
  if (mutation.Index.size() > 1) {
    if (auto parsed = types::ParseJID(mutation.Index[1])) jid = *parsed;
  }
  const std::string& kind = mutation.Index[0];
  std::shared_ptr<const events::Event> ev;
  Status st = Ok();
  if (kind == "mute") {
    const auto& a = act.muteaction();
    // Stores are optional throughout this function: without one the write is skipped, st stays Ok
    // and the event is still built.
    if (device.ChatSettings) {
      // An unmuted chat is written with the default time point, which replaces the end of an
      // earlier mute.
      store::TimePoint until{};
      if (a.muted()) until = store::TimePoint(std::chrono::milliseconds(a.muteendtimestamp()));
      st = device.ChatSettings->PutMutedUntil(jid, until);
    }
    ev = chatEvent<events::Mute>(jid, act, a, fullSync);
  } else if (kind == "pin_v1") {
    if (device.ChatSettings) st = device.ChatSettings->PutPinned(jid, act.pinaction().pinned());
    ev = chatEvent<events::Pin>(jid, act, act.pinaction(), fullSync);
  } else if (kind == "archive") {
    if (device.ChatSettings) st = device.ChatSettings->PutArchived(jid, act.archivechataction().archived());
    ev = chatEvent<events::Archive>(jid, act, act.archivechataction(), fullSync);
  } else if (kind == "contact") {
    const auto& a = act.contactaction();
    if (device.Contacts) st = device.Contacts->PutContactName(jid, a.firstname(), a.fullname());
    ev = chatEvent<events::Contact>(jid, act, a, fullSync);
  } else if (kind == "clearChat") {
    ev = chatEvent<events::ClearChat>(jid, act, act.clearchataction(), fullSync);
  } else if (kind == "deleteChat") {
    ev = chatEvent<events::DeleteChat>(jid, act, act.deletechataction(), fullSync);
  } else if (kind == "markChatAsRead") {
    ev = chatEvent<events::MarkChatAsRead>(jid, act, act.markchatasreadaction(), fullSync);
  } else if (kind == "userStatusMute") {
    ev = chatEvent<events::UserStatusMute>(jid, act, act.userstatusmuteaction(), fullSync);
  } else if (kind == "star" || kind == "deleteMessageForMe") {
    // These kinds need five index elements: kind, chat, message ID, from-me flag and sender. For
    // example, {"star", chat, "ABC", "1", "0"} gives MessageID "ABC" and IsFromMe true, and leaves
    // SenderJID at its default because "0" stands for no sender. A shorter index returns before
    // elements 2 to 4 are read.
    if (mutation.Index.size() < 5) return;
    // Generic because Star and DeleteForMe share these fields by name but are separate types.
    auto fill = [&](auto& e) {
      e.ChatJID = jid;
      e.MessageID = mutation.Index[2];
      e.IsFromMe = mutation.Index[3] == "1";
      if (mutation.Index[4] != "0") {
        if (auto sender = types::ParseJID(mutation.Index[4])) e.SenderJID = *sender;
      }
      e.Timestamp = actionTime(act);
      e.FromFullSync = fullSync;
    };
    if (kind == "star") {
      auto e = std::make_shared<events::Star>();
      fill(*e);
      e->Action = std::make_shared<const proto::StarAction>(act.staraction());
      ev = std::move(e);
    } else {
      auto e = std::make_shared<events::DeleteForMe>();
      fill(*e);
      e->Action = std::make_shared<const proto::DeleteMessageForMeAction>(act.deletemessageformeaction());
      ev = std::move(e);
    }
  } else if (kind == "setting_pushName") {
    device.SetPushName(act.pushnamesetting().name());
    // A failed save is only logged; the name is already changed in memory and the event still goes
    // out.
    if (auto saved = device.Save(); !saved) {
      log->Errorf("Failed to save device store after updating push name: {}", saved.error());
    }
    ev = settingEvent<events::PushNameSetting>(act, act.pushnamesetting(), fullSync);
  } else if (kind == "setting_unarchiveChats") {
    ev = settingEvent<events::UnarchiveChatsSetting>(act, act.unarchivechatssetting(), fullSync);
  }
  // A failed write does not hold back the event or stop the mutations that follow.
  if (!st) log->Errorf("Failed to update device store after app state mutation: {}", st.error());
  // ev is null for a kind not handled above. During a full sync without emitOnFullSync the stores
  // are updated but nothing is appended.
  if (ev && emit) out.push_back(std::move(ev));
}

// Moves each mutation into one of two lists. A "contact" mutation whose index has no second
// element stays with the others and later takes the ordinary path through dispatchAppState.
std::pair<std::vector<appstate::Mutation>, std::vector<store::ContactEntry>> filterContacts(
    std::vector<appstate::Mutation> mutations) {
  std::vector<appstate::Mutation> others;
  std::vector<store::ContactEntry> contacts;
  for (auto& m : mutations) {
    if (m.Index.size() >= 2 && m.Index[0] == "contact") {
      store::ContactEntry entry;
      if (auto jid = types::ParseJID(m.Index[1])) entry.JID = *jid;
      const auto& a = m.Action->contactaction();
      entry.FirstName = a.firstname();
      entry.FullName = a.fullname();
      contacts.push_back(std::move(entry));
    } else {
      others.push_back(std::move(m));
    }
  }
  return {std::move(others), std::move(contacts)};
}

// Reads the snapshot first, then the patches in the order of the node's children. The first
// failure ends the work and returns the list as far as it was built, with Name and HasMorePatches
// not yet filled in, so callers must check the status before using it.
Task<std::pair<appstate::PatchList, Status>> ParsePatchList(binary::Node node,
                                                            AppStateBlobDownload download) {
  appstate::PatchList list;
  const binary::Node& collection = node.GetChildByTag("sync", "collection");
  const auto snapshotNode = collection.GetOptionalChildByTag("snapshot");
  // A snapshot node without bytes counts as no snapshot.
  if (snapshotNode.second && snapshotNode.first.ContentBytes() != nullptr) {
    const auto& raw = *snapshotNode.first.ContentBytes();
    proto::ExternalBlobReference ref;
    if (!ref.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
      co_return std::pair(std::move(list), Status(Error("failed to unmarshal snapshot: invalid protobuf")));
    }
    // The node holds only a reference; the snapshot itself is a separate blob that has to be
    // downloaded before it can be parsed.
    auto blob = co_await download(std::move(ref));
    if (!blob)
      co_return std::pair(std::move(list),
                          Status(wrap(blob.error(), "failed to download external mutations")));
    proto::SyncdSnapshot snapshot;
    if (!snapshot.ParseFromArray(blob->data(), static_cast<int>(blob->size()))) {
      co_return std::pair(std::move(list),
                          Status(Error("failed to unmarshal mutation list: invalid protobuf")));
    }
    list.Snapshot = std::move(snapshot);
  }
  const auto& children = collection.GetChildByTag("patches").GetChildren();
  // The error text counts all children from 1, skipped ones included: with a patch, some other
  // node and a broken patch, it names patch #3.
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto& child = children[i];
    if (child.Tag != "patch" || child.ContentBytes() == nullptr) continue;
    const auto& raw = *child.ContentBytes();
    proto::SyncdPatch patch;
    if (!patch.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
      co_return std::pair(
          std::move(list),
          Status(Error(fmt::format("failed to unmarshal patch #{}: invalid protobuf", i + 1))));
    }
    // The patch's mutations may live in a blob of their own, which replaces whatever the patch
    // carried inline, so later decoding sees one form only.
    if (patch.has_externalmutations()) {
      auto blob = co_await download(patch.externalmutations());
      if (!blob) {
        co_return std::pair(std::move(list),
                            Status(wrap(blob.error(), "failed to download external mutations")));
      }
      proto::SyncdMutations mutations;
      if (!mutations.ParseFromArray(blob->data(), static_cast<int>(blob->size()))) {
        co_return std::pair(std::move(list),
                            Status(Error("failed to unmarshal mutation list: invalid protobuf")));
      }
      // Zero bytes are a valid empty protobuf, so parsing alone would let an empty blob pass as a
      // patch without mutations.
      if (mutations.mutations_size() == 0) {
        co_return std::pair(std::move(list), Status(Error("didn't get any mutations from download")));
      }
      *patch.mutable_mutations() = std::move(*mutations.mutable_mutations());
    }
    list.Patches.push_back(std::move(patch));
  }
  auto ag = collection.AttrGetter();
  list.Name = ag.String("name");
  list.HasMorePatches = ag.OptionalBool("has_more_patches");
  Status attrs = Ok();
  // Attribute errors are looked at once, after both reads. The list is complete by then, and it is
  // left to the caller whether to use it; fetchAppStatePatches does not.
  if (auto err = ag.Error()) attrs = *err;
  co_return std::pair(std::move(list), std::move(attrs));
}

// The lock is built on ex_, which comes from the Part base and is therefore ready before the
// members are initialised.
AppSync::AppSync(std::shared_ptr<Core> core, std::shared_ptr<Media> media, std::shared_ptr<Sender> sender)
    : Part(std::move(core)), media_(std::move(media)), sender_(std::move(sender)), appStateSyncLock_(ex_) {}

// The reference is taken by value so that it lives in the coroutine's frame until the download has
// finished.
Task<Result<Bytes>> AppSync::downloadExternalAppStateBlob(proto::ExternalBlobReference ref) {
  co_return co_await media_->downloadOffThread(Downloadable(ref));
}

// Sends one query and parses its answer. Any failure, attribute errors included, becomes the error
// of the result, and the partial list is dropped.
Task<Result<appstate::PatchList>> AppSync::fetchAppStatePatches(std::string name, std::uint64_t fromVersion,
                                                                bool snapshot) {
  // Keeps this object alive while the coroutine is suspended, even if the client lets go of it
  // meanwhile.
  auto self = shared_from_this();
  binary::AttrMap attrs;
  attrs.emplace("name", name);
  attrs.emplace("return_snapshot", snapshot);
  // A snapshot starts from nothing, so the version to continue from is sent only without one.
  if (!snapshot) attrs.emplace("version", fromVersion);
  std::vector<binary::Node> collection;
  collection.emplace_back("collection", std::move(attrs));
  std::vector<binary::Node> sync;
  sync.emplace_back("sync", binary::AttrMap(), std::move(collection));
  InfoQuery q{
      .Namespace = "w:sync:app:state", .Type = "set", .To = types::ServerJID, .Content = std::move(sync)};
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return std::move(resp).error();
  // A coroutine lambda reaches its captures through the closure, so the closure must outlive the
  // tasks it returns. ParsePatchList takes it by value and holds it in its own frame for that
  // long.
  AppStateBlobDownload download = [self](proto::ExternalBlobReference ref) -> Task<Result<Bytes>> {
    co_return co_await self->downloadExternalAppStateBlob(std::move(ref));
  };
  auto parsed = co_await ParsePatchList(std::move(*resp), std::move(download));
  if (!parsed.second) co_return std::move(parsed.second).error();
  co_return std::move(parsed.first);
}

std::shared_ptr<appstate::Processor> AppSync::appStateProcessor() {
  auto device = Store();
  // Devices are compared by pointer. A fetch under way holds its own reference to the old
  // processor, so a replacement here does not switch its device halfway.
  if (!appStateProc_ || appStateProc_->Store() != device) {
    appStateProc_ = std::make_shared<appstate::Processor>(device, log_->Sub("AppState"));
  }
  return appStateProc_;
}

// Reads the stored version, then fetches and applies pages until the server reports no more. Pages
// applied before a failure stay applied.
Task<Status> AppSync::FetchAppState(std::string name, bool fullSync, bool onlyIfNotSynced) {
  auto self = shared_from_this();
  // Taken before the version is read: two overlapping fetches of one collection would otherwise
  // start at the same version and apply the same patches twice.
  auto guard = co_await appStateSyncLock_.Lock();
  auto proc = appStateProcessor();
  auto device = proc->Store();
  if (!device->AppState) {
    co_return wrap(store::ErrStoresNotAttached, fmt::format("failed to get app state {} version", name));
  }
  if (fullSync) {
    // Has to precede the read below, or the fetch would go on from the old version and hash.
    if (auto st = device->AppState->DeleteAppStateVersion(name); !st) {
      co_return wrap(std::move(st).error(), fmt::format("failed to reset app state {} version", name));
    }
  }
  auto stored = device->AppState->GetAppStateVersion(name);
  if (!stored)
    co_return wrap(std::move(stored).error(), fmt::format("failed to get app state {} version", name));
  appstate::HashState state;
  state.Version = stored->Version;
  state.Hash = stored->Hash;
  const std::uint64_t startVersion = state.Version;
  // Version 0 counts as never synced and turns the call into a full sync, whatever the caller
  // asked. With onlyIfNotSynced, a stored version 7 returns Ok without a query, while version 0
  // goes on to fetch.
  if (state.Version == 0) {
    fullSync = true;
  } else if (onlyIfNotSynced) {
    co_return Ok();
  }
  // Read once, so that a change during the fetch cannot treat its pages differently.
  const bool emitOnFullSync = emitOnFullSync_.load();
  bool wantSnapshot = fullSync;
  bool hasMore = true;
  while (hasMore) {
    auto fetched = co_await fetchAppStatePatches(name, state.Version, wantSnapshot);
    // Only the first page may ask for a snapshot. If that brings the state to version 40 and there
    // is more, the next query asks for patches from version 40.
    wantSnapshot = false;
    if (!fetched)
      co_return wrap(std::move(fetched).error(), fmt::format("failed to fetch app state {} patches", name));
    hasMore = fetched->HasMorePatches;
    // Shared because the pool task reads it, and a key request started below may still need it
    // after this fetch has returned.
    auto list = std::make_shared<const appstate::PatchList>(std::move(*fetched));
    const bool fromScratch = state.Version == 0 && list->Snapshot.has_value();

    // Decoding and the store writes run on the pool: a snapshot of thousands of records would
    // otherwise hold up the connection.
    auto apply = [proc, list, state, fullSync, fromScratch, emitOnFullSync, log = log_]() -> AppliedPatches {
      AppliedPatches result;
      result.state = state;
      std::vector<appstate::Mutation> mutations;
      // An error does not end the task: the mutations decoded before it are still applied below,
      // and the error is reported afterwards.
      if (auto st = proc->DecodePatchesInto(*list, result.state, true, mutations); !st) {
        result.decodeErr = std::move(st).error();
      }
      auto& dev = *proc->Store();
      // The bulk insert raises no events for contacts, so it is used only when none are wanted.
      // With emitOnFullSync set, each contact goes through dispatchAppState instead.
      if (list->Name == appstate::WAPatchCriticalUnblockLow && fromScratch && !emitOnFullSync &&
          !mutations.empty()) {
        auto split = filterContacts(std::move(mutations));
        mutations = std::move(split.first);
        log->Debugf("Mass inserting app state snapshot with {} contacts into the store", split.second.size());
        // Starts as an error so that a device without a contact store is reported and not taken
        // for a success.
        Status st = store::ErrStoresNotAttached;
        if (dev.Contacts) st = dev.Contacts->PutAllContactNames(split.second);
        if (!st) {
          // The collection's version already moved past these contacts: forget it, so the next
          // fetch starts from a snapshot again instead of never storing them.
          if (dev.AppState) (void)dev.AppState->DeleteAppStateVersion(list->Name);
          result.contactsErr = std::move(st).error();
          return result;
        }
      }
      // One transaction for the whole list: a commit per mutation would make a large snapshot
      // take minutes on disk.
      (void)dev.Atomically([&]() -> Status {
        for (const auto& m : mutations)
          dispatchAppState(dev, log, m, fullSync, emitOnFullSync, result.events);
        // Ok in any case, because dispatchAppState logs failed writes itself and one of them
        // should not undo the rest of the list.
        return Ok();
      });
      return result;
    };
    auto applied = co_await Offload(media_->workPool(), std::move(apply));
    // Comes before the error checks: these events report changes that were already handed to the
    // stores.
    for (auto& ev : applied.events) dispatchEvent(std::move(ev));
    if (applied.contactsErr) {
      co_return Error::WithCause(fmt::format("failed to update contact store with data from snapshot: {}",
                                             applied.contactsErr->Message()),
                                 *applied.contactsErr);
    }
    if (applied.decodeErr) {
      if (is(*applied.decodeErr, appstate::ErrKeyNotFound)) {
        auto request = [self, list]() -> Task<void> { co_await self->requestMissingAppStateKeys(list); };
        // Detached so that this fetch can return and release the lock without waiting for the
        // message to be sent. The closure holds self and the list for as long as the request runs.
        asio::co_spawn(ex_, std::move(request), asio::detached);
      }
      co_return wrap(*applied.decodeErr, fmt::format("failed to decode app state {} patches", name));
    }
    state = applied.state;
  }
  // Also true for a collection that was never synced, so the completion event follows its first
  // fetch too.
  if (fullSync) {
    log_->Debugf("Full sync of app state {} completed. Current version: {}", name, state.Version);
    auto ev = std::make_shared<events::AppStateSyncComplete>();
    ev->Name = name;
    dispatchEvent(std::move(ev));
  } else {
    log_->Debugf("Synced app state {} from version {} to {}", name, startVersion, state.Version);
  }
  co_return Ok();
}

// Picks the list's missing keys that were not asked for recently. Nothing suspends between lookup
// and update of the map, so two of these coroutines on the client's thread cannot both choose the
// same key.
Task<void> AppSync::requestMissingAppStateKeys(std::shared_ptr<const appstate::PatchList> list) {
  auto self = shared_from_this();
  std::vector<Bytes> wanted;
  const auto now = clock_->Now();
  for (auto& id : appStateProcessor()->GetMissingKeyIDs(*list)) {
    const auto hex = hexLower(id);
    auto it = appStateKeyRequests_.find(hex);
    // A key asked for 3 hours ago is skipped, one asked for 25 hours ago is requested again.
    if (it != appStateKeyRequests_.end() && now - it->second <= keyRequestInterval) continue;
    appStateKeyRequests_[hex] = now;
    wanted.push_back(std::move(id));
  }
  co_await requestAppStateKeys(std::move(wanted));
}

Task<void> AppSync::requestAppStateKeys(std::vector<Bytes> keyIDs) {
  auto self = shared_from_this();
  const auto own = getOwnID();
  // Without an own ID there is nobody to ask. The list is empty when all missing keys were
  // requested recently.
  if (own.IsEmpty() || keyIDs.empty()) co_return;
  proto::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST);
  std::vector<std::string> hexIDs;
  for (const auto& id : keyIDs) {
    pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(std::string(id.begin(), id.end()));
    hexIDs.push_back(hexLower(id));
  }
  log_->Infof("Sending key request for app state keys [{}]", fmt::join(hexIDs, " "));
  std::vector<SendRequestExtra> extra(1);
  // The request goes to the account itself, so it has to be sent as a peer message.
  extra[0].Peer = true;
  auto sent = co_await sender_->SendMessage(nullptr, own.ToNonAD(), std::move(msg), std::move(extra));
  if (!sent.Err) log_->Warnf("Failed to send app state key request: {}", sent.Err.error());
}

// Stores all shared keys before the first fetch, since a collection may need several of them to
// decode.
Task<void> AppSync::handleAppStateSyncKeyShare(proto::AppStateSyncKeyShare keys) {
  auto self = shared_from_this();
  log_->Infof("Got {} new app state keys", keys.keys_size());
  auto device = Store();
  // Keys that arrive unasked only start collections that were never synced. One key that was
  // requested earlier is enough to fetch all collections, because a synced one may have stopped
  // for lack of it.
  bool onlyResyncIfNotSynced = true;
  for (const auto& key : keys.keys()) {
    const auto& id = key.keyid().keyid();
    std::string fingerprint;
    if (!key.keydata().fingerprint().SerializeToString(&fingerprint)) {
      log_->Errorf("Failed to marshal fingerprint of app state sync key {:02X}", fmt::join(bytesOf(id), ""));
      continue;
    }
    // The lower-case form matches the map's keys; the upper-case one below is for the log only.
    if (appStateKeyRequests_.contains(hexLower(bytesOf(id)))) {
      onlyResyncIfNotSynced = false;
    }
    store::AppStateSyncKey stored;
    const auto& data = key.keydata().keydata();
    stored.Data.assign(data.begin(), data.end());
    stored.Fingerprint.assign(fingerprint.begin(), fingerprint.end());
    stored.Timestamp = key.keydata().timestamp();
    Status st = store::ErrStoresNotAttached;
    if (device->AppStateKeys) st = device->AppStateKeys->PutAppStateSyncKey(bytesOf(id), stored);
    if (!st) {
      log_->Errorf("Failed to store app state sync key {:02X}: {}", fmt::join(bytesOf(id), ""), st.error());
    } else {
      log_->Debugf("Received app state sync key {:02X} (ts: {})", fmt::join(bytesOf(id), ""),
                   stored.Timestamp);
    }
  }
  // Collections are fetched one after another, and a failure is logged without keeping the rest
  // from their turn.
  for (const auto name : appstate::AllPatchNames) {
    auto st = co_await FetchAppState(std::string(name), false, onlyResyncIfNotSynced);
    if (!st) log_->Errorf("Failed to do initial fetch of app state {}: {}", name, st.error());
  }
}

}  // namespace zindle
