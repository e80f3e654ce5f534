// Promotion modes, release gates, rollback triggers and the automatic
// rollback; the paper statistics and the paper trading gate.
#include <gtest/gtest.h>

#include <cmath>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "core/app_paths.hpp"
#include "core/tenant_manager.hpp"
#include "evolution/paper_gate.hpp"
#include "evolution/rollout_manager.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Tests stage their inputs as files and runtime state below root() and then call the rollout
// functions on that directory. GoogleTest constructs the fixture anew for each test, so the app
// directory and the clock are set up again every time.
class RolloutTest : public ::testing::Test {
 public:
  fs::path root() const { return app.app_dir(); }
  void gates(const Json& content) { testing::write_file(root() / "ops/release_gates.json", content.dump()); }
  // Merges the given keys into the tenant's state and leaves the others alone. It stands for an
  // edit made outside the rollout functions, so it adds no audit event: the first test counts two
  // events although it also calls this once.
  void set_state(const std::string& tenant, const Json& values) {
    core::update_runtime_state(root(), tenant, [&](Json& s, bool) {
      for (auto it = values.begin(); it != values.end(); ++it) s[it.key()] = it.value();
      return true;
    });
  }
  std::vector<Json> audit() const { return base::read_ndjson(root() / "logs/chat_tuning_audit.ndjson"); }
  // Each ledger ends with a line that is not JSON. The statistics have to skip it: two values give
  // total_trades 2, not 3 and not a failure.
  void ledger(const std::vector<double>& pnls) {
    std::string text;
    for (double p : pnls) text += Json{{"pnl", p}}.dump() + "\n";
    testing::write_file(root() / "logs/paper_trading_ledger.ndjson", text + "not json\n");
  }
  testing::AppDirFixture app;
  testing::ClockGuard clock;
};

TEST_F(RolloutTest, ModeChangeIsAuditedAndKeepsAnOperatorsKillSwitch) {
  // A tenant without stored state counts as shadow, which is why the first change reports shadow
  // as its previous mode.
  EXPECT_EQ(get_promotion_mode(root(), "t1"), "shadow");
  const Json audit1 = set_promotion_mode(root(), "t1", "paper");
  EXPECT_EQ(audit1["previous_mode"], "shadow");
  EXPECT_EQ(audit1["triggered_by"], "manual");
  // An operator stops the tenant meanwhile; the next mode change keeps it.
  set_state("t1", Json{{"kill_switch", true}});
  const Json audit2 = set_promotion_mode(root(), "t1", "canary_10pct");
  EXPECT_EQ(audit2["previous_mode"], "paper");
  const Json state = core::load_runtime_state(root(), "t1");
  EXPECT_EQ(state["promotion_mode"], "canary_10pct");
  EXPECT_EQ(state["kill_switch"], true);
  EXPECT_EQ(state["promotion_updated_at"], audit2["promotion_updated_at"]);
  // One event per successful mode change, and the payload repeats the record that
  // set_promotion_mode returned, timestamp included.
  const auto events = audit();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["category"], "promotion_change");
  EXPECT_EQ(events[1]["payload"]["mode_change"], audit2);

  try {
    // ADD_FAILURE catches a call that wrongly returns. The name is checked before anything is
    // stored, so the mode read afterwards is still canary_10pct.
    set_promotion_mode(root(), "t1", "canary");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid promotion mode: canary. Valid: ['shadow', 'paper', 'canary_10pct', 'full']");
  }
  EXPECT_EQ(get_promotion_mode(root(), "t1"), "canary_10pct");
}

