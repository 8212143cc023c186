#include "app/run/run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/run/receipts.h"
#include "zindle/base/channel.h"
#include "zindle/util/sqlite/sqlite.h"

namespace quillmate {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

TEST(GetMessage, CellsAreReadAsASpreadsheetShowsThem) {
  struct Case {
    const char* cell;  // JSON
    const char* text;
  };
  const Case cases[] = {
      {R"("Halo, {nama}")", "Halo, {nama}"},
      {"6281234567890", "6281234567890"},
      {"6.28123456789e12", "6281234567890"},
      {"12.0", "12"},
      {"-3.0", "-3"},
      {"0.1", "0.1"},
      {"2.5", "2.5"},
      {"18446744073709551615", "18446744073709551615"},
      {"1e300", "1e+300"},
      {"true", "TRUE"},
      {"false", "FALSE"},
      {"null", ""},
      {R"(["a",1])", R"(["a",1])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(CellText(Json::parse(c.cell)), c.text);
  }
}

TEST(GetMessage, MissingCellsAreEmptyAndFurtherCellsIgnored) {
  auto two = GetMessage({"whatsapp", 62811});
  EXPECT_EQ(two.type, "whatsapp");
  EXPECT_EQ(two.recipient, "62811");
  EXPECT_EQ(two.subject, "");
  EXPECT_EQ(two.body, "");
  EXPECT_EQ(two.attachments, "");
  auto seven = GetMessage({"email", "a@b.c", "S", "<b>B</b>", "x.pdf", "extra", true});
  EXPECT_EQ(seven.attachments, "x.pdf");
  EXPECT_EQ(GetMessage({}).type, "");
}

// The page: every record the program sends, in order.
class Page : public PageConn {
 public:
  void Send(std::string text) override { (void)frames_.Offer(Json::parse(text)); }
  Json Next() {
    Json j;
    if (frames_.ReceiveFor(kDeadline, j) != zindle::RecvStatus::Ok) return nullptr;
    return j;
  }
  bool Empty() {
    Json j;
    return frames_.ReceiveFor(0ms, j) != zindle::RecvStatus::Ok;
  }

 private:
  zindle::Channel<Json> frames_{100000};
};

// The run between a page and scripted senders that record each row they get and fail the rows
// whose recipient starts with "fail".
class SendRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RowSenders s;
    s.email = [this](const RowMessage& row, const std::optional<Token>& token, const Gmail& sender,
                     const std::string& id) {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
      sent_.push_back("email " + row.recipient + " | " + row.subject + " | " + row.body + " | " +
                      row.attachments + " | " + (token ? token->AccessToken : "no token") + " | " +
                      sender.Email);
      return outcome(row);
    };
    s.whatsapp = [this](const RowMessage& row, const std::string& id) {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
      sent_.push_back(row.type + " " + row.recipient + " | " + row.body + " | " + row.attachments +
                      " | after " + std::to_string((clock_->Now() - zindle::Clock::TimePoint{}) / 1ms) +
                      " ms");
      if (onWhatsapp_) onWhatsapp_();
      return outcome(row);
    };
    s.newID = [this](std::string_view channel) {
      return std::string(channel) + "-" + std::to_string(++lastID_);
    };
    RunOptions options;
    options.clock = clock_;
    options.journal = journal_;
    options.onStep = [this](RunStep step, int position) {
      if (onStep_) onStep_(step, position);
    };
    run_ = std::make_unique<SendRun>(std::move(s), options);
    run_->Install(app_);
    auto lock = app_.M().Lock();
    app_.M().Token = Token{"access-1", "Bearer", "refresh-1", ""};
    app_.M().Gmail = Gmail{"1", "Ani", "ani@example.com"};
    app_.M().Conn = page_;
  }

  static zindle::Status outcome(const RowMessage& row) {
    if (row.recipient.starts_with("throw")) throw std::runtime_error("the sender broke");
    if (row.recipient.starts_with("fail")) return zindle::Error("layer below said no");
    return zindle::Ok();
  }

