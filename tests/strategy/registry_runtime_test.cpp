/*
 * Checks how built-in entries, stored strategy rows and manifest files merge into one registry
 * view, and how the runtime on top of it loads plug-ins, tracks their health and writes a status
 * file. A test first puts the state or JSON files it needs into the fixture's app folder, then
 * queries a registry or runtime and compares the answer or the file left on disk. The fixture's
 * module loader records the entrypoints it is asked for and returns a toy plug-in, so no real code
 * module is needed. Loader and cache outlive a single test, so both are reset around it.
 */
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "strategy/builtin_registry.hpp"
#include "strategy/composite_signal.hpp"
#include "strategy/legacy_adapter.hpp"
#include "strategy/strategy_runtime.hpp"
#include "strategy/unified_state.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::strategy;
using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

// A plug-in standing in for a code module of the strategies folder.
class ToyPlugin : public StrategyPlugin {
 public:
  // In the initializer the outer name is the member and the inner one the parameter, so the
  // argument is moved into the field that tests read back later.
  explicit ToyPlugin(Json params) : params(std::move(params)) {}
  // The version differs from the 1.0.0 that a row without a version gets in AssetRowsBecomeSpecs,
  // so a health record showing 3.1.0 points to the plug-in's own manifest as its source.
  StrategyManifest manifest() override { return {"toy", "Toy", "3.1.0", "signal", "strategies.toy"}; }
  void initialize(const StrategyInitContext& c) override { ctx = c; }
  StrategyIntent on_market_snapshot(const MarketSnapshot&) override {
    return {"toy", "3.1.0", "r", "toy", "HOLD", "BUY", 0.0};
  }
  StrategyRiskOpinion on_risk_check(const StrategyIntent&, const PortfolioStateView&) override { return {}; }
  void shutdown() override {}
  Json params;
  // Empty until initialize runs, so a test can assert on it to prove that the runtime initialized
  // the plug-in before handing it out.
  std::optional<StrategyInitContext> ctx;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    invalidate_cache();
    // The lambda captures this and writes into the fixture's loaded list, so it must not stay
    // installed once the fixture is gone. TearDown removes it for that reason.
    set_plugin_module_loader([this](const std::string& ep, const Json& params) -> StrategyPluginPtr {
      loaded.push_back(ep);
      return std::make_shared<ToyPlugin>(params);
    });
  }
  void TearDown() override {
    set_plugin_module_loader(nullptr);
    invalidate_cache();
  }
  // Replaces the whole strategies section of a default state and saves it. The ASSERT inside
  // returns only from this helper: if the save fails, the test is marked failed but its body still
  // runs on.
  void strategies(const Json& rows) {
    Json s = default_unified_state();
    s["strategies"] = rows;
    ASSERT_TRUE(save_unified_state(s));
  }
  fs::path app() const { return fx.app_dir(); }

  AppDirFixture fx;
  // Time stands still unless a test advances it, which is what lets the latency check in
  // RuntimeHealthBookkeeping compare for exact equality.
  ClockGuard clock{base::from_epoch(1800000000)};
  std::vector<std::string> loaded;
};

TEST_F(RegistryTest, ResolveAliases) {
  StrategyRegistry r;
  struct Case { const char* in; const char* out; };
  // Input is trimmed before the lookup, so two blanks count as empty and fall back to ema_macd,
  // and " wyckoff " finds its built-in. An id without an alias, such as rsi_extreme, comes back
  // unchanged; resolving does not check that it exists.
  for (auto c : {Case{"", "ema_macd"}, Case{"  ", "ema_macd"}, Case{"ema", "ema_macd"}, Case{"default", "ema_macd"},
                 Case{"multi", "composite"}, Case{"hybrid", "composite"}, Case{"wyck", "wyckoff"},
                 Case{"rsi_extreme", "rsi_extreme"}, Case{" wyckoff ", "wyckoff"}})
    EXPECT_EQ(r.resolve(c.in), c.out) << c.in;
}

