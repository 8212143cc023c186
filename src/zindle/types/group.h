/*
 * Holds a group's metadata as plain values: small structs cover one aspect apiece, and GroupInfo
 * gathers them with the participant list into a single copyable record. Nothing here parses or
 * checks the values; a default-built GroupInfo has empty JIDs, its flags off and its times at
 * ZeroTime.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zindle/types/jid.h"
#include "zindle/types/message.h"

// What the group information query tells about a group, and who sees the account's status.
namespace zindle::types {

struct GroupName {
  std::string Name;
  Time NameSetAt = ZeroTime;
  JID NameSetBy;
};

struct GroupTopic {
  std::string Topic;
  std::string TopicID;
  Time TopicSetAt = ZeroTime;
  JID TopicSetBy;
  bool TopicDeleted = false;
};

struct GroupLocked {
  bool IsLocked = false;
};

struct GroupAnnounce {
  bool IsAnnounce = false;
  std::string AnnounceVersionID;
};

struct GroupEphemeral {
  bool IsEphemeral = false;
  std::uint32_t DisappearingTimer = 0;
};

struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
};

struct GroupLinkedParent {
  JID LinkedParentJID;
};

struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
};

struct GroupParticipantAddRequest {
  std::string Code;
  Time Expiration = ZeroTime;
};

struct GroupParticipant {
  // The type is written types::JID because the member takes the name JID, which would otherwise
  // change meaning inside the struct.
  types::JID JID;
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  // Non-zero when adding the member failed.
  int Error = 0;
  // Being absent differs from holding a request with an empty Code and no expiration.
  std::optional<GroupParticipantAddRequest> AddRequest;
};

struct GroupInfo {
  types::JID JID;
  types::JID OwnerJID;
  types::GroupName GroupName;
  types::GroupTopic GroupTopic;
  types::GroupLocked GroupLocked;
  types::GroupAnnounce GroupAnnounce;
  types::GroupEphemeral GroupEphemeral;
  types::GroupParent GroupParent;
  types::GroupLinkedParent GroupLinkedParent;
  types::GroupIsDefaultSub GroupIsDefaultSub;
  Time GroupCreated = ZeroTime;
  std::string ParticipantVersionID;
  std::vector<GroupParticipant> Participants;
  std::string MemberAddMode;
};

// Who sees the account's status updates.
struct StatusPrivacy {
  // "contacts", "whitelist" or "blacklist".
  std::string Type;
  std::vector<types::JID> List;
  bool IsDefault = false;
};

// Builds a fresh list with one entry: type "contacts", no listed JIDs, marked as default.
inline std::vector<StatusPrivacy> DefaultStatusPrivacy() { return {{"contacts", {}, true}}; }

}  // namespace zindle::types
