// QuillMate: opens the database, opens the browser on the page and serves it until the page's
// "shutdown" command.
#include <chrono>
#include <cstdio>
#include <string>

#include "app/config.h"
#include "app/program.h"
#include "app/start.h"
#include "app/web/server.h"

namespace {

[[noreturn]] void fail(const std::string& line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s\n", quillmate::LogTimestamp(std::chrono::system_clock::now()).c_str(),
               line.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main() {
  using namespace quillmate;
  Program program;
  if (auto st = program.Start(); !st) fail(st.error().Message());

  (void)OpenBrowser(std::string(BaseUrl));

  std::printf("Starting quillmate %.*s\n", static_cast<int>(Version.size()), Version.data());
  std::printf("Please open %.*s in browser\n", static_cast<int>(BaseUrl.size()), BaseUrl.data());
  std::fflush(stdout);

  Server server(program.Session(), ServerOptions{std::string(ListenHost), ListenPort});
  if (auto st = server.Listen(); !st) fail("http server: " + st.error().Message());
  std::printf("http server started on %s:%u\n", std::string(ListenHost).c_str(), server.Port());
  std::fflush(stdout);
  server.Serve();
  return 1;
}
