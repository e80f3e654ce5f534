/*
 * Moves the training loop forward in the background, at most one action per step. A kick starts a
 * single thread that runs a step, pauses and repeats. A step decides from the stored status record
 * and the approval-chain view, so progress lives in the record and not in the thread. Marks write
 * stage, message and time back: the time paces the next action, and the enabled flag decides
 * whether the next step must first pass the reactivation check. `configure_training_autopilot` has
 * to switch it on before a kick has any effect.
 */
#include "dashboard/server/training_autopilot.hpp"

#include <algorithm>
#include <atomic>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "dashboard/server/training_actions.hpp"
#include "dashboard/server/training_routes.hpp"
#include "dashboard/status/governance_views.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard {

namespace {

// Off until configured. Only the kick reads it, so switching off prevents new starts and does not
// end a loop that is already running.
std::atomic<bool>& autopilot_switch() {
  static std::atomic<bool> on{false};
  return on;
}

// What the approval-chain view says the loop should do next.
struct LoopDecision {
  std::string stage = "NO_SUGGESTION";
  // Entries are plain names such as `approve_to_shadow`, or carry a prefix, `repair:` or
  // `wait_or_improve:`, that the tests below look for.
  std::vector<std::string> actions;
  // The single next action named by the dynamic trigger, kept apart from the list because the two
  // can differ.
  std::string dynamic;
  bool review_pending = false;
  bool can_promote = false;
  std::string next_step;
  std::string promotion_target;

  // Tolerates gaps: an empty view gives `NO_SUGGESTION`, no actions and both flags false, which
  // leads to no action.
  static LoopDecision from_view(const Json& view) {
    LoopDecision d;
    d.stage = base::json_text_or(view, "stage", "NO_SUGGESTION");
    const Json decision = base::json_map_at(view, "decision");
    const Json* actions = base::json_find(decision, "recommendedActions");
    if (actions && actions->is_array()) {
      // Copied as text, since `actions` points into the local `decision`, which ends with this
      // function.
      for (const Json& a : *actions) d.actions.push_back(base::json_text(a));
    }
    d.dynamic = base::json_text_or(base::json_map_at(decision, "dynamicTrigger"), "recommendedNextAction");
    d.review_pending = base::json_truthy(base::json_at(decision, "reviewPending"));
    d.can_promote = base::json_truthy(base::json_at(decision, "canPromote"));
    d.next_step = base::json_text_or(decision, "nextStep");
    d.promotion_target = base::json_text_or(decision, "promotionTarget");
    return d;
  }
  bool has_action(std::string_view a) const { return std::find(actions.begin(), actions.end(), a) != actions.end(); }
  bool repair_actions() const {
    // `rfind` from position 0 is a prefix test: "repair:x" matches, "repair" alone does not.
    return std::any_of(actions.begin(), actions.end(),
                       [](const std::string& a) { return a.rfind("repair:", 0) == 0 || a == "rebuild_shadow_params"; });
  }
  long long wait_actions() const {
    // Counted because the waiting message shows the number: two `wait_or_improve:` entries beside
    // one `repair:` entry give 2.
    return std::count_if(actions.begin(), actions.end(),
                         [](const std::string& a) { return a.rfind("wait_or_improve:", 0) == 0; });
  }
  bool dynamic_is(std::initializer_list<std::string_view> names) const {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return dynamic == n; });
  }
};

// Either sign is enough: a nonzero epoch in the record or a parameter file on disk. The file also
// counts when the record has been reset.
bool has_training_output(const Json& status) {
  if (base::json_num(status, "currentEpoch") != 0.0) return true;
  std::error_code ec;
  return fs::exists(runtime_folders().data_dir / "offline" / "best_params.json", ec);
}

// The fallback matters because failed actions differ in where they put their text: an approval
// with nothing to approve fills `message`, one that throws fills `error`.
std::string first_text(const Json& answer, const char* a, const char* b) {
  std::string v = base::json_text_or(answer, a);
  if (v.empty()) v = base::json_text_or(answer, b);
  return v.empty() ? std::string("未知错误") : v;
}

void mark(AutopilotStage stage, const std::string& message, std::optional<bool> enabled, const std::string& error = "") {
  _mark_training_autopilot(stage, message, enabled, error);
}

// Prefers the view's own next step over the fallback. Switching the flag off sends the next step
// through the reactivation check.
void mark_waiting_gates(const LoopDecision& d, const char* fallback) {
  mark(AutopilotStage::waiting_gates, d.next_step.empty() ? fallback : d.next_step, false);
}

// The autopilot's last stop: it names the target but leaves the promotion to a person.
void mark_manual_promote(const LoopDecision& d) {
  mark(AutopilotStage::await_manual_promote,
       "自动流程已完成分析/修复/校验，可人工决定是否推进到 " +
           (d.promotion_target.empty() ? std::string("下一阶段") : d.promotion_target),
       false);
}

