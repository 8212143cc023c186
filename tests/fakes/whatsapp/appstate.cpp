/*
 * Plays the server side of app state sync. Each write turns its changes into encrypted mutations,
 * works out the collection's next hash, seals a numbered patch with MACs and stores it. A client's
 * iq is parsed strictly and answered, per collection, with the patches after its version or with a
 * snapshot uploaded to the media host. Everything mutable sits in one State behind one mutex,
 * which the registered iq handler shares and so can outlive the AppState. A key has to be added
 * before the first write. Deliberate faults go into copies that are sent once, so the stored state
 * stays the one a correct receiver reaches.
 */
#include "appstate.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <variant>

namespace zindle::fakewa {

namespace appstate_crypto {

namespace {

[[noreturn]] void fail(std::string_view step) {
  throw std::runtime_error(fmt::format("fake app state: OpenSSL failed in {}", step));
}

Bytes hmac(const EVP_MD* md, ByteView key, ByteView data) {
  // Large enough for either digest; n then gives the real length, 32 bytes for SHA-256 and 64 for
  // SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // NB: OpenSSL takes a null key pointer for "no key", which is not the same as an empty key.
  static const std::uint8_t empty = 0;
  if (HMAC(md, key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out,
           &n) == nullptr)
    fail("HMAC");
  return Bytes(out, out + n);
}

// Most significant byte first, so 258 becomes six zero bytes, then 1 and 2. The MAC inputs below
// need this fixed 8-byte width.
std::array<std::uint8_t, 8> bigEndian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Expands the item to the length of the hash and adds or subtracts it as little-endian 16-bit
// lanes, with no carry from one lane to the next. The order of items therefore doesn't matter, and
// subtracting an item exactly undoes adding it.
void lthashApply(LTHash& hash, ByteView item, bool add) {
  Bytes expanded = HKDF(item, "WhatsApp Patch Integrity", hash.size());
  for (std::size_t i = 0; i < hash.size(); i += 2) {
    auto a = static_cast<std::uint16_t>(hash[i] | (hash[i + 1] << 8));
    auto b = static_cast<std::uint16_t>(expanded[i] | (expanded[i + 1] << 8));
    // The sum or difference is an int, and the cast wraps it modulo 65536: 0xffff + 2 gives 1, and
    // 1 - 2 gives 0xffff.
    auto r = static_cast<std::uint16_t>(add ? a + b : a - b);
    hash[i] = static_cast<std::uint8_t>(r & 0xff);
    hash[i + 1] = static_cast<std::uint8_t>(r >> 8);
  }
}

}  // namespace

Bytes HKDF(ByteView key, std::string_view info, std::size_t length) {
  // A zero-length salt is HMAC's all-zero key, however long.
  Bytes prk = HMACSHA256(Bytes(32, 0), key);
  Bytes out, block;
  // Each round yields 32 bytes, so 112 bytes take four rounds. The counter is one byte: after 255
  // rounds (8160 bytes) it wraps to 0, which the check below turns into an error instead of a
  // repeated counter.
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    if (counter == 0) fail("HKDF (output too long)");
    // The block is empty in the first round; later rounds chain on the one before.
    Bytes input = Concat(block, AsBytes(info));
    input.push_back(counter);
    block = HMACSHA256(prk, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  // Cuts the surplus of the last round, for instance 128 bytes down to 112.
  out.resize(length);
  return out;
}

Bytes HMACSHA256(ByteView key, ByteView data) { return hmac(EVP_sha256(), key, data); }

Bytes HMACSHA512(ByteView key, ByteView data) { return hmac(EVP_sha512(), key, data); }

Bytes SHA256(ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr) != 1) fail("SHA-256");
  return Bytes(out, out + n);
}

Bytes AES256CBCEncrypt(ByteView key, ByteView iv, ByteView plain) {
  if (key.size() != 32 || iv.size() != 16) fail("AES-256-CBC (key or IV size)");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
    fail("AES-256-CBC init");
  // Padding adds 1 to 16 bytes, so one extra block is always enough: 5 bytes encrypt to 16, and 16
  // bytes to 32.
  Bytes out(plain.size() + 16);
  int n = 0, tail = 0;
  // Final writes the padded last block right behind the n bytes Update produced; the true length
  // is the sum of both.
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    fail("AES-256-CBC");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Cuts 160 derived bytes into five keys of 32. They fill MutationKeys by position, so reordering
// the fields of that struct would silently swap the roles of the keys.
MutationKeys ExpandKey(ByteView keyData) {
  Bytes x = HKDF(keyData, "WhatsApp Mutation Keys", 160);
  auto part = [&](std::size_t i) {
    return Bytes(x.begin() + static_cast<std::ptrdiff_t>(32 * i),
                 x.begin() + static_cast<std::ptrdiff_t>(32 * (i + 1)));
  };
  return MutationKeys{part(0), part(1), part(2), part(3), part(4)};
}

void LTHashAdd(LTHash& hash, ByteView item) { lthashApply(hash, item, true); }

void LTHashSubtract(LTHash& hash, ByteView item) { lthashApply(hash, item, false); }

// Binds the hash to a version and a collection name, so the same hash under another version or
// name gets a different MAC.
Bytes SnapshotMAC(ByteView snapshotMACKey, const LTHash& hash, std::uint64_t version, std::string_view name) {
  return HMACSHA256(snapshotMACKey, Concat(hash, bigEndian(version), AsBytes(name)));
}

// Covers the snapshot MAC, then the value MACs in the order of the mutations, then version and
// name. Changing or reordering mutations after this MAC is made invalidates it.
Bytes PatchMAC(ByteView patchMACKey, ByteView snapshotMac, std::span<const Bytes> valueMACs,
               std::uint64_t version, std::string_view name) {
  Bytes input(snapshotMac.begin(), snapshotMac.end());
  for (const auto& m : valueMACs) input.insert(input.end(), m.begin(), m.end());
  auto v = bigEndian(version);
  input.insert(input.end(), v.begin(), v.end());
  input.insert(input.end(), name.begin(), name.end());
  return HMACSHA256(patchMACKey, input);
}

// The input is an operation byte (1 set, 2 remove), the key ID, the content, and the length of the
// first two as 8 bytes. A 6-byte key ID gives a length of 7.
Bytes ValueMAC(ByteView valueMACKey, bool remove, ByteView keyID, ByteView content) {
  Bytes input{static_cast<std::uint8_t>(remove ? 2 : 1)};
  input.insert(input.end(), keyID.begin(), keyID.end());
  input.insert(input.end(), content.begin(), content.end());
  auto len = bigEndian(keyID.size() + 1);
  input.insert(input.end(), len.begin(), len.end());
  Bytes mac = HMACSHA512(valueMACKey, input);
  // Keeps the first 32 of the 64 bytes; valueMACOf and the fault code rely on this length.
  mac.resize(32);
  return mac;
}

// Encrypts under a fresh random media key and returns the file along with a reference holding what
// a receiver needs to check and decrypt it. The caller still has to fill in where the file is
// stored.
EncryptedBlob EncryptBlob(ByteView plain) {
  Bytes mediaKey(32);
  if (RAND_bytes(mediaKey.data(), static_cast<int>(mediaKey.size())) != 1) fail("RAND_bytes");
  Bytes x = HKDF(mediaKey, "WhatsApp App State Keys", 112);
  ByteView all(x);
  // These are views into x, which must stay alive and unchanged while they are used. Bytes 0-15
  // are the IV, 16-47 the cipher key and 48-79 the MAC key; the remaining 32 are not used here.
  auto iv = all.subspan(0, 16), cipherKey = all.subspan(16, 32), macKey = all.subspan(48, 32);
  Bytes enc = AES256CBCEncrypt(cipherKey, iv, plain);
  Bytes mac = HMACSHA256(macKey, Concat(iv, enc));
  EncryptedBlob out;
  // The file ends with the first 10 bytes of the MAC. The encrypted hash below covers them too,
  // while the size and the plain hash describe the content before encryption.
  out.file = Concat(enc, ByteView(mac).first(10));
  auto sha = SHA256(plain), encSha = SHA256(out.file);
  out.ref.set_mediakey(std::string(AsChars(mediaKey)));
  out.ref.set_filesizebytes(plain.size());
  out.ref.set_filesha256(std::string(AsChars(sha)));
  out.ref.set_fileencsha256(std::string(AsChars(encSha)));
  return out;
}

}  // namespace appstate_crypto

namespace ac = appstate_crypto;

namespace {

// The constructor registers its handler under this namespace, and parse refuses an iq that names
// another.
constexpr std::string_view kXMLNS = "w:sync:app:state";

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("fake app state: RAND_bytes failed");
  return b;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string stringOf(ByteView b) { return std::string(AsChars(b)); }

// The value MAC closes the value blob.
Bytes valueMACOf(const proto::SyncdMutation& m) {
  // A blob too short to hold a MAC gives an empty result instead of reading before its start.
  const auto& blob = m.record().value().blob();
  return blob.size() < 32 ? Bytes() : Bytes(blob.end() - 32, blob.end());
}

// A missing attribute and an empty one both give "", so a caller that must tell them apart has to
// look in Attrs itself, as parse does for the version.
std::string attrText(const binary::Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  return it == node.Attrs.end() ? std::string() : it->second.Text();
}

bool knownCollection(std::string_view name) {
  return std::ranges::find(AppState::Collections, name) != AppState::Collections.end();
}

// Flips the lowest bit of the byte at `at`, which must lie inside the string. The length stays the
// same, so only the MAC check can notice.
void flipFirst(std::string& s, std::size_t at) { s[at] = static_cast<char>(s[at] ^ 0x01); }

}  // namespace

struct AppState::State {
  // What a collection keeps per index: the record to put in a snapshot, and its value MAC, which
  // must be subtracted from the hash when the record is replaced or removed.
  struct Live {
    Bytes valueMAC;
    proto::SyncdRecord record;
  };
  struct StoredPatch {
    std::uint64_t version = 0;
    // The patch the collection's hash and live records follow, whatever is sent in its place the
    // first time.
    proto::SyncdPatch sound;
    std::optional<proto::SyncdPatch> faulty;  // sent once, then dropped
    // Left out of answers, though the collection's version and hash still include it.
    bool withheld = false;
  };
  struct Collection {
    std::uint64_t version = 0;
    // The sum over the value MACs of the live records, carried forward from patch to patch rather
    // than recomputed.
    ac::LTHash hash{};
    std::map<Bytes, Live> live;  // by index MAC: a stable order for snapshots
    std::vector<StoredPatch> patches;
  };
  struct Failure {
    int code = 0;
    std::string text;
    // Requests still to be refused; at least 1 while a Failure is stored.
    std::size_t left = 0;
  };

