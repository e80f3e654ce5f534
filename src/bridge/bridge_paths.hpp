#pragma once
// Where the expert advisor's bridge folder lies.
//
// The terminal's common files folder ("terminal files folder") holds
// `pelmora/bridge`, whose `to_ea` receives our requests and whose `from_ea`
// carries the advisor's answers. Several readers find that folder their own
// way; the functions here are the shared forms.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::bridge {

namespace fs = std::filesystem;

// The terminal files folder as the settings layer names it (`get_mt5_dir`).
// It need not exist.
fs::path mt5_files_dir();

// The bridge folder inside a terminal files folder.
fs::path bridge_root_of(const fs::path& files_dir);

struct BridgeLayout {
  fs::path root;         // the terminal files folder
  fs::path bridge_root;  // <root>/pelmora/bridge
  fs::path from_ea;
  fs::path to_ea;
};

// The layout under `mt5_files_dir()`; creates nothing and knows no
// environment override. The project root is not used.
BridgeLayout resolve_bridge_layout(const fs::path& project_root = {});

// `EA_BRIDGE_FILES_DIR` (trimmed, `~` expanded) when it names an existing
// folder; else the terminal files folder when the settings lookup gives one.
std::optional<fs::path> resolve_mt5_base();

// Candidate terminal files folders, in order, duplicates (same resolved
// path) dropped: the base of resolve_mt5_base() when it exists; then, on
// macOS only, the terminal's Wine prefixes.
std::vector<fs::path> candidate_files_dirs();

// The terminal files folder the order path and the live source use:
// `EA_BRIDGE_FILES_DIR` when it exists; else the candidate whose
// `pelmora/bridge/market_snapshot.json` is newest; else the first candidate
// with a `pelmora/bridge` folder; else the first existing candidate.
std::optional<fs::path> wine_mql5_files_dir();

struct EaBridgePaths {
  fs::path root;  // the bridge root
  fs::path to_ea;
  fs::path from_ea;
  fs::path archive;
};

// The order path's folders, created (a creation failure throws
// fs::filesystem_error). With a terminal files folder F: F itself when it
// holds `to_ea` or `from_ea` (EA_BRIDGE_FILES_DIR may name the bridge folder),
// else F/pelmora/bridge; archive `<project root>/data/bridge/archive`.
// Without one: `<project root>/data/bridge` with its three sub-folders.
EaBridgePaths ea_bridge_paths(const fs::path& project_root);

// Fixed path constants, evaluated once on first use.
struct BridgeConstants {
  fs::path MT5_FILES;
  fs::path APP_DIR;
  fs::path DATA_DIR;
  fs::path LOGS_DIR;
  fs::path BRIDGE_TO_EA;
  fs::path BRIDGE_FROM_EA;
  fs::path ARCHIVE_DIR;
  fs::path STATE_FILE;
  fs::path DB_PATH;
  fs::path EXECUTION_STATE_FILE;
  fs::path DECISION_LINK_FILE;
  fs::path REVIEW_DIR;
  fs::path AGENT_DIR;
  fs::path TRAILING_TELEMETRY_FILE;
};
const BridgeConstants& bridge_constants();
// Evaluates the constants again (tests that move the folders).
void reload_bridge_constants();

}  // namespace pelmora::bridge
