/*
 * Links this device to an account through "iq" nodes from the server. A pair-device request is
 * acknowledged and becomes a QR event; a pair-success brings a signed identity, which
 * completePairing checks, countersigns and stores before handlePair sends the confirmation or an
 * error node. The two steps hang together through the device's keys: the QR text carries the
 * secret that later keys the HMAC and the identity key that both signatures cover, so those keys
 * must not change in between. Apart from the device, the state kept here is the pre-pair callback
 * under its mutex.
 */
#include "zindle/client/pairing/pair.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "zindle/binary/proto/def.pb.h"
#include "zindle/binary/proto/pb.h"
#include "zindle/store/address.h"
#include "zindle/util/keys/curve25519.h"

namespace zindle {

namespace {

// The prefixes of the two signed messages: the phone's account signature and ours.
constexpr std::uint8_t kAccountSignaturePrefix[] = {6, 0};
// The prefixes differ in their second byte, so a signature made for one message does not verify as
// the other.
constexpr std::uint8_t kDeviceSignaturePrefix[] = {6, 1};

// Joins four fields with commas. Base64 text has no comma, so the keys stay separable; `ref` goes
// in unchanged.
std::string makeQRData(const store::Device& device, std::string_view ref) {
  return fmt::format("{},{},{},{}", ref, Base64Encode(device.NoiseKey.Pub),
                     Base64Encode(device.IdentityKey.Pub), Base64Encode(device.AdvSecretKey));
}

// The signed message is {6, 0}, the details and our public identity key, so a signature made for
// another device's key fails. The verifying key comes from the same message, which is why
// completePairing checks the HMAC over it first.
bool verifyDeviceIdentityAccountSignature(const proto::ADVSignedDeviceIdentity& deviceIdentity,
                                          const keys::KeyPair& ikp) {
  // Both copies of the key, here and in completePairing, read a fixed 32 bytes and rely on this
  // size check.
  if (deviceIdentity.accountsignaturekey().size() != 32 || deviceIdentity.accountsignature().size() != 64) {
    return false;
  }
  curve25519::Key signatureKey;
  std::memcpy(signatureKey.data(), deviceIdentity.accountsignaturekey().data(), 32);
  auto message = Concat(kAccountSignaturePrefix, AsBytes(deviceIdentity.details()), ikp.Pub);
  return curve25519::Verify(signatureKey, message, AsBytes(deviceIdentity.accountsignature()));
}

// Unlike the account's signature, this one also covers the account signature key, so it must be
// made while that field is still set.
curve25519::Signature generateDeviceSignature(const proto::ADVSignedDeviceIdentity& deviceIdentity,
                                              const keys::KeyPair& ikp) {
  auto message = Concat(kDeviceSignaturePrefix, AsBytes(deviceIdentity.details()), ikp.Pub,
                        AsBytes(deviceIdentity.accountsignaturekey()));
  return curve25519::Sign(ikp.Priv, message);
}

// SHA-256 fills 32 bytes of the larger buffer, hence the view cut to `len`. The comparison takes
// constant time so that its duration does not tell how much of the MAC matched.
bool hmacMatches(ByteView key, ByteView data, ByteView mac) {
  std::uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len) ==
      nullptr) {
    return false;
  }
  return ConstantTimeEqual(ByteView(out, len), mac);
}

}  // namespace

Pairing::Pairing(std::shared_ptr<Core> core) : Part(std::move(core)) {}

// Kept out of the constructor because weak_from_this is empty until a shared_ptr owns the object.
// The handler holds a weak pointer: this object owns the core, so a strong one stored there would
// tie the two into a cycle.
void Pairing::install() {
  core_->setNodeHandler("iq", [weak = weak_from_this()](binary::Node node) -> Task<void> {
    if (auto self = weak.lock()) co_await self->handleIQ(std::move(node));
  });
}

Task<void> Pairing::handleIQ(binary::Node node) {
  auto self = shared_from_this();
  auto children = node.GetChildren();
  auto from = node.AttrGetter().OptionalJIDOrEmpty("from");
  // Both handlers take the first child without checking that there is one and rely on this test.
  // Other nodes are dropped without an answer.
  if (children.size() != 1 || from != types::ServerJID) co_return;
  if (children[0].Tag == "pair-device") {
    co_await handlePairDevice(std::move(node));
  } else if (children[0].Tag == "pair-success") {
    co_await handlePairSuccess(std::move(node));
  }
}

