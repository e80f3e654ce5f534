// Whole decision cycles against the advisor stand-in: stale data, incidents
// that steer the next cycle, the floating-loss limit and an operator's kill
// switch written while a cycle runs.

#include <gtest/gtest.h>

#include "advisor_sim.hpp"
#include "base/file_io.hpp"
#include "core/tenant_manager.hpp"
#include "pipeline/daemon/decision_cycle.hpp"
#include "pipeline/daemon/live_source.hpp"
#include "pipeline/daemon/run_context.hpp"
#include "pipeline/daemon/verification_gate.hpp"
#include "positions/positions_fixture.hpp"
#include "routing/snapshot_bars.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

// Fixture that runs run_once on the default stages with a simulated advisor behind the bridge
// folder. A test steers a cycle through three things: the staleness given to start_advisor, the
// signals list, and the during_cycle hook. The files under the app folder carry state from one
// cycle to the next.
class CycleGateScenarios : public positions::testing_world::PositionsTest {
 protected:
  void SetUp() override {
    source_tree = core::detect_run_environment().source_dir;
    PositionsTest::SetUp();
    reset_run_context_memory();
    // Snapshots bring their bars; none is asked of the advisor.
    routing::set_snapshot_bar_reader([](int, const std::string&, const std::string&) { return Json::array(); });
    // The installed build reads its runbook from its resources.
    runbook(base::read_text(source_tree / "resources/runbooks/incident_playbooks.json").value_or(""));
    // Answers GO with a calibrated confidence of 0.9 for whatever signal it gets, so a rejection
    // seen in these tests comes from a gate and not from the verdict.
    set_signal_verifier([](const std::string&, double confidence, const Json&, const Json&) {
      return Json{{"original_confidence", confidence}, {"calibrated_confidence", 0.9}, {"adjustment_reason", "ok"},
                  {"final_verdict", "GO"}, {"stage2_llm_verdict", "CONFIRM"}, {"stage4_gate_passed", true},
                  {"latency_total_ms", 0.5}};
    });
    stages = default_cycle_stages();
    // The real loading, then the cycle's signals when a test gives some.
    stages.load_run_context = [this](PipelineRunContext& ctx, const fs::path& in, LiveSource* live) {
      _load_run_context(ctx, in, live);
      // Runs after the real loading has returned, so a file the hook writes changes underneath a
      // cycle that has already read its inputs.
      if (during_cycle) during_cycle();
      // With an empty list the signals from the real loading stay in place.
      if (!signals.empty()) {
        // Book, first signal and id are replaced together; later stages use all three, so they
        // must describe the same signal.
        ctx.signals = routing::SignalBook::of(signals);
        ctx.signal = signals[0];
        ctx.signal_id = signals[0].value("signal_id", std::string());
      }
    };
  }
  void TearDown() override {
    // The verifier and the bar reader are set through free functions, outside this object, so they
    // would outlive the test unless they are put back here.
    set_signal_verifier(nullptr);
    routing::set_snapshot_bar_reader(nullptr);
    PositionsTest::TearDown();
  }
  // Writes over the runbook stored by SetUp, so a test that calls this again runs on its own
  // detectors instead of the shipped ones.
  void runbook(const std::string& text) { write_file(app.home() / "install/resources/runbooks/incident_playbooks.json", text); }
  void start_advisor(double stale_s) {
    advisor_sim::Options opt;
    opt.bridge_dir = bridge_dir;
    opt.faults.stale_s = stale_s;
    // A second call replaces the simulator. The new one is fully built before the assignment
    // destroys the old one, so for a moment both exist on the same bridge folder.
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
    sim->step();
  }
  // live_trade with ea_feed and ea_bridge is one of the combinations the intent check accepts. The
  // tenant has to match the folder named in runtime_state().
  CycleArgs args() const {
    CycleArgs a;
    a.project_root = app.app_dir();
    a.code_root = core::code_root();
    a.tenant_id = "default";
    a.source = "ea_feed";
    a.runtime_intent = "live_trade";
    a.execution_mode = "ea_bridge";
    a.symbol = "XAUUSD";
    a.input_path = app.app_dir() / "data/inbox/request.json";
    a.output_path = app.app_dir() / "data/outbox/signal.json";
    return a;
  }
  // Builds and connects a new source for each cycle, so what one cycle leaves to the next goes
  // through files and not through the source object.
  Json cycle() {
    auto live = make_ea_feed_source("XAUUSD", "M5", app.app_dir());
    live->connect();
    return run_once(args(), live.get(), stages);
  }
  // Gives the categories in file order over the cycles run so far. A missing ledger reads as empty
  // text and yields an empty list; the empty piece after the last line break is skipped.
  std::vector<std::string> ledger_categories() const {
    std::vector<std::string> out;
    for (const auto& line : base::split(base::read_text(logs() / "decision_ledger.ndjson").value_or(""), '\n'))
      if (!line.empty()) out.push_back((*base::parse_json(line))["category"]);
    return out;
  }
  fs::path runtime_state() const { return app.app_dir() / "tenants/default/ops/runtime_state.json"; }
  static Json open_buy(const std::string& id) {
    return Json{{"signal_id", id}, {"action", "OPEN"}, {"side", "BUY"}, {"strategy_id", "wyckoff"},
                {"governor_status", "APPROVED"}, {"trace", {{"confidence", 0.8}, {"evidence", Json::array()}}}};
  }

  fs::path source_tree;
  CycleStages stages;
  Json signals = Json::array();
  // Called at each loading while it is set; a test clears it to get an undisturbed cycle.
  std::function<void()> during_cycle;
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
};

// Five seconds of staleness is 5000 ms, above the 2000 ms that apply when neither state nor rules
// set a limit. The open signal is there to show that the gate stops it.
TEST_F(CycleGateScenarios, StaleAdvisorDataEndsTheCycle) {
  start_advisor(5.0);
  signals = Json::array({open_buy("stale-1")});
  const Json env = cycle();
  EXPECT_EQ(env["execution_report"]["status"], "REJECTED");
  EXPECT_EQ(env["execution_report"]["reason"], "MARKET_DATA_DELAY_GATE");
  EXPECT_EQ(env["execution_report"]["market_data_delay_threshold_ms"], 2000.0);
  // A lower bound, since time that passes between the simulator's step and the gate adds to the
  // 5000 ms.
  EXPECT_GE(env["execution_report"]["market_data_delay_ms"].get<double>(), 5000.0);
  EXPECT_EQ(env["signal"]["reject_reason"], "MARKET_DATA_DELAY_GATE");
  EXPECT_EQ(ledger_categories(), std::vector<std::string>{"market_data_delay_gate"});
  // The emission stored an empty pending list.
  EXPECT_EQ(read_json_file(runtime_state())["pending_auto_actions"], Json::array());
}

// The delay of 3500 ms lies between the detector's 3000 and the gate's 5000. The first cycle
// therefore passes the gate, raises the incident and stores its step; the second takes the stored
// step and applies it to a new signal.
TEST_F(CycleGateScenarios, IncidentStepSteersTheNextCycle) {
  runbook(R"({"detectors": [{"id": "slow_feed", "metric": "market_data_delay_ms", "operator": ">",
                             "threshold": 3000, "severity": "high"}],
              "auto_actions": [{"on": "slow_feed", "steps": ["DISABLE_NEW_OPEN"]}]})");
  // Raises the gate's limit before the first cycle. With the default of 2000 ms the 3500 ms would
  // trip the delay gate.
  core::update_runtime_state(app.app_dir(), "default", [](Json& s, bool) {
    s["incident_controls"] = {{"market_data_delay_gate_ms", 5000}};
    return true;
  });
  start_advisor(3.5);
  Json env = cycle();
  ASSERT_EQ(env["incidents"].size(), 1u) << env.dump();
  EXPECT_EQ(env["incidents"][0]["detector_id"], "slow_feed");
  EXPECT_EQ(env["incidents"][0]["severity"], "high");
  EXPECT_EQ(env["auto_actions"], Json::array({"DISABLE_NEW_OPEN"}));
  // The step is only queued here. It takes effect when the next cycle consumes the pending list.
  EXPECT_EQ(read_json_file(runtime_state())["pending_auto_actions"], Json::array({"DISABLE_NEW_OPEN"}));

  start_advisor(0.0);
  signals = Json::array({open_buy("fresh-1")});
  env = cycle();
  EXPECT_EQ(env["_rollout"]["applied_auto_actions"], Json::array({"DISABLE_NEW_OPEN"}));
  EXPECT_EQ(env["execution_report"]["status"], "REJECTED");
  EXPECT_EQ(env["execution_report"]["reason"], "INCIDENT_DISABLE_NEW_OPEN:auto_action:DISABLE_NEW_OPEN");
  const Json state = read_json_file(runtime_state());
  EXPECT_EQ(state["incident_controls"]["disable_new_open"], true);
  // Applying the step adds its own control and leaves the one set earlier as it was.
  EXPECT_EQ(state["incident_controls"]["market_data_delay_gate_ms"], 5000);
  EXPECT_EQ(state["pending_auto_actions"], Json::array());  // fresh data fires nothing
}

TEST_F(CycleGateScenarios, KillSwitchWrittenDuringACycleSurvivesAndBlocks) {
  start_advisor(0.0);
  during_cycle = [this] {
    // Another process (the control API) sets the switch while this cycle runs.
    Json state = read_json_file(runtime_state());
    // Changes one key of the file as it stands and writes the whole back, as a second writer
    // would.
    state["kill_switch"] = true;
    write_file(runtime_state(), state.dump());
  };
  cycle();
  // The cycle stores its pending actions in this same file. If it wrote back the state it had
  // loaded, the switch would be lost.
  EXPECT_EQ(read_json_file(runtime_state())["kill_switch"], true);
  // Without the hook, the block in the second cycle can come only from the stored switch.
  during_cycle = nullptr;
  signals = Json::array({open_buy("after-kill")});
  const Json env = cycle();
  EXPECT_EQ(env["execution_report"]["reason"], "KILL_SWITCH_HARD_BLOCK");
  EXPECT_EQ(read_json_file(runtime_state())["kill_switch"], true);
}

// Equity 9400 less balance 10000 is -600, which is -6.00% of the balance and beyond the 5% limit.
// This runs on the file source, so the account comes from the request file and no live source is
// passed.
TEST_F(CycleGateScenarios, FloatingLossEndsTheCycleWithoutRuntime) {
  write_file(app.app_dir() / "config/risk_governor_rules.json", R"({"max_daily_loss_pct": 5})");
  CycleArgs a = args();
  a.source = "file";
  a.runtime_intent = "offline_train";
  a.execution_mode = "mock";
  write_file(a.input_path, Json{{"symbol", "XAUUSD"},
                                {"account", {{"balance", 10000.0}, {"equity", 9400.0}}},
                                {"positions_all", Json::array({Json{{"ticket", 11}, {"side", "BUY"}, {"profit", -600.0}}})},
                                {"bars", Json::array()}}
                               .dump());
  signals = Json::array({open_buy("float-1")});
  const Json env = run_once(a, nullptr, stages);
  EXPECT_EQ(env["signal"]["reject_reason"], "FLOATING_LOSS_CIRCUIT_BREAKER:-6.00%");
  // This outcome asks for no runtime block, and its report stays an empty object; the reason is
  // found in the signal alone.
  EXPECT_FALSE(env.contains("_runtime"));
  EXPECT_EQ(env["execution_report"], Json::object());
  EXPECT_EQ(ledger_categories(), std::vector<std::string>{"floating_loss_blocked"});
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
