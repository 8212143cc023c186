/*
 * Builds the closed world of one send run: attachment files on disk, sheets in a fake Google,
 * accounts on a fake WhatsApp, and the page lines and messages that must come out. The constructor
 * writes the files and sheets, Options points the program at the fakes, and Linked adds the
 * WhatsApp accounts once the user's own address is known. Received then gathers what the fakes
 * got, joined to what AddEarlier was given, and CheckDeliveries compares that with texts written
 * out by hand. The rows, ExpectedLog and CheckDeliveries describe the same run separately, so a
 * changed row must be changed in all three.
 */
#include "run_world.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "whatsapp/test_ca.h"
#include "zindle/base/bytes.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/socket/proxy.h"

namespace quillmate::testing {

namespace fs = std::filesystem;
using zindle::types::JID;

namespace {

// A run's lines followed by its last one, which counts the rows sent and failed.
std::vector<std::pair<std::string, std::string>> Finished(
    std::vector<std::pair<std::string, std::string>> log) {
  // Each row leaves one line here, and any status other than "sending" counts as failed. This must
  // be counted before the closing line is added, or that line would count as a failure.
  const auto sent = std::ranges::count_if(log, [](const auto& l) { return l.first == "sending"; });
  log.emplace_back("finished", fmt::format("Selesai: {} terkirim, {} gagal", sent,
                                           static_cast<std::ptrdiff_t>(log.size()) - sent));
  return log;
}

// Rows also write this number as 081111111111 and with a leading +. CheckDeliveries expects all of
// these spellings to arrive in the one chat of this form.
const std::string kFriend = "6281111111111";  // Sari: her phone and one linked device
const std::string kColleague = "6282222222222";
const JID kGroup = zindle::types::NewJID("120363000000000042", zindle::types::GroupServer);
// A second device of the user's own account. Linked registers it so that the copies a sender's
// other devices get can be checked too.
constexpr std::uint8_t kOwnOtherDevice = 5;
// What the Gmail client makes of the service's refusal of a To header without an address.
const std::string kInvalidTo = "googleapi: Error 400: Invalid To header, invalidArgument";

// The name is a path relative to the run's folder, with forward slashes. The data may hold NUL
// bytes, so its length must come from the string and not from a terminator.
struct File {
  const char* name;
  std::string data;
};

// Makes n bytes that cycle through 23 consecutive characters starting at `from`: 'A' gives A to W,
// then A again. As 23 shares no factor with the usual power-of-two block sizes, a block that is
// lost or moved changes the bytes.
std::string pattern(std::size_t n, char from) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(from + static_cast<char>(i % 23));
  return s;
}

// Built once and kept until the process ends, so the references that fileData returns stay valid.
const std::vector<File>& files() {
  // The explicit lengths 16 and 11 below are needed because those literals contain NUL bytes:
  // without them the string would end at the first one, and the image headers would be cut short.
  static const std::vector<File> f{
      {"agenda.pdf", "%PDF-1.4\n" + pattern(700, 'A') + "\n%%EOF\n"},
      {"denah.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16) + pattern(150, 'a')},
      {"foto.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + pattern(40000, '0')},
      {"docs/tagihan.pdf", "%PDF-1.7\n" + pattern(9000, 'K')},
  };
  return f;
}

// Looks a file up by its exact name. An unknown name is a mistake in this world's own tables, so
// it throws instead of returning empty data that a check could compare against.
const std::string& fileData(std::string_view name) {
  for (const auto& f : files()) {
    if (name == f.name) return f.data;
  }
  throw std::logic_error("no such file in the world");
}

// Uses the same hex encoder as contentOf, so a digest computed here and one taken from a message
// can be compared as text.
std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return zindle::HexEncode(zindle::ByteView(md, sizeof(md)));
}

// Base64 in lines of 76 characters, each ended by CRLF except the last, as the e-mails carry
// attachments.
std::string base64Lines(std::string_view data) {
  std::string b64 = zindle::Base64Encode(zindle::AsBytes(data));
  std::string out;
  // For agenda.pdf, 716 bytes become 956 characters: twelve lines of 76 and a last one of 44. The
  // line break goes before every line but the first, so the result never ends in one; the caller
  // adds the break before the boundary itself. Empty data gives an empty string.
  for (std::size_t i = 0; i < b64.size(); i += 76) {
    if (i > 0) out += "\r\n";
    out += b64.substr(i, 76);
  }
  return out;
}

// One received message as a line: the chat, then what it shows. Empty for a copy that only
// carries a sender key.
std::string contentOf(const zindle::fakewa::Peers::Delivery& d) {
  const auto& m = d.message;
  std::string chat = d.chat.String();
  // The kinds are tried in turn and the first match decides the line. The exact wording matters,
  // because CheckDeliveries builds the same strings by hand.
  if (m.has_conversation()) return chat + " text:" + m.conversation();
  if (m.has_imagemessage()) {
    const auto& i = m.imagemessage();
    // Size and digest are the ones stated in the message; the file itself is not fetched here.
    return fmt::format("{} image:{} {} {} {}", chat, i.caption(), i.mimetype(), i.filelength(),
                       zindle::HexEncode(zindle::AsBytes(i.filesha256())));
  }
  if (m.has_documentmessage()) {
    const auto& i = m.documentmessage();
    return fmt::format("{} document:{} caption {} {} {} {}", chat, i.filename(), i.caption(), i.mimetype(),
                       i.filelength(), zindle::HexEncode(zindle::AsBytes(i.filesha256())));
  }
  // Works on a copy with the sender key and the context info removed. If nothing is left, the
  // message had no content to show, and the empty result tells callers to skip it.
  auto rest = m;
  rest.clear_senderkeydistributionmessage();
  rest.clear_messagecontextinfo();
  if (rest.ByteSizeLong() == 0) return {};
  // Content of any other kind still becomes a line. It matches no expected line, so
  // CheckDeliveries reports it instead of losing it.
  return chat + " unexpected:" + m.ShortDebugString();
}

}  // namespace

RunWorld::RunWorld(fs::path dir) : dir_(std::move(dir)) {
  svc.SetIQ("md", zindle::fakewa::IQAnswer::Result());  // a logout, should the page ask for one
  media.Install(svc);
  google.AddUser(
      kGoogleUser, "1//ani-refresh",
      {{"id", "1001"}, {"email", "ani@example.com"}, {"verified_email", true}, {"name", "Ani Wijaya"}});
  google.SetConsentingUser(kGoogleUser);

  for (const auto& f : files()) {
    // An output stream does not create folders, and docs/tagihan.pdf lies in one. The check sheet
    // also uses this docs folder as an attachment that is not a file.
    fs::create_directories((dir_ / f.name).parent_path());
    // Binary mode keeps the bytes as they are on every platform, which the digests and the base64
    // text in CheckDeliveries depend on. The files are written again at each start.
    std::ofstream(dir_ / f.name, std::ios::binary) << f.data;
  }
  // The main sheet, with the cells type, recipient, subject, content and attachments. It mixes
  // upper and lower case types, a comma list of files, a backslash path, missing files and an
  // unreadable address. The last row has only two cells and an empty type: ExpectedLog wants it
  // sent as whatsapp, and CheckDeliveries wants an empty text from it. Row order matters to both.
  rows_ = {
      {"email", "budi@example.com", "Undangan rapat", "<p>Halo Budi, <b>rapat</b> hari Senin.</p>",
       "agenda.pdf,denah.png"},
      {"whatsapp", "081111111111", "", "Halo Sari, ini pengingat rapat.", ""},
      {"WhatsApp", "+" + kFriend, "", "Foto lokasi rapat", "foto.jpg"},
      {"whatsapp", kColleague, "", "Tagihan bulan ini", "docs\\tagihan.pdf"},
      {"whatsapp.group", kGroup.String(), "", "Rapat dimulai jam 9.", ""},
      {"chat", kColleague, "", "Terima kasih, Dewi.", ""},
      {"sms", "6283333333333", "", "Tidak terkirim", ""},
      {"whatsapp", "0812.3x:1@s.whatsapp.net", "", "Nomor salah", ""},
      {"whatsapp", kFriend, "", "File hilang", "hilang.pdf"},
      {"EMAIL", "citra@example.com", "Laporan", "<p>Laporan terlampir.</p>", ""},
      {"email", "dodi@example.com", "Tanpa file", "<p>Lampiran tidak ada.</p>", "tidak-ada.pdf"},
      {"", "081111111111"},
  };
  google.AddSheet(kSheetID, kRange, fakes::FakeGoogle::Sheet{rows_, 200});
  // Four rows that each have something wrong, then two ordinary ones. The first number gets no
  // account in Linked, the e-mail address has two @ signs, "docs" is a folder, and fax is not a
  // supported type.
  google.AddSheet(kCheckSheetID, kRange,
                  fakes::FakeGoogle::Sheet{{{"whatsapp", "6289999999999", "", "Tidak ada WhatsApp", ""},
                                            {"email", "budi@@example", "Salah", "<p>Alamat salah</p>", ""},
                                            {"whatsapp", kFriend, "", "Map", "docs"},
                                            {"fax", kColleague, "", "Tidak didukung", ""},
                                            {"email", "budi@example.com", "Halo", "<p>Halo</p>", ""},
                                            {"whatsapp", kColleague, "", "Halo Dewi", ""}},
                                           200});
  std::vector<std::vector<std::string>> truth{{"whatsapp", kNoWhatsapp, "", "Halo, apa kabar?", ""}};
  const auto sari = TruthToSari();
  // Four spellings of the same number, the last with no-break spaces instead of ordinary ones.
  // They pair by position with the texts of TruthToSari.
  const std::string written[] = {"+62 811-1111-1111", "(0811) 1111 1111", "0811.1111.1111",
                                 "0811\u00A01111\u00A01111"};
  // The loop runs over the texts but also indexes the four spellings, so TruthToSari must not
  // return more than four texts unless a spelling is added for each.
  for (std::size_t i = 0; i < sari.size(); ++i) truth.push_back({"whatsapp", written[i], "", sari[i], ""});
  truth.push_back({"whatsapp", "0811 1111 abc", "", "Nomor dengan huruf", ""});
  // This row and the next carry HTML markup in the recipient and in the type. TruthLog expects
  // both back unchanged in the log's data.
  truth.push_back({"email", "<img src=x onerror=alert(1)>", "Halo", "<p>Halo</p>", ""});
  truth.push_back({"<b>sms</b>", kColleague, "", "Tidak didukung", ""});
  truth.push_back({"chat", kColleague, "", "Masih terkirim.", ""});
  google.AddSheet(kTruthSheetID, kRange, fakes::FakeGoogle::Sheet{truth, 200});
  const std::vector<std::string> mail{"email", "budi@example.com", "Kabar", "<p>Halo</p>", ""};
  const std::vector<std::string> toSari{"whatsapp", kFriend, "", "Halo Sari", ""};
  const std::vector<std::string> toDewi{"whatsapp", kColleague, "", "Halo Dewi", ""};
  const std::vector<std::string> nobody{"whatsapp", kNoWhatsapp, "", "Halo", ""};
  // Twenty rows with sendable and failing kinds mixed. Several are exact repeats, so those can be
  // told apart only by their position and not by their content.
  google.AddSheet(
      kProgressSheetID, kRange,
      fakes::FakeGoogle::Sheet{{mail,
                                toSari,
                                toDewi,
                                {"email", "citra@example.com", "Laporan", "<p>Laporan</p>", ""},
                                nobody,
                                {"whatsapp.group", kGroup.String(), "", "Rapat jam 9.", ""},
                                {"chat", kColleague, "", "Terima kasih", ""},
                                {"email", "dodi@example.com", "Lampiran", "<p>Ada</p>", "tidak-ada.pdf"},
                                toSari,
                                toDewi,
                                {"sms", "6283333333333", "", "Tidak didukung", ""},
                                mail,
                                toSari,
                                nobody,
                                toDewi,
                                {"email", "citra@example.com", "Lagi", "<p>Lagi</p>", ""},
                                toSari,
                                {"chat", kColleague, "", "Sampai jumpa", ""},
                                mail,
                                toSari},
                               200});
  // The header row whose names the placeholders refer to. " Nama " has spaces around it on
  // purpose, while the rows below write {{Nama}}, {{nama}} and {{KOTA}}, so neither the spaces nor
  // the case of a name agree throughout.
  google.AddSheet(kTemplateSheetID, "'Sheet1'!A1:H1",
                  fakes::FakeGoogle::Sheet{
                      {{"Tipe", "Penerima", "Subjek", "Isi", "Lampiran", " Nama ", "Kota", "Berkas"}}, 200});
  // The first row puts characters special to HTML into an HTML body and takes its attachment from
  // a column. The second stops before the Kota cell, so its placeholder carries the fallback "mana
  // saja". The third asks for {{Umur}}, which no column is called.
  google.AddSheet(kTemplateSheetID, kTemplateRange,
                  fakes::FakeGoogle::Sheet{{{"email", "budi@example.com", "Undangan untuk {{Nama}}",
                                             "<p>Halo {{nama}}, dari {{KOTA}}</p>", "{{Berkas}}",
                                             "Budi & Ani", "<Bandung>", "agenda.pdf"},
                                            {"whatsapp", kFriend, "",
                                             "Halo *{{Nama}}* \xF0\x9F\x91\x8B\n_dari_ {{Kota|mana saja}}, "
                                             "~coret~ ```kode```",
                                             "", "Sari"},
                                            {"whatsapp", kColleague, "", "Halo {{Umur}}", "", "Dewi"}},
                                           200});
}

RunWorld::~RunWorld() = default;

std::vector<std::string> RunWorld::TruthToSari() {
  return {"Tulisan 1", "Tulisan 2", "Tulisan 3", "Tulisan 4"};
}

// The page lines for the truth sheet, in row order, with each recipient exactly as the sheet
// writes it. Of the nine lines five are "sending", so Finished closes with "Selesai: 5 terkirim, 4
// gagal".
std::vector<std::pair<std::string, std::string>> RunWorld::TruthLog() const {
  std::vector<std::pair<std::string, std::string>> log{
      {"error",
       std::string("Mengirim whatsapp ke ") + kNoWhatsapp + " gagal : nomor ini tidak terdaftar di WhatsApp"},
      {"sending", "Mengirim whatsapp ke +62 811-1111-1111 berhasil"},
      {"sending", "Mengirim whatsapp ke (0811) 1111 1111 berhasil"},
      {"sending", "Mengirim whatsapp ke 0811.1111.1111 berhasil"},
      {"sending", "Mengirim whatsapp ke 0811\u00A01111\u00A01111 berhasil"},
      {"error",
       "Mengirim whatsapp ke 0811 1111 abc gagal : nomor WhatsApp hanya boleh berisi angka (selain spasi, "
       "tanda "
       "hubung, titik dan tanda kurung) : 0811 1111 abc"},
      {"error", "Mengirim email ke <img src=x onerror=alert(1)> gagal : " + kInvalidTo},
      {"error",
       "Mengirim <b>sms</b> ke " + kColleague +
           " gagal : saat ini tipe <b>sms</b> tidak didukung, tipe yang didukung hanya email, whatsapp, "
           "whatsapp.group dan chat"},
      {"sending", "Mengirim chat ke " + kColleague + " berhasil"},
  };
  return Finished(std::move(log));
}

// The options hold addresses of servers this world owns, so the world must outlive the program
// started with them. The two clocks are separate: `pause` drives the waits of the run and `clock`
// goes to the Google client, so moving the pauses on does not move Google's time.
ProgramOptions RunWorld::Options(std::shared_ptr<zindle::Clock> pause,
                                 std::shared_ptr<zindle::Clock> clock) const {
  ProgramOptions o;
  // The database lies in the run's folder, so a process started there again finds the device
  // linked before.
  o.database = "file:" + (dir_ / "quillmate.db").string() + "?_foreign_keys=on";
  o.whatsapp.socket.url = svc.URL();
  o.whatsapp.proxy = zindle::socket::NoProxy();
  zindle::http::HttpOptions http;
  // The fakes' certificates come from a test authority that no system trusts, so the HTTP client
  // has to be given it.
  http.extraCaPem = zindle::fakewa::TestCA::Shared().CertPem();
  o.whatsapp.http = std::make_shared<const zindle::http::HttpClient>(http);
  o.google.credentials = Credentials{"fake-client-id", "fake-client-secret", false, {}};
  o.google.endpoints = google.Endpoints();
  o.google.clock = std::move(clock);
  o.clock = std::move(pause);
  return o;
}

// Needs the linked device's address, so it can run only after the phone has scanned, or after a
// stored device was found at a restart. Until then self_ is empty: Received lists no new device
// messages and CheckDeliveries reports that no device was linked.
void RunWorld::Linked(const JID& self) {
  self_ = self;
  peers.AddLinkedAccount(self, {0, kOwnOtherDevice});
  peers.AddAccount(kFriend, {0, 2});
  peers.AddAccount(kColleague, {0});
  // Members are accounts, not devices, hence ToNonAD on the user's own address. The user is a
  // member as well, along with both recipients.
  peers.AddGroup(kGroup,
                 {zindle::types::NewJID(kColleague, zindle::types::DefaultUserServer),
                  zindle::types::NewJID(kFriend, zindle::types::DefaultUserServer), self.ToNonAD()},
                 "Rapat");
}

// The two recipients differ on purpose: only the first one's receipts include reading, so one run
// shows both cases.
void RunWorld::SendReceipts() {
  peers.SetReceipts(kFriend, {.read = true});
  peers.SetReceipts(kColleague, {.read = false});
}

// One line per entry of rows_, in the same order. Eight of the twelve are "sending", so the last
// line reads "Selesai: 8 terkirim, 4 gagal".
std::vector<std::pair<std::string, std::string>> RunWorld::ExpectedLog() const {
  // A device part that is no number: the address cannot be read.
  auto badJID = zindle::types::ParseJID("62812.3x:1@s.whatsapp.net");
  // The parser's own error text is used below, so the expected line follows its wording. If the
  // address did parse there would be no error to read, so this stops first. It starts with 62812
  // where the row has 0812, as the expected message shows the number in its international form.
  if (badJID) throw std::logic_error("the bad recipient of the world parses");
  const std::string unsupported =
      "tidak didukung, tipe yang didukung hanya email, whatsapp, whatsapp.group dan chat";
  return Finished({
      {"sending", "Mengirim email ke budi@example.com berhasil"},
      {"sending", "Mengirim whatsapp ke 081111111111 berhasil"},
      {"sending", "Mengirim whatsapp ke +6281111111111 berhasil"},
      {"sending", "Mengirim whatsapp ke 6282222222222 berhasil"},
      {"sending", "Mengirim whatsapp.group ke 120363000000000042@g.us berhasil"},
      {"sending", "Mengirim chat ke 6282222222222 berhasil"},
      {"error", "Mengirim sms ke 6283333333333 gagal : saat ini tipe sms " + unsupported},
      {"error",
       "Mengirim whatsapp ke 0812.3x:1@s.whatsapp.net gagal : Invalid recipient 62812.3x:1@s.whatsapp.net "
       ": " +
           badJID.error().Message()},
      {"error",
       "Mengirim whatsapp ke 6281111111111 gagal : Tidak dapat membuka hilang.pdf, error: open hilang.pdf: "
       "No such "
       "file or directory"},
      {"sending", "Mengirim email ke citra@example.com berhasil"},
      {"error", "Mengirim email ke dodi@example.com gagal : open tidak-ada.pdf: No such file or directory"},
      {"sending", "Mengirim whatsapp ke 081111111111 berhasil"},
  });
}

Json RunWorld::Received() const {
  // The lists start with what an earlier process received, and new entries go after them, which
  // keeps the order of arrival across a restart. A missing key gives an empty list, but earlier_
  // itself must be a JSON object, since value() throws on anything else.
  Json gmail = earlier_.value("gmail", Json::array());
  for (const auto& m : google.Sent()) gmail.push_back({{"user", m.userID}, {"message", m.message}});
  Json problems = earlier_.value("problems", Json::array());
  for (auto& p : google.Problems()) problems.push_back("Google: " + p);
  for (auto& p : media.Problems()) problems.push_back("media host: " + p);
  for (auto& p : peers.Refusals()) problems.push_back("WhatsApp lookup refused: " + p);
  for (auto& f : peers.Faults())
    problems.push_back(fmt::format("WhatsApp {} {}: {}", f.device.String(), f.id, f.what));
  Json devices = earlier_.value("devices", Json::object());
  if (self_) {
    for (const auto& user : {kFriend, kColleague, self_->User}) {
      for (const auto& d : peers.Devices(user)) {
        // The linked device is the one that sends, so it is no receiver to be checked.
        if (d == *self_) continue;
        // Looking up a new address creates a null entry, which the next line turns into a list. A
        // device that received nothing thus still appears, and one known from the earlier process
        // keeps its lines.
        Json& lines = devices[d.String()];
        if (!lines.is_array()) lines = Json::array();
        for (const auto& delivery : peers.Received(d)) {
          if (auto line = contentOf(delivery); !line.empty()) lines.push_back(std::move(line));
        }
      }
    }
  }
  return Json{
      {"gmail", std::move(gmail)}, {"devices", std::move(devices)}, {"problems", std::move(problems)}};
}

// Replaces what was set before instead of adding to it. Nothing is lost over several restarts,
// because Received already includes the earlier part in what it returns.
void RunWorld::AddEarlier(const Json& received) { earlier_ = received; }

// Reads the fakes directly, so unlike Received it leaves out what an earlier process got.
Json RunWorld::OwnReceived() const {
  Json gmail = Json::array();
  for (const auto& m : google.Sent()) {
    // Finds the To header only where another line comes before it. In "From: x\r\nTo: a@b\r\n" the
    // match is at 7, the header starts at 9 and the next line break is at 16, so 16 - 7 - 2 = 7
    // characters are taken: "To: a@b".
    const auto to = m.message.find("\r\nTo: ");
    if (to != std::string::npos)
      gmail.push_back(m.message.substr(to + 2, m.message.find("\r\n", to + 2) - to - 2));
  }
  Json devices = Json::object();
  if (self_) {
    for (const auto& d : peers.Devices(self_->User)) {
      if (d == *self_) continue;
      Json lines = Json::array();
      for (const auto& delivery : peers.Received(d)) {
        if (auto line = contentOf(delivery); !line.empty()) lines.push_back(std::move(line));
      }
      devices[d.String()] = std::move(lines);
    }
  }
  return Json{{"gmail", std::move(gmail)}, {"devices", std::move(devices)}};
}

// Returns every difference found instead of stopping at the first. It goes through Received, so
// deliveries from before a restart count towards `times`.
std::vector<std::string> RunWorld::CheckDeliveries(int times) const {
  const Json got = Received();
  std::vector<std::string> problems;
  for (const auto& p : got["problems"]) problems.push_back(p.get<std::string>());

  // Gmail: exactly the two e-mails of the e-mail rows that could be sent, byte for byte, after
  // the Message-ID of their row.
  const std::string from = "From: Ani Wijaya<ani@example.com>\r\n";
  const auto& sent = got["gmail"];
  const std::size_t wantMails = 2 * static_cast<std::size_t>(times);
  // The e-mails are told apart by position alone, so with a wrong count there is no telling which
  // text belongs to which; only the count is reported then.
  if (sent.size() != wantMails) {
    problems.push_back(fmt::format("Gmail received {} e-mails, not {}", sent.size(), wantMails));
  } else {
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < sent.size(); ++n) {
      std::string message = sent[n].value("message", "");
      // A row's own identity, random: each e-mail that arrives is another row's (or run's).
      const std::string idLead = "Message-ID: <";
      // The lead has 13 characters and the identity 32, so the closing part must start at 45. A
      // missing one gives npos, which fails the same test.
      const std::size_t close = message.find("@quillmate>\r\n");
      if (!message.starts_with(idLead) || close != idLead.size() + 32) {
        problems.push_back(
            fmt::format("e-mail {} has no Message-ID of its row: {}", n + 1, message.substr(0, 80)));
        continue;
      }
      const std::string id = message.substr(idLead.size(), 32);
      // Identities are compared across all e-mails, so a repeated run must bring new ones, not
      // those of the first.
      if (std::find(ids.begin(), ids.end(), id) != ids.end())
        problems.push_back(fmt::format("e-mail {} repeats the Message-ID {}", n + 1, id));
      ids.push_back(id);
      // Cuts the header together with its line break, so that the remaining text can be compared
      // from its first byte.
      message.erase(0, close + std::string_view("@quillmate>\r\n").size());
      if (sent[n].value("user", "") != "me")
        problems.push_back("an e-mail was sent as user " + sent[n].value("user", ""));

      // Each run sends the e-mail with attachments first and the plain one second, so even
      // positions hold the former and odd ones the latter.
      if (n % 2 == 1) {
        const std::string plain = from +
                                  "To: citra@example.com\r\nSubject: Laporan\r\nContent-Type: text/html; "
                                  "charset=UTF-8\r\n\r\n<p>Laporan terlampir.</p>";
        if (message != plain) problems.push_back(fmt::format("e-mail {} differs:\n{}", n + 1, message));
        continue;
      }
      const std::string& multipart = message;
      // The boundary is random: read it, then expect every other byte.
      const std::string lead = "Content-Type: multipart/mixed; boundary=";
      // The boundary ends at the next space, as the header has one before its line break. If the
      // header does not come first, the boundary stays empty, and the length test below reports
      // it.
      std::string boundary;
      if (multipart.starts_with(lead))
        boundary = multipart.substr(lead.size(), multipart.find(' ', lead.size()) - lead.size());
      if (boundary.size() != 32 ||
          !std::all_of(boundary.begin(), boundary.end(), [](unsigned char c) { return std::isalnum(c); }))
        problems.push_back(
            fmt::format("e-mail {} has no 32-character boundary: {}", n + 1, multipart.substr(0, 120)));
      std::string want =
          lead + boundary + " \r\nMIME-Version: 1.0\r\n" + from +
          "To: budi@example.com\r\nSubject: Undangan rapat\r\n\r\n--" + boundary +
          "\r\nContent-Type: text/html; charset=UTF-8\r\nMIME-Version: 1.0\r\n"
          "Content-Transfer-Encoding: 7bit\r\n\r\n<p>Halo Budi, <b>rapat</b> hari Senin.</p>\r\n\r\n--" +
          boundary;
      // The attachments must come in the order of the row's cell, agenda.pdf before denah.png.
      for (const auto& [name, type] :
           {std::pair{"agenda.pdf", "application/pdf"}, std::pair{"denah.png", "image/png"}}) {
        // Every part ends with the boundary that opens the next one, so after the last part only
        // the two closing dashes are missing.
        want += fmt::format(
            "\r\nContent-Type: {}; name=\"{}\" \r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"{}\" \r\n\r\n{}\r\n--{}",
            type, name, name, base64Lines(fileData(name)), boundary);
      }
      want += "--";
      if (multipart != want)
        problems.push_back(
            fmt::format("e-mail {} differs:\n{}\n--- expected ---\n{}", n + 1, multipart, want));
    }
  }

