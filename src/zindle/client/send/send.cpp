/*
 * Encrypts and sends one message at a time and reports how the server answered. SendMessage takes
 * the send lock, registers for the acknowledgement, remembers the message for retry receipts and
 * picks a path by the recipient's server. A direct message is encrypted in full for each device,
 * while a group message is encrypted once with a sender key and only that key goes out pairwise;
 * both build their stanza in prepareMessageNode. A peer message goes to a single device without
 * that step. Each path returns the frame it sent, so that SendMessage can have it sent again if
 * the connection drops before the answer.
 */
#include "zindle/client/send/send.h"

#include <openssl/sha.h>

#include <algorithm>

#include "zindle/binary/proto/def.pb.h"
#include "zindle/signal/errors.h"
#include "zindle/signal/group.h"
#include "zindle/signal/session.h"

// One message out: the stanza, its per-device encryption and the wait for the acknowledgement.
namespace zindle {

namespace {

using steady = std::chrono::steady_clock;

std::chrono::nanoseconds since(steady::time_point start) { return steady::now() - start; }

signal::ProtocolAddress signalAddress(const types::JID& jid) {
  auto a = jid.SignalAddress();
  return {std::move(a.Name), a.DeviceID};
}

// The message a wrapper (view-once, ephemeral, document with caption) carries, else `m` itself.
const proto::Message& unwrapped(const proto::Message& m) {
  // Takes off a single layer and does not look for another wrapper inside it.
  if (m.has_viewoncemessage()) return m.viewoncemessage().message();
  if (m.has_viewoncemessagev2()) return m.viewoncemessagev2().message();
  if (m.has_ephemeralmessage()) return m.ephemeralmessage().message();
  if (m.has_documentwithcaptionmessage()) return m.documentwithcaptionmessage().message();
  return m;
}

// Differs from unwrapped() in leaving a document with caption as it is.
const proto::Message& unwrappedForButtons(const proto::Message& m) {
  if (m.has_viewoncemessage()) return m.viewoncemessage().message();
  if (m.has_viewoncemessagev2()) return m.viewoncemessagev2().message();
  if (m.has_ephemeralmessage()) return m.ephemeralmessage().message();
  return m;
}

std::string_view listTypeName(proto::ListMessage_ListType t) {
  switch (t) {
    case proto::ListMessage_ListType_SINGLE_SELECT:
      return "single_select";
    case proto::ListMessage_ListType_PRODUCT_LIST:
      return "product_list";
    default:
      return "unknown";
  }
}

// Accompanies stanzas in which at least one copy is a prekey message. Without an account the node
// is still built, with empty content.
binary::Node makeDeviceIdentityNode(const store::Device& device) {
  std::string data;
  if (auto account = device.Account()) account->SerializeToString(&data);
  return binary::Node("device-identity", {}, binary::SharedBytes(Bytes(data.begin(), data.end())));
}

}  // namespace

// ---- message classification ----------------------------------------------------------------

std::string getMediaTypeFromMessage(const proto::Message& message) {
  // The first match decides, so the order of the tests matters. An empty result means that the
  // message is not media.
  const auto& m = unwrapped(message);
  // Extended text counts as a link only when it has a title; without one it falls through and,
  // with nothing else set, stays plain text.
  if (m.has_extendedtextmessage() && m.extendedtextmessage().has_title()) return "url";
  if (m.has_imagemessage()) return "image";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_documentmessage()) return "document";
  if (m.has_audiomessage()) return m.audiomessage().ptt() ? "ptt" : "audio";
  if (m.has_videomessage()) return m.videomessage().gifplayback() ? "gif" : "video";
  if (m.has_contactmessage()) return "vcard";
  if (m.has_contactsarraymessage()) return "contact_array";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_ordermessage()) return "order";
  if (m.has_productmessage()) return "product";
  if (m.has_interactiveresponsemessage()) return "native_flow_response";
  return {};
}

std::string getTypeFromMessage(const proto::Message& message) {
  const auto& m = unwrapped(message);
  if (m.has_reactionmessage()) return "reaction";
  if (m.has_pollcreationmessage() || m.has_pollupdatemessage()) return "poll";
  // Anything getMediaTypeFromMessage names counts as media, so a list or a buttons response gives
  // "media" too. Reactions and polls are tested before this and keep their own type.
  if (!getMediaTypeFromMessage(m).empty()) return "media";
  return "text";
}

