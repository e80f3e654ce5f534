/*
 * Locates the newest or first readable copy of a runtime file and reads it for the dashboard's
 * views. A lookup goes from the folder set, through the roots of running engines and their storage
 * folders, to a deduplicated candidate list, then to a picker and a reader that turns failures
 * into empty results. Three caches shared by all threads sit behind this path, each with its own
 * lock: engine roots, log candidate lists and the trader state. Slow work on the first and last
 * can run on a background thread while callers get the kept value. Replacing the folder set must
 * be followed by emptying the caches, since their contents were derived from the old folders.
 */
#include "dashboard/status/runtime_artifacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/blackboard.hpp"
#include "core/process_list.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::dashboard {

namespace {

constexpr double kRootCacheSeconds = 3.0;
constexpr double kLogMemoSeconds = 3.0;
constexpr std::size_t kLogMemoMaxKeys = 128;  // _ACTIVE_TRADER_LOG_CACHE_MAX_KEYS

// A development tree is recognised by the dashboard's own sources in it.
const fs::path kDashboardSourceMarker = fs::path("src") / "dashboard";

// Guards both the folder set and the fixed flag, which have to change together.
std::mutex g_folders_mu;
std::optional<RuntimeFolders> g_folders;
bool g_folders_fixed = false;  // set by a test through set_runtime_folders

// The repository root is the one folder that depends on the kind of run: the executable's folder
// for an installed build, the source folder otherwise. is_source_run later compares it with the
// application folder.
RuntimeFolders detect_folders() {
  RuntimeFolders f;
  f.app_dir = core::get_app_dir();
  f.logs_dir = core::get_logs_dir();
  f.data_dir = core::get_data_dir();
  f.config_dir = core::get_config_dir();
  f.repo_root = core::is_installed_build() ? core::executable_dir() : core::run_environment().source_dir;
  return f;
}

// The running-engine cache and the log memo. A lock keeps the containers
// themselves sound. Once filled, the running engines are read again only by
// one background thread at a time (walking every process of the machine
// takes long on a busy one); the list it replaces answers meanwhile.
constexpr std::string_view kRootRefreshThread = "gui-roots-refresh";
// `filled` is separate from `roots` because an empty list is a valid answer: a walk that found no
// engine must not count as a cache that was never read.
struct RootCache {
  std::mutex mu;
  bool filled = false;
  double ts = 0.0;
  std::vector<fs::path> roots;
  // Set under the lock by the reader that starts a refresh, and cleared by that refresh or by its
  // failed start, so two expired readers cannot both start one.
  bool refreshing = false;
  // Counts the emptyings: a refresh that began before one stores nothing.
  unsigned long long generation = 0;
};
RootCache& root_cache() {
  static RootCache* c = new RootCache();  // lives past static destruction: detached threads may use it
  return *c;
}

// `order` and `paths` hold the same names. The map sorts by name and so cannot tell which entry
// came first; the vector is there for the eviction.
struct LogMemo {
  std::mutex mu;
  double ts = 0.0;
  std::vector<std::string> order;  // first-insertion order
  std::map<std::string, std::vector<fs::path>> paths;
};
LogMemo& log_memo() {
  static LogMemo* m = new LogMemo();
  return *m;
}

// The trader-state cache: its value, the time it was stored and the loader
// in flight (a shared completion record the waiters block on).
struct LoadRun {
  // A lock of its own lets callers wait for the load without holding the cache lock, which the
  // loader needs to store its result.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};
// An empty `value` means nothing usable is stored, whatever `ts` says. `inflight` is set while a
// load runs, and later callers join that load instead of starting another.
struct StateCache {
  std::mutex mu;
  double ts = 0.0;
  Json value = Json::object();
  std::shared_ptr<LoadRun> inflight;
  TraderStateLoader loader;
};
StateCache& state_cache() {
  static StateCache* c = new StateCache();
  return *c;
}

// The three locks are taken one after another, not nested, so this adds no lock order to respect.
// The state loader set by a test is kept.
void clear_caches() {
  {
    auto& c = root_cache();
    std::lock_guard lk(c.mu);
    c.filled = false;
    c.roots.clear();
    c.refreshing = false;
    // A process walk still running from before this point carries the old number, so store_roots
    // drops its result instead of filling the emptied cache with old roots.
    ++c.generation;
  }
  {
    auto& m = log_memo();
    std::lock_guard lk(m.mu);
    m.order.clear();
    m.paths.clear();
    m.ts = 0.0;
  }
  {
    auto& s = state_cache();
    std::lock_guard lk(s.mu);
    s.ts = 0.0;
    s.value = Json::object();
  }
}

// Falls back in steps: the path as given if it cannot be made absolute, the absolute path if links
// cannot be resolved, else the resolved one. The weak form is needed because candidates often name
// files that do not exist, and those still need a comparable identity.
fs::path resolved_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs : r;
}

// An error, such as a parent folder that may not be searched, reads as "does not exist" instead of
// throwing.
bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string scope_dir_name(ArtifactScope scope) {
  switch (scope) {
    case ArtifactScope::logs: return "logs";
    case ArtifactScope::data: return "data";
    case ArtifactScope::config: return "config";
  }
  // Reached only by a value outside the enumerators; logs is the default here and in
  // own_scope_dir, so the two stay in step.
  return "logs";
}

// The dashboard's own folders are taken as core reports them, not built from the application
// folder and scope_dir_name, because storage may lie elsewhere.
fs::path own_scope_dir(const RuntimeFolders& f, ArtifactScope scope) {
  switch (scope) {
    case ArtifactScope::logs: return f.logs_dir;
    case ArtifactScope::data: return f.data_dir;
    case ArtifactScope::config: return f.config_dir;
  }
  return f.logs_dir;
}

}  // namespace

