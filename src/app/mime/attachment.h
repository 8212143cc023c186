#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"

namespace quillmate {

// Says why a file is too large for its channel: `size` is the file's size when it was known
// before reading, none when the file grew past the limit while it was read.
using TooLargeError = std::function<zindle::Error(std::optional<std::uint64_t> size)>;

// A row's attachment, read whole. Only regular files: a named pipe, terminal or device could
// block or never end. The size is checked on the open file before anything is read, and a file
// that grows meanwhile is held to the same limit. Other failures read "open|stat|read <path>: <cause>".
zindle::Result<zindle::Bytes> ReadAttachment(const std::string& path, std::uint64_t limit,
                                             const TooLargeError& tooLarge);

// The paths an e-mail row's attachment cell names: separated by ",", each taken as it is (a cell
// that names nothing is one empty path; callers look for an empty cell first).
std::vector<std::string_view> AttachmentPaths(std::string_view cell);

// An attachment's name as recipients see it: the text after the last "/" (the whole path when
// there is none), trailing separators ignored.
std::string_view LastElement(std::string_view path);

}  // namespace quillmate
