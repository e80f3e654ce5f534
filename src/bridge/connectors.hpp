#pragma once
// Broker connectors: a map-based broker contract beside the broker interface
// (seven operations answering plain maps), the terminal connector that
// delegates every call to the position book and the bar feed, and the
// process-wide registry of available connectors and the active one. An
// offered facility: nothing on the trading road calls it.
//
// The position book lives in a higher area; the connector reaches it through
// `PositionBookPort`, which the executable installs at start-up. Until then
// the default answers from the bridge's own readers (the data hub's quote
// and connection check, the trader-state mirror file) and declines every
// order request.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::bridge::connectors {

// What the terminal connector asks of the position book.
struct TradeRequestAsk {
  std::string action;  // OPEN
  std::string side;    // BUY or SELL
  std::string symbol;
  double entry = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  double volume = 0.0;  // lots
  std::string decision_id;
};

struct TradeRequestAnswer {
  std::optional<std::string> signal_id;  // absent: declined
  std::string reason;                    // why it was declined
};

class PositionBookPort {
 public:
  virtual ~PositionBookPort() = default;
  // The current (bid, ask); absent when there is no usable quote.
  virtual std::optional<std::pair<double, double>> current_quote() = 0;
  // Writes the request file, or declines with a reason. Must not throw.
  virtual TradeRequestAnswer write_trade_request(const TradeRequestAsk& ask) = 0;
  // The trader state map (`positions_all`, `balance`, `equity`, ...).
  virtual Json load_state() = 0;
  // The terminal is up (the advisor's status file is fresh).
  virtual bool is_mt5_running() = 0;
};

// The installed port (never null).
PositionBookPort& position_book_port();
// Installs a port (nullptr restores the default); returns the previous one.
std::shared_ptr<PositionBookPort> set_position_book_port(std::shared_ptr<PositionBookPort> port);

class ConnectorBase {
 public:
  virtual ~ConnectorBase() = default;
  // {bid, ask, spread, timestamp}
  virtual Json get_price(const std::string& symbol) = 0;
  // {ticket, status, error}
  virtual Json place_order(const std::string& symbol, const std::string& side, double volume, double sl = 0.0,
                           double tp = 0.0) = 0;
  virtual Json get_positions() = 0;
  // {balance, equity, margin, margin_free, currency}
  virtual Json get_account() = 0;
  // [{open, high, low, close, volume, time}]
  virtual Json get_bars(const std::string& symbol, const std::string& timeframe, int count) = 0;
  virtual bool is_connected() = 0;
  // [{name, pip_value, lot_step, min_lot, max_lot}]
  virtual Json get_symbols() = 0;
};

class MT5Connector : public ConnectorBase {
 public:
  explicit MT5Connector(std::string default_symbol = "XAUUSD");

  // Bid and ask of the position book's quote (2 decimals); spread (ask − bid)
  // × 10000 for a symbol containing XAU (any case), × 100 otherwise (1
  // decimal); timestamp now in epoch seconds. All zeros without a quote.
  Json get_price(const std::string& symbol) override;
  // An OPEN request through the position book's writer, entering at the
  // current quote (ask for BUY, bid for SELL), decision id
  // `connector_<n>` (n the same for every order of this connector):
  // {ticket 0, status "sent", error ""} when written; {ticket 0, status
  // "error", error <reason>} when there is no quote, the side is not BUY or
  // SELL, or the writer declines.
  Json place_order(const std::string& symbol, const std::string& side, double volume, double sl = 0.0,
                   double tp = 0.0) override;
  // `positions_all` of the trader state; an empty list when absent.
  Json get_positions() override;
  Json get_account() override;
  // The bar feed's bars (empty symbol: the default symbol) as
  // {open, high, low, close, volume, time}; an empty list on failure.
  Json get_bars(const std::string& symbol, const std::string& timeframe, int count) override;
  bool is_connected() override;
  Json get_symbols() override;

  const std::string& default_symbol() const { return default_symbol_; }
  const std::string& decision_id() const { return decision_id_; }

 private:
  std::string default_symbol_;
  std::string decision_id_;
};

class ConnectorRegistry {
 public:
  // Stores or replaces; the first name ever registered becomes the active one.
  void register_connector(const std::string& name, std::shared_ptr<ConnectorBase> connector);
  // Makes a registered name active (true); an unknown name answers false.
  bool switch_to(const std::string& name);
  // The active connector; nullptr when there is none.
  std::shared_ptr<ConnectorBase> get_active() const;
  std::string active_name() const;
  // One {name, active, connected} per connector, in registration order;
  // `connected` is asked now.
  Json list_connectors() const;
  // Forwarded to the active connector; without one an empty map, an empty
  // map and an empty list.
  Json get_price(const std::string& symbol = "");
  Json get_account();
  Json get_positions();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<ConnectorBase>>> connectors_;
  std::string active_;
};

// The process-wide registry, created once on first use with an MT5Connector
// registered (and active) as `mt5`.
ConnectorRegistry& get_registry();

}  // namespace pelmora::bridge::connectors
