/*
 * Times how fast ten thousand contacts get from a sealed app state snapshot into a SQLite contact
 * store, then times the hashing beneath that work on its own. The first benchmark decodes a
 * snapshot built in memory, while the second has a connected client fetch equivalent contacts from
 * a fake service. Both rely on one key id and key being used on the sealing side and stored in the
 * device's database. Setup and teardown run with the clock paused. The last three benchmarks share
 * one set of small inputs, so their per-item rates can be compared.
 */
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "whatsapp/appstate.h"
#include "whatsapp/linked_device.h"
#include "whatsapp/mediahost.h"
#include "whatsapp/service.h"
#include "whatsapp/test_ca.h"
#include "zindle/appstate/lthash/lthash.h"
#include "zindle/client/appsync/appsync.h"
#include "zindle/client/client.h"
#include "zindle/store/sqlstore/sqlstore.h"
#include "zindle/util/cbcutil/cbc.h"
#include "zindle/util/hkdfutil/hkdf.h"

namespace {

using namespace zindle;
using namespace std::chrono_literals;

constexpr int kContacts = 10000;
const types::JID kOwn = types::NewADJID("6280000000001", 0, 7);
const Bytes kKeyID{0, 0, 0, 0, 0, 1};
const Bytes kKeyData(32, 0x11);

void must(bool ok, std::string_view what) {
  if (!ok) throw std::runtime_error(std::string(what));
}

std::string str(ByteView b) { return {b.begin(), b.end()}; }

// A snapshot of kContacts contact records as a phone would seal them.
const proto::SyncdSnapshot& snapshot() {
  // Built on the first call and kept for the rest of the process, because sealing this many
  // records is slow and the benchmark function may be entered more than once.
  static const proto::SyncdSnapshot snap = [] {
    auto keys = appstate::expandAppStateKeys(kKeyData).value();
    proto::SyncdSnapshot s;
    s.mutable_version()->set_version(kContacts);
    appstate::HashState state;
    // Must equal the version set on the snapshot message, since the snapshot MAC is generated from
    // this state.
    state.Version = kContacts;
    std::vector<Bytes> macs;
    for (int i = 0; i < kContacts; ++i) {
      proto::SyncActionData data;
      const std::string jid = fmt::format("62810{:06}@s.whatsapp.net", i);
      data.set_index(fmt::format(R"(["contact","{}"])", jid));
      data.mutable_value()->set_timestamp(1700000000000 + i);
      data.mutable_value()->mutable_contactaction()->set_firstname(fmt::format("First{}", i));
      data.mutable_value()->mutable_contactaction()->set_fullname(fmt::format("First{} Last", i));
      data.set_version(2);
      const std::string plain = data.SerializeAsString();
      // The blob begins with a 16-byte IV filled with the low byte of i, so i = 300 gives sixteen
      // bytes of 44. Ciphertext and then the MAC are appended, giving IV, ciphertext, MAC.
      Bytes content(16, static_cast<std::uint8_t>(i));
      auto ct = cbcutil::Encrypt(keys.ValueEncryption, ByteView(content.data(), 16),
                                 ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()))
                    .value();
      content.insert(content.end(), ct.begin(), ct.end());
      // Computed while content holds just the IV and ciphertext; appending anything earlier would
      // change what the MAC covers.
      auto mac = appstate::generateContentMAC(appstate::OperationSet, content, kKeyID, keys.ValueMAC).value();
      content.insert(content.end(), mac.begin(), mac.end());
      const Bytes index(data.index().begin(), data.index().end());
      auto* rec = s.add_records();
      rec->mutable_index()->set_blob(
          str(appstate::concatAndHMAC(appstate::HashFunc::SHA256, keys.Index, {index}).value()));
      rec->mutable_value()->set_blob(str(content));
      rec->mutable_keyid()->set_id(str(kKeyID));
      macs.push_back(std::move(mac));
    }
    // The views borrow the buffers owned by macs, so macs has to stay alive and unchanged until
    // the hash is updated.
    std::vector<ByteView> views(macs.begin(), macs.end());
    must(appstate::lthash::WAPatchIntegrity.SubtractThenAddInPlace(state.Hash, {}, views).has_value(),
         "hash");
    // Has to follow the hash update above, because it authenticates the state after all value MACs
    // were added.
    s.set_mac(str(state.generateSnapshotMAC("critical_unblock_low", keys.SnapshotMAC).value()));
    s.mutable_keyid()->set_id(str(kKeyID));
    return s;
  }();
  return snap;
}

