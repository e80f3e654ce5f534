#include "pipeline/daemon/run_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/lenient_json.hpp"
#include "bridge/bar_feed.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/learning_store.hpp"
#include "core/runtime_open_guard.hpp"
#include "market/agent_decision_contract.hpp"
#include "market/regime_params.hpp"
#include "pipeline/daemon/cycle_stages.hpp"
#include "pipeline/daemon/decision_cycle.hpp"
#include "pipeline/daemon/live_source.hpp"
#include "positions/trader_state.hpp"
#include "routing/snapshot_bars.hpp"
#include "support/daemon_memory.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

Json trending_bars(int n, long long newest) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) {
    const double c = 2000.0 + i * 0.8 + (i % 4) * 0.3;
    out.push_back(Json{{"time", newest - 300LL * (n - 1 - i)},
                       {"open", c - 0.4},
                       {"high", c + 1.2},
                       {"low", c - 1.1},
                       {"close", c},
                       {"tick_volume", 100 + i % 9}});
  }
  return out;
}

// A seeded walk of 60 bars that no regime test settles (drift 0.05, noise 1,
// falling tick volume), newest at `newest`.
Json undecided_bars(long long newest) {
  std::uint64_t state = 1;
  auto uniform = [&state] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0) * 2.0 - 1.0;
  };
  const int n = 60;
  Json out = Json::array();
  double close = 2000.0;
  for (int i = 0; i < n; ++i) {
    const double open = close;
    close += 0.05 + uniform();
    const double high = std::max(open, close) + 0.3 * std::abs(uniform());
    const double low = std::min(open, close) - 0.3 * std::abs(uniform());
    out.push_back(Json{{"time", newest - 300LL * (n - 1 - i)},
                       {"open", open},
                       {"high", high},
                       {"low", low},
                       {"close", close},
                       {"tick_volume", std::floor(200.0 * (1.0 - 0.8 * i / n) + 20.0 * uniform())}});
  }
  return out;
}

class FixedSource : public LiveSource {
 public:
  explicit FixedSource(Json snap) : snap_(std::move(snap)) {}
  bool connect() override { return true; }
  std::optional<Json> snapshot() override { return snap_; }
  void close() override {}
  std::string symbol() const override { return "XAUUSD"; }
  void set_symbol(const std::string&) override {}
  Json snap_;
};

class RunContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_run_context_memory();
    routing::set_snapshot_bar_reader([](int, const std::string&, const std::string&) { return Json::array(); });
    stages = default_cycle_stages();
    stages.mailbox_emit = [this](const fs::path&, const std::string& role, const std::string& kind,
                                 const std::string& text, const std::string& key, double interval) {
      mailbox.push_back(Json{{"role", role}, {"kind", kind}, {"text", text}, {"key", key}, {"interval", interval}});
    };
  }
  void TearDown() override {
    routing::set_snapshot_bar_reader(nullptr);
    reset_run_context_memory();
  }
  PipelineRunContext context(const std::string& source = "file") const {
    PipelineRunContext ctx;
    ctx.project_root = root.path();
    ctx.source = source;
    ctx.symbol = "XAUUSD";
    return ctx;
  }
  fs::path input() const { return root / "in.json"; }
  fs::path mirror() const { return root / "data/bridge/state/agent_state.json"; }
  Json snapshot(int bars, const Json& positions = Json::array()) const {
    return Json{{"symbol", "XAUUSD"},
                {"bars", trending_bars(bars, base::now_epoch_s())},
                {"positions_all", positions},
                {"account", {{"equity", 1000}}}};
  }
  PipelineRunContext load(const Json& snap, const std::string& source = "file") {
    PipelineRunContext ctx = context(source);
    if (source == "file") {
      base::write_text(input(), snap.dump());
      _load_run_context(ctx, input(), nullptr, stages);
    } else {
      FixedSource live(snap);
      _load_run_context(ctx, input(), &live, stages);
    }
    return ctx;
  }
  // One tick over the shared application folder: the trader state saves
  // `trader`, the cycle's guard lays itself over the mirror, the terminal
  // mirror ends the cycle (the feed's equity alone: 1000).
  void trader_tick(const Json& trader) {
    Json saved = trader;
    positions::save_state(saved);
    PipelineRunContext ctx = context();
    ctx.project_root = app.app_dir();
    base::write_text(input(), snapshot(60).dump());
    _load_run_context(ctx, input(), nullptr, stages);
    ctx.source = "ea_feed";
    _sync_agent_state_from_mt5(ctx);
  }
  // A second tick with the same trader state, 2 s on, leaves the mirror's
  // file as it was: neither its bytes nor its time change.
  void expect_a_quiet_tick(const Json& trader) {
    const fs::path file = core::agent_state_path();
    const auto past = fs::last_write_time(file) - std::chrono::hours(24);
    fs::last_write_time(file, past);
    const std::string text = testing::read_file(file);
    clock.clock().advance(2);
    trader_tick(trader);
    EXPECT_EQ(fs::last_write_time(file), past);
    EXPECT_EQ(testing::read_file(file), text);
  }

  testing::AppDirFixture app;
  testing::ClockGuard clock;
  testing::TempDir root;
  CycleStages stages;
  std::vector<Json> mailbox;
};

TEST_F(RunContextTest, FileSourceGuardFollowsThePosition) {
  CycleArgs a;
  a.project_root = root.path();
  a.code_root = core::code_root();  // the shipped incident runbook
  a.source = "file";
  a.runtime_intent = "offline_train";
  a.execution_mode = "mock";
  a.input_path = input();
  a.output_path = root / "data/outbox/signal.json";
  Json position = {{"ticket", 5001}, {"side", "BUY"}, {"strategy_id", "ema_macd"}, {"volume", 0.01}};
  base::write_text(input(), snapshot(200, Json::array({position})).dump());
  run_once(a, nullptr);
  Json guard = testing::read_json_file(core::runtime_open_guard_path(root.path()));
  EXPECT_EQ(guard["position_open"], true);
  EXPECT_EQ(guard["position_ticket"], 5001);
  EXPECT_TRUE(guard["updated_at"].is_string());
  EXPECT_FALSE(guard.contains("_position_strategy_map"));  // built from the stored positions next time

  run_once(a, nullptr);  // the stored position names its strategy now
  EXPECT_EQ(testing::read_json_file(core::runtime_open_guard_path(root.path()))["_position_strategy_map"]["5001"],
            "ema_macd");

  base::write_text(input(), snapshot(200).dump());
  run_once(a, nullptr);
  guard = testing::read_json_file(core::runtime_open_guard_path(root.path()));
  EXPECT_EQ(guard["position_open"], false);
  EXPECT_EQ(guard["last_close_action"], "PIPELINE_MT5_FLAT_DETECTED");
  EXPECT_EQ(guard["last_closed_ticket"], 5001);
  EXPECT_FALSE(guard["_position_strategy_map"].contains("5001"));
}

