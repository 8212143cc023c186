#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"

namespace zindle::types {

// Server parts of the service's addresses.
inline constexpr std::string_view DefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view GroupServer = "g.us";
inline constexpr std::string_view AltUserServer = "c.us";
inline constexpr std::string_view BroadcastServer = "broadcast";

// The Signal-protocol address of one device: sessions and identities are keyed by String().
struct SignalProtocolAddress {
  std::string Name;
  std::uint32_t DeviceID = 0;

  // "name:device".
  std::string String() const;
  bool operator==(const SignalProtocolAddress&) const = default;
};

// A WhatsApp address: a user, group, broadcast list or server, optionally a single device of a
// user. Plain value; equal when all five fields are equal.
struct JID {
  std::string User;
  std::uint8_t Agent = 0;
  std::uint8_t Device = 0;
  std::string Server;
  bool AD = false;

  std::string String() const;
  // The user behind a device address (on the default user server); other JIDs unchanged.
  JID ToNonAD() const;
  SignalProtocolAddress SignalAddress() const;
  // User as an unsigned decimal number; 0 when it is not one.
  std::uint64_t UserInt() const;
  bool IsEmpty() const { return Server.empty(); }
  // A broadcast list other than the status list.
  bool IsBroadcastList() const;

  // Text marshalling for JSON and other text encodings. UnmarshalText leaves *this unchanged on
  // error.
  std::string MarshalText() const { return String(); }
  Status UnmarshalText(std::string_view text);

  bool operator==(const JID&) const = default;
};

JID NewJID(std::string user, std::string_view server);
JID NewADJID(std::string user, std::uint8_t agent, std::uint8_t device);
Result<JID> ParseJID(std::string_view text);

// Well-known addresses.
inline const JID EmptyJID{};
inline const JID ServerJID = NewJID("", DefaultUserServer);
inline const JID GroupServerJID = NewJID("", GroupServer);
inline const JID BroadcastServerJID = NewJID("", BroadcastServer);
inline const JID StatusBroadcastJID = NewJID("status", BroadcastServer);
inline const JID PSAJID = NewJID("0", AltUserServer);
inline const JID OfficialBusinessJID = NewJID("16505361212", AltUserServer);

// A database column value as a SQL driver hands it over.
struct SQLNull {
  bool operator==(const SQLNull&) const = default;
};
using ColumnValue = std::variant<SQLNull, std::int64_t, double, std::string, Bytes>;

// The value a JID is stored as: its text, or NULL (nullopt) for a JID without a server.
std::optional<std::string> JIDColumnValue(const JID& jid);
// Reads a stored JID. Text and byte strings go through ParseJID; NULL leaves `target` unchanged
// and is no error; other kinds fail with "unsupported type %T for scanning JID".
Status ScanJID(const ColumnValue& value, JID& target);

// JSON: a JID is its text form. Reading a malformed text throws the JSON library's exception,
// which the decoding boundary catches like any other malformed document.
void to_json(nlohmann::json& j, const JID& jid);
void from_json(const nlohmann::json& j, JID& jid);

inline std::ostream& operator<<(std::ostream& os, const JID& jid) { return os << jid.String(); }

}  // namespace zindle::types

template <>
struct std::hash<zindle::types::JID> {
  std::size_t operator()(const zindle::types::JID& j) const noexcept;
};

template <>
struct fmt::formatter<zindle::types::JID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zindle::types::JID& j, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(j.String(), ctx);
  }
};
