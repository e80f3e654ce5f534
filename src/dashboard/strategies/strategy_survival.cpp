/*
 * Turns the paper ledger and the live performance factors into a score and a verdict per strategy,
 * and into advice for a single one. Ledger lines become trades grouped by strategy id; sv_stats
 * folds a group into figures, and the state builder adds and subtracts points from them before it
 * picks the verdict. Trades must stay in ledger order throughout, because drawdown and loss
 * streaks depend on it. The feedback sends its one row through the same snapshot builder as the
 * full map, so both follow the same verdict rules.
 */
#include "dashboard/strategies/strategy_survival.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/marketplace_stages.hpp"
#include "market/regime_vocabulary.hpp"
#include "risk/live_performance_factors.hpp"

namespace pelmora::dashboard {

namespace {

// Listed by priority: the first key with non-blank text names the trade's regime and the later
// ones are not read.
constexpr const char* kRegimeKeys[] = {"regime", "selection_regime", "market_structure", "regime_label"};
constexpr std::size_t kRegimeRowsShown = 4;
// Serves both the promotion verdict and the sample blocker of the feedback. The blocker's text and
// the score step at 15 trades spell the number out themselves, so a change here has to be repeated
// there.
constexpr long long kPromoteMinTrades = 15;
constexpr long long kWarmupTrades = 5;
constexpr const char* kResubmitText = "可带着当前结果重新提交审核或继续准备部署";

double sv_round(double x, int digits) { return base::round_half_even(x, digits); }

// Lets stage and decision words match whatever their case or surrounding blanks.
std::string sv_trim_lower(const Json& v) { return base::to_lower(base::trim(base::json_text(v))); }

// An entry that is missing, not convertible or not finite counts as 0, so one bad ledger value
// cannot turn the running sums into NaN.
double sv_number(const Json& obj, std::string_view key) {
  const Json* v = base::json_find_set(obj, key);
  if (!v) return 0.0;
  const auto n = base::json_to_number(*v, false);
  return n && std::isfinite(*n) ? *n : 0.0;
}

struct SvStats {
  long long n = 0;
  long long wins = 0;
  double win_rate = 0.0;  // percent, one decimal
  double profit_factor = 0.0;
  double total_pnl = 0.0;
  double max_drawdown_pct = 0.0;
  long long current_loss_streak = 0;
  long long max_loss_streak = 0;
  double avg_confidence = 0.0;
};

// Walks the trades once, in the order given. Equity starts at 0 and drawdown is a percentage of
// the highest equity so far: pnl 100, -30, 50 gives equity 100, 70, 120 and a drawdown of 30%. It
// can exceed 100% when equity falls below zero after a small peak.
SvStats sv_stats(const std::vector<PaperTrade>& trades) {
  SvStats s;
  s.n = static_cast<long long>(trades.size());
  double total = 0.0, equity = 0.0, peak = 0.0, confidence = 0.0;
  for (const PaperTrade& t : trades) {
    if (t.pnl > 0) ++s.wins;
    total += t.pnl;
    confidence += t.confidence;
    equity += t.pnl;
    peak = std::max(peak, equity);
    // Nothing is measured until equity has been above zero, which also keeps the division away
    // from a zero peak. A run that opens with losses therefore shows no drawdown until its first
    // positive peak.
    if (peak > 0) s.max_drawdown_pct = std::max(s.max_drawdown_pct, std::max(0.0, (peak - equity) / peak * 100.0));
    // A trade with zero pnl is neither a win nor a loss, yet it ends the losing streak. After the
    // loop the current streak is the one still open at the last trade.
    if (t.pnl < 0) {
      ++s.current_loss_streak;
      s.max_loss_streak = std::max(s.max_loss_streak, s.current_loss_streak);
    } else {
      s.current_loss_streak = 0;
    }
  }
  // Callers compare the rounded figures with their thresholds: 1499 wins in 2500 trades are
  // 59.96%, become 60.0 and pass a limit of 60.
  s.win_rate = s.n ? sv_round(static_cast<double>(s.wins) / static_cast<double>(s.n) * 100.0, 1) : 0.0;
  s.profit_factor = _calc_profit_factor_from_trades(trades);
  s.total_pnl = sv_round(total, 2);
  s.max_drawdown_pct = sv_round(s.max_drawdown_pct, 2);
  s.avg_confidence = s.n ? sv_round(confidence / static_cast<double>(s.n), 4) : 0.0;
  return s;
}

PaperTradesByStrategy sv_read_ledger() {
  PaperTradesByStrategy out;
  const std::string path = paper_trading_ledger_path();
  if (path.empty()) return out;
  for (const Json& line : base::read_ndjson(path)) {
    if (!line.is_object()) continue;
    PaperTrade trade = paper_trade_from_json(line);
    if (trade.strategy_id.empty()) continue;
    // std::move is only a cast, so the id is still intact when it is used as the map key; the
    // trade is moved when push_back takes it.
    out[trade.strategy_id].push_back(std::move(trade));
  }
  return out;
}

// Live buckets are looked up by the trimmed, lower-case id, whereas paper trades are matched in
// their original case. The result is an object even when the strategy has no bucket.
Json sv_live_bucket(const std::string& strategy_id, const Json& artifact) {
  const Json& strategies = base::json_at(artifact, "strategy");
  const Json& bucket = base::json_at(strategies, base::to_lower(base::trim(strategy_id)));
  return bucket.is_object() ? bucket : Json::object();
}

}  // namespace

std::string paper_trading_ledger_path() {
  const RuntimeFolders f = runtime_folders();
  std::error_code ec;
  // With an error code, exists answers false instead of throwing, so a folder that cannot be
  // examined just passes the search on to the next one.
  for (const std::filesystem::path& p :
       {f.logs_dir / "paper_trading_ledger.ndjson", f.data_dir / "bridge" / "paper_trading_ledger.ndjson"})
    if (std::filesystem::exists(p, ec)) return p.string();
  return {};
}

PaperTrade paper_trade_from_json(const Json& line) {
  PaperTrade t;
  t.strategy_id = base::trim(base::json_text(base::json_at(line, "strategy_id")));
  t.pnl = sv_number(line, "pnl");
  t.confidence = sv_number(line, "confidence");
  std::string regime;
  for (const char* key : kRegimeKeys) {
    regime = base::trim(market::regime_value_text(base::json_at(line, key)));
    if (!regime.empty()) break;
  }
  // The placeholder passes through the same normaliser as a named regime, because trades are later
  // grouped by the exact text of this label.
  t.regime = market::normalize_regime_label(regime.empty() ? std::string("UNKNOWN") : regime);
  return t;
}

// The map is returned only after a complete read. An exception halfway drops the trades gathered
// so far, so no verdict rests on part of a ledger.
PaperTradesByStrategy _read_all_paper_trades_by_strategy() {
  try {
    return sv_read_ledger();
  } catch (const std::exception& e) {
    // An unreadable ledger reads as no trades; the verdicts still build.
    base::log_warning_once(std::string("[survival] paper ledger unreadable: ") + e.what());
    return {};
  }
}

// Reads and groups the whole ledger on each call; work over many strategies should take the full
// map once instead. The id is trimmed to match the trimmed keys.
std::vector<PaperTrade> _read_paper_trades_for_strategy(const std::string& strategy_id) {
  PaperTradesByStrategy all = _read_all_paper_trades_by_strategy();
  auto it = all.find(base::trim(strategy_id));
  return it == all.end() ? std::vector<PaperTrade>{} : std::move(it->second);
}

// Trades of 30, -20 and 10 give 40 / 20 = 2.0. Without a loss the result is an amount, not a
// ratio, which matters wherever it is compared with a limit.
double _calc_profit_factor_from_trades(const std::vector<PaperTrade>& trades) {
  double profit = 0.0, loss = 0.0;
  for (const PaperTrade& t : trades) {
    if (t.pnl > 0) profit += t.pnl;
    if (t.pnl < 0) loss += -t.pnl;
  }
  if (loss > 0) return sv_round(profit / loss, 2);
  return profit > 0 ? sv_round(profit, 2) : 0.0;
}

Json _build_regime_stats_for_trades(const std::vector<PaperTrade>& trades) {
  std::map<std::string, std::vector<PaperTrade>> groups;
  for (const PaperTrade& t : trades) groups[t.regime].push_back(t);
  // Keeps the sort keys beside the finished JSON, so the comparator need not read them back out of
  // it.
  struct Row {
    std::string regime;
    long long trades;
    double total_pnl;
    Json json;
  };
  std::vector<Row> rows;
  for (const auto& [regime, list] : groups) {
    const SvStats s = sv_stats(list);
    // Below 4 trades a regime stays neutral whatever its result. Five trades with a total of 12
    // and a profit factor of 1.3 are strong; the same figures from three trades are neutral.
    std::string fitness = "neutral";
    if (s.n >= 4 && s.total_pnl > 0 && s.profit_factor >= 1.2)
      fitness = "strong";
    else if (s.n >= 4 && s.total_pnl < 0 && s.profit_factor < 0.9)
      fitness = "weak";
    rows.push_back({regime, s.n, s.total_pnl,
                    Json{{"regime", regime},
                         {"trades", s.n},
                         {"winRate", s.win_rate},
                         {"profitFactor", s.profit_factor},
                         {"totalPnl", s.total_pnl},
                         {"fitness", fitness}}});
  }
  // The order has meaning beyond display: the survival state takes the first strong row as the
  // best regime and shows only the leading rows. Regime names are unique here, so the last
  // comparison settles every tie.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.trades != b.trades) return a.trades > b.trades;
    if (a.total_pnl != b.total_pnl) return a.total_pnl > b.total_pnl;
    return a.regime < b.regime;
  });
  Json out = Json::array();
  for (Row& r : rows) out.push_back(std::move(r.json));
  return out;
}

