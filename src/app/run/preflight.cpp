/*
 * Checks the rows of a sheet without sending them, and reports the findings through a run command.
 * CheckRows() hands the rows to a Checker, whose first pass tests type, recipient and attachments
 * row by row and gathers the distinct WhatsApp users. After that pass it notes what the sheet as a
 * whole lacks, looks the users up in chunks, asks the journal about earlier sends and counts the
 * outcome. These steps share state by row index and by user index, so their order matters.
 * Preflight wraps the check for the page: it copies the rows under the message's lock, turns
 * progress into records and lets Stop() end the check early.
 */
#include "app/run/preflight.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "app/mime/mimetype.h"
#include "app/start.h"
#include "app/whatsapp/send.h"
#include "zindle/client/client.h"

namespace quillmate {
namespace {

using zindle::types::JID;

// Blanks and line breaks around a text (the Gmail sender writes line breaks in the To header as
// blanks, and the service ignores blanks around an address).
std::string_view trimBlanks(std::string_view s) {
  // The result is a view into the caller's text, not a copy, so that text must outlive it. A text
  // of blanks alone gives an empty view.
  constexpr std::string_view kBlank = " \t\r\n";
  while (!s.empty() && kBlank.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kBlank.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// An empty text is refused, which all_of alone would accept.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rounded up, so a file over a limit never reads as the limit itself.
std::string megabytes(std::uint64_t bytes) {
  // 25 MB plus one byte is 250.00001 tenths, rounded up to 251 and shown as "25.1 MB"; exactly 25
  // MB stays "25.0 MB".
  const double tenths = std::ceil(static_cast<double>(bytes) * 10.0 / static_cast<double>(1u << 20));
  return fmt::format("{:.1f} MB", tenths / 10.0);
}

// One attachment as the senders will find it: opened the way ReadAttachment opens it (without
// blocking on a pipe), not read.
struct FileInfo {
  std::string problem;  // empty when it can be read
  std::uint64_t size = 0;
};

// Opening the file tests the permission itself, which a look at its mode bits would only
// approximate. The descriptor is closed before any verdict on what was opened, so no return leaks
// it.
FileInfo inspect(const std::string& path) {
  if (path.empty()) return {"nama file lampiran kosong (ada koma berlebih?)", 0};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Kept at once, because building the messages below may change errno.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {"file lampiran tidak ditemukan : " + path, 0};
    if (e == EACCES || e == EPERM) return {"file lampiran tidak dapat dibaca (izin ditolak) : " + path, 0};
    if (e == EISDIR) return {"lampiran adalah folder, bukan file : " + path, 0};
    return {fmt::format("file lampiran tidak dapat dibuka : {} ({})", path, std::strerror(e)), 0};
  }
  struct stat st {};
  const int r = ::fstat(fd, &st);
  // Kept before close(), which may overwrite the errno of fstat().
  const int e = errno;
  ::close(fd);
  if (r != 0) return {fmt::format("file lampiran tidak dapat dibaca : {} ({})", path, std::strerror(e)), 0};
  // Opening a folder for reading succeeds on Linux, so a folder is normally recognised here and
  // not by EISDIR above.
  if (S_ISDIR(st.st_mode)) return {"lampiran adalah folder, bukan file : " + path, 0};
  if (!S_ISREG(st.st_mode)) return {"lampiran bukan file biasa : " + path, 0};
  // off_t is signed; the floor of 0 keeps a negative size from turning into a huge unsigned one.
  return {"", static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0))};
}

// Every row's findings, kept for all rows while the check goes; only those with something to say
// reach the result.
struct RowState {
  PreflightRow row;
  // Set by checkRow() for the WhatsApp types, so that finish() can count the rows that cost a
  // pause.
  bool whatsapp = false;
};

// Good for one Run(): the counters are not reset and the result is moved out at the end. It keeps
// references to the rows and the environment, so both must outlive it.
class Checker {
 public:
  Checker(const std::vector<std::vector<Json>>& rows, const PreflightEnv& env) : rows_(rows), env_(env) {}

