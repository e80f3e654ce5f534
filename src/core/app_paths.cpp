#include "core/app_paths.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_seed.hpp"
#include "base/env.hpp"
#include "base/file_memo.hpp"

namespace pelmora::core {

namespace {
std::mutex g_env_mu;
std::optional<RunEnvironment> g_env;

std::mutex g_paths_mu;
std::optional<fs::path> g_app_dir;

fs::path source_dir_default() {
#ifdef PELMORA_SOURCE_DIR
  return fs::path(PELMORA_SOURCE_DIR);
#else
  std::error_code ec;
  return fs::current_path(ec);
#endif
}

Platform compiled_platform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::MacOS;
#else
  return Platform::Linux;
#endif
}

// `~` and `~/...` name the home folder.
std::string expand_home(const std::string& text) {
  if (text == "~") return base::home_dir();
  if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) return base::home_dir() + text.substr(1);
  return text;
}

// The environment override, expanded, made absolute (links resolved) and
// created with its parents. Creation failures are raised.
// The folder the environment override names, created or not.
std::optional<fs::path> env_override_path() {
  for (const char* name : {"PELMORA_APP_DIR", "PELMORA_STORAGE_ROOT"}) {
    auto v = base::get_env_nonblank(name);
    if (!v) continue;
    fs::path expanded = expand_home(*v);
    std::error_code ec;
    fs::path abs = fs::absolute(expanded, ec);
    fs::path resolved = ec ? expanded : fs::weakly_canonical(abs, ec);
    if (ec) resolved = expanded;
    return resolved;
  }
  return std::nullopt;
}

std::optional<fs::path> env_override() {
  auto resolved = env_override_path();
  if (resolved) fs::create_directories(*resolved);
  return resolved;
}

fs::path installed_app_dir(const RunEnvironment& env) {
  if (env.platform == Platform::Windows) return windows_user_root();
  return env.executable_dir / "PelmoraData";
}

fs::path ensure_dir(const fs::path& p) {
  fs::create_directories(p);
  return p;
}
}  // namespace

fs::path windows_user_root() {
  auto appdata = base::get_env_nonblank("APPDATA");
  return fs::path(appdata ? *appdata : base::home_dir()) / "Pelmora";
}

RunEnvironment detect_run_environment() {
  RunEnvironment env;
  env.platform = compiled_platform();
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  env.executable_dir = ec ? fs::current_path(ec) : exe.parent_path();
  env.source_dir = source_dir_default();
  fs::path res = env.executable_dir / "resources";
  if (fs::is_directory(res, ec)) {
    env.kind = RunKind::installed;
    env.resource_dir = res;
  }
  return env;
}

const RunEnvironment& run_environment() {
  std::lock_guard lk(g_env_mu);
  if (!g_env) g_env = detect_run_environment();
  return *g_env;
}

void set_run_environment(std::optional<RunEnvironment> env) {
  {
    std::lock_guard lk(g_env_mu);
    g_env = std::move(env);
  }
  reset_app_dir_cache();
}

bool is_installed_build() { return run_environment().kind == RunKind::installed; }
Platform current_platform() { return run_environment().platform; }
fs::path executable_dir() { return run_environment().executable_dir; }

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}
fs::path resource_dir() { return run_environment().resource_dir; }

fs::path code_root() {
  const RunEnvironment& env = run_environment();
  return env.kind == RunKind::installed ? env.resource_dir : env.source_dir;
}

std::optional<fs::path> managed_release_root(const fs::path& code) {
  std::error_code ec;
  fs::path p = fs::absolute(code, ec).lexically_normal();
  if (ec) p = code.lexically_normal();
  if (!p.empty() && p.filename().empty()) p = p.parent_path();  // trailing separator
  while (p.has_relative_path()) {
    fs::path parent = p.parent_path();
    if (parent == p) break;
    if (parent.filename() == "releases" && parent.parent_path().filename() == "managed_app")
      return parent.parent_path().parent_path();
    p = parent;
  }
  return std::nullopt;
}

fs::path get_app_dir() {
  std::lock_guard lk(g_paths_mu);
  if (g_app_dir) return *g_app_dir;
  const RunEnvironment& env = run_environment();
  if (auto o = env_override()) {
    // A folder without settings (none, or the empty `config` a tool that
    // ran first leaves) is set up like a first run; one in use gets the
    // settings files it lacks. What it holds, the user's settings among it,
    // is kept.
    if (env.kind == RunKind::installed) {
      if (settings_folder_empty(*o)) {
        seed_missing(env.resource_dir, *o);
        create_runtime_tree(*o);
      } else {
        seed_missing_settings(env.resource_dir, *o);
      }
    }
    g_app_dir = *o;
    return *g_app_dir;
  }
  if (env.kind == RunKind::development) {
    g_app_dir = ensure_dir(env.source_dir);
    return *g_app_dir;
  }
  fs::path dir = installed_app_dir(env);
  if (!fs::exists(dir / "config")) {
    fs::create_directories(dir);
    seed_first_run(env.resource_dir, dir);
  } else {
    refresh_later_run(env.resource_dir, dir);
  }
  create_runtime_tree(dir);
  g_app_dir = dir;
  return *g_app_dir;
}

