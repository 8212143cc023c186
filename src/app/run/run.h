#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/web/app.h"
#include "app/web/msg.h"
#include "zindle/base/clock.h"
#include "zindle/base/error.h"

// The send run: every fetched row of the sheet, first to last, as an e-mail or a WhatsApp
// message, each row's outcome reported to the page as it goes.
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
// in the attachments, and answers with the error of the layer below when the row failed.
struct RowSenders {
  // An e-mail row, from the signed-in identity with the page's token as they stand at the row.
  std::function<zindle::Status(const RowMessage& row, const std::optional<Token>& token, const Gmail& sender)>
      email;
  std::function<zindle::Status(const RowMessage& row)> whatsapp;
};

class SendRun {
 public:
  // `clock` times the pause before each WhatsApp row.
  explicit SendRun(RowSenders senders, std::shared_ptr<zindle::Clock> clock = zindle::DefaultClock());

  // The command "send". The App has claimed IsProcessing for it already (see App::HandleCommand).
  void operator()(Msg& M);
  void Install(App& app);

 private:
  // Sends one row; the outcome as the page's status and message.
  std::pair<std::string, std::string> sendRow(Msg& M, const std::vector<Json>& cells);

  RowSenders senders_;
  std::shared_ptr<zindle::Clock> clock_;
};

}  // namespace quillmate
