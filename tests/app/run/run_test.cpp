#include "app/run/run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/db.h"
#include "app/google/email_channel.h"
#include "app/google/google.h"
#include "app/run/receipts.h"
#include "app/whatsapp/whatsapp_channel.h"
#include "recording_page.h"
#include "zindle/base/channel.h"
#include "zindle/client/api/errors.h"
#include "zindle/client/types/events.h"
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

using Page = testing::RecordingPage;

// A page for the tests that follow the rows' outcomes: it leaves out the "progress" record a run
// sends as each row starts.
std::shared_ptr<Page> outcomesPage() { return std::make_shared<Page>(Page::Options{.skipProgress = true}); }

// The run between a page and scripted senders that record each row they get and fail the rows
// whose recipient starts with "fail".
class SendRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto email = [this](const RowMessage& row, const std::optional<Token>& token, const Gmail& sender,
                        const std::string& id) {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
      sent_.push_back("email " + row.recipient + " | " + row.subject + " | " + row.body + " | " +
                      row.attachments + " | " + (token ? token->AccessToken : "no token") + " | " +
                      sender.Email);
      if (auto it = errors_.find(row.recipient); it != errors_.end()) return zindle::Status(it->second);
      return outcome(row);
    };
    WhatsappDeps whatsapp;
    whatsapp.send = [this](const RowMessage& row, const std::string& id) {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
      sent_.push_back(row.type + " " + row.recipient + " | " + row.body + " | " + row.attachments +
                      " | after " + std::to_string((clock_->Now() - zindle::Clock::TimePoint{}) / 1ms) +
                      " ms");
      if (onWhatsapp_) onWhatsapp_();
      if (auto it = errors_.find(row.recipient); it != errors_.end()) return zindle::Status(it->second);
      return outcome(row);
    };
    whatsapp.newID = [this] { return "whatsapp-" + std::to_string(++lastID_); };
    whatsapp.ownNumber = [this] {
      std::lock_guard lock(mu_);
      return ownNumber_;
    };
    auto channels = std::make_shared<Channels>();
    ASSERT_TRUE(channels->Add(
        std::make_shared<EmailChannel>(email, [this] { return "email-" + std::to_string(++lastID_); })));
    ASSERT_TRUE(channels->Add(std::make_shared<WhatsappChannel>(whatsapp), true));
    RunOptions options;
    options.clock = clock_;
    options.journal = journal_;
    options.onStep = [this](RunStep step, int position) {
      if (onStep_) onStep_(step, position);
    };
    options.random = random_;
    if (settings_) options.settings = [db = settings_] { return db; };
    run_ = std::make_unique<SendRun>(channels, options);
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
  std::shared_ptr<Page> page_ = outcomesPage();
  std::shared_ptr<zindle::ManualClock> clock_ = std::make_shared<zindle::ManualClock>();
  std::unique_ptr<SendRun> run_;
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<std::string> ids_;
  int lastID_ = 0;
  std::function<void()> onWhatsapp_;
  std::function<void(RunStep, int)> onStep_;
  // What the senders answer for a recipient, instead of the scripted outcome.
  std::map<std::string, zindle::Error> errors_;
  std::string ownNumber_;
  // Set by the journaled fixture before SetUp.
  std::shared_ptr<journal::Journal> journal_;
  // Set by the paced fixture before SetUp.
  std::function<double()> random_;
  zindle::sqlite::DBPtr settings_;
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
  const char* unsupported =
      "tidak didukung, tipe yang didukung hanya email, whatsapp, whatsapp.group dan chat";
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
  EXPECT_EQ(last.value("message", ""), "Selesai: 4 terkirim, 5 gagal");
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
    EXPECT_EQ(rec.value("message", ""), "Spreadsheet kosong : tidak ada baris untuk dikirim");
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
    journal_ = std::make_shared<journal::Journal>(db_, nullptr, ReceiptTypes());
    EXPECT_TRUE(journal_->Migrate());
  }
  // WhatsApp's types: its recipients send receipts.
  static std::vector<std::string> ReceiptTypes() {
    const auto types = WhatsappChannel(WhatsappDeps{}).Types();
    return {types.begin(), types.end()};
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

// A journal that cannot be written stops the work before a row leaves unrecorded: a database too
// full to take the run's rows, and one that turns read-only after the first row (a folder made
// read-only). The rows that did not go are sent once the journal can be written again.
TEST_F(JournaledRunTest, AJournalThatCannotBeWrittenSendsNoRowItCouldNotRecord) {
  auto pragma = [this](const std::string& text) { ASSERT_TRUE(db_->Exec(text)) << text; };
  auto finalError = [this]() -> Json {
    for (Json rec = page_->Next(); rec.is_object(); rec = page_->Next()) {
      if (rec.value("status", "") == "error") return rec;
    }
    return nullptr;
  };
  std::vector<std::vector<Json>> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back({"email", fmt::format("r{}@example.com", i), "Tagihan", std::string(300, 'x')});
  }
  SetRows(many);
  const auto pages = zindle::sqlite::AsInt64(db_->QueryRow("PRAGMA page_count").value()[0]);
  pragma(fmt::format("PRAGMA max_page_count = {}", pages));
  Command(R"({"status":"send"})");
  auto full = finalError();
  ASSERT_TRUE(full.is_object());
  EXPECT_TRUE(full.value("message", "")
                  .starts_with("Pengiriman tidak dimulai : jurnal pengiriman tidak dapat ditulis ("))
      << full.dump();
  EXPECT_FALSE(full.contains("is_processing")) << "the send button goes back to idle";
  EXPECT_TRUE(Sent().empty());
  pragma("PRAGMA max_page_count = 1073741823");

  SetRows({{"email", "a@example.com", "S", "B"},
           {"email", "b@example.com", "S", "B"},
           {"email", "c@example.com", "S", "B"}});
  onStep_ = [&](RunStep step, int position) {
    if (step == RunStep::AfterOutcome && position == 1) pragma("PRAGMA query_only = 1");
  };
  Command(R"({"status":"send"})");
  auto readOnly = finalError();
  ASSERT_TRUE(readOnly.is_object());
  EXPECT_TRUE(
      readOnly.value("message", "")
          .starts_with(
              "Pengiriman dihentikan sebelum baris 2 dikirim : jurnal pengiriman tidak dapat ditulis ("))
      << readOnly.dump();
  ASSERT_EQ(Sent().size(), 1u) << "only the row the journal recorded left";
  EXPECT_TRUE(Sent()[0].starts_with("email a@example.com"));

  onStep_ = nullptr;
  pragma("PRAGMA query_only = 0");
  Command(R"({"status":"resume"})");
  ASSERT_EQ(Records().back().value("status", ""), "finished");
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_TRUE(Sent()[1].starts_with("email b@example.com"));
  EXPECT_TRUE(Sent()[2].starts_with("email c@example.com"));
}