fs::path app_dir_location() {
  {
    std::lock_guard lk(g_paths_mu);
    if (g_app_dir) return *g_app_dir;
  }
  const RunEnvironment& env = run_environment();
  if (auto o = env_override_path()) return *o;
  if (env.kind == RunKind::development) return env.source_dir;
  return installed_app_dir(env);
}

fs::path get_project_dir() { return get_app_dir(); }

namespace {
// The managed release root of the code root, worked out once per code root:
// for an absolute path it is a function of the path's text alone.
std::mutex g_release_root_mu;
std::optional<std::pair<fs::path, std::optional<fs::path>>> g_release_root_memo;

std::optional<fs::path> managed_release_root_of_code(const fs::path& code) {
  if (!code.is_absolute()) return managed_release_root(code);
  std::lock_guard lk(g_release_root_mu);
  if (!g_release_root_memo || g_release_root_memo->first != code)
    g_release_root_memo.emplace(code, managed_release_root(code));
  return g_release_root_memo->second;
}
}  // namespace

namespace {
// The storage root, worked out (and created) once for the environment it
// was worked out in: the two overrides and the code root. A change of any of
// them works it out again.
std::mutex g_storage_mu;
std::optional<std::pair<std::string, fs::path>> g_storage_memo;

std::string storage_key() {
  std::string key;
  for (const char* name : {"PELMORA_APP_DIR", "PELMORA_STORAGE_ROOT"}) {
    key += base::get_env(name).value_or("\x01");
    key += '\0';
  }
  return key + code_root().string();
}
}  // namespace

fs::path get_storage_root() {
  const std::string key = storage_key();
  {
    std::lock_guard lk(g_storage_mu);
    if (g_storage_memo && g_storage_memo->first == key) return g_storage_memo->second;
  }
  fs::path root;
  if (auto o = env_override()) root = *o;
  else if (auto p = managed_release_root_of_code(code_root())) root = ensure_dir(*p);
  else root = get_app_dir();
  std::lock_guard lk(g_storage_mu);
  g_storage_memo.emplace(key, root);
  return root;
}

namespace {
// A storage folder as the getters hand it out: created (or found) at every
// call, except that within one file look scope (a decision cycle) a folder
// made once is not looked at again; the next scope makes it again if it was
// removed meanwhile.
std::mutex g_made_mu;
std::uint64_t g_made_round = 0;
std::vector<std::string> g_made;  // this round's folders (a handful)

fs::path storage_folder(const fs::path& p) {
  const std::uint64_t round = base::file_look_round();
  if (round == 0) return ensure_dir(p);
  {
    std::lock_guard lk(g_made_mu);
    if (g_made_round == round && std::find(g_made.begin(), g_made.end(), p.string()) != g_made.end()) return p;
  }
  ensure_dir(p);
  std::lock_guard lk(g_made_mu);
  if (g_made_round != round) {
    g_made.clear();
    g_made_round = round;
  }
  if (std::find(g_made.begin(), g_made.end(), p.string()) == g_made.end()) g_made.push_back(p.string());
  return p;
}
}  // namespace

fs::path get_logs_dir() { return storage_folder(get_storage_root() / "logs"); }
fs::path get_data_dir() { return storage_folder(get_storage_root() / "data"); }
fs::path get_config_dir() { return storage_folder(get_storage_root() / "config"); }
fs::path get_app_config_path() { return get_storage_root() / "app_config.json"; }

void reset_app_dir_cache() {
  {
    std::lock_guard lk(g_paths_mu);
    g_app_dir.reset();
  }
  std::lock_guard lk(g_storage_mu);
  g_storage_memo.reset();
}

namespace frozen_path {

fs::path app_root() {
  const fs::path root = get_storage_root();
  // The three subfolders are created once per root; a failure surfaces when
  // a caller writes there.
  static std::mutex mu;
  static std::optional<fs::path> prepared;
  std::lock_guard lk(mu);
  if (prepared != root) {
    std::error_code ec;
    for (const char* sub : {"logs", "data", "config"}) fs::create_directories(root / sub, ec);
    prepared = root;
  }
  return root;
}

fs::path logs_dir() { return app_root() / "logs"; }
fs::path log_dir() { return logs_dir(); }
fs::path data_dir() { return app_root() / "data"; }
fs::path config_dir() { return app_root() / "config"; }

}  // namespace frozen_path

}  // namespace pelmora::core
