#pragma once
// The briefing layer's runtime rules: from the per-session and per-regime
// performance factors and the directives of the last weekly review, for every
// trading session and regime whether to favour or avoid it, how far to shift
// the required confidence and the position size, whether to enter with limit
// orders only or not at all, and which entry decision matrix applies. The
// record goes to `logs/dozuza_runtime_rules.json`; only the small,
// well-evidenced part (`session_rules`) is offered to live decisions, and
// only while auto-injection is on. The derivation also lists the governance
// priorities and, when promotion gates have passed, writes the
// auto-governance status file `logs/auto_governance_status_latest.json`.
//
// Inputs: `logs/performance_factors.json`, the application folder's
// `reports/dozuza_weekly_review.json`, the training status of
// `<data>/offline/training_status.json` (its `qualityGate`) and the rollout
// manager's promotion mode and gates for tenant "default". Missing inputs
// read as empty maps. Every file is replaced through the atomic writer; an
// unbounded profit factor never reaches a file as a bare `Infinity`.

#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::evolution {

// The session and regime names the review directives look for.
inline constexpr const char* kRuleSessions[] = {"ASIA",       "LONDON",         "NEW_YORK",          "ASIA_NOISE",
                                                "ASIA_DEFENSIVE", "LONDON_NY_OVERLAP", "ASIA_LONDON_OVERLAP"};

// A review item as text: text as it is; for a map the non-empty values of
// name, item, pattern, message, detail, task, summary and type joined by
// " | "; otherwise its plain text form.
std::string review_item_text(const Json& item);
// {avoid_sessions, favor_sessions, avoid_regimes, favor_regimes,
// focus_topics, skill_summary} of a weekly review.
Json extract_review_directives(const Json& weekly_review);

// Whether derived session rules go to live decisions: DOZUZA_AUTO_INJECT
// ("1", "true", "yes" in any case: on; any other non-empty value: off);
// unset or empty, `dozuza.auto_inject` of the baseline strategy rules
// (default on, and on when the rules cannot be read).
bool runtime_rules_auto_inject();
// The injection limits: min_sample_size 60, min_win_rate 70, max_confidence
// _delta 0.2, max_size_delta 0.25, each overridable by `dozuza.safety` of the
// baseline strategy rules.
Json runtime_rules_safety();

// Builds the rules record (reads the training status and the rollout
// manager; may write the auto-governance status file).
Json derive_runtime_rules(const Json& trade_snapshot, const Json& weekly_review, const Json& performance_factors);

// Unless forced, a rules file at most 300 s old is returned as stored;
// otherwise the trade snapshot is brought up to date (at most 1800 s old,
// which may ask the model on this thread), and the record is derived,
// written and returned.
Json refresh_runtime_rules(bool force = false);
// The stored record whenever the file exists; derived at once (a forced
// refresh) when asked to. A missing file is derived on a background thread
// (one at a time) and meanwhile the rules this process last read or derived
// are returned, or none (an empty map) before any: the risk check of a
// dispatch never waits on the derivation's model call.
Json load_derived_runtime_rules(bool force_refresh = false);
// Waits up to `seconds` for a background derivation to end; true when none
// runs (any more).
bool wait_for_runtime_rules_derivation(double seconds);
// Installs the loader above in place of core's stand-in.
void install_runtime_rules_loader();

std::filesystem::path auto_governance_status_path();  // <logs>/auto_governance_status_latest.json
std::filesystem::path weekly_review_path();           // <app>/reports/dozuza_weekly_review.json

}  // namespace pelmora::evolution
