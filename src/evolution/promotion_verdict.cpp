/*
 * Scores a candidate's statistics against a baseline's and turns the result into one verdict. The
 * raw map for each side is picked from the inputs by fallback, brought to the same keys and units
 * by performance_snapshot, and compared as rounded deltas. The score starts at 0.5 and moves with
 * sample size, deltas, weak buckets and runtime signals. Promotion and rollback then apply their
 * own conditions, so a high score alone does not promote. Nothing is kept between calls.
 */
#include "evolution/promotion_verdict.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "evolution/dynamic_trigger.hpp"

namespace pelmora::evolution {

namespace {

// The first present key's number (present even when null; not convertible: 0).
std::optional<double> verdict_first(const Json& m, std::initializer_list<const char*> keys) {
  // Key order is priority, and the search ends at the first key present: {"win_rate_pct": null,
  // "win_rate": 0.6} reads as 0, not 0.6.
  for (const char* k : keys)
    if (const Json* v = base::json_find(m, k)) return base::json_to_number(*v, true).value_or(0.0);
  return std::nullopt;
}
double verdict_num(const Json& m, std::initializer_list<const char*> keys) { return verdict_first(m, keys).value_or(0.0); }
long long verdict_int(const Json& m, std::initializer_list<const char*> keys) {
  const double v = verdict_num(m, keys);
  // Casting NaN or infinity to an integer is undefined, so both become 0. A fraction is cut toward
  // zero: 12.9 gives 12.
  return std::isfinite(v) ? static_cast<long long>(v) : 0;
}

Json buckets(const Json& raw, const char* key, const char* alt) {
  const Json* g = base::json_find(raw, key);
  // The alternative key is tried only when the main key is absent. A main key holding something
  // other than a map gives an empty result.
  if (!g) g = base::json_find(raw, alt);
  Json out = Json::object();
  if (!g || !g->is_object()) return out;
  for (auto it = g->begin(); it != g->end(); ++it) {
    if (!it.value().is_object()) continue;
    const Json& b = it.value();
    // Each kept bucket gets all four fields as numbers, which lets the evaluator read them without
    // checking presence or type.
    out[it.key()] = Json{{"trades", verdict_int(b, {"trades", "n", "count", "total_trades"})},
                         {"win_rate_pct", rate_pct(verdict_num(b, {"win_rate_pct", "win_rate", "wr"}))},
                         {"total_pnl", verdict_num(b, {"total_pnl", "pnl"})},
                         {"profit_factor", verdict_num(b, {"profit_factor", "rr_ratio"})}};
  }
  return out;
}

std::string signed_fixed(double v, int places) { return base::format_fixed(v, places); }

}  // namespace

double rate_pct(double value) {
  // The bounds are inclusive, so 1.0 means 100 percent while 1.5 stays 1.5.
  const double pct = (value >= 0.0 && value <= 1.0) ? value * 100.0 : value;
  return base::round_half_even(pct, 2);
}

Json performance_snapshot(const Json& raw_in, const std::string& label) {
  Json raw = raw_in.is_object() ? raw_in : Json::object();
  // The first of these that is a map is laid over the top level and the rest are ignored. Its
  // values win and other top-level keys stay: {"pnl": 5, "summary": {"pnl": 9}} gives 9.
  for (const char* nested : {"offline_stats", "summary", "candidate", "baseline"}) {
    const Json* n = base::json_find(raw, nested);
    if (n && n->is_object()) {
      // The copy is needed because n points into raw, which the loop writes to; a nested key could
      // even replace the map being read.
      const Json over = *n;
      for (auto it = over.begin(); it != over.end(); ++it) raw[it.key()] = it.value();
      break;
    }
  }
  // A missing statistic comes out as 0, so it cannot be told from a measured zero later on.
  return Json{{"label", label},
              {"sample_count", verdict_int(raw, {"sample_count", "real_trades", "total_trades", "trade_count", "trades",
                                                 "n", "usable_trade_count"})},
              {"win_rate_pct", rate_pct(verdict_num(raw, {"win_rate_pct", "win_rate", "baseline_win_rate"}))},
              {"total_pnl", verdict_num(raw, {"total_pnl", "pnl", "avg_pnl"})},
              {"profit_factor", verdict_num(raw, {"profit_factor", "rr_ratio", "pf"})},
              {"max_drawdown_pct", verdict_num(raw, {"max_drawdown_pct", "drawdown_pct"})},
              {"learner_live_rate", verdict_num(raw, {"learnerLiveRate", "learner_live_rate"})},
              {"divergence_count", verdict_int(raw, {"divergenceCount", "divergence_count"})},
              {"by_regime", buckets(raw, "by_regime", "regime")},
              {"by_side", buckets(raw, "by_side", "side")}};
}

Json evaluate_promotion_verdict(const PromotionVerdictInputs& in) {
  const Json current_stats = base::json_map_at(base::json_map_at(in.effective_params, "current"), "stats");
  // Baseline.
  Json base_raw = Json::object();
  const Json* live_base = base::json_find(in.live_learner, "baseline");
  if (!live_base || live_base->is_object()) base_raw = live_base ? *live_base : Json::object();
  else base_raw = base::json_map_at(in.shadow_learner, "baseline");
  // The last resort mixes two sources: win rate and trade count from the evolution report, the
  // other figures from the current effective stats.
  if (base_raw.empty())
    base_raw = Json{{"win_rate", base::json_at(in.evolution_report, "baseline_win_rate")},
                    {"total_trades", base::json_at(base::json_at(in.evolution_report, "offline_stats"), "real_trades")},
                    {"profit_factor", base::json_at(current_stats, "profit_factor")},
                    {"total_pnl", base::json_at(current_stats, "total_pnl")},
                    {"max_drawdown_pct", base::json_at(current_stats, "max_drawdown_pct")}};
  // Candidate.
  std::string source;
  Json cand_raw;
  const Json* offline = base::json_find(in.evolution_report, "offline_stats");
  // A live or shadow map counts only when it has entries. The chosen name is more than a label:
  // the live-rate penalty below depends on it.
  if (in.live_learner.is_object() && !in.live_learner.empty()) source = "live", cand_raw = in.live_learner;
  else if (in.shadow_learner.is_object() && !in.shadow_learner.empty()) source = "shadow", cand_raw = in.shadow_learner;
  else if (!offline || offline->is_object()) source = "offline", cand_raw = offline ? *offline : Json::object();
  else source = "effective_current", cand_raw = current_stats;

  // Both sides pass through the same normaliser, so a win rate of 0.55 on one side equals 55 on
  // the other.
  const Json b = performance_snapshot(base_raw, "baseline");
  const Json c = performance_snapshot(cand_raw, source);
  // The deltas as the record shows them, so a rule reads the figure shown
  // (1.0 - 1.2 is -0.2 here, not -0.19999...).
  const double d_wr = base::round_half_even(c["win_rate_pct"].get<double>() - b["win_rate_pct"].get<double>(), 2);
  const double d_pnl = base::round_half_even(c["total_pnl"].get<double>() - b["total_pnl"].get<double>(), 2);
  // The absolute value keeps the sign right for a losing baseline: -50 to -25 is 25 / 50 = 0.5, a
  // gain. The floor of 1.0 avoids division by zero.
  const double d_ratio = base::round_half_even(
      (c["total_pnl"].get<double>() - b["total_pnl"].get<double>()) / std::max(std::fabs(b["total_pnl"].get<double>()), 1.0), 4);
  const double d_pf = base::round_half_even(c["profit_factor"].get<double>() - b["profit_factor"].get<double>(), 3);
  const double d_dd = base::round_half_even(c["max_drawdown_pct"].get<double>() - b["max_drawdown_pct"].get<double>(), 2);
  const long long n = c["sample_count"].get<long long>();
  const bool bootstrap = n == 0 && b["sample_count"].get<long long>() == 0;

  std::vector<std::string> reasons, penalties;
  double score = 0.5;
  // Bootstrap is tested first, since its zero samples would otherwise take the weak-sample
  // penalty. A candidate without samples against a sampled baseline does take it.
  if (bootstrap) score += 0.05, reasons.push_back("bootstrap_mode_zero_samples");
  else if (n >= 40) score += 0.1, reasons.push_back("sample_count strong (" + std::to_string(n) + ")");
  else if (n >= 20) score += 0.05, reasons.push_back("sample_count adequate (" + std::to_string(n) + ")");
  else score -= 0.15, penalties.push_back("sample_count weak (" + std::to_string(n) + ")");

  const std::string wr = signed_fixed(d_wr, 1);
  // The outer bands are tested first so that only one applies; a change of less than 2 points
  // either way scores nothing. The bands use two decimals but the text shows one, so 4.99 earns
  // 0.1 and prints as 5.0.
  if (d_wr >= 5.0) score += 0.18, reasons.push_back("win_rate improved by " + wr + "pt");
  else if (d_wr >= 2.0) score += 0.1, reasons.push_back("win_rate modestly improved by " + wr + "pt");
  else if (d_wr <= -5.0) score -= 0.22, penalties.push_back("win_rate deteriorated by " + wr + "pt");
  else if (d_wr <= -2.0) score -= 0.12, penalties.push_back("win_rate slightly deteriorated by " + wr + "pt");

  const std::string p = signed_fixed(d_ratio * 100.0, 0);
  if (d_ratio >= 0.2) score += 0.12, reasons.push_back("total_pnl improved by " + p + "%");
  else if (d_ratio <= -0.2) score -= 0.16, penalties.push_back("total_pnl deteriorated by " + p + "%");

  const std::string pf = signed_fixed(d_pf, 2);
  if (d_pf >= 0.2) score += 0.12, reasons.push_back("profit_factor improved by " + pf);
  else if (d_pf <= -0.15) score -= 0.16, penalties.push_back("profit_factor deteriorated by " + pf);

  if (c["max_drawdown_pct"].get<double>() > 0 || b["max_drawdown_pct"].get<double>() > 0) {
    // A larger drawdown is worse, so a negative delta earns points: 12 down to 9 is -3.0, reported
    // as improved by 3.0pt.
    if (d_dd <= -2.0) score += 0.12, reasons.push_back("drawdown improved by " + signed_fixed(std::fabs(d_dd), 1) + "pt");
    else if (d_dd >= 2.0) score -= 0.18, penalties.push_back("drawdown worsened by " + signed_fixed(d_dd, 1) + "pt");
  }

  double bucket_penalty = 0.0;
  bool any_bucket = false, bucket_weak = false;
  for (const char* group : {"by_regime", "by_side"})
    for (auto it = c[group].begin(); it != c[group].end(); ++it) {
      any_bucket = true;
      const Json& bk = it.value();
      // Below five trades a bucket is not judged weak, though it still counts as present for the
      // consistency bonus.
      if (bk["trades"].get<long long>() >= 5 &&
          (bk["win_rate_pct"].get<double>() < 42.0 || bk["total_pnl"].get<double>() < 0)) {
        bucket_penalty += 0.06;
        bucket_weak = true;
        penalties.push_back(std::string(group) + ":" + it.key() + "_weak");
      }
    }
  // The cap is reached at three weak buckets; four would cost 0.24 but take 0.18, and all four are
  // still listed.
  score -= std::min(bucket_penalty, 0.18);
  if (!bucket_weak && any_bucket) score += 0.04, reasons.push_back("regime_side_consistency_ok");

  const long long divergence = c["divergence_count"].get<long long>();
  if (divergence >= 3) score -= 0.12, penalties.push_back("shadow_divergence_high:" + std::to_string(divergence));
  const double live_rate = c["learner_live_rate"].get<double>();
  if (source == "live" && live_rate < 50.0)
    score -= 0.08, penalties.push_back("learner_live_rate_low:" + base::format_fixed(live_rate, 1));
  if (runtime_risk_elevated(in.runtime_state)) score -= 0.12, penalties.push_back("runtime_risk_elevated");
  if (execution_instability(in.exec_stats, in.ledger_stats))
    score -= 0.1, penalties.push_back("execution_or_decision_instability");
  const Json& trig = in.dynamic_trigger;
  // Repair and freeze are kept as flags because they also block promotion whatever the score; the
  // request for more evidence only lowers it.
  const bool repair = base::json_truthy(base::json_at(trig, "repairRequired"));
  const bool frozen = base::json_truthy(base::json_at(trig, "freezeReasons"));
  if (base::json_truthy(base::json_at(trig, "collectMoreEvidence")))
    score -= 0.06, penalties.push_back("dynamic_trigger_requires_more_evidence");
  if (repair) score -= 0.1, penalties.push_back("dynamic_trigger_requires_repair");
  if (frozen) score -= 0.2, penalties.push_back("dynamic_trigger_frozen");

  // Strong results can pass the range: 0.5 + 0.1 + 0.18 + 0.12 + 0.12 is 1.02, which becomes 1.0.
  score = base::round_half_even(std::clamp(score, 0.0, 1.0), 3);
  const std::string confidence = bootstrap ? "medium" : n >= 40 ? "high" : n >= 20 ? "medium" : "low";
  // Win rate and a turn to loss need at least 10 samples to count here. Profit factor, drawdown
  // and divergence count at any size outside bootstrap.
  const bool hard_negative =
      !bootstrap && ((n >= 10 && d_wr <= -5.0) || d_pf <= -0.2 || d_dd >= 3.0 ||
                     (c["total_pnl"].get<double>() < 0 && b["total_pnl"].get<double>() >= 0 && n >= 10) ||
                     divergence >= 4);
  // Bootstrap has a lower bar because no samples can back a gain. Its 0.55 passes, but runtime
  // risk and instability together bring it to 0.33 and it holds.
  const bool promote = bootstrap ? score >= 0.4 && !repair && !frozen
                                 : score >= 0.67 && confidence != "low" && n >= 20 && d_wr >= 2.0 && d_pf >= 0.0 &&
                                       d_dd <= 1.0 && !repair && !frozen;
  const bool rollback = in.review_pending && hard_negative;
  Json all = Json::array();
  for (const auto& r : reasons) all.push_back(r);
  for (const auto& r : penalties) all.push_back(r);
  if (all.empty()) all.push_back("no_strong_evidence");
  if (all.size() > 12) all.erase(all.begin() + 12, all.end());
  // Rollback is tested first because both flags can be true, for example with strong gains and a
  // divergence count of 4. promoteAllowed then stays true, so the verdict is what decides.
  const core::PromotionVerdict verdict = rollback  ? core::PromotionVerdict::rollback
                                         : promote ? core::PromotionVerdict::promote
                                                   : core::PromotionVerdict::hold;
  return Json{{"verdict", core::to_text(verdict)},
              {"promotionScore", score},
              {"confidence", confidence},
              {"promoteAllowed", promote},
              {"rollbackRequired", rollback},
              {"candidateSource", source},
              {"baseline", b},
              {"candidate", c},
              {"deltas",
               {{"winRateDeltaPt", d_wr},
                {"totalPnlDelta", d_pnl},
                {"totalPnlDeltaRatio", d_ratio},
                {"profitFactorDelta", d_pf},
                {"maxDrawdownDeltaPt", d_dd}}},
              {"reasons", all}};
}

}  // namespace pelmora::evolution
