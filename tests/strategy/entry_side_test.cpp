// Sides inside the strategy layer are the vocabulary's; payloads keep words.
#include <gtest/gtest.h>

#include "strategy/signal.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::strategy;

TEST(EntrySide, FromThePayloadsWordsAsWritten) {
  struct Case {
    Json payload;
    std::optional<Side> side;
  } cases[] = {
      {Json{{"action", "BUY"}}, Side::buy},
      {Json{{"action", "OPEN"}, {"side", "SELL"}}, Side::sell},
      {Json{{"action", "buy"}}, std::nullopt},  // generators write upper case; other forms are no entry
      {Json{{"action", "OPEN"}, {"side", "sell"}}, std::nullopt},
      {Json{{"action", "OPEN"}, {"side", "NONE"}}, std::nullopt},
      {Json{{"action", "NONE"}}, std::nullopt},
      {Json{{"action", 5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    Signal s;
    s.payload = c.payload;
    EXPECT_EQ(s.entry_side_value(), c.side);
  }
}

TEST(EntrySide, CounterDirectionOnSides) {
  const auto cd = CounterDirection::from_params(Json{{"_llm_direction", "Sell"}, {"_llm_confidence", 0.5}});
  ASSERT_TRUE(cd.active);
  EXPECT_EQ(cd.direction, Side::sell);
  EXPECT_DOUBLE_EQ(cd.apply(Side::buy, 0.8), 0.4);
  EXPECT_DOUBLE_EQ(cd.apply(Side::sell, 0.8), 0.8);
  EXPECT_DOUBLE_EQ(cd.apply(Side::none, 0.8), 0.8);
  EXPECT_DOUBLE_EQ(cd.apply("buy", 0.8), 0.8);  // a word in another case is no entry side
  const auto neutral = CounterDirection::from_params(Json{{"_llm_direction", "NONE"}, {"_llm_confidence", 0.9}});
  EXPECT_FALSE(neutral.active);
}

}  // namespace PELMORA_UNITY_ID
