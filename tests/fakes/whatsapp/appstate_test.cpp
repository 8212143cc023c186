// The phone's app state, opened again by a small receiver written here on other OpenSSL entry
// points (EVP_KDF, EVP_Q_mac, EVP_Q_digest), with blobs fetched from the media host over HTTPS, so
// a mistake in the fake's encoder shows up here rather than as a puzzling client failure.
#include "whatsapp/appstate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <set>
#include <stdexcept>

#include "whatsapp/test_ca.h"
#include "zindle/util/http/http.h"

namespace zindle::fakewa {
namespace {

using Hash = std::array<std::uint8_t, 128>;
using Fault = AppState::Fault;

const types::JID kAlice = types::NewJID("6281234", types::DefaultUserServer);
const types::JID kBob = types::NewJID("6285555", types::DefaultUserServer);
const types::JID kChat = types::NewJID("120363000000000001", types::GroupServer);

// --- Independent primitives ---

Bytes hkdf(ByteView key, std::string_view info, std::size_t n) {
  // No salt parameter is passed, which HKDF treats like the zero-length salt the fake uses. A
  // failed fetch gives a null kdf and then a null ctx, so the one check before the derive covers
  // both.
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
  // length 0 passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), n, params) != 1)
    throw std::runtime_error("EVP_KDF_derive");
  return out;
}

// Returns the full HMAC, 32 bytes for SHA256 and 64 for SHA512. Callers that need a truncated MAC
// cut it themselves.
Bytes mac(const char* digest, ByteView key, ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), data.data(), data.size(),
                out, sizeof out, &n) == nullptr)
    throw std::runtime_error("EVP_Q_mac");
  return Bytes(out, out + n);
}

Bytes sha256(ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  if (EVP_Q_digest(nullptr, "SHA256", nullptr, data.data(), data.size(), out, &n) != 1)
    throw std::runtime_error("EVP_Q_digest");
  return Bytes(out, out + n);
}

