/*
 * Turns the tenant's runtime state map into typed fields and back without disturbing keys it does
 * not model. Reading walks the map once, notes each key's place in `key_order`, and moves the
 * value into its field or, when the form does not fit, into `extra`. The `record_` methods set
 * fields and then claim the key's place through `place_key`, which also drops a stale `extra`
 * value. Writing replays `key_order` and then appends whatever was set without a place.
 */
#include "pipeline/daemon/tenant_runtime_state.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "pipeline/stage_numbers.hpp"

namespace pelmora::pipeline {

namespace {

// Reading, placing and writing a key share one constant, so a field cannot be read under one name
// and written under another. `kStateDelayGate` is also looked up inside the controls map.
constexpr std::string_view kStatePending = "pending_auto_actions";
constexpr std::string_view kStateEmittedAt = "last_auto_actions_emitted_at";
constexpr std::string_view kStateControls = "incident_controls";
constexpr std::string_view kStateExecution = "last_auto_action_execution";
constexpr std::string_view kStateKillSwitch = "kill_switch";
constexpr std::string_view kStateDelayGate = "market_data_delay_gate_ms";
constexpr std::string_view kStateMarketState = "market_state";
constexpr std::string_view kStateDiagnostics = "selection_diagnostics";
constexpr std::string_view kStateSnapshotPath = "last_runtime_scheduler_snapshot_path";

// Static because `controls()` returns a reference, which has to outlive the call.
const Json& state_empty_map() {
  static const Json empty = Json::object();
  return empty;
}

// All or nothing: `["a", 3]` gives nullopt, while `[]` gives a list that is set but empty. The
// input is only copied from, so the caller can still move a refused value into `extra`.
std::optional<std::vector<std::string>> state_texts_of(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The record only when the map is exactly what `to_json` writes back.
std::optional<AutoActionExecution> state_execution_of(const Json& v) {
  // With exactly four members and the four known keys found below, there is no room for a fifth
  // key that the typed record would lose.
  if (!v.is_object() || v.size() != 4) return std::nullopt;
  const Json* at = base::json_find(v, "executed_at");
  if (!at || !at->is_string()) return std::nullopt;
  AutoActionExecution e;
  e.executed_at = at->get<std::string>();
  auto list = [&](std::string_view key, std::vector<std::string>& into) {
    const Json* l = base::json_find(v, key);
    if (!l) return false;
    auto texts = state_texts_of(*l);
    if (!texts) return false;
    into = std::move(*texts);
    return true;
  };
  if (!list("applied_steps", e.applied_steps) || !list("alerts", e.alerts) ||
      !list("unsupported_steps", e.unsupported_steps))
    return std::nullopt;
  if (e.to_json() != v) return std::nullopt;  // another key order
  return e;
}

// Moves a set field (or, failing that, the key's `extra` value) into `out`,
// unless `out` has the key already.
template <class Value>
void state_put(Json& out, std::string_view key, Value&& field, Json& extra) {
  // The first write of a key wins. `to_json` visits the fields a second time, and an optional
  // whose value was moved out still counts as set, so without this check the emptied value would
  // overwrite the good one.
  if (out.contains(key)) return;
  if (field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(*field)>, AutoActionExecution>)
      out[std::string(key)] = field->to_json();
    else
      out[std::string(key)] = std::forward<Value>(field).value();
    return;
  }
  // Reached for keys that have no field and for fields whose written value was refused on reading.
  auto it = extra.find(key);
  if (it != extra.end()) out[std::string(key)] = std::move(*it);
}

}  // namespace

// The key order here matters: `state_execution_of` compares a stored map against this output
// before accepting it as a record.
Json AutoActionExecution::to_json() const {
  return Json{{"executed_at", executed_at},
              {"applied_steps", applied_steps},
              {"alerts", alerts},
              {"unsupported_steps", unsupported_steps}};
}

TenantRuntimeState TenantRuntimeState::from_json(Json j) {
  TenantRuntimeState r;
  if (!j.is_object()) return r;
  r.key_order.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    Json& v = it.value();
    // Noted before the value is sorted, so keys that end up in `extra` keep their place too.
    r.key_order.push_back(key);
    bool taken = true;
    if (key == kStatePending) {
      r.pending_auto_actions = state_texts_of(v);
      taken = r.pending_auto_actions.has_value();
    } else if (key == kStateEmittedAt && v.is_string()) {
      // A value that is not a text fails the branch condition, falls to the last branch and is
      // kept in `extra`.
      r.last_auto_actions_emitted_at = std::move(v.get_ref<std::string&>());
    } else if (key == kStateControls && v.is_object()) {
      r.incident_controls = std::move(v);
    } else if (key == kStateExecution) {
      r.last_auto_action_execution = state_execution_of(v);
      taken = r.last_auto_action_execution.has_value();
    } else if (key == kStateKillSwitch) {
      // Taken in any form, null included; `kill_switch_on` interprets it on reading, and writing
      // returns it unchanged.
      r.kill_switch = std::move(v);
    } else if (key == kStateDelayGate) {
      r.market_data_delay_gate_ms = std::move(v);
    } else if (key == kStateMarketState) {
      r.market_state = std::move(v);
    } else if (key == kStateDiagnostics) {
      r.selection_diagnostics = std::move(v);
    } else if (key == kStateSnapshotPath && v.is_string()) {
      r.last_runtime_scheduler_snapshot_path = std::move(v.get_ref<std::string&>());
    } else {
      taken = false;
    }
    if (!taken) r.extra[key] = std::move(v);
  }
  return r;
}

