#include "app/rows/numfmt.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmate::rows {
namespace {

// Each case: a format code, a number, and the text a spreadsheet shows for it (written from what
// the spreadsheet programs show, not from this renderer).
struct Case {
  const char* code;
  double value;
  const char* shown;
};

TEST(NumberFormat, ShowsNumbersAsTheSpreadsheetDoes) {
  const Case cases[] = {
      // Phone numbers kept as numbers, shown with their leading zero.
      {"000000000000", 81234567890, "081234567890"},
      {"0###########", 81234567890, "081234567890"},
      {"0###########", 6281234567890, "6281234567890"},  // more digits than placeholders
      {"000-000-0000", 8123456789, "812-345-6789"},
      {"000-000-0000", 81234567, "008-123-4567"},
      {"0", 6281234567890, "6281234567890"},
      {"0", 0, "0"},
      // Fixed decimals, rounded half away from zero on the 15 digits kept.
      {"0.00", 3.5, "3.50"},
      {"0.00", 2.675, "2.68"},
      {"0.00", -1.005, "-1.01"},
      {"0.00", -0.001, "0.00"},
      {"0.00000000000000000", 0.1 + 0.2, "0.30000000000000000"},
      {"0", 12345678901234567.0, "12345678901234600"},
      {"0.0#", 1.5, "1.5"},
      {"0.0#", 1.25, "1.25"},
      {"#.##", 5, "5."},
      {"0.??", 1.5, "1.5 "},
      {"#", 0, ""},
      // Thousands separators, and commas that divide by a thousand.
      {"#,##0", 1234567, "1,234,567"},
      {"#,##0", 999.5, "1,000"},
      {"#,##0", 0, "0"},
      {"#,##0", 1e15, "1,000,000,000,000,000"},
      {"#,##0.00", -1234.5, "-1,234.50"},
      {"#,##0,\"K\"", 1234567, "1,235K"},
      {"0.0,,", 12345678, "12.3"},
      // Percentages.
      {"0%", 0.15, "15%"},
      {"0%", 1, "100%"},
      {"0.0%", 0.1234, "12.3%"},
      {"0.00%", -0.0005, "-0.05%"},
      // Literal text and currency.
      {"\"Rp\"#,##0", 1500000, "Rp1,500,000"},
      {"\"Rp\"#,##0", -1500000, "-Rp1,500,000"},
      {"\\R\\p #,##0", 2500, "Rp 2,500"},
      {"0 \"hari\"", 3, "3 hari"},
      {"\"Total: \"General", 1.5, "Total: 1.5"},
      {"\"No. \"General", 0.0015, "No. 0.0015"},
      // A locale tag for Indonesian shows Indonesian separators.
      {"[$Rp-421]#,##0", 1500000, "Rp1.500.000"},
      {"[$Rp-421]#,##0.00", 1234.5, "Rp1.234,50"},
      {"[$-421]0.0%", 0.155, "15,5%"},
      {"[$Rp-421] #,##0;[Red]-[$Rp-421] #,##0", -5000, "-Rp 5.000"},
      {"[$$-409]#,##0.00", 1234.5, "$1,234.50"},
      // Sections: positive; negative; zero; text. Colours change nothing in text.
      {"#,##0;(#,##0);\"-\"", 42, "42"},
      {"#,##0;(#,##0);\"-\"", -42, "(42)"},
      {"#,##0;(#,##0);\"-\"", 0, "-"},
      {"0;-0;;@", 0, ""},
      {"0;-0;;@", -7, "-7"},
      {"0.00;[Red]0.00", -2, "2.00"},
      {"[Red]0.00", 1, "1.00"},
      {"\"ya\";\"ya\";\"tidak\"", 1, "ya"},
      {"\"ya\";\"ya\";\"tidak\"", 0, "tidak"},
      // An accounting format: "_x" leaves the room of x as a blank, a "*" fill takes none.
      {"_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)", 1234, " 1,234 "},
      {"_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)", -1234, " (1,234)"},
      {"_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)", 0, " - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.value));
    auto f = NumberFormat::Compile(c.code);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Render(c.value), c.shown);
  }
}

TEST(NumberFormat, CodesNotRenderedShowTheNumberAsGeneral) {
  for (const char* code : {"", "General", "general", "@", "0.00E+00", "##0.0E+0", "# ?/?", "# ?\?/?\?",
                           "[<100]0;0", "[DBNum1]0", "0;@", "[h]:mm:ss \"x\" 0"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(NumberFormat::Compile(code).has_value());
  }
}

TEST(NumberFormat, BuiltinIdsAndTheTrueFalseFormat) {
  EXPECT_EQ(BuiltinNumberFormat(0), "General");
  EXPECT_EQ(BuiltinNumberFormat(1), "0");
  EXPECT_EQ(BuiltinNumberFormat(3), "#,##0");
  EXPECT_EQ(BuiltinNumberFormat(10), "0.00%");
  EXPECT_EQ(BuiltinNumberFormat(14), "mm-dd-yy");
  EXPECT_EQ(BuiltinNumberFormat(22), "m/d/yy h:mm");
  EXPECT_EQ(BuiltinNumberFormat(37), "#,##0 ;(#,##0)");
  EXPECT_EQ(BuiltinNumberFormat(46), "[h]:mm:ss");
  EXPECT_EQ(BuiltinNumberFormat(49), "@");
  EXPECT_EQ(BuiltinNumberFormat(23), "");
  EXPECT_EQ(BuiltinNumberFormat(50), "");
  EXPECT_EQ(BuiltinNumberFormat(-1), "");
  EXPECT_EQ(NumberFormat::Compile(BuiltinNumberFormat(37))->Render(-1234), "(1,234)");

  EXPECT_TRUE(NumberFormat::IsBoolean("\"TRUE\";\"TRUE\";\"FALSE\""));
  EXPECT_TRUE(NumberFormat::IsBoolean("BOOLEAN"));
  EXPECT_FALSE(NumberFormat::IsBoolean("\"TRUE\";\"FALSE\""));
  EXPECT_FALSE(NumberFormat::IsBoolean("0"));
}

}  // namespace
}  // namespace quillmate::rows
