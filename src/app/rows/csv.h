#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zindle/base/error.h"

namespace quillmate::rows {

// More fields than this (an empty line counts as one) is refused: every field costs a string
// even when empty, so a file of nothing but separators would otherwise take many times its
// size in memory.
inline constexpr std::size_t kMaxCSVCells = 2'000'000;

// Every record of a CSV file as a list of field texts, the way spreadsheet programs read it.
//
// Quoted fields may hold the separator, line breaks (kept byte for byte, CRLF included) and
// doubled quotes. Records end with CRLF, LF or a lone CR; the last one may lack its line break.
// A UTF-8 byte-order mark at the start is dropped. An empty line is a record with no fields, so
// record i is still row i+1 of the sheet; a line holding only "" is a record with one empty
// field. The caller drops trailing empty records.
//
// The separator is "," unless an Excel "sep=;" or "sep=," first line names it (that line is not
// a record), or the first non-empty record has more ";" than "," outside quotes, as files saved
// by spreadsheet programs in Indonesian locales have.
//
// Lenient like spreadsheet programs: a quote inside an unquoted field is an ordinary character,
// and text after a closing quote is appended to the field. Bytes that are not valid UTF-8 are
// kept. Errors name the line of the file: a quoted field still open at the end, NUL bytes (not
// a text file), more than kMaxCSVCells fields.
zindle::Result<std::vector<std::vector<std::string>>> ParseCSV(std::string_view text);

}  // namespace quillmate::rows
