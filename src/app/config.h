#pragma once

#include <cstdint>
#include <string_view>

// Built-in settings: the program reads no options, files or environment variables of its own.
namespace quillmate {

inline constexpr std::string_view BaseUrl = "http://localhost:4444";
inline constexpr std::string_view Version = "23.06.110626";
inline constexpr std::string_view dialect = "sqlite3";
inline constexpr std::string_view dbAddress = "file:quillmate.db?_foreign_keys=on";
inline constexpr std::string_view TokenFile = "token.json";
inline constexpr std::string_view ProfileFile = "profile.json";
inline constexpr std::string_view SheetFile = "sheet.json";
// Loopback only: the page and the Google sign-in callback are for this machine's user alone.
inline constexpr std::string_view ListenHost = "127.0.0.1";
inline constexpr std::uint16_t ListenPort = 4444;

}  // namespace quillmate
