/*
 * Runs five analysis dimensions at the same time and merges their results into one timed report
 * with a text summary. Three dimensions are child processes, by default this same executable
 * started with a tool argument, and two are computed in-process from trading memory and state
 * files. Each runs on its own thread and posts its result to a shared Collector, while the caller
 * waits until nothing is pending or the overall limit passes. A failing dimension becomes an error
 * entry and leaves the others intact; only the overall limit discards the whole run. The
 * command-line entry then saves the report and runs the parameter advisor.
 */
#include "evolution/parallel_analysis.hpp"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/named_thread.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/mt5_discovery.hpp"
#include "core/trading_memory.hpp"
#include "core/trading_types.hpp"
#include "evolution/params_advisor.hpp"
#include "market/correlation_engine.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

namespace {

// Unset, blank, non-numeric, zero and negative values all give the fallback, so a limit cannot be
// switched off by setting it to 0.
double env_seconds(const char* name, double fallback) {
  auto v = base::get_env_nonblank(name);
  if (!v) return fallback;
  auto n = base::number_from_text(*v);
  return n && *n > 0 ? *n : fallback;
}

Json error_result(const std::string& module, const std::string& error) {
  return Json{{"module", module}, {"status", "error"}, {"error", error}};
}

// One child dimension: its printed text and error output, cut to the sizes
// the report keeps.
Json child_result(const std::string& module, std::vector<std::string> cmd, const std::string& tool, double limit,
                  std::size_t out_chars, std::size_t err_chars, bool trim_output) {
  // Without a configured command the program starts itself, for example with the argument
  // "analysis_technical.tool".
  if (cmd.empty()) cmd = {core::executable_path().string(), tool + ".tool"};
  base::SpawnOptions options;
  options.cwd = core::get_app_dir();
  // Null input gives a child that reads stdin an immediate end of file instead of leaving it
  // waiting on the parent's console.
  options.in = base::Stdio::null();
  options.out = base::Stdio::pipe();
  options.err = base::Stdio::pipe();
  options.timeout = limit;
  try {
    const auto done = base::run(cmd, options);
    // A failed child's standard output is dropped; only its exit code and the shortened error
    // output are reported.
    if (done.returncode != 0)
      return error_result(module, "exit code " + std::to_string(done.returncode) + ": " +
                                      base::utf8_truncate(done.err, err_chars));
    std::string output = trim_output ? std::string(base::trim(done.out)) : done.out;
    return Json{{"module", module},
                {"status", "ok"},
                {"output", base::utf8_truncate(output, out_chars)},
                {"error", base::utf8_truncate(done.err, err_chars)}};
  } catch (const base::SubprocessTimeout& e) {
    // Handled apart from other exceptions so that the entry names the limit that was exceeded.
    return error_result(module, "timed out after " + base::shortest_repr(limit) + " s");
  } catch (const std::exception& e) {
    return error_result(module, e.what());
  }
}

// The flag decides when it is truthy; otherwise the word is searched in the upper-cased reason, so
// "tp_hit" counts for "TP". `done_reason` is consulted only when `close_reason` is empty. The two
// checks in performance_result are independent, so one trade can count for both.
bool reads_as(const Json& trade, const char* flag, const char* word) {
  if (base::json_truthy(base::json_at(trade, flag))) return true;
  std::string reason = base::json_text_or(trade, "close_reason");
  if (reason.empty()) reason = base::json_text_or(trade, "done_reason");
  return base::to_upper(reason).find(word) != std::string::npos;
}

Json performance_result() {
  auto& memory = core::trading_memory();
  const auto trades = memory.query_trades(100, 7.0);
  const auto signals = memory.query_signals(100, 7.0);
  const auto risks = memory.query_risk_events(100, 7.0);
  // Returning here also guarantees that n is at least 1 in the rates below.
  if (trades.empty()) {
    Json out{{"module", "performance"}, {"status", "no_trades"}, {"risk_events", risks.size()}};
    const fs::path ledger = core::get_logs_dir() / "decision_ledger.ndjson";
    std::error_code ec;
    if (fs::exists(ledger, ec)) {
      long long approved = 0;
      for (const auto& line : base::read_ndjson(ledger)) {
        // Counts signal envelopes whose governor status is approved, so a week without trades can
        // still show whether signals got through. Without a ledger the key is left out and the
        // summary prints 0.
        if (base::json_str(line, "category") != "signal_envelope") continue;
        const Json signal = base::json_map_at(base::json_map_at(line, "payload"), "signal");
        if (base::json_str(signal, "governor_status") == core::to_text(core::GovernorStatus::approved)) ++approved;
      }
      out["signals_approved"] = approved;
    }
    return out;
  }
  long long wins = 0, losses = 0, even = 0, tp = 0, sl = 0;
  double total = 0, win_sum = 0, loss_sum = 0;
  for (const auto& t : trades) {
    const Json* v = base::json_find(t, "pnl");
    // A missing or unreadable pnl becomes 0.0 and the trade counts as break-even.
    const double pnl = v ? base::json_to_number(*v, false).value_or(0.0) : 0.0;
    total += pnl;
    if (pnl > 0) ++wins, win_sum += pnl;
    else if (pnl < 0) ++losses, loss_sum += pnl;
    else ++even;
    if (reads_as(t, "tp_hit", "TP")) ++tp;
    if (reads_as(t, "sl_hit", "SL")) ++sl;
  }
  const double n = static_cast<double>(trades.size());
  // loss_sum is negative, so the sign is turned and avg_loss is positive: losses of -10 and -20
  // give 15, and with an average win of 30 the ratio is 2.0.
  const double avg_win = wins ? win_sum / wins : 0.0, avg_loss = losses ? -loss_sum / losses : 0.0;
  // Break-even trades stay in the divisor: 3 wins, 1 loss and 1 break-even give a win rate of
  // 60.0. Without a loss the ratio is 0.0, which avoids dividing by zero.
  const Json data{{"total_trades", trades.size()},
                  {"wins", wins},
                  {"losses", losses},
                  {"breakeven", even},
                  {"win_rate", base::round_half_even(wins / n * 100.0, 1)},
                  {"total_pnl", base::round_half_even(total, 2)},
                  {"avg_win", base::round_half_even(avg_win, 2)},
                  {"avg_loss", base::round_half_even(avg_loss, 2)},
                  {"rr_ratio", avg_loss > 0 ? base::round_half_even(avg_win / avg_loss, 2) : 0.0},
                  {"tp_hits", tp},
                  {"sl_hits", sl},
                  {"tp_rate", base::round_half_even(tp / n * 100.0, 1)},
                  {"recent_signals", signals.size()},
                  {"risk_events", risks.size()}};
  return Json{{"module", "performance"}, {"status", "ok"}, {"data", data}};
}

Json or_default(const Json& m, const char* key, const Json& fallback) {
  const Json* v = base::json_find(m, key);
  return v ? *v : fallback;
}

// The two sources are treated differently. A missing or unreadable agent state falls back to
// defaults, while a terminal status file that exists but cannot be read throws, and the task's
// thread turns that into an error entry. With no terminal file the balance and spread show "?".
Json position_risk_result() {
  auto state = base::read_json(core::get_logs_dir() / ".agent_state.json");
  const Json s = state && state->is_object() ? *state : Json::object();
  const fs::path status_file = core::terminal_bridge_dir() / "terminal_status.json";
  Json terminal = Json::object();
  std::error_code ec;
  if (fs::exists(status_file, ec)) {
    auto read = base::read_bounded_json(status_file);
    if (!read.value) throw std::runtime_error("terminal_status.json unreadable: " + read.error);
    if (read.value->is_object()) terminal = *read.value;
  }
  // Every key is filled, because summary_line indexes these fields without checking that they
  // exist.
  const Json data{{"position_open", or_default(s, "position_open", false)},
                  {"position_side", or_default(s, "position_side", std::string(core::to_text(core::Side::none)))},
                  {"position_entry", or_default(s, "position_entry", 0)},
                  {"position_sl", or_default(s, "position_sl", 0)},
                  {"position_tp", or_default(s, "position_tp", 0)},
                  {"position_vol", or_default(s, "position_vol", 0)},
                  {"kill_switch", or_default(s, "kill_switch", false)},
                  {"consecutive_losses", or_default(s, "consecutive_losses", 0)},
                  {"terminal_positions", or_default(terminal, "positions", Json::array())},
                  {"account_balance", or_default(terminal, "balance", "?")},
                  {"spread", or_default(terminal, "spread", "?")}};
  return Json{{"module", "position_risk"}, {"status", "ok"}, {"data", data}};
}

// Held through a shared_ptr by the caller and by each thread, so it outlives whichever finishes
// first. `mu` guards both `results` and `pending`; `pending` counts the dimensions that have not
// posted yet.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  Json results = Json::object();
  int pending = 0;
};

