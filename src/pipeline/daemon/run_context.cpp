#include "pipeline/daemon/run_context.hpp"

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "bridge/engine_request.hpp"
#include "bridge/symbol_calibrator.hpp"
#include "core/daemon_log.hpp"
#include "core/data_layer.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/trading_types.hpp"
#include "indicators/bar.hpp"
#include "indicators/session_indicators.hpp"
#include "market/agent_decision_contract.hpp"
#include "market/market_adaptive_profile.hpp"
#include "market/regime_classifier.hpp"
#include "market/regime_params.hpp"
#include "market/session_analyzer.hpp"
#include "market/session_clock.hpp"
#include "pipeline/daemon/cycle_gates.hpp"
#include "pipeline/daemon/open_guard_refresh.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "pipeline/outputs/runtime_blackboard.hpp"
#include "pipeline/stage_numbers.hpp"
#include "routing/agent_decision_context.hpp"
#include "routing/agent_signal_policy.hpp"
#include "routing/routed_snapshot.hpp"
#include "routing/routing_log.hpp"
#include "routing/instance_signals.hpp"
#include "routing/plugin_signals.hpp"
#include "routing/scheduler_snapshot.hpp"
#include "routing/signal_aggregation.hpp"
#include "routing/snapshot_bars.hpp"