  void SetRows(std::vector<std::vector<Json>> rows) {
    auto lock = app_.M().Lock();
    app_.M().Sheet = Sheet{"sheet-id", "Sheet1!A2:E", std::move(rows)};
  }
  // Starts the run as the page's frame does; it ends when the returned future is ready.
  std::future<void> Send() {
    return std::async(std::launch::async, [this] {
      app_.Received(R"({"status":"send"})");
      app_.WaitRunIdle();
    });
  }
  // Lets the pause of one WhatsApp row pass, checking it is exactly three seconds of the clock.
  void PassPause() {
    ASSERT_TRUE(clock_->WaitForSleeper(3s, 3s + 1ms, kDeadline)) << "no pause of three seconds";
    const auto before = Sent().size();
    clock_->Advance(2999ms);
    EXPECT_EQ(clock_->Sleepers(), 1u) << "the pause ended early";
    EXPECT_EQ(Sent().size(), before) << "the row went out during its pause";
    clock_->Advance(1ms);
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  App app_;
  std::shared_ptr<Page> page_ = std::make_shared<Page>();
  std::shared_ptr<zindle::ManualClock> clock_ = std::make_shared<zindle::ManualClock>();
  std::unique_ptr<SendRun> run_;
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<std::string> ids_;
  int lastID_ = 0;
  std::function<void()> onWhatsapp_;
  std::function<void(RunStep, int)> onStep_;
  // Set by the journaled fixture before SetUp.
  std::shared_ptr<journal::Journal> journal_;
};

TEST_F(SendRunTest, EveryRowIsReportedInOrderAndOnlyWhatsappRowsPause) {
  SetRows({
      {"EMAIL", "a@example.com", "Tagihan", "<p>Halo</p>", "C:\\data\\a.pdf,b\\c.png"},
      {"", "081234", "ignored", "Hai", ""},
      {"chat", "62811", "", "Pesan", "D:\\foto.jpg"},
      {" email", "b@example.com"},
      {"whatsapp.group", "fail-group@g.us", "", "Grup"},
      {"email", "fail@example.com", "S", "B"},
      {"sms", "62812"},
      {"WhatsApp", "throw-62813"},
      {"email", "c@example.com"},
  });
  auto done = Send();
  for (int i = 0; i < 4; ++i) PassPause();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);

  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "email a@example.com | Tagihan | <p>Halo</p> | C:/data/a.pdf,b/c.png | access-1 | "
                        "ani@example.com",
                        "whatsapp 081234 | Hai |  | after 3000 ms",
                        "chat 62811 | Pesan | D:/foto.jpg | after 6000 ms",
                        "whatsapp.group fail-group@g.us | Grup |  | after 9000 ms",
                        "email fail@example.com | S | B |  | access-1 | ani@example.com",
                        "whatsapp throw-62813 |  |  | after 12000 ms",
                        "email c@example.com |  |  |  | access-1 | ani@example.com",
                    }));
  const char* unsupported = "tidak didukung, tipe yang didukung hanya email, whatsapp dan whatsapp.group";
  const std::vector<std::pair<std::string, std::string>> want{
      {"sending", "Mengirim email ke a@example.com berhasil"},
      {"sending", "Mengirim whatsapp ke 081234 berhasil"},
      {"sending", "Mengirim chat ke 62811 berhasil"},
      {"error", std::string("Mengirim  email ke b@example.com gagal : saat ini tipe  email ") + unsupported},
      {"error", "Mengirim whatsapp.group ke fail-group@g.us gagal : layer below said no"},
      {"error", "Mengirim email ke fail@example.com gagal : layer below said no"},
      {"error", std::string("Mengirim sms ke 62812 gagal : saat ini tipe sms ") + unsupported},
      {"error", "Mengirim whatsapp ke throw-62813 gagal : the sender broke"},
      {"sending", "Mengirim email ke c@example.com berhasil"},
  };
  for (const auto& [status, message] : want) {
    auto rec = page_->Next();
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec.value("status", ""), status);
    EXPECT_EQ(rec.value("message", ""), message);
    EXPECT_EQ(rec.value("is_processing", false), true) << "a row's record without the run's flag";
  }
  auto last = page_->Next();
  EXPECT_EQ(last.value("status", ""), "finished");
  EXPECT_EQ(last.value("message", ""), "finished");
  EXPECT_FALSE(last.contains("is_processing"));
  EXPECT_TRUE(page_->Empty()) << "more than one record per row";
  EXPECT_FALSE(app_.M().IsProcessing);
}

