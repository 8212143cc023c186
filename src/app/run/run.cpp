#include "app/run/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "app/util.h"

namespace quillmate {

namespace {

// A journal that cannot be written ends the work before anything goes out unrecorded (a full
// disk, a folder made read-only, a database another program holds).
std::string journalUnwritable(std::string_view lead, const zindle::Error& err) {
  return fmt::format(
      "{} : jurnal pengiriman tidak dapat ditulis ({}). Periksa ruang disk dan izin folder data", lead,
      err.Message());
}

}  // namespace

SendRun::SendRun(std::shared_ptr<const Channels> channels, RunOptions options)
    : channels_(channels ? std::move(channels) : std::make_shared<const Channels>()),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = zindle::DefaultClock();
}

LoadedPacing SendRun::loadPacing() {
  auto db = options_.settings ? options_.settings() : nullptr;
  if (!db) return {};
  auto loaded = LoadPacing(*db);
  if (!loaded.warning.empty()) std::fprintf(stderr, "%s\n", loaded.warning.c_str());
  return loaded;
}

void SendRun::Install(App& app) {
  app.HandleRunCommand("send", [this](Msg& M, const Json& frame) {
    auto mode = TextField(frame, "send_mode");
    if (mode && mode->value_or("").empty()) return (*this)(M, "");
    if (mode && (**mode == "new" || **mode == "all")) return (*this)(M, **mode);
    finishWithError(
        M, "Perintah kirim ditolak : " + (mode ? std::string("kolom \"send_mode\" harus \"new\" atau \"all\"")
                                               : mode.error().Message()));
  });
  app.HandleCommand("stop", [this](Msg&) { Stop(); });
  app.HandleRunCommand("test_send", [this](Msg& M, const Json& frame) {
    auto row = IntegerField(frame, "row");
    if (!row) return finishWithError(M, "Pesan uji tidak dikirim : " + row.error().Message());
    TestSend(M, row->value_or(0));
  });
  app.OnShutdown([this] { Stop(); });
  // A page opened during a run shows at once how far it has come.
  app.OnConnect([this](Msg& M) {
    if (auto progress = LatestProgress(); !progress.is_null()) M.Extra["progress"] = std::move(progress);
  });
  app.HandleCommand("get_settings", [this](Msg& M) {
    auto loaded = loadPacing();
    auto lock = M.Lock();
    M.Status = status::Settings;
    M.Message = loaded.warning;
    M.Extra = Json{{"settings", loaded.pacing.ToJson()}};
    M.Notify();
  });
  app.HandleCommand("save_settings", [this](Msg& M, const Json& frame) {
    auto field = ObjectField(frame, "settings");
    if (!field) return M.ErrorHandler("Pengaturan tidak disimpan : " + field.error().Message());
    const Json changes = field->value_or(nullptr);
    auto db = options_.settings ? options_.settings() : nullptr;
    if (!db) return M.ErrorHandler("Pengaturan tidak disimpan : database belum terbuka");
    if (changes.is_null()) {
      return M.ErrorHandler("Pengaturan tidak disimpan : tidak ada pengaturan yang dikirim");
    }
    // Keys the page leaves out keep their stored values (the defaults when what is stored is
    // broken: it is replaced whole now).
    auto pacing = ApplyPacing(LoadPacing(*db).pacing, changes);
    if (!pacing) return M.ErrorHandler(pacing.error().Message());
    if (auto st = SavePacing(*db, *pacing); !st) {
      return M.ErrorHandler("Pengaturan tidak disimpan : " + st.error().Message());
    }
    auto lock = M.Lock();
    M.Status = status::Settings;
    M.Message = "Pengaturan disimpan";
    M.Extra = Json{{"settings", pacing->ToJson()}};
    M.Notify();
  });
  if (!options_.journal) return;
  app.HandleRunCommand("resume", [this](Msg& M) { Resume(M); });
  app.HandleRunCommand("resolve_uncertain", [this](Msg& M, const Json& frame) {
    auto action = TextField(frame, "uncertain_action");
    if (!action) return finishWithError(M, "Pilihan tidak diterima : " + action.error().Message());
    ResolveUncertain(M, action->value_or(""));
  });
  app.OnConnect([this](Msg& M) {
    if (auto notice = InterruptedNotice(); !notice.is_null()) M.Extra["interrupted"] = std::move(notice);
  });
  app.HandleCommand("get_runs", [this](Msg& M) {
    auto runs = options_.journal->Runs(20);
    if (!runs) return M.ErrorHandler("Gagal membaca riwayat pengiriman : " + runs.error().Message());
    Json list = Json::array();
    for (const auto& r : *runs) {
      list.push_back({{"run_id", r.id},
                      {"sheet", r.sheetID},
                      {"range", r.range},
                      {"file", r.file},
                      {"total", r.total},
                      {"state", r.state},
                      {"started_at", r.startedAt},
                      {"ended_at", r.endedAt},
                      {"sent", r.sent},
                      {"failed", r.failed},
                      {"uncertain", r.uncertain},
                      {"pending", r.pending},
                      {"delivered", r.delivered},
                      {"read", r.read},
                      {"sent_whatsapp", r.sentWithReceipts}});
    }
    auto lock = M.Lock();
    M.Status = status::Runs;
    M.Message = "";
    M.Extra = Json{{"runs", std::move(list)}};
    M.Notify();
  });
  app.HandleCommand("get_run_rows", [this](Msg& M, const Json& frame) {
    auto field = IntegerField(frame, "run_id");
    if (!field || !*field) {
      return M.ErrorHandler("Gagal membaca riwayat pengiriman : " +
                            (field ? std::string("kolom \"run_id\" tidak ada") : field.error().Message()));
    }
    const std::int64_t id = **field;
    auto rows = options_.journal->Rows(id);
    if (!rows) return M.ErrorHandler("Gagal membaca riwayat pengiriman : " + rows.error().Message());
    auto deliveries = options_.journal->Deliveries(id);
    if (!deliveries)
      return M.ErrorHandler("Gagal membaca riwayat pengiriman : " + deliveries.error().Message());
    Json list = Json::array();
    auto d = deliveries->begin();
    for (const auto& r : *rows) {
      Json row{{"position", r.position},          {"channel", r.channel}, {"recipient", r.recipient},
               {"state", journal::Name(r.state)}, {"error", r.error},     {"updated_at", r.updatedAt}};
      // A group's receipts come from its members' devices: the page shows how many.
      if (const Channel* c = channels_->Find(r.channel); c != nullptr && c->ManyRecipients(r.channel)) {
        row["many_recipients"] = true;
      }
      while (d != deliveries->end() && d->position < r.position) ++d;
      if (d != deliveries->end() && d->position == r.position) row["delivery"] = DeliveryJson(*d);
      list.push_back(std::move(row));
    }
    auto lock = M.Lock();
    M.Status = status::RunRows;
    M.Message = "";
    M.Extra = Json{{"run_rows", {{"run_id", id}, {"rows", std::move(list)}}}};
    M.Notify();
  });
}