namespace pelmora::pipeline {

namespace fs = std::filesystem;

namespace {

// Process memory of the loader; the daemon runs cycles on one thread, the
// lock only keeps tests and tools honest.
struct RunContextMemory {
  std::mutex mutex;
  RegimeMemory regime;
  // The bars the last classification saw and the reading it started from.
  // Bars that have not changed are classified again from that same reading,
  // so a market that stands still keeps its label instead of counting every
  // cycle as one more transition.
  std::optional<indicators::Bars> regime_bars;
  RegimeMemory regime_basis;
  Json suppressed = Json::array();
  bool calibrated = false;
};
RunContextMemory& run_context_memory() {
  static RunContextMemory memory;
  return memory;
}

// The mirror's path under a root; the last one made is kept per thread (the
// daemon asks for one root every cycle).
const fs::path& run_context_mirror_path(const fs::path& root) {
  thread_local std::string last_root;
  thread_local fs::path last_path;
  if (last_path.empty() || root.native() != last_root) {
    last_path = root / "data" / "bridge" / "state" / "agent_state.json";
    last_root = root.native();
  }
  return last_path;
}

// A whole number read from a stored value: within the range of a terminal's
// counters, else the fallback.
long long run_context_whole(const Json* v, long long fallback = 0) {
  std::optional<double> n = finite_number(v);
  if (!n || std::fabs(*n) > 9.0e15) return fallback;
  return static_cast<long long>(*n);
}

double run_context_newest_ts(const Json& rows) {
  double newest = -1;
  if (!rows.is_array()) return newest;
  for (const auto& r : rows)
    if (std::optional<double> ts = finite_number(base::json_find(r, "ts"))) newest = std::max(newest, *ts);
  return newest;
}

// The guard's keys the trader-state mirror takes, with the fallback a key
// the guard lacks writes.
struct GuardMirrorKey {
  const char* key;
  Json fallback;
};
const GuardMirrorKey kGuardMirrorKeys[] = {
    {"position_open", false},
    {"position_ticket", 0},
    {"position_entry", 0.0},
    {"position_side", nullptr},
    {"last_close_time", 0},
    {"last_closed_ts", 0},
    {"recent_closures", Json::array()},
    {"consecutive_losses", 0},
    {"incident_controls", Json::object()},
    {"_strategy_close_times", Json::object()},
    {"_strategy_close_sides", Json::object()},
    {"last_closed_strategy", ""},
    {"last_close_action", ""},
    {"trailing_telemetry", Json::object()},
};

// The writes laying the guard over the mirror `state` makes: each key whose
// value there is not the guard's, with the value it takes.
std::vector<std::pair<const char*, const Json*>> run_context_guard_writes(const Json& state, const Json& guard) {
  static const Json kNoRows = Json::array();
  auto member = [](const Json& map, const char* key) -> const Json& {
    const Json* v = base::json_find(map, key);
    return v ? *v : kNoRows;
  };
  // A newer closure list in the trader state (a close it booked after the
  // guard's last merge) stays, with its loss streak.
  const Json* state_rows = base::json_find(state, "recent_closures");
  const bool mirror_newer = run_context_newest_ts(state_rows ? *state_rows : kNoRows) >
                            run_context_newest_ts(member(guard, "recent_closures"));
  // The guard keeps no entry price: for the position the mirror already
  // holds (same ticket, still open) its entry stays, rather than reading
  // 0.0 until the trader state writes it again.
  const Json* guard_open = base::json_find(guard, "position_open");
  const Json* state_open = base::json_find(state, "position_open");
  const Json* guard_ticket = base::json_find(guard, "position_ticket");
  const Json* state_ticket = base::json_find(state, "position_ticket");
  const bool same_open_position = base::json_truthy(guard_open ? *guard_open : Json(false)) &&
                                  base::json_truthy(state_open ? *state_open : Json(false)) &&
                                  (guard_ticket ? *guard_ticket : Json(0)) == (state_ticket ? *state_ticket : Json(-1));
  std::vector<std::pair<const char*, const Json*>> writes;
  for (const auto& [key, fallback] : kGuardMirrorKeys) {
    if (mirror_newer &&
        (std::string_view(key) == "recent_closures" || std::string_view(key) == "consecutive_losses"))
      continue;
    const Json* v = base::json_find(guard, key);
    if (!v && same_open_position && std::string_view(key) == "position_entry" && state.contains(key)) continue;
    // The per-strategy close guard the guard does not hold (the exit pass
    // writes only the close times there) is the trader state's: an empty
    // map laid over it would erase the close sides every cycle, and the
    // trader state's next save would put them back (two writes a poll).
    if (!v && std::string_view(key).starts_with("_strategy_close_") && state.contains(key)) continue;
    const Json& value = v ? *v : fallback;
    // A value equal to the mirror's keeps the mirror's spelling: the guard's
    // 0 and the trader state's 0.0 are the same close time, and rewriting
    // one over the other would change the file every cycle for nothing.
    if (const Json* held = base::json_find(state, key); held && *held == value) continue;
    writes.emplace_back(key, &value);
  }
  return writes;
}

// A flat position has no side, spelled null as the trader state spells it;
// the guard keeps an empty text there.
bool run_context_side_needs_null(const Json& state) {
  const Json* open = base::json_find(state, "position_open");
  const Json* side = base::json_find(state, "position_side");
  return !(open && base::json_truthy(*open)) && side && side->is_string() && side->get_ref<const std::string&>().empty();
}

// True when laying the guard over the mirror `held` leaves it as it is: every
// key it writes ends as the mirror writes it already (a flat side the guard
// spells "" ends null, as the mirror spells it).
bool run_context_guard_leaves_mirror(const Json& held, const Json& guard) {
  const auto writes = run_context_guard_writes(held, guard);
  auto final_of = [&](std::string_view key) -> const Json* {
    for (const auto& [k, v] : writes)
      if (key == k) return v;
    return base::json_find(held, key);
  };
  const Json* open = final_of("position_open");
  const Json* side = final_of("position_side");
  const bool side_null = !(open && base::json_truthy(*open)) && side && side->is_string() &&
                         side->get_ref<const std::string&>().empty();
  static const Json kNull;
  auto ends_alike = [&](std::string_view key, const Json& value) {
    const Json* now = base::json_find(held, key);
    return now && base::json_written_alike(*now, side_null && key == "position_side" ? kNull : value);
  };
  for (const auto& [key, value] : writes)
    if (!ends_alike(key, *value)) return false;
  return !side_null || ends_alike("position_side", kNull);
}

// Step 7: the guard's keys laid over the trader-state mirror, read again
// under its lock so the trader state's keys stay.
void run_context_guard_mirror(const fs::path& root) {
  const std::shared_ptr<const Json> guard_read = core::load_runtime_open_guard_shared(root);
  const Json& guard = *guard_read;
  const fs::path& mirror_path = run_context_mirror_path(root);
  if (guard.empty() || !fs::exists(mirror_path)) return;
  // A mirror that already holds the guard's keys (most cycles) is left as it
  // is without copying and comparing it under its lock, while the file is
  // the one this process last read or wrote.
  if (const std::shared_ptr<const Json> held = core::load_agent_state_mirror_shared(mirror_path);
      held && run_context_guard_leaves_mirror(*held, guard) && core::agent_state_mirror_holds(mirror_path, Json::object()))
    return;
  core::update_agent_state_mirror(mirror_path, [&](Json& state) {
    for (const auto& [key, value] : run_context_guard_writes(state, guard)) state[key] = *value;
    if (run_context_side_needs_null(state)) state["position_side"] = nullptr;
  });
}

const char* run_context_family(const std::string& sid) {
  static const std::pair<const char*, const char*> kFamilies[] = {
      {"wyckoff", "trend"},           {"ema_macd", "trend"},           {"adx_breakout", "trend"},
      {"elliott_wave", "trend"},      {"pullback_fade", "trend"},      {"boll_band", "mean_reversion"},
      {"key_level", "mean_reversion"}, {"rsi_extreme", "mean_reversion"}, {"rsi_divergence", "mean_reversion"},
      {"grid_osc", "grid"},           {"breakout_strategy", "breakout"},
  };
  for (const auto& [id, family] : kFamilies)
    if (sid == id) return family;
  return nullptr;
}

std::string run_context_heartbeat_text(const routing::SchedulerSnapshot& scheduler,
                                       const routing::AggregatedDecision& aggregated) {
  auto shown = [](const std::string& v) { return v.empty() ? std::string("?") : v; };
  return "Scheduler heartbeat: mode=" + shown(scheduler.mode) +
         " instances=" + std::to_string(scheduler.active_instances) +
         " strategies=" + std::to_string(scheduler.active_strategies) + " regime=" + shown(scheduler.route.regime) +
         " macro=" + shown(scheduler.route.effective_macro_direction) +
         " action=" + shown(base::trim(base::json_text_or(aggregated.doc, "action"))) +
         " confidence=" + std::to_string(static_cast<long long>(std::llround(aggregated.confidence * 100.0))) + "%";
}

// Step 12: the regime, classified with the previous cycle's reading (with the
// reading the previous cycle started from when the bars are the same).
// Bars the loading settled already (enough of them, in their normal form:
// no step before this one changes them) are taken as they stand; settling
// them again would find nothing to do.
void run_context_regime(PipelineRunContext& ctx, const std::string& symbol, const RunContextServices& services,
                        bool bars_settled) {
  if (!bars_settled) routing::_keep_snapshot_bars_tail(ctx.market.doc, symbol, 50, 160);
  // The cycle's bars, typed once for the classifier, the ADX and the
  // instances' generators.
  ctx.market.bars = routing::CycleBars::of(ctx.market.doc["bars"]);
  const indicators::Bars& bars = ctx.market.bars.bars;
  if (bars.size() < 15) return;
  RegimeMemory previous;
  bool same_bars = false;
  {
    RunContextMemory& memory = run_context_memory();
    std::lock_guard<std::mutex> g(memory.mutex);
    same_bars = memory.regime_bars && routing::same_bars(*memory.regime_bars, bars);
    previous = same_bars ? memory.regime_basis : memory.regime;
  }
  const RegimeMemory kept = previous;
  if (const Json* r = base::json_find(ctx.agent_context, "regime");
      r && r->is_string() && !r->get<std::string>().empty())
    previous.regime = r->get<std::string>();
  previous.transition_count =
      static_cast<int>(run_context_whole(base::json_find(ctx.agent_context, "_transition_count"),
                                         previous.transition_count));
  previous.change_count = static_cast<int>(
      run_context_whole(base::json_find(ctx.agent_context, "_regime_change_count"), previous.change_count));
  const bool replays_basis = previous.regime == kept.regime && previous.transition_count == kept.transition_count &&
                             previous.change_count == kept.change_count;
  const market::RegimeClassification reading =
      services.classify_regime(bars, previous.regime, previous.transition_count, previous.change_count);
  // A change of regime is stored once: a cycle on the bars the cycle before
  // classified, from the same reading, commits that cycle's change again.
  if (!same_bars || !replays_basis) market::record_regime_change(reading);
  const std::string label(market::to_text(reading.regime));
  const int transitions = reading.transition_count;
  const int changes = reading.change_count;
  ctx.agent_context["regime"] = label;
  ctx.agent_context["regime_confidence"] = reading.confidence;
  ctx.agent_context["regime_classification"] = reading.to_json();
  ctx.agent_context["_transition_count"] = transitions;
  ctx.agent_context["_regime_change_count"] = changes;
  {
    RunContextMemory& memory = run_context_memory();
    std::lock_guard<std::mutex> g(memory.mutex);
    memory.regime = RegimeMemory{label, transitions, changes};
    memory.regime_basis = previous;
    if (!same_bars) memory.regime_bars = bars;
  }
  const double adx = services.session_adx(bars);
  ctx.agent_context["regime_params"] = market::get_regime_param_bank().get_params_for_adx(adx);
}

// The current trading session on the engine clock as the agent context's
// session profile: the route reads its mode as the session (ASIA_LONDON_OVERLAP
// counts as OVERLAP), so a strategy's session list and the session policies
// see the hour. A profile that already names a mode is kept.
void run_context_session(PipelineRunContext& ctx, const std::string& symbol) {
  Json& profile = ctx.agent_context["session_profile"];
  if (!profile.is_object()) profile = Json::object();
  if (const Json* mode = base::json_find(profile, "mode");
      mode && mode->is_string() && !base::trim(mode->get<std::string>()).empty())
    return;
  profile["mode"] = std::string(market::to_text(market::get_current_session(symbol)));
}

// The snapshot comes from outside the engine: a block or a number of the
// wrong kind that the engine request reads counts as missing, so one bad
// value from the advisor never ends the daemon.
void run_context_coerce_request_inputs(Json& snap) {
  if (!snap.is_object()) return;
  static const std::pair<const char*, std::vector<const char*>> kBlocks[] = {
      {"market",
       {"market_data_delay_ms", "missing_bars", "tick_bar_deviation_bps", "spread_points", "spread_p90_30m"}},
      {"account", {"current_open_positions", "daily_realized_loss_pct", "consecutive_losses", "equity"}},
      {"agent", {"agent_timeout_ms"}},
      {"ai_trade_plan", {}},
  };
  for (const auto& [block, keys] : kBlocks) {
    auto it = snap.find(block);
    if (it == snap.end() || it->is_null()) continue;
    if (!it->is_object()) {
      // `account` may be the login text of a status file; the request reads
      // that form on its own.
      if (std::string_view(block) != "account") {
        base::log_warning_once(std::string("snapshot block ignored (not a map): ") + block);
        snap.erase(block);
      }
      continue;
    }
    for (const char* key : keys) {
      const Json* v = base::json_find(*it, key);
      if (!v || v->is_null()) continue;
      std::optional<double> n = finite_number(v);
      if (!n || std::fabs(*n) > 9.0e15) {
        base::log_warning_once(std::string("snapshot value ignored (not a number): ") + block + "." + key);
        it->erase(key);
      }
    }
  }
}

// The plan's signal id becomes part of signal ids and request file names: an
// id that is not a plain name is dropped from the plan (the signal then gets
// a generated id), with a daemon-log line.
void run_context_drop_unsafe_plan_id(Json& snap, Json& request) {
  for (Json* holder : {&request, &snap}) {
    auto plan = holder->find("ai_trade_plan");
    if (plan == holder->end() || !plan->is_object()) continue;
    const Json* id = base::json_find(*plan, "signal_id");
    if (base::json_blank(id)) continue;
    const std::string text = base::trim(base::json_text(*id));
    if (base::is_safe_name(text)) continue;
    if (holder == &request)
      core::daemon_log("[RUN_CONTEXT] plan signal id refused (not a plain name): " + base::utf8_truncate(text, 80),
                       "WARN");
    plan->erase("signal_id");
  }
}

// Runs a step whose failure the cycle survives, logging why once.
template <class F>
void run_context_guarded(const char* step, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    // A guarded step of the loading: the cycle goes on with what it had.
    base::log_warning_once(std::string("run context step ") + step + " failed: " + e.what());
  }
}

}  // namespace