std::string getEditAttribute(const proto::Message& message) {
  // An edit may come inside an editedMessage wrapper, in which case the inner message decides.
  const auto& m = message.has_editedmessage() ? message.editedmessage().message() : message;
  if (m.has_protocolmessage() && m.protocolmessage().has_key()) {
    const auto& pm = m.protocolmessage();
    // Revoking our own message and revoking someone else's get different values; the key of the
    // revoked message tells which it is.
    if (pm.type() == proto::ProtocolMessage_Type_REVOKE) return pm.key().fromme() ? "7" : "8";
    if (pm.type() == proto::ProtocolMessage_Type_MESSAGE_EDIT && pm.has_editedmessage()) return "1";
    // A protocol message with a key ends here even when neither case fits, so the tests below do
    // not see it.
    return {};
  }
  // A reaction with empty text takes back an earlier one, so it gets the same value as revoking
  // our own message.
  if (m.has_reactionmessage() && m.reactionmessage().text().empty()) return "7";
  if (m.has_keepinchatmessage() && m.keepinchatmessage().key().fromme() &&
      m.keepinchatmessage().keeptype() == proto::UNDO_KEEP_FOR_ALL) {
    return "7";
  }
  return {};
}

std::string getButtonTypeFromMessage(const proto::Message& message) {
  const auto& m = unwrappedForButtons(message);
  if (m.has_buttonsmessage()) return "buttons";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_interactiveresponsemessage()) return "interactive_response";
  return {};
}

binary::AttrMap getButtonAttributes(const proto::Message& message) {
  const auto& m = unwrappedForButtons(message);
  // Only a list carries attributes on its button node. The other kinds that
  // getButtonTypeFromMessage names get an empty map.
  if (m.has_templatemessage() || !m.has_listmessage()) return {};
  return binary::AttrMap{{"v", "2"}, {"type", listTypeName(m.listmessage().listtype())}};
}

Bytes padMessage(ByteView plaintext) {
  std::uint8_t b = 0;
  curve25519::RandomBytes(std::span(&b, 1));
  // Keeps the low four bits, which gives 0 to 15, and turns 0 into 15, so there is always at least
  // one byte of padding. Without any, unpadMessage would take the last byte of the message itself
  // for the padding length. A random byte 0x53 gives n = 3, and 68 69 becomes 68 69 03 03 03.
  std::uint8_t n = b & 0x0F;
  if (n == 0) n = 0x0F;
  Bytes out;
  out.reserve(plaintext.size() + n);
  out.assign(plaintext.begin(), plaintext.end());
  // The first `n` is the count and the second the value, which is what unpadMessage checks for.
  out.insert(out.end(), n, n);
  return out;
}

// ---- recent messages, for retry receipts ----------------------------------------------------

Sender::Sender(std::shared_ptr<Core> core, std::shared_ptr<Lookup> lookup, std::shared_ptr<PreKeys> prekeys)
    : Part(std::move(core)),
      lookup_(std::move(lookup)),
      prekeys_(std::move(prekeys)),
      messageSendLock_(ex_) {}

void Sender::addRecentMessage(const types::JID& to, const types::MessageID& id,
                              std::shared_ptr<const proto::Message> message) {
  // The list is a ring that remembers insertion order and the map gives lookup by recipient and
  // ID. The slot at the pointer holds the oldest key, so its map entry is removed before the slot
  // is reused.
  auto& slot = recentMessagesList_[recentMessagesPtr_];
  if (!slot.ID.empty()) recentMessagesMap_.erase(slot);
  recentMessageKey key{to, id};
  // The map copies the key, so this has to come before the key is moved into the slot.
  recentMessagesMap_.insert_or_assign(key, std::move(message));
  slot = std::move(key);
  recentMessagesPtr_ = (recentMessagesPtr_ + 1) % recentMessagesSize;
}

std::shared_ptr<const proto::Message> Sender::getRecentMessage(const types::JID& to,
                                                               const types::MessageID& id) const {
  // Null means that the message was never recorded or has been pushed out of the ring. A returned
  // pointer stays valid even if the entry is evicted later.
  auto it = recentMessagesMap_.find(recentMessageKey{to, id});
  return it == recentMessagesMap_.end() ? nullptr : it->second;
}