void autopilot_loop(base::StopEvent& stop) {
  while (!stop.is_set()) {
    try {
      _run_training_autopilot_step();
    } catch (const std::exception& e) {
      // A failed step ends quietly; the next one comes after the pause.
      base::log_warning_once(std::string("[autopilot] step failed: ") + e.what());
    }
    // A stop request ends the pause early, so shutdown need not wait for the full interval.
    if (stop.wait_for(kAutopilotStepSec)) break;
  }
  // Gives the slot free on the way out, so that a later kick can start a new loop.
  base::ThreadRegistry::instance().clear_slot(kTrainingAutopilotSlot);
}

}  // namespace

void configure_training_autopilot(bool enabled) {
  // Stored before the hooks are installed, so a kick arriving through them already sees the new
  // value. The hooks are installed when disabled too; the kick itself then does nothing.
  autopilot_switch().store(enabled);
  install_training_autopilot_kick(_kick_training_autopilot);
  install_governance_autopilot_kick(_kick_training_autopilot);
}

void _kick_training_autopilot() {
  if (!autopilot_switch().load()) return;
  try {
    base::ThreadRegistry::instance().ensure_singleton(kTrainingAutopilotSlot, kTrainingAutopilotThread, autopilot_loop);
  } catch (const std::exception& e) {
    // A kick never fails; the next one tries again.
    base::log_warning_once(std::string("[autopilot] cannot start: ") + e.what());
  }
}

// Decides whether a switched-off autopilot has something to do again. A running training, finished
// output without a suggestion, an approvable suggestion or a repair are enough; waiting gates
// alone are not.
bool _should_enable_training_autopilot(const Json& status, const Json& approval) {
  if (base::json_truthy(base::json_at(status, "isTraining"))) return true;
  const LoopDecision d = LoopDecision::from_view(approval);
  if (d.dynamic_is({"repair_blockers", "approve_to_shadow", "generate_suggestion", "run_offline_training"})) return true;
  if (d.stage == "NO_SUGGESTION" && has_training_output(status)) return true;
  if (d.stage == "PENDING_APPROVAL" && d.has_action("approve_to_shadow")) return true;
  return d.repair_actions();
}

bool _training_autopilot_ready(const Json& status, double min_interval_sec) {
  // A missing or unreadable time counts as ready, so a damaged record cannot hold the loop back
  // for good. With an interval of 60, an action 45 s ago gives false and one 60 s ago gives true.
  const std::string last = base::json_text_or(status, "autoPilotLastActionAt");
  if (last.empty()) return true;
  const auto at = base::parse_iso(last, true);
  if (!at) return true;
  return base::to_epoch(base::now()) - base::to_epoch(*at) >= min_interval_sec;
}

// Reads the record, changes only the autopilot's fields and writes it back. An absent `enabled`
// leaves the flag as it was, and an empty `error` clears the previous one. The new time also
// postpones the next action.
Json _mark_training_autopilot(AutopilotStage stage, const std::string& message, std::optional<bool> enabled,
                              const std::string& error) {
  Json record = _read_training_status_payload();
  if (enabled) record["autoPilotEnabled"] = *enabled;
  record["autoPilotStage"] = to_text(stage);
  record["autoPilotMessage"] = message;
  record["autoPilotLastActionAt"] = training_local_now();
  record["autoPilotLastError"] = error;
  _write_training_status_payload(record);
  return record;
}

