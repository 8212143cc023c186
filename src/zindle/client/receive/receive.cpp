/*
 * Turns an incoming "message" stanza into stored keys, receipts and application events.
 * handleEncryptedMessage parses the addressing, starts the name updates on the side and awaits
 * decryptMessages, which acknowledges the stanza and works through its "enc" children in order.
 * Each plaintext loses its padding, is parsed and goes to handleDecryptedMessage, where keys and
 * secrets are stored before the event is raised. That order matters, because a later child of the
 * same stanza may need a sender key that an earlier one brought. The ring and set of delivered
 * stanza keys, shared by successive calls, keep a repeated stanza from raising its event twice.
 */
#include "zindle/client/receive/receive.h"

#include <zlib.h>

#include "zindle/appstate/appstate.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/signal/errors.h"
#include "zindle/signal/group.h"
#include "zindle/signal/session.h"

// Incoming "message" stanzas: who sent what where, decryption of each part with the pairwise
// session or the group's sender key, the protocol parts that keep the client working, and the
// Message events the application sees.
namespace zindle {

namespace {

signal::ProtocolAddress signalAddress(const types::JID& jid) {
  auto a = jid.SignalAddress();
  return {std::move(a.Name), a.DeviceID};
}

// The view borrows the node's bytes, so the node must outlive it. Content that is not bytes gives
// an empty view instead of an error.
ByteView contentBytes(const binary::Node& node) {
  if (const auto* b = node.ContentBytes()) return b->View();
  return {};
}

ByteView bytesOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Only picks the wording of the wrapped error in decryptDM and decryptGroupMsg; the caller sees a
// failure either way.
bool isParseError(const Error& err) {
  return is(err, signal::ErrInvalidMessage) || is(err, signal::ErrUnknownVersion) ||
         is(err, signal::ErrInvalidKey);
}

}  // namespace

// ---- who sent what where ----------------------------------------------------------------------

Result<types::MessageSource> Receiver::parseMessageSource(const binary::Node& node, bool requireParticipant) {
  const auto own = getOwnID();
  if (own.IsEmpty()) return ErrNotLoggedIn;
  auto ag = node.AttrGetter();
  types::MessageSource source;
  auto from = ag.JID("from");
  if (from.Server == types::GroupServer || from.Server == types::BroadcastServer) {
    source.IsGroup = true;
    source.Chat = from;
    source.Sender = requireParticipant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    // Compares the user part alone, so a message from any device of our account counts as ours. An
    // empty sender is ruled out first.
    source.IsFromMe = !source.Sender.IsEmpty() && source.Sender.User == own.User;
    if (from.Server == types::BroadcastServer) source.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
  } else if (!from.IsEmpty() && from.User == own.User) {
    source.IsFromMe = true;
    source.Sender = from;
    // For a message sent by our own account, "from" names the sending side and the chat is in
    // "recipient". Without a recipient the chat is the one with ourselves, and the device part is
    // dropped so that it does not become a chat of its own.
    auto recipient = ag.OptionalJIDOrEmpty("recipient");
    source.Chat = recipient.IsEmpty() ? from.ToNonAD() : recipient;
  } else {
    // The chat is the person, without a device. The sender keeps the device, since the session
    // used to decrypt is looked up by device address.
    source.Chat = from.ToNonAD();
    source.Sender = from;
  }
  // Attribute errors gather in `ag` while the branches run and are checked once here, so a
  // half-filled source is not returned.
  if (auto err = ag.Error()) return *err;
  return source;
}

Result<types::MessageInfo> Receiver::parseMessageInfo(const binary::Node& node) {
  ZTRY(auto source, parseMessageSource(node, true));
  types::MessageInfo info;
  // Fills the base-class part of `info` in one go; the fields set below belong to MessageInfo
  // itself.
  static_cast<types::MessageSource&>(info) = std::move(source);
  auto ag = node.AttrGetter();
  info.ID = ag.String("id");
  info.Timestamp = ag.UnixTime("t");
  info.PushName = ag.OptionalString("notify");
  info.Category = ag.OptionalString("category");
  info.Type = ag.OptionalString("type");
  if (auto err = ag.Error()) return *err;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "multicast") {
      info.Multicast = true;
    } else if (child.Tag == "verified_name") {
      auto name = parseVerifiedNameContent(child);
      // A bad business certificate costs only the name: it is logged and the message is still
      // decrypted.
      if (!name) {
        log_->Warnf("Failed to parse verified_name node in {}: {}", info.ID, name.error());
      } else {
        info.VerifiedName = std::move(*name);
      }
    } else if (auto it = child.Attrs.find("mediatype"); it != child.Attrs.end()) {
      // Read from children other than "multicast" and "verified_name", which in practice includes
      // the "enc" parts. If several carry the attribute, the last one wins.
      if (const auto* mt = it->second.AsString()) info.MediaType = *mt;
    }
  }
  return info;
}

