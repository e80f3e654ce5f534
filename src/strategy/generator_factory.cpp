/*
 * Maps a strategy name to a newly built signal generator through a fixed table that ties each name
 * to a builder function. Several names may share one builder, and a lookup that finds no usable
 * row ends in an exception, not a null pointer.
 */
#include "strategy/generator_factory.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "strategy/ema_macd_signal.hpp"
#include "strategy/adx_breakout_signal.hpp"
#include "strategy/boll_band_signal.hpp"
#include "strategy/composite_signal.hpp"
#include "strategy/grid_osc_signal.hpp"
#include "strategy/key_level_signal.hpp"
#include "strategy/pullback_fade_signal.hpp"
#include "strategy/rsi_extreme_signal.hpp"
#include "strategy/wyckoff_signal.hpp"

namespace pelmora::strategy {

namespace {

using Builder = std::unique_ptr<BaseSignalGenerator> (*)(const Json& params);

struct FactoryRow {
  std::string_view name;
  Builder build;  // null while the generator is not built into this engine
};

// Gives every generator class the same function signature, so that one pointer type fits the whole
// table. A class used here must derive from `BaseSignalGenerator` and be constructible from the
// parameters.
template <class Generator>
std::unique_ptr<BaseSignalGenerator> build(const Json& params) {
  return std::make_unique<Generator>(params);
}

// ---------------------------------------------------------------------------
// Every generator's names point at build<ItsClass>. A row whose builder is
// still null answers the unknown-or-unimplemented error.
// ---------------------------------------------------------------------------

// The table, in matching order.
constexpr std::array<FactoryRow, 20> kFactoryTable{{
    {"ema_macd", &build<EMAMacdSignalGenerator>},
    {"ema", &build<EMAMacdSignalGenerator>},
    {"default", &build<EMAMacdSignalGenerator>},
    {"wyckoff", &build<WyckoffSignalGenerator>},
    {"wyck", &build<WyckoffSignalGenerator>},
    {"composite", &build<CompositeSignalGenerator>},
    {"multi", &build<CompositeSignalGenerator>},
    {"hybrid", &build<CompositeSignalGenerator>},
    {"adx_breakout", &build<ADXBreakoutSignal>},
    {"adx", &build<ADXBreakoutSignal>},
    {"rsi_extreme", &build<RSIExtremeSignal>},
    {"rsi", &build<RSIExtremeSignal>},
    {"boll_band", &build<BollBandSignal>},
    {"bb", &build<BollBandSignal>},
    {"boll", &build<BollBandSignal>},
    {"pullback_fade", &build<PullbackFadeSignal>},
    {"pullback", &build<PullbackFadeSignal>},
    {"grid_osc", &build<GridOscSignal>},
    {"grid", &build<GridOscSignal>},
    {"key_level", &build<KeyLevelSignal>},
}};

// Compares whole names with case, so "adx" does not catch "adx_breakout". The pointer refers to
// the constant table, stays valid for the whole run and must not be freed; null means no match.
const FactoryRow* find_row(std::string_view name) {
  for (const auto& row : kFactoryTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<BaseSignalGenerator> create_generator(std::string_view strategy_type, const Json& params) {
  const FactoryRow* row = find_row(strategy_type);
  // The builder is tested too, because the array's size is written by hand: a size larger than the
  // rows listed would leave rows with a null builder, and calling one is undefined.
  if (!row || !row->build) {
    throw std::invalid_argument("Unknown or unimplemented strategy type: " + std::string(strategy_type));
  }
  // The caller owns the new object, and an exception from the generator's constructor passes
  // through unchanged.
  return row->build(params);
}

}  // namespace pelmora::strategy