TEST_F(SendRunTest, AnEmptySheetGivesOneRecord) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "a sheet without rows" : "no sheet at all");
    if (stored) {
      SetRows({});
    } else {
      auto lock = app_.M().Lock();
      app_.M().Sheet.reset();
    }
    Send().get();
    auto rec = page_->Next();
    EXPECT_EQ(rec.value("status", ""), "finished");
    EXPECT_EQ(rec.value("message", ""), "Spreadsheet is empty");
    EXPECT_FALSE(rec.contains("is_processing"));
    EXPECT_TRUE(page_->Empty());
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SendRunTest, TheRunWalksTheRowsItStartedWithAndASecondSendWaits) {
  SetRows({{"whatsapp", "1"}, {"whatsapp", "2"}});
  std::atomic<bool> replaced{false};
  onWhatsapp_ = [&] {
    if (replaced.exchange(true)) return;
    // A fetch during the run, and the same page pressing send again.
    auto lock = app_.M().Lock();
    app_.M().Sheet->Values = {{"whatsapp", "new"}};
  };
  auto done = Send();
  PassPause();
  // A second "send" while the first runs does nothing at all.
  app_.Received(R"({"status":"send"})");
  PassPause();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_TRUE(Sent()[1].starts_with("whatsapp 2 "));
  for (const char* status : {"sending", "sending", "finished"})
    EXPECT_EQ(page_->Next().value("status", ""), status);
  EXPECT_TRUE(page_->Empty());

  // Once it is over, send starts a run over the rows as they stand then.
  auto again = Send();
  PassPause();
  ASSERT_EQ(again.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(Sent().back().starts_with("whatsapp new "));
}

}  // namespace
}  // namespace quillmate

namespace quillmate {
namespace {

// The run with its journal on a database file of its own.
class JournaledRunTest : public SendRunTest {
 protected:
  JournaledRunTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-journal-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    db_ = zindle::sqlite::DB::Open((dir_ / "quillmate.db").string()).value();
    journal_ = std::make_shared<journal::Journal>(db_);
    EXPECT_TRUE(journal_->Migrate());
  }
  ~JournaledRunTest() override {
    app_.WaitRunIdle();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Command(const std::string& frame) {
    app_.Received(frame);
    app_.WaitRunIdle();
  }
  // The records up to and including the run's final one ("finished", or an error that ends it).
  std::vector<Json> Records() {
    std::vector<Json> out;
    for (;;) {
      auto rec = page_->Next();
      if (!rec.is_object()) return out;
      out.push_back(rec);
      const auto status = rec.value("status", "");
      if (status == "finished" || status == "confirm_send") return out;
    }
  }
  std::vector<std::string> States(std::int64_t run) {
    std::vector<std::string> out;
    const auto rows = journal_->Rows(run).value();
    for (const auto& r : rows) out.emplace_back(journal::Name(r.state));
    return out;
  }

  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_;
  zindle::sqlite::DBPtr db_;
};

// Each row is "sending" in the journal before it leaves and has its outcome right after; the ID a
// sender gets is the one the journal holds.
TEST_F(JournaledRunTest, EveryRowIsJournaledBeforeAndAfterItLeaves) {
  SetRows({{"email", "a@example.com", "S", "B"}, {"whatsapp", "fail-62811"}, {"sms", "1"}});
  std::vector<std::string> seen;
  onStep_ = [&](RunStep step, int position) {
    auto run = journal_->Runs(1).value().at(0);
    seen.push_back(fmt::format("{}:{}:{}", position, static_cast<int>(step), States(run.id)[position - 1]));
  };
  auto done = Send();
  PassPause();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:0:pending", "1:1:sending", "1:2:sending", "1:3:sent",
                                            "2:0:pending", "2:1:sending", "2:2:sending", "2:3:failed",
                                            "3:0:pending", "3:1:pending", "3:2:pending", "3:3:failed"}));
  auto run = journal_->Runs(1).value().at(0);
  EXPECT_EQ(run.state, "finished");
  auto rows = journal_->Rows(run.id).value();
  EXPECT_EQ(ids_, (std::vector<std::string>{rows[0].sendID, rows[1].sendID}));
  EXPECT_EQ(rows[0].sendID, "email-1");
  EXPECT_TRUE(rows[2].sendID.empty());
  EXPECT_EQ(rows[1].error, "Mengirim whatsapp ke fail-62811 gagal : layer below said no");
  EXPECT_EQ(rows[0].hash, journal::CellsHash({"email", "a@example.com", "S", "B"}));
  // A finished run leaves nothing to resume.
  EXPECT_TRUE(journal_->Interrupted().value() == std::nullopt);
}

