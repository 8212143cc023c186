/*
 * Tests the check that goes over a sheet before sending and reports what would stop its rows. Rows
 * are written as JSON cells and handed to CheckRows with an environment whose channels, device
 * lookup, session, pacing, clock and journal can be replaced; the result carries counts, problems
 * and notes per row, and problems of the whole sheet. One fixture plants known faults in 2,000
 * rows, and its Sheet method must run before the check because it also registers the good numbers.
 * Later tests go through the App's commands with a recording page, or use the real WhatsApp client
 * against a loopback service.
 */
#include "app/preflight/preflight.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "app/db.h"
#include "app/google/email_channel.h"
#include "app/preflight/preview.h"
#include "app/run/run.h"
#include "app/start.h"
#include "app/whatsapp/send.h"
#include "app/whatsapp/whatsapp_channel.h"
#include "recording_page.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/linked_device.h"
#include "whatsapp/peers.h"
#include "whatsapp/service.h"
#include "zindle/base/channel.h"
#include "zindle/client/client.h"
#include "zindle/store/sqlstore/sqlstore.h"
#include "zindle/util/sqlite/sqlite.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zindle::types::JID;
// Bounds the wait for the client's login, so a connection that does not come up fails the test
// instead of hanging it.
constexpr auto kDeadline = 10s;

using Page = testing::RecordingPage;

// A folder of attachments: small files, a folder, a named pipe, and sparse files of any size
// (their size is what the check sees; they take no space).
class Files {
 public:
  // The process id keeps test processes running side by side apart, and the counter does the same
  // for several folders within one process.
  Files() {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("qm-preflight-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  ~Files() {
    // The overload with an error code reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Creates the file with a short PDF header and then sets its length, which leaves a hole instead
  // of data beyond the header. A size below 9 cuts the header. The header is the same whatever the
  // name, so the tests that expect an image or video limit for a .jpg or .mp4 depend on the name
  // and not on the content.
  std::string Make(const std::string& name, std::uint64_t size) {
    const auto p = dir_ / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded
    // here and the writing is skipped below.
    EXPECT_GE(fd, 0) << p;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "%PDF-1.4\n", 9), 9);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    }
    return p.string();
  }
  std::string Dir(const std::string& name) {
    fs::create_directories(dir_ / name);
    return (dir_ / name).string();
  }
  // Opening a pipe for reading blocks until a writer appears, so a check that opened the path
  // instead of asking for its type could hang here.
  std::string Fifo(const std::string& name) {
    const auto p = dir_ / name;
    EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
    return p.string();
  }
  // Builds a path inside the folder without creating anything, so the file is missing for certain.
  std::string Missing(const std::string& name) { return (dir_ / name).string(); }
  const fs::path& Path() const { return dir_; }

 private:
  fs::path dir_;
};

// A device lookup that answers from a set of registered users and records every call.
class ScriptedLookup {
 public:
  // Digits only, with the country code and no plus sign. Fill this and `failOn` before the check
  // starts: the tests write them without the lock.
  std::set<std::string> registered;
  // Calls numbered from 1 that fail with this error.
  std::map<int, std::string> failOn;

  // The returned function holds a pointer to this object, which must therefore outlive the
  // environment that uses it.
  std::function<zindle::Result<std::vector<JID>>(std::span<const JID>)> Fn() {
    return [this](std::span<const JID> users) -> zindle::Result<std::vector<JID>> {
      std::lock_guard lock(mu_);
      // The call is recorded before the failure test, so failed calls count too, and the size
      // after the insertion is the number of this call, starting at 1.
      calls_.emplace_back(users.begin(), users.end());
      if (auto it = failOn.find(static_cast<int>(calls_.size())); it != failOn.end())
        return zindle::Error(it->second);
      std::vector<JID> out;
      for (const auto& u : users) {
        // A user without an account is left out of the answer and is not an error; the check has
        // to notice who is absent.
        if (!registered.contains(u.User)) continue;
        // Two devices come back for a registered user, so the check cannot take the number of
        // results for the number of users found.
        out.push_back(zindle::types::NewADJID(u.User, 0, 0));
        out.push_back(zindle::types::NewADJID(u.User, 0, 3));
      }
      return out;
    };
  }
  // Returns a copy taken under the lock, so a test can examine it without holding the lock.
  std::vector<std::vector<JID>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<JID>> calls_;
};

// The product's channels with the WhatsApp side scripted: `lookup` answers for numbers, the
// device is `link`, and the session is signed in to Google or not.
PreflightEnv envOf(DeviceLookup lookup, bool signedIn = true, WhatsappLink link = WhatsappLink::Ready,
                   std::size_t lookupChunk = kPreflightLookupChunk) {
  WhatsappDeps deps;
  deps.lookupDevices = std::move(lookup);
  // The small functions in this environment capture by value, because they outlive the arguments
  // of this call.
  deps.link = [link] { return link; };
  deps.lookupChunk = lookupChunk;
  auto channels = std::make_shared<Channels>();
  // The channel gets no sender: checking a row does not need one.
  EXPECT_TRUE(channels->Add(std::make_shared<EmailChannel>(nullptr)));
  EXPECT_TRUE(channels->Add(std::make_shared<WhatsappChannel>(std::move(deps)), true));
  PreflightEnv env;
  env.channels = channels;
  // The session is a function and not a value, and a signed-out one is an empty context.
  env.session = [signedIn] {
    if (!signedIn) return SendContext{};
    return SendContext{Token{"access", "Bearer", "refresh", ""}, Gmail{"1", "Ani", "ani@example.com"}};
  };
  return env;
}

// Signed in and linked, the case where the rows alone decide the result. The environment refers to
// `lookup`, so the caller has to keep that object alive.
PreflightEnv readyEnv(ScriptedLookup& lookup, std::size_t lookupChunk = kPreflightLookupChunk) {
  return envOf(lookup.Fn(), true, WhatsappLink::Ready, lookupChunk);
}

// The result lists just the rows that have something to report, so null means the row at this
// 1-based position had no problem and no note. The pointer leads into `r` and is valid no longer
// than it.
const PreflightRow* findRow(const PreflightResult& r, int position) {
  for (const auto& row : r.rows) {
    if (row.position == position) return &row;
  }
  return nullptr;
}

// Puts brackets round the entries so that their borders show in a comparison: two texts a and b
// give "[a] [b] ". Exact expectations must include the space at the end.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& t : v) s += "[" + t + "] ";
  return s;
}

// ---- the pieces --------------------------------------------------------------------------------

TEST(ValidEmailAddress, SaneAddressesPassAndBrokenOnesDoNot) {
  // Accepted addresses include plus tags, an apostrophe and a domain outside ASCII.
  for (const char* good : {"ani@example.com", "a.b+tag@sub.example.co.id", "x_y-z@a-b.id",
                           "o'neil@example.org", "budi@例え.jp"}) {
    EXPECT_TRUE(ValidEmailAddress(good)) << good;
  }
  // The function judges one bare address: a list, a display name with angle brackets, and stray
  // whitespace at the end are refused here. Splitting a cell at commas and trimming it happen
  // before, as the cell tests further down show.
  for (const char* bad : {"",
                          "ani",
                          "ani.example.com",
                          "ani@",
                          "@example.com",
                          "ani@@example.com",
                          "ani@b@example.com",
                          "ani@localhost",
                          "an i@example.com",
                          "ani@exa mple.com",
                          "ani@example..com",
                          "ani@.example.com",
                          "ani@example.com.",
                          ".ani@example.com",
                          "ani.@example.com",
                          "a..ni@example.com",
                          "ani@-example.com",
                          "ani@example-.com",
                          "ani\t@example.com",
                          "ani@example.com\n",
                          "a@x.com;b@y.com",
                          "Ani <ani@example.com>",
                          "ani,budi@example.com"}) {
    EXPECT_FALSE(ValidEmailAddress(bad)) << bad;
  }
}

TEST(DurationText, HoursMinutesAndSeconds) {
  // Rounding comes before the split into units, so 3599.5 becomes 3600 and reads as one hour, not
  // as 59 minutes and 60 seconds. From an hour upwards the seconds are dropped by rounding the
  // minutes up: 6001 seconds are 100 minutes and 1 second, shown as 1 hour 41.
  EXPECT_EQ(DurationText(0), "0 detik");
  EXPECT_EQ(DurationText(3), "3 detik");
  EXPECT_EQ(DurationText(3.5), "4 detik");
  EXPECT_EQ(DurationText(60), "1 menit");
  EXPECT_EQ(DurationText(330), "5 menit 30 detik");
  EXPECT_EQ(DurationText(3600), "1 jam");
  EXPECT_EQ(DurationText(3599.5), "1 jam");
  EXPECT_EQ(DurationText(6000), "1 jam 40 menit");
  EXPECT_EQ(DurationText(6001), "1 jam 41 menit");
}

