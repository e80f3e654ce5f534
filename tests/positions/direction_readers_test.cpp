// The position book's direction readers, its direction writer and the
// retired entry points.
#include <gtest/gtest.h>

#include <chrono>

#include "base/file_io.hpp"

#include "core/trading_memory.hpp"
#include "market/agent_decision_contract.hpp"
#include "positions/direction_readers.hpp"
#include "positions/positions_fixture.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing_world::PositionsTest;

// Puts a fake bar feed behind the trend reader: it serves the bars held here, notes what was asked
// for, and can be made to fail. The direction files are written by the helpers, so each test
// decides which sources exist.
class DirectionReaders : public PositionsTest {
 protected:
  // The base class sets up first. The trend cache is then emptied, because a verdict kept from an
  // earlier test could otherwise answer without touching the fake feed.
  void SetUp() override {
    PositionsTest::SetUp();
    reset_trend_bias_cache();
    prev_reader = set_trend_bar_reader([this](int count, const std::string& tf) {
      // Noted before the failure check, so a read that throws is still counted.
      reads.push_back(tf + ":" + std::to_string(count));
      if (feed_down) throw std::runtime_error("bar feed unreachable");
      return tf == "M15" ? m15 : series;
    });
  }
  // The installed reader captures this fixture, so the previous one must be back before the
  // fixture is destroyed. Emptying the cache keeps a verdict made from fake bars out of later
  // tests.
  void TearDown() override {
    set_trend_bar_reader(prev_reader);
    reset_trend_bias_cache();
    PositionsTest::TearDown();
  }
  // Replaces the whole file, so an entry written earlier by the same test is gone, not merged.
  void board(const fs::path& file, const Json& commander) {
    pelmora::testing::write_file(file, Json{{"Macro_Commander", commander}}.dump());
  }
  // The timestamp lies 60 seconds behind the test clock, which is where an expected macro_age_sec
  // of 60.0 comes from.
  void contract_macro(const char* direction) {
    pelmora::testing::write_file(
        data() / "agent_decision_contract.json",
        Json{{"macro", {{"direction", direction}, {"updated_ts", base::now_epoch() - 60}, {"degraded", false}}}}.dump());
  }
  // `count` bars rising by `step` per bar.
  static Json rising(int count, double step = 0.5) {
    Json bars = Json::array();
    for (int i = 0; i < count; ++i) {
      // With the default step the bars run from 2000.0 to 2109.5 for 220 bars. The step of 0.5 is
      // larger than the two 0.2 wicks together, so each bar's low sits above the previous bar's
      // high.
      const double c = 2000.0 + step * i;
      bars.push_back(Json{{"time", i}, {"open", c}, {"high", c + 0.2}, {"low", c - 0.2}, {"close", c}});
    }
    return bars;
  }

  // Serves M5 and H1 requests. M15 has its own list so that one timeframe can be cut short while
  // the others stay complete.
  Json series = rising(220);
  Json m15 = rising(220);
  bool feed_down = false;
  std::vector<std::string> reads;
  TrendBarReader prev_reader;
};

