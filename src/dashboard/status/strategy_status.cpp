/*
 * Builds the dashboard's strategy status from two sources: the runtime's own JSON record and one
 * synthesised from the scheduler snapshot plus the strategy market state. The entry point at the
 * end of the file reads the record, has the synthesis done and merges the two, with non-empty
 * synthesised blocks replacing the record's. The synthesis gathers ids, health entries and
 * diagnostics, then has those diagnostics condensed into a status word, the commonest blockers and
 * a headline. The shared state here is the replaceable market reader, which a mutex guards.
 */
#include "dashboard/status/strategy_status.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/scheduler_records.hpp"
#include "dashboard/strategies/market_state_store.hpp"

namespace pelmora::dashboard {

namespace {


// Guards g_market_reader; hold it to copy or replace the reader, not while calling it.
std::mutex g_market_mu;
using MarketReader = std::function<Json()>;
// Empty means the stored market state is read.
MarketReader g_market_reader;

// Yields [] for a missing key or a value that is not a list, so callers can loop over the result
// unchecked.
Json list_at(const Json& obj, std::string_view key) {
  const Json& v = base::json_at(obj, key);
  return v.is_array() ? v : Json::array();
}

// Exact, case-sensitive match; entries that are not strings are passed over, so get<std::string>
// cannot throw.
bool contains(const Json& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Json& v) { return v.is_string() && v.get<std::string>() == id; });
}

// The record's time in whole milliseconds, its fraction cut off. Booleans, non-numbers and
// non-finite values give 0, which loses to any positive time in the merge's max.
long long ts_ms_of(const Json& record) {
  const Json& v = base::json_at(record, "ts_ms");
  if (v.is_boolean()) return 0;
  const auto n = base::json_to_number(v, false);
  return n && std::isfinite(*n) ? static_cast<long long>(*n) : 0;
}

// Ranks a blocker by the text before its first colon, lower coming first: "confidence_low:0.4"
// gives "confidence_low", rank 3. Without a colon find returns npos and the whole text is the
// prefix. Unlisted prefixes get 9, which must stay above the last listed index (5 now) if the list
// grows.
int prefix_rank(const std::string& reason) {
  const std::string prefix = reason.substr(0, reason.find(':'));
  static const std::vector<std::string> ranked{"entry_family_mismatch",      "market_family_mismatch",
                                               "market_phase_soft_mismatch", "confidence_low",
                                               "session_match",              "volatility_match"};
  const auto it = std::find(ranked.begin(), ranked.end(), prefix);
  return it == ranked.end() ? 9 : static_cast<int>(it - ranked.begin());
}

}  // namespace

// Whatever the reader returns, callers get an object.
Json _load_strategy_market_state_view() {
  std::function<Json()> reader;
  {
    // Copy the reader under the lock and call it after release, so a slow reader blocks nobody and
    // a reader that itself installs another does not deadlock.
    std::lock_guard lock(g_market_mu);
    reader = g_market_reader;
  }
  Json out = reader ? reader() : strategy_market_state_view();
  return out.is_object() ? out : Json::object();
}

void set_strategy_market_state_reader(std::function<Json()> reader) {
  std::lock_guard lock(g_market_mu);
  g_market_reader = std::move(reader);
}

// Falls back to the plain path under the logs folder when no artifact is resolved, so callers
// always have a path to try.
std::filesystem::path _runtime_strategy_status_file() {
  if (auto p = _resolve_runtime_artifact(ArtifactScope::logs, "strategy_runtime_status.json")) return *p;
  return runtime_folders().logs_dir / "strategy_runtime_status.json";
}

