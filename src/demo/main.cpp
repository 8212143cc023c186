// quillmate-demo: the real program against simulated Google and WhatsApp services in this
// process, on loopback. It keeps its own data folder and starts afresh there each time, since
// the simulated services remember nothing between runs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/launch.h"
#include "demo/world.h"

namespace {

namespace fs = std::filesystem;

fs::path defaultDataDir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
    return fs::path(data) / "quillmate-demo";
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".local" / "share" / "quillmate-demo";
  return fs::temp_directory_path() / "quillmate-demo";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmate;
  std::unique_ptr<demo::World> world;
  Launcher l;
  l.program = "quillmate-demo";
  l.summary =
      "QuillMate against simulated Google and WhatsApp services: nothing is sent for real and no\n"
      "account is needed. The page shows a sample sheet; sign in, link (the simulated phone scans\n"
      "the code by itself) and send.";
  l.defaultPort = demo::kPort;
  l.defaultDataDir = defaultDataDir;
  l.defaultDataDirText = "$XDG_DATA_HOME/quillmate-demo or ~/.local/share/quillmate-demo";
  l.prepare = [&world](const CommandLine& cl, ProgramOptions& options) -> zindle::Status {
    // The folder is ours (its lock is held): what an earlier demo left is dropped.
    for (const char* f : {"quillmate.db", "quillmate.db-wal", "quillmate.db-shm"}) {
      std::error_code ec;
      fs::remove(f, ec);
      if (ec) return zindle::Error(ec, std::string("remove ") + f);
    }
    world = std::make_unique<demo::World>(cl.port);
    ZTRY_STATUS(world->WriteSamples(fs::current_path()));
    world->Configure(options);
    std::printf("%.*s\nData folder: %s\n", static_cast<int>(demo::kBanner.size()), demo::kBanner.data(),
                fs::current_path().c_str());
    return zindle::Ok();
  };
  l.started = [&world](Program& program, const CommandLine&) { return world->Attach(program); };
  return Launch(argc, argv, l);
}