// handlePair copies the callback under the same lock, so a change does not touch a pairing that
// has already taken its copy. An empty callback means there is no local veto.
void Pairing::SetPrePairCallback(PrePairCallback callback) {
  std::lock_guard lock(prePairMu_);
  prePairCallback_ = std::move(callback);
}

Task<void> Pairing::handlePairDevice(binary::Node node) {
  auto self = shared_from_this();
  auto ag = node.AttrGetter();
  binary::Node ack(
      "iq", {{"to", ag.OptionalJIDOrEmpty("from")}, {"id", ag.OptionalString("id")}, {"type", "result"}});
  // A failed acknowledgement does not stop the pairing; the codes are still dispatched.
  if (auto st = co_await sendNode(std::move(ack)); !st) {
    log_->Warnf("Failed to send acknowledgement for pair-device request: {}", st.error());
  }
  auto device = Store();
  auto evt = std::make_shared<events::QR>();
  const auto& pairDevice = node.GetChildren().front();
  auto children = pairDevice.GetChildren();
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto& child = children[i];
    if (child.Tag != "ref") {
      log_->Warnf("pair-device node contains unexpected child tag {} at index {}", child.Tag, i);
      continue;
    }
    const auto* ref = child.ContentBytes();
    if (ref == nullptr) {
      log_->Warnf("pair-device node contains unexpected child content type {} at index {}",
                  binary::ContentKindName(child.Content), i);
      continue;
    }
    // The codes share the device's keys and differ only in `ref`: three usable refs give three
    // codes in the order received. Skipped children leave no gap, and with no usable ref the event
    // goes out with no codes.
    evt->Codes.push_back(makeQRData(*device, ref->AsChars()));
  }
  dispatchEvent(std::move(evt));
}

namespace {
// What a pairing success carries besides the identity container.
struct pairSuccessInfo {
  // Echoed in the confirmation or the error node, which is how the server matches it to its
  // request.
  std::string reqID;
  types::JID jid;
  std::string businessName;
  std::string platform;
};
}  // namespace

// Gathers the fields without judging them: missing attributes become empty values, and a missing
// identity goes on as empty bytes for completePairing to deal with. Everything is copied out of
// `node`, which ends with this coroutine while the spawned one goes on.
Task<void> Pairing::handlePairSuccess(binary::Node node) {
  auto self = shared_from_this();
  pairSuccessInfo info;
  info.reqID = node.AttrGetter().OptionalString("id");
  const auto& pairSuccess = node.GetChildren().front();
  auto [deviceIdentityNode, found] = pairSuccess.GetOptionalChildByTag("device-identity");
  Bytes deviceIdentity;
  if (const auto* b = deviceIdentityNode.ContentBytes(); found && b != nullptr) deviceIdentity = b->ToBytes();
  // A missing child leaves the walk at "pair-success" itself, which has none of these attributes.
  const auto& bizNode = pairSuccess.GetChildByTag("biz");
  const auto& deviceNode = pairSuccess.GetChildByTag("device");
  const auto& platformNode = pairSuccess.GetChildByTag("platform");
  info.businessName = bizNode.AttrGetter().OptionalString("name");
  info.jid = deviceNode.AttrGetter().OptionalJIDOrEmpty("jid");
  info.platform = platformNode.AttrGetter().OptionalString("name");

  // The pairing steps run on their own so the connection keeps being read meanwhile.
  auto run = [](std::shared_ptr<Pairing> core, Bytes identity, pairSuccessInfo in) -> Task<void> {
    auto st = co_await core->handlePair(std::move(identity), in.reqID, in.jid, in.businessName, in.platform);
    if (!st) {
      core->log_->Errorf("Failed to pair device: {}", st.error());
      // By now handlePair has sent any error node, which needs the connection still up. PairError
      // follows once the disconnect has returned.
      co_await core->core_->Disconnect();
      auto evt = std::make_shared<events::PairError>();
      evt->ID = in.jid;
      evt->BusinessName = in.businessName;
      evt->Platform = in.platform;
      evt->Error = st.error();
      core->dispatchEvent(std::move(evt));
      co_return;
    }
    core->log_->Infof("Successfully paired {}", core->getOwnID());
    auto evt = std::make_shared<events::PairSuccess>();
    evt->ID = in.jid;
    evt->BusinessName = in.businessName;
    evt->Platform = in.platform;
    core->dispatchEvent(std::move(evt));
  };
  // `run` captures nothing: the closure dies when this function returns, while its arguments live
  // in the spawned coroutine's own frame. Passing `self` there keeps the object alive until the
  // pairing ends.
  asio::co_spawn(ex_, run(self, std::move(deviceIdentity), std::move(info)), asio::detached);
  co_return;
}

