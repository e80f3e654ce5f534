#pragma once
// Walk-forward backtest of one strategy plug-in over historical bars.
//
// The plug-in sees bar i only when bar i is the newest it is given; at most
// one simulated position is open at a time, filled at the next bar's open and
// closed at its stop-loss or take-profit level (stop first), or at the last
// close. Loss guards can stop the run early. Nothing here touches live state,
// files or the terminal.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"
#include "strategy/strategy_plugin.hpp"

namespace pelmora::strategy {

struct SandboxParams {
  double contract_size = 100.0;
  double lots = 0.1;
  double initial_capital = 10000.0;
  long long min_bars = 30;  // for callers; the run does not check it
  long long min_trades = 10;
  long long warmup_bars = 50;
  std::string symbol = "XAUUSD";
  std::string timeframe{to_text(Timeframe::m5)};
  double max_drawdown_pct = 25.0;
  long long max_consecutive_losses = 5;
  bool stop_trading_on = true;
};

// Largest fall from any running peak to a later trough, in percent of that
// peak, rounded to 2 decimals; 0.0 for an empty curve or one whose peaks are
// never above 0.
double equity_max_drawdown_pct(const std::vector<double>& curve);
// Per-trade returns annualised with the timeframe's bars per day.
double equity_sharpe_ratio(const std::vector<double>& curve, const std::string& timeframe);
long long bars_per_day(const std::string& timeframe);

class StrategySandbox {
 public:
  // Asks the plug-in for its manifest right away.
  StrategySandbox(StrategyPluginPtr plugin, Json bars, SandboxParams params = {});
  // Exceptions from the plug-in end the run and reach the caller.
  Json run();

  const StrategyManifest& manifest() const { return manifest_; }

 private:
  StrategyPluginPtr plugin_;
  Json bars_;
  SandboxParams params_;
  StrategyManifest manifest_;
};

}  // namespace pelmora::strategy
