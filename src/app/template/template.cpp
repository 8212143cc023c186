/*
 * Turns a text with placeholders into a list of pieces once, then fills it for each row by walking
 * the pieces. Headings maps normalised heading names to columns, Parse binds each placeholder to
 * its column through it, and Render writes the literals and the row's values into the output.
 * Problems of syntax come out of Parse as errors; problems with headings or cells wait until
 * Render, which returns them for DescribeFill to word. TemplateSet keeps the parsed result per
 * distinct text.
 */
#include "app/template/template.h"

#include <fmt/format.h>

#include <map>

#include "app/rows/range.h"
#include "app/util.h"

namespace quillmate {
namespace {

// The bytes of a no-break space in UTF-8: spreadsheets paste it where a space was meant.
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The length of the blank at the start of `s`, 0 when none.
std::size_t blankAt(std::string_view s) {
  // Keeps front() off an empty view, and the 0 also ends the loop in trimBlanks.
  if (s.empty()) return 0;
  const char c = s.front();
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') return 1;
  if (s.starts_with(kNoBreakSpace)) return kNoBreakSpace.size();
  // A byte-order mark left before the first heading of a file is no part of it.
  return s.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
}

// True for an empty text too, so Parse refuses "{{}}" as it does "{{ }}", and Render treats a cell
// of spaces as empty.
bool blankOnly(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = blankAt(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (const std::size_t n = blankAt(s)) s.remove_prefix(n);
  // The no-break space is two bytes: its last one alone is no blank.
  for (;;) {
    // Only the one-byte blanks can be recognised from the last byte; the longer ones are matched
    // whole below.
    if (!s.empty() && blankAt(s.substr(s.size() - 1)) == 1) {
      s.remove_suffix(1);
    } else if (s.ends_with(kNoBreakSpace)) {
      s.remove_suffix(kNoBreakSpace.size());
    } else if (s.ends_with(kByteOrderMark)) {
      s.remove_suffix(kByteOrderMark.size());
    } else {
      return s;
    }
  }
}

// A cell's line breaks stay line breaks in the mail; "\r\n" is one break.
void appendHtml(std::string& out, std::string_view value) {
  // "a\r\nb\n\nc" becomes "a<br>b<br><br>c". Each stretch between breaks is escaped before the tag
  // is added, so the tags themselves stay markup.
  for (;;) {
    const auto brk = value.find_first_of("\r\n");
    AppendHtmlEscaped(out, value.substr(0, brk));
    if (brk == std::string_view::npos) return;
    out += "<br>";
    value.remove_prefix(value.compare(brk, 2, "\r\n") == 0 ? brk + 2 : brk + 1);
  }
}

// Why `value` cannot be an attachment's file name; empty when it can. The rule is on the value
// alone: joined to the template's own text it must not climb out of the folder the template names
// or split the comma-separated list into other files.
std::string_view fileNameFault(std::string_view value) {
  if (value.find_first_of("/\\") != std::string_view::npos) return "berisi pemisah folder / atau \\";
  // Two dots are refused anywhere, even in "a..b", while a single dot is refused only as the whole
  // value: "a.pdf" passes.
  if (value.find("..") != std::string_view::npos || value == ".") return "berisi \"..\" atau hanya \".\"";
  if (value.find(',') != std::string_view::npos) return "berisi koma, pemisah antar lampiran";
  // Unsigned, so the bytes of non-ASCII letters count as 0x80 and up instead of negative numbers
  // that would look like control characters.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return "berisi baris baru atau karakter kontrol";
  }
  return {};
}

// In a format string each doubled brace writes one, so "Nama" gives "{{Nama}}".
std::string placeholderText(std::string_view heading) { return fmt::format("{{{{{}}}}}", heading); }

}  // namespace

std::string HeadingKey(std::string_view heading) {
  std::string key;
  key.reserve(heading.size());
  bool pendingBlank = false;
  while (!heading.empty()) {
    if (const std::size_t n = blankAt(heading); n > 0) {
      // A run of blanks is only remembered here and written as one space once another character
      // follows, which drops leading and trailing runs: "  Nama \t Lengkap " becomes "nama
      // lengkap".
      pendingBlank = !key.empty();
      heading.remove_prefix(n);
      continue;
    }
    if (pendingBlank) key += ' ';
    pendingBlank = false;
    const char c = heading.front();
    key += AsciiLower(c);
    heading.remove_prefix(1);
  }
  return key;
}

std::string DescribeFill(const FillProblem& p, int row, std::string_view field) {
  const std::string ph = placeholderText(p.heading);
  switch (p.kind) {
    case FillProblem::Kind::NoHeadings:
      return fmt::format("baris {}: {} memakai {}, tetapi {}", row, field, ph, p.detail);
    case FillProblem::Kind::UnknownHeading:
      return fmt::format("baris {}: {} memakai {}, tetapi tidak ada kolom berjudul \"{}\" di baris judul",
                         row, field, ph, p.heading);
    case FillProblem::Kind::EmptyCell:
      return fmt::format(
          "baris {}: kolom \"{}\" kosong, padahal {} memakai {}; isi selnya atau beri teks pengganti seperti "
          "{{{{{}|...}}}}",
          row, p.heading, field, ph, p.heading);
    case FillProblem::Kind::BadFileName:
      return fmt::format("baris {}: nilai kolom \"{}\" tidak dapat dipakai sebagai nama file lampiran ({})",
                         row, p.heading, p.detail);
  }
  // Reached only by a kind outside the enumeration.
  return {};
}

Headings Headings::None(std::string why) {
  Headings h;
  h.missing_ = std::move(why);
  return h;
}

Headings::Headings(std::span<const std::string> cells, std::size_t firstColumn) {
  std::map<std::string, std::vector<std::size_t>> shared;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::string key = HeadingKey(cells[i]);
    if (key.empty()) continue;
    // emplace leaves an existing entry alone, and the cells come left to right, so the leftmost
    // column keeps the heading.
    auto [it, fresh] = columns_.emplace(key, i);
    if (!fresh) {
      auto& cols = shared[key];
      // The column that holds the heading goes in first, at its first repeat. Cells "Nama",
      // "Kota", "nama" give the list 0, 2, so front() is the column in use.
      if (cols.empty()) cols.push_back(it->second);
      cols.push_back(i);
    }
  }
  for (const auto& [key, cols] : shared) {
    std::vector<std::string> letters;
    // ColumnLetters counts from 1, both indexes here from 0: with firstColumn 1, cell 2 is column
    // 4, D.
    for (auto c : cols) letters.push_back(rows::ColumnLetters(static_cast<int>(firstColumn + c + 1)));
    warnings_.push_back(
        fmt::format("Judul kolom \"{}\" dipakai oleh kolom {}; {} memakai kolom {} (yang paling kiri)",
                    cells[cols.front()], fmt::join(letters, ", "), placeholderText(cells[cols.front()]),
                    letters.front()));
  }
}

