/*
 * Builds strategy plug-ins through the registry, caches them under their resolved id and publishes
 * their health beside the scheduler in force. A request runs from resolve to a cache lookup, then
 * to build and initialize on a miss, and ends in write_status, which asks for configuration and
 * scheduler anew. cache_, health_ and order_ describe the same set of ids and change together
 * under mu_. That mutex is recursive because write_status locks it again while its callers hold
 * it. The helpers at the top read scheduler documents and rebuild one from the instance list when
 * the earlier sources name nothing active.
 */
#include "strategy/strategy_runtime.hpp"

#include <algorithm>
#include <cmath>

#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "core/effective_params.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "strategy/unified_state.hpp"
#include "base/log.hpp"

namespace pelmora::strategy {

namespace {

// A missing key, or a value that is not an array, gives an empty list rather than an error, so
// callers test only for emptiness. Order and duplicates are kept: ["a ", " ", "b"] gives "a" and
// "b".
std::vector<std::string> non_blank_list(const Json& sched, const char* key) {
  std::vector<std::string> out;
  auto it = sched.find(key);
  if (it == sched.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    std::string t = base::trim(base::json_text(e));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// A scheduler is usable when it names something active, in a list or as a single selected id. One
// holding only a mode fails, so the recovery chain goes on to its next source.
bool usable_scheduler(const Json& s) {
  if (!s.is_object()) return false;
  if (!non_blank_list(s, "active_instance_ids").empty() || !non_blank_list(s, "active_strategy_ids").empty())
    return true;
  return !base::trim(base::json_text(s.value("selected_strategy_id", Json(""))).c_str()).empty() ||
         !base::trim(base::json_text(s.value("selected_instance_id", Json(""))).c_str()).empty();
}

// Scheduler rebuilt from the enabled instances of config/active_instances.json.
std::optional<Json> scheduler_from_active_instances() {
  try {
    auto doc = base::read_json(core::get_config_dir() / "active_instances.json");
    if (!doc || !doc->is_object() || !doc->contains("instances") || !(*doc)["instances"].is_array())
      return std::nullopt;
    std::vector<std::string> ids;
    std::vector<std::string> strategies;
    Json sim = Json::object();
    std::vector<std::pair<std::string, double>> weights;
    for (const auto& row : (*doc)["instances"]) {
      if (!row.is_object()) continue;
      auto en = row.find("enabled");
      // An instance without an enabled field counts as enabled.
      if (en != row.end() && !base::json_truthy(*en)) continue;
      std::string id = base::trim(base::json_text(row.value("id", Json(""))));
      if (id.empty()) continue;
      ids.push_back(id);
      std::string sid = base::trim(base::json_text(row.value("strategy_id", Json(""))));
      // The id is already in ids here, so an instance without a strategy stays active. It is left
      // out of sim and weights: it gets no weight when the allocations sum above 0, and an equal
      // share when they do not.
      if (sid.empty()) continue;
      if (!sim.contains(sid)) {
        strategies.push_back(sid);
        sim[sid] = Json::array();
      }
      sim[sid].push_back(id);
      double w = 0.0;
      auto a = row.find("allocation");
      // An absent, null or empty allocation counts as 0, while one that cannot be read as a number
      // abandons the whole rebuild.
      if (a != row.end() && !a->is_null() && !(a->is_string() && a->get<std::string>().empty())) {
        auto v = core::param_to_number(*a);
        if (!v) return std::nullopt;  // unreadable allocation: this step does not apply
        w = *v;
      }
      // Negative allocations are raised to 0, so they can neither shrink the sum nor yield a
      // negative share.
      weights.emplace_back(id, std::max(0.0, w));
    }
    if (ids.empty()) return std::nullopt;
    double sum = 0.0;
    for (auto& [id, w] : weights) sum += w;
    Json iw = Json::object();
    // Allocations are relative: 3 and 1 give 0.75 and 0.25. When they sum to 0 there is nothing to
    // divide by, so the ids share equally, for example 0.3333 each for three.
    if (sum > 0) {
      for (auto& [id, w] : weights) iw[id] = base::round_half_even(w / sum, 4);
    } else {
      double eq = base::round_half_even(1.0 / static_cast<double>(ids.size()), 4);
      for (const auto& id : ids) iw[id] = eq;
    }
    std::string selected;
    // Starting below 0 lets a weight of 0 still win. On equal weights the id that sorts last is
    // taken, so the choice does not depend on iteration order: "a" and "b" at 0.5 each select "b".
    double best = -1.0;
    for (auto it = iw.begin(); it != iw.end(); ++it) {
      double w = it.value().get<double>();
      if (w > best || (w == best && it.key() > selected)) {
        best = w;
        selected = it.key();
      }
    }
    std::string selected_sid;
    // The break leaves only the inner loop; the outer one ends because selected_sid is then
    // filled, as blank strategy ids never become keys of sim. If the selected instance names no
    // strategy, selected_sid stays empty.
    for (auto it = sim.begin(); it != sim.end() && selected_sid.empty(); ++it)
      for (const auto& e : it.value())
        if (e == selected) {
          selected_sid = it.key();
          break;
        }
    Json sw = Json::object();
    for (auto it = sim.begin(); it != sim.end(); ++it) {
      // Adds the already rounded instance shares, so two instances at 0.3333 give their strategy
      // 0.6666.
      double s = 0.0;
      for (const auto& e : it.value())
        if (iw.contains(e.get<std::string>())) s += iw[e.get<std::string>()].get<double>();
      sw[it.key()] = base::round_half_even(s, 4);
    }
    Json out = Json::object();
    out["mode"] = ids.size() == 1 ? "single_active" : "multi_active";
    out["arbiter"] = "allocation-weighted";
    out["reason"] = "runtime_status_recovered_from_active_instances";
    out["active_instance_ids"] = ids;
    out["active_strategy_ids"] = strategies;
    out["instance_weights"] = iw;
    out["strategy_weights"] = sw;
    out["strategy_instance_map"] = sim;
    out["selected_instance_id"] = selected;
    out["selected_strategy_id"] = selected_sid;
    return out;
  } catch (const std::exception& e) {
    // Any failure while reading or computing this step makes it not apply;
    // the scheduler chain moves on.
    base::log_warning_once(std::string("[strategy_runtime] scheduler from active instances skipped: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

// Only a reference is kept, so the registry must outlive the runtime.
StrategyRuntime::StrategyRuntime(StrategyRegistry& registry) : registry_(registry) {}

std::string StrategyRuntime::config_revision(const Json& effective) {
  // The first key with non-empty text wins, so the order of this list is the order of precedence.
  for (const char* k : {"config_revision", "revision", "synced_at", "generated_at"}) {
    std::string v = base::json_text_or(effective, k, "");
    if (!v.empty()) return v;
  }
  // The file's modification time stands in, cut to whole seconds: 1700000000.9 gives
  // "mtime-1700000000".
  if (auto t = base::file_mtime_epoch(core::effective_config_path()))
    return "mtime-" + std::to_string(static_cast<long long>(std::floor(*t)));
  return "manual";
}

// Takes the first source that names something active: the snapshot in the logs folder, the
// scheduler inside the given configuration, the unified state, then one rebuilt from the instance
// list. The result is an object in every case, so callers can look up fields without a type check.
Json StrategyRuntime::recover_scheduler(const Json& effective) {
  if (auto snap = base::read_json(core::get_logs_dir() / "runtime_scheduler_snapshot.json"); snap && usable_scheduler(*snap))
    return *snap;
  Json rs = effective.is_object() && effective.contains("runtime_scheduler") ? effective["runtime_scheduler"] : Json();
  if (usable_scheduler(rs)) return rs;
  try {
    Json sched = get_scheduler(load_unified_state(std::nullopt, false));
    // Stricter than usable_scheduler: a state with only a selected id and both lists blank does
    // not end the chain here.
    if (!non_blank_list(sched, "active_instance_ids").empty() || !non_blank_list(sched, "active_strategy_ids").empty())
      return sched;
  } catch (const std::exception& e) {
    // A strategy state that cannot be loaded does not apply; the scheduler
    // chain moves on.
    base::log_warning_once(std::string("[strategy_runtime] unified state scheduler skipped: ") + e.what());
  }
  if (auto rebuilt = scheduler_from_active_instances()) return *rebuilt;
  // With nothing usable found, an object from the configuration is still returned, so that fields
  // such as its mode and reason reach the status.
  return rs.is_object() ? rs : Json::object();
}

StrategyInitContext StrategyRuntime::build_init_context(const std::string& strategy_id) {
  Json eff = core::load_effective_runtime_config();
  std::string version = "legacy";
  // On a forced reload the health entry still holds the version reported by the previous plug-in;
  // a first load, or one after reset, has no entry and passes "legacy". health_ is read without
  // locking, so the caller must hold mu_.
  if (auto h = health_.find(strategy_id); h != health_.end() && !h->second.strategy_version.empty())
    version = h->second.strategy_version;
  StrategyInitContext ctx{strategy_id,
                          version,
                          config_revision(eff),
                          base::json_text_or(eff, "symbol", "XAUUSD"),
                          base::json_text_or(eff, "timeframe", to_text(Timeframe::m5)),
                          "live"};
  // The config is an object even when params is missing or of another kind, so a plug-in receives
  // empty settings rather than null.
  ctx.config = eff.is_object() && eff.contains("params") && eff["params"].is_object() ? eff["params"] : Json::object();
  ctx.env = Json{{"source", "effective_params"}};
  return ctx;
}

StrategyPluginPtr StrategyRuntime::get_legacy_compatible_generator(const std::string& strategy_id, const Json& params,
                                                                   bool force_reload) {
  // Names that resolve to the same id share one plug-in and one health entry.
  const std::string id = registry_.resolve(strategy_id);
  std::lock_guard lk(mu_);
  // A cache hit ignores params: they reach a plug-in only when it is built, so new values need
  // force_reload.
  if (force_reload || !cache_.count(id)) {
    StrategyPluginPtr plugin = registry_.instantiate_legacy(id, params);
    StrategyInitContext ctx = build_init_context(id);
    // The plug-in's own code, up to manifest() below, runs before any container changes, so a
    // failed reload leaves the earlier plug-in and its health in place.
    plugin->initialize(ctx);
    StrategyHealth h{id};
    h.loaded = true;
    h.healthy = true;
    h.config_revision = ctx.config_revision;
    h.strategy_version = plugin->manifest().version;
    // A forced reload keeps the id's position; without this test the id would be listed twice.
    if (!cache_.count(id)) order_.push_back(id);
    cache_[id] = plugin;
    health_[id] = h;
  }
  StrategyPluginPtr out = cache_[id];
  write_status();
  return out;
}

void StrategyRuntime::mark_execution(const std::string& strategy_id, long long started_at_ms,
                                     const std::optional<std::string>& error) {
  const std::string id = registry_.resolve(strategy_id);
  std::lock_guard lk(mu_);
  auto it = health_.find(id);
  if (it == health_.end()) return;
  long long now_ms = base::now_epoch_ms();
  it->second.last_run_at_ms = now_ms;
  // A start later than the current clock reading would give a negative latency, so it is clamped:
  // start 1000 and now 1250 give 250 ms, start 1300 gives 0.
  it->second.last_latency_ms = static_cast<double>(std::max(0LL, now_ms - started_at_ms));
  // One successful run clears the error and the count, so the count is the length of the current
  // streak: fail, fail, success, fail leaves 1.
  if (!error) {
    it->second.healthy = true;
    it->second.last_error.reset();
    it->second.consecutive_failures = 0;
  } else {
    it->second.healthy = false;
    it->second.last_error = *error;
    it->second.consecutive_failures += 1;
  }
  write_status();
}

// Without an id the answer maps each cached id to its health; with one it is that record itself,
// or an empty object when the strategy is not loaded.
Json StrategyRuntime::get_health(const std::optional<std::string>& strategy_id) {
  std::lock_guard lk(mu_);
  if (!strategy_id) {
    Json all = Json::object();
    for (const auto& id : order_)
      if (auto h = health_.find(id); h != health_.end()) all[id] = h->second.to_json();
    return all;
  }
  auto h = health_.find(registry_.resolve(*strategy_id));
  return h != health_.end() ? h->second.to_json() : Json::object();
}

Json StrategyRuntime::get_status(const std::optional<std::string>& strategy_id) {
  Json out = Json::object();
  if (!strategy_id) {
    Json registered = Json::array(), manifests = Json::array();
    for (const auto& m : registry_.list_manifests()) registered.push_back(m.strategy_id);
    for (const auto& m : registry_.list_manifests()) manifests.push_back(m.to_json());
    out["registered"] = registered;
    out["manifests"] = manifests;
    Json loaded = Json::array();
    {
      std::lock_guard lk(mu_);
      for (const auto& id : order_) loaded.push_back(id);
    }
    out["loaded"] = loaded;
    out["health"] = get_health();
  } else {
    std::string id = registry_.resolve(*strategy_id);
    // The pointer copied under the lock keeps the plug-in alive if another thread resets it
    // meanwhile, and lets manifest() run below without the lock.
    StrategyPluginPtr plugin;
    {
      std::lock_guard lk(mu_);
      if (auto it = cache_.find(id); it != cache_.end()) plugin = it->second;
    }
    out["strategy_id"] = id;
    out["loaded"] = plugin != nullptr;
    out["manifest"] = plugin ? plugin->manifest().to_json() : Json(nullptr);
    out["health"] = get_health(id);
  }
  write_status();
  return out;
}

std::vector<std::string> StrategyRuntime::reset() {
  std::lock_guard lk(mu_);
  // Copied before the clear, since the answer comes from order_. Plug-ins that callers still hold
  // live on through their shared pointers.
  std::vector<std::string> ids = order_;
  cache_.clear();
  health_.clear();
  order_.clear();
  write_status();
  return ids;
}

StrategyPluginPtr StrategyRuntime::reset(const std::string& strategy_id) {
  const std::string id = registry_.resolve(strategy_id);
  std::lock_guard lk(mu_);
  StrategyPluginPtr removed;
  // Taken before the erase, which might otherwise release the last reference and destroy the
  // plug-in.
  if (auto it = cache_.find(id); it != cache_.end()) removed = it->second;
  cache_.erase(id);
  health_.erase(id);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  write_status();
  return removed;
}

// The status is fully computed before the single write at the end, so an exception on the way
// leaves the previous file as it was.
void StrategyRuntime::write_status() {
  try {
    std::lock_guard lk(mu_);
    Json eff = core::load_effective_runtime_config();
    const std::string revision = config_revision(eff);
    Json sched = recover_scheduler(eff);

    std::vector<std::string> active_ids = non_blank_list(sched, "active_strategy_ids");
    std::string selected = base::trim(base::json_text_or(sched, "selected_strategy_id", ""));
    // A scheduler may select a strategy that its own list omits; appending it gives it a loaded
    // and a health entry too.
    if (!selected.empty() && std::find(active_ids.begin(), active_ids.end(), selected) == active_ids.end())
      active_ids.push_back(selected);
    std::string fallback_type = base::json_text_or(eff, "strategy_type", "ema_macd");
    std::string active_id = !selected.empty() ? selected : !active_ids.empty() ? active_ids.front() : fallback_type;
    std::vector<std::string> strategy_ids = active_ids;
    // The fallback goes into strategy_ids but not active_ids, so being merely configured does not
    // get a strategy reported as loaded below.
    if (strategy_ids.empty()) strategy_ids.push_back(fallback_type);
    std::vector<std::string> instance_ids = non_blank_list(sched, "active_instance_ids");
    if (instance_ids.empty()) instance_ids = non_blank_list(sched, "active_instances");

    Json active = Json::object();
    active["strategy_id"] = active_id;
    active["strategy_ids"] = strategy_ids;
    active["instance_ids"] = instance_ids;
    active["mode"] = base::json_text_or(sched, "mode", "single_active");
    active["arbiter"] = base::json_text_or(sched, "arbiter", "allocation-weighted");
    active["reason"] = base::json_text_or(sched, "reason", "runtime_scheduler");
    active["selected_strategy_id"] = base::json_text_or(sched, "selected_strategy_id", active_id);
    active["selected_instance_id"] = base::json_text_or(sched, "selected_instance_id", "");
    active["config_revision"] = revision;
    active["effective_params_path"] = core::effective_config_path().string();

    std::vector<StrategyManifest> manifests = registry_.list_manifests();
    Json registered = Json::array(), manifest_maps = Json::array();
    for (const auto& m : manifests) registered.push_back(m.strategy_id);
    for (const auto& m : registry_.list_manifests()) manifest_maps.push_back(m.to_json());

    Json loaded = Json::array();
    // Active ids come first, then cached ones, without repeats: active [a, b] and cached [b, c]
    // give [a, b, c]. Unlike the list in get_status, this one can name strategies that this
    // runtime has not built.
    auto add_loaded = [&](const std::string& id) {
      for (const auto& e : loaded)
        if (e == id) return;
      loaded.push_back(id);
    };
    for (const auto& id : active_ids) add_loaded(id);
    for (const auto& id : order_) add_loaded(id);

    Json health = Json::object();
    for (const auto& id : order_)
      if (auto h = health_.find(id); h != health_.end()) health[id] = h->second.to_json();
    // An active id with no health record gets a substitute one marked healthy, so that each active
    // id appears under health. Its version comes from the registry, as there may be no plug-in to
    // ask.
    for (const auto& id : active_ids) {
      if (health.contains(id)) continue;
      StrategyHealth h{id};
      h.loaded = true;
      h.healthy = true;
      h.config_revision = revision;
      // The inner try confines a failed lookup to this one version; left to the outer catch, it
      // would cost the whole status write.
      try {
        std::string v = registry_.get_spec(id).version;
        h.strategy_version = v.empty() ? "unknown" : v;
      } catch (const std::exception& e) {
        // A version the registry cannot give is "unknown".
        base::log_warning_once("[strategy_runtime] no version for " + id + ": " + e.what());
        h.strategy_version = "unknown";
      }
      health[id] = h.to_json();
    }

    Json status = Json::object();
    status["ts_ms"] = base::now_epoch_ms();
    status["active"] = active;
    status["runtime_scheduler"] = sched;
    status["registered"] = registered;
    status["manifests"] = manifest_maps;
    status["loaded"] = loaded;
    status["health"] = health;
    base::atomic_write_text(core::get_logs_dir() / "strategy_runtime_status.json", base::dump_pretty(status, 2, true));
  } catch (...) {
    // Silent by design: a failed status write is silent. The file is a view
    // for the dashboard; failing to write it never stops the runtime.
  }
}

StrategyRuntime& get_strategy_runtime() {
  // C++ runs this initialisation once, even when several threads make the first call together.
  static StrategyRuntime runtime(get_strategy_registry());
  return runtime;
}

}  // namespace pelmora::strategy