// Returns a copy, so callers can use the folders without the lock while another thread replaces
// them.
RuntimeFolders runtime_folders() {
  std::lock_guard lk(g_folders_mu);
  // Worked out again when the application folder changes (core caches it
  // once per process; only tests move it).
  if (g_folders && !g_folders_fixed) {
    try {
      // A reset here makes the block below detect the folders again within the same call.
      if (core::get_app_dir() != g_folders->app_dir) g_folders.reset();
    } catch (...) {
      // The folder cannot be worked out now: the last one stands.
    }
  }
  if (!g_folders) {
    try {
      g_folders = detect_folders();
    } catch (...) {
      // A folder that cannot be created leaves the views with the paths as
      // named; each read then finds nothing there.
      RuntimeFolders f;
      // This set is kept like a detected one and is replaced once core reports a different
      // application folder. As both roots are equal in it, is_source_run answers true.
      f.app_dir = fs::current_path();
      f.logs_dir = f.app_dir / "logs";
      f.data_dir = f.app_dir / "data";
      f.config_dir = f.app_dir / "config";
      f.repo_root = f.app_dir;
      g_folders = f;
    }
  }
  return *g_folders;
}

namespace {
// Atomic because it is read and raised without holding g_folders_mu.
std::atomic<unsigned long long> g_folders_generation{0};
}  // namespace

// The new folders are in place before the caches are emptied; in the other order a reader could
// refill a cache from the old folders in between. With no argument the fixed flag drops, and the
// next runtime_folders call detects again.
void set_runtime_folders(std::optional<RuntimeFolders> folders) {
  {
    std::lock_guard lk(g_folders_mu);
    g_folders = std::move(folders);
    g_folders_fixed = g_folders.has_value();
  }
  ++g_folders_generation;
  clear_caches();
}

unsigned long long runtime_folders_generation() { return g_folders_generation.load(); }

bool is_source_run() {
  const RuntimeFolders f = runtime_folders();
  // Compares identities instead of raw paths, so a link or a relative spelling of the same folder
  // still counts as equal.
  return _path_identity(f.app_dir) == _path_identity(f.repo_root);
}

// ---- checks and pickers ----

