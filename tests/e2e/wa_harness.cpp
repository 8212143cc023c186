// The real Application with its WhatsApp glue against the fake WhatsApp service and the user's
// phone on loopback, on a clock the browser test drives:
//   GET /test/advance?seconds=N&left=L  moves the client's clock N seconds on, then answers 200
//                                       once some timer has L seconds (give or take half a
//                                       second) left to run, 409 when none comes
//   GET /test/scan?code=TEXT            the phone scans TEXT; 200, or 400 with the reason
//   GET /test/frames                    every frame the pages sent so far, as a JSON array
// It runs in its working folder (the database file goes there) and prints "listening on PORT"
// once it accepts connections.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/config.h"
#include "app/start.h"
#include "app/web/app.h"
#include "app/whatsapp/whatsapp.h"
#include "harness.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/phone.h"
#include "whatsapp/service.h"
#include "zindle/base/clock.h"

int main() {
  using namespace quillmate;
  using namespace std::chrono_literals;
  zindle::fakewa::Service svc;
  zindle::fakewa::Phone phone(svc);
  zindle::fakewa::KeyServer keys(svc);
  svc.SetIQ("md", zindle::fakewa::IQAnswer::Result());  // the logout request

  auto clock = std::make_shared<zindle::ManualClock>();
  zindle::ClientOptions o;
  o.socket.url = svc.URL();
  o.proxy = zindle::socket::NoProxy();
  o.clock = clock;
  // Pings far out of the way, so the only timers near the code's times are the code's own.
  o.keepAliveIntervalMin = 1h;
  o.keepAliveIntervalMax = 2h;
  if (auto st = ConnectDB(dbAddress, o); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }

  testing::FrameRecorder frames;
  App app(frames.Options());
  frames.Install(app);
  WhatsAppAccount whatsapp;
  whatsapp.Install(app);

  app.HandleRoute("/test/advance", [&](const Request& r) {
    const auto seconds = std::chrono::seconds(std::atoll(r.Query("seconds").c_str()));
    const auto left = std::chrono::milliseconds(std::atoll(r.Query("left").c_str()) * 1000);
    clock->Advance(seconds);
    if (!clock->WaitForSleeper(left - 500ms, left + 500ms, 5000ms)) {
      return Response::JsonMessage(409, "no timer with that time left");
    }
    return Response::JsonMessage(200, "advanced");
  });
  app.HandleRoute("/test/scan", [&](const Request& r) {
    if (auto st = phone.Scan(r.Query("code")); !st) return Response::JsonMessage(400, st.error().Message());
    return Response::JsonMessage(200, "scanned");
  });
  return testing::Serve(app);
}
