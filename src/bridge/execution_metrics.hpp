#pragma once
// Counters and rates over the execution day file, the decision ledger and a
// tenant's runtime state, and the release gates' rollback triggers.

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

// Statistics of today's (UTC) `mt5_exec_stats.<YYYYMMDD>.ndjson` in `log_dir`.
Json aggregate_exec_stats(const fs::path& log_dir);
// Decision counts of `log_dir/decision_ledger.ndjson` over 15 min, 1 h and 1 day.
Json aggregate_ledger_stats(const fs::path& log_dir);
// Kill switch, loss figures and the whole runtime state of a tenant (the
// root's own `ops/runtime_state.json` for an empty id).
Json aggregate_runtime_state(const fs::path& project_root, std::string_view tenant_id);

// The gate file read by `evaluate_rollback_gates`: `ops/release_gates.json`
// of the code folder.
fs::path release_gates_path();
// The triggers of the gate file that fire on `metrics`, in file order. A
// missing file, or one without `rollback_triggers`, fires nothing. A file
// that does not parse, is not an object, or whose triggers are not a list of
// objects each with `id`, `metric`, `operator` and `threshold` raises
// std::runtime_error before any trigger is judged.
Json evaluate_rollback_gates(const Json& metrics);
Json evaluate_rollback_gates(const Json& metrics, const fs::path& gates_file);

// `p`-th percentile by the floor index rule, rounded to 1 decimal.
double exec_percentile(std::vector<double> values, double p);

Json build_tenant_metrics(const fs::path& project_root, std::string_view tenant_id);

}  // namespace pelmora::bridge
