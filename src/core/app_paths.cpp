#include "core/app_paths.hpp"

#include <mutex>
#include <optional>

#include "core/env.hpp"

namespace pelmora::core {

namespace {
std::mutex g_mu;
std::optional<fs::path> g_app_dir;

// The environment override, expanded, made absolute and created.
std::optional<fs::path> env_override() {
  for (const char* name : {"PELMORA_APP_DIR", "PELMORA_STORAGE_ROOT"}) {
    auto v = get_env_nonblank(name);
    if (!v) continue;
    std::string text = *v;
    if (!text.empty() && text[0] == '~') text = home_dir() + text.substr(1);
    fs::path p = text;
    std::error_code ec;
    fs::create_directories(p, ec);
    fs::path abs = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) abs = p;
    fs::create_directories(abs, ec);
    return abs;
  }
  return std::nullopt;
}

fs::path ensure_dir(const fs::path& p) {
  fs::create_directories(p);
  return p;
}
}  // namespace

fs::path code_root() {
#ifdef PELMORA_SOURCE_DIR
  return fs::path(PELMORA_SOURCE_DIR);
#else
  return fs::current_path();
#endif
}

fs::path get_app_dir() {
  std::lock_guard lk(g_mu);
  if (g_app_dir) return *g_app_dir;
  if (auto o = env_override()) {
    g_app_dir = *o;
    return *g_app_dir;
  }
  fs::path root = code_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  g_app_dir = root;
  return *g_app_dir;
}

fs::path get_project_dir() { return get_app_dir(); }

fs::path get_storage_root() {
  if (auto o = env_override()) return *o;
  return get_app_dir();
}

fs::path get_logs_dir() { return ensure_dir(get_storage_root() / "logs"); }
fs::path get_data_dir() { return ensure_dir(get_storage_root() / "data"); }
fs::path get_config_dir() { return ensure_dir(get_storage_root() / "config"); }
fs::path get_app_config_path() { return get_storage_root() / "app_config.json"; }

void reset_app_dir_cache() {
  std::lock_guard lk(g_mu);
  g_app_dir.reset();
}

}  // namespace pelmora::core
