/*
 * Turns cleaned trade events into statistics along two paths. The live path puts each event into
 * an in-memory window, recomputes the totals from that window and checks them for slow execution
 * and a low win rate. The batch path picks the month folders a period touches, filters their
 * events by time and folds them in one pass into a report. Both paths read times and numbers
 * through the same helpers, so a missing value counts alike in both. The live window belongs to
 * one engine shared by the whole process, while batch reports are read from disk afresh each time.
 */
#include "control/consume/analytics_engine.hpp"

#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::control::consume {

namespace {

constexpr double kSqrtTradingDays = 15.874507866387544;  // sqrt(252)

void count_into(Json& counts, const std::string& key) {
  if (counts.contains(key)) counts[key] = counts[key].get<long long>() + 1;
  else counts[key] = 1;
}

// A null label counts as UNKNOWN just like a missing one, so the counts of a distribution add up
// to the number of events.
std::string label_or_unknown(const Json& event, const char* key) {
  const Json* v = base::json_find(event, key);
  return v && !v->is_null() ? base::json_text(*v) : std::string("UNKNOWN");
}

// Takes a share between 0 and 1 and leaves the percent sign to the caller: 0.4 becomes "40".
std::string whole_pct(double share) { return base::format_fixed(share * 100.0, 0); }

Json insight(const char* type, const char* severity, std::string title, std::string description, Json evidence,
             const char* action) {
  return Json{{"insight_type", type},
              {"severity", severity},
              {"title", std::move(title)},
              {"description", std::move(description)},
              {"evidence", std::move(evidence)},
              {"recommended_action", action},
              {"ts", base::fmt_iso_utc(base::now())}};
}

}  // namespace

// A `ts` that is no string, such as a number, is unreadable too; the `false` refuses a space in
// place of the T.
std::optional<SysTime> analytics_event_time(const Json& event) {
  const Json* ts = base::json_find(event, "ts");
  if (!ts || !ts->is_string()) return std::nullopt;
  return read_fixed_utc(ts->get_ref<const std::string&>(), false);
}

Json RealTimeAnalyzer::add_event(const Json& event) {
  // An event without a readable time is taken as happening now, so it still enters the window;
  // analyze_period leaves such events out instead.
  const SysTime t = analytics_event_time(event).value_or(base::now());
  window_.emplace_back(t, event);
  // The cut is measured from this event's own time, not from the clock, so replayed older events
  // still build a full window. get_stats measures from the clock.
  drop_before(t);
  return compute();
}

Json RealTimeAnalyzer::get_stats() {
  if (!window_.empty()) drop_before(base::now());
  return compute();
}

void RealTimeAnalyzer::drop_before(SysTime newest) {
  // The limit itself stays inside: with a newest time of 12:30:00 and 30 minutes, an event of
  // 12:00:00 is kept and one of 11:59:59 goes. The deque is in arrival order and is cut only at
  // its front, so an event that arrived late stays until those before it are gone.
  const auto limit = newest - std::chrono::minutes(window_min_);
  while (!window_.empty() && window_.front().first < limit) window_.pop_front();
}

// Sums the whole window again on each call, so dropping an event needs no subtraction and no
// rounding error builds up over time.
Json RealTimeAnalyzer::compute() const {
  long long wins = 0, losses = 0;
  // The extremes start at 0, so a window of losses alone reports max_pnl 0 and a window of wins
  // alone reports min_pnl 0.
  double total = 0.0, max_pnl = 0.0, min_pnl = 0.0, conf = 0.0, lat = 0.0;
  Json regimes = Json::object(), sides = Json::object();
  for (const auto& [t, e] : window_) {
    const double pnl = event_number(e, "pnl", 0.0);
    if (pnl > 0) ++wins;
    if (pnl < 0) ++losses;
    total += pnl;
    max_pnl = std::max(max_pnl, pnl);
    min_pnl = std::min(min_pnl, pnl);
    conf += event_number(e, "confidence", 0.5);
    lat += event_number(e, "execution_latency_ms", 500.0);
    count_into(regimes, label_or_unknown(e, "regime"));
    count_into(sides, label_or_unknown(e, "side"));
  }
  const double n = static_cast<double>(window_.size());
  return Json{{"window_min", window_min_},
              {"event_count", window_.size()},
              {"wins", wins},
              {"losses", losses},
              {"total_pnl", total},
              {"max_pnl", max_pnl},
              {"min_pnl", min_pnl},
              {"avg_confidence", n > 0 ? conf / n : 0.0},
              {"avg_latency_ms", n > 0 ? lat / n : 0.0},
              {"regime_counts", regimes},
              {"side_counts", sides},
              {"updated_at", base::fmt_iso_utc(base::now())}};
}

