#pragma once
// The user's way into live trading, as two small record keepers.
//
// Onboarding wizard: six steps from accepting the risk disclosure to going
// live, kept in `data/onboarding/state.json` of the storage root ({steps:
// {id: {completed, completed_at, data}}, started_at, completed_at}). Its
// progress lists every step in order with `pct` and `ready_for_live`.
//
// First-run wizard: four setup steps (terminal found, bridge folder ready,
// provider key present, system ready) kept in `data/wizard_state.json` of the
// application folder (the per-user folder when that cannot be had). The
// first three are worked out from the machine on every read and turn `done`
// by themselves once it satisfies them; a saved `health` step always shows
// as saved.
//
// Reading tolerates a missing, unreadable or damaged file (the default state);
// write errors propagate.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

// ---- onboarding wizard ----

fs::path onboarding_state_path();

struct OnboardingStep {
  const char* id;
  const char* label;
  int order;
};
const std::vector<OnboardingStep>& onboarding_steps();

Json start_onboarding();
// {steps [{id, label, order, completed, completed_at, data}], completed, total,
// pct, started_at, finished, ready_for_live}
Json get_onboarding_progress();
// The progress; {ok false, error "Invalid step: <id>"} for an id outside the
// table (nothing changes then).
Json complete_onboarding_step(const std::string& step_id, const Json& data = Json::object());
void reset_onboarding();
bool is_onboarding_complete();
Json save_risk_profile(const Json& profile);
Json save_api_key_config(const std::string& provider);

// ---- first-run wizard ----

fs::path wizard_state_path();

// {started, completed, steps [4], progress, ready}
Json get_wizard_status();
Json start_wizard();
Json mark_step_done(const std::string& step_id, const std::string& detail = "");
Json mark_step_failed(const std::string& step_id, const std::string& reason);

// The names of the providers with a non-empty `apiKey` in the `providers` map
// under `models` of an agent gateway file (empty when none); absent when the
// file is missing, cannot be read or is damaged.
std::optional<std::vector<std::string>> gateway_providers_with_keys(const fs::path& openclaw_file);

}  // namespace pelmora::ops