// ---- encryption -----------------------------------------------------------------------------

void Sender::clearUntrustedIdentity(const types::JID& device) {
  auto store = Store();
  const auto address = device.SignalAddress().String();
  // Starts as an error so that a missing store is logged just like a failed delete. Neither
  // failure stops the function, and the callers go on to their second try regardless.
  Status st = store::ErrStoresNotAttached;
  if (store->Identities) st = store->Identities->DeleteIdentity(address);
  if (!st) log_->Warnf("Failed to delete untrusted identity of {} from store: {}", address, st.error());
  st = store::ErrStoresNotAttached;
  // The session goes too, because it was set up with the identity that is being dropped.
  if (store->Sessions) st = store->Sessions->DeleteSession(address);
  if (!st)
    log_->Warnf("Failed to delete session with {} (untrusted identity) from store: {}", address, st.error());
  auto ev = std::make_shared<events::IdentityChange>();
  ev->JID = device;
  ev->Timestamp = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ev->Implicit = true;
  dispatchEvent(std::move(ev));
}

// Encrypts for one device and returns the "enc" node together with whether it is a prekey message,
// in which case the stanza also needs our device identity. A bundle starts a new session; without
// one an existing session is required.
Result<std::pair<binary::Node, bool>> Sender::encryptMessageForDevice(ByteView plaintext,
                                                                      const types::JID& to,
                                                                      const signal::PreKeyBundle* bundle,
                                                                      const binary::AttrMap& extraAttrs) {
  auto device = Store();
  const auto address = signalAddress(to);
  if (bundle != nullptr) {
    log_->Debugf("Processing prekey bundle for {}", to);
    auto st = signal::SessionBuilder(device->SignalStores(), address).ProcessBundle(*bundle);
    // Where automatic trust is on, a changed identity is cleared and the bundle processed once
    // more. The second result stands, whatever it is.
    if (!st && is(st.error(), signal::ErrUntrustedIdentity) && core_->autoTrustIdentity()) {
      log_->Warnf(
          "Got {} error while trying to process prekey bundle for {}, clearing stored identity and retrying",
          st.error(), to);
      clearUntrustedIdentity(to);
      st = signal::SessionBuilder(device->SignalStores(), address).ProcessBundle(*bundle);
    }
    if (!st) return wrap(st.error(), "failed to process prekey bundle");
  } else if (!device->ContainsSession(address)) {
    // encryptMessageForDevices looks for exactly this error to collect the devices that need a
    // bundle, so it must not be wrapped or replaced on the way.
    return ErrNoSession;
  }
  // The padding is added here, once per device, so copies of one plaintext can differ in length.
  auto ciphertext = signal::SessionCipher(device->SignalStores(), address).Encrypt(padMessage(plaintext));
  if (!ciphertext) return wrap(ciphertext.error(), "cipher encryption failed");
  const bool preKey = ciphertext->Type == signal::CiphertextMessage::Kind::PreKey;
  binary::AttrMap attrs{{"v", "2"}, {"type", std::string(ciphertext->EncType())}};
  // Extra attributes replace "v" or "type" if they use the same name.
  for (const auto& [k, v] : extraAttrs) attrs.insert_or_assign(k, v);
  return std::pair{
      binary::Node("enc", std::move(attrs), binary::SharedBytes(std::move(ciphertext->Serialized))), preKey};
}

// The "to" node names the device each copy is for inside "participants". sendPeerMessage has only
// one target and uses the bare "enc" node instead.
Result<std::pair<binary::Node, bool>> Sender::encryptMessageForDeviceAndWrap(
    ByteView plaintext, const types::JID& to, const signal::PreKeyBundle* bundle,
    const binary::AttrMap& extraAttrs) {
  auto enc = encryptMessageForDevice(plaintext, to, bundle, extraAttrs);
  if (!enc) return enc.error();
  return std::pair{
      binary::Node("to", binary::AttrMap{{"jid", to}}, std::vector<binary::Node>{std::move(enc->first)}),
      enc->second};
}

