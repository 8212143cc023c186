#include "app/whatsapp/whatsapp.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/config.h"
#include "app/db.h"
#include "app/start.h"
#include "app/web/app.h"
#include "app/whatsapp/send.h"
#include "qr_reader.h"
#include "recording_page.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/mediahost.h"
#include "whatsapp/peers.h"
#include "whatsapp/phone.h"
#include "whatsapp/service.h"
#include "whatsapp/test_ca.h"
#include "zindle/base/clock.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/api/errors.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;
using zindle::Bytes;
using namespace std::chrono_literals;
using zindle::fakewa::PhoneFault;

constexpr auto kDeadline = 15s;
constexpr const char* kPhone = "6281234567890";

using Page = testing::RecordingPage;

// A first start of the program in an empty folder, with the WhatsApp service, its key server and
// the user's phone on loopback.
class WhatsAppLink : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("qmwa-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    svc_ = std::make_unique<zindle::fakewa::Service>();
    phone_ = std::make_unique<zindle::fakewa::Phone>(*svc_, kPhone);
    keys_ = std::make_unique<zindle::fakewa::KeyServer>(*svc_);
    // The logout request.
    svc_->SetIQ("md", zindle::fakewa::IQAnswer::Result());
    account_.Install(app_);
  }
  void TearDown() override {
    account_.Stop();
    CloseWhatsApp();
    SetDB(nullptr);
    keys_.reset();
    phone_.reset();
    svc_.reset();
    fs::current_path(before_);
    fs::remove_all(dir_);
  }

  // Start-up as the program does it, then a page that connects.
  std::shared_ptr<Page> Start() {
    zindle::ClientOptions o;
    o.socket.url = svc_->URL();
    o.proxy = zindle::socket::NoProxy();
    // Codes stay up until a test moves this clock.
    o.clock = clock_;
    // Media hosts on loopback present certificates of the test authority.
    zindle::http::HttpOptions http;
    http.extraCaPem = zindle::fakewa::TestCA::Shared().CertPem();
    o.http = std::make_shared<const zindle::http::HttpClient>(http);
    EXPECT_TRUE(ConnectDB(dbAddress, o));
    return Connect();
  }
  std::shared_ptr<Page> Connect() {
    auto page = std::make_shared<Page>(Page::Options{.deadline = kDeadline});
    app_.Connected(page);
    return page;
  }
  // The end of the program: the QR tasks, the client, the database.
  void Stop() {
    account_.Stop();
    CloseWhatsApp();
    SetDB(nullptr);
  }

  // What the user's phone does with the page: reads the code out of the image the page shows.
  std::string ScanFromPage(Page& page) {
    auto qr = page.NextStatus("whatsapp_qr_code");
    EXPECT_TRUE(qr.is_object()) << "no QR code reached the page";
    if (!qr.is_object()) return {};
    auto png = testing::PNGFromDataURL(qr.value("message", ""));
    EXPECT_TRUE(png) << png.error().Message();
    if (!png) return {};
    auto code = testing::ZbarRead(*png);
    EXPECT_TRUE(code) << code.error().Message();
    if (!code) return {};
    auto st = phone_->Scan(*code);
    EXPECT_TRUE(st) << st.error().Message();
    return *code;
  }

  std::int64_t Count(const std::string& sql) {
    auto row = DB()->QueryRow(sql);
    EXPECT_TRUE(row) << sql;
    return row ? zindle::sqlite::AsInt64((*row)[0]) : -1;
  }
  // Rows of every WhatsApp store table that belong to `jid`.
  std::map<std::string, std::int64_t> RowsOf(const zindle::types::JID& jid) {
    std::map<std::string, std::int64_t> out;
    auto tables = DB()->Query("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'zindle_%'");
    EXPECT_TRUE(tables);
    if (!tables) return out;
    for (const auto& t : *tables) {
      const auto table = zindle::sqlite::AsText(t[0]);
      auto cols = DB()->Query("SELECT name FROM pragma_table_info('" + table + "')");
      EXPECT_TRUE(cols);
      if (!cols) continue;
      for (const auto& c : *cols) {
        const auto col = zindle::sqlite::AsText(c[0]);
        if (col != "jid" && col != "our_jid") continue;
        auto n = Count("SELECT COUNT(*) FROM " + table + " WHERE " + col + " = '" + jid.String() + "'");
        if (n != 0) out[table + "." + col] = n;
      }
    }
    return out;
  }

  fs::path before_, dir_;
  std::shared_ptr<zindle::ManualClock> clock_ = std::make_shared<zindle::ManualClock>();
  std::unique_ptr<zindle::fakewa::Service> svc_;
  std::unique_ptr<zindle::fakewa::Phone> phone_;
  std::unique_ptr<zindle::fakewa::KeyServer> keys_;
  App app_{AppOptions{[](int) {}, stdout, {}}};
  WhatsAppAccount account_;
};