  mutable std::mutex mu;
  MediaHost* media = nullptr;  // null once the AppState is gone
  std::vector<Key> keys;
  std::map<std::string, Collection, std::less<>> collections;
  // 0 means no limit.
  std::size_t perAnswer = 0;
  Fault snapshotFault = Fault::None;
  std::optional<Failure> failure;
  std::vector<Request> requests;
  std::vector<std::string> refusals;
  std::uint64_t blobCount = 0;
  std::uint64_t notificationCount = 0;

  // Under mu.
  const Key& key(const std::optional<Bytes>& id) const {
    // Without an ID the key added last is used; with one, the first key bearing it. The result
    // points into `keys`, so it holds only until another key is added, which the lock prevents
    // meanwhile.
    if (keys.empty()) throw std::logic_error("fake app state: no key added");
    if (!id) return keys.back();
    auto it = std::ranges::find_if(keys, [&](const Key& k) { return k.id == *id; });
    if (it == keys.end()) throw std::invalid_argument("fake app state: unknown key ID " + HexEncode(*id));
    return *it;
  }

  // Under mu. Encrypted, stored on the media host; the reference to it.
  proto::ExternalBlobReference upload(const std::string& plain) {
    // The mutex stays held during the Put below, so the media host must not call back into this
    // AppState from there.
    auto blob = ac::EncryptBlob(AsBytes(plain));
    blob.ref.set_directpath(media->Put(std::move(blob.file), "md-app-state"));
    blob.ref.set_handle(fmt::format("fake-app-state-{}", ++blobCount));
    return blob.ref;
  }

