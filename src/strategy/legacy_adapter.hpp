#pragma once
// Runs a built-in signal generator behind the plug-in interface: the
// generator's analyze(bars, params) -> Signal becomes on_market_snapshot ->
// StrategyIntent, and risk checks get an advisory opinion that always allows.

#include <functional>
#include <memory>
#include <optional>

#include "strategy/builtin_registry.hpp"
#include "strategy/signal.hpp"
#include "strategy/strategy_plugin.hpp"

namespace pelmora::strategy {

// Symbol calibration the adapter consults for `atr_floor` and `_pip_size`
// (the calibration map of the symbol, or absent). Installed by whoever owns
// symbol calibration; without one the adapter only sets `_symbol`.
using SymbolCalibrationFn = std::function<std::optional<Json>(const std::string& symbol)>;
void set_symbol_calibration(SymbolCalibrationFn fn);

class LegacySignalStrategyAdapter : public StrategyPlugin {
 public:
  LegacySignalStrategyAdapter(BuiltinStrategySpec spec, std::shared_ptr<BaseSignalGenerator> generator,
                              std::string instance_id = "");

  StrategyManifest manifest() override;
  void initialize(const StrategyInitContext& ctx) override;
  StrategyIntent on_market_snapshot(const MarketSnapshot& snapshot) override;
  StrategyRiskOpinion on_risk_check(const StrategyIntent& intent, const PortfolioStateView& portfolio) override;
  void shutdown() override {}

  std::string get_strategy_id() const;
  const BuiltinStrategySpec& spec() const { return spec_; }
  BaseSignalGenerator& generator() { return *generator_; }

 private:
  BuiltinStrategySpec spec_;
  std::shared_ptr<BaseSignalGenerator> generator_;
  std::string instance_id_;
  std::optional<StrategyInitContext> ctx_;
  Json params_ = Json::object();
};

}  // namespace pelmora::strategy
