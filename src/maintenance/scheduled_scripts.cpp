/*
 * Turns the application's goal figures into daily and weekly text messages and runs a weekend
 * training that completes at most once a day. For the summaries, a tool entry fetches the
 * aggregate, a payload builder keeps what the message needs, and a formatter reads it through
 * small helpers that turn gaps into zeros or defaults. The weekend run keeps its state in one JSON
 * record per day, which is checked first, marked unfinished before the trainer starts and
 * rewritten with the outcome. Exceptions from these steps reach the tool entries, which turn them
 * into exit code 1.
 */
#include "maintenance/scheduled_scripts.hpp"

#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "authoring/autonomy_cycle.hpp"
#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "evolution/goal_targets.hpp"
#include "evolution/offline_training.hpp"
#include "evolution/training_services.hpp"

namespace pelmora::maintenance {

namespace {

constexpr double kCronDefaultDrawdownLimit = 10.0;
constexpr double kCronDefaultAutonomyMin = 85.0;

// A payload number: 0 when absent, empty or not a number.
double cron_number(const Json& obj, std::string_view key) {
  return base::json_to_number(base::json_at(obj, key)).value_or(0.0);
}

// A count as a whole number (booleans as 1 and 0).
std::string cron_count(double x) {
  // The cast cuts toward zero, so 2.9 prints as 2; infinities and NaN must go first, because
  // converting them to an integer is undefined.
  if (!std::isfinite(x)) return "0";
  return std::to_string(static_cast<long long>(x));
}

// The sign is read off the rounded text: 12.5 gives "+12.50", -3 gives "-3.00" and zero gives
// "+0.00".
std::string cron_signed(double x) {
  std::string t = base::format_fixed(x, 2);
  return t.starts_with("-") ? t : "+" + t;
}

Json cron_map(const Json& obj, std::string_view key) { return base::json_map_at(obj, key); }

// The gate's threshold, its default when absent or 0.
double cron_threshold(const Json& gates, std::string_view gate, double fallback) {
  // cron_number gives 0 for a missing threshold too, so a real 0 can't be told apart and takes the
  // fallback: an absent drawdown threshold shows as 10.00.
  const double v = cron_number(cron_map(gates, gate), "threshold");
  return v == 0.0 ? fallback : v;
}

std::string cron_status(const Json& gates) {
  // Only a JSON true passes; a missing value, 1 or the text "true" all read as WATCH.
  const Json& passed = base::json_at(gates, "all_passed");
  return passed.is_boolean() && passed.get<bool>() ? "PASS" : "WATCH";
}

std::string cron_generated_at() { return base::fmt_local(base::now(), "%Y-%m-%d %H:%M"); }

// Closed trades: `closed_trade_count`, else `closed_trades`.
double cron_closed(const Json& window) {
  // The first key wins whenever it holds something, even 0: a count of 0 beside `closed_trades` 7
  // gives 0. Only null or empty text moves on to the second key.
  const Json& n = base::json_at(window, "closed_trade_count");
  if (!n.is_null() && !(n.is_string() && n.get<std::string>().empty()))
    return cron_number(window, "closed_trade_count");
  return cron_number(window, "closed_trades");
}

std::string cron_param(const Json& params, const char* key) {
  const Json& v = base::json_at(params, key);
  return v.is_null() ? std::string("?") : base::py_str(v);
}

// A statistics number as the report shows it: whole numbers without a fraction.
Json cron_stat(const Json& stats, const char* key) {
  const Json& v = base::json_at(stats, key);
  return v.is_number() ? v : Json(0);
}

// Flushing standard output first keeps earlier output ahead of the error when both streams go to
// one log. The result is the process exit code.
int cron_failed(const char* tool, const std::exception& e) {
  std::cout << std::flush;
  std::cerr << tool << ": " << e.what() << "\n";
  return 1;
}

fs::path cron_root() { return core::get_storage_root(); }

}  // namespace

std::string load_promotion_mode(const fs::path& root) {
  const auto doc = base::read_bounded_json(root / "tenants" / "default" / "ops" / "runtime_state.json");
  if (!doc.value || !doc.value->is_object()) return "shadow";
  // Trimmed before the test for empty, so a value of blanks also reads as "shadow".
  const std::string mode = base::trim(base::json_text_or(*doc.value, "promotion_mode"));
  return mode.empty() ? std::string("shadow") : mode;
}

// Carries only what format_daily_message reads. A new line there that needs another window needs
// its key added here as well, or it will show 0.
Json build_daily_payload(const Json& goal_targets, const std::string& promotion_mode) {
  return Json{{"generated_at", cron_generated_at()},
              {"window_day", cron_map(goal_targets, "window_day")},
              {"gates", cron_map(goal_targets, "gates")},
              {"promotion_mode", promotion_mode}};
}

Json build_weekly_payload(const Json& goal_targets) {
  return Json{{"generated_at", cron_generated_at()},
              {"window_week", cron_map(goal_targets, "window_week")},
              {"window_month", cron_map(goal_targets, "window_month")},
              {"gates", cron_map(goal_targets, "gates")}};
}

std::string format_daily_message(const Json& data) {
  const Json day = cron_map(data, "window_day");
  const Json gates = cron_map(data, "gates");
  // Decides the headline tag as well as the amount; a day of exactly 0 counts as up and shows
  // "+0.00".
  const double pnl = cron_number(day, "realized_pnl");
  std::ostringstream m;
  // Measured values and limits both come from `gates`. The comparison signs are fixed text, so a
  // drawdown of 12 against a limit of 10 still prints "12.00% <= 10.00%"; only the status line
  // tells whether the gates passed.
  m << (pnl >= 0 ? "[UP]" : "[DOWN]") << " Pelmora - 每日摘要\n\n"
    << "[STATS] 交易概览\n"
    << "• 日已实现盈亏: $" << cron_signed(pnl) << "\n"
    << "• 平仓笔数: " << cron_count(cron_closed(day)) << "\n"
    << "• 胜率: " << base::format_fixed(cron_number(day, "win_rate_pct"), 1) << "%\n"
    << "• 盈亏比(PF): " << base::format_fixed(cron_number(day, "profit_factor"), 2) << "\n\n"
    << "[HIT] 终态门禁(按月口径判定)\n"
    << "• 状态: " << cron_status(gates) << "\n"
    << "• 回撤门禁: " << base::format_fixed(cron_number(cron_map(gates, "max_drawdown_pct"), "current"), 2)
    << "% <= " << base::format_fixed(cron_threshold(gates, "max_drawdown_pct", kCronDefaultDrawdownLimit), 2) << "%\n"
    << "• 自治门禁: " << base::format_fixed(cron_number(cron_map(gates, "autonomy_rate_pct"), "current"), 2)
    << "% >= " << base::format_fixed(cron_threshold(gates, "autonomy_rate_pct", kCronDefaultAutonomyMin), 2) << "%\n"
    << "• 当前模式: " << base::json_text_or(data, "promotion_mode", "shadow") << "\n"
    << "• 人工干预标记(当日): " << cron_count(cron_number(day, "manual_intervention_flag")) << "\n\n"
    << "[CLOCK] 报告时间: " << base::json_text_or(data, "generated_at");
  return m.str();
}

std::string format_weekly_message(const Json& data) {
  const Json week = cron_map(data, "window_week");
  const Json month = cron_map(data, "window_month");
  const Json gates = cron_map(data, "gates");
  std::ostringstream m;
  // Three sources meet here: trading figures come from the week, measured drawdown and autonomy
  // from the month, thresholds and status from `gates`. The status is not recomputed from the
  // numbers printed below it.
  m << "[STATS] Pelmora - 每周摘要\n\n"
    << "[UP] 本周汇总\n"
    << "• 周已实现盈亏: $" << cron_signed(cron_number(week, "realized_pnl")) << "\n"
    << "• 周平仓笔数: " << cron_count(cron_closed(week)) << "\n"
    << "• 周胜率: " << base::format_fixed(cron_number(week, "win_rate_pct"), 1) << "%\n"
    << "• 周盈亏比(PF): " << base::format_fixed(cron_number(week, "profit_factor"), 2) << "\n"
    << "• 周最大回撤: " << base::format_fixed(cron_number(week, "max_drawdown_pct"), 2) << "%\n"
    << "• 周最大连亏: " << cron_count(cron_number(week, "consecutive_loss_max")) << "\n\n"
    << "[HIT] 终态门禁(月口径)\n"
    << "• 状态: " << cron_status(gates) << "\n"
    << "• 月回撤: " << base::format_fixed(cron_number(month, "max_drawdown_pct"), 2)
    << "% / 阈值<= " << base::format_fixed(cron_threshold(gates, "max_drawdown_pct", kCronDefaultDrawdownLimit), 2)
    << "%\n"
    << "• 月自治率: " << base::format_fixed(cron_number(month, "autonomy_rate_pct"), 2)
    << "% / 阈值>= " << base::format_fixed(cron_threshold(gates, "autonomy_rate_pct", kCronDefaultAutonomyMin), 2)
    << "%\n"
    << "• 月人工干预交易日: " << cron_count(cron_number(month, "manual_trade_days_count")) << "\n"
    << "• 月自主交易日: " << cron_count(cron_number(month, "autonomous_trade_days_count")) << "\n\n"
    << "[CLOCK] 报告时间: " << base::json_text_or(data, "generated_at");
  return m.str();
}

// ---- weekend backtest ----

fs::path WeekendBacktest::result_file() const { return logs_dir / ("weekend_backtest_" + day + ".json"); }
// One log for all days, appended to by each training, unlike the result file, which has the day in
// its name.
fs::path WeekendBacktest::log_file() const { return logs_dir / "weekend_backtest.log"; }

void WeekendBacktest::log(const std::string& msg) const {
  *out << "[" << base::fmt_local(base::now(), "%H:%M:%S") << "] " << msg << "\n" << std::flush;
}

// Looks only at the record of `day`. The progress record and the records of failed runs hold
// false, so a later start on the same day trains again.
bool WeekendBacktest::check_already_run() const {
  // A damaged record counts as "not yet run".
  const auto doc = base::read_bounded_json(result_file());
  if (!doc.value || !doc.value->is_object()) return false;
  const Json& done = base::json_at(*doc.value, "completed");
  return done.is_boolean() && done.get<bool>();
}

namespace {

void write_weekend_record(const fs::path& file, const Json& record) {
  if (!base::atomic_write_json(file, record, 2))
    throw std::runtime_error("cannot write the weekend record " + file.string());
}

std::string weekend_started() { return base::fmt_local_iso(base::now()); }

}  // namespace

// Marks the day as unfinished before the trainer starts. If the process is killed midway, this
// record stays behind and check_already_run lets the next start try again.
void WeekendBacktest::write_progress(const std::string& step, const std::string& detail) const {
  write_weekend_record(result_file(),
                       Json{{"started", weekend_started()}, {"step", step}, {"detail", detail}, {"completed", false}});
}

// Trains once and turns the outcome into the day's record. A non-zero exit or missing statistics
// give a record with `completed` false; damaged statistics raise instead and leave the progress
// record in place, which is unfinished too. Only the last path, with readable statistics, closes
// the day.
Json WeekendBacktest::run_full_backtest() const {
  fs::create_directories(logs_dir);
  write_progress("running", "执行 30 天 5m 离线训练");
  const fs::path offline = app_root / "data" / "offline";
  // A copy, so the member keeps the command without the output folder. The folder added here must
  // be the one the statistics are read from below.
  std::vector<std::string> command = trainer_command;
  command.push_back("--output-dir");
  command.push_back(offline.string());
  log("执行: " + base::join(command, " "));
  const int code = run_trainer(command, app_root, log_file());
  if (code != 0) {
    Json record{{"started", weekend_started()},
                {"completed", false},
                {"return_code", code},
                {"report_file", log_file().string()}};
    write_weekend_record(result_file(), record);
    return record;
  }
  const fs::path stats_file = offline / "offline_stats.json";
  std::error_code ec;
  if (!fs::exists(stats_file, ec)) {
    Json record{{"started", weekend_started()},
                {"completed", false},
                {"return_code", code},
                {"detail", "offline_stats.json 未生成"},
                {"report_file", log_file().string()}};
    write_weekend_record(result_file(), record);
    return record;
  }
  const auto doc = base::read_bounded_json(stats_file);
  if (!doc.value || !doc.value->is_object())
    throw std::runtime_error("damaged training statistics " + stats_file.string() + ": " + doc.error);
  const Json& stats = *doc.value;
  const Json& best = base::json_at(stats, "best_params");
  // The numbers pass through cron_stat, so a missing one is stored as 0, and `best_params` that
  // are no object become an empty one, which the report shows as "?".
  Json record{{"started", weekend_started()},
              {"completed", true},
              {"best_params", best.is_object() ? best : Json::object()},
              {"total_trades", cron_stat(stats, "total_trades")},
              {"win_rate", cron_stat(stats, "win_rate")},
              {"total_pnl", cron_stat(stats, "total_pnl")},
              {"score", cron_stat(stats, "score")},
              {"return_pct", cron_stat(stats, "return_pct")},
              {"report_file", stats_file.string()},
              {"log_file", log_file().string()}};
  write_weekend_record(result_file(), record);
  return record;
}

// Works on failure records as well: without statistics it prints 0 trades, "0.00%", "$+0.00" and
// "?/?" for the EMA pair, followed by the path of the training log.
std::string WeekendBacktest::format_report(const Json& result) {
  const Json params = cron_map(result, "best_params");
  const Json& trades = base::json_at(result, "total_trades");
  std::ostringstream r;
  r << "[Weekend Backtest] " << base::fmt_local(base::now(), "%Y-%m-%d") << "\n\n"
    << "Trades: " << (trades.is_number() ? base::py_str(trades) : std::string("0")) << "\n"
    << "Win Rate: " << base::format_fixed(cron_number(result, "win_rate"), 2) << "%\n"
    << "PnL: $" << cron_signed(cron_number(result, "total_pnl")) << "\n"
    << "Score: " << base::format_fixed(cron_number(result, "score"), 2) << "\n"
    << "EMA: " << cron_param(params, "ema_short") << "/" << cron_param(params, "ema_long") << "\n"
    << "SL/TP: " << cron_param(params, "sl_atr") << " / " << cron_param(params, "tp_atr") << " ATR\n"
    << "Report: " << base::json_text_or(result, "report_file") << "\n";
  return r.str();
}

// A training that failed still ends with 0 after its report; only an exception leads to exit code
// 1, through the tool entry below.
int WeekendBacktest::run() const {
  if (check_already_run()) {
    log("周末回测今日已完成，跳过");
    return 0;
  }
  const Json result = run_full_backtest();
  *out << format_report(result) << std::flush;
  return 0;
}

// ---- tools ----

int cron_autonomy_cycle_tool_main(const std::vector<std::string>&) {
  try {
    const Json result =
        authoring::run_autonomy_loop_cycle(authoring::autonomy_services_in_use(), {}, "default", "cron_autonomy_cycle");
    std::cout << base::dump_line(result) << "\n" << std::flush;
    return 0;
  } catch (const std::exception& e) {
    return cron_failed("cron_autonomy_cycle", e);
  }
}

int cron_daily_summary_tool_main(const std::vector<std::string>&) {
  try {
    // Resolved once and used for both the mode and the aggregate, so the message describes a
    // single storage root.
    const fs::path root = cron_root();
    const std::string mode = load_promotion_mode(root);
    const Json data = build_daily_payload(evolution::aggregate_goal_targets(root, "default"), mode);
    std::cout << format_daily_message(data) << "\n" << std::flush;
    return 0;
  } catch (const std::exception& e) {
    return cron_failed("cron_daily_summary", e);
  }
}

int cron_weekly_report_tool_main(const std::vector<std::string>&) {
  try {
    const Json data = build_weekly_payload(evolution::aggregate_goal_targets(cron_root(), "default"));
    std::cout << format_weekly_message(data) << "\n" << std::flush;
    return 0;
  } catch (const std::exception& e) {
    return cron_failed("cron_weekly_report", e);
  }
}

int cron_weekend_full_backtest_tool_main(const std::vector<std::string>&) {
  WeekendBacktest w;
  // Fixed once, before training: a run that passes midnight still writes its final record to the
  // file it checked at the start.
  w.day = base::local_day(base::now());
  w.app_root = core::frozen_path::app_root();
  w.logs_dir = core::frozen_path::logs_dir();
  evolution::TrainingOptions o;
  o.days = 30;
  o.interval = "5m";
  o.mode = evolution::TrainingMode::train;
  w.trainer_command = evolution::training_child_command(o);
  w.run_trainer = [](const std::vector<std::string>& command, const fs::path& cwd, const fs::path& log) {
    base::SpawnOptions s;
    s.cwd = cwd;
    // The log is opened for appending, and errors follow standard output into it, so earlier
    // trainings stay readable and both streams share one file.
    s.out = base::Stdio::to_file(log, true);
    s.err = base::Stdio::to_stdout();
    return base::run(command, s).returncode;
  };
  w.out = &std::cout;
  try {
    return w.run();
  } catch (const std::exception& e) {
    return cron_failed("cron_weekend_full_backtest", e);
  }
}

}  // namespace pelmora::maintenance
