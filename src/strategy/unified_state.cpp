/*
 * Answers the strategy state by trying sources in order: the process-wide cache slot, the state
 * file with its repairs, a merge of the older files, then a built-in default. A valid file passes
 * through take-over, cleaning of mixed instances and the identity check, in that order, and a
 * repair that changes something writes the file back. Two shared records save work: the slot holds
 * the last answer for a short time, and the repaired-state memo holds while the files read stay
 * unchanged. Saving expires the slot. The accessors at the end work on a state passed in or on a
 * freshly loaded one.
 */
#include "strategy/unified_state.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/settings_file.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"

namespace pelmora::strategy {

namespace {

// Seconds, compared with differences of base::monotonic(), so a change of the wall clock neither
// extends nor cuts the life of a cached state.
constexpr double kCacheTtl = 5.0;

struct CacheSlot {
  std::mutex mu;
  std::shared_ptr<const Json> state;  // shared with the repaired-state memo; never changed
  double stored_at = 0.0;             // monotonic seconds; 0 means expired
} g_cache;

// The files the repairs of a valid state read, as the settings memo answered
// them (null: not read), and whether a repair wrote the state file.
struct RepairReads {
  std::shared_ptr<const base::SettingsFile> copy;    // the installation copy
  std::shared_ptr<const base::SettingsFile> active;  // the legacy active_instances.json
  bool wrote = false;
};

// The repaired state of the last valid state file, with the settings-memo
// answers it was made from. The settings memo answers with the very same
// object while a file's bytes are unchanged, so the same answers for the
// state file and for every file its repairs read give the same repaired
// state: it is made once per content, and a file another process changed is
// a new answer, seen by the next load. One entry; a repair that wrote a file
// is never kept (the written file is read again).
struct RepairedState {
  // Guards the three fields below as one entry. It is held only to copy or replace them, not while
  // files are read.
  std::mutex mu;
  std::shared_ptr<const base::SettingsFile> file;
  RepairReads reads;
  std::shared_ptr<const Json> state;
} g_repaired;

// Held while the provider itself runs, so a provider must not load the state or set another
// provider: either would lock this mutex again on the same thread.
std::mutex g_provider_mu;
InstallationCopyProvider g_installation_copy;

std::string now_iso() { return base::fmt_iso_utc_short(base::now()); }

// A path ending in a separator has no filename, so its parent is used: `/app/Logs/` gives `logs`,
// the same as `/app/Logs`.
std::string lower_last_component(const fs::path& p) {
  fs::path q = p;
  if (!q.has_filename()) q = q.parent_path();
  return base::to_lower(q.filename().string());
}

// A missing key, a non-object and blank text all give "", so callers test for emptiness alone and
// need no separate check for presence.
std::string trimmed_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return base::trim(base::json_text(*it));
}

// Letter case and surrounding blanks do not matter: " Running " counts. A row without a status
// does not.
bool is_running(const Json& row) {
  return row.is_object() && base::to_lower(base::trim(base::json_text(row.value("status", Json(""))))) == "running";
}

// Returns a copy, which the caller may change or keep after `state` is gone. A value of another
// type under the key counts as absent.
Json map_or_empty(const Json& state, const char* key) {
  if (state.is_object()) {
    auto it = state.find(key);
    if (it != state.end() && it->is_object()) return *it;
  }
  return Json::object();
}

// The map under `key`, read in place; an empty map when there is none.
const Json& map_in_place(const Json& state, const char* key) {
  // Static, so the reference returned for a missing map stays valid. A map that is found lives
  // inside `state`, which the caller must keep alive while using it.
  static const Json kEmpty = Json::object();
  if (state.is_object()) {
    auto it = state.find(key);
    if (it != state.end() && it->is_object()) return *it;
  }
  return kEmpty;
}

// The version must be a JSON integer equal to SCHEMA_VERSION: the text "1" and the number 1.0 both
// fail. A null pointer stands for a file that gave no object. For the state file, failing here
// sends the load to the older files.
bool valid_state(const Json* j) {
  if (!j || !j->is_object()) return false;
  auto it = j->find("schema_version");
  return it != j->end() && it->is_number_integer() && it->get<long long>() == SCHEMA_VERSION;
}

// Replaces whatever the slot held and restarts its lifetime. Readers that already hold the
// previous state keep it alive through their own pointer.
void store_in_slot(std::shared_ptr<const Json> state) {
  std::lock_guard lk(g_cache.mu);
  g_cache.state = std::move(state);
  g_cache.stored_at = base::monotonic();
}

void stamp(Json& state) {
  state["schema_version"] = SCHEMA_VERSION;
  state["updated_at"] = now_iso();
}

std::optional<fs::path> installation_copy_path() {
  std::lock_guard lk(g_provider_mu);
  // Without a provider there is nothing to take over from, and take_over_if_due returns the state
  // as it came.
  if (!g_installation_copy) return std::nullopt;
  return g_installation_copy();
}

// --- take-over from the installation copy -------------------------------

// An id the dashboard's deploy made: `inst_<strategy id>_<epoch milliseconds>`
// for the row's own strategy. Older runtimes never wrote millisecond stamps,
// so such an instance is the user's own deployment, not a legacy leftover.
bool deployed_by_dashboard(const std::string& id, const Json& row) {
  const std::string sid = row.is_object() ? trimmed_text(row, "strategy_id") : std::string();
  const std::string prefix = "inst_" + sid + "_";
  // For strategy `ema_macd` the prefix `inst_ema_macd_` has 14 characters, so the id must have
  // exactly 27 and end in 13 digits. The length is tested first, so the digit search below covers
  // just those 13.
  if (sid.empty() || id.size() != prefix.size() + 13 || id.rfind(prefix, 0) != 0) return false;
  return id.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// Looks for three signs: a row marked with the legacy revision, ids that all begin with `inst_`,
// and a scheduler carrying the automatic reason. The first settles the answer at once, whatever
// the other rows hold. A state without instances is not legacy, so an empty one is left alone.
bool looks_legacy(const Json& state) {
  Json instances = map_or_empty(state, "instances");
  if (instances.empty()) return false;
  bool all_inst = true;
  bool any_id = false;
  bool any_deployed = false;
  for (auto it = instances.begin(); it != instances.end(); ++it) {
    if (it.value().is_object() &&
        base::to_lower(trimmed_text(it.value(), "config_revision")) == "active_instances_legacy")
      return true;
    std::string id = base::trim(it.key());
    if (id.empty()) continue;
    any_id = true;
    // One foreign id is enough to rule out this sign: `inst_a_1` alone matches, `inst_a_1` beside
    // `bot7` does not, and the scheduler's reason then decides.
    if (id.rfind("inst_", 0) != 0) all_inst = false;
    if (deployed_by_dashboard(id, it.value())) any_deployed = true;
  }
  // Every id beginning with `inst_` marks an old auto-built runtime, unless
  // one of them is a dashboard deployment: taking the installation copy over
  // then would silently replace the user's instances with the shipped ones.
  if (any_id && all_inst && !any_deployed) return true;
  // This is the reason build_scheduler_from_instances writes. clean_mixed_instances replaces it
  // with its own, so a cleaned state no longer matches here.
  Json sched = map_or_empty(state, "scheduler");
  return base::to_lower(trimmed_text(sched, "reason")) == "auto_built_from_instances";
}

std::set<std::string> instance_id_set(const Json& state) {
  std::set<std::string> ids;
  Json instances = map_or_empty(state, "instances");
  for (auto it = instances.begin(); it != instances.end(); ++it) ids.insert(it.key());
  return ids;
}

Json take_over_if_due(Json state, const fs::path& unified_path, RepairReads& reads) {
  auto copy_path = installation_copy_path();
  if (!copy_path) return state;
  // Read through the settings memo, as the state itself.
  const std::shared_ptr<const base::SettingsFile> copy_read = base::read_settings_file(*copy_path);
  // Recorded before the copy is judged, so that even an unusable copy is part of what the repaired
  // state depends on. If it becomes usable later, the memo no longer matches and the take-over is
  // considered again.
  reads.copy = copy_read;
  const Json* copy = copy_read->object();
  if (!valid_state(copy)) return state;
  if (!looks_legacy(state)) return state;
  auto copy_ids = instance_id_set(*copy);
  auto runtime_ids = instance_id_set(state);
  // In effect, the copy has instances and its ids differ from the running ones. Copy {a, b}
  // against {c} is due, and so is {a} against {a, b}; equal sets or an empty copy are not. Once
  // taken over, the ids are equal, so the next load does not repeat it.
  bool due = copy_ids.size() > runtime_ids.size() || (!copy_ids.empty() && copy_ids != runtime_ids);
  if (!due) return state;

  // The copy is the base, so its instances and scheduler replace the runtime's. Only custom
  // strategies, a non-empty workspace and a non-empty decision policy are carried over from the
  // old state.
  Json merged = *copy;
  Json strategies = map_or_empty(*copy, "strategies");
  Json runtime_strategies = map_or_empty(state, "strategies");
  for (auto it = runtime_strategies.begin(); it != runtime_strategies.end(); ++it) {
    const Json& row = it.value();
    // Only a JSON true marks a custom strategy; the text "true" or the number 1 does not. Where
    // both sides have the same id, the copy's row stays.
    if (row.is_object() && row.contains("is_custom") && row["is_custom"].is_boolean() && row["is_custom"].get<bool>() &&
        !strategies.contains(it.key()))
      strategies[it.key()] = row;
  }
  merged["strategies"] = strategies;
  auto rws = state.find("custom_workspace");
  if (rws != state.end() && rws->is_object() && !rws->empty())
    merged["custom_workspace"] = normalize_custom_workspace(*rws);
  Json policy = map_or_empty(state, "decision_policy");
  if (!policy.empty()) merged["decision_policy"] = policy;
  stamp(merged);
  base::atomic_write_json(unified_path, merged);
  // Keeps the merged state out of the memo, since `file` there would name the content from before
  // this write.
  reads.wrote = true;
  return merged;
}

// --- mixed runtime instances ---------------------------------------------

// Enabled instance ids by strategy, from the legacy active_instances.json.
// Valid JSON that is not an object is a failure the caller handles.
std::map<std::string, std::set<std::string>> enabled_ids_by_strategy(const fs::path& legacy_dir, RepairReads& reads) {
  std::map<std::string, std::set<std::string>> out;
  const std::shared_ptr<const base::SettingsFile> read = base::read_settings_file(legacy_dir / "active_instances.json");
  // Noted before the content is checked, so that the memo is compared with this answer also when
  // the file was missing or damaged.
  reads.active = read;
  // A missing or unparsable file gives an empty result, which clean_mixed_instances takes as
  // nothing to clean. Valid JSON of the wrong type throws instead, and the load then falls back to
  // the older files.
  const Json* doc = read->parsed.value ? &*read->parsed.value : nullptr;
  if (!doc) return out;
  if (!doc->is_object()) throw std::runtime_error("active_instances.json is not an object");
  auto it = doc->find("instances");
  if (it == doc->end() || !it->is_array()) return out;
  for (const auto& row : *it) {
    if (!row.is_object()) continue;
    auto en = row.find("enabled");
    // A row without `enabled` counts as enabled, the same rule add_active_instance_rows uses.
    bool enabled = en == row.end() || base::json_truthy(*en);
    if (!enabled) continue;
    std::string id = trimmed_text(row, "id");
    std::string sid = trimmed_text(row, "strategy_id");
    // Both ids are needed: a row lacking either cannot tell which instances of a strategy are to
    // stay.
    if (!id.empty() && !sid.empty()) out[sid].insert(id);
  }
  return out;
}

// Drops automatically named instances that the legacy list does not enable for their strategy,
// then rebuilds the scheduler from the rest. The state comes back untouched when it has no
// instances, the list enables nothing or no row is dropped.
Json clean_mixed_instances(Json state, const fs::path& legacy_dir, const fs::path& unified_path, RepairReads& reads) {
  auto it = state.find("instances");
  // Returning here leaves `reads.active` null, which tells the memo check that the legacy list had
  // no part in the result.
  if (it == state.end() || !it->is_object() || it->empty()) return state;
  auto enabled = enabled_ids_by_strategy(legacy_dir, reads);
  if (enabled.empty()) return state;
  Json kept = Json::object();
  bool dropped = false;
  for (auto row = it->begin(); row != it->end(); ++row) {
    std::string id = base::trim(row.key());
    if (id.empty()) continue;
    const Json& value = row.value();
    std::string sid = value.is_object() ? trimmed_text(value, "strategy_id") : "";
    auto en = enabled.find(sid);
    // A row goes only if the list enables other ids for its strategy and its own id begins with
    // `inst_<strategy id>`. With `inst_ema_2` enabled for `ema`, `inst_ema_1` is dropped, while
    // `bot1` of `ema` and every row of a strategy the list does not name are kept.
    if (!sid.empty() && en != enabled.end() && !en->second.empty() && !en->second.count(id) &&
        id.rfind("inst_" + sid, 0) == 0) {
      dropped = true;
      continue;
    }
    kept[id] = value.is_object() ? value : Json::object();
  }
  // `kept` also has trimmed ids and empty objects in place of malformed rows. Those changes alone
  // do not justify a write, so they are discarded here.
  if (!dropped) return state;
  // Rebuilt in full, because the old id lists, weights and maps may still name dropped instances.
  Json sched = build_scheduler_from_instances(kept);
  sched["reason"] = "cleaned_mixed_runtime_instances";
  // The builder lists only running instances, so this is empty when none of the kept ones runs,
  // and both selections below are then blank. Otherwise the id is a key of `kept`, which makes the
  // lookup of its strategy valid.
  std::string first = sched["active_instance_ids"].empty() ? "" : sched["active_instance_ids"][0].get<std::string>();
  sched["selected_instance_id"] = first;
  sched["selected_strategy_id"] = first.empty() ? "" : trimmed_text(kept[first], "strategy_id");
  state["instances"] = kept;
  state["scheduler"] = sched;
  stamp(state);
  base::atomic_write_json(unified_path, state);
  reads.wrote = true;
  return state;
}

// --- scheduler identity ---------------------------------------------------

const std::pair<const char*, const char*> kIdentityPairs[] = {
    {"selected_instance_id", "selected_strategy_id"},
    {"entry_owner_instance_id", "entry_owner_strategy_id"},
};

// Returns true when the scheduler changed.
bool sanitize_identity(Json& state, bool drop_mode) {
  // Without drop_mode, each instance and strategy pair is checked against the active list and the
  // instance rows. The result matters to the load, which writes the file only on true, so a
  // consistent state is not rewritten each time.
  auto it = state.find("scheduler");
  if (it == state.end() || !it->is_object()) return false;
  Json& sched = *it;
  Json before = sched;
  // Blanks both pairs without checking them. Keys that were absent are created, and that counts as
  // a change too.
  if (drop_mode) {
    for (auto [ik, sk] : kIdentityPairs) {
      sched[ik] = "";
      sched[sk] = "";
    }
    return sched != before;
  }
  std::vector<std::string> active;
  if (auto a = sched.find("active_instance_ids"); a != sched.end() && a->is_array())
    for (const auto& e : *a) {
      std::string t = base::trim(base::json_text(e));
      if (!t.empty()) active.push_back(t);
    }
  Json instances = map_or_empty(state, "instances");
  bool changed = false;
  for (auto [ik, sk] : kIdentityPairs) {
    bool has_i = sched.contains(ik), has_s = sched.contains(sk);
    // A pair with neither key stays absent; this mode does not add identity keys.
    if (!has_i && !has_s) continue;
    std::string iid = trimmed_text(sched, ik);
    std::string sid = trimmed_text(sched, sk);
    if (iid.empty()) {
      // A strategy without an instance has no owner to confirm it, so it is cleared.
      if (!sid.empty()) {
        sched[sk] = "";
        changed = true;
      }
      continue;
    }
    bool listed = false;
    for (const auto& a : active) listed = listed || a == iid;
    // An empty active list rejects nothing. With active ids [a], a selected `b` is blanked
    // together with its strategy; with no active ids, `b` goes on to the check against its row.
    if (!active.empty() && !listed) {
      sched[ik] = "";
      sched[sk] = "";
      changed = true;
      continue;
    }
    // The instance row decides which strategy is meant. If the scheduler pairs `a` with `rsi` but
    // the row of `a` says `ema`, `ema` is stored. A missing row, or one without a strategy id,
    // leaves the pair as it is.
    if (auto row = instances.find(iid); row != instances.end() && row->is_object()) {
      std::string row_sid = trimmed_text(*row, "strategy_id");
      if (!row_sid.empty() && row_sid != sid) {
        sched[sk] = row_sid;
        changed = true;
      }
    }
  }
  if (!changed) sched = before;
  return changed;
}

// --- legacy merge ------------------------------------------------------------

std::optional<Json> legacy_merge(const std::optional<fs::path>& app_root) {
  // Also reached when repairing a valid state file threw. The merged state is returned without
  // being written, so the state file remains as it was.
  core::daemon_log(
      "[LEGACY_MERGE] _legacy_merge invoked \xE2\x80\x94 unified_strategy_state.json is missing or corrupt", "WARN");
  fs::path legacy_dir = legacy_config_dir(app_root);
  auto market = base::read_json(legacy_dir / "strategy_market_state.json");
  // The market file is the one source the merge cannot do without. Lacking it, the load answers
  // the default state, even if the other older files exist.
  if (!market || !market->is_object()) return std::nullopt;
  Json strategies = map_or_empty(*market, "strategies");
  Json runtime_instances = market->contains("runtime_instances") && (*market)["runtime_instances"].is_array()
                               ? (*market)["runtime_instances"]
                               : Json::array();
  Json policy = map_or_empty(*market, "decision_policy");
  auto custom = base::read_json(legacy_dir / "strategy_custom_state.json");
  Json workspace = normalize_custom_workspace(custom ? *custom : Json::object());
  // The count comes from the market file and the raised value goes only into the merged state: no
  // count gives 1, a stored 2 gives 3.
  long long merge_count = base::json_int(*market, "_legacy_merge_count", 0) + 1;

  Json instances = Json::object();
  for (const auto& row : runtime_instances) {
    if (!row.is_object()) continue;
    std::string id = trimmed_text(row, "instance_id");
    // Keyed by the row's own instance_id. If two rows share an id, the later one replaces the
    // earlier.
    if (!id.empty()) instances[id] = row;
  }
  // Added second on purpose: ids already present are skipped, so a runtime row wins over the row
  // of the same id in the legacy list.
  if (auto active = base::read_json(legacy_dir / "active_instances.json"); active && active->is_object())
    add_active_instance_rows(instances, *active);

  // The dashboard's scheduler copy in effective_params.json.
  Json sched;
  fs::path eff = legacy_dir.parent_path() / "logs" / "effective_params.json";
  // The fallback serves a root that is itself a logs directory. For `/app/logs` the first path is
  // `/app/logs/logs/effective_params.json`; if that does not exist,
  // `/app/logs/effective_params.json` is tried.
  if (!fs::exists(eff) && app_root) {
    eff = (lower_last_component(*app_root) == "logs" ? *app_root : *app_root / "logs") / "effective_params.json";
  }
  if (auto e = base::read_json(eff); e && e->is_object()) {
    auto rs = e->find("runtime_scheduler");
    if (rs != e->end() && rs->is_object() && !rs->empty()) sched = *rs;
  }
  // Still null when no non-empty scheduler was found in that file, so one is derived from the
  // merged instances.
  if (sched.is_null()) sched = build_scheduler_from_instances(instances);

  Json state = Json::object();
  state["schema_version"] = SCHEMA_VERSION;
  state["strategies"] = strategies;
  state["instances"] = instances;
  state["scheduler"] = sched;
  state["decision_policy"] = policy;
  state["custom_workspace"] = workspace;
  state["updated_at"] = now_iso();
  state["_legacy_merge_count"] = merge_count;
  // Scheduler and instances may come from different files, so the selected and owner ids are
  // cleared rather than carried over.
  sanitize_identity(state, /*drop_mode=*/true);
  return state;
}

}  // namespace

// --- public ---------------------------------------------------------------

void set_installation_copy_provider(InstallationCopyProvider provider) {
  // A state already in the cache slot is still answered until it expires. The repaired-state memo
  // asks the provider again at each check, so it notices a new path.
  std::lock_guard lk(g_provider_mu);
  g_installation_copy = std::move(provider);
}

fs::path unified_state_path(const std::optional<fs::path>& app_root) {
  if (app_root) return *app_root / "config" / UNIFIED_FILENAME;
  return core::get_config_dir() / UNIFIED_FILENAME;
}

fs::path legacy_config_dir(const std::optional<fs::path>& app_root) {
  // A root that is itself a config directory, in any letter case, is used directly: `/app/Config`
  // stays as it is, while `/app` becomes `/app/config`.
  if (app_root) return lower_last_component(*app_root) == "config" ? *app_root : *app_root / "config";
  return core::get_config_dir();
}

// Numbers and numeric text are both accepted: 2.5 gives 2.5 and "0.5" gives 0.5. Other types count
// as 1.0, and negative values pass through unchanged. A zero weight therefore cannot be used to
// switch an instance off; the status does that.
double instance_allocation(const Json& value) {
  double a = 0.0;
  if (value.is_number())
    a = value.get<double>();
  else if (value.is_string())
    a = base::number_from_text(value.get<std::string>()).value_or(0.0);
  return a == 0.0 ? 1.0 : a;
}

void add_active_instance_rows(Json& instances, const Json& doc, const LegacyInstanceRowOptions& options) {
  auto it = doc.find("instances");
  if (it == doc.end() || !it->is_array()) return;
  for (const auto& row : *it) {
    if (!row.is_object()) continue;
    std::string id = trimmed_text(row, "id");
    std::string sid = trimmed_text(row, "strategy_id");
    // Rows already in `instances` are not overwritten, and of two list rows with the same id the
    // first wins.
    if (id.empty() || sid.empty() || instances.contains(id)) continue;
    auto en = row.find("enabled");
    bool enabled = en == row.end() || base::json_truthy(*en);
    Json r = Json::object();
    r["instance_id"] = id;
    r["strategy_id"] = sid;
    r["strategy_name"] = sid;
    r["allocation"] = instance_allocation(row.value("allocation", Json(nullptr)));
    // A disabled row is added all the same, as paused, so the instance stays visible but
    // build_scheduler_from_instances does not make it active.
    r["status"] = enabled ? "running" : "paused";
    r["role"] = "live_support";
    if (options.with_migration_fields) {
      std::string t = now_iso();
      // looks_legacy searches for this mark, so a state holding such a row becomes a candidate for
      // the take-over from the installation copy.
      r["config_revision"] = "active_instances_legacy";
      r["deployed_at"] = t;
      r["updated_at"] = t;
    }
    instances[id] = r;
  }
}

// Rows `a` (ema, 1.0) and `b` (ema, 2.0) running and `c` (rsi) paused give active ids [a, b],
// active strategies [ema], weight 3.0 for ema and mode single_active. Input that is not an object
// gives the same keys with empty lists and maps.
Json build_scheduler_from_instances(const Json& instances) {
  Json active_ids = Json::array(), active_sids = Json::array();
  Json iw = Json::object(), sw = Json::object(), sim = Json::object(), rows = Json::array();
  if (instances.is_object()) {
    for (auto it = instances.begin(); it != instances.end(); ++it) {
      const Json& row = it.value();
      if (!row.is_object()) continue;
      // Taken before the status check: `instances` in the result lists paused rows too, unlike the
      // active lists and weights.
      rows.push_back(row);
      if (!is_running(row)) continue;
      std::string sid = trimmed_text(row, "strategy_id");
      if (sid.empty()) continue;
      double w = instance_allocation(row.value("allocation", Json(nullptr)));
      active_ids.push_back(it.key());
      // The first running instance of a strategy sets up its list and a weight of 0.0. The sum
      // below reads that number back, so it has to exist beforehand.
      if (!sim.contains(sid)) {
        active_sids.push_back(sid);
        sim[sid] = Json::array();
        sw[sid] = 0.0;
      }
      iw[it.key()] = w;
      sim[sid].push_back(it.key());
      sw[sid] = sw[sid].get<double>() + w;
    }
  }
  Json s = Json::object();
  // Counts strategies, not instances: two instances of one strategy are still single_active, and
  // so is an empty scheduler.
  s["mode"] = active_sids.size() > 1 ? "multi_active" : "single_active";
  s["arbiter"] = "allocation-weighted";
  s["reason"] = "auto_built_from_instances";
  s["active_instance_ids"] = active_ids;
  s["active_strategy_ids"] = active_sids;
  s["instance_weights"] = iw;
  s["strategy_weights"] = sw;
  s["strategy_instance_map"] = sim;
  s["instances"] = rows;
  return s;
}

// Builds a new object from known keys only, so unknown ones are dropped and values of the wrong
// type become defaults. The draft and generatedHistory are present in every result. Normalizing a
// result again changes nothing, which lets both the writers and get_custom_workspace apply it.
Json normalize_custom_workspace(const Json& workspace) {
  Json ws = workspace.is_object() ? workspace : Json::object();
  Json d = ws.contains("draft") && ws["draft"].is_object() ? ws["draft"] : Json::object();
  // The key is tested before `o[k]`, because indexing a const object with a missing key is not
  // allowed.
  auto text = [](const Json& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  auto map = [](const Json& o, const char* k) { return o.contains(k) && o[k].is_object() ? o[k] : Json::object(); };
  Json draft = Json::object();
  draft["name"] = text(d, "name");
  draft["document"] = text(d, "document");
  std::string target = text(d, "compileTarget");
  draft["compileTarget"] = target.empty() ? "template" : target;
  for (const char* k : {"strategySpec", "optimized", "evaluation", "validationReport", "workflowMeta"})
    draft[k] = map(d, k);
  std::string save_state = text(d, "saveState");
  draft["saveState"] = save_state.empty() ? "saved" : save_state;
  draft["lastSavedAt"] = text(d, "lastSavedAt");
  Json out = Json::object();
  out["draft"] = draft;
  out["generatedHistory"] =
      ws.contains("generatedHistory") && ws["generatedHistory"].is_array() ? ws["generatedHistory"] : Json::array();
  // These, and the three texts after them, appear only when non-empty, so a reader must expect
  // them to be absent.
  for (const char* k : {"conversation", "knowledge_state"})
    if (ws.contains(k) && ws[k].is_object() && !ws[k].empty()) out[k] = ws[k];
  for (const char* k : {"mode", "name", "document"})
    if (ws.contains(k) && ws[k].is_string() && !ws[k].get<std::string>().empty()) out[k] = ws[k];
  return out;
}

Json default_unified_state() {
  Json s = Json::object();
  s["schema_version"] = SCHEMA_VERSION;
  // The strategy is enabled but has no instance, so the accessors for running strategies and
  // instances return nothing for this state.
  s["strategies"] = Json{{"ema_macd", Json{{"enabled", true},
                                           {"lifecycle_stage", "paper"},
                                           {"is_custom", false},
                                           {"display_name", "EMA+MACD+RSI+BB"}}}};
  s["instances"] = Json::object();
  s["scheduler"] = Json{{"mode", "idle"},
                        {"arbiter", "allocation-weighted"},
                        {"reason", "hardcoded_default"},
                        {"active_instance_ids", Json::array()},
                        {"active_strategy_ids", Json::array()},
                        {"instance_weights", Json::object()},
                        {"strategy_weights", Json::object()},
                        {"strategy_instance_map", Json::object()}};
  s["decision_policy"] = Json::object();
  s["custom_workspace"] = normalize_custom_workspace(Json::object());
  s["updated_at"] = now_iso();
  return s;
}

namespace {

// Two settings-memo answers for one file that give the repairs the same
// input: the very same answer (the memo hands it out again while the bytes
// are unchanged), or both a missing file (not kept, so answered anew).
bool same_settings_answer(const std::shared_ptr<const base::SettingsFile>& a,
                          const std::shared_ptr<const base::SettingsFile>& b) {
  // Also covers two null pointers, meaning that the file was not read either time. A damaged file
  // matches only through the same answer object.
  if (a == b) return true;
  return a && b && !a->parsed.value && !b->parsed.value && a->parsed.fault == base::JsonFault::missing &&
         b->parsed.fault == base::JsonFault::missing;
}

// The repaired state kept for this state file answer, when the files its
// repairs read still give the answers they gave then; null otherwise.
std::shared_ptr<const Json> repaired_state_kept(const std::shared_ptr<const base::SettingsFile>& file,
                                                const std::optional<fs::path>& app_root) {
  std::shared_ptr<const base::SettingsFile> copy, active;
  std::shared_ptr<const Json> state;
  {
    std::lock_guard lk(g_repaired.mu);
    // Comparing pointers is enough because the memo holds `file` itself: while it does, no other
    // answer can be given the same address.
    if (!g_repaired.state || g_repaired.file != file) return nullptr;
    copy = g_repaired.reads.copy;
    active = g_repaired.reads.active;
    // The three pointers are copied under the lock and compared after it is released, so slow file
    // reads do not block other loads.
    state = g_repaired.state;
  }
  // The same files asked again, as the repairs ask them.
  const std::optional<fs::path> copy_path = installation_copy_path();
  // No path now matches only a repair that had no path either, so a copy that appears or goes away
  // makes the kept state void.
  if (!same_settings_answer(copy_path ? base::read_settings_file(*copy_path) : nullptr, copy)) return nullptr;
  // Null means the repairs found no instances to clean and did not read this list. With the same
  // state file and copy they would not read it now either, so it need not be asked for.
  if (active &&
      !same_settings_answer(base::read_settings_file(legacy_config_dir(app_root) / "active_instances.json"), active))
    return nullptr;
  return state;
}

}  // namespace

std::shared_ptr<const Json> load_unified_state_shared(const std::optional<fs::path>& app_root, bool use_cache) {
  // Passing false skips only this lookup; the state loaded below still goes into the slot for
  // later readers. The lock ends with this block, so threads that find the slot expired may load
  // at the same time, and the last to store wins.
  if (use_cache) {
    std::lock_guard lk(g_cache.mu);
    if (g_cache.stored_at > 0 && g_cache.state && g_cache.state->is_object() && !g_cache.state->empty() &&
        base::monotonic() - g_cache.stored_at < kCacheTtl)
      return g_cache.state;
  }
  fs::path path = unified_state_path(app_root);
  // Through the settings memo: the file is parsed once while it is unchanged.
  const std::shared_ptr<const base::SettingsFile> read = base::read_settings_file(path);
  // Points into the object `read` owns, so `read` has to live as long as `file` is used.
  const Json* file = read->object();
  if (valid_state(file)) {
    try {
      if (std::shared_ptr<const Json> kept = repaired_state_kept(read, app_root)) {
        store_in_slot(kept);
        return kept;
      }
      RepairReads reads;
      // The take-over comes first because it may exchange all instances. The cleaning and the
      // identity check then judge the rows that will really be in use.
      Json state = take_over_if_due(*file, path, reads);
      state = clean_mixed_instances(std::move(state), legacy_config_dir(app_root), path, reads);
      if (sanitize_identity(state, /*drop_mode=*/false)) {
        base::atomic_write_json(path, state);
        reads.wrote = true;
      }
      auto shared = std::make_shared<const Json>(std::move(state));
      {
        // File, reads and state are replaced or cleared under one lock, so a reader cannot combine
        // the state of one repair with the files of another.
        std::lock_guard lk(g_repaired.mu);
        if (reads.wrote) {
          g_repaired.file.reset();
          g_repaired.reads = RepairReads{};
          g_repaired.state.reset();
        } else {
          g_repaired.file = read;
          g_repaired.reads = std::move(reads);
          g_repaired.state = shared;
        }
      }
      store_in_slot(shared);
      return shared;
    } catch (const std::exception& e) {
      // The older files still answer, and the next load tries the repair again.
      base::log_warning(std::string("unified strategy state repair failed, using legacy files: ") + e.what());
    }
  }
  if (auto merged = legacy_merge(app_root); merged && !merged->empty()) {
    auto shared = std::make_shared<const Json>(std::move(*merged));
    store_in_slot(shared);
    return shared;
  }
  // The default goes into the slot as well, so a state file that appears meanwhile is seen only
  // after the slot expires, is invalidated or is bypassed.
  auto def = std::make_shared<const Json>(default_unified_state());
  store_in_slot(def);
  return def;
}

Json load_unified_state(const std::optional<fs::path>& app_root, bool use_cache) {
  // A copy: callers never share one mutable state.
  return *load_unified_state_shared(app_root, use_cache);
}

bool save_unified_state(Json& data, const std::optional<fs::path>& app_root) {
  // Changes the caller's object, and the new stamp stays in it even if the write fails.
  stamp(data);
  bool ok = base::atomic_write_json(unified_state_path(app_root), data);
  // After a failed write the slot is left valid, so cached reads go on answering the state they
  // had.
  if (ok) invalidate_cache();
  return ok;
}

void invalidate_cache() {
  std::lock_guard lk(g_cache.mu);
  // The state itself stays in the slot until the next store; a time of 0 alone makes the lookup
  // fail. The repaired-state memo needs no reset, as it is checked against the file's current
  // answer.
  g_cache.stored_at = 0.0;
}

Json get_strategies(const Json& s) { return map_or_empty(s, "strategies"); }
Json get_instances(const Json& s) { return map_or_empty(s, "instances"); }
Json get_scheduler(const Json& s) { return map_or_empty(s, "scheduler"); }
Json get_decision_policy(const Json& s) { return map_or_empty(s, "decision_policy"); }
Json get_custom_workspace(const Json& s) {
  // Normalized on reading too, so a state saved with a partial workspace still gives callers the
  // complete draft.
  if (s.is_object() && s.contains("custom_workspace") && s["custom_workspace"].is_object())
    return normalize_custom_workspace(s["custom_workspace"]);
  return normalize_custom_workspace(Json::object());
}

// Each strategy is listed once, at the place of its first running instance; running rows without a
// strategy id are left out.
std::vector<std::string> get_running_strategy_ids(const Json& s) {
  std::vector<std::string> out;
  const Json& inst = map_in_place(s, "instances");
  for (auto it = inst.begin(); it != inst.end(); ++it) {
    if (!is_running(it.value())) continue;
    std::string sid = trimmed_text(it.value(), "strategy_id");
    if (sid.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == sid;
    if (!seen) out.push_back(sid);
  }
  return out;
}

// Takes running rows without a strategy id too, so it can list instances that have no counterpart
// in get_running_strategy_ids.
std::vector<std::string> get_running_instance_ids(const Json& s) {
  std::vector<std::string> out;
  const Json& inst = map_in_place(s, "instances");
  for (auto it = inst.begin(); it != inst.end(); ++it)
    if (is_running(it.value())) out.push_back(it.key());
  return out;
}

// Gives the rows without their keys, so an instance's id is known to the caller only if the row
// itself carries it.
Json get_running_instances(const Json& s) {
  Json out = Json::array();
  const Json& inst = map_in_place(s, "instances");
  for (auto it = inst.begin(); it != inst.end(); ++it)
    if (is_running(it.value())) out.push_back(it.value());
  return out;
}

// An unknown id and a row that is not an object both give an empty object, so the caller cannot
// tell the two apart.
Json get_strategy(const Json& s, const std::string& id) {
  Json st = get_strategies(s);
  auto it = st.find(id);
  return it != st.end() && it->is_object() ? *it : Json::object();
}

Json get_instance(const Json& s, const std::string& id) {
  Json in = get_instances(s);
  auto it = in.find(id);
  return it != in.end() && it->is_object() ? *it : Json::object();
}

// Values are passed on as they are, including any that are not objects, and their keys are lost.
Json instances_as_list(const Json& s) {
  Json out = Json::array();
  Json in = get_instances(s);
  for (auto it = in.begin(); it != in.end(); ++it) out.push_back(it.value());
  return out;
}

Json strategies_as_list(const Json& s) {
  Json out = Json::array();
  Json st = get_strategies(s);
  for (auto it = st.begin(); it != st.end(); ++it) {
    Json row = Json::object();
    // Set before the row's fields are copied, so a strategy_id inside the row replaces the key. A
    // row that is not an object gives an entry with this id alone.
    row["strategy_id"] = it.key();
    if (it.value().is_object())
      for (auto f = it.value().begin(); f != it.value().end(); ++f) row[f.key()] = f.value();
    out.push_back(row);
  }
  return out;
}

// Each of these forms loads on its own, so two calls in a row may answer from different states.
// Code that needs several parts to agree should load once and use the forms that take a state.
Json get_strategies() { return get_strategies(*load_unified_state_shared()); }
Json get_instances() { return get_instances(*load_unified_state_shared()); }
Json get_scheduler() { return get_scheduler(*load_unified_state_shared()); }
Json get_decision_policy() { return get_decision_policy(*load_unified_state_shared()); }
Json get_custom_workspace() { return get_custom_workspace(*load_unified_state_shared()); }
std::vector<std::string> get_running_strategy_ids() { return get_running_strategy_ids(*load_unified_state_shared()); }
std::vector<std::string> get_running_instance_ids() { return get_running_instance_ids(*load_unified_state_shared()); }
Json get_running_instances() { return get_running_instances(*load_unified_state_shared()); }

}  // namespace pelmora::strategy