// Condenses one selection into a status word, the top blockers and a headline. Either argument may
// be something other than an object and then counts as empty, which ends in status "pending".
Json _summarize_selection_diagnostics(const Json& diagnostics_in, const Json& scheduler_in) {
  const Json diagnostics = diagnostics_in.is_object() ? diagnostics_in : Json::object();
  const Json scheduler = scheduler_in.is_object() ? scheduler_in : Json::object();
  const Json selection = base::json_map_at(diagnostics, "selection");
  // Only a JSON true counts as passed; 1 or "true" does not.
  const bool passed = base::json_at(selection, "passed") == Json(true);
  const std::string reason = base::trim(base::json_text(base::json_at(selection, "reason")));
  const Json exec = base::json_map_at(scheduler, "execution_decision");
  // The risk decision's code comes first, then the execution decision's, which may be spelled in
  // snake_case or camelCase.
  const std::string risk_code = _first_non_empty_str(
      {base::json_at(base::json_map_at(scheduler, "risk_decision"), "risk_code"), base::json_at(exec, "risk_code"), base::json_at(exec, "riskCode")});

  Json eligible = Json::array(), blocked = Json::array();
  std::map<std::string, long long> counts;
  const Json fits = base::json_map_at(diagnostics, "candidate_fit_map");
  // Splits the candidates into eligible and blocked, keyed by trimmed id. An entry without an
  // object value or with a blank id lands in neither list; one that lacks a true "eligible" is
  // blocked.
  for (auto it = fits.begin(); it != fits.end(); ++it) {
    const std::string id = base::trim(it.key());
    if (!it.value().is_object() || id.empty()) continue;
    if (base::json_at(it.value(), "eligible") == Json(true)) {
      eligible.push_back(id);
      continue;
    }
    blocked.push_back(id);
    // Reasons are counted for blocked candidates only. The full text is the key, so two reasons
    // with the same prefix but different details are counted apart.
    for (const Json& r : list_at(it.value(), "reasons")) {
      if (!r.is_string()) continue;
      const std::string text = base::trim(r.get<std::string>());
      if (!text.empty()) ++counts[text];
    }
  }
  std::vector<std::pair<std::string, long long>> sorted(counts.begin(), counts.end());
  // Higher count first, then prefix rank, then the text itself, which makes the order
  // deterministic. With "other" 3 times and "session_match" and "confidence_low" twice each, the
  // result is "other", "confidence_low" (rank 3), "session_match" (rank 4).
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    const int ra = prefix_rank(a.first), rb = prefix_rank(b.first);
    if (ra != rb) return ra < rb;
    return a.first < b.first;
  });
  Json top = Json::array();
  for (std::size_t i = 0; i < sorted.size() && i < 3; ++i)
    top.push_back(Json{{"reason", sorted[i].first}, {"count", sorted[i].second}});

  const std::string selected = base::trim(base::json_text(base::json_at(diagnostics, "selected_strategy_id")));
  // A strategy is named although the selection did not pass.
  const bool owner_only = !selected.empty() && !passed;
  // The order of these tests is the precedence: a risk code outranks even a passed selection, and
  // a lack of eligible candidates outranks "owner_only". So selected_owner_only can be true in the
  // output while the status is "no_eligible_candidate".
  std::string status = "pending";
  if (!risk_code.empty())
    status = "risk_blocked";
  else if (passed && !selected.empty())
    status = "selected";
  else if (!blocked.empty() && eligible.empty())
    status = "no_eligible_candidate";
  else if (owner_only)
    status = "owner_only";
  // Joins the non-empty parts, for example "no winner | confidence_low | R1"; with the reason
  // blank it is "confidence_low | R1", with no leading separator.
  std::string headline;
  for (const std::string& part : {reason, top.empty() ? std::string() : top[0]["reason"].get<std::string>(), risk_code}) {
    if (part.empty()) continue;
    if (!headline.empty()) headline += " | ";
    headline += part;
  }
  const Json context = base::json_map_at(diagnostics, "market_context");
  Json out = Json::object();
  out["status"] = status;
  out["route_family"] = base::json_text(base::json_at(diagnostics, "route_family"));
  out["selection_passed"] = passed;
  out["selection_reason"] = reason;
  out["risk_code"] = risk_code;
  out["selected_strategy_id"] = selected;
  out["selected_instance_id"] = base::trim(base::json_text(base::json_at(diagnostics, "selected_instance_id")));
  out["selected_owner_only"] = owner_only;
  out["eligible_candidate_ids"] = eligible;
  out["blocked_candidate_ids"] = blocked;
  out["top_blockers"] = top;
  out["market_regime"] = base::json_text(base::json_at(context, "regime"));
  out["selection_regime"] = base::json_text(base::json_at(context, "selection_regime"));
  out["session_bucket"] = base::json_text(base::json_at(context, "session_bucket"));
  out["headline"] = headline;
  return out;
}

