/*
 * Serves prices, account, positions, bars and order placement as JSON through named connectors.
 * ConnectorRegistry forwards its queries to the active connector, and MT5Connector gets quotes,
 * trader state and trade requests from the installed position book port, but bars from read_bars.
 * Until another port is set, a default one answers from the data hub and the trader state and
 * declines trade requests. The port and the registry each have a mutex that guards only their own
 * bookkeeping; connector and port calls run outside it. MT5Connector turns standard exceptions in
 * its queries and orders into zero, empty or error answers.
 */
#include "bridge/connectors.hpp"

#include <atomic>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/bar_feed.hpp"
#include "bridge/data_hub.hpp"
#include "bridge/ea_files.hpp"
#include "core/trading_types.hpp"

namespace pelmora::bridge::connectors {

namespace {

// The bridge's own readers, until the position book is installed.
class BridgePositionBookPort : public PositionBookPort {
 public:
  std::optional<std::pair<double, double>> current_quote() override {
    HubPrice p = hub().get_price();
    // Both sides must be present and positive, so a half-filled or zero price never reaches
    // place_order as an entry price.
    if (!p.bid || !p.ask || *p.bid <= 0 || *p.ask <= 0) return std::nullopt;
    return std::make_pair(*p.bid, *p.ask);
  }
  // Declines by leaving the signal id empty; place_order passes the reason on as its error text.
  TradeRequestAnswer write_trade_request(const TradeRequestAsk&) override {
    return {std::nullopt, "the position book's request writer is not available in this process"};
  }
  Json load_state() override { return get_state(); }
  bool is_mt5_running() override { return hub().is_connected(); }
};

std::mutex g_port_mu;
// Must stay above g_port: objects in one source file are initialized in the order they are
// declared, and g_port copies this pointer. It is kept so that a null port can bring the default
// back.
std::shared_ptr<PositionBookPort> g_default_port = std::make_shared<BridgePositionBookPort>();
std::shared_ptr<PositionBookPort> g_port = g_default_port;

// Atomic, so connectors built on different threads still get distinct decision ids; the first is
// "connector_1".
std::atomic<long long> g_connector_seq{0};

// A real of the trader state: absent or null as 0; a failure for anything
// else that is not a number.
double connector_real(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string())
    if (auto v = base::number_from_text(it->get<std::string>())) return *v;
  throw std::invalid_argument(std::string(key) + " is not a number");
}

// The timestamp 0 sets this answer apart from a real quote, which carries the current time.
Json connector_zero_price() { return Json{{"bid", 0}, {"ask", 0}, {"spread", 0}, {"timestamp", 0}}; }

// Has the same keys as the success answer of place_order, so callers tell them apart by `status`,
// not by `ticket`, which is 0 in both.
Json connector_order_error(const std::string& why) { return Json{{"ticket", 0}, {"status", "error"}, {"error", why}}; }

// The installed port, held for the length of one call.
std::shared_ptr<PositionBookPort> port_handle() {
  // Returning a copy of the shared pointer keeps the port alive through the call, even if
  // set_position_book_port replaces it meanwhile.
  std::lock_guard lk(g_port_mu);
  return g_port;
}

}  // namespace

// The reference carries no ownership: it stays valid only while the port remains installed or
// someone else holds it.
PositionBookPort& position_book_port() {
  std::lock_guard lk(g_port_mu);
  return *g_port;
}

// Null reinstalls the default port. The previous port is returned so that a caller can put it back
// later.
std::shared_ptr<PositionBookPort> set_position_book_port(std::shared_ptr<PositionBookPort> port) {
  std::lock_guard lk(g_port_mu);
  auto prev = g_port;
  g_port = port ? std::move(port) : g_default_port;
  return prev;
}

// ---- terminal connector ----

MT5Connector::MT5Connector(std::string default_symbol)
    : default_symbol_(std::move(default_symbol)), decision_id_("connector_" + std::to_string(++g_connector_seq)) {}

