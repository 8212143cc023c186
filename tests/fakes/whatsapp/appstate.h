#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mediahost.h"
#include "service.h"
#include "zindle/base/bytes.h"
#include "zindle/binary/node.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/types/jid.h"

namespace zindle::fakewa {

// The phone's side of app-state cryptography, written here on OpenSSL alone so that the client's
// decoder is checked against an encoder that shares none of its code. Failures of OpenSSL on
// well-formed input are bugs and throw.
namespace appstate_crypto {

using LTHash = std::array<std::uint8_t, 128>;

// RFC 5869 with a zero-length salt.
Bytes HKDF(ByteView key, std::string_view info, std::size_t length);
Bytes HMACSHA256(ByteView key, ByteView data);
Bytes HMACSHA512(ByteView key, ByteView data);
Bytes SHA256(ByteView data);
// PKCS#7 padded; `key` 32 bytes, `iv` 16.
Bytes AES256CBCEncrypt(ByteView key, ByteView iv, ByteView plain);

// The five keys one app-state key expands to.
struct MutationKeys {
  Bytes index, valueEncryption, valueMAC, snapshotMAC, patchMAC;
};
MutationKeys ExpandKey(ByteView keyData);

// The hash is 64 little-endian 16-bit words; an item counts through its 128-byte expansion, so
// adding and subtracting commute and a removed record leaves no trace.
void LTHashAdd(LTHash& hash, ByteView item);
void LTHashSubtract(LTHash& hash, ByteView item);

Bytes SnapshotMAC(ByteView snapshotMACKey, const LTHash& hash, std::uint64_t version, std::string_view name);
Bytes PatchMAC(ByteView patchMACKey, ByteView snapshotMac, std::span<const Bytes> valueMACs,
               std::uint64_t version, std::string_view name);
// The first 32 bytes of the HMAC-SHA512 over operation+1, key ID, IV || ciphertext and the key
// ID's length + 1.
Bytes ValueMAC(ByteView valueMACKey, bool remove, ByteView keyID, ByteView content);

// A blob as the media host keeps it, with the reference that points at it (all but directPath).
struct EncryptedBlob {
  Bytes file;
  proto::ExternalBlobReference ref;
};
EncryptedBlob EncryptBlob(ByteView plain);

}  // namespace appstate_crypto

// The account's app state as the service and the phone keep it: keys, the five collections
// with their live records and LTHash, and every patch ever written. It answers the client's
// "w:sync:app:state" queries with snapshots (always as blobs on the media host) and patches,
// and can send a patch or snapshot with one MAC broken, lose a patch, or refuse requests.
//
// The media host must outlive it, and its "w:m" answer must be installed (MediaHost::Install)
// for the client to download anything. Once this object is gone its iq answer, which the
// service keeps, refuses with 501. Thread-safe.
class AppState {
 public:
  struct Key {
    Bytes id;
    Bytes data;  // 32 bytes
    std::int64_t timestamp = 0;
  };
  struct Change {
    bool remove = false;
    std::vector<std::string> index;
    proto::SyncActionValue value;
    std::int32_t version = 2;  // SyncActionData.version
  };
  enum class Fault { None, SnapshotMAC, PatchMAC, ValueMAC, IndexMAC };
  // A faulty patch or snapshot is sent once, in the first answer that carries it; the phone's
  // state and later answers stay sound. Apart from the broken MAC, what is sent is consistent
  // with itself: a flipped value MAC also enters the patch MAC and the LTHash behind the
  // snapshot MAC, and a flipped index blob the LTHash's look-up of replaced values, so the
  // broken check is the only one that fails, whatever order a receiver checks in.
  struct PatchOptions {
    // SnapshotMAC: a byte of snapshotMac flipped (the patch MAC covers the flipped one).
    // PatchMAC: a byte of patchMac flipped. ValueMAC: a byte of the first mutation's value MAC
    // (the last 32 bytes of its blob) flipped. IndexMAC: a byte of the first mutation's index
    // blob flipped.
    Fault fault = Fault::None;
    bool external = false;       // mutations in an uploaded blob (externalMutations) instead of inline
    std::optional<Bytes> keyId;  // encrypt and sign with this key (one added) instead of the current one
    bool skipVersion = false;    // numbered current+2 instead of current+1, nothing lost
  };

  // Installs the "w:sync:app:state" answer on `svc`.
  AppState(Service& svc, MediaHost& media);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  static constexpr std::array<std::string_view, 5> Collections = {"critical_block", "critical_unblock_low",
                                                                  "regular_high", "regular", "regular_low"};

  // A key of the account; the last added is the current one (used unless a patch says otherwise).
  void AddKey(Key key);
  // The phone's protocol message sharing `keys`.
  static proto::Message KeyShare(const std::vector<Key>& keys);

  // Writes a patch of `changes` to collection `name` (one of Collections); returns its version.
  // NB: two overloads rather than a default argument: g++ cannot use PatchOptions' member
  // initializers inside the class that encloses it.
  std::uint64_t Write(const std::string& name, std::vector<Change> changes);
  std::uint64_t Write(const std::string& name, std::vector<Change> changes, PatchOptions options);
  // A lost patch: answers leave out patch `version` of `name` (the later ones still come).
  void Withhold(const std::string& name, std::uint64_t version);
  // At most `n` patches per answer, the rest announced with has_more_patches; 0 is unlimited.
  void SetPatchesPerAnswer(std::size_t n);
  // The next snapshot sent goes with this fault (ValueMAC/IndexMAC: on its first record; with
  // no record there is nothing to break). PatchMAC has no meaning for a snapshot.
  void SetSnapshotFault(Fault fault);
  // The next `times` well-formed requests are answered <iq type="error"><error code text/></iq>.
  void FailRequests(int code, std::string text, std::size_t times = 1);

  // <notification type="server_sync" from="s.whatsapp.net" id t> with one <collection name
  // version/> per name, at its current version; to push with Service::Push.
  binary::Node SyncNotification(const std::vector<std::string>& names) const;
  std::uint64_t Version(const std::string& name) const;
  // The phone's own LTHash of the collection.
  appstate_crypto::LTHash Hash(const std::string& name) const;

  // Every well-formed request: one per collection asked for.
  struct Request {
    std::string name;
    bool snapshot = false;
    std::uint64_t version = 0;  // 0 when absent
  };
  std::vector<Request> Requests() const;
  // Why malformed requests were refused (400 "bad-request").
  std::vector<std::string> Refusals() const;

  // The answer the service sends to `request` (what the installed hook calls).
  binary::Node Answer(const binary::Node& request);

  // Changes as the phone writes them; timestamps in milliseconds.
  static Change Contact(const types::JID& jid, std::string first, std::string full, std::int64_t tsMs);
  static Change Mute(const types::JID& chat, bool muted, std::int64_t endMs, std::int64_t tsMs);
  static Change Pin(const types::JID& chat, bool pinned, std::int64_t tsMs);
  static Change Archive(const types::JID& chat, bool archived, std::int64_t tsMs);
  // Index ["setting_pushName"].
  static Change PushName(std::string name, std::int64_t tsMs);
  // Index ["star", chat, id, fromMe ? "1" : "0", sender or "0"].
  static Change Star(const types::JID& chat, const std::string& msgID, bool fromMe, const types::JID* sender,
                     bool starred, std::int64_t tsMs);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zindle::fakewa
