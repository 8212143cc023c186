#include "app/launch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "app/start.h"
#include "app/web/server.h"

namespace quillmate {

namespace {

namespace fs = std::filesystem;

// A start-up failure: one dated line on standard error, status 1. The process ends at once, as
// "shutdown" ends it: the client's and the server's threads may be running, and nothing is
// closed first.
[[noreturn]] int fail(const std::string& line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s\n", LogTimestamp(std::chrono::system_clock::now()).c_str(), line.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Enters the data folder, made when missing, so that the database, credentials.json and the
// rows' relative attachment paths all resolve there.
zindle::Status enterDataDir(const fs::path& dir) {
  if (dir.empty()) return zindle::Ok();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return zindle::Error(ec, "create data folder " + dir.string());
  if (::chdir(dir.c_str()) != 0)
    return zindle::Error(std::error_code(errno, std::generic_category()),
                         "enter data folder " + dir.string());
  return zindle::Ok();
}

}  // namespace

int Launch(int argc, char** argv, const Launcher& l) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program(l.program);
  CommandLine defaults;
  defaults.port = l.defaultPort;
  auto cl = ParseCommandLine(args, defaults);
  if (!cl) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), cl.error().Message().c_str(),
                 program.c_str());
    return 2;
  }
  if (cl->help) {
    std::fputs(HelpText(program, l.defaultPort, l.defaultDataDirText, l.summary).c_str(), stdout);
    return 0;
  }
  if (cl->version) {
    std::printf("%s %.*s\n", program.c_str(), static_cast<int>(Version.size()), Version.data());
    return 0;
  }

  const fs::path dir = cl->dataDir.empty() ? l.defaultDataDir() : cl->dataDir;
  if (auto st = enterDataDir(dir); !st) return fail(st.error().Message());
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  // Two programs on one folder would drive the same WhatsApp device and write the same journal.
  auto lock = DataDirLock::Acquire(ec ? fs::path(".") : here);
  if (!lock) return fail(lock.error().Message());

  const std::string url = BaseUrlFor(cl->port);
  ProgramOptions options;
  options.google.baseUrl = url;
  if (l.prepare) {
    if (auto st = l.prepare(*cl, options); !st) return fail(st.error().Message());
  }
  Program prog(std::move(options));
  if (auto st = prog.Start(); !st) return fail(st.error().Message());
  if (l.started) {
    if (auto st = l.started(prog, *cl); !st) return fail(st.error().Message());
  }

  if (cl->openBrowser) (void)OpenBrowser(url);

  std::printf("Starting quillmate %.*s\n", static_cast<int>(Version.size()), Version.data());
  std::printf("Please open %s in browser\n", url.c_str());
  std::fflush(stdout);

  Server server(prog.Session(), ServerOptions{std::string(ListenHost), cl->port});
  if (auto st = server.Listen(); !st) {
    std::string line = "http server: " + st.error().Message();
    if (st.error().Code() == std::errc::address_in_use) {
      line += " (port " + std::to_string(cl->port) +
              " is taken by another program; stop it or start with --port and a free port)";
    }
    return fail(line);
  }
  std::printf("http server started on %s:%u\n", std::string(ListenHost).c_str(), server.Port());
  std::fflush(stdout);
  server.Serve();
  return 1;
}

}  // namespace quillmate
