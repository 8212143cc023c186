/*
 * Turns a local CSV or .xlsx file into the rows to send. GetFileData copies the held sheet under
 * the lock, gets the source from the page's frame, cleans its path with FilePathOf, then reads the
 * file with RowsFromFile after letting the lock go. RowsFromFile picks the reader by extension,
 * and both branches end in the same FileRows, with a heading row only when the rows use
 * placeholders. The result goes to sheet::TakeRows, a failure to sheet::FetchFailed.
 */
#include "app/rows/file.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/mime/attachment.h"
#include "app/rows/csv.h"
#include "app/rows/range.h"
#include "app/rows/xlsx.h"
#include "app/sheet/sheet_store.h"
#include "app/util.h"
#include "zindle/base/percent.h"

namespace quillmate {
namespace {

using zindle::Error;

constexpr std::string_view kDefaultRange = "Sheet1!A2:E";

// The dot is part of the result: "Data.XLSX" gives ".xlsx", and a name without a dot gives an
// empty text, which RowsFromFile refuses.
std::string lowerExtension(std::string_view path) {
  auto name = LastElement(path);
  auto dot = name.rfind('.');
  return AsciiLower(std::string(dot == std::string_view::npos ? std::string_view() : name.substr(dot)));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool sameRange(const rows::CellRange& a, const rows::CellRange& b) {
  return AsciiLower(a.sheet) == AsciiLower(b.sheet) && a.firstCol == b.firstCol && a.firstRow == b.firstRow &&
         a.lastCol == b.lastCol && a.lastRow == b.lastRow;
}

// A string is taken as it is because dump would put quotes around it. The replace handler keeps a
// cell with invalid UTF-8 from throwing.
std::string headingText(const Json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  return cell.is_null() ? std::string() : cell.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The heading row's cells from `grid` (row 1 = the file's first row) as a spreadsheet shows them.
template <class T>
HeadingRow headingsOf(std::vector<std::vector<T>> grid, const rows::CellRange& range) {
  HeadingRow h;
  h.FirstColumn = range.firstCol - 1;
  auto above = rows::HeadingRange(range);
  if (!above) {
    h.Problem = std::string(kNoHeadingRow);
    return h;
  }
  auto cut = rows::ApplyRange(std::move(grid), *above);
  // Nothing in the file at the heading row is no Problem: the cells just stay empty.
  if (cut.empty()) return h;
  for (auto& cell : cut.front()) {
    if constexpr (std::is_same_v<T, std::string>) {
      h.Cells.push_back(std::move(cell));
    } else {
      h.Cells.push_back(headingText(cell));
    }
  }
  return h;
}

}  // namespace

std::string FilePathOf(std::string_view typed) {
  std::string_view p = trimBlanks(typed);
  // The length check keeps a lone quote character from counting as both the opening and the
  // closing one.
  if (p.size() >= 2 && (p.front() == '"' || p.front() == '\'') && p.back() == p.front()) {
    p = trimBlanks(p.substr(1, p.size() - 2));
  }
  constexpr std::string_view kScheme = "file://";
  if (AsciiLower(std::string(p.substr(0, kScheme.size()))) != kScheme) return std::string(p);
  std::string_view rest = p.substr(kScheme.size());
  // file:///home/a.csv and file://localhost/home/a.csv name /home/a.csv; file://server/share/a.csv
  // names a share of another machine, //server/share/a.csv.
  constexpr std::string_view kLocalhost = "localhost/";
  // The slash stays: "localhost/home/a.csv" becomes "/home/a.csv", which the next line then takes
  // as a local path, not a share.
  if (rest.starts_with(kLocalhost)) rest.remove_prefix(kLocalhost.size() - 1);
  std::string path = rest.starts_with('/') ? std::string(rest) : "//" + std::string(rest);
  // Decoding comes before the drive letter check, so "/C%3A/a.csv" is also seen as "/C:/a.csv". A
  // text that cannot be decoded is used as it stands.
  if (auto decoded = zindle::PercentDecode(path, false)) path = std::move(*decoded);
  // file:///C:/Users/a.csv names C:/Users/a.csv.
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':' &&
      ((path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z'))) {
    path.erase(0, 1);
  }
  return path;
}

zindle::Result<FileRows> RowsFromFile(const std::string& path, std::string_view rangeText) {
  if (path.empty()) return Error("Lokasi berkas CSV atau Excel belum diisi");
  const std::string ext = lowerExtension(path);
  if (ext != ".csv" && ext != ".xlsx") {
    return Error(fmt::format("Berkas {} tidak didukung: pilih berkas .csv atau .xlsx", path));
  }
  // Parsed even when another range is given: the workbook branch compares the two to decide what a
  // missing sheet means.
  ZTRY(auto defaultRange, rows::ParseRange(kDefaultRange));
  ZTRY(auto range, rows::ParseRange(rangeText.empty() ? kDefaultRange : rangeText));
  auto data = ReadAttachment(path, kMaxRowFileBytes, [&](std::optional<std::uint64_t>) {
    return Error(fmt::format("ukuran berkas melebihi batas {} MB", kMaxRowFileBytes >> 20));
  });
  if (!data)
    return Error::WithCause("Tidak dapat membaca berkas " + path + ": " + data.error().Message(),
                            data.error());

  if (ext == ".xlsx") {
    // The parsed ranges are compared, so typing the default range out gets the first sheet as
    // well, just like leaving it empty.
    const auto missing =
        sameRange(range, defaultRange) ? rows::MissingSheet::FirstSheet : rows::MissingSheet::Error;
    ZTRY(auto cells, rows::ReadXLSX(*data, range, {}, missing));
    FileRows out{std::move(cells), {}, std::nullopt};
    if (RowsUsePlaceholders(out.rows)) {
      if (auto above = rows::HeadingRange(range)) {
        // The heading row is read as the rows are, its cells shown as the sheet shows them; a merged
        // heading has its text in its first cell only, the others are empty and name nothing.
        auto grid = rows::ReadXLSX(*data, *above, {}, missing);
        HeadingRow h;
        h.FirstColumn = range.firstCol - 1;
        // An unreadable heading row does not fail the load: the rows are still returned, and
        // GetFileData adds the Problem to its message.
        if (!grid) {
          h.Problem = "baris judul tidak dapat dibaca (" + grid.error().Message() + ")";
        } else if (!grid->empty()) {
          for (const auto& cell : grid->front()) h.Cells.push_back(headingText(cell));
        }
        out.headings = std::move(h);
      } else {
        // There is no row above the range here, so headingsOf sets its Problem and returns before
        // it looks at the empty grid.
        out.headings = headingsOf(std::vector<std::vector<Json>>{}, range);
      }
    }
    return out;
  }

  // Decoding has to come first: ParseCSV refuses NUL bytes, and plain letters in UTF-16 contain
  // them.
  ZTRY(auto text, rows::DecodeCSV(zindle::AsChars(*data)));
  ZTRY(auto records, rows::ParseCSV(text.text));
  FileRows out;
  if (text.encoding != "UTF-8") out.encoding = text.encoding;
  // Only a sheet with placeholders needs its heading row: the grid is copied for it then.
  std::vector<std::vector<std::string>> grid;
  // A cheap look at the whole file, needed before ApplyRange takes the records. A "{{" outside the
  // range only costs a copy, since the rows cut out are checked again below.
  bool placeholders = false;
  for (const auto& record : records) {
    for (const auto& field : record) placeholders |= field.find("{{") != std::string::npos;
  }
  if (placeholders) grid = records;
  for (auto& record : rows::ApplyRange(std::move(records), range)) {
    auto& row = out.rows.emplace_back();
    row.reserve(record.size());
    // CSV cells stay strings, never numbers, so "0812" keeps its leading zero.
    for (auto& field : record) row.emplace_back(std::move(field));
  }
  if (placeholders && RowsUsePlaceholders(out.rows)) out.headings = headingsOf(std::move(grid), range);
  return out;
}

void GetFileData(Msg& M, const Json& frame) {
  Sheet current;
  {
    // The lock covers only this copy. With no sheet held, `current` stays a default Sheet.
    auto lock = M.Lock();
    if (M.Sheet) current = *M.Sheet;
  }
  auto source = sheet::SourceOf(frame, current);
  if (!source) return sheet::FetchFailed(M, "Perintah baca berkas ditolak : " + source.error().Message());
  source->File = FilePathOf(source->File);
  source->ID.clear();  // the rows now come from the file
  // The file is read without the lock; other writers may report meanwhile.
  auto rows = RowsFromFile(source->File, source->Range);
  // The error text can contain the path as typed, so it is escaped for the page.
  if (!rows) return sheet::FetchFailed(M, "Gagal membaca berkas : " + HtmlEscape(rows.error().Message()));
  std::string message = fmt::format("Berhasil mendapatkan data berkas {} baris", rows->rows.size());
  if (!rows->encoding.empty())
    message += fmt::format(" (berkas CSV dibaca dengan pengodean {})", rows->encoding);
  if (rows->headings && !rows->headings->Problem.empty()) {
    message += " ; placeholder {{...}} tidak dapat diisi : " + HtmlEscape(rows->headings->Problem);
  }
  // The rows are moved out here, so the message above has to take their count first.
  sheet::TakeRows(M, *source, std::move(rows->rows), std::move(message), std::move(rows->headings));
}

}  // namespace quillmate
