/*
 * Checks how command-line arguments become settings and how one holder at a time owns a data
 * folder. A table of argument lists goes through ParseCommandLine, which yields either the fields
 * or an error with an exact text. The lock tests work in a fresh temporary folder and try to take
 * the lock again while a holder lives, first within one process and then across a fork, and once
 * more after the holder is gone.
 */
#include "app/cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmate {
namespace {

namespace fs = std::filesystem;

// The field defaults repeat what the parser gives for an empty argument list, so a row names just
// what its arguments change; the first row, with no arguments, checks those defaults themselves.
// An empty error means that parsing must succeed.
struct Case {
  std::vector<std::string_view> args = {};
  // The outcome: the fields, or the error's text.
  std::uint16_t port = 4444;
  std::string dataDir = {};
  bool openBrowser = true, help = false, version = false;
  std::string error = {};
};

TEST(CommandLine, ReadsEveryOptionAndNamesWhatIsWrong) {
  const std::string bad = " is no port number (1 to 65535)";
  // Both ends of the port range are tried from inside and outside: 1 and 65535 pass, 0 and 65536
  // fail. An empty value after the equals sign is a bad number, while --port as the last argument
  // is a missing value.
  const std::vector<Case> cases = {
      {.args = {}},
      {.args = {"--port", "8080"}, .port = 8080},
      {.args = {"--port=65535", "--no-browser"}, .port = 65535, .openBrowser = false},
      {.args = {"--data-dir", "/tmp/q m", "--port", "1"}, .port = 1, .dataDir = "/tmp/q m"},
      {.args = {"--data-dir=rel/dir"}, .dataDir = "rel/dir"},
      {.args = {"-h"}, .help = true},
      {.args = {"--version", "--port", "9"}, .port = 9, .version = true},
      {.args = {"--port"}, .error = "--port needs a value"},
      {.args = {"--port", "0"}, .error = "--port: \"0\"" + bad},
      {.args = {"--port", "65536"}, .error = "--port: \"65536\"" + bad},
      {.args = {"--port", "44a"}, .error = "--port: \"44a\"" + bad},
      {.args = {"--port="}, .error = "--port: \"\"" + bad},
      {.args = {"--port", "-1"}, .error = "--port: \"-1\"" + bad},
      {.args = {"--data-dir="}, .error = "--data-dir needs a folder"},
      {.args = {"--data-dir"}, .error = "--data-dir needs a value"},
      {.args = {"--no-browser=yes"}, .error = "--no-browser takes no value"},
      {.args = {"--ports", "1"}, .error = "unknown option --ports"},
      {.args = {"-p"}, .error = "unknown option -p"},
      {.args = {"data"}, .error = "unexpected argument \"data\""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += " " + std::string(a);
    SCOPED_TRACE("args:" + shown);
    auto got = ParseCommandLine(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->dataDir, fs::path(c.dataDir));
    EXPECT_EQ(got->openBrowser, c.openBrowser);
    EXPECT_EQ(got->help, c.help);
    EXPECT_EQ(got->version, c.version);
  }
}

TEST(CommandLine, DefaultsComeFromTheCaller) {
  CommandLine demo;
  // 4445 differs from the built-in 4444, so an ignored second parameter would show; an explicit
  // --port still wins over it.
  demo.port = 4445;
  auto got = ParseCommandLine({}, demo);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 4445);
  std::vector<std::string_view> args = {"--port", "5000"};
  got = ParseCommandLine(args, demo);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 5000);
}

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qmlock-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(DataDir, OneHolderAtATimeAndTheLockGoesWithIt) {
  {
    auto first = DataDirLock::Acquire(dir_);
    ASSERT_TRUE(first) << first.error().Message();
    // Another open of the same file is another holder, as another process would be.
    auto second = DataDirLock::Acquire(dir_);
    ASSERT_FALSE(second);
    EXPECT_TRUE(zindle::is(second.error(), ErrDataDirInUse));
    EXPECT_EQ(second.error().Message(), "another QuillMate (pid " + std::to_string(::getpid()) +
                                            ") is already using the data folder " + dir_.string());
    // Moved, the lock stays held.
    DataDirLock moved = std::move(*first);
    EXPECT_FALSE(DataDirLock::Acquire(dir_));
  }
  // Both first and moved have left their block here, so the folder is free again.
  EXPECT_TRUE(DataDirLock::Acquire(dir_));
}

TEST_F(DataDir, ReleasedWhenItsProcessIsKilled) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = DataDirLock::Acquire(dir_);
    char ok = lock ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // The child must not return into the test runner, and it has to keep the lock until it is
    // killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // The byte says that the child has tried the lock, so the parent cannot get there first. With
  // the parent's write end closed, a child that dies early makes read return 0 instead of waiting
  // without end.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');

  auto taken = DataDirLock::Acquire(dir_);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Message().find("(pid " + std::to_string(child) + ")"), std::string::npos)
      << taken.error().Message();

  ::kill(child, SIGKILL);
  int status = 0;
  // kill only sends the signal; after waitpid the child is gone and its descriptors are closed, so
  // the next Acquire cannot race it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(DataDirLock::Acquire(dir_));
}

TEST_F(DataDir, AFolderThatCannotHoldTheLockIsAnError) {
  auto got = DataDirLock::Acquire(dir_ / "missing");
  ASSERT_FALSE(got);
  EXPECT_FALSE(zindle::is(got.error(), ErrDataDirInUse));
  EXPECT_NE(got.error().Message().find("quillmate.lock"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace quillmate