// For example, 401 and "not-authorized" become an "error" child with that code and text, inside an
// "iq" of type "error" with the request's id. A failed send is only logged, since the caller
// already has the pairing error to return.
Task<void> Pairing::sendPairError(std::string id, int code, std::string text) {
  binary::Node node("iq", {{"to", types::ServerJID}, {"type", "error"}, {"id", std::move(id)}},
                    std::vector<binary::Node>{
                        binary::Node("error", {{"code", std::int64_t{code}}, {"text", std::move(text)}})});
  if (auto st = co_await sendNode(std::move(node)); !st)
    log_->Errorf("Failed to send pair error node: {}", st.error());
}

// Does the pairing without touching the network and returns the confirmation for the caller to
// send. The checks, the signing and the callback come first, so a refusal up to that point leaves
// `device` unchanged. On failure the returned Error is for the application, while `refusal` holds
// the code and text for the server.
Result<binary::Node> completePairing(store::Device& device, log::Logger& log, const PrePairCallback& prePair,
                                     ByteView deviceIdentityBytes, const std::string& reqID,
                                     const types::JID& jid, const std::string& businessName,
                                     const std::string& platform, pairRefusal& refusal) {
  // Each failing return below goes through here, so `refusal` is filled whenever no node comes
  // back.
  auto refuse = [&refusal](int code, const char* text, Error err) -> Result<binary::Node> {
    refusal = {code, text};
    return err;
  };

  proto::ADVSignedDeviceIdentityHMAC deviceIdentityContainer;
  if (auto st = proto::Unmarshal(deviceIdentityBytes, deviceIdentityContainer); !st) {
    return refuse(
        500, "internal-error",
        MakePairProtoError("failed to parse device identity container in pair success message", st.error()));
  }

  // The HMAC key is the secret shown in the QR text, so a match ties the container to someone who
  // has that code. It covers the raw details bytes and is checked before they are parsed.
  if (!hmacMatches(device.AdvSecretKey, AsBytes(deviceIdentityContainer.details()),
                   AsBytes(deviceIdentityContainer.hmac()))) {
    log.Warnf("Invalid HMAC from pair success message");
    return refuse(401, "not-authorized", ErrPairInvalidDeviceIdentityHMAC);
  }

  proto::ADVSignedDeviceIdentity deviceIdentity;
  if (auto st = proto::Unmarshal(AsBytes(deviceIdentityContainer.details()), deviceIdentity); !st) {
    return refuse(
        500, "internal-error",
        MakePairProtoError("failed to parse signed device identity in pair success message", st.error()));
  }

  if (!verifyDeviceIdentityAccountSignature(deviceIdentity, device.IdentityKey)) {
    return refuse(401, "not-authorized", ErrPairInvalidDeviceSignature);
  }

  auto deviceSignature = generateDeviceSignature(deviceIdentity, device.IdentityKey);
  deviceIdentity.set_devicesignature(deviceSignature.data(), deviceSignature.size());

  // Only the key index is needed from these details, but they are parsed now so that a failure
  // comes before the device is changed.
  proto::ADVDeviceIdentity deviceIdentityDetails;
  if (auto st = proto::Unmarshal(AsBytes(deviceIdentity.details()), deviceIdentityDetails); !st) {
    return refuse(
        500, "internal-error",
        MakePairProtoError("failed to parse device identity details in pair success message", st.error()));
  }

  // Runs after the signatures have passed and before anything is stored, so a false answer leaves
  // nothing to undo.
  if (prePair && !prePair(jid, platform, businessName)) {
    return refuse(500, "internal-error", ErrPairRejectedLocally);
  }

  // This copy still has the account signature key; the field is cleared below only for the
  // identity that is sent back.
  device.SetAccount(std::make_shared<proto::ADVSignedDeviceIdentity>(deviceIdentity));

  // The account's key is stored under device 0: a jid with device 12 gives the same address with
  // 0, while SetID below keeps the 12.
  auto mainDeviceJID = jid;
  mainDeviceJID.Device = 0;
  curve25519::Key mainDeviceIdentity{};
  // Checked above to be 32 bytes.
  std::memcpy(mainDeviceIdentity.data(), deviceIdentity.accountsignaturekey().data(), 32);

  deviceIdentity.clear_accountsignaturekey();
  auto selfSignedDeviceIdentity = proto::Marshal(deviceIdentity);
  if (!selfSignedDeviceIdentity) {
    return refuse(500, "internal-error",
                  MakePairProtoError("failed to marshal self-signed device identity",
                                     std::move(selfSignedDeviceIdentity).error()));
  }

  // Set before Save so that the stored row carries these values.
  device.SetID(jid);
  device.SetBusinessName(businessName);
  device.SetPlatform(platform);
  // The device row and the main device's identity are written together: a failure of either
  // leaves neither, so the device is never linked without the key its peers are checked against.
  std::optional<Error> saveErr, identityErr;
  auto saved = device.Atomically([&]() -> Status {
    if (auto st = device.Save(); !st) {
      saveErr = st.error();
      return st;
    }
    if (auto st = device.Identities->PutIdentity(store::AddressText(mainDeviceJID), mainDeviceIdentity);
        !st) {
      identityErr = st.error();
      return st;
    }
    return Ok();
  });
  // The transaction takes back only what was stored; the values set on the device in memory are
  // left to Unpair.
  if (!saved) {
    device.Unpair();
    if (identityErr) {
      return refuse(500, "internal-error",
                    MakePairDatabaseError("failed to store main device identity", *identityErr));
    }
    // When neither step recorded an error, the transaction itself failed, and its own error is
    // reported.
    return refuse(500, "internal-error",
                  MakePairDatabaseError("failed to save device store", saveErr.value_or(saved.error())));
  }

  auto keyIndex = static_cast<std::uint64_t>(deviceIdentityDetails.keyindex());
  return binary::Node("iq", {{"to", types::ServerJID}, {"type", "result"}, {"id", reqID}},
                      std::vector<binary::Node>{
                          binary::Node("pair-device-sign", {},
                                       std::vector<binary::Node>{binary::Node(
                                           "device-identity", {{"key-index", keyIndex}},
                                           binary::SharedBytes(std::move(*selfSignedDeviceIdentity)))})});
}