// Picks the line by the shape of the result: `data` for the in-process dimensions, `output` for
// the children, then the no-trades case. Whatever matches none of these ends as an ERROR line,
// with "unknown" when no error text is present.
std::string summary_line(const std::string& name, const Json& r) {
  const std::string status = base::json_str(r, "status");
  if (status == "ok" && r.contains("data")) {
    const Json& d = r["data"];
    if (name == "performance")
      return "[performance] 交易: " + base::py_str(d["total_trades"]) + "笔 胜率" + base::py_str(d["win_rate"]) +
             "% TP命中率" + base::py_str(d["tp_rate"]) + "% 总盈亏$" + base::py_str(d["total_pnl"]) + " 风险事件" +
             base::py_str(d["risk_events"]);
    if (name == "position_risk")
      return std::string("[position_risk] ") + (base::json_truthy(d["position_open"]) ? "有持仓" : "无持仓") +
             " 方向=" + base::py_str(d["position_side"]) + " 连亏=" + base::py_str(d["consecutive_losses"]) +
             " KillSwitch=" + base::py_str(d["kill_switch"]);
  }
  if (status == "ok" && r.contains("output")) {
    const std::string output = base::json_str(r, "output");
    return "[" + name + "] " + (output.empty() ? "(无输出)" : base::utf8_truncate(output, 250));
  }
  if (status == "no_trades") {
    if (name == "performance")
      return "[performance] 无交易记录 | 已批准信号:" + base::py_str(or_default(r, "signals_approved", 0)) +
             " 风险事件:" + base::py_str(or_default(r, "risk_events", 0));
    return "[" + name + "] status=no_trades";
  }
  std::string error = base::json_str(r, "error");
  if (error.empty()) error = "unknown";
  return "[" + name + "] ERROR: " + base::utf8_truncate(error, 100);
}

