// The send run's own cost per row, measured through the whole program (Program) with only its
// services pointed elsewhere: a linked WhatsApp device in a SQLite file talking to the loopback
// fake service, the Google services of the loopback fake, and a page that takes every record.
//
// The fakes run in this process on threads of their own and do work no real service would charge
// us for, so the figure that counts is the CPU time of the program's threads, read from their
// CPU clocks: the thread that runs the send (here the benchmark's thread, which delivers the
// page's frame), the WhatsApp client's io thread and its event thread. The wall time of a run is
// the iteration time; it holds the fakes' work and every wait on them.
//
// The three-second pause before each WhatsApp row is a wait by design, not work: a clock whose
// sleep returns at once stands in for it, and counts the pauses so a run that skipped one shows.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/google/gmail.h"
#include "app/program.h"
#include "app/start.h"
#include "bench/common/linked_client.h"
#include "fake_google.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/linked_device.h"
#include "whatsapp/peers.h"
#include "whatsapp/service.h"
#include "whatsapp/test_ca.h"
#include "zindle/base/bytes.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/client.h"
#include "zindle/store/sqlstore/sqlstore.h"
#include "zindle/util/http/http.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zindle::types::JID;

constexpr auto kDeadline = 10s;
const JID kOwn = zindle::types::NewADJID("6281200000001", 0, 7);
constexpr const char* kContact = "6281300000001";
constexpr const char* kAccessToken = "bench-access-token";
constexpr const char* kGmailSendPath = "gmail/v1/users/me/messages/send?alt=json&prettyPrint=false";

// Rows per timed run, and the two sizes the memory figure compares. A sanitizer build runs every
// benchmark once as a smoke test whose figures mean nothing (its allocator keeps freed memory in
// quarantine), so there the runs are short.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRowsPerRun = 20;
constexpr int kSmallRun = 20;
constexpr int kLargeRun = 100;
constexpr std::array<std::int64_t, 2> kScaleRuns = {20, 40};
#else
constexpr int kRowsPerRun = 100;
constexpr int kSmallRun = 100;
constexpr int kLargeRun = 1000;
constexpr std::array<std::int64_t, 3> kScaleRuns = {100, 1000, 10000};
#endif

using zindle::bench::cpuMs;

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The resident set now, in KiB (0 when it cannot be read).
double rssKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// What the allocator has handed out and not taken back, over all threads, in KiB: unlike the
// resident set, it does not keep what was freed.
double heapKb() {
  const auto mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / 1024.0;
}

// Returns from every sleep at once and counts the pauses of WhatsApp rows.
class InstantClock final : public zindle::Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  zindle::Task<bool> Sleep(Duration d) override {
    if (d == kWhatsappPause) ++pauses_;
    co_return true;
  }
  std::size_t Pauses() const { return pauses_.load(); }

 private:
  std::atomic<std::size_t> pauses_{0};
};

// The page. It keeps nothing of a record but what the benchmark checks: every record carries the
// whole sheet, so a page that queued them would hold a thousand sheets after a 1,000-row run and
// the memory figure would measure the page, not the program.
class DrainPage final : public PageConn {
 public:
  struct Tally {
    std::size_t frames = 0, sending = 0, progress = 0, finished = 0, lastBytes = 0, bytes = 0;
    std::string firstProblem;  // the tail of the first record that was neither
    // With sampling on: the peak resident set, and the resident set and the heap in use at the
    // marked record and at the last one.
    double peakRssKb = 0, markRssKb = 0, lastRssKb = 0, markHeapKb = 0, lastHeapKb = 0;
    // The sampling's own CPU time, on the thread that sent the records.
    double sampleCpuMs = 0;
  };

