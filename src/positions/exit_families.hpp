#pragma once
// The regime exit families of the exit optimizer: TREND and WEAK_TREND give
// the position room and trail it from its peak; RANGE takes profit early in
// parts; REVERSION closes once the move has run its course; BREAKOUT only
// protects and trails. Only `evaluate_exit` calls them. Each returns
// (true, reason fragments joined by " | ", {actions}) when it emits at least
// one action, else (false, "", none); families set no marks and no tier
// telemetry. TREND, WEAK_TREND and BREAKOUT read and write the peak file.

#include <string>

#include "base/json.hpp"
#include "positions/exit_market_sensor.hpp"
#include "positions/exit_optimizer.hpp"

namespace pelmora::positions {

struct ExitFamilyInputs {
  double bid = 0.0;
  double ask = 0.0;
  const ExitPosition* pos = nullptr;
  const Json* indicators = nullptr;
  double atr = 0.0;
  const MarketContext* ctx = nullptr;  // may be null
  const ExitSettings* settings = nullptr;
};

// `type` is TREND, WEAK_TREND, RANGE, REVERSION or BREAKOUT.
ExitDecision run_exit_family(const std::string& type, const ExitFamilyInputs& in);

}  // namespace pelmora::positions