// Gives nullopt when the ciphertext is not whole blocks or the padding is wrong. A wrong key can
// still end in valid padding by chance, so success proves nothing about the content; callers
// compare a MAC or hash as well.
std::optional<Bytes> cbcDecrypt(ByteView key, ByteView iv, ByteView ct) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // One spare block, since DecryptUpdate may need room for up to a block more than its input. The
  // real length is known only after the final step has stripped the padding, hence the resize
  // below.
  Bytes out(ct.size() + 16);
  int n = 0, tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct.data(), static_cast<int>(ct.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Big-endian, unlike the words of the LTHash: be8(2) is seven zero bytes and then 02. The MACs
// take versions and the key ID length in this form.
Bytes be8(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fresh on each run, so tests using these bytes must compare two computations and cannot hold
// fixed expected values.
Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}

// 64 little-endian words, each moved by `sign` times the item's expansion, mod 2^16.
void ltMove(Hash& h, ByteView item, int sign) {
  Bytes x = hkdf(item, "WhatsApp Patch Integrity", 128);
  for (std::size_t i = 0; i < 128; i += 2) {
    // Both words are at most 65535, so w lies between -65535 and 131070 and cannot overflow an
    // int.
    int w = h[i] + 256 * h[i + 1] + sign * (x[i] + 256 * x[i + 1]);
    // C++ keeps the sign of the dividend in %, so a subtraction needs the extra 65536. For 0 - 1:
    // -1 % 65536 is -1, plus 65536 is 65535, stored as ff ff.
    w = ((w % 65536) + 65536) % 65536;
    h[i] = static_cast<std::uint8_t>(w % 256);
    h[i + 1] = static_cast<std::uint8_t>(w / 256);
  }
}

// Declared in the order the keys lie in the expansion. expand() fills the struct by position, so
// reordering the fields would silently swap keys.
struct Keys5 {
  Bytes index, enc, valueMAC, snapshotMAC, patchMAC;
};
Keys5 expand(ByteView data) {
  // 160 bytes are five keys of 32; part(4) takes bytes 128 to 159.
  Bytes x = hkdf(data, "WhatsApp Mutation Keys", 160);
  auto part = [&](std::size_t i) {
    return Bytes(x.begin() + static_cast<std::ptrdiff_t>(32 * i),
                 x.begin() + static_cast<std::ptrdiff_t>(32 * i + 32));
  };
  return {part(0), part(1), part(2), part(3), part(4)};
}

// --- Talking to the fake ---

struct Account {
  // The order of the members matters: state is built on svc and media, so both must be declared
  // before it. Destruction runs in reverse, which lets the media host outlive the app state as its
  // header demands.
  Service svc;
  MediaHost media;
  AppState state{svc, media};
  AppState::Key older{{0, 0, 0, 0, 0x10, 0x01}, randomBytes(32), 1700000000000};
  AppState::Key current{{0, 0, 0, 0, 0x10, 0x02}, randomBytes(32), 1700000100000};

  Account() {
    media.Install(svc);
    // The key added last is the current one, so swapping these two calls would make `older` the
    // signing key and break the tests that compare key IDs.
    state.AddKey(older);
    state.AddKey(current);
  }
};

// A version asks for the patches after it and nullopt asks for a snapshot. Note that 0 is a
// version: column(name, 0) means all patches from the beginning, not a snapshot.
binary::Node column(std::string name, std::optional<std::uint64_t> version) {
  binary::AttrMap a{{"name", std::move(name)}, {"return_snapshot", version ? "false" : "true"}};
  if (version) a.insert_or_assign("version", std::to_string(*version));
  return binary::Node("collection", std::move(a));
}

// The id is fixed, and the paging test expects the same text back in the answer.
binary::Node request(std::vector<binary::Node> columns) {
  return binary::Node(
      "iq", {{"id", "3EB0.1-7"}, {"xmlns", "w:sync:app:state"}, {"type", "set"}, {"to", types::ServerJID}},
      std::vector<binary::Node>{binary::Node("sync", {}, std::move(columns))});
}

// A missing attribute reads as an empty string, so a comparison with an expected text fails
// without a crash. Where absence itself matters, this cannot tell it from an empty value.
std::string attr(const binary::Node& n, std::string_view key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? "" : it->second.Text();
}

// Failures are recorded but do not stop the test: the caller then gets a default or partly filled
// message, and its later checks may fail as a consequence.
template <class P>
P parsed(const binary::Node& n) {
  P p;
  EXPECT_NE(n.ContentBytes(), nullptr) << n.XMLString();
  if (n.ContentBytes()) {
    EXPECT_TRUE(p.ParseFromString(std::string(n.ContentBytes()->AsChars())));
  }
  return p;
}

// One collection of an answer.
struct Got {
  // The snapshot is kept as the reference that was sent; nothing is downloaded until
  // applySnapshot. hasPatchesNode tells an absent <patches> node from one without patches in it.
  std::uint64_t version = 0;
  bool hasMore = false;
  std::optional<proto::ExternalBlobReference> snapshot;
  std::vector<proto::SyncdPatch> patches;
  bool hasPatchesNode = false;
};

// Returns the first collection with this name. An error answer or a missing collection marks the
// test as failed; with no match the default Got comes back, which has version 0 and no patches.
Got collectionOf(const binary::Node& answer, std::string_view name) {
  EXPECT_EQ(attr(answer, "type"), "result") << answer.XMLString();
  Got g;
  for (const auto* c : answer.GetChildByTag("sync").GetChildrenByTag("collection")) {
    if (attr(*c, "name") != name) continue;
    // stoull throws if the version is missing or not numeric, which ends the test at once.
    g.version = std::stoull(attr(*c, "version"));
    g.hasMore = attr(*c, "has_more_patches") == "true";
    if (auto [s, ok] = c->GetOptionalChildByTag("snapshot"); ok)
      g.snapshot = parsed<proto::ExternalBlobReference>(s);
    if (auto [ps, ok] = c->GetOptionalChildByTag("patches"); ok) {
      g.hasPatchesNode = true;
      for (const auto* p : ps.GetChildrenByTag("patch")) g.patches.push_back(parsed<proto::SyncdPatch>(*p));
    }
    return g;
  }
  ADD_FAILURE() << "no collection " << name << " in " << answer.XMLString();
  return g;
}

std::vector<std::uint64_t> versions(const Got& g) {
  std::vector<std::uint64_t> out;
  for (const auto& p : g.patches) out.push_back(p.version().version());
  return out;
}

// Fetched as the client does (any host, the direct path, the web origin) and opened here.
std::string fetch(const MediaHost& media, const proto::ExternalBlobReference& ref) {
  // The media host speaks TLS with a certificate from the test CA, so that CA has to be trusted
  // here or the request fails.
  http::HttpOptions opt;
  opt.extraCaPem = TestCA::Shared().CertPem();
  http::HttpClient cli(opt);
  http::HttpRequest req;
  // The first parameter added here starts with &, so directpath must already contain a query. The
  // hash is that of the encrypted file, MAC included, not of the plaintext.
  req.url = fmt::format("https://{}{}&hash={}&mms-type=md-app-state&__wa-mms=", media.Hostnames().at(0),
                        ref.directpath(), Base64URLEncode(bytes(ref.fileencsha256())));
  req.headers = {{"Origin", "https://web.whatsapp.com"}, {"Referer", "https://web.whatsapp.com/"}};
  auto resp = cli.Do(req);
  if (!resp || resp->status != 200) throw std::runtime_error("blob download failed: " + ref.directpath());
  Bytes file = bytes(resp->body);
  // The size test comes first because the file ends in a 10-byte MAC: with fewer bytes, size() -
  // 10 below would wrap around.
  if (file.size() < 10 || sha256(file) != bytes(ref.fileencsha256()))
    throw std::runtime_error("blob enc hash");
  // The 112 bytes are used as 16 of IV, 32 of cipher key and 32 of MAC key; the last 32 are not
  // needed here. The views below point into x, so it must stay alive until the decryption is done.
  Bytes x = hkdf(bytes(ref.mediakey()), "WhatsApp App State Keys", 112);
  ByteView iv = ByteView(x).subspan(0, 16), cipherKey = ByteView(x).subspan(16, 32),
           macKey = ByteView(x).subspan(48, 32);
  ByteView enc = ByteView(file).first(file.size() - 10);
  // The MAC covers IV and ciphertext and is cut to 10 bytes. It is compared before decrypting, so
  // a damaged file is reported as a MAC error and not as a padding error. The temporary behind the
  // view lives until the whole condition is evaluated.
  if (!std::ranges::equal(ByteView(mac("SHA256", macKey, Concat(iv, enc))).first(10),
                          ByteView(file).last(10)))
    throw std::runtime_error("blob MAC");
  auto plain = cbcDecrypt(cipherKey, iv, enc);
  // Hash and size in the reference describe the plaintext after the padding is removed.
  if (!plain || sha256(*plain) != bytes(ref.filesha256()) || plain->size() != ref.filesizebytes())
    throw std::runtime_error("blob plaintext");
  return std::string(plain->begin(), plain->end());
}

// --- A receiver of its own ---

struct Opened {
  bool remove = false;
  proto::SyncActionData data;
};

// Keeps a collection as a linked device would, and names every check a patch or snapshot fails:
// "patchMac", "snapshotMac", "valueMac", "indexMac", "key", "decrypt".
struct Replica {
  std::string name;
  std::map<std::string, Bytes> keys;  // by ID
  std::uint64_t version = 0;
  // Starts at all zeros, the hash of an empty collection.
  Hash hash{};
  // Keyed by the index MAC as sent, so a replaced record is found without decrypting anything. The
  // value MAC is kept beside it because it is the item to subtract from the hash when the record
  // goes.
  std::map<std::string, std::pair<Bytes, Opened>> live;  // index MAC -> (value MAC, record)

  // Both keys are known to the replica, so it can open records written with either one, and a
  // "key" failure means an ID that belongs to neither.
  Replica(std::string n, const Account& a) : name(std::move(n)) {
    for (const auto* k : {&a.older, &a.current}) keys[std::string(k->id.begin(), k->id.end())] = k->data;
  }

  // The MAC is the tail of the blob. A blob too short to hold one gives an empty result instead of
  // an underflow in substr; open() then reports such a record as "decrypt".
  static Bytes valueMACOf(const proto::SyncdRecord& r) {
    const auto& b = r.value().blob();
    return b.size() < 32 ? Bytes() : bytes(std::string_view(b).substr(b.size() - 32));
  }

  // Adds each failed check to `failed` and carries on where it can. A wrong value or index MAC
  // still returns the record, so a second broken check would show up too; nullopt means there was
  // nothing to read.
  std::optional<Opened> open(const proto::SyncdRecord& r, bool remove, std::set<std::string>& failed) const {
    auto k = keys.find(r.keyid().id());
    if (k == keys.end()) {
      failed.insert("key");
      return std::nullopt;
    }
    Keys5 k5 = expand(k->second);
    Bytes blob = bytes(r.value().blob());
    // The smallest possible blob is 64 bytes: a 16-byte IV, one cipher block of 16 and the 32-byte
    // MAC. The subspans below rely on this.
    if (blob.size() < 16 + 16 + 32) {
      failed.insert("decrypt");
      return std::nullopt;
    }
    ByteView content = ByteView(blob).first(blob.size() - 32);
    // The operation byte is part of the MAC, so a SET cannot pass as a REMOVE. The final length
    // counts that byte plus the key ID: for the six-byte IDs used here it is 7, as eight bytes.
    Bytes input = Concat(Bytes{static_cast<std::uint8_t>(remove ? 2 : 1)}, bytes(r.keyid().id()), content,
                         be8(r.keyid().id().size() + 1));
    if (!std::ranges::equal(ByteView(mac("SHA512", k5.valueMAC, input)).first(32), ByteView(blob).last(32)))
      failed.insert("valueMac");
    auto plain = cbcDecrypt(k5.enc, content.first(16), content.subspan(16));
    Opened o{remove, {}};
    if (!plain || !o.data.ParseFromString(std::string(plain->begin(), plain->end()))) {
      failed.insert("decrypt");
      return std::nullopt;
    }
    // The index MAC is taken over the index JSON inside the encrypted value, so it can be checked
    // only after decryption, and with the key of the record, which may differ from the key of the
    // patch or snapshot.
    if (mac("SHA256", k5.index, bytes(o.data.index())) != bytes(r.index().blob())) failed.insert("indexMac");
    return o;
  }

  // The hash is a parameter and not the member, because callers check a new state before they
  // adopt it. The name at the end ties the MAC to one collection.
  Bytes snapshotMac(const Keys5& k5, const Hash& h, std::uint64_t v) const {
    return mac("SHA256", k5.snapshotMAC, Concat(h, be8(v), bytes(name)));
  }

  // All or nothing: version, hash and records change only if no check failed. `muts` is passed
  // separately because the mutations may come from a blob instead of the patch itself.
  std::set<std::string> applyPatch(const proto::SyncdPatch& p,
                                   const std::vector<proto::SyncdMutation>& muts) {
    std::set<std::string> failed;
    auto k = keys.find(p.keyid().id());
    if (k == keys.end()) return {"key"};
    Keys5 k5 = expand(k->second);
    const std::uint64_t v = p.version().version();
    // Takes the snapshot MAC as received, then the value MACs in the order of the mutations. A
    // flipped snapshot MAC that was signed as such therefore fails only the later comparison with
    // the hash, not this one.
    Bytes input = bytes(p.snapshotmac());
    for (const auto& m : muts) input = Concat(input, valueMACOf(m.record()));
    if (mac("SHA256", k5.patchMAC, Concat(input, be8(v), bytes(name))) != bytes(p.patchmac()))
      failed.insert("patchMac");

    // The work is done on copies, so that a patch failing halfway leaves the replica able to apply
    // a sound copy of the same patch later.
    Hash h = hash;
    auto next = live;
    for (std::size_t i = 0; i < muts.size(); ++i) {
      const auto& r = muts[i].record();
      const bool remove = muts[i].operation() == proto::SyncdMutation::REMOVE;
      std::optional<Bytes> previous;
      // Looks for the replaced value in this patch first, nearest mutation first, and only then in
      // the state before the patch. With a pin set at positions 2 and 3, position 3 finds 2,
      // subtracts its MAC and adds its own, so only the last pin still counts. For i = 0 the loop
      // does not run.
      for (std::size_t j = i; j-- > 0 && !previous;) {
        if (muts[j].record().index().blob() == r.index().blob()) previous = valueMACOf(muts[j].record());
      }
      if (auto it = live.find(r.index().blob()); !previous && it != live.end()) previous = it->second.first;
      if (previous) ltMove(h, *previous, -1);
      // A removal only subtracts: its own value MAC enters the patch MAC but never the hash.
      if (!remove) ltMove(h, valueMACOf(r), +1);
      // Opened after the hash has moved, and the hash uses the MACs as sent. A bad value MAC thus
      // does not cause a snapshot MAC failure as well.
      auto o = open(r, remove, failed);
      if (remove) {
        next.erase(r.index().blob());
      } else if (o) {
        next[r.index().blob()] = {valueMACOf(r), *o};
      }
    }
    // Compared once after the last mutation, since the MAC describes the collection as the whole
    // patch leaves it.
    if (snapshotMac(k5, h, v) != bytes(p.snapshotmac())) failed.insert("snapshotMac");
    if (failed.empty()) {
      version = v;
      hash = h;
      live = std::move(next);
    }
    return failed;
  }

  // Builds the state from zero and ignores what the replica held before, then replaces it as a
  // whole if no check failed.
  std::set<std::string> applySnapshot(const proto::SyncdSnapshot& s) {
    std::set<std::string> failed;
    Hash h{};
    std::map<std::string, std::pair<Bytes, Opened>> next;
    for (const auto& r : s.records()) {
      ltMove(h, valueMACOf(r), +1);
      if (auto o = open(r, false, failed)) next[r.index().blob()] = {valueMACOf(r), *o};
    }
    auto k = keys.find(s.keyid().id());
    // Without the signing key the snapshot MAC cannot be computed, so "key" is returned alone and
    // failures found in the records are dropped.
    if (k == keys.end()) return {"key"};
    if (snapshotMac(expand(k->second), h, s.version().version()) != bytes(s.mac()))
      failed.insert("snapshotMac");
    if (failed.empty()) {
      version = s.version().version();
      hash = h;
      live = std::move(next);
    }
    return failed;
  }

  // The decrypted records by their index JSON.
  std::map<std::string, Opened> byIndex() const {
    // Sorted by the JSON text, which gives the tests a fixed order to compare: "contact" before
    // "pin_v1" before "setting_pushName".
    std::map<std::string, Opened> out;
    for (const auto& [k, v] : live) out[v.second.data.index()] = v.second;
    return out;
  }
};

// Returns the mutations in their sent order, which the patch MAC depends on. A patch that points
// to a blob must carry none inline; a blob that fails its checks makes fetch throw.
std::vector<proto::SyncdMutation> mutationsOf(const Account& a, const proto::SyncdPatch& p) {
  if (!p.has_externalmutations()) return {p.mutations().begin(), p.mutations().end()};
  EXPECT_EQ(p.mutations_size(), 0);
  proto::SyncdMutations ms;
  EXPECT_TRUE(ms.ParseFromString(fetch(a.media, p.externalmutations())));
  return {ms.mutations().begin(), ms.mutations().end()};
}

// Goes on after a failed patch, and later patches then meet an outdated hash and are likely to
// fail too. A test that expects one exact failure must put the faulty patch last.
std::set<std::string> applyAll(const Account& a, Replica& r, const Got& g) {
  std::set<std::string> failed;
  for (const auto& p : g.patches) failed.merge(r.applyPatch(p, mutationsOf(a, p)));
  return failed;
}

std::set<std::string> applySnapshot(const Account& a, Replica& r, const Got& g) {
  // These two names are not checks of the replica. They make the comparison with the expected set
  // fail readably instead of reading a missing snapshot.
  if (!g.snapshot) return {"no snapshot"};
  proto::SyncdSnapshot s;
  if (!s.ParseFromString(fetch(a.media, *g.snapshot))) return {"snapshot parse"};
  return r.applySnapshot(s);
}

// --- Tests ---

TEST(AppStateCrypto, AgreesWithIndependentPrimitives) {
  // RFC 5869, test case 3: SHA-256 with a zero-length salt and info.
  auto okm = appstate_crypto::HKDF(Bytes(22, 0x0b), "", 42);
  // 42 bytes need two rounds of SHA-256 output, the second cut to 10 bytes, so this covers the
  // chaining of blocks as well as the truncation.
  EXPECT_EQ(HexEncode(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

  struct Case {
    std::size_t keyLen;
    std::string_view info;
    std::size_t length;
  };
  // 160 and 128 are whole multiples of the 32-byte block, 112 ends in half a block, and 33 takes a
  // single byte of the second one.
  for (const Case& c : {Case{32, "WhatsApp Mutation Keys", 160}, Case{32, "WhatsApp Patch Integrity", 128},
                        Case{32, "WhatsApp App State Keys", 112}, Case{6, "x", 33}}) {
    Bytes key = randomBytes(c.keyLen);
    EXPECT_EQ(appstate_crypto::HKDF(key, c.info, c.length), hkdf(key, c.info, c.length)) << c.info;
  }

  Bytes data = randomBytes(32);
  auto k = appstate_crypto::ExpandKey(data);
  auto want = expand(data);
  EXPECT_EQ(k.index, want.index);
  EXPECT_EQ(k.valueEncryption, want.enc);
  EXPECT_EQ(k.valueMAC, want.valueMAC);
  EXPECT_EQ(k.snapshotMAC, want.snapshotMAC);
  EXPECT_EQ(k.patchMAC, want.patchMAC);
}

TEST(AppStateCrypto, LTHashCommutesAndUndoes) {
  std::vector<Bytes> items{randomBytes(32), randomBytes(32), randomBytes(32)};
  // All ones: every word overflows on the first addition.
  Hash start;
  start.fill(0xff);

  Hash forward = start, backward = start, independent = start;
  for (const auto& i : items) appstate_crypto::LTHashAdd(forward, i);
  for (auto it = items.rbegin(); it != items.rend(); ++it) appstate_crypto::LTHashAdd(backward, *it);
  for (const auto& i : items) ltMove(independent, i, +1);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward, independent);
  // Without this, an addition that does nothing would pass the comparison of the two orders.
  EXPECT_NE(forward, start);

  // The middle item is taken out first, so undoing is shown not to depend on the order of adding.
  appstate_crypto::LTHashSubtract(forward, items[1]);
  ltMove(independent, items[1], -1);
  EXPECT_EQ(forward, independent);
  appstate_crypto::LTHashSubtract(forward, items[0]);
  appstate_crypto::LTHashSubtract(forward, items[2]);
  EXPECT_EQ(forward, start);
}

// Two patches (the second replaces a contact, removes a mute and sets a pin twice), fetched as patches
// and then as a snapshot, both opened by the replica, for each way a patch can be sent.
TEST(AppState, PatchesAndSnapshotsOpenToWhatWasWritten) {
  struct Case {
    std::string what;
    bool external = false;
    bool olderKey = false;
    bool skipVersion = false;
  };
  for (const Case& c : {Case{"inline"}, Case{"external", true}, Case{"older key", false, true},
                        Case{"skipped version", false, false, true}}) {
    SCOPED_TRACE(c.what);
    Account a;
    const std::string name = "regular_high";
    AppState::PatchOptions opt;
    opt.external = c.external;
    opt.skipVersion = c.skipVersion;
    if (c.olderKey) opt.keyId = a.older.id;
    auto v1 = a.state.Write(name,
                            {AppState::Contact(kAlice, "Ali", "Alice Liddell", 1000),
                             AppState::PushName("Quill", 1001), AppState::Mute(kChat, true, 99000, 1002)},
                            opt);
    // Only the first write skips a number. With skipVersion the patches are 2 and 3, otherwise 1
    // and 2, so v2 is v1 + 1 in both cases.
    opt.skipVersion = false;
    // Built by the same helper for the same chat, so that its index matches the mute from the
    // first patch; the index decides which record is removed, not the value or timestamp.
    auto removeMute = AppState::Mute(kChat, true, 99000, 1003);
    removeMute.remove = true;
    auto v2 = a.state.Write(name,
                            {AppState::Contact(kAlice, "Al", "Alice P. Liddell", 2000), removeMute,
                             AppState::Pin(kChat, true, 2001), AppState::Pin(kChat, false, 2002)},
                            opt);
    EXPECT_EQ(v1, c.skipVersion ? 2u : 1u);
    EXPECT_EQ(v2, v1 + 1);
    EXPECT_EQ(a.state.Version(name), v2);

    Got got = collectionOf(a.state.Answer(request({column(name, 0)})), name);
    EXPECT_EQ(got.version, v2);
    EXPECT_EQ(versions(got), (std::vector<std::uint64_t>{v1, v2}));
    const Bytes wantKey = c.olderKey ? a.older.id : a.current.id;
    for (const auto& p : got.patches) {
      EXPECT_EQ(bytes(p.keyid().id()), wantKey);
      EXPECT_EQ(p.has_externalmutations(), c.external);
    }

    Replica r(name, a);
    EXPECT_EQ(applyAll(a, r, got), std::set<std::string>{});
    EXPECT_EQ(r.version, v2);
    EXPECT_EQ(r.hash, a.state.Hash(name));
    // Rules out that both sides agree only because neither ever moved its hash from zero.
    EXPECT_NE(r.hash, Hash{});

    // The index is the compact JSON array; the replaced contact and the removed mute are gone.
    auto records = r.byIndex();
    std::vector<std::string> indexes;
    for (const auto& [index, o] : records) indexes.push_back(index);
    EXPECT_EQ(indexes, (std::vector<std::string>{R"(["contact","6281234@s.whatsapp.net"])",
                                                 R"(["pin_v1","120363000000000001@g.us"])",
                                                 R"(["setting_pushName"])"}));
    // operator[] adds an empty record if the index is missing, so the checks below fail instead of
    // crashing. References into a std::map stay valid through the later look-ups that might
    // insert.
    const auto& contact = records[R"(["contact","6281234@s.whatsapp.net"])"].data;
    EXPECT_EQ(contact.value().contactaction().fullname(), "Alice P. Liddell");
    EXPECT_EQ(contact.value().contactaction().firstname(), "Al");
    EXPECT_EQ(contact.value().timestamp(), 2000);
    EXPECT_EQ(contact.version(), 2);
    EXPECT_FALSE(contact.padding().empty());
    EXPECT_EQ(records[R"(["setting_pushName"])"].data.value().pushnamesetting().name(), "Quill");
    // Set twice in one patch: the second replaces the first.
    EXPECT_FALSE(records[R"(["pin_v1","120363000000000001@g.us"])"].data.value().pinaction().pinned());

    // The snapshot holds the same records, each under the key it was written with, and is
    // signed with the current key.
    Got snap = collectionOf(a.state.Answer(request({column(name, std::nullopt)})), name);
    EXPECT_EQ(snap.version, v2);
    EXPECT_FALSE(snap.hasPatchesNode);
    // Starts empty, so its hash comes from the surviving records alone. That it equals r.hash
    // shows that the replaced and removed records left nothing behind in the hash built patch by
    // patch.
    Replica fresh(name, a);
    EXPECT_EQ(applySnapshot(a, fresh, snap), std::set<std::string>{});
    EXPECT_EQ(fresh.version, v2);
    EXPECT_EQ(fresh.hash, r.hash);
    std::vector<std::string> snapIndexes;
    for (const auto& [index, o] : fresh.byIndex()) snapIndexes.push_back(index);
    EXPECT_EQ(snapIndexes, indexes);
  }
}

TEST(AppState, EmptiedCollectionSendsTheEmptySnapshot) {
  Account a;
  const std::string name = "critical_block";
  auto gone = AppState::Contact(kBob, "Bob", "Bob B", 10);
  a.state.Write(name, {gone});
  gone.remove = true;
  EXPECT_EQ(a.state.Write(name, {gone}), 2u);
  // One addition and one subtraction of the same value MAC lead back to exactly zero.
  EXPECT_EQ(a.state.Hash(name), Hash{});

  Got got = collectionOf(a.state.Answer(request({column(name, std::nullopt)})), name);
  ASSERT_TRUE(got.snapshot);
  proto::SyncdSnapshot s;
  ASSERT_TRUE(s.ParseFromString(fetch(a.media, *got.snapshot)));
  EXPECT_EQ(s.records_size(), 0);
  EXPECT_EQ(s.version().version(), 2u);
  EXPECT_EQ(bytes(s.keyid().id()), a.current.id);
  // The MAC of an empty collection is still bound to its version and name: 128 zero bytes, then 2
  // in eight bytes, then "critical_block".
  EXPECT_EQ(bytes(s.mac()),
            mac("SHA256", expand(a.current.data).snapshotMAC, Concat(Bytes(128, 0), be8(2), bytes(name))));

  // A collection never written has nothing to send, not even an empty snapshot.
  Got never = collectionOf(a.state.Answer(request({column("regular_low", std::nullopt)})), "regular_low");
  EXPECT_EQ(never.version, 0u);
  EXPECT_FALSE(never.snapshot);
  EXPECT_FALSE(never.hasPatchesNode);
}

TEST(AppState, AnswersLeaveOutWithheldPatchesAndPage) {
  struct Case {
    std::uint64_t from;
    std::size_t perAnswer;
    std::vector<std::uint64_t> withheld;
    std::vector<std::uint64_t> want;
    bool more;
  };
  // Withheld patches do not use up the limit. From 2 with two per answer and 3 withheld, the
  // candidates 3, 4, 5 shrink to 4 and 5, which fit, so nothing more is announced. From 0 with 3
  // withheld, 1 and 2 fill the answer while 4 and 5 wait, so more is true.
  for (const Case& c : {
           Case{0, 0, {}, {1, 2, 3, 4, 5}, false},
           Case{0, 2, {}, {1, 2}, true},
           Case{0, 2, {3}, {1, 2}, true},
           Case{2, 2, {3}, {4, 5}, false},
           Case{1, 3, {2, 4}, {3, 5}, false},
           Case{3, 0, {}, {4, 5}, false},
           Case{5, 1, {}, {}, false},
       }) {
    SCOPED_TRACE(fmt::format("from {} per {} withheld {}", c.from, c.perAnswer, fmt::join(c.withheld, ",")));
    Account a;
    // Five patches to the same pin give versions 1 to 5 but only one live record at the end.
    for (int i = 1; i <= 5; ++i) a.state.Write("regular", {AppState::Pin(kChat, i % 2 == 1, i)});
    for (auto v : c.withheld) a.state.Withhold("regular", v);
    a.state.SetPatchesPerAnswer(c.perAnswer);

    auto answer = a.state.Answer(request({column("regular", c.from), column("regular_high", 0)}));
    EXPECT_EQ(attr(answer, "id"), "3EB0.1-7");
    Got got = collectionOf(answer, "regular");
    // The collection's version is its current one, even when the answer stops earlier: with
    // patches 1 and 2 sent it still says 5.
    EXPECT_EQ(got.version, 5u);
    EXPECT_EQ(versions(got), c.want);
    EXPECT_EQ(got.hasMore, c.more);
    EXPECT_FALSE(got.snapshot);
    Got other = collectionOf(answer, "regular_high");
    EXPECT_EQ(other.version, 0u);
    EXPECT_FALSE(other.hasPatchesNode);

    // Whatever is left out, the snapshot is complete and current.
    Got snap = collectionOf(a.state.Answer(request({column("regular", std::nullopt)})), "regular");
    Replica r("regular", a);
    EXPECT_EQ(applySnapshot(a, r, snap), std::set<std::string>{});
    EXPECT_EQ(r.hash, a.state.Hash("regular"));
    EXPECT_EQ(r.version, 5u);
  }
}

TEST(AppState, RefusesMalformedRequestsAndFailsOnDemand) {
  Account a;
  a.state.Write("regular", {AppState::PushName("Q", 1)});
  auto good = request({column("regular", 0)});
  auto with = [&](auto edit) {
    binary::Node n = good;
    edit(n);
    return n;
  };
  // Reaches the <collection> through the first child of <iq> and then of <sync>. It returns a
  // reference into n, so edits change the copy made by `with`; std::get throws if the content is
  // not a list of nodes.
  auto col = [](binary::Node& n) -> binary::Node& {
    return std::get<std::vector<binary::Node>>(std::get<std::vector<binary::Node>>(n.Content)[0].Content)[0];
  };
  struct Case {
    std::string what;
    binary::Node node;
  };
  // Each case departs from a good request in one respect. The good one asks for patches from
  // version 0, so merely turning return_snapshot to "true" already makes a snapshot request with a
  // version.
  const std::vector<Case> bad{
      {"type get", with([](binary::Node& n) { n.Attrs.insert_or_assign("type", "get"); })},
      {"not to the server", with([](binary::Node& n) { n.Attrs.insert_or_assign("to", kAlice); })},
      {"no id", with([](binary::Node& n) { n.Attrs.erase("id"); })},
      {"no sync", with([](binary::Node& n) { n.Content = std::vector<binary::Node>{}; })},
      {"unknown collection",
       with([&](binary::Node& n) { col(n).Attrs.insert_or_assign("name", "regular_mid"); })},
      {"snapshot with version",
       with([&](binary::Node& n) { col(n).Attrs.insert_or_assign("return_snapshot", "true"); })},
      {"patches without version", with([&](binary::Node& n) { col(n).Attrs.erase("version"); })},
      {"version not a number",
       with([&](binary::Node& n) { col(n).Attrs.insert_or_assign("version", "1x"); })},
      {"return_snapshot not boolean",
       with([&](binary::Node& n) { col(n).Attrs.insert_or_assign("return_snapshot", "yes"); })},
      {"collection twice", request({column("regular", 0), column("regular", std::nullopt)})},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    // The cases share one account and the refusals add up, so only the growth by one is checked.
    auto before = a.state.Refusals().size();
    auto answer = a.state.Answer(c.node);
    EXPECT_EQ(attr(answer, "type"), "error");
    EXPECT_EQ(attr(answer.GetChildByTag("error"), "code"), "400");
    EXPECT_EQ(attr(answer.GetChildByTag("error"), "text"), "bad-request");
    EXPECT_EQ(a.state.Refusals().size(), before + 1);
  }
  // Refused requests are not recorded as requests; the count of 3 further down relies on this.
  EXPECT_TRUE(a.state.Requests().empty());

  // Attributes typed as the client's encoder may hold them are as good as texts.
  auto typed = with([&](binary::Node& n) { col(n).Attrs.insert_or_assign("version", std::uint64_t{0}); });
  a.state.FailRequests(500, "internal-server-error", 2);
  for (int i = 0; i < 2; ++i) {
    auto answer = a.state.Answer(typed);
    EXPECT_EQ(attr(answer, "type"), "error");
    EXPECT_EQ(attr(answer.GetChildByTag("error"), "code"), "500");
    EXPECT_EQ(attr(answer.GetChildByTag("error"), "text"), "internal-server-error");
  }
  EXPECT_EQ(versions(collectionOf(a.state.Answer(typed), "regular")), std::vector<std::uint64_t>{1});
  auto requests = a.state.Requests();
  // The two requests answered with 500 were well-formed and are recorded along with the one that
  // succeeded.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.name, "regular");
    EXPECT_FALSE(r.snapshot);
    EXPECT_EQ(r.version, 0u);
  }
}

// A broken patch fails exactly its own check, once; the next answer carries the sound patch.
TEST(AppState, PatchFaultsBreakOnlyTheirCheckOnce) {
  struct Case {
    Fault fault;
    std::string check;
    bool external;
  };
  // Only the value and index faults are tried with a blob as well, because they alter a mutation,
  // which then travels in the blob; the other two alter fields of the patch itself.
  for (const Case& c :
       {Case{Fault::SnapshotMAC, "snapshotMac", false}, Case{Fault::PatchMAC, "patchMac", false},
        Case{Fault::ValueMAC, "valueMac", false}, Case{Fault::IndexMAC, "indexMac", false},
        Case{Fault::ValueMAC, "valueMac", true}, Case{Fault::IndexMAC, "indexMac", true}}) {
    SCOPED_TRACE(c.check + (c.external ? " external" : ""));
    Account a;
    const std::string name = "regular_low";
    a.state.Write(name, {AppState::Contact(kAlice, "A", "Alice", 1), AppState::Archive(kChat, true, 2)});
    AppState::PatchOptions opt;
    opt.fault = c.fault;
    opt.external = c.external;
    // The first mutation replaces a live record, so a broken index also changes what is replaced.
    a.state.Write(name,
                  {AppState::Contact(kAlice, "B", "Alice B", 3),
                   AppState::Star(kChat, "3EB0AA", false, &kBob, true, 4)},
                  opt);

    Replica r(name, a);
    // One answer carries both patches: the first is sound and is applied, the second fails. The
    // set must match exactly, so a side effect on another check fails the test.
    EXPECT_EQ(applyAll(a, r, collectionOf(a.state.Answer(request({column(name, 0)})), name)),
              std::set<std::string>{c.check});
    // The failed patch left the replica at 1, which is why the next request can ask from there and
    // get patch 2 again.
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(applyAll(a, r, collectionOf(a.state.Answer(request({column(name, 1)})), name)),
              std::set<std::string>{});
    EXPECT_EQ(r.version, 2u);
    EXPECT_EQ(r.hash, a.state.Hash(name));
  }
}

TEST(AppState, SnapshotFaultsBreakOnlyTheirCheckOnce) {
  struct Case {
    Fault fault;
    std::string check;
  };
  // PatchMAC is left out because a snapshot has no patch MAC.
  for (const Case& c : {Case{Fault::SnapshotMAC, "snapshotMac"}, Case{Fault::ValueMAC, "valueMac"},
                        Case{Fault::IndexMAC, "indexMac"}}) {
    SCOPED_TRACE(c.check);
    Account a;
    a.state.Write("critical_unblock_low",
                  {AppState::Contact(kAlice, "A", "Alice", 1), AppState::PushName("Q", 2)});
    a.state.SetSnapshotFault(c.fault);
    auto ask = request({column("critical_unblock_low", std::nullopt)});
    Replica r("critical_unblock_low", a);
    EXPECT_EQ(applySnapshot(a, r, collectionOf(a.state.Answer(ask), "critical_unblock_low")),
              std::set<std::string>{c.check});
    // The same replica is used again: the failed snapshot changed nothing in it, and the fault was
    // used up by the first answer.
    EXPECT_EQ(applySnapshot(a, r, collectionOf(a.state.Answer(ask), "critical_unblock_low")),
              std::set<std::string>{});
    EXPECT_EQ(r.hash, a.state.Hash("critical_unblock_low"));
  }
}

TEST(AppState, PhoneMessagesCarryKeysAndVersions) {
  Account a;
  auto m = AppState::KeyShare({a.older, a.current});
  ASSERT_EQ(m.protocolmessage().type(), proto::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  const auto& keys = m.protocolmessage().appstatesynckeyshare().keys();
  // Stops the test here if the count is wrong, since the loop reads both entries by position.
  ASSERT_EQ(keys.size(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& want = i == 0 ? a.older : a.current;
    EXPECT_EQ(bytes(keys[i].keyid().keyid()), want.id);
    EXPECT_EQ(bytes(keys[i].keydata().keydata()), want.data);
    EXPECT_EQ(keys[i].keydata().timestamp(), want.timestamp);
    EXPECT_EQ(keys[i].keydata().fingerprint().rawid(), 1u);
    EXPECT_EQ(keys[i].keydata().fingerprint().deviceindexes_size(), 1);
  }

  a.state.Write("regular", {AppState::PushName("Q", 1)});
  // Leaves a gap in the numbering: the first write is version 1 and this one 3, so the
  // notification must give the version and not the number of patches.
  AppState::PatchOptions skip;
  skip.skipVersion = true;
  a.state.Write("regular", {AppState::PushName("R", 2)}, skip);
  auto n = a.state.SyncNotification({"regular", "regular_high"});
  EXPECT_EQ(n.Tag, "notification");
  EXPECT_EQ(attr(n, "type"), "server_sync");
  EXPECT_EQ(attr(n, "from"), "s.whatsapp.net");
  EXPECT_FALSE(attr(n, "id").empty());
  // These are pointers into n, so n has to outlive them.
  auto cols = n.GetChildrenByTag("collection");
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(attr(*cols[0], "name"), "regular");
  EXPECT_EQ(attr(*cols[0], "version"), "3");
  EXPECT_EQ(attr(*cols[1], "name"), "regular_high");
  // A collection that was never written is still listed when asked for, with version 0.
  EXPECT_EQ(attr(*cols[1], "version"), "0");
}

}  // namespace
}  // namespace zindle::fakewa
