#include "dashboard/status/execution_chain.hpp"

#include <cmath>
#include <mutex>

#include <set>

#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "core/effective_params.hpp"
#include "dashboard/status/arbitration.hpp"
#include "dashboard/status/attribution.hpp"
#include "dashboard/status/blackboard.hpp"
#include "dashboard/status/governance_views.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/risk_feeds.hpp"
#include "dashboard/status/runtime_observability.hpp"
#include "dashboard/status/terminal_status.hpp"
#include "dashboard/status/timeline.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/runtime_params.hpp"
#include "positions/position_lifecycle.hpp"
#include "strategy/unified_state.hpp"

namespace pelmora::dashboard {

namespace {

// The lifecycle states in which the record stands for a position the
// terminal holds (or is about to).
const std::set<std::string, std::less<>> kLiveLifecycleStates{"open", "closing", "opening"};

// Allocated once and never freed, as is the provider below, so neither is destroyed at process
// exit while another thread may still be building a view.
std::mutex& provider_lock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Hands out a bare reference, so callers must hold provider_lock() while they read or assign it.
MarketplacePayloadProvider& installed_provider() {
  static MarketplacePayloadProvider* p = new MarketplacePayloadProvider();
  return *p;
}

// Empty in the sense of "A, else B": absent, null, false, 0, blank text,
// empty containers.
bool chain_empty(const Json* v) {
  // A null pointer counts as empty, so the result of a failed lookup can be passed straight in.
  if (!v || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number()) return v->get<double>() == 0.0;
  // Only blank text is empty: the string "0" counts as a value, while the number 0 does not.
  if (v->is_string()) return base::trim(v->get<std::string>()).empty();
  if (v->is_object() || v->is_array()) return v->empty();
  return false;
}

// The first non-empty value among (map, key) pairs; null when none.
Json first_of(std::initializer_list<std::pair<const Json*, const char*>> sources) {
  // Order is priority. An empty value does not stop the search, so a blank id in the first source
  // lets a later source answer.
  for (const auto& [obj, key] : sources) {
    const Json* v = obj ? base::json_find(*obj, key) : nullptr;
    if (!chain_empty(v)) return *v;
  }
  return nullptr;
}

// The fallback is returned as given, untrimmed, and also replaces false and 0, since chain_empty
// treats those as no value.
std::string chain_text(const Json& v, std::string_view fallback = "") {
  if (chain_empty(&v)) return std::string(fallback);
  return base::trim(base::json_text(v));
}

Json chain_map(const Json& obj, std::string_view key) { return base::json_map_at(obj, key); }

// A value of another type gives an empty array, so callers can loop over the result or take its
// size without checking.
Json chain_list(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && v->is_array() ? *v : Json::array();
}

// The result is finite as long as the fallback is: text that does not parse, NaN and infinity all
// give the fallback.
double chain_number(const Json& obj, std::string_view key, double fallback = 0.0) {
  const Json* v = base::json_find_set(obj, key);
  if (!v) return fallback;
  const auto n = base::json_to_number(*v, false);
  return n && std::isfinite(*n) ? *n : fallback;
}

// An empty object means "no status given", just like a non-object, and makes the views fetch their
// own.
Json status_or_live(const Json& status_payload) {
  if (status_payload.is_object() && !status_payload.empty()) return status_payload;
  return _status_for_view_build();
}

}  // namespace

// The live status is used once it is an object whose priceSource is no longer "warming_up"; until
// then the status comes from the system log payload.
Json _status_for_view_build() {
  const StatusValue live = get_status();
  if (live && live->is_object() && base::json_text(base::json_at(*live, "priceSource")) != "warming_up") return *live;
  return _system_log_status_payload();
}

// Replaces the provider for later calls; installing an empty function brings back the built-in
// payload.
void set_marketplace_payload_provider(MarketplacePayloadProvider provider) {
  std::lock_guard lk(provider_lock());
  installed_provider() = std::move(provider);
}

Json _marketplace_payload_for(const Json& status) {
  MarketplacePayloadProvider p;
  {
    // Copies the provider so that it runs outside the lock. Calling it under the lock would block
    // other callers for its whole run, and would deadlock if it called
    // set_marketplace_payload_provider itself.
    std::lock_guard lk(provider_lock());
    p = installed_provider();
  }
  if (p) {
    Json v = p(status);
    if (v.is_object()) return v;
  }
  // The stand-in: the running instances of the unified strategy state, so a
  // deployed instance has its card, and the fresh scheduler snapshot.
  Json rows = Json::array(), ids = Json::array();
  try {
    const Json state = strategy::load_unified_state();
    for (const std::string& id : strategy::get_running_instance_ids(state)) {
      // An instance without a usable record still gets a row, holding just its id and the running
      // state, so rows and ids stay the same length.
      Json row = strategy::get_instance(state, id);
      if (!row.is_object()) row = Json::object();
      row["instance_id"] = id;
      row["schedulerState"] = "running";
      rows.push_back(std::move(row));
      ids.push_back(id);
    }
  } catch (const std::exception&) {
    // A throw can come halfway through the loop, so both lists are cleared together rather than
    // left holding part of the instances.
    rows = Json::array();
    ids = Json::array();
  }
  // The risk protocol as the pipeline left it on the blackboard (the
  // status's compact block, else the blackboard itself).
  Json protocol = chain_map(chain_map(status, "blackboard"), "Risk_Protocol");
  // The blackboard is read and compacted only when the status brings no protocol; if that fails,
  // the risk fields are built from an empty object.
  if (protocol.empty()) {
    try {
      protocol = chain_map(_compact_blackboard_for_status(_get_blackboard_data()), "Risk_Protocol");
    } catch (const std::exception&) {
      protocol = Json::object();
    }
  }
  Json risk_protocol = Json::object();
  for (const char* key : {"instance_risk_state", "instance_health_score", "per_instance_health_details"})
    risk_protocol[key] = chain_map(protocol, key);
  risk_protocol["governor_blockers"] = chain_list(protocol, "governor_blockers");
  // No strategy names, projection or configured strategy are supplied here, so
  // _runtime_strategy_summary takes its answers from runtimeScheduler and otherwise ends at its
  // defaults.
  return Json{{"success", true},
              {"current", {{"activeInstanceIds", ids}}},
              {"riskProtocol", risk_protocol},
              {"strategies", Json::array()},
              {"runtimeInstances", rows},
              {"runtimeScheduler", _load_runtime_scheduler_snapshot()},
              {"strategyProjection", {{"configured", Json::object()}, {"effective", Json::object()}}}};
}

// Turns the lifecycle record into a position row, or gives nothing unless the record describes a
// live entry with a known side, a positive volume, an entry price and a ticket. An unknown
// terminal count does not rule the record out; a count of 0 does.
std::optional<Json> _lifecycle_fallback_row(const Json& current, std::optional<long long> terminal_count) {
  if (!current.is_object()) return std::nullopt;
  // The terminal's report of no positions outranks a record that still says "open".
  if (terminal_count && *terminal_count == 0) return std::nullopt;
  const std::string status = base::to_lower(base::trim(base::json_text(base::json_at(current, "status"))));
  if (!kLiveLifecycleStates.contains(status)) return std::nullopt;
  const std::string side = base::json_upper_or(current, "side", "");
  const auto parsed = core::side_from_text(side);
  if (!parsed || !core::is_entry_side(*parsed)) return std::nullopt;
  // A volume that is set is the one used, even if it does not parse; it then reads as 0 and the
  // row is refused below without trying volume_lots.
  const double volume = base::json_find_set(current, "volume") ? chain_number(current, "volume")
                                                                : chain_number(current, "volume_lots");
  const double entry = chain_number(current, "entry_price");
  const long long ticket = static_cast<long long>(chain_number(current, "ticket"));
  if (!(volume > 0) || !(entry > 0) || ticket <= 0) return std::nullopt;
  // The pnl here is the record's realized_pnl, not a floating profit, and a missing sl or tp shows
  // as 0.
  Json row{{"ticket", ticket},
           {"side", side},
           {"volume", volume},
           {"entry", entry},
           {"sl", chain_number(current, "sl")},
           {"tp", chain_number(current, "tp")},
           {"pnl", chain_number(current, "realized_pnl")},
           {"symbol", base::json_text_or(current, "symbol", "XAUUSD")}};
  for (const char* k : {"entry_owner_instance_id", "entry_owner_strategy_id", "current_manager_instance_id",
                        "current_manager_strategy_id", "expected_exit_owner_instance_id",
                        "expected_exit_owner_strategy_id", "exit_owner_instance_id", "exit_owner_strategy_id"})
    row[k] = base::json_text(base::json_at(current, k));
  // The record's signal_id and decision_id become the entry ids, and the exit signal stays blank
  // because the row stands for a position still held. The two tags after them let a reader tell
  // this row from one the terminal reported.
  row["contributors"] = chain_list(current, "contributors");
  row["entry_signal_id"] = base::json_text(base::json_at(current, "signal_id"));
  row["entry_decision_id"] = base::json_text(base::json_at(current, "decision_id"));
  row["exit_signal_id"] = "";
  row["attribution_status"] = "lifecycle_fallback";
  row["lifecycle_status"] = status;
  row["source"] = "position_lifecycle";
  return row;
}

// Returns copies of the positions with blank entry-owner and entry-selection ids filled in. An id
// already present is kept; a blank one takes the position's own strategy or instance first and the
// runtime's second. With strategy_id "A" on the position and "B" as the runtime's owner,
// entry_owner_strategy_id becomes "A". Entries that are not objects are dropped.
Json _backfill_open_positions_runtime_strategy(const Json& positions, const Json& scheduler, const Json& effective,
                                               const Json& current) {
  Json out = Json::array();
  if (!positions.is_array()) return out;
  const Json sched_decision = chain_map(scheduler, "executionDecision");
  const Json eff_decision = chain_map(effective, "executionDecision");
  // The scheduler is asked before the effective projection in each of these four lookups; only the
  // selected strategy can also come from `current`.
  const std::string selected_strategy =
      chain_text(first_of({{&scheduler, "selectedStrategyId"}, {&effective, "selectedStrategyId"}, {&current, "selectedStrategyId"}}));
  const std::string owner_strategy = chain_text(first_of({{&scheduler, "entryOwnerStrategyId"},
                                                       {&sched_decision, "entryOwnerStrategyId"},
                                                       {&effective, "entryOwnerStrategyId"},
                                                       {&eff_decision, "entryOwnerStrategyId"}}));
  const std::string selected_instance = chain_text(first_of(
      {{&scheduler, "selectedInstanceId"}, {&sched_decision, "selectedInstanceId"}, {&effective, "selectedInstanceId"}}));
  const std::string owner_instance = chain_text(first_of({{&scheduler, "entryOwnerInstanceId"},
                                                       {&sched_decision, "entryOwnerInstanceId"},
                                                       {&effective, "entryOwnerInstanceId"}}));
  // With no runtime id at all the rows pass through unchanged: own ids are not spread to the blank
  // fields and no attribution source is written.
  const bool none = selected_strategy.empty() && owner_strategy.empty() && selected_instance.empty() &&
                    owner_instance.empty();
  for (const Json& p : positions) {
    if (!p.is_object()) continue;
    Json copy = p;
    if (!none) {
      // Read from the original row `p`, so the fills below, which change `copy`, cannot feed back
      // into what counts as the position's own id.
      const std::string own_strategy = chain_text(
          first_of({{&p, "strategy_id"}, {&p, "current_manager_strategy_id"}, {&p, "entry_selected_strategy_id"}}));
      const std::string own_instance = chain_text(
          first_of({{&p, "instance_id"}, {&p, "current_manager_instance_id"}, {&p, "entry_selected_instance_id"}}));
      const auto fill = [&copy](const char* key, const std::string& own, const std::string& runtime) {
        if (!chain_empty(base::json_find(copy, key))) return;
        const std::string& v = own.empty() ? runtime : own;
        if (!v.empty()) copy[key] = v;
      };
      fill("entry_selected_strategy_id", own_strategy, selected_strategy);
      fill("entry_selected_instance_id", own_instance, selected_instance);
      fill("entry_owner_strategy_id", own_strategy, owner_strategy);
      fill("entry_owner_instance_id", own_instance, owner_instance);
      // Tells whether an owner strategy is present after the fill. It reads "runtime" also when
      // the id came from the position itself.
      copy["_entry_owner_attribution_source"] =
          chain_empty(base::json_find(copy, "entry_owner_strategy_id")) ? "missing" : "runtime";
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Chooses one source for the open positions: the status list, the terminal's own list when the
// counts disagree, then the lifecycle record when nothing else is left. The last two are callbacks
// so that their reads happen only when needed.
Json _reconcile_open_positions(const Json& status_positions, std::optional<long long> terminal_count,
                               const std::function<Json()>& terminal_positions_attributed,
                               const std::function<Json()>& lifecycle_fallback) {
  Json list = status_positions.is_array() ? status_positions : Json::array();
  // Must come before the fallbacks: a flat terminal clears even a non-empty status list, and the
  // lifecycle record must not bring a position back.
  if (terminal_count && *terminal_count == 0) return Json::array();
  // The check for a positive count comes before the cast, since a negative count would turn into a
  // huge size. An unknown count leaves the status list as it is.
  if (terminal_count && *terminal_count > 0 && static_cast<std::size_t>(*terminal_count) != list.size()) {
    Json own = terminal_positions_attributed ? terminal_positions_attributed() : Json::array();
    // An empty answer does not replace the list: with a count of 2, one status row and nothing
    // from the terminal, the one row stays.
    if (own.is_array() && !own.empty()) list = std::move(own);
  }
  if (list.empty() && lifecycle_fallback) {
    Json rows = lifecycle_fallback();
    if (rows.is_array()) list = std::move(rows);
  }
  return list;
}

// Flattens the marketplace payload into the strategy fields of the summary. Most fields look at
// the scheduler first, then the effective projection, then `current`, and end at a fixed default
// or blank text.
Json _runtime_strategy_summary(const Json& m) {
  const Json current = chain_map(m, "current");
  const Json scheduler = chain_map(m, "runtimeScheduler");
  const Json projection = chain_map(m, "strategyProjection");
  const Json effective = chain_map(projection, "effective");
  const Json configured = chain_map(projection, "configured");
  Json names = Json::object();
  for (const Json& row : chain_list(m, "strategies")) {
    if (!row.is_object()) continue;
    const std::string id = base::trim(base::json_text(base::json_at(row, "id")));
    if (id.empty()) continue;
    const std::string name = base::trim(base::json_text(base::json_at(row, "name")));
    // A strategy without a name is listed under its id, so a lookup by a known id never gives
    // blank text.
    names[id] = name.empty() ? id : name;
  }
  // Within one source the strategy actually called beats the one merely selected, but a scheduler
  // selection still beats a called strategy from the effective projection. The result fills both
  // the selected and the actual-called fields below.
  const std::string selected = chain_text(first_of({{&scheduler, "actualCalledStrategyId"},
                                                 {&scheduler, "selectedStrategyId"},
                                                 {&effective, "actualCalledStrategyId"},
                                                 {&effective, "selectedStrategyId"},
                                                 {&current, "actualCalledStrategyId"},
                                                 {&current, "selectedStrategyId"},
                                                 {&current, "strategyId"}}));
  const Json by_id = selected.empty() ? Json(nullptr) : base::json_at(names, selected);
  std::string selected_name = chain_text(first_of({{&scheduler, "actualCalledStrategyName"},
                                                {&scheduler, "selectedStrategyName"},
                                                {&effective, "actualCalledStrategyName"},
                                                {&effective, "selectedStrategyName"}}));
  // The name table comes after names sent by the runtime and before the names in `current` and
  // `configured`, which may belong to a different strategy than the selected one.
  if (selected_name.empty()) selected_name = chain_text(by_id);
  if (selected_name.empty())
    selected_name = chain_text(first_of({{&current, "strategyName"}, {&configured, "strategyName"}}), kUnknownStrategyName);
  const std::string winner = chain_text(first_of(
      {{&scheduler, "routeWinnerStrategyId"}, {&effective, "routeWinnerStrategyId"}, {&current, "routeWinnerStrategyId"}}));
  // A winner missing from the name table shows its id; without a winner both fields are blank.
  const std::string winner_name = winner.empty() ? "" : chain_text(base::json_at(names, winner), winner);
  Json active = Json::array();
  // The first source with a non-empty list supplies all the ids; lists are not merged, and blank
  // entries are left out.
  for (const Json* src : {&scheduler, &effective, &current}) {
    const Json list = chain_list(*src, "activeStrategyIds");
    if (list.empty()) continue;
    for (const Json& item : list)
      if (const std::string t = base::trim(base::json_text(item)); !t.empty()) active.push_back(t);
    break;
  }
  const Json* eff_loaded = base::json_find(effective, "runtimeLoaded");
  // A runtimeLoaded on the effective projection decides even when it is false; `current` is asked
  // only when the key is absent.
  const bool loaded = eff_loaded ? base::json_truthy(*eff_loaded) : base::json_truthy(base::json_at(current, "runtimeLoaded"));
  Json field_sources = chain_map(effective, "fieldSources");
  // The scheduler's map steps in when the effective projection carries a fieldSources of another
  // type, not when the key is absent.
  if (const Json* fs = base::json_find(effective, "fieldSources"); fs && !fs->is_object())
    field_sources = chain_map(scheduler, "fieldSources");
  // runtimeSourceLayer is the one field here that asks the effective projection before the
  // scheduler.
  return Json{
      {"configuredStrategy",
       chain_text(first_of({{&current, "strategyId"}, {&configured, "strategyId"}}), kDefaultConfiguredStrategy)},
      {"configuredStrategyName",
       chain_text(first_of({{&current, "strategyName"}, {&configured, "strategyName"}}), kUnknownStrategyName)},
      {"runtimeSelectedStrategyId", selected},
      {"runtimeSelectedStrategyName", selected_name},
      {"runtimeActualCalledStrategyId", selected},
      {"runtimeActualCalledStrategyName", selected_name},
      {"runtimeRouteWinnerStrategyId", winner},
      {"runtimeRouteWinnerStrategyName", winner_name},
      {"runtimeActiveStrategyIds", active},
      {"runtimeMode", chain_text(first_of({{&scheduler, "mode"}, {&effective, "mode"}, {&current, "mode"}}), "multi_active")},
      {"runtimeArbiter", chain_text(first_of({{&scheduler, "arbiter"}, {&effective, "arbiter"}, {&current, "arbiter"}}),
                                 "allocation-weighted")},
      {"runtimeLoaded", loaded},
      {"runtimeSourceLayer",
       chain_text(first_of({{&effective, "sourceLayer"}, {&scheduler, "sourceLayer"}, {&current, "sourceLayer"}}),
               "configured")},
      {"runtimeFieldSources", field_sources}};
}

// Gives the size of a loss in percent, without its sign, rounded to four decimals; unreadable or
// non-finite input gives 0.
double _loss_pct_display(const Json& value) {
  const auto n = base::json_to_number(value, false);
  if (!n || !std::isfinite(*n)) return 0.0;
  double v = std::fabs(*n);
  // A size up to and including 1 is read as a fraction: -0.035 becomes 3.5 and 1 becomes 100,
  // while 2.5 stays 2.5.
  if (v > 0 && v <= 1) v *= 100.0;
  return base::round_half_even(v, 4);
}

// Merges the limits in force with the override view, limit by limit, and puts a default where
// neither gives a usable value.
Json _governor_limits(const Json& governor, const Json& override_view) {
  const auto pick = [&](const char* eff_key, const char* override_key, const Json& fallback) {
    // A key present in `governor` settles the source, even with an empty value; the default then
    // applies and the override is not asked. As 0 counts as empty, a maxOpenPositions of 0 comes
    // out as 1.
    const Json* v = base::json_find(governor, eff_key);
    if (!v && override_key) v = base::json_find(override_view, override_key);
    return chain_empty(v) ? fallback : *v;
  };
  // Cuts toward zero, so 2.9 gives 2. Text that is not a number gives 0 here, whereas `real`
  // returns the field's default.
  const auto whole = [](const Json& v) {
    const auto n = base::json_to_number(v, false);
    return n && std::isfinite(*n) ? static_cast<long long>(*n) : 0LL;
  };
  const auto real = [](const Json& v, double fallback) {
    const auto n = base::json_to_number(v, false);
    return n && std::isfinite(*n) ? *n : fallback;
  };
  return Json{{"riskLevel", base::json_text(pick("riskLevel", "risk_level", "balanced"))},
              {"maxPositionSize", real(pick("maxPositionSize", "max_position_size", 0.1), 0.1)},
              {"maxOpenPositions", whole(pick("maxOpenPositions", "max_open_positions", 1))},
              {"minConfidencePct", real(pick("minConfidencePct", "min_confidence", 70.0), 70.0)},
              {"minConfidenceThreshold", real(pick("minConfidenceThreshold", nullptr, 0.7), 0.7)},
              {"slPips", whole(pick("slPips", "sl_pips", 0))},
              {"tpPips", whole(pick("tpPips", "tp_pips", 0))},
              {"accountTotalLossStopPct",
               real(pick("accountTotalLossStopPct", "account_total_loss_stop_pct", 0.0), 0.0)},
              {"humanInTheLoop", base::json_truthy(pick("humanInTheLoop", "human_in_the_loop", false))}};
}

// Collects the reasons from the blackboard, the account loss stop and the final reject into one
// list. The appended reasons are raw, so the whole list is normalized once more at the end.
Json _risk_governor_blockers(const Json& compact_blackboard, const Json& status) {
  Json items = _normalize_blocker_reasons(chain_list(chain_map(compact_blackboard, "Risk_Protocol"), "governor_blockers"));
  if (base::json_truthy(base::json_at(status, "account_total_loss_stop_active")))
    items.push_back("account_total_loss_stop_active");
  const std::string reject = base::trim(base::json_text(base::json_at(chain_map(status, "final_reject"), "reason")));
  if (!reject.empty()) items.push_back(reject);
  return _normalize_blocker_reasons(items);
}

// ---- the views ----

Json _build_lifecycle_open_position_fallback() {
  // Gives one row or none. The count is read again here, so this holds to the flat-terminal rule
  // even when called outside _reconcile_open_positions.
  Json out = Json::array();
  const Json lifecycle = positions::load_position_lifecycle();
  const std::optional<long long> count = _read_terminal_status_positions_count();
  if (auto row = _lifecycle_fallback_row(chain_map(lifecycle, "current"), count)) out.push_back(std::move(*row));
  return out;
}

// Assembles the execution view. Reconciling comes before the backfill, so rows from the terminal
// or the lifecycle record get their blank ids filled too, and the counts in the summary are taken
// from the finished lists.
Json _build_execution_chain_snapshot(const Json& status_payload, const Json& marketplace_payload) {
  const Json status = status_or_live(status_payload);
  const std::optional<long long> count = _read_terminal_status_positions_count();
  Json open = _reconcile_open_positions(
      chain_list(status, "positions"), count,
      [] {
        // Runs only when the count disagrees with the status list. Without a terminal record it
        // returns an empty array, which leaves the choice to the status list or the lifecycle
        // record.
        const auto [file, record] = _read_terminal_status_snapshot();
        if (!record) return Json::array();
        Json list = Json::array();
        for (Json& p : _extract_terminal_status_positions(*record)) list.push_back(std::move(p));
        return list.empty() ? list : _enrich_positions_with_attribution(list);
      },
      [] { return _build_lifecycle_open_position_fallback(); });
  const Json review = _pending_signals_payload();
  const Json review_rows = chain_list(review, "signals");
  Json pending = Json::array();
  // Caps the rows shown at eight, while the counts below use the full list: with 11 signals
  // waiting, the view has 8 rows and a count of 11.
  for (std::size_t i = 0; i < review_rows.size() && i < 8; ++i) pending.push_back(review_rows[i]);
  const Json rows = _collect_execution_signal_rows(10);
  const Json marketplace =
      marketplace_payload.is_object() && !marketplace_payload.empty() ? marketplace_payload : _marketplace_payload_for(status);
  Json summary = _runtime_strategy_summary(marketplace);
  const Json projection = chain_map(marketplace, "strategyProjection");
  open = _backfill_open_positions_runtime_strategy(open, chain_map(marketplace, "runtimeScheduler"),
                                                   chain_map(projection, "effective"), chain_map(marketplace, "current"));
  const Json active = chain_list(rows, "active");
  Json head{{"openPositions", open.size()},
            {"pendingReviews", review_rows.size()},
            {"signalReviewPendingCount", review_rows.size()},
            {"activeExecutions", active.size()}};
  // The strategy fields share no key with the four counts, so nothing is overwritten.
  head.update(summary);
  return Json{{"summary", head},
              {"openPositions", open},
              {"pendingSignals", pending},
              {"signalReviewSignals", pending},
              {"signalReviewPendingCount", review_rows.size()},
              {"activeSignals", active},
              {"recentSignals", chain_list(rows, "recent")}};
}

// Assembles the risk view from the status, the effective parameters, the override file, the
// governance lifecycle and the blackboard. The override and lifecycle reads are guarded
// separately, so a failure in one empties only its own part; an exception from the other sources
// reaches the caller.
Json _build_risk_governor_snapshot(const Json& status_payload) {
  const Json status = status_or_live(status_payload);
  const Json effective = _load_effective_params_payload();
  Json override_view = Json::object();
  try {
    override_view = _override_params_view(core::load_override_config(), risk::risk_limits_in_force());
  } catch (const std::exception&) {
    override_view = Json::object();
  }
  Json lifecycle = Json::object();
  try {
    lifecycle = get_governance_lifecycle(false);
  } catch (const std::exception&) {
    lifecycle = Json::object();
  }
  const Json observability = get_runtime_observability(false);
  const Json blackboard = _compact_blackboard_for_status(_get_blackboard_data());
  const Json blockers = _risk_governor_blockers(blackboard, status);
  const Json truth = chain_map(effective, "status");

  // The limits in force, the one reading every page shows.
  const Json in_force = risk_governor_limits_view();
  // The limits in force go in as the first choice and the override view only fills keys they lack.
  Json governor = _governor_limits(in_force, override_view);
  governor["maxRiskPerTradePct"] = base::json_at(in_force, "maxRiskPerTradePct");
  governor["accountTotalLossStopActive"] = base::json_truthy(base::json_at(status, "account_total_loss_stop_active"));
  governor["accountTotalLossStopSource"] = base::json_text_or(status, "account_total_loss_stop_source", "NONE");
  governor["riskBlock"] = chain_map(status, "risk_block");
  governor["finalReject"] = chain_map(status, "final_reject");
  governor["softLimits"] = chain_list(status, "soft_limits");
  governor["blockers"] = blockers;
  governor["truthStatus"] = truth;
  governor["truthSources"] = chain_map(effective, "fieldSources");
  governor["runtimeIdentity"] = chain_map(effective, "runtimeIdentity");

  // The status decides the stop percentage whenever it has the key, with 0 for an unreadable
  // value; the override view counts only when the key is absent. Unlike the current loss, this
  // value is not rescaled from a fraction.
  const Json* stop = base::json_find(status, "account_total_loss_stop_pct");
  const double stop_pct = stop ? base::json_to_number(*stop, false).value_or(0.0)
                               : chain_number(override_view, "account_total_loss_stop_pct", 0.0);
  // `blocked` follows the blocker list alone, so a risk_block or soft limit in the status does not
  // set it by itself. riskLevel is read from the override view here, while the governor block
  // prefers the limits in force, so the two can differ.
  Json summary{{"riskLevel", base::json_text_or(override_view, "risk_level", "balanced")},
               {"positionMultiplier",
                chain_number(chain_map(blackboard, "Risk_Commissar"), "position_multiplier", 1.0)},
               {"blocked", !blockers.empty()},
               {"blockerCount", blockers.size()},
               {"accountLossCurrentPct", _loss_pct_display(base::json_at(status, "account_total_loss_current_pct"))},
               {"accountLossStopPct", stop_pct},
               {"truthReady", base::json_truthy(base::json_at(truth, "ready"))},
               {"truthSeverity", base::json_text_or(truth, "severity", "unknown")},
               {"truthReason", base::json_text(base::json_at(truth, "reason"))}};
  return Json{{"summary", summary},
              {"governor", governor},
              {"blackboard", blackboard},
              {"trainingLifecycle", chain_map(lifecycle, "trainingLifecycle")},
              {"rollbackEvidence", chain_map(lifecycle, "rollbackEvidence")},
              {"autoGovernance", chain_map(lifecycle, "autoGovernance")},
              {"phaseReadiness", chain_map(lifecycle, "phaseReadiness")},
              {"sessionRiskLens", chain_map(observability, "sessionRiskLens")},
              {"macroPolling", chain_map(observability, "macroPolling")},
              {"confidenceCalibration", chain_map(observability, "confidenceCalibration")}};
}

}  // namespace pelmora::dashboard
