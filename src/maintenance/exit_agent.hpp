#pragma once
// A language model's judgement beside the trading record:
//  - the exit agent asks a local completions server (`/v1/completions` of
//    the `local_model_base_url` setting, default http://127.0.0.1:8000,
//    bearer OMLX_API_KEY when set, model `local_model_name`) whether to close,
//    hold or trail the open position of the advisor's `terminal_status.json`,
//    at the public XAU/USD quote (`public_quote_base_url`); a close decision
//    drops `from_ea/agent_close_<epoch>.report.json` (status AGENT_DECISION,
//    which changes no position) into the bridge folder;
//  - the audit report writes `website/reports/daily_audit.html` of the
//    storage root about the five newest closed trades of its trading ledger,
//    each with a model-written review (the trend-analyst role) and the
//    evidence of its signal envelope in the decision ledger.
// Model answers and ledger texts are HTML-escaped on the page; a failed model
// call falls back to a fixed review (audit) or to holding (exit agent).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

// (bid, ask) of the public quote; absent on any failure.
std::optional<std::pair<double, double>> exit_agent_price();
std::string format_exit_prompt(const Json& position, double bid, double ask);
// The model's trimmed reply, or "[ERROR: <error>]".
std::string call_local_model(const std::string& prompt, double timeout_s = 15.0);
// {action, reason, position, price{bid, ask}[, pnl_points]}.
Json decide_exit();

std::string ask_audit_review(const Json& trade);
void generate_audit_report();

int exit_optimizer_agent_tool_main(const std::vector<std::string>& args);
int generate_ai_audit_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::maintenance