void SendRun::Stop() {
  std::lock_guard lock(stopMu_);
  stopRequested_ = true;
  if (wakePause_) wakePause_();
}

bool SendRun::stopped() {
  std::lock_guard lock(stopMu_);
  return stopRequested_;
}

bool SendRun::pause(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !stopped();
  zindle::asio::io_context io;
  zindle::asio::steady_timer stop(io, zindle::asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(stopMu_);
    if (stopRequested_) return false;
    wakePause_ = [&io, &stop] { zindle::asio::post(io, [&stop] { stop.cancel(); }); };
  }
  bool passed = false;
  auto wait = [&]() -> zindle::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (options_.clock->Sleep(d) ||
                       stop.async_wait(zindle::asio::as_tuple(zindle::asio::use_awaitable)));
    passed = r.index() == 0 && std::get<0>(r);
  };
  zindle::asio::co_spawn(io, std::move(wait), zindle::asio::detached);
  io.run();
  std::lock_guard lock(stopMu_);
  wakePause_ = nullptr;
  return passed && !stopRequested_;
}

bool SendRun::waitForWindow(Msg& M, const Channel& channel, const Json& progress) {
  const auto& window = channel.Window(pacer_.Settings());
  if (!window) return true;
  std::optional<std::chrono::system_clock::time_point> told;
  for (;;) {
    // The window is judged by the wall clock, again after each step of at most a minute: a machine
    // that slept through the opening, or a clock set to another time, is noticed within a minute.
    // Rows are judged only before they start, so none goes twice and none is passed over.
    const auto now = options_.clock->WallNow();
    const auto opens = WindowOpensAt(*window, now);
    if (!opens) return !stopped();
    if (opens != told) {
      // In the progress too, so that a page that connects meanwhile is greeted with it.
      std::string text = WaitingForWindow(now, *opens);
      Json waiting = progress;
      waiting["waiting"] = text;
      waiting["waiting_until"] =
          std::chrono::duration_cast<std::chrono::seconds>(opens->time_since_epoch()).count();
      report(M, status::Progress, std::move(text), std::move(waiting));
      told = opens;
    }
    if (!pause(std::min<std::chrono::nanoseconds>(*opens - now, std::chrono::minutes(1)))) return false;
  }
}

