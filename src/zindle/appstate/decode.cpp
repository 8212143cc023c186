/*
 * Checks a fetched snapshot and its patches against their MACs, decrypts the records and stores
 * what later patches build on. Each step works on a copy of the state: the version is set, the
 * records are folded into the hash, the MACs are compared, the records are decoded and the value
 * MACs are stored. Only then does the caller's state move forward. The order matters because the
 * MACs cover the new version and hash, and because the next patch looks up the value MACs stored
 * by the one before. Without validation the MAC comparisons are skipped, but the hash is still
 * updated.
 */
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "zindle/appstate/appstate.h"
#include "zindle/util/cbcutil/cbc.h"

namespace zindle::appstate {

namespace {

// For messages only: the bytes 0A and FF give "0AFF".
std::string hexUpper(ByteView b) { return fmt::format("{:02X}", fmt::join(b, "")); }

// Views of different length are unequal, so an absent MAC, which arrives as an empty view, does
// not match a computed one.
bool sameBytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Parses without exceptions and accepts nothing but an array of strings: ["a","b"] gives two
// entries and [] none, while ["a",1], an object or empty text is an error.
Result<std::vector<std::string>> parseIndex(std::string_view json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return Error("index is not a JSON array");
  std::vector<std::string> index;
  index.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (!item.is_string()) return Error("index holds a value that is not a text");
    index.push_back(item.get<std::string>());
  }
  return index;
}

}  // namespace

// A null logger is replaced, so log_ can be used without a check. The store may stay null, which
// is why storeMACs and the patch lookup test it.
Processor::Processor(std::shared_ptr<store::Device> store, log::LoggerPtr log)
    : store_(std::move(store)), log_(log ? std::move(log) : log::Noop()) {}

// Warnings do not stop the decoding. If a removal without a known value means that the state has
// drifted, the snapshot MAC comparison that follows is what reports it.
void Processor::logWarnings(std::string_view name, const std::vector<Error>& warnings) {
  if (warnings.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(warnings.size());
  for (const auto& w : warnings) texts.push_back(w.Message());
  log_->Warnf("Warnings while updating hash for {}: [{}]", name, fmt::join(texts, " "));
}

// Recomputes the MAC from the state, so the caller must already have set the version and folded in
// the records. As the hash is cumulative, a match vouches for the whole collection at that version
// and not just for the last patch. The expanded keys are returned because the patch check needs
// PatchMAC from the same set.
Result<ExpandedAppStateKeys> Processor::validateSnapshotMAC(std::string_view name, const HashState& state,
                                                            ByteView keyID, ByteView expected) {
  auto keys = getAppStateKey(keyID);
  if (!keys) {
    return wrap(std::move(keys).error(),
                fmt::format("failed to get key {} to verify patch v{} MACs", hexUpper(keyID), state.Version));
  }
  ZTRY(auto mac, state.generateSnapshotMAC(name, keys->SnapshotMAC));
  if (!sameBytes(mac, expected)) {
    return wrap(ErrMismatchingLTHash, fmt::format("failed to verify patch v{}", state.Version));
  }
  return keys;
}

// `out.AddedMACs` must be empty on entry, since `superseded` runs parallel to it from index 0;
// `out.Mutations` may already hold earlier records. On an error `out` is left partly filled, and
// the callers drop it.
Status Processor::decodeMutations(std::span<const MutationRef> mutations, PatchOutput& out, bool validate) {
  // Where each index's value sits in AddedMACs: an index set twice in one patch keeps only its
  // last value, and one set then removed keeps none (the store holds one MAC per index and
  // version, and a removed index must not come back).
  std::unordered_map<std::string_view, std::size_t> addedAt;
  std::vector<bool> superseded;
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const std::size_t n = i + 1;
    const auto& rec = *mutations[i].Record;
    // Each record names its own key, which need not be the one that signed the patch.
    const ByteView keyID = AsBytes(rec.keyid().id());
    auto keys = getAppStateKey(keyID);
    if (!keys) {
      return wrap(std::move(keys).error(),
                  fmt::format("failed to get key {} to decode mutation", hexUpper(keyID)));
    }
    const std::string_view blob = rec.value().blob();
    // Keeps the size subtractions below from wrapping around.
    if (blob.size() < ValueIVSize + ValueMACSize) {
      return Error(fmt::format("failed to decrypt mutation #{}: value blob is too short", n));
    }
    // An 80-byte blob splits into 48 bytes of content (16 of IV, 32 of ciphertext) and 32 of MAC.
    // The MAC covers the IV as well.
    const ByteView content = AsBytes(blob.substr(0, blob.size() - ValueMACSize));
    const ByteView valueMAC = AsBytes(blob.substr(blob.size() - ValueMACSize));
    // Compared before decrypting, so that with validation on, altered ciphertext is refused before
    // it reaches the cipher or the protobuf parser.
    if (validate) {
      ZTRY(auto expected, generateContentMAC(mutations[i].Op, content, keyID, keys->ValueMAC));
      if (!sameBytes(expected, valueMAC)) {
        return wrap(ErrMismatchingContentMAC, fmt::format("failed to verify mutation #{}", n));
      }
    }
    auto plain =
        cbcutil::Decrypt(keys->ValueEncryption, content.first(ValueIVSize), content.subspan(ValueIVSize));
    if (!plain) return wrap(std::move(plain).error(), fmt::format("failed to decrypt mutation #{}", n));
    proto::SyncActionData data;
    if (!data.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
      return Error::WithCause(fmt::format("failed to unmarshal mutation #{}: invalid protobuf", n),
                              Error("invalid protobuf"));
    }
    const ByteView indexMAC = AsBytes(rec.index().blob());
    // Possible only after decryption, because the plain index is inside the encrypted data. It
    // ties the index MAC that the store uses as a key to the index the caller will see.
    if (validate) {
      ZTRY(auto expected, concatAndHMAC(HashFunc::SHA256, keys->Index, {AsBytes(data.index())}));
      if (!sameBytes(expected, indexMAC)) {
        return wrap(ErrMismatchingIndexMAC, fmt::format("failed to verify mutation #{}", n));
      }
    }
    auto index = parseIndex(data.index());
    if (!index)
      return wrap(std::move(index).error(), fmt::format("failed to unmarshal index of mutation #{}", n));

    Bytes indexMACBytes(indexMAC.begin(), indexMAC.end());
    Bytes valueMACBytes(valueMAC.begin(), valueMAC.end());
    const std::string_view key = rec.index().blob();
    // The map keys are views into the record's own blob, so the records must outlive this call.
    // With x set twice, the second round marks entry 0 and points the map at entry 1.
    if (auto it = addedAt.find(key); it != addedAt.end()) {
      superseded[it->second] = true;
      addedAt.erase(it);
    }
    if (mutations[i].Op == OperationRemove) {
      out.RemovedMACs.push_back(indexMACBytes);
    } else {
      addedAt.emplace(key, out.AddedMACs.size());
      superseded.push_back(false);
      out.AddedMACs.push_back({indexMACBytes, valueMACBytes});
    }
    // Every mutation is handed on in order, also one whose index occurs again later in the list.
    Mutation m;
    m.Operation = mutations[i].Op;
    m.Action = std::make_shared<const proto::SyncActionValue>(std::move(*data.mutable_value()));
    m.Index = std::move(*index);
    m.IndexMAC = std::move(indexMACBytes);
    m.ValueMAC = std::move(valueMACBytes);
    out.Mutations.push_back(std::move(m));
  }
  if (std::find(superseded.begin(), superseded.end(), true) != superseded.end()) {
    std::size_t kept = 0;
    for (std::size_t j = 0; j < out.AddedMACs.size(); ++j) {
      if (!superseded[j]) out.AddedMACs[kept++] = std::move(out.AddedMACs[j]);
    }
    out.AddedMACs.resize(kept);
  }
  return Ok();
}

