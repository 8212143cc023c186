#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "zindle/base/clock.h"
#include "zindle/client/types/events.h"
#include "zindle/socket/frame_socket.h"
#include "zindle/types/jid.h"
#include "zindle/util/http/http.h"

namespace zindle::proto {
class Message;
}  // namespace zindle::proto

// How a client is set up before it connects.
namespace zindle {

using namespace std::chrono_literals;

inline constexpr Clock::Duration defaultRequestTimeout = 75s;
// How long the blocking SendMessage waits for its acknowledgement (and its turn) before it reports
// the message as timed out; the message may still arrive.
inline constexpr std::chrono::nanoseconds messageSendDeadline = 2 * defaultRequestTimeout;

// Asked before a pairing is accepted, with the new device JID, platform and business name;
// false refuses it.
using PrePairCallback = std::function<bool(const types::JID&, const std::string&, const std::string&)>;

// Supplies a message the client no longer holds when a peer asks for it again (requester device,
// chat, ID); none by default.
using GetMessageForRetryFn = std::function<std::shared_ptr<const proto::Message>(
    const types::JID&, const types::JID&, const types::MessageID&)>;
// May veto answering a retry receipt (receipt, ID, retry count, message).
using PreRetryFn =
    std::function<bool(const events::Receipt&, const types::MessageID&, int, const proto::Message&)>;

// The WhatsApp side's entry object: one linked device, one connection at a time. The blocking
// methods run their work on the client's own thread and must not be called from it (event
// handlers run elsewhere and may call them).

// Receives events on the client's dispatcher thread, in order; may call the blocking API.
using EventHandler = std::function<void(const events::Event&)>;

// How a client reaches the service and measures time. The product uses the defaults; tests put
// a loopback service and a manual clock here.
struct ClientOptions {
  socket::FrameSocketOptions socket;
  socket::ProxySelector proxy = socket::ProxyFromEnvironment();
  std::shared_ptr<Clock> clock = DefaultClock();
  // Keep-alive pings are sent at a random interval in [min, max) and must be answered in time.
  Clock::Duration keepAliveIntervalMin = 20s;
  Clock::Duration keepAliveIntervalMax = 30s;
  Clock::Duration keepAliveResponseDeadline = 10s;
  // How long the blocking calls wait for the client's thread (beyond their own protocol
  // timeouts) before giving up with ErrDeadlineExceeded.
  std::chrono::nanoseconds callSlack = 30s;
  // Carries media uploads and downloads; tests put one here that trusts their own CA.
  std::shared_ptr<const http::HttpClient> http = std::make_shared<const http::HttpClient>();
  // Leaves the own user out of status broadcasts.
  bool dontSendSelfBroadcast = true;
  // Off by default: a full app-state sync then stores what it brings without an event per change.
  bool emitAppStateEventsOnFullSync = false;
};

}  // namespace zindle