TEST_F(RolloutTest, GatesOfTheStepToTheNextMode) {
  // The name of a gate sets its direction: a min_ gate is compared with >= and a max_ gate with
  // <=. The paper gate has a minimum of zero to tell a met limit apart from a missing statistic.
  gates(Json{{"promotion_gates",
              {{"shadow_to_paper", {{"min_shadow_signals", 300}, {"max_schema_validation_error_rate_pct", 0.5}}},
               {"paper_to_canary_10pct", {{"min_paper_trades", 0}}}}}});
  struct Case {
    const char* name;
    const char* mode;  // nullptr: no state
    // An empty object means that nothing was measured, while nullopt asks the evaluation to load
    // the paper statistics itself.
    std::optional<Json> stats;
    // One flag per gate, in the order the gates are written. A statistic that is not given counts
    // as zero, so in shadow 0 >= 300 fails while 0 <= 0.5 passes.
    std::vector<bool> ready;
  } cases[] = {
      {"no state: shadow, one unmet and one met", nullptr, Json::object(), {false, true}},
      {"zero trades meet a minimum of zero", "paper", Json::object(), {true}},
      {"last mode: no gates", "full", Json::object(), {}},
      {"mode outside the order: no gates", "canary", Json::object(), {}},
      {"no step in the file", "canary_10pct", Json::object(), {}},
      {"paper statistics when none are given", "paper", std::nullopt, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tenant is named after its mode so that one case's state does not leak into another;
    // t_none is never given a state and therefore shows the default mode.
    const std::string tenant = c.mode ? std::string("t_") + c.mode : "t_none";
    if (c.mode) set_state(tenant, Json{{"promotion_mode", c.mode}});
    const Json records = evaluate_promotion_gates(root(), tenant, c.stats);
    // The size must match before the loop indexes the records, and for three cases an empty list
    // is the whole expectation.
    ASSERT_EQ(records.size(), c.ready.size());
    for (std::size_t i = 0; i < c.ready.size(); ++i) EXPECT_EQ(records[i]["ready"].get<bool>(), c.ready[i]);
  }
  const Json shadow = evaluate_promotion_gates(root(), "t_none", Json::object());
  EXPECT_EQ(shadow[0]["gate"], "min_shadow_signals");
  EXPECT_EQ(shadow[0]["operator"], ">=");
  EXPECT_EQ(shadow[1]["operator"], "<=");
  EXPECT_EQ(shadow[1]["next_mode"], "paper");
  // A statistic that is not a number is an input error. It is not treated as zero, which would
  // look like an ordinary unmet gate.
  EXPECT_THROW(evaluate_promotion_gates(root(), "t_none", Json{{"min_shadow_signals", "many"}}), RolloutInputError);
  // Without the gates file there are no records at all, so a caller has to tell an empty list
  // apart from a list of gates that are all ready.
  fs::remove(root() / "ops/release_gates.json");
  EXPECT_TRUE(evaluate_promotion_gates(root(), "t_none", Json::object()).empty());
}

TEST_F(RolloutTest, TriggersAndTheKillSwitchRoad) {
  // The loss metric is given in none of the calls below. Read as 0 it would satisfy "!= 1", so
  // this trigger shows that a missing metric does not fire.
  gates(Json{{"rollback_triggers",
              Json::array({Json{{"id", "ne"}, {"metric", "loss"}, {"operator", "!="}, {"threshold", 1}},
                           Json{{"id", "ks"}, {"metric", "kill_switch"}, {"operator", "=="}, {"threshold", 1}},
                           Json{{"id", "dd"}, {"metric", "drawdown"}, {"operator", ">"}, {"threshold", 5}}})}});
  // The runtime state wins over the statistics of the same name.
  Json fired = evaluate_rollback_triggers(root(), Json{{"kill_switch", 0}, {"drawdown", 5.123456}}, Json{{"kill_switch", true}});
  // The boolean kill switch compares equal to the threshold 1, and 5.123456 is above 5. Fired
  // triggers keep their order from the file, and the reported value is rounded to four decimals,
  // giving 5.1235.
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0]["id"], "ks");
  EXPECT_EQ(fired[1]["current_value"], 5.1235);
  // The operator ">" is strict, so a drawdown of exactly 5 does not fire.
  EXPECT_TRUE(evaluate_rollback_triggers(root(), Json{{"drawdown", 5}}, Json::object()).empty());

  // Shadow is always safe.
  EXPECT_TRUE(check_rollout_safety(root(), "t1", Json{{"drawdown", 9}}, Json::object())["safe"].get<bool>());
  // The same drawdown of 9 has just passed in shadow; leaving shadow is what makes the triggers
  // count.
  set_promotion_mode(root(), "t1", "canary_10pct");
  set_state("t1", Json{{"operator_note", "keep"}});
  // The check does more than report: on a fired trigger it carries out the rollback itself and
  // returns its result under "rollback". Calling it therefore can change the tenant's state and
  // the audit log.
  const Json r = check_rollout_safety(root(), "t1", Json{{"drawdown", 9}}, Json::object());
  EXPECT_FALSE(r["safe"].get<bool>());
  EXPECT_EQ(r["reason"], "ROLLBACK_TRIGGER:dd");
  EXPECT_EQ(r["action"], "AUTO_ROLLBACK");
  EXPECT_TRUE(r["rollback"]["success"].get<bool>());
  EXPECT_TRUE(r["rollback"]["kill_switch_activated"].get<bool>());
  // Built from the trigger id and the clock in whole seconds, so the expected text depends on the
  // time held by the clock guard.
  EXPECT_EQ(r["rollback"]["rollback_id"], "auto_dd_1800000000");
  const Json state = core::load_runtime_state(root(), "t1");
  EXPECT_EQ(state["kill_switch"], true);
  // This tenant has no last_known_good_tag. With nothing to go back to, the rollback falls back to
  // the kill switch and says so in the reason.
  EXPECT_EQ(state["kill_switch_reason"], "rollback_triggered:dd_no_snapshot");
  // The rollback updates the state key by key; replacing the whole object would lose what an
  // operator stored there.
  EXPECT_EQ(state["operator_note"], "keep");
  EXPECT_EQ(audit().back()["category"], "auto_rollback");

  // A known-good tag the stand-in cannot restore still stops the tenant.
  set_state("t2", Json{{"last_known_good_tag", "v7"}});
  // Called directly, without the safety check, and with a trigger that holds only its id. The
  // failed restore is reported in "error" and does not throw, so the caller still learns that the
  // kill switch is on.
  const Json r2 = trigger_auto_rollback(root(), "t2", Json{{"id", "dd"}});
  EXPECT_TRUE(r2["kill_switch_activated"].get<bool>());
  EXPECT_EQ(r2["previous_tag"], "v7");
  EXPECT_NE(r2["error"].get<std::string>(), "");
  EXPECT_EQ(core::load_runtime_state(root(), "t2")["kill_switch"], true);

  // A trigger lacking its operator and threshold throws. Skipping it quietly would leave the
  // tenant without that protection.
  gates(Json{{"rollback_triggers", Json::array({Json{{"id", "x"}, {"metric", "m"}}})}});
  EXPECT_THROW(evaluate_rollback_triggers(root(), Json::object(), Json::object()), RolloutInputError);
}

