#pragma once
// The legacy trading agent (tool `trading_agent`): a stand-alone loop from
// before the pipeline daemon owned trading. Each cycle takes the public gold
// quote, derives fixed indicators around its mid price, produces one signal,
// passes it through fixed governor rules and executes it through the legacy
// command-file advisor (`mt5_cmd.json` / `mt5_rsp.json` in the terminal files
// folder), keeping its position in the trader-state mirror
// (`data/bridge/state/agent_state.json`, written under the mirror's lock,
// other keys kept). It places orders, so it runs only when started as its
// tool, never from another part of the engine.
//
// The log `trading_agent.<YYYYMMDD>.log` (UTC date at start) lies in the
// fixed per-user logs folder; every line is printed and appended. A damaged
// state file reads as the default state; an error inside a cycle is logged and
// the next cycle runs as planned.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

namespace fs = std::filesystem;

struct LegacyAgentOptions {
  long cycles = 1;       // 0: until interrupted
  double interval = 30;  // seconds between cycles
  fs::path files_dir;    // folder of mt5_cmd.json / mt5_rsp.json
  fs::path state_file;   // the trader-state mirror
  fs::path log_file;     // empty: print only
  double poll_s = 0.5;   // advisor answer polling
};

// The default state's keys with their defaults.
const Json& legacy_agent_state_defaults();

class LegacyTradingAgent {
 public:
  LegacyTradingAgent(LegacyAgentOptions options, std::ostream& out);

  using Extras = std::vector<std::pair<std::string, std::string>>;
  void log(const std::string& level, const std::string& msg, const Extras& extras = {});

  // Advisor commands; each is one exchange of the command file.
  bool mt5_ping();
  Json mt5_get_positions();
  Json mt5_get_account();
  Json mt5_order(const std::string& side, double volume = 0.01, double sl = 0, double tp = 0);
  Json mt5_close(long long ticket);

  Json load_state();
  void save_state(const Json& state);
  // {bid, ask, mid, spread (points, 1 decimal), success}; absent on failure.
  std::optional<Json> get_live_price();
  Json compute_indicators(double price_mid);
  Json generate_signal(const Json& price, const Json& state, const Json& indicators);
  // {approved, reason}.
  Json governor_check(const Json& signal, const Json& state, const Json& price);
  // {status, reason[, order_id, deal_id]}.
  Json execute_signal(const Json& signal);
  // The cycle summary.
  Json run_cycle();
  // Start-up ping, then the cycles; returns the exit code 0.
  int main();

 private:
  std::optional<Json> exchange(const Json& cmd, double timeout);

  LegacyAgentOptions opt_;
  std::ostream& out_;
};

// Tool `trading_agent`: `--cycles <n>` (default 1; 0 runs until stopped) and
// `--interval <seconds>` (default 30). Exit code 2 for a bad option.
int trading_agent_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::maintenance
