/*
 * Turns the phone's history notices into stored data and an event for the application. A notice
 * that enters the queue is taken up by a loop that runs while there is work; each blob is
 * downloaded, then inflated and parsed on the worker pool, and the result comes back to the
 * client's executor. There push names go to the contact store, or message secrets and privacy
 * tokens to theirs, in separately spawned coroutines, while the whole parsed history is dispatched
 * as an event. A failure along the way is logged and costs only that notice.
 */
#include <zlib.h>

#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/receive/receive.h"

// History sync: the phone's notices of history blobs, downloaded one at a time in order, inflated
// and parsed off the client's thread, and the push names and message secrets they carry.
namespace zindle {

namespace {

// History blobs are a few megabytes; this keeps a hostile one from filling memory.
constexpr std::size_t maxHistorySyncSize = 256u << 20;

Result<Bytes> inflate(ByteView data) {
  // Zeroed fields make zlib use its default allocators and tell it that no input is present yet.
  z_stream zs{};
  if (int rc = inflateInit(&zs); rc != Z_OK) {
    return Error(fmt::format("failed to create zlib reader for history sync data: {}", zError(rc)));
  }
  Bytes out;
  // Output is collected in pieces of at most 65536 bytes: 150000 bytes arrive as two full chunks
  // and one of 18928.
  std::array<std::uint8_t, 64 * 1024> chunk{};
  // zlib declares its input pointer non-const but does not write through it.
  zs.next_in = const_cast<std::uint8_t*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk.data();
    zs.avail_out = chunk.size();
    rc = ::inflate(&zs, Z_NO_FLUSH);
    // zlib's state has to be freed by hand, so each exit from here on calls inflateEnd. Empty
    // input ends here too: zlib reports Z_BUF_ERROR because it can make no progress, and that is
    // worded as a data error.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Error(fmt::format("zlib: {}",
                               zs.msg != nullptr ? zs.msg : zError(rc == Z_BUF_ERROR ? Z_DATA_ERROR : rc)));
    }
    out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
    // Tested after every chunk and not at the end, so the buffer passes the limit by at most one
    // chunk before the blob is refused.
    if (out.size() > maxHistorySyncSize) {
      inflateEnd(&zs);
      return Error("decompressed history sync data is too large");
    }
    // Input used up with room left in the chunk means the stream was cut short. With a full chunk
    // zlib may still hold output, so the loop goes round again.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Error("zlib: unexpected end of data");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

// ---- history sync -----------------------------------------------------------------------------------

void Receiver::queueHistorySync(std::shared_ptr<const proto::HistorySyncNotification> notif) {
  if (!historySyncOverflow_.empty() ||
      !historySyncNotifications_.try_send(boost::system::error_code{}, notif)) {
    historySyncOverflow_.push_back(std::move(notif));
  }
  startHistorySyncLoop();
}

void Receiver::startHistorySyncLoop() {
  // A single loop at a time is what keeps notices in order; a second one would handle them in
  // parallel.
  if (historySyncLoopRunning_) return;
  historySyncLoopRunning_ = true;
  asio::co_spawn(ex_, handleHistorySyncNotificationLoop(), asio::detached);
}

Task<void> Receiver::handleHistorySyncNotificationLoop() {
  auto self = shared_from_this();
  // Ends once the queue is empty (the next notice starts a new loop), so no coroutine waits on
  // the queue for the client's whole life.
  for (;;) {
    std::shared_ptr<const proto::HistorySyncNotification> notif;
    // The handler runs inside try_receive, before it returns, so `notif` is already set on the
    // next line and capturing it by reference is fine.
    const bool got = historySyncNotifications_.try_receive(
        [&notif](boost::system::error_code, std::shared_ptr<const proto::HistorySyncNotification> n) {
          notif = std::move(n);
        });
    if (!got || !notif) break;
    std::string failure;
    // An exception that left the loop would skip the reset of the running flag, and no later
    // notice could start a loop again.
    try {
      co_await handleHistorySyncNotification(std::move(notif));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) log_->Errorf("History sync handler panicked: {}\n{}", failure, "");
  }
  // Nothing suspends between the failed receive and this line, so other work on the client's
  // thread cannot queue a notice that sees the flag still set.
  historySyncLoopRunning_ = false;
}

