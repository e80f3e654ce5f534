#pragma once
// How a deployed instance differs from its strategy's market template: per
// key, the market value, the instance's template snapshot (else the market
// value) and the effective value (the instance's override, else the
// snapshot value).
//
// {summary {overrideCount, changedKeys, snapshotDriftCount, isDirty},
//  entries [{key, marketDefault, instanceSnapshot, effectiveValue,
//            overrideValue, changedFromMarket, changedFromSnapshot,
//            hasOverride, snapshotDrift}],
//  marketDefault, instanceOverrides, templateSnapshot}
// An entry is listed for every key with an override, a change from the
// market value or a snapshot drift. Inputs that are not maps count as empty.

#include "base/json.hpp"

namespace pelmora::dashboard {

// `instance_row` supplies `template_snapshot` and `param_overrides`.
Json _build_template_diff(const Json& market_template, const Json& instance_row);

}  // namespace pelmora::dashboard
