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
// The separator is "," or ";" (which files saved by spreadsheet programs in Indonesian locales
// have): an Excel "sep=;" or "sep=," first line names it (that line is not a record), else the
// first 20 non-empty records decide, outside quotes: the separator that gives every one of them
// the same number of fields, more than one; when both do, the one giving 5 or more fields, then
// the one giving more; when neither does, the one the first record has more of ("," on a tie).
//
// Lenient like spreadsheet programs: a quote inside an unquoted field is an ordinary character,
// and text after a closing quote is appended to the field. Bytes that are not valid UTF-8 are
// kept. Errors name the line of the file: a quoted field still open at the end, NUL bytes (not
// a text file), more than kMaxCSVCells fields.
zindle::Result<std::vector<std::vector<std::string>>> ParseCSV(std::string_view text);

// A CSV file's bytes as UTF-8 text for ParseCSV, and the encoding they were read in: UTF-8 after
// its byte-order mark (kept: ParseCSV drops it; stray bytes are kept too), UTF-16 LE or BE after
// its byte-order mark, UTF-8 when all bytes are, and otherwise Windows-1252, the code page Excel
// on an Indonesian or English Windows saves "CSV (Comma delimited)" in. Bytes that name no
// character in UTF-16 or Windows-1252 become U+FFFD.
struct CSVText {
  std::string text;
  std::string_view encoding;  // "UTF-8", "UTF-16 LE", "UTF-16 BE" or "Windows-1252"
};
zindle::Result<CSVText> DecodeCSV(std::string_view bytes);

}  // namespace quillmate::rows