Task<void> Receiver::handleHistorySyncNotification(
    std::shared_ptr<const proto::HistorySyncNotification> notif) {
  auto self = shared_from_this();
  auto blob = co_await media_->downloadOffThread(Downloadable(*notif));
  if (!blob) {
    log_->Errorf("Failed to download history sync data: {}", blob.error());
    co_return;
  }
  // Inflating and parsing a large blob would stall every other stanza; the pool does it.
  auto parse = [log = log_, blob = std::move(*blob)]() -> std::shared_ptr<proto::HistorySync> {
    auto data = inflate(blob);
    if (!data) {
      // Matches the start of the text built in inflate(); the two must change together.
      if (data.error().Message().starts_with("failed to create zlib reader")) {
        log->Errorf("Failed to create zlib reader for history sync data: {}", data.error());
      } else {
        log->Errorf("Failed to decompress history sync data: {}", data.error());
      }
      return nullptr;
    }
    auto hs = std::make_shared<proto::HistorySync>();
    // The cast to int cannot overflow, because inflate() stops at 256 MiB.
    if (!hs->ParseFromArray(data->data(), static_cast<int>(data->size()))) {
      log->Errorf("Failed to unmarshal history sync data: {}", "protobuf parse failed");
      return nullptr;
    }
    return hs;
  };
  // The result is null when parsing failed, and the pool job has already logged why.
  auto history = co_await Offload(media_->workPool(), std::move(parse));
  if (!history) co_return;
  log_->Infof("Received history sync (type {}, chunk {})",
              proto::HistorySync_HistorySyncType_Name(history->synctype()), history->chunkorder());
  // From here the history is shared read-only between the spawned coroutine and the event.
  std::shared_ptr<const proto::HistorySync> data = history;
  if (history->synctype() == proto::HistorySync_HistorySyncType_PUSH_NAME) {
    // The lambda itself is handed to co_spawn, which keeps it and its captures alive while it
    // runs. Calling it here and passing the task would leave the captures dangling once this
    // function returns.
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
  // Dispatched whatever becomes of the storing, whose failures are only logged.
  auto ev = std::make_shared<events::HistorySync>();
  ev->Data = std::move(data);
  dispatchEvent(std::move(ev));
}

void Receiver::handleHistoricalPushNames(const proto::HistorySync& data) {
  auto device = Store();
  if (!device->Contacts) return;
  log_->Infof("Updating contact store with {} push names from history sync", data.pushnames_size());
  for (const auto& entry : data.pushnames()) {
    // A lone dash is skipped, so it cannot overwrite a name already stored.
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

void Receiver::storeHistoricalMessageSecrets(const proto::HistorySync& data) {
  const auto ownFull = getOwnID();
  // Without an own ID, messages sent by this account could not be given a sender.
  if (ownFull.IsEmpty()) return;
  const auto own = ownFull.ToNonAD();
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  for (const auto& conv : data.conversations()) {
    auto chat = types::ParseJID(conv.id());
    if (!chat || chat->Server.empty()) continue;
    if (chat->Server == types::DefaultUserServer && !conv.tctoken().empty()) {
      // The sender timestamp wins when it is set; 0 counts as absent and falls back to the token's
      // own.
      const auto ts =
          conv.tctokensendertimestamp() != 0 ? conv.tctokensendertimestamp() : conv.tctokentimestamp();
      // The cap is 9223372036 seconds, the most that still fits a signed 64-bit count of
      // nanoseconds.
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
        // In a one-to-one chat a message that is not ours can only come from the other side, so
        // the chat's JID is the sender.
        sender = *chat;
      } else {
        // Elsewhere the chat does not tell who wrote: the key's participant is preferred, then the
        // message's own. If neither parses, `sender` stays empty and the secret is dropped below.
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
    // Starts as the error, so a missing store is reported the same way as a failed write.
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

}  // namespace zindle