const RunContextServices& default_run_context_services() {
  static const RunContextServices services = [] {
    RunContextServices s;
    s.load_agent_decision_context = [](const fs::path& root, const routing::SchedulerSnapshot& scheduler) {
      return routing::_load_agent_decision_context(root, scheduler.doc, _load_recent_closures);
    };
    s.route_scheduler_snapshot = [](const fs::path& root, routing::SchedulerSnapshot scheduler,
                                    Json& agent_context, const Json& engine_request) {
      return routing::SchedulerSnapshot::of(routing::_route_scheduler_snapshot(
          std::move(scheduler.doc), agent_context, engine_request, root, latest_suppressed_strategy_intents()));
    };
    s.log_strategy_routing = [](const fs::path& root, const Json& agent_context,
                                const routing::SchedulerSnapshot& routed) {
      routing::_log_strategy_routing(root, agent_context, routed.doc);
    };
    s.build_instance_signals = [](PipelineRunContext& ctx, const Json& request, const fs::path& root,
                                  const routing::SchedulerSnapshot& routed) {
      routing::InstanceRenderCycle cycle{ctx.market.doc, ctx.symbol, ctx.agent_context, &ctx.market.bars};
      return routing::SignalBook::of(routing::_build_instance_signals(cycle, request, root, routed.doc));
    };
    s.is_plugin_signals_enabled = [](const fs::path& root) { return routing::_is_plugin_signals_enabled(root); };
    s.build_plugin_signals = [](const routing::MarketSnapshot& snapshot, const fs::path& root,
                                const routing::SchedulerSnapshot& scheduler) {
      // The plug-in host's messages are the edge: their signals are read here.
      return routing::SignalBook::of(routing::_build_plugin_signals(snapshot.doc, root, scheduler.doc));
    };
    s.apply_agent_decision_policy = [](routing::SignalBook& signals, const Json& agent_context) {
      routing::_apply_agent_decision_policy(signals.doc, agent_context);
      signals.reread();
    };
    s.aggregate_instance_signals = [](routing::SignalBook&& signals, routing::SchedulerSnapshot& routed,
                                      Json& agent_context, const fs::path& root) {
      auto [aggregated_signals, intent] =
          routing::_aggregate_instance_signals(std::move(signals.doc), routed.doc, agent_context, root);
      routed = routing::SchedulerSnapshot::of(std::move(routed.doc));
      return std::pair{routing::SignalBook::of(std::move(aggregated_signals)),
                       routing::AggregatedDecision::of(std::move(intent))};
    };
    s.sync_multi_strategy_blackboard = [](const fs::path& root, const routing::SchedulerSnapshot& scheduler,
                                          const routing::SignalBook& signals,
                                          const routing::AggregatedDecision& aggregated) {
      _sync_multi_strategy_blackboard(root, scheduler.doc, signals.doc, aggregated.doc);
    };
    s.emit_scheduler_health_alerts = [](const fs::path& root, const routing::SchedulerSnapshot& scheduler) {
      _emit_scheduler_health_alerts(root, scheduler.doc);
    };
    s.export_market_structure = [] { return market::export_market_structure(); };
    s.classify_regime = [](const indicators::Bars& bars, const std::string& prev, int transitions, int changes) {
      return market::classify_regime(bars, "", prev, transitions, changes);
    };
    s.session_adx = [](const indicators::Bars& bars) { return indicators::session_adx(bars, 14).value; };
    s.calibrate_symbol_params = [](const std::string& symbol) { return bridge::calibrate_symbol_params(symbol, true); };
    return s;
  }();
  return services;
}

