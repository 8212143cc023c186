/*
 * Translates presence, typing and call nodes into events without touching any store. Required
 * attributes that are missing cost a presence its event, while a call is reported regardless, as
 * an unknown event if its shape or tag isn't recognised. The handlers are registered by
 * Notifications::install, and handleChatState relies on the receiver to work out chat and sender.
 */
#include "zindle/client/receive/receive.h"

// Presence, typing and call nodes: turned into events as they come, in the handler queue's order.
// Only calls are acknowledged.
namespace zindle {

Task<void> Notifications::handlePresence(binary::Node node) {
  auto ag = node.AttrGetter();
  auto ev = std::make_shared<events::Presence>();
  ev->From = ag.JID("from");
  const auto type = ag.OptionalString("type");
  if (type == "unavailable") {
    ev->Unavailable = true;
  } else if (!type.empty()) {
    // An unrecognised type is logged, but the event still goes out with Unavailable left as it
    // was.
    log_->Debugf("Unrecognized presence type '{}' in presence event from {}", type, ev->From);
  }
  const auto last = ag.OptionalString("last");
  // The value "deny" stands where a time would be. Reading it with UnixTime would record an error
  // and the check below would then drop the whole event, so LastSeen is simply left unset.
  if (!last.empty() && last != "deny") ev->LastSeen = ag.UnixTime("last");
  if (auto err = ag.Error()) {
    log_->Warnf("Error parsing presence event: {}", *err);
    co_return;
  }
  dispatchEvent(std::move(ev));
}

Task<void> Notifications::handleChatState(binary::Node node) {
  auto source = receiver_->parseMessageSource(node, true);
  if (!source) {
    log_->Warnf("Failed to parse chat state update: {}", source.error());
    co_return;
  }
  const auto children = node.GetChildren();
  // The state is the tag of the single child, so with none or several there is no one state to
  // report.
  if (children.size() != 1) {
    log_->Warnf("Failed to parse chat state update: unexpected number of children in element ({})",
                children.size());
    co_return;
  }
  const auto& child = children[0];
  auto ev = std::make_shared<events::ChatPresence>();
  // Fills just the MessageSource base of the event; the event's own fields are set below.
  static_cast<types::MessageSource&>(*ev) = std::move(*source);
  ev->State = child.Tag;
  // Unknown states are passed on under their raw tag, so listeners must be ready for values other
  // than these two.
  if (ev->State != "composing" && ev->State != "paused")
    log_->Warnf("Unrecognized chat presence state {}", ev->State);
  ev->Media = child.AttrGetter().OptionalString("media");
  dispatchEvent(std::move(ev));
}

Task<void> Notifications::handleCallEvent(binary::Node node) {
  // Acknowledged first, whatever the content, and before the branch below moves node into an
  // event.
  sendAck(node);
  const auto children = node.GetChildren();
  if (children.size() != 1) {
    auto ev = std::make_shared<events::UnknownCallEvent>();
    ev->Node = std::move(node);
    dispatchEvent(std::move(ev));
    co_return;
  }
  const auto& child = children[0];
  auto ag = node.AttrGetter();
  auto cag = child.AttrGetter();
  // Missing attributes leave their fields empty: the event goes out all the same.
  types::BasicCallMeta meta;
  meta.From = ag.JID("from");
  meta.Timestamp = ag.UnixTime("t");
  meta.CallCreator = cag.JID("call-creator");
  meta.CallID = cag.String("call-id");
  // Sets the fields the known call events share. Being generic, it returns the same concrete
  // pointer type it was given, so the branches can go on to set fields of their own.
  auto withMeta = [&](auto ev) {
    ev->Meta = meta;
    ev->Data = child;
    return ev;
  };
  // A pointer to the common base, so that each branch can assign its own event type and a single
  // dispatch at the end serves them all.
  std::shared_ptr<const events::Event> ev;
  if (child.Tag == "offer" || child.Tag == "accept") {
    types::CallRemoteMeta remote;
    // Platform and version are read from the outer node, whereas reason, media and type below come
    // from the child.
    remote.RemotePlatform = ag.String("platform");
    remote.RemoteVersion = ag.String("version");
    if (child.Tag == "offer") {
      auto offer = withMeta(std::make_shared<events::CallOffer>());
      offer->Remote = remote;
      ev = std::move(offer);
    } else {
      auto accept = withMeta(std::make_shared<events::CallAccept>());
      accept->Remote = remote;
      ev = std::move(accept);
    }
  } else if (child.Tag == "terminate") {
    auto terminate = withMeta(std::make_shared<events::CallTerminate>());
    terminate->Reason = cag.String("reason");
    ev = std::move(terminate);
  } else if (child.Tag == "offer_notice") {
    auto notice = withMeta(std::make_shared<events::CallOfferNotice>());
    notice->Media = cag.String("media");
    notice->Type = cag.String("type");
    ev = std::move(notice);
  } else if (child.Tag == "relaylatency") {
    ev = withMeta(std::make_shared<events::CallRelayLatency>());
  } else {
    auto unknown = std::make_shared<events::UnknownCallEvent>();
    unknown->Node = node;
    ev = std::move(unknown);
  }
  // Waits for the dispatch, so this handler finishes only after it, unlike the early exit above
  // for a wrong number of children.
  co_await core_->dispatchEventAndWait(std::move(ev));
}

}  // namespace zindle
