#pragma once
// Wyckoff generator: measures a trading range before the last ten bars,
// classifies it as accumulation or distribution and looks for a spring or
// up-thrust, a sign of strength or weakness, or an extreme money flow inside
// the range. The most confident candidate wins.

#include <memory>
#include <string_view>

#include "strategy/signal.hpp"

namespace pelmora::strategy {

class WyckoffSignalGenerator : public BaseSignalGenerator {
 public:
  static const Json& default_params();

  explicit WyckoffSignalGenerator(const Json& params = nullptr);

  // The constructor's parameters overlaid with `params`.
  Signal analyze(const Bars& bars, const Json& params = nullptr) override;
  Json get_params_schema() const override;
  // get_strategy_id() stays the class name; the signals carry "wyckoff_v1".
  std::string class_name() const override { return "WyckoffSignalGenerator"; }
};

namespace wyckoff_signal {
// The module's own factory: "wyckoff" (default) or "wyck"; any other name
// throws std::invalid_argument "Unknown Wyckoff strategy: <strategy_type>".
std::unique_ptr<WyckoffSignalGenerator> create_generator(std::string_view strategy_type = "wyckoff",
                                                         const Json& params = nullptr);
}  // namespace wyckoff_signal

}  // namespace pelmora::strategy
