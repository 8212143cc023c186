/*
 * Turns the server's verdicts on a connection into login state and events. Core's handler queue
 * calls these handlers by node tag: a success node starts the login work in a separate coroutine,
 * while failures and stream errors decide whether the device is deleted, an event is sent or a
 * reconnect may follow. That last choice travels through the expected-disconnect mark, which
 * afterRemoteDisconnect reads later from the same queue, so a handler must set it before it
 * returns or first suspends.
 */
#include "zindle/client/core/core.h"

namespace zindle {

void Core::installHandlers() {
  // Core itself stores these handlers, so a strong pointer here would form a cycle and keep it
  // alive forever. The locked pointer holds Core only while a handler runs.
  auto bind = [weak = weak_from_this()](Task<void> (Core::*fn)(binary::Node)) -> NodeHandler {
    return [weak, fn](binary::Node node) -> Task<void> {
      if (auto core = weak.lock()) co_await ((*core).*fn)(std::move(node));
    };
  };
  setNodeHandler("success", bind(&Core::handleConnectSuccess));
  setNodeHandler("failure", bind(&Core::handleConnectFailure));
  setNodeHandler("stream:error", bind(&Core::handleStreamError));
  setNodeHandler("ib", bind(&Core::handleIB));
}

// postLogin walks this list across suspensions on each login, in the order added. Add steps before
// connecting: growing the vector during a walk would invalidate its iterators.
void Core::addLoginStep(LoginStep step) { loginSteps_.push_back(std::move(step)); }
void Core::addShutdownStep(std::function<void()> step) { shutdownSteps_.push_back(std::move(step)); }

std::chrono::system_clock::time_point Core::LastSuccessfulConnect() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(lastSuccessfulConnectNs_.load())));
}

Task<void> Core::handleConnectSuccess(binary::Node) {
  auto self = shared_from_this();
  log_->Infof("Successfully authenticated");
  lastSuccessfulConnectNs_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count();
  autoReconnectErrors_ = 0;
  isLoggedIn_ = true;
  // Lets waitForConnection tell a new login from the one it already knew: a caller passing 3 goes
  // on waiting until this reaches 4.
  ++loginGeneration_;
  // Awaiting postLogin here would hold up the handler queue through the login steps, the passive
  // IQ's round trip and the Connected handlers.
  asio::co_spawn(ex_, postLogin(), asio::detached);
  co_return;
}

Task<void> Core::postLogin() {
  auto self = shared_from_this();
  for (const auto& step : loginSteps_) co_await step();
  if (auto st = co_await SetPassive(false); !st)
    log_->Warnf("Failed to send post-connect passive IQ: {}", st.error());
  co_await dispatchEventAndWait(std::make_shared<events::Connected>());
  wakeConnectionWaiters();
}

Task<void> Core::handleConnectFailure(binary::Node node) {
  auto self = shared_from_this();
  auto ag = node.AttrGetter();
  ConnectFailureReason reason{static_cast<int>(ag.OptionalInt("reason"))};
  // Apart from 503, a refusal would only repeat on reconnect, so the close that follows is marked
  // as expected. With 503 the mark stays unset, and that close leads to a Disconnected event and
  // autoReconnect.
  if (reason != ConnectFailureServiceUnavailable) expectDisconnect();
  if (reason.IsLoggedOut()) {
    log_->Infof("Got {} connect failure, sending LoggedOut event and deleting session", reason.String());
    auto ev = std::make_shared<events::LoggedOut>();
    ev->OnConnect = true;
    ev->Reason = reason;
    // This only posts the event, so its handlers may run before or after the device below is
    // deleted.
    dispatchEvent(std::move(ev));
    if (auto st = deleteDevice(); !st) {
      log_->Warnf("Failed to delete store after {} failure: {}", reason.Code, st.error());
    }
  } else if (reason == ConnectFailureTempBanned) {
    log_->Warnf("Temporary ban connect failure: {}", node.XMLString());
    auto ev = std::make_shared<events::TemporaryBan>();
    ev->Code = TempBanReason{static_cast<int>(ag.OptionalInt("code"))};
    ev->Expire = std::chrono::seconds(ag.OptionalInt("expire"));
    dispatchEvent(std::move(ev));
  } else if (reason == ConnectFailureClientOutdated) {
    log_->Errorf("Client outdated (405) connect failure (client version: {})", store::waVersion.String());
    dispatchEvent(std::make_shared<events::ClientOutdated>());
  } else if (reason == ConnectFailureServiceUnavailable) {
    log_->Warnf("Got 503 connect failure, assuming automatic reconnect will handle it");
  } else {
    log_->Warnf("Unknown connect failure: {}", node.XMLString());
    auto ev = std::make_shared<events::ConnectFailure>();
    ev->Reason = reason;
    ev->Raw = node;
    dispatchEvent(std::move(ev));
  }
  co_return;
}

