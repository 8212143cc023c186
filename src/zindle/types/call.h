#pragma once

#include <string>

#include "zindle/types/jid.h"
#include "zindle/types/message.h"

namespace zindle::types {

// What every call event carries: who, when, whose call and which one.
struct BasicCallMeta {
  JID From;
  Time Timestamp = ZeroTime;
  JID CallCreator;
  std::string CallID;
};

// The calling device's platform and app version, given with offers and accepts.
struct CallRemoteMeta {
  std::string RemotePlatform;
  std::string RemoteVersion;
};

// The account's privacy settings as the service names their values ("all", "contacts", "none",
// ...); empty when not known.
struct PrivacySettings {
  std::string GroupAdd;
  std::string LastSeen;
  std::string Status;
  std::string Profile;
  std::string ReadReceipts;
  bool operator==(const PrivacySettings&) const = default;
};

}  // namespace zindle::types
