#pragma once

// Reads QR code images back as a phone's camera would: with a real decoder (zbar-tools'
// zbarimg, run as a program), never from what the program remembers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"

namespace quillmate::testing {

// The text of the one QR code in `png`. Fails, saying so, when zbarimg is not installed.
inline zindle::Result<std::string> ZbarRead(std::string_view png) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) {
    return zindle::Error("zbarimg is not installed: the package zbar-tools is needed (scripts/setup.sh)");
  }
  char path[] = "/tmp/qm-qr-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return zindle::Error("mkstemp failed");
  bool written = ::write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
  ::close(fd);
  if (!written) {
    ::unlink(path);
    return zindle::Error("could not write the image");
  }
  std::string out;
  std::FILE* p = ::popen((std::string("zbarimg --raw -q --nodbus ") + path).c_str(), "r");
  if (p == nullptr) {
    ::unlink(path);
    return zindle::Error("could not start zbarimg");
  }
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  int status = ::pclose(p);
  ::unlink(path);
  if (status != 0) return zindle::Error("zbarimg found no QR code (status " + std::to_string(status) + ")");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The PNG of a "data:image/png;base64," URL.
inline zindle::Result<std::string> PNGFromDataURL(std::string_view url) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  if (!url.starts_with(prefix)) return zindle::Error("not a PNG data URL: " + std::string(url.substr(0, 40)));
  auto bytes = zindle::Base64Decode(url.substr(prefix.size()));
  if (!bytes) return bytes.error();
  return std::string(zindle::AsChars(*bytes));
}

}  // namespace quillmate::testing