bool _is_readable_file(const fs::path& path) {
  // Links are followed, so a link to a regular file passes, while a folder, pipe or device does
  // not. The answer holds only for this moment: the file can vanish before it is opened, which is
  // why the readers handle failure again.
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

bool _is_readable_dir(const fs::path& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Both rights are needed: read to list the names, and search to reach the entries behind them.
  return S_ISDIR(st.st_mode) && ::access(path.c_str(), R_OK | X_OK) == 0;
}

double _latest_mtime_in_dir(const fs::path& path) {
  double newest = 0.0;
  std::error_code ec;
  // Opening and stepping both report through `ec`, so a missing folder gives 0.0 and an error
  // halfway keeps the newest time seen so far. Subfolders are not entered.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".jsonl") continue;
    newest = std::max(newest, _file_mtime_ts(it->path()));
  }
  return newest;
}

std::string _path_identity(const fs::path& path) {
  try {
    return resolved_or_given(path).string();
  } catch (...) {
    return path.string();  // an identity never fails: the given text stands
  }
}

std::vector<fs::path> _dedupe_paths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  std::vector<std::string> seen;
  // Compares by identity but returns the path as given. For /a/logs/x followed by /a/./logs/x only
  // the first stays, in its original spelling. The linear search keeps the order and suits the
  // short lists built here.
  for (const auto& p : paths) {
    std::string id = _path_identity(p);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(std::move(id));
    out.push_back(p);
  }
  return out;
}

// The order of the list decides here and times are ignored, so callers put the preferred copy
// first.
std::optional<fs::path> _resolve_existing_file(const std::vector<fs::path>& paths) {
  for (const auto& p : paths)
    if (_is_readable_file(p)) return p;
  return std::nullopt;
}

std::optional<fs::path> _resolve_freshest_existing_file(const std::vector<fs::path>& paths) {
  std::optional<fs::path> winner;
  // Tuples compare from left to right, so size matters only on equal times and the path text only
  // when both are equal. Times 100.0 and 100.0 with sizes 10 and 20 pick the second file.
  std::tuple<double, long long, std::string> best;
  for (const auto& p : _dedupe_paths(paths)) {
    if (!_is_readable_file(p)) continue;
    // Stands if the file disappears between the check above and the stat below: with time 0.0 and
    // size 0 it loses to a copy with a real time.
    std::tuple<double, long long, std::string> key{0.0, 0, p.string()};
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0)
      key = {static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
             static_cast<long long>(st.st_size), p.string()};
    if (!winner || key > best) {
      winner = p;
      best = std::move(key);
    }
  }
  return winner;
}

double _file_mtime_ts(const fs::path& path) {
  if (path.empty()) return 0.0;
  // An unreadable time becomes 0.0, which sorts as oldest and which the freshness functions treat
  // as "no time known".
  return base::file_mtime_epoch(path).value_or(0.0);
}

// ---- roots and families ----

fs::path _normalize_runtime_log_root(const fs::path& root) {
  // An engine may have been started inside a subfolder or above the project. /x/src becomes /x
  // when /x/logs exists, and /x becomes /x/projects/pelmora when that folder holds logs. A src or
  // bridge folder whose parent shows none of the three signs goes on to the nested test and may be
  // returned itself.
  const fs::path resolved = resolved_or_given(root);
  const std::string name = resolved.filename().string();
  if (name == "src" || name == "bridge") {
    const fs::path parent = resolved.parent_path();
    if (exists_quiet(parent / "logs") || exists_quiet(parent / "config") ||
        exists_quiet(parent / kDashboardSourceMarker))
      return parent;
  }
  const fs::path nested = resolved / "projects" / "pelmora";
  if (exists_quiet(nested / "logs") || exists_quiet(nested / kDashboardSourceMarker)) return nested;
  return resolved;
}