TEST_F(RunContextTest, LoadingFillsTheContext) {
  PipelineRunContext ctx = load(snapshot(500));
  EXPECT_EQ(ctx.market.doc["bars"].size(), 160u);
  EXPECT_EQ(ctx.market.doc["bars"].back()["time"], base::now_epoch_s());
  for (const char* key : {"regime", "regime_confidence", "regime_classification", "_transition_count",
                          "_regime_change_count", "regime_params", "adaptive_profile", "route"})
    EXPECT_TRUE(ctx.agent_context.contains(key)) << key;
  EXPECT_EQ(ctx.engine_request["account_metrics"]["consecutive_losses"], 0);
  EXPECT_EQ(ctx.engine_request["runtime_feedback"], Json::object());
  EXPECT_EQ(ctx.scheduler.doc["mode"].is_string(), true);
  EXPECT_TRUE(ctx.scheduler.doc.contains("route"));
  // No running instance: the aggregation's one hold signal.
  EXPECT_EQ(ctx.signal["reject_reason"], "EMPTY_SCHEDULER_SNAPSHOT");
  EXPECT_EQ(ctx.signal_id, "empty_scheduler_" + std::to_string(base::now_epoch_s()));
  EXPECT_EQ(ctx.aggregated.doc["blocked_reasons"], Json::array({"EMPTY_SCHEDULER_SNAPSHOT"}));
  EXPECT_EQ(ctx.state_path, root / "data/execution_state.json");
  ASSERT_EQ(mailbox.size(), 1u);
  EXPECT_EQ(mailbox[0]["role"], "Risk_Commissar");
  EXPECT_EQ(mailbox[0]["key"], "scheduler_periodic_heartbeat");
  EXPECT_EQ(mailbox[0]["interval"], 25.0);
  EXPECT_NE(mailbox[0]["text"].get<std::string>().find("action=HOLD confidence=0%"), std::string::npos);
}

TEST_F(RunContextTest, AgentContextFollowsTheContractMacro) {
  for (const auto& [age, authority, side] : {std::tuple{0.0, "HARD_BIND", "BUY"}, {1500.0, "SOFT_BIAS", "BOTH"}}) {
    SCOPED_TRACE(authority);
    const double ts = base::now_epoch() - age;
    Json contract = {{"macro",
                      {{"direction", "LONG"},
                       {"confidence", 0.8},
                       {"phase", "ACTIVE"},
                       {"updated_ts", ts},
                       {"valid_until", ts + 2700}}}};
    base::write_text(market::agent_decision_contract_path(), contract.dump());
    PipelineRunContext ctx = load(snapshot(200));
    EXPECT_EQ(ctx.agent_context["macro"]["macro_authority"], authority);
    EXPECT_EQ(ctx.agent_context["macro"]["allowed_side"], side);
    const Json stored = testing::read_json_file(market::agent_decision_contract_path());
    EXPECT_EQ(stored["macro"]["direction_quality"]["disempowered"], false);
    EXPECT_TRUE(stored["macro"]["direction_quality"].contains("disempower_ts"));
  }
}

TEST_F(RunContextTest, RegimeReadingCarriesToTheNextCycle) {
  PipelineRunContext first = load(snapshot(200));
  RegimeMemory memory = regime_memory();
  EXPECT_EQ(memory.regime, first.agent_context["regime"]);
  EXPECT_EQ(memory.transition_count, first.agent_context["_transition_count"]);

  // Each cycle leaves its reading for the next one's classifier.
  base::write_text(input(), snapshot(30).dump());
  PipelineRunContext ctx = context();
  _load_run_context(ctx, input(), nullptr, stages);
  memory = regime_memory();
  EXPECT_EQ(memory.regime, ctx.agent_context["regime"]);
  EXPECT_EQ(memory.change_count, ctx.agent_context["_regime_change_count"]);
  EXPECT_EQ(memory.transition_count, ctx.agent_context["_transition_count"]);
}

TEST_F(RunContextTest, ThirdClassifierGetsTheSecondCyclesReading) {
  std::vector<Json> seen;
  int cycle = 0;
  RunContextServices services = default_run_context_services();
  services.classify_regime = [&](const indicators::Bars& bars, const std::string& prev, int transitions,
                                 int changes) {
    seen.push_back(Json{{"bars", bars.size()}, {"prev", prev}, {"t", transitions}, {"c", changes}});
    ++cycle;
    market::RegimeClassification reading;
    reading.regime = cycle == 2 ? market::Regime::ranging : market::Regime::weak_trend;
    reading.confidence = 0.6;
    reading.transition_count = cycle * 2;
    reading.change_count = cycle * 3;
    return reading;
  };
  const Json snap = snapshot(40);
  for (int i = 0; i < 3; ++i) {
    // A new tick on the forming bar each cycle.
    Json moved = snap;
    moved["bars"].back()["close"] = moved["bars"].back()["close"].get<double>() + 0.1 * i;
    base::write_text(input(), moved.dump());
    PipelineRunContext ctx = context();
    _load_run_context(ctx, input(), nullptr, stages, services);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (Json{{"bars", 40}, {"prev", "UNKNOWN"}, {"t", 0}, {"c", 0}}));
  EXPECT_EQ(seen[2], (Json{{"bars", 40}, {"prev", "RANGING"}, {"t", 4}, {"c", 6}}));
}

TEST_F(RunContextTest, BarsThatStandStillAreClassifiedFromTheSameReading) {
  std::vector<Json> seen;
  RunContextServices services = default_run_context_services();
  services.classify_regime = [&](const indicators::Bars&, const std::string& prev, int transitions, int changes) {
    seen.push_back(Json{{"prev", prev}, {"t", transitions}, {"c", changes}});
    market::RegimeClassification reading;
    reading.regime = market::Regime::transition;
    reading.confidence = 0.35;
    reading.transition_count = transitions + 1;
    reading.change_count = changes;
    return reading;
  };
  const Json snap = snapshot(40);
  auto cycle = [&](const Json& s) {
    base::write_text(input(), s.dump());
    PipelineRunContext ctx = context();
    _load_run_context(ctx, input(), nullptr, stages, services);
    return ctx;
  };
  for (int i = 0; i < 12; ++i) cycle(snap);
  ASSERT_EQ(seen.size(), 12u);
  for (const Json& s : seen) EXPECT_EQ(s, (Json{{"prev", "UNKNOWN"}, {"t", 0}, {"c", 0}}));
  EXPECT_EQ(regime_memory().transition_count, 1);

  // A new tick moves the count on from the last reading.
  Json moved = snap;
  moved["bars"].back()["close"] = moved["bars"].back()["close"].get<double>() + 0.1;
  cycle(moved);
  cycle(moved);
  EXPECT_EQ(seen[12], (Json{{"prev", "TRANSITION"}, {"t", 1}, {"c", 0}}));
  EXPECT_EQ(seen[13], seen[12]);
}

