/*
 * Reads one sheet of an in-memory .xlsx workbook into rows of JSON values, cut to a cell range.
 * ReadXLSX opens the zip through Archive, follows the relationships from the package to the
 * workbook and on to the sheet, shared strings and styles, and streams each part it reads through
 * a subclass of XmlReader. Strings and styles have to be loaded before the sheet, because
 * SheetReader turns a cell into its final value as soon as the cell closes. The kept cells are
 * then sorted and laid out as a grid, with size limits checked along the way.
 */
#include "app/rows/xlsx.h"

#include <expat.h>
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/rows/numfmt.h"
#include "app/util.h"

namespace quillmate::rows {
namespace {

using zindle::Error;
using zindle::Result;
using zindle::Status;

// Expat puts this character between a namespace URI and the local name. XML 1.0 does not allow
// U+0001 in a document, so localName can cut at it without hitting part of a name.
constexpr char kNsSep = '\x01';

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  auto sep = n.rfind(kNsSep);
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

// Expat passes names and values in turn, ended by a null name, hence the step of two. The
// namespace is ignored, so "id" finds r:id. The returned text belongs to expat and must be copied
// before the handler returns.
const char* attr(const XML_Char** atts, std::string_view local) {
  for (; atts[0] != nullptr; atts += 2) {
    if (localName(atts[0]) == local) return atts[1];
  }
  return nullptr;
}

std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The whole trimmed text has to be one number that fits Int: "12abc", "" and an overflowing value
// all give nothing. from_chars accepts no plus sign, and no minus sign for an unsigned Int.
template <class Int>
std::optional<Int> parseInt(std::string_view s) {
  s = trimSpace(s);
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string cellName(int col, int row) { return fmt::format("{}{}", ColumnLetters(col), row); }

// Expects a code point that is no surrogate; unescapeText joins pairs and keeps lone halves as
// text before calling this. Each following byte carries six bits, so 0xE9 becomes C3 A9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code unit of an "_xHHHH_" escape at the start of `s`.
std::optional<std::uint32_t> escapeAt(std::string_view s) {
  if (s.size() < 7 || s[0] != '_' || s[1] != 'x' || s[6] != '_') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data() + 2, s.data() + 6, v, 16);
  // from_chars stops at the first character that is no hex digit, so the end check demands all
  // four: "_x00G1_" stays plain text.
  if (ec != std::errc() || end != s.data() + 6) return std::nullopt;
  return v;
}

// Excel writes characters XML cannot hold (a carriage return, control characters) and a literal
// "_x" as "_xHHHH_" escapes of UTF-16 code units; "_x005F_" is the underscore itself.
std::string unescapeText(std::string_view s) {
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  // An escape is stepped over whole and its result is not scanned again, so "_x005F_x0041_" gives
  // the literal text "_x0041_" and not "_A".
  for (std::size_t i = 0; i < s.size();) {
    auto unit = escapeAt(s.substr(i));
    if (!unit) {
      out.push_back(s[i++]);
      continue;
    }
    std::uint32_t cp = *unit;
    std::size_t used = 7;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A character past U+FFFF takes two escapes in a row: "_xD83D__xDE00_" gives 0x10000 + (0x3D
      // << 10) + 0x200 = 0x1F600 and uses up 14 characters. The substr stays in bounds because the
      // match at i proves that seven characters are there.
      auto low = escapeAt(s.substr(i + 7));
      if (!low || *low < 0xDC00 || *low > 0xDFFF) {  // half a pair is no character: keep the text
        out.append(s.substr(i, 7));
        i += 7;
        continue;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      // A low half with no high half before it has no UTF-8 form either, so its escape is kept as
      // text.
      used = 14;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out.append(s.substr(i, 7));
      i += 7;
      continue;
    }
    appendUtf8(out, cp);
    i += used;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Date and time formats

enum class TimeKind { None, Date, DateTime, Time, Elapsed };

// Setting bit 0x20 folds ASCII letters to lower case and leaves "/" alone, which is all the
// prefixes used here need.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if ((s[i] | 0x20) != (prefix[i] | 0x20)) return false;
  }
  return true;
}

// What a number format code shows of a date. Only the first section counts (the one for positive
// numbers); quoted text, escaped characters and [colour]/[$locale] brackets are no date parts. An
// "m" is minutes right after an hour or right before seconds, and months otherwise.
TimeKind classifyFormat(std::string_view code) {
  bool date = false, time = false, elapsed = false;
  char last = 0;  // the last of y, m (as month: 'M'), d, h, s seen
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    // Each of these takes the next character as its argument, so that one is skipped too;
    // otherwise the d in "\d" would count as a day.
    if (c == '\\' || c == '_' || c == '*') {
      ++i;
      continue;
    }
    if (c == '[') {
      auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string_view inside = code.substr(i + 1, close - i - 1);
      // Brackets with nothing but h, m and s letters, such as [h] or [mm], show running totals. A
      // colour such as [Red] holds other letters and is passed over.
      if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos) {
        time = elapsed = true;
        last = static_cast<char>(inside[0] | 0x20);
      }
      i = close;
      continue;
    }
    if (startsWithNoCase(code.substr(i), "general")) {
      i += 6;
      continue;
    }
    // Taken as a whole so that its m is not read as a month or minutes. The skip is one short of
    // the five characters because the loop adds the last step.
    if (startsWithNoCase(code.substr(i), "am/pm")) {
      time = true;
      i += 4;
      continue;
    }
    if (startsWithNoCase(code.substr(i), "a/p")) {
      time = true;
      i += 2;
      continue;
    }
    switch (c | 0x20) {
      case 'y':
      case 'd':
        date = true;
        last = static_cast<char>(c | 0x20);
        break;
      case 'h':
        time = true;
        last = 'h';
        break;
      case 's':
        time = true;
        last = 's';
        break;
      // The whole run of m is decided at once. In "m/d/yy h:mm" the first run has d after it and
      // is a month, and the second follows h and is minutes. In "mm:ss" nothing comes before, but
      // the s ahead makes it minutes.
      case 'm': {
        std::size_t j = i;
        while (j < code.size() && (code[j] | 0x20) == 'm') ++j;
        // The next date letter after this run, past separators and digits.
        std::size_t k = j;
        while (k < code.size() &&
               std::string_view("ydhs").find(static_cast<char>(code[k] | 0x20)) == std::string_view::npos) {
          // Letters beyond a section end, a quote or a bracket may be no date parts, so the look
          // ahead stops there.
          if (code[k] == ';' || code[k] == '"' || code[k] == '[') break;
          ++k;
        }
        const bool secondsNext = k < code.size() && (code[k] | 0x20) == 's';
        if (last == 'h' || secondsNext) {
          time = true;
          last = 'm';
        } else {
          date = true;
          last = 'M';
        }
        i = j - 1;
        break;
      }
      default:
        break;
    }
  }
  // A date part outweighs a running total: a code with both counts as DateTime.
  if (date && time) return TimeKind::DateTime;
  if (date) return TimeKind::Date;
  if (time) return elapsed ? TimeKind::Elapsed : TimeKind::Time;
  return TimeKind::None;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  // Moves the base to 0000-03-01. With years that start in March the leap day comes last, and the
  // calendar repeats every 400 years, or 146,097 days. Day 0 becomes 719468, which is day 135080
  // of era 4.
  z += 719468;
  // C++ division rounds towards zero; the correction makes it round down for negative days, so doe
  // stays within 0 to 146096.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year of the era, 0 to 399. For day
  // 135080 that is (135080 - 92 + 3 - 0) / 365 = 369, so y is 1969 for now.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March as 0, using the 153 days that each five months from March make up. In
  // the example doy is 306, so mp is 10 and d is 306 - 306 + 1 = 1: January 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, which turns 1969 into 1970 in the
  // example.
  if (m <= 2) ++y;
}

// The text a spreadsheet shows for serial `v` in a format of kind `kind`, in ISO order; nothing
// when no date can show it (negative, beyond 9999-12-31).
std::optional<std::string> renderDate(double v, TimeKind kind, bool date1904) {
  if (!std::isfinite(v) || v < 0 || v >= 2958466.0) return std::nullopt;
  auto days = static_cast<long long>(std::floor(v));
  // The fraction of the day in whole seconds, rounded because most times have no exact binary
  // fraction: 0.75 gives 64800, shown as 18:00:00.
  auto secs = static_cast<long long>(std::llround((v - static_cast<double>(days)) * 86400.0));
  // A time less than half a second before midnight rounds to 86400 and would show as 24:00:00, so
  // it moves on to the next day. A plain date shows no clock and keeps the day its serial lies in.
  if (kind != TimeKind::Date && secs >= 86400) {
    ++days;
    secs -= 86400;
  }
  const std::string clock = fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (kind == TimeKind::Time) return clock;
  // Whole days count as hours here: serial 1.5 shows 36:00:00, where Time shows 12:00:00.
  if (kind == TimeKind::Elapsed)
    return fmt::format("{:02}:{:02}:{:02}", days * 24 + secs / 3600, secs / 60 % 60, secs % 60);

  std::string day;
  if (!date1904 && days == 60) {
    day = "1900-02-29";  // the leap day Excel counts although 1900 had none
  } else if (!date1904 && days == 0) {
    day = "1900-01-00";  // what Excel shows for serial 0
  } else {
    // Serial 1 is 1900-01-01 (1904-01-02 in the 1904 system); past the false leap day the
    // 1900 count is one ahead.
    long long fromEpoch = date1904 ? days - 24107 : days - (days < 60 ? 25568 : 25569);
    long long y;
    unsigned m, d;
    // The count joins up across the false leap day: serial 59 gives day -25509, which is
    // 1900-02-28, and serial 61 gives -25508, which is 1900-03-01.
    civilFromDays(fromEpoch, y, m, d);
    day = fmt::format("{:04}-{:02}-{:02}", y, m, d);
  }
  if (kind == TimeKind::Date) return day;
  return day + " " + clock;
}

// What a cell's style makes of a number: a date, a truth value, the text of a number format, or
// (none of these) the number as General shows it.
struct CellFormat {
  TimeKind time = TimeKind::None;
  bool boolean = false;
  // Also empty when Compile gives nothing for the code, in which case the number is shown as
  // General.
  std::optional<NumberFormat> number;
};

// ---------------------------------------------------------------------------------------------
// Streaming XML

// One part read through expat as it is unpacked. Subclasses see elements by local name, so
// prefixes and the two OOXML namespace families (transitional, strict) do not matter.
class XmlReader {
 public:
  explicit XmlReader(std::string part) : part_(std::move(part)), p_(XML_ParserCreateNS(nullptr, kNsSep)) {
    // A constructor can return no status, so a parser that could not be created is reported by the
    // first Feed.
    if (p_ == nullptr) return;
    XML_SetUserData(p_, this);
    // No DTD is ever read: entities are how a few bytes of XML become gigabytes of text.
    XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetStartDoctypeDeclHandler(p_, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                          int) {
      auto* r = static_cast<XmlReader*>(self);
      r->Fail(Error(fmt::format(
          "Berkas Excel ditolak: bagian \"{}\" memuat DOCTYPE, yang tidak dipakai berkas Excel", r->part_)));
    });
    XML_SetElementHandler(
        p_,
        [](void* self, const XML_Char* name, const XML_Char** atts) {
          static_cast<XmlReader*>(self)->Start(localName(name), atts);
        },
        [](void* self, const XML_Char* name) { static_cast<XmlReader*>(self)->End(localName(name)); });
    // Expat may hand over one text in several pieces, for example where a buffer ends, so each
    // piece is appended. Without a target the text is dropped.
    XML_SetCharacterDataHandler(p_, [](void* self, const XML_Char* s, int len) {
      auto* r = static_cast<XmlReader*>(self);
      if (r->text_ != nullptr) r->text_->append(s, static_cast<std::size_t>(len));
    });
  }
  virtual ~XmlReader() {
    if (p_ != nullptr) XML_ParserFree(p_);
  }
  // Expat holds a pointer to this object for the handlers and the destructor frees the parser, so
  // a copy would call back into the wrong object and free the parser twice.
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  const std::string& Part() const { return part_; }