  // The order is fixed by what the steps leave for each other: checkRow() fills users_ and
  // records_, sheetLevel() sets link_ for lookup(), and finish() comes last because it moves the
  // rows out of states_. A stop skips the queries still to come, but the sheet findings and the
  // counts are made all the same.
  PreflightResult Run() {
    res_.total = static_cast<int>(rows_.size());
    // Sized up front so that one index means the same row in rows_, states_ and records_;
    // rowsOfUser_ stores such indices.
    states_.resize(rows_.size());
    records_.resize(rows_.size());
    lastProgress_ = std::chrono::steady_clock::now();
    progress({"rows", 0, res_.total});
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (isStopped()) {
        res_.stopped = true;
        break;
      }
      checkRow(i);
      // Counted only after the row is done, since finish() goes over the first checked_ rows and
      // must not count rows a stop left out.
      ++checked_;
      maybeProgress();
    }
    sheetLevel();
    if (!res_.stopped) lookup();
    if (!res_.stopped) alreadySent();
    finish();
    return std::move(res_);
  }

 private:
  bool isStopped() const { return env_.stopped && env_.stopped(); }

  // The marks move even without a callback, so the spacing of "rows" records is measured from the
  // last call.
  void progress(const PreflightProgress& p) {
    if (env_.progress) env_.progress(p);
    lastProgress_ = std::chrono::steady_clock::now();
    lastProgressRow_ = checked_;
  }
  // Both thresholds must be passed. With 100 rows and 200 ms, 100 rows done in 50 ms report
  // nothing; the clock is then read at each further row until 200 ms are over. A progressRows of 0
  // or less counts as 1.
  void maybeProgress() {
    if (checked_ - lastProgressRow_ < std::max(env_.progressRows, 1)) return;
    if (std::chrono::steady_clock::now() - lastProgress_ < env_.progressInterval) return;
    progress({"rows", checked_, res_.total});
  }

  // Each path is opened once per check, so a brochure attached to a thousand rows costs one open.
  // The reference stays valid as the map grows, because unordered_map does not move its elements.
  const FileInfo& file(const std::string& path) {
    auto it = files_.find(path);
    if (it == files_.end()) it = files_.emplace(path, inspect(path)).first;
    return it->second;
  }

  void checkRow(std::size_t i) {
    // Filled for rows with problems too: alreadySent() hands the whole vector to the journal and
    // matches the answers by index.
    auto& rec = records_[i];
    rec.position = static_cast<int>(i) + 1;
    rec.cells = FirstFiveCells(rows_[i]);
    const RowMessage row = NormalizedRow(rec.cells);
    rec.channel = row.type;
    rec.recipient = row.recipient;

    auto& st = states_[i];
    st.row.position = rec.position;
    st.row.channel = row.type;
    st.row.recipient = row.recipient;

    if (row.type == "email") {
      ++res_.emailRows;
      checkEmail(st.row, row);
    } else if (IsWhatsappType(row.type)) {
      ++res_.whatsappRows;
      st.whatsapp = true;
      checkWhatsapp(i, st.row, row);
    } else {
      std::string text = fmt::format(
          "tipe \"{}\" tidak didukung, tipe yang didukung hanya email, whatsapp, whatsapp.group dan chat",
          row.type);
      // The hint is given only if the type would be supported without its blanks. The row stays a
      // problem either way, as the type is compared with its blanks on.
      const auto trimmed = trimBlanks(row.type);
      if (trimmed != row.type && IsSupportedType(trimmed)) text += " (hapus spasi di sekitar tipe)";
      st.row.problems.push_back(std::move(text));
    }
  }