// Link by the page's QR image, restart, log out, link again in the same run, restart again.
TEST_F(WhatsAppLink, LinkRestartLogoutAndLinkAgain) {
  auto page = Start();
  auto first = page->NextStatus("connected");
  ASSERT_TRUE(first.is_object());
  EXPECT_FALSE(first.contains("phone")) << first.dump();

  app_.Received(R"({"status":"get_whatsapp_qr_code"})");
  auto qr = page->NextStatus("whatsapp_qr_code");
  ASSERT_TRUE(qr.is_object());
  EXPECT_TRUE(qr.value("message", "").starts_with("data:image/png;base64,"));
  // A second click while the codes are up: the client is connected, so it gives no second
  // channel; the page is told once to scan the code it has, and the first channel goes on.
  app_.Received(R"({"status":"get_whatsapp_qr_code"})");
  auto refused = page->NextStatus("error");
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused.value("message", ""), "Kode QR sudah ditampilkan, pindai kode QR yang ada dengan ponsel");
  EXPECT_FALSE(refused.contains("whatsapp_link"))
      << "the codes on the page still link: the button stays busy";

  // The first code is on the page (the record above); the next one comes after its minute.
  clock_->Advance(60s);
  const auto code = ScanFromPage(*page);
  ASSERT_FALSE(code.empty());
  auto refs = phone_->References();
  ASSERT_EQ(refs.size(), 6u);
  EXPECT_TRUE(code.starts_with(refs[1] + ",")) << "the second code after the first one's minute";
  auto first_jid = phone_->WaitLinked();
  ASSERT_TRUE(first_jid);

  // No error came between: the refused click said its one line only.
  auto linked = page->Next([](const Json& f) { return f.value("status", "") != "whatsapp_qr_code"; });
  ASSERT_TRUE(linked.is_object());
  EXPECT_EQ(linked.value("status", ""), "whatsapp_linked");
  EXPECT_EQ(linked.value("message", ""),
            std::string("Berhasil terhubung ke WhatsApp dengan nomor ") + kPhone);
  EXPECT_EQ(linked.value("phone", ""), kPhone);
  ASSERT_TRUE(WhatsApp()->WaitForConnection(kDeadline))
      << "the new device logs in after the restart of the stream";
  EXPECT_EQ(CurrentDevice()->ID(), first_jid);
  ASSERT_TRUE(keys_->WaitUploads(1, kDeadline));

  // A restart: the device logs in at once and the page shows its phone without a new code.
  Stop();
  page = Start();
  auto restarted = page->NextStatus("connected");
  ASSERT_TRUE(restarted.is_object());
  EXPECT_EQ(restarted.value("phone", ""), kPhone);
  ASSERT_TRUE(WhatsApp()->WaitForConnection(kDeadline));
  EXPECT_EQ(svc_->Payloads().back().device(), first_jid->Device);
  // The button of a linked, connected device: no code is drawn, and the page is told once that
  // it is linked.
  app_.Received(R"({"status":"get_whatsapp_qr_code"})");
  auto already = page->Next([](const Json& f) { return f.value("status", "") != "connected"; });
  ASSERT_TRUE(already.is_object());
  EXPECT_EQ(already.value("status", ""), "whatsapp_linked");
  EXPECT_EQ(already.value("message", ""), std::string("WhatsApp sudah tertaut dengan nomor ") + kPhone);
  EXPECT_EQ(already.value("phone", ""), kPhone);
  app_.Received(R"({"status":"logout_whatsapp"})");
  auto out = page->Next([](const Json&) { return true; });
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out.value("status", ""), "logout_to_whatsapp") << "nothing else came of the click";
  EXPECT_EQ(out.value("message", ""), "Berhasil logout dari akun whatsapp");
  EXPECT_FALSE(out.contains("phone"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zindle_device"), 0);
  const auto oldDevice = CurrentDevice();

  // Link again in the same run: a new device, with its own keys and address.
  app_.Received(R"({"status":"get_whatsapp_qr_code"})");
  ASSERT_FALSE(ScanFromPage(*page).empty());
  auto second_jid = phone_->WaitLinked();
  ASSERT_TRUE(second_jid);
  EXPECT_NE(*second_jid, *first_jid);
  auto relinked = page->NextStatus("whatsapp_linked");
  ASSERT_TRUE(relinked.is_object());
  EXPECT_EQ(relinked.value("phone", ""), kPhone);
  ASSERT_TRUE(WhatsApp()->WaitForConnection(kDeadline));
  EXPECT_NE(CurrentDevice(), oldDevice);
  EXPECT_EQ(CurrentDevice()->ID(), second_jid);
  EXPECT_NE(CurrentDevice()->NoiseKey.Pub, oldDevice->NoiseKey.Pub);
  ASSERT_TRUE(keys_->WaitUploads(2, kDeadline));
  EXPECT_EQ(keys_->Uploads().back().device.Device, second_jid->Device);

  // After a restart the second device is the linked one, its keys are stored under its address,
  // and nothing of the first device is left.
  Stop();
  page = Start();
  auto last = page->NextStatus("connected");
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(last.value("phone", ""), kPhone);
  EXPECT_EQ(CurrentDevice()->ID(), second_jid);
  ASSERT_TRUE(WhatsApp()->WaitForConnection(kDeadline));
  EXPECT_EQ(svc_->Payloads().back().device(), second_jid->Device);
  EXPECT_EQ(RowsOf(*first_jid), (std::map<std::string, std::int64_t>{}));
  auto mine = RowsOf(*second_jid);
  EXPECT_EQ(mine["zindle_device.jid"], 1);
  EXPECT_GT(mine["zindle_pre_keys.jid"], 0) << "the uploaded prekeys are stored under the new address";
  EXPECT_EQ(mine["zindle_identity_keys.our_jid"], 1)
      << "the phone's identity is stored under the new address";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zindle_device"), 1);
}

// A scan the device refuses, or one the phone cannot use, reaches the page as what happened and
// what to do, with the channel's event for the button; the device stays unlinked and nothing is
// stored.
TEST_F(WhatsAppLink, RefusedScansReachThePage) {
  struct Case {
    PhoneFault fault;
    std::string event;
    std::string message;
  } cases[] = {
      {PhoneFault::BadHMAC, "error",
       "Penautan ditolak oleh ponsel: " + zindle::ErrPairInvalidDeviceIdentityHMAC.Message() +
           ". Tekan Hubungkan Ke WhatsApp lagi"},
      {PhoneFault::BadAccountSignature, "error",
       "Penautan ditolak oleh ponsel: " + zindle::ErrPairInvalidDeviceSignature.Message() +
           ". Tekan Hubungkan Ke WhatsApp lagi"},
      {PhoneFault::ScanWithoutMultidevice, "err-scanned-without-multidevice",
       "Ponsel memindai kode QR tanpa fitur perangkat tertaut: perbarui WhatsApp di ponsel, lalu tekan "
       "Hubungkan Ke WhatsApp lagi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(static_cast<int>(c.fault)));
    phone_->SetFault(c.fault);
    auto page = Start();
    app_.Received(R"({"status":"get_whatsapp_qr_code"})");
    ASSERT_FALSE(ScanFromPage(*page).empty());
    auto r = page->NextStatus("error");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.value("message", ""), c.message);
    EXPECT_EQ(r.value("whatsapp_link", ""), c.event);
    EXPECT_FALSE(r.contains("phone")) << r.dump();
    EXPECT_EQ(WaUserPhone(), "");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM zindle_device"), 0);
    Stop();
    for (const char* f : {"quillmate.db", "quillmate.db-wal", "quillmate.db-shm"}) fs::remove(f);
  }
}

// Nobody scans: once the last code's time is up the page says the code expired and what to do,
// and the button, pressed again, brings codes that link.
TEST_F(WhatsAppLink, CodesNobodyScansExpireAndTheButtonStartsAgain) {
  auto page = Start();
  app_.Received(R"({"status":"get_whatsapp_qr_code"})");
  // Six codes: the first is up for a minute, the others for 20 seconds each.
  for (const auto shown : {60s, 20s, 20s, 20s, 20s, 20s}) {
    ASSERT_TRUE(page->NextStatus("whatsapp_qr_code").is_object());
    ASSERT_TRUE(clock_->WaitForSleeper(shown, shown + 1ms, kDeadline))
        << "no code shown for " << shown.count();
    clock_->Advance(shown);
  }
  auto expired = page->NextStatus("error");
  ASSERT_TRUE(expired.is_object());
  EXPECT_EQ(expired.value("message", ""), "Kode QR kedaluwarsa, tekan Hubungkan Ke WhatsApp lagi");
  EXPECT_EQ(expired.value("whatsapp_link", ""), "timeout");
  EXPECT_FALSE(expired.contains("phone")) << expired.dump();
  EXPECT_EQ(WaUserPhone(), "");

  app_.Received(R"({"status":"get_whatsapp_qr_code"})");
  ASSERT_FALSE(ScanFromPage(*page).empty());
  ASSERT_TRUE(phone_->WaitLinked());
  auto linked = page->NextStatus("whatsapp_linked");
  ASSERT_TRUE(linked.is_object());
  EXPECT_EQ(linked.value("phone", ""), kPhone);
  EXPECT_EQ(linked.value("whatsapp_link", ""), "success");
}

// Logging out of a device that cannot reach the service: the page is told it worked, and the
// device, still linked, shows its phone again on the next page.
TEST_F(WhatsAppLink, LogoutThatFailsStillAnswersThePage) {
  auto page = Start();
  app_.Received(R"({"status":"get_whatsapp_qr_code"})");
  ASSERT_FALSE(ScanFromPage(*page).empty());
  ASSERT_TRUE(phone_->WaitLinked());
  ASSERT_TRUE(page->NextStatus("whatsapp_linked").is_object());
  ASSERT_TRUE(WhatsApp()->WaitForConnection(kDeadline));
  svc_->SetIQ("md", zindle::fakewa::IQAnswer::Error(500, "internal-server-error"));

  app_.Received(R"({"status":"logout_whatsapp"})");
  auto out = page->NextStatus("logout_to_whatsapp");
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out.value("message", ""), "Berhasil logout dari akun whatsapp");
  EXPECT_FALSE(out.contains("phone"));
  auto next = Connect()->NextStatus("connected");
  ASSERT_TRUE(next.is_object());
  EXPECT_EQ(next.value("phone", ""), kPhone);
}

