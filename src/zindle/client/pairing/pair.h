#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"
#include "zindle/binary/node.h"
#include "zindle/client/api/qr.h"
#include "zindle/client/core/core.h"
#include "zindle/store/device.h"
#include "zindle/util/log/log.h"

// The part of linking that needs no network: checking the phone's pairing success, signing it,
// saving the device.
namespace zindle {

// What the service is told when a pairing success is refused.
struct pairRefusal {
  int Code = 0;
  std::string Text;
};

// Checks the identity container of a pairing success against `device`'s keys, adds the device
// signature and saves the device with its new ID and the phone's identity (all or nothing).
// Gives the confirmation to send, or the error with `refusal` filled in; a refused device is left
// unpaired.
Result<binary::Node> completePairing(store::Device& device, log::Logger& log, const PrePairCallback& prePair,
                                     ByteView deviceIdentity, const std::string& reqID, const types::JID& jid,
                                     const std::string& businessName, const std::string& platform,
                                     pairRefusal& refusal);

// Linking a new device: the QR codes the service hands out and the phone's pairing success.
class Pairing : public Part, public std::enable_shared_from_this<Pairing> {
 public:
  explicit Pairing(std::shared_ptr<Core> core);
  // Plugs the "iq" handler into the core: the service's pairing requests come as queries.
  void install();

  // Any thread.
  void SetPrePairCallback(PrePairCallback callback);

 private:
  Task<void> handleIQ(binary::Node node);
  Task<void> handlePairDevice(binary::Node node);
  Task<void> handlePairSuccess(binary::Node node);
  Task<Status> handlePair(Bytes deviceIdentity, std::string reqID, types::JID jid, std::string businessName,
                          std::string platform);
  Task<void> sendPairError(std::string id, int code, std::string text);

  // Set by the application from its own thread, read when a pairing comes in.
  std::mutex prePairMu_;
  PrePairCallback prePairCallback_;
};

// The QR channel of a new device; call before Connect. Cancelling `ctx` ends it early (null:
// never); it must be a token of the client's executor. Any thread.
Result<std::shared_ptr<QRChannel>> GetQRChannel(const std::shared_ptr<Core>& core, CancelTokenPtr ctx);

}  // namespace zindle