void SendRun::step(RunStep s, int position) {
  if (options_.onStep) options_.onStep(s, position);
}

SendRun::RowOutcome SendRun::sendRow(Msg& M, const Channel* channel, const RowMessage& row,
                                     const std::string& sendID) {
  // The line names the row by its cells as they are; the page gets them escaped.
  auto outcome = [&row](std::string_view status, const std::optional<std::string>& failure,
                        std::optional<Trouble> trouble = std::nullopt) {
    auto line = [&](auto text) {
      return fmt::format("Mengirim {} ke {} {}", text(row.type), text(row.recipient),
                         failure ? "gagal : " + text(*failure) : std::string("berhasil"));
    };
    return RowOutcome{status, line([](const std::string& s) { return s; }),
                      line([](const std::string& s) { return HtmlEscape(s); }), std::move(trouble)};
  };
  if (channel == nullptr) {
    return outcome(status::Error, fmt::format("saat ini tipe {} tidak didukung, tipe yang didukung hanya {}",
                                              row.type, channels_->TypesText()));
  }
  const SendContext session = M.Session();
  zindle::Status sent = zindle::Ok();
  try {
    sent = channel->Send(row, session, sendID);
  } catch (const std::exception& e) {
    // A row that breaks its sender is that row's failure; the run and the page's busy button must
    // still reach "finished".
    sent = zindle::Error(e.what());
  }
  if (!sent) return outcome(status::Error, channel->Failure(sent.error()), channel->Classify(sent.error()));
  return outcome(status::Sending, std::nullopt);
}

Json DeliveryJson(const journal::Delivery& d) {
  return Json{{"delivered_at", d.deliveredAt},
              {"read_at", d.readAt},
              {"played_at", d.playedAt},
              {"devices_delivered", d.deliveredDevices},
              {"devices_read", d.readDevices}};
}

Json SendRun::InterruptedNotice() {
  if (!options_.journal) return nullptr;
  auto run = options_.journal->Interrupted();
  if (!run || !*run) return nullptr;
  const auto& r = **run;
  Json uncertain = Json::array();
  if (r.uncertain > 0) {
    if (auto rows = options_.journal->Rows(r.id)) {
      for (const auto& row : *rows) {
        if (row.state == journal::RowState::Uncertain) {
          uncertain.push_back({{"position", row.position}, {"recipient", row.recipient}});
        }
      }
    }
  }
  return Json{{"run_id", r.id},
              {"row", r.nextRow},
              {"total", r.total},
              {"sent", r.sent},
              {"pending", r.pending},
              {"state", r.state},
              {"uncertain", std::move(uncertain)}};
}

Json SendRun::LatestProgress() {
  std::lock_guard lock(progressMu_);
  return latestProgress_;
}

