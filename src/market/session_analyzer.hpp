#pragma once
// The market's session reading (`SessionAnalysis`): every session of the
// session table scored (session_scoring.hpp) and combined into an overall
// direction, with the regime of the whole window overriding it where the
// regime is sure, the dollar-index correlation signal inside, and from it a
// strategy recommendation and the interpreter-style structure record the
// pipeline stores in the decision contract.
//
// Each reading fetches the quote (the public gold quote of core), the last
// 200 M5 bars (the bar source) and the correlation signal; the sessions'
// scores and the regime classifier's reading are computed again only when
// the bars or the current session differ from the reading before. Inside a
// daemon's tick (`SessionReadingTick`) there is one reading: the first one
// gathers the tick's inputs and every later one of the tick answers with it.
// The engine reaches the real reading through the market-context services
// (context_services.hpp), which the executable installs at start.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "indicators/bar.hpp"
#include "market/context_services.hpp"
#include "market/regime_classifier.hpp"
#include "market/regime_vocabulary.hpp"
#include "market/session_clock.hpp"

namespace pelmora::market {

// A reading asked of something that is not a session reading.
class SessionAnalysisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one reading is made from.
struct SessionInputs {
  std::optional<std::pair<double, double>> quote;  // (bid, ask) of the live quote
  Json bars = Json::array();                       // M5 bar maps, oldest first
  // The bars already read as usable bars (usable_session_bars of their maps),
  // when the source handed them over so; they then stand for `bars`.
  std::optional<indicators::Bars> usable_bars;
  Json macro_correlation = nullptr;                // the correlation signal, or null
};

// The sources of a live reading: the public gold quote, get_ea_bars(200)
// (the bar source's typed snapshot bars when it has them) and the
// correlation signal for the active symbol (null when it fails).
SessionInputs gather_session_inputs();

// The primary sessions whose mean makes the overall score.
inline constexpr std::array<SessionKey, 3> kPrimarySessions{SessionKey::asia, SessionKey::london,
                                                            SessionKey::new_york};

// First match: mean >= 2.0 BULLISH; <= -2.0 BEARISH; >= 0.8 SLIGHTLY_BULLISH;
// <= -0.8 SLIGHTLY_BEARISH; at least one BEARISH, no BULLISH and mean <= -0.3
// SLIGHTLY_BEARISH; at least one BULLISH, no BEARISH and mean >= 0.3
// SLIGHTLY_BULLISH; else NEUTRAL.
MarketDirection overall_session_direction(double mean_score, std::span<const MarketDirection> primaries);

struct RegimeOverride {
  MarketDirection direction = MarketDirection::neutral;
  std::string reason;  // empty without an override
};
// The regime's say on the overall direction: a trend regime (STRONG, WEAK,
// STEALTH) at confidence >= 0.7 whose last `direction=` flag is BULLISH or
// BEARISH replaces an overall direction that differs and is not itself a
// full BULLISH or BEARISH; else TRANSITION, EXTREME or FAKE_TREND at
// confidence >= 0.5 forces NEUTRAL.
RegimeOverride apply_regime_override(MarketDirection overall, const RegimeClassification& regime);

// {bias, note} of the session's historical bias.
Json get_session_bias(std::string_view session_key);

// The reading from given inputs, on the engine's clock. `symbol` picks the
// crypto short form and the current session; empty means no symbol.
Json session_analysis_from(const SessionInputs& inputs, std::string_view symbol = "");
// How many times the readings so far scored the sessions and classified the
// regime afresh; every other reading reused the scoring before it, made from
// the very same bars, current session and interpreter subtype.
std::uint64_t session_scorings();

// The live reading: the real analyze_all_sessions behind the market-context
// services. Inside a SessionReadingTick of the calling thread, the tick's
// reading for `symbol` (made at the first call from the tick's inputs).
Json read_session_analysis(std::string_view symbol = "");
// The same reading shared: inside a tick, the tick's kept reading itself
// (never changed once made); outside one, a fresh reading.
std::shared_ptr<const Json> read_session_analysis_shared(std::string_view symbol = "");

// One session reading per tick: while this lives on a thread, the live
// reading gathers the quote, the bars and the correlation signal once (at the
// tick's first reading) and answers every reading of the thread for a symbol
// with the one it made first. The exit pass, the market-structure export, the
// entry guard's session information and the macro-event scan of one tick so
// read the same bars, and the forming bar's moves between them cost no
// scoring. Scopes nest; the outermost one ends the tick.
class SessionReadingTick {
 public:
  SessionReadingTick();
  ~SessionReadingTick();
  SessionReadingTick(const SessionReadingTick&) = delete;
  SessionReadingTick& operator=(const SessionReadingTick&) = delete;

 private:
  bool outermost_;
};

// The strategy recommendation of a reading; {action HOLD, reason} for an
// error reading. Throws SessionAnalysisError for a record without
// `overall_direction`.
Json session_strategy_recommendation(const Json& analysis);

// The technical direction of a reading: the one figure the engine acts on
// and shows. The Commander's fallback decides from it and tags its decision
// "technical_<label>"; the dashboard's technical trend is its side.
struct TechnicalDirection {
  std::string label;   // the reading's `overall_direction`, upper-cased; "" without one
  std::string side;    // LONG (BULLISH, SLIGHTLY_BULLISH), SHORT (BEARISH,
                       // SLIGHTLY_BEARISH) or NEUTRAL, before any short permission
  double score = 0.0;  // `overall_score`; 0 when absent or not a number
};
TechnicalDirection technical_direction(const Json& analysis);

// The technical trend the status shows, (side, record), from a reading:
// {engine "session_analysis", direction, label, score,
// regime_aware_direction, current_session, bars_used, updated (local wall
// time with a literal Z), updated_ts}; for an error reading (or one without
// a direction) {engine, direction NEUTRAL, reason "no_session_reading",
// error, probability 0.5}.
std::pair<std::string, Json> technical_trend_of(const Json& analysis);

// The interpreter-style structure record of a reading; {} for an error
// reading or one whose current analysis is not a map.
Json market_structure_from(const Json& analysis);
// The structure record of the installed services' reading for the default
// symbol; {} when there is no usable reading.
Json export_market_structure();

// Market-context services whose session reading and recommendation are the
// real ones above (the calendar and the volatility model stay the failure
// answers unless a subclass supplies them).
class SessionContextServices : public MarketContextServices {
 public:
  Json analyze_all_sessions(std::string_view symbol) override;
  std::shared_ptr<const Json> shared_session_analysis(std::string_view symbol) override;
  Json get_strategy_recommendation(const Json& analysis) override;
};

// The text report headed "=== 多时段市场分析 ===", the active session marked
// with "◀".
std::string session_report_text(const Json& analysis, const Json& recommendation);

// The tool `session_analyzer`: prints the report of the live reading for the
// default symbol; exit code 0 (1 when the reading has no usable data).
int session_analyzer_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::market
