#include "core/learning_events.hpp"

#include <gtest/gtest.h>

#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::core {
namespace PELMORA_UNITY_ID {

TEST(LearningEvents, FailureAndSuccessModes) {
  const Json buy{{"position_side", "BUY"}, {"position_entry", 2400.0}};
  struct Case {
    double pnl;
    double exit;
    const char* action;
    const char* failure;
    const char* success;
  };
  for (const Case& c : {Case{5, 2405, "CLOSE", "NONE", "TREND_CAPTURE"}, Case{5, 2399, "CLOSE", "NONE", "PROFITABLE_EXIT"},
                        Case{-5, 2395, "time_stop", "TIME_STOP", "NONE"}, Case{-5, 2395, "SL", "STOP_LOSS", "NONE"},
                        Case{-5, 2395, "CLOSE", "LOSS_EXIT", "NONE"}, Case{0, 2400, "CLOSE", "BREAKEVEN", "BREAKEVEN"}}) {
    SCOPED_TRACE(std::to_string(c.pnl) + " " + c.action);
    auto [failure, success] = classify_failure_success(buy, c.pnl, c.exit, c.action);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(success, c.success);
  }
}

TEST(LearningEvents, FingerprintIsTheHashOfItsSortedForm) {
  const Json snap{{"position_strategy_id", "s1"}, {"position_side", "BUY"}, {"position_regime", "TREND"}};
  auto [id, fp] = build_closure_fingerprint(snap);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id, base::sha256_hex(R"({"agent_direction": "", "entry_style": "", "regime": "TREND", "session": "", "side": "BUY", "strategy_id": "s1"})")
                    .substr(0, 16));
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LearningEvents, PatternMemoryKeepsFortyEntries) {
  pelmora::testing::ClockGuard clock;
  Json state = Json::object();
  for (int i = 0; i < 41; ++i) {
    Json snap{{"position_strategy_id", "s" + std::to_string(i)}};
    attach_runtime_adaptation(state, record_closure_pattern(snap, -1.234, 0, "CLOSE"));
  }
  ASSERT_EQ(state["pattern_memory"].size(), 40u);
  const Json& newest = state["pattern_memory"].back();
  EXPECT_EQ(newest["pnl"], -1.23);
  EXPECT_EQ(newest["failure_mode"], "LOSS_EXIT");
}

TEST(LearningEvents, EventsAreAppendedUnderTheDataFolder) {
  pelmora::testing::AppDirFixture app;
  reset_app_dir_cache();
  record_execution("d1", "bridge.gold_trader", Json{{"ticket", 5}});
  record_closure("d1", "bridge.gold_trader", Json{{"ticket", 5}});
  const auto lines = base::read_ndjson(get_data_dir() / "learning/events/executions.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event_type"], "executions");
  EXPECT_EQ(lines[0]["payload"]["ticket"], 5);
  EXPECT_EQ(base::read_ndjson(get_data_dir() / "learning/events/closures.jsonl").size(), 1u);
  reset_app_dir_cache();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::core
