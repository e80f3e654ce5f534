// The trading vocabulary: one text table per set, read in any case.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "core/trading_types.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::core;

// The wanted value is optional so that a refusal fits in the same table as a match: "None" gives
// Side::none, a real value, while "HOLD" gives nullopt. The text must match whole, so " BUY" with
// its leading space is refused; trimming belongs to the field readers, where side_field reads "
// sell ".
TEST(TradingWords, SideReadsAnyCaseRefusesOthers) {
  struct Case {
    std::string_view text;
    std::optional<Side> want;
  } cases[] = {
      {"BUY", Side::buy}, {"sell", Side::sell}, {"None", Side::none},  {"HOLD", std::nullopt},
      {"", std::nullopt}, {" BUY", std::nullopt}, {"LONG", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(side_from_text(c.text), c.want);
  }
  // Reading as a side and being an entry side are separate questions: "None" reads well above, yet
  // Side::none is no entry.
  EXPECT_TRUE(is_entry_side(Side::sell));
  EXPECT_FALSE(is_entry_side(Side::none));
}

// Every value's word reads back to the value, whatever its case.
template <class E, class Reader>
void expect_round_trip(std::initializer_list<E> values, Reader read) {
  // E comes from the braced list, so a call that mixes two enums does not compile. The reader is
  // passed beside it because several sets share words, and the text alone does not tell which enum
  // is meant.
  for (E v : values) {
    // An owned copy, since the word is changed to lower case below and also serves as the trace
    // text.
    std::string word(to_text(v));
    SCOPED_TRACE(word);
    EXPECT_FALSE(word.empty());
    EXPECT_EQ(read(word), v);
    std::string lower = word;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // For a word written in lower case, such as "ea_bridge", this reads the same text a second
    // time; its upper-case form is checked in WrittenForms.
    EXPECT_EQ(read(lower), v);
  }
}

// The lists are kept by hand, so a new enumerator is covered from the moment it is added here, and
// leaving it out fails nothing.
TEST(TradingWords, EveryTableReadsBack) {
  expect_round_trip({Action::open, Action::close, Action::modify, Action::hold, Action::close_all,
                     Action::close_partial, Action::close_ticket, Action::modify_sl, Action::modify_tp, Action::reduce},
                    action_from_text);
  expect_round_trip({ReportStatus::filled, ReportStatus::acked, ReportStatus::rejected, ReportStatus::timeout,
                     ReportStatus::reconciled, ReportStatus::retry_exhausted, ReportStatus::sl_modified,
                     ReportStatus::tp_modified, ReportStatus::success, ReportStatus::agent_decision,
                     ReportStatus::init_failed, ReportStatus::partial_fill},
                    report_status_from_text);
  expect_round_trip({OrderStatus::created, OrderStatus::validated, OrderStatus::sent, OrderStatus::acked,
                     OrderStatus::filled, OrderStatus::rejected, OrderStatus::timeout, OrderStatus::reconciled,
                     OrderStatus::init_failed},
                    order_status_from_text);
  expect_round_trip({ExecutionMode::file, ExecutionMode::mock, ExecutionMode::direct, ExecutionMode::ea_bridge},
                    execution_mode_from_text);
  expect_round_trip({Timeframe::m1, Timeframe::m5, Timeframe::m15, Timeframe::m30, Timeframe::h1, Timeframe::h4,
                     Timeframe::d1, Timeframe::w1, Timeframe::mn1},
                    timeframe_from_text);
  expect_round_trip({GovernorStatus::approved, GovernorStatus::clamped, GovernorStatus::rejected},
                    governor_status_from_text);
  expect_round_trip({PromotionVerdict::promote, PromotionVerdict::hold, PromotionVerdict::rollback},
                    promotion_verdict_from_text);
  expect_round_trip({StampFreshness::fresh, StampFreshness::stale, StampFreshness::clock_ahead},
                    stamp_freshness_from_text);
}

// A round trip still passes when writer and reader change a word together, so the literal text is
// pinned here.
TEST(TradingWords, WrittenForms) {
  EXPECT_EQ(to_text(Side::buy), "BUY");
  EXPECT_EQ(to_text(Action::close_partial), "CLOSE_PARTIAL");
  EXPECT_EQ(to_text(ReportStatus::retry_exhausted), "RETRY_EXHAUSTED");
  // The word need not be the enumerator's name: clock_ahead is written with TERMINAL_ in front.
  EXPECT_EQ(to_text(StampFreshness::clock_ahead), "TERMINAL_CLOCK_AHEAD");
  EXPECT_EQ(to_text(OrderStatus::validated), "VALIDATED");
  EXPECT_EQ(to_text(ExecutionMode::ea_bridge), "ea_bridge");
  EXPECT_EQ(to_text(Timeframe::mn1), "MN1");
  EXPECT_EQ(execution_mode_from_text("EA_BRIDGE"), ExecutionMode::ea_bridge);
  EXPECT_EQ(execution_mode_from_text("paper"), std::nullopt);
  // "BUY" is a good word of Side but not of Action, so the sets do not leak into one another.
  EXPECT_EQ(action_from_text("BUY"), std::nullopt);
}

TEST(TradingWords, SettlingAndFinalStatuses) {
  for (auto s : {ReportStatus::filled, ReportStatus::rejected, ReportStatus::reconciled}) EXPECT_TRUE(settles_intent(s));
  // An acknowledgement, a timeout or an exhausted retry leaves the intent unsettled, although the
  // send itself has had an answer or ended.
  for (auto s : {ReportStatus::timeout, ReportStatus::acked, ReportStatus::retry_exhausted, ReportStatus::sl_modified})
    EXPECT_FALSE(settles_intent(s));
  for (auto s : {OrderStatus::filled, OrderStatus::rejected, OrderStatus::reconciled, OrderStatus::init_failed})
    EXPECT_TRUE(is_final(s));
  for (auto s : {OrderStatus::created, OrderStatus::sent, OrderStatus::acked, OrderStatus::timeout})
    EXPECT_FALSE(is_final(s));
}

// Fields read into their set: trimmed, any case; blank, missing, a number or
// a word of another set is no word; the upper-case reader keeps the text.
TEST(TradingWords, FieldsOfAMap) {
  // "status" holds "filled", a word of both ReportStatus and OrderStatus, so two readers take the
  // same field and each gives its own enum.
  const Json m = {{"side", " sell "}, {"action", "Close_Ticket"}, {"status", "filled"}, {"blank", "  "},
                  {"num", 3},         {"mode", "EA_BRIDGE"},       {"tf", "m5"},         {"verdict", "clamped"}};
  EXPECT_EQ(side_field(m, "side"), Side::sell);
  EXPECT_EQ(action_field(m, "action"), Action::close_ticket);
  EXPECT_EQ(report_status_field(m, "status"), ReportStatus::filled);
  EXPECT_EQ(order_status_field(m, "status"), OrderStatus::filled);
  EXPECT_EQ(execution_mode_field(m, "mode"), ExecutionMode::ea_bridge);
  EXPECT_EQ(timeframe_field(m, "tf"), Timeframe::m5);
  EXPECT_EQ(governor_status_field(m, "verdict"), GovernorStatus::clamped);
  // Four ways of having no side: spaces, an absent key, the number 3, and "Close_Ticket", which is
  // a word of Action. The key is streamed so that a failure names its case.
  for (const char* key : {"blank", "missing", "num", "action"}) EXPECT_EQ(side_field(m, key), std::nullopt) << key;
  // A value that is not a map gives nullopt too, so a caller need not check the shape first.
  EXPECT_EQ(side_field(Json::array(), "side"), std::nullopt);
  EXPECT_EQ(base::json_upper_or(m, "side"), "SELL");
  // A blank field counts as absent, and the fallback comes back as given: "none" stays in lower
  // case although text found in the field is raised.
  EXPECT_EQ(base::json_upper_or(m, "blank", "none"), "none");
  EXPECT_EQ(base::json_upper_or(m, "missing", "HOLD"), "HOLD");
  // The number 3 becomes the text "3" here, while side_field refuses the same field above.
  EXPECT_EQ(base::json_upper_or(m, "num"), "3");
}

}  // namespace PELMORA_UNITY_ID
