#include "pipeline/daemon/pipeline_daemon.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/interrupt.hpp"
#include "base/process_exit.hpp"
#include "base/write_failure.hpp"
#include "core/entry_pause.hpp"
#include "core/learning_store.hpp"
#include "market/bar_source.hpp"
#include "market/context_services.hpp"
#include "market/session_analyzer.hpp"
#include "pipeline/pipeline_main.hpp"
#include "positions/positions_fixture.hpp"
#include "routing/snapshot_bars.hpp"
#include "strategy/builtin_registry.hpp"
#include "strategy/strategy_runtime.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

// A live source that answers from a script and records its calls in the
// test's own lists (the daemon destroys the source when it ends).
class ScriptedSource final : public LiveSource {
 public:
  ScriptedSource(std::vector<std::string>& calls, std::string& symbol) : calls(calls), symbol_(symbol) {}
  bool connect() override {
    calls.push_back("connect");
    return connect_ok;
  }
  std::optional<Json> snapshot() override {
    calls.push_back("snapshot");
    if (answers.empty()) return Json{{"symbol", "XAUUSD"}};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void close() override { calls.push_back("close"); }
  std::string symbol() const override { return symbol_; }
  void set_symbol(const std::string& s) override { symbol_ = s; }

  bool connect_ok = true;
  std::deque<std::optional<Json>> answers;
  std::vector<std::string>& calls;
  std::string& symbol_;
};

class PipelineDaemon : public positions::testing_world::PositionsTest {
 protected:
  // The scripted snapshots carry no bars: the bar reader answers at once
  // with none instead of waiting for an advisor.
  void SetUp() override {
    const fs::path shipped = core::detect_run_environment().source_dir / "resources/runbooks/incident_playbooks.json";
    positions::testing_world::PositionsTest::SetUp();
    routing::set_snapshot_bar_reader([](int, const std::string&, const std::string&) { return Json::array(); });
    // The installed build's incident runbook.
    write_file(app.home() / "install/resources/runbooks/incident_playbooks.json",
               base::read_text(shipped).value_or(""));
  }
  void TearDown() override {
    routing::set_snapshot_bar_reader(nullptr);
    positions::testing_world::PositionsTest::TearDown();
  }
  PipelineOptions options(const std::string& source, const std::string& intent, const std::string& mode) const {
    PipelineOptions o;
    o.input_path = "data/inbox/request.json";
    o.output_path = "data/outbox/signal.json";
    o.source = source;
    o.runtime_intent = intent;
    o.execution_mode = mode;
    o.symbol = "XAUUSD";
    o.tenant_id = "default";
    return o;
  }
  // Services with a scripted source and a loop that stops after `polls`.
  DaemonServices services(int polls) {
    DaemonServices s = default_daemon_services();
    s.make_live_source = [this](const DaemonRun&) -> std::unique_ptr<LiveSource> {
      auto src = std::make_unique<ScriptedSource>(source_calls, source_symbol);
      src->connect_ok = source_connects;
      src->answers = answers;
      return src;
    };
    s.keep_polling = [this, polls] {
      if (before_poll) before_poll(polls_started);
      return polls_started++ < polls;
    };
    s.exit_pass = [this](const Json&, const DaemonRun&, LiveSource*) { ++exit_passes; };
    s.log_cleanup = [this](const fs::path&) { ++cleanups; };
    s.macro_refresh = [this](const fs::path&) { ++macro_refreshes; };
    s.macro_event_scan = [this](const fs::path&, const std::string&) { ++event_scans; };
    std::ostringstream* sink = &once_out;
    s.out = sink;
    return s;
  }
  fs::path lock_file(const std::string& stem = "pipeline.live_trade.ea_feed.ea_bridge.lock") const {
    return logs() / stem;
  }
  std::string owner_line() const {
    return "pid=" + std::to_string(::getpid()) + " runtime_intent=live_trade source=ea_feed execution_mode=ea_bridge\n";
  }
  static int exit_code(const std::function<void()>& f, std::string* message = nullptr) {
    try {
      f();
    } catch (const base::ExitRequest& e) {
      if (message) *message = e.message();
      return e.code();
    }
    return -1;
  }