void _load_run_context(PipelineRunContext& ctx, const fs::path& input_path, LiveSource* live_client,
                       const CycleStages& stages, const RunContextServices& services) {
  const fs::path& root = ctx.project_root;

  // 1-2. Snapshot and its bars.
  // The cycle keeps the newest 160 only (of at least 50): a live source
  // makes no others, and the older ones of any other go now, before any
  // step walks the list (the steps up to the regime read no bars).
  ctx.market = _load_snapshot(ctx.source, input_path, live_client, 160);
  std::string symbol = base::trim(ctx.symbol);
  if (symbol.empty()) symbol = base::trim(base::json_text_or(ctx.market.doc, "symbol"));
  if (symbol.empty()) symbol = "XAUUSD";
  routing::_keep_snapshot_bars_tail(ctx.market.doc, symbol, 50, 160);
  const Json* settled = base::json_find(ctx.market.doc, "bars");
  const bool bars_settled = settled && settled->is_array() && settled->size() >= 50;

  // 3-6. Engine request, panel SL/TP, account metrics, the guard.
  run_context_coerce_request_inputs(ctx.market.doc);
  ctx.engine_request = bridge::to_engine_request(ctx.market.doc);
  run_context_drop_unsafe_plan_id(ctx.market.doc, ctx.engine_request);
  routing::_apply_panel_sltp_to_ai_plan(ctx.market.doc, ctx.engine_request);
  _inject_account_risk_metrics(ctx.engine_request, root);
  _inject_account_balance_metrics(ctx.engine_request, ctx.market.doc);
  _refresh_runtime_open_guard_state(root, ctx.market.doc, ctx.engine_request);

  // 7. The guard mirrored into the trader-state mirror.
  run_context_guarded("guard_mirror", [&] { run_context_guard_mirror(root); });

  // 8. Runtime feedback counters.
  const Json* feedback = base::json_find(ctx.market.doc, "runtime_feedback");
  ctx.engine_request["runtime_feedback"] = feedback && feedback->is_object() ? *feedback : Json::object();

  // 9. Scheduler snapshot.
  ctx.scheduler = routing::SchedulerSnapshot::of(routing::_load_scheduler_snapshot(root, ctx.engine_request));

  {
    // The interpreter refresh and the direction quality the context writes
    // back go out in one replacement of the contract.
    market::ContractCycleWrites contract_writes;

    // 10. Interpreter contract refresh.
    run_context_guarded("interpreter_contract", [&] {
      const Json structure = services.export_market_structure();
      if (!structure.is_null() && !(structure.is_object() && structure.empty()))
        market::refresh_interpreter_contract(structure);
    });

    // 11. Agent decision context.
    ctx.agent_context = services.load_agent_decision_context(root, ctx.scheduler);
  }
  // 12-13. The current session, regime, adaptive profile.
  if (!ctx.agent_context.is_object()) ctx.agent_context = Json::object();
  // The steps below add about twenty keys: with room made once, the map
  // never copies its members (the decision policy, the macro state) to grow.
  ctx.agent_context.get_ref<Json::object_t&>().reserve(32);
  run_context_session(ctx, symbol);
  run_context_guarded("regime", [&] { run_context_regime(ctx, symbol, services, bars_settled); });
  run_context_guarded("adaptive_profile",
                      [&] { ctx.agent_context["adaptive_profile"] = market::build_market_adaptive_profile(); });

  // 14-15. Route.
  ctx.scheduler =
      services.route_scheduler_snapshot(root, std::move(ctx.scheduler), ctx.agent_context, ctx.engine_request);
  services.log_strategy_routing(root, ctx.agent_context, ctx.scheduler);

  // 16-20. Signals.
  ctx.signals = services.build_instance_signals(ctx, ctx.engine_request, root, ctx.scheduler);
  if (services.is_plugin_signals_enabled(root)) {
    routing::SignalBook plugin = services.build_plugin_signals(ctx.market, root, ctx.scheduler);
    for (std::size_t i = 0; i < plugin.size(); ++i) {
      ctx.signals.doc.push_back(std::move(plugin.doc[i]));
      ctx.signals.heads.push_back(std::move(plugin.heads[i]));
    }
  }
  _collect_suppressed_strategy_intents(ctx.signals);
  services.apply_agent_decision_policy(ctx.signals, ctx.agent_context);
  auto [signals, aggregated] =
      services.aggregate_instance_signals(std::move(ctx.signals), ctx.scheduler, ctx.agent_context, root);
  ctx.signals = std::move(signals);
  ctx.aggregated = std::move(aggregated);
  // The agent context takes the route once, as the aggregation left it (the
  // aggregation reads an agent context without a route as sharing it).
  const Json* route = base::json_find(ctx.scheduler.doc, "route");
  ctx.agent_context["route"] = route && route->is_object() ? *route : Json::object();

  // 21-22. The primary signal and its attribution.
  ctx.signal = !ctx.signals.empty() && ctx.signals.doc[0].is_object() ? ctx.signals.doc[0] : Json::object();
  ctx.signal_attribution = stages.attach_signal_attribution(ctx.signal, ctx.aggregated);
  if (!ctx.signals.empty() && ctx.signals.doc[0].is_object())
    ctx.attributed_primary = PipelineRunContext::AttributedPrimary{ctx.signals.revision, ctx.signal};

  // 23-25. Blackboard, health alerts, heartbeat.
  services.sync_multi_strategy_blackboard(root, ctx.scheduler, ctx.signals, ctx.aggregated);
  services.emit_scheduler_health_alerts(root, ctx.scheduler);
  stages.mailbox_emit(root, "Risk_Commissar", "REPORT", run_context_heartbeat_text(ctx.scheduler, ctx.aggregated),
                      "scheduler_periodic_heartbeat", 25.0);

  // 26-27.
  const Json* sid = base::json_find(ctx.signal, "signal_id");
  ctx.signal_id = sid ? base::json_text(*sid) : std::string();
  ctx.state_path = root / "data" / "execution_state.json";
}