// The three blackboard files are tried in the order first, second, third, and the contract comes
// after them. A NEUTRAL bias on the blackboard is a final answer, unlike a NEUTRAL in the
// contract.
TEST_F(DirectionReaders, BlackboardEntryWinsInFileOrder) {
  contract_macro("LONG");
  const fs::path first = data() / "bridge/state/blackboard_state.json";
  const fs::path second = app.app_dir() / "blackboard_state.json";
  const fs::path third = logs() / "blackboard_state.json";

  board(first, Json{{"bias", "neutral"}, {"confidence", 0.6}, {"trigger_reason", "cpi"}});
  auto [dir, meta] = get_agent_direction();
  EXPECT_EQ(dir, "NEUTRAL");  // the contract's LONG is not consulted
  EXPECT_EQ(meta["source"], "blackboard");
  EXPECT_EQ(meta["engine"], "macro_commander");
  EXPECT_EQ(meta["reason"], "cpi");
  EXPECT_EQ(meta["macro_age_sec"], 99999.0);  // the commander writes no time
  EXPECT_EQ(meta["degraded"], false);

  // An entry without a bias does not stop the search, so the second file now answers. Its ts is 30
  // seconds old, hence the age of 30.0 below.
  board(first, Json{{"confidence", 0.6}});
  board(second, Json{{"bias", "SHORT"}, {"ts", base::now_epoch() - 30}, {"degraded", true}});
  std::tie(dir, meta) = get_agent_direction();
  EXPECT_EQ(dir, "SHORT");
  EXPECT_EQ(meta["macro_age_sec"], 30.0);
  EXPECT_EQ(meta["degraded"], true);

  // A damaged first file abandons the blackboard even though a later one has a bias.
  pelmora::testing::write_file(first, "{damaged");
  // The second file still holds its SHORT from above, so reading on past the damaged file would
  // give SHORT from either later file. LONG can come from the contract alone.
  board(third, Json{{"bias", "SHORT"}});
  std::tie(dir, meta) = get_agent_direction();
  EXPECT_EQ(dir, "LONG");
  EXPECT_EQ(meta["source"], "contract");
  EXPECT_EQ(meta["engine"], "macro_contract");
  EXPECT_EQ(meta["macro_age_sec"], 60.0);
}

// A neutral contract counts as having no view, so the search goes on to the stored
// agent_direction. The allowed side is derived from the direction: LONG gives BUY.
TEST_F(DirectionReaders, ContractNeutralFallsThroughToTheStore) {
  contract_macro("NEUTRAL");
  pelmora::testing::write_file(
      data() / "bridge/state/agent_state.json",
      Json{{"agent_direction", {{"direction", "LONG"}, {"phase", "FRESH"}, {"confidence", 0.7}}}}.dump());
  auto [dir, meta] = get_agent_direction();
  EXPECT_EQ(dir, "LONG");
  EXPECT_EQ(meta["engine"], "macro_llm_direction");
  EXPECT_EQ(meta["allowed_side"], "BUY");

  pelmora::testing::write_file(data() / "bridge/state/agent_state.json", "{}");
  std::tie(dir, meta) = get_agent_direction();
  EXPECT_EQ(dir, "NEUTRAL");
  // With nothing left to read, the age is 999999.0. This differs from the 99999.0 reported for a
  // blackboard entry that has a bias but no time.
  EXPECT_EQ(meta["macro_age_sec"], 999999.0);
}

// The reader keeps what it read: files that have not changed since are not
// read again; a changed one is.
TEST_F(DirectionReaders, UnchangedFilesAreNotReadAgain) {
  // Each source ahead of the mirror is present but gives no direction, so a lookup has to pass
  // through all of them to reach LONG.
  contract_macro("NEUTRAL");
  const fs::path runtime_board = app.app_dir() / "blackboard_state.json";
  board(data() / "bridge/state/blackboard_state.json", Json{{"confidence", 0.6}});
  board(runtime_board, Json{{"status", "IDLE"}});
  const fs::path mirror_file = data() / "bridge/state/agent_state.json";
  pelmora::testing::write_file(mirror_file, Json{{"agent_direction", {{"direction", "LONG"}}}}.dump());
  // Settled files: modified long enough ago that an unchanged identity means unchanged bytes.
  for (const fs::path& file : {data() / "agent_decision_contract.json", data() / "bridge/state/blackboard_state.json",
                               runtime_board, mirror_file})
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));

  EXPECT_EQ(get_agent_direction().first, "LONG");
  // Taken after the first lookup, which fills the cache. The second lookup must leave the counter
  // where it is. This local hides the fixture's list of bar requests.
  const std::uint64_t reads = base::file_read_count();
  EXPECT_EQ(get_agent_direction().first, "LONG");
  EXPECT_EQ(base::file_read_count(), reads);

  // The rewrite moves the modification time forward from its value an hour back and changes the
  // size, so the cached content no longer matches. The blackboard then wins over the mirror's
  // LONG.
  board(runtime_board, Json{{"bias", "SHORT"}});
  EXPECT_EQ(get_agent_direction().first, "SHORT");
}

