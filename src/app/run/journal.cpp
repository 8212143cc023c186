/*
 * Keeps a lasting record of send runs in SQLite: each run, its rows with their states, and the
 * receipts that come back for them. StartRun writes a run with its rows, MarkSending and
 * MarkOutcome move a row from state to state, and EndRun or ReopenRun set the state of the run
 * itself. ApplyReceipts ties receipts to rows by send ID and answers with the changed rows and new
 * totals. It keeps those totals in counts_ under countsMu_, and a change of a row's state drops
 * its run's entry. Migrate creates the tables, so it has to succeed before the other methods can
 * work.
 */
#include "app/run/journal.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <set>

namespace quillmate::journal {

namespace {

using zindle::sqlite::AsInt64;
using zindle::sqlite::AsText;
using zindle::sqlite::Value;

// An ended_at of 0 means the run has not ended; ReopenRun puts it back to 0. The index covers the
// three equality tests of AlreadySent, which searches the rows of all runs.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS send_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sheet_id TEXT NOT NULL,
  sheet_range TEXT NOT NULL,
  sheet_file TEXT NOT NULL,
  total INTEGER NOT NULL,
  state TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS send_rows (
  run_id INTEGER NOT NULL REFERENCES send_runs (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  cells TEXT NOT NULL,
  cells_hash TEXT NOT NULL,
  channel TEXT NOT NULL,
  recipient TEXT NOT NULL,
  state TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  send_id TEXT NOT NULL,
  PRIMARY KEY (run_id, position)
);
CREATE INDEX IF NOT EXISTS send_rows_by_content ON send_rows (recipient, cells_hash, state);
)";

// Receipts came later than the journal's first tables: their own step, on any database.
constexpr std::string_view kReceiptsSchema = R"(
CREATE TABLE IF NOT EXISTS send_receipts (
  send_id TEXT NOT NULL,
  device TEXT NOT NULL,
  kind TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (send_id, device, kind)
);
CREATE INDEX IF NOT EXISTS send_rows_by_send_id ON send_rows (send_id);
)";

// The reverse of Name for the texts stored in send_rows.state. Text it does not know reads as
// Pending, so a new state has to be added both here and in Name.
RowState parseState(std::string_view s) {
  if (s == "sending") return RowState::Sending;
  if (s == "sent") return RowState::Sent;
  if (s == "failed") return RowState::Failed;
  if (s == "uncertain") return RowState::Uncertain;
  if (s == "skipped") return RowState::Skipped;
  return RowState::Pending;
}

// runOf reads these columns by index, 0 to 12, and the trailing comma lets countColumns_ follow as
// 13 to 15; a column added or moved here shifts the indexes there. A row in 'sending' counts as
// pending. The last column is NULL once no row is pending or sending.
constexpr std::string_view kRunColumns =
    "r.id, r.sheet_id, r.sheet_range, r.sheet_file, r.total, r.state, r.started_at, r.ended_at, "
    "(SELECT COUNT(*) FROM send_rows w WHERE w.run_id = r.id AND w.state = 'sent'), "
    "(SELECT COUNT(*) FROM send_rows w WHERE w.run_id = r.id AND w.state = 'failed'), "
    "(SELECT COUNT(*) FROM send_rows w WHERE w.run_id = r.id AND w.state = 'uncertain'), "
    "(SELECT COUNT(*) FROM send_rows w WHERE w.run_id = r.id AND w.state IN ('pending', 'sending')), "
    "(SELECT MIN(position) FROM send_rows w WHERE w.run_id = r.id AND w.state IN ('pending', 'sending')), ";

// The receipt counts of run `r`: delivered, read, and left from a channel with receipts, whose
// types the test in place of "{}" names.
constexpr std::string_view kCountColumns =
    "(SELECT COUNT(DISTINCT w.position) FROM send_rows w JOIN send_receipts c ON c.send_id = w.send_id "
    "WHERE w.run_id = r.id), "
    "(SELECT COUNT(DISTINCT w.position) FROM send_rows w JOIN send_receipts c ON c.send_id = w.send_id "
    "WHERE w.run_id = r.id AND c.kind IN ('read', 'played')), "
    "(SELECT COUNT(*) FROM send_rows w WHERE w.run_id = r.id AND {} AND (w.state = 'sent' "
    "OR EXISTS (SELECT 1 FROM send_receipts c WHERE c.send_id = w.send_id)))";

// One row's receipts, by its send ID.
constexpr std::string_view kRowReceipts =
    "SELECT MIN(at), MIN(CASE WHEN kind IN ('read', 'played') THEN at END), "
    "MIN(CASE WHEN kind = 'played' THEN at END), COUNT(DISTINCT device), "
    "COUNT(DISTINCT CASE WHEN kind IN ('read', 'played') THEN device END) "
    "FROM send_receipts WHERE send_id = ?";

// "?,?,?" for `n` > 0 values.
std::string marks(std::size_t n) {
  // For n = 3 this makes five commas and turns those at 0, 2 and 4 into marks. With n = 0 the
  // unsigned length would wrap around to a huge number, so callers test for an empty list first.
  std::string out(n * 2 - 1, ',');
  for (std::size_t i = 0; i < out.size(); i += 2) out[i] = '?';
  return out;
}

// A row's receipts from the five columns of kRowReceipts, starting at column `from`.
Delivery deliveryOf(int position, const zindle::sqlite::Row& row, std::size_t from = 0) {
  Delivery d;
  d.position = position;
  d.deliveredAt = AsInt64(row[from]);
  // A played receipt counts as read too: if the only one is 'played' at 50, both readAt and
  // playedAt are 50. Each time is the earliest among the devices.
  d.readAt = AsInt64(row[from + 1]);
  d.playedAt = AsInt64(row[from + 2]);
  d.deliveredDevices = static_cast<int>(AsInt64(row[from + 3]));
  d.readDevices = static_cast<int>(AsInt64(row[from + 4]));
  return d;
}

RunRecord runOf(const zindle::sqlite::Row& row) {
  RunRecord r;
  r.id = AsInt64(row[0]);
  r.sheetID = AsText(row[1]);
  r.range = AsText(row[2]);
  r.file = AsText(row[3]);
  r.total = static_cast<int>(AsInt64(row[4]));
  r.state = AsText(row[5]);
  r.startedAt = AsInt64(row[6]);
  r.endedAt = AsInt64(row[7]);
  r.sent = static_cast<int>(AsInt64(row[8]));
  r.failed = static_cast<int>(AsInt64(row[9]));
  r.uncertain = static_cast<int>(AsInt64(row[10]));
  r.pending = static_cast<int>(AsInt64(row[11]));
  // With no row pending or sending the next row is one past the end: 11 for a run of 10. Otherwise
  // it is the lowest such position, even if later rows are already done.
  r.nextRow = zindle::sqlite::IsNull(row[12]) ? r.total + 1 : static_cast<int>(AsInt64(row[12]));
  r.delivered = static_cast<int>(AsInt64(row[13]));
  r.read = static_cast<int>(AsInt64(row[14]));
  r.sentWithReceipts = static_cast<int>(AsInt64(row[15]));
  return r;
}

}  // namespace

