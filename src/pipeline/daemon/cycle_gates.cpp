/*
 * Decides, before a trading cycle goes further, whether it must stop for floating loss, stale
 * market data or a signal that was already handled. Each gate takes the run context and returns a
 * finished outcome when it blocks, or nothing when the cycle may go on.
 * _inject_account_balance_metrics has to run before the loss check, because it writes the balance,
 * open flag and floating result that the check reads from the engine request. The loss and delay
 * gates replace the context's signal with an idle one, while the retry gate keeps the signal and
 * judges it by its stored state history. Settings that cannot be read fall back to defaults.
 */
#include "pipeline/daemon/cycle_gates.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/settings_file.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "bridge/terminal_clock.hpp"
#include "core/trading_types.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "pipeline/stage_numbers.hpp"

namespace pelmora::pipeline {

namespace fs = std::filesystem;

namespace {

// Returns a reference to a shared empty object when the key is missing or not an object, so
// lookups can be chained without null checks. Otherwise the reference points into `holder`, which
// must outlive it.
const Json& gates_map(const Json& holder, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = base::json_find(holder, key);
  return v && v->is_object() ? *v : empty;
}

// Makes the path writable: a request or metrics value that is not an object is replaced by an
// empty one, and its old content is lost.
Json& gates_account_metrics(Json& engine_request) {
  if (!engine_request.is_object()) engine_request = Json::object();
  Json& metrics = engine_request["account_metrics"];
  if (!metrics.is_object()) metrics = Json::object();
  return metrics;
}

// A positive finite number, else absent.
std::optional<double> gates_positive(const Json* v) {
  std::optional<double> n = finite_number(v);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// One copy for the whole process; `params` is empty until the first read and again after a reset.
struct GatesCooldownMemory {
  std::mutex mutex;
  std::optional<core::ExecutionCooldownParams> params;
};
GatesCooldownMemory& gates_cooldown_memory() {
  static GatesCooldownMemory memory;
  return memory;
}

}  // namespace

// Blank text counts as missing at each step, so the result is never empty.
std::string _gate_symbol(const PipelineRunContext& ctx) {
  std::string symbol = base::trim(ctx.symbol);
  if (symbol.empty()) symbol = base::trim(base::json_text_or(ctx.engine_request, "symbol"));
  return symbol.empty() ? std::string("XAUUSD") : symbol;
}

void _inject_account_balance_metrics(Json& engine_request, const Json& mt5_snapshot) {
  Json& metrics = gates_account_metrics(engine_request);
  const Json& account = gates_map(mt5_snapshot, "account");
  const std::optional<double> balance = finite_number(base::json_find(account, "balance"));
  // Without a readable balance the metric keeps whatever the request already carried.
  if (balance) metrics["balance"] = *balance;

  const Json* listed = base::json_find(mt5_snapshot, "positions_all");
  const bool open = listed && listed->is_array() && !listed->empty();
  metrics["position_open"] = open;

  std::optional<double> equity = finite_number(base::json_find(account, "equity"));
  // An equity the request brought along stands in when the snapshot has none.
  if (!equity) equity = finite_number(base::json_find(metrics, "equity"));
  double floating = 0.0;
  // The account's own figures come first: equity 9800 and balance 10000 give -200. Only when one
  // of them is missing or not positive are the profits of the listed positions summed, a position
  // without a finite profit counting as 0.
  if (balance && equity && *balance > 0 && *equity > 0) {
    floating = *equity - *balance;
  } else if (open) {
    for (const auto& position : *listed)
      floating += finite_number(base::json_find(position, "profit")).value_or(0.0);
  }
  // Written in all cases, as 0.0 when neither source applies, so no value from an earlier request
  // stays behind.
  metrics["floating_pnl"] = floating;
}

std::optional<PipelineOutcome> _check_floating_loss_limits(PipelineRunContext& ctx) {
  Json& metrics = gates_account_metrics(ctx.engine_request);
  double balance = finite_number(base::json_find(metrics, "balance")).value_or(0.0);
  // A zero or missing balance lets equity serve as the base of the percentage.
  if (balance == 0) balance = finite_number(base::json_find(metrics, "equity")).value_or(0.0);
  const double floating = finite_number(base::json_find(metrics, "floating_pnl")).value_or(0.0);
  // A floating result of -520 on 10000 gives -5.2. A base that is not positive gives 0.0, which
  // avoids the division.
  const double pct = balance > 0 ? base::round_half_even(floating / balance * 100.0, 2) : 0.0;
  // Stored ahead of the tests below, so the figure is in the request even when the gate lets the
  // cycle pass.
  metrics["floating_pnl_pct"] = pct;

  const Json* open_flag = base::json_find(metrics, "position_open");
  const bool position_open = open_flag && base::json_truthy(*open_flag);
  // A loss figure without an open position does not block, nor does a floating gain.
  if (!position_open || floating >= 0) return std::nullopt;

  double limit = 5.0;
  try {
    if (std::optional<double> v = core::param_to_number(core::get_effective_param("max_daily_loss_pct", 5.0));
        v && std::isfinite(*v))
      limit = *v;
  } catch (const std::exception& e) {
    // The limit falls back to its default; the cycle must still be guarded.
    base::log_warning_once(std::string("max_daily_loss_pct unreadable, using 5.0: ") + e.what());
  }
  // The limit itself blocks: with 5.0, a value of -5.00 stops the cycle and -4.99 does not. The
  // comparison uses the rounded percentage, so -4.996 counts as -5.00.
  if (pct > -limit) return std::nullopt;

  const std::string pct_text = base::format_fixed(pct, 2);
  ctx.signal = _build_idle_signal("floating_loss_circuit_" + std::to_string(base::now_epoch_s()), _gate_symbol(ctx),
                                  "FLOATING_LOSS_CIRCUIT_BREAKER:" + pct_text + "%",
                                  {"floating_pnl_pct:" + pct_text + "%"}, {"FLOATING_LOSS_CIRCUIT"});
  // Unlike the delay gate, this one sets no execution report and turns the runtime log off; the
  // block is noted as a ledger event.
  PipelineOutcome outcome;
  outcome.ledger_events = {"floating_loss_blocked"};
  outcome.include_runtime = false;
  outcome.append_runtime_log = false;
  return outcome;
}

std::optional<PipelineOutcome> _evaluate_runtime_prechecks(PipelineRunContext& ctx,
                                                          const TenantRuntimeState& /*runtime_state*/) {
  // A block returns before the promotion mode is touched, so "full" is set only for cycles that
  // pass.
  if (auto outcome = _check_floating_loss_limits(ctx)) return outcome;
  ctx.promotion_info.mode = "full";
  return std::nullopt;
}

Json _read_json_dict(const fs::path& path) {
  try {
    // Through the settings memo: parsed once while the file is unchanged.
    if (const Json* map = base::read_settings_file(path)->object()) return *map;
  } catch (const std::exception& e) {
    // A settings file the gates read tolerantly: trouble means "no settings".
    base::log_warning_once("settings file unreadable, using defaults: " + path.string() + ": " + e.what());
  }
  // Reached when the content is not an object or reading threw. Callers look up their keys in the
  // empty map and find none.
  return Json::object();
}

Json _load_data_quality_rules(const fs::path& project_root) {
  return _read_json_dict(project_root / "config" / "data_quality_rules.json");
}

double _resolve_market_data_delay_gate_ms(const fs::path& project_root, const TenantRuntimeState& runtime_state) {
  // A value from the runtime state wins outright, and the rules file is not read then.
  if (auto v = runtime_state.delay_gate_ms()) return *v;
  const Json rules = _load_data_quality_rules(project_root);
  if (const Json* checks = base::json_find(rules, "pre_trade_checks"); checks && checks->is_array()) {
    for (const auto& check : *checks) {
      if (!check.is_object()) continue;
      const Json* id = base::json_find(check, "id");
      const Json* metric = base::json_find(check, "metric");
      // A check qualifies by its id or by its metric, so either one may be missing or different.
      const bool matches = (id && id->is_string() && base::trim(id->get<std::string>()) == "freshness_check") ||
                           (metric && metric->is_string() &&
                            base::trim(metric->get<std::string>()) == "market_data_delay_ms");
      if (!matches) continue;
      // A matching check without a positive threshold is passed over and the search goes on:
      // thresholds 0 and then 3000 give 3000.
      if (auto v = gates_positive(base::json_find(check, "threshold"))) return *v;
    }
  }
  return kDefaultMarketDataDelayGateMs;
}

std::optional<PipelineOutcome> _evaluate_market_data_delay_gate(PipelineRunContext& ctx) {
  const Json& market_metrics = gates_map(ctx.engine_request, "market_metrics");
  std::optional<double> delay;
  const Json* raw = base::json_find(market_metrics, "market_data_delay_ms");
  if (!raw) {
    delay = 0.0;  // a missing key counts as no delay
  } else if (!raw->is_null()) {
    // A value that is present but not a finite number counts as no delay, like a missing key.
    delay = finite_number(raw).value_or(0.0);
  } else {
    // Only an explicit null leads here: the delay is then worked out from the last bar in the
    // list.
    const Json* bars = base::json_find(gates_map(ctx.market.doc, "market"), "bars");
    if (bars && bars->is_array() && !bars->empty()) {
      if (std::optional<double> t = finite_number(base::json_find(bars->back(), "time"))) {
        const double whole = std::trunc(*t);
        // Times at or below this bound are not judged, so `delay` stays empty and the gate passes.
        // The stamp is in seconds and is multiplied by 1000 for the millisecond reading.
        if (whole > 1'000'000'000.0) {
          // A bar stamped ahead of our clock beyond the tolerance gives how
          // far it lies ahead, so it reads as stale.
          const bridge::StampDelay d =
              bridge::terminal_stamp_delay(whole * 1000.0, std::numeric_limits<double>::infinity());
          delay = d.delay_ms;
          if (d.judged == StampFreshness::clock_ahead)
            base::log_warning_once("[market_data_delay_gate] bar time stale: reason=" + std::string(to_text(d.judged)) +
                                   ", the terminal stamps its bars ahead of this machine's clock");
        }
      }
    }
  }
  // An empty value means that the delay could not be determined, which does not block.
  if (!delay) return std::nullopt;

  const double threshold = _resolve_market_data_delay_gate_ms(ctx.project_root, ctx.runtime_state);
  // The threshold itself still passes: with 5000, a delay of 5000 goes on and 5001 is blocked.
  if (*delay <= threshold) return std::nullopt;

  // The idle signal and the execution report share this id, so the two can be matched.
  const std::string id = "market_data_delay_gate_" + std::to_string(base::now_epoch_s());
  ctx.signal = _build_idle_signal(id, _gate_symbol(ctx), "MARKET_DATA_DELAY_GATE",
                                  {"market_data_delay_ms=" + base::format_fixed(*delay, 0),
                                   "market_data_delay_threshold_ms=" + base::format_fixed(threshold, 0)},
                                  {"MARKET_DATA_DELAY_GATE", "MARKET_DATA_STALE"});
  PipelineOutcome outcome;
  // The report keeps three decimals while the signal's texts show whole milliseconds: a delay of
  // 7250.4 appears as 7250.4 here and as 7250 there.
  outcome.execution_report =
      _make_execution_report(id, ReportStatus::rejected, "MARKET_DATA_DELAY_GATE",
                             {{"market_data_delay_ms", base::round_half_even(*delay, 3)},
                              {"market_data_delay_threshold_ms", base::round_half_even(threshold, 3)}});
  outcome.ledger_events = {"market_data_delay_gate"};
  outcome.append_runtime_log = true;
  return outcome;
}

// Reads the settings once and keeps them, so a changed setting takes effect only after a reset.
// The returned reference points into the shared memory and outlives the lock.
const core::ExecutionCooldownParams& pipeline_execution_cooldown_params() {
  GatesCooldownMemory& memory = gates_cooldown_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  if (!memory.params) {
    try {
      memory.params = core::get_execution_cooldown_params();
    } catch (const std::exception& e) {
      // A cooldown setting that is not a number: the documented defaults hold.
      base::log_warning_once(std::string("execution cooldown settings unreadable, using defaults: ") + e.what());
      // The defaults are stored as well, so a failed read is not repeated on each cycle.
      memory.params = core::ExecutionCooldownParams{};
    }
  }
  return *memory.params;
}

// Ends the life of the object that earlier callers got by reference, so it must not run while one
// of them still uses it.
void reset_pipeline_execution_cooldown_params() {
  GatesCooldownMemory& memory = gates_cooldown_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  memory.params.reset();
}

// Sums up a state entry for the retry gate. A history of timeout, acked, timeout gives the last
// state, its time and a count of 2: timeouts are counted over the whole history, not only in a
// row.
Json _state_retry_meta(const Json& entry) {
  std::string state;
  std::string last_ts;
  long long timeouts = 0;
  const Json* history = base::json_find(entry, "history");
  if (history && history->is_array()) {
    for (const auto& event : *history)
      if (order_status_from_text(base::json_text_or(event, "state")) == OrderStatus::timeout) ++timeouts;
    if (!history->empty()) {
      const Json& last = history->back();
      state = base::to_upper(base::json_text_or(last, "state"));
      if (const Json* ts = base::json_find(last, "ts"); ts && !ts->is_null()) last_ts = base::json_text(*ts);
    }
  }
  // Without a history, or when its last event has no state, the entry's own state is used. With no
  // history last_ts stays empty, which the retry gate reads as long ago.
  if (state.empty()) state = base::to_upper(base::json_text_or(entry, "state"));
  return Json{{"state", state}, {"last_ts", last_ts}, {"timeout_count", timeouts}};
}

std::optional<PipelineOutcome> _evaluate_retry_outcome(PipelineRunContext& ctx) {
  // A signal without an action holds.
  if (action_from_text(base::json_upper_or(ctx.signal, "action", to_text(Action::hold))) == Action::hold)
    return std::nullopt;
  // Checked after the hold test, so a cycle that holds needs no state path.
  if (!ctx.state_path) throw std::runtime_error("pipeline state_path is not initialized");
  const fs::path& path = *ctx.state_path;

  const Json entry = bridge::create_or_get_signal_state(path, ctx.signal_id);
  const Json meta = _state_retry_meta(entry);
  const auto state = order_status_from_text(meta["state"].get<std::string>());

  // An unknown or unreadable time is treated as very long ago, so a missing stamp does not keep
  // the signal in a cooldown.
  double age = 1'000'000'000.0;
  if (auto t = base::parse_iso(meta["last_ts"].get<std::string>())) {
    const double epoch = base::to_epoch(*t);
    // A stamp ahead of the clock gives age 0 and not a negative number, so it counts as just
    // happened.
    if (epoch > 0) age = std::max(0.0, base::now_epoch() - epoch);
  }

  // Builds the outcome for each blocking case below. It reads ctx.signal_id and leaves the signal
  // itself alone.
  auto report = [&](ReportStatus status, const std::string& reason, const char* ledger) {
    PipelineOutcome outcome;
    outcome.execution_report = _make_execution_report(ctx.signal_id, status, reason);
    outcome.ledger_events = {ledger};
    outcome.append_runtime_log = true;
    return outcome;
  };

  // Comes before the cooldowns, so a finished signal is blocked whatever its age. The report says
  // acked even if the stored state is another one; that state is named in the reason, or UNKNOWN
  // when the entry has none.
  if (bridge::entry_is_final(entry)) {
    std::string stored = base::json_text_or(entry, "state");
    if (stored.empty()) stored = "UNKNOWN";
    return report(ReportStatus::acked, "DUPLICATE_SIGNAL_BLOCKED_STATE_" + stored, "duplicate_signal_blocked");
  }
  const core::ExecutionCooldownParams& cooldown = pipeline_execution_cooldown_params();
  // With a cooldown of 30 seconds, an age of 29 is throttled and an age of 30 goes through.
  if (state == OrderStatus::acked && age < cooldown.ack_retry_cooldown_sec)
    return report(ReportStatus::acked, "ACK_RETRY_THROTTLED", "ack_retry_throttled");
  if (state == OrderStatus::timeout) {
    // The count is tested before the cooldown, so a signal that has used up its retries is
    // rejected at once and not throttled first. With a maximum of 3, the third timeout in the
    // history ends it.
    if (meta["timeout_count"].get<long long>() >= cooldown.max_timeout_retries) {
      // The rejection goes into the state file before the report is made, so the stored state
      // agrees with what is reported.
      bridge::transition_state(path, ctx.signal_id, OrderStatus::rejected, "RETRY_EXHAUSTED_TIMEOUT",
                               ctx.signal_attribution.to_json());
      return report(ReportStatus::rejected, "RETRY_EXHAUSTED_TIMEOUT", "timeout_retry_exhausted");
    }
    if (age < cooldown.timeout_retry_cooldown_sec)
      return report(ReportStatus::timeout, "TIMEOUT_RETRY_THROTTLED", "timeout_retry_throttled");
  }
  // Other states, and acked or timed-out signals whose cooldown has run out, may be tried again.
  return std::nullopt;
}

}  // namespace pelmora::pipeline
