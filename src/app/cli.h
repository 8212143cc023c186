#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app/config.h"
#include "zindle/base/error.h"

// The command line of the program (and of its demo), and the lock that keeps one program per
// data folder.
namespace quillmate {

struct CommandLine {
  bool help = false;
  bool version = false;
  bool openBrowser = true;
  std::uint16_t port = ListenPort;
  // Where quillmate.db and credentials.json live and relative attachment paths start; empty for
  // the current folder.
  std::filesystem::path dataDir;
};

// Reads the options after the program's name. `defaults` holds what an option left out keeps.
// "--port N" and "--port=N" are both taken; an unknown option, a missing or malformed value and
// a stray argument are errors that name the culprit.
zindle::Result<CommandLine> ParseCommandLine(std::span<const std::string_view> args,
                                             CommandLine defaults = {});

// The text of --help. `defaultDir` describes where the data folder is when --data-dir is absent.
std::string HelpText(std::string_view program, std::uint16_t defaultPort, std::string_view defaultDir,
                     std::string_view summary);

// The page's address on `port`: what the browser opens and where Google's sign-in comes back to.
std::string BaseUrlFor(std::uint16_t port);

// The data folder is taken by another running program.
inline const zindle::Error ErrDataDirInUse{"data folder in use"};

// An exclusive lock on "quillmate.lock" in a data folder for as long as this value lives. The
// system drops it when the process ends in any way, so a crash never leaves the folder locked.
class DataDirLock {
 public:
  static constexpr std::string_view kFile = "quillmate.lock";

  // Takes the lock without waiting and writes this process's id into the file. ErrDataDirInUse
  // (naming the holder's process id when it wrote one) when another program holds it.
  static zindle::Result<DataDirLock> Acquire(const std::filesystem::path& dir);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quillmate
