/*
 * Gathers status, contract, risk, governance and memory data into one JSON object and serves it
 * through a process-wide cache record. A request enters get_runtime_observability, which answers
 * from that record and, when needed, asks the scheduler to start a named thread; its worker builds
 * through build_payload and publishes the result. The section builders work only on the maps they
 * are given, so the I/O stays in the full build and in memory_section. Two separate mutexes guard
 * the cache record and the installed sources. Neither is recursive, so code holding cache_lock
 * must not call the scheduler, the invalidation or the worker.
 */
#include "dashboard/status/runtime_observability.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "core/runtime_rules.hpp"
#include "dashboard/status/blackboard.hpp"
#include "dashboard/status/governance_views.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/position_tier.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/today_stats.hpp"
#include "dashboard/status/training_store.hpp"
#include "market/agent_decision_contract.hpp"
#include "market/decision_snapshot.hpp"
#include "market/market_adaptive_profile.hpp"
#include "risk/live_performance_factors.hpp"

namespace pelmora::dashboard {

namespace {

constexpr std::size_t kObsProcFileMaxBytes = 64 * 1024;

// The record shared by requests and the refresh thread; each access is made under cache_lock. The
// fields refreshing, thread and refresh_started_ts describe one refresh and are cleared together,
// while value and ts describe the last good build and change independently of them.
struct ObservabilityCache {
  double ts = 0.0;  // monotonic seconds of the stored value; 0: none
  // Immutable once stored: readers copy the pointer under the lock and the
  // payload outside it.
  std::shared_ptr<const Json> value;
  // True from scheduling until the worker ends, a forced build succeeds, or a request finds the
  // refresh dead or stuck. While it is set, the scheduler starts nothing.
  bool refreshing = false;
  // Lets a request notice a thread that ended without clearing its marks. It may be null while
  // refreshing is true, and then only the start time can end the refresh.
  std::shared_ptr<base::NamedThread> thread;
  double refresh_started_ts = 0.0;  // monotonic; 0: none
};

// Allocated once and never deleted, so a refresh thread still running during static destruction
// can lock it; cache() and the two source accessors do the same.
std::mutex& cache_lock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

ObservabilityCache& cache() {
  static ObservabilityCache* c = new ObservabilityCache();
  return *c;
}

std::mutex& sources_lock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

ObservabilitySources& installed_sources() {
  static ObservabilitySources* s = new ObservabilitySources();
  return *s;
}

// Returns a copy, so the callbacks run after sources_lock is released. A slow build therefore does
// not block set_observability_sources, and a callback may itself replace the sources.
ObservabilitySources current_sources() {
  std::lock_guard lk(sources_lock());
  return installed_sources();
}

Json build_payload() {
  const ObservabilitySources s = current_sources();
  // Calling an empty std::function throws, so the test selects the real builder when no
  // replacement is installed.
  return s.build ? s.build() : _build_runtime_observability_payload();
}

bool daemon_running_now() {
  const ObservabilitySources s = current_sources();
  return s.daemon_running ? s.daemon_running() : _resolve_daemon_running();
}

bool non_empty_map(const Json* v) { return v && v->is_object() && !v->empty(); }

// Yields a finite number or the fallback. Rejecting NaN and infinity matters beyond display:
// _top_bucket_preview sorts on these values, and NaN would break the strict ordering that
// std::stable_sort requires.
double real_or(const Json& obj, std::string_view key, double fallback) {
  const Json* v = base::json_find_set(obj, key);
  if (!v) return fallback;
  const auto n = base::json_to_number(*v);
  return n && std::isfinite(*n) ? *n : fallback;
}

// Numeric fields whose stored 0 also means "not set".
double real_nonzero_or(const Json& obj, std::string_view key, double fallback) {
  // Missing, unreadable and zero values all become 0.0 first and then the fallback, so an
  // llm_confidence of 0 is shown as 0.55 when the caller passes 0.55.
  const double v = real_or(obj, key, 0.0);
  return v == 0.0 ? fallback : v;
}

long long int_or(const Json& obj, std::string_view key, long long fallback = 0) {
  const Json* v = base::json_find_set(obj, key);
  if (!v) return fallback;
  const auto n = base::json_to_number(*v);
  // The cast drops the fraction toward zero: 3.9 becomes 3 and -3.9 becomes -3.
  return n && std::isfinite(*n) ? static_cast<long long>(*n) : fallback;
}

Json obs_list_or_empty(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && v->is_array() ? *v : Json::array();
}

std::string upper_or(const Json& obj, std::string_view key, std::string_view fallback) {
  return base::json_upper_or(obj, key, fallback);
}

// An unknown time gives null, which stays distinct from an age of 0.0. A time ahead of now is
// clamped to 0.0 rather than shown as a negative age.
Json age_or_null(std::optional<double> ts, double now) {
  if (!ts) return nullptr;
  return base::round_half_even(std::max(0.0, now - *ts), 1);
}

// Reads one "Key:   number kB" line of /proc/meminfo and converts KiB to MiB: "MemTotal:  16384000
// kB" gives 16384000 / 1024 = 16000. A missing key or an unreadable number gives nullopt, so the
// caller can tell it from zero.
std::optional<double> meminfo_mib(const std::string& text, std::string_view key) {
  const auto at = text.find(std::string(key) + ":");
  if (at == std::string::npos) return std::nullopt;
  // The 64 characters after the colon are enough for the padding and the number, and avoid copying
  // the rest of the text; stream extraction skips the padding.
  std::istringstream in(text.substr(at + key.size() + 1, 64));
  std::string word;
  in >> word;
  const auto kib = base::number_from_text(word);
  if (!kib) return std::nullopt;
  return *kib / 1024.0;
}

// Each source is optional: if a /proc read or the diagnostics call fails, its figures stay at zero
// or empty and the rest of the section is still built.
Json memory_section() {
  double rss_mb = 0.0;
  // The second field of statm is the resident set in pages, hence the multiplication by the page
  // size: 25600 pages of 4096 bytes are 100 MiB.
  if (const auto statm = base::read_text_capped("/proc/self/statm", kObsProcFileMaxBytes)) {
    std::istringstream in(*statm);
    std::string size_pages, rss_pages;
    in >> size_pages >> rss_pages;
    if (const auto pages = base::number_from_text(rss_pages))
      rss_mb = *pages * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  }
  long long used = 0, available = 0;
  double percent = 0.0;
  if (const auto text = base::read_text_capped("/proc/meminfo", kObsProcFileMaxBytes)) {
    const auto total = meminfo_mib(*text, "MemTotal");
    const auto avail = meminfo_mib(*text, "MemAvailable");
    // Both figures are needed, and a positive total guards the division below. With 16000 MiB
    // total and 4000 available, used is 12000 and percent is 75.0.
    if (total && avail && *total > 0) {
      used = static_cast<long long>(std::floor(*total - *avail));
      available = static_cast<long long>(std::floor(*avail));
      percent = base::round_half_even(100.0 * (*total - *avail) / *total, 1);
    }
  }
  // Rounding comes before the warning test, so the flag agrees with the displayed figure: 1023.96
  // is shown as 1024.0 and raises the warning.
  rss_mb = base::round_half_even(rss_mb, 1);
  Json debug = Json::object();
  try {
    debug = get_memory_debug(false);
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[observability] memory diagnostics unavailable: ") + e.what());
  }
  return Json{{"processRssMb", rss_mb},
              {"system",
               {{"usedMb", used},
                {"availableMb", available},
                {"percent", percent},
                {"warning", percent >= 85.0 || rss_mb >= 1024.0}}},
              {"debug", debug}};
}

Json obs_map_at(const Json& obj, std::string_view key) { return base::json_map_at(obj, key); }

}  // namespace

ObservabilitySources set_observability_sources(ObservabilitySources s) {
  // The swap happens under the lock, and the previous sources go back to the caller, who can pass
  // them in again to restore them.
  std::lock_guard lk(sources_lock());
  return std::exchange(installed_sources(), std::move(s));
}

// ---- section builders ----

Json _top_bucket_preview(const Json& group, std::size_t limit) {
  // Turns a map of bucket name to statistics into a ranked array of at most limit rows. Entries
  // that are not objects are skipped, and a group that is not an object gives an empty array.
  Json out = Json::array();
  if (!group.is_object()) return out;
  std::vector<Json> rows;
  for (const auto& [name, stats] : group.items()) {
    if (!stats.is_object()) continue;
    rows.push_back(Json{{"name", name},
                        {"trades", int_or(stats, "trades")},
                        {"winRatePct", real_or(stats, "win_rate_pct", 0.0)},
                        {"avgPnl", real_or(stats, "avg_pnl", 0.0)},
                        {"totalPnl", real_or(stats, "total_pnl", 0.0)},
                        {"block", base::json_bool(stats, "block", false)},
                        {"usable", base::json_bool(stats, "usable", false)},
                        {"liveMultiplier", real_or(stats, "live_multiplier", 1.0)}});
  }
  // Sorts descending by trade count, then win rate, then total PnL. A bucket of 12 trades at 50%
  // thus precedes one of 9 trades at 80%; sample size outweighs success. Full ties keep the map's
  // iteration order because the sort is stable.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const auto key = [](const Json& r) {
      return std::tuple(r["trades"].get<long long>(), r["winRatePct"].get<double>(), r["totalPnl"].get<double>());
    };
    return key(a) > key(b);
  });
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) out.push_back(std::move(rows[i]));
  return out;
}