// ---- the check of a whole sheet ----------------------------------------------------------------

// 2,000 rows of every kind, with every kind of problem planted at known rows among good rows.
class SheetOf2000 : public ::testing::Test {
 protected:
  void SetUp() override {
    okPdf_ = files_.Make("brosur.pdf", 2048);
    okJpg_ = files_.Make("foto.jpg", 4096);
    // One file for the WhatsApp channel but two names for the email channel, which splits the cell
    // at commas. It serves as a good attachment in one and as a planted fault in the other.
    okComma_ = files_.Make("laporan,final.pdf", 1024);
    // 13 MB fits Gmail's 25 MB once, while the same file twice makes 26 MB and does not.
    half_ = files_.Make("setengah.pdf", 13u << 20);
    // The sizes from here on lie just past a limit, or for the mp3 one byte below it, so that a
    // comparison off by one shows up.
    bigDoc_ = files_.Make("besar.pdf", kMaxWhatsappAttachmentBytes + 1);
    bigJpg_ = files_.Make("besar.jpg", kWhatsappMediaLimitBytes + 1);
    bigMp4_ = files_.Make("video.mp4", kWhatsappMediaLimitBytes + (1u << 20));
    okMp3_ = files_.Make("lagu.mp3", kWhatsappMediaLimitBytes - 1);
    dir_ = files_.Dir("folder.pdf");
    fifo_ = files_.Fifo("pipa.pdf");
    missing_ = files_.Missing("hilang.pdf");
  }

  // A good row for position `pos` (1-based), by its position: e-mail, WhatsApp to one of the
  // registered numbers (repeats included), chat, a group, types in other cases.
  std::vector<Json> goodRow(int pos) {
    // Numbers repeat after 700 rows: positions 1, 701 and 1401 share one, which gives the check
    // duplicates to merge.
    const std::string number = fmt::format("62813{:07}", pos % 700);
    // Registering is a side effect needed later: without it the good WhatsApp rows would be
    // flagged as having no account.
    lookup_.registered.insert(number);
    switch (pos % 10) {
      case 0:
        return {"email", fmt::format("pelanggan{}@example.com", pos), "Tagihan", "<p>Halo</p>", ""};
      case 1:
        return {"EMAIL", fmt::format("a{}@example.com, b{}@example.co.id", pos, pos), "S", "B",
                okPdf_ + "," + okJpg_};
      case 2:
        return {"", "+" + number, "", "Halo", ""};
      // For position 3 the number is 628130000003, cut into 813, 000 and 0003, so the cell reads
      // "(0813) 000-0003" and has to be turned back into the same number.
      case 3:
        // As people write it: "(0813) 000-0001".
        return {"WhatsApp",
                fmt::format("(0{}) {}-{}", number.substr(2, 3), number.substr(5, 3), number.substr(8)), "",
                "Halo", okPdf_};
      case 4:
        return {"chat", number, "", "Halo", okJpg_};
      case 5:
        return {"whatsapp.group", "120363000000000001@g.us", "", "Halo grup", ""};
      case 6:
        return {"whatsapp", number + "@s.whatsapp.net", "", "Halo", okComma_};
      case 7:
        // This half-size file passes on its own; the planted row that attaches it twice must not.
        return {"email", fmt::format("c{}@example.com", pos), "S", "B", half_};
      case 8:
        return {"whatsapp", number, "", "Halo", okMp3_};
      default:
        // A numeric cell instead of a text one. It starts with 62, so it must not draw the note
        // about a lost leading zero.
        return {"whatsapp", std::stoll(number), "", "Halo", ""};
    }
  }

  // A planted row with what the check must say about it. The texts are fragments of the expected
  // messages, and the number of problems has to match the list exactly.
  struct Plant {
    std::vector<Json> row;
    std::vector<std::string> problems;  // each must be in one problem text of the row
    std::vector<std::string> notes;     // each must be in one note of the row
  };

  // Builds the list from the paths made in SetUp, so it cannot be a constant.
  std::vector<Plant> plants() {
    // A number of the good rows, on WhatsApp.
    const Json kReg = fmt::format("62813{:07}", 1);
    // The planted numbers that should be unknown begin with 62899, while goodRow registers numbers
    // beginning with 62813, so the two sets cannot meet. The registered number used for the
    // attachment faults is that of position 1, which is a good row. It keeps those rows down to
    // the one fault they are about.
    return {
        {{"sms", "62811111111"}, {"tipe \"sms\" tidak didukung"}, {}},
        {{" email", "x@example.com"},
         {"tidak didukung, tipe yang didukung hanya email, whatsapp, whatsapp.group dan chat (hapus spasi di "
          "sekitar tipe)"},
         {}},
        {{"email", "ani.example.com"}, {"alamat email tidak valid : ani.example.com"}, {}},
        {{"email", "ani@@example.com"}, {"tidak valid"}, {}},
        {{"email", "ani@localhost"}, {"tidak valid"}, {}},
        {{"email", "an i@example.com"}, {"tidak valid"}, {}},
        {{"email", "@example.com"}, {"tidak valid"}, {}},
        {{"email", "ani@example..com"}, {"tidak valid"}, {}},
        {{"email", "a@example.com;b@example.com"}, {"pisahkan beberapa alamat dengan koma"}, {}},
        {{"email", "a@example.com,,b@example.com"}, {"kosong di antara koma"}, {}},
        {{"email", ""}, {"alamat email penerima kosong"}, {}},
        {{"email", "ok@example.com", "S", "B", missing_}, {"tidak ditemukan : " + missing_}, {}},
        {{"email", "ok@example.com", "S", "B", dir_}, {"folder, bukan file : " + dir_}, {}},
        {{"email", "ok@example.com", "S", "B", fifo_}, {"bukan file biasa : " + fifo_}, {}},
        {{"email", "ok@example.com", "S", "B", half_ + "," + half_}, {"melebihi batas Gmail 25 MB"}, {}},
        {{"email", "ok@example.com", "S", "B", okPdf_ + ","}, {"nama file lampiran kosong"}, {}},
        // The Gmail sender splits at the comma, so this file is two missing ones there.
        {{"email", "ok@example.com", "S", "B", okComma_},
         {"tidak ditemukan : " + (files_.Path() / "laporan").string(), "tidak ditemukan : final.pdf"},
         {}},
        {{"whatsapp", "62899000001"}, {"nomor 62899000001 tidak terdaftar di WhatsApp"}, {}},
        {{"chat", "+62899000002"}, {"tidak terdaftar di WhatsApp"}, {}},
        {{"", "0899000003"}, {"nomor 62899000003 tidak terdaftar"}, {}},
        {{"whatsapp", ""}, {"nomor penerima kosong"}, {}},
        {{"whatsapp", "+"}, {"nomor penerima kosong"}, {}},
        // Written with separators, the numbers are looked up as the run will address them.
        {{"whatsapp", "0899-0000-06"}, {"nomor 62899000006 tidak terdaftar di WhatsApp"}, {}},
        {{"chat", "+62 (899) 0000 07"}, {"nomor 62899000007 tidak terdaftar di WhatsApp"}, {}},
        {{"whatsapp", "0812 3456 7890 ext 5"}, {"hanya boleh berisi angka"}, {}},
        {{"whatsapp", "0812/3456/7890"}, {"nomor WhatsApp hanya boleh berisi angka (selain spasi"}, {}},
        {{"whatsapp", "123"}, {"terlalu pendek"}, {}},
        {{"whatsapp", "62812345678901234567"}, {"terlalu panjang"}, {}},
        {{"whatsapp.group", "6281234567890@s.whatsapp.net"}, {"bukan ID grup WhatsApp"}, {}},
        {{"whatsapp.group", "grup-keluarga"}, {"bukan ID grup WhatsApp"}, {}},
        {{"whatsapp", kReg, "", "B", missing_}, {"tidak ditemukan : " + missing_}, {}},
        {{"whatsapp", kReg, "", "B", dir_}, {"folder, bukan file"}, {}},
        {{"whatsapp", kReg, "", "B", bigDoc_}, {"melebihi batas dokumen WhatsApp 100 MB"}, {}},
        {{"whatsapp", kReg, "", "B", bigJpg_}, {"melebihi batas gambar WhatsApp 16 MB"}, {}},
        {{"chat", kReg, "", "B", bigMp4_}, {"melebihi batas video WhatsApp 16 MB"}, {}},
        // Backslashes are read as slashes, as the senders read them.
        {{"whatsapp", kReg, "", "B", files_.Missing("sub\\x.pdf")},
         {"tidak ditemukan : " + files_.Missing("sub/x.pdf")},
         {}},
        // A number cell that lost its leading zero, and is not on WhatsApp either.
        {{"whatsapp", 899000004}, {"tidak terdaftar"}, {"angka 0 di depannya hilang"}},
        // Two problems on one row.
        {{"sms", "", "", "", missing_}, {"tidak didukung"}, {}},
        {{"whatsapp", "62899000005", "", "B", missing_}, {"tidak terdaftar", "tidak ditemukan"}, {}},
    };
  }

