#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zindle/base/error.h"

namespace zindle {

// Undoes %XX escapes (either case). With plusIsSpace a '+' is a blank, as in form bodies and page
// queries; paths and SQLite URIs keep it. Fails on a '%' not followed by two hex digits.
Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace);

// One "key=value" part of a query, undecoded, as views into the query text.
struct QueryPart {
  std::string_view key;
  std::string_view value;  // empty when the part has no '='
  std::string_view raw;    // the whole part, for passing it on untouched
};

// Splits "a=1&b&c=x=y" at every '&', then each part at its first '='. Empty parts ("a=1&&b=2")
// are dropped; repeated keys stay, in order. Decoding is the caller's: where '+' means a blank
// and what a bad escape costs differ between callers.
std::vector<QueryPart> SplitQuery(std::string_view query);

}  // namespace zindle
