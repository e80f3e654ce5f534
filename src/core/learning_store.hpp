#pragma once
// What the engine asks of the learning store (the trading brain on
// `data/learning/trading_brain.db`).
//
// The store itself lives in a higher area; it installs itself here at
// start-up. Until then an unavailable store answers: it records nothing and
// answers every call as a store that could not be reached, which every
// caller is written to absorb. Calls never throw past this interface's
// shorthands.

#include <memory>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::core {

class LearningStore {
 public:
  virtual ~LearningStore() = default;
  // Inserts one row (from, to, the UTC time as %Y-%m-%dT%H:%M:%S, the
  // confidence rounded to 2 decimals) into `regime_transitions`; the row id,
  // or absent on any error.
  virtual std::optional<long long> record_regime_transition(std::string_view from_regime, std::string_view to_regime,
                                                            double confidence = 0.0) = 0;
  // A priority factor from 0.5 to 1.5 from the profit and loss of the
  // strategy's last 20 trades in the regime (all regimes when the label is
  // empty or UNKNOWN, or when the regime has none); 1.0 without trades or on
  // any error. A store that keeps no trades answers 1.0.
  virtual double get_strategy_performance_multiplier(std::string_view /*strategy_id*/,
                                                     std::string_view /*regime*/ = "") {
    return 1.0;
  }
  // Inserts one closed trade into `trade_events`: for each column the entry
  // features win and the outcome fills in. Returns the row id: an existing
  // row's when the same trade was recorded before (matched by decision id
  // with close time, signal id with close time, ticket with close time and
  // side, or strategy id with open time, close time and side). Absent when
  // the row has no positive ticket and no decision id, signal id or open
  // time, and on any failure. A store that keeps no trades records nothing.
  virtual std::optional<long long> record_trade(const Json& entry_features, const Json& outcome) {
    (void)entry_features;
    (void)outcome;
    return std::nullopt;
  }
  // The loss lessons marked as applied, lowest win rate first: maps with
  // `lesson_type`, `conditions` (a JSON text of a list of {feature, op,
  // value}), `action`, `win_rate`, ... An empty list when the store is
  // unavailable or the query fails. A store that keeps no lessons has none.
  virtual Json get_active_avoidance_rules() { return Json::array(); }
  // {n, wins, losses, win_rate (share of trades with is_win 1, 4 decimals),
  // avg_pnl, avg_pnl_atr} over the trade events matching every condition
  // (column -> value; a null or empty value is ignored); all zeros when none
  // match or the query fails. A store that keeps no trades answers zeros.
  virtual Json query_win_rate(const Json& conditions) {
    (void)conditions;
    return empty_win_rate();
  }
  // The all-zero answer of query_win_rate.
  static Json empty_win_rate() {
    return Json{{"n", 0}, {"wins", 0}, {"losses", 0}, {"win_rate", 0.0}, {"avg_pnl", 0.0}, {"avg_pnl_atr", 0.0}};
  }
  // The current value of a self-calibrating decision threshold (kept in
  // `data/learning/meta_decision_thresholds.json` by the real store): its
  // starting value until calibration drifts it; absent for a name the engine
  // does not know. A store that keeps no thresholds answers the starting
  // values.
  virtual std::optional<double> get_threshold(std::string_view name) { return threshold_starting_value(name); }

  // The starting values of the thresholds the engine asks for:
  // veto_win_rate 0.35, penalty_win_rate 0.45, boost_win_rate 0.7,
  // num_veto_se 1.5, num_boost_se 1.5; the session profile's
  // asia_low_atr_cutoff 0.1, asia_trend_atr_cutoff 0.14, asia_adx_cutoff 16.0,
  // asia_trend_adx_cutoff 22.0, asia_weak_score_cutoff 2.0,
  // asia_trend_min_score 3.0, noise_weight_threshold 2.0,
  // weight_neutral_dir 0.5, weight_neutral_ema 0.5, weight_low_adx 1.5,
  // weight_low_atr 1.0, weight_low_score 0.3, overlap_atr_mult 1.2,
  // overlap_trend_atr_mult 1.07, overlap_adx_mult 1.125 and
  // overlap_trend_adx_mult 1.09; the daemon's vol_high_cutoff 2.0,
  // vol_elevated_cutoff 1.5, vol_low_cutoff 0.5, score_jump_delta 1.5,
  // macro_event_cooldown_sec 600.0 and min_open_interval_sec 120.0. Absent
  // for any other name.
  static std::optional<double> threshold_starting_value(std::string_view name);

