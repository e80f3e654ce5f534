#pragma once
// Which copy of a runtime file the dashboard reads.
//
// The trading runtime (the pipeline daemon, another engine of the same
// installation) writes its logs, state and configuration under its own
// folders, which need not be the dashboard's. Every view finds its input
// here: the candidate copies of a file across the dashboard's own storage
// folders, the folders of the running engines of the dashboard's
// installation family and the installation folder, and the pick among them
// (the first readable one, or the freshest one). Nothing here writes a file
// and nothing raises: an error reads as "not readable", time 0.0, no
// candidate, or an empty map or text.
//
// Running engines come from the one process list of core, read at most
// once every 3 s. An engine is the executable `PelmoraEngine` (a process
// name or executable file name, lower-cased, of `pelmoraengine` or
// `pelmoraengine.exe`); its roots are its working folder and its
// executable's folder. The dashboard's own process is one of them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::core {
class Blackboard;
}

namespace pelmora::dashboard {

namespace fs = std::filesystem;

// The folders fixed when the dashboard starts.
struct RuntimeFolders {
  fs::path app_dir;     // APP_DIR, the application folder
  fs::path logs_dir;    // LOGS_DIR, DATA_DIR, CONFIG_DIR: the storage root's folders
  fs::path data_dir;
  fs::path config_dir;
  fs::path repo_root;   // REPO_ROOT (= RELEASE_ROOT): the executable's folder when
                        // installed, the source tree in a development run
};

// Worked out on first use from core's folder functions.
RuntimeFolders runtime_folders();
// Test seam: fixes the folders (absent: work them out again) and empties
// every cache of this module.
void set_runtime_folders(std::optional<RuntimeFolders> folders);
// Counts the times the folders were fixed or worked out anew: what was
// located from older folders is located again.
unsigned long long runtime_folders_generation();
// APP_DIR and REPO_ROOT resolve to the same folder.
bool is_source_run();

// ---- checks and pickers ----
bool _is_readable_file(const fs::path& path);
bool _is_readable_dir(const fs::path& path);
// Newest modification time of the folder's `*.jsonl` files; 0.0 when none.
double _latest_mtime_in_dir(const fs::path& path);
// Fully resolved absolute path text; the path as given when that fails.
std::string _path_identity(const fs::path& path);
// Later repeats of an identity dropped, first places kept.
std::vector<fs::path> _dedupe_paths(const std::vector<fs::path>& paths);
std::optional<fs::path> _resolve_existing_file(const std::vector<fs::path>& paths);
// Newest modification time wins; then the larger file; then the path text
// that sorts later. A later path replaces the winner only when strictly
// greater.
std::optional<fs::path> _resolve_freshest_existing_file(const std::vector<fs::path>& paths);
double _file_mtime_ts(const fs::path& path);

// ---- roots and families ----
fs::path _normalize_runtime_log_root(const fs::path& root);
std::optional<fs::path> _managed_storage_root_for_runtime_root(const fs::path& root);

struct FamilyToken {
  std::string kind;      // "managed_storage" or "runtime_root"
  std::string identity;  // _path_identity of the storage root or the root
  bool operator==(const FamilyToken&) const = default;
};
FamilyToken _runtime_family_token(const fs::path& root);
FamilyToken _current_runtime_family_token();

// Normalised roots of every running engine, cached for 3 s. Only the first
// read of an empty cache walks the processes on the calling thread; past the
// 3 s one background thread (`gui-roots-refresh`) walks them again while the
// kept list answers, so a caller never waits for the walk once a list exists.
std::vector<fs::path> _active_trader_runtime_roots();
// The roots of the dashboard's own family; every root in a source run when
// none is of the family; none otherwise.
std::vector<fs::path> _active_trader_runtime_roots_for_gui();

// ---- candidates and resolution ----
enum class ArtifactScope { logs, data, config };

std::vector<fs::path> _runtime_scope_candidates(ArtifactScope scope, const fs::path& rel);
std::optional<fs::path> _resolve_runtime_artifact(ArtifactScope scope, const fs::path& rel);
std::vector<fs::path> _runtime_root_candidates(const fs::path& rel);
std::optional<fs::path> _resolve_runtime_root_artifact(const fs::path& rel);
std::vector<fs::path> _managed_release_log_candidates(const std::string& name);
// The `logs` scope candidates of a name, memoised for 3 s (128 names).
std::vector<fs::path> _active_trader_workspace_log_candidates(const std::string& name);
std::vector<fs::path> _runtime_log_candidates(const std::string& name);

// ---- readers ----
// The file's JSON object; an empty map for anything else (a byte-order mark
// included).
Json _read_json_file(const fs::path& path);
std::pair<std::optional<fs::path>, Json> _read_json_from_candidates(const std::vector<fs::path>& paths);
std::pair<std::optional<fs::path>, std::string> _read_text_from_candidates(const std::vector<fs::path>& paths);
fs::path _runtime_execution_state_file();
Json _runtime_execution_state_payload();
fs::path _runtime_open_guard_file();
Json _runtime_open_guard_payload();

// ---- trader state ----
// A copy of the trader state, possibly stale or empty: at most one loader
// thread (`gui-state-loader`) runs, and a caller waits for it at most
// `timeout_sec`.
Json _safe_load_state(double timeout_sec = 0.25, double max_stale_sec = 3.0);
// Test seam: what the loader calls (empty: the position book's load_state).
using TraderStateLoader = std::function<Json()>;
void set_trader_state_loader(TraderStateLoader loader);

struct DerivedState {
  Json state;           // the trader state with the open guard's keys written over it
  Json guard;           // the runtime open guard (an empty map when absent)
  bool guard_present = false;
};
DerivedState _runtime_derived_state(double timeout_sec = 0.8);

// ---- freshness for the log views ----
double _runtime_activity_anchor_ts();
std::optional<double> _entry_event_ts(const Json& entry);
bool _is_event_fresh(std::optional<double> entry_ts, double anchor_ts, double max_age_sec);

// The process-wide blackboard; null when it cannot be loaded.
core::Blackboard* _load_global_blackboard();

}  // namespace pelmora::dashboard
