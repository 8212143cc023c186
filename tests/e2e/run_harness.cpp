// The program as `quillmate` composes it, serving the page on localhost:4444, with only Google's
// and WhatsApp's endpoints pointed at the loopback fakes of a send run's world (see run_world.h).
// The pause before each WhatsApp row runs on a driven clock: by default each pause passes as soon
// as it starts; with QM_CLOCK=manual (or after /test/clock?mode=manual) it waits for the test.
// Routes for the browser test:
//   GET /test/advance?seconds=N[&min=A&max=B]
//                             waits for a pause to start (one with A to B seconds left, when
//                             given), then moves the clock N seconds on; 200, or 409 when no such
//                             pause comes within ten seconds
//   GET /test/clock?mode=auto|manual
//                             whether pauses pass by themselves from now on
//   GET /test/scan?code=TEXT  the phone scans TEXT and links; 200 once the device is linked and
//                             connected, 400 with the reason otherwise
//   GET /test/expected        the page lines the run must show, in order, as a JSON array of
//                             [status, message]
//   GET /test/check[?times=N] what Gmail and every device received, checked against the rows
//                             (each sent N times, default once): a JSON array of problems, empty
//                             when all is right
//   GET /test/own             what reached the user's own accounts (RunWorld::OwnReceived)
// It runs in its working folder (the database and the rows' files go there) and prints
// "listening on 4444" once it accepts connections.
//
// Killed and started again in the same folder, it finds the linked device in the database. The
// fakes live in this process, so they start empty: the fresh service is told the stored device,
// and the fakes' deliveries up to the kill come from "received.json" (see QM_HOLD_ROW).
//
// QM_RECEIPTS=1: the recipients send delivery and read receipts (see RunWorld::SendReceipts).
//
// QM_HOLD_ROW=N: the run stops for good at row N (from 1) once the row is recorded as "sending"
// and before it leaves, after writing what the fakes received so far to "received.json"; then
// "held at row N" is printed, and the process waits to be killed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/config.h"
#include "app/program.h"
#include "app/start.h"
#include "harness.h"
#include "run_world.h"
#include "zindle/util/keys/keys.h"
#include "zindle/util/sqlite/sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmate;

// The device a killed harness left linked in `database`, after forgetting the Signal sessions,
// identities and sender keys it had with the old fakes' devices: the fresh fakes' devices are new
// Signal peers, which could not read a message of an old session. Nothing when no device is stored.
std::optional<zindle::types::JID> adoptStoredDevice(const std::string& database,
                                                    zindle::fakewa::Service& svc) {
  auto db = zindle::sqlite::DB::Open(database);
  if (!db) return std::nullopt;
  auto rows = (*db)->Query("SELECT jid, noise_key FROM zindle_device");
  if (!rows || rows->size() != 1) return std::nullopt;
  auto jid = zindle::types::ParseJID(zindle::sqlite::AsText((*rows)[0][0]));
  const zindle::Bytes noise = zindle::sqlite::AsBlob((*rows)[0][1]);
  if (!jid || noise.size() != 32) return std::nullopt;
  zindle::curve25519::Key priv{};
  std::copy(noise.begin(), noise.end(), priv.begin());
  svc.AddDevice(*jid, zindle::keys::NewKeyPairFromPrivateKey(priv).Pub);
  for (const char* table : {"zindle_sessions", "zindle_identity_keys", "zindle_sender_keys"}) {
    if (auto st = (*db)->Exec(std::string("DELETE FROM ") + table); !st) {
      std::fprintf(stderr, "%s: %s\n", table, st.error().Message().c_str());
      return std::nullopt;
    }
  }
  return *jid;
}

// The clock of the run's pauses. In automatic mode every pause that starts is over at once: the
// clock moves on a second at a time for as long as something sleeps on it.
class PauseClock {
 public:
  explicit PauseClock(bool automatic) : automatic_(automatic), driver_([this] { drive(); }) {}
  ~PauseClock() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    changed_.notify_all();
    driver_.join();
  }
  void SetAutomatic(bool on) {
    {
      std::lock_guard lock(mu_);
      automatic_ = on;
    }
    changed_.notify_all();
  }

  const std::shared_ptr<zindle::ManualClock> clock =
      std::make_shared<zindle::ManualClock>(std::chrono::system_clock::now());

 private:
  void drive() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mu_);
    while (!done_) {
      if (!automatic_) {
        changed_.wait(lock);
        continue;
      }
      lock.unlock();
      if (clock->WaitForSleepers(1, 100ms)) clock->Advance(1s);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool automatic_;
  bool done_ = false;
  std::thread driver_;
};

}  // namespace

