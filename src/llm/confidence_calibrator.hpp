#pragma once
// Online confidence calibration: pulls a raw signal confidence towards the
// win rate that recent closed trades of similar confidence achieved, a
// per-bin estimate blended with a global one (each with a small Beta prior),
// moving the value by at most 0.15 per calibration. Pure: reads nothing,
// writes nothing, never throws.

#include <optional>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::llm {

// Clamps a number to 0..1.
double _clamp01(double value);

struct CalibrationSample {
  double confidence = 0;
  int outcome = 0;  // 1 when pnl > 0
};
// Samples of the rows: a row counts when it is a map whose `entry_confidence`
// (else `confidence`) and `pnl` are numbers and the confidence lies in
// (0, 1]. A present but non-numeric `entry_confidence` skips the row.
std::vector<CalibrationSample> _iter_samples(const Json& rows);

// (calibrated confidence, details). `recent_closures` that is not a list
// counts as empty; the last 80 rows are used. Fewer than 8 samples give the
// raw value back with `ready` false and reason "insufficient_samples".
std::pair<double, Json> calibrate_confidence_online(double raw_confidence, const Json& recent_closures,
                                                    int bin_count = 8);

}  // namespace pelmora::llm
