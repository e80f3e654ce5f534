#include "llm/macro_commander.hpp"

#include <gtest/gtest.h>

#include "market/context_services.hpp"
#include "market/direction_registry.hpp"
#include "support/test_support.hpp"

namespace pelmora::llm {
namespace PELMORA_UNITY_ID {

class ScriptedSessions final : public market::MarketContextServices {
 public:
  Json analysis;
  int calls = 0;
  Json analyze_all_sessions(std::string_view) override {
    ++calls;
    return analysis;
  }
};

class MacroCommanderTest : public ::testing::Test {
 protected:
  MacroCommanderTest() { previous_ = market::set_context_services(sessions_); }
  ~MacroCommanderTest() override { market::set_context_services(previous_); }
  Json board() const { return testing::read_json_file(app_.app_dir() / "blackboard_state.json"); }

  testing::AppDirFixture app_;
  testing::ClockGuard clock_;
  std::shared_ptr<ScriptedSessions> sessions_ = std::make_shared<ScriptedSessions>();
  std::shared_ptr<market::MarketContextServices> previous_;
};

TEST(MacroCommanderDirection, SessionDirectionToMacroDirection) {
  struct Case {
    Json analysis;
    const char* want;
    bool degraded;
  } cases[] = {
      {Json{{"regime_aware_direction", "slightly_bullish"}, {"overall_direction", "BEARISH"}}, "LONG", false},
      {Json{{"overall_direction", "BEARISH"}}, "SHORT", false},
      {Json{{"regime_aware_direction", "NEUTRAL"}}, "NEUTRAL", false},
      {Json{{"error", "no quote"}, {"overall_direction", "BULLISH"}}, "NEUTRAL", true},
      {Json("not a map"), "NEUTRAL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.analysis.dump());
    const Json d = technical_macro_direction(c.analysis);
    EXPECT_EQ(d["direction"], c.want);
    EXPECT_EQ(d["confidence"], 0.5);
    EXPECT_EQ(d["degraded"], c.degraded);
  }
}

TEST_F(MacroCommanderTest, ForcedRefreshStoresTheDirectionAndTheTrigger) {
  sessions_->analysis = Json{{"all_sessions", {{"LONDON", {}}}}, {"regime_aware_direction", "BEARISH"},
                             {"overall_score", -2.5}, {"regime", "WEAK_TREND"}};
  run_macro_analysis(true, "regime_shift");
  EXPECT_EQ(sessions_->calls, 1);
  const Json b = board();
  EXPECT_EQ(b["Macro_Commander"]["bias"], "SHORT");
  EXPECT_EQ(b["Macro_Commander"]["trigger_reason"], "regime_shift");
  auto [direction, record] = market::load_macro_direction_record();
  EXPECT_EQ(direction, "SHORT");

  // An empty reason leaves the stored trigger as it was.
  sessions_->analysis["regime_aware_direction"] = "BULLISH";
  run_macro_analysis(true, "");
  EXPECT_EQ(board()["Macro_Commander"]["bias"], "LONG");
  EXPECT_EQ(board()["Macro_Commander"]["trigger_reason"], "regime_shift");
}

TEST_F(MacroCommanderTest, UnforcedRefreshKeepsAUsableDirection) {
  sessions_->analysis = Json{{"regime_aware_direction", "BULLISH"}};
  run_macro_analysis(false, "");
  EXPECT_EQ(board()["Macro_Commander"]["bias"], "LONG");
  sessions_->analysis = Json{{"regime_aware_direction", "BEARISH"}};
  run_macro_analysis(false, "");
  EXPECT_EQ(board()["Macro_Commander"]["bias"], "LONG");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm
