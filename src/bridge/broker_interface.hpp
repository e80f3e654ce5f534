#pragma once
// The broker-neutral execution contract: normalised records for orders,
// results, accounts, positions and quotes, the abstract broker every broker
// implementation fulfils, and the process-wide registry that creates a
// broker by its id. An offered facility: the trading daemon's order road
// does not go through it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::bridge::broker {

// The broker contract's own closed sets, apart from the engine's vocabulary
// (core/trading_types.hpp): an order here always has a side (no NONE), its
// statuses are a broker's (PARTIALLY_FILLED, CANCELLED, ERROR; no VALIDATED
// or RECONCILED), and its records are read by exact text, not in any case.
enum class OrderType { market, limit, stop };
enum class OrderSide { buy, sell };
enum class OrderStatus { created, sent, acked, filled, partially_filled, rejected, cancelled, timeout, error };

// Each member's text equals its name: "MARKET", "BUY", "PARTIALLY_FILLED", ...
std::string_view to_text(OrderType t);
std::string_view to_text(OrderSide s);
std::string_view to_text(OrderStatus s);
// Exact texts only; absent for any other.
std::optional<OrderType> order_type_from_text(std::string_view text);
std::optional<OrderSide> order_side_from_text(std::string_view text);
std::optional<OrderStatus> order_status_from_text(std::string_view text);

// The normalised order every broker receives.
struct OrderRequest {
  std::string symbol;  // e.g. XAUUSD
  OrderSide side = OrderSide::buy;
  OrderType order_type = OrderType::market;
  double volume = 0.0;    // lots
  double price = 0.0;     // limit or stop price; 0 for a market order
  double sl_price = 0.0;  // 0 = none
  double tp_price = 0.0;  // 0 = none
  std::string comment;
  long long magic_number = 0;
  std::string signal_id;  // the signal that caused the order
  std::string request_id;

  Json to_json() const;
};

// Creation time in UTC, ISO 8601 with `+00:00` (microseconds unless zero).
std::string broker_timestamp_now();

// The normalised outcome every broker returns.
struct OrderResult {
  bool ok = false;
  std::string order_id;
  std::string broker_order_id;
  OrderStatus status = OrderStatus::created;
  double filled_price = 0.0;
  double filled_volume = 0.0;
  double commission = 0.0;
  double swap = 0.0;
  std::string error_code;
  std::string error_message;
  Json broker_raw = Json::object();  // the broker's own answer
  std::string timestamp = broker_timestamp_now();

  Json to_json() const;
};

struct AccountInfo {
  std::string broker;
  std::string account_id;
  double balance = 0.0;
  double equity = 0.0;
  double margin = 0.0;
  double margin_free = 0.0;
  double margin_level = 0.0;
  std::string currency = "USD";
  long long leverage = 100;
  bool connected = false;

  Json to_json() const;
};

struct Position {
  std::string ticket;
  std::string symbol;
  OrderSide side = OrderSide::sell;
  double volume = 0.0;
  double open_price = 0.0;
  double current_price = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  double profit = 0.0;
  double swap = 0.0;
  double commission = 0.0;
  std::string open_time;  // as the source gave it

  Json to_json() const;
};

struct TickData {
  std::string symbol;
  double bid = 0.0;
  double ask = 0.0;
  double spread = 0.0;
  long long volume = 0;
  std::string timestamp = broker_timestamp_now();

  Json to_json() const;
};

class AbstractBroker {
 public:
  virtual ~AbstractBroker() = default;

  // The class-level id; "abstract" for the base.
  virtual std::string_view broker_id() const { return "abstract"; }

  virtual bool connect() = 0;
  virtual void disconnect() = 0;
  virtual bool is_connected() = 0;
  virtual OrderResult send_order(const OrderRequest& request) = 0;
  virtual OrderResult cancel_order(const std::string& order_id) = 0;
  // Empty symbol: every position.
  virtual std::vector<Position> get_positions(const std::string& symbol = "") = 0;
  virtual AccountInfo get_account_info() = 0;
  virtual std::optional<TickData> get_tick(const std::string& symbol) = 0;

  // A result that blocks the order, or absent to let it through (the base
  // lets every order through).
  virtual std::optional<OrderResult> pre_trade_check(const OrderRequest& request);
  // Hook after a completed trade; the base does nothing.
  virtual void on_trade_completed(const OrderResult& result);
};

// Creates a broker from its construction options (a map of named options).
using BrokerFactory = std::function<std::unique_ptr<AbstractBroker>(const Json& options)>;

// A map from broker id to factory, ids kept in registration order.
class BrokerRegistry {
 public:
  // Enters the factory, or replaces it keeping the id's place.
  void register_broker(const std::string& broker_id, BrokerFactory factory);
  // A new instance on every call. Throws std::invalid_argument
  // "Unknown broker: <id>. Available: ['mt5', ...]" for an id not registered.
  std::unique_ptr<AbstractBroker> get_broker(const std::string& broker_id, const Json& options = Json::object()) const;
  // The registered ids, sorted ascending.
  std::vector<std::string> list_brokers() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, BrokerFactory>> factories_;
};

// The process-wide registry; the terminal broker adapter registers itself
// there under `mt5` when its module is part of the program.
BrokerRegistry& broker_registry();
void register_broker(const std::string& broker_id, BrokerFactory factory);
std::unique_ptr<AbstractBroker> get_broker(const std::string& broker_id, const Json& options = Json::object());
std::vector<std::string> list_brokers();

}  // namespace pelmora::bridge::broker
