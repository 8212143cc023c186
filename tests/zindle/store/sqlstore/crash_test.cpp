// Data whose commit returned survives the process being killed at any moment.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include "device_util.h"
#include "test_util.h"

namespace zindle::store::sqlstore {
namespace {

using testing::TempDir;

const types::JID kOwn = types::NewADJID("6281300001111", 0, 2);
constexpr std::size_t kMACsPerBatch = 450;  // more than one statement: a real transaction

std::vector<AppStateMutationMAC> macBatch(int n) {
  std::vector<AppStateMutationMAC> macs;
  for (std::size_t i = 0; i < kMACsPerBatch; ++i) {
    Bytes index(32, 0);
    index[0] = static_cast<std::uint8_t>(n);
    index[1] = static_cast<std::uint8_t>(n >> 8);
    index[2] = static_cast<std::uint8_t>(i);
    index[3] = static_cast<std::uint8_t>(i >> 8);
    macs.push_back({index, Bytes(32, static_cast<std::uint8_t>(n))});
  }
  return macs;
}

// The child: writes without end and reports each write on `out` once its commit has returned.
[[noreturn]] void writeUntilKilled(const std::string& source, int out, int first) {
  auto db = sqlite::DB::Open(source);
  if (!db) _exit(2);
  auto c = Container::New(*db, "sqlite3", log::Noop());
  auto dev = c->GetDevice(kOwn);
  if (!dev || !*dev) _exit(3);
  auto& s = *(*dev)->Sessions;
  auto& app = *(*dev)->AppState;
  for (int i = first; i < first + 100000; ++i) {
    std::string line;
    if (i % 4 == 0) {
      if (!app.PutAppStateMutationMACs("regular", 1, macBatch(i))) _exit(4);
      line = "m " + std::to_string(i) + "\n";
    } else {
      if (!s.PutSession("6289:" + std::to_string(i), Bytes(200, static_cast<std::uint8_t>(i)))) _exit(5);
      line = "s " + std::to_string(i) + "\n";
    }
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(6);
  }
  _exit(0);
}

// Reads whole lines until `want` have come or the pipe closes; false when nothing arrives for
// the deadline.
bool readLines(int fd, std::string& buf, std::size_t want, int deadlineMs) {
  while (static_cast<std::size_t>(std::count(buf.begin(), buf.end(), '\n')) < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, deadlineMs) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return true;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(Durability, CommittedWritesSurviveSIGKILL) {
  TempDir dir;
  const std::string source = dir.Source();
  {
    auto db = sqlite::DB::Open(source);
    ASSERT_TRUE(db);
    auto c = Container::New(*db, "sqlite3", log::Noop());
    ASSERT_TRUE(c->Upgrade());
    auto dev = testing::SavePairedDevice(*c, kOwn);
    ASSERT_TRUE(dev->AppState->PutAppStateVersion("regular", 1, AppStateHash{}));
  }  // NB: no connection may cross the fork.

  std::set<int> sessions, batches;
  int next = 0;
  // Killed after a different number of reported commits each round, so that the kill lands at
  // different points of a statement or a transaction.
  for (std::size_t killAfter : {1u, 7u, 30u, 61u}) {
    SCOPED_TRACE(killAfter);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writeUntilKilled(source, fds[1], next);
    }
    close(fds[1]);
    std::string buf;
    const bool gotThem = readLines(fds[0], buf, killAfter, 60000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Whatever the child reported before it died was committed too.
    readLines(fds[0], buf, std::numeric_limits<std::size_t>::max(), 1000);
    close(fds[0]);
    ASSERT_TRUE(gotThem) << "child reported nothing in time";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;

    std::istringstream lines(buf);
    std::string kind;
    int n = 0;
    while (lines >> kind >> n) {
      (kind == "m" ? batches : sessions).insert(n);
      next = std::max(next, n + 1);
    }
    next += 1;  // the write that was cut off may have committed; don't reuse its number

    auto db = sqlite::DB::Open(source);
    ASSERT_TRUE(db) << db.error().Message();
    auto check = (*db)->QueryRow("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    EXPECT_EQ(sqlite::AsText((*check)[0]), "ok");
    auto c = Container::New(*db, "sqlite3", log::Noop());
    auto dev = c->GetDevice(kOwn);
    ASSERT_TRUE(dev && *dev);
    for (int i : sessions) {
      auto got = (*dev)->Sessions->GetSession("6289:" + std::to_string(i));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, Bytes(200, static_cast<std::uint8_t>(i))) << "session " << i << " lost";
    }
    for (int i : batches) {
      const Bytes tag = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
      auto row = (*db)->QueryRow(
          "SELECT COUNT(*) FROM zindle_app_state_mutation_macs WHERE substr(index_mac, 1, 2)=?1", {tag});
      ASSERT_TRUE(row);
      EXPECT_EQ(sqlite::AsInt64((*row)[0]), static_cast<std::int64_t>(kMACsPerBatch))
          << "batch " << i << " lost";
    }
    // No transaction is ever half there.
    EXPECT_EQ(testing::CountRows(**db, "zindle_app_state_mutation_macs") % kMACsPerBatch, 0u);
  }
  EXPECT_FALSE(sessions.empty());
  EXPECT_FALSE(batches.empty());
}

}  // namespace
}  // namespace zindle::store::sqlstore
