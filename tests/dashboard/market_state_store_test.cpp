// The strategy market state store: load, reconciliation with what runs, the
// scheduler it writes into effective params, the three-file save, the legacy
// mirror path and the transaction shared with the pipeline; and the custom
// workspace that writes the same unified state.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "dashboard/status/strategy_status.hpp"
#include "dashboard/strategies/custom_workspace.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/strategy_templates.hpp"
#include "routing/scheduler_snapshot.hpp"
#include "strategy/unified_state.hpp"
#include "support/test_support.hpp"
#include "status_folders.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::read_json_file;
using testing::write_file;

Json instance(const std::string& iid, const std::string& sid, const std::string& status = "running",
              Json allocation = 0.5) {
  return Json{{"instance_id", iid}, {"strategy_id", sid}, {"status", status}, {"allocation", allocation}};
}

class MarketStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eight hours from UTC, so a local stamp ends in +08:00 and cannot be mistaken for the unified
    // state's +00:00.
    env.set("TZ", "Asia/Shanghai");
    tzset();
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir().parent_path() / "install");
    // The status code reaches the store through this hook, which is process-wide like the rename
    // hook and the unified state cache. TearDown puts them back so that the next test does not
    // inherit them.
    set_strategy_market_state_reader(strategy_market_state_view);
    strategy::invalidate_cache();
  }
  void TearDown() override {
    // A test that stops early at an ASSERT leaves its hook installed, and that hook may refer to
    // locals that are gone. Clearing it comes first, before anything else could write a file.
    base::set_atomic_rename_hook(nullptr);
    set_strategy_market_state_reader(nullptr);
    strategy::invalidate_cache();
    test_status::release_status_folders();
    env.unset("TZ");
    tzset();
  }
  fs::path config(const std::string& name) const { return folders.config_dir / name; }
  fs::path logs(const std::string& name) const { return folders.logs_dir / name; }
  void write_json(const fs::path& p, const Json& j) const { write_file(p, j.dump(2)); }
  void write_unified(Json state) const {
    state["schema_version"] = 1;
    write_json(config("unified_strategy_state.json"), state);
    // The file was written behind the store's back, so a cached copy from before would hide it
    // from the next load.
    strategy::invalidate_cache();
  }
  Json unified() const { return read_json_file(config("unified_strategy_state.json")); }
  std::vector<Json> messages() const { return base::read_ndjson(logs("system_messages.ndjson")); }

  testing::AppDirFixture app;
  testing::EnvGuard env;
  RuntimeFolders folders;
};

// ---- load ----

TEST_F(MarketStateStoreTest, LoadNormalisesWhatTheUnifiedStateHolds) {
  // The instances carry a status, number or type the store does not accept as is, and no version;
  // the 1.0.3 expected below comes from the strategy's current_version.
  write_unified({{"strategies", {{"ema_macd", {{"lifecycle_stage", "paper"}, {"current_version", "1.0.3"}}}}},
                 {"instances",
                  {{"a", instance("a", "ema_macd", "stopped", "abc")},
                   {"b", instance("b", "ema_macd", "PAUSED", -0.2)},
                   {"c", instance("c", "ema_macd", "running", 1.7)}}},
                 {"decision_policy", {{"macro", {{"aligned_scale", 9}}}}}});
  const Json state = _load_strategy_market_state();
  EXPECT_EQ(state["strategies"].size(), 1u);  // routes find no row for the other eight
  const Json catalog = _strategy_catalog_from_state(state);
  ASSERT_EQ(catalog.size(), 9u);
  EXPECT_EQ(catalog.begin().key(), "ema_macd");
  EXPECT_EQ(catalog["key_level"], "关键位反转");
  const Json& inst = state["runtime_instances"];
  ASSERT_EQ(inst.size(), 3u);
  // Status "stopped" comes back as running and "PAUSED" in lower case. Allocations are held to 0
  // through 1: the text "abc" and -0.2 give 0, and 1.7 gives 1.
  struct Want {
    const char* status;
    double allocation;
  } wants[] = {{"running", 0.0}, {"paused", 0.0}, {"running", 1.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inst[i]["status"], wants[i].status);
    EXPECT_EQ(inst[i]["allocation"], wants[i].allocation);
    EXPECT_EQ(inst[i]["strategy_version"], "1.0.3");
    EXPECT_EQ(inst[i]["role"], "live_support");
  }
  EXPECT_EQ(state["decision_policy"]["macro"]["aligned_scale"], 2.0);
}