void print_json_line(const Json& j) { std::cout << base::dump_line(j) << "\n" << std::flush; }

}  // namespace

// Only the two time limits can come from the environment; the commands keep the defaults of
// AnalysisSettings.
AnalysisSettings analysis_settings_from_env() {
  AnalysisSettings s;
  s.overall_s = env_seconds("PMR_ANALYSIS_TIMEOUT_S", s.overall_s);
  s.child_s = env_seconds("PMR_ANALYSIS_CHILD_TIMEOUT_S", s.child_s);
  return s;
}

std::string analysis_summary(const Json& results) {
  std::string out = "=== 5维度并行分析摘要 ===";
  for (auto it = results.begin(); it != results.end(); ++it) out += "\n" + summary_line(it.key(), it.value());
  return out;
}

// Throws AnalysisTimeout when a dimension is still pending at the overall limit. A child limit
// well below the overall one lets a slow child appear as its own error entry instead of costing
// the whole report.
Json run_parallel_analysis(const AnalysisSettings& settings) {
  const double started = base::monotonic();
  auto collector = std::make_shared<Collector>();
  using Task = std::function<Json()>;
  // The child tasks copy the settings, since a late thread can still be running after the caller's
  // object is gone. The numbers are the limits for output and error text; the forecast keeps up to
  // 1 << 20 = 1048576 and is trimmed.
  const std::vector<std::pair<std::string, Task>> tasks = {
      {"technical", [s = settings] { return child_result("technical", s.technical_cmd, "analysis_technical", s.child_s, 2000, 500, false); }},
      {"sessions", [s = settings] { return child_result("sessions", s.sessions_cmd, "analysis_sessions", s.child_s, 2000, 0, false); }},
      {"performance", [] { return performance_result(); }},
      {"position_risk", [] { return position_risk_result(); }},
      {"forecast", [s = settings] { return child_result("forecast", s.forecast_cmd, "analysis_forecast", s.child_s, 1u << 20, 300, true); }},
  };
  // Set before the first thread starts, so a quick dimension cannot lower the count before it
  // holds the full number.
  collector->pending = static_cast<int>(tasks.size());
  // The thread's lambda makes its own copies of name and task, because the task list is destroyed
  // when this function returns.
  for (const auto& [name, task] : tasks) {
    // Past the overall limit the run returns without waiting; a late
    // dimension then only fills a collector nobody reads. A registered
    // background thread: the process's end, seeing it alive, leaves without
    // running the exit's destructors under it.
    base::ThreadRegistry::instance().start("analysis-" + name, [collector, name = name, task = task](base::StopEvent&) {
      Json result;
      // An exception must not skip the decrement below, or the caller would wait out the overall
      // limit for a dimension that has already failed.
      try {
        result = task();
      } catch (const std::exception& e) {
        result = error_result(name, e.what());
      }
      if (name == "sessions" && result.value("status", "") == "ok") result["error"] = "";
      // Result and count change under one lock, so a waiter that sees 0 also sees all the results.
      std::lock_guard lk(collector->mu);
      collector->results[name] = std::move(result);
      --collector->pending;
      collector->cv.notify_all();
    });
  }
  Json results;
  {
    std::unique_lock lk(collector->mu);
    // The predicate is checked before waiting and after each wake-up, so neither an early finish
    // nor a spurious wake-up is misread.
    const bool all = collector->cv.wait_for(lk, std::chrono::duration<double>(settings.overall_s),
                                            [&] { return collector->pending == 0; });
    if (!all) throw AnalysisTimeout("the analysis did not finish within " + base::shortest_repr(settings.overall_s) + " s");
    results = collector->results;
  }
  // The duration comes from the monotonic clock, so a change of the system time during the run
  // does not distort it.
  return Json{{"timestamp", base::fmt_local(base::now(), "%Y-%m-%d %H:%M:%S")},
              {"elapsed_seconds", base::round_half_even(base::monotonic() - started, 1)},
              {"results", results},
              {"summary", analysis_summary(results)}};
}

