/*
 * Covers the strategy tournament: how scores become allocations, how often an entrant has finished
 * at the bottom, and what is kept on disk between runs. The arena finds plug-ins through a
 * registry, runs each one in a sandbox and returns standings, allocations and retirement flags.
 * Streaks live in a state file and every tournament adds a line to a history file, so new arenas,
 * including one in another process, continue from earlier results.
 */
#include "authoring/strategy_arena.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "authoring/authoring_fixture.hpp"
#include "authoring/code_generator.hpp"
#include "base/env.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "strategy/dynamic_registry.hpp"
#include "strategy/plugin_files.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace fs = std::filesystem;
namespace pt = pelmora::testing;

TEST(ArenaScores, AllocationAndSquash) {
  // The last argument of arena_allocations is a floor in percent. For {1.0, 0.0} the raw shares
  // are 100 and 0; the floor lifts the second to 5, and scaling the sum of 105 back to 100 gives
  // 95.24 and 4.76. In the second case every share is above the floor and stays as it is. With no
  // positive score the split is equal.
  struct Case {
    std::vector<double> blended;
    std::vector<double> want;
  } cases[] = {
      {{1.0, 0.0}, {95.24, 4.76}},
      {{0.6, 0.3, 0.1}, {60.0, 30.0, 10.0}},
      {{0.0, -1.0, -0.5}, {33.33, 33.33, 33.33}},
  };
  for (const auto& c : cases) EXPECT_EQ(arena_allocations(c.blended, 5.0), c.want);
  // These values fit ln(1 + x) / 10 limited to 0..1: e^10 - 1 gives exactly 1, anything larger
  // stays at 1, a negative score gives 0 and e^5 - 1 gives one half.
  EXPECT_EQ(squash_sandbox_score(std::exp(10.0) - 1.0), 1.0);
  EXPECT_EQ(squash_sandbox_score(1e9), 1.0);
  EXPECT_EQ(squash_sandbox_score(-3.0), 0.0);
  EXPECT_NEAR(squash_sandbox_score(std::exp(5.0) - 1.0), 0.5, 1e-12);
}

class Arena : public pt::AuthoringTest {
 protected:
  // Writes module and manifest directly, so no model reply is needed. The level is overwritten
  // after manifest_for has filled in the other fields.
  void plant(const std::string& id, const std::string& body, const std::string& level = "sandbox") {
    StrategyCodeGenerator gen;
    pt::write_file(strategies() / (id + ".py"), gen.render_source(id, id, id, body));
    Json m = gen.manifest_for(id, id);
    m["trust_level"] = level;
    pt::write_file(strategies() / (id + ".manifest.json"), m.dump(2));
  }
  fs::path state() const { return fx.app_dir() / "logs" / "arena_state.json"; }
};

TEST_F(Arena, StreaksAndRefusalsWithoutRunningCode) {
  // Sandbox runs that fail (no module file) still take part; the streak
  // rules are the point here.
  for (const char* id : {"a", "b"})
    pt::write_file(strategies() / (std::string(id) + ".manifest.json"),
                   Json{{"strategy_id", id}, {"entrypoint", std::string("strategies.") + id}}.dump());
  // The arena is handed a pointer to the registry, so the registry is declared first and outlives
  // it.
  strategy::DynamicStrategyRegistry reg;
  StrategyArena arena({}, &reg);
  Json r;
  // `r` keeps the result of the third tournament only; the streak grows from 1 to 3 over the loop.
  for (int i = 0; i < 3; ++i) r = arena.run_tournament(pt::swinging_bars(60), {"a", "b"});
  // Two entrants form the bottom group together: both flagged after three.
  EXPECT_EQ(r["retirement_flagged"], Json::array({"a", "b"}));
  EXPECT_EQ(r["standings"][0]["bottom_streak"], 3);
  EXPECT_EQ(arena.last_sandbox_results()["a"]["error"], "sandbox failed");
  // Sitting out one tournament loses the streak.
  arena.run_tournament(pt::swinging_bars(60), {"a", "c"});
  // A new arena takes its streaks from the state file. The value 1 belongs to "b", which had
  // reached 3 but missed the tournament against "c"; had its streak survived, it would now be 4.
  EXPECT_EQ(StrategyArena({}, &reg).run_tournament(pt::swinging_bars(60), {"a", "b"})["standings"][1]["bottom_streak"],
            1);
  // Discovery finding one strategy: refused, nothing written.
  fs::remove(strategies() / "b.manifest.json");
  pt::write_file(strategies() / "a.manifest.json",
                 Json{{"strategy_id", "a"}, {"entrypoint", "strategies.a"}, {"trust_level", "full"}}.dump());
  pt::write_file(strategies() / "z.manifest.json", Json{{"strategy_id", "z"}, {"entrypoint", "strategies.z"}}.dump());
  // A new registry, so that discovery works from the manifests as they are now and not from what
  // the first registry may have seen.
  strategy::DynamicStrategyRegistry fresh;
  // State content and history length are noted before the refused call and must be the same after
  // it.
  const std::string before = pt::read_file(state());
  const auto lines = base::read_ndjson(fx.app_dir() / "logs" / "arena_history.ndjson").size();
  // No ids are passed, so the entrants come from discovery. Two manifests exist, "a" at "full" and
  // "z" without a level, but only one counts as an entrant.
  const Json refused = StrategyArena({}, &fresh).run_tournament(pt::swinging_bars(60));
  EXPECT_EQ(refused["error"], "Need at least 2 strategies, found 1");
  EXPECT_EQ(pt::read_file(state()), before);
  EXPECT_EQ(base::read_ndjson(fx.app_dir() / "logs" / "arena_history.ndjson").size(), lines);
  // A damaged entry stops loading there.
  pt::write_file(state(), R"({"standings": {"a": {"strategy_id": "a", "rank": 1, "sandbox_score": 0, "live_score": 0,
    "blended_score": 0.1, "allocation_pct": 50, "bottom_streak": 2, "retirement_flagged": false, "trust_level": "sandbox"},
    "b": {"strategy_id": 7}, "c": {"strategy_id": "c"}}})");
  // "a" is complete and loads; "b" has a number for its id, so loading ends there and "c" is not
  // reached.
  EXPECT_EQ(StrategyArena({}, &fresh).get_leaderboard().size(), 1u);
}

