/*
 * Follows the strategy code generator from a description to a plug-in that trades. Table tests
 * cover the text helpers; the fixture tests send a description through a fake model server or a
 * built-in fallback body and look at the source and manifest written to the strategies directory.
 * The plug-ins are then loaded through the dynamic registry and fed bars, by the sandbox or one
 * snapshot at a time. The server address and the key have to be set before generate() or
 * signal_body() is called, because the model request happens inside those calls.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "authoring/code_generator.hpp"
#include "authoring_fixture.hpp"
#include "base/file_io.hpp"
#include "core/app_config.hpp"
#include "strategy/dynamic_registry.hpp"
#include "strategy/sandbox.hpp"
#include "support/fake_http_server.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace fs = std::filesystem;
namespace pt = pelmora::testing;
using pt::kTradingModelBody;

TEST(GeneratorNames, SlugClassNameAndBodyChoice) {
  // Runs of other characters become one underscore, with none left at the ends, and the result is
  // cut at 40 characters. Non-ASCII letters are dropped too, so the fourth kind of input keeps
  // only "breakout". Text with nothing usable gives custom_strategy.
  struct Case { std::string description, slug; } slugs[] = {
      {"", "custom_strategy"},
      {"  RSI  Divergence!! v2 ", "rsi_divergence_v2"},
      {"***", "custom_strategy"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"黄金 breakout", "breakout"},
  };
  for (const auto& c : slugs) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(slugify(c.description), c.slug);
  }
  // Each part between underscores gets one capital and the rest goes to lower case, so "MY" turns
  // into "My".
  EXPECT_EQ(to_class_name("custom_rsi_v2"), "CustomRsiV2");
  EXPECT_EQ(to_class_name("MY_rsi"), "MyRsi");

  // The order of the rules shows where several words match: "RSI divergence breakout" picks rsi
  // although it also names breakout, and "breakout with volume" picks breakout before volume. The
  // word rsi alone is not enough and gives the default body.
  struct Choice { const char* description; FallbackBody body; } choices[] = {
      {"RSI divergence breakout", FallbackBody::rsi},
      {"breakout with volume", FallbackBody::breakout},
      {"Wyckoff accumulation", FallbackBody::volume},
      {"volume climax", FallbackBody::volume},
      {"rsi only", FallbackBody::default_ma},
      {"", FallbackBody::default_ma},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(choose_fallback(c.description), c.body);
  }
}

TEST(GeneratorNames, BodyFromTheModelsReply) {
  // The first fence wins, with or without a tag, and the text in it is trimmed. Without a fence
  // the whole reply is the body. In the last row the tag and the code share a line, so the tag has
  // to go without a line break to mark its end.
  struct Case { const char* reply; const char* body; } cases[] = {
      {"Here:\n```python\nbars = snapshot.bars\nreturn x\n```\nthanks", "bars = snapshot.bars\nreturn x"},
      {"```  \nfirst = 1\n```\n```python\nsecond = 2\n```", "first = 1"},
      {"bars = snapshot.bars\nreturn y", "bars = snapshot.bars\nreturn y"},
      {"```python bars = 1```", "bars = 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(extract_body(c.reply), c.body);
  }
}

// Connects the generator to the fake server through the saved app config and a key in the
// environment. A test that wants the built-in bodies without a request leaves the key unset.
class Generator : public pt::AuthoringTest {
 protected:
  // May be called again within a test: the later response takes the place of the earlier one for
  // the same path.
  void use_model(pt::FakeResponse response) {
    server.set_response("/v1/chat/completions", std::move(response));
    core::save_app_config(Json{{"deepseek_base_url", server.base_url()}});
    fx.env().set("DEEPSEEK_API_KEY", "sk-test-key-123456");
  }
  static pt::FakeResponse reply(const std::string& content) {
    return {200, Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}}.dump()};
  }
  // Loads the plug-in by id through a new registry and not from the generator's result, so a run
  // also shows that the written source and manifest work together.
  Json run_in_sandbox(const std::string& id, const Json& bars) {
    strategy::DynamicStrategyRegistry registry;
    auto plugin = registry.instantiate(id);
    strategy::StrategySandbox sandbox(plugin, bars);
    return sandbox.run();
  }
  pt::FakeHttpServer server;
};

TEST_F(Generator, ModelBodyIsWrittenListedAndTradesInTheSandbox) {
  require_walls();
  use_model(reply("Sure.\n```python\n" + std::string(kTradingModelBody) + "\n```\n"));
  StrategyCodeGenerator gen;
  Json result = gen.generate("Two moving averages on gold", "ma_pair");
  ASSERT_TRUE(result["valid"].get<bool>()) << result.dump(2);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.header("authorization"), "Bearer sk-test-key-123456");
  const Json body = Json::parse(req.body);
  EXPECT_EQ(body["model"], "deepseek-chat");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("Two moving averages on gold"), std::string::npos);

  EXPECT_EQ(result["file_path"], (strategies() / "ma_pair.py").string());
  EXPECT_NE(base::read_text(strategies() / "ma_pair.py")->find("MODEL-WRITTEN"), std::string::npos);
  const Json manifest = pt::read_json_file(strategies() / "ma_pair.manifest.json");
  // The keys are compared as an ordered list, so the manifest has to keep this order as well as
  // this set. A container that sorts its keys would fail here.
  std::vector<std::string> keys;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"strategy_id", "name", "version", "kind", "entrypoint", "description",
                                            "author", "tags", "capabilities", "supported_symbols",
                                            "supported_timeframes", "params_schema", "default_mode", "trust_level"}));
  EXPECT_EQ(manifest["description"], "Two moving averages on gold");
  EXPECT_EQ(manifest["trust_level"], "sandbox");
  EXPECT_EQ(manifest["params_schema"]["ema_long"]["range"], Json::array({15, 50}));

  strategy::DynamicStrategyRegistry registry;
  EXPECT_EQ(registry.list_ids(), std::vector<std::string>{"ma_pair"});
  const Json report = run_in_sandbox("ma_pair", pt::swinging_bars(2000));
  EXPECT_GT(report["total_trades"].get<long long>(), 0) << report.dump();
}

TEST_F(Generator, FailedModelCallsFallBackToTheChosenBody) {
  // Three ways for a call to fail: an error status, a success without choices, and a server that
  // does not answer.
  struct Case { const char* name; pt::FakeResponse response; } cases[] = {
      {"error status", {500, R"({"error": "down"})"}},
      {"no choices", {200, R"({"id": "x"})"}},
      {"silence", {200, "", "application/json", {}, false, true}},
  };
  GeneratorConfig config;
  // One second bounds the wait in the silent case. The other two fail as soon as the response
  // arrives.
  config.request_timeout_s = 1.0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_model(c.response);
    pt::LogCapture log;
    StrategyCodeGenerator gen(config);
    const std::string body = gen.signal_body("breakout of the range");
    // The fallback depends on the description and not on the kind of failure, so all three rows
    // expect the breakout body.
    EXPECT_EQ(body, fallback_body(FallbackBody::breakout));
    EXPECT_TRUE(log.contains("[strategy_code_generator] AI call failed, using fallback: ")) << c.name;
    // The warning includes the cause of the failure, and the key that went with the request must
    // not turn up in it.
    EXPECT_FALSE(log.contains("sk-test-key-123456"));
  }
  // A reply without a fence still gives the body.
  use_model(reply("bars = snapshot.bars\nreturn None"));
  EXPECT_EQ(StrategyCodeGenerator(config).signal_body("x"), "bars = snapshot.bars\nreturn None");
}

TEST_F(Generator, WithoutAKeyNoRequestAndEachBuiltInBodyTrades) {
  require_walls();
  // The address points at the fake server although no key is set, so a request made by mistake
  // would be counted there and fail the last check.
  core::save_app_config(Json{{"deepseek_base_url", server.base_url()}});
  // The instance is the instance_id that the chosen body reports, which shows which fallback ran.
  // The sells flag says whether that body may open SELL entries.
  struct Case { const char* description; const char* instance; bool sells; } cases[] = {
      {"plain trend following", "default", true},
      {"RSI divergence at lows", "rsi", false},
      {"Wyckoff volume spike", "vol", false},
      {"range breakout", "brk", true},
  };
  const Json bars = pt::swinging_bars(400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    StrategyCodeGenerator gen;
    const Json result = gen.generate(c.description);
    ASSERT_TRUE(result["valid"].get<bool>()) << result.dump(2);
    const std::string id = result["strategy_id"];
    strategy::DynamicStrategyRegistry registry;
    auto plugin = registry.instantiate(id);
    bool saw_hold = false, saw_entry = false;
    // Replays a growing prefix of the bars, as a feed would deliver them: 10, 13, 16 and so on.
    // 390 is a multiple of 3, so the last snapshot holds exactly all 400 bars.
    for (std::size_t n = 10; n <= bars.size(); n += 3) {
      strategy::MarketSnapshot snap;
      snap.symbol = "XAUUSD";
      snap.timeframe = "M5";
      snap.bars = Json(std::vector<Json>(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(n)));
      const strategy::StrategyIntent intent = plugin->on_market_snapshot(snap);
      EXPECT_EQ(intent.strategy_id, id);
      EXPECT_EQ(intent.strategy_version, "1.0.0");
      EXPECT_EQ(intent.config_revision, "sandbox");
      EXPECT_EQ(intent.instance_id, c.instance);
      if (intent.action == intent.side) {  // an entry: BUY/BUY or SELL/SELL
        saw_entry = true;
        // This works one way only: a body marked as not selling must never enter with SELL, but
        // one that may sell is not required to do so.
        EXPECT_TRUE(c.sells || intent.side != "SELL");
        EXPECT_TRUE(intent.entry_plan.contains("entry"));
        EXPECT_TRUE(intent.exit_plan.contains("sl") && intent.exit_plan.contains("tp"));
        EXPECT_GT(intent.confidence, 0.0);
      } else {
        saw_hold = true;
        // A hold carries BUY as a filler side, so a reader has to compare action with side and
        // cannot go by side alone.
        EXPECT_EQ(intent.side, "BUY");
        EXPECT_EQ(intent.confidence, 0.0);
        // This covers the prefixes of 10, 13, 16 and 19 bars. From 22 on, a hold may have other
        // reasons.
        if (n < 20) EXPECT_EQ(intent.reason, "insufficient bars");
      }
    }
    // Without the two flags, a plug-in that gave only one kind of intent would pass with half of
    // the checks above never reached.
    EXPECT_TRUE(saw_hold);
    EXPECT_TRUE(saw_entry);
    const Json report = run_in_sandbox(id, bars);
    EXPECT_GT(report["total_trades"].get<long long>(), 0) << report.dump();
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(Generator, AnyDescriptionTextStaysInsideItsLiterals) {
  require_walls();
  // Holds sequences that could end or alter a Python string literal: tripled quotes of both kinds,
  // a backslash before an n, a real line break and tab, and a final backslash that would escape
  // the closing quote.
  const std::string description =
      "Line one with \"quotes\" and '''triple''' and \"\"\"docstring\"\"\" ends\n"
      "a backslash \\ and \\n that is not a newline, a tab\tand 金 text\\";
  StrategyCodeGenerator gen;
  const Json result = gen.generate(description, "odd_text", "Name with \"quote\" \\");
  ASSERT_TRUE(result["valid"].get<bool>()) << result.dump(2);
  strategy::DynamicStrategyRegistry registry;
  auto plugin = registry.instantiate("odd_text");
  const strategy::StrategyManifest m = plugin->manifest();
  // The comparison is with the original text, so whatever escaping the generator applies has to be
  // undone completely on the way back.
  EXPECT_EQ(m.description, description);
  EXPECT_EQ(m.name, "Name with \"quote\" \\");
  EXPECT_EQ(m.strategy_id, "odd_text");
  EXPECT_EQ(m.trust_level, "sandbox");
}

TEST_F(Generator, BadIdsWriteNothing) {
  // Two separate checks refuse these ids. A path step or a space breaks the id rule itself. The
  // other two pass that rule and fail only as Python, where a name cannot begin with a digit or
  // contain a dash.
  struct Case { const char* id; const char* error_part; } cases[] = {
      {"../up", "invalid strategy id"},
      {"a b", "invalid strategy id"},
      {"9lives", "syntax error: "},
      {"with-dash", "syntax error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json result = StrategyCodeGenerator().generate("trend", c.id);
    EXPECT_FALSE(result["valid"].get<bool>());
    ASSERT_FALSE(result["errors"].empty());
    EXPECT_NE(result["errors"][0].get<std::string>().find(c.error_part), std::string::npos) << result["errors"];
  }
  // The directory may be absent or empty. exists() has to come first, because fs::is_empty throws
  // on a missing path.
  EXPECT_FALSE(fs::exists(strategies()) && !fs::is_empty(strategies()));
  // An empty description and no id.
  const Json empty = StrategyCodeGenerator().generate("");
  EXPECT_EQ(empty["strategy_id"], "custom_strategy");
}

TEST_F(Generator, RewrittenSourceRunsAfreshInTheSameProcess) {
  require_walls();
  use_model(reply("```python\n" + std::string(kTradingModelBody) + "\n```"));
  ASSERT_TRUE(StrategyCodeGenerator().generate("first", "again")["valid"].get<bool>());
  strategy::DynamicStrategyRegistry registry;
  // Loading the first version matters: the module is in use before its file changes, so a stale
  // copy would show up below as "first".
  EXPECT_EQ(registry.instantiate("again")->manifest().description, "first");
  ASSERT_TRUE(StrategyCodeGenerator().generate("second", "again")["valid"].get<bool>());
  // A registry that is kept alive is rescanned after the rewrite and before the next instantiate,
  // so that it works from the new files.
  registry.rescan();
  EXPECT_EQ(registry.instantiate("again")->manifest().description, "second");
}

}  // namespace PELMORA_UNITY_ID