  void Send(std::string text) override {
    std::lock_guard lock(mu_);
    ++t_.frames;
    t_.lastBytes = text.size();
    t_.bytes += text.size();
    // "status" follows the sheet, so the search from the end reads only the record's tail.
    const auto at = text.rfind(R"("status":")");
    const std::string_view tail =
        at == std::string::npos ? std::string_view() : std::string_view(text).substr(at);
    if (tail.starts_with(R"("status":"sending")")) {
      ++t_.sending;
    } else if (tail.starts_with(R"("status":"progress")")) {
      ++t_.progress;
    } else if (tail.starts_with(R"("status":"finished")")) {
      ++t_.finished;
    } else if (t_.firstProblem.empty()) {
      t_.firstProblem =
          std::string(tail.empty() ? std::string_view(text).substr(0, 300) : tail.substr(0, 300));
    }
    if (sample_) {
      const double cpu0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
      t_.lastRssKb = rssKb();
      t_.peakRssKb = std::max(t_.peakRssKb, t_.lastRssKb);
      t_.lastHeapKb = heapKb();
      if (t_.frames == mark_) {
        t_.markRssKb = t_.lastRssKb;
        t_.markHeapKb = t_.lastHeapKb;
      }
      t_.sampleCpuMs += cpuMs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    }
  }

  Tally Take() {
    std::lock_guard lock(mu_);
    return std::exchange(t_, Tally{});
  }
  // Samples the resident set and the heap at every record from now on, and remembers them at
  // record `mark`.
  void SampleMemory(std::size_t mark) {
    std::lock_guard lock(mu_);
    sample_ = true;
    mark_ = mark;
  }

 private:
  std::mutex mu_;
  Tally t_;
  bool sample_ = false;
  std::size_t mark_ = 0;
};

// One run: its wall time and the CPU time of each of the program's threads, in ms.
struct RunFigures {
  double wall = 0, run = 0, io = 0, events = 0, process = 0;
  double Ours() const { return run + io + events; }
};

std::vector<std::vector<Json>> textRows(int n) {
  std::vector<std::vector<Json>> rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back(
        {"whatsapp", kContact, "",
         fmt::format("Halo Bapak/Ibu, tagihan nomor {:05} sebesar Rp 150.000 jatuh tempo tanggal 25. "
                     "Terima kasih.",
                     i),
         ""});
  }
  return rows;
}

std::vector<std::vector<Json>> emailRows(int n) {
  std::vector<std::vector<Json>> rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back({"email", fmt::format("pelanggan{:05}@example.com", i), "Tagihan bulan ini",
                    fmt::format("<p>Halo Bapak/Ibu,</p><p>tagihan nomor {:05} sebesar Rp 150.000 jatuh tempo "
                                "tanggal 25.</p><p>Terima kasih.</p>",
                                i),
                    ""});
  }
  return rows;
}