  // The sheet: plants every 50 rows from row 7, good rows elsewhere.
  std::vector<std::vector<Json>> Sheet() {
    std::vector<std::vector<Json>> rows;
    const auto p = plants();
    for (int pos = 1; pos <= 2000; ++pos) {
      // Position 7 gives index 0, 57 gives 1, and so on to 1957, which is index 39. The sheet thus
      // has room for 40 plants; one beyond that would be left out without a failure, so the list
      // must not outgrow it.
      const int k = (pos - 7) / 50;
      if ((pos - 7) % 50 == 0 && pos >= 7 && k < static_cast<int>(p.size())) {
        // Remembers where the plant went; ExpectPlantsFound compares against this map, so it is
        // useful only after Sheet has run.
        planted_[pos] = p[k];
        rows.push_back(p[k].row);
      } else {
        rows.push_back(goodRow(pos));
      }
    }
    return rows;
  }

  // Works in both directions: the planted rows must be reported with their texts, and no other row
  // may appear in the result.
  void ExpectPlantsFound(const PreflightResult& r) {
    for (const auto& [pos, plant] : planted_) {
      SCOPED_TRACE(fmt::format("row {}: {}", pos, Json(plant.row).dump()));
      const auto* row = findRow(r, pos);
      ASSERT_NE(row, nullptr) << "the planted problem was not found";
      for (const auto& want : plant.problems) {
        EXPECT_TRUE(std::any_of(row->problems.begin(), row->problems.end(),
                                [&](const std::string& p) { return p.find(want) != std::string::npos; }))
            << "no problem says \"" << want << "\"; problems: " << joined(row->problems);
      }
      for (const auto& want : plant.notes) {
        EXPECT_TRUE(std::any_of(row->notes.begin(), row->notes.end(),
                                [&](const std::string& p) { return p.find(want) != std::string::npos; }))
            << "no note says \"" << want << "\"; notes: " << joined(row->notes);
      }
      // An extra complaint is a failure as well. A row of an unsupported type that also names a
      // missing file expects one problem, that of the type.
      EXPECT_EQ(row->problems.size(), plant.problems.size()) << joined(row->problems);
    }
    // Rows with nothing but a note are listed too, so a stray note on a good row fails here as a
    // problem would.
    for (const auto& row : r.rows) {
      EXPECT_TRUE(planted_.contains(row.position))
          << "good row " << row.position << " flagged: " << joined(row.problems) << joined(row.notes);
    }
  }

  Files files_;
  ScriptedLookup lookup_;
  // Keyed by the 1-based position in the sheet, as the result's rows are.
  std::map<int, Plant> planted_;
  std::string okPdf_, okJpg_, okComma_, half_, bigDoc_, bigJpg_, bigMp4_, okMp3_, dir_, fifo_, missing_;
};

TEST_F(SheetOf2000, EveryPlantedProblemIsFoundOnItsRowAndNoGoodRowIsFlagged) {
  const auto rows = Sheet();
  PreflightEnv env = readyEnv(lookup_);
  std::vector<PreflightProgress> progress;
  env.progress = [&](const PreflightProgress& p) { progress.push_back(p); };
  // An interval of zero switches off the throttling, which the exact count of progress steps below
  // depends on.
  env.progressInterval = 0ms;
  const auto r = CheckRows(rows, env);

  ExpectPlantsFound(r);
  EXPECT_EQ(r.total, 2000);
  // The planted rows carry at least one problem apiece, so the number of plants is the number of
  // problem rows, however many texts a row has.
  EXPECT_EQ(r.problems, static_cast<int>(planted_.size()));
  EXPECT_EQ(r.ok, 2000 - r.problems);
  EXPECT_EQ(r.unchecked, 0);
  EXPECT_EQ(r.alreadySent, 0);
  EXPECT_TRUE(r.sheetProblems.empty()) << joined(r.sheetProblems);
  EXPECT_EQ(r.lookupError, "");

  // One query with every distinct number once, in the order of their first row.
  std::vector<std::string> want;
  // Rebuilds the expected question from the rows: types are compared without regard to case, an
  // empty type counts as WhatsApp, and groups are left out. Numbers shorter than 7 or longer than
  // 15 digits have a problem of their own and must not be asked for.
  std::set<std::string> seen;
  for (const auto& row : rows) {
    const auto m = GetMessage(row);
    std::string type = m.type;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // plain char may hold.
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type != "" && type != "whatsapp" && type != "chat") continue;
    auto jid = GetWhatsappContact(type, m.recipient);
    if (!jid || jid->Server != zindle::types::DefaultUserServer) continue;
    const auto& u = jid->User;
    if (u.size() < 7 || u.size() > 15 || u.find_first_not_of("0123456789") != std::string::npos) continue;
    // The set's insertion tells whether the number is new, and the vector keeps the order of first
    // appearance, which a set alone would lose.
    if (seen.insert(u).second) want.push_back(u);
  }
  const auto calls = lookup_.Calls();
  ASSERT_EQ(calls.size(), 1u) << "one lookup for every number";
  std::vector<std::string> asked;
  for (const auto& j : calls[0]) {
    asked.push_back(j.User);
    EXPECT_EQ(j.Server, zindle::types::DefaultUserServer);
    // The question is about the account and not about one of its devices, so the address must not
    // carry a device part.
    EXPECT_FALSE(j.AD);
  }
  EXPECT_EQ(asked, want);
  EXPECT_EQ(r.distinctNumbers, static_cast<int>(want.size()));
  // 700 is a multiple of 10, so a number keeps the same kind of row when it comes round again. Six
  // of the ten kinds look a number up, which makes 420 of the 700, and the planted rows stand
  // where email rows would be.
  EXPECT_GT(want.size(), 400u) << "many distinct numbers, each asked once";

  // Rows are counted by channel; the pauses are those of every WhatsApp row.
  int whatsapp = 0, email = 0;
  // Rows with problems count towards their channel as well, and so do group rows, although these
  // need no number lookup.
  for (const auto& row : rows) {
    std::string type = GetMessage(row).type;
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type == "email") ++email;
    if (type == "" || type == "whatsapp" || type == "chat" || type == "whatsapp.group") ++whatsapp;
  }
  EXPECT_EQ(r.RowsOf("whatsapp"), whatsapp);
  EXPECT_EQ(r.RowsOf("email"), email);
  // The default pause is 3 seconds without jitter, and email rows add nothing.
  EXPECT_DOUBLE_EQ(r.expectedSeconds, 3.0 * whatsapp);

  // Progress: every 100 rows, and around the lookup; not every row.
  ASSERT_FALSE(progress.empty());
  int rowSteps = 0, lookupSteps = 0;
  for (const auto& p : progress) {
    if (p.step == "rows") {
      EXPECT_EQ(p.done % 100, 0);
      EXPECT_EQ(p.total, 2000);
      ++rowSteps;
    } else {
      EXPECT_EQ(p.step, "whatsapp");
      EXPECT_EQ(p.total, r.distinctNumbers);
      ++lookupSteps;
    }
  }
  // Both ends are reported, which makes 21 steps and not 20.
  EXPECT_EQ(rowSteps, 21);  // 0, 100, ..., 2000
  // Once before the single query and once after it.
  EXPECT_EQ(lookupSteps, 2);
  EXPECT_EQ(progress.back().done, r.distinctNumbers);
}

