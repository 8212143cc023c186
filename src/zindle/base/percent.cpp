/*
 * Decodes percent escapes and splits query strings as two independent steps; splitting before
 * decoding keeps an escaped '&' or '=' from acting as a separator.
 */
#include "zindle/base/percent.h"

#include "zindle/base/bytes.h"

namespace zindle {

Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must lie inside the text, so a trailing "%4" gets -1 and fails below.
    int hi = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Error("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
    // For "%2F" this is 2 * 16 + 15 = 47, a '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::vector<QueryPart> SplitQuery(std::string_view query) {
  std::vector<QueryPart> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    out.push_back(
        {part.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), part});
  }
  return out;
}

}  // namespace zindle
