/*
 * Checks the app state processor against answers worked out by a separate encoder. Tests build
 * snapshots and patches as protobuf messages, decode them through a Processor over an in-memory
 * device, and compare the returned mutations, the hash state and the stored collection with the
 * constants. The fixture puts the sync key in the store first, since the records name it by id.
 * Refusal tests store snapshot v3 and then break one part of the valid patch v4. Two tests at the
 * end check the hash arithmetic and the key expansion without a processor.
 */
#include "zindle/appstate/appstate.h"

#include <gtest/gtest.h>

#include "capture_log.h"
#include "memory_store.h"
#include "zindle/appstate/lthash/lthash.h"

namespace zindle::appstate {
namespace {

Bytes hex(std::string_view h) { return HexDecode(h).value(); }

// --- Known answers from appstate_vectors.py (python3-cryptography and a hand-made protobuf
// encoder): key 000000000a0b with data 100..131, collection "critical_unblock_low". Records 1
// and 2 set contacts 6281111 ("Ani Lestari") and 6282222 ("Budi Santoso"); record 3 sets contact
// 6281111 again ("Ani L."); record 4 removes contact 6282222.
const Bytes kIndexKey = hex("9c8ac0f46d3a35b52337aeac35cb30735318b8943524d35719d99bcefcc3a3ed");
const Bytes kPatchMACKey = hex("360002b76a46e4019346a38808b615620fa95bcd7f77fa00697cbb5809f9c345");
const Bytes kIndexMAC1 = hex("868e8953e760b68d9b41410aec6a8d6d68d8cddb49617db7cb248b56ca90104d");
const Bytes kValueBlob1 =
    hex("000102030405060708090a0b0c0d0e0f9f3d3ba276c676432daea3bc769d4a56b28ebb579f687b357f1d378619b0925b5ba7"
        "ab3824c584e35472797e3608e39219c9ba0b390dbc51dc6efbc6b070d40cadb33d83f000943158c363dfd8d8f9a213d03c6b"
        "d8e988d54b1e50d7b41d771f22d42c1073348cd38d10fe96427cb3ca");
const Bytes kIndexMAC2 = hex("eb7d509d38b7169a4228241d490588296dcaf4c3d21e3195287127a5c87ce6b2");
const Bytes kValueBlob2 =
    hex("101112131415161718191a1b1c1d1e1f50c4a4f3b4475c594ff9e453175cfe91a860e6613c9ffcaa8110205e3461bb0ca903"
        "ed5ae3dfd998a5e52aa74889a9a4df47f973ece918e8b57ca91f53a538de26d97b0a64aa3b93737fb841c8da814b88fe15db"
        "3a12cb829abbbfc9afc2d7d0b9afa4c43913bf60835f69b938c5b2a9");
// The 128-byte hash holding the value MACs of records 1 and 2, reached by decoding snapshot v3 and
// also by adding both MACs to a zero hash.
const Bytes kHashAfterBoth =
    hex("d210da1800ccf8f3d87177e3eff058523154c4cd93841a9015a506c8ddeba43a1e1ebfba444e4f13fe81a30dd36bb9224a4a"
        "44fb88ded78fb448cc2d1a97070a19e51b449292ca2115194060ac58ecfcf8c6d336c98e2ce711c979013d387a6c033ab29e"
        "e81f2a0183e89eb52347bc61d2f8b503598f60741727de2c87194f17");
const Bytes kSnapshotMACv3 = hex("a9f7c3f62c98b7e7c3e9abfc83ed3ef565cee964e36c3ab84172f7b30f2d1e8d");
// Made for version 1 over an all-zero hash. It serves the empty snapshot and the patch that
// removes an index never set, since both end in that state.
const Bytes kEmptySnapshotMACv1 = hex("b64744c3aeb1eb6cc3672a966abeb80ff91b4a30e0d449c81e0ee8a3dbdb8b09");
const Bytes kValueBlob3 =
    hex("202122232425262728292a2b2c2d2e2fc55d631acbb8e4f668b847871441236f5d6b7e1afe0175ebcf81f5e0a41de467560e"
        "fe0f6c42cf8cb7dd662a985fd2d71c9125fd5daba3e42e2e472f22ef08e55fcae0a7c9881b6ec417128389dbe706cd471031"
        "5d4aeb2e2613b87cb1d09bb5a30b75941765b5293257b4e089999309");
const Bytes kValueBlob4 =
    hex("303132333435363738393a3b3c3d3e3f2fcff48c7ab08a7449b253e83479de94cd1478019297961ffbaa57b9fc934d6a1740"
        "c7b029e4d4d5fcd320fa67ba068bd90ab83eb2b8fb1772d29149cf41201fa8683d99d7e6e139bbbbfcba3d3e209b47393a31"
        "ae52bef44e8c385d774881c4");
const Bytes kHashV4 =
    hex("5176c516b348937578b79cec0c3ae8a2e301491ad2168c5d9df858e45b859ce86e57ba9afdd374ae109e7616abd72ec34aed"
        "fbe49b2045ffba62ddf075579d1f51f1e063b0a6ce1dd2035891e840aca76bc935be74985aba76ed00a1dbc84e2b4f7e1b1f"
        "70e568aedbb62fc8f39f431c2e03dff97835ffc3eb5b14e943caa7b5");
const Bytes kSnapshotMACv4 = hex("b45c39a8cc7f875851876bd82bec361793fd5fbab79723af57062e6bc0dc5cc8");
const Bytes kPatchMACv4 = hex("31024b19a5611476d351a180236c668a0f074d798b33214d827af48ad06648b6");
const Bytes kRemoveOnlyPatchMACv1 = hex("6c68d0b33b5a572043c38cfae87decfdb9986590f5c6fdfbee8531f634ec5860");
// Differs from kSnapshotMACv4 although name, key and hash are the same: the version, 1 here and 4
// there, goes into the MAC as well.
const Bytes kSnapshotMACTwice = hex("a2a8f2f4bd987141eb8453a00f04faf926c13933a48f974f1720f0acdd49aba6");
// The same bytes as kHashV4. Both collections end up holding just the value MAC of kValueBlob3,
// and the hash depends on what is left in it, not on the path taken there.
const Bytes kHashTwice =
    hex("5176c516b348937578b79cec0c3ae8a2e301491ad2168c5d9df858e45b859ce86e57ba9afdd374ae109e7616abd72ec34aed"
        "fbe49b2045ffba62ddf075579d1f51f1e063b0a6ce1dd2035891e840aca76bc935be74985aba76ed00a1dbc84e2b4f7e1b1f"
        "70e568aedbb62fc8f39f431c2e03dff97835ffc3eb5b14e943caa7b5");
const Bytes kPatchMACTwice = hex("9495bdcd20f48b755355e5d83c174ab1c976e0af8823f51ff7167804105b895f");

const Bytes kKeyID = hex("000000000a0b");
const Bytes kKeyData = [] {
  Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(100 + i);
  return b;
}();
constexpr std::string_view kName = "critical_unblock_low";

std::string str(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
// The last 32 bytes of a value blob are its value MAC, the part that is added to the hash and
// stored for the index. The blob must hold at least 32 bytes.
Bytes macOf(const Bytes& blob) { return {blob.end() - 32, blob.end()}; }

// Pairs whatever index MAC and blob it is given without checking that they belong together, which
// lets a test build a mismatching record.
proto::SyncdRecord record(const Bytes& indexMAC, const Bytes& blob) {
  proto::SyncdRecord r;
  r.mutable_index()->set_blob(str(indexMAC));
  r.mutable_value()->set_blob(str(blob));
  r.mutable_keyid()->set_id(str(kKeyID));
  return r;
}

proto::SyncdSnapshot snapshotV3() {
  proto::SyncdSnapshot s;
  s.mutable_version()->set_version(3);
  *s.add_records() = record(kIndexMAC1, kValueBlob1);
  *s.add_records() = record(kIndexMAC2, kValueBlob2);
  s.set_mac(str(kSnapshotMACv3));
  s.mutable_keyid()->set_id(str(kKeyID));
  return s;
}

// Neither MAC is computed here, so a caller may pass a wrong one, or an empty one to be filled in
// once the rest of the patch is complete. The mutations come by value so that their records can be
// moved out.
proto::SyncdPatch patch(std::uint64_t version,
                        std::vector<std::pair<Operation, proto::SyncdRecord>> mutations,
                        const Bytes& snapshotMAC, const Bytes& patchMAC) {
  proto::SyncdPatch p;
  p.mutable_version()->set_version(version);
  for (auto& [op, rec] : mutations) {
    auto* m = p.add_mutations();
    m->set_operation(op);
    *m->mutable_record() = std::move(rec);
  }
  p.set_snapshotmac(str(snapshotMAC));
  p.set_patchmac(str(patchMAC));
  p.mutable_keyid()->set_id(str(kKeyID));
  return p;
}

// Patch v4 on top of snapshot v3: contact 1 set again, contact 2 removed.
proto::SyncdPatch patchV4() {
  return patch(
      4,
      {{OperationSet, record(kIndexMAC1, kValueBlob3)}, {OperationRemove, record(kIndexMAC2, kValueBlob4)}},
      kSnapshotMACv4, kPatchMACv4);
}

// gtest builds a new fixture object for each test, so every test starts with its own device, store
// and log, and with no collection stored.
class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() {
    device->SetID(types::NewADJID("6280000000001", 0, 7));
    device->Container = container;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(device->Save());
    store::AppStateSyncKey key;
    key.Data = kKeyData;
    key.Timestamp = 1;
    EXPECT_TRUE(device->AppStateKeys->PutAppStateSyncKey(kKeyID, key));
  }

  // The collection as stored: version, hash and the value MAC of each live index.
  struct Stored {
    std::uint64_t version = 0;
    store::AppStateHash hash{};
    std::optional<Bytes> mac1, mac2;
    // Compares all four members, so a single EXPECT_EQ covers the version, the hash and both
    // indexes.
    bool operator==(const Stored&) const = default;
  };
  // Reads the store itself and not the processor's result, so a change that was saved by mistake,
  // or returned but not saved, shows up. An index that is not set gives an empty optional, and a
  // collection not stored yet reads as version 0 with a zero hash, equal to a default Stored.
  Stored stored() {
    Stored s;
    auto v = device->AppState->GetAppStateVersion(kName).value();
    s.version = v.Version;
    s.hash = v.Hash;
    s.mac1 = device->AppState->GetAppStateMutationMAC(kName, kIndexMAC1).value();
    s.mac2 = device->AppState->GetAppStateMutationMAC(kName, kIndexMAC2).value();
    return s;
  }

  // Puts snapshot v3 in the store as the starting point for a patch and returns the matching
  // state. A fatal gtest assertion cannot be used in a function that returns a value, so a failure
  // is recorded and a default state handed back.
  HashState decodeSnapshotV3() {
    PatchList list;
    list.Name = kName;
    list.Snapshot = snapshotV3();
    auto r = proc.DecodePatches(list, {}, true);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->second : HashState{};
  }

  std::shared_ptr<store::memory::MemoryContainer> container =
      std::make_shared<store::memory::MemoryContainer>();
  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  std::shared_ptr<store::testing::CaptureLog> log = std::make_shared<store::testing::CaptureLog>();
  // Declared last because members are initialized in declaration order and this one needs device
  // and log. It exists before the constructor body runs, and sees the ID and key set there through
  // the shared device.
  Processor proc{device, log};
};

TEST_F(ProcessorTest, SnapshotThenPatchMatchAnIndependentEncoder) {
  PatchList list;
  list.Name = kName;
  list.Snapshot = snapshotV3();
  list.Patches.push_back(patchV4());
  auto r = proc.DecodePatches(list, {}, true);
  ASSERT_TRUE(r) << r.error().Message();
  const auto& [mutations, state] = *r;

  // Two mutations from the snapshot come first, then two from the patch. Superseded ones are kept:
  // contact 6281111 appears at 0 with its old name and at 2 with the new one.
  ASSERT_EQ(mutations.size(), 4u);
  EXPECT_EQ(mutations[0].Index, (std::vector<std::string>{"contact", "6281111@s.whatsapp.net"}));
  EXPECT_EQ(mutations[0].Action->contactaction().fullname(), "Ani Lestari");
  EXPECT_EQ(mutations[0].Action->timestamp(), 1700000000123);
  EXPECT_EQ(mutations[1].Action->contactaction().firstname(), "Budi");
  EXPECT_EQ(mutations[2].Action->contactaction().fullname(), "Ani L.");
  EXPECT_EQ(mutations[3].Operation, OperationRemove);
  EXPECT_EQ(mutations[3].IndexMAC, kIndexMAC2);
  // A removal reports the value MAC of its own blob, not that of the value it takes out.
  EXPECT_EQ(mutations[3].ValueMAC, macOf(kValueBlob4));

  EXPECT_EQ(state.Version, 4u);
  EXPECT_EQ(Bytes(state.Hash.begin(), state.Hash.end()), kHashV4);
  // mac2 stays empty: the removal drops the stored entry, even though record 4 carries a value MAC
  // of its own.
  Stored want;
  want.version = 4;
  want.hash = state.Hash;
  want.mac1 = macOf(kValueBlob3);
  EXPECT_EQ(stored(), want);
}

TEST_F(ProcessorTest, EdgeCasesOfTheHashMatchAnIndependentEncoder) {
  struct Case {
    std::string what;
    PatchList list;
    Bytes hash;
    std::size_t warnings;
  };
  auto one = [](proto::SyncdPatch p) {
    PatchList l;
    l.Name = kName;
    l.Patches.push_back(std::move(p));
    return l;
  };
  // Has a version, MAC and key id but no records, so the hash has nothing added to it.
  PatchList empty;
  empty.Name = kName;
  empty.Snapshot.emplace();
  empty.Snapshot->mutable_version()->set_version(1);
  empty.Snapshot->set_mac(str(kEmptySnapshotMACv1));
  empty.Snapshot->mutable_keyid()->set_id(str(kKeyID));
  const Case cases[] = {
      {"a snapshot without records keeps the zero hash", empty, Bytes(128), 0},
      {"removing an index never set warns and leaves the hash as it was",
       one(patch(1, {{OperationRemove, record(kIndexMAC2, kValueBlob4)}}, kEmptySnapshotMACv1,
                 kRemoveOnlyPatchMACv1)),
       Bytes(128), 1},
      {"setting an index twice in one patch takes out the patch's own earlier value",
       one(patch(
           1,
           {{OperationSet, record(kIndexMAC1, kValueBlob1)}, {OperationSet, record(kIndexMAC1, kValueBlob3)}},
           kSnapshotMACTwice, kPatchMACTwice)),
       kHashTwice, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the version left by the case before, as each case brings the collection to version 1
    // anew.
    ASSERT_TRUE(device->AppState->DeleteAppStateVersion(kName));
    // The log is shared by the cases, so only lines written after this point are counted.
    const auto before = log->Lines().size();
    auto r = proc.DecodePatches(c.list, {}, true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Bytes(r->second.Hash.begin(), r->second.Hash.end()), c.hash);
    EXPECT_EQ(r->second.Version, 1u);
    std::size_t warnings = 0;
    auto lines = log->Lines();
    for (auto i = before; i < lines.size(); ++i) {
      // Matched as a prefix that ends with EB7D509D, the first four bytes of kIndexMAC2; the rest
      // of the line is left open.
      if (lines[i].second.starts_with(
              "Warnings while updating hash for critical_unblock_low: [missing value MAC of "
              "previous SET operation for EB7D509D")) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.warnings);
  }
  // The twice-set index ends with the second value, in the store too.
  EXPECT_EQ(device->AppState->GetAppStateMutationMAC(kName, kIndexMAC1).value(), macOf(kValueBlob3));
}

// Every refused patch leaves the collection exactly as the snapshot stored it.
TEST_F(ProcessorTest, RefusedPatchesLeaveTheStoreUnchanged) {
  // Kept const and passed to every case, so each one starts from the same version 3.
  const HashState v3 = decodeSnapshotV3();
  const Stored before = stored();
  ASSERT_EQ(before.version, 3u);
  ASSERT_EQ(Bytes(before.hash.begin(), before.hash.end()), kHashAfterBoth);

  // Works on a copy, leaving the constants intact. On a value blob the changed byte lies in the
  // value MAC.
  auto flipLast = [](Bytes b) {
    b.back() ^= 0x01;
    return b;
  };
  // A phone that got the content MAC wrong but signed everything else over it: only the
  // record's own check can catch it.
  auto badContent = [&] {
    Bytes blob3 = flipLast(kValueBlob3);
    HashState s = v3;
    // Repeats the sum the processor will make: the old values of both indexes go out and the new
    // value of contact 1 goes in. What leaves for contact 2 is the MAC from kValueBlob2, the value
    // that was stored, not the one in the removing record.
    s.Version = 4;
    // Named variables, because the views below do not own their bytes and would dangle over
    // temporaries.
    const Bytes mac1 = macOf(kValueBlob1), mac2 = macOf(kValueBlob2), mac3 = macOf(blob3);
    const ByteView remove[] = {mac1, mac2};
    const ByteView add[] = {mac3};
    EXPECT_TRUE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(s.Hash, remove, add));
    auto keys = expandAppStateKeys(kKeyData).value();
    auto p = patch(
        4, {{OperationSet, record(kIndexMAC1, blob3)}, {OperationRemove, record(kIndexMAC2, kValueBlob4)}},
        s.generateSnapshotMAC(kName, keys.SnapshotMAC).value(), {});
    // Filled in last, since it is computed from the patch itself, with its mutations and snapshot
    // MAC already in place.
    p.set_patchmac(str(generatePatchMAC(p, kName, keys.PatchMAC, 4).value()));
    return p;
  };
  struct Case {
    std::string what;
    proto::SyncdPatch patch;
    // The error expected in the chain; null accepts any error.
    const Error* want;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh valid patch v4 and makes one change, so the refusal can be put
  // down to that change.
  auto add = [&](std::string what, std::function<void(proto::SyncdPatch&)> change, const Error* want) {
    auto p = patchV4();
    change(p);
    cases.push_back({std::move(what), std::move(p), want});
  };
  add(
      "snapshot MAC", [&](auto& p) { p.set_snapshotmac(str(flipLast(kSnapshotMACv4))); },
      &ErrMismatchingLTHash);
  add(
      "patch MAC", [&](auto& p) { p.set_patchmac(str(flipLast(kPatchMACv4))); }, &ErrMismatchingPatchMAC);
  // The altered MAC is the very value added to the hash, so the sum no longer fits the snapshot
  // MAC.
  add(
      "value MAC",
      [&](auto& p) {
        p.mutable_mutations(0)->mutable_record()->mutable_value()->set_blob(str(flipLast(kValueBlob3)));
      },
      &ErrMismatchingLTHash);
  // Under the altered index no earlier value is found, so the MAC from kValueBlob1 is not
  // subtracted and the hash comes out different.
  add(
      "index MAC",
      [&](auto& p) {
        p.mutable_mutations(0)->mutable_record()->mutable_index()->set_blob(str(flipLast(kIndexMAC1)));
      },
      &ErrMismatchingLTHash);
  // The hash itself comes out right, but the snapshot MAC was made for version 4 and does not fit
  // 5.
  add(
      "version skipped", [&](auto& p) { p.mutable_version()->set_version(5); }, &ErrMismatchingLTHash);
  // Only the patch's own key id changes; its records still name the stored key.
  add(
      "unknown key", [&](auto& p) { p.mutable_keyid()->set_id("nokey"); }, &ErrKeyNotFound);
  // Mutation 1 is the removal, whose own blob does not enter the hash. Its 40 bytes leave 8 once
  // the 32-byte MAC is cut off.
  add(
      "short value blob",
      [&](auto& p) {
        p.mutable_mutations(1)->mutable_record()->mutable_value()->set_blob(std::string(40, 'x'));
      },
      nullptr);
  // The extra byte goes in ahead of the MAC. The last 32 bytes stay as they were, so the hash
  // still comes out right and cannot be what refuses the patch.
  add(
      "blob not whole blocks",
      [&](auto& p) {
        auto blob = kValueBlob3;
        blob.insert(blob.begin() + 20, 0x00);
        p.mutable_mutations(0)->mutable_record()->mutable_value()->set_blob(str(blob));
      },
      nullptr);
  cases.push_back({"content MAC", badContent(), &ErrMismatchingContentMAC});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PatchList list;
    list.Name = kName;
    list.Patches.push_back(c.patch);
    auto r = proc.DecodePatches(list, v3, true);
    ASSERT_FALSE(r);
    if (c.want != nullptr) {
      EXPECT_TRUE(is(r.error(), *c.want)) << r.error().Message();
    }
    // Checked after every case, so a write made before a late check failed would be noticed, as
    // would one left behind for the next case.
    EXPECT_EQ(stored(), before);
  }
}

// An index MAC that does not match its record's index is caught where nothing else covers it:
// in a snapshot, whose records are never looked up.
TEST_F(ProcessorTest, SnapshotRecordWithAWrongIndexMACIsRefused) {
  PatchList list;
  list.Name = kName;
  list.Snapshot = snapshotV3();
  auto wrong = kIndexMAC2;
  wrong[0] ^= 0x80;
  // The value MACs, and with them the hash and the snapshot MAC, still fit. Position 1 counts from
  // zero, while the error message counts from one and says #2.
  list.Snapshot->mutable_records(1)->mutable_index()->set_blob(str(wrong));
  auto r = proc.DecodePatches(list, {}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrMismatchingIndexMAC));
  EXPECT_EQ(r.error().Message(),
            "failed to decode snapshot of v3: failed to verify mutation #2: mismatching index MAC");
  // The refused snapshot left nothing behind, not even its version.
  EXPECT_EQ(stored(), Stored{});
}

// What a failure in the second patch of a list leaves: the first patch stored and reported.
TEST_F(ProcessorTest, PatchesBeforeAFailureStayStoredAndAreHandedBack) {
  const HashState v3 = decodeSnapshotV3();
  PatchList list;
  list.Name = kName;
  list.Patches.push_back(patchV4());
  // Carries the MACs made for version 4 under version 5, so it fails after the first patch has
  // been applied.
  auto bad = patchV4();
  bad.mutable_version()->set_version(5);
  list.Patches.push_back(bad);
  HashState state = v3;
  std::vector<Mutation> mutations;
  // Works on the caller's state and list, which is how progress survives the error: the state
  // moves from 3 to 4 and the first patch's two mutations remain, with none from the second.
  auto st = proc.DecodePatchesInto(list, state, true, mutations);
  ASSERT_FALSE(st);
  EXPECT_EQ(state.Version, 4u);
  EXPECT_EQ(mutations.size(), 2u);
  EXPECT_EQ(stored().version, 4u);
}

TEST_F(ProcessorTest, MissingKeysAreListedOnceInTheOrderFirstMet) {
  PatchList list;
  list.Name = kName;
  list.Snapshot = snapshotV3();
  list.Snapshot->mutable_keyid()->set_id("k2");
  list.Snapshot->mutable_records(0)->mutable_keyid()->set_id("k3");
  list.Patches.push_back(patchV4());
  list.Patches.push_back(patchV4());
  list.Patches[0].mutable_keyid()->set_id("k2");
  list.Patches[1].mutable_keyid()->set_id("");
  // k2 is met at the snapshot, k3 at its first record, and k2 again at the first patch, which adds
  // nothing. The empty id is skipped, and the remaining records name the key already stored.
  EXPECT_EQ(proc.GetMissingKeyIDs(list), (std::vector<Bytes>{bytesOf("k2"), bytesOf("k3")}));

  PatchList missing;
  missing.Name = kName;
  missing.Snapshot = *list.Snapshot;
  auto r = proc.DecodePatches(missing, {}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrKeyNotFound));
  // 6B32 is the id "k2" in hex, the key named by the snapshot itself; the k3 of its first record
  // is not what gets reported.
  EXPECT_EQ(r.error().Message(), "failed to get key 6B32 to verify patch v3 MACs: didn't find app state key");
}