  // The hash a receiver holding collection `c` arrives at after `muts`, as sent: a mutation
  // replaces the value last given to its index, by an earlier mutation of the same patch or
  // else in the collection.
  static ac::LTHash hashAfter(const Collection& c,
                              const google::protobuf::RepeatedPtrField<proto::SyncdMutation>& muts) {
    // Example: the index holds m0, and the patch sets it to m1 and then m2. Removed gets m0 and
    // m1, added gets m1 and m2, and the net effect is m0 out, m2 in. Removing an index that is not
    // present subtracts nothing.
    std::vector<Bytes> added, removed;
    for (int i = 0; i < muts.size(); ++i) {
      const auto& index = muts[i].record().index().blob();
      if (muts[i].operation() == proto::SyncdMutation::SET) added.push_back(valueMACOf(muts[i]));
      std::optional<Bytes> previous;
      // Searches backwards so that the nearest earlier mutation wins; the collection is asked only
      // if this patch has not touched the index yet.
      for (int j = i - 1; j >= 0 && !previous; --j) {
        if (muts[j].record().index().blob() == index) previous = valueMACOf(muts[j]);
      }
      if (!previous) {
        if (auto it = c.live.find(bytesOf(index)); it != c.live.end()) previous = it->second.valueMAC;
      }
      if (previous) removed.push_back(std::move(*previous));
    }
    ac::LTHash h = c.hash;
    for (const auto& m : removed) ac::LTHashSubtract(h, m);
    for (const auto& m : added) ac::LTHashAdd(h, m);
    return h;
  }

