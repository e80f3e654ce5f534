/*
 * Checks what applying an execution report leaves behind: the runtime open guard, the signal
 * state, the instance ledger and the published blackboard. A fixture builds the run context of one
 * BUY signal in its own application directory, applies a report and reads the stored data back, so
 * the assertions see what was kept and not just the returned report. The cases run from the choice
 * of fill price and ticket, through the release of pending marks by status, to input that must add
 * no ledger record or must throw.
 */
#include "pipeline/dispatch/execution_side_effects.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "core/runtime_open_guard.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;

// The lambda put into services captures this and counts into published, so a fixture has to stay
// where it was built; a copy would go on counting into the original.
struct EffectsFixture {
  AppDirFixture app;
  ClockGuard clock;
  PipelineRunContext ctx;
  DispatchServices services = default_dispatch_services();
  int published = 0;

  EffectsFixture() {
    ctx.project_root = app.app_dir();
    ctx.state_path = app.app_dir() / "data" / "execution_state.json";
    ctx.symbol = "XAUUSD";
    ctx.signal = Json{{"signal_id", "sig-1"}, {"action", "OPEN"}, {"side", "BUY"}, {"strategy_id", "ema_macd"},
                      {"entry_price", 2345.5}, {"volume_lots", 0.01}, {"sl_price", 2340.0}, {"tp_price", 2355.0}};
    ctx.signal_id = "sig-1";
    ctx.signal_attribution =
        routing::SignalAttribution::from_json(Json{{"signal_id", ""}, {"side", "BUY"},
                                                   {"attributed_strategy_id", "ema_macd"},
                                                   {"selected_strategy_id", "ema_macd"}});
    services.publish_dispatch_blackboard = [this](const PipelineRunContext&, const Json&) { ++published; };
  }
  // Dereferences the result unchecked, so it suits calls that pass a report; the case without a
  // report calls the function directly.
  Json apply(const Json& report) { return *_apply_execution_side_effects(ctx, report, services); }
  Json guard() { return core::load_runtime_open_guard_state(ctx.project_root); }
  // A ledger that cannot be read counts as empty text and gives an empty list. The empty piece
  // after the last newline is skipped, and each remaining line has to be one JSON record.
  std::vector<Json> ledger() {
    std::vector<Json> out;
    for (const auto& line : base::split(base::read_text(instance_ledger_path(ctx.project_root)).value_or(""), '\n'))
      if (!line.empty()) out.push_back(*base::parse_json(line));
    return out;
  }
};

TEST(ExecutionSideEffects, FillPriceAndTicket) {
  // A deal_price of 0 counts as no price, so the search goes on to price_open.
  EXPECT_DOUBLE_EQ(_execution_report_fill_price(Json{{"deal_price", 0}, {"price_open", 2345.1}}, Json::object()),
                   2345.1);
  EXPECT_DOUBLE_EQ(_execution_report_fill_price(Json::object(), Json{{"price", 2344.0}}), 2344.0);
  // An entry_price that is present but not a number ends the search at 0.0; the usable 2344.0
  // under price is not tried.
  EXPECT_DOUBLE_EQ(_execution_report_fill_price(Json::object(), Json{{"entry_price", "x"}, {"price", 2344.0}}), 0.0);

  EffectsFixture f;
  // The deal_id of 0 names no deal, so ticket 7001 keys the strategy map. The SELL contradicts the
  // attribution to show which side is kept.
  const Json report = f.apply(Json{{"signal_id", "sig-1"}, {"status", "FILLED"}, {"deal_id", 0}, {"ticket", 7001},
                                   {"price_open", 2345.1}, {"side", "SELL"}});
  EXPECT_EQ(report["signal_id"], "sig-1");
  EXPECT_EQ(report["side"], "BUY");  // the attribution's value
  const Json g = f.guard();
  EXPECT_EQ(g["_position_strategy_map"]["7001"], "ema_macd");
  EXPECT_DOUBLE_EQ(g["positions_all"][0]["entry"].get<double>(), 2345.1);
  EXPECT_EQ(g["position_ticket"], 7001);
  EXPECT_EQ(f.published, 1);
  EXPECT_EQ(bridge::get_signal_state(*f.ctx.state_path, "sig-1").value()["state"], "FILLED");
}

