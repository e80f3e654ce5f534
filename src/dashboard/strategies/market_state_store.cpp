/*
 * Keeps the strategy market record: strategy rows, runtime instances and decision policy. Loading
 * reads the unified state, normalises it and reconciles it in memory with the active-instance file
 * and the runtime projection; if that throws, a JSON mirror, a seed file or built-in defaults
 * supply the record instead. Saving derives a scheduler from the running instances, writes it to
 * the effective parameters, merges the record into the unified state and then rewrites the mirror.
 * Transactions pair a process-wide mutex with a lock file, so a load, edit and save that belong
 * together should sit inside one.
 */
#include "dashboard/strategies/market_state_store.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <string>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/projections.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/scheduler_records.hpp"
#include "dashboard/status/strategy_status.hpp"
#include "dashboard/status/system_messages.hpp"
#include "dashboard/strategies/market_policy.hpp"
#include "dashboard/strategies/marketplace_stages.hpp"
#include "dashboard/strategies/strategy_templates.hpp"
#include "strategy/unified_state.hpp"

namespace pelmora::dashboard {

namespace {

constexpr const char* kMirrorName = "strategy_market_state.json";

// Nesting depth of transactions on this thread. Only the step from 0 to 1 takes the file lock;
// inner transactions rely on the outer one holding it.
thread_local int t_txn_depth = 0;
// Mode of the outermost transaction on this thread. It is not cleared at the end, which is
// harmless because it is read only while the depth is above zero and is set again by the next
// outermost one.
thread_local bool t_txn_shared = false;

std::string ms_text(const Json& obj, std::string_view key) {
  return base::trim(base::json_text(base::json_at(obj, key)));
}

std::string ms_text_or(const Json& obj, std::string_view key, const std::string& fallback) {
  std::string v = ms_text(obj, key);
  return v.empty() ? fallback : v;
}

Json ms_map(const Json& obj, std::string_view key) { return base::json_map_at(obj, key); }

Json ms_list(const Json& obj, std::string_view key) {
  const Json& v = base::json_at(obj, key);
  return v.is_array() ? v : Json::array();
}

// An outside JSON file as an object; absent when missing, unreadable or
// not an object.
std::optional<Json> ms_read_object(const fs::path& path) {
  auto read = base::read_bounded_json(path);
  if (!read.value || !read.value->is_object()) return std::nullopt;
  return std::move(*read.value);
}

// A record without a status counts as running here. The takeover search in `ms_apply_overrides` is
// stricter and treats an empty status as not running.
bool ms_is_running(const Json& inst) {
  std::string status = base::to_lower(ms_text(inst, "status"));
  return status.empty() || status == "running";
}

bool ms_contains(const Json& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Json& v) { return v.is_string() && v.get<std::string>() == id; });
}

// The record with the instances' `updated_at` left out: stamping alone is
// not a change.
Json ms_without_stamps(const Json& state) {
  Json copy = state;
  auto it = copy.find("runtime_instances");
  if (it != copy.end() && it->is_array())
    for (Json& inst : *it)
      if (inst.is_object()) inst.erase("updated_at");
  return copy;
}

// Rows whose template is not an object are left out, so a lookup for them falls through to the
// empty snapshot in `_normalize_runtime_instance`.
Json ms_template_map(const Json& strategies) {
  Json out = Json::object();
  if (!strategies.is_object()) return out;
  for (auto it = strategies.begin(); it != strategies.end(); ++it) {
    const Json& t = base::json_at(it.value(), "template");
    if (t.is_object()) out[it.key()] = t;
  }
  return out;
}

std::string ms_row_version(const Json& row) { return ms_text_or(row, "current_version", "1.0.0"); }

// The first non-empty text wins: the row's `display_name`, its `name`, the catalogue entry, and
// finally the id itself, so the result is empty only for an empty id.
std::string ms_display_name(const std::string& sid, const Json& row, const Json& catalog) {
  for (const char* key : {"display_name", "name"}) {
    std::string v = ms_text(row, key);
    if (!v.empty()) return v;
  }
  std::string from_catalog = ms_text(catalog, sid);
  return from_catalog.empty() ? sid : from_catalog;
}

// The same template is stored as the current one and as version 1.0.0, so the version history
// already holds the starting point when a later version is added. One strategy starts on paper;
// the others start in the marketplace stage.
Json ms_default_row(const std::string& sid, const std::string& now) {
  const Json tmpl = _default_strategy_template(sid);
  Json row = Json::object();
  row["enabled"] = true;
  row["lifecycle_stage"] = sid == "ema_macd" ? "paper" : "marketplace";
  row["template"] = tmpl;
  row["template_versions"] =
      Json::array({Json{{"version", "1.0.0"}, {"template", tmpl}, {"captured_at", now}, {"note", "initial release"}}});
  row["versions"] = Json::array({Json{{"version", "1.0.0"}, {"note", "initial release"}, {"published_at", now}}});
  row["current_version"] = "1.0.0";
  return row;
}

// ---- the instances of a record, indexed for reconciliation ----

struct InstanceIndex {
  // Both maps hold positions in the instance array, not pointers, because appending to the array
  // may move its elements. The positions are valid only until instances are added, removed or
  // given another id; `rebuild` must run after that and before the next lookup.
  std::map<std::string, std::size_t> by_id;
  std::map<std::string, std::vector<std::size_t>> by_strategy;

  void rebuild(const Json& instances) {
    by_id.clear();
    by_strategy.clear();
    for (std::size_t i = 0; i < instances.size(); ++i) {
      const Json& inst = instances[i];
      if (!inst.is_object()) continue;
      std::string iid = ms_text(inst, "instance_id");
      std::string sid = ms_text(inst, "strategy_id");
      // `emplace` keeps the first position when two instances share an id, so later duplicates
      // cannot be reached by id, though they still count in the strategy's group.
      if (!iid.empty()) by_id.emplace(iid, i);
      if (!sid.empty()) by_strategy[sid].push_back(i);
    }
  }
  std::size_t count(const std::string& sid) const {
    auto it = by_strategy.find(sid);
    return it == by_strategy.end() ? 0 : it->second.size();
  }
};

