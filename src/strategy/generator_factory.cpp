#include "strategy/generator_factory.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "strategy/ema_macd_signal.hpp"
// PENDING(generators): the headers of the other eight generators.

namespace pelmora::strategy {

namespace {

using Builder = std::unique_ptr<BaseSignalGenerator> (*)(const Json& params);

struct FactoryRow {
  std::string_view name;
  Builder build;  // null while the generator is not built into this engine
};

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
    {"wyckoff", nullptr},  // PENDING(generators): WyckoffSignalGenerator
    {"wyck", nullptr},
    {"composite", nullptr},  // PENDING(generators): CompositeSignalGenerator
    {"multi", nullptr},
    {"hybrid", nullptr},
    {"adx_breakout", nullptr},  // PENDING(generators): ADXBreakoutSignal
    {"adx", nullptr},
    {"rsi_extreme", nullptr},  // PENDING(generators): RSIExtremeSignal
    {"rsi", nullptr},
    {"boll_band", nullptr},  // PENDING(generators): BollBandSignal
    {"bb", nullptr},
    {"boll", nullptr},
    {"pullback_fade", nullptr},  // PENDING(generators): PullbackFadeSignal
    {"pullback", nullptr},
    {"grid_osc", nullptr},  // PENDING(generators): GridOscSignal
    {"grid", nullptr},
    {"key_level", nullptr},  // PENDING(generators): KeyLevelSignal
}};

const FactoryRow* find_row(std::string_view name) {
  for (const auto& row : kFactoryTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<BaseSignalGenerator> create_generator(std::string_view strategy_type, const Json& params) {
  const FactoryRow* row = find_row(strategy_type);
  if (!row || !row->build) {
    throw std::invalid_argument("Unknown or unimplemented strategy type: " + std::string(strategy_type));
  }
  return row->build(params);
}

}  // namespace pelmora::strategy
