/*
 * Tables of A1-notation strings drive ParseRange, and the ranges it gives then drive ApplyRange
 * over small grids, so a range is checked first by its sheet name and bounds and later by the
 * cells it cuts out. Refusals are compared on the whole Indonesian message, so a change of wording
 * has to be made here too. The conversion between column numbers and letters is checked in both
 * directions.
 */
#include "app/rows/range.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quillmate::rows {
namespace {

using Json = nlohmann::ordered_json;

struct RangeCase {
  const char* a1;
  // Filled in the order sheet, first column, first row, last column, last row, counted from 1. A
  // zero in a last place means open-ended: "Sheet1!2:9" gives 1, 2, 0, 9, so rows 2 to 9 with no
  // right edge. A lone cell repeats itself as both corners, and corners given backwards are
  // swapped: E9:A2 becomes 1, 2, 5, 9.
  CellRange want;
};

TEST(ParseRange, FormsThePageUses) {
  const RangeCase cases[] = {
      {"Sheet1!A2:E", {"Sheet1", 1, 2, 5, 0}},
      {"'My Sheet'!B3:D10", {"My Sheet", 2, 3, 4, 10}},
      {"'Data ''2026'''!A1:B2", {"Data '2026'", 1, 1, 2, 2}},
      {"'Rekap!Juni'!C2:C", {"Rekap!Juni", 3, 2, 3, 0}},
      {"A2:E", {"", 1, 2, 5, 0}},
      {"a2:e", {"", 1, 2, 5, 0}},
      {"$A$2:$E$9", {"", 1, 2, 5, 9}},
      {"Sheet1", {"Sheet1", 1, 1, 0, 0}},
      {"My Sheet", {"My Sheet", 1, 1, 0, 0}},
      {"'My Sheet'", {"My Sheet", 1, 1, 0, 0}},
      {"  Sheet1!A2:E  ", {"Sheet1", 1, 2, 5, 0}},
      {"Sheet1!A:E", {"Sheet1", 1, 1, 5, 0}},
      {"Sheet1!2:9", {"Sheet1", 1, 2, 0, 9}},
      {"Sheet1!B3", {"Sheet1", 2, 3, 2, 3}},
      {"B3", {"", 2, 3, 2, 3}},
      {"Sheet1!E9:A2", {"Sheet1", 1, 2, 5, 9}},
      {"AA1:XFD1048576", {"", 27, 1, 16384, 1048576}},
      // Four letters are no column, so this is a sheet name.
      {"DATA1", {"DATA1", 1, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.a1);
    // The streamed text is evaluated when the assertion fails, so error() is not reached on a
    // range that parsed.
    ASSERT_TRUE(r.has_value()) << c.a1 << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.a1;
  }
}

struct BadRangeCase {
  const char* a1;
  // The complete message: the prefix, the range as typed in quotes, and the reason in brackets.
  // Blank input has nothing to quote and gets its own text.
  const char* error;
};

TEST(ParseRange, RefusesWhatNamesNoCells) {
  const BadRangeCase cases[] = {
      {"", "Range tidak valid: range kosong"},
      {"   ", "Range tidak valid: range kosong"},
      {"Sheet1!", "Range tidak valid: \"Sheet1!\" (sel setelah \"!\" kosong)"},
      {"!A1:B2", "Range tidak valid: \"!A1:B2\" (nama sheet kosong)"},
      {"'My Sheet!A1", "Range tidak valid: \"'My Sheet!A1\" (tanda kutip nama sheet tidak ditutup)"},
      {"''!A1", "Range tidak valid: \"''!A1\" (nama sheet kosong)"},
      {"'My Sheet'A1", "Range tidak valid: \"'My Sheet'A1\" (setelah nama sheet harus ada \"!\")"},
      {"Sheet1!A0:E", "Range tidak valid: \"Sheet1!A0:E\" (baris dimulai dari 1)"},
      {"Sheet1!XFE1:E", "Range tidak valid: \"Sheet1!XFE1:E\" (kolom \"XFE\" melewati XFD)"},
      {"A1048577", "Range tidak valid: \"A1048577\" (baris melewati 1048576)"},
      {"Sheet1!A2:E:F", "Range tidak valid: \"Sheet1!A2:E:F\" (\"E:F\" bukan kolom atau baris)"},
      {"Sheet1!A-2:E", "Range tidak valid: \"Sheet1!A-2:E\" (\"A-2\" bukan kolom atau baris)"},
      {"Sheet1!:E", "Range tidak valid: \"Sheet1!:E\" (sel kosong)"},
      {"Sheet1!A", "Range tidak valid: \"Sheet1!A\" (satu sel ditulis dengan kolom dan baris, misalnya A2)"},
      {"Sheet1!2:E9", "Range tidak valid: \"Sheet1!2:E9\" (kedua ujung range tidak cocok)"},
      {"Sheet1!A:E9", "Range tidak valid: \"Sheet1!A:E9\" (kedua ujung range tidak cocok)"},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.a1);
    // Has to end the test on an accepted range, because the next line reads the error.
    ASSERT_FALSE(r.has_value()) << c.a1;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

struct ApplyCase {
  const char* name;
  const char* range;
  const char* want;
};

// A grid as a file holds it: row 1 first, with the empty cells and rows Google's answer leaves out.
TEST(ColumnLetters, NamesColumnsAsTheSheetDoes) {
  // Letters count in base 26 without a zero digit, so the cases sit where the length changes: 26
  // is Z and 27 is AA, 702 is ZZ and 703 is AAA. XFD is 24*676 + 6*26 + 4 = 16384, the last column
  // ParseRange accepts.
  const std::pair<int, std::string> cases[] = {{1, "A"},    {5, "E"},     {26, "Z"},
                                               {27, "AA"},  {52, "AZ"},   {53, "BA"},
                                               {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (const auto& [col, letters] : cases) {
    EXPECT_EQ(ColumnLetters(col), letters) << col;
    EXPECT_EQ(ColumnNumber(letters), col) << letters;
  }
}

// A null and an empty text both count as empty. Under A2:E the row starting with "wa" loses its
// sixth cell to the cut and then the blank fifth one, which leaves four cells. Blank rows between
// filled ones stay as [], so later rows keep their position, while the two at the end disappear.
TEST(ApplyRange, CutsLikeTheValuesAnswer) {
  const Json grid = Json::parse(R"([
      ["type","to","subject","body","att","extra"],
      ["email","a@b.c","",null,""],
      [],
      ["", "", ""],
      ["wa",628123,"","halo","","x"],
      ["", null],
      [""]
  ])");
  const ApplyCase cases[] = {
      {"header left out, trailing empty cells and rows dropped", "A2:E",
       R"([["email","a@b.c"],[],[],["wa",628123,"","halo"]])"},
      {"open columns keep cells beyond E", "Sheet1!5:5", R"([["wa",628123,"","halo","","x"]])"},
      {"whole sheet", "Sheet1",
       R"([["type","to","subject","body","att","extra"],["email","a@b.c"],[],[],["wa",628123,"","halo","","x"]])"},
      {"columns cut on both sides", "B1:D5",
       R"([["to","subject","body"],["a@b.c"],[],[],[628123,"","halo"]])"},
      {"a range of empty cells", "C2:C4", "[]"},
      {"a range past the grid", "A20:E30", "[]"},
      {"a range past the last column", "G1:H", "[]"},
  };
  std::vector<std::vector<Json>> rows;
  for (const auto& r : grid) rows.push_back(r.get<std::vector<Json>>());
  for (const auto& c : cases) {
    auto r = ParseRange(c.range);
    ASSERT_TRUE(r.has_value()) << c.range;
    // The expected text is parsed and dumped again, so its layout does not matter but the cell
    // types do.
    EXPECT_EQ(Json(ApplyRange(rows, *r)).dump(), Json::parse(c.want).dump()) << c.name;
  }
}

// The same cut with plain strings as cells. The range reaches column E although no row has more
// than three cells, and the leading blank before "b" stays because it holds that cell's column.
TEST(ApplyRange, TextCellsOfACsvFile) {
  const std::vector<std::vector<std::string>> grid = {{"h1", "h2"}, {"a", "", ""}, {}, {"", "b"}, {"", ""}};
  auto r = ParseRange("A2:E");
  ASSERT_TRUE(r.has_value());
  const std::vector<std::vector<std::string>> want = {{"a"}, {}, {"", "b"}};
  EXPECT_EQ(ApplyRange(grid, *r), want);
}

}  // namespace
}  // namespace quillmate::rows
