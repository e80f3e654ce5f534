#pragma once
// The weekly review closes the briefing layer's loop: once a week (or on
// demand) it gathers the trade-factor snapshot, the macro context and the
// training and governance briefs into one review (best and failure patterns,
// governance notes, action items), lets the model add to it, renders it as
// Markdown, keeps the review's skill file for an outside agent runtime, and
// writes the weekly and monthly goal-progress reports against the two
// end-state gates (maximum drawdown and autonomy rate).
//
// Files, under the application folder unless stated:
//   reports/dozuza_weekly_review.json and .md        the review
//   data/project_state/dozuza_skill_registry.json    {generated_at, source, skills}
//   ~/.openclaw/dozuza/skills/gold-weekend-review/SKILL.md   created once, never overwritten
//   reports/goal_progress_weekly.json and .md, reports/goal_progress_monthly.json and .md

#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::evolution::briefing {

// The skill file's fixed place under the user's home folder; a path named
// anywhere else (a model's reply) is never used.
std::filesystem::path weekly_skill_path();

// Unless forced, a review file at most 3600 s old is returned as stored.
// Otherwise the governance briefs are refreshed (from the payloads the
// dashboard last handed to the briefing child), the local review built, the
// goal reports written, the model asked (90 s), the skill file ensured, and
// the registry, the review and its Markdown written. A failing goal-target
// aggregation ends it with that error, nothing written.
Json refresh_weekly_review(bool force = false);
// {weekly, monthly}: the goal payloads {generated_at, period, thresholds,
// gates, window}, each written as JSON and Markdown.
Json refresh_goal_progress_reports();

Json local_weekly_review();
// The review's skill record after making sure the skill file exists.
Json ensure_weekly_skill(const Json& review);
std::string build_skill_content(const Json& review);
std::string render_weekly_review_markdown(const Json& review);
std::string goal_report_markdown(const std::string& title, const Json& payload);

}  // namespace pelmora::evolution::briefing
