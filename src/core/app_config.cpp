#include "core/app_config.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/settings_file.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace {

// The kind of a JSON value as the settings log names it.
const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::null: return "NoneType";
    default: return "object";
  }
}

// Renames a damaged settings file to `app_config.corrupted`, or to
// `app_config.corrupted.<YYYYmmdd_HHMMSS>` when that name is taken.
void move_aside(const fs::path& path) {
  fs::path target = path.parent_path() / "app_config.corrupted";
  std::error_code ec;
  if (fs::exists(target, ec)) target += "." + base::fmt_local(base::now(), "%Y%m%d_%H%M%S");
  fs::rename(path, target, ec);  // a failed rename leaves the file where it is
}

}  // namespace

Json load_app_config() {
  const fs::path path = get_app_config_path();
  // Through the settings memo: read and parsed once while it is unchanged.
  const std::shared_ptr<const base::SettingsFile> read = base::read_settings_file(path);
  if (const Json* map = read->object()) return *map;
  switch (read->parsed.fault) {
    case base::JsonFault::missing: return Json::object();
    case base::JsonFault::unreadable:
    case base::JsonFault::too_large: throw std::runtime_error("cannot read " + path.string());
    default: break;
  }
  if (read->parsed.value) {
    base::log_error(std::string("app_config.json is not a JSON object (type=") + kind_name(*read->parsed.value) +
                    "). Renaming to .corrupted and returning empty config.");
    move_aside(path);
    return Json::object();
  }
  std::string_view sv = read->bytes;
  // A byte-order mark left by an editor is not damage.
  if (sv.starts_with("\xEF\xBB\xBF")) sv.remove_prefix(3);
  if (!base::utf8_valid(sv)) throw std::runtime_error(path.string() + " is not UTF-8 text");
  if (base::trim(sv).empty()) return Json::object();
  // Whole JSON past the reader's limits (nested too deep, say) is the
  // user's to mend, not damage to move aside.
  if (read->whole_past_limits()) throw std::runtime_error(read->parsed.error);
  base::log_error(
      "app_config.json is corrupted and cannot be parsed. Renaming to .corrupted and returning empty config. "
      "Restore from backup or reconfigure.");
  move_aside(path);
  return Json::object();
}

std::string service_base_url(std::string_view key, std::string_view fallback) {
  try {
    Json cfg = load_app_config();
    auto it = cfg.find(std::string(key));
    if (it != cfg.end() && it->is_string()) {
      std::string url = base::trim(it->get<std::string>());
      while (!url.empty() && url.back() == '/') url.pop_back();
      if (!url.empty()) return url;
    }
  } catch (const std::exception&) {
    // Silent by design: an unreadable settings file leaves the service at its
    // default address, and the settings reader reports the file itself.
  }
  return std::string(fallback);
}

void save_app_config(const Json& data) {
  if (!data.is_object()) throw std::invalid_argument("save_app_config expects a JSON object");
  const fs::path path = get_app_config_path();
  fs::create_directories(path.parent_path());
  // A file that exists but cannot be read (no access, not UTF-8) is never
  // replaced by one holding only the new keys: the save is refused and the
  // file, and its backup, stay as they are. Text that is not JSON has been
  // moved aside by the reader and the save starts from the empty object.
  Json current;
  try {
    current = load_app_config();
  } catch (const std::exception& e) {
    base::log_error(std::string("save_app_config: cannot read the current settings: ") + e.what());
    throw std::runtime_error("save_app_config failed for " + path.string());
  }
  for (auto it = data.begin(); it != data.end(); ++it) current[it.key()] = it.value();
  try {
    // Strict: text that is not UTF-8 must not be written in a replaced form.
    std::string text = current.dump(2, ' ', false, Json::error_handler_t::strict);
    Json back = Json::parse(text);
    (void)back;
  } catch (const std::exception&) {
    base::log_error("save_app_config: data cannot be serialized to JSON \xE2\x80\x94 aborting");
    return;
  }
  std::error_code ec;
  if (fs::exists(path, ec)) {
    fs::path bak = path;
    bak += ".bak";
    fs::copy_file(path, bak, fs::copy_options::overwrite_existing, ec);  // a failed backup does not stop the save
  }
  if (!_write_json_atomic(path, current, "save app config"))
    throw std::runtime_error("save_app_config failed for " + path.string());
}

fs::path _path_cache_path() { return get_config_dir() / "path_cache.json"; }

Json _load_path_cache() {
  try {
    auto j = base::read_json(_path_cache_path());
    if (j && j->is_object()) return std::move(*j);
  } catch (const std::exception& e) {
    // A cache: an unreadable one is an empty one, and discovery runs again.
    base::log_warning_once(std::string("path cache unreadable, starting empty: ") + e.what());
  }
  return Json::object();
}

void _save_path_cache(const Json& data) {
  try {
    _write_json_atomic(_path_cache_path(), data, "save path cache");
  } catch (const std::exception& e) {
    // The cache only saves a later search; losing it costs nothing else.
    base::log_warning(std::string("save path cache: ") + e.what());
  }
}

bool _write_json_atomic(const fs::path& path, const Json& payload, std::string_view context, unsigned mode) {
  bool ok = false;
  try {
    ok = base::atomic_write_json(path, payload, 2, mode);
  } catch (const std::exception& e) {
    base::log_error(std::string(context) + ": atomic write raised for " + path.string() + ": " + e.what());
    return false;
  }
  if (!ok) base::log_error(std::string(context) + ": atomic write failed for " + path.string());
  return ok;
}

}  // namespace pelmora::core
