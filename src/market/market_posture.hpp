#pragma once
// The market's posture: whether the current market is worth trading and how.
// From ADX, the volatility ratio, the spread (points of the quote), a
// candle-body reading and the session mode it names the kind of "garbage"
// market it sees and answers with a posture: block everything, or allow some
// strategy styles only, with a smaller size, a higher confidence floor and
// limit entries. A pure function; absent or unreadable inputs take their
// defaults.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::market {

enum class GarbageType { extreme_volatility, spread_anomaly, whipsaw_zone, chop_zone, fake_trend, dead_zone, asia_noise };
// "EXTREME_VOLATILITY", "SPREAD_ANOMALY", "WHIPSAW_ZONE", "CHOP_ZONE",
// "FAKE_TREND", "DEAD_ZONE", "ASIA_NOISE".
std::string_view to_text(GarbageType type);

// Strategy styles a posture allows, in this order.
enum class StrategyStyle { trend, mean_reversion, hybrid };
// "trend", "mean_reversion", "hybrid".
std::string_view to_text(StrategyStyle style);
// Exact lower-case text; absent for other texts.
std::optional<StrategyStyle> strategy_style_from_text(std::string_view text);

enum class EntryStyle { market, limit };
// "MARKET", "LIMIT".
std::string_view to_text(EntryStyle style);

struct TradingPosture {
  std::optional<GarbageType> garbage_type;  // absent for a normal market
  bool block_all = false;
  std::set<StrategyStyle> allowed_types{StrategyStyle::trend, StrategyStyle::mean_reversion, StrategyStyle::hybrid};
  double size_multiplier = 1.0;  // 0 .. 1
  double confidence_floor_delta = 0.0;
  EntryStyle entry_style = EntryStyle::market;
  std::string reason = "normal_market";

  bool allows(StrategyStyle style) const { return allowed_types.count(style) > 0; }
  // {garbage_type (null for none), block_all, allowed_types (a list in style
  // order), size_multiplier, confidence_floor_delta, entry_style, reason}.
  Json to_json() const;
};

// The posture of the market. `interpreter` may hold adx, vol_ratio, spread,
// body_pct and session_mode; `engine_request` vol_ratio, spread and
// session_mode, used where the interpreter's are missing or zero. Either may
// be null. ADX 0 with a volatility ratio of exactly 1.0 means the readings
// are not there yet: the normal posture with reason "data_loading".
TradingPosture classify_market(const Json& interpreter = nullptr, const Json& engine_request = nullptr);

}  // namespace pelmora::market
