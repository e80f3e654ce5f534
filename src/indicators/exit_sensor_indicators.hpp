#pragma once
// The exit market sensor's own indicators. They differ from the shared ones
// in smoothing and fallbacks (an exponential smoothing seeded with a simple
// mean where Wilder's would be usual); only the sensor uses them.

#include <optional>
#include <span>
#include <vector>

#include "indicators/bar.hpp"

namespace pelmora::indicators {

// Mean of the last 14 true ranges (from the second bar on); with fewer, the
// mean of all of them; 0.0 for fewer than two bars.
double exit_sensor_atr(std::span<const Bar> bars);

// Exponential smoothing with k = 2 / (period + 1): seed = mean of the first
// `period` values, each later value v x k + previous x (1 - k). The output
// has the input's length, its first period - 1 entries repeating the seed.
// An input shorter than the period gives its mean repeated; an empty input
// a single 0.
std::vector<double> exit_sensor_smooth(std::span<const double> values, int period);

struct ExitSensorAdx {
  double adx = 25.0;
  std::vector<double> series{25.0};
  double plus_di = 25.0;
  double minus_di = 25.0;
};
// ADX and the directional indices with `exit_sensor_smooth` in every step
// (true ranges, +DM, -DM, then DX). With fewer than period + 1 bars: ADX,
// +DI and -DI 25 and the series [25].
ExitSensorAdx exit_sensor_adx(std::span<const Bar> bars, int period = 14);

// Last value of an EMA seeded with the mean of the first `period` values,
// then k = 2 / (period + 1); absent with fewer values than the period.
std::optional<double> exit_sensor_ema(std::span<const double> values, int period);

}  // namespace pelmora::indicators
