// The program killed (SIGKILL) at each point of one row's send, then started again on the same
// database and told to resume: nobody gets a row twice, no row is lost, the database is whole.
//
// The program runs in a child process (kill_harness) so the fakes it talks to, which live here,
// outlive it. The sheet: a WhatsApp row, an e-mail row, a WhatsApp row to the same contact. The
// row killed is the first of its channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_google.h"
#include "test_env.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/linked_device.h"
#include "whatsapp/peers.h"
#include "whatsapp/service.h"
#include "whatsapp/test_ca.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/store/sqlstore/sqlstore.h"
#include "zindle/util/sqlite/sqlite.h"

extern char** environ;

namespace quillmate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zindle::types::JID;
using Json = nlohmann::json;

constexpr auto kDeadline = 60s;
constexpr const char* kOwnUser = "6281200000001";
const JID kOwn = zindle::types::NewADJID(kOwnUser, 0, 7);
constexpr const char* kContact = "6281300000001";
constexpr const char* kAccessToken = "kill-access-token";

// The sheet: type, recipient, subject, body, attachments.
const std::vector<std::vector<std::string>> kRows = {
    {"whatsapp", kContact, "", "Halo, ini pesan pertama.", ""},
    {"email", "budi@example.com", "Undangan rapat", "<p>Halo Budi, rapat hari Senin.</p>", ""},
    {"whatsapp", kContact, "", "Dan ini pesan kedua.", ""},
};

// Where in a row's send the program dies.
enum class Point {
  BeforeJournal,  // the row not yet marked "sending"
  AfterJournal,   // marked, not yet handed to Gmail or WhatsApp
  InFlight,       // the service has the message; the program has not had its answer
  AfterSend,      // answered, the outcome not yet written
  AfterOutcome,   // written, not yet shown to the page
};

struct Case {
  const char* name;
  std::string channel;  // "email" or "whatsapp"
  Point point;
  // The killed row in the journal as the kill left it and after the resume.
  std::string stateAtKill, stateAfter;
  // Whether the killed row had reached the service when the program died.
  bool reachedAtKill;
  // How often the service got the killed row in the end (Gmail messages, or WhatsApp stanzas with
  // its ID, the repeat marked as a resend).
  int copies;
};

const Case kTable[] = {
    {"EmailBeforeJournal", "email", Point::BeforeJournal, "pending", "sent", false, 1},
    {"EmailAfterJournal", "email", Point::AfterJournal, "sending", "uncertain", false, 0},
    {"EmailInFlight", "email", Point::InFlight, "sending", "uncertain", true, 1},
    {"EmailAfterSend", "email", Point::AfterSend, "sending", "uncertain", true, 1},
    {"EmailAfterOutcome", "email", Point::AfterOutcome, "sent", "sent", true, 1},
    {"WhatsappBeforeJournal", "whatsapp", Point::BeforeJournal, "pending", "sent", false, 1},
    {"WhatsappAfterJournal", "whatsapp", Point::AfterJournal, "sending", "sent", false, 1},
    {"WhatsappInFlight", "whatsapp", Point::InFlight, "sending", "sent", true, 2},
    {"WhatsappAfterSend", "whatsapp", Point::AfterSend, "sending", "sent", true, 2},
    {"WhatsappAfterOutcome", "whatsapp", Point::AfterOutcome, "sent", "sent", true, 1},
};

