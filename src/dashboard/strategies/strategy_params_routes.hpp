#pragma once
// The per-strategy parameter routes: a strategy's tunable parameters as one
// flat map of dotted keys, checked against the tunable-parameter schema,
// applied behind two gates (paper mode for critical keys and the runtime
// safety lock), versioned on every apply; clone, enable, disable and delete
// market rows; a row's version history; the comparison of two strategies;
// the risk budget of the runtime instances; and named parameter presets.
//
// A strategy's parameters live in three places: the baseline rules file
// (`config/strategy_rules_v3.json`, shared), the decision policy of the
// strategy market state (shared) and the `template` of the strategy's own
// market row. Every change of the market state runs inside the store's
// exclusive transaction; the rules file is changed only through the locked
// rule-file update, so a parameter apply and a decision-policy save never
// lose each other's keys.
//
// The runtime safety lock reads two live facts: the engine holds positions
// when the runtime open guard (else the position lifecycle) shows one open;
// it is busy when the pid file's process is alive and runs the daemon role.
//
// Presets are `presets/<id>.json` of the application folder; an id that is
// not a plain name, or whose file is not directly inside `presets/`, is
// answered as a missing preset and never read.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

// The request-body models.
std::vector<BodyField> strategy_params_batch_update_model();  // StrategyParamsBatchUpdate
std::vector<BodyField> strategy_clone_request_model();        // StrategyCloneRequest
std::vector<BodyField> strategy_toggle_request_model();       // StrategyToggleRequest
std::vector<BodyField> strategy_delete_request_model();       // StrategyDeleteRequest
std::vector<BodyField> strategy_preset_save_model();          // StrategyPresetSave

// The flat view of a value under a prefix (see the top of this file): a map
// of scalars and lists gives one key per entry; deeper maps recurse; a
// scalar or a list is the prefix itself.
void flatten_param_value(const Json& value, const std::string& prefix, Json& out);
// The flat view of a strategy: rules sections, then the policy, then
// `strategy.<key>` for each top-level template key.
Json _resolve_strategy_params(const std::string& strategy_id);
Json resolve_strategy_params_from(const Json& rules, const Json& state, const std::string& strategy_id);

// Writes `value` at the dotted path inside `base` (digit segments index
// lists, padded as needed; name segments create maps over anything else).
// A digit segment met on a value that is not a list leaves `base` unchanged.
void _apply_param_update(Json& base, const std::string& dotted_key, const Json& value);
// The write-back of flat keys into the rules and the market state.
void _apply_params_to_rules(Json& rules, Json& state, const Json& params, const std::string& strategy_id);

// The live inputs of the runtime safety lock.
struct EngineActivity {
  bool engine_busy = false;
  bool has_positions = false;
};
EngineActivity current_engine_activity();

Json get_params_schema();
Json get_strategy_params(const std::string& strategy_id);
Json validate_strategy_params(const Json& body);
Json apply_strategy_params(const Json& body);
Json clone_strategy(const Json& body);
Json toggle_strategy(const Json& body);
Json delete_strategy(const Json& body);
Json delete_pending_review_strategy(const Json& body);
Json get_strategy_version_history(const std::string& strategy_id);
Json compare_strategy_params(const std::string& strategy_id_a, const std::string& strategy_id_b);
Json get_risk_budget();
Json list_strategy_presets();
Json save_strategy_preset(const Json& body);
Json apply_strategy_preset(const std::string& preset_id, const std::string& target_strategy_id);

void mount_strategy_params_routes(Router& router);

}  // namespace pelmora::dashboard
