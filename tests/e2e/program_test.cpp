// The program as `quillmate` composes it, with only Google's and WhatsApp's endpoints pointed at
// the loopback fakes: sign-in through the consent page, linking through the phone reading the QR
// image, the sheet fetched, and a send run of every kind of row, then the faults a run must
// survive.
#include "app/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app/google/google.h"
#include "app/start.h"
#include "qr_reader.h"
#include "recording_page.h"
#include "run_world.h"
#include "zindle/base/clock.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunWorld;
using Log = std::vector<std::pair<std::string, std::string>>;

constexpr auto kDeadline = 20s;

using Page = testing::RecordingPage;

class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("qm-run-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    world_ = std::make_unique<RunWorld>(dir_);
    program_ = std::make_unique<Program>(world_->Options(pause_, googleClock_));
    ASSERT_TRUE(program_->Start());
  }
  void TearDown() override {
    StopPauses();
    program_.reset();
    world_.reset();
    fs::current_path(before_);
    fs::remove_all(dir_);
  }

  App& app() { return program_->Session(); }
  std::shared_ptr<Page> Connect() {
    // These tests do not follow the "progress" record of each row that starts.
    auto page = std::make_shared<Page>(Page::Options{.skipProgress = true, .deadline = kDeadline});
    app().Connected(page);
    return page;
  }

  // The user's way in: Google's consent page, then the QR code read off the page by the phone,
  // then the sheet.
  std::shared_ptr<Page> SignInLinkAndFetch() {
    auto page = Connect();
    app().Received(R"({"status":"get_google_user_data"})");
    auto toGoogle = page->NextStatus("disconnected_to_google");
    EXPECT_TRUE(toGoogle.is_object());
    zindle::http::HttpClient browser;
    auto consent = browser.Do({"GET", toGoogle.value("message", ""), {}, {}});
    EXPECT_TRUE(consent && consent->status == 302);
    const std::string back = consent ? consent->Header("location") : "";
    Request auth{"GET", "/auth", {}, {}};
    auto query = google::FormDecode(back.substr(back.find('?') + 1));
    EXPECT_TRUE(query);
    for (auto& [k, v] : query.value_or(zindle::http::Fields{})) auth.query.emplace(k, v);
    EXPECT_EQ((*app().FindRoute("/auth"))(auth).status, 302);

    // The browser comes back to the page, which connects again.
    page = Connect();
    EXPECT_EQ(page->Next()["gmail"].value("email", ""), "ani@example.com");

    app().Received(R"({"status":"get_whatsapp_qr_code"})");
    auto qr = page->NextStatus("whatsapp_qr_code");
    EXPECT_TRUE(qr.is_object());
    auto png = testing::PNGFromDataURL(qr.value("message", ""));
    EXPECT_TRUE(png);
    auto code = png ? testing::ZbarRead(*png) : zindle::Result<std::string>(zindle::Error("no image"));
    EXPECT_TRUE(code) << (code ? "" : code.error().Message());
    EXPECT_TRUE(world_->phone.Scan(code.value_or("")));
    auto self = world_->phone.WaitLinked(kDeadline);
    EXPECT_TRUE(self);
    if (self) world_->Linked(*self);
    EXPECT_TRUE(WhatsApp()->WaitForConnection(kDeadline));
    EXPECT_EQ(page->NextStatus("whatsapp_linked").value("phone", ""), RunWorld::kPhone);

    app().Received(Json{{"sheet", {{"id", RunWorld::kSheetID}, {"range", RunWorld::kRange}}},
                        {"status", "get_sheet_data"}}
                       .dump());
    auto fetched = page->NextStatus("get_sheet_response");
    EXPECT_EQ(fetched.value("message", ""),
              fmt::format("Berhasil mendapatkan data spreadsheet {} baris", world_->Rows().size()));
    return page;
  }

  // The page fetches another sheet of the world in place of the one on show.
  void Fetch(Page& page, const std::string& id, std::size_t rows) {
    app().Received(
        Json{{"sheet", {{"id", id}, {"range", RunWorld::kRange}}}, {"status", "get_sheet_data"}}.dump());
    EXPECT_EQ(page.NextStatus("get_sheet_response").value("message", ""),
              fmt::format("Berhasil mendapatkan data spreadsheet {} baris", rows));
  }
  // The rows of run `id` as the history lists them: (state, error).
  std::vector<std::pair<std::string, std::string>> RunRows(Page& page, std::int64_t id) {
    app().Received(Json{{"status", "get_run_rows"}, {"run_id", id}}.dump());
    std::vector<std::pair<std::string, std::string>> out;
    const auto record = page.NextStatus("run_rows");
    for (const auto& row : record["run_rows"]["rows"])
      out.emplace_back(row.value("state", ""), row.value("error", ""));
    return out;
  }

  // Lets every three-second pause pass at once, on a thread of its own; `atPause` runs before the
  // n-th pause (counting from 1) is let through.
  void AutoPause(std::function<void(int)> atPause = {}) {
    pausing_ = std::thread([this, atPause = std::move(atPause)] {
      for (int n = 1; !stopPausing_;) {
        if (!pause_->WaitForSleeper(3s, 3s + 1ms, 50ms)) continue;
        if (atPause) atPause(n);
        ++n;
        pause_->Advance(3s);
      }
    });
  }
  void StopPauses() {
    stopPausing_ = true;
    if (pausing_.joinable()) pausing_.join();
  }

  // The page presses send; the records it gets up to "finished".
  std::vector<Json> Send(Page& page) {
    auto run = std::async(std::launch::async, [this] { app().Received(R"({"status":"send"})"); });
    std::vector<Json> records;
    for (Json j = page.Next(); j.is_object(); j = page.Next()) {
      records.push_back(j);
      if (j.value("status", "") == "finished") break;
    }
    EXPECT_EQ(run.wait_for(kDeadline), std::future_status::ready);
    return records;
  }
  // The world's lines as the page receives them: texts from outside escaped, the log shows markup.
  static Log Escaped(Log log) {
    for (auto& [status, message] : log) message = HtmlEscape(message);
    return log;
  }
  Log Expected() const { return Escaped(world_->ExpectedLog()); }
  static Log LogOf(const std::vector<Json>& records) {
    Log log;
    for (const auto& r : records) log.emplace_back(r.value("status", ""), r.value("message", ""));
    return log;
  }
  void ExpectDelivered() {
    for (const auto& p : world_->CheckDeliveries()) ADD_FAILURE() << p;
  }

  fs::path before_, dir_;
  std::shared_ptr<zindle::ManualClock> pause_ = std::make_shared<zindle::ManualClock>();
  std::shared_ptr<zindle::ManualClock> googleClock_ =
      std::make_shared<zindle::ManualClock>(std::chrono::system_clock::now());
  std::unique_ptr<RunWorld> world_;
  std::unique_ptr<Program> program_;
  std::thread pausing_;
  std::atomic<bool> stopPausing_{false};
};

