#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/google/oauth.h"
#include "app/sheet/sheet_store.h"
#include "app/web/msg.h"
#include "zindle/base/error.h"

// The spreadsheet source: the chosen sheet, its rows fetched with the signed-in account's token.
namespace quillmate {

// Address of the sample sheet the help text links to. NB: a placeholder until a shared sample
// exists; it names no real spreadsheet.
inline constexpr std::string_view kSampleSpreadsheetURL =
    "https://docs.google.com/spreadsheets/d/SAMPLE-SPREADSHEET-ID-PLACEHOLDER/edit";

namespace sheet {

// One values request for the sheet's ID and range; the answer as the service gave it.
zindle::Result<nlohmann::json> Get(const GoogleAccount& g, const Sheet& s, const std::optional<Token>& token);
// The rows of a values answer; an error when "values" is not a list of rows.
zindle::Result<std::vector<std::vector<Json>>> RowsOf(const nlohmann::json& valueRange);

// The row above the sheet's range, read with a second values request of the same kind; a failure
// is the heading row's Problem, which fails only the rows that use placeholders.
HeadingRow ReadHeadings(const GoogleAccount& g, const Sheet& s, const std::optional<Token>& token);

}  // namespace sheet

// The page's "get_sheet_data" of the source its "sheet" field names: fetch, store, report.
void GetSheetData(const GoogleAccount& g, Msg& M, const Json& frame);

// The message shown when a fetch fails, the error's text (escaped for HTML) in front.
std::string SheetHelp(std::string_view errorText);

}  // namespace quillmate
