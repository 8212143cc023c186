#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "app/run/journal.h"
#include "app/run/receipts.h"

namespace {

using namespace quillmate;
namespace fs = std::filesystem;

constexpr int kRows = 1000;
constexpr int kReceipts = 10000;

std::string sendID(int row) { return fmt::format("3EB0{:016X}", row); }

// A run of `rows` WhatsApp rows in a database file of its own.
struct World {
  explicit World(int rowCount = kRows) {
    static std::atomic<int> counter{0};
    dir = fs::temp_directory_path() / fmt::format("qm-journal-bench-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir);
    db = zindle::sqlite::DB::Open((dir / "quillmate.db").string()).value();
    journal = std::make_shared<journal::Journal>(db, nullptr, std::vector<std::string>{"whatsapp"});
    if (!journal->Migrate()) throw std::runtime_error("migrate");
    std::vector<journal::RowRecord> rows;
    for (int i = 1; i <= rowCount; ++i) {
      journal::RowRecord r;
      r.position = i;
      r.cells = {"whatsapp", std::to_string(62800000 + i)};
      r.channel = "whatsapp";
      r.recipient = std::to_string(62800000 + i);
      r.sendID = sendID(i);
      rows.push_back(std::move(r));
    }
    run = journal->StartRun(Sheet{"bench", "Sheet1!A2:E", {}}, rows).value();
  }
  ~World() {
    journal.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  zindle::sqlite::DBPtr db;
  std::shared_ptr<journal::Journal> journal;
  std::int64_t run = 0;
};

std::vector<journal::ReceiptRecord> flood() {
  std::vector<journal::ReceiptRecord> out;
  for (int i = 0; i < kReceipts; ++i) {
    const int row = i % kRows + 1, device = i / kRows;
    out.push_back({sendID(row), fmt::format("{}:{}@s.whatsapp.net", 62800000 + row, device),
                   device % 2 == 0 ? "delivered" : "read", 1700000000 + i});
  }
  return out;
}

// 10,000 receipts (ten devices of each of 1,000 rows) handed over at once, as after an offline
// period, through the tracker: one transaction for what waits.
void BM_ApplyReceipts10k(benchmark::State& state) {
  const auto receipts = flood();
  for (auto _ : state) {
    state.PauseTiming();
    World w;
    ReceiptTracker tracker(w.journal);
    state.ResumeTiming();
    tracker.Add(receipts);
    tracker.Flush();
    state.PauseTiming();
    auto d = w.journal->Deliveries(w.run);
    if (!d || d->size() != kRows) {
      state.SkipWithError("receipts were not all applied");
      return;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kReceipts);
}
BENCHMARK(BM_ApplyReceipts10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same receipts one event at a time, as the client hands them over while the writer keeps up.
void BM_ApplyReceiptsOneByOne(benchmark::State& state) {
  const auto receipts = flood();
  for (auto _ : state) {
    state.PauseTiming();
    World w;
    state.ResumeTiming();
    for (int i = 0; i < 200; ++i) {
      if (!w.journal->ApplyReceipts({receipts[static_cast<std::size_t>(i)]})) {
        state.SkipWithError("apply");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_ApplyReceiptsOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

// Receipts trickling in for a finished run of N rows, one batch each: what the page is told per
// batch (the rows it changed and the run's counts) should not grow with the run.
void BM_ReceiptReportsOneByOne(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  World w(rows);
  if (!w.db->Exec("UPDATE send_rows SET state = 'sent'")) {
    state.SkipWithError("mark");
    return;
  }
  int next = 0;
  for (auto _ : state) {
    const int row = next % rows + 1, device = next / rows;
    ++next;
    auto changes =
        w.journal->ApplyReceipts({{sendID(row), fmt::format("{}:{}@s.whatsapp.net", 62800000 + row, device),
                                   "delivered", 1700000000 + next}});
    if (!changes || changes->size() != 1 || changes->front().delivered == 0) {
      state.SkipWithError("the receipt was not told");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiptReportsOneByOne)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