  // Takes the next piece of the part; a piece may end in the middle of a tag. With last set, expat
  // reports elements that are still open. The size has to fit an int.
  Status Feed(const char* data, std::size_t size, bool last) {
    if (p_ == nullptr) return Error("Tidak cukup memori untuk membaca berkas Excel");
    if (XML_Parse(p_, data, static_cast<int>(size), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      // Fail stops the parser, which makes XML_Parse return an error as well. The stored error
      // names the real cause, so it goes first.
      if (failure_) return *failure_;
      return Error(fmt::format("Berkas Excel rusak: XML bagian \"{}\" tidak valid di baris {} ({})", part_,
                               XML_GetCurrentLineNumber(p_), XML_ErrorString(XML_GetErrorCode(p_))));
    }
    return {};
  }

 protected:
  virtual void Start(std::string_view name, const XML_Char** atts) = 0;
  virtual void End(std::string_view name) = 0;

  // Character data goes to `target` until Capture(nullptr).
  void Capture(std::string* target) { text_ = target; }

  // Meant to be called from inside a handler; the first error is the one kept. Expat may still
  // deliver a few callbacks after the stop, which is why capturing ends here and SheetReader
  // checks Failed first.
  void Fail(Error e) {
    if (!failure_) failure_ = std::move(e);
    text_ = nullptr;
    XML_StopParser(p_, XML_FALSE);
  }
  bool Failed() const { return failure_.has_value(); }

 private:
  std::string part_;
  XML_Parser p_;
  std::string* text_ = nullptr;
  std::optional<Error> failure_;
};

// A .rels part: relationship id → target and type.
class RelsReader : public XmlReader {
 public:
  using XmlReader::XmlReader;
  struct Rel {
    std::string type, target;
    bool external = false;
  };
  std::map<std::string, Rel, std::less<>> rels;