// The program as it runs for the user, started on a linked device stored in a new SQLite file,
// with the fakes behind it and one page connected, signed in to Google.
class Bench {
 public:
  Bench() {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("qmrunbench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
    const std::string database = "file:" + (dir_ / "quillmate.db").string() + "?_foreign_keys=on";
    storeLinkedDevice(database);

    peers_.AddAccount(kContact, {0, 1});
    google_.AddUser(kAccessToken, "", {{"id", "1"}, {"name", "Ani"}, {"email", "ani@example.com"}});

    ProgramOptions o;
    o.database = database;
    o.whatsapp.socket.url = svc_.URL();
    o.whatsapp.proxy = zindle::socket::NoProxy();
    zindle::http::HttpOptions http;
    http.extraCaPem = zindle::fakewa::TestCA::Shared().CertPem();
    o.whatsapp.http = std::make_shared<const zindle::http::HttpClient>(http);
    const auto config = google_.Config();
    o.google.credentials = Credentials{config.clientID, config.clientSecret, false, {}};
    o.google.endpoints = google_.Endpoints();
    o.google.baseUrl = "http://localhost:4444";
    o.app = AppOptions{[](int) {}, stdout, {}};
    o.clock = clock_;
    // The run has a thread of its own: its CPU time is read there, from the first row's start to
    // the last row's outcome.
    o.onRunStep = [this](RunStep step, int position) {
      const double now = cpuMs(CLOCK_THREAD_CPUTIME_ID);
      if (step == RunStep::BeforeJournal && position == 1) runStart_ = now;
      if (step == RunStep::AfterOutcome) runEnd_ = now;
    };
    program_ = std::make_unique<Program>(std::move(o));
    if (auto st = program_->Start(); !st) throw std::runtime_error("start: " + st.error().Message());
    zindle::Client* cli = WhatsApp();
    if (!cli || !cli->WaitForConnection(kDeadline))
      throw std::runtime_error("the linked device did not log in");
    findClientClocks(*cli);

    program_->Session().Connected(page_);
    auto lock = M().Lock();
    M().Token = Token{kAccessToken, "Bearer", "", ""};
    M().Gmail = Gmail{"1", "Ani", "ani@example.com"};
  }

  ~Bench() {
    program_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  Msg& M() { return program_->Session().M(); }
  zindle::fakewa::Service& Service() { return svc_; }
  zindle::fakewa::Peers& Peers() { return peers_; }
  fakes::FakeGoogle& Google() { return google_; }
  DrainPage& Page() { return *page_; }

  // Leaves `rows` in the record as a fetch does, delivers the page's "send" and checks that every
  // row went out ("sending") and the run finished. An empty answer means all went well.
  std::string Run(std::vector<std::vector<Json>> rows, RunFigures& f, DrainPage::Tally* tally = nullptr) {
    const std::size_t n = rows.size();
    std::size_t whatsappRows = 0;
    for (const auto& r : rows) whatsappRows += r.at(0) == "whatsapp" ? 1 : 0;
    {
      auto lock = M().Lock();
      auto& sheet = M().Sheet.emplace();
      sheet.ID = "bench-sheet";
      sheet.Range = "Sheet1!A2:E";
      sheet.Values = std::move(rows);
    }
    (void)page_->Take();
    const std::size_t pausesBefore = clock_->Pauses();

    const auto wall0 = std::chrono::steady_clock::now();
    const double io0 = cpuMs(ioClock_), ev0 = cpuMs(eventClock_), proc0 = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
    runStart_ = runEnd_ = 0;
    // The same rows go again each iteration: every time as a new run, without the repeat question.
    program_->Session().Received(R"({"status":"send","send_mode":"all"})");
    program_->Session().WaitRunIdle();
    f.run = runEnd_ - runStart_;
    f.io = cpuMs(ioClock_) - io0;
    f.events = cpuMs(eventClock_) - ev0;
    f.process = cpuMs(CLOCK_PROCESS_CPUTIME_ID) - proc0;
    f.wall = ms(std::chrono::steady_clock::now() - wall0);

    auto t = page_->Take();
    if (tally) *tally = t;
    if (!t.firstProblem.empty()) return "a row failed: " + t.firstProblem;
    // Each row: the record of its start, then that of its outcome; then the closing one.
    if (t.sending != n || t.progress != n || t.finished != 1 || t.frames != 2 * n + 1) {
      return fmt::format("{} rows gave {} records, {} started, {} sent and {} finished", n, t.frames,
                         t.progress, t.sending, t.finished);
    }
    if (const auto pauses = clock_->Pauses() - pausesBefore; pauses != whatsappRows) {
      return fmt::format("{} WhatsApp rows but {} pauses", whatsappRows, pauses);
    }
    return {};
  }

 private:
  // The linked device the program finds at start, with the keys the fake service knows it by.
  void storeLinkedDevice(const std::string& database) {
    auto db = zindle::sqlite::DB::Open(database);
    if (!db) throw std::runtime_error(db.error().Message());
    auto container = zindle::store::sqlstore::Container::New(*db, "sqlite3", zindle::log::Noop());
    if (auto st = container->Upgrade(); !st) throw std::runtime_error(st.error().Message());
    auto device = container->NewDevice();
    zindle::fakewa::FillLinkedDevice(*device, kOwn);
    if (auto st = device->Save(); !st) throw std::runtime_error(st.error().Message());
    svc_.AddDevice(kOwn, device->NoiseKey.Pub);
    // Enough keys on the server that the login uploads none.
    keyServer_.Hold(kOwn, 50);
    peers_.AddLinkedAccount(kOwn, {0});
  }

  // The CPU clocks of the client's io thread (a coroutine there reads its own) and of its event
  // thread (a handler there reads its own; a new login is the one event the benchmark can cause).
  void findClientClocks(zindle::Client& cli) {
    auto io = cli.Io().RunAndWait<clockid_t>(
        []() -> zindle::Task<zindle::Result<clockid_t>> {
          clockid_t c{};
          if (pthread_getcpuclockid(pthread_self(), &c) != 0)
            co_return zindle::Error("no CPU clock for the io thread");
          co_return c;
        },
        kDeadline);
    if (!io) throw std::runtime_error(io.error().Message());
    ioClock_ = *io;

    struct Found {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<clockid_t> clock;
    };
    auto found = std::make_shared<Found>();
    const auto handler = cli.AddEventHandler([found](const zindle::events::Event&) {
      std::lock_guard lock(found->mu);
      clockid_t c{};
      if (!found->clock && pthread_getcpuclockid(pthread_self(), &c) == 0) found->clock = c;
      found->cv.notify_all();
    });
    cli.Disconnect();
    if (auto st = cli.Connect(); !st) throw std::runtime_error("reconnect: " + st.error().Message());
    if (!cli.WaitForConnection(kDeadline)) throw std::runtime_error("the device did not log in again");
    std::unique_lock lock(found->mu);
    if (!found->cv.wait_for(lock, kDeadline, [&] { return found->clock.has_value(); })) {
      throw std::runtime_error("no event reached a handler");
    }
    eventClock_ = *found->clock;
    lock.unlock();
    cli.RemoveEventHandler(handler);
  }

  fs::path dir_;
  zindle::fakewa::Service svc_;
  zindle::fakewa::KeyServer keyServer_{svc_};
  zindle::fakewa::Peers peers_{svc_, keyServer_};
  fakes::FakeGoogle google_;
  std::shared_ptr<InstantClock> clock_ = std::make_shared<InstantClock>();
  std::shared_ptr<DrainPage> page_ = std::make_shared<DrainPage>();
  std::unique_ptr<Program> program_;
  // Written by the run thread, read after WaitRunIdle.
  std::atomic<double> runStart_{0}, runEnd_{0};
  clockid_t ioClock_{}, eventClock_{};
};

std::unique_ptr<Bench> makeBench(benchmark::State& state) {
  try {
    return std::make_unique<Bench>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// The first message to the contact starts the sessions with its two devices and our phone and
// caches their device list; the contact's phone must have read it.
bool warmWhatsapp(benchmark::State& state, Bench& b) {
  RunFigures ignored;
  auto rows = textRows(1);
  const std::string body = rows[0][3];
  if (auto problem = b.Run(std::move(rows), ignored); !problem.empty()) {
    state.SkipWithError(("first message: " + problem).c_str());
    return false;
  }
  const auto read = b.Peers().Received(zindle::types::NewADJID(kContact, 0, 0));
  if (read.empty() || read.back().message.conversation() != body) {
    state.SkipWithError("the contact's phone did not read the first message");
    return false;
  }
  // From here the peers only acknowledge: reading every copy is the fake's work, and on a shared
  // machine it would only add to the wall time.
  b.Peers().SkipDecryption(true);
  return true;
}

// Per-row averages over all iterations.
struct Totals {
  double wall = 0, run = 0, io = 0, events = 0, process = 0;
  void Add(const RunFigures& f) {
    wall += f.wall;
    run += f.run;
    io += f.io;
    events += f.events;
    process += f.process;
  }
  void Report(benchmark::State& state, int rowsPerIteration) const {
    const auto perRow = [&](double v) {
      return benchmark::Counter(v / rowsPerIteration, benchmark::Counter::kAvgIterations);
    };
    state.counters["our_cpu_ms_per_row"] = perRow(run + io + events);
    state.counters["run_thread_cpu_ms_per_row"] = perRow(run);
    state.counters["io_thread_cpu_ms_per_row"] = perRow(io);
    state.counters["event_thread_cpu_ms_per_row"] = perRow(events);
    state.counters["wall_ms_per_row"] = perRow(wall);
    // Everything in the process, the fakes' threads included.
    state.counters["process_cpu_ms_per_row"] = perRow(process);
    state.SetItemsProcessed(state.iterations() * rowsPerIteration);
  }
};

// A run of WhatsApp text rows to a contact whose devices have sessions already.
void BM_RunTextRowKnownContact(benchmark::State& state) {
  auto b = makeBench(state);
  if (!b || !warmWhatsapp(state, *b)) return;
  const int n = static_cast<int>(state.range(0));
  const auto rows = textRows(n);
  const std::size_t before = b->Peers().Stanzas().size();
  Totals t;
  for (auto _ : state) {
    RunFigures f;
    if (auto problem = b->Run(rows, f); !problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
    state.SetIterationTime(f.wall / 1e3);
    t.Add(f);
  }
  // One message stanza per row reached the service.
  const std::size_t stanzas = b->Peers().Stanzas().size() - before;
  if (stanzas != state.iterations() * static_cast<std::size_t>(n)) {
    state.SkipWithError(fmt::format("{} stanzas for {} rows", stanzas, state.iterations() * n).c_str());
    return;
  }
  t.Report(state, n);
}
BENCHMARK(BM_RunTextRowKnownContact)->Arg(kRowsPerRun)->UseManualTime()->Unit(benchmark::kMillisecond);

// The request the Gmail client sends for `row`, made here and sent with a bare HTTP client: the
// exchange with the fake alone, to set beside the row's cost.
zindle::http::HttpRequest gmailRequest(const fakes::FakeGoogle& google, const std::vector<Json>& row) {
  const std::string message =
      gmail::PlainMessage(gmail::FromText("Ani", "ani@example.com"), row.at(1).get<std::string>(),
                          row.at(2).get<std::string>(), row.at(3).get<std::string>());
  const nlohmann::json body = {{"raw", zindle::Base64URLEncode(zindle::AsBytes(message), true)}};
  return zindle::http::HttpRequest{"POST",
                                   google.Endpoints().gmailRoot + kGmailSendPath,
                                   {{"Content-Type", "application/json"},
                                    {"Accept", "application/json"},
                                    {"Authorization", std::string("Bearer ") + kAccessToken}},
                                   body.dump()};
}

// A run of e-mail rows without attachments, and beside it the same number of bare exchanges of
// the same requests with the fake, on the same thread.
void BM_RunEmailRow(benchmark::State& state) {
  auto b = makeBench(state);
  if (!b) return;
  const int n = static_cast<int>(state.range(0));
  const auto rows = emailRows(n);
  std::vector<zindle::http::HttpRequest> requests;
  for (const auto& r : rows) requests.push_back(gmailRequest(b->Google(), r));
  const zindle::http::HttpClient http{zindle::http::HttpOptions{}};
  const std::size_t before = b->Google().Sent().size();
  Totals t;
  double httpCpu = 0, httpWall = 0;
  for (auto _ : state) {
    RunFigures f;
    if (auto problem = b->Run(rows, f); !problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
    state.SetIterationTime(f.wall / 1e3);
    t.Add(f);

    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    for (const auto& req : requests) {
      auto resp = http.Do(req);
      if (!resp || resp->status != 200) {
        state.SkipWithError(
            fmt::format("bare exchange: {}", resp ? std::to_string(resp->status) : resp.error().Message())
                .c_str());
        return;
      }
    }
    httpCpu += cpuMs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    httpWall += ms(std::chrono::steady_clock::now() - wall0);
  }
  const std::size_t sent = b->Google().Sent().size() - before;
  if (sent != 2 * state.iterations() * static_cast<std::size_t>(n)) {
    state.SkipWithError(
        fmt::format("{} mails for {} rows and as many bare exchanges", sent, state.iterations() * n).c_str());
    return;
  }
  if (auto problems = b->Google().Problems(); !problems.empty()) {
    state.SkipWithError(("the fake refused a request: " + problems.front()).c_str());
    return;
  }
  t.Report(state, n);
  const auto avg = benchmark::Counter::kAvgIterations;
  // The bare exchange: our HTTP client's part (on the calling thread) and its wall time.
  state.counters["http_cpu_ms_per_row"] = benchmark::Counter(httpCpu / n, avg);
  state.counters["http_wall_ms_per_row"] = benchmark::Counter(httpWall / n, avg);
  state.counters["our_cpu_ms_per_row_without_http"] =
      benchmark::Counter((t.run + t.io + t.events - httpCpu) / n, avg);
}
BENCHMARK(BM_RunEmailRow)->Arg(kRowsPerRun)->UseManualTime()->Unit(benchmark::kMillisecond);

// The heap the fakes' records of every request take: a copy of them is as large, so the heap
// in use grows by that much while the copy lives. The process holds these beside the program's
// memory, and they grow with every row.
double googleFakeKb(const fakes::FakeGoogle& google) {
  const double before = heapKb();
  const auto requests = google.Requests();
  const auto sent = google.Sent();
  return heapKb() - before;
}

// The service keeps every node the client sent, the peers every message stanza (and its id).
double whatsappFakeKb(const zindle::fakewa::Service& svc, const zindle::fakewa::Peers& peers) {
  const double before = heapKb();
  const auto nodes = svc.Nodes();
  const auto stanzas = peers.Stanzas();
  return heapKb() - before;
}

// Our CPU time per row and the bytes sent to the page per row, for runs of 100, 1,000 and
// 10,000 rows of one channel, each against the 100-row run: what a row costs must not grow with
// the sheet. Arg 0: the channel (0 e-mail, 1 WhatsApp text); arg 1: the rows.
void BM_RunScale(benchmark::State& state) {
  const bool whatsapp = state.range(0) == 1;
  const int n = static_cast<int>(state.range(1));
  state.SetLabel(fmt::format("{} rows of {}", n, whatsapp ? "whatsapp text" : "e-mail"));
  auto b = makeBench(state);
  if (!b) return;
  if (whatsapp && !warmWhatsapp(state, *b)) return;
  const auto rows = [whatsapp](int count) { return whatsapp ? textRows(count) : emailRows(count); };
  // Each size against the smallest, measured on the same program just before.
  const int base = kScaleRuns.front();
  double cpu = 0, baseCpu = 0, bytes = 0;
  for (auto _ : state) {
    RunFigures small, large;
    DrainPage::Tally smallTally, largeTally;
    if (auto problem = b->Run(rows(base), small, &smallTally); !problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
    if (auto problem = b->Run(rows(n), large, &largeTally); !problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
    state.SetIterationTime(large.wall / 1e3);
    baseCpu += small.Ours() / base;
    cpu += large.Ours() / n;
    bytes += static_cast<double>(largeTally.bytes) / n;
  }
  const auto avg = [](double v) { return benchmark::Counter(v, benchmark::Counter::kAvgIterations); };
  state.counters["our_cpu_ms_per_row"] = avg(cpu);
  state.counters[fmt::format("our_cpu_ms_per_row_{}", base)] = avg(baseCpu);
  state.counters[fmt::format("cpu_ratio_to_{}_rows", base)] =
      benchmark::Counter(baseCpu > 0 ? cpu / baseCpu : 0);
  state.counters["page_bytes_per_row"] = avg(bytes);
}
BENCHMARK(BM_RunScale)
    ->ArgsProduct({{0, 1}, {kScaleRuns.begin(), kScaleRuns.end()}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The memory of a 1,000-row run, sampled at each row's record. The peak resident set of a
// 1,000-row run against that of a 100-row one grows with the sheet (the record and the run's copy
// hold it). Within the 1,000-row run, the heap in use at its last record against that at its
// 100th holds the same sheet: what grows there grows with every row sent, and must not. The
// fakes keep a record of every request; its size is measured and taken out (the spare capacity
// of their vectors is not, so a few hundred bytes a row of noise remain).
// Arg 0: e-mail rows; 1: WhatsApp text rows.
void BM_RunMemory(benchmark::State& state) {
  const bool whatsapp = state.range(0) == 1;
  state.SetLabel(whatsapp ? "whatsapp text rows" : "e-mail rows");
  auto b = makeBench(state);
  if (!b) return;
  if (whatsapp && !warmWhatsapp(state, *b)) return;
  const auto rows = [whatsapp](int n) { return whatsapp ? textRows(n) : emailRows(n); };
  const auto fakeKb = [&] {
    return whatsapp ? whatsappFakeKb(b->Service(), b->Peers()) : googleFakeKb(b->Google());
  };
  if (!whatsapp) {
    RunFigures ignored;
    if (auto problem = b->Run(rows(1), ignored); !problem.empty()) {
      state.SkipWithError(("first row: " + problem).c_str());
      return;
    }
  }
  b->Page().SampleMemory(kSmallRun);
  constexpr double extraRows = kLargeRun - kSmallRun;
  // Sums over the iterations, reported as averages: the fakes' records sit in vectors that grow
  // by doubling, so a single run may or may not take in one of their jumps.
  double rssGrowth = 0, rssInRun = 0, heapInRun = 0, fakePerRow = 0, recordKb = 0, smallCpu = 0, largeCpu = 0,
         largeWall = 0;
  for (auto _ : state) {
    RunFigures small, large;
    DrainPage::Tally smallTally, largeTally;
    if (auto problem = b->Run(rows(kSmallRun), small, &smallTally); !problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
    const double fakeBefore = fakeKb();
    if (auto problem = b->Run(rows(kLargeRun), large, &largeTally); !problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
    fakePerRow += (fakeKb() - fakeBefore) / kLargeRun;
    state.SetIterationTime((small.wall + large.wall) / 1e3);
    rssGrowth += largeTally.peakRssKb - smallTally.peakRssKb;
    rssInRun += largeTally.lastRssKb - largeTally.markRssKb;
    heapInRun += largeTally.lastHeapKb - largeTally.markHeapKb;
    recordKb += static_cast<double>(largeTally.lastBytes) / 1024.0;
    smallCpu += (small.Ours() - smallTally.sampleCpuMs) / kSmallRun;
    largeCpu += (large.Ours() - largeTally.sampleCpuMs) / kLargeRun;
    largeWall += large.wall / kLargeRun;
  }
  const auto avg = [](double v) { return benchmark::Counter(v, benchmark::Counter::kAvgIterations); };
  state.counters[fmt::format("rss_growth_kb_{}_to_{}_rows", kSmallRun, kLargeRun)] = avg(rssGrowth);
  state.counters["rss_growth_kb_in_run"] = avg(rssInRun);
  state.counters["heap_growth_kb_in_run"] = avg(heapInRun);
  state.counters["fake_heap_kb_per_row"] = avg(fakePerRow);
  // What the program kept per row sent, the fakes' records taken out.
  state.counters["our_heap_kb_per_row_in_run"] = avg((heapInRun - extraRows * fakePerRow) / extraRows);
  // One record of the long run: what every record a page queue kept would add.
  state.counters["record_kb"] = avg(recordKb);
  state.counters[fmt::format("our_cpu_ms_per_row_{}", kSmallRun)] = avg(smallCpu);
  state.counters[fmt::format("our_cpu_ms_per_row_{}", kLargeRun)] = avg(largeCpu);
  state.counters[fmt::format("wall_ms_per_row_{}", kLargeRun)] = avg(largeWall);
}
BENCHMARK(BM_RunMemory)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmate
