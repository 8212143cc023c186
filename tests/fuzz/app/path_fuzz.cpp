// The request path and the WebSocket origin, both straight from the network.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/web/server.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "path handling broken: %s\ninput: %.*s\n", what, static_cast<int>(in.size()),
               in.data());
  std::abort();
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A clean path names each folder once, with no empty, "." or ".." step, so no path can climb
// out of the page's folder.
void checkClean(std::string_view in) {
  const std::string clean = quillmate::CleanPath(in);
  if (!clean.starts_with('/')) fail("clean path is not absolute", in);
  for (std::string_view bad : {"/../", "/./", "//"}) {
    if (clean.contains(bad)) fail("clean path keeps an empty, '.' or '..' step", in);
  }
  if (clean.size() > 1 && (clean.ends_with('/') || clean.ends_with("/.") || clean.ends_with("/.."))) {
    fail("clean path ends in a bare step", in);
  }
  if (quillmate::CleanPath(clean) != clean) fail("cleaning is not idempotent", in);
  (void)quillmate::StaticFS(clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  checkClean(in);
  if (auto raw = quillmate::PathUnescape(in)) {
    if (raw->size() > in.size()) fail("unescaping grew the text", in);
    checkClean(*raw);
  }

  // Origin and Host, split at the first line break.
  auto nl = in.find('\n');
  std::string_view origin = in.substr(0, nl);
  std::string_view host = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  const bool ok = quillmate::CheckOrigin(origin, host);
  if (quillmate::CheckOrigin(upper(origin), upper(host)) != ok) fail("origin check depends on case", in);
  if (quillmate::CheckOrigin(lower(origin), lower(host)) != ok) fail("origin check depends on case", in);
  // An accepted origin names exactly this host.
  if (ok && !origin.empty() && !lower(origin).contains(lower(host))) fail("accepted a foreign origin", in);
  return 0;
}
