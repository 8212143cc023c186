#include "app/run/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

namespace quillmate {

std::string CellText(const Json& cell) {
  switch (cell.type()) {
    case Json::value_t::string:
      return cell.get<std::string>();
    case Json::value_t::boolean:
      return cell.get<bool>() ? "TRUE" : "FALSE";
    case Json::value_t::null:
      return {};
    case Json::value_t::number_integer:
      return std::to_string(cell.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(cell.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double v = cell.get<double>();
      // Whole numbers up to 2^53 are exact as integers; a phone number stored as a number must
      // not come out as "6.28123456789e+12".
      if (std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) {
        return std::to_string(static_cast<std::int64_t>(v));
      }
      return fmt::format("{}", v);
    }
    default:
      return cell.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

RowMessage GetMessage(const std::vector<Json>& row) {
  RowMessage m;
  std::string* fields[] = {&m.type, &m.recipient, &m.subject, &m.body, &m.attachments};
  for (std::size_t i = 0; i < std::size(fields) && i < row.size(); ++i) *fields[i] = CellText(row[i]);
  return m;
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return s;
}

// The row as it leaves: the type in lower case ("whatsapp" when empty), "\" as "/" in the
// attachments.
RowMessage normalized(const std::vector<Json>& cells) {
  RowMessage row = GetMessage(cells);
  std::replace(row.attachments.begin(), row.attachments.end(), '\\', '/');
  row.type = lower(std::move(row.type));
  if (row.type.empty()) row.type = "whatsapp";
  return row;
}

bool isWhatsapp(std::string_view type) {
  return type == "whatsapp" || type == "whatsapp.group" || type == "chat";
}
bool isSupported(std::string_view type) { return type == "email" || isWhatsapp(type); }

std::vector<Json> firstFive(const std::vector<Json>& cells) {
  return {cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(cells.size(), 5))};
}

}  // namespace

SendRun::SendRun(RowSenders senders, RunOptions options)
    : senders_(std::move(senders)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = zindle::DefaultClock();
}

SendRun::SendRun(RowSenders senders, std::shared_ptr<zindle::Clock> clock)
    : SendRun(std::move(senders), RunOptions{std::move(clock), nullptr, nullptr}) {}

void SendRun::Install(App& app) {
  app.HandleRunCommand("send", [this](Msg& M) { (*this)(M); });
  app.HandleCommand("stop", [this](Msg&) { Stop(); });
  app.OnShutdown([this] { Stop(); });
  if (!options_.journal) return;
  app.HandleRunCommand("resume", [this](Msg& M) { Resume(M); });
  app.HandleRunCommand("resolve_uncertain", [this](Msg& M) { ResolveUncertain(M); });
  app.OnConnect([this](Msg& M) {
    auto notice = InterruptedNotice();
    if (!notice.is_null()) M.Extra = Json{{"interrupted", std::move(notice)}};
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
                      {"read", r.read}});
    }
    auto lock = M.Lock();
    M.Status = "runs";
    M.Message = "";
    M.Extra = Json{{"runs", std::move(list)}};
    M.Notify();
  });
  app.HandleCommand("get_run_rows", [this](Msg& M) {
    std::int64_t id = 0;
    {
      auto lock = M.Lock();
      id = M.RunID;
    }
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
      while (d != deliveries->end() && d->position < r.position) ++d;
      if (d != deliveries->end() && d->position == r.position) row["delivery"] = DeliveryJson(*d);
      list.push_back(std::move(row));
    }
    auto lock = M.Lock();
    M.Status = "run_rows";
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

bool SendRun::pause() {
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
    auto r = co_await (options_.clock->Sleep(kWhatsappPause) ||
                       stop.async_wait(zindle::asio::as_tuple(zindle::asio::use_awaitable)));
    passed = r.index() == 0 && std::get<0>(r);
  };
  zindle::asio::co_spawn(io, std::move(wait), zindle::asio::detached);
  io.run();
  std::lock_guard lock(stopMu_);
  wakePause_ = nullptr;
  return passed && !stopRequested_;
}

void SendRun::step(RunStep s, int position) {
  if (options_.onStep) options_.onStep(s, position);
}

