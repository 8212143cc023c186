/*
 * Queries the service about groups, status privacy and account privacy settings, and works out who
 * a message to a group or to the status list goes to. Each query builds an InfoQuery, awaits
 * sendIQ, maps known errors and then turns the answer's elements into typed values. Member lists
 * live in groupParticipantsCache_, which getGroupInfo fills, getGroupMembers reads and group
 * change notices edit in place. getGroupMembers holds that cache's async lock over its whole
 * query, so it tells getGroupInfo not to take it again. Status recipients are worked out anew on
 * every call.
 */
#include "zindle/client/lookup/lookup.h"

// Group members and the recipients of the status broadcast list.
namespace zindle {

namespace {

// Content held as bytes and content held as a string both give their text; anything else gives an
// empty string rather than an error.
std::string childText(const binary::Node& node) {
  if (const auto* b = node.ContentBytes()) return std::string(b->View().begin(), b->View().end());
  if (const auto* s = std::get_if<std::string>(&node.Content)) return *s;
  return {};
}

// The getter collects errors instead of stopping at the first, so this must run after the last
// read from `ag`; an earlier call would not see what goes wrong later.
void warnChildErrors(const log::LoggerPtr& log, const binary::Node& child, binary::AttrUtility& ag) {
  if (auto err = ag.Error()) {
    log->Warnf("Possibly failed to parse {} element in group node: {}", child.Tag, *err);
  }
}

}  // namespace

// Looks each category up in a table of member pointers that pairs the setting to write with the
// event flag to raise. Settings the element does not name keep the value they came in with, so a
// caller can patch existing settings or fill a fresh object. `ev` may be null when no event is
// wanted.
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
      // An unknown name matches no row and changes nothing. The flag is raised without comparing
      // old and new value: a category "last" with value "none" raises LastSeenChanged even if
      // LastSeen was "none" before.
      settings.*f.value = value;
      if (ev != nullptr) ev->*f.changed = true;
    }
  }
}

// The group's own attributes are read through `ag` and each child's through a getter of its own,
// which keeps the two kinds of error apart: a bad child costs a warning, while an error on the
// group node is returned at the end in place of the info. Flags such as IsAnnounce and IsLocked
// are set by the mere presence of their element.
Result<types::GroupInfo> parseGroupNode(const binary::Node& node, const log::LoggerPtr& log) {
  types::GroupInfo g;
  auto ag = node.AttrGetter();
  g.JID = types::NewJID(ag.String("id"), types::GroupServer);
  g.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  g.GroupName.Name = ag.String("subject");
  g.GroupName.NameSetAt = ag.UnixTime("s_t");
  g.GroupName.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  g.GroupCreated = ag.UnixTime("creation");
  g.ParticipantVersionID = ag.OptionalString("p_v_id");

  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    if (child.Tag == "participant") {
      types::GroupParticipant p;
      const auto type = cag.OptionalString("type");
      // A superadmin counts as an admin too: "superadmin" sets both flags, "admin" only the first,
      // and no type sets neither.
      p.IsAdmin = type == "admin" || type == "superadmin";
      p.IsSuperAdmin = type == "superadmin";
      p.JID = cag.JID("jid");
      p.Error = static_cast<int>(cag.OptionalInt("error"));
      // A request to be added is looked for only beside a non-zero error code. It is read with its
      // own getter, so its errors are logged under its own tag.
      if (p.Error != 0) {
        if (auto [req, found] = child.GetOptionalChildByTag("add_request"); found) {
          auto rag = req.AttrGetter();
          p.AddRequest = types::GroupParticipantAddRequest{rag.String("code"), rag.UnixTime("expiration")};
          warnChildErrors(log, req, rag);
        }
      }
      g.Participants.push_back(std::move(p));
    } else if (child.Tag == "description") {
      g.GroupTopic.Topic = childText(child.GetChildByTag("body"));
      g.GroupTopic.TopicID = cag.String("id");
      g.GroupTopic.TopicSetAt = cag.UnixTime("t");
      g.GroupTopic.TopicSetBy = cag.OptionalJIDOrEmpty("participant");
    } else if (child.Tag == "announcement") {
      g.GroupAnnounce.IsAnnounce = true;
      g.GroupAnnounce.AnnounceVersionID = cag.OptionalString("a_v_id");
    } else if (child.Tag == "locked") {
      g.GroupLocked.IsLocked = true;
    } else if (child.Tag == "ephemeral") {
      g.GroupEphemeral.IsEphemeral = true;
      g.GroupEphemeral.DisappearingTimer = static_cast<std::uint32_t>(cag.Uint64("expiration"));
    } else if (child.Tag == "member_add_mode") {
      g.MemberAddMode = childText(child);
    } else if (child.Tag == "linked_parent") {
      g.GroupLinkedParent.LinkedParentJID = cag.JID("jid");
    } else if (child.Tag == "default_sub_group") {
      g.GroupIsDefaultSub.IsDefaultSubGroup = true;
    } else if (child.Tag == "parent") {
      g.GroupParent.IsParent = true;
      g.GroupParent.DefaultMembershipApprovalMode = cag.OptionalString("default_membership_approval_mode");
    } else {
      log->Debugf("Unknown element in group node {}: {}", g.JID, child.XMLString());
    }
    warnChildErrors(log, child, cag);
  }
  if (auto err = ag.Error()) return *err;
  return g;
}

