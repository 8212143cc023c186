// The page and server of the program with a scripted session instead of Google and WhatsApp: the
// browser tests push records through it and read back the frames the page sent.
//   GET /test/push?record=JSON  merges JSON into the session record, keeps its identity, phone and
//                               sheet as "stored" for the next page, and notifies the page
//   GET /test/frames            every frame the pages sent so far, as a JSON array of texts
// It prints "listening on PORT" once it accepts connections.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/server.h"

int main() {
  using namespace quillmate;
  std::mutex mu;
  std::vector<std::string> frames;
  std::string stored = "{}";

  AppOptions options;
  options.onFrame = [&](std::string_view f) {
    std::lock_guard lock(mu);
    frames.emplace_back(f);
  };
  App app(options);
  app.OnConnect([&](Msg& m) {
    std::lock_guard lock(mu);
    (void)m.Decode(stored);
  });
  app.HandleRoute("/test/push", [&](const Request& r) {
    Msg& m = app.M();
    auto lock = m.Lock();
    if (!m.Decode(r.Query("record"))) return Response::JsonMessage(400, "record is no JSON object");
    Json keep = Json::object();
    keep["gmail"] = m.Gmail ? m.Gmail->ToJson() : Json(nullptr);
    keep["sheet"] = m.Sheet ? m.Sheet->ToJson() : Json(nullptr);
    keep["phone"] = m.Phone;
    {
      std::lock_guard l(mu);
      stored = keep.dump();
    }
    m.Notify();
    return Response::JsonMessage(200, "pushed");
  });
  app.HandleRoute("/test/frames", [&](const Request&) {
    std::lock_guard lock(mu);
    Response res;
    res.contentType = "application/json";
    res.body = Json(frames).dump();
    return res;
  });

  Server server(app, ServerOptions{"127.0.0.1", 0});
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("listening on %u\n", server.Port());
  std::fflush(stdout);
  server.Serve();
  return 0;
}
