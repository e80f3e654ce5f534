/*
 * Checks how a routed set of strategy instances becomes one signal per running instance, in list
 * order. The fixture copies the rule files into an app directory; tests then vary the request, the
 * route, the guard file or the services and call render(). Holds, limits and failures are read
 * from the reject reason and the trace evidence. Two tests deal with the worker threads: one with
 * finishing order and whole log lines, one with reuse and fork. The InstancePlan tests at the end
 * call the plan helpers directly.
 */
#include "routing/instance_signals.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"
#include "routing/instance_plan.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// 200 M5 bars drifting up with a small swing.
Json trending_bars(int n = 200) {
  // Times and prices come from the index alone, so every call gives the same bars; the comparison
  // of threaded runs relies on that. Bar 0 closes at 2000.0 with a high of 2000.8 and a low of
  // 1999.1.
  Json bars = Json::array();
  for (int i = 0; i < n; ++i) {
    const double close = 2000.0 + 0.6 * i + 0.9 * std::sin(i * 0.7);
    bars.push_back(Json{{"time", 1'799'940'000 + 300 * i},
                        {"open", close - 0.3},
                        {"high", close + 0.8},
                        {"low", close - 0.9},
                        {"close", close},
                        {"tick_volume", 100 + i % 7}});
  }
  return bars;
}

Json base_plan() {
  return Json{{"signal_id", "sig-base"},   {"symbol", "XAUUSD"},
              {"action", "OPEN"},          {"side", "BUY"},
              {"regime", "WEAK_TREND"},    {"confidence", 0.72},
              {"risk_per_trade_pct", 0.6}, {"volume_lots", 0.1},
              {"entry_price", 2650.5},     {"sl_price", 2645.0},
              {"tp_price", 2660.0},        {"evidence", {"ema9_gt_ema21", "macd_gt_signal"}},
              {"risk_flags", {"EA_LIVE"}}};
}

// With these metrics the real rule engine approves the base plan, so a HOLD in a test goes back to
// what that test changed. The position count is a parameter because the instance limit is compared
// with it.
Json engine_request(const Json& plan = base_plan(), int open_positions = 0) {
  return Json{
      {"symbol", "XAUUSD"},
      {"timeframe", "M5"},
      {"market_metrics",
       {{"market_data_delay_ms", 120.0},
        {"missing_bars", 0},
        {"tick_bar_deviation_bps", 0.4},
        {"spread_points", 20.0},
        {"spread_p90_30m", 1.0}}},
      {"account_metrics",
       {{"current_open_positions", open_positions},
        {"daily_realized_loss_pct", 0.0},
        {"consecutive_losses", 0},
        {"equity", 10000.0}}},
      {"agent_runtime", {{"agent_timeout_ms", 0.0}}},
      {"agent_outputs",
       {{"risk_agent", {{"risk_level", "MEDIUM"}}}, {"strategy_agent", {{"side_conflict_with_regime", false}}}}},
      {"ai_trade_plan", plan}};
}

Json instance(const std::string& id, const std::string& strategy, Json overrides = Json::object()) {
  return Json{{"instance_id", id}, {"strategy_id", strategy}, {"status", "running"}, {"param_overrides", overrides}};
}

Json snapshot_of(Json instances, Json route = Json{{"route_family", "uncertain"}, {"regime", "WEAK_TREND"}}) {
  Json weights = Json::object();
  // Weights are keyed by instance id, so ids within one snapshot have to differ.
  for (const auto& i : instances) weights[i["instance_id"].get<std::string>()] = 0.5;
  return Json{{"instances", instances}, {"instance_weights", weights}, {"config_revision", "rev-7"}, {"route", route}};
}

// Governs every plan into an OPEN BUY, whatever the generator said.
Json always_open_engine(Json& plan, const Json&, const fs::path&) {
  // A SELL plan keeps its side; every other side, NONE included, becomes BUY. The plan's signal id
  // is handed on, which lets tests check the suffix added for an instance.
  return Json{{"signal_id", plan.value("signal_id", Json("gen"))},
              {"action", "OPEN"},
              {"side", plan.value("side", Json("BUY")) == "SELL" ? "SELL" : "BUY"},
              {"governor_status", "APPROVED"},
              {"trace", {{"confidence", 0.7}, {"evidence", Json::array()}, {"risk_flags", Json::array()}}}};
}

class InstanceSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    // copy_file neither creates directories nor overwrites a file, so the directory comes first
    // and each test needs a fresh one. Working on copies lets a test rewrite a rule file without
    // touching the resources.
    fs::create_directories(app.app_dir() / "config");
    for (const char* f : {"data_quality_rules.json", "risk_governor_rules.json", "agent_orchestration_rules.json"})
      fs::copy_file(core::code_root() / "resources" / "config" / f, app.app_dir() / "config" / f);
    snapshot = Json{{"symbol", "XAUUSD"}, {"bars", trending_bars()}};
  }
  Json render(const Json& request, const Json& routed,
              const InstanceSignalServices& services = default_instance_signal_services()) {
    return _build_instance_signals(InstanceRenderCycle{snapshot, "XAUUSD", agent_context}, request, app.app_dir(),
                                   routed, services);
  }
  // Maps position ids to the strategy that opened them. The file is written whole, so an empty map
  // clears the entries of an earlier call.
  void write_guard(const Json& position_map) {
    fs::create_directories(app.app_dir() / "data");
    testing::write_file(app.app_dir() / "data" / "runtime_open_guard.json",
                        Json{{"_position_strategy_map", position_map}}.dump());
  }
  // Replaces just the engine. The generators still run, as the unknown strategy in the failure
  // test shows.
  InstanceSignalServices open_engine() const {
    InstanceSignalServices s;
    s.run_engine = always_open_engine;
    return s;
  }

  testing::AppDirFixture app;
  testing::ClockGuard clock;
  Json snapshot;
  Json agent_context = Json{{"regime", "WEAK_TREND"}};
};

