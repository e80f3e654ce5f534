#include "routing/agent_decision_context.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>

#include "base/json_build.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "core/trading_types.hpp"
#include "market/agent_decision_contract.hpp"
#include "market/decision_snapshot.hpp"
#include "routing/decision_policy.hpp"
#include "routing/direction_loss_guard.hpp"
#include "routing/macro_authority.hpp"
#include "routing/structural_guard.hpp"

namespace pelmora::routing {

namespace fs = std::filesystem;

namespace {

// The map under `key`, read in place (an empty map when there is none).
const Json& context_map_field(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = base::json_find(obj, key);
  return v && v->is_object() ? *v : kEmpty;
}

// A map with room for `members`, so that adding them never copies the ones
// already there (a growing map copies its members).
Json context_map_with_room(std::size_t members) {
  Json map = Json::object();
  map.get_ref<Json::object_t&>().reserve(members);
  return map;
}

// A positive multiplier or confidence; missing, 0 or unreadable gives the fallback.
double context_positive_or(const Json& obj, std::string_view key, double fallback) {
  const Json* v = base::json_find(obj, key);
  const double n = v ? _safe_float(*v, 0.0) : 0.0;
  return (std::isfinite(n) && n != 0.0) ? n : fallback;
}

double context_interpreter_fallback_confidence() {
  try {
    return core::get_interpreter_fallback_confidence();
  } catch (const std::exception& e) {
    // A damaged setting must not stop the cycle: the built-in 0.55 holds.
    base::log_warning_once(std::string("agent decision context: interpreter fallback confidence unreadable: ") +
                           e.what());
    return 0.55;
  }
}

Json context_interpreter_view(const Json& interp) {
  const std::string dominant = base::json_upper_or(interp, "dominant_direction", "");
  const std::string bias = base::json_upper_or(interp, "continuation_bias", "");
  std::string side;
  if (dominant == "BULLISH" || bias == "BULLISH") {
    side = to_text(Side::buy);
  } else if (dominant == "BEARISH" || bias == "BEARISH") {
    side = to_text(Side::sell);
  }
  const Json* regime = base::json_find(interp, "market_regime");
  const Json structure = regime ? *regime : interp.value("market_structure", Json());
  // Room for these and the hard conflict guard the context adds.
  Json view = context_map_with_room(12);
  base::json_append_new_member(view, "execution_advice", base::json_upper_or(interp, "execution_advice", "ALLOW_FOLLOW"));
  base::json_append_new_member(view, "buy_multiplier", context_positive_or(interp, "buy_multiplier", 1.0));
  base::json_append_new_member(view, "sell_multiplier", context_positive_or(interp, "sell_multiplier", 1.0));
  base::json_append_new_member(view, "structural_side", side);
  base::json_append_new_member(view, "dominant_direction", dominant);
  base::json_append_new_member(view, "continuation_bias", bias);
  base::json_append_new_member(view, "market_structure", _normalize_regime_label(structure));
  base::json_append_new_member(view, "regime_subtype",
                               _normalize_regime_label(interp.value("regime_subtype", Json())));
  base::json_append_new_member(view, "counter_trend_risk", base::json_upper_or(interp, "counter_trend_risk", "LOW"));
  base::json_append_new_member(view, "entry_timing_hint", base::json_upper_or(interp, "entry_timing_hint", ""));
  base::json_append_new_member(
      view, "llm_confidence",
      context_positive_or(interp, "llm_confidence", context_interpreter_fallback_confidence()));
  return view;
}

}  // namespace

Json _compute_macro_bias(const Json& macro_payload, const Json& policy) {
  return market::build_macro_direction_snapshot(macro_payload, context_map_field(policy, "macro"));
}

Json _load_agent_decision_context(const fs::path& project_root, const Json& scheduler_snapshot,
                                  const RecentClosuresLoader& closures) {
  // The kept contract, shared: only its sections are read.
  const std::shared_ptr<const Json> kept_contract = market::kept_agent_decision_contract();
  const Json& contract = *kept_contract;

  const Json* scheduler_policy = base::json_find(scheduler_snapshot, "decision_policy");
  static const Json kNoPolicy;
  const Json* contract_policy = base::json_find(contract, "decision_policy");
  const Json& source = scheduler_policy && scheduler_policy->is_object() && !scheduler_policy->empty()
                           ? *scheduler_policy
                           : contract_policy ? *contract_policy : kNoPolicy;
  Json policy = _normalize_decision_policy(source);
  _apply_panel_risk_floor(policy);

  // The kept contract's sections, read in place.
  const Json& macro_payload = base::json_map_at(contract, "macro");
  const Json& interp_payload = base::json_map_at(contract, "interpreter");
  Json interpreter = context_interpreter_view(interp_payload);

  Json macro = _compute_macro_bias(macro_payload, policy);
  // Room for the keys added below, so that adding them copies nothing.
  if (macro.is_object()) macro.get_ref<Json::object_t&>().reserve(macro.size() + 16);
  // The contract's timing fields travel with the macro state, so a fresh
  // direction with enough weight can bind execution; without them the
  // freshness test sees no update time and never lets it bind.
  for (const char* key : {"updated_ts", "valid_until", "phase", "degraded"}) {
    if (const Json* v = base::json_find(macro_payload, key); v && !v->is_null()) macro[key] = *v;
  }

  Json rows = Json::array();
  if (closures) {
    try {
      rows = closures(project_root);
    } catch (const std::exception& e) {
      // Unreadable closures give the guard no samples.
      base::log_warning_once(std::string("agent decision context: recent closures unreadable: ") + e.what());
      rows = Json::array();
    }
  }
  Json guard = _compute_direction_loss_guard(project_root, macro, policy, rows);

  const Json* weight_field = base::json_find(macro, "bias_weight");
  double before = weight_field ? _safe_float(*weight_field, 1.0) : 1.0;
  if (!std::isfinite(before)) before = 1.0;
  const double scale = _safe_float(guard.value("scale", Json(1.0)), 1.0);
  macro["bias_weight_before_guard"] = base::round_half_even(before, 4);
  macro["bias_weight"] = base::round_half_even(std::clamp(before * scale, 0.0, 1.0), 4);
  const std::string effective = base::json_upper_or(guard, "effective_direction", "NEUTRAL");
  const bool disempowered = guard.value("disempowered", false);
  // The write-back's block, read from the guard before the guard moves into
  // the macro state.
  Json quality = {{"disempowered", disempowered}};
  if (disempowered) quality["disempower_reason"] = guard.value("reason", "");
  quality["aligned_loss_streak"] = guard.value("aligned_loss_streak", 0);
  quality["aligned_hit_rate"] = guard.value("aligned_hit_rate", 0.0);
  quality["counter_hit_rate"] = guard.value("counter_hit_rate", 0.0);
  if (disempowered) quality["disempowered_direction"] = macro.value("direction", "NEUTRAL");

  macro["effective_direction"] = effective;
  macro["direction_guard"] = std::move(guard);
  macro["direction_disempowered"] = disempowered;
  const std::string authority = _resolve_macro_authority_context(macro);
  macro["macro_authority"] = authority;
  Json binding = base::json_find_set(macro, "binding_direction") ? macro["binding_direction"] : Json();
  if (base::json_blank(&binding)) binding = macro.value("direction", Json("NEUTRAL"));
  if (base::json_blank(&binding)) binding = "NEUTRAL";
  macro["allowed_side"] = std::string(market::resolve_allowed_side(binding, authority.empty() ? "DISABLED" : authority));
  try {
    market::update_macro_direction_quality(quality);
  } catch (const std::exception& e) {
    // The write-back only informs the macro adviser; the cycle goes on.
    base::log_warning_once(std::string("agent decision context: direction quality not written: ") + e.what());
  }

  // The guard reads the view's structural side, dominant direction,
  // continuation bias, execution advice and counter-trend risk: it is handed
  // the view itself (which holds all five) rather than a copy of them.
  Json guard_of_view = _build_structural_hard_conflict_guard(macro, interpreter);
  base::json_append_new_member(interpreter, "hard_conflict_guard", std::move(guard_of_view));

  Json contract_view = context_map_with_room(2);
  base::json_append_new_member(contract_view, "updated_at", base::json_text_or(contract, "updated_at"));
  base::json_append_new_member(contract_view, "lineage", base::json_map_at(contract, "lineage"));
  // Built member by member into its room: the values are moved in, never
  // copied (an initialiser list copies them as the map grows).
  Json context = context_map_with_room(4);
  base::json_append_new_member(context, "decision_policy", std::move(policy));
  base::json_append_new_member(context, "contract", std::move(contract_view));
  base::json_append_new_member(context, "macro", std::move(macro));
  base::json_append_new_member(context, "interpreter", std::move(interpreter));
  return context;
}

}  // namespace pelmora::routing
