/*
 * Converts between A1 notation and CellRange. ParseRange splits off the sheet name, quoted or
 * bare, and hands the cell part to parseCells, which reads each corner with parseCorner and puts
 * the two in order. RangeText goes the other way, and ColumnNumber and ColumnLetters translate
 * between letters and numbers for both directions. No state is kept between calls, and bad input
 * comes back as an Indonesian error text built by invalid.
 */
#include "app/rows/range.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

namespace quillmate::rows {
namespace {

using zindle::Error;

Error invalid(std::string_view a1, std::string_view why) {
  return Error(fmt::format("Range tidak valid: \"{}\" ({})", a1, why));
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One corner of a range: "B3", "$B$3", "B" (a whole column) or "3" (a whole row).
struct Corner {
  std::optional<int> col, row;
};

// The corner, or the reason it is none.
std::variant<Corner, std::string> parseCorner(std::string_view s) {
  const std::string_view whole = s;
  Corner c;
  // The "$" of an absolute reference means nothing for a range, so it is dropped before the
  // letters here and before the digits below.
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  std::size_t i = 0;
  while (i < s.size() && isLetter(s[i])) ++i;
  if (i > 0) {
    int col = ColumnNumber(s.substr(0, i));
    if (col == 0) return fmt::format("kolom \"{}\" melewati XFD", s.substr(0, i));
    c.col = col;
  }
  s.remove_prefix(i);
  if (c.col && !s.empty() && s.front() == '$') s.remove_prefix(1);
  if (!s.empty()) {
    int row = 0;
    for (char ch : s) {
      if (!isDigit(ch)) return fmt::format("\"{}\" bukan kolom atau baris", whole);
      row = row * 10 + (ch - '0');
      // Checking after each digit also keeps row from overflowing: it is at most 1048576 before
      // the next multiplication by ten.
      if (row > kMaxRows) return fmt::format("baris melewati {}", kMaxRows);
    }
    if (row == 0) return std::string("baris dimulai dari 1");
    c.row = row;
  }
  if (!c.col && !c.row) return std::string("sel kosong");
  return c;
}

// Only the cell part of a range, after any sheet name.
zindle::Result<CellRange> parseCells(std::string_view a1, std::string_view cells, CellRange r) {
  const auto colon = cells.find(':');
  auto first = parseCorner(cells.substr(0, colon));
  if (auto* why = std::get_if<std::string>(&first)) return invalid(a1, *why);
  const Corner& a = std::get<Corner>(first);
  if (colon == std::string_view::npos) {
    // Without a colon both parts are needed, so a lone "B" or "3" is refused here although
    // parseCorner accepts it.
    if (!a.col || !a.row) return invalid(a1, "satu sel ditulis dengan kolom dan baris, misalnya A2");
    r.firstCol = r.lastCol = *a.col;
    r.firstRow = r.lastRow = *a.row;
    return r;
  }
  auto second = parseCorner(cells.substr(colon + 1));
  if (auto* why = std::get_if<std::string>(&second)) return invalid(a1, *why);
  const Corner& b = std::get<Corner>(second);
  // The end corner may leave out what the start gives ("A2:E" is open downwards), never the
  // other way round: "2:E9" names no rectangle.
  if ((b.col && !a.col) || (b.row && !a.row)) return invalid(a1, "kedua ujung range tidak cocok");
  r.firstCol = a.col.value_or(1);
  r.firstRow = a.row.value_or(1);
  // A part the end corner leaves out becomes 0, the mark for open: "A2:E" gives columns 1 to 5 and
  // rows from 2 on.
  r.lastCol = b.col.value_or(0);
  r.lastRow = b.row.value_or(0);
  // "D5:B2" becomes B2:D5. An open end is 0 and has to stay out of the swap, or "A2:E" would end
  // up with first row 0.
  if (r.lastCol != 0 && r.lastCol < r.firstCol) std::swap(r.firstCol, r.lastCol);
  if (r.lastRow != 0 && r.lastRow < r.firstRow) std::swap(r.firstRow, r.lastRow);
  return r;
}

// Whether text without a "!" names cells rather than a sheet. Sheet names cannot hold ":", and a
// lone cell such as "B3" is read as a cell, as the spreadsheet service does.
bool looksLikeCells(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return true;
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  std::size_t i = 0;
  while (i < s.size() && isLetter(s[i])) ++i;
  // More than three letters cannot be a column, so "Sheet1" is a sheet name while "ABC1" is a
  // cell. "2024" has no letters and "Jan" no digits, so both name sheets.
  if (i == 0 || i > 3) return false;
  if (i < s.size() && s[i] == '$') ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
  }
  return true;
}

}  // namespace

int ColumnNumber(std::string_view letters) {
  if (letters.empty() || letters.size() > 3) return 0;
  int n = 0;
  for (char c : letters) {
    if (!isLetter(c)) return 0;
    // Base 26 with digits 1 to 26: "AA" is 1 * 26 + 1 = 27 and "XFD" is 16384. The cap of three
    // letters keeps n small, and "XFE" gives 0.
    n = n * 26 + ((c | 0x20) - 'a' + 1);
  }
  return n <= kMaxColumns ? n : 0;
}

zindle::Result<CellRange> ParseRange(std::string_view input) {
  const std::string_view a1 = trim(input);
  if (a1.empty()) return Error("Range tidak valid: range kosong");
  CellRange r;

  if (a1.front() == '\'') {
    std::size_t i = 1;
    // Reads up to the closing quote and turns each doubled quote into one, so 'It''s'!A1 names the
    // sheet It's. Afterwards i stands on the closing quote.
    for (;; ++i) {
      if (i >= a1.size()) return invalid(a1, "tanda kutip nama sheet tidak ditutup");
      if (a1[i] != '\'') {
        r.sheet.push_back(a1[i]);
      } else if (i + 1 < a1.size() && a1[i + 1] == '\'') {
        r.sheet.push_back('\'');
        ++i;
      } else {
        break;
      }
    }
    if (r.sheet.empty()) return invalid(a1, "nama sheet kosong");
    std::string_view rest = a1.substr(i + 1);
    if (rest.empty()) return r;
    if (rest.front() != '!') return invalid(a1, "setelah nama sheet harus ada \"!\"");
    rest.remove_prefix(1);
    if (rest.empty()) return invalid(a1, "sel setelah \"!\" kosong");
    return parseCells(a1, rest, std::move(r));
  }

  // Splitting at the last "!" lets an unquoted sheet name contain one itself: "a!b!A1" is cell A1
  // of sheet "a!b".
  const auto bang = a1.rfind('!');
  if (bang == std::string_view::npos) {
    if (looksLikeCells(a1)) return parseCells(a1, a1, std::move(r));
    r.sheet = std::string(a1);
    return r;
  }
  r.sheet = std::string(trim(a1.substr(0, bang)));
  if (r.sheet.empty()) return invalid(a1, "nama sheet kosong");
  std::string_view rest = a1.substr(bang + 1);
  if (rest.empty()) return invalid(a1, "sel setelah \"!\" kosong");
  return parseCells(a1, rest, std::move(r));
}

}  // namespace quillmate::rows

namespace quillmate::rows {

std::string ColumnLetters(int column) {
  std::string out;
  // There is no zero digit, hence the n - 1: 28 gives "B" from 27 % 26 = 1, then n = 1 gives "A",
  // together "AB".
  for (int n = column; n > 0; n = (n - 1) / 26)
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

std::optional<CellRange> HeadingRange(const CellRange& range) {
  if (range.firstRow <= 1) return std::nullopt;
  CellRange h = range;
  // Setting both ends also closes a range that was open downwards: "A2:E" gives row 1 only.
  h.firstRow = h.lastRow = range.firstRow - 1;
  return h;
}

std::string RangeText(const CellRange& range) {
  std::string out;
  if (!range.sheet.empty()) {
    out += '\'';
    for (char c : range.sheet) {
      out += c;
      // Doubles quotes inside the name, the form ParseRange undoes.
      if (c == '\'') out += '\'';
    }
    out += "'!";
  }
  if (range.lastCol == 0) return out + fmt::format("{}:{}", range.firstRow, range.lastRow);
  return out + fmt::format("{}{}:{}{}", ColumnLetters(range.firstCol), range.firstRow,
                           ColumnLetters(range.lastCol), range.lastRow);
}

}  // namespace quillmate::rows
