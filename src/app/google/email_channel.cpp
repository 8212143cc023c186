/*
 * Plugs email into the channel interface: it checks rows before a run, sends them through Gmail
 * and words the errors. SignedInToGoogle is the shared gate for sending, for a message to oneself
 * and for the check. NewCheck makes an EmailCheck that gathers findings row by row through the
 * host and reports a missing sign-in once at the end. The sending itself is a function given to
 * the constructor, which NewEmailChannel binds to the Gmail layer.
 */
#include "app/google/email_channel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/google/gmail.h"
#include "app/google/google.h"
#include "app/google/oauth.h"
#include "app/mime/attachment.h"
#include "app/mime/mimesniff.h"
#include "zindle/base/bytes.h"
#include "zindle/util/keys/curve25519.h"

namespace quillmate {
namespace {

constexpr std::array<std::string_view, 1> kTypes = {"email"};

// Gmail takes at most this much in attachments per message (all of a row's files together).
constexpr std::uint64_t kGmailAttachmentLimitBytes = 25u << 20;

// Takes the dot as well; where dots may stand is for ValidEmailAddress to decide. Quoted local
// parts and blanks are refused.
bool localChar(unsigned char c) {
  if (c >= 0x80) return true;  // an internationalised address, in UTF-8
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~.").find(static_cast<char>(c)) != std::string_view::npos;
}

// The limit of 63 counts bytes, so a label in UTF-8 reaches it with fewer characters.
bool domainLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-';
  });
}

// Serves a single check: Row counts the email rows it is given and Finish uses that count. The
// sign-in state is fixed at construction, so signing in while the check runs does not change its
// result.
class EmailCheck final : public ChannelCheck {
 public:
  explicit EmailCheck(bool signedIn) : signedIn_(signedIn) {}

