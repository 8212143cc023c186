#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/web/msg.h"
#include "zindle/base/error.h"

// The browser session: the one record `M`, the command table `Run` dispatches on, and the GET
// routes that sit beside "/ws".
namespace quillmate {

// One command of the page: it reads its own fields from the page's frame (a JSON object; see
// TextField and its kin), reads and writes M (under M.Lock()) and reports with Notify.
using Command = std::function<void(Msg&, const Json& frame)>;
// A command that needs no field of its frame, and a loader of stored state.
using SimpleCommand = std::function<void(Msg&)>;

// A field of a page's frame as a command reads it: none when the frame leaves it out (or sends
// null), an error whose text names the field when it holds another type.
zindle::Result<std::optional<std::string>> TextField(const Json& frame, std::string_view key);
zindle::Result<std::optional<std::int64_t>> IntegerField(const Json& frame, std::string_view key);
zindle::Result<std::optional<Json>> ObjectField(const Json& frame, std::string_view key);

// A plain HTTP request as a route sees it: the path is already percent-decoded and cleaned.
struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;  // decoded query parameters
  std::string header(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a query parameter, or "".
  std::string Query(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // {"message": text} with the status, the form of every error answer with a text.
  static Response JsonMessage(int status, std::string_view text);
  static Response Redirect(std::string location);
  static Response NotFound();
};

using Route = std::function<Response(const Request&)>;

struct AppOptions {
  // How "shutdown" ends the process. The default ends it at once, without running destructors
  // (other threads may be mid-command).
  std::function<void(int)> exit = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  // Where the "read:" line of a closed page connection goes.
  std::FILE* out = stdout;
  // Sees every frame a page sends, before it is decoded (diagnostics and test harnesses).
  std::function<void(std::string_view)> onFrame;
};

class App {
 public:
  explicit App(AppOptions options = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Msg& M() { return m_; }

  // Sets the handler of a command. The known commands keep their place in the table, so adding
  // a feature's command is one call; a command with no handler does nothing, like an unknown one.
  // "send" (and every command given to HandleRunCommand) runs only with IsProcessing claimed for
  // it: the dispatch sets the flag under M's lock, runs the handler on the run thread and clears
  // the flag when the handler returns, unless the handler cleared it itself and another run has
  // claimed it since (that run starts once the first has returned). A "send" while the flag is
  // set does nothing.
  void HandleCommand(std::string status, Command command);
  void HandleCommand(std::string status, SimpleCommand command);
  // A command that is a send run ("send", "resume", ...): claimed like "send" (see above), then run
  // on the App's run thread, so the page's read loop goes on (a "stop" can reach the run); the
  // claim is released when the command returns.
  void HandleRunCommand(std::string status, Command command);
  void HandleRunCommand(std::string status, SimpleCommand command);
  // What "shutdown" calls before the process ends, to end the run in progress after its row in
  // flight; the run thread is then waited for.
  void OnShutdown(std::function<void()> stop);
  // Blocks until no run is in progress.
  void WaitRunIdle();
  ~App();
  // Adds a loader of stored state that runs when a page connects, before the "connected" record
  // goes out (Google token and identity, sheet, WhatsApp phone). It holds M's lock while it runs;
  // M.Extra is an object then, and a loader adds its own keys to it.
  void OnConnect(SimpleCommand loader);
  // A GET route beside "/ws" ("/auth"). A route that answers 404 gets the page instead.
  void HandleRoute(std::string path, Route route);
  const Route* FindRoute(std::string_view path) const;

  // Runs the command named by `status` with the fields of `frame`; see HandleCommand.
  void Run(const std::string& status, const Json& frame = Json::object());

  // The parts of the WebSocket handler `Ws` after the upgrade: a page connected; a frame arrived;
  // the read loop ended with `error`. A frame is a command: its "status" names it, its other
  // fields are the command's own; a frame that is no JSON object with a status runs nothing and
  // is answered with an error record.
  void Connected(std::shared_ptr<PageConn> conn);
  void Received(std::string_view frame);
  void ReadEnded(std::string_view error);

 private:
  AppOptions options_;
  Msg m_;
  std::vector<std::pair<std::string, Command>> commands_;
  std::vector<SimpleCommand> loaders_;
  std::map<std::string, Route, std::less<>> routes_;
  // Which claim of IsProcessing is the latest (guarded by M's lock): a send run clears only its
  // own claim, never one made after the handler had already released the flag.
  std::uint64_t sendClaim_ = 0;
  std::vector<std::string> runCommands_{"send"};
  std::vector<std::function<void()>> onShutdown_;
  std::mutex runMu_;
  std::condition_variable runIdle_;
  bool running_ = false;
  std::thread runThread_;
};

}  // namespace quillmate