TEST_F(RegistryTest, AssetRowsBecomeSpecs) {
  // The rows carry deliberate noise: a component with a leading blank, an empty component, an
  // artifact type in mixed case and a row that reuses a built-in id. Each must be normalized or
  // ignored without disturbing the other rows.
  strategies({{"rsi_extreme", {{"display_name", "RSI 极值"}}},
              {"my_combo", {{"is_composite", true}, {"components", {" rsi_extreme", "boll_band", ""}},
                            {"template", {{"weights", {{"rsi_extreme", 0.6}}}, {"strategy_style", "mean_reversion"}}},
                            {"optimized", {{"params", {{"threshold", 0.4}}}}}}},
              {"my_plugin", {{"artifact_type", "Plugin"}}},
              {"ema_macd", {{"display_name", "ignored: built-in"}}}});
  StrategyRegistry r;
  auto rsi = r.get_spec("rsi_extreme");
  EXPECT_EQ(rsi.entrypoint, "signal_generators.rsi_extreme_signal");
  EXPECT_EQ(rsi.kind, "signal");
  EXPECT_EQ(rsi.base_strategy_id, "ema_macd");
  EXPECT_EQ(rsi.default_mode, "asset");
  EXPECT_EQ(rsi.trust_level, "workspace_asset");
  EXPECT_EQ(rsi.name, "RSI 极值");
  EXPECT_EQ(rsi.version, "1.0.0");

  auto combo = r.get_spec("my_combo");
  EXPECT_EQ(combo.kind, "composer");
  EXPECT_EQ(combo.base_strategy_id, "composite");
  // " rsi_extreme" is trimmed and "" is dropped, so three stored components become two. Weights
  // come from the row's template, while the threshold comes from the separate optimized params.
  EXPECT_EQ(combo.params["composite_strategies"], Json::array({"rsi_extreme", "boll_band"}));
  EXPECT_EQ(combo.params["composite_weights"]["rsi_extreme"], 0.6);
  EXPECT_EQ(combo.params["threshold"], 0.4);
  // The first two capabilities are not in the row; the last one is the template's strategy_style,
  // added to the list.
  EXPECT_EQ(combo.capabilities, (std::vector<std::string>{"intraday", "long_short", "mean_reversion"}));
  EXPECT_EQ(combo.entrypoint, "signal_generators.composite_signal");

  // Asset rows run on their own generator, not on the base engine's.
  struct Built {
    const char* id;
    const char* generator;
  };
  for (auto b : {Built{"rsi_extreme", "RSIExtremeSignal"}, Built{"my_combo", "CompositeSignalGenerator"}}) {
    auto plugin = r.instantiate_legacy(b.id);
    auto* adapter = dynamic_cast<LegacySignalStrategyAdapter*>(plugin.get());
    ASSERT_NE(adapter, nullptr) << b.id;
    EXPECT_EQ(adapter->generator().class_name(), b.generator) << b.id;
    EXPECT_EQ(adapter->spec().strategy_id, b.id);
  }
  auto combo_plugin = r.instantiate_legacy("my_combo");
  // The reference casts throw on a wrong type, so a plug-in that is not a composite behind the
  // legacy adapter ends the test here instead of being used through a null pointer.
  auto& composite = dynamic_cast<CompositeSignalGenerator&>(
      dynamic_cast<LegacySignalStrategyAdapter&>(*combo_plugin).generator());
  EXPECT_EQ(composite.sub_generator_names(), (std::vector<std::string>{"rsi_extreme", "boll_band"}));
  EXPECT_TRUE(loaded.empty());  // no code module was asked for

  auto plugin = r.get_spec("my_plugin");
  EXPECT_EQ(plugin.entrypoint, "strategies.my_plugin");
  EXPECT_EQ(plugin.kind, "signal");
  EXPECT_EQ(plugin.trust_level, "sandbox");
  EXPECT_EQ(plugin.default_mode, "plugin");
  // The loader is reached for the first time here, with the entrypoint derived from the row id.
  // The JSON argument must arrive in the plug-in's params, and the static cast is valid because
  // the fixture's loader builds nothing but ToyPlugin.
  auto built = r.instantiate_legacy("my_plugin", Json{{"x", 1}});
  ASSERT_TRUE(built);
  EXPECT_EQ(loaded, std::vector<std::string>{"strategies.my_plugin"});
  EXPECT_EQ(std::static_pointer_cast<ToyPlugin>(built)->params["x"], 1);

  EXPECT_EQ(r.get_spec("ema").name, "EMA MACD");
  auto ids = r.list_manifests();
  // Three built-ins plus three rows make six; the fourth row, ema_macd, adds nothing because the
  // built-in keeps that id. Built-ins come first, so index 3 is the first stored row.
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids[0].strategy_id, "ema_macd");
  EXPECT_EQ(ids[3].strategy_id, "rsi_extreme");
  EXPECT_EQ(ids[3].supported_timeframes.size(), 4u);
}

