#include "app/pacing/pacing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "app/db.h"

namespace quillmate {
namespace {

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
  EXPECT_EQ(PauseFor(Pacing{}, 0.7), std::chrono::seconds(3));
}

// A page's object over the settings in force: only the keys it holds change, and one bad key
// refuses the whole object with the reason.
TEST(Pacing, ChangesAreCheckedKeyByKey) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    auto got = ApplyPacing(base, Json::parse(c.changes));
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
  auto db = zindle::sqlite::DB::Open(":memory:").value();
  ASSERT_TRUE(MigrateDataTable(*db));
  auto nothing = LoadPacing(*db);
  EXPECT_EQ(nothing.pacing, Pacing{});
  EXPECT_EQ(nothing.warning, "");

  const Pacing mine = pacing(1.5, 2, 50, 0, false);
  ASSERT_TRUE(SavePacing(*db, mine));
  auto back = LoadPacing(*db);
  EXPECT_EQ(back.pacing, mine);
  EXPECT_EQ(back.warning, "");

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
    ASSERT_TRUE(SetData(*db, kPacingKey, b.stored));
    auto got = LoadPacing(*db);
    EXPECT_EQ(got.pacing, Pacing{});
    EXPECT_TRUE(got.warning.starts_with(b.warning)) << got.warning;
  }

  // A store that cannot be read at all is no reason to refuse a run either.
  auto bare = zindle::sqlite::DB::Open(":memory:").value();
  auto unread = LoadPacing(*bare);
  EXPECT_EQ(unread.pacing, Pacing{});
  EXPECT_TRUE(unread.warning.starts_with("Pengaturan pengiriman tidak dapat dibaca")) << unread.warning;
}

TEST(Pacing, JitterSpansItsWholeRange) {
  const Pacing p = pacing(2, 4, 0, 0, true);
  EXPECT_EQ(PauseFor(p, 0), std::chrono::seconds(2));
  EXPECT_EQ(PauseFor(p, 0.25), std::chrono::seconds(3));
  EXPECT_EQ(PauseFor(p, 1), std::chrono::seconds(6));
  EXPECT_EQ(PauseFor(pacing(0.001, 0, 0, 0, true), 0.5), std::chrono::milliseconds(1));
}

// The estimate of the time a run has left rests on it: the middle of the range a pause is drawn
// from, whatever the jitter.
TEST(Pacing, MeanPauseIsTheMiddleOfThePauseRange) {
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
    const std::chrono::duration<double> low = PauseFor(c.pacing, 0), high = PauseFor(c.pacing, 1);
    EXPECT_NEAR(Pacer(c.pacing).MeanPauseSeconds(), (low.count() + high.count()) / 2, 1e-9);
  }
}

// The run asks the Pacer row by row: the pause before a paced row only, the daily limit, and the
// estimate the check shows.
TEST(Pacer, PausesOnlyPacedRowsAndHoldsAtTheDailyLimit) {
  double unit = 0.5;
  Pacer pacer(pacing(2, 4, 0, 0, true), [&unit] { return unit; });
  EXPECT_EQ(pacer.PauseBefore(false), std::chrono::nanoseconds::zero());
  EXPECT_EQ(pacer.PauseBefore(true), std::chrono::seconds(4));
  unit = 1;
  EXPECT_EQ(pacer.PauseBefore(true), std::chrono::seconds(6));
  EXPECT_DOUBLE_EQ(pacer.MeanPauseSeconds(), 4);
  EXPECT_DOUBLE_EQ(pacer.EstimateSeconds(500), 2000);
  EXPECT_DOUBLE_EQ(pacer.EstimateSeconds(0), 0);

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
  EXPECT_EQ(fixed.PauseBefore(true), std::chrono::seconds(3));
}

}  // namespace
}  // namespace quillmate
