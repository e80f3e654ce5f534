/*
 * Turns the strategy instances of one routing cycle into a sorted array of signals. The inputs
 * common to the instances are fixed first; each instance is then rendered behind an exception
 * barrier, directly when there is one and on a process-wide worker pool when there are several. A
 * rendered signal goes through plan, overrides, rule engine, identity, system market truth and
 * guards, in that order. Each task writes its own result slot, so the position limits, which count
 * earlier instances' results, wait until all tasks are done and run on the calling thread in
 * target order. An instance that fails becomes a hold record in its place, and the others carry
 * on.
 */
#include "routing/instance_signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/daemon_log.hpp"
#include "core/effective_params.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/trading_types.hpp"
#include "risk/rule_engine.hpp"
#include "routing/decision_policy.hpp"
#include "routing/execution_decision.hpp"
#include "routing/instance_plan.hpp"
#include "routing/snapshot_bars.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::routing {

namespace fs = std::filesystem;

namespace {

// Upper bound on the workers of one call, not on the instances: two instances ask for two workers,
// ten ask for four, which then share the ten.
constexpr std::size_t kRenderPoolMax = 4;

// The rendering pool's workers live as long as the process and wait between
// cycles: starting and joining four threads every cycle cost more CPU than
// rendering four instances on them (stacks, malloc arenas, page faults).
class RenderPool {
 public:
  // Runs `work` once on each of `threads` workers and waits for all of them;
  // answers how many ran it (fewer when no further thread could be started,
  // 0 when none could: the caller then does the work itself).
  std::size_t run(std::size_t threads, const std::function<void()>& work) {
    // Held for the whole run, because the job pointer and the counters describe one job only; a
    // second caller waits here. For the same reason a job must not call run itself: it would wait
    // for a lock that is released only after that job ends.
    std::lock_guard<std::mutex> one_run_at_a_time(run_mutex_);
    std::unique_lock<std::mutex> lk(mutex_);
    // Threads are added on demand and stay, so a later call starts only what is lacking, and a
    // failed start is tried again by the next call that asks for as many. A new thread blocks on
    // mutex_ until the wait below releases it.
    while (started_ < threads) {
      try {
        std::thread([this] { serve(); }).detach();
        ++started_;
      } catch (const std::system_error& e) {
        base::log_warning_once(std::string("instance rendering pool: thread not started: ") + e.what());
        break;
      }
    }
    // With four asked for and two running, the job gets two slots.
    const std::size_t count = std::min(threads, started_);
    if (count == 0) return 0;
    job_ = &work;
    wanted_ = count;
    taken_ = 0;
    finished_ = 0;
    work_cv_.notify_all();
    // The wait gives up mutex_, which lets the workers take their slots. It must last until the
    // final one has finished, since job_ points at the caller's function object, which may be gone
    // once this method returns.
    done_cv_.wait(lk, [&] { return finished_ == wanted_; });
    job_ = nullptr;
    // Both counters go back to zero under the lock. Resetting taken_ alone would make `taken_ <
    // wanted_` true again and send idle workers after a null job.
    wanted_ = 0;
    taken_ = 0;
    return count;
  }

 private:
  // Worker loop: take a slot under the lock, run the job without it, report back under it. A slot
  // is not bound to a thread, so a worker that finishes early may take a second one; the job must
  // bear being called again, as a loop draining a shared counter does. The job must also let no
  // exception out, because that would terminate the process.
  void serve() {
    ::pthread_setname_np(::pthread_self(), "render-pool");
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
      // The predicate is tested before sleeping, so a thread started during run finds its slot
      // even though it was not yet waiting when the notification was sent.
      work_cv_.wait(lk, [&] { return taken_ < wanted_; });
      ++taken_;
      // Copied while the lock is held; run keeps the pointed-to function alive until this slot is
      // counted as finished.
      const std::function<void()>* job = job_;
      lk.unlock();
      (*job)();
      lk.lock();
      // Counting under mutex_ also makes what the job wrote visible to the thread that wakes up in
      // run.
      if (++finished_ == wanted_) done_cv_.notify_all();
    }
  }

  // Lock order: run takes run_mutex_ first and mutex_ second; the workers take only mutex_, which
  // guards the fields below.
  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable work_cv_, done_cv_;
  const std::function<void()>* job_ = nullptr;
  // started_ counts the threads and never falls. The other three belong to the current job: slots
  // offered, slots taken, slots finished.
  std::size_t started_ = 0, wanted_ = 0, taken_ = 0, finished_ = 0;
};