// Sets each report key up front; analyze_period then only overwrites values, so a report without
// events has the same shape as a full one.
Json empty_batch_report() {
  return Json{{"period_start", ""},
              {"period_end", ""},
              {"total_events", 0},
              {"wins", 0},
              {"losses", 0},
              {"win_rate", 0.0},
              {"total_pnl", 0.0},
              {"avg_pnl", 0.0},
              {"avg_win", 0.0},
              {"avg_loss", 0.0},
              {"profit_factor", 0.0},
              {"max_drawdown", 0.0},
              {"sharpe_ratio", 0.0},
              {"avg_confidence", 0.0},
              {"avg_latency_ms", 0.0},
              {"avg_duration_min", 0.0},
              {"regime_distribution", Json::object()},
              {"side_distribution", Json::object()},
              {"hourly_distribution", Json::object()},
              {"execution_quality", Json::object()},
              {"generated_at", ""}};
}

Json analyze_period(const std::vector<Json>& events, std::optional<SysTime> start, std::optional<SysTime> end) {
  // An empty input gives the blank report, with empty period and generated_at. Events that all
  // fall outside the period give zeros too, but with those three fields filled in.
  if (events.empty()) return empty_batch_report();
  const SysTime until = end.value_or(base::now());
  const SysTime from = start.value_or(until - std::chrono::hours(24));
  // Holds pointers into `events` to avoid copying the JSON, so they are valid only while the
  // caller's vector lives.
  std::vector<std::pair<SysTime, const Json*>> kept;
  for (const auto& e : events) {
    const auto t = analytics_event_time(e);
    if (t && *t >= from && *t <= until) kept.emplace_back(*t, &e);
  }
  Json r = empty_batch_report();
  r["period_start"] = base::fmt_iso_utc(from);
  r["period_end"] = base::fmt_iso_utc(until);
  const double n = static_cast<double>(kept.size());
  long long wins = 0, losses = 0, fast = 0, confident = 0, with_duration = 0;
  double total = 0, win_sum = 0, loss_sum = 0, conf_sum = 0, lat_sum = 0, duration_sum = 0;
  double running = 0, peak = 0, drawdown = 0;
  std::vector<double> pnls;
  std::map<int, long long> hours;
  Json regimes = Json::object(), sides = Json::object();
  for (const auto& [t, e] : kept) {
    const double pnl = event_number(*e, "pnl", 0.0);
    const double conf = event_number(*e, "confidence", 0.5);
    const double lat = event_number(*e, "execution_latency_ms", 500.0);
    pnls.push_back(pnl);
    total += pnl;
    // A pnl of exactly 0 is neither a win nor a loss but still counts in n: pnls 5, 0, -5 give a
    // win rate of 1/3. Losses are summed as positive amounts, so avg_loss is positive.
    if (pnl > 0) ++wins, win_sum += pnl;
    if (pnl < 0) ++losses, loss_sum += -pnl;
    // Drawdown is the deepest fall of the running total below its highest point so far, and it
    // depends on the order of the events as given. Pnls 10, -4, -3, 5 run 10, 6, 3, 8, so the
    // drawdown is 10 - 3 = 7. The peak starts at 0, so losses from the first event on count as
    // well.
    running += pnl;
    peak = std::max(peak, running);
    drawdown = std::max(drawdown, peak - running);
    conf_sum += conf;
    lat_sum += lat;
    // The fallbacks of 500 ms and 0.5 lie outside both limits, so an event lacking latency or
    // confidence never raises the quality shares.
    if (lat < 200) ++fast;
    if (conf >= 0.7) ++confident;
    // Only events that carry a duration enter its average: 10, none and 20 minutes average 15.0,
    // not 10.0.
    if (const Json* d = base::json_find(*e, "duration_min"); d && !d->is_null()) {
      duration_sum += event_number(*e, "duration_min", 0.0);
      ++with_duration;
    }
    count_into(regimes, label_or_unknown(*e, "regime"));
    count_into(sides, label_or_unknown(*e, "side"));
    const auto day = date::floor<date::days>(t);
    // Hours since UTC midnight of the event's day, 0 to 23: 14:35 counts under 14.
    ++hours[static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(t - day).count())];
  }
  r["total_events"] = kept.size();
  r["wins"] = wins;
  r["losses"] = losses;
  // Guards the divisions by n; with no event kept, the zeros of the blank report stand.
  if (n > 0) {
    r["win_rate"] = wins / n;
    r["total_pnl"] = total;
    r["avg_pnl"] = total / n;
    const double avg_win = wins ? win_sum / wins : 0.0;
    const double avg_loss = losses ? loss_sum / losses : 0.0;
    r["avg_win"] = avg_win;
    r["avg_loss"] = avg_loss;
    r["profit_factor"] = avg_loss > 0 ? avg_win / avg_loss : 0.0;
    r["max_drawdown"] = base::round_half_even(drawdown, 2);
    if (pnls.size() >= 2) {
      const double mean = total / n;
      double var = 0;
      for (double p : pnls) var += (p - mean) * (p - mean);
      var /= n;
      // The variance divides by n, not n - 1. Equal pnls have no spread, so 1.0 stands in as
      // divisor: pnls 2 and 2 give 2 / 1 * 15.8745 = 31.749.
      const double sd = var > 0 ? std::sqrt(var) : 1.0;
      r["sharpe_ratio"] = base::round_half_even(mean / sd * kSqrtTradingDays, 3);
    }
    r["avg_confidence"] = base::round_half_even(conf_sum / n, 3);
    r["avg_latency_ms"] = base::round_half_even(lat_sum / n, 1);
    r["avg_duration_min"] = with_duration ? base::round_half_even(duration_sum / with_duration, 1) : 0.0;
    r["regime_distribution"] = regimes;
    r["side_distribution"] = sides;
    Json hourly = Json::object();
    // The map is keyed by int so that the hours are added in numeric order, 9 before 10; as text
    // "10" would come first.
    for (const auto& [h, c] : hours) hourly[std::to_string(h)] = c;
    r["hourly_distribution"] = hourly;
    const double fast_share = fast / n, conf_share = confident / n;
    // The score weighs speed 0.4 and confidence 0.6: shares of 0.5 and 0.8 give (0.2 + 0.48) * 100
    // = 68.0.
    r["execution_quality"] = Json{{"fast_execution_pct", base::round_half_even(fast_share * 100, 1)},
                                  {"high_confidence_pct", base::round_half_even(conf_share * 100, 1)},
                                  {"overall_score", base::round_half_even((fast_share * 0.4 + conf_share * 0.6) * 100, 1)}};
  }
  r["generated_at"] = base::fmt_iso_utc(base::now());
  return r;
}