  // Findings are gathered instead of ending at the first, so a row with two bad addresses and a
  // missing file shows all three at once.
  void checkEmail(PreflightRow& out, const RowMessage& row) {
    // The run writes the cell as the To header, so addresses separated by "," all receive it.
    if (trimBlanks(row.recipient).empty()) {
      out.problems.emplace_back("alamat email penerima kosong");
    } else {
      std::string_view rest = row.recipient;
      for (bool more = true; more;) {
        const auto comma = rest.find(',');
        const std::string_view piece = trimBlanks(rest.substr(0, comma));
        more = comma != std::string_view::npos;
        if (more) rest.remove_prefix(comma + 1);
        if (piece.empty()) {
          out.problems.emplace_back("alamat email kosong di antara koma : " + row.recipient);
        } else if (!ValidEmailAddress(piece)) {
          std::string text = fmt::format("alamat email tidak valid : {}", piece);
          if (piece.find(';') != std::string_view::npos) text += " (pisahkan beberapa alamat dengan koma)";
          out.problems.push_back(std::move(text));
        }
      }
    }
    if (row.attachments.empty()) return;
    // As the Gmail sender reads them: paths separated by ",", taken as they are.
    std::uint64_t total = 0;
    std::string_view rest = row.attachments;
    for (bool more = true; more;) {
      const auto comma = rest.find(',');
      // Blanks are part of the path: "a.pdf, b.pdf" looks for a file named " b.pdf". A trailing
      // comma gives an empty path, which inspect() reports.
      const std::string path(rest.substr(0, comma));
      more = comma != std::string_view::npos;
      if (more) rest.remove_prefix(comma + 1);
      const FileInfo& f = file(path);
      if (!f.problem.empty()) {
        out.problems.push_back(f.problem);
        continue;
      }
      // A path listed twice adds its size twice. Files that cannot be read add nothing, so the
      // total covers the readable ones only.
      total += f.size;
    }
    // Exactly the limit still passes.
    if (total > kGmailAttachmentLimitBytes) {
      out.problems.push_back(fmt::format("total lampiran {} melebihi batas Gmail {} MB per email",
                                         megabytes(total), kGmailAttachmentLimitBytes >> 20));
    }
  }