TEST_F(InstanceSignals, LoneInstanceTradesOnTheBasePlan) {
  const Json out = render(engine_request(), snapshot_of(Json::array({instance("a", "ema_macd")})));
  ASSERT_EQ(out.size(), 1u);
  const Json& s = out[0];
  // A single instance uses the base plan as it is, so the id has no instance suffix. With several
  // instances each id ends in two underscores and the instance id.
  EXPECT_EQ(s["signal_id"], "sig-base");
  EXPECT_EQ(s["_base_signal_id"], "sig-base");
  EXPECT_EQ(s["action"], "OPEN");
  EXPECT_EQ(s["governor_status"], "APPROVED");
  EXPECT_EQ(s["instance_weight"], 0.5);
  EXPECT_EQ(s["config_revision"], "rev-7");
  EXPECT_EQ(s["instance_role"], "live_support");
  EXPECT_EQ(s["entry_selected"], true);
  EXPECT_EQ(s["system_regime"], "WEAK_TREND");
  EXPECT_FALSE(s.contains("_strategy_trace_id"));  // no generator ran
  EXPECT_EQ(s["trace"]["evidence"].back(), "system_market_truth:WEAK_TREND:uncertain");
}

TEST_F(InstanceSignals, HoldCasesOfOneInstance) {
  // Every case renders with two open positions, which is why max_positions 2 answers 2>=2. An
  // empty reason_code falls back to SESSION_POLICY_DENIED, and one guard entry for ema_macd
  // already fills the limit of one position per strategy.
  struct Case {
    const char* name;
    Json overrides;
    Json route;
    Json guard_map;
    std::string reason;
    std::string tag;
  } cases[] = {
      {"reduce only",
       {{"reduce_only", true}},
       {{"route_family", "uncertain"}},
       Json::object(),
       "INSTANCE_REDUCE_ONLY",
       "instance_reduce_only"},
      {"session denied",
       Json::object(),
       {{"route_family", "uncertain"}, {"session_decision", {{"allow_entry", false}, {"reason_code", ""}}}},
       Json::object(),
       "SESSION_POLICY_DENIED",
       "session_scheduler_block"},
      {"trend strategy on a range route",
       Json::object(),
       {{"route_family", "range"}, {"regime", "RANGING"}},
       Json::object(),
       "system_regime_override:RANGING",
       "system_regime_override:RANGING"},
      {"blocked route",
       Json::object(),
       {{"route_family", "blocked"}, {"regime", "FAKE_TREND"}},
       Json::object(),
       "system_route_blocked:FAKE_TREND",
       "system_route_blocked:FAKE_TREND"},
      {"strategy holds its position",
       Json::object(),
       {{"route_family", "uncertain"}},
       {{"1001", "ema_macd"}},
       "MAX_POSITIONS_PER_STRATEGY_ema_macd_1>=1",
       "max_positions_per_strategy_reached"},
      {"instance limit",
       {{"max_positions", 2}},
       {{"route_family", "uncertain"}},
       Json::object(),
       "INSTANCE_MAX_POSITIONS_2>=2",
       "instance_max_positions_reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The app directory lasts for the whole loop. Without this write the ema_macd position of the
    // fifth case would still be on file in the sixth, which expects the instance limit to answer.
    write_guard(c.guard_map);
    const Json out = render(engine_request(base_plan(), 2),
                            snapshot_of(Json::array({instance("a", "ema_macd", c.overrides)}), c.route));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["action"], "HOLD");
    EXPECT_EQ(out[0]["side"], "NONE");
    EXPECT_EQ(out[0]["reject_reason"], c.reason);
    EXPECT_EQ(out[0]["trace"]["evidence"].back(), c.tag);
  }
}

