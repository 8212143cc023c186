/*
 * Checks and decodes the binary messages exchanged with peers, and encodes the sender key
 * distribution message. Each parser first checks length and version, then cuts off any trailer,
 * then walks the protobuf fields while noting which required ones it has seen, and accepts the
 * result only if the reader did not fail and none is missing. Parsing proves structure only: MACs
 * and signatures are left for the caller to verify. The byte views in the results point into the
 * input buffer, which must outlive them.
 */
#include "zindle/signal/protocol.h"

#include "zindle/signal/errors.h"
#include "zindle/signal/pb.h"

namespace zindle::signal {

namespace {

// Only the high four bits of the first byte are compared, so 0x33 gives 3 and passes. The callers'
// minSize is at least 1, which makes data[0] readable, and it includes their fixed trailer, which
// keeps their later size subtractions from wrapping.
Status checkVersion(ByteView data, std::size_t minSize) {
  if (data.size() < minSize) return wrap(ErrInvalidMessage, "message too short");
  const std::uint8_t version = data[0] >> 4;
  if (version != kCurrentVersion) return ErrUnknownVersion;
  return Ok();
}

Error malformed(const char* what) { return wrap(ErrInvalidMessage, what); }

}  // namespace

Result<PublicKey> DecodePublicKey(ByteView serialized) {
  if (serialized.size() != 33 || serialized[0] != 0x05) return ErrInvalidKey;
  PublicKey k;
  std::copy(serialized.begin() + 1, serialized.end(), k.begin());
  return k;
}

Result<SignalMessage> SignalMessage::Parse(ByteView data) {
  ZTRY_STATUS(checkVersion(data, 1 + kMacSize));
  SignalMessage m;
  // The MAC is not checked here; the whole input is kept so that it can be checked once the
  // session's MAC key is known.
  m.Serialized = data;
  bool haveKey = false, haveCounter = false, haveCiphertext = false;
  // Leaves out the version byte and the 8-byte MAC. A 9-byte input gives an empty body, which
  // passes the reader but fails below as incomplete.
  pb::Reader r(data.subspan(1, data.size() - 1 - kMacSize));
  while (auto f = r.Next()) {
    switch (f->number) {
      case 1: {
        if (f->wireType != 2) return malformed("ratchet key");
        ZTRY(m.RatchetKey, DecodePublicKey(f->bytes));
        haveKey = true;
        break;
      }
      case 2:
        if (!pb::TakeU32(*f, m.Counter)) return malformed("counter");
        haveCounter = true;
        break;
      // Not a required field: without it PreviousCounter stays 0.
      case 3:
        if (!pb::TakeU32(*f, m.PreviousCounter)) return malformed("previous counter");
        break;
      case 4:
        if (f->wireType != 2) return malformed("ciphertext");
        m.Ciphertext = f->bytes;
        haveCiphertext = true;
        break;
      default:
        break;
    }
  }
  // Next returns nullopt both at the end and on malformed input, so the loop's end alone does not
  // show that the body was well formed.
  if (r.Failed()) return malformed("signal message body");
  if (!haveKey || !haveCounter || !haveCiphertext) return malformed("signal message is incomplete");
  return m;
}

Result<PreKeySignalMessage> PreKeySignalMessage::Parse(ByteView data) {
  ZTRY_STATUS(checkVersion(data, 1));
  PreKeySignalMessage m;
  bool haveBase = false, haveIdentity = false, haveMessage = false, haveSigned = false;
  pb::Reader r(data.subspan(1));
  while (auto f = r.Next()) {
    switch (f->number) {
      case 1: {
        std::uint32_t id = 0;
        if (!pb::TakeU32(*f, id)) return malformed("prekey id");
        // Stays nullopt when the field is absent, so "no one-time prekey" remains distinct from a
        // prekey whose id is 0.
        m.PreKeyID = id;
        break;
      }
      case 2: {
        if (f->wireType != 2) return malformed("base key");
        ZTRY(m.BaseKey, DecodePublicKey(f->bytes));
        haveBase = true;
        break;
      }
      case 3: {
        if (f->wireType != 2) return malformed("identity key");
        ZTRY(m.IdentityKey, DecodePublicKey(f->bytes));
        haveIdentity = true;
        break;
      }
      case 4: {
        if (f->wireType != 2) return malformed("inner message");
        // The field holds a complete signal message with its own version byte and MAC, which is
        // why the outer message has no trailer to cut off.
        ZTRY(m.Message, SignalMessage::Parse(f->bytes));
        haveMessage = true;
        break;
      }
      // Not required either; a missing registration id reads as 0.
      case 5:
        if (!pb::TakeU32(*f, m.RegistrationID)) return malformed("registration id");
        break;
      case 6:
        if (!pb::TakeU32(*f, m.SignedPreKeyID)) return malformed("signed prekey id");
        haveSigned = true;
        break;
      default:
        break;
    }
  }
  if (r.Failed()) return malformed("prekey message body");
  if (!haveBase || !haveIdentity || !haveMessage || !haveSigned)
    return malformed("prekey message is incomplete");
  return m;
}

Result<SenderKeyMessage> SenderKeyMessage::Parse(ByteView data) {
  ZTRY_STATUS(checkVersion(data, 1 + kSignatureSize));
  SenderKeyMessage m;
  // The signature covers the version byte as well as the body. In a 100-byte message the first 36
  // bytes are signed, and the last 35 of those are the body.
  m.Signed = data.first(data.size() - kSignatureSize);
  m.Signature = data.last(kSignatureSize);
  bool haveID = false, haveIteration = false, haveCiphertext = false;
  pb::Reader r(m.Signed.subspan(1));
  while (auto f = r.Next()) {
    switch (f->number) {
      case 1:
        if (!pb::TakeU32(*f, m.KeyID)) return malformed("sender key id");
        haveID = true;
        break;
      case 2:
        if (!pb::TakeU32(*f, m.Iteration)) return malformed("iteration");
        haveIteration = true;
        break;
      case 3:
        if (f->wireType != 2) return malformed("ciphertext");
        m.Ciphertext = f->bytes;
        haveCiphertext = true;
        break;
      default:
        break;
    }
  }
  if (r.Failed()) return malformed("sender key message body");
  if (!haveID || !haveIteration || !haveCiphertext) return malformed("sender key message is incomplete");
  return m;
}

Bytes SenderKeyDistributionMessage::Serialize() const {
  Bytes out;
  // Enough to avoid a second allocation: 1 version byte, at most 6 for each number, 34 for the
  // chain key and 35 for a 33-byte public key make 82.
  out.reserve(96);
  out.push_back(kVersionByte);
  pb::Writer w(out);
  w.Uint(1, ID);
  w.Uint(2, Iteration);
  w.Blob(3, ChainKey);
  auto pub = keys::SerializePublic(SigningKey);
  w.Blob(4, pub);
  return out;
}

Result<SenderKeyDistributionMessage> SenderKeyDistributionMessage::Parse(ByteView data) {
  ZTRY_STATUS(checkVersion(data, 1));
  SenderKeyDistributionMessage m;
  bool haveID = false, haveIteration = false, haveChain = false, haveKey = false;
  pb::Reader r(data.subspan(1));
  while (auto f = r.Next()) {
    switch (f->number) {
      case 1:
        if (!pb::TakeU32(*f, m.ID)) return malformed("distribution id");
        haveID = true;
        break;
      case 2:
        if (!pb::TakeU32(*f, m.Iteration)) return malformed("iteration");
        haveIteration = true;
        break;
      case 3:
        // The length has to be checked before the copy, because the target has room for exactly 32
        // bytes.
        if (f->wireType != 2 || f->bytes.size() != 32) return malformed("chain key");
        std::copy(f->bytes.begin(), f->bytes.end(), m.ChainKey.begin());
        haveChain = true;
        break;
      case 4: {
        if (f->wireType != 2) return malformed("signing key");
        ZTRY(m.SigningKey, DecodePublicKey(f->bytes));
        haveKey = true;
        break;
      }
      default:
        break;
    }
  }
  if (r.Failed()) return malformed("distribution message body");
  // Serialize writes the iteration even when it is 0, so the distribution message of an unused key
  // passes this check.
  if (!haveID || !haveIteration || !haveChain || !haveKey)
    return malformed("distribution message is incomplete");
  return m;
}

}  // namespace zindle::signal