// Fixed inputs of one reconciliation pass. `strategies` is a copy taken at the start, so edits to
// the rows during the pass do not show here, and every change in the pass carries the same time
// and revision.
struct ReconcileContext {
  Json catalog;
  Json strategies;
  std::string revision;
  std::string now;
};

// Builds a running instance from the strategy's stored row. A strategy without a row still gets
// one, with version 1.0.0, an empty snapshot and a name from the catalogue or the id.
// `reconciled_from` records which source caused the creation.
Json ms_new_instance(const ReconcileContext& c, const std::string& iid, const std::string& sid, double allocation,
                     const Json& overrides, const char* reconciled_from) {
  const Json row = ms_map(c.strategies, sid);
  const Json& tmpl = base::json_at(row, "template");
  Json inst = Json::object();
  inst["instance_id"] = iid;
  inst["strategy_id"] = sid;
  inst["strategy_name"] = ms_display_name(sid, row, c.catalog);
  inst["strategy_version"] = ms_row_version(row);
  inst["allocation"] = allocation;
  inst["status"] = "running";
  inst["role"] = "live_support";
  inst["config_revision"] = c.revision;
  inst["param_overrides"] = overrides.is_object() ? overrides : Json::object();
  inst["template_snapshot"] = tmpl.is_object() ? tmpl : Json::object();
  inst["deployed_at"] = c.now;
  inst["updated_at"] = c.now;
  inst["metadata"] = Json{{"reconciled_from", reconciled_from}};
  return inst;
}

// Entries of active_instances.json: match or create their instances.
void ms_apply_overrides(const ReconcileContext& c, Json& instances, InstanceIndex& index, const Json& overrides) {
  for (const Json& entry : overrides) {
    const std::string sid = ms_text(entry, "strategy_id");
    if (sid.empty()) continue;
    const std::string entry_id = ms_text(entry, "id");
    const Json* raw_alloc = base::json_find(entry, "allocation");
    // An entry that does not mention an allocation gets the full 1.0, while one whose allocation
    // cannot be read as a number gets 0.0 from the clamp.
    const double allocation = _clamp_allocation(raw_alloc ? *raw_alloc : Json(1.0));
    std::optional<std::size_t> match;
    if (!entry_id.empty())
      if (auto it = index.by_id.find(entry_id); it != index.by_id.end()) match = it->second;
    // Without a match by id, the first instance of the strategy that is not running is taken over
    // and, if the entry has an id, renamed to it. Running instances under other ids are left
    // alone, so with one running and one paused instance the paused one is reused, and with only a
    // running one a new instance is created.
    if (!match) {
      auto group = index.by_strategy.find(sid);
      if (group != index.by_strategy.end())
        for (std::size_t i : group->second)
          if (base::to_lower(ms_text(instances[i], "status")) != "running") {
            match = i;
            break;
          }
    }
    const Json row = ms_map(c.strategies, sid);
    if (match) {
      Json& inst = instances[*match];
      if (!entry_id.empty()) inst["instance_id"] = entry_id;
      inst["strategy_id"] = sid;
      inst["status"] = "running";
      inst["allocation"] = allocation;
      inst["strategy_name"] = ms_display_name(sid, row, c.catalog);
      inst["updated_at"] = c.now;
    } else {
      const std::string iid = entry_id.empty() ? "inst_" + sid + "_" + std::to_string(base::now_epoch_ms()) : entry_id;
      instances.push_back(ms_new_instance(c, iid, sid, allocation, base::json_at(entry, "params"), "active_instances"));
    }
    // Needed after each entry, since an instance may have gained a new id, strategy or position.
    // Without it, a second entry with the same id would miss the instance just created and add
    // another.
    index.rebuild(instances);
  }
}

// Instances the runtime projection reports active: run them or create them.
void ms_apply_projection(const ReconcileContext& c, Json& instances, InstanceIndex& index, const Json& effective) {
  const Json instance_weights = ms_map(effective, "instanceWeights");
  const Json strategy_weights = ms_map(effective, "strategyWeights");
  for (const Json& raw_id : _clean_str_list(base::json_at(effective, "activeInstanceIds"))) {
    const std::string iid = raw_id.get<std::string>();
    auto found = index.by_id.find(iid);
    std::string sid = found != index.by_id.end() ? ms_text(instances[found->second], "strategy_id") : "";
    // The instance's own strategy id is preferred; the id text is parsed only when the instance is
    // unknown or has none. An id that yields no strategy is skipped, because a row and a name
    // could not be chosen for it.
    if (sid.empty()) sid = _infer_strategy_id_from_instance_id(iid, c.catalog);
    if (sid.empty()) continue;
    const Json row = ms_map(c.strategies, sid);
    // A known instance keeps its allocation, overrides and snapshot. Its run state, name, version
    // and revision are refreshed, and the projection's weights are used only for instances that
    // have to be created.
    if (found != index.by_id.end()) {
      Json& inst = instances[found->second];
      inst["status"] = "running";
      inst["strategy_name"] = ms_display_name(sid, row, c.catalog);
      inst["strategy_version"] = ms_row_version(row);
      inst["config_revision"] = c.revision;
      inst["updated_at"] = c.now;
      continue;
    }
    // A missing, unreadable or zero instance weight falls back to the strategy's weight, taken
    // whole. For example, with no instance weight and a strategy weight of 0.35, each new instance
    // of that strategy gets 0.35; the scheduler scales the allocations to shares later.
    double allocation = _clamp_allocation(base::json_at(instance_weights, iid));
    if (!(allocation > 0.0)) allocation = _clamp_allocation(base::json_at(strategy_weights, sid));
    instances.push_back(ms_new_instance(c, iid, sid, allocation, Json::object(), "runtime_projection"));
    index.rebuild(instances);
  }
}