// On a blocked route a HOLD keeps its own reason and only gains the tag.
TEST(SystemMarketTruth, BlockedRouteTagsAHoldAndKeepsItsReason) {
  Json hold = {{"action", "HOLD"}, {"side", "NONE"}, {"reject_reason", "NO_SETUP"}, {"trace", {{"evidence", {"x"}}}}};
  // Changes the signal in place. An OPEN on the same route is turned into a HOLD with the reason
  // system_route_blocked:FAKE_TREND, as in the case table above.
  _enforce_system_market_truth(hold, "ema_macd", "FAKE_TREND", "blocked");
  EXPECT_EQ(hold["action"], "HOLD");
  EXPECT_EQ(hold["reject_reason"], "NO_SETUP");
  EXPECT_EQ(hold["trace"]["evidence"], Json::array({"x", "system_market_truth:FAKE_TREND:blocked"}));
  EXPECT_FALSE(hold.contains("generator_reason"));
}

TEST_F(InstanceSignals, PerStrategyLimitAlsoReplacesAHoldReasonAndZeroMeansOne) {
  write_guard({{"1001", "ema_macd"}});
  // Only this one key changes; the other rules stay as copied. The file has to be written before
  // render. A limit of 0 is read as 1, so the single position on file gives 1>=1, and that text
  // replaces whatever reason the HOLD plan had.
  Json rules = testing::read_json_file(app.app_dir() / "config" / "risk_governor_rules.json");
  rules["max_positions_per_strategy"] = 0;
  testing::write_file(app.app_dir() / "config" / "risk_governor_rules.json", rules.dump(2));
  Json hold_plan = base_plan();
  hold_plan["action"] = "HOLD";
  hold_plan["side"] = "NONE";
  const Json out = render(engine_request(hold_plan), snapshot_of(Json::array({instance("a", "ema_macd")})));
  EXPECT_EQ(out[0]["reject_reason"], "MAX_POSITIONS_PER_STRATEGY_ema_macd_1>=1");
}

