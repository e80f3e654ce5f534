/*
 * Books what an execution report means for the engine's stored state. The report first takes on
 * the attribution; then an order that ended without a position frees its side, or a confirmed fill
 * is entered in the position lifecycle, the pending entries and the runtime open guard. After that
 * the execution state, the instance ledger and the blackboard receive the finished report. The
 * guard is shared state changed by loading it, editing it and saving it whole. Failures in the
 * side release and the fill steps are logged and do not stop the rest.
 */
#include "pipeline/dispatch/execution_side_effects.hpp"

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "base/clock.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "core/daemon_log.hpp"
#include "core/kept_files.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/trading_types.hpp"
#include "pipeline/dispatch/pending_entries.hpp"
#include "pipeline/stage_numbers.hpp"
#include "positions/position_attribution.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::pipeline {

namespace {

// The ledger is cut to its newest lines once it passes this size.

// The first present key's value (null when none).
Json effects_first_present(const Json& obj, std::initializer_list<const char*> keys) {
  // A key that exists with null ends the search too; effects_filled_volume relies on null to mean
  // that the request's volume applies.
  if (!obj.is_object()) return nullptr;
  for (const char* key : keys)
    if (obj.contains(key)) return obj[key];
  return nullptr;
}

// The position's ticket: the report's `ticket` first. A deal id names the
// deal, not the position the terminal lists, so it only stands in when the
// report carries no ticket (an advisor that reports the position by its deal).
// The outcomes that end an opening order without a position: its side is no
// longer in flight.
bool releases_pending_side(ReportStatus status) {
  // `filled` is not in this list because effects_record_fill_in_guard removes the marks in the
  // same save that enters the position.
  return status == ReportStatus::timeout || status == ReportStatus::rejected || status == ReportStatus::reconciled ||
         status == ReportStatus::init_failed || status == ReportStatus::retry_exhausted;
}

// Takes the first non-zero candidate: with ticket 0 and deal_id 5512 the result is 5512. A
// negative number can come back, so the caller tests for a ticket above 0. The values pass through
// double, which is exact for whole numbers up to 2^53.
long long effects_confirmed_ticket(const Json& report, const DispatchRequest& request) {
  for (double n : {dispatch_number(base::json_find(report, "ticket")), dispatch_number(base::json_find(report, "deal_id")),
                   request.ticket}) {
    // The bound lies just under the largest long long, about 9.22e18, because casting a double
    // outside that range is undefined.
    if (n != 0.0 && std::fabs(n) < 9.0e18) return static_cast<long long>(n);
  }
  return 0;
}

// The first key present decides. A deal_volume of 0 therefore leads straight to the request's
// lots, without a look at `volume`. The request's figure is returned as it stands, even if it is
// 0.
double effects_filled_volume(const Json& report, const DispatchRequest& request) {
  Json v = effects_first_present(report, {"deal_volume", "volume", "lots"});
  double volume = v.is_null() ? request.volume_lots : dispatch_number(&v);
  if (volume <= 0.0) volume = request.volume_lots;
  return volume;
}

std::string effects_now_iso() { return base::fmt_iso_utc(base::now()); }

void effects_warn(std::string_view step, const std::exception& e) {
  core::daemon_log(std::string("[dispatch] ") + std::string(step) + " failed: " + e.what(), "WARN");
}

// The guard update of a filled opening order.
void effects_record_fill_in_guard(const std::filesystem::path& root, const routing::SignalAttribution& attribution,
                                  const DispatchRequest& request, long long ticket, const std::string& owning_strategy,
                                  double volume, double fill_price, const std::string& symbol) {
  // The guard is read afresh so that the save at the end carries its other fields forward.
  Json guard = core::load_runtime_open_guard_state(root);
  const std::string canonical_owner = strategy::canonical_strategy_id(owning_strategy);
  const std::string side = request.side_word();
  const std::string ticket_key = std::to_string(ticket);
  // A missing map, or a value of another type, is replaced so that the owner below has an object
  // to be stored in. Keys are the ticket as text, since JSON object keys are strings.
  if (!guard.contains("_position_strategy_map") || !guard["_position_strategy_map"].is_object())
    guard["_position_strategy_map"] = Json::object();
  guard["_position_strategy_map"][ticket_key] = canonical_owner;
  // These single fields describe the latest fill and are overwritten by the next one;
  // positions_all is where several open positions stand side by side.
  guard["position_open"] = true;
  guard["position_ticket"] = ticket;
  guard["position_side"] = side;
  if (!guard.contains("positions_all") || !guard["positions_all"].is_array()) guard["positions_all"] = Json::array();
  bool listed = false;
  for (const auto& p : guard["positions_all"]) {
    const Json* t = base::json_find(p, "ticket");
    // Two comparisons are needed because the list may hold the ticket as padded text or as a
    // number. The trimmed text " 5512 " matches here, and 5512.0 matches by value below even if
    // its text form differs.
    if (t && base::trim(base::json_text(*t)) == ticket_key) listed = true;
    if (t && dispatch_number(t) == static_cast<double>(ticket)) listed = true;
  }
  // An entry already there is left untouched, so a report applied twice neither duplicates the
  // position nor resets its opening time.
  if (!listed) {
    guard["positions_all"].push_back(Json{{"ticket", ticket},
                                          {"side", side},
                                          {"volume", volume},
                                          {"entry", fill_price},
                                          {"sl", request.sl_price},
                                          {"tp", request.tp_price},
                                          {"symbol", symbol},
                                          {"strategy_id", canonical_owner},
                                          {"opened_at", effects_now_iso()}});
  }
  // `block` is a copy. Its changes reach the guard when it is assigned back to dispatch_state,
  // which has to happen before the save.
  Json block = core::runtime_dispatch_state(guard);
  const double now = base::now_epoch();
  std::string open_key;
  if (attribution.has("attributed_strategy_id"))
    open_key = attribution.attributed_strategy_id;
  else if (attribution.has("selected_strategy_id"))
    open_key = attribution.selected_strategy_id;
  const std::string open_strategy = strategy::canonical_strategy_id(open_key);
  block["last_open_time"] = now;
  block["last_open_time_by_strategy"][open_strategy] = now;
  // A side in flight is marked under two keys, the side alone and strategy plus side, such as
  // "BUY" and "s1:BUY". Leaving either behind would keep that mark standing after the fill.
  block["pending_sides"].erase(side);
  block["pending_sides"].erase(open_strategy + ":" + side);
  guard["dispatch_state"] = block;
  core::save_runtime_open_guard_state(root, guard);
}

}  // namespace

