#include "core/mt5_discovery.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/process_list.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_look.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace {

std::mutex g_hooks_mu;
std::optional<DiscoveryHooks> g_hooks;

DiscoveryHooks hooks() {
  std::lock_guard lk(g_hooks_mu);
  return g_hooks ? *g_hooks : DiscoveryHooks{};
}

// A folder found is not looked at again within the decision cycle.
bool is_dir(const fs::path& p) { return base::look_at_folder(p); }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string abs_text(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? p : a).lexically_normal().string();
}

// Folders directly inside `dir`, by name; empty when it cannot be listed.
std::vector<fs::path> subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

bool has_any_word(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

// A non-empty text value of a settings object.
std::optional<std::string> setting_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  if (v.empty()) return std::nullopt;
  return v;
}

Json settings_or_empty() {
  try {
    return load_app_config();
  } catch (const std::exception& e) {
    // Discovery goes on without the user's folder setting.
    base::log_warning_once(std::string("MT5 discovery: settings unreadable, going on without them: ") + e.what());
    return Json::object();
  }
}

void cache_path(const char* key, const fs::path& folder) {
  Json cache = _load_path_cache();
  cache[key] = folder.string();
  _save_path_cache(cache);
}

std::string login_name() {
  for (const char* var : {"USER", "LOGNAME", "USERNAME"})
    if (auto v = base::get_env_nonblank(var)) return *v;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
  return "";
}

// The working values of one scan.
struct Scan {
  std::vector<std::string> instances;
  std::optional<fs::path> bridge_dir;
  std::optional<fs::path> bridge_files;
  std::optional<fs::path> first_files;
  std::optional<fs::path> portable_files;
  std::optional<fs::path> common;

  void add_instance(const fs::path& f) {
    std::string t = abs_text(f);
    if (std::find(instances.begin(), instances.end(), t) == instances.end()) instances.push_back(t);
  }
  // A common files folder found by the first stages.
  void record(const fs::path& f) {
    add_instance(f);
    if (!first_files) first_files = f;
    fs::path b = f / "pelmora" / "bridge";
    if (is_dir(b)) {
      if (!bridge_dir) bridge_dir = b;
      if (!bridge_files) bridge_files = f;
    }
  }
  void record_if_exists(const fs::path& f) {
    if (is_dir(f)) record(f);
  }
  // An `MQL5/Files` folder of the drive scan and the process walk.
  void take_files(const fs::path& f) {
    add_instance(f);
    if (!common) common = f;
    fs::path b = f / "pelmora" / "bridge";
    if (!bridge_dir && is_dir(b)) bridge_dir = b;
  }
};

const char* kRegistryKey = "SOFTWARE\\MetaQuotes\\Terminal";
const char* kRegistryKeyWow = "SOFTWARE\\WOW6432Node\\MetaQuotes\\Terminal";

void scan_registry(Scan& s, RegistryReader& reg) {
  const std::pair<RegistryHive, const char*> keys[] = {
      {RegistryHive::local_machine, kRegistryKey},
      {RegistryHive::current_user, kRegistryKey},
      {RegistryHive::local_machine, kRegistryKeyWow},
  };
  for (const auto& [hive, key] : keys) {
    try {
      auto subs = reg.subkeys(hive, key);
      if (!subs) continue;
      for (const std::string& sub : *subs) {
        try {
          auto folder = reg.text_value(hive, std::string(key) + "\\" + sub, "DataFolder");
          if (!folder || folder->empty() || !is_dir(*folder)) continue;
          s.record_if_exists(fs::path(*folder) / "Common" / "Files");
        } catch (const std::exception&) {
          // Silent by design: an entry that cannot be read is skipped; the scan never fails.
        }
      }
    } catch (const std::exception&) {
      // Silent by design: a key that cannot be listed is skipped; the scan never fails.
    }
  }
}