 protected:
  void Start(std::string_view name, const XML_Char** atts) override {
    if (name != "Relationship") return;
    const char* id = attr(atts, "Id");
    const char* target = attr(atts, "Target");
    // A relationship without an id or a target cannot be followed and is left out.
    if (id == nullptr || target == nullptr) return;
    const char* type = attr(atts, "Type");
    const char* mode = attr(atts, "TargetMode");
    rels[id] = Rel{type ? type : "", target, mode != nullptr && std::string_view(mode) == "External"};
  }
  void End(std::string_view) override {}
};

// Keeps the sheets in workbook order, since the first one is the default when the range names
// none.
class WorkbookReader : public XmlReader {
 public:
  using XmlReader::XmlReader;
  struct Sheet {
    std::string name, relId;
  };
  std::vector<Sheet> sheets;
  bool date1904 = false;

 protected:
  void Start(std::string_view name, const XML_Char** atts) override {
    if (name == "sheet") {
      const char* n = attr(atts, "name");
      // This is r:id, the key into the workbook's relationships. The sheetId attribute has another
      // local name and does not match.
      const char* id = attr(atts, "id");
      if (n != nullptr && id != nullptr) sheets.push_back({n, id});
    } else if (name == "workbookPr") {
      const char* v = attr(atts, "date1904");
      date1904 = v != nullptr && (std::string_view(v) == "1" || std::string_view(v) == "true");
    }
  }
  void End(std::string_view) override {}
};

// Cells refer to these texts by position, so each <si> adds one entry even when it is empty;
// leaving one out would shift the texts after it.
class SharedStringsReader : public XmlReader {
 public:
  SharedStringsReader(std::string part, std::size_t maxStrings)
      : XmlReader(std::move(part)), maxStrings_(maxStrings) {}
  std::vector<std::string> strings;

