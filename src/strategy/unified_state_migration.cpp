/*
 * Merges the older market, instance, custom-strategy and scheduler data with the manifests and
 * lifecycle records of the strategies folder into one JSON state and saves it. The entry point
 * returns the stored state when its schema version matches and otherwise runs the whole migration.
 * The order in which sources are applied decides who wins: market rows come first, manifests only
 * fill their gaps, and lifecycle stages overwrite. The old files are copied aside before the save,
 * and a failed save ends in an exception.
 */
#include "strategy/unified_state_migration.hpp"

#include <map>
#include <stdexcept>

#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "strategy/plugin_files.hpp"
#include "strategy/unified_state.hpp"

namespace pelmora::strategy {

namespace {

// Lets the steps below treat a source as an object without further checks: an absent or non-object
// document becomes {}, in which lookups and loops find nothing.
Json object_or_empty(const std::optional<Json>& j) { return j && j->is_object() ? *j : Json::object(); }

bool non_empty_text(const Json& row, const char* key) {
  return row.is_object() && row.contains(key) && row[key].is_string() && !row[key].get<std::string>().empty();
}

// Walks up from the parent of the config folder, so the nearest "strategies" directory wins. A
// root path is its own parent, which ends the loop. The error_code overload makes an unreadable
// candidate count as no match instead of throwing.
std::optional<fs::path> find_strategies_dir(const fs::path& config_dir) {
  std::error_code ec;
  for (fs::path p = config_dir.parent_path();; p = p.parent_path()) {
    fs::path candidate = p / "strategies";
    if (fs::is_directory(candidate, ec)) return candidate;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// Best effort: a missing source or a failed copy is passed over silently. The source's
// modification time is set last, because the copy itself would leave a new one.
void copy_keeping_time(const fs::path& src, const fs::path& dst_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) return;
  fs::copy_file(src, dst_dir / src.filename(), fs::copy_options::overwrite_existing, ec);
  if (ec) return;
  auto t = fs::last_write_time(src, ec);
  if (!ec) fs::last_write_time(dst_dir / src.filename(), t, ec);
}

}  // namespace

Json ensure_unified_state() {
  auto file = base::read_json(unified_state_path());
  if (file && file->is_object()) {
    auto it = file->find("schema_version");
    // The integer check comes before get, so a version stored as text leads to a migration and not
    // to an exception.
    if (it != file->end() && it->is_number_integer() && it->get<long long>() == SCHEMA_VERSION) return *file;
  }
  return migrate_to_unified_state();
}

Json migrate_to_unified_state() {
  const fs::path config_dir = core::get_config_dir();
  const fs::path unified = unified_state_path();
  std::error_code ec;

  // 1. Backup folder, named by the UTC time.
  const std::string stamp = base::fmt_utc(base::now(), "%Y%m%dT%H%M%SZ");
  const fs::path backup = config_dir / "backup" / ("legacy_migration_" + stamp);
  fs::create_directories(backup, ec);

  // 2. Sources.
  Json market = object_or_empty(base::read_json(config_dir / "strategy_market_state.json"));
  Json active = object_or_empty(base::read_json(config_dir / "active_instances.json"));
  Json custom = object_or_empty(base::read_json(config_dir / "strategy_custom_state.json"));
  const fs::path logs_dir = config_dir.parent_path() / "logs";
  const bool have_logs = fs::is_directory(logs_dir, ec);
  Json effective = have_logs ? object_or_empty(base::read_json(logs_dir / "effective_params.json")) : Json::object();

  // 3. Lifecycle records and manifests of the strategies folder.
  std::map<std::string, Json> lifecycles;
  std::vector<std::pair<std::string, Json>> manifests;
  if (auto sdir = find_strategies_dir(config_dir)) {
    for (const auto& entry : fs::directory_iterator(*sdir, ec)) {
      const std::string name = entry.path().filename().string();
      // Files of this folder are read as the registries read them: a
      // named pipe, a link or an oversized file is skipped, never waited on.
      auto read_folder_json = [](const fs::path& file) {
        PluginManifestRead read = read_plugin_manifest(file);
        if (!read.value) warn_skipped_plugin_file("manifest", file, read.fault, read.why);
        return object_or_empty(read.value);
      };
      if (entry.is_directory(ec)) {
        Json rec = read_folder_json(entry.path() / "lifecycle.json");
        if (!rec.empty()) {
          lifecycles[name] = rec;
        }
      } else if (name.size() > 14 && name.ends_with(".manifest.json")) {
        Json m = read_folder_json(entry.path());
        if (m.empty()) continue;
        // The suffix ".manifest.json" has 14 characters: "gold.manifest.json" has 18, so without a
        // strategy_id its id is the first 4, "gold". The size test above keeps a file named just
        // ".manifest.json" from giving an empty id.
        std::string id = non_empty_text(m, "strategy_id") ? m["strategy_id"].get<std::string>()
                                                          : name.substr(0, name.size() - 14);
        manifests.emplace_back(id, m);
      }
    }
  }

  // 4. Strategies.
  Json strategies = market.contains("strategies") && market["strategies"].is_object() ? market["strategies"]
                                                                                       : Json::object();
  for (const auto& [id, m] : manifests) {
    // The writes below need an object, so any other value is replaced. After that only absent
    // fields are filled: values from the market file win, and a second manifest with the same id
    // changes nothing.
    if (!strategies.contains(id) || !strategies[id].is_object()) strategies[id] = Json::object();
    Json& row = strategies[id];
    if (!non_empty_text(row, "display_name"))
      row["display_name"] = non_empty_text(m, "name") ? m["name"] : Json(id);
    if (!row.contains("is_custom")) row["is_custom"] = false;
    if (!row.contains("base_engine")) row["base_engine"] = m.value("base_strategy_id", Json(nullptr));
  }
  for (const auto& [id, rec] : lifecycles) {
    if (!strategies.contains(id) || !strategies[id].is_object()) strategies[id] = Json::object();
    // Unlike the manifest fields, this replaces a stage already in the row.
    if (non_empty_text(rec, "stage")) strategies[id]["lifecycle_stage"] = rec["stage"];
  }
  for (auto it = custom.begin(); it != custom.end(); ++it) {
    // Custom entries never create a strategy, they only mark existing rows. A row that got
    // is_custom = false from a manifest above keeps it.
    if (!it.value().is_object() || !strategies.contains(it.key()) || !strategies[it.key()].is_object()) continue;
    if (!strategies[it.key()].contains("is_custom")) strategies[it.key()]["is_custom"] = true;
  }

  // 5. Instances.
  Json instances = Json::object();
  if (market.contains("runtime_instances") && market["runtime_instances"].is_array()) {
    for (const auto& row : market["runtime_instances"]) {
      if (!row.is_object() || !row.contains("instance_id")) continue;
      // An id that is not text, such as the number 7, is turned into text first. The trimmed id is
      // the key, so " a1" and "a1" share one entry and the later row replaces the earlier.
      std::string id = base::trim(row["instance_id"].is_string() ? row["instance_id"].get<std::string>()
                                                                 : base::py_str(row["instance_id"]));
      if (!id.empty()) instances[id] = row;
    }
  }
  add_active_instance_rows(instances, active, LegacyInstanceRowOptions{.with_migration_fields = true});

  // 6. Scheduler.
  Json scheduler;
  // An empty runtime_scheduler counts as absent. The fallback is derived from the instances, so
  // this step has to follow step 5.
  if (effective.contains("runtime_scheduler") && effective["runtime_scheduler"].is_object() &&
      !effective["runtime_scheduler"].empty())
    scheduler = effective["runtime_scheduler"];
  else
    scheduler = build_scheduler_from_instances(instances);

  // 7. The state.
  const std::string now = base::fmt_iso_utc_short(base::now());
  Json state = Json::object();
  state["schema_version"] = SCHEMA_VERSION;
  state["strategies"] = strategies;
  state["instances"] = instances;
  state["scheduler"] = scheduler;
  state["decision_policy"] =
      market.contains("decision_policy") && market["decision_policy"].is_object() ? market["decision_policy"]
                                                                                  : Json::object();
  state["custom_workspace"] = normalize_custom_workspace(custom);
  state["updated_at"] = now;
  state["last_migration"] = now;

  // 8. Backups of what is about to be replaced or superseded. A unified file
  // that exists but is damaged or of another version is kept there too, so
  // nothing is overwritten without a copy.
  for (const char* f : {"strategy_market_state.json", "active_instances.json", "strategy_custom_state.json"})
    copy_keeping_time(config_dir / f, backup);
  if (have_logs) copy_keeping_time(logs_dir / "effective_params.json", backup);
  // Must stay ahead of the save, which replaces this file.
  copy_keeping_time(unified, backup);

  // 9. Save.
  if (!save_unified_state(state)) throw std::runtime_error("Failed to write unified_strategy_state.json");
  invalidate_cache();
  return state;
}

}  // namespace pelmora::strategy