TEST_F(InstanceSignals, SameStrategyTwiceOnlyTheFirstOpens) {
  // No guard file is written, so the 1 in the second signal's reason is the OPEN given to the
  // first in this same cycle. List order decides who gets the slot.
  const Json out =
      render(engine_request(), snapshot_of(Json::array({instance("a", "rsi_extreme"), instance("b", "rsi_extreme")})),
             open_engine());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["action"], "OPEN");
  EXPECT_EQ(out[1]["reject_reason"], "MAX_POSITIONS_PER_STRATEGY_rsi_extreme_1>=1");
  // Ends with __a: the last match must start three characters before the end.
  EXPECT_EQ(out[0]["signal_id"].get<std::string>().rfind("__a"), out[0]["signal_id"].get<std::string>().size() - 3);
}

TEST_F(InstanceSignals, CounterSideStaysOpenWithAPenalty) {
  // The base plan is a BUY while the route allows sell, in lower case. A mismatch marks the signal
  // but does not turn it into a HOLD.
  const Json out = render(engine_request(), snapshot_of(Json::array({instance("a", "ema_macd")}),
                                                        Json{{"route_family", "uncertain"}, {"allowed_side", "sell"}}));
  EXPECT_EQ(out[0]["action"], "OPEN");
  EXPECT_EQ(out[0]["_counter_direction_penalty"], true);
  EXPECT_EQ(out[0]["_counter_direction"], "BUY");
  EXPECT_EQ(out[0]["trace"]["evidence"].back(), "counter_direction_penalty");
}

TEST_F(InstanceSignals, FailuresStayWithTheirInstance) {
  InstanceSignalServices services = open_engine();
  // The engine can tell instances apart by the _instance_id set on the plan, so the throw hits c
  // alone.
  services.run_engine = [](Json& plan, const Json& request, const fs::path& root) {
    if (plan.value("_instance_id", "") == "c") throw std::runtime_error("rule file unreadable");
    return always_open_engine(plan, request, root);
  };
  Json paused = instance("p", "composite");
  // Instances that are not running are left out, so four go in and three signals come back.
  paused["status"] = "Paused";
  const Json out = render(engine_request(),
                          snapshot_of(Json::array({instance("a", "nosuch"), instance("b", "boll_band"),
                                                   instance("c", "key_level"), paused})),
                          services);
  ASSERT_EQ(out.size(), 3u);
  // A plan that cannot be generated and an engine that throws are reported differently: the first
  // keeps entry_selected true, the second sets it to false. The text after the prefix comes from
  // the generator and is not compared.
  EXPECT_EQ(
      out[0]["reject_reason"].get<std::string>().rfind("INSTANCE_PLAN_FAILED:generator_analyze_failed:nosuch:", 0), 0u);
  EXPECT_EQ(out[0]["entry_selected"], true);
  EXPECT_EQ(out[1]["action"], "OPEN");
  EXPECT_EQ(out[1]["_instance_id"], "b");
  EXPECT_EQ(out[2]["reject_reason"], "INSTANCE_CRASH:c:rule file unreadable");
  EXPECT_EQ(out[2]["signal_id"], "sig-base__c");  // a crash still answers under its id
  EXPECT_EQ(out[2]["_base_signal_id"], "sig-base__c");
  EXPECT_EQ(out[2]["trace"]["evidence"], Json::array({"instance_crash:c"}));
  EXPECT_EQ(out[2]["entry_selected"], false);
}

// Workers that finish in random order give the same result as a run
// without delays: the rule engine, the generators and the daemon log are
// called at once from up to four threads.
TEST_F(InstanceSignals, ResultDoesNotDependOnWhichWorkerFinishesFirst) {
  const Json routed =
      snapshot_of(Json::array({instance("i1", "ema_macd"), instance("i2", "rsi_extreme"), instance("i3", "composite"),
                               instance("i4", "boll_band"), instance("i5", "ema_macd"), instance("i6", "key_level"),
                               instance("i7", "wyckoff")}));
  // Holds the outcome of each signal. An OPEN may have no reject_reason, hence the empty default.
  auto digest = [](const Json& out) {
    Json d = Json::array();
    for (const auto& s : out)
      d.push_back(Json{{"id", s["_instance_id"]},
                       {"action", s["action"]},
                       {"side", s["side"]},
                       {"reason", s.value("reject_reason", Json(""))},
                       {"confidence", s["trace"]["confidence"]}});
    return d;
  };
  // The reference run uses the default services without the hook, so it adds no render lines to
  // the log counted below.
  const Json reference = digest(render(engine_request(), routed));
  ASSERT_EQ(reference.size(), 7u);
  for (std::size_t i = 0; i < reference.size(); ++i) EXPECT_EQ(reference[i]["id"], "i" + std::to_string(i + 1));

  std::mutex rng_mu;
  std::mt19937 rng(29);
  InstanceSignalServices delayed = default_instance_signal_services();
  // The hook runs on several threads at once and the generator is not thread-safe, so drawing a
  // number needs the lock. The sleep of 0 to 14 ms comes after the lock is released; inside it the
  // waits would queue up and the finishing order would hardly vary. The seed is fixed, but which
  // instance draws which number is not.
  delayed.on_render_start = [&](const std::string& id) {
    int ms = 0;
    {
      std::lock_guard<std::mutex> g(rng_mu);
      ms = static_cast<int>(rng() % 15);
    }
    core::daemon_log("render " + id + " waits " + std::to_string(ms) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(digest(render(engine_request(), routed, delayed)), reference);
  }
  // Every log line arrived whole.
  const std::string log = testing::read_file(core::get_logs_dir() / "gold_trader.daemon.log");
  int lines = 0;
  // A line torn by another thread would either lack the marker or change the count. Splitting can
  // leave an empty piece after the final newline, which is skipped.
  for (const auto& line : base::split(log, '\n')) {
    if (line.empty()) continue;
    ++lines;
    EXPECT_NE(line.find("] [DAEMON] render i"), std::string::npos) << line;
  }
  // Four rounds of seven instances. Any other daemon log line during a render would fail this test
  // too.
  EXPECT_EQ(lines, 28);
}

// The rendering threads are kept from cycle to cycle (never more than four,
// never the caller), and a child made by fork renders on threads of its own.
TEST_F(InstanceSignals, WorkersAreKeptBetweenCyclesAndAForkedChildStartsItsOwn) {
  const Json routed =
      snapshot_of(Json::array({instance("i1", "ema_macd"), instance("i2", "rsi_extreme"), instance("i3", "composite"),
                               instance("i4", "boll_band"), instance("i5", "ema_macd"), instance("i6", "key_level")}));
  std::mutex mu;
  std::set<pid_t> workers;  // kernel thread ids: a new thread never reuses a live id
  InstanceSignalServices watched = default_instance_signal_services();
  watched.on_render_start = [&](const std::string&) {
    // The set is shared by the rendering threads, so inserting needs the lock.
    std::lock_guard<std::mutex> g(mu);
    workers.insert(::gettid());
  };
  // Eighteen renders in three cycles. Threads started afresh for each cycle would add new ids and
  // could push the set past four.
  for (int cycle = 0; cycle < 3; ++cycle) ASSERT_EQ(render(engine_request(), routed, watched).size(), 6u);
  EXPECT_LE(workers.size(), 4u);
  EXPECT_EQ(workers.count(::gettid()), 0u);

  // Only the calling thread exists in the child after fork; the parent's workers do not come
  // along.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);  // a child waiting on its parent's workers would hang here
    // The child reports through its exit code, since a failed expectation there would not reach
    // the parent. _exit skips destructors and exit handlers, so the child does not tear down the
    // parent's fixture. If it hangs, the alarm kills it and WIFEXITED below is false.
    const bool ok = render(engine_request(), routed).size() == 6u;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(InstancePlan, DirectionHintAboveThreePoints) {
  // The route family is trimmed and put in lower case, and LONG becomes BUY in the hint.
  const Json routed = Json{{"route", {{"route_family", "Trend "}, {"regime", "WEAK_TREND"}}}};
  Json plan = {{"side", "LONG"}, {"confidence", 0.31}};
  Json params = _instance_generator_params(instance("a", "ema_macd", {{"fast", 8}}), routed, plan);
  EXPECT_EQ(params, (Json{{"fast", 8},
                          {"_system_route_family", "trend"},
                          {"_system_regime", "WEAK_TREND"},
                          {"_llm_direction", "BUY"},
                          {"_llm_confidence", 0.31}}));
  // Exactly 0.3 is not enough for a direction hint. With no route and no overrides either, nothing
  // is left to pass on.
  plan["confidence"] = 0.3;
  params = _instance_generator_params(instance("a", "ema_macd"), Json::object(), plan);
  EXPECT_EQ(params, Json::object());
}

TEST(InstancePlan, GeneratorHintsAndPayloadMapping) {
  const InstancePlanBars bars = CycleBars::of(trending_bars());
  Json plan = base_plan();
  plan["side"] = "LONG";
  plan["confidence"] = 0.31;
  const Json routed = Json{{"route", {{"route_family", "Trend "}, {"regime", "WEAK_TREND"}}}};
  auto [built, meta] = _build_strategy_specific_ai_plan(bars, instance("a", "ema_macd"), routed, plan);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)["strategy_id"], "ema_macd");
  EXPECT_NE(std::find((*built)["evidence"].begin(), (*built)["evidence"].end(), Json("strategy_generator:ema_macd")),
            (*built)["evidence"].end());
  // The generator may answer with a trade or a HOLD. For a HOLD the base plan's entry price of
  // 2650.5 must not be carried over.
  if ((*built)["action"] == "HOLD") EXPECT_FALSE(built->contains("entry_price"));
  EXPECT_TRUE(meta.contains("trace_id"));

  // Missing bars are an error with a reason, while a blank strategy id just means there is no
  // plan: the second value stays empty.
  auto [none, error] = _build_strategy_specific_ai_plan(InstancePlanBars{}, instance("a", "ema_macd"), routed, plan);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(error["error"], "bars_unavailable");
  auto [nothing, empty] = _build_strategy_specific_ai_plan(bars, instance("a", " "), routed, plan);
  EXPECT_FALSE(nothing.has_value());
  EXPECT_TRUE(empty.empty());
}

