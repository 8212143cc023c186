/*
 * Drives GetFileData the way the page does and checks what a file load leaves behind. A test
 * writes a file into its own directory and sends a request with path and range. It then looks at
 * up to three places: the record the page received, the rows in m_.Sheet, and the copy read back
 * from the database. A good load replaces the rows in both, a failed one must leave them as they
 * were. Headings for placeholders are followed the same way through m_.Headings and
 * HeadingsFromDB, and FilePathOf is tested alone, without touching a file.
 */
#include "app/rows/file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/db.h"
#include "app/google/sheet.h"
#include "app/sheet/sheet_store.h"
#include "recording_page.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Lets a failed comparison print the headings as JSON. GoogleTest finds PrintTo through the
// argument's type, and that lookup does not see into an unnamed namespace, so the function stands
// between the two unnamed blocks.
void PrintTo(const HeadingRow& h, std::ostream* os) { *os << h.ToJson().dump(); }

namespace {

// Each test gets a fresh object, and with it a new directory, an empty database, a new Msg and a
// page that has received nothing.
class FileRows : public ::testing::Test {
 protected:
  // SetDB comes before MigrateDataTable, which is given no database and so depends on the one
  // installed just before.
  void SetUp() override {
    // Process number and test name together keep tests that run at the same time in separate
    // processes out of each other's files.
    dir_ = fs::temp_directory_path() / ("qm-rows-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a directory of the same name, since process numbers come
    // round again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = zindle::sqlite::DB::Open(":memory:");
    ASSERT_TRUE(db);
    SetDB(*db);
    ASSERT_TRUE(MigrateDataTable());
    // Held until SetUp returns, thus released before a test passes m_ to GetFileData.
    auto lock = m_.Lock();
    m_.Conn = page_;
  }
  void TearDown() override {
    // The database is installed for the whole process, so it is taken out again before the next
    // test sets its own.
    SetDB(nullptr);
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& data) {
    auto p = (dir_ / name).string();
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when the path is returned. Binary mode keeps CRLF and NUL bytes as given.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // The page asks for the file's rows.
  Json Fetch(const std::string& path, const std::string& range = "Sheet1!A2:E") {
    // The default range begins at row 2, below the headings. The answer is taken from the page as
    // soon as GetFileData returns, so the call has to have sent it by then. Last gives the newest
    // record: a call that sent nothing would hand back the one from the fetch before.
    GetFileData(m_, Json{{"sheet", {{"file", path}, {"range", range}}}, {"status", "get_file_data"}});
    return page_->Last();
  }

  fs::path dir_;
  Msg m_;
  // Shared with m_.Conn, which SetUp points at the same page, so the test can read what is sent
  // through m_.
  std::shared_ptr<testing::RecordingPage> page_ = std::make_shared<testing::RecordingPage>();
};

// The file has a heading row and four rows below it, yet three are reported. A2:E leaves out the
// headings and the sixth column with its "x", empty cells at the end of a row are cut off, and the
// row of bare semicolons vanishes. The whatsapp row keeps its empty third cell because a filled
// one follows. The extension in capitals is accepted too.
TEST_F(FileRows, ACsvFileFeedsTheRowsAndIsStoredLikeASpreadsheet) {
  auto path = Write("Daftar Kirim.CSV",
                    "\xEF\xBB\xBFtipe;penerima;judul;isi;lampiran;catatan\r\n"
                    "email;budi@example.com;Halo;\"<p>Isi; dengan \"\"kutip\"\"</p>\";a.pdf;x\r\n"
                    "whatsapp;081234;;\"baris satu\nbaris dua\";\r\n"
                    "sms;\xC3(;;\r\n"
                    ";;;;\r\n");
  // An earlier fetch from a Google spreadsheet.
  m_.Sheet = Sheet{"google-sheet-id", "Sheet1!A2:E", {{"email", "old@example.com"}}};
  auto rec = Fetch(path);
  EXPECT_EQ(rec.value("status", ""), "get_sheet_response");
  EXPECT_EQ(rec.value("message", ""), "Berhasil mendapatkan data berkas 3 baris");
  std::vector<std::vector<Json>> want{
      {"email", "budi@example.com", "Halo", "<p>Isi; dengan \"kutip\"</p>", "a.pdf"},
      {"whatsapp", "081234", "", "baris satu\nbaris dua"},
      {"sms", "\xC3("},
  };
  // In memory the stray byte C3 is still there as read; the byte-order mark made the file UTF-8,
  // so it was not taken for Windows-1252.
  EXPECT_EQ(m_.Sheet->Values, want);
  EXPECT_EQ(m_.Sheet->ID, "") << "the rows no longer come from the spreadsheet";
  auto stored = SheetFromDB();
  EXPECT_EQ(stored.File, path);
  // A byte that is no UTF-8 is kept as the replacement character.
  want[2][1] = "\xEF\xBF\xBD(";
  EXPECT_EQ(stored.Values, want);
  EXPECT_EQ(rec["sheet"].value("file", ""), path);
}

TEST_F(FileRows, AFileThatCannotBeReadChangesNothingStored) {
  Write("big.csv", "");
  // Extends the empty file with zero bytes to one byte over the limit. As NUL bytes would also be
  // refused as binary data, the message expected below shows that the size is what decides.
  fs::resize_file(dir_ / "big.csv", kMaxRowFileBytes + 1);
  struct Case {
    std::string path;
    std::string range;
    std::string message;
  };
  const std::string missing = (dir_ / "hilang.csv").string();
  // The extension chooses the reader: CSV text under an .xlsx name is refused as a workbook rather
  // than read as CSV.
  const std::string fake = Write("data.xlsx", "tipe,penerima\nemail,a@b.c\n");
  // The length is given because a plain literal would end at the first NUL, leaving four bytes
  // without the NUL that marks the file as binary.
  const std::string binary = Write("data.csv", std::string("PK\x03\x04\0\0\0\0", 8));
  const std::string word = Write("surat.docx", "x");
  // A workbook with a password to open it: an OLE compound file naming the encrypted package.
  std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // Fills up the eight signature bytes to 512, and the name of the package follows straight after.
  ole.resize(512, '\xFF');
  // Writes the name as UTF-16 LE, a zero after each letter: 16 letters take 32 bytes, so the text
  // ends at 544 before the padding to 4096.
  for (char c : std::string_view("EncryptedPackage")) ole += {c, '\0'};
  ole.resize(4096, '\0');
  const std::string locked = Write("terkunci.xlsx", ole);
  // The first bytes of a zip archive, and nothing after them: a download that stopped.
  const std::string cut = Write("setengah.xlsx", std::string("PK\x03\x04\x14\0\0\0\x08\0", 10) + "xl/wor");
  const Case cases[] = {
      {"", "Sheet1!A2:E", "Gagal membaca berkas : Lokasi berkas CSV atau Excel belum diisi"},
      {word, "Sheet1!A2:E",
       "Gagal membaca berkas : Berkas " + word + " tidak didukung: pilih berkas .csv atau .xlsx"},
      {missing, "Sheet1!A2:E",
       "Gagal membaca berkas : Tidak dapat membaca berkas " + missing + ": open " + missing +
           ": No such file or directory"},
      {(dir_ / "big.csv").string(), "Sheet1!A2:E",
       "Gagal membaca berkas : Tidak dapat membaca berkas " + (dir_ / "big.csv").string() +
           ": ukuran berkas melebihi batas 20 MB"},
      {fake, "Sheet1!A2:E", "Gagal membaca berkas : Berkas ini bukan berkas Excel .xlsx"},
      {binary, "Sheet1!A2:E", "Gagal membaca berkas : Berkas ini bukan berkas CSV (berisi data biner)"},
      {locked, "Sheet1!A2:E", "Gagal membaca berkas : Berkas Excel ini dilindungi kata sandi"},
      {cut, "Sheet1!A2:E", "Gagal membaca berkas : Berkas Excel ini rusak atau tidak lengkap"},
      {fake, "Sheet2!A2:E", "Gagal membaca berkas : Berkas ini bukan berkas Excel .xlsx"},
  };
  // File and range both differ from what the cases ask for, so a failed load that stored either
  // one would show up.
  const Sheet before{"", "Sheet1!A1:C", {{"email", "kept@example.com"}}, (dir_ / "lama.csv").string()};
  // Puts the same sheet into the database, so memory and store start out equal.
  ASSERT_TRUE(sheet::Save(before));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Set again for each case, so that a sheet changed by one case does not make the next ones
    // fail as well.
    m_.Sheet = before;
    auto rec = Fetch(c.path, c.range);
    EXPECT_EQ(rec.value("status", ""), "get_sheet_response");
    // A prefix is enough, as the message may go on after it. The database is compared once the
    // page's record has been checked.
    EXPECT_TRUE(rec.value("message", "").starts_with(c.message)) << rec.value("message", "");
    // Rows, file and range all stay the last load's, for the run and for the page.
    EXPECT_EQ(*m_.Sheet, before);
    EXPECT_EQ(rec["sheet"].value("file", ""), before.File);
    EXPECT_EQ(rec["sheet"].value("range", ""), before.Range);
    EXPECT_EQ(SheetFromDB(), before);
  }
}

TEST_F(FileRows, AFailedLoadAfterAGoodOneKeepsTheGoodOnesRowsUnderItsName) {
  const auto a = Write("a.csv", "tipe,penerima,isi\nwhatsapp,0811,Halo A\n");
  ASSERT_EQ(Fetch(a).value("message", ""), "Berhasil mendapatkan data berkas 1 baris");
  // A copy, so the comparison after the second fetch is with the rows as they were and not with
  // m_.Sheet itself.
  const Sheet loaded = *m_.Sheet;
  ASSERT_EQ(loaded.File, a);
  // The quote opens the first field and is not closed, so parsing fails after the file itself was
  // read without trouble.
  const auto b = Write("b.csv", "\"tidak ditutup\n");
  // The range is changed along with the file, which shows that neither of them sticks when the
  // load fails.
  auto rec = Fetch(b, "A1:E");
  EXPECT_TRUE(rec.value("message", "").starts_with("Gagal membaca berkas : Berkas CSV rusak")) << rec.dump();
  EXPECT_EQ(*m_.Sheet, loaded);
  EXPECT_EQ(rec["sheet"].value("file", ""), a);
  EXPECT_EQ(SheetFromDB(), loaded);
}

TEST_F(FileRows, ACsvFileFromExcelOnWindowsIsReadInItsCodePage) {
  // There is no byte-order mark, and E9 followed by a blank is not valid UTF-8, so the file falls
  // back to Windows-1252. The message then names the encoding; files read as UTF-8 in the other
  // tests get no such addition.
  const auto path =
      Write("excel.csv", "tipe;penerima;isi\r\nwhatsapp;081234567890;Caf\xE9 \x93Kopi\x94 \x96 Rp5.000\r\n");
  auto rec = Fetch(path);
  EXPECT_EQ(rec.value("message", ""),
            "Berhasil mendapatkan data berkas 1 baris (berkas CSV dibaca dengan pengodean Windows-1252)");
  const std::vector<std::vector<Json>> want{
      {"whatsapp", "081234567890", "Caf\xC3\xA9 \xE2\x80\x9CKopi\xE2\x80\x9D \xE2\x80\x93 Rp5.000"}};
  EXPECT_EQ(m_.Sheet->Values, want);
}

TEST(FilePathOf, APastedPathIsThePathItNames) {
  const struct {
    const char* typed;
    const char* path;
  } cases[] = {
      {"/home/ani/daftar.csv", "/home/ani/daftar.csv"},
      {"  /home/ani/daftar.csv \r\n", "/home/ani/daftar.csv"},
      {"\"/home/ani/daftar kirim.csv\"", "/home/ani/daftar kirim.csv"},
      {"'/home/ani/daftar.csv'", "/home/ani/daftar.csv"},
      {" \"C:\\Users\\Ani\\daftar.xlsx\" ", "C:\\Users\\Ani\\daftar.xlsx"},
      {"file:///home/ani/daftar%20kirim.csv", "/home/ani/daftar kirim.csv"},
      {"FILE://localhost/home/ani/a.csv", "/home/ani/a.csv"},
      {"file:///C:/Users/Ani/daftar%20kirim.xlsx", "C:/Users/Ani/daftar kirim.xlsx"},
      {"file://server/bersama/a.csv", "//server/bersama/a.csv"},
      {"\"file:///home/ani/a.csv\"", "/home/ani/a.csv"},
      // Only a matching pair is taken off, and a bad escape is left as typed.
      {"\"/home/ani/a.csv'", "\"/home/ani/a.csv'"},
      {"file:///home/ani/100%.csv", "/home/ani/100%.csv"},
      {"", ""},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FilePathOf(c.typed), c.path) << c.typed;
}

TEST_F(FileRows, APastedPathOrAddressReadsTheFileAndIsKeptCleaned) {
  const auto path = Write("daftar kirim.csv", "tipe,penerima\nwhatsapp,0811\n");
  std::string address = "file://" + path;
  // Replaces the first blank, which is the one in the file name as long as the temporary
  // directory's path has none.
  address.replace(address.find(' '), 1, "%20");
  for (const std::string& typed : {"  \"" + path + "\"\n", address}) {
    SCOPED_TRACE(typed);
    // Without this the second turn could pass on the rows of the first.
    m_.Sheet.reset();
    EXPECT_EQ(Fetch(typed).value("message", ""), "Berhasil mendapatkan data berkas 1 baris");
    EXPECT_EQ(m_.Sheet->File, path);
    EXPECT_EQ(SheetFromDB().File, path);
  }
}

TEST_F(FileRows, AnExcelWorkbookFromAnIndependentWriter) {
  const auto path = (dir_ / "kirim.xlsx").string();
  // The wanted sheet is the second one and has a blank in its name, so the range has to quote it
  // and the reader has to find it by name rather than take the first.
  const std::string script =
      "import openpyxl,sys\n"
      "wb=openpyxl.Workbook(); ws=wb.active; ws.title='Lain'\n"
      "ws2=wb.create_sheet('Kirim Juni')\n"
      "ws2.append(['tipe','penerima','judul','isi','lampiran'])\n"
      "ws2.append(['whatsapp',6281234567890,None,'Halo',None])\n"
      "ws2.append(['email','a@example.com','Nilai',97.5,True])\n"
      "wb.save(sys.argv[1])\n";
  const auto scriptPath = Write("write.py", script);
  // Asks the same interpreter that runs the script below, as another python3 on the path may have
  // different modules.
  if (std::system(("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1")) != 0) {
    GTEST_SKIP() << "python3-openpyxl is not installed (scripts/setup.sh installs it)";
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + scriptPath + "' '" + path + "'").c_str()), 0);
  auto rec = Fetch(path, "'Kirim Juni'!A2:E");
  EXPECT_EQ(rec.value("message", ""), "Berhasil mendapatkan data berkas 2 baris");
  // Cells keep their type: the phone number stays an integer, 97.5 a number and True a boolean. An
  // empty cell between filled ones becomes "", and the one at the end of the first row is dropped.
  const std::vector<std::vector<Json>> want{
      {"whatsapp", 6281234567890, "", "Halo"},
      {"email", "a@example.com", "Nilai", 97.5, true},
  };
  EXPECT_EQ(m_.Sheet->Values, want);
  // A position of 0 means the message begins with this text; the sheet named here is not in the
  // workbook.
  EXPECT_EQ(Fetch(path, "Tidak Ada!A2:E").value("message", "").find("Gagal membaca berkas : "), 0u);
}

