/*
 * Holds the rules for how fast and when messages go out: pauses, daily limits and weekly sending
 * windows. Changed and stored settings both pass through ApplyPacing, which checks each value on a
 * copy, so a refused change leaves nothing half applied. The window functions turn local weekdays
 * and clock times into moments through openSpan and localAt, and EstimateSeconds walks the same
 * openings to predict how long a run takes. Pacer keeps the settings and a random source; it
 * answers with durations and reasons, and the waiting itself is left to the caller.
 */
#include "app/pacing/pacing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app/db.h"
#include "app/json_limit.h"
#include "app/util.h"

namespace quillmate {

namespace {

constexpr std::string_view kRefused = "Pengaturan tidak disimpan : ";

zindle::Error refused(std::string_view why) { return zindle::Error(fmt::format("{}{}", kRefused, why)); }

std::optional<double> seconds(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // NaN needs its own test: both range comparisons are false for it, so it would pass as a valid
  // pause.
  if (!std::isfinite(d) || d < 0 || d > kMaxPauseSeconds) return std::nullopt;
  return d;
}

// A whole number in range; 50.0 is a whole number too (a page may write it so).
std::optional<std::int64_t> limit(const Json& v) {
  // Must come before the signed branch, because is_number_integer is true for unsigned values as
  // well. The range is checked before the value is narrowed.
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
    // Written as a negated range so that NaN is refused too; 50.5 fails the trunc test.
    if (!(d >= 0 && d <= static_cast<double>(kMaxDailyLimit)) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

using TimePoint = std::chrono::system_clock::time_point;

// "08:00" as minutes after midnight.
std::optional<int> clockTime(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& t = v.get_ref<const std::string&>();
  if (t.size() != 5 || t[2] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  // "08:30" gives 8 * 60 + 30 = 510; "24:00" is refused, so the last minute of a day is 1439.
  const int h = (t[0] - '0') * 10 + (t[1] - '0'), m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

std::string clockText(int minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

// A window from the page: null for none, or {"days": [1..7], "from": "HH:MM", "to": "HH:MM"}.
std::optional<std::optional<SendWindow>> window(const Json& v) {
  // The outer optional tells bad input from good; the inner one is empty when no window is wanted.
  if (v.is_null()) return std::optional<SendWindow>();
  if (!v.is_object() || v.size() != 3 || !v.contains("days") || !v["days"].is_array()) return std::nullopt;
  SendWindow w;
  w.days = 0;
  for (const auto& d : v["days"]) {
    if (!d.is_number_integer() || d.get<std::int64_t>() < 1 || d.get<std::int64_t>() > 7) return std::nullopt;
    // Bit numbers follow tm_wday, which opensOn relies on. Days [1, 7] set bits 1 and 0, so `days`
    // becomes 3; a day named twice sets the same bit again.
    w.days |= static_cast<std::uint8_t>(1u << (d.get<int>() % 7));  // 7, Sunday, is day 0
  }
  auto from = v.contains("from") ? clockTime(v["from"]) : std::nullopt;
  auto to = v.contains("to") ? clockTime(v["to"]) : std::nullopt;
  if (w.days == 0 || !from || !to) return std::nullopt;
  w.from = *from;
  w.to = *to;
  return std::optional<SendWindow>(w);
}

bool opensOn(const SendWindow& w, int wday) { return ((w.days >> wday) & 1u) != 0; }

// The local time `minutes` after the midnight that starts the day `days` days after `base`'s.
TimePoint localAt(std::tm base, int days, int minutes) {
  // mktime carries a day outside the month into the neighbouring one: the 31st plus 1 becomes the
  // 1st.
  base.tm_mday += days;
  base.tm_hour = minutes / 60;
  base.tm_min = minutes % 60;
  base.tm_sec = 0;
  // Lets mktime find out whether summer time holds on the target day, which may differ from
  // `base`'s.
  base.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&base));
}

struct Span {
  TimePoint opens, closes;
};

// The opening of the window that `now` falls in: it opened today or, over midnight, yesterday.
std::optional<Span> openSpan(const SendWindow& w, TimePoint now) {
  const std::tm today = LocalTime(now);
  for (int day : {0, -1}) {
    // The 7 keeps the remainder from going negative: on Sunday (0), yesterday is (0 + 7 - 1) % 7 =
    // 6, Saturday.
    if (!opensOn(w, (today.tm_wday + 7 + day) % 7)) continue;
    // A `to` not later than `from` closes on the next day: 22:00 to 06:00 runs over midnight, and
    // equal times stay open for a whole day.
    const Span s{localAt(today, day, w.from), localAt(today, w.to > w.from ? day : day + 1, w.to)};
    // The closing moment itself is already outside the window.
    if (s.opens <= now && now < s.closes) return s;
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 7> kDayNames = {"Minggu", "Senin", "Selasa", "Rabu",
                                                       "Kamis",  "Jumat", "Sabtu"};

}  // namespace

Json SendWindow::ToJson() const {
  Json list = Json::array();
  // Counts 1 to 7 so that the list starts on Monday and names Sunday 7, the form that window()
  // reads back.
  for (int d = 1; d <= 7; ++d) {
    if (opensOn(*this, d % 7)) list.push_back(d);
  }
  return Json{{"days", std::move(list)}, {"from", clockText(from)}, {"to", clockText(to)}};
}

std::optional<TimePoint> WindowOpensAt(const SendWindow& window, TimePoint now) {
  if (openSpan(window, now)) return std::nullopt;
  const std::tm today = LocalTime(now);
  // Day 7 is needed for a window with one weekday: Mondays from 08:00 to 17:00, asked on Monday at
  // 18:00, next opens on the same weekday a week later.
  for (int day = 0; day <= 7; ++day) {
    if (!opensOn(window, (today.tm_wday + day) % 7)) continue;
    if (auto opens = localAt(today, day, window.from); opens > now) return opens;
  }
  // No day at all: a window that never opens (the settings refuse one).
  return localAt(today, 8, window.from);
}

std::optional<TimePoint> WindowClosesAt(const SendWindow& window, TimePoint now) {
  auto span = openSpan(window, now);
  if (!span) return std::nullopt;
  return span->closes;
}

std::string WaitingForWindow(TimePoint now, TimePoint opens) {
  const std::tm b = LocalTime(opens);
  const std::string at = clockText(b.tm_hour * 60 + b.tm_min);
  // A day of a change to or from summer time has 23 or 25 hours.
  const auto days = (LocalMidnight(opens) - LocalMidnight(now) + 3 * 3600) / 86400;
  if (days <= 0) return "menunggu jam kirim, lanjut pukul " + at;
  if (days == 1) return "menunggu jam kirim, lanjut besok pukul " + at;
  return fmt::format("menunggu jam kirim, lanjut hari {} pukul {}", kDayNames[b.tm_wday], at);
}

// SavePacing stores this text and LoadPacing puts it through ApplyPacing, so each key written here
// needs a branch there; otherwise the stored settings would be refused as a whole and the defaults
// used.
Json Pacing::ToJson() const {
  auto windowJson = [](const std::optional<SendWindow>& w) { return w ? w->ToJson() : Json(nullptr); };
  return Json{{"pause_seconds", pauseSeconds},
              {"jitter_seconds", jitterSeconds},
              {"daily_limit_whatsapp", dailyLimitWhatsapp},
              {"daily_limit_email", dailyLimitEmail},
              {"stop_on_trouble", stopOnTrouble},
              {"window_whatsapp", windowJson(windowWhatsapp)},
              {"window_email", windowJson(windowEmail)}};
}

zindle::Result<Pacing> ApplyPacing(const Pacing& base, const Json& changes) {
  if (!changes.is_object()) return refused("pengaturan harus berupa objek");
  // Keys missing from `changes` keep the value they have in `base`.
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
    } else if (key == "window_whatsapp" || key == "window_email") {
      auto w = window(value);
      if (!w) {
        return refused(
            fmt::format("jam kirim {} harus null atau {{\"days\": hari 1 (Senin) sampai 7 (Minggu), "
                        "\"from\" dan \"to\": jam seperti \"08:00\"}}",
                        key == "window_email" ? "email" : "WhatsApp"));
      }
      (key == "window_email" ? p.windowEmail : p.windowWhatsapp) = *w;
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
    // Nothing saved yet is no fault: the defaults apply without a warning.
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
  // A pause of 10 s with 5 s of jitter and a unit of 0.5 gives 12.5 s; the clamp keeps the result
  // between 10 and 15 s whatever the random source returns.
  const double secs = pacing.pauseSeconds + std::clamp(unit, 0.0, 1.0) * pacing.jitterSeconds;
  return std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

Pacer::Pacer(Pacing pacing, std::function<double()> random)
    : pacing_(pacing), random_(std::move(random)), engine_(std::random_device{}()) {}

std::chrono::nanoseconds Pacer::PauseBefore(bool paced) {
  if (!paced) return std::chrono::nanoseconds::zero();
  // Without jitter no random number is drawn; a supplied source takes precedence over the built-in
  // engine.
  const double unit = pacing_.jitterSeconds <= 0 ? 0
                      : random_                  ? random_()
                                                 : std::uniform_real_distribution<double>(0, 1)(engine_);
  return PauseFor(pacing_, unit);
}

std::optional<std::string> Pacer::Hold(std::int64_t limit, std::int64_t sentToday,
                                       std::string_view label) const {
  // A limit of 0 means none. With a limit of 50 the 50th message still goes, and the hold begins
  // once 50 are counted.
  if (limit <= 0 || sentToday < limit) return std::nullopt;
  return fmt::format("batas harian {} {} pesan tercapai", label, limit);
}

double Pacer::MeanPauseSeconds() const {
  // A uniform draw from 0 to 1 averages one half, hence half the jitter.
  return pacing_.pauseSeconds + std::max(pacing_.jitterSeconds, 0.0) / 2;
}

double Pacer::EstimateSeconds(std::int64_t rows, double pause, const std::optional<SendWindow>& window,
                              TimePoint start) {
  if (rows <= 0) return 0;
  pause = std::max(pause, 0.0);
  if (!window) return static_cast<double>(rows) * pause;
  // A run judges the window before each row's pause: the rows whose turn comes before it closes go.
  auto t = start;
  auto left = static_cast<double>(rows);
  while (left > 0) {
    if (auto opens = WindowOpensAt(*window, t)) {
      t = *opens;
      continue;
    }
    // WindowClosesAt has a value here, because WindowOpensAt returned none and so `t` lies inside
    // the window.
    const double room = std::chrono::duration<double>(*WindowClosesAt(*window, t) - t).count();
    // Rounded up because a row goes if its turn starts before closing: with 100 s of room and a 30
    // s pause, turns at 0, 30, 60 and 90 make 4 rows. `t` then moves on 120 s, past the closing,
    // and the next pass jumps to the following opening.
    const double fit = pause <= 0 ? left : std::min(left, std::ceil(room / pause));
    left -= fit;
    t += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(fit * pause));
  }
  return std::chrono::duration<double>(t - start).count();
}

}  // namespace quillmate
