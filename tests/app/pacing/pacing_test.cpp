/*
 * Exercises the settings that space out a sending run: reading and storing them, the pause before
 * a row, the daily limit and the hours of the week in which rows may go. The settings tests pass
 * JSON through ApplyPacing, SavePacing and LoadPacing and compare whole Pacing values. The Pacer
 * tests replace its random source with a plain function, which makes the pauses exact. Times of
 * day are local, so the window tests run in a fixture that sets TZ first and builds its time
 * points afterwards. The expected messages are the Indonesian texts shown to the user, so a change
 * of wording has to be made here as well.
 */
#include "app/pacing/pacing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "app/db.h"

namespace quillmate {
namespace {

// The arguments go by position, and the two limits share one type: swapping WhatsApp and email
// would still compile. Both sending windows keep their default, which is null.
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
  // Comparing parsed JSON ignores key order but not the set of keys, so a setting added to Pacing
  // fails here until its default is listed.
  EXPECT_EQ(Pacing{}.ToJson(),
            Json::parse(R"({"pause_seconds":3.0,"jitter_seconds":0.0,"daily_limit_whatsapp":0,
                                              "daily_limit_email":0,"stop_on_trouble":true,
                                              "window_whatsapp":null,"window_email":null})"));
  // With a jitter of 0 the draw has no weight: 3 + 0.7 * 0 = 3 seconds.
  EXPECT_EQ(PauseFor(Pacing{}, 0.7), std::chrono::seconds(3));
}

// A page's object over the settings in force: only the keys it holds change, and one bad key
// refuses the whole object with the reason.
TEST(Pacing, ChangesAreCheckedKeyByKey) {
  // The four numbers differ from the defaults, so a missing key that fell back to its default
  // instead of keeping the value in force would show up.
  const Pacing base = pacing(5, 1, 10, 20, true);
  const char* pause = "Pengaturan tidak disimpan : jeda harus angka 0 sampai 3600 detik";
  const char* jitter = "Pengaturan tidak disimpan : jeda acak harus angka 0 sampai 3600 detik";
  const char* waLimit =
      "Pengaturan tidak disimpan : batas harian WhatsApp harus bilangan bulat 0 sampai 100000 (0 = tanpa "
      "batas)";
  const char* mailLimit =
      "Pengaturan tidak disimpan : batas harian email harus bilangan bulat 0 sampai 100000 (0 = tanpa batas)";
  const char* flag = "Pengaturan tidak disimpan : berhenti otomatis harus true atau false";
  const std::string waWindow =
      R"(Pengaturan tidak disimpan : jam kirim WhatsApp harus null atau {"days": hari 1 (Senin) sampai 7 )"
      R"((Minggu), "from" dan "to": jam seperti "08:00"})";
  const std::string mailWindow =
      R"(Pengaturan tidak disimpan : jam kirim email harus null atau {"days": hari 1 (Senin) sampai 7 )"
      R"((Minggu), "from" dan "to": jam seperti "08:00"})";
  // Copies the base, so a case that sets a window also checks that the other settings stay as they
  // were.
  auto windowed = [&](std::uint8_t days, int from, int to) {
    Pacing p = base;
    p.windowWhatsapp = SendWindow{days, from, to};
    return p;
  };
  // A case with a wanted value leaves its error text unused; nullopt means refused, and then the
  // text must match exactly. Limits are judged by value: 50.0 passes as 50, 2.5 does not, and
  // 18446744073709551615, too large for a signed 64-bit integer, must be refused rather than wrap
  // round to -1. Days may repeat: [7,5,5] sets bits 0 and 5. A window may end before it starts:
  // "22:30" to "02:00" is kept as minutes 1350 and 120. An unknown key is quoted in the message
  // with its HTML characters escaped.
  const struct {
    const char* changes;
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
      // Monday to Saturday: bits 1 to 6; Sunday, day 7 on the page, is bit 0.
      {R"({"window_whatsapp":{"days":[1,2,3,4,5,6],"from":"08:00","to":"20:00"}})",
       windowed(0b1111110, 8 * 60, 20 * 60), ""},
      {R"({"window_whatsapp":{"days":[7,5,5],"from":"22:30","to":"02:00"}})",
       windowed(0b0100001, 22 * 60 + 30, 2 * 60), ""},
      {R"({"window_whatsapp":null})", base, ""},
      {R"({"window_whatsapp":{"days":[],"from":"08:00","to":"20:00"}})", std::nullopt, waWindow},
      {R"({"window_whatsapp":{"days":[0],"from":"08:00","to":"20:00"}})", std::nullopt, waWindow},
      {R"({"window_whatsapp":{"days":[8],"from":"08:00","to":"20:00"}})", std::nullopt, waWindow},
      {R"({"window_whatsapp":{"days":["1"],"from":"08:00","to":"20:00"}})", std::nullopt, waWindow},
      {R"({"window_whatsapp":{"days":[1],"from":"8:00","to":"20:00"}})", std::nullopt, waWindow},
      {R"({"window_whatsapp":{"days":[1],"from":"08:00","to":"24:00"}})", std::nullopt, waWindow},
      {R"({"window_whatsapp":{"days":[1],"from":"08:60","to":"20:00"}})", std::nullopt, waWindow},
      {R"({"window_whatsapp":{"days":[1],"from":"08:00"}})", std::nullopt, waWindow},
      {R"({"window_whatsapp":{"days":[1],"from":"08:00","to":"20:00","tz":"UTC"}})", std::nullopt, waWindow},
      {R"({"window_email":"08:00-20:00"})", std::nullopt, mailWindow},
      // A good key before a bad one is not applied either.
      {R"({"pause_seconds":1,"pause":5})", std::nullopt,
       R"(Pengaturan tidak disimpan : pengaturan "pause" tidak dikenal)"},
      {R"({"<b>":1})", std::nullopt, R"(Pengaturan tidak disimpan : pengaturan "&lt;b&gt;" tidak dikenal)"},
      {"[]", std::nullopt, "Pengaturan tidak disimpan : pengaturan harus berupa objek"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    auto got = ApplyPacing(base, Json::parse(c.changes));
    // It has to be an ASSERT: the lines below read the value or the error, and the wrong one would
    // not be there.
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
  // An in-memory database starts empty, without the table the settings are kept in, so the
  // migration has to come before the first read or write.
  auto db = zindle::sqlite::DB::Open(":memory:").value();
  ASSERT_TRUE(MigrateDataTable(*db));
  // Having nothing stored is normal and gives no warning, unlike a stored empty text, which is
  // among the broken cases below.
  auto nothing = LoadPacing(*db);
  EXPECT_EQ(nothing.pacing, Pacing{});
  EXPECT_EQ(nothing.warning, "");

  Pacing mine = pacing(1.5, 2, 50, 0, false);
  // Monday to Friday are bits 1 to 5, and 17:30 is minute 1050. The email window is used here
  // because the cases above set the WhatsApp one.
  mine.windowEmail = SendWindow{0b0111110, 9 * 60, 17 * 60 + 30};
  ASSERT_TRUE(SavePacing(*db, mine));
  auto back = LoadPacing(*db);
  EXPECT_EQ(back.pacing, mine);
  EXPECT_EQ(back.warning, "");

  // The warnings are beginnings, not whole texts. The 70 nested arrays are well-formed JSON and
  // fail for their depth alone.
  const struct {
    std::string stored;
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
    // Writes the raw text under the settings' key, past SavePacing, as a hand edit would; it
    // replaces the text of the case before.
    ASSERT_TRUE(SetData(*db, kPacingKey, b.stored));
    auto got = LoadPacing(*db);
    EXPECT_EQ(got.pacing, Pacing{});
    EXPECT_TRUE(got.warning.starts_with(b.warning)) << got.warning;
  }

  // A store that cannot be read at all is no reason to refuse a run either.
  auto bare = zindle::sqlite::DB::Open(":memory:").value();
  // This database was not migrated, so the read itself fails. That gives a different warning from
  // a damaged value, but the same defaults.
  auto unread = LoadPacing(*bare);
  EXPECT_EQ(unread.pacing, Pacing{});
  EXPECT_TRUE(unread.warning.starts_with("Pengaturan pengiriman tidak dapat dibaca")) << unread.warning;
}

TEST(Pacing, JitterSpansItsWholeRange) {
  // The pause is the fixed part plus the draw times the jitter: 2 + 0.25 * 4 = 3, and a draw of 1
  // gives the upper end, 6.
  const Pacing p = pacing(2, 4, 0, 0, true);
  EXPECT_EQ(PauseFor(p, 0), std::chrono::seconds(2));
  EXPECT_EQ(PauseFor(p, 0.25), std::chrono::seconds(3));
  EXPECT_EQ(PauseFor(p, 1), std::chrono::seconds(6));
  // Fractions of a second must survive the conversion: 0.001 is one millisecond, not zero.
  EXPECT_EQ(PauseFor(pacing(0.001, 0, 0, 0, true), 0.5), std::chrono::milliseconds(1));
}

// The estimate of the time a run has left rests on it: the middle of the range a pause is drawn
// from, whatever the jitter.
TEST(Pacing, MeanPauseIsTheMiddleOfThePauseRange) {
  // The mean is the pause plus half the jitter, for example 2 + 4 / 2 = 4 and 3600 + 3600 / 2 =
  // 5400.
  const struct {
    Pacing pacing;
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
    EXPECT_DOUBLE_EQ(Pacer(c.pacing).MeanPauseSeconds(), c.mean);
    // Works out the middle a second time from the two ends PauseFor gives, so the estimate and the
    // real pauses cannot drift apart. The small tolerance is for rounding in the durations.
    const std::chrono::duration<double> low = PauseFor(c.pacing, 0), high = PauseFor(c.pacing, 1);
    EXPECT_NEAR(Pacer(c.pacing).MeanPauseSeconds(), (low.count() + high.count()) / 2, 1e-9);
  }
}

// The run asks the Pacer row by row: the pause before a paced row only, the daily limit, and the
// estimate the check shows.
TEST(Pacer, PausesOnlyPacedRowsAndHoldsAtTheDailyLimit) {
  double unit = 0.5;
  // The source captures `unit` by reference, so changing the variable changes the next draw: 2 +
  // 0.5 * 4 = 4 seconds now, 2 + 1 * 4 = 6 later.
  Pacer pacer(pacing(2, 4, 0, 0, true), [&unit] { return unit; });
  EXPECT_EQ(pacer.PauseBefore(false), std::chrono::nanoseconds::zero());
  EXPECT_EQ(pacer.PauseBefore(true), std::chrono::seconds(4));
  unit = 1;
  EXPECT_EQ(pacer.PauseBefore(true), std::chrono::seconds(6));
  // The mean does not depend on the draw: `unit` is still 1 here, yet the answer is 4 and not 6.
  EXPECT_DOUBLE_EQ(pacer.MeanPauseSeconds(), 4);
  // 500 rows at a mean of 4 seconds make 2000. Without a window the start time has no effect, so
  // an empty one will do.
  EXPECT_DOUBLE_EQ(Pacer::EstimateSeconds(500, pacer.MeanPauseSeconds(), std::nullopt, {}), 2000);
  EXPECT_DOUBLE_EQ(Pacer::EstimateSeconds(0, pacer.MeanPauseSeconds(), std::nullopt, {}), 0);

  // The hold begins when the count reaches the limit: 49 of 50 may go on, 50 may not. A count
  // already past it, such as 80, holds too, and the text names the limit rather than the count.
  const struct {
    std::int64_t limit, sent;
    std::optional<std::string> want;
  } cases[] = {
      {0, 1000000, std::nullopt},  // no limit
      {50, 49, std::nullopt},
      {50, 50, "batas harian WhatsApp 50 pesan tercapai"},
      {50, 80, "batas harian WhatsApp 50 pesan tercapai"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pacer.Hold(c.limit, c.sent, "WhatsApp"), c.want) << c.limit << " " << c.sent;
  }
  // Without jitter the random part is not drawn at all.
  Pacer fixed(pacing(3, 0, 0, 0, true), [] { return std::nan(""); });
  // NaN times a jitter of 0 is still NaN, so a pause that used the draw could not come out as
  // exactly 3 seconds.
  EXPECT_EQ(fixed.PauseBefore(true), std::chrono::seconds(3));
}

// The sending hours are local time: these tests set the zone themselves, as a POSIX rule that needs
// no zone files, and put the machine's back afterwards.
class SendWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset TZ is told apart from an empty one, because they mean different things when put
    // back.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX writes offsets with the sign reversed: "WIB-7" is seven hours ahead of UTC.
    Zone("WIB-7");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // Setting an empty TZ instead would select UTC, not the machine's own zone.
      unsetenv("TZ");
    }
    tzset();
  }
  // The tzset call makes the C library take up the new rule at once; the reentrant local time
  // functions are not required to reread TZ themselves.
  static void Zone(const char* rule) {
    setenv("TZ", rule, 1);
    tzset();
  }
  // Reads the date in the zone in force at the moment of the call, so Zone has to come first. The
  // year is fixed at 2026, as the tests rely on its weekdays.
  static std::chrono::system_clock::time_point At(int month, int day, int hour, int minute = 0) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // Minus one lets mktime work out whether summer time applies on that date, which the March
    // change of clocks below needs.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  std::optional<std::string> saved_;
};

