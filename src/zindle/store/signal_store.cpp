/*
 * Answers the Signal library's storage callbacks from the device's own keys and its attached
 * stores. A store-backed callback wraps one store call in on(), which fails while the store
 * pointer is null, and hands it to retry(), which repeats it as long as handleDatabaseError says
 * yes. The callbacks cannot report an error, so a store that keeps failing shows up as a fallback:
 * false, nullopt, an empty record or a dropped write. The identity key pair, the registration
 * number and the signed prekey come straight from memory and need no store.
 */
#include <fmt/format.h>

#include <stdexcept>

#include "zindle/store/device.h"

namespace zindle::store {

namespace {

// Calls `call` until it succeeds or handleDatabaseError gives up; nullopt when it gave up. The
// action text is only formatted when something failed.
template <class Call, class Action>
auto retry(Device& d, Call&& call, Action&& action) {
  using R = std::remove_cvref_t<decltype(*call())>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  // A call without a value makes this return a plain bool; the others return optional<R>. A lookup
  // that itself yields an optional therefore comes back nested: the outer level is empty when the
  // store failed, the inner one when nothing was found.
  for (int attempt = 0;; ++attempt) {
    auto r = call();
    if (r) {
      if constexpr (std::is_void_v<R>) {
        return Out{true};
      } else {
        return Out{std::move(*r)};
      }
    }
    if (!d.handleDatabaseError(attempt, r.error(), action())) return Out{};
  }
}

// Being [[noreturn]] lets the callbacks that have a result type end in this call without a return
// statement.
[[noreturn]] void notImplemented() { throw std::logic_error("not implemented"); }

// A device that was never saved has no stores yet; its callbacks fail like a store would.
template <class S, class Fn>
auto on(const std::shared_ptr<S>& store, Fn&& fn) -> decltype(fn(*store)) {
  // Checked anew on each attempt, because retry() runs the whole lambda again; stores attached
  // between two attempts are picked up by the later one.
  if (!store) return ErrStoresNotAttached;
  return fn(*store);
}

}  // namespace

keys::KeyPair Device::GetIdentityKeyPair() { return IdentityKey; }

std::uint32_t Device::GetLocalRegistrationId() { return RegistrationID; }

void Device::SaveIdentity(const signal::ProtocolAddress& address, const signal::PublicKey& identityKey) {
  const std::string addr = address.String();
  // The result is dropped, since the library cannot be told that the identity was not saved;
  // handleDatabaseError is the last place that learns of it.
  retry(
      *this, [&] { return on(Identities, [&](auto& s) { return s.PutIdentity(addr, identityKey); }); },
      [&] { return fmt::format("save identity of {}", addr); });
}

bool Device::IsTrustedIdentity(const signal::ProtocolAddress& address, const signal::PublicKey& identityKey) {
  const std::string addr = address.String();
  // A store that keeps failing makes the identity count as untrusted. An address with no stored
  // identity is a different case, which SQLStore answers with true.
  return retry(
             *this,
             [&] { return on(Identities, [&](auto& s) { return s.IsTrustedIdentity(addr, identityKey); }); },
             [&] { return fmt::format("check if {}'s identity is trusted", addr); })
      .value_or(false);
}

std::optional<signal::PreKeyRecord> Device::LoadPreKey(std::uint32_t preKeyID) {
  auto got = retry(
      *this, [&] { return on(PreKeys, [&](auto& s) { return s.GetPreKey(preKeyID); }); },
      [&] { return fmt::format("load prekey {}", preKeyID); });
  // The outer optional is empty after a store failure, the inner one for an unknown number; the
  // library sees nullopt for both.
  if (!got || !*got) return std::nullopt;
  return signal::PreKeyRecord{preKeyID, (*got)->KeyPair};
}

void Device::RemovePreKey(std::uint32_t preKeyID) {
  retry(
      *this, [&] { return on(PreKeys, [&](auto& s) { return s.RemovePreKey(preKeyID); }); },
      [&] { return fmt::format("remove prekey {}", preKeyID); });
}

std::optional<signal::SignedPreKeyRecord> Device::LoadSignedPreKey(std::uint32_t signedPreKeyID) {
  // The device holds a single signed prekey in memory, so a request for another number finds
  // nothing.
  if (signedPreKeyID != SignedPreKey.KeyID) return std::nullopt;
  return signal::SignedPreKeyRecord{signedPreKeyID, SignedPreKey.KeyPair,
                                    SignedPreKey.Signature.value_or(curve25519::Signature{}), 0};
}

signal::SessionRecord Device::LoadSession(const signal::ProtocolAddress& address) {
  const std::string addr = address.String();
  auto raw = retry(
      *this, [&] { return on(Sessions, [&](auto& s) { return s.GetSession(addr); }); },
      [&] { return fmt::format("load session with {}", addr); });
  if (!raw || !*raw) return {};
  // Bytes that do not parse are logged and then treated like a missing session. The stored row
  // stays as it is until a later StoreSession for the address replaces it.
  auto rec = signal::SessionRecord::Parse(**raw);
  if (!rec) {
    if (Log) Log->Errorf("Failed to deserialize session with {}: {}", addr, rec.error());
    return {};
  }
  return std::move(*rec);
}

void Device::StoreSession(const signal::ProtocolAddress& address, const signal::SessionRecord& record) {
  const std::string addr = address.String();
  // Serialized once, outside the retried lambda, so that repeated attempts write the same bytes.
  const Bytes data = record.Serialize();
  retry(
      *this, [&] { return on(Sessions, [&](auto& s) { return s.PutSession(addr, data); }); },
      [&] { return fmt::format("store session with {}", addr); });
}

bool Device::ContainsSession(const signal::ProtocolAddress& address) {
  const std::string addr = address.String();
  return retry(
             *this, [&] { return on(Sessions, [&](auto& s) { return s.HasSession(addr); }); },
             [&] { return fmt::format("store has session for {}", addr); })
      .value_or(false);
}

void Device::StoreSenderKey(const signal::SenderKeyName& name, const signal::SenderKeyRecord& record) {
  const std::string sender = name.Sender.String();
  const Bytes data = record.Serialize();
  retry(
      *this,
      [&] { return on(SenderKeys, [&](auto& s) { return s.PutSenderKey(name.GroupID, sender, data); }); },
      [&] { return fmt::format("store sender key from {}", sender); });
}

signal::SenderKeyRecord Device::LoadSenderKey(const signal::SenderKeyName& name) {
  const std::string sender = name.Sender.String();
  auto raw = retry(
      *this, [&] { return on(SenderKeys, [&](auto& s) { return s.GetSenderKey(name.GroupID, sender); }); },
      [&] { return fmt::format("load sender key from {} for {}", sender, name.GroupID); });
  // As in LoadSession, a failed read, a missing row and an unreadable record all end in an empty
  // record; the last of them is also logged here.
  if (!raw || !*raw) return {};
  auto rec = signal::SenderKeyRecord::Parse(**raw);
  if (!rec) {
    if (Log)
      Log->Errorf("Failed to deserialize sender key from {} for {}: {}", sender, name.GroupID, rec.error());
    return {};
  }
  return std::move(*rec);
}

void Device::StorePreKey(std::uint32_t, const signal::PreKeyRecord&) { notImplemented(); }
bool Device::ContainsPreKey(std::uint32_t) { notImplemented(); }
std::vector<std::uint32_t> Device::GetSubDeviceSessions(const std::string&) { notImplemented(); }
void Device::DeleteSession(const signal::ProtocolAddress&) { notImplemented(); }
void Device::DeleteAllSessions(const std::string&) { notImplemented(); }
std::vector<signal::SignedPreKeyRecord> Device::LoadSignedPreKeys() { notImplemented(); }
void Device::StoreSignedPreKey(std::uint32_t, const signal::SignedPreKeyRecord&) { notImplemented(); }
bool Device::ContainsSignedPreKey(std::uint32_t) { notImplemented(); }
void Device::RemoveSignedPreKey(std::uint32_t) { notImplemented(); }

}  // namespace zindle::store