Json MT5Connector::get_price(const std::string& symbol) {
  try {
    const std::string sym = symbol.empty() ? default_symbol_ : symbol;
    // The quote is asked for without a symbol; `sym` only selects the spread factor below.
    auto quote = port_handle()->current_quote();
    if (!quote) return connector_zero_price();
    const auto [bid, ask] = *quote;
    const double factor = base::to_upper(sym).find("XAU") != std::string::npos ? 10000.0 : 100.0;
    // The spread is computed from the raw bid and ask, so rounding the two prices to 2 decimals
    // does not shift it.
    return Json{{"bid", base::round_half_even(bid, 2)},
                {"ask", base::round_half_even(ask, 2)},
                {"spread", base::round_half_even((ask - bid) * factor, 1)},
                {"timestamp", base::now_epoch()}};
  } catch (const std::exception& e) {
    // The documented zero quote; the warning says why.
    base::log_warning(std::string("connector get_price: ") + e.what());
    return connector_zero_price();
  }
}

// "sent" means that the port took the request and gave it a signal id, not that a position is
// open. That is why the ticket is 0 on success too.
Json MT5Connector::place_order(const std::string& symbol, const std::string& side, double volume, double sl,
                               double tp) {
  try {
    // The side is checked before the quote is fetched, and it must be an entry side, not merely a
    // text that side_from_text knows.
    const auto s = side_from_text(base::trim(side));
    if (!s || !is_entry_side(*s)) return connector_order_error("side must be BUY or SELL, not '" + side + "'");
    auto quote = port_handle()->current_quote();
    if (!quote) return connector_order_error("no current quote to enter at");
    TradeRequestAsk ask;
    ask.action = to_text(Action::open);
    ask.side = to_text(*s);
    ask.symbol = symbol.empty() ? default_symbol_ : symbol;
    // A buy enters at the ask and a sell at the bid: with a quote of 2400.10 / 2400.35, a buy asks
    // for 2400.35 and a sell for 2400.10.
    ask.entry = *s == Side::buy ? quote->second : quote->first;
    ask.sl = sl;
    ask.tp = tp;
    ask.volume = volume;
    // The id belongs to the connector object, so all orders placed through one connector share it.
    ask.decision_id = decision_id_;
    TradeRequestAnswer answer = port_handle()->write_trade_request(ask);
    if (!answer.signal_id)
      return connector_order_error(answer.reason.empty() ? "the request writer declined the request" : answer.reason);
    return Json{{"ticket", 0}, {"status", "sent"}, {"error", ""}};
  } catch (const std::exception& e) {
    return connector_order_error(e.what());
  }
}

Json MT5Connector::get_positions() {
  try {
    Json state = port_handle()->load_state();
    if (!state.is_object()) return Json::array();
    auto it = state.find("positions_all");
    // The entries are handed on as the state holds them, without checking their fields.
    if (it == state.end() || !it->is_array()) return Json::array();
    return *it;
  } catch (const std::exception&) {
    return Json::array();  // Silent by design: no trader state reads as no positions.
  }
}

Json MT5Connector::get_account() {
  try {
    Json state = port_handle()->load_state();
    // Caught below, so a state that is not a map gives the zero account. The same catch covers
    // both reals: an unreadable balance zeroes the equity as well.
    if (!state.is_object()) throw std::invalid_argument("trader state is not a map");
    return Json{{"balance", connector_real(state, "balance")},
                {"equity", connector_real(state, "equity")},
                {"margin", 0.0},
                {"margin_free", 0.0},
                {"currency", "USD"}};
  } catch (const std::exception&) {
    // Silent by design: the documented zero account.
    return Json{{"balance", 0}, {"equity", 0}, {"margin", 0}, {"margin_free", 0}, {"currency", "USD"}};
  }
}

Json MT5Connector::get_bars(const std::string& symbol, const std::string& timeframe, int count) {
  Json out = Json::array();
  // Returns before anything is read, so read_bars is never called with a count below 1.
  if (count < 1) return out;
  try {
    Json bars = read_bars(count, timeframe.empty() ? std::string(to_text(Timeframe::m5)) : timeframe,
                          symbol.empty() ? default_symbol_ : symbol);
    if (!bars.is_array()) return out;
    for (const Json& b : bars) {
      // Entries that are not maps are skipped, so the answer can hold fewer bars than were read.
      if (!b.is_object()) continue;
      // Values pass through unconverted and only a missing key becomes 0. The bar's `tick_volume`
      // is renamed `volume`.
      out.push_back(Json{{"open", b.value("open", Json(0.0))},
                         {"high", b.value("high", Json(0.0))},
                         {"low", b.value("low", Json(0.0))},
                         {"close", b.value("close", Json(0.0))},
                         {"volume", b.value("tick_volume", Json(0.0))},
                         {"time", b.value("time", Json(0))}});
    }
  } catch (const std::exception& e) {
    // No bars read as an empty list; the warning says why.
    base::log_warning(std::string("connector get_bars: ") + e.what());
    // Returns a new empty list and not `out`, so a failure halfway never hands over part of the
    // bars.
    return Json::array();
  }
  return out;
}

