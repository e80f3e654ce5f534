#pragma once
// Carrying the engine's state to the outside agent gateway (OpenClaw) and
// through it to the chat platforms:
//  - the morning briefing sums up yesterday's closes of the trading ledger,
//    asks the agent (`openclaw agent ... --json`) for a short briefing, keeps
//    the answer in `logs/morning_briefing_latest.md` and pushes it to the
//    Feishu and QQ-bot targets (`openclaw message send`);
//  - the review notifier starts the agent's review job (`openclaw cron run`)
//    for a fresh request in `logs/review_pending`, records the waiting count
//    in `logs/.agent_state.json`, and writes plain notices for the agent;
//  - the signal pusher queues one chat message for a recent high-confidence
//    entry signal of the trader's daily log.
// The agent tool is started without a shell; its output is read with the
// bounded reader. Settings come from the environment: OPENCLAW_FEISHU_TARGET,
// OPENCLAW_QQ_TARGET, OPENCLAW_REVIEW_JOB_ID, OPENCLAW_NPM_GLOBAL (the npm
// global folder put on the search path, default `~/.npm-global`),
// OPENCLAW_GATEWAY_TOKEN and OPENCLAW_GATEWAY_HOST. State files are replaced
// atomically.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"

namespace pelmora::maintenance {

namespace fs = std::filesystem;

// ---- morning briefing ----

// The reply text of the agent's output: the first payload's text of the JSON
// object from the first "{" on, else the whole output.
std::string agent_reply_text(const std::string& output, std::ostream& out);
// Runs the briefing; returns the prompt whether or not the agent answered.
std::string generate_morning_briefing(std::ostream& out);

// ---- review notifier ----

// The waiting requests, newest first, each with `_file` and `_age_secs`.
std::vector<Json> get_pending_signals();
std::string build_notify_message(const Json& sig);
// POSTs `session.send` to the gateway; true when it answers `ok` true.
bool notify_via_gateway(const std::string& session_key, const std::string& message, std::ostream& out);
// Writes `review_notify_<epoch>.json` and `agent_review_trigger.json`.
bool notify_via_qq(const std::string& message, std::ostream& out);
bool spawn_review_agent(const Json& sig, std::ostream& out);
void review_notify_run(std::ostream& out);
bool run_text_notify(const std::string& message, std::ostream& out);

// ---- signal pusher ----

struct PushedSignal {
  core::Action action = core::Action::hold;  // open (with a side) or hold
  core::Side side = core::Side::none;
  double confidence = 0.0;
  std::string regime;
  std::string price;
  std::string time;  // HH:MM:SS
};

// The signal's action as the log line gives it: the open action's word and
// the side's word, or the hold action's word.
std::string signal_action_text(const PushedSignal& signal);
std::vector<PushedSignal> parse_recent_signals(const fs::path& log_path, int minutes = 10);
std::string format_qq_message(const PushedSignal& signal);
void signal_pusher_run(std::ostream& out);

int morning_briefing_tool_main(const std::vector<std::string>& args);
int review_notify_tool_main(const std::vector<std::string>& args);
int signal_pusher_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::maintenance
