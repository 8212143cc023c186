#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Every WhatsApp row waits this long first, so a run does not look like a flood to the service.
inline constexpr std::chrono::seconds kWhatsappPause{3};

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
  // Ends the run in progress after its row in flight (or at once during a pause). Any thread.
  void Stop();
  void Install(App& app);

  // The interrupted run the page offers to resume, as the record's "interrupted" key; null when
  // there is none.
  Json InterruptedNotice();

 private:
  // Sends the rows of run `runID` that are pending or sending (an e-mail row found sending becomes
  // uncertain) and reports each, and rows skipped at the user's choice on a `fresh` run; the final
  // record follows.
  void walk(Msg& M, std::int64_t runID, std::vector<journal::RowRecord> rows, int total, bool fresh);
  // Sends one row; the outcome as the page's status and message.
  std::pair<std::string, std::string> sendRow(Msg& M, const RowMessage& row, const std::string& sendID);
  // Waits the pause before a WhatsApp row; false when the run was stopped meanwhile.
  bool pause();
  void step(RunStep s, int position);
  bool stopped();
  // Ends a run that cannot go on (the journal cannot be read or written) with an error record.
  void finishWithError(Msg& M, std::string text);
  void finish(Msg& M, std::int64_t runID, bool stopped, int sent, int left);

  RowSenders senders_;
  RunOptions options_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopRequested_ = false;
  std::function<void()> wakePause_;
};

}  // namespace quillmate
