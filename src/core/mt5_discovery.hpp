#pragma once
// Finding the MetaTrader 5 files folder that the expert advisor and the engine
// share (the one holding `pelmora/bridge`), and the outside agent gateway's
// configuration folder.
//
// `get_mt5_dir` tries, in order: `EA_BRIDGE_FILES_DIR`, the user's
// `mt5_data_dir` of app_config.json,
// the path cache, on macOS the terminal's Wine prefix, on Windows the broad
// scan `_scan_windows_mt5_dirs`, the remembered user/cache folder, and finally
// `<parent of the application folder>/bridge/Files`. A folder holding live
// bridge files ends the lookup at once. Automatic finds go to the path cache,
// never to app_config.json. Nothing here ever fails.
//
// What this machine lacks is reached through `DiscoveryHooks`: the Windows
// registry (an interface whose default has no keys), the process list (read
// from /proc by default), the root under which Windows drives are mounted off
// Windows (`/mnt`), and the root of a drive letter (`C:/`). The platform rules
// follow `current_platform()` (app_paths.hpp), so tests force Windows or macOS.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

enum class RegistryHive { local_machine, current_user };

// Read access to the Windows registry (64-bit view).
class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // Names of the subkeys of `key`, in index order; absent when the key cannot
  // be opened.
  virtual std::optional<std::vector<std::string>> subkeys(RegistryHive hive, const std::string& key) = 0;
  // The text value `name` of `key`; absent when missing or not text.
  virtual std::optional<std::string> text_value(RegistryHive hive, const std::string& key,
                                                const std::string& name) = 0;
};

// The registry of a machine without one: every key is missing.
class NoRegistry : public RegistryReader {
 public:
  std::optional<std::vector<std::string>> subkeys(RegistryHive, const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::string> text_value(RegistryHive, const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

struct ProcessEntry {
  std::string name;     // the process name (e.g. "terminal64.exe")
  fs::path executable;  // full path of its executable (may be empty)
};

// The running processes' names and executables: a view of the one process
// list (core/process_list.hpp).
std::vector<ProcessEntry> list_processes();

struct DiscoveryHooks {
  std::shared_ptr<RegistryReader> registry = std::make_shared<NoRegistry>();
  std::function<std::vector<ProcessEntry>()> processes = list_processes;
  // Windows drives seen from another system: `<mount_root>/c`, `/d`, `/e`.
  fs::path mount_root = "/mnt";
  // Bounds of the search of one mounted drive: folders deeper than this many
  // levels below the drive are not entered (a terminal's common files folder
  // lies about eight levels down), and the search of a drive gives up once
  // this many seconds of the engine's clock have passed.
  int mount_search_max_depth = 12;
  double mount_search_seconds = 10.0;
  // The root folder of a drive letter ('A'..'H'), default "<L>:/".
  std::function<fs::path(char)> drive_root = [](char letter) { return fs::path(std::string(1, letter) + ":/"); };
};

// Test seam: replaces the hooks (absent restores the defaults).
void set_discovery_hooks(std::optional<DiscoveryHooks> hooks);

// `EA_BRIDGE_FILES_DIR` (trimmed, a leading `~` expanded) when it names an
// existing folder: a terminal files folder, or the bridge folder itself.
std::optional<fs::path> bridge_files_override();

// The terminal files folder that every reader and writer of the advisor's
// files uses: the `EA_BRIDGE_FILES_DIR` folder when it exists (the files
// folder above it when it names `<files>/pelmora/bridge` itself), else the
// discovered common files folder (it need not exist when every lookup
// failed).
fs::path get_mt5_dir();

// The bridge folder of that files folder, `<files>/pelmora/bridge`, or the
// `EA_BRIDGE_FILES_DIR` folder itself when it holds `to_ea` or `from_ea`.
// Every path to the advisor's exchange files starts here.
fs::path terminal_bridge_dir();

// Both folders above as `EA_BRIDGE_FILES_DIR` gives them, worked out with one
// look at each folder; absent without that override.
struct OverrideBridgeFolders {
  fs::path files_dir;   // as get_mt5_dir gives it
  fs::path bridge_dir;  // as terminal_bridge_dir gives it
};
std::optional<OverrideBridgeFolders> override_bridge_folders();

// Every terminal files folder on the computer: a map with "Common/Files" (the
// chosen folder, when one was found), "instances" (always, possibly empty) and
// "bridge_dir" (the first `.../pelmora/bridge`, when found).
Json _scan_windows_mt5_dirs();

// True when the folder holds `pelmora/bridge/[from_ea/]terminal_status.json`
// or `.../market_snapshot.json`; false on any failure.
bool _has_live_mt5_bridge_data(const fs::path& folder);

// The agent gateway's configuration folder: `llm_config_dir` of the settings,
// then of the path cache, then `~/.openclaw` (cached when it exists; returned
// anyway, never created).
fs::path get_llm_config_dir();

}  // namespace pelmora::core