// "stop" during a pause ends the run at once with the row unsent; "stop" while a row is in flight
// lets that row finish. Either way the page learns how many went and how many are left, and a
// resume sends exactly the rest.
TEST_F(JournaledRunTest, StopThenResumeSendsEachRowOnce) {
  SetRows({{"whatsapp", "1"}, {"whatsapp", "2"}, {"whatsapp", "3"}, {"email", "d@example.com"}});
  // Called with the sender's lock held: it must not read Sent().
  onWhatsapp_ = [&, n = 0]() mutable {
    if (++n == 1) run_->Stop();
  };
  auto done = Send();
  PassPause();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].value("status", ""), "sending");
  EXPECT_EQ(recs[1].value("status", ""), "finished");
  EXPECT_EQ(recs[1].value("message", ""), "Pengiriman dihentikan : 1 baris terkirim, 3 baris belum dikirim");
  EXPECT_EQ(recs[1]["interrupted"]["row"], 2);
  EXPECT_EQ(recs[1]["interrupted"]["total"], 4);
  EXPECT_FALSE(recs[1].contains("is_processing"));

  // Stopped again, this time during the pause of row 2: it does not go.
  onWhatsapp_ = nullptr;
  std::thread resume([&] { Command(R"({"status":"resume"})"); });
  ASSERT_TRUE(clock_->WaitForSleeper(3s, 3s + 1ms, kDeadline));
  app_.Received(R"({"status":"stop"})");
  resume.join();
  recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value("message", ""), "Pengiriman dihentikan : 1 baris terkirim, 3 baris belum dikirim");
  EXPECT_EQ(Sent().size(), 1u);

  // A new page is told where the run stopped.
  auto other = std::make_shared<Page>();
  app_.Connected(other);
  auto hello = other->Next();
  EXPECT_EQ(hello.value("status", ""), "connected");
  EXPECT_EQ(hello["interrupted"]["row"], 2);
  app_.Connected(page_);
  EXPECT_EQ(page_->Next().value("status", ""), "connected");

  std::thread rest([&] { Command(R"({"status":"resume"})"); });
  PassPause();
  PassPause();
  rest.join();
  recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3].value("message", ""), "finished");
  EXPECT_FALSE(recs[3].contains("interrupted"));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[1].starts_with("whatsapp 2 "));
  EXPECT_TRUE(sent[3].starts_with("email d@example.com"));
  EXPECT_EQ(States(journal_->Runs(1).value().at(0).id), (std::vector<std::string>(4, "sent")));
}