// Rows active in the projection or holding an instance move to paper.
void ms_promote_rows(Json& strategies, const InstanceIndex& index, const Json& active_strategy_ids) {
  // The index must describe the final instance array, because `count` decides which rows are in
  // use. Paused instances count as well, so a strategy with nothing running still moves to paper
  // if it holds an instance.
  for (auto it = strategies.begin(); it != strategies.end(); ++it) {
    Json& row = it.value();
    if (!row.is_object()) continue;
    std::string stage = base::to_lower(ms_text(row, "lifecycle_stage"));
    if (stage.empty()) stage = "marketplace";
    // These stages lie beyond paper, so moving such rows would demote them. Skipping them here
    // also leaves their `enabled` flag as stored.
    if (stage == "full" || stage == "canary") continue;
    if (!ms_contains(active_strategy_ids, it.key()) && index.count(it.key()) == 0) continue;
    // The second test rewrites a stage stored in another case, such as "Paper", to the lower-case
    // form.
    if (stage != "paper" || ms_text(row, "lifecycle_stage") != "paper") row["lifecycle_stage"] = "paper";
    // A stored flag that is off is turned on, since the strategy is in use; a row without the flag
    // is left without it.
    const Json* enabled = base::json_find(row, "enabled");
    if (enabled && !base::json_truthy(*enabled)) row["enabled"] = true;
  }
}

double ms_weight_of(const Json& weights, const std::string& id) {
  const Json& v = base::json_at(weights, id);
  return v.is_number() ? v.get<double>() : 0.0;
}

}  // namespace

// ---- transaction ----

std::recursive_mutex& strategy_state_lock() {
  // Recursive, because a nested transaction on the same thread locks it again. A plain mutex would
  // deadlock there.
  static std::recursive_mutex lock;
  return lock;
}

// A lock file of its own, apart from the mirror, so that replacing the mirror during a save does
// not disturb the file the lock is held on.
fs::path _strategy_market_state_lock_file() { return runtime_folders().config_dir / "strategy_market_state.lock"; }

StrategyMarketTransaction::StrategyMarketTransaction(bool shared) {
  // The mutex comes first, so threads of this process queue here and just one of them at a time
  // works with the depth and the file lock. Shared transactions therefore exclude each other
  // inside the process; sharing applies between processes.
  strategy_state_lock().lock();
  try {
    if (t_txn_depth == 0) {
      file_lock_ = std::make_unique<base::FileLock>(_strategy_market_state_lock_file(), base::LockOptions{.shared = shared});
      t_txn_shared = shared;
    } else if (t_txn_shared && !shared) {
      // The file is held in shared mode at this point, so other processes may be reading under the
      // same lock. Letting a writer in would break what they rely on. The opposite nesting, shared
      // inside exclusive, is allowed because the stronger lock is already held.
      throw std::logic_error("an exclusive strategy market transaction cannot open inside a shared one");
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the mutex has to be released by hand.
    // The depth has not been raised yet and needs no undoing.
    strategy_state_lock().unlock();
    throw;
  }
  ++t_txn_depth;
}

StrategyMarketTransaction::~StrategyMarketTransaction() {
  --t_txn_depth;
  // The file lock goes before the mutex, so the next thread to get the mutex does not find the
  // file still locked by this one. In a nested transaction the pointer is empty and this does
  // nothing.
  file_lock_.reset();
  strategy_state_lock().unlock();
}

bool in_strategy_market_transaction() { return t_txn_depth > 0; }

AuxResponseCache& strategy_marketplace_cache() {
  static AuxResponseCache cache;
  return cache;
}

AuxResponseCache& runtime_instances_cache() {
  static AuxResponseCache cache;
  return cache;
}

void expire_strategy_view_caches() {
  // Both views are derived from the same record, so they are expired together; expiring one alone
  // could show instances and marketplace rows from different moments.
  _expire_aux_payload_cache(strategy_marketplace_cache());
  _expire_aux_payload_cache(runtime_instances_cache());
}

// ---- effective params and versions ----

fs::path _effective_params_file() {
  if (auto p = _resolve_runtime_artifact(ArtifactScope::logs, "effective_params.json")) return *p;
  return runtime_folders().logs_dir / "effective_params.json";
}

// A missing or unreadable file becomes an empty object, for which the revision lookup answers
// "manual".
Json _load_effective_params_payload() { return ms_read_object(_effective_params_file()).value_or(Json::object()); }

fs::path _save_effective_params_payload(const Json& payload) {
  // Replaces the whole payload, including keys other writers have put there. To change some keys
  // and keep the rest, pass an edit to `_update_effective_params_payload` instead.
  return _update_effective_params_payload([&](Json& effective) { effective = payload; });
}

// The path is returned whether or not the write succeeded; a failure is only logged, so callers
// cannot tell from the result.
fs::path _update_effective_params_payload(const std::function<void(Json&)>& edit) {
  const fs::path path = _effective_params_file();
  // Under the file's lock, as every other writer of it (training, the
  // parameter flow, the insight sync) writes it.
  if (!core::update_effective_file(path, edit))
    base::log_warning_once("[strategy store] effective params not written: " + path.string());
  return path;
}

// The keys are tried in order and the first usable value becomes the revision, so a sync time
// stands in when there is no explicit revision. With an empty `config_revision` and a filled
// `synced_at`, the text of `synced_at` is returned.
std::string _effective_config_revision(const Json& payload) {
  for (const char* key : {"config_revision", "revision", "synced_at", "generated_at"}) {
    const Json& v = base::json_at(payload, key);
    if (!base::json_truthy(v)) continue;
    std::string text = base::json_text(v);
    if (!text.empty()) return text;
  }
  return "manual";
}

std::string _effective_config_revision() { return _effective_config_revision(_load_effective_params_payload()); }

// Raises the last of three numeric parts: "1.2.9" becomes "1.2.10". Empty text starts from 1.0.0,
// and text of another shape, such as "1.2" or "1.2.x", also gives "1.0.1".
std::string _next_patch_version(const std::string& version) {
  std::string text = base::trim(version);
  if (text.empty()) text = "1.0.0";
  const std::vector<std::string> parts = base::split(text, '.');
  if (parts.size() != 3) return "1.0.1";
  long long numbers[3];
  for (int i = 0; i < 3; ++i) {
    const std::string& p = parts[static_cast<std::size_t>(i)];
    // The digit check and the limit of 15 digits keep `stoll` from throwing and the increment from
    // overflowing, as a 64-bit integer holds any 15-digit number.
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](unsigned char ch) { return std::isdigit(ch); }) ||
        p.size() > 15)
      return "1.0.1";
    numbers[i] = std::stoll(p);
  }
  return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2] + 1);
}

