// The media connection (hosts and upload token) and the media-retry notification.
#include <algorithm>

#include "zindle/client/media/media.h"

namespace zindle {

// Only the first child is checked, so an answer with media_conn further down is refused. A bad
// attribute on media_conn or on a single host fails the whole answer. An answer without hosts
// still parses and leaves Hosts empty; uploadMedia turns that into an error.
Result<MediaConn> parseMediaConn(const binary::Node& resp, Clock::TimePoint now, log::Logger& log) {
  auto children = resp.GetChildren();
  if (children.empty() || children.front().Tag != "media_conn") {
    return Error("failed to query media connections: unexpected child tag");
  }
  const auto& node = children.front();
  MediaConn conn;
  conn.FetchedAt = now;
  auto ag = node.AttrGetter();
  conn.Auth = ag.String("auth");
  conn.TTL = ag.Int("ttl");
  conn.AuthTTL = ag.Int("auth_ttl");
  conn.MaxBuckets = ag.Int("max_buckets");
  // The getters return plain values and keep a failure in `ag`, so this one check covers the four
  // reads above.
  if (auto err = ag.Error()) return wrap(*err, "failed to parse media connections");
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "host") {
      log.Warnf("Unexpected child in media_conn element: {}", child.XMLString());
      continue;
    }
    auto hag = child.AttrGetter();
    MediaConnHost host{hag.String("hostname")};
    if (auto err = hag.Error()) return wrap(*err, "failed to parse media connection host");
    conn.Hosts.push_back(std::move(host));
  }
  return conn;
}

Media::Media(std::shared_ptr<Core> core)
    : Part(std::move(core)),
      mediaConnLock_(ex_),
      http_(core_->options().http ? core_->options().http : std::make_shared<const http::HttpClient>()) {}

// The pool's threads hold nothing of the client (see downloadOffThread), so joining them here
// cannot wait on the client.
Media::~Media() = default;

WorkPool& Media::workPool() {
  if (!workPool_) workPool_ = std::make_unique<WorkPool>(1);
  return *workPool_;
}

Task<Result<MediaConn>> Media::queryMediaConn() {
  // Keeps this object alive while the coroutine is suspended; the frame would otherwise hold only
  // a bare `this`.
  auto self = shared_from_this();
  InfoQuery q{.Namespace = "w:m",
              .Type = "set",
              .To = types::ServerJID,
              .Content = std::vector<binary::Node>{binary::Node("media_conn")}};
  auto resp = co_await sendIQ(std::move(q));
  if (!resp) co_return wrap(resp.error(), "failed to query media connections");
  // The clock is read after the answer has come, so FetchedAt leaves out the round trip.
  co_return parseMediaConn(*resp, clock_->Now(), *log_);
}

// The cache is tested after the lock is taken, so a caller that waited finds the answer the one
// before it fetched; a forced call queries again even then. The caller gets its own copy, which a
// later refresh does not change.
Task<Result<MediaConn>> Media::refreshMediaConn(bool force) {
  auto self = shared_from_this();
  auto guard = co_await mediaConnLock_.Lock();
  if (!mediaConnCache_ || force || clock_->Now() > mediaConnCache_->Expiry()) {
    auto fresh = co_await queryMediaConn();
    if (!fresh) {
      // A failed refresh drops the old connection too, even one still within its TTL, so the next
      // call queries again without being forced.
      mediaConnCache_.reset();
      co_return fresh.error();
    }
    mediaConnCache_ = std::move(*fresh);
  }
  co_return *mediaConnCache_;
}

Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node) {
  events::MediaRetry ev;
  auto ag = node.AttrGetter();
  ev.Timestamp = ag.UnixTime("t");
  ev.MessageID = ag.String("id");
  if (auto err = ag.Error()) return *err;

  auto [rmr, hasRMR] = node.GetOptionalChildByTag("rmr");
  if (!hasRMR) return MakeElementMissingError("rmr", "retry notification");
  auto rag = rmr.AttrGetter();
  ev.ChatID = rag.JID("jid");
  ev.FromMe = rag.Bool("from_me");
  ev.SenderID = rag.OptionalJIDOrEmpty("participant");
  if (auto err = rag.Error()) return wrap(*err, "missing attributes in <rmr> tag");

  // An error notice ends here: the encrypted part is not looked for, so Ciphertext and IV stay
  // empty when Error is set. `eag` is not asked for a failure, so a missing code does not reject
  // the notice.
  if (auto [errNode, hasError] = node.GetOptionalChildByTag("error"); hasError) {
    auto eag = errNode.AttrGetter();
    ev.Error = events::MediaRetryError{static_cast<int>(eag.OptionalInt("code"))};
    return ev;
  }

  // Null stands for both a missing element and one whose content is not bytes, so either is
  // reported as missing.
  auto bytesOf = [&node](std::string_view tag) -> const binary::SharedBytes* {
    auto [child, found] = node.GetOptionalChildByTag("encrypt", tag);
    return found ? child.ContentBytes() : nullptr;
  };
  const auto* ciphertext = bytesOf("enc_p");
  if (ciphertext == nullptr) return MakeElementMissingError("enc_p", "retry notification " + ev.MessageID);
  const auto* iv = bytesOf("enc_iv");
  if (iv == nullptr) return MakeElementMissingError("enc_iv", "retry notification " + ev.MessageID);
  ev.Ciphertext = ciphertext->ToBytes();
  ev.IV = iv->ToBytes();
  return ev;
}

Task<void> Media::handleMediaRetryNotification(binary::Node node) {
  auto self = shared_from_this();
  auto ev = parseMediaRetryNotification(node);
  if (!ev) {
    log_->Warnf("Failed to parse media retry notification: {}", ev.error());
    co_return;
  }
  dispatchEvent(std::make_shared<events::MediaRetry>(std::move(*ev)));
  co_return;
}

}  // namespace zindle