// A row's line says why it failed in words the user can act on, for the failures that are told
// apart by their error values; the page's line shows the cells as text, markup and all, while
// the journal keeps them as they are.
TEST_F(JournaledRunTest, EachRowsLineTellsWhatHappenedWithItsCellsAsText) {
  const std::string markup = "<img src=x onerror=alert(1)>";
  errors_ = {
      {"62899", zindle::wrap(zindle::ErrRecipientNotOnWhatsApp, "sending")},
      {"62898", zindle::ErrNotLoggedIn},
      // A lookup that failed keeps its own words: it says nothing of the number.
      {"62897", zindle::wrap(zindle::MakeIQError(500, "internal-server-error"), "failed to get device list")},
      {markup, zindle::Error("invalid To header: " + markup)},
  };
  SetRows({{"whatsapp", "62899", "", "Halo"},
           {"chat", "62898"},
           {"whatsapp", "62897"},
           {"email", markup, "S", "B"},
           {"<b>sms</b>", "62812"},
           {"whatsapp", "62811", "", "Halo"}});
  auto done = Send();
  for (int i = 0; i < 4; ++i) PassPause();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);

  const std::string unsupported =
      "tidak didukung, tipe yang didukung hanya email, whatsapp, whatsapp.group dan chat";
  const std::vector<std::pair<std::string, std::string>> lines{
      {"Mengirim whatsapp ke 62899 gagal : nomor ini tidak terdaftar di WhatsApp", ""},
      {"Mengirim chat ke 62898 gagal : WhatsApp belum ditautkan, tautkan WhatsApp dengan memindai kode QR",
       ""},
      {"Mengirim whatsapp ke 62897 gagal : failed to get device list: info query returned status 500: "
       "internal-server-error",
       ""},
      {"Mengirim email ke " + markup + " gagal : invalid To header: " + markup,
       "Mengirim email ke &lt;img src=x onerror=alert(1)&gt; gagal : invalid To header: &lt;img src=x "
       "onerror=alert(1)&gt;"},
      {"Mengirim <b>sms</b> ke 62812 gagal : saat ini tipe <b>sms</b> " + unsupported,
       "Mengirim &lt;b&gt;sms&lt;/b&gt; ke 62812 gagal : saat ini tipe &lt;b&gt;sms&lt;/b&gt; " +
           unsupported},
      {"Mengirim whatsapp ke 62811 berhasil", ""},
  };
  const auto records = Records();
  ASSERT_EQ(records.size(), lines.size() + 1);
  const auto run = journal_->Runs(1).value().at(0).id;
  const auto rows = journal_->Rows(run).value();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const auto& [plain, html] = lines[i];
    const bool sent = i + 1 == lines.size();
    EXPECT_EQ(records[i].value("status", ""), sent ? "sending" : "error");
    EXPECT_EQ(records[i].value("message", ""), html.empty() ? plain : html);
    EXPECT_EQ(journal::Name(rows[i].state), sent ? "sent" : "failed");
    EXPECT_EQ(rows[i].error, sent ? "" : plain);
  }
  EXPECT_EQ(Sent().size(), 5u) << "every supported row was tried";
}

// Rows filled from their cells under the headings: every row is filled before the first leaves, a
// row that cannot be is failed from the start (in the journal too, so no resume sends it half-made),
// and a row without "{{" goes exactly as it is.
TEST_F(JournaledRunTest, PlaceholdersAreFilledBeforeTheFirstRowLeaves) {
  {
    auto lock = app_.M().Lock();
    app_.M().Headings =
        HeadingRow{{"Tipe", "Penerima", "Subjek", "Isi", "Lampiran", "Nama", " KOTA ", "Berkas"}, 0, ""};
  }
  SetRows({
      {"email", "a@example.com", "Undangan {{Nama}}", "<p>Halo {{nama}} dari {{Kota|sini}}</p>",
       "C:\\lampiran\\{{Berkas}}", "Budi <b>", "", "budi.pdf"},
      {"whatsapp", "62811", "", "Halo *{{Nama}}*\n{{ kota }} {{{{x}}", "", "Sari\n{{Kota}}", "Bandung"},
      {"whatsapp", "62812", "", "Halo {{Umur}}", "", "Ani"},
      {"email", "c@example.com", "Tanpa", "<p>{ tanpa } placeholder</p>", 12},
      {"email", "d@example.com", "S", "B", "{{Berkas}}", "Dodi", "", "../rahasia.pdf"},
  });
  std::vector<std::string> atFirstSend;
  onStep_ = [&](RunStep step, int position) {
    if (step == RunStep::BeforeJournal && position == 1)
      atFirstSend = States(journal_->Runs(1).value().at(0).id);
  };
  auto done = Send();
  PassPause();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(atFirstSend, (std::vector<std::string>{"pending", "pending", "failed", "pending", "failed"}));
  EXPECT_EQ(
      Sent(),
      (std::vector<std::string>{
          "email a@example.com | Undangan Budi <b> | <p>Halo Budi &lt;b&gt; dari sini</p> | "
          "C:/lampiran/budi.pdf | access-1 | ani@example.com",
          "whatsapp 62811 | Halo *Sari\n{{Kota}}*\nBandung {{x}} |  | after 3000 ms",
          "email c@example.com | Tanpa | <p>{ tanpa } placeholder</p> | 12 | access-1 | ani@example.com",
      }));
  const std::string unknown =
      "Mengirim whatsapp ke 62812 gagal : baris 3: isi pesan memakai {{Umur}}, tetapi tidak ada kolom "
      "berjudul "
      "\"Umur\" di baris judul";
  const std::string badFile =
      "Mengirim email ke d@example.com gagal : baris 5: nilai kolom \"Berkas\" tidak dapat dipakai sebagai "
      "nama "
      "file lampiran (berisi pemisah folder / atau \\)";
  const auto records = Records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[2].value("status", ""), "error");
  EXPECT_EQ(records[2].value("message", ""), HtmlEscape(unknown));
  EXPECT_EQ(records[4].value("message", ""), HtmlEscape(badFile));
  EXPECT_EQ(records[5].value("message", ""), "Selesai: 3 terkirim, 2 gagal");
  const auto run = journal_->Runs(1).value().at(0).id;
  const auto rows = journal_->Rows(run).value();
  EXPECT_EQ(States(run), (std::vector<std::string>{"sent", "sent", "failed", "sent", "failed"}));
  EXPECT_EQ(rows[2].error, unknown);
  EXPECT_EQ(rows[4].error, badFile);
  // The journal keeps each row as it left: a resumed run needs no headings to send it again.
  EXPECT_EQ(rows[0].cells,
            (std::vector<Json>{"email", "a@example.com", "Undangan Budi <b>",
                               "<p>Halo Budi &lt;b&gt; dari sini</p>", "C:/lampiran/budi.pdf"}));
  EXPECT_EQ(rows[3].cells,
            (std::vector<Json>{"email", "c@example.com", "Tanpa", "<p>{ tanpa } placeholder</p>", 12}));

  // Without the heading row (rows fetched before headings were kept) a placeholder cannot be filled.
  {
    auto lock = app_.M().Lock();
    app_.M().Headings.reset();
  }
  SetRows({{"email", "e@example.com", "Halo {{Nama}}", "B", "", "Eko"}});
  Command(R"({"status":"send","send_mode":"all"})");
  const auto again = Records();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(
      again[0].value("message", ""),
      "Mengirim email ke e@example.com gagal : baris 1: subjek memakai {{Nama}}, tetapi baris judul belum "
      "dibaca; ambil data lagi");
  EXPECT_EQ(Sent().size(), 3u);
}