std::optional<fs::path> _managed_storage_root_for_runtime_root(const fs::path& root) {
  // Normalised here too, so callers may pass a raw folder or an already normalised root.
  const fs::path norm = _normalize_runtime_log_root(root);
  try {
    if (auto appdata = base::get_env_nonblank("APPDATA")) {
      const fs::path storage = fs::path(*appdata) / "Pelmora";
      // Both signs are required: an engine executable in the root and an existing logs folder in
      // the storage. The variable alone would assign each root to the same storage, a development
      // tree included.
      if ((exists_quiet(norm / "PelmoraEngine.exe") || exists_quiet(norm / "PelmoraEngine")) &&
          exists_quiet(storage / "logs"))
        return storage;
    }
  } catch (...) {
    // Errors of this test are ignored: the walk below decides.
  }
  if (auto managed = core::managed_release_root(norm)) return managed;
  return std::nullopt;
}

// Two release folders that lead to the same storage root get equal tokens, so an engine running
// from one release still belongs to the family of a dashboard running from another. `kind` keeps a
// storage root and a plain root apart even if their paths match.
FamilyToken _runtime_family_token(const fs::path& root) {
  const fs::path norm = _normalize_runtime_log_root(root);
  if (auto storage = _managed_storage_root_for_runtime_root(norm))
    return FamilyToken{"managed_storage", _path_identity(*storage)};
  return FamilyToken{"runtime_root", _path_identity(norm)};
}

FamilyToken _current_runtime_family_token() { return _runtime_family_token(runtime_folders().app_dir); }

namespace {

// The normalised roots of every engine the process list shows.
std::vector<fs::path> read_active_trader_runtime_roots() {
  std::vector<fs::path> roots;
  std::vector<std::string> seen;
  // Repeats are judged after normalising, so an engine whose working folder and executable folder
  // lead to the same root adds it once. Engines sharing a root also add it once.
  auto add = [&](const fs::path& candidate) {
    if (candidate.empty()) return;
    const fs::path norm = _normalize_runtime_log_root(candidate);
    const std::string id = _path_identity(norm);
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    roots.push_back(norm);
  };
  try {
    if (auto list = core::read_process_list()) {
      for (const auto& p : *list) {
        if (!p.is_engine()) continue;
        add(p.cwd);
        if (!p.executable.empty()) add(p.executable.parent_path());
        // Our development tree runs the same executable, so no script
        // argument names a further root.
      }
    }
  } catch (...) {
    // A failing process list ends the walk; the roots found so far stand.
  }
  return roots;
}

// Stores a walk that began in `generation`; a walk older than the last
// emptying stores nothing.
void store_roots(unsigned long long generation, std::vector<fs::path> roots) {
  auto& cache = root_cache();
  std::lock_guard lk(cache.mu);
  if (cache.generation != generation) return;
  cache.filled = true;
  // Stamped when the walk ends, so a slow walk does not use up part of the list's 3 s.
  cache.ts = base::monotonic();
  cache.roots = std::move(roots);
}

// The caller must already have set `refreshing` under the lock for this generation; each way out
// of here clears it again.
void start_roots_refresh(unsigned long long generation) {
  try {
    base::ThreadRegistry::instance().start(std::string(kRootRefreshThread), [generation](base::StopEvent&) {
      std::vector<fs::path> roots = read_active_trader_runtime_roots();
      // Stored before the flag is cleared. The other way round, a reader could see an expired list
      // with no refresh running and start a second walk.
      store_roots(generation, std::move(roots));
      auto& cache = root_cache();
      std::lock_guard lk(cache.mu);
      // After an emptying the flag belongs to the new generation, where another refresh may
      // already have set it, so an old walk leaves it alone.
      if (cache.generation == generation) cache.refreshing = false;
    });
  } catch (const std::exception& e) {
    // No thread now: the kept list answers and the next expired read tries again.
    base::log_warning_once(std::string("[status] running-engine refresh failed to start: ") + e.what());
    auto& cache = root_cache();
    std::lock_guard lk(cache.mu);
    // Without this the flag would stay set after a failed start and later reads would keep the old
    // list for good.
    if (cache.generation == generation) cache.refreshing = false;
  }
}

}  // namespace

