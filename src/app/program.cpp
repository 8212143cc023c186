#include "app/program.h"

#include <cstdio>
#include <utility>

#include "app/db.h"
#include "app/google/email_channel.h"
#include "app/google/gmail.h"
#include "app/preflight/preview.h"
#include "app/rows/file.h"
#include "app/start.h"
#include "zindle/store/device.h"

namespace quillmate {

namespace {

// The pacing a run would go by now, for the check's estimate of its length.
Pacing storedPacing() {
  auto db = DB();
  return db ? LoadPacing(*db).pacing : Pacing{};
}

std::shared_ptr<const Channels> productChannels(const GoogleAccount& google,
                                                const WhatsappStanding& standing) {
  auto channels = std::make_shared<Channels>();
  // E-mail first: the check says what keeps e-mail rows from leaving before WhatsApp's. Rows
  // with no type are WhatsApp messages.
  for (auto st :
       {channels->Add(NewEmailChannel(google)), channels->Add(NewWhatsappChannel(standing), true)}) {
    if (!st) std::fprintf(stderr, "%s\n", st.error().Message().c_str());
  }
  return channels;
}

// The check's view of the session: the Google sign-in as it stands, read under the record's lock.
std::function<SendContext()> sessionOf(Msg& M) {
  return [&M] { return M.Session(); };
}

PreflightEnv preflightEnv(std::shared_ptr<const Channels> channels, Msg& M,
                          std::shared_ptr<journal::Journal> journal, std::shared_ptr<zindle::Clock> clock) {
  PreflightEnv env;
  env.channels = std::move(channels);
  env.session = sessionOf(M);
  env.journal = std::move(journal);
  env.pacing = storedPacing;
  env.now = [clock = std::move(clock)] { return clock->WallNow(); };
  return env;
}

}  // namespace

Program::Program(ProgramOptions options)
    : options_(std::move(options)),
      app_(options_.app),
      google_(options_.google),
      channels_(productChannels(google_, standing_)),
      journal_(std::make_shared<journal::Journal>([] { return DB(); }, nullptr, channels_->ReceiptTypes())),
      run_(channels_, RunOptions{options_.clock, journal_, options_.onRunStep, nullptr, [] { return DB(); }}),
      preflight_(preflightEnv(channels_, app_.M(), journal_, options_.clock)) {
  google_.Install(app_);
  whatsapp_.Install(app_);
  app_.HandleCommand("get_file_data", GetFileData);
  run_.Install(app_);
  preflight_.Install(app_);
  InstallPreview(app_, channels_);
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
        journal_, [this](const journal::ReceiptChange& change) { reportDeliveries(change); });
    cli.AddEventHandler([this](const zindle::events::Event& e) {
      standing_.Observe(e);
      if (const auto* r = e.As<zindle::events::Receipt>()) receipts_->Add(ReceiptRecords(*r));
    });
    return zindle::Ok();
  });
}

void Program::reportDeliveries(const journal::ReceiptChange& change) {
  Json rows = Json::array();
  for (const auto& d : change.rows) rows.push_back({{"position", d.position}, {"delivery", DeliveryJson(d)}});
  // A page that connects later is greeted with the run's last line, not with this report.
  app_.M().Tell(status::Deliveries, "",
                Json{{"deliveries",
                      {{"run_id", change.run},
                       {"sent_whatsapp", change.sentWithReceipts},
                       {"delivered", change.delivered},
                       {"read", change.read},
                       {"rows", std::move(rows)}}}});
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
