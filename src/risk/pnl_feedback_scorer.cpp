/*
 * Turns a strategy's trading results into one score and orders strategies by it. A score blends a
 * backtest part with a paper and a live part; the latter two come from the same ledger, split by
 * mode, with each trade's profit weighted by its age. Ranking gathers strategy ids from the
 * backtest and the ledger, scores them one at a time and sorts, and the top strategy is the first
 * of that ranking. Nothing is cached, so every score reads the files and the clock anew and may
 * differ between calls.
 */
#include "risk/pnl_feedback_scorer.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_memory.hpp"

namespace pelmora::risk {

namespace {

std::filesystem::path scorer_backtest_path() { return core::get_data_dir() / "offline" / "best_params.json"; }

std::optional<Json> scorer_backtest() {
  auto read = base::read_bounded_json(scorer_backtest_path());
  if (!read.value || !read.value->is_object()) return std::nullopt;
  return std::move(*read.value);
}

// The ledger's rows up to the first line that is not a JSON object.
std::vector<Json> scorer_ledger_rows() {
  std::vector<Json> rows;
  const auto path = core::TradingMemoryPaths::from_environment().ledger_dir / "trading_ledger.ndjson";
  auto text = base::read_text(path);
  if (!text) return rows;
  for (const auto& line : base::split(*text, '\n')) {
    if (base::trim(line).empty()) continue;
    auto parsed = base::parse_json(line);
    // One bad line ends the reading, so rows after it count for nothing, while blank lines are
    // merely skipped.
    if (!parsed || !parsed->is_object()) break;
    rows.push_back(std::move(*parsed));
  }
  return rows;
}

// Blank, unreadable and non-finite values all count 0, since a single NaN would spoil the weighted
// sums built from them.
double scorer_number(const Json* value) {
  if (base::json_blank(value)) return 0.0;
  auto number = base::json_to_number(*value);
  return (number && std::isfinite(*number)) ? *number : 0.0;
}

// True when an ISO 8601 text carries a zone: a trailing Z or an offset after
// the time of day.
bool scorer_has_zone(std::string_view text) {
  if (text.empty()) return false;
  if (text.back() == 'Z' || text.back() == 'z') return true;
  // The search starts at index 10, just past a YYYY-MM-DD date, so the date's own dashes are not
  // taken for an offset. A bare date has no time part and counts as zone-less.
  const std::size_t time_at = text.find_first_of("T ", 10);
  if (time_at == std::string_view::npos) return false;
  return text.find_first_of("+-", time_at) != std::string_view::npos;
}

}  // namespace

// The weights are not normalised: the blended score grows with their sum, which is 1.0 for the
// defaults.
PnLFeedbackScorer::PnLFeedbackScorer(double backtest_weight, double paper_weight, double live_weight,
                                     double decay_half_life_days, long long min_trades_for_score)
    : backtest_weight_(backtest_weight),
      paper_weight_(paper_weight),
      live_weight_(live_weight),
      half_life_days_(decay_half_life_days),
      min_trades_(min_trades_for_score) {}

double PnLFeedbackScorer::time_weight(std::string_view when) const {
  const std::string text = base::trim(when);
  if (text.empty() || !scorer_has_zone(text)) return 0.5;
  auto at = base::parse_iso(text);
  if (!at) return 0.5;
  const double age_days = (base::now_epoch() - base::to_epoch(*at)) / 86400.0;
  if (age_days < 0) return 1.0;
  if (!(half_life_days_ > 0)) return 0.0;
  // The weight halves with each half-life: at 30 days, a trade 30 days old weighs 0.5 and one 60
  // days old 0.25. Rounding to 4 decimals brings very old trades, beyond some 429 days at that
  // setting, to exactly 0.
  return base::round_half_even(std::exp(-std::log(2.0) / half_life_days_ * age_days), 4);
}

double PnLFeedbackScorer::backtest_component() const {
  auto result = scorer_backtest();
  if (!result) return 0.0;
  const Json* stats_value = base::json_find(*result, "stats");
  const Json& stats = (stats_value && stats_value->is_object()) ? *stats_value : *result;
  auto trades = base::json_to_number(stats.value("total_trades", Json()));
  auto win_rate = base::json_to_number(stats.value("win_rate", Json()));
  auto pnl = base::json_to_number(stats.value("total_pnl", Json()));
  if (!trades || !win_rate || !pnl || !std::isfinite(*trades) || !std::isfinite(*win_rate) || !std::isfinite(*pnl))
    return 0.0;
  const double count = std::trunc(*trades);
  if (count < static_cast<double>(min_trades_)) return 0.0;
  // The win rate is a percentage here, and log1p lets the trade count raise the score ever more
  // slowly. A profit of 100 at a win rate of 50 over 9 trades gives 100 * 0.5 * ln(10), about
  // 115.13. A losing backtest scores 0, not less.
  return std::max(0.0, *pnl * (*win_rate / 100.0) * std::log1p(count));
}

double PnLFeedbackScorer::trades_component(std::string_view strategy_id, std::string_view mode) const {
  std::vector<const Json*> picked;
  // The picked pointers refer into this vector, so it must stay alive and unchanged until the last
  // loop is done.
  const std::vector<Json> rows = scorer_ledger_rows();
  for (const auto& row : rows) {
    if (base::json_text_or(row, "strategy_id") != strategy_id) continue;
    std::string row_mode = base::json_text_or(row, "mode");
    if (row_mode.empty()) row_mode = base::json_text_or(row, "trade_type");
    if (row_mode == mode) picked.push_back(&row);
  }
  // The separate empty check matters when the minimum is 0 or less; without it an empty selection
  // would go on to the averages.
  if (static_cast<long long>(picked.size()) < min_trades_ || picked.empty()) return 0.0;
  double weighted = 0.0, weights = 0.0;
  long long wins = 0;
  for (const Json* row : picked) {
    const double pnl = scorer_number(base::json_find(*row, "pnl"));
    std::string when = base::json_text_or(*row, "timestamp");
    if (when.empty()) when = base::json_text_or(*row, "close_time");
    const double w = time_weight(when);
    weighted += pnl * w;
    weights += w;
    if (pnl > 0) ++wins;
  }
  // All weights can be 0 when the trades are very old or the half-life is not positive; this
  // avoids dividing by zero.
  if (weights == 0.0) return 0.0;
  const double n = static_cast<double>(picked.size());
  // Weighted mean profit, times the unweighted share of wins, times log1p of the count. Profits
  // 10, 10, 10, -5, -5 at full weight give 4 * 0.6 * ln(6), about 4.3002. Unlike the backtest
  // part, this one can be negative.
  return base::round_half_even(weighted / weights * (static_cast<double>(wins) / n) * std::log1p(n), 4);
}

Json PnLFeedbackScorer::score_strategy(std::string_view strategy_id) const {
  const double backtest = backtest_component();
  const double paper = trades_component(strategy_id, "paper");
  const double live = trades_component(strategy_id, "live");
  const double blended = backtest_weight_ * backtest + paper_weight_ * paper + live_weight_ * live;
  return Json{{"strategy_id", std::string(strategy_id)},
              {"backtest_score", base::round_half_even(backtest, 4)},
              {"paper_score", base::round_half_even(paper, 4)},
              {"live_score", base::round_half_even(live, 4)},
              {"blended_score", base::round_half_even(blended, 4)},
              {"weights", {{"backtest", backtest_weight_}, {"paper", paper_weight_}, {"live", live_weight_}}},
              {"scored_at", base::fmt_iso_utc(base::now())}};
}

std::vector<Json> PnLFeedbackScorer::rank_all_strategies() const {
  std::set<std::string> ids;
  if (auto result = scorer_backtest()) {
    const std::string id = base::json_text_or(*result, "strategy_id");
    if (!id.empty()) ids.insert(id);
  }
  for (const auto& row : scorer_ledger_rows()) {
    const std::string id = base::json_text_or(row, "strategy_id");
    if (!id.empty()) ids.insert(id);
  }
  if (ids.empty()) ids.insert("ema_macd");
  std::vector<Json> ranked;
  for (const auto& id : ids) ranked.push_back(score_strategy(id));
  // Scores are compared as rounded to 4 decimals. The set yields ids in alphabetical order and the
  // stable sort keeps it among ties, so equal scores rank the same way each time.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Json& a, const Json& b) {
    return a["blended_score"].get<double>() > b["blended_score"].get<double>();
  });
  for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i]["rank"] = static_cast<long long>(i + 1);
  return ranked;
}

std::optional<Json> PnLFeedbackScorer::get_top_strategy() const {
  auto ranked = rank_all_strategies();
  if (ranked.empty()) return std::nullopt;
  return ranked.front();
}

}  // namespace pelmora::risk
