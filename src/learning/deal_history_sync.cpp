/*
 * Feeds closed trades into two places: the learning store and a monthly Markdown log.
 * sync_to_brain fetches deals with a non-zero profit from the terminal, inserts those whose ticket
 * is not yet stored and prints totals over the whole table. run_trade_insight_log works from the
 * app's ledger file instead, renders entries through trade_entry_markdown and trade_insights, and
 * remembers handled tickets in a state file. The two paths pass no data to each other, so either
 * can run alone. The two tool functions at the end are the command-line entries.
 */
#include "learning/deal_history_sync.hpp"

#include <algorithm>
#include <iostream>
#include <set>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"
#include "learning/trading_brain.hpp"
#include "platform/terminal.hpp"
#include "positions/state_db.hpp"

namespace pelmora::learning {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHistorySymbol = "XAUUSD";
constexpr std::size_t kProcessedKept = 500;
constexpr std::size_t kTradesPerRun = 10;

// The deals that realise a profit or a loss; absent when the terminal gives
// no history (its message printed).
std::optional<std::vector<platform::Deal>> read_history(int days_back, std::ostream& out) {
  auto t = platform::terminal();
  if (!t->available()) {
    out << "[sync_mt5] ERROR: MetaTrader5 not installed\n";
    return std::nullopt;
  }
  if (!t->initialize()) {
    out << "[sync_mt5] MT5 init failed: " << t->last_error() << "\n";
    return std::nullopt;
  }
  const base::SysTime to = base::now();
  const base::SysTime from = to - std::chrono::hours(24) * days_back;
  auto deals = t->history_deals_get(from, to);
  t->shutdown();
  if (!deals) {
    out << "[sync_mt5] No history data (error: " << t->last_error() << ")\n";
    return std::nullopt;
  }
  std::vector<platform::Deal> kept;
  // A profit of exactly zero is dropped here, so a stored row with is_win 0 stands for a loss and
  // not for a break-even deal.
  for (const auto& d : *deals)
    if (d.symbol == kHistorySymbol && d.profit != 0.0) kept.push_back(d);
  return kept;
}

// Asked before touching tables that may not exist, since SQLite refuses to prepare a DELETE on a
// missing table. SQLite creates sqlite_sequence itself, and only once a table uses AUTOINCREMENT.
bool table_exists(positions::StateDb& db, std::string_view name) {
  auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  st.bind_text(1, name);
  return st.step();
}

}  // namespace