TEST(InstancePlan, PriceTargetOverrides) {
  // For the buy the stop distance is 1.5 * 2.5 = 3.75, giving 1996.25, and the target lies twice
  // as far at 2007.5. The sell keeps its stop, 3.0 away, so the target is 2000 - 6 = 1994. With an
  // ATR of 0 neither override is applied, not even tp_rr, although a stop price is present.
  struct Case {
    const char* name;
    Json plan;
    Json overrides;
    Json want_sl;
    Json want_tp;
    std::vector<std::string> applied;
  } cases[] = {
      {"buy",
       {{"side", "BUY"}, {"entry_price", 2000.0}, {"indicators", {{"atr14", 2.5}}}},
       {{"atr_sl_mult", 1.5}, {"tp_rr", 2}},
       1996.25,
       2007.5,
       {"atr_sl_mult", "tp_rr"}},
      {"sell rr only",
       {{"side", "SELL"}, {"entry_price", 2000.0}, {"sl_price", 2003.0}, {"indicators", {{"atr14", 2.5}}}},
       {{"tp_rr", 2}},
       2003.0,
       1994.0,
       {"tp_rr"}},
      {"no atr",
       {{"side", "BUY"}, {"entry_price", 2000.0}, {"sl_price", 1990.0}, {"indicators", {{"atr14", 0}}}},
       {{"atr_sl_mult", 1.5}, {"tp_rr", 2}},
       1990.0,
       nullptr,
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes c.plan in place, so it must run before the two price checks. The returned names list
    // only the overrides that took effect.
    EXPECT_EQ(_apply_price_target_overrides(c.plan, c.overrides), c.applied);
    EXPECT_EQ(c.plan.value("sl_price", Json(nullptr)), c.want_sl);
    EXPECT_EQ(c.plan.value("tp_price", Json(nullptr)), c.want_tp);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
