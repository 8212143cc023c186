#include "app/rows/csv.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace quillmate::rows {
namespace {

using zindle::Error;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

struct SepLine {
  char sep;
  std::size_t length;  // the line with its line break
};

// Excel's "sep=;" first line. Only "," and ";" are taken: any other text there is data.
std::optional<SepLine> sepLine(std::string_view t) {
  if (t.size() < 5 || lower(t[0]) != 's' || lower(t[1]) != 'e' || lower(t[2]) != 'p' || t[3] != '=') {
    return std::nullopt;
  }
  const char sep = t[4];
  if (sep != ',' && sep != ';') return std::nullopt;
  std::size_t n = 5;
  if (n < t.size() && t[n] == '\r') ++n;
  if (n < t.size() && t[n] == '\n') ++n;
  if (n == 5 && n < t.size()) return std::nullopt;  // more text on the line: a record after all
  return SepLine{sep, n};
}

// ";" when the first non-empty record has more of them than "," outside quotes. Either character
// may start a field here, so a quoted field right after a ";" is seen as quoted whichever one
// turns out to be the separator. An empty line says nothing, so it is passed over.
char detectSeparator(std::string_view t) {
  enum class S { Start, Unquoted, Quoted, AfterQuote } s = S::Start;
  std::size_t commas = 0, semicolons = 0;
  bool recordHasText = false;
  for (char c : t) {
    if (s == S::Quoted) {
      if (c == '"') s = S::AfterQuote;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (recordHasText) break;
      continue;
    }
    recordHasText = true;
    if (c == ',') {
      ++commas;
      s = S::Start;
    } else if (c == ';') {
      ++semicolons;
      s = S::Start;
    } else if (c == '"') {
      s = s == S::Unquoted ? S::Unquoted : S::Quoted;
    } else {
      s = S::Unquoted;
    }
  }
  return semicolons > commas ? ';' : ',';
}

// One line break at t[i] (CRLF, LF or a lone CR): its length.
std::size_t lineBreak(std::string_view t, std::size_t i) {
  return t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1;
}

Error tooLarge(std::size_t line) {
  return Error(fmt::format("Berkas CSV terlalu besar: lebih dari {} sel (baris {})", "2.000.000", line));
}

}  // namespace

zindle::Result<std::vector<std::vector<std::string>>> ParseCSV(std::string_view text) {
  static_assert(kMaxCSVCells == 2'000'000, "the error text spells the limit out");
  if (text.find('\0') != std::string_view::npos)
    return Error("Berkas ini bukan berkas CSV (berisi data biner)");
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());

  // Lines of the file as a text editor numbers them, for the errors.
  std::size_t line = 1;
  char sep = ',';
  if (auto s = sepLine(text)) {
    sep = s->sep;
    text.remove_prefix(s->length);
    line = 2;
  } else {
    sep = detectSeparator(text);
  }

  // Unquoted also covers text after a closing quote, where a quote is an ordinary character too.
  enum class State { FieldStart, Unquoted, Quoted, AfterQuote } state = State::FieldStart;
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  std::size_t cells = 0;
  std::size_t quoteLine = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;

  while (i < n) {
    const char c = text[i];
    if (state == State::Quoted) {
      if (c == '"') {
        state = State::AfterQuote;
        ++i;
        continue;
      }
      std::size_t j = i;
      for (; j < n && text[j] != '"'; ++j) {
        if (text[j] == '\n' || (text[j] == '\r' && (j + 1 == n || text[j + 1] != '\n'))) ++line;
      }
      field.append(text, i, j - i);
      i = j;
      continue;
    }
    if (c == sep) {
      record.push_back(std::move(field));
      field.clear();
      if (++cells > kMaxCSVCells) return tooLarge(line);
      state = State::FieldStart;
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      // A line with nothing on it is a record without fields; "a," ends with an empty field.
      // Either way the line costs one cell more.
      if (state != State::FieldStart || !record.empty()) {
        record.push_back(std::move(field));
        field.clear();
      }
      if (++cells > kMaxCSVCells) return tooLarge(line);
      records.push_back(std::move(record));
      record.clear();
      state = State::FieldStart;
      i += lineBreak(text, i);
      ++line;
      continue;
    }
    if (c == '"' && state == State::FieldStart) {
      state = State::Quoted;
      quoteLine = line;
      ++i;
      continue;
    }
    if (c == '"' && state == State::AfterQuote) {  // a doubled quote
      field.push_back('"');
      state = State::Quoted;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && text[j] != sep && text[j] != '\r' && text[j] != '\n') ++j;
    field.append(text, i, j - i);
    state = State::Unquoted;
    i = j;
  }

  switch (state) {
    case State::Quoted:
      return Error(fmt::format("Berkas CSV rusak: tanda kutip pada baris {} tidak ditutup", quoteLine));
    case State::FieldStart:
      if (record.empty()) break;  // the file ends with a line break, or is empty
      [[fallthrough]];
    case State::Unquoted:
    case State::AfterQuote:
      record.push_back(std::move(field));
      if (++cells > kMaxCSVCells) return tooLarge(line);
      records.push_back(std::move(record));
      break;
  }
  return records;
}

}  // namespace quillmate::rows
