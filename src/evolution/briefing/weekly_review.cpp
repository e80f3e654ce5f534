/*
 * Builds the weekly review from stored briefs, then lets a model replace parts of it, then writes
 * the result as JSON and Markdown. Control runs through refresh_weekly_review: it returns a recent
 * stored review or refreshes the governance briefs, calls local_weekly_review, adds the goal
 * reports, asks the agent, and fixes the skill record before writing. One Json map passes through
 * these steps, and the helpers exchange its parts by key name, so a renamed key must change in
 * builder, prompt, merge and renderer together. The order matters, because each step reads what
 * earlier ones stored or put into the map.
 */
#include "evolution/briefing/weekly_review.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "evolution/briefing/briefing.hpp"
#include "evolution/briefing/briefing_files.hpp"
#include "evolution/goal_targets.hpp"

namespace pelmora::evolution::briefing {

namespace fs = std::filesystem;

namespace weekly_review_detail {

constexpr double kReviewFreshSec = 3600.0;
constexpr int kReviewModelTimeoutS = 90;
// Serves as the skill's folder name, its front matter name and the name given to the model.
// Changing it moves weekly_skill_path to a new folder, so the next run creates a new file there
// and leaves the old one behind.
constexpr const char* kSkillName = "gold-weekend-review";

fs::path reports_dir() { return core::get_app_dir() / "reports"; }
fs::path review_json_path() { return reports_dir() / "dozuza_weekly_review.json"; }
fs::path review_md_path() { return reports_dir() / "dozuza_weekly_review.md"; }
fs::path skill_registry_path() { return core::get_app_dir() / "data" / "project_state" / "dozuza_skill_registry.json"; }

// A number in its plain form: integers as integers, other numbers in the
// shortest decimal form; anything else is `fallback`.
std::string plain_number(const Json& v, double fallback = 0.0) {
  // Integers are tested first because is_number is true for them too, and going through double
  // would lose digits beyond 2^53.
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return base::shortest_repr(v.get<double>());
  // Text that looks like a number, such as "12", also ends up here and prints the fallback.
  return base::shortest_repr(fallback);
}

// The order of `keys` is the order of preference. A value that is blank after trimming is passed
// over like an absent one, and the result is empty when no key gives text.
std::string first_text(const Json& item, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string t = base::trim(base::json_text(base::json_at(item, k)));
    if (!t.empty()) return t;
  }
  return {};
}

// `chars` is a set of single bytes, not a suffix, so any mix of them at the end is removed and
// only ASCII characters belong in it.
std::string rstrip(std::string s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

// Turns one entry of any shape into a bullet: strings as they are, other non-objects as their
// text, objects as title, detail and priority. For example, {"task": "Fix feed", "note": "slow",
// "priority": "high"} becomes "- [high] Fix feed: slow".
std::string markdown_item(const Json& item) {
  if (item.is_string()) return "- " + item.get<std::string>();
  if (!item.is_object()) return "- " + base::json_text(item);
  std::string title = first_text(item, {"task", "name", "item", "pattern", "type", "_file"});
  // An object with none of the title keys still gets a bullet, so its detail is not lost.
  if (title.empty()) title = "item";
  const std::string detail = first_text(item, {"detail", "summary", "note", "message", "evidence", "blocker"});
  // With no detail the joined text is "Fix feed: ", and the strip brings it back to "Fix feed". It
  // also removes colons and blanks that end the detail itself.
  const std::string body = rstrip(title + ": " + detail, ": \t");
  const std::string priority = base::trim(base::json_text(base::json_at(item, "priority")));
  return priority.empty() ? "- " + body : "- [" + priority + "] " + body;
}

// A value that is not an array is treated like an empty list and gives one placeholder bullet, so
// no section is left blank under its heading.
void markdown_list(std::vector<std::string>& lines, const Json& list) {
  if (!list.is_array() || list.empty()) {
    lines.push_back("- 无");
    return;
  }
  for (const auto& item : list) lines.push_back(markdown_item(item));
}

// The last line gets its newline too, so the text ends with one.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Embeds the whole local review as it stands at the call, so anything the model should see must be
// in the map before then. The reply keys named here are more than refresh_weekly_review takes
// over; a new key must be added to its merge list as well to have any effect.
std::string review_prompt(const Json& review) {
  return std::string("你是 Dozuza Core 的周末复盘员。只做三件事：\n") + "1. 用 skill_manage 读取或确认技能 \"" +
         kSkillName + "\"；\n" + "2. 用 trading_factors_query（action=summary）获取交易摘要；\n" +
         "3. 用 session_search 搜索近期结果 \"交易失败 治理阻断 incomplete\"。\n" + "本地复盘(JSON):\n" +
         base::dump_pretty(bounded_numbers(review), 2) +
         "\n只输出 JSON，键为: generated_at, source(\"dozuza\"), title(\"Dozuza Weekly Review\"), "
         "executive_summary(list), best_patterns(list), failure_patterns(list), governance_notes(list), "
         "action_items(list), memory_notes(list), skill{name(\"" +
         kSkillName + "\"), status(\"created|existing|patched\"), path(\"" + weekly_skill_path().string() +
         "\"), summary(list)}, tool_context{trading_summary(map), session_hits(list)}。";
}

}  // namespace weekly_review_detail

// Built from the home folder and not from the application folder, so application folders under one
// home share the same skill file.
fs::path weekly_skill_path() {
  return fs::path(base::home_dir()) / ".openclaw" / "dozuza" / "skills" / weekly_review_detail::kSkillName / "SKILL.md";
}

// Works without the model: it reads the stored inputs and puts defaults such as NEUTRAL or UNKNOWN
// where a field gives no text. The result already has the keys the Markdown renderer reads, so it
// can stand alone when the agent call fails.
Json local_weekly_review() {
  namespace d = weekly_review_detail;
  const Json snapshot = load_trade_snapshot(3600.0);
  const Json macro = read_brief_json(macro_context_path());
  const Json training = read_brief_json(governance_brief_path("approval_chain"));
  const Json governance = read_brief_json(governance_brief_path("governance_lifecycle"));
  const Json notices = read_recent_briefs("review_notify_", ".json", 5);

  const Json summary = base::json_map_at(snapshot, "summary");
  const long long usable = base::json_int(summary, "usable_trade_count");
  const std::string bias = base::json_text_or(base::json_at(macro, "summary"), "macro_bias", "NEUTRAL");
  // Two keys can hold the training state; "status" wins, and UNKNOWN appears only when both give
  // nothing.
  std::string training_status = base::json_text_or(training, "status");
  if (training_status.empty()) training_status = base::json_text_or(training, "training_status", "UNKNOWN");
  // The governance brief is asked for training_status first and falls back to
  // auto_governance_status. With only auto_governance_status "FREEZE" stored, both this value and
  // auto_status read FREEZE; with neither key they read UNKNOWN and NOOP.
  std::string governance_status = base::json_text_or(governance, "training_status");
  if (governance_status.empty())
    governance_status = base::json_text_or(governance, "auto_governance_status", "UNKNOWN");
  const std::string auto_status = base::json_text_or(governance, "auto_governance_status", "NOOP");

  Json best = Json::array();
  // Takes up to three rows from each group, session before regime, so the list holds at most six
  // and is not ranked across the two groups.
  const Json& top = base::json_at(snapshot, "top_buckets");
  for (const char* group : {"session", "regime"})
    for (const auto& row : first_n(base::json_at(top, group), 3)) best.push_back(row);

  // The snapshot's own patterns take precedence. Recent notices stand in only when there are none,
  // and the two sources are not mixed.
  Json failures = first_n(base::json_at(base::json_at(snapshot, "dozuza"), "failure_patterns"), 5);
  if (failures.empty()) failures = first_n(notices, 5);

  Json actions = Json::array();
  // The sample shortage goes first, giving four actions instead of three. Both counts stay within
  // the five that build_skill_content copies.
  if (usable <= 0) actions.push_back("当前 usable_trade_count=0，先处理自然闭环样本不足。");
  for (const char* line : {"优先修复 incomplete trade/closure 管道，扩大 Dozuza 可学习样本。",
                           "继续把高频失败模式沉淀进 MEMORY 和 Skill，而不是停留在日志。",
                           "周末复盘优先审视 session/regime/strategy 三类桶的胜率和利润因子漂移。"})
    actions.push_back(line);

  // The skill status "pending" is a placeholder that ensure_weekly_skill later replaces.
  // governance_notes has a fixed place for each of its three sources, whether or not that source
  // has a next step, and refresh_weekly_review appends the monthly gate line after them.
  return Json{{"generated_at", base::fmt_utc_z(base::now())},
              {"source", "local"},
              {"title", "Dozuza Weekly Review"},
              {"executive_summary",
               Json::array({"当前自然闭环可用样本 " + std::to_string(usable) + " 笔，incomplete 排除 " +
                                std::to_string(base::json_int(summary, "excluded_incomplete_count")) + " 笔。",
                            "宏观偏向 " + bias + "，训练状态 " + training_status + "。",
                            "治理状态 " + governance_status + "，自动治理 " + auto_status + "。"})},
              {"best_patterns", best},
              {"failure_patterns", failures},
              {"governance_notes",
               Json::array({base::json_text(base::json_at(training, "next_step")),
                            base::json_text(base::json_at(base::json_at(training, "dozuza"), "next_step")),
                            base::json_text(base::json_at(base::json_at(governance, "dozuza"), "next_step"))})},
              {"action_items", actions},
              {"memory_notes", Json::array({"优先沉淀 failure_patterns、best_session_regime、治理阻断原因。",
                                            "保持 Dozuza 只做异步认知层，不进入实时开仓权。"})},
              {"skill",
               {{"name", d::kSkillName},
                {"status", "pending"},
                {"path", weekly_skill_path().string()},
                {"summary", Json::array({"固定周末复盘流程：读取 trade/macro/training/governance 四类快照。",
                                         "输出周报并沉淀下一轮复盘 Skill。"})}}}};
}

// Front matter values are written through Json dump, which quotes and escapes them. Of the review
// only executive_summary and action_items are read; the merge in refresh_weekly_review does not
// touch those keys, so on that path the text comes from the local review and not from the model.
std::string build_skill_content(const Json& review) {
  namespace d = weekly_review_detail;
  // Taken once so that created_at and updated_at are identical in a new file.
  const std::string now = base::fmt_utc_z(base::now());
  std::vector<std::string> lines{"---",
                                 "name: " + Json(d::kSkillName).dump(),
                                 "description: " + Json("Dozuza weekly review workflow for Pelmora").dump(),
                                 "version: " + Json("1.0.0").dump(),
                                 "created_at: " + Json(now).dump(),
                                 "updated_at: " + Json(now).dump(),
                                 "---",
                                 "",
                                 "# Dozuza weekly review workflow for Pelmora",
                                 "",
                                 "## TRIGGERS",
                                 "- 每周固定的周末复盘窗口。",
                                 "- 训练治理链持续处于阻断状态。",
                                 "- 交易后样本质量明显恶化。",
                                 "",
                                 "## INPUTS",
                                 "- logs/dozuza_factor_snapshot.json",
                                 "- logs/dozuza_macro_context.json",
                                 "- logs/dozuza_training_brief.json",
                                 "- logs/dozuza_governance_brief.json",
                                 "",
                                 "## WORKFLOW",
                                 "- 汇总 trade/macro/training/governance 四类来源。",
                                 "- 提炼最佳模式、失败模式与治理阻断原因。",
                                 "- 写出周报，并给出下周优先事项。",
                                 "",
                                 "## CURRENT SUMMARY"};
  // At most five entries are copied here and again for the action items, which bounds the file
  // however long the review's lists are.
  for (const auto& item : first_n(base::json_at(review, "executive_summary"), 5))
    lines.push_back("- " + base::json_text(item));
  lines.push_back("");
  lines.push_back("## ACTION ITEMS");
  for (const auto& item : first_n(base::json_at(review, "action_items"), 5))
    lines.push_back("- " + base::json_text(item));
  lines.push_back("");
  lines.push_back("## GUARDRAILS");
  lines.push_back("- 不直接参与实时开仓决策。");
  lines.push_back("- 不绕过 risk_manager。");
  lines.push_back("- 不直接写 live 参数或 MT5 指令。");
  return d::join_lines(lines);
}

// Name and summary come from the review, which may carry the model's version, while status and
// path are set here from what is on disk. A path in the review's skill record is therefore
// dropped.
Json ensure_weekly_skill(const Json& review) {
  namespace d = weekly_review_detail;
  const fs::path path = weekly_skill_path();
  const Json& skill = base::json_at(review, "skill");
  const std::string name = base::json_text_or(skill, "name", d::kSkillName);
  const Json& summary = base::json_at(skill, "summary");
  std::error_code ec;
  // A file that the agent run has already put in place also counts as existing. Its content is
  // left alone, even when the review's summary differs from it.
  if (fs::exists(path, ec))
    return Json{{"name", name}, {"status", "existing"}, {"path", path.string()}, {"summary", summary}};
  write_brief_text(path, build_skill_content(review));
  return Json{{"name", name}, {"status", "local_fallback_created"}, {"path", path.string()}, {"summary", summary}};
}

// Expects the skill record to be final, since its status and path are printed in the head;
// refresh_weekly_review therefore calls ensure_weekly_skill first.
std::string render_weekly_review_markdown(const Json& review) {
  namespace d = weekly_review_detail;
  const Json& skill = base::json_at(review, "skill");
  std::vector<std::string> lines{"# " + base::json_text(base::json_at(review, "title")),
                                 "",
                                 "- Generated At: " + base::json_text(base::json_at(review, "generated_at")),
                                 "- Source: " + base::json_text(base::json_at(review, "source")),
                                 "- Skill: " + base::json_text(base::json_at(skill, "name")) + " (" +
                                     base::json_text(base::json_at(skill, "status")) + ")",
                                 "- Skill Path: " + base::json_text(base::json_at(skill, "path")),
                                 ""};
  // The array order is the section order. tool_context, goal_progress and dozuza_error are not
  // rendered, so they can be seen only in the JSON file.
  const std::pair<const char*, Json> sections[] = {{"Executive Summary", base::json_at(review, "executive_summary")},
                                                   {"Best Patterns", base::json_at(review, "best_patterns")},
                                                   {"Failure Patterns", base::json_at(review, "failure_patterns")},
                                                   {"Governance Notes", base::json_at(review, "governance_notes")},
                                                   {"Action Items", base::json_at(review, "action_items")},
                                                   {"Memory Notes", base::json_at(review, "memory_notes")},
                                                   {"Skill Summary", base::json_at(skill, "summary")}};
  for (const auto& [title, list] : sections) {
    lines.push_back(std::string("## ") + title);
    d::markdown_list(lines, list);
    lines.push_back("");
  }
  return d::join_lines(lines);
}

// Takes the payload shape that refresh_goal_progress_reports builds. The verdicts come from the
// stored flags and not from comparing the printed numbers, so the fallback limits 10 and 85 affect
// only the text.
std::string goal_report_markdown(const std::string& title, const Json& payload) {
  namespace d = weekly_review_detail;
  const Json& thresholds = base::json_at(payload, "thresholds");
  const Json& gates = base::json_at(payload, "gates");
  const Json& window = base::json_at(payload, "window");
  const Json& dd_gate = base::json_at(gates, "max_drawdown_pct");
  const Json& autonomy_gate = base::json_at(gates, "autonomy_rate_pct");
  const auto pass = [](const Json& g) { return base::json_truthy(base::json_at(g, "passed")) ? "PASS" : "FAIL"; };
  // closed_trades is preferred and closed_trade_count stands in when it is not set. The pointer
  // refers into `payload`, which outlives its use.
  const Json* closed = base::json_find_set(window, "closed_trades");
  if (!closed) closed = &base::json_at(window, "closed_trade_count");
  // Kept apart from the other metrics, which print 0 when they are not numbers: a rate that was
  // not measured should not read as zero autonomy.
  const Json& autonomy = base::json_at(window, "autonomy_rate_pct");
  std::vector<std::string> lines{
      "# " + title,
      "",
      "- Generated At: " + base::json_text(base::json_at(payload, "generated_at")),
      std::string("- Status: ") + (base::json_truthy(base::json_at(gates, "all_passed")) ? "PASS" : "WATCH"),
      "- Thresholds: max_drawdown_pct<=" + d::plain_number(base::json_at(thresholds, "max_drawdown_pct"), 10.0) +
          ", autonomy_rate_pct>=" + d::plain_number(base::json_at(thresholds, "autonomy_rate_pct"), 85.0),
      "",
      "## Core Metrics",
      "- Realized PnL: " + d::plain_number(base::json_at(window, "realized_pnl")),
      "- Closed Trades: " + d::plain_number(*closed),
      "- Win Rate: " + d::plain_number(base::json_at(window, "win_rate_pct")) + "%",
      "- Profit Factor: " + d::plain_number(base::json_at(window, "profit_factor")),
      "- Max Drawdown: " + d::plain_number(base::json_at(window, "max_drawdown_pct")) + "%",
      "- Autonomy Rate: " + (autonomy.is_number() ? d::plain_number(autonomy) : std::string("N/A")) + "%",
      "",
      "## Gate Checks",
      "- Max Drawdown Gate: " + d::plain_number(base::json_at(dd_gate, "current")) +
          " <= " + d::plain_number(base::json_at(dd_gate, "threshold"), 10.0) + " (" + pass(dd_gate) + ")",
      "- Autonomy Gate: " + d::plain_number(base::json_at(autonomy_gate, "current")) +
          " >= " + d::plain_number(base::json_at(autonomy_gate, "threshold"), 85.0) + " (" + pass(autonomy_gate) + ")"};
  return d::join_lines(lines);
}

// One aggregation feeds both periods, so the weekly and monthly payloads share generated_at,
// thresholds and gates and differ only in period and window. The gate lines are thus the same in
// both reports.
Json refresh_goal_progress_reports() {
  namespace d = weekly_review_detail;
  // Comes before the first write, so an exception here leaves the earlier report files as they
  // were.
  const Json targets = aggregate_goal_targets(core::get_app_dir(), "default");
  const auto payload = [&](const char* period, const char* window) {
    return Json{{"generated_at", base::json_at(targets, "generated_at")},
                {"period", period},
                {"thresholds", base::json_at(targets, "thresholds")},
                {"gates", base::json_at(targets, "gates")},
                {"window", base::json_at(targets, window)}};
  };
  const Json weekly = payload("weekly", "window_week");
  const Json monthly = payload("monthly", "window_month");
  write_brief_json(d::reports_dir() / "goal_progress_weekly.json", weekly);
  write_brief_json(d::reports_dir() / "goal_progress_monthly.json", monthly);
  write_brief_text(d::reports_dir() / "goal_progress_weekly.md", goal_report_markdown("Goal Progress Weekly", weekly));
  write_brief_text(d::reports_dir() / "goal_progress_monthly.md",
                   goal_report_markdown("Goal Progress Monthly", monthly));
  return Json{{"weekly", weekly}, {"monthly", monthly}};
}

Json refresh_weekly_review(bool force) {
  namespace d = weekly_review_detail;
  // A recent file whose content reads back empty does not count as a stored review, and control
  // falls through to a full rebuild.
  if (!force && is_fresh(d::review_json_path(), d::kReviewFreshSec)) {
    Json stored = read_brief_json(d::review_json_path());
    if (!stored.empty()) return stored;
  }
  // Has to run before local_weekly_review, which reads the same two briefs. The try block
  // surrounds the whole loop, so a failure on approval_chain also skips governance_lifecycle for
  // this run.
  try {
    // From the last payloads the dashboard's views handed to the briefing
    // child (empty, as a view that was never built, when there are none).
    for (const char* kind : {"approval_chain", "governance_lifecycle"})
      refresh_governance_brief(kind, read_brief_json(governance_payload_path(kind)));
  } catch (const std::exception& e) {
    // The review reads whichever briefs are stored.
    base::log_warning_once(std::string("[briefing] governance briefs not refreshed: ") + e.what());
  }

  Json review = local_weekly_review();
  // Stands outside any try block, so an error ends the refresh before the model is asked and
  // before the review files are written.
  const Json goals = refresh_goal_progress_reports();
  // `monthly` and `month` refer into `goals`, which must stay alive as long as they are used. The
  // key is present because refresh_goal_progress_reports returns both periods.
  const Json& monthly = goals["monthly"];
  review["goal_progress"] = monthly;
  const Json& month = base::json_at(monthly, "window");
  // Appended before the prompt is built, so the model sees the gate result too. A drawdown of 8.5
  // and an autonomy rate of 90 with all gates passed end the line with "8.5% / 自治率 90% => PASS".
  // The parentheses around the conditional are needed because + binds tighter than ?:.
  review["governance_notes"].push_back(
      "终态门禁(月): 回撤 " + d::plain_number(base::json_at(month, "max_drawdown_pct")) + "% / 自治率 " +
      d::plain_number(base::json_at(month, "autonomy_rate_pct")) + "% => " +
      (base::json_truthy(base::json_at(base::json_at(monthly, "gates"), "all_passed")) ? "PASS" : "WATCH"));

  try {
    const Json reply =
        run_briefing_agent("gold-dozuza-weekly-review-v2", d::review_prompt(review), d::kReviewModelTimeoutS);
    // Only these keys are taken from the reply. Executive summary, governance notes, action items
    // and the goal figures stay local, whatever the model returns for them.
    for (const char* key : {"best_patterns", "failure_patterns", "memory_notes", "skill", "tool_context"}) {
      const Json* v = base::json_find_set(reply, key);
      // An empty string would otherwise wipe out the local value.
      if (!v || (v->is_string() && v->get<std::string>().empty())) continue;
      // Replaces the whole value and does not merge lists: a reply with two best patterns
      // supersedes all six local ones.
      review[key] = *v;
    }
    // Reached only when the agent call and the merge went through, so after a failed call the
    // source stays "local".
    review["source"] = "local+dozuza";
  } catch (const std::exception& e) {
    // Documented: the local review stands, with the failure beside it.
    review["dozuza_error"] = e.what();
  }
  // Must follow the merge, because the model's skill value may have replaced the local record;
  // this sets status and path again from the file on disk.
  review["skill"] = ensure_weekly_skill(review);

  // Copies generated_at and source from the review, so the registry can be matched to the run that
  // wrote it. The list is rewritten each time and holds this one skill.
  write_brief_json(d::skill_registry_path(), Json{{"generated_at", review["generated_at"]},
                                                  {"source", review["source"]},
                                                  {"skills", Json::array({review["skill"]})}});
  // This is the file the freshness check at the top looks at. A review that carries dozuza_error
  // is stored the same way, so it is returned until it ages out or a caller forces a refresh.
  write_brief_json(d::review_json_path(), review);
  write_brief_text(d::review_md_path(), render_weekly_review_markdown(review));
  return review;
}

}  // namespace pelmora::evolution::briefing