 protected:
  // A shared text is its plain <t> or the <t> of its rich-text runs; <rPh> holds a reading aid
  // for East Asian text that the cell does not show.
  void Start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      inItem_ = true;
      cur_.clear();
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && inItem_ && phonetic_ == 0) {
      // The runs of a rich text all append to cur_, and the joined text is unescaped once when the
      // item ends.
      Capture(&cur_);
    }
  }
  void End(std::string_view name) override {
    if (name == "t") {
      Capture(nullptr);
    } else if (name == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (name == "si" && inItem_) {
      inItem_ = false;
      // Checked before the push, so the list does not grow past maxStrings_.
      if (strings.size() >= maxStrings_) {
        return Fail(
            Error(fmt::format("Berkas Excel terlalu besar: lebih dari {} teks bersama", maxStrings_)));
      }
      strings.push_back(unescapeText(cur_));
    }
  }

 private:
  std::size_t maxStrings_;
  bool inItem_ = false;
  int phonetic_ = 0;
  std::string cur_;
};

// Collects the file's own format codes and the list of cell styles while parsing; Resolve joins
// the two. Call Resolve after the whole part has been read, so that the order of elements in the
// file does not matter.
class StylesReader : public XmlReader {
 public:
  using XmlReader::XmlReader;
  // Per cell style (the s attribute of a cell), how its number format shows a number.
  std::vector<CellFormat> Resolve() const {
    std::vector<CellFormat> styles;
    styles.reserve(xfFormats_.size());
    for (int id : xfFormats_) {
      auto custom = custom_.find(id);
      // A code the file defines for an id goes before the built-in one.
      const std::string_view code = custom != custom_.end() ? custom->second : BuiltinNumberFormat(id);
      CellFormat f{classifyFormat(code), NumberFormat::IsBoolean(code), std::nullopt};
      // Compile leaves telling dates apart to its caller, so it only gets codes that are neither
      // dates nor truth values.
      if (f.time == TimeKind::None && !f.boolean) f.number = NumberFormat::Compile(code);
      styles.push_back(std::move(f));
    }
    return styles;
  }

 protected:
  void Start(std::string_view name, const XML_Char** atts) override {
    if (name == "numFmt") {
      const char* id = attr(atts, "numFmtId");
      const char* code = attr(atts, "formatCode");
      if (id == nullptr || code == nullptr) return;
      if (auto n = parseInt<int>(id)) custom_[*n] = code;
    } else if (name == "cellXfs") {
      // A styles part also has xf records under cellStyleXfs. The s attribute of a cell counts
      // those in cellXfs, so the others must not get into the list.
      inCellXfs_ = true;
    } else if (name == "xf" && inCellXfs_) {
      const char* id = attr(atts, "numFmtId");
      // An xf with a missing or unreadable id still takes its place, with format 0, so the indexes
      // after it stay right.
      xfFormats_.push_back(id != nullptr ? parseInt<int>(id).value_or(0) : 0);
    }
  }
  void End(std::string_view name) override {
    if (name == "cellXfs") inCellXfs_ = false;
  }

 private:
  std::map<int, std::string> custom_;
  std::vector<int> xfFormats_;
  bool inCellXfs_ = false;
};

// Positions are 1-based and count from the corner of the sheet, not of the range.
struct Cell {
  int row, col;
  Json value;
};

// Borrows what ReadXLSX holds. SheetReader in turn keeps only a reference to this struct, so the
// struct and everything it refers to must outlive the reader.
struct SheetContext {
  const CellRange& range;
  const XlsxLimits& limits;
  const std::vector<std::string>& strings;
  const std::vector<CellFormat>& styles;
  bool date1904;
};

// Walks sheetData with a running row and column. Start gathers the raw text of a cell and End
// passes it to endCell, which checks the range, converts the value and applies the limits. Formula
// text is not captured, so a formula cell gives the result stored with it.
class SheetReader : public XmlReader {
 public:
  SheetReader(std::string part, const SheetContext& ctx) : XmlReader(std::move(part)), ctx_(ctx) {}
  // The filled cells of the range, in file order.
  std::vector<Cell> cells;

