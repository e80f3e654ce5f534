// Tuning commands read from chat texts.
#include <gtest/gtest.h>

#include "dashboard/server/chat_routes.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// Runs each text through parse_chat_command and compares the answer with the table. When two
// patterns fit, as with a per-trade risk followed by a daily loss, one command comes back, here
// the per-trade risk with its own number. Percentages are given with a decimal: "2%" becomes
// "2.0".
TEST(ChatCommands, TheFirstFittingPatternAndItsValue) {
  struct Case {
    const char* text;
    const char* intent;  // nullptr: no command
    const char* value;
  };
  const Case cases[] = {
      {"把单笔风险调到 2%", "SET_MAX_RISK_PER_TRADE", "2.0"},
      {"单笔风险 1.5% 日亏损 3%", "SET_MAX_RISK_PER_TRADE", "1.5"},
      {"日亏损上限改成3%吧", "SET_DAILY_LOSS_LIMIT", "3.0"},
      {"日亏损 3", nullptr, nullptr},
      {"最小置信度 0.7", "SET_MIN_CONFIDENCE", "0.7"},
      {"最小置信度", nullptr, nullptr},
      {"切换到 hybrid 模式", "SWITCH_DECISION_MODE", "hybrid"},
      {"切换一下", nullptr, nullptr},
      {"快紧急停机!", "EMERGENCY_STOP", ""},
      {"今天行情如何", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto cmd = parse_chat_command(c.text);
    // A row without an intent has no value either, so it leaves the loop before the comparisons
    // that need real strings.
    if (!c.intent) {
      EXPECT_FALSE(cmd) << c.text;
      continue;
    }
    ASSERT_TRUE(cmd) << c.text;
    EXPECT_EQ(cmd->intent, c.intent) << c.text;
    EXPECT_EQ(cmd->value, c.value) << c.text;
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
