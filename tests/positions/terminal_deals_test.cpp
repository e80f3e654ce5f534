/*
 * Checks how a close booked from a quote estimate gets corrected by the terminal's own deals. One
 * plain test feeds deal lists straight to close_deal_figure; the fixture tests run the exchange
 * through files in the bridge folder. There a closure is booked and set waiting, a request appears
 * in to_ea, the test writes the answer into from_ea, and settle_close_figures applies it to the
 * ledger row and the state. The waiting entry in the state links these steps, so booking and
 * await_close_deal come before any settling.
 */
#include "positions/terminal_deals.hpp"

#include <gtest/gtest.h>

#include "base/ndjson.hpp"
#include "positions/positions_fixture.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

using testing_world::PositionsTest;

constexpr long long kDealTicket = 100004;

// The advisor's deals as it answers a history request: the position's entry
// and its stop-out at 2688.37.
Json deals_of_the_stop_out() {
  // Tests pick rows by index: [0] is the entry alone, [2] an exit of another position, so the
  // order here matters.
  return Json::array({Json{{"ticket", 900001}, {"position_id", kDealTicket}, {"entry_type", 0}, {"type", 0},
                           {"time", 1797400000}, {"price", 2690.92}, {"volume", 0.02}, {"profit", 0.0}},
                      Json{{"ticket", 900002}, {"position_id", kDealTicket}, {"entry_type", 1}, {"type", 1},
                           {"time", 1797400600}, {"price", 2688.37}, {"volume", 0.02}, {"profit", -5.1},
                           {"commission", 0.0}, {"swap", 0.0}, {"fee", 0.0}},
                      Json{{"ticket", 900003}, {"position_id", 77}, {"entry_type", 1}, {"price", 2600.0},
                           {"volume", 0.01}, {"profit", 3.0}}});
}

class TerminalDeals : public PositionsTest {
 protected:
  void SetUp() override {
    PositionsTest::SetUp();
    // Cleared before and after each test, so deals learnt in one cannot settle a close in another.
    reset_known_deals_for_tests();
    reset_closed_ticket_cache_for_tests();
  }
  void TearDown() override {
    reset_known_deals_for_tests();
    PositionsTest::TearDown();
  }
  fs::path request() const { return bridge_dir / "to_ea" / "history_sync.request.json"; }
  void answer(const Json& deals) const {
    // Taking the request away, as an advisor that answered would, means a request found later must
    // be a new one.
    fs::remove(request());
    pelmora::testing::write_file(bridge_dir / "from_ea" / "history_sync.history.json",
                                 Json{{"signal_id", "history_sync"}, {"deals", deals}}.dump());
  }
  // Read from disk on each call, so a row rewritten by settling is seen.
  std::vector<Json> ledger() const { return base::read_ndjson(logs() / "trading_ledger.ndjson"); }
  // A BUY booked from the engine's quote, waiting for its deal.
  Json booked_from_the_quote() {
    Json state{{"position_open", true},    {"position_ticket", kDealTicket}, {"position_side", "BUY"},
               {"position_entry", 2690.92}, {"position_vol", 0.02},          {"position_sl", 2688.37},
               {"position_strategy_id", "ema_macd"}};
    EXPECT_TRUE(book_position_closure(state, CloseFigure{2688.23, -5.38, CloseFigureSource::engine_estimate}, 9,
                                      "EXTERNAL_CLOSE_DETECTED")
                    .booked());
    // Set by hand to match the estimate, so the correction shows in the total: -5.38 becomes -5.1
    // once the deal is in.
    state["total_pnl"] = -5.38;
    await_close_deal(state, kDealTicket);
    return state;
  }
};

