/*
 * Fills an application folder from an installation's resource folder and keeps it current. Under
 * the tree walks sit two copy helpers: copy_with_times replaces its target, while
 * copy_missing_file leaves an existing one alone. The first start goes through the replacing
 * helper, the seeding of missing files through the other, and a later start removes stale
 * temporary files, merges `config` and then adds what `data`, `ops` and `tenants` lack. Helpers
 * hand failures up as error codes, and the walks log them and go on with the next entry;
 * create_runtime_tree throws instead. No state is kept between calls except the folders
 * themselves.
 */
#include "core/app_seed.hpp"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/app_config.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace {

// Files that hold provider keys: readable by their owner alone, whatever
// the permissions of the installation's copy.
bool is_key_file_name(const std::string& name) {
  // The match is on the exact file name. Both copy helpers and the config merge choose mode 0600
  // by this test, so a new file that holds keys, and its backup, must be listed here.
  return name == "llm_providers.json" || name == "llm_providers.json.bak" || name == "openclaw.json" ||
         name == "openclaw.json.bak";
}

// Copies a file over its target and carries the modification time along.
// A key file is written owner-only from its first byte (a plain copy would
// carry the installation's mode until it was narrowed).
std::error_code copy_with_times(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return ec;
  if (is_key_file_name(target.filename().string())) {
    auto bytes = base::read_text(source);
    if (!bytes) return std::make_error_code(std::errc::io_error);
    if (!base::atomic_write_text(target, *bytes, 0600)) return std::make_error_code(std::errc::io_error);
  } else {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return ec;
  }
  // Needed after both branches, since a newly written target carries the time of the copy and not
  // that of the source.
  auto t = fs::last_write_time(source, ec);
  if (!ec) fs::last_write_time(target, t, ec);
  return {};  // a time that cannot be carried over does not undo the copy
}

// Copies `source` to a `target` that does not exist, whole or not at all:
// the bytes go to a temporary name beside the target, which is then linked
// to the target's name, so a process seeding the same folder at the same time
// never sees half a file, and a file that appeared meanwhile is kept.
std::error_code copy_missing_file(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // Only a shortcut that saves the read: a target that appears after this test is still kept,
  // because the link below refuses an existing name.
  if (fs::exists(target, ec)) return {};
  const auto bytes = base::read_text(source);
  if (!bytes) return std::make_error_code(std::errc::io_error);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return ec;
  // The temporary file must lie in the target's own folder, since a hard link cannot cross file
  // systems. Its form also matches is_stale_temp_name: `a.json` gives `.a.json.<random>.tmp`, so a
  // leftover of an interrupted run below a scanned folder is removed by a later start.
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + base::random_hex(8) + ".tmp");
  // The mode is chosen by the target's name, as the temporary name would not be recognised as a
  // key file. The link shares the file's inode, so the target has this mode from the moment it
  // appears.
  if (!base::atomic_write_text(tmp, *bytes, is_key_file_name(target.filename().string()) ? 0600 : 0644))
    return std::make_error_code(std::errc::io_error);
  const auto t = fs::last_write_time(source, ec);
  if (!ec) fs::last_write_time(tmp, t, ec);  // a time that cannot be carried over does not undo the copy
  // link() fails with EEXIST when the name is taken, where rename() would silently replace the
  // other file.
  const int linked = ::link(tmp.c_str(), target.c_str());
  // Saved at once, because the unlink that follows may change errno.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  // EEXIST counts as success: the file another process put there is the one that stays.
  if (linked != 0 && link_errno != EEXIST) return std::error_code(link_errno, std::generic_category());
  return {};
}

// A settings file that the strategy-state migration builds from the older
// files a folder may hold, and those older files. Seeding never copies the
// shipped file into a `config` folder holding any of them: the migration at
// the dashboard's start must find it absent, carry the user's strategies,
// allocation and decision policy over, and keep a backup of what it read.
struct MigratedSetting {
  std::string_view name;
  // All three slots have to be filled: an unfilled one would be an empty name, which joined to the
  // folder gives the folder itself, and that exists.
  std::array<std::string_view, 3> built_from;
};
constexpr std::array<MigratedSetting, 1> kMigratedSettings{{
    {"unified_strategy_state.json", {"strategy_market_state.json", "active_instances.json", "strategy_custom_state.json"}},
}};

