/*
 * Gives the broker-neutral records their text and JSON forms and keeps the registry that builds
 * brokers by id. One table per enum serves both directions of the text conversion, and the to_json
 * methods write enum fields through the same tables. A factory is entered in the registry first;
 * get_broker later looks it up and runs it to make a new instance. The free functions at the end
 * work on a single registry shared by the whole process.
 */
#include "bridge/broker_interface.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace pelmora::bridge::broker {

namespace {

// The count is part of the type, so a new enum member needs both a new row and a higher count.
// Without a row, to_text returns an empty text for it and it cannot be read back.
constexpr std::array<std::pair<OrderType, std::string_view>, 3> kOrderTypeTexts{{
    {OrderType::market, "MARKET"}, {OrderType::limit, "LIMIT"}, {OrderType::stop, "STOP"}}};
constexpr std::array<std::pair<OrderSide, std::string_view>, 2> kOrderSideTexts{{
    {OrderSide::buy, "BUY"}, {OrderSide::sell, "SELL"}}};
constexpr std::array<std::pair<OrderStatus, std::string_view>, 9> kOrderStatusTexts{{
    {OrderStatus::created, "CREATED"},
    {OrderStatus::sent, "SENT"},
    {OrderStatus::acked, "ACKED"},
    {OrderStatus::filled, "FILLED"},
    {OrderStatus::partially_filled, "PARTIALLY_FILLED"},
    {OrderStatus::rejected, "REJECTED"},
    {OrderStatus::cancelled, "CANCELLED"},
    {OrderStatus::timeout, "TIMEOUT"},
    {OrderStatus::error, "ERROR"},
}};

// The returned view points at a string literal, so it stays valid after the call. The empty text
// is the answer for a value without a row.
template <class Enum, std::size_t N>
std::string_view broker_enum_text(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
  for (const auto& [v, text] : table)
    if (v == value) return text;
  return "";
}

// Compares exactly, case included: BUY is read as a side, while buy gives nothing.
template <class Enum, std::size_t N>
std::optional<Enum> broker_enum_from(const std::array<std::pair<Enum, std::string_view>, N>& table,
                                     std::string_view text) {
  for (const auto& [v, t] : table)
    if (t == text) return v;
  return std::nullopt;
}

}  // namespace

std::string_view to_text(OrderType t) { return broker_enum_text(kOrderTypeTexts, t); }
std::string_view to_text(OrderSide s) { return broker_enum_text(kOrderSideTexts, s); }
std::string_view to_text(OrderStatus s) { return broker_enum_text(kOrderStatusTexts, s); }
std::optional<OrderType> order_type_from_text(std::string_view text) { return broker_enum_from(kOrderTypeTexts, text); }
std::optional<OrderSide> order_side_from_text(std::string_view text) { return broker_enum_from(kOrderSideTexts, text); }
std::optional<OrderStatus> order_status_from_text(std::string_view text) {
  return broker_enum_from(kOrderStatusTexts, text);
}

// Also the default value of `timestamp` in OrderResult and TickData, so an untouched stamp tells
// when the record was constructed, not when the trade or quote happened.
std::string broker_timestamp_now() { return base::fmt_iso_utc_short(base::now()); }

// Writes all fields, zero prices and empty ids included, so the set of keys is the same for each
// order.
Json OrderRequest::to_json() const {
  return Json{{"symbol", symbol},         {"side", to_text(side)},   {"order_type", to_text(order_type)},
              {"volume", volume},         {"price", price},          {"sl_price", sl_price},
              {"tp_price", tp_price},     {"comment", comment},      {"magic_number", magic_number},
              {"signal_id", signal_id},   {"request_id", request_id}};
}

// `ok` and `status` are written as they stand and nothing here ties them together; a result left
// at its defaults reads ok false with status CREATED.
Json OrderResult::to_json() const {
  return Json{{"ok", ok},
              {"order_id", order_id},
              {"broker_order_id", broker_order_id},
              {"status", to_text(status)},
              {"filled_price", filled_price},
              {"filled_volume", filled_volume},
              {"commission", commission},
              {"swap", swap},
              {"error_code", error_code},
              {"error_message", error_message},
              {"broker_raw", broker_raw},
              {"timestamp", timestamp}};
}

