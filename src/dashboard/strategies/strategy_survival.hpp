#pragma once
// Survival verdicts of the strategy market rows and the paper-trading
// feedback of one strategy.
//
// Strategies at the `paper` stage run on simulated fills; every closed paper
// trade is a line of the paper trading ledger (`paper_trading_ledger.ndjson`
// in the logs folder, else the older copy in `data/bridge/`). Those trades,
// with the live performance factors of the real fills, become a score from 0
// to 100 and a verdict per row: keep, observe, down-weight, pause or prepare
// the review. The feedback of one strategy adds what blocks a re-submission,
// concrete recommendations, the current parameter suggestion and the next
// action.
//
// Everything is computed on request from files; nothing is written. The
// ledger is outside input: lines that are empty, not JSON, not objects or
// without a strategy id are skipped, and an unreadable ledger reads as empty.

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::dashboard {

// One closed paper trade as the verdicts read it.
struct PaperTrade {
  std::string strategy_id;  // trimmed
  double pnl = 0.0;         // absent or empty: 0
  double confidence = 0.0;  // absent: 0
  std::string regime;       // normalised; UNKNOWN when the line names none
};
using PaperTradesByStrategy = std::map<std::string, std::vector<PaperTrade>>;

// The first existing ledger (logs folder, then `data/bridge/`); empty when none.
std::string paper_trading_ledger_path();
// Every strategy's trades in ledger order.
PaperTradesByStrategy _read_all_paper_trades_by_strategy();
std::vector<PaperTrade> _read_paper_trades_for_strategy(const std::string& strategy_id);
// Reads one trade from a ledger line's object; absent strategy id: empty id.
PaperTrade paper_trade_from_json(const Json& line);

// Gross profit / gross loss, two decimals; without a loss the gross profit
// (0.0 when none).
double _calc_profit_factor_from_trades(const std::vector<PaperTrade>& trades);
// {regime, trades, winRate, profitFactor, totalPnl, fitness}, most trades first.
Json _build_regime_stats_for_trades(const std::vector<PaperTrade>& trades);

// The survival state of one market row (`performance_artifact`: the live
// performance factors, its `strategy` map read).
Json _build_strategy_survival_state(const std::string& strategy_id, const Json& row,
                                    const std::vector<PaperTrade>& trades, const Json& performance_artifact);
// Strategy id → survival state for every row of the market state. Absent
// trades are read from the ledger; an absent artifact is loaded (not forced),
// and a failed load counts as empty.
Json _build_strategy_survival_snapshot_map(const Json& state, const PaperTradesByStrategy* trades_by_strategy = nullptr,
                                           const Json* performance_artifact = nullptr);

// The parameter suggestion (`params_suggestion.json` of the configuration
// folder, else of the logs folder, the first holding an object); {} otherwise.
Json _load_param_suggestion_payload();
// Its parameter map: `params`, else `suggestion.params`, else {}.
Json param_suggestion_params(const Json& payload);

// The feedback of one strategy. Throws std::out_of_range "未找到策略: <id>"
// when the market state has no non-empty row of that id.
Json _build_strategy_paper_feedback(const std::string& strategy_id);

}  // namespace pelmora::dashboard
