#pragma once
// The start-up check table: named checks that each answer pass or fail, with
// a fix text per check for the user. The dashboard runs the whole table when
// it starts (its health-check log); the `startup_check` tool runs one check
// (`--check <name>`) or the whole table with a header, a result line and, on
// any failure, a troubleshooting list.
//
// The checks and what they touch:
//   data_dir    writes and deletes `.write_test` in the per-user folder
//               (`core::windows_user_root()`, created);
//   mt5_bridge  looks for a terminal files folder holding `pelmora/bridge`;
//   symbol      reads the bridge's market snapshots (never fails);
//   network     reads the agent gateway files for a provider key and, when
//               one is found or a file could not be read, sends one GET
//               `<PMR_DIAG_MODELS_BASE_URL>/v1/models` with `User-Agent:
//               PMR-Diag` (5 s; never fails);
//   state       creates the execution state file (`{"signals":{}}`) when
//               missing;
//   config      the override and baseline rule files of the configuration
//               folder exist and parse;
//   runtime     SQLite opens an in-memory database, a thread starts, JSON
//               parses, the clock and the folders answer.

#include <functional>
#include <string>
#include <vector>

namespace pelmora::ops {

struct StartupCheckEntry {
  std::string name;
  std::function<bool()> check;  // may throw: counts as failed
  std::string fix;
};

// The table, in order.
const std::vector<StartupCheckEntry>& startup_check_table();

// The base address of the model list probed by `network`.
std::string diag_models_base_url();

// Runs one check, printing "  [<label>]... OK|FAIL|FAIL (<error>)" and, on
// failure, "    → <fix>"; true when it passed.
bool run_startup_check(const StartupCheckEntry& entry, const std::string& label);

// The `startup_check` tool (the tool's path first, then its options): `--check <name>` or the whole table; 0 when
// nothing failed, else 1 (2 for an unknown check name or option).
int startup_check_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::ops