// strategy_id wins whenever the key exists, and `_selected_strategy` is the fallback.
// DispatchRequest::read stores the result as strategy_key, which the side release uses to form its
// strategy mark.
std::string dispatch_strategy_key(const Json& signal) {
  if (signal.is_object() && signal.contains("strategy_id")) return strategy::canonical_strategy_id(signal["strategy_id"]);
  const Json* selected = base::json_find(signal, "_selected_strategy");
  return strategy::canonical_strategy_id(selected ? *selected : Json(""));
}

std::filesystem::path instance_ledger_path(const std::filesystem::path& project_root) {
  return project_root / "logs" / "instance_ledger.ndjson";
}

// Zero and negative prices count as missing: with deal_price 0 and price 2401.3 the result is
// 2401.3. If the report has no usable price, the request's entry_price is taken when the signal
// has that key, otherwise its price.
double execution_report_fill_price(const Json& report, const DispatchRequest& request) {
  for (const char* key : {"deal_price", "fill_price", "price", "price_open"}) {
    const double v = dispatch_number(base::json_find(report, key));
    if (v > 0.0) return v;
  }
  return request.entry_price.present ? request.entry_price.value : request.price.value;
}

// Reads the whole signal for a single price; code that already holds a request should call the
// overload without the underscore.
double _execution_report_fill_price(const Json& report, const Json& signal) {
  return execution_report_fill_price(report, DispatchRequest::read(signal));
}

// A request with no BUY or SELL side returns before the guard is loaded. Nothing is thrown to the
// caller for a standard exception, because the report still has to be applied after this step.
void _clear_pending_dispatch_side(const std::filesystem::path& project_root, const DispatchRequest& request) {
  const auto entry_side = request.entry_side();
  if (!entry_side) return;
  const std::string side(to_text(*entry_side));
  try {
    Json guard = core::load_runtime_open_guard_state(project_root);
    Json block = core::runtime_dispatch_state(guard);
    // Both forms of the mark are erased, the bare side and the one prefixed with the strategy key;
    // erasing a key that is not there changes nothing.
    block["pending_sides"].erase(side);
    block["pending_sides"].erase(request.strategy_key + ":" + side);
    guard["dispatch_state"] = block;
    core::save_runtime_open_guard_state(project_root, guard);
  } catch (const std::exception& e) {
    // The marks expire by themselves after 120 s; the report is still applied.
    effects_warn("pending-side release", e);
  }
}

