/*
 * Small command-line jobs around the MT5 terminal and the trading ledger: showing or watching open
 * positions, exporting price bars to CSV, quoting gold, running the rule engine on a request file
 * and importing closed trades. Each `*_tool_main` checks its arguments, hands the work to a
 * function above it or to the engine, and turns the outcome into an exit code. Position data comes
 * from one JSON status file; an unusable file travels on as an empty optional, which every reader
 * handles itself. The export and the import throw when a write fails, and their tool mains catch
 * that and return 1.
 */
#include "maintenance/console_tools.hpp"

#include <iostream>
#include <set>
#include <sstream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/interrupt.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/mt5_discovery.hpp"
#include "core/trading_types.hpp"
#include "platform/terminal.hpp"
#include "risk/rule_engine.hpp"

namespace pelmora::maintenance {

namespace {

constexpr std::string_view kNoStatusLine = "[FAIL] terminal_status.json 不存在（EA 可能未加载或未编译）";

std::string shown(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v ? base::py_str(*v) : "None";
}

// A missing or unconvertible field stays empty rather than becoming 0, so each caller picks its
// own fallback: the position fields take 0.0, while the import drops a row that has no ticket.
std::optional<double> number_at(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v ? base::json_to_number(*v, false) : std::nullopt;
}

std::optional<long long> whole_at(const Json& obj, std::string_view key) {
  const auto x = number_at(obj, key);
  return x ? base::whole_part(*x) : std::nullopt;
}

// -1 means there is no status data and 0 means data without a usable count, so a watcher can tell
// a vanished status file from an account with no positions.
long long status_count(const std::optional<Json>& data) {
  if (!data) return -1;
  return whole_at(*data, "count").value_or(0);
}

std::string status_stamp(const std::optional<Json>& data) {
  if (!data) return "?";
  const Json* u = base::json_find(*data, "updated");
  return u && !u->is_null() ? base::py_str(*u) : "?";
}

// Drops the program name; an empty argv must not be advanced past its end, hence the check.
std::vector<std::string> tool_args(const std::vector<std::string>& argv) {
  return std::vector<std::string>(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
}

}  // namespace

fs::path position_status_path() { return core::terminal_bridge_dir() / "terminal_status.json"; }

// Unreadable, unparsable and non-object content all give the same empty result, so callers may
// look up keys without checking the type again.
std::optional<Json> read_positions() {
  auto read = base::read_bounded_json(position_status_path());
  if (!read.value || !read.value->is_object()) return std::nullopt;
  return std::move(read.value);
}

void print_positions(const std::optional<Json>& data, std::ostream& out) {
  if (!data) {
    out << kNoStatusLine << "\n";
    return;
  }
  out << "=== MT5 真实持仓 ===\n";
  out << "更新时间: " << shown(*data, "updated") << "\n";
  const Json* account = base::json_find(*data, "account");
  out << "账户: " << (account ? base::py_str(*account) : "N/A") << "\n";
  const Json* count = base::json_find(*data, "count");
  out << "XAUUSD 持仓数: " << (count ? base::py_str(*count) : "0") << "\n";
  // The list is checked apart from the printed count, since the two are separate fields of the
  // status file and nothing here reconciles them.
  const Json& positions = base::json_at(*data, "positions");
  if (!positions.is_array() || positions.empty()) {
    out << "  (无持仓)\n";
    return;
  }
  for (const auto& p : positions) {
    if (!p.is_object()) continue;
    out << "  Ticket #" << shown(p, "ticket") << ": " << shown(p, "side") << " " << shown(p, "volume") << "手 @"
        << shown(p, "entry") << "\n";
    out << "    SL=" << shown(p, "sl") << "  TP=" << shown(p, "tp") << "  PnL=$" << shown(p, "pnl") << "\n";
  }
}

// Flattens the status into one position record with the same keys whether or not a position is
// open. Only the first list entry is used: with a count of 2, the second position does not appear.
Json position_state(const std::optional<Json>& data) {
  Json closed = {{"position_open", false}, {"position_ticket", 0}, {"position_side", nullptr}, {"position_entry", 0.0},
                 {"position_price", 0.0},  {"position_sl", 0.0},   {"position_tp", 0.0},       {"position_vol", 0.0}};
  // A count of -1 (no data) or 0 reports closed even if the list has entries; the next check
  // covers a positive count with no usable first entry.
  if (!data || status_count(data) <= 0) return closed;
  const Json& positions = base::json_at(*data, "positions");
  if (!positions.is_array() || positions.empty() || !positions[0].is_object()) return closed;
  const Json& p = positions[0];
  const double entry = number_at(p, "entry").value_or(0.0);
  const Json* side = base::json_find(p, "side");
  return {{"position_open", true},
          {"position_ticket", whole_at(p, "ticket").value_or(0)},
          {"position_side", side ? *side : Json(nullptr)},
          {"position_entry", entry},
          {"position_price", entry},
          {"position_sl", number_at(p, "sl").value_or(0.0)},
          {"position_tp", number_at(p, "tp").value_or(0.0)},
          {"position_vol", number_at(p, "volume").value_or(0.0)}};
}

void watch_positions(double interval, std::ostream& out, const std::function<bool(double)>& wait) {
  // Empty until the first pass, which therefore prints the full listing whatever the count is.
  std::optional<long long> last;
  do {
    const auto data = read_positions();
    const long long count = status_count(data);
    const std::string stamp = status_stamp(data);
    // Only the count is compared. If the status file disappears while one position is shown, the
    // count goes from 1 to -1, so "1 → -1" and the missing-file line are printed once, not on
    // every pass.
    if (!last || *last != count) {
      out << "\n[" << stamp << "] 持仓数变化: ";
      if (last) out << *last << " → ";
      out << count << "\n";
      print_positions(data, out);
      last = count;
    } else {
      // The carriage return rewrites the same console line while nothing changes; the change
      // branch starts with a newline so that it does not overwrite it.
      out << "\r[" << stamp << "] XAUUSD持仓: " << count << "个" << std::flush;
    }
    out << std::flush;
  } while (wait(interval));
}

// Returns the written file, or nothing when the terminal gives no connection or no bars. A failed
// file write throws instead, so the caller must be ready for both.
std::optional<fs::path> fetch_history_to_csv(const std::string& symbol, int timeframe, int days, std::ostream& out) {
  auto terminal = platform::terminal();
  auto disconnect = [&] {
    try {
      terminal->shutdown();
    } catch (const std::exception&) {
      // Without the library there is nothing to disconnect from.
    }
  };
  bool connected = false;
  try {
    connected = terminal->initialize();
  } catch (const std::exception&) {
    connected = false;  // the library is missing: reported like a failed connection
  }
  if (!connected) {
    out << "initialize() failed\n";
    disconnect();
    return std::nullopt;
  }
  std::optional<std::vector<platform::Rate>> rates;
  try {
    // The last argument is a bar count: 60 days ask for 18000 bars. A full day has 288 five-minute
    // bars, so 300 per day leaves a little room at that timeframe.
    rates = terminal->copy_rates_from(symbol, timeframe, base::now(), days * 300);
  } catch (const std::exception& e) {
    // The error is reported but not passed on, so the disconnect below still runs; the empty
    // `rates` then ends the export.
    out << "copy_rates_from failed: " << e.what() << "\n";
  }
  disconnect();
  if (!rates || rates->empty()) {
    out << "Failed to fetch data for " << symbol << "\n";
    return std::nullopt;
  }
  std::string csv = "time,Open,High,Low,Close,Volume,spread,real_volume\n";
  // An absent value becomes an empty cell, which keeps all eight columns in place.
  auto opt = [](const std::optional<double>& v) { return v ? base::shortest_repr(*v) : std::string(); };
  for (const auto& r : *rates) {
    csv += base::fmt_utc(base::from_epoch(static_cast<double>(r.time)), "%Y-%m-%d %H:%M:%S") + "," +
           base::shortest_repr(r.open) + "," + base::shortest_repr(r.high) + "," + base::shortest_repr(r.low) + "," +
           base::shortest_repr(r.close) + "," + opt(r.tick_volume) + "," + opt(r.spread) + "," + opt(r.real_volume) +
           "\n";
  }
  const fs::path dir = core::get_data_dir() / "offline";
  fs::create_directories(dir);
  const fs::path file = dir / ("mt5_" + symbol + "_" + std::to_string(days) + "d_m5.csv");
  if (!base::atomic_write_text(file, csv)) throw std::runtime_error("cannot write " + file.string());
  out << "MT5 data exported to: " << file.string() << " (" << rates->size() << " bars)\n";
  return file;
}

Json get_live_price(const std::string& symbol) {
  const std::string upper = base::to_upper(symbol);
  if (upper == "XAUUSD" || upper == "GOLD") return core::live_xauusd_price();
  // An unknown symbol gets an ordinary quote object with zero prices and `success` false instead
  // of an exception, so the caller tests that one field.
  return {{"source", "swissquote"},
          {"symbol", symbol},
          {"bid", 0},
          {"ask", 0},
          {"spread", 0},
          {"error", "Unknown symbol: " + symbol},
          {"timestamp", ""},
          {"success", false}};
}

// Appends the closed trades of a file with one JSON object per line to the ledger and returns how
// many were added. Tickets decide what is new: with 7 in the ledger, a file holding 7, 8, 8 and 0
// adds only 8 and returns 1.
int import_closed_trades(const fs::path& rows_file) {
  const fs::path ledger = core::trading_ledger_path();
  std::set<long long> tickets;
  for (const auto& row : base::read_ndjson(ledger)) {
    // Tickets are taken from ledger rows of any action, not just closes.
    if (auto t = whole_at(row, "ticket")) tickets.insert(*t);
  }
  const auto text = base::read_text_capped(rows_file, std::uintmax_t{64} << 20);
  if (!text) throw std::runtime_error("cannot read " + rows_file.string());
  std::string lines;
  int appended = 0;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (base::trim(line).empty()) continue;
    auto parsed = base::parse_bounded_json(line);
    if (!parsed.value || !parsed.value->is_object()) continue;
    const Json& src = *parsed.value;
    const auto ticket = whole_at(src, "ticket");
    // The insert does two jobs: it fails for a ticket already in the ledger and for one seen
    // earlier in this file. Tickets that are missing, zero or negative are dropped before it.
    if (!ticket || *ticket <= 0 || !tickets.insert(*ticket).second) continue;
    const auto side = core::side_field(src, "side");
    // The row is built afresh, so other fields of the source are not carried over; missing numbers
    // become 0.0 and an unrecognised side becomes null.
    Json row;
    row["ts"] = base::json_text_or(src, "ts");
    row["action"] = core::to_text(core::Action::close);
    row["side"] = side ? Json(core::to_text(*side)) : Json(nullptr);
    row["volume"] = number_at(src, "volume").value_or(0.0);
    row["entry"] = number_at(src, "entry").value_or(0.0);
    row["exit"] = number_at(src, "exit").value_or(0.0);
    row["pnl"] = number_at(src, "pnl").value_or(0.0);
    row["ticket"] = *ticket;
    row["status"] = core::to_text(core::ReportStatus::filled);
    lines += base::dump_line(row, true) + "\n";
    ++appended;
  }
  // All rows go out in a single append after the loop, so an exception while reading or converting
  // leaves the ledger untouched. With nothing new, the ledger is not written at all.
  if (!lines.empty() && !base::append_journal_text(ledger, lines, true)) {
    throw std::runtime_error("cannot append to " + ledger.string());
  }
  return appended;
}

int position_monitor_tool_main(const std::vector<std::string>& argv) {
  bool watch = false, as_json = false;
  long long interval = 5;
  const auto args = tool_args(argv);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--watch") {
      watch = true;
    } else if (args[i] == "--json") {
      as_json = true;
    } else if (args[i] == "--interval" && i + 1 < args.size()) {
      // The index moves on to the value here, so the value is not taken for an option. An
      // `--interval` without a value fails the size check above and ends in the usage text.
      const auto n = base::integer_from_text(args[++i]);
      if (!n || *n < 1 || *n > 86400) {
        std::cerr << "position_monitor: --interval needs whole seconds, got " << args[i] << "\n";
        return 2;
      }
      interval = *n;
    } else {
      std::cerr << "usage: position_monitor [--watch] [--json] [--interval SECONDS]  (MT5 Position Monitor)\n";
      return 2;
    }
  }
  // Watching takes precedence, so `--json` has no effect together with `--watch`.
  if (watch) {
    std::cout << "监控 MT5 持仓（每 " << interval << "s，按 Ctrl+C 退出）...\n" << std::flush;
    // The guard must outlive the watch loop, whose wait function asks it whether to stop.
    base::InterruptGuard guard;
    watch_positions(static_cast<double>(interval), std::cout,
                    [](double s) { return !base::wait_unless_interrupted(s) && !base::InterruptGuard::requested(); });
    std::cout << "\n退出\n";
    return 0;
  }
  const auto data = read_positions();
  if (as_json) {
    // Without status data this prints JSON null and still exits with 0, so a script has to look at
    // the output.
    std::cout << base::dump_pretty(data ? *data : Json(nullptr), 2, true) << "\n";
  } else {
    print_positions(data, std::cout);
  }
  return 0;
}