Json _build_strategy_survival_state(const std::string& strategy_id, const Json& row,
                                    const std::vector<PaperTrade>& trades, const Json& performance_artifact) {
  const Json bucket = sv_live_bucket(strategy_id, performance_artifact);
  const SvStats s = sv_stats(trades);
  const std::string stage = sv_trim_lower(base::json_at(row, "lifecycle_stage"));

  // The start equals the lower bound of the keep verdict, so a net loss of points leads to
  // down-weighting. For example, 15 trades, 60% wins, profit factor 1.4, positive pnl and 10%
  // drawdown give 55 + 8 + 10 + 12 + 6 + 4 = 95.
  double score = 55.0;
  std::vector<std::string> reasons;
  std::string status = "keep", pool = "keep", lifecycle = "keep_in_paper";
  std::string recommendation = "继续保留在候选池内，滚动观察后再决定是否晋级。";

  // Both conditions must hold. A row outside the paper stage that does have trades is scored like
  // any other, and a paper row without trades falls into the warm-up.
  if (stage != "paper" && s.n == 0) {
    score = 35.0;
    status = "not_in_paper";
    lifecycle = "enter_paper_first";
    recommendation = "先进入 Paper 并收集真实样本，再谈优胜劣汰。";
    reasons.push_back("尚未进入 Paper 或没有真实运行样本");
  } else if (s.n < kWarmupTrades) {
    // Two points per trade: three trades give 48, and four, the most possible here, give 50.
    score = 42.0 + static_cast<double>(std::min<long long>(10, 2 * s.n));
    status = "warmup";
    pool = "observe";
    lifecycle = "collect_samples";
    recommendation = "样本还少，先继续收集样本，不急着淘汰或晋级。";
    reasons.push_back("Paper 样本仍少于 5 笔，当前仅 " + std::to_string(s.n) + " 笔");
  } else {
    if (s.n >= 15)
      score += 8;
    else if (s.n >= 8)
      score += 4;
    if (s.win_rate >= 60)
      score += 10;
    else if (s.win_rate >= 50)
      score += 4;
    else if (s.win_rate < 45) {
      score -= 8;
      reasons.push_back("胜率偏低:" + base::format_fixed(s.win_rate, 1) + "%");
    }
    if (s.profit_factor >= 1.35)
      score += 12;
    else if (s.profit_factor >= 1.15)
      score += 6;
    else if (s.profit_factor < 1.0) {
      score -= 12;
      reasons.push_back("盈亏比偏弱:" + base::format_fixed(s.profit_factor, 2));
    }
    if (s.total_pnl > 0)
      score += 6;
    else if (s.total_pnl < 0) {
      score -= 10;
      reasons.push_back("累计收益为负:" + base::format_fixed(s.total_pnl, 2));
    }
    // Between 12% and 20% the score is unchanged. A drawdown of exactly 0 earns no bonus either,
    // since it may only mean that equity never rose above zero.
    if (s.max_drawdown_pct > 30) {
      score -= 18;
      reasons.push_back("最大回撤过大:" + base::format_fixed(s.max_drawdown_pct, 1) + "%");
    } else if (s.max_drawdown_pct > 20) {
      score -= 8;
    } else if (s.max_drawdown_pct > 0 && s.max_drawdown_pct <= 12) {
      score += 4;
    }
    // Uses the streak still open at the end of the ledger, not the longest one, so a single trade
    // without a loss lifts the penalty.
    if (s.current_loss_streak >= 3) {
      score -= s.current_loss_streak >= 5 ? 18 : 10;
      reasons.push_back("近期连续亏损达到 " + std::to_string(s.current_loss_streak) + " 笔");
    }
  }

  const std::string decision = [&] {
    std::string d = sv_trim_lower(base::json_at(bucket, "decision"));
    return d.empty() ? std::string("neutral") : d;
  }();
  const std::string bucket_reason = base::json_text(base::json_at(bucket, "reason"));
  // The live decision moves the score in every branch, including warm-up: four paper trades with a
  // block give 50 - 22 = 28, while the status remains warmup. Words other than these three change
  // nothing.
  if (decision == "block") {
    score -= 22;
    reasons.push_back("真实成交表现已触发阻断:" + bucket_reason);
  } else if (decision == "downweight") {
    score -= 10;
    reasons.push_back("真实成交表现建议降权:" + bucket_reason);
  } else if (decision == "favor") {
    score += 8;
    reasons.push_back("真实成交表现稳定，可适度保留优先级");
  }
  score = sv_round(std::clamp(score, 0.0, 100.0), 1);

  // Strategies without enough samples keep the verdict set above, however low their score is.
  if (status != "warmup" && status != "not_in_paper") {
    // The tests run from the harshest down, and a live decision outranks the points: a 95 reduced
    // to 85 by a live downweight still ends as downweight. A high score alone does not promote
    // either; with fewer than 15 trades a 91 stays at keep.
    if (decision == "block" || score < 28) {
      status = pool = "pause";
      lifecycle = "pause_and_optimize";
      recommendation = "先暂停进入候选池，修正参数和风控后再恢复 Paper。";
    } else if (decision == "downweight" || score < 55) {
      status = pool = "downweight";
      lifecycle = "keep_in_paper";
      recommendation = "继续留在 Paper，但先降权和缩量，再观察是否恢复。";
    } else if (s.n >= kPromoteMinTrades && score >= 78 && s.win_rate >= 55 && s.profit_factor >= 1.2 &&
               s.max_drawdown_pct <= 20) {
      status = "promote_candidate";
      pool = "keep";
      lifecycle = "prepare_review";
      recommendation = "样本和稳定性达标，可准备复审或推进更高等级验证。";
    } else {
      status = pool = "keep";
      lifecycle = "keep_in_paper";
      recommendation = "继续留在候选池滚动比较，观察是否进一步拉开优势。";
    }
  }

  const Json regimes = _build_regime_stats_for_trades(trades);
  // Rows come with the most trades first, so this is the most traded strong regime, not the most
  // profitable. With no strong one, the most traded regime stands in whatever its fitness.
  Json best_regime = "";
  for (const Json& r : regimes)
    if (r["fitness"] == "strong") {
      best_regime = r["regime"];
      break;
    }
  if (best_regime == "" && !regimes.empty()) best_regime = regimes[0]["regime"];
  // The best regime was chosen from all rows, so it can be missing from this shortened list.
  Json shown = Json::array();
  for (std::size_t i = 0; i < regimes.size() && i < kRegimeRowsShown; ++i) shown.push_back(regimes[i]);

  // The fallbacks are neutral, a multiplier of 1 and a bias of 0, so a strategy without a live
  // bucket is reported as unadjusted.
  const auto bucket_number = [&](const char* key, double fallback) {
    const Json* v = base::json_find_set(bucket, key);
    const auto n = v ? base::json_to_number(*v, false) : std::nullopt;
    return sv_round(n && std::isfinite(*n) ? *n : fallback, 4);
  };
  return Json{{"status", status},
              {"score", score},
              {"sampleSize", s.n},
              {"candidatePoolAction", pool},
              {"lifecycleAction", lifecycle},
              {"recommendedAction", recommendation},
              {"reason", reasons.empty() ? std::string("样本表现暂时稳定") : base::join(reasons, "；")},
              {"liveMultiplier", bucket_number("live_multiplier", 1.0)},
              {"confidenceBias", bucket_number("confidence_bias", 0.0)},
              {"worthPromoting", status == "promote_candidate"},
              {"shouldPause", pool == "pause"},
              {"shouldDownweight", pool == "downweight"},
              {"bestRegime", best_regime},
              {"regimeStats", shown},
              {"profitFactor", s.profit_factor},
              {"winRate", s.win_rate},
              {"totalPnl", s.total_pnl},
              {"maxDrawdownPct", s.max_drawdown_pct},
              {"currentLossStreak", s.current_loss_streak},
              {"maxLossStreak", s.max_loss_streak},
              {"updatedAt", market_now_iso()}};
}

