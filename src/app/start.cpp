/*
 * Holds the process-wide WhatsApp objects and builds them in ConnectDB, in an order where each
 * step needs the ones before: database, device container, device, client, connection. The
 * accessors only read that state, so before ConnectDB they give null or empty results. OpenBrowser
 * and LogTimestamp stand apart and use none of it.
 */
#include "app/start.h"

#include <ctime>
#include <thread>

#include "app/config.h"
#include "app/db.h"
#include "app/util.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
// Handed to the spawned program so that it gets this process's environment; declared here, outside
// the namespace, to name the C library's own variable.
extern char** environ;
#endif

namespace quillmate {

namespace {
std::shared_ptr<zindle::store::sqlstore::Container> storeContainer;
std::shared_ptr<zindle::store::Device> device;
std::unique_ptr<zindle::Client> wa;
}  // namespace

std::shared_ptr<zindle::store::sqlstore::Container> StoreContainer() { return storeContainer; }
std::shared_ptr<zindle::store::Device> CurrentDevice() { return wa ? wa->Store() : device; }
zindle::Client* WhatsApp() { return wa.get(); }
void CloseWhatsApp() { wa.reset(); }

std::string WaUserPhone() {
  zindle::Client* cli = WhatsApp();
  if (!cli) return {};
  auto d = cli->Store();
  if (!d) return {};
  // Without an '@', find gives npos and substr keeps the whole user; with one, "62812@x" becomes
  // "62812".
  if (auto id = d->ID()) return id->User.substr(0, id->User.find('@'));
  auto business = d->BusinessName();
  return business.empty() ? d->PushName() : business;
}

zindle::Status ConnectDB(std::string_view source, zindle::ClientOptions whatsapp,
                         const std::function<zindle::Status(zindle::Client&)>& beforeConnect) {
  ZTRY_WRAP(auto db, zindle::sqlite::DB::Open(source), "Gagal membuka database ");
  // From here on the shared handle is set, even when a later step fails and ConnectDB returns an
  // error.
  SetDB(db);
  storeContainer = zindle::store::sqlstore::Container::New(db, std::string(dialect),
                                                           zindle::log::Stdout("Database", "error", true));
  ZTRY_STATUS_WRAP(storeContainer->Upgrade(), "Gagal memperbarui struktur database ");
  ZTRY_WRAP(device, storeContainer->GetFirstDevice(), "Gagal mendapatkan perangkat terhubung ");
  wa.reset();  // a second start in one process (tests) replaces the first client
  wa = zindle::NewClient(device, zindle::log::Stdout("Client", "error", true), std::move(whatsapp));
  ZTRY_STATUS_WRAP(MigrateDataTable(*db), "Gagal memperbarui struktur database ");
  // An error here ends start-up with the client created but not connected.
  if (beforeConnect) ZTRY_STATUS(beforeConnect(*wa));
  if (!WaUserPhone().empty()) {
    // Neither result reaches the caller: ConnectDB returns Ok whether or not the connection came
    // up.
    if (auto st = wa->Connect(); !st) (void)wa->Logout();
  }
  return zindle::Ok();
}

bool OpenBrowser(const std::string& url) {
#if defined(_WIN32)
  std::string cmd = "cmd /c start " + url;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return false;
  }
  // Closing the handles does not end the process; it only gives up this program's hold on it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
#else
  // The URL is one argument of its own: no shell sees it.
  std::string prog = "xdg-open";
  // The list must end with a null pointer. The cast only fits the parameter type: the spawn call
  // does not write to the strings.
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp looks the program up on the PATH and returns an error number, 0 for success,
  // rather than setting errno.
  if (posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // Reaped on the side so no zombie stays; nobody waits for the browser.
  std::thread([pid] {
    // The pid is captured by value, since this detached thread outlives the call.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
#endif
}

std::string LogTimestamp(std::chrono::system_clock::time_point when) {
  const std::tm tm = LocalTime(when);
  // The text takes 20 characters and its terminator for a four-digit year, so 32 bytes hold it.
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace quillmate