// Rows a killed program left "sending": a WhatsApp row goes again with its first ID, an e-mail row
// becomes uncertain and goes again only when the user says so.
TEST_F(JournaledRunTest, RowsLeftSendingAreResentOrMarkedUncertain) {
  journal::RowRecord wa, mail, later;
  wa.position = 1;
  wa.cells = {"whatsapp", "62811", "", "Hai"};
  wa.channel = "whatsapp";
  wa.recipient = "62811";
  wa.sendID = "3EB0FIRST";
  mail.position = 2;
  mail.cells = {"email", "b@example.com", "S", "B"};
  mail.channel = "email";
  mail.recipient = "b@example.com";
  mail.sendID = "<first@quillmate>";
  later.position = 3;
  later.cells = {"email", "c@example.com"};
  later.channel = "email";
  later.recipient = "c@example.com";
  later.sendID = "<later@quillmate>";
  const auto id = journal_->StartRun(Sheet{"sheet-id", "Sheet1!A2:E", {}}, {wa, mail, later}).value();
  ASSERT_TRUE(journal_->MarkSending(id, 1));
  ASSERT_TRUE(journal_->MarkSending(id, 2));

  std::thread resume([&] { Command(R"({"status":"resume"})"); });
  PassPause();
  resume.join();
  auto recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].value("message", ""), "Mengirim whatsapp ke 62811 berhasil");
  EXPECT_EQ(
      recs[1].value("message", ""),
      "Mengirim email ke b@example.com belum pasti : periksa folder Terkirim, lalu kirim ulang atau tandai "
      "terkirim");
  EXPECT_EQ(recs[3]["interrupted"]["uncertain"],
            Json::parse(R"([{"position":2,"recipient":"b@example.com"}])"));
  EXPECT_EQ(ids_, (std::vector<std::string>{"3EB0FIRST", "<later@quillmate>"}));
  EXPECT_EQ(States(id), (std::vector<std::string>{"sent", "uncertain", "sent"}));

  // The user checked and asks for it again: it goes with its own Message-ID.
  Command(R"({"status":"resolve_uncertain","uncertain_action":"resend"})");
  recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].value("message", ""), "Mengirim email ke b@example.com berhasil");
  EXPECT_EQ(ids_.back(), "<first@quillmate>");
  EXPECT_EQ(States(id), (std::vector<std::string>(3, "sent")));
  EXPECT_TRUE(journal_->Interrupted().value() == std::nullopt);
}

// The user found an uncertain e-mail in the Sent folder: it is recorded as sent, nothing leaves,
// and the notice is gone; an unknown answer changes nothing.
TEST_F(JournaledRunTest, AnUncertainRowCanBeRecordedAsSent) {
  journal::RowRecord mail;
  mail.position = 1;
  mail.cells = {"email", "b@example.com", "S", "B"};
  mail.channel = "email";
  mail.recipient = "b@example.com";
  mail.sendID = "<first@quillmate>";
  const auto id = journal_->StartRun(Sheet{"sheet-id", "Sheet1!A2:E", {}}, {mail}).value();
  ASSERT_TRUE(journal_->MarkOutcome(id, 1, journal::RowState::Uncertain, ""));

  Command(R"({"status":"resolve_uncertain","uncertain_action":"maybe"})");
  EXPECT_EQ(page_->Next().value("message", ""), "Pilihan tidak dikenal: maybe");
  EXPECT_EQ(States(id), (std::vector<std::string>{"uncertain"}));

  Command(R"({"status":"resolve_uncertain","uncertain_action":"sent"})");
  auto rec = page_->Next();
  EXPECT_EQ(rec.value("status", ""), "finished");
  EXPECT_FALSE(rec.contains("interrupted"));
  EXPECT_EQ(States(id), (std::vector<std::string>{"sent"}));
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(journal_->Interrupted().value() == std::nullopt);
}

