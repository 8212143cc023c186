#include "app/rows/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/db.h"
#include "app/google/sheet.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;

// The page: the last record the program sent it.
class Page : public PageConn {
 public:
  void Send(std::string text) override { last = Json::parse(text); }
  Json last;
};

class FileRows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm-rows-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = zindle::sqlite::DB::Open(":memory:");
    ASSERT_TRUE(db);
    SetDB(*db);
    ASSERT_TRUE(MigrateDataTable());
    auto lock = m_.Lock();
    m_.Conn = page_;
  }
  void TearDown() override {
    SetDB(nullptr);
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& data) {
    auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // The page asks for the file's rows.
  Json Fetch(const std::string& path, const std::string& range = "Sheet1!A2:E") {
    (void)m_.Decode(Json{{"sheet", {{"file", path}, {"range", range}}}, {"status", "get_file_data"}}.dump());
    GetFileData(m_);
    return page_->last;
  }

  fs::path dir_;
  Msg m_;
  std::shared_ptr<Page> page_ = std::make_shared<Page>();
};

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
  fs::resize_file(dir_ / "big.csv", kMaxRowFileBytes + 1);
  struct Case {
    std::string path;
    std::string range;
    std::string message;
  };
  const std::string missing = (dir_ / "hilang.csv").string();
  const std::string fake = Write("data.xlsx", "tipe,penerima\nemail,a@b.c\n");
  const std::string binary = Write("data.csv", std::string("PK\x03\x04\0\0\0\0", 8));
  const std::string word = Write("surat.docx", "x");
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
  };
  const Sheet before{"sid", "Sheet1!A2:E", {{"email", "kept@example.com"}}};
  ASSERT_TRUE(sheet::Save(before));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    m_.Sheet = before;
    auto rec = Fetch(c.path, c.range);
    EXPECT_EQ(rec.value("status", ""), "get_sheet_response");
    EXPECT_TRUE(rec.value("message", "").starts_with(c.message)) << rec.value("message", "");
    EXPECT_EQ(m_.Sheet->Values, before.Values);
    EXPECT_EQ(SheetFromDB(), before);
  }
}

TEST_F(FileRows, AnExcelWorkbookFromAnIndependentWriter) {
  const auto path = (dir_ / "kirim.xlsx").string();
  const std::string script =
      "import openpyxl,sys\n"
      "wb=openpyxl.Workbook(); ws=wb.active; ws.title='Lain'\n"
      "ws2=wb.create_sheet('Kirim Juni')\n"
      "ws2.append(['tipe','penerima','judul','isi','lampiran'])\n"
      "ws2.append(['whatsapp',6281234567890,None,'Halo',None])\n"
      "ws2.append(['email','a@example.com','Nilai',97.5,True])\n"
      "wb.save(sys.argv[1])\n";
  const auto scriptPath = Write("write.py", script);
  if (std::system(("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1")) != 0) {
    GTEST_SKIP() << "python3-openpyxl is not installed (scripts/setup.sh installs it)";
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + scriptPath + "' '" + path + "'").c_str()), 0);
  auto rec = Fetch(path, "'Kirim Juni'!A2:E");
  EXPECT_EQ(rec.value("message", ""), "Berhasil mendapatkan data berkas 2 baris");
  const std::vector<std::vector<Json>> want{
      {"whatsapp", 6281234567890, "", "Halo"},
      {"email", "a@example.com", "Nilai", 97.5, true},
  };
  EXPECT_EQ(m_.Sheet->Values, want);
  EXPECT_EQ(Fetch(path, "Tidak Ada!A2:E").value("message", "").find("Gagal membaca berkas : "), 0u);
}

}  // namespace
}  // namespace quillmate