SyncTotals sync_to_brain(TradingBrain& brain, int days_back, bool rebuild, std::ostream& out) {
  // The history is read before the transaction opens. A terminal that gives no history therefore
  // returns zero totals and leaves the store untouched, even when a rebuild was asked for.
  auto deals = read_history(days_back, out);
  if (!deals) return {};
  positions::StateDb& db = brain.connection();
  SyncTotals totals;
  // The deletes of a rebuild and the inserts that replace them belong to the same transaction;
  // splitting them could leave the tables emptied if an insert fails.
  db.in_transaction([&] {
    // Stays empty on a rebuild, so every fetched deal is inserted. It also grows during the loop,
    // which stops a ticket that occurs twice in one fetch from being stored twice.
    std::set<long long> known;
    if (rebuild) {
      db.exec("DELETE FROM trade_events");
      if (table_exists(db, "sqlite_sequence")) db.exec("DELETE FROM sqlite_sequence WHERE name='trade_events'");
      db.exec("DELETE FROM agent_judgments");
      if (table_exists(db, "loss_lessons")) db.exec("DELETE FROM loss_lessons");
      out << "[sync_mt5] Rebuilding brain DB from scratch\n";
    } else {
      auto st = db.prepare("SELECT ticket FROM trade_events WHERE ticket > 0");
      while (st.step()) known.insert(st.column_int64(0));
    }
    auto ins = db.prepare(
        "INSERT INTO trade_events (ticket, side, entry_price, volume_lots, pnl, is_win, closed_at, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    const std::string created = base::fmt_utc(base::now(), "%Y-%m-%d %H:%M:%S");
    for (const auto& d : *deals) {
      if (known.count(d.ticket)) continue;
      // The one prepared INSERT is reused for each deal; it has to be reset before new values can
      // be bound after a step.
      ins.reset();
      ins.bind_int64(1, d.ticket);
      ins.bind_text(2, core::to_text(d.type == platform::DEAL_TYPE_BUY ? core::Side::buy : core::Side::sell));
      ins.bind_double(3, d.price);
      ins.bind_double(4, d.volume);
      ins.bind_double(5, base::round_half_even(d.profit, 2));
      // Taken from the unrounded profit: a gain of 0.004 is stored as pnl 0.00 but still counts as
      // a win.
      ins.bind_int64(6, d.profit > 0 ? 1 : 0);
      ins.bind_text(7, base::fmt_local_iso(base::from_epoch(static_cast<double>(d.time))));
      ins.bind_text(8, created);
      ins.step();
      known.insert(d.ticket);
      ++totals.inserted;
    }
  });
  // Covers the whole table, not just this run's inserts. SUM over no rows is NULL, which COALESCE
  // turns into 0.
  auto st = db.prepare("SELECT COUNT(*), COALESCE(SUM(pnl), 0), COALESCE(SUM(is_win), 0) FROM trade_events");
  long long wins = 0;
  if (st.step()) {
    totals.count = st.column_int64(0);
    totals.pnl_sum = st.column_double(1);
    wins = st.column_int64(2);
  }
  // The divisor is at least 1, so an empty table prints a win rate of 0.0 instead of dividing by
  // zero; 3 wins in 4 trades print 75.0.
  out << "[sync_mt5] Synced: +" << totals.inserted << " new, total " << totals.count << " trades, PnL=$"
      << base::format_fixed(totals.pnl_sum, 2) << ", WR="
      << base::format_fixed(static_cast<double>(wins) / static_cast<double>(std::max(totals.count, 1LL)) * 100.0, 1)
      << "%, Balance from MT5 TBD\n";
  return totals;
}

// ------------------------------------------------------------ insight log

namespace {

std::string text_or_mark(const Json& trade, std::string_view key) {
  const Json* v = base::json_find_set(trade, key);
  return v ? base::json_text(*v) : std::string("?");
}

// Missing, boolean, non-numeric and non-finite values all become 0.0, so callers can calculate
// without checks but cannot tell a missing field from a real zero.
double number_or_zero(const Json& trade, std::string_view key) {
  const Json* v = base::json_find_set(trade, key);
  if (!v || v->is_boolean()) return 0.0;
  auto n = base::json_to_number(*v, false);
  return n && std::isfinite(*n) ? *n : 0.0;
}

std::string minutes_text(const Json& trade) {
  const Json* v = base::json_find_set(trade, "duration_min");
  return v && v->is_number() ? base::json_text(*v) : std::string("0");
}

// Tickets are compared as text because the state file keeps them as strings, while a ledger row
// may hold a number.
std::string ticket_key(const Json& trade) {
  const Json* v = base::json_find_set(trade, "ticket");
  return v ? base::json_text(*v) : std::string();
}

// Accepts the close action with or without a trailing D; the report must also have the filled
// status, so other reports of a close are left out.
bool closed_filled(const Json& r) {
  const std::string action = base::json_str(r, "action");
  return (action == core::to_text(core::Action::close) || action == std::string(core::to_text(core::Action::close)) + "D") &&
         base::json_str(r, "status") == core::to_text(core::ReportStatus::filled);
}

}  // namespace

// The checks are independent and their notes are joined in this order, so one trade can collect
// several. The duration note needs more than 60 minutes; exactly 60 does not trigger it.
std::string trade_insights(const Json& trade) {
  std::vector<std::string> found;
  const std::string regime = base::json_str(trade, "regime");
  if (regime == "RANGING" || regime == "UNCERTAIN") found.push_back("震荡市场(UNCERTAIN/RANGING)下持仓超过30分钟需特别谨慎");
  if (base::json_str(trade, "strategy") == "EMA_CROSS") found.push_back("EMA_CROSS在TRENDING时表现较好，UNCERTAIN时信号杂");
  if (number_or_zero(trade, "duration_min") > 60)
    found.push_back("长线持仓(" + minutes_text(trade) + "min)需注意隔夜跳空风险");
  if (regime == "BREAKOUT") found.push_back("BREAKOUT策略需配合成交量确认，假突破概率高");
  return found.empty() ? std::string("常规持仓") : base::join(found, "; ");
}

std::string trade_entry_markdown(const Json& trade) {
  const std::string ts = text_or_mark(trade, "ts");
  const std::string side = text_or_mark(trade, "side");
  const double entry = number_or_zero(trade, "entry");
  const double exit = number_or_zero(trade, "exit");
  // Stays 0 when either price is missing or zero, which also avoids dividing by zero. From 2000 to
  // 2010 a buy returns 0.50 percent and a sell -0.50; any side text other than buy is calculated
  // as a sell.
  double ret = 0.0;
  if (entry != 0.0 && exit != 0.0)
    ret = side == core::to_text(core::Side::buy) ? (exit - entry) / entry * 100.0 : (entry - exit) / entry * 100.0;
  // Characters 0 to 9 of the stamp are the date and 11 to 18 the time. The length check is needed
  // because substr throws when its start lies beyond the end, as it would for the one-character
  // placeholder.
  std::string out = "## Trade " + text_or_mark(trade, "ticket") + " | " + ts.substr(0, 10) + " " +
                    (ts.size() > 11 ? ts.substr(11, 8) : std::string()) + " UTC\n\n";
  out += "- **方向**: " + side + " | **Regime**: " + text_or_mark(trade, "regime") + " | **策略**: " +
         text_or_mark(trade, "strategy") + "\n";
  out += "- **入场**: " + base::format_fixed(entry, 2) + " → **出场**: " + base::format_fixed(exit, 2) +
         " | **回报**: " + base::format_fixed(ret, 2) + "%\n";
  out += "- **持仓时长**: " + minutes_text(trade) + "min | **PnL**: $" +
         base::format_fixed(number_or_zero(trade, "pnl"), 2) + "\n";
  out += "- **经验**: " + trade_insights(trade) + "\n";
  return out;
}

void run_trade_insight_log(const fs::path& app_root, std::ostream& out) {
  const fs::path ledger = app_root / "logs" / "trading_ledger.ndjson";
  std::error_code ec;
  if (!fs::exists(ledger, ec)) {
    out << "No trading ledger found\n";
    return;
  }
  std::vector<Json> closed;
  for (Json& r : base::read_ndjson(ledger))
    if (r.is_object() && closed_filled(r)) closed.push_back(std::move(r));
  // Newest first, by comparing the stamps as text, which matches time order only while they share
  // one fixed-width format. Equal stamps keep their ledger order.
  std::stable_sort(closed.begin(), closed.end(), [](const Json& a, const Json& b) {
    return base::json_str(a, "ts") > base::json_str(b, "ts");
  });

  const fs::path state_path = app_root / "logs" / ".trade_insight_state.json";
  // Oldest entry first, an order the trimming further down relies on. If the state file cannot be
  // read or has another shape, the list stays empty and all closed trades count as new.
  std::vector<std::string> processed;
  if (auto read = base::read_bounded_json(state_path); read.value && read.value->is_object())
    if (const Json* list = base::json_find(*read.value, "processed_tickets"); list && list->is_array())
      for (const Json& t : *list) processed.push_back(base::json_text(t));
  const std::set<std::string> done(processed.begin(), processed.end());

  // Holds pointers into closed, so closed must not be sorted, extended or otherwise changed from
  // here on.
  std::vector<const Json*> fresh;
  for (const Json& r : closed)
    if (!done.count(ticket_key(r))) fresh.push_back(&r);
  const std::string clock = "[" + base::fmt_local(base::now(), "%H:%M:%S") + "]";
  if (fresh.empty()) {
    out << clock << " No new closed trades to process\n";
    return;
  }
  // Keeps the newest ten. The rest are not recorded as processed, so later runs pick them up: 25
  // waiting trades take runs of 10, 10 and 5.
  if (fresh.size() > kTradesPerRun) fresh.resize(kTradesPerRun);

  const fs::path log = app_root / "memory" / ("trading-log-" + base::fmt_local(base::now(), "%Y-%m") + ".md");
  // The month's file is read in full and written back with the new entries at its end; a file that
  // does not exist yet starts as empty text. Its name follows the local month of the run, not the
  // trade's stamp.
  std::string text = base::read_text(log).value_or("");
  std::set<std::string> taken_now(done);
  // Walks backwards through the newest-first list, so entries are appended, and tickets recorded,
  // from oldest to newest.
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
    text += "\n" + trade_entry_markdown(**it);
    const std::string key = ticket_key(**it);
    // Two ledger rows with the same ticket in one run both get an entry, but the ticket is
    // recorded once.
    if (taken_now.insert(key).second) processed.push_back(key);
  }
  fs::create_directories(log.parent_path(), ec);
  // The log is written before the state. If it fails, the exception leaves the tickets unrecorded
  // and the next run tries them again; in the reverse order those trades would be lost from the
  // log.
  if (!base::atomic_write_text(log, base::trim(text))) throw std::runtime_error("cannot write " + log.string());
  // Drops from the front, where the earliest recorded tickets are: with 505 entries the first 5
  // go.
  if (processed.size() > kProcessedKept) processed.erase(processed.begin(), processed.end() - kProcessedKept);
  Json state{{"last_processed_ts", base::json_at(*fresh.front(), "ts")}, {"processed_tickets", processed}};
  base::atomic_write_json(state_path, state, 2);
  out << clock << " [OK] Logged " << fresh.size() << " trades to " << log.filename().string() << "\n";
  for (std::size_t i = 0; i < fresh.size() && i < 5; ++i)
    out << "  Ticket " << ticket_key(*fresh[i]) << ": " << text_or_mark(*fresh[i], "side") << " "
        << text_or_mark(*fresh[i], "regime") << " PnL=$" << base::format_fixed(number_or_zero(*fresh[i], "pnl"), 2)
        << "\n";
}

