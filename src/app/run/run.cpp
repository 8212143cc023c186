#include "app/run/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "zindle/client/api/errors.h"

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

// The channel a row's daily limit and stop record speak of.
std::string_view channelGroup(std::string_view type) { return type == "email" ? "email" : "whatsapp"; }

constexpr const char* kNotOnWhatsapp = "nomor ini tidak terdaftar di WhatsApp";
constexpr const char* kWhatsappNotLinked =
    "WhatsApp belum ditautkan, tautkan WhatsApp dengan memindai kode QR";
constexpr const char* kGoogleSignedOut = "Belum masuk ke akun Google, masuk dengan Google dulu";

}  // namespace

RowMessage NormalizedRow(const std::vector<Json>& cells) {
  RowMessage row = GetMessage(cells);
  std::replace(row.attachments.begin(), row.attachments.end(), '\\', '/');
  row.type = lower(std::move(row.type));
  if (row.type.empty()) row.type = "whatsapp";
  return row;
}

bool IsWhatsappType(std::string_view type) {
  return type == "whatsapp" || type == "whatsapp.group" || type == "chat";
}
bool IsSupportedType(std::string_view type) { return type == "email" || IsWhatsappType(type); }

std::vector<Json> FirstFiveCells(const std::vector<Json>& cells) {
  return {cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(cells.size(), 5))};
}

bool SignedInToGoogle(const std::optional<Token>& token, const std::optional<Gmail>& identity) {
  return token && (!token->AccessToken.empty() || !token->RefreshToken.empty()) && identity &&
         !identity->Email.empty();
}

std::string RowFailure(const zindle::Error& err) {
  if (zindle::is(err, zindle::ErrRecipientNotOnWhatsApp)) return kNotOnWhatsapp;
  if (zindle::is(err, zindle::ErrNotLoggedIn)) return kWhatsappNotLinked;
  return err.Message();
}

SendRun::SendRun(RowSenders senders, RunOptions options)
    : senders_(std::move(senders)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = zindle::DefaultClock();
}

SendRun::SendRun(RowSenders senders, std::shared_ptr<zindle::Clock> clock)
    : SendRun(std::move(senders), RunOptions{std::move(clock), nullptr, nullptr}) {}

LoadedPacing SendRun::loadPacing() {
  auto db = options_.settings ? options_.settings() : nullptr;
  if (!db) return {};
  auto loaded = LoadPacing(*db);
  if (!loaded.warning.empty()) std::fprintf(stderr, "%s\n", loaded.warning.c_str());
  return loaded;
}

