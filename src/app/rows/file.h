#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/msg.h"
#include "zindle/base/error.h"

// Rows from a local file instead of a Google spreadsheet: a CSV or Excel (.xlsx) file named by its
// path on this machine, as attachments are. The file never leaves the machine.
namespace quillmate {

// Larger files are refused before they are read: a list of messages is far smaller, and a
// workbook is unpacked in memory.
inline constexpr std::uint64_t kMaxRowFileBytes = 20u << 20;

// The path a pasted text names: surrounding blanks and quotes (a file manager's "copy as path")
// left out, and a file:// address (from a browser's address bar) taken as the path it names.
std::string FilePathOf(std::string_view typed);

struct FileRows {
  std::vector<std::vector<Json>> rows;
  // The encoding a CSV file was read in when it was not UTF-8 ("Windows-1252", "UTF-16 LE");
  // empty otherwise.
  std::string_view encoding;
  // The row above the range when some row uses placeholders; none otherwise.
  std::optional<HeadingRow> headings;
};

// The rows of `range` ("Sheet1!A2:E" when empty) in the file at `path`, cells as a spreadsheet
// shows them, trailing empty cells and rows left out as the spreadsheet service does. A CSV file
// has one sheet: the sheet name of the range is ignored. The default range in a workbook without
// a sheet of that name reads the first sheet (a workbook from a program in Indonesian calls it
// "Lembar1"); any other missing sheet is an error. Errors are texts for the page.
zindle::Result<FileRows> RowsFromFile(const std::string& path, std::string_view range);

// The page's "get_file_data": read the file its "sheet" field names, keep its rows as the rows
// to send, store them like a fetched spreadsheet, report. A failure changes nothing, stored or
// held: the rows, the file's name and the range stay those of the last load.
void GetFileData(Msg& M, const Json& frame);

}  // namespace quillmate