TEST_F(MarketStateStoreTest, InstancesAreNormalisedToTheirFields) {
  const Json templates = {{"wyckoff", {{"timeframe", "M5"}}}};
  // A blank id is replaced by a generated one that starts with inst_ and the trimmed strategy id.
  // The strategy_version is taken from the key version, a param_overrides that is not an object
  // becomes an empty one, and the unknown key is dropped.
  const Json out = _normalize_runtime_instance(
      {{"instance_id", " "}, {"strategy_id", " wyckoff "}, {"version", "2.0.0"}, {"param_overrides", "x"}, {"extra", 1}},
      templates, "rev7");
  EXPECT_EQ(out["instance_id"].get<std::string>().rfind("inst_wyckoff_", 0), 0u);
  EXPECT_EQ(out["strategy_name"], "wyckoff");
  EXPECT_EQ(out["strategy_version"], "2.0.0");
  EXPECT_EQ(out["config_revision"], "rev7");
  EXPECT_EQ(out["param_overrides"], Json::object());
  EXPECT_EQ(out["template_snapshot"], templates["wyckoff"]);
  EXPECT_FALSE(out.contains("extra"));
  EXPECT_EQ(out.size(), 13u);
  EXPECT_EQ(_clamp_allocation(0.123456), 0.1235);
}

TEST_F(MarketStateStoreTest, VersionsAndInferredStrategies) {
  // The last part counts as a number, so 9 is followed by 10 and not by a new minor version. Text
  // that is not three plain numbers starts over at 1.0.1, and spaces and leading zeros disappear:
  // 01.002.3 gives 1.2.4.
  struct {
    const char* given;
    const char* want;
  } versions[] = {{"2.3.9", "2.3.10"}, {"1.0", "1.0.1"}, {"v1.2.3", "1.0.1"}, {"", "1.0.1"}, {" 01.002.3 ", "1.2.4"}};
  for (const auto& v : versions) EXPECT_EQ(_next_patch_version(v.given), v.want) << v.given;

  Json catalog = _strategy_catalog_from_state(Json::object());
  // Strategy ids contain underscores themselves, so the id cannot be found by splitting. It is
  // recognised against the catalog, with or without a trailing suffix; that is why custom_x yields
  // nothing until it is added.
  struct {
    const char* id;
    const char* want;
  } ids[] = {{"legacy:boll_band", "boll_band"}, {"inst_rsi_extreme_17", "rsi_extreme"},
             {"inst_rsi_extreme", "rsi_extreme"}, {"inst_custom_x_1", ""}, {"", ""}};
  for (const auto& c : ids) EXPECT_EQ(_infer_strategy_id_from_instance_id(c.id, catalog), c.want) << c.id;
  catalog["custom_x"] = "X";
  EXPECT_EQ(_infer_strategy_id_from_instance_id("inst_custom_x_1", catalog), "custom_x");
}

// ---- scheduler ----

