/*
 * Adjusts confidence values by past results from the learning store, in two independent ways.
 * calibrate_llm_confidence sorts validated judgments into a histogram and answers with the hit
 * rate of the nearest bin that has enough samples, or with the cleaned-up input when none does.
 * calibrate_confidence and get_factor_adjustment_report take the two ends of the factor
 * leaderboard and shift by the features whose names occur in the signal's context. No state is
 * kept here between calls.
 */
#include "learning/confidence_calibrators.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "base/text.hpp"
#include "learning/factor_scoring.hpp"
#include "learning/trading_brain.hpp"
#include "positions/state_db.hpp"

namespace pelmora::learning {

namespace {

constexpr int kCalibrationBins = 20;
constexpr long long kMinJudgments = 50;
constexpr long long kMinBinJudgments = 10;
constexpr double kFactorStep = 0.03;

// correct counts a subset of n, so correct / n stays between 0 and 1.
struct CalibrationBin {
  long long n = 0;
  long long correct = 0;
};

// The histogram of validated judgments; absent with fewer than 50 or on a
// read failure.
std::optional<std::array<CalibrationBin, kCalibrationBins>> calibration_histogram(TradingBrain& brain) {
  try {
    if (!brain.available()) return std::nullopt;
    // Rows with a negative direction_correct enter neither count, so they do not lower a bin's
    // accuracy.
    auto stmt = brain.connection().prepare(
        "SELECT confidence, direction_correct FROM agent_judgments WHERE validated_at IS NOT NULL AND "
        "validated_at != '' AND direction_correct >= 0 AND confidence > 0");
    std::array<CalibrationBin, kCalibrationBins> bins{};
    long long total = 0;
    while (stmt.step()) {
      const int b = calibration_bin(stmt.column_double(0));
      ++bins[static_cast<std::size_t>(b)].n;
      if (stmt.column_int64(1) == 1) ++bins[static_cast<std::size_t>(b)].correct;
      ++total;
    }
    // The total spans all bins, so 50 thinly spread judgments pass here and can still miss the
    // per-bin minimum later.
    if (total < kMinJudgments) return std::nullopt;
    return bins;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct FactorLists {
  std::vector<std::string> top;
  std::vector<std::string> bottom;
};

// With fewer than ten factors the lists overlap: out of seven, top takes indexes 0 to 4 and bottom
// 2 to 6. A feature in both adds 0.03 and subtracts 0.03, so it cancels out.
FactorLists leaderboard_lists(TradingBrain& brain) {
  const Json factors = score_all_factors(brain);
  FactorLists lists;
  const std::size_t n = factors.size();
  for (std::size_t i = 0; i < n && i < 5; ++i) lists.top.push_back(base::json_text_or(factors[i], "feature"));
  for (std::size_t i = n > 5 ? n - 5 : 0; i < n; ++i) lists.bottom.push_back(base::json_text_or(factors[i], "feature"));
  return lists;
}

// Only the key has to exist: a feature whose value is null or 0 still matches. A context that is
// not an object matches nothing.
std::vector<std::string> present(const std::vector<std::string>& names, const Json& context) {
  std::vector<std::string> out;
  if (!context.is_object()) return out;
  for (const std::string& n : names)
    if (context.contains(n)) out.push_back(n);
  return out;
}

double factor_adjustment(const std::vector<std::string>& top, const std::vector<std::string>& bottom,
                         const Json& context) {
  const double adj = kFactorStep * static_cast<double>(present(top, context).size()) -
                     kFactorStep * static_cast<double>(present(bottom, context).size());
  // Five matches on one side just reach the limit (5 x 0.03 = 0.15), so the clamp matters only for
  // longer lists passed in by a caller.
  return std::clamp(adj, -0.15, 0.15);
}

}  // namespace

// 0.62 / 0.05 = 12.4 gives bin 12; 1.0 gives 20 and is pulled back to 19, which keeps the result a
// valid array index.
int calibration_bin(double confidence) {
  const double b = std::floor(confidence / 0.05);
  return std::clamp(static_cast<int>(b), 0, kCalibrationBins - 1);
}

Json calibrate_llm_confidence(TradingBrain& brain, std::optional<double> raw_confidence) {
  // A missing, non-finite or zero confidence counts as 0.5. NaN has to be caught here because the
  // clamp below would let it through.
  double c = raw_confidence && std::isfinite(*raw_confidence) && *raw_confidence != 0.0 ? *raw_confidence : 0.5;
  c = std::clamp(c, 0.0, 1.0);
  const auto bins = calibration_histogram(brain);
  if (!bins)
    return Json{{"calibrated", base::round_half_even(c, 4)}, {"bin_n", 0}, {"bin_accuracy", nullptr},
                {"used_fallback", true}, {"fallback_reason", "insufficient_data"}};
  const int own = calibration_bin(c);
  std::optional<int> used;
  // Widens the search one step at a time, lower neighbour first: from bin 12 the order is 12, 11,
  // 13, 10, 14. The first bin with at least 10 judgments ends both loops, and indexes off either
  // end are skipped.
  for (int d = 0; d <= 2 && !used; ++d) {
    for (int candidate : {own - d, own + d}) {
      if (candidate < 0 || candidate >= kCalibrationBins) continue;
      if ((*bins)[static_cast<std::size_t>(candidate)].n >= kMinBinJudgments) {
        used = candidate;
        break;
      }
    }
  }
  if (!used)
    return Json{{"calibrated", base::round_half_even(c, 4)},
                {"bin_n", (*bins)[static_cast<std::size_t>(own)].n},
                {"bin_accuracy", nullptr},
                {"used_fallback", true},
                {"fallback_reason", "bin_" + std::to_string(own) + "_insufficient_samples"}};
  const CalibrationBin& b = (*bins)[static_cast<std::size_t>(*used)];
  const double accuracy = base::round_half_even(static_cast<double>(b.correct) / static_cast<double>(b.n), 4);
  return Json{{"calibrated", accuracy}, {"bin_n", b.n}, {"bin_accuracy", accuracy}, {"used_fallback", false}};
}

double calibrate_confidence(TradingBrain& brain, double raw, const Json& context,
                            const std::optional<std::vector<std::string>>& top_factors,
                            const std::optional<std::vector<std::string>>& bottom_factors) {
  FactorLists lists;
  if (!top_factors && !bottom_factors) {
    try {
      lists = leaderboard_lists(brain);
    } catch (const std::exception&) {
      return raw;  // no leaderboard: the confidence stays as it was
    }
  } else {
    // Once either list is given, the leaderboard is not consulted and the absent list counts as
    // empty.
    lists.top = top_factors.value_or(std::vector<std::string>{});
    lists.bottom = bottom_factors.value_or(std::vector<std::string>{});
  }
  // The adjustment is limited first and the sum second: raw 0.90 with three top matches gives 0.99
  // and comes back as 0.95.
  return std::clamp(raw + factor_adjustment(lists.top, lists.bottom, context), 0.3, 0.95);
}

Json get_factor_adjustment_report(TradingBrain& brain, const Json& context) {
  try {
    const FactorLists lists = leaderboard_lists(brain);
    if (lists.top.empty() && lists.bottom.empty()) return Json{{"error", "no factor data"}};
    return Json{{"top_matches", present(lists.top, context)},
                {"bottom_matches", present(lists.bottom, context)},
                {"adjustment", base::round_half_even(factor_adjustment(lists.top, lists.bottom, context), 4)},
                {"top_factor_names", lists.top},
                {"bottom_factor_names", lists.bottom}};
  } catch (const std::exception&) {
    return Json{{"error", "calibration failed"}};
  }
}

}  // namespace pelmora::learning
