#pragma once
// The trading sessions of gold on the UTC clock, with the northern
// summer-time shift: which session is current, and the weekend guard that
// tells when the market is about to close or closed for the weekend.
//
// The hours of the session table are UTC hours of the bar timestamps,
// whatever its `timezone` label says; `timezone`, `typical_range_pct` and
// `trend_bias` are descriptive. The clock reads the engine's clock; the
// weekend guard also reads the `weekend_guard` section of the settings file
// (any failure there gives the defaults). Nothing here throws.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace pelmora::market {

enum class SessionKey {
  asia,
  london,
  new_york,
  asia_london_overlap,
  london_ny_overlap,
  friday_pre_close,
  weekend_closed,
  crypto_24_7,
};

// One row of the session table.
struct SessionInfo {
  std::string_view key;  // the session key as text
  std::string_view name;
  int start_hour = 0;
  int end_hour = 0;
  std::string_view timezone;
  double typical_range_pct = 0.0;
  int trend_bias = 0;
  std::string_view name_en;  // empty for the sessions without one
  // {name, start_hour, end_hour, timezone, typical_range_pct, trend_bias}
  // and name_en where the row has one.
  Json to_json() const;
};

// The session table in its order (the order sessions are analysed and
// reported in); it is also the text table of SessionKey.
const std::array<SessionInfo, 8>& session_table();
const SessionInfo& session_info(SessionKey key);
// "ASIA", "LONDON", "NEW_YORK", "ASIA_LONDON_OVERLAP", "LONDON_NY_OVERLAP",
// "FRIDAY_PRE_CLOSE", "WEEKEND_CLOSED", "CRYPTO_24_7".
std::string_view to_text(SessionKey key);
// Any case, blanks around ignored; absent for other texts.
std::optional<SessionKey> session_key_from_text(std::string_view text);

// Whether a UTC hour lies in the session's window: a window whose start is
// later than its end wraps midnight (hour >= start or hour < end), else
// start <= hour < end (so FRIDAY_PRE_CLOSE and WEEKEND_CLOSED hold no hour
// and CRYPTO_24_7 holds 0 to 22).
bool session_contains_hour(SessionKey key, int utc_hour);

// 1 from 00:00 UTC of the second Sunday of March up to (not including)
// 00:00 UTC of the first Sunday of November of the same year, else 0.
int dst_offset_utc(base::SysTime t);

// The current session on the UTC clock:
//  - a crypto symbol (BTC, ETH, XRP, SOL, DOGE, ADA, DOT, LTC, BCH ...):
//    CRYPTO_24_7 on any day;
//  - Saturday, Friday from 22:00 and Sunday before 22:00 (never shifted):
//    WEEKEND_CLOSED;
//  - with d the summer-time offset: [13-d, 17-d) LONDON_NY_OVERLAP,
//    [8-d, 13-d) ASIA_LONDON_OVERLAP, [17-d, 22-d) NEW_YORK;
//  - every other hour ASIA. In summer that includes 21:00-21:59, after New
//    York's shifted close and before the fixed Asian window: it counts as
//    ASIA, the defensive session whose profiles limit entries, never as
//    LONDON.
SessionKey get_current_session(std::string_view symbol = "");
// The same verdict at the time `t` (a position's entry, for one).
SessionKey session_at(base::SysTime t, std::string_view symbol = "");

enum class WeekendGuardStatus { normal, friday_pre_close, weekend_closed };
// "NORMAL", "FRIDAY_PRE_CLOSE", "WEEKEND_CLOSED".
std::string_view to_text(WeekendGuardStatus status);

struct WeekendGuardSettings {
  bool enabled = true;
  int friday_close_utc = 22;
  int pre_close_minutes = 60;
  double tick_silence_seconds = 900.0;
};
// The `weekend_guard` section of the settings file; the defaults when it is
// missing or any of its values cannot be read.
WeekendGuardSettings load_weekend_guard_settings();

// NORMAL, FRIDAY_PRE_CLOSE or WEEKEND_CLOSED at the reference time: the
// clock's, or the last bar's `time` when `bars` is a list whose last bar
// carries an epoch above 1,000,000,000 (the terminal's bar clock). The
// pre-close hour is the close hour minus max(1, whole hours of
// pre_close_minutes); on Friday from 19:00 a price older than
// tick_silence_seconds also counts as pre-close.
WeekendGuardStatus detect_weekend_guard_status(const Json& bars = nullptr,
                                               std::optional<double> price_age_s = std::nullopt);

}  // namespace pelmora::market