Task<std::pair<std::vector<binary::Node>, bool>> Sender::encryptMessageForDevices(
    CancelTokenPtr ctx, std::vector<types::JID> devices, types::JID own, types::MessageID id, Bytes plaintext,
    std::optional<Bytes> dsmPlaintext, binary::AttrMap extraAttrs) {
  // Keeps the Sender alive across the prekey fetch. The parameters are taken by value for the same
  // reason: the coroutine must own them while it is suspended.
  auto self = shared_from_this();
  std::vector<binary::Node> out;
  out.reserve(devices.size());
  bool anyPreKey = false;
  std::vector<types::JID> retry;

  // Our own other devices get the copy that says whom the message was for; the sending device
  // gets nothing.
  auto plaintextFor = [&](const types::JID& d) -> const Bytes* {
    // Only direct messages come with such a copy. A group send passes none, and every device in
    // the list gets the same sender key message.
    if (dsmPlaintext && d.User == own.User) {
      if (d.Device == own.Device) return nullptr;
      return &*dsmPlaintext;
    }
    return &plaintext;
  };

  // Each pass stores its sessions in one transaction: one disk sync instead of several per
  // device, and no copy goes out whose session state was not saved.
  auto device = Store();
  auto atomically = [&](const char* pass, const std::function<void()>& body) {
    // Marks where this pass begins, so that a failed save removes its nodes alone. If the first
    // pass made five and the second adds two but cannot be saved, the list goes back to five.
    const auto before = out.size();
    auto st = device->Atomically([&]() -> Status {
      body();
      return Ok();
    });
    if (!st) {
      log_->Errorf("Failed to save the sessions of {} ({}): {}", id, pass, st.error());
      out.resize(before);
    }
  };

  atomically("first pass", [&] {
    for (const auto& d : devices) {
      const auto* pt = plaintextFor(d);
      if (pt == nullptr) continue;
      auto r = encryptMessageForDeviceAndWrap(*pt, d, nullptr, extraAttrs);
      if (r) {
        anyPreKey = anyPreKey || r->second;
        out.push_back(std::move(r->first));
      } else if (is(r.error(), ErrNoSession)) {
        // Only a missing session earns a second try with a bundle. Any other error is logged and
        // leaves out that one device, so the rest still get the message.
        retry.push_back(d);
      } else {
        log_->Warnf("Failed to encrypt {} for {}: {}", id, d, r.error());
      }
    }
  });
  if (retry.empty()) co_return std::pair{std::move(out), anyPreKey};

  // Sits between the two transactions because their bodies are plain callbacks and cannot suspend
  // for a network request. Asking for all missing devices together also takes only one call.
  auto bundles = co_await prekeys_->fetchPreKeys(std::move(ctx), retry);
  if (!bundles) {
    log_->Warnf("Failed to fetch prekeys for {} to retry encryption: {}", fmt::join(retry, ", "),
                bundles.error());
    // The copies from the first pass are still sent; only the devices without a session miss out.
    co_return std::pair{std::move(out), anyPreKey};
  }
  atomically("second pass", [&] {
    for (const auto& d : retry) {
      auto it = bundles->find(d);
      if (it == bundles->end()) {
        log_->Warnf("Failed to fetch prekey for {}: {}", d, "no prekey bundle in response");
        continue;
      }
      if (!it->second) {
        log_->Warnf("Failed to fetch prekey for {}: {}", d, it->second.error());
        continue;
      }
      // The pointer cannot be null here: a device enters `retry` only after the first pass has
      // found a plaintext for it.
      auto r = encryptMessageForDeviceAndWrap(*plaintextFor(d), d, &*it->second, extraAttrs);
      if (!r) {
        log_->Warnf("Failed to encrypt {} for {} (retry): {}", id, d, r.error());
        continue;
      }
      anyPreKey = anyPreKey || r->second;
      out.push_back(std::move(r->first));
    }
  });
  co_return std::pair{std::move(out), anyPreKey};
}

// ---- the three paths ------------------------------------------------------------------------

