#pragma once
// Instance health: each running strategy instance keeps a health record
// rebuilt from its recent closed trades - fitness per regime and per session,
// a diagnosis of each recent loss, a five-factor score from 0 to 100 with a
// grade, a suggested action with a volume scale, and a penalty that shadow
// trades can lift. Nothing here is stored; a restart clears every penalty.
//
// Closure records are maps; missing profits count 0, a missing or zero entry
// confidence 0.5, a `ts` that reads neither as epoch seconds nor as ISO 8601
// text counts 0. Nothing here throws for bad records.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::risk {

// The running record of one regime or one session.
struct RegimeFitness {
  long long total = 0;
  long long wins = 0;
  double total_pnl = 0.0;
  double win_rate = 0.0;
  double avg_pnl = 0.0;
  double profit_factor = 0.0;
  double gross_profit = 0.0;
  double gross_loss = 0.0;
  double last_updated = 0.0;  // epoch seconds of the last trade recorded

  void record(double pnl);
};

// One losing trade and why it lost (`diagnosis`: loss codes joined by "|").
struct LossDiagnosis {
  double pnl = 0.0;
  std::string regime;
  std::string session;
  double entry_confidence = 0.0;
  std::string counter_trend_risk;
  std::string execution_advice;
  std::string failure_mode;
  std::string diagnosis;
  long long ts = 0;  // epoch seconds

  Json to_json() const;
};

struct LossPattern {
  std::string_view code;
  std::string_view label;
  std::string_view description;
  std::vector<std::string_view> indicators;
  std::string_view action;
};
// The catalogue of loss patterns (reference data for reports).
const std::vector<LossPattern>& loss_patterns();

struct InstanceHealth {
  std::string instance_id;
  std::string strategy_id;
  double score = 0.0;  // 0..100
  std::string grade = "F";
  double win_rate_score = 0.0;
  double profit_factor_score = 0.0;
  double consistency_score = 0.0;
  double regime_fit_score = 0.0;
  double recency_score = 0.0;
  long long total_trades = 0;
  double win_rate = 0.0;  // fraction
  double profit_factor = 0.0;
  long long loss_streak = 0;
  double sharpe_20 = 0.0;
  double total_pnl = 0.0;
  std::string suggested_action = "normal";  // normal, reduce_size, rehabilitate, shadow_only
  double suggested_scale = 1.0;
  double rehabilitation_progress = 0.0;
  std::string best_regime = "UNKNOWN";
  double best_regime_win_rate = 0.0;
  double current_regime_fitness = 0.5;
  std::vector<LossDiagnosis> recent_loss_diagnoses;  // up to 5, oldest first
  std::string primary_loss_pattern;

  // Every field but the diagnoses, rounded as reports show them.
  Json to_dict() const;
};

struct SuggestedAction {
  std::string action;
  double scale = 1.0;
};
// The action for a record of `trades` trades ending in `loss_streak` losses
// with the given score.
SuggestedAction suggest_instance_action(long long trades, long long loss_streak, double score);

// The loss codes of one losing closure record, joined by "|".
std::string classify_instance_loss(const Json& closure);

class InstancePerformanceTracker {
 public:
  static constexpr double kHealthCacheSeconds = 30.0;
  static constexpr long long kMinShadowTrades = 5;

  InstancePerformanceTracker(std::string instance_id, std::string strategy_id);

  // Takes this instance's trades from `all_closures` in list order (those
  // naming this instance; a closure naming no instance counts for every
  // instance of its strategy) and rebuilds every metric. Finding none
  // zeroes the counts and keeps the fitness maps and diagnoses of before.
  void ingest_recent_closures(const std::vector<Json>& all_closures);

  // The health; a health computed less than 30 s before is returned as it was.
  // The session and the decision policy are accepted and not used.
  InstanceHealth compute_health(std::string_view current_regime = "", std::string_view current_session = "",
                                const Json* decision_policy = nullptr);

  void apply_penalty(std::string level);
  void record_shadow_trade(double pnl);
  // True without a penalty; with 5 or more shadow trades and a shadow win
  // rate of at least 0.5 the penalty is cleared and the answer is true.
  bool check_rehabilitation();
  bool is_penalized() const { return penalty_level_ != "none"; }

  const std::string& instance_id() const { return instance_id_; }
  const std::string& strategy_id() const { return strategy_id_; }
  const std::map<std::string, RegimeFitness>& regime_fitness() const { return regime_fitness_; }
  const std::map<std::string, RegimeFitness>& session_fitness() const { return session_fitness_; }
  const std::vector<Json>& trades() const { return trades_; }
  double win_rate() const { return win_rate_; }
  double win_rate_20() const { return win_rate_20_; }
  double profit_factor() const { return profit_factor_; }
  long long loss_streak() const { return loss_streak_; }
  double sharpe_20() const { return sharpe_20_; }
  double total_pnl() const { return total_pnl_; }
  long long trade_count() const { return trade_count_; }
  const std::vector<LossDiagnosis>& loss_diagnoses() const { return loss_diagnoses_; }
  const std::string& penalty_level() const { return penalty_level_; }
  // Regime labels in the order they were first seen (ties of the best regime
  // go to the first).
  const std::vector<std::string>& regime_order() const { return regime_order_; }

 private:
  std::string instance_id_;
  std::string strategy_id_;
  std::map<std::string, RegimeFitness> regime_fitness_;
  std::vector<std::string> regime_order_;
  std::map<std::string, RegimeFitness> session_fitness_;
  std::vector<Json> trades_;
  double win_rate_ = 0.0;
  double win_rate_20_ = 0.0;
  double profit_factor_ = 0.0;
  long long loss_streak_ = 0;
  double sharpe_20_ = 0.0;
  double total_pnl_ = 0.0;
  long long trade_count_ = 0;
  std::vector<LossDiagnosis> loss_diagnoses_;  // the last 10
  std::string penalty_level_ = "none";
  double penalty_since_ = 0.0;
  long long shadow_trades_ = 0;
  long long shadow_wins_ = 0;
  bool has_cached_health_ = false;
  InstanceHealth cached_health_;
  double cached_at_ = 0.0;  // monotonic seconds
};

}  // namespace pelmora::risk