// Wraps `content` as the only child of a request addressed to `jid`. `self` keeps the object alive
// while the coroutine is suspended, since the caller may have dropped its reference by the time
// the answer comes; the other coroutines here hold it for the same reason.
Task<Result<binary::Node>> Lookup::sendGroupIQ(CancelTokenPtr ctx, std::string iqType, types::JID jid,
                                               binary::Node content) {
  auto self = shared_from_this();
  InfoQuery q{.Namespace = "w:g2",
              .Type = std::move(iqType),
              .To = std::move(jid),
              .Content = std::vector<binary::Node>{std::move(content)},
              .Context = std::move(ctx)};
  co_return co_await sendIQ(std::move(q));
}

// Asks the service even when the members are cached, and replaces the cached list as a side
// effect. Pass false for `lockParticipantCache` only while holding groupParticipantsCacheLock_, as
// getGroupMembers does; with true the store waits for its turn.
Task<Result<types::GroupInfo>> Lookup::getGroupInfo(CancelTokenPtr ctx, types::JID jid,
                                                    bool lockParticipantCache) {
  auto self = shared_from_this();
  // NB: built outside the co_await: g++ 12 cannot keep string-literal temporaries in its frame.
  binary::Node query("query", binary::AttrMap{{"request", "interactive"}});
  std::string type = "get";
  auto resp = co_await sendGroupIQ(std::move(ctx), std::move(type), jid, std::move(query));
  if (!resp) {
    if (is(resp.error(), ErrIQNotFound)) co_return wrapIQError(ErrGroupNotFound, resp.error());
    if (is(resp.error(), ErrIQForbidden)) co_return wrapIQError(ErrNotInGroup, resp.error());
    co_return resp.error();
  }
  auto group = resp->GetOptionalChildByTag("group");
  if (!group.second) co_return MakeElementMissingError("group", "response to group info query");
  auto info = parseGroupNode(group.first, log_);
  if (!info) co_return info.error();

  std::vector<types::JID> members;
  members.reserve(info->Participants.size());
  for (const auto& p : info->Participants) members.push_back(p.JID);
  // Declared outside the `if` so that the lock lasts until the function ends and covers the insert
  // below; a guard local to the `if` would be released before it.
  std::optional<AsyncMutex::Guard> guard;
  if (lockParticipantCache) guard.emplace(co_await groupParticipantsCacheLock_.Lock());
  // Stored under the jid that was asked for, not the one in the answer, because getGroupMembers
  // reads the list back under that same key.
  groupParticipantsCache_.insert_or_assign(jid, std::move(members));
  co_return std::move(*info);
}

// The cache is tested only once the lock is gained, since another lookup may have filled it during
// the wait. A failed query stores nothing, so the next call asks again.
Task<Result<std::vector<types::JID>>> Lookup::getGroupMembers(CancelTokenPtr ctx, types::JID jid) {
  auto self = shared_from_this();
  auto guard = co_await groupParticipantsCacheLock_.Lock();
  if (!groupParticipantsCache_.contains(jid)) {
    auto info = co_await getGroupInfo(std::move(ctx), jid, false);
    if (!info) co_return info.error();
  }
  co_return groupParticipantsCache_[jid];
}

void Lookup::updateGroupParticipantCache(const types::JID& group, std::span<const types::JID> join,
                                         std::span<const types::JID> leave) {
  if (join.empty() && leave.empty()) return;
  // Runs on the client's thread between awaits: a lookup holding the async lock across its query
  // has not stored its list yet, and stores the server's fresher one after this.
  auto it = groupParticipantsCache_.find(group);
  // Starting a list from the joiners alone would make getGroupMembers take them for the whole
  // group.
  if (it == groupParticipantsCache_.end()) return;
  auto& members = it->second;
  for (const auto& j : join) {
    if (std::ranges::find(members, j) == members.end()) members.push_back(j);
  }
  // Leaves come after joins, so a member named in both ends up out. The gap is filled with the
  // last element, which does not keep the order: A, B with C joining and A leaving becomes A, B, C
  // and then C, B.
  for (const auto& l : leave) {
    auto pos = std::ranges::find(members, l);
    if (pos == members.end()) continue;
    *pos = std::move(members.back());
    members.pop_back();
  }
}