Result<std::shared_ptr<const types::VerifiedName>> parseVerifiedNameContent(const binary::Node& node) {
  const auto* raw = node.ContentBytes();
  if (raw == nullptr) return std::shared_ptr<const types::VerifiedName>();
  auto cert = std::make_shared<proto::VerifiedNameCertificate>();
  if (!cert->ParseFromArray(raw->View().data(), static_cast<int>(raw->View().size())))
    return Error("failed to parse verified name certificate");
  auto details = std::make_shared<proto::VerifiedNameCertificate_Details>();
  // The certificate holds its details as serialized bytes, so they need a parse of their own.
  if (!details->ParseFromString(cert->details())) return Error("failed to parse verified name details");
  auto name = std::make_shared<types::VerifiedName>();
  name->Certificate = std::move(cert);
  name->Details = std::move(details);
  return std::shared_ptr<const types::VerifiedName>(std::move(name));
}

// ---- decryption -----------------------------------------------------------------------------------

Receiver::Receiver(std::shared_ptr<Core> core, std::shared_ptr<PreKeys> prekeys,
                   std::shared_ptr<Sender> sender, std::shared_ptr<Media> media,
                   std::shared_ptr<AppSync> appsync)
    : Part(std::move(core)),
      prekeys_(std::move(prekeys)),
      sender_(std::move(sender)),
      media_(std::move(media)),
      appsync_(std::move(appsync)),
      historySyncNotifications_(ex_, historySyncQueueSize) {}

// Needs the Receiver to be owned by a shared_ptr already, so it cannot be called from the
// constructor. The handlers hold weak pointers because the Receiver shares ownership of the core,
// and strong ones stored in the core would keep both alive for good. The locked `self` lasts until
// the handler's coroutine ends.
void Receiver::install() {
  core_->setNodeHandler("message", [weak = weak_from_this()](binary::Node node) -> Task<void> {
    if (auto self = weak.lock()) co_await self->handleEncryptedMessage(std::move(node));
  });
  core_->setNodeHandler("receipt", [weak = weak_from_this()](binary::Node node) -> Task<void> {
    if (auto self = weak.lock()) co_await self->handleReceipt(std::move(node));
  });
  // After the close, a send that decryptMessages starts on this channel completes with an error,
  // which ends its overflow loop.
  core_->addShutdownStep([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->historySyncNotifications_.close();
  });
}

Task<void> Receiver::handleEncryptedMessage(binary::Node node) {
  auto self = shared_from_this();
  auto parsed = parseMessageInfo(node);
  if (!parsed) {
    // The function ends before decryptMessages, so a stanza that cannot be parsed gets no
    // acknowledgement, receipt or event from here.
    log_->Warnf("Failed to parse message: {}", parsed.error());
    co_return;
  }
  auto info = std::move(*parsed);
  if (info.VerifiedName && info.VerifiedName->Details &&
      !info.VerifiedName->Details->verifiedname().empty()) {
    // Spawned, not awaited, so the contact store does not hold up decryption. `info` is captured
    // by copy because the original is moved into decryptMessages below.
    auto update = [self, info]() -> Task<void> {
      self->updateBusinessName(info.Sender, info, info.VerifiedName->Details->verifiedname());
      co_return;
    };
    asio::co_spawn(ex_, std::move(update), asio::detached);
  }
  // A missing name and a bare "-" are both skipped, so neither replaces the name already stored.
  if (!info.PushName.empty() && info.PushName != "-") {
    auto update = [self, info]() -> Task<void> {
      self->updatePushName(info.Sender, info, info.PushName);
      co_return;
    };
    asio::co_spawn(ex_, std::move(update), asio::detached);
  }
  co_await decryptMessages(std::move(info), std::move(node));
}

