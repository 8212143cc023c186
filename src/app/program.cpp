#include "app/program.h"

#include "app/db.h"
#include "app/google/gmail.h"
#include "app/rows/file.h"
#include "app/start.h"
#include "app/whatsapp/send.h"

namespace quillmate {

namespace {

RowSenders productSenders(const GoogleAccount& google) {
  RowSenders s;
  s.email = [&google](const RowMessage& row, const std::optional<Token>& token,
                      const Gmail& sender) -> zindle::Status {
    auto answer = gmail::Send(google, sender, token, row.recipient, row.subject, row.body, row.attachments);
    if (!answer) return answer.error();
    return zindle::Ok();
  };
  s.whatsapp = [](const RowMessage& row) -> zindle::Status {
    auto sent = SendWhatsapp(row.type, row.recipient, row.body, row.attachments);
    if (!sent.Err) return sent.Err.error();
    return zindle::Ok();
  };
  return s;
}

}  // namespace

Program::Program(ProgramOptions options)
    : options_(std::move(options)),
      app_(options_.app),
      google_(options_.google),
      run_(productSenders(google_), options_.clock) {
  google_.Install(app_);
  whatsapp_.Install(app_);
  app_.HandleCommand("get_file_data", GetFileData);
  run_.Install(app_);
}

Program::~Program() {
  whatsapp_.Stop();
  CloseWhatsApp();
  SetDB(nullptr);
}

zindle::Status Program::Start() { return ConnectDB(options_.database, options_.whatsapp); }

}  // namespace quillmate
