#pragma once

#include "zindle/store/device.h"
#include "zindle/types/jid.h"

namespace zindle::fakewa {

// Fills `device` as one the phone linked as `jid`: new Noise and identity keys, a signed prekey, a
// registration ID and a device identity of the usual size (it goes out with every message that
// starts a session). The caller registers its Noise key with the service and saves it.
void FillLinkedDevice(store::Device& device, const types::JID& jid);

}  // namespace zindle::fakewa