TEST_F(ProgramRun, ASheetOfEveryKindOfRowReachesGmailAndEveryDevice) {
  auto page = SignInLinkAndFetch();
  AutoPause();
  auto records = Send(*page);
  EXPECT_EQ(LogOf(records), Expected());
  for (std::size_t i = 0; i + 1 < records.size(); ++i)
    EXPECT_EQ(records[i].value("is_processing", false), true);
  EXPECT_FALSE(records.back().contains("is_processing"));
  ExpectDelivered();
  EXPECT_EQ(world_->peers.Resends(), 0u);
}

// A workbook saved by a spreadsheet program in Indonesian (first sheet "Lembar1"), its phone column
// kept as numbers that the sheet shows with their leading zero: the run sends to the numbers the
// sheet shows, and a body kept as a number in a currency format reads as the sheet shows it.
TEST_F(ProgramRun, AWorkbooksZeroPaddedPhoneColumnReachesTheNumbersItShows) {
  if (std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-openpyxl is not installed (scripts/setup.sh installs it)";
  // Sari's and Dewi's numbers in the world, as an Indonesian writes them.
  const std::string sari = "6281111111111", dewi = "6282222222222";
  const fs::path book = dir_ / "kirim.xlsx";
  std::ofstream(dir_ / "write.py") << "import openpyxl, sys\n"
                                      "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Lembar1'\n"
                                      "ws.append(['tipe', 'penerima', 'judul', 'isi'])\n"
                                      "ws.append(['whatsapp', 81111111111, None, 'Halo Sari'])\n"
                                      "ws.append(['whatsapp', 82222222222, None, 1500000])\n"
                                      "ws['B2'].number_format = '000000000000'\n"
                                      "ws['B3'].number_format = '0###########'\n"
                                      "ws['D3'].number_format = '\"Tagihan Rp\"#,##0'\n"
                                      "wb.save(sys.argv[1])\n";
  ASSERT_EQ(std::system(
                ("/usr/bin/python3 '" + (dir_ / "write.py").string() + "' '" + book.string() + "'").c_str()),
            0);

  auto page = SignInLinkAndFetch();
  app().Received(
      Json{{"sheet", {{"file", book.string()}, {"range", RunWorld::kRange}}}, {"status", "get_file_data"}}
          .dump());
  EXPECT_EQ(page->NextStatus("get_sheet_response").value("message", ""),
            "Berhasil mendapatkan data berkas 2 baris");
  AutoPause();
  const auto records = Send(*page);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().value("status", ""), "finished");
  for (const auto& r : records) EXPECT_NE(r.value("status", ""), "error") << r.value("message", "");

  for (const auto& [user, text] : {std::pair{sari, "Halo Sari"}, std::pair{dewi, "Tagihan Rp1,500,000"}}) {
    const auto chat = zindle::types::NewJID(user, zindle::types::DefaultUserServer);
    const auto devices = world_->peers.Devices(user);
    ASSERT_FALSE(devices.empty()) << user;
    for (const auto& d : devices) {
      std::vector<std::string> read;
      for (const auto& delivery : world_->peers.Received(d)) {
        if (delivery.message.has_conversation()) read.push_back(delivery.message.conversation());
        EXPECT_EQ(delivery.chat, chat) << d.String();
      }
      EXPECT_EQ(read, std::vector<std::string>{text}) << d.String();
    }
  }
}