  // WhatsApp: every device read exactly the rows meant for it, each once per run.
  if (!self_) {
    // Without the user's own address the device lists below cannot be built, so the check ends
    // here and keeps the problems found so far.
    problems.push_back("the phone never linked a device");
    return problems;
  }
  const JID sari = zindle::types::NewJID(kFriend, zindle::types::DefaultUserServer);
  const JID dewi = zindle::types::NewJID(kColleague, zindle::types::DefaultUserServer);
  const std::string& foto = fileData("foto.jpg");
  const std::string& tagihan = fileData("docs/tagihan.pdf");
  const std::string toSari1 = sari.String() + " text:Halo Sari, ini pengingat rapat.";
  const std::string toSari2 =
      fmt::format("{} image:Foto lokasi rapat image/jpeg {} {}", sari.String(), foto.size(), sha256Hex(foto));
  // The empty text of the sheet's last row, which has no content cell.
  const std::string toSari3 = sari.String() + " text:";
  // The document carries its bare file name, without the docs folder, and the same name as its
  // caption; the row's text "Tagihan bulan ini" is not expected in it.
  const std::string toDewi1 = fmt::format("{} document:tagihan.pdf caption tagihan.pdf application/pdf {} {}",
                                          dewi.String(), tagihan.size(), sha256Hex(tagihan));
  const std::string toDewi2 = dewi.String() + " text:Terima kasih, Dewi.";
  const std::string toGroup = kGroup.String() + " text:Rapat dimulai jam 9.";

