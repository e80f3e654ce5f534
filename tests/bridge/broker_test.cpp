// The broker interface and registry, the terminal broker adapter and the
// connectors, against the advisor stand-in and the fake terminal.
#include <gtest/gtest.h>

#include "advisor_sim.hpp"
#include "base/file_io.hpp"
#include "bridge/broker_interface.hpp"
#include "bridge/broker_mt5_adapter.hpp"
#include "bridge/connectors.hpp"
#include "bridge/data_hub.hpp"
#include "bridge/direct_order_path.hpp"
#include "bridge/intent.hpp"
#include "core/data_layer.hpp"
#include "support/fake_terminal.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using broker::MT5BrokerAdapter;
using broker::OrderRequest;
using broker::OrderResult;
using broker::OrderSide;
using broker::OrderStatus;

class BridgeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.env().unset("EA_BRIDGE_FILES_DIR");
    files = app.home() / "Common/Files";
    bridge = files / "pelmora/bridge";
    fs::create_directories(bridge / "to_ea");
    fs::create_directories(bridge / "from_ea");
    testing::write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
    // The refresh must come after app_config.json is written, or settings cached by an earlier
    // test could still name that test's folder.
    core::refresh_config_cache();
    opt.bridge_dir = bridge;
    hub().reset();
  }
  void TearDown() override {
    // The hub and the config cache outlive the fixture, so both are reset again to keep this
    // test's data out of the next one.
    hub().reset();
    core::refresh_config_cache();
  }
  void write_status(const Json& status) { testing::write_file(bridge / "terminal_status.json", status.dump()); }

  testing::AppDirFixture app;
  // With time fixed, ids and timestamps can be predicted: 1,800,000,000 seconds is 2027-01-15
  // 08:00:00 UTC.
  testing::ClockGuard clock{base::SysTime(std::chrono::seconds(1'800'000'000))};
  fs::path files, bridge;
  advisor_sim::Options opt;
};

// ---- registry ----

class CountingBroker : public MT5BrokerAdapter {
 public:
  using MT5BrokerAdapter::MT5BrokerAdapter;
  // An empty optional lets the order go on, and a result stops it. A volume of exactly 1.0 still
  // passes, while 5 is answered with VOLUME_LIMIT.
  std::optional<OrderResult> pre_trade_check(const OrderRequest& request) override {
    if (request.volume <= 1.0) return std::nullopt;
    OrderResult blocked;
    blocked.status = OrderStatus::rejected;
    blocked.error_code = "VOLUME_LIMIT";
    return blocked;
  }
};

TEST(BrokerRegistry, UnknownIdsNameWhatIsAvailable) {
  try {
    broker::get_broker("x");
    FAIL() << "expected invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown broker: x. Available: ['mt5']");
  }
  EXPECT_EQ(broker::list_brokers(), std::vector<std::string>{"mt5"});

  // A registry built directly starts with no brokers, whereas the one behind the free functions
  // already knows mt5.
  broker::BrokerRegistry empty;
  try {
    empty.get_broker("mt5");
    FAIL() << "expected invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown broker: mt5. Available: []");
  }
}

TEST(BrokerRegistry, LaterRegistrationReplacesAndListingIsSorted) {
  broker::BrokerRegistry reg;
  reg.register_broker("zeta", [](const Json&) { return std::make_unique<MT5BrokerAdapter>(); });
  reg.register_broker("alpha", [](const Json&) { return std::make_unique<MT5BrokerAdapter>(); });
  // Registering zeta again swaps its factory but keeps its first place in the order. That is why
  // the error text below names zeta before alpha, although list_brokers sorts them.
  reg.register_broker("zeta", [](const Json& o) { return std::make_unique<CountingBroker>(o); });
  EXPECT_EQ(reg.list_brokers(), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_NE(dynamic_cast<CountingBroker*>(reg.get_broker("zeta").get()), nullptr);
  try {
    reg.get_broker("nope");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown broker: nope. Available: ['zeta', 'alpha']");  // registration order
  }

  auto a = broker::get_broker("mt5");
  // Only the mode matters here; the extra key is accepted without an error. Each call builds a new
  // adapter, so two callers can use different modes side by side.
  auto b = broker::get_broker("mt5", Json{{"mode", "direct"}, {"other", 1}});
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->broker_id(), "mt5");
  EXPECT_FALSE(dynamic_cast<MT5BrokerAdapter&>(*a).direct_mode());
  EXPECT_TRUE(dynamic_cast<MT5BrokerAdapter&>(*b).direct_mode());
  EXPECT_FALSE(a->pre_trade_check(OrderRequest{}));
}