// Pressing send on rows already sent asks first; the user sends the new rows only, or all.
TEST_F(JournaledRunTest, ASheetAlreadySentIsNotSentAgainWithoutAsking) {
  SetRows({{"email", "a@example.com", "S", "B"}, {"email", "b@example.com", "S", "B"}});
  Send().get();
  ASSERT_EQ(Records().back().value("message", ""), "finished");
  ASSERT_EQ(Sent().size(), 2u);

  SetRows({{"email", "a@example.com", "S", "B"},
           {"email", "b@example.com", "S", "B2"},
           {"email", "c@example.com"}});
  Send().get();
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value("status", ""), "confirm_send");
  EXPECT_EQ(recs[0]["repeat"], Json::parse(R"({"count":1,"total":3})"));
  EXPECT_FALSE(recs[0].contains("is_processing")) << "the page's send button would stay busy";
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_FALSE(app_.M().IsProcessing);

  Command(R"({"status":"send","send_mode":"new"})");
  recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].value("status", ""), "skipped");
  EXPECT_EQ(recs[0].value("message", ""), "Mengirim email ke a@example.com dilewati : sudah pernah dikirim");
  ASSERT_EQ(Sent().size(), 4u);
  EXPECT_TRUE(Sent()[2].starts_with("email b@example.com | S | B2"));

  Command(R"({"status":"send","send_mode":"all"})");
  EXPECT_EQ(Records().size(), 4u);
  EXPECT_EQ(Sent().size(), 7u);
}

// The journal's tables join a database of an earlier version without touching what it holds, and
// the history lists runs with their counts and rows.
TEST_F(JournaledRunTest, TablesJoinAnOlderDatabaseAndTheHistoryListsRuns) {
  auto old = zindle::sqlite::DB::Open((dir_ / "old.db").string()).value();
  ASSERT_TRUE(old->Exec("CREATE TABLE data (key TEXT PRIMARY KEY, value TEXT)"));
  ASSERT_TRUE(old->Exec("INSERT INTO data VALUES ('token', '{\"access_token\":\"x\"}')"));
  journal::Journal j(old);
  ASSERT_TRUE(j.Migrate());
  ASSERT_TRUE(j.Migrate());
  EXPECT_EQ(zindle::sqlite::AsText(old->QueryRow("SELECT value FROM data WHERE key = 'token'").value()[0]),
            R"({"access_token":"x"})");
  EXPECT_TRUE(j.Runs(10).value().empty());

  SetRows({{"email", "a@example.com"}, {"email", "fail@example.com"}});
  Send().get();
  (void)Records();
  Command(R"({"status":"get_runs"})");
  auto runs = page_->Next();
  EXPECT_EQ(runs.value("status", ""), "runs");
  ASSERT_EQ(runs["runs"].size(), 1u);
  EXPECT_EQ(runs["runs"][0]["sent"], 1);
  EXPECT_EQ(runs["runs"][0]["failed"], 1);
  EXPECT_EQ(runs["runs"][0]["state"], "finished");
  Command(fmt::format(R"({{"status":"get_run_rows","run_id":{}}})",
                      runs["runs"][0]["run_id"].get<std::int64_t>()));
  auto rows = page_->Next();
  ASSERT_EQ(rows["run_rows"]["rows"].size(), 2u);
  EXPECT_EQ(rows["run_rows"]["rows"][1]["state"], "failed");
  EXPECT_EQ(rows["run_rows"]["rows"][1]["recipient"], "fail@example.com");
}

}  // namespace
}  // namespace quillmate