// Compares recent closures that agreed with the agent's direction with those that did not.
// directionEdgePnl is the mean PnL of the first group minus that of the second: 4 aligned trades
// totalling 6.0 and 2 others totalling -1.0 give 1.5 - (-0.5) = 2.0.
Json _build_direction_quality(const Json& runtime_state) {
  // Pointers into runtime_state avoid copying rows; they stay valid because the state is const and
  // outlives this call.
  std::vector<const Json*> rows;
  if (const Json* list = base::json_find(runtime_state, "recent_closures"); list && list->is_array())
    for (const Json& r : *list)
      if (r.is_object()) rows.push_back(&r);
  // Keeps the last 40 object rows in list order, so 45 rows lose the first 5. Non-objects were
  // dropped earlier and do not use up places in the window.
  if (rows.size() > 40) rows.erase(rows.begin(), rows.end() - 40);
  long long aligned = 0, counter = 0, aligned_hits = 0, counter_hits = 0, counter_range = 0;
  double aligned_pnl = 0.0, counter_pnl = 0.0;
  for (const Json* r : rows) {
    const double pnl = real_or(*r, "pnl", 0.0);
    const Json* flag = base::json_find(*r, "agent_aligned");
    // A row without the flag counts as counter, not as unknown, so alignedCount and counterCount
    // add up to sampleCount.
    if (flag && base::json_truthy(*flag)) {
      ++aligned;
      aligned_pnl += pnl;
      // A hit needs a PnL strictly above zero; a break-even trade counts in the group but not
      // among its hits.
      if (pnl > 0) ++aligned_hits;
    } else {
      ++counter;
      counter_pnl += pnl;
      if (pnl > 0) ++counter_hits;
      const std::string mode = upper_or(*r, "session_mode", "UNKNOWN");
      // Only counter trades reach this test, so counterInRangePct is a share of the counter trades
      // and not of the whole sample.
      if (mode == "RANGE" || mode == "NEUTRAL" || mode == "RANGING" || mode == "SIDEWAYS" || mode == "UNCERTAIN")
        ++counter_range;
    }
  }
  const auto pct = [](long long n, long long d) {
    // The denominator is at least 1, so an empty group gives 0.00 instead of a division by zero; 2
    // of 3 gives 66.67.
    return base::round_half_even(100.0 * static_cast<double>(n) / static_cast<double>(std::max(1LL, d)), 2);
  };
  // An empty group has a mean of 0, so the edge then reduces to the other group's mean, with its
  // sign reversed if only counter trades exist.
  const double aligned_mean = aligned ? aligned_pnl / static_cast<double>(aligned) : 0.0;
  const double counter_mean = counter ? counter_pnl / static_cast<double>(counter) : 0.0;
  return Json{{"sampleCount", static_cast<long long>(rows.size())},
              {"alignedCount", aligned},
              {"counterCount", counter},
              {"alignedHitRatePct", pct(aligned_hits, aligned)},
              {"counterHitRatePct", pct(counter_hits, counter)},
              {"directionEdgePnl", base::round_half_even(aligned_mean - counter_mean, 4)},
              {"counterInRangePct", pct(counter_range, counter)},
              {"consecutiveLosses", int_or(runtime_state, "consecutive_losses")}};
}

