/*
 * Reads an attachment into memory under a size limit and takes apart the text that names
 * attachments. ReadAttachment opens first and judges the open descriptor, so type, size and
 * content belong to one file even if the path is replaced meanwhile. The two path helpers return
 * views rather than copies, so the caller's text must outlive the results.
 */
#include "app/mime/attachment.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillmate {

zindle::Result<zindle::Bytes> ReadAttachment(const std::string& path, std::uint64_t limit,
                                             const TooLargeError& tooLarge) {
  using zindle::Error;
  // NB: without O_NONBLOCK, opening a named pipe waits for a writer that may never come.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  // Declared after open has succeeded, so each return below closes a valid descriptor exactly
  // once.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(fmt::format("stat {}: {}", path, std::strerror(errno)));
  // Opening a directory for reading succeeds, so the error is made here from EISDIR.
  if (S_ISDIR(st.st_mode)) return Error(fmt::format("read {}: {}", path, std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("read {}: not a regular file", path));
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) {
    return tooLarge(static_cast<std::uint64_t>(st.st_size));
  }

  zindle::Bytes data;
  data.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    // Checked before the append, so `data` never exceeds the limit; a file of exactly `limit`
    // bytes still passes.
    if (data.size() + static_cast<std::size_t>(n) > limit) return tooLarge(std::nullopt);
    data.insert(data.end(), buf, buf + n);
  }
  return data;
}

// "docs/a.pdf/" gives "a.pdf"; "//" shrinks to "/", which is returned as it is.
std::string_view LastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "a.pdf, b.pdf" gives "a.pdf" and " b.pdf" with its blank; "a.pdf," gives "a.pdf" and an empty
// path.
std::vector<std::string_view> AttachmentPaths(std::string_view cell) {
  std::vector<std::string_view> out;
  for (bool more = true; more;) {
    const auto comma = cell.find(',');
    out.push_back(cell.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) cell.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace quillmate
