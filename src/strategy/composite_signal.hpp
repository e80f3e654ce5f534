#pragma once
// Composite generator: runs several other generators on the same bars and
// combines their signals by a confidence-weighted vote. Agreement of two or
// more raises the confidence; as many buy as sell votes lowers it.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "strategy/signal.hpp"

namespace pelmora::strategy {

class CompositeSignalGenerator : public BaseSignalGenerator {
 public:
  using SubGenerator = std::pair<std::string, std::unique_ptr<BaseSignalGenerator>>;

  static const Json& default_params();

  // Builds the sub-generators named by `composite_strategies`, in order, each
  // with `params` (the argument itself, not the merged map). Unknown names,
  // repeated names and generators that fail to build are skipped.
  explicit CompositeSignalGenerator(const Json& params = nullptr);
  // The same with the sub-generators given, in voting order.
  CompositeSignalGenerator(const Json& params, std::vector<SubGenerator> sub_generators);

  // Every sub-generator analyses the bars with the call's `params`; the vote
  // uses this generator's own merged parameters.
  Signal analyze(const Bars& bars, const Json& params = nullptr) override;
  Json get_params_schema() const override;
  // get_strategy_id() stays the class name; the signals carry "composite_v1".
  std::string class_name() const override { return "CompositeSignalGenerator"; }

  std::vector<std::string> sub_generator_names() const;

 private:
  std::vector<SubGenerator> subs_;
};

namespace composite_signal {
// The module's own factory: "composite" (default), "multi" or "hybrid"; any
// other name throws std::invalid_argument
// "Unknown composite strategy: <strategy_type>".
std::unique_ptr<CompositeSignalGenerator> create_generator(std::string_view strategy_type = "composite",
                                                           const Json& params = nullptr);
}  // namespace composite_signal

}  // namespace pelmora::strategy
