#pragma once
// The bar feed: the last N bars of a symbol on a timeframe. Tried in order: a
// per-process memory cache, the bars the advisor publishes in its status and
// snapshot files, a GET_BARS round trip with the advisor, and finally recent
// but older copies in memory and on disk (`<data>/bars_cache/`). Terminal
// times are moved onto the engine's clock; M5 bars are aggregated to longer
// timeframes. Every failure ends in an empty list.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"
#include "indicators/bar.hpp"
#include "indicators/series.hpp"

namespace pelmora::bridge {

// M1 60, M5 300, M15 900, M30 1800, H1 3600, H4 14400; anything else 300.
long long timeframe_to_seconds(std::string_view timeframe);

// When the last bar is 30 minutes or more away from now, every bar with a
// positive numeric `time` is shifted by that offset (limited to ±24 h).
Json normalize_bar_timestamps(const Json& bars);
// Bar records {time, open, high, low, close, tick_volume} from raw rows,
// unusable rows dropped, sorted by time, clock-corrected.
Json normalize_snapshot_bars(const Json& raw);
// M5 bars combined into the timeframe (epoch-aligned buckets, the last one
// possibly unfinished); unchanged for 5 minutes or less; empty for a length
// that is not a multiple of 5 minutes.
Json aggregate_bars_to_timeframe(const Json& bars, std::string_view timeframe);

// Bars from the advisor's status and snapshot files (never for M1).
Json read_bars_from_snapshot_cache(int count = 200, const std::string& timeframe = std::string(to_text(Timeframe::m5)),
                                   const std::string& symbol = "", std::optional<double> max_age_sec = {});
// The M5 bars read_bars_from_ea(count, _, "M5", symbol) answers from the
// snapshot files, as typed bars (each the bar its record reads back as);
// none when it would answer from another road.
std::optional<indicators::Bars> read_m5_snapshot_bars_from_ea(int count, const std::string& symbol = "");
// Fresh snapshot bars, else a recent reply, else a GET_BARS round trip
// (polled every 0.1 s, `timeout` × 10 times).
Json read_bars_from_ea(int count = 200, double timeout = 15,
                       const std::string& timeframe = std::string(to_text(Timeframe::m5)),
                       const std::string& symbol = "");
// The main entry.
Json read_bars(int count = 200, const std::string& timeframe = std::string(to_text(Timeframe::m5)),
               const std::string& symbol = "");

// The public gold quote of the data layer; absent when it failed.
std::optional<std::pair<double, double>> get_live_bid_ask();
// (analysis, recommendation) of the session analyzer; both null on failure.
std::pair<Json, Json> get_session_analysis();

// Forgets the memory cache (tests).
void reset_bar_feed_cache();

// Indicator functions of the bar feed over plain lists; entries without
// enough data are absent (null). They are the indicator library's (the
// shared EMA, SMA, MACD, ATR and Bollinger bands; its own RSI and ADX
// variants); a period below 1 throws std::invalid_argument.
namespace bar_feed {
using Series = pelmora::indicators::Series;
Series ema(const std::vector<double>& data, int period);
Series sma(const std::vector<double>& data, int period);
// One element longer than `closes`; the last belongs to the last close.
Series rsi(const std::vector<double>& closes, int period = 14);
struct Macd {
  Series line, signal, histogram;
};
Macd macd(const std::vector<double>& closes, int fast = 12, int slow = 26, int signal = 9);
// Bars are maps with high, low, close.
Series atr(const Json& bars, int period = 14);
struct Bands {
  Series middle, upper, lower;
};
Bands bollinger_bands(const std::vector<double>& closes, int period = 20, double width = 2.0);
// (ADX, label); (25.0, "TRANSITION") with fewer than period + 15 bars.
std::pair<double, std::string> adx(const Json& bars, int period = 14);
}  // namespace bar_feed

}  // namespace pelmora::bridge
