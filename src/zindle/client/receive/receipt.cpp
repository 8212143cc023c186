/*
 * Handles receipts in both directions and re-encrypts messages that a device failed to decrypt. An
 * incoming receipt goes from handleReceipt through parseReceipt to an event; one of type "retry"
 * also starts handleRetryReceipt as a separate task, which finds the message, chooses between the
 * existing session and a new prekey bundle, and sends it to that one device. sendRetryReceipt is
 * the other side of that exchange, asking a sender to do the same for us. The two hooks are shared
 * with callers through retryHooksMu_, while per-message and per-device histories limit how often
 * retries and new sessions happen.
 */
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/receive/receive.h"
#include "zindle/signal/group.h"

// Receipts in both directions: what peers report about our messages (delivered, read, or "retry"
// when a device could not decrypt one, which we answer by encrypting it again for that device),
// the acknowledgements of incoming stanzas, and our own delivery and retry receipts.
namespace zindle {

namespace {

// The count that reaches this limit is no longer sent: receipts go out with counts 1 to 4, and the
// fifth failure only logs a warning.
constexpr int maxRetryReceipts = 5;
// The least time between two replacements of a device's existing session; a missing session is not
// held back by it.
constexpr auto sessionRecreateInterval = std::chrono::hours(1);
// The receipt's attributes a retried message carries over.
constexpr std::array<std::string_view, 3> copiedToRetry{"participant", "recipient", "edit"};

// Most significant byte first, whatever the machine's own order: 258 becomes 00 00 01 02. Each
// cast keeps the lowest eight bits of the shifted value.
Bytes bigEndian32(std::uint32_t v) {
  return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace

// The hook is asked for messages that are no longer in the recent-message cache. Retries copy it
// under this lock, so a replacement applies from the next lookup on.
void Receiver::SetGetMessageForRetry(GetMessageForRetryFn fn) {
  std::lock_guard lock(retryHooksMu_);
  getMessageForRetry_ = std::move(fn);
}

// The callback can veto a retry by returning false.
void Receiver::SetPreRetryCallback(PreRetryFn fn) {
  std::lock_guard lock(retryHooksMu_);
  preRetryCallback_ = std::move(fn);
}

// ---- incoming receipts ------------------------------------------------------------------------

Task<void> Receiver::handleReceipt(binary::Node node) {
  // Parsing failures are logged but still acknowledged at the end. An empty optional from
  // parseReceipt means a grouped receipt whose events have already been sent, so nothing remains
  // but the ack.
  auto self = shared_from_this();
  auto receipt = parseReceipt(node);
  if (!receipt) {
    log_->Warnf("Failed to parse receipt: {}", receipt.error());
  } else if (*receipt) {
    auto ev = std::make_shared<events::Receipt>(std::move(**receipt));
    if (ev->Type == "retry") {
      // Answering may wait for a prekey fetch, so it runs on its own. The task takes a copy of
      // node and shares ev, because both are still used below.
      auto answer = [self, ev, node]() -> Task<void> {
        auto st = co_await self->handleRetryReceipt(*ev, node);
        if (!st) {
          self->log_->Errorf("Failed to handle retry receipt for {}/{} from {}: {}", ev->Chat,
                             ev->MessageIDs.empty() ? std::string() : ev->MessageIDs.front(), ev->Sender,
                             st.error());
        }
      };
      asio::co_spawn(ex_, std::move(answer), asio::detached);
    }
    // Retry receipts are dispatched as events too, in addition to being answered.
    dispatchEvent(std::move(ev));
  }
  sendAck(node);
  co_return;
}

// Has three outcomes: an error, a single receipt, or an empty optional once a grouped receipt has
// been split up and dispatched by handleGroupedReceipt.
Result<std::optional<events::Receipt>> Receiver::parseReceipt(const binary::Node& node) {
  ZTRY(auto source, parseMessageSource(node, false));
  events::Receipt receipt;
  static_cast<types::MessageSource&>(receipt) = std::move(source);
  auto ag = node.AttrGetter();
  receipt.Timestamp = ag.UnixTime("t");
  receipt.Type = ag.OptionalString("type");
  // A group receipt that names no sender reports on several members at once; they are listed in
  // <participants> children.
  if (receipt.IsGroup && receipt.Sender.IsEmpty()) {
    if (auto agErr = ag.Error())
      return Error::WithCause(fmt::format("failed to parse read receipt attrs: {}", *agErr), *agErr);
    bool any = false;
    for (const auto& child : node.GetChildren()) {
      if (child.Tag != "participants") continue;
      any = true;
      handleGroupedReceipt(receipt, child);
    }
    // Fails only if there is no <participants> at all; an empty one counts as handled.
    if (!any) return MakeElementMissingError("participants", "grouped receipt");
    return std::optional<events::Receipt>();
  }
  auto mainID = ag.String("id");
  if (auto agErr = ag.Error())
    return Error::WithCause(fmt::format("failed to parse read receipt attrs: {}", *agErr), *agErr);
  receipt.MessageIDs.push_back(mainID);
  // Further message IDs come in a <list>, which must be the only child. With id "A" and items "B"
  // and "C", MessageIDs becomes A, B, C; items without a string ID are left out.
  if (auto children = node.GetChildren(); children.size() == 1 && children[0].Tag == "list") {
    for (const auto& item : children[0].GetChildren()) {
      if (item.Tag != "item") continue;
      if (auto it = item.Attrs.find("id"); it != item.Attrs.end()) {
        if (const auto* id = it->second.AsString()) receipt.MessageIDs.push_back(*id);
      }
    }
  }
  return std::optional<events::Receipt>(std::move(receipt));
}

// Here the key attribute is the message ID and each <user> is one member. Two users under key K
// give two events, both for K, each with its own sender and time but the same chat and type.
void Receiver::handleGroupedReceipt(const events::Receipt& receipt, const binary::Node& participants) {
  auto pag = participants.AttrGetter();
  const auto key = pag.OptionalString("key");
  for (const auto& child : participants.GetChildren()) {
    if (child.Tag != "user") {
      log_->Warnf("Unexpected node in grouped receipt participants: {}", child.XMLString());
      continue;
    }
    auto ag = child.AttrGetter();
    auto copy = std::make_shared<events::Receipt>(receipt);
    copy->MessageIDs = {key};
    copy->Timestamp = ag.UnixTime("t");
    copy->Sender = ag.JID("jid");
    if (auto err = ag.Error()) {
      log_->Warnf("Failed to parse user node {} in grouped receipt: {}", child.XMLString(), *err);
      // One unreadable user doesn't cost the others their events.
      continue;
    }
    dispatchEvent(std::move(copy));
  }
}

// ---- what we send ------------------------------------------------------------------------------

void Receiver::sendMessageReceipt(const types::MessageInfo& info) {
  binary::AttrMap attrs{{"id", info.ID}};
  // Nothing marks this client as actively in use, so its delivery receipts say "inactive".
  attrs.emplace("type", info.IsFromMe ? "sender" : "inactive");
  attrs.emplace("to", info.Chat);
  // The addressing depends on the message. In a group the receipt goes to the chat and names the
  // sender as participant; for our own message in a direct chat it goes to the chat with us as
  // recipient; for someone else's it goes straight to the sender, replacing the chat set above.
  if (info.IsGroup) {
    attrs.emplace("participant", info.Sender);
  } else if (info.IsFromMe) {
    attrs.emplace("recipient", info.Sender);
  } else {
    attrs.insert_or_assign("to", info.Sender);
  }
  auto self = shared_from_this();
  // The lambda is mutable so that node can really be moved out; a const capture would be copied
  // instead.
  auto send = [self, node = binary::Node("receipt", std::move(attrs)), id = info.ID]() mutable -> Task<void> {
    auto st = co_await self->sendNode(std::move(node));
    if (!st) self->log_->Warnf("Failed to send receipt for {}: {}", id, st.error());
  };
  asio::co_spawn(ex_, std::move(send), asio::detached);
}

// Asks the sender to encrypt a message again. The number of attempts is kept per message ID in
// messageRetries_ and is sent along as the count.
void Receiver::sendRetryReceipt(const binary::Node& node, bool forceIncludeKeys) {
  auto ag = node.AttrGetter();
  const auto id = ag.OptionalString("id");
  std::int64_t senderCount = 0;
  if (auto children = node.GetChildren(); children.size() == 1 && children[0].Tag == "enc") {
    auto encAg = children[0].AttrGetter();
    senderCount = encAg.OptionalInt("count");
  }
  // A reference into the map, so the steps below change the stored counter; an ID not seen before
  // starts at zero.
  int& n = messageRetries_[id];
  ++n;
  // If we have no record of the message but its sender already counts retries, continue from
  // there: a first sighting with count 2 gives 3. The cap of 1 << 20 keeps the cast to int and the
  // added one from overflowing.
  if (n == 1 && senderCount > 0) n = static_cast<int>(std::min<std::int64_t>(senderCount, 1 << 20)) + 1;
  const int retryCount = n;
  if (retryCount >= maxRetryReceipts) {
    log_->Warnf("Not sending any more retry receipts for {}", id);
    return;
  }
  auto device = Store();
  binary::AttrMap attrs{{"id", id}, {"type", "retry"}};
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs.insert_or_assign("to", it->second);
  for (const char* key : {"recipient", "participant"}) {
    if (auto it = node.Attrs.find(key); it != node.Attrs.end()) attrs.insert_or_assign(key, it->second);
  }
  binary::AttrMap retryAttrs{{"count", std::int64_t{retryCount}}, {"id", id}, {"v", std::int64_t{1}}};
  if (auto it = node.Attrs.find("t"); it != node.Attrs.end()) retryAttrs.insert_or_assign("t", it->second);
  std::vector<binary::Node> children;
  children.emplace_back("retry", std::move(retryAttrs));
  children.emplace_back("registration", binary::AttrMap{},
                        binary::SharedBytes(bigEndian32(device->RegistrationID)));
  // The first receipt normally goes without keys, leaving the sender to use the session it has.
  // From the second on, or if forced, our keys come along so that the sender can build a new one.
  if (retryCount > 1 || forceIncludeKeys) {
    Result<keys::PreKey> key = store::ErrStoresNotAttached;
    if (device->PreKeys) key = device->PreKeys->GenOnePreKey();
    if (!key) {
      // Without a prekey the receipt is still sent, just without the keys element, whereas a
      // missing account identity below abandons it altogether.
      log_->Errorf("Failed to get prekey for retry receipt: {}", key.error());
    } else {
      std::string account;
      auto signedIdentity = device->Account();
      if (!signedIdentity || !signedIdentity->SerializeToString(&account)) {
        log_->Errorf("Failed to marshal account info: {}",
                     signedIdentity ? "protobuf serialization failed" : "no account identity");
        return;
      }
      std::vector<binary::Node> keyNodes;
      keyNodes.emplace_back("type", binary::AttrMap{}, binary::SharedBytes(Bytes{0x05}));
      keyNodes.emplace_back(
          "identity", binary::AttrMap{},
          binary::SharedBytes(Bytes(device->IdentityKey.Pub.begin(), device->IdentityKey.Pub.end())));
      keyNodes.push_back(preKeyToNode(*key));
      keyNodes.push_back(preKeyToNode(device->SignedPreKey));
      keyNodes.emplace_back("device-identity", binary::AttrMap{},
                            binary::SharedBytes(Bytes(account.begin(), account.end())));
      children.emplace_back("keys", binary::AttrMap{}, std::move(keyNodes));
    }
  }
  auto self = shared_from_this();
  auto send = [self, receipt = binary::Node("receipt", std::move(attrs), std::move(children)),
               id]() mutable -> Task<void> {
    auto st = co_await self->sendNode(std::move(receipt));
    if (!st) self->log_->Errorf("Failed to send retry receipt for {}: {}", id, st.error());
  };
  asio::co_spawn(ex_, std::move(send), asio::detached);
}

// ---- answering retry receipts -----------------------------------------------------------------

Result<std::shared_ptr<proto::Message>> Receiver::getMessageForRetry(const events::Receipt& receipt,
                                                                     const types::MessageID& id) {
  // The cache of recently sent messages is tried first, and the application's hook only if that
  // has nothing.
  auto msg = sender_->getRecentMessage(receipt.Chat, id);
  if (msg) {
    log_->Debugf("Found message in local cache to accept retry receipt for {}/{} from {}", receipt.Chat, id,
                 receipt.Sender);
  } else {
    GetMessageForRetryFn hook;
    {
      std::lock_guard lock(retryHooksMu_);
      // Copied under the lock and called outside it, so the hook may take its time or even set a
      // new hook without a deadlock.
      hook = getMessageForRetry_;
    }
    if (hook) msg = hook(receipt.Sender, receipt.Chat, id);
    if (!msg) return Error(fmt::format("couldn't find message {}", id));
    log_->Debugf("Found message in GetMessageForRetry to accept retry receipt for {}/{} from {}",
                 receipt.Chat, id, receipt.Sender);
  }
  // A copy, because handleRetryReceipt adds to the message or moves its content out, which must
  // not alter the cached one.
  return std::make_shared<proto::Message>(*msg);
}

std::pair<std::string, bool> Receiver::shouldRecreateSession(std::int64_t retryCount,
                                                             const types::JID& device) {
  // Returns a reason for the log and whether to fetch new prekeys. It also records the time
  // whenever it says yes, so it isn't a pure query.
  const auto now = clock_->Now();
  auto address = device.SignalAddress();
  // Without a session nothing can be encrypted for the device, so neither the retry count nor the
  // interval matters here.
  if (!Store()->ContainsSession(signal::ProtocolAddress{address.Name, address.DeviceID})) {
    sessionRecreateHistory_.insert_or_assign(device, now);
    return {"we don't have a Signal session with them", true};
  }
  // A first retry is given another chance on the existing session.
  if (retryCount < 2) return {"", false};
  auto it = sessionRecreateHistory_.find(device);
  // With a replacement at 10:00, a second retry at 10:30 is refused and one at 11:01 is allowed;
  // exactly one hour is still too soon.
  if (it == sessionRecreateHistory_.end() || it->second + sessionRecreateInterval < now) {
    sessionRecreateHistory_.insert_or_assign(device, now);
    return {"retry count > 1 and over an hour since last recreation", true};
  }
  return {"", false};
}

// Both arguments are taken by value, since the coroutine may be suspended at a fetch or send long
// after the caller's objects have changed.
Task<Status> Receiver::handleRetryReceipt(events::Receipt receipt, binary::Node node) {
  auto self = shared_from_this();
  const auto retry = node.GetOptionalChildByTag("retry");
  if (!retry.second) co_return MakeElementMissingError("retry", "retry receipt");
  auto rag = retry.first.AttrGetter();
  // The ID, time and count come from the <retry> child and are all required.
  const auto messageID = rag.String("id");
  const auto timestamp = rag.UnixTime("t");
  const auto retryCount = rag.Int("count");
  if (auto err = rag.Error()) co_return *err;

  auto found = getMessageForRetry(receipt, messageID);
  if (!found) co_return found.error();
  auto msg = std::move(*found);
  const auto own = getOwnID();
  if (own.IsEmpty()) co_return ErrNotLoggedIn;

  auto device = Store();
  if (receipt.IsGroup) {
    // The retry is encrypted for a single device, so our sender key for the group is added to it;
    // with that the device can also read later messages sent under that key.
    auto ownAddress = own.SignalAddress();
    const signal::SenderKeyName name{receipt.Chat.String(), {ownAddress.Name, ownAddress.DeviceID}};
    auto distribution = signal::GroupSessionBuilder(*device).Create(name);
    if (!distribution) {
      // Not fatal: the message itself can still be delivered without the sender key.
      log_->Warnf(
          "Failed to create sender key distribution message to include in retry of {} in {} to {}: {}",
          messageID, receipt.Chat, receipt.Sender, distribution.error());
    } else {
      auto* skdm = msg->mutable_senderkeydistributionmessage();
      skdm->set_groupid(receipt.Chat.String());
      skdm->set_axolotlsenderkeydistributionmessage(distribution->data(), distribution->size());
    }
  } else if (receipt.IsFromMe) {
    // The request comes from another device of our own account. The message is wrapped with the
    // chat as its destination, because the sender alone wouldn't tell that device which
    // conversation it belongs to.
    auto wrapped = std::make_shared<proto::Message>();
    auto* sent = wrapped->mutable_devicesentmessage();
    sent->set_destinationjid(receipt.Chat.String());
    *sent->mutable_message() = std::move(*msg);
    msg = std::move(wrapped);
  }

  PreRetryFn veto;
  {
    std::lock_guard lock(retryHooksMu_);
    veto = preRetryCallback_;
  }
  // Called after the additions above, so the callback sees the message as it will be sent. A veto
  // counts as success, so handleReceipt logs no error for it.
  if (veto && !veto(receipt, messageID, static_cast<int>(retryCount), *msg)) {
    log_->Debugf("Cancelled retry receipt in PreRetryCallback");
    co_return Ok();
  }

  std::string plaintext;
  if (!msg->SerializeToString(&plaintext))
    co_return Error("failed to marshal message: protobuf serialization failed");

  // Left empty, this means that the existing session is used for the encryption.
  std::optional<signal::PreKeyBundle> bundle;
  // Keys sent with the receipt take precedence. shouldRecreateSession is then not called, so its
  // history records nothing for this retry.
  if (node.GetOptionalChildByTag("keys").second) {
    auto b = nodeToPreKeyBundle(receipt.Sender.Device, node);
    if (!b) co_return wrap(b.error(), "failed to read prekey bundle in retry receipt");
    bundle = std::move(*b);
  } else if (auto recreate = shouldRecreateSession(retryCount, receipt.Sender); recreate.second) {
    log_->Debugf("Fetching prekeys for {} for handling retry receipt with no prekey bundle because {}",
                 receipt.Sender, recreate.first);
    std::vector<types::JID> users(1, receipt.Sender);
    // Three things can go wrong and are told apart below: the request as a whole, a reply without
    // this device, and an error for just this device.
    auto keys = co_await prekeys_->fetchPreKeys(nullptr, std::move(users));
    if (!keys) co_return keys.error();
    auto it = keys->find(receipt.Sender);
    if (it == keys->end()) {
      co_return Error(
          fmt::format("didn't get prekey bundle for {} (response size: {})", receipt.Sender, keys->size()));
    }
    if (!it->second) co_return wrap(it->second.error(), "failed to fetch prekeys");
    bundle = std::move(*it->second);
  }

  binary::AttrMap encAttrs;
  if (auto mediaType = getMediaTypeFromMessage(*msg); !mediaType.empty())
    encAttrs.emplace("mediatype", mediaType);
  auto enc = sender_->encryptMessageForDevice(Bytes(plaintext.begin(), plaintext.end()), receipt.Sender,
                                              bundle ? &*bundle : nullptr, encAttrs);
  if (!enc) co_return wrap(enc.error(), "failed to encrypt message for retry");
  // Must be set before enc is moved into the content below. This is the count that
  // sendRetryReceipt reads from <enc> on the receiving side.
  enc->first.Attrs.insert_or_assign("count", retryCount);

  binary::AttrMap attrs;
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs.insert_or_assign("to", it->second);
  attrs.insert_or_assign("type", getTypeFromMessage(*msg));
  attrs.insert_or_assign("id", messageID);
  // The time given in the <retry> child, not the current one; sendRetryReceipt fills that field
  // from the message it could not read.
  attrs.insert_or_assign("t", static_cast<std::int64_t>(timestamp.time_since_epoch().count()));
  if (!receipt.IsGroup) attrs.insert_or_assign("device_fanout", false);
  for (std::string_view key : copiedToRetry) {
    if (auto it = node.Attrs.find(key); it != node.Attrs.end())
      attrs.insert_or_assign(std::string(key), it->second);
  }
  auto content = sender_->getMessageContent(std::move(enc->first), *msg, enc->second);
  // Only a failed send is reported to the caller, which logs it; another attempt takes a new retry
  // receipt from the device.
  auto st = co_await sendNode(binary::Node("message", std::move(attrs), std::move(content)));
  if (!st) co_return wrap(st.error(), "failed to send retry message");
  log_->Debugf("Sent retry #{} for {}/{} to {}", retryCount, receipt.Chat, messageID, receipt.Sender);
  co_return Ok();
}

}  // namespace zindle