Json _build_macro_poll_status(const Json& runtime_state, double now) {
  const Json hold = obs_map_at(runtime_state, "hold_stats");
  const double first = real_or(hold, "first_hold_ts", 0.0);
  const double last_poll = real_or(hold, "last_macro_poll_ts", 0.0);
  // The two times use different markers for "none": without a hold the duration is 0, while
  // without a poll the age is -1, because 0 there means a poll within the last second. Times ahead
  // of now are clamped to 0.
  return Json{{"holdStreak", int_or(hold, "streak")},
              {"holdDurationSec", first > 0 ? static_cast<long long>(std::max(0.0, now - first)) : 0LL},
              {"lastMacroPollAgoSec", last_poll > 0 ? static_cast<long long>(std::max(0.0, now - last_poll)) : -1LL},
              {"lastReason", base::json_text_or(hold, "last_reason", "")},
              {"lastRegime", base::json_text_or(hold, "last_regime", "UNKNOWN")}};
}

Json _decision_contract_view(const Json& contract, const Json& macro_snapshot, const Json& interpreter,
                             const Json& status) {
  const Json lineage = obs_map_at(contract, "lineage");
  Json missing = Json::array();
  // Each of these three lineage entries must hold text other than whitespace. The blank check has
  // to come first, since json_find can return null and the second operand dereferences the
  // pointer.
  for (const char* key : {"macro", "interpreter", "decision_policy"}) {
    const Json* v = base::json_find(lineage, key);
    if (base::json_blank(v) || base::trim(base::json_text(*v)).empty()) missing.push_back(key);
  }
  const bool legacy = base::json_text_or(lineage, "macro", "") == "legacy_direction_registry";
  // Missing lineage outranks the legacy fallback. With a legacy macro source and a blank
  // interpreter entry, healthStatus is MISSING_LINEAGE while legacyFallback is still true, so both
  // facts reach the reader.
  std::string health = "READY", label = "统一合同生效中";
  if (!missing.empty()) {
    health = "MISSING_LINEAGE";
    label = "合同元数据待修复";
  } else if (legacy) {
    health = "LEGACY_FALLBACK";
    label = "仍有旧链路回退";
  }
  const Json policy = obs_map_at(contract, "decision_policy");
  // The status direction is only the fallback for bindingDirection; the macro snapshot wins when
  // it carries one, and NEUTRAL remains when neither does.
  const std::string status_dir = upper_or(status, "agent_dir", "NEUTRAL");
  return Json{{"updatedAt", base::json_text_or(contract, "updated_at", "")},
              {"lineage", lineage},
              {"missingLineage", missing},
              {"legacyFallback", legacy},
              {"healthStatus", health},
              {"healthLabel", label},
              {"profile", base::json_text_or(policy, "profile", "unknown")},
              {"bindingDirection", upper_or(macro_snapshot, "binding_direction", status_dir)},
              {"effectiveDirection", upper_or(macro_snapshot, "effective_direction", "NEUTRAL")},
              {"allowedSide", upper_or(macro_snapshot, "allowed_side", "BOTH")},
              {"executionAdvice", upper_or(interpreter, "execution_advice", "UNKNOWN")}};
}

