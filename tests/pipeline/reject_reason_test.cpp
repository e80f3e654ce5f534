// The reason codes of order dispatch's rejections as a vocabulary set.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/trading_types.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

TEST(RejectReasonWords, EveryCodeReadsBackInAnyCaseAndOtherWordsAreNone) {
  // Written out by hand, so a code added to RejectReason is not checked here until it gets a row.
  const struct {
    RejectReason code;
    const char* word;
  } table[] = {
      {RejectReason::avoidance_rule, "AVOIDANCE_RULE"},
      {RejectReason::dedup_rejected, "DEDUP_REJECTED"},
      {RejectReason::open_throttle, "OPEN_THROTTLE"},
      {RejectReason::strategy_position_limit, "STRATEGY_POSITION_LIMIT"},
      {RejectReason::pending_dispatch_guard, "PENDING_DISPATCH_GUARD"},
      {RejectReason::same_side_per_strategy_limit, "SAME_SIDE_PER_STRATEGY_LIMIT"},
      {RejectReason::same_side_global_limit, "SAME_SIDE_GLOBAL_LIMIT"},
      {RejectReason::total_exposure_cap, "TOTAL_EXPOSURE_CAP"},
      {RejectReason::risk_manager_block, "RISK_MANAGER_BLOCK"},
      {RejectReason::risk_manager_error, "RISK_MANAGER_ERROR"},
      {RejectReason::circuit_breaker, "CIRCUIT_BREAKER"},
  };
  // Each row is checked in both directions, so a word that is written but not read back, or read
  // as another code, shows up.
  for (const auto& row : table) {
    EXPECT_EQ(to_text(row.code), row.word);
    EXPECT_EQ(reject_reason_from_text(row.word), row.code);
    // OPEN_THROTTLE must also be read as open_throttle; the lower-case form is printed on failure.
    const std::string lower = base::to_lower(row.word);
    EXPECT_EQ(reject_reason_from_text(lower), row.code) << lower;
  }
  // The whole text must be the word. A known code with a suffix gives nullopt, and so does one
  // with a leading space, as the reader does not trim.
  EXPECT_EQ(reject_reason_from_text("OPEN_THROTTLE:5s_remaining"), std::nullopt);
  EXPECT_EQ(reject_reason_from_text(" RISK_MANAGER_ERROR"), std::nullopt);
  EXPECT_EQ(reject_reason_from_text(""), std::nullopt);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