// The learning store's regime transitions hold changes of regime: cycles
// that keep the label store nothing, however the forming bar moves; the
// cycle that commits a change stores one row, and a cycle on the same bars
// that commits it again stores none.
TEST_F(RunContextTest, ARegimeRowIsStoredPerChangeNotPerCycle) {
  struct Rows : core::LearningStore {
    std::vector<std::string> rows;
    std::optional<long long> record_regime_transition(std::string_view from, std::string_view to, double) override {
      rows.push_back(std::string(from) + ">" + std::string(to));
      return static_cast<long long>(rows.size());
    }
  };
  auto store = std::make_shared<Rows>();
  core::LearningStoreGuard guard(store);
  auto cycle = [&](const Json& snap) {
    base::write_text(input(), snap.dump());
    PipelineRunContext ctx = context();
    _load_run_context(ctx, input(), nullptr, stages);
    return ctx.agent_context;
  };
  auto moved = [](Json snap, int tick) {
    Json& last = snap["bars"].back();
    last["close"] = last["close"].get<double>() + 0.01 * tick;
    return snap;
  };
  const Json trending = snapshot(60);
  const std::string first = cycle(trending)["regime"];
  for (int tick = 1; tick <= 5; ++tick) EXPECT_EQ(cycle(moved(trending, tick))["regime"], first);
  EXPECT_EQ(store->rows, std::vector<std::string>{}) << "an unchanged label is no change";

  // The market stalls: the new label is held a few cycles, then committed.
  Json undecided = trending;
  undecided["bars"] = undecided_bars(trending["bars"].back()["time"].get<long long>());
  ASSERT_NE(first, "TRANSITION");
  int tick = 0;
  Json at_commit;
  std::string label;
  while (label != "TRANSITION" && tick < 8) {
    at_commit = moved(undecided, tick++);
    label = cycle(at_commit)["regime"];
  }
  ASSERT_EQ(label, "TRANSITION");
  EXPECT_GT(tick, 1) << "held before it was committed";
  EXPECT_EQ(store->rows, std::vector<std::string>{first + ">TRANSITION"});

  // The same bars again: the cycle commits the same change from the same
  // reading, which is not stored twice; nor are the cycles that keep it.
  for (int i = 0; i < 2; ++i) {
    const Json again = cycle(at_commit);
    EXPECT_EQ(again["regime"], "TRANSITION");
    EXPECT_NE(again["regime_classification"]["flags"].dump().find("regime_hysteresis_commit"), std::string::npos);
  }
  for (int i = 0; i < 4; ++i) cycle(moved(undecided, tick++));
  EXPECT_EQ(store->rows, std::vector<std::string>{first + ">TRANSITION"});
}

TEST_F(RunContextTest, AFrozenMarketKeepsItsLabelWithTheRealClassifier) {
  // A market that settles nowhere falls to the transition count, which used
  // to reach its timeout after eight cycles of the same bars and flip the
  // label back and forth.
  Json snap = snapshot(60);
  snap["bars"] = undecided_bars(snap["bars"].back()["time"].get<long long>());
  base::write_text(input(), snap.dump());
  std::set<std::string> labels;
  for (int i = 0; i < 30; ++i) {
    PipelineRunContext ctx = context();
    _load_run_context(ctx, input(), nullptr, stages);
    labels.insert(ctx.agent_context["regime_classification"].value("regime", "") + " " +
                  ctx.agent_context["regime_confidence"].dump());
  }
  EXPECT_EQ(labels, (std::set<std::string>{"TRANSITION 0.35"}));
}

TEST_F(RunContextTest, WrongKindsFromOutsideCountAsMissing) {
  Json snap = snapshot(60);
  snap["market"] = Json{{"spread_points", "wide"}, {"missing_bars", 1e300}, {"bid", 2000}};
  snap["account"] = Json{{"equity", Json::array()}};
  snap["agent"] = "text";
  snap["ai_trade_plan"] = 3;
  PipelineRunContext ctx = load(snap, "ea_feed");
  EXPECT_EQ(ctx.engine_request["market_metrics"]["spread_points"], 0.0);
  EXPECT_EQ(ctx.engine_request["market_metrics"]["missing_bars"], 0);
  EXPECT_EQ(ctx.engine_request["account_metrics"]["equity"], 0.0);
  EXPECT_EQ(ctx.engine_request["ai_trade_plan"], Json::object());
  EXPECT_EQ(ctx.market.doc["market"]["bid"], 2000);
}

TEST_F(RunContextTest, StructureExportRefreshesTheInterpreterContract) {
  RunContextServices services = default_run_context_services();
  services.export_market_structure = [] {
    return Json{{"market_structure", "TIGHT_RANGE"}, {"dominant_direction", "BEARISH"}};
  };
  services.session_adx = [](const indicators::Bars&) { return 40.0; };
  base::write_text(input(), snapshot(60).dump());
  PipelineRunContext ctx = context();
  _load_run_context(ctx, input(), nullptr, stages, services);
  const Json contract = market::load_agent_decision_contract();
  EXPECT_EQ(contract["interpreter"]["dominant_direction"], "BEARISH");
  EXPECT_EQ(ctx.agent_context["regime_params"], market::get_regime_param_bank().get_params_for_adx(40.0));

  // A failing export is one guarded step: loading goes on.
  services.export_market_structure = []() -> Json { throw std::runtime_error("no reading"); };
  PipelineRunContext again = context();
  _load_run_context(again, input(), nullptr, stages, services);
  EXPECT_TRUE(again.agent_context.contains("regime"));
}

TEST_F(RunContextTest, UnsafePlanSignalIdIsDropped) {
  for (const char* id : {"../../etc/x", "sig_ok_1"}) {
    SCOPED_TRACE(id);
    Json snap = snapshot(60);
    snap["ai_trade_plan"] = Json{{"signal_id", id}, {"action", "HOLD"}};
    PipelineRunContext ctx = load(snap);
    const bool safe = std::string(id) == "sig_ok_1";
    EXPECT_EQ(ctx.engine_request["ai_trade_plan"].contains("signal_id"), safe);
    EXPECT_EQ(ctx.market.doc["ai_trade_plan"].contains("signal_id"), safe);
  }
  EXPECT_NE(testing::read_file(app.app_dir() / "logs/gold_trader.daemon.log").find("plan signal id refused"),
            std::string::npos);
}

