/*
 * Turns levelled messages into single text lines and writes them to a C stream, or drops them all.
 * The formatting methods of Logger ask Enabled first and call Write only for a message that
 * passes, so Write does not filter again. Stdout turns the minimum level name into a rank once,
 * and loggers made by Sub inherit that rank, the colour choice and the options.
 */
#include "zindle/util/log/log.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace zindle::log {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF, which bytes above 0x7f can become as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string_view colorStart(Level level) {
  switch (level) {
    case Level::Info:
      return "\x1b[36m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
    case Level::Debug:
      break;
  }
  return "";
}

class NoopLogger final : public Logger, public std::enable_shared_from_this<NoopLogger> {
 public:
  // shared_from_this throws unless a shared_ptr already owns the object; Noop meets that by using
  // make_shared.
  LoggerPtr Sub(std::string_view) override { return shared_from_this(); }
  bool Enabled(Level) const override { return false; }
  void Write(Level, std::string_view) override {}
};

class StdoutLogger final : public Logger {
 public:
  StdoutLogger(std::string module, int minRank, bool color, StdoutOptions options)
      : module_(std::move(module)), minRank_(minRank), color_(color), options_(std::move(options)) {}

  LoggerPtr Sub(std::string_view module) override {
    // Names nest with a slash: Sub("b") on a logger named "a" logs as "a/b".
    return std::make_shared<StdoutLogger>(fmt::format("{}/{}", module_, module), minRank_, color_, options_);
  }
  // With "warn" minRank_ is 2, so Info (1) is dropped. An empty name gives -1 and an unknown one
  // 0; both let Debug (0) through.
  bool Enabled(Level level) const override { return static_cast<int>(level) >= minRank_; }
  void Write(Level level, std::string_view message) override {
    std::string line = FormatLine(options_.now(), color_, module_, level, message);
    // One write per line keeps lines from concurrent threads whole.
    std::fwrite(line.data(), 1, line.size(), options_.out);
    std::fflush(options_.out);
  }

 private:
  std::string module_;
  int minRank_;
  bool color_;
  StdoutOptions options_;
};

}  // namespace

int LevelRank(std::string_view upperName) {
  if (upperName.empty()) return -1;
  if (upperName == "DEBUG") return 0;
  if (upperName == "INFO") return 1;
  if (upperName == "WARN") return 2;
  if (upperName == "ERROR") return 3;
  return 0;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "";
}

LoggerPtr Noop() {
  static const LoggerPtr noop = std::make_shared<NoopLogger>();
  return noop;
}

std::string FormatLine(std::chrono::system_clock::time_point when, bool color, std::string_view module,
                       Level level, std::string_view message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&secs, &local);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  // The remainder takes the sign of the dividend, so a time before 1970 can give a negative one:
  // -250 becomes 750.
  if (ms < 0) ms += 1000;
  std::string time = fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms);
  return fmt::format("{}{} [{} {}] {}{}\n", time, color ? colorStart(level) : "", module, LevelName(level),
                     message, color ? "\x1b[0m" : "");
}

LoggerPtr Stdout(std::string module, std::string_view minLevel, bool color, StdoutOptions options) {
  return std::make_shared<StdoutLogger>(std::move(module), LevelRank(upper(minLevel)), color,
                                        std::move(options));
}

}  // namespace zindle::log
