/*
 * Turns lists of strategy ids into ordered candidate lists without repeats, and rank weights into
 * shares of a whole. Ids are brought to their canonical form before they are compared, so two
 * spellings of one strategy count as one. Merging, ranking and widening share a helper that keeps
 * the first occurrence; the running fallback has a loop of its own because it also drops blank
 * ids. Which strategy suits which family or regime is asked of the strategy contracts. No state is
 * kept between calls, so they can be made in any order.
 */
#include "routing/route_candidates.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.hpp"
#include "routing/decision_policy.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::routing {

namespace {

StrategyIds candidates_canonical_unique(const StrategyIds& ids) {
  StrategyIds out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    std::string c = strategy::canonical_strategy_id(id);
    // The set takes a copy, which leaves `c` free to be moved into the result.
    if (seen.insert(c).second) out.push_back(std::move(c));
  }
  return out;
}

bool candidates_contains(const StrategyIds& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<std::string> candidates_family_order(std::string_view family, std::string_view regime) {
  const std::string f = base::to_lower(base::trim(family));
  // A TRANSITION regime is tested first and overrides the family: "trend" in transition gives
  // uncertain, range, trend, not just trend. An unknown family gives an empty order, and the
  // fallback then finds no candidates.
  if (base::to_upper(base::trim(regime)) == "TRANSITION" || f == "uncertain") return {"uncertain", "range", "trend"};
  if (f == "trend") return {"trend"};
  if (f == "range" || f == "range_loosening") return {"range"};
  return {};
}

}  // namespace

StrategyIds route_id_list(const Json& values) {
  StrategyIds out;
  if (!values.is_array()) return out;
  for (const Json& v : values)
    if (!v.is_null()) out.push_back(base::json_text(v));
  return out;
}

std::vector<double> _resolve_rank_weights(const Json& rank_weights, int count) {
  if (count <= 0) return {};
  std::vector<double> weights(static_cast<std::size_t>(count), 0.0);
  if (rank_weights.is_array()) {
    // Negative weights become 0 before the sum, so they cannot shrink the total that the others
    // are divided by.
    for (std::size_t i = 0; i < weights.size() && i < rank_weights.size(); ++i)
      weights[i] = std::max(0.0, _safe_float(rank_weights[i], 0.0));
  }
  double total = 0.0;
  for (double w : weights) total += w;
  // Weights 3 and 1 for a count of 3 give 0.75, 0.25 and 0. With nothing positive each gets
  // 0.3333, so the equal shares may add up to slightly less than 1.
  if (total <= 0.0) return std::vector<double>(weights.size(), base::round_half_even(1.0 / count, 4));
  for (double& w : weights) w = base::round_half_even(w / total, 6);
  return weights;
}

StrategyIds _merge_route_candidate_ids(const StrategyIds& configured_candidate_ids, const StrategyIds& running_ids) {
  StrategyIds all = configured_candidate_ids;
  all.insert(all.end(), running_ids.begin(), running_ids.end());
  return candidates_canonical_unique(all);
}

StrategyIds _rank_route_candidate_ids(const StrategyIds& candidate_ids, std::string_view route_family,
                                      const Json& candidate_fit_map, const StrategyIds& configured_candidates) {
  const std::string family = base::to_lower(base::trim(route_family));
  std::map<std::string, int> configured_pos;
  for (std::size_t i = 0; i < configured_candidates.size(); ++i)
    configured_pos[strategy::canonical_strategy_id(configured_candidates[i])] = static_cast<int>(i);

  struct Key {
    double fit, alignment;
    int priority, position;
    std::string id;
  };
  std::vector<Key> keys;
  for (const std::string& id : candidates_canonical_unique(candidate_ids)) {
    double fit = 0.0;
    if (candidate_fit_map.is_object()) {
      // The lookup uses the canonical id, so a fit row stored under another spelling is not found
      // and the fit stays 0.
      const Json* row = base::json_find(candidate_fit_map, id);
      if (row && row->is_object())
        if (const Json* f = base::json_find(*row, "fit_score")) fit = _safe_float(*f, 0.0);
    }
    const int priority = family == "uncertain" ? 0 : strategy::strategy_type_priority_for_route(id, family);
    auto pos = configured_pos.find(id);
    keys.push_back(Key{fit, strategy::strategy_route_family_alignment(id, family), priority,
                       pos == configured_pos.end() ? 10000 : pos->second, id});
  }
  // The ids are unique by now, so the last comparison settles any tie and the result does not
  // depend on how the sort treats equal keys.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.fit != b.fit) return a.fit > b.fit;
    if (a.alignment != b.alignment) return a.alignment > b.alignment;
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.position != b.position) return a.position < b.position;
    return a.id < b.id;
  });
  StrategyIds out;
  for (Key& k : keys) out.push_back(std::move(k.id));
  return out;
}

