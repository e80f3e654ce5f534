#pragma once
// The legacy trading agent: a loop that, each cycle, takes the public
// XAU/USD quote (`public_quote_base_url`), derives fixed indicator values
// around the mid, produces one signal (open a buy, close, or hold), passes it
// through fixed governor rules and executes it through the legacy
// command-file advisor (`mt5_cmd.json` / `mt5_rsp.json` in the terminal
// files folder). Its position lives in the trader-state mirror
// (`bridge/state/agent_state.json` of the data folder), changed only under
// the mirror's lock; its log is `trading_agent.<YYYYMMDD>.log` of the
// per-user logs folder. It places orders, so it runs only as its own tool.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

// {bid, ask, mid, spread (points, 1 decimal), success}; absent on failure.
std::optional<Json> legacy_live_price();
Json legacy_indicators(double mid);
Json legacy_generate_signal(const Json& price, const Json& state, const Json& indicators);
// {approved, reason}; asks the advisor for the account and (for an open)
// its positions.
Json legacy_governor_check(const Json& signal, const Json& state, const Json& price);
Json legacy_execute_signal(const Json& signal);
// One cycle; its summary.
Json legacy_run_cycle();

// `trading_agent [--cycles N] [--interval S]`.
int trading_agent_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::maintenance
