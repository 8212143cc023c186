#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/store/device.h"
#include "zindle/store/store.h"
#include "zindle/util/log/log.h"

// The account's app state: named, versioned collections of encrypted records that the primary
// device writes. This package proves snapshots and patches intact and decrypts them; fetching
// and applying them is the client's.
namespace zindle::appstate {

// A mutation's value blob: the IV, the encrypted value, then the value's MAC.
inline constexpr std::size_t ValueIVSize = 16;
inline constexpr std::size_t ValueMACSize = 32;

using WAPatchName = std::string;
inline constexpr std::string_view WAPatchCriticalBlock = "critical_block";
inline constexpr std::string_view WAPatchCriticalUnblockLow = "critical_unblock_low";
inline constexpr std::string_view WAPatchRegularHigh = "regular_high";
inline constexpr std::string_view WAPatchRegular = "regular";
inline constexpr std::string_view WAPatchRegularLow = "regular_low";
inline constexpr std::array<std::string_view, 5> AllPatchNames{
    WAPatchCriticalBlock, WAPatchCriticalUnblockLow, WAPatchRegularHigh, WAPatchRegular, WAPatchRegularLow};

inline const Error ErrMissingPreviousSetValueOperation{"missing value MAC of previous SET operation"};
inline const Error ErrMismatchingLTHash{"mismatching LTHash"};
inline const Error ErrMismatchingPatchMAC{"mismatching patch MAC"};
inline const Error ErrMismatchingContentMAC{"mismatching content MAC"};
inline const Error ErrMismatchingIndexMAC{"mismatching index MAC"};
inline const Error ErrKeyNotFound{"didn't find app state key"};

using Operation = proto::SyncdMutation_SyncdOperation;
inline constexpr Operation OperationSet = proto::SyncdMutation_SyncdOperation_SET;
inline constexpr Operation OperationRemove = proto::SyncdMutation_SyncdOperation_REMOVE;

using Key32 = std::array<std::uint8_t, 32>;

struct ExpandedAppStateKeys {
  Key32 Index{};
  Key32 ValueEncryption{};
  Key32 ValueMAC{};
  Key32 SnapshotMAC{};
  Key32 PatchMAC{};
};

// The five keys of one shared app-state key.
Result<ExpandedAppStateKeys> expandAppStateKeys(ByteView keyData);

// One decoded record.
struct Mutation {
  appstate::Operation Operation = OperationSet;
  std::shared_ptr<const proto::SyncActionValue> Action;
  std::vector<std::string> Index;
  Bytes IndexMAC;
  Bytes ValueMAC;
};

// What one fetch answered for a collection.
struct PatchList {
  WAPatchName Name;
  bool HasMorePatches = false;
  std::vector<proto::SyncdPatch> Patches;
  std::optional<proto::SyncdSnapshot> Snapshot;
};

// A record as the hash update sees it: a snapshot's records are all sets.
struct MutationRef {
  Operation Op = OperationSet;
  const proto::SyncdRecord* Record = nullptr;
};

enum class HashFunc { SHA256, SHA512 };

// HMAC of the concatenation of `parts`.
Result<Bytes> concatAndHMAC(HashFunc fn, ByteView key, std::initializer_list<ByteView> parts);
// HMAC-SHA512 over the operation, the key ID, the content and the key ID's length, cut to 32.
Result<Bytes> generateContentMAC(Operation op, ByteView content, ByteView keyID, ByteView key);
Result<Bytes> generatePatchMAC(const proto::SyncdPatch& patch, std::string_view name, ByteView key,
                               std::uint64_t version);

struct HashState {
  std::uint64_t Version = 0;
  store::AppStateHash Hash{};

  // The value MAC of an index before mutation `i` of the list, or none.
  using PrevValueLookup = std::function<Result<std::optional<Bytes>>(ByteView indexMAC, std::size_t i)>;

  // Folds the mutations into Hash (Version is the caller's). Returns the warnings: removals of
  // indexes that had no value. Malformed value blobs fail before the hash is touched.
  Result<std::vector<Error>> updateHash(std::span<const MutationRef> mutations,
                                        const PrevValueLookup& lookup);
  Result<Bytes> generateSnapshotMAC(std::string_view name, ByteView key) const;
};

// What a snapshot or patch adds and removes, beside its decoded mutations.
struct PatchOutput {
  std::vector<Bytes> RemovedMACs;
  std::vector<store::AppStateMutationMAC> AddedMACs;
  std::vector<Mutation> Mutations;
};

// Verifies and decrypts the snapshots and patches of one device, keeping the value MACs and
// hashes it needs for the next patch in the device's store.
class Processor {
 public:
  Processor(std::shared_ptr<store::Device> store, log::LoggerPtr log);

  // The mutations of the list in order and the collection's state after them. On an error the
  // caller keeps its old state (what was stored for earlier patches of the list stays stored).
  Result<std::pair<std::vector<Mutation>, HashState>> DecodePatches(const PatchList& list, HashState initial,
                                                                    bool validateMACs);
  // The same, for callers that must not lose what was stored before a failure: on return
  // `state` and `mutations` cover exactly the snapshot and patches that were verified and stored
  // (their mutations appended), also when a later patch of the list failed.
  Status DecodePatchesInto(const PatchList& list, HashState& state, bool validateMACs,
                           std::vector<Mutation>& mutations);
  // The key IDs the list needs that the store lacks, in the order first met.
  std::vector<Bytes> GetMissingKeyIDs(const PatchList& list);

  Result<ExpandedAppStateKeys> getAppStateKey(ByteView keyID);
  const std::shared_ptr<store::Device>& Store() const { return store_; }

 private:
  Result<ExpandedAppStateKeys> validateSnapshotMAC(std::string_view name, const HashState& state,
                                                   ByteView keyID, ByteView expected);
  Status decodeMutations(std::span<const MutationRef> mutations, PatchOutput& out, bool validate);
  void storeMACs(std::string_view name, const HashState& state, const PatchOutput& out);
  Result<std::vector<Mutation>> decodeSnapshot(std::string_view name, const proto::SyncdSnapshot& snapshot,
                                               HashState& state, bool validate,
                                               std::vector<Mutation> mutationsSoFar);
  void logWarnings(std::string_view name, const std::vector<Error>& warnings);

  std::map<std::string, ExpandedAppStateKeys, std::less<>> keyCache_;
  std::mutex keyCacheLock_;
  std::shared_ptr<store::Device> store_;
  log::LoggerPtr log_;
};

}  // namespace zindle::appstate
