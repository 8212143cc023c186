#pragma once

// Everything a send run meets outside the program, on loopback: Google (consent page, user info,
// Sheets, Gmail), WhatsApp (the service, the user's phone, the key server, the recipients' and the
// account's own devices as independent Signal peers, the media host), and a working folder with
// the files the sheet's rows name. The sheet mixes every kind of row with rows that must fail;
// the world knows what each row must produce on the page, in Gmail and on each device.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/program.h"
#include "google/fake_google.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/mediahost.h"
#include "whatsapp/peers.h"
#include "whatsapp/phone.h"
#include "whatsapp/service.h"
#include "zindle/base/clock.h"
#include "zindle/types/jid.h"

namespace quillmate::testing {

class RunWorld {
 public:
  static constexpr const char* kPhone = "6281234567890";
  static constexpr const char* kSheetID = "1QmRunSheet-e2e";
  static constexpr const char* kRange = "Sheet1!A2:E";
  static constexpr const char* kGoogleUser = "ya29.ani";
  // A second sheet for the check before a run: a problem planted in each of its first rows (a
  // number without WhatsApp, an e-mail address that cannot be one, a folder as attachment, a type
  // that is not sent), then two rows that are fine.
  static constexpr const char* kCheckSheetID = "1QmCheckSheet-e2e";
  // A third sheet whose rows each had a line that told less than the truth: a number without
  // WhatsApp (then a row that is still sent), Sari's number as people write it, a number with
  // letters, an address and a type that are markup.
  static constexpr const char* kTruthSheetID = "1QmTruthSheet-e2e";
  // A fourth of twenty rows, e-mail and WhatsApp mixed, four of which fail (two numbers without
  // WhatsApp, a missing attachment, a type that is not sent): a run long enough to follow.
  static constexpr const char* kProgressSheetID = "1QmProgressSheet-e2e";
  static constexpr const char* kNoWhatsapp = "6289999999999";
  // A fifth whose rows fill their messages from columns F to H under the headings of row 1 (read
  // by a request of their own): an e-mail to Budi with an attachment named by a column, a WhatsApp
  // text to Sari with WhatsApp's own formatting, and a row to Dewi naming a heading no column has.
  static constexpr const char* kTemplateSheetID = "1QmTemplateSheet-e2e";
  static constexpr const char* kTemplateRange = "Sheet1!A2:H";

  // `dir` is the folder the program works in: the rows' files are written there.
  explicit RunWorld(std::filesystem::path dir);
  ~RunWorld();

  // The program's options with only the services pointed here. `pause` times the pause before
  // each WhatsApp row; `google` is the Google client's clock (token expiry).
  ProgramOptions Options(std::shared_ptr<zindle::Clock> pause,
                         std::shared_ptr<zindle::Clock> google = zindle::DefaultClock()) const;

  // Once the phone has linked `self`: the account's other devices and the recipients become known
  // to lookups.
  void Linked(const zindle::types::JID& self);
  // The recipients answer what they read: Sari's devices with delivery and read receipts; Dewi,
  // who turned read receipts off, with delivery receipts only.
  void SendReceipts();

  // The sheet's rows as the fake serves them.
  const std::vector<std::vector<std::string>>& Rows() const { return rows_; }
  // The page lines of the run, in order: (status, message), then the final one.
  std::vector<std::pair<std::string, std::string>> ExpectedLog() const;
  // The same for a run of the truth sheet, each message as the log shows it (cells as text).
  std::vector<std::pair<std::string, std::string>> TruthLog() const;
  // The texts of the truth sheet's rows that must reach Sari, each once, in order.
  static std::vector<std::string> TruthToSari();
  // What differs from the rows in what Gmail and every device received (each message `times`
  // times, a whole run after the other), and every problem a fake noted; empty when all is right.
  // What an earlier harness in the same folder saw (AddEarlier) counts as received here first.
  std::vector<std::string> CheckDeliveries(int times = 1) const;
  // What the fakes received so far, and their problems, as JSON for AddEarlier: the fakes live in
  // this process, so a harness started again in the folder begins with empty ones.
  Json Received() const;
  void AddEarlier(const Json& received);
  // What reached the user's own accounts: the To line of each e-mail Gmail sent, and what each of
  // the own account's other devices read (messages to the own number).
  Json OwnReceived() const;

  fakes::FakeGoogle google;
  zindle::fakewa::Service svc;
  zindle::fakewa::Phone phone{svc, kPhone};
  zindle::fakewa::KeyServer keys{svc};
  zindle::fakewa::Peers peers{svc, keys};
  zindle::fakewa::MediaHost media;

 private:
  std::filesystem::path dir_;
  std::vector<std::vector<std::string>> rows_;
  std::optional<zindle::types::JID> self_;
  Json earlier_ = Json::object();
};

}  // namespace quillmate::testing