// A file whose rows fill their messages from the columns under the headings: the e-mail reaches
// Gmail with every value in place and escaped in its HTML, its attachment named by a column; Sari
// reads her text with its WhatsApp formatting as written; the row naming a heading that does not
// exist fails before anything is sent, and reaches nobody.
TEST_F(ProgramRun, PlaceholdersAreFilledFromTheRowsOwnColumns) {
  const std::string sari = "6281111111111", dewi = "6282222222222";
  std::ofstream(dir_ / "undangan budi.txt") << "Undangan rapat\n";
  std::ofstream(dir_ / "kirim.csv")
      << "\xEF\xBB\xBFTipe,Penerima,Subjek,Isi,Lampiran, Nama  Panggilan ,Kota,Berkas\r\n"
         "email,budi@example.com,Undangan untuk {{Nama Panggilan}},\"<p>Halo {{nama panggilan}}, dari "
         "{{KOTA}}</p>\",{{Berkas}},Budi & Ani,<Bandung>,undangan budi.txt\r\n"
         "whatsapp,"
      << sari
      << ",,\"Halo *{{Nama Panggilan}}* \xF0\x9F\x91\x8B\n_dari_ {{Kota|mana saja}}\",,Sari,,\r\n"
         "whatsapp,"
      << dewi << ",,Halo {{Umur}},,Dewi,,\r\n";

  auto page = SignInLinkAndFetch();
  app().Received(Json{{"sheet", {{"file", (dir_ / "kirim.csv").string()}, {"range", "Sheet1!A2:H"}}},
                      {"status", "get_file_data"}}
                     .dump());
  EXPECT_EQ(page->NextStatus("get_sheet_response").value("message", ""),
            "Berhasil mendapatkan data berkas 3 baris");
  AutoPause();
  const auto records = Send(*page);
  const std::string failed = "Mengirim whatsapp ke " + dewi +
                             " gagal : baris 3: isi pesan memakai {{Umur}}, tetapi tidak ada kolom berjudul "
                             "\"Umur\" di baris judul";
  EXPECT_EQ(LogOf(records), (Log{{"sending", "Mengirim email ke budi@example.com berhasil"},
                                 {"sending", "Mengirim whatsapp ke " + sari + " berhasil"},
                                 {"error", HtmlEscape(failed)},
                                 {"finished", "Selesai: 2 terkirim, 1 gagal"}}));

  const auto mails = world_->google.Sent();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& mail = mails[0].message;
  const auto b = mail.find("boundary=");
  ASSERT_NE(b, std::string::npos);
  const std::string boundary = mail.substr(b + 9, mail.find(' ', b) - b - 9);
  const auto id = mail.substr(0, mail.find("\r\n"));
  EXPECT_TRUE(id.starts_with("Message-ID: <")) << id;
  const std::string want = id +
                           "\r\n"
                           "Content-Type: multipart/mixed; boundary=" +
                           boundary +
                           " \r\n"
                           "MIME-Version: 1.0\r\n"
                           "From: Ani Wijaya<ani@example.com>\r\n"
                           "To: budi@example.com\r\n"
                           "Subject: Undangan untuk Budi & Ani\r\n"
                           "\r\n"
                           "--" +
                           boundary +
                           "\r\n"
                           "Content-Type: text/html; charset=UTF-8\r\n"
                           "MIME-Version: 1.0\r\n"
                           "Content-Transfer-Encoding: 7bit\r\n"
                           "\r\n"
                           "<p>Halo Budi &amp; Ani, dari &lt;Bandung&gt;</p>\r\n"
                           "\r\n"
                           "--" +
                           boundary +
                           "\r\n"
                           "Content-Type: text/plain; name=\"undangan budi.txt\" \r\n"
                           "MIME-Version: 1.0\r\n"
                           "Content-Transfer-Encoding: base64\r\n"
                           "Content-Disposition: attachment; filename=\"undangan budi.txt\" \r\n"
                           "\r\n"
                           "VW5kYW5nYW4gcmFwYXQK\r\n"
                           "--" +
                           boundary + "--";
  EXPECT_EQ(mail, want);

  const auto chat = zindle::types::NewJID(sari, zindle::types::DefaultUserServer);
  const auto devices = world_->peers.Devices(sari);
  ASSERT_FALSE(devices.empty());
  for (const auto& d : devices) {
    std::vector<std::string> read;
    for (const auto& delivery : world_->peers.Received(d)) {
      if (delivery.message.has_conversation()) read.push_back(delivery.message.conversation());
      EXPECT_EQ(delivery.chat, chat) << d.String();
    }
    EXPECT_EQ(read, std::vector<std::string>{"Halo *Sari* \xF0\x9F\x91\x8B\n_dari_ mana saja"}) << d.String();
  }
  for (const auto& d : world_->peers.Devices(dewi))
    EXPECT_TRUE(world_->peers.Received(d).empty()) << d.String();
}

