/*
 * Runs one offline training pass: fetches past bars, replays the rule strategy over them with
 * different parameter sets and leaves the best set in JSON files. offline_training_main turns
 * arguments into TrainingOptions; run_offline_training fetches, cuts the indicator warm-up rows
 * and takes one path: single test, regime-split search, Bayesian search or grid. The grid and
 * Bayesian paths write status, best-parameter, statistics and run-record files, then hand their
 * set to the effective-parameter file as not yet applied. auto_apply_effective_params marks the
 * set found in that file as applied, so it has to come after the hand-off.
 */
#include "evolution/offline_training.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/history_fetcher.hpp"
#include "core/app_config.hpp"
#include "core/effective_params.hpp"
#include "evolution/bayesian_search.hpp"
#include "evolution/training_files.hpp"

namespace pelmora::evolution {

namespace {

// EMA spans that decide which fetched bars become the working table. They equal the RuleParams
// defaults, so a run in once mode trades with the same spans that trimmed its bars.
constexpr int kWorkingShort = 9;
constexpr int kWorkingLong = 21;
constexpr int kStatusEvery = 5;
constexpr double kMaxFetchPauseS = 300.0;
constexpr const char* kGridDataset = "XAUUSD_5m_GridSearch";
constexpr const char* kBayesDataset = "XAUUSD_5m_Bayesian";
constexpr const char* kHandoffSource = "offline_training";

std::string shown(const Json& v) { return base::py_str(v); }

std::string now_local() { return base::fmt_local_iso_micros(base::now()); }

// Seconds to wait between fetch attempts, from the app settings. A finite number is clamped to 0
// .. 300, so -3 gives 0 and 1000 gives 300. A missing, non-numeric or non-finite value, or
// settings that throw, fall through to the default.
double fetch_pause_s() {
  try {
    Json cfg = core::load_app_config();
    if (auto v = base::json_to_number(base::json_at(cfg, "training_history_retry_pause_s"), false);
        v && std::isfinite(*v))
      return std::clamp(*v, 0.0, kMaxFetchPauseS);
  } catch (const std::exception& e) {
    // The default pause stands for settings that cannot be read.
    base::log_warning_once(std::string("[training] settings unreadable, pausing 5 s between attempts: ") + e.what());
  }
  return kDefaultFetchPauseS;
}


// The grid and Bayesian searches share this one status file, so a Bayesian run can find keys here
// that a grid run left behind.
fs::path status_path(const fs::path& dir) { return dir / "training_status.json"; }

void print_best_line(std::ostream& out, const BacktestStats& s) {
  out << "最优表现: 交易数 " << s.total_trades << ", 胜率 " << shown(s.win_rate) << "%, 总盈亏 $" << shown(s.total_pnl)
      << "\n";
}

// The record of one run: `offline_train_<local time>.json`.
void write_run_record(const fs::path& dir, std::size_t total_bars, const BacktestStats& s, const Json& head) {
  // The trade list is left out of this JSON because the trades are added to the record separately
  // below.
  Json stats = s.to_json(false);
  Json rec_stats{{"total_bars", total_bars},         {"total_trades", stats["total_trades"]},
                 {"wins", stats["wins"]},            {"losses", stats["losses"]},
                 {"total_pnl", stats["total_pnl"]},  {"win_rate", stats["win_rate"]},
                 {"by_regime", stats["by_regime"]},  {"by_side", stats["by_side"]}};
  // The head's keys (method, trial count, best value) stay at the top level beside "stats" and
  // "trades"; a head that is not an object counts as empty.
  Json record = head.is_object() ? head : Json::object();
  record["stats"] = rec_stats;
  Json trades = Json::array();
  for (const auto& t : s.trades) trades.push_back(t.to_json());
  record["trades"] = std::move(trades);
  write_training_json(dir / ("offline_train_" + base::fmt_local(base::now(), "%Y%m%d_%H%M%S") + ".json"), record);
}

void write_offline_stats(const fs::path& dir, const Json& compact) {
  Json j = compact;
  j["last_updated"] = now_local();
  write_training_json(dir / "offline_stats.json", j);
}

// Indicators are recomputed for each parameter set because the EMA spans are part of it. Rows
// without defined values are dropped first, so the replay covers fewer bars than the table passed
// in.
BacktestStats backtest_with(const BarTable& bars, const RuleParams& p) {
  return backtest_strategy(defined_indicators(bars, p.ema_short, p.ema_long), p);
}

}  // namespace

// ---- history ----

HistoryRequest public_history_request() {
  return [](const std::string& symbol, const std::string& interval, int days) {
    return bridge::request_public_history(symbol, interval, days);
  };
}

// Returns the first non-empty table. A request that throws, or a frame without a needed column, is
// printed and tried again; an empty answer is tried again without a message. When no attempt
// succeeds the result is an empty table, not an exception, and the caller has to test for it.
BarTable fetch_training_history(const TrainingOptions& o, const HistoryRequest& request, std::ostream& out) {
  const double pause = fetch_pause_s();
  for (int k = 1; k <= kTrainingFetchAttempts; ++k) {
    try {
      BarTable bars = BarTable::from_frame(request(o.symbol, o.interval, o.days));
      if (!bars.empty()) return bars;
    } catch (const std::exception& e) {
      out << "  获取数据尝试 " << k << "/" << kTrainingFetchAttempts << " 失败: " << e.what() << "\n";
    }
    // No pause follows the last attempt, since nothing is left to wait for.
    if (k < kTrainingFetchAttempts) base::sleep_for(pause);
  }
  return {};
}

// ---- grid ----

std::vector<RuleParams> training_grid() {
  // 3 x 3 x 3 x 3 = 81 sets, from {7, 21, 1.0, 1.5} to {12, 50, 2.0, 3.0}, with the take-profit
  // factor changing fastest. The order matters: both grid searches keep the earlier set when two
  // scores are equal.
  std::vector<RuleParams> grid;
  for (int s : {7, 9, 12})
    for (int l : {21, 26, 50})
      for (double sl : {1.0, 1.5, 2.0})
        for (double tp : {1.5, 2.0, 3.0}) grid.push_back(RuleParams{s, l, sl, tp});
  return grid;
}

// Searches the grid without printing or writing files, for the regime subsets. The result is empty
// only when every set leaves fewer than kMinGridRows defined rows. A result can still carry the
// score -9999, when no set reached 10 trades.
std::optional<SearchResult> grid_search(const BarTable& bars) {
  std::optional<SearchResult> best;
  for (const RuleParams& p : training_grid()) {
    IndicatorTable t = defined_indicators(bars, p.ema_short, p.ema_long);
    if (t.size() < kMinGridRows) continue;
    BacktestStats s = backtest_strategy(t, p);
    // The strict comparison keeps the first of equal scores. Parameters are stored as JSON so that
    // grid and Bayesian results have the same form.
    if (!best || s.score > best->stats.score) best = SearchResult{p.to_json(), std::move(s)};
  }
  return best;
}

Json compact_stats(const BacktestStats& s) {
  Json full = s.to_json(false);
  // The zero test avoids a division by zero when nothing was traded. Example: 123.45 over 12
  // trades is 10.2875, stored as 10.29.
  const double avg = s.total_trades > 0 ? base::round_half_even(s.total_pnl / s.total_trades, 2) : 0.0;
  return Json{{"total_trades", s.total_trades},
              {"wins", s.wins},
              {"losses", s.losses},
              {"total_pnl", full["total_pnl"]},
              {"win_rate", full["win_rate"]},
              {"score", full["score"]},
              {"avg_trade_pnl", avg},
              {"by_regime", full["by_regime"]},
              {"by_side", full["by_side"]},
              {"ledger_factor", s.scored ? s.ledger_factor : 1.0},
              {"raw_score", s.scored ? s.raw_score : 0.0}};
}

// Unlike grid_search, this has no minimum row count: the first set becomes the best whatever its
// score, so the result exists from the first pass on and can be dereferenced below.
SearchResult train_parameters(const BarTable& working, const fs::path& dir, std::ostream& out) {
  const std::vector<RuleParams> grid = training_grid();
  const int total = static_cast<int>(grid.size());
  out << "=== 开始参数训练 (网格搜索) ===\n参数组合总数: " << total << "\n";
  std::optional<SearchResult> best;
  for (int k = 0; k < total; ++k) {
    const RuleParams& p = grid[static_cast<std::size_t>(k)];
    BacktestStats s = backtest_with(working, p);
    if (!best || s.score > best->stats.score) {
      best = SearchResult{p.to_json(), std::move(s)};
      const BacktestStats& b = best->stats;
      out << "[" << k + 1 << "/" << total << "] 发现新最优参数: " << shown(best->params) << " -> PnL: $"
          << shown(b.total_pnl) << ", 胜率: " << shown(b.win_rate) << "%, 交易数: " << b.total_trades << "\n";
    }
    // Status is written at k = 0, 5, 10 and so on, and at the last set whatever the total. With 81
    // sets, k = 5 reports epoch 6 and progress 600 / 81 = 7.4. The figures are those of the best
    // set so far, not of the set just tried.
    if (k % kStatusEvery == 0 || k == total - 1) {
      const Json bs = best->stats.to_json(false);
      write_training_json(status_path(dir),
                          Json{{"isTraining", true},
                               {"progress", base::round_half_even((k + 1) * 100.0 / total, 1)},
                               {"currentEpoch", k + 1},
                               {"totalEpochs", total},
                               {"winRate", bs["win_rate"]},
                               {"pnl", bs["total_pnl"]},
                               {"totalTrades", best->stats.total_trades},
                               {"activeDataset", kGridDataset}});
    }
  }
  out << "=== 训练完成 ===\n最优参数: " << shown(best->params) << "\n";
  print_best_line(out, best->stats);
  if (fs::exists(status_path(dir))) {
    // A damaged status (another writer cut it short) counts as empty: the
    // run's results matter more than the earlier status keys.
    Json status = read_object_or_empty(status_path(dir));
    // Only these two keys change, so the win rate, P&L and trade count from the loop's last write
    // remain as the final figures.
    status["isTraining"] = false;
    status["progress"] = 100.0;
    write_training_json(status_path(dir), status);
  }
  const Json compact = compact_stats(best->stats);
  write_training_json(dir / "best_params.json",
                      Json{{"best_params", best->params}, {"stats", compact}, {"last_updated", now_local()}});
  write_offline_stats(dir, compact);
  write_run_record(dir, working.size(), best->stats, Json::object());
  write_effective_params(best->params, compact, "grid", out);
  // The move comes last because the file writes and the hand-off above still read the result.
  return std::move(*best);
}

// Lets the optimizer choose the parameters, then replays the chosen set over the whole working
// table to get full statistics. The best value comes from the study, while the stats come from
// this replay. The status file is not touched until the search has ended.
SearchResult train_parameters_bayesian(const BarTable& working, const fs::path& dir, int n_trials, std::ostream& out) {
  out << "=== 开始参数训练 (贝叶斯优化, n_trials=" << n_trials << ") ===\n";
  BayesianStudyParams settings;
  settings.n_trials = n_trials;
  BayesianOptimizer optimizer(working, settings);
  auto [best_params, study] = optimizer.optimize();
  const double best_value = study.best_value();
  // Conversion cuts fractional EMA spans to integers for the replay, while the files below keep
  // the optimizer's own map. A value that is not a number throws here, before this function has
  // written anything.
  const RuleParams rule = RuleParams::from_json(best_params);
  BacktestStats stats = backtest_with(working, rule);
  out << "=== 贝叶斯优化完成 ===\n最优参数: " << shown(best_params) << "\n最优值: " << shown(best_value) << "\n";
  print_best_line(out, stats);

  const Json full = stats.to_json(false);
  // New values are laid over the existing status, so keys not set here, such as the epoch counters
  // of a grid run, are kept.
  Json status = read_object_or_empty(status_path(dir));
  status["isTraining"] = false;
  status["progress"] = 100.0;
  status["method"] = "bayesian";
  status["n_trials"] = n_trials;
  status["winRate"] = full["win_rate"];
  status["pnl"] = full["total_pnl"];
  status["totalTrades"] = stats.total_trades;
  status["activeDataset"] = kBayesDataset;
  write_training_json(status_path(dir), status);

  const Json compact = compact_stats(stats);
  write_training_json(dir / "best_params.json", Json{{"best_params", best_params},
                                                     {"stats", compact},
                                                     {"method", "bayesian"},
                                                     {"n_trials", n_trials},
                                                     {"best_value", best_value},
                                                     {"last_updated", now_local()}});
  write_offline_stats(dir, compact);
  write_run_record(dir, working.size(), stats,
                   Json{{"method", "bayesian"}, {"n_trials", n_trials}, {"best_value", best_value}});
  write_effective_params(best_params, compact, "bayesian", out);
  return SearchResult{best_params, std::move(stats)};
}

// Splits the bars by ADX and runs a grid search on each part, then one on the whole table as
// "GLOBAL". `working_adx` must match `working` row for row, because its positions are used to
// select bars. Results go to regime_params.json only; the effective-parameter file is not written
// here.
Json train_parameters_regime_aware(const BarTable& working, const std::vector<double>& working_adx, const fs::path& dir,
                                   std::ostream& out) {
  out << "=== Regime-Aware 参数训练 ===\n";
  if (working_adx.size() != working.size()) throw std::invalid_argument("ADX column missing for regime-aware training");
  std::vector<std::uint32_t> trend_rows, range_rows;
  // The threshold belongs to the trend side: 25.0 goes to the trend rows and 24.9 to the ranging
  // rows, the same cut that detect_regime describes. A NaN would compare false and land in
  // ranging.
  for (std::size_t j = 0; j < working_adx.size(); ++j)
    (working_adx[j] >= kTrendAdx ? trend_rows : range_rows).push_back(static_cast<std::uint32_t>(j));
  const std::string trend_name(market::to_text(market::Regime::weak_trend));
  const std::string range_name(market::to_text(market::Regime::ranging));
  out << trend_name << ": " << trend_rows.size() << " 根K线, " << range_name << ": " << range_rows.size() << " 根K线\n";

  auto entry = [](const SearchResult& r, std::size_t rows) {
    const Json s = r.stats.to_json(false);
    return Json{{"params", r.params},
                {"stats", {{"total_trades", s["total_trades"]}, {"win_rate", s["win_rate"]},
                           {"total_pnl", s["total_pnl"]}, {"score", s["score"]}}},
                {"bars", rows}};
  };
  Json regimes = Json::object();
  // The pairs hold pointers, so the row lists are not copied. A regime with too few rows, or whose
  // search gives no result, gets no key under "regimes", so readers must expect it to be absent.
  for (const auto& [name, rows] : {std::pair{trend_name, &trend_rows}, std::pair{range_name, &range_rows}}) {
    if (rows->size() < kMinRegimeRows) {
      out << name << " 子集样本不足，跳过\n";
      continue;
    }
    // Selected rows keep their time order but close up the gaps between them. The search
    // recomputes the indicators, ADX included, on this shortened table, so a row's regime there
    // can differ from the one that selected it.
    const BarTable subset = working.select(*rows);
    if (auto best = grid_search(subset)) regimes[name] = entry(*best, subset.size());
  }
  Json doc{{"trained_at", now_local()}, {"adx_threshold", static_cast<int>(kTrendAdx)}, {"regimes", regimes}};
  const fs::path path = dir / "regime_params.json";
  // Written before the global search, so the regime results are already on disk if that search
  // fails. The file is written again once "GLOBAL" has been added.
  write_training_json(path, doc);
  out << "Regime 参数已保存到 " << path.string() << "\n";

  // Trims the indicator warm-up from the working table once more, so the global search starts from
  // fewer bars than `working` holds.
  const BarTable whole = defined_indicators(working, kWorkingShort, kWorkingLong).bars(working);
  if (whole.size() >= kMinRegimeRows) {
    if (auto best = grid_search(whole)) {
      doc["GLOBAL"] = entry(*best, whole.size());
      write_training_json(path, doc);
    }
  }
  return doc;
}

// ---- hand-off ----

void write_effective_params(const Json& best_params, const Json& compact, const std::string& method, std::ostream& out) {
  const std::string stamp = now_local();
  const long long trades = base::json_int(compact, "total_trades", 0);
  const double win_rate = base::json_num(compact, "win_rate", 0.0);
  char note[128];
  // The win rate is already a percentage: 42 trades at 57.14 read as 42 and 57.1% in the note.
  // snprintf bounds the text to the buffer.
  std::snprintf(note, sizeof note, "来源:离线训练(%lld笔,胜率%.1f%%)", trades, win_rate);
  Json entry{{"params", best_params}, {"stats", compact},  {"method", method},          {"applied_at", stamp},
             {"auto_apply", false},   {"applied", false},  {"source", kHandoffSource}};
  Json suggestions = Json::array();
  for (auto it = best_params.begin(); it != best_params.end(); ++it)
    suggestions.push_back(Json{{"id", "TRAINING_" + base::to_upper(method)},
                               {"param", it.key()},
                               {"applied_value", it.value()},
                               {"suggested_value", it.value()},
                               {"applied", false},
                               {"auto_apply", false},
                               {"source", kHandoffSource},
                               {"note", note}});
  Json offline = best_params;
  offline["review_pending"] = true;
  const bool ok = core::update_effective_file([&](Json& file) {
    Json history = file.value("history", Json::array());
    // value() covers a missing history, and this test covers one stored with another type, so
    // push_back gets an array. The newest entry goes to the end, and the trimming below drops the
    // oldest from the front.
    if (!history.is_array()) history = Json::array();
    history.push_back(entry);
    while (history.size() > static_cast<std::size_t>(kHandoffHistory)) history.erase(history.begin());
    // Only the keys the hand-off owns change: the strategy runtime's keys
    // (runtime_scheduler, strategy_type, ...) stay for its recovery.
    file["params"] = best_params;
    file["suggestions"] = suggestions;
    // A copy of the parameters with the review mark, so the mark does not end up in "params" or
    // the current entry.
    file["offline_params"] = offline;
    file["quality_context"] = Json{{"source", kHandoffSource},
                                   {"total_trades", base::json_at(compact, "total_trades")},
                                   {"win_rate", base::json_at(compact, "win_rate")},
                                   {"total_pnl", base::json_at(compact, "total_pnl")},
                                   {"avg_trade_pnl", base::json_at(compact, "avg_trade_pnl")}};
    file["current"] = entry;
    file["history"] = history;
    file["updated_at"] = stamp;
    file["source"] = kHandoffSource;
  });
  // A failed write is logged rather than thrown, so the training results already written to the
  // training folder still stand and the run continues.
  if (!ok) base::log_warning_once("[training] the effective-parameter file could not be written");
  out << "[回路4] effective_params → " << core::effective_config_path().string() << "\n";
}

// Marks the handed-off parameters as applied without changing their values. Failures are printed
// and not passed on, so they do not alter the run's exit code.
void auto_apply_effective_params(std::ostream& out) {
  const fs::path path = core::effective_config_path();
  try {
    if (!fs::exists(path)) {
      out << "[回路4] effective_params.json 不存在，跳过自动应用\n";
      return;
    }
    // Carries the callback's early exit out to the caller. It is tested before `ok`, so an entry
    // that was applied earlier is reported as a skip whatever the update returned.
    bool already = false;
    const bool ok = core::update_effective_file([&](Json& file) {
      // Null when "current" is missing or not an object. The suggestions and the offline
      // parameters are still marked in that case.
      Json* current = file.contains("current") && file["current"].is_object() ? &file["current"] : nullptr;
      if (current && base::json_truthy(base::json_at(*current, "applied"))) {
        already = true;
        return;
      }
      const std::string stamp = now_local();
      if (current) {
        (*current)["auto_apply"] = true;
        (*current)["applied"] = true;
        (*current)["applied_at"] = stamp;
      }
      if (auto it = file.find("suggestions"); it != file.end() && it->is_array()) {
        for (Json& s : *it) {
          if (!s.is_object()) continue;
          s["auto_apply"] = true;
          s["applied"] = true;
          // An applied value that is already there is kept; only a suggestion without one takes
          // over its suggested value.
          if (!s.contains("applied_value")) s["applied_value"] = base::json_at(s, "suggested_value");
        }
      }
      if (auto it = file.find("offline_params"); it != file.end() && it->is_object()) (*it)["review_pending"] = false;
      file["updated_at"] = stamp;
    });
    if (already) {
      out << "[回路4] 当前参数已应用，跳过\n";
      return;
    }
    if (!ok) throw std::runtime_error("cannot write " + path.string());
    out << "[回路4] --auto-apply: 参数已自动应用 → " << path.string() << "\n";
  } catch (const std::exception& e) {
    out << "[回路4] 自动应用失败: " << e.what() << "\n";
  }
}

// ---- the run ----

int run_offline_training(const TrainingOptions& o, const HistoryRequest& request, std::ostream& out) {
  const fs::path dir = o.output_dir.empty() ? default_training_dir() : o.output_dir;
  fs::create_directories(dir);
  out << "获取 " << o.symbol << " 近 " << o.days << " 天 " << o.interval << " 数据...\n" << std::flush;
  const BarTable fetched = fetch_training_history(o, request, out);
  if (fetched.empty()) {
    out << "错误: 无法获取 " << o.symbol << " 数据\n" << std::flush;
    return 1;
  }
  out << "有效K线: " << fetched.size() << " 根\n" << std::flush;
  const IndicatorTable working_ind = defined_indicators(fetched, kWorkingShort, kWorkingLong);
  // `working` and `working_ind.adx` come from the same row list, so they line up entry by entry,
  // which the regime-aware training checks and relies on.
  const BarTable working = working_ind.bars(fetched);

  // Once mode replays the default parameters (9, 21, 1.0, 3.0) and writes a run record only. It
  // returns before any search or auto-apply, so those options have no effect in this mode.
  if (o.mode == TrainingMode::once) {
    const RuleParams p;
    const BacktestStats s = backtest_with(working, p);
    out << "单次测试结果:\n交易数: " << s.total_trades << " | 胜率: " << shown(s.win_rate) << "% | 盈亏: $"
        << shown(s.total_pnl) << "\n";
    write_run_record(dir, working.size(), s, Json::object());
    return 0;
  }
  // Regime-aware training takes precedence over the method: with both given, no Bayesian search is
  // run.
  if (o.regime_aware) train_parameters_regime_aware(working, working_ind.adx, dir, out);
  else if (o.method == SearchMethod::bayesian) train_parameters_bayesian(working, dir, o.bayesian_trials, out);
  else train_parameters(working, dir, out);
  if (o.auto_apply) auto_apply_effective_params(out);
  out << std::flush;
  return 0;
}

// Parses the arguments and runs the training. Returns 0 for help, 2 for a usage error, otherwise
// the run's own code. The first argument is taken as the program name.
int offline_training_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"离线训练与参数优化", args.empty() ? "offline_train" : args[0]};
  TrainingOptions o;
  std::string output_dir, mode = "train", method = "grid";
  bool auto_flag = false, train_flag = false;
  app.add_flag("--auto", auto_flag, "started by the engine");
  app.add_flag("--train", train_flag, "offline training mode");
  app.add_option("--days", o.days, "days of history")->check(CLI::Range(1, 36500))->capture_default_str();
  app.add_option("--interval", o.interval, "bar interval")->capture_default_str();
  app.add_option("--symbol", o.symbol, "history symbol")->capture_default_str();
  app.add_option("--output-dir", output_dir, "training folder");
  app.add_option("--mode", mode, "once or train")->check(CLI::IsMember({"once", "train"}))->capture_default_str();
  app.add_option("--method", method, "grid or bayesian")->check(CLI::IsMember({"grid", "bayesian"}))->capture_default_str();
  app.add_option("--bayesian-trials", o.bayesian_trials, "trials of the Bayesian search")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_flag("--regime-aware", o.regime_aware, "回路2: 按 WEAK_TREND/RANGING 拆分独立训练");
  app.add_flag("--auto-apply", o.auto_apply, "回路4: 自动应用最优参数 (跳过人工审批)");
  app.add_option("--poll-seconds", o.poll_seconds, "accepted; not used")->capture_default_str();
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  // The parser treats argv[0] as the program name, so an empty list needs a stand-alone name. The
  // pointers borrow from `args`, which outlives the parse.
  if (argv.empty()) argv.push_back("offline_train");
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << app.help() << "error: " << e.what() << "\n";
    return 2;
  }
  o.output_dir = output_dir;
  // The parser accepts just the two listed words for each option, so the fallback branch can only
  // mean "train" here and "grid" below. An empty output folder is resolved to the default by
  // run_offline_training.
  o.mode = mode == "once" ? TrainingMode::once : TrainingMode::train;
  o.method = method == "bayesian" ? SearchMethod::bayesian : SearchMethod::grid;
  return run_offline_training(o, public_history_request(), out);
}

int offline_training_main(const std::vector<std::string>& argv) {
  return offline_training_main(argv, std::cout, std::cerr);
}

}  // namespace pelmora::evolution