// These two properties let the processor replace or remove a single value without going through
// the whole collection again.
TEST(LTHash, SumsDoNotDependOnOrderAndUndoExactly) {
  const Bytes a = macOf(kValueBlob1), b = macOf(kValueBlob2);
  store::AppStateHash ab{}, ba{}, back{};
  const ByteView first[] = {a, b};
  const ByteView second[] = {b, a};
  ASSERT_TRUE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(ab, {}, first));
  ASSERT_TRUE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(ba, {}, second));
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(Bytes(ab.begin(), ab.end()), kHashAfterBoth);
  back = ab;
  // Taking both items out of their sum must give back the all-zero start, with no trace of them
  // left.
  ASSERT_TRUE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(back, first, {}));
  EXPECT_EQ(back, store::AppStateHash{});
  // Subtracting then adding the same item is no change.
  const ByteView same[] = {a};
  auto again = ab;
  ASSERT_TRUE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(again, same, same));
  EXPECT_EQ(again, ab);
  // A target of 64 bytes instead of 128 must be refused rather than partly summed.
  std::array<std::uint8_t, 64> wrongSize{};
  EXPECT_FALSE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(wrongSize, {}, first));
}

// The snapshot key is not compared here; it is exercised by the tests that decode snapshots with
// known MACs.
TEST(AppStateKeys, ExpansionMatchesAnIndependentHKDF) {
  auto keys = expandAppStateKeys(kKeyData).value();
  EXPECT_EQ(Bytes(keys.Index.begin(), keys.Index.end()), kIndexKey);
  EXPECT_EQ(Bytes(keys.PatchMAC.begin(), keys.PatchMAC.end()), kPatchMACKey);
}

}  // namespace
}  // namespace zindle::appstate