// These texts are stored in the database and also written out in the SQL of this file ('sent',
// 'failed', 'pending', ...), so changing one means changing those queries and the rows already
// stored.
std::string_view Name(RowState s) {
  switch (s) {
    case RowState::Pending:
      return "pending";
    case RowState::Sending:
      return "sending";
    case RowState::Sent:
      return "sent";
    case RowState::Failed:
      return "failed";
    case RowState::Uncertain:
      return "uncertain";
    case RowState::Skipped:
      return "skipped";
  }
  return "pending";
}

// Hashes exactly five cells: missing ones count as "" and those after the fifth are ignored. So
// ["a","b"] and ["a","b","","",""] hash alike, while the number 5 and the text "5" differ.
// AlreadySent compares this value with stored rows, so any change to the cells or their JSON form
// stops older rows from matching.
std::string CellsHash(const std::vector<Json>& cells) {
  Json five = Json::array();
  for (std::size_t i = 0; i < 5; ++i) five.push_back(i < cells.size() ? cells[i] : Json(""));
  // With the replace handler, invalid UTF-8 becomes the replacement character; the default handler
  // would throw.
  const std::string text = five.dump(-1, ' ', false, Json::error_handler_t::replace);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Two digits for each byte, so 10 gives "0a" and the whole digest 64 characters.
  return fmt::format("{:02x}", fmt::join(digest, ""));
}