TEST_F(ProgramRun, ADroppedConnectionResendsTheRowInFlightOnce) {
  auto page = SignInLinkAndFetch();
  // The connection breaks instead of acknowledging the first WhatsApp row.
  world_->peers.FaultAcks(zindle::fakewa::Peers::AckFault::Drop());
  AutoPause();
  EXPECT_EQ(LogOf(Send(*page)), Expected());
  ExpectDelivered();
  EXPECT_EQ(world_->peers.Resends(), 1u);
}

// A service that refuses the account for now reaches the run through the real clients as a
// typed error, and the run stops at that row with the service named, the rest left for later:
// first Gmail's 429, then a WhatsApp acknowledgement refused with 429.
TEST_F(ProgramRun, AServiceThatRefusesForNowStopsTheRunAtItsRow) {
  auto page = SignInLinkAndFetch();
  AutoPause();
  const auto rows = world_->Rows().size();
  const struct {
    const char* name;
    std::function<void()> refuse;
    std::size_t failing;  // the row refused, from 1; the rows before it are sent
    const char* channel;
    const char* reason;
  } cases[] = {
      {"Gmail", [this] { world_->google.SetGmailStatus(429); }, 1, "email",
       "Gmail membatasi pengiriman (429)"},
      {"WhatsApp",
       [this] {
         world_->google.SetGmailStatus(200);
         world_->peers.FaultAcks(zindle::fakewa::Peers::AckFault::Error(429));
       },
       2, "whatsapp", "WhatsApp membatasi pengiriman (429)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.refuse();
    const auto records = Send(*page);
    ASSERT_EQ(records.size(), c.failing + 1);
    for (std::size_t i = 0; i + 1 < c.failing; ++i) EXPECT_EQ(records[i].value("status", ""), "sending");
    EXPECT_EQ(records[c.failing - 1].value("status", ""), "error");
    const Json& last = records.back();
    EXPECT_EQ(last["stop"], (Json{{"cause", "trouble"}, {"channel", c.channel}, {"reason", c.reason}}));
    EXPECT_EQ(last.value("message", ""),
              fmt::format("Pengiriman dihentikan : {}. {} baris terkirim, {} baris belum dikirim", c.reason,
                          c.failing - 1, rows - c.failing));
  }
}

TEST_F(ProgramRun, AGoogleTokenThatExpiresMidRunIsRefreshed) {
  auto page = SignInLinkAndFetch();
  AutoPause([this](int n) {
    if (n != 1) return;
    // After the first e-mail went out: an hour and more later the token is dead.
    world_->google.ExpireAccessToken(RunWorld::kGoogleUser);
    googleClock_->Advance(2h);
  });
  EXPECT_EQ(LogOf(Send(*page)), Expected());
  ExpectDelivered();
  std::size_t refreshes = 0;
  for (const auto& r : world_->google.Requests()) {
    if (r.target.starts_with("/token") && r.body.find("grant_type=refresh_token") != std::string::npos)
      ++refreshes;
  }
  EXPECT_GE(refreshes, 1u);
}

TEST_F(ProgramRun, WithoutARefreshTokenTheEmailRowsFailClearly) {
  world_->google.AddUser("ya29.once", "",
                         {{"id", "7"}, {"email", "ani@example.com"}, {"name", "Ani Wijaya"}});
  world_->google.SetConsentingUser("ya29.once");
  auto page = SignInLinkAndFetch();
  AutoPause([this](int n) {
    if (n == 1) googleClock_->Advance(2h);
  });
  auto want = Expected();
  want[9] = {
      "error",
      "Mengirim email ke citra@example.com gagal : oauth2: token expired and refresh token is not set"};
  // One row more failed than in the world's own run.
  want.back().second = "Selesai: 7 terkirim, 5 gagal";
  EXPECT_EQ(LogOf(Send(*page)), want);
  EXPECT_EQ(world_->google.Sent().size(), 1u);
}

// Rows whose lines once told less than the truth. A number without WhatsApp fails before
// anything leaves for it (not even the copies for the account's own devices) and the run goes on;
// Sari's number written four ways reaches her four times; a number with letters, an address and a
// type that are markup fail with their cells shown as text.
TEST_F(ProgramRun, EveryRowsLineTellsTheTruth) {
  auto page = SignInLinkAndFetch();
  const auto want = world_->TruthLog();
  Fetch(*page, RunWorld::kTruthSheetID, want.size() - 1);
  AutoPause();
  EXPECT_EQ(LogOf(Send(*page)), Escaped(want));

  const std::string nobody = std::string(RunWorld::kNoWhatsapp) + "@s.whatsapp.net";
  for (const auto& st : world_->peers.Stanzas()) EXPECT_NE(st.node.Attrs.at("to").Text(), nobody);
  for (const auto& own : world_->peers.Devices(RunWorld::kPhone)) {
    for (const auto& d : world_->peers.Received(own)) EXPECT_NE(d.destinationJid.value_or(""), nobody) << own;
  }
  auto textsTo = [this](const std::string& user) {
    std::map<std::string, std::vector<std::string>> byDevice;
    for (const auto& device : world_->peers.Devices(user)) {
      auto& texts = byDevice[device.String()];
      for (const auto& d : world_->peers.Received(device)) {
        if (d.chat.User == user) texts.push_back(d.message.conversation());
      }
    }
    return byDevice;
  };
  const auto sari = textsTo("6281111111111");
  ASSERT_EQ(sari.size(), 2u);
  for (const auto& [device, texts] : sari) EXPECT_EQ(texts, RunWorld::TruthToSari()) << device;
  for (const auto& [device, texts] : textsTo("6282222222222"))
    EXPECT_EQ(texts, std::vector<std::string>{"Masih terkirim."}) << device;
  EXPECT_TRUE(world_->google.Sent().empty()) << "Gmail took a message to no address";

  // The journal holds each failure with the cells as they are, as the history shows them.
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::size_t i = 0; i + 1 < want.size(); ++i) {
    const bool sent = want[i].first == "sending";
    rows.emplace_back(sent ? "sent" : "failed", sent ? "" : want[i].second);
  }
  EXPECT_EQ(RunRows(*page, 1), rows);
}