  // The recipient and the attachment are judged apart, so a bad number does not hide a missing
  // file. Only well-formed numbers on the default server are queued for lookup(); a group address
  // gets a check of its form at most, and no query.
  void checkWhatsapp(std::size_t i, PreflightRow& out, const RowMessage& row) {
    auto to = GetWhatsappContact(row.type, row.recipient);
    if (!to) {
      out.problems.push_back(zindle::is(to.error(), ErrEmptyRecipient) ? "nomor penerima kosong"
                             : zindle::is(to.error(), ErrNotAPhoneNumber)
                                 ? to.error().Message()
                                 : "penerima tidak valid : " + to.error().Message());
    } else if (row.type == "whatsapp.group") {
      if (to->Server != zindle::types::GroupServer || to->User.empty()) {
        out.problems.push_back(
            fmt::format("\"{}\" bukan ID grup WhatsApp (bentuknya seperti 120363…@g.us)", row.recipient));
      }
    } else if (to->Server == zindle::types::DefaultUserServer) {
      const JID user = to->ToNonAD();
      if (!allDigits(user.User)) {
        out.problems.push_back(fmt::format(
            "nomor WhatsApp hanya boleh berisi angka (tanpa spasi atau tanda hubung) : {}", row.recipient));
      } else if (user.User.size() < 7 || user.User.size() > 15) {
        // The text holds digits only by now, so its size is the number of digits; 7 and 15
        // themselves pass.
        out.problems.push_back(
            fmt::format("nomor WhatsApp {} : {} angka (dengan kode negara), seharusnya 7 sampai 15",
                        user.User.size() < 7 ? "terlalu pendek" : "terlalu panjang", row.recipient));
      } else {
        // The index offered is the place the user would take, so userIndex_, users_ and
        // rowsOfUser_ stay in step. If rows 0 and 2 share a number and row 1 has another, users_
        // gets two entries and rowsOfUser_ becomes {0, 2} and {1}.
        auto [it, fresh] = userIndex_.try_emplace(user.User, users_.size());
        if (fresh) {
          users_.push_back(user);
          rowsOfUser_.emplace_back();
        }
        rowsOfUser_[it->second].push_back(i);
        // A number cell loses its leading zero: 0812… becomes 812…, a number in another country.
        if (rows_[i].size() > 1 && rows_[i][1].is_number() && user.User.starts_with('8')) {
          out.notes.emplace_back(
              "nomor diawali 8 di sel angka : jika ini nomor Indonesia, angka 0 di depannya hilang "
              "(tulis sebagai teks 0812… atau 62812…)");
        }
      }
    } else if (to->Server != zindle::types::GroupServer) {
      // Another kind of address (a hidden user, a broadcast list): the lookup does not answer for
      // it.
      out.unchecked = true;
      out.notes.push_back(fmt::format("alamat {} tidak dapat diperiksa", to->String()));
    }

    if (row.attachments.empty()) return;
    // As the WhatsApp sender reads it: one path, commas included; its kind by its name.
    const FileInfo& f = file(row.attachments);
    if (!f.problem.empty()) {
      out.problems.push_back(f.problem);
      return;
    }
    const MediaKind kind = MediaKindOf(GetMimeType(row.attachments));
    if (kind == MediaKind::Document) {
      // Documents have their own, separate limit; the other kinds share kWhatsappMediaLimitBytes
      // below.
      if (f.size > kMaxWhatsappAttachmentBytes) {
        out.problems.push_back(fmt::format("lampiran {} melebihi batas dokumen WhatsApp {} MB : {}",
                                           megabytes(f.size), kMaxWhatsappAttachmentBytes >> 20,
                                           row.attachments));
      }
    } else if (f.size > kWhatsappMediaLimitBytes) {
      const char* what = kind == MediaKind::Image ? "gambar" : kind == MediaKind::Video ? "video" : "audio";
      out.problems.push_back(fmt::format("lampiran {} melebihi batas {} WhatsApp {} MB : {}",
                                         megabytes(f.size), what, kWhatsappMediaLimitBytes >> 20,
                                         row.attachments));
    }
  }

  // What is lacking for the whole sheet is said once with a row count, instead of being repeated
  // on each row.
  void sheetLevel() {
    // A missing googleSignedIn function counts as not signed in.
    if (res_.emailRows > 0 && !(env_.googleSignedIn && env_.googleSignedIn())) {
      res_.sheetProblems.push_back(fmt::format(
          "Belum masuk ke akun Google : {} baris email tidak dapat dikirim. Masuk dengan Google dulu",
          res_.emailRows));
    }
    if (res_.whatsappRows == 0) return;
    // Asked once and kept, so that lookup() goes by the same answer as the message given here,
    // even if the connection changes in between.
    link_ = env_.whatsapp ? env_.whatsapp() : WhatsappLink::NotLinked;
    if (link_ == WhatsappLink::NotLinked) {
      res_.sheetProblems.push_back(fmt::format(
          "WhatsApp belum ditautkan : {} baris WhatsApp tidak dapat dikirim. Tautkan WhatsApp dengan "
          "memindai kode QR dulu",
          res_.whatsappRows));
    } else if (link_ == WhatsappLink::Offline) {
      res_.sheetProblems.push_back(
          fmt::format("WhatsApp sedang tidak tersambung : {} baris WhatsApp tidak dapat dikirim sekarang",
                      res_.whatsappRows));
    }
  }

  // Users before `fromUser` keep the answers they already have. A row that also has a problem is
  // still counted as a problem by finish().
  void markUnchecked(std::size_t fromUser, const std::string& why) {
    for (std::size_t u = fromUser; u < users_.size(); ++u) {
      for (auto i : rowsOfUser_[u]) {
        auto& row = states_[i].row;
        row.unchecked = true;
        row.notes.push_back("nomor belum dapat diperiksa : " + why);
      }
    }
  }