  static void seal(proto::SyncdPatch& p, const ac::MutationKeys& k, const ac::LTHash& after, std::uint64_t v,
                   std::string_view name, Fault fault) {
    Bytes snap = ac::SnapshotMAC(k.snapshotMAC, after, v, name);
    // Flipped before the patch MAC is computed, so that MAC still matches what is sent and the
    // receiver fails on the snapshot MAC alone.
    if (fault == Fault::SnapshotMAC) snap[0] ^= 0x01;
    std::vector<Bytes> macs;
    for (const auto& m : p.mutations()) macs.push_back(valueMACOf(m));
    Bytes patchMac = ac::PatchMAC(k.patchMAC, snap, macs, v, name);
    if (fault == Fault::PatchMAC) patchMac[0] ^= 0x01;
    p.mutable_version()->set_version(v);
    p.set_snapshotmac(stringOf(snap));
    p.set_patchmac(stringOf(patchMac));
  }

  static proto::SyncdMutation mutation(const Key& key, const ac::MutationKeys& k, const Change& c) {
    // The same JSON text, such as ["setting_pushName"], goes into the encrypted data and into the
    // index MAC below. A receiver can compare the two only if the bytes are identical.
    const std::string indexJSON = nlohmann::json(c.index).dump();
    proto::SyncActionData data;
    data.set_index(indexJSON);
    *data.mutable_value() = c.value;
    // Pads with 1 to 16 random bytes: a random byte of 37 gives 1 + 5 = 6.
    data.set_padding(stringOf(randomBytes(1 + randomBytes(1)[0] % 16)));
    data.set_version(c.version);
    const std::string plain = data.SerializeAsString();
    Bytes iv = randomBytes(16);
    // The IV travels in front of the ciphertext, and the value MAC covers both.
    Bytes content = Concat(iv, ac::AES256CBCEncrypt(k.valueEncryption, iv, AsBytes(plain)));
    Bytes mac = ac::ValueMAC(k.valueMAC, c.remove, key.id, content);

    proto::SyncdMutation m;
    m.set_operation(c.remove ? proto::SyncdMutation::REMOVE : proto::SyncdMutation::SET);
    auto* r = m.mutable_record();
    // Keyed, so equal indexes give equal blobs under one key, which is how a later change finds
    // the record it replaces. Under another key the blob differs and counts as a separate record.
    r->mutable_index()->set_blob(stringOf(ac::HMACSHA256(k.index, AsBytes(indexJSON))));
    r->mutable_value()->set_blob(stringOf(Concat(content, mac)));
    r->mutable_keyid()->set_id(stringOf(key.id));
    return m;
  }