// A workbook from a spreadsheet program in Indonesian: its first sheet is "Lembar1", and the phone
// column holds numbers shown with their leading zero.
TEST_F(FileRows, TheDefaultRangeReadsTheFirstSheetOfAWorkbookWithoutSheet1) {
  if (std::system(("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1")) != 0) {
    GTEST_SKIP() << "python3-openpyxl is not installed (scripts/setup.sh installs it)";
  }
  const auto path = (dir_ / "lembar.xlsx").string();
  const auto scriptPath = Write("write.py",
                                "import openpyxl,sys\n"
                                "wb=openpyxl.Workbook(); ws=wb.active; ws.title='Lembar1'\n"
                                "ws.append(['tipe','penerima','judul','isi'])\n"
                                "ws.append(['whatsapp',81234567890,None,'Halo'])\n"
                                "ws['B2'].number_format='000000000000'\n"
                                "wb.create_sheet('Lembar2')\n"
                                "wb.save(sys.argv[1])\n");
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + scriptPath + "' '" + path + "'").c_str()), 0);
  // The format of twelve zeros shows the eleven digits 81234567890 as "081234567890", and the cell
  // comes back as that text. A number without such a format stays a number, as in the test above.
  const std::vector<std::vector<Json>> want{{"whatsapp", "081234567890", "", "Halo"}};
  // The default range is recognised in lower case as well, and an empty range is treated like it.
  for (const char* range : {"Sheet1!A2:E", "sheet1!a2:e", ""}) {
    SCOPED_TRACE(range);
    m_.Sheet.reset();
    EXPECT_EQ(Fetch(path, range).value("message", ""), "Berhasil mendapatkan data berkas 1 baris");
    EXPECT_EQ(m_.Sheet->Values, want);
  }
  // A sheet the user typed stays an error that lists the sheets, even Sheet1 with other cells.
  for (auto [range, sheet] : {std::pair{"Sheet2!A2:E", "Sheet2"}, std::pair{"Sheet1!A1:E", "Sheet1"}}) {
    SCOPED_TRACE(range);
    // The quotes around the sheet name arrive as HTML entities, and the existing sheets are listed
    // in workbook order.
    EXPECT_EQ(
        Fetch(path, range).value("message", ""),
        fmt::format("Gagal membaca berkas : Sheet &quot;{}&quot; tidak ditemukan di berkas Excel; sheet "
                    "yang ada: Lembar1, Lembar2",
                    sheet));
  }
}

