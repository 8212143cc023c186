#include "app/web/app.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/json_limit.h"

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

namespace {

zindle::Error wrongType(std::string_view key, std::string_view what) {
  return zindle::Error("kolom \"" + HtmlEscape(key) + "\" harus berupa " + std::string(what));
}

// The field, or null when it is absent.
const Json& fieldOf(const Json& frame, std::string_view key) {
  static const Json absent;
  if (!frame.is_object()) return absent;
  auto it = frame.find(key);
  return it == frame.end() ? absent : *it;
}

}  // namespace

zindle::Result<std::optional<std::string>> TextField(const Json& frame, std::string_view key) {
  const Json& v = fieldOf(frame, key);
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return wrongType(key, "teks");
  return std::optional<std::string>(v.get<std::string>());
}

zindle::Result<std::optional<std::int64_t>> IntegerField(const Json& frame, std::string_view key) {
  const Json& v = fieldOf(frame, key);
  if (v.is_null()) return std::optional<std::int64_t>();
  // An unsigned number counts as an integer too; one beyond the signed range does not fit.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return wrongType(key, "bilangan bulat");
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v.get<std::uint64_t>()));
  }
  if (v.is_number_integer()) return std::optional<std::int64_t>(v.get<std::int64_t>());
  return wrongType(key, "bilangan bulat");
}

zindle::Result<std::optional<Json>> ObjectField(const Json& frame, std::string_view key) {
  const Json& v = fieldOf(frame, key);
  if (v.is_null()) return std::optional<Json>();
  if (!v.is_object()) return wrongType(key, "objek");
  return std::optional<Json>(v);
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

void App::HandleRunCommand(std::string status, SimpleCommand command) {
  HandleRunCommand(std::move(status),
                   Command([command = std::move(command)](Msg& M, const Json&) { command(M); }));
}

void App::HandleCommand(std::string status, SimpleCommand command) {
  HandleCommand(std::move(status),
                Command([command = std::move(command)](Msg& M, const Json&) { command(M); }));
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

void App::OnConnect(SimpleCommand loader) { loaders_.push_back(std::move(loader)); }

void App::HandleRoute(std::string path, Route route) { routes_[std::move(path)] = std::move(route); }

const Route* App::FindRoute(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void App::Run(const std::string& status, const Json& frame) {
  // The names are unique, so the first match is the only one.
  auto it =
      std::find_if(commands_.begin(), commands_.end(), [&](const auto& c) { return c.first == status; });
  if (it == commands_.end() || !it->second) return;
  const Command& command = it->second;
  if (std::find(runCommands_.begin(), runCommands_.end(), status) == runCommands_.end()) {
    // Commands take the lock only around their own changes: a send run or a QR wait must not
    // hold up the other writers.
    command(m_, frame);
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
  runThread_ = std::thread([this, command, claim, frame] {
    try {
      command(m_, frame);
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
  // The loaders each add their keys to the greeting.
  m_.Extra = Json::object();
  for (const auto& load : loaders_) load(m_);
  m_.Status = status::Connected;
  m_.Conn = std::move(conn);
  m_.NotifyWithRows();
}

void App::Received(std::string_view frame) {
  if (options_.onFrame) options_.onFrame(frame);
  // The frame is the command's alone: nothing of it enters the session record, so a writer that
  // reports meanwhile cannot drop or swap the command.
  auto parsed = ParseJsonLimited<Json>(frame);
  if (!parsed || !parsed->is_object()) {
    return m_.ErrorHandler("Perintah dari halaman tidak dapat dibaca : bukan objek JSON");
  }
  auto status = TextField(*parsed, "status");
  if (!status || !*status) {
    return m_.ErrorHandler("Perintah dari halaman tidak dapat dibaca : " +
                           (status ? std::string("kolom \"status\" tidak ada") : status.error().Message()));
  }
  Run(**status, *parsed);
}

void App::ReadEnded(std::string_view error) {
  std::fprintf(options_.out, "read: %.*s\n", static_cast<int>(error.size()), error.data());
  std::fflush(options_.out);
}

}  // namespace quillmate