TEST_F(RunContextTest, FewBarsLeaveNoRegimeKeys) {
  PipelineRunContext ctx = load(snapshot(10));
  EXPECT_FALSE(ctx.agent_context.contains("regime"));
  EXPECT_EQ(ctx.market.doc["bars"].size(), 10u);  // fresh, though short
  EXPECT_TRUE(ctx.agent_context.contains("route"));
}

// The advisor's feed hands its bars over made clean where its reader holds
// them; settled, the record must equal the one its whole copy settles to.
TEST_F(RunContextTest, TheAdvisorFeedSettlesToTheBarsOfItsWholeCopy) {
  const long long now = base::now_epoch_s();
  auto bar = [](long long time, double close, Json extra = Json::object()) {
    Json b = Json{{"time", time}, {"open", close - 0.5}, {"high", close + 1}, {"low", close - 1}, {"close", close}};
    for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
    return b;
  };
  auto walk = [&](int n, long long newest, const Json& extra) {
    Json bars = Json::array();
    for (int i = 0; i < n; ++i) bars.push_back(bar(newest - 300LL * (n - 1 - i), 2000.0 + (i % 7) * 0.9, extra));
    return bars;
  };
  Json shuffled = walk(90, now, Json{{"tick_volume", 12}, {"spread", 25}});
  std::swap(shuffled[10], shuffled[40]);
  shuffled[20]["high"] = 0;  // dropped by the cleaning
  shuffled[30]["time"] = 0;  // placed after the bar before it
  Json clean = Json::array();
  for (const Json& b : walk(70, now, Json::object()))
    clean.push_back(Json{{"time", b["time"]}, {"open", b["open"]}, {"high", b["high"]}, {"low", b["low"]},
                         {"close", b["close"]}, {"tick_volume", 5.0}});
  // More than the cycle keeps, out of order and unusable around the newest
  // 160 (the rows 240 on): the tail is that of the whole list in time order.
  Json around_cut = walk(400, now, Json{{"tick_volume", 9}});
  std::swap(around_cut[230], around_cut[250]);
  std::swap(around_cut[239], around_cut[240]);
  around_cut[241]["low"] = -1;  // dropped by the cleaning
  around_cut[245]["time"] = 0;  // placed after the bar before it
  around_cut[399]["time"] = now - 300LL * 350;  // the newest written first of its time
  const struct {
    const char* name;
    Json bars;
  } cases[] = {
      {"more bars than kept, extra keys", walk(400, now, Json{{"tick_volume", 9}, {"spread", 20}, {"real_volume", 0}})},
      {"more bars than kept, out of order around the cut", around_cut},
      {"exactly the bars kept", walk(160, now, Json::object())},
      {"one bar more than kept", walk(161, now, Json::object())},
      {"out of order, unusable bars", shuffled},
      {"already clean", clean},
      {"too few, fresh", walk(45, now, Json{{"volume", 3}})},
      {"too few, stale", walk(45, now - 7200, Json{{"volume", 3}})},
  };
  fs::create_directories(root / "data/bridge");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::write_text(root / "data/bridge/market_snapshot.json",
                     Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}, {"bid", 2001.0}, {"ask", 2001.3},
                          {"time_msc", now * 1000}, {"bars", c.bars}}
                         .dump());
    std::unique_ptr<LiveSource> live = make_ea_feed_source("XAUUSD", "M5", root.path());
    ASSERT_TRUE(live->connect());
    std::optional<routing::MarketSnapshot> typed = live->market_snapshot(std::numeric_limits<std::size_t>::max());
    std::optional<Json> whole = live->snapshot();
    ASSERT_TRUE(typed && whole);
    routing::_settle_snapshot_bars(typed->doc, "XAUUSD", 50, 160);
    routing::_settle_snapshot_bars(*whole, "XAUUSD", 50, 160);
    EXPECT_EQ(typed->doc.dump(), whole->dump());
    // Handed over as the newest of them only (as the cycle asks, and at the
    // fewest the cycle needs), the bars the cycle keeps are the same.
    routing::_keep_snapshot_bars_tail(*whole, "XAUUSD", 50, 160);
    for (const std::size_t newest : {std::size_t{160}, std::size_t{50}}) {
      SCOPED_TRACE(newest);
      std::optional<routing::MarketSnapshot> tail = live->market_snapshot(newest);
      ASSERT_TRUE(tail);
      EXPECT_LE(tail->doc["bars"].size(), newest);
      routing::_keep_snapshot_bars_tail(tail->doc, "XAUUSD", 50, static_cast<int>(newest));
      Json expected = *whole;
      routing::_keep_snapshot_bars_tail(expected, "XAUUSD", 50, static_cast<int>(newest));
      EXPECT_EQ(tail->doc.dump(), expected.dump());
    }
  }
}

