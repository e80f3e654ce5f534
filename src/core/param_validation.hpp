#pragma once
// Judging a batch of parameter edits from the strategy settings page before
// anything is stored: each value against its definition, the batch against
// the cross-parameter rules, a risk summary, and whether the change may be
// applied while the engine trades. Nothing here raises for a bad value.
//
// A batch is a JSON object from dotted parameter key to the new value,
// holding only the keys the user submitted.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/param_schema.hpp"

namespace pelmora::core {

struct ParamCheck {
  bool ok = true;
  std::string reason = "ok";
};

ParamCheck validate_param_value(const ParamDef& def, const Json& value);

// Rule id -> [message] for every triggered rule, in rule order. A rule is
// tested only when the batch holds at least one of its inputs. An input the
// batch lacks is taken from `current` (an object of dotted key -> value in
// force) when given; a rule whose outcome depends on an input known to
// neither is skipped, as is one whose input cannot be read as a number or is
// null.
Json validate_cross_param_rules(const Json& updates, const Json& current = Json());

// Key -> [message] for each failing known key (in batch order; unknown keys
// are skipped), then the triggered rules as above. Empty when valid.
Json validate_params_batch(const Json& updates, const Json& current = Json());

// The values in force of every input of the cross-parameter rules (the
// effective-parameter lookup, so the schema default at the latest): the
// `current` a caller passes to the two functions above.
Json current_values_for_cross_rules();

// {"total_params", "low_risk", "medium_risk", "high_risk", "critical_risk",
//  "groups_touched" (sorted), "requires_paper_mode"}.
Json compute_params_summary(const Json& params);

// {"block": [...], "warn": [...]}, each list present only when non-empty.
Json runtime_safety_check(const Json& updates, bool engine_busy, bool has_positions);

}  // namespace pelmora::core
