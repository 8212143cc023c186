/*
 * Converts JIDs between their struct form and text, and builds column values, JSON and hashes on
 * that. ParseJID picks the plain or the device form and fills the struct through NewJID or
 * NewADJID; String() is the way back. ScanJID and from_json go through the same parser, so stored
 * and received text follow the same rules.
 */
#include "zindle/types/jid.h"

#include <nlohmann/json.hpp>

#include "zindle/types/numparse.h"

namespace zindle::types {

std::string SignalProtocolAddress::String() const { return Name + ":" + std::to_string(DeviceID); }

std::string JID::String() const {
  if (AD) {
    return fmt::format("{}.{}:{}@{}", User, Agent, Device, Server);
  }
  // A JID without a user is the bare server with no '@', matching what ParseJID makes of text
  // without one.
  if (User.empty()) return Server;
  return User + "@" + Server;
}

JID JID::ToNonAD() const {
  if (!AD) return *this;
  return NewJID(User, DefaultUserServer);
}

SignalProtocolAddress JID::SignalAddress() const {
  // The agent joins the name only when non-zero: user 123 with device 5 gives "123:5", and with
  // agent 1 "123_1:5". Stored sessions and identities are keyed by this text, so changing it would
  // orphan them.
  std::string name = Agent == 0 ? User : fmt::format("{}_{}", User, Agent);
  return {std::move(name), Device};
}

std::uint64_t JID::UserInt() const {
  // Overflowing numbers also end up as 0, so the result can't be told apart from a user named "0".
  auto v = ParseUint64(User);
  return v ? *v : 0;
}

bool JID::IsBroadcastList() const { return Server == BroadcastServer && User != "status"; }

Status JID::UnmarshalText(std::string_view text) {
  ZTRY(JID parsed, ParseJID(text));
  *this = std::move(parsed);
  return Ok();
}

JID NewJID(std::string user, std::string_view server) {
  JID j;
  j.User = std::move(user);
  j.Server = std::string(server);
  return j;
}

JID NewADJID(std::string user, std::uint8_t agent, std::uint8_t device) {
  JID j;
  j.User = std::move(user);
  j.Agent = agent;
  j.Device = device;
  j.Server = std::string(DefaultUserServer);
  j.AD = true;
  return j;
}

namespace {

Result<std::uint8_t> parseADPart(std::string_view text, std::string_view what) {
  auto v = ParseInt64(text);
  if (!v) return wrap(v.error(), fmt::format("failed to parse {} from JID", what));
  // ParseInt64 accepts signs and large values, so the range is checked before narrowing; without
  // it 256 would turn into 0.
  if (*v < 0 || *v > 255) {
    return Error(fmt::format("failed to parse {} from JID: invalid value ({})", what, *v));
  }
  return static_cast<std::uint8_t>(*v);
}

Result<JID> parseADJID(std::string_view user) {
  auto dot = user.find('.');
  auto colon = user.find(':');
  // The dot must come before the colon, or the unsigned length colon - dot - 1 below would wrap
  // around.
  if (dot == std::string_view::npos || colon == std::string_view::npos || dot > colon) {
    return Error("failed to parse ADJID: missing separators");
  }
  ZTRY(auto agent, parseADPart(user.substr(dot + 1, colon - dot - 1), "agent"));
  ZTRY(auto device, parseADPart(user.substr(colon + 1), "device"));
  return NewADJID(std::string(user.substr(0, dot)), agent, device);
}

}  // namespace

Result<JID> ParseJID(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos) return NewJID("", text);
  std::string_view user = text.substr(0, at);
  std::string_view server = text.substr(at + 1);
  // Only the second piece is the server; anything after a further '@' is dropped.
  if (auto more = server.find('@'); more != std::string_view::npos) server = server.substr(0, more);
  // Both separators and the default user server are needed for the device form; any other user
  // text is kept whole as User.
  if (server == DefaultUserServer && user.find(':') != std::string_view::npos &&
      user.find('.') != std::string_view::npos) {
    return parseADJID(user);
  }
  return NewJID(std::string(user), server);
}

std::optional<std::string> JIDColumnValue(const JID& jid) {
  if (jid.Server.empty()) return std::nullopt;
  return jid.String();
}

Status ScanJID(const ColumnValue& value, JID& target) {
  std::string_view text;
  // The target keeps its old value on NULL, so a caller reusing one JID across rows must reset it
  // first.
  if (std::holds_alternative<SQLNull>(value)) return Ok();
  if (auto* s = std::get_if<std::string>(&value)) {
    text = *s;
  } else if (auto* b = std::get_if<Bytes>(&value)) {
    text = AsChars(*b);
  } else {
    const char* kind = std::holds_alternative<std::int64_t>(value) ? "int64" : "float64";
    return Error(fmt::format("unsupported type {} for scanning JID", kind));
  }
  // The text only borrows from value; the parsed JID owns its strings and may outlive it.
  ZTRY(JID parsed, ParseJID(text));
  target = std::move(parsed);
  return Ok();
}

void to_json(nlohmann::json& j, const JID& jid) { j = jid.String(); }

void from_json(const nlohmann::json& j, JID& jid) {
  auto text = j.get<std::string>();
  if (auto st = jid.UnmarshalText(text); !st) {
    // The function returns void, so an exception is the only way to report the parse error.
    throw nlohmann::json::other_error::create(501, st.error().Message(), &j);
  }
}

}  // namespace zindle::types

// Covers the five fields that equality compares, so equal JIDs hash alike. The mixing depends on
// order, so swapping User and Server normally changes the result.
std::size_t std::hash<zindle::types::JID>::operator()(const zindle::types::JID& j) const noexcept {
  std::size_t h = std::hash<std::string>{}(j.User);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(j.Server));
  // Packs the small fields into separate bits: agent 1, device 5 and AD set give 65536 + 1280 + 1
  // = 66817.
  mix((static_cast<std::size_t>(j.Agent) << 16) | (static_cast<std::size_t>(j.Device) << 8) |
      static_cast<std::size_t>(j.AD));
  return h;
}
