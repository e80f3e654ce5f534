#pragma once
// The deciding half of the Commander: the perspective votes become one
// direction and confidence (`aggregate_votes`), the direction is forced into
// line with a strong trend or a trusted regime reading (the locks), and the
// confidence is calibrated against the Commander's own record and then
// vetoed, penalised or boosted by the win rate of the same regime, session
// and direction in the learning store (`_apply_meta_override`).
//
// Everything here is pure except the learning-store reads, each guarded: a
// store that throws leaves the decision as it was before that step.
// Directions are the macro words LONG, SHORT and NEUTRAL; session labels are
// the analysis' BULLISH / SLIGHTLY_BULLISH (up) and BEARISH /
// SLIGHTLY_BEARISH (down).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::core {
class LearningStore;
}

namespace pelmora::llm {

inline constexpr const char* kMacroLong = "LONG";
inline constexpr const char* kMacroShort = "SHORT";
inline constexpr const char* kMacroNeutral = "NEUTRAL";

// One perspective's verdict: the normalised direction, the reply's
// confidence (0.5 when absent), the perspective (technical, macro or
// feedback) and the reply's reason cut to 300 characters.
struct CommanderVote {
  std::string direction;
  double confidence = 0.5;
  std::string perspective;
  std::string reason;
  Json to_json() const;
};

struct VoteAggregate {
  std::string direction;
  double confidence = 0.3;
  std::string reason;
  std::vector<CommanderVote> votes;  // the valid votes
  int vote_count = 0;
  Json to_json() const;  // {direction, confidence, reason, _votes, _vote_count}
};

// Weighted vote: no votes NEUTRAL at 0.3; one vote as it is; otherwise the
// valid votes' weight x confidence per direction, the highest wins (ties in
// the order LONG, SHORT, NEUTRAL), its score over the total weight rounded
// to 4 places and kept within 0.30..0.95. `weights` maps perspective ->
// weight (1.0 for a perspective it lacks; null counts as empty).
VoteAggregate aggregate_votes(const std::vector<CommanderVote>& votes, const Json& weights = Json());

// Any text -> LONG, SHORT or NEUTRAL (UP, BUY, BULL, CALL, BULLISH are LONG;
// PUT, BEAR, DOWN, SELL, BEARISH are SHORT; anything else NEUTRAL).
std::string _normalize_direction(std::string_view raw);
// True for a failure text worth another try (time-outs, network, 429/5xx,
// replies without JSON, resets).
bool _is_transient_error(std::string_view text);
// API_KEY_MISSING, PROVIDER_NOT_CONFIGURED, AUTH_FAILED, API_TIMEOUT,
// NETWORK_ERROR, RATE_LIMITED or API_ERROR.
std::string _classify_error(std::string_view text);

// ---- the ADX ranking of the sessions ----

struct RankedSession {
  std::string session;
  double adx = 0.0;
  std::string direction;  // as the analysis wrote it
  double score = 0.0;
};
// The sessions of `all_sessions` whose value is a map, by ADX high to low
// (equal ADX keeps the record's order).
std::vector<RankedSession> rank_sessions_by_adx(const Json& all_sessions);

// +1 for an up label, -1 for a down label, 0 otherwise (upper-cased first).
int session_label_sign(std::string_view label);

// ---- locks ----

struct LockedDirection {
  std::string direction;
  double confidence = 0.0;  // the raw confidence after the lock cuts
  bool regime_veto = false;
  std::string regime_label;
};
// Short permission, the ADX trend lock (top session ADX >= 30 with a
// directional label), the regime lock (against the store's regime trust)
// and the long-only step, in that order.
LockedDirection apply_direction_locks(std::string_view direction, double confidence, const Json& session_data,
                                      std::string_view current_regime, bool allow_short, core::LearningStore& store);

// ---- confidence adjustment ----

struct MetaOverride {
  std::string direction;
  double confidence = 0.0;
  std::string tag;  // empty when nothing was applied
};
// Veto, penalty or boost from the composite win rate of (regime, session,
// direction) with at least 10 samples; unchanged (empty tag) otherwise.
MetaOverride _apply_meta_override(std::string_view direction, double confidence, std::string_view regime,
                                  std::string_view session, core::LearningStore& store);

struct AdjustedConfidence {
  std::string direction;
  double calibrated_confidence = 0.0;
  std::string meta_override;  // the applied tag, empty for none
};
// Calibration of the raw confidence, then the meta override; each step
// guarded (a failure keeps the value it had).
AdjustedConfidence adjust_commander_confidence(std::string_view direction, double raw_confidence,
                                               std::string_view current_regime, std::string_view current_session,
                                               core::LearningStore& store);

}  // namespace pelmora::llm
