/*
 * Pairs outgoing queries with their answers by request ID. A waiter, a channel with room for one
 * node, enters responseWaiters_ before the frame is sent, and a matching incoming node takes it
 * out and fills it. When the connection ends, the waiters receive the closing node instead, which
 * sendIQ recognises and answers by having retryFrame send the same bytes once more after a new
 * login. The map has no lock, so this code runs on the client's thread, apart from making IDs.
 */
#include "zindle/binary/codec.h"
#include "zindle/client/core/core.h"

namespace zindle {

// Besides nodes passed on by clearResponseWaiters, this matches the "xmlstreamend" node that
// sendIQ and retryFrame build themselves when a waiter is closed without an answer.
bool isDisconnectNode(const binary::Node& node) {
  return node.Tag == "xmlstreamend" || node.Tag == "stream:error";
}

const Error ErrRequestCancelled{"context canceled"};

namespace {

// A plain "xmlstreamend" is never an auth error, so a dropped connection still leads to a retry.
bool isAuthErrorDisconnect(const binary::Node& node) {
  if (node.Tag != "stream:error") return false;
  auto [code, conflictType] = Core::streamErrorCode(node);
  return code == "401" || conflictType == "replaced" || conflictType == "device_removed";
}

// The timer's expiry lies at the end of time, so in practice only cancellation ends the wait,
// which is what the race in waitFor does to its losing sides.
Task<void> untilCancelled() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

Task<WaitResult> waitFor(Core::ResponseWaiter waiter, std::shared_ptr<Clock> clock, Clock::Duration timeout,
                         CancelTokenPtr ctx) {
  // A lambda coroutine reads its captures from the lambda object, not from its own frame, so these
  // three are named locals that outlive the race below.
  auto recv = [waiter]() -> Task<std::tuple<boost::system::error_code, binary::Node>> {
    co_return co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
  };
  // Without a timeout or a token, that side of the race waits until the other side wins.
  auto sleep = [clock, timeout]() -> Task<bool> {
    if (timeout <= Clock::Duration::zero()) {
      co_await untilCancelled();
      co_return false;
    }
    co_return co_await clock->Sleep(timeout);
  };
  auto cancelled = [ctx]() -> Task<void> {
    if (ctx) {
      co_await ctx->Wait();
    } else {
      co_await untilCancelled();
    }
  };
  auto r = co_await (recv() || sleep() || cancelled());
  switch (r.index()) {
    case 0:
      co_return WaitResult(std::in_place_index<0>, std::move(std::get<0>(r)));
    case 1:
      // The value is fixed, whatever the sleep returned; callers look only at the index.
      co_return WaitResult(std::in_place_index<1>, true);
    default:
      co_return WaitResult(std::in_place_index<2>);
  }
}

// The atomic increment gives concurrent callers different numbers. With a uniqueID_ of "7." the
// first IDs are "7.1" and "7.2".
std::string Core::generateRequestID() { return uniqueID_ + std::to_string(++idCounter_); }

Core::ResponseWaiter Core::waitResponse(const std::string& id) {
  // Room for one node lets an answer be stored even if it arrives before anyone has started to
  // receive.
  auto ch = std::make_shared<ResponseChannel>(ex_, 1);
  responseWaiters_[id] = ch;
  return ch;
}

void Core::cancelResponse(const std::string& id, const ResponseWaiter& waiter) {
  waiter->close();
  // The ID may have been registered again since, so the entry is erased only if it still holds
  // this waiter.
  if (auto it = responseWaiters_.find(id); it != responseWaiters_.end() && it->second == waiter) {
    responseWaiters_.erase(it);
  }
}

bool Core::receiveResponse(const binary::Node& node) {
  if (node.Tag != "iq" && node.Tag != "ack") return false;
  auto it = node.Attrs.find("id");
  if (it == node.Attrs.end()) return false;
  const auto* id = it->second.AsString();
  if (id == nullptr) return false;
  auto w = responseWaiters_.find(*id);
  if (w == responseWaiters_.end()) return false;
  // The entry leaves the map before the waiter is filled, so a second node with the same ID finds
  // nothing and returns false.
  auto waiter = std::move(w->second);
  responseWaiters_.erase(w);
  waiter->try_send(boost::system::error_code{}, node);
  return true;
}

void Core::clearResponseWaiters(const binary::Node& node) {
  // The map is emptied before any waiter wakes, so a retry that registers under the same ID is not
  // swept away with the old ones.
  auto waiters = std::exchange(responseWaiters_, {});
  for (auto& [id, waiter] : waiters) {
    // If the node can't be stored, closing the channel still wakes the receiver, with an error.
    if (!waiter->try_send(boost::system::error_code{}, node)) waiter->close();
  }
}

Task<Result<Bytes>> Core::sendNodeAndGetData(binary::Node node) {
  auto self = shared_from_this();
  // The local copy keeps this socket alive across the send even if socket_ is replaced meanwhile.
  auto ns = socket_;
  if (!ns) co_return ErrNotConnected;
  auto data = binary::Marshal(node);
  if (!data) co_return wrap(data.error(), "failed to marshal node");
  if (sendLog_->Enabled(log::Level::Debug)) sendLog_->Debugf("{}", node.XMLString());
  auto st = co_await ns->SendFrame(*data);
  if (!st) co_return st.error();
  // These are the encoded bytes as they were before the socket's encryption, so they can go out
  // again on a later connection with other keys.
  co_return std::move(*data);
}

Task<Status> Core::sendNode(binary::Node node) {
  auto r = co_await sendNodeAndGetData(std::move(node));
  if (!r) co_return r.error();
  co_return Ok();
}

// The query is taken by reference so that a generated ID reaches the caller, which needs it for a
// retry. The caller must keep the query alive until this finishes.
Task<Result<std::pair<Core::ResponseWaiter, Bytes>>> Core::sendIQAsyncAndGetData(InfoQuery& query) {
  auto self = shared_from_this();
  if (query.ID.empty()) query.ID = generateRequestID();
  // Registered before sending, so that a fast answer finds its waiter.
  auto waiter = waitResponse(query.ID);
  binary::AttrMap attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.To.IsEmpty()) attrs.emplace("to", query.To);
  if (!query.Target.IsEmpty()) attrs.emplace("target", query.Target);
  auto data = co_await sendNodeAndGetData(binary::Node("iq", std::move(attrs), query.Content));
  if (!data) {
    cancelResponse(query.ID, waiter);
    co_return data.error();
  }
  co_return std::pair{waiter, std::move(*data)};
}

// The caller does the waiting, as sendKeepAlive does, so the query's Timeout, NoRetry and Context
// have no effect here.
Task<Result<Core::ResponseWaiter>> Core::sendIQAsync(InfoQuery query) {
  auto r = co_await sendIQAsyncAndGetData(query);
  if (!r) co_return r.error();
  co_return std::move(r->first);
}

std::pair<std::string, std::string> Core::streamErrorCode(const binary::Node& node) {
  auto code = node.AttrGetter().OptionalString("code");
  auto [conflict, found] = node.GetOptionalChildByTag("conflict");
  return {std::move(code), found ? conflict.AttrGetter().OptionalString("type") : std::string()};
}

Error Core::parseIQError(const binary::Node& node) {
  IQError e;
  e.RawNode = node;
  auto [child, found] = node.GetOptionalChildByTag("error");
  // Without an "error" child the result carries only the raw node.
  if (found) {
    e.ErrorNode = child;
    auto ag = child.AttrGetter();
    e.Code = static_cast<int>(ag.OptionalInt("code"));
    e.Text = ag.OptionalString("text");
  }
  return e.ToError();
}

Task<Result<binary::Node>> Core::sendIQ(InfoQuery query) {
  auto self = shared_from_this();
  // Read before the send suspends. If it is 3, a retry waits for login 4 or later.
  const auto sentIn = loginGeneration_;
  auto sent = co_await sendIQAsyncAndGetData(query);
  if (!sent) co_return sent.error();
  auto [waiter, data] = std::move(*sent);
  // Only zero selects the default. A negative timeout is passed on, and waitFor takes it as no
  // time limit.
  auto timeout = query.Timeout == Clock::Duration::zero() ? defaultRequestTimeout : query.Timeout;
  auto r = co_await waitFor(waiter, clock_, timeout, query.Context);
  if (r.index() == 1) co_return ErrIQTimedOut;
  if (r.index() == 2) co_return ErrRequestCancelled;
  auto& [ec, resp] = std::get<0>(r);
  if (ec) resp = binary::Node("xmlstreamend");  // closed unanswered: the connection went away
  if (isDisconnectNode(resp)) {
    if (query.NoRetry) co_return MakeDisconnectedError("info query", resp);
    auto retried =
        co_await retryFrame("info query", query.ID, std::move(data), resp, sentIn, query.Context, timeout);
    if (!retried) co_return retried.error();
    resp = std::move(*retried);
  }
  auto type = resp.AttrGetter().OptionalString("type");
  if (resp.Tag == "iq" && type == "result") co_return resp;
  if (resp.Tag == "iq" && type == "error") co_return parseIQError(resp);
  // An "ack" can match the ID too, but only an "iq" of type "result" is a success; other answers
  // become an error holding the raw node.
  IQError e;
  e.RawNode = resp;
  co_return e.ToError();
}

Task<Result<binary::Node>> Core::retryFrame(std::string action, std::string id, Bytes data,
                                            binary::Node ended, std::uint64_t sentIn, CancelTokenPtr ctx,
                                            Clock::Duration timeout) {
  auto self = shared_from_this();
  if (isAuthErrorDisconnect(ended)) {
    log_->Debugf(
        "{} ({}) was interrupted by websocket disconnection ({}), not retrying as it looks like an auth "
        "error",
        id, action, ended.XMLString());
    co_return MakeDisconnectedError(action, ended);
  }
  log_->Debugf("{} ({}) was interrupted by websocket disconnection ({}), waiting for reconnect to retry...",
               id, action, ended.XMLString());
  // The wait for a login comes on top of both response waits: with a 10 s timeout, a query can
  // take about 10 + 5 + 10 = 25 s.
  if (!co_await waitForConnection(std::chrono::seconds(5), sentIn)) {
    log_->Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", action, id);
    co_return MakeDisconnectedError(action, ended);
  }
  // The connection may be gone again by the time this coroutine resumes.
  auto ns = socket_;
  if (!ns) co_return ErrNotConnected;
  // The encoded frame already contains the ID, so the new waiter must use the same one.
  auto waiter = waitResponse(id);
  if (auto st = co_await ns->SendFrame(data); !st) {
    cancelResponse(id, waiter);
    co_return st.error();
  }
  auto r = co_await waitFor(waiter, clock_, timeout, ctx);
  if (r.index() == 1) co_return ErrIQTimedOut;
  if (r.index() == 2) co_return ErrRequestCancelled;
  auto& [ec, resp] = std::get<0>(r);
  if (ec) resp = binary::Node("xmlstreamend");
  // A second disconnection is final, so a frame is resent at most once.
  if (!isDisconnectNode(resp)) co_return std::move(resp);
  log_->Debugf("Retrying {} {} was interrupted by websocket disconnection ({}), not retrying anymore", action,
               id, resp.XMLString());
  co_return MakeDisconnectedError(fmt::format("{} (retry)", action), resp);
}

void Core::sendAck(const binary::Node& node) {
  // The answer mirrors the stanza: a "receipt" with id "A1", from X and type "read" gives class
  // "receipt", id "A1", to X and type "read". For a "message" the type is left out.
  binary::AttrMap attrs{{"class", node.Tag}};
  for (const char* key : {"id", "from"}) {
    if (auto it = node.Attrs.find(key); it != node.Attrs.end())
      attrs.insert_or_assign(key == std::string_view("from") ? "to" : key, it->second);
  }
  for (const char* key : {"participant", "recipient"}) {
    if (auto it = node.Attrs.find(key); it != node.Attrs.end()) attrs.insert_or_assign(key, it->second);
  }
  if (node.Tag != "message") {
    if (auto it = node.Attrs.find("type"); it != node.Attrs.end()) attrs.insert_or_assign("type", it->second);
  }
  auto self = shared_from_this();
  // The closure owns the ack, the tag and the ID, so the node may be destroyed as soon as sendAck
  // returns. Passing the lambda itself to co_spawn, not the result of calling it, keeps those
  // captures alive while the coroutine runs.
  auto send = [self, ack = binary::Node("ack", std::move(attrs)), tag = node.Tag,
               id = node.AttrGetter().OptionalString("id")]() mutable -> Task<void> {
    auto st = co_await self->sendNode(std::move(ack));
    if (!st) self->log_->Warnf("Failed to send acknowledgement for {} {}: {}", tag, id, st.error());
  };
  asio::co_spawn(ex_, std::move(send), asio::detached);
}

}  // namespace zindle
