// The registry of channels, and what each of the two product channels says of a row's failure:
// the line the user reads, and whether the service is pushing back on the account.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>

#include "app/channel/channel.h"
#include "app/google/email_channel.h"
#include "app/google/google.h"
#include "app/whatsapp/whatsapp_channel.h"
#include "zindle/client/api/errors.h"
#include "zindle/client/types/events.h"

namespace quillmate {
namespace {

// A channel of nothing but its types, for the registry's own rules.
class TypesOnly final : public Channel {
 public:
  TypesOnly(std::string_view name, std::vector<std::string_view> types)
      : name_(name), types_(std::move(types)) {}
  std::string_view Name() const override { return name_; }
  std::string_view Label() const override { return name_; }
  std::span<const std::string_view> Types() const override { return types_; }
  bool Paced() const override { return false; }
  std::int64_t DailyLimit(const Pacing&) const override { return 0; }
  // Returns a reference, so it must point into the caller's pacing and not at a local value.
  const std::optional<SendWindow>& Window(const Pacing& pacing) const override { return pacing.windowEmail; }
  // True for one name only, so that ReceiptTypes can be expected to list the types of that channel
  // and no others.
  bool Receipts() const override { return name_ == "whatsapp"; }
  bool ManyRecipients(std::string_view) const override { return false; }
  bool UncertainAfterInterruption() const override { return false; }
  std::string NewID() const override { return ""; }
  zindle::Status Send(const RowMessage&, const SendContext&, const std::string&) const override {
    return zindle::Ok();
  }
  std::string Failure(const zindle::Error& err) const override { return err.Message(); }
  std::optional<Trouble> Classify(const zindle::Error&) const override { return std::nullopt; }
  zindle::Result<RowMessage> ToSelf(RowMessage row, const SendContext&) const override { return row; }
  std::unique_ptr<ChannelCheck> NewCheck(const SendContext&) const override { return nullptr; }