Json detect_pattern(const std::vector<Json>& events) {
  long long scalping = 0, day = 0, swing = 0;
  for (const auto& e : events) {
    const double d = event_number(e, "duration_min", 0.0);
    // The first match wins, so exactly 5 minutes is scalping and exactly 480 is day trading; swing
    // starts above 480. A missing duration reads as 0 and lands in scalping.
    if (d <= 5) ++scalping;
    else if (d >= 5 && d <= 480) ++day;
    else if (d >= 480) ++swing;
  }
  Json out = Json::object();
  const double n = static_cast<double>(events.size());
  auto put = [&](const char* name, long long c) {
    // Skipping empty buckets also avoids dividing by zero, since a count above 0 means there was
    // an event.
    if (c > 0) out[name] = Json{{"count", c}, {"pct", base::round_half_even(c / n * 100, 1)}};
  };
  put("scalping", scalping);
  put("day_trading", day);
  put("swing", swing);
  return out;
}

Json detect_regime_change(const std::vector<Json>& recent, const std::vector<Json>& older) {
  // Below these sizes a few events would swing the shares too much to compare; the check also
  // keeps n in `shares` above 0.
  if (recent.size() < 5 || older.size() < 10) return nullptr;
  auto shares = [](auto first, auto last) {
    double trend = 0, range = 0, n = 0;
    for (auto it = first; it != last; ++it) {
      const Json* v = base::json_find(*it, "regime");
      const std::string label = market::normalize_regime_label(v ? *v : Json("UNKNOWN"));
      trend += market::is_trend_regime(label);
      range += market::is_range_regime(label);
      ++n;
    }
    return std::pair{trend / n, range / n};
  };
  const auto [now_trend, now_range] = shares(recent.begin(), recent.end());
  // Compares against the last 50 older events by position, so `older` has to be passed oldest
  // first for these to be the latest ones.
  const auto older_from = older.size() > 50 ? older.end() - 50 : older.begin();
  const auto [old_trend, old_range] = shares(older_from, older.end());
  (void)old_range;
  // Only the trend share decides. From 0.2 to 0.6 the change of 0.4 gives INFO, from 0.2 to 0.8
  // the 0.6 gives WARN, and a fall counts like a rise.
  const double diff = std::abs(now_trend - old_trend);
  if (diff <= 0.3) return nullptr;
  return insight("regime_change", diff > 0.5 ? "WARN" : "INFO",
                 std::string("趋势强度") + (now_trend > old_trend ? "增强" : "减弱"),
                 "趋势态占比从 " + whole_pct(old_trend) + "% 变为 " + whole_pct(now_trend) + "%",
                 Json{{"current_trend_ratio", base::round_half_even(now_trend, 3)},
                      {"historical_trend_ratio", base::round_half_even(old_trend, 3)},
                      {"current_range_ratio", base::round_half_even(now_range, 3)}},
                 "调整策略参数以适应新市场状态");
}