// E-mail rows before any sign-in, or after signing out, fail without reaching the Gmail layer,
// whose words would speak of a token that expired.
TEST_F(JournaledRunTest, EmailRowsBeforeSigningInSayToSignIn) {
  for (const bool signedOut : {false, true}) {
    SCOPED_TRACE(signedOut ? "signed out" : "never signed in");
    {
      auto lock = app_.M().Lock();
      if (signedOut) {
        app_.M().Token = Token{};
        app_.M().Gmail = Gmail{};
      } else {
        app_.M().Token.reset();
        app_.M().Gmail.reset();
      }
    }
    SetRows({{"email", fmt::format("a{}@example.com", signedOut), "S", "B"}});
    Command(R"({"status":"send","send_mode":"all"})");
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].value("status", ""), "error");
    EXPECT_EQ(
        records[0].value("message", ""),
        fmt::format("Mengirim email ke a{}@example.com gagal : Belum masuk ke akun Google, masuk dengan "
                    "Google dulu",
                    signedOut));
  }
  EXPECT_TRUE(Sent().empty());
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
  auto other = outcomesPage();
  app_.Connected(other);
  auto hello = other->Next();
  EXPECT_EQ(hello.value("status", ""), "connected");
  EXPECT_EQ(hello["interrupted"]["row"], 2);
  app_.Connected(page_);
  EXPECT_EQ(page_->Next().value("status", ""), "connected");
  // A page that connects loads the Google sign-in from storage; this fixture keeps it in memory.
  app_.M().Token = Token{"access-1", "Bearer", "refresh-1", ""};
  app_.M().Gmail = Gmail{"1", "Ani", "ani@example.com"};

  std::thread rest([&] { Command(R"({"status":"resume"})"); });
  PassPause();
  PassPause();
  rest.join();
  recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3].value("message", ""), "Selesai: 4 terkirim, 0 gagal");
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
  EXPECT_EQ(rec.value("message", ""), "Selesai: 1 baris dicatat terkirim");
  EXPECT_FALSE(rec.contains("interrupted"));
  EXPECT_EQ(States(id), (std::vector<std::string>{"sent"}));
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(journal_->Interrupted().value() == std::nullopt);
}