TEST_F(RegistryTest, LegacyMirrorAnswersWhenTheStateHasNoStrategies) {
  strategies(Json::object());
  // Written after the state is saved, so nothing the save does can replace this content. The
  // mirror is consulted because the saved strategies object is empty.
  write_file(app() / "config/strategy_market_state.json", R"({"strategies": {"grid_osc": {"name": "Grid"}}})");
  EXPECT_EQ(StrategyRegistry().get_spec("grid_osc").name, "Grid");
}

TEST_F(RegistryTest, ManifestsJoinTheViewButNeverShadowBuiltins) {
  strategies({{"alpha", {{"display_name", "Asset alpha"}}}, {"beta", Json::object()}});
  // Without a strategy_id the id comes from the file name, here "ema". That is an alias of
  // ema_macd, so the manifest is left out just like the next one, which names a built-in directly.
  write_file(app() / "strategies/ema.manifest.json", R"({"name": "alias"})");
  write_file(app() / "strategies/wyckoff.manifest.json", R"({"strategy_id": "wyckoff"})");
  write_file(app() / "strategies/alpha.manifest.json", R"({"strategy_id": "alpha", "name": "From manifest", "params_schema": {"n": 1}})");
  // Unparsable JSON must cost only this one manifest: the listing still succeeds and zeta, from
  // another file, still appears.
  write_file(app() / "strategies/broken.manifest.json", "{nope");
  write_file(app() / "strategies/zeta.manifest.json", R"({"name": "Zeta", "capabilities": ["breakout"]})");
  StrategyRegistry r;
  std::vector<std::string> ids;
  for (const auto& m : r.list_manifests()) ids.push_back(m.strategy_id);
  // Order is built-ins, then stored rows, then ids known only from manifests. alpha has both a row
  // and a manifest: it keeps the row's place, while its name, entrypoint and params come from the
  // manifest.
  EXPECT_EQ(ids, (std::vector<std::string>{"ema_macd", "wyckoff", "composite", "alpha", "beta", "zeta"}));
  auto alpha = r.get_spec("alpha");
  EXPECT_EQ(alpha.name, "From manifest");
  EXPECT_EQ(alpha.entrypoint, "strategies.alpha");
  EXPECT_EQ(alpha.trust_level, "sandbox");
  EXPECT_EQ(alpha.params["n"], 1);
  EXPECT_EQ(r.get_spec("wyckoff").name, "Wyckoff");
}

