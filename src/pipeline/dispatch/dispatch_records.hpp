#pragma once
// The two records of one dispatch: the request, what dispatch needs of the
// cycle's signal, read once from the signal document when dispatch starts;
// and the outcome, the execution report dispatch answers with.
//
// The signal document stays the cycle's edge form: the order file, the
// envelope and the pending-entry registry write it whole. A step that
// changes a field the request models (the volume plan's lots, the risk
// manager's stop and target, the attribution's ids, ...) changes it on both
// through the request's setters, so the document written is the one the
// request describes. Lists dispatch only passes on (contributors, the volume
// plan's cap reasons, the tier's recovery steps) stay JSON lists as the
// signal carried them.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/trading_types.hpp"
#include "routing/attribution_record.hpp"

namespace pelmora::pipeline {

// A price field as the signal carries it: present (the key is there), set
// (present and not null) and its value (0 when not a finite number).
struct DispatchPrice {
  bool present = false;
  bool set = false;
  double value = 0.0;
};

struct DispatchRequest {
  // Ids.
  std::string signal_id;    // text; "" when absent
  std::string decision_id;  // text; "" when absent
  std::string intent_id;    // text; "" when absent (set when the order's intent is made)
  std::optional<Action> action;
  // The side read as a word of the vocabulary (any case), and its text
  // trimmed and upper-cased ("" when blank).
  std::optional<Side> side;
  std::string side_text;
  std::string symbol;  // the signal's own symbol; "" when absent

  // Prices.
  DispatchPrice entry_price;
  DispatchPrice price;
  double sl_price = 0.0;
  double tp_price = 0.0;
  double ticket = 0.0;  // the signal's ticket; 0 when none

  // Volume. `volume` is the first present of volume_lots, volume, lots (what
  // the ledger books); `volume_lots` the field itself.
  double volume_lots = 0.0;
  double volume = 0.0;
  std::optional<double> requested_volume_lots;
  double configured_base_lots = 0.0;
  double rule_cap_lots = 0.0;
  Json rule_cap_reasons = Json::array();
  // The volume plan's inputs: the requested volume as the signal wrote it
  // (the first present of requested_volume_lots, volume_plan, volume_lots,
  // volume, lots; null when none), the regime it is planned in, the scale
  // factors (1 when absent, unreadable or 0) and the rendering instance.
  Json requested_volume;
  std::string plan_regime;
  double session_risk_scale = 1.0;
  double entry_size_scale = 1.0;
  double interpreter_position_multiplier = 1.0;
  std::string plan_instance_id;
  double instance_weight = 0.0;
  // Set when a step of the volume plan cut the size below the minimum lot:
  // the detail of the VOLUME_BELOW_MIN_LOT refusal (":<step>:<size> < <min>").
  std::optional<std::string> volume_refusal;

  // Strategies and instances. The texts are json_text of the field;
  // optional ones are absent when the signal has no such key.
  std::string strategy_id;
  std::string instance_id;
  std::optional<std::string> attributed_strategy_id;
  std::optional<std::string> attributed_instance_id;
  std::optional<std::string> selected_strategy_id;
  std::optional<std::string> selected_instance_id;
  std::string strategy_key;            // the dispatch strategy key (canonical)
  std::string fingerprint_strategy;    // `_selected_strategy`, else `strategy_id` (canonical)
  std::string same_side_strategy;      // the first of the owner ids (canonical)
  Json contributors = Json::array();
  std::string regime;            // trimmed
  std::string selection_regime;  // trimmed

  // Materialisation.
  std::string materialized_action;        // trimmed, upper-cased
  std::string materialized_action_text;   // as written (json_text); "" when absent
  Json materialized_action_value = "";    // the value as written; "" when absent
  std::string entry_style = "MARKET";     // trimmed, upper-cased
  std::string pending_entry_id;           // trimmed

  // The position tier as the signal carries it.
  std::string position_tier;
  double tier_target_lots = 0.0;
  std::string tier_reason_code;
  std::string tier_reason_text;
  Json tier_recovery_needed = Json::array();

  bool opens() const { return action == Action::open; }
  // The side word as records write it: the text, NONE when blank.
  std::string side_word() const { return side_text.empty() ? std::string(to_text(Side::none)) : side_text; }
  // The side when it is BUY or SELL.
  std::optional<Side> entry_side() const;

  // The one reader of the signal document (a value that is not a map reads
  // as an empty signal).
  static DispatchRequest read(const Json& signal);

  // The attribution record's ids, as attaching the attribution copied them
  // onto the signal (a key the record lacks leaves the field as it was).
  void take_attribution(const routing::SignalAttribution& attribution);

  // Setters that keep the signal document in step.
  void set_volume_lots(Json& signal, double lots);
  void set_hold(Json& signal);  // action HOLD, side NONE
  void set_materialized_action(Json& signal, const std::string& action);
  void set_intent_id(Json& signal, const std::string& id);
  void set_sl_price(Json& signal, double value);
  void set_tp_price(Json& signal, double value);
  void set_instance_weight(Json& signal, double weight);
};

// The deduplication fingerprint "OPEN_<SIDE>_<entry>_<strategy>".
std::string dispatch_fingerprint(const DispatchRequest& request);

// The outcome of one dispatch: the report's status (absent when it carries
// none the vocabulary knows), reason and signal id, the confirmed ticket, the
// fill price and the filled volume of a fill (0 otherwise), and the report
// itself as it was received and written: the envelope and the execution
// state write it whole, and the keys an order path adds (deal, retcode,
// latency, attribution, ...) ride along in it untouched.
struct DispatchOutcome {
  std::optional<ReportStatus> status;
  std::string reason;
  std::string signal_id;
  long long ticket = 0;
  double fill_price = 0.0;
  double volume = 0.0;
  Json report = Json::object();

  // The outcome of a report (status, reason and signal id read from it; no
  // fill figures).
  static DispatchOutcome of_report(Json report);
};

}  // namespace pelmora::pipeline
