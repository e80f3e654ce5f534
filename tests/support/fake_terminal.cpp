/*
 * Answers terminal calls from fields that a test fills in, and keeps a record of what was asked.
 * Nearly every call first passes one gate that refuses, records or throws as scripted; data calls
 * then need a connection before they look up their answer. There is no locking, so the script, the
 * calls and the checks belong on one thread. A guard swaps the fake in as the process-wide
 * terminal and puts the earlier one back.
 */
#include "support/fake_terminal.hpp"

#include <algorithm>
#include <stdexcept>

namespace pelmora::platform {

// An unloaded terminal throws before recording, so such calls leave no trace, while a call
// scripted to throw is recorded first.
void FakeTerminal::enter(const std::string& call) {
  if (!loaded) throw TerminalUnavailable(kTerminalUnavailableText);
  calls.push_back(call);
  auto it = throw_on.find(call);
  if (it != throw_on.end()) throw std::runtime_error(it->second);
}

bool FakeTerminal::initialize() {
  enter("initialize");
  ++initialize_calls;
  bool ok = init_ok;
  // Each call consumes one queued result: {false, true} fails once, then succeeds, and later calls
  // use init_ok.
  if (!init_results.empty()) {
    ok = init_results.front();
    init_results.pop_front();
  }
  // A failed attempt also drops a connection that was up before.
  connected = ok;
  if (!ok) last_error_text = "(-10003, 'IPC initialize failed, MetaTrader 5 x64 not found')";
  return ok;
}

void FakeTerminal::shutdown() {
  enter("shutdown");
  ++shutdown_calls;
  connected = false;
}

std::optional<std::string> FakeTerminal::chart_symbol() {
  enter("chart_symbol");
  if (!up()) return std::nullopt;
  return chart_symbol_answer;
}

std::optional<SymbolInfo> FakeTerminal::symbol_info(const std::string& symbol) {
  enter("symbol_info");
  if (!up()) return std::nullopt;
  auto it = symbols.find(symbol);
  if (it == symbols.end()) return std::nullopt;
  return it->second;
}

std::optional<Tick> FakeTerminal::symbol_info_tick(const std::string& symbol) {
  enter("symbol_info_tick");
  if (!up()) return std::nullopt;
  auto it = ticks.find(symbol);
  if (it == ticks.end()) return std::nullopt;
  return it->second;
}

std::optional<AccountInfo> FakeTerminal::account_info() {
  enter("account_info");
  if (!up()) return std::nullopt;
  return account;
}

std::optional<std::vector<Rate>> FakeTerminal::copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                                   int start, int count) {
  enter("copy_rates_from_pos");
  // Noted even when disconnected; the timeframe does not affect which bars come back.
  timeframes_asked.push_back(timeframe);
  if (!up()) return std::nullopt;
  auto it = rates.find(symbol);
  if (it == rates.end()) return std::nullopt;
  const auto& all = it->second;
  // `start` counts back from the newest bar. With 10 bars, start 2 and count 3, end is 8 and begin
  // is 5, so bars 5 to 7 are returned, oldest first.
  long long end = static_cast<long long>(all.size()) - std::max(0, start);
  if (end <= 0 || count <= 0) return std::vector<Rate>{};
  long long begin = std::max<long long>(0, end - count);
  return std::vector<Rate>(all.begin() + begin, all.begin() + end);
}

std::optional<std::vector<Rate>> FakeTerminal::copy_rates_from(const std::string& symbol, int timeframe,
                                                               base::SysTime end, int count) {
  enter("copy_rates_from");
  timeframes_asked.push_back(timeframe);
  if (!up()) return std::nullopt;
  auto it = rates.find(symbol);
  if (it == rates.end()) return std::nullopt;
  long long end_s = static_cast<long long>(base::to_epoch(end));
  std::vector<Rate> upto;
  for (const auto& r : it->second)
    if (r.time <= end_s) upto.push_back(r);
  if (count <= 0) return std::vector<Rate>{};
  // Erases from the front to keep the newest `count` bars up to and including the end time.
  if (static_cast<long long>(upto.size()) > count) upto.erase(upto.begin(), upto.end() - count);
  return upto;
}

std::optional<TradeResult> FakeTerminal::order_send(const TradeRequest& request) {
  enter("order_send");
  // Recorded before the connection check, so `sent` also holds requests that got no answer.
  sent.push_back(request);
  if (!up()) return std::nullopt;
  if (on_order_send) return on_order_send(request);
  if (!send_results.empty()) {
    auto r = send_results.front();
    send_results.pop_front();
    return r;
  }
  TradeResult r;
  r.retcode = TRADE_RETCODE_DONE;
  // The request is already in `sent`, so the first one gets deal 1001 and order 2001.
  r.deal = 1000 + static_cast<long long>(sent.size());
  r.order = 2000 + static_cast<long long>(sent.size());
  r.volume = request.volume;
  r.price = request.price;
  return r;
}

std::optional<std::vector<Deal>> FakeTerminal::history_deals_get(base::SysTime from, base::SysTime to) {
  enter("history_deals_get");
  // Unset deals script a failed query, unlike an empty list, which means no deals.
  if (!up() || !deals) return std::nullopt;
  long long a = static_cast<long long>(base::to_epoch(from));
  long long b = static_cast<long long>(base::to_epoch(to));
  std::vector<Deal> out;
  // A deal with time 0 matches any range; both bounds are inclusive, in whole seconds.
  for (const auto& d : *deals)
    if (d.time == 0 || (d.time >= a && d.time <= b)) out.push_back(d);
  return out;
}

std::string FakeTerminal::last_error() {
  enter("last_error");
  return last_error_text;
}

// Bypasses enter(), so lookups are not recorded and throw_on has no effect on them.
std::optional<int> FakeTerminal::constant(std::string_view name) const {
  if (!loaded) throw TerminalUnavailable(kTerminalUnavailableText);
  if (missing_constants.count(std::string(name))) return std::nullopt;
  return standard_constant(name);
}

FakeTerminalGuard::FakeTerminalGuard() : fake_(std::make_shared<FakeTerminal>()) { prev_ = set_terminal(fake_); }

FakeTerminalGuard::~FakeTerminalGuard() {
  // Restore exactly what was installed before (the unavailable default included).
  auto current = set_terminal(prev_);
  (void)current;
}

}  // namespace pelmora::platform