// Unix time in whole seconds, the unit of the started_at, ended_at and updated_at columns. Without
// a clock the system's is used.
std::int64_t Journal::now() const {
  const auto t = clock_ ? clock_->WallNow() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Asks for the database anew on each call instead of keeping it, so a database that is not open
// becomes an error of that one call.
zindle::Result<zindle::sqlite::DBPtr> Journal::handle() const {
  auto db = db_ ? db_() : nullptr;
  if (!db) return zindle::Error("the send journal's database is not open");
  return db;
}

zindle::Status Journal::Migrate() {
  ZTRY(auto db, handle());
  // The main tables go first: the receipts step also creates an index on send_rows. Both scripts
  // use IF NOT EXISTS, so running them again is harmless.
  ZTRY_STATUS(db->ExecScript(kSchema));
  return db->ExecScript(kReceiptsSchema);
}

Journal::Journal(std::function<zindle::sqlite::DBPtr()> db, std::shared_ptr<zindle::Clock> clock,
                 std::vector<std::string> receiptTypes)
    : db_(std::move(db)), clock_(std::move(clock)), receiptTypes_(std::move(receiptTypes)) {
  // "0" is false in SQL, so without receipt types the third count is always 0. With two types the
  // test becomes "w.channel IN (?,?)", and each query using countColumns_ must bind the types at
  // that place.
  std::string receiptChannel = "0";
  if (!receiptTypes_.empty()) {
    receiptChannel = "w.channel IN (" + marks(receiptTypes_.size()) + ")";
  }
  countColumns_ = fmt::format(kCountColumns, receiptChannel);
}

// Takes countsMu_ itself, so it must not be called with that lock held; ApplyReceipts, which holds
// it, erases entries directly.
void Journal::forgetCounts(std::int64_t run) {
  std::lock_guard lock(countsMu_);
  counts_.erase(run);
}

zindle::Result<Journal::Counts> Journal::readCounts(zindle::sqlite::DB& db, std::int64_t run) {
  // Values bind in the order of their marks: the receipt types stand in the SELECT list, the run
  // in the WHERE after it.
  std::vector<Value> args(receiptTypes_.begin(), receiptTypes_.end());
  args.emplace_back(run);
  ZTRY(auto rows, db.Query(fmt::format("SELECT {} FROM send_runs r WHERE r.id = ?", countColumns_), args));
  if (rows.empty()) return Counts{};
  return Counts{static_cast<int>(AsInt64(rows[0][0])), static_cast<int>(AsInt64(rows[0][1])),
                static_cast<int>(AsInt64(rows[0][2]))};
}

// Works in two passes inside one transaction: the first stores the receipts and collects the rows
// that gained one, the second reads those rows back and brings their runs' totals up to date.
// Receipts with an unknown send ID are dropped.
zindle::Result<std::vector<ReceiptChange>> Journal::ApplyReceipts(
    const std::vector<ReceiptRecord>& receipts) {
  ZTRY(auto db, handle());
  // What a send ID's receipts said before this batch.
  struct Before {
    bool delivered = false, read = false;
  };
  // A row the batch gave a new receipt, as it stood before the batch.
  struct Changed {
    std::string sendID;
    bool receipted = false;  // of a channel with receipts
    bool sent = false;       // recorded sent
    Before before;
  };
  std::map<std::string, Before> before;
  std::map<std::pair<std::int64_t, int>, Changed> changed;
  std::vector<ReceiptChange> out;
  std::lock_guard lock(countsMu_);
  auto applied = db->Transaction([&]() -> zindle::Status {
    for (const auto& r : receipts) {
      // Rows that never left have no ID; nothing may match them.
      if (r.sendID.empty()) continue;
      ZTRY(auto found,
           db->Query("SELECT run_id, position, state, channel FROM send_rows WHERE send_id = ?", {r.sendID}));
      if (found.empty()) continue;
      // Only a run counted before needs to know what the batch adds; the others are counted
      // afresh below.
      if (!before.contains(r.sendID)) {
        // Read once for each send ID, before its first insert. A later receipt of the same ID must
        // reuse this, since the table by then holds receipts of this very batch.
        Before had;
        if (std::ranges::any_of(found, [&](const auto& row) { return counts_.contains(AsInt64(row[0])); })) {
          ZTRY(auto was, db->QueryRow(kRowReceipts, {r.sendID}));
          had = {AsInt64(was[3]) > 0, AsInt64(was[4]) > 0};
        }
        before[r.sendID] = had;
      }
      ZTRY(auto inserted,
           db->ExecChanges("INSERT OR IGNORE INTO send_receipts (send_id, device, kind, at) VALUES "
                           "(?, ?, ?, ?)",
                           {r.sendID, r.device, r.kind, r.at}));
      // The key is send ID, device and kind, so a repeated receipt inserts nothing and the first
      // time stored stays. Such a row is not reported as changed on its account.
      if (inserted == 0) continue;
      for (const auto& row : found) {
        const std::string channel = AsText(row[3]);
        // try_emplace keeps the first entry, so a row that gets both 'delivered' and 'read' in one
        // batch is reported and counted once.
        changed.try_emplace(
            {AsInt64(row[0]), static_cast<int>(AsInt64(row[1]))},
            Changed{r.sendID, std::ranges::find(receiptTypes_, channel) != receiptTypes_.end(),
                    AsText(row[2]) == "sent", before[r.sendID]});
      }
    }
    // The changed rows as they now stand, and their runs' counts: those the last batch left with
    // this batch's changes added, or counted afresh for a run not counted since its rows last
    // changed state.
    bool fresh = false;
    // The map is ordered by run, then position, so a run's rows follow each other and comparing
    // with the last entry of `out` is enough to group them.
    for (const auto& [key, row] : changed) {
      const auto [run, position] = key;
      if (out.empty() || out.back().run != run) {
        out.emplace_back().run = run;
        // Decided at the run's first row and kept for its others: once counted, the run is in
        // counts_, and asking again would wrongly add the batch on top of a count that already
        // includes it.
        fresh = !counts_.contains(run);
        if (fresh) {
          ZTRY(auto counted, readCounts(*db, run));
          counts_[run] = counted;
        }
      }
      ZTRY(auto now, db->QueryRow(kRowReceipts, {row.sendID}));
      const Delivery d = deliveryOf(position, now);
      out.back().rows.push_back(d);
      if (!fresh) {
        // The row has a receipt now: its first makes it delivered, and left if it was not yet
        // recorded sent.
        auto& c = counts_[run];
        // Each test adds 0 or 1. A row without receipts that gets 'read' adds one to both
        // delivered and read; a row already delivered adds one to read only.
        c.delivered += !row.before.delivered;
        c.read += !row.before.read && d.readDevices > 0;
        // A row recorded sent is already in this total through its state, so only the first
        // receipt of a row not yet recorded sent adds to it.
        c.sentWithReceipts += row.receipted && !row.sent && !row.before.delivered;
      }
    }
    for (auto& c : out) {
      const auto& counted = counts_[c.run];
      c.delivered = counted.delivered;
      c.read = counted.read;
      c.sentWithReceipts = counted.sentWithReceipts;
    }
    return zindle::Ok();
  });
  if (!applied) {
    // The totals in memory do not go back with the transaction, so each run touched is forgotten
    // and counted afresh next time.
    for (const auto& c : out) counts_.erase(c.run);
    return std::move(applied).error();
  }
  return out;
}

// Only rows with at least one receipt appear, in order of position. The position takes column 0,
// so the receipt columns start at 1.
zindle::Result<std::vector<Delivery>> Journal::Deliveries(std::int64_t run) {
  ZTRY(auto db, handle());
  ZTRY(auto rows,
       db->Query("SELECT r.position, MIN(c.at), MIN(CASE WHEN c.kind IN ('read', 'played') THEN c.at END), "
                 "MIN(CASE WHEN c.kind = 'played' THEN c.at END), COUNT(DISTINCT c.device), "
                 "COUNT(DISTINCT CASE WHEN c.kind IN ('read', 'played') THEN c.device END) "
                 "FROM send_rows r JOIN send_receipts c ON c.send_id = r.send_id WHERE r.run_id = ? "
                 "GROUP BY r.position ORDER BY r.position",
                 {run}));
  std::vector<Delivery> out;
  for (const auto& row : rows) {
    out.push_back(deliveryOf(static_cast<int>(AsInt64(row[0])), row, 1));
  }
  return out;
}

// The run and its rows are stored together or not at all, all with the same time. Position, hash,
// state and send ID are stored as the caller filled them in.
zindle::Result<std::int64_t> Journal::StartRun(const Sheet& sheet, std::vector<RowRecord> rows) {
  ZTRY(auto db, handle());
  std::int64_t id = 0;
  const auto t = now();
  auto inserted = db->Transaction([&]() -> zindle::Status {
    ZTRY_STATUS(
        db->Exec("INSERT INTO send_runs (sheet_id, sheet_range, sheet_file, total, state, started_at) VALUES "
                 "(?, ?, ?, ?, "
                 "'running', ?)",
                 {sheet.ID, sheet.Range, sheet.File, static_cast<std::int64_t>(rows.size()), t}));
    // Must come before the rows are inserted: send_rows has row IDs of its own, and each insert
    // there would replace the value read here.
    ZTRY(auto row, db->QueryRow("SELECT last_insert_rowid()"));
    id = AsInt64(row[0]);
    for (const auto& r : rows) {
      Json cells = Json::array();
      for (const auto& c : r.cells) cells.push_back(c);
      ZTRY_STATUS(
          db->Exec("INSERT INTO send_rows (run_id, position, cells, cells_hash, channel, recipient, state, "
                   "error, updated_at, "
                   "send_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {id, static_cast<std::int64_t>(r.position),
                    cells.dump(-1, ' ', false, Json::error_handler_t::replace), r.hash, r.channel,
                    r.recipient, std::string(Name(r.state)), r.error, t, r.sendID}));
    }
    return zindle::Ok();
  });
  if (!inserted) return std::move(inserted).error();
  return id;
}

