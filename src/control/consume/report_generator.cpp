/*
 * Renders analysis results held as JSON into an HTML dashboard, a Markdown daily report and a JSON
 * summary, and cleaned events into a CSV table. The render and export functions build their output
 * in memory; the save functions check the tenant name, choose the path and pass the text to
 * write_whole, which throws on failure. generate_all ties the first three outputs together and
 * asks the shared analytics engine for whatever the caller did not supply.
 */
#include "control/consume/report_generator.hpp"

#include <iostream>
#include <map>

#include "base/data_frame.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "control/consume/analytics_engine.hpp"
#include "core/trading_types.hpp"

namespace pelmora::control::consume {

namespace {

const char* const kWarn = "[WARN]\xEF\xB8\x8F";  // the marker followed by U+FE0F

fs::path dashboard_dir() { return consumed_dir() / "dashboard"; }
fs::path export_dir() { return consumed_dir() / "export"; }

std::string f2(double x) { return base::format_fixed(x, 2); }
std::string esc(const std::string& s) { return base::html_escape(s); }

// A failed write throws, so a path returned by the functions built on this one names a file that
// was written.
void write_whole(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  if (!base::atomic_write_text(path, text)) throw std::runtime_error("cannot write " + path.string());
}

// The sign follows the dollar: 12.5 gives "$+12.50" and -3 gives "$-3.00". Zero is handled first
// so that it carries no sign.
std::string signed_money(double x) {
  if (x == 0) return "$0.00";
  return std::string("$") + (x > 0 ? "+" : "-") + f2(std::abs(x));
}

long long count_of(const Json& counts, const char* key) {
  return counts.is_object() ? base::json_int(counts, key, 0) : 0;
}

// The arguments go into the HTML unchanged, here and in kv, so text taken from data has to pass
// through esc before the call.
std::string card(const std::string& label, const std::string& value, const std::string& cls, const std::string& sub) {
  return "    <div class=\"card\"><div class=\"label\">" + label + "</div><div class=\"value " + cls + "\">" + value +
         "</div><div class=\"sub\">" + sub + "</div></div>\n";
}

std::string kv(const std::string& key, const std::string& value, const std::string& cls = "") {
  return "    <div class=\"kv\"><span class=\"k\">" + key + "</span><span class=\"v" + (cls.empty() ? "" : " " + cls) +
         "\">" + value + "</span></div>\n";
}

// Copied into a string so that callers can take a null-terminated c_str().
std::string buy_word() { return std::string(core::to_text(core::Side::buy)); }
std::string sell_word() { return std::string(core::to_text(core::Side::sell)); }

// Absent and null both become an empty cell; text is written without JSON quotes.
std::string cell_text(const Json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return base::py_str(*v);
}

}  // namespace

// window_stats must be an object, because value() throws on other types. daily_report and insights
// may be null; the page then shows zeros and a fixed placeholder.
std::string render_dashboard(const DashboardData& data) {
  const Json& ws = data.window_stats;
  const double total_pnl = base::json_num(ws, "total_pnl");
  const long long events = base::json_int(ws, "event_count");
  const double latency = base::json_num(ws, "avg_latency_ms");
  const std::string pnl_class = total_pnl >= 0 ? "positive" : "negative";
  // 500 and 1000 themselves are neutral.
  const std::string latency_class = latency < 500 ? "positive" : (latency > 1000 ? "negative" : "neutral");
  // The cast avoids integer division: 3 wins of 8 give 0.375, printed below as 37.5%.
  const double win_rate = events > 0 ? static_cast<double>(base::json_int(ws, "wins")) / events : 0.0;
  double profit_factor = 0, sharpe = 0, avg_pnl = 0;
  if (data.daily_report.is_object()) {
    sharpe = base::json_num(data.daily_report, "sharpe_ratio");
    avg_pnl = base::json_num(data.daily_report, "avg_pnl");
    // avg_loss is a positive amount. Without losses there is nothing to divide by, and the page
    // shows 0.00.
    if (base::json_num(data.daily_report, "avg_loss") > 0)
      profit_factor = base::json_num(data.daily_report, "profit_factor");
  }
  std::string items;
  if (data.insights.is_array() && !data.insights.empty()) {
    std::size_t shown = 0;
    for (const auto& i : data.insights) {
      // The counter is compared before it grows, so five entries are added and the sixth pass ends
      // the loop.
      if (shown++ == 5) break;
      const std::string severity = base::json_str(i, "severity", "INFO");
      const std::string lower = base::to_lower(severity);
      // Only two fixed words can become a CSS class, so free text in severity does not reach the
      // attribute; other values get the plain style.
      const std::string cls = lower == "warn" || lower == "alert" ? " " + lower : "";
      items += "    <div class=\"insight" + cls + "\"><div class=\"title\">[" + esc(severity) + "] " +
               esc(base::json_str(i, "title")) + "</div><div class=\"desc\">" + esc(base::json_str(i, "description")) +
               "</div></div>\n";
    }
  } else {
    items = "    <div class=\"insight\">暂无预警</div>\n";
  }
  // value() returns a copy; binding it to a const reference keeps it alive to the end of the
  // function.
  const Json& regimes = ws.value("regime_counts", Json::object());
  const Json& sides = ws.value("side_counts", Json::object());
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
          "<title>Caskelt — 交易监控</title>\n<style>\n"
          "body { background: #0d1117; color: #c9d1d9; font-family: monospace; margin: 20px; }\n"
          "h1 { color: #58a6ff; }\n"
          ".grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(200px, 1fr)); gap: 12px; }\n"
          ".kvgrid { display: grid; grid-template-columns: repeat(auto-fit, minmax(250px, 1fr)); gap: 8px; }\n"
          ".card, .kv, .insight { background: #161b22; border: 1px solid #30363d; padding: 12px; border-radius: 6px; }\n"
          ".value, .v { color: #e6edf3; font-size: 1.4em; }\n"
          ".positive { color: #3fb950; } .negative { color: #f85149; } .neutral { color: #58a6ff; }\n"
          ".insight.warn { border-left: 3px solid #d29922; } .insight.alert { border-left: 3px solid #f85149; }\n"
          ".split { display: flex; gap: 12px; } .split > section { flex: 1; }\n"
          "footer { margin-top: 24px; color: #8b949e; }\n"
          "</style>\n</head>\n<body>\n";
  page += "<header><h1>CASKELT 交易监控</h1><div>更新时间: " + esc(data.updated_at) + "</div></header>\n";
  page += "<div class=\"grid\">\n";
  page += card("窗口交易数", std::to_string(events), "neutral",
               "最近 " + std::to_string(base::json_int(ws, "window_min", 30)) + " 分钟");
  page += card("窗口盈亏", signed_money(total_pnl), pnl_class,
               "W: " + std::to_string(base::json_int(ws, "wins")) + " / L: " + std::to_string(base::json_int(ws, "losses")));
  page += card("平均置信度", base::format_fixed(base::json_num(ws, "avg_confidence") * 100, 0) + "%", "neutral",
               "阈值参考: 68%");
  // The second figure is computed from the average, times 1.5: 400 ms shows 600 ms.
  page += card("执行延迟", base::format_fixed(latency, 0) + "ms", latency_class,
               "P95: " + base::format_fixed(latency * 1.5, 0) + "ms");
  page += "</div>\n<section><h2>绩效指标</h2><div class=\"kvgrid\">\n";
  page += kv("胜率", base::format_fixed(win_rate * 100, 1) + "%");
  // This average, the profit factor and the Sharpe ratio come from the daily report, the largest
  // and smallest result from the window, so the section can cover two different periods.
  page += kv("平均盈亏", f2(avg_pnl));
  page += kv("最大单笔盈利", f2(base::json_num(ws, "max_pnl")), "positive");
  page += kv("最大单笔亏损", f2(base::json_num(ws, "min_pnl")), "negative");
  page += kv("盈亏比", f2(profit_factor));
  page += kv("夏普比", f2(sharpe));
  page += "</div></section>\n<div class=\"split\">\n<section><h2>市场状态分布</h2><div class=\"kvgrid\">\n";
  page += kv("趋势", std::to_string(count_of(regimes, "TRENDING")));
  page += kv("震荡", std::to_string(count_of(regimes, "RANGING")));
  page += kv("波动", std::to_string(count_of(regimes, "VOLATILE")));
  page += "</div></section>\n<section><h2>交易方向分布</h2><div class=\"kvgrid\">\n";
  // The temporary string behind c_str() lives until the statement ends, which covers the lookup; a
  // stored pointer would outlive it.
  page += kv("做多 (BUY)", std::to_string(count_of(sides, buy_word().c_str())));
  page += kv("做空 (SELL)", std::to_string(count_of(sides, sell_word().c_str())));
  page += "</div></section>\n</div>\n<section><h2>实时洞察</h2>\n" + items + "</section>\n";
  page += "<footer>Caskelt 交易监控系统 · 自动生成 · 禁止手动修改</footer>\n</body>\n</html>\n";
  return page;
}

// Expects a batch report object; missing distributions leave their tables empty. The marks are
// chosen from unrounded figures: a win rate of 49.96 prints as 50.0% and still gets the warning.
std::string render_daily_report(const Json& r, const std::string& tenant) {
  const std::string ts = base::fmt_utc(base::now(), "%Y-%m-%d %H:%M UTC");
  const long long total = base::json_int(r, "total_events");
  const double win_rate = base::json_num(r, "win_rate") * 100;
  const double pnl = base::json_num(r, "total_pnl");
  const double pf = base::json_num(r, "profit_factor");
  const double sharpe = base::json_num(r, "sharpe_ratio");
  const double dd = base::json_num(r, "max_drawdown");
  // A std::string, so that + can append text to it; two character pointers cannot be added.
  const std::string warn = kWarn;
  std::string md;
  md += "# Caskelt 每日交易报告\n\n";
  md += "**生成时间**: " + ts + "\n";
  md += "**租户**: `" + tenant + "`\n";
  // Keeps the date of an ISO time: "2024-01-05T00:00:00Z" gives "2024-01-05". Shorter text, even
  // empty, is taken whole.
  md += "**统计周期**: " + base::json_str(r, "period_start").substr(0, 10) + " ~ " +
        base::json_str(r, "period_end").substr(0, 10) + "\n\n---\n\n";
  md += "## [STATS] 核心绩效指标\n\n| 指标 | 数值 | 状态 |\n|------|------|------|\n";
  md += "| 总交易数 | " + std::to_string(total) + " | " + (total > 0 ? "[OK]" : warn + " 无数据") + " |\n";
  md += "| 胜率 | " + base::format_fixed(win_rate, 1) + "% | " + (win_rate >= 50 ? "[OK] 达标" : warn + " 待优化") + " |\n";
  md += "| 总盈亏 | " + std::string(pnl >= 0 ? "+$" : "-$") + f2(std::abs(pnl)) + " | " +
        (pnl >= 0 ? "[GREEN] 盈利" : "[RED] 亏损") + " |\n";
  md += "| 盈亏比 | " + f2(pf) + " | " + (pf >= 1.5 ? "[OK] 良好" : warn + " 观察") + " |\n";
  // A ratio of exactly 0 gets the warning, whereas a total result of 0 counts as a gain above.
  md += "| 夏普比 | " + f2(sharpe) + " | " + (sharpe > 0 ? "[OK] 正夏普" : warn + " 负夏普") + " |\n";
  md += "| 最大回撤 | $" + f2(dd) + " | " + (dd < 500 ? "[OK] 安全" : warn + " 风险") + " |\n\n";
  // Unlike signed_money, this keeps a plus on zero: "$+0.00".
  auto signed_dollar = [](double x) { return std::string("$") + (x >= 0 ? "+" : "-") + f2(std::abs(x)); };
  md += "## [UP] 盈亏分析\n\n";
  md += "- **平均盈亏**: " + signed_dollar(base::json_num(r, "avg_pnl")) + "\n";
  md += "- **平均盈利**: " + signed_dollar(base::json_num(r, "avg_win")) + "\n";
  // The average loss is stored without a sign, so the minus is written here: 12.5 prints as
  // -$12.50.
  md += "- **平均亏损**: -$" + f2(base::json_num(r, "avg_loss")) + "\n";
  md += "- **盈亏比**: " + f2(pf) + "\n\n";
  const Json& quality = r.value("execution_quality", Json::object());
  md += "## [HIT] 交易质量\n\n| 指标 | 数值 |\n|------|------|\n";
  md += "| 平均置信度 | " + base::format_fixed(base::json_num(r, "avg_confidence") * 100, 0) + "% |\n";
  md += "| 平均执行延迟 | " + base::format_fixed(base::json_num(r, "avg_latency_ms"), 0) + "ms |\n";
  md += "| 平均持仓时长 | " + base::format_fixed(base::json_num(r, "avg_duration_min"), 0) + " 分钟 |\n";
  md += "| 快速执行率 | " + base::shortest_repr(base::json_num(quality, "fast_execution_pct", 0)) + "% |\n\n";
  md += "## [STATS] 市场状态分布\n\n| Regime | 交易数 | 占比 |\n|--------|--------|------|\n";
  // The map puts the rows in name order, whatever order the JSON holds.
  std::map<std::string, long long> regimes;
  // The copy needs a name. items() only refers to its object, so before C++23 calling it on the
  // temporary from value() would leave the loop reading a destroyed object.
  const Json regime_counts = r.value("regime_distribution", Json::object());
  for (const auto& [k, v] : regime_counts.items())
    regimes[k] = v.is_number() ? v.get<long long>() : 0;
  // The share is of total_events, not of the sum of these counts: 5 of 20 gives 25%. A total of
  // zero prints 0% instead of dividing.
  for (const auto& [name, count] : regimes)
    md += "| " + name + " | " + std::to_string(count) + " | " +
          base::format_fixed(total > 0 ? count * 100.0 / total : 0.0, 0) + "% |\n";
  md += "\n## [CLOCK] 交易时段分布\n\n";
  // Integer keys sort by hour; as text, "10" would come before "9".
  std::map<int, long long> hours;
  const Json hourly = r.value("hourly_distribution", Json::object());
  for (const auto& [k, v] : hourly.items()) {
    // Entries whose key is not an hour from 0 to 23, or whose value is not a number, are dropped;
    // a regime with a non-number stays in its table as 0.
    const auto h = base::integer_from_text(k);
    if (h && *h >= 0 && *h < 24 && v.is_number()) hours[static_cast<int>(*h)] = v.get<long long>();
  }
  for (const auto& [h, count] : hours) {
    char head[32];
    std::snprintf(head, sizeof head, "| %02d:00 | %4lld | ", h, count);
    std::string bar;
    // One block per trade up to 50: 80 trades draw 50 blocks, while the count column still says
    // 80.
    for (long long i = 0; i < std::min<long long>(count, 50); ++i) bar += "\xE2\x96\x88";
    md += head + bar + " |\n";
  }
  const Json& sides = r.value("side_distribution", Json::object());
  md += "\n## [LIST] 方向分布\n\n| 方向 | 交易数 |\n|------|--------|\n";
  md += "| BUY (做多) | " + std::to_string(count_of(sides, buy_word().c_str())) + " |\n";
  md += "| SELL (做空) | " + std::to_string(count_of(sides, sell_word().c_str())) + " |\n\n---\n\n";
  md += "*此报告由 Caskelt 系统自动生成 · " + ts + "*\n";
  return md;
}

// The name carries the day but no time, so a second save for a tenant on the same UTC day replaces
// the first.
fs::path save_daily_report(const Json& report, const std::string& tenant) {
  require_plain_tenant_name(tenant);
  const fs::path path = consumer_reports_dir() / ("daily_report_" + tenant + "_" + base::utc_day(base::now()) + ".md");
  write_whole(path, render_daily_report(report, tenant));
  return path;
}

// Rates stay fractions and are rounded to fixed places: a win_rate of 0.62537 is exported as
// 0.6254. The quality and distribution objects are copied unrounded.
Json export_performance(const Json& r, const std::string& tenant) {
  auto rd = [&](const char* key, int n) { return base::round_half_even(base::json_num(r, key), n); };
  return Json{{"tenant_id", tenant},
              {"generated_at", base::fmt_iso_utc(base::now())},
              {"period", {{"start", base::json_str(r, "period_start")}, {"end", base::json_str(r, "period_end")}}},
              {"summary",
               {{"total_trades", base::json_int(r, "total_events")},
                {"win_rate", rd("win_rate", 4)},
                {"total_pnl", rd("total_pnl", 2)},
                {"profit_factor", rd("profit_factor", 4)},
                {"sharpe_ratio", rd("sharpe_ratio", 4)},
                {"max_drawdown", rd("max_drawdown", 2)}}},
              {"averages",
               {{"pnl", rd("avg_pnl", 2)},
                {"win", rd("avg_win", 2)},
                {"loss", rd("avg_loss", 2)},
                {"confidence", rd("avg_confidence", 4)},
                {"latency_ms", rd("avg_latency_ms", 1)},
                {"duration_min", rd("avg_duration_min", 1)}}},
              {"execution_quality", r.value("execution_quality", Json::object())},
              {"distributions",
               {{"regime", r.value("regime_distribution", Json::object())},
                {"side", r.value("side_distribution", Json::object())},
                {"hourly", r.value("hourly_distribution", Json::object())}}}};
}

// Needs an object, since value() throws on other types. With no events the win rate is 0.0 instead
// of a division by zero; 2 wins of 3 give 0.6667.
Json export_realtime(const Json& ws) {
  const long long events = base::json_int(ws, "event_count");
  return Json{{"updated_at", base::json_str(ws, "updated_at")},
              {"window_min", base::json_int(ws, "window_min", 30)},
              {"event_count", events},
              {"wins", base::json_int(ws, "wins")},
              {"losses", base::json_int(ws, "losses")},
              {"win_rate", events ? base::round_half_even(static_cast<double>(base::json_int(ws, "wins")) / events, 4) : 0.0},
              {"total_pnl", base::round_half_even(base::json_num(ws, "total_pnl"), 2)},
              {"avg_confidence", base::round_half_even(base::json_num(ws, "avg_confidence"), 4)},
              {"avg_latency_ms", base::round_half_even(base::json_num(ws, "avg_latency_ms"), 1)},
              {"regime_counts", ws.value("regime_counts", Json::object())},
              {"side_counts", ws.value("side_counts", Json::object())}};
}

// The time in the name goes down to the second, so runs further apart leave separate files.
fs::path save_performance(const Json& report, const std::string& tenant) {
  require_plain_tenant_name(tenant);
  const fs::path path =
      export_dir() / ("performance_" + tenant + "_" + base::fmt_utc(base::now(), "%Y%m%d_%H%M%S") + ".json");
  write_whole(path, base::dump_pretty(export_performance(report, tenant)));
  return path;
}

// Header and rows both loop over this list, so its order is the column order and the two stay
// aligned.
const std::vector<std::string>& csv_columns() {
  static const std::vector<std::string> columns = {
      "ts",          "tenant_hash",          "sequence",   "side",         "symbol",      "volume",
      "entry_price", "exit_price",           "pnl",        "regime",       "confidence",  "execution_latency_ms",
      "order_type",  "duration_min",         "spread_pips", "atr_value"};
  return columns;
}

namespace {

// A column's value; an uploaded event names four columns its own way.
const Json* csv_value(const Json& event, const std::string& column) {
  static const std::map<std::string, const char*> upload_names = {
      {"tenant_hash", "tenant_id_hash"}, {"sequence", "seq_id"}, {"entry_price", "entry"}, {"exit_price", "exit"}};
  // The column's own name wins even when its value is null; the other name is tried only when the
  // key is absent.
  if (const Json* v = base::json_find(event, column)) return v;
  const auto alias = upload_names.find(column);
  return alias == upload_names.end() ? nullptr : base::json_find(event, alias->second);
}

}  // namespace

// Builds the whole table before writing, each line ending in CR LF. An empty list still gives a
// file with the header row.
fs::path export_trades_csv(const std::vector<Json>& events, const fs::path& path) {
  std::string text;
  for (std::size_t i = 0; i < csv_columns().size(); ++i) text += (i ? "," : "") + base::csv_cell(csv_columns()[i]);
  text += "\r\n";
  for (const auto& e : events) {
    for (std::size_t i = 0; i < csv_columns().size(); ++i)
      text += (i ? "," : "") + base::csv_cell(cell_text(csv_value(e, csv_columns()[i])));
    text += "\r\n";
  }
  write_whole(path, text);
  return path;
}

// A report or stats that is not an object is replaced, by a new batch analysis or by the engine's
// live window. Returns the paths of the three files.
Json generate_all(const Json& report, const Json& stats, const std::string& tenant, const Json& insights) {
  require_plain_tenant_name(tenant);
  AnalyticsEngine& engine = get_engine();
  DashboardData data;
  data.updated_at = base::fmt_utc(base::now(), "%Y-%m-%d %H:%M:%S UTC");
  data.window_stats = stats.is_object() ? stats : engine.realtime().get_stats();
  // The page takes the report as passed, so a null one leaves its ratios at 0.00; the batch
  // analysis below feeds the other two files only.
  data.daily_report = report;
  data.insights = insights;
  // Without a date in the name, each run replaces the tenant's page.
  const fs::path page = dashboard_dir() / ("dashboard_" + tenant + ".html");
  write_whole(page, render_dashboard(data));
  const Json batch = report.is_object() ? report : engine.run_batch_analysis(std::nullopt, std::nullopt, tenant);
  // Braced initialisers run left to right, so when a later save throws, the earlier files are
  // already on disk.
  return Json{{"dashboard", page.string()},
              {"daily_report", save_daily_report(batch, tenant).string()},
              {"performance_json", save_performance(batch, tenant).string()}};
}

// tenant only forms the file name; load_cleaned_events is given just the two times.
fs::path generate_csv_export(std::optional<SysTime> start, std::optional<SysTime> end, const std::string& tenant) {
  require_plain_tenant_name(tenant);
  const SysTime until = end.value_or(base::now());
  // The default start counts back from the chosen end, not from now: an end of 20 March gives 13
  // March.
  const SysTime from = start.value_or(until - std::chrono::hours(24 * 7));
  const auto events = get_engine().load_cleaned_events(from, until);
  return export_trades_csv(events, export_dir() / ("trades_" + tenant + "_" + base::utc_day(from) + "_" +
                                                   base::utc_day(until) + ".csv"));
}

// The two nulls make generate_all fall back on the engine. All three files are written, though
// only the page's path is returned.
fs::path generate_dashboard(const std::string& tenant) {
  return fs::path(generate_all(nullptr, nullptr, tenant)["dashboard"].get<std::string>());
}

// Parses every argument before any work. Returns 0 on success, 1 when the work throws and 2 for
// bad arguments. --days affects the csv type only.
int report_generator_tool_main(const std::vector<std::string>& args) {
  std::string type = "all", tenant = "default";
  double days = 7;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--type" && has_value) {
      type = args[++i];
    } else if (args[i] == "--tenant" && has_value) {
      tenant = args[++i];
    } else if (args[i] == "--days" && has_value) {
      const auto d = base::finite_number_from_text(args[++i]);
      if (!d || *d <= 0) {
        std::cerr << "report_generator: --days takes a positive number\n";
        return 2;
      }
      days = *d;
    } else {
      std::cerr << "report_generator: unknown or incomplete argument " << args[i] << "\n";
      return 2;
    }
  }
  try {
    if (type == "dashboard") {
      print_line("Dashboard: " + generate_dashboard(tenant).string());
    } else if (type == "daily") {
      print_line("Daily report: " + save_daily_report(run_daily_report(tenant), tenant).string());
    } else if (type == "csv") {
      const SysTime end = base::now();
      // Microseconds keep fractions of a day: 0.5 becomes 43,200,000,000, or 12 hours.
      const SysTime start = end - std::chrono::microseconds(static_cast<long long>(days * 86400e6));
      print_line("CSV export: " + generate_csv_export(start, end, tenant).string());
    } else if (type == "all") {
      const Json outputs = generate_all(nullptr, nullptr, tenant);
      for (const auto& [name, path] : outputs.items())
        print_line("  " + name + ": " + path.get<std::string>());
    } else {
      // An unknown type is noticed only here, after parsing but before anything is written.
      std::cerr << "report_generator: --type is dashboard, daily, csv or all\n";
      return 2;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pelmora::control::consume