 protected:
  void Start(std::string_view name, const XML_Char** atts) override {
    if (Failed()) return;
    if (name == "sheetData") {
      inData_ = true;
    } else if (!inData_) {
      return;
    } else if (name == "row") {
      const char* r = attr(atts, "r");
      if (r != nullptr) {
        auto n = parseInt<int>(r);
        if (!n || *n < 1 || *n > kMaxRows)
          return Fail(corrupt(fmt::format("nomor baris \"{}\" tidak valid", r)));
        row_ = *n;
      } else {
        // A row without a number follows the one before it: after row 5 comes row 6, and the first
        // row is 1 because row_ starts at 0.
        ++row_;
        if (row_ > kMaxRows) return Fail(corrupt("lebih dari 1048576 baris"));
      }
      col_ = 0;
    } else if (name == "c") {
      startCell(atts);
    } else if (inCell_ && name == "v") {
      hasV_ = true;
      Capture(&v_);
    } else if (inCell_ && name == "is") {
      inInline_ = true;
      hasInline_ = true;
    } else if (inInline_ && name == "rPh") {
      // Text inside a reading aid is not captured, the same rule SharedStringsReader follows.
      ++phonetic_;
    } else if (inInline_ && name == "t" && phonetic_ == 0) {
      Capture(&inline_);
    }
  }

  void End(std::string_view name) override {
    if (Failed()) return;
    if (name == "sheetData") {
      inData_ = false;
    } else if (name == "v" || name == "t") {
      Capture(nullptr);
    } else if (name == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (name == "is") {
      inInline_ = false;
    } else if (name == "c" && inCell_) {
      inCell_ = false;
      endCell();
    }
  }

 private:
  Error corrupt(std::string_view what) const {
    return Error(fmt::format("Berkas Excel rusak: {} di bagian \"{}\"", what, Part()));
  }
  Error cellError(std::string_view what) const {
    return Error(fmt::format("Berkas Excel rusak: sel {} {}", cellName(col_, row_), what));
  }

  // Sets position, type and style and clears what the previous cell left behind. A reference such
  // as "B3" sets both column and row, and later cells without one count on from there.
  void startCell(const XML_Char** atts) {
    if (const char* r = attr(atts, "r")) {
      std::string_view ref(r);
      std::size_t i = 0;
      while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) ++i;
      const int col = ColumnNumber(ref.substr(0, i));
      auto row = parseInt<int>(ref.substr(i));
      // Column 0 covers both missing letters and columns past XFD, so "3", "$B$3" and "XFE1" all
      // fail here.
      if (col == 0 || !row || *row < 1 || *row > kMaxRows) {
        return Fail(corrupt(fmt::format("referensi sel \"{}\" tidak valid", ref)));
      }
      col_ = col;
      row_ = *row;
    } else {
      if (row_ == 0) return Fail(corrupt("sel tanpa baris"));
      if (++col_ > kMaxColumns) return Fail(corrupt("lebih dari 16384 kolom"));
    }
    const char* t = attr(atts, "t");
    // A cell without a type is a number.
    type_ = t != nullptr ? t : "n";
    style_ = 0;
    // A style index that cannot be read counts as style 0.
    if (const char* s = attr(atts, "s")) style_ = parseInt<std::size_t>(s).value_or(0);
    inCell_ = true;
    hasV_ = hasInline_ = inInline_ = false;
    phonetic_ = 0;
    v_.clear();
    inline_.clear();
  }

  // A last row or column of 0 is open: for "A2:E", C700 lies inside and F2 outside.
  bool inRange() const {
    const CellRange& r = ctx_.range;
    return row_ >= r.firstRow && (r.lastRow == 0 || row_ <= r.lastRow) && col_ >= r.firstCol &&
           (r.lastCol == 0 || col_ <= r.lastCol);
  }

  void endCell() {
    // Cells outside the range are not even looked at: a broken cell there is none of our business.
    if (!inRange()) return;
    auto value = cellValue();
    if (!value) return Fail(std::move(value.error()));
    // Blank cells are not stored; ReadXLSX fills the gaps itself when it lays out the grid.
    if (IsEmptyCell(*value)) return;
    if (value->is_string()) {
      // Counted per cell and not per shared string, because a long text used by many cells is
      // copied into each of them.
      textBytes_ += value->get_ref<const std::string&>().size();
      if (textBytes_ > ctx_.limits.maxTextBytes) {
        return Fail(Error(fmt::format("Berkas Excel terlalu besar: teks sel lebih dari {} MiB",
                                      ctx_.limits.maxTextBytes >> 20)));
      }
    }
    if (cells.size() >= ctx_.limits.maxCells) {
      return Fail(Error(fmt::format("Berkas Excel terlalu besar: lebih dari {} sel", ctx_.limits.maxCells)));
    }
    cells.push_back({row_, col_, std::move(*value)});
  }