// The advisor feed reads its bars straight into their fields, never as maps:
// for a table of files (numbers of every form, missing keys, texts, wrong
// kinds, repeated keys, invalid UTF-8, instrument views) the record and the
// cycle's clean bars are, byte for byte, those of the whole reading: the
// record with the file's list as parsed, the clean bars that list
// normalised. A file no reading can use gives no snapshot either way.
TEST_F(RunContextTest, TheAdvisorFeedReadsItsBarsAsTheWholeReadingDoes) {
  testing::ClockGuard clock;
  const long long now = base::now_epoch_s();
  // Bar i of n as text, its fields written as `form` gives them.
  auto bar_text = [&](int i, int n, const std::string& form) {
    const long long time = now - 300LL * (n - 1 - i);
    const std::string close = std::to_string(2000 + i % 9) + (i % 3 == 0 ? "" : ".25");
    std::string b = "{\"time\":" + std::to_string(time) + ",\"open\":" + close +
                    ",\"high\":" + std::to_string(2010 + i % 9) + ".5,\"low\":1999.75,\"close\":" + close;
    if (form == "odd numbers")
      b += ",\"tick_volume\":1.5e1,\"spread\":" + std::string(i % 2 ? "35" : "3.5E+1") + ",\"real_volume\":-0.0";
    else if (form == "texts")
      b += ",\"tick_volume\":\"12\",\"spread\":\"  7 \",\"volume\":null";
    else if (form == "repeated keys")
      b += ",\"close\":" + close + "1,\"spread\":1,\"spread\":22.75,\"volume\":4";
    else if (form == "bad utf8")
      b += ",\"spread\":20,\"comment\":\"\xff\xfe\"";
    else if (form == "wrong kinds")
      b += ",\"tick_volume\":[1],\"volume\":7";
    else if (form == "missing keys")
      b = "{\"time\":" + std::to_string(time) + ",\"close\":" + close + (i % 4 ? ",\"high\":2001" : "");
    return b + "}";
  };
  auto bars_text = [&](int n, const std::string& form) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + bar_text(i, n, form);
    return out + (form == "items no map" ? ",7,null,\"bar\",[]]" : "]");
  };
  auto root_file = [&](const std::string& bars, const std::string& more = "") {
    return "{\"symbol\":\"XAUUSD\",\"timeframe\":\"M5\",\"bid\":2004.1,\"ask\":2004.4,\"spread\":30,\"time_msc\":" +
           std::to_string(now * 1000) + ",\"positions\":[{\"ticket\":7,\"profit\":-1.25e0}]" + more +
           ",\"bars\":" + bars + "}";
  };
  const struct {
    const char* name;
    std::string text;
    bool usable;
  } cases[] = {
      {"odd numbers", root_file(bars_text(300, "odd numbers")), true},
      {"integers and fractions", root_file(bars_text(60, "")), true},
      {"numbers as texts", root_file(bars_text(60, "texts")), true},
      {"repeated keys", root_file(bars_text(60, "repeated keys")), true},
      {"invalid UTF-8", root_file(bars_text(60, "bad utf8")), true},
      {"a volume of the wrong kind", root_file(bars_text(60, "wrong kinds")), true},
      {"missing keys", root_file(bars_text(60, "missing keys")), true},
      {"items that are no map", root_file(bars_text(60, "items no map")), true},
      {"a signed integer zero elsewhere", root_file(bars_text(60, ""), ",\"offset\":-0"), true},
      {"an instrument's bars",
       root_file("[]", ",\"instruments\":{\"XAUUSD.\":{\"bid\":2004,\"ask\":2004.5,\"spread\":5,\"time_msc\":" +
                           std::to_string(now * 1000) + ",\"bars\":" + bars_text(20, "odd numbers") + "}}"),
       true},
      {"a repeated instrument", root_file(bars_text(45, ""),
                                          ",\"instruments\":{\"XAUUSD\":{\"bid\":1,\"ask\":2,\"bars\":" +
                                              bars_text(20, "") + "},\"XAUUSD\":{\"bid\":3}}"),
       true},
      {"a repeated list", root_file(bars_text(50, ""), ",\"bars\":" + bars_text(45, "texts")), true},
      {"the root's and the instrument's bars",
       root_file(bars_text(300, ""), ",\"instruments\":{\"XAGUSD\":{\"bid\":25,\"ask\":25.1,\"bars\":" +
                                         bars_text(30, "texts") + "},\"XAUUSD\":{\"bid\":2004,\"ask\":2004.5,\"bars\":" +
                                         bars_text(300, "odd numbers") + "}}"),
       true},
      {"another instrument's bars only",
       root_file(bars_text(45, "odd numbers"),
                 ",\"instruments\":{\"XAGUSD\":{\"bid\":25,\"ask\":25.1,\"bars\":" + bars_text(30, "") + "}}"),
       true},
      {"an unreadable close", root_file(bars_text(60, "").insert(1, "{\"close\":\"n/a\"},")), false},
      {"a close of the wrong kind", root_file(bars_text(60, "").insert(1, "{\"close\":{\"v\":1}},")), false},
      {"too few bars", root_file(bars_text(39, "")), false},
      {"bars that are no list", root_file("{\"close\":1}"), false},
  };
  fs::create_directories(root / "data/bridge");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::write_text(root / "data/bridge/market_snapshot.json", c.text);
    std::unique_ptr<LiveSource> live = make_ea_feed_source("XAUUSD", "M5", root.path());
    ASSERT_TRUE(live->connect());
    std::optional<routing::MarketSnapshot> typed = live->market_snapshot(std::numeric_limits<std::size_t>::max());
    std::optional<Json> whole = live->snapshot();
    ASSERT_EQ(typed.has_value(), c.usable);
    ASSERT_EQ(whole.has_value(), c.usable);
    if (!c.usable) continue;
    // The list the record carries is the file's as the whole reading has it.
    const Json file = *base::parse_lenient_json(c.text, {base::BadUtf8::replace, false});
    // The view's list: the root's, or that of the instrument it names.
    const std::string origin = (*whole)["market"]["quote_origin"];
    const Json& raw = origin == "root" ? file["bars"]
                                       : file["instruments"][origin.substr(std::string("instrument:").size())]["bars"];
    EXPECT_EQ((*whole)["bars"].dump(), raw.dump());
    // The cycle's record: the same, its bars that list made clean.
    Json expected = *whole;
    expected["bars"] = routing::_normalize_pipeline_bars(raw);
    EXPECT_EQ(typed->doc.dump(), expected.dump());
  }
}

// The advisor rewrites its file between two cycles: the next cycle's bars
// are the new file's, whether it was rewritten in place with the same size
// and time (its identity the same, not yet settled) or replaced; while the
// file stays as it is, a cycle gets what a fresh reading of it gives.
TEST_F(RunContextTest, TheAdvisorFeedReadsARewrittenFileAgain) {
  const long long now = base::now_epoch_s();
  const fs::path path = root / "data/bridge/market_snapshot.json";
  fs::create_directories(path.parent_path());
  // 60 bars whose closes start at `first` (one digit, so every file has the
  // same size).
  auto file_text = [&](int first) {
    Json bars = Json::array();
    for (int i = 0; i < 60; ++i) {
      const double close = 2000.0 + (first + i) % 10;
      bars.push_back(Json{{"time", now - 300LL * (59 - i)}, {"open", close}, {"high", close + 1},
                          {"low", close - 1}, {"close", close}, {"spread", 20 + first}});
    }
    return Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}, {"bid", 2001.0}, {"ask", 2001.3},
                {"time_msc", now * 1000}, {"bars", bars}}
        .dump();
  };
  auto clean_bars_of = [](const std::string& text) {
    return routing::_normalize_pipeline_bars((*base::parse_lenient_json(text))["bars"]).dump();
  };
  std::unique_ptr<LiveSource> live = make_ea_feed_source("XAUUSD", "M5", root.path());
  const auto real_now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());

  ASSERT_TRUE(base::atomic_write_text(path, file_text(1)));
  ASSERT_TRUE(base::set_file_mtime(path, real_now));
  ASSERT_TRUE(live->connect());
  const routing::MarketSnapshot first = _load_snapshot("ea_feed", input(), live.get());
  EXPECT_EQ(first.doc["bars"].dump(), clean_bars_of(file_text(1)));

  // Rewritten in place: the same size and modification time.
  ASSERT_EQ(file_text(2).size(), file_text(1).size());
  base::write_text(path, file_text(2));
  ASSERT_TRUE(base::set_file_mtime(path, real_now));
  const routing::MarketSnapshot second = _load_snapshot("ea_feed", input(), live.get());
  EXPECT_EQ(second.doc["bars"].dump(), clean_bars_of(file_text(2)));
  EXPECT_NE(second.doc["bars"].dump(), first.doc["bars"].dump());
  EXPECT_EQ(second.doc["market"]["spread_p90_30m"], 22.0);

  // Replaced, and settled.
  ASSERT_TRUE(base::atomic_write_text(path, file_text(3)));
  ASSERT_TRUE(base::set_file_mtime(path, real_now - std::chrono::seconds(5)));
  const routing::MarketSnapshot third = _load_snapshot("ea_feed", input(), live.get());
  EXPECT_EQ(third.doc["bars"].dump(), clean_bars_of(file_text(3)));
  EXPECT_EQ(third.doc["market"]["spread_p90_30m"], 23.0);

  // Unchanged: what a fresh source reads; the first cycle's bars as they were.
  const routing::MarketSnapshot again = _load_snapshot("ea_feed", input(), live.get());
  std::unique_ptr<LiveSource> fresh = make_ea_feed_source("XAUUSD", "M5", root.path());
  ASSERT_TRUE(fresh->connect());
  EXPECT_EQ(again.doc["bars"].dump(), _load_snapshot("ea_feed", input(), fresh.get()).doc["bars"].dump());
  EXPECT_EQ(again.doc["bars"].dump(), clean_bars_of(file_text(3)));
  EXPECT_EQ(first.doc["bars"].dump(), clean_bars_of(file_text(1)));
}