  bool source_connects = true;
  std::deque<std::optional<Json>> answers;
  std::vector<std::string> source_calls;
  std::string source_symbol;
  std::function<void(int)> before_poll;
  int polls_started = 0;
  int exit_passes = 0, cleanups = 0, macro_refreshes = 0, event_scans = 0;
  std::ostringstream once_out;
};

TEST_F(PipelineDaemon, RuntimePaths) {
  EXPECT_EQ(_resolve_runtime_path("/root", "data/outbox/signal.json"), fs::path("/root/data/outbox/signal.json"));
  EXPECT_EQ(_resolve_runtime_path("/root", "/abs/out.json"), fs::path("/abs/out.json"));
  EXPECT_EQ(_resolve_runtime_root(core::code_root()), app.app_dir());
}

TEST_F(PipelineDaemon, OnceOnAFileSnapshotWritesTheEnvelopeUnderTheRuntimeRoot) {
  write_file(app.app_dir() / "data/inbox/request.json", Json{{"symbol", "XAUUSD"}, {"bars", Json::array()}}.dump());
  auto o = options("file", "offline_train", "mock");
  o.once = true;
  EXPECT_EQ(run_pipeline_daemon(o, services(0)), 0);
  const fs::path out = app.app_dir() / "data/outbox/signal.json";
  EXPECT_EQ(read_json_file(out)["execution_report"]["reason"], "MULTI_DISPATCH_NO_OPEN_SIGNALS");
  EXPECT_EQ(*base::parse_json(once_out.str()), (Json{{"ok", true}, {"mode", "once"}, {"output", out.string()}}));
  EXPECT_EQ(cleanups, 1);  // the start tidies the logs
  EXPECT_FALSE(fs::exists(logs() / "pipeline.offline_train.file.mock.lock"));  // only live trading locks
}

// Records what the daemon hands to its order path.
class CountingOrderPath final : public bridge::OrderPath {
 public:
  bridge::OrderOutcome send(const Json& signal, const std::string&, const std::optional<std::string>&) override {
    sent.push_back(base::json_text_or(signal, "signal_id"));
    return {ExecutionReport::made(ReportStatus::filled, sent.back(), "COUNTED"), std::nullopt};
  }
  bool take_back(const Json&, const std::optional<std::string>&) override { return false; }
  std::vector<std::string> sent;
};

TEST_F(PipelineDaemon, EveryOrderGoesThroughTheOrderPathItWasGiven) {
  const Json request{{"symbol", "XAUUSD"}, {"bars", Json::array()}, {"market", {{"bid", 2350.0}, {"ask", 2350.3}}}};
  write_file(app.app_dir() / "data/inbox/request.json", request.dump());
  DaemonServices s = services(0);
  // One opening signal that the gates let pass; verification and the entry
  // guards have their own tests.
  s.stages.load_run_context = [](PipelineRunContext& ctx, const fs::path& in, LiveSource* live) {
    ctx.market = _load_snapshot(ctx.source, in, live);
    ctx.state_path = ctx.project_root / "data" / "execution_state.json";
    ctx.agent_context = Json{{"regime", "WEAK_TREND"}, {"regime_confidence", 0.9}};
    ctx.signal = Json{{"signal_id", "sig-d"}, {"action", "OPEN"}, {"side", "BUY"}, {"strategy_id", "composite"},
                      {"instance_id", "i-1"}, {"entry_price", 2350.3}, {"volume_lots", 0.01},
                      {"materialized_action", "OPEN_MARKET"}, {"confidence", 0.9}, {"trace", {{"confidence", 0.9}}}};
    ctx.signals = routing::SignalBook::of(Json::array({ctx.signal}));
  };
  s.stages.apply_llm_verification = [](PipelineRunContext&) { return std::optional<PipelineOutcome>{}; };
  s.stages.evaluate_guard_outcome = [](PipelineRunContext&) { return std::optional<PipelineOutcome>{}; };
  auto o = options("file", "offline_train", "mock");  // the mode word would answer ACKED
  o.once = true;
  CountingOrderPath path;
  EXPECT_EQ(run_pipeline_daemon(o, path, s), 0);
  EXPECT_EQ(path.sent, std::vector<std::string>{"sig-d"});
  const Json env = read_json_file(app.app_dir() / "data/outbox/signal.json");
  EXPECT_EQ(env["execution_report"]["status"], "FILLED") << env["execution_report"].dump();
  EXPECT_EQ(env["execution_report"]["reason"], "COUNTED");
}

TEST_F(PipelineDaemon, SymbolLearnedFromTheStatusFileElseTheActiveInstances) {
  write_file(app.app_dir() / "config/active_instances.json",
             R"({"a": 1, "b": {"symbol": ""}, "c": {"symbol": " eurusd "}})");
  EXPECT_EQ(_learn_symbol(), "EURUSD");
  write_file(bridge_dir / "market_snapshot.json", R"({"symbol": "../evil"})");
  EXPECT_EQ(_learn_symbol(), "EURUSD");  // an unsafe name counts as not learned
  write_file(bridge_dir / "terminal_status.json", R"({"marketSymbol": "  xauusd "})");
  EXPECT_EQ(_learn_symbol(), "XAUUSD");
  fs::remove(app.app_dir() / "config/active_instances.json");
  write_file(bridge_dir / "terminal_status.json", R"({"symbol": 5})");
  EXPECT_EQ(_learn_symbol(), "");
}

TEST_F(PipelineDaemon, AdvisorFeedWithoutSymbolTriesTenTimesBeforeConnecting) {
  for (int i = 0; i < 12; ++i) answers.push_back(std::nullopt);
  auto o = options("ea_feed", "paper_trade", "mock");
  o.symbol.clear();
  o.once = true;
  // No snapshot for the cycle either: a --once run ends with that failure.
  EXPECT_THROW(run_pipeline_daemon(o, services(0)), std::runtime_error);
  std::vector<std::string> want(10, "snapshot");
  want.push_back("connect");
  want.push_back("snapshot");
  want.push_back("close");
  EXPECT_EQ(source_calls, want);
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 10.0);
}