void SendRun::Tally::Add(const Channel* channel, journal::RowState state) {
  using journal::RowState;
  // A row of a type no channel sends counts in the run's totals only.
  Count none;
  Count& ch = channel != nullptr ? channels[std::string(channel->Name())] : none;
  if (state == RowState::Sent) {
    ++sent;
    ++ch.sent;
  } else if (state == RowState::Failed) {
    ++failed;
    ++ch.failed;
  } else if (state == RowState::Skipped) {
    ++skipped;
  }
}

SendRun::Tally SendRun::tallyOf(const std::vector<journal::RowRecord>& rows) const {
  Tally tally;
  for (const auto& r : rows) tally.Add(channels_->Find(r.channel), r.state);
  return tally;
}

Json SendRun::progressJson(std::int64_t runID, int total, const Tally& tally, int position,
                           const Channel* channel, const std::string& recipient, int pausesLeft) const {
  // Only the pauses are counted, with the closed hours of the paced channel they wait out: they
  // are most of a run's time, and known before it starts.
  const double eta =
      std::ceil(Pacer::EstimateSeconds(pausesLeft, pacer_.MeanPauseSeconds(),
                                       channels_->PacedWindow(pacer_.Settings()), options_.clock->WallNow()));
  return Json{{"run_id", runID},
              {"position", position},
              {"total", total},
              {"done", tally.Done()},
              {"sent", tally.sent},
              {"failed", tally.failed},
              {"skipped", tally.skipped},
              {"eta_seconds", static_cast<std::int64_t>(eta)},
              {"channel", channel != nullptr ? channel->Name() : std::string_view()},
              {"recipient", recipient}};
}

void SendRun::report(Msg& M, std::string_view kind, std::string message, Json progress) {
  auto lock = M.Lock();
  {
    std::lock_guard p(progressMu_);
    latestProgress_ = progress;
  }
  // A row that starts has no line of its own yet: the record keeps the last row's line, the one a
  // page that connects meanwhile is greeted with.
  if (kind == status::Progress) return M.Tell(kind, message, Json{{"progress", std::move(progress)}});
  M.Message = std::move(message);
  M.Status = kind;
  M.Extra = Json{{"progress", std::move(progress)}};
  M.Notify();
}

void SendRun::operator()(Msg& M, const std::string& mode) {
  {
    std::lock_guard lock(stopMu_);
    stopRequested_ = false;
  }
  pacer_ = Pacer(loadPacing().pacing, options_.random);
  // The rows as they stand now: a fetch during the run replaces the record's rows, not these.
  std::vector<std::vector<Json>> rows;
  Sheet sheet;
  std::optional<HeadingRow> headings;
  {
    auto lock = M.Lock();
    headings = M.Headings;
    if (M.Sheet) {
      rows = M.Sheet->Values;
      sheet = *M.Sheet;
      sheet.Values.clear();
    }
  }
  std::vector<journal::RowRecord> records;
  records.reserve(rows.size());
  RowFiller filler(headings);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    journal::RowRecord r;
    r.position = static_cast<int>(i) + 1;
    r.cells = FirstFiveCells(rows[i]);
    const RowMessage row = channels_->Normalize(r.cells);
    r.channel = row.type;
    r.recipient = row.recipient;
    // Every row is filled before the first leaves: a row that cannot be is failed from the start
    // (in the journal too, so a resumed run never sends it half-made), and a filled row is
    // journaled as it leaves, so a resumed run sends it without the headings.
    if (auto filled = filler.Fill(row, rows[i], channels_->Find(row.type), r.position); !filled) {
      r.state = journal::RowState::Failed;
      r.error =
          fmt::format("Mengirim {} ke {} gagal : {}", row.type, row.recipient, filled.error().Message());
    } else {
      r.cells = FilledCells(rows[i], *filled);
    }
    if (options_.journal) {
      r.hash = journal::CellsHash(r.cells);
      if (const Channel* channel = channels_->Find(row.type)) r.sendID = channel->NewID();
    }
    records.push_back(std::move(r));
  }
  if (!options_.journal || rows.empty()) {
    walk(M, 0, std::move(records), static_cast<int>(rows.size()), true, Tally{});
    return;
  }

  std::vector<bool> repeated(records.size(), false);
  if (mode != "all") {
    auto already = options_.journal->AlreadySent(records);
    if (!already) {
      return finishWithError(M, "Gagal membaca jurnal pengiriman : " + already.error().Message());
    }
    repeated = std::move(*already);
    const auto count = std::count(repeated.begin(), repeated.end(), true);
    if (count > 0 && mode != "new") {
      auto lock = M.Lock();
      M.Status = status::ConfirmSend;
      M.Message = fmt::format(
          "{} dari {} baris sudah pernah dikirim ke penerima yang sama. Kirim hanya baris yang baru, atau "
          "kirim "
          "semua lagi?",
          count, records.size());
      M.Extra = Json{{"repeat", {{"count", count}, {"total", records.size()}}}};
      // No run starts: the page's send button goes back to idle.
      M.IsProcessing = false;
      M.Notify();
      return;
    }
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (repeated[i] && records[i].state == journal::RowState::Pending)
      records[i].state = journal::RowState::Skipped;
  }
  auto runID = options_.journal->StartRun(sheet, records);
  if (!runID) return finishWithError(M, journalUnwritable("Pengiriman tidak dimulai", runID.error()));
  for (auto& r : records) r.run = *runID;
  walk(M, *runID, std::move(records), static_cast<int>(rows.size()), true, Tally{});
}