// The two checks are independent, so one call can return both insights, latency first.
std::vector<Json> detect_anomaly(const Json& stats) {
  std::vector<Json> out;
  const double latency = base::json_num(stats, "avg_latency_ms");
  if (latency > 1000) {
    out.push_back(insight("latency_spike", "ALERT", "执行延迟异常",
                          "平均延迟 " + base::format_fixed(latency, 0) + "ms, 超过阈值",
                          Json{{"avg_latency_ms", latency}}, "检查网络连接和 broker 状态"));
  }
  const long long n = base::json_int(stats, "event_count");
  // A win rate is judged only from 10 events on: 2 wins of 10 give 0.2 and raise the insight, 3 of
  // 10 do not. The message names 30 minutes, the default window length, as fixed text.
  if (n >= 10) {
    const double rate = static_cast<double>(base::json_int(stats, "wins")) / static_cast<double>(n);
    if (rate < 0.3) {
      out.push_back(insight("low_winrate", "WARN", "胜率过低",
                            "30分钟内胜率 " + base::format_fixed(rate * 100, 1) + "%, 建议检查策略参数",
                            Json{{"win_rate", base::round_half_even(rate, 3)}, {"event_count", n}},
                            "收紧信号置信度或暂停交易"));
    }
  }
  return out;
}

