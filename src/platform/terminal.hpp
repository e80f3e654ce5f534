#pragma once
// The MetaTrader 5 terminal's programming interface.
//
// The vendor library that talks to a running terminal exists only on Windows.
// The engine speaks to it through this interface; the process-wide instance
// is the "unavailable" implementation unless something else was installed
// (a test's fake, or a real binding on a machine that has one).
//
// "Unavailable" means the library itself cannot be loaded: every call throws
// `TerminalUnavailable`. A library that loads but finds no terminal answers
// `initialize()` with false instead. Callers tell the two apart where their
// fallbacks differ (precision detection takes category defaults only for a
// missing library; the direct order path lets the load failure through).

#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace pelmora::platform {

// Constants, with the vendor library's values.
inline constexpr int TRADE_ACTION_DEAL = 1;
inline constexpr int TRADE_ACTION_SLTP = 6;
inline constexpr int ORDER_TYPE_BUY = 0;
inline constexpr int ORDER_TYPE_SELL = 1;
inline constexpr int ORDER_TIME_GTC = 0;
inline constexpr int ORDER_FILLING_FOK = 0;
inline constexpr int ORDER_FILLING_IOC = 1;
inline constexpr int ORDER_FILLING_RETURN = 2;
inline constexpr int TRADE_RETCODE_DONE = 10009;
inline constexpr int DEAL_TYPE_BUY = 0;
inline constexpr int DEAL_TYPE_SELL = 1;
inline constexpr int DEAL_ENTRY_IN = 0;
inline constexpr int DEAL_ENTRY_OUT = 1;
inline constexpr int DEAL_ENTRY_OUT_BY = 3;
inline constexpr int TIMEFRAME_M1 = 1;
inline constexpr int TIMEFRAME_M5 = 5;
inline constexpr int TIMEFRAME_M15 = 15;
inline constexpr int TIMEFRAME_M30 = 30;
inline constexpr int TIMEFRAME_H1 = 0x4001;
inline constexpr int TIMEFRAME_H4 = 0x4004;
inline constexpr int TIMEFRAME_D1 = 0x4018;
inline constexpr int TIMEFRAME_W1 = 0x8001;
inline constexpr int TIMEFRAME_MN1 = 0xC001;

// The standard value of a named constant ("ORDER_FILLING_IOC",
// "TIMEFRAME_H1", ...); absent for a name the library does not define.
std::optional<int> standard_constant(std::string_view name);
// `TIMEFRAME_<name>` for a timeframe name (trimmed, any case); absent for
// names outside M1, M5, M15, M30, H1, H4, D1, W1, MN1.
std::optional<int> timeframe_constant(std::string_view name);

// Thrown by every call of an interface whose library cannot be loaded.
class TerminalUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of the load failure.
inline constexpr const char* kTerminalUnavailableText =
    "No module named 'MetaTrader5' (the MetaTrader 5 programming interface is not available on this system)";

struct SymbolInfo {
  std::string name;
  int digits = 0;       // 0 when the terminal gives none
  double point = 0.0;   // 0 when the terminal gives none
};

struct Tick {
  double bid = 0.0;
  double ask = 0.0;
  double last = 0.0;
  long long time = 0;      // epoch seconds
  long long time_msc = 0;  // epoch milliseconds
};

struct AccountInfo {
  long long login = 0;
  double balance = 0.0;
  double equity = 0.0;
  double margin = 0.0;
  double margin_free = 0.0;
  double margin_level = 0.0;
  std::string currency;
  int leverage = 0;
};

// One bar. The optional fields may be missing from a terminal's bar record.
struct Rate {
  long long time = 0;  // bar open time, epoch seconds (the terminal's count)
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  std::optional<double> tick_volume;
  std::optional<double> spread;
  std::optional<double> real_volume;
};

// A trade request, with the library's field names.
struct TradeRequest {
  int action = TRADE_ACTION_DEAL;
  std::string symbol;
  double volume = 0.0;
  int type = ORDER_TYPE_BUY;
  double price = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  int deviation = 0;
  long long magic = 0;
  std::string comment;
  int type_time = ORDER_TIME_GTC;
  int type_filling = 0;
  long long position = 0;
};

