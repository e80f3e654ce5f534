/*
 * Turns the cycle's signal document into a typed request, keeps the two in step while dispatch
 * adjusts them, and wraps the final report as an outcome. The request is read first; the
 * attribution's ids are then laid over it, and later changes go through setters that write the
 * document and the matching fields together. Helpers settle what a missing, null or unreadable
 * value becomes, so later stages work on plain numbers and texts. The deduplication fingerprint is
 * derived from the request alone.
 */
#include "pipeline/dispatch/dispatch_records.hpp"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "base/text.hpp"
#include "pipeline/dispatch/execution_side_effects.hpp"
#include "pipeline/stage_numbers.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::pipeline {

namespace {

// Keeps three cases apart: no key, a key holding null, and a key with a value. The fingerprint
// asks for `set`, while the fill price fallback asks for `present`, so folding the two flags into
// one would change one of them.
DispatchPrice request_price(const Json& signal, const char* key) {
  DispatchPrice p;
  const Json* v = base::json_find(signal, key);
  p.present = v != nullptr;
  p.set = v != nullptr && !v->is_null();
  p.value = dispatch_number(v);
  return p;
}

// The value of the first key present (null when none).
Json request_first_present(const Json& signal, std::initializer_list<const char*> keys) {
  // Presence decides, not usability: a null under the first key still ends the search, and later
  // keys are not consulted.
  for (const char* key : keys)
    if (const Json* v = base::json_find(signal, key)) return *v;
  return nullptr;
}

// A scale factor: absent, empty, unreadable or 0 reads 1.
double request_factor(const Json& signal, const char* key) {
  // Factors are meant for multiplying, so a value that cannot be used has to become 1 rather than
  // the 0 that dispatch_number would give. A negative number passes through unchanged.
  const Json* v = base::json_find(signal, key);
  if (v == nullptr) return 1.0;
  auto n = base::json_to_number(*v, false);
  if (!n || !std::isfinite(*n) || *n == 0.0) return 1.0;
  return *n;
}

// Anything but an array becomes an empty list, so the ledger's list fields keep one type whatever
// the signal carried.
Json request_list(const Json* v) { return v && v->is_array() ? *v : Json::array(); }

// An absent key stays distinguishable from an empty text. The ledger falls back to the plain
// strategy and instance ids on the former and writes the latter as it is.
std::optional<std::string> request_text_if_present(const Json* v) {
  if (v == nullptr) return std::nullopt;
  return base::json_text(*v);
}

}  // namespace

// Gives nothing for NONE as well as for an unreadable side, so a caller needs one test before it
// touches the side's marks.
std::optional<Side> DispatchRequest::entry_side() const {
  if (side && is_entry_side(*side)) return side;
  return std::nullopt;
}

