/*
 * Plays the phone's half of device pairing through two hooks on the service and the test's own
 * calls. The registration hook hands out references. Scan accepts a code that names one of them,
 * records a pending pairing and sends the signed identity. The node handler matches the device's
 * answer to that record and stores either a linked JID or a refusal, which WaitLinked and
 * WaitRefusal pass to the test. All of them meet in one State behind a mutex, so a registration
 * must come before Scan, and Scan before either wait can yield a result.
 */
#include "phone.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>

#include "peer/peer.h"
#include "zindle/binary/proto/pb.h"

namespace zindle::fakewa {

namespace {

Bytes hmacSHA256(ByteView key, ByteView data) {
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
  return Bytes(out, out + len);
}

std::string attr(const binary::Node& node, std::string_view key) {
  // A missing attribute reads as an empty string, so callers cannot tell it from one that is
  // present but empty.
  auto it = node.Attrs.find(key);
  return it == node.Attrs.end() ? std::string() : it->second.Text();
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    // On the last part `at` is npos and the huge count is clamped by substr to the rest of the
    // string. Empty parts are kept: "a,,b" gives three parts and "" gives one, so Scan's count of
    // four also notices stray commas.
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

Result<curve25519::Key> key32(const std::string& b64) {
  if (b64.size() != 44) return Error(fmt::format("key part has {} characters, expected 44", b64.size()));
  ZTRY(auto raw, Base64Decode(b64));
  // The length check alone is not enough: 32 bytes encode to 44 characters with one '=' at the
  // end, but 44 characters without padding decode to 33 bytes. This check also keeps the copy
  // below within the 32-byte key.
  if (raw.size() != 32) return Error(fmt::format("key part decodes to {} bytes, expected 32", raw.size()));
  curve25519::Key k;
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

}  // namespace

// Shared with the service's hooks, which may outlive a scan but not the service.
struct Phone::State {
  // Guards the fields below except identity, which nothing here replaces and which IdentityPublic
  // reads without the lock.
  std::mutex mu;
  std::condition_variable changed;
  signal::peer::Peer identity{4242};
  std::vector<std::string> refs{"2@AAAA0001", "2@AAAA0002", "2@AAAA0003",
                                "2@AAAA0004", "2@AAAA0005", "2@AAAA0006"};
  // What the last "pair-device" really carried. Scan checks against this and not against refs, so
  // SetReferences has no effect on codes until the next registration.
  std::vector<std::string> sentRefs;
  PhoneFault fault = PhoneFault::None;
  std::string businessName;
  std::string platform = "android";
  std::uint32_t nextDevice = 1;
  std::size_t registrationConn = 0;
  // Numbers both "pair-device" and "pair-success" requests, so their ids never coincide.
  std::uint64_t requestCounter = 0;

  // The scan in progress: what the confirmation must match.
  struct Pending {
    std::string reqID;
    types::JID device;
    curve25519::Key noisePub{};
    curve25519::Key identityPub{};
    std::uint32_t keyIndex = 0;
    Bytes details;
  };
  std::optional<Pending> pending;
  std::optional<types::JID> linked;
  std::optional<std::pair<int, std::string>> refusal;
};

Phone::Phone(Service& svc, std::string user)
    : svc_(svc), user_(std::move(user)), st_(std::make_shared<State>()) {
  // The hooks hold only a weak pointer. Phone stays the owner, and a hook that runs after it is
  // gone finds nothing to lock and returns.
  std::weak_ptr<State> weak = st_;
  svc_.OnRegistration([weak](Session& s) {
    auto st = weak.lock();
    if (!st) return;
    std::vector<binary::Node> refs;
    std::string id;
    {
      std::lock_guard lock(st->mu);
      st->registrationConn = s.Number();
      // With NoReferences the recorded list is empty too, so a later Scan rejects whatever code it
      // is given.
      st->sentRefs = st->fault == PhoneFault::NoReferences ? std::vector<std::string>{} : st->refs;
      for (const auto& r : st->sentRefs)
        refs.emplace_back("ref", binary::AttrMap{}, binary::SharedBytes(ToBytes(r)));
      id = fmt::format("pair-{}", ++st->requestCounter);
    }
    (void)s.Send(binary::Node("iq",
                              {{"from", types::ServerJID}, {"type", "set"}, {"id", id}, {"xmlns", "md"}},
                              std::vector<binary::Node>{binary::Node("pair-device", {}, std::move(refs))}));
  });

  svc_.AddNodeHandler([weak, &svc = svc_](Session& s, const binary::Node& node) {
    auto st = weak.lock();
    if (!st || node.Tag != "iq") return false;
    const auto id = attr(node, "id");
    std::unique_lock lock(st->mu);
    // Only the answer to the latest scan counts. If registration took "pair-1" and the scan
    // "pair-2", the device's reply to "pair-1" is left alone here.
    if (!st->pending || id != st->pending->reqID) return false;
    // Copied because the record is reset below, while its device and Noise key are still needed
    // after the lock is released.
    auto pending = *st->pending;
    if (attr(node, "type") == "error") {
      auto [err, ok] = node.GetOptionalChildByTag("error");
      // The leading "0" keeps stoll from throwing on a missing code: "" becomes 0, and "500"
      // becomes "0500", which is still read as decimal 500.
      if (ok)
        st->refusal = std::pair{static_cast<int>(std::stoll("0" + attr(err, "code"))), attr(err, "text")};
      st->pending.reset();
      st->changed.notify_all();
      return true;
    }
    auto [identityNode, ok] = node.GetOptionalChildByTag("pair-device-sign", "device-identity");
    if (!ok || identityNode.ContentBytes() == nullptr) return false;
    proto::ADVSignedDeviceIdentity signedIdentity;
    if (!proto::Unmarshal(identityNode.ContentBytes()->View(), signedIdentity)) return true;
    // What a phone checks before it lists the new device: its own details came back unchanged,
    // without the account key, with the index it gave, and signed by the key from the code.
    auto message = Concat(Bytes{6, 1}, AsBytes(signedIdentity.details()), pending.identityPub,
                          st->identity.IdentityPublic());
    bool valid = signedIdentity.details() == AsChars(pending.details) &&
                 !signedIdentity.has_accountsignaturekey() &&
                 attr(identityNode, "key-index") == std::to_string(pending.keyIndex) &&
                 st->identity.Verify(pending.identityPub, message, AsBytes(signedIdentity.devicesignature()));
    st->pending.reset();
    if (!valid) {
      st->refusal = std::pair{401, std::string("bad device signature")};
      st->changed.notify_all();
      return true;
    }
    st->linked = pending.device;
    st->changed.notify_all();
    lock.unlock();
    // The device must be registered before the 515 goes out, because the client may log in again
    // as soon as its stream ends.
    svc.AddDevice(pending.device, pending.noisePub);
    // The service restarts the stream so that the device logs in under its new name.
    (void)s.Send(nodes::StreamError("515"));
    return true;
  });
}

// Only the registration hook is removed. The node handler stays installed and goes idle once its
// weak pointer expires.
Phone::~Phone() { svc_.OnRegistration(nullptr); }

void Phone::SetReferences(std::vector<std::string> refs) {
  std::lock_guard lock(st_->mu);
  st_->refs = std::move(refs);
}

void Phone::SetFault(PhoneFault fault) {
  std::lock_guard lock(st_->mu);
  st_->fault = fault;
}

void Phone::SetAccount(std::string businessName, std::string platform) {
  std::lock_guard lock(st_->mu);
  st_->businessName = std::move(businessName);
  st_->platform = std::move(platform);
}

std::vector<std::string> Phone::References() const {
  std::lock_guard lock(st_->mu);
  return st_->sentRefs;
}

Bytes Phone::IdentityPublic() const {
  auto k = st_->identity.IdentityPublic();
  return Bytes(k.begin(), k.end());
}

Status Phone::Scan(const std::string& code) {
  auto parts = split(code, ',');
  if (parts.size() != 4) return Error(fmt::format("QR code has {} parts, expected 4", parts.size()));
  ZTRY_WRAP(auto noisePub, key32(parts[1]), "noise key");
  ZTRY_WRAP(auto identityPub, key32(parts[2]), "identity key");
  ZTRY_WRAP(auto advSecret, key32(parts[3]), "adv secret");

  std::unique_lock lock(st_->mu);
  // sentRefs is empty until a device has registered, so a scan before that fails here, before
  // registrationConn is used.
  if (std::find(st_->sentRefs.begin(), st_->sentRefs.end(), parts[0]) == st_->sentRefs.end()) {
    return Error("QR code names a reference the service did not hand out");
  }
  auto session = svc_.WaitSession(st_->registrationConn, std::chrono::milliseconds(0));
  if (!session || session->Ended()) return Error("no device is waiting for a scan");

  // Leaves before a pending record, request id or device number is taken, so no answer can link a
  // device from this scan.
  if (st_->fault == PhoneFault::ScanWithoutMultidevice) {
    lock.unlock();
    return session->Send(nodes::IB({binary::Node("downgrade_webclient")}));
  }

  State::Pending p;
  p.reqID = fmt::format("pair-{}", ++st_->requestCounter);
  p.device = types::NewADJID(user_, 0, static_cast<std::uint8_t>(st_->nextDevice++));
  p.noisePub = noisePub;
  p.identityPub = identityPub;
  // Read after the increment above, so the index is one more than the device number: the first
  // scan gives device 1 key index 2. The handler expects this index back in "key-index".
  p.keyIndex = st_->nextDevice;

  proto::ADVDeviceIdentity details;
  details.set_rawid(0x5eed);
  details.set_timestamp(1765800000);
  details.set_keyindex(p.keyIndex);
  ZTRY(p.details, proto::Marshal(details));

  proto::ADVSignedDeviceIdentity account;
  account.set_details(std::string(AsChars(p.details)));
  auto accountKey = st_->identity.IdentityPublic();
  account.set_accountsignaturekey(accountKey.data(), accountKey.size());
  // Covers the device's identity key as well as the details, so the signature holds for this
  // device alone.
  auto signature = st_->identity.SignWithIdentity(Concat(Bytes{6, 0}, p.details, identityPub));
  // Flipping one bit after signing leaves the length right, so only the client's signature check
  // can notice it.
  if (st_->fault == PhoneFault::BadAccountSignature) signature[10] ^= 0x40;
  account.set_accountsignature(signature.data(), signature.size());
  ZTRY(auto accountBytes, proto::Marshal(account));

  proto::ADVSignedDeviceIdentityHMAC container;
  container.set_details(std::string(AsChars(accountBytes)));
  auto hmacKey = Bytes(advSecret.begin(), advSecret.end());
  // The container stays well formed and its HMAC is consistent, but under a key that differs from
  // the code's secret in one bit.
  if (st_->fault == PhoneFault::BadHMAC) hmacKey[0] ^= 1;
  auto mac = hmacSHA256(hmacKey, accountBytes);
  container.set_hmac(mac.data(), mac.size());
  ZTRY(auto containerBytes, proto::Marshal(container));
  // A truncated length prefix: no protobuf parser can read it.
  if (st_->fault == PhoneFault::UnparsableContainer) containerBytes = Bytes{0x0a, 0xff, 0x01};

  std::vector<binary::Node> children;
  children.emplace_back("device-identity", binary::AttrMap{}, binary::SharedBytes(std::move(containerBytes)));
  children.emplace_back("device", binary::AttrMap{{"jid", p.device}});
  children.emplace_back("platform", binary::AttrMap{{"name", st_->platform}});
  if (!st_->businessName.empty()) children.emplace_back("biz", binary::AttrMap{{"name", st_->businessName}});
  binary::Node success("iq", {{"from", types::ServerJID}, {"type", "set"}, {"id", p.reqID}, {"xmlns", "md"}},
                       std::vector<binary::Node>{binary::Node("pair-success", {}, std::move(children))});
  // Stored before the request is sent, since the answer may reach the handler before Send returns.
  st_->pending = std::move(p);
  // Drops a refusal left from an earlier scan, which WaitRefusal would otherwise report for this
  // one.
  st_->refusal.reset();
  lock.unlock();
  return session->Send(success);
}

std::optional<types::JID> Phone::WaitLinked(std::chrono::milliseconds timeout) {
  std::unique_lock lock(st_->mu);
  st_->changed.wait_for(lock, timeout, [&] { return st_->linked.has_value(); });
  // Taking the value clears it, so each link is reported once and a second call waits for a new
  // one. After a timeout there is nothing to take and the result is empty.
  return std::exchange(st_->linked, std::nullopt);
}

std::optional<std::pair<int, std::string>> Phone::WaitRefusal(std::chrono::milliseconds timeout) {
  std::unique_lock lock(st_->mu);
  st_->changed.wait_for(lock, timeout, [&] { return st_->refusal.has_value(); });
  return std::exchange(st_->refusal, std::nullopt);
}

}  // namespace zindle::fakewa
