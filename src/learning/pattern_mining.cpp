/*
 * Searches the trades stored in a TradingBrain for categorical conditions that win more than
 * usual, for numeric features whose value ranges separate wins from losses, and for regime and
 * session groups that stray from the overall averages. The rates come from the brain's queries;
 * the code here filters, scores and sorts them and keeps no results between runs. Win mining goes
 * in two passes, single conditions first and then pairs built on the strongest of them. Mining and
 * the drift audit also write a few notes to the knowledge base.
 */
#include "learning/pattern_mining.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "learning/knowledge_notes.hpp"
#include "learning/trading_brain.hpp"

namespace pelmora::learning {

namespace fs = std::filesystem;

namespace {

// Each name is both a key in the rows of query_recent_trades and a filter key for query_win_rate,
// so it has to be a trade_events column.
constexpr std::string_view kMinedFeatures[] = {"side",          "regime",          "session",     "agent_direction",
                                                "agent_aligned", "macro_authority", "strategy_id", "risk_level"};

struct MinedBuckets {
  std::string_view feature;
  std::vector<std::pair<double, double>> buckets;
};

// Within a feature one range's upper bound is the next one's lower, so no gap is left. A range
// ending in 1.01 takes in a value of exactly 1.0 whichever way the query treats its upper bound. A
// value beyond the last bound, such as a vol_ratio of 12, is in no bucket.
const std::vector<MinedBuckets>& mined_numeric_features() {
  static const std::vector<MinedBuckets> features{
      {"confidence", {{0.0, 0.6}, {0.6, 0.8}, {0.8, 1.01}}},
      {"adx_value", {{0.0, 20.0}, {20.0, 30.0}, {30.0, 100.0}}},
      {"atr_value", {{0.0, 0.4}, {0.4, 0.7}, {0.7, 100.0}}},
      {"vol_ratio", {{0.0, 0.85}, {0.85, 1.25}, {1.25, 10.0}}},
      {"spread", {{0.0, 0.4}, {0.4, 0.7}, {0.7, 100.0}}},
      {"agent_confidence", {{0.0, 0.55}, {0.55, 0.75}, {0.75, 1.01}}},
      {"strategy_win_rate_20", {{0.0, 0.4}, {0.4, 0.6}, {0.6, 1.01}}},
      {"strategy_profit_factor", {{0.0, 1.0}, {1.0, 2.0}, {2.0, 100.0}}},
      {"daily_loss_pct", {{0.0, 0.4}, {0.4, 0.7}, {0.7, 100.0}}},
  };
  return features;
}

std::string mined_text(const Json& row, std::string_view feature) {
  const Json* v = base::json_find_set(row, feature);
  return v ? base::trim(base::json_text(*v)) : std::string();
}

Json mined_condition(std::string_view feature, const std::string& value) {
  return Json{{"feature", std::string(feature)}, {"op", "="}, {"value", value}};
}

// The distinct non-empty values of a feature among the rows, first seen first.
std::vector<std::string> mined_values(const Json& rows, std::string_view feature,
                                      const std::pair<std::string_view, std::string>* within = nullptr) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Json& row : rows) {
    // With a filter given, only rows that hold the other condition count, so a pair is tried only
    // if both values occur together in a recent trade.
    if (within && mined_text(row, within->first) != within->second) continue;
    std::string v = mined_text(row, feature);
    if (!v.empty() && seen.insert(v).second) out.push_back(std::move(v));
  }
  return out;
}

double mined_number(const Json& obj, std::string_view key) {
  const Json* v = base::json_find_set(obj, key);
  return v ? base::json_to_number(*v).value_or(0.0) : 0.0;
}