// Entries directly inside a folder, by name; empty when it cannot be listed.
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  // An error midway ends the loop, and the entries gathered up to then are still returned.
  for (; !ec && it != end; it.increment(ec)) out.push_back(*it);
  // Directory iteration has no defined order; sorting makes the upgrade work and log in the same
  // order on each run.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A whole number read from a number or numeric text, the fraction cut off.
std::optional<long long> as_whole_number(const Json& v) {
  double d;
  // Integers skip the path through double, which could not hold those beyond 2^53 exactly.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    auto n = base::number_from_text(v.get_ref<const std::string&>());
    if (!n) return std::nullopt;
    d = *n;
  } else {
    return std::nullopt;
  }
  // The bound lies just under 2^63 (about 9.22e18), so the cast below stays in range; casting a
  // larger double, an infinity or a NaN would be undefined behaviour.
  if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
  // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. A value of 0.5 becomes 0, which the limit
  // merge treats as no limit.
  return static_cast<long long>(std::trunc(d));
}

}  // namespace

bool _safe_copy2(const fs::path& source, const fs::path& target) {
  if (auto ec = copy_with_times(source, target)) {
    base::log_warning("Config bootstrap skipped for " + source.string() + ": " + ec.message());
    return false;
  }
  return true;
}

void _safe_copytree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    base::log_warning("Config bootstrap skipped for " + source.string() + ": " + ec.message());
    return;
  }
  fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    base::log_warning("Config bootstrap skipped for " + source.string() + ": " + ec.message());
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // The path below the source root, so `<source>/a/b.json` lands at `<target>/a/b.json`. A
    // folder is visited before its contents, so it has been created by the time they are copied.
    fs::path rel = it->path().lexically_relative(source);
    // Kept apart from `ec`, which belongs to the iterator: a failure on one entry must not end the
    // walk.
    std::error_code ec2;
    if (it->is_directory(ec2)) {
      fs::create_directories(target / rel, ec2);
      if (ec2) base::log_warning("Config bootstrap skipped for " + it->path().string() + ": " + ec2.message());
    } else {
      _safe_copy2(it->path(), target / rel);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop usually stops by its
  // own condition and the error is reported here.
  if (ec) base::log_warning("Config bootstrap skipped for " + source.string() + ": " + ec.message());
}

bool withheld_until_migrated(const fs::path& config_dir, std::string_view file_name) {
  for (const MigratedSetting& setting : kMigratedSettings) {
    if (setting.name != file_name) continue;
    for (std::string_view older : setting.built_from) {
      std::error_code ec;
      // One older file is enough. A name that cannot be examined counts as absent.
      if (fs::exists(config_dir / older, ec)) return true;
    }
  }
  return false;
}

void _copy_missing_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // Returns before the target folder is created, so callers may pass a source the installation
  // does not have.
  if (!fs::exists(source, ec)) return;
  fs::create_directories(target, ec);
  fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    base::log_warning("Config bootstrap skipped for " + source.string() + ": " + ec.message());
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path dst = target / it->path().lexically_relative(source);
    std::error_code ec2;
    if (it->is_directory(ec2)) {
      fs::create_directories(dst, ec2);
      if (ec2) base::log_warning("Config bootstrap skipped for " + it->path().string() + ": " + ec2.message());
    } else if (fs::exists(dst, ec2)) {
      // Present: nothing to copy, nothing withheld.
    } else if (withheld_until_migrated(dst.parent_path(), dst.filename().string())) {
      // The test looks in the folder the file would land in, at whatever depth, and not only in
      // the top `config`. It comes after the test for an existing target, so a file already in
      // place causes no message.
      base::log_info("Config bootstrap: " + dst.string() + " is left to the migration of the older files beside it");
    } else if (auto err = copy_missing_file(it->path(), dst)) {
      base::log_warning("Config bootstrap skipped for " + it->path().string() + ": " + err.message());
    }
  }
  if (ec) base::log_warning("Config bootstrap skipped for " + source.string() + ": " + ec.message());
}

bool _runtime_dir_writable(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return false;
  // Making or renaming entries in a folder takes both write and search permission. An existing
  // folder is no error for create_directories above, so this check decides for it.
  return ::access(path.c_str(), W_OK | X_OK) == 0;
}

bool is_stale_temp_name(std::string_view raw) {
  // The lowered copy must be a named variable, because the view `n` used below points into it.
  const std::string name = base::to_lower(raw);
  const std::string_view n = name;
  // <one or more characters>.tmp
  if (n.size() > 4 && ends_with(n, ".tmp")) return true;
  if (!ends_with(n, ".json")) return false;
  // app_config_<not a dot>....json and its siblings
  for (std::string_view prefix : {"app_config_", "path_cache_", "llm_providers_", "openclaw_"}) {
    // After the prefix come at least one character and the five of `.json`. `app_config_ab12.json`
    // has 20 characters where 17 are needed and matches; `app_config_.json` has 16 and does not.
    // The real `app_config.json` lacks the second underscore and is kept.
    if (n.size() >= prefix.size() + 1 + 5 && n.substr(0, prefix.size()) == prefix && n[prefix.size()] != '.')
      return true;
  }
  // <one or more characters>.json_<not a dot>....json
  for (std::size_t i = n.find(".json_", 1); i != std::string_view::npos; i = n.find(".json_", i + 1)) {
    // Skips the six characters of `.json_`. In `a.json_x.json`, i is 1 and c is 7, and the length
    // of 13 is exactly the 7 + 1 + 5 required.
    std::size_t c = i + 6;
    if (c < n.size() && n[c] != '.' && n.size() >= c + 1 + 5) return true;
  }
  return false;
}

int _cleanup_stale_json_temp_files(const fs::path& app_dir) {
  int removed = 0;
  // The limit is shared by all the folders, so earlier ones use it up first and what remains waits
  // for a later start.
  for (const char* sub : {"config", "data", "ops", "tenants", "logs"}) {
    if (removed >= kStaleTempLimit) break;
    const fs::path root = app_dir / sub;
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) {
      base::log_warning("Failed to scan temp files under " + root.string() + ": " + ec.message());
      continue;
    }
    for (; it != end && removed < kStaleTempLimit; it.increment(ec)) {
      if (ec) break;
      std::error_code ec2;
      // A folder is kept even when its name has a temporary form, though its contents are still
      // scanned.
      if (it->is_directory(ec2)) continue;
      if (!is_stale_temp_name(it->path().filename().string())) continue;
      // Only a removal that took place counts toward the limit. For a file already gone, remove
      // returns false without an error, which leads to the warning.
      if (fs::remove(it->path(), ec2) && !ec2) ++removed;
      else base::log_warning("Failed to remove stale temp file " + it->path().string());
    }
    if (ec) base::log_warning("Failed to scan temp files under " + root.string() + ": " + ec.message());
  }
  return removed;
}