TEST_F(Arena, LoopingPluginIsStoppedAndStreaksOutliveTheProcess) {
  require_walls();
  plant("trend_a", pt::kTradingModelBody);
  plant("idle_b",
        "return StrategyIntent(strategy_id='idle_b', strategy_version='1', config_revision='r', "
        "instance_id='i', action='HOLD', side='BUY', confidence=0.0)");
  plant("loop_c", "while True:\n    pass");
  const Json bars = pt::swinging_bars(400);
  // Saved for the child process, so that both tournaments run on the same bars.
  pt::write_file(fx.app_dir() / "bars.json", bars.dump());
  strategy::DynamicStrategyRegistry reg;
  ArenaConfig config;
  // Ends loop_c after three seconds. The child gets the same limit through --budget.
  config.entrant_budget_s = 3.0;
  StrategyArena arena(config, &reg);
  const Json r = arena.run_tournament(bars, {"trend_a", "idle_b", "loop_c"});
  EXPECT_EQ(arena.last_sandbox_results()["loop_c"], (Json{{"score", 0.0}, {"error", "sandbox failed"}}));
  // At least one trade proves that the plug-in really ran, as a failed run would show up as a
  // score of 0 with an error.
  EXPECT_GT(arena.last_sandbox_results()["trend_a"]["total_trades"].get<long long>(), 0);
  ASSERT_EQ(r["standings"].size(), 3u);
  double total = 0;
  for (const auto& [id, share] : r["allocations"].items()) total += share.get<double>();
  // Shares are rounded to two decimals, so three of them can be off by up to 0.015 in total.
  EXPECT_NEAR(total, 100.0, 0.02);
  Json streaks = Json::object();
  // Stored by id and not by position, since the second tournament may rank the entrants
  // differently.
  for (const auto& s : r["standings"]) streaks[s["strategy_id"].get<std::string>()] = s["bottom_streak"];

  // A second tournament in a new process reads the streaks back.
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", fx.home().string()},
                   {"PELMORA_APP_DIR", fx.app_dir().string()},
                   {"PELMORA_PLUGIN_HOST", PELMORA_PLUGIN_HOST_PATH},
                   {"PMR_SUBPROCESS", "1"}};
  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 120;
  const auto run = base::run({PELMORA_ENGINE_PATH, "strategy_arena.tool", "--bars",
                              (fx.app_dir() / "bars.json").string(), "--ids", "trend_a,idle_b,loop_c", "--budget", "3"},
                             o);
  ASSERT_EQ(run.returncode, 0) << run.err;
  // Standard output is parsed as a whole, so the tool must print nothing but the JSON result
  // there.
  const Json second = Json::parse(run.out);
  SCOPED_TRACE(r.dump() + "\n" + second.dump());
  for (const auto& s : second["standings"]) {
    const std::string id = s["strategy_id"].get<std::string>();
    SCOPED_TRACE(id);
    // With three entrants, ranks 2 and 3 form the bottom group. One that was there before goes
    // from 1 to 2 and a newcomer from 0 to 1, so "previous plus one" holds for both.
    if (s["rank"].get<long long>() >= 2) EXPECT_EQ(s["bottom_streak"], streaks[id].get<long long>() + 1);
  }
  EXPECT_EQ(pt::read_json_file(state())["standings"].size(), 3u);
  // One line from each process: the second tournament appends to the history and does not replace
  // it.
  EXPECT_EQ(base::read_ndjson(fx.app_dir() / "logs" / "arena_history.ndjson").size(), 2u);
}

}  // namespace PELMORA_UNITY_ID