// Builds a record in the shape of the runtime's own. Without a snapshot it returns {}, which the
// merge reads as nothing to lay over the runtime's record.
Json _synthesize_runtime_strategy_status_payload() {
  const Json snapshot = _load_runtime_scheduler_snapshot();
  if (!snapshot.is_object() || snapshot.empty()) return Json::object();
  const Json route = base::json_map_at(snapshot, "route");
  const Json market = _load_strategy_market_state_view();
  const Json instances = list_at(market, "runtime_instances");

  // The snapshot's active ids win; otherwise the first non-empty route list is taken, from
  // compatible through candidate to routed. The selected strategy, or failing that the entry
  // owner, is used when all of these are empty.
  Json strategies = _clean_str_list(base::json_at(snapshot, "active_strategy_ids"));
  for (const char* k : {"compatible_strategy_ids", "candidate_strategy_ids", "routed_strategy_ids"}) {
    if (!strategies.empty()) break;
    strategies = _clean_str_list(base::json_at(route, k));
  }
  const std::string selected_strategy =
      _first_non_empty_str({base::json_at(snapshot, "selected_strategy_id"), base::json_at(snapshot, "entry_owner_strategy_id")});
  if (strategies.empty() && !selected_strategy.empty()) strategies = Json::array({selected_strategy});

  Json instance_ids = _clean_str_list(base::json_at(snapshot, "active_instance_ids"));
  // With no active instances in the snapshot, they are derived from the market state's rows. A
  // blank status passes as running, and the strategy filter applies only when some strategy is
  // known.
  if (instance_ids.empty()) {
    for (const Json& row : instances) {
      if (!row.is_object()) continue;
      const std::string status = base::to_lower(base::trim(base::json_text(base::json_at(row, "status"))));
      if (!status.empty() && status != "running") continue;
      const std::string strategy_id = base::trim(base::json_text(base::json_at(row, "strategy_id")));
      if (!strategies.empty() && !contains(strategies, strategy_id)) continue;
      const std::string id = base::trim(base::json_text(base::json_at(row, "instance_id")));
      if (!id.empty()) instance_ids.push_back(id);
    }
  }
  const std::string selected_instance =
      _first_non_empty_str({base::json_at(snapshot, "selected_instance_id"), base::json_at(snapshot, "entry_owner_instance_id")});
  // The selected instance is always listed, even if the filter above left it out; the check avoids
  // a duplicate.
  if (!selected_instance.empty() && !contains(instance_ids, selected_instance)) instance_ids.push_back(selected_instance);

  const std::string revision =
      _first_non_empty_str({base::json_at(base::json_map_at(snapshot, "source_versions"), "effective_params")});
  // "manual" stands in when the snapshot carries no version for the effective params.
  const std::string config_revision = revision.empty() ? std::string("manual") : revision;

  Json registered = Json::array();
  const Json catalog = base::json_map_at(market, "catalog");
  for (auto it = catalog.begin(); it != catalog.end(); ++it) registered.push_back(it.key());

  Json health = Json::object();
  // Each listed strategy gets the same entry: being in the list is what sets loaded and healthy
  // here, and the nulls mean that no error, run time or latency was looked up.
  for (const Json& id : strategies)
    health[id.get<std::string>()] = Json{{"strategy_id", id},         {"loaded", true},
                                         {"healthy", true},           {"last_error", nullptr},
                                         {"last_run_at_ms", nullptr}, {"last_latency_ms", nullptr},
                                         {"consecutive_failures", 0}, {"config_revision", config_revision}};

  // Starts from the candidate list, unlike the search for active strategies above, which tries the
  // compatible list first.
  Json candidates = Json::array();
  for (const char* k : {"candidate_strategy_ids", "compatible_strategy_ids", "routed_strategy_ids"}) {
    candidates = _clean_str_list(base::json_at(route, k));
    if (!candidates.empty()) break;
  }
  const std::string route_family = _first_non_empty_str({base::json_at(route, "route_family")});
  Json diagnostics = Json::object();
  diagnostics["selected_strategy_id"] = selected_strategy;
  diagnostics["selected_instance_id"] = selected_instance;
  diagnostics["route_family"] = route_family;
  diagnostics["market_context"] = base::json_map_at(route, "market_context");
  diagnostics["candidate_strategy_ids"] = candidates;
  diagnostics["selection"] = base::json_map_at(route, "selection");
  diagnostics["candidate_fit_map"] = base::json_map_at(route, "candidate_fit_map");
  diagnostics["session_scheduler"] = base::json_map_at(snapshot, "session_scheduler");
  // Must come after the fields above are filled, since the summary reads selection, fits, context
  // and selected ids out of this same object.
  diagnostics["summary"] = _summarize_selection_diagnostics(diagnostics, snapshot);

  const auto text_or = [&](const char* key, const char* fallback) {
    const std::string v = _first_non_empty_str({base::json_at(snapshot, key)});
    return v.empty() ? std::string(fallback) : v;
  };
  // Only the path is reported; the file is not opened here.
  fs::path params = runtime_folders().logs_dir / "effective_params.json";
  if (auto p = _resolve_runtime_artifact(ArtifactScope::logs, "effective_params.json")) params = *p;
  Json active = Json::object();
  active["strategy_id"] = selected_strategy;
  active["strategy_ids"] = strategies;
  active["instance_ids"] = instance_ids;
  active["mode"] = text_or("mode", "multi_active");
  active["arbiter"] = text_or("arbiter", "allocation-weighted");
  active["reason"] = text_or("reason", "runtime_scheduler_snapshot");
  active["selected_strategy_id"] = selected_strategy;
  active["selected_instance_id"] = selected_instance;
  active["route_family"] = route_family;
  active["market_context"] = base::json_map_at(route, "market_context");
  active["config_revision"] = config_revision;
  active["effective_params_path"] = params.string();

  Json out = Json::object();
  // The time of this synthesis, not the snapshot's own time.
  out["ts_ms"] = static_cast<long long>(std::floor(base::now_epoch() * 1000.0));
  out["active"] = active;
  out["runtime_scheduler"] = snapshot;
  out["registered"] = registered;
  out["manifests"] = Json::array();
  out["loaded"] = strategies;
  out["health"] = health;
  out["selection_diagnostics"] = diagnostics;
  return out;
}