  // Under mu.
  std::uint64_t write(const std::string& name, const std::vector<Change>& changes, const PatchOptions& opt) {
    // All checks, the key lookup included, come before the collection is touched, so a refused
    // write leaves no trace.
    if (!knownCollection(name)) throw std::invalid_argument("fake app state: no collection " + name);
    if ((opt.fault == Fault::ValueMAC || opt.fault == Fault::IndexMAC) && changes.empty())
      throw std::invalid_argument("fake app state: a record fault needs a record");
    const Key& k = key(opt.keyId);
    const auto keys5 = ac::ExpandKey(k.data);
    auto& c = collections[name];
    // From version 4 the next patch is 5, or 6 with skipVersion, which leaves a gap a receiver can
    // notice.
    const std::uint64_t v = c.version + (opt.skipVersion ? 2 : 1);

    StoredPatch sp;
    sp.version = v;
    for (const auto& ch : changes) *sp.sound.add_mutations() = mutation(k, keys5, ch);
    sp.sound.mutable_keyid()->set_id(stringOf(k.id));
    // Has to run before the live records and the hash are updated below, since it starts from the
    // state before this patch.
    const ac::LTHash after = hashAfter(c, sp.sound.mutations());
    if (opt.fault != Fault::None) {
      proto::SyncdPatch faulty = sp.sound;
      auto* first =
          faulty.mutable_mutations()->empty() ? nullptr : faulty.mutable_mutations(0)->mutable_record();
      if (opt.fault == Fault::ValueMAC) {
        auto* blob = first->mutable_value()->mutable_blob();
        // The value MAC is the last 32 bytes, so this damages its first byte and leaves the
        // ciphertext intact.
        flipFirst(*blob, blob->size() - 32);
      } else if (opt.fault == Fault::IndexMAC) {
        flipFirst(*first->mutable_index()->mutable_blob(), 0);
      }
      // Hashes the mutations as damaged, so the outer MACs agree with them and the record fault is
      // the one thing wrong. After an index fault, for example, the altered index no longer finds
      // the old value to subtract.
      seal(faulty, keys5, hashAfter(c, faulty.mutations()), v, name, opt.fault);
      sp.faulty = std::move(faulty);
    }
    seal(sp.sound, keys5, after, v, name, Fault::None);

    // Follows the sound patch in order, so with two changes to one index the later one stays.
    for (const auto& m : sp.sound.mutations()) {
      Bytes index = bytesOf(m.record().index().blob());
      if (m.operation() == proto::SyncdMutation::REMOVE) {
        c.live.erase(index);
      } else {
        c.live.insert_or_assign(std::move(index), Live{valueMACOf(m), m.record()});
      }
    }
    c.hash = after;
    c.version = v;

    // Comes after sealing, because seal and hashAfter read the mutations that are cleared here. A
    // pending faulty copy gets its own blob.
    if (opt.external) {
      for (auto* p : {&sp.sound, sp.faulty ? &*sp.faulty : nullptr}) {
        if (p == nullptr) continue;
        proto::SyncdMutations ms;
        *ms.mutable_mutations() = p->mutations();
        *p->mutable_externalmutations() = upload(ms.SerializeAsString());
        p->clear_mutations();
      }
    }
    c.patches.push_back(std::move(sp));
    return v;
  }

  // Under mu. The current state as a snapshot, with the pending snapshot fault if any.
  proto::SyncdSnapshot snapshot(const std::string& name, const Collection& c) {
    proto::SyncdSnapshot s;
    s.mutable_version()->set_version(c.version);
    for (const auto& [index, live] : c.live) *s.add_records() = live.record;
    // The snapshot is signed with the key added last, while each record keeps the ID of the key it
    // was written with.
    const Key& k = key(std::nullopt);
    s.mutable_keyid()->set_id(stringOf(k.id));
    ac::LTHash h = c.hash;
    // Taken and cleared in one step, so the fault hits one snapshot. It is used up even if the
    // collection has no record to damage.
    const Fault fault = std::exchange(snapshotFault, Fault::None);
    if (fault == Fault::ValueMAC && s.records_size() > 0) {
      auto* blob = s.mutable_records(0)->mutable_value()->mutable_blob();
      // Swaps the old MAC for the damaged one in the copied hash, so the snapshot MAC still fits
      // and only the record's own check fails. The index fault below needs no such step, as the
      // hash doesn't cover indexes.
      ac::LTHashSubtract(h, AsBytes(std::string_view(*blob).substr(blob->size() - 32)));
      flipFirst(*blob, blob->size() - 32);
      ac::LTHashAdd(h, AsBytes(std::string_view(*blob).substr(blob->size() - 32)));
    } else if (fault == Fault::IndexMAC && s.records_size() > 0) {
      flipFirst(*s.mutable_records(0)->mutable_index()->mutable_blob(), 0);
    }
    Bytes mac = ac::SnapshotMAC(ac::ExpandKey(k.data).snapshotMAC, h, c.version, name);
    if (fault == Fault::SnapshotMAC) mac[0] ^= 0x01;
    s.set_mac(stringOf(mac));
    return s;
  }