TEST_F(RolloutTest, PaperStatistics) {
  struct Case {
    const char* name;
    std::vector<double> pnls;
    long long trades;
    // For -10, 20, -5 the running total goes -10, 10, 5. One win in three gives 33.3, the factor
    // is 20 / 15 = 1.33, and the fall from the peak of 10 to 5 is 50 percent. The opening loss has
    // no positive peak to fall from and adds nothing.
    double win_rate, pf, total, dd;
  } cases[] = {
      {"only wins: unbounded factor, no drawdown", {10, 20}, 2, 100.0, INFINITY, 30.0, 0.0},
      {"first loss adds no drawdown", {-10, 20, -5}, 3, 33.3, 1.33, 5.0, 50.0},
      {"no lines", {}, 0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left a ledger behind. Writing an empty one would still produce the "not
    // json" line, so the file is removed to test a missing ledger.
    if (c.pnls.empty()) fs::remove(root() / "logs/paper_trading_ledger.ndjson");
    else ledger(c.pnls);
    const PaperStats s = paper_trading_stats(root());
    EXPECT_EQ(s.total_trades, c.trades);
    EXPECT_DOUBLE_EQ(s.win_rate, c.win_rate);
    EXPECT_DOUBLE_EQ(s.profit_factor, c.pf);
    EXPECT_DOUBLE_EQ(s.total_pnl, c.total);
    EXPECT_DOUBLE_EQ(s.max_drawdown_pct, c.dd);
  }
  // Written out, the unbounded factor is 999.0 and the text is standard JSON.
  ledger({10});
  // JSON has no infinity, so the loader replaces the INFINITY that PaperStats carries in memory.
  // Code that reads the written form has to treat 999.0 as "no losses".
  const std::string text = load_paper_trading_stats(root()).dump();
  EXPECT_EQ(text.find("Infinity"), std::string::npos);
  EXPECT_EQ(Json::parse(text)["profit_factor"], 999.0);
}

// The gate takes no directory in its constructor and finds its files through the app directory of
// the process. The app member therefore has to exist before a test creates a gate.
class PaperGateTest : public ::testing::Test {
 public:
  fs::path manifest() const { return app.app_dir() / "strategies/my_strat.manifest.json"; }
  testing::AppDirFixture app;
  testing::ClockGuard clock;
};

TEST_F(PaperGateTest, BlockersUntilTheSessionEarnsPromotion) {
  // The author key plays no part in promotion; it is there to show that updating the manifest
  // keeps fields the gate does not know.
  testing::write_file(manifest(), Json{{"strategy_id", "my_strat"}, {"trust_level", "paper"}, {"author", "x"}}.dump(2));
  PaperTradingGate gate;
  // Feeding a result opens the session, so no start_paper call is needed. Fourteen wins meet the
  // other limits and leave the trade count, one short of 15, as the only blocker.
  for (int i = 0; i < 14; ++i) gate.feed_signal_result("my_strat", "OPEN", "long", 2000, 2001, 5.0);
  Json s = *gate.status("my_strat");
  // The equity series begins with the starting balance, so its first entry is 500 before any
  // profit is added.
  EXPECT_EQ(s["equity"][0], 500.0);
  EXPECT_EQ(s["promotion_blockers"], Json::array({"insufficient trades (14/15)"}));
  try {
    gate.promote_to_live_reduced("my_strat");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot promote my_strat: insufficient trades (14/15)");
  }
  // The refusal has to come before the manifest is written, or a rejected strategy would be marked
  // live_reduced on disk.
  EXPECT_EQ(testing::read_json_file(manifest())["trust_level"], "paper");
  // The fifteenth trade removes the last blocker.
  gate.feed_signal_result("my_strat", "OPEN", "long", 2000, 2001, 5.0);
  EXPECT_EQ(gate.list_promotable(), std::vector<std::string>{"my_strat"});
  const Json promoted = gate.promote_to_live_reduced("my_strat");
  EXPECT_EQ(promoted["trust_level"], "live_reduced");
  const Json m = testing::read_json_file(manifest());
  EXPECT_EQ(m["trust_level"], "live_reduced");
  EXPECT_EQ(m["author"], "x");

  // The files: sessions reloaded by a new gate, one ledger line per trade.
  PaperTradingGate reloaded;
  // The new level is also kept in the saved session, so a gate created later sees the promotion
  // without reading this object's memory.
  EXPECT_EQ((*reloaded.status("my_strat"))["trust_level"], "live_reduced");
  EXPECT_EQ(base::read_ndjson(core::get_logs_dir() / "paper_trading_ledger.ndjson").size(), 15u);
  // A session of wins only has an unbounded profit factor. This checks that the saved file still
  // parses as standard JSON, since a bare Infinity would make it unreadable at the next start.
  const std::string text = testing::read_file(core::get_logs_dir() / "paper_trading_gate.json");
  EXPECT_EQ(text.find("Infinity"), std::string::npos);
  Json parsed;
  EXPECT_NO_THROW(parsed = Json::parse(text));
  EXPECT_TRUE(parsed.is_object());
  // The rollout's paper statistics read the same ledger.
  EXPECT_EQ(load_paper_trading_stats(app.app_dir())["profit_factor"], 999.0);
}

TEST_F(PaperGateTest, BlockerTextsDrawdownAndSessions) {
  PaperGateConfig config;
  // Far above what the trades below earn, so the minimum profit shows up as a blocker.
  config.min_pnl = 1000.0;
  PaperTradingGate gate(config);
  // 500 -> 600 -> 540: drawdown 10.0; then 700 -> 665: 5.0.
  gate.feed_signal_result("s", "a", "long", 1, 2, 100);
  gate.feed_signal_result("s", "a", "long", 1, 2, -60);
  // From the peak of 600 down to 540 is 60 / 600 = 10 percent.
  EXPECT_EQ((*gate.status("s"))["max_drawdown_pct"], 10.0);
  gate.feed_signal_result("s", "a", "long", 1, 2, 160);
  gate.feed_signal_result("s", "a", "long", 1, 2, -35);
  gate.feed_signal_result("s", "a", "long", 1, 2, 0);  // a loss that adds no gross loss
  const Json s = *gate.status("s");
  // The new peak of 700 restarts the measure: 35 / 700 is 5 percent and replaces the earlier 10.
  // The field thus describes the fall since the latest peak.
  EXPECT_EQ(s["max_drawdown_pct"], 5.0);
  // The zero result counts as a loss next to -60 and -35. That leaves 2 wins in 5 trades, the 40.0
  // percent in the blocker text below.
  EXPECT_EQ(s["losses"], 3);
  EXPECT_EQ(s["promotion_blockers"], Json::array({"insufficient trades (5/15)", "min_pnl not met (165/1000)"}));
  // Gross profit 100 + 160 over gross loss 60 + 35; the zero trade changes neither sum.
  EXPECT_NEAR(PaperTradingGate::profit_factor(s), 260.0 / 95.0, 1e-12);

  PaperGateConfig strict;
  strict.min_win_rate = 90.0;
  strict.min_profit_factor = 5.0;
  strict.max_drawdown_pct = 1.0;
  PaperTradingGate strict_gate(strict);
  // The blockers depend on the session passed in and on this gate's own limits, so one gate can
  // judge a session recorded by another. The texts come in a fixed order, and the profit factor is
  // printed with two decimals, 2.74.
  EXPECT_EQ(strict_gate.blockers(s), (std::vector<std::string>{"insufficient trades (5/15)", "win_rate too low (40.0%/90.0%)",
                                                               "profit_factor too low (2.74/5.0)",
                                                               "max_drawdown too high (5.0%/1.0%)"}));

  // Promotion without a manifest still promotes; restart discards trades;
  // a stopped session records on but is not active.
  gate.stop_paper("s");
  // The result is accepted, yet the session stays out of list_active; feeding does not reopen it.
  // Only start_paper does, and it begins again from zero trades.
  gate.feed_signal_result("s", "a", "long", 1, 2, 1);
  EXPECT_TRUE(gate.list_active().empty());
  gate.start_paper("s");
  EXPECT_EQ((*gate.status("s"))["total_trades"], 0);
  EXPECT_EQ(gate.list_active(), std::vector<std::string>{"s"});
  // Stopping or promoting an unknown strategy throws, while status reports the same situation with
  // an empty optional.
  EXPECT_THROW(gate.stop_paper("none"), PaperSessionMissing);
  EXPECT_THROW(gate.promote_to_live_reduced("none"), PaperSessionMissing);
  gate.reset("s");
  EXPECT_FALSE(gate.status("s").has_value());

  PaperTradingGate winner;
  for (int i = 0; i < 15; ++i) winner.feed_signal_result("no_manifest", "a", "long", 1, 2, 1);
  EXPECT_EQ(winner.promote_to_live_reduced("no_manifest")["trust_level"], "live_reduced");
  // Promotion updates an existing manifest but never creates one; here the new level lives in the
  // session alone.
  EXPECT_FALSE(fs::exists(app.app_dir() / "strategies/no_manifest.manifest.json"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