std::pair<Json, std::vector<Json>> AnalyticsEngine::process_event(const Json& event) {
  Json stats = realtime_.add_event(event);
  // Has to run before `stats` is moved into the result.
  auto insights = detect_anomaly(stats);
  return {std::move(stats), std::move(insights)};
}

Json AnalyticsEngine::run_batch_analysis(std::optional<SysTime> start, std::optional<SysTime> end,
                                         const std::string& /*tenant_id: every tenant's events are read*/) {
  // The bounds are settled once here and passed to both steps; reading the clock separately in
  // each would give them slightly different periods.
  const SysTime until = end.value_or(base::now());
  const SysTime from = start.value_or(until - std::chrono::hours(24));
  return analyze_period(load_cleaned_events(from, until), from, until);
}

std::vector<Json> AnalyticsEngine::load_cleaned_events(SysTime start, SysTime end) const {
  std::vector<Json> out;
  if (end < start) return out;
  // Walks whole months from that of `start` to that of `end`: 31 January to 1 February visits two
  // folders. A month without a folder is passed over.
  date::year_month month{date::year_month_day{date::floor<date::days>(start)}.year(),
                         date::year_month_day{date::floor<date::days>(start)}.month()};
  const date::year_month last{date::year_month_day{date::floor<date::days>(end)}.year(),
                              date::year_month_day{date::floor<date::days>(end)}.month()};
  for (; month <= last; month += date::months(1)) {
    const fs::path folder = cleaned_dir() / month_name(date::sys_days{month / 1});
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.path().extension() == ".ndjson") files.push_back(entry.path());
    // Directory order is unspecified; sorting makes the event order, and with it the drawdown,
    // repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      for (auto& e : read_event_lines(f).events) {
        const auto t = analytics_event_time(e);
        // A month folder can hold events beyond the period, so each time is checked, both ends
        // included.
        if (t && *t >= start && *t <= end) out.push_back(std::move(e));
      }
    }
  }
  return out;
}

fs::path AnalyticsEngine::save_report(const Json& report, const std::string& name) const {
  // The name becomes part of the file name, so it is checked before any folder is made.
  require_plain_tenant_name(name);
  const fs::path folder = consumed_dir() / "analytics";
  fs::create_directories(folder);
  fs::create_directories(consumer_reports_dir());
  const fs::path path = folder / (name + "_report_" + base::fmt_utc(base::now(), "%Y%m%d_%H%M%S") + ".json");
  if (!base::atomic_write_text(path, base::dump_pretty(report)))
    throw std::runtime_error("cannot write the report " + path.string());
  return path;
}

AnalyticsEngine& get_engine() {
  // Built once on the first call. Its callers share one rolling window that takes no lock, so
  // calls from several threads must be kept from overlapping.
  static AnalyticsEngine engine;
  return engine;
}

Json run_daily_report(const std::string& tenant_id) {
  return get_engine().run_batch_analysis(std::nullopt, std::nullopt, tenant_id);
}

Json compute_realtime_stats() { return get_engine().realtime().get_stats(); }

int analytics_engine_tool_main(const std::vector<std::string>& args) {
  std::string report = "daily", tenant = "default";
  for (std::size_t i = 1; i < args.size(); ++i) {
    // An option given last without its value falls through to the error branch. Wrong arguments
    // exit with 2, a failed report with 1.
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--report" && has_value) report = args[++i];
    else if (args[i] == "--tenant" && has_value) tenant = args[++i];
    else {
      std::cerr << "analytics_engine: unknown or incomplete argument " << args[i] << "\n";
      return 2;
    }
  }
  if (report != "daily" && report != "weekly") {
    std::cerr << "analytics_engine: --report is daily or weekly\n";
    return 2;
  }
  try {
    // Both reports cover the last 24 hours.
    print_line(base::dump_pretty(run_daily_report(tenant)));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pelmora::control::consume
