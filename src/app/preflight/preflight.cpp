/*
 * Walks the rows of a sheet as a send would, collects what is wrong with each, and turns that into
 * counts, a time estimate, JSON and an Indonesian summary. Preflight copies the rows out of the
 * Msg, wraps the progress and stop callbacks and calls CheckRows, which runs one Checker. The
 * Checker fills each row and hands it to its channel's check, then lets the checks finish, asks
 * the journal about earlier sends and counts last. An early stop skips the journal but still gives
 * a counted result.
 */
#include "app/preflight/preflight.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>

#include "app/util.h"

namespace quillmate {
namespace {

// Every row's findings, kept for all rows while the check goes; only those with something to say
// reach the result.
struct RowState {
  PreflightRow row;
  const Channel* channel = nullptr;
};

// Good for one Run: nothing resets the counts, and finish() moves the rows out. The channel checks
// receive it as their CheckHost and report into the same states_ and res_ that the row loop fills.
class Checker final : public CheckHost {
 public:
  Checker(const std::vector<std::vector<Json>>& rows, const PreflightEnv& env,
          const std::optional<HeadingRow>& headings)
      : rows_(rows), env_(env), filler_(headings), headingRow_(headings.has_value()) {}

  PreflightResult Run() {
    res_.total = static_cast<int>(rows_.size());
    // Sized before any check runs, so a reference from Row() stays valid throughout and an index
    // means the same row in rows_, states_ and records_.
    states_.resize(rows_.size());
    records_.resize(rows_.size());
    static const Channels none;
    const Channels& channels = env_.channels ? *env_.channels : none;
    const SendContext session = env_.session ? env_.session() : SendContext{};
    for (const auto& c : channels.All()) {
      res_.channelRows[std::string(c->Name())] = 0;
      checks_.emplace_back(c.get(), c->NewCheck(session));
    }
    lastProgress_ = std::chrono::steady_clock::now();
    Progress({"rows", 0, res_.total});
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (Stopped()) {
        res_.stopped = true;
        break;
      }
      checkRow(channels, i);
      ++checked_;
      maybeProgress();
    }
    // Two columns with one heading: the leftmost fills the placeholders, which may not be what
    // the user meant. Said only when some row uses placeholders (the headings were read).
    if (headingRow_) res_.warnings = filler_.Warnings();
    // Taken before the loop because a check may call Stop() while it finishes; the checks after it
    // are still told only whether the row loop was cut short.
    const bool stoppedInRows = res_.stopped;
    for (auto& [channel, check] : checks_) check->Finish(*this, stoppedInRows);
    if (!res_.stopped) alreadySent();
    finish();
    return std::move(res_);
  }

  PreflightRow& Row(std::size_t index) override { return states_[index].row; }
  // Each path is inspected once per check, however many rows attach it. The returned reference
  // survives later insertions, as an unordered_map does not move its elements when it rehashes.
  const FileInfo& File(const std::string& path) override {
    auto it = files_.find(path);
    if (it == files_.end()) it = files_.emplace(path, InspectFile(path)).first;
    return it->second;
  }
  void SheetProblem(std::string text) override { res_.sheetProblems.push_back(std::move(text)); }
  void LookupFailed(std::string why) override { res_.lookupError = std::move(why); }
  void DistinctRecipients(int n) override { res_.distinctNumbers += n; }
  void Progress(const PreflightProgress& p) override {
    if (env_.progress) env_.progress(p);
    lastProgress_ = std::chrono::steady_clock::now();
    lastProgressRow_ = checked_;
  }
  bool Stopped() override { return env_.stopped && env_.stopped(); }
  void Stop() override { res_.stopped = true; }

 private:
  // Both limits must be passed: with 100 rows and 200 ms, 100 rows done in 50 ms report nothing
  // yet, and the next row looks at the clock again. A progressRows of 0 or less counts as 1.
  // Progress() restarts both limits, whoever calls it.
  void maybeProgress() {
    if (checked_ - lastProgressRow_ < std::max(env_.progressRows, 1)) return;
    if (std::chrono::steady_clock::now() - lastProgress_ < env_.progressInterval) return;
    Progress({"rows", checked_, res_.total});
  }

