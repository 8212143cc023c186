#include "app/run/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "zindle/base/channel.h"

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
    s.email = [this](const RowMessage& row, const std::optional<Token>& token, const Gmail& sender) {
      std::lock_guard lock(mu_);
      sent_.push_back("email " + row.recipient + " | " + row.subject + " | " + row.body + " | " +
                      row.attachments + " | " + (token ? token->AccessToken : "no token") + " | " +
                      sender.Email);
      return outcome(row);
    };
    s.whatsapp = [this](const RowMessage& row) {
      std::lock_guard lock(mu_);
      sent_.push_back(row.type + " " + row.recipient + " | " + row.body + " | " + row.attachments +
                      " | after " + std::to_string((clock_->Now() - zindle::Clock::TimePoint{}) / 1ms) +
                      " ms");
      if (onWhatsapp_) onWhatsapp_();
      return outcome(row);
    };
    run_ = std::make_unique<SendRun>(std::move(s), clock_);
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
    return std::async(std::launch::async, [this] { app_.Received(R"({"status":"send"})"); });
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
  std::function<void()> onWhatsapp_;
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