TEST_F(PipelineDaemon, AdvisorFeedSymbolFromTheFirstSnapshotThatNamesOne) {
  // A name that cannot be part of a file name is no symbol.
  answers = {std::nullopt, Json{{"symbol", "../x"}}, Json{{"symbol", " xauusd "}}};
  auto o = options("ea_feed", "paper_trade", "mock");
  o.symbol.clear();
  o.once = true;
  EXPECT_EQ(run_pipeline_daemon(o, services(0)), 0);
  EXPECT_EQ(source_symbol, "XAUUSD");
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 2.0);
}

TEST_F(PipelineDaemon, FailedConnectsEndWithTheirMessages) {
  source_connects = false;
  std::string message;
  EXPECT_EQ(exit_code([&] { run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), services(1)); },
                      &message),
            1);
  EXPECT_EQ(message, "EA feed connect failed: source=ea_feed requires bridge market_snapshot.json");
  EXPECT_FALSE(fs::exists(lock_file()));  // no lock before the connect
  EXPECT_EQ(exit_code([&] { run_pipeline_daemon(options("mt5", "live_trade", "direct"), services(1)); }, &message), 1);
  EXPECT_EQ(message, "MT5 connect failed: source=mt5 requires realtime connection");
  // The real terminal source: its interface is absent on this machine.
  EXPECT_EQ(exit_code([&] { run_pipeline_daemon(options("mt5", "live_trade", "direct")); }, &message), 1);
  EXPECT_EQ(message, "MT5 connect failed: source=mt5 requires realtime connection");
}

TEST_F(PipelineDaemon, LockHeldByALivingDaemonIsLeftAlone) {
  ASSERT_TRUE(_acquire_pipeline_singleton_lock(app.app_dir(), "live_trade", "ea_feed", "ea_bridge"));
  EXPECT_EQ(pelmora::testing::read_file(lock_file().string() + ".owner"), owner_line());
  // Another daemon of the same run mode (its own open file) is refused.
  std::string message;
  EXPECT_EQ(exit_code([&] { run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), services(5)); },
                      &message),
            1);
  EXPECT_EQ(message, "pipeline lock held: " + owner_line().substr(0, owner_line().size() - 1));
  EXPECT_EQ(polls_started, 0);
  EXPECT_EQ(source_calls, (std::vector<std::string>{"connect", "close"}));
  EXPECT_TRUE(fs::exists(lock_file()));
  EXPECT_EQ(pelmora::testing::read_file(lock_file().string() + ".owner"), owner_line());
  // An owner record naming nobody alive does not open a held lock either.
  write_file(lock_file().string() + ".owner", "pid=999999999 runtime_intent=live_trade\n");
  EXPECT_EQ(exit_code([&] { _acquire_pipeline_singleton_lock(app.app_dir(), "live_trade", "ea_feed", "ea_bridge"); }),
            1);
  EXPECT_TRUE(fs::exists(lock_file()));
  _release_pipeline_singleton_lock();
  // Other intents take no lock.
  EXPECT_FALSE(_acquire_pipeline_singleton_lock(app.app_dir(), "paper_trade", "ea_feed", "mock"));
}

TEST_F(PipelineDaemon, FreeLockWithADeadOwnerIsSimplyTaken) {
  write_file(lock_file(), "");
  write_file(lock_file().string() + ".owner", "pid=999999999 runtime_intent=live_trade\n");
  ASSERT_TRUE(_acquire_pipeline_singleton_lock(app.app_dir(), "live_trade", "ea_feed", "ea_bridge"));
  EXPECT_EQ(pelmora::testing::read_file(lock_file().string() + ".owner"), owner_line());
  _release_pipeline_singleton_lock();
}