// Writes one line per report of an opening order. A report that is not a map counts as empty,
// which gives the status UNKNOWN, the current time and nulls for the order fields. There is no try
// block here, so an exception from building or appending the line reaches the caller.
void _append_instance_execution_event(const std::filesystem::path& project_root, const DispatchRequest& request,
                                      const Json& report_in) {
  static const Json no_report = Json::object();
  const Json& report = report_in.is_object() ? report_in : no_report;
  // Falls back when the signal had no such key; an empty text that was present is kept.
  auto text_or = [](const std::optional<std::string>& first, const std::string& fallback) {
    return first ? *first : fallback;
  };
  Json record = Json::object();
  // apply_execution_side_effects has already put execution_ts into the report, so on that path the
  // ledger and the execution state carry the same time.
  std::string ts = base::json_text_or(report, "execution_ts");
  if (ts.empty()) ts = base::json_text_or(report, "ts");
  if (ts.empty()) ts = effects_now_iso();
  record["ts"] = ts;
  record["signal_id"] = request.signal_id;
  record["decision_id"] = request.decision_id.empty() ? request.signal_id : request.decision_id;
  {
    // The intent id the report names takes precedence, and the request's own fills in when the
    // report has none.
    std::string intent = base::json_text_or(report, "intent_id");
    record["intent_id"] = intent.empty() ? request.intent_id : intent;
  }
  record["action"] = to_text(Action::open);
  record["side"] = request.side_word();
  record["status"] = base::json_upper_or(report, "status", "UNKNOWN");
  record["reason"] = base::json_text_or(report, "reason");
  record["symbol"] = request.symbol.empty() ? std::string("XAUUSD") : request.symbol;
  record["strategy_id"] = text_or(request.attributed_strategy_id, request.strategy_id);
  record["instance_id"] = text_or(request.attributed_instance_id, request.instance_id);
  record["selected_strategy_id"] = text_or(request.selected_strategy_id, request.strategy_id);
  record["selected_instance_id"] = text_or(request.selected_instance_id, request.instance_id);
  record["contributors"] = request.contributors;
  record["entry_style"] = request.entry_style;
  record["materialized_action"] = request.materialized_action_text;
  // Absent fields are written as null rather than left out, so a reader finds the same keys on
  // each line.
  for (const char* key : {"order_id", "deal_id", "retcode", "reconciliation_ok"}) {
    const Json* v = base::json_find(report, key);
    record[key] = v ? *v : Json(nullptr);
  }
  // Both names carry the request's volume, not the volume the report says was filled.
  record["volume"] = request.volume;
  record["volume_lots"] = request.volume;
  // Differs from `volume` when sizing changed the order: 0.5 requested and 0.2 sent are recorded
  // as 0.5 and 0.2. If the signal had no requested volume, both read 0.2.
  record["requested_volume_lots"] = request.requested_volume_lots.value_or(request.volume);
  record["configured_base_lots"] = request.configured_base_lots;
  record["rule_cap_lots"] = request.rule_cap_lots;
  record["rule_cap_reasons"] = request.rule_cap_reasons;
  record["position_tier"] = request.position_tier.empty() ? std::string("NORMAL") : request.position_tier;
  record["tier_target_lots"] = request.tier_target_lots;
  record["tier_reason_code"] = request.tier_reason_code;
  record["tier_reason_text"] = request.tier_reason_text;
  record["tier_recovery_needed"] = request.tier_recovery_needed;
  record["pnl"] = dispatch_number(base::json_find(report, "pnl"), 0.0);

  const auto path = instance_ledger_path(project_root);
  // The error code overload keeps a failed directory creation from throwing; the append that
  // follows then deals with the missing directory.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  core::append_kept_journal(path, base::dump_line(record) + "\n");
}

