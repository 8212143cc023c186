#pragma once

#include <cstdint>
#include <string_view>

#include "zindle/base/error.h"

namespace zindle::types {

// Causes carried by the number parse errors, so callers can tell a malformed number from one
// that does not fit.
inline const Error ErrSyntax{"invalid syntax"};
inline const Error ErrRange{"value out of range"};

// Base-10 parses with an optional sign ('+' or '-') for the signed form and none for the unsigned
// one. Errors read `parsing "<text>": invalid syntax` or `... value out of range`.
Result<std::int64_t> ParseInt64(std::string_view text);
Result<std::uint64_t> ParseUint64(std::string_view text);

}  // namespace zindle::types
