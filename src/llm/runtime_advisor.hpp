#pragma once
// The runtime adviser: watches the running engine through its files and a
// language model of its own choosing (not the role-routed call).
//
// - monitoring: metrics from the trading ledger (`logs/trading_ledger.ndjson`),
//   the runtime blackboard's `Macro_Commander` namespace and the direction
//   calibration, fixed anomaly rules, a model diagnosis when something is
//   wrong; the result goes to the blackboard's `Claude_Advisor` namespace;
// - scheduling: the model proposes `rank_weights` for the decision policy's
//   router in `config/strategy_market_state.json`; a regime's proposal is
//   applied only when every weight is a finite number >= 0 and none moves by
//   more than 0.3 (changed under `config/strategy_market_state.lock`);
// - repair: for a critical anomaly the model proposes a fix; only a
//   "threshold" fix with a rollback is applied, to
//   `config/risk_governor_rules.json`, and only when every dotted key already
//   stands in that file or in the tunable parameter schema, every value is a
//   finite number or a truth value, and no part of a path is something other
//   than a map. The old file is kept as `.bak`; the new one replaces it
//   atomically.
//
// Decisions are audited in `logs/advisor_history.ndjson`; `tick()` keeps its
// counters in `logs/advisor_state.json` (replaced atomically). Keys are never
// written to a log or an error text.

#include <iosfwd>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::llm {

// The model endpoint: `format` is "openai" or "anthropic".
struct AdvisorEndpoint {
  std::string url;
  std::string key;
  std::string model;
  std::string format;
};

// CCSWITCH_URL (with CCSWITCH_KEY, CCSWITCH_MODEL), else the configured
// anthropic, deepseek or first other provider with a key and an address,
// else DeepSeek at its address setting with DEEPSEEK_API_KEY.
AdvisorEndpoint detect_advisor_endpoint();

class ClaudeAdvisor {
 public:
  ClaudeAdvisor();

  Json tick();
  Json monitor_cycle();
  Json schedule_cycle();
  Json repair_cycle(const Json& anomaly);

  Json collect_metrics() const;
  static Json detect_anomalies(const Json& metrics);
  // One model call in the adviser's role ("monitor", "scheduler", "repair");
  // throws std::runtime_error on a transport failure, an error status or a
  // reply without text.
  std::string call_model(const std::string& prompt, const std::string& role, int max_tokens = 1500) const;

  const Json& state() const { return state_; }
  void save_state() const;
  const AdvisorEndpoint& endpoint() const { return endpoint_; }

  // The interactive console on `in`/`out`; returns the exit code (0).
  int run_console(std::istream& in, std::ostream& out);

 private:
  void audit(const std::string& action, const Json& detail) const;
  void count(const char* key, long long by = 1);
  std::optional<std::string> apply_threshold_plan(const Json& changes) const;

  AdvisorEndpoint endpoint_;
  double endpoint_at_ = 0;
  Json state_;
  long long ticks_ = 0;
  double last_monitor_ = 0;
  double last_schedule_ = 0;
};

// The process-wide adviser, created on first use; `advisor_tick` is its tick.
ClaudeAdvisor& get_advisor();
Json advisor_tick();
// The `--advisor` console on standard input and output.
int advisor_console_main();

}  // namespace pelmora::llm