  // Appends one outcome (applied, correct) to a decision threshold's history
  // and lets the threshold drift. A store that keeps no thresholds ignores it.
  virtual void record_outcome(std::string_view name, bool applied, bool correct) {
    (void)name;
    (void)applied;
    (void)correct;
  }
  // The trade's features from a feedback record, the closing trader state and
  // the agent decision contract: {entry_features, outcome}. A store that
  // cannot extract answers an empty map.
  virtual Json extract_trade_features(const Json& feedback, const Json& state_before_close, const Json& agent_contract) {
    (void)feedback;
    (void)state_before_close;
    (void)agent_contract;
    return Json::object();
  }
  // Validates the latest open agent judgments against a closed trade
  // ({side, pnl, agent_direction, price_drift_pct}). Nothing without a store.
  virtual void auto_validate_latest_judgment(const Json& trade) { (void)trade; }
  // Writes the trade's knowledge note. Nothing without a store.
  virtual void write_trade_note(const Json& entry_features, const Json& outcome) {
    (void)entry_features;
    (void)outcome;
  }
  // {n, win_rate, net_pnl, profit_factor} of the trades of a regime, session
  // and agent direction; n 0 below `min_samples` or without a store.
  virtual Json query_composite_win_rate(std::string_view regime, std::string_view session, std::string_view direction,
                                        int min_samples) {
    (void)regime;
    (void)session;
    (void)direction;
    (void)min_samples;
    return Json{{"n", 0}, {"win_rate", nullptr}, {"net_pnl", 0.0}, {"profit_factor", 0.0}};
  }
};

// The stand-in while no store is installed: records nothing, and every
// strategy's performance multiplier is the neutral 1.0.
class UnavailableLearningStore final : public LearningStore {
 public:
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  std::optional<long long> record_trade(const Json&, const Json&) override { return std::nullopt; }
};

// The installed store (never null: the unavailable one until a store is
// installed).
LearningStore& get_brain();
// Installs a store (nullptr restores the unavailable one); returns the
// previous one.
std::shared_ptr<LearningStore> set_learning_store(std::shared_ptr<LearningStore> store);

// Installs a store for its own lifetime and puts the previous one back, so a
// failed test cannot leave its store behind.
class LearningStoreGuard {
 public:
  explicit LearningStoreGuard(std::shared_ptr<LearningStore> store) : prev_(set_learning_store(std::move(store))) {}
  ~LearningStoreGuard() { set_learning_store(prev_); }
  LearningStoreGuard(const LearningStoreGuard&) = delete;
  LearningStoreGuard& operator=(const LearningStoreGuard&) = delete;

 private:
  std::shared_ptr<LearningStore> prev_;
};

// get_brain().record_regime_transition, with any exception read as "no row".
std::optional<long long> record_regime_transition(std::string_view from_regime, std::string_view to_regime,
                                                  double confidence = 0.0);
// get_brain().record_trade, the same way.
std::optional<long long> record_trade(const Json& entry_features, const Json& outcome);

// get_brain().get_strategy_performance_multiplier, with any exception or a
// value that is not a finite number read as 1.0.
double get_strategy_performance_multiplier(std::string_view strategy_id, std::string_view regime = "");

// get_brain().get_active_avoidance_rules, with any exception or an answer
// that is not a list read as an empty list.
Json get_active_avoidance_rules();
// get_brain().query_win_rate, with any exception or an answer that is not a
// map read as all zeros.
Json query_win_rate(const Json& conditions);
// get_brain().get_threshold: the store's value of a threshold, or its
// starting value when the store throws or answers something that is not a
// finite number; absent for a name the engine does not know.
std::optional<double> get_threshold(std::string_view name);
// get_brain().record_outcome, with any exception ignored (logged once).
void record_outcome(std::string_view name, bool applied, bool correct);

// Threshold feedback of one closed trade (`side`, `pnl`, `meta_override`):
// an override naming VETO, PENALTY or BOOST (any case) records one applied
// outcome of veto_win_rate, penalty_win_rate or boost_win_rate; any other
// records all three as not applied. The outcome is correct when pnl > 0.
void record_trade_feedback_for_thresholds(const Json& outcome);

// The Wilson score interval bound of k successes in n trials at z: the lower
// bound (at least 0), or the upper one (at most 1); 0.0 when n <= 0.
double _wilson_bound(double k, double n, double z, bool upper = false);

}  // namespace pelmora::core
