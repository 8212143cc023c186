/*
 * Checks the mail text built for Gmail and its delivery. Exact-byte tests pin the headers, the
 * base64 lines and the errors for attachments; a second check hands messages to Python's mail
 * parser, so that encoded names and subjects are judged by other code than the builder's. The last
 * test sends through a fake Google server and compares what arrived with what PlainMessage and
 * MultipartMessage build from the same input. Tests that use files run with the working folder
 * changed to a temporary one and name attachments relative to it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/google/gmail.h"
#include "fake_google.h"
#include "test_env.h"
#include "zindle/base/bytes.h"

namespace quillmate::gmail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs in a fresh working folder, since attachment paths are relative to it.
class GmailTest : public ::testing::Test {
 protected:
  GmailTest() {
    dir_ = fs::temp_directory_path() / ("qm-gmail-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "docs");
    old_ = fs::current_path();
    // From here on relative names, in write and in the attachment lists alike, resolve inside
    // dir_; the old folder is kept for the destructor.
    fs::current_path(dir_);
    write("a.txt", "hello");
    write("b.png", std::string("\x89PNG\r\n\x1A\n", 8) + "IHDR");
    write("empty.bin", "");
    // 57 bytes fill one base64 line of 76 characters exactly (57 / 3 * 4 = 76); 58 leave one byte
    // for a second line.
    write("57.txt", std::string(57, 'a'));
    write("58.txt", std::string(58, 'a'));
    write("docs/report.pdf", "%PDF-1.4");
    // The pipe has no writer here, so a plain blocking open for reading would hang the test.
    EXPECT_EQ(::mkfifo("pipe.txt", 0600), 0);
  }
  ~GmailTest() override {
    // Leave the folder before deleting it, so that later tests in this process do not start in a
    // working folder that is gone.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void write(const std::string& name, const std::string& data) {
    std::ofstream(name, std::ios::binary) << data;
  }

  fs::path dir_, old_;
};

// What comes ahead of the first attachment, up to the boundary without its line end: a row
// continues with CRLF and a part. Two CRLFs follow the HTML body, and the one right before the
// boundary does not count as body.
constexpr std::string_view kHead =
    "Content-Type: multipart/mixed; boundary=BOUNDARY \r\n"
    "MIME-Version: 1.0\r\n"
    "From: Alice<alice@example.com>\r\n"
    "To: bob@example.com\r\n"
    "Subject: Hello\r\n\r\n"
    "--BOUNDARY\r\n"
    "Content-Type: text/html; charset=UTF-8\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Transfer-Encoding: 7bit\r\n\r\n"
    "<p>Hi</p>\r\n\r\n"
    "--BOUNDARY";

TEST_F(GmailTest, MultipartLayoutByteForByte) {
  struct Case {
    std::string attachments;
    std::string parts;  // what follows kHead, or the error text
    bool fails = false;
  };
  // The list is split at commas and the names are not trimmed: "a.txt, b.png" asks for " b.png",
  // hence two spaces in the error, and a trailing comma asks for an empty name. The part's name
  // keeps the folder, while filename is just the last path component. An empty file gives no
  // base64 line, so the boundary comes right after the blank line.
  const Case cases[] = {
      {"a.txt",
       "\r\nContent-Type: text/plain; name=\"a.txt\" \r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: "
       "base64\r\n"
       "Content-Disposition: attachment; filename=\"a.txt\" \r\n\r\naGVsbG8=\r\n--BOUNDARY--"},
      {"a.txt,b.png",
       "\r\nContent-Type: text/plain; name=\"a.txt\" \r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: "
       "base64\r\n"
       "Content-Disposition: attachment; filename=\"a.txt\" \r\n\r\naGVsbG8=\r\n--BOUNDARY"
       "\r\nContent-Type: image/png; name=\"b.png\" \r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: "
       "base64\r\n"
       "Content-Disposition: attachment; filename=\"b.png\" \r\n\r\niVBORw0KGgpJSERS\r\n--BOUNDARY--"},
      {"empty.bin",
       "\r\nContent-Type: text/plain; name=\"empty.bin\" \r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: "
       "base64\r\n"
       "Content-Disposition: attachment; filename=\"empty.bin\" \r\n\r\n--BOUNDARY--"},
      {"57.txt",
       "\r\nContent-Type: text/plain; name=\"57.txt\" \r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: "
       "base64\r\n"
       "Content-Disposition: attachment; filename=\"57.txt\" \r\n\r\n"
       "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh\r\n--BOUNDARY--"},
      {"58.txt",
       "\r\nContent-Type: text/plain; name=\"58.txt\" \r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: "
       "base64\r\n"
       "Content-Disposition: attachment; filename=\"58.txt\" \r\n\r\n"
       "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh\r\nYQ==\r\n--BOUNDARY-"
       "-"},
      {"docs/report.pdf",
       "\r\nContent-Type: application/pdf; name=\"docs/report.pdf\" \r\nMIME-Version: 1.0\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"report.pdf\" \r\n\r\nJVBERi0xLjQ=\r\n--BOUNDARY--"},
      {"missing.pdf", "open missing.pdf: No such file or directory", true},
      {"a.txt, b.png", "open  b.png: No such file or directory", true},
      {"docs", "read docs: Is a directory", true},
      {"a.txt,", "open : No such file or directory", true},
      // Opening a pipe must not wait for a writer.
      {"pipe.txt", "read pipe.txt: not a regular file", true},
  };
  for (const auto& c : cases) {
    auto m = MultipartMessage("Alice<alice@example.com>", "bob@example.com", "Hello", "<p>Hi</p>",
                              c.attachments, "BOUNDARY");
    if (c.fails) {
      ASSERT_FALSE(m.has_value()) << c.attachments;
      EXPECT_EQ(m.error().Message(), c.parts);
    } else {
      ASSERT_TRUE(m.has_value()) << c.attachments << ": " << m.error().Message();
      EXPECT_EQ(*m, std::string(kHead) + c.parts) << c.attachments;
    }
  }
}

// Each CR and each LF in a recipient or subject turns into one space, so CRLF leaves two and a
// lone LF one. The body keeps its line ends. Without a name, FromText gives the bare address with
// no angle brackets.
TEST_F(GmailTest, PlainLayoutAndSender) {
  EXPECT_EQ(PlainMessage(FromText("Alice", "alice@example.com"), "bob@example.com", "Hello", "<b>x</b>\r\n"),
            "From: Alice<alice@example.com>\r\nTo: bob@example.com\r\nSubject: Hello\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n\r\n<b>x</b>\r\n");
  EXPECT_EQ(FromText("", "alice@example.com"), "alice@example.com");
  // A line break in a cell cannot start a header of its own.
  EXPECT_EQ(PlainMessage("a@b", "bob@example.com\r\nBcc: eve@example.com", "Hi\nX-Evil: 1", ""),
            "From: a@b\r\nTo: bob@example.com  Bcc: eve@example.com\r\nSubject: Hi X-Evil: 1\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n\r\n");
}

TEST_F(GmailTest, OversizedAttachmentIsRefusedBeforeReading) {
  // Sparse: 50 MB on paper, nothing on disk.
  write("big.bin", "");
  // 50 << 20 is 52428800, the size the error reports. The small a.txt listed before it does not
  // save the message: one refused file fails the whole.
  fs::resize_file("big.bin", 50u << 20);
  auto m = MultipartMessage("a@b", "c@d", "s", "b", "a.txt,big.bin", "B");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(),
            "read big.bin: the file has 52428800 bytes; Gmail accepts at most 35 MB of attachments");
}

TEST(GmailRandStr, DictionariesAndLength) {
  struct Case {
    std::string kind;
    std::string dict;
  };
  const Case cases[] = {
      {"alphanum", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"alpha", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"number", "0123456789"},
  };
  for (const auto& c : cases) {
    // 64 strings of 32 characters give 2048 draws. The set must end up as large as the dictionary,
    // so a character that cannot be drawn is caught as well as a foreign one.
    std::set<char> seen;
    for (int i = 0; i < 64; ++i) {
      auto s = randStr(32, c.kind);
      ASSERT_TRUE(s.has_value());
      ASSERT_EQ(s->size(), 32u);
      for (char ch : *s) {
        ASSERT_NE(c.dict.find(ch), std::string::npos) << c.kind << " gave " << ch;
        seen.insert(ch);
      }
    }
    // 2048 draws leave a character of these dictionaries unseen with a chance below 1e-12.
    EXPECT_EQ(seen.size(), c.dict.size()) << c.kind;
  }
  EXPECT_FALSE(randStr(4, "hex").has_value());
}

// What Python's MIME parser, an implementation independent of ours, reads from each message.
json parsedByPython(const std::vector<std::string>& messages) {
  std::string cmd = "python3 '" + testenv::Path("QM_SOURCE_DIR") + "/tests/app/google/gmail_mime_check.py'";
  std::vector<std::string> paths;
  // One file per message, passed in order, because the caller matches entry k of the answer to
  // case k. The process id keeps the file names of parallel runs apart.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    paths.push_back((fs::temp_directory_path() /
                     ("qm-mail-" + std::to_string(::getpid()) + "-" + std::to_string(i) + ".eml"))
                        .string());
    std::ofstream(paths.back(), std::ios::binary) << messages[i];
    cmd += " '" + paths.back() + "'";
  }
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
  }
  for (const auto& path : paths) fs::remove(path);
  // With exceptions off, output that is no JSON, including the empty output after a failed popen,
  // becomes a discarded value, which the caller's is_array check rejects.
  return json::parse(out, nullptr, false);
}

// File data is compared as hex because JSON strings cannot carry arbitrary bytes.
std::string hexOf(std::string_view s) { return zindle::HexEncode(zindle::AsBytes(s)); }

TEST_F(GmailTest, MailClientsReadNamesSubjectsAndFilesAsSent) {
  write("docs/laporan bulanan – Agustus.pdf", "%PDF-1.4 data");
  write("docs/résumé.txt", "plain text");
  struct Case {
    std::string name, subject, attachments;
    std::vector<std::pair<std::string, std::string>> files;  // expected name, filename
  };
  const std::string longSubject =
      "Undangan rapat tahunan — mohon konfirmasi kehadiran Anda sebelum tanggal 20 Desember ✓✓✓ terima kasih";
  const Case cases[] = {
      {"Alice", "Hello", "a.txt,docs/report.pdf", {{"a.txt", "a.txt"}, {"docs/report.pdf", "report.pdf"}}},
      {"Budi Santoso – Toko Ümit",
       longSubject,
       "docs/laporan bulanan – Agustus.pdf",
       {{"docs/laporan bulanan – Agustus.pdf", "laporan bulanan – Agustus.pdf"}}},
      {"Zoë", "Résumé 履歴書", "docs/résumé.txt", {{"docs/résumé.txt", "résumé.txt"}}},
      {"", "Salam", "", {}},
  };
  std::vector<std::string> messages;
  for (const auto& c : cases) {
    std::string from = FromText(c.name, "alice@example.com");
    std::string msg = c.attachments.empty() ? PlainMessage(from, "bob@example.com", c.subject, "<p>Isi</p>")
                                            : MultipartMessage(from, "bob@example.com", c.subject,
                                                               "<p>Isi</p>", c.attachments, "XyZ123")
                                                  .value_or("");
    // Walks the header lines up to the blank line; at jumps over the CRLF that ended the previous
    // one. 998 is the mail standard's limit for a line without its CRLF, which a long encoded
    // subject or file name must not exceed.
    for (std::size_t at = 0, next; at < msg.find("\r\n\r\n"); at = next + 2) {
      next = msg.find("\r\n", at);
      EXPECT_LE(next - at, 998u) << "header line too long";
    }
    messages.push_back(msg);
  }
  json all = parsedByPython(messages);
  ASSERT_TRUE(all.is_array() && all.size() == std::size(cases)) << all.dump();
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const json& got = all[k];
    EXPECT_EQ(got["defects"].size(), 0u) << got["defects"].dump();
    EXPECT_EQ(got["from_name"], c.name);
    EXPECT_EQ(got["from_addr"], "alice@example.com");
    EXPECT_EQ(got["subject"], c.subject);
    EXPECT_EQ(got["to"], "bob@example.com");
    // One part more than there are files: part 0 is the HTML body, also for the plain message.
    ASSERT_EQ(got["parts"].size(), c.files.size() + 1) << got.dump();
    EXPECT_EQ(got["parts"][0]["content_type"], "text/html");
    // The builder writes two CRLFs between body and boundary. The second belongs to the boundary,
    // so the parser reports the body with one; a plain message has none.
    EXPECT_EQ(got["parts"][0]["data"], hexOf("<p>Isi</p>" + std::string(c.files.empty() ? "" : "\r\n")))
        << "the line end before a boundary belongs to the boundary";
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const json& p = got["parts"][i + 1];
      EXPECT_EQ(p["name"], c.files[i].first);
      EXPECT_EQ(p["filename"], c.files[i].second);
      std::ifstream f(c.files[i].first, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(p["data"], hexOf(data)) << c.files[i].first;
    }
  }
}

TEST_F(GmailTest, SendDeliversThePlainOrMultipartMessage) {
  // Keeps a proxy set in the environment from catching the requests to the local fake server.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  fakes::FakeGoogle fake;
  fake.AddUser("ya29.alice", "", {{"email", "alice@example.com"}});
  google::Client client(fake.Config(), std::make_shared<zindle::http::HttpClient>());
  google::Token token{"ya29.alice", "Bearer", "", std::nullopt};

  ASSERT_TRUE(
      Send(client, token, "Alice", "alice@example.com", "bob@example.com", "Hi", "<p>x</p>", "").has_value());
  ASSERT_TRUE(
      Send(client, token, "Alice", "alice@example.com", "bob@example.com", "Hi", "<p>x</p>", "a.txt,b.png")
          .has_value());
  ASSERT_TRUE(Send(client, token, "Alice", "alice@example.com", "bob@example.com", "Hi", "<p>x</p>", "a.txt")
                  .has_value());
  auto missing =
      Send(client, token, "Alice", "alice@example.com", "bob@example.com", "Hi", "<p>x</p>", "nope.pdf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open nope.pdf: No such file or directory");

  auto sent = fake.Sent();
  ASSERT_EQ(sent.size(), 3u) << "nothing is sent when an attachment cannot be read";
  EXPECT_EQ(sent[0].message, PlainMessage("Alice<alice@example.com>", "bob@example.com", "Hi", "<p>x</p>"));
  std::vector<std::string> boundaries;
  for (std::size_t i = 1; i < 3; ++i) {
    const std::string& m = sent[i].message;
    std::string prefix = "Content-Type: multipart/mixed; boundary=";
    ASSERT_TRUE(m.starts_with(prefix));
    // The boundary is random, so its 32 characters are cut from the header and used to build the
    // expected message again; equality then covers the rest byte for byte. The loop starts at 1
    // because sent[0] is the plain message.
    std::string b = m.substr(prefix.size(), 32);
    EXPECT_EQ(m.substr(prefix.size() + 32, 3), " \r\n");
    EXPECT_TRUE(std::all_of(b.begin(), b.end(),
                            [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }));
    EXPECT_EQ(m, MultipartMessage("Alice<alice@example.com>", "bob@example.com", "Hi", "<p>x</p>",
                                  i == 1 ? "a.txt,b.png" : "a.txt", b)
                     .value_or(""));
    boundaries.push_back(b);
  }
  EXPECT_NE(boundaries[0], boundaries[1]);

  // The status is changed after the other sends, so just the next one is refused; its error
  // carries the status, the text and the reason.
  fake.SetGmailStatus(403);
  auto refused = Send(client, token, "", "alice@example.com", "bob@example.com", "Hi", "x", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "googleapi: Error 403: Gmail refused the message, failedPrecondition");
  EXPECT_TRUE(fake.Problems().empty());
}

}  // namespace
}  // namespace quillmate::gmail
