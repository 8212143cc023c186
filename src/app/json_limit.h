#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zindle/base/error.h"

// Every JSON text from outside (page frames, Google's answers, the stored files) is read here.
// Copying, comparing and writing a JSON value recurse once per level, so a text nested deeply
// enough would exhaust a thread's stack long after it was parsed. The parser itself keeps its
// own heap stack; what lies below the limit is dropped as it is read and never built.
namespace quillmate {

// Arrays and objects nested up to this many levels are read; one more is refused.
inline constexpr int kMaxJsonDepth = 64;

inline const zindle::Error ErrJsonTooDeep{"JSON nested too deeply"};

// The JSON value of `text`, or an error: the parser's own text for a malformed one,
// ErrJsonTooDeep for one nested beyond kMaxJsonDepth. `J` is nlohmann::json or nlohmann::ordered_json.
template <class J>
zindle::Result<J> ParseJsonLimited(std::string_view text) {
  bool tooDeep = false;
  try {
    J j = J::parse(text, [&](int depth, typename J::parse_event_t event, J&) {
      // `depth` counts the containers around the one that starts.
      if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) &&
          depth >= kMaxJsonDepth) {
        tooDeep = true;
      }
      return !tooDeep;
    });
    if (tooDeep) return ErrJsonTooDeep;
    return j;
  } catch (const typename J::exception& e) {
    return zindle::Error(e.what());
  }
}

// Whether a value built in memory keeps within kMaxJsonDepth, checked without recursing: for one
// that may not have come through ParseJsonLimited, before copying or writing it.
template <class J>
bool WithinJsonDepth(const J& j) {
  std::vector<std::pair<const J*, int>> pending{{&j, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth >= kMaxJsonDepth) return false;
    for (const J& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

}  // namespace quillmate