// The row above the range names the columns, read only when a row uses placeholders: the file's
// byte-order mark is no part of the first heading, and the range may be wider than the five
// message columns.
TEST_F(FileRows, HeadingsComeWithRowsThatUsePlaceholders) {
  const std::string csv =
      "\xEF\xBB\xBFTipe,Penerima,Subjek,Isi,Lampiran, Nama  Lengkap ,Kota\r\n"
      "email,a@b.c,Halo {{Nama Lengkap}},Dari {{kota}},,Budi,Bandung\r\n"
      "whatsapp,0812,,tanpa placeholder,,Sari\r\n";
  const auto path = Write("daftar.csv", csv);
  // An empty want means that no headings are kept at all, which is different from a HeadingRow
  // with no names and a Problem.
  struct Case {
    std::string range;
    std::optional<HeadingRow> want;
  };
  // A1 has no row above it, so that case gets the problem text and no names. It comes before the
  // A3 case on purpose of order: the headings it leaves in memory and database must be gone after
  // a load whose rows use no placeholder.
  const Case cases[] = {
      {"Sheet1!A2:G",
       HeadingRow{{"Tipe", "Penerima", "Subjek", "Isi", "Lampiran", " Nama  Lengkap ", "Kota"}, 0, ""}},
      // Narrower than the rows: only the range's columns; the cells to the right name nothing.
      {"Sheet1!A2:F",
       HeadingRow{{"Tipe", "Penerima", "Subjek", "Isi", "Lampiran", " Nama  Lengkap "}, 0, ""}},
      {"Sheet1!A1:G", HeadingRow{{}, 0, std::string(kNoHeadingRow)}},
      // The rows of the range use no placeholder: nothing is read, nothing kept.
      {"Sheet1!A3:G", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto rec = Fetch(path, c.range);
    EXPECT_EQ(m_.Headings, c.want);
    EXPECT_EQ(HeadingsFromDB(), c.want);
    // The page's record is the one a sheet without placeholders gets: no headings in it.
    EXPECT_FALSE(rec.contains("headings"));
    EXPECT_EQ(rec["sheet"].size(), 3u) << rec["sheet"].dump();
    // True for the A1 case alone. A2:F is no failure, although its first row uses {{kota}} and
    // that column lies outside the range.
    const bool failed = c.want && !c.want->Problem.empty();
    // Compares both ways: the warning has to be there when the headings have a problem and absent
    // when they have none.
    EXPECT_EQ(rec.value("message", "").find("placeholder {{...}} tidak dapat diisi") != std::string::npos,
              failed);
  }
}

// A heading over two merged cells has its text in the first of them; the other names nothing.
TEST_F(FileRows, AnExcelHeadingRowWithAMergedCell) {
  if (std::system(("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1")) != 0) {
    GTEST_SKIP() << "python3-openpyxl is not installed (scripts/setup.sh installs it)";
  }
  const auto path = (dir_ / "judul.xlsx").string();
  const auto scriptPath =
      Write("write.py",
            "import openpyxl,sys\n"
            "wb=openpyxl.Workbook(); ws=wb.active; ws.title='Sheet1'\n"
            "ws.append(['tipe','penerima','judul','isi','lampiran','Alamat',None,'Nilai'])\n"
            "ws.merge_cells('F1:G1')\n"
            "ws.append(['email','a@b.c','Nilai {{nilai}}','{{Alamat}}',None,'Jl. A','no 2',87])\n"
            "wb.save(sys.argv[1])\n");
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + scriptPath + "' '" + path + "'").c_str()), 0);
  // The range starts at column B, so the list starts with "penerima" and the number beside it is
  // 1.
  Fetch(path, "Sheet1!B2:H");
  // The names count from the range's first column: "Nilai" is at index 6, and 6 + 1 gives 7,
  // column H counted from A as 0. The empty name for G keeps that sum right; leaving it out would
  // move "Nilai" one column to the left.
  const HeadingRow want{{"penerima", "judul", "isi", "lampiran", "Alamat", "", "Nilai"}, 1, ""};
  EXPECT_EQ(m_.Headings, want);
}

}  // namespace
}  // namespace quillmate
