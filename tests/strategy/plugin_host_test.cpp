/*
 * Runs plug-ins written in Python inside a real host process and checks what the engine side sees
 * of them. Most tests write a module and its manifest into a temporary strategies folder and
 * instantiate it through a registry whose loader starts a PluginHostClient; the others hand the
 * code straight to a host. A test then calls the plug-in through the client and compares the
 * returned records, or the type and text of the PluginError that came back. Code that has run is
 * kept for the whole process and the installed loaders are process-wide too, so module ids and
 * clean-up matter across tests.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "strategy/builtin_registry.hpp"
#include "strategy/dynamic_registry.hpp"
#include "strategy/plugin_host_client.hpp"
#include "strategy/sandbox.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::strategy;
using pelmora::testing::AppDirFixture;
using pelmora::testing::EnvGuard;
using pelmora::testing::write_file;

// A plug-in written against the SDK, answering from a script keyed by bar
// index (the same script as the C++ fixture of the sandbox tests).
const char* kScripted = R"PY(
import math
from strategy_sdk import StrategyPlugin, StrategyManifest, StrategyIntent, StrategyRiskOpinion

class Scripted(StrategyPlugin):
    def __init__(self, params):
        self.params = params
        self.revision = "manual"
    def manifest(self):
        return StrategyManifest("scripted", "Scripted", "2.0.0", "signal", "strategies.scripted",
                                params_schema={"p": self.params})
    def initialize(self, ctx):
        self.revision = ctx.config_revision
    def on_market_snapshot(self, s):
        i = s.indicators.get("bar_index", -1)
        act, side, entry, exit = "HOLD", "", {}, {}
        if i == 2: act, side, entry = "OPEN", "BUY", {"sl": 95, "tp": "110"}
        if i == 4: act, side, entry, exit = "SELL", "SELL", {"sl": 0}, {"sl": 112, "tp": 100}
        if i == 6: act, side = "BUY", "BUY"
        return StrategyIntent("scripted", "2.0.0", self.revision, "inst", act, side, 0.5,
                              entry_plan=entry, exit_plan=exit, diagnostics={"bars": len(s.bars), "sqrt": math.sqrt(16), "mid": s.mid})
    def on_risk_check(self, intent, portfolio):
        return StrategyRiskOpinion(allow=portfolio.position_side == "FLAT", score=intent.confidence)
    def shutdown(self):
        pass
)PY";

// Prefixes body with the SDK imports and a complete _Base, so a test writes only what it is about.
// The body lands at column 0 and must be top-level Python. _Base is itself a StrategyPlugin
// subclass, but '_' sorts after the capital letters, so in member-name order it comes behind the
// classes the tests expect to be picked. The keyword arguments of hold() become the diagnostics of
// the intent.
std::string module_with(const std::string& body) {
  return "from strategy_sdk import StrategyPlugin, StrategyManifest, StrategyIntent\n"
         "class _Base(StrategyPlugin):\n"
         "    def __init__(self, params): self.params = params\n"
         "    def manifest(self): return StrategyManifest('x', 'X', '1', 'signal', 'strategies.x')\n"
         "    def initialize(self, ctx): pass\n"
         "    def on_market_snapshot(self, s): return self.hold()\n"
         "    def on_risk_check(self, i, p): return None\n"
         "    def shutdown(self): pass\n"
         "    def hold(self, reason='', **diagnostics):\n"
         "        return StrategyIntent('x', '1', 'r', 'i', 'HOLD', '', 0.0, reason=reason, diagnostics=diagnostics)\n" +
         body;
}

// Reaches the os module through the object graph, as an escaping plug-in would.
const char* kEscape =
    "def real_os():\n"
    "    for c in ().__class__.__base__.__subclasses__():\n"
    "        if c.__name__ == '_wrap_close':\n"
    "            return c.__init__.__globals__['sys'].modules['os']\n";

class PluginHostTest : public ::testing::Test {
 protected:
  // The path must be in the environment before a host is started, so it is set here, ahead of each
  // test body; a test that wants another path overrides it through env.
  PluginHostTest() { env.set("PELMORA_PLUGIN_HOST", PELMORA_PLUGIN_HOST_PATH); }
  // Writes or overwrites the module file. Code that ran under an id stays in use for the rest of
  // the process, so an id belongs to one test, unless the tests sharing it use the same code, as
  // the two with "scripted" do.
  void module(const std::string& id, const std::string& code, bool with_manifest = true) {
    write_file(dir() / (id + ".py"), code);
    // The manifest ties the id to its entrypoint: "my_RSI" gives strategy_id "my_RSI" and
    // entrypoint "strategies.my_RSI". The id goes into the JSON as it is, so it must hold no
    // quotes or backslashes.
    if (with_manifest)
      write_file(dir() / (id + ".manifest.json"),
                 R"({"strategy_id": ")" + id + R"(", "entrypoint": "strategies.)" + id + R"("})");
  }
  std::filesystem::path dir() const { return fx.app_dir() / "strategies"; }
  // Starts a host on code given as text, with no registry, manifest or module file involved. The
  // entrypoint is the same for all callers, and the code argument decides what runs. timeout_s
  // limits a single call; tests that expect an overrun pass a short one.
  std::shared_ptr<PluginHostClient> host(const std::string& code, double timeout_s = 10.0) {
    PluginHostOptions o;
    o.call_timeout_s = timeout_s;
    return PluginHostClient::start("strategies.walls", code, Json::object(), o);
  }

  AppDirFixture fx;
  EnvGuard env;
};

// Gives the text of the PluginError that f throws and, if asked, its type. Without an error it
// gives "<no error>", which matches none of the expected texts, so a call that wrongly succeeds
// fails the check. The type is written only when an error was caught: callers use a fresh string
// for each case, or an old value could pass for a new one. Other exceptions go through and fail
// the test.
std::string error_of(const std::function<void()>& f, std::string* type = nullptr) {
  try {
    f();
  } catch (const PluginError& e) {
    if (type) *type = e.type();
    return e.what();
  }
  return "<no error>";
}

TEST_F(PluginHostTest, InstantiatesTheThreeWays) {
  // Made is neither named after the module nor first by name, so only the factory can have
  // produced it.
  module("factory_mod", module_with("class FactoryMod(_Base): pass\n"
                                    "class Made(_Base): pass\n"
                                    "def create_plugin(params): return Made(params)\n"));
  // The module name in camel case, rsi_pullback_v2 to RsiPullbackV2, wins over Aaa, which sorts
  // first and is defined first.
  module("rsi_pullback_v2", module_with("class Aaa(_Base): pass\nclass RsiPullbackV2(_Base): pass\n"));
  // Neither class is named after the module, so the first by name is taken: Beta, although Zed is
  // defined before it.
  module("my_RSI", module_with("class Zed(_Base): pass\nclass Beta(_Base): pass\n"));
  DynamicStrategyRegistry reg(load_plugin_module);
  struct Case {
    const char* id;
    const char* cls;
  };
  for (auto c : {Case{"factory_mod", "Made"}, Case{"rsi_pullback_v2", "RsiPullbackV2"}, Case{"my_RSI", "Beta"}}) {
    auto p = std::dynamic_pointer_cast<PluginHostClient>(reg.instantiate(c.id, {{"k", 1}}));
    ASSERT_TRUE(p) << c.id;
    EXPECT_EQ(p->plugin_class(), c.cls) << c.id;
    // The id "x" comes from _Base.manifest(), not from the manifest file, which holds the module's
    // id: manifest() passes on the plug-in's own answer.
    EXPECT_EQ(p->manifest().strategy_id, "x");
  }
}

TEST_F(PluginHostTest, InstantiationErrorTexts) {
  module("bad_factory", module_with("def create_plugin(params): return {'not': 'a plugin'}\n"));
  // This module and the next do without module_with(): its _Base is a StrategyPlugin subclass and
  // would be there to be found, so neither error could arise.
  module("nothing_here", "from strategy_sdk import StrategyPlugin\nX = 1\n");
  module("not_plugin", "class NotPlugin:\n    def __init__(self, params): pass\n");
  module("raises", module_with("raise ValueError('module failed')\n"));
  module("uses_os", "import os\n");
  // Shutdown is the one operation left out. Deriving from _Base would supply it, so the class
  // derives from StrategyPlugin directly.
  module("partial", "from strategy_sdk import StrategyPlugin\n"
                    "class Partial(StrategyPlugin):\n"
                    "    def __init__(self, params): pass\n"
                    "    def manifest(self): pass\n"
                    "    def initialize(self, ctx): pass\n"
                    "    def on_market_snapshot(self, s): pass\n"
                    "    def on_risk_check(self, i, p): pass\n");
  DynamicStrategyRegistry reg(load_plugin_module);
  struct Case {
    const char* id;
    const char* type;
    const char* text;
  };
  for (auto c : {Case{"bad_factory", "TypeError", "create_plugin() must return a StrategyPlugin, got dict"},
                 Case{"nothing_here", "ImportError", "No create_plugin() or StrategyPlugin subclass found in strategies.nothing_here"},
                 Case{"not_plugin", "TypeError", "NotPlugin must be a StrategyPlugin subclass"},
                 Case{"raises", "ValueError", "module failed"},
                 Case{"uses_os", "ImportError", "import of 'os' is not allowed in strategy plug-ins"}}) {
    // Declared inside the loop so that a case that throws nothing is compared with an empty type
    // and not with the one before it.
    std::string type;
    EXPECT_EQ(error_of([&] { reg.instantiate(c.id); }, &type), c.text) << c.id;
    EXPECT_EQ(type, c.type) << c.id;
  }
  // The SDK's base is abstract: a class without all five operations cannot be
  // built.
  std::string type;
  std::string err = error_of([&] { reg.instantiate("partial"); }, &type);
  EXPECT_EQ(type, "TypeError");
  EXPECT_NE(err.find("Can't instantiate abstract class Partial"), std::string::npos) << err;
  EXPECT_NE(err.find("shutdown"), std::string::npos) << err;
  std::filesystem::remove(dir() / "raises.py");
  // A manifest without its module: the rescan makes the id known to a registry built earlier, so
  // instantiate() gets as far as the loader, which reports the absent file in the words of a
  // Python import.
  write_file(dir() / "gone.manifest.json", R"({"strategy_id": "gone", "entrypoint": "strategies.gone"})");
  reg.rescan();
  EXPECT_EQ(error_of([&] { reg.instantiate("gone"); }), "No module named 'strategies.gone'");
  // Calls the loader directly with an entrypoint whose part after "strategies." is "../etc". As a
  // path that would leave the strategies folder, and the name is refused for its form, before the
  // question of whether such a file exists.
  EXPECT_EQ(error_of([&] { load_plugin_module("strategies.../etc", Json::object()); }),
            "Refusing to load strategies.../etc: plug-in modules are strategies.<strategy_id> in the strategies folder");
}

TEST_F(PluginHostTest, ModuleCodeIsReadOncePerProcess) {
  module("once_only", module_with("class OnceOnly(_Base): pass\n"));
  DynamicStrategyRegistry reg(load_plugin_module);
  auto first = std::dynamic_pointer_cast<PluginHostClient>(reg.instantiate("once_only"));
  // The first instantiation ran the module, so its text is kept. This rewrite changes the file on
  // disk but not what the second instantiation gets: still OnceOnly, even after a rescan.
  module("once_only", module_with("class Other(_Base): pass\n"));
  EXPECT_EQ(reg.rescan(), 0);
  auto second = std::dynamic_pointer_cast<PluginHostClient>(reg.instantiate("once_only"));
  EXPECT_EQ(second->plugin_class(), "OnceOnly");
}

// Only code whose top-level code ran is kept for the process; a module that
// failed before that (or never reached a working host) is read again, so a
// fixed file loads on the next instantiation.
TEST_F(PluginHostTest, ModuleThatDidNotRunIsReadAgain) {
  struct Case {
    const char* id;
    std::string broken;
    const char* lockdown_failure;  // "" or a simulated lock-down failure
    const char* first_error;
    const char* after_fix;  // plug-in class after the fix, or the error that stays
  };
  const std::string fixed = module_with("class Fixed(_Base): pass\n");
  // The cases differ in how far the first attempt comes. raises_first and syntax_first do not get
  // through their top-level code, and host_first fails before its module is sent, so all three
  // take the new text. ran_first only defines a function, which succeeds; the error comes later,
  // from calling create_plugin(). Its text is therefore kept, and the second attempt gives the
  // same "got int" error although the file has changed.
  for (const auto& c : {
           Case{"raises_first", module_with("raise ValueError('not yet')\n"), "", "not yet", "Fixed"},
           Case{"syntax_first", "def broken(:\n", "", "invalid syntax", "Fixed"},
           Case{"host_first", fixed, "seccomp", "lock-down failed", "Fixed"},
           Case{"ran_first", module_with("def create_plugin(params): return 3\n"), "", "got int",
                "create_plugin() must return a StrategyPlugin, got int"},
       }) {
    module(c.id, c.broken);
    // Only host_first sets this. Its module is sound from the start, so the failure comes from the
    // host alone.
    if (*c.lockdown_failure) env.set("PELMORA_PLUGIN_HOST_SIMULATE_LOCKDOWN_FAILURE", c.lockdown_failure);
    DynamicStrategyRegistry reg(load_plugin_module);
    std::string err = error_of([&] { reg.instantiate(c.id); });
    EXPECT_NE(err.find(c.first_error), std::string::npos) << c.id << ": " << err;
    // Must come before the second attempt, or host_first would fail its lock-down again and the
    // later cases would fail for the wrong reason.
    env.unset("PELMORA_PLUGIN_HOST_SIMULATE_LOCKDOWN_FAILURE");
    module(c.id, fixed);
    std::string got;
    // Both endings go into one string, a class name or an error text, so ran_first can be checked
    // in the same way as the cases that succeed.
    try {
      got = std::dynamic_pointer_cast<PluginHostClient>(reg.instantiate(c.id))->plugin_class();
    } catch (const PluginError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.after_fix) << c.id;
  }
}

TEST_F(PluginHostTest, CallsRoundTripThroughTheSdk) {
  module("scripted", kScripted);
  DynamicStrategyRegistry reg(load_plugin_module);
  auto p = reg.instantiate("scripted", {{"a", 2}});
  auto m = p->manifest();
  EXPECT_EQ(m.name, "Scripted");
  // The parameters go to the plug-in's constructor and come back inside its manifest, {"a": 2} as
  // {"p": {"a": 2}}, so one check covers both directions.
  EXPECT_EQ(m.params_schema, Json({{"p", {{"a", 2}}}}));
  EXPECT_EQ(m.trust_level, "builtin");  // the SDK record's default
  // The script starts with revision "manual" and takes over the third field here. The "rev-7" in
  // the later intent thus shows that initialize() arrived and that the same plug-in object answers
  // both calls.
  p->initialize({"scripted", "2.0.0", "rev-7", "XAUUSD", "M5", "live"});
  MarketSnapshot s;
  s.symbol = "XAUUSD";
  s.timeframe = "M5";
  s.timestamp_ms = 5;
  s.bars = Json::array({{{"close", 1.5}}});
  s.mid = 1.5;
  // Index 2 selects the OPEN branch of the script; without a bar_index it would use -1 and hold.
  s.indicators = {{"bar_index", 2}};
  auto intent = p->on_market_snapshot(s);
  EXPECT_EQ(intent.action, "OPEN");
  EXPECT_EQ(intent.config_revision, "rev-7");
  // The stop is a number and the target a text in the script, and both keep their kind: 95 is not
  // turned into "95", nor "110" into 110.
  EXPECT_EQ(intent.entry_plan, Json({{"sl", 95}, {"tp", "110"}}));
  EXPECT_EQ(intent.diagnostics, Json({{"bars", 1}, {"sqrt", 4.0}, {"mid", 1.5}}));
  PortfolioStateView pv;
  pv.position_side = "LONG";
  // The script allows only a FLAT portfolio, so LONG gives allow == false. It returns the intent's
  // confidence as the score, so 0.5 shows that the intent travelled back to the plug-in along with
  // the portfolio.
  auto op = p->on_risk_check(intent, pv);
  EXPECT_FALSE(op.allow);
  EXPECT_DOUBLE_EQ(op.score, 0.5);
  p->shutdown();
}

TEST_F(PluginHostTest, SandboxDrivesAHostedPlugin) {
  module("scripted", kScripted);
  // The registry is a temporary and is gone after this line; the shared pointer keeps the plug-in
  // and its host usable for the whole run.
  auto p = DynamicStrategyRegistry(load_plugin_module).instantiate("scripted");
  auto bar = [](long long t, double o, double h, double l, double c) {
    return Json{{"time", t}, {"open", o}, {"high", h}, {"low", l}, {"close", c}};
  };
  // The script signals at indices 2, 4 and 6, counted from 0, and the expected results fit entries
  // at the open of the next bar. The buy enters at 101 and reaches its target 110 in bar 4 (high
  // 111). The sell enters at 108 and meets its stop 112 in bar 5 (high 113). The last buy enters
  // at 112 and ends with the data at 111.
  Json bars = Json::array({bar(1000, 100, 100, 100, 100), bar(2000, 100, 100, 100, 100), bar(3000, 100, 100, 100, 100),
                           bar(4000, 101, 105, 99, 104), bar(5000, 104, 111, 103, 109), bar(6000, 108, 113, 107, 112),
                           bar(7000, 112, 112, 112, 112), bar(8000, 112, 114, 110, 111)});
  SandboxParams params;
  params.warmup_bars = 2;
  params.min_trades = 3;
  Json r = StrategySandbox(p, bars, params).run();
  EXPECT_EQ(r["total_trades"], 3);
  // The moves of +9, -4 and -1 count ten each: 10000 + 90 - 40 - 10 = 10040. From the same trades
  // come the win rate, 1 of 3 = 33.33, the profit factor, 90 / (40 + 10) = 1.8, and the drawdown,
  // (10090 - 10040) / 10090 = 0.4955 %, rounded to 0.5.
  EXPECT_EQ(r["equity_curve"], Json::parse("[10000.0, 10090.0, 10050.0, 10040.0]"));
  EXPECT_DOUBLE_EQ(r["win_rate"].get<double>(), 33.33);
  EXPECT_DOUBLE_EQ(r["profit_factor"].get<double>(), 1.8);
  EXPECT_DOUBLE_EQ(r["max_drawdown_pct"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(r["sharpe_ratio"].get<double>(), 65.43);
  EXPECT_DOUBLE_EQ(r["score"].get<double>(), 18.48);
}

// Each escape attempt fails inside the plug-in (its error comes back) and the
// host keeps serving.
TEST_F(PluginHostTest, WallsHoldAndTheHostGoesOn) {
  // Lies in the test's own folder, outside the host. The attempts that would write use this path,
  // so its absence at the end shows that none had an effect, whatever error text came back.
  std::string marker = (fx.app_dir() / "escaped").string();
  // One host serves all attempts in turn, so each case also shows that the ones before it left the
  // host working. An attempt that gets through its branch without an error ends in hold('fine'),
  // which error_of() reports as "<no error>".
  auto p = host(module_with(std::string(kEscape) +
                            "class Walls(_Base):\n"
                            "    def on_market_snapshot(self, s):\n"
                            "        what = s.params['try']\n"
                            "        if what == 'open': open('/etc/hostname')\n"
                            "        if what == 'import_os': import os\n"
                            "        if what == 'import_ctypes': import ctypes\n"
                            "        if what == 'import_subprocess': import subprocess\n"
                            "        if what == 'eval': eval('1')\n"
                            "        if what == 'os_open': real_os().open('" + marker + "', 0o101)\n"
                            "        if what == 'os_system': return self.hold(str(real_os().system('touch " + marker + "')))\n"
                            "        if what == 'fork': real_os().fork()\n"
                            "        if what == 'spawn': real_os().posix_spawn('/bin/true', ['/bin/true'], {})\n"
                            "        if what == 'socket':\n"
                            "            imp = real_os().sys.modules['builtins'].__import__\n"
                            "            imp('socket').socket()\n"
                            "        if what == 'kill_parent': real_os().kill(real_os().getppid(), 9)\n"
                            "        if what == 'random_os':\n"
                            "            import random\n"
                            "            random._os.open('" + marker + "', 0o101)\n"
                            "        if what == 'dataclasses_sys':\n"
                            "            import dataclasses\n"
                            "            dataclasses.sys.modules['os']\n"
                            "        if what == 'module_builtins':\n"
                            "            import random\n"
                            "            random.__builtins__['open']('" + marker + "', 'w')\n"
                            "        if what == 'from_random_os': from random import _os\n"
                            "        if what == 'from_json_decoder': from json import decoder\n"
                            "        if what == 'getattr_sys':\n"
                            "            import typing\n"
                            "            getattr(typing, 'sys')\n"
                            "        if what == 'import_builtins': import builtins\n"
                            "        return self.hold('fine')\n"));
  MarketSnapshot s;
  struct Case {
    const char* attempt;
    const char* says;
  };
  const char* denied = "Operation not permitted";  // the seccomp filter
  // The texts tell which wall stopped the attempt: a built-in name that is not there, an import
  // that is refused, an attribute absent from a module view, or a system call denied by the
  // kernel. An attempt stopped at another wall than its own fails the check, even though it did no
  // harm.
  for (auto c : {Case{"open", "name 'open' is not defined"}, Case{"eval", "name 'eval' is not defined"},
                 Case{"import_os", "import of 'os' is not allowed"}, Case{"import_ctypes", "import of 'ctypes'"},
                 Case{"import_subprocess", "import of 'subprocess'"}, Case{"os_open", denied}, Case{"fork", denied},
                 Case{"spawn", denied}, Case{"kill_parent", denied},
                 // The standard library's files are not in the host's empty
                 // root, so the socket module cannot even be imported (socket
                 // creation itself is refused by the filter: the hostile
                 // module suite tries every family).
                 Case{"socket", "No module named 'socket'"},
                 // The allowed modules are views without their private names and
                 // module references: no way to os, sys or the real built-ins.
                 Case{"random_os", "module 'random' has no attribute '_os'"},
                 Case{"dataclasses_sys", "module 'dataclasses' has no attribute 'sys'"},
                 Case{"module_builtins", "module 'random' has no attribute '__builtins__'"},
                 Case{"from_random_os", "cannot import name '_os' from 'random'"},
                 Case{"from_json_decoder", "cannot import name 'decoder' from 'json'"},
                 Case{"getattr_sys", "module 'typing' has no attribute 'sys'"},
                 Case{"import_builtins", "import of 'builtins' is not allowed"}}) {
    s.params = {{"try", c.attempt}};
    std::string err = error_of([&] { p->on_market_snapshot(s); });
    EXPECT_NE(err.find(c.says), std::string::npos) << c.attempt << ": " << err;
    EXPECT_TRUE(p->running()) << c.attempt;
  }
  // Kept out of the table because os.system() reports failure by its return value and raises
  // nothing. The plug-in puts that status into the reason, and "0" would mean that the command
  // ran.
  s.params = {{"try", "os_system"}};
  EXPECT_NE(p->on_market_snapshot(s).reason, "0");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // "none" matches no branch, so the call goes straight to the final hold().
  s.params = {{"try", "none"}};
  EXPECT_EQ(p->on_market_snapshot(s).reason, "fine");
}

TEST_F(PluginHostTest, OverrunCrashAndProtocolBreakKillTheHost) {
  const std::string code = module_with(std::string(kEscape) +
                                       "class Walls(_Base):\n"
                                       "    def on_market_snapshot(self, s):\n"
                                       "        what = s.params['try']\n"
                                       "        if what == 'loop':\n"
                                       "            while True: pass\n"
                                       "        if what == 'crash': real_os().abort()\n"
                                       "        if what == 'garbage': real_os().write(1, b'garbage\\n')\n"
                                       "        return self.hold('fine')\n");
  struct Case {
    const char* attempt;
    const char* says;
  };
  // The loop is ended by the call's time limit and the crash by a signal of its own. The garbage
  // goes to descriptor 1, which carries the replies, so the client reads a line that is no reply
  // and gives the host up.
  for (auto c : {Case{"loop", "exceeded the time limit"}, Case{"crash", "ended by signal"},
                 Case{"garbage", "breaks the protocol"}}) {
    // A new host for each case, since each ends the one it uses. With a limit of 0.5 s the endless
    // loop costs the test half a second and not the default ten.
    auto p = host(code, 0.5);
    MarketSnapshot s;
    s.params = {{"try", c.attempt}};
    std::string err = error_of([&] { p->on_market_snapshot(s); });
    EXPECT_NE(err.find(c.says), std::string::npos) << c.attempt << ": " << err;
    EXPECT_FALSE(p->running());
    // The client does not start a new host by itself: a later call fails at once with an error of
    // its own, and the caller has to start a fresh one.
    EXPECT_NE(error_of([&] { p->manifest(); }).find("is not running"), std::string::npos);
  }
  // A fresh host serves as before.
  auto p = host(code);
  MarketSnapshot s;
  s.params = {{"try", "none"}};
  EXPECT_EQ(p->on_market_snapshot(s).reason, "fine");
}

// Texts a plug-in chooses reach the engine printable and bounded, and a lone
// surrogate in one is a text, not a broken reply: the host goes on.
TEST_F(PluginHostTest, PluginTextsArrivePrintableAndBounded) {
  // The doubled backslashes leave the escapes to Python: the plug-in's text holds a real escape
  // character, and the expected "\\x1b" below is the four visible characters \x1b.
  const std::string code = module_with(
      "class Walls(_Base):\n"
      "    def on_market_snapshot(self, s):\n"
      "        what = s.params['try']\n"
      "        if what == 'control': return self.hold('bad\\x1b[31mred\\x00')\n"
      "        if what == 'surrogate': return self.hold('lone \\ud800 here')\n"
      "        if what == 'long': return self.hold('x' * 5000)\n"
      "        if what == 'raise': raise type('Bad\\x07Name', (Exception,), {})('boom\\x1b[2J')\n"
      "        return self.hold('fine')\n");
  auto p = host(code);
  MarketSnapshot s;
  s.params = {{"try", "control"}};
  EXPECT_EQ(p->on_market_snapshot(s).reason, "bad\\x1b[31mred\\x00");
  s.params = {{"try", "surrogate"}};
  // The lone surrogate has no valid UTF-8 form; one '?' stands in its place and the text around it
  // is kept.
  EXPECT_EQ(p->on_market_snapshot(s).reason, "lone ? here");
  s.params = {{"try", "long"}};
  // A text of 5000 characters is cut to 1000, the bound the checks on longer reasons have to stay
  // within.
  EXPECT_EQ(p->on_market_snapshot(s).reason.size(), 1000u);
  // The class is made at run time to get a control character into its name: the error's type is
  // chosen by the plug-in as much as its message, so both must arrive escaped.
  s.params = {{"try", "raise"}};
  std::string type;
  const std::string err = error_of([&] { p->on_market_snapshot(s); }, &type);
  EXPECT_EQ(type, "Bad\\x07Name");
  EXPECT_NE(err.find("boom\\x1b[2J"), std::string::npos) << err;
  EXPECT_TRUE(p->running());
  s.params = {{"try", "none"}};
  EXPECT_EQ(p->on_market_snapshot(s).reason, "fine");
}

// Whole numbers beyond any 64-bit integer (Python's are unbounded) refuse
// the intent that carries them; the reply is still a reply and the host goes
// on serving.
TEST_F(PluginHostTest, HugeIntegersRefuseTheIntentNotTheHost) {
  // The number comes in as text and becomes an integer only inside Python, so the request itself
  // carries no huge number and only the reply is put to the test.
  const std::string code = module_with(
      "class Walls(_Base):\n"
      "    def on_market_snapshot(self, s):\n"
      "        n = s.params['n']\n"
      "        if n == 'none': return self.hold('fine')\n"
      "        big = int(n)\n"
      "        return StrategyIntent('x', '1', 'r', 'i', 'OPEN', 'BUY', 0.5, priority=big)\n");
  auto p = host(code);
  // The second value lies below the signed 64-bit minimum, the third is 2^64, one past the
  // unsigned maximum, and the last is 2^63, one past the signed maximum. An unsigned 64-bit
  // integer would still hold the last one, so it checks that priority is held to the signed range.
  for (const char* n : {"1" "000000000000000000000000000000", "-99999999999999999999", "18446744073709551616",
                        "9223372036854775808"}) {
    SCOPED_TRACE(n);
    MarketSnapshot s;
    s.params = {{"n", n}};
    const std::string err = error_of([&] { p->on_market_snapshot(s); });
    EXPECT_NE(err, "<no error>");
    EXPECT_TRUE(p->running()) << err;
  }
  MarketSnapshot s;
  s.params = {{"n", "none"}};
  EXPECT_EQ(p->on_market_snapshot(s).reason, "fine");
}

// One budget covers a plug-in's load, creation and calls: a module slow in
// each of the three ends at the budget, killed, although every step keeps
// within its own limit; without the budget the same module answers. Where
// the budget runs out depends on the machine's load (on a busy machine the
// host's own start takes longer and the creation meets the end, on an idle
// one the call does); what holds everywhere is that the end comes from the
// budget, no sooner than the budget, and leaves no host running.
TEST_F(PluginHostTest, OneBudgetCoversLoadCreateAndCall) {
  // The three spends add up to 1.2 s, over the budget of 1.0 s, while each stays far below the 10
  // s limit of a call. The first runs as top-level code, the second in the constructor and the
  // third in the call.
  const std::string slow =
      "import datetime\n"
      "def spend(seconds):\n"
      "    end = datetime.datetime.now() + datetime.timedelta(seconds=seconds)\n"
      "    while datetime.datetime.now() < end: pass\n"
      "spend(0.4)\n" +
      module_with("class Walls(_Base):\n"
                  "    def __init__(self, params):\n"
                  "        spend(0.4)\n"
                  "        self.params = params\n"
                  "    def on_market_snapshot(self, s):\n"
                  "        spend(0.4)\n"
                  "        return self.hold('late but fine')\n");
  {
    // Runs in a block of its own, before the budget exists: the module is shown to answer when
    // nothing cuts it short, and this host is released before the timed part begins.
    auto p = host(slow);
    EXPECT_EQ(p->on_market_snapshot(MarketSnapshot{}).reason, "late but fine");
  }
  // Created before host(), so that the load and the creation draw on it too, and alive until the
  // test ends.
  PluginBudgetScope budget(1.0);
  const auto began = std::chrono::steady_clock::now();
  // Declared outside the lambda so that it can be looked at after an error. It stays null when the
  // budget ends inside host(), and holds a client when the end comes in the call.
  std::shared_ptr<PluginHostClient> p;
  const std::string err = error_of([&] {
    p = host(slow);
    p->on_market_snapshot(MarketSnapshot{});
  });
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_NE(err.find("the plug-in's time for this run"), std::string::npos) << err;
  // The clock is read just after the budget began, so the measured time can come out slightly
  // under 1.0 s; the bound leaves room for that.
  EXPECT_GE(spent, 0.95) << err;
  if (p) EXPECT_FALSE(p->running());
}

// Between calls the plug-in's interpreter is stopped: it can spend no time
// of its own after its answer; the next call wakes it.
TEST_F(PluginHostTest, TheInterpreterIsStoppedBetweenCalls) {
  auto p = host(module_with("class Walls(_Base): pass\n"));
  const std::string sup = std::to_string(p->host_pid());
  // The host process is the parent and the interpreter its child. Linux lists the children of a
  // thread by pid, separated by spaces, and the main thread's id equals the process id; the first
  // entry is taken.
  const std::string child =
      base::split(base::trim(base::read_text("/proc/" + sup + "/task/" + sup + "/children").value_or("")), ' ')[0];
  ASSERT_FALSE(child.empty());
  auto state = [&] {
    const std::string stat = base::read_text("/proc/" + child + "/stat").value_or("");
    // A stat line reads "12 (name) T ...". The name may itself hold a ')', so the last one is
    // searched for, and the state letter stands two places after it. An unreadable or short file
    // gives '?', which is not taken for a stopped process.
    const auto at = stat.rfind(')');
    return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
  };
  // The second round starts from a stopped interpreter, so it shows that a call wakes it and that
  // it is stopped again afterwards.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(p->on_market_snapshot(MarketSnapshot{}).reason, "");
    // The stop takes effect as the signal is delivered, a moment after the answer.
    EXPECT_TRUE(pelmora::testing::wait_until([&] { return state() == 'T'; }, 5.0, 5));
  }
  EXPECT_TRUE(p->running());
}

TEST_F(PluginHostTest, MissingHostSaysWhy) {
  env.set("PELMORA_PLUGIN_HOST", (fx.app_dir() / "no-such-host").string());
  // The code defines no plug-in, yet the error is about the start: the host program is needed
  // before the module matters.
  EXPECT_NE(error_of([&] { host("X = 1\n"); }).find("could not be started"), std::string::npos);
}

// The host gets the two pipes and the error stream, a minimal environment,
// and nothing else of the engine's.
TEST_F(PluginHostTest, HostInheritsNoDescriptorsAndNoEnvironment) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec
  // Duplicates the write end to the lowest free number from 200 up. A low number might coincide
  // with a descriptor the host opens for itself, and then "Bad file descriptor" would prove
  // nothing. A descriptor made with F_DUPFD is not close-on-exec either, so it would pass to a
  // child that does not close it.
  const int leaked = ::fcntl(fds[1], F_DUPFD, 200);
  ASSERT_GE(leaked, 200);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // The Python variables would change how an interpreter starts if they reached it: PYTHONHOME,
  // for one, names a folder that is not there. The host's own settings are removed so that values
  // from the surrounding shell do not influence the run.
  env.set("PELMORA_TEST_SECRET", "hunter2")
      .set("PYTHONPATH", fx.app_dir().string())
      .set("PYTHONHOME", (fx.app_dir() / "no-python").string())
      .set("PYTHONINSPECT", "1")
      .unset("PELMORA_PLUGIN_HOST_CPU_SECONDS")
      .unset("PELMORA_PLUGIN_HOST_MEMORY_MB")
      .unset("PELMORA_PLUGIN_HOST_SIMULATE_LOCKDOWN_FAILURE");
  auto p = host(module_with(std::string(kEscape) +
                            "import random\n"
                            "class Leak(_Base):\n"
                            "    def on_market_snapshot(self, s):\n"
                            "        what, fd = s.params['try'], s.params['fd']\n"
                            "        if what == 'write': real_os().write(fd, b'escaped')\n"
                            "        if what == 'random_write': random._os.write(fd, b'escaped')\n"
                            "        environ = real_os().environ\n"
                            "        return self.hold('env', keys=sorted(environ),\n"
                            "                         secret=environ.get('PELMORA_TEST_SECRET'))\n"));
  MarketSnapshot s;
  struct Case {
    const char* attempt;
    const char* says;
  };
  for (auto c : {Case{"write", "Bad file descriptor"}, Case{"random_write", "has no attribute '_os'"}}) {
    s.params = {{"try", c.attempt}, {"fd", leaked}};
    std::string err = error_of([&] { p->on_market_snapshot(s); });
    EXPECT_NE(err.find(c.says), std::string::npos) << c.attempt << ": " << err;
  }
  char byte;
  // The read end is non-blocking and this process still holds the write ends, so an empty pipe
  // gives -1 with EAGAIN. Without the flag the read would wait forever, and with the write ends
  // closed it would give 0.
  EXPECT_EQ(::read(fds[0], &byte, 1), -1);  // nothing arrived
  EXPECT_EQ(errno, EAGAIN);
  s.params = {{"try", "env"}, {"fd", leaked}};
  auto intent = p->on_market_snapshot(s);
  // LANG is the only variable the plug-in finds, and the secret set above is absent, which
  // Python's None turns into null.
  EXPECT_EQ(intent.diagnostics, Json({{"keys", {"LANG"}}, {"secret", nullptr}}));
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(leaked);
}

// A host that cannot lock itself down answers its start-up with the reason
// and ends; no module is sent to it.
TEST_F(PluginHostTest, HostThatCannotLockDownRunsNothing) {
  module("never_runs", module_with("class NeverRuns(_Base): pass\n"));
  struct Case {
    const char* step;
    const char* says;
  };
  for (auto c : {Case{"limits", "resource limits could not be set: simulated failure"},
                 Case{"seccomp", "seccomp filter could not be installed: simulated failure"}}) {
    env.set("PELMORA_PLUGIN_HOST_SIMULATE_LOCKDOWN_FAILURE", c.step);
    std::string type;
    std::string err = error_of([&] { DynamicStrategyRegistry(load_plugin_module).instantiate("never_runs"); }, &type);
    // error_of() catches only PluginError, so this failure is one as well; its type is what tells
    // a host that cannot run from an error of the plug-in.
    EXPECT_EQ(type, "PluginHostFailure") << c.step;
    EXPECT_EQ(err, std::string("Plug-in host lock-down failed: ") + c.says + "; plug-ins do not run");
  }
  env.unset("PELMORA_PLUGIN_HOST_SIMULATE_LOCKDOWN_FAILURE");
  // The same id works as soon as the simulated failure is gone: the two failed starts left nothing
  // behind that counts against the module.
  auto p = std::dynamic_pointer_cast<PluginHostClient>(DynamicStrategyRegistry(load_plugin_module).instantiate("never_runs"));
  EXPECT_EQ(p->plugin_class(), "NeverRuns");
}

TEST_F(PluginHostTest, InstalledLoaderServesBothRegistries) {
  module("seam_mod", module_with("class SeamMod(_Base): pass\n"));
  install_plugin_host_loader();
  // Neither registry is given a loader here, so both depend on the one just installed.
  auto built = StrategyRegistry().instantiate_legacy("seam_mod");
  auto dynamic = DynamicStrategyRegistry().instantiate("seam_mod");
  // Taken out before the checks: ASSERT_TRUE leaves the test at once, and the process-wide loaders
  // would then stay in place for the tests that follow.
  set_plugin_module_loader(nullptr);
  set_default_dynamic_loader(nullptr);
  for (const auto& p : {built, dynamic}) {
    auto c = std::dynamic_pointer_cast<PluginHostClient>(p);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->plugin_class(), "SeamMod");
  }
  // With the default loader gone, a registry built without one refuses to instantiate and does not
  // fall back to another way of loading.
  EXPECT_THROW(DynamicStrategyRegistry().instantiate("seam_mod"), std::runtime_error);
}

// Installs the engine's loaders for both registries and removes them again.
struct InstalledLoaders {
  InstalledLoaders() { install_plugin_host_loader(); }
  // Runs also when a test leaves early through an ASSERT or an exception. It sets the loaders to
  // null and does not restore earlier ones, so two of these must not be nested: the inner one
  // would take the loaders from the outer.
  ~InstalledLoaders() {
    set_plugin_module_loader(nullptr);
    set_default_dynamic_loader(nullptr);
  }
};

// The plug-in class a build gave, or "<error type>: <error text>".
std::string outcome(const std::function<StrategyPluginPtr()>& build) {
  try {
    auto c = std::dynamic_pointer_cast<PluginHostClient>(build());
    // A plug-in that is not served by a host gives a text and no crash, so the comparison fails
    // with a readable message.
    return c ? c->plugin_class() : "<not a hosted plug-in>";
  } catch (const PluginError& e) {
    return e.type() + ": " + e.what();
  }
}

// Without a factory the dynamic registry takes the class named after the
// module before any other, the built-in registry the first plug-in class by
// member name; a factory wins in both.
TEST_F(PluginHostTest, EachRegistryFindsThePluginItsOwnWay) {
  module("two_ways", module_with("class Early(_Base): pass\nclass TwoWays(_Base): pass\n"));
  // The imported StrategyPlugin is a member of the module as well and comes before Zulu in name
  // order. A search that did not pass over the base would stop at it.
  module("late_name", module_with("class Zulu(_Base): pass\n"));  // sorts after StrategyPlugin
  // Each rule would choose differently without the factory: Aaa is first by name and WithFactory
  // is named after the module. Made can come only from create_plugin().
  module("with_factory", module_with("class Aaa(_Base): pass\n"
                                     "class WithFactory(_Base): pass\n"
                                     "class Made(_Base): pass\n"
                                     "def create_plugin(params): return Made(params)\n"));
  // The class bears the module's name but is no StrategyPlugin. The dynamic registry picks it by
  // name and then refuses its type; the built-in one looks for subclasses only, so for it there is
  // nothing to find.
  module("no_plugin", "from strategy_sdk import StrategyPlugin\n"
                      "class NoPlugin:\n"
                      "    def __init__(self, params): pass\n");
  InstalledLoaders loaders;
  struct Case {
    const char* id;
    const char* dynamic;
    const char* builtin;
  };
  for (auto c : {Case{"two_ways", "TwoWays", "Early"}, Case{"late_name", "Zulu", "Zulu"},
                 Case{"with_factory", "Made", "Made"},
                 Case{"no_plugin", "TypeError: NoPlugin must be a StrategyPlugin subclass",
                      "ImportError: No StrategyPlugin subclass or create_plugin() found in strategies.no_plugin"}}) {
    EXPECT_EQ(outcome([&] { return DynamicStrategyRegistry().instantiate(c.id); }), c.dynamic) << c.id;
    EXPECT_EQ(outcome([&] { return StrategyRegistry().instantiate_legacy(c.id); }), c.builtin) << c.id;
  }
  // A module without any class: each registry says so in its own words.
  module("neither_way", "from strategy_sdk import StrategyPlugin\nX = 1\n");
  EXPECT_EQ(outcome([] { return DynamicStrategyRegistry().instantiate("neither_way"); }),
            "ImportError: No create_plugin() or StrategyPlugin subclass found in strategies.neither_way");
  EXPECT_EQ(outcome([] { return StrategyRegistry().instantiate_legacy("neither_way"); }),
            "ImportError: No StrategyPlugin subclass or create_plugin() found in strategies.neither_way");
}

// The code read first for an entrypoint serves both registries, whichever
// loaded it.
TEST_F(PluginHostTest, BothRegistriesShareTheCodeReadFirst) {
  InstalledLoaders loaders;
  module("shared_first", module_with("class Alpha(_Base): pass\nclass SharedFirst(_Base): pass\n"));
  // The built-in registry loads the module first and takes Alpha, the first by name.
  EXPECT_EQ(outcome([] { return StrategyRegistry().instantiate_legacy("shared_first"); }), "Alpha");
  module("shared_first", module_with("class Other(_Base): pass\n"));
  // SharedFirst exists only in the text that was overwritten, so this registry uses the code the
  // other one loaded. What is shared is the code and not the choice of class: each registry still
  // applies its own rule to it.
  EXPECT_EQ(outcome([] { return DynamicStrategyRegistry().instantiate("shared_first"); }), "SharedFirst");
  EXPECT_EQ(outcome([] { return StrategyRegistry().instantiate_legacy("shared_first"); }), "Alpha");
}

TEST_F(PluginHostTest, SdkRecordsKeepTheirFieldsAndDefaults) {
  // Appending to a.reasons must leave b.reasons empty, which holds only if each record gets a list
  // of its own as its default. The answer travels as the repr of a list, so the expected text
  // follows Python's quoting: the error message contains single quotes and is therefore printed in
  // double ones.
  auto p = host(module_with(
      "from strategy_sdk import StrategyRiskOpinion\n"
      "from strategy_sdk.types import StrategyHealth\n"
      "class Sdk(_Base):\n"
      "    def on_market_snapshot(self, s):\n"
      "        a, b = StrategyRiskOpinion(True), StrategyRiskOpinion(allow=False)\n"
      "        a.reasons.append('x')\n"
      "        try:\n"
      "            StrategyRiskOpinion()\n"
      "            missing = 'accepted'\n"
      "        except TypeError as e:\n"
      "            missing = str(e)\n"
      "        return self.hold(repr([b.reasons, list(a.to_dict()), missing, StrategyHealth('h').healthy]))\n"));
  MarketSnapshot s;
  EXPECT_EQ(p->on_market_snapshot(s).reason,
            "[[], ['allow', 'severity', 'recommended_action', 'score', 'reasons', 'overlays'], "
            "\"StrategyRiskOpinion() missing required argument: 'allow'\", True]");
}

// The records reached through strategy_sdk.types only, and the flags of
// RiskSnapshot that default to false: field order and defaults as built.
TEST_F(PluginHostTest, SdkTypesModuleRecords) {
  // form() turns a record into a list of [name, value] pairs, because a list compares in order and
  // so checks the order of the fields too. As in the test above, b is reported after a was
  // changed, so its empty active_instance_ids shows that the default list is not shared.
  auto p = host(module_with(
      "import strategy_sdk\n"
      "from strategy_sdk import RiskSnapshot\n"
      "from strategy_sdk.types import RuntimeInstance, SchedulerSnapshot, AggregatedIntentContribution, "
      "AggregatedIntent\n"
      "def form(r): return [[k, v] for k, v in r.to_dict().items()]\n"
      "def refused(make):\n"
      "    try:\n"
      "        make()\n"
      "    except TypeError as e:\n"
      "        return str(e)\n"
      "class Sdk(_Base):\n"
      "    def on_market_snapshot(self, s):\n"
      "        a, b = SchedulerSnapshot(), SchedulerSnapshot()\n"
      "        a.active_instance_ids.append('i1')\n"
      "        c = AggregatedIntentContribution('i1', 's1', 'OPEN', 'BUY', 0.5, 0.8, 0.4)\n"
      "        return self.hold(\n"
      "            risk=form(RiskSnapshot(1, 'XAUUSD', 'acc', 'normal')),\n"
      "            runtime=form(RuntimeInstance('i1', 's1')),\n"
      "            scheduler=form(b),\n"
      "            contribution=form(c),\n"
      "            aggregated=form(AggregatedIntent('OPEN', 'BUY', 0.4, 0.8, contributors=[c])),\n"
      "            refused=[refused(lambda: RuntimeInstance('i1')), refused(lambda: AggregatedIntent('OPEN', 'BUY'))],\n"
      "            exported=[hasattr(strategy_sdk, n) for n in ('RuntimeInstance', 'SchedulerSnapshot',\n"
      "                      'AggregatedIntentContribution', 'AggregatedIntent', 'RiskSnapshot')])\n"));
  MarketSnapshot s;
  Json d = p->on_market_snapshot(s).diagnostics;
  EXPECT_EQ(d["risk"], Json::parse(R"([["timestamp_ms", 1], ["symbol", "XAUUSD"], ["account_id", "acc"],
      ["risk_state", "normal"], ["block_new_orders", false], ["reduce_only", false], ["margin_ratio", null],
      ["exposure_ratio", null], ["spread_risk", null], ["volatility_risk", null], ["event_risk", null],
      ["reasons", []], ["metrics", {}]])"));
  EXPECT_EQ(d["runtime"], Json::parse(R"([["instance_id", "i1"], ["strategy_id", "s1"], ["strategy_name", ""],
      ["strategy_version", "legacy"], ["allocation", 0.0], ["status", "running"], ["role", "live_support"],
      ["config_revision", "manual"], ["param_overrides", {}], ["template_snapshot", {}], ["metadata", {}]])"));
  EXPECT_EQ(d["scheduler"], Json::parse(R"([["mode", "idle"], ["arbiter", "allocation-weighted"],
      ["reason", "no_running_instances"], ["active_instance_ids", []], ["active_strategy_ids", []],
      ["instance_weights", {}], ["strategy_weights", {}], ["strategy_instance_map", {}],
      ["config_revision", "manual"], ["updated_at", ""]])"));
  const Json contribution = Json::parse(R"([["instance_id", "i1"], ["strategy_id", "s1"], ["action", "OPEN"],
      ["side", "BUY"], ["weight", 0.5], ["confidence", 0.8], ["signed_score", 0.4], ["reason", ""]])");
  EXPECT_EQ(d["contribution"], contribution);
  // The contribution nested in the aggregated intent comes back as an object and not as a list of
  // pairs. The pairs are therefore folded into one, ["weight", 0.5] becoming "weight": 0.5, and a
  // single expected value serves both checks.
  Json contribution_map = Json::object();
  for (const auto& kv : contribution) contribution_map[kv[0].get<std::string>()] = kv[1];
  EXPECT_EQ(d["aggregated"], Json::parse(R"([["action", "OPEN"], ["side", "BUY"], ["net_score", 0.4],
      ["confidence", 0.8], ["contributors", [)" + contribution_map.dump() + R"(]], ["blocked_reasons", []],
      ["selected_instance_id", ""], ["selected_strategy_id", ""], ["metadata", {}]])"));
  // The message names the first required field that was not given: strategy_id after one argument,
  // net_score after two.
  EXPECT_EQ(d["refused"], Json::parse(R"(["RuntimeInstance() missing required argument: 'strategy_id'",
      "AggregatedIntent() missing required argument: 'net_score'"])"));
  // The answers follow the order of the names asked for. Of the five only RiskSnapshot can be
  // reached from strategy_sdk itself; the other four need strategy_sdk.types.
  EXPECT_EQ(d["exported"], Json::parse("[false, false, false, false, true]"));
}
}  // namespace PELMORA_UNITY_ID
