// Starts the real program in an empty folder and speaks HTTP and WebSocket to it on its own port.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>

#include "test_env.h"

// Runs the built program as a child process and checks it from outside: its output, exit status,
// files, HTTP answers and WebSocket frames. Each `Program` owns a scratch folder, the child's pid
// and the read end of its standard output, while standard error goes to a file there. A test calls
// `Start`, reads output up to a known line, connects only after the line saying the server
// started, and ends with `wait`, which reaps the child. The ports are fixed numbers, so two of
// these tests cannot run at the same time on one machine.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Bounds each blocking step on its own (a read, a wait for exit, a wait for a file), not a whole
// test.
constexpr auto kDeadline = 20s;
// The port the program takes when started without --port; the expected texts below repeat it as a
// literal.
constexpr unsigned short kPort = 4444;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the test.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program does not wait for the browser it opens, so the record of it may come a little after
// the program's own lines; the recording script renames it into place whole, and we wait for that.
std::string awaitFile(const fs::path& p) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return slurp(p);
  ::inotify_add_watch(fd, p.parent_path().c_str(), IN_MOVED_TO);
  // One fixed end for the whole loop, so that other renames in the folder do not extend the wait.
  auto until = std::chrono::steady_clock::now() + kDeadline;
  // The watch is in place before this first look: a rename that lands between the look and the
  // poll is already queued and wakes the poll at once.
  while (!fs::exists(p)) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    // The check on `left` also keeps a negative timeout from poll, which would take it as "wait
    // forever". On timeout or error the loop ends and the caller gets whatever the file holds, or
    // an empty string.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    // The events are drained unread, since the loop looks at the file itself; left queued, they
    // would make every later poll return immediately.
    char buf[4096];
    (void)::read(fd, buf, sizeof buf);
  }
  ::close(fd);
  return slurp(p);
}

// The program in a fresh folder, with an xdg-open of our own first on the PATH that records the
// address it was asked to open.
class Program {
 public:
  // The pid separates concurrent test processes and the counter separates the programs within one,
  // as when a test starts three.
  Program() {
    dir_ = fs::temp_directory_path() /
           ("qmbin-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // The stream is a temporary, closed at the end of this statement; Linux refuses to execute a
    // file still open for writing. The script writes opened.part and then renames it, which is the
    // move `awaitFile` watches for.
    std::ofstream(dir_ / "bin" / "xdg-open")
        << "#!/bin/sh\necho \"$@\" > \"" << (dir_ / "opened.part").string() << "\" && mv \""
        << (dir_ / "opened.part").string() << "\" \"" << (dir_ / "opened").string() << "\"\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  }
  // `wait` sets pid_ to -1 once the child is reaped, so a pid the system may have given to another
  // process is not signalled here. The child is killed before its folder is removed.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait(1s);
    }
    fs::remove_all(dir_);
  }
  const fs::path& Dir() const { return dir_; }
  // Valid between `Start` and `wait`; -1 before and after.
  pid_t Pid() const { return pid_; }

  // Returns void because the ASSERT_ macros leave the enclosing function with a plain return.
  void Start(std::vector<std::string> args = {}) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the child in the order they were added, and the working folder set here
    // is where the program puts its files by default.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    std::string err = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&fa, pipeFds[0]);
    std::string path = "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin";
    // The child's entire environment: nothing from the test runner's own variables reaches it. The
    // scratch bin folder leads the PATH, so its xdg-open is found before a system one.
    std::vector<std::string> env = {path, "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    // These pointers refer into the strings of `env`, which must stay unchanged until the spawn.
    // Both arrays end with a null pointer.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = testenv::Path("QM_PROGRAM");
    std::vector<char*> argv = {prog.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipeFds[1]);
    // The parent has given up its copy of the write end, so reads reach end of file when the child
    // exits.
    out_ = pipeFds[0];
  }

  // Standard output up to and including the line that starts with `prefix` (or to the end).
  std::string ReadUntil(const std::string& prefix) {
    // A blocking read has no timeout, so it runs on its own thread. Reading byte by byte takes
    // nothing beyond the matching line, and the next call starts exactly at the following one.
    auto fut = std::async(std::launch::async, [this, prefix] {
      std::string got;
      char c;
      std::string line;
      while (::read(out_, &c, 1) == 1) {
        got += c;
        if (c != '\n') {
          line += c;
          continue;
        }
        // `line` lacks its newline while `got` has it. A prefix no line starts with, such as
        // "\x01never", therefore collects everything until the program exits.
        if (line.starts_with(prefix)) break;
        line.clear();
      }
      return got;
    });
    // Killing the child closes its end of the pipe, which ends the reader; without that, the `get`
    // below would block forever.
    if (fut.wait_for(kDeadline) != std::future_status::ready) {
      ::kill(pid_, SIGKILL);
      ADD_FAILURE() << "no line starting with " << prefix;
    }
    return fut.get();
  }

