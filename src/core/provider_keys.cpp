#include "core/provider_keys.hpp"

#include <filesystem>
#include <stdexcept>

#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/mt5_discovery.hpp"

namespace pelmora::core {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kOwnerOnly = 0600;

// Leaves a file readable and writable by its owner only.
void restrict_to_owner(const fs::path& p) {
  std::error_code ec;
  if (fs::exists(p, ec)) fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

// The object stored at `path`, the empty object when missing; throws when the
// file cannot be read or is not a JSON object.
Json read_object(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  auto text = base::read_text(path);
  if (!text) throw std::runtime_error("unreadable " + path.string());
  auto parsed = base::parse_json(*text);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("not a JSON object: " + path.string());
  return std::move(*parsed);
}

// The object under `key`, created when missing; throws when it is another kind.
Json& child_object(Json& parent, const std::string& key) {
  if (!parent.contains(key)) parent[key] = Json::object();
  Json& child = parent[key];
  if (!child.is_object()) throw std::runtime_error("'" + key + "' is not an object");
  return child;
}

// Copies the current bytes to `<name>.bak` (owner-only); false on failure.
bool refresh_backup(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  fs::path bak = path;
  bak += ".bak";
  restrict_to_owner(bak);  // before the new bytes go in
  auto bytes = base::read_text(path);
  if (!bytes || !base::write_text(bak, *bytes, kOwnerOnly)) return false;
  restrict_to_owner(bak);
  return true;
}

// Writes a key file with owner-only permissions from the first byte on.
bool write_key_file(const fs::path& path, const Json& data, std::string_view context) {
  restrict_to_owner(path);
  bool ok = _write_json_atomic(path, data, context, kOwnerOnly);
  restrict_to_owner(path);
  return ok;
}

}  // namespace

bool save_provider_api_key(const std::string& provider, const std::string& api_key) {
  bool saved = false;
  try {
    const fs::path path = get_config_dir() / "llm_providers.json";
    Json store = read_object(path);
    Json& entry = child_object(child_object(store, "providers"), provider);
    entry["apiKey"] = api_key;
    if (!refresh_backup(path)) base::log_warning("Failed to refresh llm_providers backup " + path.string() + ".bak");
    saved = write_key_file(path, store, "save llm_providers");
  } catch (const std::exception& e) {
    base::log_error(std::string("Failed to save llm_providers.json: ") + e.what());
    saved = false;
  }

  try {
    const fs::path dir = get_llm_config_dir();
    const fs::path path = dir / "openclaw.json";
    Json cfg = read_object(path);
    Json& entry = child_object(child_object(child_object(cfg, "models"), "providers"), provider);
    entry["apiKey"] = api_key;
    if (!refresh_backup(path)) base::log_warning("Failed to refresh openclaw backup " + path.string() + ".bak");
    fs::create_directories(dir);
    write_key_file(path, cfg, "save legacy openclaw config");
  } catch (const std::exception& e) {
    // The legacy file is a courtesy copy; the key is saved in its own file.
    base::log_warning(std::string("Failed to update legacy openclaw.json: ") + e.what());
  }
  return saved;
}

}  // namespace pelmora::core
