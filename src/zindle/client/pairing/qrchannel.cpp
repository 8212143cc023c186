#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <thread>

#include "zindle/client/api/qr.h"
#include "zindle/client/pairing/pair.h"

namespace zindle {

namespace {

// The state of one GetQRChannel call. The event handler holds it, so it holds the client only
// weakly: the client owns its handlers.
struct qrChannel : std::enable_shared_from_this<qrChannel> {
  std::weak_ptr<Core> cli;
  log::LoggerPtr log;
  asio::any_io_executor ex;
  CancelTokenPtr ctx;
  std::atomic<std::uint32_t> handlerID{0};
  std::atomic<std::uint32_t> closed{0};
  std::shared_ptr<Channel<QRChannelItem>> output;
  CancelTokenPtr stopQRs;

  bool tryClose() {
    std::uint32_t expected = 0;
    return closed.compare_exchange_strong(expected, 1);
  }

  // Never from inside the dispatch that is running the handler.
  void removeHandler() {
    asio::post(ex, [weak = cli, id = handlerID.load()] {
      if (auto core = weak.lock()) core->RemoveEventHandler(id);
    });
  }

  void closeStop() {
    asio::post(ex, [stop = stopQRs] { stop->Cancel(); });
  }

  // Every way out but a terminal event closes the queue after the final item (if any) and
  // disconnects. The final item waits for room; that wait must not hold up the client's thread.
  void closeAndDisconnect(std::optional<QRChannelItem> last) {
    closeStop();
    std::thread([out = output, last = std::move(last)]() mutable {
      if (last) out->Send(std::move(*last));
      out->Close();
    }).detach();
    removeHandler();
    if (auto core = cli.lock()) {
      asio::co_spawn(
          ex, [core]() -> Task<void> { co_await core->Disconnect(); }, asio::detached);
    }
  }

  void handleEvent(const events::Event& evt);
  Task<void> emitQRs(std::vector<std::string> codes);
  Task<void> watchContext(CancelTokenPtr shutdown);
};

// The caller's context ends the channel even when no codes ever came (a connection that failed
// before the service asked for pairing), and so does the client's end: no reader is left waiting
// on a channel that nothing will close.
Task<void> qrChannel::watchContext(CancelTokenPtr shutdown) {
  auto self = shared_from_this();
  co_await (ctx->Wait() || stopQRs->Wait() || shutdown->Wait());
  if (!(ctx->Cancelled() || shutdown->Cancelled()) || !tryClose()) co_return;
  log->Debugf("Context is done, closing QR channel");
  closeAndDisconnect(std::nullopt);
}

void qrChannel::handleEvent(const events::Event& evt) {
  if (closed.load() == 1) {
    log->Debugf("Dropping event of type {}, channel is closed", evt.TypeName());
    return;
  }
  std::optional<QRChannelItem> outputType;
  if (evt.As<events::QRScannedWithoutMultidevice>()) {
    log->Debugf("QR code scanned without multidevice enabled");
    output->Send(QRChannelScannedWithoutMultidevice);
    return;
  } else if (auto* qr = evt.As<events::QR>()) {
    log->Debugf("Received QR code event, starting to emit codes to channel");
    asio::co_spawn(ex, emitQRs(qr->Codes), asio::detached);
    return;
  } else if (evt.As<events::PairSuccess>()) {
    outputType = QRChannelSuccess;
  } else if (auto* pe = evt.As<events::PairError>()) {
    outputType = QRChannelItem{"error", pe->Error, {}, {}};
  } else if (evt.As<events::ClientOutdated>()) {
    outputType = QRChannelClientOutdated;
  } else if (evt.As<events::Disconnected>()) {
    outputType = QRChannelTimeout;
  } else if (evt.As<events::LoggedOut>() || evt.As<events::Connected>() || evt.As<events::TemporaryBan>() ||
             evt.As<events::ConnectFailure>()) {
    outputType = QRChannelErrUnexpectedEvent;
  } else {
    return;
  }
  closeStop();
  if (tryClose()) {
    log->Debugf("Closing channel with status {}", outputType->String());
    output->Send(*outputType);
    output->Close();
  } else {
    log->Debugf("Got status {}, but channel is already closed", outputType->String());
  }
  removeHandler();
}

Task<void> qrChannel::emitQRs(std::vector<std::string> codes) {
  auto self = shared_from_this();
  auto core = cli.lock();
  if (!core) co_return;
  auto clock = core->clock();
  core.reset();
  std::deque<std::string> left(std::make_move_iterator(codes.begin()), std::make_move_iterator(codes.end()));
  while (!left.empty()) {
    if (closed.load() == 1) {
      log->Debugf("QR code channel is closed, exiting QR emitter");
      co_return;
    }
    // The first code of a full set stays up longer: the user is still reaching for the phone.
    Clock::Duration timeout = left.size() == 6 ? std::chrono::seconds(60) : std::chrono::seconds(20);
    std::string code = std::move(left.front());
    left.pop_front();
    log->Debugf("Emitting QR code {}", code);
    if (!output->Offer(QRChannelItem{"code", std::nullopt, code, timeout})) {
      log->Debugf("Output channel didn't accept code, exiting QR emitter");
      if (tryClose()) closeAndDisconnect(std::nullopt);
      co_return;
    }
    // A stop or a cancel that comes at the moment the time runs out still counts.
    co_await (clock->Sleep(timeout) || stopQRs->Wait() || ctx->Wait());
    if (stopQRs->Cancelled()) {
      log->Debugf("Got signal to stop QR emitter");
      co_return;
    }
    if (ctx->Cancelled()) {
      log->Debugf("Context is done, stopping QR emitter");
      if (tryClose()) closeAndDisconnect(std::nullopt);
      co_return;
    }
  }
  if (!tryClose()) {
    log->Debugf("Ran out of QR codes, but channel is already closed");
    co_return;
  }
  log->Debugf("Ran out of QR codes, closing channel with status {} and disconnecting client",
              QRChannelTimeout.String());
  closeAndDisconnect(QRChannelTimeout);
}

}  // namespace

Result<std::shared_ptr<QRChannel>> GetQRChannel(const std::shared_ptr<Core>& core, CancelTokenPtr ctx) {
  if (core->IsConnected()) return ErrQRAlreadyConnected;
  auto device = core->Store();
  if (device && device->ID()) return ErrQRStoreContainsID;
  const auto& ex = core->Executor();
  auto qrc = std::make_shared<qrChannel>();
  qrc->cli = core;
  qrc->log = core->Log()->Sub("QRChannel");
  qrc->ex = ex;
  qrc->ctx = ctx ? std::move(ctx) : std::make_shared<CancelToken>(ex);
  qrc->output = std::make_shared<Channel<QRChannelItem>>(qrChannelCapacity);
  qrc->stopQRs = std::make_shared<CancelToken>(ex);
  qrc->handlerID = core->AddEventHandler([qrc](const events::Event& evt) { qrc->handleEvent(evt); });
  asio::co_spawn(ex, qrc->watchContext(core->shutdownToken()), asio::detached);
  return std::make_shared<QRChannel>(qrc->output);
}

}  // namespace zindle