  std::map<std::string, std::vector<std::string>> want;
  // The lists follow the order of the rows, not of the chats: the group's message comes between
  // the direct ones. Each device of an account must have read the same list.
  for (const auto& d : peers.Devices(kFriend)) want[d.String()] = {toSari1, toSari2, toGroup, toSari3};
  for (const auto& d : peers.Devices(kColleague)) want[d.String()] = {toDewi1, toGroup, toDewi2};
  // The user's other device gets a copy of every message sent, filed under the recipient's chat,
  // so its list joins those of both recipients in row order.
  for (const auto& d : peers.Devices(self_->User)) {
    if (d == *self_) continue;
    want[d.String()] = {toSari1, toSari2, toDewi1, toGroup, toDewi2, toSari3};
  }
  const Json& devices = got["devices"];
  for (auto& [device, once] : want) {
    std::vector<std::string> lines;
    // The whole list is repeated, as a second run starts after the first has ended: for two runs
    // a, b the device must have read a, b, a, b and not a, a, b, b.
    for (int t = 0; t < times; ++t) lines.insert(lines.end(), once.begin(), once.end());
    std::vector<std::string> read;
    // A device without an entry counts as having read nothing, so it is reported with its full
    // list of expected lines.
    if (auto it = devices.find(device); it != devices.end()) {
      for (const auto& l : *it) read.push_back(l.get<std::string>());
    }
    // Compares order and number as well as content, so a message that is doubled, lost or out of
    // turn shows up here.
    if (read != lines) {
      std::string text = fmt::format("device {} read:", device);
      for (const auto& l : read) text += "\n  " + l;
      text += "\nnot:";
      for (const auto& l : lines) text += "\n  " + l;
      problems.push_back(std::move(text));
    }
  }
  return problems;
}

}  // namespace quillmate::testing