// The process's pool, never destroyed (its workers still wait on it at exit).
// A child made by fork has none of its parent's workers and starts its own.
RenderPool& render_pool() {
  static std::mutex m;
  static RenderPool* pool = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lk(m);
  // The process id tells a forked child from its parent. The child leaves the inherited pool
  // untouched, since its mutexes may have been locked at the moment of the fork by threads the
  // child does not have.
  if (!pool || owner != ::getpid()) {
    pool = new RenderPool();
    owner = ::getpid();
  }
  return *pool;
}

// The object under `key`, or a shared empty one when it is missing or of another type, so that
// lookups can be chained without checks. The result is a reference into `obj` and must not outlive
// it.
const Json& render_map(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = base::json_find(obj, key);
  return v && v->is_object() ? *v : kEmpty;
}

// An override value as a number: null or blank text gives 0; a value that
// does not convert is absent (the override is skipped).
std::optional<double> render_override_number(const Json& v) {
  // Zero here is a real value: an override `"volume_lots": ""` writes 0 into the plan, while one
  // that does not convert leaves the plan's own figure.
  if (v.is_null()) return 0.0;
  if (v.is_string() && base::trim(v.get<std::string>()).empty()) return 0.0;
  std::optional<double> n = base::json_to_number(v, true);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// Appends `tag` to the signal's trace evidence (creating both); `once`
// skips a tag already listed.
void render_add_evidence(Json& signal, const std::string& tag, bool once = false) {
  // A trace or evidence value of the wrong type is replaced, not merged; what it held is dropped.
  if (!signal["trace"].is_object()) signal["trace"] = Json::object();
  Json& evidence = signal["trace"]["evidence"];
  if (!evidence.is_array()) evidence = Json::array();
  if (once && std::find(evidence.begin(), evidence.end(), Json(tag)) != evidence.end()) return;
  evidence.push_back(tag);
}

// Turns the signal into a hold and overwrites its reject reason. `entry_selected` and the weight
// stay as they were. Guards that test for OPEN no longer match afterwards, so among those the
// first one to hold a signal gives the reason.
void render_hold(Json& signal, const std::string& reason, const std::string& tag) {
  signal["action"] = to_text(Action::hold);
  signal["side"] = to_text(Side::none);
  signal["reject_reason"] = reason;
  render_add_evidence(signal, tag);
}

// The signal's action in any case, untrimmed; absent when blank or not a word.
std::optional<Action> render_action(const Json& signal) {
  return action_from_text(base::json_text_or(signal, "action"));
}

// The record that stands in for an instance whose rendering threw. It carries zero weight and is
// not selected for entry; a blank instance id is shown as "?", for example
// "INSTANCE_CRASH:?:unknown failure".
Json render_crash_record(const std::string& instance_id, const std::string& strategy_id, const std::string& failure,
                         const std::string& signal_id) {
  const std::string iid = instance_id.empty() ? std::string("?") : instance_id;
  return Json{{"signal_id", signal_id},
              {"_base_signal_id", signal_id},
              {"action", core::to_text(core::Action::hold)},
              {"side", core::to_text(core::Side::none)},
              {"reject_reason", "INSTANCE_CRASH:" + iid + ":" + failure},
              {"_instance_id", iid},
              {"_sig_strategy_id", strategy_id},
              {"instance_weight", 0.0},
              {"entry_selected", false},
              {"trace", {{"confidence", 0.0}, {"evidence", Json::array({"instance_crash:" + iid})}}}};
}

// The inputs every instance shares, fixed before rendering.
struct RenderCycleInputs {
  // Pointers into the scheduler snapshot, in its order and without the paused entries; the
  // snapshot must stay alive and unchanged while these inputs are in use.
  std::vector<const Json*> targets;  // the snapshot's own entries
  bool several = false;
  long long open_positions = 0;
  std::string allowed_side = "BOTH";
  bool allow_entry = true;
  bool allow_add_position = true;
  std::string session_reason_code;
  long long per_strategy_limit = 1;  // negative: off
  // Ticket to strategy id, copied out of the runtime guard so that it does not depend on the
  // guard's lifetime.
  Json position_map = Json::object();
  std::string system_regime = "UNKNOWN";
  std::string system_route_family;
  InstancePlanBars bars;
  InstanceGeneratorHints generator_hints;  // with several instances
  const InstancePlanBars* shared_bars = nullptr;  // the loading's, when it made them ready
  // The bars to plan with: the borrowed set when there is one, else the set owned here.
  const InstancePlanBars& plan_bars() const { return shared_bars ? *shared_bars : bars; }
};

// One rendered instance: `done` records (plan failures, crashes)
// skip the position limits and the allowed side.
struct RenderedInstance {
  Json signal = Json::object();
  bool done = false;
  std::string strategy_id;
  // Points into the snapshot like the targets, because the position step reads `max_positions`
  // from it after rendering.
  const Json* overrides = nullptr;  // the instance's own map; none: empty
};

// Gathers everything the instances share, on the calling thread, before any worker runs. Missing
// or unusable values fall back to the defaults of the struct or to those given below.
RenderCycleInputs render_cycle_inputs(InstanceRenderCycle& cycle, const Json& engine_request,
                                      const fs::path& project_root, const Json& snapshot) {
  RenderCycleInputs in;
  if (const Json* list = base::json_find(snapshot, "instances"); list && list->is_array()) {
    for (const auto& inst : *list) {
      if (!inst.is_object()) continue;
      std::string status = base::json_text_or(inst, "status");
      // A missing status counts as running, and only "paused", in any case, takes an instance out.
      if (status.empty()) status = "running";
      if (base::to_lower(status) == "paused") continue;
      in.targets.push_back(&inst);
    }
  }
  // Counted after the paused ones are gone: three listed instances with two paused take the
  // single-instance path, with no generator plan and no id suffix.
  in.several = in.targets.size() > 1;
  const Json* open = base::json_find(render_map(engine_request, "account_metrics"), "current_open_positions");
  if (open) {
    std::optional<double> n = base::json_to_number(*open, true);
    // The bound keeps the cast within the integer's range. Fractions are cut, so 2.7 counts as 2,
    // and an unusable number leaves 0.
    if (n && std::isfinite(*n) && std::fabs(*n) < 1e15) in.open_positions = static_cast<long long>(*n);
  }
  const Json& route = render_map(snapshot, "route");
  in.allowed_side = base::to_upper(base::json_text_or(route, "allowed_side"));
  if (in.allowed_side.empty()) in.allowed_side = "BOTH";
  const Json& session = render_map(route, "session_decision");
  if (const Json* v = base::json_find_set(session, "allow_entry"))
    in.allow_entry = _coerce_bool(*v, base::json_truthy(*v));
  if (const Json* v = base::json_find_set(session, "allow_add_position"))
    in.allow_add_position = _coerce_bool(*v, base::json_truthy(*v));
  in.session_reason_code = base::json_text_or(session, "reason_code");

  try {
    const Json v = core::get_effective_param("max_positions_per_strategy", 1);
    std::optional<double> n = base::json_to_number(v, false);
    long long limit = n && std::isfinite(*n) && std::fabs(*n) < 1e9 ? static_cast<long long>(*n) : 1;
    // Zero becomes one and a negative value switches the limit off: 0.5 is cut to 0 and gives 1,
    // 2.9 gives 2, -1 stays -1.
    in.per_strategy_limit = limit == 0 ? 1 : limit;
  } catch (const std::exception& e) {
    // A failed lookup counts as the default limit of one position.
    base::log_warning_once(std::string("per-strategy position limit unreadable: ") + e.what());
    in.per_strategy_limit = 1;
  }
  if (!project_root.empty()) {
    const std::shared_ptr<const Json> guard = core::load_runtime_open_guard_shared(project_root);
    if (auto it = guard->find("_position_strategy_map"); it != guard->end() && it->is_object())
      in.position_map = *it;
  }

  // The system's view of the market, the same for every instance.
  const Json& market = render_map(route, "market_context");
  // In order of precedence, the first non-blank text wins: a blank `regime` on the route gives way
  // to the route's `selection_regime`, then to the market context and last to the agent context.
  const std::pair<const Json*, const char*> regime_sources[] = {{&route, "regime"},
                                                                {&route, "selection_regime"},
                                                                {&market, "selection_regime"},
                                                                {&market, "regime"},
                                                                {&cycle.agent_context, "regime"}};
  std::string regime;
  for (const auto& [holder, key] : regime_sources) {
    regime = base::trim(base::json_text_or(*holder, key));
    if (!regime.empty()) break;
  }
  in.system_regime = _normalize_regime_label(Json(regime.empty() ? std::string("UNKNOWN") : regime));
  // The presence of the key decides, not its text: a route that has a blank `route_family` is not
  // filled in from the market context.
  if (base::json_find(route, "route_family"))
    in.system_route_family = base::json_text_or(route, "route_family");
  else
    in.system_route_family = base::json_text_or(market, "route_family");
  in.system_route_family = base::to_lower(base::trim(in.system_route_family));

  // With several instances every generator reads the same bars and hints:
  // made ready here, once, before any task starts.
  if (in.several) in.generator_hints = InstanceGeneratorHints::of(snapshot, render_map(engine_request, "ai_trade_plan"));
  // Bars that came with the cycle are borrowed only when there are at least 50 of them; with 49
  // the set is built from the snapshot instead.
  if (in.several && cycle.bars && cycle.bars->size() >= 50) {
    in.shared_bars = cycle.bars;
  } else if (in.several) {
    // The symbol is the snapshot's, then the cycle's, then the fixed default.
    std::string symbol = base::trim(base::json_text_or(cycle.mt5_snapshot, "symbol"));
    if (symbol.empty()) symbol = base::trim(cycle.symbol);
    if (symbol.empty()) symbol = "XAUUSD";
    in.bars = CycleBars::of(_ensure_snapshot_bars(cycle.mt5_snapshot, symbol, 50, 200));
  }
  return in;
}

// The instance's overrides on its plan, in a fixed order; a value that does
// not convert is skipped. The names of the applied ones.
std::vector<std::string> render_apply_overrides(Json& plan, const Json& overrides) {
  std::vector<std::string> applied;
  if (const Json* v = base::json_find(overrides, "risk_per_trade")) {
    if (std::optional<double> n = render_override_number(*v)) {
      // The override is a fraction and the plan field a percentage: 0.0125 becomes 1.25, and
      // 0.01234567 becomes 1.2346 after rounding to four places.
      plan["risk_per_trade_pct"] = base::round_half_even(*n * 100.0, 4);
      applied.emplace_back("risk_per_trade");
    }
  }
  for (const char* key : {"volume_lots", "entry_price", "sl_price", "tp_price"}) {
    if (const Json* v = base::json_find(overrides, key)) {
      if (std::optional<double> n = render_override_number(*v)) {
        plan[key] = *n;
        applied.emplace_back(key);
      }
    }
  }
  // Changes nothing in the plan. It is listed as applied here and enforced later, in
  // render_position_and_side_steps, against the open positions.
  if (const Json* v = base::json_find(overrides, "max_positions"); v && render_override_number(*v))
    applied.emplace_back("max_positions");
  // Runs after the fixed prices, so a stop or target worked out from a multiple replaces an
  // `sl_price` or `tp_price` written by the loop above.
  for (auto& key : _apply_price_target_overrides(plan, overrides)) applied.push_back(std::move(key));
  return applied;
}

// The engine's signal as this instance's: ids, revision, weight, role,
// overrides and what the instance plan said.
// `strategy_id` and `instance_id` are the instance's, trimmed.
void render_identity(Json& signal, const Json& instance, const std::string& strategy_id,
                     const std::string& instance_id, const RenderCycleInputs& in, const Json& snapshot,
                     const Json& overrides, const Json& plan_meta) {
  // The engine's id is kept when it gave one; otherwise the id is made from the strategy and the
  // current second.
  std::string base_id = base::trim(base::json_text_or(signal, "signal_id"));
  if (base_id.empty())
    base_id = "sig_" + (strategy_id.empty() ? std::string("strategy") : strategy_id) + "_" +
              std::to_string(base::now_epoch_s());
  // Instances of one request can share a base id, so the instance id is appended: "sig_a" for
  // instance "i2" becomes "sig_a__i2". A lone instance keeps "sig_a".
  signal["signal_id"] = in.several ? base_id + "__" + instance_id : base_id;
  signal["_base_signal_id"] = base_id;
  signal["_instance_id"] = instance_id;
  signal["_sig_strategy_id"] = strategy_id;
  signal["strategy_id"] = strategy_id;
  if (const Json* rev = base::json_find(instance, "config_revision"); rev && !rev->is_null())
    signal["config_revision"] = *rev;
  else if (const Json* srev = base::json_find(snapshot, "config_revision"); srev && !srev->is_null())
    signal["config_revision"] = *srev;
  else
    signal["config_revision"] = "manual";
  // The snapshot's weight table goes before the instance's own `weight`; a null counts as missing
  // in both, and with neither the weight is 0.
  const Json* weight = base::json_find(render_map(snapshot, "instance_weights"), instance_id);
  if (!weight || weight->is_null()) weight = base::json_find(instance, "weight");
  signal["instance_weight"] = weight && !weight->is_null() ? Json(_safe_float(*weight, 0.0)) : Json(0.0);
  std::string role = base::json_text_or(instance, "role");
  signal["instance_role"] = role.empty() ? std::string("live_support") : role;
  signal["param_overrides"] = overrides;
  signal["entry_selected"] = true;
  // Only a JSON true grants the exemption that the allowed-side check reads later; text or a
  // number does not.
  if (const Json* c = base::json_find(plan_meta, "counter_direction_allowed"); c && c->is_boolean() && c->get<bool>())
    signal["_counter_direction_allowed"] = true;
  if (std::string trace_id = base::json_text_or(plan_meta, "trace_id"); !trace_id.empty())
    signal["_strategy_trace_id"] = trace_id;
}

// The applied overrides as evidence; a reduce-only instance, a session
// that admits no entry or no added position hold an OPEN.
void render_instance_guards(Json& signal, const std::vector<std::string>& applied, const Json& overrides,
                            const RenderCycleInputs& in) {
  // A key may occur twice in `applied`; it is listed once, in order of first appearance.
  if (!applied.empty()) {
    Json keys = Json::array();
    for (const auto& key : applied) {
      if (std::find(keys.begin(), keys.end(), Json(key)) != keys.end()) continue;
      keys.push_back(key);
      render_add_evidence(signal, "instance_override:" + key, true);
    }
    signal["applied_execution_overrides"] = keys;
  }
  // Each guard tests for OPEN again, so a signal held by an earlier one keeps that one's reason,
  // and closing or holding signals pass untouched.
  if (const Json* r = base::json_find(overrides, "reduce_only");
      r && base::json_truthy(*r) && render_action(signal) == Action::open)
    render_hold(signal, "INSTANCE_REDUCE_ONLY", "instance_reduce_only");
  if (!in.allow_entry && render_action(signal) == Action::open) {
    render_hold(signal, in.session_reason_code.empty() ? std::string("SESSION_POLICY_DENIED") : in.session_reason_code,
                "session_scheduler_block");
  } else if (!in.allow_add_position && in.open_positions >= 1 && render_action(signal) == Action::open) {
    // Reached only when entries are allowed as such: one open position on the account is enough to
    // bar a further OPEN.
    render_hold(signal, "SESSION_ADD_POSITION_DISABLED", "session_scheduler_no_add_position");
  }
}

// One instance's signal: its plan (its own strategy's with several
// instances), its overrides, the rule engine, its identity, the system's
// market truth and the instance and session guards. Throws on a rendering
// failure. `strategy_id` and `instance_id` are the instance's, trimmed.
RenderedInstance render_instance_steps(const Json& instance, const std::string& strategy_id,
                                       const std::string& instance_id, const RenderCycleInputs& in,
                                       const Json& engine_request, const fs::path& project_root, const Json& snapshot,
                                       const InstanceSignalServices& services) {
  RenderedInstance out;
  // The instance's own plan, governed with the rest of the request, which
  // every task reads where it is.
  Json plan = render_map(engine_request, "ai_trade_plan");
  out.strategy_id = strategy_id;
  const Json& overrides = render_map(instance, "param_overrides");
  out.overrides = &overrides;

  // The ids go into the copy of the plan before it is handed to the generator or the engine; a
  // blank strategy id leaves the one the plan already has.
  if (!strategy_id.empty()) plan["strategy_id"] = strategy_id;
  plan["_instance_id"] = instance_id;

  Json plan_meta = Json::object();
  if (in.several) {
    // The plan is given away here and must not be read again unless the call returns one; both
    // ways on from here respect that.
    auto [instance_plan, meta] = _build_strategy_specific_ai_plan(in.plan_bars(), instance, snapshot, std::move(plan),
                                                                  &in.generator_hints);
    if (!instance_plan) {
      // Metadata without an error text, as for an instance with no strategy id, yields
      // "INSTANCE_PLAN_FAILED:plan_unavailable".
      const std::string error = base::json_text_or(meta, "error", "plan_unavailable");
      out.signal = _make_hold_signal(strategy_id, instance_id, "INSTANCE_PLAN_FAILED:" + error,
                                     Json::array({"instance_plan_failed:" + error}));
      // _make_hold_signal sets this to false; a failed plan, unlike a crash, still counts as
      // selected.
      out.signal["entry_selected"] = true;
      out.done = true;
      return out;
    }
    plan = std::move(*instance_plan);
    plan_meta = std::move(meta);
  }
  // Comes after the instance plan replaced the base plan, so that the overrides land on the
  // generator's values and are not lost with the old plan.
  const std::vector<std::string> applied = render_apply_overrides(plan, overrides);

  // The engine may consume the plan, as the default service does by moving it out, so nothing
  // below reads it.
  Json signal = services.run_engine(plan, engine_request, project_root);
  // Caught in render_guarded, which makes it a crash record for this instance.
  if (!signal.is_object()) throw std::runtime_error("rule engine returned no signal");
  render_identity(signal, instance, strategy_id, instance_id, in, snapshot, overrides, plan_meta);
  // Placed before the guards: an OPEN suppressed by the system's route is already a hold when they
  // look at it and keeps the suppression as its reason.
  _enforce_system_market_truth(signal, strategy_id, in.system_regime, in.system_route_family);
  render_instance_guards(signal, applied, overrides, in);
  out.signal = std::move(signal);
  return out;
}

// The per-strategy and per-instance position limits and the allowed side,
// in target order.
void render_position_and_side_steps(std::vector<RenderedInstance>& rendered, const RenderCycleInputs& in) {
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    RenderedInstance& r = rendered[i];
    if (r.done) continue;
    Json& signal = r.signal;
    const std::string sid = base::json_text_or(signal, "strategy_id");
    if (in.per_strategy_limit > 0 && !sid.empty()) {
      // Positions already open for this strategy plus earlier signals of this cycle that are not
      // on hold. With a limit of 2 and one ticket of "s1" in the map, the first "s1" OPEN sees 1
      // and passes; the next sees 2 and is held with "MAX_POSITIONS_PER_STRATEGY_s1_2>=2".
      long long count = 0;
      for (const auto& [ticket, owner] : in.position_map.items())
        if (owner.is_string() && owner.get<std::string>() == sid) ++count;
      for (std::size_t j = 0; j < i; ++j)
        if (base::json_text_or(rendered[j].signal, "strategy_id") == sid &&
            render_action(rendered[j].signal) != Action::hold)
          ++count;
      if (count >= in.per_strategy_limit)
        render_hold(signal,
                    "MAX_POSITIONS_PER_STRATEGY_" + sid + "_" + std::to_string(count) +
                        ">=" + std::to_string(in.per_strategy_limit),
                    "max_positions_per_strategy_reached");
    }
    // The instance's own limit is measured against the account's open positions, not those of its
    // strategy. Zero, a negative or an unusable value sets no limit.
    if (const Json* v = r.overrides ? base::json_find(*r.overrides, "max_positions") : nullptr) {
      std::optional<double> n = render_override_number(*v);
      const long long limit = n && std::fabs(*n) < 1e15 ? static_cast<long long>(*n) : 0;
      if (n && limit > 0 && in.open_positions >= limit && render_action(signal) == Action::open)
        render_hold(signal,
                    "INSTANCE_MAX_POSITIONS_" + std::to_string(in.open_positions) + ">=" + std::to_string(limit),
                    "instance_max_positions_reached");
    }
    const std::string side = base::to_upper(base::json_text_or(signal, "side"));
    const std::optional<Side> allowed = side_from_text(in.allowed_side);
    const std::optional<Side> signal_side = side_from_text(side);
    // Applies only when both the allowed side and the signal's side are entry sides and they
    // differ. An opposite OPEN is not held here: it is marked as exempt or as penalised and keeps
    // its action.
    if (allowed && is_entry_side(*allowed) && render_action(signal) == Action::open && signal_side &&
        is_entry_side(*signal_side) && signal_side != allowed) {
      const Json* exempt = base::json_find(signal, "_counter_direction_allowed");
      if (exempt && base::json_truthy(*exempt)) {
        signal["_direction_override"] = true;
        core::daemon_log("[DIRECTION_EXEMPT] " + sid + " side=" + side +
                         " exempt from allowed_side=" + in.allowed_side);
      } else {
        signal["_counter_direction_penalty"] = true;
        signal["_counter_direction"] = side;
        render_add_evidence(signal, "counter_direction_penalty");
      }
    }
  }
}

