#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zindle/base/async_mutex.h"
#include "zindle/client/core/core.h"
#include "zindle/types/call.h"
#include "zindle/types/group.h"
#include "zindle/types/jid.h"

// Who is behind an address: device lists, group members, broadcast recipients, privacy settings;
// each cached until the service says it changed.
namespace zindle {

// "2:" and 8 base64 characters naming a set of devices, whatever their order.
std::string participantListHashV2(std::span<const types::JID> devices);

// The group element of a group information answer. Missing required attributes of the group give
// the filled info with an ErrorList; problems in children are logged and skipped.
Result<types::GroupInfo> parseGroupNode(const binary::Node& node, const log::LoggerPtr& log);

// Applies the "category" children of a <privacy> element; the event's flags tell what changed.
void applyPrivacyCategories(const binary::Node& privacy, types::PrivacySettings& settings,
                            events::PrivacySettings* ev);

class Lookup : public Part, public std::enable_shared_from_this<Lookup> {
 public:
  explicit Lookup(std::shared_ptr<Core> core);

  // The device JIDs of `users` (cached per user).
  Task<Result<std::vector<types::JID>>> GetUserDevicesContext(CancelTokenPtr ctx,
                                                              std::vector<types::JID> users);
  Task<Result<binary::Node>> usync(CancelTokenPtr ctx, std::vector<types::JID> jids, std::string mode,
                                   std::string context, std::vector<binary::Node> query);
  // The service's device-list change notices for the own account and for a contact.
  Task<void> handleOwnDevicesNotification(binary::Node devices);
  Task<void> handleDeviceNotification(binary::Node node);

  Task<Result<std::vector<types::JID>>> getGroupMembers(CancelTokenPtr ctx, types::JID jid);
  Task<Result<types::GroupInfo>> getGroupInfo(CancelTokenPtr ctx, types::JID jid, bool lockParticipantCache);
  Task<Result<binary::Node>> sendGroupIQ(CancelTokenPtr ctx, std::string iqType, types::JID jid,
                                         binary::Node content);
  // Applies a group change notice to the cached member list (nothing when it is not cached).
  void updateGroupParticipantCache(const types::JID& group, std::span<const types::JID> join,
                                   std::span<const types::JID> leave);
  // Drops a cached member list the service no longer agrees with.
  Task<void> forgetGroupParticipants(types::JID group);

  Task<Result<std::vector<types::JID>>> getBroadcastListParticipants(types::JID jid);
  Task<Result<std::vector<types::JID>>> getStatusBroadcastRecipients();
  Task<Result<std::vector<types::StatusPrivacy>>> GetStatusPrivacy();

  // The account's privacy settings from the service; cached.
  Task<Result<types::PrivacySettings>> TryFetchPrivacySettings();
  const std::optional<types::PrivacySettings>& cachedPrivacySettings() const { return privacySettingsCache_; }
  void cachePrivacySettings(types::PrivacySettings settings) { privacySettingsCache_ = std::move(settings); }

 private:
  // The caches' locks are held across the query, so concurrent sends ask once.
  AsyncMutex userDevicesCacheLock_;
  std::unordered_map<types::JID, std::vector<types::JID>> userDevicesCache_;
  AsyncMutex groupParticipantsCacheLock_;
  std::unordered_map<types::JID, std::vector<types::JID>> groupParticipantsCache_;
  std::optional<types::PrivacySettings> privacySettingsCache_;
};

}  // namespace zindle
