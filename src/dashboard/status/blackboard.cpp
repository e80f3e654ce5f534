/*
 * Condenses the runtime's blackboard file, scheduler snapshot, strategy status, parameters and
 * market view into one status block for the dashboard, and keeps a background-refreshed technical
 * trend beside it. _get_blackboard_data supplies the parsed file through a stamp-checked cache;
 * _compact_blackboard_for_status takes such an object, reads the other sources itself and fills
 * each section by a fixed order of fallbacks. The preview builders normalise the role cards and
 * lean on the projected route when a card is blank. Sources, blackboard cache and trend cache each
 * have their own mutex, and sources are called and files parsed outside those locks.
 */
#include "dashboard/status/blackboard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/projections.hpp"
#include "dashboard/status/risk_feeds.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/scheduler_records.hpp"
#include "dashboard/status/strategy_status.hpp"
#include "market/decision_snapshot.hpp"
#include "market/regime_vocabulary.hpp"
#include "market/session_analyzer.hpp"

namespace pelmora::dashboard {

namespace {

using base::json_at;
using base::json_map_at;

// ---- sources ----

std::mutex g_board_sources_mu;
// Replaceable callables for the block's inputs. An empty slot means the built-in loader is used, a
// choice made at each call site.
BlackboardSources g_board_sources;

// Returns a copy so that callers run the callables after the lock is released; a slow source then
// doesn't hold up others, and a source may itself call set_blackboard_sources without deadlock.
BlackboardSources board_sources() {
  std::lock_guard lock(g_board_sources_mu);
  return g_board_sources;
}

// Guarantees an object whatever the source does: a thrown std::exception or a non-object result
// both become {}. The text in what only names the source in the warning.
Json call_or_empty(const std::function<Json()>& fn, const char* what) {
  try {
    Json v = fn();
    return v.is_object() ? v : Json::object();
  } catch (const std::exception& e) {
    // A failing source counts as empty; the block is built from the rest.
    base::log_warning_once(std::string("[blackboard] ") + what + " unreadable: " + e.what());
    return Json::object();
  }
}

// An artifact that can't be resolved, can't be read or isn't an object gives {}, so callers can
// look up keys without checking first.
Json logs_record(const char* name) {
  const auto path = _resolve_runtime_artifact(ArtifactScope::logs, name);
  if (!path) return Json::object();
  const base::BoundedJson read = base::read_bounded_json(*path);
  return read.value && read.value->is_object() ? *read.value : Json::object();
}
Json default_effective_params() { return logs_record("effective_params.json"); }

// ---- the blackboard cache ----

struct BlackboardCache {
  // Epoch seconds taken before the file was read, so the entry's age includes the parse time.
  double ts = 0.0;
  std::string file;
  // Together with file and size this is the identity of the parsed file; a change in any one of
  // the three forces a new read while the size is within the parse limit.
  long long mtime_ns = 0;
  long long size = 0;
  // Null means nothing is cached yet, which is why both cache tests in _get_blackboard_data check
  // it first.
  Json value = nullptr;
};
std::mutex g_bb_mu;
BlackboardCache g_bb;
std::atomic<long long> g_bb_parses{0};

// ---- the trend cache ----

struct TrendCache {
  // Starts at zero so that the first reader finds the entry expired and starts a refresh.
  double ts = 0.0;
  std::string direction = "NEUTRAL";
  Json data = Json::object();
  // True from the moment a reader claims the refresh until that refresh ends or fails to start; it
  // keeps later readers from starting a second thread.
  bool refreshing = false;
};
std::mutex g_trend_mu;
TrendCache g_trend;

Json map_or_empty(const Json& v) { return v.is_object() ? v : Json::object(); }
Json board_list_or_empty(const Json& v) { return v.is_array() ? v : Json::array(); }
std::string trimmed(const Json& v) { return base::trim(base::json_text(v)); }
// Turns a missing key into an explicit null, so the block carries the same keys whether or not the
// source had them.
Json value_or_null(const Json& section, std::string_view key) {
  const Json* v = base::json_find(section, key);
  return v ? *v : Json(nullptr);
}
// Text counts by being non-empty, not by its meaning: "false" and "0" are true, while "", 0, [],
// {} and null are false.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}
Json text_or_empty_str(const Json& v) { return v.is_null() ? std::string() : base::json_text(v); }

}  // namespace

// Swaps under the lock and hands back the previous set, so a caller can restore it afterwards.
BlackboardSources set_blackboard_sources(BlackboardSources s) {
  std::lock_guard lock(g_board_sources_mu);
  std::swap(g_board_sources, s);
  return s;
}

// Takes the two cache locks one after the other, never nested, so no lock order arises between
// them.
void _reset_blackboard_caches() {
  {
    std::lock_guard lock(g_bb_mu);
    g_bb = BlackboardCache{};
  }
  std::lock_guard lock(g_trend_mu);
  g_trend = TrendCache{};
  g_bb_parses = 0;
}

// Counts attempts to read the file, including those that yield no value; answers from the cache
// don't raise it.
long long _blackboard_parse_count() { return g_bb_parses.load(); }

// Returns null when the file is absent or unreadable, otherwise a copy of the parsed value. The
// lock is dropped during the parse, so two callers may parse at once and the later one to finish
// sets the cache.
Json _get_blackboard_data() {
  try {
    const auto path = _resolve_runtime_root_artifact("blackboard_state.json");
    if (!path) return nullptr;
    struct stat st {};
    long long mtime_ns = 0, size = 0;
    // The stamp is taken before the read on purpose. If the file is rewritten in between, newer
    // content is stored under the older stamp and the next call sees a mismatch and reads again. A
    // stat error other than a missing file leaves the stamp at 0/0 and still tries the read.
    if (::stat(path->c_str(), &st) == 0) {
      mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
      size = static_cast<long long>(st.st_size);
    } else if (errno == ENOENT) {
      return nullptr;
    }
    const double now = base::now_epoch();
    {
      std::lock_guard lock(g_bb_mu);
      // A hit needs both a young entry and an unchanged stamp. The age limit also picks up a
      // rewrite that left the same time and size.
      if (!g_bb.value.is_null() && now - g_bb.ts < kBlackboardCacheSec && g_bb.file == path->string() &&
          g_bb.mtime_ns == mtime_ns && g_bb.size == size)
        return g_bb.value;
      // An oversized file is not parsed while any earlier value exists.
      if (size > kBlackboardMaxParseBytes && !g_bb.value.is_null()) return g_bb.value;
    }
    ++g_bb_parses;
    base::BoundedJson read = base::read_bounded_json(*path);
    // A failed read answers null for this call but leaves the cached entry and its stamp as they
    // were.
    if (!read.value) return nullptr;
    std::lock_guard lock(g_bb_mu);
    g_bb = BlackboardCache{now, path->string(), mtime_ns, size, *read.value};
    return g_bb.value;
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[blackboard] read failed: ") + e.what());
    return nullptr;
  }
}

// ---- role cards ----

std::string _normalize_role_card_bias(const Json& value) {
  const std::string v = base::to_upper(trimmed(value));
  if (v == core::Side::buy || v == "BULL") return "LONG";
  if (v == core::Side::sell || v == "BEAR") return "SHORT";
  if (v == "LONG" || v == "SHORT" || v == "NEUTRAL") return v;
  return "UNKNOWN";
}

// Takes the first usable value in the order given, then clamps it to 0..1. Nulls, empty texts,
// booleans, NaN and non-numbers are passed over: {null, true, 1.4} gives 1.0. With nothing usable
// the result is null rather than 0, so "not known" stays distinct from "no confidence".
Json _normalize_role_card_confidence(std::initializer_list<Json> values) {
  for (const Json& v : values) {
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) continue;
    if (v.is_boolean()) continue;
    const std::optional<double> n = base::json_to_number(v, false);
    if (!n || std::isnan(*n)) continue;
    return std::clamp(*n, 0.0, 1.0);
  }
  return nullptr;
}