// A fresh SQLite database (on disk, like the product's) with a device holding the key.
class Database {
 public:
  Database() {
    // The process id keeps concurrent runs apart and the counter keeps instances within one run
    // apart, so no two databases share a directory.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("zappstatebench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    auto db = sqlite::DB::Open("file:" + (dir_ / "bench.db").string() + "?_foreign_keys=on");
    must(db.has_value(), "open database");
    container_ = store::sqlstore::Container::New(*db, "sqlite3", log::Noop());
    must(container_->Upgrade().has_value(), "upgrade");
    device = container_->NewDevice();
    fakewa::FillLinkedDevice(*device, kOwn);
    must(device->Save().has_value(), "save device");
    store::AppStateSyncKey key;
    key.Data = kKeyData;
    key.Timestamp = 1;
    must(device->AppStateKeys->PutAppStateSyncKey(kKeyID, key).has_value(), "store key");
  }
  // Lets go of the device and container before deleting their files. The error_code overload keeps
  // a failed removal from throwing out of the destructor.
  ~Database() {
    device.reset();
    container_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::shared_ptr<store::Device> device;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<store::sqlstore::Container> container_;
};

// What a full sync of the contacts collection does once the snapshot is downloaded: verify and
// decrypt every record, store the hash and value MACs, store the contacts at once.
void BM_ApplySnapshot10k(benchmark::State& state) {
  // Fetched before the loop so that building the snapshot is not timed.
  const auto& snap = snapshot();
  for (auto _ : state) {
    state.PauseTiming();
    // A new database per iteration makes the contacts go into an empty store instead of
    // overwriting the previous iteration's rows.
    auto db = std::make_unique<Database>();
    appstate::PatchList list;
    list.Name = "critical_unblock_low";
    list.Snapshot = snap;
    state.ResumeTiming();

    appstate::Processor proc(db->device, log::Noop());
    auto r = proc.DecodePatches(list, {}, true);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    auto split = filterContacts(std::move(r->first));
    if (auto st = db->device->Contacts->PutAllContactNames(split.second); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }

    // Closing and deleting the database stays off the clock; the resume after it is needed because
    // the next iteration begins by pausing again.
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_ApplySnapshot10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through a logged-in client: the query, the blob's download over HTTPS from the fake
// media host, decoding on the client's pool, storing and the completion event.
void BM_FetchSnapshot10k(benchmark::State& state) {
  // Locals are destroyed in reverse order, so the phone and the media host, which are both tied to
  // the service, go before it.
  fakewa::Service svc;
  fakewa::MediaHost media;
  media.Install(svc);
  fakewa::AppState phone(svc, media);
  phone.AddKey({kKeyID, kKeyData, 1});
  std::vector<fakewa::AppState::Change> changes;
  // Mirrors the contacts in snapshot(): i = 42 becomes user 62810000042 with the names "First42"
  // and "First42 Last".
  for (int i = 0; i < kContacts; ++i) {
    changes.push_back(fakewa::AppState::Contact(
        types::NewJID(fmt::format("62810{:06}", i), types::DefaultUserServer), fmt::format("First{}", i),
        fmt::format("First{} Last", i), 1700000000000 + i));
  }
  phone.Write("critical_unblock_low", std::move(changes));
  http::HttpOptions ho;
  ho.extraCaPem = fakewa::TestCA::Shared().CertPem();
  auto httpClient = std::make_shared<const http::HttpClient>(ho);

  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Database>();
    // The service must know this device's Noise public key before Connect, or the login below
    // could not succeed.
    svc.AddDevice(kOwn, db->device->NoiseKey.Pub);
    ClientOptions o;
    o.socket.url = svc.URL();
    o.proxy = socket::NoProxy();
    o.http = httpClient;
    auto cli = NewClient(db->device, nullptr, o);
    if (!cli->Connect() || !cli->WaitForConnection(10s)) {
      state.SkipWithError("client did not log in");
      return;
    }
    state.ResumeTiming();

    if (auto st = cli->FetchAppState("critical_unblock_low", true, false); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }

    state.PauseTiming();
    // Checks off the clock that all 10000 contacts arrived, so an incomplete sync ends in an error
    // instead of a flattering time.
    auto stored = db->device->Contacts->GetAllContacts();
    if (!stored || stored->size() != kContacts) {
      state.SkipWithError("contacts were not all stored");
      return;
    }
    // The client goes first because it works on the device whose database files the next line
    // deletes.
    cli.reset();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_FetchSnapshot10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The LTHash adds an item through a 128-byte HKDF expansion; beside it the raw primitives.
std::vector<Bytes> items() {
  std::vector<Bytes> out;
  // The fill byte wraps at 256, so item 256 equals item 0 and the 1000 items hold 256 distinct
  // values.
  for (int i = 0; i < 1000; ++i) out.push_back(Bytes(32, static_cast<std::uint8_t>(i)));
  return out;
}

void BM_LTHashAddSubtract(benchmark::State& state) {
  const auto all = items();
  std::vector<ByteView> views(all.begin(), all.end());
  store::AppStateHash hash{};
  for (auto _ : state) {
    // Subtracting and adding the same items cancels out, so the hash ends each iteration where it
    // started.
    if (!appstate::lthash::WAPatchIntegrity.SubtractThenAddInPlace(hash, views, views)) {
      state.SkipWithError("lthash");
      return;
    }
    benchmark::DoNotOptimize(hash);
  }
  // The factor of two counts 1000 subtractions and 1000 additions, 2000 items per iteration.
  state.SetItemsProcessed(state.iterations() * 2 * static_cast<std::int64_t>(all.size()));
}
BENCHMARK(BM_LTHashAddSubtract);

void BM_RawHKDF128(benchmark::State& state) {
  const auto all = items();
  // At 32 bytes per SHA-256 output, filling 128 bytes takes four HKDF expansion blocks per item.
  std::array<std::uint8_t, 128> out{};
  const std::string_view info = "WhatsApp Patch Integrity";
  const ByteView infoBytes(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
  for (auto _ : state) {
    for (const auto& item : all) {
      if (!hkdfutil::SHA256Into(item, {}, infoBytes, out)) {
        state.SkipWithError("hkdf");
        return;
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
}
BENCHMARK(BM_RawHKDF128);

// The floor for the comparison: a 32-byte item plus padding fits one 64-byte SHA-256 block, so
// each call costs a single compression.
void BM_RawSHA256(benchmark::State& state) {
  const auto all = items();
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    for (const auto& item : all) {
      SHA256(item.data(), item.size(), out.data());
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
}
BENCHMARK(BM_RawSHA256);

}  // namespace
