#pragma once

#include <cstdint>
#include <string>

namespace zindle::signal {

// A device's Signal address: the user name and the device number.
struct ProtocolAddress {
  std::string Name;
  std::uint32_t DeviceID = 0;

  // "name:device", the text that keys sessions and identities.
  std::string String() const { return Name + ":" + std::to_string(DeviceID); }
  bool operator==(const ProtocolAddress&) const = default;
};

// A group session's key: the group (or list) JID text plus the sender's address.
struct SenderKeyName {
  std::string GroupID;
  ProtocolAddress Sender;

  bool operator==(const SenderKeyName&) const = default;
};

}  // namespace zindle::signal
