/*
 * Locates the terminal files folder and derives the bridge's folders and files from it. The fixed
 * layout and the constants start directly from mt5_files_dir. The order path takes a longer road:
 * candidate_files_dirs gathers possible folders, wine_mql5_files_dir picks one by its snapshot,
 * and ea_bridge_paths turns the choice into folders on disk, the one place here that creates them.
 * The constants are shared state behind a mutex, filled on first use and replaced by
 * reload_bridge_constants.
 */
#include "bridge/bridge_paths.hpp"

#include <mutex>
#include <set>

#include "core/app_paths.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "core/mt5_discovery.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace pelmora::bridge {

namespace {

// The error_code form answers false for a missing or unreadable path instead of throwing, so
// callers can probe guesses freely.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}


// Used only as a comparison key. weakly_canonical accepts a path whose tail does not exist; if
// resolving fails, the path is compared as it was given.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p : r;
}



#ifdef __APPLE__
// Tries the usual places in each prefix first, then walks the whole prefix. Without USER the
// second place equals the first; candidate_files_dirs drops such repeats.
std::vector<fs::path> wine_candidates() {
  std::vector<fs::path> out;
  fs::path home = base::home_dir();
  std::string user = base::get_env_nonblank("USER").value_or("user");
  for (const char* prefix_rel : {"Library/Application Support/net.metaquotes.wine.metatrader5",
                                 "Library/Application Support/net.metaquotes.wine.metatrader5-beta", ".wine"}) {
    fs::path prefix = home / prefix_rel;
    if (!is_dir(prefix)) continue;
    for (const fs::path& c :
         {prefix / "drive_c/users/user/AppData/Roaming/MetaQuotes/Terminal/Common/Files",
          prefix / "drive_c/users" / user / "AppData/Roaming/MetaQuotes/Terminal/Common/Files",
          prefix / "drive_c/Program Files/MetaTrader 5/MQL5/Files"})
      if (is_dir(c)) out.push_back(c);
    // **/MetaQuotes/Terminal/*/Common/Files
    std::error_code ec;
    std::vector<fs::path> found;
    // Stepping with an error code ends the walk at the first failure without throwing, and the
    // folders found up to then are kept.
    for (fs::recursive_directory_iterator it(prefix, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.filename() != "Files" || p.parent_path().filename() != "Common") continue;
      // Three steps up from Files must reach Terminal, so Terminal/ABC/Common/Files matches, while
      // Terminal/Common/Files ends at MetaQuotes and is left to the fixed list above.
      fs::path term = p.parent_path().parent_path().parent_path();
      if (term.filename() == "Terminal" && term.parent_path().filename() == "MetaQuotes" && is_dir(p))
        found.push_back(p);
    }
    // Directory walks have no guaranteed order; sorting keeps the choice among equal candidates
    // the same from run to run.
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}
#endif

// Guards both the constants and their ready flag.
std::mutex g_const_mu;
BridgeConstants g_constants;
bool g_constants_ready = false;

// Takes no lock itself; both callers hold g_const_mu while they store the result.
BridgeConstants compute_constants() {
  BridgeConstants c;
  c.MT5_FILES = mt5_files_dir();
  c.APP_DIR = core::get_app_dir();
  c.DATA_DIR = core::get_storage_root() / "data";
  c.LOGS_DIR = core::get_storage_root() / "logs";
  c.BRIDGE_TO_EA = c.MT5_FILES / "pelmora" / "bridge" / "to_ea";
  c.BRIDGE_FROM_EA = c.MT5_FILES / "pelmora" / "bridge" / "from_ea";
  c.ARCHIVE_DIR = c.DATA_DIR / "bridge" / "archive";
  c.STATE_FILE = c.DATA_DIR / "bridge" / "state" / "agent_state.json";
  c.DB_PATH = c.DATA_DIR / "bridge" / "state" / "agent_state.db";
  c.EXECUTION_STATE_FILE = c.DATA_DIR / "execution_state.json";
  c.DECISION_LINK_FILE = c.LOGS_DIR / "decision_signal_links.ndjson";
  c.REVIEW_DIR = c.LOGS_DIR / "review_pending";
  c.AGENT_DIR = c.LOGS_DIR / "agent_decisions";
  c.TRAILING_TELEMETRY_FILE = c.LOGS_DIR / "trailing_telemetry_latest.json";
  return c;
}

}  // namespace