// The exit pass's bar feed and the cycle's advisor feed read one status file
// on the same thread; a long file's bytes are parsed once for both. A file
// changed between the two reads (rewritten in place with the same size and
// time, replaced, removed) is read again by the second: each reading is the
// file's as it is then, and equals a fresh process's.
TEST_F(RunContextTest, TheBarFeedAndTheAdvisorFeedEachReadAChangedFileAgain) {
  // Both read the status file in the data folder.
  testing::forget_daemon_process_memory();
  const long long now = base::now_epoch_s();
  const fs::path path = core::get_data_dir() / "bridge/terminal_status.json";
  fs::create_directories(path.parent_path());
  // 300 bars (a long file) whose closes start at `first` (one digit, so
  // every file has the same size).
  auto file_text = [&](int first) {
    Json bars = Json::array();
    for (int i = 0; i < 300; ++i) {
      const double close = 2000.0 + (first + i) % 10;
      bars.push_back(Json{{"time", now - 300LL * (299 - i)}, {"open", close}, {"high", close + 1},
                          {"low", close - 1}, {"close", close}, {"tick_volume", 10}, {"spread", 20 + first}});
    }
    return Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}, {"bid", 2001.0}, {"ask", 2001.3},
                {"time_msc", now * 1000}, {"bars", bars}}
        .dump();
  };
  ASSERT_GE(file_text(1).size(), 16u * 1024u);
  auto clean_bars_of = [](const std::string& text) {
    return routing::_normalize_pipeline_bars((*base::parse_lenient_json(text))["bars"]).dump();
  };
  auto last_close_of = [](int first) { return 2000.0 + (first + 299) % 10; };
  auto feed_last_close = [] {
    const Json bars = bridge::read_bars_from_snapshot_cache(200, "M5", "XAUUSD");
    return bars.empty() ? -1.0 : bars.back()["close"].get<double>();
  };
  const fs::path project = core::get_data_dir().parent_path();
  std::unique_ptr<LiveSource> live = make_ea_feed_source("XAUUSD", "M5", project);
  const auto real_now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());

  ASSERT_TRUE(base::atomic_write_text(path, file_text(1)));
  ASSERT_TRUE(base::set_file_mtime(path, real_now));
  ASSERT_TRUE(live->connect());
  EXPECT_EQ(feed_last_close(), last_close_of(1));
  EXPECT_EQ(_load_snapshot("ea_feed", input(), live.get()).doc["bars"].dump(), clean_bars_of(file_text(1)));

  // Rewritten in place after the bar feed's read: the same size and time.
  EXPECT_EQ(feed_last_close(), last_close_of(1));
  ASSERT_EQ(file_text(2).size(), file_text(1).size());
  base::write_text(path, file_text(2));
  ASSERT_TRUE(base::set_file_mtime(path, real_now));
  const routing::MarketSnapshot second = _load_snapshot("ea_feed", input(), live.get());
  EXPECT_EQ(second.doc["bars"].dump(), clean_bars_of(file_text(2)));
  EXPECT_EQ(second.doc["market"]["spread_p90_30m"], 22.0);
  EXPECT_EQ(feed_last_close(), last_close_of(2));

  // Replaced after the bar feed's read, and settled.
  ASSERT_TRUE(base::atomic_write_text(path, file_text(3)));
  ASSERT_TRUE(base::set_file_mtime(path, real_now - std::chrono::seconds(5)));
  EXPECT_EQ(feed_last_close(), last_close_of(3));
  ASSERT_TRUE(base::atomic_write_text(path, file_text(4)));
  ASSERT_TRUE(base::set_file_mtime(path, real_now - std::chrono::seconds(5)));
  const routing::MarketSnapshot fourth = _load_snapshot("ea_feed", input(), live.get());
  EXPECT_EQ(fourth.doc["bars"].dump(), clean_bars_of(file_text(4)));
  EXPECT_EQ(fourth.doc["market"]["spread_p90_30m"], 24.0);

  // Unchanged: what a fresh process reads.
  EXPECT_EQ(feed_last_close(), last_close_of(4));
  const std::string kept = _load_snapshot("ea_feed", input(), live.get()).doc["bars"].dump();
  testing::forget_daemon_process_memory();
  std::unique_ptr<LiveSource> fresh = make_ea_feed_source("XAUUSD", "M5", project);
  ASSERT_TRUE(fresh->connect());
  EXPECT_EQ(kept, _load_snapshot("ea_feed", input(), fresh.get()).doc["bars"].dump());
  EXPECT_EQ(feed_last_close(), last_close_of(4));

  // Removed after the bar feed's read: neither reader has bars.
  fs::remove(path);
  EXPECT_ANY_THROW(_load_snapshot("ea_feed", input(), live.get()));
  EXPECT_EQ(feed_last_close(), -1.0);
}

TEST_F(RunContextTest, LiveSourceWithoutClientIsNotConnected) {
  PipelineRunContext ctx = context("ea_feed");
  try {
    _load_run_context(ctx, input(), nullptr, stages);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LIVE_SOURCE_NOT_CONNECTED");
  }
}

