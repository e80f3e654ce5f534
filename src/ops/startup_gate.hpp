#pragma once
// The runtime start-up gate: decides whether the live trading runtime (the
// pipeline daemon) may start. It runs its checks (each PASS, FAIL or SKIP) and
// folds them into one result map:
//   ok, total_checks, passed, failed, skipped, runtime_mode, permissions,
//   issues, self_heal_actions, bridge_health, checks, failures
// `runtime_mode` is FULL_TRADING only when no check failed. Callers act on
// `ok`; the mode and permissions are shown and recorded.
//
// Checks run today: the application folder is writable
// (`app_dir/writable`). The advisor heartbeat is looked for in the terminal's
// common files folder (`get_mt5_dir`).

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

// Empty paths take their defaults: the project root is the code root; the
// application folder is CASKELT_APP_DIR (trimmed, when not empty), else the
// configured application folder. `current_pid` is the caller's own process,
// which the process checks leave out.
Json run_runtime_startup_gate(const fs::path& project_root = {}, const fs::path& app_dir = {},
                              std::optional<long> current_pid = std::nullopt);

// The gate over an already resolved application folder. Without one the
// result is only {ok: false, checks: [], failures: ["APP_DIR not resolved"]}.
Json evaluate_runtime_startup_gate(const fs::path& project_root, const std::optional<fs::path>& app_dir,
                                   std::optional<long> current_pid);

// Folds check records ({check, status, reason?, detail?, metadata?}) into the
// result map.
Json summarize_checks(const Json& checks, const fs::path& app_dir);

// The permission flags of a runtime mode (any unknown text: observe only).
Json permissions_for_runtime_mode(std::string_view runtime_mode);

// Freshness of the advisor bridge as seen from the application folder.
Json collect_bridge_health(const fs::path& app_dir);

}  // namespace pelmora::ops
