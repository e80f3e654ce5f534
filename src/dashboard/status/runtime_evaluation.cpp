/*
 * Scores the current set of running strategy instances by fixed rules and keeps a short record of
 * the results. A POST builds the operations payload, passes it to the evaluator, then loads the
 * stored state, puts the new entry in front of the old ones and saves. A GET only reshapes what
 * was stored and evaluates nothing. The evaluator reads its input through small helpers that turn
 * absent or unusable values into null, 0 or a fallback text, so a partial payload still gives a
 * full answer. The lock covers only the load, merge and save steps.
 */
#include "dashboard/status/runtime_evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/runtime_operations.hpp"
#include "dashboard/strategies/custom_workspace.hpp"

namespace pelmora::dashboard {

namespace {

// Walks nested keys and returns a reference into `root`, so `root` must outlive the result. The
// first missing key ends the walk with a shared static null, which callers can test or convert
// like any other value.
const Json& eval_path(const Json& root, std::initializer_list<const char*> keys) {
  static const Json kNull;
  const Json* cur = &root;
  for (const char* k : keys) {
    const Json* next = base::json_find(*cur, k);
    if (!next) return kNull;
    cur = next;
  }
  return *cur;
}

// Non-finite numbers become 0 too. This keeps NaN out of the candidate sort, whose comparison
// would not be a valid ordering with it.
double eval_num(const Json& v) {
  const auto n = base::json_to_number(v, false);
  return n && std::isfinite(*n) ? *n : 0.0;
}

std::string eval_fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, base::round_half_even(v, digits));
  return buf;
}

std::string eval_text_or(const Json& v, std::string_view fallback) {
  const std::string t = base::trim(base::json_text(v));
  return t.empty() ? std::string(fallback) : t;
}

struct EvalCandidate {
  std::string name, instance_id;
  double score = 0, confidence = 0, health = 0;
  bool selected = false;
};

// The mutex is allocated once and never destroyed, so it stays usable by threads still running
// during static destruction.
std::mutex& evaluation_lock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