// Failures are logged and not returned, so decoding carries on with the state in memory.
void Processor::storeMACs(std::string_view name, const HashState& state, const PatchOutput& out) {
  if (!store_ || !store_->AppState) {
    log_->Errorf("Failed to update app state version in the database: {}", store::ErrStoresNotAttached);
    return;
  }
  // One transaction: a version stored without its MACs (or the reverse) would make every later
  // patch of the collection fail its hash check.
  const auto& st = store_->AppState;
  std::string failure;
  Status done = store_->Atomically([&]() -> Status {
    if (auto r = st->PutAppStateVersion(name, state.Version, state.Hash); !r) {
      failure = "Failed to update app state version in the database: ";
      return r;
    }
    // Deleting comes before inserting: an index removed and then set again in one patch is in both
    // lists and must end up with its new MAC.
    if (auto r = st->DeleteAppStateMutationMACs(name, out.RemovedMACs); !r) {
      failure = "Failed to remove deleted mutation MACs from the database: ";
      return r;
    }
    if (auto r = st->PutAppStateMutationMACs(name, state.Version, out.AddedMACs); !r) {
      failure = "Failed to insert added mutation MACs to the database: ";
      return r;
    }
    return Ok();
  });
  if (!done) {
    // No step left a text, so the transaction itself failed, for example on commit.
    if (failure.empty()) failure = "Failed to update app state version in the database: ";
    log_->Errorf("{}{}", failure, done.error());
  }
}