fs::path mt5_files_dir() { return core::get_mt5_dir(); }

fs::path bridge_root_of(const fs::path& files_dir) { return files_dir / "pelmora" / "bridge"; }

BridgeLayout resolve_bridge_layout(const fs::path&) {
  BridgeLayout l;
  l.root = mt5_files_dir();
  l.bridge_root = bridge_root_of(l.root);
  l.from_ea = l.bridge_root / "from_ea";
  l.to_ea = l.bridge_root / "to_ea";
  return l;
}

std::optional<fs::path> resolve_mt5_base() {
  // The terminal folder already follows EA_BRIDGE_FILES_DIR.
  try {
    fs::path p = mt5_files_dir();
    if (!p.empty()) return p;
  } catch (const std::exception& e) {
    // No base folder: the order path falls back to the application's bridge folder.
    base::log_warning_once(std::string("[bridge_paths] terminal files folder unavailable: ") + e.what());
  }
  return std::nullopt;
}

std::vector<fs::path> candidate_files_dirs() {
  std::vector<fs::path> raw;
  // resolve_mt5_base does not check that the folder exists, so it is checked here.
  if (auto base = resolve_mt5_base(); base && is_dir(*base)) raw.push_back(*base);
#ifdef __APPLE__
  for (auto& c : wine_candidates()) raw.push_back(c);
#endif
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& c : raw) {
    // The resolved path decides what is a duplicate, but the first spelling is kept: a link and
    // its target yield one entry, whichever came first.
    if (seen.insert(resolved(c).string()).second) out.push_back(c);
  }
  return out;
}

std::optional<fs::path> wine_mql5_files_dir() {
  if (core::bridge_files_override()) return core::get_mt5_dir();
  auto candidates = candidate_files_dirs();
  if (candidates.empty()) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  for (const auto& c : candidates) {
    std::error_code ec;
    // A candidate without a readable snapshot drops out of this round only; the fallbacks below
    // still consider it.
    auto t = fs::last_write_time(bridge_root_of(c) / "market_snapshot.json", ec);
    if (ec) continue;
    // The strict comparison lets the earlier candidate win when two snapshots have the same time.
    if (!best || t > best_time) {
      best = c;
      best_time = t;
    }
  }
  if (best) return best;
  for (const auto& c : candidates)
    if (is_dir(bridge_root_of(c))) return c;
  for (const auto& c : candidates)
    if (path_exists(c)) return c;
  return std::nullopt;
}

EaBridgePaths ea_bridge_paths(const fs::path& project_root) {
  EaBridgePaths p;
  if (auto files = wine_mql5_files_dir()) {
    // One of the two sub-folders is enough to take the folder itself as the bridge root; the other
    // is created below.
    p.root = (path_exists(*files / "to_ea") || path_exists(*files / "from_ea")) ? *files : bridge_root_of(*files);
    p.to_ea = p.root / "to_ea";
    p.from_ea = p.root / "from_ea";
    p.archive = project_root / "data" / "bridge" / "archive";
  } else {
    p.root = project_root / "data" / "bridge";
    p.to_ea = p.root / "to_ea";
    p.from_ea = p.root / "from_ea";
    p.archive = p.root / "archive";
  }
  fs::create_directories(p.to_ea);
  fs::create_directories(p.from_ea);
  fs::create_directories(p.archive);
  return p;
}

const BridgeConstants& bridge_constants() {
  std::lock_guard lk(g_const_mu);
  if (!g_constants_ready) {
    g_constants = compute_constants();
    g_constants_ready = true;
  }
  return g_constants;
}

// Assigns into the same object, so references handed out by bridge_constants show the new values
// afterwards.
void reload_bridge_constants() {
  std::lock_guard lk(g_const_mu);
  g_constants = compute_constants();
  g_constants_ready = true;
}

}  // namespace pelmora::bridge
