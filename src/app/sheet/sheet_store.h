#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/msg.h"
#include "zindle/base/error.h"

// The chosen sheet as the program keeps it, whatever its source (a Google spreadsheet or a local
// file): stored in the settings store, and taken into the session when a fetch brings rows.
namespace quillmate {

// Where rows come from, as a fetch command names it: a spreadsheet's ID or a file's path, and
// the range.
struct SheetSource {
  std::string ID, Range, File;
};

// Where the heading row of the stored sheet's rows is kept, apart from the sheet.
inline constexpr std::string_view kHeadingsKey = "sheet_headings.json";

// The stored sheet; empty when none is stored or it cannot be read.
Sheet SheetFromDB();
// The stored heading row of the sheet's rows; none when no row used placeholders.
std::optional<HeadingRow> HeadingsFromDB();

// Why a range that starts on row 1 has no headings.
inline constexpr std::string_view kNoHeadingRow =
    "range dimulai di baris 1, jadi tidak ada baris judul di atasnya";

// Whether a row's subject, body or attachments hold "{{": only then are headings read.
bool RowsUsePlaceholders(const std::vector<std::vector<Json>>& rows);

namespace sheet {

// Stores the whole sheet, rows included, under "sheet.json".
zindle::Status Save(const Sheet& s);

// The source a fetch command names: its "sheet" field ({"id", "range"} or {"file", "range"}),
// each part left out taken from `current`. An error saying which field is wrong.
zindle::Result<SheetSource> SourceOf(const Json& frame, const Sheet& current);

// A fetch that brought rows: they and their source become the session's sheet, stored, and the
// page gets them with "get_sheet_response" and `message`.
// `headings` go with them (stored apart from the sheet; none forgets the last ones).
void TakeRows(Msg& M, const SheetSource& from, std::vector<std::vector<Json>> rows, std::string message,
              std::optional<HeadingRow> headings = std::nullopt);
// A fetch that failed: the page gets "get_sheet_response" with `message`; the rows held, and the
// source they came from, stay.
void FetchFailed(Msg& M, std::string message);

}  // namespace sheet
}  // namespace quillmate