void SendRun::Resume(Msg& M) {
  {
    std::lock_guard lock(stopMu_);
    stopRequested_ = false;
  }
  pacer_ = Pacer(loadPacing().pacing, options_.random);
  auto run = options_.journal->Interrupted();
  if (!run) return finishWithError(M, "Gagal membaca jurnal pengiriman : " + run.error().Message());
  if (!*run || (*run)->pending == 0) return finishWithError(M, "Tidak ada pengiriman yang perlu dilanjutkan");
  const auto id = (*run)->id;
  auto rows = options_.journal->Rows(id);
  if (!rows) return finishWithError(M, "Gagal membaca jurnal pengiriman : " + rows.error().Message());
  if (auto st = options_.journal->ReopenRun(id); !st) {
    return finishWithError(M, journalUnwritable("Pengiriman tidak dilanjutkan", st.error()));
  }
  // The rows earlier walks of this run finished count as done from the start.
  Tally done = tallyOf(*rows);
  walk(M, id, std::move(*rows), (*run)->total, false, std::move(done));
}

void SendRun::ResolveUncertain(Msg& M, const std::string& action) {
  {
    std::lock_guard lock(stopMu_);
    stopRequested_ = false;
  }
  pacer_ = Pacer(loadPacing().pacing, options_.random);
  auto run = options_.journal->Interrupted();
  if (!run) return finishWithError(M, "Gagal membaca jurnal pengiriman : " + run.error().Message());
  if (!*run || (*run)->uncertain == 0) return finishWithError(M, "Tidak ada baris yang belum pasti terkirim");
  if (action != "resend" && action != "sent") return finishWithError(M, "Pilihan tidak dikenal: " + action);
  const auto id = (*run)->id;
  auto all = options_.journal->Rows(id);
  if (!all) return finishWithError(M, "Gagal membaca jurnal pengiriman : " + all.error().Message());
  // The other rows of the run count as they stand; the uncertain ones are not done yet.
  Tally done = tallyOf(*all);
  // Only these rows: rows the run has not reached yet wait for "resume".
  std::vector<journal::RowRecord> rows;
  for (auto& r : *all) {
    if (r.state == journal::RowState::Uncertain) rows.push_back(std::move(r));
  }
  for (auto& r : rows) {
    // "sent": the user found it in the Sent folder. "resend": it goes out again, with the
    // Message-ID it had.
    r.state = action == "sent" ? journal::RowState::Sent : journal::RowState::Pending;
    if (auto st = options_.journal->MarkOutcome(id, r.position, r.state, ""); !st) {
      return finishWithError(M, journalUnwritable("Pilihan tidak disimpan", st.error()));
    }
  }
  if (action == "sent") {
    auto lock = M.Lock();
    M.Status = status::Finished;
    M.Message = fmt::format("Selesai: {} baris dicatat terkirim", rows.size());
    if (auto notice = InterruptedNotice(); !notice.is_null())
      M.Extra = Json{{"interrupted", std::move(notice)}};
    M.Notify();
    return;
  }
  if (auto st = options_.journal->ReopenRun(id); !st) {
    return finishWithError(M, journalUnwritable("Pengiriman tidak dilanjutkan", st.error()));
  }
  walk(M, id, std::move(rows), (*run)->total, false, std::move(done));
}