// Yields the snapshot's macro section, or the whole snapshot when that section is missing or
// empty, so the bias fields may sit at either level. Failures give {}.
Json _load_decision_snapshot_macro_payload() {
  try {
    const BlackboardSources src = board_sources();
    const Json snap = src.decision_snapshot ? src.decision_snapshot() : market::load_decision_snapshot();
    if (!snap.is_object()) return Json::object();
    const Json macro = json_map_at(snap, "macro");
    return macro.empty() ? snap : macro;
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[blackboard] decision snapshot failed: ") + e.what());
    return Json::object();
  }
}

// The macro section's own bias wins unless it is UNKNOWN. Confidence is chosen separately, so it
// may come from the snapshot's bias_weight even when the bias came from the macro section.
Json _build_macro_commander_preview(const Json& macro_in, const Json& route_in) {
  const Json macro = map_or_empty(macro_in);
  const Json route = map_or_empty(route_in);
  const Json snap = _load_decision_snapshot_macro_payload();
  const auto directional = [](const std::string& b) { return b == "LONG" || b == "SHORT"; };
  std::string bias = _normalize_role_card_bias(json_at(macro, "bias"));
  if (bias == "UNKNOWN") {
    const std::string snap_dir = _normalize_role_card_bias(json_at(snap, "direction"));
    const std::string snap_eff = _normalize_role_card_bias(json_at(snap, "effective_direction"));
    // A LONG or SHORT beats a NEUTRAL from the snapshot: direction NEUTRAL with
    // effective_direction BEAR gives SHORT.
    if (directional(snap_dir)) {
      bias = snap_dir;
    } else if (directional(snap_eff)) {
      bias = snap_eff;
    } else {
      // Neither snapshot field is directional here, so its NEUTRAL or UNKNOWN is only the default.
      // The first route field that isn't UNKNOWN replaces it, even with NEUTRAL.
      bias = snap_dir;
      for (const char* k : {"macro_direction", "effective_macro_direction", "binding_macro_direction"}) {
        const std::string r = _normalize_role_card_bias(json_at(route, k));
        if (r != "UNKNOWN") {
          bias = r;
          break;
        }
      }
    }
  }
  Json out = Json::object();
  out["bias"] = bias;
  out["confidence"] = _normalize_role_card_confidence({json_at(macro, "confidence"), json_at(snap, "bias_weight")});
  const Json* calls = base::json_find(macro, "daily_calls");
  out["daily_calls"] = calls ? *calls : Json(0);
  out["trigger_reason"] = value_or_null(macro, "trigger_reason");
  return out;
}

