#pragma once
// Tenant workspaces: `tenants/<tenant_id>` under a root folder, each with its
// own risk rules, release gates, runtime state and audit journal. Without a
// tenant id the same files live at the root itself.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.hpp"
#include "base/json.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

// The workspace files copied from the root (or seeded from a template).
extern const std::vector<std::string> TENANT_FILES;

// Templates of a new workspace's files when the root has no copy.
Json min_release_gates_template();
Json min_runtime_state_template();

// Refuses (std::invalid_argument) a tenant id that is not one plain file
// name. Empty means "no tenant" and passes.
void check_tenant_id(std::string_view tenant_id);

// Creates the missing files of `<root>/tenants/<tenant_id>` and returns that
// folder; an empty id names the root itself and creates nothing.
fs::path ensure_tenant_workspace(const fs::path& project_root, std::string_view tenant_id);

// {risk, release, runtime, audit}; with a tenant id the workspace is ensured first.
std::map<std::string, fs::path> tenant_paths(const fs::path& project_root, std::string_view tenant_id);

// The tenant's `ops/runtime_state.json` (tenant_paths' "runtime"), the
// workspace ensured first as there; the cycle names it several times, so
// only that one path is made.
fs::path runtime_state_path(const fs::path& project_root, std::string_view tenant_id);

// The tenant's runtime state; an empty map when missing or not a JSON object.
Json load_runtime_state(const fs::path& project_root, std::string_view tenant_id);

// What one locked update of the runtime state did.
struct RuntimeStateUpdate {
  Json state = Json::object();  // the state as saved (or as it would have been)
  bool was_damaged = false;     // the file was there but not a JSON object
  std::optional<fs::path> moved_aside;  // where the damaged file went
  bool saved = false;           // false when the replacement failed
};

// The one writer of a tenant's runtime state. Under an exclusive lock on
// `runtime_state.json.lock` beside the file it reads the state again, hands
// it to `mutate` and replaces the file through the atomic writer, so keys
// another process changed since the caller last read the file (an operator's
// `kill_switch`, say) survive; each writer changes only its own keys. A
// damaged file is first moved aside as `runtime_state.corrupt.<epoch>.json`
// and `mutate` starts from an empty object with `damaged` true; a missing
// file starts from an empty object with `damaged` false. `mutate` returning
// false saves nothing.
//
// `durability` view marks the cycle's own rewrite of its published keys: the
// file is then replaced without a sync, unless the state holds a safety
// control (a kill switch that is on, incident controls, pending automatic
// actions), which must survive a power loss and is always synced.
RuntimeStateUpdate update_runtime_state(const fs::path& project_root, std::string_view tenant_id,
                                        const std::function<bool(Json& state, bool damaged)>& mutate,
                                        base::Durability durability = base::Durability::synced);

// True when the runtime state holds a control that must survive a power
// loss: `kill_switch` set to anything but false, 0, "" or null; a non-empty
// `incident_controls`; a non-empty `pending_auto_actions`.
bool runtime_state_holds_controls(const Json& state);

// Folder names under `<root>/tenants`, sorted; empty when that folder is missing.
std::vector<std::string> list_tenants(const fs::path& project_root);

fs::path get_audit_path(const fs::path& project_root, std::string_view tenant_id);

}  // namespace pelmora::core