Json _build_strategy_survival_snapshot_map(const Json& state, const PaperTradesByStrategy* trades_by_strategy,
                                           const Json* performance_artifact) {
  // Declared outside the branch because the pointer refers to it until the loop over the rows has
  // finished.
  PaperTradesByStrategy read;
  if (!trades_by_strategy) {
    read = _read_all_paper_trades_by_strategy();
    trades_by_strategy = &read;
  }
  Json artifact = Json::object();
  if (performance_artifact) {
    artifact = *performance_artifact;
  } else {
    try {
      artifact = risk::load_live_performance_factors(false);
    } catch (const std::exception& e) {
      // Without live factors every bucket is neutral; the verdicts still build.
      base::log_warning_once(std::string("[survival] live performance factors unavailable: ") + e.what());
    }
  }
  // Both arms of the conditional below are const vectors of the same type, so the trades are
  // passed by reference and not copied for each row.
  static const std::vector<PaperTrade> kNone;
  Json out = Json::object();
  const Json& rows = base::json_at(state, "strategies");
  if (!rows.is_object()) return out;
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    // The row key must equal the trimmed ledger id exactly, case included; otherwise the row is
    // judged as having no trades.
    const auto found = trades_by_strategy->find(it.key());
    out[it.key()] =
        _build_strategy_survival_state(it.key(), it.value().is_object() ? it.value() : Json::object(),
                                       found == trades_by_strategy->end() ? kNone : found->second, artifact);
  }
  return out;
}