std::optional<std::size_t> Headings::Find(std::string_view heading) const {
  auto it = columns_.find(HeadingKey(heading));
  if (it == columns_.end()) return std::nullopt;
  return it->second;
}

zindle::Result<MessageTemplate> MessageTemplate::Parse(std::string_view text, const Headings& headings) {
  MessageTemplate t;
  // Copied, as the columns are below, so a parsed template no longer needs the Headings it was
  // read with.
  t.missing_ = headings.Missing();
  std::string literal;
  // Ends the literal gathered so far as one piece. Text on both sides of an escaped "{{{{" gathers
  // in the same literal, so an escape does not split it.
  auto flush = [&] {
    if (!literal.empty()) t.pieces_.push_back(Piece{std::move(literal), false, std::nullopt, std::nullopt});
    literal.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      literal.append(text.substr(i));
      break;
    }
    literal.append(text.substr(i, open - i));
    // Tested before looking for a closing "}}", so "{{{{Nama}}" comes out as the plain text
    // "{{Nama}}".
    if (text.substr(open, 4) == "{{{{") {
      literal += "{{";
      i = open + 4;
      continue;
    }
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return zindle::Error(
          fmt::format("\"{{{{\" tanpa \"}}}}\" penutup: {}; tulis {{{{{{{{ untuk \"{{{{\" biasa",
                      text.substr(open, std::min<std::size_t>(40, text.size() - open))));
    }
    std::string_view inner = text.substr(open + 2, close - open - 2);
    const std::size_t bar = inner.find('|');
    // Only a placeholder with a default takes in extra braces: "{{Nama|{x}}}" has the default
    // "{x}", while "{{Nama}}}" leaves its last brace as literal text.
    if (bar != std::string_view::npos) {
      // A default text may end in "}": the placeholder ends with the last two of a run of braces.
      while (close + 2 < text.size() && text[close + 2] == '}') ++close;
      inner = text.substr(open + 2, close - open - 2);
    }
    const std::string_view name = inner.substr(0, bar);
    // Catches a placeholder left open before another one: in "{{Nama {{Kota}}" the first "}}"
    // would otherwise close a heading called "Nama {{Kota". Only the name is checked, not the
    // default.
    if (name.find("{{") != std::string_view::npos) {
      return zindle::Error(
          fmt::format("\"{{{{\" di dalam {{{{{}}}}}; tulis {{{{{{{{ untuk \"{{{{\" biasa", inner));
    }
    if (blankOnly(name)) {
      return zindle::Error(fmt::format("{{{{{}}}}} tidak menyebut judul kolom", inner));
    }
    // The literal before the placeholder must become a piece first, since Render writes the pieces
    // in list order.
    flush();
    Piece p;
    p.placeholder = true;
    p.text = std::string(trimBlanks(name));
    // "{{Nama|}}" stores an empty default, which differs from none: an empty cell then writes
    // nothing instead of being a problem.
    if (bar != std::string_view::npos) p.fallback = std::string(inner.substr(bar + 1));
    // An unknown heading is no parse error; the column stays unset and Render reports it for the
    // row.
    p.column = headings.Find(name);
    t.pieces_.push_back(std::move(p));
    ++t.placeholders_;
    i = close + 2;
  }
  flush();
  return t;
}

