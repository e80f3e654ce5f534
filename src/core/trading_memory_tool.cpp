// The `skill_trading_memory` tool: the trading memory's summary, listings
// and snapshot archive on the command line.

#include <CLI/CLI.hpp>

#include <iostream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/trading_memory.hpp"

namespace pelmora::core {

namespace {

// A row lacking the key goes through `py_str` as a JSON null, so a missing field and a stored null
// print the same text and an old or partial row never stops a listing.
std::string row_text(const Json& row, const char* key) {
  auto it = row.find(key);
  return base::py_str(it == row.end() ? Json() : *it);
}

// Cuts the stamp to its date part: `2024-05-01T09:30:00+00:00` gives `2024-05-01`. Unlike
// `row_text`, a row without `ts` gives an empty string.
std::string day_of(const Json& row) {
  auto it = row.find("ts");
  if (it == row.end()) return "";
  return base::utf8_truncate(base::py_str(*it), 10);
}

}  // namespace

int trading_memory_tool_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"交易记忆：账本查询与快照归档", args.empty() ? "skill_trading_memory" : args[0]};
  bool summary = false, trades = false, risks = false, stats = false, signals = false, archive = false;
  long long days = 7, limit = 10;
  app.add_flag("--summary", summary, "记忆总览");
  app.add_flag("--trades", trades, "最近交易");
  app.add_flag("--risks", risks, "风险事件");
  app.add_flag("--stats", stats, "策略统计");
  app.add_flag("--signals", signals, "信号记录");
  app.add_flag("--archive", archive, "执行归档");
  app.add_option("--days", days, "查询天数")->capture_default_str();
  app.add_option("--limit", limit)->capture_default_str();

  // The pointers borrow from the strings in `args`, which outlive the parse. The parser takes the
  // first entry as the program name, so an empty `args` still needs one.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  if (argv.empty()) argv.push_back("skill_trading_memory");
  try {
    // `CallForHelp` derives from `ParseError`, so it has to be caught first; otherwise `--help`
    // would end as an error with code 2.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << app.help() << "error: " << e.what() << "\n";
    return 2;
  }

  // Built only after a successful parse, because the constructor creates folders: `--help` or a
  // bad option leaves the disk untouched.
  TradingMemory memory = TradingMemory::from_environment();
  // `--days 0` becomes a window of 0.0, which the queries take as no window at all.
  std::optional<double> window = static_cast<double>(days);
  // One view per run, and the first match in this chain wins: `--trades --risks` lists only
  // trades, and `--summary` beats both. Without a view flag the summary is printed.
  if (summary || !(trades || risks || stats || signals || archive)) {
    out << base::dump_pretty(memory.get_memory_summary(days), 2) << "\n";
  } else if (trades) {
    for (const auto& t : memory.query_trades(limit, window)) {
      out << "  " << day_of(t) << " | " << (t.contains("side") ? row_text(t, "side") : "?")
          << " | entry=" << row_text(t, "entry") << " exit=" << row_text(t, "exit") << " pnl=" << row_text(t, "pnl")
          << " sl_hit=" << row_text(t, "sl_hit") << " tp_hit=" << row_text(t, "tp_hit") << "\n";
    }
  } else if (risks) {
    for (const auto& r : memory.query_risk_events(limit, window))
      out << "  " << day_of(r) << " | " << row_text(r, "type") << " | " << row_text(r, "reason") << "\n";
  } else if (stats) {
    for (const auto& s : memory.query_strategy_stats(limit, window))
      out << "  " << row_text(s, "date") << " | regime=" << row_text(s, "regime") << " trades=" << row_text(s, "total_trades")
          << " win_rate=" << row_text(s, "win_rate") << " pnl=" << row_text(s, "total_pnl") << "\n";
  } else if (signals) {
    for (const auto& s : memory.query_signals(limit, window))
      out << "  " << day_of(s) << " | " << row_text(s, "action") << " " << row_text(s, "side")
          << " conf=" << row_text(s, "confidence") << " result=" << row_text(s, "result") << "\n";
  } else {
    // The only view that moves files; neither `--days` nor `--limit` affects it.
    out << "归档完成：" << memory.auto_archive() << " 个旧快照已移动\n";
  }
  out.flush();
  return 0;
}

int trading_memory_tool_main(const std::vector<std::string>& args) {
  return trading_memory_tool_run(args, std::cout, std::cerr);
}

}  // namespace pelmora::core
