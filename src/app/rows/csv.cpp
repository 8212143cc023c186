#include "app/rows/csv.h"

#include <errno.h>
#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "app/util.h"

namespace quillmate::rows {
namespace {

using zindle::Error;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

struct SepLine {
  char sep;
  std::size_t length;  // the line with its line break
};

// Excel's "sep=;" first line. Only "," and ";" are taken: any other text there is data.
std::optional<SepLine> sepLine(std::string_view t) {
  if (t.size() < 5 || AsciiLower(t[0]) != 's' || AsciiLower(t[1]) != 'e' || AsciiLower(t[2]) != 'p' ||
      t[3] != '=') {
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

// The separator that splits the first kMaxSniffRecords non-empty records alike: a constant number
// of fields, more than one, outside quotes. When both "," and ";" do, the one giving 5 or more
// fields wins (a sheet's five columns), then the one giving more; when neither does, the first
// record decides by its count of each. Either character may start a field here, so a quoted field
// right after a ";" is seen as quoted whichever one turns out to be the separator. Empty lines
// say nothing, so they are passed over.
char detectSeparator(std::string_view t) {
  constexpr std::size_t kMaxSniffRecords = 20;
  struct Counts {
    std::size_t commas = 0, semicolons = 0;
  };
  std::vector<Counts> records;
  enum class S { Start, Unquoted, Quoted, AfterQuote } s = S::Start;
  Counts cur;
  bool recordHasText = false;
  for (char c : t) {
    if (s == S::Quoted) {
      if (c == '"') s = S::AfterQuote;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (recordHasText) {
        records.push_back(cur);
        if (records.size() == kMaxSniffRecords) break;
      }
      cur = {};
      recordHasText = false;
      s = S::Start;
      continue;
    }
    recordHasText = true;
    if (c == ',') {
      ++cur.commas;
      s = S::Start;
    } else if (c == ';') {
      ++cur.semicolons;
      s = S::Start;
    } else if (c == '"') {
      s = s == S::Unquoted ? S::Unquoted : S::Quoted;
    } else {
      s = S::Unquoted;
    }
  }
  if (recordHasText && records.size() < kMaxSniffRecords) records.push_back(cur);
  if (records.empty()) return ',';

  // The fields each record has with this separator, when that is the same for all and above one.
  auto constantFields = [&](std::size_t Counts::*count) -> std::size_t {
    const std::size_t fields = records.front().*count + 1;
    for (const auto& r : records) {
      if (r.*count + 1 != fields) return 0;
    }
    return fields > 1 ? fields : 0;
  };
  const std::size_t commaFields = constantFields(&Counts::commas);
  const std::size_t semicolonFields = constantFields(&Counts::semicolons);
  if (commaFields > 0 && semicolonFields > 0) {
    if ((commaFields >= 5) != (semicolonFields >= 5)) return semicolonFields >= 5 ? ';' : ',';
    return semicolonFields > commaFields ? ';' : ',';
  }
  if (commaFields > 0 || semicolonFields > 0) return semicolonFields > 0 ? ';' : ',';
  return records.front().semicolons > records.front().commas ? ';' : ',';
}

// One line break at t[i] (CRLF, LF or a lone CR): its length.
std::size_t lineBreak(std::string_view t, std::size_t i) {
  return t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1;
}

Error tooLarge(std::size_t line) {
  return Error(fmt::format("Berkas CSV terlalu besar: lebih dari {} sel (baris {})", "2.000.000", line));
}

// Whether `t` is well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isUTF8(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    const auto second = static_cast<unsigned char>(t[i + 1]);
    if (second < lo || second > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// `in` converted from `from` to UTF-8 by iconv; a sequence of `unit` bytes that is no character
// (or is cut off at the end) becomes U+FFFD.
zindle::Result<std::string> toUTF8(std::string_view in, const char* from, std::size_t unit) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Error(fmt::format("Berkas CSV tidak dapat dibaca sebagai {}: {}", from, std::strerror(errno)));
  }
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.resize(in.size() * 3 + 16);  // no character of these encodings takes more
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  while (srcLeft > 0) {
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) {  // not even E2BIG, with the room above
      const int err = errno;
      iconv_close(cd);
      return Error(fmt::format("Berkas CSV tidak dapat dibaca sebagai {}: {}", from, std::strerror(err)));
    }
    const std::size_t skip = std::min(unit, srcLeft);
    src += skip;
    srcLeft -= skip;
    std::memcpy(dst, kReplacement.data(), kReplacement.size());
    dst += kReplacement.size();
    dstLeft -= kReplacement.size();
  }
  iconv_close(cd);
  out.resize(out.size() - dstLeft);
  return out;
}

}  // namespace

zindle::Result<CSVText> DecodeCSV(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) {
    ZTRY(auto text, toUTF8(bytes.substr(2), "UTF-16LE", 2));
    return CSVText{std::move(text), "UTF-16 LE"};
  }
  if (bytes.starts_with("\xFE\xFF")) {
    ZTRY(auto text, toUTF8(bytes.substr(2), "UTF-16BE", 2));
    return CSVText{std::move(text), "UTF-16 BE"};
  }
  // A UTF-8 byte-order mark says what the file is, whatever stray bytes follow; they are kept.
  if (bytes.starts_with("\xEF\xBB\xBF") || isUTF8(bytes)) return CSVText{std::string(bytes), "UTF-8"};
  ZTRY(auto text, toUTF8(bytes, "WINDOWS-1252", 1));
  return CSVText{std::move(text), "Windows-1252"};
}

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