DispatchRequest DispatchRequest::read(const Json& in) {
  static const Json no_signal = Json::object();
  const Json& signal = in.is_object() ? in : no_signal;
  DispatchRequest r;
  r.signal_id = base::json_text_or(signal, "signal_id");
  r.decision_id = base::json_text_or(signal, "decision_id");
  r.intent_id = base::json_text_or(signal, "intent_id");
  r.action = action_field(signal, "action");
  r.side = side_field(signal, "side");
  // Read separately from `side`, because a word outside the vocabulary leaves `side` empty but
  // must still show in the fingerprint and the ledger.
  r.side_text = base::json_upper_or(signal, "side");
  r.symbol = base::json_text_or(signal, "symbol");

  r.entry_price = request_price(signal, "entry_price");
  r.price = request_price(signal, "price");
  r.sl_price = dispatch_number(base::json_find(signal, "sl_price"));
  r.tp_price = dispatch_number(base::json_find(signal, "tp_price"));
  r.ticket = dispatch_number(base::json_find(signal, "ticket"));

  r.volume_lots = dispatch_number(base::json_find(signal, "volume_lots"));
  {
    // With volume_lots absent, volume 0.3 and lots 0.5 this reads 0.3. No key at all gives a null,
    // which reads 0.
    const Json v = request_first_present(signal, {"volume_lots", "volume", "lots"});
    r.volume = dispatch_number(&v);
  }
  // Left unset when the key is absent, which lets the ledger write the booked volume instead. A
  // present but unreadable value reads 0 and blocks that fallback.
  if (const Json* v = base::json_find(signal, "requested_volume_lots")) r.requested_volume_lots = dispatch_number(v);
  r.configured_base_lots = dispatch_number(base::json_find(signal, "configured_base_lots"));
  r.rule_cap_lots = dispatch_number(base::json_find(signal, "rule_cap_lots"));
  r.rule_cap_reasons = request_list(base::json_find(signal, "rule_cap_reasons"));
  r.requested_volume =
      request_first_present(signal, {"requested_volume_lots", "volume_plan", "volume_lots", "volume", "lots"});
  // An existing `regime` key wins even when its text is blank; selection_regime counts when the
  // key is missing.
  if (const Json* v = base::json_find(signal, "regime"))
    r.plan_regime = base::json_text(*v);
  else if (const Json* s = base::json_find(signal, "selection_regime"))
    r.plan_regime = base::json_text(*s);
  r.session_risk_scale = request_factor(signal, "_session_risk_scale");
  r.entry_size_scale = request_factor(signal, "entry_size_scale");
  r.interpreter_position_multiplier = request_factor(signal, "interpreter_position_multiplier");
  // The same presence rule applies here: a blank `_instance_id` is not replaced by instance_id.
  if (const Json* v = base::json_find(signal, "_instance_id"))
    r.plan_instance_id = base::trim(base::json_text(*v));
  else
    r.plan_instance_id = base::trim(base::json_text_or(signal, "instance_id"));
  r.instance_weight = dispatch_number(base::json_find(signal, "instance_weight"));

  r.strategy_id = base::json_text_or(signal, "strategy_id");
  r.instance_id = base::json_text_or(signal, "instance_id");
  r.attributed_strategy_id = request_text_if_present(base::json_find(signal, "attributed_strategy_id"));
  r.attributed_instance_id = request_text_if_present(base::json_find(signal, "attributed_instance_id"));
  r.selected_strategy_id = request_text_if_present(base::json_find(signal, "selected_strategy_id"));
  r.selected_instance_id = request_text_if_present(base::json_find(signal, "selected_instance_id"));
  r.strategy_key = dispatch_strategy_key(signal);
  // The order is the reverse of dispatch_strategy_key, which looks at strategy_id first. A signal
  // carrying both keys with different strategies therefore gets a fingerprint and a strategy key
  // that differ.
  if (const Json* s = base::json_find(signal, "_selected_strategy"))
    r.fingerprint_strategy = strategy::canonical_strategy_id(*s);
  else if (const Json* s2 = base::json_find(signal, "strategy_id"))
    r.fingerprint_strategy = strategy::canonical_strategy_id(*s2);
  else
    r.fingerprint_strategy = strategy::canonical_strategy_id("");
  // This default stands when none of the four keys below exists; otherwise the first one present
  // replaces it.
  r.same_side_strategy = strategy::canonical_strategy_id("");
  for (const char* key : {"entry_owner_strategy_id", "attributed_strategy_id", "strategy_id", "_selected_strategy"})
    if (const Json* v = base::json_find(signal, key)) {
      r.same_side_strategy = strategy::canonical_strategy_id(*v);
      break;
    }
  r.contributors = request_list(base::json_find(signal, "contributors"));
  r.regime = base::trim(base::json_text_or(signal, "regime"));
  r.selection_regime = base::trim(base::json_text_or(signal, "selection_regime"));

  r.materialized_action = base::json_upper_or(signal, "materialized_action");
  r.materialized_action_text = base::json_text_or(signal, "materialized_action");
  // Guarded so that an absent key keeps the field's default empty text instead of turning it into
  // null.
  if (const Json* v = base::json_find(signal, "materialized_action")) r.materialized_action_value = *v;
  r.entry_style = base::json_upper_or(signal, "entry_style", "MARKET");
  r.pending_entry_id = base::trim(base::json_text_or(signal, "pending_entry_id"));

  r.position_tier = base::json_text_or(signal, "position_tier");
  r.tier_target_lots = dispatch_number(base::json_find(signal, "tier_target_lots"));
  r.tier_reason_code = base::json_text_or(signal, "tier_reason_code");
  r.tier_reason_text = base::json_text_or(signal, "tier_reason_text");
  r.tier_recovery_needed = request_list(base::json_find(signal, "tier_recovery_needed"));
  return r;
}

