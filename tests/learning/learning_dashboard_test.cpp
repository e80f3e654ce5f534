// The learning page's payload over no store, an empty store, a seeded store
// and a store filled from the trading ledger (closed rows only).
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "brain_fixture.hpp"
#include "core/trading_memory.hpp"
#include "learning/learning_dashboard.hpp"
#include "learning/learning_rings.hpp"
#include "learning/loss_lessons.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

using testing::BrainFixture;
using testing::TradeSeeder;

// Reduces recent_events to the type strings in payload order, so one comparison checks which
// events are present, how many there are and how they are ordered.
std::vector<std::string> event_types(const Json& payload) {
  std::vector<std::string> out;
  for (const Json& e : payload["recent_events"]) out.push_back(e["type"]);
  return out;
}

TEST(LearningDashboard, NoStoreAndAnEmptyStore) {
  BrainFixture f;
  std::filesystem::create_directories(f.learning_dir());
  base::write_text(f.learning_dir() / "blocked", "a file");
  // A regular file stands where the database's parent folder would have to be, so this store
  // cannot open. The payload must still be built, with an empty brain object and a lesson total of
  // zero.
  TradingBrain unavailable(f.learning_dir() / "blocked" / "x.db");
  const Json none = build_learning_dashboard(unavailable);
  EXPECT_EQ(none["available"], false);
  EXPECT_EQ(none["brain"], Json::object());
  EXPECT_EQ(none["lessons"]["total"], 0);
  const Json empty = build_learning_dashboard(f.brain());
  // A store that opens but holds no trades is also reported as not available. What sets it apart
  // from the blocked store is the brain section, which now carries table_sizes with zero counts.
  EXPECT_EQ(empty["available"], false);
  EXPECT_EQ(event_types(empty), std::vector<std::string>{"performance_snapshot"});
  EXPECT_EQ(empty["recent_events"][0]["detail"], "Overall WR: 0% (0 trades)");
  EXPECT_EQ(empty["scheduler"], Json::object());
  EXPECT_EQ(empty["lessons"], (Json{{"active", Json::array()}, {"pending", Json::array()}, {"total", 0}}));
  EXPECT_EQ(empty["brain"]["table_sizes"]["trade_events"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : empty.items()) keys.push_back(k);
  // The comparison covers order as well as names. The expected order is not alphabetical, so Json
  // has to keep the order in which the sections are inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "brain", "performance", "patterns", "lessons", "scheduler",
                                            "judgments", "recent_events", "generated_at"}));
}

// Only rows that closed come in from the ledger: an opening row has no
// result, and storing it would count it as a losing trade.
TEST(LearningDashboard, BackfillTakesTheLedgersClosedTradesOnly) {
  BrainFixture f;
  const auto ledger = core::TradingMemory::from_environment().trading_ledger();
  std::string lines;
  // Each pass writes an OPEN and a CLOSE row for one ticket, dated 1 to 12 days back. Tickets 500
  // to 507 win 5.0 and 508 to 511 lose 5.0, so 24 ledger rows must become 12 trades with 8 wins.
  for (int i = 0; i < 12; ++i) {
    const std::string ts = base::fmt_iso_utc(base::now() - std::chrono::hours(24 * (i + 1)));
    lines += base::dump_line(Json{{"ts", ts}, {"ticket", 500 + i}, {"side", "BUY"}, {"pnl", 0.0}, {"action", "OPEN"},
                                  {"regime", "TRENDING"}, {"session", "LONDON"}}) + "\n";
    lines += base::dump_line(Json{{"ts", ts}, {"ticket", 500 + i}, {"side", "BUY"}, {"pnl", i < 8 ? 5.0 : -5.0},
                                  {"action", "CLOSE"}, {"regime", "TRENDING"}, {"session", "LONDON"},
                                  {"close_time", ts}}) + "\n";
  }
  base::write_text(ledger, lines);
  const Json payload = build_learning_dashboard(f.brain());
  EXPECT_EQ(payload["available"], true);
  EXPECT_EQ(event_types(payload), (std::vector<std::string>{"trade_backfill", "performance_snapshot"}));
  EXPECT_EQ(payload["recent_events"][0]["detail"], "Recovered 12 closed trades from trading ledger");
  EXPECT_EQ(payload["performance"]["overall"]["n"], 12);
  EXPECT_EQ(payload["performance"]["overall"]["wins"], 8);
  EXPECT_EQ(payload["brain"]["trade_count"], 12);
  // Filled once: the next look finds trades and backfills nothing.
  EXPECT_EQ(event_types(build_learning_dashboard(f.brain())), std::vector<std::string>{"performance_snapshot"});
}

TEST(LearningDashboard, SeededStoreSectionsAndRingProgress) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  // The arguments are trades, wins, regime and session. The four calls add 30 + 10 + 6 + 4 = 50
  // trades, the count that the ring progress below is worked out from.
  seed.add(30, 20, "TRENDING", "LONDON");
  seed.add(10, 1, "RANGING", "ASIA");
  seed.add(6, 6, "RANGING", "");  // wins without a session: no pattern
  seed.add(4, 2, "QUIET", "NEW_YORK");
  learn_lessons(f.brain());
  // Applying one learned lesson puts it in the active list while others stay pending, so both
  // lists have an entry to check.
  apply_lesson(f.brain(), "LOW_WR_RANGING_ASIA");
  std::filesystem::create_directories(ring_state_path().parent_path());
  // With 50 trades, ring 2 is 10 past its mark of 40, half of its 20-trade step, and is next due
  // at 60. Ring 3 is 50 past its mark of 0, half of its 100-trade step.
  base::write_text(ring_state_path(), R"({"last_ring2_trade_count": 40, "last_ring3_trade_count": 0})");
  const Json p = build_learning_dashboard(f.brain());
  EXPECT_EQ(p["available"], true);
  EXPECT_EQ(p["scheduler"]["progress_ring2_pct"], 50.0);
  EXPECT_EQ(p["scheduler"]["next_ring2_at"], 60);
  EXPECT_EQ(p["scheduler"]["progress_ring3_pct"], 50.0);
  const Json& patterns = p["patterns"]["win_patterns"];
  // Three of the four seeded groups form patterns, and the one without a session is left out.
  // Their wins are 20, 2 and 1, so QUIET/NEW_YORK comes second.
  ASSERT_EQ(patterns.size(), 3u);
  EXPECT_EQ(patterns[0], (Json{{"combo", "TRENDING/LONDON"}, {"wins", 20}, {"label", "Best: TRENDING/LONDON (20 wins)"}}));
  EXPECT_EQ(patterns[1]["combo"], "QUIET/NEW_YORK");
  ASSERT_EQ(p["lessons"]["active"].size(), 1u);
  EXPECT_EQ(p["lessons"]["active"][0]["type"], "LOW_WR_RANGING_ASIA");
  EXPECT_FALSE(p["lessons"]["active"][0]["applied_at"].get<std::string>().empty());
  // A pending lesson leaves the applied_at key out altogether and does not carry an empty string,
  // so a reader must test for the key first.
  EXPECT_FALSE(p["lessons"]["pending"][0].contains("applied_at"));
  EXPECT_EQ(p["lessons"]["total"], p["lessons"]["active"].size() + p["lessons"]["pending"].size());
  EXPECT_EQ(p["performance"]["by_regime_session"][0]["regime"], "TRENDING");
  EXPECT_EQ(p["judgments"]["total"], 0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