TEST_F(SheetOf2000, LargeSheetsAreLookedUpInAFewChunks) {
  const auto rows = Sheet();
  // 300 numbers to a query, fewer than the sheet has, so that the splitting takes place.
  PreflightEnv env = readyEnv(lookup_, 300);
  const auto r = CheckRows(rows, env);
  ExpectPlantsFound(r);
  const auto calls = lookup_.Calls();
  // Division rounded up: 601 numbers would give (601 + 299) / 300 = 3 queries.
  ASSERT_EQ(calls.size(), static_cast<std::size_t>((r.distinctNumbers + 299) / 300));
  std::set<std::string> all;
  for (const auto& c : calls) {
    EXPECT_LE(c.size(), 300u);
    // One set across the chunks, so a number repeated in a later query is caught as well as one
    // repeated within a query.
    for (const auto& j : c) EXPECT_TRUE(all.insert(j.User).second) << j.User << " asked twice";
  }
  EXPECT_EQ(static_cast<int>(all.size()), r.distinctNumbers);
}

TEST_F(SheetOf2000, ThroughThePageCommandWithoutSendingAnything) {
  auto rows = Sheet();
  App app;
  auto page = std::make_shared<Page>();
  std::atomic<int> sends{0};
  // Stands in for the real send command and counts, so the test can show at the end that the check
  // did not start a run.
  app.HandleRunCommand("send", [&](Msg&) { ++sends; });
  PreflightEnv env = readyEnv(lookup_);
  // The default throttle: a 2,000-row check here takes less than its interval.
  Preflight preflight(env);
  preflight.Install(app);
  {
    // The App's shared state is changed under its lock, and the block releases the lock before the
    // command arrives.
    auto lock = app.M().Lock();
    app.M().Conn = page;
    // The rows are moved into the App here; what the test needs afterwards it takes from
    // `planted_`.
    app.M().Sheet = quillmate::Sheet{"sheet-id", "Sheet1!A2:E", std::move(rows)};
  }
  app.Received(R"({"status":"preflight"})");
  // Waits until the App has no run going, so the records and the busy flag read below are the
  // final ones.
  app.WaitRunIdle();

  std::vector<Json> progress;
  Json last;
  // Collects progress records up to the first one with another status, which must be the result. A
  // record that is not an object means that none came, and ends the test.
  for (;;) {
    auto rec = page->Next();
    ASSERT_TRUE(rec.is_object()) << "no final record";
    if (rec.value("status", "") != "preflight_progress") {
      last = rec;
      break;
    }
    EXPECT_EQ(rec.value("is_processing", false), true);
    EXPECT_TRUE(rec.contains("preflight_progress"));
    progress.push_back(rec);
  }
  EXPECT_TRUE(page->Empty()) << "a record after the result";
  EXPECT_LE(progress.size(), 25u) << "progress is throttled";
  ASSERT_GE(progress.size(), 1u);
  EXPECT_EQ(progress[0].value("message", ""), "Memeriksa baris 0 dari 2000");
  EXPECT_EQ(progress[0]["preflight_progress"], (Json{{"step", "rows"}, {"done", 0}, {"total", 2000}}));
  // Even with the default throttle the last progress record must belong to the number lookup, so
  // the page does not stay on the row count while the query runs.
  EXPECT_EQ(progress.back()["preflight_progress"].value("step", ""), "whatsapp");

  EXPECT_EQ(last.value("status", ""), "preflight");
  // The final record carries no busy flag, and the App's own flag is down again, so another
  // command can start.
  EXPECT_FALSE(last.contains("is_processing"));
  EXPECT_FALSE(app.M().IsProcessing);
  const Json& p = last["preflight"];
  EXPECT_EQ(p.value("total", 0), 2000);
  EXPECT_EQ(p.value("problems", 0), static_cast<int>(planted_.size()));
  EXPECT_EQ(p.value("ok", 0), 2000 - static_cast<int>(planted_.size()));
  EXPECT_EQ(p["rows"].size(), planted_.size());
  const Json& first = p["rows"][0];
  // The first reported row is the first planted one. Its channel shows the type as written in the
  // cell, since no channel supports it.
  EXPECT_EQ(first.value("position", 0), 7);
  EXPECT_EQ(first.value("channel", ""), "sms");
  EXPECT_EQ(first.value("recipient", ""), "62811111111");
  EXPECT_EQ(first["problems"].size(), 1u);
  EXPECT_TRUE(p["sheet_problems"].empty());
  EXPECT_TRUE(last.value("message", "")
                  .starts_with(fmt::format(
                      "Pemeriksaan selesai : 2000 baris, {} siap, {} bermasalah. Perkiraan waktu kirim ",
                      2000 - planted_.size(), planted_.size())))
      << last.value("message", "");
  // Texts from outside go as they are: the page escapes them.
  EXPECT_NE(p.dump().find(missing_), std::string::npos);

  EXPECT_EQ(sends.load(), 0);
  EXPECT_EQ(lookup_.Calls().size(), 1u);
}

// ---- lookups that fail -------------------------------------------------------------------------

std::vector<std::vector<Json>> numberRows(int distinct, int repeats) {
  // The whole list of numbers is written `repeats` times, followed by one email and one group row.
  // With 10 and 3 that is 30 number rows, the email at position 31 and the group at 32. The last
  // two need no lookup, so they stay fine when it fails.
  std::vector<std::vector<Json>> rows;
  for (int rep = 0; rep < repeats; ++rep) {
    for (int i = 0; i < distinct; ++i)
      rows.push_back({"whatsapp", fmt::format("62814{:07}", i), "", "Halo", ""});
  }
  rows.push_back({"email", "ani@example.com", "S", "B", ""});
  rows.push_back({"whatsapp.group", "120363000000000001@g.us", "", "Halo", ""});
  return rows;
}

TEST(PreflightLookup, AFailedLookupLeavesTheNumbersUncheckedNotFine) {
  ScriptedLookup lookup;
  // Half of the numbers are registered, yet the answer does not arrive: the check must not call
  // the others unregistered on the strength of a failed query.
  for (int i = 0; i < 10; i += 2) lookup.registered.insert(fmt::format("62814{:07}", i));
  lookup.failOn[1] = "usync: timed out";
  auto rows = numberRows(10, 3);
  rows.push_back({"whatsapp", "0812-1", "", "", ""});  // a problem of its own, found without the lookup
  const auto r = CheckRows(rows, readyEnv(lookup));

  EXPECT_EQ(lookup.Calls().size(), 1u);
  EXPECT_EQ(r.lookupError, "usync: timed out");
  // Ten numbers on three rows each: the count is of rows, while the sheet's text below speaks of
  // ten numbers.
  EXPECT_EQ(r.unchecked, 30);
  EXPECT_EQ(r.problems, 1);
  EXPECT_EQ(r.ok, 2) << "the e-mail and the group row";
  EXPECT_EQ(r.total, 33);
  ASSERT_EQ(r.sheetProblems.size(), 1u);
  EXPECT_NE(r.sheetProblems[0].find("10 dari 10 nomor belum dapat diperiksa (usync: timed out)"),
            std::string::npos)
      << r.sheetProblems[0];
  for (const auto& row : r.rows) {
    // The row with the number that is too short, 628121 with its six digits, keeps its own problem
    // and is not one of the unchecked ones.
    if (row.position == 33) continue;
    EXPECT_TRUE(row.unchecked) << row.position;
    EXPECT_TRUE(row.problems.empty()) << "claimed unregistered: " << joined(row.problems);
    ASSERT_EQ(row.notes.size(), 1u);
    EXPECT_EQ(row.notes[0], "nomor belum dapat diperiksa : usync: timed out");
  }
  EXPECT_NE(r.Summary().find("30 belum dapat diperiksa"), std::string::npos) << r.Summary();
  EXPECT_NE(r.Summary().find("Pemeriksaan nomor WhatsApp gagal"), std::string::npos) << r.Summary();
}

