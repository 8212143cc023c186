/*
 * Holds a device's identity and links it to its storage. The accessors copy values in and out
 * under one mutex, so callers never hold a reference into guarded state. Save and Delete need a
 * Container, whereas Atomically also works without one. Unpair clears the pairing data and
 * detaches the stores in memory, without touching the container.
 */
#include "zindle/store/device.h"

namespace zindle::store {

std::optional<types::JID> Device::ID() const {
  std::lock_guard lock(mu_);
  return id_;
}
void Device::SetID(std::optional<types::JID> id) {
  std::lock_guard lock(mu_);
  id_ = std::move(id);
}
std::shared_ptr<const proto::ADVSignedDeviceIdentity> Device::Account() const {
  std::lock_guard lock(mu_);
  return account_;
}
void Device::SetAccount(std::shared_ptr<const proto::ADVSignedDeviceIdentity> account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
}
std::string Device::Platform() const {
  std::lock_guard lock(mu_);
  return platform_;
}
void Device::SetPlatform(std::string platform) {
  std::lock_guard lock(mu_);
  platform_ = std::move(platform);
}
std::string Device::BusinessName() const {
  std::lock_guard lock(mu_);
  return businessName_;
}
void Device::SetBusinessName(std::string name) {
  std::lock_guard lock(mu_);
  businessName_ = std::move(name);
}
std::string Device::PushName() const {
  std::lock_guard lock(mu_);
  return pushName_;
}
void Device::SetPushName(std::string name) {
  std::lock_guard lock(mu_);
  pushName_ = std::move(name);
}

// One object serves all these store roles, so they share its lifetime; a null pointer detaches
// them together.
void Device::AttachStores(const std::shared_ptr<AllStores>& stores) {
  Identities = stores;
  Sessions = stores;
  PreKeys = stores;
  SenderKeys = stores;
  AppStateKeys = stores;
  AppState = stores;
  Contacts = stores;
  ChatSettings = stores;
  MsgSecrets = stores;
  PrivacyTokens = stores;
  Initialized = true;
}

Status Device::Save() {
  if (!Container) return ErrNoContainer;
  return Container->PutDevice(*this);
}

Status Device::Delete() {
  if (!Container) return ErrNoContainer;
  ZTRY_STATUS(Container->DeleteDevice(*this));
  // Cleared only after the container has deleted the device: the call above still sees the ID, and
  // a failure leaves it in place.
  SetID(std::nullopt);
  return Ok();
}

Status Device::Atomically(const std::function<Status()>& body) {
  // Without a container the body simply runs, with no transaction around it.
  if (!Container) return body();
  return Container->Transaction(body);
}

void Device::Unpair() {
  SetID(std::nullopt);
  SetAccount(nullptr);
  SetBusinessName({});
  SetPlatform({});
  AttachStores(nullptr);
  // Must follow AttachStores, which sets the flag to true even for a null pointer.
  Initialized = false;
}

bool Device::handleDatabaseError(int attempt, const Error& err, std::string_view action) {
  // An installed handler decides the result alone, and nothing is logged here; without one the
  // result is false.
  if (DatabaseErrorHandler) return DatabaseErrorHandler(*this, action, attempt, err);
  if (Log) Log->Errorf("Failed to {}: {}", action, err);
  return false;
}

}  // namespace zindle::store