Result<std::pair<Bytes, std::optional<Bytes>>> marshalMessage(const types::JID& to,
                                                              const proto::Message& message) {
  std::string plaintext;
  if (!message.SerializeToString(&plaintext))
    return Error("failed to marshal message: protobuf serialization failed");
  std::optional<Bytes> dsm;
  // Outside groups a second serialization wraps the message together with its destination, since
  // our other devices could not tell the chat from the sender alone. sendGroup uses only the first
  // of the two.
  if (to.Server != types::GroupServer) {
    proto::Message wrapped;
    auto* sent = wrapped.mutable_devicesentmessage();
    sent->set_destinationjid(to.String());
    *sent->mutable_message() = message;
    std::string data;
    if (!wrapped.SerializeToString(&data)) {
      return Error("failed to marshal message (for own devices): protobuf serialization failed");
    }
    dsm = Bytes(data.begin(), data.end());
  }
  return std::pair{Bytes(plaintext.begin(), plaintext.end()), std::move(dsm)};
}

// Builds the stanza that direct and group messages share: looks up the devices, derives the
// attributes and encrypts the pairwise copies. The device list is returned as well, because
// sendGroup hashes it. `message` and `timings` are references held across suspensions, so the
// caller has to await this before letting them go.
Task<Result<std::pair<binary::Node, std::vector<types::JID>>>> Sender::prepareMessageNode(
    CancelTokenPtr ctx, types::JID to, types::JID own, types::MessageID id, const proto::Message& message,
    std::vector<types::JID> users, Bytes plaintext, std::optional<Bytes> dsmPlaintext,
    MessageDebugTimings& timings) {
  auto self = shared_from_this();
  auto start = steady::now();
  auto devices = co_await lookup_->GetUserDevicesContext(ctx, std::move(users));
  timings.GetDevices = since(start);
  if (!devices) co_return wrap(devices.error(), "failed to get device list");

  const auto msgType = getTypeFromMessage(message);
  const auto mediaType = getMediaTypeFromMessage(message);
  const auto edit = getEditAttribute(message);
  binary::AttrMap encAttrs;
  // Set on the pairwise copies only when they hold the message itself. In a group they hold just
  // the sender key, and sendGroup puts the media type on the "skmsg" node.
  if (dsmPlaintext && !mediaType.empty()) encAttrs.emplace("mediatype", mediaType);
  // A reaction with text has an empty edit attribute, hence the second test.
  if (!edit.empty() || msgType == "reaction") encAttrs.emplace("decrypt-fail", "hide");

  binary::AttrMap attrs{{"id", id}, {"type", msgType}, {"to", to}};
  if (!edit.empty()) attrs.emplace("edit", edit);

  start = steady::now();
  // The device list is passed as a copy, since it is also part of the result below.
  auto [participants, anyPreKey] = co_await encryptMessageForDevices(
      ctx, *devices, own, id, std::move(plaintext), std::move(dsmPlaintext), std::move(encAttrs));
  timings.PeerEncrypt = since(start);

  auto children = getMessageContent(binary::Node("participants", binary::AttrMap{}, std::move(participants)),
                                    message, anyPreKey);
  co_return std::pair{binary::Node("message", std::move(attrs), std::move(children)), std::move(*devices)};
}

std::vector<binary::Node> Sender::getMessageContent(binary::Node base, const proto::Message& message,
                                                    bool includeIdentity) {
  std::vector<binary::Node> children;
  children.push_back(std::move(base));
  // A receiver that starts a session from a prekey message needs our device identity with it; when
  // every copy uses an established session it is left out.
  if (includeIdentity) children.push_back(makeDeviceIdentityNode(*Store()));
  if (getTypeFromMessage(message) == "poll") {
    const bool vote = message.has_pollupdatemessage();
    children.emplace_back("meta", binary::AttrMap{{"polltype", vote ? "vote" : "creation"}});
  }
  // An empty button type means that the message has no buttons, and no "biz" node is added.
  if (auto button = getButtonTypeFromMessage(message); !button.empty()) {
    children.emplace_back("biz", binary::AttrMap{},
                          std::vector<binary::Node>{binary::Node(button, getButtonAttributes(message))});
  }
  return children;
}

