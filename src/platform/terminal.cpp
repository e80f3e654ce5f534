/*
 * Keeps the process-wide terminal pointer, the table of named constants and the implementation
 * whose calls throw. A null pointer means that nothing is installed, and it is turned into the
 * shared unavailable instance whenever it is read. Installing and fetching take the same mutex,
 * while the helpers that load the terminal or read equity fetch a pointer first and work on it
 * outside the lock.
 */
#include "platform/terminal.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "base/log.hpp"

namespace pelmora::platform {

namespace {
// The size must match the rows: a spare slot would hold an empty name with value 0, and a lookup
// of an empty name would then find it. The last two rows use literals because the header has no
// constants for them.
constexpr std::array<std::pair<std::string_view, int>, 25> kConstants{{
    {"TRADE_ACTION_DEAL", TRADE_ACTION_DEAL},
    {"TRADE_ACTION_SLTP", TRADE_ACTION_SLTP},
    {"ORDER_TYPE_BUY", ORDER_TYPE_BUY},
    {"ORDER_TYPE_SELL", ORDER_TYPE_SELL},
    {"ORDER_TIME_GTC", ORDER_TIME_GTC},
    {"ORDER_FILLING_FOK", ORDER_FILLING_FOK},
    {"ORDER_FILLING_IOC", ORDER_FILLING_IOC},
    {"ORDER_FILLING_RETURN", ORDER_FILLING_RETURN},
    {"TRADE_RETCODE_DONE", TRADE_RETCODE_DONE},
    {"DEAL_TYPE_BUY", DEAL_TYPE_BUY},
    {"DEAL_TYPE_SELL", DEAL_TYPE_SELL},
    {"DEAL_ENTRY_IN", DEAL_ENTRY_IN},
    {"DEAL_ENTRY_OUT", DEAL_ENTRY_OUT},
    {"DEAL_ENTRY_OUT_BY", DEAL_ENTRY_OUT_BY},
    {"TIMEFRAME_M1", TIMEFRAME_M1},
    {"TIMEFRAME_M5", TIMEFRAME_M5},
    {"TIMEFRAME_M15", TIMEFRAME_M15},
    {"TIMEFRAME_M30", TIMEFRAME_M30},
    {"TIMEFRAME_H1", TIMEFRAME_H1},
    {"TIMEFRAME_H4", TIMEFRAME_H4},
    {"TIMEFRAME_D1", TIMEFRAME_D1},
    {"TIMEFRAME_W1", TIMEFRAME_W1},
    {"TIMEFRAME_MN1", TIMEFRAME_MN1},
    {"DEAL_ENTRY_INOUT", 2},
    {"ORDER_FILLING_BOC", 3},
}};

// Being noreturn lets the overrides below with a return type end without a return statement.
[[noreturn]] void unavailable() { throw TerminalUnavailable(kTerminalUnavailableText); }

// Guards the pointer only, not the calls made on the terminal behind it.
std::mutex g_mu;
std::shared_ptr<Terminal> g_terminal;

std::shared_ptr<Terminal> unavailable_instance() {
  static auto inst = std::make_shared<UnavailableTerminal>();
  return inst;
}
}  // namespace

std::optional<int> standard_constant(std::string_view name) {
  // The match is exact, including case; callers with loose spelling must normalise first.
  for (const auto& [n, v] : kConstants)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<int> timeframe_constant(std::string_view name) {
  auto tf = timeframe_from_text(base::trim(name));
  if (!tf) return std::nullopt;
  // The parsed timeframe is spelled again by to_text to fit the table's keys: " h1 " becomes
  // "TIMEFRAME_H1", which gives 0x4001.
  return standard_constant("TIMEFRAME_" + std::string(to_text(*tf)));
}

std::optional<int> Terminal::constant(std::string_view name) const { return standard_constant(name); }
std::optional<std::string> Terminal::chart_symbol() { return std::nullopt; }

bool UnavailableTerminal::initialize() { unavailable(); }
// Shutdown throws here too, so cleanup code that may hold this instance must expect it.
void UnavailableTerminal::shutdown() { unavailable(); }
std::optional<SymbolInfo> UnavailableTerminal::symbol_info(const std::string&) { unavailable(); }
std::optional<Tick> UnavailableTerminal::symbol_info_tick(const std::string&) { unavailable(); }
std::optional<AccountInfo> UnavailableTerminal::account_info() { unavailable(); }
std::optional<std::vector<Rate>> UnavailableTerminal::copy_rates_from_pos(const std::string&, int, int, int) {
  unavailable();
}
std::optional<std::vector<Rate>> UnavailableTerminal::copy_rates_from(const std::string&, int, base::SysTime, int) {
  unavailable();
}
std::optional<TradeResult> UnavailableTerminal::order_send(const TradeRequest&) { unavailable(); }
std::optional<std::vector<Deal>> UnavailableTerminal::history_deals_get(base::SysTime, base::SysTime) {
  unavailable();
}
std::string UnavailableTerminal::last_error() { unavailable(); }
// This and the next override replace base defaults that would answer normally, so that a missing
// library throws here as well.
std::optional<std::string> UnavailableTerminal::chart_symbol() { unavailable(); }
std::optional<int> UnavailableTerminal::constant(std::string_view) const { unavailable(); }

std::shared_ptr<Terminal> terminal() {
  std::lock_guard lk(g_mu);
  // The caller gets its own shared reference, so a terminal in use stays alive even if another is
  // installed meanwhile.
  return g_terminal ? g_terminal : unavailable_instance();
}

std::shared_ptr<Terminal> set_terminal(std::shared_ptr<Terminal> t) {
  std::lock_guard lk(g_mu);
  // Holding the old pointer in prev also keeps its destructor from running under the lock. The
  // result is never null, so it can be handed back later to restore the earlier state.
  auto prev = g_terminal ? g_terminal : unavailable_instance();
  g_terminal = std::move(t);
  return prev;
}

std::shared_ptr<Terminal> load_terminal() {
  auto t = terminal();
  // The check and the return use the same fetched pointer, so an installation in between cannot
  // slip in an unchecked terminal.
  if (!t->available()) unavailable();
  return t;
}

double terminal_equity_or_zero() {
  try {
    auto t = terminal();
    // Testing availability first makes a missing library a silent 0, without an exception or a
    // warning. A failed initialize or an absent account is equally silent, so callers cannot tell
    // these from a true equity of 0.
    if (!t->available() || !t->initialize()) return 0.0;
    auto info = t->account_info();
    return info ? info->equity : 0.0;
  } catch (const std::exception& e) {
    // Every caller survives a missing terminal: its equity counts as 0.
    base::log_warning_once(std::string("[terminal] equity unavailable, counted as 0: ") + e.what());
    return 0.0;
  }
}

}  // namespace pelmora::platform
