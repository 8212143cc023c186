/*
 * Makes and uses the sender keys behind group messages. One side hands out its current chain key
 * and public signing key in a distribution message, the peer files them under the sender's name,
 * and both then walk the same one-way chain, one step per message. The work is done on a locally
 * loaded record, and changes reach the store only through StoreSenderKey, so an early error return
 * leaves the stored record as it was.
 */
#include "zindle/signal/group.h"

#include "zindle/signal/errors.h"
#include "zindle/signal/pb.h"
#include "zindle/signal/ratchet.h"
#include "zindle/util/cbcutil/cbc.h"

namespace zindle::signal {

Result<Bytes> GroupSessionBuilder::Create(const SenderKeyName& name) {
  SenderKeyRecord record = store_.LoadSenderKey(name);
  // Process fills in no SigningPriv, so a front state that lacks one cannot sign for us, and a new
  // key is made instead of reusing it.
  if (record.IsEmpty() || !record.States.front().SigningPriv) {
    SenderKeyState state;
    curve25519::RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&state.KeyID), sizeof state.KeyID));
    // Keeps the id within 31 bits: 0x80000005 becomes 5.
    state.KeyID &= 0x7FFFFFFF;
    curve25519::RandomBytes(state.Chain.Key);
    const auto signing = keys::NewKeyPair();
    state.SigningPub = signing.Pub;
    state.SigningPriv = signing.Priv;
    record.AddState(std::move(state));
    store_.StoreSenderKey(name, record);
  }
  const SenderKeyState& s = record.States.front();
  // The chain goes out at its current index, so a receiver can derive keys from this point on but
  // cannot work back to earlier ones.
  return SenderKeyDistributionMessage{s.KeyID, s.Chain.Index, s.Chain.Key, s.SigningPub}.Serialize();
}

Status GroupSessionBuilder::Process(const SenderKeyName& name, ByteView distributionMessage) {
  ZTRY(auto msg, SenderKeyDistributionMessage::Parse(distributionMessage));
  SenderKeyRecord record = store_.LoadSenderKey(name);
  SenderKeyState state;
  state.KeyID = msg.ID;
  state.Chain = ChainKey{msg.ChainKey, msg.Iteration};
  state.SigningPub = msg.SigningKey;
  record.AddState(std::move(state));
  store_.StoreSenderKey(name, record);
  return Ok();
}

Result<Bytes> GroupCipher::Encrypt(ByteView plaintext) {
  SenderKeyRecord record = store_.LoadSenderKey(name_);
  if (record.IsEmpty() || !record.States.front().SigningPriv) return ErrNoSenderKey;
  SenderKeyState& state = record.States.front();
  Key32 seed;
  Key32 next;
  ratchet::ChainStep(state.Chain.Key, seed, next);
  const auto key = ratchet::SenderKeyFromSeed(seed);
  ZTRY_WRAP(Bytes ciphertext, cbcutil::Encrypt(key.CipherKey, key.IV, plaintext), "encrypt group message");

  Bytes out;
  out.reserve(ciphertext.size() + 16 + kSignatureSize);
  out.push_back(kVersionByte);
  {
    pb::Writer w(out);
    w.Uint(1, state.KeyID);
    w.Uint(2, state.Chain.Index);
    w.Blob(3, ciphertext);
  }
  const auto sig = curve25519::Sign(*state.SigningPriv, out);
  out.insert(out.end(), sig.begin(), sig.end());
  // Stored before the message is returned, so the next call that loads this record starts from a
  // new key: a message sent at index 4 leaves the chain at 5.
  state.Chain = ChainKey{next, state.Chain.Index + 1};
  store_.StoreSenderKey(name_, record);
  return out;
}

Result<Bytes> GroupCipher::Decrypt(ByteView serialized) {
  ZTRY(auto msg, SenderKeyMessage::Parse(serialized));
  SenderKeyRecord record = store_.LoadSenderKey(name_);
  if (record.IsEmpty()) return ErrNoSenderKey;
  SenderKeyState* state = record.FindState(msg.KeyID);
  if (state == nullptr) return wrap(ErrNoSenderKey, "no sender key with id " + std::to_string(msg.KeyID));
  // Checked before MessageSeed, so a message with a false counter cannot make us derive and keep
  // skipped keys.
  if (!curve25519::Verify(state->SigningPub, msg.Signed, msg.Signature)) return ErrInvalidSignature;
  ZTRY(Key32 seed, ratchet::MessageSeed(state->Skipped, state->Chain, msg.Iteration));
  const auto key = ratchet::SenderKeyFromSeed(seed);
  auto plain = cbcutil::Decrypt(key.CipherKey, key.IV, msg.Ciphertext);
  if (!plain) return wrap(ErrDecryptionFailed, plain.error().Message());
  store_.StoreSenderKey(name_, record);
  return std::move(*plain);
}

}  // namespace zindle::signal