std::vector<fs::path> _active_trader_runtime_roots() {
  auto& cache = root_cache();
  unsigned long long generation = 0;
  bool filled = false;
  bool start = false;
  std::vector<fs::path> kept;
  {
    std::lock_guard lk(cache.mu);
    // Read under the same lock as the list, so an emptying that happens after this point is
    // noticed when the walk is stored.
    generation = cache.generation;
    filled = cache.filled;
    if (filled) {
      kept = cache.roots;
      // A list 2.9 s old is returned as it is; at 3.0 s it is still returned, but this caller also
      // starts the refresh.
      start = base::monotonic() - cache.ts >= kRootCacheSeconds && !cache.refreshing;
      if (start) cache.refreshing = true;
    }
  }
  if (filled) {
    // Called after the lock is released, because a failed start takes the same non-recursive lock
    // to clear the flag.
    if (start) start_roots_refresh(generation);
    return kept;
  }
  // The first read of an empty cache walks the processes here: no list has
  // been seen that could answer meanwhile.
  std::vector<fs::path> roots = read_active_trader_runtime_roots();
  // The store is refused if the cache was emptied during the walk; this caller still gets the
  // roots it read.
  store_roots(generation, roots);
  return roots;
}

std::vector<fs::path> _active_trader_runtime_roots_for_gui() {
  const FamilyToken own = _current_runtime_family_token();
  const std::vector<fs::path> all = _active_trader_runtime_roots();
  std::vector<fs::path> kept;
  for (const auto& r : all)
    if (_runtime_family_token(r) == own) kept.push_back(r);
  if (!kept.empty()) return kept;
  // A development tree and an installed engine have different family tokens, so without this step
  // a source run would show nothing of an installed engine. An installed dashboard gets an empty
  // list instead of another installation's files.
  if (is_source_run()) return all;
  return {};
}

// ---- candidates and resolution ----

std::vector<fs::path> _runtime_scope_candidates(ArtifactScope scope, const fs::path& rel) {
  // `rel` must be a relative path: joining an absolute one with `/` discards the folder before it.
  // The dashboard's own copy comes first, which matters to callers that take the first readable
  // file and not to those that take the freshest.
  const RuntimeFolders f = runtime_folders();
  const std::string dir = scope_dir_name(scope);
  std::vector<fs::path> out{own_scope_dir(f, scope) / rel};
  for (const auto& root : _active_trader_runtime_roots_for_gui()) {
    out.push_back(_normalize_runtime_log_root(root) / dir / rel);
    // The root as given usually equals its normalised form above; the final deduplication then
    // drops this entry.
    out.push_back(root / dir / rel);
    if (auto storage = _managed_storage_root_for_runtime_root(root)) out.push_back(*storage / dir / rel);
  }
  // The repository's logs folder is searched in every kind of run, its data and config folders
  // only in a source run.
  if (scope == ArtifactScope::logs)
    out.push_back(f.repo_root / "logs" / rel);
  else if (is_source_run())
    out.push_back(f.repo_root / dir / rel);
  return _dedupe_paths(out);
}

std::optional<fs::path> _resolve_runtime_artifact(ArtifactScope scope, const fs::path& rel) {
  // The freshest copy wins, so a running engine's newer file is preferred to an older one in the
  // dashboard's own folder.
  return _resolve_freshest_existing_file(_runtime_scope_candidates(scope, rel));
}

std::vector<fs::path> _runtime_root_candidates(const fs::path& rel) {
  // No scope folder is inserted here, so `rel` names it itself where needed:
  // data/runtime_open_guard.json is looked up directly under each root.
  const RuntimeFolders f = runtime_folders();
  std::vector<fs::path> out{f.app_dir / rel};
  if (auto storage = _managed_storage_root_for_runtime_root(f.app_dir)) out.push_back(*storage / rel);
  for (const auto& root : _active_trader_runtime_roots_for_gui()) {
    out.push_back(root / rel);
    if (auto storage = _managed_storage_root_for_runtime_root(root)) out.push_back(*storage / rel);
  }
  out.push_back(f.repo_root / rel);
  return _dedupe_paths(out);
}

