#include "app/whatsapp/send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "zindle/binary/proto/def.pb.h"

namespace quillmate {
namespace {

namespace fs = std::filesystem;
using zindle::types::JID;
using zindle::types::NewJID;

TEST(GetWhatsappContact, PhoneNumbersAndJIDTexts) {
  struct Case {
    std::string type, recipient;
    std::string jid;    // String() of the result; "" when an error is expected
    std::string error;  // the error's text
  };
  const Case cases[] = {
      {"whatsapp", "+628", "628@s.whatsapp.net", ""},
      {"whatsapp", "08", "628@s.whatsapp.net", ""},
      {"whatsapp", "+08", "628@s.whatsapp.net", ""},
      {"whatsapp", "628", "628@s.whatsapp.net", ""},
      // Only the first "0" is replaced.
      {"whatsapp", "0081", "62081@s.whatsapp.net", ""},
      // Numbers as people write them: the separators go before the "+" and "0" rules.
      {"whatsapp", "+62 812-3456-7890", "6281234567890@s.whatsapp.net", ""},
      {"chat", "(0812) 3456 7890", "6281234567890@s.whatsapp.net", ""},
      {"whatsapp", "0812.3456.7890", "6281234567890@s.whatsapp.net", ""},
      {"whatsapp", "(+62) 812 3456 7890", "6281234567890@s.whatsapp.net", ""},
      {"whatsapp", "0812\u00A03456\u202F7890\u2007", "6281234567890@s.whatsapp.net", ""},
      {"whatsapp", "0812\u20133456\u20147890", "6281234567890@s.whatsapp.net", ""},
      {"whatsapp", " 0812 3456 7890\t\n", "6281234567890@s.whatsapp.net", ""},
      // Whatever else is left is no number: one "+" only, no letters, no other marks.
      {"chat", "++0812", "", "nomor WhatsApp hanya boleh berisi angka"},
      {"whatsapp", "0812-3456 abc", "", "nomor WhatsApp hanya boleh berisi angka"},
      {"whatsapp", "62+812", "", "nomor WhatsApp hanya boleh berisi angka"},
      {"whatsapp", "0812/3456", "", "nomor WhatsApp hanya boleh berisi angka"},
      {"whatsapp", "\uFF10812", "", "nomor WhatsApp hanya boleh berisi angka"},
      {"whatsapp", "( - )", "", "Nomor penerima kosong"},
      // With "@" the text is a JID, after the same "+" and "0" rules.
      {"whatsapp", "+0812@s.whatsapp.net", "62812@s.whatsapp.net", ""},
      {"whatsapp", "120363025246125486@g.us", "120363025246125486@g.us", ""},
      {"whatsapp", "62812.0:3@s.whatsapp.net", "62812.0:3@s.whatsapp.net", ""},
      {"whatsapp", "@s.whatsapp.net", "", "Invalid recipient @s.whatsapp.net : no server specified"},
      {"chat", "+@g.us", "", "Invalid recipient @g.us : no server specified"},
      {"whatsapp", "0812.x:1@s.whatsapp.net", "",
       "Invalid recipient 62812.x:1@s.whatsapp.net : failed to parse agent from JID: "},
      // A group's text is parsed as it is: no "+" or "0" rule, no check for a user.
      {"whatsapp.group", "0120363025246125486@g.us", "0120363025246125486@g.us", ""},
      {"whatsapp.group", "+62@g.us", "+62@g.us", ""},
      {"whatsapp.group", "@g.us", "g.us", ""},
      {"whatsapp.group", "1203-6302 5@g.us", "1203-6302 5@g.us", ""},
      // A cell that names nobody.
      {"whatsapp", "", "", "Nomor penerima kosong"},
      {"whatsapp", "+", "", "Nomor penerima kosong"},
      {"whatsapp.group", "", "", "Nomor penerima kosong"},
  };
  for (const auto& c : cases) {
    auto got = GetWhatsappContact(c.type, c.recipient);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.type << " " << c.recipient << ": " << got.error().Message();
      EXPECT_EQ(got->String(), c.jid) << c.recipient;
    } else {
      ASSERT_FALSE(got.has_value()) << c.type << " " << c.recipient << " gave " << got->String();
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
  // The string form hides which part is the user: check the fields of the plain number.
  EXPECT_EQ(GetWhatsappContact("whatsapp", "0812").value(), NewJID("62812", "s.whatsapp.net"));
  EXPECT_TRUE(is(GetWhatsappContact("whatsapp", "+").error(), ErrEmptyRecipient));
  // The text of a number that is none names the cell as written.
  auto letters = GetWhatsappContact("chat", "0812 abc");
  ASSERT_FALSE(letters.has_value());
  EXPECT_TRUE(is(letters.error(), ErrNotAPhoneNumber));
  EXPECT_TRUE(letters.error().Message().ends_with(" : 0812 abc")) << letters.error().Message();
  // A JID the parser refuses keeps the parser's error as the cause.
  auto bad = GetWhatsappContact("whatsapp", "1.x:1@s.whatsapp.net");
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(bad.error().Cause(), nullptr);
  EXPECT_TRUE(bad.error().Message().ends_with(bad.error().Cause()->Message()));
}

std::set<std::string> setFields(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::set<std::string> names;
  for (const auto* f : fields) names.insert(f->name());
  return names;
}

zindle::Bytes bytesOf(std::string_view s) { return zindle::ToBytes(s); }

TEST(GetWhatsappMessage, SetsExactlyTheFieldsOfItsKind) {
  zindle::UploadResponse up;
  up.URL = "https://mmg.whatsapp.net/v/t62.7118-24/1234?ccb=9-4&oh=x";
  up.DirectPath = "/v/t62.7118-24/1234?ccb=9-4&oh=x";
  up.MediaKey = zindle::Bytes(32, 0x11);
  up.FileEncSHA256 = zindle::Bytes(32, 0x22);
  up.FileSHA256 = zindle::Bytes(32, 0x33);
  // Not the file's size: the message must carry the number of bytes read.
  up.FileLength = 7777;

  const std::set<std::string> kMedia = {"url",           "directPath", "mediaKey",  "mimetype",
                                        "fileEncSha256", "fileSha256", "fileLength"};
  auto with = [&](std::initializer_list<std::string> extra) {
    auto s = kMedia;
    s.insert(extra);
    return s;
  };
  std::string text512(512, 'a');
  struct Case {
    zindle::MediaType type;
    zindle::Bytes file;
    std::string field;             // the one sub-message set
    std::set<std::string> fields;  // the fields set in it
    std::string mimetype;
  };
  const Case cases[] = {
      {zindle::MediaImage, bytesOf("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"), "imageMessage", with({"caption"}),
       "image/png"},
      // A ".gif" goes as a video, announced as what its bytes are.
      {zindle::MediaVideo, bytesOf("GIF89a\x01\0\x01\0\0\0\0"), "videoMessage", with({"caption"}),
       "image/gif"},
      {zindle::MediaAudio, bytesOf("ID3\x04\0\0\0\0\0\0"), "audioMessage", kMedia, "audio/mpeg"},
      {zindle::MediaAudio, bytesOf(std::string_view("OggS\0\x02", 6)), "audioMessage", kMedia,
       "application/ogg"},
      {zindle::MediaDocument, bytesOf("%PDF-1.7\n"), "documentMessage", with({"caption", "fileName"}),
       "application/pdf"},
      // A binary byte past the first 512 is not looked at.
      {zindle::MediaDocument, bytesOf(text512 + std::string(1, '\0')), "documentMessage",
       with({"caption", "fileName"}), "text/plain"},
      {zindle::MediaDocument, bytesOf(std::string_view("\0\x01\x02\x03", 4)), "documentMessage",
       with({"caption", "fileName"}), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " " + c.mimetype);
    auto msg = GetWhatsappMessage("report.pdf", c.file, c.type, up);
    ASSERT_EQ(setFields(msg), std::set<std::string>{c.field});
    const auto* fd = msg.GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(fd, nullptr);
    const auto& sub = msg.GetReflection()->GetMessage(msg, fd);
    EXPECT_EQ(setFields(sub), c.fields);

    const auto* d = sub.GetDescriptor();
    const auto* r = sub.GetReflection();
    auto text = [&](const char* name) { return r->GetString(sub, d->FindFieldByName(name)); };
    EXPECT_EQ(text("url"), up.URL);
    EXPECT_EQ(text("directPath"), up.DirectPath);
    EXPECT_EQ(text("mediaKey"), zindle::AsChars(up.MediaKey));
    EXPECT_EQ(text("fileEncSha256"), zindle::AsChars(up.FileEncSHA256));
    EXPECT_EQ(text("fileSha256"), zindle::AsChars(up.FileSHA256));
    EXPECT_EQ(text("mimetype"), c.mimetype);
    EXPECT_EQ(r->GetUInt64(sub, d->FindFieldByName("fileLength")), c.file.size());
    if (c.fields.contains("caption")) {
      EXPECT_EQ(text("caption"), "report.pdf");
    }
    if (c.fields.contains("fileName")) {
      EXPECT_EQ(text("fileName"), "report.pdf");
    }
  }
}

// Each case in a fresh folder; failures before the upload need no WhatsApp client.
class SendWhatsappTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qmsend-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string file(const std::string& name, std::string_view content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  // A file of `size` bytes that takes no room on disk.
  std::string sparse(const std::string& name, std::uint64_t size) const {
    std::string p = file(name, "");
    fs::resize_file(p, size);
    return p;
  }

  fs::path dir_;
};

TEST_F(SendWhatsappTest, AttachmentsThatCannotBeReadFailWithTheWholeCell) {
  file("a.pdf", "%PDF-1.7\n");
  file("b.pdf", "%PDF-1.7\n");
  fs::create_directory(path("folder.pdf"));
  ASSERT_EQ(::mkfifo(path("pipe.mp3").c_str(), 0600), 0);
  const std::string over = sparse("big.mp4", kMaxWhatsappAttachmentBytes + 1);

  struct Case {
    std::string cell;
    std::string cause;
  };
  const Case cases[] = {
      {path("missing.pdf"), "open " + path("missing.pdf") + ": No such file or directory"},
      {path("folder.pdf"), "read " + path("folder.pdf") + ": Is a directory"},
      // Commas do not separate files here: the whole cell is one name.
      {path("a.pdf") + "," + path("b.pdf"),
       "open " + path("a.pdf") + "," + path("b.pdf") + ": No such file or directory"},
      // Opening a pipe must not wait for a writer.
      {path("pipe.mp3"), "read " + path("pipe.mp3") + ": not a regular file"},
      {over, "ukuran file melebihi batas lampiran WhatsApp (100 MiB)"},
  };
  for (const auto& c : cases) {
    auto r = SendWhatsapp("whatsapp", "0812", "hello", c.cell);
    ASSERT_FALSE(r) << c.cell;
    EXPECT_EQ(r.Err.error().Message(), "Tidak dapat membuka " + c.cell + ", error: " + c.cause);
    EXPECT_TRUE(r.Response.ID.empty());
  }
}

TEST_F(SendWhatsappTest, FileAtTheLimitGetsPastTheSizeCheck) {
  // With no client the call ends right after reading; a file over the limit never gets there.
  auto r = SendWhatsapp("whatsapp", "0812", "", sparse("limit.mp4", kMaxWhatsappAttachmentBytes));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Err.error().Message(), "no WhatsApp client");
}

TEST_F(SendWhatsappTest, RecipientIsCheckedBeforeTheFile) {
  struct Case {
    std::string type, recipient, error;
  };
  const Case cases[] = {
      {"whatsapp", "", "Nomor penerima kosong"},
      {"chat", "+", "Nomor penerima kosong"},
      {"whatsapp.group", "", "Nomor penerima kosong"},
      {"whatsapp", "+@s.whatsapp.net", "Invalid recipient @s.whatsapp.net : no server specified"},
  };
  for (const auto& c : cases) {
    for (const std::string& attachment : {std::string(), path("missing.pdf")}) {
      auto r = SendWhatsapp(c.type, c.recipient, "hello", attachment);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.Err.error().Message(), c.error) << c.recipient << " " << attachment;
    }
  }
}

}  // namespace
}  // namespace quillmate
