#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zindle/base/async_mutex.h"
#include "zindle/base/error.h"
#include "zindle/binary/node.h"
#include "zindle/client/core/core.h"
#include "zindle/signal/session.h"
#include "zindle/types/jid.h"
#include "zindle/util/keys/keys.h"

// One-time prekeys on the wire: what this device uploads and what it fetches of other devices.
namespace zindle {

// Keys uploaded in one batch; a server holding at least this many cancels a hasty second upload.
inline constexpr int WantedPreKeyCount = 50;
// Below this (on the server, or uploaded locally) a new batch is uploaded.
inline constexpr int MinPreKeyCount = 5;

// One device's answer to a bundle fetch: its bundle, or why it has none.
using PreKeyResp = Result<signal::PreKeyBundle>;
// The answers of one fetch by device JID; devices the service left out are absent.
using PreKeyRespMap = std::unordered_map<types::JID, PreKeyResp>;

// <key> (or <skey> when the key is signed): <id> with the 3 low bytes of the number, <value>,
// and for <skey> the <signature>.
binary::Node preKeyToNode(const keys::PreKey& key);
std::vector<binary::Node> preKeysToNodes(std::span<const keys::PreKey> keys);
// The public half, number and (for <skey>) signature of a received prekey element.
Result<keys::PreKey> nodeToPreKey(const binary::Node& node);
// One <user> of a fetch answer as the bundle of device number `deviceID`.
Result<signal::PreKeyBundle> nodeToPreKeyBundle(std::uint32_t deviceID, const binary::Node& user);

// The content of an upload: <registration>, <type>, <identity>, <list> of `batch` and the <skey>
// of `signedPreKey`, in the order the service expects.
std::vector<binary::Node> preKeyUploadContent(std::uint32_t registrationID,
                                              const curve25519::Key& identityPub,
                                              const keys::PreKey& signedPreKey,
                                              std::span<const keys::PreKey> batch);

// This device's one-time prekeys on the service, and other devices' bundles.
class PreKeys : public Part, public std::enable_shared_from_this<PreKeys> {
 public:
  explicit PreKeys(std::shared_ptr<Core> core);
  // Checks the counts after each login and uploads a batch when either runs low.
  void install();

  Task<Result<int>> getServerPreKeyCount();
  // Logs its outcome; one upload at a time.
  Task<void> uploadPreKeys();
  Task<Result<PreKeyRespMap>> fetchPreKeys(CancelTokenPtr ctx, std::vector<types::JID> users);

 private:
  Task<void> checkAfterLogin();

  // One upload at a time; the time of the last good one (none before it: a manual clock starts
  // at the zero point, so zero cannot mean "never").
  AsyncMutex uploadPreKeysLock_;
  std::optional<Clock::TimePoint> lastPreKeyUpload_;
};

}  // namespace zindle
