#include "core/provider_keys.hpp"

#include <filesystem>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/app_paths.hpp"
#include "core/mt5_discovery.hpp"

namespace pelmora::core {

namespace {


// Settings files are small; anything larger is damage.
constexpr std::size_t kSettingsMaxBytes = std::size_t{16 * 1024 * 1024};

// Leaves an existing file with exactly `mode` (only ever narrows key files).
void set_mode(const fs::path& p, unsigned mode) {
  std::error_code ec;
  if (fs::exists(p, ec)) fs::permissions(p, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
}

// The object under `key`, created when missing; throws when it is another kind.
Json& child_object(Json& parent, const std::string& key) {
  if (!parent.contains(key)) parent[key] = Json::object();
  Json& child = parent[key];
  if (!child.is_object()) throw std::runtime_error("'" + key + "' is not an object");
  return child;
}

// Copies the current bytes to `<name>.bak` at `mode`; false on failure.
bool refresh_backup(const fs::path& path, unsigned mode) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  fs::path bak = path;
  bak += ".bak";
  set_mode(bak, mode);  // an older, wider backup is narrowed before the new bytes go in
  auto bytes = base::read_text(path);
  if (!bytes || !base::write_text(bak, *bytes, mode)) return false;
  set_mode(bak, mode);
  return true;
}

fs::path lock_path_of(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  return lock;
}

}  // namespace

std::optional<Json> read_settings_strict(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  base::JsonLimits limits;
  limits.max_bytes = kSettingsMaxBytes;
  auto read = base::read_bounded_json(path, limits);
  if (read.fault == base::JsonFault::missing) return std::nullopt;
  if (!read.value) throw std::runtime_error(read.error.empty() ? "unreadable " + path.string() : read.error);
  return std::move(*read.value);
}

SettingsUpdate update_settings_file(const fs::path& path, const SettingsReader& read, const SettingsChange& change,
                                    unsigned mode, bool backup) {
  SettingsUpdate result;
  try {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    base::FileLock lock(lock_path_of(path));
    std::optional<Json> content;
    try {
      content = read ? read(path) : read_settings_strict(path);
    } catch (const std::exception& e) {
      result.outcome = SettingsUpdate::Outcome::read_failed;
      result.error = e.what();
      return result;
    }
    try {
      if (!change(content)) return result;
      if (!content) throw std::logic_error("nothing to write");
    } catch (const std::exception& e) {
      result.outcome = SettingsUpdate::Outcome::change_failed;
      result.error = e.what();
      return result;
    }
    if (backup && !refresh_backup(path, mode))
      base::log_warning("Failed to refresh backup " + path.string() + ".bak");
    set_mode(path, mode);
    if (!base::atomic_write_json(path, *content, 2, mode)) {
      result.outcome = SettingsUpdate::Outcome::write_failed;
      result.error = "atomic write failed for " + path.string();
      return result;
    }
    set_mode(path, mode);
    result.outcome = SettingsUpdate::Outcome::written;
  } catch (const base::LockTimeout& e) {
    // The lock stayed held elsewhere: nothing was read or written.
    result.outcome = SettingsUpdate::Outcome::busy;
    result.error = e.what();
    result.busy_lock = e.path().empty() ? lock_path_of(path) : e.path();
  } catch (const std::exception& e) {
    // The lock could not be had (or the folder not made): nothing was written.
    result.outcome = SettingsUpdate::Outcome::write_failed;
    result.error = e.what();
  }
  return result;
}

SettingsUpdate save_provider_api_key(const std::string& provider, const std::string& api_key) {
  const auto set_key = [&](std::initializer_list<const char*> where) {
    return [&api_key, &provider, where](std::optional<Json>& content) {
      Json doc = content ? std::move(*content) : Json::object();
      if (!doc.is_object()) throw std::runtime_error("not a JSON object");
      Json* node = &doc;
      for (const char* key : where) node = &child_object(*node, key);
      child_object(*node, provider)["apiKey"] = api_key;
      content = std::move(doc);
      return true;
    };
  };

  const fs::path store = get_config_dir() / "llm_providers.json";
  SettingsUpdate done = update_settings_file(store, read_settings_strict, set_key({"providers"}), kKeyFileMode);
  if (done.outcome == SettingsUpdate::Outcome::busy) return done;
  if (!done.written()) base::log_error("Failed to save llm_providers.json: " + done.error);

  const fs::path gateway = get_llm_config_dir() / "openclaw.json";
  auto mirrored = update_settings_file(gateway, read_settings_strict, set_key({"models", "providers"}), kKeyFileMode);
  // The legacy file is a courtesy copy; the key is saved in its own file.
  if (!mirrored.written()) base::log_warning("Failed to update legacy openclaw.json: " + mirrored.error);
  return done;
}

}  // namespace pelmora::core