TEST_F(DirectionReaders, SavingMirrorsEverywhereAndAnEmptyDirectionIsNeutral) {
  // Starts the counter at 4 so that the save can be seen to add one to it, giving 5, and not to
  // reset it.
  _runtime_blackboard_update("Macro_Commander", "daily_calls", 4);
  BookDirectionDecision d;
  d.direction = "";
  d.reason = "no view";
  d.confidence = 0.6;
  d.indicators = Json{{"dxy", -0.4}};
  Json record = save_agent_direction(d);
  EXPECT_EQ(record["direction"], "NEUTRAL");
  EXPECT_NE(daemon_log().find("Agent direction SAVED: NEUTRAL (no view)"), std::string::npos);

  Json ns = *_get_runtime_blackboard()->get("Macro_Commander");
  EXPECT_EQ(ns["bias"], "NEUTRAL");
  EXPECT_EQ(ns["status"], "DONE");
  EXPECT_EQ(ns["daily_calls"], 5);

  // No filters are passed, so a size of 1 also shows that one save makes one row.
  auto decisions = core::TradingMemory::from_environment().query_agent_decisions(std::nullopt, std::nullopt);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0]["direction"], "NEUTRAL");
  EXPECT_EQ(decisions[0]["indicators"], (Json{{"dxy", -0.4}}));

  Json entry = mirror()["agent_direction"];
  EXPECT_EQ(entry["direction"], "NEUTRAL");
  EXPECT_EQ(entry["probability"], 0.6);
  EXPECT_EQ(entry["phase"], "FRESH");
  // The entry is valid for 2700 seconds, or 45 minutes. Exact equality works because the test
  // clock does not move between the save and this check.
  EXPECT_EQ(entry["valid_until"], base::now_epoch() + 2700);
  EXPECT_EQ(entry["source"], "macro_llm_direction");
  // The direction reads back as saved.
  EXPECT_EQ(get_agent_direction().first, "NEUTRAL");
  EXPECT_EQ(_get_runtime_blackboard()->get("Macro_Commander")->value("bias", ""), "NEUTRAL");

  // Lower-case input is normalised to upper case before it is stored.
  d.direction = "short";
  save_agent_direction(d);
  EXPECT_EQ(mirror()["agent_direction"]["direction"], "SHORT");
  // A mirror that holds no map is left alone, with its log line.
  pelmora::testing::write_file(data() / "bridge/state/agent_state.json", "[]");
  // The failure to update the mirror is logged and not thrown, and the array in the file is
  // neither replaced nor extended.
  save_agent_direction(d);
  EXPECT_EQ(pelmora::testing::read_file(data() / "bridge/state/agent_state.json"), "[]");
  EXPECT_NE(daemon_log().find("sync agent_state agent_direction failed: "), std::string::npos);
}

