#pragma once
// Fast checks of the live state files under the application folder (the
// argument, else CASKELT_APP_DIR when not empty, else the configured folder):
// no signal stuck in CREATED, a sane account while a position is open, the
// trader state agreeing with the position lifecycle, the macro binding
// agreeing with the allowed side, a bounded close-report dedupe list. Reads
// only. Result keys in order: ok, total_checks (6), passed, failed, skipped,
// checks, failures.

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

Json run_smoke_check(const fs::path& app_dir = {});

Json check_no_hold_created(const fs::path& app_dir);
Json check_no_stale_created(const fs::path& app_dir);
Json check_balance_integrity(const fs::path& app_dir);
Json check_lifecycle_consistency(const fs::path& app_dir);
Json check_binding_allowed_side(const fs::path& app_dir);
Json check_dedupe_not_overflowing(const fs::path& app_dir);

// The `smoke_check` tool: prints the result (two-space JSON), 0 when ok, else 1.
int smoke_check_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::ops
