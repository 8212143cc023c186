#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zindle/base/error.h"

template <>
struct fmt::formatter<zindle::Error> : fmt::formatter<std::string> {
  auto format(const zindle::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};

namespace zindle::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Rank of a level name: "DEBUG" 0 … "ERROR" 3, the empty name -1, anything else 0.
int LevelRank(std::string_view upperName);
std::string_view LevelName(Level level);

// Module loggers of the WhatsApp side. Formatting uses fmt syntax and happens only for messages
// that pass the level filter.
class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) {
    emit(Level::Error, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... args) {
    emit(Level::Warn, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... args) {
    emit(Level::Info, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... args) {
    emit(Level::Debug, f, std::forward<A>(args)...);
  }

  // A logger for a sub-module.
  virtual std::shared_ptr<Logger> Sub(std::string_view module) = 0;
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(Level level, std::string_view message) = 0;

 private:
  template <class... A>
  void emit(Level level, fmt::format_string<A...> f, A&&... args) {
    if (Enabled(level)) Write(level, fmt::format(f, std::forward<A>(args)...));
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// Discards everything; Sub returns the same logger.
LoggerPtr Noop();

// One line per message: "HH:MM:SS.mmm" local time, colour start, " [module LEVEL] ", message,
// colour reset, newline.
std::string FormatLine(std::chrono::system_clock::time_point when, bool color, std::string_view module,
                       Level level, std::string_view message);

struct StdoutOptions {
  std::FILE* out = stdout;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The standard-output logger. The minimum level name is looked up in upper case.
LoggerPtr Stdout(std::string module, std::string_view minLevel, bool color, StdoutOptions options = {});

}  // namespace zindle::log
