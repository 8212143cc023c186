/*
 * Checks the CSV reader from two sides. Tables of small inputs pin ParseCSV to exact records or an
 * exact error text, and DecodeCSV to the UTF-8 text and encoding name it returns; a further test
 * stands on both sides of the cell limit. The fixture's tests then let Python's csv module write
 * files into a temporary directory and compare what is read back with the rows that went in. Where
 * the encoding varies, the bytes pass through DecodeCSV before ParseCSV; the dialect test hands
 * its UTF-8 files straight to the parser. Without python3 the fixture's tests are skipped.
 */
#include "app/rows/csv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillmate::rows {
namespace {

using namespace std::string_literals;
using Records = std::vector<std::vector<std::string>>;

// One input with its one expected outcome. An error case leaves records empty and they are not
// compared; an empty error with empty records, as for the empty file, means success with no record
// at all.
struct Case {
  const char* name;
  // A std::string, so that a NUL can stand inside it. Such cases need the s suffix: "a,b\0c\n"s
  // keeps its six characters, while a plain literal would be cut at the NUL and become "a,b".
  std::string input;
  // An empty line is a record without fields, {}, and a quoted empty field is a record with one
  // empty field, {""}. The two must stay apart, and empty lines must stay in the list, or the row
  // numbers after them would shift.
  Records records;
  std::string error;  // when not empty, the whole error text expected instead of records
};

// Worked example for the separator: in "a,b;c,d\n1;2\n" a comma gives 3 and 1 fields, a semicolon
// 2 and 2, so the semicolon wins although the first line holds more commas. In "a;b,c\n" both give
// 2 and the comma stays. The line in an error is where the open quote stands, not where the input
// ends: "a,b\nc,\"open\nmore\n" reports 2. Breaks inside quotes count too, which is how the second
// error case gets to 5.
const Case kCases[] = {
    // Quoting
    {"quoted separator", "\"a,b\",c\n", {{"a,b", "c"}}, ""},
    {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"\n", {{"say \"hi\"", "\""}}, ""},
    {"quoted LF", "\"l1\nl2\",x\ny", {{"l1\nl2", "x"}, {"y"}}, ""},
    {"quoted CRLF kept as is", "\"l1\r\nl2\"\r\nz\r\n", {{"l1\r\nl2"}, {"z"}}, ""},
    {"quoted lone CR kept", "\"l1\rl2\",x\r", {{"l1\rl2", "x"}}, ""},
    {"quoted empty field is one field", "\"\"\n", {{""}}, ""},
    {"blanks kept, a quote after a blank is text", " a , \"b\" \n", {{" a ", " \"b\" "}}, ""},
    // Lenient where nothing is lost
    {"quote inside an unquoted field", "ab\"c,d\"\n", {{"ab\"c", "d\""}}, ""},
    {"text after a closing quote", "\"ab\"cd,\"x\"\"y\"z\n", {{"abcd", "x\"yz"}}, ""},
    {"bytes that are not UTF-8 kept", "\xff\xfe,\xc3\n", {{"\xff\xfe", "\xc3"}}, ""},
    {"UTF-8 text", "Budi,h\xc3\xa9llo \xf0\x9f\x91\x8b\n", {{"Budi", "h\xc3\xa9llo \xf0\x9f\x91\x8b"}}, ""},
    // Line breaks and empty lines
    {"CRLF endings", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, ""},
    {"LF endings", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, ""},
    {"CR endings", "a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}, ""},
    {"mixed endings", "a\r\nb\nc\rd", {{"a"}, {"b"}, {"c"}, {"d"}}, ""},
    {"no final line break", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
    {"empty fields", ",\n,,x\nx,\n", {{"", ""}, {"", "", "x"}, {"x", ""}}, ""},
    {"empty lines keep row numbers", "\na\n\n\nb\n\n", {{}, {"a"}, {}, {}, {"b"}, {}}, ""},
    {"CRLF empty line", "a\r\n\r\nb", {{"a"}, {}, {"b"}}, ""},
    {"CR then CRLF is two breaks", "a\r\r\nb", {{"a"}, {}, {"b"}}, ""},
    {"only a line break", "\n", {{}}, ""},
    {"empty file", "", {}, ""},
    // Byte-order mark
    {"BOM dropped", "\xEF\xBB\xBFtype,body\n", {{"type", "body"}}, ""},
    {"BOM before a quoted field", "\xEF\xBB\xBF\"a\",b", {{"a", "b"}}, ""},
    {"BOM later is text", "a,\xEF\xBB\xBF\n", {{"a", "\xEF\xBB\xBF"}}, ""},
    {"BOM only", "\xEF\xBB\xBF", {}, ""},
    // Separator
    {"semicolon file",
     "type;recipient;body\nwa;0812;halo, apa kabar\n",
     {{"type", "recipient", "body"}, {"wa", "0812", "halo, apa kabar"}},
     ""},
    {"semicolon file, commas quoted in the first record",
     "\"a,b,c\";\"d,e\";f\n1,5;\"x;y\"\n",
     {{"a,b,c", "d,e", "f"}, {"1,5", "x;y"}},
     ""},
    {"quoted semicolons in a comma file", "\"x;y;z\",w\n", {{"x;y;z", "w"}}, ""},
    {"a tie stays comma", "a;b,c\n", {{"a;b", "c"}}, ""},
    {"the separator splitting every record alike wins over more commas",
     "a,b;c,d\n1;2\n",
     {{"a,b", "c,d"}, {"1", "2"}},
     ""},
    {"when no separator splits the records alike, the first record decides",
     "a,b\nc;d;e\n",
     {{"a", "b"}, {"c;d;e"}},
     ""},
    {"semicolon file whose first rows are prose",
     "whatsapp;081234567890;;Halo Budi, apa kabar, semoga sehat, sampai jumpa;\r\n"
     "whatsapp;081298765432;;Hai Sari;\r\n",
     {{"whatsapp", "081234567890", "", "Halo Budi, apa kabar, semoga sehat, sampai jumpa", ""},
      {"whatsapp", "081298765432", "", "Hai Sari", ""}},
     ""},
    {"commas in quoted text of later records count for nothing",
     "a;b;c\n\"x, y, z\";\"1,2\";3\n",
     {{"a", "b", "c"}, {"x, y, z", "1,2", "3"}},
     ""},
    {"both split alike: the one giving five fields wins (semicolon)",
     "wa;0812;;Halo, Budi;a.pdf\nwa;0813;;Hai, Sari;b.pdf\n",
     {{"wa", "0812", "", "Halo, Budi", "a.pdf"}, {"wa", "0813", "", "Hai, Sari", "b.pdf"}},
     ""},
    {"both split alike: the one giving five fields wins (comma)",
     "wa,0812,,Halo; Budi,a.pdf\nwa,0813,,Hai; Sari,b.pdf\n",
     {{"wa", "0812", "", "Halo; Budi", "a.pdf"}, {"wa", "0813", "", "Hai; Sari", "b.pdf"}},
     ""},
    {"a quote inside a field hides no separator", "5\" disk,x;y;z\n", {{"5\" disk,x", "y", "z"}}, ""},
    {"a quoted line break does not end the first record", "\"x\ny\";a;b,c\n", {{"x\ny", "a", "b,c"}}, ""},
    {"empty first lines are passed over", "\n\r\na;b\nc;d", {{}, {}, {"a", "b"}, {"c", "d"}}, ""},
    {"sep=; line", "sep=;\r\na,b;c\r\n", {{"a,b", "c"}}, ""},
    {"sep=, line overrides the count", "sep=,\na;b;c,d\n", {{"a;b;c", "d"}}, ""},
    {"sep line after a BOM", "\xEF\xBB\xBFsep=;\na;b", {{"a", "b"}}, ""},
    {"SEP= in capitals", "SEP=;\ra;b", {{"a", "b"}}, ""},
    {"sep line alone", "sep=;", {}, ""},
    {"sep= with more on the line is data", "sep=;x\n", {{"sep=", "x"}}, ""},
    {"sep= with another character is data", "sep=|\na\n", {{"sep=|"}, {"a"}}, ""},
    {"quoted sep= is data", "\"sep=,\"\n", {{"sep=,"}}, ""},
    // Errors
    {"unterminated quote",
     "a,b\nc,\"open\nmore\n",
     {},
     "Berkas CSV rusak: tanda kutip pada baris 2 tidak ditutup"},
    {"unterminated quote after quoted line breaks",
     "\"x\r\ny\"\r\n\"a\rb\",c\n\"z",
     {},
     "Berkas CSV rusak: tanda kutip pada baris 5 tidak ditutup"},
    {"unterminated after a doubled quote",
     "\"ab\"\"",
     {},
     "Berkas CSV rusak: tanda kutip pada baris 1 tidak ditutup"},
    {"sep line counts as a line",
     "sep=;\na;\"x",
     {},
     "Berkas CSV rusak: tanda kutip pada baris 2 tidak ditutup"},
    {"unterminated quote in a semicolon file",
     "a;b\n\nc;\"d;e\n",
     {},
     "Berkas CSV rusak: tanda kutip pada baris 3 tidak ditutup"},
    {"NUL byte", "a,b\0c\n"s, {}, "Berkas ini bukan berkas CSV (berisi data biner)"},
    {"UTF-16 text",
     "\xFF\xFE"
     "a\0,\0b\0"s,
     {},
     "Berkas ini bukan berkas CSV (berisi data biner)"},
};

TEST(ParseCSV, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Names the case in a failure message, as the assertions below are shared by the whole table.
    auto got = ParseCSV(c.input);
    if (c.error.empty()) {
      // Has to be an ASSERT: the next line dereferences got, which holds no records after an
      // error. It also leaves the test, so the cases after a failing one do not run, while a mere
      // difference in the records lets the loop go on.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.records);
    } else {
      // The message is built only when the assertion fails, which is when got holds records, so
      // calling size() there is valid.
      ASSERT_FALSE(got.has_value()) << "parsed into " << got->size() << " records";
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Each case: a file's bytes, the UTF-8 text they hold, and the encoding they were read in.
TEST(DecodeCSV, ReadsTheEncodingsSpreadsheetProgramsSave) {
  // Without a byte-order mark, bytes that are not strictly valid UTF-8 are read as Windows-1252,
  // which is why the overlong form C0 AF comes out as two separate characters. The UTF-16 LE case
  // carries a surrogate pair: 3D D8 4B DC is D83D DC4B and must become the single four-byte
  // character F0 9F 91 8B, not two of three bytes each.
  const struct {
    const char* name;
    std::string bytes, text, encoding;
  } cases[] = {
      {"UTF-8", "caf\xC3\xA9,\xF0\x9F\x91\x8B\n", "caf\xC3\xA9,\xF0\x9F\x91\x8B\n", "UTF-8"},
      {"UTF-8 with a byte-order mark, kept for the parser",
       "\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a",
       "UTF-8"},
      {"ASCII", "a,b\r\n", "a,b\r\n", "UTF-8"},
      {"a byte-order mark makes it UTF-8 whatever follows",
       "\xEF\xBB\xBF"
       "a\xE9",
       "\xEF\xBB\xBF"
       "a\xE9",
       "UTF-8"},
      {"empty", "", "", "UTF-8"},
      {"UTF-16 LE",
       "\xFF\xFE"
       "a\0,\0\xE9\0\x3D\xD8\x4B\xDC\n\0"s,
       "a,\xC3\xA9\xF0\x9F\x91\x8B\n", "UTF-16 LE"},
      {"UTF-16 BE",
       "\xFE\xFF"
       "\0a\0;\0\xE9"s,
       "a;\xC3\xA9", "UTF-16 BE"},
      {"UTF-16 with half a character at the end",
       "\xFF\xFE"
       "a\0b"s,
       "a\xEF\xBF\xBD", "UTF-16 LE"},
      {"UTF-16 with a lone surrogate",
       "\xFF\xFE"
       "\x3D\xD8"
       "a\0"s,
       "\xEF\xBF\xBD"
       "a",
       "UTF-16 LE"},
      {"Windows-1252 from Excel", "Caf\xE9 \x96 \x93kutip\x94 it\x92s \x80",
       "Caf\xC3\xA9 \xE2\x80\x93 \xE2\x80\x9Ckutip\xE2\x80\x9D it\xE2\x80\x99s \xE2\x82\xAC", "Windows-1252"},
      {"a byte Windows-1252 leaves undefined", "a\x81\xE9", "a\xEF\xBF\xBD\xC3\xA9", "Windows-1252"},
      {"a UTF-8 lead byte without its continuation", "\xC3(", "\xC3\x83(", "Windows-1252"},
      {"an overlong UTF-8 form", "\xC0\xAF", "\xC3\x80\xC2\xAF", "Windows-1252"},
      {"an encoded surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC", "Windows-1252"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xEF\xBF\xBD\xE2\x82\xAC\xE2\x82\xAC", "Windows-1252"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCSV(c.bytes);
    // No case here expects an error: what cannot be mapped, such as a lone surrogate or the byte
    // 81 in Windows-1252, becomes U+FFFD (EF BF BD) instead.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The text is not valid UTF-8 in each case: after a UTF-8 byte-order mark the stray E9 is
    // passed on unchanged, and the mark itself stays in the text for ParseCSV to drop.
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->encoding, c.encoding);
  }
}

// Every field and every empty line costs memory whatever its size, so their number is bounded;
// the bound itself is still accepted.
TEST(ParseCSV, CellLimit) {
  // Spells the limit out, so a change of kMaxCSVCells has to be made here and in the message below
  // as well. The line is 1 because the input that breaks the limit this way has no line break.
  const std::string tooMany = "Berkas CSV terlalu besar: lebih dari 2.000.000 sel (baris 1)";

  // n separators make n + 1 fields, so one comma fewer than the limit gives a single record of
  // exactly kMaxCSVCells cells.
  auto atLimit = ParseCSV(std::string(kMaxCSVCells - 1, ','));
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().Message();
  ASSERT_EQ(atLimit->size(), 1u);
  EXPECT_EQ((*atLimit)[0].size(), kMaxCSVCells);

  // One comma more than above, hence one cell over the limit.
  auto fields = ParseCSV(std::string(kMaxCSVCells, ','));
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().Message(), tooMany);

  // An empty line counts as one cell though its record has no fields. The last line break opens no
  // further record, so kMaxCSVCells breaks are exactly at the limit.
  auto lines = ParseCSV(std::string(kMaxCSVCells, '\n'));
  ASSERT_TRUE(lines.has_value()) << lines.error().Message();
  EXPECT_EQ(lines->size(), kMaxCSVCells);
  // The "x" after the last break is the one cell too many, and it stands on line kMaxCSVCells + 1,
  // the line the error has to name.
  lines = ParseCSV(std::string(kMaxCSVCells, '\n') + "x");
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error().Message(), "Berkas CSV terlalu besar: lebih dari 2.000.000 sel (baris " +
                                         std::to_string(kMaxCSVCells + 1) + ")");
}

// Files written by Python's csv module, an independent writer, in the dialects spreadsheet
// programs produce, read back into the rows Python was given.
class PythonWritten : public ::testing::Test {
 protected:
  // A skip here returns before dir_ is set. GoogleTest then leaves out the test body but still
  // calls TearDown.
  void SetUp() override {
    if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "python3 is not installed";
    // mkdtemp replaces the six X in the string's own buffer and creates the directory, so tmpl
    // holds the real name afterwards. Its length does not change, which is what makes writing
    // through data() fit.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-csv-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped or could not create the directory, and then there is
    // nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Two lowercase digits for each byte, the form Python's bytes.fromhex reads: "wa" becomes
  // "7761".
  static std::string hex(const std::string& s) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // unsigned char matters: with a signed char a byte such as C3 would be negative, and c >> 4
    // would index before kDigits.
    for (unsigned char c : s) {
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
    return out;
  }

  void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // An ASSERT in a helper returns from the helper alone. The test is marked as failed but its
    // body goes on after the call.
    ASSERT_TRUE(out.good()) << path;
  }

  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // EXPECT, since ASSERT needs a function returning void. A file that cannot be opened gives an
    // empty string besides the failure.
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
};

// Python reads the fields as hex so that any byte reaches it unchanged; bytes that are not
// UTF-8 go through as surrogates and come out as the same bytes.
constexpr const char* kWriter = R"(
import csv, json, os, sys
rows = [[bytes.fromhex(f).decode('utf-8', 'surrogateescape') for f in r] for r in json.load(open(sys.argv[1]))]
dialects = {
    'excel.csv': ('utf-8', dict(dialect='excel')),
    'excel-bom.csv': ('utf-8-sig', dict(dialect='excel')),
    'semicolon.csv': ('utf-8', dict(dialect='excel', delimiter=';')),
    'unix.csv': ('utf-8', dict(dialect='unix')),
}
for name, (encoding, fmt) in dialects.items():
    with open(os.path.join(sys.argv[2], name), 'w', newline='', encoding=encoding, errors='surrogateescape') as f:
        csv.writer(f, **fmt).writerows(rows)
)";

// The rows go to Python as JSON, the script writes them once for each dialect, and each file must
// parse back into the same rows. They include the pair that is easiest to mix up: {} is written as
// an empty line, {""} as a quoted empty field.
TEST_F(PythonWritten, DialectsReadBackAsWritten) {
  // A header without separators in it, as a sheet's column titles are: the semicolon file is
  // then known by its first record.
  const Records rows = {
      {"type", "recipient", "subject", "body", "attachments"},
      {"wa", "6281234567890", "", "Halo, Budi!\nApa kabar?", ""},
      {"email", "budi@example.com", "Rapat; besok", "Kata \"penting\" di sini\r\nbaris dua", "/tmp/a b.pdf"},
      {"", "", "", "", ""},
      {},
      {""},
      {"\"awal kutip", "akhir kutip\"", "\"\"", "'", "\r"},
      {"  spasi  ", "tab\there", "caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x91\x8b", "sep=;", ";;;"},
      {"\xff\xfe bukan utf8", ",,,", "a\"b", "x\ry\nz", "\xEF\xBB\xBF"},
      {"akhir"},
      {},
  };
  std::string json = "[";
  for (const auto& row : rows) {
    // The text is longer than the opening bracket as soon as one row is in it, so only the first
    // row goes without a comma.
    json += json.size() > 1 ? ",[" : "[";
    // Hex digits need no JSON escaping, whatever bytes the field holds. A row {"wa", ""} becomes
    // ["7761",""], and a row without fields becomes [].
    for (std::size_t i = 0; i < row.size(); ++i) json += (i ? ",\"" : "\"") + hex(row[i]) + "\"";
    json += "]";
  }
  json += "]";
  write(dir_ / "rows.json", json);
  write(dir_ / "writer.py", kWriter);
  // The single quotes keep a temporary path with blanks in it one argument for the shell.
  const std::string cmd = "python3 '" + (dir_ / "writer.py").string() + "' '" +
                          (dir_ / "rows.json").string() + "' '" + dir_.string() + "'";
  // An exception in the script gives a non-zero status, so the loop below does not run on files
  // that are missing or half written.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  for (const char* name : {"excel.csv", "excel-bom.csv", "semicolon.csv", "unix.csv"}) {
    SCOPED_TRACE(name);
    // read opens the file in binary mode, so the CRLF endings and the lone CR inside a field reach
    // the parser as Python wrote them.
    const std::string text = read(dir_ / name);
    auto got = ParseCSV(text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, rows) << text;
  }
}

// The same rows saved by Python's csv module in each encoding Excel and LibreOffice save CSV in.
TEST_F(PythonWritten, EncodingsReadBackAsWritten) {
  const Records rows = {
      {"tipe", "penerima", "isi"},
      {"whatsapp", "081234567890", "Caf\xc3\xa9 \xe2\x80\x93 \xe2\x80\x9ckutip\xe2\x80\x9d, it\xe2\x80\x99s"},
  };
  write(dir_ / "writer.py", R"(
import csv, os, sys
rows = [['tipe', 'penerima', 'isi'], ['whatsapp', '081234567890', 'Caf\u00e9 \u2013 \u201ckutip\u201d, it\u2019s']]
for name, encoding, bom in [('cp1252.csv', 'cp1252', ''), ('utf16le.csv', 'utf-16', ''),
                            ('utf16be.csv', 'utf-16-be', '\ufeff'), ('utf8bom.csv', 'utf-8-sig', '')]:
    with open(os.path.join(sys.argv[1], name), 'w', newline='', encoding=encoding) as f:
        f.write(bom)
        csv.writer(f, delimiter=';').writerows(rows)
)");
  const std::string cmd = "python3 '" + (dir_ / "writer.py").string() + "' '" + dir_.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (auto [name, encoding] :
       {std::pair{"cp1252.csv", "Windows-1252"}, std::pair{"utf16le.csv", "UTF-16 LE"},
        std::pair{"utf16be.csv", "UTF-16 BE"}, std::pair{"utf8bom.csv", "UTF-8"}}) {
    SCOPED_TRACE(name);
    auto text = DecodeCSV(read(dir_ / name));
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(text->encoding, encoding);
    // The comma in the last field is not quoted, as the delimiter is a semicolon. Splitting at
    // commas would give 1 and 2 fields, at semicolons 3 and 3, so the parser settles on the
    // semicolon.
    auto got = ParseCSV(text->text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, rows);
  }
}

}  // namespace
}  // namespace quillmate::rows