// Returns 1 when the run times out or the report cannot be written, and the advisor is then not
// started. Otherwise the advisor's return value becomes the exit code.
int parallel_analysis_main(const std::vector<std::string>&, std::ostream& out) {
  const AnalysisSettings settings = analysis_settings_from_env();
  Json report;
  try {
    report = run_parallel_analysis(settings);
  } catch (const AnalysisTimeout& e) {
    out << "[parallel_analysis] ERROR: " << e.what() << "\n";
    return 1;
  }
  const fs::path path = analysis_report_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The folder error above is ignored because a missing folder makes this write fail and be
  // reported.
  if (!base::atomic_write_json(path, report, 2)) {
    out << "[parallel_analysis] ERROR: could not write " << path.string() << "\n";
    return 1;
  }
  out << report["summary"].get<std::string>() << "\n";
  out << "耗时: " << base::py_str(report["elapsed_seconds"]) << "秒\n";
  out << "详情: " << path.string() << "\n";
  out << "--- 参数建议 ---\n";
  return params_advisor_main(out);
}

// Runs as the child behind the technical dimension and prints one JSON line. Exit code 0 is given
// even without a quote, so the parent files the dimension as ok and NO_DATA appears only inside
// its output.
int analysis_technical_tool_main(const std::vector<std::string>&) {
  // The terminal's latest quote as the advisor publishes it.
  Json line{{"module", "technical"}};
  const fs::path status_file = core::terminal_bridge_dir() / "terminal_status.json";
  auto read = base::read_bounded_json(status_file);
  if (read.value && read.value->is_object()) {
    // Copies just the fields that are present, so a partial status file gives a shorter line
    // instead of an error.
    for (const char* key : {"symbol", "bid", "ask", "spread", "time"})
      if (read.value->contains(key)) line[key] = (*read.value)[key];
  } else {
    line["status"] = "NO_DATA";
  }
  print_json_line(line);
  return 0;
}

// Needs only the current time and no file, so it has no NO_DATA case.
int analysis_sessions_tool_main(const std::vector<std::string>&) {
  print_json_line(Json{{"module", "sessions"},
                       {"current_session", std::string(market::correlation_session_at(base::now()))}});
  return 0;
}

int analysis_forecast_tool_main(const std::vector<std::string>&) {
  // No forecast model is built in: the child says so in its one line.
  print_json_line(Json{{"module", "forecast"}, {"status", "NO_DATA"}});
  return 0;
}

}  // namespace pelmora::evolution
