/*
 * Chooses a fixed lot for a strategy from its past win rate and the number of trades behind it.
 * The lookup asks the installed tracker source first, then the learning store for the regime, then
 * the store over all regimes, and stops at the first usable answer. That answer goes through one
 * tier table, which both the lot function and the display function use, so they agree when given
 * the same inputs and base lot. The installed source is the only shared state, and a mutex guards
 * it.
 */
#include "risk/edge_sizer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "core/learning_store.hpp"

namespace pelmora::risk {

namespace {

std::mutex g_edge_mu;
EdgeTrackerSource g_edge_source;

std::vector<EdgeTrackerView> edge_trackers() {
  // The source is copied under the lock and called after the lock is released, so a slow source
  // does not block an installation and one that installs another source does not deadlock.
  EdgeTrackerSource source;
  {
    std::lock_guard lk(g_edge_mu);
    source = g_edge_source;
  }
  if (!source) return {};
  try {
    return source();
  } catch (const std::exception& e) {
    // Documented: a failing hub falls through to the learning store.
    base::log_warning_once(std::string("[edge_sizer] strategy trackers unavailable: ") + e.what());
    return {};
  }
}

// A sample count as answered; one no count can reach reads as none.
long long edge_count(const Json& obj, std::string_view key) {
  const double d = base::json_num(obj, key, 0.0);
  // The bound keeps the cast in range, since converting a double too large for the integer type is
  // undefined.
  return std::isfinite(d) && std::fabs(d) < 1e15 ? static_cast<long long>(d) : 0;
}

std::optional<EdgeWinRate> edge_from_store(const Json& conditions) {
  Json answer = core::query_win_rate(conditions);
  const long long n = edge_count(answer, "n");
  // Too few events give no answer instead of a weak one, which lets the caller widen the search to
  // all regimes.
  if (n < 3) return std::nullopt;
  return EdgeWinRate{base::json_num(answer, "win_rate"), n};
}

double edge_configured_base_lot() {
  auto v = core::param_to_number(core::get_effective_param("max_position_size", 0.03));
  // Zero is treated as unset and gives 0.03, while other values are clamped: 0.5 becomes 0.05 and
  // a negative one 0.01.
  if (!v || !std::isfinite(*v) || *v == 0.0) return 0.03;
  return std::clamp(*v, 0.01, 0.05);
}

struct EdgeChoice {
  double lots;
  const char* tier;
};

// Tiers are tested from best to worst, and a record that misses one falls to the next: 25 samples
// at 0.52 fail `proven` and give `positive`. Below 5 samples the win rate is ignored, so a store
// answer of 3 or 4 events is still `cold_start`, the only tier where the base lot counts.
EdgeChoice edge_choose(const EdgeWinRate& wr, double base_lot) {
  if (wr.samples >= 20 && wr.win_rate >= 0.55) return {kFullLot, "proven"};
  if (wr.samples >= 10 && wr.win_rate >= 0.50) return {kStandardLot, "positive"};
  if (wr.samples >= 5 && wr.win_rate >= 0.40) return {kReducedLot, "marginal"};
  if (wr.samples >= 5) return {kMinimumLot, "cold_negative"};
  return {std::min(kStandardLot, base_lot), "cold_start"};
}

}  // namespace

EdgeTrackerSource set_edge_tracker_source(EdgeTrackerSource source) {
  std::lock_guard lk(g_edge_mu);
  auto prev = std::move(g_edge_source);
  g_edge_source = std::move(source);
  return prev;
}

EdgeWinRate strategy_regime_win_rate(std::string_view strategy_id, std::string_view regime) {
  const std::string label = base::to_upper(regime);
  for (const auto& t : edge_trackers()) {
    if (t.strategy_id != strategy_id) continue;
    // Only the first tracker of the strategy is looked at.
    const Json* entry = base::json_find(t.regime_fitness, label);
    if (entry && entry->is_object() && edge_count(*entry, "total") >= 3)
      return {base::json_num(*entry, "win_rate"), edge_count(*entry, "total")};
    // A known tracker ends the search even with few trades; the learning store is not asked.
    return {t.win_rate, t.trade_count};
  }
  if (auto in_regime = edge_from_store(Json{{"strategy_id", strategy_id}, {"regime", label}})) return *in_regime;
  if (auto overall = edge_from_store(Json{{"strategy_id", strategy_id}})) return *overall;
  return {};
}

double get_strategy_regime_lot(std::string_view strategy_id, std::string_view regime,
                               std::optional<double> default_lot) {
  const double base_lot = default_lot ? *default_lot : edge_configured_base_lot();
  return edge_choose(strategy_regime_win_rate(strategy_id, regime), base_lot).lots;
}

Json get_sizing_context(std::string_view strategy_id, std::string_view regime) {
  const std::string id = base::trim(strategy_id);
  std::string label = base::to_upper(regime);
  // Replaced before the lookup, so the figures belong to the label that is reported.
  if (label.empty()) label = "UNKNOWN";
  const EdgeWinRate wr = strategy_regime_win_rate(id, label);
  const EdgeChoice choice = edge_choose(wr, edge_configured_base_lot());
  return Json{{"strategy_id", id},
              {"regime", label},
              {"win_rate", wr.win_rate},
              {"sample_size", wr.samples},
              {"recommended_lots", choice.lots},
              {"tier", choice.tier}};
}

}  // namespace pelmora::risk