Task<void> Receiver::decryptMessages(types::MessageInfo info, binary::Node node) {
  auto self = shared_from_this();
  // Acknowledged whatever the outcome of decryption; a part that fails is asked for again with a
  // retry receipt instead.
  sendAck(node);
  const auto children = node.GetChildren();
  const bool unavailable =
      std::ranges::any_of(children, [](const auto& c) { return c.Tag == "unavailable"; });
  const bool hasEnc = std::ranges::any_of(children, [](const auto& c) { return c.Tag == "enc"; });
  // With both kinds of child present the "enc" parts are still tried. Only a stanza without them
  // is reported as unavailable and asked for again, with our keys included.
  if (unavailable && !hasEnc) {
    log_->Warnf("Unavailable message {} from {}", info.ID, info.SourceString());
    sendRetryReceipt(node, true);
    auto ev = std::make_shared<events::UndecryptableMessage>();
    ev->Info = info;
    ev->IsUnavailable = true;
    dispatchEvent(std::move(ev));
    co_return;
  }
  log_->Debugf("Decrypting {} messages from {}", children.size(), info.SourceString());

  // The separator keeps the fields apart: without it "ab" + "c" and "a" + "bc" would give the same
  // key.
  const auto deliveredKey = fmt::format("{}\x1f{}\x1f{}", info.Chat, info.Sender, info.ID);
  // Looked up once, before the loop, and the key is recorded only after it. Several parts of one
  // new stanza can therefore each raise their event.
  const bool delivered = receivedMessagesSet_.contains(deliveredKey);
  bool handled = false, containsDirectMsg = false;
  for (const auto& child : children) {
    if (child.Tag != "enc") continue;
    auto ag = child.AttrGetter();
    const auto encType = ag.OptionalString("type");
    Result<Bytes> plaintext = Bytes{};
    if (encType == "pkmsg" || encType == "msg") {
      // Set before the result is known, so even a pairwise part that is a duplicate counts in the
      // `isUnavailable` test below.
      containsDirectMsg = true;
      plaintext = decryptDM(child, info.Sender, encType == "pkmsg");
    } else if (encType == "skmsg" && info.IsGroup) {
      plaintext = decryptGroupMsg(child, info.Sender, info.Chat);
    } else {
      log_->Warnf("Unhandled encrypted message (type {}) from {}", encType, info.SourceString());
      continue;
    }
    if (!plaintext && is(plaintext.error(), signal::ErrDuplicateMessage)) {
      // The server delivers a stanza again when our acknowledgement went missing; its message key
      // is spent, so there is nothing to ask the sender for.
      log_->Debugf("Ignoring duplicate {} {} from {}: {}", encType, info.ID, info.SourceString(),
                   plaintext.error());
      // Counts as handled, so the delivery receipt goes out again although no event is raised.
      handled = true;
      continue;
    }
    if (!plaintext) {
      log_->Warnf("Error decrypting message from {}: {}", info.SourceString(), plaintext.error());
      // A group part without its sender key counts as unavailable only when no pairwise part came
      // before it. With just an "skmsg" this is true; with a "pkmsg" ahead of the "skmsg" it is
      // false, because the stanza did have a part that could bring the key.
      const bool isUnavailable =
          encType == "skmsg" && !containsDirectMsg && is(plaintext.error(), signal::ErrNoSenderKey);
      sendRetryReceipt(node, isUnavailable);
      auto ev = std::make_shared<events::UndecryptableMessage>();
      ev->Info = info;
      ev->IsUnavailable = isUnavailable;
      dispatchEvent(std::move(ev));
      // The first real failure ends the whole stanza: later parts are not tried and no delivery
      // receipt is sent. The key is not recorded either, so the copy the sender encrypts again is
      // dispatched when it arrives.
      co_return;
    }
    auto msg = std::make_shared<proto::Message>();
    if (!msg->ParseFromArray(plaintext->data(), static_cast<int>(plaintext->size()))) {
      log_->Warnf("Error unmarshaling decrypted message from {}: {}", info.SourceString(),
                  "protobuf parse failed");
      continue;
    }
    handled = true;
    // Decryption has already run by now, so the session has moved on. The protocol parts are
    // skipped along with the event, and `handled` still brings a receipt.
    if (delivered) {
      log_->Debugf("Not dispatching {} from {} again", info.ID, info.SourceString());
      continue;
    }
    // Must finish before the next child is decrypted: a "pkmsg" may carry the sender key that the
    // "skmsg" after it needs.
    handleDecryptedMessage(info, std::move(msg));
    // A history notice that found the queue full waits here, holding up the next stanza.
    while (!historySyncOverflow_.empty()) {
      // Taken out of the deque before the wait, because the deque may change while this coroutine
      // is suspended.
      auto next = std::move(historySyncOverflow_.front());
      historySyncOverflow_.pop_front();
      auto sent = co_await historySyncNotifications_.async_send(boost::system::error_code{}, std::move(next),
                                                                asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(sent)) break;
      startHistorySyncLoop();
    }
  }
  if (handled) {
    // A key already in the set is not written again. It would take a second slot, and recycling
    // the first would drop it from the set too early.
    if (!delivered) {
      auto& slot = receivedMessagesList_[receivedMessagesPtr_];
      // The slot about to be reused holds the oldest key, which has to leave the set as well or
      // the set would grow without limit. With 1024 slots, the 1025th new stanza pushes out the
      // first.
      if (!slot.empty()) receivedMessagesSet_.erase(slot);
      slot = deliveredKey;
      receivedMessagesSet_.insert(deliveredKey);
      receivedMessagesPtr_ = (receivedMessagesPtr_ + 1) % receivedMessagesSize;
    }
    sendMessageReceipt(info);
  }
}