TEST(TerminalDealFigure, ExitDealsOfThePositionAtTheirWeightedPrice) {
  const auto f = close_deal_figure(deals_of_the_stop_out(), kDealTicket);
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->pnl, -5.1);
  EXPECT_DOUBLE_EQ(f->exit_price, 2688.37);
  EXPECT_EQ(f->source, CloseFigureSource::terminal_deal);
  // Two partial exits with costs: net of commission and swap, weighted price.
  const Json two = Json::array({Json{{"position_id", 5}, {"entry_type", 1}, {"price", 2000.0}, {"volume", 0.01},
                                     {"profit", 2.0}, {"commission", -0.1}},
                                Json{{"position_id", 5}, {"entry_type", 1}, {"price", 2003.0}, {"volume", 0.02},
                                     {"profit", 10.0}, {"swap", -0.4}}});
  const auto g = close_deal_figure(two, 5);
  ASSERT_TRUE(g);
  // 2.0 - 0.1 + 10.0 - 0.4 = 11.5; a cost field absent from a deal counts as zero.
  EXPECT_DOUBLE_EQ(g->pnl, 11.5);
  // Weighted by volume: (2000.0 * 0.01 + 2003.0 * 0.02) / 0.03 = 2002.0, where a plain mean would
  // give 2001.5.
  EXPECT_DOUBLE_EQ(g->exit_price, 2002.0);
  // No exit deal of the position: nothing known.
  EXPECT_FALSE(close_deal_figure(deals_of_the_stop_out(), 42));
  // An entry deal alone does not price a close, though its position matches.
  EXPECT_FALSE(close_deal_figure(Json::array({deals_of_the_stop_out()[0]}), kDealTicket));
}

TEST_F(TerminalDeals, ACloseBookedFromTheQuoteTakesTheDealWhenTheTerminalAnswers) {
  Json state = booked_from_the_quote();
  ASSERT_TRUE(fs::exists(request()));
  // No answer yet: nothing changes, no second request.
  EXPECT_FALSE(settle_close_figures(state));
  EXPECT_EQ(ledger()[0]["pnl"], -5.38);

  answer(deals_of_the_stop_out());
  EXPECT_TRUE(settle_close_figures(state));
  // Still the first row: the booked closure is corrected in place.
  const Json row = ledger()[0];
  EXPECT_EQ(row["pnl"], -5.1);
  EXPECT_EQ(row["exit"], 2688.37);
  EXPECT_EQ(row["pnl_source"], "TERMINAL_DEAL");
  EXPECT_NEAR(state["total_pnl"].get<double>(), -5.1, 1e-9);
  EXPECT_TRUE(state[kCloseFiguresAwaitingKey].empty());
  // The answer is consumed, so a later sweep cannot apply it twice.
  EXPECT_FALSE(fs::exists(bridge_dir / "from_ea" / "history_sync.history.json"));
  // Saved: the stored state holds the corrected closure.
  const Json stored = load_state();
  // The test never saves the state itself, so this holds only if settling stored it.
  EXPECT_NEAR(stored["recent_closures"].back()["pnl"].get<double>(), -5.1, 1e-9);
  EXPECT_TRUE(stored[kCloseFiguresAwaitingKey].empty());
}

TEST_F(TerminalDeals, AnAnswerWithoutTheDealAsksAgainAndTheWaitEnds) {
  // Installed before the booking, so the wait and retry times are measured on the clock the test
  // advances.
  pelmora::testing::ClockGuard clock;
  Json state = booked_from_the_quote();
  // Only position 77's exit, so the answer is valid but says nothing about this ticket.
  answer(Json::array({deals_of_the_stop_out()[2]}));
  EXPECT_TRUE(settle_close_figures(state));
  EXPECT_TRUE(fs::exists(request()));  // asked again at once
  EXPECT_TRUE(state[kCloseFiguresAwaitingKey].contains(std::to_string(kDealTicket)));
  // Unanswered: asked again after the retry time.
  fs::remove(request());
  clock.clock().advance(kDealRequestRetrySeconds);
  EXPECT_TRUE(settle_close_figures(state));
  EXPECT_TRUE(fs::exists(request()));
  // Past the wait: the close keeps its figure.
  clock.clock().advance(kCloseDealWaitSeconds);
  // True here because the waiting entry is dropped, not because a figure was found.
  EXPECT_TRUE(settle_close_figures(state));
  EXPECT_TRUE(state[kCloseFiguresAwaitingKey].empty());
  EXPECT_EQ(ledger()[0]["pnl"], -5.38);
  EXPECT_NE(daemon_log().find("its booked figure stays the engine's estimate"), std::string::npos);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