TEST(BrokerRecords, TextsAndDefaults) {
  testing::ClockGuard clock{base::SysTime(std::chrono::seconds(1'800'000'000))};
  EXPECT_EQ(broker::to_text(OrderStatus::partially_filled), "PARTIALLY_FILLED");
  EXPECT_EQ(broker::order_type_from_text("STOP"), broker::OrderType::stop);
  // Side texts are not case-folded: lower-case "buy" gives no value, so callers must normalise it
  // first.
  EXPECT_FALSE(broker::order_side_from_text("buy"));
  OrderResult r;
  EXPECT_EQ(r.status, OrderStatus::created);
  EXPECT_EQ(r.timestamp, "2027-01-15T08:00:00+00:00");
  // Records take their timestamp when they are constructed. The fraction is left out when it is
  // zero and otherwise has six digits, so a quarter of a second later the text ends in .250000.
  clock.clock().advance(0.25);
  EXPECT_EQ(broker::TickData{}.timestamp, "2027-01-15T08:00:00.250000+00:00");
  EXPECT_EQ(broker::AccountInfo{}.currency, "USD");
  EXPECT_EQ(broker::AccountInfo{}.leverage, 100);
}

// ---- adapter, bridge mode ----

TEST_F(BridgeFolderTest, BridgeOrderFilesAreWrittenButNotClaimedAsSent) {
  MT5BrokerAdapter adapter;
  EXPECT_TRUE(adapter.connect());
  OrderRequest req;
  req.symbol = "XAUUSD";
  req.side = OrderSide::sell;
  req.volume = 0.02;
  req.sl_price = 2700;
  req.tp_price = 2600;
  req.comment = "note";
  req.magic_number = 7;
  // The request has no signal_id, so the adapter makes one from the clock in milliseconds, here
  // sig_1800000000000. The test can rebuild the same id because the clock does not move between
  // the two calls.
  OrderResult r = adapter.send_order(req);
  const std::string id = "sig_" + std::to_string(base::now_epoch_ms());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.order_id, id);
  // The status stays at created because a written file says nothing yet about whether the order
  // was taken up.
  EXPECT_EQ(r.status, OrderStatus::created);
  EXPECT_EQ(r.broker_raw["mode"], "ea_bridge");
  const fs::path file = bridge / "to_ea" / (id + ".json");
  EXPECT_EQ(r.broker_raw["signal_path"], file.string());
  // The whole text is compared, which fixes the key order, the spacing and number forms such as
  // 2700.0. The magic number set on the request is not part of the file.
  EXPECT_EQ(testing::read_file(file),
            "{\"signal_id\": \"" + id +
                "\", \"action\": \"SELL\", \"symbol\": \"XAUUSD\", \"volume\": 0.02, \"sl_price\": 2700.0, "
                "\"tp_price\": 2600.0, \"comment\": \"note\", \"timestamp\": \"2027-01-15T08:00:00.000000+00:00\"}");

  // An id that is not a plain file name is refused before anything is written.
  for (std::string bad : {"../escape", "a/b", ".hidden"}) {
    SCOPED_TRACE(bad);
    // The id becomes a file name, so "../escape" would otherwise end up as escape.json one level
    // above to_ea. A leading dot is refused even without a separator.
    req.signal_id = bad;
    OrderResult refused = adapter.send_order(req);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status, OrderStatus::rejected);
    EXPECT_EQ(refused.error_code, "SIGNAL_ID_INVALID");
    OrderResult no_cancel = adapter.cancel_order(bad);
    EXPECT_EQ(no_cancel.error_code, "ORDER_ID_INVALID");
  }
  // The one file left is the first order, so none of the refused ids or their cancels wrote
  // anything.
  EXPECT_EQ(std::distance(fs::directory_iterator(bridge / "to_ea"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(bridge / "escape.json"));

  // A cancel is a second file beside the order, named after the id with a cancel_ prefix. No order
  // called sig_1 was written, so the adapter does not require one.
  OrderResult cancel = adapter.cancel_order("sig_1");
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.status, OrderStatus::created);
  EXPECT_EQ(testing::read_file(bridge / "to_ea/cancel_sig_1.json"), R"({"action": "CANCEL", "order_id": "sig_1"})");

  // The pre-trade check's answer is returned unchanged and nothing is written.
  CountingBroker limited;
  req.signal_id = "big";
  req.volume = 5;
  EXPECT_EQ(limited.send_order(req).error_code, "VOLUME_LIMIT");
  EXPECT_FALSE(fs::exists(bridge / "to_ea/big.json"));

  // The connection check depends on from_ea: removing it is enough to report not connected while
  // to_ea is still there.
  fs::remove_all(bridge / "from_ea");
  EXPECT_FALSE(adapter.is_connected());
  fs::remove_all(bridge / "to_ea");
  req.volume = 0.01;
  // A missing to_ea is reported in two ways: send_order returns an error result, while
  // cancel_order throws. Callers of both need to handle both.
  OrderResult missing = adapter.send_order(req);
  EXPECT_EQ(missing.status, OrderStatus::error);
  EXPECT_EQ(missing.error_message, "Bridge to_ea directory not found");
  EXPECT_THROW(adapter.cancel_order("sig_2"), std::runtime_error);
}

TEST_F(BridgeFolderTest, PositionsAccountAndQuoteFromTheAdvisorsFiles) {
  advisor_sim::AdvisorSim sim(opt);
  sim.step();
  MT5BrokerAdapter adapter;
  adapter.connect();
  broker::AccountInfo account = adapter.get_account_info();
  EXPECT_EQ(account.account_id, "5000001");
  EXPECT_EQ(account.balance, 10000.0);
  EXPECT_TRUE(account.connected);
  auto tick = adapter.get_tick("XAUUSD");
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->bid, sim.bid());
  EXPECT_EQ(tick->spread, 20.0);
  // A symbol the snapshot does not cover still gives a tick, with a bid of zero. An empty optional
  // comes back once the snapshot file is gone, so callers must check the price as well.
  auto unknown_symbol = adapter.get_tick("EURUSD");
  ASSERT_TRUE(unknown_symbol);
  EXPECT_EQ(unknown_symbol->bid, 0.0);

  // The entries vary how the advisor may write its values. Type 0, "buy" and " 0 " all mean buy,
  // while a missing type reads as sell. The text volume "0.2" becomes a number and the numeric
  // open_time becomes text.
  write_status(Json{{"positions",
                     Json::array({Json{{"ticket", 1}, {"symbol", "XAUUSD"}, {"type", 0}, {"volume", 0.1}},
                                  Json{{"ticket", 2}, {"symbol", "XAUUSD"}, {"volume", "0.2"}, {"open_time", 17}},
                                  Json{{"ticket", 3}, {"symbol", "xauusd"}, {"type", "buy"}},
                                  Json{{"ticket", 4}, {"symbol", "XAUUSD.m"}, {"type", " 0 "}}})},
                    {"account", "5000001"}});
  auto all = adapter.get_positions();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].side, OrderSide::buy);
  EXPECT_EQ(all[1].side, OrderSide::sell);  // no type
  EXPECT_EQ(all[1].volume, 0.2);
  EXPECT_EQ(all[1].open_time, "17");
  EXPECT_EQ(all[2].side, OrderSide::buy);
  EXPECT_EQ(all[3].side, OrderSide::buy);
  // The symbol filter is exact: "xauusd" and "XAUUSD.m" are left out, which leaves tickets 1 and
  // 2.
  auto gold = adapter.get_positions("XAUUSD");
  ASSERT_EQ(gold.size(), 2u);
  EXPECT_EQ(gold[1].ticket, "2");
  // An account that is a plain text goes to the terminal; without one: unknown.
  broker::AccountInfo fallback = adapter.get_account_info();
  EXPECT_EQ(fallback.account_id, "unknown");
  EXPECT_EQ(fallback.balance, 0.0);
  EXPECT_FALSE(fallback.connected);

  // Null values are not read as zero here. The null volume leaves no position in the result, and
  // the null margin makes the account unknown even though login, balance and equity are present.
  write_status(Json{{"positions", Json::array({Json{{"ticket", 1}, {"symbol", "XAUUSD"}, {"volume", nullptr}}})},
                    {"account", {{"login", 9}, {"balance", 100}, {"equity", 90}, {"margin", nullptr}}}});
  EXPECT_TRUE(adapter.get_positions().empty());
  EXPECT_EQ(adapter.get_account_info().account_id, "unknown");
  // Text cut off in the middle, as a reader may find while a file is being written, counts as no
  // positions and does not throw.
  testing::write_file(bridge / "terminal_status.json", "{half");
  EXPECT_TRUE(adapter.get_positions().empty());
  fs::remove(bridge / "market_snapshot.json");
  EXPECT_FALSE(adapter.get_tick("XAUUSD"));
}

TEST_F(BridgeFolderTest, DirectModeGoesThroughTheTerminal) {
  platform::FakeTerminalGuard fake;
  // The terminal connection and the intent store are shared state, so both are cleared before the
  // test and again at its end. The fake is installed first so that connect reaches it.
  reset_mt5_conn();
  intent_store().clear();
  fake->ticks["XAUUSD"] = platform::Tick{2650.0, 2650.5, 0, 1'800'000'000, 1'800'000'000'000};
  platform::AccountInfo acct;
  acct.login = 77;
  acct.balance = 500;
  acct.equity = 480;
  fake->account = acct;
  MT5BrokerAdapter direct(Json{{"mode", "direct"}});
  EXPECT_TRUE(direct.connect());
  EXPECT_TRUE(direct.is_connected());
  OrderRequest req;
  req.symbol = "XAUUSD";
  req.side = OrderSide::buy;
  req.volume = 0.1;
  req.signal_id = "sig_direct";
  // Here the answer comes from the terminal itself, so the result can be filled, where bridge mode
  // would stop at created.
  OrderResult r = direct.send_order(req);
  EXPECT_TRUE(r.ok) << r.to_json().dump();
  EXPECT_EQ(r.status, OrderStatus::filled);
  ASSERT_EQ(fake->sent.size(), 1u);
  EXPECT_EQ(fake->sent[0].type, platform::ORDER_TYPE_BUY);
  // Direct mode does not carry out a cancel by signal id: ok is false and the status stays at
  // created.
  OrderResult cancel = direct.cancel_order("sig_direct");
  EXPECT_FALSE(cancel.ok);
  EXPECT_EQ(cancel.status, OrderStatus::created);
  // The account comes from the terminal when the status file has none.
  broker::AccountInfo a = direct.get_account_info();
  EXPECT_EQ(a.account_id, "unknown");  // no status file at all
  // The terminal is asked only once a status file exists with an account that is not an object.
  // Login 77 then becomes the account id "77".
  write_status(Json{{"account", "text"}});
  a = direct.get_account_info();
  EXPECT_EQ(a.account_id, "77");
  EXPECT_EQ(a.equity, 480.0);
  EXPECT_TRUE(a.connected);
  direct.disconnect();
  EXPECT_FALSE(direct.is_connected());
  reset_mt5_conn();
  intent_store().clear();
}

// ---- connectors ----

class ScriptedBook : public connectors::PositionBookPort {
 public:
  std::optional<std::pair<double, double>> quote = std::make_pair(2650.10, 2650.43);
  // A value here accepts the request with that id and an empty reason; resetting it makes the book
  // decline with the reason below.
  std::optional<std::string> accept = "sig_1";
  std::string reason = "OPEN_POSITION_LIMIT";
  // The null equity and the absent margin keys are deliberate: the account test expects zeros for
  // them.
  Json state = Json{{"balance", 1000.5}, {"equity", nullptr}, {"positions_all", Json::array({Json{{"ticket", 9}}})}};
  bool running = true;
  std::vector<connectors::TradeRequestAsk> asked;

  std::optional<std::pair<double, double>> current_quote() override { return quote; }
  connectors::TradeRequestAnswer write_trade_request(const connectors::TradeRequestAsk& ask) override {
    // The request is recorded before the answer is chosen, so declined requests count in asked
    // too.
    asked.push_back(ask);
    return {accept, accept ? "" : reason};
  }
  Json load_state() override { return state; }
  bool is_mt5_running() override { return running; }
};

// Puts a scripted book behind the connectors. The test shares ownership of it with the port, so it
// can change quotes and answers after installation and the connectors see them at once.
class ConnectorTest : public BridgeFolderTest {
 protected:
  void SetUp() override {
    BridgeFolderTest::SetUp();
    book = std::make_shared<ScriptedBook>();
    connectors::set_position_book_port(book);
  }
  void TearDown() override {
    // The port is set globally, so it is cleared here; otherwise later tests would still talk to
    // this book.
    connectors::set_position_book_port(nullptr);
    BridgeFolderTest::TearDown();
  }
  std::shared_ptr<ScriptedBook> book;
};

TEST_F(ConnectorTest, PriceSpreadDependsOnTheSymbol) {
  connectors::MT5Connector c;
  struct Case {
    const char* symbol;
    // The quote is the same for each case, 0.33 wide, and only the unit changes. Gold counts in
    // steps of 0.0001, giving 3300, and EURUSD in steps of 0.01, giving 33. Case is ignored and an
    // empty symbol is treated as gold.
    double spread;
  } cases[] = {{"XAUUSD", 3300.0}, {"xauusd", 3300.0}, {"", 3300.0}, {"EURUSD", 33.0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.symbol);
    Json p = c.get_price(k.symbol);
    EXPECT_EQ(p["bid"], 2650.1);
    EXPECT_EQ(p["ask"], 2650.43);
    EXPECT_EQ(p["spread"], k.spread);
    EXPECT_EQ(p["timestamp"], base::now_epoch());
  }
  book->quote.reset();
  // Without a quote the timestamp is zero as well, so the answer cannot be mistaken for a fresh
  // price.
  EXPECT_EQ(c.get_price("XAUUSD"), (Json{{"bid", 0}, {"ask", 0}, {"spread", 0}, {"timestamp", 0}}));
}

TEST_F(ConnectorTest, OrdersEnterAtTheQuoteAndDeclinesAreErrors) {
  connectors::MT5Connector c, other;
  // The lower-case side reaches the book as BUY. The ticket is 0 even on success, because the book
  // answers with a signal id and not with a ticket.
  EXPECT_EQ(c.place_order("XAUUSD", "buy", 0.02, 2640, 2670), (Json{{"ticket", 0}, {"status", "sent"}, {"error", ""}}));
  EXPECT_EQ(c.place_order("XAUUSD", "SELL", 0.03, 2660, 2630)["status"], "sent");
  ASSERT_EQ(book->asked.size(), 2u);
  EXPECT_EQ(book->asked[0].action, "OPEN");
  EXPECT_EQ(book->asked[0].side, "BUY");
  EXPECT_EQ(book->asked[0].entry, 2650.43);  // the ask
  EXPECT_EQ(book->asked[1].entry, 2650.10);  // the bid
  EXPECT_EQ(book->asked[1].volume, 0.03);
  // The decision id belongs to the connector and not to the order: two orders from c share it,
  // while other has its own.
  EXPECT_EQ(book->asked[0].decision_id, book->asked[1].decision_id);
  EXPECT_EQ(book->asked[0].decision_id.rfind("connector_", 0), 0u);
  other.place_order("XAUUSD", "BUY", 0.01, 2640, 2670);
  EXPECT_NE(book->asked[2].decision_id, book->asked[0].decision_id);

  book->accept.reset();
  EXPECT_EQ(c.place_order("XAUUSD", "BUY", 0.01, 2640, 2670),
            (Json{{"ticket", 0}, {"status", "error"}, {"error", "OPEN_POSITION_LIMIT"}}));
  EXPECT_EQ(c.place_order("XAUUSD", "HOLD", 0.01)["status"], "error");
  book->quote.reset();
  EXPECT_EQ(c.place_order("XAUUSD", "BUY", 0.01, 2640, 2670)["error"], "no current quote to enter at");
  // Two accepted orders, one from other and one declined make four. HOLD and the order without a
  // quote were turned down before the book was asked.
  EXPECT_EQ(book->asked.size(), 4u);
}

TEST_F(ConnectorTest, StateAccountAndConnection) {
  connectors::MT5Connector c;
  EXPECT_EQ(c.get_positions(), (Json::array({Json{{"ticket", 9}}})));
  EXPECT_EQ(c.get_account(), (Json{{"balance", 1000.5}, {"equity", 0.0}, {"margin", 0.0}, {"margin_free", 0.0},
                                   {"currency", "USD"}}));
  // A balance that is not a number turns the whole account into zeros, and a state without
  // positions_all gives an empty list.
  book->state = Json{{"balance", "abc"}};
  EXPECT_EQ(c.get_account(), (Json{{"balance", 0}, {"equity", 0}, {"margin", 0}, {"margin_free", 0}, {"currency", "USD"}}));
  EXPECT_EQ(c.get_positions(), Json::array());
  EXPECT_TRUE(c.is_connected());
  book->running = false;
  EXPECT_FALSE(c.is_connected());
  EXPECT_EQ(c.get_symbols()[1]["name"], "XAGUSD");
  EXPECT_EQ(c.get_symbols()[1]["pip_value"], 0.5);
}

TEST_F(ConnectorTest, RegistryKeepsTheFirstActiveAndForwards) {
  connectors::ConnectorRegistry reg;
  // With no connector registered, the calls return empty values of the expected kind and do not
  // throw.
  EXPECT_EQ(reg.get_price(), Json::object());
  EXPECT_EQ(reg.get_positions(), Json::array());
  reg.register_connector("mt5", std::make_shared<connectors::MT5Connector>());
  reg.register_connector("paper", std::make_shared<connectors::MT5Connector>("XAGUSD"));
  EXPECT_EQ(reg.active_name(), "mt5");
  // A failed switch leaves the active connector as it was.
  EXPECT_FALSE(reg.switch_to("other"));
  EXPECT_EQ(reg.active_name(), "mt5");
  book->running = false;
  // Connected is asked of the book through each connector, so one flag changes both entries.
  EXPECT_EQ(reg.list_connectors(), (Json::array({Json{{"name", "mt5"}, {"active", true}, {"connected", false}},
                                                 Json{{"name", "paper"}, {"active", false}, {"connected", false}}})));
  EXPECT_TRUE(reg.switch_to("paper"));
  EXPECT_EQ(reg.get_price()["spread"], 33.0);  // the active connector's default symbol, silver
  EXPECT_EQ(reg.get_account()["balance"], 1000.5);

  // The global registry comes with mt5 registered and active. This test must not add to it, since
  // it lasts for the whole process.
  connectors::ConnectorRegistry& global = connectors::get_registry();
  EXPECT_FALSE(global.switch_to("other"));
  EXPECT_EQ(global.active_name(), "mt5");
  EXPECT_EQ(global.list_connectors()[0]["name"], "mt5");
  EXPECT_EQ(&global, &connectors::get_registry());
}

// Runs without a scripted port: prices and bars come from the advisor's files, while orders are
// declined with a reason.
TEST_F(BridgeFolderTest, DefaultBookPortReadsTheAdvisorAndDeclinesOrders) {
  advisor_sim::AdvisorSim sim(opt);
  sim.step();
  connectors::MT5Connector c;
  Json p = c.get_price("XAUUSD");
  EXPECT_EQ(p["bid"], sim.bid());
  EXPECT_TRUE(c.is_connected());
  // The stop lies 10 below the bid and the target 10 above, as a buy needs, so the refusal does
  // not come from the levels.
  Json r = c.place_order("XAUUSD", "BUY", 0.01, sim.bid() - 10, sim.bid() + 10);
  EXPECT_EQ(r["status"], "error");
  EXPECT_NE(r["error"].get<std::string>().find("not available"), std::string::npos);
  Json bars = c.get_bars("XAUUSD", "M5", 20);
  ASSERT_EQ(bars.size(), 20u);
  EXPECT_EQ(bars.back()["close"], sim.bars().back().close);
  EXPECT_TRUE(bars.back().contains("volume"));
  EXPECT_EQ(c.get_bars("XAUUSD", "M5", 0), Json::array());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