TEST_F(PipelineDaemon, FileSourceRunsACycleOnlyWhenTheInputMoves) {
  const fs::path in = app.app_dir() / "data/inbox/request.json";
  const auto touch = [&](int seconds) {
    fs::last_write_time(in, fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
                                std::chrono::seconds(1'900'000'000 + seconds))));
  };
  before_poll = [&](int poll) {
    if (poll == 0) {
      write_file(in, Json{{"symbol", "XAUUSD"}}.dump());
      touch(0);
    }
    if (poll == 2) {  // twice within one interval
      touch(1);
      touch(2);
    }
    if (poll == 4) touch(1);  // backwards: no cycle
  };
  auto s = services(6);
  int cycles = 0;
  s.stages.load_run_context = [&](PipelineRunContext&, const fs::path&, LiveSource*) { ++cycles; };
  run_pipeline_daemon(options("file", "offline_train", "file"), s);
  EXPECT_EQ(cycles, 2);
  EXPECT_EQ(daemon_tick_counters().cleanup, 0);  // the file source counts no ticks
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 12.0);
}

TEST_F(PipelineDaemon, OpenPositionCountsTwoTicksPerPoll) {
  auto s = services(150);
  s.load_state = [] { return Json{{"position_open", true}}; };
  run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), s);
  EXPECT_EQ(exit_passes, 150);
  EXPECT_EQ(cleanups, 2);  // at the start, and after 300 ticks
  EXPECT_EQ(event_scans, 10);
  EXPECT_EQ(macro_refreshes, 0);
  EXPECT_EQ(daemon_tick_counters().cleanup, 0);
  EXPECT_EQ(daemon_tick_counters().macro_refresh, 300);
  // Flat: one tick per poll, and an absent-count alone runs the exit pass.
  auto flat = services(4);
  flat.load_state = [] { return Json{{"position_open", false}, {"_mt5_absent_count", 1}}; };
  polls_started = 0;
  exit_passes = 0;
  run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), flat);
  EXPECT_EQ(exit_passes, 4);
  auto none = services(3);
  none.load_state = [] { return Json{{"position_open", false}}; };
  polls_started = 0;
  run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), none);
  EXPECT_EQ(daemon_tick_counters().cleanup, 3);
}

TEST_F(PipelineDaemon, ATicksRegimeRowsAreWrittenTogetherAtItsEnd) {
  struct BatchStore : core::LearningStore {
    std::vector<std::vector<std::string>> batches;
    int single_rows = 0;
    std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
      ++single_rows;
      return single_rows;
    }
    void record_regime_transitions(std::span<const core::RegimeTransitionRow> rows) override {
      std::vector<std::string> batch;
      for (const auto& row : rows) batch.push_back(row.from_regime + ">" + row.to_regime);
      batches.push_back(std::move(batch));
    }
  };
  auto store = std::make_shared<BatchStore>();
  core::LearningStoreGuard guard(store);
  auto s = services(2);
  s.load_state = [] { return Json{{"position_open", true}}; };
  std::vector<std::size_t> written_before_pass;
  s.exit_pass = [&](const Json&, const DaemonRun&, LiveSource*) {
    written_before_pass.push_back(store->batches.size());
    core::record_regime_transition("", "RANGING", 0.78);
    core::record_regime_transition("RANGING", "WEAK_TREND", 0.6);
  };
  run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), s);
  const std::vector<std::string> tick{">RANGING", "RANGING>WEAK_TREND"};
  EXPECT_EQ(store->batches, (std::vector<std::vector<std::string>>{tick, tick}));
  EXPECT_EQ(written_before_pass, (std::vector<std::size_t>{0, 1}));  // each tick's rows by the next tick
  EXPECT_EQ(store->single_rows, 0);
}

// One session reading per poll: the forming bar moves at every read of the
// bars, yet every reading of one poll (the exit pass's, the structure
// export's, the entry guard's) is the poll's first, made from one read of
// the bars; the next poll reads them again.
TEST_F(PipelineDaemon, EachPollReadsTheBarsOnceForAllItsSessionReadings) {
  struct MovingBars : market::BarSource {
    int reads = 0;
    Json read_bars_from_ea(int count, double, std::string_view, std::string_view) override {
      ++reads;
      const double end = static_cast<double>(base::now_epoch_s());
      Json bars = Json::array();
      for (int i = 0; i < count; ++i) {
        const double c = 2000.0 + 0.5 * i + (i == count - 1 ? 0.25 * reads : 0.0);  // the forming bar moves
        bars.push_back(Json{{"time", end - 300.0 * (count - 1 - i)},
                            {"open", c - 0.5},
                            {"high", c + 0.8},
                            {"low", c - 1.3},
                            {"close", c},
                            {"tick_volume", 100}});
      }
      return bars;
    }
  };
  without_quote_service();
  auto bars = std::make_shared<MovingBars>();
  market::BarSourceGuard bar_guard(bars);
  auto prev = market::set_context_services(std::make_shared<market::SessionContextServices>());
  auto s = services(3);
  s.load_state = [] { return Json{{"position_open", true}}; };
  std::vector<int> reads_at_pass;
  int same_within_poll = 0;
  s.exit_pass = [&](const Json&, const DaemonRun&, LiveSource*) {
    const Json first = market::analyze_all_sessions();
    const Json structure = market::export_market_structure();
    const Json guard = market::analyze_all_sessions("");
    if (guard == first && structure == market::market_structure_from(first)) ++same_within_poll;
    reads_at_pass.push_back(bars->reads);
  };
  run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), s);
  market::set_context_services(prev);
  EXPECT_EQ(same_within_poll, 3);
  ASSERT_EQ(reads_at_pass.size(), 3u);
  // Whatever else a poll reads, it reads the bars once.
  EXPECT_EQ(bars->reads, 3);
  EXPECT_EQ(reads_at_pass, (std::vector<int>{1, 2, 3}));
}

