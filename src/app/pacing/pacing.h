#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "app/web/msg.h"
#include "zindle/base/error.h"
#include "zindle/util/sqlite/sqlite.h"

// How fast a run goes and when it gives up on its own: the pause before each WhatsApp row, the
// daily number of messages per channel, and whether a service that pushes back ends the run.
namespace quillmate {

// Every WhatsApp row waits this long first, so a run does not look like a flood to the service.
inline constexpr std::chrono::seconds kWhatsappPause{3};

// The settings store's key of the pacing settings (a JSON object with the keys of Pacing::ToJson).
inline constexpr std::string_view kPacingKey = "pacing";

// The hours in which a channel may send: from `from` to `to` (minutes after local midnight) on the
// days in `days`. A window whose `to` is not after its `from` runs over midnight into the next day
// (22:00 to 02:00); one whose `to` equals its `from` lasts 24 hours. The day is the one it opens on.
struct SendWindow {
  // Bit d for day d of the week, as the C library counts them (0 is Sunday).
  std::uint8_t days = 0x7F;
  int from = 0;
  int to = 0;

  // {"days": [1..7, Monday first], "from": "08:00", "to": "20:00"}.
  Json ToJson() const;
  bool operator==(const SendWindow&) const = default;
};

// When a row of a channel with `window` may go at `now`: none when it may go now, else the next
// time the window opens. Local time is the system's zone; summer time is mktime's to apply.
std::optional<std::chrono::system_clock::time_point> WindowOpensAt(const SendWindow& window,
                                                                   std::chrono::system_clock::time_point now);
// When the window that is open at `now` closes; none when it is closed at `now`.
std::optional<std::chrono::system_clock::time_point> WindowClosesAt(
    const SendWindow& window, std::chrono::system_clock::time_point now);
// "menunggu jam kirim, lanjut pukul 08:00", with the day named when it is not today.
std::string WaitingForWindow(std::chrono::system_clock::time_point now,
                             std::chrono::system_clock::time_point opens);

struct Pacing {
  // The pause before a WhatsApp row is pauseSeconds plus a uniform random part of 0..jitterSeconds.
  double pauseSeconds = static_cast<double>(kWhatsappPause.count());
  double jitterSeconds = 0;
  // Rows sent per local calendar day, counted over every run; 0 for no limit.
  std::int64_t dailyLimitWhatsapp = 0;
  std::int64_t dailyLimitEmail = 0;
  // A row refused because the service limits or banned the account ends the run (rest pending).
  bool stopOnTrouble = true;
  // The hours in which each channel may send; none: at any hour.
  std::optional<SendWindow> windowWhatsapp;
  std::optional<SendWindow> windowEmail;

  // {"pause_seconds", "jitter_seconds", "daily_limit_whatsapp", "daily_limit_email",
  // "stop_on_trouble", "window_whatsapp", "window_email"}, every key always present (a window that
  // is not set is null).
  Json ToJson() const;
  bool operator==(const Pacing&) const = default;
};

inline constexpr double kMaxPauseSeconds = 3600;
inline constexpr std::int64_t kMaxDailyLimit = 100000;

// `changes` (keys of ToJson, any subset) applied over `base`. An unknown key or a value of the
// wrong type or range refuses the whole object; the error's text is the page's message.
zindle::Result<Pacing> ApplyPacing(const Pacing& base, const Json& changes);

struct LoadedPacing {
  Pacing pacing;
  // Why the defaults are in force although something is stored; empty when all is well.
  std::string warning;
};
// The stored settings; the defaults when nothing is stored, and also (with a warning) when the
// stored text is no valid settings object, as after a hand edit of the database.
LoadedPacing LoadPacing(zindle::sqlite::DB& db);
zindle::Status SavePacing(zindle::sqlite::DB& db, const Pacing& pacing);

// The pause before one WhatsApp row, `unit` drawn uniformly from [0, 1].
std::chrono::nanoseconds PauseFor(const Pacing& pacing, double unit);

// How fast a run goes, on the settings it started with: the pause before a row of a paced
// channel, whether a row may go now under its channel's daily limit, and how long rows take.
// The run asks it row by row, the check before a run for its estimate.
class Pacer {
 public:
  // `random` draws the pause's random part uniformly from [0, 1]; null: an engine of its own.
  explicit Pacer(Pacing pacing = {}, std::function<double()> random = {});

  const Pacing& Settings() const { return pacing_; }
  // The pause before the next row; zero for a channel whose rows go at once.
  std::chrono::nanoseconds PauseBefore(bool paced);
  // Why a row may not go now: `sentToday` rows of its channel went today and its daily limit is
  // `limit` (0: none). `label` names the channel in the reason ("WhatsApp"). None when it may go.
  std::optional<std::string> Hold(std::int64_t limit, std::int64_t sentToday, std::string_view label) const;
  // The pause before a paced row on average.
  double MeanPauseSeconds() const;
  // Seconds from `start` until `rows` rows of a channel with `window` (none: always open) have
  // gone, each after `pause` seconds on average, the closed hours waited out.
  static double EstimateSeconds(std::int64_t rows, double pause, const std::optional<SendWindow>& window,
                                std::chrono::system_clock::time_point start);

 private:
  Pacing pacing_;
  std::function<double()> random_;
  std::mt19937_64 engine_;
};

}  // namespace quillmate
