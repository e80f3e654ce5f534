// The dashboard's facade over the position book.
#include "positions/trader_api.hpp"

#include <gtest/gtest.h>

#include "positions/positions_fixture.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

using testing_world::PositionsTest;

class TraderApi : public PositionsTest {};

TEST_F(TraderApi, WarmingWithoutATypeLeavesTheOverrideAlone) {
  trader_api::preload_runtime_bindings();  // never throws
  // The override is compared with its own earlier value, so the test holds whatever the process
  // started with.
  const auto before = trader_api::manual_strategy_override();
  const Json status = trader_api::warm_signal_generator();
  EXPECT_EQ(status["status"], "retired");
  EXPECT_EQ(status["reason"], "pipeline_manages_all_signal_generation");
  EXPECT_EQ(trader_api::manual_strategy_override(), before);
  EXPECT_EQ(daemon_log().find("[DEPRECATED] set_strategy_override"), std::string::npos);
}

TEST_F(TraderApi, WarmingWithATypeSetsTheOverrideAndLogsOnce) {
  // The answer is "retired" here as well; the type has an effect only through the override it
  // sets.
  const Json status = trader_api::warm_signal_generator("ema_macd");
  EXPECT_EQ(status["status"], "retired");
  EXPECT_EQ(trader_api::manual_strategy_override(), "ema_macd");
  const std::string log = daemon_log();
  const auto first = log.find("[DEPRECATED] set_strategy_override");
  ASSERT_NE(first, std::string::npos);
  // The second search starts one character past the first hit, so it finds any further copy of the
  // message; npos therefore means exactly one.
  EXPECT_EQ(log.find("[DEPRECATED] set_strategy_override", first + 1), std::string::npos);

  trader_api::set_auto_select_enabled(true);
  EXPECT_TRUE(trader_api::auto_select_enabled());
  trader_api::set_auto_select_enabled(false);
  // Cleared first, so the size of zero holds whatever earlier calls put into the cache.
  trader_api::clear_strategy_cache();
  EXPECT_EQ(trader_api::strategy_cache_size(), 0u);
  EXPECT_EQ(trader_api::daemon_log_path(), logs() / "gold_trader.daemon.log");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