// Before signing in to Google or linking WhatsApp, every row's line says which is missing and
// what to do, in the check's words, and nothing leaves.
TEST_F(ProgramRun, RowsBeforeSigningInAndLinkingSayWhatToDo) {
  auto page = Connect();
  const auto csv = dir_ / "baris.csv";
  std::ofstream(csv) << "type,recipient,subject,body,attachments\n"
                        "email,budi@example.com,Undangan,<p>Halo</p>,\n"
                        "whatsapp,081111111111,,Halo Sari,\n"
                        "chat,+6282222222222,,Foto,foto.jpg\n";
  app().Received(
      Json{{"sheet", {{"file", csv.string()}, {"range", RunWorld::kRange}}}, {"status", "get_file_data"}}
          .dump());
  EXPECT_EQ(page->NextStatus("get_sheet_response").value("message", ""),
            "Berhasil mendapatkan data berkas 3 baris");

  app().Received(R"({"status":"preflight"})");
  const auto check = page->NextStatus("preflight").value("message", "");
  EXPECT_NE(check.find("Belum masuk ke akun Google"), std::string::npos) << check;
  EXPECT_NE(check.find("WhatsApp belum ditautkan"), std::string::npos) << check;

  AutoPause();
  const std::string unlinked = " gagal : WhatsApp belum ditautkan, tautkan WhatsApp dengan memindai kode QR";
  EXPECT_EQ(LogOf(Send(*page)),
            (Log{{"error",
                  "Mengirim email ke budi@example.com gagal : Belum masuk ke akun Google, masuk dengan "
                  "Google dulu"},
                 {"error", "Mengirim whatsapp ke 081111111111" + unlinked},
                 {"error", "Mengirim chat ke +6282222222222" + unlinked},
                 {"finished", "Selesai: 0 terkirim, 3 gagal"}}));
  EXPECT_TRUE(world_->google.Sent().empty());
  EXPECT_TRUE(world_->peers.Stanzas().empty());
  EXPECT_TRUE(world_->media.Uploads().empty()) << "the photo was uploaded for nobody";
}