TEST_F(PipelineDaemon, MissingSnapshotCostsOnePollOtherFailuresEndTheDaemon) {
  answers = {std::nullopt, Json{{"symbol", "XAUUSD"}}};
  auto s = services(2);
  s.load_state = [] { return Json::object(); };
  run_pipeline_daemon(options("ea_feed", "paper_trade", "mock"), s);
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 4.0);  // one pause each, none added after the retry
  EXPECT_EQ(daemon_tick_counters().cleanup, 1);
  EXPECT_EQ(read_json_file(app.app_dir() / "data/outbox/signal.json")["_runtime"]["source"], "ea_feed");

  polls_started = 0;
  try {
    run_pipeline_daemon(options("ea_feed", "live_trade", "mock"), services(5));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "live_trade requires source in [mt5,ea_feed] and execution-mode in [direct,ea_bridge]");
  }
  EXPECT_EQ(polls_started, 1);
  EXPECT_EQ(source_calls.back(), "close");
  // The lock was released: it can be taken again.
  EXPECT_TRUE(_acquire_pipeline_singleton_lock(app.app_dir(), "live_trade", "ea_feed", "mock"));
  _release_pipeline_singleton_lock();
}

// A file the cycle needs cannot be written (a full disk): the daemon lives
// on. New entries pause with the reason in the record the pages read, the
// exit pass manages the open position at every poll, the cycle is not run
// while the reserve cannot be made again, and once writes succeed entries
// resume by themselves and the record and the daemon log say so. The same
// for a write failure thrown by the exit pass itself.
TEST_F(PipelineDaemon, AFailedWritePausesEntriesWhileTheOpenPositionIsStillManaged) {
  struct Case {
    const char* name;
    bool in_exit_pass;
  };
  for (const Case c : {Case{"the cycle's write", false}, Case{"the exit pass's write", true}}) {
    SCOPED_TRACE(c.name);
    polls_started = 0;
    exit_passes = 0;
    const fs::path guard = app.app_dir() / "data/runtime_open_guard.json";
    // A folder with a file in it where the reserve goes: no reserve can be made.
    const fs::path reserve = app.app_dir() / "data/entry_pause.reserve";
    int cycles = 0;
    bool full = true;
    auto s = services(6);
    s.load_state = [] { return Json{{"position_open", true}}; };
    s.exit_pass = [&](const Json&, const DaemonRun&, LiveSource*) {
      ++exit_passes;
      if (c.in_exit_pass && full) throw base::WriteFailure(guard, "could not write the runtime open guard " + guard.string());
    };
    s.stages.consume_pending_auto_actions = [&](const fs::path&, const std::string&, bool) -> ConsumedAutoActions {
      ++cycles;
      if (full) throw base::WriteFailure(guard, "could not write the runtime open guard " + guard.string());
      throw std::runtime_error("LIVE_SOURCE_SNAPSHOT_UNAVAILABLE");  // a cycle without data: the next poll
    };
    // The disk stays full (no reserve can be made) for three polls.
    before_poll = [&](int started) {
      if (started == 0) {
        fs::remove(reserve);
        write_file(reserve / "blocker", "");
      }
      if (started == 3) {
        full = false;
        fs::remove_all(reserve);
      }
    };
    EXPECT_EQ(run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), s), 0);
    EXPECT_EQ(exit_passes, 6);
    // The cycle ran at the first poll (and failed), then not while full,
    // then at every poll once space was back.
    EXPECT_EQ(cycles, c.in_exit_pass ? 3 : 4);
    const Json record = read_json_file(app.app_dir() / "data/entry_pause.json");
    EXPECT_EQ(record["paused"], false) << record.dump();
    EXPECT_EQ(record["path"], "data/runtime_open_guard.json") << record.dump();
    EXPECT_NE(record["reason"].get<std::string>().find("could not write the runtime open guard"), std::string::npos);
    EXPECT_TRUE(record["resumed_at"].is_number());
    const std::string log = base::read_text(logs() / "gold_trader.daemon.log").value_or("");
    EXPECT_NE(log.find("[ENTRY] new entries paused: a write failed: could not write the runtime open guard"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ENTRY] writes succeed again: new entries resume"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_regular_file(app.app_dir() / "data/entry_pause.reserve"));
    fs::remove(app.app_dir() / "data/entry_pause.json");
    fs::remove(logs() / "gold_trader.daemon.log");
  }
  before_poll = nullptr;
}

