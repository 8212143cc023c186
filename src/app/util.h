#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

// Small helpers the Application's rooms share.
namespace quillmate {

// A-Z as a-z and every other byte as it is: the words rows and files use (types, sheet names,
// number formats) are ASCII, and a locale must not change how they compare.
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline std::string AsciiLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return AsciiLower(c); });
  return s;
}

// `s` appended to `out` with the five characters that mean something in HTML escaped.
inline void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// The calendar time of `t` in the machine's time zone.
inline std::tm LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return tm;
}

// Local midnight at the start of the day of `t`, in Unix seconds.
inline std::int64_t LocalMidnight(std::chrono::system_clock::time_point t) {
  std::tm tm = LocalTime(t);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Whether summer time is in force at midnight is for mktime to find out.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace quillmate
