/*
 * Pins the logger's output byte for byte along two routes: direct calls to FormatLine, and loggers
 * that write to a temporary stream which is then read back. Both routes take their time from the
 * same fixed clock, so the timestamp prefix is a constant. The no-op logger and the fmt output of
 * wrapped errors are checked as well.
 */
#include "zindle/util/log/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace zindle::log {
namespace {

// 2026-03-04 local 13:05:09.007
std::chrono::system_clock::time_point fixedTime() {
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026. The -1 lets mktime
  // work out daylight saving for the local zone.
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 13;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(7);
}

std::string capture(const std::function<void(LoggerPtr)>& body, std::string module, std::string_view level,
                    bool color) {
  std::FILE* f = std::tmpfile();
  StdoutOptions opts;
  opts.out = f;
  opts.now = fixedTime;
  body(Stdout(std::move(module), level, color, opts));
  // Moves back to the start, since writing left the position at the end; C also requires a
  // repositioning call between writing and reading one stream.
  std::rewind(f);
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(Logger, LineFormatByteForByte) {
  struct Case {
    Level level;
    bool color;
    std::string want;
  } cases[] = {
      {Level::Error, true, "13:05:09.007\x1b[31m [Client ERROR] failed 3\x1b[0m\n"},
      {Level::Warn, true, "13:05:09.007\x1b[33m [Client WARN] failed 3\x1b[0m\n"},
      {Level::Info, true, "13:05:09.007\x1b[36m [Client INFO] failed 3\x1b[0m\n"},
      {Level::Debug, true, "13:05:09.007 [Client DEBUG] failed 3\x1b[0m\n"},
      {Level::Error, false, "13:05:09.007 [Client ERROR] failed 3\n"},
      {Level::Debug, false, "13:05:09.007 [Client DEBUG] failed 3\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(fixedTime(), c.color, "Client", c.level, "failed 3"), c.want);
  }
}

TEST(Logger, LevelFilterAndSubModules) {
  std::string out = capture(
      [](LoggerPtr l) {
        l->Debugf("dropped {}", 1);
        l->Warnf("dropped {}", 2);
        l->Errorf("kept {}", 3);
        l->Sub("Socket")->Sub("Recv")->Errorf("kept {}", 4);
      },
      "Database", "error", false);
  EXPECT_EQ(out,
            "13:05:09.007 [Database ERROR] kept 3\n"
            "13:05:09.007 [Database/Socket/Recv ERROR] kept 4\n");

  // An unknown level name ranks like DEBUG; the empty one lets everything through.
  for (std::string_view level : {"verbose", ""}) {
    std::string all = capture([](LoggerPtr l) { l->Debugf("d"); }, "M", level, false);
    EXPECT_EQ(all, "13:05:09.007 [M DEBUG] d\n") << level;
  }
  // Level names match regardless of case: were "Warn" taken as unknown, it would rank like DEBUG
  // and this INFO line would appear.
  EXPECT_EQ(capture([](LoggerPtr l) { l->Infof("i"); }, "M", "Warn", false), "");
}

TEST(Logger, NoopDiscardsAndSubIsItself) {
  auto n = Noop();
  EXPECT_EQ(n->Sub("x"), n);
  EXPECT_FALSE(n->Enabled(Level::Error));
  n->Errorf("nothing {}", 1);
}

TEST(Logger, FormatsErrors) {
  EXPECT_EQ(fmt::format("x: {}", wrap(Error("inner"), "outer")), "x: outer: inner");
}

}  // namespace
}  // namespace zindle::log