TEST_F(ProgramRun, APageClosedMidRunMissesNothingTheNextPageNeeds) {
  auto first = SignInLinkAndFetch();
  std::shared_ptr<Page> second;
  std::promise<void> reconnected;
  AutoPause([&](int n) {
    if (n != 3) return;
    // The user closes the tab during the third WhatsApp row's pause and opens the page again.
    first->Close();
    second = Connect();
    reconnected.set_value();
  });
  auto run = std::async(std::launch::async, [this] { app().Received(R"({"status":"send"})"); });
  ASSERT_EQ(reconnected.get_future().wait_for(kDeadline), std::future_status::ready);
  auto hello = second->Next();
  EXPECT_EQ(hello.value("status", ""), "connected");
  EXPECT_EQ(hello.value("is_processing", false), true) << "the new page must know a run is under way";
  EXPECT_EQ(hello.value("message", ""), Expected()[2].second) << "the last row's line";
  // A second run asked for now does nothing.
  app().Received(R"({"status":"send"})");
  Log rest;
  for (Json j = second->Next(); j.is_object(); j = second->Next()) {
    rest.emplace_back(j.value("status", ""), j.value("message", ""));
    if (rest.back().first == "finished") break;
  }
  ASSERT_EQ(run.wait_for(kDeadline), std::future_status::ready);
  auto want = Expected();
  EXPECT_EQ(rest, Log(want.begin() + 3, want.end()));
  ExpectDelivered();

  auto third = Connect();
  auto after = third->Next();
  EXPECT_EQ(after.value("status", ""), "connected");
  EXPECT_EQ(after.value("message", ""), want.back().second);
  EXPECT_FALSE(after.contains("is_processing"));
}