void SendRun::Install(App& app) {
  app.HandleRunCommand("send", [this](Msg& M) { (*this)(M); });
  app.HandleCommand("stop", [this](Msg&) { Stop(); });
  app.HandleRunCommand("test_send", [this](Msg& M) { TestSend(M); });
  app.OnShutdown([this] { Stop(); });
  // A page opened during a run shows at once how far it has come.
  app.OnConnect([this](Msg& M) {
    auto progress = LatestProgress();
    if (progress.is_null()) return;
    if (!M.Extra.is_object()) M.Extra = Json::object();
    M.Extra["progress"] = std::move(progress);
  });
  app.HandleCommand("get_settings", [this](Msg& M) {
    auto loaded = loadPacing();
    auto lock = M.Lock();
    M.Status = "settings";
    M.Message = loaded.warning;
    M.Extra = Json{{"settings", loaded.pacing.ToJson()}};
    M.Notify();
  });
  app.HandleCommand("save_settings", [this](Msg& M) {
    Json changes;
    {
      auto lock = M.Lock();
      changes = std::exchange(M.Settings, nullptr);
    }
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
    M.Status = "settings";
    M.Message = "Pengaturan disimpan";
    M.Extra = Json{{"settings", pacing->ToJson()}};
    M.Notify();
  });
  if (!options_.journal) return;
  app.HandleRunCommand("resume", [this](Msg& M) { Resume(M); });
  app.HandleRunCommand("resolve_uncertain", [this](Msg& M) { ResolveUncertain(M); });
  app.OnConnect([this](Msg& M) {
    auto notice = InterruptedNotice();
    if (notice.is_null()) return;
    if (!M.Extra.is_object()) M.Extra = Json::object();
    M.Extra["interrupted"] = std::move(notice);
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
                      {"sent_whatsapp", r.sentWhatsapp}});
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

void SendRun::step(RunStep s, int position) {
  if (options_.onStep) options_.onStep(s, position);
}

SendRun::RowOutcome SendRun::sendRow(Msg& M, const RowMessage& row, const std::string& sendID) {
  // The line names the row by its cells as they are; the page gets them escaped.
  auto outcome = [&row](std::string status, const std::optional<std::string>& failure,
                        std::optional<std::string> trouble = std::nullopt) {
    auto line = [&](auto text) {
      return fmt::format("Mengirim {} ke {} {}", text(row.type), text(row.recipient),
                         failure ? "gagal : " + text(*failure) : std::string("berhasil"));
    };
    return RowOutcome{std::move(status), line([](const std::string& s) { return s; }),
                      line([](const std::string& s) { return HtmlEscape(s); }), std::move(trouble)};
  };
  zindle::Status sent = zindle::Ok();
  try {
    if (row.type == "email") {
      std::optional<Token> token;
      std::optional<Gmail> sender;
      {
        auto lock = M.Lock();
        token = M.Token;
        sender = M.Gmail;
      }
      // Without a sign-in there is nothing to renew: the Gmail layer would only say so in its own
      // words.
      if (!SignedInToGoogle(token, sender)) return outcome("error", kGoogleSignedOut);
      sent = senders_.email(row, token, *sender, sendID);
    } else if (IsWhatsappType(row.type)) {
      sent = senders_.whatsapp(row, sendID);
    } else {
      return outcome("error", fmt::format("saat ini tipe {} tidak didukung, tipe yang didukung hanya email, "
                                          "whatsapp dan whatsapp.group",
                                          row.type));
    }
  } catch (const std::exception& e) {
    // A row that breaks its sender is that row's failure; the run and the page's busy button must
    // still reach "finished".
    sent = zindle::Error(e.what());
  }
  if (!sent) return outcome("error", RowFailure(sent.error()), TroubleReason(sent.error(), row.type));
  return outcome("sending", std::nullopt);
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

void SendRun::Tally::Add(std::string_view group, journal::RowState state) {
  using journal::RowState;
  Channel& ch = group == "email" ? email : whatsapp;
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

Json SendRun::progressJson(std::int64_t runID, int total, const Tally& tally, int position,
                           std::string_view type, const std::string& recipient, int whatsappLeft) const {
  // Only the pauses are counted: they are most of a run's time, and known before it starts.
  const double eta = std::ceil(whatsappLeft * MeanPauseSeconds(pacing_));
  return Json{{"run_id", runID},
              {"position", position},
              {"total", total},
              {"done", tally.Done()},
              {"sent", tally.sent},
              {"failed", tally.failed},
              {"skipped", tally.skipped},
              {"eta_seconds", static_cast<std::int64_t>(eta)},
              {"channel", channelGroup(type)},
              {"recipient", recipient}};
}

void SendRun::report(Msg& M, std::string status, std::string message, Json progress) {
  auto lock = M.Lock();
  {
    std::lock_guard p(progressMu_);
    latestProgress_ = progress;
  }
  // A row that starts has no line of its own yet: after its record the message is again the last
  // row's line, the one a page that connects meanwhile is greeted with.
  const bool starting = status == "progress";
  std::string lastLine = starting ? std::exchange(M.Message, std::move(message)) : std::string();
  if (!starting) M.Message = std::move(message);
  M.Status = std::move(status);
  M.Extra = Json{{"progress", std::move(progress)}};
  M.Notify();
  if (starting) M.Message = std::move(lastLine);
}

void SendRun::operator()(Msg& M) {
  {
    std::lock_guard lock(stopMu_);
    stopRequested_ = false;
  }
  pacing_ = loadPacing().pacing;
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
    r.cells = FirstFiveCells(rows[i]);
    const RowMessage row = NormalizedRow(r.cells);
    r.channel = row.type;
    r.recipient = row.recipient;
    if (options_.journal) {
      r.hash = journal::CellsHash(r.cells);
      if (IsSupportedType(row.type) && senders_.newID) r.sendID = senders_.newID(row.type);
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
  pacing_ = loadPacing().pacing;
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
  pacing_ = loadPacing().pacing;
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

void SendRun::TestSend(Msg& M) {
  std::int64_t position = 0;
  std::vector<Json> cells;
  std::size_t count = 0;
  std::optional<Token> token;
  std::optional<Gmail> sender;
  {
    auto lock = M.Lock();
    position = std::exchange(M.TestRow, 0);
    if (M.Sheet) count = M.Sheet->Values.size();
    if (position >= 1 && static_cast<std::size_t>(position) <= count) {
      cells = FirstFiveCells(M.Sheet->Values[static_cast<std::size_t>(position) - 1]);
    }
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
  RowMessage row = NormalizedRow(cells);
  const std::string lead = fmt::format("Pesan uji baris {}", position);
  if (!IsSupportedType(row.type)) {
    return finishWithError(M,
                           fmt::format("{} tidak dikirim : tipe {} tidak didukung, tipe yang didukung hanya "
                                       "email, whatsapp dan whatsapp.group",
                                       lead, HtmlEscape(row.type)));
  }
  zindle::Status sent = zindle::Ok();
  try {
    if (row.type == "email") {
      if (!SignedInToGoogle(token, sender)) {
        return finishWithError(M, lead + " tidak dikirim : belum masuk ke akun Google");
      }
      row.recipient = sender->Email;
      sent = senders_.email(row, token, *sender, "");
    } else {
      row.recipient = senders_.ownWhatsapp ? senders_.ownWhatsapp() : "";
      if (row.recipient.empty()) return finishWithError(M, lead + " tidak dikirim : WhatsApp belum tertaut");
      // The own number is a person, whatever the row was addressed to.
      if (row.type == "whatsapp.group") row.type = "whatsapp";
      sent = senders_.whatsapp(row, "");
    }
  } catch (const std::exception& e) {
    sent = zindle::Error(e.what());
  }
  if (!sent) {
    return finishWithError(M, fmt::format("{} ke {} gagal : {}", lead, HtmlEscape(row.recipient),
                                          HtmlEscape(RowFailure(sent.error()))));
  }
  auto lock = M.Lock();
  M.Status = "test_sent";
  M.Message = fmt::format("{} terkirim ke {}", lead, row.recipient);
  M.Extra =
      Json{{"test_send", {{"row", position}, {"channel", channelGroup(row.type)}, {"to", row.recipient}}}};
  M.IsProcessing = false;
  M.Notify();
}

void SendRun::walk(Msg& M, std::int64_t runID, std::vector<journal::RowRecord> rows, int total, bool fresh) {
  using journal::RowState;
  const auto& jr = options_.journal;
  bool wasStopped = false;
  StopCause cause;
  DayCount today;
  Tally tally;
  if (!fresh && jr) {
    // The rows earlier walks of this run finished count as done from the start.
    auto all = jr->Rows(runID);
    if (!all) return finishWithError(M, "Gagal membaca jurnal pengiriman : " + all.error().Message());
    for (const auto& r : *all) tally.Add(channelGroup(NormalizedRow(r.cells).type), r.state);
  }
  // The pauses still ahead: one before each WhatsApp row this walk sends.
  int whatsappLeft = 0;
  for (const auto& r : rows) {
    if (r.state != RowState::Pending && r.state != RowState::Sending) continue;
    const auto type = NormalizedRow(r.cells).type;
    if (IsWhatsappType(type)) ++whatsappLeft;
  }
  for (auto& r : rows) {
    if (r.state == RowState::Sent || r.state == RowState::Failed || r.state == RowState::Uncertain) continue;
    const RowMessage row = NormalizedRow(r.cells);
    auto progress = [&] {
      return progressJson(runID, total, tally, r.position, row.type, row.recipient, whatsappLeft);
    };
    if (r.state == RowState::Skipped) {
      if (!fresh) continue;
      tally.Add(channelGroup(row.type), RowState::Skipped);
      report(M, "skipped",
             fmt::format("Mengirim {} ke {} dilewati : sudah pernah dikirim", HtmlEscape(row.type),
                         HtmlEscape(row.recipient)),
             progress());
      continue;
    }
    if (r.state == RowState::Sending && row.type == "email") {
      // It may have left before the interruption, and Gmail cannot tell: the user decides.
      if (auto st = jr->MarkOutcome(runID, r.position, RowState::Uncertain, ""); !st) {
        return finishWithError(M, "Gagal menulis jurnal pengiriman : " + st.error().Message());
      }
      report(M, "error",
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
    if (IsSupportedType(row.type)) {
      auto over = overLimit(today, row.type);
      if (!over) return finishWithError(M, "Gagal membaca jurnal pengiriman : " + over.error().Message());
      if (*over) {
        wasStopped = true;
        cause = std::move(**over);
        break;
      }
    }
    // The row is under way from here: during its pause the page shows it as the one being sent.
    report(M, "progress", "", progress());
    if (IsWhatsappType(row.type)) {
      const double unit = pacing_.jitterSeconds <= 0 ? 0
                          : options_.random          ? options_.random()
                                                     : std::uniform_real_distribution<double>(0, 1)(engine_);
      if (!pause(PauseFor(pacing_, unit))) {
        wasStopped = true;
        break;
      }
      --whatsappLeft;
    }
    step(RunStep::BeforeJournal, r.position);
    if (jr && IsSupportedType(row.type)) {
      if (auto st = jr->MarkSending(runID, r.position); !st) {
        // Without the record the row could go out twice after an interruption: it does not go.
        return finishWithError(M, "Gagal menulis jurnal pengiriman : " + st.error().Message());
      }
    }
    step(RunStep::AfterJournal, r.position);
    auto outcome = sendRow(M, row, r.sendID);
    step(RunStep::AfterSend, r.position);
    const bool ok = outcome.status == "sending";
    if (jr) {
      const std::string error = ok ? "" : outcome.message;
      if (auto st = jr->MarkOutcome(runID, r.position, ok ? RowState::Sent : RowState::Failed, error); !st) {
        return finishWithError(M, "Gagal menulis jurnal pengiriman : " + st.error().Message());
      }
    }
    step(RunStep::AfterOutcome, r.position);
    if (ok) ++(row.type == "email" ? today.email : today.whatsapp);
    tally.Add(channelGroup(row.type), ok ? RowState::Sent : RowState::Failed);
    report(M, std::move(outcome.status), std::move(outcome.html), progress());
    if (outcome.trouble && pacing_.stopOnTrouble) {
      // The service refuses this account for now: every further row would fail the same way.
      wasStopped = true;
      cause = StopCause{"trouble", std::string(channelGroup(row.type)), std::move(*outcome.trouble), 0};
      break;
    }
  }
  finish(M, runID, wasStopped, tally, total, cause);
}

zindle::Result<std::optional<SendRun::StopCause>> SendRun::overLimit(DayCount& day, std::string_view type) {
  const bool email = type == "email";
  const std::int64_t limit = email ? pacing_.dailyLimitEmail : pacing_.dailyLimitWhatsapp;
  if (limit <= 0) return std::optional<StopCause>();
  // A run that goes past midnight starts the next day's count there.
  const auto midnight = LocalMidnight(options_.clock->WallNow());
  if (midnight != day.midnight) {
    day = DayCount{midnight, 0, 0};
    if (options_.journal) {
      // This run's rows sent so far today are in the journal already.
      ZTRY(day.email, options_.journal->SentSince("email", midnight));
      ZTRY(day.whatsapp, options_.journal->SentSince("whatsapp", midnight));
    }
  }
  if ((email ? day.email : day.whatsapp) < limit) return std::optional<StopCause>();
  return std::optional<StopCause>(StopCause{
      "daily_limit", std::string(channelGroup(type)),
      fmt::format("batas harian {} {} pesan tercapai", email ? "email" : "WhatsApp", limit), limit});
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
  M.Status = "finished";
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
  M.Extra = Json::object();
  M.Extra["summary"] =
      Json{{"run_id", runID},
           {"total", total},
           {"sent", tally.sent},
           {"failed", tally.failed},
           {"skipped", tally.skipped},
           {"left", total - tally.Done()},
           {"channels",
            {{"email", {{"sent", tally.email.sent}, {"failed", tally.email.failed}}},
             {"whatsapp", {{"sent", tally.whatsapp.sent}, {"failed", tally.whatsapp.failed}}}}}};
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
  M.Status = "error";
  M.Message = std::move(text);
  M.IsProcessing = false;
  M.Notify();
}

}  // namespace quillmate