void SendRun::TestSend(Msg& M, std::int64_t position) {
  std::vector<Json> cells;
  std::size_t count = 0;
  std::optional<Token> token;
  std::optional<Gmail> sender;
  std::optional<HeadingRow> headings;
  {
    auto lock = M.Lock();
    if (M.Sheet) count = M.Sheet->Values.size();
    if (position >= 1 && static_cast<std::size_t>(position) <= count) {
      cells = M.Sheet->Values[static_cast<std::size_t>(position) - 1];
    }
    headings = M.Headings;
    token = M.Token;
    sender = M.Gmail;
  }
  if (count == 0) {
    return finishWithError(M, "Pesan uji tidak dikirim : belum ada baris, ambil data spreadsheet dulu");
  }
  if (position < 1 || static_cast<std::size_t>(position) > count) {
    return finishWithError(
        M, fmt::format("Pesan uji tidak dikirim : baris {} tidak ada, pilih baris 1 sampai {}", position,
                       count));
  }
  RowMessage row = channels_->Normalize(cells);
  const std::string lead = fmt::format("Pesan uji baris {}", position);
  const Channel* channel = channels_->Find(row.type);
  if (channel == nullptr) {
    return finishWithError(
        M, fmt::format("{} tidak dikirim : tipe {} tidak didukung, tipe yang didukung hanya {}", lead,
                       HtmlEscape(row.type), channels_->TypesText()));
  }
  // The message its recipient would get, filled from the row's cells.
  auto filled = RowFiller(headings).Fill(std::move(row), cells, channel, static_cast<int>(position));
  if (!filled) return finishWithError(M, lead + " tidak dikirim : " + HtmlEscape(filled.error().Message()));
  const SendContext session{token, sender};
  auto own = channel->ToSelf(std::move(*filled), session);
  if (!own) return finishWithError(M, lead + " tidak dikirim : " + own.error().Message());
  zindle::Status sent = zindle::Ok();
  try {
    sent = channel->Send(*own, session, "");
  } catch (const std::exception& e) {
    sent = zindle::Error(e.what());
  }
  if (!sent) {
    return finishWithError(M, fmt::format("{} ke {} gagal : {}", lead, HtmlEscape(own->recipient),
                                          HtmlEscape(channel->Failure(sent.error()))));
  }
  auto lock = M.Lock();
  M.Status = status::TestSent;
  M.Message = fmt::format("{} terkirim ke {}", lead, own->recipient);
  M.Extra = Json{{"test_send", {{"row", position}, {"channel", channel->Name()}, {"to", own->recipient}}}};
  M.IsProcessing = false;
  M.Notify();
}

