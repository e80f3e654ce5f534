#pragma once
// Pure builders of a custom strategy draft's structured records: the
// compile target, the strategy blueprint (version 1), the validation report and
// the promotion state. They read and write nothing; callers store the
// results (the draft workspace, the market row). A payload, evaluation,
// `params`, `risk_constraints` or `score` that is not a map counts as an
// empty map.
//
// The optimised payload read here: strategy_name, market_hypothesis,
// entry_rule, exit_rule, base_engine, params (timeframe, sl_multiplier and
// tp_multiplier read by name), risk_constraints. The evaluation: verdict,
// score, riskExposure, advice.

#include <string>

#include "base/json.hpp"

namespace pelmora::authoring {

// "plugin" or "template": the value (trimmed, lower-cased) when it is one of
// them; else "plugin" when the base engine (trimmed, lower-cased) is
// "plugin"; else "template".
std::string normalize_compile_target(const std::string& value = "", const std::string& base_engine = "");

// The blueprint (key `spec_version` 1): strategy_id, name, compile_target, base_engine
// ("ema_macd" when empty), market {symbol "XAUUSD", timeframes, regimes},
// thesis, entry, exit, risk, source, metadata.
Json build_strategy_blueprint(const std::string& name, const std::string& document, const Json& optimized = nullptr,
                              const std::string& compile_target = "", const std::string& strategy_id = "");

// {schema, risk, llm_verdict, status, score, risk_exposure, advice,
// updated_at (local time with UTC offset)}.
Json build_validation_report(const Json& evaluation = nullptr, const Json& optimized = nullptr);

// {stage ("draft" when empty), review_status ("pending" when empty),
// promoted_at}.
Json build_promotion_state(const std::string& lifecycle_stage, const std::string& review_status = "pending",
                           const std::string& promoted_at = "");

}  // namespace pelmora::authoring
