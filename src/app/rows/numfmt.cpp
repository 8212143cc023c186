#include "app/rows/numfmt.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "app/util.h"

namespace quillmate::rows {
namespace {

using Token = NumberFormat::Token;
using Section = NumberFormat::Section;

// The file format's list of built-in codes; the gaps are formats no program builds in.
constexpr std::array<std::string_view, 50> kBuiltin = {
    "General",
    "0",
    "0.00",
    "#,##0",
    "#,##0.00",
    "\"$\"#,##0_);\\(\"$\"#,##0\\)",
    "\"$\"#,##0_);[Red]\\(\"$\"#,##0\\)",
    "\"$\"#,##0.00_);\\(\"$\"#,##0.00\\)",
    "\"$\"#,##0.00_);[Red]\\(\"$\"#,##0.00\\)",
    "0%",
    "0.00%",
    "0.00E+00",
    "# ?/?",
    "# ?\?/?\?",  // NB: "??/" unescaped is a trigraph
    "mm-dd-yy",
    "d-mmm-yy",
    "d-mmm",
    "mmm-yy",
    "h:mm AM/PM",
    "h:mm:ss AM/PM",
    "h:mm",
    "h:mm:ss",
    "m/d/yy h:mm",
    "",
    "",
    "",
    "",
    "[$-411]ge.m.d",
    "[$-411]ggge\"年\"m\"月\"d\"日\"",
    "[$-411]ggge\"年\"m\"月\"d\"日\"",
    "m/d/yy",
    "yyyy\"年\"m\"月\"d\"日\"",
    "h\"時\"mm\"分\"",
    "h\"時\"mm\"分\"ss\"秒\"",
    "yyyy\"年\"m\"月\"",
    "m\"月\"d\"日\"",
    "[$-411]ge.m.d",
    "#,##0 ;(#,##0)",
    "#,##0 ;[Red](#,##0)",
    "#,##0.00;(#,##0.00)",
    "#,##0.00;[Red](#,##0.00)",
    "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)",
    "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)",
    "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)",
    "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)",
    "mm:ss",
    "[h]:mm:ss",
    "mmss.0",
    "##0.0E+0",
    "@",
};

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The sections of a code: ";" inside quotes, brackets or after a backslash separates nothing.
std::vector<std::string_view> splitSections(std::string_view code) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      auto close = code.find('"', i + 1);
      i = close == std::string_view::npos ? code.size() : close;
    } else if (c == '[') {
      auto close = code.find(']', i + 1);
      i = close == std::string_view::npos ? code.size() : close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == ';') {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(code.substr(std::min(start, code.size())));
  return out;
}

bool isColour(std::string_view inside) {
  for (std::string_view name : {"black", "blue", "cyan", "green", "magenta", "red", "white", "yellow"}) {
    if (equalsNoCase(inside, name)) return true;
  }
  if (inside.size() > 5 && equalsNoCase(inside.substr(0, 5), "color")) {
    return inside.substr(5).find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

void addLiteral(std::vector<Token>& tokens, std::string_view text) {
  if (text.empty()) return;
  // NB: a comma waiting to be placed is a literal of its own, marked by its `digit`.
  if (!tokens.empty() && tokens.back().kind == Token::Kind::Literal && tokens.back().digit == 0) {
    tokens.back().text += text;
  } else {
    tokens.push_back({Token::Kind::Literal, 0, std::string(text)});
  }
}

// One section, or nothing when it holds what is not rendered here. `indonesian` is set by a
// locale tag for Indonesian.
std::optional<Section> compileSection(std::string_view text, bool& indonesian) {
  Section s;
  // Commas are placed once all tokens are known; until then they are literals of their own.
  constexpr char kComma = '\x01';
  std::vector<Token> raw;
  bool point = false, slash = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': {
        auto close = text.find('"', i + 1);
        if (close == std::string_view::npos) close = text.size();
        addLiteral(raw, text.substr(i + 1, close - i - 1));
        i = close;
        break;
      }
      case '\\':
        if (i + 1 < text.size()) addLiteral(raw, text.substr(++i, 1));
        break;
      case '_':  // room for the next character: a blank in text
        ++i;
        addLiteral(raw, " ");
        break;
      case '*':  // fills the cell's width, which text has none of
        ++i;
        break;
      case '[': {
        const auto close = text.find(']', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view inside = text.substr(i + 1, close - i - 1);
        i = close;
        if (!inside.empty() && inside.front() == '$') {
          const auto dash = inside.find('-');
          addLiteral(raw,
                     inside.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1));
          if (dash != std::string_view::npos) {
            const std::string_view hex = inside.substr(dash + 1);
            std::uint32_t lcid = 0;
            auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), lcid, 16);
            if (ec == std::errc() && (lcid & 0xFFFF) == 0x421) indonesian = true;
          }
        } else if (!isColour(inside)) {
          return std::nullopt;  // a condition, [DBNum1], an elapsed-time bracket, ...
        }
        break;
      }
      case '0':
      case '#':
      case '?':
        raw.push_back({Token::Kind::Digit, c, {}});
        s.hasDigits = true;
        if (point) ++s.decimals;
        break;
      case '.':
        if (point) {
          addLiteral(raw, ".");
        } else {
          raw.push_back({Token::Kind::Point, 0, {}});
          point = true;
        }
        break;
      case ',':
        raw.push_back({Token::Kind::Literal, kComma, ","});
        break;
      case '%':
        raw.push_back({Token::Kind::Percent, 0, "%"});
        s.shift += 2;
        break;
      case '@':
        return std::nullopt;
      case '/':
        slash = true;
        addLiteral(raw, "/");
        break;
      case 'E':
      case 'e':
        if (i + 1 < text.size() && (text[i + 1] == '+' || text[i + 1] == '-')) return std::nullopt;
        addLiteral(raw, text.substr(i, 1));
        break;
      default:
        if (equalsNoCase(text.substr(i, 7), "general")) {
          raw.push_back({Token::Kind::General, 0, {}});
          s.general = true;
          i += 6;
        } else {
          addLiteral(raw, text.substr(i, 1));
        }
    }
  }
  if ((slash && s.hasDigits) || (s.general && s.hasDigits)) return std::nullopt;

  // A comma between digit placeholders of the whole part groups thousands; commas right after the
  // last placeholder divide by 1,000 each; any other comma is text.
  bool inFraction = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    Token& t = raw[i];
    if (t.kind == Token::Kind::Point) {
      inFraction = true;
      if (!s.hasDigits) t = {Token::Kind::Literal, 0, "."};
    }
    if (t.kind != Token::Kind::Literal || t.digit != kComma) {
      if (t.kind == Token::Kind::Literal)
        addLiteral(s.tokens, t.text);
      else
        s.tokens.push_back(std::move(t));
      continue;
    }
    std::size_t prev = i;
    while (prev > 0 && raw[prev - 1].kind == Token::Kind::Literal && raw[prev - 1].digit == kComma) --prev;
    std::size_t next = i + 1;
    while (next < raw.size() && raw[next].kind == Token::Kind::Literal && raw[next].digit == kComma) ++next;
    const bool afterDigit = prev > 0 && raw[prev - 1].kind == Token::Kind::Digit;
    const bool beforeDigit = next < raw.size() && raw[next].kind == Token::Kind::Digit;
    if (afterDigit && beforeDigit && !inFraction) {
      s.grouping = true;
    } else if (afterDigit && !beforeDigit) {
      s.shift -= 3;
    } else {
      addLiteral(s.tokens, ",");
    }
  }
  return s;
}

