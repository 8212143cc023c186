#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "zindle/types/jid.h"

namespace zindle::proto {
class VerifiedNameCertificate;
class VerifiedNameCertificate_Details;
}  // namespace zindle::proto

namespace zindle::types {

// A point in time as the protocol carries it: whole seconds since the Unix epoch.
using Time = std::chrono::sys_seconds;
// "No time": distinct from the Unix epoch, which a peer may legitimately send.
inline constexpr Time ZeroTime = Time::min();
inline bool IsZeroTime(Time t) { return t == ZeroTime; }

using MessageID = std::string;

// Who sent a message where.
struct MessageSource {
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  JID BroadcastListOwner;

  bool IsIncomingBroadcast() const;
  // "sender in chat", or just the chat when the two are the same; for log lines.
  std::string SourceString() const;
};

struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;
};

// The proto messages are shared so that copies of a MessageInfo stay cheap; the pointers are
// never null inside a present VerifiedName.
struct VerifiedName {
  std::shared_ptr<const proto::VerifiedNameCertificate> Certificate;
  std::shared_ptr<const proto::VerifiedNameCertificate_Details> Details;
};

// Metadata of one received or sent message.
struct MessageInfo : MessageSource {
  MessageID ID;
  std::string Type;
  std::string PushName;
  Time Timestamp = ZeroTime;
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  std::shared_ptr<const types::VerifiedName> VerifiedName;
  std::shared_ptr<const types::DeviceSentMeta> DeviceSentMeta;
};

// "3EB0" followed by 16 upper-case hex digits of fresh random bytes. A failing random source
// aborts the process: an ID that might repeat is worse than no ID.
MessageID GenerateMessageID();

}  // namespace zindle::types
