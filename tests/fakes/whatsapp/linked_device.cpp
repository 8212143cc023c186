/*
 * Fills a test device with fresh keys and a made-up account identity, in memory only.
 */
#include "linked_device.h"

#include "zindle/binary/proto/def.pb.h"

namespace zindle::fakewa {

void FillLinkedDevice(store::Device& device, const types::JID& jid) {
  device.NoiseKey = keys::NewKeyPair();
  device.IdentityKey = keys::NewKeyPair();
  // Signed with the identity key, so that key must exist first.
  device.SignedPreKey = device.IdentityKey.CreateSignedPreKey(1);
  device.RegistrationID = 0x01020304;
  device.SetID(jid);
  auto account = std::make_shared<proto::ADVSignedDeviceIdentity>();
  // Filler of fixed lengths, not real signatures.
  account->set_details(std::string(40, 'd'));
  account->set_accountsignature(std::string(64, 'a'));
  account->set_accountsignaturekey(std::string(32, 'k'));
  account->set_devicesignature(std::string(64, 's'));
  device.SetAccount(std::move(account));
}

}  // namespace zindle::fakewa