  Result<Json> number(std::string_view text) const {
    text = trimSpace(text);
    if (text.empty()) return Json();
    // Needed because from_chars does not accept a leading plus sign.
    if (text.front() == '+') text.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars also reads words such as "inf" and "nan", which have no JSON number; isfinite
    // turns them into an error.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
      return cellError(fmt::format("berisi angka \"{}\" yang tidak valid", text));
    }
    // A style index past the list, as in a workbook without a styles part, leaves the number as
    // General.
    if (style_ < ctx_.styles.size()) {
      const CellFormat& f = ctx_.styles[style_];
      if (f.time != TimeKind::None) {
        // A serial that no date can show, such as -1, drops out of this branch and comes back as a
        // plain number.
        if (auto shown = renderDate(v, f.time, ctx_.date1904)) return Json(std::move(*shown));
      } else if (f.boolean) {
        return Json(v != 0);
      } else if (f.number) {
        return Json(f.number->Render(v));
      }
    }
    // Excel saves the double it computed ("0.30000000000000004") and shows 15 digits ("0.3").
    const std::string shown = fmt::format("{:.15g}", v);
    std::from_chars(shown.data(), shown.data() + shown.size(), v);
    // Whole numbers up to 2^53 become JSON integers, so 5 is written as 5 and not 5.0. Up to that
    // size a double holds each whole number exactly; larger ones stay doubles.
    if (std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) {
      return Json(static_cast<std::int64_t>(v));
    }
    return Json(v);
  }

  // Picks the JSON value by cell type. Null stands for a blank cell, which endCell drops, while an
  // error ends the reading of the whole sheet.
  Result<Json> cellValue() const {
    const std::string_view t = type_;
    if (t == "s") {
      if (!hasV_ || trimSpace(v_).empty()) return Json();
      auto idx = parseInt<std::size_t>(v_);
      // Indexes start at 0, so with three texts 0 to 2 are valid. A negative index already fails
      // in parseInt because the type is unsigned.
      if (!idx || *idx >= ctx_.strings.size()) {
        return cellError(fmt::format("menunjuk teks bersama nomor {}, padahal berkas hanya memuat {} teks",
                                     trimSpace(v_), ctx_.strings.size()));
      }
      return Json(ctx_.strings[*idx]);
    }
    // The text is taken from <is>, or from <v> when the cell has no <is>.
    if (t == "inlineStr") return Json(unescapeText(hasInline_ ? inline_ : v_));
    if (t == "str") return Json(unescapeText(v_));
    // Error values such as #N/A and dates stored as text are passed on as written, without
    // applying the cell's number format.
    if (t == "e" || t == "d") return Json(std::string(trimSpace(v_)));
    if (t == "b") {
      const std::string_view v = trimSpace(v_);
      if (v.empty()) return Json();
      if (v == "1" || v == "true") return Json(true);
      if (v == "0" || v == "false") return Json(false);
      return cellError(fmt::format("berisi nilai benar/salah \"{}\" yang tidak valid", v));
    }
    if (t == "n") return number(v_);
    return cellError(fmt::format("bertipe \"{}\" yang tidak dikenal", t));
  }

  const SheetContext& ctx_;
  bool inData_ = false, inCell_ = false, inInline_ = false, hasV_ = false, hasInline_ = false;
  int phonetic_ = 0;
  int row_ = 0, col_ = 0;
  std::string type_;
  std::size_t style_ = 0;
  std::string v_, inline_;
  std::uint64_t textBytes_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The zip archive

class Archive {
 public:
  // libzip reads straight from the bytes of `file` (the 0 tells it not to free them), so they must
  // outlive the Archive.
  static Result<Archive> Open(zindle::ByteView file, const XlsxLimits& limits) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(file.data(), file.size(), 0, &err);
    if (src == nullptr) {
      zip_error_fini(&err);
      return Error("Tidak cukup memori untuk membaca berkas Excel");
    }
    // On success the archive takes over src. On failure src still belongs to this function and has
    // to be freed below.
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    if (z == nullptr) {
      zip_source_free(src);
      // A zip's first entry is there but its directory, written last, is not: a file cut short.
      constexpr std::string_view kLocalHeader = "PK\x03\x04";
      if (zindle::AsChars(file).starts_with(kLocalHeader)) {
        return Error::WithCause(std::string(ErrXLSXDamaged.Message()) +
                                    ", mungkin belum selesai diunduh atau disalin: unduh atau salin ulang "
                                    "berkasnya, lalu coba lagi",
                                ErrXLSXDamaged);
      }
      return ErrNotXLSX;
    }
    return Archive(z, limits);
  }

  // Uses the same case-insensitive lookup as Read, so both agree on which parts exist.
  bool Has(const std::string& name) const {
    return zip_name_locate(z_.get(), name.c_str(), ZIP_FL_NOCASE) >= 0;
  }

  // Streams the part `name` into `reader`, never unpacking more than the limit.
  Status Read(const std::string& name, XmlReader& reader) const {
    const zip_int64_t idx = zip_name_locate(z_.get(), name.c_str(), ZIP_FL_NOCASE);
    if (idx < 0) return Error(fmt::format("Berkas Excel rusak: bagian \"{}\" tidak ada", name));
    const auto index = static_cast<zip_uint64_t>(idx);
    const Error tooBig(
        fmt::format("Berkas Excel terlalu besar: bagian \"{}\" lebih dari {} MiB setelah dibuka", name,
                    limits_.maxPartBytes >> 20));
    zip_stat_t st;
    zip_stat_init(&st);
    // Refuses by the declared size before anything is unpacked; a part of exactly maxPartBytes
    // passes.
    if (zip_stat_index(z_.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
        st.size > limits_.maxPartBytes) {
      return tooBig;
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(z_.get(), index, 0), &zip_fclose);
    if (!f) {
      return damaged(fmt::format("bagian \"{}\" tidak dapat dibuka ({})", name, zip_strerror(z_.get())));
    }
    // NB: the declared size is the file's word only; what is actually unpacked is counted too.
    std::array<char, 64 * 1024> buf;
    std::uint64_t total = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
      if (n < 0) {
        return damaged(
            fmt::format("bagian \"{}\" tidak dapat dibaca ({})", name, zip_file_strerror(f.get())));
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // Tested before Feed, so the parser gets no byte beyond the limit.
      if (total > limits_.maxPartBytes) return tooBig;
      ZTRY_STATUS(reader.Feed(buf.data(), static_cast<std::size_t>(n), false));
    }
    // The empty last piece tells expat that the document is over, so XML that breaks off in the
    // middle of an element is reported and not taken as complete.
    return reader.Feed("", 0, true);
  }

 private:
  static Error damaged(std::string_view what) {
    return Error::WithCause(fmt::format("{}: {}", ErrXLSXDamaged.Message(), what), ErrXLSXDamaged);
  }
  struct Discard {
    // Closes the archive without writing anything back.
    void operator()(zip_t* z) const { zip_discard(z); }
  };
  Archive(zip_t* z, const XlsxLimits& limits) : z_(z), limits_(limits) {}
  std::unique_ptr<zip_t, Discard> z_;
  XlsxLimits limits_;
};

