#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zindle/base/channel.h"
#include "zindle/base/clock.h"
#include "zindle/base/error.h"

// What the QR channel of a new device yields while it waits to be linked.
namespace zindle {

struct QRChannelItem {
  // "code", "success", "timeout", "error", "err-client-outdated",
  // "err-scanned-without-multidevice" or "err-unexpected-state".
  std::string Event;
  // Set for "error" only.
  std::optional<zindle::Error> Error;
  // For "code": the QR code text and how long it is shown before the next one.
  std::string Code;
  Clock::Duration Timeout{0};

  // "{Event:code Error:<nil> Code:... Timeout:1m0s}", the form of the channel's log lines.
  std::string String() const;
};

inline const QRChannelItem QRChannelSuccess{"success", std::nullopt, {}, {}};
inline const QRChannelItem QRChannelTimeout{"timeout", std::nullopt, {}, {}};
inline const QRChannelItem QRChannelClientOutdated{"err-client-outdated", std::nullopt, {}, {}};
inline const QRChannelItem QRChannelScannedWithoutMultidevice{
    "err-scanned-without-multidevice", std::nullopt, {}, {}};
inline const QRChannelItem QRChannelErrUnexpectedEvent{"err-unexpected-state", std::nullopt, {}, {}};

// Room for this many items; codes beyond it end the channel, see GetQRChannel.
inline constexpr std::size_t qrChannelCapacity = 8;

// The receiving end of a QR channel. The caller must keep receiving until Receive answers
// nullopt: the last item, and a scan without multi-device, wait for room in the queue.
class QRChannel {
 public:
  explicit QRChannel(std::shared_ptr<Channel<QRChannelItem>> ch) : ch_(std::move(ch)) {}
  // Blocks for the next item; nullopt once the channel is closed and drained.
  std::optional<QRChannelItem> Receive() { return ch_->Receive(); }
  RecvStatus ReceiveFor(std::chrono::steady_clock::duration timeout, QRChannelItem& out) {
    return ch_->ReceiveFor(timeout, out);
  }

 private:
  std::shared_ptr<Channel<QRChannelItem>> ch_;
};

}  // namespace zindle
