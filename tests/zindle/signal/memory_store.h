/*
 * Holds the state one party needs for sessions and groups in maps, with one object serving all
 * five store interfaces. Prekeys, sessions and sender keys are serialized on store and parsed
 * again on load, so a caller gets a fresh copy and must store it again for a change to last.
 * Identity keys are kept as plain values. The Add helpers create keys and put them through the
 * same store methods, while the Raw accessors expose the stored bytes themselves.
 */
#pragma once

// In-memory stores for tests: every record is kept serialized, as a database would keep it, so
// each operation goes through the record parsers.

#include <map>
#include <string>

#include "zindle/signal/store.h"

namespace zindle::signal::testing {

class MemoryStore : public IdentityKeyStore,
                    public PreKeyStore,
                    public SignedPreKeyStore,
                    public SessionStore,
                    public SenderKeyStore {
 public:
  explicit MemoryStore(std::uint32_t registrationID = 1)
      : identity_(keys::NewKeyPair()), registrationID_(registrationID) {}

  // The same object is passed for four roles, so it must outlive whatever uses the result. The
  // sender key role is not among them: group code is given the store directly.
  ProtocolStores Stores() { return ProtocolStores{*this, *this, *this, *this}; }
  const keys::KeyPair& Identity() const { return identity_; }

  keys::KeyPair GetIdentityKeyPair() override { return identity_; }
  std::uint32_t GetLocalRegistrationId() override { return registrationID_; }
  void SaveIdentity(const ProtocolAddress& a, const PublicKey& k) override { identities_[a.String()] = k; }
  // Trust on first use: an address with no saved key accepts whichever key is offered, and after
  // SaveIdentity only that exact key passes.
  bool IsTrustedIdentity(const ProtocolAddress& a, const PublicKey& k) override {
    auto it = identities_.find(a.String());
    return it == identities_.end() || it->second == k;
  }

  std::optional<PreKeyRecord> LoadPreKey(std::uint32_t id) override {
    auto it = preKeys_.find(id);
    if (it == preKeys_.end()) return std::nullopt;
    // An unknown ID gives nullopt above; a stored record that fails to parse is not passed off as
    // missing.
    return PreKeyRecord::Parse(it->second).value();
  }
  void StorePreKey(std::uint32_t id, const PreKeyRecord& r) override { preKeys_[id] = r.Serialize(); }
  bool ContainsPreKey(std::uint32_t id) override { return preKeys_.contains(id); }
  void RemovePreKey(std::uint32_t id) override { preKeys_.erase(id); }

  std::optional<SignedPreKeyRecord> LoadSignedPreKey(std::uint32_t id) override {
    auto it = signedPreKeys_.find(id);
    if (it == signedPreKeys_.end()) return std::nullopt;
    return SignedPreKeyRecord::Parse(it->second).value();
  }
  std::vector<SignedPreKeyRecord> LoadSignedPreKeys() override {
    std::vector<SignedPreKeyRecord> out;
    for (auto& [id, b] : signedPreKeys_) out.push_back(SignedPreKeyRecord::Parse(b).value());
    return out;
  }
  void StoreSignedPreKey(std::uint32_t id, const SignedPreKeyRecord& r) override {
    signedPreKeys_[id] = r.Serialize();
  }
  bool ContainsSignedPreKey(std::uint32_t id) override { return signedPreKeys_.contains(id); }
  void RemoveSignedPreKey(std::uint32_t id) override { signedPreKeys_.erase(id); }

  SessionRecord LoadSession(const ProtocolAddress& a) override {
    auto it = sessions_.find(a.String());
    if (it == sessions_.end()) return {};
    auto r = SessionRecord::Parse(it->second);
    // Bytes that do not parse give an empty record, just like an unknown address, although
    // ContainsSession still returns true for them.
    return r ? std::move(*r) : SessionRecord{};
  }
  std::vector<std::uint32_t> GetSubDeviceSessions(const std::string&) override { return {}; }
  void StoreSession(const ProtocolAddress& a, const SessionRecord& r) override {
    sessions_[a.String()] = r.Serialize();
  }
  bool ContainsSession(const ProtocolAddress& a) override { return sessions_.contains(a.String()); }
  void DeleteSession(const ProtocolAddress& a) override { sessions_.erase(a.String()); }
  void DeleteAllSessions(const std::string&) override { sessions_.clear(); }

  void StoreSenderKey(const SenderKeyName& n, const SenderKeyRecord& r) override {
    senderKeys_[key(n)] = r.Serialize();
  }
  SenderKeyRecord LoadSenderKey(const SenderKeyName& n) override {
    auto it = senderKeys_.find(key(n));
    if (it == senderKeys_.end()) return {};
    auto r = SenderKeyRecord::Parse(it->second);
    return r ? std::move(*r) : SenderKeyRecord{};
  }

  // Test helpers.
  SignedPreKeyRecord AddSignedPreKey(std::uint32_t id) {
    // The new key is signed by this store's own identity key, so the signature checks out against
    // Identity().Pub, which a bundle has to carry with it.
    auto spk = identity_.CreateSignedPreKey(id);
    SignedPreKeyRecord r{id, spk.KeyPair, *spk.Signature, 0};
    StoreSignedPreKey(id, r);
    return r;
  }
  PreKeyRecord AddPreKey(std::uint32_t id) {
    PreKeyRecord r{id, keys::NewKeyPair()};
    StorePreKey(id, r);
    return r;
  }
  std::map<std::string, Bytes>& RawSessions() { return sessions_; }
  std::map<std::string, Bytes>& RawSenderKeys() { return senderKeys_; }

 private:
  // The newline keeps the two parts apart. Without it, group "ab" with a sender starting "c" and
  // group "a" with a sender starting "bc" could end up as the same key.
  static std::string key(const SenderKeyName& n) { return n.GroupID + "\n" + n.Sender.String(); }
  keys::KeyPair identity_;
  std::uint32_t registrationID_;
  std::map<std::string, PublicKey> identities_;
  std::map<std::uint32_t, Bytes> preKeys_;
  std::map<std::uint32_t, Bytes> signedPreKeys_;
  std::map<std::string, Bytes> sessions_;
  std::map<std::string, Bytes> senderKeys_;
};

}  // namespace zindle::signal::testing