// |v| as its 15 significant digits, trailing zeros left out, and the power of ten of the first:
// v = 0.d1d2... x 10^exp. No digits is zero.
struct Decimal {
  std::string digits;
  int exp = 0;
};

Decimal decompose(double a) {
  Decimal d;
  if (a == 0 || !std::isfinite(a)) return d;
  const std::string s = fmt::format("{:.14e}", std::fabs(a));  // d.dddddddddddddde+XX
  d.digits.push_back(s[0]);
  d.digits.append(s, 2, 14);
  int e = 0;
  const auto at = s.find('e');
  std::from_chars(s.data() + at + (s[at + 1] == '+' ? 2 : 1), s.data() + s.size(), e);
  d.exp = e + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.exp = 0;
  return d;
}

// Rounded half away from zero to `decimals` places after the point.
void roundTo(Decimal& d, int decimals) {
  if (d.digits.empty()) return;
  const long keep = static_cast<long>(d.exp) + decimals;
  if (keep < 0) {
    d = {};
    return;
  }
  if (keep >= static_cast<long>(d.digits.size())) return;
  const bool up = d.digits[static_cast<std::size_t>(keep)] >= '5';
  d.digits.resize(static_cast<std::size_t>(keep));
  if (up) {
    std::size_t i = d.digits.size();
    while (i > 0 && d.digits[i - 1] == '9') d.digits[--i] = '0';
    if (i == 0) {
      d.digits.insert(d.digits.begin(), '1');
      ++d.exp;
    } else {
      ++d.digits[i - 1];
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.exp = 0;
}

std::string wholeDigits(const Decimal& d) {
  if (d.exp <= 0) return {};
  std::string out = d.digits.substr(0, static_cast<std::size_t>(d.exp));
  out.append(static_cast<std::size_t>(d.exp) - out.size(), '0');
  return out;
}

char fractionDigit(const Decimal& d, int i) {
  const long p = static_cast<long>(d.exp) + i;
  return p >= 0 && p < static_cast<long>(d.digits.size()) ? d.digits[static_cast<std::size_t>(p)] : '0';
}

}  // namespace

std::string_view BuiltinNumberFormat(int id) {
  return id >= 0 && id < static_cast<int>(kBuiltin.size()) ? kBuiltin[static_cast<std::size_t>(id)]
                                                           : std::string_view();
}

bool NumberFormat::IsBoolean(std::string_view code) {
  code = trimBlanks(code);
  return equalsNoCase(code, "\"TRUE\";\"TRUE\";\"FALSE\"") || equalsNoCase(code, "BOOLEAN");
}

std::optional<NumberFormat> NumberFormat::Compile(std::string_view code) {
  if (trimBlanks(code).empty() || equalsNoCase(trimBlanks(code), "general")) return std::nullopt;
  NumberFormat f;
  bool indonesian = false;
  auto parts = splitSections(code);
  // The fourth section is for text; a number never shows through it.
  if (parts.size() > 3) parts.resize(3);
  for (auto part : parts) {
    auto s = compileSection(part, indonesian);
    if (!s) return std::nullopt;
    f.sections_.push_back(std::move(*s));
  }
  if (indonesian) {
    f.decimalPoint_ = ',';
    f.thousands_ = '.';
  }
  return f;
}

std::string NumberFormat::Render(double v) const {
  const Section* s = &sections_[0];
  bool minus = false;
  if (v < 0 && sections_.size() >= 2) {
    s = &sections_[1];  // the section shows the sign itself, if at all
  } else if (v == 0 && sections_.size() >= 3) {
    s = &sections_[2];
  } else {
    minus = v < 0;
  }
  Decimal d = decompose(v);
  if (!d.digits.empty()) d.exp += s->shift;

  std::string general;
  if (s->general) {
    general = wholeDigits(d);
    if (general.empty()) general = "0";
    if (static_cast<long>(d.digits.size()) > d.exp) {
      general.push_back(decimalPoint_);
      for (int i = 0; i < static_cast<int>(d.digits.size()) - d.exp; ++i)
        general.push_back(fractionDigit(d, i));
    }
  } else if (s->hasDigits) {
    roundTo(d, s->decimals);
  }
  if (d.digits.empty()) minus = false;  // what rounds to zero shows no sign

  // What each placeholder of the whole part shows: digits fill them from the right, the leftmost
  // takes any digits beyond them; a placeholder without a digit shows "0", a blank or nothing.
  const std::string whole = wholeDigits(d);
  std::vector<std::string> wholeShown;
  std::vector<char> wholeKinds, fractionKinds;
  for (const auto& t : s->tokens) {
    if (t.kind == Token::Kind::Point) break;
    if (t.kind == Token::Kind::Digit) wholeKinds.push_back(t.digit);
  }
  const std::size_t n = wholeKinds.size();
  std::size_t shownDigits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t fromRight = n - 1 - i;
    std::string shown;
    if (i == 0 && whole.size() > n) {
      shown = whole.substr(0, whole.size() - n + 1);
    } else if (fromRight < whole.size()) {
      shown = whole.substr(whole.size() - 1 - fromRight, 1);
    } else if (wholeKinds[i] == '0') {
      shown = "0";
    } else if (wholeKinds[i] == '?') {
      shown = " ";
    }
    for (char c : shown) shownDigits += c != ' ';
    wholeShown.push_back(std::move(shown));
  }
  // Fraction placeholders past the last significant digit: "#" shows nothing and "?" a blank.
  std::vector<std::string> fractionShown;
  bool inFraction = false;
  for (const auto& t : s->tokens) {
    if (t.kind == Token::Kind::Point) inFraction = true;
    if (inFraction && t.kind == Token::Kind::Digit) fractionKinds.push_back(t.digit);
  }
  for (std::size_t i = 0; i < fractionKinds.size(); ++i)
    fractionShown.emplace_back(1, fractionDigit(d, static_cast<int>(i)));
  for (std::size_t i = fractionKinds.size(); i > 0; --i) {
    if (fractionShown[i - 1] != "0" || fractionKinds[i - 1] == '0') break;
    fractionShown[i - 1] = fractionKinds[i - 1] == '?' ? " " : "";
  }

  std::string out = minus ? "-" : "";
  std::size_t wholeAt = 0, fractionAt = 0, digitsLeft = shownDigits;
  auto putWhole = [&](const std::string& shown) {
    for (char c : shown) {
      out.push_back(c);
      if (c == ' ') continue;
      --digitsLeft;
      if (s->grouping && digitsLeft > 0 && digitsLeft % 3 == 0) out.push_back(thousands_);
    }
  };
  inFraction = false;
  for (const auto& t : s->tokens) {
    switch (t.kind) {
      case Token::Kind::Digit:
        if (inFraction) {
          out += fractionShown[fractionAt++];
        } else {
          putWhole(wholeShown[wholeAt++]);
        }
        break;
      case Token::Kind::Point:
        if (n == 0) {  // no placeholder for the whole part: it still shows
          digitsLeft = whole.size();
          putWhole(whole);
        }
        out.push_back(decimalPoint_);
        inFraction = true;
        break;
      case Token::Kind::General:
        out += general;
        break;
      case Token::Kind::Literal:
      case Token::Kind::Percent:
        out += t.text;
        break;
    }
  }
  return out;
}

}  // namespace quillmate::rows
