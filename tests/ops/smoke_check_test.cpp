/*
 * Writes small JSON state files under the test's application folder, runs the smoke checks on them
 * and compares the status and message of each result. A check reads only what lies on disk, so
 * every test has its files in place before the call. The table tests pair one file content with
 * one expected outcome, while the last test lets the trading state machine write the execution
 * file, which ties the format it stores to the one the stale-signal check reads.
 */
#include "ops/smoke_check.hpp"

#include <gtest/gtest.h>

#include "bridge/trading_state_machine.hpp"
#include "ops/ops_fixture.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

using testing_world::GateTest;

class SmokeCheck : public GateTest {
 protected:
  fs::path exec() const { return app() / "data/execution_state.json"; }
  fs::path agent() const { return app() / "data/bridge/state/agent_state.json"; }
  fs::path lifecycle() const { return app() / "data/position_lifecycle.json"; }
  fs::path contract() const { return app() / "data/agent_decision_contract.json"; }
};

TEST_F(SmokeCheck, EmptyFolderSkipsEverything) {
  Json r = run_smoke_check(app());
  EXPECT_EQ(r["ok"], true);
  // A skipped check counts neither as passed nor as failed, so a fresh folder gives ok with
  // nothing passed.
  EXPECT_EQ(r["passed"], 0);
  EXPECT_EQ(r["skipped"], 6);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // This compares the order as well as the names, so the result must keep its keys as inserted;
  // sorted keys would begin with "checks".
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "total_checks", "passed", "failed", "skipped", "checks", "failures"}));
  EXPECT_EQ(r["checks"][3]["reason"], "file(s) missing");
}

TEST_F(SmokeCheck, TableOfChecks) {
  struct Case {
    const char* name;
    fs::path file;
    std::string content;
    std::function<Json(const fs::path&)> run;
    std::string status;
    // Left empty where only the status matters, as for the damaged file.
    std::string text;
  };
  // In the first case x gives 'a', y has no action and so counts as non-HOLD, and z has no id and
  // shows as '?'. The lower-case hold and the bare number 5 are passed over, which makes 3. The
  // same LONG against SELL conflict passes under SOFT_BIAS and fails under a hard bind, whatever
  // the letter case of the authority.
  const std::vector<Case> cases = {
      {"stale created", exec(),
       R"({"signals": {"x": {"id": "a", "state": "created", "action": "OPEN"}, "y": {"id": "b", "state": "CREATED"},
           "z": {"state": "CREATED", "action": "CLOSE"}, "h": {"id": "h", "state": "CREATED", "action": "hold"}, "n": 5}})",
       check_no_stale_created, "FAIL", "3 non-HOLD signals stuck in CREATED (first 5: ['a', 'b', '?'])"},
      {"signals as a list", exec(), R"({"signals": [{"signal_id": "s1", "state": "CREATED"}, {"state": "FILLED"}]})",
       check_no_stale_created, "FAIL", "1 non-HOLD signals stuck in CREATED (first 5: ['s1'])"},
      {"hold created", exec(), R"({"signals": [{"state": "CREATED", "action": "HOLD"}, {"state": "FILLED"}]})",
       check_no_hold_created, "FAIL", "1 HOLD signals stuck in CREATED state"},
      {"no hold created", exec(), R"({"signals": [{"state": "FILLED"}]})", check_no_hold_created, "PASS",
       "1 total signals, 0 HOLD CREATED"},
      {"damaged state file", exec(), "{oops", check_no_stale_created, "FAIL", ""},
      {"zero balance", agent(), R"({"position_open": true, "balance": 0, "equity": 10})", check_balance_integrity,
       "FAIL", "balance=0 <= 0 with open position"},
      {"no equity", agent(), R"({"position_open": true, "balance": 10})", check_balance_integrity, "FAIL",
       "position_open=True but balance=10 equity=None"},
      {"sane account", agent(), R"({"position_open": true, "balance": 10.5, "equity": 9})", check_balance_integrity,
       "PASS", "balance=10.5 equity=9"},
      {"no position", agent(), R"({"balance": 0})", check_balance_integrity, "PASS", "no open position"},
      {"dedupe at the limit", agent(), R"({"close_report_dedupe": 1000})", check_dedupe_not_overflowing, "PASS",
       "dedupe_size=1000"},
      {"dedupe over", agent(), Json{{"close_report_dedupe", Json(std::vector<int>(1001, 1))}}.dump(),
       check_dedupe_not_overflowing, "FAIL", "close_report_dedupe size=1001 > 1000 (possible unbounded growth)"},
      {"soft bias", contract(),
       R"({"macro": {"degraded": false, "macro_authority": "SOFT_BIAS", "binding_direction": "LONG", "allowed_side": "SELL"}})",
       check_binding_allowed_side, "PASS", "degraded=False authority=SOFT_BIAS binding=LONG"},
      {"hard bind against", contract(),
       R"({"macro": {"degraded": false, "macro_authority": "hard_bind", "binding_direction": "LONG", "allowed_side": "SELL"}})",
       check_binding_allowed_side, "FAIL", "authority=HARD_BIND binding=LONG but allowed_side=SELL (expected BUY)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(c.file, c.content);
    Json r = c.run(app());
    EXPECT_EQ(r["status"], c.status);
    // A passing check explains itself under "detail", a failing one under "reason".
    if (!c.text.empty()) EXPECT_EQ(r.value(c.status == "PASS" ? "detail" : "reason", ""), c.text);
    // Several rows share a path, so each one cleans up before the next writes its own content.
    fs::remove(c.file);
  }
}

// Only a clear contradiction fails. A lifecycle file without a current entry counts as flat, so it
// contradicts an open position, while "closing" is accepted when the agent has already dropped the
// position.
TEST_F(SmokeCheck, LifecycleAgreement) {
  struct Case {
    bool open;
    std::string lifecycle;
    std::string status;
    std::string text;
  } cases[] = {
      {true, R"({"current": {"status": "FLAT"}})", "FAIL", "agent says position_open but lifecycle is flat (orphaned)"},
      {true, R"({})", "FAIL", "agent says position_open but lifecycle is flat (orphaned)"},
      {false, R"({"current": {"status": "open"}})", "FAIL", "agent says no position but lifecycle says open"},
      {false, R"({"current": {"status": "closing"}})", "PASS", "agent_open=False lifecycle_state=closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifecycle);
    testing::write_file(agent(), Json{{"position_open", c.open}}.dump());
    testing::write_file(lifecycle(), c.lifecycle);
    Json r = check_lifecycle_consistency(app());
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r.value(c.status == "PASS" ? "detail" : "reason", ""), c.text);
  }
}

// A signal the trading state machine moved through EXECUTING and CONFIRMED
// back to IDLE stays FILLED and is no stale CREATED.
TEST_F(SmokeCheck, FinishedSignalsOfTheStateMachineAreNotStale) {
  bridge::TradingStateMachine machine(app());
  for (auto s : {bridge::TradingState::signaling, bridge::TradingState::risk_check, bridge::TradingState::executing,
                 bridge::TradingState::confirmed, bridge::TradingState::idle})
    machine.transition(s, "sig-1", std::string("COMPLETE"));
  // Read back from disk, because the check sees the file and not the machine's memory.
  Json state = testing::read_json_file(exec());
  EXPECT_EQ(state["signals"]["sig-1"]["state"], "FILLED");
  Json r = check_no_stale_created(app());
  EXPECT_EQ(r["status"], "PASS");
  // The finished signal still counts in the total; only its state keeps it out of the stale count.
  EXPECT_EQ(r["detail"], "1 total signals, 0 stale CREATED");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