Json _collect_suppressed_strategy_intents(const routing::SignalBook& signals) {
  return _collect_suppressed_strategy_intents(signals.doc);
}

Json _collect_suppressed_strategy_intents(const Json& signals) {
  Json out = Json::array();
  if (signals.is_array()) {
    for (const auto& s : signals) {
      if (!s.is_object()) continue;
      std::string reason = base::json_text_or(s, "reason");
      if (reason.empty()) reason = base::json_text_or(s, "reject_reason");
      const Json& indicators = base::json_map_at(s, "indicators");
      const Json* suppressed = base::json_find(indicators, "suppressed");
      const bool is_suppressed = (suppressed && suppressed->is_boolean() && suppressed->get<bool>()) ||
                                 reason.find("system_regime_override") != std::string::npos ||
                                 reason.find("system_route_blocked") != std::string::npos;
      if (!is_suppressed) continue;
      std::string sid = base::json_text_or(s, "strategy_id");
      if (sid.empty()) sid = base::json_text_or(s, "_sig_strategy_id");
      const std::string key = base::to_lower(base::trim(sid));
      const char* family = run_context_family(key);
      const auto parsed_side = core::side_from_text(base::trim(base::json_text_or(indicators, "intended_side")));
      const std::string side =
          parsed_side && *parsed_side != core::Side::none ? std::string(core::to_text(*parsed_side)) : std::string();
      out.push_back(Json{{"strategy_family", family ? std::string(family) : (key.empty() ? "unknown" : key)},
                         {"strategy_id", sid},
                         {"intended_side", side},
                         {"confidence",
                          finite_number(base::json_find(indicators, "intended_confidence")).value_or(0.0)}});
    }
  }
  RunContextMemory& memory = run_context_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  memory.suppressed = out;
  return out;
}

