/*
 * Splits an exposure budget over a list of strategies and reports every cap it applied. Each
 * strategy's weight is a product of factors read from its own record, the regime profile and the
 * performance map, and is then limited by itself. Only after the loop, once the sum is known, are
 * all allocations scaled down together if that sum is above the total cap. The function keeps no
 * state between calls, and a field that is present but not numeric ends the whole call with an
 * exception.
 */
#include "risk/capital_allocator.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "base/text.hpp"

namespace pelmora::risk {

namespace {

// A field as a number; absent for a missing or null value; throws for a
// value that does not convert.
std::optional<double> allocator_number(const Json& obj, std::string_view key) {
  const Json* v = base::json_find_set(obj, key);
  if (!v) return std::nullopt;
  auto n = base::json_to_number(*v);
  if (!n || !std::isfinite(*n))
    throw AllocationValueError("allocate: " + std::string(key) + " is not a number: " + base::json_text(*v));
  return n;
}

double allocator_round(double x) { return base::round_half_even(x, 4); }

}  // namespace

Json allocate(const Json& strategies, const Json& regime_profile, const Json& performance, double total_capital,
              double max_total_exposure) {
  if (!strategies.is_array() || strategies.empty())
    return Json{{"allocations", Json::object()},
                {"total_exposure", 0.0},
                {"capped", Json::array()},
                {"meta", {{"reason", "no_strategies"}}}};
  // Stands in for records that are not objects. It is static so that the references bound to it
  // below stay valid and nothing is copied.
  static const Json kNone = Json::object();
  const Json& profile = regime_profile.is_object() ? regime_profile : kNone;
  const Json& perf_all = performance.is_object() ? performance : kNone;

  Json allocations = Json::object();
  Json capped = Json::array();
  double total = 0.0;
  for (const auto& s : strategies) {
    const Json& strat = s.is_object() ? s : kNone;
    std::string id = base::json_text_or(strat, "strategy_id", "unknown");
    std::string style = base::json_text_or(strat, "strategy_type", "hybrid");
    double base_weight = allocator_number(strat, "base_weight").value_or(0.0);
    // A zero reads like a missing field here and for the regime share, Sharpe and win rate below,
    // so a strategy cannot be switched off by a base weight of 0.
    if (base_weight == 0.0) base_weight = kDefaultBaseWeight;
    double regime_weight = allocator_number(profile, style).value_or(0.0);
    if (regime_weight == 0.0) regime_weight = 0.1;
    double weight = base_weight * regime_weight;

    const Json* pe = base::json_find(perf_all, id);
    const Json& perf = pe && pe->is_object() ? *pe : kNone;
    double sharpe = allocator_number(perf, "sharpe_20d").value_or(0.0);
    if (sharpe == 0.0) sharpe = 1.0;
    // A Sharpe of 1.5 is neutral; the default of 1.0 gives 0.67, and a negative one stops at 0.2,
    // so the factor never turns the weight's sign.
    const double sharpe_mult = std::clamp(sharpe / 1.5, 0.2, 2.0);
    double win_rate = allocator_number(perf, "win_rate_20d").value_or(0.0);
    if (win_rate == 0.0) win_rate = 0.5;
    const double win_mult = std::clamp(win_rate / 0.5, 0.3, 1.5);
    weight *= sharpe_mult * win_mult;
    // The sign of the correlation does not matter: 0.5 and -0.5 both give a factor of 0.85.
    weight *= 1.0 - std::fabs(allocator_number(perf, "avg_correlation").value_or(0.0)) * 0.3;

    // With no profile and no performance, 0.02 x 0.1 x 0.67 is about 0.0013, which is under the
    // floor and becomes 0.
    if (weight > kMaxAllocation) {
      capped.push_back(id + ":" + base::format_fixed(weight, 4) + ">" + base::format_fixed(kMaxAllocation, 2));
      weight = kMaxAllocation;
    } else if (weight > 0.0 && weight < kMinAllocation) {
      capped.push_back(id + ":" + base::format_fixed(weight, 4) + "<" + base::format_fixed(kMinAllocation, 3) +
                       "\u2192" + "0");
      weight = 0.0;
    }
    allocations[id] = allocator_round(weight);
    total += weight;
  }
  if (total > max_total_exposure) {
    // Two strategies at 0.06 sum to 0.12; against a cap of 0.1 the scale is 0.83 and each ends at
    // 0.05. The floor is not applied again after this.
    const double scale = max_total_exposure / total;
    for (auto& [id, value] : allocations.items()) value = allocator_round(value.get<double>() * scale);
    total = max_total_exposure;
    capped.push_back("total_exposure_scaled:" + base::format_fixed(scale, 2));
  }
  // Counted on the final rounded values, so strategies cut to 0 are in input_count but not in
  // output_count.
  long long positive = 0;
  for (const auto& v : allocations) positive += v.get<double>() > 0.0 ? 1 : 0;
  return Json{{"allocations", allocations},
              {"total_exposure", allocator_round(total)},
              {"capped", capped},
              {"meta",
               {{"input_count", static_cast<long long>(strategies.size())},
                {"output_count", positive},
                {"regime_profile", regime_profile},
                {"total_capital", total_capital}}}};
}

}  // namespace pelmora::risk
