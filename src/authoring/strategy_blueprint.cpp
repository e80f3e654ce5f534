/*
 * Turns the loosely shaped maps of a strategy draft into records with a fixed set of keys. The
 * helpers read a missing or wrongly typed map as an empty one, and empty text as a fallback, so
 * the builders need no shape checks of their own. The blueprint builder settles the base engine
 * first, because the compile target and the market regime both derive from it. The validation
 * report also reads the clock, so two calls on equal input can differ in `updated_at`.
 */
#include "authoring/strategy_blueprint.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"

namespace pelmora::authoring {

namespace {
// Returns a reference, either to the caller's value or to one static empty map, so the argument
// must outlive the use of the result.
const Json& map_or_empty(const Json& value) {
  static const Json kEmpty = Json::object();
  return value.is_object() ? value : kEmpty;
}

const Json& member_map(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  // The temporary null does not escape: map_or_empty answers it with the static map, so the
  // returned reference stays valid after the call.
  return v ? map_or_empty(*v) : map_or_empty(Json());
}

// The member as trimmed text; `fallback` when that is empty.
std::string trimmed_or(const Json& obj, std::string_view key, const std::string& fallback) {
  const Json* v = base::json_find_set(obj, key);
  std::string text = v ? base::trim(base::json_text(*v)) : "";
  return text.empty() ? base::trim(fallback) : text;
}
}  // namespace

std::string normalize_compile_target(const std::string& value, const std::string& base_engine) {
  // " Plugin " gives "plugin" whatever the engine. An unknown value such as "script" is dropped
  // without an error, and the engine then decides: "ema_macd" gives "template".
  const std::string target = base::to_lower(base::trim(value));
  if (target == "plugin" || target == "template") return target;
  return base::to_lower(base::trim(base_engine)) == "plugin" ? "plugin" : "template";
}

Json build_strategy_blueprint(const std::string& name, const std::string& document, const Json& optimized_in,
                              const std::string& compile_target, const std::string& strategy_id) {
  const Json& optimized = map_or_empty(optimized_in);
  const Json& params = member_map(optimized, "params");
  const Json& risk = member_map(optimized, "risk_constraints");
  const std::string base_engine = trimmed_or(optimized, "base_engine", "ema_macd");
  const std::string timeframe = trimmed_or(params, "timeframe", std::string(core::to_text(core::Timeframe::m5)));
  std::string thesis = trimmed_or(optimized, "market_hypothesis", "");
  // The cut to 180 comes before the trim, so a document that opens with 180 blanks counts as empty
  // here and the name becomes the thesis.
  if (thesis.empty()) thesis = base::trim(base::utf8_truncate(document, 180));
  if (thesis.empty()) thesis = base::trim(name);
  Json exit_params = Json::object();
  // Copies just the multipliers that are present, so a missing one leaves no key in the exit
  // parameters.
  for (const char* key : {"sl_multiplier", "tp_multiplier"})
    if (const Json* v = base::json_find(params, key)) exit_params[key] = *v;
  return Json{
      {"spec_version", 1},
      {"strategy_id", base::trim(strategy_id)},
      {"name", base::trim(name)},
      {"compile_target", normalize_compile_target(compile_target, base_engine)},
      {"base_engine", base_engine},
      {"market",
       {{"symbol", "XAUUSD"}, {"timeframes", Json::array({timeframe})}, {"regimes", Json::array({base_engine})}}},
      {"thesis", thesis},
      {"entry",
       {{"rule", trimmed_or(optimized, "entry_rule", "signal_confirmed_and_spread_safe")}, {"params", params}}},
      {"exit", {{"rule", trimmed_or(optimized, "exit_rule", "exit_optimizer_or_sl_tp")}, {"params", exit_params}}},
      {"risk", risk},
      {"source", {{"document", document}, {"document_summary", base::utf8_truncate(document, 220)}}},
      {"metadata", {{"strategy_name", trimmed_or(optimized, "strategy_name", name)}}},
  };
}

Json build_validation_report(const Json& evaluation_in, const Json& optimized_in) {
  const Json& evaluation = map_or_empty(evaluation_in);
  const Json& risk = member_map(map_or_empty(optimized_in), "risk_constraints");
  // The verdict is lower-cased before the comparison below, so "PASS" gives status "pass". Another
  // verdict, say "reject", is kept in `llm_verdict` while the status reads "needs_improve".
  const std::string verdict = base::to_lower(trimmed_or(evaluation, "verdict", "needs_improve"));
  const Json* exposure = base::json_find_set(evaluation, "riskExposure");
  std::string exposure_text = exposure ? base::json_text(*exposure) : "";
  if (exposure_text.empty()) exposure_text = "medium";
  const Json* advice = base::json_find_set(evaluation, "advice");
  return Json{
      {"schema", "pass"},
      {"risk", risk.empty() ? "needs_review" : "pass"},
      {"llm_verdict", verdict},
      {"status", verdict == "pass" ? "pass" : "needs_improve"},
      {"score", member_map(evaluation, "score")},
      {"risk_exposure", exposure_text},
      {"advice", advice ? base::json_text(*advice) : ""},
      {"updated_at", base::fmt_local_iso_offset(base::now())},
  };
}

Json build_promotion_state(const std::string& lifecycle_stage, const std::string& review_status,
                           const std::string& promoted_at) {
  return Json{{"stage", lifecycle_stage.empty() ? "draft" : lifecycle_stage},
              {"review_status", review_status.empty() ? "pending" : review_status},
              {"promoted_at", promoted_at}};
}

}  // namespace pelmora::authoring
