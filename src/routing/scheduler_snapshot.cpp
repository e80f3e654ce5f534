#include "routing/scheduler_snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/daemon_log.hpp"
#include "core/mt5_discovery.hpp"
#include "strategy/strategy_contracts.hpp"
#include "strategy/unified_state.hpp"

namespace pelmora::routing {

namespace fs = std::filesystem;

namespace {

std::mutex& sched_reader_mutex() {
  static std::mutex m;
  return m;
}
UnifiedStateReader& sched_reader_slot() {
  static UnifiedStateReader reader;
  return reader;
}

Json sched_read_unified(const std::optional<fs::path>& root, bool use_cache) {
  UnifiedStateReader reader;
  {
    std::lock_guard<std::mutex> g(sched_reader_mutex());
    reader = sched_reader_slot();
  }
  if (reader) return reader(root, use_cache);
  return strategy::load_unified_state(root, use_cache);
}

// Files the scheduler reads are edited by hand or by the dashboard: bounded,
// and anything that is not a map reads as an empty map.
Json sched_read_map(const fs::path& path) {
  base::JsonLimits limits;
  limits.max_bytes = std::size_t{16} << 20;
  base::BoundedJson read = base::read_bounded_json(path, limits);
  if (read.value && read.value->is_object()) return *read.value;
  return Json::object();
}

double sched_round4(double x) { return base::round_half_even(x, 4); }

// The raw allocation of an instance row: `allocation` when the key is there
// (null or zero count 0), else `weight`, else 0; negatives and values that
// are not numbers count 0.
double sched_raw_allocation(const Json& row) {
  const Json* v = base::json_find(row, "allocation");
  if (!v) v = base::json_find(row, "weight");
  if (!v || v->is_null() || v->is_boolean()) return 0.0;
  std::optional<double> n = base::json_to_number(*v, false);
  if (!n || !std::isfinite(*n) || *n < 0) return 0.0;
  return *n;
}

bool sched_is_running(const Json& row) {
  return row.is_object() && base::to_lower(base::trim(base::json_text_or(row, "status"))) == "running";
}

// A running instance whose id may not become part of a name is left out.
bool sched_id_usable(const std::string& id) {
  if (base::is_safe_name(id)) return true;
  core::daemon_log("[SCHEDULER] instance id refused (not a plain name): " + base::utf8_truncate(id, 80), "WARN");
  return false;
}

// Strategy id -> instance ids, in first-seen order.
struct SchedStrategyMap {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  void add(const std::string& sid, const std::string& iid) {
    for (auto& e : entries)
      if (e.first == sid) {
        e.second.push_back(iid);
        return;
      }
    entries.push_back({sid, {iid}});
  }
  std::vector<std::string> strategy_ids() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.first);
    return out;
  }
  Json to_json() const {
    Json out = Json::object();
    for (const auto& e : entries) out[e.first] = e.second;
    return out;
  }
  std::string strategy_of(const std::string& iid) const {
    for (const auto& e : entries)
      if (std::find(e.second.begin(), e.second.end(), iid) != e.second.end()) return e.first;
    return "";
  }
};

Json sched_text_list(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// Strategy weights as the rounded sums of their instances' weights.
Json sched_strategy_weight_sums(const SchedStrategyMap& smap, const Json& instance_weights) {
  Json out = Json::object();
  for (const auto& [sid, ids] : smap.entries) {
    double sum = 0;
    for (const auto& id : ids) sum += base::json_num(instance_weights, id, 0.0);
    out[sid] = sched_round4(sum);
  }
  return out;
}

// The active list of a stored block as trimmed, non-empty texts.
std::vector<std::string> sched_text_entries(const Json& block, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = base::json_find(block, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    std::string s = base::trim(base::json_text(e));
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

bool sched_nonempty_list(const Json& block, std::string_view key) {
  const Json* v = base::json_find(block, key);
  return v && v->is_array() && !v->empty();
}

// Sets the rebuilt weights, maps and lead on the snapshot.
void sched_apply_rebuild(Json& snap, const std::vector<std::string>& ids, const SchedStrategyMap& smap,
                         const std::vector<double>& raw, const Json& instance_rows) {
  std::vector<std::pair<std::string, double>> pairs;
  for (std::size_t i = 0; i < ids.size(); ++i) pairs.push_back({ids[i], raw[i]});
  AllocationShares shares = allocation_shares(pairs);
  Json weights = Json::object();
  for (const auto& [id, w] : shares.weights) weights[id] = w;
  snap["active_instances"] = sched_text_list(ids);
  snap["active_instance_ids"] = sched_text_list(ids);
  snap["active_strategy_ids"] = sched_text_list(smap.strategy_ids());
  snap["instance_weights"] = weights;
  snap["strategy_weights"] = sched_strategy_weight_sums(smap, weights);
  snap["strategy_instance_map"] = smap.to_json();
  snap["instances"] = instance_rows;
  snap["selected_instance_id"] = shares.lead;
  snap["selected_strategy_id"] = smap.strategy_of(shares.lead);
}

std::string sched_stored_or(const Json& block, std::string_view key, std::string_view fallback) {
  std::string v = base::trim(base::json_text_or(block, key));
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

void set_unified_state_reader(UnifiedStateReader reader) {
  std::lock_guard<std::mutex> g(sched_reader_mutex());
  sched_reader_slot() = std::move(reader);
}

AllocationShares allocation_shares(const std::vector<std::pair<std::string, double>>& raw) {
  AllocationShares out;
  double total = 0;
  for (const auto& [id, a] : raw) total += a;
  for (const auto& [id, a] : raw) {
    double w = total > 0 ? a / total : 1.0 / static_cast<double>(raw.size());
    out.weights.push_back({id, sched_round4(w)});
  }
  double best = -1;
  for (const auto& [id, w] : out.weights)
    if (w > best || (w == best && id > out.lead)) {
      best = w;
      out.lead = id;
    }
  return out;
}

Json _load_scheduler_snapshot(const fs::path& project_root, const Json& engine_request) {
  Json state;
  try {
    state = sched_read_unified(project_root, false);
  } catch (const std::exception&) {
    core::daemon_log("[LEGACY_FALLBACK] _load_scheduler_snapshot: unified state unavailable, using legacy path",
                     "WARN");
    return _load_scheduler_snapshot_legacy(project_root, engine_request);
  }
  Json block = strategy::get_scheduler(state);
  if (!block.is_object()) block = Json::object();
  Json instances = strategy::get_instances(state);
  if (!instances.is_object()) instances = Json::object();

  // 2-3. Running instances, their ids, strategies and allocations.
  Json running_rows = Json::array();
  std::vector<std::string> running_ids;
  std::vector<double> running_raw;
  SchedStrategyMap running_map;
  for (const auto& [key, row] : instances.items()) {
    if (!sched_is_running(row)) continue;
    std::string id = base::trim(base::json_text_or(row, "instance_id"));
    if (!id.empty() && !sched_id_usable(id)) continue;
    running_rows.push_back(row);
    if (id.empty()) continue;
    running_ids.push_back(id);
    running_map.add(strategy::canonical_strategy_id(base::json_text_or(row, "strategy_id")), id);
    running_raw.push_back(sched_raw_allocation(row));
  }
  const std::vector<std::string> running_sids = running_map.strategy_ids();

  // 4. The stored active ids that still run, and the stored strategy ids.
  std::vector<std::string> active_ids;
  for (const auto& id : sched_text_entries(block, "active_instance_ids")) {
    const Json* row = base::json_find(instances, id);
    if (row && sched_is_running(*row) && base::is_safe_name(id)) active_ids.push_back(id);
  }
  std::set<std::string> stored_sids;
  for (const auto& s : sched_text_entries(block, "active_strategy_ids"))
    stored_sids.insert(strategy::canonical_strategy_id(s));

  // 5-6. A stale block is rebuilt from the running instances.
  const bool stale = !running_ids.empty() &&
                     (active_ids.empty() ||
                      std::set<std::string>(active_ids.begin(), active_ids.end()) !=
                          std::set<std::string>(running_ids.begin(), running_ids.end()) ||
                      stored_sids != std::set<std::string>(running_sids.begin(), running_sids.end()));
  if (stale) {
    Json snap = block;
    snap["mode"] = running_ids.size() == 1 ? "single_active" : "multi_active";
    snap["arbiter"] = sched_stored_or(block, "arbiter", "allocation-weighted");
    snap["reason"] = "reconciled_from_running_instances";
    sched_apply_rebuild(snap, running_ids, running_map, running_raw, running_rows);
    return snap;
  }

  // 7. A current block names its active ids under both keys.
  if (!active_ids.empty()) {
    block["active_instance_ids"] = sched_text_list(active_ids);
    block["active_instances"] = sched_text_list(active_ids);
  }

  // 8. Weights recovered from the active rows when missing or all zero.
  if (!active_ids.empty()) {
    const Json* stored = base::json_find(block, "instance_weights");
    bool recover = !stored || !stored->is_object() || stored->empty();
    if (!recover) {
      bool any_positive = false;
      for (const auto& id : active_ids) {
        const Json* w = base::json_find(*stored, id);
        if (!w) {
          recover = true;
          break;
        }
        if (base::json_to_number(*w, false).value_or(0.0) > 0) any_positive = true;
      }
      if (!recover && !any_positive) recover = true;
    }
    if (recover) {
      SchedStrategyMap smap;
      std::vector<double> raw;
      double total = 0;
      for (const auto& id : active_ids) {
        const Json& row = instances[id];
        smap.add(strategy::canonical_strategy_id(base::json_text_or(row, "strategy_id")), id);
        raw.push_back(sched_raw_allocation(row));
        total += raw.back();
      }
      Json weights = Json::object();
      Json sweights = Json::object();
      for (std::size_t i = 0; i < active_ids.size(); ++i)
        weights[active_ids[i]] =
            sched_round4(total > 0 ? raw[i] / total : 1.0 / static_cast<double>(active_ids.size()));
      if (total > 0) {
        for (const auto& [sid, ids] : smap.entries) {
          double sum = 0;
          for (const auto& id : ids)
            sum += raw[std::find(active_ids.begin(), active_ids.end(), id) - active_ids.begin()];
          sweights[sid] = sched_round4(sum / total);
        }
      } else {
        sweights = sched_strategy_weight_sums(smap, weights);
      }
      block["instance_weights"] = weights;
      block["strategy_weights"] = sweights;
      block["strategy_instance_map"] = smap.to_json();
      block["reason"] = "recovered_missing_instance_weights";
    }
  }

  // 9. A block that names something active is used as it stands.
  if (sched_nonempty_list(block, "active_instance_ids") || sched_nonempty_list(block, "active_strategy_ids")) {
    if (!sched_nonempty_list(block, "instances")) {
      Json rows = Json::array();
      for (const auto& [key, row] : instances.items()) {
        std::string id = base::trim(base::json_text_or(row, "instance_id"));
        if (active_ids.empty() || std::find(active_ids.begin(), active_ids.end(), id) != active_ids.end())
          rows.push_back(row);
      }
      block["instances"] = rows;
    }
    const Json* weights = base::json_find(block, "instance_weights");
    if (base::trim(base::json_text_or(block, "selected_strategy_id")).empty() && weights && weights->is_object() &&
        !weights->empty()) {
      std::string top_sid;
      double best = 0;
      bool have = false;
      const Json* sw = base::json_find(block, "strategy_weights");
      if (sw && sw->is_object())
        for (const auto& [sid, w] : sw->items()) {
          double v = base::json_to_number(w, false).value_or(0.0);
          if (!have || v > best || (v == best && sid > top_sid)) {
            best = v;
            top_sid = sid;
            have = true;
          }
        }
      std::string top_iid;
      const Json* sim = base::json_find(block, "strategy_instance_map");
      if (!top_sid.empty() && sim && sim->is_object()) {
        const Json* list = base::json_find(*sim, top_sid);
        if (list && list->is_array() && !list->empty()) top_iid = base::trim(base::json_text((*list)[0]));
      }
      if (!top_sid.empty() && !top_iid.empty()) {
        block["selected_instance_id"] = top_iid;
        block["selected_strategy_id"] = top_sid;
      }
    }
    return block;
  }

  // 10. The hand-kept active instance file.
  const Json doc = sched_read_map(project_root / "config" / "active_instances.json");
  const Json* entries = base::json_find(doc, "instances");
  std::vector<std::string> file_ids;
  std::vector<double> file_raw;
  SchedStrategyMap file_map;
  Json file_rows = Json::array();
  if (entries && entries->is_array()) {
    for (const auto& e : *entries) {
      if (!e.is_object()) continue;
      const Json* enabled = base::json_find(e, "enabled");
      if (enabled && !base::json_truthy(*enabled)) continue;
      std::string id = base::trim(base::json_text_or(e, "id"));
      if (id.empty() || !sched_id_usable(id)) continue;
      std::string sid = strategy::canonical_strategy_id(base::json_text_or(e, "strategy_id"));
      double raw = sched_raw_allocation(Json{{"allocation", e.value("allocation", Json(0))}});
      Json row = instances.contains(id) && instances[id].is_object() ? instances[id] : Json::object();
      row["instance_id"] = id;
      row["strategy_id"] = sid;
      row["status"] = "running";
      row["allocation"] = raw;
      file_ids.push_back(id);
      file_raw.push_back(raw);
      file_map.add(sid, id);
      file_rows.push_back(row);
    }
  }
  if (!file_ids.empty()) {
    Json snap = block;
    snap["mode"] = file_ids.size() == 1 ? "single_active" : "multi_active";
    snap["arbiter"] = sched_stored_or(doc, "arbiter", sched_stored_or(block, "arbiter", "allocation-weighted"));
    snap["reason"] = "recovered_from_active_instances";
    sched_apply_rebuild(snap, file_ids, file_map, file_raw, file_rows);
    return snap;
  }

  // 11. Nothing to run.
  Json snap = block;
  snap["mode"] = "idle";
  snap["arbiter"] = sched_stored_or(block, "arbiter", "allocation-weighted");
  snap["reason"] = "no_running_instances";
  snap["active_instances"] = Json::array();
  snap["active_instance_ids"] = Json::array();
  snap["active_strategy_ids"] = Json::array();
  snap["instance_weights"] = Json::object();
  snap["strategy_weights"] = Json::object();
  snap["strategy_instance_map"] = Json::object();
  snap["instances"] = Json::array();
  snap["selected_instance_id"] = "";
  snap["selected_strategy_id"] = "";
  snap["health_alerts"] = Json::array({"NO_RUNNING_INSTANCES"});
  return snap;
}

SchedulerSnapshotLock::SchedulerSnapshotLock(const fs::path& project_root)
    : lock_([&] {
        fs::create_directories(project_root / "config");
        return project_root / "config" / "strategy_market_state.lock";
      }(),
            /*shared=*/true, /*blocking=*/true) {
  lock_.acquire();
}

Json _load_effective_payload(const fs::path& project_root) {
  return sched_read_map(project_root / "logs" / "effective_params.json");
}

Json _read_unified_state(bool use_cache) { return sched_read_unified(std::nullopt, use_cache); }

std::vector<std::string> _get_running_strategy_ids() {
  try {
    return strategy::get_running_strategy_ids(sched_read_unified(std::nullopt, true));
  } catch (const std::exception&) {
    core::daemon_log(
        "[LEGACY_FALLBACK] _get_running_strategy_ids: unified module not importable \xe2\x80\x94 returning empty "
        "strategy set",
        "WARN");
    return {};
  }
}

std::string _get_active_ea_symbol(const std::string& fallback) {
  try {
    const Json status = sched_read_map(core::terminal_bridge_dir() / "terminal_status.json");
    std::string sym = base::json_upper_or(status, "symbol");
    return sym.empty() ? fallback : sym;
  } catch (const std::exception&) {
    // Without a terminal folder the default symbol stands (documented).
    return fallback;
  }
}

Json _load_runtime_instances(const fs::path& project_root) {
  try {
    Json rows = strategy::get_running_instances(sched_read_unified(std::nullopt, true));
    return rows.is_array() ? rows : Json::array();
  } catch (const std::exception&) {
    core::daemon_log("[LEGACY_FALLBACK] _load_runtime_instances: unified module not importable", "WARN");
    return _load_runtime_instances_legacy(project_root);
  }
}

Json _load_runtime_instances_legacy(const fs::path& project_root) {
  const Json doc = sched_read_map(project_root / "config" / "strategy_market_state.json");
  Json out = Json::array();
  const Json* list = base::json_find(doc, "runtime_instances");
  if (list && list->is_array())
    for (const auto& row : *list)
      if (row.is_object()) out.push_back(row);
  return out;
}

Json _load_scheduler_snapshot_legacy(const fs::path& project_root, const Json& /*engine_request*/) {
  // 1. The stored scheduler and the runtime instances, under the shared lock.
  Json effective;
  Json runtime_instances;
  {
    SchedulerSnapshotLock lock(project_root);
    effective = _load_effective_payload(project_root);
    runtime_instances = _load_runtime_instances(project_root);
  }
  Json scheduler = effective.value("runtime_scheduler", Json::object());
  if (!scheduler.is_object()) scheduler = Json::object();

  // 2. The instance map and the running ids.
  Json instance_map = Json::object();
  std::vector<std::string> running_ids;
  for (const auto& row : runtime_instances) {
    std::string id = base::trim(base::json_text_or(row, "instance_id"));
    if (id.empty() || !sched_id_usable(id)) continue;
    instance_map[id] = row;
    std::string status = base::to_lower(base::trim(base::json_text_or(row, "status", "running")));
    if (status == "running") running_ids.push_back(id);
  }

  // 3. Running ids replace a stored active list.
  if (!running_ids.empty() && base::json_find(scheduler, "active_instance_ids") &&
      scheduler["active_instance_ids"].is_array()) {
    scheduler["active_instance_ids"] = sched_text_list(running_ids);
    scheduler["active_instances"] = sched_text_list(running_ids);
  }

  // 4. A scheduler built when the stored one names nothing active.
  if (!sched_nonempty_list(scheduler, "active_instance_ids") && !sched_nonempty_list(scheduler, "active_instances") &&
      !sched_nonempty_list(scheduler, "active_strategy_ids")) {
    const Json doc = sched_read_map(project_root / "config" / "active_instances.json");
    std::string mode = sched_stored_or(doc, "mode", "single_active");
    std::string arbiter = sched_stored_or(doc, "arbiter", "allocation-weighted");
    Json entries = Json::array();
    if (const Json* list = base::json_find(doc, "instances"); list && list->is_array())
      for (const auto& e : *list)
        if (e.is_object()) entries.push_back(e);
    auto fresh = [&](const char* reason) {
      return Json{{"mode", mode},
                  {"arbiter", arbiter},
                  {"reason", reason},
                  {"active_instance_ids", Json::array()},
                  {"active_strategy_ids", Json::array()},
                  {"instance_weights", Json::object()},
                  {"strategy_weights", Json::object()},
                  {"strategy_instance_map", Json::object()}};
    };
    auto add_one = [](Json& s, const std::string& id, const std::string& sid, double weight) {
      s["active_instance_ids"].push_back(id);
      Json& sids = s["active_strategy_ids"];
      if (std::find(sids.begin(), sids.end(), Json(sid)) == sids.end()) sids.push_back(sid);
      s["instance_weights"][id] = weight;
      s["strategy_weights"][sid] = base::json_num(s["strategy_weights"], sid, 0.0) + 1.0;
      if (!s["strategy_instance_map"].contains(sid)) s["strategy_instance_map"][sid] = Json::array();
      s["strategy_instance_map"][sid].push_back(id);
    };
    if (!entries.empty()) {
      scheduler = fresh("local_active_instances");
      for (const auto& e : entries) {
        const Json* enabled = base::json_find(e, "enabled");
        if (enabled && !base::json_truthy(*enabled)) continue;
        std::string id = base::trim(base::json_text_or(e, "id"));
        std::string sid = base::trim(base::json_text_or(e, "strategy_id"));
        if (id.empty() || sid.empty() || !sched_id_usable(id)) continue;
        add_one(scheduler, id, sid, 1.0);
        if (!instance_map.contains(id)) {
          Json params = e.value("params", Json::object());
          instance_map[id] = Json{{"instance_id", id},
                                  {"strategy_id", sid},
                                  {"strategy_name", sid},
                                  {"role", "live_primary"},
                                  {"allocation", 1.0},
                                  {"symbol", _get_active_ea_symbol("XAUUSD")},
                                  {"param_overrides", params.is_object() ? params : Json::object()}};
        }
      }
    } else if (!instance_map.empty()) {
      scheduler = fresh("auto_discovered_runtime_instances");
      for (const auto& [id, row] : instance_map.items()) {
        std::string sid = base::trim(base::json_text_or(row, "strategy_id"));
        if (sid.empty()) continue;
        double alloc = sched_raw_allocation(Json{{"allocation", row.value("allocation", Json(0))}});
        add_one(scheduler, id, sid, alloc > 0 ? alloc : 1.0);
      }
    }
  }

  // 5. Active ids and the active-key flag.
  const bool active_key = base::json_find(scheduler, "active_instance_ids") != nullptr ||
                          base::json_find(scheduler, "active_instances") != nullptr;
  const std::vector<std::string> active_ids = sched_text_entries(
      scheduler, base::json_find(scheduler, "active_instance_ids") ? "active_instance_ids" : "active_instances");
  const std::vector<std::string> active_sids = sched_text_entries(scheduler, "active_strategy_ids");

  // 6. Weight recovery.
  Json iw = scheduler.value("instance_weights", Json::object());
  if (!iw.is_object()) iw = Json::object();
  Json sw = scheduler.value("strategy_weights", Json::object());
  if (!sw.is_object()) sw = Json::object();
  Json smap_json = scheduler.value("strategy_instance_map", Json::object());
  if (!smap_json.is_object()) smap_json = Json::object();
  if (!active_ids.empty()) {
    bool recover = iw.empty();
    bool any_positive = false;
    for (const auto& id : active_ids) {
      if (!iw.contains(id)) recover = true;
      else if (base::json_to_number(iw[id], false).value_or(0.0) > 0) any_positive = true;
    }
    if (recover || !any_positive) {
      SchedStrategyMap smap;
      std::map<std::string, double> sraw;
      double total = 0;
      for (const auto& id : active_ids) {
        const Json* row = base::json_find(instance_map, id);
        double raw = row ? sched_raw_allocation(Json{{"allocation", row->value("allocation", Json(0))}}) : 0.0;
        std::string sid = strategy::canonical_strategy_id(row ? base::json_text_or(*row, "strategy_id") : "");
        iw[id] = raw;
        total += raw;
        smap.add(sid, id);
        sraw[sid] += raw;
      }
      if (total > 0) {
        for (auto& [id, w] : iw.items()) w = sched_round4(base::json_to_number(w, false).value_or(0.0) / total);
        sw = Json::object();
        for (const auto& [sid, ids] : smap.entries) sw[sid] = sched_round4(sraw[sid] / total);
      } else {
        iw = Json::object();
        for (const auto& id : active_ids) iw[id] = sched_round4(1.0 / static_cast<double>(active_ids.size()));
        sw = sched_strategy_weight_sums(smap, iw);
      }
      smap_json = smap.to_json();
      scheduler["reason"] = "legacy_recovered_missing_instance_weights";
    }
  }

  // 7. Configuration revision.
  std::string revision = base::trim(base::json_text_or(scheduler, "config_revision"));
  if (revision.empty()) revision = base::trim(base::json_text_or(effective, "config_revision"));
  if (revision.empty()) revision = base::trim(base::json_text_or(effective, "revision"));
  if (revision.empty()) revision = "manual";

  // 8-9. Health alerts and the instance rows.
  Json alerts = Json::array();
  if (active_key && active_ids.empty()) alerts.push_back("ACTIVE_INSTANCE_IDS_EMPTY");
  Json rows = Json::array();
  for (const auto& id : active_ids) {
    const Json* row = base::json_find(instance_map, id);
    if (!row) continue;
    std::string sid = base::trim(base::json_text_or(*row, "strategy_id"));
    Json overrides = row->value("param_overrides", Json::object());
    std::string role = base::trim(base::json_text_or(*row, "role"));
    std::string row_revision = base::trim(base::json_text_or(*row, "config_revision"));
    rows.push_back(Json{{"instance_id", id},
                        {"strategy_id", sid},
                        {"strategy_name", sched_stored_or(*row, "strategy_name", sid)},
                        {"role", role.empty() ? "live_support" : role},
                        {"allocation", sched_raw_allocation(Json{{"allocation", row->value("allocation", Json(0))}})},
                        {"weight", base::json_num(iw, id, 0.0)},
                        {"config_revision", row_revision.empty() ? revision : row_revision},
                        {"param_overrides", overrides.is_object() ? overrides : Json::object()}});
  }
  if (!active_ids.empty() && rows.empty()) alerts.push_back("ACTIVE_INSTANCE_IDS_UNRESOLVED");

  // 10. No instance: the empty legacy scheduler.
  if (rows.empty()) {
    core::daemon_log(
        "[LEGACY_CRITICAL] _load_scheduler_snapshot_legacy: no instances found \xe2\x80\x94 returning idle scheduler "
        "snapshot. Multi-strategy routing remains disabled until unified_strategy_state.json is restored.",
        "CRITICAL");
    scheduler["mode"] = "idle";
    scheduler["arbiter"] = "legacy-empty-scheduler";
    scheduler["reason"] = "legacy_empty_scheduler";
    if (active_key) alerts.push_back("ACTIVE_INSTANCE_IDS_FALLBACK_TO_LEGACY");
    alerts.push_back("LEGACY_EMPTY_SCHEDULER");
  }

  // 11. The result.
  Json out;
  out["mode"] = sched_stored_or(scheduler, "mode", "single_active");
  out["arbiter"] = sched_stored_or(scheduler, "arbiter", "allocation-weighted");
  out["reason"] = sched_stored_or(scheduler, "reason", "runtime_scheduler");
  out["config_revision"] = revision;
  out["active_instance_ids"] = sched_text_list(active_ids);
  out["active_strategy_ids"] = sched_text_list(active_sids);
  Json iw_out = Json::object();
  for (const auto& [k, v] : iw.items()) iw_out[k] = base::json_to_number(v, false).value_or(0.0);
  Json sw_out = Json::object();
  for (const auto& [k, v] : sw.items()) sw_out[k] = base::json_to_number(v, false).value_or(0.0);
  out["instance_weights"] = iw_out;
  out["strategy_weights"] = sw_out;
  Json sim = Json::object();
  for (const auto& [k, v] : smap_json.items()) {
    if (!v.is_array()) continue;
    Json ids = Json::array();
    for (const auto& e : v) {
      std::string s = base::trim(base::json_text(e));
      if (!s.empty()) ids.push_back(s);
    }
    sim[k] = ids;
  }
  out["strategy_instance_map"] = sim;
  out["instances"] = rows;
  out["health_alerts"] = alerts;
  Json policy = scheduler.value("decision_policy", Json::object());
  out["decision_policy"] = policy.is_object() ? policy : Json::object();
  return out;
}

}  // namespace pelmora::routing