// The micro section's regime comes first and the route's fills in when it is blank. A found
// is_defensive_env flag decides alone, even when false; otherwise the flag is derived from the
// regime.
Json _build_micro_sniper_preview(const Json& micro_in, const Json& route_in) {
  const Json micro = map_or_empty(micro_in);
  const Json route = map_or_empty(route_in);
  const std::string section_regime = trimmed(json_at(micro, "current_regime"));
  const std::string route_regime = _first_non_empty_str({json_at(route, "regime"), json_at(route, "regime_subtype")});
  const std::string current = section_regime.empty() ? route_regime : section_regime;
  const std::string label = market::normalize_regime_label(current);
  Json out = Json::object();
  // A regime taken from the route is shown in its own wording, only upper-cased, whereas the
  // section's is shown as the normalised label. The defensive test uses the normalised label in
  // both cases.
  out["current_regime"] = section_regime.empty() && !route_regime.empty() ? base::to_upper(route_regime) : label;
  if (const Json* d = base::json_find(micro, "is_defensive_env"))
    out["is_defensive_env"] = truthy(*d);
  else
    out["is_defensive_env"] = market::is_range_regime(label) || market::is_defensive_regime(label);
  out["knife_catching_risk"] = truthy(json_at(micro, "knife_catching_risk"));
  out["ny_session_active"] = value_or_null(micro, "ny_session_active");
  const Json* counter = base::json_find(micro, "override_counter");
  out["override_counter"] = counter ? *counter : Json(0);
  const Json* threshold = base::json_find(micro, "override_threshold");
  out["override_threshold"] = threshold ? *threshold : Json(2);
  return out;
}

