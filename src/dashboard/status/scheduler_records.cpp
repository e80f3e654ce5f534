/*
 * Turns the scheduler's snake_case records into the camelCase objects the dashboard reads, with a
 * default for whatever a record lacks. The text fields go through _first_non_empty_str, where the
 * order of the arguments is the order of precedence, and the scores through one rounding helper.
 * On top of these, the selection, market snapshot and execution decision each have a normalizer,
 * and two resolvers pull the winning or selected ids from a raw record. Malformed input is treated
 * as an empty object, and the functions keep no state between calls.
 */
#include "dashboard/status/scheduler_records.hpp"

#include <cmath>

#include "base/text.hpp"
#include "core/trading_types.hpp"

namespace pelmora::dashboard {

namespace {

// Reads one field by the rules of _first_non_empty_str, so a value that is not truthy gives "" and
// is not turned into text.
std::string text_of(const Json& obj, std::string_view key) { return _first_non_empty_str({base::json_at(obj, key)}); }

// A score or confidence: absent, null, empty and unreadable values give 0;
// four decimals, half to even.
double score_of(const Json& obj, std::string_view key) {
  const Json& v = base::json_at(obj, key);
  // Booleans are turned away before the conversion, so a flag in a score field cannot count as a
  // number.
  if (v.is_null() || v.is_boolean()) return 0.0;
  auto n = base::json_to_number(v, false);
  if (!n || !std::isfinite(*n)) return 0.0;
  return base::round_half_even(*n, 4);
}


// The scheduler record's selection: its own `selection` key when present
// (a malformed one does not fall through), else the route's.
Json selection_of(const Json& record) {
  if (!record.is_object()) return Json::object();
  if (const Json* s = base::json_find(record, "selection")) return s->is_object() ? *s : Json::object();
  const Json route = base::json_map_at(record, "route");
  return base::json_map_at(route, "selection");
}

}  // namespace

// Anything but an array gives an empty list. Order and duplicates are kept: `[" a ", null, "",
// "a"]` becomes `["a", "a"]`.
Json _clean_str_list(const Json& values) {
  Json out = Json::array();
  if (!values.is_array()) return out;
  for (const auto& v : values) {
    if (v.is_null()) continue;
    std::string t = base::trim(base::json_text(v));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The first usable value wins. A text of blanks passes the truth test but is empty once trimmed,
// so the search goes on: "  " followed by "M5" gives "M5". With nothing usable the result is "".
std::string _first_non_empty_str(std::initializer_list<Json> values) {
  for (const auto& v : values) {
    if (!base::json_truthy(v)) continue;
    std::string t = base::trim(base::json_text(v));
    if (!t.empty()) return t;
  }
  return "";
}

// The two selected ids only fill gaps. A winner named in the selection is kept even when the
// selection did not pass.
Json _normalize_route_selection(const Json& raw_selection, std::string_view selected_strategy_id,
                                std::string_view selected_instance_id) {
  const Json sel = raw_selection.is_object() ? raw_selection : Json::object();
  const bool passed = base::json_truthy(base::json_at(sel, "passed"));
  std::string winner_strategy = text_of(sel, "winner_strategy_id");
  std::string winner_instance = text_of(sel, "winner_instance_id");
  // The selected id stands in only for a passed selection. With no winner named and "s1" selected,
  // the winner is "s1" if passed and "" if not, so a failed selection is not given a winner it
  // never had.
  if (winner_strategy.empty() && passed) winner_strategy = base::trim(selected_strategy_id);
  if (winner_instance.empty() && passed) winner_instance = base::trim(selected_instance_id);
  // Refers into `sel`, which lives until the return. The candidates are copied out as they are,
  // with their original keys.
  const Json& ranked = base::json_at(sel, "ranked_candidates");
  Json out = Json::object();
  out["passed"] = passed;
  out["reason"] = _first_non_empty_str({base::json_at(sel, "reason"), Json("NO_SELECTION")});
  out["winnerStrategyId"] = winner_strategy;
  out["winnerInstanceId"] = winner_instance;
  out["winnerScore"] = score_of(sel, "winner_score");
  out["runnerUpScore"] = score_of(sel, "runner_up_score");
  out["selectionMargin"] = score_of(sel, "selection_margin");
  out["rankedCandidates"] = ranked.is_array() ? ranked : Json::array();
  return out;
}

std::pair<std::string, std::string> _resolve_scheduler_route_winner_fields(const Json& raw_scheduler) {
  const Json sel = selection_of(raw_scheduler);
  const Json* passed = base::json_find(sel, "passed");
  // Stricter than _normalize_route_selection: only a real boolean true counts, so a 1 or the text
  // "true" gives two empty ids.
  if (!passed || !passed->is_boolean() || !passed->get<bool>()) return {"", ""};
  return {text_of(sel, "winner_strategy_id"), text_of(sel, "winner_instance_id")};
}

// Precedence is the decision's executed id, its selected id, the selection's winner, then the
// record's own selected id. If the decision has only a selected "b" and the winner is "c", the
// result is "b". Here the winner counts whether or not the selection passed.
std::pair<std::string, std::string> _resolve_scheduler_selected_fields(const Json& raw_scheduler) {
  const Json record = raw_scheduler.is_object() ? raw_scheduler : Json::object();
  const Json decision = base::json_map_at(record, "execution_decision");
  const Json sel = selection_of(record);
  // Builds the key names from the kind, as in `executed_strategy_id`. Strategy and instance are
  // looked up separately, so the two ids can come from different levels.
  auto pick = [&](std::string_view kind) {
    const std::string executed = "executed_" + std::string(kind) + "_id";
    const std::string selected = "selected_" + std::string(kind) + "_id";
    const std::string winner = "winner_" + std::string(kind) + "_id";
    return _first_non_empty_str({base::json_at(decision, executed), base::json_at(decision, selected),
                                 base::json_at(sel, winner), base::json_at(record, selected)});
  };
  return {pick("strategy"), pick("instance")};
}

// Identity fields come from the snapshot's top level, the market description from its `normalized`
// part. Symbol and timeframe have defaults; other absent texts become "". The three nested objects
// are passed on with their original keys.
Json _normalize_canonical_market_snapshot(const Json& raw_snapshot) {
  const Json snap = raw_snapshot.is_object() ? raw_snapshot : Json::object();
  const Json normalized = base::json_map_at(snap, "normalized");
  Json out = Json::object();
  out["snapshotId"] = text_of(snap, "snapshot_id");
  out["generatedAt"] = text_of(snap, "generated_at");
  out["symbol"] = _first_non_empty_str({base::json_at(snap, "symbol"), Json("XAUUSD")});
  out["timeframe"] = _first_non_empty_str({base::json_at(snap, "timeframe"), Json(core::to_text(core::Timeframe::m5))});
  out["marketFamily"] = text_of(normalized, "market_family");
  out["marketPhase"] = text_of(normalized, "market_phase");
  out["entryFamily"] = text_of(normalized, "entry_family");
  out["sessionBucket"] = text_of(normalized, "session_bucket");
  out["directionBias"] = text_of(normalized, "direction_bias");
  out["volatilityState"] = text_of(normalized, "volatility_state");
  out["structureState"] = text_of(normalized, "structure_state");
  out["confidence"] = score_of(normalized, "confidence");
  out["normalizationReason"] = text_of(normalized, "normalization_reason");
  out["normalized"] = normalized;
  out["raw"] = base::json_map_at(snap, "raw");
  out["sourceContext"] = base::json_map_at(snap, "source_context");
  return out;
}

Json _normalize_execution_decision(const Json& raw_decision, const Json& route_payload,
                                   std::string_view selected_strategy_id, std::string_view selected_instance_id) {
  const Json d = raw_decision.is_object() ? raw_decision : Json::object();
  const Json route = route_payload.is_object() ? route_payload : Json::object();
  // Normalized first so that the market and entry family can be taken from the route's snapshot
  // when the decision does not name them.
  const Json route_market = _normalize_canonical_market_snapshot(base::json_map_at(route, "canonical_market_snapshot"));
  const std::string action =
      base::to_upper(_first_non_empty_str({base::json_at(d, "action"), Json(core::to_text(core::Action::hold))}));
  const std::string side =
      base::to_upper(_first_non_empty_str({base::json_at(d, "side"), Json(core::to_text(core::Side::none))}));
  std::string decision = base::to_upper(text_of(d, "decision"));
  // An explicit decision is kept, in upper case. Only without one is it derived: EXECUTE when
  // action and side together open an entry, the hold text otherwise.
  if (decision.empty()) {
    const auto a = core::action_from_text(action);
    const auto s = core::side_from_text(side);
    decision = core::opens_entry(a, s) ? std::string("EXECUTE")
                                                                       : std::string(core::to_text(core::Action::hold));
  }
  const std::string owner_strategy = _first_non_empty_str(
      {base::json_at(d, "entry_owner_strategy_id"), base::json_at(route, "entry_owner_strategy_id")});
  const std::string owner_instance = _first_non_empty_str(
      {base::json_at(d, "entry_owner_instance_id"), base::json_at(route, "entry_owner_instance_id")});
  // Falls back to the entry owner, so a decision that names only an owner reports it as executed
  // too. The reverse does not hold: an executed id alone leaves the owner missing.
  const std::string executed_strategy =
      _first_non_empty_str({base::json_at(d, "executed_strategy_id"), base::json_at(d, "entry_owner_strategy_id"),
                            base::json_at(route, "entry_owner_strategy_id")});
  const std::string executed_instance =
      _first_non_empty_str({base::json_at(d, "executed_instance_id"), base::json_at(d, "entry_owner_instance_id"),
                            base::json_at(route, "entry_owner_instance_id")});
  Json out = Json::object();
  out["decision"] = decision;
  out["action"] = action;
  out["side"] = side;
  out["selectedStrategyId"] =
      _first_non_empty_str({base::json_at(d, "selected_strategy_id"), Json(std::string(selected_strategy_id))});
  out["selectedInstanceId"] =
      _first_non_empty_str({base::json_at(d, "selected_instance_id"), Json(std::string(selected_instance_id))});
  out["entryOwnerStrategyId"] = owner_strategy;
  out["entryOwnerInstanceId"] = owner_instance;
  out["executedStrategyId"] = executed_strategy;
  out["executedInstanceId"] = executed_instance;
  // Both attribution states look at the strategy id alone; an absent instance id still reads as
  // resolved.
  out["entryOwnerAttributionStatus"] = owner_strategy.empty() ? "missing" : "resolved";
  out["executionAttributionStatus"] = executed_strategy.empty() ? "missing" : "resolved";
  out["reason"] = text_of(d, "reason");
  out["confidence"] = score_of(d, "confidence");
  out["routeFamily"] = _first_non_empty_str({base::json_at(d, "route_family"), base::json_at(route, "route_family")});
  // Reading `route_market` with [] relies on the snapshot normalizer setting both family keys in
  // every case, since the object is const and a missing key could not be added.
  out["marketFamily"] = _first_non_empty_str({base::json_at(d, "market_family"), route_market["marketFamily"]});
  out["entryFamily"] = _first_non_empty_str({base::json_at(d, "entry_family"), route_market["entryFamily"]});
  out["fitReason"] = text_of(d, "fit_reason");
  out["decisionSource"] = text_of(d, "decision_source");
  return out;
}

// The fallback is used only for a blank id. An id the catalog does not know, or has no name for,
// is returned itself, so "s9" shows as "s9".
std::string _strategy_name_from_catalog(const Json& catalog, std::string_view strategy_id, std::string_view fallback) {
  const std::string id = base::trim(strategy_id);
  if (id.empty()) return std::string(fallback);
  if (catalog.is_object()) {
    const std::string name = text_of(catalog, id);
    if (!name.empty()) return name;
  }
  return id;
}

}  // namespace pelmora::dashboard
