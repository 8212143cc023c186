#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/run/journal.h"
#include "app/run/pacing.h"
#include "app/web/app.h"
#include "app/web/msg.h"
#include "zindle/base/clock.h"
#include "zindle/base/error.h"

// The send run: every fetched row of the sheet, first to last, as an e-mail or a WhatsApp
// message, each row's outcome reported to the page as it goes. With a journal, every row is
// recorded before and after it leaves, a run can be stopped and resumed, and a sheet already sent
// is not sent again without the user's say.
namespace quillmate {

// The five cells of a row as texts: type, recipient, subject, body, attachments.
struct RowMessage {
  std::string type;
  std::string recipient;
  std::string subject;
  std::string body;
  std::string attachments;
};

// A cell as a spreadsheet shows it: a text as it is, a whole number without a fraction ("12", not
// "12.0"), other numbers in their shortest exact form, truth values as "TRUE" and "FALSE", an
// empty cell (null) as "". Lists and objects, which no sheet delivers, as their JSON text.
std::string CellText(const Json& cell);

// The first five cells of a row; missing cells are empty texts, further cells are ignored.
RowMessage GetMessage(const std::vector<Json>& row);

// The row as it leaves: the type in lower case ("whatsapp" when empty), "\" as "/" in the
// attachments.
RowMessage NormalizedRow(const std::vector<Json>& cells);
// The types a run sends over WhatsApp, and all it sends (those and "email"); lower case.
bool IsWhatsappType(std::string_view type);
bool IsSupportedType(std::string_view type);
// The cells a run reads and journals.
std::vector<Json> FirstFiveCells(const std::vector<Json>& cells);

// Whether e-mail rows can leave: a token to use or renew, and the identity they go out as.
// Signing out leaves an empty token and identity behind, not none.
bool SignedInToGoogle(const std::optional<Token>& token, const std::optional<Gmail>& identity);

// Why a row failed, as its line says it: the failures a user can act on in the words of the
// page (a number without WhatsApp, no linked device), any other error as its own text.
std::string RowFailure(const zindle::Error& err);

// How rows leave. Each gets the row with its type in lower case and "\" already turned into "/"
// in the attachments, and the row's send ID (see NewID; empty without a journal), and answers
// with the error of the layer below when the row failed.
struct RowSenders {
  // An e-mail row, from the signed-in identity with the page's token as they stand at the row.
  std::function<zindle::Status(const RowMessage& row, const std::optional<Token>& token, const Gmail& sender,
                               const std::string& sendID)>
      email;
  std::function<zindle::Status(const RowMessage& row, const std::string& sendID)> whatsapp;
  // A fresh identifier for a row of `channel` ("email" or a WhatsApp type), made once and used
  // for every attempt: the receiver of a repeat recognises it.
  std::function<std::string(std::string_view channel)> newID;
  // The linked WhatsApp account's own number (the user part of its JID), where a test send of a
  // WhatsApp row goes; empty when no device is linked.
  std::function<std::string()> ownWhatsapp;
};

// What the receipts of a row say, as the page gets it (times in Unix seconds, 0 for none).
Json DeliveryJson(const journal::Delivery& d);

// The points of a row's send, in order, for tests that interrupt a run at each of them.
enum class RunStep { BeforeJournal, AfterJournal, AfterSend, AfterOutcome };

struct RunOptions {
  // Times the pause before each WhatsApp row.
  std::shared_ptr<zindle::Clock> clock = zindle::DefaultClock();
  // Null: no journal (no stop record, no resume, no repeat question).
  std::shared_ptr<journal::Journal> journal;
  // Called at each step of each row (position from 1).
  std::function<void(RunStep step, int position)> onStep;
  // The random part of each WhatsApp pause, uniform in [0, 1]; null: an engine of the run's own.
  std::function<double()> random = {};
  // The settings store's handle, read as a run starts (the pacing); null: the default pacing.
  std::function<zindle::sqlite::DBPtr()> settings = {};
};

class SendRun {
 public:
  explicit SendRun(RowSenders senders, RunOptions options = {});
  SendRun(RowSenders senders, std::shared_ptr<zindle::Clock> clock);