// Derives freshness from two independent signs, an explicit validity limit and the age of the
// timestamp; either one is enough for ACTIVE. An absent or empty map is MISSING whatever the file
// time says.
Json _interpreter_view(const Json& interpreter, std::optional<double> file_ts, double now) {
  const bool present = interpreter.is_object() && !interpreter.empty();
  std::optional<double> ts = _parse_timestamp_value(base::json_at(interpreter, "timestamp"));
  if (!ts) ts = file_ts;
  const std::optional<double> valid_until = _parse_timestamp_value(base::json_at(interpreter, "valid_until"));
  const std::optional<double> age = ts ? std::optional<double>(std::max(0.0, now - *ts)) : std::nullopt;
  // STALE is what remains when no test below succeeds, including a map with neither a usable time
  // nor a validity limit. A limit still ahead gives ACTIVE at any age. Once it has passed, age
  // decides: 600 s is ACTIVE, 901 s is STALE.
  std::string status = "STALE";
  if (!present)
    status = "MISSING";
  else if (valid_until && now <= *valid_until)
    status = "ACTIVE";
  else if (age && *age <= 900.0)
    status = "ACTIVE";
  const Json& m = interpreter;
  return Json{{"status", status},
              {"running", present},
              {"updatedAt", ts ? _utc_iso_from_ts(ts) : std::string()},
              {"ageSec", age_or_null(ts, now)},
              {"validUntil", valid_until ? _utc_iso_from_ts(valid_until) : std::string()},
              {"view", base::json_text_or(m, "view", "UNKNOWN")},
              {"marketStructure", base::json_text_or(m, "market_structure", "UNKNOWN")},
              {"sessionName", base::json_text_or(m, "session_name", "UNKNOWN")},
              {"executionAdvice", base::json_text_or(m, "execution_advice", "UNKNOWN")},
              {"dominantDirection", base::json_text_or(m, "dominant_direction", "UNKNOWN")},
              {"regimeSubtype", base::json_text_or(m, "regime_subtype", "STRUCTURE_UNCLEAR")},
              {"volatilityState", base::json_text_or(m, "volatility_state", "NORMAL")},
              {"liquidityState", base::json_text_or(m, "liquidity_state", "NORMAL")},
              {"continuationBias", base::json_text_or(m, "continuation_bias", "NEUTRAL")},
              {"entryTimingHint", base::json_text_or(m, "entry_timing_hint", "WAIT_CLEAR_SIGNAL")},
              {"llmConfidence", real_nonzero_or(m, "llm_confidence", 0.55)},
              {"buyMultiplier", real_nonzero_or(m, "buy_multiplier", 1.0)},
              {"sellMultiplier", real_nonzero_or(m, "sell_multiplier", 1.0)},
              {"reason", base::json_text_or(m, "reason", "")}};
}

Json _training_gate_view(const Json& gate) {
  // The quality snapshot keeps the natural-close ratio at its top level; an
  // older gate form nests it in `recovery`. Either is shown.
  const Json recovery = obs_map_at(gate, "recovery");
  // Presence, not value, chooses the source: a nested ratio of 0 is shown as 0 and does not fall
  // through to the top-level field.
  const double natural = base::json_find_set(recovery, "natural_closed_ratio_pct")
                             ? real_or(recovery, "natural_closed_ratio_pct", 0.0)
                             : real_or(gate, "natural_closed_ratio_pct", 0.0);
  const bool ready = base::json_bool(gate, "ready_for_training", false);
  return Json{{"status", ready ? "READY" : "BLOCKED"},
              {"readyForTraining", ready},
              {"blockedReasons", obs_list_or_empty(gate, "blocked_reasons")},
              {"criticalAnomalies", int_or(gate, "critical_anomalies")},
              {"closureCoveragePct", real_or(gate, "closure_coverage_pct", 0.0)},
              {"naturalClosedRatioPct", natural},
              {"recoveredClosedRatioPct", real_or(gate, "recovered_closed_ratio_pct", 0.0)},
              {"pendingRepairCount", 0},
              {"repairRecovered", 0}};
}

Json _latest_goal_action(const Json& governance) {
  const Json* list = base::json_find(governance, "recentActions");
  if (!list || !list->is_array()) return Json::object();
  // Walks from the back, so the match nearest the end of the list wins, which is the latest one
  // when actions are appended in order. The whole entry is returned because _auto_governance_view
  // reads its details.goal_gates.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (!it->is_object()) continue;
    const std::string action = upper_or(*it, "action", "");
    if (action == "AUTO_FREEZE" || action == "GOAL_GATE_BLOCK") return *it;
  }
  return Json::object();
}