// Pressing send on rows already sent asks first; the user sends the new rows only, or all.
TEST_F(JournaledRunTest, ASheetAlreadySentIsNotSentAgainWithoutAsking) {
  SetRows({{"email", "a@example.com", "S", "B"}, {"email", "b@example.com", "S", "B"}});
  Send().get();
  ASSERT_EQ(Records().back().value("message", ""), "Selesai: 2 terkirim, 0 gagal");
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

// A record's status and where the run stood, in a line that shows which count went wrong.
std::string Standing(const Json& rec) {
  if (!rec.contains("progress") || !rec["progress"].is_object())
    return rec.value("status", "") + " (no progress)";
  const Json& p = rec["progress"];
  return fmt::format("{} row {}/{} done {} sent {} failed {} skipped {} eta {} {} {}",
                     rec.value("status", ""), p.value("position", -1), p.value("total", -1),
                     p.value("done", -1), p.value("sent", -1), p.value("failed", -1), p.value("skipped", -1),
                     p.value("eta_seconds", -1), p.value("channel", "?"), p.value("recipient", "?"));
}

// A resumed run counts the rows its first walk finished, and rows left out as sent before are
// done too; the stop record and the last one sum the run up.
TEST_F(JournaledRunTest, ProgressAndSummaryCountTheWholeRunAcrossAResume) {
  SetRows({{"email", "a@example.com", "S", "B"}});
  Send().get();
  ASSERT_EQ(Records().back().value("message", ""), "Selesai: 1 terkirim, 0 gagal");

  auto page = std::make_shared<Page>();
  {
    auto lock = app_.M().Lock();
    app_.M().Conn = page;
  }
  SetRows({{"email", "a@example.com", "S", "B"},
           {"email", "b@example.com", "S", "B"},
           {"whatsapp", "62811"},
           {"chat", "fail-62812"}});
  Send().get();
  ASSERT_EQ(page->Next().value("status", ""), "confirm_send");
  std::thread first([&] { Command(R"({"status":"send","send_mode":"new"})"); });
  // Stopped during the pause of the third row.
  ASSERT_TRUE(clock_->WaitForSleeper(3s, 3s + 1ms, kDeadline));
  app_.Received(R"({"status":"stop"})");
  first.join();
  const auto run = journal_->Runs(1).value().at(0).id;
  std::vector<std::string> got;
  Json last;
  // The records up to the run's last, as standings; `last` is the closing one.
  auto untilFinished = [&] {
    got.clear();
    for (Json rec = page->Next(); rec.is_object(); rec = page->Next()) {
      if (rec.contains("progress")) {
        EXPECT_EQ(rec["progress"].value("run_id", std::int64_t{0}), run);
      }
      got.push_back(Standing(rec));
      if (rec.value("status", "") == "finished") {
        last = rec;
        break;
      }
    }
  };
  untilFinished();
  EXPECT_EQ(got, (std::vector<std::string>{
                     "skipped row 1/4 done 1 sent 0 failed 0 skipped 1 eta 6 email a@example.com",
                     "progress row 2/4 done 1 sent 0 failed 0 skipped 1 eta 6 email b@example.com",
                     "sending row 2/4 done 2 sent 1 failed 0 skipped 1 eta 6 email b@example.com",
                     "progress row 3/4 done 2 sent 1 failed 0 skipped 1 eta 6 whatsapp 62811",
                     "finished (no progress)",
                 }));
  EXPECT_EQ(last.value("message", ""), "Pengiriman dihentikan : 1 baris terkirim, 2 baris belum dikirim");
  EXPECT_EQ(last["summary"], Json::parse(fmt::format(
                                 R"({{"run_id":{},"total":4,"sent":1,"failed":0,"skipped":1,"left":2,
                                     "channels":{{"email":{{"sent":1,"failed":0}},
                                                  "whatsapp":{{"sent":0,"failed":0}}}}}})",
                                 run)));
  EXPECT_TRUE(run_->LatestProgress().is_null()) << "a stopped run still offered to pages";

  std::thread rest([&] { Command(R"({"status":"resume"})"); });
  PassPause();
  PassPause();
  rest.join();
  untilFinished();
  EXPECT_EQ(got, (std::vector<std::string>{
                     "progress row 3/4 done 2 sent 1 failed 0 skipped 1 eta 6 whatsapp 62811",
                     "sending row 3/4 done 3 sent 2 failed 0 skipped 1 eta 3 whatsapp 62811",
                     "progress row 4/4 done 3 sent 2 failed 0 skipped 1 eta 3 whatsapp fail-62812",
                     "error row 4/4 done 4 sent 2 failed 1 skipped 1 eta 0 whatsapp fail-62812",
                     "finished (no progress)",
                 }));
  EXPECT_EQ(last.value("message", ""), "Selesai: 2 terkirim, 1 gagal");
  EXPECT_EQ(last["summary"], Json::parse(fmt::format(
                                 R"({{"run_id":{},"total":4,"sent":2,"failed":1,"skipped":1,"left":0,
                                     "channels":{{"email":{{"sent":1,"failed":0}},
                                                  "whatsapp":{{"sent":1,"failed":1}}}}}})",
                                 run)));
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
  std::vector<journal::ReceiptChange> told;
  ReceiptTracker tracker(journal_, [&](const journal::ReceiptChange& change) {
    std::lock_guard lock(mu);
    told.push_back(change);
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
    EXPECT_EQ(told[0].run, run);
    ASSERT_EQ(told[0].rows.size(), 2u);
    // What the page is told of each row is what the journal reads back.
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(DeliveryJson(told[0].rows[i]), DeliveryJson(d[i]));
      EXPECT_EQ(told[0].rows[i].position, d[i].position);
    }
    EXPECT_EQ(told[0].delivered, 2);
    EXPECT_EQ(told[0].read, 1);
    EXPECT_EQ(told[0].sentWithReceipts, 2) << "the e-mail row gets no receipts";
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

// Each batch tells the run's counts from the rows it changed, and they stay the counts a fresh
// read of the whole run gives: through batches in a row, a receipt that overtakes its row's "sent",
// and rows that change state between batches.
TEST_F(JournaledRunTest, TheCountsToldWithEachBatchAreTheRunsOwn) {
  std::vector<journal::RowRecord> rows;
  const char* types[] = {"whatsapp", "chat", "whatsapp.group", "email"};
  for (int i = 1; i <= 4; ++i) {
    journal::RowRecord r;
    r.position = i;
    r.channel = types[i - 1];
    r.recipient = std::to_string(62800 + i);
    r.cells = {r.channel, r.recipient};
    r.sendID = "id-" + std::to_string(i);
    rows.push_back(std::move(r));
  }
  const auto run = journal_->StartRun(Sheet{"s", "Sheet1!A2:E", {}}, rows).value();
  ASSERT_TRUE(journal_->MarkSending(run, 1));
  ASSERT_TRUE(journal_->MarkSending(run, 2));
  ASSERT_TRUE(journal_->MarkOutcome(run, 3, journal::RowState::Sent, ""));
  ASSERT_TRUE(journal_->MarkOutcome(run, 4, journal::RowState::Sent, ""));

  const struct {
    const char* what;
    std::function<void()> before;
    std::vector<journal::ReceiptRecord> receipts;
    std::vector<int> rows;
  } steps[] = {
      {"a receipt before its row is recorded sent, and a group read",
       nullptr,
       {{"id-1", "62801:0@s.whatsapp.net", "delivered", 10}, {"id-3", "62899:0@s.whatsapp.net", "read", 11}},
       {1, 3}},
      {"counted on from the last batch: another member's device, another row still sending",
       nullptr,
       {{"id-3", "62898:0@s.whatsapp.net", "delivered", 12},
        {"id-2", "62802:0@s.whatsapp.net", "delivered", 13}},
       {2, 3}},
      {"a row recorded sent after its receipt",
       [&] { ASSERT_TRUE(journal_->MarkOutcome(run, 1, journal::RowState::Sent, "")); },
       {{"id-1", "62801:0@s.whatsapp.net", "read", 14}},
       {1}},
      {"counted on: a second receipt of a row still sending",
       nullptr,
       {{"id-2", "62802:0@s.whatsapp.net", "read", 15}},
       {2}},
      {"that row recorded sent",
       [&] { ASSERT_TRUE(journal_->MarkOutcome(run, 2, journal::RowState::Sent, "")); },
       {{"id-2", "62802:1@s.whatsapp.net", "read", 16}},
       {2}},
      {"a repeat and a stranger change nothing",
       nullptr,
       {{"id-2", "62802:0@s.whatsapp.net", "read", 17}, {"3EB0OTHER", "62877:0@s.whatsapp.net", "read", 18}},
       {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before();
    auto changes = journal_->ApplyReceipts(step.receipts);
    ASSERT_TRUE(changes) << changes.error().Message();
    if (step.rows.empty()) {
      EXPECT_TRUE(changes->empty());
      continue;
    }
    ASSERT_EQ(changes->size(), 1u);
    const auto& change = changes->front();
    std::vector<int> positions;
    for (const auto& d : change.rows) positions.push_back(d.position);
    EXPECT_EQ(positions, step.rows);
    const auto fresh = journal_->GetRun(run).value().value();
    EXPECT_EQ(change.delivered, fresh.delivered);
    EXPECT_EQ(change.read, fresh.read);
    EXPECT_EQ(change.sentWithReceipts, fresh.sentWithReceipts);
  }
  const auto last = journal_->GetRun(run).value().value();
  EXPECT_EQ(last.delivered, 3);
  EXPECT_EQ(last.read, 3);
  EXPECT_EQ(last.sentWithReceipts, 3) << "the e-mail row is not one of them";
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

namespace quillmate {
namespace {

// A local wall time, as the run's clock shows it.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A Gmail API answer as the Google client turns it into an error.
zindle::Error gmailError(long status, std::string_view reason) {
  zindle::http::HttpResponse resp;
  resp.status = status;
  resp.contentType = "application/json; charset=UTF-8";
  resp.body = fmt::format(R"({{"error":{{"code":{0},"message":"Limit","errors":[{{"reason":"{1}"}}]}}}})",
                          status, reason);
  return google::ParseApiAnswer(resp).error();
}

// The journaled run with the settings store on the same database, on a clock that stands at
// 09:00 local time on 10 March 2026 and also dates what the journal writes, so a test can move
// the run to another day.
class PacedRunTest : public JournaledRunTest {
 protected:
  PacedRunTest() {
    clock_ = std::make_shared<zindle::ManualClock>(localTime(2026, 3, 10, 9));
    journal_ = std::make_shared<journal::Journal>(db_, clock_, ReceiptTypes());
    EXPECT_TRUE(MigrateDataTable(*db_));
    settings_ = db_;
    // Read on the run thread only while a run goes; set by the test between runs.
    random_ = [this] {
      ++draws_;
      if (units_.empty()) return 0.0;
      const double u = units_.front();
      units_.erase(units_.begin());
      return u;
    };
  }

  void Save(const char* settings) {
    auto pacing = ApplyPacing(Pacing{}, Json::parse(settings));
    ASSERT_TRUE(pacing.has_value()) << pacing.error().Message();
    ASSERT_TRUE(SavePacing(*db_, *pacing));
  }
  // Lets the pause of one WhatsApp row pass, checking it is exactly `d` of the clock.
  void PassPauseOf(zindle::Clock::Duration d) {
    ASSERT_TRUE(clock_->WaitForSleeper(d, d + 1ms, kDeadline)) << "no pause of " << d / 1ms << " ms";
    const auto before = Sent().size();
    clock_->Advance(d - 1ms);
    EXPECT_EQ(clock_->Sleepers(), 1u) << "the pause ended early";
    EXPECT_EQ(Sent().size(), before) << "the row went out during its pause";
    clock_->Advance(1ms);
  }
  // A finished run of rows of these channels in these end states, written by `j` (its clock
  // dates them).
  static void Journaled(journal::Journal& j,
                        const std::vector<std::pair<std::string, journal::RowState>>& rows) {
    std::vector<journal::RowRecord> records;
    for (const auto& [channel, state] : rows) {
      journal::RowRecord r;
      r.position = static_cast<int>(records.size()) + 1;
      r.channel = channel;
      r.recipient = fmt::format("earlier-{}", r.position);
      r.cells = {channel, r.recipient};
      r.hash = journal::CellsHash(r.cells);
      records.push_back(std::move(r));
    }
    const auto id = j.StartRun(Sheet{"earlier", "Sheet1!A2:E", {}}, records).value();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE(j.MarkOutcome(id, static_cast<int>(i) + 1, rows[i].second, ""));
    }
    ASSERT_TRUE(j.EndRun(id, "finished"));
  }
  std::int64_t LatestRun() { return journal_->Runs(1).value().at(0).id; }

  std::vector<double> units_;
  int draws_ = 0;
};

// Every record of a run says which row it is about and how far the run has come; the time left
// is the WhatsApp pauses still ahead at their mean. A page that connects during the run is told
// the same at once, beside the notice of the run; once the run is over, no more.
TEST_F(PacedRunTest, EveryRecordSaysWhereTheRunStands) {
  Save(R"({"pause_seconds":2,"jitter_seconds":4})");
  auto page = std::make_shared<Page>();
  {
    auto lock = app_.M().Lock();
    app_.M().Conn = page;
  }
  SetRows({{"whatsapp", "62811"},
           {"EMAIL", "a@example.com", "S", "B"},
           {"whatsapp", "fail-62812"},
           {"sms", "62813"},
           {"chat", "62814"}});
  auto done = Send();
  std::vector<std::string> got;
  auto take = [&](const std::shared_ptr<Page>& from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto rec = from->Next();
      ASSERT_TRUE(rec.is_object()) << "record " << got.size() << " did not come";
      if (rec.contains("progress")) {
        EXPECT_EQ(rec["progress"].value("run_id", std::int64_t{0}), LatestRun());
      }
      got.push_back(Standing(rec));
    }
  };
  take(page, 1);
  PassPauseOf(2s);
  take(page, 4);
  // During the pause of row 3, a second page opens.
  ASSERT_TRUE(clock_->WaitForSleeper(2s, 2s + 1ms, kDeadline));
  auto other = std::make_shared<Page>();
  app_.Connected(other);
  auto hello = other->Next();
  EXPECT_EQ(hello.value("status", ""), "connected");
  EXPECT_EQ(Standing(hello), "connected row 3/5 done 2 sent 2 failed 0 skipped 0 eta 8 whatsapp fail-62812");
  EXPECT_EQ(hello["interrupted"].value("run_id", 0), LatestRun()) << "one loader replaced the other's key";
  PassPauseOf(2s);
  PassPauseOf(2s);
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  take(other, 5);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "progress row 1/5 done 0 sent 0 failed 0 skipped 0 eta 12 whatsapp 62811",
                     "sending row 1/5 done 1 sent 1 failed 0 skipped 0 eta 8 whatsapp 62811",
                     "progress row 2/5 done 1 sent 1 failed 0 skipped 0 eta 8 email a@example.com",
                     "sending row 2/5 done 2 sent 2 failed 0 skipped 0 eta 8 email a@example.com",
                     "progress row 3/5 done 2 sent 2 failed 0 skipped 0 eta 8 whatsapp fail-62812",
                     "error row 3/5 done 3 sent 2 failed 1 skipped 0 eta 4 whatsapp fail-62812",
                     // The row of a type no channel sends counts in the run's totals only.
                     "progress row 4/5 done 3 sent 2 failed 1 skipped 0 eta 4  62813",
                     "error row 4/5 done 4 sent 2 failed 2 skipped 0 eta 4  62813",
                     "progress row 5/5 done 4 sent 2 failed 2 skipped 0 eta 4 whatsapp 62814",
                     "sending row 5/5 done 5 sent 3 failed 2 skipped 0 eta 0 whatsapp 62814",
                 }));
  auto last = other->Next();
  EXPECT_EQ(last.value("status", ""), "finished");
  EXPECT_EQ(last.value("message", ""), "Selesai: 3 terkirim, 2 gagal");
  EXPECT_EQ(last["summary"], Json::parse(fmt::format(
                                 R"({{"run_id":{},"total":5,"sent":3,"failed":2,"skipped":0,"left":0,
                                     "channels":{{"email":{{"sent":1,"failed":0}},
                                                  "whatsapp":{{"sent":2,"failed":1}}}}}})",
                                 LatestRun())));
  EXPECT_FALSE(last.contains("progress"));

  auto later = std::make_shared<Page>();
  app_.Connected(later);
  hello = later->Next();
  EXPECT_EQ(hello.value("status", ""), "connected");
  EXPECT_FALSE(hello.contains("progress")) << "a finished run shown as under way";
}

