#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zindle/base/error.h"

namespace zindle::binary::token {

// Tag bytes: every encoded item starts with one. 1-235 are single-byte tokens, 240-246 are
// never valid.
inline constexpr std::uint8_t ListEmpty = 0;
inline constexpr std::uint8_t Dictionary0 = 236;
inline constexpr std::uint8_t Dictionary1 = 237;
inline constexpr std::uint8_t Dictionary2 = 238;
inline constexpr std::uint8_t Dictionary3 = 239;
inline constexpr std::uint8_t ADJID = 247;
inline constexpr std::uint8_t List8 = 248;
inline constexpr std::uint8_t List16 = 249;
inline constexpr std::uint8_t JIDPair = 250;
inline constexpr std::uint8_t Hex8 = 251;
inline constexpr std::uint8_t Binary8 = 252;
inline constexpr std::uint8_t Binary20 = 253;
inline constexpr std::uint8_t Binary32 = 254;
inline constexpr std::uint8_t Nibble8 = 255;

// Longest text that may be nibble- or hex-packed.
inline constexpr int PackedMax = 127;
// Sent in the connection header so the server picks matching tables.
inline constexpr int DictVersion = 2;

// Entry 0 is empty and never a token.
extern const std::array<std::string_view, 236> SingleByteTokens;
extern const std::array<std::array<std::string_view, 256>, 4> DoubleByteTokens;

struct DoubleByteIndex {
  std::uint8_t Dictionary;
  std::uint8_t Index;
};

// Reverse lookups over maps built on first use (thread-safe) and read-only afterwards.
std::optional<std::uint8_t> IndexOfSingleToken(std::string_view text);
std::optional<DoubleByteIndex> IndexOfDoubleByteToken(std::string_view text);

// The text at `index` of dictionary `dict`; errors for a dictionary above 3 or an index past
// its table.
Result<std::string_view> GetDoubleToken(int dict, int index);

}  // namespace zindle::binary::token