  // Why `req` is malformed, or its requests.
  static std::variant<std::string, std::vector<Request>> parse(const binary::Node& req) {
    if (req.Tag != "iq") return "not an iq: " + req.Tag;
    if (attrText(req, "xmlns") != kXMLNS) return "iq of another namespace: " + attrText(req, "xmlns");
    if (attrText(req, "type") != "set") return "iq type is not set: " + attrText(req, "type");
    if (attrText(req, "to") != types::DefaultUserServer)
      return "iq not to the server: " + attrText(req, "to");
    if (attrText(req, "id").empty()) return "iq without id";
    auto children = req.GetChildren();
    if (children.size() != 1 || children[0].Tag != "sync") return "iq content is not one sync";
    auto cols = children[0].GetChildren();
    if (cols.empty()) return "sync without collection";
    std::vector<Request> out;
    for (const auto& col : cols) {
      if (col.Tag != "collection") return "sync child is not a collection: " + col.Tag;
      Request r;
      r.name = attrText(col, "name");
      if (!knownCollection(r.name)) return "unknown collection: " + r.name;
      if (std::ranges::any_of(out, [&](const Request& o) { return o.name == r.name; }))
        return "collection asked twice: " + r.name;
      const std::string snap = attrText(col, "return_snapshot");
      if (snap != "true" && snap != "false") return "return_snapshot is not true/false: " + snap;
      r.snapshot = snap == "true";
      const bool hasVersion = col.Attrs.contains("version");
      // A snapshot replaces everything, so a version with it means the client mixed up its state;
      // without a snapshot, the version is where the patches start.
      if (r.snapshot && hasVersion) return "version with return_snapshot=true: " + r.name;
      if (!r.snapshot && !hasVersion) return "no version without a snapshot: " + r.name;
      if (hasVersion) {
        const std::string v = attrText(col, "version");
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), r.version);
        // The number must fill the whole attribute: for "12a" the parse stops at the "a" and the
        // request is refused, as it is for a value out of range.
        if (ec != std::errc() || end != v.data() + v.size() || v.empty())
          return "version is not a number: " + v;
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  // Under mu.
  binary::Node collectionAnswer(const Request& r) {
    auto& c = collections[r.name];
    binary::AttrMap attrs{{"name", r.name}, {"version", c.version}};
    std::vector<binary::Node> children;
    if (r.snapshot) {
      // A collection never written to gets no snapshot child, just its version 0, and a pending
      // snapshot fault stays pending.
      if (c.version > 0 || !c.live.empty()) {
        auto ref = upload(snapshot(r.name, c).SerializeAsString());
        children.emplace_back("snapshot", binary::AttrMap{},
                              binary::SharedBytes(bytesOf(ref.SerializeAsString())));
      }
    } else {
      std::vector<binary::Node> patches;
      bool more = false;
      for (auto& p : c.patches) {
        if (p.version <= r.version || p.withheld) continue;
        // Checked after the skips above, so `more` means that a further patch really would be
        // sent. With patches 1 to 5, a client at 1 and a limit of 2, the answer holds 2 and 3, and
        // patch 4 sets the flag.
        if (perAnswer > 0 && patches.size() == perAnswer) {
          more = true;
          break;
        }
        const auto& sent = p.faulty ? *p.faulty : p.sound;
        patches.emplace_back("patch", binary::AttrMap{},
                             binary::SharedBytes(bytesOf(sent.SerializeAsString())));
        // The next request for this version gets the sound patch. `sent` may refer to the faulty
        // one, so this must follow the serialization.
        p.faulty.reset();
      }
      if (more) attrs.insert_or_assign("has_more_patches", "true");
      if (!patches.empty()) children.emplace_back("patches", binary::AttrMap{}, std::move(patches));
    }
    binary::NodeContent content;
    if (!children.empty()) content = std::move(children);
    return binary::Node("collection", std::move(attrs), std::move(content));
  }

  // One lock spans the whole answer, so a write cannot slip in between two collections of the same
  // request.
  binary::Node answer(const binary::Node& req) {
    std::lock_guard lock(mu);
    // The handler may still be called after the AppState is gone; without a media host nothing
    // could be uploaded.
    if (media == nullptr) return nodes::IQError(req, 501, "feature-not-implemented");
    auto parsed = parse(req);
    if (auto* why = std::get_if<std::string>(&parsed)) {
      refusals.push_back(*why);
      return nodes::IQError(req, 400, "bad-request");
    }
    auto& asked = std::get<std::vector<Request>>(parsed);
    // Recorded before a planned failure is applied, so Requests() also shows requests that were
    // then failed. Malformed ones appear in Refusals() instead.
    requests.insert(requests.end(), asked.begin(), asked.end());
    if (failure) {
      auto f = *failure;
      // Counts down once per iq, however many collections it asks for; the copy above survives the
      // reset.
      if (--failure->left == 0) failure.reset();
      return nodes::IQError(req, f.code, f.text);
    }
    std::vector<binary::Node> cols;
    for (const auto& r : asked) cols.push_back(collectionAnswer(r));
    return nodes::IQResult(req, std::vector<binary::Node>{binary::Node("sync", {}, std::move(cols))});
  }
};

// The handler holds the State itself and not `this`, so it stays valid after destruction. The
// media host is held by plain pointer and must outlive this object.
AppState::AppState(Service& svc, MediaHost& media) : state_(std::make_shared<State>()) {
  state_->media = &media;
  svc.SetIQ(std::string(kXMLNS),
            IQAnswer::With([state = state_](const binary::Node& req) -> std::optional<binary::Node> {
              return state->answer(req);
            }));
}

AppState::~AppState() {
  // Waits for an answer in progress, which may be using the media host; later ones see null and
  // answer 501.
  std::lock_guard lock(state_->mu);
  state_->media = nullptr;
}

void AppState::AddKey(Key key) {
  if (key.data.size() != 32) throw std::invalid_argument("fake app state: key data must be 32 bytes");
  std::lock_guard lock(state_->mu);
  state_->keys.push_back(std::move(key));
}

// Builds the message from its argument alone: sharing a key does not add it here, and a key that
// was not added can be shared.
proto::Message AppState::KeyShare(const std::vector<Key>& keys) {
  proto::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  auto* share = pm->mutable_appstatesynckeyshare();
  for (const auto& k : keys) {
    auto* sk = share->add_keys();
    sk->mutable_keyid()->set_keyid(stringOf(k.id));
    auto* d = sk->mutable_keydata();
    d->set_keydata(stringOf(k.data));
    auto* fp = d->mutable_fingerprint();
    fp->set_rawid(1);
    fp->set_currentindex(0);
    fp->add_deviceindexes(0);
    d->set_timestamp(k.timestamp);
  }
  return m;
}

std::uint64_t AppState::Write(const std::string& name, std::vector<Change> changes) {
  return Write(name, std::move(changes), PatchOptions{});
}

std::uint64_t AppState::Write(const std::string& name, std::vector<Change> changes, PatchOptions options) {
  std::lock_guard lock(state_->mu);
  return state_->write(name, changes, options);
}

// A client at version 1 then gets patch 3 without patch 2, and its hash won't match. The patch
// must already exist, and there is no way back.
void AppState::Withhold(const std::string& name, std::uint64_t version) {
  std::lock_guard lock(state_->mu);
  auto& c = state_->collections[name];
  auto it =
      std::ranges::find_if(c.patches, [&](const State::StoredPatch& p) { return p.version == version; });
  if (it == c.patches.end())
    throw std::invalid_argument(fmt::format("fake app state: {} has no patch {}", name, version));
  it->withheld = true;
}

void AppState::SetPatchesPerAnswer(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->perAnswer = n;
}

void AppState::SetSnapshotFault(Fault fault) {
  // Refused here because the snapshot code would ignore it. Other values replace a fault still
  // pending, and None cancels it.
  if (fault == Fault::PatchMAC) throw std::invalid_argument("fake app state: a snapshot has no patch MAC");
  std::lock_guard lock(state_->mu);
  state_->snapshotFault = fault;
}

void AppState::FailRequests(int code, std::string text, std::size_t times) {
  std::lock_guard lock(state_->mu);
  // Zero cancels a planned failure; storing it would make the countdown wrap below zero.
  if (times == 0) {
    state_->failure.reset();
  } else {
    state_->failure = State::Failure{code, std::move(text), times};
  }
}

// Announces the current versions without changing a collection; a name never written to is
// announced as 0. Only the counter moves, so that IDs differ, starting at 3000000001.
binary::Node AppState::SyncNotification(const std::vector<std::string>& names) const {
  std::lock_guard lock(state_->mu);
  std::vector<binary::Node> cols;
  for (const auto& n : names) {
    auto it = state_->collections.find(n);
    cols.emplace_back("collection",
                      binary::AttrMap{{"name", n},
                                      {"version", it == state_->collections.end() ? std::uint64_t{0}
                                                                                  : it->second.version}});
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return binary::Node("notification",
                      {{"type", "server_sync"},
                       {"from", types::ServerJID},
                       {"id", fmt::format("{}", 3000000000ULL + ++state_->notificationCount)},
                       {"t", static_cast<std::int64_t>(now.count())}},
                      std::move(cols));
}

// Looks up without creating, so asking about an unknown name leaves no empty collection behind.
std::uint64_t AppState::Version(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->collections.find(name);
  return it == state_->collections.end() ? 0 : it->second.version;
}

appstate_crypto::LTHash AppState::Hash(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->collections.find(name);
  return it == state_->collections.end() ? ac::LTHash{} : it->second.hash;
}

std::vector<AppState::Request> AppState::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<std::string> AppState::Refusals() const {
  std::lock_guard lock(state_->mu);
  return state_->refusals;
}

// The same path as an iq through the service: it is recorded, counts against planned failures and
// uses up pending faults.
binary::Node AppState::Answer(const binary::Node& request) { return state_->answer(request); }

namespace {

// The version here is that of the action's format, stored inside the encrypted data; it has
// nothing to do with the collection's version.
AppState::Change change(std::vector<std::string> index, std::int32_t version, std::int64_t tsMs) {
  AppState::Change c;
  c.index = std::move(index);
  c.version = version;
  c.value.set_timestamp(tsMs);
  return c;
}

}  // namespace

AppState::Change AppState::Contact(const types::JID& jid, std::string first, std::string full,
                                   std::int64_t tsMs) {
  auto c = change({"contact", jid.String()}, 2, tsMs);
  c.value.mutable_contactaction()->set_firstname(std::move(first));
  c.value.mutable_contactaction()->set_fullname(std::move(full));
  return c;
}

// The end time is written even when `muted` is false, so the caller chooses what an unmute
// carries.
AppState::Change AppState::Mute(const types::JID& chat, bool muted, std::int64_t endMs, std::int64_t tsMs) {
  auto c = change({"mute", chat.String()}, 2, tsMs);
  c.value.mutable_muteaction()->set_muted(muted);
  c.value.mutable_muteaction()->set_muteendtimestamp(endMs);
  return c;
}

AppState::Change AppState::Pin(const types::JID& chat, bool pinned, std::int64_t tsMs) {
  auto c = change({"pin_v1", chat.String()}, 5, tsMs);
  c.value.mutable_pinaction()->set_pinned(pinned);
  return c;
}

AppState::Change AppState::Archive(const types::JID& chat, bool archived, std::int64_t tsMs) {
  auto c = change({"archive", chat.String()}, 3, tsMs);
  c.value.mutable_archivechataction()->set_archived(archived);
  return c;
}

AppState::Change AppState::PushName(std::string name, std::int64_t tsMs) {
  // The index has no chat part, so under one key a new name replaces the previous one in the
  // collection.
  auto c = change({"setting_pushName"}, 1, tsMs);
  c.value.mutable_pushnamesetting()->set_name(std::move(name));
  return c;
}

AppState::Change AppState::Star(const types::JID& chat, const std::string& msgID, bool fromMe,
                                const types::JID* sender, bool starred, std::int64_t tsMs) {
  auto c =
      change({"star", chat.String(), msgID, fromMe ? "1" : "0", sender ? sender->String() : "0"}, 2, tsMs);
  c.value.mutable_staraction()->set_starred(starred);
  return c;
}

}  // namespace zindle::fakewa
