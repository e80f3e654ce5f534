#pragma once
// A strategy plug-in whose code runs in the plug-in host process
// (pelmora-plugin-host): a locked-down embedded Python that loads one module
// `strategies.<id>` of the application folder. Each call is one JSON line
// each way with a time limit; a host that overruns, crashes or breaks the
// protocol is killed and the call throws PluginHostFailure. The plug-in's
// own exceptions come back as PluginError with the plug-in's error text.
//
// Nothing the host sends is trusted: every request carries an id that its
// reply must echo (a line out of turn, early or extra is a protocol break);
// replies are read with the bounded JSON reader, and the call's time limit
// covers writing, reading and parsing; the host's error stream is drained
// into the engine's log, at most kHostErrorLogBytes per call, control
// characters escaped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <sys/types.h>

#include "base/json.hpp"
#include "strategy/strategy_plugin.hpp"

namespace pelmora::strategy {

// An exception raised by the plug-in code (or the module lookup); `type` is
// the Python error class name ("TypeError", "ImportError", ...).
class PluginError : public std::runtime_error {
 public:
  PluginError(std::string type, const std::string& message)
      : std::runtime_error(message), type_(std::move(type)) {}
  const std::string& type() const { return type_; }

 private:
  std::string type_;
};

// The host could not run the call: it did not start or lock itself down,
// overran the time limit, crashed or broke the protocol.
class PluginHostFailure : public PluginError {
 public:
  explicit PluginHostFailure(const std::string& message) : PluginError("PluginHostFailure", message) {}
};

// How the host finds the plug-in in a module. Both call a callable
// `create_plugin(params)` when the module has one; otherwise:
// - ModuleClass (the dynamic registry): the class named after the module's
//   last dotted component in CapWords (my_rsi -> MyRsi), else the first
//   StrategyPlugin subclass by member name; none: ImportError "No
//   create_plugin() or StrategyPlugin subclass found in <entrypoint>".
// - FirstClass (the built-in registry): the first StrategyPlugin subclass by
//   member name; none: ImportError "No StrategyPlugin subclass or
//   create_plugin() found in <entrypoint>".
enum class PluginLookup { ModuleClass, FirstClass };

struct PluginHostOptions {
  std::string host_path;          // empty: find_plugin_host()
  double call_timeout_s = 10.0;   // per call, wall time
  double start_timeout_s = 15.0;  // start-up and lock-down
  // When a call found the host dead or broken (and threw), the next call
  // starts a fresh host: the module runs again, the plug-in is built again
  // from the same parameters and, when it had been initialised, initialised
  // again with the same context. Off: later calls throw "is not running".
  bool replace_failed_host = false;
};

// One time budget for everything a plug-in does, set on the calling thread
// while the scope lives: a host started inside it (its start, the module's
// load and the plug-in's creation) and every call of that host end when the
// budget ends, however much of each call's own limit is left. A call that
// meets the budget's end kills the host and fails with PluginHostFailure
// ("... the plug-in's time for this run ..."). Scopes nest; the inner one holds.
class PluginBudgetScope {
 public:
  explicit PluginBudgetScope(double seconds);
  ~PluginBudgetScope();
  PluginBudgetScope(const PluginBudgetScope&) = delete;
  PluginBudgetScope& operator=(const PluginBudgetScope&) = delete;

 private:
  std::optional<std::pair<std::chrono::steady_clock::time_point, double>> outer_;
};

// The most of a host's error stream that goes to the log per call; the rest
// is read and dropped (and counted).
inline constexpr std::size_t kHostErrorLogBytes = 4096;

// PELMORA_PLUGIN_HOST, else pelmora-plugin-host next to this executable.
std::string find_plugin_host();

class PluginHostClient : public StrategyPlugin, public RunBarsPlugin {
 public:
  // Starts a host, runs the module source in it and builds the plug-in from
  // `params`, found as `lookup` says. `module_ran`, when given, is called
  // once the module's top-level code ran without error (before the plug-in
  // is built). Throws PluginError / PluginHostFailure.
  static std::shared_ptr<PluginHostClient> start(const std::string& entrypoint, const std::string& source,
                                                 const Json& params, PluginHostOptions options = {},
                                                 const std::function<void()>& module_ran = {},
                                                 PluginLookup lookup = PluginLookup::ModuleClass);
  ~PluginHostClient() override;
  PluginHostClient(const PluginHostClient&) = delete;
  PluginHostClient& operator=(const PluginHostClient&) = delete;

