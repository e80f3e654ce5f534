/*
 * Checks the terminal layer in two states: without the library, where calls throw
 * TerminalUnavailable, and with a fake put behind terminal() by a guard. The fake is steered
 * through its public fields, such as scripted results and symbols, and records calls and sent
 * orders for the checks. The guard's scope decides which terminal the code under test gets, so it
 * has to be alive before that code runs.
 */
#include <gtest/gtest.h>

#include "support/fake_terminal.hpp"
#include "platform/terminal.hpp"

namespace pelmora::platform {
namespace PELMORA_UNITY_ID {

// Loading throws as well, with a message naming the package. terminal_equity_or_zero turns the
// same failure into 0.0, so its callers need no handler.
TEST(UnavailableTerminal, EveryCallReportsTheMissingLibrary) {
  auto t = terminal();
  EXPECT_FALSE(t->available());
  EXPECT_THROW(t->initialize(), TerminalUnavailable);
  EXPECT_THROW(t->account_info(), TerminalUnavailable);
  EXPECT_THROW(t->order_send(TradeRequest{}), TerminalUnavailable);
  EXPECT_THROW(t->constant("ORDER_FILLING_IOC"), TerminalUnavailable);
  EXPECT_THROW(load_terminal(), TerminalUnavailable);
  try {
    load_terminal();
  } catch (const TerminalUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("MetaTrader5"), std::string::npos);
  }
  EXPECT_EQ(terminal_equity_or_zero(), 0.0);
}

// Timeframe names are matched after trimming and without regard to case, so " m15 " is found; an
// unknown or empty name gives no value rather than a default.
TEST(TerminalConstants, TimeframeNamesMapToTheLibraryValues) {
  struct Case {
    const char* name;
    std::optional<int> want;
  } cases[] = {{"M1", TIMEFRAME_M1}, {" m15 ", TIMEFRAME_M15}, {"H1", TIMEFRAME_H1}, {"h4", TIMEFRAME_H4},
               {"D1", TIMEFRAME_D1}, {"W1", TIMEFRAME_W1},     {"M7", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(timeframe_constant(c.name), c.want) << c.name;
  EXPECT_EQ(standard_constant("TRADE_RETCODE_DONE"), 10009);
  EXPECT_EQ(standard_constant("NO_SUCH"), std::nullopt);
}

TEST(FakeTerminal, GuardInstallsAndRestores) {
  {
    FakeTerminalGuard guard;
    EXPECT_TRUE(terminal()->available());
    EXPECT_EQ(terminal().get(), &guard.fake());
  }
  EXPECT_FALSE(terminal()->available());
}

// Connection state decides the answer: the symbol is registered throughout, yet it is found
// between initialize and shutdown and not outside them.
TEST(FakeTerminal, DataCallsNeedAConnectionLikeTheLibrary) {
  FakeTerminalGuard g;
  g->symbols["XAUUSD"] = SymbolInfo{"XAUUSD", 3, 0.001};
  EXPECT_EQ(g->symbol_info("XAUUSD"), std::nullopt);
  ASSERT_TRUE(g->initialize());
  ASSERT_TRUE(g->symbol_info("XAUUSD"));
  EXPECT_EQ(g->symbol_info("XAUUSD")->digits, 3);
  g->shutdown();
  EXPECT_EQ(g->symbol_info("XAUUSD"), std::nullopt);
  EXPECT_EQ(g->initialize_calls, 1);
  EXPECT_EQ(g->shutdown_calls, 1);
}

// Ten bars, closes 0 to 9, oldest first. Positions count back from the newest: start 0 with 3 bars
// gives 7, 8, 9, and start 2 gives 5, 6, 7.
TEST(FakeTerminal, RatesFromPositionAndFromTime) {
  FakeTerminalGuard g;
  g->require_connection = false;
  for (int i = 0; i < 10; ++i) {
    Rate r;
    r.time = 1000 + 300 * i;
    r.close = i;
    g->rates["XAUUSD"].push_back(r);
  }
  auto last3 = g->copy_rates_from_pos("XAUUSD", TIMEFRAME_M5, 0, 3);
  ASSERT_TRUE(last3);
  ASSERT_EQ(last3->size(), 3u);
  EXPECT_EQ(last3->front().close, 7);
  auto skip2 = g->copy_rates_from_pos("XAUUSD", TIMEFRAME_M5, 2, 3);
  EXPECT_EQ(skip2->back().close, 7);
  // Time 2200 is the bar with close 4; the range ends there and reaches back, giving 3 and 4.
  auto upto = g->copy_rates_from("XAUUSD", TIMEFRAME_M5, base::from_epoch(1000 + 300 * 4), 2);
  ASSERT_EQ(upto->size(), 2u);
  EXPECT_EQ(upto->back().close, 4);
  EXPECT_EQ(g->copy_rates_from_pos("EURUSD", TIMEFRAME_M5, 0, 3), std::nullopt);
}

TEST(FakeTerminal, ScriptedSendsFailuresAndConstants) {
  FakeTerminalGuard g;
  g->init_results = {false, true};
  EXPECT_FALSE(g->initialize());
  EXPECT_NE(g->last_error().find("-10003"), std::string::npos);
  EXPECT_TRUE(g->initialize());
  TradeResult requote;
  requote.retcode = 10030;
  g->send_results = {requote, std::nullopt};
  EXPECT_EQ(g->order_send(TradeRequest{})->retcode, 10030);
  EXPECT_EQ(g->order_send(TradeRequest{}), std::nullopt);
  // Scripted results are used up in order; once they run out, a send succeeds.
  EXPECT_EQ(g->order_send(TradeRequest{})->retcode, TRADE_RETCODE_DONE);
  EXPECT_EQ(g->sent.size(), 3u);
  g->missing_constants = {"ORDER_FILLING_IOC"};
  EXPECT_EQ(g->constant("ORDER_FILLING_IOC"), std::nullopt);
  EXPECT_EQ(g->constant("ORDER_FILLING_FOK"), ORDER_FILLING_FOK);
  g->throw_on["symbol_info_tick"] = "boom";
  EXPECT_THROW(g->symbol_info_tick("XAUUSD"), std::runtime_error);
  g->loaded = false;
  EXPECT_THROW(g->initialize(), TerminalUnavailable);
}

TEST(TerminalEquity, ReadsEquityOrFallsBackToZero) {
  FakeTerminalGuard g;
  g->account = AccountInfo{};
  g->account->equity = 1234.5;
  EXPECT_EQ(terminal_equity_or_zero(), 1234.5);
  EXPECT_EQ(g->shutdown_calls, 0);  // no shutdown after the read
  // A failed connection and an exception during the read both end in 0.0.
  g->init_ok = false;
  EXPECT_EQ(terminal_equity_or_zero(), 0.0);
  g->init_ok = true;
  g->throw_on["account_info"] = "terminal went away";
  EXPECT_EQ(terminal_equity_or_zero(), 0.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::platform
