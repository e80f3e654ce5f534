#pragma once
// The position book's answers about direction:
//  - `get_agent_direction`: the macro direction the agents set, from the
//    macro commander's blackboard entry, else the decision contract's LONG
//    or SHORT, else the macro direction store;
//  - `get_technical_trend_bias`: a technical trend direction from 9/21/50
//    EMAs on M5, M15 and H1 bars, an M5 break of structure and the M5 ADX,
//    offered by the trader facade and kept 20 s in a process-wide cache (it
//    takes no part in trading decisions; the dashboard's technical trend is
//    the session reading's technical direction, market/session_analyzer.hpp,
//    the one the Commander's fallback decides from);
//  - `save_agent_direction`: records a direction through the store and
//    mirrors it into the book's blackboard, the agent decision ledger and
//    the trader-state mirror (replaced atomically under the mirror's lock);
//  - the three retired entry points the dashboard still reaches.
//
// Nothing here throws except a failure of the store itself in
// `save_agent_direction`; every mirror step fails alone with its daemon-log
// line.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "market/direction_registry.hpp"

namespace pelmora::positions {

// ---- agent direction ----

// (direction, metadata). Callers rely on `macro_age_sec` and `degraded`.
std::pair<std::string, Json> get_agent_direction();

// A macro decision handed to the book's writer (the store's record; its own
// type keeps the book's writer and the store's apart in overload lookup).
struct BookDirectionDecision : market::MacroDirectionDecision {};

// Records a direction through the store (an empty direction is saved as
// NEUTRAL) and mirrors it; returns the store's day-file record.
Json save_agent_direction(const BookDirectionDecision& decision);

// ---- technical trend bias ----

// (count, timeframe) -> bar maps oldest first; throws when the bar feed
// cannot be reached.
using TrendBarReader = std::function<Json(int count, const std::string& timeframe)>;
// Installs the reader of the trend bias (nullptr restores the bridge's bar
// feed); returns the previous one.
TrendBarReader set_trend_bar_reader(TrendBarReader reader);

struct TrendVerdict {
  std::string direction;  // LONG, SHORT or NEUTRAL
  double probability = 0.5;  // 0.5..0.98
  std::string phase;      // EARLY, MIDDLE or LATE
};
// The verdict of a raw score and an ADX: LONG from +0.18, SHORT from -0.18;
// probability max(p, 1 - p) of p = 1 / (1 + e^(-2.6 raw)); MIDDLE at ADX 35
// and |raw| 0.45, LATE (winning) below |raw| 0.22 or ADX 20, else EARLY.
TrendVerdict trend_bias_verdict(double raw, double adx);

// One component of a series (closes oldest first): {ema9, ema21, ema50,
// trend, slope_score, spread_score, score}, and its score; an empty map and
// score 0 with fewer than 60 closes.
std::pair<Json, double> trend_bias_component(const std::vector<double>& closes);

// (direction, a copy of the record); a cached record younger than 20 s is
// returned unless `force_refresh`.
std::pair<std::string, Json> get_technical_trend_bias(bool force_refresh = false);
// Forgets the cached record (tests).
void reset_trend_bias_cache();

// ---- retired entry points ----

// Logs the retirement warning; does nothing else.
void set_strategy_override(const std::optional<std::string>& strategy_type = std::nullopt);
// Logs the retirement warning and answers "retired".
std::string reset_signal_generator();
// {status: retired, reason: pipeline_manages_all_signal_generation,
// strategy_type, strategy_name, strategy_id, strategy_version: null}.
Json get_signal_generator_status();

}  // namespace pelmora::positions