  StrategyManifest manifest() override;
  void initialize(const StrategyInitContext& ctx) override;
  StrategyIntent on_market_snapshot(const MarketSnapshot& snapshot) override;
  // A step of a run: the host keeps the run's bars, so only the bars after
  // `kept` travel, unless this host has not seen the run's earlier steps (a
  // new run, a replaced host, a failed step), when the whole list does.
  StrategyIntent on_run_step(const MarketSnapshot& snapshot, std::size_t kept) override;
  StrategyRiskOpinion on_risk_check(const StrategyIntent& intent, const PortfolioStateView& portfolio) override;
  void shutdown() override;

  // Parses `source` in a fresh host without running any of it, and ends
  // that host. Returns the host's outline of the syntax tree: {"nodes":
  // [...]} in breadth-first walk order (classes, function definitions,
  // calls, imported modules; see the host's "outline" request), or
  // {"syntax_error": <the parser's text>}. Throws PluginHostFailure when no
  // host could start or it failed, PluginError when it refused the request.
  static Json outline_source(const std::string& source, PluginHostOptions options = {});

  // One request/reply round trip; returns the reply's `result`. The id is
  // added here.
  Json call(const Json& request);
  bool running() const { return pid_ > 0; }
  const std::string& entrypoint() const { return entrypoint_; }
  const std::string& plugin_class() const { return plugin_class_; }
  // The host's start line: {"ready": true, "walls": [...], "missing": [...]},
  // the walls that stand around the current host and why any is missing.
  const Json& start_line() const { return start_line_; }
  // The process id of the current host (its supervising process), or -1.
  pid_t host_pid() const { return pid_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  PluginHostClient(std::string entrypoint, PluginHostOptions options);
  void spawn();
  void load_module(const std::function<void()>& module_ran);
  void replace_host();
  [[noreturn]] void fail(const std::string& why);
  void kill_host();
  std::string reap_reason();
  std::string read_line(Deadline deadline, double timeout_s, const std::string& what);
  void write_all(const std::string& data, Deadline deadline, double timeout_s, const std::string& what);
  void drain_errors(bool wait_for_end);
  void log_errors();

  // The deadline a call or the start must meet: its own limit, or the
  // plug-in's budget when that ends first (`what` then says so).
  Deadline bounded(double timeout_s, double& limit_s, std::string& what) const;

  std::string entrypoint_;
  PluginHostOptions options_;
  std::optional<std::pair<Deadline, double>> budget_;  // end and length of the plug-in's budget
  std::string source_;
  Json params_;
  PluginLookup lookup_ = PluginLookup::ModuleClass;
  std::optional<StrategyInitContext> init_ctx_;  // repeated on a fresh host
  pid_t pid_ = -1;
  // The interpreter (the supervisor's child), held by a process descriptor
  // so a signal never reaches a process that reused its id; -1 when it
  // could not be found (then it is not paused between calls).
  int interpreter_ = -1;
  void find_interpreter();
  void signal_interpreter(int sig) const;
  int to_host_ = -1;
  int from_host_ = -1;
  int errors_from_host_ = -1;
  std::string buffer_;
  std::string errors_;            // error-stream text of the current call
  std::size_t errors_dropped_ = 0;
  long long next_id_ = 0;
  long long host_generation_ = 0;  // counts the hosts started
  // The run's bars the current host holds: how many, and for which host.
  std::size_t run_held_ = 0;
  long long run_host_ = -1;
  std::string dead_reason_;
  std::string plugin_class_;
  Json start_line_;
};

// The module loader for `strategies.<id>` entrypoints: checks the id,
// reads <application folder>/strategies/<id>.py (a regular file with one
// link and at most 1 MiB; anything else is skipped with a warning and
// answered "No module named ..."), and starts a host for it
// (with replace_failed_host: a host that failed is replaced on the plug-in's
// next call).
// The first code whose top-level code ran is kept for the process and
// shared by both lookups: later loads use it; a module that failed to run is
// read again next time.
StrategyPluginPtr load_plugin_module_with(const std::string& entrypoint, const Json& params, PluginLookup lookup);
// Forgets the code kept for `entrypoint`, so its next load reads the file
// again and runs it in a fresh host (after the source was rewritten).
void forget_plugin_module(const std::string& entrypoint);
// The dynamic registry's loader (PluginLookup::ModuleClass).
StrategyPluginPtr load_plugin_module(const std::string& entrypoint, const Json& params);
// The built-in registry's loader (PluginLookup::FirstClass).
StrategyPluginPtr load_builtin_plugin_module(const std::string& entrypoint, const Json& params);
// Installs load_builtin_plugin_module for the built-in registry and
// load_plugin_module for the dynamic registry.
void install_plugin_host_loader();

}  // namespace pelmora::strategy
