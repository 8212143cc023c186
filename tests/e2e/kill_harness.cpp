// The program as `quillmate` composes it, run as a child of the kill test so that a SIGKILL ends
// it while the fakes (in the test process) live on. It is pointed at those fakes by a JSON file,
// already signed in to Google and holding the sheet's rows (no page, no consent screen), and runs
// one command of the page:
//
//   kill_harness CONFIG COMMAND RECORDS [STEP POSITION]
//
// CONFIG    JSON: "database", "whatsapp_url", "ca_pem" (a file), "google" (client and endpoints),
//           "token", "gmail", "sheet" (id, range, values)
// COMMAND   "send" or "resume"
// RECORDS   every record the page would get is appended there, one JSON text a line
// STEP      "before_journal", "after_journal", "after_send" or "after_outcome": the process kills
//           itself with SIGKILL when row POSITION (from 1) reaches that point of its send
//
// Exit status 0 once the run is idle; 2 when the program could not start or its linked device did
// not connect.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/program.h"
#include "app/start.h"
#include "zindle/socket/proxy.h"
#include "zindle/util/http/http.h"

namespace {

using namespace quillmate;
using namespace std::chrono_literals;

// The pause before each WhatsApp row passes at once: the kill points are what this test is about.
class InstantClock final : public zindle::Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  zindle::Task<bool> Sleep(Duration) override { co_return true; }
};

// NB: one write(2) per record, unbuffered: whatever reached the file before a SIGKILL is whole.
class FilePage final : public PageConn {
 public:
  explicit FilePage(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)) {}
  ~FilePage() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  void Send(std::string text) override {
    text += '\n';
    (void)!::write(fd_, text.data(), text.size());
  }

 private:
  int fd_;
};

std::optional<RunStep> stepNamed(std::string_view name) {
  if (name == "before_journal") return RunStep::BeforeJournal;
  if (name == "after_journal") return RunStep::AfterJournal;
  if (name == "after_send") return RunStep::AfterSend;
  if (name == "after_outcome") return RunStep::AfterOutcome;
  return std::nullopt;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int fail(const std::string& why) {
  std::fprintf(stderr, "kill_harness: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) return fail("usage: kill_harness CONFIG COMMAND RECORDS [STEP POSITION]");
  const Json config = Json::parse(slurp(argv[1]), nullptr, false);
  if (!config.is_object()) return fail("the configuration is no JSON object");
  const std::string command = argv[2];
  if (command != "send" && command != "resume") return fail("unknown command " + command);
  std::optional<RunStep> killStep;
  int killPosition = 0;
  if (argc == 6) {
    killStep = stepNamed(argv[4]);
    killPosition = std::atoi(argv[5]);
    if (!killStep || killPosition < 1) return fail("bad kill point");
  }

  ProgramOptions o;
  o.database = config.at("database").get<std::string>();
  o.whatsapp.socket.url = config.at("whatsapp_url").get<std::string>();
  o.whatsapp.proxy = zindle::socket::NoProxy();
  zindle::http::HttpOptions http;
  // The test's CA is made up per process: the parent's, as it wrote it.
  http.extraCaPem = slurp(config.at("ca_pem").get<std::string>());
  o.whatsapp.http = std::make_shared<const zindle::http::HttpClient>(http);
  const Json& g = config.at("google");
  o.google.credentials = Credentials{g.at("client_id"), g.at("client_secret"), false, {}};
  o.google.endpoints.authURL = g.at("auth_url");
  o.google.endpoints.tokenURL = g.at("token_url");
  o.google.endpoints.userInfoURL = g.at("user_info_url");
  o.google.endpoints.sheetsRoot = g.at("sheets_root");
  o.google.endpoints.gmailRoot = g.at("gmail_root");
  o.app.exit = [](int) {};
  o.app.out = stderr;
  o.clock = std::make_shared<InstantClock>();
  if (killStep) {
    o.onRunStep = [step = *killStep, killPosition](RunStep s, int position) {
      if (s == step && position == killPosition) ::kill(::getpid(), SIGKILL);
    };
  }

  Program program(std::move(o));
  if (auto st = program.Start(); !st) return fail("start: " + st.error().Message());
  if (WhatsApp() == nullptr || !WhatsApp()->WaitForConnection(20s))
    return fail("the linked device did not connect");

  auto page = std::make_shared<FilePage>(argv[3]);
  if (!page->Ok()) return fail(std::string("cannot open ") + argv[3]);
  App& app = program.Session();
  app.Connected(page);
  {
    Msg& M = app.M();
    auto lock = M.Lock();
    Token token;
    if (!token.MergeJson(config.at("token"))) return fail("bad token");
    M.Token = token;
    Gmail identity;
    if (!identity.MergeJson(config.at("gmail"))) return fail("bad identity");
    M.Gmail = identity;
    Sheet sheet;
    if (!sheet.MergeJson(config.at("sheet"))) return fail("bad sheet");
    M.Sheet = sheet;
  }
  app.Received(Json{{"status", command}}.dump());
  app.WaitRunIdle();
  return 0;
}