Json _build_runtime_ai_evaluation(const std::string& goal_in, const Json& p) {
  const bool daemon = base::json_truthy(eval_path(p, {"runtimeStatus", "gateway", "daemonRunning"}));
  const bool mt5 = base::json_truthy(eval_path(p, {"runtimeStatus", "gateway", "mt5Online"}));
  const double spread = eval_num(eval_path(p, {"runtimeStatus", "market", "spread"}));
  const double trades = eval_num(eval_path(p, {"runtimeStatus", "performance", "todayTrades"}));
  const double pnl = eval_num(eval_path(p, {"runtimeStatus", "performance", "todayPnl"}));
  const bool risk_blocked = base::json_truthy(eval_path(p, {"runtimeStatus", "riskGovernor", "summary", "blocked"}));
  // The cast drops any fraction, so a count sent as 2.9 reads as 2.
  const long long blockers =
      static_cast<long long>(eval_num(eval_path(p, {"runtimeStatus", "riskGovernor", "summary", "blockerCount"})));
  const Json& isolated_v = eval_path(p, {"runtimeStatus", "riskGovernor", "governor", "isolatedStrategyIds"});
  const std::string mode = eval_text_or(eval_path(p, {"runtimeScheduler", "mode"}), "idle");
  const long long active_count =
      static_cast<long long>(eval_num(eval_path(p, {"runtimeScheduler", "summary", "activeInstanceCount"})));
  const long long suppressed =
      static_cast<long long>(eval_num(eval_path(p, {"runtimeScheduler", "summary", "suppressedCount"})));
  const Json& arb = eval_path(p, {"runtimeExplain", "arbitration", "summary"});
  const std::string final_action = base::to_upper(eval_text_or(base::json_at(arb, "finalAction"), "UNKNOWN"));
  const std::string final_side =
      base::to_upper(eval_text_or(base::json_at(arb, "finalSide"), core::to_text(core::Side::none)));
  const double confidence = eval_num(base::json_at(arb, "confidence"));
  const double net = eval_num(base::json_at(arb, "netScore"));
  const bool bridge_ok = base::json_truthy(eval_path(p, {"runtimeBridgeHealth", "bridgeOk"}));
  const Json& focus = eval_path(p, {"runtimeExecutionFocus"});
  const bool focus_any = focus.is_array() && !focus.empty();
  const long long diag_suppressions =
      static_cast<long long>(eval_num(eval_path(p, {"runtimeAgentDiagnostics", "summary", "suppressionCount"})));
  const bool hold = core::action_from_text(final_action) == core::Action::hold;

  std::vector<EvalCandidate> candidates;
  if (const Json& cards = eval_path(p, {"runtimeInstances"}); cards.is_array())
    for (const Json& c : cards) {
      if (!c.is_object()) continue;
      // A card without a risk status reads as normal and stays a candidate.
      if (eval_text_or(eval_path(c, {"risk", "status"}), "normal") == "blocked") continue;
      EvalCandidate k;
      k.name = eval_text_or(base::json_at(c, "strategyName"), base::trim(base::json_text(base::json_at(c, "strategyId"))));
      k.instance_id = base::trim(base::json_text(base::json_at(c, "instanceId")));
      k.score = eval_num(eval_path(c, {"signal", "contributionScore"}));
      k.confidence = eval_num(eval_path(c, {"signal", "confidence"}));
      const Json& rs = eval_path(c, {"health", "runtimeScore"});
      // A runtime score of 0 counts as absent, as it does in `_instance_unhealthy`: runtimeScore 0
      // with score 72 gives 72, while runtimeScore 55 with score 90 gives 55.
      k.health = eval_num(rs) != 0.0 ? eval_num(rs) : eval_num(eval_path(c, {"health", "score"}));
      k.selected = base::json_truthy(base::json_at(c, "selected"));
      candidates.push_back(std::move(k));
    }
  // Highest first by score, then confidence, then health: (0.4, 0.6, 50) comes before (0.4, 0.5,
  // 90). Full ties keep the order of the cards, so equal input gives the same pair each time.
  std::stable_sort(candidates.begin(), candidates.end(), [](const EvalCandidate& a, const EvalCandidate& b) {
    return std::tie(a.score, a.confidence, a.health) > std::tie(b.score, b.confidence, b.health);
  });
  // Holds pointers into `candidates`, so that vector must not grow or be reordered from here on.
  std::vector<const EvalCandidate*> combo;
  for (const auto& k : candidates)
    if (k.score > 0 && combo.size() < 2) combo.push_back(&k);
  // Selected instances are used only when no candidate has a positive score. A single positive
  // candidate stands alone and is not paired with a selected one.
  if (combo.empty())
    for (const auto& k : candidates)
      if (k.selected && combo.size() < 2) combo.push_back(&k);
  std::string label;
  for (const EvalCandidate* k : combo) {
    if (!label.empty()) label += " + ";
    label += !k->name.empty() ? k->name : !k->instance_id.empty() ? k->instance_id : "unknown";
  }
  if (label.empty()) label = "待评估";

  std::string verdict, verdict_label;
  // The first matching branch wins, so the order is the priority: runtime down, bridge, risk
  // block, weak signal, conflicts. With everything online, confidence 0.15 and 3 suppressions, the
  // verdict is watch, not caution. Confidence of exactly 0.2 is no longer weak.
  if (!(daemon && mt5)) verdict = "blocked", verdict_label = "运行链未就绪";
  else if (!bridge_ok) verdict = "blocked", verdict_label = "执行桥异常";
  else if (risk_blocked) verdict = "blocked", verdict_label = "全局风控阻断";
  else if (hold || confidence < 0.2) verdict = "watch", verdict_label = "当前组合仍需观察";
  else if (suppressed > 0 || focus_any) verdict = "caution", verdict_label = "组合存在互搏或阻塞";
  else verdict = "pass", verdict_label = "可继续评估推进";

  const std::string goal = base::trim(goal_in).empty() ? kDefaultEvaluationGoal : base::trim(goal_in);
  const char* first = verdict == "blocked" ? "当前不建议直接调整活跃组合，先处理运行或风控阻断。"
                      : verdict == "watch" ? "当前组合没有形成稳定可执行优势，暂不建议贸然扩大组合。"
                      : verdict == "caution" ? "当前组合可继续运行，但要先压缩互搏和执行阻塞。"
                                             : "当前组合具备继续运行基础，可以围绕高贡献实例做微调。";
  const std::string conclusion = std::string(first) + " 本轮评估目标：" + goal + "。";

  Json recs = Json::array();
  if (!combo.empty()) recs.push_back("建议活跃组合优先保持 `" + label + "`。");
  if (suppressed > 0) recs.push_back("当前存在 " + std::to_string(suppressed) + " 条压制记录，建议减少互相对冲的实例同时在线。");
  if (hold)
    recs.push_back("当前聚合结果仍是 " + std::string(core::to_text(core::Action::hold)) +
                   "，建议先提升高贡献实例的一致性，而不是继续叠加组合。");
  if (focus_any) recs.push_back("执行层已有异常聚焦，建议先清理执行堵点，再决定是否重组组合。");
  // The neutral line appears only when no rule above added anything, so the list is never empty.
  // The warnings below work the same way.
  if (recs.empty()) recs.push_back("当前没有必须立刻调整的组合动作，可继续观察真实运行反馈。");

  Json warns = Json::array();
  if (blockers > 0) warns.push_back("全局风险总闸当前已有 " + std::to_string(blockers) + " 条阻断信号。");
  if (spread > 80) warns.push_back("当前点差 " + eval_fixed(spread, 2) + " 偏高，重组组合也未必能立刻改善执行质量。");
  if (isolated_v.is_array() && !isolated_v.empty()) {
    std::string ids;
    // Names at most the first four isolated strategies; further ones are left out without a mark.
    for (std::size_t i = 0; i < isolated_v.size() && i < 4; ++i) ids += (i ? ", " : "") + base::json_text(isolated_v[i]);
    warns.push_back("存在被隔离策略: " + ids + "。");
  }
  if (!daemon || !mt5) warns.push_back("运行链路未完全在线，评估结论仅供恢复链路前参考。");
  if (warns.empty()) warns.push_back("当前没有额外风控风险提示。");

  std::string rationale = "调度模式为 " + mode + "，活跃实例 " + std::to_string(active_count) + " 个。";
  rationale += " 当前最终动作为 " + final_action + "/" + final_side + "，聚合置信度 " + eval_fixed(confidence * 100, 1) +
               "%，加权净分 " + eval_fixed(net, 4) + "。";
  // A negative figure brings its own minus from the formatting, so only zero and gains need a plus
  // added.
  rationale += " 今日成交 " + std::to_string(static_cast<long long>(trades)) + " 笔，今日盈亏 " +
               (pnl >= 0 ? "+" : "") + eval_fixed(pnl, 2) + "。";
  if (diag_suppressions > 0)
    rationale += " 配置诊断里还有 " + std::to_string(diag_suppressions) + " 条 suppression，需要关注是否仍在左右互博。";

  while (recs.size() > 4) recs.erase(recs.size() - 1);
  while (warns.size() > 4) warns.erase(warns.size() - 1);
  // Taken once, so `updatedAt` and the history entry's `ts` are identical.
  const std::string now = base::fmt_local_iso_offset(base::from_epoch(base::now_epoch()));
  // `historyEntry` is the reduced copy that `post_runtime_ai_evaluation` takes out and stores;
  // renaming that key breaks the history.
  return Json{{"target", goal},
              {"verdict", verdict},
              {"verdictLabel", verdict_label},
              {"currentConclusion", conclusion},
              {"recommendedComboLabel", label},
              {"finalAction", final_action},
              {"finalSide", final_side},
              {"confidence", base::round_half_even(confidence, 4)},
              {"netScore", base::round_half_even(net, 4)},
              {"recommendations", recs},
              {"riskWarnings", warns},
              {"rationale", rationale},
              {"applySuggestionAvailable", false},
              {"applySuggestionReason", "运行中自动应用组合建议暂未开放，先由运营确认评估结果。"},
              {"updatedAt", now},
              {"historyEntry",
               {{"ts", now},
                {"goal", goal},
                {"verdict", verdict},
                {"verdictLabel", verdict_label},
                {"recommendedComboLabel", label},
                {"conclusion", conclusion}}}};
}