// Works on a copy, because the rvalue overload empties the record it is called on.
Json TenantRuntimeState::to_json() const& {
  TenantRuntimeState copy = *this;
  return std::move(copy).to_json();
}

// Consumes the record: its values are moved into the result, so it must not be read afterwards.
Json TenantRuntimeState::to_json() && {
  Json out = Json::object();
  for (const auto& key : key_order) {
    if (key == kStatePending) state_put(out, key, std::move(pending_auto_actions), extra);
    else if (key == kStateEmittedAt) state_put(out, key, std::move(last_auto_actions_emitted_at), extra);
    else if (key == kStateControls) state_put(out, key, std::move(incident_controls), extra);
    else if (key == kStateExecution) state_put(out, key, std::move(last_auto_action_execution), extra);
    else if (key == kStateKillSwitch) state_put(out, key, std::move(kill_switch), extra);
    else if (key == kStateDelayGate) state_put(out, key, std::move(market_data_delay_gate_ms), extra);
    else if (key == kStateMarketState) state_put(out, key, std::move(market_state), extra);
    else if (key == kStateDiagnostics) state_put(out, key, std::move(selection_diagnostics), extra);
    else if (key == kStateSnapshotPath) state_put(out, key, std::move(last_runtime_scheduler_snapshot_path), extra);
    else state_put(out, key, std::optional<Json>(), extra);
  }
  // A field or key set without its place (assigned directly) goes last.
  state_put(out, kStatePending, std::move(pending_auto_actions), extra);
  state_put(out, kStateEmittedAt, std::move(last_auto_actions_emitted_at), extra);
  state_put(out, kStateControls, std::move(incident_controls), extra);
  state_put(out, kStateExecution, std::move(last_auto_action_execution), extra);
  state_put(out, kStateKillSwitch, std::move(kill_switch), extra);
  state_put(out, kStateDelayGate, std::move(market_data_delay_gate_ms), extra);
  state_put(out, kStateMarketState, std::move(market_state), extra);
  state_put(out, kStateDiagnostics, std::move(selection_diagnostics), extra);
  state_put(out, kStateSnapshotPath, std::move(last_runtime_scheduler_snapshot_path), extra);
  // Picks up `extra` keys that were assigned directly and so never entered `key_order`.
  for (auto it = extra.begin(); it != extra.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = std::move(it.value());
  return out;
}

// Absent, null, a list or a map reads as off. The number 2 is on, but the text "2" is off, since
// texts are matched against the four words only.
bool TenantRuntimeState::kill_switch_on() const {
  if (!kill_switch) return false;
  const Json& v = *kill_switch;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const std::string t = base::to_lower(base::trim(v.get<std::string>()));
    return t == "1" || t == "true" || t == "yes" || t == "on";
  }
  return false;
}

// The reference points into the record, so it must not be held across a call that replaces the
// controls, such as `record_consumption`.
const Json& TenantRuntimeState::controls() const { return incident_controls ? *incident_controls : state_empty_map(); }

Json TenantRuntimeState::pending_steps_as_written() const {
  if (pending_auto_actions) return Json(*pending_auto_actions);
  auto it = extra.find(kStatePending);
  return it != extra.end() ? *it : Json::array();
}

// Zero, negative and unusable values count as not set: controls with 0 and a state value of 500
// give 500, while controls with 250 give 250.
std::optional<double> TenantRuntimeState::delay_gate_ms() const {
  auto positive = [](const Json* v) -> std::optional<double> {
    std::optional<double> n = finite_number(v);
    if (!n || *n <= 0) return std::nullopt;
    return n;
  };
  if (auto v = positive(base::json_find(controls(), kStateDelayGate))) return v;
  if (market_data_delay_gate_ms) return positive(&*market_data_delay_gate_ms);
  return std::nullopt;
}

// A known key keeps its place and a new one goes last. The field must be set as well, because the
// `extra` value is erased here and the key would otherwise vanish from the output.
void TenantRuntimeState::place_key(std::string_view key) {
  if (std::find(key_order.begin(), key_order.end(), key) == key_order.end()) key_order.emplace_back(key);
  if (auto it = extra.find(key); it != extra.end()) extra.erase(it);
}

void TenantRuntimeState::record_consumption(Json controls, AutoActionExecution execution) {
  incident_controls = std::move(controls);
  place_key(kStateControls);
  // Set to an empty list rather than reset, so the key is written as `[]` instead of being left
  // out.
  pending_auto_actions.emplace();
  place_key(kStatePending);
  last_auto_action_execution = std::move(execution);
  place_key(kStateExecution);
}

// Replaces all three values whole, without merging, even when the given maps are empty.
void TenantRuntimeState::record_scheduler_keys(TenantSchedulerKeys keys) {
  market_state = std::move(keys.market_state);
  place_key(kStateMarketState);
  selection_diagnostics = std::move(keys.selection_diagnostics);
  place_key(kStateDiagnostics);
  last_runtime_scheduler_snapshot_path = std::move(keys.snapshot_path);
  place_key(kStateSnapshotPath);
}

// Replaces the pending list, so a caller that wants to keep steps not yet consumed must include
// them in `steps`.
void TenantRuntimeState::record_emission(std::vector<std::string> steps, std::string emitted_at) {
  pending_auto_actions = std::move(steps);
  place_key(kStatePending);
  last_auto_actions_emitted_at = std::move(emitted_at);
  place_key(kStateEmittedAt);
}

}  // namespace pelmora::pipeline
