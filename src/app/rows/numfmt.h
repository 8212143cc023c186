#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Number format codes of a workbook ("0.00", "#,##0", "\"Rp\"#,##0;-\"Rp\"#,##0"): the text a
// spreadsheet shows for a number in a cell of that format. A phone number stored as a number in
// the format 000000000000 shows its leading zero, and that text is what the row must carry.
namespace quillmate::rows {

// The code of a built-in format (numFmtId 0 to 49), which the file names by its number only;
// empty for the numbers no format is built in for. Ids 5 to 8, 27 to 36 and 41 to 44 depend on
// the program's language: they get the codes of an English (5-8, 41-44) or Japanese (27-36)
// Excel, which are what other readers assume too.
std::string_view BuiltinNumberFormat(int id);

// A compiled code that shows numbers as text: digit placeholders 0 # ?, a decimal point, thousands
// separators, trailing commas that divide by 1,000, percent, quoted and escaped literal text,
// [$Rp-421] currency tokens, colours (ignored), "_x" as a blank, "*x" fills (left out), General
// inside a section, and up to four sections (positive; negative; zero; text). A locale tag for
// Indonesian ([$-421], [$Rp-421]) shows "." between thousands and "," before decimals, as an
// Indonesian spreadsheet does; without a tag the code's own "," and "." are shown.
//
// Rounding is half away from zero on the 15 significant digits a spreadsheet keeps of a number.
class NumberFormat {
 public:
  // Nothing for codes a number shows through as General: General itself, "@" (text), and codes
  // with what is not rendered here (conditions such as [<100], fractions, scientific notation,
  // [DBNum]-style brackets). Date and time codes are the caller's to tell apart first.
  static std::optional<NumberFormat> Compile(std::string_view code);

  // The TRUE/FALSE format ("TRUE";"TRUE";"FALSE", as spreadsheet programs save a number shown as
  // a truth value): the caller shows the cell as a boolean.
  static bool IsBoolean(std::string_view code);

  std::string Render(double v) const;

  struct Token {
    enum class Kind { Digit, Point, Literal, Percent, General } kind;
    char digit = 0;  // '0', '#' or '?'
    std::string text;
  };
  struct Section {
    std::vector<Token> tokens;
    bool hasDigits = false;
    bool general = false;
    bool grouping = false;
    int shift = 0;  // powers of ten: +2 per percent sign, -3 per scaling comma
    int decimals = 0;
  };

 private:
  std::vector<Section> sections_;
  char decimalPoint_ = '.';
  char thousands_ = ',';
};

}  // namespace quillmate::rows
