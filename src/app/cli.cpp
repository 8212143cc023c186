/*
 * Turns the program's arguments into a CommandLine and holds the lock on a data folder.
 * ParseCommandLine walks the arguments once, writes over the defaults and stops at the first
 * error. DataDirLock owns one open descriptor that carries the lock: Acquire either hands it to
 * the returned value or closes it and returns an error, a move passes it on, and closing it ends
 * the lock. Acquire creates the lock file but not the folder, so the folder has to exist by then.
 */
#include "app/cli.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

namespace quillmate {

namespace {

zindle::Result<std::uint16_t> parsePort(std::string_view text) {
  // Parsed into a type wider than the port, so 65536 arrives whole and fails the range check
  // instead of wrapping to 0. With "80x" the parse succeeds but stops at "x", which `p != end`
  // catches.
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  // Port 0 would have the system pick one, which neither the browser nor Google's sign-in could
  // be told in advance.
  if (text.empty() || ec != std::errc() || p != end || value == 0 || value > 65535) {
    return zindle::Error("--port: \"" + std::string(text) + "\" is no port number (1 to 65535)");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

zindle::Result<CommandLine> ParseCommandLine(std::span<const std::string_view> args, CommandLine defaults) {
  CommandLine cl = std::move(defaults);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    // Split at the first "=" only, so "--data-dir=/a=b" keeps "/a=b" as its value. A single-dash
    // argument is not split: "-h=1" ends as an unknown option.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    // Call at most once per option: without an inline value it advances `i`, which makes the loop
    // skip the argument just consumed. That argument is taken whatever it looks like, so "--port
    // --help" fails as a bad port number.
    auto value = [&]() -> zindle::Result<std::string_view> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return zindle::Error(std::string(name) + " needs a value");
      return args[++i];
    };
    auto flag = [&](bool& field, bool to) -> zindle::Status {
      if (inlineValue) return zindle::Error(std::string(name) + " takes no value");
      field = to;
      return zindle::Ok();
    };
    if (name == "--help" || name == "-h") {
      ZTRY_STATUS(flag(cl.help, true));
    } else if (name == "--version") {
      ZTRY_STATUS(flag(cl.version, true));
    } else if (name == "--no-browser") {
      ZTRY_STATUS(flag(cl.openBrowser, false));
    } else if (name == "--port") {
      ZTRY(auto text, value());
      ZTRY(cl.port, parsePort(text));
    } else if (name == "--data-dir") {
      ZTRY(auto text, value());
      if (text.empty()) return zindle::Error("--data-dir needs a folder");
      cl.dataDir = std::filesystem::path(text);
    } else if (arg.starts_with("-")) {
      return zindle::Error("unknown option " + std::string(name));
    } else {
      return zindle::Error("unexpected argument \"" + std::string(arg) + "\"");
    }
  }
  return cl;
}

std::string HelpText(std::string_view program, std::uint16_t defaultPort, std::string_view defaultDir,
                     std::string_view summary) {
  std::string p(program);
  return "Usage: " + p + " [OPTION]...\n" + std::string(summary) +
         "\n\n"
         "Options:\n"
         "  --port N          serve the page on http://localhost:N (default " +
         std::to_string(defaultPort) +
         ")\n"
         "  --data-dir DIR    keep quillmate.db there, read credentials.json and relative\n"
         "                    attachment paths from there; created when missing\n"
         "                    (default " +
         std::string(defaultDir) +
         ")\n"
         "  --no-browser      do not open the browser on the page\n"
         "  -h, --help        show this text and exit\n"
         "  --version         show the version and exit\n"
         "\n"
         "One program at a time may use a data folder. With another --port, the address Google\n"
         "sends you back to after sign-in changes too: add http://localhost:PORT/auth to the\n"
         "OAuth client's redirect URIs.\n";
}

std::string BaseUrlFor(std::uint16_t port) { return "http://localhost:" + std::to_string(port); }

zindle::Result<DataDirLock> DataDirLock::Acquire(const std::filesystem::path& dir) {
  const std::string path = (dir / kFile).string();
  // Close-on-exec: the browser this program starts must not inherit the lock and keep it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return zindle::Error(std::error_code(errno, std::generic_category()), "open " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because the read and the close below may overwrite errno.
    const int err = errno;
    std::string holder;
    if (err == EWOULDBLOCK) {
      char buf[32];
      // One byte of the buffer is left unused; the text is bounded by `n`, not by a terminator. An
      // empty file, as when the holder has locked but not yet written, just leaves the id out of
      // the message.
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      if (n > 0) {
        std::string_view text(buf, static_cast<std::size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
        // Only pure digits are quoted, so other content in the file never reaches the message.
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos)
          holder = " (pid " + std::string(text) + ")";
      }
    }
    ::close(fd);
    if (err != EWOULDBLOCK)
      return zindle::Error(std::error_code(err, std::generic_category()), "lock " + path);
    return zindle::Error::WithCause(
        "another QuillMate" + holder + " is already using the data folder " + dir.string(), ErrDataDirInUse);
  }
  // The holder's id is only for the message of a second program; failing to write it is harmless.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Done only with the lock held, so a program that loses the race cannot wipe the holder's id.
  // Emptied first because a shorter id would leave old digits behind: "99\n" over "12345\n" would
  // read "99\n45\n".
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return DataDirLock(fd);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  // A moved-from value holds -1 and closes nothing. The file stays in the folder; its presence
  // alone does not mean the folder is taken.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillmate
