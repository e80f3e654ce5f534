/*
 * Calls the gates of a decision cycle one at a time on a context built by hand, with no cycle
 * around them. A gate answers with an empty result when the cycle may go on, or with an outcome
 * holding a report and ledger categories when it must stop. The floating-loss and delay gates
 * judge figures in the engine request, while the retry gate works on a signal's stored history and
 * writes to it as well. Account figures must be injected into the request before the pre-checks
 * can judge them. Time is pinned, so ages and ids come out as exact values.
 */
#include "pipeline/daemon/cycle_gates.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "bridge/execution_state.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::write_file;

// Fixture holding a context with just the project folder, the symbol and the path of the execution
// state filled in; a test adds the figures or the signal its gate reads.
class CycleGates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cooldown settings are shared by the whole process. They are reset before and after each
    // test so that the order of tests cannot change the waiting times.
    reset_pipeline_execution_cooldown_params();
    ctx.project_root = app.app_dir();
    ctx.symbol = "XAUUSD";
    ctx.state_path = app.app_dir() / "data" / "execution_state.json";
  }
  void TearDown() override { reset_pipeline_execution_cooldown_params(); }
  // Takes any JSON, because null is a case of its own: it sends the gate to the snapshot's bars.
  void set_delay(const Json& delay) { ctx.engine_request["market_metrics"]["market_data_delay_ms"] = delay; }
  // An entry whose history is the given states, the last `age_s` seconds ago.
  void history(const std::string& id, const std::vector<std::string>& states, double age_s) {
    Json events = Json::array();
    // The events share one time, so age_s is the age of the last one, which the waiting times
    // count from.
    const std::string ts = base::fmt_iso_utc(base::from_epoch(base::now_epoch() - age_s));
    for (const auto& s : states) events.push_back(Json{{"state", s}, {"ts", ts}});
    // The entry's state repeats the last event, as the two must agree. The list of states must not
    // be empty, or back() has nothing to return.
    Json state = {{"signals", {{id, {{"signal_id", id}, {"state", states.back()}, {"history", events}}}}}};
    bridge::save_execution_state(*ctx.state_path, state);
  }
  // Sets the signal and the context's separate copy of its id together; the retry gate looks up
  // the history by id.
  void open(const std::string& id) {
    ctx.signal = Json{{"signal_id", id}, {"action", "OPEN"}, {"side", "BUY"}};
    ctx.signal_id = id;
  }

  pelmora::testing::AppDirFixture app;
  // Holds the time at 1800000000 seconds, which is why the ids made by the gates end in that
  // number.
  pelmora::testing::ClockGuard clock;
  PipelineRunContext ctx;
};

