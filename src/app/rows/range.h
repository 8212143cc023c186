#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zindle/base/error.h"

// The part of a sheet the page asks for, in A1 notation, and how a whole grid is cut to it the
// way Google's "values" answer does, so rows from a local file reach the send run in the same shape.
namespace quillmate::rows {

// The largest sheet a spreadsheet program writes: columns A..XFD, 1,048,576 rows.
inline constexpr int kMaxColumns = 16384;
inline constexpr int kMaxRows = 1048576;

// Columns and rows are 1-based. lastCol 0 leaves the columns open to the right ("2:9", "Sheet1"),
// lastRow 0 leaves the rows open downwards ("A2:E"). An empty sheet means the first sheet.
struct CellRange {
  std::string sheet;
  int firstCol = 1, firstRow = 1;
  int lastCol = 0, lastRow = 0;

  bool operator==(const CellRange&) const = default;
};

// "Sheet1!A2:E", "'My Sheet'!B3:D10" ('' is a quote inside the name), "A2:E", "A:E", "2:9", "B3"
// and a bare sheet name such as "Sheet1". Corners given the wrong way round are put in order.
zindle::Result<CellRange> ParseRange(std::string_view a1);

// The row just above `range`, over the same columns: the sheet's headings. None for a range that
// starts on row 1.
std::optional<CellRange> HeadingRange(const CellRange& range);
// `range` in A1 notation, the sheet name quoted: "'Sheet1'!A1:E1"; open columns as whole rows
// from the first column ("'Sheet1'!B1:1" is no A1 range, so "'Sheet1'!1:1").
std::string RangeText(const CellRange& range);

// The column number of "A".."XFD" (any case), or 0 when `letters` is no column.
int ColumnNumber(std::string_view letters);
// The letters of column `column` (1 is "A", 27 "AA"), as a sheet names it; "" for 0.
std::string ColumnLetters(int column);

// Cells the values answer leaves out at the end of a row: "" and null.
inline bool IsEmptyCell(const nlohmann::ordered_json& cell) {
  return cell.is_null() || (cell.is_string() && cell.get_ref<const std::string&>().empty());
}
inline bool IsEmptyCell(const std::string& cell) { return cell.empty(); }

// The cells of `grid` (row 1 = the first row of the file, column 1 = its first cell) that lie in
// `range`, without the empty cells that end a row and the empty rows that end the grid. Empty rows
// before a later filled one stay, as empty rows, so row numbers keep their meaning.
template <class T>
std::vector<std::vector<T>> ApplyRange(std::vector<std::vector<T>> grid, const CellRange& range) {
  std::vector<std::vector<T>> out;
  const std::size_t firstRow = static_cast<std::size_t>(std::max(range.firstRow, 1)) - 1;
  const std::size_t firstCol = static_cast<std::size_t>(std::max(range.firstCol, 1)) - 1;
  std::size_t endRow = grid.size();
  if (range.lastRow > 0) endRow = std::min(endRow, static_cast<std::size_t>(range.lastRow));
  for (std::size_t r = firstRow; r < endRow; ++r) {
    std::vector<T>& row = grid[r];
    std::size_t endCol = row.size();
    if (range.lastCol > 0) endCol = std::min(endCol, static_cast<std::size_t>(range.lastCol));
    while (endCol > firstCol && IsEmptyCell(row[endCol - 1])) --endCol;
    if (endCol > firstCol) {
      out.resize(r - firstRow);  // the empty rows in between
      out.emplace_back(std::make_move_iterator(row.begin() + static_cast<std::ptrdiff_t>(firstCol)),
                       std::make_move_iterator(row.begin() + static_cast<std::ptrdiff_t>(endCol)));
    }
  }
  return out;
}

}  // namespace quillmate::rows
