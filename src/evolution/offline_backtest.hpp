#pragma once
// The offline backtest: one fixed rule strategy replayed over a table of
// five-minute gold bars and reduced to one score. The strategy follows the
// trend with two EMAs when the ADX shows a trend (ADX >= 25, "WEAK_TREND")
// and trades mean reversion at the Bollinger bands otherwise ("RANGING").
//
// One trade at a time, 0.1 lot of a 100-ounce contract (P&L = 10 x the price
// difference), no costs. The score is total P&L x win fraction x
// ln(1 + trades), times the trading ledger's correction factor of the
// strategy id "default"; fewer than 10 closed trades score -9999. The ledger
// (`logs/trading_ledger.ndjson`) is read afresh for every scored backtest:
// a missing or unreadable ledger gives the factor 1.0, a line that is not a
// JSON object is skipped, and the ledger's OPEN rows (entries, P&L 0) are not
// counted as trades.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/data_frame.hpp"
#include "base/json.hpp"
#include "core/trading_types.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

inline constexpr int kMinScoredTrades = 10;
inline constexpr double kUnscored = -9999.0;
inline constexpr double kTrendAdx = 25.0;

// Bars in time order, labelled by their bar time.
struct BarTable {
  std::vector<std::string> labels;
  std::vector<double> open, high, low, close;

  std::size_t size() const { return close.size(); }
  bool empty() const { return close.empty(); }
  void push(std::string label, double o, double h, double l, double c);
  // The rows at the given positions, in that order.
  BarTable select(const std::vector<std::uint32_t>& rows) const;
  // The first n rows (all of them when n is larger).
  BarTable prefix(std::size_t n) const;
  // The table of a history answer: columns `Open`, `High`, `Low`, `Close`
  // (further columns are not kept). A row whose high, low or close is not a
  // finite number is left out; a missing open reads as the close. Throws
  // std::invalid_argument when a column is missing.
  static BarTable from_frame(const base::DataFrame& frame);
};

// A bar table's indicator columns, NaN where undefined. It borrows the bar
// table it was computed from, which must outlive it; `row` maps each entry
// to its row there.
struct IndicatorTable {
  const BarTable* source = nullptr;
  std::vector<std::uint32_t> row;
  std::vector<double> ema_short, ema_long, rsi14, atr14, adx, bb_upper, bb_lower;

  std::size_t size() const { return row.size(); }
  const std::string& label(std::size_t j) const { return source->labels[row[j]]; }
  double high(std::size_t j) const { return source->high[row[j]]; }
  double low(std::size_t j) const { return source->low[row[j]]; }
  double close(std::size_t j) const { return source->close[row[j]]; }
  // The bars behind the entries, as a table of their own.
  BarTable bars(const BarTable& source) const { return source.select(row); }
};

// Indicators over every row of `bars` (EMA spans as given).
IndicatorTable compute_indicators(const BarTable& bars, int ema_short = 9, int ema_long = 21);
// The same table without the rows that hold an undefined value (at least the
// first 19, the Bollinger window's).
IndicatorTable drop_undefined(IndicatorTable table);
// compute_indicators then drop_undefined.
IndicatorTable defined_indicators(const BarTable& bars, int ema_short, int ema_long);

// The four values the rule strategy reads of a parameter map; other keys are
// ignored. EMA spans are read as integers (a fraction is cut off).
struct RuleParams {
  int ema_short = 9;
  int ema_long = 21;
  double sl_atr = 1.0;
  double tp_atr = 3.0;
  // Missing keys keep the defaults; a value that is not a number throws
  // std::invalid_argument.
  static RuleParams from_json(const Json& params);
  Json to_json() const;  // {ema_short, ema_long, sl_atr, tp_atr}
};

// "WEAK_TREND" from an ADX of 25 on, else "RANGING".
market::Regime detect_regime(double adx);

// One indicator row as the signal reads it; NaN for an absent value.
struct IndicatorRow {
  double close = 0.0;
  double ema_short = 0.0, ema_long = 0.0;
  double rsi14 = 50.0;
  double atr14 = std::numeric_limits<double>::quiet_NaN();
  double adx = std::numeric_limits<double>::quiet_NaN();
  double bb_upper = 0.0, bb_lower = 0.0;
};
IndicatorRow indicator_row(const IndicatorTable& table, std::size_t j);

struct RuleSignal {
  core::Action action = core::Action::hold;  // hold or open
  core::Side side = core::Side::none;
  market::Regime regime = market::Regime::ranging;
  double entry = 0.0, sl = 0.0, tp = 0.0;  // 3 decimals
  double confidence = 0.0;
  Json to_json() const;  // {action} or {action, side, regime, entry, sl, tp, confidence}
};
// The signal of one row: only the conditions of the row's regime are tried
// (absent ADX reads 0, absent ATR 3.0).
RuleSignal detect_signal(const IndicatorRow& row, const RuleParams& params);

struct TradeRecord {
  core::Side side = core::Side::buy;
  market::Regime regime = market::Regime::ranging;
  double entry = 0.0, sl = 0.0, tp = 0.0;
  std::string timestamp;  // the entry bar's label
  bool win = false;
  double pnl = 0.0;       // 2 decimals
  std::string close_bar;  // the label of the bar at whose step it closed
  Json to_json() const;
};

struct Bucket {
  int wins = 0;
  int losses = 0;
  double pnl = 0.0;  // not rounded
  Json to_json() const;
};

struct BacktestStats {
  int total_trades = 0;
  int wins = 0;
  int losses = 0;
  double total_pnl = 0.0;  // 2 decimals
  double win_rate = 0.0;   // percent, 2 decimals
  Bucket weak_trend, ranging, buy, sell;
  double score = kUnscored;
  bool scored = false;  // 10 or more trades: raw_score and ledger_factor hold
  double raw_score = 0.0;
  double ledger_factor = 1.0;
  std::vector<TradeRecord> trades;

  // {total_trades, wins, losses, total_pnl, win_rate, by_regime, by_side,
  //  score, [raw_score, ledger_factor,] trades_list}
  Json to_json(bool with_trades = true) const;
};

// The ledger's correction factor per strategy id: each group of at least 3
// counted lines gets 1 + mean P&L / 100, kept within 0.5 .. 1.5; smaller
// groups 1.0. Lines without a strategy id count as "default", a missing or
// empty P&L as 0; lines that are not JSON objects or whose P&L is not a
// number are skipped, and so are OPEN rows. A missing file gives {}.
std::map<std::string, double> load_ledger_correction_factors(const fs::path& ledger);
// The factor of one id: 1.0 when the id has none.
double ledger_correction_factor(const std::map<std::string, double>& factors, const std::string& strategy_id = "default");

// Replays the strategy over a table of defined rows. `ledger` defaults to
// the trading ledger of the storage root.
BacktestStats backtest_strategy(const IndicatorTable& table, const RuleParams& params);
BacktestStats backtest_strategy(const IndicatorTable& table, const RuleParams& params, const fs::path& ledger);

}  // namespace pelmora::evolution