// Changes the request and not the signal document, so the caller has to have attached the
// attribution to the document itself. The canonical keys computed by read() (strategy_key,
// fingerprint_strategy, same_side_strategy) are not recomputed here.
void DispatchRequest::take_attribution(const routing::SignalAttribution& attribution) {
  // The field when the record has the key; a value not in the field's form
  // (kept in the record's `extra`) as its text.
  auto text = [&](std::string_view key, const std::string& field, auto apply) {
    if (!attribution.has(key)) return;
    auto other = attribution.extra.find(key);
    apply(other != attribution.extra.end() ? base::json_text(*other) : field);
  };
  text("instance_id", attribution.instance_id, [&](std::string t) { instance_id = std::move(t); });
  text("attributed_instance_id", attribution.attributed_instance_id,
       [&](std::string t) { attributed_instance_id = std::move(t); });
  text("attributed_strategy_id", attribution.attributed_strategy_id,
       [&](std::string t) { attributed_strategy_id = std::move(t); });
  text("selected_instance_id", attribution.selected_instance_id,
       [&](std::string t) { selected_instance_id = std::move(t); });
  text("selected_strategy_id", attribution.selected_strategy_id,
       [&](std::string t) { selected_strategy_id = std::move(t); });
  text("decision_id", attribution.decision_id, [&](std::string t) { decision_id = std::move(t); });
  text("selection_regime", attribution.selection_regime, [&](std::string t) { selection_regime = base::trim(t); });
  if (attribution.has("contributors")) contributors = request_list(&attribution.contributors);
}

// `volume` moves too because volume_lots is the first key it is read from. The requested figures
// stay: a request for 0.5 lots cut to 0.2 keeps 0.5 in requested_volume_lots if the signal had
// that key.
void DispatchRequest::set_volume_lots(Json& signal, double lots) {
  signal["volume_lots"] = lots;
  volume_lots = lots;
  volume = lots;
}

// Afterwards opens() is false and entry_side() is empty, so the side effects book no fill, release
// no mark and write no ledger line.
void DispatchRequest::set_hold(Json& signal) {
  signal["action"] = to_text(Action::hold);
  signal["side"] = to_text(Side::none);
  action = Action::hold;
  side = Side::none;
  side_text = to_text(Side::none);
}

// Refreshes the three forms read() made of this field. For " open " the normalised form is "OPEN",
// while the text and the value keep the spaces.
void DispatchRequest::set_materialized_action(Json& signal, const std::string& value) {
  signal["materialized_action"] = value;
  materialized_action = base::to_upper(base::trim(value));
  materialized_action_text = value;
  materialized_action_value = value;
}

void DispatchRequest::set_intent_id(Json& signal, const std::string& id) {
  signal["intent_id"] = id;
  intent_id = id;
}

// The fill is later booked with the request's stop, while the order file is written from the
// document, so an adjusted stop has to reach both.
void DispatchRequest::set_sl_price(Json& signal, double value) {
  signal["sl_price"] = value;
  sl_price = value;
}

void DispatchRequest::set_tp_price(Json& signal, double value) {
  signal["tp_price"] = value;
  tp_price = value;
}

void DispatchRequest::set_instance_weight(Json& signal, double weight) {
  signal["instance_weight"] = weight;
  instance_weight = weight;
}

// Rounding to two decimals makes near-equal prices share a fingerprint: 2400.118 and 2400.121 both
// give 2400.12. An entry_price of null falls through to `price`, and with neither set the price
// part is that of 0.
std::string dispatch_fingerprint(const DispatchRequest& request) {
  const DispatchPrice& p = request.entry_price.set ? request.entry_price : request.price;
  const double price = base::round_half_even(p.set ? p.value : 0.0, 2);
  return std::string(to_text(Action::open)) + "_" + request.side_text + "_" + base::shortest_repr(price) + "_" +
         request.fingerprint_strategy;
}

// The fields are read before the report is moved, since the move may leave it empty. Ticket, fill
// price and volume stay 0 here; booking a confirmed fill sets them elsewhere.
DispatchOutcome DispatchOutcome::of_report(Json report) {
  DispatchOutcome o;
  o.status = report_status_field(report, "status");
  o.reason = base::json_text_or(report, "reason");
  o.signal_id = base::json_text_or(report, "signal_id");
  o.report = std::move(report);
  return o;
}

}  // namespace pelmora::pipeline