Task<Result<Bytes>> Sender::sendDM(CancelTokenPtr ctx, types::JID to, types::JID own, types::MessageID id,
                                   const proto::Message& message, MessageDebugTimings& timings) {
  auto self = shared_from_this();
  auto start = steady::now();
  auto plaintexts = marshalMessage(to, message);
  timings.Marshal = since(start);
  if (!plaintexts) co_return plaintexts.error();

  // Our own account is on the list so that our other devices get their copy of the sent message.
  std::vector<types::JID> users{to, own.ToNonAD()};
  // NB: a number without an account is answered with no device, and a send to it would reach
  // only our own other devices and still be acknowledged. Asked here, before anything is
  // encrypted; the lookup below then answers from the cache.
  start = steady::now();
  auto devices = co_await lookup_->GetUserDevicesContext(ctx, users);
  const auto lookup = since(start);
  if (!devices) co_return wrap(devices.error(), "failed to get device list");
  // Skipped for a message to ourselves, where the sending device may be the only one there is.
  if (to.User != own.User && std::none_of(devices->begin(), devices->end(),
                                          [&](const types::JID& d) { return d.User == to.User; })) {
    co_return ErrRecipientNotOnWhatsApp;
  }
  auto node =
      co_await prepareMessageNode(std::move(ctx), to, own, id, message, std::move(users),
                                  std::move(plaintexts->first), std::move(plaintexts->second), timings);
  // prepareMessageNode assigns GetDevices from its own lookup, so the time of the first one can
  // only be added afterwards.
  timings.GetDevices += lookup;
  if (!node) co_return node.error();
  start = steady::now();
  auto data = co_await core_->sendNodeAndGetData(std::move(node->first));
  timings.Send = since(start);
  if (!data) co_return wrap(data.error(), "failed to send message node");
  // The bytes of the frame, kept by SendMessage in case it has to be sent again.
  co_return std::move(*data);
}

Task<Result<std::pair<Bytes, std::string>>> Sender::sendGroup(CancelTokenPtr ctx, types::JID to,
                                                              types::JID own, types::MessageID id,
                                                              const proto::Message& message,
                                                              MessageDebugTimings& timings) {
  auto self = shared_from_this();
  auto start = steady::now();
  Result<std::vector<types::JID>> members = std::vector<types::JID>{};
  // Groups and broadcast lists differ only in where their members come from; the encryption below
  // is the same for both.
  if (to.Server == types::GroupServer) {
    members = co_await lookup_->getGroupMembers(ctx, to);
    if (!members) members = wrap(members.error(), "failed to get group members");
  } else {
    members = co_await lookup_->getBroadcastListParticipants(to);
    if (!members) members = wrap(members.error(), "failed to get broadcast list members");
  }
  timings.GetParticipants = since(start);
  if (!members) co_return members.error();

  start = steady::now();
  auto plaintexts = marshalMessage(to, message);
  timings.Marshal = since(start);
  if (!plaintexts) co_return plaintexts.error();

  start = steady::now();
  auto device = Store();
  // Receivers file the key under the same pair, the chat and the address of the sending device.
  const signal::SenderKeyName name{to.String(), signalAddress(own)};
  // Has to come before the encryption below. The distribution message holds the current state of
  // the sender key, and encrypting moves that state on; a receiver given the later state could not
  // go back to read this message.
  auto distribution = signal::GroupSessionBuilder(*device).Create(name);
  if (!distribution) {
    co_return wrap(distribution.error(),
                   fmt::format("failed to create sender key distribution message to send {} to {}", id, to));
  }
  proto::Message skdm;
  skdm.mutable_senderkeydistributionmessage()->set_groupid(to.String());
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(distribution->data(),
                                                                                       distribution->size());
  std::string skdmPlaintext;
  if (!skdm.SerializeToString(&skdmPlaintext)) {
    co_return Error(fmt::format("failed to marshal sender key distribution message to send {} to {}: {}", id,
                                to, "protobuf serialization failed"));
  }
  // Encrypted once for the whole group, however many devices it has.
  auto ciphertext = signal::GroupCipher(*device, name).Encrypt(padMessage(plaintexts->first));
  if (!ciphertext)
    co_return wrap(ciphertext.error(),
                   fmt::format("failed to encrypt group message to send {} to {}", id, to));
  timings.GroupEncrypt = since(start);

  // The pairwise plaintext is the sender key message, not the content. `message` is passed only
  // for the stanza's type and attributes.
  auto node =
      co_await prepareMessageNode(std::move(ctx), to, own, id, message, std::move(*members),
                                  Bytes(skdmPlaintext.begin(), skdmPlaintext.end()), std::nullopt, timings);
  if (!node) co_return node.error();
  auto& [stanza, allDevices] = *node;
  // Hashes the devices that were looked up. SendMessage compares the result with the hash in the
  // acknowledgement.
  auto phash = participantListHashV2(allDevices);
  stanza.Attrs.insert_or_assign("phash", phash);
  binary::AttrMap skAttrs{{"v", "2"}, {"type", "skmsg"}};
  if (auto mediaType = getMediaTypeFromMessage(message); !mediaType.empty())
    skAttrs.emplace("mediatype", mediaType);
  // prepareMessageNode always fills the content with a vector of children, so the std::get cannot
  // throw. The shared ciphertext goes after the "participants" node that holds the keys for it.
  std::get<std::vector<binary::Node>>(stanza.Content)
      .emplace_back("enc", std::move(skAttrs), binary::SharedBytes(std::move(*ciphertext)));

  start = steady::now();
  auto data = co_await core_->sendNodeAndGetData(std::move(stanza));
  timings.Send = since(start);
  if (!data) co_return wrap(data.error(), "failed to send message node");
  co_return std::pair{std::move(*data), std::move(phash)};
}