// --- Sending rows ------------------------------------------------------------------------------

Bytes fileBytes(std::string_view head, std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

Bytes sha256(zindle::ByteView b) {
  Bytes d(32);
  SHA256(b.data(), b.size(), d.data());
  return d;
}
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The names of the fields set in `m`, sorted.
std::vector<std::string> fieldsSet(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::vector<std::string> out;
  for (const auto* f : fields) out.push_back(f->name());
  std::ranges::sort(out);
  return out;
}

// Every kind of row to a person (all their devices and our phone) and to a group: what each
// device of the independent peers decrypts is exactly the table's message, and its file is the
// one on disk, fetched back from the media host and decrypted.
TEST_F(WhatsAppLink, RowsOfEveryKindReachEveryDeviceOfAPersonAndAGroup) {
  auto page = Start();
  app_.Received(R"({"status":"get_whatsapp_qr_code"})");
  ASSERT_FALSE(ScanFromPage(*page).empty());
  auto self = phone_->WaitLinked();
  ASSERT_TRUE(self);
  ASSERT_TRUE(WhatsApp()->WaitForConnection(kDeadline));

  zindle::fakewa::Peers peers(*svc_, *keys_);
  zindle::fakewa::MediaHost media;
  media.Install(*svc_);
  peers.AddLinkedAccount(*self, {0});
  const std::string friendUser = "6281111";
  peers.AddAccount(friendUser, {0, 2});
  const auto friendJID = zindle::types::NewJID(friendUser, zindle::types::DefaultUserServer);
  const auto group = zindle::types::NewJID("120363000000000042", zindle::types::GroupServer);
  peers.AddGroup(group, {friendJID, self->ToNonAD()});

  struct Row {
    std::string file;   // empty: a text row
    std::string head;   // the file's first bytes
    std::string field;  // the sub-message the table names
    std::string mimetype;
    std::vector<std::string> fields;
  };
  const std::vector<std::string> visual{"caption",    "directPath", "fileEncSha256", "fileLength",
                                        "fileSha256", "mediaKey",   "mimetype",      "url"};
  const std::vector<std::string> audio{"directPath", "fileEncSha256", "fileLength", "fileSha256",
                                       "mediaKey",   "mimetype",      "url"};
  const std::vector<std::string> document{"caption",    "directPath", "fileEncSha256",
                                          "fileLength", "fileName",   "fileSha256",
                                          "mediaKey",   "mimetype",   "url"};
  const std::vector<Row> rows{
      {"", "", "conversation", "", {}},
      {"foto.jpg", "\xFF\xD8\xFF\xE0", "imageMessage", "image/jpeg", visual},
      {"denah.png", "\x89PNG\r\n\x1A\n", "imageMessage", "image/png", visual},
      {"klip.mp4",
       std::string("\0\0\0\x18"
                   "ftypmp42",
                   12),
       "videoMessage", "video/mp4", visual},
      {"animasi.gif", "GIF89a", "videoMessage", "image/gif", visual},
      {"lagu.mp3", "ID3", "audioMessage", "audio/mpeg", audio},
      {"tagihan.pdf", "%PDF-1.4", "documentMessage", "application/pdf", document},
      // The suffix test is case-sensitive: a document, named as it is.
      {"FOTO.JPG", "\xFF\xD8\xFF\xE0", "documentMessage", "image/jpeg", document},
  };
  const std::string body = "Yth. Bapak/Ibu, berikut kirimannya.";
  std::size_t uploads = 0;
  for (const auto& [type, recipient, chat] : {std::tuple{"whatsapp", "0" + friendUser.substr(2), friendJID},
                                              std::tuple{"whatsapp.group", group.String(), group}}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(type) + " " + (row.file.empty() ? "text" : row.file));
      std::string path;
      Bytes data;
      if (!row.file.empty()) {
        path = (dir_ / row.file).string();
        data = fileBytes(row.head, 40000 + 7 * uploads);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      }
      auto sent = SendWhatsapp(type, recipient, body, path);
      ASSERT_TRUE(sent) << sent.Err.error().Message();

      std::vector<zindle::types::JID> readers = peers.Devices(friendUser);
      readers.push_back(zindle::types::NewADJID(self->User, 0, 0));
      for (const auto& device : readers) {
        SCOPED_TRACE(device.String());
        auto got = peers.WaitMessage(device, sent.Response.ID);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->chat, chat);
        const auto& m = got->message;
        EXPECT_EQ(fieldsSet(m), std::vector<std::string>{row.field});
        if (row.file.empty()) {
          EXPECT_EQ(m.conversation(), body);
          continue;
        }
        const auto* field = m.GetDescriptor()->FindFieldByName(row.field);
        const auto& sub = m.GetReflection()->GetMessage(m, field);
        EXPECT_EQ(fieldsSet(sub), row.fields);
        const auto* d = sub.GetDescriptor();
        const auto* r = sub.GetReflection();
        auto str = [&](const char* name) { return r->GetString(sub, d->FindFieldByName(name)); };
        EXPECT_EQ(str("mimetype"), row.mimetype);
        EXPECT_EQ(r->GetUInt64(sub, d->FindFieldByName("fileLength")), data.size());
        EXPECT_EQ(bytesOf(str("fileSha256")), sha256(data));
        EXPECT_EQ(str("mediaKey").size(), 32u);
        if (row.field == "documentMessage") {
          // Named by the file, whatever the row's text.
          EXPECT_EQ(str("caption"), row.file);
          EXPECT_EQ(str("fileName"), row.file);
        } else if (row.field != "audioMessage") {
          EXPECT_EQ(str("caption"), body);
        }
        auto up = media.Uploads();
        ASSERT_EQ(up.size(), uploads + 1);
        EXPECT_EQ(str("directPath"), up.back().directPath);
        EXPECT_EQ(str("url"), up.back().url);
        EXPECT_EQ(bytesOf(str("fileEncSha256")), sha256(up.back().blob));
      }
      if (row.file.empty()) continue;
      ++uploads;

      // What a recipient does with the message: fetch the blob and decrypt it.
      auto m = peers.WaitMessage(readers.front(), sent.Response.ID)->message;
      zindle::DownloadableMessage dl;
      if (m.has_imagemessage()) dl = zindle::Downloadable(m.imagemessage());
      if (m.has_videomessage()) dl = zindle::Downloadable(m.videomessage());
      if (m.has_audiomessage()) dl = zindle::Downloadable(m.audiomessage());
      if (m.has_documentmessage()) dl = zindle::Downloadable(m.documentmessage());
      auto back = WhatsApp()->Download(dl);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, data);
    }
  }
  for (const auto& f : peers.Faults()) ADD_FAILURE() << f.device << " " << f.id << ": " << f.what;
  EXPECT_TRUE(media.Problems().empty()) << ::testing::PrintToString(media.Problems());
}

}  // namespace
}  // namespace quillmate
