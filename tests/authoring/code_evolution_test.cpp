/*
 * Runs the code evolution cycle against a fake chat-completions server, and checks the gate and
 * reply helpers on their own. The fixture points the strategy-developer role at the local server,
 * plants plug-ins whose body only holds, and stores bars for the sandbox to replay. A cycle then
 * goes from the stored bars through a sandbox run to a model request, a rewritten source file and
 * a re-test. The tests judge it by the returned report, the files on disk and the number of
 * requests. Plug-ins, bars and model replies have to be in place before cycle() is called.
 */
#include "authoring/code_evolution.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "authoring/authoring_fixture.hpp"
#include "authoring/code_generator.hpp"
#include "base/file_io.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"
#include "strategy/dynamic_registry.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace fs = std::filesystem;
namespace pt = pelmora::testing;

// Buys every bar with a near target and a far stop: on swinging bars it
// wins nearly always, so its sandbox score beats an idle plug-in's.
constexpr const char* kScalpBody = R"PY(bars = snapshot.bars or []
sid = self.manifest().strategy_id
if len(bars) < 30:
    return StrategyIntent(strategy_id=sid, strategy_version="1.0.0", config_revision="sandbox",
                          instance_id="model", action="HOLD", side="BUY", confidence=0.0, reason="warming up")
entry = float(bars[-1].get("close", 0))
return StrategyIntent(strategy_id=sid, strategy_version="1.0.0", config_revision="sandbox", instance_id="model",
                      action="BUY", side="BUY", confidence=0.6, reason="scalp", entry_plan={"entry": entry},
                      exit_plan={"sl": entry - 40.0, "tp": entry + 0.5}))PY";

// It answers HOLD whatever the bars are, so a sandbox run makes 0 trades. That is below the gate
// of ten, which is what sends the plug-in into the reflection loop.
constexpr const char* kIdleBody =
    "return StrategyIntent(strategy_id=self.manifest().strategy_id, strategy_version='1', config_revision='r', "
    "instance_id='i', action='HOLD', side='BUY', confidence=0.0, reason='idle')";