Json get_runtime_ai_evaluation() {
  const Json state = _load_runtime_ai_evaluation_state();
  Json history = Json::array();
  // The limit is applied on reading as well, so a longer stored list is still cut to its first 8
  // entries.
  if (const Json* h = base::json_find(state, "history"); h && h->is_array())
    for (std::size_t i = 0; i < h->size() && i < kEvaluationHistoryLimit; ++i) history.push_back((*h)[i]);
  const Json* last = base::json_find(state, "lastEvaluation");
  // Before anything has been stored, or if the stored value is no object, the evaluation is an
  // empty object rather than null.
  return Json{{"success", true},
              {"evaluation", last && last->is_object() ? *last : Json::object()},
              {"history", history},
              {"updatedAt", base::json_text(base::json_at(state, "updatedAt"))}};
}

Json post_runtime_ai_evaluation(const std::string& goal) {
  // Building the payload and evaluating it run before the lock is taken, so concurrent requests
  // wait only for the file work. Entries are therefore ordered by who gets the lock first.
  const Json runtime = _build_runtime_operations_payload();
  const Json evaluation = _build_runtime_ai_evaluation(goal, runtime);
  // The read, merge and save happen under one lock so that two evaluations
  // at once both reach the history.
  std::lock_guard lk(evaluation_lock());
  const Json state = _load_runtime_ai_evaluation_state();
  // The new entry goes first and the stored ones follow until there are 8. With 8 valid entries
  // stored, 7 are kept and the last, oldest one drops out. Stored items that are no objects are
  // skipped and use up no place.
  Json history = Json::array({evaluation["historyEntry"]});
  if (const Json* h = base::json_find(state, "history"); h && h->is_array())
    for (const Json& e : *h)
      if (e.is_object() && history.size() < kEvaluationHistoryLimit) history.push_back(e);
  _save_runtime_ai_evaluation_state(Json{{"lastEvaluation", evaluation}, {"history", history}});
  return Json{{"success", true}, {"evaluation", evaluation}, {"history", history}};
}

}  // namespace pelmora::dashboard
