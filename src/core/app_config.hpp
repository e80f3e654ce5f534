#pragma once
// The user settings file `app_config.json` of the storage root, and the path
// cache `config/path_cache.json` of automatically discovered folders.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

// The settings object; empty when the file is missing or blank. Text that is
// not JSON, or JSON that is not an object, is moved aside as
// `app_config.corrupted` (or `app_config.corrupted.<YYYYmmdd_HHMMSS>` when that
// name is taken) and the empty object is returned. A file that exists but
// cannot be read, is not UTF-8, or holds JSON past the bounded reader's
// limits raises std::runtime_error. Read through the settings memo: an
// unchanged file is not read again.
Json load_app_config();
// Merges the given top-level keys into the file, keeping the previous bytes in
// `app_config.json.bak`; throws std::runtime_error
// "save_app_config failed for <path>" when the final write fails. Data that
// cannot be serialised is logged and nothing is written.
void save_app_config(const Json& data);

// The base address of an outside service from the settings key `key`
// (trimmed, trailing slashes removed); `fallback` when the key is missing,
// blank or not text, or the settings cannot be read.
std::string service_base_url(std::string_view key, std::string_view fallback);

// `<config dir>/path_cache.json`.
fs::path _path_cache_path();
// The path cache object; empty when missing, unreadable or not an object.
Json _load_path_cache();
// Writes the path cache (the result is not reported).
void _save_path_cache(const Json& data);

// Writes through the durable writer; `context` labels the log lines. False
// (logged) when the write raised or failed. `mode` is the permission of a
// newly created file.
bool _write_json_atomic(const fs::path& path, const Json& payload, std::string_view context, unsigned mode = 0644);

}  // namespace pelmora::core