Task<Result<Bytes>> Sender::sendPeerMessage(types::JID to, types::MessageID id, const proto::Message& message,
                                            MessageDebugTimings& timings) {
  auto self = shared_from_this();
  binary::AttrMap attrs{{"id", id}, {"type", "text"}, {"category", "peer"}, {"to", to}};
  if (message.has_protocolmessage() &&
      message.protocolmessage().type() == proto::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST) {
    attrs.emplace("push_priority", "high");
  }
  auto start = steady::now();
  std::string plaintext;
  const bool marshalled = message.SerializeToString(&plaintext);
  timings.Marshal = since(start);
  if (!marshalled) co_return Error("failed to marshal message: protobuf serialization failed");

  start = steady::now();
  // No bundle is passed and none is fetched: without an existing session the send fails with
  // ErrNoSession.
  auto enc = encryptMessageForDevice(Bytes(plaintext.begin(), plaintext.end()), to, nullptr, {});
  timings.PeerEncrypt = since(start);
  if (!enc)
    co_return Error::WithCause(fmt::format("failed to encrypt peer message for {}: {}", to, enc.error()),
                               enc.error());
  std::vector<binary::Node> children;
  children.push_back(std::move(enc->first));
  // The identity follows the one "enc" node directly, under the same condition as in
  // getMessageContent.
  if (enc->second) children.push_back(makeDeviceIdentityNode(*Store()));

  start = steady::now();
  auto data =
      co_await core_->sendNodeAndGetData(binary::Node("message", std::move(attrs), std::move(children)));
  timings.Send = since(start);
  if (!data) co_return wrap(data.error(), "failed to send message node");
  co_return std::move(*data);
}

// ---- SendMessage ----------------------------------------------------------------------------

