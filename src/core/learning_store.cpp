#include "core/learning_store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace {
std::mutex g_learning_mu;
std::shared_ptr<LearningStore> g_learning_store;

std::shared_ptr<LearningStore> installed_learning_store() {
  std::lock_guard lk(g_learning_mu);
  if (!g_learning_store) g_learning_store = std::make_shared<UnavailableLearningStore>();
  return g_learning_store;
}
// Thresholds in the order the store's file lists them.
constexpr ThresholdDrift kAdd = ThresholdDrift::additive;
constexpr ThresholdDrift kMul = ThresholdDrift::multiplicative;
constexpr std::array<ThresholdDefinition, 33> kDecisionThresholds{{
    {"min_score_delta", 1.5, kMul},
    {"max_age_sec", 7200.0, kMul},
    {"min_open_interval_sec", 120.0, kMul},
    {"asia_low_atr_cutoff", 0.1, kMul},
    {"asia_trend_atr_cutoff", 0.14, kMul},
    {"asia_adx_cutoff", 16.0, kMul},
    {"asia_trend_adx_cutoff", 22.0, kMul},
    {"score_jump_delta", 1.5, kMul},
    {"macro_event_cooldown_sec", 600.0, kMul},
    {"vol_high_cutoff", 2.0, kMul},
    {"vol_elevated_cutoff", 1.5, kMul},
    {"vol_low_cutoff", 0.5, kMul},
    {"veto_win_rate", 0.35, kAdd},
    {"penalty_win_rate", 0.45, kAdd},
    {"boost_win_rate", 0.7, kAdd},
    {"veto_mult_trending", 1.15, kMul},
    {"veto_mult_ranging", 0.85, kMul},
    {"asia_noise_weakpoint_min", 2.0, kMul},
    {"asia_trend_min_score", 3.0, kMul},
    {"asia_weak_score_cutoff", 2.0, kMul},
    {"num_veto_se", 1.5, kMul},
    {"num_boost_se", 1.5, kMul},
    {"weight_low_adx", 1.5, kMul},
    {"weight_low_atr", 1.0, kMul},
    {"weight_neutral_dir", 0.5, kMul},
    {"weight_neutral_ema", 0.5, kMul},
    {"weight_low_score", 0.3, kMul},
    {"noise_weight_threshold", 2.0, kMul},
    {"overlap_atr_mult", 1.2, kMul},
    {"overlap_trend_atr_mult", 1.07, kMul},
    {"overlap_adx_mult", 1.125, kMul},
    {"overlap_trend_adx_mult", 1.09, kMul},
    {"overlap_noise_mult", 1.5, kMul},
}};
}  // namespace

std::span<const ThresholdDefinition> decision_thresholds() { return kDecisionThresholds; }

std::optional<double> LearningStore::threshold_starting_value(std::string_view name) {
  for (const auto& t : kDecisionThresholds)
    if (t.name == name) return t.starting_value;
  return std::nullopt;
}

Json LearningStore::calibrate_llm_confidence(std::optional<double> raw_confidence) {
  double c = raw_confidence && std::isfinite(*raw_confidence) && *raw_confidence != 0.0 ? *raw_confidence : 0.5;
  c = std::clamp(c, 0.0, 1.0);
  return Json{{"calibrated", base::round_half_even(c, 4)}, {"bin_n", 0}, {"bin_accuracy", nullptr},
              {"used_fallback", true}, {"fallback_reason", "insufficient_data"}};
}

LearningStore& get_brain() { return *installed_learning_store(); }

std::shared_ptr<LearningStore> set_learning_store(std::shared_ptr<LearningStore> store) {
  std::lock_guard lk(g_learning_mu);
  auto prev = g_learning_store ? g_learning_store : std::make_shared<UnavailableLearningStore>();
  g_learning_store = std::move(store);
  return prev;
}

namespace {
// The batches open on this thread (nested ones join the outermost) and the
// rows they gathered.
thread_local int t_regime_batch_depth = 0;
thread_local std::vector<RegimeTransitionRow> t_regime_rows;
}  // namespace

RegimeTransitionBatch::RegimeTransitionBatch() { ++t_regime_batch_depth; }

RegimeTransitionBatch::~RegimeTransitionBatch() {
  if (--t_regime_batch_depth > 0) return;
  std::vector<RegimeTransitionRow> rows;
  rows.swap(t_regime_rows);
  if (rows.empty()) return;
  auto store = installed_learning_store();
  try {
    store->record_regime_transitions(rows);
  } catch (const std::exception& e) {
    // As for one row: the store's failure costs the rows, never the reading.
    base::log_warning_once(std::string("[learning_store] record_regime_transitions failed: ") + e.what());
  } catch (...) {
    // The same: no rows, and the caller goes on.
    base::log_warning_once("[learning_store] record_regime_transitions failed");
  }
}

std::optional<long long> record_regime_transition(std::string_view from_regime, std::string_view to_regime,
                                                  double confidence) {
  if (t_regime_batch_depth > 0) {
    t_regime_rows.push_back(
        RegimeTransitionRow{std::string(from_regime), std::string(to_regime), confidence, base::now()});
    return std::nullopt;
  }
  // Hold the store for the length of the call, so a concurrent swap cannot
  // free it underneath.
  auto store = installed_learning_store();
  try {
    return store->record_regime_transition(from_regime, to_regime, confidence);
  } catch (const std::exception& e) {
    // The store's contract is "no row on any error"; a store that throws
    // anyway is read the same way, so the caller's cycle goes on.
    base::log_warning_once(std::string("[learning_store] record_regime_transition failed: ") + e.what());
    return std::nullopt;
  } catch (...) {
    // The same: no row, and the caller goes on.
    base::log_warning_once("[learning_store] record_regime_transition failed");
    return std::nullopt;
  }
}