// The recipients' devices answer each WhatsApp row, some before the send's own acknowledgement
// arrives: every row of the journal gets its receipts (a group row counts its members' devices),
// the page is told as they come, a restart keeps them, and receipts that came while the program
// was closed are taken when it connects.
TEST_F(ProgramRun, ReceiptsMarkEachWhatsappRowDeliveredAndRead) {
  world_->SendReceipts();
  world_->peers.ReceiptsBeforeAck(true);
  auto page = SignInLinkAndFetch();
  AutoPause();
  auto records = Send(*page);
  // Six WhatsApp rows went out, all delivered. Dewi sends no read receipts: Sari's three rows and
  // the group (read by Sari) are read. The counts are told as receipts come, during the run and
  // after it.
  Json last;
  auto done = [&last] { return last.value("delivered", 0) == 6 && last.value("read", 0) == 4; };
  for (const auto& r : records) {
    if (r.value("status", "") == "deliveries") last = r["deliveries"];
  }
  for (Json d; !done() && (d = page->NextStatus("deliveries")).is_object();) last = d["deliveries"];
  std::erase_if(records, [](const Json& r) { return r.value("status", "") == "deliveries"; });
  EXPECT_EQ(LogOf(records), Expected());
  ExpectDelivered();

  ASSERT_TRUE(last.is_object()) << "no receipts reported";
  EXPECT_EQ(last.value("run_id", 0), 1);
  EXPECT_EQ(last.value("sent_whatsapp", 0), 6);
  EXPECT_EQ(last.value("delivered", 0), 6);
  EXPECT_EQ(last.value("read", 0), 4);

  // Row → (devices that received it, devices that read it).
  const std::map<int, std::pair<int, int>> want{{2, {2, 2}}, {3, {2, 2}}, {4, {1, 0}},
                                                {5, {3, 2}}, {6, {1, 0}}, {12, {2, 2}}};
  auto receiptsOf = [this](Page& p) {
    app().Received(R"({"status":"get_run_rows","run_id":1})");
    std::map<int, std::pair<int, int>> got;
    const Json answer = p.NextStatus("run_rows");
    for (const auto& row : answer["run_rows"]["rows"]) {
      if (!row.contains("delivery")) continue;
      const auto& d = row["delivery"];
      EXPECT_GT(d.value("delivered_at", 0), 0);
      EXPECT_EQ(d.value("read_at", 0) > 0, d.value("devices_read", 0) > 0);
      EXPECT_EQ(row.value("state", ""), "sent");
      got[row.value("position", 0)] = {d.value("devices_delivered", 0), d.value("devices_read", 0)};
    }
    return got;
  };
  // A page opened now is greeted with the run's last line, not with the last receipt report.
  auto later = Connect();
  const Json hello = later->Next();
  EXPECT_EQ(hello.value("status", ""), "connected");
  EXPECT_EQ(hello.value("message", ""), Expected().back().second);
  EXPECT_EQ(receiptsOf(*later), want);

  StopPauses();
  program_.reset();

  // While the program is closed, Dewi reads her two rows after all; the service hands her read
  // receipts over the moment the program connects again, and they are not lost.
  const auto dewi = world_->peers.Devices("6282222222222").at(0);
  std::vector<zindle::binary::Node> waiting;
  for (const auto& d : world_->peers.Received(dewi)) {
    if (d.chat.User == dewi.User) {
      waiting.emplace_back(
          "receipt",
          zindle::binary::AttrMap{
              {"from", d.chat}, {"id", d.id}, {"t", std::to_string(std::time(nullptr))}, {"type", "read"}});
    }
  }
  ASSERT_EQ(waiting.size(), 2u);
  auto handed = std::make_shared<std::atomic<bool>>(false);
  world_->svc.AddNodeHandler([handed, waiting](zindle::fakewa::Session& s, const zindle::binary::Node&) {
    if (s.IsLogin() && !handed->exchange(true)) {
      for (const auto& r : waiting) (void)s.Send(r);
    }
    return false;
  });
  program_ = std::make_unique<Program>(world_->Options(pause_, googleClock_));
  auto again = Connect();
  ASSERT_TRUE(program_->Start());
  for (Json d; last.value("read", 0) != 6 && (d = again->NextStatus("deliveries")).is_object();) {
    last = d["deliveries"];
  }
  EXPECT_EQ(last.value("read", 0), 6);
  auto after = want;
  after[4] = {1, 1};
  after[6] = {1, 1};
  EXPECT_EQ(receiptsOf(*again), after);
}

