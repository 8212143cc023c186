/*
 * Classifies and describes a message's source from its fields, and draws new message IDs from
 * OpenSSL's random generator.
 */
#include "zindle/types/message.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace zindle::types {

bool MessageSource::IsIncomingBroadcast() const {
  // One's own message counts only when BroadcastListOwner is set; status posts don't, since
  // IsBroadcastList excludes them.
  return (!IsFromMe || !BroadcastListOwner.IsEmpty()) && Chat.IsBroadcastList();
}

std::string MessageSource::SourceString() const {
  if (Sender == Chat) return Chat.String();
  return Sender.String() + " in " + Chat.String();
}

MessageID GenerateMessageID() {
  std::array<std::uint8_t, 8> buf{};
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::fputs("fatal: random source failed while generating a message ID\n", stderr);
    std::abort();
  }
  return "3EB0" + HexEncodeUpper(buf);
}

}  // namespace zindle::types
