// Throughput of the SQL device store on a database file, as the program uses it (WAL, foreign
// keys on, one shared handle).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "zindle/binary/proto/def.pb.h"
#include "zindle/store/sqlstore/sqlstore.h"

namespace zindle::store::sqlstore {
namespace {

// A fresh database file with the schema and one saved device; removed at the end.
class Fixture {
 public:
  Fixture() {
    // The process id separates concurrent runs and the counter separates fixtures within one run,
    // so no two share a directory.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("zsqlbench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    auto db = sqlite::DB::Open("file:" + (dir_ / "bench.db").string() + "?_foreign_keys=on");
    if (!db) throw std::runtime_error(db.error().Message());
    container_ = Container::New(*db, "sqlite3", log::Noop());
    // The tables must exist before the device can be saved below.
    if (!container_->Upgrade()) throw std::runtime_error("upgrade failed");
    device_ = container_->NewDevice();
    device_->SetID(types::NewADJID("6281234567890", 0, 9));
    auto account = std::make_shared<proto::ADVSignedDeviceIdentity>();
    account->set_details("details");
    account->set_accountsignature(std::string(64, 'a'));
    account->set_accountsignaturekey(std::string(32, 'k'));
    account->set_devicesignature(std::string(64, 'd'));
    device_->SetAccount(std::move(account));
    if (!device_->Save()) throw std::runtime_error("save failed");
  }
  ~Fixture() {
    // The device and then the container are let go before the directory is deleted, so this object
    // no longer holds the database when its file disappears.
    device_.reset();
    container_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The cast yields a temporary pointer, but the device keeps its own shared pointer to the same
  // object, so the reference holds as long as the fixture does.
  AllStores& Store() { return *std::dynamic_pointer_cast<SQLStore>(device_->Sessions); }
  sqlite::DB& DB() { return *container_->DB(); }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Container> container_;
  std::shared_ptr<Device> device_;
};

// address(42) is "6289942:1". Seeding and lookups both go through here, so they agree on the keys.
std::string address(int i) { return "62899" + std::to_string(i) + ":1"; }

void BM_GetOrGenPreKeys812(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration gets a new database. In a used one, keys from an earlier round could be
    // returned instead of generated.
    auto fx = std::make_unique<Fixture>();
    state.ResumeTiming();
    auto keys = fx->Store().GetOrGenPreKeys(812);
    if (!keys || keys->size() != 812) state.SkipWithError("GetOrGenPreKeys failed");
    state.PauseTiming();
    fx.reset();
    state.ResumeTiming();
  }
  // Counts keys, not calls, so the reported rate is keys per second.
  state.SetItemsProcessed(state.iterations() * 812);
}
BENCHMARK(BM_GetOrGenPreKeys812)->Unit(benchmark::kMillisecond);

constexpr int kStoredSessions = 10000;
const Bytes kSession(1500, 0x42);  // about the size of a serialized session record

std::unique_ptr<Fixture> withSessions() {
  auto fx = std::make_unique<Fixture>();
  // One transaction for the seed rows: 10,000 separate commits would dominate the run.
  auto st = fx->DB().Transaction([&]() -> Status {
    for (int i = 0; i < kStoredSessions; ++i) ZTRY_STATUS(fx->Store().PutSession(address(i), kSession));
    return Ok();
  });
  if (!st) throw std::runtime_error("seed failed");
  return fx;
}

// The random index stays below kStoredSessions, so every put replaces a seeded row and the table
// keeps its size. The fixed seed repeats the same sequence in each run.
void BM_PutSession(benchmark::State& state) {
  auto fx = withSessions();
  std::mt19937 rng(1);
  for (auto _ : state) {
    // No transaction is open around this call, unlike in the seeding, so the cost of committing
    // each put is part of the figure.
    if (!fx->Store().PutSession(address(static_cast<int>(rng() % kStoredSessions)), kSession)) {
      state.SkipWithError("PutSession failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutSession);

void BM_GetSession(benchmark::State& state) {
  auto fx = withSessions();
  std::mt19937 rng(2);
  for (auto _ : state) {
    auto s = fx->Store().GetSession(address(static_cast<int>(rng() % kStoredSessions)));
    // The first test catches a failed query, the second a session that was not found. Every
    // address asked for was seeded, so both are errors.
    if (!s || !*s) state.SkipWithError("GetSession failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSession);

void BM_PutAppStateMutationMACs10000(benchmark::State& state) {
  Fixture fx;
  std::vector<AppStateMutationMAC> macs;
  for (int i = 0; i < 10000; ++i) {
    Bytes index(32, 0);
    // The low 16 bits of `i` make each index unique: 300 gives bytes 44 and 1 (1 * 256 + 44). Two
    // bytes are enough for 65,536 entries.
    index[0] = static_cast<std::uint8_t>(i);
    index[1] = static_cast<std::uint8_t>(i >> 8);
    macs.push_back({index, Bytes(32, 0x77)});
  }
  for (auto _ : state) {
    // Without this reset, later rounds would meet the rows of the first. The version row is put
    // back before timing resumes because the MACs depend on it and foreign keys are enforced.
    state.PauseTiming();
    // Deleting the version row takes its MACs with it.
    if (!fx.Store().DeleteAppStateVersion("regular") || !fx.Store().PutAppStateVersion("regular", 1, {})) {
      state.SkipWithError("reset failed");
    }
    state.ResumeTiming();
    if (!fx.Store().PutAppStateMutationMACs("regular", 1, macs)) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_PutAppStateMutationMACs10000)->Unit(benchmark::kMillisecond);

void BM_PutAllContactNames5000(benchmark::State& state) {
  Fixture fx;
  std::vector<ContactEntry> contacts;
  for (int i = 0; i < 5000; ++i) {
    // The offset keeps all numbers the same length, from 6281100000 to 6281104999.
    contacts.push_back({types::NewJID("6281" + std::to_string(100000 + i), types::DefaultUserServer),
                        "First " + std::to_string(i), "Full Name " + std::to_string(i)});
  }
  // Round 0 finds no contacts in the new database, so its rows are inserted. Later rounds change
  // rows that exist.
  int round = 0;
  for (auto _ : state) {
    // A different name each round, so every row is really updated.
    state.PauseTiming();
    for (auto& c : contacts) c.FirstName = "First " + std::to_string(round);
    ++round;
    state.ResumeTiming();
    if (!fx.Store().PutAllContactNames(contacts)) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_PutAllContactNames5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zindle::store::sqlstore