// Each WhatsApp pause is the set pause plus the jitter times a draw of the run's random source,
// one draw per WhatsApp row; no jitter draws nothing, and no pause at all waits for nothing.
TEST_F(PacedRunTest, EachWhatsappPauseIsThePauseAndItsDrawOfTheJitter) {
  Save(R"({"pause_seconds":2,"jitter_seconds":4})");
  units_ = {0.25, 0, 1};
  SetRows({{"whatsapp", "62811", "", "A"},
           {"email", "a@example.com"},
           {"whatsapp.group", "1203@g.us", "", "B"},
           {"chat", "62813", "", "C"}});
  auto done = Send();
  PassPauseOf(3s);
  PassPauseOf(2s);
  PassPauseOf(6s);
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "whatsapp 62811 | A |  | after 3000 ms",
                        "email a@example.com |  |  |  | access-1 | ani@example.com",
                        "whatsapp.group 1203@g.us | B |  | after 5000 ms",
                        "chat 62813 | C |  | after 11000 ms",
                    }));
  EXPECT_EQ(draws_, 3);
  EXPECT_EQ(Records().back().value("message", ""), "Selesai: 4 terkirim, 0 gagal");

  Save(R"({"pause_seconds":0})");
  Command(R"({"status":"send","send_mode":"all"})");
  EXPECT_EQ(Records().back().value("message", ""), "Selesai: 4 terkirim, 0 gagal");
  ASSERT_EQ(Sent().size(), 8u);
  EXPECT_EQ(Sent().back(), "chat 62813 | C |  | after 11000 ms");
  EXPECT_EQ(draws_, 3);
}

// The closing line of a whole run whose rows ended in `states`.
std::string resumedMessage(const std::vector<std::string>& states) {
  return fmt::format("Selesai: {} terkirim, {} gagal", std::ranges::count(states, "sent"),
                     std::ranges::count(states, "failed"));
}