  void checkRow(const Channels& channels, std::size_t i) {
    auto& rec = records_[i];
    rec.position = static_cast<int>(i) + 1;
    rec.cells = FirstFiveCells(rows_[i]);
    RowMessage row = channels.Normalize(rec.cells);
    rec.channel = row.type;
    rec.recipient = row.recipient;

    auto& st = states_[i];
    st.row.position = rec.position;
    st.row.channel = row.type;
    st.row.recipient = row.recipient;
    st.channel = channels.Find(row.type);
    // The row as it would leave, filled from its cells; a row that cannot be filled would fail
    // before anything is sent.
    if (auto filled = filler_.Fill(row, rows_[i], st.channel, rec.position)) {
      // alreadySent() hashes these cells, so they must hold the filled text: rows sharing one
      // template differ only in what it became.
      rec.cells = FilledCells(rows_[i], *filled);
      row = std::move(*filled);
    } else {
      // The row is not given up here. It goes on with its unfilled text, so its channel can report
      // further problems in the same check.
      st.row.problems.push_back(filled.error().Message());
      // Its attachment names are not known: they are not looked for.
      if (HasTemplate(row.attachments)) row.attachments.clear();
    }
    // Such a row counts as a problem but belongs to no channel's count, and no channel check sees
    // it.
    if (st.channel == nullptr) {
      std::string text = fmt::format("tipe \"{}\" tidak didukung, tipe yang didukung hanya {}", row.type,
                                     channels.TypesText());
      const auto trimmed = TrimBlanks(row.type);
      if (trimmed != row.type && channels.Find(trimmed) != nullptr) text += " (hapus spasi di sekitar tipe)";
      st.row.problems.push_back(std::move(text));
      return;
    }
    ++res_.channelRows[std::string(st.channel->Name())];
    if (st.channel->Paced()) ++res_.pacedRows;
    for (auto& [channel, check] : checks_) {
      if (channel == st.channel) check->Row(i, row, rows_[i], *this);
    }
  }

  void alreadySent() {
    if (!env_.journal || records_.empty()) return;
    // The same recipient and cell hash the run asks about.
    for (auto& r : records_) r.hash = journal::CellsHash(r.cells);
    // A journal that cannot be read is a problem of the sheet, not of its rows: none is marked as
    // sent and their counts do not change.
    auto sent = env_.journal->AlreadySent(records_);
    if (!sent) {
      res_.sheetProblems.push_back("Gagal membaca jurnal pengiriman : " + sent.error().Message());
      return;
    }
    for (std::size_t i = 0; i < sent->size() && i < states_.size(); ++i) {
      if (!(*sent)[i]) continue;
      states_[i].row.alreadySent = true;
      states_[i].row.notes.emplace_back(
          "sudah pernah dikirim ke penerima yang sama pada pengiriman sebelumnya");
    }
  }

  // Counts only the first checked_ rows, so after an early stop ok, problems and unchecked add up
  // to less than total. It must run last, because the checks and the journal may add to a row
  // until then and the rows worth showing are moved out of states_.
  void finish() {
    const Pacer pacer(env_.pacing ? env_.pacing() : Pacing{});
    int pacedNew = 0;
    for (int i = 0; i < checked_; ++i) {
      auto& st = states_[static_cast<std::size_t>(i)];
      if (st.row.alreadySent) ++res_.alreadySent;
      // Rows with problems stay in both estimates. Of 10 paced rows, 2 with problems and 3 others
      // already sent, pacedRows is 10 and pacedNew is 7.
      if (st.channel != nullptr && st.channel->Paced() && !st.row.alreadySent) ++pacedNew;
      // A problem outranks unchecked, so a row with both is counted once, under problems.
      if (!st.row.problems.empty()) {
        ++res_.problems;
      } else if (st.row.unchecked) {
        ++res_.unchecked;
      } else {
        ++res_.ok;
      }
      if (!st.row.problems.empty() || !st.row.notes.empty()) res_.rows.push_back(std::move(st.row));
    }
    const std::optional<SendWindow> window =
        env_.channels ? env_.channels->PacedWindow(pacer.Settings()) : std::nullopt;
    // Read once, so the two estimates start at the same moment and differ only by their number of
    // rows.
    const auto now = env_.now ? env_.now() : std::chrono::system_clock::now();
    res_.expectedSeconds = Pacer::EstimateSeconds(res_.pacedRows, pacer.MeanPauseSeconds(), window, now);
    res_.expectedSecondsNew = Pacer::EstimateSeconds(pacedNew, pacer.MeanPauseSeconds(), window, now);
  }

