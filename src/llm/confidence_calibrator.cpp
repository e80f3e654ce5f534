/*
 * Pulls a raw confidence towards what recent closed trades earned. The last rows become samples of
 * confidence and win or loss; a smoothed win rate for the raw value's own bin is blended with one
 * for the whole window, and the raw value moves part of the way to that blend. Too few samples
 * return it unchanged apart from the clamp to 0..1. Nothing is kept between calls.
 */
#include "llm/confidence_calibrator.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace pelmora::llm {

namespace {

constexpr std::size_t kRecentRows = 80;
constexpr std::size_t kMinSamples = 8;
constexpr double kMaxStep = 0.15;

std::optional<double> sample_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// With 8 bins 0.70 gives floor(5.6) = bin 5; 1.0 gives 8, which the clamp puts back into the last
// bin, 7.
int confidence_bin(double confidence, int bin_count) {
  const double b = std::floor(confidence * bin_count);
  return static_cast<int>(std::clamp(b, 0.0, static_cast<double>(bin_count - 1)));
}

double six(double x) { return base::round_half_even(x, 6); }

}  // namespace

double _clamp01(double value) {
  // std::clamp would hand NaN back unchanged, so it is caught first.
  if (std::isnan(value)) return 0.0;
  return std::clamp(value, 0.0, 1.0);
}

std::vector<CalibrationSample> _iter_samples(const Json& rows) {
  std::vector<CalibrationSample> out;
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const Json* conf = row.contains("entry_confidence") ? &row["entry_confidence"] : base::json_find(row, "confidence");
    const Json* pnl = base::json_find(row, "pnl");
    if (!conf || !pnl) continue;
    const auto c = sample_number(*conf);
    const auto p = sample_number(*pnl);
    if (!c || !p || *c <= 0.0 || *c > 1.0) continue;
    // A break-even trade (pnl 0) counts as a loss.
    out.push_back({*c, *p > 0 ? 1 : 0});
  }
  return out;
}

std::pair<double, Json> calibrate_confidence_online(double raw_confidence, const Json& recent_closures,
                                                    int bin_count) {
  const double raw = _clamp01(raw_confidence);
  bin_count = std::max(1, bin_count);
  Json tail = Json::array();
  if (recent_closures.is_array()) {
    const std::size_t n = recent_closures.size();
    for (std::size_t i = n > kRecentRows ? n - kRecentRows : 0; i < n; ++i) tail.push_back(recent_closures[i]);
  }
  const std::vector<CalibrationSample> samples = _iter_samples(tail);
  const double n = static_cast<double>(samples.size());
  if (samples.size() < kMinSamples) {
    return {raw, Json{{"enabled", true}, {"ready", false}, {"raw", six(raw)}, {"calibrated", six(raw)},
                      {"sample_count", samples.size()}, {"reason", "insufficient_samples"}}};
  }
  double wins = 0;
  for (const auto& s : samples) wins += s.outcome;
  // Two wins and two losses are added as the prior: 8 wins of 8 give 10/12 = 0.833, not 1.
  const double global_rate = (wins + 2.0) / (n + 4.0);
  const int bin = confidence_bin(raw, bin_count);
  double bin_samples = 0, bin_wins = 0;
  for (const auto& s : samples)
    if (confidence_bin(s.confidence, bin_count) == bin) {
      bin_samples += 1;
      bin_wins += s.outcome;
    }
  const double bin_rate = bin_samples > 0 ? (bin_wins + 1.0) / (bin_samples + 2.0) : global_rate;
  // The bin's weight grows with its samples: 5 give 0.25, 16 or more give 0.8, so the global rate
  // keeps at least 0.2.
  const double local_weight = std::min(0.8, bin_samples / 20.0);
  const double local = local_weight * bin_rate + (1.0 - local_weight) * global_rate;
  // 8 samples give 0.06, 60 or more the full 0.45.
  const double strength = std::min(0.45, n / 60.0 * 0.45);
  double calibrated = raw * (1.0 - strength) + local * strength;
  // Raw 0.9 with local 0.4 and strength 0.45 gives 0.675; the step limit lifts that to 0.75.
  calibrated = _clamp01(std::clamp(calibrated, raw - kMaxStep, raw + kMaxStep));
  return {calibrated, Json{{"enabled", true},
                           {"ready", true},
                           {"raw", six(raw)},
                           {"calibrated", six(calibrated)},
                           {"delta", six(calibrated - raw)},
                           {"sample_count", samples.size()},
                           {"global_win_rate", six(global_rate)},
                           {"bin_index", bin},
                           {"bin_samples", static_cast<int>(bin_samples)},
                           {"bin_win_rate", six(bin_rate)},
                           {"adjust_strength", six(strength)}}};
}

}  // namespace pelmora::llm