// A row refused because the service pushes back is that row's failure, and the run stops there
// with the reason instead of failing every row after it; resume sends the rest once the trouble
// is over. With stop_on_trouble off the run goes on as before.
TEST_F(PacedRunTest, TroubleAtTheServiceStopsTheRun) {
  WhatsappStanding banned;
  zindle::events::TemporaryBan ban;
  ban.Code = zindle::TempBanSentToTooManyPeople;
  banned.Observe(ban);
  const struct {
    const char* name;
    std::vector<std::vector<Json>> rows;
    std::string failing;
    zindle::Error err;
    std::string message;
    const char* stop;
    std::vector<std::string> states, resumed;
  } cases[] = {
      {"Gmail 429",
       {{"email", "a@example.com"},
        {"whatsapp", "62811"},
        {"email", "limit@example.com"},
        {"email", "c@example.com"},
        {"whatsapp", "62812"}},
       "limit@example.com",
       gmailError(429, "rateLimitExceeded"),
       "Pengiriman dihentikan : Gmail membatasi pengiriman (429). 2 baris terkirim, 2 baris belum dikirim",
       R"j({"cause":"trouble","channel":"email","reason":"Gmail membatasi pengiriman (429)"})j",
       {"sent", "sent", "failed", "pending", "pending"},
       {"sent", "sent", "failed", "sent", "sent"}},
      {"Gmail 403 daily limit",
       {{"email", "quota@example.com"}, {"email", "d@example.com"}},
       "quota@example.com",
       gmailError(403, "dailyLimitExceeded"),
       "Pengiriman dihentikan : Gmail membatasi pengiriman (403 dailyLimitExceeded). 0 baris terkirim, 1 "
       "baris belum dikirim",
       R"j({"cause":"trouble","channel":"email","reason":"Gmail membatasi pengiriman (403 dailyLimitExceeded)"})j",
       {"failed", "pending"},
       {"failed", "sent"}},
      {"WhatsApp rate limit",
       {{"whatsapp", "62821"},
        {"whatsapp", "62899"},
        {"email", "e@example.com"},
        {"whatsapp.group", "1203@g.us"}},
       "62899",
       zindle::MakeAckError(429),
       "Pengiriman dihentikan : WhatsApp membatasi pengiriman (429). 1 baris terkirim, 2 baris belum dikirim",
       R"j({"cause":"trouble","channel":"whatsapp","reason":"WhatsApp membatasi pengiriman (429)"})j",
       {"sent", "failed", "pending", "pending"},
       {"sent", "failed", "sent", "sent"}},
      {"WhatsApp temporary ban",
       {{"email", "f@example.com"}, {"chat", "62831"}, {"whatsapp", "62832"}},
       "62831",
       banned.Explain(zindle::ErrNotConnected),
       "Pengiriman dihentikan : WhatsApp memblokir akun ini sementara (402, kode 101). 1 baris terkirim, 1 "
       "baris belum dikirim",
       R"j({"cause":"trouble","channel":"whatsapp","reason":"WhatsApp memblokir akun ini sementara (402, kode 101)"})j",
       {"sent", "failed", "pending"},
       {"sent", "failed", "sent"}},
  };
  Save(R"({"pause_seconds":0})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors_ = {{c.failing, c.err}};
    SetRows(c.rows);
    Command(R"({"status":"send","send_mode":"all"})");
    // A record for each row up to the failing one, then the last.
    std::size_t failing = 0;
    while (failing < c.rows.size() && c.rows[failing][1] != c.failing) ++failing;
    auto recs = Records();
    ASSERT_EQ(recs.size(), failing + 2);
    EXPECT_EQ(recs[failing].value("status", ""), "error");
    EXPECT_EQ(recs[failing].value("message", ""),
              fmt::format("Mengirim {} ke {} gagal : {}", c.rows[failing][0].get<std::string>(), c.failing,
                          c.err.Message()));
    const auto& last = recs.back();
    EXPECT_EQ(last.value("status", ""), "finished");
    EXPECT_EQ(last.value("message", ""), c.message);
    EXPECT_EQ(last["stop"], Json::parse(c.stop));
    EXPECT_EQ(last["interrupted"]["row"], failing + 2);
    EXPECT_FALSE(last.contains("is_processing"));
    const auto run = LatestRun();
    EXPECT_EQ(States(run), c.states);
    EXPECT_EQ(journal_->GetRun(run).value()->state, "stopped");

    errors_.clear();
    Command(R"({"status":"resume"})");
    recs = Records();
    EXPECT_EQ(recs.back().value("message", ""), resumedMessage(c.resumed));
    EXPECT_FALSE(recs.back().contains("stop"));
    EXPECT_EQ(States(run), c.resumed);
  }

  Save(R"({"pause_seconds":0,"stop_on_trouble":false})");
  errors_ = {{cases[0].failing, cases[0].err}};
  SetRows(cases[0].rows);
  Command(R"({"status":"send","send_mode":"all"})");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs.back().value("message", ""), resumedMessage(cases[0].resumed));
  EXPECT_EQ(States(LatestRun()), cases[0].resumed);
}

// Rows sent today count towards the day's limit of their channel, whichever run sent them; the
// run stops before the first row over it, resume refuses to go on the same day and goes on the
// next, where the rows it sends count again.
TEST_F(PacedRunTest, ADailyLimitStopsTheRunUntilTheNextDay) {
  Save(R"({"pause_seconds":0,"daily_limit_whatsapp":2})");
  // Yesterday's rows and e-mails do not count; a failed row went nowhere.
  journal::Journal yesterday(db_, std::make_shared<zindle::ManualClock>(localTime(2026, 3, 9, 20)));
  using journal::RowState;
  Journaled(yesterday,
            {{"whatsapp", RowState::Sent}, {"chat", RowState::Sent}, {"whatsapp", RowState::Sent}});
  Journaled(*journal_,
            {{"whatsapp.group", RowState::Sent}, {"whatsapp", RowState::Failed}, {"email", RowState::Sent}});

  SetRows({{"whatsapp", "62811"},
           {"email", "a@example.com"},
           {"whatsapp", "62812"},
           {"whatsapp", "62813"},
           {"email", "b@example.com"}});
  Command(R"({"status":"send"})");
  const std::string limited =
      "Pengiriman dihentikan : batas harian WhatsApp 2 pesan tercapai. 2 baris terkirim, 3 baris belum "
      "dikirim. "
      "Lanjutkan besok.";
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].value("message", ""), limited);
  EXPECT_EQ(recs[2]["stop"], Json::parse(R"({"cause":"daily_limit","channel":"whatsapp",
                                             "reason":"batas harian WhatsApp 2 pesan tercapai","limit":2})"));
  EXPECT_EQ(recs[2]["interrupted"]["row"], 3);
  EXPECT_FALSE(recs[2].contains("is_processing"));
  const auto run = LatestRun();
  EXPECT_EQ(States(run), (std::vector<std::string>{"sent", "sent", "pending", "pending", "pending"}));
  EXPECT_EQ(journal_->GetRun(run).value()->state, "stopped");
  EXPECT_EQ(Sent().size(), 2u);

  // 23:00 the same day.
  clock_->Advance(14h);
  Command(R"({"status":"resume"})");
  recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value("message", ""), limited);
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(journal_->GetRun(run).value()->state, "stopped");

  // 01:00 the next day.
  clock_->Advance(2h);
  Command(R"({"status":"resume"})");
  recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3].value("message", ""), "Selesai: 5 terkirim, 0 gagal");
  EXPECT_EQ(States(run), (std::vector<std::string>(5, "sent")));
  EXPECT_EQ(Sent().size(), 5u);

  // The two resumed rows are this day's two.
  SetRows({{"email", "c@example.com"}, {"whatsapp", "62814"}});
  Command(R"({"status":"send"})");
  recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].value("message", ""),
            "Pengiriman dihentikan : batas harian WhatsApp 2 pesan tercapai. 1 baris terkirim, 1 baris belum "
            "dikirim. Lanjutkan besok.");
}