void write_drift_note(const Json& drift) {
  try {
    const std::string strategy = "ALL";
    const std::string regime = base::json_text(drift.value("regime", Json("")));
    const std::string name = "EXECUTION_DRIFT_" + note_component(strategy, "ALL") + "_" +
                             note_component(regime, "UNKNOWN") + ".md";
    const fs::path dir = ensure_knowledge_subdir("lessons");
    std::error_code ec;
    // The name holds the regime but not the session, and an existing file is left alone, so the
    // first note for a regime stays whichever session it came from. An error in exists() reads as
    // "not there".
    if (fs::exists(dir / name, ec)) return;
    const double drift_pct = mined_number(drift, "wr_drift_pct");
    std::string t = "---\nlesson_type: EXECUTION_DRIFT_" + strategy + "_" + regime + "\nstrategy: " + strategy +
                    "\nregime: " + regime + "\nwr_drift_pct: " + note_plain(drift.value("wr_drift_pct", Json(0))) +
                    "\nexpected_wr: " + note_plain(drift.value("expected_wr", Json(0))) + "\nactual_wr: " +
                    note_plain(drift.value("actual_wr", Json(0))) + "\ndiscovered: " +
                    base::fmt_local_iso(base::now()) + "\ntags: [lesson, execution_drift, " + strategy + ", " +
                    regime + "]\n---\n\n";
    t += "# Execution Drift: " + strategy + " in " + regime + "\n\n## Stats\n";
    t += "- Expected win rate: " + base::format_fixed(mined_number(drift, "expected_wr") * 100.0, 1) + "%\n";
    t += "- Actual win rate: " + base::format_fixed(mined_number(drift, "actual_wr") * 100.0, 1) + "%\n";
    t += "- Drift: " + base::format_fixed(drift_pct, 1) + "%\n";
    t += "- Expected pnl: $" + base::format_fixed(mined_number(drift, "expected_pnl"), 2) + "\n";
    t += "- Actual pnl: $" + base::format_fixed(mined_number(drift, "actual_pnl"), 2) + "\n";
    t += "\n## Action\n- When the drift exceeds 30%, consider pausing the strategy in this regime.\n"
         "- Review recent trades for news or spread anomalies.\n";
    t += "\n- Back to [[INDEX]]\n";
    write_note(dir, name, t);
  } catch (const std::exception&) {
    // A drift note is for the user only; the audit goes on without it.
  }
}

}  // namespace

// Identifies a set of conditions whatever their order: regime then side, or side then regime, sort
// to the same text and give one key. Anything but an array hashes as an empty array.
std::string pattern_key(const Json& conditions) {
  Json sorted = conditions.is_array() ? conditions : Json::array();
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
    return base::json_text_or(a, "feature") < base::json_text_or(b, "feature");
  });
  return base::sha256_hex(base::dump_line(sorted, /*ascii=*/true, /*sort_keys=*/true)).substr(0, 16);
}

// Compares win rates only: a group flagged by the audit for its pnl alone, at an equal or better
// win rate, is not adverse.
bool is_adverse_drift(const Json& drift) { return mined_number(drift, "actual_wr") < mined_number(drift, "expected_wr"); }

Json mine_win_patterns(TradingBrain& brain, int min_samples, double min_win_rate, double min_rate_gap) {
  Json patterns = Json::array();
  if (!brain.available()) return patterns;
  const Json rows = brain.query_recent_trades(1000);
  // With the default of 10 samples at least 20 rows are needed; with fewer, a single value's group
  // would make up more than half of the trades that set the baseline.
  if (!rows.is_array() || rows.size() < static_cast<std::size_t>(2 * min_samples)) return patterns;
  double wins = 0;
  for (const Json& r : rows) wins += mined_number(r, "is_win") == 1.0 ? 1 : 0;
  const double baseline = wins / static_cast<double>(rows.size());
  std::set<std::string> keys;
  // Shared by both passes. A pair reached from either of its two conditions has one key and is
  // stored once. Confidence discounts the win rate for small samples: at scale 20, 10 trades
  // winning 0.7 give 0.7 x 10 / 20 = 0.35, while from 20 trades on it equals the win rate.
  auto accept = [&](Json conditions, const Json& stats, double scale) {
    const std::string key = pattern_key(conditions);
    if (!keys.insert(key).second) return;
    const double wr = mined_number(stats, "win_rate");
    const double n = mined_number(stats, "n");
    patterns.push_back(Json{{"conditions", std::move(conditions)},
                            {"sample_size", stats.value("n", Json(0))},
                            {"win_rate", wr},
                            {"avg_pnl_atr", stats.value("avg_pnl_atr", Json(0.0))},
                            {"confidence", base::round_half_even(wr * std::min(n / scale, 1.0), 4)}});
  };
  for (std::string_view feature : kMinedFeatures) {
    for (const std::string& value : mined_values(rows, feature)) {
      const Json stats = brain.query_win_rate(Json{{std::string(feature), value}});
      const double wr = mined_number(stats, "win_rate");
      // A value must pass an absolute and a relative test. With the defaults and a baseline of
      // 0.45, a win rate of 0.58 clears the 0.55 floor but lies only 0.13 above the baseline and
      // is dropped; 0.62 passes both.
      if (mined_number(stats, "n") >= min_samples && wr >= min_win_rate && wr - baseline >= min_rate_gap)
        accept(Json::array({mined_condition(feature, value)}), stats, 20.0);
    }
  }
  std::vector<std::size_t> order(patterns.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return mined_number(patterns[a], "win_rate") > mined_number(patterns[b], "win_rate");
  });
  if (order.size() > 5) order.resize(5);
  // A copy, because accept appends to patterns inside the loop while base_condition refers into
  // this array; a reference into patterns could dangle once it grows.
  Json singles = patterns;
  for (std::size_t idx : order) {
    const Json& base_condition = singles[idx]["conditions"][0];
    const std::string base_feature = base_condition["feature"].get<std::string>();
    const std::string base_value = base_condition["value"].get<std::string>();
    const std::pair<std::string_view, std::string> within{base_feature, base_value};
    for (std::string_view other : kMinedFeatures) {
      if (other == base_feature) continue;
      for (const std::string& value : mined_values(rows, other, &within)) {
        const Json stats = brain.query_win_rate(Json{{base_feature, base_value}, {std::string(other), value}});
        // A pair needs a win rate 0.05 higher than a single condition but no gap over the
        // baseline, and full confidence only comes from 25 trades on.
        if (mined_number(stats, "n") >= min_samples && mined_number(stats, "win_rate") >= min_win_rate + 0.05)
          accept(Json::array({mined_condition(base_feature, base_value), mined_condition(other, value)}), stats,
                 25.0);
      }
    }
  }
  // The patterns are still in the order found here, singles before pairs; the ranking for the
  // caller follows.
  for (std::size_t i = 0; i < patterns.size() && i < 5; ++i) write_pattern_note(patterns[i]);
  std::vector<Json> sorted(patterns.begin(), patterns.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
    return mined_number(a, "win_rate") * mined_number(a, "confidence") >
           mined_number(b, "win_rate") * mined_number(b, "confidence");
  });
  return Json(sorted);
}

