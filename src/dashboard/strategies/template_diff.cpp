/*
 * Compares a market template, an instance's snapshot and its overrides key by key. It gathers the
 * union of their keys, resolves each key through the fallback chain, and counts and lists the
 * differences, then returns them together with the three maps.
 */
#include "dashboard/strategies/template_diff.hpp"

#include <set>
#include <string>

#include "base/text.hpp"

namespace pelmora::dashboard {

namespace {

Json diff_map(const Json& v) { return v.is_object() ? v : Json::object(); }

}  // namespace

Json _build_template_diff(const Json& market_template, const Json& instance_row) {
  const Json market = diff_map(market_template);
  const Json snapshot = base::json_map_at(instance_row, "template_snapshot");
  const Json overrides = base::json_map_at(instance_row, "param_overrides");

  // The set lists each key once and in sorted order, which also fixes the order of the entries.
  std::set<std::string> keys;
  for (const Json* m : {&market, &snapshot, &overrides})
    for (const auto& [k, v] : m->items())
      if (!base::trim(k).empty()) keys.insert(k);

  long long override_count = 0, changed = 0, drift_count = 0;
  Json entries = Json::array();
  for (const std::string& key : keys) {
    const Json* m = base::json_find(market, key);
    // A key the market lacks reads as null, so a non-null snapshot value for it counts as drift.
    const Json market_value = m ? *m : Json();
    const Json* s = base::json_find(snapshot, key);
    const Json snapshot_value = s ? *s : market_value;
    const Json* o = base::json_find(overrides, key);
    const Json effective = o ? *o : snapshot_value;
    const bool changed_from_market = effective != market_value;
    const bool drift = snapshot_value != market_value;
    // An override counts even when it changes nothing, and its entry alone makes the instance
    // dirty.
    if (o) ++override_count;
    if (changed_from_market) ++changed;
    if (drift) ++drift_count;
    if (!o && !changed_from_market && !drift) continue;
    // With market 2, snapshot 1.8 and override 2, the entry shows drift and a change from the
    // snapshot, but none from the market.
    entries.push_back(Json{{"key", key},
                           {"marketDefault", market_value},
                           {"instanceSnapshot", snapshot_value},
                           {"effectiveValue", effective},
                           {"overrideValue", o ? *o : Json()},
                           {"changedFromMarket", changed_from_market},
                           {"changedFromSnapshot", effective != snapshot_value},
                           {"hasOverride", o != nullptr},
                           {"snapshotDrift", drift}});
  }
  const bool dirty = !entries.empty();
  return Json{{"summary",
               {{"overrideCount", override_count},
                {"changedKeys", changed},
                {"snapshotDriftCount", drift_count},
                {"isDirty", dirty}}},
              {"entries", std::move(entries)},
              {"marketDefault", market},
              {"instanceOverrides", overrides},
              {"templateSnapshot", snapshot}};
}

}  // namespace pelmora::dashboard