// Renders one instance and answers with a record whatever happens, which the pool relies on, since
// its workers catch nothing. The start hook runs inside the try block, so a throwing hook also
// ends as a crash record.
RenderedInstance render_guarded(const Json& instance, const RenderCycleInputs& in, const Json& engine_request,
                                const fs::path& project_root, const Json& snapshot,
                                const InstanceSignalServices& services) {
  const std::string instance_id = base::trim(base::json_text_or(instance, "instance_id"));
  const std::string strategy_id = base::trim(base::json_text_or(instance, "strategy_id"));
  // A crashed instance still answers under an id, as a rendered one would:
  // the plan's signal id, else one of its strategy and second.
  auto crash = [&](const std::string& failure) {
    std::string base_id;
    if (const Json* plan = base::json_find(engine_request, "ai_trade_plan"); plan && plan->is_object())
      base_id = base::trim(base::json_text_or(*plan, "signal_id"));
    if (base_id.empty())
      base_id = "sig_" + (strategy_id.empty() ? std::string("strategy") : strategy_id) + "_" +
                std::to_string(base::now_epoch_s());
    RenderedInstance crashed;
    crashed.signal = render_crash_record(instance_id, strategy_id, failure,
                                         in.several ? base_id + "__" + instance_id : base_id);
    crashed.done = true;
    return crashed;
  };
  try {
    if (services.on_render_start) services.on_render_start(instance_id);
    return render_instance_steps(instance, strategy_id, instance_id, in, engine_request, project_root, snapshot,
                                 services);
  } catch (const std::exception& e) {
    return crash(e.what());
  } catch (...) {
    return crash("unknown failure");
  }
}

}  // namespace

