#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/rows/range.h"
#include "zindle/base/bytes.h"
#include "zindle/base/error.h"

// Rows of an Excel workbook (.xlsx: Office Open XML in a zip), read without Excel and without
// evaluating anything: formulas give the result Excel saved with them.
namespace quillmate {
using Json = nlohmann::ordered_json;
}  // namespace quillmate

namespace quillmate::rows {

// The file is outside input: a small file may unpack to gigabytes or name cell XFD1048576, so
// every part and the result are bounded.
struct XlsxLimits {
  // Unpacked bytes of one part (the sheet, the shared texts, ...), declared or actual.
  std::uint64_t maxPartBytes = std::uint64_t{64} << 20;
  // Cells of the result, the empty ones between filled cells included; also the most shared texts.
  std::size_t maxCells = 2'000'000;
  // Bytes of text in the result: one long shared text may be used by every cell.
  std::uint64_t maxTextBytes = std::uint64_t{64} << 20;
};

// What a file that is no zip archive, or no workbook, answers (alone or as the cause).
inline const zindle::Error ErrNotXLSX{"Berkas ini bukan berkas Excel .xlsx"};
// A workbook saved with a password to open it: Excel encrypts the whole package.
inline const zindle::Error ErrXLSXPassword{
    "Berkas Excel ini dilindungi kata sandi: buka di Excel, hapus kata sandinya, simpan, lalu coba lagi"};
// A zip archive cut short (a download or copy that did not finish) or with parts that do not
// unpack (the cause of the error saying more).
inline const zindle::Error ErrXLSXDamaged{"Berkas Excel ini rusak atau tidak lengkap"};

// What a range naming a sheet the workbook does not have gets: an error listing the sheets, or
// the first sheet (for the default range, which names the sheet of one program's language).
enum class MissingSheet { Error, FirstSheet };

// The cells of `range` in the workbook `file`, shaped like Google's "values" answer: row 1 of the
// result is range.firstRow, empty cells between filled ones are "", empty cells ending a row and
// empty rows ending the range are left out. An empty range.sheet is the first sheet.
//
// Cells: texts (shared, inline, formula results, "d" ISO dates, errors such as "#DIV/0!") are
// strings; booleans are true/false; numbers in General are JSON numbers, whole ones as integers,
// others rounded to the 15 digits a spreadsheet shows; a number in a date or time format is the text
// "2026-12-15", "2026-12-15 13:45:00" or "13:45:00" as the format has a date, both or a time.
// A number in any other format but General is the text its format shows ("081234567890" for
// 000000000000, "15%", "Rp1,500,000"), or true/false in the TRUE/FALSE format; a format the
// renderer leaves out (see NumberFormat) shows the number as General does.
// Every failure is an error text in Indonesian for the page.
zindle::Result<std::vector<std::vector<Json>>> ReadXLSX(zindle::ByteView file, const CellRange& range,
                                                        const XlsxLimits& limits = {},
                                                        MissingSheet missingSheet = MissingSheet::Error);

}  // namespace quillmate::rows
