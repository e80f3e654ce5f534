/*
 * Connects four command-line tools to the areas that do their work. The agent and watchdog service
 * sets are built afresh for each call, mostly from lambdas that do nothing until the called main
 * invokes them. Each entry point passes the standard output on and returns the called function's
 * result as its own code.
 */
#include "app/self_repair_tools.hpp"

#include <iostream>

#include "authoring/strategy_pool.hpp"
#include "control/agent_api.hpp"
#include "evolution/training_audit.hpp"
#include "evolution/training_gate.hpp"
#include "evolution/training_services.hpp"
#include "llm/macro_commander.hpp"
#include "market/market_interpreter.hpp"
#include "core/app_paths.hpp"
#include "market/context_services.hpp"
#include "ops/health_monitor.hpp"
#include "ops/health_watchdog.hpp"
#include "ops/heartbeat.hpp"
#include "ops/self_healer.hpp"

namespace pelmora::app {

namespace {

control::AgentApiServices agent_services() {
  control::AgentApiServices s;
  s.run_macro_analysis = [] { llm::run_macro_analysis(false, "override"); };
  s.run_market_interpreter = [] { market::run_market_interpreter(std::cout); };
  s.run_evolution_cycle = [] { return authoring::StrategyPool().run_evolution_cycle(); };
  s.offline_train_command = [](const std::string& mode) {
    evolution::TrainingOptions o;
    // Any word other than exactly "train" selects `once`: "Train" and an empty word do too.
    o.mode = mode == "train" ? evolution::TrainingMode::train : evolution::TrainingMode::once;
    return evolution::training_child_command(o);
  };
  s.run_self_healer = [] { ops::run_self_healer(ops::default_self_healer_services(), std::cout); };
  return s;
}

ops::WatchdogServices watchdog_services() {
  ops::WatchdogServices s;
  s.starter = ops::real_daemon_starter();
  s.repair_cycle = [] { return evolution::run_repair_cycle(true); };
  s.training_gate = [](const Json& cycle) {
    return evolution::evaluate_training_readiness(true, cycle, "health_watchdog");
  };
  return s;
}

}  // namespace

// Ignores its arguments, so no word on the command line changes what the watchdog does.
int health_watchdog_tool_main(const std::vector<std::string>&) {
  return ops::health_watchdog_main(watchdog_services(), std::cout);
}

int health_monitor_tool_main(const std::vector<std::string>&) {
  ops::HealthMonitorServices s;
  s.starter = ops::real_daemon_starter();
  s.refresh_volatility = [] { return market::get_vol_multiplier(true); };
  return ops::run_health_monitor(s, std::cout);
}

int heartbeat_check_tool_main(const std::vector<std::string>& args) {
  // Drops the tool's own name: {"heartbeat_check.tool", "x"} becomes {"x"}. The empty test keeps
  // begin() + 1 from stepping past the end of an empty vector.
  const std::vector<std::string> words(args.empty() ? args.begin() : args.begin() + 1, args.end());
  // The watchdog is named by this executable's own path, so it comes from the same build as the
  // check.
  return ops::heartbeat_main(words, {core::executable_path().string(), "health_watchdog.tool"}, std::cout);
}

int agent_api_tool_main(const std::vector<std::string>& args) {
  // The first element names the tool itself.
  const std::vector<std::string> words(args.empty() ? args.begin() : args.begin() + 1, args.end());
  return control::agent_api_main(words, agent_services(), std::cout, std::cerr);
}

}  // namespace pelmora::app