Json _load_param_suggestion_payload() {
  const RuntimeFolders f = runtime_folders();
  for (const std::filesystem::path& p :
       {f.config_dir / "params_suggestion.json", f.logs_dir / "params_suggestion.json"}) {
    Json v = _read_json_file(p);
    // An empty object counts as no suggestion, so a blank file in the configuration folder does
    // not hide one in the logs folder.
    if (v.is_object() && !v.empty()) return v;
  }
  return Json::object();
}

Json param_suggestion_params(const Json& payload) {
  const Json& params = base::json_at(payload, "params");
  // A top-level object wins even when it is empty; the nested map is consulted only if this one is
  // absent or of another type.
  if (params.is_object()) return params;
  const Json& nested = base::json_at(base::json_at(payload, "suggestion"), "params");
  return nested.is_object() ? nested : Json::object();
}

Json _build_strategy_paper_feedback(const std::string& strategy_id) {
  const Json state = _load_strategy_market_state();
  // Refers into the loaded state, which must therefore outlive the row.
  const Json& row = base::json_at(base::json_at(state, "strategies"), strategy_id);
  if (!row.is_object() || row.empty()) throw std::out_of_range("未找到策略: " + strategy_id);
  const std::vector<PaperTrade> trades = _read_paper_trades_for_strategy(strategy_id);
  const SvStats s = sv_stats(trades);

  // Handing over the trades already read spares a second pass over the ledger and makes the
  // verdict rest on the same samples as the figures reported beside it.
  PaperTradesByStrategy only{{strategy_id, trades}};
  Json one_state = Json{{"strategies", Json{{strategy_id, row}}}};
  const Json survival = _build_strategy_survival_snapshot_map(one_state, &only)[strategy_id];
  const Json suggestion = param_suggestion_params(_load_param_suggestion_payload());

  const std::string stage = sv_trim_lower(base::json_at(row, "lifecycle_stage"));
  // Blockers withhold the re-submission, recommendations only advise and mostly start at milder
  // limits: a win rate of 43% brings a recommendation but no blocker, and so does a drawdown of
  // 20%.
  Json blockers = Json::array();
  if (stage != "paper") blockers.push_back("该策略当前不在 Paper 阶段，暂时没有可回流的运行样本。");
  if (s.n < kPromoteMinTrades)
    blockers.push_back("Paper 样本不足，当前仅 " + std::to_string(s.n) + " 笔，建议继续积累到 15 笔以上。");
  if (s.n > 0 && s.win_rate < 40)
    blockers.push_back("胜率仅 " + base::format_fixed(s.win_rate, 1) + "%，暂不建议直接复审。");
  // Without a loss the profit factor is the plain gross profit, so the ratio limit is applied only
  // when at least one trade lost.
  const bool some_loss = std::any_of(trades.begin(), trades.end(), [](const PaperTrade& t) { return t.pnl < 0; });
  if (s.n > 0 && some_loss && s.profit_factor < 1.2)
    blockers.push_back("盈亏比仅 " + base::format_fixed(s.profit_factor, 2) + "，需要先优化出场或过滤条件。");
  if (s.max_drawdown_pct > 30)
    blockers.push_back("最大回撤达到 " + base::format_fixed(s.max_drawdown_pct, 1) + "%，建议先收紧风险。");

  Json recommendations = Json::array();
  if (s.n == 0)
    recommendations.push_back("先让策略继续跑 Paper，收集至少一轮真实样本后再优化。");
  else if (s.win_rate < 45)
    recommendations.push_back("优先收紧入场过滤条件，减少弱信号和假突破。");
  if (s.profit_factor > 0 && s.profit_factor < 1.2)
    recommendations.push_back("优先优化出场规则，避免止盈过短或止损过宽。");
  if (s.max_drawdown_pct > 15) recommendations.push_back("优先下调单笔风险和最大持仓数量，把回撤先压住。");
  if (!suggestion.empty()) {
    // The text names at most four parameters to stay short; the complete map is returned as
    // paramsSuggestion.
    std::vector<std::string> preview;
    for (auto it = suggestion.begin(); it != suggestion.end() && preview.size() < 4; ++it)
      preview.push_back(it.key() + "=" + base::json_text(it.value()));
    recommendations.push_back("已识别参数建议，可重点复核：" + base::join(preview, "，"));
  }
  const std::string pool = base::json_text(base::json_at(survival, "candidatePoolAction"));
  if (pool == "downweight")
    recommendations.push_back("该策略最近处于降权观察期，建议继续缩量并对比同组策略。");
  else if (pool == "pause")
    recommendations.push_back("该策略已达到暂停候选池的条件，建议先回到参数优化或风控修正。");
  if (recommendations.empty())
    recommendations.push_back("当前表现基本稳定，可保留参数并继续观察，再决定是否提交复审。");

  // A promotion candidate already satisfies every numeric limit among the blockers, so for it only
  // the stage can still block: a row with good trades that has left the paper stage.
  const bool worth = base::json_at(survival, "worthPromoting") == true;
  const std::string survival_text = base::json_text(base::json_at(survival, "recommendedAction"));
  // The first matching case wins. An empty blocker list already implies the paper stage and at
  // least 15 trades; once something blocks, a parameter suggestion takes precedence over the
  // survival advice.
  std::string next;
  if (worth && blockers.empty())
    next = survival_text.empty() ? std::string(kResubmitText) : survival_text;
  else if (s.n >= kPromoteMinTrades && blockers.empty())
    next = kResubmitText;
  else if (!suggestion.empty())
    next = "先按运行反馈优化参数，再继续 Paper 验证";
  else if (!survival_text.empty())
    next = survival_text;
  else
    next = "继续跑 Paper 收集样本";

  // A blank display name falls back to the id. The stage is returned as stored, although the
  // checks above used its trimmed, lower-case form.
  const std::string name = base::trim(base::json_text(base::json_at(row, "display_name")));
  return Json{{"strategy_id", strategy_id},
              {"name", name.empty() ? strategy_id : name},
              {"lifecycle_stage", base::json_text(base::json_at(row, "lifecycle_stage"))},
              {"stats",
               {{"totalTrades", s.n},
                {"winRate", s.win_rate},
                {"profitFactor", s.profit_factor},
                {"totalPnl", s.total_pnl},
                {"maxDrawdownPct", s.max_drawdown_pct},
                {"avgConfidence", s.avg_confidence}}},
              {"blockers", blockers},
              {"recommendations", recommendations},
              {"paramsSuggestion", suggestion},
              {"survival", survival},
              {"next_action", next},
              {"worth_resubmitting", worth && blockers.empty()}};
}

}  // namespace pelmora::dashboard