Json _auto_governance_view(const Json& g, const Json& goal_targets, double now) {
  // Returns the first non-empty text among the keys, so their order is the preference and an empty
  // string counts as absent. With nextMode "" and next_mode "live", the result is "live". This
  // accepts both spellings of the governance fields.
  const auto first_text = [&g](std::initializer_list<const char*> keys, std::string_view fallback) {
    for (const char* k : keys)
      if (const std::string t = base::json_text_or(g, k, ""); !t.empty()) return t;
    return std::string(fallback);
  };
  std::optional<double> ts = _parse_timestamp_value(base::json_at(g, "timestamp"));
  if (!ts) ts = _parse_timestamp_value(base::json_at(g, "last_action_ts"));
  const Json latest = _latest_goal_action(g);
  // The gates recorded with the latest freeze or block take precedence, since they show the values
  // behind that action; the current goal targets serve only when that action holds none.
  Json gates = obs_map_at(obs_map_at(latest, "details"), "goal_gates");
  if (gates.empty()) gates = obs_map_at(goal_targets, "gates");
  // Governance counts as enabled unless the map says otherwise, so an empty snapshot shows true.
  const Json* enabled = base::json_find_set(g, "enabled");
  return Json{{"status", first_text({"status", "last_action"}, "NOOP")},
              {"enabled", enabled ? base::json_truthy(*enabled) : true},
              {"currentMode", first_text({"currentMode", "current_mode", "last_mode"}, "shadow")},
              {"nextMode", first_text({"nextMode", "next_mode"}, "")},
              {"lastAction", first_text({"lastAction", "last_action", "action"}, "NOOP")},
              {"lastReason", first_text({"lastReason", "last_reason", "reason"}, "")},
              {"updatedAt", ts ? _utc_iso_from_ts(ts) : std::string()},
              {"ageSec", age_or_null(ts, now)},
              {"canPromote", false},
              {"decisionStatus", "UNKNOWN"},
              {"missingConditions", Json::array()},
              {"latestGoalAction", latest},
              {"goalGateSnapshot", gates},
              {"goalRecoveryHint", kGoalRecoveryHint}};
}

// ---- the payload ----

Json _runtime_observability_warming_payload() {
  // Reports success although nothing is built yet; warming and stale tell the reader that the
  // empty sections are placeholders. It is returned directly and never stored, so it cannot pass
  // for a cached build.
  Json out{{"success", true}, {"warming", true}, {"stale", true}, {"warning", "runtime observability cache warming"}};
  for (const char* k : {"gateway", "interpreter", "adaptiveProfile", "performance", "trainingGate", "autoGovernance",
                        "goalTargets", "evolutionEvidence", "autonomyLoop", "sessionRiskLens", "directionQuality",
                        "macroPolling", "memory", "confidenceCalibration", "defenseMetrics", "trailingTelemetry"})
    out[k] = Json::object();
  return out;
}

