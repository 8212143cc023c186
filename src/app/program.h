#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/google/oauth.h"
#include "app/preflight/preflight.h"
#include "app/run/receipts.h"
#include "app/run/run.h"
#include "app/web/app.h"
#include "app/whatsapp/whatsapp.h"
#include "app/whatsapp/whatsapp_channel.h"
#include "zindle/base/clock.h"
#include "zindle/base/error.h"
#include "zindle/client/client.h"
#include "zindle/client/types/events.h"

// The whole Application put together: the database and the WhatsApp client of start-up, the
// session with every command of the page, and the send run over Gmail and WhatsApp. The program
// runs it with the defaults; a test points the services elsewhere and changes nothing else.
namespace quillmate {

struct ProgramOptions {
  std::string database = std::string(dbAddress);
  // How the WhatsApp client reaches the service.
  zindle::ClientOptions whatsapp;
  GoogleOptions google;
  AppOptions app;
  // Times the pause before each WhatsApp row.
  std::shared_ptr<zindle::Clock> clock = zindle::DefaultClock();
  // Called at each step of each row's send (tests that interrupt a run there).
  std::function<void(RunStep step, int position)> onRunStep = {};
};

// The journal's receipt records of one receipt event: delivered, read and played receipts from
// other accounts' devices, one per message ID.
std::vector<journal::ReceiptRecord> ReceiptRecords(const zindle::events::Receipt& r);

class Program {
 public:
  explicit Program(ProgramOptions options = {});
  // Ends the QR tasks, the WhatsApp client and the database, in that order.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Opens the database and connects a linked WhatsApp device (ConnectDB).
  zindle::Status Start();

  App& Session() { return app_; }
  GoogleAccount& Google() { return google_; }

 private:
  // Tells the page what a batch of receipts changed in a run: the rows and the run's counts.
  void reportDeliveries(const journal::ReceiptChange& change);

  ProgramOptions options_;
  App app_;
  GoogleAccount google_;
  WhatsAppAccount whatsapp_;
  // What the WhatsApp client last said of the account (a ban, a logout): the sends that follow
  // fail only with the connection gone, which alone would not stop a run.
  WhatsappStanding standing_;
  // The ways rows leave: e-mail through Gmail, WhatsApp through the client.
  std::shared_ptr<const Channels> channels_;
  std::shared_ptr<journal::Journal> journal_;
  SendRun run_;
  Preflight preflight_;
  // Made at Start, once the database is open.
  std::unique_ptr<ReceiptTracker> receipts_;
};

}  // namespace quillmate
