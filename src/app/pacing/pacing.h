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

struct Pacing {
  // The pause before a WhatsApp row is pauseSeconds plus a uniform random part of 0..jitterSeconds.
  double pauseSeconds = static_cast<double>(kWhatsappPause.count());
  double jitterSeconds = 0;
  // Rows sent per local calendar day, counted over every run; 0 for no limit.
  std::int64_t dailyLimitWhatsapp = 0;
  std::int64_t dailyLimitEmail = 0;
  // A row refused because the service limits or banned the account ends the run (rest pending).
  bool stopOnTrouble = true;

  // {"pause_seconds", "jitter_seconds", "daily_limit_whatsapp", "daily_limit_email",
  // "stop_on_trouble"}, every key always present.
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
  // Seconds of pauses `pacedRows` rows of paced channels take on average.
  double EstimateSeconds(std::int64_t pacedRows) const;

 private:
  Pacing pacing_;
  std::function<double()> random_;
  std::mt19937_64 engine_;
};

}  // namespace quillmate
