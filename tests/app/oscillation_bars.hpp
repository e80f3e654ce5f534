#pragma once
// M5 bars of a quiet oscillation (period 40 bars, amplitude 8, alternate
// bars 2 above and below the wave), the newest 11 bars past a trough: a range
// in which the key-level strategy buys at once, whatever the hour (RSI(14)
// about 56, ADX(14) about 37 at the newest bar). `last_close` gets the newest
// bar's close.
#include <algorithm>
#include <cmath>

#include "base/json.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {

inline Json key_level_oscillation_bars(double* last_close) {
  constexpr int kCount = 300;
  constexpr double kPi = 3.14159265358979323846;
  Json bars = Json::array();
  double prev = 0.0;
  for (int i = 0; i < kCount; ++i) {
    const int back = kCount - 1 - i;
    const double wave = 2400.0 + 8.0 * std::sin(1.5 * kPi + 2.0 * kPi * (11 - back) / 40.0);
    const double close = std::round((wave + (back % 2 == 0 ? 2.0 : -2.0)) * 100.0) / 100.0;
    const double open = i == 0 ? close : prev;
    bars.push_back(Json{{"time", 0},
                        {"open", open},
                        {"high", std::max(open, close) + 0.6},
                        {"low", std::min(open, close) - 0.6},
                        {"close", close},
                        {"tick_volume", 150 + (i * 37) % 90}});
    prev = close;
  }
  *last_close = prev;
  return bars;
}

// One running key-level instance (a range strategy of every session) with a
// decision policy that allows it at full size in every session: the unified
// strategy state of the folders that trade on these bars.
inline Json key_level_strategy_state() {
  return Json{{"schema_version", 1},
              {"instances",
               {{"inst-key_level",
                 {{"instance_id", "inst-key_level"}, {"strategy_id", "key_level"}, {"status", "running"},
                  {"allocation", 1.0}}}}},
              {"scheduler", Json::object()},
              {"decision_policy", testing::permissive_session_policy({"key_level"})}};
}

}  // namespace pelmora::app