  void lookup() {
    res_.distinctNumbers = static_cast<int>(users_.size());
    if (users_.empty()) return;
    std::string why;
    if (link_ == WhatsappLink::NotLinked) {
      why = "WhatsApp belum ditautkan";
    } else if (link_ == WhatsappLink::Offline) {
      why = "WhatsApp sedang tidak tersambung";
    } else if (!env_.lookupDevices) {
      why = "pencarian nomor tidak tersedia";
    }
    if (!why.empty()) {
      // No sheet problem is added here: a missing or offline link was already reported by
      // sheetLevel().
      res_.lookupError = why;
      markUnchecked(0, why);
      return;
    }
    const std::size_t n = users_.size();
    // 0 means one query for all, and must not reach the loop as a step, which would then not
    // advance. With 2300 users and a chunk of 1000 the queries cover 0 to 999, 1000 to 1999 and
    // 2000 to 2299.
    const std::size_t chunk = env_.lookupChunk == 0 ? n : env_.lookupChunk;
    progress({"whatsapp", 0, static_cast<int>(n)});
    for (std::size_t from = 0; from < n; from += chunk) {
      // Asked before each query; one already under way is not interrupted. The users from here on
      // are marked unchecked, the earlier ones keep their result.
      if (isStopped()) {
        res_.stopped = true;
        markUnchecked(from, "pemeriksaan dihentikan");
        return;
      }
      const std::size_t to = std::min(n, from + chunk);
      // A placeholder that one of the two branches below replaces.
      zindle::Result<std::vector<JID>> devices = zindle::Error("no answer");
      try {
        devices = env_.lookupDevices(std::span<const JID>(users_).subspan(from, to - from));
      } catch (const std::exception& e) {
        // An exception is treated like a failed query, so the findings made so far survive instead
        // of the whole check failing.
        devices = zindle::Error(e.what());
      }
      if (!devices) {
        // Nothing is known of these numbers or of the rest: none is claimed to be fine, and no
        // further query is spent on a connection that just failed.
        res_.lookupError = devices.error().Message();
        markUnchecked(from, res_.lookupError);
        // Includes the chunk that failed: if the second query of 1000 fails among 2300 users, 1300
        // are left.
        const auto left = n - from;
        res_.sheetProblems.push_back(
            fmt::format("Pemeriksaan nomor WhatsApp gagal : {} dari {} nomor belum dapat diperiksa ({})",
                        left, n, res_.lookupError));
        progress({"whatsapp", static_cast<int>(from), static_cast<int>(n)});
        return;
      }
      std::unordered_set<std::string> withDevice;
      // A user may have several devices; the set brings them down to one entry, compared by User
      // alone.
      for (const auto& d : *devices) withDevice.insert(d.User);
      for (std::size_t u = from; u < to; ++u) {
        // A user missing from a successful answer has no device, and that becomes a problem on
        // each row with the number.
        if (withDevice.contains(users_[u].User)) continue;
        for (auto i : rowsOfUser_[u]) {
          states_[i].row.problems.push_back(
              fmt::format("nomor {} tidak terdaftar di WhatsApp", users_[u].User));
        }
      }
      progress({"whatsapp", static_cast<int>(to), static_cast<int>(n)});
    }
  }

  void alreadySent() {
    if (!env_.journal || records_.empty()) return;
    // The same recipient and cell hash the run asks about.
    for (auto& r : records_) r.hash = journal::CellsHash(r.cells);
    // An unreadable journal is a problem of the sheet; no row is then marked as sent.
    auto sent = env_.journal->AlreadySent(records_);
    if (!sent) {
      res_.sheetProblems.push_back("Gagal membaca jurnal pengiriman : " + sent.error().Message());
      return;
    }
    // Bounded by both sizes, so an answer shorter than the sheet leaves the remaining rows
    // unmarked.
    for (std::size_t i = 0; i < sent->size() && i < states_.size(); ++i) {
      if (!(*sent)[i]) continue;
      states_[i].row.alreadySent = true;
      states_[i].row.notes.emplace_back(
          "sudah pernah dikirim ke penerima yang sama pada pengiriman sebelumnya");
    }
  }

