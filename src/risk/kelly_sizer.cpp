/*
 * Derives a Kelly fraction from win rate and payoff, shrinks it by successive discounts, and
 * separately converts a fraction into lots. The two functions do not call each other.
 */
#include "risk/kelly_sizer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/text.hpp"

namespace pelmora::risk {

Json compute_kelly_fraction(double win_rate, std::optional<double> avg_win, std::optional<double> avg_loss,
                            const KellyOptions& o) {
  const double p = std::clamp(win_rate, 0.01, 0.99);
  const double q = 1.0 - p;
  double b = (avg_win && avg_loss && *avg_win > 0.0 && *avg_loss > 0.0) ? *avg_win / *avg_loss
                                                                       : o.tp_pips / std::max(0.1, o.sl_pips);
  b = std::clamp(b, 0.5, 5.0);
  const bool insufficient = o.sample_size < o.min_samples_for_kelly;
  auto result = [&](double star, double applied, double final_f, Json discounts) {
    return Json{{"kelly_f_star", base::round_half_even(star, 6)},
                {"kelly_f_applied", base::round_half_even(applied, 6)},
                {"kelly_final", base::round_half_even(final_f, 6)},
                {"discounts_applied", std::move(discounts)},
                {"p", base::round_half_even(p, 4)},
                {"b", base::round_half_even(b, 4)},
                {"q", base::round_half_even(q, 4)},
                {"sample_size_used", o.sample_size},
                {"insufficient_data", insufficient}};
  };
  // With p 0.5 and b 2 the edge is 0.5 and the full fraction 0.25; the default multiplier halves
  // it to 0.125.
  if (b * p - q <= 0.0) return result(0.0, 0.0, 0.0, Json::array({"edge_negative:0.0"}));

  const double f_star = std::min(1.0, (b * p - q) / b);
  Json discounts = Json::array();
  double f = f_star * o.kelly_fraction_mult;
  discounts.push_back("half_kelly:" + base::format_fixed(o.kelly_fraction_mult, 2));
  // The first test prevents a division by zero. Five samples out of ten halve the fraction, and
  // none reduce it to 0.
  if (o.min_samples_for_kelly > 0 && o.sample_size < o.min_samples_for_kelly) {
    const double ratio = static_cast<double>(o.sample_size) / static_cast<double>(o.min_samples_for_kelly);
    f *= ratio;
    discounts.push_back("sample_size:" + base::format_fixed(ratio, 2));
  }
  if (o.enable_vol_discount && o.vol_ratio > 1.0) {
    const double factor = std::max(0.3, 1.0 / o.vol_ratio);
    f *= factor;
    discounts.push_back("volatility:" + base::format_fixed(factor, 2));
  }
  if (o.loss_streak > 0 && o.loss_streak_discount > 0.0) {
    // At 0.15 per loss, three losses give 0.55; from five on the 0.3 floor holds.
    const double factor = std::max(0.3, 1.0 - static_cast<double>(o.loss_streak) * o.loss_streak_discount);
    f *= factor;
    discounts.push_back("loss_streak:" + base::format_fixed(factor, 2));
  }
  // The cap touches only kelly_final, so kelly_f_applied still shows the discounted value: 0.125
  // applied becomes 0.06 final.
  return result(f_star, f, std::min(f, o.max_kelly_fraction), std::move(discounts));
}

double compute_kelly_lots(double kelly_fraction, double account_equity, const KellyLotOptions& o) {
  // Written as negated comparisons so that NaN also returns 0.
  if (!(kelly_fraction > 0.0) || !(account_equity > 0.0) || !(o.sl_pips > 0.0)) return 0.0;
  // Equity 10000 at 0.02 risks 200; a 40 pip stop at 1.0 per pip gives 5 lots.
  const double raw = account_equity * kelly_fraction / (o.sl_pips * o.pip_value_per_lot);
  if (!(o.lot_step > 0.0)) return std::max(raw, o.min_lot);
  const double steps = std::nearbyint(raw / o.lot_step);  // the default rounding mode: half to even
  // Cleared of binary noise (0.1 stays 0.1, not 0.10000000000000001).
  return std::max(base::round_half_even(steps * o.lot_step, 8), o.min_lot);
}

}  // namespace pelmora::risk
