#pragma once

#include <cstddef>
#include <span>

#include "zindle/base/bytes.h"

namespace zindle::hkdfutil {

// HKDF-SHA256 (extract then expand). An empty salt means 32 zero bytes. At most 255 * 32 bytes
// can be derived; a longer request is an error.
Result<Bytes> SHA256(ByteView key, ByteView salt, ByteView info, std::size_t length);

// The same into a caller's buffer, for paths that derive keys per message.
Status SHA256Into(ByteView key, ByteView salt, ByteView info, std::span<std::uint8_t> out);

}  // namespace zindle::hkdfutil