// gtest names a failing case by this rather than by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The harness's name of the point, when the harness kills itself there.
const char* selfKillStep(Point p) {
  switch (p) {
    case Point::BeforeJournal:
      return "before_journal";
    case Point::AfterJournal:
      return "after_journal";
    case Point::AfterSend:
      return "after_send";
    case Point::AfterOutcome:
      return "after_outcome";
    case Point::InFlight:
      return nullptr;  // the test kills it from the fake
  }
  return nullptr;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The harness in a child process. Kill may come from another thread (a fake's hook) while the
// test thread starts or waits: it waits for the start, and returns once the process is dead.
class Child {
 public:
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  ::testing::AssertionResult Start(const fs::path& dir, std::vector<std::string> args, const fs::path& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    const std::string err = out.string() + ".err";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string prog = testenv::Path("QM_KILL_HARNESS");
    std::vector<char*> argv{prog.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return ::testing::AssertionFailure() << "posix_spawn: " << rc;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return ::testing::AssertionFailure() << "pidfd_open failed";
    }
    std::lock_guard lock(mu_);
    pid_ = pid;
    pidfd_ = pidfd;
    started_.notify_all();
    return ::testing::AssertionSuccess();
  }

  // SIGKILL; returns once the process has died (it is reaped by Wait).
  void Kill() {
    int pidfd = -1;
    {
      std::unique_lock lock(mu_);
      if (!started_.wait_for(lock, kDeadline, [&] { return pid_ > 0; })) return;
      ::kill(pid_, SIGKILL);
      pidfd = pidfd_;
    }
    (void)awaitExit(pidfd);
  }

  // The wait status, or nullopt when it did not end before the deadline (it is killed then).
  std::optional<int> Wait() {
    pid_t pid;
    int pidfd;
    {
      std::lock_guard lock(mu_);
      pid = pid_;
      pidfd = pidfd_;
    }
    const bool ended = awaitExit(pidfd);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::lock_guard lock(mu_);
    pid_ = -1;
    if (!ended) return std::nullopt;
    return status;
  }

 private:
  static bool awaitExit(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline).count());
    return ::poll(&p, 1, ms) == 1;
  }

  std::mutex mu_;
  std::condition_variable started_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

std::string describeStatus(std::optional<int> status) {
  if (!status) return "still running at the deadline";
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  return "status " + std::to_string(*status);
}

// The journal as a reader finds it, opened read-only so it does not tidy the files up before the
// program comes back to them.
struct JournalRow {
  int position = 0;
  std::string channel, recipient, state, sendID;
};
struct Journal {
  std::string integrity;
  int runs = 0;
  std::string runState;
  std::vector<JournalRow> rows;
  std::string error;
};

Journal readJournal(const fs::path& file) {
  Journal j;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    j.error = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return j;
  }
  auto each = [&](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      j.error += std::string(sql) + ": " + sqlite3_errmsg(db) + "\n";
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  auto text = [](sqlite3_stmt* st, int col) {
    const auto* t = sqlite3_column_text(st, col);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  each("PRAGMA integrity_check", [&](sqlite3_stmt* st) { j.integrity += text(st, 0); });
  each("SELECT COUNT(*), (SELECT state FROM send_runs ORDER BY id DESC LIMIT 1) FROM send_runs",
       [&](sqlite3_stmt* st) {
         j.runs = sqlite3_column_int(st, 0);
         j.runState = text(st, 1);
       });
  each("SELECT position, channel, recipient, state, send_id FROM send_rows ORDER BY run_id, position",
       [&](sqlite3_stmt* st) {
         j.rows.push_back({sqlite3_column_int(st, 0), text(st, 1), text(st, 2), text(st, 3), text(st, 4)});
       });
  sqlite3_close(db);
  return j;
}

// The e-mail's Message-ID header, or "" without one.
std::string messageID(const std::string& mail) {
  const std::string lead = "Message-ID: ";
  auto at = mail.starts_with(lead) ? 0 : mail.find("\r\n" + lead);
  if (at == std::string::npos) return {};
  if (at != 0) at += 2;
  at += lead.size();
  return mail.substr(at, mail.find("\r\n", at) - at);
}

class KillTable : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm-kill-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    database_ = "file:" + (dir_ / "quillmate.db").string() + "?_foreign_keys=on";
    std::ofstream(dir_ / "ca.pem") << zindle::fakewa::TestCA::Shared().CertPem();
    ASSERT_NO_FATAL_FAILURE(storeLinkedDevice());
    peers_.AddAccount(kContact, {0, 1});
    google_.AddUser(kAccessToken, "", {{"id", "1"}, {"name", "Ani Wijaya"}, {"email", "ani@example.com"}});
    writeConfig();
  }
  void TearDown() override {
    google_.OnGmailSent(nullptr);
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // The linked device the program finds at start, with the keys the fake service knows it by.
  void storeLinkedDevice() {
    auto db = zindle::sqlite::DB::Open(database_);
    ASSERT_TRUE(db) << db.error().Message();
    auto container = zindle::store::sqlstore::Container::New(*db, "sqlite3", zindle::log::Noop());
    auto up = container->Upgrade();
    ASSERT_TRUE(up) << up.error().Message();
    auto device = container->NewDevice();
    zindle::fakewa::FillLinkedDevice(*device, kOwn);
    auto saved = device->Save();
    ASSERT_TRUE(saved) << saved.error().Message();
    svc_.AddDevice(kOwn, device->NoiseKey.Pub);
    // Enough keys on the server that a login uploads none.
    keys_.Hold(kOwn, 50);
    peers_.AddLinkedAccount(kOwn, {0});
  }

  void writeConfig() {
    const auto config = google_.Config();
    const auto ep = google_.Endpoints();
    Json values = Json::array();
    for (const auto& row : kRows) values.push_back(row);
    const Json c = {
        {"database", database_},
        {"whatsapp_url", svc_.URL()},
        {"ca_pem", (dir_ / "ca.pem").string()},
        {"google",
         {{"client_id", config.clientID},
          {"client_secret", config.clientSecret},
          {"auth_url", ep.authURL},
          {"token_url", ep.tokenURL},
          {"user_info_url", ep.userInfoURL},
          {"sheets_root", ep.sheetsRoot},
          {"gmail_root", ep.gmailRoot}}},
        {"token", {{"access_token", kAccessToken}, {"token_type", "Bearer"}}},
        {"gmail", {{"id", "1"}, {"name", "Ani Wijaya"}, {"email", "ani@example.com"}}},
        {"sheet", {{"id", "1QmKillSheet"}, {"range", "Sheet1!A2:E"}, {"values", values}}},
    };
    std::ofstream(dir_ / "config.json") << c.dump();
  }

  // Runs the harness with `command` (and a kill point); `during` runs on this thread once it started.
  std::optional<int> runHarness(Child& child, const std::string& command, const std::string& tag,
                                std::vector<std::string> killAt = {}, std::function<void()> during = {}) {
    std::vector<std::string> args{(dir_ / "config.json").string(), command,
                                  (dir_ / (tag + ".records")).string()};
    args.insert(args.end(), killAt.begin(), killAt.end());
    auto started = child.Start(dir_, std::move(args), dir_ / (tag + ".out"));
    EXPECT_TRUE(started);
    if (!started) return std::nullopt;
    if (during) during();
    return child.Wait();
  }
  std::string output(const std::string& tag) const {
    return "\n--- " + tag + " records ---\n" + slurp(dir_ / (tag + ".records")) + "--- " + tag +
           " stderr ---\n" + slurp(dir_ / (tag + ".out.err"));
  }

  // The page's records of a run, in order.
  std::vector<Json> records(const std::string& tag) const {
    std::vector<Json> out;
    std::istringstream in(slurp(dir_ / (tag + ".records")));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }

  // Gmail messages by Message-ID.
  std::map<std::string, int> mailsByID() const {
    std::map<std::string, int> n;
    for (const auto& m : google_.Sent()) ++n[messageID(m.message)];
    return n;
  }
  // WhatsApp message stanzas by ID.
  std::map<std::string, int> stanzasByID() const {
    std::map<std::string, int> n;
    for (const auto& s : peers_.Stanzas()) {
      auto id = s.node.Attrs.find("id");
      ++n[id == s.node.Attrs.end() ? std::string() : id->second.Text()];
    }
    return n;
  }

  fs::path dir_;
  std::string database_;
  zindle::fakewa::Service svc_;
  zindle::fakewa::KeyServer keys_{svc_};
  zindle::fakewa::Peers peers_{svc_, keys_};
  fakes::FakeGoogle google_;
};

TEST_P(KillTable, TheResumedRunSendsEveryRowOnceAndShowsWhatIsUncertain) {
  const Case& c = GetParam();
  const bool email = c.channel == "email";
  const int target = email ? 2 : 1;  // the first row of its channel
  const fs::path dbFile = dir_ / "quillmate.db";

  // ---- the first run, killed ----
  Child first;
  std::vector<std::string> killAt;
  std::function<void()> during;
  if (const char* step = selfKillStep(c.point)) {
    killAt = {step, std::to_string(target)};
  } else if (email) {
    // The only e-mail of the run is the killed row.
    google_.OnGmailSent([&first](const fakes::FakeGoogle::SentMail&) { first.Kill(); });
  } else {
    // The first message stanza is the killed row's: the peers read it, no answer goes back.
    peers_.FaultAcks(zindle::fakewa::Peers::AckFault::Silent());
    during = [&] {
      if (peers_.WaitStanzas(1, kDeadline)) first.Kill();
    };
  }
  const auto killed = runHarness(first, "send", "first", killAt, during);
  google_.OnGmailSent(nullptr);
  ASSERT_TRUE(killed && WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL)
      << "the first run was " << describeStatus(killed) << ", not killed" << output("first");

  const Journal atKill = readJournal(dbFile);
  ASSERT_EQ(atKill.error, "");
  EXPECT_EQ(atKill.integrity, "ok");
  EXPECT_EQ(atKill.runs, 1);
  EXPECT_EQ(atKill.runState, "running");
  ASSERT_EQ(atKill.rows.size(), kRows.size());
  for (const auto& r : atKill.rows) {
    const std::string want = r.position < target ? "sent" : r.position == target ? c.stateAtKill : "pending";
    EXPECT_EQ(r.state, want) << "row " << r.position << " at the kill";
    EXPECT_FALSE(r.sendID.empty()) << "row " << r.position << " has no send ID before it leaves";
  }
  const std::string& targetID = atKill.rows[static_cast<std::size_t>(target - 1)].sendID;
  const int reached = email ? mailsByID()[targetID] : stanzasByID()[targetID];
  EXPECT_EQ(reached, c.reachedAtKill ? 1 : 0) << "the killed row at the service when the program died";

  // ---- the program again, on the same database: resume ----
  Child second;
  const auto resumed = runHarness(second, "resume", "second");
  ASSERT_TRUE(resumed && WIFEXITED(*resumed) && WEXITSTATUS(*resumed) == 0)
      << "the resumed run: " << describeStatus(resumed) << output("second");

  // The journal: the killed row as the table says, every other row sent, one run, same IDs.
  const Journal after = readJournal(dbFile);
  ASSERT_EQ(after.error, "");
  EXPECT_EQ(after.integrity, "ok");
  EXPECT_EQ(after.runs, 1) << "the resume must go on with the killed run, not start another";
  EXPECT_EQ(after.runState, "finished");
  ASSERT_EQ(after.rows.size(), kRows.size());
  for (std::size_t i = 0; i < after.rows.size(); ++i) {
    const auto& r = after.rows[i];
    EXPECT_EQ(r.state, r.position == target ? c.stateAfter : "sent") << "row " << r.position;
    EXPECT_EQ(r.sendID, atKill.rows[i].sendID) << "row " << r.position << " changed its send ID";
  }

  // Gmail: the e-mail row by its own Message-ID, as often as the table says (never twice), and
  // nothing else.
  const std::string& mailID = after.rows[1].sendID;
  const int mailCopies = email ? c.copies : 1;
  std::map<std::string, int> wantMails;
  if (mailCopies > 0) wantMails[mailID] = mailCopies;
  EXPECT_EQ(mailsByID(), wantMails);
  for (const auto& m : google_.Sent()) {
    EXPECT_NE(m.message.find("To: budi@example.com\r\nSubject: Undangan rapat\r\n"), std::string::npos)
        << m.message;
    EXPECT_TRUE(m.message.ends_with(kRows[1][3])) << m.message;
  }

  // WhatsApp: each row's stanza under its own ID; the killed row's repeat (if the service had
  // it already) under the same ID, marked as a resend, and read by no device a second time.
  const std::string& wa1 = after.rows[0].sendID;
  const std::string& wa3 = after.rows[2].sendID;
  const int waCopies = email ? 1 : c.copies;
  EXPECT_EQ(stanzasByID(), (std::map<std::string, int>{{wa1, waCopies}, {wa3, 1}}));
  EXPECT_EQ(peers_.Resends(), static_cast<std::size_t>(waCopies - 1));
  for (const JID& device : {zindle::types::NewADJID(kContact, 0, 0), zindle::types::NewADJID(kContact, 0, 1),
                            zindle::types::NewADJID(kOwnUser, 0, 0)}) {
    std::vector<std::pair<std::string, std::string>> read;
    for (const auto& d : peers_.Received(device)) read.emplace_back(d.id, d.message.conversation());
    EXPECT_EQ(read,
              (std::vector<std::pair<std::string, std::string>>{{wa1, kRows[0][3]}, {wa3, kRows[2][3]}}))
        << "what " << device.String() << " read";
  }
  for (const auto& f : peers_.Faults())
    ADD_FAILURE() << "WhatsApp " << f.device.String() << " " << f.id << ": " << f.what;
  for (const auto& p : peers_.Refusals()) ADD_FAILURE() << "WhatsApp lookup refused: " << p;
  for (const auto& p : google_.Problems()) ADD_FAILURE() << "Google: " << p;

  // The page of the resumed run: told of the interrupted run on connecting, then each row left,
  // an e-mail that may have gone shown as uncertain, and the uncertain row kept in the notice.
  const auto recs = records("second");
  ASSERT_FALSE(recs.empty()) << output("second");
  const int done = target - 1 + (c.stateAtKill == "sent" ? 1 : 0);
  EXPECT_EQ(recs.front().value("status", ""), "connected");
  const Json notice = recs.front().value("interrupted", Json());
  EXPECT_EQ(notice.value("total", 0), 3) << recs.front().dump();
  EXPECT_EQ(notice.value("row", 0), done + 1) << recs.front().dump();
  EXPECT_EQ(notice.value("sent", -1), done) << recs.front().dump();
  EXPECT_EQ(notice.value("pending", -1), 3 - done) << recs.front().dump();
  std::vector<std::pair<std::string, std::string>> want;
  for (int p = done + 1; p <= 3; ++p) {
    const auto& row = kRows[static_cast<std::size_t>(p - 1)];
    if (p == target && c.stateAfter == "uncertain") {
      want.emplace_back("error",
                        "Mengirim email ke " + row[1] +
                            " belum pasti : periksa folder Terkirim, lalu kirim ulang atau tandai terkirim");
    } else {
      want.emplace_back("sending", "Mengirim " + row[0] + " ke " + row[1] + " berhasil");
    }
  }
  // The whole run's count: the e-mail whose fate is uncertain is not counted as sent.
  want.emplace_back("finished",
                    "Selesai: " + std::to_string(c.stateAfter == "uncertain" ? 2 : 3) + " terkirim, 0 gagal");
  std::vector<std::pair<std::string, std::string>> got;
  for (std::size_t i = 1; i < recs.size(); ++i) {
    if (recs[i].value("status", "") == "progress") continue;
    got.emplace_back(recs[i].value("status", ""), recs[i].value("message", ""));
  }
  EXPECT_EQ(got, want) << output("second");
  const Json left = recs.back().value("interrupted", Json());
  if (c.stateAfter == "uncertain") {
    EXPECT_EQ(
        left.value("uncertain", Json()),
        Json::array({{{"position", target}, {"recipient", kRows[static_cast<std::size_t>(target - 1)][1]}}}))
        << recs.back().dump();
    EXPECT_EQ(left.value("pending", -1), 0) << recs.back().dump();
  } else {
    EXPECT_TRUE(left.is_null()) << "nothing is left to resume or check: " << recs.back().dump();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, KillTable, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quillmate