// Built on first use and shared from then on; the language makes that first construction
// thread-safe.
const InstanceSignalServices& default_instance_signal_services() {
  static const InstanceSignalServices services = [] {
    InstanceSignalServices s;
    s.run_engine = [](Json& plan, const Json& request, const fs::path& root) {
      return risk::run_engine(std::move(plan), request, root);
    };
    return s;
  }();
  return services;
}

// Builds a complete hold signal without the engine. Evidence that is not an array is ignored, and
// the reason is added at the end unless an identical text is there; the comparison heeds case, so
// "instance_plan_failed:x" and "INSTANCE_PLAN_FAILED:x" are both listed.
Json _make_hold_signal(std::string_view strategy_id, std::string_view instance_id, std::string_view reason,
                       const Json& evidence) {
  Json tags = Json::array();
  if (evidence.is_array())
    for (const auto& e : evidence) tags.push_back(e);
  if (std::find(tags.begin(), tags.end(), Json(std::string(reason))) == tags.end()) tags.push_back(reason);
  return Json{{"action", to_text(Action::hold)},
              {"side", to_text(Side::none)},
              {"confidence", 0.0},
              {"reject_reason", reason},
              {"strategy_id", strategy_id},
              {"_sig_strategy_id", strategy_id},
              {"instance_id", instance_id},
              {"_instance_id", instance_id},
              {"instance_weight", 0.0},
              {"entry_selected", false},
              {"trace", {{"confidence", 0.0}, {"evidence", tags}}},
              {"indicators", Json::object()}};
}

