/*
 * Checks WhatsApp rows before a run, sends them, and turns failures into text and trouble kinds
 * for the sender. A check takes rows one at a time through Row, which judges address and
 * attachment locally and gathers the distinct numbers; Finish then asks the service about those
 * numbers in chunks. Everything that touches the client goes through WhatsappDeps, which
 * NewWhatsappChannel fills with the real functions. WhatsappStanding remembers the last ban or
 * logout from client events, Explain attaches it to send errors, and Classify reads it back.
 */
#include "app/whatsapp/whatsapp_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "app/mime/mimetype.h"
#include "app/start.h"
#include "app/whatsapp/send.h"
#include "zindle/client/api/errors.h"
#include "zindle/client/client.h"
#include "zindle/client/types/events.h"
#include "zindle/types/message.h"

namespace quillmate {
namespace {

using zindle::types::JID;

// ToSelf takes the first entry as the type for a single person, so "whatsapp" must stay in front.
constexpr std::array<std::string_view, 3> kTypes = {"whatsapp", "whatsapp.group", "chat"};
constexpr std::string_view kGroupType = "whatsapp.group";

// An empty string is not a number here, because all_of alone would return true for it.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kRateLimited = "WhatsApp membatasi pengiriman (429)";

// State for one check: Row must have seen the rows before Finish runs, since the lookup works only
// on the numbers Row accepted.
class WhatsappCheck final : public ChannelCheck {
 public:
  // The dependencies are kept by reference, so the channel that owns them must outlive the check.
  explicit WhatsappCheck(const WhatsappDeps& deps) : deps_(deps) {}