void _run_training_autopilot_step() {
  // A run whose trainer died is settled first; its error stays up until the
  // next step.
  if (settle_abandoned_training_status()) return;
  Json status = _read_training_status_payload();
  std::optional<Json> view;
  if (!base::json_truthy(base::json_at(status, "autoPilotEnabled"))) {
    view = get_training_approval_chain(false);
    if (!_should_enable_training_autopilot(status, *view)) {
      // Nothing to resume: the record is told which gate is holding things up, if one is, and
      // otherwise stays untouched.
      const LoopDecision d = LoopDecision::from_view(*view);
      if (d.review_pending) {
        mark(AutopilotStage::await_manual_review, "自动流程已推进到人工复核闸门，请人工确认后再决定是否正式推进", false);
      } else if (d.can_promote) {
        mark_manual_promote(d);
      } else if (d.wait_actions() > 0) {
        mark_waiting_gates(d, "当前只剩门槛等待项，自动流程暂不执行动作");
      }
      return;
    }
    mark(AutopilotStage::reactivated, "检测到待处理训练闭环，已自动恢复后台推进", true);
    // Read again to pick up the flag and the time just written; the pacing check below then counts
    // from this mark.
    status = _read_training_status_payload();
  }
  if (base::json_truthy(base::json_at(status, "isTraining"))) {
    // Marked once per run, not on each step, so the time of the last action is not renewed while
    // training goes on.
    if (base::json_text_or(status, "autoPilotStage") != to_text(AutopilotStage::training_running)) {
      mark(AutopilotStage::training_running, "训练进行中，等待离线训练完成后自动进入分析/修复/校验链路", true);
    }
    return;
  }
  if (!_training_autopilot_ready(status)) return;
  // A view fetched for the reactivation check is used again, so both decisions rest on the same
  // data.
  if (!view) view = get_training_approval_chain(false);
  const LoopDecision d = LoopDecision::from_view(*view);
  const bool output = has_training_output(status);

  // Requires that there is no output yet; otherwise the same advice would start training again
  // after a finished run.
  if (d.dynamic == "run_offline_training" && !output) {
    mark(AutopilotStage::starting_training, "动态触发阈值已满足，正在自动启动离线训练", true);
    const Json answer = start_training(Json());
    if (!base::json_truthy(base::json_at(answer, "success"))) {
      const std::string why = base::json_text_or(answer, "message");
      mark(AutopilotStage::waiting_dynamic_trigger, why.empty() ? "动态阈值建议训练，但当前未能启动训练" : why, false,
           why);
    }
    return;
  }
  if (d.stage == "NO_SUGGESTION" && output && d.dynamic_is({"approve_to_shadow", "generate_suggestion"})) {
    mark(AutopilotStage::generating_suggestion, "训练已完成且动态阈值通过，正在自动生成新的进化建议", true);
    const std::string model = base::json_text_or(status, "analysisModel", DEFAULT_ANALYSIS_MODEL);
    const Json answer = evolve_training_candidate(Json{{"model", model}});
    if (!base::json_truthy(base::json_at(answer, "success"))) {
      // The flag stays on, so a later step can try again once the interval has passed.
      mark(AutopilotStage::error, "自动生成进化建议失败，请查看错误信息", true, first_text(answer, "error", "message"));
    }
    return;
  }
  // Comes ahead of the waiting gates: with `repair:x` and `wait_or_improve:y` both listed, the
  // repair is run first.
  if (d.repair_actions()) {
    mark(AutopilotStage::repairing, "检测到阻断项，正在自动执行修复与影子参数重建", true);
    const Json answer = repair_training_blockers();
    if (!base::json_truthy(base::json_at(answer, "success"))) {
      mark(AutopilotStage::error, "自动修复阻断项失败", true, first_text(answer, "message", "error"));
    } else {
      run_training_promotion_check();
    }
    return;
  }
  if (const long long waits = d.wait_actions(); waits > 0) {
    // Unlike the two waiting cases below, this one keeps the autopilot enabled, and it looks again
    // after the interval.
    mark(AutopilotStage::waiting_gates,
         "等待型门槛未达成（" + std::to_string(waits) + "项），暂停自动修复，等待新交易样本/收益因子", true);
    return;
  }
  // This advice and the freeze below switch the autopilot off. Neither is among the names that
  // reactivate it, so another sign of work has to appear first.
  if (d.dynamic == "collect_more_evidence") {
    mark(AutopilotStage::waiting_dynamic_evidence, "动态触发阈值判定当前证据仍不足，暂停自动动作并等待更多交易样本",
         false);
    return;
  }
  if (d.dynamic == "freeze_and_monitor") {
    mark(AutopilotStage::frozen_by_dynamic_trigger, "动态触发阈值进入冻结态，暂停训练推进，仅保留监控与基线保护", false);
    return;
  }
  // Either the action list or the dynamic trigger may call for approval, but a pending review
  // blocks both.
  if (d.stage == "PENDING_APPROVAL" && !d.review_pending &&
      (d.has_action("approve_to_shadow") || d.dynamic == "approve_to_shadow")) {
    mark(AutopilotStage::approving_observe, "动态触发阈值通过，正在自动把训练建议推进到可回滚观察态", true);
    const Json answer = approve_evolution_action();
    if (!base::json_truthy(base::json_at(answer, "success"))) {
      mark(AutopilotStage::error, "自动推进观察态失败", true, first_text(answer, "message", "error"));
    }
    return;
  }
  if (d.review_pending) {
    mark(AutopilotStage::await_manual_review, "自动流程已推进到人工复核闸门，请人工确认后再决定是否正式推进", false);
    return;
  }
  if (d.can_promote) {
    mark_manual_promote(d);
    return;
  }
  // Reached when no case above applied.
  mark_waiting_gates(d, "自动流程已完成当前可执行动作，等待新的门槛变化");
}

}  // namespace pelmora::dashboard
