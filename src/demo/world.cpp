/*
 * Stands in for Google and WhatsApp during a demo run and plays the part of the user's phone. The
 * constructor fills the fakes and starts the scanner thread, Configure points a program's options
 * at them, and Attach hooks into the program's client so that its QR codes reach that thread. The
 * thread waits out the delay, scans the newest code and, once linked, sets up the recipients. The
 * client's callback, the scanner and the destructor share code_ and stopping_ under mu_, and wake_
 * tells the scanner that one of them changed.
 */
#include "demo/world.h"

#include <png.h>

#include <cstdio>
#include <fstream>

#include "app/cli.h"
#include "app/google/sheet.h"
#include "app/start.h"
#include "whatsapp/test_ca.h"
#include "zindle/client/types/events.h"
#include "zindle/socket/proxy.h"
#include "zindle/types/jid.h"

namespace quillmate::demo {

namespace fs = std::filesystem;
using zindle::types::JID;

namespace {

const std::string kSari = "6281111111111";  // her phone and a linked computer; reads everything
const std::string kDewi = "6282222222222";  // has read receipts off: delivered only
const std::string kRudi = "6283333333333";
const JID kGroup = zindle::types::NewJID("120363000000000077", zindle::types::GroupServer);

// A small picture for the photo row: a warm gradient, so it looks like one in the chat.
zindle::Result<std::string> samplePhoto() {
  constexpr png_uint_32 w = 160, h = 120;
  std::vector<png_byte> pixels(static_cast<std::size_t>(w) * h * 3);
  for (png_uint_32 y = 0; y < h; ++y) {
    for (png_uint_32 x = 0; x < w; ++x) {
      png_byte* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      // Multiplying before dividing keeps the integer ramp smooth, and each channel stays within a
      // byte: at x = 159, y = 119 the pixel is 200+54, 90+119, 60+59, that is 254, 209, 119.
      p[0] = static_cast<png_byte>(200 + x * 55 / w);
      p[1] = static_cast<png_byte>(90 + y * 120 / h);
      p[2] = static_cast<png_byte>(60 + (x + y) * 60 / (w + h));
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed. The second call writes the picture and
  // sets `size` to the bytes really written, which is why `out` is resized afterwards. A row
  // stride of 0 means tightly packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    return zindle::Error(std::string("sample photo: ") + image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
    return zindle::Error(std::string("sample photo: ") + image.message);
  out.resize(size);
  return out;
}

// A one-page PDF whose page says `line`.
std::string samplePDF(std::string_view line) {
  // `line` goes into a PDF string literal unescaped, so it must not hold backslashes or unbalanced
  // parentheses.
  const std::string text = "BT /F1 18 Tf 60 760 Td (" + std::string(line) + ") Tj ET";
  // The position in this list fixes the object number (index 0 is object 1), and references such
  // as "4 0 R" rely on it. Inserting an object in the middle means renumbering them.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, because the xref table needs the byte where "N 0 obj"
    // begins. The first is 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char entry[24];
    // A PDF xref entry must be exactly 20 bytes, hence the space before the newline: offset 9
    // becomes "0000000009 00000 n " plus the line end.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace

World::World(std::uint16_t port, std::chrono::milliseconds scanDelay)
    : scanDelay_(scanDelay), google_("demo-client-id", "demo-client-secret", BaseUrlFor(port) + "/auth") {
  svc_.SetIQ("md", zindle::fakewa::IQAnswer::Result());  // a logout from the page
  media_.Install(svc_);
  google_.AddUser(
      "demo-access-token", "demo-refresh-token",
      {{"id", "1001"}, {"email", kGoogleEmail}, {"verified_email", true}, {"name", "Ani Wijaya"}});
  google_.SetConsentingUser("demo-access-token");
  // The rows write phone numbers in several forms on purpose of coverage: 081111111111 is kSari in
  // local form, and the next row has her with a plus sign. Attachment names must match those in
  // WriteSamples, except tidak-ada.pdf, which is never written so that its row fails.
  rows_ = {
      {"email", "budi@example.com", "Undangan rapat", "<p>Halo Budi, rapat kita hari <b>Senin</b> jam 9.</p>",
       "agenda.pdf"},
      {"whatsapp", "081111111111", "", "Halo Sari, jangan lupa rapat Senin jam 9 ya.", ""},
      {"whatsapp", "+" + kSari, "", "Ini foto lokasi rapatnya.", "foto.png"},
      {"whatsapp", kDewi, "", "Tagihan bulan ini terlampir.", "tagihan.pdf"},
      {"whatsapp.group", kGroup.String(), "", "Rapat dimulai Senin jam 9.", ""},
      {"chat", kRudi, "", "Terima kasih, Rudi.", ""},
      {"email", "citra@example.com", "Laporan bulanan", "<p>Halo Citra, laporannya terlampir.</p>",
       "agenda.pdf,foto.png"},
      {"whatsapp", kDewi, "", "Sampai jumpa Senin, Dewi.", ""},
      {"whatsapp", kRudi, "", "Ini berkas yang tidak ada, baris ini gagal.", "tidak-ada.pdf"},
      {"email", "dodi@example.com", "Terima kasih", "<p>Terima kasih, Dodi.</p>", ""},
  };
  google_.AddSheet(std::string(kSheetID), std::string(kRange), fakes::FakeGoogle::Sheet{rows_, 200});
  // Started last, when the members that scanLoop uses are ready.
  scanner_ = std::thread([this] { scanLoop(); });
}

// The flag is set under mu_ so the scanner cannot miss it between testing its condition and going
// to sleep. The join may have to wait for a scan in progress, since stopping_ is only looked at
// between scans.
World::~World() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  scanner_.join();
}

zindle::Status World::WriteSamples(const fs::path& dir) const {
  // Encoded before any file is opened, so a failed encoding leaves `dir` untouched. The directory
  // must already exist.
  ZTRY(auto photo, samplePhoto());
  const std::pair<const char*, std::string> files[] = {
      {"agenda.pdf", samplePDF("Agenda rapat Senin - contoh QuillMate")},
      {"tagihan.pdf", samplePDF("Tagihan bulan ini - contoh QuillMate")},
      {"foto.png", std::move(photo)},
  };
  for (const auto& [name, data] : files) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << data;
    // Flushing here brings out a write error that the stream's destructor would swallow.
    if (!out.flush()) return zindle::Error("write sample " + (dir / name).string());
  }
  return zindle::Ok();
}

void World::Configure(ProgramOptions& options) const {
  options.whatsapp.socket.url = svc_.URL();
  options.whatsapp.proxy = zindle::socket::NoProxy();
  zindle::http::HttpOptions http;
  http.extraCaPem = zindle::fakewa::TestCA::Shared().CertPem();
  options.whatsapp.http = std::make_shared<const zindle::http::HttpClient>(http);
  // Must equal the client ID and secret given to google_ in the constructor.
  options.google.credentials = Credentials{"demo-client-id", "demo-client-secret", false, {}};
  options.google.endpoints = google_.Endpoints();
}

zindle::Status World::Attach(Program& program) {
  Sheet chosen;
  chosen.ID = std::string(kSheetID);
  chosen.Range = std::string(kRange);
  ZTRY_STATUS_WRAP(sheet::Save(chosen), "store the demo sheet");
  program.Session().OnConnect([](Msg& M) { M.Extra["demo"] = std::string(kBanner); });
  zindle::Client* cli = WhatsApp();
  if (!cli) return zindle::Error("no WhatsApp client");
  // The handler keeps `this`, so the World has to outlive the client's events. It only stores the
  // code and wakes the scanner, which keeps the delay and the scan off the client's callback. A
  // code not yet scanned is overwritten.
  cli->AddEventHandler([this](const zindle::events::Event& e) {
    const auto* qr = e.As<zindle::events::QR>();
    if (!qr || qr->Codes.empty()) return;
    {
      std::lock_guard lock(mu_);
      code_ = qr->Codes.front();
    }
    wake_.notify_all();
  });
  return zindle::Ok();
}

void World::scanLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || code_.has_value(); });
    if (stopping_) return;
    // The user gets a moment to see the code before the phone takes it; a newer code that comes
    // meanwhile is the one scanned.
    if (wake_.wait_for(lock, scanDelay_, [&] { return stopping_; })) return;
    std::string code = std::move(*code_);
    // A moved-from optional still holds a value, so without the reset the next wait would return
    // at once with a spent code.
    code_.reset();
    // linked() takes mu_ itself, and the client's handler must be able to store a new code during
    // a slow scan.
    lock.unlock();
    if (auto st = phone_.Scan(code); !st) {
      std::fprintf(stderr, "demo phone: %s\n", st.error().Message().c_str());
    } else if (auto self = phone_.WaitLinked(std::chrono::seconds(15))) {
      linked(*self);
    } else {
      std::fprintf(stderr, "demo phone: the device did not link\n");
    }
    lock.lock();
  }
}