// ---- catalogue, instances, scheduler ----

Json _strategy_catalog_from_state(const Json& state) {
  Json catalog = Json::object();
  for (const auto& b : VALID_STRATEGIES) catalog[std::string(b.id)] = std::string(b.name);
  const Json strategies = ms_map(state, "strategies");
  for (auto it = strategies.begin(); it != strategies.end(); ++it) {
    // Names of built-in strategies win over names stored in their rows; stored rows contribute
    // only the ids that are not built in.
    if (catalog.contains(it.key())) continue;
    const Json row = it.value().is_object() ? it.value() : Json::object();
    catalog[it.key()] = ms_text_or(row, "display_name", ms_text_or(row, "name", it.key()));
  }
  return catalog;
}

Json _strategy_catalog_from_state() { return _strategy_catalog_from_state(_load_strategy_market_state()); }

// Maps anything to a share from 0 to 1 with four decimals: 1.7 gives 1.0, -0.2 gives 0.0 and
// 0.123456 gives 0.1235. NaN is caught before the clamp, because comparisons with NaN are false
// and `std::clamp` would pass it through.
double _clamp_allocation(const Json& value) {
  if (value.is_null()) return 0.0;
  auto n = base::json_to_number(value, true);
  if (!n || std::isnan(*n)) return 0.0;
  return base::round_half_even(std::clamp(*n, 0.0, 1.0), 4);
}

// Rebuilds an instance from a fixed set of keys, so a key that is not listed below does not
// survive a load. A new instance field has to be added here as well as where it is written.
Json _normalize_runtime_instance(const Json& item, const Json& strategy_templates, const std::string& config_revision) {
  const Json in = item.is_object() ? item : Json::object();
  const std::string sid = ms_text(in, "strategy_id");
  std::string iid = ms_text(in, "instance_id");
  if (iid.empty()) iid = "inst_" + sid + "_" + std::to_string(base::now_epoch_s());
  std::string status = base::to_lower(ms_text(in, "status"));
  // Only the two known states are kept. Any other text, empty included, comes back as running and
  // so takes part in scheduling.
  if (status != "running" && status != "paused") status = "running";
  // The instance's own snapshot is preferred because it records the template it was created with;
  // the strategy's current template fills in only when the snapshot is not an object. An empty
  // object counts as a snapshot and is kept.
  const Json& snapshot = base::json_at(in, "template_snapshot");
  const Json& fallback_snapshot = base::json_at(strategy_templates, sid);
  const Json& overrides = base::json_at(in, "param_overrides");
  const Json& metadata = base::json_at(in, "metadata");

  Json out = Json::object();
  out["instance_id"] = iid;
  out["strategy_id"] = sid;
  out["strategy_name"] = ms_text_or(in, "strategy_name", sid);
  out["strategy_version"] = ms_text_or(in, "strategy_version", ms_text_or(in, "version", "legacy"));
  out["allocation"] = _clamp_allocation(base::json_at(in, "allocation"));
  out["status"] = status;
  out["role"] = ms_text_or(in, "role", "live_support");
  out["config_revision"] = ms_text_or(in, "config_revision", config_revision);
  out["param_overrides"] = overrides.is_object() ? overrides : Json::object();
  out["template_snapshot"] = snapshot.is_object()            ? snapshot
                             : fallback_snapshot.is_object() ? fallback_snapshot
                                                             : Json::object();
  out["deployed_at"] = base::json_text(base::json_at(in, "deployed_at"));
  out["updated_at"] = base::json_text(base::json_at(in, "updated_at"));
  out["metadata"] = metadata.is_object() ? metadata : Json::object();
  return out;
}