  void Row(std::size_t index, const RowMessage& row, const std::vector<Json>& cells,
           CheckHost& host) override {
    // Counted before any validation: the link problem in Finish reports every WhatsApp row, also
    // those with a bad recipient.
    ++rows_;
    PreflightRow& out = host.Row(index);
    auto to = GetWhatsappContact(row.type, row.recipient);
    // An empty recipient gets fixed wording, a bad phone number shows its own message as it is,
    // and other errors get a prefix. The row still goes on to the attachment check below.
    if (!to) {
      out.problems.push_back(zindle::is(to.error(), ErrEmptyRecipient) ? "nomor penerima kosong"
                             : zindle::is(to.error(), ErrNotAPhoneNumber)
                                 ? to.error().Message()
                                 : "penerima tidak valid : " + to.error().Message());
    } else if (row.type == kGroupType) {
      if (to->Server != zindle::types::GroupServer || to->User.empty()) {
        out.problems.push_back(
            fmt::format("\"{}\" bukan ID grup WhatsApp (bentuknya seperti 120363…@g.us)", row.recipient));
      }
    } else if (to->Server == zindle::types::DefaultUserServer) {
      // The plain user address is the one stored and looked up, so addresses of one number that
      // differ only in the device part count as one user.
      const JID user = to->ToNonAD();
      if (!allDigits(user.User)) {
        out.problems.push_back(fmt::format(
            "nomor WhatsApp hanya boleh berisi angka (tanpa spasi atau tanda hubung) : {}", row.recipient));
      } else if (user.User.size() < 7 || user.User.size() > 15) {
        // Length is judged on digits alone, country code included: 6 digits are too short, 7 and
        // 15 pass, 16 are too long. A number refused here is never looked up.
        out.problems.push_back(
            fmt::format("nomor WhatsApp {} : {} angka (dengan kode negara), seharusnya 7 sampai 15",
                        user.User.size() < 7 ? "terlalu pendek" : "terlalu panjang", row.recipient));
      } else {
        // Maps a number to its slot in users_. If rows 0 and 2 hold the same new number and users_
        // is empty, row 0 creates slot 0 and row 2 finds it, leaving rowsOfUser_[0] as {0, 2}.
        // users_ and rowsOfUser_ must grow together, as they share this index.
        auto [it, fresh] = userIndex_.try_emplace(user.User, users_.size());
        if (fresh) {
          users_.push_back(user);
          rowsOfUser_.emplace_back();
        }
        rowsOfUser_[it->second].push_back(index);
        // A number cell loses its leading zero: 0812… becomes 812…, a number in another country.
        if (cells.size() > 1 && cells[1].is_number() && user.User.starts_with('8')) {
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
    const FileInfo& f = host.File(row.attachments);
    if (!f.problem.empty()) {
      out.problems.push_back(f.problem);
      return;
    }
    const MediaKind kind = MediaKindOf(GetMimeType(row.attachments));
    if (kind == MediaKind::Document) {
      // The limit itself is allowed, only larger files are refused. The shift by 20 turns bytes
      // into whole MB for the text, so 16u << 20 is shown as 16 on the media branch below.
      if (f.size > kMaxWhatsappAttachmentBytes) {
        out.problems.push_back(fmt::format("lampiran {} melebihi batas dokumen WhatsApp {} MB : {}",
                                           Megabytes(f.size), kMaxWhatsappAttachmentBytes >> 20,
                                           row.attachments));
      }
    } else if (f.size > kWhatsappMediaLimitBytes) {
      const char* what = kind == MediaKind::Image ? "gambar" : kind == MediaKind::Video ? "video" : "audio";
      out.problems.push_back(fmt::format("lampiran {} melebihi batas {} WhatsApp {} MB : {}",
                                         Megabytes(f.size), what, kWhatsappMediaLimitBytes >> 20,
                                         row.attachments));
    }
  }

  void Finish(CheckHost& host, bool stopped) override {
    // With no WhatsApp row in the sheet, an unlinked account is no problem, and the link state is
    // not even asked for.
    if (rows_ == 0) return;
    const WhatsappLink link = deps_.link ? deps_.link() : WhatsappLink::NotLinked;
    if (link == WhatsappLink::NotLinked) {
      host.SheetProblem(fmt::format(
          "WhatsApp belum ditautkan : {} baris WhatsApp tidak dapat dikirim. Tautkan WhatsApp dengan "
          "memindai kode QR dulu",
          rows_));
    } else if (link == WhatsappLink::Offline) {
      host.SheetProblem(fmt::format(
          "WhatsApp sedang tidak tersambung : {} baris WhatsApp tidak dapat dikirim sekarang", rows_));
    }
    // The link problem above is reported even for a stopped check; only the queries to the service
    // are skipped.
    if (!stopped) lookup(host, link);
  }

 private:
  // Marks every row of the users from this index to the end. Users before it keep the result they
  // already have, which is why the lookup passes the start of the chunk that got no answer.
  void markUnchecked(CheckHost& host, std::size_t fromUser, const std::string& why) {
    for (std::size_t u = fromUser; u < users_.size(); ++u) {
      for (auto i : rowsOfUser_[u]) {
        auto& row = host.Row(i);
        row.unchecked = true;
        row.notes.push_back("nomor belum dapat diperiksa : " + why);
      }
    }
  }

  void lookup(CheckHost& host, WhatsappLink link) {
    // Reported ahead of the early returns, so the host learns the count even when it is zero or
    // the lookup cannot run.
    host.DistinctRecipients(static_cast<int>(users_.size()));
    if (users_.empty()) return;
    std::string why;
    if (link == WhatsappLink::NotLinked) {
      why = "WhatsApp belum ditautkan";
    } else if (link == WhatsappLink::Offline) {
      why = "WhatsApp sedang tidak tersambung";
    } else if (!deps_.lookupDevices) {
      why = "pencarian nomor tidak tersedia";
    }
    if (!why.empty()) {
      host.LookupFailed(why);
      markUnchecked(host, 0, why);
      return;
    }
    const std::size_t n = users_.size();
    // A chunk of 0 means one query for all users; it also keeps the loop step above zero. With
    // 2500 users and a chunk of 1000 the queries cover 0 to 999, 1000 to 1999 and 2000 to 2499.
    const std::size_t chunk = deps_.lookupChunk == 0 ? n : deps_.lookupChunk;
    host.Progress({"whatsapp", 0, static_cast<int>(n)});
    for (std::size_t from = 0; from < n; from += chunk) {
      if (host.Stopped()) {
        host.Stop();
        markUnchecked(host, from, "pemeriksaan dihentikan");
        return;
      }
      const std::size_t to = std::min(n, from + chunk);
      zindle::Result<std::vector<JID>> devices = zindle::Error("no answer");
      try {
        // An exception from the lookup becomes an ordinary error, so both kinds of failure take
        // the same path below and the rows still get marked.
        devices = deps_.lookupDevices(std::span<const JID>(users_).subspan(from, to - from));
      } catch (const std::exception& e) {
        devices = zindle::Error(e.what());
      }
      if (!devices) {
        // Nothing is known of these numbers or of the rest: none is claimed to be fine, and no
        // further query is spent on a connection that just failed.
        const std::string error = devices.error().Message();
        host.LookupFailed(error);
        markUnchecked(host, from, error);
        host.SheetProblem(
            fmt::format("Pemeriksaan nomor WhatsApp gagal : {} dari {} nomor belum dapat diperiksa ({})",
                        n - from, n, error));
        host.Progress({"whatsapp", static_cast<int>(from), static_cast<int>(n)});
        return;
      }
      std::unordered_set<std::string> withDevice;
      // One user may come back with several devices, or with none. Collecting the user parts in a
      // set makes the number and order of devices irrelevant: a user missing from it has no
      // device.
      for (const auto& d : *devices) withDevice.insert(d.User);
      for (std::size_t u = from; u < to; ++u) {
        if (withDevice.contains(users_[u].User)) continue;
        // One missing number is a problem on each row that uses it, not just on the first.
        for (auto i : rowsOfUser_[u]) {
          host.Row(i).problems.push_back(fmt::format("nomor {} tidak terdaftar di WhatsApp", users_[u].User));
        }
      }
      host.Progress({"whatsapp", static_cast<int>(to), static_cast<int>(n)});
    }
  }

  const WhatsappDeps& deps_;
  int rows_ = 0;
  // The distinct users to look up, in the order of their first row, and the rows of each.
  std::vector<JID> users_;
  std::vector<std::vector<std::size_t>> rowsOfUser_;
  std::unordered_map<std::string, std::size_t> userIndex_;
};

}  // namespace

// A ban, a ban reported as a connect failure, or a logout replaces the stored trouble. Any other
// event except Connected returns early and leaves it untouched.
void WhatsappStanding::Observe(const zindle::events::Event& e) {
  namespace ev = zindle::events;
  std::optional<Trouble> trouble;
  if (const auto* ban = e.As<ev::TemporaryBan>()) {
    trouble = Trouble{Trouble::Kind::Ban,
                      fmt::format("WhatsApp memblokir akun ini sementara (402, kode {})", ban->Code.Code)};
  } else if (const auto* failure = e.As<ev::ConnectFailure>()) {
    // Connect failures for other reasons say nothing about a ban, so an earlier trouble stays
    // stored.
    if (failure->Reason != zindle::ConnectFailureTempBanned) return;
    trouble = Trouble{Trouble::Kind::Ban, "WhatsApp memblokir akun ini sementara (402)"};
  } else if (const auto* out = e.As<ev::LoggedOut>()) {
    trouble = Trouble{Trouble::Kind::LoggedOut,
                      fmt::format("WhatsApp mengeluarkan perangkat ini ({})", out->Reason.Code)};
  } else if (e.As<ev::Connected>() == nullptr) {
    return;
  }
  std::lock_guard lock(mu_);
  // Connected arrives here with an empty value, and that is what clears an earlier ban or logout.
  trouble_ = std::move(trouble);
}

zindle::Error WhatsappStanding::Explain(zindle::Error err) const {
  std::optional<Trouble> trouble;
  {
    // Copied under the lock, so the error is built without holding up Observe.
    std::lock_guard lock(mu_);
    trouble = trouble_;
  }
  if (!trouble) return err;
  // Taken before the call below, which moves err away: the order in which arguments are evaluated
  // is not fixed, so reading the message there could find a moved-from error.
  auto text = err.Message();
  return zindle::Error::WithCause(
      std::move(text), std::move(err),
      std::make_shared<ServiceTrouble>(trouble->kind, std::move(trouble->reason)));
}

WhatsappChannel::WhatsappChannel(WhatsappDeps deps) : deps_(std::move(deps)) {}

std::span<const std::string_view> WhatsappChannel::Types() const { return kTypes; }

bool WhatsappChannel::ManyRecipients(std::string_view type) const { return type == kGroupType; }

std::string WhatsappChannel::NewID() const {
  // The caller gets the ID before sending and passes it back to Send as sendID.
  return deps_.newID ? deps_.newID() : zindle::types::GenerateMessageID();
}

zindle::Status WhatsappChannel::Send(const RowMessage& row, const SendContext&,
                                     const std::string& sendID) const {
  if (!deps_.send) return zindle::ErrNotLoggedIn;
  return deps_.send(row, sendID);
}

std::string WhatsappChannel::Failure(const zindle::Error& err) const {
  // These checks look for known errors first; whatever is not recognised is shown with its own
  // message.
  if (zindle::is(err, zindle::ErrRecipientNotOnWhatsApp)) return "nomor ini tidak terdaftar di WhatsApp";
  if (zindle::is(err, zindle::ErrNotLoggedIn)) {
    return "WhatsApp belum ditautkan, tautkan WhatsApp dengan memindai kode QR";
  }
  return err.Message();
}

std::optional<Trouble> WhatsappChannel::Classify(const zindle::Error& err) const {
  // The account's standing comes first: a send that failed during a ban is reported as the ban,
  // even if the error also carries a 429.
  if (const auto* t = err.As<ServiceTrouble>()) return Trouble{t->Kind(), t->Reason()};
  if (const auto* ack = err.As<zindle::AckError>(); ack != nullptr && ack->Code == 429) {
    return Trouble{Trouble::Kind::RateLimit, std::string(kRateLimited)};
  }
  if (const auto* iq = zindle::AsIQError(err); iq != nullptr && iq->Code == 429) {
    return Trouble{Trouble::Kind::RateLimit, std::string(kRateLimited)};
  }
  return std::nullopt;
}

// Redirects a row to the linked account's own number. Body and attachments stay as they were; only
// recipient and type change.
zindle::Result<RowMessage> WhatsappChannel::ToSelf(RowMessage row, const SendContext&) const {
  row.recipient = deps_.ownNumber ? deps_.ownNumber() : "";
  if (row.recipient.empty()) return zindle::Error("WhatsApp belum ditautkan");
  // The own number is a person, whatever the row was addressed to.
  row.type = std::string(kTypes.front());
  return row;
}

std::vector<AttachmentKind> WhatsappChannel::Attachments(const RowMessage& row) const {
  if (row.attachments.empty()) return {};
  const std::string mime = GetMimeType(row.attachments);
  std::string_view kind = "dokumen";
  switch (MediaKindOf(mime)) {
    case MediaKind::Image:
      kind = "foto";
      break;
    case MediaKind::Video:
      kind = "video";
      break;
    case MediaKind::Audio:
      kind = "audio";
      break;
    case MediaKind::Document:
      break;
  }
  return {{row.attachments, fmt::format("{} ({})", kind, mime)}};
}

std::unique_ptr<ChannelCheck> WhatsappChannel::NewCheck(const SendContext&) const {
  // The check refers to this channel's deps_, so it must be destroyed before the channel.
  return std::make_unique<WhatsappCheck>(deps_);
}

WhatsappLink ClientLinkState(zindle::Client* client) {
  if (!client) return WhatsappLink::NotLinked;
  auto device = client->Store();
  // A device without an ID has not been paired, so it counts as not linked whatever the connection
  // says.
  if (!device || !device->ID()) return WhatsappLink::NotLinked;
  return client->IsConnected() && client->IsLoggedIn() ? WhatsappLink::Ready : WhatsappLink::Offline;
}

DeviceLookup ClientDeviceLookup(std::function<zindle::Client*()> client) {
  // The client is fetched at each lookup instead of once, so a lookup never holds on to a pointer
  // from an earlier call.
  return [client = std::move(client)](std::span<const JID> users) -> zindle::Result<std::vector<JID>> {
    zindle::Client* cli = client ? client() : nullptr;
    if (!cli) return zindle::Error("no WhatsApp client");
    return cli->GetUserDevices(users);
  };
}

std::shared_ptr<WhatsappChannel> NewWhatsappChannel(const WhatsappStanding& standing) {
  WhatsappDeps deps;
  // The standing is captured by reference and read on each failed send, so it must outlive the
  // channel.
  deps.send = [&standing](const RowMessage& row, const std::string& id) -> zindle::Status {
    auto sent = SendWhatsapp(row.type, row.recipient, row.body, row.attachments, id);
    // Err is a status that tests true on success, so the negation here picks out the failed send.
    if (!sent.Err) return standing.Explain(sent.Err.error());
    return zindle::Ok();
  };
  deps.ownNumber = []() -> std::string {
    zindle::Client* cli = WhatsApp();
    auto device = cli ? cli->Store() : nullptr;
    // No client, no device and no ID all end in an empty string, which ToSelf reports as not
    // linked.
    auto id = device ? device->ID() : std::nullopt;
    return id ? id->User : std::string();
  };
  deps.lookupDevices = ClientDeviceLookup([] { return WhatsApp(); });
  deps.link = [] { return ClientLinkState(WhatsApp()); };
  return std::make_shared<WhatsappChannel>(std::move(deps));
}

}  // namespace quillmate
