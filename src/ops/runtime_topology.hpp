#pragma once
// Two read-only inspections before the live runtime starts:
//  - inspect_runtime_processes: the engine's own runtime processes in the
//    process list (core/process_list.hpp), with duplicates, orphans and
//    processes started from different code roots as issues;
//  - inspect_runtime_config: the storage folders and whether every
//    parameter the live runtime needs set explicitly comes from a real
//    configuration source rather than a default.
//
// A runtime process is one whose first command-line part contains `pelmora`
// (the engine executable). It is a `pipeline_live_trade` process when its
// parts hold `--daemon-pipeline`, or name the `pipeline.tool` with
// `--runtime-intent live_trade`. The kinds `gui_backend` and `gold_trader` are
// reported (always with count 0) for the readers that expect all three.
//
// Issue records: {level ERROR|WARNING, code, message, extras...}, extras only
// when not null and not empty.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

// The kind of a runtime process from its command-line parts; absent for any
// other process.
std::optional<std::string> classify_runtime_process(const std::vector<std::string>& parts);

// {level, code, message, extras...} with empty extras left out.
Json build_issue(const std::string& level, const std::string& code, const std::string& message,
                 const Json& extras = Json::object());

// The topology report: {status, project_root, process_counts, processes,
// code_roots, issues, message}. `current_pid` is left out of the scan. An
// unreadable process list gives status ERROR with the issue
// `process_list_unavailable`.
Json inspect_runtime_processes(const fs::path& project_root, std::optional<pid_t> current_pid = std::nullopt);

// The configuration report: {status, project_root, app_dir, config_dir,
// data_dir, logs_dir, running_from_project_root, required_params, issues,
// message}.
Json inspect_runtime_config(const fs::path& project_root);

}  // namespace pelmora::ops
