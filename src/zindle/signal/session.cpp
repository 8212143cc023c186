/*
 * Starts sessions from a peer's bundle or its first message, and encrypts and decrypts with them.
 * Each operation loads the peer's record, works on that local value and stores it only after the
 * cryptography has succeeded, so a failed call leaves the stored session as it was. ProcessBundle
 * marks its new state as pending, which makes Encrypt wrap messages in a prekey envelope until a
 * reply decrypts. DecryptPreKey builds the matching state on the other side, and both decrypt
 * paths fall back to earlier states for late messages.
 */
#include "zindle/signal/session.h"

#include <sodium.h>

#include "zindle/signal/errors.h"
#include "zindle/signal/pb.h"
#include "zindle/signal/ratchet.h"
#include "zindle/util/cbcutil/cbc.h"

namespace zindle::signal {

namespace {

// Sender comes before receiver, so Encrypt passes local then remote and decryptWithState remote
// then local; both ends must hash the same bytes. The result is 32 bytes, of which callers use the
// first kMacSize.
void computeMac(const ratchet::MessageKeys& mk, const PublicKey& senderIdentity,
                const PublicKey& receiverIdentity, ByteView body, std::uint8_t out[32]) {
  const auto sender = keys::SerializePublic(senderIdentity);
  const auto receiver = keys::SerializePublic(receiverIdentity);
  ratchet::HmacSha256(mk.MacKey, {sender, receiver, body}, out);
}

// Decrypts with one state, changing it only through the reference the caller later keeps or drops.
Result<Bytes> decryptWithState(SessionState& state, const SignalMessage& msg) {
  ReceiverChain* chain = state.FindReceiverChain(msg.RatchetKey);
  // An unknown ratchet key means the peer has moved to a new key pair, so both our receiving and
  // our sending chain are renewed.
  if (chain == nullptr) {
    ReceiverChain fresh;
    fresh.RatchetKey = msg.RatchetKey;
    Key32 root;
    // The receiving chain comes from our current private key, so this step must run before
    // SenderRatchet is replaced.
    ZTRY_STATUS(
        ratchet::RootStep(state.RootKey, msg.RatchetKey, state.SenderRatchet.Priv, root, fresh.Chain.Key));
    keys::KeyPair next = keys::NewKeyPair();
    Key32 sendChain;
    // The second step starts from the intermediate root and a new key pair of ours; it gives the
    // sending chain and the root that is kept.
    ZTRY_STATUS(ratchet::RootStep(root, msg.RatchetKey, next.Priv, state.RootKey, sendChain));
    state.ReceiverChains.insert(state.ReceiverChains.begin(), std::move(fresh));
    if (state.ReceiverChains.size() > kMaxReceiverChains) state.ReceiverChains.resize(kMaxReceiverChains);
    // Read before SenderChain is reset. After four messages with counters 0 to 3, Index is 4 and
    // this becomes 3; an unused chain gives 0.
    state.PreviousCounter = state.SenderChain.Index > 0 ? state.SenderChain.Index - 1 : 0;
    state.SenderRatchet = next;
    state.SenderChain = ChainKey{sendChain, 0};
    // Taken after the insert and resize, which can move the elements.
    chain = &state.ReceiverChains.front();
  }
  // Advances the chain or uses up a skipped seed before the MAC is checked, which is why callers
  // pass a copy of the state.
  ZTRY(Key32 seed, ratchet::MessageSeed(chain->Skipped, chain->Chain, msg.Counter));
  const auto mk = ratchet::MessageKeysFromSeed(seed);
  std::uint8_t mac[32];
  computeMac(mk, state.RemoteIdentity, state.LocalIdentity,
             msg.Serialized.first(msg.Serialized.size() - kMacSize), mac);
  // Compared in constant time and before decryption, so the padding of an altered message is never
  // examined.
  if (sodium_memcmp(mac, msg.Serialized.data() + msg.Serialized.size() - kMacSize, kMacSize) != 0) {
    return ErrInvalidMAC;
  }
  auto plain = cbcutil::Decrypt(mk.CipherKey, mk.IV, msg.Ciphertext);
  if (!plain) return wrap(ErrDecryptionFailed, plain.error().Message());
  // A message that decrypts shows the peer has the session, so Encrypt can stop sending the prekey
  // data.
  state.Pending.reset();
  return std::move(*plain);
}

// Tries the current state, then the earlier ones; the record changes only on success.
Result<Bytes> decryptWithRecord(SessionRecord& record, const SignalMessage& msg) {
  if (record.IsEmpty()) return ErrNoSession;
  SessionState trial = *record.Current;
  auto first = decryptWithState(trial, msg);
  if (first) {
    record.Current = std::move(trial);
    return first;
  }
  for (std::size_t i = 0; i < record.Previous.size(); ++i) {
    SessionState old = record.Previous[i];
    auto r = decryptWithState(old, msg);
    if (r) {
      // Erased before Promote, whose insert at the front would shift index i. With 40 earlier
      // states the list goes 40, 39, 40, so none is lost.
      record.Previous.erase(record.Previous.begin() + static_cast<std::ptrdiff_t>(i));
      record.Promote(std::move(old));
      return r;
    }
  }
  // When no state fits, the caller gets the error of the current state, not that of the last one
  // tried.
  return first;
}

}  // namespace

Status SessionBuilder::ProcessBundle(const PreKeyBundle& bundle) {
  if (!stores_.Identity.IsTrustedIdentity(remote_, bundle.IdentityKey)) return ErrUntrustedIdentity;
  // The signature covers the serialized form of the key, not the bare 32 bytes.
  const auto signedKey = keys::SerializePublic(bundle.SignedPreKeyPublic);
  if (!curve25519::Verify(bundle.IdentityKey, signedKey, bundle.SignedPreKeySignature)) {
    return wrap(ErrInvalidSignature, "signed prekey");
  }
  // A key without an id would enter our key agreement while the message could not name it, and the
  // two sides would derive different secrets.
  if (bundle.PreKeyID.has_value() != bundle.PreKeyPublic.has_value()) {
    return wrap(ErrInvalidKey, "bundle has a prekey id without a key or a key without an id");
  }
  ratchet::AliceParameters p;
  p.OurIdentity = stores_.Identity.GetIdentityKeyPair();
  p.OurBaseKey = keys::NewKeyPair();
  p.TheirIdentity = bundle.IdentityKey;
  p.TheirSignedPreKey = bundle.SignedPreKeyPublic;
  p.TheirOneTimePreKey = bundle.PreKeyPublic;
  // The signed prekey doubles as the peer's first ratchet key; DecryptPreKey makes the same choice
  // for OurRatchetKey.
  p.TheirRatchetKey = bundle.SignedPreKeyPublic;
  ZTRY(SessionState state, ratchet::InitializeAlice(p, keys::NewKeyPair()));
  state.Pending = PendingPreKey{bundle.PreKeyID, bundle.SignedPreKeyID, p.OurBaseKey.Pub};
  state.LocalRegistrationID = stores_.Identity.GetLocalRegistrationId();
  state.RemoteRegistrationID = bundle.RegistrationID;
  state.AliceBaseKey = p.OurBaseKey.Pub;

  SessionRecord record = stores_.Sessions.LoadSession(remote_);
  record.Promote(std::move(state));
  stores_.Sessions.StoreSession(remote_, record);
  stores_.Identity.SaveIdentity(remote_, bundle.IdentityKey);
  return Ok();
}

Result<CiphertextMessage> SessionCipher::Encrypt(ByteView plaintext) {
  SessionRecord record = stores_.Sessions.LoadSession(remote_);
  if (record.IsEmpty()) return ErrNoSession;
  // A reference into `record`, so the chain advance below is what StoreSession saves.
  SessionState& state = *record.Current;
  if (!stores_.Identity.IsTrustedIdentity(remote_, state.RemoteIdentity)) return ErrUntrustedIdentity;

  Key32 seed;
  Key32 next;
  ratchet::ChainStep(state.SenderChain.Key, seed, next);
  const auto mk = ratchet::MessageKeysFromSeed(seed);
  ZTRY_WRAP(Bytes ciphertext, cbcutil::Encrypt(mk.CipherKey, mk.IV, plaintext), "encrypt message");

  Bytes message;
  message.reserve(ciphertext.size() + 64);
  message.push_back(kVersionByte);
  {
    pb::Writer w(message);
    w.Blob(1, keys::SerializePublic(state.SenderRatchet.Pub));
    // Carries the index before the advance, so the receiver derives the same seed.
    w.Uint(2, state.SenderChain.Index);
    w.Uint(3, state.PreviousCounter);
    w.Blob(4, ciphertext);
  }
  std::uint8_t mac[32];
  computeMac(mk, state.LocalIdentity, state.RemoteIdentity, message, mac);
  message.insert(message.end(), mac, mac + kMacSize);

  CiphertextMessage out;
  if (state.Pending) {
    out.Type = CiphertextMessage::Kind::PreKey;
    out.Serialized.reserve(message.size() + 96);
    out.Serialized.push_back(kVersionByte);
    pb::Writer w(out.Serialized);
    // These fields need no fixed order, as each carries its number. The complete inner message,
    // MAC included, goes in as field 4.
    w.Uint(5, state.LocalRegistrationID);
    if (state.Pending->PreKeyID) w.Uint(1, *state.Pending->PreKeyID);
    w.Uint(6, state.Pending->SignedPreKeyID);
    w.Blob(2, keys::SerializePublic(state.Pending->BaseKey));
    w.Blob(3, keys::SerializePublic(state.LocalIdentity));
    w.Blob(4, message);
  } else {
    out.Serialized = std::move(message);
  }
  // The chain moves on and is stored before the message is returned, so the next call uses another
  // message key.
  state.SenderChain = ChainKey{next, state.SenderChain.Index + 1};
  stores_.Sessions.StoreSession(remote_, record);
  return out;
}

Result<Bytes> SessionCipher::Decrypt(ByteView serialized) {
  ZTRY(SignalMessage msg, SignalMessage::Parse(serialized));
  SessionRecord record = stores_.Sessions.LoadSession(remote_);
  ZTRY(Bytes plain, decryptWithRecord(record, msg));
  stores_.Sessions.StoreSession(remote_, record);
  return plain;
}

Result<Bytes> SessionCipher::DecryptPreKey(ByteView serialized) {
  ZTRY(PreKeySignalMessage msg, PreKeySignalMessage::Parse(serialized));
  SessionRecord record = stores_.Sessions.LoadSession(remote_);
  // Must come before the prekey lookup: the first delivery removed the one-time prekey, so a
  // repeat would fail there.
  if (record.HasBaseKey(msg.BaseKey)) {
    // A repeat of a prekey message whose session we already built: no new session.
    ZTRY(Bytes plain, decryptWithRecord(record, msg.Message));
    stores_.Sessions.StoreSession(remote_, record);
    return plain;
  }
  if (!stores_.Identity.IsTrustedIdentity(remote_, msg.IdentityKey)) return ErrUntrustedIdentity;
  auto signedPreKey = stores_.SignedPreKeys.LoadSignedPreKey(msg.SignedPreKeyID);
  if (!signedPreKey) return wrap(ErrInvalidKeyID, "signed prekey " + std::to_string(msg.SignedPreKeyID));
  std::optional<PreKeyRecord> oneTime;
  // A message without a prekey id is valid and leaves the one-time key out of the agreement; an id
  // we no longer hold is an error.
  if (msg.PreKeyID) {
    oneTime = stores_.PreKeys.LoadPreKey(*msg.PreKeyID);
    if (!oneTime) return wrap(ErrInvalidKeyID, "prekey " + std::to_string(*msg.PreKeyID));
  }
  ratchet::BobParameters p;
  p.OurIdentity = stores_.Identity.GetIdentityKeyPair();
  p.OurSignedPreKey = signedPreKey->KeyPair;
  if (oneTime) p.OurOneTimePreKey = oneTime->KeyPair;
  p.OurRatchetKey = signedPreKey->KeyPair;
  p.TheirIdentity = msg.IdentityKey;
  p.TheirBaseKey = msg.BaseKey;
  ZTRY(SessionState state, ratchet::InitializeBob(p));
  state.LocalRegistrationID = stores_.Identity.GetLocalRegistrationId();
  state.RemoteRegistrationID = msg.RegistrationID;
  state.AliceBaseKey = msg.BaseKey;

  // Changes only the local record. The new state becomes current, so decryptWithRecord tries it
  // first.
  record.Promote(std::move(state));
  ZTRY(Bytes plain, decryptWithRecord(record, msg.Message));
  stores_.Sessions.StoreSession(remote_, record);
  stores_.Identity.SaveIdentity(remote_, msg.IdentityKey);
  // Removed last, so a message that fails to decrypt does not use up the prekey, and the session
  // is stored before its key goes.
  if (msg.PreKeyID) stores_.PreKeys.RemovePreKey(*msg.PreKeyID);
  return plain;
}

}  // namespace zindle::signal