Json _build_runtime_observability_payload() {
  // Taken once, so the ages in the macro, interpreter, governance and performance sections refer
  // to the same instant however long the reads below take.
  const double now = base::now_epoch();
  const StatusValue status_value = get_status();
  const Json status = status_value && status_value->is_object() ? *status_value : Json::object();

  // The quality snapshot is preferred; the gate inside the training status is read only when the
  // snapshot is empty or not a map.
  Json quality_gate = _read_training_quality_snapshot(false);
  if (!quality_gate.is_object() || quality_gate.empty())
    quality_gate = obs_map_at(_read_training_status_payload(), "qualityGate");

  const GovernanceServices services = governance_services_in_use();
  Json rules = Json::object(), design = Json::object();
  // Rules and design are accepted or dropped together: an exception from either load empties both,
  // while a result of the wrong type replaces only itself.
  try {
    rules = core::load_runtime_rules();
    design = services.system_design_contract ? services.system_design_contract() : Json::object();
    if (!rules.is_object()) rules = Json::object();
    if (!design.is_object()) design = Json::object();
  } catch (const std::exception&) {
    rules = Json::object();
    design = Json::object();
  }

  const Json contract = market::load_agent_decision_contract();
  const Json snapshot = market::load_decision_snapshot();
  const Json* snapshot_macro = base::json_find(snapshot, "macro");
  // Prefers the nested macro map, then the snapshot itself when the fields lie at its top level,
  // then an empty map, so _decision_contract_view receives an object in each case.
  const Json macro_snapshot = non_empty_map(snapshot_macro) ? *snapshot_macro
                              : snapshot.is_object()        ? snapshot
                                                            : Json::object();
  const fs::path override_file = runtime_folders().data_dir / "agent_signal_override.json";
  const Json* contract_interp = base::json_find(contract, "interpreter");
  // The contract's interpreter map wins if it has content; the override file is read only
  // otherwise.
  const Json interpreter = non_empty_map(contract_interp) ? *contract_interp : _read_json_file(override_file);
  const std::optional<double> override_ts = base::file_mtime_epoch(override_file);

  Json artifact = Json::object();
  try {
    artifact = risk::load_live_performance_factors();
    if (!artifact.is_object()) artifact = Json::object();
  } catch (const std::exception&) {
    artifact = Json::object();
  }
  const Json quality = obs_map_at(artifact, "quality");

  Json governance = Json::object();
  if (services.auto_governance_snapshot) {
    governance = services.auto_governance_snapshot();
    if (!governance.is_object()) governance = Json::object();
  }

  Json adaptive;
  try {
    adaptive = market::build_market_adaptive_profile(interpreter);
    // Thrown so that a result of the wrong type takes the same fallback as a failed build: a
    // reduced profile assembled from the interpreter's own fields.
    if (!adaptive.is_object()) throw std::runtime_error("not a map");
  } catch (const std::exception&) {
    const Json& m = interpreter;
    adaptive = Json{{"market_structure", base::json_text_or(m, "market_structure", "UNCERTAIN")},
                    {"regime_subtype", base::json_text_or(m, "regime_subtype", "STRUCTURE_UNCLEAR")},
                    {"volatility_state", base::json_text_or(m, "volatility_state", "NORMAL")},
                    {"liquidity_state", base::json_text_or(m, "liquidity_state", "NORMAL")},
                    {"continuation_bias", base::json_text_or(m, "continuation_bias", "NEUTRAL")},
                    {"entry_timing_hint", base::json_text_or(m, "entry_timing_hint", "WAIT_CLEAR_SIGNAL")},
                    {"llm_confidence", real_nonzero_or(m, "llm_confidence", 0.55)}};
  }

  Json goal_targets = _load_goal_targets_cached();
  if (!goal_targets.is_object()) goal_targets = Json::object();
  const DerivedState derived = _runtime_derived_state(0.5);
  // The conditional yields a temporary, and binding it to a const reference keeps it alive to the
  // end of the function, so state remains usable for all the sections below.
  const Json& state = derived.state.is_object() ? derived.state : Json::object();

  const Json memory = memory_section();
  const Json direction_quality = _build_direction_quality(state);
  const Json macro_polling = _build_macro_poll_status(state, now);
  const RuntimeFolders folders = runtime_folders();
  const Json evolution = _read_json_file(folders.app_dir / "reports" / "evolution_evidence_latest.json");
  const Json autonomy = _read_json_file(folders.logs_dir / "autonomy_loop_latest.json");
  const Json session_features = obs_map_at(rules, "session_offline_features");

  // The status's own technical trend (its cache never waits).
  const std::pair<std::string, Json> trend = _get_technical_trend_snapshot();

  // gateway
  const Json direction_data = obs_map_at(status, "agent_direction_data");
  const std::string status_dir = upper_or(status, "agent_dir", "NEUTRAL");
  // Falls back from the direction data to the status's agent_dir and then to NEUTRAL. The result
  // fills both agentDirection and bindingDirection, which therefore agree.
  const std::string binding = upper_or(direction_data, "binding_direction", status_dir);
  const Json* status_trend_data = base::json_find(status, "technical_trend_data");
  // daemonRunning is the status's view at build time. get_runtime_observability compares this
  // stored flag with the daemon's present state, so renaming either key breaks that comparison.
  Json gateway{{"daemonRunning", base::json_bool(status, "isRunning", false)},
               {"mt5Online", base::json_bool(status, "mt5Online", false)},
               {"bridgeOk", base::json_bool(status, "bridgeOk", false)},
               {"light", base::json_text_or(status, "light", "RED")},
               {"agentDirection", binding},
               {"bindingDirection", binding},
               {"effectiveDirection", upper_or(direction_data, "effective_direction", "NEUTRAL")},
               {"allowedSide", upper_or(direction_data, "allowed_side", "BOTH")},
               {"macroState", upper_or(direction_data, "state", "UNKNOWN")},
               {"technicalTrendBias", base::json_text_or(status, "technical_trend_bias", trend.first)},
               {"technicalTrendData",
                status_trend_data && status_trend_data->is_object() ? *status_trend_data : trend.second},
               {"macroDirectionData", direction_data},
               {"decisionContract", _decision_contract_view(contract, macro_snapshot, interpreter, status)},
               {"regime", base::json_text_or(status, "regime", "UNKNOWN")},
               {"priceAgeSec", real_or(status, "priceAge", 0.0)},
               {"spread", real_or(status, "spread", 0.0)}};

  // performance
  const std::optional<double> perf_ts = _parse_timestamp_value(base::json_at(artifact, "updated_at"));
  const bool ready = base::json_bool(quality, "ready", false);
  Json top{{"session", _top_bucket_preview(base::json_at(artifact, "session"))},
           {"regime", _top_bucket_preview(base::json_at(artifact, "regime"))},
           {"strategy", _top_bucket_preview(base::json_at(artifact, "strategy"))},
           {"interpreter", _top_bucket_preview(base::json_at(artifact, "interpreter"))}};
  // WARMING_UP means the artifact has content but its quality block is not ready; MISSING means it
  // is empty. The running flag follows the content alone.
  Json performance{{"status", ready ? "READY" : (!artifact.empty() ? "WARMING_UP" : "MISSING")},
                   {"running", !artifact.empty()},
                   {"updatedAt", base::json_text_or(artifact, "updated_at", "")},
                   {"ageSec", age_or_null(perf_ts, now)},
                   {"usableTradeCount", int_or(quality, "usable_trade_count")},
                   {"excludedIncompleteCount", int_or(quality, "excluded_incomplete_count")},
                   {"excludedRecoveredCount", int_or(quality, "excluded_recovered_count")},
                   {"minBucketTrades", int_or(quality, "min_bucket_trades")},
                   {"ready", ready},
                   {"topBuckets", top},
                   {"dozuzaRuntimeRules", rules},
                   {"systemDesignContract", design}};

  // The tier is computed from the guard when one is present and from the runtime state otherwise.
  // Both operands are lvalues of the same type, so no copy is made.
  const Json& tier_source = derived.guard_present ? derived.guard : state;
  Json out{{"success", true},
           {"gateway", gateway},
           {"interpreter", _interpreter_view(interpreter, override_ts, now)},
           {"adaptiveProfile", adaptive},
           {"performance", performance},
           {"trainingGate", _training_gate_view(quality_gate)},
           {"autoGovernance", _auto_governance_view(governance, goal_targets, now)},
           {"goalTargets", goal_targets},
           {"evolutionEvidence", evolution},
           {"autonomyLoop", autonomy},
           {"sessionRiskLens",
            {{"asiaLondonOverlap", obs_map_at(session_features, "ASIA_LONDON_OVERLAP")},
             {"londonNyOverlap", obs_map_at(session_features, "LONDON_NY_OVERLAP")}}},
           {"directionQuality", direction_quality},
           {"macroPolling", macro_polling},
           {"runtimeGuard",
            {{"present", derived.guard_present},
             {"updatedAt", base::json_text_or(derived.guard, "updated_at", "")},
             {"positionsCount", int_or(derived.guard, "positions_count")}}},
           {"positionTier", _build_position_tier_snapshot(tier_source)},
           {"memory", memory},
           {"confidenceCalibration", obs_map_at(state, "confidence_calibration")},
           {"defenseMetrics", obs_map_at(state, "defense_metrics")},
           {"trailingTelemetry", obs_map_at(state, "trailing_telemetry")}};
  return out;
}