std::pair<std::string, std::string> SendRun::sendRow(Msg& M, const RowMessage& row,
                                                     const std::string& sendID) {
  const std::string lead = fmt::format("Mengirim {} ke {}", row.type, row.recipient);
  zindle::Status sent = zindle::Ok();
  try {
    if (row.type == "email") {
      std::optional<Token> token;
      Gmail sender;
      {
        auto lock = M.Lock();
        token = M.Token;
        if (M.Gmail) sender = *M.Gmail;
      }
      sent = senders_.email(row, token, sender, sendID);
    } else if (isWhatsapp(row.type)) {
      sent = senders_.whatsapp(row, sendID);
    } else {
      return {"error",
              fmt::format("{} gagal : saat ini tipe {} tidak didukung, tipe yang didukung hanya email, "
                          "whatsapp dan whatsapp.group",
                          lead, row.type)};
    }
  } catch (const std::exception& e) {
    // A row that breaks its sender is that row's failure; the run and the page's busy button must
    // still reach "finished".
    sent = zindle::Error(e.what());
  }
  if (!sent) return {"error", fmt::format("{} gagal : {}", lead, sent.error().Message())};
  return {"sending", lead + " berhasil"};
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

void SendRun::operator()(Msg& M) {
  {
    std::lock_guard lock(stopMu_);
    stopRequested_ = false;
  }
  // The rows as they stand now: a fetch during the run replaces the record's rows, not these.
  std::vector<std::vector<Json>> rows;
  Sheet sheet;
  std::string mode;
  {
    auto lock = M.Lock();
    if (M.Sheet) {
      rows = M.Sheet->Values;
      sheet = *M.Sheet;
      sheet.Values.clear();
    }
    mode = std::exchange(M.SendMode, "");
  }
  std::vector<journal::RowRecord> records;
  records.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    journal::RowRecord r;
    r.position = static_cast<int>(i) + 1;
    r.cells = firstFive(rows[i]);
    const RowMessage row = normalized(r.cells);
    r.channel = row.type;
    r.recipient = row.recipient;
    if (options_.journal) {
      r.hash = journal::CellsHash(r.cells);
      if (isSupported(row.type) && senders_.newID) r.sendID = senders_.newID(row.type);
    }
    records.push_back(std::move(r));
  }
  if (!options_.journal || rows.empty()) {
    walk(M, 0, std::move(records), static_cast<int>(rows.size()), true);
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
      M.Status = "confirm_send";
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
    if (repeated[i]) records[i].state = journal::RowState::Skipped;
  }
  auto runID = options_.journal->StartRun(sheet, records);
  if (!runID) return finishWithError(M, "Gagal menulis jurnal pengiriman : " + runID.error().Message());
  for (auto& r : records) r.run = *runID;
  walk(M, *runID, std::move(records), static_cast<int>(rows.size()), true);
}

void SendRun::Resume(Msg& M) {
  {
    std::lock_guard lock(stopMu_);
    stopRequested_ = false;
  }
  auto run = options_.journal->Interrupted();
  if (!run) return finishWithError(M, "Gagal membaca jurnal pengiriman : " + run.error().Message());
  if (!*run || (*run)->pending == 0) return finishWithError(M, "Tidak ada pengiriman yang perlu dilanjutkan");
  const auto id = (*run)->id;
  auto rows = options_.journal->Rows(id);
  if (!rows) return finishWithError(M, "Gagal membaca jurnal pengiriman : " + rows.error().Message());
  if (auto st = options_.journal->ReopenRun(id); !st) {
    return finishWithError(M, "Gagal menulis jurnal pengiriman : " + st.error().Message());
  }
  walk(M, id, std::move(*rows), (*run)->total, false);
}

void SendRun::ResolveUncertain(Msg& M) {
  {
    std::lock_guard lock(stopMu_);
    stopRequested_ = false;
  }
  std::string action;
  {
    auto lock = M.Lock();
    action = std::exchange(M.UncertainAction, "");
  }
  auto run = options_.journal->Interrupted();
  if (!run) return finishWithError(M, "Gagal membaca jurnal pengiriman : " + run.error().Message());
  if (!*run || (*run)->uncertain == 0) return finishWithError(M, "Tidak ada baris yang belum pasti terkirim");
  if (action != "resend" && action != "sent") return finishWithError(M, "Pilihan tidak dikenal: " + action);
  const auto id = (*run)->id;
  auto all = options_.journal->Rows(id);
  if (!all) return finishWithError(M, "Gagal membaca jurnal pengiriman : " + all.error().Message());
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
      return finishWithError(M, "Gagal menulis jurnal pengiriman : " + st.error().Message());
    }
  }
  if (action == "sent") {
    auto lock = M.Lock();
    M.Status = "finished";
    M.Message = "finished";
    if (auto notice = InterruptedNotice(); !notice.is_null())
      M.Extra = Json{{"interrupted", std::move(notice)}};
    M.Notify();
    return;
  }
  if (auto st = options_.journal->ReopenRun(id); !st) {
    return finishWithError(M, "Gagal menulis jurnal pengiriman : " + st.error().Message());
  }
  walk(M, id, std::move(rows), (*run)->total, false);
}