TEST_F(RunContextTest, GuardMirrorKeepsOtherKeysAndNewerClosures) {
  // Without the mirror file nothing is written.
  load(snapshot(60));
  EXPECT_FALSE(fs::exists(mirror()));

  const double now = base::now_epoch();
  testing::write_file(mirror(), Json{{"operator_note", "keep"},
                                     {"recent_closures", Json::array({Json{{"ts", now - 5}, {"pnl", -3},
                                                                           {"side", "BUY"}, {"strategy_id", "a"}}})},
                                     {"consecutive_losses", 1}}
                                    .dump());
  testing::write_file(core::runtime_open_guard_path(root.path()),
                      Json{{"recent_closures", Json::array({Json{{"ts", now - 500}, {"pnl", 4}, {"side", "BUY"},
                                                                 {"strategy_id", "a"}}})}}
                          .dump());
  load(snapshot(60, Json::array({Json{{"ticket", 7}, {"side", "SELL"}}})));
  Json state = testing::read_json_file(mirror());
  EXPECT_EQ(state["operator_note"], "keep");
  EXPECT_EQ(state["position_open"], true);
  EXPECT_EQ(state["position_ticket"], 7);
  EXPECT_EQ(state["position_side"], "SELL");
  EXPECT_EQ(state["trailing_telemetry"], Json::object());
  // The trader state's newer close merged into the guard, so both agree.
  ASSERT_EQ(state["recent_closures"].size(), 2u);
  EXPECT_EQ(state["recent_closures"][1]["pnl"], -3);
  EXPECT_EQ(state["consecutive_losses"], 1);

  // The trader state books the entry of that position: the guard, which
  // keeps no entry price, leaves it; a new position starts again from 0.0.
  state["position_entry"] = 2401.5;
  testing::write_file(mirror(), state.dump());
  load(snapshot(60, Json::array({Json{{"ticket", 7}, {"side", "SELL"}}})));
  EXPECT_EQ(testing::read_json_file(mirror())["position_entry"], 2401.5);
  load(snapshot(60, Json::array({Json{{"ticket", 9}, {"side", "BUY"}}})));
  EXPECT_EQ(testing::read_json_file(mirror())["position_entry"], 0.0);
}

// The trader state and the cycle's guard both write the mirror; each keeps
// the other's keys.
TEST_F(RunContextTest, GuardMirrorAndTraderStateKeepEachOthersKeys) {
  const fs::path shared = app.app_dir();
  ASSERT_EQ(core::agent_state_path(), shared / "data/bridge/state/agent_state.json");
  Json trader{{"position_open", false},
              {"position_side", nullptr},
              {"total_pnl", 12.5},
              {"agent_direction", {{"direction", "LONG"}}}};
  positions::save_state(trader);

  PipelineRunContext ctx = context();
  ctx.project_root = shared;
  base::write_text(input(), snapshot(60, Json::array({Json{{"ticket", 7}, {"side", "SELL"}}})).dump());
  _load_run_context(ctx, input(), nullptr, stages);
  Json state = testing::read_json_file(core::agent_state_path());
  EXPECT_EQ(state["total_pnl"], 12.5);
  EXPECT_EQ(state["agent_direction"], (Json{{"direction", "LONG"}}));
  EXPECT_EQ(state["soft_limits"], Json::object());
  EXPECT_EQ(state["position_open"], true);
  EXPECT_EQ(state["position_ticket"], 7);
  ASSERT_TRUE(state.contains("incident_controls"));
  ASSERT_TRUE(state.contains("_strategy_close_times"));
  const Json guard_keys{{"incident_controls", state["incident_controls"]},
                        {"_strategy_close_times", state["_strategy_close_times"]},
                        {"last_closed_strategy", state["last_closed_strategy"]}};

  // The trader state saves again without the guard's own keys: they stay.
  trader["total_pnl"] = 20.0;
  positions::save_state(trader);
  state = testing::read_json_file(core::agent_state_path());
  EXPECT_EQ(state["total_pnl"], 20.0);
  for (const auto& [key, value] : guard_keys.items()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(state[key], value);
  }
}

// A flat guard writes no side (null, as the trader state spells it), and a
// cycle that changes nothing leaves the mirror file alone.
TEST_F(RunContextTest, GuardMirrorSpellsAFlatSideNullAndKeepsAnUnchangedFile) {
  testing::write_file(mirror(), Json{{"operator_note", "keep"}, {"position_side", ""}}.dump());
  load(snapshot(60));
  ASSERT_EQ(testing::read_json_file(core::runtime_open_guard_path(root.path()))["position_side"], "");
  Json state = testing::read_json_file(mirror());
  EXPECT_EQ(state["position_open"], false);
  EXPECT_TRUE(state["position_side"].is_null());
  EXPECT_EQ(state["operator_note"], "keep");

  const auto past = fs::last_write_time(mirror()) - std::chrono::hours(24);
  fs::last_write_time(mirror(), past);
  const std::string text = testing::read_file(mirror());
  clock.clock().advance(60);
  load(snapshot(60));
  EXPECT_EQ(fs::last_write_time(mirror()), past);
  EXPECT_EQ(testing::read_file(mirror()), text);

  // The position opens: the mirror follows.
  load(snapshot(60, Json::array({Json{{"ticket", 8}, {"side", "BUY"}}})));
  EXPECT_NE(fs::last_write_time(mirror()), past);
  EXPECT_EQ(testing::read_json_file(mirror())["position_side"], "BUY");
}

// A mirror another writer changed after the cycle left it as the guard has
// it gets the guard's keys again on the next cycle; its own keys stay.
TEST_F(RunContextTest, GuardMirrorSeesAMirrorAnotherWriterChanged) {
  testing::write_file(mirror(), Json{{"operator_note", "keep"}}.dump());
  load(snapshot(60));
  Json state = testing::read_json_file(mirror());
  ASSERT_EQ(state["position_open"], false);
  load(snapshot(60));  // nothing new: the file stays as it is
  EXPECT_EQ(testing::read_json_file(mirror()), state);

  state["position_open"] = true;
  state["position_ticket"] = 99;
  state["written_by"] = "another writer";
  testing::write_file(mirror(), state.dump());
  load(snapshot(60));
  const Json after = testing::read_json_file(mirror());
  EXPECT_EQ(after["position_open"], false);
  EXPECT_EQ(after["position_ticket"], 0);
  EXPECT_EQ(after["written_by"], "another writer");
  EXPECT_EQ(after["operator_note"], "keep");
}

// Over a tick the trader state, the cycle's guard and the end-of-cycle
// terminal mirror each write the mirror. They agree (the account balance the
// trader state took from the terminal, not the feed's equity; a close time
// of 0 as the trader state spells it), so a tick that changes nothing leaves
// the file alone.
TEST_F(RunContextTest, ATickThatChangesNothingLeavesTheMirrorAlone) {
  Json trader = positions::trader_state_defaults();
  trader["balance"] = 1010.0;
  trader["equity"] = 1000.0;
  trader_tick(trader);
  const fs::path file = core::agent_state_path();
  Json state = testing::read_json_file(file);
  EXPECT_EQ(state["balance"], 1010.0);
  EXPECT_EQ(state["equity"], 1000.0);
  EXPECT_EQ(testing::read_file(file).find("\"last_close_time\": 0,"), std::string::npos);
  expect_a_quiet_tick(trader);
}