TEST_F(MarketStateStoreTest, SchedulerWeighsRunningInstancesAndNamesTheStrategyType) {
  // Keys the scheduler does not own have to survive the rewrite, and config_revision is read from
  // here and repeated in the schedule.
  write_json(logs("effective_params.json"), {{"keep_me", 1}, {"config_revision", "r42"}});
  // Three zero allocations share equally, 1/3 rounded to 0.3333, and the tie goes to a1 although
  // c3 is listed first. A running composite sets strategy_type even with weight 0.1, yet the
  // selected instance stays e with 0.9. A paused instance does not count, which leaves no weights
  // and empty names.
  struct Case {
    const char* name;
    Json instances;
    Json weights;
    const char* selected;
    const char* strategy_type;
    const char* reason;
  } cases[] = {
      {"equal at zero",
       Json::array({instance("c3", "wyckoff", "running", 0), instance("a1", "boll_band", "running", 0),
                    instance("b2", "key_level", "running", 0)}),
       {{"c3", 0.3333}, {"a1", 0.3333}, {"b2", 0.3333}}, "a1", "boll_band",
       "allocation_weighted_multi_instance:a1=0.33,b2=0.33,c3=0.33"},
      {"by allocation",
       Json::array({instance("inst_wy", "wyckoff", "running", 0.3), instance("inst_rsi", "rsi_extreme", "running", 0.7)}),
       {{"inst_wy", 0.3}, {"inst_rsi", 0.7}}, "inst_rsi", "rsi_extreme",
       "allocation_weighted_multi_instance:inst_rsi=0.70,inst_wy=0.30"},
      {"composite wins",
       Json::array({instance("e", "ema_macd", "running", 0.9), instance("c", "composite", "running", 0.1)}),
       {{"e", 0.9}, {"c", 0.1}}, "e", "composite", nullptr},
      {"nothing runs", Json::array({instance("p", "ema_macd", "paused")}), Json::object(), "", "",
       "no_running_instances"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json sched = _sync_runtime_scheduler_to_effective({{"runtime_instances", c.instances}});
    EXPECT_EQ(sched["instance_weights"], c.weights);
    EXPECT_EQ(sched["selected_instance_id"], c.selected);
    if (c.reason) EXPECT_EQ(sched["reason"], c.reason);
    EXPECT_EQ(sched["config_revision"], "r42");
    const Json eff = read_json_file(logs("effective_params.json"));
    EXPECT_EQ(eff["strategy_type"], c.strategy_type);
    EXPECT_EQ(eff["keep_me"], 1);
    EXPECT_EQ(eff["runtime_scheduler"], sched);
    // 19 characters are date and time alone; updated_at has the same length and then its offset,
    // which is why its check cuts at 19.
    EXPECT_EQ(eff["strategy_switched_at"].get<std::string>().size(), 19u);  // local, no offset
    EXPECT_EQ(sched["updated_at"].get<std::string>().substr(19), "+08:00");
  }
  const Json idle = read_json_file(logs("effective_params.json"))["runtime_scheduler"];
  EXPECT_EQ(idle["mode"], "idle");
  EXPECT_EQ(idle["session_scheduler"]["user_allowed_sessions"], Json({"LONDON", "NEW_YORK", "OVERLAP"}));
}

// ---- reconciliation ----

TEST_F(MarketStateStoreTest, ReconciliationFollowsActiveInstances) {
  // The first entry has no enabled field and counts as active; the second is switched off and must
  // not bring wyckoff into the state.
  write_json(config("active_instances.json"),
             {{"instances",
               {{{"id", "inst_ema_macd_main"}, {"strategy_id", "ema_macd"}, {"allocation", 0.6}},
                {{"id", "inst_wyckoff_off"}, {"strategy_id", "wyckoff"}, {"enabled", false}}}}});
  // Two rows have ids that begin with inst_ema_macd_ and one has an id of its own. The first two
  // give way to the active instance and the third is left in place, hence two rows in the end.
  Json state = {{"strategies",
                 {{"ema_macd", {{"lifecycle_stage", "marketplace"}, {"enabled", false}, {"display_name", "Trend"}}},
                  {"wyckoff", {{"lifecycle_stage", "marketplace"}}},
                  {"grid_osc", {{"lifecycle_stage", "full"}}}}},
                {"runtime_instances",
                 Json::array({instance("inst_ema_macd_1", "ema_macd", "paused"),
                              instance("inst_ema_macd_2", "ema_macd", "running"),
                              instance("manual_ema", "ema_macd", "running")})}};
  EXPECT_TRUE(_reconcile_strategy_market_runtime_state(state));
  const Json& inst = state["runtime_instances"];
  ASSERT_EQ(inst.size(), 2u);
  EXPECT_EQ(inst[0]["instance_id"], "inst_ema_macd_main");
  EXPECT_EQ(inst[0]["status"], "running");
  EXPECT_EQ(inst[0]["allocation"], 0.6);
  EXPECT_EQ(inst[0]["strategy_name"], "Trend");
  EXPECT_EQ(inst[1]["instance_id"], "manual_ema");
  // An active instance lifts its strategy from marketplace to paper and switches it on; grid_osc,
  // which has no instance, keeps its stage.
  EXPECT_EQ(state["strategies"]["ema_macd"]["lifecycle_stage"], "paper");
  EXPECT_EQ(state["strategies"]["ema_macd"]["enabled"], true);
  EXPECT_EQ(state["strategies"]["wyckoff"]["lifecycle_stage"], "marketplace");  // its entry is disabled
  EXPECT_EQ(state["strategies"]["grid_osc"]["lifecycle_stage"], "full");

  // Run again: only the stamps would move.
  EXPECT_FALSE(_reconcile_strategy_market_runtime_state(state));
}

TEST_F(MarketStateStoreTest, ReconciliationMovesRowsWithInstancesToPaper) {
  // No active instances file exists here, so the runtime instances alone decide. The move is from
  // marketplace to paper; key_level also has an instance, but its canary stage is not pulled back.
  Json state = {{"strategies",
                 {{"wyckoff", {{"lifecycle_stage", "marketplace"}, {"enabled", false}}},
                  {"grid_osc", {{"lifecycle_stage", "full"}}},
                  {"key_level", {{"lifecycle_stage", "canary"}}}}},
                {"runtime_instances", Json::array({instance("w1", "wyckoff"), instance("k1", "key_level")})}};
  EXPECT_TRUE(_reconcile_strategy_market_runtime_state(state));
  EXPECT_EQ(state["strategies"]["wyckoff"], Json({{"lifecycle_stage", "paper"}, {"enabled", true}}));
  EXPECT_EQ(state["strategies"]["grid_osc"]["lifecycle_stage"], "full");
  EXPECT_EQ(state["strategies"]["key_level"]["lifecycle_stage"], "canary");

  Json quiet = {{"strategies", {{"wyckoff", {{"lifecycle_stage", "paper"}}}}},
                {"runtime_instances", Json::array({instance("w1", "wyckoff")})}};
  write_json(config("active_instances.json"), {{"instances", {{{"id", "w9"}, {"strategy_id", "wyckoff"}, {"enabled", false}}}}});
  // The function works on its argument in place; the copy proves that a false result goes with an
  // untouched state, stamps included.
  const Json before = quiet;
  EXPECT_FALSE(_reconcile_strategy_market_runtime_state(quiet));
  EXPECT_EQ(quiet, before);
}

// ---- save ----

TEST_F(MarketStateStoreTest, SaveWritesThreeFilesInOrderAndKeepsForeignKeys) {
  write_unified({{"strategies", {{"ema_macd", {{"lifecycle_stage", "paper"}}}}},
                 {"instances", {{"old", instance("old", "ema_macd")}}},
                 {"custom_workspace", {{"draft", {{"name", "my draft"}}}}},
                 {"vendor_key", "kept"}});
  write_json(logs("effective_params.json"), {{"foreign", {{"a", 1}}}});
  std::vector<std::string> renamed;
  // The hook sits at the final rename of an atomic write, so it sees the files in the order they
  // are replaced. It still does the rename and answers 0 or errno as the writer expects.
  base::set_atomic_rename_hook([&](const fs::path& from, const fs::path& to) {
    renamed.push_back(to.filename().string());
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  Json state = _load_strategy_market_state();
  state["runtime_instances"] = Json::array({instance("inst_wyckoff_1", "wyckoff", "running", 1.0)});
  state["caller_key"] = 5;
  const fs::path mirror = _save_strategy_market_state(state);
  base::set_atomic_rename_hook(nullptr);

  EXPECT_EQ(renamed, std::vector<std::string>({"effective_params.json", "unified_strategy_state.json",
                                               "strategy_market_state.json"}));
  EXPECT_EQ(mirror, config("strategy_market_state.json"));
  // The save merges into the stored file: the key it does not know and the workspace's draft
  // remain, while the instances are replaced as a whole.
  const Json u = unified();
  EXPECT_EQ(u["vendor_key"], "kept");
  EXPECT_EQ(u["custom_workspace"]["draft"]["name"], "my draft");
  EXPECT_EQ(u["instances"].size(), 1u);
  EXPECT_EQ(u["instances"]["inst_wyckoff_1"]["strategy_version"], "1.0.0");
  EXPECT_EQ(u["scheduler"]["selected_instance_id"], "inst_wyckoff_1");
  EXPECT_TRUE(u["updated_at"].get<std::string>().ends_with("+00:00"));  // the unified state's own stamp is UTC
  const Json eff = read_json_file(logs("effective_params.json"));
  EXPECT_EQ(eff["foreign"], Json({{"a", 1}}));
  EXPECT_EQ(eff["strategy_type"], "wyckoff");
  const Json m = read_json_file(mirror);
  EXPECT_EQ(m["caller_key"], 5);
  EXPECT_EQ(m["runtime_instances"][0]["instance_id"], "inst_wyckoff_1");
  EXPECT_EQ(m["updated_at"].get<std::string>().substr(19), "+08:00");
  EXPECT_FALSE(state.contains("scheduler") && state["scheduler"] == u["scheduler"]);  // the caller's copy stays

  // An empty strategies map keeps the stored rows; an empty list empties the instances.
  _save_strategy_market_state({{"strategies", Json::object()}, {"runtime_instances", Json::array()}});
  EXPECT_EQ(unified()["strategies"], u["strategies"]);
  EXPECT_EQ(unified()["instances"], Json::object());
}

TEST_F(MarketStateStoreTest, TheDeployedInstanceReachesThePipeline) {
  write_unified({{"strategies", {{"ema_macd", {{"lifecycle_stage", "paper"}}}}}, {"instances", Json::object()}});
  Json state = _load_strategy_market_state();
  state["runtime_instances"].push_back(instance("inst_ema_macd_7", "ema_macd", "running", 1.0));

  // Declared outside the block because the destructor of a future from std::async waits for its
  // task; inside, it would run before the lock is released and the test would hang.
  std::future<fs::path> pending;
  {
    routing::SchedulerSnapshotLock pipeline_reading(app.app_dir());
    // The save runs on another thread and must stay blocked while the pipeline holds the snapshot
    // lock; a timeout after 200 ms is the passing result.
    pending = std::async(std::launch::async, [&] { return _save_strategy_market_state(state); });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  }
  pending.get();
  const Json snapshot = routing::_load_scheduler_snapshot(app.app_dir(), Json::object());
  EXPECT_EQ(snapshot["active_instance_ids"], Json({"inst_ema_macd_7"}));
}

TEST_F(MarketStateStoreTest, AFailedUnifiedWriteStillWritesTheMirrorAndRaises) {
  write_unified({{"strategies", {{"ema_macd", {{"lifecycle_stage", "paper"}}}}}, {"instances", Json::object()}});
  Json state = _load_strategy_market_state();
  state["runtime_instances"].push_back(instance("inst_ema_macd_9", "ema_macd"));
  base::set_atomic_rename_hook([](const fs::path& from, const fs::path& to) {
    if (to.filename() == "unified_strategy_state.json") return EACCES;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  // The error is raised although the mirror has been written, so the caller learns of the failure
  // while the new instance is not lost. The unified file keeps its old content because its
  // replacement was refused at the rename.
  EXPECT_THROW(_save_strategy_market_state(state), StrategyStateSaveError);
  base::set_atomic_rename_hook(nullptr);
  EXPECT_EQ(read_json_file(config("strategy_market_state.json"))["runtime_instances"][0]["instance_id"],
            "inst_ema_macd_9");
  EXPECT_EQ(unified()["instances"], Json::object());
}

// ---- legacy path ----

TEST_F(MarketStateStoreTest, ADamagedMirrorIsMovedAsideAndReplaced) {
  // JSON that breaks off in the middle. The load moves it aside, starts from the nine default
  // strategies, writes a new mirror, and leaves one repair event and one message.
  write_file(config("strategy_market_state.json"), "{\"strategies\": [");
  const Json state = _load_strategy_market_state_legacy();
  EXPECT_EQ(state["strategies"].size(), 9u);
  EXPECT_EQ(state["strategies"]["ema_macd"]["lifecycle_stage"], "paper");
  int backups = 0;
  for (const auto& e : fs::directory_iterator(folders.config_dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("strategy_market_state.corrupt.", 0) == 0 && e.path().extension() == ".json") ++backups;
  }
  EXPECT_EQ(backups, 1);
  EXPECT_EQ(read_json_file(config("strategy_market_state.json"))["strategies"].size(), 9u);
  const auto repairs = base::read_ndjson(logs("file_repair_events.ndjson"));
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0]["reason"], "strategy_market_state_invalid_json:JSONDecodeError");
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0]["kind"], "file_repair");
}

TEST_F(MarketStateStoreTest, AMissingMirrorIsSeededFromTheFirstReadableSeed) {
  write_file(folders.repo_root / "config" / "strategy_market_state.json", "not json");
  write_json(folders.repo_root / "_internal" / "config" / "strategy_market_state.json",
             {{"seeded", true}, {"runtime_instances", Json::array({instance("s1", "boll_band", "stopped")})},
              {"strategies", {{"boll_band", {{"lifecycle_stage", "paper"}, {"template", {{"risk_multiplier", 2}}}}}}}});
  const Json state = _load_strategy_market_state_legacy();
  EXPECT_EQ(state["seeded"], true);
  // A seed is normalised as it is taken in: stopped becomes running, a risk_multiplier of 2 turns
  // into a risk_per_trade of 0.02, and a row with two fields is filled up to six.
  EXPECT_EQ(state["runtime_instances"][0]["status"], "running");
  EXPECT_EQ(state["strategies"]["boll_band"]["template"]["risk_per_trade"], 0.02);
  EXPECT_EQ(state["strategies"]["boll_band"].size(), 6u);
  EXPECT_EQ(read_json_file(config("strategy_market_state.json"))["seeded"], true);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0]["title"], "策略市场状态已回填");
  EXPECT_EQ(messages()[0]["source"], "state_bootstrap");
  EXPECT_EQ(messages()[0]["metadata"]["reason"], "missing_strategy_market_state");
}