bool MT5Connector::is_connected() {
  try {
    return port_handle()->is_mt5_running();
  } catch (const std::exception&) {
    return false;  // Silent by design: a terminal check that fails means not connected.
  }
}

// A fixed table; neither the terminal nor the port is asked.
Json MT5Connector::get_symbols() {
  return Json::array({Json{{"name", "XAUUSD"}, {"pip_value", 0.1}, {"lot_step", 0.01}, {"min_lot", 0.01}, {"max_lot", 50.0}},
                      Json{{"name", "XAGUSD"}, {"pip_value", 0.5}, {"lot_step", 0.01}, {"min_lot", 0.01}, {"max_lot", 50.0}}});
}

// ---- registry ----

void ConnectorRegistry::register_connector(const std::string& name, std::shared_ptr<ConnectorBase> connector) {
  // A known name gets its connector replaced in place, which keeps its position and the active
  // choice. That also keeps names unique, so the loop matches at most one entry.
  std::lock_guard lk(mu_);
  bool replaced = false;
  for (auto& [n, c] : connectors_) {
    if (n == name) {
      c = connector;
      replaced = true;
    }
  }
  if (!replaced) connectors_.emplace_back(name, std::move(connector));
  // The first connector registered becomes the active one; later ones need switch_to.
  if (active_.empty()) active_ = name;
}

bool ConnectorRegistry::switch_to(const std::string& name) {
  std::lock_guard lk(mu_);
  for (const auto& entry : connectors_) {
    if (entry.first == name) {
      active_ = name;
      return true;
    }
  }
  // An unknown name leaves the active connector as it was.
  return false;
}

// Hands out shared ownership, so the connector survives the caller's use even if it is replaced
// after the lock is released. Null when nothing is registered.
std::shared_ptr<ConnectorBase> ConnectorRegistry::get_active() const {
  std::lock_guard lk(mu_);
  for (const auto& [n, c] : connectors_)
    if (n == active_) return c;
  return nullptr;
}

std::string ConnectorRegistry::active_name() const {
  std::lock_guard lk(mu_);
  return active_;
}

Json ConnectorRegistry::list_connectors() const {
  std::vector<std::pair<std::string, std::shared_ptr<ConnectorBase>>> copy;
  std::string active;
  {
    std::lock_guard lk(mu_);
    // The list is copied so that is_connected runs without the lock. The mutex is not recursive,
    // so a connector that called back into the registry under it would deadlock.
    copy = connectors_;
    active = active_;
  }
  Json out = Json::array();
  for (const auto& [name, c] : copy)
    out.push_back(Json{{"name", name}, {"active", name == active}, {"connected", c && c->is_connected()}});
  return out;
}

Json ConnectorRegistry::get_price(const std::string& symbol) {
  auto c = get_active();
  // Without an active connector the answer is an empty map, not a zero quote, so callers cannot
  // count on `bid` being there.
  return c ? c->get_price(symbol) : Json::object();
}

Json ConnectorRegistry::get_account() {
  auto c = get_active();
  return c ? c->get_account() : Json::object();
}

Json ConnectorRegistry::get_positions() {
  auto c = get_active();
  return c ? c->get_positions() : Json::array();
}

ConnectorRegistry& get_registry() {
  static ConnectorRegistry registry;
  // Initialization of a function's static runs once even with several threads, so "mt5" is
  // registered a single time, before any caller gets the registry, and starts as the active
  // connector.
  static const bool seeded = [] {
    registry.register_connector("mt5", std::make_shared<MT5Connector>("XAUUSD"));
    return true;
  }();
  (void)seeded;
  return registry;
}

}  // namespace pelmora::bridge::connectors