// Search of one mounted drive for a folder path ending in `pelmora/bridge`,
// bounded in depth and in time: a whole Windows drive seen through a mount can
// hold millions of entries.
std::optional<fs::path> search_bridge(const fs::path& root, int max_depth, double max_seconds) {
  const double deadline = base::monotonic() + max_seconds;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    if (base::monotonic() > deadline) {
      base::log_warning("Search for the terminal bridge folder under " + root.string() + " stopped after " +
                  std::to_string(static_cast<int>(max_seconds)) + " s");
      return std::nullopt;
    }
    if (it.depth() + 1 >= max_depth) it.disable_recursion_pending();
    const fs::path& p = it->path();
    if (p.filename() == "bridge" && p.parent_path().filename() == "pelmora") {
      std::error_code ec2;
      if (it->is_directory(ec2)) return p;
    }
  }
  return std::nullopt;
}

}  // namespace

void set_discovery_hooks(std::optional<DiscoveryHooks> h) {
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(h);
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  auto all = read_process_list();
  if (!all) return out;
  for (auto& p : *all) out.push_back(ProcessEntry{std::move(p.name), std::move(p.executable)});
  return out;
}

bool _has_live_mt5_bridge_data(const fs::path& folder) {
  try {
    const fs::path bridge = folder / "pelmora" / "bridge";
    for (const char* rel : {"terminal_status.json", "from_ea/terminal_status.json", "market_snapshot.json",
                            "from_ea/market_snapshot.json"}) {
      if (path_exists(bridge / rel)) return true;
    }
  } catch (const std::exception&) {
    // Silent by design: a folder that cannot be looked into holds no live data.
  }
  return false;
}