namespace quillmate {
namespace {

// Receipts find their rows by the message ID the row was sent with; what the page is told per row
// follows the first receipt of each kind and counts each device once.
TEST_F(JournaledRunTest, ReceiptsAreAppliedToTheirRowsOnce) {
  SetRows({{"whatsapp", "62811"}, {"whatsapp.group", "120363@g.us"}, {"email", "a@example.com"}});
  auto done = Send();
  PassPause();
  PassPause();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  (void)Records();
  const auto run = journal_->Runs(1).value().at(0).id;
  const auto rows = journal_->Rows(run).value();
  const std::string dm = rows[0].sendID, grp = rows[1].sendID;

  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::vector<int>>> told;
  ReceiptTracker tracker(journal_, [&](std::int64_t r, const std::vector<journal::Delivery>& changed) {
    std::vector<int> positions;
    for (const auto& d : changed) positions.push_back(d.position);
    std::lock_guard lock(mu);
    told.emplace_back(r, positions);
  });
  tracker.Add({
      {"3EB0UNKNOWN", "62899:1@s.whatsapp.net", "delivered", 100},  // not ours
      {grp, "62822:0@s.whatsapp.net", "read", 105},                 // read before delivered
      {dm, "62811:0@s.whatsapp.net", "delivered", 110},
      {dm, "62811:0@s.whatsapp.net", "delivered", 111},  // the same again
      {dm, "62811:2@s.whatsapp.net", "delivered", 112},
      {grp, "62822:0@s.whatsapp.net", "delivered", 120},
      {grp, "62833:0@s.whatsapp.net", "delivered", 121},
      {"", "62811:0@s.whatsapp.net", "delivered", 130},  // the e-mail row has no such ID
  });
  tracker.Flush();
  auto d = journal_->Deliveries(run).value();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].position, 1);
  EXPECT_EQ(d[0].deliveredAt, 110);
  EXPECT_EQ(d[0].readAt, 0);
  EXPECT_EQ(d[0].deliveredDevices, 2);
  EXPECT_EQ(d[1].deliveredAt, 105) << "a read receipt counts as delivered";
  EXPECT_EQ(d[1].readAt, 105);
  EXPECT_EQ(d[1].deliveredDevices, 2);
  EXPECT_EQ(d[1].readDevices, 1);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], (std::pair<std::int64_t, std::vector<int>>{run, {1, 2}}));
  }

  // A repeat changes nothing and tells nothing.
  tracker.Add({{dm, "62811:0@s.whatsapp.net", "delivered", 200}});
  tracker.Flush();
  EXPECT_EQ(journal_->Deliveries(run).value()[0].deliveredAt, 110);

  Command(R"({"status":"get_runs"})");
  auto runs = page_->Next();
  EXPECT_EQ(runs["runs"][0]["delivered"], 2);
  EXPECT_EQ(runs["runs"][0]["read"], 1);
  Command(fmt::format(R"({{"status":"get_run_rows","run_id":{}}})", run));
  auto list = page_->Next()["run_rows"]["rows"];
  EXPECT_EQ(list[1]["delivery"], Json::parse(R"({"delivered_at":105,"read_at":105,"played_at":0,
                                                  "devices_delivered":2,"devices_read":1})"));
  EXPECT_FALSE(list[2].contains("delivery"));

  // Receipts for a run that was deleted find no row.
  ASSERT_TRUE(db_->Exec("DELETE FROM send_rows WHERE run_id = ?", {run}));
  tracker.Add({{dm, "62811:3@s.whatsapp.net", "read", 300}});
  tracker.Flush();
  std::lock_guard lock(mu);
  EXPECT_EQ(told.size(), 1u);
}

// Ten thousand receipts at once (a phone back online) are written, each counted once.
TEST_F(JournaledRunTest, AFloodOfReceiptsIsWrittenInBatches) {
  std::vector<journal::RowRecord> rows;
  for (int i = 1; i <= 1000; ++i) {
    journal::RowRecord r;
    r.position = i;
    r.cells = {"whatsapp", std::to_string(62800000 + i)};
    r.channel = "whatsapp";
    r.recipient = r.cells[1].get<std::string>();
    r.sendID = fmt::format("3EB0{:016X}", i);
    rows.push_back(std::move(r));
  }
  const auto run = journal_->StartRun(Sheet{"s", "Sheet1!A2:E", {}}, rows).value();
  ReceiptTracker tracker(journal_);
  for (int i = 0; i < 10000; ++i) {
    const int row = i % 1000 + 1;
    const int device = i / 1000;  // ten devices each
    tracker.Add(
        {{fmt::format("3EB0{:016X}", row), fmt::format("{}:{}@s.whatsapp.net", 62800000 + row, device),
          device % 2 == 0 ? "delivered" : "read", 1000 + i}});
  }
  tracker.Flush();
  auto d = journal_->Deliveries(run).value();
  ASSERT_EQ(d.size(), 1000u);
  for (const auto& x : d) {
    EXPECT_EQ(x.deliveredDevices, 10);
    EXPECT_EQ(x.readDevices, 5);
    EXPECT_EQ(x.deliveredAt, 1000 + x.position - 1);
  }
}

}  // namespace
}  // namespace quillmate
