/*
 * Validates, stores and applies the settings that pace a run, and turns a sender's error into a
 * reason to stop it. Page input and stored text both pass through ApplyPacing, so the same ranges
 * hold for either, and LoadPacing falls back to defaults with a warning when the stored object is
 * refused. For errors, WhatsappStanding keeps the last account trouble seen in events, Explain
 * attaches it to a later send error, and TroubleReason looks for that attachment before it reads
 * status codes. The standing is the only state kept between calls, under a mutex.
 */
#include "app/run/pacing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include "app/db.h"
#include "app/google/google.h"
#include "app/json_limit.h"
#include "zindle/client/api/errors.h"
#include "zindle/client/types/events.h"

namespace quillmate {

namespace {

constexpr std::string_view kRefused = "Pengaturan tidak disimpan : ";

zindle::Error refused(std::string_view why) { return zindle::Error(fmt::format("{}{}", kRefused, why)); }

// None for a non-number, a non-finite value or one outside 0..kMaxPauseSeconds; both ends are
// allowed, and fractions such as 2.5 pass.
std::optional<double> seconds(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0 || d > kMaxPauseSeconds) return std::nullopt;
  return d;
}

// A whole number in range; 50.0 is a whole number too (a page may write it so).
std::optional<std::int64_t> limit(const Json& v) {
  // Tested before the signed case, since an unsigned value also counts as an integer there;
  // comparing before the cast keeps a huge value from wrapping.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxDailyLimit)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0 || i > kMaxDailyLimit) return std::nullopt;
    return i;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Written as a negated range test so that NaN fails it too. 50.0 passes and becomes 50, while
    // 50.5 is refused because truncation changes it.
    if (!(d >= 0 && d <= static_cast<double>(kMaxDailyLimit)) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Every type other than exactly "email" takes the WhatsApp path, the empty one included.
bool isWhatsappType(std::string_view channel) { return channel != "email"; }

// The ack of a message the server refused: "server returned error <code>", the code only in the
// text.
std::optional<int> ackCode(const zindle::Error& err) {
  // Walks down the cause chain to the error whose direct cause is the server-error sentinel,
  // because that wrapper's text holds the code. With "429" after the lead, the loop builds 4, 42,
  // 429.
  for (const zindle::Error* e = &err; e != nullptr; e = e->Cause()) {
    const zindle::Error* cause = e->Cause();
    if (cause == nullptr || !cause->SameAs(zindle::ErrServerReturnedError)) continue;
    const std::string text = e->Message();
    const std::string lead = zindle::ErrServerReturnedError.Message() + " ";
    if (!text.starts_with(lead)) return std::nullopt;
    int code = 0;
    for (char c : std::string_view(text).substr(lead.size())) {
      // The size check runs before the next digit is added, so the code stays near a million at
      // most and cannot overflow an int.
      if (c < '0' || c > '9' || code > 100000) return std::nullopt;
      code = code * 10 + (c - '0');
    }
    return code;
  }
  return std::nullopt;
}

// Gmail's reasons for a 403 that is a limit and not a refusal of this message; the reason comes
// only as the text's last part ("googleapi: Error 403: <message>, <reason>").
std::optional<std::string_view> gmailLimitReason(std::string_view text) {
  for (std::string_view reason :
       {"rateLimitExceeded", "userRateLimitExceeded", "dailyLimitExceeded", "quotaExceeded"}) {
    const std::string tail = fmt::format(", {}", reason);
    // The leading comma and space keep "rateLimitExceeded" from matching inside a longer word. A
    // hit followed by a letter or digit is passed over and the search goes on from the next
    // character.
    for (auto at = text.find(tail); at != std::string_view::npos; at = text.find(tail, at + 1)) {
      const auto end = at + tail.size();
      const bool wordEnds = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
      if (wordEnds) return reason;
    }
  }
  return std::nullopt;
}

}  // namespace

Json Pacing::ToJson() const {
  return Json{{"pause_seconds", pauseSeconds},
              {"jitter_seconds", jitterSeconds},
              {"daily_limit_whatsapp", dailyLimitWhatsapp},
              {"daily_limit_email", dailyLimitEmail},
              {"stop_on_trouble", stopOnTrouble}};
}

zindle::Result<Pacing> ApplyPacing(const Pacing& base, const Json& changes) {
  if (!changes.is_object()) return refused("pengaturan harus berupa objek");
  // Changes go into a copy, so a refusal at any key returns no half-applied settings; keys that
  // are absent keep the values of `base`.
  Pacing p = base;
  for (const auto& [key, value] : changes.items()) {
    if (key == "pause_seconds") {
      auto s = seconds(value);
      if (!s) return refused(fmt::format("jeda harus angka 0 sampai {} detik", kMaxPauseSeconds));
      p.pauseSeconds = *s;
    } else if (key == "jitter_seconds") {
      auto s = seconds(value);
      if (!s) return refused(fmt::format("jeda acak harus angka 0 sampai {} detik", kMaxPauseSeconds));
      p.jitterSeconds = *s;
    } else if (key == "daily_limit_whatsapp" || key == "daily_limit_email") {
      auto n = limit(value);
      if (!n) {
        return refused(fmt::format("batas harian {} harus bilangan bulat 0 sampai {} (0 = tanpa batas)",
                                   key == "daily_limit_email" ? "email" : "WhatsApp", kMaxDailyLimit));
      }
      (key == "daily_limit_email" ? p.dailyLimitEmail : p.dailyLimitWhatsapp) = *n;
    } else if (key == "stop_on_trouble") {
      if (!value.is_boolean()) return refused("berhenti otomatis harus true atau false");
      p.stopOnTrouble = value.get<bool>();
    } else {
      // A misspelt key would otherwise be saved as if it had been applied.
      return refused(fmt::format("pengaturan \"{}\" tidak dikenal", HtmlEscape(key)));
    }
  }
  return p;
}

LoadedPacing LoadPacing(zindle::sqlite::DB& db) {
  auto text = GetData(db, kPacingKey);
  if (!text) {
    // Nothing stored yet is the normal first state, so it gives the defaults without a warning.
    if (is(text.error(), zindle::sqlite::ErrNoRows)) return {};
    return {Pacing{}, "Pengaturan pengiriman tidak dapat dibaca, dipakai pengaturan bawaan : " +
                          text.error().Message()};
  }
  auto stored = ParseJsonLimited<Json>(*text);
  if (!stored) {
    return {Pacing{}, "Pengaturan pengiriman yang tersimpan rusak, dipakai pengaturan bawaan : " +
                          stored.error().Message()};
  }
  // Applied over the defaults, so a stored object that lacks a key still loads, with the default
  // for that key. One bad value discards the whole object, not just its key.
  auto p = ApplyPacing(Pacing{}, *stored);
  if (!p) {
    return {Pacing{},
            "Pengaturan pengiriman yang tersimpan rusak, dipakai pengaturan bawaan : " + p.error().Message()};
  }
  return {*p, ""};
}

zindle::Status SavePacing(zindle::sqlite::DB& db, const Pacing& pacing) {
  return SetData(db, kPacingKey, pacing.ToJson().dump());
}

std::chrono::nanoseconds PauseFor(const Pacing& pacing, double unit) {
  // With a pause of 3, a jitter of 4 and a unit of 0.5 this gives 5 seconds. The clamp keeps a
  // unit outside 0..1 from stretching the pause past its two settings.
  const double secs = pacing.pauseSeconds + std::clamp(unit, 0.0, 1.0) * pacing.jitterSeconds;
  return std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

double MeanPauseSeconds(const Pacing& pacing) {
  // A pause of 3 and a jitter of 4 average 5 seconds; a negative part counts as 0.
  return std::max(pacing.pauseSeconds, 0.0) + std::max(pacing.jitterSeconds, 0.0) / 2;
}

// Breaks the time into local calendar fields, zeroes the time of day and converts back, so 14:30
// local becomes 00:00 of the same date. Subtracting a remainder of 86400 would give UTC midnight
// instead.
std::int64_t LocalMidnight(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Whether summer time is in force at midnight is for mktime to find out.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::optional<std::string> TroubleReason(const zindle::Error& err, std::string_view channel) {
  // Comes first and for either channel: an attached standing explains the failure even when the
  // error itself carries no code.
  if (const auto* t = err.As<ServiceTrouble>()) return t->Reason();
  if (isWhatsappType(channel)) {
    if (auto code = ackCode(err); code == 429) return "WhatsApp membatasi pengiriman (429)";
    // The device list of a recipient is asked for first, and may be what the limit refuses.
    if (const auto* iq = zindle::AsIQError(err); iq != nullptr && iq->Code == 429) {
      return "WhatsApp membatasi pengiriman (429)";
    }
    return std::nullopt;
  }
  const auto* service = err.As<google::ServiceError>();
  if (service == nullptr) return std::nullopt;
  if (service->Status() == 429) return "Gmail membatasi pengiriman (429)";
  // A 403 alone is not enough: without one of the limit reasons in the text it counts as this
  // row's own failure, and the result is none.
  if (service->Status() == 403) {
    if (auto reason = gmailLimitReason(err.Message())) {
      return fmt::format("Gmail membatasi pengiriman (403 {})", *reason);
    }
  }
  return std::nullopt;
}

void WhatsappStanding::Observe(const zindle::events::Event& e) {
  namespace ev = zindle::events;
  std::string trouble;
  if (const auto* ban = e.As<ev::TemporaryBan>()) {
    trouble = fmt::format("WhatsApp memblokir akun ini sementara (402, kode {})", ban->Code.Code);
  } else if (const auto* failure = e.As<ev::ConnectFailure>()) {
    // Other connect failures return here and leave the stored standing as it was, so an earlier
    // ban is not wiped by an ordinary connection error.
    if (failure->Reason != zindle::ConnectFailureTempBanned) return;
    trouble = "WhatsApp memblokir akun ini sementara (402)";
  } else if (const auto* out = e.As<ev::LoggedOut>()) {
    trouble = fmt::format("WhatsApp mengeluarkan perangkat ini ({})", out->Reason.Code);
  } else if (e.As<ev::Connected>() == nullptr) {
    return;
  }
  std::lock_guard lock(mu_);
  trouble_ = std::move(trouble);
}

zindle::Error WhatsappStanding::Explain(zindle::Error err) const {
  std::string trouble;
  {
    // Copied under the lock and used after it, so building the error does not hold up Observe.
    std::lock_guard lock(mu_);
    trouble = trouble_;
  }
  if (trouble.empty()) return err;
  // Taken before `err` is moved into the new error as its cause. The message stays the same; only
  // the ServiceTrouble detail is added, for TroubleReason to find.
  auto text = err.Message();
  return zindle::Error::WithCause(std::move(text), std::move(err),
                                  std::make_shared<ServiceTrouble>(std::move(trouble)));
}

}  // namespace quillmate