TEST_F(RegistryTest, UnknownIdsAndMissingHost) {
  StrategyRegistry r;
  for (auto fn : {0, 1}) {
    // Both entry points must fail with the same text, so the exception is caught and its message
    // compared rather than only its type.
    try {
      if (fn == 0) r.get_spec("nope");
      else r.instantiate_legacy("nope");
      FAIL();
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "Unknown strategy_id: nope");
    }
  }
  // The registry was created before this save, so it has to pick up the new row on lookup. If it
  // did not, the unknown id would raise std::out_of_range, which is not a std::runtime_error, and
  // the last check would fail.
  strategies({{"p", {{"artifact_type", "plugin"}}}});
  set_plugin_module_loader(nullptr);
  EXPECT_THROW(r.instantiate_legacy("p"), std::runtime_error);
}

// --- runtime ------------------------------------------------------------------

TEST_F(RegistryTest, RuntimeLoadsCachesAndReloads) {
  strategies({{"toy", {{"artifact_type", "plugin"}}}});
  // The revision, symbol and params set here must reach the plug-in's context. Timeframe and mode
  // are absent, so the M5 and live checked below are defaults.
  write_file(app() / "logs/effective_params.json",
             R"({"config_revision": "rev-42", "symbol": "XAUUSD.m", "params": {"fast": 9}})");
  StrategyRegistry reg;
  StrategyRuntime rt(reg);
  auto a = rt.get_legacy_compatible_generator("toy");
  auto b = rt.get_legacy_compatible_generator("toy");
  EXPECT_EQ(a, b);
  auto toy = std::static_pointer_cast<ToyPlugin>(a);
  ASSERT_TRUE(toy->ctx);
  EXPECT_EQ(toy->ctx->config_revision, "rev-42");
  EXPECT_EQ(toy->ctx->symbol, "XAUUSD.m");
  EXPECT_EQ(toy->ctx->timeframe, "M5");
  EXPECT_EQ(toy->ctx->mode, "live");
  EXPECT_EQ(toy->ctx->config["fast"], 9);
  EXPECT_EQ(toy->ctx->env["source"], "effective_params");
  Json h = rt.get_health("toy");
  EXPECT_EQ(h["strategy_version"], "3.1.0");
  EXPECT_EQ(h["config_revision"], "rev-42");
  // The third argument forces a fresh load. Since a still holds the first plug-in, the new object
  // cannot reuse its address, and differing pointers prove a real reload.
  auto c = rt.get_legacy_compatible_generator("toy", nullptr, true);
  EXPECT_NE(c, a);
  EXPECT_EQ(rt.reset(), std::vector<std::string>{"toy"});
  EXPECT_TRUE(rt.get_health().empty());
}

TEST_F(RegistryTest, RuntimeHealthBookkeeping) {
  strategies({{"toy", {{"artifact_type", "plugin"}}}});
  StrategyRegistry reg;
  StrategyRuntime rt(reg);
  rt.mark_execution("toy", base::now_epoch_ms());
  EXPECT_FALSE(fs::exists(app() / "logs/strategy_runtime_status.json"));  // never loaded: nothing at all
  rt.get_legacy_compatible_generator("toy");
  long long start = base::now_epoch_ms();
  // Advancing 0.25 s after start was taken gives the 250.0 ms latency expected below.
  clock.clock().advance(0.25);
  rt.mark_execution("toy", start, std::string("boom"));
  rt.mark_execution("toy", start, std::string("boom again"));
  Json h = rt.get_health("toy");
  EXPECT_EQ(h["consecutive_failures"], 2);
  EXPECT_EQ(h["healthy"], false);
  EXPECT_EQ(h["last_error"], "boom again");
  EXPECT_EQ(h["last_latency_ms"], 250.0);
  // One call without an error is enough to recover: it zeroes the failure count, restores healthy
  // and sets the last error back to null.
  rt.mark_execution("toy", start);
  h = rt.get_health("toy");
  EXPECT_EQ(h["consecutive_failures"], 0);
  EXPECT_EQ(h["healthy"], true);
  EXPECT_TRUE(h["last_error"].is_null());
}