// SIGTERM or SIGINT in the middle of a step: the step ends as usual, no
// later step runs, the wait after it is skipped, the source is closed, the
// lock released and the daemon log names the signal.
TEST_F(PipelineDaemon, SignalEndsTheDaemonAfterTheStepItArrivedIn) {
  struct Case {
    const char* step;
    int signal;
  } cases[] = {{"decision cycle", SIGTERM}, {"decision cycle", SIGINT}, {"exit pass", SIGTERM}, {"start-up", SIGINT}};
  const fs::path envelope = app.app_dir() / "data/outbox/signal.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + base::interrupt_signal_name(c.signal));
    fs::remove(envelope);
    fs::remove(logs() / "gold_trader.daemon.log");
    polls_started = 0;
    exit_passes = 0;
    source_calls.clear();
    const double slept_before = clock.clock().slept_total();
    auto s = services(5);
    const std::string step = c.step;
    // A position is open where an exit pass would be the next step.
    s.load_state = [&] { return Json{{"position_open", step != "decision cycle"}}; };
    s.exit_pass = [&](const Json&, const DaemonRun&, LiveSource*) {
      ++exit_passes;
      std::raise(c.signal);
    };
    s.log_cleanup = [&](const fs::path&) {
      if (step == "start-up") std::raise(c.signal);
    };
    int cycles = 0;
    const auto real_sync = s.stages.sync_runtime_scheduler_snapshot;
    s.stages.sync_runtime_scheduler_snapshot = [&](PipelineRunContext& ctx, const PipelineOutcome& out) {
      ++cycles;
      if (step == "decision cycle") std::raise(c.signal);
      real_sync(ctx, out);
    };

    EXPECT_EQ(run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), s), kDaemonStopExitCode);

    // The step the signal came in went to its end, and nothing after it ran.
    EXPECT_EQ(cycles, step == "decision cycle" ? 1 : 0);
    EXPECT_EQ(fs::exists(envelope), step == "decision cycle");
    if (step == "decision cycle") EXPECT_EQ(read_json_file(envelope)["_runtime"]["source"], "ea_feed");
    EXPECT_EQ(exit_passes, step == "exit pass" ? 1 : 0);
    EXPECT_EQ(clock.clock().slept_total(), slept_before);  // no wait after the step
    EXPECT_EQ(source_calls.back(), "close");
    EXPECT_NE(daemon_log().find("[pipeline] " + base::interrupt_signal_name(c.signal) + " received"),
              std::string::npos)
        << daemon_log();
    // The lock was released: it can be taken again.
    EXPECT_TRUE(_acquire_pipeline_singleton_lock(app.app_dir(), "live_trade", "ea_feed", "ea_bridge"));
    _release_pipeline_singleton_lock();
  }
}

TEST(LiveSourceErrors, RetryableCodes) {
  EXPECT_TRUE(_is_live_source_retryable_error("LIVE_SOURCE_SNAPSHOT_UNAVAILABLE"));
  EXPECT_TRUE(_is_live_source_retryable_error("  cycle failed: LIVE_SOURCE_NOT_CONNECTED "));
  EXPECT_FALSE(_is_live_source_retryable_error("   "));
  EXPECT_FALSE(_is_live_source_retryable_error("live_source_not_connected"));
}

class KillSwitch : public PipelineDaemon {
 protected:
  void SetUp() override {
    PipelineDaemon::SetUp();
    opt.bridge_dir = bridge_dir;
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
  }
  void open_position(const std::string& id, const std::string& side, double volume) {
    write_file(bridge_dir / "to_ea" / (id + ".request.json"),
               Json{{"signal_id", id}, {"action", "OPEN"}, {"side", side}, {"volume", volume}}.dump());
    sim->step();
  }
  std::vector<Json> close_requests() const {
    std::vector<Json> out;
    for (const auto& e : fs::directory_iterator(bridge_dir / "to_ea"))
      if (e.is_regular_file()) out.push_back(read_json_file(e.path()));
    std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return a["ticket"] < b["ticket"]; });
    return out;
  }
  fs::path marker() const { return app.app_dir() / "data/kill_switch"; }

  advisor_sim::Options opt;
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
};

