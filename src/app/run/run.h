#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/channel/channel.h"
#include "app/pacing/pacing.h"
#include "app/run/journal.h"
#include "app/web/app.h"
#include "app/web/msg.h"
#include "zindle/base/clock.h"
#include "zindle/base/error.h"

// The send run: every fetched row of the sheet, first to last, as an e-mail or a WhatsApp
// message, each row's outcome reported to the page as it goes. With a journal, every row is
// recorded before and after it leaves, a run can be stopped and resumed, and a sheet already sent
// is not sent again without the user's say.
namespace quillmate {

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
  // The random part of each pause, uniform in [0, 1]; null: an engine of the run's own.
  std::function<double()> random = {};
  // The settings store's handle, read as a run starts (the pacing); null: the default pacing.
  std::function<zindle::sqlite::DBPtr()> settings = {};
};

class SendRun {
 public:
  // Rows leave by `channels`.
  explicit SendRun(std::shared_ptr<const Channels> channels, RunOptions options = {});

  // The command "send". The App has claimed IsProcessing for it already (see App::HandleCommand).
  // `mode` answers the repeat question: "new", "all", or "" (not asked yet).
  void operator()(Msg& M, const std::string& mode = "");
  // The command "resume": the interrupted run's rows that are not done yet.
  void Resume(Msg& M);
  // The command "resolve_uncertain": e-mail rows whose sending is uncertain, sent again with their
  // own Message-ID ("resend") or recorded as sent after the user checked ("sent").
  void ResolveUncertain(Msg& M, const std::string& action);
  // The command "test_send": the fetched row at `position` (from 1) sent to the user's own address (the
  // signed-in Gmail address, or the linked WhatsApp number) with the row's content, outside any
  // run: not journaled, not counted. A run command, so it cannot overlap a run.
  void TestSend(Msg& M, std::int64_t position);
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
  struct RowOutcome {
    // `message` as the journal keeps it; `html` as the page's log shows it, the cells and the
    // layers' texts escaped so markup in them reads as text.
    std::string_view status;  // status::Sending or status::Error
    std::string message, html;
    // Why the service will refuse the rows after this one too (see Channel::Classify).
    std::optional<Trouble> trouble;
  };
  // Why a run ended before its last row: "" when the user stopped it, else "daily_limit" or
  // "trouble" with the channel ("email" or "whatsapp") and the reason as the page shows it.
  struct StopCause {
    std::string kind, channel, reason;
    std::int64_t limit = 0;
  };
  // Rows sent today per channel, over every run: read from the journal when the day of the run's
  // clock changes, counted on as rows go.
  struct DayCount {
    std::int64_t midnight = -1;
    std::map<const Channel*, std::int64_t> sent;
  };
  // What the rows of a run came to so far, over all its walks (a resumed run counts the rows its
  // earlier walks finished). Uncertain rows are not done: they wait for the user.
  struct Tally {
    struct Count {
      int sent = 0, failed = 0;
    };
    int sent = 0, failed = 0, skipped = 0;
    // By channel name.
    std::map<std::string, Count, std::less<>> channels;
    int Done() const { return sent + failed + skipped; }
    // A row of `channel` (null: a type no channel sends) that came to `state`.
    void Add(const Channel* channel, journal::RowState state);
  };
  // What `rows` (of one run, as the journal holds them) came to.
  Tally tallyOf(const std::vector<journal::RowRecord>& rows) const;
  // Sends the rows of run `runID` that are pending or sending (an e-mail row found sending becomes
  // uncertain) and reports each, and rows skipped at the user's choice on a `fresh` run; the final
  // record follows. `tally` is what the run's rows came to before this walk.
  void walk(Msg& M, std::int64_t runID, std::vector<journal::RowRecord> rows, int total, bool fresh,
            Tally tally);
  // Where the run stands as a record's "progress": at row `position` (of `channel`), with
  // `pausesLeft` pauses still to wait.
  Json progressJson(std::int64_t runID, int total, const Tally& tally, int position, const Channel* channel,
                    const std::string& recipient, int pausesLeft) const;
  // A record of the run in progress: its status and message, and where the run stands.
  void report(Msg& M, std::string_view kind, std::string message, Json progress);
  // Sends one row (of `channel`, null for a type no channel sends); the outcome as the page's
  // status and message.
  RowOutcome sendRow(Msg& M, const Channel* channel, const RowMessage& row, const std::string& sendID);
  // The settings the run goes by, read now.
  LoadedPacing loadPacing();
  // Why a row of `channel` may not go today; none when it may. An error when the journal cannot
  // tell how many went today.
  zindle::Result<std::optional<StopCause>> overLimit(DayCount& day, const Channel& channel);
  // Waits the pause before a WhatsApp row; false when the run was stopped meanwhile.
  bool pause(std::chrono::nanoseconds d);
  // Waits until `channel`'s sending hours allow a row, telling the page until when with
  // `progress`; false when the run was stopped meanwhile.
  bool waitForWindow(Msg& M, const Channel& channel, const Json& progress);
  void step(RunStep s, int position);
  bool stopped();
  // Ends a run that cannot go on (the journal cannot be read or written) with an error record.
  void finishWithError(Msg& M, std::string text);
  void finish(Msg& M, std::int64_t runID, bool stopped, const Tally& tally, int total,
              const StopCause& cause);

  std::shared_ptr<const Channels> channels_;
  RunOptions options_;
  // The pacing of the run in progress (only the run thread touches it).
  Pacer pacer_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopRequested_ = false;
  std::function<void()> wakePause_;
  // The last "progress" of the run in progress, for a page that connects meanwhile.
  std::mutex progressMu_;
  Json latestProgress_;
};

}  // namespace quillmate
