#pragma once
// The Commander: one call turns the multi-session technical analysis into
// the macro direction LONG, SHORT or NEUTRAL with a confidence.
//
// It builds one long prompt (instrument identity, ADX ranking, trend-strength
// block, recent performance from `logs/trading_ledger.ndjson`, the lesson
// block, regime, factor cross-check, the sessions, position, dollar-index
// correlation, confidence floor, direction rule, reply format), asks three
// perspectives of the trend-analyst role in turn (technical, macro,
// feedback), records each vote and the judgment in the learning store, and
// hands the votes to commander_votes.hpp. A round in which every
// perspective failed, or a non-transient failure, gives the degraded
// fallback decision (the last good direction while it is under 600 s old,
// else the technical overall direction), so a caller always gets a record.
//
// Waits (back-off between tries and rounds) go through the engine clock;
// their random jitter comes from a source tests may replace. Model replies
// are parsed through the shared JSON extraction; nothing here throws for a
// model or network failure.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "llm/commander_votes.hpp"

namespace pelmora::llm {

struct CommanderRequest {
  Json session_data;        // the session analysis record
  Json structure_snapshot;  // null when absent
  std::string current_regime = "UNKNOWN";
  double vol_ratio = 1.0;
  Json current_position;    // null when absent
  Json macro_correlation;   // null when absent
  bool force_refresh = false;  // accepted; no effect inside the call
  bool allow_short = false;
  std::string symbol = "XAUUSD";
};

// The CommanderDecision map (direction, confidence, reason, degraded, ...,
// calibrated_confidence, updated_ts, and on the voting path _latency_ms,
// _regime_veto, _regime_label, _model, plus `meta_override` when the meta
// override applied a tag).
Json call_commander(const CommanderRequest& request);

// The user prompt of one call; `performance` is the recent direction
// performance record (its `summary` decides the performance and lessons
// blocks) and `lessons` the lesson block text.
std::string build_commander_prompt(const CommanderRequest& request, const Json& performance,
                                   const std::string& lessons);

// One perspective: (reply map or absent, error text, empty on success).
// Up to 3 tries; a transient error on the first two waits min(2^k, 9) s plus
// a jitter in 0..1 s.
std::pair<std::optional<Json>, std::string> _call_single_perspective(const std::string& name,
                                                                     const std::string& system_prompt,
                                                                     const std::string& user_prompt,
                                                                     double temperature = 0.15, int max_tokens = 2000,
                                                                     int timeout_s = 120);

// The degraded fallback decision for a failure text.
Json _fallback_response(const Json& session_data, const std::string& error, bool allow_short);

// {long_win_rate, short_win_rate, total_trades, buy_trades, sell_trades,
// buy_total_pnl, sell_total_pnl, summary} over the last 20 closes of the
// trading ledger; an empty summary when there are none.
Json _recent_direction_performance(int lookback_trades = 20);
// The feedback perspective's learning context (empty text without trades).
std::string _build_brain_context(const std::string& current_regime, const std::string& current_session = "");
// The macro perspective's context (empty text when no line results).
std::string _build_macro_context(const std::string& current_regime);
// The technical perspective's context: always empty.
std::string _build_technical_context(const std::string& current_regime);

// ---- process state and test seams ----

// The last good direction {direction, confidence, reason, updated_ts}.
Json last_good_direction();
// Back to the start-up default NEUTRAL at 0.55 ("startup_default", 0.0).
void reset_last_good_direction();
// The jitter source: a uniform draw in [low, high]. nullptr restores the
// process's random source. Returns the previous one.
using JitterSource = std::function<double(double low, double high)>;
JitterSource set_commander_jitter(JitterSource source);

}  // namespace pelmora::llm
