#pragma once

#include <string>

#include "zindle/signal/address.h"
#include "zindle/types/jid.h"

// Sessions and identities are keyed by a device's Signal address text, "name:device" (the name
// is the user, or "user_agent" for a non-zero agent); sender keys by the chat's JID text and the
// sender's address text.
namespace zindle::store {

inline signal::ProtocolAddress SignalAddress(const types::JID& device) {
  auto a = device.SignalAddress();
  return {std::move(a.Name), a.DeviceID};
}

inline std::string AddressText(const types::JID& device) { return SignalAddress(device).String(); }

inline signal::SenderKeyName SenderKeyNameOf(const types::JID& chat, const types::JID& sender) {
  return {chat.String(), SignalAddress(sender)};
}

}  // namespace zindle::store