  // The command "send". The App has claimed IsProcessing for it already (see App::HandleCommand).
  void operator()(Msg& M);
  // The command "resume": the interrupted run's rows that are not done yet.
  void Resume(Msg& M);
  // The command "resolve_uncertain": e-mail rows whose sending is uncertain, sent again with their
  // own Message-ID ("resend") or recorded as sent after the user checked ("sent").
  void ResolveUncertain(Msg& M);
  // The command "test_send": the fetched row at M.TestRow sent to the user's own address (the
  // signed-in Gmail address, or the linked WhatsApp number) with the row's content, outside any
  // run: not journaled, not counted. A run command, so it cannot overlap a run.
  void TestSend(Msg& M);
  // Ends the run in progress after its row in flight (or at once during a pause). Any thread.
  void Stop();
  void Install(App& app);

  // The interrupted run the page offers to resume, as the record's "interrupted" key; null when
  // there is none.
  Json InterruptedNotice();
  // Where the run in progress stands, as its last record's "progress" key; null when no run is
  // under way.
  Json LatestProgress();

 private:
  // Sends the rows of run `runID` that are pending or sending (an e-mail row found sending becomes
  // uncertain) and reports each, and rows skipped at the user's choice on a `fresh` run; the final
  // record follows.
  void walk(Msg& M, std::int64_t runID, std::vector<journal::RowRecord> rows, int total, bool fresh);
  struct RowOutcome {
    // `message` as the journal keeps it; `html` as the page's log shows it, the cells and the
    // layers' texts escaped so markup in them reads as text.
    std::string status, message, html;
    // Why the service will refuse the rows after this one too (see TroubleReason).
    std::optional<std::string> trouble;
  };
  // Why a run ended before its last row: "" when the user stopped it, else "daily_limit" or
  // "trouble" with the channel ("email" or "whatsapp") and the reason as the page shows it.
  struct StopCause {
    std::string kind, channel, reason;
    std::int64_t limit = 0;
  };
  // Rows sent today per channel group, over every run: read from the journal when the day of the
  // run's clock changes, counted on as rows go.
  struct DayCount {
    std::int64_t midnight = -1;
    int email = 0, whatsapp = 0;
  };
  // What the rows of a run came to so far, over all its walks (a resumed run counts the rows its
  // earlier walks finished). Uncertain rows are not done: they wait for the user.
  struct Tally {
    struct Channel {
      int sent = 0, failed = 0;
    };
    int sent = 0, failed = 0, skipped = 0;
    Channel email, whatsapp;
    int Done() const { return sent + failed + skipped; }
    // `group` is "email" or "whatsapp".
    void Add(std::string_view group, journal::RowState state);
  };
  // Where the run stands as a record's "progress": at row `position`, with `whatsappLeft` pauses
  // still to wait.
  Json progressJson(std::int64_t runID, int total, const Tally& tally, int position, std::string_view type,
                    const std::string& recipient, int whatsappLeft) const;
  // A record of the run in progress: its status and message, and where the run stands.
  void report(Msg& M, std::string status, std::string message, Json progress);
  // Sends one row; the outcome as the page's status and message.
  RowOutcome sendRow(Msg& M, const RowMessage& row, const std::string& sendID);
  // The settings the run goes by, read now.
  LoadedPacing loadPacing();
  // Why a row of `type` may not go today; none when it may. An error when the journal cannot
  // tell how many went today.
  zindle::Result<std::optional<StopCause>> overLimit(DayCount& day, std::string_view type);
  // Waits the pause before a WhatsApp row; false when the run was stopped meanwhile.
  bool pause(std::chrono::nanoseconds d);
  void step(RunStep s, int position);
  bool stopped();
  // Ends a run that cannot go on (the journal cannot be read or written) with an error record.
  void finishWithError(Msg& M, std::string text);
  void finish(Msg& M, std::int64_t runID, bool stopped, const Tally& tally, int total,
              const StopCause& cause);

  RowSenders senders_;
  RunOptions options_;
  // The pacing of the run in progress (only the run thread touches it).
  Pacing pacing_;
  std::mt19937_64 engine_{std::random_device{}()};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopRequested_ = false;
  std::function<void()> wakePause_;
  // The last "progress" of the run in progress, for a page that connects meanwhile.
  std::mutex progressMu_;
  Json latestProgress_;
};

}  // namespace quillmate
