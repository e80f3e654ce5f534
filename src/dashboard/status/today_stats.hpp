#pragma once
// Today's closed trades for the live status: count, profit, wins and losses,
// win rate, average win and loss, per-strategy figures and today's filled
// opening orders.
//
// The figures come from a chain of sources, each a view of the same day:
// the terminal's deal history (exported by the advisor), the engine's trading
// ledger (`logs/trading_ledger.ndjson`), and the `ledger_kv` table of the
// trader-state database. The chain is cached for 15 s while the database
// file is unchanged, and it keeps the last good figures while a source that
// delivered before starts failing. "Today" starts at 00:00 local time.
//
// The bridge offers no deal export here, so the terminal source answers
// "mt5_export_history_unavailable" and the ledger decides.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

// {trades, pnl, wins, losses, win_rate, avg_win, avg_loss, _ok, _source},
// every figure 0.
Json _empty_trade_stats(bool ok = false, std::string_view source = "unknown");
Json _normalize_trade_stats(const Json& stats, bool ok, std::string_view source);
double _coerce_float(const Json& value, double fallback);
double _today_local_midnight_epoch();
std::optional<double> _parse_trade_ledger_timestamp(const Json& value);

Json _read_today_stats_from_trading_ledger(const std::optional<fs::path>& ledger_file);
long long _read_today_open_fills_from_trading_ledger(const std::optional<fs::path>& ledger_file);
// Today's opening fills (OPEN and FILLED rows of the local day) of the
// trading ledger and of the instance ledger the daemon writes each order
// into, each fill counted once however many of the two hold it.
long long _read_today_open_fills(const std::optional<fs::path>& trading_ledger,
                                 const std::optional<fs::path>& instance_ledger);
Json _query_mt5_daily();
// The chain with its caches; `db_path` is the trader-state database.
Json _read_today_stats_cached(const fs::path& db_path);
Json _load_goal_targets_cached();

// Test seams. The deal export the terminal source asks (app folder, days,
// timeout, signal id); empty restores the bridge's.
using HistoryExport =
    std::function<std::optional<Json>(const fs::path& app_dir, int days, double timeout_s, const std::string& id)>;
void set_history_export(HistoryExport export_fn);
// Empties the four caches.
void reset_today_stats_caches();

}  // namespace pelmora::dashboard