// A channel's sending hours hold its rows: before they open the run waits and tells the page until
// when, a row whose turn comes before they close goes with its pause, the next waits for the next
// day's hours, and "stop" while waiting leaves the rest to resume, which sends each row once. A
// clock that jumps past the opening (a machine that slept) is noticed at the next look. E-mail, with
// no hours set, goes at once.
TEST_F(PacedRunTest, SendingHoursHoldTheirChannelsRows) {
  // Tuesday 09:00; WhatsApp may send 10:00 to 11:00 on weekdays.
  Save(R"({"pause_seconds":1800,"window_whatsapp":{"days":[1,2,3,4,5],"from":"10:00","to":"11:00"}})");
  auto page = std::make_shared<Page>();
  {
    auto lock = app_.M().Lock();
    app_.M().Conn = page;
  }
  auto waiting = [](const Json& rec) {
    return rec.contains("progress") && rec["progress"].contains("waiting_until");
  };
  auto secondsOf = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  SetRows({{"email", "a@example.com"}, {"whatsapp", "62811"}, {"whatsapp", "62812"}, {"whatsapp", "62813"}});
  auto done = Send();
  auto rec = page->Next(waiting);
  EXPECT_EQ(rec.value("message", ""), "menunggu jam kirim, lanjut pukul 10:00");
  EXPECT_EQ(rec["progress"]["position"], 2);
  // The time left waits out the hours too: an hour, two rows to 11:00, the last at 10:30 tomorrow.
  EXPECT_EQ(rec["progress"]["eta_seconds"], (25 * 60 + 30) * 60);
  EXPECT_EQ(rec["progress"]["waiting_until"], secondsOf(localTime(2026, 3, 10, 10)));
  ASSERT_EQ(Sent().size(), 1u);
  // The run looks again at least every minute; the whole hour passes at once.
  ASSERT_TRUE(clock_->WaitForSleeper(1min, 1min + 1ms, kDeadline));
  clock_->Advance(1h);
  PassPauseOf(1800s);
  PassPauseOf(1800s);
  // 11:00: the last row waits for Wednesday.
  rec = page->Next(waiting);
  EXPECT_EQ(rec.value("message", ""), "menunggu jam kirim, lanjut besok pukul 10:00");
  EXPECT_EQ(rec["progress"]["position"], 4);
  ASSERT_TRUE(clock_->WaitForSleeper(1min, 1min + 1ms, kDeadline));
  // A page that opens meanwhile is told the same.
  auto other = std::make_shared<Page>();
  app_.Connected(other);
  EXPECT_EQ(other->Next()["progress"].value("waiting", ""), "menunggu jam kirim, lanjut besok pukul 10:00");
  app_.Received(R"({"status":"stop"})");
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "email a@example.com |  |  |  | access-1 | ani@example.com",
                        "whatsapp 62811 |  |  | after 5400000 ms",
                        "whatsapp 62812 |  |  | after 7200000 ms",
                    }));
  const auto run = LatestRun();
  EXPECT_EQ(States(run), (std::vector<std::string>{"sent", "sent", "sent", "pending"}));

  // Wednesday 10:00: resume sends the last row, and only it.
  clock_->Advance(23h);
  auto resumed = std::async(std::launch::async, [this] { Command(R"({"status":"resume"})"); });
  PassPauseOf(1800s);
  ASSERT_EQ(resumed.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Sent().back(), "whatsapp 62813 |  |  | after 91800000 ms");
  EXPECT_EQ(States(run), (std::vector<std::string>(4, "sent")));
}

TEST_F(PacedRunTest, SentSinceCountsTheSentRowsOfAChannelsTypes) {
  using journal::RowState;
  Journaled(*journal_, {{"whatsapp", RowState::Sent},
                        {"whatsapp.group", RowState::Sent},
                        {"chat", RowState::Sent},
                        {"email", RowState::Sent},
                        {"email", RowState::Failed},
                        {"whatsapp", RowState::Failed},
                        {"whatsapp", RowState::Uncertain},
                        {"sms", RowState::Sent}});
  const auto now = std::chrono::system_clock::to_time_t(clock_->WallNow());
  const std::string_view whatsapp[] = {"whatsapp", "whatsapp.group", "chat"};
  const std::string_view email[] = {"email"};
  EXPECT_EQ(journal_->SentSince(whatsapp, now).value(), 3);
  EXPECT_EQ(journal_->SentSince(email, now).value(), 1);
  EXPECT_EQ(journal_->SentSince(whatsapp, now + 1).value(), 0);
  EXPECT_EQ(journal_->SentSince(email, now + 1).value(), 0);
  EXPECT_EQ(journal_->SentSince({}, now).value(), 0);
}

// The page reads the settings and saves them; what fails the checks is refused with the reason
// and leaves the stored settings as they were.
TEST_F(PacedRunTest, ThePageSavesOnlyValidSettings) {
  Command(R"({"status":"get_settings"})");
  auto rec = page_->Next();
  EXPECT_EQ(rec.value("status", ""), "settings");
  EXPECT_FALSE(rec.contains("message"));
  EXPECT_EQ(rec["settings"], Pacing{}.ToJson());

  Command(R"({"status":"save_settings","settings":{"pause_seconds":1.5,"daily_limit_email":10,
             "window_whatsapp":{"days":[6,1],"from":"08:30","to":"20:00"}}})");
  rec = page_->Next();
  EXPECT_EQ(rec.value("status", ""), "settings");
  EXPECT_EQ(rec.value("message", ""), "Pengaturan disimpan");
  const auto saved = Json::parse(R"({"pause_seconds":1.5,"jitter_seconds":0.0,"daily_limit_whatsapp":0,
                                     "daily_limit_email":10,"stop_on_trouble":true,
                                     "window_whatsapp":{"days":[1,6],"from":"08:30","to":"20:00"},
                                     "window_email":null})");
  EXPECT_EQ(rec["settings"], saved);
  const std::string stored = GetData(*db_, kPacingKey).value();

  const struct {
    const char* frame;
    const char* message;
  } refused[] = {
      {R"({"status":"save_settings","settings":{"pause_seconds":-1}})",
       "Pengaturan tidak disimpan : jeda harus angka 0 sampai 3600 detik"},
      {R"({"status":"save_settings","settings":{"pause_seconds":2,"daily_limit_whatsapp":1.5}})",
       "Pengaturan tidak disimpan : batas harian WhatsApp harus bilangan bulat 0 sampai 100000 (0 = tanpa "
       "batas)"},
      {R"({"status":"save_settings","settings":{"stop_on_trouble":"yes"}})",
       "Pengaturan tidak disimpan : berhenti otomatis harus true atau false"},
      {R"({"status":"save_settings","settings":{"colour":"red"}})",
       R"(Pengaturan tidak disimpan : pengaturan "colour" tidak dikenal)"},
      // Not an object, or none at all: the settings of an earlier frame are not saved again.
      {R"({"status":"save_settings","settings":"pause=5"})",
       R"(Pengaturan tidak disimpan : kolom "settings" harus berupa objek)"},
      {R"({"status":"save_settings"})", "Pengaturan tidak disimpan : tidak ada pengaturan yang dikirim"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.frame);
    Command(r.frame);
    rec = page_->Next();
    EXPECT_EQ(rec.value("status", ""), "error");
    EXPECT_EQ(rec.value("message", ""), r.message);
    EXPECT_FALSE(rec.contains("settings"));
    EXPECT_EQ(GetData(*db_, kPacingKey).value(), stored);
  }

  Command(R"({"status":"save_settings","settings":{"jitter_seconds":2}})");
  Command(R"({"status":"get_settings"})");
  (void)page_->Next();
  auto merged = saved;
  merged["jitter_seconds"] = 2.0;
  EXPECT_EQ(page_->Next()["settings"], merged);
}

