// The strategy intelligence hub and edge sizing through its trackers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "risk/edge_sizer.hpp"
#include "risk/intelligence_hub.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Sets just the three fields given here; the rest of the health record keeps its defaults.
InstanceHealth hub_health(double score, std::string action = "normal", double fitness = 0.5) {
  InstanceHealth h;
  h.score = score;
  h.suggested_action = std::move(action);
  h.current_regime_fitness = fitness;
  return h;
}

// The side is passed on unchanged, so a test can send "buy" and see how its case is handled.
Json hub_signal(const std::string& id, const std::string& side, const std::string& action = "OPEN") {
  return Json{{"_instance_id", id}, {"side", side}, {"action", action}};
}

// Writes one JSON object per line and replaces the whole ledger, so a test that wants to add a row
// must pass the old rows again.
void write_ledger(const fs::path& root, const std::vector<Json>& rows) {
  std::string text;
  for (const auto& r : rows) text += r.dump() + "\n";
  write_file(root / "logs" / "trading_ledger.ndjson", text);
}

TEST(IntelligenceHub, RiskBudgetsFollowSquaredScores) {
  // The squares are 6400 and 1600, so the shares are 0.8 and 0.2. Of a budget of 0.5 that would be
  // 0.4 and 0.1, but one instance gets at most 0.2, and what is cut from a is not handed on to b.
  HealthMap h = {{"a", hub_health(80)}, {"b", hub_health(40)}};
  auto small = allocate_risk_budget(h, 0.2);
  EXPECT_EQ(small["a"], 0.16);
  EXPECT_EQ(small["b"], 0.04);
  auto large = allocate_risk_budget(h, 0.5);
  EXPECT_EQ(large["a"], 0.2);
  EXPECT_EQ(large["b"], 0.1);
  auto zero = allocate_risk_budget({{"a", hub_health(0)}, {"b", hub_health(1)}}, 0.2);
  EXPECT_EQ(zero["a"], 0.1);  // score 0 weighs as 1
  EXPECT_EQ(zero["b"], 0.1);
  EXPECT_TRUE(allocate_risk_budget({}, 0.2).empty());
}

TEST(IntelligenceHub, VotingWeights) {
  // A shadowed instance has no vote, and the other takes the full weight. When both are shadowed,
  // they share equally, so the weights still add up to 1.
  auto one = compute_voting_weights({{"a", hub_health(70, "shadow_only")}, {"b", hub_health(60)}});
  EXPECT_EQ(one["a"], 0.0);
  EXPECT_EQ(one["b"], 1.0);
  auto none = compute_voting_weights({{"a", hub_health(70, "shadow_only")}, {"b", hub_health(60, "shadow_only")}});
  EXPECT_EQ(none["a"], 0.5);
  EXPECT_EQ(none["b"], 0.5);
  // Votes follow the plain score, 60 of 80, and not its square as the budgets do, which would give
  // 0.9.
  auto prop = compute_voting_weights({{"a", hub_health(60)}, {"b", hub_health(20)}});
  EXPECT_EQ(prop["a"], 0.75);
  EXPECT_EQ(prop["b"], 0.25);
}

TEST(IntelligenceHub, ConsensusCases) {
  HealthMap h = {{"a", hub_health(80)}, {"b", hub_health(40)}};
  // Only the OPEN signal counts; the HOLD from b is left out, so no divergence arises.
  ConsensusResult single = evaluate_cross_strategy_correlation({hub_signal("a", "buy"), hub_signal("b", "SELL", "HOLD")}, h);
  EXPECT_EQ(single.consensus, "SINGLE_SIGNAL");
  EXPECT_EQ(single.aligned_instances, std::vector<std::string>{"a"});
  EXPECT_EQ(single.net_bias, "buy");  // the single signal's side as it stands
  EXPECT_EQ(evaluate_cross_strategy_correlation({}, h).net_bias, "NONE");

  // Three and four aligned signals get the same adjustments: the volume factor does not grow with
  // the fourth.
  for (int n : {3, 4}) {
    SCOPED_TRACE(n);
    std::vector<Json> buys;
    for (int i = 0; i < n; ++i) buys.push_back(hub_signal("i" + std::to_string(i), "BUY"));
    ConsensusResult r = evaluate_cross_strategy_correlation(buys, h);
    EXPECT_EQ(r.consensus, "ALIGNED_BUY");
    EXPECT_EQ(r.net_bias, "BUY");
    EXPECT_DOUBLE_EQ(r.volume_adjustment, 1.15);
    EXPECT_EQ(r.cooldown_adjustment_sec, -30);
  }

  // BUY wins with a score of 80 against 40. The winner stands in both lists, since the divergent
  // list names both sides and the aligned list just the winning one.
  ConsensusResult div = evaluate_cross_strategy_correlation({hub_signal("a", "BUY"), hub_signal("b", "SELL")}, h);
  EXPECT_EQ(div.consensus, "DIVERGENT");
  EXPECT_EQ(div.net_bias, "BUY");
  EXPECT_EQ(div.aligned_instances, std::vector<std::string>{"a"});
  EXPECT_EQ(div.divergent_instances, (std::vector<std::string>{"a", "b"}));
  EXPECT_DOUBLE_EQ(div.confidence_adjustment, 0.8);
  EXPECT_DOUBLE_EQ(div.volume_adjustment, 0.7);
  EXPECT_EQ(div.cooldown_adjustment_sec, 60);
  EXPECT_EQ(div.to_json()["cooldown_adjustment_sec"], 60);

  // Neither x nor y is in the health map, so each counts with the default of 50, and an equal
  // weight goes to SELL.
  ConsensusResult tie = evaluate_cross_strategy_correlation({hub_signal("x", "BUY"), hub_signal("y", "SELL")}, h);
  EXPECT_EQ(tie.net_bias, "SELL");  // both count 50
}