// Negative values are raised to 0 and there is no upper cap: -0.5 gives 0.0 and 1.5 stays 1.5. A
// boolean counts as unreadable, so false gives 1.0, not 0.
Json _build_risk_commissar_preview(const Json& risk_in) {
  // Missing or unreadable counts as full size; zero means no new size and
  // stays zero.
  const Json& raw = json_at(risk_in, "position_multiplier");
  double multiplier = 1.0;
  if (!raw.is_null() && !raw.is_boolean()) {
    const std::optional<double> n = base::json_to_number(raw, false);
    if (n && !std::isnan(*n)) multiplier = std::max(0.0, *n);
  }
  return Json{{"position_multiplier", multiplier}};
}

// ---- the compact block ----

Json _compact_blackboard_for_status(const Json& blackboard_in) {
  const Json bb = map_or_empty(blackboard_in);
  const Json macro = json_map_at(bb, "Macro_Commander");
  const Json micro = json_map_at(bb, "Micro_Sniper");
  const Json risk = json_map_at(bb, "Risk_Commissar");
  const Json sched = json_map_at(bb, "Scheduler_Runtime");
  const Json arb = json_map_at(bb, "Execution_Arbitration");
  const Json inst = json_map_at(bb, "Strategy_Instances");
  const Json protocol = json_map_at(bb, "Risk_Protocol");

  const BlackboardSources src = board_sources();
  Json snapshot = Json::object();
  try {
    snapshot = map_or_empty(_load_runtime_scheduler_snapshot());
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[blackboard] scheduler snapshot unreadable: ") + e.what());
  }
  // Only says that the snapshot has content; no age is checked here. It picks the scheduler input
  // as a whole, snapshot or blackboard section, without merging the two, and later sets
  // source_layer.
  const bool fresh = !snapshot.empty();
  const Json runtime = fresh ? snapshot : sched;
  const Json status = call_or_empty(
      src.runtime_strategy_status ? src.runtime_strategy_status : std::function<Json()>(_runtime_strategy_status_payload),
                                    "strategy runtime status");
  const Json active = json_map_at(status, "active");
  const Json effective_params =
      call_or_empty(src.effective_params ? src.effective_params : std::function<Json()>(default_effective_params),
                    "effective parameters");
  const Json fallback = json_map_at(effective_params, "runtime_scheduler");
  const Json market = call_or_empty(src.market_state ? src.market_state : std::function<Json()>(_load_strategy_market_state_view),
                                    "market state");
  const Json instances = board_list_or_empty(json_at(market, "runtime_instances"));

  // The strategy and session projections get the same runtime and fallback objects, so both
  // describe the same scheduler state. Most of the sections below then read from the projection's
  // effective part.
  StrategyProjectionInputs pin;
  pin.catalog = json_map_at(market, "catalog");
  pin.effective_payload = effective_params;
  pin.runtime_active = active;
  pin.runtime_scheduler = runtime;
  pin.scheduler_fallback = fallback;
  const Json projection = _normalize_strategy_projection(pin);
  const Json eff = json_map_at(projection, "effective");
  const Json session = _build_session_scheduler_projection(json_map_at(market, "decision_policy"), runtime, fallback);

  const Json active_strategy_ids = _clean_str_list(json_at(eff, "activeStrategyIds"));
  const Json active_instance_ids = _clean_str_list(json_at(eff, "activeInstanceIds"));
  const std::string selected_strategy = trimmed(json_at(eff, "selectedStrategyId"));
  const std::string selected_instance = trimmed(json_at(eff, "selectedInstanceId"));
  const Json route = json_map_at(eff, "route");
  const Json guard = json_map_at(eff, "directionGuard");
  const Json snap_route = json_map_at(snapshot, "route");
  const Json risk_decision = json_map_at(snapshot, "risk_decision");
  // The owner may stand at the top of the snapshot or inside its risk decision; the top-level one
  // wins when it isn't empty.
  Json owner = json_map_at(snapshot, "execution_owner");
  if (owner.empty()) owner = json_map_at(risk_decision, "execution_owner");

  // Instance rows.
  Json rows = json_map_at(inst, "instances");
  // Only when the blackboard has no instance rows are they rebuilt from the active ids and the
  // first market row with the same instance_id. An id without such a row still gets an entry, with
  // allocation 0.0, so no active instance drops out.
  if (rows.empty() && !active_instance_ids.empty()) {
    for (const Json& id_json : active_instance_ids) {
      const std::string id = id_json.get<std::string>();
      Json found = Json::object();
      for (const Json& row : instances)
        if (row.is_object() && trimmed(json_at(row, "instance_id")) == id) {
          found = row;
          break;
        }
      Json row = Json::object();
      row["strategy_id"] = base::json_text(json_at(found, "strategy_id"));
      row["role"] = base::json_text(json_at(found, "role"));
      row["status"] = base::json_text(json_at(found, "status"));
      row["allocation"] = base::json_to_number(json_at(found, "allocation"), false).value_or(0.0);
      row["weight"] = base::json_to_number(json_at(json_map_at(eff, "instanceWeights"), id), false).value_or(0.0);
      row["selected"] = id == selected_instance;
      rows[id] = row;
    }
  }

  // Governor blockers and the global state.
  Json blockers = Json::array();
  // The first source that still has reasons after normalising is taken whole; lists aren't merged.
  // If the protocol's list is empty and the risk decision holds one reason, that one is used and
  // the arbitration section is not consulted.
  for (const Json& raw : {json_at(protocol, "governor_blockers"), json_at(risk_decision, "governor_blockers"),
                          json_at(risk_decision, "blocked_reasons"), json_at(arb, "blocked_reasons")}) {
    blockers = _normalize_blocker_reasons(raw);
    if (!blockers.empty()) break;
  }
  std::string global_state = base::to_lower(trimmed(json_at(protocol, "global_state")));
  if (global_state.empty()) global_state = base::to_lower(trimmed(json_at(risk_decision, "global_state")));
  // The state can only end as "blocked" or "normal", and "blocked" needs at least one reason to
  // show. "blocked" with an empty list is therefore reported as "normal".
  if (global_state != "blocked" || blockers.empty()) global_state = "normal";

  const Json route_out = route;
  Json block = Json::object();
  block["Macro_Commander"] = _build_macro_commander_preview(macro, route);
  block["Micro_Sniper"] = _build_micro_sniper_preview(micro, route);
  block["Risk_Commissar"] = _build_risk_commissar_preview(risk);

  Json s = Json::object();
  for (const char* k : {"mode", "arbiter", "reason"}) s[k] = value_or_null(eff, k);
  s["active_strategy_ids"] = active_strategy_ids;
  s["active_instance_ids"] = active_instance_ids;
  s["selected_strategy_id"] = selected_strategy;
  s["selected_instance_id"] = selected_instance;
  const Json loaded = json_at(sched, "loaded_strategy_ids");
  s["loaded_strategy_ids"] = loaded.is_array() && !loaded.empty() ? loaded : active_strategy_ids;
  s["strategy_health"] = json_map_at(sched, "strategy_health");
  s["route"] = route_out;
  s["session_scheduler"] = json_map_at(session, "effective");
  s["route_family"] = value_or_null(eff, "routeFamily");
  s["allowed_side"] = value_or_null(eff, "allowedSide");
  s["selection"] = value_or_null(eff, "selection");
  s["canonical_market"] = value_or_null(eff, "canonicalMarket");
  s["execution_decision"] = value_or_null(eff, "executionDecision");
  Json candidates = _clean_str_list(json_at(eff, "candidateStrategyIds"));
  // Candidates, and the weights below, come from the projection first and from the route only when
  // the projection has none.
  if (candidates.empty()) candidates = _clean_str_list(json_at(route, "candidate_strategy_ids"));
  s["candidate_strategy_ids"] = candidates;
  Json weights = json_map_at(eff, "routerWeights");
  if (weights.empty()) weights = json_map_at(route, "weights");
  if (weights.empty()) weights = json_map_at(route, "router_weights");
  s["router_weights"] = weights;
  s["direction_guard"] = guard;
  s["strategy_weights"] = json_map_at(eff, "strategyWeights");
  s["instance_weights"] = json_map_at(eff, "instanceWeights");
  const Json configured = json_map_at(projection, "configured");
  s["configured_strategy_id"] = value_or_null(configured, "strategyId");
  s["configured_strategy_name"] = value_or_null(configured, "strategyName");
  s["selected_strategy_name"] = value_or_null(eff, "selectedStrategyName");
  s["source_layer"] = value_or_null(eff, "sourceLayer");
  s["field_sources"] = value_or_null(eff, "fieldSources");
  // Id and time are given only for a non-empty snapshot; otherwise they are empty text, so data
  // from the blackboard isn't labelled with a snapshot's identity.
  s["snapshot_id"] = fresh ? text_or_empty_str(json_at(snapshot, "snapshot_id")) : Json(std::string());
  s["generated_at"] = fresh ? text_or_empty_str(json_at(snapshot, "generated_at")) : Json(std::string());
  s["source_versions"] = json_map_at(snapshot, "source_versions");
  block["Scheduler_Runtime"] = s;

  const std::string layer = fresh ? "runtime_snapshot" : "blackboard";
  Json a = Json::object();
  for (const char* k : {"final_action", "final_side", "net_score", "confidence", "hold_mode"}) a[k] = value_or_null(arb, k);
  Json reasons = json_at(arb, "blocked_reasons");
  if (!reasons.is_array() || reasons.empty()) reasons = board_list_or_empty(json_at(snapshot, "blocked_reasons"));
  a["blocked_reasons"] = reasons;
  const Json* last = base::json_find_set(arb, "last_execution_status");
  if (!last) last = base::json_find_set(snapshot, "last_execution_status");
  a["last_execution_status"] = last ? *last : Json(nullptr);
  // These two ids come from the snapshot alone, unlike those in Scheduler_Runtime, which come from
  // the projection, so the two sections may differ.
  a["selected_instance_id"] = base::json_text(json_at(snapshot, "selected_instance_id"));
  a["selected_strategy_id"] = base::json_text(json_at(snapshot, "selected_strategy_id"));
  // Searched from the most specific record outwards: the execution owner, then the snapshot
  // itself, then its route.
  a["entry_owner_instance_id"] =
      _first_non_empty_str({json_at(owner, "entry_owner_instance_id"), json_at(snapshot, "entry_owner_instance_id"),
                            json_at(snap_route, "entry_owner_instance_id")});
  a["entry_owner_strategy_id"] =
      _first_non_empty_str({json_at(owner, "entry_owner_strategy_id"), json_at(snapshot, "entry_owner_strategy_id"),
                            json_at(snap_route, "entry_owner_strategy_id")});
  a["selection"] = value_or_null(eff, "selection");
  a["canonical_market"] = value_or_null(eff, "canonicalMarket");
  a["execution_decision"] = value_or_null(eff, "executionDecision");
  a["source_layer"] = layer;
  block["Execution_Arbitration"] = a;

  Json i = Json::object();
  const std::string inst_strategy = trimmed(json_at(inst, "selected_strategy_id"));
  const std::string inst_instance = trimmed(json_at(inst, "selected_instance_id"));
  // Each id falls back to the projection on its own, independently of the other.
  i["selected_strategy_id"] = inst_strategy.empty() ? selected_strategy : inst_strategy;
  i["selected_instance_id"] = inst_instance.empty() ? selected_instance : inst_instance;
  const Json& count = json_at(inst, "contributors_count");
  const std::optional<double> count_n = count.is_boolean() ? std::nullopt : base::json_to_number(count, false);
  // A missing, boolean, unreadable or zero count is replaced by the number of rows: count 0 with
  // three rows gives 3. Any other number is passed on as it was written.
  if (count_n && *count_n != 0.0)
    i["contributors_count"] = count;
  else
    i["contributors_count"] = static_cast<long long>(rows.size());
  i["instances"] = rows;
  block["Strategy_Instances"] = i;

  Json r = Json::object();
  r["global_state"] = global_state;
  r["governor_blockers"] = blockers;
  for (const char* k : {"decision", "risk_code", "risk_layer", "risk_source", "blocking_rule_id"}) {
    const Json* v = base::json_find_set(protocol, k);
    // An empty text in the protocol counts as missing, so the risk decision can fill it. Values
    // such as 0 or false are kept, and the field ends as empty text when neither source has one.
    if (!v || (v->is_string() && v->get<std::string>().empty())) v = base::json_find_set(risk_decision, k);
    r[k] = v && !(v->is_string() && v->get<std::string>().empty()) ? *v : Json(std::string());
  }
  const Json p_strategies = json_at(protocol, "active_strategy_ids");
  r["active_strategy_ids"] = p_strategies.is_array() && !p_strategies.empty() ? p_strategies : active_strategy_ids;
  const Json p_instances = json_at(protocol, "active_instance_ids");
  r["active_instance_ids"] = p_instances.is_array() && !p_instances.empty() ? p_instances : active_instance_ids;
  const Json* irs = base::json_find(protocol, "instance_risk_state");
  r["instance_risk_state"] = irs ? *irs : Json::object();
  const Json* ihs = base::json_find(protocol, "instance_health_score");
  r["instance_health_score"] = ihs ? *ihs : Json::object();
  // The pipeline's per-instance health records, so an instance card shows
  // what the pipeline wrote.
  const Json* details = base::json_find(protocol, "per_instance_health_details");
  r["per_instance_health_details"] = details && details->is_object() ? *details : Json::object();
  r["execution_owner"] = owner;
  r["source_layer"] = layer;
  block["Risk_Protocol"] = r;

  block["Strategy_Projection"] = Json{{"configured", json_at(projection, "configured")},
                                      {"runtime", json_at(projection, "runtime")},
                                      {"fallback", json_at(projection, "fallback")},
                                      {"effective", eff}};
  return block;
}