// Takes the report by value because it is extended on the way and finally moved into the outcome.
// The request must describe the order as sent, since its stop, target, side and volumes are what
// get booked.
DispatchOutcome apply_execution_side_effects(PipelineRunContext& ctx, const DispatchRequest& request, Json report,
                                            const DispatchServices& services) {
  // Checked before the first write, so a context without a state path leaves the guard, the
  // lifecycle and the ledger unchanged.
  if (!ctx.state_path) throw std::runtime_error("pipeline state_path is not initialized");
  if (!report.is_object()) report = Json::object();
  const routing::SignalAttribution& attribution = ctx.signal_attribution;

  // 2. The attribution, the report keeping its own signal id.
  attribution.write_into(report, "signal_id");

  // 3-4.
  const bool opens = request.opens();
  const auto status = report_status_field(report, "status");
  // A report whose status the vocabulary does not know releases nothing, as the order may still be
  // in flight.
  if (opens && status && releases_pending_side(*status)) _clear_pending_dispatch_side(ctx.project_root, request);

  DispatchOutcome outcome;
  outcome.status = status;
  // 5. A confirmed opening fill.
  if (status == ReportStatus::filled && opens) {
    const long long ticket = effects_confirmed_ticket(report, request);
    // Without a positive ticket there is no position to book: the outcome's figures stay 0 and the
    // guard is not touched. The execution state, the ledger and the blackboard still receive the
    // report.
    if (ticket > 0) {
      const double fill_price = execution_report_fill_price(report, request);
      const double volume = effects_filled_volume(report, request);
      const std::string symbol = request.symbol.empty() ? ctx.symbol : request.symbol;
      outcome.ticket = ticket;
      outcome.fill_price = fill_price;
      outcome.volume = volume;
      // The lifecycle, the pending entries and the guard each have their own try block, so a
      // failure in one leaves the others to run.
      try {
        positions::OpenFill fill;
        fill.ticket = ticket;
        fill.side = request.side_word();
        fill.volume = volume;
        fill.entry_price = fill_price;
        fill.sl = request.sl_price;
        fill.tp = request.tp_price;
        fill.symbol = symbol;
        fill.source = "pipeline";
        positions::sync_open_fill(attribution.to_json(), fill, ctx.project_root / "data");
      } catch (const std::exception& e) {
        // The lifecycle catches up from the trader state; the fill is still booked below.
        effects_warn("position lifecycle fill", e);
      }
      // The owner is the first id that is not blank: an attributed id of spaces with a selected id
      // "s2" gives "s2". If the request's strategy id is blank as well, the guard update is
      // skipped.
      std::string owner;
      for (const std::string* id : {&attribution.attributed_strategy_id, &attribution.selected_strategy_id}) {
        owner = base::trim(*id);
        if (!owner.empty()) break;
      }
      if (owner.empty()) owner = base::trim(request.strategy_id);
      try {
        // The fill serves the pending entries this instance waited under for
        // that side: they leave the registry (and the dashboard's soft limits)
        // now, not at their expiry, and cannot open a second position later.
        const std::string strategy = request.selected_strategy_id.value_or(request.strategy_id);
        // The fallback to the plain instance id happens when the key was absent; an empty selected
        // id is passed on as it is.
        const std::string instance = request.selected_instance_id.value_or(request.instance_id);
        _drop_pending_entries_served_by_fill(ctx.project_root, strategy, instance, request.side_word());
      } catch (const std::exception& e) {
        // The entries expire on their own; the fill is booked whatever.
        effects_warn("pending entries of the fill", e);
      }
      if (!owner.empty()) {
        try {
          effects_record_fill_in_guard(ctx.project_root, attribution, request, ticket, owner, volume, fill_price,
                                       symbol);
        } catch (const std::exception& e) {
          // The next cycle's guard refresh finds the position on the terminal.
          effects_warn("runtime open guard fill", e);
        }
      }
    }
  }

  // 6. The execution time, always as text.
  {
    // Settled before the report is handed out, so the execution state, the ledger and the
    // blackboard all see one time. The order is execution_ts, then ts, then the current time.
    std::string ts = base::json_text_or(report, "execution_ts");
    if (ts.empty()) ts = base::json_text_or(report, "ts");
    if (ts.empty()) ts = effects_now_iso();
    report["execution_ts"] = ts;
  }
  // 7-9.
  bridge::apply_execution_report(*ctx.state_path, ctx.signal_id, report);
  // Reports on anything but an opening order leave no ledger line, though their execution state is
  // updated above and the blackboard is told below.
  if (opens) _append_instance_execution_event(ctx.project_root, request, report);
  services.publish_dispatch_blackboard(ctx, report);
  // These are read before the move on the next lines takes the report's contents.
  outcome.reason = base::json_text_or(report, "reason");
  outcome.signal_id = base::json_text_or(report, "signal_id");
  outcome.report = std::move(report);
  return outcome;
}

// No report means nothing is booked and nothing is returned. Otherwise the request is rebuilt from
// ctx.signal, so adjustments count only if they were also written to that document.
std::optional<Json> _apply_execution_side_effects(PipelineRunContext& ctx, const std::optional<Json>& report,
                                                  const DispatchServices& services) {
  if (!report) return std::nullopt;
  if (!ctx.state_path) throw std::runtime_error("pipeline state_path is not initialized");
  return apply_execution_side_effects(ctx, DispatchRequest::read(ctx.signal), *report, services).report;
}

}  // namespace pelmora::pipeline
