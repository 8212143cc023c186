// The pre-flight check of a 2,000-row sheet with 1,000 distinct WhatsApp numbers (the rest e-mail
// rows and repeats), through a client logged in on a SQLite store file against the loopback fake
// service, whose peers have accounts for 900 of the numbers. The journal (another SQLite file)
// holds an earlier run of the same sheet, so its already-sent query finds rows.
//
// Every iteration checks with a client that has just logged in, as the program's first check
// after start does: the client caches the device lists it learns, and a second check would find
// them there (BM_PreflightWarm shows that case). The figure is the wall time of the check (manual
// time); beside it the CPU time of the calling thread and of the client's io thread, read from
// their CPU clocks. The fake's own work (answering the query for 1,000 users) runs on threads of
// its own and is in the wall time only.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/google/email_channel.h"
#include "app/preflight/preflight.h"
#include "app/run/journal.h"
#include "app/web/app.h"
#include "app/whatsapp/whatsapp_channel.h"
#include "bench/common/linked_client.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/linked_device.h"
#include "whatsapp/peers.h"
#include "whatsapp/service.h"
#include "zindle/client/client.h"
#include "zindle/util/sqlite/sqlite.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zindle::types::JID;

const JID kOwn = zindle::types::NewADJID("6281200000001", 0, 7);
constexpr int kRows = 2000;
constexpr int kNumbers = 1000;
constexpr int kRegistered = 900;  // numbers 0..899 have accounts, 900..999 none
constexpr int kWhatsappRows = 1300;
// A sanitizer build runs every benchmark once as a smoke test whose figures mean nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kIterations = 1;
#else
constexpr int kIterations = 5;
#endif

using zindle::bench::cpuMs;

std::string number(int i) { return fmt::format("62817{:07}", i); }

// 1,300 WhatsApp rows (each number once, then 300 repeats; every tenth with an image) and 700
// e-mail rows (every fifth with a document), interleaved.
std::vector<std::vector<Json>> sheet(const std::string& image, const std::string& document) {
  std::vector<std::vector<Json>> rows;
  int wa = 0, mail = 0;
  for (int i = 0; i < kRows; ++i) {
    if (i % 20 < 13 && wa < kWhatsappRows) {
      const int n = wa < kNumbers ? wa : (wa * 7) % kNumbers;
      rows.push_back(
          {"whatsapp", number(n), "",
           fmt::format("Halo Bapak/Ibu, tagihan nomor {:05} sebesar Rp 150.000 jatuh tempo tanggal 25.", i),
           wa % 10 == 0 ? image : ""});
      ++wa;
    } else {
      rows.push_back({"email", fmt::format("pelanggan{:05}@example.com", mail), "Tagihan bulan ini",
                      fmt::format("<p>Halo Bapak/Ibu,</p><p>tagihan nomor {:05}.</p>", i),
                      mail % 5 == 0 ? document : ""});
      ++mail;
    }
  }
  return rows;
}

// The rows with a problem: the WhatsApp rows whose number has no account.
int unregisteredRows(const std::vector<std::vector<Json>>& rows) {
  int n = 0;
  for (const auto& r : rows) {
    if (r[0] != "whatsapp") continue;
    const auto text = r[1].get<std::string>();
    if (std::stoi(text.substr(5)) >= kRegistered) ++n;
  }
  return n;
}

