/*
 * Checks how fast a run may send and when it has to stop. Settings go from JSON changes through
 * ApplyPacing into the database and back through LoadPacing, and PauseFor and MeanPauseSeconds
 * turn them into waiting times. The second half builds errors as the Gmail and WhatsApp clients
 * report them and asks TroubleReason whether they end the run. WhatsappStanding links events to
 * later failures: Observe records an event, and Explain adds what it recorded to a send error
 * before TroubleReason sees it.
 */
#include "app/run/pacing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/db.h"
#include "app/google/google.h"
#include "zindle/client/api/errors.h"
#include "zindle/client/types/events.h"

namespace quillmate {
namespace {

// Sets every field by position. The WhatsApp limit comes before the e-mail limit and both have the
// same type, so swapping them compiles without complaint.
Pacing pacing(double pause, double jitter, std::int64_t whatsapp, std::int64_t email, bool stop) {
  Pacing p;
  p.pauseSeconds = pause;
  p.jitterSeconds = jitter;
  p.dailyLimitWhatsapp = whatsapp;
  p.dailyLimitEmail = email;
  p.stopOnTrouble = stop;
  return p;
}

TEST(Pacing, DefaultsAreTheFixedPauseAndNoLimits) {
  EXPECT_EQ(Pacing{}.ToJson(),
            Json::parse(R"({"pause_seconds":3.0,"jitter_seconds":0.0,"daily_limit_whatsapp":0,
                                              "daily_limit_email":0,"stop_on_trouble":true})"));
  // With no jitter the random draw has no weight: 3 + 0.7 * 0 stays 3 seconds.
  EXPECT_EQ(PauseFor(Pacing{}, 0.7), std::chrono::seconds(3));
}

// A page's object over the settings in force: only the keys it holds change, and one bad key
// refuses the whole object with the reason.
TEST(Pacing, ChangesAreCheckedKeyByKey) {
  // The numbers all differ from the defaults, so a key that is left out and wrongly falls back to
  // its default instead of the base value is noticed.
  const Pacing base = pacing(5, 1, 10, 20, true);
  const char* pause = "Pengaturan tidak disimpan : jeda harus angka 0 sampai 3600 detik";
  const char* jitter = "Pengaturan tidak disimpan : jeda acak harus angka 0 sampai 3600 detik";
  const char* waLimit =
      "Pengaturan tidak disimpan : batas harian WhatsApp harus bilangan bulat 0 sampai 100000 (0 = tanpa "
      "batas)";
  const char* mailLimit =
      "Pengaturan tidak disimpan : batas harian email harus bilangan bulat 0 sampai 100000 (0 = tanpa batas)";
  const char* flag = "Pengaturan tidak disimpan : berhenti otomatis harus true atau false";
  const struct {
    const char* changes;
    // Empty means the changes must be refused, and then the error text below is compared in full.
    std::optional<Pacing> want;
    std::string error;
  } cases[] = {
      {"{}", base, ""},
      {R"({"pause_seconds":0,"jitter_seconds":2.5,"daily_limit_whatsapp":0,"daily_limit_email":100000,
           "stop_on_trouble":false})",
       pacing(0, 2.5, 0, 100000, false), ""},
      {R"({"pause_seconds":3600,"daily_limit_whatsapp":50.0})", pacing(3600, 1, 50, 20, true), ""},
      {R"({"jitter_seconds":0})", pacing(5, 0, 10, 20, true), ""},
      {R"({"pause_seconds":3600.5})", std::nullopt, pause},
      {R"({"pause_seconds":-1})", std::nullopt, pause},
      {R"({"pause_seconds":"5"})", std::nullopt, pause},
      {R"({"pause_seconds":null})", std::nullopt, pause},
      {R"({"jitter_seconds":1e9})", std::nullopt, jitter},
      {R"({"jitter_seconds":[1]})", std::nullopt, jitter},
      {R"({"daily_limit_whatsapp":2.5})", std::nullopt, waLimit},
      {R"({"daily_limit_whatsapp":-1})", std::nullopt, waLimit},
      {R"({"daily_limit_whatsapp":"50"})", std::nullopt, waLimit},
      {R"({"daily_limit_email":100001})", std::nullopt, mailLimit},
      {R"({"daily_limit_email":18446744073709551615})", std::nullopt, mailLimit},
      {R"({"daily_limit_email":true})", std::nullopt, mailLimit},
      {R"({"stop_on_trouble":"false"})", std::nullopt, flag},
      {R"({"stop_on_trouble":0})", std::nullopt, flag},
      // A good key before a bad one is not applied either.
      {R"({"pause_seconds":1,"pause":5})", std::nullopt,
       R"(Pengaturan tidak disimpan : pengaturan "pause" tidak dikenal)"},
      {R"({"<b>":1})", std::nullopt, R"(Pengaturan tidak disimpan : pengaturan "&lt;b&gt;" tidak dikenal)"},
      {"[]", std::nullopt, "Pengaturan tidak disimpan : pengaturan harus berupa objek"},
  };
  // The cases sit on the edges: a pause of 3600 passes and 3600.5 does not, and a limit of 50.0
  // counts as a whole number while 2.5 does not. 18446744073709551615 is 2^64 - 1, too big for the
  // signed field, and must be refused rather than wrapped to a negative number. An unknown key is
  // quoted back with its angle brackets escaped as HTML.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    auto got = ApplyPacing(base, Json::parse(c.changes));
    // Stops on a mismatch, so the branches below read a value or an error that is really there.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// What is stored comes back; what a hand edit broke gives the defaults and says why.
TEST(Pacing, StoredSettingsLoadAndBrokenOnesGiveTheDefaults) {
  // Lives in memory, so the test starts without stored settings and leaves nothing behind. The
  // migration creates the table that saving and loading need.
  auto db = zindle::sqlite::DB::Open(":memory:").value();
  ASSERT_TRUE(MigrateDataTable(*db));
  // Settings that were never saved give the defaults without a warning, which sets this case apart
  // from stored settings that are broken.
  auto nothing = LoadPacing(*db);
  EXPECT_EQ(nothing.pacing, Pacing{});
  EXPECT_EQ(nothing.warning, "");

  // Differs from the defaults in four fields, so getting the defaults back would not pass for a
  // successful load.
  const Pacing mine = pacing(1.5, 2, 50, 0, false);
  ASSERT_TRUE(SavePacing(*db, mine));
  auto back = LoadPacing(*db);
  EXPECT_EQ(back.pacing, mine);
  EXPECT_EQ(back.warning, "");

  const struct {
    std::string stored;
    // Only the beginning of the warning, because the JSON parser or the key check adds its own
    // details after it.
    const char* warning;
  } broken[] = {
      {"{not json",
       "Pengaturan pengiriman yang tersimpan rusak, dipakai pengaturan bawaan : "
       "[json.exception.parse_error.101]"},
      {R"({"pause_seconds":-5})",
       "Pengaturan pengiriman yang tersimpan rusak, dipakai pengaturan bawaan : "
       "Pengaturan tidak disimpan : jeda harus angka"},
      {"[1,2]",
       "Pengaturan pengiriman yang tersimpan rusak, dipakai pengaturan bawaan : "
       "Pengaturan tidak disimpan : pengaturan harus berupa objek"},
      {"", "Pengaturan pengiriman yang tersimpan rusak"},
      {std::string(70, '[') + std::string(70, ']'),
       "Pengaturan pengiriman yang tersimpan rusak, dipakai pengaturan bawaan : JSON nested too deeply"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.stored);
    // Writes the raw text under the key directly, since SavePacing takes a Pacing and could not
    // produce these texts. Each round replaces the text of the round before. The case with 70
    // nested brackets is well-formed JSON and is refused for its depth alone.
    ASSERT_TRUE(SetData(*db, kPacingKey, b.stored));
    auto got = LoadPacing(*db);
    EXPECT_EQ(got.pacing, Pacing{});
    EXPECT_TRUE(got.warning.starts_with(b.warning)) << got.warning;
  }

  // A store that cannot be read at all is no reason to refuse a run either.
  auto bare = zindle::sqlite::DB::Open(":memory:").value();
  // This database was never migrated, so the read itself fails. LoadPacing still returns usable
  // defaults and reports the problem in the warning, with a different text than for broken
  // settings.
  auto unread = LoadPacing(*bare);
  EXPECT_EQ(unread.pacing, Pacing{});
  EXPECT_TRUE(unread.warning.starts_with("Pengaturan pengiriman tidak dapat dibaca")) << unread.warning;
}

TEST(Pacing, JitterSpansItsWholeRange) {
  // The pause is the fixed part plus the draw times the jitter: 2 + 0.25 * 4 = 3 seconds, with 2
  // and 6 at the ends. Jitter therefore only lengthens a pause and never shortens it below the
  // setting.
  const Pacing p = pacing(2, 4, 0, 0, true);
  EXPECT_EQ(PauseFor(p, 0), std::chrono::seconds(2));
  EXPECT_EQ(PauseFor(p, 0.25), std::chrono::seconds(3));
  EXPECT_EQ(PauseFor(p, 1), std::chrono::seconds(6));
  // Fractions of a second must survive the conversion; cutting to whole seconds would turn this
  // pause into none.
  EXPECT_EQ(PauseFor(pacing(0.001, 0, 0, 0, true), 0.5), std::chrono::milliseconds(1));
}

// The estimate of the time a run has left rests on it: the middle of the range a pause is drawn
// from, whatever the jitter.
TEST(Pacing, MeanPauseIsTheMiddleOfThePauseRange) {
  const struct {
    Pacing pacing;
    // The fixed pause plus half the jitter: 2 + 4 / 2 = 4, and 3600 + 3600 / 2 = 5400.
    double mean;
  } cases[] = {
      {Pacing{}, 3},
      {pacing(2, 4, 0, 0, true), 4},
      {pacing(0, 0, 0, 0, true), 0},
      {pacing(0, 1.5, 0, 0, true), 0.75},
      {pacing(3600, 3600, 0, 0, true), 5400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pacing.ToJson().dump());
    EXPECT_DOUBLE_EQ(MeanPauseSeconds(c.pacing), c.mean);
    // Draws of 0 and 1 give the shortest and longest pause. Comparing their middle with
    // MeanPauseSeconds ties the two functions together, so changing the formula of one without the
    // other fails here. The small tolerance allows for rounding in the duration type.
    const std::chrono::duration<double> low = PauseFor(c.pacing, 0), high = PauseFor(c.pacing, 1);
    EXPECT_NEAR(MeanPauseSeconds(c.pacing), (low.count() + high.count()) / 2, 1e-9);
  }
}

// ---- Errors that stop a run --------------------------------------------------------------------

// A Gmail API answer as the Google client turns it into an error.
zindle::Error gmailError(long status, std::string_view body) {
  zindle::http::HttpResponse resp;
  resp.status = status;
  resp.contentType = "application/json; charset=UTF-8";
  resp.body = std::string(body);
  // Taking the error without a check relies on the answer being a failure, so pass an HTTP error
  // status, as the cases below do.
  return google::ParseApiAnswer(resp).error();
}

// Doubled braces are literal ones in a fmt format string; {0} becomes the code and {1} the reason.
// The reason lies inside the "errors" list, and it is what separates a 403 for a used-up quota
// from a 403 for missing permissions.
std::string gmailBody(int code, std::string_view reason) {
  return fmt::format(R"({{"error":{{"code":{0},"message":"Limit","errors":[{{"domain":"usageLimits",)"
                     R"("reason":"{1}","message":"Limit"}}],"status":"RESOURCE_EXHAUSTED"}}}})",
                     code, reason);
}

// The acknowledgement of a message the server refused, as the WhatsApp client reports it.
zindle::Error ackError(int code) {
  // The code appears in the message text, after the text of the general server error, which is
  // also attached as the cause. The 4290 case below makes sure that 429 is matched as a whole
  // number and not as the start of a longer one.
  return zindle::Error::WithCause(fmt::format("{} {}", zindle::ErrServerReturnedError.Message(), code),
                                  zindle::ErrServerReturnedError);
}

TEST(TroubleReason, OnlyTheServicesPushingBackStopsARun) {
  WhatsappStanding banned;
  // Prepared before the table because its last row needs an error that already carries the ban.
  // The ban's own code ends up in the reason as "kode 101".
  zindle::events::TemporaryBan ban;
  ban.Code = zindle::TempBanSentToTooManyPeople;
  banned.Observe(ban);

  const struct {
    const char* name;
    zindle::Error err;
    // The kind of row being sent. An error counts only for its own service: a Gmail 429 on a
    // WhatsApp row and an acknowledgement 429 on an e-mail row both let the run go on.
    // "whatsapp.group" and "chat" are treated as WhatsApp too.
    const char* channel;
    // The reason for stopping, or empty when the row merely fails and the run continues. Rate
    // limits and bans stop it; server errors, unreadable files and a missing connection do not.
    std::optional<std::string> want;
  } cases[] = {
      {"gmail 429", gmailError(429, gmailBody(429, "rateLimitExceeded")), "email",
       "Gmail membatasi pengiriman (429)"},
      {"gmail 429 without a body", gmailError(429, ""), "email", "Gmail membatasi pengiriman (429)"},
      {"gmail 403 user rate", gmailError(403, gmailBody(403, "userRateLimitExceeded")), "email",
       "Gmail membatasi pengiriman (403 userRateLimitExceeded)"},
      {"gmail 403 rate", gmailError(403, gmailBody(403, "rateLimitExceeded")), "email",
       "Gmail membatasi pengiriman (403 rateLimitExceeded)"},
      {"gmail 403 daily", gmailError(403, gmailBody(403, "dailyLimitExceeded")), "email",
       "Gmail membatasi pengiriman (403 dailyLimitExceeded)"},
      {"gmail 403 quota", gmailError(403, gmailBody(403, "quotaExceeded")), "email",
       "Gmail membatasi pengiriman (403 quotaExceeded)"},
      {"gmail 403 wrapped", zindle::wrap(gmailError(403, gmailBody(403, "dailyLimitExceeded")), "send"),
       "email", "Gmail membatasi pengiriman (403 dailyLimitExceeded)"},
      {"gmail 403 permissions", gmailError(403, gmailBody(403, "insufficientPermissions")), "email",
       std::nullopt},
      {"gmail 403 a longer reason", gmailError(403, gmailBody(403, "quotaExceededSoon")), "email",
       std::nullopt},
      {"gmail 403 not JSON", gmailError(403, "rateLimitExceeded"), "email", std::nullopt},
      {"gmail 400", gmailError(400, gmailBody(400, "invalidArgument")), "email", std::nullopt},
      {"gmail 500", gmailError(500, gmailBody(500, "backendError")), "email", std::nullopt},
      {"gmail 429 on a WhatsApp row", gmailError(429, ""), "whatsapp", std::nullopt},
      {"a file that cannot be read", zindle::Error("read x.pdf: no such file"), "email", std::nullopt},
      {"ack 429", ackError(429), "whatsapp", "WhatsApp membatasi pengiriman (429)"},
      {"ack 429 to a group", ackError(429), "whatsapp.group", "WhatsApp membatasi pengiriman (429)"},
      {"ack 429 wrapped", zindle::wrap(ackError(429), "send"), "chat", "WhatsApp membatasi pengiriman (429)"},
      {"ack 479", ackError(479), "whatsapp", std::nullopt},
      {"ack 4290", ackError(4290), "whatsapp", std::nullopt},
      {"ack 429 on an e-mail row", ackError(429), "email", std::nullopt},
      {"device list 429",
       zindle::wrap(zindle::MakeIQError(429, "rate-overlimit"), "failed to get device list"), "whatsapp",
       "WhatsApp membatasi pengiriman (429)"},
      {"device list 404", zindle::wrap(zindle::ErrIQNotFound, "failed to get device list"), "whatsapp",
       std::nullopt},
      {"not connected", zindle::ErrNotConnected, "whatsapp", std::nullopt},
      // Never linked: every WhatsApp row fails, the e-mail rows still go.
      {"not logged in", zindle::ErrNotLoggedIn, "whatsapp", std::nullopt},
      {"not connected after a ban", banned.Explain(zindle::ErrNotConnected), "whatsapp",
       "WhatsApp memblokir akun ini sementara (402, kode 101)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TroubleReason(c.err, c.channel), c.want) << c.err.Message();
  }
}

// The client tells of a ban or a logout by an event; the sends after it only find the connection
// gone. Until the client connects again, their errors carry the standing, and keep their text and
// identity.
TEST(WhatsappStanding, EventsExplainTheFailuresThatFollow) {
  namespace ev = zindle::events;
  WhatsappStanding standing;
  // Explains the same plain error anew at each call, so a changed answer can only come from the
  // events observed in between.
  auto reason = [&] { return TroubleReason(standing.Explain(zindle::ErrNotConnected), "whatsapp"); };
  EXPECT_EQ(reason(), std::nullopt);
  // With nothing observed yet, Explain gives back the very same error.
  EXPECT_TRUE(standing.Explain(zindle::ErrNotConnected).SameAs(zindle::ErrNotConnected));

  // An unavailable service is a connection failure but no judgement on the account, so it must
  // leave the standing as it was.
  ev::ConnectFailure unavailable;
  unavailable.Reason = zindle::ConnectFailureServiceUnavailable;
  standing.Observe(unavailable);
  EXPECT_EQ(reason(), std::nullopt);

  // The ban can also arrive as a failed connection. That event has no ban code set here, so the
  // reason says 402 alone, unlike the TemporaryBan case in the table above.
  ev::ConnectFailure tempBanned;
  tempBanned.Reason = zindle::ConnectFailureTempBanned;
  standing.Observe(tempBanned);
  EXPECT_EQ(reason(), "WhatsApp memblokir akun ini sementara (402)");
  auto explained = standing.Explain(zindle::ErrNotConnected);
  EXPECT_EQ(explained.Message(), zindle::ErrNotConnected.Message());
  // Code that looks for the original error with is() still finds it after the standing has been
  // added.
  EXPECT_TRUE(is(explained, zindle::ErrNotConnected));

  // A new connection proves that the ban is over, so the standing is cleared and the same failure
  // no longer stops a run.
  standing.Observe(ev::Connected{});
  EXPECT_EQ(reason(), std::nullopt);

  ev::LoggedOut out;
  out.Reason = zindle::ConnectFailureLoggedOut;
  standing.Observe(out);
  // On its own ErrNotLoggedIn does not stop a run, as the table above shows; the observed logout
  // is what makes it a reason.
  EXPECT_EQ(TroubleReason(standing.Explain(zindle::ErrNotLoggedIn), "whatsapp"),
            "WhatsApp mengeluarkan perangkat ini (401)");
  // A plain disconnect follows a logout and must not erase it, or the sends after it would look
  // like ordinary connection failures.
  standing.Observe(ev::Disconnected{});
  EXPECT_EQ(reason(), "WhatsApp mengeluarkan perangkat ini (401)");
}

}  // namespace
}  // namespace quillmate