int fetch_mt5_history_tool_main(const std::vector<std::string>&) {
  try {
    return fetch_history_to_csv("XAUUSD", platform::TIMEFRAME_M5, 60, std::cout) ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "fetch_mt5_history: " << e.what() << "\n";
    return 1;
  }
}

int live_price_tool_main(const std::vector<std::string>& argv) {
  const auto args = tool_args(argv);
  const Json quote = get_live_price(args.empty() ? "XAUUSD" : args[0]);
  std::cout << base::dump_pretty(quote, 2) << "\n";
  // The quote is printed even on failure; only the exit code depends on `success`.
  return base::json_bool(quote, "success") ? 0 : 1;
}

int run_executor_tool_main(const std::vector<std::string>& argv) {
  std::string input, output;
  const auto args = tool_args(argv);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--input" && i + 1 < args.size()) {
      input = args[++i];
    } else if (args[i] == "--output" && i + 1 < args.size()) {
      output = args[++i];
    } else {
      // Clearing the input sends an unknown or incomplete option to the shared usage check below,
      // even if both paths were already given.
      input.clear();
      break;
    }
  }
  if (input.empty() || output.empty()) {
    std::cerr << "usage: run_executor --input <input request json path> --output <output signal json path>\n";
    return 2;
  }
  try {
    auto read = base::read_bounded_json(input);
    if (!read.value) throw std::runtime_error("cannot read request " + input + ": " + read.error);
    Json request = std::move(*read.value);
    const Json signal = risk::run_engine(request, core::code_root());
    // The success line is printed only after the signal file has been written, so whoever reads
    // that line can open the output.
    if (!base::atomic_write_json(output, signal, 2)) throw std::runtime_error("cannot write " + output);
    std::cout << base::dump_line(Json{{"ok", true}, {"output", output}}) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "run_executor: " << e.what() << "\n";
    return 1;
  }
}

int force_patch_ledger2_tool_main(const std::vector<std::string>& argv) {
  const auto args = tool_args(argv);
  if (args.size() != 2 || args[0] != "--from") {
    std::cout << "没有指定要导入的平仓记录文件：请用 --from <file> 给出（每行一个 JSON 对象）\n";
    return 1;
  }
  try {
    // Running this again with the same file adds 0 rows, because the import finds the tickets
    // already in the ledger.
    const int appended = import_closed_trades(args[1]);
    std::cout << "强行补充注入了 " << appended << " 笔真实历史盈亏记录！\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "force_patch_ledger2: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pelmora::maintenance
