#pragma once
// Key-level generator: fades a touch of the nearest resistance or support
// (swing pivots, the prior day's extremes, round numbers) when momentum into
// the level is fading. Style mean reversion.

#include "strategy/signal.hpp"

namespace pelmora::strategy {

class KeyLevelSignal : public BaseSignalGenerator {
 public:
  static const Json& default_params();

  explicit KeyLevelSignal(const Json& params = nullptr);

  // Defaults overlaid with `params`; the map given at construction is kept
  // in params() but not consulted.
  Signal analyze(const Bars& bars, const Json& params = nullptr) override;
  Json get_params_schema() const override;
  std::string get_strategy_id() const override { return "key_level"; }
  std::string class_name() const override { return "KeyLevelSignal"; }
};

}  // namespace pelmora::strategy