// ---- transaction ----

TEST_F(MarketStateStoreTest, ASaveWaitsForAnotherProcessHoldingTheLockFile) {
  write_unified({{"strategies", {{"ema_macd", {{"lifecycle_stage", "paper"}}}}}, {"instances", Json::object()}});
  const fs::path lock = _strategy_market_state_lock_file();
  // `flock` holds the file exclusively for as long as `cat` reads its input.
  base::SpawnOptions options;
  options.in = base::Stdio::pipe();
  base::Child holder = base::popen({"flock", "-x", lock.string(), "cat"}, std::move(options));
  // The child needs time to take the lock, and a save started earlier would not be blocked. A
  // descriptor of 0 or more means the lock was still free; it is released at once, or the test
  // itself would keep the child out.
  ASSERT_TRUE(testing::wait_until([&] {
    const int fd = base::try_hold_exclusive(lock);
    if (fd >= 0) base::release_held_lock(fd);
    return fd < 0;
  }));
  auto pending = std::async(std::launch::async, [] { return _save_strategy_market_state(_load_strategy_market_state()); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(config("strategy_market_state.json")));
  // End of input ends cat, then flock exits with its status and the lock goes with it.
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  pending.get();
  EXPECT_TRUE(fs::exists(config("strategy_market_state.json")));
}

TEST_F(MarketStateStoreTest, TheTransactionIsReentrantAndSerialisesWriters) {
  write_unified({{"strategies", {{"ema_macd", {{"lifecycle_stage", "paper"}}}}}, {"instances", Json::object()}});
  {
    // A thread that already holds the transaction may enter again, directly or through a save. The
    // lock is given up when the outermost object is destroyed.
    StrategyMarketTransaction route;
    Json ws = _load_strategy_custom_state();
    ws["draft"]["name"] = "inside";
    _save_strategy_custom_state(ws);  // no second lock, no deadlock
    StrategyMarketTransaction nested;
    EXPECT_TRUE(in_strategy_market_transaction());
  }
  EXPECT_FALSE(in_strategy_market_transaction());
  EXPECT_EQ(unified()["custom_workspace"]["draft"]["name"], "inside");
  {
    StrategyMarketTransaction reading(/*shared=*/true);
    // Going from shared to exclusive is refused with an exception instead of waiting for a lock
    // the thread itself shares.
    EXPECT_THROW(StrategyMarketTransaction{}, std::logic_error);
  }
  StrategyMarketTransaction after;  // nothing leaked from the refused one
  EXPECT_TRUE(in_strategy_market_transaction());
}

TEST_F(MarketStateStoreTest, ConcurrentWritersLoseNothing) {
  write_unified({{"strategies", {{"ema_macd", {{"lifecycle_stage", "paper"}}}}}, {"instances", Json::object()}});
  // Load, change and save sit in one transaction. With a lock around the save alone, both threads
  // could read the same list and the second save would drop the first one's instance.
  auto append = [](const std::string& iid) {
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    state["runtime_instances"].push_back(instance(iid, "ema_macd"));
    _save_strategy_market_state(state);
  };
  // No transaction surrounds this pair: the workspace save has to take over the instances as they
  // are at that moment and change its own part.
  auto workspace = [] {
    Json ws = _load_strategy_custom_state();
    ws["draft"]["name"] = "draft from the builder";
    _save_strategy_custom_state(ws);
  };
  std::vector<std::thread> writers;
  {
    StrategyMarketTransaction held;  // every writer queues behind it, then they run in turn
    writers.emplace_back(append, "manual_a");
    writers.emplace_back(append, "manual_b");
    writers.emplace_back(workspace);
  }
  // Joined after the block, because the writers cannot finish while this thread holds the
  // transaction.
  for (auto& t : writers) t.join();
  const Json u = unified();
  EXPECT_TRUE(u["instances"].contains("manual_a"));
  EXPECT_TRUE(u["instances"].contains("manual_b"));
  EXPECT_EQ(u["custom_workspace"]["draft"]["name"], "draft from the builder");
  EXPECT_EQ(read_json_file(config("strategy_custom_state.json"))["draft"]["name"], "draft from the builder");
}

TEST_F(MarketStateStoreTest, AWorkspaceSaveRacingAMarketSaveLosesNeither) {
  write_unified({{"strategies", {{"ema_macd", {{"lifecycle_stage", "paper"}}}}}, {"instances", Json::object()}});
  // Loaded before the draft exists, so saving it later must not wipe the draft from the unified
  // state.
  Json market = _load_strategy_market_state();
  market["runtime_instances"].push_back(instance("manual_m", "ema_macd"));
  std::future<fs::path> market_save;
  std::atomic<bool> raced{false};
  // Just before the workspace replaces the unified state, a market save
  // starts; had it been able to run now, the workspace would write back the
  // instances it read before.
  base::set_atomic_rename_hook([&](const fs::path& from, const fs::path& to) {
    // The text in the temporary file identifies the workspace's write. The market save passes
    // through this hook as well and carries the draft along, so raced keeps it from starting
    // another save.
    if (to.filename() == "unified_strategy_state.json" &&
        base::read_text(from).value_or("").find("draft from the builder") != std::string::npos && !raced.exchange(true)) {
      // On a separate thread, since the current one is inside the transaction and would simply
      // re-enter it.
      market_save = std::async(std::launch::async, [&] { return _save_strategy_market_state(market); });
      // The wait must have a limit: the market save needs the lock held by the thread that is
      // waiting here.
      market_save.wait_for(std::chrono::milliseconds(300));
    }
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  std::thread builder([] {
    Json ws = _load_strategy_custom_state();
    ws["draft"]["name"] = "draft from the builder";
    _save_strategy_custom_state(ws);
  });
  builder.join();
  // If the hook never matched, market_save has no task behind it and get() must not be called.
  ASSERT_TRUE(raced);
  // Finished before the hook is removed, because the market save still renames through it and the
  // hook refers to locals of this test.
  market_save.get();
  base::set_atomic_rename_hook(nullptr);
  const Json u = unified();
  EXPECT_TRUE(u["instances"].contains("manual_m"));
  EXPECT_EQ(u["custom_workspace"]["draft"]["name"], "draft from the builder");
}

// ---- workspace ----

TEST_F(MarketStateStoreTest, GeneratedHistoryFollowsItsMarketRow) {
  const Json history_entries = Json::array(
      {Json{{"strategy_id", "custom_a"}, {"lifecycle_stage", "marketplace"}, {"review_status", "pending"}},
       Json{{"strategy_id", "custom_b"}}});
  write_unified({{"strategies", Json::object()}, {"custom_workspace", {{"generatedHistory", history_entries}}}});
  // The stage is lowered from Paper to paper. promotion_state takes promoted_at from the market
  // row, and gains the stage and the entry's own review_status, pending.
  _sync_generated_history_entry("custom_a", {{"lifecycle_stage", "Paper"}, {"promotion_state", {{"promoted_at", "t"}}}});
  Json history = unified()["custom_workspace"]["generatedHistory"];
  EXPECT_EQ(history[0]["lifecycle_stage"], "paper");
  EXPECT_EQ(history[0]["promotion_state"], Json({{"promoted_at", "t"}, {"stage", "paper"}, {"review_status", "pending"}}));
  _remove_generated_history_entry("custom_b");
  history = unified()["custom_workspace"]["generatedHistory"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["strategy_id"], "custom_a");

  // The save returns what it stored, with a missing lastEvaluation filled in as an empty object,
  // so a load gives the same value back.
  const Json saved = _save_runtime_ai_evaluation_state({{"history", Json::array({1})}});
  EXPECT_EQ(_load_runtime_ai_evaluation_state(), saved);
  EXPECT_EQ(saved["lastEvaluation"], Json::object());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
