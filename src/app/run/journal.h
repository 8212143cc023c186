#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/web/msg.h"
#include "zindle/base/clock.h"
#include "zindle/base/error.h"
#include "zindle/util/sqlite/sqlite.h"

// The send journal: every run and every row of it in the program's database, written before and
// after each row leaves, so a run that was stopped, killed or lost its power can be resumed without
// sending anyone the same row twice, and a sheet is not sent again by accident.
namespace quillmate::journal {

// A row's life: pending → sending (committed before it leaves) → sent / failed, or uncertain for
// an e-mail row found in "sending" after an interruption (it may or may not have left).
// Skipped: already sent in an earlier run, left out at the user's choice.
enum class RowState { Pending, Sending, Sent, Failed, Uncertain, Skipped };
std::string_view Name(RowState s);

struct RowRecord {
  std::int64_t run = 0;
  int position = 0;  // 1 for the first row of the run's range
  std::vector<Json> cells;
  std::string hash;       // of the five cells (lower-case hex SHA-256)
  std::string channel;    // the row's type in lower case ("whatsapp" when empty)
  std::string recipient;  // as in the sheet
  RowState state = RowState::Pending;
  std::string error;
  std::int64_t updatedAt = 0;  // Unix seconds
  // Made before the row first leaves and kept for any later attempt: the WhatsApp message ID, or
  // the e-mail's Message-ID header.
  std::string sendID;
};

// How a run ended: "running" while it goes (and after a kill or a power loss), "stopped" by the
// user, "finished" after its last row.
struct RunRecord {
  std::int64_t id = 0;
  std::string sheetID, range, file;
  int total = 0;
  std::string state;
  std::int64_t startedAt = 0, endedAt = 0;
  int sent = 0, failed = 0, uncertain = 0, pending = 0;  // pending counts "sending" rows too
  int delivered = 0, read = 0;  // rows with a delivery (or read) receipt, and with a read one
  // Rows of the channels that report receipts that left: recorded sent, or with a receipt (which
  // can come before the send's own acknowledgement, and so before the row is recorded sent).
  int sentWithReceipts = 0;
  // The first row not yet done (1-based); total + 1 when none is left.
  int nextRow = 0;
};

// A receipt for one sent WhatsApp message: which device of the recipient (or which member's
// device, for a group) said what, and when.
struct ReceiptRecord {
  std::string sendID;
  std::string device;
  std::string kind;     // "delivered", "read" or "played"
  std::int64_t at = 0;  // Unix seconds
};

// What the receipts say of one row. A read or played receipt counts as delivered too (a read
// receipt can overtake the delivery receipt).
struct Delivery {
  int position = 0;
  std::int64_t deliveredAt = 0, readAt = 0, playedAt = 0;  // the first of each, 0 for none
  int deliveredDevices = 0, readDevices = 0;
};

// What one batch of receipts changed in a run: its rows' receipts as they now stand, by position,
// and the run's counts after the batch.
struct ReceiptChange {
  std::int64_t run = 0;
  std::vector<Delivery> rows;
  int delivered = 0, read = 0, sentWithReceipts = 0;  // as in RunRecord
};

// The hash of a row's first five cells as the run reads them.
std::string CellsHash(const std::vector<Json>& cells);

class Journal {
 public:
  // `clock` dates what is written (the system's time when null): a daily limit compares these
  // times with the day of the run's clock. `receiptTypes` are the row types of the channels whose
  // recipients send receipts.
  explicit Journal(zindle::sqlite::DBPtr db, std::shared_ptr<zindle::Clock> clock = nullptr,
                   std::vector<std::string> receiptTypes = {})
      : Journal([db] { return db; }, std::move(clock), std::move(receiptTypes)) {}
  // The handle as it stands at each call (the program opens its database after it is composed).
  explicit Journal(std::function<zindle::sqlite::DBPtr()> db, std::shared_ptr<zindle::Clock> clock = nullptr,
                   std::vector<std::string> receiptTypes = {});

  // Creates the tables when missing; touches nothing else of the database.
  zindle::Status Migrate();

  // A new run of `rows` (each with its channel, recipient, cells and send ID filled), all pending.
  zindle::Result<std::int64_t> StartRun(const Sheet& sheet, std::vector<RowRecord> rows);
  zindle::Status MarkSending(std::int64_t run, int position);
  zindle::Status MarkOutcome(std::int64_t run, int position, RowState state, std::string_view error);
  zindle::Status EndRun(std::int64_t run, std::string_view state);
  // A run resumed: back to "running".
  zindle::Status ReopenRun(std::int64_t run);

  // The latest run that did not finish and still has rows to send or to check; none when the last
  // run finished.
  zindle::Result<std::optional<RunRecord>> Interrupted();
  zindle::Result<std::optional<RunRecord>> GetRun(std::int64_t run);
  // The latest `limit` runs, newest first.
  zindle::Result<std::vector<RunRecord>> Runs(int limit);
  zindle::Result<std::vector<RowRecord>> Rows(std::int64_t run);
  // Stores receipts in one transaction. Receipts for IDs no row has (another program's messages,
  // a deleted run) and repeats change nothing. Returns what changed, per run in order of its ID:
  // it reads the rows the receipts were for, not the whole run, but for the first batch of a run
  // after the run's rows changed state.
  zindle::Result<std::vector<ReceiptChange>> ApplyReceipts(const std::vector<ReceiptRecord>& receipts);
  // The receipts of a run's rows that have any, by position.
  zindle::Result<std::vector<Delivery>> Deliveries(std::int64_t run);
  // Which of `rows` (recipient and cell hash) some earlier run already sent.
  zindle::Result<std::vector<bool>> AlreadySent(const std::vector<RowRecord>& rows);
  // How many rows of the row types `types` (a channel's) any run recorded as sent at or after
  // `since` (Unix seconds).
  zindle::Result<int> SentSince(std::span<const std::string_view> types, std::int64_t since);

 private:
  struct Counts {
    int delivered = 0, read = 0, sentWithReceipts = 0;
  };

  zindle::Result<zindle::sqlite::DBPtr> handle() const;
  std::int64_t now() const;
  // The runs as RunRecords: "SELECT <columns> FROM send_runs r " + `rest`.
  zindle::Result<std::vector<RunRecord>> queryRuns(std::string_view rest,
                                                   std::vector<zindle::sqlite::Value> args);
  zindle::Result<Counts> readCounts(zindle::sqlite::DB& db, std::int64_t run);
  void forgetCounts(std::int64_t run);

  std::function<zindle::sqlite::DBPtr()> db_;
  std::shared_ptr<zindle::Clock> clock_;
  std::vector<std::string> receiptTypes_;
  // The receipt count columns of a run query; the values of their marks are receiptTypes_.
  std::string countColumns_;
  // Runs' receipt counts as the last batch left them, so the next batch adds what it changed
  // instead of counting the run again. A run's rows changing state forget its counts. Held
  // through a batch's transaction, so a count read and the changes added to it never overlap.
  std::mutex countsMu_;
  std::map<std::int64_t, Counts> counts_;
};

}  // namespace quillmate::journal
