#pragma once
// Builds a signal generator from a strategy type name or one of its aliases.

#include <memory>
#include <string_view>

#include "base/json.hpp"
#include "strategy/signal.hpp"

namespace pelmora::strategy {

// A new generator for `strategy_type`, constructed with `params`. The name is
// matched exactly (case-sensitive):
//   ema_macd, ema, default         EMA/MACD
//   wyckoff, wyck                  Wyckoff
//   composite, multi, hybrid       composite
//   adx_breakout, adx              ADX breakout
//   rsi_extreme, rsi               RSI extreme
//   boll_band, bb, boll            Bollinger band
//   pullback_fade, pullback        pullback fade
//   grid_osc, grid                 grid oscillation
//   key_level                      key level
// Any other name throws std::invalid_argument
// "Unknown or unimplemented strategy type: <strategy_type>". Nothing is cached.
std::unique_ptr<BaseSignalGenerator> create_generator(std::string_view strategy_type = "ema_macd",
                                                      const Json& params = nullptr);

}  // namespace pelmora::strategy
