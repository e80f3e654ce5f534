#pragma once
// The PnL feedback scorer: one number per strategy blending the latest
// offline backtest (`offline/best_params.json` in the data folder) with the
// strategy's paper and live trades from the trading ledger, recent trades
// weighing more than old ones. It only reads files and keeps nothing between
// calls; missing or unreadable sources give zero components, never an error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::risk {

class PnLFeedbackScorer {
 public:
  explicit PnLFeedbackScorer(double backtest_weight = 0.25, double paper_weight = 0.35, double live_weight = 0.4,
                             double decay_half_life_days = 30.0, long long min_trades_for_score = 5);

  // {strategy_id, backtest_score, paper_score, live_score, blended_score,
  //  weights {backtest, paper, live}, scored_at}.
  Json score_strategy(std::string_view strategy_id) const;
  // Every discovered strategy (ema_macd when none), best first, with `rank`.
  std::vector<Json> rank_all_strategies() const;
  std::optional<Json> get_top_strategy() const;

  // The weight of a trade time: 0.5 for empty, unreadable or zone-less
  // text; 1.0 in the future; else the decay by age (4 decimals).
  double time_weight(std::string_view when) const;

 private:
  double backtest_component() const;
  double trades_component(std::string_view strategy_id, std::string_view mode) const;

  double backtest_weight_;
  double paper_weight_;
  double live_weight_;
  double half_life_days_;
  long long min_trades_;
};

}  // namespace pelmora::risk
