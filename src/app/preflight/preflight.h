#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/channel/channel.h"
#include "app/run/journal.h"
#include "app/web/app.h"
#include "app/web/msg.h"

// The pre-flight check: every fetched row of the sheet looked at as the send run would take it,
// without sending anything. Each row's channel looks at its recipient and attachments and says
// what keeps its rows from leaving (Google not signed in, WhatsApp not linked); the check adds
// the rows an earlier run already sent and how long the run's pauses will take.
namespace quillmate {

// What the check needs from outside, each replaceable in tests.
struct PreflightEnv {
  // The channels rows leave by. Null: every row's type is unsupported.
  std::shared_ptr<const Channels> channels;
  // The session as it stands (the Google sign-in). Null: nobody signed in.
  std::function<SendContext()> session;
  // Null: no row is reported as already sent.
  std::shared_ptr<journal::Journal> journal;
  // The pacing a run would go by now. Null: the default pacing.
  std::function<Pacing()> pacing;
  // The time now, from which a run's sending hours are counted. Null: the system's clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Called now and then while checking (see progressRows and progressInterval) and before and
  // after each lookup query. May be null.
  std::function<void(const PreflightProgress&)> progress;
  // Asked between rows and between lookup queries; true ends the check early. May be null.
  std::function<bool()> stopped;
  // A "rows" progress goes out once at least this many rows and this much time have passed since
  // the last one.
  int progressRows = 100;
  std::chrono::milliseconds progressInterval{200};
};

struct PreflightResult {
  int total = 0;
  int ok = 0;           // no problem, and everything that could be checked was
  int problems = 0;     // at least one problem
  int unchecked = 0;    // no problem found, but the number could not be looked up
  int alreadySent = 0;  // a note, counted apart (these rows are also in ok or problems)
  // The rows of each channel, by its name (every channel, 0 for none).
  std::map<std::string, int, std::less<>> channelRows;
  // Rows of channels whose rows wait for the pacing's pause.
  int pacedRows = 0;
  // The pauses of a run of every row, and of one that leaves out the already sent rows, with the
  // hours outside the paced channel's sending hours waited out.
  double expectedSeconds = 0;
  double expectedSecondsNew = 0;
  std::vector<std::string> sheetProblems;
  // What may not be what the user meant but keeps no row from leaving (two columns with one
  // heading); in the page's "preflight" only when there is any.
  std::vector<std::string> warnings;
  // Why recipients could not be looked up; empty when none was left unchecked for a failure.
  std::string lookupError;
  int distinctNumbers = 0;
  bool stopped = false;
  // Only rows with problems or notes, in order.
  std::vector<PreflightRow> rows;

  int RowsOf(std::string_view channel) const;
  // The page's "preflight" key.
  Json ToJson() const;
  // The one-line summary in Indonesian.
  std::string Summary() const;
};

// Checks `rows` (the sheet's values) as the send run would send them. Makes no change anywhere.
// `headings`: the heading row fetched with the rows, none when no row uses placeholders.
PreflightResult CheckRows(const std::vector<std::vector<Json>>& rows, const PreflightEnv& env,
                          const std::optional<HeadingRow>& headings = std::nullopt);

// "1 jam 40 menit", "5 menit 30 detik", "45 detik" (rounded up to whole seconds).
std::string DurationText(double seconds);

// The command "preflight": checks the fetched rows of M.Sheet, reports progress records
// ("preflight_progress") and the result ("preflight"), and clears IsProcessing in its last
// record.
class Preflight {
 public:
  explicit Preflight(PreflightEnv env);

  void operator()(Msg& M);
  // Registers "preflight" as a run command (it runs on the App's run thread, so the page's read
  // loop goes on) and ends a check in progress at shutdown.
  void Install(App& app);
  // Ends the check in progress at its next row or lookup query. Any thread.
  void Stop();

 private:
  bool stopped();

  PreflightEnv env_;
  std::mutex mu_;
  bool stop_ = false;
};

}  // namespace quillmate
