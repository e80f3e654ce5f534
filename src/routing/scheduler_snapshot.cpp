/*
 * Builds the scheduler snapshot, the JSON map naming the active instances and strategies with
 * their weights. _load_scheduler_snapshot reads the unified state and takes one of four ways:
 * rebuild from the running instances, keep the stored block with repairs, rebuild from
 * config/active_instances.json, or go idle. If that read throws, the legacy loader assembles a
 * snapshot from logs/effective_params.json and the runtime instances instead. Calls share a
 * replaceable state reader behind a mutex and a memo of the terminal's symbol. The
 * running-strategy and runtime-instance readers go through the same state reader.
 */
#include "routing/scheduler_snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/file_memo.hpp"
#include "base/lenient_json.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/daemon_log.hpp"
#include "core/mt5_discovery.hpp"
#include "strategy/strategy_contracts.hpp"
#include "strategy/unified_state.hpp"

namespace pelmora::routing {

namespace fs = std::filesystem;

namespace {

// Guards sched_reader_slot; take it for both reading and replacing the slot.
std::mutex& sched_reader_mutex() {
  static std::mutex m;
  return m;
}
// Holds the installed state reader. While it is empty, sched_read_unified uses the strategy
// loader.
UnifiedStateReader& sched_reader_slot() {
  static UnifiedStateReader reader;
  return reader;
}

// The state as the loader keeps it, shared: the scheduler only reads it.
std::shared_ptr<const Json> sched_read_unified(const std::optional<fs::path>& root, bool use_cache) {
  // The reader is copied under the lock but called after its release, so a slow read blocks nobody
  // and a reader that itself calls set_unified_state_reader does not deadlock. Whatever the reader
  // throws passes on to the caller, and the callers' fallbacks depend on that.
  UnifiedStateReader reader;
  {
    std::lock_guard<std::mutex> g(sched_reader_mutex());
    reader = sched_reader_slot();
  }
  // An installed reader returns its state by value, so it is wrapped here to give both sources the
  // same shared type.
  if (reader) return std::make_shared<const Json>(reader(root, use_cache));
  return strategy::load_unified_state_shared(root, use_cache);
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

// Weights carry four decimals, so rounded shares need not add up to exactly 1: three equal shares
// become 0.3333 each, 0.9999 together.
double sched_round4(double x) { return base::round_half_even(x, 4); }

// The raw allocation of an instance row: `allocation` when the key is there
// (null or zero count 0), else `weight`, else 0; negatives and values that
// are not numbers count 0.
double sched_raw_allocation(const Json& row) {
  const Json* v = base::json_find(row, "allocation");
  // `weight` is consulted only when the `allocation` key is absent: a row with a null allocation
  // and weight 0.4 counts 0, not 0.4.
  if (!v) v = base::json_find(row, "weight");
  if (!v || v->is_null() || v->is_boolean()) return 0.0;
  std::optional<double> n = base::json_to_number(*v, false);
  if (!n || !std::isfinite(*n) || *n < 0) return 0.0;
  return *n;
}

// The status is compared trimmed and in lower case, so " Running " runs. No "running" default is
// passed here, whereas legacy_instance_map does pass one for rows without a status.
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
  // A vector of pairs rather than a keyed map, because the order of first appearance is what
  // strategy_ids() hands on. Lookups are linear, and an instance id added twice is listed twice.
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
  // Finds the first strategy that lists the instance; an unknown or empty id gives an empty text,
  // which is how a missing lead ends up with no strategy.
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
  // Adds the already rounded instance weights, so strategy figures agree with the instance figures
  // beside them: two instances at 0.3333 give 0.6666. The second rounding only removes
  // floating-point noise from the sum.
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
  // A missing key or a value that is not a list gives no entries. Order and duplicates are kept;
  // callers that need a set build one.
  std::vector<std::string> out;
  const Json* v = base::json_find(block, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    std::string s = base::trim(base::json_text(e));
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

// Looks at the raw list, not at its usable texts: a list holding one blank text is non-empty here,
// while sched_text_entries returns nothing for it.
bool sched_nonempty_list(const Json& block, std::string_view key) {
  const Json* v = base::json_find(block, key);
  return v && v->is_array() && !v->empty();
}

// Sets the rebuilt weights, maps and lead on the snapshot.
void sched_apply_rebuild(Json& snap, const std::vector<std::string>& ids, const SchedStrategyMap& smap,
                         const std::vector<double>& raw, Json instance_rows) {
  // `ids` and `raw` must run in parallel, index by index. Keys of the snapshot not set below keep
  // their stored values, while an earlier selection is overwritten by the new lead. With ids a and
  // b and raw 1 and 3, the weights are 0.25 and 0.75 and b leads.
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
  snap["instances"] = std::move(instance_rows);
  snap["selected_instance_id"] = shares.lead;
  snap["selected_strategy_id"] = smap.strategy_of(shares.lead);
}

// Blank text counts as missing, so a stored value of spaces gives way to the fallback too.
std::string sched_stored_or(const Json& block, std::string_view key, std::string_view fallback) {
  std::string v = base::trim(base::json_text_or(block, key));
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

// Replaces the reader for the whole process; an empty one brings back the strategy loader. A read
// already under way finishes with the copy it took.
void set_unified_state_reader(UnifiedStateReader reader) {
  std::lock_guard<std::mutex> g(sched_reader_mutex());
  sched_reader_slot() = std::move(reader);
}

// Turns raw allocations, expected to be finite and not negative, into shares of their total, or
// equal shares when the total is 0. An empty input gives no weights and an empty lead; the
// division by the size sits inside the loop and is then not reached.
AllocationShares allocation_shares(const std::vector<std::pair<std::string, double>>& raw) {
  AllocationShares out;
  double total = 0;
  for (const auto& [id, a] : raw) total += a;
  for (const auto& [id, a] : raw) {
    double w = total > 0 ? a / total : 1.0 / static_cast<double>(raw.size());
    out.weights.push_back({id, sched_round4(w)});
  }
  // Starting below 0 lets the first entry lead even at weight 0. The comparison uses the rounded
  // weights, so raw 100001 for a and 100000 for b both become 0.5 and tie, and the greater id, b,
  // leads.
  double best = -1;
  for (const auto& [id, w] : out.weights)
    if (w > best || (w == best && id > out.lead)) {
      best = w;
      out.lead = id;
    }
  return out;
}

namespace {

// Instances to rebuild a block from: their rows, ids, strategies and raw
// allocations.
struct SchedInstances {
  // `ids` and `raw` have one element per named instance, in the same order. `rows` can be longer,
  // since sched_running also keeps running rows without an id, so do not index it with their
  // positions.
  Json rows = Json::array();
  std::vector<std::string> ids;
  std::vector<double> raw;
  SchedStrategyMap map;
};

// The running instances of the unified state (an unusable id leaves its
// row out; a row without an id counts as a row only).
SchedInstances sched_running(const Json& instances) {
  // The status is tested before the id, so a stopped instance with an unusable id causes no
  // warning. The strategy id is canonicalised because the staleness test compares it with stored
  // ids treated the same way.
  SchedInstances r;
  for (const auto& [key, row] : instances.items()) {
    if (!sched_is_running(row)) continue;
    std::string id = base::trim(base::json_text_or(row, "instance_id"));
    if (!id.empty() && !sched_id_usable(id)) continue;
    r.rows.push_back(row);
    // A row without an id goes no further: it is shown under `instances` but has no weight and
    // does not count towards the mode.
    if (id.empty()) continue;
    r.ids.push_back(id);
    r.map.add(strategy::canonical_strategy_id(base::json_text_or(row, "strategy_id")), id);
    r.raw.push_back(sched_raw_allocation(row));
  }
  return r;
}

// A block rebuilt from instances (their rows move into it): mode by their
// count, the stored arbiter (else `arbiter`), the reason, weights, maps and
// lead.
Json sched_rebuilt(Json snap, SchedInstances&& from, const std::string& arbiter, const char* reason) {
  // Needs at least one id, since zero would be labelled "multi_active"; both callers check this
  // first. `snap` is the stored block, so its other keys survive the rebuild.
  snap["mode"] = from.ids.size() == 1 ? "single_active" : "multi_active";
  snap["arbiter"] = arbiter;
  snap["reason"] = reason;
  // Only the rows are moved out; the ids, map and allocations are still read by reference within
  // the same call.
  sched_apply_rebuild(snap, from.ids, from.map, from.raw, std::move(from.rows));
  return snap;
}

// True when the block lacks a weight for an active id, or has none above 0.
bool sched_weights_missing(const Json& block, const std::vector<std::string>& active_ids) {
  // A weight of 0 is acceptable as long as another active id is above 0: a at 0 and b at 1 are
  // left alone, while both at 0 are recovered. Weights stored for ids that are not active do not
  // matter.
  const Json* stored = base::json_find(block, "instance_weights");
  if (!stored || !stored->is_object() || stored->empty()) return true;
  bool any_positive = false;
  for (const auto& id : active_ids) {
    const Json* w = base::json_find(*stored, id);
    if (!w) return true;
    if (base::json_to_number(*w, false).value_or(0.0) > 0) any_positive = true;
  }
  return !any_positive;
}

// Weights recovered from the active rows' allocations (equal shares when
// none has any).
void sched_recover_weights(Json& block, const std::vector<std::string>& active_ids, const Json& instances) {
  // Each active id must be a key of `instances`, because `at` throws otherwise; the caller only
  // lists ids it has found there.
  SchedStrategyMap smap;
  std::vector<double> raw;
  double total = 0;
  for (const auto& id : active_ids) {
    const Json& row = instances.at(id);
    smap.add(strategy::canonical_strategy_id(base::json_text_or(row, "strategy_id")), id);
    raw.push_back(sched_raw_allocation(row));
    total += raw.back();
  }
  Json weights = Json::object();
  Json sweights = Json::object();
  for (std::size_t i = 0; i < active_ids.size(); ++i)
    weights[active_ids[i]] = sched_round4(total > 0 ? raw[i] / total : 1.0 / static_cast<double>(active_ids.size()));
  if (total > 0) {
    // Strategy weights come from the raw allocations here, not from the rounded instance weights.
    // With three instances at allocation 1 and two of them in one strategy, the instances get
    // 0.3333 each but that strategy gets 0.6667 rather than 0.6666.
    for (const auto& [sid, ids] : smap.entries) {
      double sum = 0;
      // The position of the id in `active_ids` is also its position in `raw`, which was filled in
      // the same order.
      for (const auto& id : ids) sum += raw[std::find(active_ids.begin(), active_ids.end(), id) - active_ids.begin()];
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

// Without a selected strategy: the strategy of the highest weight (ties to
// the greater id) and its first instance.
void sched_select_top(Json& block) {
  // A stored strategy selection is left as it is. Choosing a lead also needs a non-empty map of
  // instance weights, although the ranking below uses the strategy weights.
  const Json* weights = base::json_find(block, "instance_weights");
  if (!base::trim(base::json_text_or(block, "selected_strategy_id")).empty() || !weights || !weights->is_object() ||
      weights->empty())
    return;
  std::string top_sid;
  double best = 0;
  // Marks that a candidate exists, so the first strategy is taken even when its weight is 0 or not
  // a number.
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
    // Takes the first listed instance, not the heaviest: for a list of a and b weighing 0.1 and
    // 0.6 it picks a. This differs from a rebuild, where allocation_shares ranks the instances
    // themselves.
    if (list && list->is_array() && !list->empty()) top_iid = base::trim(base::json_text((*list)[0]));
  }
  // Both ids are set together or not at all, so the selected instance belongs to the selected
  // strategy.
  if (!top_sid.empty() && !top_iid.empty()) {
    block["selected_instance_id"] = top_iid;
    block["selected_strategy_id"] = top_sid;
  }
}

// A block that names something active, used as it stands: its instances
// filled from the active rows, its lead chosen when missing.
Json sched_as_stored(Json block, const std::vector<std::string>& active_ids, const Json& instances) {
  // Stored instance rows win; rows are filled in only when that list is missing or empty. With no
  // active ids, which happens when the block names only strategies or ids that no longer run,
  // every row of the state is attached.
  if (!sched_nonempty_list(block, "instances")) {
    Json rows = Json::array();
    for (const auto& [key, row] : instances.items()) {
      std::string id = base::trim(base::json_text_or(row, "instance_id"));
      if (active_ids.empty() || std::find(active_ids.begin(), active_ids.end(), id) != active_ids.end())
        rows.push_back(row);
    }
    block["instances"] = rows;
  }
  sched_select_top(block);
  return block;
}

// The enabled entries of the hand-kept active instance file, over their
// unified-state rows.
SchedInstances sched_file_instances(const Json& doc, const Json& instances) {
  // Ids, allocations and strategies are gathered as in sched_running, but from the file. An entry
  // without `enabled` counts as enabled, and one with a missing or unusable id is skipped.
  SchedInstances r;
  const Json* entries = base::json_find(doc, "instances");
  if (!entries || !entries->is_array()) return r;
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    const Json* enabled = base::json_find(e, "enabled");
    if (enabled && !base::json_truthy(*enabled)) continue;
    std::string id = base::trim(base::json_text_or(e, "id"));
    if (id.empty() || !sched_id_usable(id)) continue;
    std::string sid = strategy::canonical_strategy_id(base::json_text_or(e, "strategy_id"));
    // Wrapping the value in a map with just this key keeps sched_raw_allocation from falling back
    // to `weight`: a file entry that gives only a weight counts 0.
    double raw = sched_raw_allocation(Json{{"allocation", e.value("allocation", Json(0))}});
    // Starts from a copy of the state's row so its other fields survive; id, strategy, status and
    // allocation then come from the file. The status is forced to "running" because this path is
    // reached when no named instance runs in the state.
    Json row = instances.contains(id) && instances[id].is_object() ? instances[id] : Json::object();
    row["instance_id"] = id;
    row["strategy_id"] = sid;
    row["status"] = "running";
    row["allocation"] = raw;
    r.ids.push_back(id);
    r.raw.push_back(raw);
    r.map.add(sid, id);
    r.rows.push_back(row);
  }
  return r;
}

// Clears everything that names or weighs an instance, so no stale selection remains, and raises an
// alert. The arbiter and the block's remaining keys are kept.
Json sched_idle(Json snap) {
  std::string arbiter = sched_stored_or(snap, "arbiter", "allocation-weighted");
  snap["mode"] = "idle";
  snap["arbiter"] = std::move(arbiter);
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

}  // namespace

// The order of the branches sets the precedence: running instances first, then the stored block,
// then the hand-kept file, then idle. `engine_request` is only handed to the legacy loader, which
// ignores it.
Json _load_scheduler_snapshot(const fs::path& project_root, const Json& engine_request) {
  std::shared_ptr<const Json> state;
  try {
    // Asks for an uncached read, unlike the smaller readers below. Only this read is guarded: an
    // exception from a later step reaches the caller instead of starting the legacy path.
    state = sched_read_unified(project_root, false);
  } catch (const std::exception&) {
    core::daemon_log("[LEGACY_FALLBACK] _load_scheduler_snapshot: unified state unavailable, using legacy path",
                     "WARN");
    return _load_scheduler_snapshot_legacy(project_root, engine_request);
  }
  // The block is the snapshot's own copy; the instances are read in place.
  Json block = base::json_map_at(*state, "scheduler");
  // Refers into `state`, whose shared pointer keeps the rows alive until this function returns. Do
  // not release or reassign it earlier.
  const Json& instances = base::json_map_at(*state, "instances");
  SchedInstances running = sched_running(instances);
  const std::vector<std::string> running_sids = running.map.strategy_ids();

  // The stored active ids that still run, and the stored strategy ids.
  std::vector<std::string> active_ids;
  // An id survives only if the state still has it as a running row and it is a plain name. A
  // dropped id makes the list differ from the running ids, which marks the block stale below.
  for (const auto& id : sched_text_entries(block, "active_instance_ids")) {
    const Json* row = base::json_find(instances, id);
    if (row && sched_is_running(*row) && base::is_safe_name(id)) active_ids.push_back(id);
  }
  // Compared as sets, so order and repeats make no difference. Checking strategies as well as
  // instances catches an instance that keeps its id but moves to another strategy.
  std::set<std::string> stored_sids;
  for (const auto& s : sched_text_entries(block, "active_strategy_ids"))
    stored_sids.insert(strategy::canonical_strategy_id(s));

  // A stale block is rebuilt from the running instances.
  const bool stale =
      !running.ids.empty() && (active_ids.empty() ||
                               std::set<std::string>(active_ids.begin(), active_ids.end()) !=
                                   std::set<std::string>(running.ids.begin(), running.ids.end()) ||
                               stored_sids != std::set<std::string>(running_sids.begin(), running_sids.end()));
  // Stored ids a and b against running a, b and c lead to a rebuild that includes c. Changed
  // allocations alone do not make a block stale, so its stored weights stay. With no named
  // instance running, the block is never stale and the branches below decide.
  if (stale) {
    std::string arbiter = sched_stored_or(block, "arbiter", "allocation-weighted");
    return sched_rebuilt(std::move(block), std::move(running), arbiter, "reconciled_from_running_instances");
  }

  // A current block names its active ids under both keys.
  if (!active_ids.empty()) {
    // Past the staleness test these ids equal the running ones as a set. Writing them back brings
    // the trimmed texts under both keys before sched_as_stored reads the block.
    block["active_instance_ids"] = sched_text_list(active_ids);
    block["active_instances"] = sched_text_list(active_ids);
    if (sched_weights_missing(block, active_ids)) sched_recover_weights(block, active_ids, instances);
  }
  if (sched_nonempty_list(block, "active_instance_ids") || sched_nonempty_list(block, "active_strategy_ids"))
    return sched_as_stored(std::move(block), active_ids, instances);

  // Reached only when no named instance runs and the block names nothing active, so the file
  // cannot override running instances.
  const Json doc = sched_read_map(project_root / "config" / "active_instances.json");
  SchedInstances from_file = sched_file_instances(doc, instances);
  if (!from_file.ids.empty()) {
    // The file's arbiter comes first, then the block's, then the default.
    std::string arbiter = sched_stored_or(doc, "arbiter", sched_stored_or(block, "arbiter", "allocation-weighted"));
    return sched_rebuilt(std::move(block), std::move(from_file), arbiter, "recovered_from_active_instances");
  }
  return sched_idle(std::move(block));
}

// The folder is created before the lock file is opened in it, so a fresh root works; a failure to
// create it throws out of the constructor. The lock is shared, so several snapshot readers can
// hold it at once.
SchedulerSnapshotLock::SchedulerSnapshotLock(const fs::path& project_root)
    : lock_([&] {
        fs::create_directories(project_root / "config");
        return project_root / "config" / "strategy_market_state.lock";
      }(),
            base::LockOptions{.shared = true}) {}

Json _load_effective_payload(const fs::path& project_root) {
  return sched_read_map(project_root / "logs" / "effective_params.json");
}

// Copies the whole state for the caller. Code that only reads should prefer the shared form below.
// Neither catches a failed read.
Json _read_unified_state(bool use_cache) { return *sched_read_unified(std::nullopt, use_cache); }

std::shared_ptr<const Json> _read_unified_state_shared(bool use_cache) {
  return sched_read_unified(std::nullopt, use_cache);
}

// A failed read gives the same empty list as a state where nothing runs; only the warning in the
// log tells them apart.
std::vector<std::string> _get_running_strategy_ids() {
  try {
    return strategy::get_running_strategy_ids(*sched_read_unified(std::nullopt, true));
  } catch (const std::exception&) {
    core::daemon_log(
        "[LEGACY_FALLBACK] _get_running_strategy_ids: unified module not importable \xe2\x80\x94 returning empty "
        "strategy set",
        "WARN");
    return {};
  }
}

namespace {
// The advisor rewrites its status file about every second, and the file
// holds its bars, deals and positions: only the symbol is read of it, once
// per content.
constexpr std::size_t kSchedStatusFileMaxBytes = 16 * 1024 * 1024;
// Allocated once and deliberately not destroyed, so it stays usable while other statics are torn
// down at process exit.
base::DerivedFileMemo<std::string>& sched_status_symbols() {
  static auto* memo = new base::DerivedFileMemo<std::string>(2);
  return *memo;
}
}  // namespace

std::string _get_active_ea_symbol(const std::string& fallback) {
  try {
    // The lambda depends on the file's bytes alone, as a value remembered by content requires. The
    // fallback is applied outside it; otherwise one caller's default could be remembered and
    // returned to another.
    const auto symbol = sched_status_symbols().get(
        core::terminal_bridge_dir() / "terminal_status.json",
        [](const std::string& bytes) {
          base::JsonLimits limits;
          limits.max_bytes = kSchedStatusFileMaxBytes;
          const base::BoundedJson status =
              base::parse_bounded_json_members(bytes, limits, {base::BadUtf8::replace, false}, {"symbol"});
          return status.value && status.value->is_object() ? base::json_upper_or(*status.value, "symbol")
                                                             : std::string();
        },
        kSchedStatusFileMaxBytes);
    // No result and an empty symbol both give the fallback, which covers a status file that does
    // not parse or has no symbol.
    return symbol && !symbol->empty() ? *symbol : fallback;
  } catch (const std::exception&) {
    // Without a terminal folder the default symbol stands (documented).
    return fallback;
  }
}

// Takes the running instances from the cached unified state, and a result that is not a list
// counts as empty. `project_root` serves only the fallback taken when that read throws.
Json _load_runtime_instances(const fs::path& project_root) {
  try {
    Json rows = strategy::get_running_instances(*sched_read_unified(std::nullopt, true));
    return rows.is_array() ? rows : Json::array();
  } catch (const std::exception&) {
    core::daemon_log("[LEGACY_FALLBACK] _load_runtime_instances: unified module not importable", "WARN");
    return _load_runtime_instances_legacy(project_root);
  }
}

// Returns the map rows of the file whatever their status, because legacy_instance_map decides
// later which of them run. A missing file gives an empty list.
Json _load_runtime_instances_legacy(const fs::path& project_root) {
  const Json doc = sched_read_map(project_root / "config" / "strategy_market_state.json");
  Json out = Json::array();
  const Json* list = base::json_find(doc, "runtime_instances");
  if (list && list->is_array())
    for (const auto& row : *list)
      if (row.is_object()) out.push_back(row);
  return out;
}

namespace {

// The runtime instances by usable id, and the ids that run (a row without a
// status runs).
Json legacy_instance_map(const Json& runtime_instances, std::vector<std::string>& running_ids) {
  // Instances that do not run stay in the map, so a stored active list can still resolve them. A
  // later row with the same id replaces the earlier one.
  Json instance_map = Json::object();
  for (const auto& row : runtime_instances) {
    std::string id = base::trim(base::json_text_or(row, "instance_id"));
    if (id.empty() || !sched_id_usable(id)) continue;
    instance_map[id] = row;
    std::string status = base::to_lower(base::trim(base::json_text_or(row, "status", "running")));
    if (status == "running") running_ids.push_back(id);
  }
  return instance_map;
}

// Replaces the stored scheduler as a whole, so its `config_revision` and `decision_policy` are
// gone afterwards; legacy_revision then looks in the effective payload.
Json legacy_fresh_scheduler(const std::string& mode, const std::string& arbiter, const char* reason) {
  return Json{{"mode", mode},
              {"arbiter", arbiter},
              {"reason", reason},
              {"active_instance_ids", Json::array()},
              {"active_strategy_ids", Json::array()},
              {"instance_weights", Json::object()},
              {"strategy_weights", Json::object()},
              {"strategy_instance_map", Json::object()}};
}

// The instance keeps the given weight, while its strategy gains 1.0 per instance: two instances of
// one strategy give it 2.0. These are raw figures, not shares.
void legacy_add_instance(Json& s, const std::string& id, const std::string& sid, double weight) {
  s["active_instance_ids"].push_back(id);
  Json& sids = s["active_strategy_ids"];
  if (std::find(sids.begin(), sids.end(), Json(sid)) == sids.end()) sids.push_back(sid);
  s["instance_weights"][id] = weight;
  s["strategy_weights"][sid] = base::json_num(s["strategy_weights"], sid, 0.0) + 1.0;
  if (!s["strategy_instance_map"].contains(sid)) s["strategy_instance_map"][sid] = Json::array();
  s["strategy_instance_map"][sid].push_back(id);
}

// A scheduler for a stored one that names nothing active: from the
// hand-kept active instance file (its new instances join the map), else
// from every runtime instance.
void legacy_build_scheduler(Json& scheduler, Json& instance_map, const fs::path& project_root) {
  const Json doc = sched_read_map(project_root / "config" / "active_instances.json");
  const std::string mode = sched_stored_or(doc, "mode", "single_active");
  const std::string arbiter = sched_stored_or(doc, "arbiter", "allocation-weighted");
  Json entries = Json::array();
  if (const Json* list = base::json_find(doc, "instances"); list && list->is_array())
    for (const auto& e : *list)
      if (e.is_object()) entries.push_back(e);
  // The choice depends on whether the file has entries, not on whether they are usable. If all are
  // disabled, nothing becomes active, the runtime instances are not tried and the snapshot ends
  // idle.
  if (!entries.empty()) {
    scheduler = legacy_fresh_scheduler(mode, arbiter, "local_active_instances");
    for (const auto& e : entries) {
      const Json* enabled = base::json_find(e, "enabled");
      if (enabled && !base::json_truthy(*enabled)) continue;
      std::string id = base::trim(base::json_text_or(e, "id"));
      std::string sid = base::trim(base::json_text_or(e, "strategy_id"));
      if (id.empty() || sid.empty() || !sched_id_usable(id)) continue;
      legacy_add_instance(scheduler, id, sid, 1.0);
      // A runtime row already known under this id wins over the file's description; only unknown
      // ids get a row made from the entry.
      if (instance_map.contains(id)) continue;
      Json params = e.value("params", Json::object());
      instance_map[id] = Json{{"instance_id", id},
                              {"strategy_id", sid},
                              {"strategy_name", sid},
                              {"role", "live_primary"},
                              {"allocation", 1.0},
                              {"symbol", _get_active_ea_symbol("XAUUSD")},
                              {"param_overrides", params.is_object() ? params : Json::object()}};
    }
  } else if (!instance_map.empty()) {
    scheduler = legacy_fresh_scheduler(mode, arbiter, "auto_discovered_runtime_instances");
    for (const auto& [id, row] : instance_map.items()) {
      std::string sid = base::trim(base::json_text_or(row, "strategy_id"));
      if (sid.empty()) continue;
      // Reads `allocation` alone, and one that is missing, zero or invalid weighs 1.0, so each
      // discovered instance has a weight above 0 and legacy_recover_weights leaves it alone.
      double alloc = sched_raw_allocation(Json{{"allocation", row.value("allocation", Json(0))}});
      legacy_add_instance(scheduler, id, sid, alloc > 0 ? alloc : 1.0);
    }
  }
}

// Working copies of the three weight maps. The output is built from these, so a recovery changes
// them and leaves the maps inside the scheduler as they were.
struct LegacyWeights {
  Json instance = Json::object();
  Json strategy = Json::object();
  Json strategy_instance_map = Json::object();
};

// Each map is checked separately, so one of the wrong type becomes empty without losing the other
// two.
LegacyWeights legacy_stored_weights(const Json& scheduler) {
  LegacyWeights w;
  w.instance = scheduler.value("instance_weights", Json::object());
  if (!w.instance.is_object()) w.instance = Json::object();
  w.strategy = scheduler.value("strategy_weights", Json::object());
  if (!w.strategy.is_object()) w.strategy = Json::object();
  w.strategy_instance_map = scheduler.value("strategy_instance_map", Json::object());
  if (!w.strategy_instance_map.is_object()) w.strategy_instance_map = Json::object();
  return w;
}

// Weights recovered from the active instances' allocations when one lacks
// a weight or none is above 0 (equal shares when none has an allocation).
void legacy_recover_weights(Json& scheduler, LegacyWeights& w, const std::vector<std::string>& active_ids,
                            const Json& instance_map) {
  Json& iw = w.instance;
  bool recover = iw.empty();
  bool any_positive = false;
  for (const auto& id : active_ids) {
    if (!iw.contains(id))
      recover = true;
    else if (base::json_to_number(iw[id], false).value_or(0.0) > 0)
      any_positive = true;
  }
  // Stored weights are kept when each active id has one and at least one is above 0; they are not
  // rescaled to add up to 1.
  if (!recover && any_positive) return;
  SchedStrategyMap smap;
  std::map<std::string, double> sraw;
  double total = 0;
  for (const auto& id : active_ids) {
    const Json* row = base::json_find(instance_map, id);
    double raw = row ? sched_raw_allocation(Json{{"allocation", row->value("allocation", Json(0))}}) : 0.0;
    std::string sid = strategy::canonical_strategy_id(row ? base::json_text_or(*row, "strategy_id") : "");
    // Holds the raw allocation for now; the division by the total follows once it is known. Raw 1
    // and 3 become 0.25 and 0.75. An id without a known row counts 0.
    iw[id] = raw;
    total += raw;
    smap.add(sid, id);
    sraw[sid] += raw;
  }
  if (total > 0) {
    for (auto& [id, v] : iw.items()) v = sched_round4(base::json_to_number(v, false).value_or(0.0) / total);
    w.strategy = Json::object();
    for (const auto& [sid, ids] : smap.entries) w.strategy[sid] = sched_round4(sraw[sid] / total);
  } else {
    iw = Json::object();
    for (const auto& id : active_ids) iw[id] = sched_round4(1.0 / static_cast<double>(active_ids.size()));
    w.strategy = sched_strategy_weight_sums(smap, iw);
  }
  w.strategy_instance_map = smap.to_json();
  scheduler["reason"] = "legacy_recovered_missing_instance_weights";
}

// The first non-blank text wins: the scheduler's own revision, then the payload's
// `config_revision`, then its `revision`, then "manual".
std::string legacy_revision(const Json& scheduler, const Json& effective) {
  std::string revision = base::trim(base::json_text_or(scheduler, "config_revision"));
  if (revision.empty()) revision = base::trim(base::json_text_or(effective, "config_revision"));
  if (revision.empty()) revision = base::trim(base::json_text_or(effective, "revision"));
  if (revision.empty()) revision = "manual";
  return revision;
}

// The rows of the active instances the map knows.
Json legacy_rows(const std::vector<std::string>& active_ids, const Json& instance_map, const Json& iw,
                 const std::string& revision) {
  Json rows = Json::array();
  for (const auto& id : active_ids) {
    const Json* row = base::json_find(instance_map, id);
    // Unknown ids are skipped without a message here. If none resolves, the caller sees empty
    // rows, raises an alert and goes idle.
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
  return rows;
}

// A map of numbers, each value read as a number (0 when it is not one).
Json legacy_numbers(const Json& weights) {
  Json out = Json::object();
  for (const auto& [k, v] : weights.items()) out[k] = base::json_to_number(v, false).value_or(0.0);
  return out;
}

// The strategy-instance map with trimmed, non-empty ids; entries that are
// not lists are left out.
Json legacy_strategy_instance_map(const Json& smap_json) {
  Json sim = Json::object();
  for (const auto& [k, v] : smap_json.items()) {
    if (!v.is_array()) continue;
    Json ids = Json::array();
    for (const auto& e : v) {
      std::string s = base::trim(base::json_text(e));
      if (!s.empty()) ids.push_back(s);
    }
    // A list whose ids were all blank keeps its strategy key with an empty list; only values that
    // are not lists lose their key.
    sim[k] = ids;
  }
  return sim;
}

}  // namespace

Json _load_scheduler_snapshot_legacy(const fs::path& project_root, const Json& /*engine_request*/) {
  // The stored scheduler and the runtime instances, under the shared lock.
  Json effective;
  Json runtime_instances;
  {
    // Both reads happen under one hold of the lock, so a writer taking it exclusively cannot
    // change the files between them. It is released before the rest, including the read of the
    // active instance file in legacy_build_scheduler.
    SchedulerSnapshotLock lock(project_root);
    effective = _load_effective_payload(project_root);
    runtime_instances = _load_runtime_instances(project_root);
  }
  Json scheduler = effective.value("runtime_scheduler", Json::object());
  if (!scheduler.is_object()) scheduler = Json::object();
  std::vector<std::string> running_ids;
  Json instance_map = legacy_instance_map(runtime_instances, running_ids);

  // Running ids replace a stored active list.
  if (!running_ids.empty() && base::json_find(scheduler, "active_instance_ids") &&
      scheduler["active_instance_ids"].is_array()) {
    // Applies only when the stored scheduler already has the list: stored a with b and c running
    // becomes b and c. A scheduler without that key may instead be built anew below.
    scheduler["active_instance_ids"] = sched_text_list(running_ids);
    scheduler["active_instances"] = sched_text_list(running_ids);
  }
  if (!sched_nonempty_list(scheduler, "active_instance_ids") && !sched_nonempty_list(scheduler, "active_instances") &&
      !sched_nonempty_list(scheduler, "active_strategy_ids"))
    legacy_build_scheduler(scheduler, instance_map, project_root);

  // Evaluated after a possible build, so the empty list of a fresh scheduler counts as present and
  // leads to the alert for an empty list.
  const bool active_key = base::json_find(scheduler, "active_instance_ids") != nullptr ||
                          base::json_find(scheduler, "active_instances") != nullptr;
  const std::vector<std::string> active_ids = sched_text_entries(
      scheduler, base::json_find(scheduler, "active_instance_ids") ? "active_instance_ids" : "active_instances");
  const std::vector<std::string> active_sids = sched_text_entries(scheduler, "active_strategy_ids");
  LegacyWeights weights = legacy_stored_weights(scheduler);
  if (!active_ids.empty()) legacy_recover_weights(scheduler, weights, active_ids, instance_map);
  // Read after the build step on purpose: a fresh scheduler has no revision of its own, so the
  // payload's is used.
  const std::string revision = legacy_revision(scheduler, effective);

  Json alerts = Json::array();
  if (active_key && active_ids.empty()) alerts.push_back("ACTIVE_INSTANCE_IDS_EMPTY");
  const Json rows = legacy_rows(active_ids, instance_map, weights.instance, revision);
  if (!active_ids.empty() && rows.empty()) alerts.push_back("ACTIVE_INSTANCE_IDS_UNRESOLVED");
  // For a present but empty list the alerts come out as ACTIVE_INSTANCE_IDS_EMPTY,
  // ACTIVE_INSTANCE_IDS_FALLBACK_TO_LEGACY and LEGACY_EMPTY_SCHEDULER. Ids that match no row give
  // ACTIVE_INSTANCE_IDS_UNRESOLVED in place of the first, and those ids still appear in the output
  // beside the idle mode.
  if (rows.empty()) {  // no instance: the empty legacy scheduler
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

  // Built from a fixed set of keys, so other scheduler fields are dropped. Unlike a rebuilt
  // unified snapshot, it has no `active_instances` and no selected instance or strategy; readers
  // must cope with their absence.
  Json out;
  out["mode"] = sched_stored_or(scheduler, "mode", "single_active");
  out["arbiter"] = sched_stored_or(scheduler, "arbiter", "allocation-weighted");
  out["reason"] = sched_stored_or(scheduler, "reason", "runtime_scheduler");
  out["config_revision"] = revision;
  out["active_instance_ids"] = sched_text_list(active_ids);
  out["active_strategy_ids"] = sched_text_list(active_sids);
  out["instance_weights"] = legacy_numbers(weights.instance);
  out["strategy_weights"] = legacy_numbers(weights.strategy);
  out["strategy_instance_map"] = legacy_strategy_instance_map(weights.strategy_instance_map);
  out["instances"] = rows;
  out["health_alerts"] = alerts;
  Json policy = scheduler.value("decision_policy", Json::object());
  out["decision_policy"] = policy.is_object() ? policy : Json::object();
  return out;
}

}  // namespace pelmora::routing
