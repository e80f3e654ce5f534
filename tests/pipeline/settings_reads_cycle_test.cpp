// Holding cycles against the advisor stand-in read the settings and rule
// files once per change: an unchanged file is not read again on every cycle
// (nor by every reader of one cycle), and an edited one is seen by the very
// next cycle.

#include <gtest/gtest.h>

#include <chrono>

#include "advisor_sim.hpp"
#include "base/file_io.hpp"
#include "base/settings_file.hpp"
#include "core/app_seed.hpp"
#include "pipeline/daemon/decision_cycle.hpp"
#include "pipeline/daemon/live_source.hpp"
#include "pipeline/daemon/run_context.hpp"
#include "positions/positions_fixture.hpp"
#include "routing/routing_log.hpp"
#include "routing/snapshot_bars.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::write_file;

const fs::file_time_type kAnHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);

class SettingsReadsCycle : public positions::testing_world::PositionsTest {
 protected:
  void SetUp() override {
    const fs::path source_tree = core::detect_run_environment().source_dir;
    PositionsTest::SetUp();
    reset_run_context_memory();
    routing::reset_routing_log_state();
    routing::set_snapshot_bar_reader([](int, const std::string&, const std::string&) { return Json::array(); });
    // The application folder as an installed build's first run leaves it,
    // four running instances (the rule engine judges each one's signal), the
    // shipped runbook and contracts; every settings file last changed an
    // hour ago.
    core::seed_first_run(source_tree / "resources", app.app_dir());
    core::create_runtime_tree(app.app_dir());
    // The advisor's data is 3 s old (below): the freshness check allows 5 s.
    set_freshness_threshold("5000");
    write_file(app.home() / "install/resources/runbooks/incident_playbooks.json",
               base::read_text(source_tree / "resources/runbooks/incident_playbooks.json").value_or(""));
    fs::copy(source_tree / "resources/contracts", app.home() / "install/contracts", fs::copy_options::recursive);
    Json instances = Json::object();
    const char* const strategies[] = {"ema_macd", "adx_breakout", "wyckoff", "composite"};
    for (int i = 0; i < 4; ++i) {
      const std::string id = "inst_cycle_" + std::to_string(i + 1);
      instances[id] = Json{{"instance_id", id},        {"strategy_id", strategies[i]},
                           {"status", "running"},      {"allocation", 0.25},
                           {"role", i == 0 ? "live_primary" : "live_support"}};
    }
    write_file(app.app_dir() / "config/unified_strategy_state.json",
               Json{{"schema_version", 1}, {"strategies", Json::object()}, {"instances", instances},
                    {"scheduler", Json::object()}, {"decision_policy", Json::object()}}
                   .dump());
    for (const fs::path& folder : {app.app_dir() / "config", app.home() / "install"})
      for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), kAnHourAgo);
    fs::last_write_time(app.app_dir() / "app_config.json", kAnHourAgo);
    advisor_sim::Options opt;
    opt.bridge_dir = bridge_dir;
    opt.faults.stale_s = 3.0;
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
    live = make_ea_feed_source("XAUUSD", "M5", app.app_dir());
    live->connect();
  }
  void TearDown() override {
    live->close();
    routing::set_snapshot_bar_reader(nullptr);
    routing::reset_routing_log_state();
    reset_run_context_memory();
    PositionsTest::TearDown();
  }
  // One holding cycle on a fresh publish of the advisor, 2 s after the last.
  Json cycle() {
    clock.clock().advance(2.0);
    sim->step();
    CycleArgs a;
    a.project_root = app.app_dir();
    a.code_root = core::code_root();
    a.tenant_id = "default";
    a.source = "ea_feed";
    a.runtime_intent = "paper_trade";
    a.execution_mode = "mock";
    a.symbol = "XAUUSD";
    a.output_path = app.app_dir() / "data/outbox/signal.json";
    return run_once(a, live.get());
  }
  // The freshness check's threshold (four digits), edited in place.
  void set_freshness_threshold(const std::string& ms) { write_file(rules(), rules_with(ms)); }
  std::string rules_with(const std::string& ms) const {
    std::string text = base::read_text(rules()).value_or("");
    const auto at = text.find("\"threshold\": ");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, 17, "\"threshold\": " + ms);
    return text;
  }
  fs::path rules() const { return app.app_dir() / "config/data_quality_rules.json"; }
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
  std::unique_ptr<LiveSource> live;
};

TEST_F(SettingsReadsCycle, UnchangedSettingsAreReadOncePerChangeAndAnEditAtOnce) {
  for (int i = 0; i < 2; ++i) {
    const Json env = cycle();  // the first reads
    ASSERT_EQ(env["execution_report"]["status"], "HOLD") << env["execution_report"].dump();
  }
  constexpr int kCycles = 10;
  const std::uint64_t reads = base::file_read_count();
  const std::uint64_t settings_reads = base::settings_file_read_count();
  for (int i = 0; i < kCycles; ++i) EXPECT_EQ(cycle()["execution_report"]["status"], "HOLD");
  // Nothing changed: the advisor's snapshot is the one file each cycle reads.
  EXPECT_EQ(base::settings_file_read_count() - settings_reads, 0u);
  EXPECT_LE(base::file_read_count() - reads, 2u * kCycles);

  // The freshness threshold edited by hand below the data's 3 s: the very
  // next cycle holds at the delay gate.
  set_freshness_threshold("1000");
  Json env = cycle();
  EXPECT_EQ(env["execution_report"]["reason"], "MARKET_DATA_DELAY_GATE") << env["execution_report"].dump();
  EXPECT_EQ(env["execution_report"]["market_data_delay_threshold_ms"], 1000.0);
  // Replaced with the same size and modification time: only the inode
  // tells, and the next cycle reads it.
  const auto time = fs::last_write_time(rules());
  ASSERT_TRUE(base::atomic_write_text(rules(), rules_with("9000")));
  fs::last_write_time(rules(), time);
  env = cycle();
  EXPECT_EQ(env["execution_report"]["status"], "HOLD") << env["execution_report"].dump();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