TEST_F(KillSwitch, ClosesEveryPositionThenDeletesTheMarkerAndStops) {
  open_position("o1", "BUY", 0.02);
  open_position("o2", "SELL", 0.05);
  ASSERT_EQ(sim->positions().size(), 2u);
  const auto p1 = sim->positions()[0];
  const auto p2 = sim->positions()[1];
  write_file(marker(), "stop");
  std::string message;
  auto s = services(3);
  std::vector<Json> requests;
  // The advisor takes the closes while the kill switch looks at its list.
  s.position_view = [&] {
    if (requests.empty()) requests = close_requests();
    sim->step();
    return positions::get_mt5_position_state();
  };
  EXPECT_EQ(exit_code([&] { run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), s); }, &message), 1);
  EXPECT_EQ(message, "Kill-switch activated — all positions closed, pipeline halted");
  EXPECT_EQ(polls_started, 1);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(sim->positions().empty());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["action"], "CLOSE");
  EXPECT_EQ(requests[0]["side"], "SELL");  // opposite of the BUY position
  EXPECT_EQ(requests[0]["ticket"], p1.ticket);
  EXPECT_EQ(requests[0]["volume"], 0.02);
  EXPECT_EQ(requests[0]["decision_id"], "kill_switch_" + std::to_string(p1.ticket));
  EXPECT_EQ(requests[1]["side"], "BUY");
  EXPECT_EQ(requests[1]["ticket"], p2.ticket);
  EXPECT_EQ(requests[1]["volume"], 0.05);
  EXPECT_NE(requests[0]["signal_id"], requests[1]["signal_id"]);
  EXPECT_EQ(source_calls.back(), "close");
  // No position: the marker still goes and the daemon stops the same way.
  write_file(marker(), "");
  polls_started = 0;
  EXPECT_EQ(exit_code([&] { run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), services(3)); },
                      &message),
            1);
  EXPECT_EQ(message, "Kill-switch activated — all positions closed, pipeline halted");
  EXPECT_FALSE(fs::exists(marker()));
}

// A close that was only asked for is not a close: with the advisor silent, or
// with the position still listed when the wait ends, the marker stays and the
// message names what is open.
TEST_F(KillSwitch, KeepsTheMarkerAndNamesWhatIsStillOpen) {
  struct Case {
    const char* name;
    bool advisor_silent;
    const char* because;
  };
  for (const Case& c : {Case{"silent advisor", true, "the advisor does not answer (the advisor's files in "},
                        Case{"position stays", false, "no close confirmed within 30 s"}}) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(bridge_dir / "to_ea")) fs::remove(e.path());
    open_position(std::string("o_") + (c.advisor_silent ? "a" : "b"), "BUY", 0.02);
    const long long ticket = sim->positions().back().ticket;
    if (c.advisor_silent) {
      // The advisor stopped three minutes ago: its files stay behind.
      for (const char* f : {"terminal_status.json", "market_snapshot.json"})
        if (fs::exists(bridge_dir / f)) base::set_file_mtime(bridge_dir / f, base::now() - std::chrono::minutes(3));
    }
    write_file(marker(), "stop");
    // The wait runs on the engine's clock, from now.
    std::optional<pelmora::testing::ClockGuard> clock;
    if (!c.advisor_silent) clock.emplace(base::now());
    auto s = services(3);
    int looks = 0;
    s.position_view = [&] {
      ++looks;
      return positions::get_mt5_position_state();  // the advisor never steps
    };
    std::string message;
    EXPECT_EQ(exit_code([&] { run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), s); }, &message), 1);
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_NE(message.find("close request(s) written, but 1 position(s) still open (ticket(s) " +
                           std::to_string(ticket) + "): " + c.because),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("kept for the next start"), std::string::npos);
    EXPECT_EQ(looks > 1, !c.advisor_silent) << looks;  // a silent advisor is not waited for
    EXPECT_EQ(close_requests().size(), 1u);
    // The stand-in takes the close it was sent, for the next case.
    sim->step();
    ASSERT_TRUE(sim->positions().empty());
  }
}