  void finish() {
    const Pacing pacing = env_.pause ? env_.pause() : Pacing{};
    // The jitter is drawn uniformly, so half of it is the mean: a pause of 3 s with 4 s of jitter
    // averages 5 s. A negative jitter counts as 0.
    const double average = pacing.pauseSeconds + std::max(pacing.jitterSeconds, 0.0) / 2;
    int whatsappNew = 0;
    for (int i = 0; i < checked_; ++i) {
      auto& st = states_[static_cast<std::size_t>(i)];
      if (st.row.alreadySent) ++res_.alreadySent;
      if (st.whatsapp && !st.row.alreadySent) ++whatsappNew;
      // A row falls into exactly one of problems, unchecked and ok, in that order of precedence;
      // alreadySent is counted beside them.
      if (!st.row.problems.empty()) {
        ++res_.problems;
      } else if (st.row.unchecked) {
        ++res_.unchecked;
      } else {
        ++res_.ok;
      }
      // Must stay the last use of the row, as the move empties it. Unchecked rows carry a note
      // wherever the flag is set, so they are listed too.
      if (!st.row.problems.empty() || !st.row.notes.empty()) res_.rows.push_back(std::move(st.row));
    }
    // Rows with problems are included in both estimates. With 12 WhatsApp rows at 5 s, 4 of them
    // already sent, the estimates are 60 s and 40 s.
    res_.expectedSeconds = res_.whatsappRows * average;
    res_.expectedSecondsNew = whatsappNew * average;
  }

  const std::vector<std::vector<Json>>& rows_;
  const PreflightEnv& env_;
  PreflightResult res_;
  std::vector<RowState> states_;
  std::vector<journal::RowRecord> records_;
  int checked_ = 0;
  int lastProgressRow_ = 0;
  std::chrono::steady_clock::time_point lastProgress_;
  WhatsappLink link_ = WhatsappLink::NotLinked;
  std::unordered_map<std::string, FileInfo> files_;
  // The distinct users to look up, in the order of their first row, and the rows of each.
  std::vector<JID> users_;
  // Parallel to users_: entry u holds the row indices of users_[u], and userIndex_ leads from a
  // number to u.
  std::vector<std::vector<std::size_t>> rowsOfUser_;
  std::unordered_map<std::string, std::size_t> userIndex_;
};

// Takes an unsigned char because UTF-8 bytes from 0x80 up would be negative in a signed char. The
// dot is let through here; where it may stand is checked by ValidEmailAddress().
bool localChar(unsigned char c) {
  if (c >= 0x80) return true;  // an internationalised address, in UTF-8
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~.").find(static_cast<char>(c)) != std::string_view::npos;
}

// The length is counted in bytes, so a label with non-ASCII letters reaches 63 with fewer
// characters.
bool domainLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-';
  });
}

}  // namespace

bool ValidEmailAddress(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  const auto at = a.find('@');
  // A second "@" is refused, which also catches two addresses run together.
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return false;
  }
  if (!std::all_of(local.begin(), local.end(),
                   [](char c) { return localChar(static_cast<unsigned char>(c)); }))
    return false;
  if (domain.find('.') == std::string_view::npos) return false;
  std::string_view rest = domain;
  // A trailing dot, as in "toko.id.", leaves an empty last label and so is refused.
  for (bool more = true; more;) {
    const auto dot = rest.find('.');
    if (!domainLabel(rest.substr(0, dot))) return false;
    more = dot != std::string_view::npos;
    if (more) rest.remove_prefix(dot + 1);
  }
  return true;
}