 private:
  // Views, not copies: the name and the types must outlive the channel. The string literals passed
  // in this test do.
  std::string_view name_;
  std::vector<std::string_view> types_;
};

TEST(Channels, ATypeBelongsToOneChannelAndAnEmptyTypeToTheChosenOne) {
  Channels channels;
  ASSERT_TRUE(channels.Add(std::make_shared<TypesOnly>("email", std::vector<std::string_view>{"email"})));
  // The true passed to Add marks the channel that an empty type falls to; the Normalize cases
  // below rely on it.
  ASSERT_TRUE(
      channels.Add(std::make_shared<TypesOnly>(
                       "whatsapp", std::vector<std::string_view>{"whatsapp", "whatsapp.group", "chat"}),
                   true));
  // Kept in a variable so that Find can be compared by address: the registry must hand back the
  // very object it was given.
  auto sms = std::make_shared<TypesOnly>("sms", std::vector<std::string_view>{"sms"});
  ASSERT_TRUE(channels.Add(sms));
  // The name "chat2" is new and only the type "chat" is taken, so the refusal must come from the
  // type.
  EXPECT_FALSE(channels.Add(std::make_shared<TypesOnly>("chat2", std::vector<std::string_view>{"chat"})))
      << "a type sent by two channels";
  // A channel without types could never be found by a row's type, and Add must refuse it.
  EXPECT_FALSE(channels.Add(std::make_shared<TypesOnly>("none", std::vector<std::string_view>{})));

  EXPECT_EQ(channels.Find("chat")->Name(), "whatsapp");
  EXPECT_EQ(channels.Find("sms"), sms.get());
  EXPECT_EQ(channels.Find("Email"), nullptr) << "types are looked up as the run lowers them";
  // Find does not fall back to the chosen channel. The empty type is filled in by Normalize, so it
  // must run before the lookup.
  EXPECT_EQ(channels.Find(""), nullptr);
  EXPECT_EQ(channels.ByName("whatsapp"), channels.Find("whatsapp.group"));
  // Types are listed in the order of adding, with "dan" before the last. "chat" appears once,
  // which also shows that the refused channel left nothing behind.
  EXPECT_EQ(channels.TypesText(), "email, whatsapp, whatsapp.group, chat dan sms");
  EXPECT_EQ(channels.ReceiptTypes(), (std::vector<std::string>{"whatsapp", "whatsapp.group", "chat"}));

  // Cells go by position: the type is first and the attachments are fifth. A row may be shorter,
  // and a null type cell counts as empty. Normalize lowers the type and turns backslashes in the
  // attachments into slashes, so "C:\\surat\\a.pdf" in the source comes out as "C:/surat/a.pdf".
  const struct {
    std::vector<Json> cells;
    const char* type;
    const char* attachments;
  } cases[] = {
      {{"EMAIL", "a@b.c", "", "", "C:\\surat\\a.pdf"}, "email", "C:/surat/a.pdf"},
      {{"", "62811"}, "whatsapp", ""},
      {{nullptr, "62811"}, "whatsapp", ""},
      {{"WhatsApp.Group", "1203@g.us"}, "whatsapp.group", ""},
      {{" chat", "62811"}, " chat", ""},  // blanks stay: the check points them out
  };
  for (const auto& c : cases) {
    const auto row = channels.Normalize(c.cells);
    EXPECT_EQ(row.type, c.type);
    EXPECT_EQ(row.attachments, c.attachments);
  }
}

// A Gmail API answer as the Google client turns it into an error.
zindle::Error gmailError(long status, std::string_view body) {
  // Going through ParseApiAnswer gives the cases the error that a real answer would give. Use this
  // only with a status that it treats as a failure, because error() is read without a check.
  zindle::http::HttpResponse resp;
  resp.status = status;
  resp.contentType = "application/json; charset=UTF-8";
  resp.body = std::string(body);
  return google::ParseApiAnswer(resp).error();
}

// Doubled braces are fmt's escape for literal ones; {0} and {1} take the code and the reason. The
// domain and the status stay the same for every code, so a case such as 400, which expects no
// trouble, shows that those two fields alone do not decide.
std::string gmailBody(int code, std::string_view reason) {
  return fmt::format(R"({{"error":{{"code":{0},"message":"Limit","errors":[{{"domain":"usageLimits",)"
                     R"("reason":"{1}","message":"Limit"}}],"status":"RESOURCE_EXHAUSTED"}}}})",
                     code, reason);
}

TEST(Classify, OnlyTheServicesPushingBackStopsARun) {
  // Both channels are built with nothing behind them, as Classify has only the error to judge by.
  const EmailChannel email(nullptr);
  const WhatsappChannel whatsapp(WhatsappDeps{});
  // Holds an observed ban for the last case, where Explain adds it to a plain ErrNotConnected. The
  // case just above the logged-out one passes the same error without it and expects no trouble.
  WhatsappStanding banned;
  zindle::events::TemporaryBan ban;
  ban.Code = zindle::TempBanSentToTooManyPeople;
  banned.Observe(ban);
  using K = Trouble::Kind;

  // Each case asks one channel about one error; nullopt means that the run goes on. A Gmail 429 is
  // enough without a body, while a 403 needs one of the known reasons in full: "quotaExceededSoon"
  // does not count, nor does a reason that appears only in the message. Wrapping an error must not
  // hide its code, and a 429 from one service means nothing to the other channel.
  const struct {
    const char* name;
    zindle::Error err;
    // A reference because Channel is abstract; the two channels above must outlive the table.
    const Channel& channel;
    std::optional<Trouble> want;
  } cases[] = {
      {"gmail 429", gmailError(429, gmailBody(429, "rateLimitExceeded")), email,
       Trouble{K::RateLimit, "Gmail membatasi pengiriman (429)"}},
      {"gmail 429 without a body", gmailError(429, ""), email,
       Trouble{K::RateLimit, "Gmail membatasi pengiriman (429)"}},
      {"gmail 403 user rate", gmailError(403, gmailBody(403, "userRateLimitExceeded")), email,
       Trouble{K::RateLimit, "Gmail membatasi pengiriman (403 userRateLimitExceeded)"}},
      {"gmail 403 rate", gmailError(403, gmailBody(403, "rateLimitExceeded")), email,
       Trouble{K::RateLimit, "Gmail membatasi pengiriman (403 rateLimitExceeded)"}},
      {"gmail 403 daily", gmailError(403, gmailBody(403, "dailyLimitExceeded")), email,
       Trouble{K::Quota, "Gmail membatasi pengiriman (403 dailyLimitExceeded)"}},
      {"gmail 403 quota", gmailError(403, gmailBody(403, "quotaExceeded")), email,
       Trouble{K::Quota, "Gmail membatasi pengiriman (403 quotaExceeded)"}},
      {"gmail 403 wrapped", zindle::wrap(gmailError(403, gmailBody(403, "dailyLimitExceeded")), "send"),
       email, Trouble{K::Quota, "Gmail membatasi pengiriman (403 dailyLimitExceeded)"}},
      {"gmail 403 permissions", gmailError(403, gmailBody(403, "insufficientPermissions")), email,
       std::nullopt},
      {"gmail 403 a longer reason", gmailError(403, gmailBody(403, "quotaExceededSoon")), email,
       std::nullopt},
      {"gmail 403 whose message names a limit",
       gmailError(
           403,
           R"({"error":{"code":403,"message":"x, dailyLimitExceeded","errors":[{"reason":"forbidden"}]}})"),
       email, std::nullopt},
      {"gmail 403 not JSON", gmailError(403, "rateLimitExceeded"), email, std::nullopt},
      {"gmail 400", gmailError(400, gmailBody(400, "invalidArgument")), email, std::nullopt},
      {"gmail 500", gmailError(500, gmailBody(500, "backendError")), email, std::nullopt},
      {"gmail 429 on a WhatsApp row", gmailError(429, ""), whatsapp, std::nullopt},
      {"a file that cannot be read", zindle::Error("read x.pdf: no such file"), email, std::nullopt},
      {"ack 429", zindle::MakeAckError(429), whatsapp,
       Trouble{K::RateLimit, "WhatsApp membatasi pengiriman (429)"}},
      {"ack 429 wrapped", zindle::wrap(zindle::MakeAckError(429), "send"), whatsapp,
       Trouble{K::RateLimit, "WhatsApp membatasi pengiriman (429)"}},
      {"ack 479", zindle::MakeAckError(479), whatsapp, std::nullopt},
      {"ack 429 on an e-mail row", zindle::MakeAckError(429), email, std::nullopt},
      {"device list 429",
       zindle::wrap(zindle::MakeIQError(429, "rate-overlimit"), "failed to get device list"), whatsapp,
       Trouble{K::RateLimit, "WhatsApp membatasi pengiriman (429)"}},
      {"device list 404", zindle::wrap(zindle::ErrIQNotFound, "failed to get device list"), whatsapp,
       std::nullopt},
      {"not connected", zindle::ErrNotConnected, whatsapp, std::nullopt},
      // Never linked: every WhatsApp row fails, the e-mail rows still go.
      {"not logged in", zindle::ErrNotLoggedIn, whatsapp, std::nullopt},
      {"not connected after a ban", banned.Explain(zindle::ErrNotConnected), whatsapp,
       Trouble{K::Ban, "WhatsApp memblokir akun ini sementara (402, kode 101)"}},
  };
  for (const auto& c : cases) {
    // Puts the case's name into a failure report, since all cases share the one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.channel.Classify(c.err), c.want) << c.err.Message();
  }
  // The acknowledgement's code is matched as a value, and the error still says what it is.
  EXPECT_TRUE(is(zindle::MakeAckError(429), zindle::ErrServerReturnedError));
  EXPECT_EQ(zindle::MakeAckError(429).Message(), "server returned error 429");
}

// The client tells of a ban or a logout by an event; the sends after it only find the connection
// gone. Until the client connects again, their errors carry the standing, and keep their text and
// identity.
TEST(WhatsappStanding, EventsExplainTheFailuresThatFollow) {
  namespace ev = zindle::events;
  const WhatsappChannel channel(WhatsappDeps{});
  // One standing is carried through the whole test, so the order of the blocks matters: each
  // starts from what the events before it left.
  WhatsappStanding standing;
  // Takes an error through Explain and then Classify, and keeps only the text for the user.
  // nullopt means that no trouble was seen.
  auto reason = [&](const zindle::Error& err) -> std::optional<std::string> {
    auto t = channel.Classify(standing.Explain(err));
    return t ? std::optional(t->reason) : std::nullopt;
  };
  EXPECT_EQ(reason(zindle::ErrNotConnected), std::nullopt);
  // Before any event there is nothing to add, so Explain must give back an error that counts as
  // the same one.
  EXPECT_TRUE(standing.Explain(zindle::ErrNotConnected).SameAs(zindle::ErrNotConnected));

  ev::ConnectFailure unavailable;
  // A failed connection is not in itself a verdict on the account: with this reason the standing
  // stays empty, and the error that follows is not explained as a ban.
  unavailable.Reason = zindle::ConnectFailureServiceUnavailable;
  standing.Observe(unavailable);
  EXPECT_EQ(reason(zindle::ErrNotConnected), std::nullopt);

  ev::ConnectFailure tempBanned;
  tempBanned.Reason = zindle::ConnectFailureTempBanned;
  standing.Observe(tempBanned);
  // A ConnectFailure brings no ban code, so the text ends at "(402)". The TemporaryBan event in
  // the Classify test adds "kode 101".
  EXPECT_EQ(reason(zindle::ErrNotConnected), "WhatsApp memblokir akun ini sementara (402)");
  auto explained = standing.Explain(zindle::ErrNotConnected);
  EXPECT_EQ(explained.Message(), zindle::ErrNotConnected.Message());
  // Code that matches on ErrNotConnected must still recognize the error once the standing has been
  // attached to it.
  EXPECT_TRUE(is(explained, zindle::ErrNotConnected));

  // Empties the standing, so the logout below is not mixed up with the ban.
  standing.Observe(ev::Connected{});
  EXPECT_EQ(reason(zindle::ErrNotConnected), std::nullopt);

  ev::LoggedOut out;
  out.Reason = zindle::ConnectFailureLoggedOut;
  standing.Observe(out);
  // The same ErrNotLoggedIn gives no trouble in the Classify test. The observed logout makes the
  // difference between a device that was put out and one that was never linked.
  EXPECT_EQ(channel.Classify(standing.Explain(zindle::ErrNotLoggedIn)),
            (Trouble{Trouble::Kind::LoggedOut, "WhatsApp mengeluarkan perangkat ini (401)"}));
  standing.Observe(ev::Disconnected{});
  // Disconnected says nothing new about the account, so the logout must survive it. It also
  // explains ErrNotConnected, not just ErrNotLoggedIn.
  EXPECT_EQ(reason(zindle::ErrNotConnected), "WhatsApp mengeluarkan perangkat ini (401)");
}

// A test send goes to the user's own address; without one, the reason is the page's.
TEST(ToSelf, TheOwnAddressOrWhyThereIsNone) {
  const EmailChannel email(nullptr);
  // The e-mail channel takes the user's own address from this context; a default SendContext has
  // none and stands for a user who has not signed in.
  const SendContext signedIn{Token{"a", "Bearer", "r", ""}, Gmail{"1", "Ani", "ani@example.com"}};
  RowMessage row{"email", "budi@example.com", "S", "B", ""};
  EXPECT_EQ(email.ToSelf(row, signedIn).value().recipient, "ani@example.com");
  EXPECT_EQ(email.ToSelf(row, SendContext{}).error().Message(), "belum masuk ke akun Google");

  std::string own;
  WhatsappDeps deps;
  // Captures own by reference, so the assignment further down changes what the finished channel
  // sees. The number must therefore be asked for on each call and not kept from construction.
  deps.ownNumber = [&own] { return own; };
  const WhatsappChannel whatsapp(deps);
  RowMessage group{"whatsapp.group", "1203@g.us", "", "Halo", ""};
  // own is still empty here, which the channel must read as not linked.
  EXPECT_EQ(whatsapp.ToSelf(group, {}).error().Message(), "WhatsApp belum ditautkan");
  own = "6281234567890";
  const auto self = whatsapp.ToSelf(group, {}).value();
  EXPECT_EQ(self.recipient, "6281234567890");
  EXPECT_EQ(self.type, "whatsapp") << "the own number is a person, whatever the row was addressed to";

  // An e-mail row before signing in is not tried, and says what to do.
  EXPECT_EQ(email.Failure(email.Send(row, SendContext{}, "").error()),
            "Belum masuk ke akun Google, masuk dengan Google dulu");
  EXPECT_EQ(whatsapp.Failure(zindle::ErrRecipientNotOnWhatsApp), "nomor ini tidak terdaftar di WhatsApp");
}

}  // namespace
}  // namespace quillmate
