/*
 * Rebuilds the health of one strategy instance from its closed trades and turns it into a score, a
 * grade and a suggested volume scale. Ingesting closures comes first: it selects the instance's
 * trades and derives the totals, the fitness per regime and session, and the loss diagnoses.
 * Computing the health then reads those members, adds the progress of any penalty and caches the
 * result for a short time. Penalties follow a separate path: one is applied, shadow trades are
 * recorded against it, and a check lifts it when enough of them won. The free functions at the top
 * read single closure fields and replace bad values by neutral ones.
 */
#include "risk/instance_health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/clock.hpp"
#include "base/json_build.hpp"
#include "base/text.hpp"

namespace pelmora::risk {

namespace {

// Text that is no number and non-finite values read as 0 too. Such a trade still counts in the win
// rate's denominator and, being no loss, ends a losing streak.
double health_pnl(const Json& closure) {
  const Json* value = base::json_find_set(closure, "pnl");
  if (!value) return 0.0;
  auto number = base::json_to_number(*value);
  return (number && std::isfinite(*number)) ? *number : 0.0;
}

// Trimming and upper-casing make " range" and "RANGE" one key in the fitness maps, and blank
// labels gather under "UNKNOWN".
std::string health_label(std::string text) {
  std::string label = base::to_upper(base::trim(text));
  return label.empty() ? "UNKNOWN" : label;
}

// The regime of a closure: `selection_regime`, else `market_structure` when
// the record has no `selection_regime` key at all.
std::string health_regime(const Json& closure) {
  if (base::json_find(closure, "selection_regime")) return health_label(base::json_text_or(closure, "selection_regime"));
  return health_label(base::json_text_or(closure, "market_structure"));
}

double health_entry_confidence(const Json& closure) {
  const Json* value = base::json_find_set(closure, "entry_confidence");
  if (!value) return 0.5;
  auto number = base::json_to_number(*value);
  // The neutral 0.5 lies just outside the `< 0.5` test of classify_instance_loss, so an absent
  // confidence is never diagnosed as a low one.
  if (!number || !std::isfinite(*number) || *number == 0.0) return 0.5;
  return *number;
}

// A closure's time as whole epoch seconds: a number, a numeric text or an
// ISO 8601 text; anything else (or a time beyond any calendar) is 0.
long long health_epoch_seconds(const Json& closure) {
  const Json* value = base::json_find_set(closure, "ts");
  if (!value) return 0;
  double seconds = 0.0;
  if (auto number = base::json_to_number(*value, false)) {
    seconds = *number;
  } else if (value->is_string()) {
    auto parsed = base::parse_iso(value->get_ref<const std::string&>());
    if (!parsed) return 0;
    seconds = base::to_epoch(*parsed);
  }
  // Checked before the cast, because converting a non-finite or out-of-range double to an integer
  // is undefined.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e13) return 0;
  return static_cast<long long>(seconds);
}

std::string health_failure_mode(const Json& closure) {
  const Json* value = base::json_find(closure, "failure_mode");
  return value ? base::json_text(*value) : std::string("NONE");
}

double health_round(double x, int digits) { return base::round_half_even(x, digits); }

}  // namespace

// Adds one trade to running sums and derives the ratios from them again; the total is raised
// first, so the divisions never meet 0. A profit of 3 and then a loss of 1 give a win rate of 0.5,
// an average of 1 and a profit factor of 3. A break-even trade counts as not won and adds nothing
// to the gross loss.
void RegimeFitness::record(double pnl) {
  total += 1;
  total_pnl += pnl;
  if (pnl > 0) {
    wins += 1;
    gross_profit += pnl;
  } else {
    gross_loss += std::fabs(pnl);
  }
  win_rate = static_cast<double>(wins) / static_cast<double>(total);
  avg_pnl = total_pnl / static_cast<double>(total);
  // The floor of 0.01 avoids a division by zero; a record with 5 of profit and no loss shows a
  // factor of 500.
  profit_factor = gross_profit / std::max(0.01, gross_loss);
  last_updated = base::now_epoch();
}

Json LossDiagnosis::to_json() const {
  return Json{{"pnl", pnl},
              {"regime", regime},
              {"session", session},
              {"entry_confidence", entry_confidence},
              {"counter_trend_risk", counter_trend_risk},
              {"execution_advice", execution_advice},
              {"failure_mode", failure_mode},
              {"diagnosis", diagnosis},
              {"ts", ts}};
}

// The table is built on first use and shared by reference. Its indicators are descriptive texts:
// classify_instance_loss applies its own conditions and does not read them, so a change to one
// needs a matching look at the other.
const std::vector<LossPattern>& loss_patterns() {
  static const std::vector<LossPattern> patterns = {
      {"REGIME_MISMATCH", "市况错配", "策略在不擅长的市况下交易",
       {"regime not in best_regime", "current_regime_fitness < 0.3"}, "收紧市况过滤，仅在优势市况交易"},
      {"OVERTRADING_HIGH_RISK", "高风险过度交易", "在 HIGH 风险环境下开仓",
       {"counter_trend_risk == HIGH", "loss in HIGH risk"}, "HIGH 风险时晋升为 shadow_only"},
      {"LOW_CONFIDENCE_ENTRY", "低置信度入场", "入场置信度不足导致亏损",
       {"entry_confidence < 0.5", "loss on low confidence"}, "提高 min_confidence 阈值"},
      {"IGNORED_EXECUTION_ADVICE", "忽视执行建议", "Interpreter 建议 LIMIT_ONLY 或 WAIT，但仍开市价单",
       {"execution_advice in LIMIT_ONLY/WAIT_CONFIRMATION", "loss"}, "严格遵循执行建议"},
      {"SESSION_WEAKNESS", "时段弱势", "在特定交易时段表现持续不佳",
       {"same session losses > 60%", "session win_rate < 0.35"}, "在该时段降低仓位或暂停"},
      {"ADVERSE_VOLATILITY", "不利波动", "高波动环境下止损被扫",
       {"loss with volatility_state == HIGH", "failure_mode contains STOP_HUNT"}, "高波动时加宽止损或暂停"},
      {"PATTERN_FAILURE", "形态失败", "技术形态信号失败", {"failure_mode not NONE", "failure_mode not UNKNOWN"},
       "检查形态识别参数，收紧确认条件"},
  };
  return patterns;
}

// Tests each cause on its own, so one loss can carry several codes, in the order of the tests. An
// entry confidence of 0.4 in a RANGE regime with nothing else set gives
// "LOW_CONFIDENCE_ENTRY|REGIME_MISMATCH". The profit is not looked at, so the caller must pass
// losing trades only.
std::string classify_instance_loss(const Json& closure) {
  std::vector<std::string> codes;
  if (health_entry_confidence(closure) < 0.5) codes.emplace_back("LOW_CONFIDENCE_ENTRY");
  if (base::to_upper(base::json_text_or(closure, "counter_trend_risk")) == "HIGH") codes.emplace_back("OVERTRADING_HIGH_RISK");
  const std::string advice = base::to_upper(base::json_text_or(closure, "execution_advice"));
  if (advice == "LIMIT_ONLY" || advice == "WAIT_CONFIRMATION" || advice == "BLOCK_COUNTER_TREND")
    codes.emplace_back("IGNORED_EXECUTION_ADVICE");
  const std::string mode = base::to_upper(health_failure_mode(closure));
  // The mode follows a colon, which compute_health cuts off again when it counts codes.
  if (!mode.empty() && mode != "NONE" && mode != "UNKNOWN") codes.push_back("PATTERN_FAILURE:" + mode);
  const std::string regime = health_regime(closure);
  if (regime == "RANGE" || regime == "RANGING" || regime == "UNCERTAIN") codes.emplace_back("REGIME_MISMATCH");
  if (codes.empty()) codes.emplace_back("NORMAL_LOSS");
  return base::join(codes, "|");
}

// The rules run in order and the first match decides. The streak comes before the score, so 4
// straight losses give `rehabilitate` at 0.15 even with a score of 70. Under 3 trades the score is
// ignored, as it would rest mostly on neutral defaults.
SuggestedAction suggest_instance_action(long long trades, long long loss_streak, double score) {
  if (trades < 3) return loss_streak >= 3 ? SuggestedAction{"reduce_size", 0.55} : SuggestedAction{"normal", 1.0};
  if (loss_streak >= 5) return {"shadow_only", 0.0};
  if (loss_streak >= 4) return {"rehabilitate", 0.15};
  if (score < 20) return {"shadow_only", 0.0};
  if (score < 35) return {"rehabilitate", 0.25};
  if (score < 50) return {"reduce_size", 0.55};
  if (score < 65) return {"reduce_size", 0.75};
  return {"normal", 1.0};
}

Json InstanceHealth::to_dict() const {
  // Built key by key into room made for all of them: a nested initialiser
  // list copies every value twice, and the board makes this map for every
  // instance every cycle.
  Json out = Json::object();
  // 22 is the number of `put` calls below; raise it when a field is added.
  out.get_ref<Json::object_t&>().reserve(22);
  auto put = [&out](const char* key, Json value) { base::json_append_new_member(out, key, std::move(value)); };
  put("instance_id", instance_id);
  put("strategy_id", strategy_id);
  put("score", health_round(score, 1));
  put("grade", grade);
  put("win_rate_score", health_round(win_rate_score, 1));
  put("profit_factor_score", health_round(profit_factor_score, 1));
  put("consistency_score", health_round(consistency_score, 1));
  put("regime_fit_score", health_round(regime_fit_score, 1));
  put("recency_score", health_round(recency_score, 1));
  put("total_trades", total_trades);
  put("win_rate", health_round(win_rate, 4));
  put("profit_factor", health_round(profit_factor, 2));
  put("loss_streak", loss_streak);
  put("sharpe_20", health_round(sharpe_20, 4));
  put("total_pnl", health_round(total_pnl, 2));
  put("suggested_action", suggested_action);
  put("suggested_scale", health_round(suggested_scale, 4));
  put("rehabilitation_progress", health_round(rehabilitation_progress, 4));
  put("best_regime", best_regime);
  put("best_regime_win_rate", health_round(best_regime_win_rate, 4));
  put("current_regime_fitness", health_round(current_regime_fitness, 4));
  put("primary_loss_pattern", primary_loss_pattern);
  return out;
}

InstancePerformanceTracker::InstancePerformanceTracker(std::string instance_id, std::string strategy_id)
    : instance_id_(std::move(instance_id)), strategy_id_(std::move(strategy_id)) {}

void InstancePerformanceTracker::ingest_recent_closures(const std::vector<Json>& all_closures) {
  // Starts from an empty list on every call, so the caller passes the whole recent history and not
  // just new closures. The order matters: the last 20, the last 3 and the losing streak are all
  // taken from the end, which must therefore hold the newest trades.
  trades_.clear();
  for (const auto& row : all_closures) {
    if (!row.is_object()) continue;
    // A closure names its instance: it counts for that instance alone. Only
    // a closure that names none counts for every instance of its strategy,
    // so one instance's losing streak never shadows its siblings.
    const std::string instance = base::trim(base::json_text_or(row, "instance_id"));
    const bool mine = instance.empty() ? base::trim(base::json_text_or(row, "strategy_id")) == strategy_id_
                                       : instance == instance_id_;
    if (mine) trades_.push_back(row);
  }
  trade_count_ = static_cast<long long>(trades_.size());
  if (trades_.empty()) {
    win_rate_ = win_rate_20_ = profit_factor_ = sharpe_20_ = total_pnl_ = 0.0;
    loss_streak_ = 0;
    return;
  }

  // Parallel to trades_, index by index; the fitness loop further down relies on that.
  std::vector<double> pnls;
  pnls.reserve(trades_.size());
  for (const auto& t : trades_) pnls.push_back(health_pnl(t));

  long long wins = 0;
  double gross_profit = 0.0, gross_loss = 0.0;
  total_pnl_ = 0.0;
  for (double p : pnls) {
    total_pnl_ += p;
    if (p > 0) {
      ++wins;
      gross_profit += p;
    } else if (p < 0) {
      // A profit of exactly 0 enters neither gross sum but still counts as a trade below.
      gross_loss += -p;
    }
  }
  win_rate_ = static_cast<double>(wins) / static_cast<double>(pnls.size());
  // The test keeps the unsigned subtraction from wrapping on short lists; with 25 trades the
  // window starts at index 5.
  const std::size_t recent_from = pnls.size() > 20 ? pnls.size() - 20 : 0;
  const std::vector<double> last20(pnls.begin() + static_cast<std::ptrdiff_t>(recent_from), pnls.end());
  win_rate_20_ = static_cast<double>(std::count_if(last20.begin(), last20.end(), [](double p) { return p > 0; })) /
                 static_cast<double>(last20.size());
  profit_factor_ = gross_profit / std::max(0.01, gross_loss);
  loss_streak_ = 0;
  // Walks back from the newest trade to the first one that did not lose: -1, 2, -1, -3 gives a
  // streak of 2.
  for (auto it = pnls.rbegin(); it != pnls.rend() && *it < 0; ++it) ++loss_streak_;

  sharpe_20_ = 0.0;
  // With fewer than 3 trades the ratio stays 0. Otherwise it is mean over sample deviation times
  // the root of the count: profits of 1, 2 and 3 have mean 2 and deviation 1, giving about 3.46.
  // The floor under the deviation covers identical profits.
  if (last20.size() >= 3) {
    const double n = static_cast<double>(last20.size());
    double mean = 0.0;
    for (double p : last20) mean += p;
    mean /= n;
    double var = 0.0;
    for (double p : last20) var += (p - mean) * (p - mean);
    const double sd = std::sqrt(var / (n - 1.0));
    sharpe_20_ = mean / std::max(0.0001, sd) * std::sqrt(n);
  }

  // RegimeFitness::record accumulates, so the old maps must go first or trades seen in an earlier
  // call would count twice.
  regime_fitness_.clear();
  regime_order_.clear();
  session_fitness_.clear();
  loss_diagnoses_.clear();
  for (std::size_t i = 0; i < trades_.size(); ++i) {
    const Json& t = trades_[i];
    const double pnl = pnls[i];
    const std::string regime = health_regime(t);
    // Must run before the line below, whose operator[] inserts the label. The separate list is
    // needed because the map iterates in alphabetical order, not in order of appearance.
    if (!regime_fitness_.count(regime)) regime_order_.push_back(regime);
    regime_fitness_[regime].record(pnl);
    session_fitness_[health_label(base::json_text_or(t, "session_mode"))].record(pnl);
    if (pnl < 0) {
      LossDiagnosis d;
      d.pnl = pnl;
      d.regime = regime;
      d.session = health_label(base::json_text_or(t, "session_mode"));
      d.entry_confidence = health_entry_confidence(t);
      d.counter_trend_risk = base::json_text_or(t, "counter_trend_risk");
      d.execution_advice = base::json_text_or(t, "execution_advice");
      d.failure_mode = health_failure_mode(t);
      d.diagnosis = classify_instance_loss(t);
      d.ts = health_epoch_seconds(t);
      loss_diagnoses_.push_back(std::move(d));
    }
  }
  // Drops the oldest entries from the front, so the order stays oldest first.
  if (loss_diagnoses_.size() > 10)
    loss_diagnoses_.erase(loss_diagnoses_.begin(), loss_diagnoses_.end() - 10);
}

InstanceHealth InstancePerformanceTracker::compute_health(std::string_view current_regime, std::string_view,
                                                          const Json*) {
  const double now = base::monotonic();
  // Within the cache time neither a different regime nor newly ingested trades change the answer.
  if (has_cached_health_ && now - cached_at_ < kHealthCacheSeconds) return cached_health_;

  const long long n = trade_count_;
  InstanceHealth h;
  h.instance_id = instance_id_;
  h.strategy_id = strategy_id_;

  double wr = 0.5;
  if (n >= 5) wr = win_rate_20_;
  else if (n >= 1) wr = win_rate_;
  // The bonus grows with the sample, up to 20 points at 20 trades: 10 trades at a win rate of 0.6
  // score 60 + 10 = 70, while 20 trades at 0.9 reach 110 and are clamped to 100. Under 3 trades
  // the score is a neutral 50.
  h.win_rate_score =
      n < 3 ? 50.0 : std::clamp(wr * 100.0 + 20.0 * std::min(1.0, static_cast<double>(n) / 20.0), 0.0, 100.0);

  if (n < 3) {
    h.profit_factor_score = 50.0;
  } else {
    const double pf = profit_factor_;
    h.profit_factor_score = pf >= 2.0 ? 100 : pf >= 1.5 ? 85 : pf >= 1.2 ? 70 : pf >= 1.0 ? 55 : pf >= 0.8 ? 40
                            : pf >= 0.5 ? 25 : 10;
  }

  static constexpr double kConsistency[] = {100, 75, 50, 30, 15};
  // The table is indexed by the streak, so its length and the limit of 5 must change together.
  h.consistency_score = loss_streak_ < 5 ? kConsistency[loss_streak_] : 5.0;

  h.regime_fit_score = 50.0;
  h.best_regime = "UNKNOWN";
  h.best_regime_win_rate = 0.0;
  h.current_regime_fitness = 0.5;
  // Starting below any possible rate lets a regime with no wins still become the best when there
  // is no other. The strict comparison leaves ties with the regime seen first.
  double best = -std::numeric_limits<double>::infinity();
  for (const auto& label : regime_order_) {
    const RegimeFitness& f = regime_fitness_.at(label);
    // Regimes with under 5 trades are discounted, so a single lucky trade scores 1.0 x 0.2 = 0.2
    // and loses to 3 wins in 5 at 0.6. The discounted rate is also what is reported as the best
    // regime's win rate.
    const double weighted = f.win_rate * std::min(1.0, static_cast<double>(f.total) / 5.0);
    if (weighted > best) {
      best = weighted;
      h.best_regime = label;
      h.best_regime_win_rate = weighted;
    }
  }
  const std::string regime = base::to_upper(current_regime);
  // Without a regime the neutral 50 and 0.5 set above remain; a regime with fewer than 2 trades
  // gets slightly less, 40 and 0.4.
  if (!regime.empty()) {
    auto it = regime_fitness_.find(regime);
    if (it != regime_fitness_.end() && it->second.total >= 2) {
      const RegimeFitness& f = it->second;
      // 3 wins in 5 give 0.6 x 0.5 + 0.3 = 0.6, and 8 in 10 would give 1.1, so the result is
      // capped at 1.
      h.current_regime_fitness = std::min(1.0, f.win_rate * std::min(1.0, static_cast<double>(f.total) / 10.0) + 0.3);
      h.regime_fit_score = f.win_rate >= 0.6 ? 90 : f.win_rate >= 0.5 ? 70 : f.win_rate >= 0.4 ? 50
                           : f.win_rate >= 0.3 ? 30 : 15;
    } else {
      h.regime_fit_score = 40.0;
      h.current_regime_fitness = 0.4;
    }
  }

  h.recency_score = 50.0;
  if (n >= 3) {
    int wins = 0;
    double sum = 0.0;
    // The start index cannot wrap, because n is the size of trades_ as ingested and is at least 3
    // here.
    for (std::size_t i = trades_.size() - 3; i < trades_.size(); ++i) {
      const double p = health_pnl(trades_[i]);
      sum += p;
      if (p > 0) ++wins;
    }
    // The sum separates small wins from wins eaten up by a loss: 1, 1 and -5 hold two wins but sum
    // to -3, giving 65 instead of 90.
    if (wins >= 2) h.recency_score = sum > 0 ? 90 : 65;
    else if (wins == 1) h.recency_score = sum > 0 ? 60 : 40;
    else h.recency_score = 15;
  }

  // The weights add up to 1 and each part lies within 0 to 100, so the score does too. Parts of
  // 70, 70, 100, 90 and 60 give 21 + 17.5 + 20 + 13.5 + 6 = 78, a B.
  h.score = 0.30 * h.win_rate_score + 0.25 * h.profit_factor_score + 0.20 * h.consistency_score +
            0.15 * h.regime_fit_score + 0.10 * h.recency_score;
  h.grade = h.score >= 80 ? "A" : h.score >= 60 ? "B" : h.score >= 40 ? "C" : h.score >= 20 ? "D" : "F";

  const SuggestedAction action = suggest_instance_action(n, loss_streak_, h.score);
  h.suggested_action = action.action;
  h.suggested_scale = action.scale;

  // A vector instead of a map keeps the codes in order of appearance, so the strict comparison
  // below gives a tie to the code met first.
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& d : loss_diagnoses_) {
    for (const auto& part : base::split(d.diagnosis, '|')) {
      // Cutting at the colon counts all pattern failures as one code, whatever their mode; a code
      // without a colon is kept whole.
      const std::string code = part.substr(0, part.find(':'));
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == code; });
      if (it == counts.end()) counts.emplace_back(code, 1);
      else ++it->second;
    }
  }
  int top = 0;
  for (const auto& [code, count] : counts) {
    if (count > top) {
      top = count;
      h.primary_loss_pattern = code;
    }
  }

  if (is_penalized()) {
    // Three shadow trades of the five needed give 0.6, halved to 0.3 when none of them won.
    // Without a penalty the progress stays 0.
    h.rehabilitation_progress =
        std::min(1.0, static_cast<double>(shadow_trades_) / static_cast<double>(kMinShadowTrades));
    if (shadow_trades_ >= 3 && shadow_wins_ == 0) h.rehabilitation_progress *= 0.5;
  }

  h.total_trades = n;
  h.win_rate = n >= 5 ? win_rate_20_ : win_rate_;
  h.profit_factor = profit_factor_;
  h.loss_streak = loss_streak_;
  h.sharpe_20 = sharpe_20_;
  h.total_pnl = total_pnl_;
  // Limits the step back from the end to the entries that exist. The count of codes above used all
  // the diagnoses kept, not just these.
  const std::size_t keep = std::min<std::size_t>(5, loss_diagnoses_.size());
  h.recent_loss_diagnoses.assign(loss_diagnoses_.end() - static_cast<std::ptrdiff_t>(keep), loss_diagnoses_.end());

  cached_health_ = h;
  cached_at_ = now;
  has_cached_health_ = true;
  return h;
}

void InstancePerformanceTracker::apply_penalty(std::string level) {
  penalty_level_ = std::move(level);
  penalty_since_ = base::now_epoch();
  // The counters restart with every penalty, so earlier shadow trades cannot help to lift the new
  // one.
  shadow_trades_ = 0;
  shadow_wins_ = 0;
}

void InstancePerformanceTracker::record_shadow_trade(double pnl) {
  ++shadow_trades_;
  if (pnl > 0) ++shadow_wins_;
}

bool InstancePerformanceTracker::check_rehabilitation() {
  if (!is_penalized()) return true;
  // This test also protects the division below from a zero count.
  if (shadow_trades_ < kMinShadowTrades) return false;
  // All shadow trades since the penalty count, not just the last five: 2 wins in 5 keep it, and a
  // win in the sixth makes 3 in 6, which lifts it.
  if (static_cast<double>(shadow_wins_) / static_cast<double>(shadow_trades_) >= 0.5) {
    penalty_level_ = "none";
    return true;
  }
  return false;
}

}  // namespace pelmora::risk