Task<void> Core::handleStreamError(binary::Node node) {
  auto self = shared_from_this();
  isLoggedIn_ = false;
  clearResponseWaiters(node);
  auto [code, conflictType] = streamErrorCode(node);
  if (code == "515") {
    log_->Infof("Got 515 code, reconnecting...");
    // Core comes in as a parameter, not a capture: parameters live in the coroutine frame, while
    // captures would die with this local lambda when the handler returns.
    auto reconnect = [](std::shared_ptr<Core> core) -> Task<void> {
      co_await core->Disconnect();
      if (auto st = co_await core->Connect(); !st) {
        core->log_->Errorf("Failed to reconnect after 515 code: {}", st.error());
      }
    };
    asio::co_spawn(ex_, reconnect(self), asio::detached);
  } else if (code == "401" && conflictType == "device_removed") {
    expectDisconnect();
    log_->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    auto ev = std::make_shared<events::LoggedOut>();
    ev->OnConnect = false;
    ev->Reason = ConnectFailureLoggedOut;
    dispatchEvent(std::move(ev));
    if (auto st = deleteDevice(); !st)
      log_->Warnf("Failed to delete store after device_removed error: {}", st.error());
  } else if (conflictType == "replaced") {
    expectDisconnect();
    log_->Infof("Got replaced stream error, sending StreamReplaced event");
    dispatchEvent(std::make_shared<events::StreamReplaced>());
  } else if (code == "503") {
    log_->Warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else {
    log_->Errorf("Unknown stream error: {}", node.XMLString());
    // Unlike an unknown connect failure, this leaves the disconnect unmarked, so a remote close
    // afterwards still triggers the automatic reconnect.
    auto ev = std::make_shared<events::StreamError>();
    ev->Code = code;
    ev->Raw = node;
    dispatchEvent(std::move(ev));
  }
  co_return;
}

Task<void> Core::handleIB(binary::Node node) {
  auto self = shared_from_this();
  // Children are handled in order. Waiting for the two offline events' handlers also keeps later
  // nodes in the queue until those have run, up to the queue loop's overrun limit.
  for (const auto& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.Tag == "offline_preview") {
      auto ev = std::make_shared<events::OfflineSyncPreview>();
      ev->Total = ag.OptionalInt("count");
      ev->AppDataChanges = ag.OptionalInt("appdata");
      ev->Messages = ag.OptionalInt("message");
      ev->Notifications = ag.OptionalInt("notification");
      ev->Receipts = ag.OptionalInt("receipt");
      co_await dispatchEventAndWait(std::move(ev));
    } else if (child.Tag == "offline") {
      auto ev = std::make_shared<events::OfflineSyncCompleted>();
      ev->Count = ag.OptionalInt("count");
      co_await dispatchEventAndWait(std::move(ev));
    } else if (child.Tag == "downgrade_webclient") {
      dispatchEvent(std::make_shared<events::QRScannedWithoutMultidevice>());
    }
  }
}

}  // namespace zindle
