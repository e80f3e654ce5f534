/*
 * Checks a registry that reads strategy manifests from a folder and builds plug-ins through an
 * injected loader. Each test writes manifest files into a temporary app directory and then
 * constructs the registry, which scans at once; later file changes show only after rescan. The
 * loader returns Stub plug-ins and records the entrypoints it was asked for, so no real module is
 * loaded. Specs and kept instances have different lifetimes: specs survive the removal of their
 * file, while an instance is let go by rescan or invalidate.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "strategy/dynamic_registry.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::strategy;
using pelmora::testing::AppDirFixture;
using pelmora::testing::write_file;

// Does nothing as a strategy; it keeps the parameters it was built with so that a test can see
// what the registry passed to the loader.
class Stub : public StrategyPlugin {
 public:
  explicit Stub(Json p) : params(std::move(p)) {}
  StrategyManifest manifest() override { return {}; }
  void initialize(const StrategyInitContext&) override {}
  StrategyIntent on_market_snapshot(const MarketSnapshot&) override { return {}; }
  StrategyRiskOpinion on_risk_check(const StrategyIntent&, const PortfolioStateView&) override { return {}; }
  void shutdown() override {}
  Json params;
};

class DynamicRegistryTest : public ::testing::Test {
 protected:
  void manifest(const std::string& file, const std::string& text) {
    write_file(fx.app_dir() / "strategies" / file, text);
  }
  // The returned function captures the fixture and appends to its loads, so a registry using it
  // must not outlive the fixture.
  PluginModuleLoader loader() {
    return [this](const std::string& ep, const Json& p) -> StrategyPluginPtr {
      loads.push_back(ep);
      return std::make_shared<Stub>(p);
    };
  }
  AppDirFixture fx;
  std::vector<std::string> loads;
};

TEST_F(DynamicRegistryTest, MissingFolderIsEmpty) {
  DynamicStrategyRegistry r(loader());
  EXPECT_TRUE(r.list_ids().empty());
  EXPECT_EQ(r.rescan(), 0);
  // EXPECT_THROW checks the type only, so the inner catch compares the message and rethrows for
  // the outer check.
  EXPECT_THROW(
      {
        try {
          r.get_spec("nope");
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "Unknown dynamic strategy: nope");
          throw;
        }
      },
      std::out_of_range);
}

// Of the seven files two are registered. The others fail on broken JSON, a missing entrypoint, a
// name that does not end in .manifest.json, an entrypoint outside strategies, and an id with path
// characters. The last has an entrypoint that does match its id, so the id's own form must be
// checked too.
TEST_F(DynamicRegistryTest, ScanDefaultsSkipsAndOrder) {
  manifest("zeta.manifest.json", R"({"strategy_id": " zeta ", "entrypoint": "strategies.zeta"})");
  manifest("alpha.manifest.json",
           R"({"strategy_id": "alpha", "entrypoint": "strategies.alpha", "name": " Alpha ", "tags": [" t1", 2],
               "supported_timeframes": ["H4"], "params_schema": null, "trust_level": "paper", "extra": 1})");
  manifest("bad.manifest.json", "{not json");
  manifest("noentry.manifest.json", R"({"strategy_id": "noentry"})");
  manifest("readme.json", R"({"strategy_id": "readme", "entrypoint": "strategies.readme"})");
  manifest("evil.manifest.json", R"({"strategy_id": "evil", "entrypoint": "os.system"})");
  manifest("dots.manifest.json", R"({"strategy_id": "../x", "entrypoint": "strategies.../x"})");
  std::vector<std::string> logged;
  // The sink refers to the local vector, so it is removed right after the constructor's scan,
  // before the vector can go out of scope.
  base::set_log_sink([&](base::LogLevel, const std::string& m) { logged.emplace_back(m); });
  DynamicStrategyRegistry r(loader());
  base::set_log_sink(nullptr);
  EXPECT_EQ(r.list_ids(), (std::vector<std::string>{"alpha", "zeta"}));
  int skipped = 0;
  for (const auto& l : logged) skipped += l.find("entrypoint must be strategies.<strategy_id>") != std::string::npos;
  // The two are "evil" and "dots"; the file without an entrypoint is skipped without this message.
  EXPECT_EQ(skipped, 2);

  auto z = r.get_spec("zeta");
  EXPECT_EQ(z.name, "zeta");  // the trimmed id
  EXPECT_EQ(z.kind, "signal");
  EXPECT_EQ(z.version, "1.0.0");
  EXPECT_EQ(z.supported_symbols, (std::vector<std::string>{"XAUUSD"}));
  EXPECT_EQ(z.supported_timeframes, (std::vector<std::string>{"M5", "M15", "H1"}));
  EXPECT_EQ(z.default_mode, "plugin");
  EXPECT_EQ(z.trust_level, "sandbox");
  EXPECT_EQ(z.manifest_path, fx.app_dir() / "strategies" / "zeta.manifest.json");
  auto a = r.get_spec("alpha");
  EXPECT_EQ(a.name, "Alpha");
  // Tags are trimmed, and the number 2 is turned into text.
  EXPECT_EQ(a.tags, (std::vector<std::string>{"t1", "2"}));
  EXPECT_EQ(a.supported_timeframes, (std::vector<std::string>{"H4"}));
  EXPECT_EQ(a.params_schema, Json::object());

  auto ms = r.list_manifests();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0]["strategy_id"], "alpha");  // first registered: path order
  // The listing leaves out params_schema and the manifest's path, and the unknown key "extra" is
  // not carried over.
  EXPECT_EQ(ms[0].dump(), R"({"strategy_id":"alpha","name":"Alpha","version":"1.0.0","kind":"signal",)"
                          R"("entrypoint":"strategies.alpha","description":"","author":"","tags":["t1","2"],)"
                          R"("capabilities":[],"supported_symbols":["XAUUSD"],"supported_timeframes":["H4"],)"
                          R"("default_mode":"plugin","trust_level":"paper"})");
}

TEST_F(DynamicRegistryTest, LaterManifestWinsAndRescanCountsNewIds) {
  manifest("a.manifest.json", R"({"strategy_id": "s", "entrypoint": "strategies.s", "version": "1"})");
  manifest("b.manifest.json", R"({"strategy_id": "s", "entrypoint": "strategies.s", "version": "2"})");
  DynamicStrategyRegistry r(loader());
  // Files are read in path order, so b overwrites the spec that a registered under the same id.
  EXPECT_EQ(r.get_spec("s").version, "2");
  r.instantiate("s");
  ASSERT_TRUE(r.kept("s"));

  manifest("b.manifest.json", R"({"strategy_id": "s", "entrypoint": "strategies.s", "version": "3"})");
  manifest("c.manifest.json", R"({"strategy_id": "t", "entrypoint": "strategies.t"})");
  std::filesystem::remove(fx.app_dir() / "strategies" / "a.manifest.json");
  // Only "t" is new. "s" gets its new version but does not count, and its kept instance is dropped
  // so that nothing built from the old spec is handed out.
  EXPECT_EQ(r.rescan(), 1);
  EXPECT_EQ(r.get_spec("s").version, "3");
  EXPECT_FALSE(r.kept("s"));
  std::filesystem::remove(fx.app_dir() / "strategies" / "c.manifest.json");
  EXPECT_EQ(r.rescan(), 0);
  EXPECT_EQ(r.list_ids(), (std::vector<std::string>{"s", "t"}));  // specs only grow
}

// The registry keeps only the latest instance. The first stays usable through the caller's own
// pointer, and omitted parameters reach the loader as an empty object, not null.
TEST_F(DynamicRegistryTest, InstantiateBuildsNewPluginsEveryCall) {
  manifest("s.manifest.json", R"({"strategy_id": "s", "entrypoint": "strategies.s"})");
  DynamicStrategyRegistry r(loader());
  auto p1 = r.instantiate("s", {{"k", 1}});
  auto p2 = r.instantiate("s");
  EXPECT_NE(p1, p2);
  EXPECT_EQ(r.kept("s"), p2);
  EXPECT_EQ(std::dynamic_pointer_cast<Stub>(p1)->params, Json({{"k", 1}}));
  EXPECT_EQ(std::dynamic_pointer_cast<Stub>(p2)->params, Json::object());
  EXPECT_EQ(loads, (std::vector<std::string>{"strategies.s", "strategies.s"}));
  r.invalidate("s");
  // A second invalidate, with nothing kept, must be harmless.
  r.invalidate("s");
  EXPECT_FALSE(r.kept("s"));
  EXPECT_THROW(r.instantiate("other"), std::out_of_range);
}
}  // namespace PELMORA_UNITY_ID
