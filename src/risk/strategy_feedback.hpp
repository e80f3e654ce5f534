#pragma once
// Strategy feedback coefficients: a light contextual-bandit loop. Every
// closed strategy decision is logged with its market context and outcome in
// `data/learning/strategy_feedback.ndjson` under the caller's root; from the
// last records a correction per strategy (0.5..1.5) reinforces or damps its
// tactical weight by its realised edge in similar markets (same regime and
// ADX, volatility and ATR-expansion buckets).
//
// The file is appended one JSON object per line and kept bounded: past
// 8,000,000 bytes it is cut to its last 20,000 lines (the coefficients read
// at most the last 2000). Reading tolerates a missing file, blank lines and
// lines that are not JSON objects (a half-written last line among them).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::risk {

// `<root>/data/learning/strategy_feedback.ndjson`.
std::filesystem::path strategy_feedback_path(const std::filesystem::path& project_root);

// One closed decision.
struct FeedbackRecord {
  std::string strategy_id;
  std::string regime;
  std::string session;
  double adx = 0.0;
  double vol_ratio = 0.0;
  double atr_expansion = 0.0;
  double raw_weight = 0.0;        // weight before correction
  double corrected_weight = 0.0;  // weight after correction
  double pnl = 0.0;
  bool is_win = false;
  std::string side;              // BUY or SELL
  Json fingerprint = nullptr;    // the decision's market fingerprint; none gives {}
};

// Appends the line {ts (UTC YYYY-MM-DDTHH:MM:SSZ), strategy_id, regime,
// session, adx (1 decimal), vol_ratio (3), atr_expansion (3), raw_weight (4),
// corrected_weight (4), pnl (2), is_win, side, fingerprint}, creating the
// folder (a folder that cannot be created throws std::filesystem's error; a
// failed write loses the line), then trims the file to its bound.
void log_feedback(const std::filesystem::path& project_root, const FeedbackRecord& record);

// Strategy id -> {correction (0.5..1.5, 4 decimals), samples}, in the order
// the strategies first appear; empty with fewer than `min_samples` records
// or no group of at least `min_samples`.
Json build_correction_coefficients(const std::filesystem::path& project_root, int min_samples = 5,
                                   int lookback_records = 2000);

// Every strategy of `tactical_weights` (a map of strategy id to weight) with
// a coefficient gets weight x correction, clamped to 0.001..0.5, and a
// companion entry `_feedback_<id>` holding the correction; other entries are
// left as they are. Returns the same map. Throws std::invalid_argument for a
// corrected weight that is not a number.
Json& apply_feedback_correction(Json& tactical_weights, const Json& coefficients);

}  // namespace pelmora::risk