// ------------------------------------------------------------------ tools

int sync_mt5_history_tool_main(const std::vector<std::string>& args) {
  int days = 90;
  double interval = 60;
  bool rebuild = false, watch = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument by advancing the loop's own index, so the value is not parsed
    // again as an option. Gives nothing when the option comes last or the text is not a finite
    // number.
    auto value = [&]() -> std::optional<double> {
      if (i + 1 >= args.size()) return std::nullopt;
      return base::finite_number_from_text(args[++i]);
    };
    if (a == "--rebuild") {
      rebuild = true;
    } else if (a == "--watch") {
      watch = true;
    } else if (a == "--days") {
      auto v = value();
      // The range checks must come before the cast, because converting a double that does not fit
      // into an int is undefined. The last comparison rejects fractions such as 1.5.
      if (!v || *v < 0 || *v > 36500 || *v != static_cast<int>(*v)) {
        std::cerr << "sync_mt5_history: --days takes a whole number of days\n";
        return 2;
      }
      days = static_cast<int>(*v);
    } else if (a == "--interval") {
      auto v = value();
      if (!v || *v <= 0) {
        std::cerr << "sync_mt5_history: --interval takes a number of seconds\n";
        return 2;
      }
      interval = *v;
    } else {
      std::cerr << "sync_mt5_history: unknown argument " << a << "\n";
      return 2;
    }
  }
  TradingBrain brain;
  if (watch) {
    std::cout << "[sync_mt5] Watch mode: syncing every " << base::shortest_repr(interval) << "s (past " << days
              << " days)\n";
    while (true) {
      // Caught inside the loop, so a failed pass is printed and the next one follows after the
      // interval. Passing true for rebuild here would clear the tables on every pass.
      try {
        sync_to_brain(brain, days, false, std::cout);
      } catch (const std::exception& e) {
        std::cout << "[sync_mt5] Watch error: " << e.what() << "\n";
      }
      std::cout << std::flush;
      base::sleep_for(interval);
    }
  }
  try {
    sync_to_brain(brain, days, rebuild, std::cout);
  } catch (const std::exception& e) {
    std::cerr << "[sync_mt5] " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Returns 0 also when there is no ledger or nothing new; a failed log write leaves as an exception
// instead.
int trade_insight_logger_tool_main(const std::vector<std::string>& /*args*/) {
  run_trade_insight_log(core::frozen_path::app_root(), std::cout);
  return 0;
}

}  // namespace pelmora::learning