TEST(IntelligenceHub, LedgerCloseRowsFeedTheTrackers) {
  testing::ClockGuard clock;
  testing::TempDir root;
  std::vector<Json> rows;
  // These rows name their fields regime, session and confidence. The checks below pin what the
  // tracker makes of them: the fitness lands under UNKNOWN and the entry confidence is 0.5, not
  // 0.9.
  for (int i = 0; i < 3; ++i)
    rows.push_back(Json{{"action", "CLOSE"}, {"strategy_id", "ema_macd"}, {"pnl", -2.0}, {"regime", "TRENDING"},
                        {"session", "LONDON"}, {"confidence", 0.9}});
  rows.push_back(Json{{"action", "OPEN"}, {"strategy_id", "ema_macd"}, {"pnl", 0}});
  write_ledger(root.path(), rows);
  StrategyIntelligenceHub hub;
  // The id is trimmed, so the tracker is found as "ema#1". An entry without an instance id is
  // passed over and creates no tracker.
  HealthMap h = hub.refresh_all(root.path(), {Json{{"instance_id", " ema#1 "}, {"strategy_id", "ema_macd"}},
                                              Json{{"strategy_id", "orphan"}}});
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h["ema#1"].total_trades, 3);
  auto& tracker = hub.get_or_create_tracker("ema#1", "other");
  EXPECT_EQ(tracker.strategy_id(), "ema_macd");  // the first strategy id stays
  EXPECT_EQ(tracker.regime_fitness().count("UNKNOWN"), 1u);
  EXPECT_EQ(tracker.session_fitness().count("UNKNOWN"), 1u);
  EXPECT_EQ(tracker.loss_diagnoses().back().entry_confidence, 0.5);
  EXPECT_EQ(hub.tracker_count(), 1u);
  // An instance that is not a JSON object is refused with an exception, unlike the object without
  // an id above, which is skipped.
  EXPECT_THROW(hub.refresh_all(root.path(), {Json("ema#1")}), std::invalid_argument);
}

// The ledger file exists here, but its one row is an OPEN. What decides is whether it yields
// closes, not whether it is there. The string in the mirror's list is dropped.
TEST(IntelligenceHub, ALedgerWithoutClosesPassesToTheMirror) {
  testing::TempDir root;
  write_ledger(root.path(), {Json{{"action", "OPEN"}, {"strategy_id", "ema_macd"}}});
  write_file(root / "data/bridge/state/agent_state.json",
             Json{{"recent_closures", Json::array({Json{{"strategy_id", "ema_macd"}, {"pnl", 3},
                                                        {"selection_regime", "RANGING"}, {"entry_confidence", 0.8}},
                                                   "not a row"})}}
                 .dump());
  auto closures = load_hub_closures(root.path());
  ASSERT_EQ(closures.size(), 1u);
  EXPECT_EQ(closures[0]["selection_regime"], "RANGING");

  // A parent ledger with closes wins over the mirror.
  testing::TempDir parent;
  // The root itself is empty; the ledger lies one directory above it and is found there.
  fs::create_directories(parent / "root");
  write_ledger(parent.path(), {Json{{"action", "CLOSE"}, {"strategy_id", "a"}, {"pnl", 1}}});
  EXPECT_EQ(load_hub_closures(parent / "root").size(), 1u);
  // A root that does not exist gives an empty list and no exception, even though the directory
  // above it holds a mirror with a usable row.
  EXPECT_TRUE(load_hub_closures(root / "missing").empty());
}

