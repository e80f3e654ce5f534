// The daemon with the real macro-direction run wired in and the fake
// trend-analyst provider holding its answer: the refresh waits on its
// worker while the polls go on (a cycle run to its end each, the exit pass of
// the open position), a second trigger starts nothing, and the Commander's
// direction is stored once the answer is released.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "core/learning_store.hpp"
#include "llm/commander_fixture.hpp"
#include "llm/macro_commander.hpp"
#include "market/direction_registry.hpp"
#include "pipeline/daemon/housekeeping.hpp"
#include "pipeline/daemon/pipeline_daemon.hpp"
#include "pipeline/pipeline_main.hpp"
#include "positions/positions_fixture.hpp"
#include "routing/snapshot_bars.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Snapshots without bars, for as long as the daemon asks.
class QuietSource final : public pipeline::LiveSource {
 public:
  bool connect() override { return true; }
  std::optional<Json> snapshot() override { return Json{{"symbol", "XAUUSD"}}; }
  void close() override {}
  std::string symbol() const override { return "XAUUSD"; }
  // A requested symbol is dropped; the source goes on reporting XAUUSD.
  void set_symbol(const std::string&) override {}
};

// Joins the real macro run to a local fake model server. The analysis goes through the configured
// provider and the background worker, so the test can hold the model's answer while the daemon
// polls.
class MacroRefreshDaemon : public positions::testing_world::PositionsTest {
 protected:
  void SetUp() override {
    const fs::path shipped = core::detect_run_environment().source_dir / "resources/runbooks/incident_playbooks.json";
    PositionsTest::SetUp();
    routing::set_snapshot_bar_reader([](int, const std::string&, const std::string&) { return Json::array(); });
    testing::write_file(app.home() / "install/resources/runbooks/incident_playbooks.json",
                        base::read_text(shipped).value_or(""));
    // With no provider keys or proxies left in the environment, the configured fake provider is
    // the one to answer, and requests to the local server don't take a detour through a proxy.
    for (const char* v : {"DEEPSEEK_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY",
                          "MINIMAX_API_KEY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      env.unset(v);
    llm::forget_model_sync();
    testing::write_file(app.app_dir() / "config/llm_providers.json",
                        Json{{"providers", Json{{"fakeai", Json{{"baseUrl", server.base_url() + "/v1"},
                                                                {"api", "openai-completions"},
                                                                {"apiKey", "sk-daemon-0123456789"},
                                                                {"models", Json::array({Json{{"id", "m1"}}})}}}}}}
                            .dump(2));
    // Binds the role to a model as provider name, slash, model id; both parts must match the
    // provider file written above.
    testing::write_file(app.app_dir() / "config/agent_models.json",
                        Json::array({Json{{"role", llm::ROLE_TREND_ANALYST}, {"model", "fakeai/m1"}}}).dump(2));
    world.sessions->analysis = llm::bullish_analysis();
    // A run that stores nothing is turned into an exception, so the caller sees a failure instead
    // of a normal return. The previous commander is kept for TearDown.
    previous_commander = pipeline::set_macro_commander([](bool force, const std::string& reason) {
      if (!llm::run_macro_analysis(force, reason).stored()) throw std::runtime_error("nothing stored");
    });
  }
  void TearDown() override {
    // Release comes first: an answer still held would keep the worker busy and use up the
    // 60-second wait. The commander and the bar reader are put back after that wait, since a run
    // in progress may still use them.
    fake.release();
    pipeline::macro_refresh_worker().wait_idle(60.0);
    pipeline::set_macro_commander(previous_commander);
    routing::set_snapshot_bar_reader(nullptr);
    llm::forget_model_sync();
    PositionsTest::TearDown();
  }

  // Declared before the fake that is built on it, so it is constructed first and destroyed last.
  testing::FakeHttpServer server;
  llm::CommanderFake fake{server};
  llm::CommanderWorld world;
  core::LearningStoreGuard store{std::make_shared<core::UnavailableLearningStore>()};
  pipeline::MacroCommander previous_commander;
};

TEST_F(MacroRefreshDaemon, TheDaemonPollsWhileTheCommanderWaitsForItsModel) {
  testing::LogCapture logs;
  fake.all(llm::verdict("LONG", 0.72, "sessions agree"));
  // Set before the daemon starts, so that the very first model request is already caught.
  fake.hold();

  pipeline::MacroEventServices scan = pipeline::default_macro_event_services();
  scan.analyze_all_sessions = [](const std::string&) { return llm::bullish_analysis(); };
  scan.get_vol_multiplier = [] { return Json{{"vol_ratio", 1.0}}; };
  scan.load_decision_snapshot = [] { return Json{{"macro", {{"updated_ts", base::now_epoch()}}}}; };
  scan.get_threshold = [](std::string_view name) -> std::optional<double> {
    if (name == "macro_event_cooldown_sec") return 0.0;  // the second scan meets the busy worker
    return core::get_threshold(name);
  };
  std::vector<std::string> outcomes;
  // Collects each verdict as "name:correct" or "name:incorrect", which lets the end of the test
  // check both the count and the result.
  scan.record_outcome = [&](std::string_view name, bool, bool correct) {
    outcomes.push_back(std::string(name) + (correct ? ":correct" : ":incorrect"));
  };

  pipeline::DaemonServices s = pipeline::default_daemon_services();
  s.make_live_source = [](const pipeline::DaemonRun&) -> std::unique_ptr<pipeline::LiveSource> {
    return std::make_unique<QuietSource>();
  };
  s.load_state = [] { return Json{{"position_open", true}}; };
  int exit_passes = 0;
  s.exit_pass = [&](const Json&, const pipeline::DaemonRun&, pipeline::LiveSource*) { ++exit_passes; };
  s.log_cleanup = [](const fs::path&) {};
  // The regular refresh does nothing here, which leaves the event scan as the trigger under test.
  s.macro_refresh = [](const fs::path&) {};
  s.macro_event_scan = [&](const fs::path& root, const std::string& symbol) {
    pipeline::_maybe_trigger_macro_event_refresh(root, symbol, scan);
  };
  // The time of every cycle that ran to its end (the envelope file itself is
  // written only when the cycle's decision changes).
  std::string last_cycle;
  // A copy of the original stage, taken before the slot is overwritten; calling through the slot
  // itself would make the wrapper call itself without end.
  const auto complete = s.stages.build_completion_outcome;
  s.stages.build_completion_outcome = [&](pipeline::PipelineRunContext& ctx, core::ExecutionReport report) {
    last_cycle = base::fmt_iso_utc(base::now());
    return complete(ctx, std::move(report));
  };
  std::vector<std::string> stamps;
  int polls = 0, passes_at_hold = -1;
  // Two ticks per poll with the position open: scans at polls 14 and 29.
  s.keep_polling = [&] {
    // Counts from 0. Polls 17 to 40 are the observed stretch, 24 in all, and it spans the second
    // scan at poll 29.
    const int poll = polls++;
    // The request is sent from the worker's thread, so its arrival has to be waited for before the
    // checks below can demand it.
    if (poll == 17) EXPECT_TRUE(testing::wait_until([&] { return fake.waiting() == 1; }));
    if (poll > 16 && poll <= 40) {
      EXPECT_EQ(fake.waiting(), 1);
      EXPECT_TRUE(outcomes.empty());  // recorded when the run ends
      stamps.push_back(last_cycle);
      if (passes_at_hold < 0) passes_at_hold = exit_passes;
    }
    // Freed after the checks of poll 40; a few more polls follow before the loop ends at 44.
    if (poll == 40) fake.release();
    return poll < 44;
  };
  std::ostringstream out;
  s.out = &out;
  pipeline::PipelineOptions o;
  o.input_path = "data/inbox/request.json";
  o.output_path = "data/outbox/signal.json";
  o.source = "ea_feed";
  o.runtime_intent = "live_trade";
  o.execution_mode = "ea_bridge";
  o.symbol = "XAUUSD";
  o.tenant_id = "default";
  pipeline::run_pipeline_daemon(o, s);
  // The run may outlast the daemon loop. Its outcome and the stored direction can be relied on
  // only once the worker is idle.
  ASSERT_TRUE(pipeline::macro_refresh_worker().wait_idle(60.0));

  ASSERT_EQ(stamps.size(), 24u);
  // ISO UTC text sorts in time order, so a strict rise shows that a new cycle finished between any
  // two observed polls.
  for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_LT(stamps[i - 1], stamps[i]);
  // The count is noted at poll 17 and the loop ends at poll 44: 44 - 17 = 27 passes, one per poll,
  // held answer or not.
  EXPECT_EQ(exit_passes - passes_at_hold, 27);
  EXPECT_TRUE(logs.contains("macro refresh still running; trigger"));
  // Two scans but one outcome: the trigger that met the busy worker records nothing, and the run
  // that stored its result counts as correct.
  EXPECT_EQ(outcomes, std::vector<std::string>{"macro_event_cooldown_sec:correct"});
  // One request per role in this order; a second run would have lengthened the list.
  EXPECT_EQ(fake.order(), (std::vector<std::string>{"technical", "macro", "feedback"}));
  const auto [direction, record] = market::load_macro_direction_record();
  // The direction stored must be the one in the fake model's verdict, and not marked as degraded.
  EXPECT_EQ(direction, "LONG");
  EXPECT_EQ(record["degraded"], false);
  EXPECT_TRUE(record["reason"].get<std::string>().starts_with("[LLM] ")) << record.dump();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