// Writes the system's regime and route family over the generator's and turns an OPEN that does not
// fit the route into a hold. Works in place and returns the same signal; one that is not an object
// is replaced by an empty object first.
Json& _enforce_system_market_truth(Json& signal, std::string_view strategy_id, std::string_view system_regime,
                                   std::string_view system_route_family) {
  if (!signal.is_object()) signal = Json::object();
  std::string regime = _normalize_regime_label(Json(std::string(system_regime)));
  if (regime.empty()) regime = "UNKNOWN";
  const std::string family = base::to_lower(base::trim(system_route_family));

  // Taken out of the signal while it is worked on and put back in its place.
  Json indicators = Json::object();
  if (auto it = signal.find("indicators"); it != signal.end() && it->is_object()) indicators = std::move(*it);
  // Room for the keys added below at once.
  indicators.get_ref<Json::object_t&>().reserve(indicators.size() + 5);
  // The generator's differing view is saved before it is overwritten below. A value saved earlier
  // is kept, so a repeated call does not replace it with the system's own regime.
  if (const Json* own = base::json_find(indicators, "regime");
      own && !own->is_null() && !base::trim(base::json_text(*own)).empty()) {
    const std::string own_regime = _normalize_regime_label(*own);
    if (own_regime != regime && !indicators.contains("generator_regime")) indicators["generator_regime"] = own_regime;
  }
  if (const Json* own = base::json_find(indicators, "market_structure");
      own && !own->is_null() && !base::trim(base::json_text(*own)).empty()) {
    const std::string structure = base::to_upper(base::json_text(*own));
    if (structure != regime && !indicators.contains("generator_market_structure"))
      indicators["generator_market_structure"] = structure;
  }
  indicators["regime"] = regime;
  indicators["system_regime"] = regime;
  if (!family.empty()) indicators["system_route_family"] = family;
  signal["system_regime"] = regime;
  signal["selection_regime"] = regime;
  if (!family.empty()) signal["system_route_family"] = family;
  render_add_evidence(signal,
                      "system_market_truth:" + regime + ":" + (family.empty() ? std::string("unknown") : family), true);

  std::string suppression;
  if (render_action(signal) == Action::open) {
    // A blocked route stops every OPEN. A range or trend route stops only strategies that are not
    // compatible with it, and needs a strategy id to judge; other families suppress nothing.
    if (family == "blocked") {
      suppression = "system_route_blocked:" + regime;
    } else if ((family == "range" || family == "trend") && !base::trim(strategy_id).empty() &&
               !strategy::is_strategy_route_family_compatible(base::trim(strategy_id), family).ok) {
      suppression = "system_regime_override:" + regime;
    }
  }
  if (!suppression.empty()) {
    // The earlier reason has to be saved before `reason` and `reject_reason` are replaced just
    // below.
    if (!signal.contains("generator_reason")) {
      std::string earlier = base::json_text_or(signal, "reason");
      if (earlier.empty()) earlier = base::json_text_or(signal, "reject_reason");
      signal["generator_reason"] = earlier;
    }
    signal["action"] = to_text(Action::hold);
    signal["side"] = to_text(Side::none);
    signal["reason"] = suppression;
    signal["reject_reason"] = suppression;
    indicators["suppressed"] = true;
    indicators["suppression_reason"] = suppression;
    render_add_evidence(signal, suppression, true);
  }
  // Put back last, so that the suppression keys are included; until this line the signal holds
  // only the moved-from remains.
  signal["indicators"] = std::move(indicators);
  return signal;
}