// The empty text also clears an error left by an earlier attempt at this row.
zindle::Status Journal::MarkSending(std::int64_t run, int position) {
  return MarkOutcome(run, position, RowState::Sending, "");
}

zindle::Status Journal::MarkOutcome(std::int64_t run, int position, RowState state, std::string_view error) {
  ZTRY(auto db, handle());
  ZTRY(auto changed,
       db->ExecChanges(
           "UPDATE send_rows SET state = ?, error = ?, updated_at = ? WHERE run_id = ? AND position = ?",
           {std::string(Name(state)), std::string(error), now(), run, static_cast<std::int64_t>(position)}));
  // SQLite counts a matched row as changed even if its values stay the same, so repeating a state
  // passes and only a missing row is an error.
  if (changed != 1) return zindle::Error(fmt::format("journal has no row {} of run {}", position, run));
  // Comes after the update: forgetting first would let ApplyReceipts count the old state in
  // between and keep that total.
  forgetCounts(run);
  return zindle::Ok();
}

zindle::Status Journal::EndRun(std::int64_t run, std::string_view state) {
  ZTRY(auto db, handle());
  return db->Exec("UPDATE send_runs SET state = ?, ended_at = ? WHERE id = ?",
                  {std::string(state), now(), run});
}

// Touches only the run; its rows keep their states, so those still pending or uncertain can be
// found through Rows.
zindle::Status Journal::ReopenRun(std::int64_t run) {
  ZTRY(auto db, handle());
  return db->Exec("UPDATE send_runs SET state = 'running', ended_at = 0 WHERE id = ?", {run});
}