Json _scan_windows_mt5_dirs() {
  Scan s;
  const DiscoveryHooks h = hooks();
  const Platform platform = current_platform();
  try {
    // 1-2. The terminal data root and broker-brand folders of APPDATA.
    if (auto appdata = base::get_env_nonblank("APPDATA")) {
      const fs::path root = *appdata;
      const fs::path terminal = root / "MetaQuotes" / "Terminal";
      if (is_dir(terminal)) {
        s.record_if_exists(terminal / "Common" / "Files");
        for (const fs::path& sub : subfolders(terminal)) s.record_if_exists(sub / "Common" / "Files");
      }
      std::vector<fs::path> brands;
      for (const fs::path& sub : subfolders(root)) {
        std::string low = base::to_lower(sub.filename().string());
        bool brand = !has_any_word(low, {"metaquotes", "terminal"}) &&
                     has_any_word(low, {"metatrader", "wetrade", "ftmo", "trade"});
        if (brand || has_any_word(low, {"terminal"})) brands.push_back(sub);
      }
      for (const fs::path& brand : brands)
        for (const fs::path& sub : subfolders(brand)) s.record_if_exists(sub / "Common" / "Files");
    }

    // 3. Registry.
    if (h.registry) scan_registry(s, *h.registry);

    // 4. Portable installs under the program folders.
    const std::pair<const char*, const char*> program_vars[] = {{"ProgramFiles", "C:/Program Files"},
                                                                {"ProgramFiles(x86)", "C:/Program Files (x86)"}};
    for (const auto& [var, fallback] : program_vars) {
      auto v = base::get_env_nonblank(var);
      const fs::path root = v ? fs::path(*v) : fs::path(fallback);
      if (!is_dir(root)) continue;
      for (const fs::path& sub : subfolders(root)) {
        std::string low = base::to_lower(sub.filename().string());
        if (!has_any_word(low, {"metatrader", "wetrade", "ftmo"})) continue;
        const fs::path files = sub / "MQL5" / "Files";
        if (!is_dir(files)) continue;
        s.add_instance(files);
        const fs::path b = files / "pelmora" / "bridge";
        if (is_dir(b) && !s.bridge_dir) {
          s.bridge_dir = b;
          s.portable_files = files;
        }
      }
    }

    // 5. The choice so far.
    if (s.bridge_files) s.common = s.bridge_files;
    else if (s.first_files) s.common = s.first_files;
    else if (s.portable_files) s.common = s.portable_files;

    // 6. Drive scan (Windows, nothing with a bridge found yet).
    if (platform == Platform::Windows && !s.bridge_dir) {
      std::vector<fs::path> roots;
      auto add_root = [&](const fs::path& r) {
        if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
      };
      for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA", "ProgramData"})
        if (auto v = base::get_env_nonblank(var)) add_root(*v);
      if (h.drive_root) {
        for (char letter = 'A'; letter <= 'H'; ++letter) {
          const fs::path drive = h.drive_root(letter);
          for (const char* name : {"Program Files", "Program Files (x86)", "ProgramData"})
            if (is_dir(drive / name)) add_root(drive / name);
        }
      }
      for (const fs::path& root : roots) {
        for (const fs::path& sub : subfolders(root)) {
          std::string low = base::to_lower(sub.filename().string());
          if (!has_any_word(low, {"metatrader", "terminal64", "ftmo", "wetrade"})) continue;
          const fs::path files = sub / "MQL5" / "Files";
          if (is_dir(files)) s.take_files(files);
        }
      }
    }

    // 7. Running terminals.
    if (!s.common && h.processes) {
      try {
        for (const ProcessEntry& p : h.processes()) {
          std::string low = base::to_lower(base::trim(p.name));
          if (low != "terminal64.exe" && low != "terminal64" && low != "terminal.exe" && low != "terminal") continue;
          if (p.executable.empty() || !path_exists(p.executable)) continue;
          const fs::path dir = p.executable.parent_path();
          for (const fs::path& files : {dir / "MQL5" / "Files", dir / ".." / "MQL5" / "Files"}) {
            if (!is_dir(files)) continue;
            s.take_files(files.lexically_normal());
            break;
          }
          if (s.common) break;
        }
      } catch (const std::exception&) {
        // Silent by design: a process list that cannot be read is skipped; the scan never fails.
      }
    }

    // 8. Windows drives mounted on another system.
    if (platform != Platform::Windows && !s.common) {
      for (const char* letter : {"c", "d", "e"}) {
        const fs::path drive = h.mount_root / letter;
        if (!path_exists(drive)) continue;
        try {
          if (auto b = search_bridge(drive, h.mount_search_max_depth, h.mount_search_seconds)) {
            s.bridge_dir = *b;
            s.common = b->parent_path().parent_path();
            break;
          }
        } catch (const std::exception&) {
          // Silent by design: a drive that cannot be listed is skipped; the scan never fails.
        }
      }
    }
  } catch (const std::exception& e) {
    // The folders found so far still answer.
    base::log_warning(std::string("MT5 folder scan stopped early: ") + e.what());
  }

  Json out = Json::object();
  if (s.common) out["Common/Files"] = abs_text(*s.common);
  out["instances"] = s.instances;
  if (s.bridge_dir) out["bridge_dir"] = abs_text(*s.bridge_dir);
  return out;
}

std::optional<fs::path> bridge_files_override() {
  auto v = base::get_env_nonblank("EA_BRIDGE_FILES_DIR");
  if (!v) return std::nullopt;
  std::string text = base::trim(*v);
  if (text == "~" || text.starts_with("~/")) text = base::home_dir() + text.substr(1);
  if (text.empty()) return std::nullopt;
  if (!is_dir(text)) {
    base::log_warning_once("EA_BRIDGE_FILES_DIR names no folder, the discovered terminal folder is used: " + text);
    return std::nullopt;
  }
  return fs::path(text);
}

namespace {
// A folder that holds the exchange folders itself is a bridge folder.
bool is_bridge_folder(const fs::path& p) { return is_dir(p / "to_ea") || is_dir(p / "from_ea"); }
}  // namespace