// ---- the technical trend ----

void _refresh_technical_trend_cache(bool force_refresh) {
  try {
    const BlackboardSources src = board_sources();
    // The technical direction the engine acts on: the market's session
    // reading, as the Commander's fallback reads it.
    auto [direction, data] = src.technical_trend ? src.technical_trend(force_refresh)
                                                 : market::technical_trend_of(market::analyze_all_sessions());
    std::lock_guard lock(g_trend_mu);
    g_trend.ts = base::now_epoch();
    g_trend.direction = direction.empty() ? std::string("NEUTRAL") : direction;
    g_trend.data = data.is_object() ? data : Json::object();
    g_trend.refreshing = false;
    return;
  } catch (const std::exception& e) {
    // The previous values stay; the next status build tries again.
    base::log_warning_once(std::string("[blackboard] technical trend refresh failed: ") + e.what());
  }
  // Reached only after a failure. The time stamp is left old while the flag is cleared, which is
  // what lets the next reader start another attempt.
  std::lock_guard lock(g_trend_mu);
  g_trend.refreshing = false;
}

// Answers at once with the cached pair, even when it has expired; the refreshed values are seen by
// a later call. The very first call therefore returns NEUTRAL with empty data.
std::pair<std::string, Json> _get_technical_trend_snapshot() {
  std::unique_lock lock(g_trend_mu);
  std::pair<std::string, Json> out{g_trend.direction.empty() ? std::string("NEUTRAL") : g_trend.direction,
                                   g_trend.data};
  if (base::now_epoch() - g_trend.ts < kTechnicalTrendCacheSec) return out;
  if (!g_trend.refreshing) {
    g_trend.refreshing = true;
    // The flag was claimed under the lock, so it can be released before the thread starts. It has
    // to be: the handler below locks the same non-recursive mutex again and would deadlock if this
    // lock were still held.
    lock.unlock();
    try {
      base::ThreadRegistry::instance().start(kTechnicalTrendThread,
                                             [](base::StopEvent&) { _refresh_technical_trend_cache(false); });
    } catch (const std::exception& e) {
      base::log_warning_once(std::string("[blackboard] trend refresh not started: ") + e.what());
      std::lock_guard again(g_trend_mu);
      // No thread will clear the flag in this case, so it is cleared here; left set, it would
      // block later refreshes.
      g_trend.refreshing = false;
    }
  }
  return out;
}

}  // namespace pelmora::dashboard
