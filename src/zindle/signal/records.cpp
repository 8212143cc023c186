/*
 * Turns sessions, sender keys and prekeys into tagged binary records and back, and keeps the
 * bounds on the lists they hold. Each Serialize walks its structure with a pb::Writer and the
 * matching Parse loops over the fields of a pb::Reader, so the field numbers on both sides must
 * stay paired. Parsing skips unknown fields, leaves absent ones at their defaults, and reports a
 * known field of the wrong type or length as ErrCorruptRecord. Promote and AddState put the newest
 * entry first and trim from the end, so the order of the lists carries meaning and is kept in the
 * records.
 */
#include "zindle/signal/records.h"

#include <algorithm>

#include "zindle/signal/errors.h"
#include "zindle/signal/pb.h"

namespace zindle::signal {

namespace {

// Accepts a length-delimited field (wire type 2) only if it holds exactly N bytes, with N deduced
// from the destination. For a Key32, 31 or 33 bytes are refused and `out` stays untouched.
template <std::size_t N>
bool take(const pb::Field& f, std::array<std::uint8_t, N>& out) {
  if (f.wireType != 2 || f.bytes.size() != N) return false;
  std::copy(f.bytes.begin(), f.bytes.end(), out.begin());
  return true;
}

Error corrupt(const char* what) { return wrap(ErrCorruptRecord, what); }

// Writes each seed as its own nested message under the same field number, in vector order;
// readSkipped appends them back in that order.
void writeSkipped(pb::Writer& w, std::uint32_t field, const std::vector<SkippedKey>& keys) {
  for (const auto& k : keys) {
    auto at = w.Begin(field);
    w.Uint(1, k.Counter);
    w.Blob(2, k.Seed);
    w.End(at);
  }
}

// Parses a single entry, not the list: the caller runs it once for each occurrence of the field,
// and `out` grows by one each time.
bool readSkipped(ByteView data, std::vector<SkippedKey>& out) {
  SkippedKey k;
  pb::Reader r(data);
  while (auto f = r.Next()) {
    bool ok = true;
    if (f->number == 1) ok = pb::TakeU32(*f, k.Counter);
    if (f->number == 2) ok = take(*f, k.Seed);
    if (!ok) return false;
  }
  // The bound is tested before appending, so entry 2000 is accepted, while entry 2001 fails the
  // whole record instead of being dropped.
  if (r.Failed() || out.size() >= kMaxSkippedKeys) return false;
  out.push_back(k);
  return true;
}

// The field numbers are the stored format that readState expects. Reusing or renumbering one would
// make records already stored load wrongly or fail.
void writeState(pb::Writer& w, const SessionState& s) {
  w.Uint(1, s.Version);
  w.Blob(2, s.LocalIdentity);
  w.Blob(3, s.RemoteIdentity);
  w.Blob(4, s.RootKey);
  w.Uint(5, s.PreviousCounter);
  w.Blob(6, s.SenderRatchet.Pub);
  w.Blob(7, s.SenderRatchet.Priv);
  w.Blob(8, s.SenderChain.Key);
  w.Uint(9, s.SenderChain.Index);
  // Chains go out newest first and readState appends them in the same order, so the oldest is
  // still last when a later trim cuts the list.
  for (const auto& c : s.ReceiverChains) {
    auto at = w.Begin(10);
    w.Blob(1, c.RatchetKey);
    w.Blob(2, c.Chain.Key);
    w.Uint(3, c.Chain.Index);
    writeSkipped(w, 4, c.Skipped);
    w.End(at);
  }
  // Field 11 is written only while a prekey is pending; its absence is how readState restores an
  // empty Pending.
  if (s.Pending) {
    auto at = w.Begin(11);
    if (s.Pending->PreKeyID) w.Uint(1, *s.Pending->PreKeyID);
    w.Uint(2, s.Pending->SignedPreKeyID);
    w.Blob(3, s.Pending->BaseKey);
    w.End(at);
  }
  w.Uint(12, s.RemoteRegistrationID);
  w.Uint(13, s.LocalRegistrationID);
  w.Blob(14, s.AliceBaseKey);
}

// Fills `c` as fields arrive, so after a false return it may be half filled and the caller must
// discard it.
bool readChain(ByteView data, ReceiverChain& c) {
  pb::Reader r(data);
  while (auto f = r.Next()) {
    bool ok = true;
    switch (f->number) {
      case 1:
        ok = take(*f, c.RatchetKey);
        break;
      case 2:
        ok = take(*f, c.Chain.Key);
        break;
      case 3:
        ok = pb::TakeU32(*f, c.Chain.Index);
        break;
      case 4:
        ok = f->wireType == 2 && readSkipped(f->bytes, c.Skipped);
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return !r.Failed();
}

bool readPending(ByteView data, PendingPreKey& p) {
  pb::Reader r(data);
  while (auto f = r.Next()) {
    bool ok = true;
    switch (f->number) {
      case 1: {
        // The presence of the field sets the optional, whatever the id, so a bundle without a
        // one-time prekey stays distinct from one whose prekey id is 0.
        std::uint32_t id = 0;
        ok = pb::TakeU32(*f, id);
        p.PreKeyID = id;
        break;
      }
      case 2:
        ok = pb::TakeU32(*f, p.SignedPreKeyID);
        break;
      case 3:
        ok = take(*f, p.BaseKey);
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return !r.Failed();
}

Result<SessionState> readState(ByteView data) {
  SessionState s;
  pb::Reader r(data);
  while (auto f = r.Next()) {
    bool ok = true;
    switch (f->number) {
      case 1:
        ok = pb::TakeU32(*f, s.Version);
        break;
      case 2:
        ok = take(*f, s.LocalIdentity);
        break;
      case 3:
        ok = take(*f, s.RemoteIdentity);
        break;
      case 4:
        ok = take(*f, s.RootKey);
        break;
      case 5:
        ok = pb::TakeU32(*f, s.PreviousCounter);
        break;
      case 6:
        ok = take(*f, s.SenderRatchet.Pub);
        break;
      case 7:
        ok = take(*f, s.SenderRatchet.Priv);
        break;
      case 8:
        ok = take(*f, s.SenderChain.Key);
        break;
      case 9:
        ok = pb::TakeU32(*f, s.SenderChain.Index);
        break;
      case 10: {
        // A sixth chain makes the record corrupt, whereas SessionRecord::Parse passes over surplus
        // previous states.
        if (f->wireType != 2 || s.ReceiverChains.size() >= kMaxReceiverChains)
          return corrupt("receiver chains");
        ReceiverChain c;
        ok = readChain(f->bytes, c);
        s.ReceiverChains.push_back(std::move(c));
        break;
      }
      case 11: {
        PendingPreKey p;
        ok = f->wireType == 2 && readPending(f->bytes, p);
        s.Pending = p;
        break;
      }
      case 12:
        ok = pb::TakeU32(*f, s.RemoteRegistrationID);
        break;
      case 13:
        ok = pb::TakeU32(*f, s.LocalRegistrationID);
        break;
      case 14:
        ok = take(*f, s.AliceBaseKey);
        break;
      default:
        break;
    }
    if (!ok) return corrupt("session state");
  }
  if (r.Failed()) return corrupt("session state");
  // Checked after the loop because the fields may come in any order. A state without a version
  // field keeps the default 3 and passes.
  if (s.Version != 3) return corrupt("session state version");
  return s;
}

}  // namespace

// The pointer aims into ReceiverChains, so inserting into or resizing that vector can invalidate
// it. Null means no chain has this ratchet key yet.
ReceiverChain* SessionState::FindReceiverChain(const PublicKey& ratchetKey) {
  for (auto& c : ReceiverChains) {
    if (c.RatchetKey == ratchetKey) return &c;
  }
  return nullptr;
}

void SessionRecord::Promote(SessionState state) {
  if (Current) {
    // The optional still holds a moved-from state after this line; the assignment at the end
    // replaces it. With no current state, Previous is left alone.
    Previous.insert(Previous.begin(), std::move(*Current));
    // With 40 earlier states the insert makes 41, and the resize drops the last one, which is the
    // oldest.
    if (Previous.size() > kMaxPreviousStates) Previous.resize(kMaxPreviousStates);
  }
  Current = std::move(state);
}

// Earlier states count too, since the session a repeated prekey message belongs to may since have
// been displaced by Promote.
bool SessionRecord::HasBaseKey(const PublicKey& baseKey) const {
  if (Current && Current->AliceBaseKey == baseKey) return true;
  return std::any_of(Previous.begin(), Previous.end(),
                     [&](const SessionState& s) { return s.AliceBaseKey == baseKey; });
}

Bytes SessionRecord::Serialize() const {
  Bytes out;
  out.reserve(512);
  pb::Writer w(out);
  if (Current) {
    auto at = w.Begin(1);
    writeState(w, *Current);
    w.End(at);
  }
  for (const auto& s : Previous) {
    auto at = w.Begin(2);
    writeState(w, s);
    w.End(at);
  }
  return out;
}

Result<SessionRecord> SessionRecord::Parse(ByteView data) {
  SessionRecord rec;
  pb::Reader r(data);
  while (auto f = r.Next()) {
    // Unknown fields are passed over before the wire type test, so they can have any type the
    // reader accepts.
    if (f->number != 1 && f->number != 2) continue;
    if (f->wireType != 2) return corrupt("session record");
    ZTRY(auto state, readState(f->bytes));
    if (f->number == 1) {
      rec.Current = std::move(state);
    } else if (rec.Previous.size() < kMaxPreviousStates) {
      // States past the fortieth have already been parsed but are not kept, so a damaged one still
      // fails the record.
      rec.Previous.push_back(std::move(state));
    }
  }
  if (r.Failed()) return corrupt("session record");
  return rec;
}

SenderKeyState* SenderKeyRecord::FindState(std::uint32_t keyID) {
  for (auto& s : States) {
    if (s.KeyID == keyID) return &s;
  }
  return nullptr;
}

void SenderKeyRecord::AddState(SenderKeyState state) {
  // Must run before the move below, because the predicate reads state.KeyID. In a full list of
  // five, replacing a held id goes 5, 4, 5 and loses nothing else; a new id goes 5, 6, 5 and loses
  // the oldest.
  std::erase_if(States, [&](const SenderKeyState& s) { return s.KeyID == state.KeyID; });
  States.insert(States.begin(), std::move(state));
  if (States.size() > kMaxSenderKeyStates) States.resize(kMaxSenderKeyStates);
}

Bytes SenderKeyRecord::Serialize() const {
  Bytes out;
  out.reserve(160);
  pb::Writer w(out);
  for (const auto& s : States) {
    auto at = w.Begin(1);
    w.Uint(1, s.KeyID);
    w.Uint(2, s.Chain.Index);
    w.Blob(3, s.Chain.Key);
    w.Blob(4, s.SigningPub);
    // Written only when we hold the signing key; Parse sets SigningPriv from the presence of field
    // 5.
    if (s.SigningPriv) w.Blob(5, *s.SigningPriv);
    writeSkipped(w, 6, s.Skipped);
    w.End(at);
  }
  return out;
}

Result<SenderKeyRecord> SenderKeyRecord::Parse(ByteView data) {
  SenderKeyRecord rec;
  pb::Reader r(data);
  while (auto f = r.Next()) {
    if (f->number != 1) continue;
    if (f->wireType != 2 || rec.States.size() >= kMaxSenderKeyStates) return corrupt("sender key record");
    SenderKeyState s;
    // This reader covers only the nested bytes of one state, so its failure is checked apart from
    // that of the outer reader.
    pb::Reader sr(f->bytes);
    while (auto g = sr.Next()) {
      bool ok = true;
      switch (g->number) {
        case 1:
          ok = pb::TakeU32(*g, s.KeyID);
          break;
        case 2:
          ok = pb::TakeU32(*g, s.Chain.Index);
          break;
        case 3:
          ok = take(*g, s.Chain.Key);
          break;
        case 4:
          ok = take(*g, s.SigningPub);
          break;
        case 5: {
          curve25519::Key priv;
          ok = take(*g, priv);
          s.SigningPriv = priv;
          break;
        }
        case 6:
          ok = g->wireType == 2 && readSkipped(g->bytes, s.Skipped);
          break;
        default:
          break;
      }
      if (!ok) return corrupt("sender key state");
    }
    if (sr.Failed()) return corrupt("sender key state");
    rec.States.push_back(std::move(s));
  }
  if (r.Failed()) return corrupt("sender key record");
  return rec;
}

Bytes PreKeyRecord::Serialize() const {
  Bytes out;
  pb::Writer w(out);
  w.Uint(1, ID);
  w.Blob(2, KeyPair.Pub);
  w.Blob(3, KeyPair.Priv);
  return out;
}

// Success means that the fields present were well formed; one that is left out keeps its default,
// such as ID 0.
Result<PreKeyRecord> PreKeyRecord::Parse(ByteView data) {
  PreKeyRecord rec;
  pb::Reader r(data);
  while (auto f = r.Next()) {
    bool ok = true;
    switch (f->number) {
      case 1:
        ok = pb::TakeU32(*f, rec.ID);
        break;
      case 2:
        ok = take(*f, rec.KeyPair.Pub);
        break;
      case 3:
        ok = take(*f, rec.KeyPair.Priv);
        break;
      default:
        break;
    }
    if (!ok) return corrupt("prekey record");
  }
  if (r.Failed()) return corrupt("prekey record");
  return rec;
}

Bytes SignedPreKeyRecord::Serialize() const {
  Bytes out;
  pb::Writer w(out);
  w.Uint(1, ID);
  w.Blob(2, KeyPair.Pub);
  w.Blob(3, KeyPair.Priv);
  w.Blob(4, Signature);
  w.Uint(5, Timestamp);
  return out;
}

Result<SignedPreKeyRecord> SignedPreKeyRecord::Parse(ByteView data) {
  SignedPreKeyRecord rec;
  pb::Reader r(data);
  while (auto f = r.Next()) {
    bool ok = true;
    switch (f->number) {
      case 1:
        ok = pb::TakeU32(*f, rec.ID);
        break;
      case 2:
        ok = take(*f, rec.KeyPair.Pub);
        break;
      case 3:
        ok = take(*f, rec.KeyPair.Priv);
        break;
      case 4:
        ok = take(*f, rec.Signature);
        break;
      case 5:
        // Timestamp is 64 bits wide, so it is taken straight from the varint (wire type 0) and not
        // through TakeU32.
        ok = f->wireType == 0;
        rec.Timestamp = f->varint;
        break;
      default:
        break;
    }
    if (!ok) return corrupt("signed prekey record");
  }
  if (r.Failed()) return corrupt("signed prekey record");
  return rec;
}

}  // namespace zindle::signal