std::string DurationText(double seconds) {
  // The tiny amount taken off absorbs floating-point noise: 45.0000000001 stays 45 seconds, while
  // 45.2 becomes 46. Negative input gives 0.
  const auto total = static_cast<std::int64_t>(std::ceil(std::max(seconds, 0.0) - 1e-9));
  if (total >= 3600) {
    // From an hour up, seconds are dropped by rounding up to minutes: 3601 s is 61 minutes, "1 jam
    // 1 menit", and 6000 s is "1 jam 40 menit".
    const auto minutes = (total + 59) / 60;
    const auto h = minutes / 60, m = minutes % 60;
    return m == 0 ? fmt::format("{} jam", h) : fmt::format("{} jam {} menit", h, m);
  }
  const auto m = total / 60, s = total % 60;
  if (m == 0) return fmt::format("{} detik", s);
  return s == 0 ? fmt::format("{} menit", m) : fmt::format("{} menit {} detik", m, s);
}

// "problems" is a count at the top level but a list of texts inside each entry of "rows".
Json PreflightResult::ToJson() const {
  Json list = Json::array();
  for (const auto& r : rows) {
    list.push_back({{"position", r.position},
                    {"channel", r.channel},
                    {"recipient", r.recipient},
                    {"problems", r.problems},
                    {"notes", r.notes},
                    {"unchecked", r.unchecked},
                    {"already_sent", r.alreadySent}});
  }
  return Json{{"total", total},
              {"ok", ok},
              {"problems", problems},
              {"already_sent", alreadySent},
              {"unchecked", unchecked},
              {"whatsapp_rows", whatsappRows},
              {"email_rows", emailRows},
              {"distinct_numbers", distinctNumbers},
              {"expected_seconds", expectedSeconds},
              {"expected_seconds_new", expectedSecondsNew},
              {"lookup_error", lookupError},
              {"stopped", stopped},
              {"sheet_problems", sheetProblems},
              {"rows", std::move(list)}};
}

// `total` is the size of the sheet even after a stop, so the counts need not add up to it then.
std::string PreflightResult::Summary() const {
  std::string s =
      fmt::format("{} : {} baris, {} siap, {} bermasalah",
                  stopped ? "Pemeriksaan dihentikan" : "Pemeriksaan selesai", total, ok, problems);
  if (unchecked > 0) s += fmt::format(", {} belum dapat diperiksa", unchecked);
  if (alreadySent > 0) s += fmt::format(", {} sudah pernah dikirim", alreadySent);
  s += ".";
  if (whatsappRows > 0) {
    s += " Perkiraan waktu kirim " + DurationText(expectedSeconds);
    // Sent e-mail rows cost no pause, so the two estimates can be equal although rows were already
    // sent; the second is then left out.
    if (alreadySent > 0 && expectedSecondsNew != expectedSeconds) {
      s += " (" + DurationText(expectedSecondsNew) + " tanpa baris yang sudah pernah dikirim)";
    }
    s += ".";
  }
  for (const auto& p : sheetProblems) s += " " + p + ".";
  return s;
}

PreflightResult CheckRows(const std::vector<std::vector<Json>>& rows, const PreflightEnv& env) {
  return Checker(rows, env).Run();
}

Preflight::Preflight(PreflightEnv env) : env_(std::move(env)) {}

// Both callbacks keep `this`, so the object must live as long as the app may call them.
void Preflight::Install(App& app) {
  app.HandleRunCommand("preflight", [this](Msg& M) { (*this)(M); });
  app.OnShutdown([this] { Stop(); });
}

// Only raises the flag and returns; it does not wait for the check to end.
void Preflight::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
}

bool Preflight::stopped() {
  std::lock_guard lock(mu_);
  return stop_;
}

