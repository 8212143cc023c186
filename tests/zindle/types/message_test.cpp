/*
 * Checks when a message source counts as an incoming broadcast and how it prints, that a new
 * MessageInfo has an unset timestamp, and what generated message IDs look like.
 */
#include "zindle/types/message.h"

#include <gtest/gtest.h>

#include <set>

namespace zindle::types {
namespace {

TEST(MessageSource, IncomingBroadcastAndSourceString) {
  const JID list = NewJID("123", BroadcastServer);
  const JID user = NewJID("1", DefaultUserServer);
  const JID dev = NewADJID("1", 0, 2);
  struct Case {
    const char* name;
    MessageSource src;
    bool incoming;
    std::string text;
  };
  // A list message from oneself counts as incoming only when a list owner is given; one from
  // somebody else needs none. The text shrinks to a single JID when sender and chat are equal.
  const Case cases[] = {
      {"list, from other", {list, dev, false, false, {}}, true, "1.0:2@s.whatsapp.net in 123@broadcast"},
      {"list, from me, no owner",
       {list, dev, true, false, {}},
       false,
       "1.0:2@s.whatsapp.net in 123@broadcast"},
      {"list, from me, owner", {list, dev, true, false, user}, true, "1.0:2@s.whatsapp.net in 123@broadcast"},
      {"status list",
       {StatusBroadcastJID, dev, false, false, {}},
       false,
       "1.0:2@s.whatsapp.net in status@broadcast"},
      {"direct, sender is chat", {user, user, false, false, {}}, false, "1@s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.src.IsIncomingBroadcast(), c.incoming);
    EXPECT_EQ(c.src.SourceString(), c.text);
    MessageInfo info;
    // Assigns just the base part of info, to show that the derived type gives the same answer.
    static_cast<MessageSource&>(info) = c.src;
    EXPECT_EQ(info.IsIncomingBroadcast(), c.incoming);
  }
}

TEST(MessageInfo, DefaultTimestampIsZeroNotEpoch) {
  MessageInfo info;
  EXPECT_TRUE(IsZeroTime(info.Timestamp));
  // The unset value differs from a default-built Time, so assigning Time{} does not clear a
  // timestamp.
  EXPECT_FALSE(IsZeroTime(Time{}));
}

TEST(GenerateMessageID, FormatAndFreshness) {
  std::set<MessageID> seen;
  for (int i = 0; i < 64; ++i) {
    MessageID id = GenerateMessageID();
    // Four characters of fixed prefix and 16 upper-case hex digits make 20.
    ASSERT_EQ(id.size(), 20u) << id;
    EXPECT_EQ(id.substr(0, 4), "3EB0");
    for (char c : id.substr(4)) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
    }
    seen.insert(id);
  }
  // A repeated ID would leave the set smaller than the number of draws.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace zindle::types
