// The governance briefs: the approval chain's and the governance
// lifecycle's, each a local part from the dashboard view's payload with the
// model's hints and risks beside it.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "evolution/briefing/briefing.hpp"
#include "evolution/briefing/briefing_files.hpp"

namespace pelmora::evolution::briefing {

namespace governance_brief_detail {

constexpr int kGovernanceModelTimeoutS = 45;

// Absent numbers are 0, absent texts empty, absent lists empty, absent
// booleans false.
Json num(const Json& m, const char* key) {
  // A value of the wrong type counts as absent, so the text "85" becomes 0 and the output field is
  // a number in each case.
  const Json& v = base::json_at(m, key);
  return v.is_number() ? v : Json(0);
}
Json text(const Json& m, const char* key, const char* fallback = "") {
  // An empty string also takes the fallback, not just a missing or non-text value.
  const Json& v = base::json_at(m, key);
  return v.is_string() && !v.get<std::string>().empty() ? v : Json(fallback);
}
Json list(const Json& m, const char* key) {
  const Json& v = base::json_at(m, key);
  return v.is_array() ? v : Json::array();
}
Json flag(const Json& m, const char* key) { return base::json_truthy(base::json_at(m, key)); }

// The reply is asked for seven keys, but refresh_governance_brief keeps only historical_hints and
// risks. Renaming either here without changing the reader there would silently give empty lists.
std::string governance_prompt(const std::string& kind, const Json& compact, const Json& trade_snapshot) {
  return "你是 Dozuza Core 的训练与治理摘要员。请阅读下面的治理载荷与交易快照，给出历史提示、风险与下一步。\n"
         "kind: " +
         kind + "\n治理载荷(JSON):\n" + base::dump_pretty(bounded_numbers(compact), 2) + "\n交易快照(JSON):\n" +
         base::dump_pretty(bounded_numbers(trade_snapshot), 2) +
         "\n只输出 JSON，不要任何解释，键为: generated_at, kind(\"" + kind +
         "\"), source(\"dozuza\"), summary(list), risks(list), historical_hints(list), next_step(text)。";
}

// Only the value is lowered, so the needle must already be lower-case: "critical_anomal" finds
// "Critical_Anomalies", while a needle with a capital would not match.
bool contains_ci(const Json& value, const char* needle) {
  return base::to_lower(base::json_text(value)).find(needle) != std::string::npos;
}

// The reply's risks; for the approval chain without a quality or anomaly
// blocker, those about the quality gate or critical anomalies are dropped.
// A risk that is not a map cannot be judged and fails the pass.
Json filtered_risks(const std::string& kind, const Json& local, const Json& reply) {
  const Json& risks = base::json_at(reply, "risks");
  if (!risks.is_array()) return Json::array();
  // Other kinds get the list back unchecked, so the rule that a risk must be a map does not apply
  // to them.
  if (kind != "approval_chain") return risks;
  const Json& reasons = base::json_at(local, "blocked_reasons");
  if (reasons.is_array())
    for (const auto& r : reasons)
      if (contains_ci(r, "quality") || contains_ci(r, "anomal")) return risks;
  Json kept = Json::array();
  for (const auto& risk : risks) {
    // The throw lands in refresh_governance_brief before the brief is touched, so one bad entry
    // costs the whole model part, hints included, and leaves the local brief with dozuza_error.
    if (!risk.is_object()) throw std::runtime_error("risk entry is not a map");
    if (contains_ci(base::json_at(risk, "item"), "quality gate") ||
        contains_ci(base::json_at(risk, "detail"), "critical_anomal"))
      continue;
    kept.push_back(risk);
  }
  return kept;
}

}  // namespace governance_brief_detail

// Builds the part that needs no model, in one of two shapes. The approval chain reports the
// decision with its missing conditions and recommended actions; any other kind reports training
// readiness and auto governance. "source" stays "local" until a model pass succeeds.
Json local_governance_brief(const std::string& kind, const Json& payload) {
  namespace d = governance_brief_detail;
  const std::string now = base::fmt_utc_z(base::now());
  if (kind == "approval_chain") {
    const Json decision = base::json_map_at(payload, "decision");
    return Json{{"generated_at", now},
                {"kind", kind},
                {"source", "local"},
                {"status", d::text(decision, "status", "UNKNOWN")},
                {"next_step", d::text(decision, "nextStep")},
                {"missing_conditions", d::list(decision, "missingConditions")},
                {"recommended_actions", d::list(decision, "recommendedActions")}};
  }
  // Readiness is reduced to two words, and an absent readyForTraining counts as not ready. A
  // payload without either map therefore gives BLOCKED with no reasons and a NOOP governance
  // status.
  const Json lifecycle = base::json_map_at(payload, "trainingLifecycle");
  const Json governance = base::json_map_at(payload, "autoGovernance");
  return Json{
      {"generated_at", now},
      {"kind", kind},
      {"source", "local"},
      {"training_status", base::json_truthy(base::json_at(lifecycle, "readyForTraining")) ? "READY" : "BLOCKED"},
      {"blocked_reasons", d::list(lifecycle, "blockedReasons")},
      {"auto_governance_status", d::text(governance, "status", "NOOP")},
      {"auto_governance_reason", d::text(governance, "lastReason")}};
}

// Picks the few fields the prompt needs and renames them from the payload's camelCase to
// snake_case, for example closureCoveragePct to closure_coverage_pct. Payload keys that are not
// named here never reach the model, so a new field must be added in this function before the model
// can use it.
Json compact_governance_payload(const std::string& kind, const Json& payload) {
  namespace d = governance_brief_detail;
  const Json shadow = base::json_map_at(payload, "shadowLearner");
  const Json live = base::json_map_at(payload, "liveLearner");
  const Json governance = base::json_map_at(payload, "autoGovernance");
  const Json phase = base::json_map_at(payload, "phaseReadiness");
  if (kind == "approval_chain") {
    const Json decision = base::json_map_at(payload, "decision");
    // For the approval chain the quality figures sit inside the decision, under qualityContext;
    // the other kinds read the same figures from trainingLifecycle at the top of the payload.
    const Json quality = base::json_map_at(decision, "qualityContext");
    return Json{
        {"stage", d::text(payload, "stage", "UNKNOWN")},
        {"decision",
         {{"status", d::text(decision, "status")},
          {"next_step", d::text(decision, "nextStep")},
          {"can_promote", d::flag(decision, "canPromote")},
          {"review_pending", d::flag(decision, "reviewPending")},
          {"promotion_mode", d::text(decision, "promotionMode")},
          {"promotion_target", d::text(decision, "promotionTarget")},
          {"missing_conditions", d::list(decision, "missingConditions")},
          {"recommended_actions", d::list(decision, "recommendedActions")}}},
        {"quality_context",
         {{"ready_for_training", d::flag(quality, "readyForTraining")},
          {"blocked_reasons", d::list(quality, "blockedReasons")},
          {"closure_coverage_pct", d::num(quality, "closureCoveragePct")},
          {"critical_anomalies", d::num(quality, "criticalAnomalies")},
          {"recovered_closed_ratio_pct", d::num(quality, "recoveredClosedRatioPct")}}},
        {"shadow_learner",
         {{"status", d::text(shadow, "status", "EMPTY")}, {"divergence_count", d::num(shadow, "divergenceCount")}}},
        {"live_learner",
         {{"status", d::text(live, "status", "EMPTY")}, {"learner_live_rate", d::num(live, "learnerLiveRate")}}},
        {"auto_governance",
         {{"status", d::text(governance, "status", "NOOP")}, {"last_reason", d::text(governance, "lastReason")}}},
        {"phase_readiness", {{"status", d::text(phase, "status", "BLOCKED")}}}};
  }
  const Json lifecycle = base::json_map_at(payload, "trainingLifecycle");
  const Json closures = base::json_map_at(payload, "closureLifecycle");
  const Json rollback = base::json_map_at(payload, "rollbackEvidence");
  // The fallbacks differ from the approval chain's: a missing learner, governance or phase status
  // is an empty text here, where the branch above says EMPTY, NOOP or BLOCKED. Only current_mode
  // has a named default, "shadow".
  return Json{{"training_lifecycle",
               {{"ready_for_training", d::flag(lifecycle, "readyForTraining")},
                {"blocked_reasons", d::list(lifecycle, "blockedReasons")},
                {"closure_coverage_pct", d::num(lifecycle, "closureCoveragePct")},
                {"critical_anomalies", d::num(lifecycle, "criticalAnomalies")},
                {"recovered_closed_ratio_pct", d::num(lifecycle, "recoveredClosedRatioPct")}}},
              {"closure_lifecycle",
               {{"normal_closed_count", d::num(closures, "normalClosedCount")},
                {"recovered_closed_count", d::num(closures, "recoveredClosedCount")},
                {"pending_repair_count", d::num(closures, "pendingRepairCount")}}},
              {"shadow_learner",
               {{"status", d::text(shadow, "status")},
                {"total", d::num(shadow, "total")},
                {"action_match_rate", d::num(shadow, "actionMatchRate")},
                {"direction_match_rate", d::num(shadow, "directionMatchRate")}}},
              {"live_learner",
               {{"status", d::text(live, "status")},
                {"current_mode", d::text(live, "currentMode", "shadow")},
                {"learner_live_rate", d::num(live, "learnerLiveRate")}}},
              {"auto_governance",
               {{"status", d::text(governance, "status")}, {"last_reason", d::text(governance, "lastReason")}}},
              {"rollback_evidence",
               {{"triggered", d::list(rollback, "triggered")}, {"kill_switch", d::flag(rollback, "killSwitch")}}},
              {"phase_readiness", {{"status", d::text(phase, "status")}}}};
}

// Runs in the caller's thread and may wait for the model. The local brief is complete before the
// call, so a timeout, an empty reply or unreadable JSON costs only the "dozuza" part.
Json refresh_governance_brief(const std::string& kind, const Json& payload) {
  namespace d = governance_brief_detail;
  Json brief = local_governance_brief(kind, payload);
  const Json compact = compact_governance_payload(kind, payload);
  // Read as it lies on disk, whatever its age; nothing here refreshes it. Without a snapshot file
  // the model gets an empty map.
  const Json trade_snapshot = read_brief_json(factor_snapshot_path());
  try {
    const Json reply = run_briefing_agent("gold-dozuza-" + kind, d::governance_prompt(kind, compact, trade_snapshot),
                                          d::kGovernanceModelTimeoutS);
    // The risks are filtered before the brief is changed, so a failure here cannot leave a brief
    // with both a "dozuza" part and dozuza_error.
    Json risks = d::filtered_risks(kind, brief, reply);
    brief["dozuza"] = Json{{"historical_hints", d::list(reply, "historical_hints")}, {"risks", std::move(risks)}};
    brief["source"] = "local+dozuza";
  } catch (const std::exception& e) {
    // Documented: the local brief is written with the failure.
    brief["dozuza_error"] = e.what();
  }
  // Reached on success and on failure alike. The write's result is not checked, so the caller gets
  // the new brief even when the file on disk is still the old one.
  write_brief_json(governance_brief_path(kind), brief);
  return brief;
}

// Hands the work to a child through a file: the payload is stored first and only its path goes on
// the command line, where the child reads it back with read_brief_json. There is one payload file
// for each kind, so a later call for the same kind replaces the earlier payload. False covers a
// refused kind, a failed write and a failed start.
bool schedule_governance_brief_refresh(const std::string& kind, const Json& payload) {
  // The kind becomes part of the payload file's name: letters, digits, "_"
  // and "-" only.
  const bool plain = std::all_of(kind.begin(), kind.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  // all_of over an empty text is true, so an empty kind passes the letter test and is left to
  // is_safe_name. A kind such as "../x" already fails on the dot, before a path is built from it.
  if (!plain || !base::is_safe_name(kind)) {
    base::log_warning_once("[briefing] governance brief refused for an unsafe kind");
    return false;
  }
  const auto path = governance_payload_path(kind);
  // Stopping here keeps the child from running on a payload left by an earlier call.
  if (!write_brief_json(path, payload)) return false;
  return spawn_briefing_child({"governance", kind, path.string()});
}

}  // namespace pelmora::evolution::briefing