void Preflight::operator()(Msg& M) {
  {
    std::lock_guard lock(mu_);
    // A stop asked for during an earlier check must not end this one.
    stop_ = false;
  }
  // Takes the lock of M itself, so it is called only after the block that held it has ended.
  const auto fail = [&M](std::string text) {
    auto lock = M.Lock();
    M.Status = "error";
    M.Message = std::move(text);
    M.IsProcessing = false;
    M.Notify();
  };
  // The rows as they stand now: a fetch meanwhile replaces the record's rows, not these.
  std::vector<std::vector<Json>> rows;
  bool chosen = false;
  {
    auto lock = M.Lock();
    if (M.Sheet) {
      rows = M.Sheet->Values;
      // Tells a chosen sheet without rows from no chosen sheet at all, for the message below.
      chosen = !M.Sheet->ID.empty() || !M.Sheet->File.empty();
    }
  }
  if (rows.empty()) {
    return fail(chosen ? "Spreadsheet kosong atau belum diambil : tidak ada baris untuk diperiksa"
                       : "Belum ada spreadsheet yang dipilih : pilih dan ambil spreadsheet dulu");
  }

  PreflightEnv env = env_;
  // Works on a copy of the environment, so the wrappers do not pile up from one run to the next.
  // The lock is released before `next` is called, which leaves that callback free to take it.
  env.progress = [&M, next = env_.progress](const PreflightProgress& p) {
    {
      auto lock = M.Lock();
      M.Status = "preflight_progress";
      M.Message = p.step == "whatsapp" ? fmt::format("Memeriksa nomor WhatsApp {} dari {}", p.done, p.total)
                                       : fmt::format("Memeriksa baris {} dari {}", p.done, p.total);
      M.Extra = Json{{"preflight_progress", {{"step", p.step}, {"done", p.done}, {"total", p.total}}}};
      M.Notify();
    }
    if (next) next(p);
  };
  env.stopped = [this, next = env_.stopped] { return stopped() || (next && next()); };

  PreflightResult result;
  try {
    // Runs with M unlocked, as the progress wrapper and googleSignedIn of the product environment
    // lock it themselves.
    result = CheckRows(rows, env);
  } catch (const std::exception& e) {
    return fail(std::string("Pemeriksaan gagal : ") + e.what());
  }
  // A stopped check ends here too, with its partial result. Result and IsProcessing change under
  // one lock, so a reader holding it does not see one without the other.
  auto lock = M.Lock();
  M.Status = "preflight";
  M.Message = result.Summary();
  M.Extra = Json{{"preflight", result.ToJson()}};
  M.IsProcessing = false;
  M.Notify();
}

WhatsappLink ClientLinkState(zindle::Client* client) {
  if (!client) return WhatsappLink::NotLinked;
  auto device = client->Store();
  // A device without an ID is not linked to an account; only past this point does the connection
  // matter.
  if (!device || !device->ID()) return WhatsappLink::NotLinked;
  return client->IsConnected() && client->IsLoggedIn() ? WhatsappLink::Ready : WhatsappLink::Offline;
}

std::function<zindle::Result<std::vector<JID>>(std::span<const JID>)> ClientDeviceLookup(
    std::function<zindle::Client*()> client) {
  return [client = std::move(client)](std::span<const JID> users) -> zindle::Result<std::vector<JID>> {
    // Asked anew at each call, so a client that appears after this function was built is used.
    zindle::Client* cli = client ? client() : nullptr;
    if (!cli) return zindle::Error("no WhatsApp client");
    return cli->GetUserDevices(users);
  };
}

PreflightEnv ProductPreflightEnv(Msg& M, std::shared_ptr<journal::Journal> journal, PauseFn pause) {
  PreflightEnv env;
  env.lookupDevices = ClientDeviceLookup([] { return WhatsApp(); });
  env.whatsapp = [] { return ClientLinkState(WhatsApp()); };
  // Keeps a reference to M, which must outlive the environment and its copies.
  env.googleSignedIn = [&M] {
    auto lock = M.Lock();
    return SignedInToGoogle(M.Token, M.Gmail);
  };
  env.journal = std::move(journal);
  env.pause = std::move(pause);
  return env;
}

}  // namespace quillmate
