/*
 * Turns a moment of UTC time into a trading session and into a weekend guard status. Both verdicts
 * split the time into weekday and hour the same way and then test hour ranges in a fixed order,
 * where the first match wins. The session verdict shifts its ranges by the summer-time offset; the
 * guard takes its hours from the settings, which it asks for at each call. Enum values are used as
 * indexes into the constant tables, so tables and enums must keep the same order.
 */
#include "market/session_clock.hpp"

#include <date/date.h>

#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"

namespace pelmora::market {

namespace {

// Lookups cast a SessionKey to a row index and the text search casts an index back to a key, so a
// row may not move without its enumerator. The windows overlap: hour 9 lies in both LONDON and
// ASIA_LONDON_OVERLAP, and a bar of that hour belongs to both.
constexpr std::array<SessionInfo, 8> kSessions{{
    {"ASIA", "亚洲时段", 22, 8, "UTC+8", 0.4, 0, ""},
    {"LONDON", "伦敦时段", 8, 17, "UTC+8", 0.35, 0, ""},
    {"NEW_YORK", "纽约时段", 13, 22, "UTC+8", 0.5, 0, ""},
    {"ASIA_LONDON_OVERLAP", "亚欧重叠", 8, 13, "UTC+8", 0.55, 0, ""},
    {"LONDON_NY_OVERLAP", "欧美重叠", 13, 17, "UTC+8", 0.7, 0, ""},
    {"FRIDAY_PRE_CLOSE", "周五休市前清仓", 0, 0, "UTC+8", 0.0, 0, "FRIDAY_PRE_CLOSE"},
    {"WEEKEND_CLOSED", "周末休市", 0, 0, "UTC+8", 0.0, 0, "WEEKEND_CLOSED"},
    {"CRYPTO_24_7", "加密全天候", 0, 23, "UTC", 1.0, 0, ""},
}};

constexpr std::array<std::string_view, 3> kWeekendGuardTexts{"NORMAL", "FRIDAY_PRE_CLOSE", "WEEKEND_CLOSED"};

// Compared with the start of the upper-cased symbol, so BTCUSD matches through BTC.
constexpr std::array<std::string_view, 9> kCryptoPrefixes{"BTC", "ETH", "XRP", "SOL", "DOGE",
                                                          "ADA", "DOT", "LTC", "BCH"};

// The UTC calendar day, weekday and hour of a time.
struct ClockParts {
  date::weekday weekday;
  int hour = 0;
};

ClockParts clock_parts(base::SysTime t) {
  // Flooring rounds down for times before 1970 too, which keeps the hour within 0 to 23.
  const auto day = date::floor<date::days>(t);
  const auto hour = std::chrono::duration_cast<std::chrono::hours>(t - day).count();
  return ClockParts{date::weekday{day}, static_cast<int>(hour)};
}

// A settings value as a whole number (numbers truncated, numeric texts
// read); absent when it is neither.
std::optional<long long> clock_setting_number(const Json& v) {
  double x = 0.0;
  if (v.is_number()) x = v.get<double>();
  else if (v.is_string()) {
    auto d = base::number_from_text(v.get<std::string>());
    if (!d) return std::nullopt;
    x = *d;
  } else {
    return std::nullopt;
  }
  // Tested before the cast, because converting a NaN or an out-of-range double to an integer is
  // undefined behaviour.
  if (!std::isfinite(x) || std::fabs(x) > 1e12) return std::nullopt;
  return static_cast<long long>(x);
}

}  // namespace

Json SessionInfo::to_json() const {
  Json j{{"name", name},         {"start_hour", start_hour}, {"end_hour", end_hour}, {"timezone", timezone},
         {"typical_range_pct", typical_range_pct}, {"trend_bias", trend_bias}};
  if (!name_en.empty()) j["name_en"] = name_en;
  return j;
}

const std::array<SessionInfo, 8>& session_table() { return kSessions; }

const SessionInfo& session_info(SessionKey key) { return kSessions[static_cast<std::size_t>(key)]; }

std::string_view to_text(SessionKey key) { return session_info(key).key; }

std::optional<SessionKey> session_key_from_text(std::string_view text) {
  const std::string s = base::to_upper(base::trim(text));
  for (std::size_t i = 0; i < kSessions.size(); ++i) {
    if (s == kSessions[i].key) return static_cast<SessionKey>(i);
  }
  return std::nullopt;
}

bool session_contains_hour(SessionKey key, int utc_hour) {
  const SessionInfo& s = session_info(key);
  // ASIA runs from 22 to 8: hour 23 passes the first test, hour 3 the second, hour 8 neither.
  if (s.start_hour > s.end_hour) return utc_hour >= s.start_hour || utc_hour < s.end_hour;
  return s.start_hour <= utc_hour && utc_hour < s.end_hour;
}

int dst_offset_utc(base::SysTime t) {
  const auto day = date::floor<date::days>(t);
  const date::year y = date::year_month_day{day}.year();
  const date::sys_days start{y / date::March / date::Sunday[2]};
  const date::sys_days end{y / date::November / date::Sunday[1]};
  return (t >= start && t < end) ? 1 : 0;
}

SessionKey get_current_session(std::string_view symbol) { return session_at(base::now(), symbol); }

SessionKey session_at(base::SysTime now, std::string_view symbol) {
  const std::string sym = base::to_upper(base::trim(symbol));
  // Crypto is settled before the weekend test, so such a symbol never reads as closed.
  for (std::string_view prefix : kCryptoPrefixes) {
    if (sym.starts_with(prefix)) return SessionKey::crypto_24_7;
  }
  const ClockParts p = clock_parts(now);
  if (p.weekday == date::Saturday || (p.weekday == date::Friday && p.hour >= 22) ||
      (p.weekday == date::Sunday && p.hour < 22))
    return SessionKey::weekend_closed;
  const int d = dst_offset_utc(now);
  const int h = p.hour;
  // In whole hours the three ranges are 13-16, 8-12 and 17-21 in winter, and 12-15, 7-11 and 16-20
  // in summer. The two overlaps together fill London's whole day, which is why LONDON itself is
  // never returned here.
  if (h >= 13 - d && h < 17 - d) return SessionKey::london_ny_overlap;
  if (h >= 8 - d && h < 13 - d) return SessionKey::asia_london_overlap;
  if (h >= 17 - d && h < 22 - d) return SessionKey::new_york;
  // The fixed Asian window 22:00-08:00, and in summer also 21:00-21:59,
  // which falls between New York's shifted close and that window: ASIA, the
  // defensive key, rather than LONDON.
  return SessionKey::asia;
}

std::string_view to_text(WeekendGuardStatus status) { return kWeekendGuardTexts[static_cast<std::size_t>(status)]; }

WeekendGuardSettings load_weekend_guard_settings() {
  const WeekendGuardSettings defaults;
  try {
    const Json config = core::load_app_config();
    const Json section = config.is_object() ? config.value("weekend_guard", Json::object()) : Json::object();
    if (!section.is_object()) return defaults;
    WeekendGuardSettings s;
    if (section.contains("enabled")) s.enabled = base::json_truthy(section["enabled"]);
    if (section.contains("friday_close_utc")) {
      auto v = clock_setting_number(section["friday_close_utc"]);
      // Returning the untouched defaults also drops the values read so far, so good and unreadable
      // settings never mix. A key that is merely missing keeps its own default.
      if (!v) return defaults;
      s.friday_close_utc = static_cast<int>(*v);
    }
    if (section.contains("pre_close_minutes")) {
      auto v = clock_setting_number(section["pre_close_minutes"]);
      if (!v) return defaults;
      s.pre_close_minutes = static_cast<int>(*v);
    }
    if (section.contains("tick_silence_seconds")) {
      const Json& v = section["tick_silence_seconds"];
      std::optional<double> x;
      if (v.is_number()) x = v.get<double>();
      else if (v.is_string()) x = base::number_from_text(v.get<std::string>());
      if (!x || !std::isfinite(*x)) return defaults;
      s.tick_silence_seconds = *x;
    }
    return s;
  } catch (...) {
    // A settings file that cannot be read gives the defaults, as documented.
    base::log_warning_once("[session_clock] weekend guard settings unreadable; the defaults apply");
    return defaults;
  }
}

WeekendGuardStatus detect_weekend_guard_status(const Json& bars, std::optional<double> price_age_s) {
  const WeekendGuardSettings s = load_weekend_guard_settings();
  if (!s.enabled) return WeekendGuardStatus::normal;
  base::SysTime ref = base::now();
  if (bars.is_array() && !bars.empty() && bars.back().is_object()) {
    // A small number, zero for one, is no present-day epoch in seconds and leaves the clock's time
    // as the reference.
    const auto it = bars.back().find("time");
    if (it != bars.back().end() && it->is_number() && it->get<double>() > 1'000'000'000.0)
      ref = base::from_epoch(it->get<double>());
  }
  // Whole-number division drops part hours: with a close at 22, both 60 and 90 minutes give 21,
  // 120 gives 20, and 30 still gives 21 because at least one hour is taken off.
  const int pre_close = s.friday_close_utc - std::max(1, s.pre_close_minutes / 60);
  const ClockParts p = clock_parts(ref);
  if (p.weekday == date::Saturday) return WeekendGuardStatus::weekend_closed;
  if (p.weekday == date::Friday) {
    if (p.hour >= s.friday_close_utc) return WeekendGuardStatus::weekend_closed;
    if (p.hour >= pre_close) return WeekendGuardStatus::friday_pre_close;
    // Reached only before the pre-close hour. With the default settings a price 901 seconds old at
    // 19:30 counts as pre-close, one exactly 900 seconds old does not.
    if (p.hour >= 19 && price_age_s && *price_age_s > s.tick_silence_seconds) return WeekendGuardStatus::friday_pre_close;
  }
  // The Friday close hour doubles as the Sunday opening hour, so changing the setting moves both.
  if (p.weekday == date::Sunday && p.hour < s.friday_close_utc) return WeekendGuardStatus::weekend_closed;
  return WeekendGuardStatus::normal;
}

}  // namespace pelmora::market