Json compute_feature_importance(TradingBrain& brain) {
  std::vector<Json> records;
  if (!brain.available()) return Json::array();
  for (const MinedBuckets& f : mined_numeric_features()) {
    Json buckets = Json::array();
    std::vector<double> qualifying;
    for (const auto& [low, high] : f.buckets) {
      const Json b = brain.query_win_rate_by_bucket(f.feature, low, high);
      const double wr = mined_number(b, "win_rate");
      // A thin bucket is reported but has no say in the score, where one lucky trade would count
      // as a rate of 1.0.
      if (mined_number(b, "n") >= 3) qualifying.push_back(wr);
      buckets.push_back(Json{{"range", base::shortest_repr(low) + "-" + base::shortest_repr(high)},
                             {"n", b.value("n", Json(0))},
                             {"win_rate", wr}});
    }
    double score = 0.0;
    // The score is the spread between the best and the worst bucket in percentage points: rates of
    // 0.40, 0.55 and 0.62 give 22.0. With fewer than two qualifying buckets there is nothing to
    // compare and it stays 0.0, below the 10.0 that marks significance.
    if (qualifying.size() >= 2) {
      const auto [lo, hi] = std::minmax_element(qualifying.begin(), qualifying.end());
      score = base::round_half_even((*hi - *lo) * 100.0, 1);
    }
    records.push_back(Json{{"feature", std::string(f.feature)},
                           {"importance_score", score},
                           {"buckets", std::move(buckets)},
                           {"is_significant", score >= 10.0}});
  }
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    return mined_number(a, "importance_score") > mined_number(b, "importance_score");
  });
  return Json(records);
}

Json audit_strategy_drift(TradingBrain& brain, int min_samples, double drift_threshold_pct) {
  Json drifts = Json::array();
  if (!brain.available()) return drifts;
  const Json groups = brain.query_by_regime_session();
  const Json expected = brain.query_win_rate(Json::object());
  const double expected_wr = mined_number(expected, "win_rate");
  const double expected_pnl = mined_number(expected, "avg_pnl");
  for (const Json& g : groups) {
    const double n = mined_number(g, "n");
    if (n < min_samples) continue;
    const double wr = mined_number(g, "win_rate");
    const double pnl = mined_number(g, "avg_pnl");
    // Win rate drift is in points, pnl drift in percent of the expected size, and both count in
    // either direction. Against 0.55 and $2.00, a group at 0.40 and $0.50 drifts 15 points and
    // 75%, so with a threshold of 30 its pnl alone flags it.
    const double wr_drift = std::abs(wr - expected_wr) * 100.0;
    const double pnl_drift =
        expected_pnl != 0.0 ? std::abs(pnl - expected_pnl) / std::max(0.01, std::abs(expected_pnl)) * 100.0 : 0.0;
    if (!(wr_drift > drift_threshold_pct || pnl_drift > drift_threshold_pct)) continue;
    drifts.push_back(Json{{"regime", g.value("regime", Json(""))},
                          {"session", g.value("session", Json(""))},
                          {"n", g.value("n", Json(0))},
                          {"expected_wr", base::round_half_even(expected_wr, 4)},
                          {"actual_wr", base::round_half_even(wr, 4)},
                          {"wr_drift_pct", base::round_half_even(wr_drift, 1)},
                          {"expected_pnl", base::round_half_even(expected_pnl, 2)},
                          {"actual_pnl", base::round_half_even(pnl, 2)}});
  }
  for (std::size_t i = 0; i < drifts.size() && i < 3; ++i) write_drift_note(drifts[i]);
  return drifts;
}

}  // namespace pelmora::learning