// Turns the running instances into shares that add up to about 1 and picks the largest as the
// selected one. It works only on the given record and writes nothing;
// `_sync_runtime_scheduler_to_effective` stores the result.
Json build_runtime_scheduler(const Json& state, const std::string& config_revision) {
  std::vector<std::string> active_ids, active_sids;
  std::map<std::string, std::vector<std::string>> by_strategy;
  std::vector<std::pair<std::string, double>> allocations;
  for (const Json& inst : ms_list(state, "runtime_instances")) {
    if (!inst.is_object() || !ms_is_running(inst)) continue;
    const std::string sid = ms_text(inst, "strategy_id");
    if (sid.empty()) continue;
    if (std::find(active_sids.begin(), active_sids.end(), sid) == active_sids.end()) active_sids.push_back(sid);
    // Creates the strategy's entry even if the instance turns out to have no id. Such a strategy
    // is still listed as active, with an empty instance list and a weight of 0.0.
    by_strategy[sid];
    const std::string iid = ms_text(inst, "instance_id");
    if (iid.empty()) continue;
    const auto raw = base::json_to_number(base::json_at(inst, "allocation"), true);
    // Negative or unreadable allocations count as zero. There is no upper limit here, because the
    // division by the total brings the values into range.
    const double allocation = raw && std::isfinite(*raw) ? std::max(0.0, *raw) : 0.0;
    active_ids.push_back(iid);
    allocations.emplace_back(iid, allocation);
    by_strategy[sid].push_back(iid);
  }
  double total = 0.0;
  for (const auto& [id, a] : allocations) total += a;
  Json instance_weights = Json::object();
  // Allocations of 0.6 and 0.2 total 0.8 and give weights of 0.75 and 0.25. If all are zero, the
  // shares are equal, for example 0.3333 each for three instances. With no instances the loop does
  // not run, so nothing is divided by zero.
  const double n = static_cast<double>(allocations.size());
  for (const auto& [id, a] : allocations)
    instance_weights[id] = base::round_half_even(total > 0.0 ? a / total : 1.0 / n, 4);
  Json strategy_weights = Json::object(), strategy_instance_map = Json::object();
  // Strategy weights are sums of the rounded instance weights, so they agree with the published
  // instance figures: two instances of one strategy at 0.3333 each give it 0.6666.
  for (const std::string& sid : active_sids) {
    double sum = 0.0;
    for (const std::string& iid : by_strategy[sid]) sum += ms_weight_of(instance_weights, iid);
    strategy_weights[sid] = base::round_half_even(sum, 4);
    strategy_instance_map[sid] = by_strategy[sid];
  }
  std::vector<std::pair<std::string, double>> ranked;
  for (auto it = instance_weights.begin(); it != instance_weights.end(); ++it)
    ranked.emplace_back(it.key(), it.value().get<double>());
  // Highest weight first, ties by the smaller id. The id rule makes the selection independent of
  // the order of the instances in the record: "a" and "b" at 0.5 each select "a".
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string selected_instance, selected_strategy;
  if (!ranked.empty()) {
    selected_instance = ranked.front().first;
    for (const std::string& sid : active_sids) {
      const auto& ids = by_strategy[sid];
      if (std::find(ids.begin(), ids.end(), selected_instance) != ids.end()) {
        selected_strategy = sid;
        break;
      }
    }
  }
  std::string mode = "idle", reason = "no_running_instances";
  if (active_ids.size() == 1) {
    mode = "single_active";
    reason = "single_running_instance:" + active_ids.front();
  } else if (active_ids.size() > 1) {
    // The reason names at most the three heaviest instances with two decimals, for example
    // "allocation_weighted_multi_instance:a=0.75,b=0.25".
    mode = "multi_active";
    std::vector<std::string> items;
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i)
      items.push_back(ranked[i].first + "=" + base::format_fixed(ranked[i].second, 2));
    reason = "allocation_weighted_multi_instance:" + base::join(items, ",");
  }
  const Json policy = _normalize_decision_policy(base::json_at(state, "decision_policy"));
  const Json session_policy = ms_map(policy, "session_scheduler");
  Json session = Json::object();
  // Only a real boolean true enables the session scheduler; a policy without the section yields
  // false.
  session["enabled"] = base::json_at(session_policy, "enabled") == Json(true);
  session["mode"] = ms_text_or(session_policy, "mode", "soft_weight");
  session["user_allowed_sessions"] = _clean_str_list(base::json_at(session_policy, "allowed_sessions"));
  session["user_blocked_sessions"] = _clean_str_list(base::json_at(session_policy, "blocked_sessions"));
  // From here to the candidate list the fields are empty placeholders that keep the shape
  // complete. No session is evaluated in this function; only the user's settings above are filled
  // in.
  session["current_session"] = "";
  session["current_session_profile"] = "";
  session["current_policy"] = Json::object();
  session["decision"] = Json::object();
  session["qualified_strategy_ids"] = Json::array();
  session["blocked_strategy_ids"] = Json::array();
  session["candidate_strategy_ids"] = Json::array();
  session["source"] = "effective_decision_policy";

  Json s = Json::object();
  s["mode"] = mode;
  s["arbiter"] = "allocation-weighted";
  s["reason"] = reason;
  // The same list is published under two keys, so a change to one must be made to the other.
  s["active_instances"] = active_ids;
  s["active_instance_ids"] = active_ids;
  s["active_strategy_ids"] = active_sids;
  s["selected_instance_id"] = selected_instance;
  s["selected_strategy_id"] = selected_strategy;
  s["instance_weights"] = instance_weights;
  s["strategy_weights"] = strategy_weights;
  s["strategy_instance_map"] = strategy_instance_map;
  s["decision_policy"] = policy;
  s["session_scheduler"] = session;
  s["config_revision"] = config_revision;
  s["updated_at"] = market_now_iso();
  return s;
}

Json _sync_runtime_scheduler_to_effective(const Json& state) {
  Json scheduler = build_runtime_scheduler(state, _effective_config_revision());
  const Json& active = scheduler["active_strategy_ids"];
  // One active strategy is named directly. Among several, "composite" wins even if another has the
  // larger weight; otherwise the strategy of the heaviest instance is named. With nothing running
  // the text is empty.
  std::string strategy_type;
  if (active.size() == 1)
    strategy_type = active[0].get<std::string>();
  else if (ms_contains(active, "composite"))
    strategy_type = "composite";
  else
    strategy_type = scheduler["selected_strategy_id"].get<std::string>();
  // Sets three keys and leaves the rest of the payload as found under the lock. The switch time is
  // stamped on every sync, even when the strategy type stays the same.
  _update_effective_params_payload([&](Json& effective) {
    effective["runtime_scheduler"] = scheduler;
    effective["strategy_type"] = strategy_type;
    effective["strategy_switched_at"] = base::fmt_local_iso(base::now());
  });
  return scheduler;
}

Json _sync_runtime_scheduler_to_effective() {
  return _sync_runtime_scheduler_to_effective(_load_strategy_market_state());
}