std::optional<fs::path> _resolve_runtime_root_artifact(const fs::path& rel) {
  return _resolve_freshest_existing_file(_runtime_root_candidates(rel));
}

std::vector<fs::path> _managed_release_log_candidates(const std::string& name) {
  const RuntimeFolders f = runtime_folders();
  std::vector<fs::path> release_dirs{f.app_dir / "managed_app" / "releases"};
  if (core::current_platform() == core::Platform::MacOS)
    release_dirs.push_back(fs::path(base::home_dir()) / "Library" / "Application Support" / "Caskelt" /
                           "managed_app" / "releases");
  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (const auto& dir : release_dirs) {
    if (!_is_readable_dir(dir)) continue;
    std::vector<std::pair<double, fs::path>> releases;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code, so one entry that cannot be examined is passed over without ending
      // the listing through `ec`.
      std::error_code dec;
      if (!it->is_directory(dec)) continue;
      releases.emplace_back(_file_mtime_ts(it->path()), it->path());
    }
    if (ec) continue;  // a release folder that cannot be listed is skipped
    // Newest release first; the stable sort keeps the listing order for equal times.
    std::stable_sort(releases.begin(), releases.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [mtime, release] : releases) {
      std::string id = _path_identity(release);
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(std::move(id));
      // Built without checking that the log exists; the pickers do that.
      out.push_back(release / "logs" / name);
    }
  }
  return out;
}

std::vector<fs::path> _active_trader_workspace_log_candidates(const std::string& name) {
  auto& memo = log_memo();
  {
    std::lock_guard lk(memo.mu);
    auto it = memo.paths.find(name);
    // Returns a copy made under the lock, so a later eviction cannot affect the caller.
    if (it != memo.paths.end() && base::monotonic() - memo.ts < kLogMemoSeconds) return it->second;
  }
  // Computed without the memo lock, because it may walk the process list and would block lookups
  // of other names. Two callers can compute the same name at once; the later result replaces the
  // earlier.
  std::vector<fs::path> list = _runtime_scope_candidates(ArtifactScope::logs, name);
  std::lock_guard lk(memo.mu);
  // A name is listed only once, so a refreshed entry keeps its first place and `order` stays
  // matched to the map.
  if (memo.paths.find(name) == memo.paths.end()) memo.order.push_back(name);
  memo.paths[name] = list;
  // The 129th name pushes out the one inserted first, even if that one was used recently.
  while (memo.order.size() > kLogMemoMaxKeys) {
    memo.paths.erase(memo.order.front());
    memo.order.erase(memo.order.begin());
  }
  memo.ts = base::monotonic();
  return list;
}

std::vector<fs::path> _runtime_log_candidates(const std::string& name) {
  const RuntimeFolders f = runtime_folders();
  // The memoised list comes first and the release folders last, so a caller taking the first
  // readable file reaches an old release's log only when the nearer places have none.
  std::vector<fs::path> out = _active_trader_workspace_log_candidates(name);
  out.push_back(f.app_dir / "logs" / name);
  if (is_source_run()) {
    out.push_back(f.repo_root / "logs" / name);
  } else {
    for (auto& p : _managed_release_log_candidates(name)) out.push_back(std::move(p));
  }
  return _dedupe_paths(out);
}

// ---- readers ----

Json _read_json_file(const fs::path& path) {
  try {
    // Views can index the result without a type check, since every path out of here returns an
    // object: a missing file, damaged text and a valid array such as [1] all give {}.
    if (!_is_readable_file(path)) return Json::object();
    auto text = base::read_text(path);
    // A leading byte-order mark is not JSON to this reader: an empty map, as
    // for any other damage.
    if (!text || text->rfind("\xEF\xBB\xBF", 0) == 0) return Json::object();
    auto parsed = base::parse_bounded_json(*text);
    if (!parsed.value || !parsed.value->is_object()) return Json::object();
    return std::move(*parsed.value);
  } catch (...) {
    return Json::object();  // a view reads a bad file as an empty map
  }
}