// `rest` is put into the SQL as it is and follows the columns, so `args` holds only the values for
// its own marks.
zindle::Result<std::vector<RunRecord>> Journal::queryRuns(std::string_view rest, std::vector<Value> args) {
  ZTRY(auto db, handle());
  // The receipt types' marks come first in the text, and so do their values.
  args.insert(args.begin(), receiptTypes_.begin(), receiptTypes_.end());
  ZTRY(auto rows,
       db->Query(fmt::format("SELECT {}{} FROM send_runs r {}", kRunColumns, countColumns_, rest), args));
  std::vector<RunRecord> out;
  for (const auto& row : rows) out.push_back(runOf(row));
  return out;
}

// Looks only at the newest run and judges it by its rows, not by its state text: a run marked
// ended still counts if a row is pending, sending or uncertain. If the newest has only sent,
// failed or skipped rows the answer is empty, whatever older runs hold.
zindle::Result<std::optional<RunRecord>> Journal::Interrupted() {
  ZTRY(auto runs, queryRuns("ORDER BY r.id DESC LIMIT 1", {}));
  if (runs.empty() || (runs[0].pending == 0 && runs[0].uncertain == 0)) return std::optional<RunRecord>();
  return std::optional<RunRecord>(std::move(runs[0]));
}

zindle::Result<std::optional<RunRecord>> Journal::GetRun(std::int64_t run) {
  ZTRY(auto runs, queryRuns("WHERE r.id = ?", {run}));
  if (runs.empty()) return std::optional<RunRecord>();
  return std::optional<RunRecord>(std::move(runs[0]));
}

