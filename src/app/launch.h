#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "app/cli.h"
#include "app/program.h"

// The program's start from its command line to serving the page, shared by `quillmate` and
// `quillmate-demo`, which differ only in their defaults and the services they point at.
namespace quillmate {

struct Launcher {
  std::string_view program = "quillmate";
  std::string_view summary =
      "Sends personal e-mails and WhatsApp messages from a spreadsheet; "
      "driven from its page in the browser.";
  std::uint16_t defaultPort = ListenPort;
  // The data folder without --data-dir (empty: the current folder), and how --help tells it.
  std::function<std::filesystem::path()> defaultDataDir = [] { return std::filesystem::path(); };
  std::string_view defaultDataDirText = "the current folder";
  // Runs in the data folder with its lock held, before the program is made; may change what it
  // is made with.
  std::function<zindle::Status(const CommandLine&, ProgramOptions&)> prepare;
  // Runs once the program has started, before the browser opens.
  std::function<zindle::Status(Program&, const CommandLine&)> started;
};

// Parses the command line and runs the program until the page's "shutdown" ends the process.
// Returns the exit status after --help or --version (0) and for a bad command line (2). When the
// data folder is in use or start-up or listening fails, it says so on standard error and ends
// the process with status 1.
int Launch(int argc, char** argv, const Launcher& launcher = {});

}  // namespace quillmate