// Settings broken by a hand edit of the database: the page and the run get the defaults, and the
// page is told why.
TEST_F(PacedRunTest, BrokenStoredSettingsGiveTheDefaults) {
  ASSERT_TRUE(SetData(*db_, kPacingKey, R"({"pause_seconds":"fast","daily_limit_whatsapp":1})"));
  Command(R"({"status":"get_settings"})");
  auto rec = page_->Next();
  EXPECT_EQ(rec.value("status", ""), "settings");
  EXPECT_EQ(rec["settings"], Pacing{}.ToJson());
  EXPECT_EQ(
      rec.value("message", ""),
      "Pengaturan pengiriman yang tersimpan rusak, dipakai pengaturan bawaan : Pengaturan tidak disimpan : "
      "jeda harus angka 0 sampai 3600 detik");

  SetRows({{"whatsapp", "62811"}, {"whatsapp", "62812"}});
  auto done = Send();
  PassPause();
  PassPause();
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(Records().back().value("message", ""), "Selesai: 2 terkirim, 0 gagal");
  EXPECT_EQ(draws_, 0);
}

// A test send goes to the user's own address with the row's content, outside any run: no pause,
// no journal, no ID, and the row is still new to the repeat check.
TEST_F(PacedRunTest, ATestSendGoesToTheOwnAddressWithTheRowsContent) {
  const std::vector<std::vector<Json>> rows{
      {"EMAIL", "a@example.com", "Tagihan", "<p>Halo</p>", "C:\\data\\a.pdf"},
      {"whatsapp.group", "1203@g.us", "", "Grup", "x.jpg"},
      {"sms", "62812"},
      {"", "62813", "", "Hai"},
  };
  SetRows(rows);
  ownNumber_ = "6281111";
  const struct {
    int row;
    const char* message;
    const char* channel;
    const char* to;
  } sends[] = {
      {1, "Pesan uji baris 1 terkirim ke ani@example.com", "email", "ani@example.com"},
      {2, "Pesan uji baris 2 terkirim ke 6281111", "whatsapp", "6281111"},
      {4, "Pesan uji baris 4 terkirim ke 6281111", "whatsapp", "6281111"},
  };
  for (const auto& s : sends) {
    SCOPED_TRACE(s.row);
    Command(fmt::format(R"({{"status":"test_send","row":{}}})", s.row));
    auto rec = page_->Next();
    EXPECT_EQ(rec.value("status", ""), "test_sent");
    EXPECT_EQ(rec.value("message", ""), s.message);
    EXPECT_EQ(rec["test_send"], (Json{{"row", s.row}, {"channel", s.channel}, {"to", s.to}}));
    EXPECT_FALSE(rec.contains("is_processing"));
  }
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{
                "email ani@example.com | Tagihan | <p>Halo</p> | C:/data/a.pdf | access-1 | ani@example.com",
                "whatsapp 6281111 | Grup | x.jpg | after 0 ms",
                "whatsapp 6281111 | Hai |  | after 0 ms",
            }));
  EXPECT_EQ(ids_, (std::vector<std::string>(3, "")));
  EXPECT_TRUE(journal_->Runs(10).value().empty());
  EXPECT_FALSE(app_.M().IsProcessing);

  const struct {
    const char* name;
    std::function<void()> setup;
    int row;
    const char* message;
    std::size_t attempts;
  } errors[] = {
      {"no row 0", [] {}, 0, "Pesan uji tidak dikirim : baris 0 tidak ada, pilih baris 1 sampai 4", 0},
      {"no row 5", [] {}, 5, "Pesan uji tidak dikirim : baris 5 tidak ada, pilih baris 1 sampai 4", 0},
      {"unsupported type", [] {}, 3,
       "Pesan uji baris 3 tidak dikirim : tipe sms tidak didukung, tipe yang didukung hanya email, whatsapp, "
       "whatsapp.group dan chat",
       0},
      {"WhatsApp not linked", [&] { ownNumber_.clear(); }, 2,
       "Pesan uji baris 2 tidak dikirim : WhatsApp belum ditautkan", 0},
      {"not signed in to Google",
       [&] {
         auto lock = app_.M().Lock();
         app_.M().Token.reset();
       },
       1, "Pesan uji baris 1 tidak dikirim : belum masuk ke akun Google", 0},
      {"the send fails",
       [&] {
         errors_ = {{"6281111", zindle::Error("layer below said no")}};
       },
       4, "Pesan uji baris 4 ke 6281111 gagal : layer below said no", 1},
      {"no rows fetched",
       [&] {
         auto lock = app_.M().Lock();
         app_.M().Sheet.reset();
       },
       1, "Pesan uji tidak dikirim : belum ada baris, ambil data spreadsheet dulu", 0},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.name);
    SetRows(rows);
    ownNumber_ = "6281111";
    errors_.clear();
    {
      auto lock = app_.M().Lock();
      app_.M().Token = Token{"access-1", "Bearer", "refresh-1", ""};
    }
    e.setup();
    const auto before = Sent().size();
    Command(fmt::format(R"({{"status":"test_send","row":{}}})", e.row));
    auto rec = page_->Next();
    EXPECT_EQ(rec.value("status", ""), "error");
    EXPECT_EQ(rec.value("message", ""), e.message);
    EXPECT_FALSE(rec.contains("is_processing"));
    EXPECT_EQ(Sent().size(), before + e.attempts);
  }
  EXPECT_TRUE(page_->Empty());

  // The rows tried are no repeats: a run sends them without asking.
  Save(R"({"pause_seconds":0})");
  errors_.clear();
  SetRows(rows);
  Command(R"({"status":"send"})");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].value("message", ""), "Mengirim email ke a@example.com berhasil");
}

}  // namespace
}  // namespace quillmate