void SendRun::walk(Msg& M, std::int64_t runID, std::vector<journal::RowRecord> rows, int total, bool fresh,
                   Tally tally) {
  using journal::RowState;
  const auto& jr = options_.journal;
  bool wasStopped = false;
  StopCause cause;
  DayCount today;
  // The pauses still ahead: one before each row of a paced channel this walk sends. A record's
  // channel is the row's type as it left, so the cells need not be read again.
  int pausesLeft = 0;
  for (const auto& r : rows) {
    if (r.state != RowState::Pending && r.state != RowState::Sending) continue;
    const Channel* channel = channels_->Find(r.channel);
    if (channel != nullptr && channel->Paced()) ++pausesLeft;
  }
  for (auto& r : rows) {
    if (r.state == RowState::Sent || r.state == RowState::Uncertain) continue;
    if (r.state == RowState::Failed && !(fresh && !r.error.empty())) continue;
    const RowMessage row = channels_->Normalize(r.cells);
    const Channel* channel = channels_->Find(row.type);
    auto progress = [&] {
      return progressJson(runID, total, tally, r.position, channel, row.recipient, pausesLeft);
    };
    if (r.state == RowState::Failed) {
      // Its template could not be filled: it failed before anything was sent, and says so in turn.
      tally.Add(channel, RowState::Failed);
      report(M, status::Error, HtmlEscape(r.error), progress());
      continue;
    }
    if (r.state == RowState::Skipped) {
      if (!fresh) continue;
      tally.Add(channel, RowState::Skipped);
      report(M, status::Skipped,
             fmt::format("Mengirim {} ke {} dilewati : sudah pernah dikirim", HtmlEscape(row.type),
                         HtmlEscape(row.recipient)),
             progress());
      continue;
    }
    if (r.state == RowState::Sending && channel != nullptr && channel->UncertainAfterInterruption()) {
      // It may have left before the interruption, and the service cannot tell: the user decides.
      if (auto st = jr->MarkOutcome(runID, r.position, RowState::Uncertain, ""); !st) {
        return finishWithError(
            M, journalUnwritable(fmt::format("Pengiriman dihentikan di baris {}", r.position), st.error()));
      }
      report(M, status::Error,
             fmt::format("Mengirim email ke {} belum pasti : periksa folder Terkirim, lalu kirim ulang atau "
                         "tandai terkirim",
                         HtmlEscape(row.recipient)),
             progress());
      continue;
    }
    if (stopped()) {
      wasStopped = true;
      break;
    }
    // Its hours first: the daily limit is that of the day the row goes on.
    if (channel != nullptr && !waitForWindow(M, *channel, progress())) {
      wasStopped = true;
      break;
    }
    if (channel != nullptr) {
      auto over = overLimit(today, *channel);
      if (!over) return finishWithError(M, "Gagal membaca jurnal pengiriman : " + over.error().Message());
      if (*over) {
        wasStopped = true;
        cause = std::move(**over);
        break;
      }
    }
    // The row is under way from here: during its pause the page shows it as the one being sent.
    report(M, status::Progress, "", progress());
    if (channel != nullptr && channel->Paced()) {
      if (!pause(pacer_.PauseBefore(true))) {
        wasStopped = true;
        break;
      }
      --pausesLeft;
    }
    step(RunStep::BeforeJournal, r.position);
    if (jr && channel != nullptr) {
      if (auto st = jr->MarkSending(runID, r.position); !st) {
        // Without the record the row could go out twice after an interruption: it does not go.
        return finishWithError(
            M, journalUnwritable(fmt::format("Pengiriman dihentikan sebelum baris {} dikirim", r.position),
                                 st.error()));
      }
    }
    step(RunStep::AfterJournal, r.position);
    auto outcome = sendRow(M, channel, row, r.sendID);
    step(RunStep::AfterSend, r.position);
    const bool ok = outcome.status == status::Sending;
    if (jr) {
      const std::string error = ok ? "" : outcome.message;
      if (auto st = jr->MarkOutcome(runID, r.position, ok ? RowState::Sent : RowState::Failed, error); !st) {
        // The row stays "sending": after the trouble is mended, resume tells what became of it.
        return finishWithError(
            M,
            journalUnwritable(fmt::format("Pengiriman dihentikan setelah baris {}", r.position), st.error()));
      }
    }
    step(RunStep::AfterOutcome, r.position);
    if (ok) ++today.sent[channel];
    tally.Add(channel, ok ? RowState::Sent : RowState::Failed);
    report(M, outcome.status, std::move(outcome.html), progress());
    if (outcome.trouble && pacer_.Settings().stopOnTrouble) {
      // The service refuses this account for now: every further row would fail the same way.
      wasStopped = true;
      cause = StopCause{"trouble", std::string(channel->Name()), std::move(outcome.trouble->reason), 0};
      break;
    }
  }
  finish(M, runID, wasStopped, tally, total, cause);
}