StrategyIds _expand_uncertain_route_candidates(const Json& router, const StrategyIds& base_candidates,
                                               const StrategyIds& running_ids) {
  const StrategyIds running = candidates_canonical_unique(running_ids);
  auto runs = [&](const std::string& id) { return running.empty() || candidates_contains(running, id); };
  StrategyIds out;
  for (const std::string& id : candidates_canonical_unique(base_candidates))
    if (runs(id)) out.push_back(id);
  for (const char* name : {"trend", "range"}) {
    const Json* family = router.is_object() ? base::json_find(router, name) : nullptr;
    if (!family || !family->is_object()) continue;
    StrategyIds picks;
    if (const Json* p = base::json_find(*family, "primary_strategy_id"); p && !base::json_blank(p))
      picks.push_back(base::json_text(*p));
    const StrategyIds supports = route_id_list(family->value("support_strategy_ids", Json::array()));
    // The limit of two counts the raw entries, before blank and repeated ones are dropped below:
    // supports "", "a", "b" add just "a".
    for (std::size_t i = 0; i < supports.size() && i < 2; ++i) picks.push_back(supports[i]);
    for (const std::string& raw : picks) {
      if (base::trim(raw).empty()) continue;
      const std::string id = strategy::canonical_strategy_id(raw);
      if (runs(id) && !candidates_contains(out, id)) out.push_back(id);
    }
  }
  return out;
}

RunningFallback _resolve_running_strategy_fallback(const StrategyIds& running_ids, std::string_view route_family,
                                                   std::string_view regime, double regime_confidence,
                                                   std::string_view session_mode) {
  StrategyIds available;
  for (const std::string& raw : running_ids) {
    if (base::trim(raw).empty()) continue;
    const std::string id = strategy::canonical_strategy_id(raw);
    if (!candidates_contains(available, id)) available.push_back(id);
  }
  RunningFallback result;
  if (available.empty()) return result;
  const std::string family = base::to_lower(base::trim(route_family));
  StrategyIds compatible;
  for (const std::string& id : available)
    if (strategy::is_strategy_regime_compatible(id, regime, regime_confidence, session_mode, family).ok)
      compatible.push_back(id);
  const std::vector<std::string> order = candidates_family_order(family, regime);
  // First pass: only regime-compatible strategies count, and the first family with a match ends
  // the search. A compatible match in a later family is therefore preferred to an incompatible one
  // in an earlier family.
  for (const std::string& f : order) {
    StrategyIds hits;
    for (const std::string& id : compatible)
      if (_strategy_id_matches_route_family(id, f)) hits.push_back(id);
    if (!hits.empty()) return RunningFallback{hits, hits};
  }
  // Reached when no family in the order had a compatible match. The first family that suits a
  // running strategy at all then supplies the candidates, so the caller still gets ids although
  // the regime check turned them down.
  for (const std::string& f : order) {
    StrategyIds hits;
    for (const std::string& id : available)
      if (_strategy_id_matches_route_family(id, f)) hits.push_back(id);
    if (hits.empty()) continue;
    result.candidates = hits;
    for (const std::string& id : hits)
      if (candidates_contains(compatible, id)) result.compatible.push_back(id);
    return result;
  }
  return result;
}

bool _strategy_id_matches_route_family(std::string_view strategy_id, std::string_view route_family) {
  return strategy::is_strategy_route_family_compatible(strategy_id, route_family).ok;
}

}  // namespace pelmora::routing
