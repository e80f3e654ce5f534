#include "maintenance/scheduled_scripts.hpp"

#include <iostream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "evolution/briefing/briefing.hpp"
#include "evolution/goal_targets.hpp"

namespace pelmora::maintenance {

namespace {

namespace fs = std::filesystem;

constexpr double kDrawdownThresholdDefault = 10.0;
constexpr double kAutonomyThresholdDefault = 85.0;

Json map_or_empty(const Json& obj, std::string_view key) {
  const Json& v = base::json_at(obj, key);
  return v.is_object() ? v : Json::object();
}

// A number of the payload, 0 when absent, empty or not a number.
double figure(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  if (base::json_blank(v)) return 0.0;
  return base::json_to_number(*v, false).value_or(0.0);
}

double closed_count(const Json& window) {
  const Json* v = base::json_find(window, "closed_trade_count");
  return base::json_blank(v) ? figure(window, "closed_trades") : figure(window, "closed_trade_count");
}

double threshold(const Json& gates, std::string_view gate, double fallback) {
  const double t = figure(map_or_empty(gates, gate), "threshold");
  return t == 0.0 ? fallback : t;
}

std::string signed_money(double x) { return (x >= 0 ? "+" : "") + base::format_fixed(x, 2); }
std::string whole(double x) { return std::to_string(base::whole_part(x).value_or(0)); }

std::string status_of(const Json& gates) { return base::json_bool(gates, "all_passed") ? "PASS" : "WATCH"; }

Json goal_targets() { return evolution::aggregate_goal_targets(core::get_app_dir(), "default"); }

std::string param_or_mark(const Json& params, std::string_view key) {
  const Json* v = base::json_find(params, key);
  return v && !v->is_null() ? base::py_str(*v) : "?";
}

void log_line(const std::string& msg) {
  std::cout << "[" << base::fmt_local(base::now(), "%H:%M:%S") << "] " << msg << std::endl;
}

}  // namespace

std::string load_promotion_mode() {
  const auto read = base::read_bounded_json(core::runtime_state_path("default"));
  if (read.value && read.value->is_object()) {
    const std::string mode = base::trim(base::json_text_or(*read.value, "promotion_mode"));
    if (!mode.empty()) return mode;
  }
  return "shadow";
}

Json build_daily_payload() {
  const Json targets = goal_targets();
  return Json{{"generated_at", base::fmt_local(base::now(), "%Y-%m-%d %H:%M")},
              {"window_day", map_or_empty(targets, "window_day")},
              {"gates", map_or_empty(targets, "gates")},
              {"promotion_mode", load_promotion_mode()}};
}

Json build_weekly_payload() {
  const Json targets = goal_targets();
  return Json{{"generated_at", base::fmt_local(base::now(), "%Y-%m-%d %H:%M")},
              {"window_week", map_or_empty(targets, "window_week")},
              {"window_month", map_or_empty(targets, "window_month")},
              {"gates", map_or_empty(targets, "gates")}};
}

std::string format_daily_message(const Json& data) {
  const Json day = map_or_empty(data, "window_day");
  const Json gates = map_or_empty(data, "gates");
  const double pnl = figure(day, "realized_pnl");
  return std::string(pnl >= 0 ? "[UP]" : "[DOWN]") + " Pelmora - 每日摘要\n\n" +
         "[STATS] 交易概览\n"
         "• 日已实现盈亏: $" +
         signed_money(pnl) + "\n" + "• 平仓笔数: " + whole(closed_count(day)) + "\n" +
         "• 胜率: " + base::format_fixed(figure(day, "win_rate_pct"), 1) + "%\n" +
         "• 盈亏比(PF): " + base::format_fixed(figure(day, "profit_factor"), 2) + "\n\n" +
         "[HIT] 终态门禁(按月口径判定)\n"
         "• 状态: " +
         status_of(gates) + "\n" +
         "• 回撤门禁: " + base::format_fixed(figure(map_or_empty(gates, "max_drawdown_pct"), "current"), 2) +
         "% <= " + base::format_fixed(threshold(gates, "max_drawdown_pct", kDrawdownThresholdDefault), 2) + "%\n" +
         "• 自治门禁: " + base::format_fixed(figure(map_or_empty(gates, "autonomy_rate_pct"), "current"), 2) +
         "% >= " + base::format_fixed(threshold(gates, "autonomy_rate_pct", kAutonomyThresholdDefault), 2) + "%\n" +
         "• 当前模式: " + base::json_text_or(data, "promotion_mode", "shadow") + "\n" +
         "• 人工干预标记(当日): " + whole(figure(day, "manual_intervention_flag")) + "\n\n" +
         "[CLOCK] 报告时间: " + base::json_text_or(data, "generated_at");
}

std::string format_weekly_message(const Json& data) {
  const Json week = map_or_empty(data, "window_week");
  const Json month = map_or_empty(data, "window_month");
  const Json gates = map_or_empty(data, "gates");
  return "[STATS] Pelmora - 每周摘要\n\n"
         "[UP] 本周汇总\n"
         "• 周已实现盈亏: $" +
         signed_money(figure(week, "realized_pnl")) + "\n" + "• 周平仓笔数: " + whole(closed_count(week)) + "\n" +
         "• 周胜率: " + base::format_fixed(figure(week, "win_rate_pct"), 1) + "%\n" +
         "• 周盈亏比(PF): " + base::format_fixed(figure(week, "profit_factor"), 2) + "\n" +
         "• 周最大回撤: " + base::format_fixed(figure(week, "max_drawdown_pct"), 2) + "%\n" +
         "• 周最大连亏: " + whole(figure(week, "consecutive_loss_max")) + "\n\n" +
         "[HIT] 终态门禁(月口径)\n"
         "• 状态: " +
         status_of(gates) + "\n" + "• 月回撤: " + base::format_fixed(figure(month, "max_drawdown_pct"), 2) +
         "% / 阈值<= " + base::format_fixed(threshold(gates, "max_drawdown_pct", kDrawdownThresholdDefault), 2) +
         "%\n" + "• 月自治率: " + base::format_fixed(figure(month, "autonomy_rate_pct"), 2) +
         "% / 阈值>= " + base::format_fixed(threshold(gates, "autonomy_rate_pct", kAutonomyThresholdDefault), 2) +
         "%\n" + "• 月人工干预交易日: " + whole(figure(month, "manual_trade_days_count")) + "\n" +
         "• 月自主交易日: " + whole(figure(month, "autonomous_trade_days_count")) + "\n\n" +
         "[CLOCK] 报告时间: " + base::json_text_or(data, "generated_at");
}

std::string format_weekend_report(const Json& result) {
  const Json params = map_or_empty(result, "best_params");
  return "[Weekend Backtest] " + base::fmt_local(base::now(), "%Y-%m-%d") + "\n\n" +
         "Trades: " + whole(figure(result, "total_trades")) + "\n" +
         "Win Rate: " + base::format_fixed(figure(result, "win_rate"), 2) + "%\n" + "PnL: $" +
         signed_money(figure(result, "total_pnl")) + "\n" + "Score: " + base::format_fixed(figure(result, "score"), 2) +
         "\n" + "EMA: " + param_or_mark(params, "ema_short") + "/" + param_or_mark(params, "ema_long") + "\n" +
         "SL/TP: " + param_or_mark(params, "sl_atr") + " / " + param_or_mark(params, "tp_atr") + " ATR\n" +
         "Report: " + base::json_text_or(result, "report_file") + "\n";
}

int cron_autonomy_cycle_tool_main(const std::vector<std::string>&) {
  try {
    const auto runner = evolution::briefing::installed_autonomy_cycle_runner();
    if (!runner) throw std::runtime_error("the autonomy cycle is not available in this build");
    std::cout << base::dump_line(runner("default", "cron_autonomy_cycle")) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << base::dump_line(Json{{"ok", false}, {"error", e.what()}}) << std::endl;
    return 1;
  }
}

int cron_daily_summary_tool_main(const std::vector<std::string>&) {
  try {
    std::cout << format_daily_message(build_daily_payload()) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "cron_daily_summary: " << e.what() << "\n";
    return 1;
  }
}

int cron_weekly_report_tool_main(const std::vector<std::string>&) {
  try {
    std::cout << format_weekly_message(build_weekly_payload()) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "cron_weekly_report: " << e.what() << "\n";
    return 1;
  }
}

int cron_weekend_full_backtest_tool_main(const std::vector<std::string>&) {
  const fs::path root = core::frozen_path::app_root();
  const fs::path logs = core::frozen_path::logs_dir();
  const fs::path result_file = logs / ("weekend_backtest_" + base::fmt_local(base::now(), "%Y%m%d") + ".json");
  const fs::path log_file = logs / "weekend_backtest.log";
  if (auto done = base::read_bounded_json(result_file);
      done.value && done.value->is_object() && base::json_bool(*done.value, "completed")) {
    log_line("周末回测今日已完成，跳过");
    return 0;
  }
  auto write = [&](const Json& record) {
    if (!base::atomic_write_json(result_file, record, 2))
      throw std::runtime_error("cannot write " + result_file.string());
  };
  auto started = [] { return base::fmt_local_iso_micros(base::now()); };
  try {
    fs::create_directories(logs);
    write(
        Json{{"started", started()}, {"step", "running"}, {"detail", "执行 30 天 5m 离线训练"}, {"completed", false}});
    const std::vector<std::string> command{
        core::executable_path().string(), "--auto", "--train", "--days", "30", "--interval", "5m", "--mode", "train"};
    log_line("执行: " + base::join(command, " "));
    base::SpawnOptions o;
    o.cwd = root;
    o.in = base::Stdio::null();
    o.out = base::Stdio::to_file(log_file, true);
    o.err = base::Stdio::to_stdout();
    const int code = base::run(command, o).returncode;
    Json result;
    const fs::path stats_file = root / "data" / "offline" / "offline_stats.json";
    if (code != 0) {
      result = {
          {"started", started()}, {"completed", false}, {"return_code", code}, {"report_file", log_file.string()}};
    } else if (!fs::exists(stats_file)) {
      result = {{"started", started()},
                {"completed", false},
                {"return_code", code},
                {"detail", "offline_stats.json 未生成"},
                {"report_file", log_file.string()}};
    } else {
      const auto stats = base::read_bounded_json(stats_file);
      if (!stats.value || !stats.value->is_object()) throw std::runtime_error("damaged " + stats_file.string());
      const Json& s = *stats.value;
      result = {{"started", started()},
                {"completed", true},
                {"best_params", map_or_empty(s, "best_params")},
                {"total_trades", base::json_at(s, "total_trades").is_null() ? Json(0) : s["total_trades"]},
                {"win_rate", base::json_at(s, "win_rate").is_null() ? Json(0) : s["win_rate"]},
                {"total_pnl", base::json_at(s, "total_pnl").is_null() ? Json(0) : s["total_pnl"]},
                {"score", base::json_at(s, "score").is_null() ? Json(0) : s["score"]},
                {"return_pct", base::json_at(s, "return_pct").is_null() ? Json(0) : s["return_pct"]},
                {"report_file", stats_file.string()},
                {"log_file", log_file.string()}};
    }
    write(result);
    std::cout << format_weekend_report(result);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "cron_weekend_full_backtest: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pelmora::maintenance