std::optional<FillProblem> MessageTemplate::Render(std::span<const std::string> cells, FillContext context,
                                                   std::string& out) const {
  for (const Piece& p : pieces_) {
    // Literals go out unchanged in every context, so the markup of an HTML body survives; only
    // values are escaped or checked.
    if (!p.placeholder) {
      out += p.text;
      continue;
    }
    // Comes before the column check, because without a heading row no column is set and the
    // problem would read as an unknown heading.
    if (!missing_.empty()) return FillProblem{FillProblem::Kind::NoHeadings, p.text, missing_};
    if (!p.column) return FillProblem{FillProblem::Kind::UnknownHeading, p.text, {}};
    std::string_view value =
        *p.column < cells.size() ? std::string_view(cells[*p.column]) : std::string_view();
    if (blankOnly(value)) {
      if (!p.fallback) return FillProblem{FillProblem::Kind::EmptyCell, p.text, {}};
      // The default goes through the same escaping or file name check below as a cell's value.
      // Neither is parsed again, so "{{" inside one is written as it stands.
      value = *p.fallback;
    }
    switch (context) {
      case FillContext::Text:
        out += value;
        break;
      case FillContext::Html:
        appendHtml(out, value);
        break;
      case FillContext::FileName:
        if (auto fault = fileNameFault(value); !fault.empty()) {
          return FillProblem{FillProblem::Kind::BadFileName, p.text, std::string(fault)};
        }
        out += value;
        break;
    }
  }
  return std::nullopt;
}

TemplateSet::TemplateSet(std::shared_ptr<const Headings> headings) : headings_(std::move(headings)) {
  // Get and GetHeadings dereference the pointer unchecked, so a null one is replaced by headings
  // that report none.
  if (!headings_) headings_ = std::make_shared<const Headings>(Headings::None("tidak ada baris judul"));
}

const zindle::Result<MessageTemplate>& TemplateSet::Get(const std::string& text) {
  auto it = parsed_.find(text);
  // A failed parse is kept like a good one, so a faulty text shared by many rows is read once.
  // References into an unordered_map survive later insertions, so the returned one holds as long
  // as the set does.
  if (it == parsed_.end()) it = parsed_.emplace(text, MessageTemplate::Parse(text, *headings_)).first;
  return it->second;
}

}  // namespace quillmate
