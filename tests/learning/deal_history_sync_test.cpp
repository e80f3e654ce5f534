// The terminal's deal history copied into the learning store, and the
// monthly trade insight log.

#include <gtest/gtest.h>

#include <sstream>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "learning/deal_history_sync.hpp"
#include "learning/trading_brain.hpp"
#include "support/fake_terminal.hpp"
#include "learning/brain_fixture.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Checks two paths that carry closed trades onward: deals from a fake terminal into the brain
// database, and ledger lines into a monthly Markdown log. Both are run repeatedly on the same
// input, since a deal or ticket already taken must not be taken again. The database side offers a
// rebuild to start over, while the log side remembers its processed tickets in a state file. The
// two builders supply plain winning or losing trades, and a higher ticket gives a later deal time.
platform::Deal closing_deal(long long ticket, double profit, const std::string& symbol = "XAUUSD") {
  platform::Deal d;
  d.ticket = ticket;
  d.symbol = symbol;
  d.type = profit > 0 ? platform::DEAL_TYPE_SELL : platform::DEAL_TYPE_BUY;
  d.entry = platform::DEAL_ENTRY_OUT;
  d.price = 2000.0 + static_cast<double>(ticket);
  d.volume = 0.1;
  d.profit = profit;
  d.time = 1'799'990'000 + ticket;
  return d;
}

TEST(DealHistorySync, WithoutATerminalNothingChanges) {
  testing::BrainFixture f;
  std::ostringstream out;
  // Asks for a rebuild with no terminal installed: the call reports the error and returns zero
  // totals instead of throwing.
  const SyncTotals t = sync_to_brain(f.brain(), 90, true, out);
  EXPECT_EQ(t.inserted, 0);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(out.str(), "[sync_mt5] ERROR: MetaTrader5 not installed\n");
}

TEST(DealHistorySync, DealsLandOnceEachAndRebuildStartsAgain) {
  testing::BrainFixture f;
  platform::FakeTerminalGuard terminal;
  terminal->deals = std::vector<platform::Deal>{closing_deal(11, 25.456), closing_deal(12, -10.0),
                                                closing_deal(13, 0.0),  // an opening deal
                                                closing_deal(14, 5.0, "EURUSD")};
  std::ostringstream out;
  // Of the four deals, 11 and 12 land; 13 has zero profit and 14 is another symbol, so both are
  // left out. One win in two gives the 50.0% win rate.
  SyncTotals first = sync_to_brain(f.brain(), 7, false, out);
  EXPECT_EQ(first.inserted, 2);
  EXPECT_EQ(first.count, 2);
  // The raw sum is 25.456 - 10 = 15.456, so this tight tolerance passes only if the total is
  // rounded to cents.
  EXPECT_NEAR(first.pnl_sum, 15.46, 1e-9);
  EXPECT_NE(out.str().find("[sync_mt5] Synced: +2 new, total 2 trades, PnL=$15.46, WR=50.0%"), std::string::npos)
      << out.str();
  EXPECT_EQ(f.scalar("SELECT side FROM trade_events WHERE ticket = 11"), "SELL");
  EXPECT_EQ(f.scalar("SELECT is_win FROM trade_events WHERE ticket = 12"), 0);
  EXPECT_EQ(f.scalar("SELECT strategy_id FROM trade_events WHERE ticket = 12"), "");

  SyncTotals again = sync_to_brain(f.brain(), 7, false, out);
  // Nothing is new in the same window, yet the count stays 2, because it covers the stored trades
  // and not just this run's.
  EXPECT_EQ(again.inserted, 0);
  EXPECT_EQ(again.count, 2);

  SyncTotals rebuilt = sync_to_brain(f.brain(), 7, true, out);
  EXPECT_EQ(rebuilt.inserted, 2);
  // The rebuild inserts both deals again, and their row ids start over at 1.
  EXPECT_EQ(f.scalar("SELECT MIN(id) FROM trade_events"), 1);
  EXPECT_NE(out.str().find("Rebuilding brain DB from scratch"), std::string::npos);

  // No history from the terminal: even a rebuild leaves the store alone.
  terminal->deals = std::nullopt;
  std::ostringstream none;
  // A count of 0 here says the sync got no data; the next query shows that the two stored trades
  // remain.
  EXPECT_EQ(sync_to_brain(f.brain(), 7, true, none).count, 0);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM trade_events"), 2);
  EXPECT_NE(none.str().find("[sync_mt5] No history data (error: "), std::string::npos);
}

