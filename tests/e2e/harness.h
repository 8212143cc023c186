#pragma once

// What the browser tests' harnesses share: a record of every frame the pages sent, served on
// "/test/frames", and serving the page on a free loopback port.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/app.h"
#include "app/web/server.h"

namespace quillmate::testing {

class FrameRecorder {
 public:
  // App options that record each frame before it is decoded.
  AppOptions Options() {
    AppOptions options;
    options.onFrame = [this](std::string_view f) {
      std::lock_guard lock(mu_);
      frames_.emplace_back(f);
    };
    return options;
  }
  // GET /test/frames: every frame the pages sent so far, as a JSON array of texts.
  void Install(App& app) {
    app.HandleRoute("/test/frames", [this](const Request&) {
      std::lock_guard lock(mu_);
      Response res;
      res.contentType = "application/json";
      res.body = Json(frames_).dump();
      return res;
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

// Listens on `port` of the loopback address (0: a free one), prints "listening on PORT" once it
// accepts connections, and serves.
inline int Serve(App& app, std::uint16_t port = 0) {
  Server server(app, ServerOptions{"127.0.0.1", port});
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("listening on %u\n", server.Port());
  std::fflush(stdout);
  server.Serve();
  return 0;
}

}  // namespace quillmate::testing
