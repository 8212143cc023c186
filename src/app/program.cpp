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
  // No receipt comes after the client is gone; what came is written before the database closes.
  receipts_.reset();
  SetDB(nullptr);
}

zindle::Status Program::Start() {
  ZTRY_STATUS(ConnectDB(options_.database, options_.whatsapp));
  // Only the journal's own tables are created; a database of an earlier version keeps the rest.
  ZTRY_STATUS(journal_->Migrate());
  receipts_ = std::make_unique<ReceiptTracker>(journal_);
  if (zindle::Client* cli = WhatsApp()) {
    cli->AddEventHandler([tracker = receipts_.get()](const zindle::events::Event& e) {
      if (const auto* r = e.As<zindle::events::Receipt>()) tracker->Add(ReceiptRecords(*r));
    });
  }
  return zindle::Ok();
}

std::vector<journal::ReceiptRecord> ReceiptRecords(const zindle::events::Receipt& r) {
  // The own account's devices report what they read; that says nothing of the recipient.
  if (r.IsFromMe) return {};
  std::string kind;
  if (r.Type.empty()) {
    kind = "delivered";
  } else if (r.Type == "read" || r.Type == "played") {
    kind = r.Type;
  } else {
    return {};
  }
  const auto when = r.Timestamp == zindle::types::ZeroTime
                        ? std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                        : r.Timestamp;
  std::vector<journal::ReceiptRecord> out;
  for (const auto& id : r.MessageIDs) {
    out.push_back({id, r.Sender.String(), kind, when.time_since_epoch().count()});
  }
  return out;
}

}  // namespace quillmate