TEST(IntelligenceHub, OnlyTheLedgerTailIsRead) {
  testing::TempDir root;
  std::vector<Json> rows;
  rows.push_back(Json{{"action", "CLOSE"}, {"strategy_id", "old"}, {"pnl", 1}});
  // The 200 OPEN rows push the close out of the tail. The limit applies before the rows are
  // filtered by action, so a busy ledger can hide older closes.
  for (int i = 0; i < 200; ++i) rows.push_back(Json{{"action", "OPEN"}, {"strategy_id", "a"}});
  write_ledger(root.path(), rows);
  EXPECT_TRUE(load_hub_closures(root.path()).empty());
}

TEST(IntelligenceHub, ConcurrentRefreshesLeaveConsistentTrackers) {
  testing::TempDir root;
  std::vector<Json> rows;
  for (int i = 0; i < 50; ++i)
    rows.push_back(Json{{"action", "CLOSE"}, {"strategy_id", "s" + std::to_string(i % 3)}, {"pnl", i % 2 ? 1 : -1}});
  write_ledger(root.path(), rows);
  StrategyIntelligenceHub hub;
  std::vector<Json> instances;
  for (int i = 0; i < 3; ++i)
    instances.push_back(Json{{"instance_id", "s" + std::to_string(i) + "#1"}, {"strategy_id", "s" + std::to_string(i)}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The four threads share one hub and one ledger, and capture them by reference, so they must
      // be joined before this scope ends. An exception leaving a thread would end the whole test
      // program.
      for (int k = 0; k < 10; ++k) hub.refresh_all(root.path(), instances);
    });
  for (auto& th : threads) th.join();
  // Rows 0..49 go round s0, s1, s2: 17, 17 and 16 closes.
  std::map<std::string, long long> counts;
  // After 40 refreshes each count is still that of one pass, because a refresh replaces a
  // tracker's rows and does not add to them.
  for (const auto& view : hub.edge_tracker_views()) counts[view.strategy_id] = view.trade_count;
  EXPECT_EQ(counts, (std::map<std::string, long long>{{"s0", 17}, {"s1", 17}, {"s2", 16}}));
}

TEST(IntelligenceHub, EdgeSizingAsksTheHubsTrackerFirst) {
  testing::AppDirFixture fx;
  testing::ClockGuard clock;
  testing::TempDir root;
  std::vector<Json> rows;
  // Rows 0 to 8 win, 9 of 12 or 0.75. The two WEAK_TREND rows are both wins, so a rate taken from
  // the regime alone would be 1.0 and the check below would tell the two apart.
  for (int i = 0; i < 12; ++i)
    rows.push_back(Json{{"strategy_id", "ema_macd"}, {"pnl", i < 9 ? 5.0 : -5.0},
                        {"selection_regime", i < 2 ? "WEAK_TREND" : "TRENDING"}});
  write_file(root / "data/bridge/state/agent_state.json", Json{{"recent_closures", rows}}.dump());
  StrategyIntelligenceHub hub;
  hub.refresh_all(root.path(), {Json{{"instance_id", "ema#1"}, {"strategy_id", "ema_macd"}}});
  // The source outlives this test unless it is put back, and it holds the local hub by reference.
  // The restore at the end must therefore be reached: an ASSERT placed in between could return
  // early and leave a dangling reference behind.
  auto prev = set_edge_tracker_source([&hub] { return hub.edge_tracker_views(); });
  EdgeWinRate wr = strategy_regime_win_rate("ema_macd", "weak_trend");
  EXPECT_EQ(wr.samples, 12);  // 2 trades in the regime: the overall figures
  EXPECT_DOUBLE_EQ(wr.win_rate, 0.75);
  EXPECT_EQ(get_strategy_regime_lot("ema_macd", "WEAK_TREND"), 0.02);  // positive: 12 samples at 0.75
  set_edge_tracker_source(prev);
}