std::string _infer_strategy_id_from_instance_id(const std::string& instance_id, const Json& catalog) {
  const std::string iid = base::trim(instance_id);
  if (iid.empty()) return "";
  // The prefix is seven characters long and the rest is the strategy id as it stands, without a
  // check against the catalogue.
  if (iid.rfind("legacy:", 0) == 0) return base::trim(iid.substr(7));
  std::vector<std::string> ids;
  if (catalog.is_object())
    for (auto it = catalog.begin(); it != catalog.end(); ++it) ids.push_back(it.key());
  // Longest ids first, because one id may begin with another. With "ema" and "ema_macd" in the
  // catalogue, "inst_ema_macd_17" fits both prefixes, and trying the short one first would give
  // the wrong strategy.
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& sid : ids) {
    if (sid.empty()) continue;
    const std::string prefix = "inst_" + sid;
    // The underscore after the prefix marks the end of the id, so "inst_emax_1" does not match a
    // strategy called "ema".
    if (iid == prefix || iid.rfind(prefix + "_", 0) == 0) return sid;
  }
  return "";
}

Json _load_enabled_active_instance_overrides() {
  fs::path path = runtime_folders().config_dir / "active_instances.json";
  if (auto p = _resolve_runtime_artifact(ArtifactScope::config, "active_instances.json")) path = *p;
  Json out = Json::array();
  const auto doc = ms_read_object(path);
  if (!doc) return out;
  for (const Json& entry : ms_list(*doc, "instances")) {
    if (!entry.is_object()) continue;
    const Json* enabled = base::json_find(entry, "enabled");
    // Only an explicit boolean false switches an entry off. A missing flag, or one of another type
    // such as 0, leaves it enabled.
    if (enabled && enabled->is_boolean() && !enabled->get<bool>()) continue;
    out.push_back(entry);
  }
  return out;
}

// Where the override file names instances of a strategy by id, generated instances of that
// strategy that it does not name are removed. With an entry "live-1" for "ema_macd",
// "inst_ema_macd_17" is dropped, while "live-1" and an id of another form stay. Strategies without
// an id in the file are untouched.
std::pair<Json, bool> _drop_legacy_runtime_duplicates(const Json& instances, const Json& overrides) {
  std::map<std::string, std::set<std::string>> explicit_ids;
  if (overrides.is_array())
    for (const Json& entry : overrides) {
      const std::string sid = ms_text(entry, "strategy_id"), id = ms_text(entry, "id");
      if (!sid.empty() && !id.empty()) explicit_ids[sid].insert(id);
    }
  Json kept = Json::array();
  bool dropped = false;
  if (!instances.is_array()) return {kept, false};
  for (const Json& inst : instances) {
    const std::string sid = ms_text(inst, "strategy_id"), iid = ms_text(inst, "instance_id");
    auto ids = explicit_ids.find(sid);
    if (ids != explicit_ids.end() && !ids->second.count(iid) && iid.rfind("inst_" + sid, 0) == 0) {
      dropped = true;
      continue;
    }
    kept.push_back(inst);
  }
  return {kept, dropped};
}

// Brings the instances and stages of `state` in line with the override file and the runtime
// projection, in place. The result says whether anything but the instances' `updated_at` changed;
// the record itself is not saved here.
bool _reconcile_strategy_market_runtime_state(Json& state) {
  if (!state.is_object() || ms_map(state, "strategies").empty()) return false;
  // Taken before the first edit, since the comparison at the end needs the original content.
  const Json before = ms_without_stamps(state);
  ReconcileContext c;
  c.catalog = _strategy_catalog_from_state(state);
  c.strategies = state["strategies"];
  const Json effective_params = _load_effective_params_payload();
  c.revision = _effective_config_revision(effective_params);
  c.now = market_now_iso();

  StrategyProjectionInputs in;
  in.catalog = c.catalog;
  in.effective_payload = effective_params;
  in.runtime_scheduler = _load_runtime_scheduler_snapshot();
  in.runtime_active = ms_map(_runtime_strategy_status_payload(), "active");
  in.scheduler_fallback = ms_map(effective_params, "runtime_scheduler");
  in.config_revision = c.revision;
  const Json effective = ms_map(_normalize_strategy_projection(in), "effective");
  const Json active_strategy_ids = _clean_str_list(base::json_at(effective, "activeStrategyIds"));
  const Json active_instance_ids = _clean_str_list(base::json_at(effective, "activeInstanceIds"));

  if (!base::json_at(state, "runtime_instances").is_array()) state["runtime_instances"] = Json::array();
  Json& instances = state["runtime_instances"];
  // With no active ids reported and no stored instances there is nothing to reconcile. This
  // returns before the override file is read, so entries there do not create the first instance by
  // themselves.
  if (active_strategy_ids.empty() && active_instance_ids.empty() && instances.empty()) return false;

  // Fills in missing strategy ids before the index is built. An instance without one would not
  // appear in its strategy's group, and the override step could not take it over.
  for (Json& inst : instances) {
    if (!inst.is_object()) continue;
    const std::string iid = ms_text(inst, "instance_id");
    if (!iid.empty() && ms_text(inst, "strategy_id").empty()) {
      const std::string sid = _infer_strategy_id_from_instance_id(iid, c.catalog);
      if (!sid.empty()) inst["strategy_id"] = sid;
    }
  }
  InstanceIndex index;
  index.rebuild(instances);
  const Json overrides = _load_enabled_active_instance_overrides();
  // Overrides come before the projection, so an instance they create or rename is then found by id
  // instead of being added again. Duplicates are dropped last, because the projection may still
  // report a generated id and bring that instance back.
  ms_apply_overrides(c, instances, index, overrides);
  ms_apply_projection(c, instances, index, effective);
  auto [kept, dropped] = _drop_legacy_runtime_duplicates(instances, overrides);
  if (dropped) {
    instances = std::move(kept);
    // The positions and counts have to match the shortened array before the rows are promoted.
    index.rebuild(instances);
  }
  ms_promote_rows(state["strategies"], index, active_strategy_ids);
  return ms_without_stamps(state) != before;
}