// Newest first. SQLite takes a negative LIMIT as no limit.
zindle::Result<std::vector<RunRecord>> Journal::Runs(int limit) {
  return queryRuns("ORDER BY r.id DESC LIMIT ?", {static_cast<std::int64_t>(limit)});
}

zindle::Result<std::vector<RowRecord>> Journal::Rows(std::int64_t run) {
  ZTRY(auto db, handle());
  ZTRY(auto rows,
       db->Query("SELECT position, cells, cells_hash, channel, recipient, state, error, updated_at, "
                 "send_id FROM send_rows WHERE run_id = ? ORDER BY position",
                 {run}));
  std::vector<RowRecord> out;
  for (const auto& row : rows) {
    RowRecord r;
    r.run = run;
    r.position = static_cast<int>(AsInt64(row[0]));
    // Parsing without exceptions turns broken JSON into a discarded value, which is no array; the
    // row is then still returned, but without cells.
    auto cells = Json::parse(AsText(row[1]), nullptr, false);
    if (cells.is_array()) {
      for (auto& c : cells) r.cells.push_back(std::move(c));
    }
    r.hash = AsText(row[2]);
    r.channel = AsText(row[3]);
    r.recipient = AsText(row[4]);
    r.state = parseState(AsText(row[5]));
    r.error = AsText(row[6]);
    r.updatedAt = AsInt64(row[7]);
    r.sendID = AsText(row[8]);
    out.push_back(std::move(r));
  }
  return out;
}

// Answers one flag for each given row, in the same order. A match in any run counts, but only in
// state 'sent': an uncertain row with the same recipient and hash gives false.
zindle::Result<std::vector<bool>> Journal::AlreadySent(const std::vector<RowRecord>& rows) {
  ZTRY(auto db, handle());
  std::vector<bool> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    ZTRY(auto found,
         db->Query("SELECT 1 FROM send_rows WHERE recipient = ? AND cells_hash = ? AND state = 'sent' "
                   "LIMIT 1",
                   {r.recipient, r.hash}));
    out.push_back(!found.empty());
  }
  return out;
}

// Goes by updated_at, the time a row was last written, and includes rows of exactly `since`, in
// Unix seconds. Rows of all runs count.
zindle::Result<int> Journal::SentSince(std::span<const std::string_view> types, std::int64_t since) {
  if (types.empty()) return 0;
  ZTRY(auto db, handle());
  // `since` goes first because its mark stands before those of the channels.
  std::vector<Value> args{since};
  for (auto t : types) args.emplace_back(std::string(t));
  ZTRY(auto row,
       db->QueryRow(
           "SELECT COUNT(*) FROM send_rows WHERE state = 'sent' AND updated_at >= ? AND channel IN (" +
               marks(types.size()) + ")",
           args));
  return static_cast<int>(AsInt64(row[0]));
}

}  // namespace quillmate::journal