TEST(ExecutionSideEffects, ThePositionTicketWinsOverTheDealId) {
  EffectsFixture f;
  f.apply(Json{{"status", "FILLED"}, {"ticket", 100001}, {"order_id", 100001}, {"deal_id", 500001},
               {"fill_price", 2624.72}});
  Json g = f.guard();
  // One entry means that deal 500001 was not recorded as a second position beside ticket 100001.
  EXPECT_EQ(g["_position_strategy_map"].size(), 1u);
  EXPECT_EQ(g["_position_strategy_map"]["100001"], "ema_macd");
  EXPECT_EQ(g["positions_all"][0]["ticket"], 100001);
  // A report without a ticket names the position by its deal.
  EffectsFixture h;
  h.apply(Json{{"status", "FILLED"}, {"ticket", 0}, {"deal_id", 500002}, {"fill_price", 2624.72}});
  EXPECT_EQ(h.guard()["_position_strategy_map"]["500002"], "ema_macd");
}

TEST(ExecutionSideEffects, KnownTicketAddsNoSecondPositionButStampsTheOpenTimes) {
  EffectsFixture f;
  // The stored ticket is text and the report's is a number. They must match as one position, or
  // positions_all would grow to two.
  core::save_runtime_open_guard_state(
      f.ctx.project_root, Json{{"positions_all", Json::array({Json{{"ticket", "7001"}, {"side", "BUY"}}})},
                               {"dispatch_state", {{"pending_sides", {{"BUY", base::now_epoch()}}}}}});
  f.apply(Json{{"status", "FILLED"}, {"ticket", 7001}, {"deal_price", 2345.2}});
  const Json g = f.guard();
  EXPECT_EQ(g["positions_all"].size(), 1u);
  EXPECT_GT(g["dispatch_state"]["last_open_time"].get<double>(), 0.0);
  EXPECT_FALSE(g["dispatch_state"]["pending_sides"].contains("BUY"));
}

TEST(ExecutionSideEffects, MarksPerStatusAndTheLedgerRecord) {
  struct Case {
    const char* status;
    bool released;
    const char* state;
  } cases[] = {{"REJECTED", true, "REJECTED"},   {"TIMEOUT", true, "TIMEOUT"},
               {"RETRY_EXHAUSTED", true, "RECONCILED"}, {"ACKED", false, "ACKED"},
               {"FILLED", false, "ACKED"}};  // a fill without any ticket
  // The plain side mark and the strategy's mark are kept or released together. REJECTED, TIMEOUT
  // and RETRY_EXHAUSTED release them, while ACKED and a fill that names no ticket keep them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EffectsFixture f;
    const double now = base::now_epoch();
    core::save_runtime_open_guard_state(
        f.ctx.project_root, Json{{"dispatch_state", {{"pending_sides", {{"BUY", now}, {"ema_macd:BUY", now}}}}}});
    const Json report = f.apply(Json{{"status", c.status}, {"reason", "R"}, {"execution_ts", "2027-01-15T08:00:00Z"}});
    const Json marks = f.guard()["dispatch_state"]["pending_sides"];
    EXPECT_EQ(marks.contains("BUY"), !c.released);
    EXPECT_EQ(marks.contains("ema_macd:BUY"), !c.released);
    EXPECT_EQ(bridge::get_signal_state(*f.ctx.state_path, "sig-1").value()["state"], c.state);
    const auto ledger = f.ledger();
    ASSERT_EQ(ledger.size(), 1u);
    // The record's time is the report's own execution_ts, not the clock's now.
    EXPECT_EQ(ledger[0]["ts"], "2027-01-15T08:00:00Z");
    EXPECT_EQ(report["execution_ts"], "2027-01-15T08:00:00Z");
    EXPECT_EQ(ledger[0]["status"], c.status);
    // The report gave no order id, profit or tier, so the record holds null, 0.0 and NORMAL in
    // their place.
    EXPECT_TRUE(ledger[0]["order_id"].is_null());
    EXPECT_DOUBLE_EQ(ledger[0]["pnl"].get<double>(), 0.0);
    EXPECT_EQ(ledger[0]["position_tier"], "NORMAL");
  }
}

TEST(ExecutionSideEffects, NoReportNoPathAndTheShadowOnlyHold) {
  EffectsFixture f;
  EXPECT_FALSE(_apply_execution_side_effects(f.ctx, std::nullopt, f.services).has_value());
  // A hold that sent no order adds no ledger record, and neither did the absent report above.
  f.ctx.signal["action"] = "HOLD";
  f.apply(Json{{"status", "RECONCILED"}, {"reason", "HOLD_NO_ORDER"}});
  EXPECT_TRUE(f.ledger().empty());
  // The path is optional in the context but required once a report is applied: without it the call
  // throws.
  f.ctx.state_path.reset();
  EXPECT_THROW(f.apply(Json{{"status", "ACKED"}}), std::runtime_error);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