Result<Bytes> Receiver::decryptDM(const binary::Node& enc, const types::JID& from, bool isPreKey) {
  auto device = Store();
  const auto address = signalAddress(from);
  const auto data = contentBytes(enc);
  // Lives outside the lambda so that the second call to `decrypt` replaces the first result.
  Result<Bytes> plaintext = Bytes{};
  auto decrypt = [&] {
    // One transaction for the session, the peer's identity and the spent prekey: either all are
    // stored or, when decryption fails, none.
    auto st = device->Atomically([&]() -> Status {
      signal::SessionCipher cipher(device->SignalStores(), address);
      plaintext = isPreKey ? cipher.DecryptPreKey(data) : cipher.Decrypt(data);
      return Ok();
    });
    // If the transaction cannot be saved, a successful plaintext is turned into an error, so no
    // message is delivered whose session state was lost.
    if (!st) plaintext = st.error();
  };
  decrypt();
  if (isPreKey) {
    // A prekey message brings the sender's identity key, which may differ from the stored one
    // after a reinstall. Where automatic trust is on, the old identity and session are removed and
    // decryption is tried once more; a second failure is final.
    if (!plaintext && is(plaintext.error(), signal::ErrUntrustedIdentity) && core_->autoTrustIdentity()) {
      log_->Warnf(
          "Got {} error while trying to decrypt prekey message from {}, clearing stored identity and "
          "retrying",
          plaintext.error(), from);
      sender_->clearUntrustedIdentity(from);
      decrypt();
    }
    if (!plaintext) {
      return wrap(plaintext.error(), isParseError(plaintext.error()) ? "failed to parse prekey message"
                                                                     : "failed to decrypt prekey message");
    }
  } else if (!plaintext) {
    return wrap(plaintext.error(), isParseError(plaintext.error()) ? "failed to parse normal message"
                                                                   : "failed to decrypt normal message");
  }
  return unpadMessage(*plaintext);
}

Result<Bytes> Receiver::decryptGroupMsg(const binary::Node& enc, const types::JID& from,
                                        const types::JID& chat) {
  auto device = Store();
  // Sender keys are kept per chat and sending device. The name must be built exactly as in
  // handleSenderKeyDistributionMessage, or the key stored there is not found here.
  const signal::SenderKeyName name{chat.String(), signalAddress(from)};
  auto plaintext = signal::GroupCipher(*device, name).Decrypt(contentBytes(enc));
  if (!plaintext) {
    return wrap(plaintext.error(), isParseError(plaintext.error()) ? "failed to parse group message"
                                                                   : "failed to decrypt group message");
  }
  return unpadMessage(*plaintext);
}

Result<Bytes> unpadMessage(Bytes plaintext) {
  if (plaintext.empty()) return Error("plaintext is empty");
  const std::size_t n = plaintext.back();
  // The length test comes first, since otherwise `end() - n` could point before the start. For 68
  // 69 03 03 03, n is 3, the last three bytes all equal 3, and 68 69 remains. A last byte of 0
  // checks an empty range and removes nothing.
  if (n > plaintext.size() || !std::all_of(plaintext.end() - static_cast<std::ptrdiff_t>(n), plaintext.end(),
                                           [n](std::uint8_t b) { return b == n; })) {
    return Error("plaintext doesn't have expected padding");
  }
  plaintext.erase(plaintext.end() - static_cast<std::ptrdiff_t>(n), plaintext.end());
  return plaintext;
}