zindle::Result<std::optional<SendRun::StopCause>> SendRun::overLimit(DayCount& day, const Channel& channel) {
  const std::int64_t limit = channel.DailyLimit(pacer_.Settings());
  if (limit <= 0) return std::optional<StopCause>();
  // A run that goes past midnight starts the next day's count there.
  const auto midnight = LocalMidnight(options_.clock->WallNow());
  if (midnight != day.midnight) day = DayCount{midnight, {}};
  auto counted = day.sent.find(&channel);
  if (counted == day.sent.end()) {
    std::int64_t sent = 0;
    if (options_.journal) {
      // This run's rows sent so far today are in the journal already.
      ZTRY(sent, options_.journal->SentSince(channel.Types(), midnight));
    }
    counted = day.sent.emplace(&channel, sent).first;
  }
  auto reason = pacer_.Hold(limit, counted->second, channel.Label());
  if (!reason) return std::optional<StopCause>();
  return std::optional<StopCause>(
      StopCause{"daily_limit", std::string(channel.Name()), std::move(*reason), limit});
}

void SendRun::finish(Msg& M, std::int64_t runID, bool wasStopped, const Tally& tally, int total,
                     const StopCause& cause) {
  Json notice;
  int sent = tally.sent, left = total - tally.Done();
  if (options_.journal && runID != 0) {
    (void)options_.journal->EndRun(runID, wasStopped ? "stopped" : "finished");
    if (auto run = options_.journal->GetRun(runID); run && *run) {
      sent = (*run)->sent;
      left = (*run)->pending;
    }
    notice = InterruptedNotice();
  }
  auto lock = M.Lock();
  {
    std::lock_guard p(progressMu_);
    latestProgress_ = nullptr;
  }
  M.Status = status::Finished;
  if (wasStopped && cause.kind.empty()) {
    M.Message = fmt::format("Pengiriman dihentikan : {} baris terkirim, {} baris belum dikirim", sent, left);
  } else if (wasStopped) {
    M.Message =
        fmt::format("Pengiriman dihentikan : {}. {} baris terkirim, {} baris belum dikirim{}", cause.reason,
                    sent, left, cause.kind == "daily_limit" ? ". Lanjutkan besok." : "");
  } else {
    M.Message = total == 0 ? "Spreadsheet kosong : tidak ada baris untuk dikirim"
                           : fmt::format("Selesai: {} terkirim, {} gagal", tally.sent, tally.failed);
  }
  // Every channel is in the summary, a channel no row used with nothing sent.
  Json byChannel = Json::object();
  for (const auto& c : channels_->All()) {
    const auto it = tally.channels.find(c->Name());
    const Tally::Count count = it == tally.channels.end() ? Tally::Count{} : it->second;
    byChannel[std::string(c->Name())] = Json{{"sent", count.sent}, {"failed", count.failed}};
  }
  M.Extra = Json::object();
  M.Extra["summary"] = Json{{"run_id", runID},
                            {"total", total},
                            {"sent", tally.sent},
                            {"failed", tally.failed},
                            {"skipped", tally.skipped},
                            {"left", total - tally.Done()},
                            {"channels", std::move(byChannel)}};
  if (!notice.is_null()) M.Extra["interrupted"] = std::move(notice);
  if (wasStopped && !cause.kind.empty()) {
    Json stop{{"cause", cause.kind}, {"channel", cause.channel}, {"reason", cause.reason}};
    if (cause.kind == "daily_limit") stop["limit"] = cause.limit;
    M.Extra["stop"] = std::move(stop);
  }
  M.IsProcessing = false;
  M.Notify();
}

void SendRun::finishWithError(Msg& M, std::string text) {
  auto lock = M.Lock();
  {
    std::lock_guard p(progressMu_);
    latestProgress_ = nullptr;
  }
  M.Status = status::Error;
  M.Message = std::move(text);
  M.IsProcessing = false;
  M.Notify();
}

}  // namespace quillmate