  void Row(std::size_t index, const RowMessage& row, const std::vector<Json>&, CheckHost& host) override {
    ++rows_;
    PreflightRow& out = host.Row(index);
    // The run writes the cell as the To header, so addresses separated by "," all receive it.
    if (TrimBlanks(row.recipient).empty()) {
      out.problems.emplace_back("alamat email penerima kosong");
    } else {
      std::string_view rest = row.recipient;
      for (bool more = true; more;) {
        const auto comma = rest.find(',');
        const std::string_view piece = TrimBlanks(rest.substr(0, comma));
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
    for (std::string_view path : AttachmentPaths(row.attachments)) {
      const FileInfo& f = host.File(std::string(path));
      if (!f.problem.empty()) {
        out.problems.push_back(f.problem);
        // A file that cannot be read is reported by itself and adds nothing to the total, so the
        // size check covers the readable files only.
        continue;
      }
      total += f.size;
    }
    // The limit itself passes: 25 << 20 is 26214400 bytes, and 26214401 is the first total
    // reported. Shifting back by 20 gives the 25 shown in the message.
    if (total > kGmailAttachmentLimitBytes) {
      out.problems.push_back(fmt::format("total lampiran {} melebihi batas Gmail {} MB per email",
                                         Megabytes(total), kGmailAttachmentLimitBytes >> 20));
    }
  }

  void Finish(CheckHost& host, bool) override {
    // A sheet without email rows needs no Google sign-in. After an early stop the count covers
    // only the rows looked at so far.
    if (rows_ == 0 || signedIn_) return;
    host.SheetProblem(fmt::format(
        "Belum masuk ke akun Google : {} baris email tidak dapat dikirim. Masuk dengan Google dulu", rows_));
  }

 private:
  bool signedIn_;
  int rows_ = 0;
};

}  // namespace

// Either token is enough, since a refresh token can be traded for a new access token. Expiry is
// not looked at here. The address is required because ToSelf sends to it.
bool SignedInToGoogle(const std::optional<Token>& token, const std::optional<Gmail>& identity) {
  return token && (!token->AccessToken.empty() || !token->RefreshToken.empty()) && identity &&
         !identity->Email.empty();
}

// Judges the form of one address, already trimmed; it does not look up whether the domain or
// mailbox exists. The limits of 254 and 64 count bytes.
bool ValidEmailAddress(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  const auto at = a.find('@');
  if (at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return false;
  }
  if (!std::all_of(local.begin(), local.end(),
                   [](char c) { return localChar(static_cast<unsigned char>(c)); }))
    return false;
  // A domain needs at least one dot, so "user@localhost" is refused.
  if (domain.find('.') == std::string_view::npos) return false;
  std::string_view rest = domain;
  for (bool more = true; more;) {
    const auto dot = rest.find('.');
    if (!domainLabel(rest.substr(0, dot))) return false;
    more = dot != std::string_view::npos;
    if (more) rest.remove_prefix(dot + 1);
  }
  return true;
}

EmailChannel::EmailChannel(EmailSender send, std::function<std::string()> newID)
    : send_(std::move(send)), newID_(std::move(newID)) {}

std::span<const std::string_view> EmailChannel::Types() const { return kTypes; }

std::string EmailChannel::NewID() const {
  // A given generator takes precedence, which makes ids predictable where that is wanted.
  // Otherwise 16 random bytes become 32 hex digits between "<" and "@quillmate>".
  if (newID_) return newID_();
  std::array<std::uint8_t, 16> random{};
  zindle::curve25519::RandomBytes(random);
  return "<" + zindle::HexEncode(random) + "@quillmate>";
}

zindle::Status EmailChannel::Send(const RowMessage& row, const SendContext& session,
                                  const std::string& sendID) const {
  // Without a sign-in there is nothing to renew: the Gmail layer would only say so in its own words.
  if (!SignedInToGoogle(session.token, session.sender)) return ErrGoogleSignedOut;
  // Dereferencing the sender relies on the check above, which is false when there is no identity.
  return send_(row, session.token, *session.sender, sendID);
}

std::string EmailChannel::Failure(const zindle::Error& err) const {
  if (zindle::is(err, ErrGoogleSignedOut)) return "Belum masuk ke akun Google, masuk dengan Google dulu";
  return err.Message();
}

// Recognises only answers that mean Gmail is limiting the sender; nullopt leaves the error an
// ordinary failure. A 429 is enough by itself, while a 403 can also mean a refused permission, so
// its reason decides: "quotaExceeded" gives Quota, "userRateLimitExceeded" gives RateLimit, and
// others give nullopt.
std::optional<Trouble> EmailChannel::Classify(const zindle::Error& err) const {
  const auto* service = err.As<google::ServiceError>();
  if (service == nullptr) return std::nullopt;
  if (service->Status() == 429) return Trouble{Trouble::Kind::RateLimit, "Gmail membatasi pengiriman (429)"};
  if (service->Status() != 403) return std::nullopt;
  const std::string& reason = service->Reason();
  Trouble::Kind kind;
  if (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded") {
    kind = Trouble::Kind::RateLimit;
  } else if (reason == "dailyLimitExceeded" || reason == "quotaExceeded") {
    kind = Trouble::Kind::Quota;
  } else {
    return std::nullopt;
  }
  return Trouble{kind, fmt::format("Gmail membatasi pengiriman (403 {})", reason)};
}

// Works on its own copy of the row and changes only the recipient, so subject, body and
// attachments stay as they would be sent.
zindle::Result<RowMessage> EmailChannel::ToSelf(RowMessage row, const SendContext& session) const {
  if (!SignedInToGoogle(session.token, session.sender)) return zindle::Error("belum masuk ke akun Google");
  row.recipient = session.sender->Email;
  return row;
}

// Gives one entry per path, in order. The kind stays empty when the file cannot be inspected,
// opened or read, so callers must expect that.
std::vector<AttachmentKind> EmailChannel::Attachments(const RowMessage& row) const {
  std::vector<AttachmentKind> out;
  if (row.attachments.empty()) return out;
  for (std::string_view path : AttachmentPaths(row.attachments)) {
    AttachmentKind a{std::string(path), ""};
    // The type is sniffed from the head of the file, as the sender does; only a regular file is
    // read, so a pipe named in a sheet cannot hold the page up.
    if (!a.path.empty() && InspectFile(a.path).problem.empty()) {
      // The path is opened anew after InspectFile and may name something else by then; O_NONBLOCK
      // keeps this open from waiting on a pipe that has no writer.
      if (int fd = ::open(a.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
        zindle::Bytes head(512);
        const auto n = ::read(fd, head.data(), head.size());
        ::close(fd);
        // An empty file gives 0 and is still sniffed, on no bytes; only a failed read leaves the
        // kind empty.
        if (n >= 0) {
          head.resize(static_cast<std::size_t>(n));
          a.kind = mimesniff::DetectContentType(head);
        }
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::unique_ptr<ChannelCheck> EmailChannel::NewCheck(const SendContext& session) const {
  return std::make_unique<EmailCheck>(SignedInToGoogle(session.token, session.sender));
}

std::shared_ptr<EmailChannel> NewEmailChannel(const GoogleAccount& google) {
  // The account is captured by reference, so it must outlive the channel and every copy of this
  // function.
  return std::make_shared<EmailChannel>([&google](const RowMessage& row, const std::optional<Token>& token,
                                                  const Gmail& sender,
                                                  const std::string& id) -> zindle::Status {
    auto answer =
        gmail::Send(google, sender, token, row.recipient, row.subject, row.body, row.attachments, id);
    if (!answer) return answer.error();
    return zindle::Ok();
  });
}

}  // namespace quillmate