// The fake service with the linked account and 1,000 others, a folder with the attachments, the
// journal, and the keys our device is known by.
class World {
 public:
  World() {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("qmpreflightbench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
    own.NoiseKey = zindle::keys::NewKeyPair();
    own.IdentityKey = zindle::keys::NewKeyPair();
    own.SignedPreKey = own.IdentityKey.CreateSignedPreKey(1);
    svc.AddDevice(kOwn, own.NoiseKey.Pub);
    keyServer.Hold(kOwn, 50);
    peers.AddLinkedAccount(kOwn, {0});
    for (int i = 0; i < kRegistered; ++i)
      peers.AddAccount(number(i),
                       i % 3 == 0 ? std::vector<std::uint8_t>{0, 1} : std::vector<std::uint8_t>{0});

    image = (dir_ / "brosur.jpg").string();
    document = (dir_ / "tagihan.pdf").string();
    for (const auto& [path, size] : {std::pair{image, 200u << 10}, std::pair{document, 1u << 20}}) {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (!f) throw std::runtime_error("cannot write " + path);
      std::vector<char> data(size, 'x');
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
    rows = sheet(image, document);

    auto db = zindle::sqlite::DB::Open((dir_ / "journal.db").string());
    if (!db) throw std::runtime_error(db.error().Message());
    journalDB = *db;
    journal = std::make_shared<journal::Journal>(journalDB);
    if (auto st = journal->Migrate(); !st) throw std::runtime_error(st.error().Message());
    // An earlier run of the same sheet whose first 100 rows went out.
    std::vector<journal::RowRecord> records;
    for (int i = 0; i < kRows; ++i) {
      journal::RowRecord r;
      r.position = i + 1;
      r.cells = rows[static_cast<std::size_t>(i)];
      r.channel = r.cells[0].get<std::string>();
      r.recipient = r.cells[1].get<std::string>();
      r.hash = journal::CellsHash(r.cells);
      records.push_back(std::move(r));
    }
    auto run = journal->StartRun(Sheet{"bench-sheet", "Sheet1!A2:E", {}}, records);
    if (!run) throw std::runtime_error(run.error().Message());
    for (int p = 1; p <= 100; ++p) {
      if (auto st = journal->MarkOutcome(*run, p, journal::RowState::Sent, ""); !st)
        throw std::runtime_error(st.error().Message());
    }
    (void)journal->EndRun(*run, "stopped");
    expectedProblems = unregisteredRows(rows);
  }
  ~World() {
    journal.reset();
    journalDB.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  zindle::fakewa::Service svc;
  zindle::fakewa::KeyServer keyServer{svc};
  zindle::fakewa::Peers peers{svc, keyServer};
  zindle::store::Device own;
  std::string image, document;
  std::vector<std::vector<Json>> rows;
  zindle::sqlite::DBPtr journalDB;
  std::shared_ptr<journal::Journal> journal;
  int expectedProblems = 0;

 private:
  fs::path dir_;
};

// A client on a new store of our device: no cached device list.
using zindle::bench::LinkedClient;

PreflightEnv envFor(World& w, zindle::Client* cli) {
  WhatsappDeps deps;
  deps.lookupDevices = ClientDeviceLookup([cli] { return cli; });
  deps.link = [cli] { return ClientLinkState(cli); };
  auto channels = std::make_shared<Channels>();
  (void)channels->Add(std::make_shared<EmailChannel>(nullptr));
  (void)channels->Add(std::make_shared<WhatsappChannel>(std::move(deps)), true);
  PreflightEnv env;
  env.channels = std::move(channels);
  env.session = [] {
    return SendContext{Token{"access", "Bearer", "refresh", ""}, Gmail{"1", "Ani", "ani@example.com"}};
  };
  env.journal = w.journal;
  env.pacing = [] {
    Pacing p;
    p.jitterSeconds = 2;
    return p;
  };
  return env;
}

// An empty answer when the result is what the world holds.
std::string verify(const World& w, const PreflightResult& r) {
  if (r.total != kRows || r.distinctNumbers != kNumbers || r.RowsOf("whatsapp") != kWhatsappRows ||
      r.problems != w.expectedProblems || r.alreadySent != 100 || r.unchecked != 0 ||
      !r.lookupError.empty() || !r.sheetProblems.empty() || r.expectedSeconds != kWhatsappRows * 4.0) {
    return fmt::format("unexpected result: {}", r.Summary());
  }
  return {};
}

struct Figures {
  double wall = 0, caller = 0, io = 0;
  std::size_t queries = 0;
};

Figures checkOnce(World& w, LinkedClient& c, PreflightResult& out) {
  const std::size_t before = w.peers.UsyncRequests();
  const double io0 = c.IoCpuMs(), caller0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
  const auto t0 = std::chrono::steady_clock::now();
  out = CheckRows(w.rows, envFor(w, &c.Cli()));
  Figures f;
  f.wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  f.caller = cpuMs(CLOCK_THREAD_CPUTIME_ID) - caller0;
  f.io = c.IoCpuMs() - io0;
  f.queries = w.peers.UsyncRequests() - before;
  return f;
}

std::unique_ptr<World> makeWorld(benchmark::State& state) {
  try {
    return std::make_unique<World>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

void report(benchmark::State& state, const Figures& sum) {
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["wall_ms"] = benchmark::Counter(sum.wall, avg);
  state.counters["caller_cpu_ms"] = benchmark::Counter(sum.caller, avg);
  state.counters["io_thread_cpu_ms"] = benchmark::Counter(sum.io, avg);
  state.counters["usync_queries"] = benchmark::Counter(static_cast<double>(sum.queries), avg);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// One check on `c`, timed and verified; false (with the benchmark skipped) when it went wrong.
bool measure(benchmark::State& state, World& w, LinkedClient& c, Figures& sum, bool oneQuery) {
  PreflightResult r;
  const Figures f = checkOnce(w, c, r);
  state.SetIterationTime(f.wall / 1e3);
  if (auto problem = verify(w, r); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return false;
  }
  if (oneQuery && f.queries != 1) {
    state.SkipWithError(fmt::format("{} device queries for one check", f.queries).c_str());
    return false;
  }
  sum.wall += f.wall;
  sum.caller += f.caller;
  sum.io += f.io;
  sum.queries += f.queries;
  return true;
}

std::unique_ptr<LinkedClient> linkClient(benchmark::State& state, World& w) {
  try {
    return std::make_unique<LinkedClient>(w.svc, kOwn, w.own);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// The first check after the client logged in: every number is looked up, in one query.
void BM_PreflightCold(benchmark::State& state) {
  auto w = makeWorld(state);
  if (!w) return;
  Figures sum;
  for (auto _ : state) {
    auto c = linkClient(state, *w);
    if (!c || !measure(state, *w, *c, sum, true)) return;
  }
  report(state, sum);
}
BENCHMARK(BM_PreflightCold)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

// A check again on the same client: the lists of the 900 numbers with accounts are cached, so
// only the 100 without one are asked for.
void BM_PreflightWarm(benchmark::State& state) {
  auto w = makeWorld(state);
  if (!w) return;
  auto c = linkClient(state, *w);
  if (!c) return;
  PreflightResult first;
  (void)checkOnce(*w, *c, first);
  Figures sum;
  for (auto _ : state) {
    if (!measure(state, *w, *c, sum, false)) return;
  }
  report(state, sum);
}
BENCHMARK(BM_PreflightWarm)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

// The page: counts the records and their bytes, keeps the last.
class CountingPage final : public PageConn {
 public:
  void Send(std::string text) override {
    std::lock_guard lock(mu_);
    ++frames_;
    bytes_ += text.size();
    last_ = std::move(text);
  }
  std::size_t Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::size_t Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::string Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::size_t frames_ = 0, bytes_ = 0;
  std::string last_;
};

// The page's "preflight" command on a new client: the check, its progress records and the result,
// each record carrying the session with the whole sheet as every record does.
void BM_PreflightCommand(benchmark::State& state) {
  auto w = makeWorld(state);
  if (!w) return;
  double wall = 0, frames = 0, kb = 0;
  for (auto _ : state) {
    auto c = linkClient(state, *w);
    if (!c) return;
    App app(AppOptions{[](int) {}, stdout, {}});
    Preflight preflight(envFor(*w, &c->Cli()));
    preflight.Install(app);
    auto page = std::make_shared<CountingPage>();
    {
      auto lock = app.M().Lock();
      app.M().Conn = page;
      app.M().Sheet = Sheet{"bench-sheet", "Sheet1!A2:E", w->rows};
    }
    const auto t0 = std::chrono::steady_clock::now();
    app.Received(R"({"status":"preflight"})");
    app.WaitRunIdle();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ms / 1e3);
    const auto last = page->Last();
    if (last.find(R"("status":"preflight")") == std::string::npos ||
        last.find(fmt::format(R"("problems":{})", w->expectedProblems)) == std::string::npos) {
      state.SkipWithError(("unexpected last record: " + last.substr(0, 300)).c_str());
      return;
    }
    wall += ms;
    frames += static_cast<double>(page->Frames());
    kb += static_cast<double>(page->Bytes()) / 1024.0;
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["wall_ms"] = benchmark::Counter(wall, avg);
  state.counters["records"] = benchmark::Counter(frames, avg);
  state.counters["records_kb"] = benchmark::Counter(kb, avg);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PreflightCommand)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmate
