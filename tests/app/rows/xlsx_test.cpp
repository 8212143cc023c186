/*
 * Feeds workbook files to ReadXLSX and checks the rows or the error that come back. A Python
 * script writes the workbooks once for the whole suite into a temporary directory, whose path and
 * outcome are kept in static members that the per-test setup checks before a body runs. The tests
 * cover readable files, a sparse sheet with a cell in the last corner, broken or oversized files
 * under adjustable limits, and the fallback to the first sheet.
 */
#include "app/rows/xlsx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_env.h"

namespace quillmate::rows {
namespace {

namespace fs = std::filesystem;

// Binary mode and the stream buffer iterators keep the bytes as they are, blanks and line ends
// included. A file that cannot be opened gives empty bytes rather than a failure here, so a
// mistyped name shows up later as the reader's "not an Excel file" error.
zindle::Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return zindle::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. A bad range is therefore reported as a failure and the test goes on with an
// empty CellRange.
CellRange range(std::string_view a1) {
  auto r = ParseRange(a1);
  EXPECT_TRUE(r.has_value()) << a1;
  return r ? *r : CellRange{};
}

// The workbooks come from xlsx_writer.py: openpyxl, and parts written by hand with zipfile for what
// openpyxl does not write (shared and rich texts, cached formula results, hostile files).
class XlsxTest : public ::testing::Test {
 protected:
  // Runs once before the first test. An early return leaves dir_ null, which makes the tests skip
  // instead of fail, since a machine without openpyxl says nothing about the reader.
  static void SetUpTestSuite() {
    std::string python;
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      // Importing the module, rather than just starting the interpreter, proves that this Python
      // can run the writer script. The system interpreter is tried first, and the one on the PATH
      // is used if that lacks openpyxl.
      if (std::system((std::string(candidate) + " -c 'import openpyxl' >/dev/null 2>&1").c_str()) == 0) {
        python = candidate;
        break;
      }
    }
    if (python.empty()) return;
    std::string tmpl = (fs::temp_directory_path() / "qm_xlsx_XXXXXX").string();
    // mkdtemp replaces the six X characters inside the string's own buffer, so tmpl holds the real
    // directory name from here on and both dir_ and the command below depend on that.
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = new fs::path(tmpl);
    const std::string cmd =
        python + " '" + testenv::Path("QM_SOURCE_DIR") + "/tests/app/rows/xlsx_writer.py' '" + tmpl + "'";
    // Kept apart from dir_ so that a script that breaks fails the tests, while a missing openpyxl
    // skips them.
    written_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    // Also removes the directory when the script failed halfway, because dir_ is set before the
    // script runs. The error_code overload keeps a failed cleanup from throwing out of the
    // teardown.
    if (dir_ != nullptr) {
      std::error_code ec;
      fs::remove_all(*dir_, ec);
      delete dir_;
      dir_ = nullptr;
    }
  }
  // Both a skip and a failed assertion here keep the test body from running, so the bodies can
  // rely on dir_ being set and the workbooks being written.
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "python3-openpyxl is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(written_) << "xlsx_writer.py failed";
  }

  // Dereferences dir_ without a check, so call it from test bodies, after SetUp has passed.
  static zindle::Bytes file(std::string_view name) { return readFile(*dir_ / name); }

  // Static because the suite-wide setup has no fixture object to store it in. Null stands for "no
  // directory was made", and the teardown owns the deletion.
  static inline fs::path* dir_ = nullptr;
  static inline bool written_ = false;
};

// Each case: the file, the range, and the cells as JSON text. Dumped texts are compared, so 7 and
// 7.0 differ: whole numbers must come out as integers.
struct ReadCase {
  const char* file;
  const char* range;
  const char* json;
};

TEST_F(XlsxTest, ReadsWhatSpreadsheetWritersSave) {
  // Blank rows and cells keep their place: a gap row reads as [] and a gap cell as "". Positions
  // come from the sheet, not from the order of filled cells, so B2:C4 of handmade.xlsx returns the
  // second and third cells of the rows that A1:E shows. Sheet names match without regard to case,
  // as "Lain" and "lain" reach the same sheet.
  const ReadCase cases[] = {
      // openpyxl: inline texts, numbers, booleans, dates and times in built-in and custom formats,
      // a gap row, empty cells between filled ones, styled cells without a value at the end.
      {"openpyxl.xlsx", "A1:E",
       R"([["type","recipient","subject","body","attachments"],
           ["email","budi@example.com","Halo"," Isi dengan spasi "],
           ["whatsapp",628123456789,"","Pesan\nbaris dua","C:/a.pdf"],
           ["x",1.25,true,false,0.3],
           ["2026-12-15","2026-12-15 13:45:00","13:45:00","2023-03-15","3.50"],
           [],
           ["","setelah baris kosong"],
           ["2026-01-02 03:04:05","36:00:00","jam 7","12:00:00","2026-12-15"],
           [-42,1000000000000000,-0.5]])"},
      {"openpyxl.xlsx", "Data!B3:C4", R"([[628123456789],[1.25,true]])"},
      {"openpyxl.xlsx", "'My Sheet'!A1:E", R"([["satu"],["","dua"]])"},
      {"openpyxl.xlsx", "My Sheet", R"([["satu"],["","dua"]])"},
      // Numbers in formats shown as text (zero-padded phone numbers, currency, percent, the
      // TRUE/FALSE format); scientific notation and the text format show the number as General.
      {"formats.xlsx", "Lembar1!A1:K",
       R"json([["081234567890","081234567890","Rp1,500,000","Rp1.500.000","15%","1,234.50",true,false,3.5,7,
            "(42)"]])json"},
      // By hand: shared texts (plain, rich runs, phonetic runs left out, kept blanks, _xHHHH_
      // escapes), a row and cells without references, cached formula results of each type.
      {"handmade.xlsx", "Sheet1!A1:E",
       R"([["polos","Halo dunia","漢字","  spasi  ","a\rb_x0041_"],
           ["sebaris","polos!","#DIV/0!",2,true],
           [],
           ["2026-12-15T08:30:00","2026-12-15 12:00:00","2026-12-15","2026-12-16 00:00:00","ab"],
           [false,0.0015]])"},
      {"handmade.xlsx", "Sheet1!B2:C4", R"([["polos!","#DIV/0!"],[],["2026-12-15 12:00:00","2026-12-15"]])"},
      {"handmade.xlsx", "Lain!B2", R"([["polos"]])"},
      {"handmade.xlsx", "lain!A1:B2", R"([[],["","polos"]])"},
      {"date1904.xlsx", "A1:E", R"([["1904-01-01","1904-01-02","1904-01-01 06:00:00"]])"},
      // XFD1048576 lies outside the columns asked for and costs nothing.
      {"huge_ref.xlsx", "Sheet1!A1:E", R"([[1]])"},
      {"thirty_cells.xlsx", "Sheet1!D5:E", R"([[5,5],[6,6]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.range);
    auto rows = ReadXLSX(file(c.file), range(c.range));
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    // Parsing the expected text first removes the line breaks and indentation of the raw literals,
    // while blanks inside the quoted cell texts still count.
    EXPECT_EQ(Json(*rows).dump(), Json::parse(c.json).dump());
  }
}

// The sheet has a value in A1 and one in XFD1048576. A full grid up to that corner would be
// 1048576 * 16384 cells, about 17 billion, so the rows between have to stay empty vectors.
TEST_F(XlsxTest, AFarCellInAnOpenRangeIsReachedWithoutAFullGrid) {
  auto rows = ReadXLSX(file("huge_ref.xlsx"), range("Sheet1"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1048576u);
  EXPECT_EQ(Json((*rows)[0]).dump(), "[1]");
  EXPECT_TRUE((*rows)[500000].empty());
  // The last row alone is padded to its full width: 16383 blanks stand before the text, so that
  // its index still gives its column.
  ASSERT_EQ(rows->back().size(), 16384u);
  EXPECT_EQ(rows->back().back(), "jauh");
  EXPECT_EQ(rows->back().front(), "");
}

struct FaultCase {
  const char* name;
  zindle::Bytes bytes;
  const char* range;
  // Set per case so that a small workbook can run into a limit without a huge file on disk.
  XlsxLimits limits;
  const char* error;  // a part of the message
  // The sentinel the error must match. Left out, it is null, which means the error must match none
  // of the three.
  const zindle::Error* sentinel = nullptr;
};

TEST_F(XlsxTest, HostileAndBrokenFilesGiveClearErrors) {
  const zindle::Bytes good = file("openpyxl.xlsx");
  const XlsxLimits defaults;
  XlsxLimits tenCells;
  // Ten cells trip two different checks. thirty_cells.xlsx holds too many filled cells, while
  // huge_ref.xlsx is sparse and is refused for the grid its range would span, with a message that
  // names the range.
  tenCells.maxCells = 10;
  XlsxLimits oneMiBText;
  // Equals 1048576 bytes. The limit is on the text of the cells, so a long shared text repeated
  // across many cells must count for its repeats as well.
  oneMiBText.maxTextBytes = 1 << 20;
  const FaultCase cases[] = {
      {"not a zip", zindle::Bytes{'h', 'e', 'l', 'l', 'o'}, "A1:E", defaults,
       "Berkas ini bukan berkas Excel .xlsx", &ErrNotXLSX},
      {"empty file", {}, "A1:E", defaults, "Berkas ini bukan berkas Excel .xlsx", &ErrNotXLSX},
      {"truncated zip",
       zindle::Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)), "A1:E",
       defaults,
       "Berkas Excel ini rusak atau tidak lengkap, mungkin belum selesai diunduh atau disalin: unduh atau "
       "salin ulang berkasnya, lalu coba lagi",
       &ErrXLSXDamaged},
      {"download stopped at two thirds", file("truncated.xlsx"), "A1:E", defaults,
       "Berkas Excel ini rusak atau tidak lengkap, mungkin belum selesai diunduh", &ErrXLSXDamaged},
      {"a part that fails its checksum", file("bad_crc.xlsx"), "A1:E", defaults,
       "Berkas Excel ini rusak atau tidak lengkap: bagian \"xl/worksheets/sheet1.xml\" tidak dapat dibaca",
       &ErrXLSXDamaged},
      {"workbook with a password", file("password.xlsx"), "A1:E", defaults,
       "Berkas Excel ini dilindungi kata sandi: buka di Excel, hapus kata sandinya, simpan, lalu coba lagi",
       &ErrXLSXPassword},
      {"old .xls workbook under a new name", file("old.xlsx"), "A1:E", defaults,
       "Berkas ini berkas Excel lama (.xls), bukan .xlsx: buka di Excel, simpan sebagai Buku Kerja Excel "
       "(.xlsx), lalu coba lagi"},
      {"zip without a workbook", file("no_workbook.xlsx"), "A1:E", defaults,
       "Berkas ini bukan berkas Excel .xlsx: bagian \"xl/workbook.xml\" tidak ada", &ErrNotXLSX},
      {"workbook without relationships", file("no_workbook_rels.xlsx"), "A1:E", defaults,
       "bagian \"xl/_rels/workbook.xml.rels\" tidak ada", &ErrNotXLSX},
      {"sheet part missing", file("missing_sheet_part.xlsx"), "A1:E", defaults,
       "bagian \"xl/worksheets/sheet1.xml\" untuk sheet \"Sheet1\" tidak ada"},
      {"unknown sheet", good, "X!A1:E", defaults,
       "Sheet \"X\" tidak ditemukan di berkas Excel; sheet yang ada: Data, My Sheet"},
      {"shared text index beyond the list", file("index_out_of_range.xlsx"), "A1:E", defaults,
       "sel A1 menunjuk teks bersama nomor 0, padahal berkas hanya memuat 0 teks"},
      {"bad index in an open range", file("handmade.xlsx"), "Sheet1", defaults,
       "sel F6 menunjuk teks bersama nomor 999, padahal berkas hanya memuat 6 teks"},
      {"malformed XML", file("malformed.xlsx"), "A1:E", defaults,
       "Berkas Excel rusak: XML bagian \"xl/worksheets/sheet1.xml\" tidak valid di baris 1"},
      {"DOCTYPE with nested entities", file("doctype.xlsx"), "A1:E", defaults,
       "bagian \"xl/sharedStrings.xml\" memuat DOCTYPE"},
      {"column beyond XFD", file("bad_ref.xlsx"), "A1:E", defaults, "referensi sel \"XFE1\" tidak valid"},
      {"row beyond 1048576", file("bad_row.xlsx"), "A1:E", defaults,
       "referensi sel \"A1048577\" tidak valid"},
      {"number with a decimal comma", file("bad_number.xlsx"), "A1:E", defaults,
       "sel A1 berisi angka \"1,5\" yang tidak valid"},
      {"zip bomb part", file("bomb.xlsx"), "A1:E", defaults,
       "bagian \"xl/worksheets/sheet1.xml\" lebih dari 64 MiB setelah dibuka"},
      // Only counting what is unpacked catches this one.
      {"zip bomb part with a small declared size", file("bomb_lying.xlsx"), "A1:E", defaults,
       "bagian \"xl/worksheets/sheet1.xml\" lebih dari 64 MiB setelah dibuka"},
      {"more filled cells than allowed", file("thirty_cells.xlsx"), "A1:E", tenCells,
       "Berkas Excel terlalu besar: lebih dari 10 sel"},
      {"far cells spanning too big a grid", file("huge_ref.xlsx"), "Sheet1", tenCells,
       "Berkas Excel terlalu besar: range memuat lebih dari 10 sel"},
      {"one long shared text in every cell", file("repeated_text.xlsx"), "A1:E", oneMiBText,
       "Berkas Excel terlalu besar: teks sel lebih dari 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = ReadXLSX(c.bytes, range(c.range), c.limits);
    // The rows are dumped only if the read unexpectedly succeeded, so the message shows what was
    // accepted.
    ASSERT_FALSE(rows.has_value()) << Json(*rows).dump();
    EXPECT_NE(rows.error().Message().find(c.error), std::string::npos) << rows.error().Message();
    // Compares addresses to find the expected sentinel and checks the other two as well, so an
    // error that matches two kinds fails. The old .xls case expects false three times, even though
    // its message also says the file is not .xlsx.
    for (const zindle::Error* sentinel : {&ErrNotXLSX, &ErrXLSXPassword, &ErrXLSXDamaged})
      EXPECT_EQ(is(rows.error(), *sentinel), c.sentinel == sentinel) << sentinel->Message();
  }
}

TEST_F(XlsxTest, TheDefaultRangeFallsBackToTheFirstSheet) {
  // formats.xlsx has the sheets Lembar1 and Lain, so this range names a sheet that is not there.
  const CellRange sheet1 = range("Sheet1!A1:K");
  // The range's cells are kept and only the sheet is replaced: A1:K is read from Lembar1.
  auto first = ReadXLSX(file("formats.xlsx"), sheet1, {}, MissingSheet::FirstSheet);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(Json(*first)[0][0], "081234567890");
  // A sheet that exists is read even then, and without the fallback a missing one lists the sheets.
  auto other = ReadXLSX(file("formats.xlsx"), range("Lain!A1:K"), {}, MissingSheet::FirstSheet);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_EQ(Json(*other).dump(), R"([["lain"]])");
  // Same file and range without the last argument, which shows that the fallback has to be asked
  // for and that the default is to refuse.
  auto missing = ReadXLSX(file("formats.xlsx"), sheet1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "Sheet \"Sheet1\" tidak ditemukan di berkas Excel; sheet yang ada: Lembar1, Lain");
}

}  // namespace
}  // namespace quillmate::rows