  const std::vector<std::vector<Json>>& rows_;
  const PreflightEnv& env_;
  PreflightResult res_;
  std::vector<RowState> states_;
  std::vector<journal::RowRecord> records_;
  std::vector<std::pair<const Channel*, std::unique_ptr<ChannelCheck>>> checks_;
  int checked_ = 0;
  int lastProgressRow_ = 0;
  std::chrono::steady_clock::time_point lastProgress_;
  std::unordered_map<std::string, FileInfo> files_;
  RowFiller filler_;
  bool headingRow_ = false;
};

}  // namespace

int PreflightResult::RowsOf(std::string_view channel) const {
  auto it = channelRows.find(channel);
  return it == channelRows.end() ? 0 : it->second;
}

// Negative input counts as 0. Taking off 1e-9 before rounding up keeps floating-point noise from
// adding a second: 30.0000000001 stays 30, while 30.2 becomes 31.
std::string DurationText(double seconds) {
  const auto total = static_cast<std::int64_t>(std::ceil(std::max(seconds, 0.0) - 1e-9));
  if (total >= 3600) {
    // From an hour up, seconds are rounded up into minutes: 3601 gives 61 minutes, "1 jam 1
    // menit", and 7199 gives 120, "2 jam".
    const auto minutes = (total + 59) / 60;
    const auto h = minutes / 60, m = minutes % 60;
    return m == 0 ? fmt::format("{} jam", h) : fmt::format("{} jam {} menit", h, m);
  }
  const auto m = total / 60, s = total % 60;
  if (m == 0) return fmt::format("{} detik", s);
  return s == 0 ? fmt::format("{} menit", m) : fmt::format("{} menit {} detik", m, s);
}

Json PreflightResult::ToJson() const {
  Json list = Json::array();
  for (const auto& r : rows) {
    list.push_back({{"position", r.position},
                    {"channel", r.channel},
                    {"recipient", r.recipient},
                    {"problems", r.problems},
                    {"notes", r.notes},
                    {"unchecked", r.unchecked},
                    {"already_sent", r.alreadySent}});
  }
  Json out{{"total", total},
           {"ok", ok},
           {"problems", problems},
           {"already_sent", alreadySent},
           {"unchecked", unchecked},
           {"distinct_numbers", distinctNumbers},
           {"expected_seconds", expectedSeconds},
           {"expected_seconds_new", expectedSecondsNew},
           {"lookup_error", lookupError},
           {"stopped", stopped},
           {"sheet_problems", sheetProblems},
           {"rows", std::move(list)}};
  if (!warnings.empty()) out["warnings"] = warnings;
  for (const auto& [name, count] : channelRows) out[name + "_rows"] = count;
  return out;
}