  // The exit status, or -1 when the program did not end before the deadline.
  int wait(std::chrono::seconds deadline = kDeadline) {
    auto fut = std::async(std::launch::async, [pid = pid_] {
      int status = 0;
      ::waitpid(pid, &status, 0);
      return status;
    });
    // The kill makes the pending waitpid return, so the helper thread can finish before this call
    // does.
    if (fut.wait_for(deadline) != std::future_status::ready) {
      ::kill(pid_, SIGKILL);
      fut.wait();
      pid_ = -1;
      return -1;
    }
    int status = fut.get();
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    // Follows the shell's convention for signals: an exit with 1 gives 1, a death by SIGKILL (9)
    // gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  int out_ = -1;
};

constexpr const char* kBanner =
    "Starting quillmate 23.06.110626\nPlease open http://localhost:4444 in browser\n";

// Opens a new connection for each request and throws if nothing listens, so call it after the
// server has started. `hdrs` are set last and can replace the Host header.
http::response<http::string_body> request(const std::string& target,
                                          std::vector<std::pair<std::string, std::string>> hdrs = {},
                                          unsigned short port = kPort) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost:4444");
  for (auto& [k, v] : hdrs) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res;
}

TEST(Binary, FreshStartServesPageAndWebSocketThenShutsDown) {
  Program p;
  p.Start();
  std::string out = p.ReadUntil("Please open ");
  EXPECT_EQ(out, kBanner);
  p.ReadUntil("http server started");

  EXPECT_EQ(awaitFile(p.Dir() / "opened"), "http://localhost:4444\n");
  struct stat st {};
  ASSERT_EQ(::stat((p.Dir() / "quillmate.db").c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the database.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto page = request("/some/unknown/path");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("<title>QuillMate</title>"), std::string::npos);
  // A complete upgrade request apart from its foreign Origin, so the 403 is about the origin and
  // not a malformed handshake.
  auto foreign = request("/ws", {{"Connection", "Upgrade"},
                                 {"Upgrade", "websocket"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                 {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.result_int(), 403);

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), kPort));
  // The upper-case host shows that the origin is compared without regard to case.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(http::field::origin, "http://LOCALHOST:4444"); }));
  ws.handshake("localhost:4444", "/ws");
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"sheet":{},"gmail":{},"status":"connected"})");
  // Text that is no JSON must not end the connection: the shutdown sent after it still has to
  // arrive.
  ws.write(asio::buffer(std::string("not json")));
  ws.write(asio::buffer(std::string(R"({"status":"shutdown"})")));
  EXPECT_EQ(p.wait(), 0);

  // The settings table exists in the file the program made.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((p.Dir() / "quillmate.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // Preparing is enough, as it fails if the table or either column is missing.
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key, value FROM data", -1, &stmt, nullptr), SQLITE_OK);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST(Binary, TakenPortEndsWithStatusOneAfterTheBanner) {
  asio::io_context ioc;
  // Bound before the program starts and held to the end of the test.
  tcp::acceptor holder(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), kPort));
  Program p;
  p.Start();
  std::string out = p.ReadUntil("\x01never");
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(out, kBanner);
  EXPECT_EQ(awaitFile(p.Dir() / "opened"), "http://localhost:4444\n");
  std::string err = slurp(p.Dir() / "stderr.txt");
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*4444.*in use)")))
      << err;
  // The line says what to do about it.
  EXPECT_NE(err.find("start with --port and a free port"), std::string::npos) << err;
}

TEST(Binary, UnusableDatabaseEndsWithStatusOneAndADatedLine) {
  Program p;
  // A folder in the place of the database file makes opening it fail.
  fs::create_directories(p.Dir() / "quillmate.db");
  p.Start();
  std::string out = p.ReadUntil("\x01never");
  EXPECT_EQ(p.wait(), 1);
  // The database is opened before the banner is printed, so nothing appears here.
  EXPECT_EQ(out, "");
  std::string err = slurp(p.Dir() / "stderr.txt");
  EXPECT_TRUE(
      std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Gagal [^\n]+ : [^\n]+\n)")))
      << err;
}

