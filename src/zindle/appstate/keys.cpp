/*
 * Derives the working keys of an app state key and finds which key IDs named by a patch list the
 * store lacks. A key lookup tries the cache, then the store, and caches the expanded result under
 * the Base64 text of its ID. The missing-key check asks the store directly and leaves the cache
 * alone.
 */
#include <fmt/format.h>

#include <algorithm>

#include "zindle/appstate/appstate.h"
#include "zindle/util/hkdfutil/hkdf.h"

namespace zindle::appstate {

namespace {
constexpr std::string_view mutationKeysInfo = "WhatsApp Mutation Keys";
}

Result<ExpandedAppStateKeys> expandAppStateKeys(ByteView keyData) {
  // Five 32-byte keys end to end, 5 * 32 = 160, so take(4) copies bytes 128 to 159. Swapping two
  // slices would yield wrong keys without any error.
  std::array<std::uint8_t, 160> out{};
  const ByteView info{reinterpret_cast<const std::uint8_t*>(mutationKeysInfo.data()),
                      mutationKeysInfo.size()};
  ZTRY_STATUS_WRAP(hkdfutil::SHA256Into(keyData, {}, info, out), "failed to expand app state key");
  ExpandedAppStateKeys keys;
  auto take = [&out](std::size_t i, Key32& k) { std::copy_n(out.begin() + i * 32, 32, k.begin()); };
  take(0, keys.Index);
  take(1, keys.ValueEncryption);
  take(2, keys.ValueMAC);
  take(3, keys.SnapshotMAC);
  take(4, keys.PatchMAC);
  return keys;
}

Result<ExpandedAppStateKeys> Processor::getAppStateKey(ByteView keyID) {
  const std::string cacheID = Base64Encode(keyID);
  // Held through the store call and the expansion, so concurrent callers do not derive the same
  // key twice.
  std::lock_guard lock(keyCacheLock_);
  if (auto it = keyCache_.find(cacheID); it != keyCache_.end()) return it->second;
  if (!store_ || !store_->AppStateKeys) return store::ErrStoresNotAttached;
  ZTRY(auto key, store_->AppStateKeys->GetAppStateSyncKey(keyID));
  if (!key) return ErrKeyNotFound;
  ZTRY(auto expanded, expandAppStateKeys(key->Data));
  keyCache_.emplace(cacheID, expanded);
  return expanded;
}

std::vector<Bytes> Processor::GetMissingKeyIDs(const PatchList& list) {
  std::vector<Bytes> ids;
  if (list.Snapshot) {
    ids.emplace_back(list.Snapshot->keyid().id().begin(), list.Snapshot->keyid().id().end());
    for (const auto& rec : list.Snapshot->records())
      ids.emplace_back(rec.keyid().id().begin(), rec.keyid().id().end());
  }
  for (const auto& patch : list.Patches)
    ids.emplace_back(patch.keyid().id().begin(), patch.keyid().id().end());

  std::vector<Bytes> missing;
  std::vector<Bytes> seen;
  for (auto& id : ids) {
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    if (!store_ || !store_->AppStateKeys) continue;
    auto key = store_->AppStateKeys->GetAppStateSyncKey(id);
    // A failed lookup does not prove absence: the ID is logged and left out, and only a successful
    // lookup with no key counts as missing.
    if (!key) {
      log_->Warnf("Error fetching key {:02X} while checking if it's missing: {}", fmt::join(id, ""),
                  key.error());
      continue;
    }
    if (!*key) missing.push_back(id);
  }
  return missing;
}

}  // namespace zindle::appstate