// Defaults appear as if reported: an unfilled record shows USD, leverage 100 and connected false.
Json AccountInfo::to_json() const {
  return Json{{"broker", broker},           {"account_id", account_id}, {"balance", balance},
              {"equity", equity},           {"margin", margin},         {"margin_free", margin_free},
              {"margin_level", margin_level}, {"currency", currency},   {"leverage", leverage},
              {"connected", connected}};
}

// The side defaults to SELL, so whoever fills a position must set it for a buy.
Json Position::to_json() const {
  return Json{{"ticket", ticket},   {"symbol", symbol},       {"side", to_text(side)},
              {"volume", volume},   {"open_price", open_price}, {"current_price", current_price},
              {"sl", sl},           {"tp", tp},               {"profit", profit},
              {"swap", swap},       {"commission", commission}, {"open_time", open_time}};
}

// The spread is written as stored, not worked out from bid and ask.
Json TickData::to_json() const {
  return Json{{"symbol", symbol}, {"bid", bid},       {"ask", ask},
              {"spread", spread}, {"volume", volume}, {"timestamp", timestamp}};
}

// Has a body instead of being pure virtual, so a broker without checks of its own need not
// override it.
std::optional<OrderResult> AbstractBroker::pre_trade_check(const OrderRequest& /*request*/) { return std::nullopt; }

void AbstractBroker::on_trade_completed(const OrderResult& /*result*/) {}

void BrokerRegistry::register_broker(const std::string& broker_id, BrokerFactory factory) {
  std::lock_guard lk(mu_);
  // The search keeps ids unique. Entering mt5, demo and then mt5 again leaves two entries, mt5
  // first with its new factory; brokers already built are not affected.
  for (auto& [id, f] : factories_) {
    if (id == broker_id) {
      f = std::move(factory);
      return;
    }
  }
  factories_.emplace_back(broker_id, std::move(factory));
}

// The factory is copied under the lock and called after it is released. The mutex is not
// recursive, so a factory that used this registry would otherwise lock it twice, and a slow one
// would hold up other callers.
std::unique_ptr<AbstractBroker> BrokerRegistry::get_broker(const std::string& broker_id, const Json& options) const {
  BrokerFactory factory;
  Json available = Json::array();
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, f] : factories_) {
      // Ids are gathered in the same pass, in registration order, for the error message.
      available.push_back(id);
      if (id == broker_id) factory = f;
    }
  }
  // An id registered with an empty factory ends here too.
  if (!factory)
    throw std::invalid_argument("Unknown broker: " + broker_id + ". Available: " + base::py_repr(available));
  // Options that are not a map, null included, are replaced by an empty one, so factories can look
  // up names directly. Exceptions from the factory reach the caller.
  return factory(options.is_object() ? options : Json::object());
}

std::vector<std::string> BrokerRegistry::list_brokers() const {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& entry : factories_) ids.push_back(entry.first);
  }
  // Sorts the copy, outside the lock; the registry keeps its registration order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

BrokerRegistry& broker_registry() {
  // Built on the first call, with thread-safe initialisation, so a module may register a broker
  // during static start-up whatever the order of modules.
  static BrokerRegistry registry;
  return registry;
}

// This and the next two functions reach only the shared registry; a BrokerRegistry created
// separately has its own entries.
void register_broker(const std::string& broker_id, BrokerFactory factory) {
  broker_registry().register_broker(broker_id, std::move(factory));
}

std::unique_ptr<AbstractBroker> get_broker(const std::string& broker_id, const Json& options) {
  return broker_registry().get_broker(broker_id, options);
}

std::vector<std::string> list_brokers() { return broker_registry().list_brokers(); }

}  // namespace pelmora::bridge::broker