Json _merge_runtime_config_dicts(std::string_view file_name, const Json& installed, const Json& existing) {
  Json merged = installed.is_object() ? installed : Json::object();
  if (existing.is_object()) {
    // Values are replaced whole, not merged: installed {"a": {"x": 1, "y": 2}} under existing
    // {"a": {"x": 5}} gives {"a": {"x": 5}}.
    for (auto it = existing.begin(); it != existing.end(); ++it) merged[it.key()] = it.value();
  }
  if (file_name == "llm_providers.json") {
    auto ip = installed.find("providers");
    auto ep = existing.find("providers");
    if (ip != installed.end() && ep != existing.end() && ip->is_object() && ep->is_object()) {
      // Starts again from the installation's map, because the pass above has put the user's whole
      // `providers` in its place. Installed p and q with the user's own q give p from the
      // installation and q entirely from the user.
      Json providers = *ip;
      for (auto it = ep->begin(); it != ep->end(); ++it) providers[it.key()] = it.value();
      merged["providers"] = providers;
    }
  } else if (file_name == "risk_governor_rules.json") {
    for (const char* key : {"max_positions_per_strategy", "max_same_side_per_strategy"}) {
      std::optional<long long> inst, exist;
      if (auto it = installed.find(key); it != installed.end()) inst = as_whole_number(*it);
      if (auto it = existing.find(key); it != existing.end()) exist = as_whole_number(*it);
      // Without a positive installed limit there is nothing to cap by, and the value from the
      // general merge stands.
      if (!inst || *inst <= 0) continue;
      // A missing, unreadable, zero or negative user limit yields to the installed one. Otherwise
      // the smaller wins: installed 3 against 5 gives 3, and installed 6 against the text "4"
      // gives the number 4.
      if (!exist || *exist <= 0) merged[key] = *inst;
      else merged[key] = std::min(*inst, *exist);
    }
  }
  return merged;
}

void upgrade_runtime_config(const fs::path& resource_dir, const fs::path& app_dir) {
  const fs::path src = resource_dir / "config";
  std::error_code ec;
  if (!fs::is_directory(src, ec)) return;
  const fs::path dst = app_dir / "config";
  // This call also creates the `config` folder when it is absent, so the copies below have
  // somewhere to go.
  if (!_runtime_dir_writable(dst)) {
    base::log_warning("Config upgrade skipped: runtime config dir is not writable: " + dst.string());
    return;
  }
  for (const auto& entry : sorted_entries(src)) {
    const std::string name = entry.path().filename().string();
    const fs::path target = dst / name;
    std::error_code ec2;
    if (entry.is_directory(ec2) && !name.starts_with(".")) {
      // A folder the user lacks is copied with everything below it. In one that exists, only
      // missing `.json` files directly inside are added; nothing there is merged or replaced, and
      // subfolders are not entered.
      if (!fs::exists(target, ec2)) {
        _safe_copytree(entry.path(), target);
        base::log_info("Config upgrade: copied new directory " + target.string());
      } else if (fs::is_directory(target, ec2)) {
        for (const auto& inner : sorted_entries(entry.path())) {
          const std::string iname = inner.path().filename().string();
          std::error_code ec3;
          if (!ends_with(iname, ".json") || !inner.is_regular_file(ec3)) continue;
          if (fs::exists(target / iname, ec3)) continue;
          if (_safe_copy2(inner.path(), target / iname))
            base::log_info("Config upgrade: copied new persona " + (target / iname).string());
        }
      }
      continue;
    }
    // Folders whose name starts with a dot also reach this line and are dropped here, as they are
    // not regular files.
    if (!ends_with(name, ".json") || !entry.is_regular_file(ec2)) continue;
    if (!fs::exists(target, ec2)) {
      if (withheld_until_migrated(dst, name))
        base::log_info("Config upgrade: " + target.string() + " is left to the migration of the older files beside it");
      else
        _safe_copy2(entry.path(), target);
      // A file just copied already equals the installation's, and a withheld one must stay absent,
      // so neither goes on to the merge.
      continue;
    }
    auto inst_text = base::read_text(entry.path());
    auto cur_text = base::read_text(target);
    std::optional<Json> inst, cur;
    if (inst_text && cur_text && base::utf8_valid(*inst_text) && base::utf8_valid(*cur_text)) {
      inst = base::parse_json(*inst_text);
      cur = base::parse_json(*cur_text);
    }
    // If either side cannot be read, is not valid UTF-8 or does not parse, the user's file is left
    // as it is.
    if (!inst || !cur) {
      base::log_warning("Config upgrade merge failed for " + target.string());
      continue;
    }
    // Only objects have keys to merge; for an array or a plain value on either side the user's
    // file stands.
    if (!inst->is_object() || !cur->is_object()) continue;
    _write_json_atomic(target, _merge_runtime_config_dicts(name, *inst, *cur), "config upgrade merge " + name,
                       is_key_file_name(name) ? 0600 : 0644);
  }
}