TEST_F(DirectionReaders, TrendVerdictEdges) {
  // The probabilities agree with 0.5 + 0.5 * tanh(1.3 * |raw|), capped at 0.98: a raw of 0.5 gives
  // 0.5 + 0.5 * 0.5717 = 0.7858. The sign picks the side and ADX has no effect on the probability,
  // as 0.5 at 40 and -0.5 at 19 show. A raw of 0.18 already counts as a direction.
  struct Case {
    double raw, adx;
    const char* direction;
    double probability;
    const char* phase;
  } cases[] = {
      {0.18, 30, "LONG", 0.6149, "LATE"},   {-0.18, 30, "SHORT", 0.6149, "LATE"}, {0.3, 30, "LONG", 0.6857, "EARLY"},
      {2.0, 30, "LONG", 0.98, "EARLY"},     {0.5, 40, "LONG", 0.7858, "MIDDLE"},  {-0.5, 19, "SHORT", 0.7858, "LATE"},
      {0.1, 50, "NEUTRAL", 0.5646, "LATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.raw) + "@" + std::to_string(c.adx));
    TrendVerdict v = trend_bias_verdict(c.raw, c.adx);
    EXPECT_EQ(v.direction, c.direction);
    // The table is rounded to four decimals, so the tolerance is half a unit of the last one.
    EXPECT_NEAR(v.probability, c.probability, 5e-5);
    EXPECT_EQ(v.phase, c.phase);
  }
}

// One evaluation asks for 220 bars of M5, M15 and H1, in that order, so the size of the list grows
// by three per real evaluation.
TEST_F(DirectionReaders, TrendBiasReadsOncePer20Seconds) {
  auto [dir, rec] = get_technical_trend_bias();
  EXPECT_EQ(reads, (std::vector<std::string>{"M5:220", "M15:220", "H1:220"}));
  EXPECT_EQ(dir, "LONG");
  EXPECT_EQ(rec["engine"], "direction_v2");
  EXPECT_EQ(rec["structure_event"], "BOS_UP");
  EXPECT_EQ(rec["components"]["m5"]["trend"], 1.0);
  EXPECT_EQ(rec["updated"], base::fmt_local_iso(base::now()) + "Z");
  clock.clock().advance(19);
  EXPECT_EQ(get_technical_trend_bias(), std::pair(dir, rec));
  EXPECT_EQ(reads.size(), 3u);
  // Passing true skips the cache although the record is just 19 seconds old.
  get_technical_trend_bias(true);
  EXPECT_EQ(reads.size(), 6u);
  // At 20 seconds after the forced evaluation the record has expired, whereas at 19 seconds it was
  // still served.
  clock.clock().advance(20);
  get_technical_trend_bias();
  EXPECT_EQ(reads.size(), 9u);
}

TEST_F(DirectionReaders, TrendBiasDegradesWithoutBars) {
  // One short timeframe is enough to give up the whole verdict, even though M5 and H1 still have
  // 220 bars.
  m15 = rising(79);
  auto [dir, rec] = get_technical_trend_bias();
  EXPECT_EQ(dir, "NEUTRAL");
  EXPECT_EQ(rec, (Json{{"engine", "direction_v2"}, {"direction", "NEUTRAL"}, {"reason", "insufficient_bars"},
                       {"probability", 0.5}}));
  feed_down = true;
  // Forced, so a record cached by the call above cannot answer. The exception from the feed ends
  // up as a reason in the record and does not reach the caller.
  EXPECT_EQ(get_technical_trend_bias(true).second["reason"], "read_bars_unavailable");
  // A short component is empty and scores 0.
  auto [component, score] = trend_bias_component(std::vector<double>(59, 1.0));
  EXPECT_EQ(component, Json::object());
  EXPECT_EQ(score, 0.0);
}

// The old calls still answer, so existing callers keep running, but they act on nothing beyond a
// warning in the log. The override name passed here does not show up in the status:
// strategy_version stays null.
TEST_F(DirectionReaders, RetiredEntryPoints) {
  EXPECT_EQ(reset_signal_generator(), "retired");
  EXPECT_EQ(reset_signal_generator(), "retired");
  set_strategy_override("ema_macd");
  EXPECT_NE(daemon_log().find("[WARN] [DEPRECATED] set_strategy_override called"), std::string::npos);
  EXPECT_NE(daemon_log().find("[WARN] [DEPRECATED] reset_signal_generator called"), std::string::npos);
  Json status = get_signal_generator_status();
  EXPECT_EQ(status["status"], "retired");
  EXPECT_EQ(status["reason"], "pipeline_manages_all_signal_generation");
  EXPECT_TRUE(status["strategy_version"].is_null());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