// ---- mirror and seeds ----

fs::path _strategy_market_state_file() {
  if (auto p = _resolve_runtime_artifact(ArtifactScope::config, kMirrorName)) return *p;
  return runtime_folders().config_dir / kMirrorName;
}

std::vector<fs::path> _strategy_market_state_seed_candidates() {
  const RuntimeFolders f = runtime_folders();
  const std::string mirror = _path_identity(_strategy_market_state_file());
  std::vector<fs::path> out;
  std::set<std::string> seen;
  // The release root and the repository root are one folder here.
  for (const fs::path& root : {f.repo_root, f.repo_root}) {
    for (const fs::path& rel : {fs::path("config") / kMirrorName, fs::path("_internal") / "config" / kMirrorName}) {
      const fs::path candidate = root / rel;
      std::error_code ec;
      if (!fs::is_regular_file(candidate, ec)) continue;
      const std::string identity = _path_identity(candidate);
      // The mirror itself is no seed, and a folder visited twice must not list its files twice.
      // Comparing path identities covers both cases.
      if (identity == mirror || !seen.insert(identity).second) continue;
      out.push_back(candidate);
    }
  }
  return out;
}

// The first seed that can be read as an object wins. Its content is returned even when writing it
// to `path` fails, so the current load still benefits and only the file stays missing.
std::optional<Json> _bootstrap_missing_strategy_market_state(const fs::path& path) {
  for (const fs::path& seed : _strategy_market_state_seed_candidates()) {
    auto content = ms_read_object(seed);
    if (!content) continue;
    if (!base::atomic_write_json(path, *content))
      base::log_warning_once("[strategy store] seeded mirror not written: " + path.string());
    const std::string filename = path.filename().string();
    record_system_message(SystemMessage{
        .kind = "file_repair",
        .title = "策略市场状态已回填",
        .desc = "检测到 `" + filename + "` 缺失，系统已从当前运行版本回填策略市场状态。",
        .color = "warning",
        .source = "state_bootstrap",
        .metadata = Json{{"file", path.string()},
                         {"filename", filename},
                         {"seed_file", seed.string()},
                         {"reason", "missing_strategy_market_state"}}});
    return content;
  }
  return std::nullopt;
}

// ---- load and save ----

Json _default_strategy_market_state() {
  const std::string now = market_now_iso();
  Json strategies = Json::object();
  for (const auto& b : VALID_STRATEGIES) strategies[std::string(b.id)] = ms_default_row(std::string(b.id), now);
  Json state = Json::object();
  state["strategies"] = std::move(strategies);
  state["runtime_instances"] = Json::array();
  state["decision_policy"] = _default_decision_policy();
  state["updated_at"] = now;
  return state;
}

Json _load_strategy_market_state_legacy() {
  Json state = _default_strategy_market_state();
  // An untouched copy is kept because the stored keys overwrite `state` below, while the recovery
  // call and the row defaults still need the original values.
  const Json defaults = state;
  const fs::path mirror = _strategy_market_state_file();
  std::error_code ec;
  if (fs::exists(mirror, ec)) {
    // A mirror that cannot be read or parsed goes to recovery and leaves `state` at the defaults.
    // One that parses but is not an object is ignored, also leaving the defaults. Seeds are tried
    // only when the file does not exist.
    auto read = base::read_bounded_json(mirror);
    if (read.value) {
      if (read.value->is_object())
        for (const auto& [key, value] : read.value->items()) state[key] = value;
    } else {
      _recover_corrupt_json_file(mirror, defaults,
                                 "strategy_market_state_invalid_json:" + std::string(read.fault == base::JsonFault::invalid
                                                                                         ? "JSONDecodeError"
                                                                                         : "OSError"));
    }
  } else if (auto seed = _bootstrap_missing_strategy_market_state(mirror)) {
    for (const auto& [key, value] : seed->items()) state[key] = value;
  }

  if (!base::json_at(state, "strategies").is_object()) state["strategies"] = Json::object();
  Json& strategies = state["strategies"];
  // The overlay replaces top-level keys whole, so a stored `strategies` map may lack built-in
  // rows. Each built-in row is rebuilt here from stored values with defaults for the gaps, and
  // keeps only the six keys set below. Rows of other strategies stay as stored.
  for (const auto& b : VALID_STRATEGIES) {
    const std::string sid(b.id);
    const Json stored = ms_map(strategies, sid);
    const Json& def = defaults["strategies"][sid];
    const Json* enabled = base::json_find(stored, "enabled");
    const Json& tmpl = base::json_at(stored, "template");
    Json row = Json::object();
    row["enabled"] = enabled ? base::json_truthy(*enabled) : def["enabled"].get<bool>();
    row["lifecycle_stage"] = ms_text_or(stored, "lifecycle_stage", def["lifecycle_stage"].get<std::string>());
    // An empty template object counts as missing and gives way to the default.
    row["template"] = tmpl.is_object() && !tmpl.empty() ? _normalize_strategy_template_payload(tmpl) : def["template"];
    for (const char* key : {"template_versions", "versions"}) {
      const Json& list = base::json_at(stored, key);
      row[key] = list.is_array() ? list : def[key];
    }
    row["current_version"] = ms_text_or(stored, "current_version", "1.0.0");
    strategies[sid] = std::move(row);
  }
  // Collected after the rows are complete, so instances without a snapshot can fall back to the
  // repaired templates.
  const Json templates = ms_template_map(strategies);
  const std::string revision = _effective_config_revision();
  Json instances = Json::array();
  for (const Json& inst : ms_list(state, "runtime_instances"))
    if (inst.is_object()) instances.push_back(_normalize_runtime_instance(inst, templates, revision));
  state["runtime_instances"] = std::move(instances);
  state["decision_policy"] = _normalize_decision_policy(base::json_at(state, "decision_policy"));
  state["updated_at"] = base::json_text(base::json_at(state, "updated_at"));
  return state;
}

// Any exception, including one from the repair or the reconciliation, discards the partly built
// record and switches to the mirror. The mirror path neither repairs assets nor reconciles.
Json _load_strategy_market_state() {
  try {
    // The cache is bypassed so that an edit based on this record starts from what is stored now.
    const Json unified = strategy::load_unified_state(std::nullopt, /*use_cache=*/false);
    Json state = Json::object();
    state["strategies"] = ms_map(unified, "strategies");
    state["runtime_instances"] = strategy::instances_as_list(unified);
    state["decision_policy"] = base::json_at(unified, "decision_policy");
    state["scheduler"] = base::json_at(unified, "scheduler");
    state["updated_at"] = base::json_at(unified, "updated_at");
    const Json templates = ms_template_map(state["strategies"]);
    const std::string revision = _effective_config_revision();
    Json instances = Json::array();
    for (const Json& inst : state["runtime_instances"])
      if (inst.is_object()) instances.push_back(_normalize_runtime_instance(inst, templates, revision));
    state["runtime_instances"] = std::move(instances);
    state["decision_policy"] = _normalize_decision_policy(state["decision_policy"]);
    _repair_strategy_market_assets(state);
    // The change flag is not used: the caller gets the reconciled record, and
    // `_save_strategy_market_state` is what writes it to the stores.
    _reconcile_strategy_market_runtime_state(state);
    return state;
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[strategy store] unified strategy state unusable, reading the mirror: ") +
                           e.what());
    return _load_strategy_market_state_legacy();
  }
}

fs::path _save_strategy_market_state(const Json& state_in) {
  StrategyMarketTransaction txn;
  Json state = state_in.is_object() ? state_in : Json::object();
  _repair_strategy_market_assets(state);
  state["decision_policy"] = _normalize_decision_policy(base::json_at(state, "decision_policy"));

  const Json* instances = base::json_find(state, "runtime_instances");
  // A record without instances is scheduled as if the list were empty, on a copy. `state` itself
  // stays without the key, which tells the merge below to keep the stored instances. A value that
  // is present but not an array skips the sync.
  if (!instances || instances->is_array()) {
    try {
      Json for_sync = state;
      if (!instances) for_sync["runtime_instances"] = Json::array();
      state["scheduler"] = _sync_runtime_scheduler_to_effective(for_sync);
    } catch (const std::exception& e) {
      // The previous scheduler stays; the save itself goes on.
      base::log_warning_once(std::string("[strategy store] scheduler sync failed: ") + e.what());
    }
  }

  // Kept as text instead of being thrown at once, so that the mirror is still written before the
  // save reports its failure.
  std::string unified_failure;
  try {
    strategy::invalidate_cache();
    // Merging into a fresh copy preserves keys of the unified state that this record does not
    // carry. Empty strategies, policy or scheduler are treated as not supplied and do not erase
    // the stored ones.
    Json unified = strategy::load_unified_state(std::nullopt, /*use_cache=*/false);
    if (!unified.is_object()) unified = Json::object();
    const Json strategies = ms_map(state, "strategies");
    if (!strategies.empty()) unified["strategies"] = strategies;
    // Unlike the other parts, an instance list replaces the stored map whole: an instance left out
    // is removed, and an empty list removes them all. Callers must therefore pass the full list.
    // Entries without an id are not carried over, and of two with the same id the later one wins.
    if (const Json* list = base::json_find(state, "runtime_instances"); list && list->is_array()) {
      Json by_id = Json::object();
      for (const Json& inst : *list) {
        const std::string iid = ms_text(inst, "instance_id");
        if (!iid.empty()) by_id[iid] = inst;
      }
      unified["instances"] = std::move(by_id);
    }
    const Json policy = ms_map(state, "decision_policy");
    if (!policy.empty()) unified["decision_policy"] = policy;
    const Json scheduler = ms_map(state, "scheduler");
    if (!scheduler.empty()) unified["scheduler"] = scheduler;
    if (!strategy::save_unified_state(unified)) unified_failure = "the unified strategy state was not written";
  } catch (const std::exception& e) {
    unified_failure = e.what();
  }

  state["updated_at"] = market_now_iso();
  const fs::path mirror = _strategy_market_state_file();
  // A failed mirror write is only logged, in contrast to a failed unified write, which makes the
  // whole save throw.
  if (!base::atomic_write_json(mirror, state))
    base::log_warning_once("[strategy store] mirror not written: " + mirror.string());
  // The pipeline reads only the unified state: a save it never sees is a
  // failed save, whatever the mirror holds.
  if (!unified_failure.empty()) throw StrategyStateSaveError("strategy market state not saved: " + unified_failure);
  return mirror;
}

// A light view for readers: instances are normalised but not repaired or reconciled, so it can
// differ from what `_load_strategy_market_state` returns. There is no fallback to the mirror, and
// an exception from the load reaches the caller.
Json strategy_market_state_view() {
  const Json unified = strategy::load_unified_state();
  Json state = Json::object();
  state["strategies"] = ms_map(unified, "strategies");
  const Json templates = ms_template_map(state["strategies"]);
  const std::string revision = _effective_config_revision();
  Json instances = Json::array();
  for (const Json& inst : strategy::instances_as_list(unified))
    if (inst.is_object()) instances.push_back(_normalize_runtime_instance(inst, templates, revision));
  return Json{{"runtime_instances", std::move(instances)},
              {"catalog", _strategy_catalog_from_state(state)},
              {"decision_policy", _normalize_decision_policy(base::json_at(unified, "decision_policy"))}};
}

}  // namespace pelmora::dashboard
