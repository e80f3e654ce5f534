#pragma once
// The briefing layer: an asynchronous cognitive layer beside the trading
// path. It condenses local artefacts (the performance factors, the training
// and governance payloads of the dashboard) into small JSON briefs, lets one
// language-model pass add to them, and writes them for the dashboard, the
// risk manager's runtime rules and the autonomy cycle. It never takes part
// in an entry decision.
//
// The model pass goes through the model gateway (`llm::call_llm`) in the
// risk-manager role (the trend-analyst role for the macro context),
// temperature 0.1, at most 1500 tokens. A failed pass never leaves a
// refresh: the local content is written with `dozuza_error` beside it.
//
// Slow work runs in a child: this executable's tool `dozuza_bridge`
// (`PMR_SUBPROCESS=1 PelmoraEngine dozuza_bridge.tool trade`, or
// `governance <kind> <payload file>`), started in a session of its own in
// the application folder with its output discarded, and not waited for.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::evolution::briefing {

// ---- the model pass ----

// The model's reply map for `prompt`: the role is the trend analyst when the
// session id contains "macro-context", else the risk manager. Throws
// std::runtime_error on a failed call, "LLM returned empty output" on an
// empty reply, and "Unable to parse LLM output: <first 400 characters>"
// when the span from the first "{" to the last "}" is not a JSON object.
Json run_briefing_agent(const std::string& session_id, const std::string& prompt, int timeout_s = 90);
// The reply's JSON object as above (the parsing step alone).
Json parse_agent_reply(const std::string& reply);

// ---- trade-factor snapshot and trade brief ----

// The snapshot of `logs/performance_factors.json` and the brief built from
// it, before the model pass.
Json local_trade_snapshot(const Json& performance_factors);
Json local_trade_brief(const Json& snapshot);
// Unless forced, a snapshot file modified within 120 s is returned as
// stored; otherwise snapshot and brief are built, the model adds to them
// (45 s), both are written and the snapshot is returned.
Json refresh_trade_post_event_snapshots(bool force = false);
// Starts the child with `trade` unless the snapshot is at most 90 s old;
// true when a child was started.
bool schedule_trade_post_event_refresh();
// The stored snapshot when at most `max_age_sec` old, else a forced refresh
// on the calling thread.
Json load_trade_snapshot(double max_age_sec = 900.0);

// ---- macro context ----

Json build_macro_context(const Json& session_data, const Json& structure_snapshot, const Json& structure_memory);
Json load_macro_context();

// ---- governance briefs ----

// The local brief and the compact payload the model sees, for `kind`
// (`approval_chain` or any other kind).
Json local_governance_brief(const std::string& kind, const Json& payload);
Json compact_governance_payload(const std::string& kind, const Json& payload);
// Builds, writes and returns the brief of `kind` (model pass 45 s).
Json refresh_governance_brief(const std::string& kind, const Json& payload);
// Hands the payload to a child that refreshes the brief: the payload goes to
// `data/project_state/dozuza_<kind>_payload.json` and the child gets
// `governance <kind> <that file>`. A kind that is not a safe file-name part
// is refused: nothing is written and no child starts. True when a child was
// started.
bool schedule_governance_brief_refresh(const std::string& kind, const Json& payload);

// ---- the child ----

// Starts a full command line as the briefing child; throws when it cannot
// be started.
using ChildStarter = std::function<void(const std::vector<std::string>& argv)>;
// The command line of a child with these arguments: this executable, the
// tool `dozuza_bridge.tool`, then the arguments.
std::vector<std::string> briefing_child_command(const std::vector<std::string>& args);
// The default starter: a new session, the application folder as working
// folder, standard streams discarded, PMR_SUBPROCESS=1; the child is reaped
// by a detached thread when it ends, so it never lingers as a zombie.
void start_detached_child(const std::vector<std::string>& argv);
// Test seam: replaces the starter (empty: the default); returns the old one.
ChildStarter set_child_starter(ChildStarter starter);
// Starts the child with `args`; false (logged) when it could not start.
bool spawn_briefing_child(const std::vector<std::string>& args);

// One autonomy cycle for a tenant with a source label; installed by the
// application, which owns the cycle.
using AutonomyCycleRunner = std::function<Json(const std::string& tenant, const std::string& source)>;
void install_autonomy_cycle_runner(AutonomyCycleRunner runner);

// The tool `dozuza_bridge` (`args[0]` the tool's name, then the action):
// `trade`, `governance <kind> <payload file>`, `weekly_review`,
// `goal_reports`, `autonomy_cycle`; anything else does nothing. Exit code 0
// after an action that returns; 1 with the error on standard error when it
// fails (among them `autonomy_cycle` without an installed cycle).
int dozuza_bridge_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::evolution::briefing
