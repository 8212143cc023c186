#pragma once

// An independent Signal implementation (Debian's libsignal-protocol-c) driven as a black box
// through its public API, with an OpenSSL crypto provider and in-memory stores of our own.
// Linked only by tests and benchmarks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zindle/signal/session.h"

namespace zindle::signal::peer {

struct Encrypted {
  bool preKey = false;  // PreKeySignalMessage, else SignalMessage (or a sender-key message)
  Bytes serialized;
};

class Peer {
 public:
  explicit Peer(std::uint32_t registrationID);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  PublicKey IdentityPublic() const;
  std::uint32_t RegistrationID() const;

  // A bundle of this peer: a new signed prekey and (when given) a new one-time prekey with those ids.
  PreKeyBundle MakeBundle(std::uint32_t signedPreKeyID, std::optional<std::uint32_t> preKeyID);
  // As above with key material made once and reused; only the one-time prekey is new.
  PreKeyBundle MakeBundleReusingSignedPreKey(std::uint32_t signedPreKeyID, std::uint32_t preKeyID);

  // Each returns the peer's result code (0 on success).
  int ProcessBundle(const ProtocolAddress& remote, const PreKeyBundle& bundle);
  int Encrypt(const ProtocolAddress& remote, ByteView plaintext, Encrypted& out);
  int Decrypt(const ProtocolAddress& remote, const Encrypted& in, Bytes& plaintext);

  int CreateDistribution(const SenderKeyName& name, Bytes& out);
  int ProcessDistribution(const SenderKeyName& name, ByteView distribution);
  int GroupEncrypt(const SenderKeyName& name, ByteView plaintext, Bytes& out);
  int GroupDecrypt(const SenderKeyName& name, ByteView message, Bytes& plaintext);

  // XEdDSA with the peer's own curve code.
  Bytes SignWithIdentity(ByteView message);
  bool Verify(const PublicKey& pub, ByteView message, ByteView signature) const;

  // Size of the stored session record for `remote` (0 when none).
  std::size_t SessionRecordSize(const ProtocolAddress& remote) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zindle::signal::peer