TEST(PreflightLookup, AFailureMidCheckKeepsWhatWasLearnedAndStops) {
  ScriptedLookup lookup;
  for (int i = 0; i < 10; i += 2) lookup.registered.insert(fmt::format("62814{:07}", i));
  lookup.failOn[2] = "connection lost";
  // Ten numbers in chunks of four would take three queries of 4, 4 and 2. The second one fails, so
  // numbers 5 to 10 in sheet order stay unknown.
  auto env = readyEnv(lookup, 4);
  const auto r = CheckRows(numberRows(10, 1), env);

  // The first four numbers were answered; the second query failed, and no third was asked.
  ASSERT_EQ(lookup.Calls().size(), 2u);
  EXPECT_EQ(r.lookupError, "connection lost");
  EXPECT_EQ(r.problems, 2) << "numbers 1 and 3 of the first query";
  EXPECT_EQ(r.unchecked, 6);
  // Numbers 0 and 2 from the answered chunk, plus the email and the group row.
  EXPECT_EQ(r.ok, 2 + 2);
  for (int pos = 1; pos <= 10; ++pos) {
    const auto* row = findRow(r, pos);
    if (pos <= 4) {
      // Positions start at 1 and numbers at 0, so the odd positions hold the even, registered
      // numbers.
      if (pos % 2 == 1) {
        EXPECT_EQ(row, nullptr) << pos;
      } else {
        ASSERT_NE(row, nullptr) << pos;
        EXPECT_FALSE(row->unchecked);
        EXPECT_EQ(joined(row->problems),
                  fmt::format("[nomor 62814{:07} tidak terdaftar di WhatsApp] ", pos - 1));
      }
    } else {
      ASSERT_NE(row, nullptr) << pos;
      EXPECT_TRUE(row->unchecked) << pos;
      EXPECT_TRUE(row->problems.empty()) << pos;
    }
  }
}

TEST(PreflightLookup, ALookupThatThrowsIsAFailureToo) {
  // The exception must not escape from CheckRows; its text becomes the lookup error, as a returned
  // error's would.
  PreflightEnv env = envOf(
      [](std::span<const JID>) -> zindle::Result<std::vector<JID>> { throw std::runtime_error("boom"); });
  const auto r = CheckRows(numberRows(3, 1), env);
  EXPECT_EQ(r.lookupError, "boom");
  EXPECT_EQ(r.unchecked, 3);
  EXPECT_EQ(r.ok, 2);
}

// ---- what the whole sheet needs ----------------------------------------------------------------

TEST(PreflightSheet, GoogleAndWhatsappNotConnectedAreOneProblemEach) {
  ScriptedLookup lookup;
  lookup.registered = {"62814000000", "62814000001"};
  // Neither account is connected. The two numbers are registered, so a lookup made in spite of
  // that would leave no row unchecked.
  PreflightEnv env = envOf(lookup.Fn(), false, WhatsappLink::NotLinked);
  const auto r = CheckRows(numberRows(2, 2), env);
  ASSERT_EQ(r.sheetProblems.size(), 2u) << joined(r.sheetProblems);
  EXPECT_EQ(r.sheetProblems[0],
            "Belum masuk ke akun Google : 1 baris email tidak dapat dikirim. Masuk dengan Google dulu");
  // Four number rows and the group row need WhatsApp, hence 5, while 4 stay unchecked because a
  // group has no number to look up.
  EXPECT_NE(r.sheetProblems[1].find("WhatsApp belum ditautkan : 5 baris WhatsApp"), std::string::npos);
  EXPECT_TRUE(lookup.Calls().empty()) << "no lookup without a linked device";
  EXPECT_EQ(r.unchecked, 4);
  EXPECT_EQ(r.lookupError, "WhatsApp belum ditautkan");
  for (const auto& row : r.rows) {
    EXPECT_TRUE(row.problems.empty()) << "a sheet-level problem repeated on row " << row.position;
  }

  // A linked device that is offline gets its own wording, but the numbers stay unchecked just the
  // same.
  env = envOf(lookup.Fn(), false, WhatsappLink::Offline);
  const auto offline = CheckRows(numberRows(2, 2), env);
  ASSERT_EQ(offline.sheetProblems.size(), 2u);
  EXPECT_NE(offline.sheetProblems[1].find("WhatsApp sedang tidak tersambung"), std::string::npos);
  EXPECT_EQ(offline.unchecked, 4);
  EXPECT_TRUE(lookup.Calls().empty());

  // A sheet of one channel does not need the other.
  const auto mails = CheckRows({{"email", "ani@example.com"}}, env);
  // The environment is still signed out and offline; with email rows alone, WhatsApp's state must
  // not be mentioned.
  ASSERT_EQ(mails.sheetProblems.size(), 1u);
  EXPECT_TRUE(mails.sheetProblems[0].starts_with("Belum masuk ke akun Google"));
  env = envOf(lookup.Fn(), true, WhatsappLink::Offline);
  const auto chats =
      CheckRows({{"whatsapp.group", "120363000000000001@g.us"}, {"email", "a@example.com"}}, env);
  ASSERT_EQ(chats.sheetProblems.size(), 1u);
  EXPECT_TRUE(chats.sheetProblems[0].starts_with("WhatsApp sedang tidak tersambung"));
  env = envOf(lookup.Fn(), true, WhatsappLink::Ready);
  EXPECT_TRUE(
      CheckRows({{"email", "ani@example.com"}, {"whatsapp", "62814000000"}}, env).sheetProblems.empty());
}

TEST(PreflightSheet, EmailCellsAreReadAsTheToHeaderTakesThem) {
  ScriptedLookup lookup;
  // Commas separate addresses and whitespace round an address is dropped, but a semicolon or a
  // display name makes the cell invalid. The hint about commas appears for the semicolon and not
  // for the display name.
  const auto r = CheckRows(
      {
          {"email", " ani@example.com\r\n"},  // a pasted line break: sent as it is
          {"email", "ani@example.com, budi@example.co.id ,cici@example.org"},  // all three receive it
          {"email", "ani@example.com; budi@example.co.id"},
          {"email", "Ani <ani@example.com>"},
      },
      readyEnv(lookup));
  EXPECT_EQ(r.ok, 2);
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(
      joined(r.rows[0].problems),
      "[alamat email tidak valid : ani@example.com; budi@example.co.id (pisahkan beberapa alamat dengan "
      "koma)] ");
  EXPECT_EQ(joined(r.rows[1].problems), "[alamat email tidak valid : Ani <ani@example.com>] ");
  EXPECT_TRUE(lookup.Calls().empty()) << "no WhatsApp row, no lookup";
}

// Rows whose templates cannot be filled are listed, every one of them, with the heading and the
// row; two columns with one heading are a warning; a row without "{{" is checked as always.
TEST(PreflightSheet, RowsThatCannotBeFilledAreListed) {
  ScriptedLookup lookup;
  lookup.registered = {"6281111"};
  Files files;
  (void)files.Make("budi.pdf", 10);
  // Headings are matched without regard to case, so "Nama" and "nama" count as the same one. They
  // stand in columns F and G, and the leftmost wins.
  const std::optional<HeadingRow> headings =
      HeadingRow{{"Tipe", "Penerima", "Subjek", "Isi", "Lampiran", "Nama", "nama", "Berkas"}, 0, ""};
  // The folder is written in the template itself, where slashes are allowed. A value filled in
  // from a cell may not bring its own, which is why "../x.pdf" is refused.
  const std::string folder = files.Path().string() + "/";
  const std::vector<std::vector<Json>> rows{
      {"email", "ani@example.com", "Halo {{Nama}}", "B", folder + "{{Berkas}}", "Budi", "", "budi.pdf"},
      {"whatsapp", "6281111", "", "Halo {{Umur}}", "", "Sari"},
      {"email", "ani@example.com", "Halo {{Nama}}", "B", "", ""},
      {"email", "ani@example.com", "S", "B", folder + "{{Berkas}}", "Dodi", "", "../x.pdf"},
      {"whatsapp", "6281111", "", "Halo {{Nama", "", "Sari"},
      {"whatsapp", "6281111", "", "Tanpa placeholder"},
  };
  const auto r = CheckRows(rows, readyEnv(lookup), headings);
  // The first and the last row: one is filled completely and finds its file, the other has no
  // placeholder.
  EXPECT_EQ(r.ok, 2);
  EXPECT_EQ(r.problems, 4);
  EXPECT_EQ(
      r.warnings,
      (std::vector<std::string>{
          "Judul kolom \"Nama\" dipakai oleh kolom F, G; {{Nama}} memakai kolom F (yang paling kiri)"}));
  // Position and text of the rows expected in the result. The texts name the row, the heading and
  // the cell that uses it, as the user must be able to find the cell from the message alone.
  const std::pair<int, std::string> want[] = {
      {2, "[baris 2: isi pesan memakai {{Umur}}, tetapi tidak ada kolom berjudul \"Umur\" di baris judul] "},
      {3,
       "[baris 3: kolom \"Nama\" kosong, padahal subjek memakai {{Nama}}; isi selnya atau beri teks "
       "pengganti "
       "seperti {{Nama|...}}] "},
      {4,
       "[baris 4: nilai kolom \"Berkas\" tidak dapat dipakai sebagai nama file lampiran (berisi pemisah "
       "folder "
       "/ atau \\)] "},
      {5, "[baris 5: isi pesan : \"{{\" tanpa \"}}\" penutup: {{Nama; tulis {{{{ untuk \"{{\" biasa] "},
  };
  // Stops here when the counts differ, because the loop below indexes both lists together.
  ASSERT_EQ(r.rows.size(), std::size(want)) << r.ToJson().dump();
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r.rows[i].position, want[i].first);
    EXPECT_EQ(joined(r.rows[i].problems), want[i].second);
  }
  EXPECT_EQ(r.ToJson()["warnings"], Json(r.warnings));
  // Without placeholders the result has no warnings key: the check's record is as it was.
  EXPECT_FALSE(CheckRows({rows.back()}, readyEnv(lookup)).ToJson().contains("warnings"));
}

