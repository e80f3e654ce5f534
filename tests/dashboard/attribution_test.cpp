// Who opened, manages and closed each position; what each instance does;
// the position tier block and its review.
#include "dashboard/status/attribution.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/clock.hpp"
#include "core/process_list.hpp"
#include "dashboard/status/position_tier.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "support/test_support.hpp"
#include "status_folders.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// The environment variable is set before the folders are fixed, and the trade event cache is
// cleared on both sides of a test, so neither files nor cached rows pass from one test to the
// next.
class AttributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files = app.home() / "Common/Files";
    fs::create_directories(files / "pelmora/bridge");
    app.env().set("EA_BRIDGE_FILES_DIR", files.string());
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir().parent_path() / "install");
    reset_trade_event_cache();
  }
  void TearDown() override {
    reset_trade_event_cache();
    test_status::release_status_folders();
  }
  // Writes the ledger anew, one JSON object per line, and clears the cache, since a test may
  // replace a ledger it has already read. An empty list of rows leaves an empty file.
  void ledger(const std::string& name, const std::vector<Json>& rows) {
    std::string text;
    for (const auto& r : rows) text += r.dump() + "\n";
    write_file(folders.logs_dir / name, text);
    reset_trade_event_cache();
  }
  // A lifecycle record that holds: confirmed open, and the trader state
  // still sees the position.
  void lifecycle(Json current) {
    // Stamped with the guarded clock, so the record is fresh at the moment the test reads it.
    current["updated_at"] = base::fmt_iso_utc(base::now());
    current["entry_price"] = 2400.0;
    write_file(folders.data_dir / "position_lifecycle.json", Json{{"current", current}}.dump());
    write_file(folders.data_dir / "bridge/state/agent_state.json", R"({"position_open": true})");
  }
  testing::AppDirFixture app;
  // This instant is 1,800,000,000 in epoch seconds, so a ledger time of 1,799,999,000 lies 1000
  // seconds back, and "today" is 15 January.
  testing::ClockGuard clock;  // 2027-01-15 08:00 UTC
  fs::path files;
  RuntimeFolders folders;
};

// X's ACKED and FILLED rows share intent, action and instance, so they are one opening. The CLOSE
// has the same intent but another action and counts as a second event.
TEST_F(AttributionTest, PerInstanceStatisticsCountEachEventOnce) {
  ledger("instance_ledger.ndjson",
         {Json{{"action", "OPEN"},
               {"status", "ACKED"},
               {"instance_id", "X"},
               {"intent_id", "I"},
               {"ts", "2027-01-15T07:00:00Z"}},
          Json{{"action", "OPEN"},
               {"status", "FILLED"},
               {"instance_id", "X"},
               {"intent_id", "I"},
               {"ts", "2027-01-15T07:01:00Z"}},
          Json{{"action", "CLOSE"},
               {"status", "FILLED"},
               {"instance_id", "X"},
               {"intent_id", "I"},
               {"ts", "2027-01-15T07:30:00Z"}},
          Json{{"action", "OPEN"}, {"status", "FILLED"}, {"instance_id", "Y"}, {"ts", "2027-01-15T07:00:00Z"}},
          Json{{"action", "OPEN"}, {"status", "FILLED"}, {"instance_id", "Y"}, {"ts", "2027-01-15T07:00:00Z"}},
          Json{{"action", "OPEN"},
               {"status", "TIMEOUT"},
               {"instance_id", "Z"},
               {"intent_id", "J"},
               {"ts", "2027-01-14T07:00:00Z"}}});
  const Json stats = _build_instance_execution_stats();
  // Three rows make 2: one opening seen twice, and one close.
  EXPECT_EQ(stats["X"]["today"], 2);
  EXPECT_EQ(stats["X"]["latestAction"], "CLOSE");
  EXPECT_EQ(stats["X"]["latestStatus"], "FILLED");
  EXPECT_EQ(stats["Y"]["today"], 2);  // rows without an identifier are events of their own
  // Z's row is from the day before. The instance keeps its entry, but the count is 0 and the
  // latest fields stay blank rather than showing yesterday's action.
  EXPECT_EQ(stats["Z"],
            (Json{{"today", 0}, {"reject", 0}, {"latestFilledAt", ""}, {"latestAction", ""}, {"latestStatus", ""}}));
}