Json closed(int ticket, const std::string& ts, const std::string& regime = "TRENDING", int minutes = 10) {
  return Json{{"ticket", ticket}, {"ts", ts},     {"side", "BUY"}, {"regime", regime}, {"strategy", "breakout"},
              {"duration_min", minutes}, {"pnl", 5.0}, {"entry", 2000.0}, {"exit", 2010.0},
              {"action", "CLOSE"}, {"status", "FILLED"}};
}

TEST(TradeInsightLog, InsightsAndEntryForm) {
  // The cases fix the rules by example: 10 minutes while trending triggers none and gets the
  // fallback text. Ranging at 75 minutes triggers two, joined by "; ". Breakout at exactly 60
  // minutes gets no long-holding remark, so that limit is not reached at 60.
  struct Case {
    Json trade;
    std::string want;
  } cases[] = {
      {closed(1, "t"), "常规持仓"},
      {closed(1, "t", "RANGING", 75),
       "震荡市场(UNCERTAIN/RANGING)下持仓超过30分钟需特别谨慎; 长线持仓(75min)需注意隔夜跳空风险"},
      {closed(1, "t", "BREAKOUT", 60), "BREAKOUT策略需配合成交量确认，假突破概率高"},
  };
  for (const auto& c : cases) EXPECT_EQ(trade_insights(c.trade), c.want);

  Json rebuilt = closed(7, "2026-01-05T10:05:00+00:00");
  // With an exit price of 0 the return must print as 0.00%; computed plainly from an entry of 2000
  // it would be -100%.
  rebuilt["exit"] = 0;
  EXPECT_EQ(trade_entry_markdown(rebuilt),
            "## Trade 7 | 2026-01-05 10:05:00 UTC\n\n"
            "- **方向**: BUY | **Regime**: TRENDING | **策略**: breakout\n"
            "- **入场**: 2000.00 → **出场**: 0.00 | **回报**: 0.00%\n"
            "- **持仓时长**: 10min | **PnL**: $5.00\n"
            "- **经验**: 常规持仓\n");
}

TEST(TradeInsightLog, TenNewestPerRunAndEachTicketOnce) {
  pelmora::testing::TempDir tmp;
  pelmora::testing::ClockGuard clock;
  std::string ledger;
  for (int i = 1; i <= 12; ++i) ledger += base::dump_line(closed(i, "2026-01-05T10:" + std::to_string(10 + i) + ":00Z")) + "\n";
  Json no_ticket = closed(0, "2026-01-04T09:00:00Z");
  no_ticket.erase("ticket");
  // The trade without a ticket is dated a day earlier, which makes it the oldest of 13 readable
  // trades. The broken last line must be skipped without stopping the run.
  ledger += base::dump_line(no_ticket) + "\n{bad\n";
  pelmora::testing::write_file(tmp / "logs/trading_ledger.ndjson", ledger);

  std::ostringstream first;
  run_trade_insight_log(tmp.path(), first);
  EXPECT_NE(first.str().find("[OK] Logged 10 trades"), std::string::npos) << first.str();
  // The file name takes its month from the current clock in local time, not from the timestamps of
  // the trades.
  const fs::path log = tmp / "memory" / ("trading-log-" + base::fmt_local(base::now(), "%Y-%m") + ".md");
  std::string text = pelmora::testing::read_file(log);
  // Oldest first: ticket 3 (the oldest of the ten newest) leads.
  EXPECT_EQ(text.rfind("## Trade 3 |", 0), 0u) << text;
  EXPECT_EQ(text.find("## Trade 2 |"), std::string::npos);

  std::ostringstream second;
  run_trade_insight_log(tmp.path(), second);
  // The first run took tickets 3 to 12, so the ticketless trade and tickets 1 and 2 remain for
  // this one.
  EXPECT_NE(second.str().find("[OK] Logged 3 trades"), std::string::npos) << second.str();
  text = pelmora::testing::read_file(log);
  EXPECT_NE(text.find("## Trade ? |"), std::string::npos);
  const Json state = pelmora::testing::read_json_file(tmp / "logs/.trade_insight_state.json");
  EXPECT_EQ(state["processed_tickets"].size(), 13u);
  // Tickets are kept as strings in the order they were logged, oldest trade first, so "2" comes
  // last after 10 + 3 entries.
  EXPECT_EQ(state["processed_tickets"].back(), "2");

  // A later trade without a ticket counts as processed already.
  Json late = closed(0, "2026-01-06T09:00:00Z");
  late.erase("ticket");
  base::append_text(tmp / "logs/trading_ledger.ndjson", base::dump_line(late) + "\n");
  std::ostringstream third;
  run_trade_insight_log(tmp.path(), third);
  EXPECT_NE(third.str().find("No new closed trades to process"), std::string::npos) << third.str();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