Task<SendResult> Sender::SendMessage(CancelTokenPtr ctx, types::JID to, proto::Message message,
                                     std::vector<SendRequestExtra> extras) {
  auto self = shared_from_this();
  SendResult out;
  auto& resp = out.Response;
  auto& timings = resp.DebugTimings;
  if (extras.size() > 1) {
    out.Err = Error("only one extra parameter may be provided to SendMessage");
    co_return out;
  }
  const auto extra = extras.empty() ? SendRequestExtra{} : extras.front();
  // An address that names a device is allowed only for peer messages. Ordinary messages go to the
  // person and are spread over the devices here.
  if (to.AD && !extra.Peer) {
    out.Err = ErrRecipientADJID;
    co_return out;
  }
  const auto own = getOwnID();
  if (own.IsEmpty()) {
    out.Err = ErrNotLoggedIn;
    co_return out;
  }
  resp.ID = extra.ID.empty() ? types::GenerateMessageID() : extra.ID;

  auto start = steady::now();
  // The guard lives until this coroutine returns, so the lock also covers the wait for the
  // acknowledgement. Messages therefore leave one at a time.
  auto guard = co_await messageSendLock_.Lock();
  timings.Queue = since(start);

  // Registered before anything is written: the acknowledgement may come back at once.
  auto waiter = core_->waitResponse(resp.ID);
  // The ring and this send share one constant message. `msg` stays valid even if the ring drops
  // its entry, because `shared` is held here.
  auto shared = std::make_shared<const proto::Message>(std::move(message));
  const auto& msg = *shared;
  // Recorded before sending, so that a retry receipt arriving early already finds the message.
  // Peer messages are left out.
  if (!extra.Peer) addRecentMessage(to, resp.ID, shared);

  if (msg.has_messagecontextinfo() && !msg.messagecontextinfo().messagesecret().empty()) {
    const auto& secret = msg.messagecontextinfo().messagesecret();
    auto device = Store();
    Status st = store::ErrStoresNotAttached;
    if (device->MsgSecrets) {
      // Filed under the chat, our own ID and the message ID, the same three parts
      // processProtocolParts uses for incoming messages. A failure is only logged and the message
      // still goes out.
      st = device->MsgSecrets->PutMessageSecret(
          to, own, resp.ID, ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    }
    if (!st) {
      log_->Warnf("Failed to store message secret key for outgoing message {}: {}", resp.ID, st.error());
    } else {
      log_->Debugf("Stored message secret key for outgoing message {}", resp.ID);
    }
  }

  Result<Bytes> data = Bytes{};
  std::string phash;
  // Read before anything is written, so that retryFrame is told which login the frame was sent in
  // and not a later one.
  const auto sentIn = core_->loginGeneration();
  if (to.Server == types::GroupServer || to.Server == types::BroadcastServer) {
    auto r = co_await sendGroup(ctx, to, own, resp.ID, msg, timings);
    if (r) {
      data = std::move(r->first);
      phash = std::move(r->second);
    } else {
      data = r.error();
    }
  } else if (to.Server == types::DefaultUserServer) {
    if (extra.Peer) {
      data = co_await sendPeerMessage(to, resp.ID, msg, timings);
    } else {
      data = co_await sendDM(ctx, to, own, resp.ID, msg, timings);
    }
  } else {
    data = Error::WithCause(fmt::format("{} {}", ErrUnknownServer.Message(), to.Server), ErrUnknownServer);
  }
  if (!data) {
    // From the moment the waiter is registered, an exit without an answer must cancel it, or it
    // would stay behind under this ID.
    core_->cancelResponse(resp.ID, waiter);
    out.Err = data.error();
    co_return out;
  }

  start = steady::now();
  auto r = co_await waitFor(waiter, clock_, Clock::Duration::zero(), ctx);
  timings.Resp = since(start);
  // Index 0 is the answer. Any other outcome of the wait is reported as a cancelled request,
  // although the message itself may already have reached the server.
  if (r.index() != 0) {
    core_->cancelResponse(resp.ID, waiter);
    out.Err = ErrRequestCancelled;
    co_return out;
  }
  auto& [ec, ack] = std::get<0>(r);
  // A waiter that ends with an error has no node, so a stream-end node stands in and the case goes
  // through the same check as a disconnect.
  if (ec) ack = binary::Node("xmlstreamend");
  if (isDisconnectNode(ack)) {
    start = steady::now();
    // Sends the same bytes under the same ID again. Nothing is encrypted a second time, so the
    // sessions do not move on.
    auto retried = co_await core_->retryFrame("message send", resp.ID, std::move(*data), ack, sentIn, ctx,
                                              Clock::Duration::zero());
    timings.Retry = since(start);
    if (!retried) {
      out.Err = retried.error();
      co_return out;
    }
    ack = std::move(*retried);
  }

  auto ag = ack.AttrGetter();
  resp.Timestamp = ag.OptionalUnixTime("t");
  // Zero means that the attribute is absent. The ID and timestamp in the response are filled in
  // even when the server reports an error.
  if (auto code = ag.OptionalInt("error"); code != 0) {
    out.Err = MakeAckError(code);
  }
  // A different hash means that the server's device list is not the one this message was encrypted
  // for. The send does not fail because of it; the stored participants are dropped so that a later
  // send can work from a fresh list.
  if (auto expected = ag.OptionalString("phash"); !expected.empty() && expected != phash) {
    log_->Warnf(
        "Server returned different participant list hash when sending to {}. Some devices may not have "
        "received the "
        "message.",
        to);
    co_await lookup_->forgetGroupParticipants(to);
  }
  co_return out;
}

}  // namespace zindle
