/*
 * Assembles three JSON views for the dashboard (runtime instances, strategy workbench,
 * marketplace) and serves each one from its own response cache. A build takes one status, derives
 * the marketplace, bridge and governor data from it, and for the runtime view turns every instance
 * row into a card before the summaries that need the cards. Getters, text getters and pre-warm
 * calls of a view share the same cache and builder, so a build started by one serves the others. A
 * warming payload of empty containers goes along with each getter for the time before a first
 * build. The runtime and workbench caches also carry a basis, a short string describing their
 * inputs, whose change makes a stored view stale before its time-to-live ends.
 */
#include "dashboard/status/runtime_operations.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/file_identity.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/arbitration.hpp"
#include "dashboard/status/execution_chain.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/timeline.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/response_cache.hpp"
#include "dashboard/status/runtime_health.hpp"
#include "dashboard/status/runtime_observability.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/template_diff.hpp"

namespace pelmora::dashboard {

namespace {

Json ops_map(const Json& obj, std::string_view key) { return base::json_map_at(obj, key); }

// Returns a copy, or an empty array when the key is absent or holds something other than an array,
// so callers can loop over the result or take its size without a check.
Json ops_list(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && v->is_array() ? *v : Json::array();
}

// An absent or unreadable value gives the fallback, and so does NaN or an infinity, which keeps
// non-finite numbers out of the payload.
double ops_real(const Json& obj, std::string_view key, double fallback = 0.0) {
  const Json* v = base::json_find_set(obj, key);
  if (!v) return fallback;
  const auto n = base::json_to_number(*v, false);
  return n && std::isfinite(*n) ? *n : fallback;
}

// The fallback is rounded too, so it must be representable in the given digits to come out
// unchanged.
double rounded(const Json& obj, std::string_view key, int digits, double fallback = 0.0) {
  return base::round_half_even(ops_real(obj, key, fallback), digits);
}

// The text is trimmed before the test, so a value of blanks counts as missing and yields the
// fallback.
std::string ops_text(const Json& obj, std::string_view key, std::string_view fallback = "") {
  const std::string t = base::trim(base::json_text(base::json_at(obj, key)));
  return t.empty() ? std::string(fallback) : t;
}

// A policy entry that is absent, not an object or without a role gives "unknown", so the profile
// section of a card has no empty role.
Json role_of(const Json& policy, std::string_view key) {
  const Json* m = base::json_find(policy, key);
  if (!m || !m->is_object()) return "unknown";
  return ops_text(*m, "role", "unknown");
}

}  // namespace

// Joins the sources on the row's instance id: the arbitration contributor gives the signal, the
// risk protocol gives health details and risk state, and the bridge gives requests. A source with
// nothing for this instance leaves an empty object behind, and the readers above then fill in the
// defaults, so a card has the same keys whether or not the data is there.
Json _build_instance_runtime_view(const Json& row, const Json& market_template, const Json& risk_protocol,
                                  const Json& arbitration, const Json& decision_policy, const Json& bridge_requests) {
  const std::string instance_id = base::json_text(base::json_at(row, "instance_id"));
  const std::string strategy_id = base::json_text(base::json_at(row, "strategy_id"));
  // Stays empty when arbitration knows nothing of this instance; the signal section then shows the
  // hold action, no side and zero scores.
  Json contributor = Json::object();
  // The loop runs to the end, so with several contributors of the same instance the last one wins.
  for (const Json& c : ops_list(arbitration, "contributors"))
    if (c.is_object() && base::json_text(base::json_at(c, "instanceId")) == instance_id) contributor = c;
  const Json detail = ops_map(ops_map(risk_protocol, "per_instance_health_details"), instance_id);
  const Json orders = ops_map(row, "orders");
  const Json position_state = ops_map(row, "positionState");
  const Json row_health = ops_map(row, "health");
  // A row without a scheduler state counts as running, which also makes the card's `active` true.
  const std::string scheduler_state = ops_text(row, "schedulerState", "running");

  std::string risk_status = "normal";
  const Json risk_states = ops_map(risk_protocol, "instance_risk_state");
  // The protocol's entry for the instance takes precedence over the row's own risk status. An
  // entry that is present but blank does not fall back to the row; it becomes "normal" below.
  if (const Json* s = base::json_find(risk_states, instance_id))
    risk_status = base::trim(base::json_text(*s));
  else
    risk_status = ops_text(ops_map(row, "risk"), "status");
  if (risk_status.empty()) risk_status = "normal";
  // This is the account-wide state, so within one payload it is the same on every card,
  // independent of the instance's own risk status.
  const bool global_blocked =
      ops_text(ops_map(ops_map(risk_protocol, "risk_budget_usage"), "global"), "state") == "blocked";

  // Keeps the first four matches in the order the bridge lists them. A request matches by instance
  // or by strategy, so two instances of one strategy can both show the same request.
  Json requests = Json::array();
  for (const Json& r : bridge_requests.is_array() ? bridge_requests : Json::array()) {
    // The limit counts matches and not requests looked at, so a match far down the list is still
    // found while fewer than four are held.
    if (requests.size() >= 4) break;
    if (!r.is_object()) continue;
    if (base::json_text(base::json_at(r, "instanceId")) == instance_id ||
        base::json_text(base::json_at(r, "strategyId")) == strategy_id)
      requests.push_back(r);
  }
  Json timeline = Json::array();
  // The order is fixed and not sorted by time, and `latest_status` carries a state where the
  // others carry times. Marks without a value are left out, so the timeline may hold zero to four
  // entries.
  const std::pair<const char*, std::string> marks[] = {
      {"deployed", ops_text(row, "deployed_at")},
      {"updated", ops_text(row, "updated_at")},
      {"latest_fill", ops_text(orders, "latestFilledAt")},
      {"latest_status", ops_text(orders, "latestStatus")}};
  for (const auto& [label, value] : marks)
    if (!value.empty()) timeline.push_back(Json{{"label", label}, {"value", value}});

  // The allocation is a fraction and is shown in percent: 0.125 becomes 12.5, and a negative one
  // is raised to 0.
  const double allocation = std::max(0.0, ops_real(row, "allocation"));
  // Compared below only when the card has an id of its own, since otherwise a blank id would match
  // a blank selection and mark the card as selected.
  const std::string selected_id = base::json_text(base::json_at(ops_map(arbitration, "summary"), "selectedInstanceId"));
  return Json{
      {"instanceId", instance_id},
      {"strategyId", strategy_id},
      {"strategyName", ops_text(row, "strategy_name", strategy_id)},
      {"strategyVersion", ops_text(row, "strategy_version", "legacy")},
      {"role", ops_text(row, "role", "live_support")},
      {"allocationPct", base::round_half_even(allocation * 100.0, 2)},
      {"active", scheduler_state == "running"},
      {"selected", !instance_id.empty() && instance_id == selected_id},
      {"scheduler", {{"state", scheduler_state}, {"weight", rounded(row, "instanceWeight", 4)}}},
      {"health",
       {{"status", ops_text(row_health, "status", "warn")},
        {"score", rounded(row_health, "score", 2)},
        {"runtimeScore", rounded(ops_map(risk_protocol, "instance_health_score"), instance_id, 2)},
        {"grade", ops_text(detail, "grade")},
        {"factorScores",
         {{"winRate", rounded(detail, "win_rate_score", 1)},
          {"profitFactor", rounded(detail, "profit_factor_score", 1)},
          {"consistency", rounded(detail, "consistency_score", 1)},
          {"regimeFit", rounded(detail, "regime_fit_score", 1)},
          {"recency", rounded(detail, "recency_score", 1)}}},
        {"primaryLossPattern", ops_text(detail, "primary_loss_pattern")},
        {"bestRegime", ops_text(detail, "best_regime")},
        {"bestRegimeWinRate", rounded(detail, "best_regime_win_rate", 4)},
        {"currentRegimeFitness", rounded(detail, "current_regime_fitness", 4)},
        {"rehabilitationProgress", rounded(detail, "rehabilitation_progress", 4)},
        {"suggestedAction", ops_text(detail, "suggested_action", "normal")},
        {"suggestedScale", rounded(detail, "suggested_scale", 4, 1.0)},
        {"lossStreak", static_cast<long long>(ops_real(detail, "loss_streak"))}}},
      {"risk",
       {{"status", risk_status},
        {"globalBlocked", global_blocked},
        {"blockedReason", ops_text(contributor, "rawRejectReason", ops_text(contributor, "suppressionReason"))},
        {"governorBlockers", ops_list(risk_protocol, "governor_blockers")}}},
      {"orders", orders},
      {"positionState", position_state},
      {"signal",
       {{"action", ops_text(contributor, "action", core::to_text(core::Action::hold))},
        {"side", ops_text(contributor, "side", core::to_text(core::Side::none))},
        {"confidence", ops_real(contributor, "confidence")},
        {"contributionScore", ops_real(contributor, "signedScore")},
        {"reason", ops_text(contributor, "rawReason")},
        {"wasSelected", base::json_truthy(base::json_at(contributor, "wasSelected"))},
        {"wasSuppressed", base::json_truthy(base::json_at(contributor, "wasSuppressed"))},
        {"suppressionReason", ops_text(contributor, "suppressionReason")}}},
      {"agentProfile",
       {{"decisionProfile", ops_text(decision_policy, "profile", "unknown")},
        {"macroRole", role_of(decision_policy, "macro")},
        {"interpreterRole", role_of(decision_policy, "interpreter")},
        {"riskRole", role_of(decision_policy, "risk")}}},
      {"templateDiff", _build_template_diff(market_template, row)},
      {"bridge", {{"activeSignals", ops_list(position_state, "activeSignals")}, {"recentRequests", requests}}},
      {"timeline", timeline}};
}

// Works in epoch seconds with 0.0 standing for "unknown", so an unknown time loses every
// comparison. With a state time of 1000 and a status file time of 1200 the result is the text for
// 1200; with both at 0.0 it is "".
std::string _orchestration_updated_at(const Json& market_state) {
  const auto file_time = [](ArtifactScope scope, const char* name) {
    const auto path = _resolve_runtime_artifact(scope, name);
    return path ? base::file_mtime_epoch(*path).value_or(0.0) : 0.0;
  };
  double state_ts = _parse_timestamp_value(base::json_at(market_state, "updated_at")).value_or(0.0);
  // The file's time is only a substitute. While `updated_at` can be read, touching the market
  // state file does not move the reported time.
  if (state_ts <= 0.0) state_ts = file_time(ArtifactScope::config, "strategy_market_state.json");
  const double newest = std::max(state_ts, file_time(ArtifactScope::logs, "strategy_runtime_status.json"));
  return newest > 0.0 ? _utc_iso_from_ts(newest) : std::string();
}

// Holds empty containers of the same kind as the full payload's, arrays for lists and objects for
// maps, so a reader can walk them before the first build has finished.
Json _runtime_instances_warming_payload() {
  return Json{{"success", true},          {"runtimeInstances", Json::array()}, {"runtimeScheduler", Json::object()},
              {"runtimeExplain", Json::object()}, {"runtimeAgentDiagnostics", Json::object()},
              {"runtimeBridgeQueue", Json::object()}, {"runtimeBridgeRequests", Json::array()},
              {"runtimeExecutionFocus", Json::array()}, {"runtimeBridgeHealth", Json::object()},
              {"runtimeStatus", Json::object()}, {"orchestrationSnapshot", Json::object()}};
}

// The one status taken here goes to the marketplace, the bridge, the governor and the health
// center, so these parts describe the same moment. Order matters further down: the cards need the
// templates, the agent diagnostics need the cards, and the scheduler summary needs both the
// diagnostics and the governor.
Json _build_runtime_operations_payload(const Json& status_payload) {
  Json status = status_payload;
  if (!status.is_object() || status.empty()) status = _status_for_view_build();
  const Json observability = get_runtime_observability(false);
  const Json marketplace = _marketplace_payload_for(status);
  const Json arbitration = _build_runtime_arbitration_payload();
  const Json bridge = _build_bridge_runtime_snapshot(status);

  const Json policy = ops_map(marketplace, "decisionPolicy");
  const Json diagnostics = ops_map(marketplace, "selectionDiagnostics");
  const Json risk_protocol = ops_map(marketplace, "riskProtocol");
  Json scheduler = ops_map(marketplace, "runtimeScheduler");
  const Json current = ops_map(marketplace, "current");
  const Json strategies = ops_list(marketplace, "strategies");

  Json templates = Json::object();
  Json market_state = Json::object();
  // A market state that cannot be loaded costs only the template comparison and the stored
  // `updated_at`: the cards are then built against empty templates and the rest of the payload
  // still goes out.
  try {
    market_state = _load_strategy_market_state();
    // Kept in a named variable because items() walks the object it is called on, which has to
    // outlive the loop.
    const Json stored = ops_map(market_state, "strategies");
    for (const auto& [id, s] : stored.items()) templates[id] = ops_map(s, "template");
  } catch (const std::exception&) {
    // Drops entries collected before the exception, so the cards see either the whole set of
    // templates or none of it.
    templates = Json::object();
  }
  Json cards = Json::array();
  for (const Json& row : ops_list(marketplace, "runtimeInstances")) {
    if (!row.is_object()) continue;
    const std::string sid = base::json_text(base::json_at(row, "strategy_id"));
    // A strategy id without a stored template passes an empty object on to the template diff.
    cards.push_back(_build_instance_runtime_view(row, ops_map(templates, sid), risk_protocol, arbitration, policy,
                                                 ops_list(bridge, "requests")));
  }
  const Json agent = _build_agent_diagnostics(cards, marketplace, arbitration, observability);
  const Json governor = _build_risk_governor_snapshot(status);

  const Json session = ops_map(ops_map(scheduler, "sessionScheduler"), "summary");
  // The suppression count comes from the agent diagnostics and the concurrency limit from the
  // governor, which is why the summary can only be written after both are built.
  const Json suppressed = base::json_at(ops_map(agent, "summary"), "suppressionCount");
  const Json max_concurrency = base::json_at(ops_map(governor, "governor"), "maxOpenPositions");
  // Replaces any summary the marketplace's scheduler already had. The active counts are list
  // lengths, so an absent list counts as 0, and `candidateStrategyCount` is the number of
  // strategies in the marketplace, apart from the session's own candidate count.
  scheduler["summary"] = Json{{"activeInstanceCount", ops_list(scheduler, "activeInstanceIds").size()},
                              {"activeStrategyCount", ops_list(scheduler, "activeStrategyIds").size()},
                              {"candidateStrategyCount", strategies.size()},
                              {"sessionQualifiedStrategyCount", base::json_int(session, "qualifiedStrategyCount")},
                              {"sessionBlockedStrategyCount", base::json_int(session, "blockedStrategyCount")},
                              {"sessionCandidateStrategyCount", base::json_int(session, "candidateStrategyCount")},
                              {"suppressedCount", suppressed},
                              {"maxConcurrency", max_concurrency}};
  // Maps strategy id to version; if an id occurs twice, the later entry's version stays.
  Json versions = Json::object();
  for (const Json& s : strategies)
    if (s.is_object()) versions[base::json_text(base::json_at(s, "id"))] = base::json_text(base::json_at(s, "version"));

  // A selected set of the marketplace's current route with absent texts as "", so the reader gets
  // every key even when no strategy is selected.
  Json strategy_view{{"selectedStrategyId", ops_text(current, "selectedStrategyId")},
                     {"selectedInstanceId", ops_text(current, "selectedInstanceId")},
                     {"routeFamily", ops_text(current, "routeFamily")},
                     {"activeStrategyIds", ops_list(current, "activeStrategyIds")},
                     {"sourceLayer", ops_text(current, "sourceLayer")},
                     {"runtimeSource", ops_text(current, "runtimeSource")},
                     {"fallbackSource", ops_text(current, "fallbackSource")},
                     {"reason", ops_text(current, "reason")},
                     {"selection", ops_map(current, "selection")},
                     {"marketContext", ops_map(current, "marketContext")},
                     {"regimeAudit", ops_map(current, "regimeAudit")},
                     {"executionDecision", ops_map(current, "executionDecision")},
                     {"selectionSummary", ops_map(diagnostics, "summary")}};
  // Absent status fields lean to the cautious side: flags read as false, the light as RED and the
  // quote origin as invalid, so an incomplete status is not shown as a healthy one.
  const Json runtime_status{
      {"gateway",
       {{"daemonRunning", base::json_truthy(base::json_at(status, "isRunning"))},
        {"mt5Online", base::json_truthy(base::json_at(status, "mt5Online"))},
        {"bridgeOk", base::json_truthy(base::json_at(status, "bridgeOk"))},
        {"light", ops_text(status, "light", "RED")},
        {"tradingSafety", ops_map(status, "tradingSafety")}}},
      {"market",
       {{"bid", ops_real(status, "bid")},
        {"ask", ops_real(status, "ask")},
        {"spread", ops_real(status, "spread")},
        {"symbol", ops_text(status, "marketSymbol", "XAUUSD")},
        {"quoteOrigin", ops_text(status, "quoteOrigin", "invalid")},
        {"truthValid", base::json_truthy(base::json_at(status, "priceTruthValid"))},
        {"truthReason", ops_text(status, "priceTruthReason")},
        {"regime", ops_text(status, "regime", "UNKNOWN")}}},
      {"performance",
       {{"todayTrades", static_cast<long long>(ops_real(status, "todayTrades"))},
        {"todayPnl", ops_real(status, "todayPnl")},
        {"todayWinRate", ops_real(status, "todayWinRate")}}},
      {"riskGovernor", {{"summary", ops_map(governor, "summary")}, {"governor", ops_map(governor, "governor")}}},
      {"strategy", strategy_view}};
  Json out{{"success", true},
           {"runtimeInstances", cards},
           {"runtimeScheduler", scheduler},
           {"runtimeExplain",
            {{"arbitration", arbitration},
             {"current", current},
             {"decisionPolicy", policy},
             {"riskProtocol", risk_protocol},
             {"selectionDiagnostics", diagnostics}}},
           {"runtimeAgentDiagnostics", agent},
           {"runtimeBridgeQueue", ops_map(bridge, "queue")},
           {"runtimeBridgeRequests", ops_list(bridge, "requests")},
           {"runtimeExecutionFocus", ops_list(bridge, "focus")},
           {"runtimeBridgeHealth", ops_map(bridge, "health")},
           {"runtimeTradingSafety", ops_map(status, "tradingSafety")},
           {"runtimeStatus", runtime_status},
           {"orchestrationSnapshot",
            {{"updatedAt", _orchestration_updated_at(market_state)},
             {"configRevision", base::json_text(base::json_at(current, "configRevision"))},
             {"strategyVersions", versions},
             {"supportsRollback", true},
             {"runtimeInstanceCount", cards.size()}}}};
  // Given the same status, marketplace, bridge data and cards as the panels above, so its findings
  // refer to what the rest of the payload shows.
  out["healthCenter"] =
      _build_runtime_health_center_payload(status, observability, marketplace, bridge, cards, _health_center_facts());
  return out;
}

namespace {

// The builder the cache calls. It passes no status, so the live one is used, and it adds the
// projection metadata that the plain payload builder leaves out for its other callers.
Json build_runtime_instances_response() {
  return _attach_projection_metadata(_build_runtime_operations_payload(), "runtime_instances",
                                     _runtime_projection_source_paths());
}

// What the runtime page's verdicts rest on: the live status's daemon,
// terminal, bridge, position and safety mode. When one of them changes (the
// daemon started, the terminal went away) the stored view is stale at once,
// whatever its age.
std::string basis_of_status(const Json& status) {
  // Before the first status build there is nothing to compare with.
  if (const Json* warming = base::json_find(status, "warmingUp"); warming && base::json_truthy(*warming)) return "";
  // The word joins the fields in a fixed order, each followed by a bar. With only `isRunning`
  // present and true it is `true|-|-|-|-|`; a field that disappears turns into a dash and so
  // changes the word as well.
  std::string basis;
  for (const char* key : {"isRunning", "mt5Online", "bridgeOk", "positionOpen", "light"}) {
    const Json* v = base::json_find(status, key);
    basis += v ? base::dump_pretty(*v, -1) : std::string("-");
    basis += '|';
  }
  // The safety mode comes last and needs no bar. Other fields of `tradingSafety` are left out, so
  // a change in them alone does not make the view stale.
  if (const Json* safety = base::json_find(status, "tradingSafety"))
    basis += base::json_text_or(*safety, "runtimeMode");
  return basis;
}

// What the risk governor's limits are read from: the parameter files (the
// risk rules the chat and the risk panel write, the effective parameters, the
// baseline) by their identity, so a change of a limit, whoever made it, makes
// the stored view stale at once. A stat of three files per request.
std::string param_files_basis() {
  std::string basis;
  for (const fs::path& p : {core::override_config_path(), core::effective_config_path(), core::baseline_config_path()}) {
    const base::FileProbe probe = base::probe_file(p);
    // A file's word is device, inode, size and modification time. Replacing a file by renaming
    // another over it changes the inode, so this is noticed even when the size stays the same.
    if (probe.identity) {
      const base::FileIdentity& id = *probe.identity;
      basis += std::to_string(id.device) + ':' + std::to_string(id.inode) + ':' + std::to_string(id.size) + ':' +
               std::to_string(id.modified_ns);
    } else {
      // A missing file and one that could not be examined get different marks, so creating or
      // deleting a parameter file changes the basis too.
      basis += probe.missing ? "-" : "?";
    }
    // Closes every file's part, even a dash, so the parts keep their places and a state of one
    // file cannot be read as that of its neighbor.
    basis += '|';
  }
  return basis;
}

// The status part of the basis as the status was last answered.
std::string status_basis(const StatusValue& status) {
  // The same answer (the status keeps it while nothing changed) has the same word.
  struct Seen {
    // Guards the two fields below, which belong together: `basis` is the word of exactly this
    // `status`, so they are read and written under one lock.
    std::mutex mu;
    StatusValue status;
    std::string basis;
  };
  static Seen* seen = new Seen();  // never destroyed: a refresh thread may ask at exit
  {
    std::lock_guard lk(seen->mu);
    if (seen->status == status) return seen->basis;
  }
  // Computed without the lock, so other requests do not wait for it. Two threads may both do the
  // work for a new status; each returns its own result and the last to finish is remembered.
  std::string basis = basis_of_status(*status);
  std::lock_guard lk(seen->mu);
  seen->status = status;
  seen->basis = basis;
  return basis;
}

// Joins the status word and the parameter files' word, so a change in either one gives a different
// basis. An empty result means that no comparison is possible yet.
std::string runtime_instances_basis() {
  // As the status was last answered (the page polls it): asking here builds nothing.
  const StatusValue status = peek_status();
  if (!status) return "";
  std::string basis = status_basis(status);
  // Before the first status build nothing is known yet: the time-to-live decides.
  if (basis.empty()) return "";
  return basis + '|' + param_files_basis();
}

// The way this code reaches the runtime cache: the first call installs the basis, and call_once
// keeps racing requests from writing it twice. Calling runtime_instances_cache() directly could
// start using the cache without the basis.
AuxResponseCache& runtime_instances_view_cache() {
  static std::once_flag once;
  std::call_once(once, [] { runtime_instances_cache().basis = runtime_instances_basis; });
  return runtime_instances_cache();
}

}  // namespace

// The warming payload is built on each call here, whereas the text variant hands over the function
// and leaves the call to the cache.
Json list_runtime_instances(bool force_refresh) {
  return _get_cached_aux_payload(runtime_instances_view_cache(), kRuntimeInstancesCacheTtlSec,
                                 build_runtime_instances_response, kRuntimeInstancesRefreshThread,
                                 _runtime_instances_warming_payload(), force_refresh);
}

// Uses the same cache, time-to-live and builder as the Json variant, and in addition passes the
// page's poll interval so that a rebuild can start ahead of expiry.
std::shared_ptr<const std::string> list_runtime_instances_text(bool force_refresh) {
  return _get_cached_aux_text(runtime_instances_view_cache(), kRuntimeInstancesCacheTtlSec,
                              build_runtime_instances_response, kRuntimeInstancesRefreshThread,
                              _runtime_instances_warming_payload, force_refresh, kRuntimePagePollSec);
}

namespace {

Json live_status_copy() { return _status_for_view_build(); }

AuxResponseCache& workbench_cache() {
  // Its risk governor reads the parameter files: a change of them makes the stored view stale.
  static AuxResponseCache* c = [] {
    // Allocated once and not freed, so the cache stays usable for background threads while the
    // process exits. The basis is set inside the initializer, so no caller can get the cache
    // without it.
    auto* cache = new AuxResponseCache();
    cache->basis = param_files_basis;
    return cache;
  }();
  return *c;
}

}  // namespace

// Status and marketplace are fetched once and handed to the execution chain and the governor, so
// the panels agree with the marketplace shown beside them. The timeline has a cache of its own and
// may be older than the rest.
Json _build_strategy_workbench_response() {
  const Json status = live_status_copy();
  const Json marketplace = _marketplace_payload_for(status);
  Json out{{"success", true},
           {"execution", _build_execution_chain_snapshot(status, marketplace)},
           {"risk", _build_risk_governor_snapshot(status)},
           {"marketplace", marketplace},
           {"timeline", _get_timeline_payload_cached(40)}};
  const auto artifact = [](ArtifactScope scope, const char* name) { return _resolve_runtime_artifact(scope, name); };
  // Names the files behind this view for the projection metadata. For the blackboard, several
  // candidate places are tried, and only the first half of the reader's result is kept as the
  // source.
  ProjectionSources sources{{"strategy_market_state", artifact(ArtifactScope::config, "strategy_market_state.json")},
                            {"effective_params", artifact(ArtifactScope::logs, "effective_params.json")},
                            {"execution_state", artifact(ArtifactScope::data, "execution_state.json")},
                            {"position_lifecycle", artifact(ArtifactScope::data, "position_lifecycle.json")},
                            {"blackboard_state", _read_json_from_candidates(_runtime_root_candidates("blackboard_state.json")).first}};
  return _attach_projection_metadata(out, "strategy_workbench", sources);
}

// Fetches its own status and is stored in its own cache, so it can be of a different moment than
// the marketplace inside the workbench view.
Json _build_strategy_workbench_marketplace_response() {
  return _attach_projection_metadata(Json{{"success", true}, {"marketplace", _marketplace_payload_for(live_status_copy())}},
                                     "strategy_marketplace", _runtime_projection_source_paths());
}

namespace {

// Mirrors the nesting of the execution and timeline parts, so a page can loop over their lists
// while the first build is still running.
Json workbench_warming_payload() {
  return Json{{"success", true},
              {"execution",
               {{"summary", Json::object()},
                {"openPositions", Json::array()},
                {"pendingSignals", Json::array()},
                {"activeSignals", Json::array()},
                {"recentSignals", Json::array()}}},
              {"risk", Json::object()},
              {"marketplace", Json::object()},
              {"timeline", {{"success", true}, {"events", Json::array()}, {"sources", Json::array()}}}};
}

Json marketplace_warming_payload() {
  return Json{{"success", true},
              {"marketplace",
               {{"strategyTemplates", Json::array()},
                {"runtimeInstances", Json::array()},
                {"orchestration", Json::object()},
                {"current", Json::object()}}}};
}

}  // namespace

// Besides the 60 seconds, a change of a parameter file ends the stored view's life, through the
// basis of workbench_cache().
Json get_strategy_workbench(bool force_refresh) {
  return _get_cached_aux_payload(workbench_cache(), kWorkbenchCacheTtlSec, _build_strategy_workbench_response,
                                 kWorkbenchRefreshThread, workbench_warming_payload(), force_refresh);
}

std::shared_ptr<const std::string> get_strategy_workbench_text(bool force_refresh) {
  return _get_cached_aux_text(workbench_cache(), kWorkbenchCacheTtlSec, _build_strategy_workbench_response,
                              kWorkbenchRefreshThread, workbench_warming_payload, force_refresh);
}

// Shares the workbench's time-to-live but not its cache, so the two views age and refresh
// independently.
Json get_strategy_workbench_marketplace(bool force_refresh) {
  return _get_cached_aux_payload(strategy_marketplace_cache(), kWorkbenchCacheTtlSec,
                                 _build_strategy_workbench_marketplace_response, kMarketplaceRefreshThread,
                                 marketplace_warming_payload(), force_refresh);
}

std::shared_ptr<const std::string> get_strategy_workbench_marketplace_text(bool force_refresh) {
  return _get_cached_aux_text(strategy_marketplace_cache(), kWorkbenchCacheTtlSec,
                              _build_strategy_workbench_marketplace_response, kMarketplaceRefreshThread,
                              marketplace_warming_payload, force_refresh);
}

// Schedules the same builder into the same cache the getters read, so a finished pre-warm is
// served as an ordinary stored view.
bool prewarm_strategy_marketplace() {
  return _schedule_aux_payload_refresh(strategy_marketplace_cache(), _build_strategy_workbench_marketplace_response,
                                       kMarketplacePrewarmThread);
}

// Goes through runtime_instances_view_cache() so that the basis is installed before the first
// background build, which usually comes ahead of any request.
bool prewarm_runtime_instances() {
  return _schedule_aux_payload_refresh(runtime_instances_view_cache(), build_runtime_instances_response,
                                       kRuntimeInstancesPrewarmThread);
}

bool prewarm_strategy_workbench() {
  return _schedule_aux_payload_refresh(workbench_cache(), _build_strategy_workbench_response, kWorkbenchPrewarmThread);
}

}  // namespace pelmora::dashboard