std::string PreflightResult::Summary() const {
  std::string s =
      fmt::format("{} : {} baris, {} siap, {} bermasalah",
                  stopped ? "Pemeriksaan dihentikan" : "Pemeriksaan selesai", total, ok, problems);
  if (unchecked > 0) s += fmt::format(", {} belum dapat diperiksa", unchecked);
  if (alreadySent > 0) s += fmt::format(", {} sudah pernah dikirim", alreadySent);
  s += ".";
  if (pacedRows > 0) {
    s += " Perkiraan waktu kirim " + DurationText(expectedSeconds);
    // The second duration appears only when it tells something new: 30 and 21 seconds give "30
    // detik (21 detik tanpa baris yang sudah pernah dikirim)", two equal ones just the first.
    if (alreadySent > 0 && expectedSecondsNew != expectedSeconds) {
      s += " (" + DurationText(expectedSecondsNew) + " tanpa baris yang sudah pernah dikirim)";
    }
    s += ".";
  }
  for (const auto& p : sheetProblems) s += " " + p + ".";
  return s;
}

PreflightResult CheckRows(const std::vector<std::vector<Json>>& rows, const PreflightEnv& env,
                          const std::optional<HeadingRow>& headings) {
  return Checker(rows, env, headings).Run();
}

Preflight::Preflight(PreflightEnv env) : env_(std::move(env)) {}

void Preflight::Install(App& app) {
  // Both callbacks hold this, so the Preflight must live for as long as the App may call them.
  app.HandleRunCommand("preflight", [this](Msg& M) { (*this)(M); });
  app.OnShutdown([this] { Stop(); });
}

// Raises the flag and returns without waiting; the check ends when it next asks stopped().
void Preflight::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
}

bool Preflight::stopped() {
  std::lock_guard lock(mu_);
  return stop_;
}

void Preflight::operator()(Msg& M) {
  {
    std::lock_guard lock(mu_);
    // A flag left over from an earlier stop would end this check at its first row.
    stop_ = false;
  }
  // Locks M itself, so it is called only where this function holds no lock on M.
  const auto fail = [&M](std::string text) {
    auto lock = M.Lock();
    M.Status = status::Error;
    M.Message = std::move(text);
    M.IsProcessing = false;
    M.Notify();
  };
  // The rows as they stand now: a fetch meanwhile replaces the record's rows, not these.
  std::vector<std::vector<Json>> rows;
  std::optional<HeadingRow> headings;
  bool chosen = false;
  {
    auto lock = M.Lock();
    headings = M.Headings;
    if (M.Sheet) {
      rows = M.Sheet->Values;
      chosen = !M.Sheet->ID.empty() || !M.Sheet->File.empty();
    }
  }
  if (rows.empty()) {
    return fail(chosen ? "Spreadsheet kosong atau belum diambil : tidak ada baris untuk diperiksa"
                       : "Belum ada spreadsheet yang dipilih : pilih dan ambil spreadsheet dulu");
  }

  // A copy for this check alone: wrapping the callbacks in env_ itself would add a layer with
  // every command.
  PreflightEnv env = env_;
  env.progress = [&M, next = env_.progress](const PreflightProgress& p) {
    {
      auto lock = M.Lock();
      M.Status = status::PreflightProgress;
      M.Message = p.step == "whatsapp" ? fmt::format("Memeriksa nomor WhatsApp {} dari {}", p.done, p.total)
                                       : fmt::format("Memeriksa baris {} dari {}", p.done, p.total);
      M.Extra = Json{{"preflight_progress", {{"step", p.step}, {"done", p.done}, {"total", p.total}}}};
      M.Notify();
    }
    // Called after the lock's scope has ended, so this callback may lock M itself.
    if (next) next(p);
  };
  env.stopped = [this, next = env_.stopped] { return stopped() || (next && next()); };

  PreflightResult result;
  try {
    result = CheckRows(rows, env, headings);
  } catch (const std::exception& e) {
    // Without this an exception would skip the last record and leave IsProcessing uncleared.
    return fail(std::string("Pemeriksaan gagal : ") + e.what());
  }
  // Also reached after an early stop. The result and the cleared IsProcessing go out in one
  // record, under one lock.
  auto lock = M.Lock();
  M.Status = status::Preflight;
  M.Message = result.Summary();
  M.Extra = Json{{"preflight", result.ToJson()}};
  M.IsProcessing = false;
  M.Notify();
}

}  // namespace quillmate
