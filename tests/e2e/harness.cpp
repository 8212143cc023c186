// The page and server of the program with a scripted session instead of Google and WhatsApp: the
// browser tests push records through it and read back the frames the page sent.
//   GET /test/push?record=JSON  merges JSON into the session record, keeps its identity, phone and
//                               sheet as "stored" for the next page, and notifies the page; the
//                               keys of an object in "extra" go with that record only
//   GET /test/frames            every frame the pages sent so far, as a JSON array of texts
// It prints "listening on PORT" once it accepts connections.
#include "harness.h"

#include <cstdio>
#include <mutex>
#include <string>

int main() {
  using namespace quillmate;
  std::mutex mu;
  std::string stored = "{}";

  testing::FrameRecorder frames;
  App app(frames.Options());
  frames.Install(app);
  app.OnConnect([&](Msg& m) {
    std::lock_guard lock(mu);
    (void)m.Decode(stored);
  });
  app.HandleRoute("/test/push", [&](const Request& r) {
    Msg& m = app.M();
    auto lock = m.Lock();
    if (!m.Decode(r.Query("record"))) return Response::JsonMessage(400, "record is no JSON object");
    if (!r.Query("extra").empty()) {
      m.Extra = Json::parse(r.Query("extra"), nullptr, false);
      if (!m.Extra.is_object()) return Response::JsonMessage(400, "extra is no JSON object");
    }
    Json keep = Json::object();
    keep["gmail"] = m.Gmail ? m.Gmail->ToJson() : Json(nullptr);
    keep["sheet"] = m.Sheet ? m.Sheet->ToJson() : Json(nullptr);
    keep["phone"] = m.Phone;
    {
      std::lock_guard l(mu);
      stored = keep.dump();
    }
    // A record that brings rows goes with them, as the program's fetch does.
    const Json pushed = Json::parse(r.Query("record"), nullptr, false);
    if (pushed.contains("sheet") && pushed["sheet"].is_object() && pushed["sheet"].contains("values")) {
      m.NotifyWithRows();
    } else {
      m.Notify();
    }
    return Response::JsonMessage(200, "pushed");
  });
  return testing::Serve(app);
}