// ---- what a decrypted message does ------------------------------------------------------------------

void events::Message::UnwrapRaw() {
  // RawMessage must be set before the call. The wrappers are tested in a fixed order, each at most
  // once, and `m` moves inwards at every match. A device-sent, ephemeral, view-once image sets
  // DeviceSentMeta, IsEphemeral and IsViewOnce, and Message ends up at the image.
  std::shared_ptr<const proto::Message> m = RawMessage;
  auto step = [&](const proto::Message& inner) {
    // The aliasing pointer points at the inner message but shares ownership of the whole
    // RawMessage, so nothing is copied and the inner part cannot outlive its parent.
    m = std::shared_ptr<const proto::Message>(RawMessage, &inner);
  };
  // The has_message() test matters because protobuf returns an empty default for an unset field;
  // without it a hollow wrapper would replace the message with nothing.
  if (m->has_devicesentmessage() && m->devicesentmessage().has_message()) {
    const auto& dsm = m->devicesentmessage();
    Info.DeviceSentMeta =
        std::make_shared<types::DeviceSentMeta>(types::DeviceSentMeta{dsm.destinationjid(), dsm.phash()});
    step(dsm.message());
  }
  if (m->has_ephemeralmessage() && m->ephemeralmessage().has_message()) {
    IsEphemeral = true;
    step(m->ephemeralmessage().message());
  }
  if (m->has_viewoncemessage() && m->viewoncemessage().has_message()) {
    IsViewOnce = true;
    step(m->viewoncemessage().message());
  }
  if (m->has_viewoncemessagev2() && m->viewoncemessagev2().has_message()) {
    IsViewOnce = true;
    IsViewOnceV2 = true;
    step(m->viewoncemessagev2().message());
  }
  if (m->has_documentwithcaptionmessage() && m->documentwithcaptionmessage().has_message()) {
    IsDocumentWithCaption = true;
    step(m->documentwithcaptionmessage().message());
  }
  if (m->has_editedmessage() && m->editedmessage().has_message()) {
    IsEdit = true;
    step(m->editedmessage().message());
  }
  Message = std::move(m);
}

void Receiver::handleDecryptedMessage(const types::MessageInfo& info,
                                      std::shared_ptr<proto::Message> message) {
  // Runs while `message` is still held here, as it is moved into the event below. It also means
  // that keys and the message secret are handled before the application sees the event.
  processProtocolParts(info, *message);
  auto ev = std::make_shared<events::Message>();
  ev->Info = info;
  ev->RawMessage = std::move(message);
  ev->UnwrapRaw();
  dispatchEvent(std::move(ev));
}

void Receiver::processProtocolParts(const types::MessageInfo& info, const proto::Message& message) {
  // Only the device-sent wrapper is taken off here. Protocol parts inside the other wrappers that
  // UnwrapRaw knows are not looked at.
  const proto::Message* m = &message;
  if (m->has_devicesentmessage() && m->devicesentmessage().has_message())
    m = &m->devicesentmessage().message();
  if (m->has_senderkeydistributionmessage()) {
    if (info.IsGroup) {
      handleSenderKeyDistributionMessage(
          info.Chat, info.Sender,
          bytesOf(m->senderkeydistributionmessage().axolotlsenderkeydistributionmessage()));
    } else {
      log_->Warnf("Got sender key distribution message in non-group chat from {}", info.Sender);
    }
  }
  if (m->has_protocolmessage()) handleProtocolMessage(info, *m);
  if (m->has_messagecontextinfo() && !m->messagecontextinfo().messagesecret().empty()) {
    auto device = Store();
    // Starts as an error, so a device without a secret store takes the same logged path as a
    // failed write.
    Status st = store::ErrStoresNotAttached;
    if (device->MsgSecrets) {
      st = device->MsgSecrets->PutMessageSecret(info.Chat, info.Sender, info.ID,
                                                bytesOf(m->messagecontextinfo().messagesecret()));
    }
    if (!st) {
      log_->Errorf("Failed to store message secret key for {}: {}", info.ID, st.error());
    } else {
      log_->Debugf("Stored message secret key for {}", info.ID);
    }
  }
}