// Lays the synthesised record over the runtime's one top-level key at a time. If only one side has
// content, that side is returned as it is; keys known only to the runtime's record survive.
Json _merge_runtime_strategy_status_payload(const Json& raw, const Json& synthesized) {
  const bool raw_ok = raw.is_object() && !raw.empty();
  const bool syn_ok = synthesized.is_object() && !synthesized.empty();
  if (!raw_ok) return synthesized.is_object() ? synthesized : Json::object();
  if (!syn_ok) return raw;
  Json out = raw;
  // A non-empty block replaces the runtime's whole block, with no merging inside it; an empty one
  // leaves the runtime's in place.
  for (const char* k : {"active", "runtime_scheduler", "selection_diagnostics"}) {
    const Json& v = base::json_at(synthesized, k);
    if (v.is_object() && !v.empty()) out[k] = v;
  }
  if (const Json& v = base::json_at(synthesized, "loaded"); v.is_array() && !v.empty()) out["loaded"] = v;
  if (const Json& v = base::json_at(synthesized, "health"); v.is_object() && !v.empty()) out["health"] = v;
  // Here the runtime's record takes precedence, and the synthesised list only fills in for an
  // empty or missing one. The synthesised manifests are always [], so real manifests can come only
  // from the runtime.
  for (const char* k : {"registered", "manifests"}) {
    const Json& mine = base::json_at(raw, k);
    if (!(mine.is_array() && !mine.empty())) out[k] = base::json_at(synthesized, k);
  }
  out["ts_ms"] = std::max(ts_ms_of(raw), ts_ms_of(synthesized));
  return out;
}

// A status file whose content is not an object counts as empty, so the synthesised record then
// stands alone.
Json _runtime_strategy_status_payload() {
  Json raw = _read_json_file(_runtime_strategy_status_file());
  if (!raw.is_object()) raw = Json::object();
  const Json synthesized = _synthesize_runtime_strategy_status_payload();
  return raw.empty() ? synthesized : _merge_runtime_strategy_status_payload(raw, synthesized);
}

}  // namespace pelmora::dashboard
