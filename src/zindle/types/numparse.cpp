/*
 * Parses decimal text strictly: the characters are checked first, then std::from_chars does the
 * arithmetic. Failures quote the whole input, sign included, and carry ErrSyntax or ErrRange as
 * their cause.
 */
#include "zindle/types/numparse.h"

#include <charconv>
#include <string>

namespace zindle::types {

namespace {

Error numError(std::string_view text, const Error& cause) {
  return Error::WithCause("parsing \"" + std::string(text) + "\": " + cause.Message(), cause);
}

// Refuses empty text and stray signs, so "+-5" fails after its first sign is removed.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<std::uint64_t> ParseUint64(std::string_view text) {
  if (!allDigits(text)) return numError(text, ErrSyntax);
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return numError(text, ErrRange);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return numError(text, ErrSyntax);
  return v;
}

Result<std::int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return numError(text, ErrSyntax);
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  if (ec == std::errc::result_out_of_range || mag > kMaxPos + (negative ? 1 : 0)) {
    return numError(text, ErrRange);
  }
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return numError(text, ErrSyntax);
  // Negating while still unsigned wraps instead of overflowing, so a magnitude of 2^63 becomes
  // INT64_MIN.
  if (negative) return static_cast<std::int64_t>(0 - mag);
  return static_cast<std::int64_t>(mag);
}

}  // namespace zindle::types
