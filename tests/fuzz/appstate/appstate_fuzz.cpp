#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "memory_store.h"
#include "zindle/client/appsync/appsync.h"
#include "zindle/util/cbcutil/cbc.h"

// The outside bytes of app-state sync: snapshots and patches from the service, and the records
// inside them once decrypted. Input: a first byte choosing the reader, then
//   0: a SyncdSnapshot;
//   1: a SyncdMutations, used as the mutations of two patches;
//   2: a decrypted SyncActionData, which is encrypted and MACed under the held key as a phone
//      would, so the checks pass and the index JSON and action readers (and what the client
//      applies to its stores) see hostile content.
// Key IDs are pointed at the held key, so decoding gets past the key lookup. Each list is decoded
// with and without MAC checks on a fresh store.
namespace {

using namespace zindle;

void check(bool ok) {
  if (!ok) std::abort();
}

const Bytes keyID{'k', 'e', 'y'};
const Bytes keyData(32, 0x42);

std::string str(ByteView b) { return {b.begin(), b.end()}; }

std::shared_ptr<store::Device> freshDevice() {
  auto device = std::make_shared<store::Device>();
  device->SetID(types::NewADJID("6280000000001", 0, 7));
  device->Container = std::make_shared<store::memory::MemoryContainer>();
  check(device->Save().has_value());
  store::AppStateSyncKey key;
  key.Data = keyData;
  key.Timestamp = 1;
  check(device->AppStateKeys->PutAppStateSyncKey(keyID, key).has_value());
  return device;
}

void decode(const appstate::PatchList& list) {
  static auto log = log::Noop();
  for (bool validate : {false, true}) {
    auto device = freshDevice();
    appstate::Processor proc(device, log);
    auto r = proc.DecodePatches(list, {}, validate);
    if (!r) {
      // A refused list leaves nothing behind when it had a single part.
      if (list.Patches.size() + (list.Snapshot ? 1 : 0) == 1) {
        check(device->AppState->GetAppStateVersion(list.Name).value().Version == 0);
      }
      continue;
    }
    std::size_t expected = list.Snapshot ? static_cast<std::size_t>(list.Snapshot->records_size()) : 0;
    for (const auto& p : list.Patches) expected += static_cast<std::size_t>(p.mutations_size());
    check(r->first.size() == expected);
    if (!list.Patches.empty()) check(r->second.Version == list.Patches.back().version().version());
    std::vector<std::shared_ptr<const events::Event>> events;
    for (const auto& m : r->first) dispatchAppState(*device, log, m, false, true, events);
    auto split = filterContacts(r->first);
    check(split.first.size() + split.second.size() == r->first.size());
  }
}

void pointAtKey(proto::SyncdRecord& rec) { rec.mutable_keyid()->set_id(str(keyID)); }

// A record whose checks pass: what a phone holding the key would send for `plaintext`.
proto::SyncdMutation sealed(const std::uint8_t* data, std::size_t size) {
  auto keys = appstate::expandAppStateKeys(keyData).value();
  const Bytes iv(16, 0x07);
  proto::SyncdMutation m;
  m.set_operation(appstate::OperationSet);
  auto* rec = m.mutable_record();
  pointAtKey(*rec);
  Bytes content = iv;
  auto ct = cbcutil::Encrypt(keys.ValueEncryption, iv, ByteView(data, size)).value();
  content.insert(content.end(), ct.begin(), ct.end());
  auto mac = appstate::generateContentMAC(appstate::OperationSet, content, keyID, keys.ValueMAC).value();
  content.insert(content.end(), mac.begin(), mac.end());
  rec->mutable_value()->set_blob(str(content));
  proto::SyncActionData parsed;
  std::string index;
  if (parsed.ParseFromArray(data, static_cast<int>(size))) index = parsed.index();
  const Bytes indexBytes(index.begin(), index.end());
  rec->mutable_index()->set_blob(
      str(appstate::concatAndHMAC(appstate::HashFunc::SHA256, keys.Index, {indexBytes}).value()));
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] % 3;
  ++data;
  --size;
  appstate::PatchList list;
  list.Name = "regular";
  if (mode == 0) {
    proto::SyncdSnapshot snapshot;
    if (!snapshot.ParseFromArray(data, static_cast<int>(size))) return 0;
    snapshot.mutable_keyid()->set_id(str(keyID));
    for (auto& rec : *snapshot.mutable_records()) pointAtKey(rec);
    list.Snapshot = std::move(snapshot);
  } else if (mode == 1) {
    proto::SyncdMutations mutations;
    if (!mutations.ParseFromArray(data, static_cast<int>(size))) return 0;
    for (auto& m : *mutations.mutable_mutations()) pointAtKey(*m.mutable_record());
    for (std::uint64_t v = 1; v <= 2; ++v) {
      proto::SyncdPatch patch;
      patch.mutable_version()->set_version(v);
      *patch.mutable_mutations() = mutations.mutations();
      patch.mutable_keyid()->set_id(str(keyID));
      list.Patches.push_back(std::move(patch));
    }
  } else {
    proto::SyncdSnapshot snapshot;
    snapshot.mutable_version()->set_version(1);
    *snapshot.add_records() = sealed(data, size).record();
    snapshot.mutable_keyid()->set_id(str(keyID));
    list.Snapshot = std::move(snapshot);
  }
  decode(list);
  return 0;
}
