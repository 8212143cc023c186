#pragma once

#include <string>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"
#include "zindle/binary/node.h"
#include "zindle/client.h"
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

}  // namespace zindle
