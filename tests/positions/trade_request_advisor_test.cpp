// The request writer and the panic close against the advisor stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "base/file_lock.hpp"
#include "bridge/trading_state_machine.hpp"
#include "positions/position_lifecycle.hpp"
#include "positions/pending_close.hpp"
#include "positions/positions_fixture.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;
using testing_world::PositionsTest;

// The manual clock with a hook that runs before each pause (a lock's wait
// polls through it), installed for one test and taken away after it.
class HookedClock : public base::ManualClock {
 public:
  std::function<void()> on_sleep;
  void sleep(double seconds) override {
    if (on_sleep) {
      auto hook = on_sleep;  // the hook may clear itself
      hook();
    }
    base::ManualClock::sleep(seconds);
  }
};
struct HookedClockGuard {
  std::shared_ptr<HookedClock> clock = std::make_shared<HookedClock>();
  std::shared_ptr<base::Clock> before = base::set_clock(clock);
  ~HookedClockGuard() { base::set_clock(before); }
};

class WriterWithAdvisor : public PositionsTest {
 protected:
  void SetUp() override {
    PositionsTest::SetUp();
    opt.bridge_dir = bridge_dir;
    reset_open_refusal_memory();
  }
  // The stand-in opens one BUY position and publishes it; the trader state
  // takes it in with an attribution.
  void holding() {
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
    write_file(bridge_dir / "to_ea/o1.request.json",
               Json{{"signal_id", "o1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.02}}.dump());
    sim->step();
    fs::remove(bridge_dir / "from_ea/o1.report.json");
    ASSERT_EQ(sim->positions().size(), 1u);
    Json state = load_state();
    state["position_decision_id"] = "dec-open";
    state["position_attribution"] = {{"strategy_id", "ema_macd"}, {"decision_id", "dec-open"}, {"regime", "TRENDING"}};
    save_state(state);
  }
  long long ticket() const { return sim->positions().front().ticket; }
  fs::path request_file(const std::string& id) const { return bridge_dir / "to_ea" / (id + ".request.json"); }
  std::vector<Json> ledger_for(const std::string& decision_id) const {
    std::vector<Json> out;
    for (const auto& line : base::split(base::read_text(app_root() / "logs/decision_ledger.ndjson").value_or(""), '\n'))
      if (!line.empty()) {
        Json j = *base::parse_json(line);
        if (j.dump().find(decision_id) != std::string::npos) out.push_back(j);
      }
    return out;
  }

  advisor_sim::Options opt;
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
};

TEST_F(WriterWithAdvisor, CloseCarriesTheStatesAttributionCloseTicketNone) {
  holding();
  TradeRequest close;
  close.action = "CLOSE";
  close.side = "BUY";
  close.sig_id = "c1";
  close.request_origin = "pipeline_sltp";
  ASSERT_EQ(write_trade_request(close), "c1");
  const Json req = read_json_file(request_file("c1"));
  ASSERT_TRUE(req.contains("attribution"));
  EXPECT_EQ(req["attribution"]["strategy_id"], "ema_macd");
  EXPECT_EQ(req["attribution"]["action"], "CLOSE");
  EXPECT_EQ(req["request_origin"], "pipeline_sltp");
  const Json lifecycle = load_position_lifecycle();
  EXPECT_EQ(lifecycle["current"]["status"], "closing");
  EXPECT_EQ(lifecycle["current"]["ticket"], ticket());

  // c1's report came (the report consumer lets its claim on the position
  // go): a close by ticket may follow.
  release_close(ticket());
  TradeRequest by_ticket;
  by_ticket.action = "CLOSE_TICKET";
  by_ticket.side = "BUY";
  by_ticket.sig_id = "c2";
  by_ticket.ticket = ticket();
  ASSERT_EQ(write_trade_request(by_ticket), "c2");
  EXPECT_FALSE(read_json_file(request_file("c2")).contains("attribution"));
}

TEST_F(WriterWithAdvisor, PositionCapRefusesAPipelineOpen) {
  holding();
  write_file(app.app_dir() / "config/risk_governor_rules.json", Json{{"max_positions", 1}}.dump());
  core::refresh_config_cache();
  TradeRequest open;
  open.action = "OPEN";
  open.side = "SELL";
  open.entry = 2000;
  open.sl = 2005;
  open.tp = 1990;
  open.sig_id = "o_cap";
  open.request_origin = "pipeline_dispatch";
  EXPECT_FALSE(write_trade_request(open));
  EXPECT_NE(daemon_log().find("[AUDIT] max positions reached (current=1 max=1), blocking OPEN SELL"), std::string::npos)
      << daemon_log();
}

TEST_F(WriterWithAdvisor, PostFillRepairIsRefusedAndTheFilledDecisionStaysFilled) {
  _transition_decision_state("dec-pf", "EXECUTING");
  _close_decision_state("dec-pf", "CONFIRMED", std::string("OPEN_FILLED"));
  const auto before = ledger_for("dec-pf").size();
  PostFillRepair fill;
  fill.ticket = 4242;
  fill.side = "BUY";
  fill.fill_price = 2000;
  fill.sl = 1999.6;
  fill.tp = 2002;
  fill.volume = 0.02;
  fill.decision_id = "dec-pf";
  EXPECT_FALSE(_queue_post_fill_sl_tp_repair(fill));
  EXPECT_NE(daemon_log().find("[PIPELINE_OWNER] blocked legacy trade request origin=legacy_post_fill_repair "
                              "action=MODIFY_SL"),
            std::string::npos);
  EXPECT_EQ(daemon_log().find("action=MODIFY_TP"), std::string::npos);  // the target needed no repair
  EXPECT_FALSE(fs::exists(request_file("postfill_4242_MODIFY_SL")));
  EXPECT_EQ(ledger_for("dec-pf").size(), before);  // no REJECTED transition
  EXPECT_EQ(_get_trading_state_machine()->get_current_state("dec-pf"), bridge::TradingState::idle);
  // Nothing to repair, or no ticket: false without a request.
  fill.sl = 1999.0;
  EXPECT_FALSE(_queue_post_fill_sl_tp_repair(fill));
  fill.ticket = 0;
  fill.sl = 1999.6;
  EXPECT_FALSE(_queue_post_fill_sl_tp_repair(fill));
}

TEST_F(WriterWithAdvisor, PanicWithoutPositionRequestsNothingButEngagesTheKillSwitch) {
  sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
  sim->step();  // a flat terminal
  const fs::path runtime = app.app_dir() / "tenants/default/ops/runtime_state.json";
  write_file(runtime, Json{{"pending_auto_actions", Json::array()}, {"operator_note", "keep"}}.dump());
  const Json r = trigger_panic_close_and_block("MANUAL_PANIC_GUI", "gui");
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["kill_switch"], true);
  EXPECT_EQ(r["close_requested"], false);
  EXPECT_EQ(r["requested_actions"], Json::array());
  EXPECT_EQ(r["detected_positions"], 0);
  EXPECT_EQ(r["position_ticket"], 0);
  EXPECT_EQ(r["positions_closed"], true);
  EXPECT_EQ(r["still_open"], Json::array());
  const std::string message = r["message"];
  EXPECT_EQ(message.rfind("紧急阻断已生效: kill_switch=ON, soft_limits_cleared=0", 0), 0u) << message;
  EXPECT_NE(message.find("requested_actions=NONE, detected_positions=0"), std::string::npos) << message;
  const Json saved = read_json_file(runtime);
  EXPECT_EQ(saved["kill_switch"], true);
  EXPECT_EQ(saved["operator_note"], "keep");
  EXPECT_NE(daemon_log().find("[PANIC] 紧急阻断已生效"), std::string::npos);
}

TEST_F(WriterWithAdvisor, PanicClosesTheLivePositionAndDeletesPendingOpensOnly) {
  holding();
  write_file(request_file("dispatch_9"), Json{{"signal_id", "dispatch_9"}, {"action", "open"}}.dump());
  write_file(request_file("exit_1_MODIFY_SL"), Json{{"signal_id", "exit_1_MODIFY_SL"}, {"action", "MODIFY_SL"}}.dump());
  write_file(request_file("broken"), "{not json");
  // The names carry the second the panic began (its wait moves the clock on).
  const std::string t = std::to_string(base::now_epoch_s());
  const std::string ms = std::to_string(base::now_epoch_ms());
  const Json r = trigger_panic_close_and_block("MANUAL_PANIC_GUI", "gui");
  EXPECT_EQ(r["close_requested"], true);
  // One close for the one position: the whole close, no second one by ticket.
  EXPECT_EQ(r["requested_actions"], (Json::array({"CLOSE"})));
  EXPECT_EQ(r["pending_open_requests_cleared"], 1);
  EXPECT_EQ(r["detected_positions"], 1);
  EXPECT_EQ(r["position_ticket"], ticket());
  EXPECT_FALSE(fs::exists(request_file("dispatch_9")));
  EXPECT_TRUE(fs::exists(request_file("exit_1_MODIFY_SL")));
  EXPECT_TRUE(fs::exists(request_file("broken")));

  const Json all = read_json_file(request_file("panic_close_all_" + t));
  EXPECT_EQ(all["action"], "CLOSE");
  EXPECT_EQ(all["side"], "BUY");
  EXPECT_EQ(all["volume"], 0.02);
  EXPECT_EQ(all["decision_id"], "dec-open");
  EXPECT_EQ(all["request_origin"], "manual_panic");
  EXPECT_EQ(all["attribution"]["strategy_id"], "ema_macd");
  EXPECT_EQ(all["intent_id"], "panic_close_all_" + t + "_unknown_CLOSE_BUY_0_0_" + ms);
  EXPECT_EQ(all["ticket"], ticket());  // the position it means, and no other
  EXPECT_FALSE(fs::exists(request_file("panic_close_ticket_" + std::to_string(ticket()) + "_" + t)));
  EXPECT_EQ(pending_close(ticket())->origin, "manual_panic");
  EXPECT_NE(daily_log().find("[PANIC] Panic close issued: action=CLOSE positions=1 side=BUY vol=0.02"),
            std::string::npos);
  EXPECT_EQ(read_json_file(app.app_dir() / "tenants/default/ops/runtime_state.json")["kill_switch"], true);

  // The stand-in did not take the closes while the panic looked: asked is not
  // closed, and the answer says what is still open.
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["positions_closed"], false);
  EXPECT_EQ(r["still_open"], Json::array({ticket()}));
  EXPECT_NE(r["message"].get<std::string>().find(", still_open=" + std::to_string(ticket()) +
                                                 " (no close confirmed within 10 s)"),
            std::string::npos)
      << r["message"];

  // The stand-in closes the position.
  sim->step();
  EXPECT_TRUE(sim->positions().empty());
}

// Another road's close of the position (the exit pass's stop, here)
// pends whether the panic sees its claim before it writes or meets it while
// it claims the position itself: either way that close is the panic's, it
// counts as requested and no second request is written.
TEST_F(WriterWithAdvisor, PanicCountsAPendingCloseOfItsPositionWheneverItMeetsIt) {
  enum class Seen { before_the_panic, while_the_panic_claims };
  for (const Seen seen : {Seen::before_the_panic, Seen::while_the_panic_claims}) {
    SCOPED_TRACE(seen == Seen::before_the_panic ? "before the panic" : "while the panic claims");
    fs::remove_all(bridge_dir / "to_ea");
    fs::create_directories(bridge_dir / "to_ea");
    holding();
    HookedClockGuard hooked;
    const fs::path claims_lock = core::agent_state_path().parent_path() / "pending_close.json.lock";
    std::optional<base::FileLock> held_claims;
    if (seen == Seen::before_the_panic) {
      ASSERT_FALSE(claim_close(ticket(), "exit_sl_1", "pipeline_sltp"));
    } else {
      // The panic finds no claim, then waits for the claims file while the
      // exit pass claims the position.
      held_claims.emplace(claims_lock);
      hooked.clock->on_sleep = [&] {
        if (!held_claims) return;
        held_claims.reset();
        ASSERT_FALSE(claim_close(ticket(), "exit_sl_1", "pipeline_sltp"));
      };
    }
    const std::string t = std::to_string(base::now_epoch_s());
    const Json r = trigger_panic_close_and_block();
    hooked.clock->on_sleep = nullptr;
    EXPECT_FALSE(held_claims);
    EXPECT_EQ(r["close_requested"], true) << r;
    EXPECT_EQ(r["requested_actions"], Json::array({"CLOSE"}));
    EXPECT_NE(r["message"].get<std::string>().find("close_requested=True, requested_actions=CLOSE"), std::string::npos)
        << r["message"];
    EXPECT_FALSE(fs::exists(request_file("panic_close_all_" + t)));
    EXPECT_FALSE(fs::exists(request_file("panic_close_ticket_" + std::to_string(ticket()) + "_" + t)));
    EXPECT_EQ(pending_close(ticket())->signal_id, "exit_sl_1");
    EXPECT_NE(daily_log().find("[PANIC] close exit_sl_1 (pipeline_sltp) of ticket " + std::to_string(ticket()) +
                               " is pending; no second request"),
              std::string::npos);
    release_close(ticket());
    sim.reset();
  }
}

// The panic's close is published after a wait for the claims file, during
// which its position closed and another opened: the close names its
// ticket, so the new position stays open.
TEST_F(WriterWithAdvisor, PanicCloseTakesOnlyThePositionItMeant) {
  holding();
  const long long meant = ticket();
  HookedClockGuard hooked;
  std::optional<base::FileLock> held_claims(std::in_place,
                                            core::agent_state_path().parent_path() / "pending_close.json.lock");
  hooked.clock->on_sleep = [&] {
    if (!held_claims) return;
    held_claims.reset();
    write_file(bridge_dir / "to_ea/x1.request.json",
               Json{{"signal_id", "x1"}, {"action", "CLOSE_TICKET"}, {"ticket", meant}, {"side", "BUY"}}.dump());
    write_file(bridge_dir / "to_ea/o2.request.json",
               Json{{"signal_id", "o2"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.01}}.dump());
    sim->step();
    fs::remove(bridge_dir / "from_ea/x1.report.json");
    fs::remove(bridge_dir / "from_ea/o2.report.json");
  };
  const Json r = trigger_panic_close_and_block();
  hooked.clock->on_sleep = nullptr;
  ASSERT_FALSE(held_claims);
  ASSERT_EQ(sim->positions().size(), 1u);
  const long long opened_meanwhile = sim->positions().front().ticket;
  ASSERT_NE(opened_meanwhile, meant);
  EXPECT_EQ(r["requested_actions"], Json::array({"CLOSE"}));
  sim->step();
  ASSERT_EQ(sim->positions().size(), 1u);
  EXPECT_EQ(sim->positions().front().ticket, opened_meanwhile);
}

// A runtime state another process holds locked keeps the panic waiting no
// longer than its bound: the kill switch is reported FAILED and the
// position's close is still requested.
TEST_F(WriterWithAdvisor, PanicWaitsBoundedForALockedRuntimeState) {
  holding();
  std::optional<base::FileLock> held(std::in_place,
                                     app.app_dir() / "tenants/default/ops/runtime_state.json.lock");
  auto panic = std::async(std::launch::async, [] { return trigger_panic_close_and_block(); });
  const bool finished = panic.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held.reset();
  ASSERT_TRUE(finished) << "the panic waited on the runtime state's lock";
  const Json r = panic.get();
  EXPECT_EQ(r["kill_switch"], false);
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["message"].get<std::string>().find("kill_switch=FAILED"), std::string::npos) << r["message"];
  EXPECT_EQ(r["requested_actions"], Json::array({"CLOSE"}));
  EXPECT_NE(daemon_log().find("[PANIC] kill switch not saved to the tenant runtime state: Could not acquire lock on"),
            std::string::npos)
      << daemon_log();
}

TEST_F(WriterWithAdvisor, PanicLeavesOutAnActionWhoseFileWasNotWritten) {
  holding();
  const std::string t = std::to_string(base::now_epoch_s());
  fs::create_directories(request_file("panic_close_all_" + t));  // a folder where the file should go
  const Json r = trigger_panic_close_and_block();
  EXPECT_EQ(r["requested_actions"], Json::array({"CLOSE_TICKET"}));
  EXPECT_EQ(r["close_requested"], true);
  EXPECT_NE(daemon_log().find("Write req failed: "), std::string::npos);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