TEST_F(ProgramRun, AThousandRowsReportInOrder) {
  fakes::FakeGoogle::Sheet big;
  for (int i = 0; i < 1000; ++i) {
    if (i % 50 == 7) {
      big.cells.push_back({"whatsapp", "6281111111111", "", fmt::format("Pesan {}", i)});
    } else {
      big.cells.push_back(
          {"email", fmt::format("orang{}@example.com", i), "Halo", fmt::format("<p>{}</p>", i)});
    }
  }
  world_->google.AddSheet("1QmBigSheet", "Sheet1!A2:E", big);
  auto page = SignInLinkAndFetch();
  app().Received(R"({"sheet":{"id":"1QmBigSheet","range":"Sheet1!A2:E"},"status":"get_sheet_data"})");
  EXPECT_EQ(page->NextStatus("get_sheet_response").value("message", ""),
            "Berhasil mendapatkan data spreadsheet 1000 baris");
  AutoPause();
  auto records = Send(*page);
  ASSERT_EQ(records.size(), 1001u);
  for (int i = 0; i < 1000; ++i) {
    const auto& row = big.cells[static_cast<std::size_t>(i)];
    EXPECT_EQ(records[static_cast<std::size_t>(i)].value("message", ""),
              fmt::format("Mengirim {} ke {} berhasil", row[0], row[1]))
        << "row " << i;
  }
  EXPECT_EQ(world_->google.Sent().size(), 980u);
}

// What of a receipt event the journal keeps: one record per message ID for the three kinds that
// say something of the recipient, nothing for the own devices' or the protocol's receipts.
TEST(ReceiptRecords, KeepDeliveredReadAndPlayedFromOtherAccounts) {
  const auto device = zindle::types::NewADJID("6281111111111", 0, 2);
  const zindle::types::Time at{std::chrono::seconds(1700000000)};
  struct Case {
    std::string type;
    bool fromMe;
    std::vector<std::string> kinds;  // one per ID, or none
  };
  const std::vector<Case> cases{
      {"", false, {"delivered", "delivered"}},
      {"read", false, {"read", "read"}},
      {"played", false, {"played", "played"}},
      {"read", true, {}},
      {"", true, {}},
      {"retry", false, {}},
      {"sender", false, {}},
      {"read-self", false, {}},
      {"inactive", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.fromMe ? " from me" : ""));
    zindle::events::Receipt r;
    r.Sender = device;
    r.IsFromMe = c.fromMe;
    r.Type = c.type;
    r.Timestamp = at;
    r.MessageIDs = {"3EB0A", "3EB0B"};
    const auto records = ReceiptRecords(r);
    ASSERT_EQ(records.size(), c.kinds.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].sendID, r.MessageIDs[i]);
      EXPECT_EQ(records[i].device, device.String());
      EXPECT_EQ(records[i].kind, c.kinds[i]);
      EXPECT_EQ(records[i].at, 1700000000);
    }
  }

  // A receipt without a time counts from when it came.
  zindle::events::Receipt untimed;
  untimed.Sender = device;
  untimed.MessageIDs = {"3EB0C"};
  const auto before = std::chrono::system_clock::now();
  const auto records = ReceiptRecords(untimed);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GE(records[0].at, std::chrono::floor<std::chrono::seconds>(before).time_since_epoch().count());
  EXPECT_LE(
      records[0].at,
      std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count());
}

}  // namespace
}  // namespace quillmate
