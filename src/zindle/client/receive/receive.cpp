#include <zlib.h>

#include "zindle/appstate/appstate.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client.h"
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

ByteView contentBytes(const binary::Node& node) {
  if (const auto* b = node.ContentBytes()) return b->View();
  return {};
}

ByteView bytesOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool isParseError(const Error& err) {
  return is(err, signal::ErrInvalidMessage) || is(err, signal::ErrUnknownVersion) ||
         is(err, signal::ErrInvalidKey);
}

// History blobs are a few megabytes; this keeps a hostile one from filling memory.
constexpr std::size_t maxHistorySyncSize = 256u << 20;

Result<Bytes> inflate(ByteView data) {
  z_stream zs{};
  if (int rc = inflateInit(&zs); rc != Z_OK) {
    return Error(fmt::format("failed to create zlib reader for history sync data: {}", zError(rc)));
  }
  Bytes out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  zs.next_in = const_cast<std::uint8_t*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk.data();
    zs.avail_out = chunk.size();
    rc = ::inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Error(fmt::format("zlib: {}",
                               zs.msg != nullptr ? zs.msg : zError(rc == Z_BUF_ERROR ? Z_DATA_ERROR : rc)));
    }
    out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
    if (out.size() > maxHistorySyncSize) {
      inflateEnd(&zs);
      return Error("decompressed history sync data is too large");
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Error("zlib: unexpected end of data");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

// ---- who sent what where ----------------------------------------------------------------------

Result<types::MessageSource> ClientCore::parseMessageSource(const binary::Node& node,
                                                            bool requireParticipant) {
  const auto own = getOwnID();
  if (own.IsEmpty()) return ErrNotLoggedIn;
  auto ag = node.AttrGetter();
  types::MessageSource source;
  auto from = ag.JID("from");
  if (from.Server == types::GroupServer || from.Server == types::BroadcastServer) {
    source.IsGroup = true;
    source.Chat = from;
    source.Sender = requireParticipant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    source.IsFromMe = !source.Sender.IsEmpty() && source.Sender.User == own.User;
    if (from.Server == types::BroadcastServer) source.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
  } else if (!from.IsEmpty() && from.User == own.User) {
    source.IsFromMe = true;
    source.Sender = from;
    auto recipient = ag.OptionalJIDOrEmpty("recipient");
    source.Chat = recipient.IsEmpty() ? from.ToNonAD() : recipient;
  } else {
    source.Chat = from.ToNonAD();
    source.Sender = from;
  }
  if (auto err = ag.Error()) return *err;
  return source;
}

Result<types::MessageInfo> ClientCore::parseMessageInfo(const binary::Node& node) {
  ZTRY(auto source, parseMessageSource(node, true));
  types::MessageInfo info;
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
      if (!name) {
        log_->Warnf("Failed to parse verified_name node in {}: {}", info.ID, name.error());
      } else {
        info.VerifiedName = std::move(*name);
      }
    } else if (auto it = child.Attrs.find("mediatype"); it != child.Attrs.end()) {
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
  if (!details->ParseFromString(cert->details())) return Error("failed to parse verified name details");
  auto name = std::make_shared<types::VerifiedName>();
  name->Certificate = std::move(cert);
  name->Details = std::move(details);
  return std::shared_ptr<const types::VerifiedName>(std::move(name));
}

// ---- decryption -----------------------------------------------------------------------------------

Task<void> ClientCore::handleEncryptedMessage(binary::Node node) {
  auto self = shared_from_this();
  auto parsed = parseMessageInfo(node);
  if (!parsed) {
    log_->Warnf("Failed to parse message: {}", parsed.error());
    co_return;
  }
  auto info = std::move(*parsed);
  if (info.VerifiedName && info.VerifiedName->Details &&
      !info.VerifiedName->Details->verifiedname().empty()) {
    auto update = [self, info]() -> Task<void> {
      self->updateBusinessName(info.Sender, info, info.VerifiedName->Details->verifiedname());
      co_return;
    };
    asio::co_spawn(ex_, std::move(update), asio::detached);
  }
  if (!info.PushName.empty() && info.PushName != "-") {
    auto update = [self, info]() -> Task<void> {
      self->updatePushName(info.Sender, info, info.PushName);
      co_return;
    };
    asio::co_spawn(ex_, std::move(update), asio::detached);
  }
  co_await decryptMessages(std::move(info), std::move(node));
}

Task<void> ClientCore::decryptMessages(types::MessageInfo info, binary::Node node) {
  auto self = shared_from_this();
  sendAck(node);
  const auto children = node.GetChildren();
  const bool unavailable =
      std::ranges::any_of(children, [](const auto& c) { return c.Tag == "unavailable"; });
  const bool hasEnc = std::ranges::any_of(children, [](const auto& c) { return c.Tag == "enc"; });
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

  const auto deliveredKey = fmt::format("{}\x1f{}\x1f{}", info.Chat, info.Sender, info.ID);
  const bool delivered = receivedMessagesSet_.contains(deliveredKey);
  bool handled = false, containsDirectMsg = false;
  for (const auto& child : children) {
    if (child.Tag != "enc") continue;
    auto ag = child.AttrGetter();
    const auto encType = ag.OptionalString("type");
    Result<Bytes> plaintext = Bytes{};
    if (encType == "pkmsg" || encType == "msg") {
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
      handled = true;
      continue;
    }
    if (!plaintext) {
      log_->Warnf("Error decrypting message from {}: {}", info.SourceString(), plaintext.error());
      const bool isUnavailable =
          encType == "skmsg" && !containsDirectMsg && is(plaintext.error(), signal::ErrNoSenderKey);
      sendRetryReceipt(node, isUnavailable);
      auto ev = std::make_shared<events::UndecryptableMessage>();
      ev->Info = info;
      ev->IsUnavailable = isUnavailable;
      dispatchEvent(std::move(ev));
      co_return;
    }
    auto msg = std::make_shared<proto::Message>();
    if (!msg->ParseFromArray(plaintext->data(), static_cast<int>(plaintext->size()))) {
      log_->Warnf("Error unmarshaling decrypted message from {}: {}", info.SourceString(),
                  "protobuf parse failed");
      continue;
    }
    handled = true;
    if (delivered) {
      log_->Debugf("Not dispatching {} from {} again", info.ID, info.SourceString());
      continue;
    }
    handleDecryptedMessage(info, std::move(msg));
    // A history notice that found the queue full waits here, holding up the next stanza.
    while (!historySyncOverflow_.empty()) {
      auto next = std::move(historySyncOverflow_.front());
      historySyncOverflow_.pop_front();
      auto sent = co_await historySyncNotifications_.async_send(boost::system::error_code{}, std::move(next),
                                                                asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(sent)) break;
      startHistorySyncLoop();
    }
  }
  if (handled) {
    if (!delivered) {
      auto& slot = receivedMessagesList_[receivedMessagesPtr_];
      if (!slot.empty()) receivedMessagesSet_.erase(slot);
      slot = deliveredKey;
      receivedMessagesSet_.insert(deliveredKey);
      receivedMessagesPtr_ = (receivedMessagesPtr_ + 1) % receivedMessagesSize;
    }
    sendMessageReceipt(info);
  }
}

Result<Bytes> ClientCore::decryptDM(const binary::Node& enc, const types::JID& from, bool isPreKey) {
  auto device = Store();
  const auto address = signalAddress(from);
  const auto data = contentBytes(enc);
  Result<Bytes> plaintext = Bytes{};
  auto decrypt = [&] {
    // One transaction for the session, the peer's identity and the spent prekey: either all are
    // stored or, when decryption fails, none.
    auto st = device->Atomically([&]() -> Status {
      signal::SessionCipher cipher(device->SignalStores(), address);
      plaintext = isPreKey ? cipher.DecryptPreKey(data) : cipher.Decrypt(data);
      return Ok();
    });
    if (!st) plaintext = st.error();
  };
  decrypt();
  if (isPreKey) {
    if (!plaintext && is(plaintext.error(), signal::ErrUntrustedIdentity) && AutoTrustIdentity.load()) {
      log_->Warnf(
          "Got {} error while trying to decrypt prekey message from {}, clearing stored identity and "
          "retrying",
          plaintext.error(), from);
      clearUntrustedIdentity(from);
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

Result<Bytes> ClientCore::decryptGroupMsg(const binary::Node& enc, const types::JID& from,
                                          const types::JID& chat) {
  auto device = Store();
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
  if (n > plaintext.size() || !std::all_of(plaintext.end() - static_cast<std::ptrdiff_t>(n), plaintext.end(),
                                           [n](std::uint8_t b) { return b == n; })) {
    return Error("plaintext doesn't have expected padding");
  }
  plaintext.erase(plaintext.end() - static_cast<std::ptrdiff_t>(n), plaintext.end());
  return plaintext;
}

// ---- what a decrypted message does ------------------------------------------------------------------

void events::Message::UnwrapRaw() {
  std::shared_ptr<const proto::Message> m = RawMessage;
  auto step = [&](const proto::Message& inner) {
    m = std::shared_ptr<const proto::Message>(RawMessage, &inner);
  };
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

void ClientCore::handleDecryptedMessage(const types::MessageInfo& info,
                                        std::shared_ptr<proto::Message> message) {
  processProtocolParts(info, *message);
  auto ev = std::make_shared<events::Message>();
  ev->Info = info;
  ev->RawMessage = std::move(message);
  ev->UnwrapRaw();
  dispatchEvent(std::move(ev));
}

void ClientCore::processProtocolParts(const types::MessageInfo& info, const proto::Message& message) {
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

void ClientCore::handleSenderKeyDistributionMessage(const types::JID& chat, const types::JID& from,
                                                    ByteView axolotlSKDM) {
  auto device = Store();
  const signal::SenderKeyName name{chat.String(), signalAddress(from)};
  auto st = signal::GroupSessionBuilder(*device).Process(name, axolotlSKDM);
  if (!st) {
    log_->Errorf("Failed to parse sender key distribution message from {} for {}: {}", from, chat,
                 st.error());
    return;
  }
  log_->Debugf("Processed sender key distribution message from {} in {}", name.Sender.String(), chat);
}

void ClientCore::handleProtocolMessage(const types::MessageInfo& info, const proto::Message& message) {
  const auto& pm = message.protocolmessage();
  if (pm.has_historysyncnotification() && info.IsFromMe) {
    auto notif = std::make_shared<const proto::HistorySyncNotification>(pm.historysyncnotification());
    if (!historySyncOverflow_.empty() ||
        !historySyncNotifications_.try_send(boost::system::error_code{}, notif)) {
      historySyncOverflow_.push_back(std::move(notif));
    }
    startHistorySyncLoop();
    sendProtocolMessageReceipt(info.ID, "hist_sync");
  }
  if (pm.has_appstatesynckeyshare() && info.IsFromMe) {
    auto self = shared_from_this();
    auto share = [self, keys = pm.appstatesynckeyshare()]() -> Task<void> {
      co_await self->handleAppStateSyncKeyShare(keys);
    };
    asio::co_spawn(ex_, std::move(share), asio::detached);
  }
  if (info.Category == "peer") sendProtocolMessageReceipt(info.ID, "peer_msg");
}

void ClientCore::sendProtocolMessageReceipt(const types::MessageID& id, std::string type) {
  const auto own = getOwnID();
  if (id.empty() || own.IsEmpty()) return;
  binary::Node receipt("receipt", binary::AttrMap{{"id", id},
                                                  {"type", std::move(type)},
                                                  {"to", types::NewJID(own.User, types::AltUserServer)}});
  auto self = shared_from_this();
  auto send = [self, receipt = std::move(receipt), id]() mutable -> Task<void> {
    auto st = co_await self->sendNode(std::move(receipt));
    if (!st) self->log_->Warnf("Failed to send acknowledgement for protocol message {}: {}", id, st.error());
  };
  asio::co_spawn(ex_, std::move(send), asio::detached);
}

Task<void> ClientCore::handleAppStateSyncKeyShare(proto::AppStateSyncKeyShare keys) {
  auto self = shared_from_this();
  log_->Infof("Got {} new app state keys", keys.keys_size());
  auto device = Store();
  bool onlyResyncIfNotSynced = true;
  {
    std::shared_lock lock(appStateKeyRequestsLock_);
    for (const auto& key : keys.keys()) {
      const auto& id = key.keyid().keyid();
      std::string fingerprint;
      if (!key.keydata().fingerprint().SerializeToString(&fingerprint)) {
        log_->Errorf("Failed to marshal fingerprint of app state sync key {:02X}",
                     fmt::join(bytesOf(id), ""));
        continue;
      }
      if (appStateKeyRequests_.contains(fmt::format("{:02x}", fmt::join(bytesOf(id), "")))) {
        onlyResyncIfNotSynced = false;
      }
      store::AppStateSyncKey stored;
      const auto& data = key.keydata().keydata();
      stored.Data.assign(data.begin(), data.end());
      stored.Fingerprint.assign(fingerprint.begin(), fingerprint.end());
      stored.Timestamp = key.keydata().timestamp();
      Status st = store::ErrStoresNotAttached;
      if (device->AppStateKeys) st = device->AppStateKeys->PutAppStateSyncKey(bytesOf(id), stored);
      if (!st) {
        log_->Errorf("Failed to store app state sync key {:02X}: {}", fmt::join(bytesOf(id), ""), st.error());
      } else {
        log_->Debugf("Received app state sync key {:02X} (ts: {})", fmt::join(bytesOf(id), ""),
                     stored.Timestamp);
      }
    }
  }
  for (const auto name : appstate::AllPatchNames) {
    auto st = co_await FetchAppState(std::string(name), false, onlyResyncIfNotSynced);
    if (!st) log_->Errorf("Failed to do initial fetch of app state {}: {}", name, st.error());
  }
}

// ---- history sync -----------------------------------------------------------------------------------

void ClientCore::startHistorySyncLoop() {
  std::uint32_t idle = 0;
  if (historySyncHandlerStarted_.compare_exchange_strong(idle, 1)) {
    asio::co_spawn(ex_, handleHistorySyncNotificationLoop(), asio::detached);
  }
}

Task<void> ClientCore::handleHistorySyncNotificationLoop() {
  auto self = shared_from_this();
  // Ends once the queue is empty (the next notice starts a new loop), so no coroutine waits on
  // the queue for the client's whole life.
  for (;;) {
    std::shared_ptr<const proto::HistorySyncNotification> notif;
    const bool got = historySyncNotifications_.try_receive(
        [&notif](boost::system::error_code, std::shared_ptr<const proto::HistorySyncNotification> n) {
          notif = std::move(n);
        });
    if (!got || !notif) break;
    std::string failure;
    try {
      co_await handleHistorySyncNotification(std::move(notif));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) log_->Errorf("History sync handler panicked: {}\n{}", failure, "");
  }
  historySyncHandlerStarted_.store(0);
}

Task<void> ClientCore::handleHistorySyncNotification(
    std::shared_ptr<const proto::HistorySyncNotification> notif) {
  auto self = shared_from_this();
  auto blob = co_await downloadOffThread(Downloadable(*notif));
  if (!blob) {
    log_->Errorf("Failed to download history sync data: {}", blob.error());
    co_return;
  }
  // Inflating and parsing a large blob would stall every other stanza; the pool does it.
  auto parse = [log = log_, blob = std::move(*blob)]() -> std::shared_ptr<proto::HistorySync> {
    auto data = inflate(blob);
    if (!data) {
      if (data.error().Message().starts_with("failed to create zlib reader")) {
        log->Errorf("Failed to create zlib reader for history sync data: {}", data.error());
      } else {
        log->Errorf("Failed to decompress history sync data: {}", data.error());
      }
      return nullptr;
    }
    auto hs = std::make_shared<proto::HistorySync>();
    if (!hs->ParseFromArray(data->data(), static_cast<int>(data->size()))) {
      log->Errorf("Failed to unmarshal history sync data: {}", "protobuf parse failed");
      return nullptr;
    }
    return hs;
  };
  auto history = co_await Offload(workPool(), std::move(parse));
  if (!history) co_return;
  log_->Infof("Received history sync (type {}, chunk {})",
              proto::HistorySync_HistorySyncType_Name(history->synctype()), history->chunkorder());
  std::shared_ptr<const proto::HistorySync> data = history;
  if (history->synctype() == proto::HistorySync_HistorySyncType_PUSH_NAME) {
    auto names = [self, data]() -> Task<void> {
      self->handleHistoricalPushNames(*data);
      co_return;
    };
    asio::co_spawn(ex_, std::move(names), asio::detached);
  } else if (history->conversations_size() > 0) {
    auto secrets = [self, data]() -> Task<void> {
      self->storeHistoricalMessageSecrets(*data);
      co_return;
    };
    asio::co_spawn(ex_, std::move(secrets), asio::detached);
  }
  auto ev = std::make_shared<events::HistorySync>();
  ev->Data = std::move(data);
  dispatchEvent(std::move(ev));
}

void ClientCore::handleHistoricalPushNames(const proto::HistorySync& data) {
  auto device = Store();
  if (!device->Contacts) return;
  log_->Infof("Updating contact store with {} push names from history sync", data.pushnames_size());
  for (const auto& entry : data.pushnames()) {
    if (entry.pushname() == "-") continue;
    auto jid = types::ParseJID(entry.id());
    if (!jid) {
      log_->Warnf("Failed to parse user ID '{}' in push name history sync: {}", entry.id(), jid.error());
      continue;
    }
    auto changed = device->Contacts->PutPushName(*jid, entry.pushname());
    if (!changed) {
      log_->Warnf("Failed to store push name of {} from history sync: {}", *jid, changed.error());
    } else if (changed->Changed) {
      log_->Debugf("Got push name {} for {} in history sync", entry.pushname(), *jid);
    }
  }
}

void ClientCore::storeHistoricalMessageSecrets(const proto::HistorySync& data) {
  const auto ownFull = getOwnID();
  if (ownFull.IsEmpty()) return;
  const auto own = ownFull.ToNonAD();
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  for (const auto& conv : data.conversations()) {
    auto chat = types::ParseJID(conv.id());
    if (!chat || chat->Server.empty()) continue;
    if (chat->Server == types::DefaultUserServer && !conv.tctoken().empty()) {
      const auto ts =
          conv.tctokensendertimestamp() != 0 ? conv.tctokensendertimestamp() : conv.tctokentimestamp();
      tokens.push_back(store::PrivacyToken{*chat, Bytes(conv.tctoken().begin(), conv.tctoken().end()),
                                           store::TimePoint(std::chrono::seconds(static_cast<std::int64_t>(
                                               std::min<std::uint64_t>(ts, INT64_MAX / 1000000000))))});
    }
    for (const auto& hm : conv.messages()) {
      const auto& wmi = hm.message();
      if (wmi.messagesecret().empty()) continue;
      types::JID sender;
      if (wmi.key().fromme()) {
        sender = own;
      } else if (chat->Server == types::DefaultUserServer) {
        sender = *chat;
      } else {
        const auto& p = !wmi.key().participant().empty() ? wmi.key().participant() : wmi.participant();
        if (auto parsed = types::ParseJID(p); parsed && !p.empty()) sender = *parsed;
      }
      if (sender.IsEmpty() || wmi.key().id().empty()) continue;
      secrets.push_back(store::MessageSecretInsert{
          *chat, sender, wmi.key().id(), Bytes(wmi.messagesecret().begin(), wmi.messagesecret().end())});
    }
  }
  auto device = Store();
  if (!secrets.empty()) {
    log_->Debugf("Storing {} message secret keys in history sync", secrets.size());
    Status st = store::ErrStoresNotAttached;
    if (device->MsgSecrets) st = device->MsgSecrets->PutMessageSecrets(secrets);
    if (!st) {
      log_->Errorf("Failed to store message secret keys in history sync: {}", st.error());
    } else {
      log_->Infof("Stored {} message secret keys from history sync", secrets.size());
    }
  }
  if (!tokens.empty()) {
    log_->Debugf("Storing {} privacy tokens in history sync", tokens.size());
    Status st = store::ErrStoresNotAttached;
    if (device->PrivacyTokens) st = device->PrivacyTokens->PutPrivacyTokens(tokens);
    if (!st) {
      log_->Errorf("Failed to store privacy tokens in history sync: {}", st.error());
    } else {
      log_->Infof("Stored {} privacy tokens from history sync", tokens.size());
    }
  }
}

// ---- names of senders --------------------------------------------------------------------------------

void ClientCore::updatePushName(const types::JID& user, const types::MessageInfo& info,
                                const std::string& name) {
  auto device = Store();
  if (!device->Contacts) return;
  const auto nonAD = user.ToNonAD();
  auto changed = device->Contacts->PutPushName(nonAD, name);
  if (!changed) {
    log_->Errorf("Failed to save push name of {} in device store: {}", nonAD, changed.error());
    return;
  }
  if (!changed->Changed) return;
  log_->Debugf("Push name of {} changed from {} to {}, dispatching event", nonAD, changed->Previous, name);
  auto ev = std::make_shared<events::PushName>();
  ev->JID = nonAD;
  ev->Message = info;
  ev->OldPushName = changed->Previous;
  ev->NewPushName = name;
  dispatchEvent(std::move(ev));
}

void ClientCore::updateBusinessName(const types::JID& user, const types::MessageInfo& info,
                                    const std::string& name) {
  auto device = Store();
  if (!device->Contacts) return;
  auto changed = device->Contacts->PutBusinessName(user, name);
  if (!changed) {
    log_->Errorf("Failed to save business name of {} in device store: {}", user, changed.error());
    return;
  }
  if (!changed->Changed) return;
  log_->Debugf("Business name of {} changed from {} to {}, dispatching event", user, changed->Previous, name);
  auto ev = std::make_shared<events::BusinessName>();
  ev->JID = user;
  ev->Message = info;
  ev->OldBusinessName = changed->Previous;
  ev->NewBusinessName = name;
  dispatchEvent(std::move(ev));
}

WorkPool& ClientCore::workPool() {
  std::lock_guard lock(workPoolMu_);
  if (!workPool_) workPool_ = std::make_unique<WorkPool>(1);
  return *workPool_;
}

}  // namespace zindle
