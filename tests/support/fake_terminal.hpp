#pragma once
// A scriptable terminal interface for tests (the test-only support library;
// the engine itself has only the real and the "unavailable" interface).
//
// Set the public fields to script the answers, install it with
// `FakeTerminalGuard` (or `set_terminal`), and read the recorded calls
// afterwards. Like the vendor library, data calls answer nothing while no
// connection is up (before `initialize()` succeeded or after `shutdown()`),
// unless `require_connection` is false. One thread at a time.

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/terminal.hpp"

namespace pelmora::platform {

class FakeTerminal : public Terminal {
 public:
  // --- script ---
  bool loaded = true;              // false: behaves like UnavailableTerminal
  bool init_ok = true;             // answer of initialize()
  std::deque<bool> init_results;   // when not empty, consumed before init_ok
  bool require_connection = true;
  std::map<std::string, SymbolInfo> symbols;
  std::map<std::string, Tick> ticks;
  std::optional<AccountInfo> account;
  std::map<std::string, std::vector<Rate>> rates;  // per symbol, oldest first, any timeframe
  // order_send answers: the handler when set, else the queue (front first),
  // else a done result filling at the tick.
  std::function<std::optional<TradeResult>(const TradeRequest&)> on_order_send;
  std::deque<std::optional<TradeResult>> send_results;
  std::optional<std::vector<Deal>> deals = std::vector<Deal>{};
  std::string last_error_text = "(1, 'Success')";
  std::optional<std::string> chart_symbol_answer;  // answer of chart_symbol() while connected
  std::set<std::string> missing_constants;
  // Calls named here ("initialize", "symbol_info_tick", "order_send", ...)
  // throw std::runtime_error with the given message.
  std::map<std::string, std::string> throw_on;

  // --- record ---
  int initialize_calls = 0;
  int shutdown_calls = 0;
  bool connected = false;
  std::vector<std::string> calls;
  std::vector<TradeRequest> sent;
  std::vector<int> timeframes_asked;

  bool available() const override { return loaded; }
  bool initialize() override;
  void shutdown() override;
  std::optional<SymbolInfo> symbol_info(const std::string& symbol) override;
  std::optional<Tick> symbol_info_tick(const std::string& symbol) override;
  std::optional<AccountInfo> account_info() override;
  std::optional<std::vector<Rate>> copy_rates_from_pos(const std::string& symbol, int timeframe, int start,
                                                       int count) override;
  std::optional<std::vector<Rate>> copy_rates_from(const std::string& symbol, int timeframe, base::SysTime end,
                                                   int count) override;
  std::optional<TradeResult> order_send(const TradeRequest& request) override;
  std::optional<std::vector<Deal>> history_deals_get(base::SysTime from, base::SysTime to) override;
  std::string last_error() override;
  std::optional<std::string> chart_symbol() override;
  std::optional<int> constant(std::string_view name) const override;

 private:
  void enter(const std::string& call);
  bool up() const { return connected || !require_connection; }
};

// Installs a FakeTerminal as the process-wide interface for its lifetime.
class FakeTerminalGuard {
 public:
  FakeTerminalGuard();
  ~FakeTerminalGuard();
  FakeTerminalGuard(const FakeTerminalGuard&) = delete;
  FakeTerminalGuard& operator=(const FakeTerminalGuard&) = delete;
  FakeTerminal& fake() { return *fake_; }
  FakeTerminal* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<FakeTerminal> fake_;
  std::shared_ptr<Terminal> prev_;
};

}  // namespace pelmora::platform