// ---- serving ----

void _refresh_runtime_observability_cache_worker() {
  // Stays empty when the build throws or does not report success. The previous value and its time
  // are then kept, and readers continue to get it marked as stale.
  std::optional<Json> built;
  try {
    Json v = build_payload();
    if (v.is_object() && base::json_bool(v, "success", false)) built = std::move(v);
  } catch (const std::exception& e) {
    base::log_warning(std::string("[observability] refresh failed: ") + e.what());
  } catch (...) {
    // Nothing may escape the thread function; catching everything also ensures that the marks
    // below are cleared.
    base::log_warning("[observability] refresh failed");
  }
  // The lock is taken only after the build has finished, so requests are answered from the old
  // value in the meantime.
  std::lock_guard lk(cache_lock());
  ObservabilityCache& c = cache();
  if (built) {
    c.value = std::make_shared<const Json>(std::move(*built));
    c.ts = base::monotonic();
  }
  // Cleared after failures too; otherwise requests would schedule nothing until the refresh
  // counted as stuck.
  c.refreshing = false;
  c.thread.reset();
  c.refresh_started_ts = 0.0;
}

// Returns true only when this call started a thread; an already marked refresh and an adopted one
// both give false.
bool _schedule_runtime_observability_refresh() {
  // Held until the new thread is recorded. The worker needs the same lock to finish, so even a
  // very quick build cannot clear the marks before they are fully set.
  std::lock_guard lk(cache_lock());
  ObservabilityCache& c = cache();
  if (c.refreshing) return false;
  auto& registry = base::ThreadRegistry::instance();
  const std::string name(kRuntimeObservabilityRefreshThread);
  // Reached with a thread alive after a stuck refresh had its marks cleared. The start time was
  // zeroed with them, so an adopted thread gets a new 60 s allowance.
  if (auto live = registry.find_alive(name)) {
    c.refreshing = true;  // adopt the running refresh
    c.thread = std::move(live);
    if (c.refresh_started_ts == 0.0) c.refresh_started_ts = base::monotonic();
    return false;
  }
  c.refreshing = true;
  c.refresh_started_ts = base::monotonic();
  c.thread = registry.start(name, [](base::StopEvent&) { _refresh_runtime_observability_cache_worker(); });
  return true;
}