// A snapshot is the full collection, yet its records are added to the hash that `state` brings
// along. The caller must therefore start from a default HashState when the list has a snapshot.
Result<std::vector<Mutation>> Processor::decodeSnapshot(std::string_view name,
                                                        const proto::SyncdSnapshot& snapshot,
                                                        HashState& state, bool validate,
                                                        std::vector<Mutation> mutationsSoFar) {
  state.Version = snapshot.version().version();
  std::vector<MutationRef> refs;
  refs.reserve(static_cast<std::size_t>(snapshot.records_size()));
  for (const auto& rec : snapshot.records()) refs.push_back({OperationSet, &rec});

  // The lookup finds no earlier values, so the records are only added and nothing is subtracted.
  auto warnings = state.updateHash(
      refs, [](ByteView, std::size_t) -> Result<std::optional<Bytes>> { return std::optional<Bytes>{}; });
  if (!warnings) return wrap(std::move(warnings).error(), "failed to update state hash");
  logWarnings(name, *warnings);

  if (validate) {
    ZTRY(auto keys,
         validateSnapshotMAC(name, state, AsBytes(snapshot.keyid().id()), AsBytes(snapshot.mac())));
    (void)keys;
  }
  PatchOutput out;
  out.Mutations = std::move(mutationsSoFar);
  out.Mutations.reserve(out.Mutations.size() + refs.size());
  if (auto st = decodeMutations(refs, out, validate); !st) {
    return wrap(std::move(st).error(), fmt::format("failed to decode snapshot of v{}", state.Version));
  }
  storeMACs(name, state, out);
  return std::move(out.Mutations);
}

Result<std::pair<std::vector<Mutation>, HashState>> Processor::DecodePatches(const PatchList& list,
                                                                             HashState initial,
                                                                             bool validateMACs) {
  HashState state = initial;
  std::vector<Mutation> mutations;
  ZTRY_STATUS(DecodePatchesInto(list, state, validateMACs, mutations));
  return std::pair{std::move(mutations), state};
}

// `working` runs ahead and `state` follows once a step is complete. With a snapshot at v10 and
// patches v11 and v12, a bad MAC in v12 returns an error with `state` at v11 and the mutations of
// v10 and v11 in the list.
Status Processor::DecodePatchesInto(const PatchList& list, HashState& state, bool validateMACs,
                                    std::vector<Mutation>& mutations) {
  HashState working = state;
  if (list.Snapshot) {
    ZTRY(auto decoded, decodeSnapshot(list.Name, *list.Snapshot, working, validateMACs, {}));
    state = working;
    std::move(decoded.begin(), decoded.end(), std::back_inserter(mutations));
  }
  for (const auto& patch : list.Patches) {
    working.Version = patch.version().version();
    std::vector<MutationRef> refs;
    refs.reserve(static_cast<std::size_t>(patch.mutations_size()));
    // The refs point into `list`, which must stay unchanged while they are in use.
    for (const auto& m : patch.mutations()) refs.push_back({m.operation(), &m.record()});

    // An index set earlier in the same patch has that value, not the stored one.
    auto lookup = [&](ByteView indexMAC, std::size_t i) -> Result<std::optional<Bytes>> {
      // Walks back from i - 1, so the nearest earlier record wins: for position 3, with the index
      // at 0 and 2, it takes the one at 2. At i = 0 it goes straight to the store. The substr
      // relies on updateHash having checked all blob lengths before its first lookup.
      for (std::size_t j = i; j-- > 0;) {
        const auto& rec = *refs[j].Record;
        if (sameBytes(AsBytes(rec.index().blob()), indexMAC)) {
          const std::string_view blob = rec.value().blob();
          const auto mac = AsBytes(blob.substr(blob.size() - ValueMACSize));
          return std::optional<Bytes>(Bytes(mac.begin(), mac.end()));
        }
      }
      if (!store_ || !store_->AppState) return store::ErrStoresNotAttached;
      return store_->AppState->GetAppStateMutationMAC(list.Name, indexMAC);
    };
    auto warnings = working.updateHash(refs, lookup);
    if (!warnings) return wrap(std::move(warnings).error(), "failed to update state hash");
    logWarnings(list.Name, *warnings);

    if (validateMACs) {
      // Two proofs: the snapshot MAC shows that the hash after this patch is the expected one, and
      // the patch MAC covers that snapshot MAC, the patch's value MACs, its version and the
      // collection's name.
      ZTRY(auto keys, validateSnapshotMAC(list.Name, working, AsBytes(patch.keyid().id()),
                                          AsBytes(patch.snapshotmac())));
      ZTRY(auto patchMAC, generatePatchMAC(patch, list.Name, keys.PatchMAC, working.Version));
      if (!sameBytes(patchMAC, AsBytes(patch.patchmac()))) {
        return wrap(ErrMismatchingPatchMAC, fmt::format("failed to verify patch v{}", working.Version));
      }
    }
    PatchOutput out;
    ZTRY_STATUS(decodeMutations(refs, out, validateMACs));
    // Has to happen before the next round, whose lookup reads these MACs from the store.
    storeMACs(list.Name, working, out);
    state = working;
    std::move(out.Mutations.begin(), out.Mutations.end(), std::back_inserter(mutations));
  }
  return Ok();
}

}  // namespace zindle::appstate