TEST_F(RegistryTest, SchedulerRecoveredFromActiveInstances) {
  struct Case { Json a1, a2; double w1, w2; const char* selected; const char* selected_strategy; };
  // Allocations are normalized by their sum: 0.3 and 0.1 give 0.3 / 0.4 = 0.75 and 0.25. When they
  // sum to zero the weight is split equally, 0.5 each, and the tie selects the later instance. The
  // disabled third instance takes no share.
  for (const auto& c : {Case{0.3, 0.1, 0.75, 0.25, "i_ema", "ema_macd"}, Case{0, 0, 0.5, 0.5, "i_wyc", "wyckoff"}}) {
    write_file(app() / "config/active_instances.json",
               Json{{"instances", Json::array({Json{{"id", "i_ema"}, {"strategy_id", "ema_macd"}, {"allocation", c.a1}},
                                               Json{{"id", "i_wyc"}, {"strategy_id", "wyckoff"}, {"allocation", c.a2}},
                                               Json{{"id", "off"}, {"strategy_id", "x"}, {"enabled", false}}})}}
                   .dump());
    StrategyRegistry reg;
    StrategyRuntime rt(reg);
    Json s = rt.recover_scheduler(Json::object());
    EXPECT_EQ(s["reason"], "runtime_status_recovered_from_active_instances");
    EXPECT_EQ(s["mode"], "multi_active");
    EXPECT_EQ(s["instance_weights"]["i_ema"], c.w1);
    EXPECT_EQ(s["instance_weights"]["i_wyc"], c.w2);
    EXPECT_EQ(s["strategy_weights"]["ema_macd"], c.w1);
    EXPECT_EQ(s["selected_instance_id"], c.selected);
    EXPECT_EQ(s["active_strategy_ids"], Json::array({"ema_macd", "wyckoff"}));

    // The status file carries the rebuilt scheduler whole and the active view
    // drawn from it.
    rt.get_status();
    // In the second round the status file of the first is still on disk, so these checks also show
    // that its old 0.75 and 0.25 weights are not carried over.
    Json st = read_json_file(app() / "logs/strategy_runtime_status.json");
    Json scheduler = {{"mode", "multi_active"},
                      {"arbiter", "allocation-weighted"},
                      {"reason", "runtime_status_recovered_from_active_instances"},
                      {"active_instance_ids", {"i_ema", "i_wyc"}},
                      {"active_strategy_ids", {"ema_macd", "wyckoff"}},
                      {"instance_weights", {{"i_ema", c.w1}, {"i_wyc", c.w2}}},
                      {"strategy_weights", {{"ema_macd", c.w1}, {"wyckoff", c.w2}}},
                      {"strategy_instance_map",
                       {{"ema_macd", Json::array({"i_ema"})}, {"wyckoff", Json::array({"i_wyc"})}}},
                      {"selected_instance_id", c.selected},
                      {"selected_strategy_id", c.selected_strategy}};
    // Comparing dumped text also fixes key order and number formatting, which a comparison by
    // value could let pass.
    EXPECT_EQ(base::dump_line(st["runtime_scheduler"]), base::dump_line(scheduler));
    Json active = {{"strategy_id", c.selected_strategy},
                   {"strategy_ids", {"ema_macd", "wyckoff"}},
                   {"instance_ids", {"i_ema", "i_wyc"}},
                   {"mode", "multi_active"},
                   {"arbiter", "allocation-weighted"},
                   {"reason", "runtime_status_recovered_from_active_instances"},
                   {"selected_strategy_id", c.selected_strategy},
                   {"selected_instance_id", c.selected},
                   {"config_revision", "manual"},
                   {"effective_params_path", (app() / "logs" / "effective_params.json").string()}};
    EXPECT_EQ(base::dump_line(st["active"]), base::dump_line(active));
    EXPECT_EQ(st["loaded"], Json::array({"ema_macd", "wyckoff"}));
  }
}