TEST_F(KillSwitch, EveryAdvisorFedCycleWritesTheSchedulerSnapshotBeforeTheEnvelope) {
  sim->step();
  auto s = services(2);
  s.make_live_source = default_daemon_services().make_live_source;
  const auto real_sync = s.stages.sync_runtime_scheduler_snapshot;
  std::vector<std::string> generated;
  s.stages.sync_runtime_scheduler_snapshot = [&](PipelineRunContext& ctx, const PipelineOutcome& out) {
    real_sync(ctx, out);
    const Json snap = read_json_file(logs() / "runtime_scheduler_snapshot.json");
    // The envelope on disk is still the previous cycle's.
    if (fs::exists(ctx.output_path))
      EXPECT_LT(read_json_file(ctx.output_path)["timestamp"].get<std::string>(),
                snap["generated_at"].get<std::string>());
    generated.push_back(snap["generated_at"].get<std::string>());
  };
  run_pipeline_daemon(options("ea_feed", "paper_trade", "mock"), s);
  ASSERT_EQ(generated.size(), 2u);
  EXPECT_NE(generated[0], generated[1]);
  const Json snap = read_json_file(logs() / "runtime_scheduler_snapshot.json");
  EXPECT_EQ(snap.begin().key(), "snapshot_id");
  EXPECT_EQ(snap.size(), 24u);
  EXPECT_EQ(read_json_file(app.app_dir() / "data/outbox/signal.json")["timestamp"], generated[1]);
  const Json state = read_json_file(app.app_dir() / "tenants/default/ops/runtime_state.json");
  EXPECT_EQ(state["last_runtime_scheduler_snapshot_path"], (logs() / "runtime_scheduler_snapshot.json").string());
  const Json board = read_json_file(app.app_dir() / "blackboard_state.json");
  for (const char* ns : {"Scheduler_Runtime", "Strategy_Instances", "Execution_Arbitration", "Risk_Protocol"})
    EXPECT_TRUE(board.contains(ns)) << ns;
  EXPECT_EQ(board["Micro_Sniper"]["_logs"].size(), 1u);  // the quote, once within 30 s
}

// The strategy runtime reads what a real cycle left: with running instances
// the daemon's snapshot names the selection, and the runtime takes the file
// unchanged as its runtime scheduler.
TEST_F(KillSwitch, StrategyRuntimeTakesTheSnapshotOfADaemonCycle) {
  Json instances = Json::object();
  for (const char* sid : {"ema_macd", "rsi_extreme"})
    instances[std::string("inst-") + sid] = Json{{"instance_id", std::string("inst-") + sid},
                                                 {"strategy_id", sid},
                                                 {"status", "running"},
                                                 {"allocation", 0.5}};
  write_file(app.app_dir() / "config/unified_strategy_state.json",
             Json{{"schema_version", 1}, {"instances", instances}}.dump());
  sim->step();
  auto s = services(1);
  s.make_live_source = default_daemon_services().make_live_source;
  run_pipeline_daemon(options("ea_feed", "paper_trade", "mock"), s);
  const Json snap = read_json_file(logs() / "runtime_scheduler_snapshot.json");
  ASSERT_FALSE(snap.value("selected_instance_id", std::string()).empty()) << snap.dump();
  EXPECT_EQ(snap["selected_instance_id"].get<std::string>().rfind("inst-", 0), 0u);

  strategy::StrategyRegistry registry;
  strategy::StrategyRuntime runtime(registry);
  runtime.get_status();
  const Json status = read_json_file(logs() / "strategy_runtime_status.json");
  EXPECT_EQ(base::dump_line(status["runtime_scheduler"]), base::dump_line(snap));
  EXPECT_EQ(status["active"]["selected_instance_id"], snap["selected_instance_id"]);
  EXPECT_EQ(status["active"]["selected_strategy_id"], snap["selected_strategy_id"]);
  EXPECT_EQ(status["active"]["reason"], snap["reason"]);
}

TEST_F(KillSwitch, MarkerStaysWhenARequestCannotBeWritten) {
  clock.clock().advance(7 * 3600 + 13);  // a second no other test's ids use
  open_position("o1", "BUY", 0.02);
  open_position("o2", "BUY", 0.03);
  const std::string first_id =
      "sig_" + base::fmt_local(base::now(), "%Y%m%d_%H%M%S") + "_" + std::to_string(::getpid());
  // The first request's file cannot be put in place (a generated id skips a
  // name already taken, so the failure has to come from the write itself).
  struct RenameHookGuard {
    ~RenameHookGuard() { base::set_atomic_rename_hook(nullptr); }
  } restore_rename;
  base::set_atomic_rename_hook([first_id](const fs::path& from, const fs::path& to) {
    if (to.filename() == first_id + ".request.json") return EACCES;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  write_file(marker(), "");
  std::string message;
  EXPECT_EQ(exit_code([&] { run_pipeline_daemon(options("ea_feed", "live_trade", "ea_bridge"), services(3)); },
                      &message),
            1);
  EXPECT_TRUE(fs::exists(marker()));
  const std::string first_ticket = std::to_string(sim->positions()[0].ticket);
  EXPECT_NE(message.find("close request not written for ticket(s) " + first_ticket), std::string::npos) << message;
  EXPECT_EQ(message.find("all positions closed"), std::string::npos) << message;
  // The second position's close is still written (after the first write's
  // back-off, under a later generated id).
  const long long second_ticket = sim->positions()[1].ticket;
  bool second_written = false;
  for (const auto& e : fs::directory_iterator(bridge_dir / "to_ea"))
    if (e.path().filename() != first_id + ".request.json" && e.path().string().ends_with(".request.json"))
      second_written = second_written || pelmora::testing::read_json_file(e.path()).value("ticket", 0LL) == second_ticket;
  EXPECT_TRUE(second_written);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
