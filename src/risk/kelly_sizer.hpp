#pragma once
// Kelly sizing: a discounted Kelly fraction of equity from a win rate and a
// payoff ratio, and lots from a fraction. Pure functions: no input or
// output, no settings (a caller that wires Kelly sizing in passes the
// `kelly_*` parameters as arguments).

#include <optional>

#include "base/json.hpp"

namespace pelmora::risk {

struct KellyOptions {
  double sl_pips = 40.0;
  double tp_pips = 80.0;
  double kelly_fraction_mult = 0.5;
  long long min_samples_for_kelly = 10;
  long long sample_size = 0;
  long long loss_streak = 0;
  double loss_streak_discount = 0.15;
  double vol_ratio = 1.0;
  bool enable_vol_discount = true;
  double max_kelly_fraction = 0.06;
};

// {kelly_f_star, kelly_f_applied, kelly_final (6 decimals), discounts_applied
// ("name:value" texts in the order applied), p, b, q (4 decimals),
// sample_size_used, insufficient_data}. The payoff is avg_win / avg_loss
// when both are given and above 0, else tp_pips / max(0.1, sl_pips),
// clamped to 0.5..5.0; a non-positive edge gives all fractions 0 with
// "edge_negative:0.0". With the default sample size of 0 the final fraction
// is 0.
Json compute_kelly_fraction(double win_rate, std::optional<double> avg_win = std::nullopt,
                            std::optional<double> avg_loss = std::nullopt, const KellyOptions& options = {});

struct KellyLotOptions {
  double sl_pips = 40.0;
  double pip_value_per_lot = 1.0;
  double min_lot = 0.01;
  double lot_step = 0.01;
};

// equity x fraction / (sl_pips x pip value), to the nearest lot step (a
// half step to the even neighbour), at least min_lot; 0.0 when the
// fraction, the equity or the stop distance is not above 0.
double compute_kelly_lots(double kelly_fraction, double account_equity, const KellyLotOptions& options = {});

}  // namespace pelmora::risk