double get_strategy_performance_multiplier(std::string_view strategy_id, std::string_view regime) {
  auto store = installed_learning_store();
  try {
    double v = store->get_strategy_performance_multiplier(strategy_id, regime);
    return std::isfinite(v) ? v : 1.0;
  } catch (const std::exception& e) {
    // The documented failure value is 1.0: priorities fall back to the
    // style alone and the caller's arbitration goes on.
    base::log_warning_once(std::string("[learning_store] get_strategy_performance_multiplier failed: ") + e.what());
    return 1.0;
  } catch (...) {
    // The same failure value.
    base::log_warning_once("[learning_store] get_strategy_performance_multiplier failed");
    return 1.0;
  }
}

std::optional<long long> record_trade(const Json& entry_features, const Json& outcome) {
  auto store = installed_learning_store();
  try {
    return store->record_trade(entry_features, outcome);
  } catch (const std::exception& e) {
    // A store that throws records nothing, and the caller's close goes on.
    base::log_warning_once(std::string("[learning_store] record_trade failed: ") + e.what());
    return std::nullopt;
  } catch (...) {
    // The same: no row.
    base::log_warning_once("[learning_store] record_trade failed");
    return std::nullopt;
  }
}

bool correct_trade_outcome(long long ticket, double exit_price, double pnl) {
  auto store = installed_learning_store();
  try {
    return store->correct_trade_outcome(ticket, exit_price, pnl);
  } catch (const std::exception& e) {
    // A store that throws keeps its figure; the ledger holds the account's.
    base::log_warning_once(std::string("[learning_store] correct_trade_outcome failed: ") + e.what());
    return false;
  }
}

Json get_active_avoidance_rules() {
  auto store = installed_learning_store();
  try {
    Json rules = store->get_active_avoidance_rules();
    return rules.is_array() ? rules : Json::array();
  } catch (const std::exception& e) {
    // The documented failure answer is an empty list: no lesson blocks.
    base::log_warning_once(std::string("[learning_store] get_active_avoidance_rules failed: ") + e.what());
    return Json::array();
  } catch (...) {
    return Json::array();  // the same failure answer
  }
}

Json query_win_rate(const Json& conditions) {
  auto store = installed_learning_store();
  try {
    Json answer = store->query_win_rate(conditions);
    return answer.is_object() ? answer : LearningStore::empty_win_rate();
  } catch (const std::exception& e) {
    // The documented failure answer is all zeros: the caller sizes as if
    // the strategy had no history.
    base::log_warning_once(std::string("[learning_store] query_win_rate failed: ") + e.what());
    return LearningStore::empty_win_rate();
  } catch (...) {
    return LearningStore::empty_win_rate();  // the same failure answer
  }
}

std::optional<double> get_threshold(std::string_view name) {
  auto store = installed_learning_store();
  const auto start = LearningStore::threshold_starting_value(name);
  try {
    auto v = store->get_threshold(name);
    if (v && std::isfinite(*v)) return v;
    return start;
  } catch (const std::exception& e) {
    // A threshold that cannot be read is its starting value: the caller's
    // decision goes on with the calibrated defaults.
    base::log_warning_once(std::string("[learning_store] get_threshold failed: ") + e.what());
    return start;
  } catch (...) {
    return start;  // the same fallback
  }
}

void record_outcome(std::string_view name, bool applied, bool correct) {
  auto store = installed_learning_store();
  try {
    store->record_outcome(name, applied, correct);
  } catch (...) {
    // A failed outcome is dropped: threshold feedback never stops a close.
    base::log_warning_once("[learning_store] record_outcome failed");
  }
}

void record_trade_feedback_for_thresholds(const Json& outcome) {
  if (!outcome.is_object()) return;
  double pnl = 0.0;
  if (auto it = outcome.find("pnl"); it != outcome.end()) {
    if (it->is_number()) pnl = it->get<double>();
    else if (it->is_string()) pnl = base::finite_number_from_text(it->get<std::string>()).value_or(0.0);
  }
  std::string meta;
  if (auto it = outcome.find("meta_override"); it != outcome.end() && it->is_string()) meta = base::to_upper(it->get<std::string>());
  const bool correct = pnl > 0;
  for (auto [word, name] : {std::pair{"VETO", "veto_win_rate"}, std::pair{"PENALTY", "penalty_win_rate"},
                            std::pair{"BOOST", "boost_win_rate"}}) {
    if (meta.find(word) != std::string::npos) {
      record_outcome(name, true, correct);
      return;
    }
  }
  for (const char* name : {"veto_win_rate", "penalty_win_rate", "boost_win_rate"}) record_outcome(name, false, correct);
}

double _wilson_bound(double k, double n, double z, bool upper) {
  if (n <= 0) return 0.0;
  const double p = k / n;
  const double z2 = z * z;
  const double denom = 1.0 + z2 / n;
  const double centre = p + z2 / (2.0 * n);
  const double margin = z * std::sqrt(p * (1.0 - p) / n + z2 / (4.0 * n * n));
  if (upper) return std::min(1.0, (centre + margin) / denom);
  return std::max(0.0, (centre - margin) / denom);
}

}  // namespace pelmora::core