TEST_F(AttributionTest, TheOwnerOfAnEventIsItsStrongestContributorOfTheSide) {
  // S has the largest score, 0.9 by size, but voted SELL, so for a BUY position the choice is
  // between A with 0.4 and B with 0.6. B's score is spelled signedScore, and both spellings have
  // to be read for B to win.
  const Json two_buys = Json::parse(R"([
    {"strategy_id": "S", "instance_id": "S#1", "side": "SELL", "action": "OPEN", "signed_score": -0.9},
    {"strategy_id": "A", "instance_id": "A#1", "side": "BUY", "action": "OPEN", "signed_score": 0.4},
    {"strategy_id": "B", "instance_id": "B#1", "side": "BUY", "action": "OPEN", "signedScore": 0.6}])");
  // The recorded owner is kept when it voted the position's side, even against a stronger vote: A
  // with 0.4 stays over B with 0.6. When it did not, the score decides, then the weight, then the
  // order of the list. A record without contributors keeps its owner as written.
  struct Case {
    const char* name;
    Json record;
    std::string want;
  } cases[] = {
      {"the recorded owner voted the other side", Json{{"strategy_id", "S"}, {"contributors", two_buys}}, "B"},
      {"equal scores and confidences: the higher weight",
       Json{{"strategy_id", "S"},
            {"contributors", Json::parse(R"([{"strategy_id": "A", "side": "BUY", "signed_score": 0.5, "weight": 1},
                                            {"strategy_id": "B", "side": "BUY", "signed_score": 0.5, "weight": 2}])")}},
       "B"},
      {"all equal: the first listed",
       Json{{"strategy_id", "S"},
            {"contributors", Json::parse(R"([{"strategy_id": "A", "side": "BUY", "signed_score": 0.5},
                                            {"strategy_id": "B", "side": "BUY", "signed_score": 0.5}])")}},
       "A"},
      {"the recorded owner voted the position's side", Json{{"strategy_id", "A"}, {"contributors", two_buys}}, "A"},
      {"no contributors", Json{{"strategy_id", "S"}}, "S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second of the pair is the strategy: "B", not the instance "B#1".
    EXPECT_EQ(_resolve_trade_event_owner(c.record, "BUY").second, c.want);
  }
  // The side may be left out, and an empty record gives two empty strings instead of an error.
  EXPECT_EQ(_resolve_trade_event_owner(Json::object()), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(AttributionTest, PositionsFindTheirOpeningEventsOrTheLifecycle) {
  // The two BUY openings lie 10,000 and 1000 seconds before the clock. The CLOSE row has no time,
  // so its tie to the SELL position rests on ticket 77.
  ledger("trading_ledger.ndjson", {Json{{"action", "OPEN"},
                                        {"status", "FILLED"},
                                        {"side", "BUY"},
                                        {"signal_id", "old"},
                                        {"strategy_id", "trend"},
                                        {"ts", 1'799'990'000}},
                                   Json{{"action", "OPEN"},
                                        {"status", "FILLED"},
                                        {"side", "BUY"},
                                        {"signal_id", "new"},
                                        {"strategy_id", "breakout"},
                                        {"ts", 1'799'999'000}},
                                   Json{{"action", "OPEN"},
                                        {"status", "FILLED"},
                                        {"side", "SELL"},
                                        {"ticket", 77},
                                        {"instance_id", "rev#1"},
                                        {"strategy_id", "reversal"},
                                        {"ts", 1'799'999'500}},
                                   Json{{"action", "CLOSE"},
                                        {"status", "FILLED"},
                                        {"ticket", 77},
                                        {"signal_id", "exit-1"},
                                        {"strategy_id", "reversal"}}});
  // Two BUY positions without identifiers take the newest and the second
  // newest unmatched opening; the SELL finds its own by ticket.
  Json positions = Json::parse(R"([{"side": "BUY"}, {"type": "long"}, {"side": "SELL", "ticket": 77}])");
  // A null ticket stands beside a position with no ticket key at all; both count as having no
  // identifier. The second position says "long" under "type", which is read as BUY.
  positions[0]["ticket"] = nullptr;
  Json out = _enrich_positions_with_attribution(positions);
  ASSERT_EQ(out.size(), 3u);
  // An opening is used up once matched: the first position takes "new", so the second is left with
  // "old" and not the same owner twice.
  EXPECT_EQ(out[0]["entry_signal_id"], "new");
  EXPECT_EQ(out[0]["entry_owner_strategy_id"], "breakout");
  EXPECT_EQ(out[1]["entry_signal_id"], "old");
  EXPECT_EQ(out[2]["entry_owner_instance_id"], "rev#1");
  // Entry and exit are found apart, the entry in the OPEN row and the exit in the CLOSE row of the
  // same ticket.
  EXPECT_EQ(out[2]["exit_signal_id"], "exit-1");
  EXPECT_EQ(out[2]["attribution_status"], "matched");

  // The lifecycle stands in for one position of another ticket when no
  // opening event matched; with two positions it does not.
  ledger("trading_ledger.ndjson", {});
  // The ledger is empty now, so an owner found from here on can come from this record alone.
  lifecycle(Json{{"ticket", 5},
                 {"symbol", "XAUUSD"},
                 {"status", "open"},
                 {"entry_owner_instance_id", "ema#1"},
                 {"entry_owner_strategy_id", "ema_macd"}});
  // Ticket 6 is not the record's 5, but it is the one position and of the same symbol, so the
  // owner is borrowed and the status says so.
  out = _enrich_positions_with_attribution(Json::parse(R"([{"ticket": 6, "symbol": "XAUUSD", "side": "BUY"}])"));
  EXPECT_EQ(out[0]["entry_owner_instance_id"], "ema#1");
  EXPECT_EQ(out[0]["attribution_status"], "lifecycle_fallback");
  out = _enrich_positions_with_attribution(
      Json::parse(R"([{"ticket": 6, "side": "BUY"}, {"ticket": 8, "side": "BUY"}])"));
  // Neither 6 nor 8 is the record's ticket, and with two candidates nothing tells which one it
  // describes, so no owner is given.
  EXPECT_EQ(out[0]["entry_owner_instance_id"], "");
  EXPECT_EQ(out[0]["attribution_status"], "unattributed");
  out = _enrich_positions_with_attribution(
      Json::parse(R"([{"ticket": 5, "side": "BUY"}, {"ticket": 8, "side": "BUY"}])"));
  EXPECT_EQ(out[0]["entry_owner_instance_id"], "ema#1");  // the same ticket: applies, still unattributed
  // The status tells how a ledger match went, so it can read "unattributed" beside an owner that
  // the lifecycle supplied.
  EXPECT_EQ(out[0]["attribution_status"], "unattributed");
}

TEST_F(AttributionTest, EachInstanceGetsAStateSideAndLots) {
  // Five instances for the different sources of a state: a position known by its strategy, a
  // paused sibling, two positions on both sides, an order in flight, and the lifecycle record.
  const Json instances = Json::parse(R"([
    {"instance_id": "ema#1", "strategy_id": "ema_macd", "status": "running"},
    {"instance_id": "ema#2", "strategy_id": "ema_macd", "status": "paused"},
    {"instance_id": "mix#1", "strategy_id": "mix"},
    {"instance_id": "open#1", "strategy_id": "opener"},
    {"instance_id": "life#1", "strategy_id": "lifer"}])");
  write_file(folders.data_dir / "execution_state.json", Json::parse(R"({"signals": {"s1": {"state": "SENT",
    "history": [{"metadata": {"instance_id": "open#1", "action": "OPEN", "side": "BUY", "volume_lots": 0.1}}]}}})")
                                                            .dump());
  // Ticket 900 is not among the positions below, so what life#1 holds can come from this record
  // alone.
  lifecycle(Json{
      {"status", "open"}, {"ticket", 900}, {"volume", 0.2}, {"side", "SELL"}, {"entry_owner_instance_id", "life#1"}});
  // The first position names a strategy but no instance; the other two name theirs.
  const Json positions = Json::parse(R"([
    {"entry_owner_strategy_id": "ema_macd", "side": "BUY", "volume": 0.05, "ticket": 1},
    {"entry_owner_instance_id": "mix#1", "side": "BUY", "volume": 0.1, "ticket": 2},
    {"entry_owner_instance_id": "mix#1", "side": "SELL", "volume": 0.2, "ticket": 3}])");
  Json rt = _build_instance_position_runtime(instances, positions);
  EXPECT_EQ(rt["byInstance"]["ema#1"]["state"], "holding");  // the strategy's one running instance
  EXPECT_EQ(rt["byInstance"]["ema#2"]["state"], "flat");
  EXPECT_EQ(rt["byInstance"]["mix#1"]["currentSide"], "MIXED");
  // In doubles 0.1 + 0.2 is slightly more than 0.3, and this comparison is exact, so the sum has
  // to be rounded before it is returned.
  EXPECT_EQ(rt["byInstance"]["mix#1"]["currentLots"], 0.3);
  // An opening still in flight is not a holding: its lots are pending, while the side is already
  // shown.
  EXPECT_EQ(rt["byInstance"]["open#1"]["state"], "opening");
  EXPECT_EQ(rt["byInstance"]["open#1"]["pendingOpenLots"], 0.1);
  EXPECT_EQ(rt["byInstance"]["open#1"]["currentSide"], "BUY");
  EXPECT_EQ(rt["byInstance"]["life#1"]["state"], "holding");
  EXPECT_EQ(rt["byInstance"]["life#1"]["currentLots"], 0.2);
  // Tickets come out as text, although the lifecycle record holds a number.
  EXPECT_EQ(rt["byInstance"]["life#1"]["tickets"], Json::array({"900"}));
  // The order is part of the check: the instance named by a position, then the lifecycle's, then
  // the one found by its strategy, although ema#1 comes first among the instances.
  EXPECT_EQ(rt["holdingInstanceIds"], Json::array({"mix#1", "life#1", "ema#1"}));

  // The terminal reports no position: the lifecycle no longer stands for one.
  write_file(files / "pelmora/bridge/terminal_status.json", R"({"positions_count": 0})");
  // The lifecycle record still says open and is still fresh; the terminal's count of 0 outweighs
  // it.
  rt = _build_instance_position_runtime(instances, Json::array());
  EXPECT_EQ(rt["byInstance"]["life#1"]["state"], "flat");

  // With two running instances a position known only by its strategy is left out.
  Json both_running = instances;
  // A changed copy, so that ema#1 and ema#2 both run. The same position now fits either one, and
  // crediting one of them would be a guess.
  both_running[1]["status"] = "running";
  rt = _build_instance_position_runtime(both_running, positions);
  EXPECT_EQ(rt["byInstance"]["ema#1"]["state"], "flat");
}

TEST_F(AttributionTest, PositionTierBlockAndReview) {
  // With no state at all the block is still complete, so the page can draw it without checking for
  // missing fields.
  Json empty = _build_position_tier_snapshot(Json::object());
  EXPECT_EQ(empty["tier"], "NORMAL");
  EXPECT_EQ(empty["tierLabel"], "正常仓位");
  EXPECT_EQ(empty["tone"], "success");
  EXPECT_EQ(empty["targetLots"], 0.0);
  EXPECT_EQ(empty["recoveryProgressItems"], Json::array());
  // No recovery conditions are given, so there is nothing left to meet and the progress reads as
  // full.
  EXPECT_EQ(empty["recoveryProgressPercent"], 100.0);
  EXPECT_EQ(empty["sinceAt"], "");
  struct Case {
    const char* tier;
    const char* want_tier;
    const char* label;
    const char* tone;
  } cases[] = {{"defensive", "DEFENSIVE", "防守仓位", "warning"}, {"PAUSED", "PAUSED", "未知仓位", "neutral"}};
  for (const auto& c : cases) {
    // The tier is raised to upper case before the look-up. A word outside the known tiers keeps
    // its text but gets the unknown label and a neutral tone, not those of NORMAL.
    const Json block = _build_position_tier_snapshot(Json{{"position_tier", c.tier}});
    EXPECT_EQ(block["tier"], c.want_tier);
    EXPECT_EQ(block["tierLabel"], c.label);
    EXPECT_EQ(block["tone"], c.tone);
  }
  // One condition half met, one exceeded and one failed. market_stable is the number 0 rather than
  // a boolean and still reads as not met.
  const Json block = _build_position_tier_snapshot(Json{{"tier_since_ts", 1'700'000'000},
                                                        {"tier_recovery_progress",
                                                         {{"non_loss_streak", 1},
                                                          {"target_non_loss_streak", 2},
                                                          {"strategy_samples", 5},
                                                          {"target_strategy_samples", 0.5},
                                                          {"market_stable", 0}}}});
  const Json items = block["recoveryProgressItems"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["display"], "1/2笔");
  EXPECT_EQ(items[0]["ratio"], 0.5);
  EXPECT_EQ(items[1]["display"], "5/1笔");  // a target below 1 counts as 1
  EXPECT_EQ(items[1]["done"], true);
  EXPECT_EQ(items[2]["display"], "未满足");
  // The mean of 0.5, 1 and 0 is 0.5. The second share must be capped at 1: counted as 5 out of 1
  // it would push the mean to about 1.83 and hide the failed condition.
  EXPECT_EQ(block["recoveryProgressPercent"], 50.0);
  EXPECT_EQ(block["sinceAt"], "2023-11-14T22:13:20+00:00");

  std::vector<Json> rows;
  // d0 to d11 are one second apart, so d11 is the newest of the openings that carry a tier.
  for (int i = 0; i < 12; ++i)
    rows.push_back(Json{{"action", "OPEN"},
                        {"status", "FILLED"},
                        {"position_tier", "defensive"},
                        {"decision_id", "d" + std::to_string(i)},
                        {"ts", 1'799'000'000 + i}});
  // This close and the opening without a tier after it are newer than d11, so they would head the
  // review if they were not left out.
  rows.push_back(Json{{"action", "CLOSE"}, {"status", "FILLED"}, {"position_tier", "NORMAL"}, {"ts", 1'799'100'000}});
  rows.push_back(Json{{"action", "OPEN"}, {"status", "FILLED"}, {"ts", 1'799'100'001}});
  ledger("instance_ledger.ndjson", rows);
  const Json review = _build_position_tier_review();
  // Of 14 rows 12 qualify, and the newest 8 are kept: d11 down to d4.
  EXPECT_EQ(review["count"], 8);
  EXPECT_EQ(review["rows"][0]["decisionId"], "d11");
  EXPECT_EQ(review["rows"][7]["decisionId"], "d4");
  EXPECT_EQ(review["rows"][0]["tier"], "DEFENSIVE");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
