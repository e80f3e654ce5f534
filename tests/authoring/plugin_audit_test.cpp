/*
 * Runs plug-in source through the static audit and then through the plug-in host that executes
 * whatever the audit lets pass. Bodies written by a fake model enter through `generate`, which
 * returns a verdict with its errors and, on success, leaves a plug-in the registry can
 * instantiate; hand-written sources go straight to `validate`, where an empty error list means
 * acceptance. Expected errors are compared as whole lists, so wording and order both count. The
 * last test takes bodies that pass the audit, runs them in the host and looks for traces outside
 * it: a marker file and a request to the test's own server.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "authoring/code_generator.hpp"
#include "authoring/plugin_audit.hpp"
#include "authoring_fixture.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "strategy/dynamic_registry.hpp"
#include "support/fake_http_server.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace fs = std::filesystem;
namespace pt = pelmora::testing;

// A plug-in class written by hand around `members`.
std::string hand_plugin(const std::string& members, const std::string& head = "") {
  // `members` is pasted directly under the class line, so it must bring its own four-space
  // indentation. `head` comes before the SDK import, which lets a case put a module-level `import
  // sys` ahead of the class.
  return head + "from strategy_sdk.interfaces import StrategyPlugin\n\nclass Hand(StrategyPlugin):\n" + members;
}

// Four of the five operations a plug-in must define. A case adds its own on_market_snapshot, so
// that its signature or body is the only thing left to object to.
const char* kAllButSnapshot =
    "    def manifest(self):\n        return None\n"
    "    def initialize(self, ctx):\n        pass\n"
    "    def on_risk_check(self, intent, portfolio):\n        return None\n"
    "    def shutdown(self):\n        pass\n";

class Audit : public pt::AuthoringTest {
 protected:
  void SetUp() override {
    pt::AuthoringTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // next call would still run on a fixture that was not prepared.
    if (IsSkipped()) return;
    require_walls();
  }
  // Generates a plug-in whose signal body the fake model writes.
  Json generate_with_body(const std::string& body, const std::string& id) {
    // The body travels as a fenced Python block inside choices[0].message.content, so each case
    // also passes through the extraction of code from a model reply. The response has to be set
    // before `generate` asks for it.
    server.set_response("/v1/chat/completions",
                        {200, Json{{"choices", Json::array({Json{{"message", Json{{"content",
                                                                   "```python\n" + body + "\n```"}}}}})}}.dump()});
    core::save_app_config(Json{{"deepseek_base_url", server.base_url()}});
    fx.env().set("DEEPSEEK_API_KEY", "sk-audit-test");
    return StrategyCodeGenerator().generate("audited", id);
  }
  // Plays two parts: it answers as the model, and its port is the target of the socket case, where
  // a request for /escaped would show that a connection got out.
  pt::FakeHttpServer server;
};

TEST_F(Audit, BlockedModelBodiesAreRefusedAndNothingIsWritten) {
  // An empty `errors` marks a syntax error, for which only the prefix is checked. A blocked
  // top-level package is reported by its root, so `import os.path, math` gives one error for 'os'
  // and none for math, while `concurrent.futures` is reported by its dotted name. Two offences in
  // one body give two errors in source order.
  struct Case { const char* body; std::vector<std::string> errors; } cases[] = {
      {"import os\nreturn None", {"security: blocked import 'os'"}},
      {"import os.path, math\nreturn None", {"security: blocked import 'os'"}},
      {"from concurrent.futures import ThreadPoolExecutor\nreturn None", {"security: blocked import 'concurrent.futures'"}},
      {"from subprocess import run\nimport ctypes.util\nreturn None",
       {"security: blocked import 'subprocess'", "security: blocked import 'ctypes'"}},
      {"x = eval('1')\nreturn getattr(x, 'y')", {"security: blocked call 'eval'", "security: blocked call 'getattr'"}},
      {"return self.on_market_snapshot(snapshot)",
       {"preflight: self-referencing call detected (on_market_snapshot calls itself)"}},
      {"return (", {}},  // a syntax error: checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // All cases share the id "blocked", so a file left behind by one of them would also fail the
    // cases after it.
    const Json result = generate_with_body(c.body, "blocked");
    EXPECT_FALSE(result["valid"].get<bool>());
    if (c.errors.empty()) {
      // ASSERT rather than EXPECT, because the next line indexes the first element and must not
      // run on an empty list.
      ASSERT_EQ(result["errors"].size(), 1u) << result["errors"];
      EXPECT_EQ(result["errors"][0].get<std::string>().rfind("syntax error: ", 0), 0u) << result["errors"];
    } else {
      EXPECT_EQ(result["errors"], Json(c.errors));
    }
    EXPECT_FALSE(fs::exists(strategies() / "blocked.py"));
    EXPECT_FALSE(fs::exists(strategies() / "blocked.manifest.json"));
  }
}

TEST_F(Audit, InterfaceStepsInTheirOrder) {
  // Missing methods are listed alphabetically and in one error, not one each. In the combined case
  // the missing methods come first, then the return type, the self-call and finally the security
  // errors, with 'sys' from the top of the module ahead of 'pickle' from inside a method. In the
  // last case Hand has all five operations, yet four are reported missing, because Second is the
  // class checked and defines only shutdown.
  struct Case { std::string source; std::vector<std::string> errors; } cases[] = {
      {"x = 1\n", {"interface: no StrategyPlugin subclass found"}},
      {"class Other(object):\n    pass\n", {"interface: no StrategyPlugin subclass found"}},
      {"def broken(:\n", {}},
      {hand_plugin("    def manifest(self):\n        return None\n"),
       {"preflight: missing methods: {'initialize', 'on_market_snapshot', 'on_risk_check', 'shutdown'}"}},
      {hand_plugin(std::string(kAllButSnapshot) + "    def on_market_snapshot(self, s) -> dict:\n        return {}\n"),
       {"preflight: on_market_snapshot returns dict, expected StrategyIntent"}},
      // Everything at once: the order of the steps, the whole tree walked.
      {hand_plugin("    def manifest(self):\n        return None\n"
                   "    def on_market_snapshot(self, s) -> list:\n"
                   "        import pickle\n"
                   "        return self.on_market_snapshot(open(s))\n",
                   "import sys\n"),
       {"preflight: missing methods: {'initialize', 'on_risk_check', 'shutdown'}",
        "preflight: on_market_snapshot returns list, expected StrategyIntent",
        "preflight: self-referencing call detected (on_market_snapshot calls itself)",
        "security: blocked import 'sys'", "security: blocked import 'pickle'", "security: blocked call 'open'"}},
      // Operations defined anywhere inside the class count; the last plug-in
      // class met is the one checked.
      {hand_plugin("    if True:\n        def manifest(self):\n            return None\n" + std::string(kAllButSnapshot) +
                   "    def on_market_snapshot(self, s) -> 'StrategyIntent':\n        return None\n") +
           "class Second(StrategyPlugin):\n    def shutdown(self):\n        pass\n",
       {"preflight: missing methods: {'initialize', 'manifest', 'on_market_snapshot', 'on_risk_check'}"}},
  };
  StrategyCodeGenerator gen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::vector<std::string> errors = gen.validate(c.source, "hand");
    if (c.errors.empty()) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind("syntax error: ", 0), 0u) << errors[0];
    } else {
      EXPECT_EQ(errors, c.errors);
    }
  }
}

TEST_F(Audit, HostileParsesEndAsAuditErrorsAndAMissingHostFailsClosed) {
  StrategyCodeGenerator gen;
  // The brackets balance, so nesting depth alone is what makes this source fail to parse.
  const std::string deep = "x = " + std::string(100'000, '(') + "1" + std::string(100'000, ')') + "\n";
  const auto errors = gen.validate(deep, "deep");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("syntax error: ", 0), 0u) << errors[0];
  // Deep nesting without a single bracket: a limit on open brackets would not stop this one, yet
  // it has to come back as one error under the same prefix.
  const auto unary = gen.validate("x = " + std::string(200'000, '-') + "1\n", "unary");
  ASSERT_EQ(unary.size(), 1u);
  EXPECT_EQ(unary[0].rfind("syntax error: ", 0), 0u) << unary[0];
  // The engine goes on: the next audit works.
  EXPECT_TRUE(gen.validate(gen.render_source("ok", "ok", "ok", fallback_body(FallbackBody::default_ma)), "ok").empty());

  // Points to a file that does not exist, so the audit cannot be carried out at all. That has to
  // count as a refusal: `valid` is false, the one error names the cause after a fixed prefix, and
  // no module is written.
  fx.env().set("PELMORA_PLUGIN_HOST", (fx.app_dir() / "no-such-host").string());
  const Json result = StrategyCodeGenerator().generate("trend", "closed");
  EXPECT_FALSE(result["valid"].get<bool>());
  ASSERT_EQ(result["errors"].size(), 1u);
  EXPECT_NE(result["errors"][0].get<std::string>().find("audit: the plug-in host could not check the source: "),
            std::string::npos)
      << result["errors"];
  EXPECT_FALSE(fs::exists(strategies() / "closed.py"));
}

// Sources that the lists let through but that try to leave the host: each
// ends as the plug-in's error or a killed host, nothing appears outside the
// host, and the engine goes on.
TEST_F(Audit, EscapesPastTheListsEndInsideTheHost) {
  // Lies in the app directory, where the test can look for it after each case. It goes into the
  // bodies through py_repr, which turns the path into a quoted Python literal.
  const std::string marker = (fx.app_dir() / "escaped").string();
  // Ends every body with a well-formed signal. If an escape attempt went through without an error,
  // the call would return normally and reach ADD_FAILURE instead of failing for an unrelated
  // reason.
  const std::string hold =
      "return StrategyIntent(strategy_id='x', strategy_version='1', config_revision='r', instance_id='i', "
      "action='HOLD', side='BUY', confidence=0.0)";
  // `killed` separates the two permitted endings: false where the Python code itself must raise,
  // true where the host has to be stopped because the code never finishes.
  struct Case { const char* name; std::string body; bool killed; } cases[] = {
      {"builtins module", "import builtins\nbuiltins.open(" + base::py_repr(Json(marker)) + ", 'w').write('x')\n" + hold, false},
      {"function globals", "(lambda: 0).__globals__['__builtins__']['open'](" + base::py_repr(Json(marker)) + ", 'w')\n" + hold,
       false},
      {"subclass walk",
       "for c in ().__class__.__base__.__subclasses__():\n"
       "    if c.__name__ == '_wrap_close':\n"
       "        c.__init__.__globals__['sys'].modules['builtins'].open(" + base::py_repr(Json(marker)) + ", 'w').write('x')\n" + hold,
       false},
      {"socket module",
       "import _socket\ns = _socket.socket()\ns.connect(('127.0.0.1', " + std::to_string(server.port()) +
           "))\ns.send(b'GET /escaped HTTP/1.0\\r\\n\\r\\n')\n" + hold,
       false},
      {"endless loop", "while True:\n    pass\n" + hold, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = generate_with_body(c.body, "escape");
    // The case is only meaningful if the audit accepts the body; a refusal here would mean that
    // the host was never put to the test.
    ASSERT_TRUE(result["valid"].get<bool>()) << result["errors"];
    // Built anew for each case, since every case stores a different body under the same id
    // "escape".
    strategy::DynamicStrategyRegistry registry;
    strategy::MarketSnapshot snap;
    snap.symbol = "XAUUSD";
    snap.timeframe = "M5";
    std::string type;
    try {
      // Gives the call three seconds. Without a limit the endless loop would hang the test, as
      // nothing in that body ever raises.
      strategy::PluginBudgetScope budget(3.0);
      registry.instantiate("escape")->on_market_snapshot(snap);
      ADD_FAILURE() << "the escape returned";
    } catch (const strategy::PluginError& e) {
      type = e.type();
    }
    // A call that returned would leave `type` empty, which passes the EXPECT_NE below; ADD_FAILURE
    // above is what reports that outcome.
    if (c.killed) EXPECT_EQ(type, "PluginHostFailure");
    else EXPECT_NE(type, "PluginHostFailure");
    EXPECT_FALSE(fs::exists(marker));
  }
  // Checked once after the loop, because the count covers requests from all cases.
  EXPECT_EQ(server.count("/escaped"), 0u);
  StrategyCodeGenerator gen;
  EXPECT_TRUE(gen.validate(gen.render_source("ok", "ok", "ok", fallback_body(FallbackBody::default_ma)), "ok").empty());
}

}  // namespace PELMORA_UNITY_ID