TEST(CodeEvolutionRules, GatesAndReplies) {
  // The four numbers sit exactly on their limits, so the unchanged object must pass: the limits
  // are inclusive. Each later row alters one key, which shows that this gate can fail the result
  // by itself.
  const Json edge{{"total_trades", 10},
                  {"win_rate", 40.0},
                  {"profit_factor", 1.0},
                  {"max_drawdown_pct", 50.0},
                  {"guards_tripped", false}};
  // An empty change leaves the edge values alone, and the string "absent" is a marker for erasing
  // the key. A result without guards_tripped or max_drawdown_pct must fail, so missing risk data
  // is not read as good data.
  struct Case {
    const char* change;
    Json value;
    bool pass;
  } cases[] = {
      {"", nullptr, true},
      {"guards_tripped", "absent", false},
      {"max_drawdown_pct", "absent", false},
      {"total_trades", 9, false},
      {"win_rate", 39.99, false},
      {"profit_factor", 0.99, false},
      {"max_drawdown_pct", 50.01, false},
      {"guards_tripped", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Json r = edge;
    // The marker has to be tested first, or the word itself would be stored as a metric. The empty
    // key of the first row is skipped as well, since r[""] would add a stray entry.
    if (c.value == "absent")
      r.erase(c.change);
    else if (*c.change)
      r[c.change] = c.value;
    EXPECT_EQ(sandbox_gates_pass(r), c.pass);
  }
  // Only a JSON object counts as a reply, bare or inside a fence with or without the json tag. An
  // array is valid JSON and still gives no value.
  struct Reply {
    const char* text;
    bool object;
  } replies[] = {
      {R"({"a": 1})", true},
      {"Here:\n```json\n{\"a\": 1}\n```\nthanks", true},
      {"```\n{\"a\": 1}\n```", true},
      {"[1]", false},
      {"no json", false},
      {"```json\n[1]\n```", false},
  };
  for (const auto& r : replies) EXPECT_EQ(reflection_reply_object(r.text).has_value(), r.object) << r.text;
  // The reflection template: class named from the id, "-" read as "_".
  EXPECT_NE(render_reflected_source("my-strat_v2", "Mine", "x = 1").find("class MyStratV2(StrategyPlugin):"),
            std::string::npos);
  // The triple quote at the start could close a Python docstring early. The marker sentence must
  // be in the rendered text all the same.
  EXPECT_NE(render_reflected_source("s", "\"\"\" quoted", "x = 1").find("Auto-improved by Sandbox Reflection Loop."),
            std::string::npos);
}

// Holds the fake model and the request counter for tests that run whole cycles. The counter also
// selects the reply, so a test that installs new bodies partway has to set calls_ to 0 first, or
// the sequence starts at a later entry.
class CodeEvolution : public pt::AuthoringTest {
 protected:
  void SetUp() override {
    AuthoringTest::SetUp();
    // A skip raised in the base SetUp returns from that function only, so it is checked here
    // before any config is written.
    if (IsSkipped()) return;
    // Real keys or a proxy in the developer's environment could turn requests away from the local
    // server.
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      fx.env().unset(v);
    // This state is reached through a free function and not through the fixture, so it can outlive
    // a test. It is dropped before the new provider file is written, and again in TearDown so that
    // the next test does not inherit this server.
    llm::forget_model_sync();
    const auto config = fx.app_dir() / "config";
    pt::write_file(config / "llm_providers.json", Json{{"providers",
                                                        {{"fakeai",
                                                          {{"baseUrl", model_.base_url() + "/v1"},
                                                           {"api", "openai-completions"},
                                                           {"apiKey", "sk-test-0123456789abcdef"},
                                                           {"models", Json::array({{{"id", "dev"}}})}}}}}}
                                                      .dump(2));
    pt::write_file(config / "agent_models.json",
                   Json::array({{{"role", llm::ROLE_STRATEGY_DEVELOPER}, {"model", "fakeai/dev"}}}).dump(2));
  }
  void TearDown() override { llm::forget_model_sync(); }

  // The model's replies, one per request in turn (the last repeats).
  void model_bodies(std::vector<std::string> bodies) {
    // The list is captured by value because the handler is called long after this function has
    // returned.
    model_.set_handler([this, bodies](const pt::RecordedRequest&) {
      // The old value of calls_ is the index of this request, held at the last entry: with two
      // bodies, requests 0, 1 and 2 read entries 0, 1 and 1. The list must not be empty, as size()
      // - 1 would wrap round and bodies[0] would not exist.
      const std::size_t n = std::min<std::size_t>(calls_++, bodies.size() - 1);
      const Json reply{{"root_cause", "too few signals"},
                       {"failure_mode", "SIGNAL_TOO_RARE"},
                       {"improvements", Json::array({"trade more"})},
                       {"improved_signal_body", bodies[n]},
                       {"confidence", 0.7}};
      // The reply is dumped to a string before it goes into content, so its JSON is encoded twice:
      // a chat completion carries the model's text as a plain string.
      return pt::FakeResponse{
          200,
          Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", reply.dump()}}}}})}}.dump()};
    });
  }
  // Writes source and manifest with the generator's own renderers, without asking the model, then
  // replaces the trust level. The level decides whether a cycle takes up the plug-in.
  void plant(const std::string& id, const std::string& level) {
    StrategyCodeGenerator gen;
    pt::write_file(strategies() / (id + ".py"), gen.render_source(id, id, id, kIdleBody));
    Json m = gen.manifest_for(id, id);
    m["trust_level"] = level;
    pt::write_file(strategies() / (id + ".manifest.json"), m.dump(2));
  }
  void cache_bars(int n) {
    pt::write_file(fx.app_dir() / "data" / "offline" / "price_cache.json", pt::swinging_bars(n).dump());
  }
  // The registry is made anew for each call, so nothing that one holds carries over from an
  // earlier cycle.
  Json cycle(int iterations = 5) {
    strategy::DynamicStrategyRegistry reg;
    CodeEvolutionOptions o;
    o.registry = &reg;
    o.max_iterations = iterations;
    return run_code_evolution_cycle("default", "test", Json{{"status", "MIXED"}}, o);
  }

  pt::FakeHttpServer model_;
  // Atomic because the server may run the handler on another thread while the test reads the
  // count.
  std::atomic<std::size_t> calls_{0};
};

TEST_F(CodeEvolution, FailingSandboxPluginIsRewrittenAuditedAndRetested) {
  require_walls();
  cache_bars(3000);
  plant("idle_s", "sandbox");
  plant("idle_p", "paper");
  const std::string paper_source = pt::read_file(strategies() / "idle_p.py");
  // The first rewrite imports a blocked module: refused, not written; the
  // next ones trade.
  model_bodies({"import os\n" + std::string(kScalpBody), kScalpBody});
  const Json report = cycle();

  EXPECT_EQ(report["dynamic"]["sandboxed"], 1);
  ASSERT_EQ(report["dynamic"]["promotions"].size(), 1u) << report.dump(2);
  const Json& p = report["dynamic"]["promotions"][0];
  EXPECT_EQ(p["strategy_id"], "idle_s");
  // Round 0 gets the blocked body and rounds 1 to 4 the scalping one. A refused rewrite uses up a
  // round like any other, which gives five log entries and five requests.
  EXPECT_EQ(p["reflection_rounds"], 5);
  ASSERT_EQ(p["reflection_log"].size(), 5u);
  EXPECT_TRUE(p["reflection_log"][0].contains("error"));
  EXPECT_FALSE(p["reflection_log"][0].contains("regenerated"));
  EXPECT_EQ(p["reflection_log"][1]["regenerated"], true);
  EXPECT_EQ(p["reflection_log"][1]["failure_mode"], "SIGNAL_TOO_RARE");
  // The snapshot shows the code as it was before this round's rewrite. Round 0 wrote nothing, so
  // round 1 still sees the idle plug-in's 0 trades.
  EXPECT_EQ(p["reflection_log"][1]["metrics_snapshot"]["total_trades"], 0);
  // The re-test ran the new code in a fresh host.
  EXPECT_GT(p["metrics"]["total_trades"].get<long long>(), 0);
  // The test leaves open whether the new body clears every gate and pins only the link between
  // passes and the recommendation.
  EXPECT_EQ(p["recommendation"], p["passes"].get<bool>() ? "PROMOTE_TO_PAPER" : "KEEP_IN_SANDBOX");
  const std::string rewritten = pt::read_file(strategies() / "idle_s.py");
  EXPECT_NE(rewritten.find("Auto-improved by Sandbox Reflection Loop."), std::string::npos);
  EXPECT_EQ(rewritten.find("import os"), std::string::npos);
  // No trust level changed; the plug-in at paper was never touched.
  EXPECT_EQ(pt::read_json_file(strategies() / "idle_s.manifest.json")["trust_level"], "sandbox");
  EXPECT_EQ(pt::read_file(strategies() / "idle_p.py"), paper_source);
  EXPECT_EQ(calls_.load(), 5u);
  EXPECT_EQ(pt::read_json_file(fx.app_dir() / "logs" / "code_evolution_report_latest.json"), report);
  EXPECT_EQ(report["evolution_verdict"]["status"], "MIXED");
  EXPECT_TRUE(report["parameter"].contains("suggestions_count"));
}

TEST_F(CodeEvolution, LoopStopsOnBadRepliesAndReportsMissingBars) {
  require_walls();
  plant("idle_s", "sandbox");
  // Without bars nothing runs and the parameter pass still does.
  Json report = cycle();
  // Whole objects are compared, so the entry may hold these two keys and no metrics.
  EXPECT_EQ(report["dynamic"]["promotions"][0], (Json{{"strategy_id", "idle_s"}, {"error", "insufficient bars (0)"}}));
  EXPECT_TRUE(report["parameter"].contains("suggestions"));

  // 120 bars are enough to get past that check, so the cases below reach the model.
  cache_bars(120);
  // The error text is only a label in the trace output. What is checked is that a body of 49
  // characters ends the loop after one request, with no round counted.
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {std::string(49, 'x'), "improved_signal_body too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    calls_ = 0;
    model_bodies({c.body});
    report = cycle();
    const Json& p = report["dynamic"]["promotions"][0];
    SCOPED_TRACE(report.dump(2));
    EXPECT_EQ(p["reflection_rounds"], 0);
    EXPECT_EQ(calls_.load(), 1u);
    EXPECT_EQ(p["passes"], false);
  }
  // A degraded model ends the loop with nothing written.
  const std::string before = pt::read_file(strategies() / "idle_s.py");
  model_.set_handler([](const pt::RecordedRequest&) { return pt::FakeResponse{500, "{}"}; });
  report = cycle();
  EXPECT_EQ(report["dynamic"]["promotions"][0]["reflection_rounds"], 0);
  EXPECT_EQ(pt::read_file(strategies() / "idle_s.py"), before);
  // A plug-in without its source file is never rewritten.
  fs::remove(strategies() / "idle_s.py");
  calls_ = 0;
  model_bodies({pt::kTradingModelBody});
  report = cycle();
  // The default of -1 makes a missing key fail, so the entry has to carry a real count of 0.
  EXPECT_EQ(report["dynamic"]["promotions"][0].value("reflection_rounds", -1), 0);
  EXPECT_EQ(calls_.load(), 0u);
  EXPECT_FALSE(fs::exists(strategies() / "idle_s.py"));
}

// This test needs no working host, so it does not call require_walls() as the other two do.
TEST_F(CodeEvolution, AHostThatCannotStartFailsTheStepClosed) {
  cache_bars(120);
  plant("closed_s", "sandbox");
  const std::string before = pt::read_file(strategies() / "closed_s.py");
  fx.env().set("PELMORA_PLUGIN_HOST", (fx.app_dir() / "no-such-host").string());
  // A usable body is ready, so the 0 requests below show that the cycle stopped before asking the
  // model.
  model_bodies({kScalpBody});
  const Json report = cycle();
  const Json& p = report["dynamic"]["promotions"][0];
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(p["error"].get<std::string>().rfind("instantiate: ", 0), 0u) << p.dump();
  EXPECT_EQ(calls_.load(), 0u);
  EXPECT_EQ(pt::read_file(strategies() / "closed_s.py"), before);
}

}  // namespace PELMORA_UNITY_ID