std::pair<std::optional<fs::path>, Json> _read_json_from_candidates(const std::vector<fs::path>& paths) {
  auto path = _resolve_freshest_existing_file(paths);
  if (!path) return {std::nullopt, Json::object()};
  // The path is returned even if its content is damaged, so a path with an empty map means "found
  // but empty or unusable", while no path means nothing was found.
  return {path, _read_json_file(*path)};
}

std::pair<std::optional<fs::path>, std::string> _read_text_from_candidates(const std::vector<fs::path>& paths) {
  // Takes the first readable file, unlike the JSON reader above, which takes the freshest. If
  // reading that file fails, later candidates are not tried and no path is returned.
  auto path = _resolve_existing_file(paths);
  if (!path) return {std::nullopt, std::string()};
  auto text = base::read_text(*path);
  if (!text) return {std::nullopt, std::string()};
  return {path, std::move(*text)};
}

fs::path _runtime_execution_state_file() {
  if (auto p = _resolve_runtime_artifact(ArtifactScope::data, "execution_state.json")) return *p;
  // Names the dashboard's own location when no copy exists; the payload reader then finds nothing
  // there and gives an empty map.
  return runtime_folders().data_dir / "execution_state.json";
}

Json _runtime_execution_state_payload() { return _read_json_file(_runtime_execution_state_file()); }

fs::path _runtime_open_guard_file() {
  // Searched under the roots, not by the data scope, so `data` is part of the name here while the
  // fallback below uses the configured data folder.
  if (auto p = _resolve_runtime_root_artifact(fs::path("data") / "runtime_open_guard.json")) return *p;
  return runtime_folders().data_dir / "runtime_open_guard.json";
}

Json _runtime_open_guard_payload() { return _read_json_file(_runtime_open_guard_file()); }

// ---- trader state ----

void set_trader_state_loader(TraderStateLoader loader) {
  auto& c = state_cache();
  std::lock_guard lk(c.mu);
  // Applies from the next load; one already running works on its own copy.
  c.loader = std::move(loader);
}

// A fresh cached value returns at once; otherwise the caller starts or joins a load, waits, and
// returns whatever is stored then. If a load takes 1 s with the default wait of 0.25 s, the caller
// gets the old value, possibly empty, and a call after the load gets the new one.
Json _safe_load_state(double timeout_sec, double max_stale_sec) {
  auto& c = state_cache();
  std::shared_ptr<LoadRun> run;
  {
    std::lock_guard lk(c.mu);
    // An empty map does not count as fresh, however recent, so a failed load is not held for
    // `max_stale_sec`.
    if (c.value.is_object() && !c.value.empty() && base::monotonic() - c.ts <= max_stale_sec) return c.value;
    if (!c.inflight) {
      run = std::make_shared<LoadRun>();
      c.inflight = run;
      // Copied under the lock, so the thread can run it while a test replaces the stored one.
      TraderStateLoader loader = c.loader;
      // Through the registry, so the dashboard's stop waits for it.
      base::ThreadRegistry::instance().start("gui-state-loader", [run, loader](base::StopEvent&) {
        Json value = Json::object();
        try {
          Json loaded = loader ? loader() : positions::load_state();
          if (loaded.is_object()) value = std::move(loaded);
        } catch (...) {
          // A failed load stores an empty map, so the next call loads again.
        }
        auto& cache = state_cache();
        {
          std::lock_guard lk2(cache.mu);
          cache.value = std::move(value);
          cache.ts = base::monotonic();
          // Cleared in the same locked step that stores the value, so another caller sees either a
          // running load or its result, with no gap in which to start a second.
          if (cache.inflight == run) cache.inflight.reset();
        }
        {
          std::lock_guard lk3(run->mu);
          // Set after the value is stored, so a woken waiter finds the new state. Holding the
          // run's lock keeps the change from falling between a waiter's test and its sleep, where
          // the notification would be missed.
          run->done = true;
        }
        run->cv.notify_all();
      });
    } else {
      run = c.inflight;
    }
  }
  {
    std::unique_lock lk(run->mu);
    // The predicate covers a load that finished before the wait began and wake-ups without cause.
    // A negative timeout counts as 0, and the outcome is ignored because the cache is read either
    // way.
    run->cv.wait_for(lk, std::chrono::duration<double>(std::max(0.0, timeout_sec)), [&] { return run->done; });
  }
  std::lock_guard lk(c.mu);
  return c.value.is_object() ? c.value : Json::object();
}