// After a close the trader state holds the strategy's close time and side;
// the exit pass writes only the time into the guard. The cycle's guard
// leaves the side in the mirror, and a tick that changes nothing leaves the
// file alone.
TEST_F(RunContextTest, AStrategysCloseSideTheGuardDoesNotHoldStaysInTheMirror) {
  const double closed_at = base::now_epoch() - 30;
  Json trader = positions::trader_state_defaults();
  trader["balance"] = 1000.0;
  trader["equity"] = 1000.0;
  trader["_strategy_close_times"] = Json{{"ema_macd", closed_at}};
  trader["_strategy_close_sides"] = Json{{"ema_macd", "BUY"}};
  trader["last_closed_strategy"] = "ema_macd";
  testing::write_file(core::runtime_open_guard_path(app.app_dir()),
                      Json{{"_strategy_close_times", {{"ema_macd", closed_at}}}, {"last_closed_strategy", "ema_macd"}}
                          .dump());
  trader_tick(trader);
  const fs::path file = core::agent_state_path();
  EXPECT_EQ(testing::read_json_file(file)["_strategy_close_sides"], (Json{{"ema_macd", "BUY"}}));
  expect_a_quiet_tick(trader);
  EXPECT_EQ(testing::read_json_file(file)["_strategy_close_sides"], (Json{{"ema_macd", "BUY"}}));
}

TEST_F(RunContextTest, TerminalMirrorWritesTerminalKeys) {
  testing::write_file(mirror(), Json{{"operator_note", "keep"}, {"agent_direction", {{"direction", nullptr}}}}.dump());
  PipelineRunContext ctx = load(snapshot(60), "ea_feed");
  _sync_agent_state_from_mt5(ctx);
  Json state = testing::read_json_file(mirror());
  EXPECT_EQ(state["operator_note"], "keep");
  EXPECT_EQ(state["balance"], 1000.0);
  EXPECT_EQ(state["equity"], 1000.0);
  EXPECT_TRUE(state["position_side"].is_null());
  EXPECT_EQ(state["position_ticket"], 0);
  EXPECT_EQ(state["position_vol"], 0.0);
  EXPECT_FALSE(state.contains("agent_direction"));

  Json snap = snapshot(60, Json::array({Json{{"ticket", 42}, {"side", "sell"}, {"entry", 2001.5}, {"volume", 0.02}}}));
  snap["account"] = Json{{"equity", 990}, {"balance", 1000}};
  ctx = load(snap, "ea_feed");
  _sync_agent_state_from_mt5(ctx);
  state = testing::read_json_file(mirror());
  EXPECT_EQ(state["position_side"], "SELL");
  EXPECT_EQ(state["position_price"], 2001.5);
  EXPECT_EQ(state["position_vol"], 0.02);
  EXPECT_EQ(state["equity"], 990.0);

  // The file source mirrors nothing.
  PipelineRunContext file_ctx = context();
  file_ctx.market.doc = snapshot(1);
  fs::remove(mirror());
  _sync_agent_state_from_mt5(file_ctx);
  EXPECT_FALSE(fs::exists(mirror()));
}

// The plug-ins are asked only with the flag on; their signals then join the
// instance signals before the decision policy and the aggregation.
TEST_F(RunContextTest, PluginSignalsJoinOnlyWithTheFlagOn) {
  RunContextServices services = default_run_context_services();
  int asked = 0;
  services.build_plugin_signals = [&asked](const routing::MarketSnapshot& snapshot, const fs::path&,
                                           const routing::SchedulerSnapshot&) {
    ++asked;
    EXPECT_TRUE(snapshot.doc.contains("bars"));
    return routing::SignalBook::of(Json::array({Json{{"signal_id", "plugin_pl_x_1"}, {"action", "OPEN"},
                                                     {"side", "SELL"}, {"strategy_id", "pl_x"},
                                                     {"trace", {{"confidence", 0.7}}}}}));
  };
  Json policed = Json::array();
  const auto real_policy = services.apply_agent_decision_policy;
  services.apply_agent_decision_policy = [&policed, real_policy](routing::SignalBook& signals, const Json& agent) {
    policed = signals.doc;
    real_policy(signals, agent);
  };
  base::write_text(input(), snapshot(60).dump());
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "flag on" : "flag off");
    testing::write_file(app.app_dir() / "config/strategy_rules_v3.json",
                        Json{{"feature_flags", {{"plugin_signals", on}}}}.dump());
    PipelineRunContext ctx = context();
    _load_run_context(ctx, input(), nullptr, stages, services);
    EXPECT_EQ(asked, on ? 1 : 0);
    const bool joined = !policed.empty() && policed.back().value("signal_id", "") == "plugin_pl_x_1";
    EXPECT_EQ(joined, on) << policed.dump();
  }
}

TEST_F(RunContextTest, SuppressedStrategyIntents) {
  const Json signals = Json::array(
      {Json{{"strategy_id", "rsi_extreme"},
            {"reason", "x system_route_blocked"},
            {"indicators", {{"intended_side", "sell"}, {"intended_confidence", 0.7}}}},
       Json{{"_sig_strategy_id", "My_Custom"}, {"indicators", {{"suppressed", true}, {"intended_confidence", "n/a"}}}},
       Json{{"strategy_id", "ema_macd"}, {"reason", "fine"}}, 5});
  const Json out = _collect_suppressed_strategy_intents(signals);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Json{{"strategy_family", "mean_reversion"},
                          {"strategy_id", "rsi_extreme"},
                          {"intended_side", "SELL"},
                          {"confidence", 0.7}}));
  EXPECT_EQ(out[1]["strategy_family"], "my_custom");
  EXPECT_EQ(out[1]["confidence"], 0.0);
  EXPECT_EQ(latest_suppressed_strategy_intents(), out);
}

TEST_F(RunContextTest, CalibrationRetriedUntilItSucceedsOnce) {
  int calls = 0;
  RunContextServices services = default_run_context_services();
  services.calibrate_symbol_params = [&](const std::string& symbol) -> Json {
    EXPECT_EQ(symbol, "XAUUSD");
    if (++calls < 3) throw std::runtime_error("terminal busy");
    return Json::object();
  };
  PipelineRunContext ctx = context();
  ctx.symbol = " xauusd ";
  for (int i = 0; i < 5; ++i) _apply_symbol_calibration(ctx, services);
  EXPECT_EQ(calls, 3);
  ctx.symbol = "";
  reset_run_context_memory();
  _apply_symbol_calibration(ctx, services);
  EXPECT_EQ(calls, 3);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
