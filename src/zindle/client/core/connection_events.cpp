#include "zindle/client.h"

namespace zindle {

void ClientCore::installHandlers() {
  auto bind = [](Task<void> (ClientCore::*fn)(binary::Node)) -> NodeHandler {
    return [fn](std::shared_ptr<ClientCore> core, binary::Node node) -> Task<void> {
      co_await ((*core).*fn)(std::move(node));
    };
  };
  setNodeHandler("success", bind(&ClientCore::handleConnectSuccess));
  setNodeHandler("failure", bind(&ClientCore::handleConnectFailure));
  setNodeHandler("stream:error", bind(&ClientCore::handleStreamError));
  setNodeHandler("ib", bind(&ClientCore::handleIB));
  setNodeHandler("iq", bind(&ClientCore::handleIQ));
  setNodeHandler("message", bind(&ClientCore::handleEncryptedMessage));
  setNodeHandler("receipt", bind(&ClientCore::handleReceipt));
  setNodeHandler("notification", bind(&ClientCore::handleNotification));
  setNodeHandler("presence", bind(&ClientCore::handlePresence));
  setNodeHandler("chatstate", bind(&ClientCore::handleChatState));
  setNodeHandler("call", bind(&ClientCore::handleCallEvent));
}

Task<void> ClientCore::handleConnectSuccess(binary::Node) {
  auto self = shared_from_this();
  log_->Infof("Successfully authenticated");
  lastSuccessfulConnectNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count();
  AutoReconnectErrors = 0;
  isLoggedIn_ = true;
  ++loginGeneration_;
  asio::co_spawn(ex_, postLogin(), asio::detached);
  co_return;
}

Task<void> ClientCore::postLogin() {
  auto self = shared_from_this();
  if (auto device = Store(); !device->PreKeys) {
    log_->Errorf("Failed to get number of prekeys in database: {}", store::ErrStoresNotAttached);
  } else if (auto dbCount = device->PreKeys->UploadedPreKeyCount(); !dbCount) {
    log_->Errorf("Failed to get number of prekeys in database: {}", dbCount.error());
  } else if (auto serverCount = co_await getServerPreKeyCount(); !serverCount) {
    log_->Warnf("Failed to get number of prekeys on server: {}", serverCount.error());
  } else {
    log_->Debugf("Database has {} prekeys, server says we have {}", *dbCount, *serverCount);
    if (*serverCount < MinPreKeyCount || *dbCount < MinPreKeyCount) {
      co_await uploadPreKeys();
      if (auto after = co_await getServerPreKeyCount(); after) {
        log_->Debugf("Prekey count after upload: {}", *after);
      } else {
        log_->Warnf("Failed to get number of prekeys on server: {}", after.error());
      }
    }
  }
  if (auto st = co_await SetPassive(false); !st)
    log_->Warnf("Failed to send post-connect passive IQ: {}", st.error());
  co_await dispatchEventAndWait(std::make_shared<events::Connected>());
  wakeConnectionWaiters();
}

Task<void> ClientCore::handleConnectFailure(binary::Node node) {
  auto self = shared_from_this();
  auto ag = node.AttrGetter();
  ConnectFailureReason reason{static_cast<int>(ag.OptionalInt("reason"))};
  if (reason != ConnectFailureServiceUnavailable) expectDisconnect();
  if (reason.IsLoggedOut()) {
    log_->Infof("Got {} connect failure, sending LoggedOut event and deleting session", reason.String());
    auto ev = std::make_shared<events::LoggedOut>();
    ev->OnConnect = true;
    ev->Reason = reason;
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

Task<void> ClientCore::handleStreamError(binary::Node node) {
  auto self = shared_from_this();
  isLoggedIn_ = false;
  clearResponseWaiters(node);
  auto [code, conflictType] = streamErrorCode(node);
  if (code == "515") {
    log_->Infof("Got 515 code, reconnecting...");
    auto reconnect = [](std::shared_ptr<ClientCore> core) -> Task<void> {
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
    auto ev = std::make_shared<events::StreamError>();
    ev->Code = code;
    ev->Raw = node;
    dispatchEvent(std::move(ev));
  }
  co_return;
}

Task<void> ClientCore::handleIB(binary::Node node) {
  auto self = shared_from_this();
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

Task<void> ClientCore::handleIQ(binary::Node node) {
  auto self = shared_from_this();
  auto children = node.GetChildren();
  auto from = node.AttrGetter().OptionalJIDOrEmpty("from");
  if (children.size() != 1 || from != types::ServerJID) co_return;
  if (children[0].Tag == "pair-device") {
    co_await handlePairDevice(std::move(node));
  } else if (children[0].Tag == "pair-success") {
    co_await handlePairSuccess(std::move(node));
  }
}

}  // namespace zindle
