#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/channel/channel.h"

// E-mail rows: sent through Gmail as the signed-in Google identity.
namespace quillmate {

class GoogleAccount;

// Whether e-mail rows can leave: a token to use or renew, and the identity they go out as.
// Signing out leaves an empty token and identity behind, not none.
bool SignedInToGoogle(const std::optional<Token>& token, const std::optional<Gmail>& identity);

// An e-mail address a sane sender accepts: one "@", a non-empty local part, a domain with a dot
// and no empty label, no blanks or control characters. Blanks around it are not taken off here.
bool ValidEmailAddress(std::string_view address);

// A row sent before the user signed in to Google: nothing was tried.
inline const zindle::Error ErrGoogleSignedOut{"not signed in to Google"};

// One e-mail row from `sender` with the session's token; the Gmail layer's error when it failed.
using EmailSender = std::function<zindle::Status(const RowMessage& row, const std::optional<Token>& token,
                                                 const Gmail& sender, const std::string& messageID)>;

class EmailChannel final : public Channel {
 public:
  // `newID` replaces the random Message-IDs (tests).
  explicit EmailChannel(EmailSender send, std::function<std::string()> newID = {});

  std::string_view Name() const override { return "email"; }
  std::string_view Label() const override { return "email"; }
  std::span<const std::string_view> Types() const override;
  bool Paced() const override { return false; }
  std::int64_t DailyLimit(const Pacing& pacing) const override { return pacing.dailyLimitEmail; }
  const std::optional<SendWindow>& Window(const Pacing& pacing) const override { return pacing.windowEmail; }
  // Gmail cannot tell whether a message left before the interruption.
  bool Receipts() const override { return false; }
  bool ManyRecipients(std::string_view) const override { return false; }
  bool UncertainAfterInterruption() const override { return true; }
  bool HtmlBody() const override { return true; }
  // Each comma-separated path, with the type Gmail is told (read from the file's first bytes).
  std::vector<AttachmentKind> Attachments(const RowMessage& row) const override;

  // A Message-ID of our own: random, so no two rows (or programs) share one.
  std::string NewID() const override;
  zindle::Status Send(const RowMessage& row, const SendContext& session,
                      const std::string& sendID) const override;
  std::string Failure(const zindle::Error& err) const override;
  // Gmail's 429, and its 403s that are a limit rather than a refusal of this message.
  std::optional<Trouble> Classify(const zindle::Error& err) const override;
  zindle::Result<RowMessage> ToSelf(RowMessage row, const SendContext& session) const override;
  std::unique_ptr<ChannelCheck> NewCheck(const SendContext& session) const override;

 private:
  EmailSender send_;
  std::function<std::string()> newID_;
};

// The channel sending through `google`'s Gmail client.
std::shared_ptr<EmailChannel> NewEmailChannel(const GoogleAccount& google);

}  // namespace quillmate