// Ends the program through its page, as the shutdown button does.
void shutdown(unsigned short port) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string host = "localhost:" + std::to_string(port);
  ws.set_option(websocket::stream_base::decorator(
      [host](websocket::request_type& r) { r.set(http::field::origin, "http://" + host); }));
  ws.handshake(host, "/ws");
  beast::flat_buffer buf;
  ws.read(buf);
  ws.write(asio::buffer(std::string(R"({"status":"shutdown"})")));
}

TEST(Binary, HelpVersionAndBadCommandLinesTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // each in standard output
    std::string err;               // in standard error
  };
  // The `out` pieces are searched for, while `err` must equal the whole of standard error.
  const std::vector<Case> cases = {
      {{"--help"},
       0,
       {"Usage: quillmate [OPTION]...", "--port N", "(default 4444)", "--data-dir DIR",
        "(default the current folder)", "--no-browser", "--version"},
       ""},
      {{"--version"}, 0, {"quillmate 23.06.110626\n"}, ""},
      {{"--port", "0"},
       2,
       {},
       "quillmate: --port: \"0\" is no port number (1 to 65535)\nTry 'quillmate --help'.\n"},
      {{"--colour"}, 2, {}, "quillmate: unknown option --colour\nTry 'quillmate --help'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Program p;
    p.Start(c.args);
    std::string out = p.ReadUntil("\x01never");
    EXPECT_EQ(p.wait(), c.status);
    for (const auto& want : c.out) EXPECT_NE(out.find(want), std::string::npos) << out;
    if (c.status != 0) {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(slurp(p.Dir() / "stderr.txt"), c.err);
    // Nothing started: no database, no lock, no browser.
    EXPECT_FALSE(fs::exists(p.Dir() / "quillmate.db"));
    EXPECT_FALSE(fs::exists(p.Dir() / "quillmate.lock"));
    EXPECT_FALSE(fs::exists(p.Dir() / "opened"));
  }
}

TEST(Binary, PortDataFolderAndNoBrowser) {
  constexpr unsigned short port = 4461;
  Program p;
  // Two missing levels, so the program has to create the parent as well.
  const fs::path data = p.Dir() / "new" / "data";
  p.Start({"--port", std::to_string(port), "--data-dir", data.string(), "--no-browser"});
  EXPECT_EQ(p.ReadUntil("Please open "),
            "Starting quillmate 23.06.110626\nPlease open http://localhost:4461 in browser\n");
  EXPECT_EQ(p.ReadUntil("http server started"), "http server started on 127.0.0.1:4461\n");
  auto page = request("/", {}, port);
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("<title>QuillMate</title>"), std::string::npos);
  // The folder was made, and everything the program keeps is there, not where it started.
  EXPECT_TRUE(fs::exists(data / "quillmate.db"));
  EXPECT_EQ(slurp(data / "quillmate.lock"), std::to_string(p.Pid()) + "\n");
  EXPECT_FALSE(fs::exists(p.Dir() / "quillmate.db"));
  shutdown(port);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(fs::exists(p.Dir() / "opened"));
  // A leftover part file would show that the browser script had at least begun.
  EXPECT_FALSE(fs::exists(p.Dir() / "opened.part"));
}

TEST(Binary, ASecondProgramOnTheSameFolderSaysSoUntilTheFirstIsGone) {
  Program first;
  // Lies inside the folder of `first`, which is declared first and so destroyed last, after the
  // programs sharing it.
  const std::string data = (first.Dir() / "data").string();
  first.Start({"--port", "4462", "--data-dir", data, "--no-browser"});
  first.ReadUntil("http server started");

  Program second;
  // Its own port, so that only the shared folder can stop it.
  second.Start({"--port", "4463", "--data-dir", data, "--no-browser"});
  std::string out = second.ReadUntil("\x01never");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(out, "");
  std::string err = slurp(second.Dir() / "stderr.txt");
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} another QuillMate \(pid )" +
                      std::to_string(first.Pid()) + R"(\) is already using the data folder )" + data + "\n")))
      << err;
  // The first one still serves.
  EXPECT_EQ(request("/", {}, 4462).result_int(), 200);

  // Killed, the first leaves no lock behind.
  ::kill(first.Pid(), SIGKILL);
  // Reaped before the third starts, so the killed process is surely gone by then.
  EXPECT_EQ(first.wait(), 128 + SIGKILL);
  Program third;
  third.Start({"--port", "4463", "--data-dir", data, "--no-browser"});
  EXPECT_EQ(third.ReadUntil("http server started"),
            "Starting quillmate 23.06.110626\n"
            "Please open http://localhost:4463 in browser\n"
            "http server started on 127.0.0.1:4463\n");
  shutdown(4463);
  EXPECT_EQ(third.wait(), 0);
}

}  // namespace