// Whether a row may go at a time, until when it waits, and what the page is told meanwhile. In
// March 2026 the 10th is a Tuesday.
TEST_F(SendWindowTest, RowsGoInsideTheHoursAndWaitForTheNextOpening) {
  using std::nullopt;
  const SendWindow weekdays{0b1111110, 8 * 60, 20 * 60};  // Monday to Saturday, 08:00 to 20:00
  const SendWindow fridayNight{1 << 5, 22 * 60, 2 * 60};  // Friday 22:00 to Saturday 02:00
  // Equal start and end times mean a full day, not an empty window: it runs from midnight to the
  // next midnight.
  const SendWindow monday{1 << 1, 0, 0};                  // all of Monday
  // In these cases exactly one of `opens` and `closes` is set: outside the hours a row waits for
  // an opening, inside them there is a closing ahead. The opening minute belongs to the window and
  // the closing minute does not. A window past midnight belongs to the day it opened on, so
  // Saturday 01:30 is inside although only Friday's bit is set. The text gives the hour alone for
  // today, "besok" for tomorrow, and a weekday's name beyond that.
  const struct {
    const char* name;
    SendWindow window;
    std::chrono::system_clock::time_point now;
    std::optional<std::chrono::system_clock::time_point> opens, closes;
    const char* waiting;
  } cases[] = {
      {"before the hours", weekdays, At(3, 10, 7, 59), At(3, 10, 8), nullopt,
       "menunggu jam kirim, lanjut pukul 08:00"},
      {"at the opening", weekdays, At(3, 10, 8), nullopt, At(3, 10, 20), ""},
      {"the last minute", weekdays, At(3, 10, 19, 59), nullopt, At(3, 10, 20), ""},
      {"at the closing", weekdays, At(3, 10, 20), At(3, 11, 8), nullopt,
       "menunggu jam kirim, lanjut besok pukul 08:00"},
      {"Saturday evening waits for Monday", weekdays, At(3, 14, 20), At(3, 16, 8), nullopt,
       "menunggu jam kirim, lanjut hari Senin pukul 08:00"},
      {"Sunday night", weekdays, At(3, 15, 23), At(3, 16, 8), nullopt,
       "menunggu jam kirim, lanjut besok pukul 08:00"},
      {"before a night's hours", fridayNight, At(3, 13, 21), At(3, 13, 22), nullopt,
       "menunggu jam kirim, lanjut pukul 22:00"},
      {"before midnight", fridayNight, At(3, 13, 23), nullopt, At(3, 14, 2), ""},
      {"after midnight, still the Friday's", fridayNight, At(3, 14, 1, 30), nullopt, At(3, 14, 2), ""},
      {"after a night's hours", fridayNight, At(3, 14, 2), At(3, 20, 22), nullopt,
       "menunggu jam kirim, lanjut hari Jumat pukul 22:00"},
      {"a whole day", monday, At(3, 16, 12), nullopt, At(3, 17, 0), ""},
      {"the day after it", monday, At(3, 17, 0), At(3, 23, 0), nullopt,
       "menunggu jam kirim, lanjut hari Senin pukul 00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowOpensAt(c.window, c.now), c.opens);
    EXPECT_EQ(WindowClosesAt(c.window, c.now), c.closes);
    // Inside the hours there is nothing to wait for, so the empty text of those cases is not
    // compared.
    if (c.opens) {
      EXPECT_EQ(WaitingForWindow(c.now, *c.opens), c.waiting);
    }
  }

  // Central Europe moves its clocks to summer time on 29 March 2026 at 02:00: from 21:00 the
  // evening before to 08:00 that morning is ten hours, and it is still "tomorrow".
  Zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const SendWindow daily{0x7F, 8 * 60, 20 * 60};
  const auto opens = WindowOpensAt(daily, At(3, 28, 21));
  ASSERT_TRUE(opens.has_value());
  // Eleven hours by the clock, less the one that is skipped. Adding a fixed eleven hours would
  // arrive at 09:00.
  EXPECT_EQ(*opens - At(3, 28, 21), std::chrono::hours(10));
  EXPECT_EQ(WaitingForWindow(At(3, 28, 21), *opens), "menunggu jam kirim, lanjut besok pukul 08:00");
}

// The check's estimate waits out the closed hours: a row whose turn comes before the closing
// goes, with its pause.
TEST_F(SendWindowTest, TheEstimateWaitsOutTheClosedHours) {
  const std::optional<SendWindow> daily = SendWindow{0x7F, 8 * 60, 20 * 60};
  const std::optional<SendWindow> always;
  // The estimate walks the rows through the windows. From 19:30 with one-hour pauses, the first
  // row's turn comes before 20:00, so it goes and its pause runs to 20:30. The second waits until
  // 08:00, 12.5 hours after the start, and its own pause makes 13.5. Rows without a pause still
  // wait for the opening; zero rows wait for nothing.
  const struct {
    const char* name;
    std::int64_t rows;
    double pause;
    // A reference to one of the two locals above, which therefore have to outlive the table.
    const std::optional<SendWindow>& window;
    std::chrono::system_clock::time_point start;
    std::chrono::seconds want;
  } cases[] = {
      {"no hours", 15, 3600, always, At(3, 10, 7), std::chrono::hours(15)},
      // An hour's wait, twelve rows to 20:00, the last three from 08:00 the next day.
      {"over two days", 15, 3600, daily, At(3, 10, 7), std::chrono::hours(28)},
      {"the last row before the closing", 2, 3600, daily, At(3, 10, 19, 30),
       std::chrono::minutes(13 * 60 + 30)},
      {"no pause", 100, 0, daily, At(3, 10, 7), std::chrono::hours(1)},
      {"no rows", 0, 3600, daily, At(3, 10, 7), std::chrono::seconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(Pacer::EstimateSeconds(c.rows, c.pause, c.window, c.start),
                     static_cast<double>(c.want.count()));
  }
}

}  // namespace
}  // namespace quillmate