Json get_runtime_observability(bool force_refresh) {
  // Builds on the caller's thread and bypasses the cache age. A result without success is not
  // stored, and the request continues below as an ordinary one.
  if (force_refresh) {
    Json v = build_payload();
    if (v.is_object() && base::json_bool(v, "success", false)) {
      std::lock_guard lk(cache_lock());
      ObservabilityCache& c = cache();
      // Stores a copy because v itself is returned to the caller after the lock is released.
      c.value = std::make_shared<const Json>(v);
      c.ts = base::monotonic();
      c.refreshing = false;
      c.thread.reset();
      c.refresh_started_ts = 0.0;
      return v;
    }
  }
  std::shared_ptr<const Json> value;
  double age = 0.0;
  bool refreshing = false, schedule = false;
  {
    std::lock_guard lk(cache_lock());
    ObservabilityCache& c = cache();
    const double now = base::monotonic();
    value = c.value;
    // Meaningful only when a value exists; with an empty record ts is 0, and the branches below
    // test value before using the age.
    age = now - c.ts;
    if (c.refreshing) {
      // A thread that has ended while the mark is still set did not complete its clean-up. Without
      // a recorded thread only the time test applies: started at 100.0, the refresh counts as
      // stuck from 160.0.
      const bool dead = c.thread && !c.thread->alive();
      const bool stuck = c.refresh_started_ts > 0 && now - c.refresh_started_ts >= kRuntimeObservabilityRefreshStuckSec;
      if (dead || stuck) {
        c.refreshing = false;
        c.thread.reset();
        c.refresh_started_ts = 0.0;
        schedule = true;
      }
    }
    refreshing = c.refreshing;
  }
  // Deferred until the lock is released, because the scheduler takes the same mutex.
  if (schedule) _schedule_runtime_observability_refresh();
  // The limit is exclusive: an age of 7.9 s is fresh, 8.0 s is stale.
  if (value && age < kRuntimeObservabilityCacheTtlSec) {
    // Asked for each fresh answer, and outside the lock, since the source may be slow or may be a
    // replaced callback.
    const bool running = daemon_running_now();
    const Json* gateway = base::json_find(*value, "gateway");
    const bool stored = gateway && gateway->is_object() && base::json_bool(*gateway, "daemonRunning", false);
    if (stored != running) {
      _schedule_runtime_observability_refresh();
      // The stored value is const and shared with other readers, so the change goes into a copy.
      // The record keeps the old flag, and later requests are patched again until the refresh
      // replaces it.
      Json patched = *value;
      Json g = gateway && gateway->is_object() ? *gateway : Json::object();
      g["daemonRunning"] = running;
      patched["gateway"] = std::move(g);
      return patched;
    }
    return *value;
  }
  if (value) {
    // The schedule flag shows that a refresh was already requested above, which avoids asking
    // twice in one request.
    if (!refreshing && !schedule) _schedule_runtime_observability_refresh();
    Json stale = *value;
    stale["stale"] = true;
    stale["cacheAgeSec"] = base::round_half_even(std::max(0.0, age), 1);
    return stale;
  }
  if (!refreshing) _schedule_runtime_observability_refresh();
  return _runtime_observability_warming_payload();
}

void _invalidate_runtime_observability_cache() {
  std::lock_guard lk(cache_lock());
  ObservabilityCache& c = cache();
  // Drops the value but leaves the refresh marks, so a build in progress stays tracked and is not
  // doubled. Readers already holding the shared pointer keep their payload; the next ordinary
  // request gets the warming skeleton unless a build has stored a value by then.
  c.value.reset();
  c.ts = 0.0;
}

bool _wait_runtime_observability_refresh(double seconds) {
  // Looks in the thread registry rather than the cache record, whose marks may have been cleared
  // while the thread still runs. cache_lock must not be held across the wait, since the worker
  // needs it to finish.
  auto t = base::ThreadRegistry::instance().find_alive(kRuntimeObservabilityRefreshThread);
  return !t || t->wait_finished(seconds);
}

void install_runtime_observability_hooks() {
  // The members are filled by position: invalidation first, then refresh. The second lambda drops
  // the scheduler's result, so the hook's caller does not learn whether a thread was started.
  set_observability_hooks(ObservabilityHooks{[] { _invalidate_runtime_observability_cache(); },
                                             [] { _schedule_runtime_observability_refresh(); }});
}

// ---- test seams ----

void _store_runtime_observability_for_tests(const Json& payload, double age_sec) {
  std::lock_guard lk(cache_lock());
  cache().value = std::make_shared<const Json>(payload);
  // Backdating the time selects the serving path: an age of 3 is answered as fresh, 20 as stale.
  // The refresh marks are left as they are.
  cache().ts = base::monotonic() - age_sec;
}

void _mark_runtime_observability_refresh_for_tests(double started_ago_sec) {
  std::lock_guard lk(cache_lock());
  cache().refreshing = true;
  // With no thread recorded the dead test cannot apply, so the given age alone decides whether a
  // request treats the refresh as stuck.
  cache().thread.reset();
  cache().refresh_started_ts = base::monotonic() - started_ago_sec;
}

ObservabilityCacheProbe _probe_runtime_observability_cache() {
  std::lock_guard lk(cache_lock());
  const ObservabilityCache& c = cache();
  ObservabilityCacheProbe p;
  p.has_value = c.value != nullptr;
  // Copies the payload under the lock, so the probe is one consistent picture of value and marks.
  if (c.value) p.value = *c.value;
  p.refreshing = c.refreshing;
  p.refresh_age_sec = c.refresh_started_ts > 0 ? base::monotonic() - c.refresh_started_ts : 0.0;
  return p;
}

void reset_runtime_observability_for_tests() {
  std::lock_guard lk(cache_lock());
  // Resets the record only: installed sources stay in place, and a running refresh thread is not
  // stopped, so it can still store its result afterwards.
  cache() = ObservabilityCache{};
}

}  // namespace pelmora::dashboard
