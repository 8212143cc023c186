#include "app/program.h"

#include <array>

#include "app/db.h"
#include "app/google/gmail.h"
#include "app/rows/file.h"
#include "app/start.h"
#include "app/whatsapp/send.h"
#include "zindle/types/message.h"
#include "zindle/util/keys/curve25519.h"

namespace quillmate {

namespace {

RowSenders productSenders(const GoogleAccount& google) {
  RowSenders s;
  s.email = [&google](const RowMessage& row, const std::optional<Token>& token, const Gmail& sender,
                      const std::string& sendID) -> zindle::Status {
    auto answer =
        gmail::Send(google, sender, token, row.recipient, row.subject, row.body, row.attachments, sendID);
    if (!answer) return answer.error();
    return zindle::Ok();
  };
  s.whatsapp = [](const RowMessage& row, const std::string& sendID) -> zindle::Status {
    auto sent = SendWhatsapp(row.type, row.recipient, row.body, row.attachments, sendID);
    if (!sent.Err) return sent.Err.error();
    return zindle::Ok();
  };
  s.newID = [](std::string_view channel) -> std::string {
    if (channel != "email") return zindle::types::GenerateMessageID();
    // A Message-ID of our own: random, so no two rows (or programs) share one.
    std::array<std::uint8_t, 16> random{};
    zindle::curve25519::RandomBytes(random);
    return "<" + zindle::HexEncode(random) + "@quillmate>";
  };
  return s;
}

}  // namespace

Program::Program(ProgramOptions options)
    : options_(std::move(options)),
      app_(options_.app),
      google_(options_.google),
      journal_(std::make_shared<journal::Journal>([] { return DB(); })),
      run_(productSenders(google_), RunOptions{options_.clock, journal_, options_.onRunStep}) {
  google_.Install(app_);
  whatsapp_.Install(app_);
  app_.HandleCommand("get_file_data", GetFileData);
  run_.Install(app_);
}

Program::~Program() {
  // The run thread uses the run and the clients below: it ends first.
  run_.Stop();
  app_.WaitRunIdle();
  whatsapp_.Stop();
  CloseWhatsApp();
  SetDB(nullptr);
}

zindle::Status Program::Start() {
  ZTRY_STATUS(ConnectDB(options_.database, options_.whatsapp));
  // Only the journal's own tables are created; a database of an earlier version keeps the rest.
  return journal_->Migrate();
}

}  // namespace quillmate