int main() {
  using namespace std::chrono_literals;
  const fs::path dir = fs::current_path();
  testing::RunWorld world(dir);
  if (std::ifstream in(dir / "received.json"); in) {
    std::stringstream text;
    text << in.rdbuf();
    world.AddEarlier(Json::parse(text.str()));
  }
  if (std::getenv("QM_RECEIPTS")) world.SendReceipts();
  const char* clockMode = std::getenv("QM_CLOCK");
  PauseClock pauses(!(clockMode && std::string_view(clockMode) == "manual"));
  ProgramOptions options = world.Options(pauses.clock);
  std::optional<zindle::types::JID> stored;
  if (fs::exists(dir / "quillmate.db")) stored = adoptStoredDevice(options.database, world.svc);
  if (const char* hold = std::getenv("QM_HOLD_ROW")) {
    options.onRunStep = [&world, dir, row = std::atoi(hold)](RunStep step, int position) {
      if (step != RunStep::AfterJournal || position != row) return;
      std::ofstream(dir / "received.json")
          << world.Received().dump(-1, ' ', false, Json::error_handler_t::replace);
      std::printf("held at row %d\n", row);
      std::fflush(stdout);
      for (;;) ::pause();
    };
  }
  Program program(std::move(options));
  if (auto st = program.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  if (stored) {
    world.Linked(*stored);
    if (WhatsApp() == nullptr || !WhatsApp()->WaitForConnection(15s)) {
      std::fprintf(stderr, "the stored device did not connect\n");
      return 1;
    }
  }
  App& app = program.Session();
  app.HandleRoute("/test/scan", [&](const Request& r) {
    if (auto st = world.phone.Scan(r.Query("code")); !st)
      return Response::JsonMessage(400, st.error().Message());
    auto self = world.phone.WaitLinked(15s);
    if (!self) return Response::JsonMessage(400, "the phone linked no device");
    world.Linked(*self);
    if (!WhatsApp()->WaitForConnection(15s))
      return Response::JsonMessage(400, "the linked device did not connect");
    return Response::JsonMessage(200, "linked");
  });
  app.HandleRoute("/test/advance", [&](const Request& r) {
    using Seconds = std::chrono::duration<double>;
    auto number = [&r](const char* key, double otherwise) {
      const auto text = r.Query(key);
      return text.empty() ? otherwise : std::atof(text.c_str());
    };
    const auto min = std::chrono::duration_cast<zindle::Clock::Duration>(Seconds(number("min", 0)));
    const auto max = std::chrono::duration_cast<zindle::Clock::Duration>(Seconds(number("max", 1e6)));
    if (!pauses.clock->WaitForSleeper(min, max, 10s)) {
      return Response::JsonMessage(409, "no pause with that time left");
    }
    pauses.clock->Advance(std::chrono::duration_cast<zindle::Clock::Duration>(Seconds(number("seconds", 0))));
    return Response::JsonMessage(200, "advanced");
  });
  app.HandleRoute("/test/clock", [&](const Request& r) {
    const auto mode = r.Query("mode");
    if (mode != "auto" && mode != "manual") return Response::JsonMessage(400, "mode is auto or manual");
    pauses.SetAutomatic(mode == "auto");
    return Response::JsonMessage(200, mode);
  });
  app.HandleRoute("/test/expected", [&](const Request& r) {
    Response res;
    res.contentType = "application/json";
    res.body = Json(r.Query("sheet") == "truth" ? world.TruthLog() : world.ExpectedLog()).dump();
    return res;
  });
  app.HandleRoute("/test/own", [&](const Request&) {
    Response res;
    res.contentType = "application/json";
    res.body = world.OwnReceived().dump(-1, ' ', false, Json::error_handler_t::replace);
    return res;
  });
  app.HandleRoute("/test/check", [&](const Request& r) {
    const int times = r.Query("times").empty() ? 1 : std::atoi(r.Query("times").c_str());
    Response res;
    res.contentType = "application/json";
    res.body = Json(world.CheckDeliveries(times)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return res;
  });

  // The program's own port: the sign-in comes back to it.
  return testing::Serve(app, ListenPort);
}
