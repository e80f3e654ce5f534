#pragma once
// The outside-agent command facade: one table of actions through which an
// outside agent steers the engine (`agent_api <action> [--key value ...]`).
// Every action answers the envelope {ok, data, error}.
//
// The table is the only door: an action name outside it is an error
// envelope (exit 1) and nothing runs; an option the action does not declare
// is an error envelope too, and so is a value outside a parameter's set
// (direction, training mode) or a negative limit. No option value ever
// becomes part of a path or a command line except the training mode, which
// must be one of the trainer's own words.
//
// Services the facade triggers in other areas (macro analysis, market
// interpreter, strategy evolution, the training child's command, the
// self-healer) come in as callables; `src/app/` wires the real ones. A
// missing callable is an error envelope naming what is not built.
//
// `block-trading` writes `kill_switch.json` in the application folder and
// sets `kill_switch` in the default tenant's runtime state, which the
// daemon's entry guard reads before every open; the marker remembers
// whether this facade turned the switch on, and `unblock-trading` clears
// it only then. Without a marker `unblock-trading` writes nothing.

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::control {

struct AgentApiServices {
  std::function<void()> run_macro_analysis;
  std::function<void()> run_market_interpreter;
  std::function<Json()> run_evolution_cycle;
  // The training child's argument list for one mode ("once" or "train").
  std::function<std::vector<std::string>(const std::string& mode)> offline_train_command;
  // One self-healer pass; throws with the pass's error.
  std::function<void()> run_self_healer;
  double offline_train_timeout_s = 300.0;
};

// One action's parameters as the command line gave them (after the
// key normalisation), already checked against the table.
using AgentParams = std::map<std::string, std::string>;

struct AgentAction {
  std::string name;                 // command-line name, "set-direction"
  std::vector<std::string> params;  // the options it accepts, in order
};
const std::vector<AgentAction>& agent_actions();

// The words after the action as options: "--key value", "--key=value",
// "--flag" (value "true"); dashes in keys become underscores; a later
// repetition wins; other words are ignored.
AgentParams parse_agent_options(const std::vector<std::string>& words);

// {ok, data, error}.
Json agent_ok(Json data);
Json agent_error(const std::string& error);

// Runs one action by name with its parameters; every failure is an error
// envelope. `set-direction` without a direction throws std::invalid_argument
// (the command line reports it without an envelope).
Json run_agent_action(std::string_view name, const AgentParams& params, const AgentApiServices& services);

// The command line: prints the envelope, returns the exit code.
int agent_api_main(const std::vector<std::string>& args, const AgentApiServices& services, std::ostream& out,
                   std::ostream& err);

}  // namespace pelmora::control