void Receiver::handleSenderKeyDistributionMessage(const types::JID& chat, const types::JID& from,
                                                  ByteView axolotlSKDM) {
  auto device = Store();
  const signal::SenderKeyName name{chat.String(), signalAddress(from)};
  auto st = signal::GroupSessionBuilder(*device).Process(name, axolotlSKDM);
  // A failure is only logged and the message event is still raised. Group messages that need this
  // key will then fail to decrypt and be asked for again.
  if (!st) {
    log_->Errorf("Failed to parse sender key distribution message from {} for {}: {}", from, chat,
                 st.error());
    return;
  }
  log_->Debugf("Processed sender key distribution message from {} in {}", name.Sender.String(), chat);
}

void Receiver::handleProtocolMessage(const types::MessageInfo& info, const proto::Message& message) {
  const auto& pm = message.protocolmessage();
  // History and app-state keys are accepted only from our own account; the same parts in someone
  // else's message are ignored.
  if (pm.has_historysyncnotification() && info.IsFromMe) {
    queueHistorySync(std::make_shared<const proto::HistorySyncNotification>(pm.historysyncnotification()));
    sendProtocolMessageReceipt(info.ID, "hist_sync");
  }
  if (pm.has_appstatesynckeyshare() && info.IsFromMe) {
    auto self = shared_from_this();
    // Copies the keys, since the message they come from may be gone by the time the task runs.
    auto share = [self, keys = pm.appstatesynckeyshare()]() -> Task<void> {
      co_await self->appsync_->handleAppStateSyncKeyShare(keys);
    };
    asio::co_spawn(ex_, std::move(share), asio::detached);
  }
  // Separate from the receipt above: a history notice in the "peer" category is answered with both
  // "hist_sync" and "peer_msg".
  if (info.Category == "peer") sendProtocolMessageReceipt(info.ID, "peer_msg");
}

void Receiver::sendProtocolMessageReceipt(const types::MessageID& id, std::string type) {
  const auto own = getOwnID();
  if (id.empty() || own.IsEmpty()) return;
  binary::Node receipt("receipt", binary::AttrMap{{"id", id},
                                                  {"type", std::move(type)},
                                                  {"to", types::NewJID(own.User, types::AltUserServer)}});
  auto self = shared_from_this();
  // The lambda is mutable so that the node can be moved out of it. `id` is captured separately for
  // the warning, as the node is gone by then.
  auto send = [self, receipt = std::move(receipt), id]() mutable -> Task<void> {
    auto st = co_await self->sendNode(std::move(receipt));
    if (!st) self->log_->Warnf("Failed to send acknowledgement for protocol message {}: {}", id, st.error());
  };
  asio::co_spawn(ex_, std::move(send), asio::detached);
}

void Receiver::updatePushName(const types::JID& user, const types::MessageInfo& info,
                              const std::string& name) {
  auto device = Store();
  if (!device->Contacts) return;
  // Push names are kept per person, so messages from two devices of one user update the same
  // entry.
  const auto nonAD = user.ToNonAD();
  auto changed = device->Contacts->PutPushName(nonAD, name);
  if (!changed) {
    log_->Errorf("Failed to save push name of {} in device store: {}", nonAD, changed.error());
    return;
  }
  // This runs for every message that carries a name, so only a real change goes on to raise an
  // event.
  if (!changed->Changed) return;
  log_->Debugf("Push name of {} changed from {} to {}, dispatching event", nonAD, changed->Previous, name);
  auto ev = std::make_shared<events::PushName>();
  ev->JID = nonAD;
  ev->Message = info;
  ev->OldPushName = changed->Previous;
  ev->NewPushName = name;
  dispatchEvent(std::move(ev));
}

void Receiver::updateBusinessName(const types::JID& user, const types::MessageInfo& info,
                                  const std::string& name) {
  auto device = Store();
  if (!device->Contacts) return;
  auto changed = device->Contacts->PutBusinessName(user, name);
  if (!changed) {
    log_->Errorf("Failed to save business name of {} in device store: {}", user, changed.error());
    return;
  }
  // As with push names, the store says whether the name differs from the one it held, and an
  // unchanged one raises no event.
  if (!changed->Changed) return;
  log_->Debugf("Business name of {} changed from {} to {}, dispatching event", user, changed->Previous, name);
  auto ev = std::make_shared<events::BusinessName>();
  ev->JID = user;
  ev->Message = info;
  ev->OldBusinessName = changed->Previous;
  ev->NewBusinessName = name;
  dispatchEvent(std::move(ev));
}

}  // namespace zindle