namespace {
// The files folder the override folder `over` stands for; `over_is_bridge`
// (when known) is is_bridge_folder(*over), which need not be looked at again
// when the trimmed path names the very same text.
fs::path override_files_dir(const fs::path& over, std::optional<bool> over_is_bridge = std::nullopt) {
  const fs::path p = over.lexically_normal();
  const fs::path trimmed = p.filename().empty() ? p.parent_path() : p;
  if (trimmed.filename() != "bridge" || trimmed.parent_path().filename() != "pelmora") return over;
  const bool bridge = over_is_bridge && trimmed == over ? *over_is_bridge : is_bridge_folder(trimmed);
  return bridge ? trimmed.parent_path().parent_path() : over;
}
}  // namespace

std::optional<OverrideBridgeFolders> override_bridge_folders() {
  auto over = bridge_files_override();
  if (!over) return std::nullopt;
  const bool over_is_bridge = is_bridge_folder(*over);
  OverrideBridgeFolders out;
  out.files_dir = override_files_dir(*over, over_is_bridge);
  out.bridge_dir = over_is_bridge ? *over : out.files_dir / "pelmora" / "bridge";
  return out;
}

fs::path get_mt5_dir() {
  // 0. The folder the user moved every exchange to.
  if (auto over = bridge_files_override()) return override_files_dir(*over);
  std::optional<fs::path> fallback;

  // 1. The user's choice.
  if (auto v = setting_text(settings_or_empty(), "mt5_data_dir"); v && is_dir(*v)) {
    if (_has_live_mt5_bridge_data(*v)) return *v;
    fallback = fs::path(*v);
  }
  // 2. The path cache.
  if (auto v = setting_text(_load_path_cache(), "mt5_data_dir"); v && is_dir(*v)) {
    if (_has_live_mt5_bridge_data(*v)) return *v;
    if (!fallback) fallback = fs::path(*v);
  }

  const Platform platform = current_platform();
  // 3. The terminal under Wine on macOS.
  if (platform == Platform::MacOS) {
    const fs::path users =
        fs::path(base::home_dir()) / "Library/Application Support/net.metaquotes.wine.metatrader5/drive_c/users";
    if (is_dir(users)) {
      std::vector<std::string> names{"user"};
      auto add = [&](const std::string& n) {
        if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
      };
      add(login_name());
      for (const fs::path& sub : subfolders(users)) add(sub.filename().string());
      for (const std::string& name : names) {
        const fs::path files = users / name / "AppData/Roaming/MetaQuotes/Terminal/Common/Files";
        if (is_dir(files)) {
          cache_path("mt5_data_dir", files);
          return files;
        }
      }
    }
  }
  // 4. The broad scan on Windows.
  if (platform == Platform::Windows) {
    Json scan = _scan_windows_mt5_dirs();
    if (scan.contains("bridge_dir")) {
      fs::path files = fs::path(scan["bridge_dir"].get<std::string>()).parent_path().parent_path();
      cache_path("mt5_data_dir", files);
      return files;
    }
    if (scan.contains("Common/Files")) {
      fs::path files = scan["Common/Files"].get<std::string>();
      if (is_dir(files)) {
        cache_path("mt5_data_dir", files);
        return files;
      }
    }
  }
  // 5. The remembered folder.
  if (fallback) return *fallback;
  // 6. Beside the application folder.
  try {
    return get_app_dir().parent_path() / "bridge" / "Files";
  } catch (const std::exception& e) {
    // The code folder's neighbour stands in for the application folder's.
    base::log_warning_once(std::string("MT5 discovery: application folder unavailable: ") + e.what());
    return code_root().parent_path() / "bridge" / "Files";
  }
}

fs::path terminal_bridge_dir() {
  if (auto both = override_bridge_folders()) return both->bridge_dir;
  return get_mt5_dir() / "pelmora" / "bridge";
}

fs::path get_llm_config_dir() {
  if (auto v = setting_text(settings_or_empty(), "llm_config_dir"); v && is_dir(*v)) return *v;
  if (auto v = setting_text(_load_path_cache(), "llm_config_dir"); v && is_dir(*v)) return *v;
  const fs::path home_cfg = fs::path(base::home_dir()) / ".openclaw";
  if (is_dir(home_cfg)) cache_path("llm_config_dir", home_cfg);
  return home_cfg;
}

}  // namespace pelmora::core
