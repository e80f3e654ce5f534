/*
 * Exercises the calls through which trading code reaches its surroundings: the total-loss reading,
 * the drawdown reading, the decision state machine and the blackboard. The tests put rule,
 * blackboard or ops files under the fixture's app folder, call an adapter, then check the returned
 * value or the traces it left in the ledger, the daemon log and the execution record. Drawdown
 * feeds the total-loss reading as one more candidate. The state machine is made once per process
 * and a failure to make it is remembered too, so the order of set-up and first call matters.
 */
#include "positions/trader_adapters.hpp"

#include <gtest/gtest.h>

#include "core/blackboard.hpp"

#include "base/file_io.hpp"

#include "bridge/execution_state.hpp"
#include "bridge/trading_state_machine.hpp"
#include "market/context_services.hpp"
#include "positions/positions_fixture.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::write_file;
using testing_world::PositionsTest;

class TraderAdapters : public PositionsTest {
 protected:
  // Replaces the rules as a whole, so a threshold from one case does not carry into the next; an
  // empty object leaves the default threshold in force.
  void rules(const Json& override_rules) {
    write_file(app.app_dir() / "config/risk_governor_rules.json", override_rules.dump());
  }
  // A missing ledger gives an empty list, and the empty piece after the last newline is skipped
  // rather than parsed.
  std::vector<Json> ledger() const {
    std::vector<Json> out;
    auto text = base::read_text(app_root() / "logs/decision_ledger.ndjson").value_or("");
    for (const auto& line : base::split(text, '\n'))
      if (!line.empty()) out.push_back(*base::parse_json(line));
    return out;
  }
};

TEST_F(TraderAdapters, TotalLossStopCases) {
  struct Case {
    const char* name;
    Json rules;
    Json state;
    double current;
    const char* source;
    bool active;
  } cases[] = {
      {"no capital: ignored", Json::object(), Json{{"daily_loss_pct", 12.0}, {"equity", 0}, {"balance", 0}}, 0.0,
       "NONE", false},
      {"threshold 10 reached", Json{{"account_total_loss_stop_pct", 10}},
       Json{{"daily_loss_pct", 12.0}, {"equity", 5000.0}}, 12.0, "STATE_DAILY_LOSS", true},
      {"threshold 0 never active", Json{{"account_total_loss_stop_pct", 0}},
       Json{{"daily_loss_pct", 50.0}, {"balance", 5000.0}}, 50.0, "STATE_DAILY_LOSS", false},
      {"the earlier candidate on a tie", Json{{"account_total_loss_stop_pct", 10}},
       Json{{"intraday_drawdown_pct", -8.0}, {"daily_loss_pct", 8.0}, {"equity", 100.0}}, 8.0,
       "STATE_INTRADAY_DRAWDOWN", false},
      {"above 100 is no reading", Json::object(), Json{{"daily_loss_pct", 101.0}, {"equity", 100.0}}, 0.0, "NONE",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules change between calls with no refresh in between, so each snapshot has to use the
    // file as it stands now.
    rules(c.rules);
    Json snap = _get_total_loss_stop_snapshot(c.state);
    EXPECT_EQ(snap["current_pct"], c.current);
    EXPECT_EQ(snap["current_source"], c.source);
    EXPECT_EQ(snap["active"], c.active);
  }
  rules(Json::object());
  EXPECT_EQ(_get_total_loss_stop_snapshot()["threshold_pct"], 30.0);
}

TEST_F(TraderAdapters, RuntimeDrawdownFromTheBlackboardAndTheOpsGoals) {
  EXPECT_EQ(_read_runtime_drawdown_snapshot().source, "NONE");
  write_file(app.app_dir() / "blackboard_state.json", R"({"Risk_Commissar": {"current_drawdown_pct": -7.25}})");
  write_file(app.app_dir() / "tenants/default/ops/system_state.json",
             R"({"sections": {"goals": {"gates": {"max_drawdown_pct": {"current": 9.123456}}}}})");
  auto dd = _read_runtime_drawdown_snapshot();
  // Rounded to four decimals: 9.123456 becomes 9.1235.
  EXPECT_EQ(dd.pct, 9.1235);
  EXPECT_EQ(dd.source, "OPS_MAX_DRAWDOWN_GATE");
  write_file(app.app_dir() / "tenants/default/ops/system_state.json", "{damaged");
  // An unreadable ops file costs only its own reading; the blackboard's -7.25 still counts, as
  // 7.25.
  dd = _read_runtime_drawdown_snapshot();
  EXPECT_EQ(dd.pct, 7.25);
  EXPECT_EQ(dd.source, "BLACKBOARD_CURRENT_DRAWDOWN");
  // It joins the total-loss candidates.
  Json snap = _get_total_loss_stop_snapshot(Json{{"daily_loss_pct", 5.0}, {"equity", 100.0}});
  EXPECT_EQ(snap["current_pct"], 7.25);
  EXPECT_EQ(snap["current_source"], "BLACKBOARD_CURRENT_DRAWDOWN");
  // What this process's board writes, then another writer's replacement.
  ASSERT_TRUE(core::runtime_blackboard()->update("Risk_Commissar", "current_drawdown_pct", 12.5));
  EXPECT_EQ(_read_runtime_drawdown_snapshot().pct, 12.5);
  ASSERT_TRUE(base::atomic_write_json(app.app_dir() / "blackboard_state.json",
                                      Json{{"Risk_Commissar", {{"current_drawdown_pct", 3.5}}}}));
  // The replaced file wins over the 12.5 this process wrote itself, so the reading may not rest on
  // the board's memory alone.
  EXPECT_EQ(_read_runtime_drawdown_snapshot().pct, 3.5);
  write_file(app.app_dir() / "blackboard_state.json", "");
  // An empty file means no reading at all, neither the last known figure nor a drawdown of zero
  // with a source.
  EXPECT_EQ(_read_runtime_drawdown_snapshot().source, "NONE");
}

TEST_F(TraderAdapters, DecisionStatesMoveThroughTheMachineAndTheLedger) {
  auto machine = _get_trading_state_machine();
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->project_root(), app_root());
  EXPECT_EQ(machine->state_file(), data() / "execution_state.json");
  EXPECT_EQ(_get_trading_state_machine(), machine);  // one per process

  _transition_decision_state("", "EXECUTING");  // an empty id does nothing
  EXPECT_TRUE(machine->get_all_active().empty());

  // State names are accepted in either case.
  _transition_decision_state("dec-1", "executing", std::string("dispatch"), Json{{"ticket", 9}});
  EXPECT_EQ(machine->get_current_state("dec-1"), bridge::TradingState::executing);
  // Kept so that the repeated move can be shown to add nothing to the log.
  const std::string log_before = daemon_log();
  _transition_decision_state("dec-1", "EXECUTING");  // refused, silently
  EXPECT_EQ(daemon_log(), log_before);
  _transition_decision_state("dec-1", "IDLE");  // refused, logged
  EXPECT_NE(daemon_log().find("state transition failed: decision=dec-1 to=IDLE err=非法迁移：不能从 EXECUTING 跳转到 IDLE"),
            std::string::npos);

  // Closing makes two moves, EXECUTING to CONFIRMED and then on to IDLE, so one call ends with the
  // decision ready for reuse.
  _close_decision_state("dec-1", "CONFIRMED", std::string("FILLED"), Json{{"ticket", 9}});
  EXPECT_EQ(machine->get_current_state("dec-1"), bridge::TradingState::idle);
  // The execution record keeps its final state: the return to IDLE records
  // the fill again with reason COMPLETE, never CREATED.
  auto entry = bridge::get_signal_state(data() / "execution_state.json", "dec-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["state"], "FILLED");
  EXPECT_EQ((*entry)["history"].back()["state"], "FILLED");
  EXPECT_EQ((*entry)["history"].back()["reason"], "COMPLETE");
  auto lines = ledger();
  // One line for entering EXECUTING, one for CONFIRMED and one for the return to IDLE; the empty
  // id and the two refused moves leave none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["payload"]["to_state"], "CONFIRMED");
  EXPECT_EQ(lines[1]["payload"]["ticket"], 9);
  EXPECT_EQ(lines[2]["payload"]["reason"], "COMPLETE");
}

// The obstacle has to be in place before the first request for the machine, because that outcome,
// null included, is kept for the process. A test that expects a machine cannot follow in the same
// process unless the kept result is dropped in between.
TEST_F(TraderAdapters, AMachineThatCannotBeMadeIsRememberedAndSkipped) {
  // The storage root's data folder cannot be made: a file stands in its place.
  fs::remove_all(app.app_dir() / "data");
  write_file(app.app_dir() / "data", "x");
  core::refresh_config_cache();
  EXPECT_EQ(_get_trading_state_machine(), nullptr);
  EXPECT_NE(daemon_log().find("state machine init failed: "), std::string::npos);
  _transition_decision_state("dec-2", "SIGNALING");  // without a machine, nothing happens
  fs::remove(app.app_dir() / "data");
  EXPECT_EQ(_get_trading_state_machine(), nullptr);  // never retried in this process
}

TEST_F(TraderAdapters, BlackboardUpdatesAndTheVolatilityFallback) {
  EXPECT_TRUE(_runtime_blackboard_update("Account", "balance", 10.5));
  EXPECT_EQ(pelmora::testing::read_json_file(app.app_dir() / "blackboard_state.json")["Account"]["balance"], 10.5);
  // Nothing here supplies a volatility reading, so the neutral factor 1.0 comes back, which leaves
  // whatever it multiplies unchanged.
  Json vol = _get_vol_multiplier();
  EXPECT_EQ(vol["multiplier"], 1.0);
  EXPECT_EQ(vol["regime"], "UNKNOWN");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