Json latest_suppressed_strategy_intents() {
  RunContextMemory& memory = run_context_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  return memory.suppressed;
}

void _apply_symbol_calibration(PipelineRunContext& ctx, const RunContextServices& services) {
  const std::string symbol = base::to_upper(base::trim(ctx.symbol));
  if (symbol.empty()) return;
  RunContextMemory& memory = run_context_memory();
  {
    std::lock_guard<std::mutex> g(memory.mutex);
    if (memory.calibrated) return;
  }
  try {
    services.calibrate_symbol_params(symbol);
    std::lock_guard<std::mutex> g(memory.mutex);
    memory.calibrated = true;
  } catch (const std::exception& e) {
    // Tried again next cycle until it succeeds once.
    base::log_warning_once(std::string("symbol calibration failed: ") + e.what());
  }
}

void _sync_agent_state_from_mt5(PipelineRunContext& ctx) {
  const std::string source = base::to_lower(ctx.source);
  if ((source != "mt5" && source != "ea_feed") || !ctx.market.doc.is_object()) return;
  try {
    const Json* list = base::json_find(ctx.market.doc, "positions_all");
    static const Json kNoPositions = Json::array();
    static const Json kEmptyMap = Json::object();
    const Json& positions = list && list->is_array() ? *list : kNoPositions;
    const Json* account_ptr = base::json_find(ctx.market.doc, "account");
    const Json& account = account_ptr && account_ptr->is_object() ? *account_ptr : kEmptyMap;
    const double equity = finite_number(base::json_find(account, "equity")).value_or(0.0);
    const double balance = finite_number(base::json_find(account, "balance")).value_or(0.0);

    core::update_agent_state_mirror(run_context_mirror_path(ctx.project_root), [&](Json& state) {
      state["position_open"] = !positions.empty();
      state["positions_all"] = positions;
      if (balance > 0 && equity > 0) {
        state["balance"] = balance;
        state["equity"] = equity;
      } else if (equity > 0) {
        // The advisor feed carries the equity alone: the account balance the
        // trader state took from the terminal stays (the equity is no
        // balance); only a mirror that holds none takes the equity for it.
        const Json* held = base::json_find(state, "balance");
        if (!(finite_number(held).value_or(0.0) > 0)) state["balance"] = equity;
        state["equity"] = equity;
      }
      if (!positions.empty()) {
        const Json& first = positions[0].is_object() ? positions[0] : kEmptyMap;
        auto num = [&](std::string_view key) { return finite_number(base::json_find(first, key)).value_or(0.0); };
        state["position_ticket"] = run_context_whole(base::json_find(first, "ticket"));
        std::string side = base::to_upper(base::trim(base::json_text_or(first, "side")));
        state["position_side"] = side.empty() ? std::string(core::to_text(core::Side::buy)) : side;
        state["position_entry"] = num("entry");
        state["position_price"] = num("entry");
        state["position_sl"] = num("sl");
        state["position_tp"] = num("tp");
        state["position_vol"] = num("volume");
      } else {
        state["position_ticket"] = 0;
        state["position_side"] = nullptr;
        for (const char* key : {"position_entry", "position_price", "position_sl", "position_tp", "position_vol"})
          state[key] = 0.0;
      }
      if (const Json* dir = base::json_find(state, "agent_direction");
          dir && dir->is_object() && (!dir->contains("direction") || (*dir)["direction"].is_null()))
        state.erase("agent_direction");
    });
  } catch (const std::exception& e) {
    // The end-of-cycle mirror never fails the cycle; the next cycle writes again.
    base::log_warning_once(std::string("trader-state terminal mirror failed: ") + e.what());
  }
}

RegimeMemory regime_memory() {
  RunContextMemory& memory = run_context_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  return memory.regime;
}

void reset_run_context_memory() {
  RunContextMemory& memory = run_context_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  memory.regime = RegimeMemory{};
  memory.regime_bars.reset();
  memory.regime_basis = RegimeMemory{};
  memory.suppressed = Json::array();
  memory.calibrated = false;
}

}  // namespace pelmora::pipeline
