#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/web/msg.h"
#include "zindle/base/error.h"
#include "zindle/util/sqlite/sqlite.h"

namespace zindle::events {
struct Event;
}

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
// The pause a WhatsApp row waits on average, in seconds: the fixed part and half the random one.
double MeanPauseSeconds(const Pacing& pacing);

// Local midnight at the start of the day of `t`, in Unix seconds.
std::int64_t LocalMidnight(std::chrono::system_clock::time_point t);

// A sender's error explained by the account's standing at the service (banned for a while,
// logged out), which the error itself cannot show: the send that follows a ban only finds the
// connection gone.
class ServiceTrouble : public zindle::ErrorDetail {
 public:
  explicit ServiceTrouble(std::string reason) : reason_(std::move(reason)) {}
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

// Why a row of `channel` ("email" or a WhatsApp type) failed when the service is pushing back, as
// the page shows it ("Gmail membatasi pengiriman (429)"); none for a failure of that row alone.
// Every further row would fail the same way, so the run stops instead.
std::optional<std::string> TroubleReason(const zindle::Error& err, std::string_view channel);

// What the WhatsApp client last said of the account: a temporary ban and a logout come as events,
// and are kept until the client connects again.
class WhatsappStanding {
 public:
  void Observe(const zindle::events::Event& e);
  // `err` carrying the standing as a ServiceTrouble when the account is in trouble; as it is
  // otherwise.
  zindle::Error Explain(zindle::Error err) const;

 private:
  mutable std::mutex mu_;
  std::string trouble_;
};

}  // namespace quillmate