// The preview of a row is the message as it leaves: filled, with its attachments' sizes and kinds
// and whatever keeps it from leaving.
TEST(PreviewRow, ShowsTheFilledMessageItsFilesAndItsProblems) {
  ScriptedLookup lookup;
  Files files;
  const auto pdf = files.Make("budi.pdf", 2048);
  const std::string folder = files.Path().string() + "/";
  // One row of headings, which PreviewRow uses to find the column behind a placeholder.
  const std::optional<HeadingRow> headings =
      HeadingRow{{"Tipe", "Penerima", "Subjek", "Isi", "Lampiran", "Nama", "Berkas"}, 0, ""};
  const std::vector<std::vector<Json>> rows{
      {"email", "budi@example.com", "Halo {{Nama}}", "<p>{{Nama}}</p>", folder + "{{Berkas}}", "<Budi>",
       "budi.pdf"},
      {"", "6281111", "", "*{{Nama}}*", folder + "foto.jpg", "Sari"},
      {"sms", "1", "", "{{Umur}}"},
  };
  const auto env = readyEnv(lookup);
  // Positions count from 1, as the user sees them, and not from 0.
  auto first = PreviewRow(rows, headings, *env.channels, 1);
  ASSERT_TRUE(first) << first.error().Message();
  // The name "<Budi>" tests the filling: it is escaped in the HTML body and stays as it is in the
  // plain subject. The file's size comes from the disk, 2048 bytes as made above.
  EXPECT_EQ(
      first->ToJson(),
      (Json{{"row", 1},
            {"total", 3},
            {"channel", "email"},
            {"type", "email"},
            {"recipient", "budi@example.com"},
            {"subject", "Halo <Budi>"},
            {"body", "<p>&lt;Budi&gt;</p>"},
            {"html", true},
            {"attachments",
             Json::array({{{"path", pdf}, {"kind", "application/pdf"}, {"size", 2048}, {"problem", ""}}})},
            {"problems", Json::array()}}));
  auto second = PreviewRow(rows, headings, *env.channels, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->channel, "whatsapp");
  EXPECT_EQ(second->body, "*Sari*");
  EXPECT_FALSE(second->html);
  ASSERT_EQ(second->attachments.size(), 1u);
  // The file does not exist, so its kind can come only from its name.
  EXPECT_EQ(second->attachments[0].kind, "foto (image/jpeg)");
  // The number was not registered with the lookup, and still the missing file is the one problem:
  // a preview asks nothing about numbers.
  EXPECT_EQ(joined(second->problems), "[file lampiran tidak ditemukan : " + folder + "foto.jpg] ");
  auto third = PreviewRow(rows, headings, *env.channels, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->channel, "");
  // The row has two faults, an unsupported type and a placeholder without a column, and one must
  // not hide the other.
  EXPECT_EQ(third->problems.size(), 2u) << joined(third->problems);

  // The positions just outside either end are refused, with the valid range in the message.
  for (auto [position, message] :
       {std::pair<std::int64_t, const char*>{0, "baris 0 tidak ada, pilih baris 1 sampai 3"},
        {4, "baris 4 tidak ada, pilih baris 1 sampai 3"}}) {
    auto none = PreviewRow(rows, headings, *env.channels, position);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), message);
  }
  // An empty sheet has no range to offer, so it gets a text of its own.
  EXPECT_EQ(PreviewRow({}, headings, *env.channels, 1).error().Message(),
            "belum ada baris, ambil data spreadsheet dulu");

  // Through the page's command.
  App app;
  auto page = std::make_shared<Page>();
  InstallPreview(app, env.channels);
  {
    auto lock = app.M().Lock();
    app.M().Conn = page;
    app.M().Sheet = Sheet{"sheet-id", "Sheet1!A2:G", rows};
    app.M().Headings = headings;
  }
  app.Received(R"({"status":"preview_row","row":2})");
  auto rec = page->Next();
  EXPECT_EQ(rec.value("status", ""), "preview");
  // The command must give the same record as the direct call, which also shows that it counts rows
  // in the same way.
  EXPECT_EQ(rec["preview"], second->ToJson());
  // A row given as text is refused and answered with an error record instead of being ignored.
  app.Received(R"({"status":"preview_row","row":"dua"})");
  rec = page->Next();
  EXPECT_EQ(rec.value("status", ""), "error");
  EXPECT_EQ(rec.value("message", ""),
            "Pratinjau tidak dapat dibuat : kolom \"row\" harus berupa bilangan bulat");
}

