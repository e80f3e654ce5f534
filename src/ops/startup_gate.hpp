#pragma once
// The runtime start-up gate: decides whether the live trading runtime (the
// pipeline daemon) may start. It runs a fixed list of checks (each PASS, FAIL
// or SKIP) and folds them into one result map, keys in this order:
//   ok, total_checks, passed, failed, skipped, runtime_mode, permissions,
//   issues, self_heal_actions, bridge_health, checks, failures
// `ok` is true only when no check failed. A failure whose check id starts
// with `bridge/` or `mt5_bridge/` is bridge-related; any other is fatal.
// Mode: a fatal failure gives BOOTSTRAP_REPAIR; bridge-related failures alone
// give MANAGE_ONLY when a position is open and the advisor shows signs of
// life (heartbeat at most 120 s old or execution report at most 300 s old),
// else SAFE_OBSERVE; no failure gives FULL_TRADING. Callers act on `ok`; the
// mode and permissions are shown and recorded.
//
// Two entry points:
//  - run_runtime_startup_gate (the launch paths): process topology (the
//    caller excluded), required explicit parameters, advisor deployment;
//  - run_startup_gate (the `startup_gate` tool): the same with no process
//    excluded, plus the four state files, the two bridge folders, code
//    integrity against the newest managed release, the decision contract's
//    invariants and, when PMR_COMMERCIAL_MODE is "1", the risk disclosure.
//
// The application folder is the argument, else CASKELT_APP_DIR (trimmed,
// when not empty), else the configured application folder. Advisor sources
// are `<code root>/bridge/PelmoraBridgeEA.mq5` and `PositionReporterEA.mq5`.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

// Empty paths take their defaults: the project root is the code root; the
// application folder as above. `current_pid` is the caller's own process,
// which the process checks leave out.
Json run_runtime_startup_gate(const fs::path& project_root = {}, const fs::path& app_dir = {},
                              std::optional<long> current_pid = std::nullopt);

// The focused gate over an already resolved application folder. Without one
// the result is only {ok: false, checks: [], failures: ["APP_DIR not resolved"]}.
Json evaluate_runtime_startup_gate(const fs::path& project_root, const std::optional<fs::path>& app_dir,
                                   std::optional<long> current_pid);

// The full gate. The release root defaults to the newest managed release
// under `<app dir>/managed_app/releases`.
Json run_startup_gate(const fs::path& project_root = {}, const std::optional<fs::path>& release_root = std::nullopt,
                      const fs::path& app_dir = {});

// The advisor deployment check: a list holding exactly one record with id
// `mt5_bridge/ea_autodeploy`. `code_root` (default: the code root) holds the
// `bridge/*.mq5` sources. The deep scan exists only on Windows.
Json ensure_mt5_bridge_ea_ready(bool include_deep_scan = true, const fs::path& code_root = {});

// The terminals' `MQL5/Experts` folders, in discovery order, duplicates
// (same resolved path) dropped; whether or not they exist yet.
std::vector<fs::path> discover_mt5_experts_dirs(bool include_deep_scan = false);

// The newest release folder under `<app dir>/managed_app/releases` whose
// name is at least two whole numbers separated by dots.
std::optional<fs::path> resolve_release_root(const fs::path& app_dir);

// The contract invariants of `<app dir>/data/agent_decision_contract.json`.
Json check_contract_invariants(const fs::path& app_dir);

// Folds check records ({check, status, reason?, detail?, metadata?}) into the
// result map.
Json summarize_checks(const Json& checks, const fs::path& app_dir);

// The permission flags of a runtime mode (any unknown text: observe only).
Json permissions_for_runtime_mode(std::string_view runtime_mode);

// Freshness of the advisor bridge as seen from the application folder.
Json collect_bridge_health(const fs::path& app_dir);

// Whether a position is open by the bridge health's rule: the runtime open
// guard of `app_dir` shows one (`position_open` true, or an entry in
// `positions_all` or `positions`), else `data/position_lifecycle.json` does.
bool positions_shown_open(const fs::path& app_dir);

// The two freshness readings every bridge-health view shares: the advisor's
// status file written within 120 s (heartbeat), its execution report within
// 300 s. Ages are seconds (never negative), absent when a file is missing or
// its time cannot be read; no status file counts as missing.
struct BridgeFreshness {
  std::optional<double> heartbeat_age;
  std::optional<double> report_age;
  bool heartbeat_ok = false;
  bool report_ok = false;
};
BridgeFreshness bridge_freshness(const std::optional<fs::path>& terminal_status, const fs::path& execution_report);

// The `startup_gate` tool: runs the full gate, prints the result (two-space
// JSON) and gives 0 when ok, else 1.
int startup_gate_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::ops
