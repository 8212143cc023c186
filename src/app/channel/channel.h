#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/channel/check.h"
#include "app/pacing/pacing.h"
#include "app/template/template.h"
#include "app/web/msg.h"
#include "zindle/base/error.h"

// How rows leave: one Channel per service (e-mail through Gmail, WhatsApp) and the registry that
// the run, the check before it, the pacing and the journal ask which channel a row's type names.
// A new service is a new Channel and one Add in the program's composition.
namespace quillmate {

// The five cells of a row as texts: type, recipient, subject, body, attachments.
struct RowMessage {
  std::string type;
  std::string recipient;
  std::string subject;
  std::string body;
  std::string attachments;
};

// A cell as a spreadsheet shows it: a text as it is, a whole number without a fraction ("12", not
// "12.0"), other numbers in their shortest exact form, truth values as "TRUE" and "FALSE", an
// empty cell (null) as "". Lists and objects, which no sheet delivers, as their JSON text.
std::string CellText(const Json& cell);
// The first five cells of a row; missing cells are empty texts, further cells are ignored.
RowMessage GetMessage(const std::vector<Json>& row);
// The cells a run reads and journals.
std::vector<Json> FirstFiveCells(const std::vector<Json>& cells);

// The service refusing the account for now: every further row of the channel would fail the same
// way, so a run stops instead.
struct Trouble {
  enum class Kind { RateLimit, Quota, Ban, LoggedOut };
  Kind kind;
  std::string reason;  // as the page shows it: "Gmail membatasi pengiriman (429)"
  bool operator==(const Trouble&) const = default;
};

// One file a row attaches, as the preview shows it: its path and how it goes ("image/png", "foto").
struct AttachmentKind {
  std::string path;
  std::string kind;
  bool operator==(const AttachmentKind&) const = default;
};

class Channel {
 public:
  virtual ~Channel() = default;

  // Its name where records, settings and the journal's counts speak of it: "email", "whatsapp".
  virtual std::string_view Name() const = 0;
  // How a sentence names it: "email", "WhatsApp".
  virtual std::string_view Label() const = 0;
  // The row types it sends, in lower case.
  virtual std::span<const std::string_view> Types() const = 0;
  // Whether the pacing's pause goes before each of its rows.
  virtual bool Paced() const = 0;
  virtual std::int64_t DailyLimit(const Pacing& pacing) const = 0;
  // The hours in which it may send; none: any hour.
  virtual const std::optional<SendWindow>& Window(const Pacing& pacing) const = 0;
  // Whether the recipients' devices say when they received and read what it sends.
  virtual bool Receipts() const = 0;
  // Whether a row of `type` (one of Types()) reaches many recipients at once, a group: its receipts
  // are counted by device.
  virtual bool ManyRecipients(std::string_view type) const = 0;
  // A row found still sending after an interruption may have left, and the service cannot tell:
  // the user decides. Otherwise it goes again under its first ID, which the receiver recognises.
  virtual bool UncertainAfterInterruption() const = 0;

  // Whether its body is HTML, so that a value filled into it is escaped.
  virtual bool HtmlBody() const { return false; }
  // The files `row` attaches, each with the kind it goes as; the kind is "" for a file that cannot
  // be read. Attachments are the channel's own: a channel that sends none names none.
  virtual std::vector<AttachmentKind> Attachments(const RowMessage&) const { return {}; }
  // A fresh identifier for a row, made once and used for every attempt.
  virtual std::string NewID() const = 0;
  // Sends one row (type in lower case, "\" already "/" in the attachments); the error of the
  // layer below when it failed.
  virtual zindle::Status Send(const RowMessage& row, const SendContext& session,
                              const std::string& sendID) const = 0;
  // The failure as the row's line says it: the failures a user can act on in the page's words.
  virtual std::string Failure(const zindle::Error& err) const = 0;
  // Whether `err` is the service pushing back on the account rather than a fault of this row.
  virtual std::optional<Trouble> Classify(const zindle::Error& err) const = 0;
  // The row addressed to the user's own account, for a test send; an error saying why it cannot be.
  virtual zindle::Result<RowMessage> ToSelf(RowMessage row, const SendContext& session) const = 0;
  // Its part of one check before a run, for the session as it stands.
  virtual std::unique_ptr<ChannelCheck> NewCheck(const SendContext& session) const = 0;
};

// The rows of one run (or check, or preview) filled from their cells under the sheet's headings:
// every distinct template text is read once, however many rows carry it.
class RowFiller {
 public:
  // `headings` as fetched with the rows; none when no row used placeholders.
  explicit RowFiller(const std::optional<HeadingRow>& headings);

  // `row` (as Channels::Normalize made it, of `channel`, null for a type no channel sends) with
  // the placeholders of its subject, body and attachments filled from `cells` (the whole row as
  // the sheet gave it). A row whose texts hold no "{{" comes back as it is. An error naming the
  // row (`position`, from 1), the field and the heading when it cannot be filled.
  zindle::Result<RowMessage> Fill(RowMessage row, const std::vector<Json>& cells, const Channel* channel,
                                  int position);
  // Headings that two columns share, one line each.
  const std::vector<std::string>& Warnings() const { return templates_.GetHeadings().Warnings(); }

 private:
  TemplateSet templates_;
  std::vector<std::string> texts_;  // the cells of the row being filled, reused
};

// The five cells a run sends and journals for `row`: the type, recipient and the filled texts.
std::vector<Json> FilledCells(const std::vector<Json>& cells, const RowMessage& filled);

class Channels {
 public:
  // Channels are asked in the order they were added. With `emptyType`, rows with an empty type
  // are the channel's (as its first type). No two channels may share a type.
  zindle::Status Add(std::shared_ptr<const Channel> channel, bool emptyType = false);

  // The channel of a row type (lower case); null for a type no channel sends.
  const Channel* Find(std::string_view type) const;
  const Channel* ByName(std::string_view name) const;
  const std::vector<std::shared_ptr<const Channel>>& All() const { return channels_; }
  // The sending hours of the channel whose rows wait for the pacing's pause (of the last such
  // channel, should there be several); none when no channel is paced or it has no hours.
  const std::optional<SendWindow>& PacedWindow(const Pacing& pacing) const;
  // The types of the channels with Receipts().
  std::vector<std::string> ReceiptTypes() const;
  // Every type, for messages: "email, whatsapp, whatsapp.group dan chat".
  std::string TypesText() const;
  // The row as it leaves: the type in lower case (the default type when empty), "\" as "/" in
  // the attachments.
  RowMessage Normalize(const std::vector<Json>& cells) const;

 private:
  std::vector<std::shared_ptr<const Channel>> channels_;
  std::string emptyType_;
};

}  // namespace quillmate