TEST(PreflightSheet, ExpectedDurationFromThePauseWithAndWithoutJitter) {
  ScriptedLookup lookup;
  for (int i = 0; i < 100; ++i) lookup.registered.insert(fmt::format("62814{:07}", i));
  PreflightEnv env = readyEnv(lookup);
  // 2,000 WhatsApp rows and two others.
  const auto rows = numberRows(100, 20);
  auto r = CheckRows(rows, env);
  EXPECT_EQ(r.RowsOf("whatsapp"), 2001);
  EXPECT_DOUBLE_EQ(r.expectedSeconds, 2001 * 3.0);
  EXPECT_NE(r.Summary().find("Perkiraan waktu kirim 1 jam 41 menit."), std::string::npos) << r.Summary();

  // Returns a function that holds its own copy of the settings, since the local value is gone when
  // the check asks for them.
  auto paced = [](double pause, double jitter) {
    Pacing p;
    p.pauseSeconds = pause;
    p.jitterSeconds = jitter;
    return [p] { return p; };
  };
  env.pacing = paced(3, 0);
  EXPECT_DOUBLE_EQ(CheckRows(rows, env).expectedSeconds, 2001 * 3.0);
  env.pacing = paced(3, 2);
  r = CheckRows(rows, env);
  // Half the jitter joins the pause: 3 + 2 / 2 = 4. The 8,004 seconds are 133.4 minutes, shown
  // rounded up as 2 hours 14.
  EXPECT_DOUBLE_EQ(r.expectedSeconds, 2001 * 4.0);
  EXPECT_NE(r.Summary().find("Perkiraan waktu kirim 2 jam 14 menit."), std::string::npos) << r.Summary();
  env.pacing = paced(1.5, 1);
  // 1.5 + 1 / 2 = 2 seconds on average.
  EXPECT_DOUBLE_EQ(CheckRows(rows, env).expectedSeconds, 2001 * 2.0);
  env.pacing = paced(0, 0);
  EXPECT_DOUBLE_EQ(CheckRows(rows, env).expectedSeconds, 0);

  // Outside WhatsApp's sending hours the wait for them counts too: from 07:00, an hour.
  env.pacing = [] {
    Pacing p;
    p.windowWhatsapp = SendWindow{0x7F, 8 * 60, 20 * 60};
    return p;
  };
  // Stands for the current time: 10 March 2026 at 07:00. Both this time and the window are local,
  // so the expected wait holds in the machine's own zone, whichever that is.
  env.now = [] {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 10;
    tm.tm_hour = 7;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  // The wait is paid once: 6,003 seconds of sending from 08:00 end long before the window closes
  // at 20:00.
  EXPECT_DOUBLE_EQ(CheckRows(rows, env).expectedSeconds, 3600 + 2001 * 3.0);

  // No WhatsApp row, no pause and no estimate in the summary.
  r = CheckRows({{"email", "ani@example.com"}}, env);
  // The clock still says 07:00 and the window is still set, but it is WhatsApp's window, so an
  // email row has nothing to wait for.
  EXPECT_EQ(r.expectedSeconds, 0);
  EXPECT_EQ(r.Summary(), "Pemeriksaan selesai : 1 baris, 1 siap, 0 bermasalah.");
}

TEST(PreflightSheet, AStopEndsTheCheckWithoutClaimingTheRest) {
  ScriptedLookup lookup;
  PreflightEnv env = readyEnv(lookup);
  int asked = 0;
  // Answers no five times and yes from the sixth question on, so the check gets through five rows.
  env.stopped = [&] { return ++asked > 5; };
  const auto r = CheckRows(numberRows(10, 1), env);
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(lookup.Calls().empty());
  // The seven rows not reached are in none of the counts, although the summary below still gives
  // the sheet's full 12.
  EXPECT_EQ(r.ok + r.problems + r.unchecked, 5);
  EXPECT_TRUE(r.Summary().starts_with("Pemeriksaan dihentikan : 12 baris")) << r.Summary();
}

// ---- the journal -------------------------------------------------------------------------------

// Returns from every sleep at once.
class InstantClock final : public zindle::Clock {
 public:
  // Reading the time stays real; the sleeping is what this clock cuts short.
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  // Without this the run below would sit through its pauses for real.
  zindle::Task<bool> Sleep(Duration) override { co_return true; }
};

TEST(PreflightJournal, RowsAnEarlierRunSentAreNotedAndCounted) {
  Files files;
  // The database lives in the folder of `files`, which is declared first and so is removed last,
  // after the database handles are gone.
  auto db = zindle::sqlite::DB::Open((files.Path() / "quillmate.db").string()).value();
  auto jr = std::make_shared<journal::Journal>(db);
  ASSERT_TRUE(jr->Migrate());

  // An earlier run through the real run, whose e-mail sender fails one row.
  auto channels = std::make_shared<Channels>();
  ASSERT_TRUE(channels->Add(std::make_shared<EmailChannel>(
      [](const RowMessage& row, const std::optional<Token>&, const Gmail&, const std::string&) {
        // Fails for one address alone, so that the journal holds a row that was tried but not
        // sent.
        return row.recipient == "fail@example.com" ? zindle::Status(zindle::Error("no")) : zindle::Ok();
      })));
  WhatsappDeps whatsapp;
  whatsapp.send = [](const RowMessage&, const std::string&) { return zindle::Ok(); };
  ASSERT_TRUE(channels->Add(std::make_shared<WhatsappChannel>(whatsapp), true));
  App app;
  // The run writes to the same journal that the check reads further down; that is how the earlier
  // messages become known.
  SendRun run(channels, RunOptions{std::make_shared<InstantClock>(), jr, nullptr});
  run.Install(app);
  const std::vector<std::vector<Json>> earlier{
      {"email", "ani@example.com", "Tagihan", "<p>Halo</p>", ""},
      {"WhatsApp", "081400000001", "", "Halo", ""},
      {"email", "fail@example.com", "S", "B", ""},
      {"whatsapp", "6281400000002", "", "Halo", ""},
  };
  {
    auto lock = app.M().Lock();
    app.M().Sheet = Sheet{"sheet-id", "Sheet1!A2:E", earlier};
    // E-mail rows go only when signed in to Google.
    app.M().Token = Token{"access-1", "Bearer", "refresh-1", ""};
    app.M().Gmail = Gmail{"1", "Ani", "ani@example.com"};
  }
  app.Received(R"({"status":"send"})");
  app.WaitRunIdle();
  // Counted before the check, to compare again after it.
  const auto runsBefore = jr->Runs(10).value().size();
  ASSERT_EQ(runsBefore, 1u);

  ScriptedLookup lookup;
  lookup.registered = {"6281400000001", "6281400000002"};
  PreflightEnv env = readyEnv(lookup);
  env.journal = jr;
  // A row counts as sent before when its cells match an earlier row that went out. Row 5 has the
  // same number as row 6 once the leading 0 is replaced by 62, but it is written differently, so
  // it is not noted.
  const std::vector<std::vector<Json>> now{
      {"email", "ani@example.com", "Tagihan", "<p>Halo</p>", ""},  // sent before
      {"WhatsApp", "081400000001", "", "Halo", ""},                // sent before
      {"email", "fail@example.com", "S", "B", ""},                 // failed before: not sent
      {"whatsapp", "6281400000002", "", "Halo lagi", ""},          // another text
      {"whatsapp", "081400000002", "", "Halo", ""},                // another recipient text
      {"whatsapp", "6281400000002", "", "Halo", ""},               // sent before
  };
  const auto r = CheckRows(now, env);
  EXPECT_EQ(r.alreadySent, 3);
  EXPECT_EQ(r.ok, 6) << "a note is no problem";
  EXPECT_EQ(r.problems, 0);
  std::vector<int> noted;
  for (const auto& row : r.rows) {
    EXPECT_TRUE(row.alreadySent);
    ASSERT_EQ(row.notes.size(), 1u);
    EXPECT_EQ(row.notes[0], "sudah pernah dikirim ke penerima yang sama pada pengiriman sebelumnya");
    noted.push_back(row.position);
  }
  EXPECT_EQ(noted, (std::vector<int>{1, 2, 6}));
  // Four WhatsApp rows at 3 seconds make 12. Rows 2 and 6 were sent before, so without them two
  // rows and 6 seconds remain.
  EXPECT_DOUBLE_EQ(r.expectedSeconds, 4 * 3.0);
  EXPECT_DOUBLE_EQ(r.expectedSecondsNew, 2 * 3.0);
  EXPECT_NE(r.Summary().find(
                ", 3 sudah pernah dikirim. Perkiraan waktu kirim 12 detik (6 detik tanpa baris yang sudah "
                "pernah dikirim)."),
            std::string::npos)
      << r.Summary();
  // The check wrote nothing.
  EXPECT_EQ(jr->Runs(10).value().size(), runsBefore);

  // A journal that cannot be read is said once, for the sheet.
  env.journal = std::make_shared<journal::Journal>([] { return zindle::sqlite::DBPtr(); });
  const auto broken = CheckRows(now, env);
  ASSERT_EQ(broken.sheetProblems.size(), 1u);
  EXPECT_TRUE(broken.sheetProblems[0].starts_with("Gagal membaca jurnal pengiriman : "))
      << broken.sheetProblems[0];
  EXPECT_EQ(broken.alreadySent, 0);
}

// ---- the command on an empty sheet -------------------------------------------------------------

TEST(PreflightCommand, NoRowsGiveAClearErrorAndClearTheBusyFlag) {
  App app;
  auto page = std::make_shared<Page>();
  ScriptedLookup lookup;
  Preflight preflight(readyEnv(lookup));
  preflight.Install(app);
  {
    auto lock = app.M().Lock();
    app.M().Conn = page;
    // Having no sheet and having a sheet without rows are separate cases with separate messages;
    // the second follows below.
    app.M().Sheet.reset();
  }
  app.Received(R"({"status":"preflight"})");
  app.WaitRunIdle();
  auto rec = page->Next();
  EXPECT_EQ(rec.value("status", ""), "error");
  EXPECT_EQ(rec.value("message", ""),
            "Belum ada spreadsheet yang dipilih : pilih dan ambil spreadsheet dulu");
  // The busy flag must not come with the error record, or the page would go on showing a check
  // that has ended.
  EXPECT_FALSE(rec.contains("is_processing"));

  {
    auto lock = app.M().Lock();
    app.M().Sheet = Sheet{"sheet-id", "Sheet1!A2:E", {}};
  }
  app.Received(R"({"status":"preflight"})");
  app.WaitRunIdle();
  rec = page->Next();
  EXPECT_EQ(rec.value("status", ""), "error");
  EXPECT_EQ(rec.value("message", ""),
            "Spreadsheet kosong atau belum diambil : tidak ada baris untuk diperiksa");
  EXPECT_FALSE(rec.contains("is_processing"));
  EXPECT_FALSE(app.M().IsProcessing);
  EXPECT_TRUE(page->Empty());
  // Both cases end before the numbers are looked at.
  EXPECT_TRUE(lookup.Calls().empty());
}

// ---- the product's environment against the fake service ----------------------------------------

const JID kOwn = zindle::types::NewADJID("6281200000001", 0, 7);

// The program's one WhatsApp client (ConnectDB) on a linked device in a new SQLite file, logged
// in to the loopback fake service, whose peers know some accounts.
class ProductLookup : public ::testing::Test {
 protected:
  // Prepares both sides before the client starts: a linked device in the database file, and the
  // service's knowledge of that device's key. ConnectDB then finds the device in the file and logs
  // in with it. The inner block lets go of the database and the device before the program's client
  // opens the same file.
  void SetUp() override {
    const std::string database = "file:" + (files_.Path() / "quillmate.db").string() + "?_foreign_keys=on";
    {
      auto db = zindle::sqlite::DB::Open(database).value();
      auto container = zindle::store::sqlstore::Container::New(db, "sqlite3", zindle::log::Noop());
      ASSERT_TRUE(container->Upgrade());
      auto device = container->NewDevice();
      zindle::fakewa::FillLinkedDevice(*device, kOwn);
      ASSERT_TRUE(device->Save());
      // The service must know the public key of the device that was just saved; a different one
      // would not match the client's login.
      svc_.AddDevice(kOwn, device->NoiseKey.Pub);
    }
    keys_.Hold(kOwn, 50);
    peers_.AddLinkedAccount(kOwn, {0});
    // The even numbers from 0 to 10 get an account with two devices each, so six of the twelve
    // exist.
    for (int i = 0; i < 12; i += 2) peers_.AddAccount(number(i), {0, 2});

    zindle::ClientOptions o;
    o.socket.url = svc_.URL();
    // The service is on the loopback interface, so the connection must not go through a proxy set
    // up on the machine.
    o.proxy = zindle::socket::NoProxy();
    ASSERT_TRUE(ConnectDB(database, o));
    ASSERT_NE(WhatsApp(), nullptr);
    // The tests need a client that is already connected: without this wait the first check could
    // find it offline.
    ASSERT_TRUE(WhatsApp()->WaitForConnection(kDeadline));
  }
  void TearDown() override {
    // The client goes before the service, which it would otherwise chase.
    CloseWhatsApp();
    // The client and the database belong to the whole program and not to the fixture, so both are
    // dropped here for the next test to start afresh.
    SetDB(nullptr);
  }

  static std::string number(int i) { return fmt::format("62815{:07}", i); }
  // Thirteen rows for twelve numbers: the last one repeats number 0 with another text.
  static std::vector<std::vector<Json>> rows() {
    std::vector<std::vector<Json>> out;
    for (int i = 0; i < 12; ++i) out.push_back({"whatsapp", number(i), "", "Halo", ""});
    out.push_back({"whatsapp", number(0), "", "Lagi", ""});
    return out;
  }

  // The check as the program makes it: the lookup and link state of the program's client.
  static PreflightEnv productEnv(std::size_t lookupChunk = kPreflightLookupChunk) {
    WhatsappDeps deps;
    // The client is fetched at the time of use and not stored, so an environment made earlier
    // notices when the client is closed.
    deps.lookupDevices = ClientDeviceLookup([] { return WhatsApp(); });
    deps.link = [] { return ClientLinkState(WhatsApp()); };
    deps.lookupChunk = lookupChunk;
    auto channels = std::make_shared<Channels>();
    EXPECT_TRUE(channels->Add(std::make_shared<WhatsappChannel>(std::move(deps)), true));
    PreflightEnv env;
    env.channels = channels;
    return env;
  }

  // The order of the members matters: the key server and the peers hold references to the service,
  // so it is built before them and destroyed after them. The folder goes last, since it holds the
  // database.
  Files files_;
  zindle::fakewa::Service svc_;
  zindle::fakewa::KeyServer keys_{svc_};
  zindle::fakewa::Peers peers_{svc_, keys_};
};

TEST_F(ProductLookup, NumbersWithoutAccountsAreFoundInOneQuery) {
  auto env = productEnv();
  EXPECT_EQ(ClientLinkState(WhatsApp()), WhatsappLink::Ready);
  const auto r = CheckRows(rows(), env);
  ASSERT_EQ(peers_.UsyncQueries().size(), 1u);
  // Thirteen rows, but the repeated number is asked for once.
  EXPECT_EQ(peers_.UsyncQueries()[0].size(), 12u);
  EXPECT_EQ(r.lookupError, "");
  EXPECT_EQ(r.problems, 6);
  // The six numbers with an account and the repeat of number 0.
  EXPECT_EQ(r.ok, 7);
  for (const auto& row : r.rows) {
    // Row 1 holds number 0, so the rows with an odd number are those without an account.
    const int i = row.position - 1;
    EXPECT_EQ(i % 2, 1) << "a registered number flagged: " << joined(row.problems);
    EXPECT_EQ(joined(row.problems), "[nomor " + number(i) + " tidak terdaftar di WhatsApp] ");
  }

  // The client keeps the device lists it learned (as a send would) but not the empty ones: a
  // second check asks again only for the numbers that had no device, and one that got an account
  // meanwhile is found.
  peers_.AddAccount(number(1), {0});
  const auto again = CheckRows(rows(), env);
  ASSERT_EQ(peers_.UsyncQueries().size(), 2u);
  EXPECT_EQ(peers_.UsyncQueries()[1].size(), 6u);
  EXPECT_EQ(again.problems, 5);
  // Row 2 holds number 1, which has just got its account.
  EXPECT_EQ(findRow(again, 2), nullptr);
}

TEST_F(ProductLookup, AUsyncThatFailsMidCheckLeavesTheRestUnchecked) {
  // Chunks of five split the twelve numbers into 5, 5 and 2.
  auto env = productEnv(5);
  env.progress = [this](const PreflightProgress& p) {
    // The progress step after the first chunk comes before the second query, which makes it the
    // place to break the service between the two.
    if (p.step == "whatsapp" && p.done == 5) peers_.FailUsync(500, "internal-server-error");
  };
  const auto r = CheckRows(rows(), env);
  ASSERT_EQ(peers_.UsyncRequests(), 2u) << "no query after the failed one";
  EXPECT_NE(r.lookupError, "");
  EXPECT_NE(r.lookupError.find("500"), std::string::npos) << r.lookupError;
  // Numbers 0..4 were answered: 1 and 3 have no account. 5..11 were not.
  EXPECT_EQ(r.problems, 2);
  EXPECT_EQ(r.unchecked, 7);
  EXPECT_EQ(r.ok, 4) << "0, 2, 4 and the repeat of 0";
  // Positions 6 to 12 hold the numbers 5 to 11, the ones without an answer. They get the reason as
  // a note and must not be called unregistered.
  for (int pos = 6; pos <= 12; ++pos) {
    const auto* row = findRow(r, pos);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->unchecked);
    EXPECT_TRUE(row->problems.empty()) << joined(row->problems);
    ASSERT_EQ(row->notes.size(), 1u);
    EXPECT_EQ(row->notes[0], "nomor belum dapat diperiksa : " + r.lookupError);
  }
  peers_.HealUsync();
}

