#include "app/web/app.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace quillmate {

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

std::string Request::Query(std::string_view key) const {
  auto it = query.find(std::string(key));
  return it == query.end() ? std::string() : it->second;
}

Response Response::JsonMessage(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body = nlohmann::json{{"message", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response Response::Redirect(std::string location) {
  Response r;
  r.status = 302;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Response Response::NotFound() {
  Response r;
  r.status = 404;
  r.body = "Not Found";
  return r;
}

App::App(AppOptions options) : options_(std::move(options)) {
  // The order in which Run tries the names.
  for (const char* name : {"shutdown", "get_google_user_data", "logout_google", "logout_whatsapp",
                           "get_whatsapp_qr_code", "get_sheet_data", "send"}) {
    commands_.emplace_back(name, nullptr);
  }
  HandleCommand("shutdown", [this](Msg&) {
    // A run ends after its row in flight, so nothing is left half-sent in the journal.
    for (const auto& stop : onShutdown_) stop();
    WaitRunIdle();
    options_.exit(0);
  });
}

App::~App() {
  // NB: the shutdown hooks may belong to objects already gone; their owner stops its run first.
  WaitRunIdle();
  if (runThread_.joinable()) runThread_.join();
}

void App::HandleRunCommand(std::string status, Command command) {
  if (std::find(runCommands_.begin(), runCommands_.end(), status) == runCommands_.end()) {
    runCommands_.push_back(status);
  }
  HandleCommand(std::move(status), std::move(command));
}

void App::OnShutdown(std::function<void()> stop) { onShutdown_.push_back(std::move(stop)); }

void App::WaitRunIdle() {
  std::unique_lock lock(runMu_);
  runIdle_.wait(lock, [&] { return !running_; });
}

void App::HandleCommand(std::string status, Command command) {
  for (auto& [name, cmd] : commands_) {
    if (name == status) {
      cmd = std::move(command);
      return;
    }
  }
  commands_.emplace_back(std::move(status), std::move(command));
}

void App::OnConnect(Command loader) { loaders_.push_back(std::move(loader)); }

void App::HandleRoute(std::string path, Route route) { routes_[std::move(path)] = std::move(route); }

const Route* App::FindRoute(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void App::Run() {
  std::string status;
  {
    auto lock = m_.Lock();
    status = m_.Status;
  }
  Run(status);
}

void App::Run(const std::string& status) {
  // The names are unique, so the first match is the only one.
  auto it =
      std::find_if(commands_.begin(), commands_.end(), [&](const auto& c) { return c.first == status; });
  if (it == commands_.end() || !it->second) return;
  const Command& command = it->second;
  if (std::find(runCommands_.begin(), runCommands_.end(), status) == runCommands_.end()) {
    // Commands take the lock only around their own changes: a send run or a QR wait must not
    // hold up the other writers.
    command(m_);
    return;
  }
  std::uint64_t claim = 0;
  {
    auto lock = m_.Lock();
    // One run at a time: checking and setting the flag is one step, so two pages cannot both
    // find it clear.
    if (m_.IsProcessing) return;
    m_.IsProcessing = true;
    claim = ++sendClaim_;
  }
  // The previous run's thread has released its claim and is only finishing.
  WaitRunIdle();
  if (runThread_.joinable()) runThread_.join();
  std::lock_guard lock(runMu_);
  running_ = true;
  runThread_ = std::thread([this, command, claim] {
    try {
      command(m_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "run failed: %s\n", e.what());
    }
    {
      auto mlock = m_.Lock();
      if (sendClaim_ == claim) m_.IsProcessing = false;
    }
    std::lock_guard done(runMu_);
    running_ = false;
    runIdle_.notify_all();
  });
}

void App::Connected(std::shared_ptr<PageConn> conn) {
  auto lock = m_.Lock();
  // Nothing stored means an empty identity and an empty selection; the loaders fill what is.
  m_.Token.reset();
  m_.Gmail.emplace();
  m_.Sheet.emplace();
  m_.Phone.clear();
  for (const auto& load : loaders_) load(m_);
  m_.Status = "connected";
  m_.Conn = std::move(conn);
  m_.Notify();
}

void App::Received(std::string_view frame) {
  if (options_.onFrame) options_.onFrame(frame);
  // An undecodable frame changes nothing, and the command the record still names runs again.
  // The status is read in the same hold of the lock as the merge: it is this frame's command
  // even when the QR task or the sign-in callback sets another status a moment later.
  std::string status;
  {
    auto lock = m_.Lock();
    (void)m_.Decode(frame);
    status = m_.Status;
  }
  Run(status);
}

void App::ReadEnded(std::string_view error) {
  std::fprintf(options_.out, "read: %.*s\n", static_cast<int>(error.size()), error.data());
  std::fflush(options_.out);
}

}  // namespace quillmate
