/*
 * Converts prekeys between their stored form and the service's nodes, and keeps the server's stock
 * of this device's keys filled. After a login checkAfterLogin compares the local and server counts
 * and, when either is low, has uploadPreKeys take a batch from the store, send it and mark it only
 * once the server has answered. In the other direction fetchPreKeys requests other devices' keys
 * and turns each answer into a bundle or an error. A lock serialises uploads and covers the time
 * of the last good one.
 */
#include "zindle/client/pairing/prekeys.h"

#include <algorithm>
#include <climits>

namespace zindle {

namespace {

constexpr Clock::Duration preKeyUploadWindow = 10min;
// Key type of Curve25519 public keys in the Signal protocol.
constexpr std::uint8_t djbKeyType = 0x05;

binary::Node bytesNode(std::string tag, ByteView data) {
  return binary::Node(std::move(tag), {}, binary::SharedBytes::Copy(data));
}

// The byte content of `parent`'s child `tag`: nullptr and an error when the child is missing or
// holds something else. `what` starts the texts ("prekey ID"), `tagName` names the element in
// the missing-child text ("ID").
struct BytesChild {
  // Refers to bytes held by the parent node, so it must not outlive that node. Null exactly when
  // `err` is set.
  const binary::SharedBytes* bytes = nullptr;
  std::optional<Error> err;
};
BytesChild bytesChild(const binary::Node& parent, std::string_view tag, std::string_view tagName,
                      std::string_view what, std::size_t want) {
  auto [child, found] = parent.GetOptionalChildByTag(tag);
  if (!found) return {nullptr, Error(fmt::format("prekey node doesn't contain {} tag", tagName))};
  const auto* b = child.ContentBytes();
  if (b == nullptr) {
    return {nullptr, Error(fmt::format("{} has unexpected content ({})", what,
                                       binary::ContentKindName(child.Content)))};
  }
  // The exact length is settled here because the callers copy into fixed-size arrays without a
  // bounds check of their own.
  if (b->size() != want) {
    return {nullptr,
            Error(fmt::format("{} has unexpected number of bytes ({}, expected {})", what, b->size(), want))};
  }
  return {b, std::nullopt};
}

// `tag` of `parent`, or an empty node when there is none (GetChildByTag would give the parent).
const binary::Node& childOrEmpty(const binary::Node& parent, std::string_view tag) {
  // Static because the function returns a reference: the result is either inside `parent` or this
  // shared node, so a caller must keep `parent` alive.
  static const binary::Node empty;
  auto [child, found] = parent.GetOptionalChildByTag(tag);
  return found ? child : empty;
}

// The first byte ends up highest: 01 02 03 gives 0x010203, or 66051. More than four bytes would
// push the leading ones out, so callers check the length first.
std::uint32_t readBigEndian(ByteView b) {
  std::uint32_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

}  // namespace

binary::Node preKeyToNode(const keys::PreKey& key) {
  // Only the low 24 bits of the number travel.
  const std::uint8_t id[3] = {static_cast<std::uint8_t>(key.KeyID >> 16),
                              static_cast<std::uint8_t>(key.KeyID >> 8),
                              static_cast<std::uint8_t>(key.KeyID)};
  // A number such as 0x01020304 is sent as 02 03 04, so nodeToPreKey on the other end would read
  // back 0x020304.
  std::vector<binary::Node> children;
  children.reserve(3);
  children.push_back(bytesNode("id", id));
  children.push_back(bytesNode("value", key.Pub()));
  // The signature alone decides the tag; nodeToPreKey relies on the same split when it looks for a
  // signature under "skey" only.
  if (key.Signature) {
    children.push_back(bytesNode("signature", *key.Signature));
    return binary::Node("skey", {}, std::move(children));
  }
  return binary::Node("key", {}, std::move(children));
}

std::vector<binary::Node> preKeysToNodes(std::span<const keys::PreKey> keys) {
  std::vector<binary::Node> nodes;
  nodes.reserve(keys.size());
  for (const auto& k : keys) nodes.push_back(preKeyToNode(k));
  return nodes;
}

Result<keys::PreKey> nodeToPreKey(const binary::Node& node) {
  // Only the public half is filled in below; the private half is left as constructed, so the
  // result cannot be used as a key pair of our own.
  keys::PreKey key;
  auto id = bytesChild(node, "id", "ID", "prekey ID", 3);
  if (id.err) return *id.err;
  key.KeyID = readBigEndian(id.bytes->View());
  auto value = bytesChild(node, "value", "value", "prekey value", 32);
  if (value.err) return *value.err;
  std::ranges::copy(value.bytes->View(), key.KeyPair.Pub.begin());
  // A plain "key" may carry a signature too; only "skey" is read for one.
  if (node.Tag == "skey") {
    auto sig = bytesChild(node, "signature", "signature", "prekey signature", 64);
    if (sig.err) return *sig.err;
    // The optional must hold an array before the copy can write into it.
    key.Signature.emplace();
    std::ranges::copy(sig.bytes->View(), key.Signature->begin());
  }
  return key;
}

Result<signal::PreKeyBundle> nodeToPreKeyBundle(std::uint32_t deviceID, const binary::Node& user) {
  // Checked first, so that a refusal by the service is reported with its own text and not as a
  // missing registration ID.
  if (auto [errNode, found] = user.GetOptionalChildByTag("error"); found) {
    return Error(fmt::format("got error getting prekeys: {}", errNode.XMLString()));
  }
  const auto* reg = childOrEmpty(user, "registration").ContentBytes();
  if (reg == nullptr || reg->size() != 4) return Error("invalid registration ID in prekey response");

  // The keys may sit inside a "keys" element or directly under the user; the registration ID is
  // read from the user in both cases.
  auto [keysNode, hasKeys] = user.GetOptionalChildByTag("keys");
  const binary::Node& holder = hasKeys ? keysNode : user;

  const auto* identity = childOrEmpty(holder, "identity").ContentBytes();
  if (identity == nullptr || identity->size() != 32) return Error("invalid identity key in prekey response");

  // A user without a one-time key gets no bundle: the empty fallback has no "id" child, so
  // nodeToPreKey fails and its error is wrapped here.
  auto preKey = nodeToPreKey(childOrEmpty(holder, "key"));
  if (!preKey) return wrap(preKey.error(), "invalid prekey in prekey response");
  auto signedPreKey = nodeToPreKey(childOrEmpty(holder, "skey"));
  if (!signedPreKey) return wrap(signedPreKey.error(), "invalid signed prekey in prekey response");
  // Holds whenever the element was tagged "skey"; an empty fallback fails above.
  if (!signedPreKey->Signature) return Error("invalid signed prekey in prekey response");

  signal::PreKeyBundle b;
  b.RegistrationID = readBigEndian(reg->View());
  b.DeviceID = deviceID;
  b.PreKeyID = preKey->KeyID;
  b.PreKeyPublic = preKey->Pub();
  b.SignedPreKeyID = signedPreKey->KeyID;
  b.SignedPreKeyPublic = signedPreKey->Pub();
  b.SignedPreKeySignature = *signedPreKey->Signature;
  std::ranges::copy(identity->View(), b.IdentityKey.begin());
  return b;
}

std::vector<binary::Node> preKeyUploadContent(std::uint32_t registrationID,
                                              const curve25519::Key& identityPub,
                                              const keys::PreKey& signedPreKey,
                                              std::span<const keys::PreKey> batch) {
  // Big-endian over four bytes, the layout nodeToPreKeyBundle reads back: 0x12345678 becomes 12 34
  // 56 78.
  const std::uint8_t reg[4] = {
      static_cast<std::uint8_t>(registrationID >> 24), static_cast<std::uint8_t>(registrationID >> 16),
      static_cast<std::uint8_t>(registrationID >> 8), static_cast<std::uint8_t>(registrationID)};
  const std::uint8_t type[1] = {djbKeyType};
  std::vector<binary::Node> content;
  content.reserve(5);
  content.push_back(bytesNode("registration", reg));
  content.push_back(bytesNode("type", type));
  content.push_back(bytesNode("identity", identityPub));
  content.emplace_back("list", binary::AttrMap{}, preKeysToNodes(batch));
  // `signedPreKey` must carry its signature; without one preKeyToNode would produce a plain "key"
  // here.
  content.push_back(preKeyToNode(signedPreKey));
  return content;
}

PreKeys::PreKeys(std::shared_ptr<Core> core) : Part(std::move(core)), uploadPreKeysLock_(ex_) {}

void PreKeys::install() {
  // The step holds a weak pointer so that the core does not keep this object alive. For the same
  // reason install cannot run from the constructor: weak_from_this is empty until a shared_ptr
  // owns the object.
  core_->addLoginStep([weak = weak_from_this()]() -> Task<void> {
    if (auto self = weak.lock()) co_await self->checkAfterLogin();
  });
}

Task<void> PreKeys::checkAfterLogin() {
  // Keeps the object alive while the coroutine is suspended; the other coroutines here do the
  // same.
  auto self = shared_from_this();
  if (auto device = Store(); !device->PreKeys) {
    log_->Errorf("Failed to get number of prekeys in database: {}", store::ErrStoresNotAttached);
  } else if (auto dbCount = device->PreKeys->UploadedPreKeyCount(); !dbCount) {
    log_->Errorf("Failed to get number of prekeys in database: {}", dbCount.error());
  } else if (auto serverCount = co_await getServerPreKeyCount(); !serverCount) {
    log_->Warnf("Failed to get number of prekeys on server: {}", serverCount.error());
  } else {
    log_->Debugf("Database has {} prekeys, server says we have {}", *dbCount, *serverCount);
    // Either side being low is enough: with 50 keys on the server but 3 counted as uploaded
    // locally, a batch still goes out.
    if (*serverCount < MinPreKeyCount || *dbCount < MinPreKeyCount) {
      co_await uploadPreKeys();
      if (auto after = co_await getServerPreKeyCount(); after) {
        log_->Debugf("Prekey count after upload: {}", *after);
      } else {
        log_->Warnf("Failed to get number of prekeys on server: {}", after.error());
      }
    }
  }
}

Task<Result<int>> PreKeys::getServerPreKeyCount() {
  auto self = shared_from_this();
  InfoQuery q{.Namespace = "encrypt",
              .Type = "get",
              .To = types::ServerJID,
              .Content = std::vector<binary::Node>{binary::Node("count")}};
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return wrap(resp.error(), "failed to get prekey count on server");
  // A reply without "count" yields the empty node, not the reply itself, so attributes of the
  // reply cannot be mistaken for the count.
  auto ag = childOrEmpty(*resp, "count").AttrGetter();
  auto value = ag.Int("value");
  if (auto err = ag.Error()) co_return *err;
  // A value outside the range of int is pinned to its end instead of wrapping: 5000000000 becomes
  // 2147483647, which still compares as plenty.
  co_return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

Task<void> PreKeys::uploadPreKeys() {
  auto self = shared_from_this();
  // Held until the coroutine ends, across both requests. A second caller therefore waits, then
  // sees the time set by the first and takes the check below.
  auto guard = co_await uploadPreKeysLock_.Lock();

  // Right after an upload, a second request (a login and a low-count notification racing) most
  // likely finds the server already refilled.
  if (lastPreKeyUpload_ && *lastPreKeyUpload_ + preKeyUploadWindow > clock_->Now()) {
    // A failed count reads as 0: the upload goes on.
    auto count = co_await getServerPreKeyCount();
    // An upload 9 minutes after the last one is dropped if the server has 50 keys or more, but
    // goes ahead at 49. From 10 minutes on the server is not asked at all.
    if (count && *count >= WantedPreKeyCount) {
      log_->Debugf("Canceling prekey upload request due to likely race condition");
      co_return;
    }
  }

  // The same device object serves the whole upload, so the keys are marked in the store they were
  // taken from.
  auto device = Store();
  Result<std::vector<keys::PreKey>> batch = store::ErrStoresNotAttached;
  if (device->PreKeys)
    batch = device->PreKeys->GetOrGenPreKeys(static_cast<std::uint32_t>(WantedPreKeyCount));
  if (!batch) {
    log_->Errorf("Failed to get prekeys to upload: {}", batch.error());
    co_return;
  }
  log_->Infof("Uploading {} new prekeys to server", batch->size());

  InfoQuery q{.Namespace = "encrypt",
              .Type = "set",
              .To = types::ServerJID,
              .Content = preKeyUploadContent(device->RegistrationID, device->IdentityKey.Pub,
                                             device->SignedPreKey, *batch)};
  // On failure neither the marking nor the time below is reached, so the next attempt is not held
  // back by the window.
  if (auto resp = co_await sendIQ(std::move(q)); !resp) {
    log_->Errorf("Failed to send request to upload prekeys: {}", resp.error());
    co_return;
  }
  log_->Debugf("Got response to uploading prekeys");
  // back() is undefined on an empty vector. The store is given just the number of the last key
  // sent.
  if (!batch->empty()) {
    if (auto st = device->PreKeys->MarkPreKeysAsUploaded(batch->back().KeyID); !st) {
      log_->Warnf("Failed to mark prekeys as uploaded: {}", st.error());
    }
  }
  // Set even if marking failed, since the server has answered the upload by then.
  lastPreKeyUpload_ = clock_->Now();
}

Task<Result<PreKeyRespMap>> PreKeys::fetchPreKeys(CancelTokenPtr ctx, std::vector<types::JID> users) {
  auto self = shared_from_this();
  std::vector<binary::Node> requests;
  requests.reserve(users.size());
  for (auto& jid : users) {
    requests.emplace_back("user", binary::AttrMap{{"jid", std::move(jid)}, {"reason", "identity"}});
  }
  InfoQuery q{.Namespace = "encrypt",
              .Type = "get",
              .To = types::ServerJID,
              .Content = std::vector<binary::Node>{binary::Node("key", {}, std::move(requests))},
              .Context = std::move(ctx)};
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return wrap(resp.error(), "failed to send prekey request");
  if (resp->GetChildren().empty()) co_return Error("got empty response to prekey request");

  PreKeyRespMap out;
  // A reply that has children but no "list" gives an empty map, not an error.
  for (const auto& child : childOrEmpty(*resp, "list").GetChildren()) {
    if (child.Tag != "user") continue;
    auto ag = child.AttrGetter();
    auto jid = ag.JID("jid");
    if (auto err = ag.Error()) {
      // Nothing to file the answer under.
      log_->Warnf("Ignoring prekey response without a usable jid: {}", *err);
      continue;
    }
    jid.AD = true;
    // Must come before the insert, which moves `jid` away. A bad bundle is stored as that device's
    // error and leaves the others usable; if a JID occurs twice, the later answer replaces the
    // earlier.
    auto bundle = nodeToPreKeyBundle(jid.Device, child);
    out.insert_or_assign(std::move(jid), std::move(bundle));
  }
  co_return out;
}

}  // namespace zindle