// A not-found answer and an answer without lists both give the default privacy. Any other failure,
// or a list with a bad attribute, fails the whole call instead of returning part of the lists.
Task<Result<std::vector<types::StatusPrivacy>>> Lookup::GetStatusPrivacy() {
  auto self = shared_from_this();
  InfoQuery q{.Namespace = "status",
              .Type = "get",
              .To = types::ServerJID,
              .Content = std::vector<binary::Node>{binary::Node("privacy")}};
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) {
    if (is(resp.error(), ErrIQNotFound)) co_return types::DefaultStatusPrivacy();
    co_return resp.error();
  }
  std::vector<types::StatusPrivacy> out;
  for (const auto& list : resp->GetChildByTag("privacy").GetChildren()) {
    if (list.Tag != "list") continue;
    auto ag = list.AttrGetter();
    types::StatusPrivacy p;
    p.IsDefault = ag.OptionalBool("default");
    p.Type = ag.String("type");
    for (const auto& user : list.GetChildren()) {
      if (user.Tag != "user") continue;
      auto it = user.Attrs.find("jid");
      if (it != user.Attrs.end() && it->second.AsJID() != nullptr) p.List.push_back(*it->second.AsJID());
    }
    if (auto err = ag.Error()) co_return *err;
    out.push_back(std::move(p));
    // Keeps the default list in front, where getStatusBroadcastRecipients takes it from. For X, Y,
    // Z with Y as default, Y swaps with X on arrival and Z follows: Y, X, Z. If several are
    // marked, the last one wins; if none is, the first received stays in front.
    if (out.back().IsDefault) std::swap(out.front(), out.back());
  }
  if (out.empty()) co_return types::DefaultStatusPrivacy();
  co_return out;
}

// A whitelist is returned as it stands, without touching the contact store. Other types start from
// the contacts, and a blacklist takes its entries out: contacts A, B, C with B blacklisted give A
// and C, in no fixed order.
Task<Result<std::vector<types::JID>>> Lookup::getStatusBroadcastRecipients() {
  auto self = shared_from_this();
  auto privacy = co_await GetStatusPrivacy();
  if (!privacy) co_return wrap(privacy.error(), "failed to get status privacy");
  const auto& setting = privacy->front();
  if (setting.Type == "whitelist") co_return setting.List;

  auto device = Store();
  // Begins as the error for a device without a contact store and is overwritten when there is one,
  // so both kinds of failure leave through the single check below.
  Result<std::unordered_map<types::JID, store::ContactInfo>> contacts = store::ErrStoresNotAttached;
  if (device->Contacts) contacts = device->Contacts->GetAllContacts();
  if (!contacts) co_return wrap(contacts.error(), "failed to get contact list from db");
  std::vector<types::JID> out;
  for (const auto& [jid, info] : *contacts) {
    if (info.FullName.empty()) continue;
    if (setting.Type == "blacklist" && std::ranges::find(setting.List, jid) != setting.List.end()) continue;
    out.push_back(jid);
  }
  co_return out;
}

Task<Result<std::vector<types::JID>>> Lookup::getBroadcastListParticipants(types::JID jid) {
  auto self = shared_from_this();
  if (jid != types::StatusBroadcastJID) co_return ErrBroadcastListUnsupported;
  auto list = co_await getStatusBroadcastRecipients();
  if (!list) co_return list.error();
  auto own = getOwnID();
  if (own.IsEmpty()) co_return ErrNotLoggedIn;
  own = own.ToNonAD();
  // Compared by the user part alone, so the own account is found even if its entry differs in
  // server or device. The option then decides: the account is added if absent and wanted, removed
  // if present and unwanted, and otherwise the list stays as it is.
  auto self_ = std::ranges::find_if(*list, [&](const types::JID& j) { return j.User == own.User; });
  if (self_ == list->end()) {
    if (!core_->options().dontSendSelfBroadcast) list->push_back(own);
  } else if (core_->options().dontSendSelfBroadcast) {
    *self_ = std::move(list->back());
    list->pop_back();
  }
  co_return std::move(*list);
}

// Fills a fresh object, so a category the answer leaves out gets its default and not the value
// cached before. The cache is written last, which means a failed fetch leaves the earlier settings
// in place.
Task<Result<types::PrivacySettings>> Lookup::TryFetchPrivacySettings() {
  auto self = shared_from_this();
  InfoQuery q{.Namespace = "privacy",
              .Type = "get",
              .To = types::ServerJID,
              .Content = std::vector<binary::Node>(1, binary::Node("privacy"))};
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return resp.error();
  auto privacy = resp->GetOptionalChildByTag("privacy");
  if (!privacy.second) co_return MakeElementMissingError("privacy", "response to privacy settings query");
  types::PrivacySettings settings;
  applyPrivacyCategories(privacy.first, settings, nullptr);
  privacySettingsCache_ = settings;
  co_return settings;
}

// Taking the lock makes this wait for a getGroupMembers query under way, whose list is then erased
// as well. Without it the erase could run first and the outdated list would be stored afterwards.
Task<void> Lookup::forgetGroupParticipants(types::JID group) {
  auto self = shared_from_this();
  auto guard = co_await groupParticipantsCacheLock_.Lock();
  groupParticipantsCache_.erase(group);
}

}  // namespace zindle