// Floating profit is equity minus balance when both are usable: 9400 - 10000 = -600, and the
// position's own -1 is ignored. Without a balance the positions' profits are added up, skipping
// the text: -250.5 + 50 = -200.5. With an equity of 0 and no positions the result is 0, not -5000.
TEST_F(CycleGates, AccountFiguresFromTheSnapshot) {
  struct Case {
    const char* name;
    Json snapshot;
    std::optional<double> balance;
    bool open;
    double floating;
  };
  const std::vector<Case> cases = {
      {"equity minus balance",
       Json{{"account", {{"balance", 10000.0}, {"equity", 9400.0}}}, {"positions_all", Json::array({Json{{"profit", -1.0}}})}},
       10000.0, true, -600.0},
      {"profits without a balance",
       Json{{"account", {{"equity", 9400.0}}},
            {"positions_all", Json::array({Json{{"profit", -250.5}}, Json{{"profit", "x"}}, Json{{"profit", 50}}})}},
       std::nullopt, true, -200.5},
      {"flat account", Json{{"account", {{"balance", 5000}, {"equity", 0}}}}, 5000.0, false, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request already has an equity of its own. In the flat case it must not be used, or the
    // result would be 9400 - 5000 = 4400.
    Json request = {{"account_metrics", {{"equity", 9400.0}}}};
    _inject_account_balance_metrics(request, c.snapshot);
    const Json& m = request["account_metrics"];
    // An unknown balance must leave the key out, since a 0 written here would look like a real
    // figure to the percentage step.
    if (!c.balance) EXPECT_FALSE(m.contains("balance"));
    else EXPECT_EQ(m["balance"], *c.balance);
    EXPECT_EQ(m["position_open"], c.open);
    EXPECT_DOUBLE_EQ(m["floating_pnl"].get<double>(), c.floating);
  }
}

TEST_F(CycleGates, FloatingLossLimitTrips) {
  write_file(app.app_dir() / "config/risk_governor_rules.json", R"({"max_daily_loss_pct": 5})");
  open("s1");
  ctx.engine_request["account_metrics"] = {{"balance", 10000.0}, {"equity", 9400.0}};
  // Has to come before the pre-checks: it fills in the floating profit and the open-position flag
  // from which they work.
  _inject_account_balance_metrics(ctx.engine_request,
                                  {{"account", {{"balance", 10000.0}, {"equity", 9400.0}}}, {"positions_all", Json::array({Json{{"ticket", 1}}})}});
  auto out = _evaluate_runtime_prechecks(ctx, TenantRuntimeState{});
  ASSERT_TRUE(out);
  // -600 / 10000 * 100 = -6. The number is written back into the request, while the texts below
  // carry it with two decimals.
  EXPECT_EQ(ctx.engine_request["account_metrics"]["floating_pnl_pct"], -6.0);
  EXPECT_EQ(ctx.signal["reject_reason"], "FLOATING_LOSS_CIRCUIT_BREAKER:-6.00%");
  EXPECT_EQ(ctx.signal["trace"]["evidence"], Json::array({"floating_pnl_pct:-6.00%"}));
  EXPECT_EQ(ctx.signal["trace"]["risk_flags"], Json::array({"FLOATING_LOSS_CIRCUIT"}));
  // The blocking signal takes the place of "s1" and gets an id made from the clock's seconds.
  EXPECT_EQ(ctx.signal["signal_id"], "floating_loss_circuit_1800000000");
  EXPECT_EQ(out->execution_report.to_json(), Json::object());
  EXPECT_EQ(out->ledger_events, std::vector<std::string>{"floating_loss_blocked"});
  // Unlike the delay and retry gates, this outcome asks for neither a runtime block nor a runtime
  // log entry.
  EXPECT_FALSE(out->include_runtime);
  EXPECT_FALSE(out->append_runtime_log);
  EXPECT_FALSE(ctx.promotion_info.mode);  // the rollout record stays as it was

  // Within the limit, or without an open position: the cycle goes on in mode "full".
  PipelineRunContext fine = ctx;
  // Put in beforehand to show that passing the pre-checks adds the mode to the rollout record and
  // keeps what is already there.
  fine.promotion_info.applied_auto_actions = {"PAGE_ONCALL"};
  // -400 of 10000 is -4%, inside the 5% limit.
  fine.engine_request["account_metrics"] = {{"balance", 10000.0}, {"floating_pnl", -400.0}, {"position_open", true}};
  EXPECT_FALSE(_evaluate_runtime_prechecks(fine, TenantRuntimeState{}));
  EXPECT_EQ(fine.engine_request["account_metrics"]["floating_pnl_pct"], -4.0);
  EXPECT_EQ(fine.promotion_info.to_json(), (Json{{"applied_auto_actions", {"PAGE_ONCALL"}}, {"mode", "full"}}));
  // -900 of 10000 is -9%, beyond the limit, yet nothing trips because no position is open. The
  // percentage is still recorded.
  fine.engine_request["account_metrics"] = {{"equity", 10000.0}, {"floating_pnl", -900.0}, {"position_open", false}};
  EXPECT_FALSE(_check_floating_loss_limits(fine));
  EXPECT_EQ(fine.engine_request["account_metrics"]["floating_pnl_pct"], -9.0);  // balance falls back to equity
}

// The limit is looked up in the order incident control, the state's own value, rules file, then
// 2000. A value that is 0 or not a number counts as not set. In the rules file the entry 7 and the
// check with threshold 0 are passed over, and the entry matched by its metric gives 3500.
TEST_F(CycleGates, DelayThresholdSources) {
  const fs::path rules = app.app_dir() / "config/data_quality_rules.json";
  struct Case {
    const char* name;
    Json state;
    const char* rules;  // nullptr: no file
    double want;
  } cases[] = {
      {"control wins", {{"incident_controls", {{"market_data_delay_gate_ms", 5000}}}, {"market_data_delay_gate_ms", 1000}}, nullptr, 5000},
      {"control 0 falls to the state's own", {{"incident_controls", {{"market_data_delay_gate_ms", 0}}}, {"market_data_delay_gate_ms", 1000}}, nullptr, 1000},
      {"rules file", {{"market_data_delay_gate_ms", "x"}},
       R"({"pre_trade_checks": [7, {"id": "freshness_check", "threshold": 0}, {"metric": "market_data_delay_ms", "threshold": 3500}]})", 3500},
      {"rules file not an object", Json::object(), "[1, 2]", 2000},
      {"invalid rules file", Json::object(), "{", 2000},
      {"nothing", Json::object(), nullptr, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, which would otherwise supply the limit for a case that
    // expects none. Removing a missing file is no error.
    fs::remove(rules);
    if (c.rules) write_file(rules, c.rules);
    EXPECT_EQ(_resolve_market_data_delay_gate_ms(app.app_dir(), TenantRuntimeState::from_json(c.state)), c.want);
  }
}

// The limit itself still passes: 2000 against 2000 goes on, 2001 is blocked.
TEST_F(CycleGates, DelayGateAtAndAboveTheThreshold) {
  ctx.runtime_state = TenantRuntimeState::from_json({{"market_data_delay_gate_ms", 2000}});
  set_delay(2000.0);
  EXPECT_FALSE(_evaluate_market_data_delay_gate(ctx));
  set_delay(2001.0);
  auto out = _evaluate_market_data_delay_gate(ctx);
  ASSERT_TRUE(out);
  // Compares the whole report, so an additional field would fail too. The id comes from the gate
  // and the clock, as no signal has been set.
  EXPECT_EQ(out->execution_report.to_json(),
            (Json{{"signal_id", "market_data_delay_gate_1800000000"},
                  {"status", "REJECTED"},
                  {"reason", "MARKET_DATA_DELAY_GATE"},
                  {"market_data_delay_ms", 2001.0},
                  {"market_data_delay_threshold_ms", 2000.0}}));
  EXPECT_EQ(out->ledger_events, std::vector<std::string>{"market_data_delay_gate"});
  EXPECT_TRUE(out->append_runtime_log);
  EXPECT_EQ(ctx.signal["reject_reason"], "MARKET_DATA_DELAY_GATE");
  // The evidence texts drop the empty decimals, 2001.0 becoming "2001", while the report keeps the
  // numbers.
  EXPECT_EQ(ctx.signal["trace"]["evidence"],
            Json::array({"market_data_delay_ms=2001", "market_data_delay_threshold_ms=2000"}));
  EXPECT_EQ(ctx.signal["trace"]["risk_flags"], Json::array({"MARKET_DATA_DELAY_GATE", "MARKET_DATA_STALE"}));
}

TEST_F(CycleGates, NullDelayComesFromTheSnapshotBars) {
  set_delay(nullptr);
  EXPECT_FALSE(_evaluate_market_data_delay_gate(ctx));  // no bars: passes
  // The newest bar is 5 s behind the pinned clock, so the delay is 5 * 1000 = 5000 ms, above the
  // default limit of 2000.
  ctx.market.doc = Json{{"market", Json{{"bars", Json::array({Json{{"time", 1'800'000'000 - 5}}})}}}};
  auto out = _evaluate_market_data_delay_gate(ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->execution_report.to_json()["market_data_delay_ms"], 5000.0);
  // Taken at face value, this time would mean a delay of some 800 million seconds and block the
  // cycle; the gate treats it as no time at all.
  ctx.market.doc = Json{{"market", Json{{"bars", Json::array({Json{{"time", 999'999'999}}})}}}};  // not an epoch time
  EXPECT_FALSE(_evaluate_market_data_delay_gate(ctx));
  ctx.engine_request = Json::object();  // no key: no delay
  EXPECT_FALSE(_evaluate_market_data_delay_gate(ctx));
}

// FILLED is final and blocks at any age, here 1000 s. ACKED and TIMEOUT block while they are
// recent and pass later: 5 s against 25 s, and 10 s against 40 s. A third timeout ends the retries
// even at 40 s, where two would pass. SENT holds nothing back.
TEST_F(CycleGates, RetryGateOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> states;
    double age_s;
    const char* status;  // nullptr: passes
    const char* reason;
    const char* ledger;
  } cases[] = {
      {"filled", {"CREATED", "FILLED"}, 1000, "ACKED", "DUPLICATE_SIGNAL_BLOCKED_STATE_FILLED", "duplicate_signal_blocked"},
      {"acked 5 s ago", {"CREATED", "ACKED"}, 5, "ACKED", "ACK_RETRY_THROTTLED", "ack_retry_throttled"},
      {"acked 25 s ago", {"CREATED", "ACKED"}, 25, nullptr, "", ""},
      {"timeout 10 s ago", {"TIMEOUT", "TIMEOUT"}, 10, "TIMEOUT", "TIMEOUT_RETRY_THROTTLED", "timeout_retry_throttled"},
      {"timeout 40 s ago", {"TIMEOUT", "TIMEOUT"}, 40, nullptr, "", ""},
      {"three timeouts", {"TIMEOUT", "TIMEOUT", "TIMEOUT"}, 40, "REJECTED", "RETRY_EXHAUSTED_TIMEOUT", "timeout_retry_exhausted"},
      {"sent", {"CREATED", "SENT"}, 1, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open("sig");
    // Stores a state with this one entry, so what the gate wrote in the previous case does not
    // carry over.
    history("sig", c.states, c.age_s);
    auto out = _evaluate_retry_outcome(ctx);
    if (!c.status) {
      EXPECT_FALSE(out);
      // A passing case has no outcome, so the checks below would have nothing to read.
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->execution_report.to_json(), (Json{{"signal_id", "sig"}, {"status", c.status}, {"reason", c.reason}}));
    EXPECT_EQ(out->ledger_events, std::vector<std::string>{c.ledger});
    EXPECT_TRUE(out->append_runtime_log);
  }
}

// The first call finds three timeouts and stores REJECTED; the second meets that state as final
// and reports a duplicate. At an age of 1 s the timeout wait would apply too, so this also shows
// that exhaustion is decided first.
TEST_F(CycleGates, ExhaustedRetriesStayRejected) {
  ctx.signal_attribution = routing::SignalAttribution::from_json({{"attributed_strategy_id", "wyckoff"}});
  open("sig");
  history("sig", {"TIMEOUT", "TIMEOUT", "TIMEOUT"}, 1);
  ASSERT_TRUE(_evaluate_retry_outcome(ctx));
  const Json entry = *bridge::get_signal_state(*ctx.state_path, "sig");
  EXPECT_EQ(entry["state"], "REJECTED");
  EXPECT_EQ(entry["history"].back()["reason"], "RETRY_EXHAUSTED_TIMEOUT");
  // The attribution is stored with the rejection, so the history tells which strategy the signal
  // belonged to.
  EXPECT_EQ(entry["history"].back()["metadata"], ctx.signal_attribution.to_json());
  auto next = _evaluate_retry_outcome(ctx);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->execution_report.to_json()["reason"], "DUPLICATE_SIGNAL_BLOCKED_STATE_REJECTED");
}

TEST_F(CycleGates, RetryGateEdges) {
  // An unparsable time throttles nothing.
  open("sig");
  bridge::save_execution_state(
      *ctx.state_path, Json{{"signals", Json{{"sig", Json{{"state", "ACKED"}, {"history", Json::array({Json{{"state", "ACKED"}, {"ts", "soon"}}})}}}}}});
  EXPECT_FALSE(_evaluate_retry_outcome(ctx));
  // A new signal gets its CREATED entry and passes; a HOLD touches nothing.
  open("fresh");
  EXPECT_FALSE(_evaluate_retry_outcome(ctx));
  // Passing is not free of effects: the gate itself writes the entry that later calls with this id
  // will find.
  EXPECT_EQ((*bridge::get_signal_state(*ctx.state_path, "fresh"))["state"], "CREATED");
  ctx.signal = {{"signal_id", "idle"}, {"action", "HOLD"}};
  ctx.signal_id = "idle";
  EXPECT_FALSE(_evaluate_retry_outcome(ctx));
  // The gate leaves before it reaches the store, so no entry appears for the HOLD.
  EXPECT_FALSE(bridge::get_signal_state(*ctx.state_path, "idle"));
  // Without a state path an order signal cannot be checked.
  open("x");
  // Done last, as the checks above need the path. The gate throws instead of passing, since
  // letting the order through unchecked could send it twice.
  ctx.state_path.reset();
  EXPECT_THROW(_evaluate_retry_outcome(ctx), std::runtime_error);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
