#pragma once

// What the demo's program meets instead of Google and WhatsApp: the loopback fakes the tests use,
// set up as a small world of its own. A signed-in user, a sample sheet of ten mixed rows and its
// attachments, the user's phone that scans the page's QR code a few seconds after it appears,
// and recipients whose devices answer with delivered and read receipts. Nothing leaves the
// machine.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/program.h"
#include "google/fake_google.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/mediahost.h"
#include "whatsapp/peers.h"
#include "whatsapp/phone.h"
#include "whatsapp/service.h"

namespace quillmate::demo {

inline constexpr std::string_view kBanner = "MODE DEMO — tidak ada pesan yang benar-benar dikirim";
inline constexpr std::string_view kSheetID = "1QuillMate-demo-sheet";
inline constexpr std::string_view kRange = "Sheet1!A2:E";
inline constexpr std::string_view kPhone = "6281234567890";
inline constexpr std::string_view kGoogleEmail = "ani@example.com";
// The demo's page sits beside a real program's default port, so both may run at once.
inline constexpr std::uint16_t kPort = 4445;

class World {
 public:
  // `port` is the page's: the fake consent page sends the browser back to it. `scanDelay` is how
  // long the phone looks at a new code before scanning it.
  explicit World(std::uint16_t port, std::chrono::milliseconds scanDelay = std::chrono::seconds(4));
  // Stops the phone's scanning before the fakes go.
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The sample attachments the sheet's rows name, written into `dir`.
  zindle::Status WriteSamples(const std::filesystem::path& dir) const;
  // Points every service of the program at the fakes.
  void Configure(ProgramOptions& options) const;
  // Once the program has started: the sample sheet is the chosen one, the page gets the demo's
  // banner, and the phone watches the client for codes to scan.
  zindle::Status Attach(Program& program);

  const std::vector<std::vector<std::string>>& Rows() const { return rows_; }
  // Every host the fakes hand out at run time (the media hosts).
  std::vector<std::string> RuntimeHosts() const { return media_.Hostnames(); }

 private:
  void scanLoop();
  void linked(const zindle::types::JID& self);

  std::chrono::milliseconds scanDelay_;
  std::vector<std::vector<std::string>> rows_;
  fakes::FakeGoogle google_;
  zindle::fakewa::Service svc_;
  zindle::fakewa::Phone phone_{svc_, std::string(kPhone)};
  zindle::fakewa::KeyServer keys_{svc_};
  zindle::fakewa::Peers peers_{svc_, keys_};
  zindle::fakewa::MediaHost media_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<std::string> code_;  // the newest code not yet scanned
  bool ready_ = false;               // the recipients are set up for the linked device
  bool stopping_ = false;
  std::thread scanner_;
};

// Every address in the program's options that a connection may be opened to: the WhatsApp
// service, Google's endpoints and the page's own address.
std::vector<std::string> EndpointsOf(const ProgramOptions& options);

}  // namespace quillmate::demo
