// The program as `quillmate` composes it, serving the page on localhost:4444, with only Google's
// and WhatsApp's endpoints pointed at the loopback fakes of a send run's world (see run_world.h).
// The pause before each WhatsApp row runs on wall time. Routes for the browser test:
//   GET /test/scan?code=TEXT  the phone scans TEXT and links; 200 once the device is linked and
//                             connected, 400 with the reason otherwise
//   GET /test/expected        the page lines the run must show, in order, as a JSON array of
//                             [status, message]
//   GET /test/check           what Gmail and every device received, checked against the rows: a
//                             JSON array of problems, empty when all is right
// It runs in its working folder (the database and the rows' files go there) and prints
// "listening on 4444" once it accepts connections.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/config.h"
#include "app/program.h"
#include "app/start.h"
#include "harness.h"
#include "run_world.h"

int main() {
  using namespace quillmate;
  using namespace std::chrono_literals;
  testing::RunWorld world(std::filesystem::current_path());
  Program program(world.Options(zindle::DefaultClock()));
  if (auto st = program.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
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
  app.HandleRoute("/test/expected", [&](const Request&) {
    Response res;
    res.contentType = "application/json";
    res.body = Json(world.ExpectedLog()).dump();
    return res;
  });
  app.HandleRoute("/test/check", [&](const Request&) {
    Response res;
    res.contentType = "application/json";
    res.body = Json(world.CheckDeliveries()).dump(-1, ' ', false, Json::error_handler_t::replace);
    return res;
  });

  // The program's own port: the sign-in comes back to it.
  return testing::Serve(app, ListenPort);
}