TEST_F(ProductLookup, LinkStateComesFromTheProgramsClient) {
  auto env = productEnv();
  EXPECT_EQ(ClientLinkState(WhatsApp()), WhatsappLink::Ready);
  // Automatic reconnecting goes off first, otherwise the client might be online again before its
  // state is read.
  WhatsApp()->SetAutoReconnect(false);
  WhatsApp()->Disconnect();
  EXPECT_EQ(ClientLinkState(WhatsApp()), WhatsappLink::Offline);
  const auto r = CheckRows(rows(), env);
  // The repeated number counts as well, because it is rows that are counted; no request reached
  // the service.
  EXPECT_EQ(r.unchecked, 13);
  EXPECT_EQ(peers_.UsyncRequests(), 0u);
  CloseWhatsApp();
  EXPECT_EQ(ClientLinkState(WhatsApp()), WhatsappLink::NotLinked);
  EXPECT_EQ(ClientLinkState(nullptr), WhatsappLink::NotLinked);
  // Without a client the lookup has to return an error rather than use the null pointer.
  auto lookup = ClientDeviceLookup([] { return nullptr; });
  EXPECT_FALSE(lookup({}));
}

// Signing out leaves an empty token and identity in the record, which is not signed in.
TEST(SignedInToGoogle, ATokenToUseOrRenewAndAnIdentity) {
  const Token token{"access", "Bearer", "refresh", ""};
  const Gmail ani{"1", "Ani", "ani@example.com"};
  EXPECT_FALSE(SignedInToGoogle(std::nullopt, std::nullopt));
  // Both values are present here but empty, so testing for presence alone would give the wrong
  // answer.
  EXPECT_FALSE(SignedInToGoogle(Token{}, Gmail{}));
  EXPECT_FALSE(SignedInToGoogle(token, std::nullopt)) << "no identity";
  EXPECT_FALSE(SignedInToGoogle(token, Gmail{})) << "an identity without an address";
  EXPECT_TRUE(SignedInToGoogle(token, ani));
  // The access token may be missing as long as there is a refresh token to get a new one with.
  EXPECT_TRUE(SignedInToGoogle(Token{"", "", "refresh", ""}, ani)) << "a refresh token renews";
}

}  // namespace
}  // namespace quillmate