// The part a relationship target names, from the folder of the part that holds the relationship.
std::string resolvePart(std::string_view base, std::string_view target) {
  std::string path;
  // A leading slash counts from the root of the package; otherwise base goes in front and must be
  // empty or end in a slash. From "xl/", both "worksheets/sheet1.xml" and
  // "/xl/worksheets/sheet1.xml" give "xl/worksheets/sheet1.xml".
  if (!target.empty() && target.front() == '/') {
    path = std::string(target.substr(1));
  } else {
    path = std::string(base) + std::string(target);
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string seg = path.substr(start, slash - start);
    if (seg == "..") {
      // A ".." at the root has nothing left to remove and is dropped, so the result does not climb
      // out of the package.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Keeps the trailing slash that resolvePart relies on: "xl/workbook.xml" gives "xl/", and a part
// at the root gives "".
std::string folderOf(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// Compares relationship types, whose strict and transitional forms differ at the start but share
// the last segment. The slash in the suffix makes the whole segment count.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Row 0 and column 0 of the result are the first row and column of the range, not of the sheet. A
// range without filled cells gives no rows at all.
Result<std::vector<std::vector<Json>>> ReadXLSX(zindle::ByteView file, const CellRange& range,
                                                const XlsxLimits& limits, MissingSheet missingSheet) {
  // Excel keeps a workbook with a password as an OLE compound file holding the encrypted package,
  // which is also what an old .xls workbook is.
  constexpr std::string_view kOLE = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  if (zindle::AsChars(file).starts_with(kOLE)) {
    // A compound file stores its stream names in UTF-16 with the low byte first, so each ASCII
    // letter is followed by a zero byte.
    static const std::string kEncryptedStream = [] {
      std::string name;
      for (char c : std::string_view("EncryptedPackage")) name += {c, '\0'};
      return name;
    }();
    if (zindle::AsChars(file).find(kEncryptedStream) != std::string_view::npos) return ErrXLSXPassword;
    return Error(
        "Berkas ini berkas Excel lama (.xls), bukan .xlsx: buka di Excel, simpan sebagai Buku Kerja Excel "
        "(.xlsx), lalu coba lagi");
  }
  ZTRY(auto zip, Archive::Open(file, limits));
  auto missing = [](std::string_view part) {
    return Error::WithCause(fmt::format("{}: bagian \"{}\" tidak ada", ErrNotXLSX.Message(), part),
                            ErrNotXLSX);
  };

  // The package names its workbook; files from every program we know put it at xl/workbook.xml.
  std::string workbookPart = "xl/workbook.xml";
  if (zip.Has("_rels/.rels")) {
    RelsReader root("_rels/.rels");
    ZTRY_STATUS(zip.Read("_rels/.rels", root));
    for (const auto& [id, rel] : root.rels) {
      // The default path stays when no entry matches. The map is walked in id order, so of several
      // matches the last id wins.
      if (endsWith(rel.type, "/officeDocument") && !rel.external) workbookPart = resolvePart("", rel.target);
    }
  }
  if (!zip.Has(workbookPart)) return missing(workbookPart);
  WorkbookReader workbook(workbookPart);
  ZTRY_STATUS(zip.Read(workbookPart, workbook));

  const std::string folder = folderOf(workbookPart);
  // The relationships of a part lie in a _rels folder beside it: "xl/workbook.xml" has
  // "xl/_rels/workbook.xml.rels".
  const std::string relsPart = folder + "_rels/" + workbookPart.substr(folder.size()) + ".rels";
  if (!zip.Has(relsPart)) return missing(relsPart);
  RelsReader rels(relsPart);
  ZTRY_STATUS(zip.Read(relsPart, rels));

  // Has to come before the calls to front(), which need at least one sheet.
  if (workbook.sheets.empty()) return Error("Berkas Excel tidak memuat sheet apa pun");
  const WorkbookReader::Sheet* sheet = range.sheet.empty() ? &workbook.sheets.front() : nullptr;
  for (const auto& s : workbook.sheets) {
    // The null check keeps the first match, and this pass finishes before the next one starts, so
    // an exact name beats one that differs in case.
    if (sheet == nullptr && s.name == range.sheet) sheet = &s;
  }
  // Spreadsheet programs treat sheet names case-insensitively.
  for (const auto& s : workbook.sheets) {
    if (sheet == nullptr && AsciiLower(s.name) == AsciiLower(range.sheet)) sheet = &s;
  }
  if (sheet == nullptr && missingSheet == MissingSheet::FirstSheet) sheet = &workbook.sheets.front();
  if (sheet == nullptr) {
    std::string names;
    for (const auto& s : workbook.sheets) names += (names.empty() ? "" : ", ") + s.name;
    return Error(
        fmt::format("Sheet \"{}\" tidak ditemukan di berkas Excel; sheet yang ada: {}", range.sheet, names));
  }
  auto rel = rels.rels.find(sheet->relId);
  if (rel == rels.rels.end() || rel->second.external) {
    return Error(
        fmt::format("Berkas Excel rusak: sheet \"{}\" tidak menunjuk ke bagian mana pun", sheet->name));
  }
  const std::string sheetPart = resolvePart(folder, rel->second.target);
  if (!zip.Has(sheetPart)) {
    return Error(fmt::format("Berkas Excel rusak: bagian \"{}\" untuk sheet \"{}\" tidak ada", sheetPart,
                             sheet->name));
  }

  std::vector<std::string> strings;
  std::vector<CellFormat> styles;
  for (const auto& [id, r] : rels.rels) {
    if (r.external) continue;
    // Targets in the workbook's relationships are relative to the workbook's folder.
    const std::string part = resolvePart(folder, r.target);
    if (!zip.Has(part)) continue;  // both are optional: a sheet of numbers needs neither
    if (endsWith(r.type, "/sharedStrings")) {
      // maxCells also caps the number of shared strings.
      SharedStringsReader reader(part, limits.maxCells);
      ZTRY_STATUS(zip.Read(part, reader));
      strings = std::move(reader.strings);
    } else if (endsWith(r.type, "/styles")) {
      StylesReader reader(part);
      ZTRY_STATUS(zip.Read(part, reader));
      styles = reader.Resolve();
    }
  }

  SheetContext ctx{range, limits, strings, styles, workbook.date1904};
  SheetReader reader(sheetPart, ctx);
  ZTRY_STATUS(zip.Read(sheetPart, reader));

  // Later cells of the same reference win, as they would on a second write.
  auto& cells = reader.cells;
  // The stable sort keeps file order among equal references, so the fill loop writes the last one
  // last. Sorted this way, the last cell gives the height of the grid and the last cell of each
  // row gives its width.
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  const int firstRow = std::max(range.firstRow, 1);
  const int firstCol = std::max(range.firstCol, 1);
  // Count the result before building it: a few cells far apart span a huge grid.
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const bool lastOfRow = i + 1 == cells.size() || cells[i + 1].row != cells[i].row;
    // A row costs its width up to its last filled cell, blanks included.
    if (lastOfRow) size += static_cast<std::uint64_t>(cells[i].col - firstCol + 1);
  }
  // Each row up to the last filled one adds one more, even when empty. With only A1 and XFD1048576
  // filled, an open range from A1 counts 1 + 16384 + 1048576 = 1064961.
  if (!cells.empty()) size += static_cast<std::uint64_t>(cells.back().row - firstRow + 1);
  if (size > limits.maxCells) {
    return Error(fmt::format("Berkas Excel terlalu besar: range memuat lebih dari {} sel", limits.maxCells));
  }
  std::vector<std::vector<Json>> out;
  if (!cells.empty()) out.resize(static_cast<std::size_t>(cells.back().row - firstRow + 1));
  for (auto& c : cells) {
    auto& row = out[static_cast<std::size_t>(c.row - firstRow)];
    const auto at = static_cast<std::size_t>(c.col - firstCol);
    // Gaps before a filled cell become empty strings, and rows without cells stay empty. For
    // "B2:E" with only D4 filled, the result is two empty rows and then "", "" and the value.
    if (row.size() <= at) row.resize(at + 1, Json(""));
    row[at] = std::move(c.value);
  }
  return out;
}

}  // namespace quillmate::rows