void World::linked(const JID& self) {
  // Runs for each link, as a new link may bring another device, while the recipients and the group
  // below are added only the first time.
  peers_.AddLinkedAccount(self, {0});
  std::lock_guard lock(mu_);
  if (ready_) return;
  ready_ = true;
  peers_.AddAccount(kSari, {0, 2});
  peers_.AddAccount(kDewi, {0});
  peers_.AddAccount(kRudi, {0});
  peers_.AddGroup(kGroup,
                  {zindle::types::NewJID(kSari, zindle::types::DefaultUserServer),
                   zindle::types::NewJID(kDewi, zindle::types::DefaultUserServer),
                   zindle::types::NewJID(kRudi, zindle::types::DefaultUserServer), self.ToNonAD()},
                  "Tim Rapat");
  peers_.SetReceipts(kSari, {.read = true});
  peers_.SetReceipts(kDewi, {.read = false});
  peers_.SetReceipts(kRudi, {.read = true});
}

std::vector<std::string> EndpointsOf(const ProgramOptions& o) {
  const auto& e = o.google.endpoints;
  // Listed by hand, so an endpoint added to the options has to be added here too.
  return {o.whatsapp.socket.url, e.authURL,   e.tokenURL,      e.userInfoURL,
          e.sheetsRoot,          e.gmailRoot, o.google.baseUrl};
}

}  // namespace quillmate::demo