Task<Status> Pairing::handlePair(Bytes deviceIdentity, std::string reqID, types::JID jid,
                                 std::string businessName, std::string platform) {
  auto self = shared_from_this();
  auto device = Store();
  PrePairCallback prePair;
  {
    // The lock is released before the callback runs, so a callback may call SetPrePairCallback
    // without deadlocking.
    std::lock_guard lock(prePairMu_);
    prePair = prePairCallback_;
  }
  pairRefusal refusal;
  auto confirm =
      completePairing(*device, *log_, prePair, deviceIdentity, reqID, jid, businessName, platform, refusal);
  if (!confirm) {
    co_await sendPairError(reqID, refusal.Code, refusal.Text);
    co_return confirm.error();
  }

  // Comes before the send because the server may close the connection as soon as it has the
  // confirmation, perhaps before this coroutine resumes.
  core_->expectDisconnect();
  if (auto st = co_await sendNode(std::move(*confirm)); !st) {
    // completePairing has already stored the device, so an unsent confirmation means deleting it
    // again. The device in memory is unpaired only once the delete has worked, which keeps the two
    // in step.
    if (auto del = device->Delete(); !del) {
      log_->Warnf("Failed to delete device after failed pairing confirmation: {}", del.error());
    } else {
      device->Unpair();
    }
    co_return wrap(st.error(), "failed to send pairing confirmation");
  }
  co_return Ok();
}

}  // namespace zindle
