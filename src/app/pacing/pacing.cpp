#include "app/pacing/pacing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/db.h"
#include "app/json_limit.h"

namespace quillmate {

namespace {

constexpr std::string_view kRefused = "Pengaturan tidak disimpan : ";

zindle::Error refused(std::string_view why) { return zindle::Error(fmt::format("{}{}", kRefused, why)); }

std::optional<double> seconds(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0 || d > kMaxPauseSeconds) return std::nullopt;
  return d;
}

// A whole number in range; 50.0 is a whole number too (a page may write it so).
std::optional<std::int64_t> limit(const Json& v) {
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
    if (!(d >= 0 && d <= static_cast<double>(kMaxDailyLimit)) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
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
    if (is(text.error(), zindle::sqlite::ErrNoRows)) return {};
    return {Pacing{}, "Pengaturan pengiriman tidak dapat dibaca, dipakai pengaturan bawaan : " +
                          text.error().Message()};
  }
  auto stored = ParseJsonLimited<Json>(*text);
  if (!stored) {
    return {Pacing{}, "Pengaturan pengiriman yang tersimpan rusak, dipakai pengaturan bawaan : " +
                          stored.error().Message()};
  }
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
  const double secs = pacing.pauseSeconds + std::clamp(unit, 0.0, 1.0) * pacing.jitterSeconds;
  return std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

Pacer::Pacer(Pacing pacing, std::function<double()> random)
    : pacing_(pacing), random_(std::move(random)), engine_(std::random_device{}()) {}

std::chrono::nanoseconds Pacer::PauseBefore(bool paced) {
  if (!paced) return std::chrono::nanoseconds::zero();
  const double unit = pacing_.jitterSeconds <= 0 ? 0
                      : random_                  ? random_()
                                                 : std::uniform_real_distribution<double>(0, 1)(engine_);
  return PauseFor(pacing_, unit);
}

std::optional<std::string> Pacer::Hold(std::int64_t limit, std::int64_t sentToday,
                                       std::string_view label) const {
  if (limit <= 0 || sentToday < limit) return std::nullopt;
  return fmt::format("batas harian {} {} pesan tercapai", label, limit);
}

double Pacer::MeanPauseSeconds() const {
  return pacing_.pauseSeconds + std::max(pacing_.jitterSeconds, 0.0) / 2;
}

double Pacer::EstimateSeconds(std::int64_t pacedRows) const {
  return static_cast<double>(std::max<std::int64_t>(pacedRows, 0)) * MeanPauseSeconds();
}

}  // namespace quillmate
