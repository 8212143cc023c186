#pragma once

#include <cstddef>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"
#include "zindle/binary/node.h"
#include "zindle/binary/shared_bytes.h"

namespace zindle::binary {

inline const Error ErrInvalidType{"unsupported payload type"};
inline const Error ErrInvalidJIDType{"invalid JID type"};
inline const Error ErrInvalidNode{"invalid node"};
inline const Error ErrInvalidToken{"invalid token with tag"};
inline const Error ErrNonStringKey{"non-string key"};
// Cause of every "ran out of input" failure.
inline const Error ErrEndOfInput{"unexpected end of input"};
inline const Error ErrEmptyPayload{"empty payload"};
// Cause of a frame that decompresses past MaxDecompressedSize.
inline const Error ErrDecompressedTooLarge{"decompressed frame too large"};

// The socket layer's frame limit; a compressed frame may not inflate past it either.
inline constexpr std::size_t MaxDecompressedSize = std::size_t{16} << 20;
// Lists nested deeper than this are refused rather than recursed into.
inline constexpr int MaxNestingDepth = 128;

// The frame payload for a node: the flag byte 0, then the encoded node. Fails only for lists of
// 65,536 or more items (which the wire cannot express) and byte strings of 4 GiB or more.
Result<Bytes> Marshal(const Node& node);

// Strips the frame flag byte and inflates a compressed payload. An uncompressed payload is
// returned as a window into `payload` (no copy).
Result<SharedBytes> Unpack(SharedBytes payload);
inline Result<SharedBytes> Unpack(Bytes payload) { return Unpack(SharedBytes(std::move(payload))); }

// Decodes exactly one node. Byte content of the result shares `data`'s buffer.
Result<Node> Unmarshal(SharedBytes data);
inline Result<Node> Unmarshal(Bytes data) { return Unmarshal(SharedBytes(std::move(data))); }

}  // namespace zindle::binary