TEST_F(RegistryTest, SchedulerChainPrefersTheDaemonSnapshot) {
  write_file(app() / "logs/runtime_scheduler_snapshot.json", R"({"active_strategy_ids": ["wyckoff"], "mode": "single_active"})");
  StrategyRegistry reg;
  StrategyRuntime rt(reg);
  EXPECT_EQ(rt.recover_scheduler(Json{{"runtime_scheduler", {{"active_strategy_ids", {"ema_macd"}}}}})["active_strategy_ids"],
            Json::array({"wyckoff"}));
  // An empty id list counts as no answer, so the lookup moves on to the scheduler passed in by the
  // caller.
  write_file(app() / "logs/runtime_scheduler_snapshot.json", R"({"active_strategy_ids": []})");
  EXPECT_EQ(rt.recover_scheduler(Json{{"runtime_scheduler", {{"active_strategy_ids", {"ema_macd"}}}}})["active_strategy_ids"],
            Json::array({"ema_macd"}));
  // Nothing active anywhere: the effective map, even an inactive one.
  EXPECT_EQ(rt.recover_scheduler(Json{{"runtime_scheduler", {{"mode", "idle"}}}})["mode"], "idle");
}

TEST_F(RegistryTest, StatusFileFallbacksAndForm) {
  write_file(app() / "logs/effective_params.json", R"({"strategy_type": "wyckoff", "note": "黄金"})");
  // The params name no config_revision, so it is derived from the file's modification time. The
  // time has to be set after the write, which would otherwise stamp it anew.
  fs::last_write_time(app() / "logs/effective_params.json",
                      std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))));
  strategies({{"toy", {{"artifact_type", "plugin"}, {"display_name", "玩具"}}}});
  StrategyRegistry reg;
  StrategyRuntime rt(reg);
  rt.get_status();
  std::string text = read_file(app() / "logs/strategy_runtime_status.json");
  // unsigned char matters: where plain char is signed, a byte of 0x80 or more would be negative
  // and pass the check. The Chinese name must therefore be escaped in the file, yet parse back
  // intact below.
  for (unsigned char ch : text) EXPECT_LT(ch, 0x80);
  Json st = Json::parse(text);
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts_ms", "active", "runtime_scheduler", "registered", "manifests", "loaded",
                                            "health"}));
  EXPECT_EQ(st["active"]["strategy_id"], "wyckoff");
  EXPECT_EQ(st["active"]["strategy_ids"], Json::array({"wyckoff"}));
  EXPECT_EQ(st["active"]["config_revision"], "mtime-1700000000");
  EXPECT_EQ(st["active"]["reason"], "runtime_scheduler");
  EXPECT_EQ(st["manifests"][3]["name"], "玩具");
  EXPECT_EQ(st["registered"], Json::array({"ema_macd", "wyckoff", "composite", "toy"}));
}

TEST_F(RegistryTest, ActiveStrategiesGetSyntheticHealth) {
  // ghost is selected but neither active nor registered, and no plug-in is loaded in this test.
  // The status must still list both ids, active ones first, and give each a health entry, with
  // "unknown" as the version when no spec exists.
  write_file(app() / "logs/runtime_scheduler_snapshot.json",
             R"({"active_strategy_ids": ["wyckoff"], "selected_strategy_id": "ghost"})");
  StrategyRegistry reg;
  StrategyRuntime rt(reg);
  rt.get_status();
  Json st = read_json_file(app() / "logs/strategy_runtime_status.json");
  EXPECT_EQ(st["loaded"], Json::array({"wyckoff", "ghost"}));
  EXPECT_EQ(st["health"]["wyckoff"]["strategy_version"], "legacy-2.1.0");
  EXPECT_EQ(st["health"]["ghost"]["strategy_version"], "unknown");
  EXPECT_EQ(st["active"]["selected_strategy_id"], "ghost");
}
}  // namespace PELMORA_UNITY_ID