struct TradeResult {
  int retcode = 0;
  long long deal = 0;
  long long order = 0;
  double volume = 0.0;
  double price = 0.0;
  std::string comment;
};

struct Deal {
  long long ticket = 0;
  long long order = 0;
  long long position_id = 0;
  long long time = 0;       // epoch seconds
  long long time_msc = 0;
  int type = DEAL_TYPE_BUY;
  int entry = DEAL_ENTRY_IN;
  long long magic = 0;
  std::string symbol;
  double volume = 0.0;
  double price = 0.0;
  double profit = 0.0;
  double commission = 0.0;
  double swap = 0.0;
  double fee = 0.0;
  std::string comment;
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Whether the library is loaded at all. When false, every call below throws
  // TerminalUnavailable.
  virtual bool available() const = 0;

  // True when a terminal connection is up.
  virtual bool initialize() = 0;
  // Closes the connection; never throws for a closed connection.
  virtual void shutdown() = 0;

  virtual std::optional<SymbolInfo> symbol_info(const std::string& symbol) = 0;
  virtual std::optional<Tick> symbol_info_tick(const std::string& symbol) = 0;
  virtual std::optional<AccountInfo> account_info() = 0;
  // The `count` most recent bars counted back from position `start`, oldest first.
  virtual std::optional<std::vector<Rate>> copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                               int start, int count) = 0;
  // The `count` bars up to `end`, oldest first.
  virtual std::optional<std::vector<Rate>> copy_rates_from(const std::string& symbol, int timeframe,
                                                           base::SysTime end, int count) = 0;
  // Absent when the library answers nothing.
  virtual std::optional<TradeResult> order_send(const TradeRequest& request) = 0;
  // Absent when the library answers nothing.
  virtual std::optional<std::vector<Deal>> history_deals_get(base::SysTime from, base::SysTime to) = 0;
  // A printable description of the last failure, e.g. "(-10003, 'IPC initialize failed')".
  virtual std::string last_error() = 0;
  // The symbol of the terminal's current chart (the vendor's ChartID and
  // ChartSymbol). The library this interface stands for offers no such
  // query, so the default answers nothing; callers pass on to their next
  // source.
  virtual std::optional<std::string> chart_symbol();

  // The value of a named constant as this library offers it; absent when the
  // library lacks it. The default offers every standard constant.
  virtual std::optional<int> constant(std::string_view name) const;
};

// The library cannot be loaded: what runs on this machine.
class UnavailableTerminal : public Terminal {
 public:
  bool available() const override { return false; }
  bool initialize() override;
  void shutdown() override;
  std::optional<SymbolInfo> symbol_info(const std::string&) override;
  std::optional<Tick> symbol_info_tick(const std::string&) override;
  std::optional<AccountInfo> account_info() override;
  std::optional<std::vector<Rate>> copy_rates_from_pos(const std::string&, int, int, int) override;
  std::optional<std::vector<Rate>> copy_rates_from(const std::string&, int, base::SysTime, int) override;
  std::optional<TradeResult> order_send(const TradeRequest&) override;
  std::optional<std::vector<Deal>> history_deals_get(base::SysTime, base::SysTime) override;
  std::string last_error() override;
  std::optional<std::string> chart_symbol() override;
  std::optional<int> constant(std::string_view) const override;
};

// The process-wide interface (never null). Unavailable unless one was installed.
std::shared_ptr<Terminal> terminal();
// Installs an interface (nullptr restores the unavailable one); returns the previous.
std::shared_ptr<Terminal> set_terminal(std::shared_ptr<Terminal> t);
// The interface as "loading the library" sees it: throws TerminalUnavailable
// when it is not available. For callers that let the load failure through.
std::shared_ptr<Terminal> load_terminal();

// The equity read shared by the account fallbacks: `initialize`, then the
// `equity` of `account_info`, no `shutdown`; 0.0 on any failure, including a
// missing library.
double terminal_equity_or_zero();

}  // namespace pelmora::platform