void seed_first_run(const fs::path& resource_dir, const fs::path& app_dir) {
  for (const char* sub : {"config", "data", "ops", "tenants"}) {
    std::error_code ec;
    // This copy overwrites files of the same name, so it must not run on a folder whose settings
    // are in use.
    if (fs::is_directory(resource_dir / sub, ec)) _safe_copytree(resource_dir / sub, app_dir / sub);
  }
  for (const char* file : {"VERSION", "app_config.json"}) {
    std::error_code ec;
    // Only `app_config.json` is spared; an existing `VERSION` is overwritten to match the
    // installation.
    if (std::string_view(file) == "app_config.json" && fs::exists(app_dir / file, ec)) continue;  // the user's
    if (fs::exists(resource_dir / file, ec)) _safe_copy2(resource_dir / file, app_dir / file);
  }
}

void seed_missing(const fs::path& resource_dir, const fs::path& app_dir) {
  for (const char* sub : {"config", "data", "ops", "tenants"}) _copy_missing_tree(resource_dir / sub, app_dir / sub);
  for (const char* file : {"VERSION", "app_config.json"}) {
    std::error_code ec;
    // A file the installation does not ship is passed over silently; copy_missing_file would
    // report it as a read error.
    if (!fs::exists(resource_dir / file, ec)) continue;
    if (auto err = copy_missing_file(resource_dir / file, app_dir / file))
      base::log_warning("Config bootstrap skipped for " + (resource_dir / file).string() + ": " + err.message());
  }
}

void seed_missing_settings(const fs::path& resource_dir, const fs::path& app_dir) {
  _copy_missing_tree(resource_dir / "config", app_dir / "config");
}

bool settings_folder_empty(const fs::path& app_dir) {
  std::error_code ec;
  // A `config` that exists but is not a folder also counts as having no settings.
  if (!fs::is_directory(app_dir / "config", ec)) return true;
  // A folder that cannot be examined counts as not empty, so a failed look is never taken for a
  // new folder.
  return fs::is_empty(app_dir / "config", ec) && !ec;
}

void refresh_later_run(const fs::path& resource_dir, const fs::path& app_dir) {
  _cleanup_stale_json_temp_files(app_dir);
  std::error_code ec;
  if (fs::exists(resource_dir / "VERSION", ec)) {
    // Replaces the old file, unlike the `app_config.json` step below, which runs only when the
    // target is absent.
    if (auto err = copy_with_times(resource_dir / "VERSION", app_dir / "VERSION"))
      base::log_warning("Failed to refresh VERSION at " + (app_dir / "VERSION").string() + ": " + err.message());
  }
  if (fs::exists(resource_dir / "app_config.json", ec) && !fs::exists(app_dir / "app_config.json", ec)) {
    if (auto err = copy_with_times(resource_dir / "app_config.json", app_dir / "app_config.json"))
      base::log_warning("Failed to seed app_config.json into " + app_dir.string() + ": " + err.message());
  }
  upgrade_runtime_config(resource_dir, app_dir);
  // `config` is left out because the upgrade above has handled it, including the merge that this
  // copy does not do.
  for (const char* sub : {"data", "ops", "tenants"}) _copy_missing_tree(resource_dir / sub, app_dir / sub);
}

void create_runtime_tree(const fs::path& app_dir) {
  static constexpr std::array<const char*, 17> kTree = {
      "logs",          "data/bridge",     "data/inbox",         "data/outbox",     "data/auth",
      "data/compliance", "data/bridge/archive", "data/learning", "data/bars_cache", "memory/trades",
      "memory/strategies", "memory/patterns", "memory/lessons", "memory/daily",     "memory/weekly",
      "memory/regimes",  "memory/agents"};
  // This is the overload that throws. It accepts folders that exist and creates parents, so `data`
  // and `memory` need no entries of their own.
  for (const char* rel : kTree) fs::create_directories(app_dir / rel);
}

}  // namespace pelmora::core
