#include "app/web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "recording_page.h"
#include "zindle/base/channel.h"

namespace quillmate {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

bool isPage(const std::string& body) { return body == *StaticFS("/"); }

struct ServeCase {
  std::string method;
  std::string target;
  int status;
  std::string body;  // "<page>" for the embedded page
};

TEST(StaticLayer, FilesRoutesAndFallback) {
  App app;
  app.HandleRoute("/auth", [](const Request& r) {
    if (r.Query("code").empty()) return Response::NotFound();
    return Response::JsonMessage(400, r.Query("code") + "|" + r.Query("state"));
  });
  const ServeCase cases[] = {
      {"GET", "/", 200, "<page>"},
      {"GET", "/index.html", 200, "<page>"},
      {"HEAD", "/", 200, "<page>"},
      {"GET", "/no/such/file?x=1", 200, "<page>"},
      {"GET", "/a/../b/./../index.html", 200, "<page>"},
      {"POST", "/elsewhere", 200, "<page>"},
      {"GET", "/%zz", 400, "Bad Request"},
      {"GET", "/abc%2", 400, "Bad Request"},
      {"GET", "/ws", 400, "Bad Request"},
      {"GET", "/%77s", 400, "Bad Request"},
      {"POST", "/ws", 405, "Method Not Allowed"},
      {"GET", "/auth", 200, "<page>"},
      {"GET", "/auth?code=a%2Fb+c&state=1&bad=%zz", 400, R"({"message":"a/b c|1"})"},
      {"DELETE", "/auth", 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = Serve(app, c.method, c.target, {});
    EXPECT_EQ(r.status, c.status);
    if (c.body == "<page>") {
      EXPECT_TRUE(isPage(r.body));
      EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST(StaticLayer, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//a///b/", "/a/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/./b/../c", "/a/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(WsOrigin, SameHostOrNoOrigin) {
  struct Case {
    std::string origin, host;
    bool ok;
  };
  const Case cases[] = {
      {"", "localhost:4444", true},
      {"http://localhost:4444", "localhost:4444", true},
      {"HTTP://LocalHost:4444", "localhost:4444", true},
      {"https://localhost:4444/path?q", "localhost:4444", true},
      {"http://localhost:4445", "localhost:4444", false},
      {"http://localhost", "localhost:4444", false},
      {"http://evil.example", "localhost:4444", false},
      {"http://localhost:4444@evil.example", "localhost:4444", false},
      {"null", "localhost:4444", false},
      {"http://", "", false},
      {std::string("http://a\0x", 10), std::string("a\0y", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckOrigin(c.origin, c.host), c.ok) << c.origin << " vs " << c.host;
}

// A page: one WebSocket with reads that give up at a deadline.
class Page {
 public:
  explicit Page(std::uint16_t port, std::string origin = "") : ws_(ioc_) {
    tcp::resolver res(ioc_);
    asio::connect(ws_.next_layer(), res.resolve("127.0.0.1", std::to_string(port)));
    std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws_.handshake(host, "/ws");
  }
  void Send(const std::string& text) { ws_.write(asio::buffer(text)); }
  // The next frame, or "" when none came before the deadline.
  std::string Next() {
    beast::flat_buffer buf;
    bool done = false;
    beast::error_code err;
    ws_.async_read(buf, [&](beast::error_code ec, std::size_t) {
      done = true;
      err = ec;
    });
    ioc_.restart();
    ioc_.run_for(kDeadline);
    if (!done) {
      // The handler refers to this frame's locals: let it finish before they go.
      beast::error_code ignored;
      ws_.next_layer().cancel(ignored);
      ioc_.restart();
      ioc_.run();
      return "";
    }
    if (err) return "";
    return beast::buffers_to_string(buf.data());
  }
  void Drop() { ws_.next_layer().close(); }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

HttpAnswer get(std::uint16_t port, const std::string& target,
               std::vector<std::pair<std::string, std::string>> hdrs = {}) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : hdrs) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(app_, ServerOptions{"127.0.0.1", 0});
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->Port(); }
  // A command that answers with `status` and a message.
  // A command that answers with `status` and the sheet ID its frame names.
  void reply(const std::string& command, const std::string& status) {
    app_.HandleCommand(command, [status](Msg& m, const Json& frame) {
      auto sheet = ObjectField(frame, "sheet");
      auto id = sheet && *sheet ? TextField(**sheet, "id") : zindle::Result<std::optional<std::string>>();
      auto lock = m.Lock();
      m.Status = status;
      m.Message = "ran " + (id && *id ? **id : std::string());
      m.Notify();
    });
  }

  std::FILE* out_ = std::tmpfile();
  zindle::Channel<int> exits_{16};
  App app_{AppOptions{[this](int code) { exits_.Send(code); }, out_, {}}};
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, PlainHttpOverTheSocket) {
  EXPECT_TRUE(isPage(get(port(), "/unknown").body));
  EXPECT_EQ(get(port(), "/bad%zz").status, 400);
  EXPECT_EQ(get(port(), "/ws").status, 400);
  auto foreign = get(port(), "/ws",
                     {{"Connection", "Upgrade"},
                      {"Upgrade", "websocket"},
                      {"Sec-WebSocket-Version", "13"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                      {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_THROW(Page(port(), "http://evil.example"), boost::system::system_error);
}

TEST_F(ServerTest, FirstFrameCommandsAndUndecodableFrames) {
  Page page(port(), "http://127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(page.Next(), R"({"sheet":{},"gmail":{},"status":"connected"})");

  reply("get_sheet_data", "get_sheet_response");
  page.Send(R"({"sheet":{"id":"S1","range":"Sheet1!A2:E"},"status":"get_sheet_data"})");
  EXPECT_EQ(page.Next(), R"({"sheet":{},"gmail":{},"status":"get_sheet_response","message":"ran S1"})")
      << "the frame's fields are its command's; the record keeps the session's own";

  // A frame that is no command runs nothing and is answered with one error; the record's last
  // status does not run again.
  std::atomic<int> qrRuns{0};
  app_.HandleCommand("get_whatsapp_qr_code", [&](Msg& m) {
    auto lock = m.Lock();
    m.Message = "qr " + std::to_string(++qrRuns);
    m.Notify();
  });
  const struct {
    const char* frame;
    const char* message;
  } junk[] = {
      {"not json", "Perintah dari halaman tidak dapat dibaca : bukan objek JSON"},
      {"[1,2]", "Perintah dari halaman tidak dapat dibaca : bukan objek JSON"},
      {R"({"status":7})", R"(Perintah dari halaman tidak dapat dibaca : kolom "status" harus berupa teks)"},
      {"{}", R"(Perintah dari halaman tidak dapat dibaca : kolom "status" tidak ada)"},
  };
  for (const auto& j : junk) {
    page.Send(j.frame);
    const auto answer = Json::parse(page.Next());
    EXPECT_EQ(answer.value("status", ""), "error") << j.frame;
    EXPECT_EQ(answer.value("message", ""), j.message) << j.frame;
  }
  page.Send(R"({"status":"get_whatsapp_qr_code"})");
  EXPECT_NE(page.Next().find(R"("message":"qr 1")"), std::string::npos);
  page.Send(R"({"message":"x"})");
  EXPECT_NE(page.Next().find(R"("status":"error")"), std::string::npos);
  EXPECT_EQ(qrRuns, 1) << "a frame without a status ran the last command again";

  page.Send(R"({"status":"shutdown"})");
  int code = -1;
  ASSERT_EQ(exits_.ReceiveFor(kDeadline, code), zindle::RecvStatus::Ok);
  EXPECT_EQ(code, 0);
}

TEST_F(ServerTest, LoadersRunOnConnectAndReconnectKeepsTheMessage) {
  app_.OnConnect([](Msg& m) {
    m.Phone = "628123";
    m.Gmail->Email = "a@b.c";
  });
  reply("logout_google", "logout_to_google");
  {
    Page first(port());
    EXPECT_EQ(first.Next(),
              R"({"sheet":{},"gmail":{"email":"a@b.c"},"phone":"628123","status":"connected"})");
    first.Send(R"({"status":"logout_google"})");
    EXPECT_EQ(
        first.Next(),
        R"({"sheet":{},"gmail":{"email":"a@b.c"},"phone":"628123","status":"logout_to_google","message":"ran "})");
  }
  Page second(port());
  EXPECT_EQ(
      second.Next(),
      R"({"sheet":{},"gmail":{"email":"a@b.c"},"phone":"628123","status":"connected","message":"ran "})");
  std::rewind(out_);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out_), nullptr);
  EXPECT_TRUE(std::string(line).starts_with("read: ")) << line;
}

// A run goes on beside the pages' loops; a second page takes over the replies, and its "send"
// during the run is ignored without a frame.
TEST_F(ServerTest, SendDuringARunIsIgnoredAndRepliesFollowTheNewestPage) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  app_.HandleCommand("send", [&, released](Msg& m) {
    ++runs;
    {
      auto lock = m.Lock();
      m.IsProcessing = true;
      m.Status = "sending";
      m.Message = "row 1";
      m.Notify();
    }
    released.wait();
    auto lock = m.Lock();
    m.IsProcessing = false;
    m.Status = "finished";
    m.Message = "finished";
    m.Notify();
  });
  reply("get_sheet_data", "get_sheet_response");
  Page a(port());
  ASSERT_FALSE(a.Next().empty());
  a.Send(R"({"status":"send"})");
  EXPECT_NE(a.Next().find(R"("message":"row 1","is_processing":true)"), std::string::npos);

  Page b(port());
  EXPECT_NE(b.Next().find(R"("status":"connected","message":"row 1","is_processing":true)"),
            std::string::npos);
  b.Send(R"({"status":"send"})");
  b.Send(R"({"status":"get_sheet_data"})");
  EXPECT_NE(b.Next().find(R"("status":"get_sheet_response")"), std::string::npos);
  release.set_value();
  EXPECT_NE(b.Next().find(R"("status":"finished","message":"finished"})"), std::string::npos);
  EXPECT_EQ(runs, 1);
}

// Many writers at once: every frame arrives whole and none is lost; a page that leaves in the
// middle of a burst harms nothing, and the next page's command runs although the first burst may
// still be setting the status.
TEST_F(ServerTest, ConcurrentNotifyFramesStayWholeAndDroppedPagesAreHarmless) {
  constexpr int kWriters = 4;
  constexpr int kEach = 100;
  const std::string big(4000, 'x');
  std::atomic<int> commands{0};
  app_.HandleCommand("get_whatsapp_qr_code", [&](Msg& m) {
    const char run = static_cast<char>('0' + ++commands);
    std::vector<std::thread> ts;
    for (int w = 0; w < kWriters; ++w) {
      ts.emplace_back([&, run] {
        for (int i = 0; i < kEach; ++i) {
          auto lock = m.Lock();
          m.Status = "whatsapp_qr_code";
          m.Message = run + big;
          m.Notify();
        }
      });
    }
    for (auto& t : ts) t.join();
  });
  {
    Page dropper(port());
    ASSERT_FALSE(dropper.Next().empty());
    dropper.Send(R"({"status":"get_whatsapp_qr_code"})");
    ASSERT_FALSE(dropper.Next().empty());
    dropper.Drop();
  }
  Page page(port());
  ASSERT_FALSE(page.Next().empty());
  page.Send(R"({"status":"get_whatsapp_qr_code"})");
  // The first burst's tail may come to this page too; every frame of the second must.
  int second = 0;
  for (int i = 0; i < 2 * kWriters * kEach && second < kWriters * kEach; ++i) {
    std::string f = page.Next();
    ASSERT_FALSE(f.empty()) << "frame " << i << ", " << second << " of the second burst";
    auto j = Json::parse(f, nullptr, false);
    ASSERT_TRUE(j.is_object()) << f.substr(0, 80);
    const auto msg = j["message"].get<std::string>();
    EXPECT_EQ(msg.substr(1), big);
    if (msg[0] == '2') ++second;
  }
  EXPECT_EQ(second, kWriters * kEach);
  EXPECT_EQ(commands, 2);
}

// The QR task and the sign-in callback set the status while the page's frames arrive: each frame
// runs exactly the command it names, in order, none is dropped and none runs as another.
TEST(Dispatch, EveryFrameRunsItsOwnCommandWhileOthersWrite) {
  constexpr int kFrames = 500;
  App app;
  zindle::Channel<std::string> ran{kFrames};
  const char* names[] = {"get_google_user_data", "logout_google", "logout_whatsapp", "get_whatsapp_qr_code",
                         "get_sheet_data"};
  for (const char* name : names) {
    app.HandleCommand(name, [&ran, name](Msg& m) {
      {
        auto lock = m.Lock();
        m.Message = name;
        m.Notify();
      }
      ran.Send(name);
    });
  }
  // A recording page: the dispatch tests drive App directly, so the page's frames and the other
  // writers meet with no network in between.
  app.Connected(std::make_shared<testing::RecordingPage>());

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (const char* status : {"whatsapp_qr_code", "success", "error"}) {
    writers.emplace_back([&, status] {
      while (!stop) {
        auto lock = app.M().Lock();
        app.M().Status = status;
        app.M().Message = status;
        app.M().Notify();
      }
    });
  }

  std::vector<std::string> sent;
  std::thread page([&] {
    for (int i = 0; i < kFrames; ++i) {
      std::string name = names[i % std::size(names)];
      sent.push_back(name);
      app.Received(i % 2 ? R"({"status":")" + name + R"("})"
                         : R"({"sheet":{"id":"S"},"status":")" + name + R"(","message":"m"})");
    }
  });
  std::vector<std::string> got;
  for (int i = 0; i < kFrames; ++i) {
    std::string name;
    if (ran.ReceiveFor(kDeadline, name) != zindle::RecvStatus::Ok) break;
    got.push_back(std::move(name));
  }
  page.join();
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kFrames)) << "a command was dropped or ran as another";
  EXPECT_TRUE(got == sent);
}

// Two pages ask for a run at the same moment: one run starts, the other "send" does nothing. The
// flag is claimed for the run and released when it returns, but a claim made after the run
// released the flag itself stays with the later run, which starts once the first has ended.
TEST(Dispatch, TwoPagesSendingAtOnceStartOneRun) {
  App app;
  app.Connected(std::make_shared<testing::RecordingPage>());
  zindle::Channel<int> started{0};
  // Run n ends once `allowed` reaches n.
  std::mutex mu;
  std::condition_variable cv;
  int allowed = 0;
  auto allow = [&](int n) {
    std::lock_guard lock(mu);
    allowed = n;
    cv.notify_all();
  };
  std::atomic<int> runs{0};
  std::atomic<bool> sawFlag{true};
  std::atomic<bool> releaseItself{false};
  app.HandleCommand("send", [&](Msg& m) {
    const int n = ++runs;
    {
      auto lock = m.Lock();
      if (!m.IsProcessing) sawFlag = false;
      if (releaseItself.exchange(false)) {
        m.IsProcessing = false;
        m.Status = "finished";
        m.Notify();
      }
    }
    started.Send(n);
    std::unique_lock lock(mu);
    cv.wait_for(lock, kDeadline, [&] { return allowed >= n; });
  });
  auto flag = [&] {
    auto lock = app.M().Lock();
    return app.M().IsProcessing;
  };

  constexpr int kRounds = 50;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    std::latch go(2);
    zindle::Channel<int> returned{2};
    std::vector<std::thread> pages;
    for (int p = 0; p < 2; ++p) {
      pages.emplace_back([&, p] {
        go.arrive_and_wait();
        app.Received(R"({"status":"send"})");
        returned.Send(p);
      });
    }
    int n = 0;
    ASSERT_EQ(started.ReceiveFor(kDeadline, n), zindle::RecvStatus::Ok);
    EXPECT_EQ(n, round);
    // Both pages' loops are free again while the run goes on.
    int who = -1;
    EXPECT_EQ(returned.ReceiveFor(kDeadline, who), zindle::RecvStatus::Ok);
    EXPECT_EQ(returned.ReceiveFor(kDeadline, who), zindle::RecvStatus::Ok);
    EXPECT_TRUE(flag());
    allow(round);
    for (auto& t : pages) t.join();
    app.WaitRunIdle();
    EXPECT_FALSE(flag());
  }
  EXPECT_EQ(runs, kRounds);
  EXPECT_TRUE(sawFlag) << "a run started without the flag claimed for it";

  // A run that clears the flag itself before it returns lets another page's run start; the end
  // of the first must not take the second one's claim away.
  releaseItself = true;
  int n = 0;
  app.Received(R"({"status":"send"})");
  ASSERT_EQ(started.ReceiveFor(kDeadline, n), zindle::RecvStatus::Ok);
  std::thread b([&] { app.Received(R"({"status":"send"})"); });
  allow(kRounds + 1);
  ASSERT_EQ(started.ReceiveFor(kDeadline, n), zindle::RecvStatus::Ok);
  EXPECT_EQ(n, kRounds + 2) << "the second page's send did not start a run";
  EXPECT_TRUE(flag()) << "the first run's end released the second run's claim";
  allow(kRounds + 2);
  b.join();
  app.WaitRunIdle();
  EXPECT_FALSE(flag());
}

TEST_F(ServerTest, ManyPagesAtOnce) {
  constexpr int kPages = 40;
  std::vector<std::future<std::string>> firsts;
  for (int i = 0; i < kPages; ++i) {
    firsts.push_back(std::async(std::launch::async, [this] {
      Page p(port());
      return p.Next();
    }));
  }
  for (auto& f : firsts) EXPECT_NE(f.get().find(R"("status":"connected")"), std::string::npos);
  EXPECT_TRUE(isPage(get(port(), "/").body));
}

}  // namespace
}  // namespace quillmate
