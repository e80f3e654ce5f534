#pragma once
// The tenant's runtime state (`ops/runtime_state.json` of the tenant
// workspace) as the decision cycle holds it: the keys the cycle reads and
// writes are fields, every other key (an operator's, the promotion's, a
// plug-in's) rides along in `extra` untouched. The record keeps the file's
// key order: a key the file had stays in its place, a key the cycle adds is
// placed last, in the order the cycle set it, so the file is written back
// byte for byte as a map rewritten in place would be. A value not in its
// field's form (pending steps that are not all texts, controls that are not
// a map) stays in `extra` under its own key; a field the cycle sets
// afterwards takes the key's place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::pipeline {

// What the last consumption of pending auto-actions did.
struct AutoActionExecution {
  std::string executed_at;  // ISO 8601 UTC
  std::vector<std::string> applied_steps;
  std::vector<std::string> alerts;
  std::vector<std::string> unsupported_steps;

  Json to_json() const;
};

// What the scheduler snapshot mirrors into the tenant runtime state.
struct TenantSchedulerKeys {
  Json market_state = Json::object();
  Json selection_diagnostics = Json::object();
  std::string snapshot_path;  // `last_runtime_scheduler_snapshot_path`
};

struct TenantRuntimeState {
  std::optional<std::vector<std::string>> pending_auto_actions;  // step texts as written
  std::optional<std::string> last_auto_actions_emitted_at;
  std::optional<Json> incident_controls;  // a map: the controls the steps set, and any an operator added
  std::optional<AutoActionExecution> last_auto_action_execution;
  std::optional<Json> kill_switch;                // as the control API or an operator wrote it
  std::optional<Json> market_data_delay_gate_ms;  // as an operator wrote it
  std::optional<Json> market_state;
  std::optional<Json> selection_diagnostics;
  std::optional<std::string> last_runtime_scheduler_snapshot_path;
  Json extra = Json::object();         // keys not modelled, and values not in their field's form
  std::vector<std::string> key_order;  // every key in its written place

  // A value that is not a map reads as an empty record.
  static TenantRuntimeState from_json(Json j);
  Json to_json() const&;
  Json to_json() &&;

  bool empty() const { return key_order.empty(); }

  // True when the kill switch reads on: true, a non-zero number, or one of
  // the texts "1", "true", "yes", "on" (any case, trimmed).
  bool kill_switch_on() const;
  // The incident controls map; an empty map when absent or not a map.
  const Json& controls() const;
  // The pending steps as written (any form); an empty list when absent.
  Json pending_steps_as_written() const;
  // The delay gate of the market data: the controls' positive
  // `market_data_delay_gate_ms`, else the state's own; absent when neither.
  std::optional<double> delay_gate_ms() const;

  // What the consumption of pending steps writes: the controls, an empty
  // pending list and the record of what it did, in that order.
  void record_consumption(Json controls, AutoActionExecution execution);
  // What the scheduler snapshot writes: its three keys, in that order.
  void record_scheduler_keys(TenantSchedulerKeys keys);
  // What an outcome emission writes: the pending steps and their time.
  void record_emission(std::vector<std::string> steps, std::string emitted_at);

 private:
  void place_key(std::string_view key);
};

}  // namespace pelmora::pipeline