void SendRun::walk(Msg& M, std::int64_t runID, std::vector<journal::RowRecord> rows, int total, bool fresh) {
  const auto& jr = options_.journal;
  bool wasStopped = false;
  int sentNow = 0;
  for (auto& r : rows) {
    using journal::RowState;
    if (r.state == RowState::Sent || r.state == RowState::Failed || r.state == RowState::Uncertain) continue;
    const RowMessage row = normalized(r.cells);
    if (r.state == RowState::Skipped) {
      if (!fresh) continue;
      auto lock = M.Lock();
      M.Status = "skipped";
      M.Message = fmt::format("Mengirim {} ke {} dilewati : sudah pernah dikirim", row.type, row.recipient);
      M.Notify();
      continue;
    }
    if (r.state == RowState::Sending && row.type == "email") {
      // It may have left before the interruption, and Gmail cannot tell: the user decides.
      if (auto st = jr->MarkOutcome(runID, r.position, RowState::Uncertain, ""); !st) {
        return finishWithError(M, "Gagal menulis jurnal pengiriman : " + st.error().Message());
      }
      auto lock = M.Lock();
      M.Status = "error";
      M.Message = fmt::format(
          "Mengirim email ke {} belum pasti : periksa folder Terkirim, lalu kirim ulang atau tandai terkirim",
          row.recipient);
      M.Notify();
      continue;
    }
    if (stopped() || (isWhatsapp(row.type) && !pause())) {
      wasStopped = true;
      break;
    }
    step(RunStep::BeforeJournal, r.position);
    if (jr && isSupported(row.type)) {
      if (auto st = jr->MarkSending(runID, r.position); !st) {
        // Without the record the row could go out twice after an interruption: it does not go.
        return finishWithError(M, "Gagal menulis jurnal pengiriman : " + st.error().Message());
      }
    }
    step(RunStep::AfterJournal, r.position);
    auto [status, message] = sendRow(M, row, r.sendID);
    step(RunStep::AfterSend, r.position);
    if (jr) {
      const bool ok = status == "sending";
      const std::string error = ok ? "" : message;
      if (auto st = jr->MarkOutcome(runID, r.position, ok ? RowState::Sent : RowState::Failed, error); !st) {
        return finishWithError(M, "Gagal menulis jurnal pengiriman : " + st.error().Message());
      }
    }
    step(RunStep::AfterOutcome, r.position);
    if (status == "sending") ++sentNow;
    auto lock = M.Lock();
    M.Status = std::move(status);
    M.Message = std::move(message);
    M.Notify();
  }
  finish(M, runID, wasStopped, sentNow, total);
}

void SendRun::finish(Msg& M, std::int64_t runID, bool wasStopped, int sentNow, int total) {
  Json notice;
  int sent = sentNow, left = 0;
  if (options_.journal && runID != 0) {
    (void)options_.journal->EndRun(runID, wasStopped ? "stopped" : "finished");
    if (auto run = options_.journal->GetRun(runID); run && *run) {
      sent = (*run)->sent;
      left = (*run)->pending;
    }
    notice = InterruptedNotice();
  }
  auto lock = M.Lock();
  M.Status = "finished";
  if (wasStopped) {
    M.Message = fmt::format("Pengiriman dihentikan : {} baris terkirim, {} baris belum dikirim", sent, left);
  } else {
    M.Message = total == 0 ? "Spreadsheet is empty" : "finished";
  }
  if (!notice.is_null()) M.Extra = Json{{"interrupted", std::move(notice)}};
  M.IsProcessing = false;
  M.Notify();
}

void SendRun::finishWithError(Msg& M, std::string text) {
  auto lock = M.Lock();
  M.Status = "error";
  M.Message = std::move(text);
  M.IsProcessing = false;
  M.Notify();
}

}  // namespace quillmate
