#include "app/program.h"

#include <array>
#include <utility>

#include "app/db.h"
#include "app/google/gmail.h"
#include "app/rows/file.h"
#include "app/start.h"
#include "app/whatsapp/send.h"
#include "zindle/store/device.h"
#include "zindle/types/message.h"
#include "zindle/util/keys/curve25519.h"

namespace quillmate {

namespace {

// The pacing a run would go by now, for the check's estimate of its length.
Pacing storedPacing() {
  auto db = DB();
  return db ? LoadPacing(*db).pacing : Pacing{};
}

RowSenders productSenders(const GoogleAccount& google, const WhatsappStanding& standing) {
  RowSenders s;
  s.email = [&google](const RowMessage& row, const std::optional<Token>& token, const Gmail& sender,
                      const std::string& sendID) -> zindle::Status {
    auto answer =
        gmail::Send(google, sender, token, row.recipient, row.subject, row.body, row.attachments, sendID);
    if (!answer) return answer.error();
    return zindle::Ok();
  };
  s.whatsapp = [&standing](const RowMessage& row, const std::string& sendID) -> zindle::Status {
    auto sent = SendWhatsapp(row.type, row.recipient, row.body, row.attachments, sendID);
    if (!sent.Err) return standing.Explain(sent.Err.error());
    return zindle::Ok();
  };
  s.ownWhatsapp = []() -> std::string {
    zindle::Client* cli = WhatsApp();
    auto device = cli ? cli->Store() : nullptr;
    auto id = device ? device->ID() : std::nullopt;
    return id ? id->User : std::string();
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
      run_(productSenders(google_, standing_),
           RunOptions{options_.clock, journal_, options_.onRunStep, nullptr, [] { return DB(); }}),
      preflight_(ProductPreflightEnv(app_.M(), journal_, storedPacing)) {
  google_.Install(app_);
  whatsapp_.Install(app_);
  app_.HandleCommand("get_file_data", GetFileData);
  run_.Install(app_);
  preflight_.Install(app_);
}

Program::~Program() {
  // The run thread uses the run and the clients below: it ends first.
  run_.Stop();
  preflight_.Stop();
  app_.WaitRunIdle();
  whatsapp_.Stop();
  CloseWhatsApp();
  // No receipt comes after the client is gone; what came is written before the database closes.
  receipts_.reset();
  SetDB(nullptr);
}

zindle::Status Program::Start() {
  // The handlers go on before the client connects: on connecting, the service hands over what
  // came while the program was closed (receipts), and a ban is said right then.
  return ConnectDB(options_.database, options_.whatsapp, [this](zindle::Client& cli) -> zindle::Status {
    // Only the journal's own tables are created; a database of an earlier version keeps the rest.
    ZTRY_STATUS(journal_->Migrate());
    receipts_ = std::make_unique<ReceiptTracker>(
        journal_, [this](std::int64_t run, const std::vector<journal::Delivery>& changed) {
          reportDeliveries(run, changed);
        });
    cli.AddEventHandler([this](const zindle::events::Event& e) {
      standing_.Observe(e);
      if (const auto* r = e.As<zindle::events::Receipt>()) receipts_->Add(ReceiptRecords(*r));
    });
    return zindle::Ok();
  });
}

void Program::reportDeliveries(std::int64_t run, const std::vector<journal::Delivery>& changed) {
  auto record = journal_->GetRun(run);
  if (!record || !*record) return;
  Json rows = Json::array();
  for (const auto& d : changed) rows.push_back({{"position", d.position}, {"delivery", DeliveryJson(d)}});
  Msg& M = app_.M();
  auto lock = M.Lock();
  // A page that connects later is greeted with the run's last line, not with this report.
  std::string status = std::exchange(M.Status, "deliveries");
  std::string message = std::exchange(M.Message, "");
  M.Extra = Json{{"deliveries",
                  {{"run_id", run},
                   {"sent_whatsapp", (*record)->sentWhatsapp},
                   {"delivered", (*record)->delivered},
                   {"read", (*record)->read},
                   {"rows", std::move(rows)}}}};
  M.Notify();
  M.Status = std::move(status);
  M.Message = std::move(message);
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