// Repeated reads of a settled ledger serve the rows kept from the first; any
// change of the ledger (an append, a rewrite to another time) is read again.
TEST(IntelligenceHub, AChangedLedgerIsReadAgain) {
  testing::TempDir root;
  const fs::path ledger = root / "logs" / "trading_ledger.ndjson";
  // Sets the write time back, so that the file looks settled and its time does not depend on how
  // fast the test runs.
  auto settle = [&](int seconds_ago) {
    fs::last_write_time(ledger, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  };
  write_ledger(root.path(), {Json{{"action", "CLOSE"}, {"strategy_id", "a"}, {"pnl", 1}}});
  settle(10);
  EXPECT_EQ(load_hub_closures(root.path()).size(), 1u);
  // The second read must give the same rows as the first. The count alone does not show whether
  // they came from the file or from memory.
  EXPECT_EQ(load_hub_closures(root.path()).size(), 1u);

  write_ledger(root.path(), {Json{{"action", "CLOSE"}, {"strategy_id", "a"}, {"pnl", 1}},
                             Json{{"action", "CLOSE"}, {"strategy_id", "b"}, {"pnl", 2}}});
  settle(10);
  EXPECT_EQ(load_hub_closures(root.path()).size(), 2u);

  // The same size, another time: read again.
  write_ledger(root.path(), {Json{{"action", "CLOSE"}, {"strategy_id", "c"}, {"pnl", 1}},
                             Json{{"action", "OPEN"}, {"strategy_id", "b"}, {"pnl", 2}}});
  settle(20);
  auto rows = load_hub_closures(root.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["strategy_id"], "c");

  // Rows kept from earlier reads must not outlive the file they came from.
  fs::remove(ledger);
  EXPECT_TRUE(load_hub_closures(root.path()).empty());
}

// Refreshes over the same kept rows leave the trackers as one refresh does;
// rows that changed, and a tracker its holder fed other rows, are taken in
// again.
TEST(IntelligenceHub, TrackersFollowTheRowsTheyAreGiven) {
  testing::TempDir root;
  const fs::path ledger = root / "logs" / "trading_ledger.ndjson";
  auto write_settled = [&](const std::vector<Json>& rows, int seconds_ago) {
    write_ledger(root.path(), rows);
    fs::last_write_time(ledger, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  };
  // The map is keyed by strategy id, so it works only while each strategy has a single instance; a
  // second would overwrite the first one's count.
  auto counts = [](StrategyIntelligenceHub& hub) {
    std::map<std::string, long long> out;
    for (const auto& view : hub.edge_tracker_views()) out[view.strategy_id] = view.trade_count;
    return out;
  };
  const std::vector<Json> instances = {Json{{"instance_id", "a#1"}, {"strategy_id", "a"}},
                                       Json{{"instance_id", "b#1"}, {"strategy_id", "b"}}};
  const Json close_a{{"action", "CLOSE"}, {"strategy_id", "a"}, {"pnl", -1}};
  const Json close_b{{"action", "CLOSE"}, {"strategy_id", "b"}, {"pnl", 2}};
  write_settled({close_a, close_a, close_b}, 10);

  StrategyIntelligenceHub hub;
  hub.refresh_all(root.path(), instances);
  const auto once = counts(hub);
  EXPECT_EQ(once, (std::map<std::string, long long>{{"a", 2}, {"b", 1}}));
  // If refreshes added rows, a would grow from 2 to 8 here.
  for (int i = 0; i < 3; ++i) hub.refresh_all(root.path(), instances);
  EXPECT_EQ(counts(hub), once);

  // The new time is 10 seconds older than the last one, so a check for newer files alone would
  // miss it.
  write_settled({close_a, close_b, close_b, close_b}, 20);
  hub.refresh_all(root.path(), instances);
  EXPECT_EQ(counts(hub), (std::map<std::string, long long>{{"a", 1}, {"b", 3}}));

  // A tracker handed out may be fed by its holder: the next refresh feeds it
  // the ledger's rows again, and every one after.
  InstancePerformanceTracker& held = hub.get_or_create_tracker("a#1", "a");
  // The tracker is handed out once, before the loop. A hub that fed it again only on the first
  // refresh after that would pass round one and fail round two, where a would stay at 5 instead of
  // going back to 1.
  for (int round = 0; round < 2; ++round) {
    held.ingest_recent_closures({close_a, close_a, close_a, close_a, close_a});
    EXPECT_EQ(counts(hub)["a"], 5);
    hub.refresh_all(root.path(), instances);
    EXPECT_EQ(counts(hub), (std::map<std::string, long long>{{"a", 1}, {"b", 3}}));
  }
}

// Without ledger closes the mirror's rows are read; a rewritten mirror is seen.
TEST(IntelligenceHub, AChangedMirrorIsReadAgain) {
  testing::TempDir root;
  // Unlike the ledger above, the mirror's write time is not set back, so the rewrite must be
  // noticed although it follows the last read at once.
  auto mirror = [&](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(Json{{"strategy_id", "s" + std::to_string(i)}, {"pnl", i}});
    write_file(root / "data/bridge/state/agent_state.json", Json{{"recent_closures", list}}.dump());
  };
  mirror(1);
  EXPECT_EQ(load_hub_closures(root.path()).size(), 1u);
  EXPECT_EQ(load_hub_closures(root.path()).size(), 1u);
  mirror(3);
  auto rows = load_hub_closures(root.path());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["strategy_id"], "s2");
  // With neither ledger nor mirror left, the result is empty, and the three rows read before are
  // not served again.
  fs::remove(root / "data/bridge/state/agent_state.json");
  EXPECT_TRUE(load_hub_closures(root.path()).empty());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
