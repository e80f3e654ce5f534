#pragma once
// The bottom bar's actions: the emergency block (panic) run as a background
// job, the diagnostic bundle export and its download, and the named actions
// of `POST /api/action/{action_type}`.
//
// Downloads serve only a `.zip` whose name is a plain file name, lying
// directly in `diagnostics` of the data folder as a regular file (not a
// link); anything else is 400 "Invalid archive path", a missing archive 404.

#include <filesystem>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

struct ActionHooks {
  // The emergency close and block: {success, message, ...}.
  std::function<Json()> panic;
  // Restarts the terminal; whether one runs afterwards.
  std::function<bool()> restart_terminal;
  // Writes a diagnostic bundle (note, label) and answers its record
  // ({archive_path, archive_name, ...}); throws when it cannot.
  std::function<Json(const std::string& note, const std::string& label)> create_bundle;
  // The folder the archives lie in.
  std::function<fs::path()> diagnostics_dir;
};
ActionHooks default_action_hooks();

// The panic job's state copy: {status, message, updated_at, result}.
Json panic_action_state();

void mount_action_routes(Router& router, ActionHooks hooks = default_action_hooks());

}  // namespace pelmora::dashboard