DerivedState _runtime_derived_state(double timeout_sec) {
  DerivedState out;
  // The guard is read from its file on each call, so it can be newer than the cached state. Its
  // top-level keys replace the state's whole values; nested objects are not merged.
  out.guard = _runtime_open_guard_payload();
  out.guard_present = out.guard.is_object() && !out.guard.empty();
  out.state = _safe_load_state(timeout_sec);
  if (!out.state.is_object()) out.state = Json::object();
  if (out.guard_present)
    for (auto it = out.guard.begin(); it != out.guard.end(); ++it) out.state[it.key()] = it.value();
  return out;
}

// ---- freshness ----

double _runtime_activity_anchor_ts() {
  // Files the running system rewrites, each in its freshest copy. The newest of their times stands
  // for the last activity, against which log entries are aged in place of the present time.
  std::vector<std::optional<fs::path>> files{
      _resolve_runtime_root_artifact("blackboard_state.json"),
      _resolve_runtime_artifact(ArtifactScope::logs, "strategy_runtime_status.json"),
      _resolve_runtime_artifact(ArtifactScope::logs, "runtime_scheduler_snapshot.json"),
      _resolve_runtime_artifact(ArtifactScope::logs, "effective_params.json"),
      _resolve_runtime_artifact(ArtifactScope::data, "execution_state.json"),
      _resolve_runtime_artifact(ArtifactScope::data, "position_lifecycle.json"),
      _resolve_runtime_artifact(ArtifactScope::config, "strategy_market_state.json"),
  };
  // Stays 0.0 when no file is found, which _is_event_fresh takes as "no anchor" and lets each
  // entry through.
  double newest = 0.0;
  for (const auto& f : files)
    if (f) newest = std::max(newest, _file_mtime_ts(*f));
  return newest;
}

std::optional<double> _entry_event_ts(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  // A numeric `ts` wins even if it is 0, which the freshness test then rejects. A text `ts`, or a
  // `timestamp` that cannot be parsed, falls through to the next field.
  if (const Json* ts = base::json_find(entry, "ts"); ts && ts->is_number()) return ts->get<double>();
  if (const Json* text = base::json_find(entry, "timestamp"); text && text->is_string()) {
    const std::string s = base::trim(text->get<std::string>());
    if (!s.empty())
      if (auto t = base::parse_iso(s, true)) return base::to_epoch(*t);
  }
  if (const Json* sort = base::json_find(entry, "_sort_ts")) {
    if (sort->is_number()) return sort->get<double>();
    if (sort->is_string())
      if (auto t = base::parse_iso(sort->get<std::string>(), true)) return base::to_epoch(*t);
  }
  return std::nullopt;
}

bool _is_event_fresh(std::optional<double> entry_ts, double anchor_ts, double max_age_sec) {
  // The order matters: without an anchor even an entry with no time passes; with one, such an
  // entry is dropped. For anchor 1000 and a limit of 600, an entry at 400 is fresh and one at 399
  // is not; an entry later than the anchor gives a negative age and is fresh.
  if (anchor_ts <= 0.0) return true;
  if (!entry_ts || *entry_ts <= 0.0) return false;
  return anchor_ts - *entry_ts <= max_age_sec;
}

core::Blackboard* _load_global_blackboard() {
  try {
    // The pointer is borrowed from the process-wide object, so callers must not delete it and must
    // test for null.
    return &core::global_blackboard();
  } catch (...) {
    return nullptr;  // a blackboard that cannot be loaded reads as none
  }
}

}  // namespace pelmora::dashboard