// Renders all instances that are not paused and returns their signals, or an empty array when
// there are none. The request and the snapshot are read by the workers in place and must not
// change during the call.
Json _build_instance_signals(InstanceRenderCycle cycle, const Json& engine_request, const fs::path& project_root,
                             const Json& scheduler_snapshot, const InstanceSignalServices& services) {
  const RenderCycleInputs in = render_cycle_inputs(cycle, engine_request, project_root, scheduler_snapshot);
  const std::size_t n = in.targets.size();
  if (n == 0) return Json::array();

  // Sized in advance: every task assigns its own element and the vector never grows, so the
  // workers need no lock for it.
  std::vector<RenderedInstance> rendered(n);
  // The instances of one call are governed by one look at the rule files.
  std::optional<risk::RuleFilesScope> one_look_at_the_rules;
  if (n > 1) one_look_at_the_rules.emplace(project_root);
  if (n == 1) {
    rendered[0] = render_guarded(*in.targets[0], in, engine_request, project_root, scheduler_snapshot, services);
  } else {
    // Hands out the indices, each one once. With five instances and four workers, whoever finishes
    // first takes the fifth; a worker arriving late gets an index past the end and returns at
    // once.
    std::atomic<std::size_t> next{0};
    const std::function<void()> work = [&] {
      for (std::size_t i = next++; i < n; i = next++)
        rendered[i] = render_guarded(*in.targets[i], in, engine_request, project_root, scheduler_snapshot, services);
    };
    // Without a worker this thread renders them all.
    if (render_pool().run(std::min(n, kRenderPoolMax), work) == 0) work();
  }
  render_position_and_side_steps(rendered, in);

  // Ordered by the position of each signal's instance in the target list;
  // an instance id not found goes last, ties keep their order.
  std::vector<std::pair<std::size_t, Json>> ordered;
  ordered.reserve(n);
  for (auto& r : rendered) {
    const std::string iid = base::json_text_or(r.signal, "_instance_id");
    // An unmatched id gets n, one past the last position. A crashed instance with a blank id
    // answers as "?", which normally matches no target, and so goes to the end.
    std::size_t pos = n;
    for (std::size_t i = 0; i < n; ++i)
      if (base::trim(base::json_text_or(*in.targets[i], "instance_id")) == iid) {
        pos = i;
        break;
      }
    ordered.emplace_back(pos, std::move(r.signal));
  }
  // Stability matters for duplicate ids: both signals get the position of the first match and keep
  // the order in which they were rendered into the vector.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [pos, signal] : ordered) out.push_back(std::move(signal));
  return out;
}

}  // namespace pelmora::routing
