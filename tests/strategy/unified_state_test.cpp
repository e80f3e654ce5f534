/*
 * Checks how the strategy state is loaded, cached, repaired, saved and migrated, using real files
 * under a temporary application folder. A load answers from a process-wide slot while it is fresh;
 * otherwise it reads the unified file, repairs it if needed and writes the repair back, or falls
 * back to the older files or a default. Migration builds the unified file from those older files
 * and keeps copies of them. Tests that write files directly bypass the slot, so they must expire
 * it, advance the fake clock or load without cache to see the change.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "base/file_io.hpp"
#include "strategy/unified_state.hpp"
#include "strategy/unified_state_migration.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::strategy;
using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

// Gives each test its own application folder and a clock that moves when told to. The slot
// outlives a test object, so it is emptied on both sides: before, so that no earlier state leaks
// in, and after, so that none of this folder's state leaks out.
class UnifiedStateTest : public ::testing::Test {
 protected:
  void SetUp() override { invalidate_cache(); }
  void TearDown() override { invalidate_cache(); }
  fs::path config() const { return fx.app_dir() / "config"; }
  fs::path unified() const { return config() / "unified_strategy_state.json"; }
  void write_json(const fs::path& p, const Json& j) { write_file(p, j.dump(2)); }

  AppDirFixture fx;
  // Fixing the time makes the slot's expiry exact and determines the stamp in the backup folder
  // names that the migration tests expect.
  ClockGuard clock{base::from_epoch(1800000000)};
};

// A null alloc leaves the allocation key out altogether, which differs from an allocation of 0 and
// lets tests reach the default weight.
Json instance(const std::string& id, const std::string& sid, Json alloc = nullptr,
              const std::string& status = "running") {
  Json r = {{"instance_id", id}, {"strategy_id", sid}, {"status", status}};
  if (!alloc.is_null()) r["allocation"] = alloc;
  return r;
}

TEST_F(UnifiedStateTest, EmptyFolderGivesTheDefaultState) {
  Json s = load_unified_state();
  EXPECT_EQ(s["schema_version"], 1);
  ASSERT_EQ(s["strategies"].size(), 1u);
  EXPECT_EQ(s["strategies"]["ema_macd"]["display_name"], "EMA+MACD+RSI+BB");
  EXPECT_EQ(s["scheduler"]["reason"], "hardcoded_default");
  EXPECT_EQ(s["scheduler"]["mode"], "idle");
  EXPECT_TRUE(s["instances"].empty());
  EXPECT_FALSE(fs::exists(unified()));  // answers are not written
  // The default state still yields a complete draft and an empty history, so a caller can read
  // these keys without checking for them first.
  Json ws = get_custom_workspace(s);
  EXPECT_EQ(ws["draft"]["compileTarget"], "template");
  EXPECT_EQ(ws["draft"]["saveState"], "saved");
  EXPECT_EQ(ws["draft"]["name"], "");
  EXPECT_TRUE(ws["draft"]["strategySpec"].is_object());
  EXPECT_TRUE(ws["generatedHistory"].is_array() && ws["generatedHistory"].empty());
}

TEST_F(UnifiedStateTest, CacheAnswersCopiesAndExpires) {
  Json s = load_unified_state();
  s["strategies"]["mutated"] = Json::object();  // the caller's own copy
  EXPECT_FALSE(load_unified_state()["strategies"].contains("mutated"));

  Json saved = default_unified_state();
  saved["strategies"]["wyckoff"] = Json{{"enabled", true}};
  // Saving goes through the module and so expires the slot, unlike write_json below, which changes
  // the file behind its back.
  ASSERT_TRUE(save_unified_state(saved));
  EXPECT_TRUE(load_unified_state()["strategies"].contains("wyckoff"));  // save expires the slot

  // A change on disk is seen only once the slot expires (5 s) or without cache.
  Json other = read_json_file(unified());
  other["strategies"]["adx"] = Json::object();
  write_json(unified(), other);
  EXPECT_FALSE(load_unified_state()["strategies"].contains("adx"));
  EXPECT_TRUE(load_unified_state(std::nullopt, false)["strategies"].contains("adx"));
  other["strategies"]["late"] = Json::object();
  write_json(unified(), other);
  // Moves the fake clock just past the 5 s lifetime, so no real waiting is needed.
  clock.clock().advance(5.1);
  EXPECT_TRUE(load_unified_state()["strategies"].contains("late"));
}

// The shared load answers what the copying load answers, for every way a
// state is had (default, a valid file, a repaired file, the legacy merge),
// cached or not, and follows a save.
TEST_F(UnifiedStateTest, SharedLoadAnswersAsTheCopyingLoad) {
  Json valid = default_unified_state();
  valid["instances"] = {{"ema_main", instance("ema_main", "ema_macd", 2.0)}};
  // An id with the inst_ prefix beside one without it is the mixture that triggers the repair.
  Json mixed = default_unified_state();
  mixed["instances"] = {{"inst_ema_macd_1", instance("inst_ema_macd_1", "ema_macd")},
                        {"ema_main", instance("ema_main", "ema_macd")}};
  Json older = valid;
  older["schema_version"] = 0;
  const std::vector<std::pair<const char*, Json>> cases = {
      {"no file", Json()}, {"valid", valid}, {"repaired", mixed}, {"legacy merge", older}};
  // Each round starts with an empty slot and no unified file, because the round before filled the
  // one and may have left the other behind.
  for (const auto& [name, file] : cases) {
    invalidate_cache();
    fs::remove(unified());
    if (!file.is_null()) write_json(unified(), file);
    const std::shared_ptr<const Json> uncached = load_unified_state_shared(std::nullopt, false);
    ASSERT_TRUE(uncached) << name;
    EXPECT_EQ(*uncached, load_unified_state(std::nullopt, false)) << name;
    const std::shared_ptr<const Json> cached = load_unified_state_shared();
    EXPECT_EQ(*cached, load_unified_state()) << name;
    // Comparing the pointers, not the contents, proves that two cached loads hand out the same
    // object; holders must therefore treat it as read-only.
    EXPECT_EQ(load_unified_state_shared().get(), cached.get()) << name;  // shared, not copied
    EXPECT_EQ(get_running_instances(*cached), get_running_instances(load_unified_state())) << name;
  }

  // A copy changed by its caller leaves the shared state as it was; a save
  // is seen by the next shared load.
  Json copy = load_unified_state();
  copy["strategies"]["mutated"] = Json::object();
  EXPECT_FALSE((*load_unified_state_shared())["strategies"].contains("mutated"));
  ASSERT_TRUE(save_unified_state(copy));
  EXPECT_TRUE((*load_unified_state_shared())["strategies"].contains("mutated"));
}

// A save that fails must not expire the slot. The proof needs three distinguishable states:
// on_disk is what the slot holds, unsaved is what the failed save carried, and newer is what the
// file says afterwards. Had the slot been dropped, the next load would have answered newer.
TEST_F(UnifiedStateTest, FailedSaveLeavesTheSlotAnswering) {
  Json first = default_unified_state();
  first["strategies"]["on_disk"] = Json::object();
  ASSERT_TRUE(save_unified_state(first));
  Json changed = load_unified_state();  // reads the file and fills the slot
  changed["strategies"]["unsaved"] = Json::object();

  // A root whose `config` is a plain file cannot be written.
  pelmora::testing::TempDir bad_root;
  // With a plain file in the place of the folder, the state file below it cannot be created,
  // whatever rights the test runs with.
  write_file(bad_root / "config", "not a folder");
  EXPECT_FALSE(save_unified_state(changed, bad_root.path()));

  // The slot still holds the state last loaded, not the unsaved change, and
  // answers until it expires even though the file has moved on.
  Json newer = default_unified_state();
  newer["strategies"]["newer"] = Json::object();
  write_json(unified(), newer);
  Json cached = load_unified_state();
  EXPECT_TRUE(cached["strategies"].contains("on_disk"));
  EXPECT_FALSE(cached["strategies"].contains("unsaved"));
  EXPECT_FALSE(cached["strategies"].contains("newer"));
  clock.clock().advance(5.1);
  EXPECT_TRUE(load_unified_state()["strategies"].contains("newer"));
}

// The slot is not keyed by root: once filled, it answers a cached load for any other root as well.
// Code that needs the state of a particular root has to pass false for the cache argument.
TEST_F(UnifiedStateTest, CachedLoadIgnoresTheRoot) {
  load_unified_state();
  pelmora::testing::TempDir other_root;
  Json elsewhere = default_unified_state();
  elsewhere["strategies"]["only_there"] = Json::object();
  write_json(other_root / "config/unified_strategy_state.json", elsewhere);
  EXPECT_FALSE(load_unified_state(other_root.path())["strategies"].contains("only_there"));
  EXPECT_TRUE(load_unified_state(other_root.path(), false)["strategies"].contains("only_there"));
}

TEST_F(UnifiedStateTest, OtherSchemaVersionFallsBackToLegacyMerge) {
  // Schema 2 differs from the expected 1, so the file's contents are passed over and the state is
  // merged from the older files written next.
  write_json(unified(), Json{{"schema_version", 2}, {"strategies", Json::object()}});
  write_json(config() / "strategy_market_state.json",
             Json{{"strategies", {{"wyckoff", {{"enabled", true}}}}},
                  {"runtime_instances", Json::array({instance("inst_w_1", "wyckoff", 0.3)})},
                  {"_legacy_merge_count", 4}});
  write_json(fx.app_dir() / "logs/effective_params.json",
             Json{{"runtime_scheduler", {{"mode", "single_active"}, {"selected_instance_id", "inst_w_1"},
                                         {"selected_strategy_id", "wyckoff"}}}});
  Json s = load_unified_state();
  // The merge counts itself: the stored 4 comes back as 5.
  EXPECT_EQ(s["_legacy_merge_count"], 5);
  EXPECT_TRUE(s["instances"].contains("inst_w_1"));
  // Identity keys are always dropped in a merged state.
  for (const char* k : {"selected_instance_id", "selected_strategy_id", "entry_owner_instance_id",
                        "entry_owner_strategy_id"})
    EXPECT_EQ(s["scheduler"][k], "") << k;
  EXPECT_EQ(read_json_file(unified())["schema_version"], 2);  // left untouched
  EXPECT_NE(read_file(fx.app_dir() / "logs/gold_trader.daemon.log").find("[WARN] [LEGACY_MERGE]"),
            std::string::npos);
}

// Only running rows carry weight: a has 0.3, b lacks an allocation and counts as 1.0, so ema_macd
// adds up to 1.3. Two running instances of one strategy still mean single_active; the mode changes
// when a second strategy runs.
TEST_F(UnifiedStateTest, SchedulerBuiltFromInstances) {
  Json inst = {{"a", instance("a", "ema_macd", 0.3)},
               {"b", instance("b", "ema_macd")},
               {"c", instance("c", "wyckoff", 0.5, "PAUSED")},
               {"d", "not a row"}};
  Json s = build_scheduler_from_instances(inst);
  EXPECT_EQ(s["mode"], "single_active");
  EXPECT_EQ(s["instance_weights"]["a"], 0.3);
  EXPECT_EQ(s["instance_weights"]["b"], 1.0);
  // Compared with a tolerance because 0.3 + 1.0 is a floating-point sum.
  EXPECT_NEAR(s["strategy_weights"]["ema_macd"].get<double>(), 1.3, 1e-12);
  EXPECT_EQ(s["active_instance_ids"], Json::array({"a", "b"}));
  EXPECT_EQ(s["instances"].size(), 3u);  // every row that is a map, running or not
  // The status is matched without regard to case, so this wakes row c and makes wyckoff the second
  // running strategy.
  inst["c"]["status"] = "Running";
  EXPECT_EQ(build_scheduler_from_instances(inst)["mode"], "multi_active");
}

// The legacy list decides between rows of the same strategy: inst_ema_macd_1 is listed and stays,
// inst_ema_macd_2 is not and goes. inst_wyckoff_9 is unlisted too, but it is the sole row of its
// strategy and survives. The selection then moves to the listed instance.
TEST_F(UnifiedStateTest, MixedInstancesAreCleanedAndTheFileRewritten) {
  write_json(config() / "active_instances.json",
             Json{{"instances", Json::array({Json{{"id", "inst_ema_macd_1"}, {"strategy_id", "ema_macd"}}})}});
  Json state = default_unified_state();
  state["instances"] = {{"inst_ema_macd_1", instance("inst_ema_macd_1", "ema_macd")},
                        {"inst_ema_macd_2", instance("inst_ema_macd_2", "ema_macd")},
                        {"inst_wyckoff_9", instance("inst_wyckoff_9", "wyckoff")}};
  write_json(unified(), state);
  Json s = load_unified_state();
  EXPECT_FALSE(s["instances"].contains("inst_ema_macd_2"));
  EXPECT_TRUE(s["instances"].contains("inst_wyckoff_9"));
  EXPECT_EQ(s["scheduler"]["reason"], "cleaned_mixed_runtime_instances");
  EXPECT_EQ(s["scheduler"]["selected_instance_id"], "inst_ema_macd_1");
  EXPECT_EQ(s["scheduler"]["selected_strategy_id"], "ema_macd");
  EXPECT_FALSE(read_json_file(unified())["instances"].contains("inst_ema_macd_2"));
}

// An uncached load must reflect the present contents of every file that shaped its answer, even if
// an earlier one was the same. The test therefore changes, one after another, the legacy list, the
// unified file and the installation copy, and expects each change in the very next load.
TEST_F(UnifiedStateTest, UncachedLoadsFollowEveryFileTheRepairsRead) {
  // A state whose repairs read the legacy instance list (missing, then
  // present) and change nothing.
  Json state = default_unified_state();
  state["instances"] = {{"inst_ema_macd_1", instance("inst_ema_macd_1", "ema_macd")},
                        {"inst_ema_macd_2", instance("inst_ema_macd_2", "ema_macd")}};
  write_json(unified(), state);
  // The raw text is kept so that a rewrite with equal contents but different formatting would also
  // be noticed.
  const std::string written = read_file(unified());
  EXPECT_EQ(load_unified_state(std::nullopt, false), state);
  EXPECT_EQ(load_unified_state(std::nullopt, false), state);
  // Both rows are listed now, so the cleaning finds nothing to drop and the answer stays equal to
  // the state written above.
  write_json(config() / "active_instances.json",
             Json{{"instances", Json::array({Json{{"id", "inst_ema_macd_1"}, {"strategy_id", "ema_macd"}},
                                             Json{{"id", "inst_ema_macd_2"}, {"strategy_id", "ema_macd"}}})}});
  Json first = load_unified_state(std::nullopt, false);
  EXPECT_TRUE(first["instances"].contains("inst_ema_macd_2"));
  first["instances"].erase("inst_ema_macd_1");  // the caller's own copy
  EXPECT_EQ(load_unified_state(std::nullopt, false), state);
  EXPECT_EQ(read_file(unified()), written);  // nothing to repair, nothing written

  // Another process changes each file the answer came from: the next load sees it.
  write_json(config() / "active_instances.json",
             Json{{"instances", Json::array({Json{{"id", "inst_ema_macd_1"}, {"strategy_id", "ema_macd"}}})}});
  Json cleaned = load_unified_state(std::nullopt, false);
  EXPECT_FALSE(cleaned["instances"].contains("inst_ema_macd_2"));
  EXPECT_EQ(cleaned["scheduler"]["reason"], "cleaned_mixed_runtime_instances");

  // Starts from the file as the cleaning left it, so this edit does not bring the dropped row
  // back.
  Json edited = read_json_file(unified());
  edited["strategies"]["edited_elsewhere"] = Json::object();
  write_json(unified(), edited);
  EXPECT_TRUE(load_unified_state(std::nullopt, false)["strategies"].contains("edited_elsewhere"));

  pelmora::testing::TempDir install;
  Json copy = default_unified_state();
  copy["instances"] = {{"ship_1", instance("ship_1", "ema_macd")}, {"ship_2", instance("ship_2", "wyckoff")}};
  write_json(install / "unified_strategy_state.json", copy);
  // The provider is global and its lambda refers to the local install folder, so it has to be
  // cleared before that folder goes out of scope.
  set_installation_copy_provider([&]() -> std::optional<fs::path> { return install / "unified_strategy_state.json"; });
  Json taken = load_unified_state(std::nullopt, false);
  set_installation_copy_provider(nullptr);
  EXPECT_TRUE(taken["instances"].contains("ship_2"));
}

TEST_F(UnifiedStateTest, ActiveInstancesThatIsNotAnObjectFallsBackToLegacy) {
  // This parses as JSON but is an array, not the object with an instances list that the other
  // tests write.
  write_file(config() / "active_instances.json", "[1, 2]");
  Json state = default_unified_state();
  state["instances"] = {{"inst_x", instance("inst_x", "x")}};
  write_json(unified(), state);
  Json s = load_unified_state();
  EXPECT_EQ(s["scheduler"]["reason"], "hardcoded_default");  // no legacy market file: the default
}

// A selected id without a matching instance blanks both the id and its strategy, even though
// ema_macd itself exists. An owner id that does match is kept, and its strategy is corrected from
// the instance's row: i2 belongs to wyckoff, not ema_macd. The corrected scheduler is also written
// back to disk.
TEST_F(UnifiedStateTest, SelectedIdentityIsSanitised) {
  Json state = default_unified_state();
  state["instances"] = {{"i1", instance("i1", "ema_macd")}, {"i2", instance("i2", "wyckoff")}};
  state["scheduler"] = {{"active_instance_ids", {"i1", "i2"}},
                        {"selected_instance_id", "gone"}, {"selected_strategy_id", "ema_macd"},
                        {"entry_owner_instance_id", "i2"}, {"entry_owner_strategy_id", "ema_macd"}};
  write_json(unified(), state);
  Json s = load_unified_state();
  EXPECT_EQ(s["scheduler"]["selected_instance_id"], "");
  EXPECT_EQ(s["scheduler"]["selected_strategy_id"], "");
  EXPECT_EQ(s["scheduler"]["entry_owner_strategy_id"], "wyckoff");
  Json disk = read_json_file(unified());
  EXPECT_EQ(disk["scheduler"]["entry_owner_strategy_id"], "wyckoff");
}

// When the copy takes over, its instances replace the runtime's, but the user's own work is
// carried across: strategies with is_custom true and the decision policy survive, while "theirs",
// marked false, is dropped. The result is saved, so ship_2 is found on disk as well.
TEST_F(UnifiedStateTest, InstallationCopyTakesOverALegacyLookingState) {
  pelmora::testing::TempDir install;
  Json copy = default_unified_state();
  copy["instances"] = {{"ship_1", instance("ship_1", "ema_macd")}, {"ship_2", instance("ship_2", "wyckoff")}};
  copy["strategies"] = {{"ema_macd", {{"enabled", true}}}};
  write_json(install / "unified_strategy_state.json", copy);
  set_installation_copy_provider([&]() -> std::optional<fs::path> { return install / "unified_strategy_state.json"; });

  Json runtime = default_unified_state();
  runtime["instances"] = {{"inst_old", instance("inst_old", "ema_macd")}};
  runtime["strategies"] = {{"mine", {{"is_custom", true}}}, {"theirs", {{"is_custom", false}}}};
  runtime["decision_policy"] = {{"macro", {{"mode", "SOFT_BIAS"}}}};
  write_json(unified(), runtime);
  Json s = load_unified_state();
  set_installation_copy_provider(nullptr);
  EXPECT_TRUE(s["instances"].contains("ship_1"));
  EXPECT_FALSE(s["instances"].contains("inst_old"));
  EXPECT_TRUE(s["strategies"].contains("mine"));
  EXPECT_FALSE(s["strategies"].contains("theirs"));
  EXPECT_EQ(s["decision_policy"]["macro"]["mode"], "SOFT_BIAS");
  EXPECT_TRUE(read_json_file(unified())["instances"].contains("ship_2"));
}

// An id counts as a dashboard deployment when it reads inst_, the row's own strategy_id and a
// 13-digit millisecond time. Such rows protect the runtime from being replaced by the installation
// copy, which would otherwise bring back an instance the user had removed.
TEST_F(UnifiedStateTest, DashboardDeploymentsAreNotTakenOverByTheInstallationCopy) {
  pelmora::testing::TempDir install;
  Json copy = default_unified_state();
  copy["instances"] = {{"ema_macd_main", instance("ema_macd_main", "ema_macd")}};
  write_json(install / "unified_strategy_state.json", copy);
  set_installation_copy_provider([&]() -> std::optional<fs::path> { return install / "unified_strategy_state.json"; });

  // The user removed the shipped instance and deployed two of their own.
  Json runtime = default_unified_state();
  runtime["instances"] = {{"inst_rsi_extreme_1800000000123", instance("inst_rsi_extreme_1800000000123", "rsi_extreme")},
                          {"inst_ema_macd_1800000000456", instance("inst_ema_macd_1800000000456", "ema_macd")}};
  write_json(unified(), runtime);
  Json kept = load_unified_state();
  EXPECT_TRUE(kept["instances"].contains("inst_rsi_extreme_1800000000123"));
  EXPECT_FALSE(kept["instances"].contains("ema_macd_main"));
  EXPECT_TRUE(read_json_file(unified())["instances"].contains("inst_ema_macd_1800000000456"));

  // Ids that only look generated (seconds, another strategy's prefix) still
  // mark an old runtime, which the copy replaces.
  for (const auto& [id, sid] : {std::pair{"inst_ema_macd_1800000000", "ema_macd"},
                                std::pair{"inst_ema_macd_1800000000123", "rsi_extreme"}}) {
    // Without this the second round would be answered from the slot that the first one filled, and
    // its file would not be read.
    invalidate_cache();
    Json old = default_unified_state();
    old["instances"] = {{id, instance(id, sid)}};
    write_json(unified(), old);
    EXPECT_TRUE(load_unified_state()["instances"].contains("ema_macd_main")) << id << " of " << sid;
  }
  set_installation_copy_provider(nullptr);
}

// Four processes save 40 times each while the parent reads 200 times. Which writer comes last is
// open, so the test asks for a file that parses at every look and has the right schema at the end,
// not for a particular writer's key.
TEST_F(UnifiedStateTest, ConcurrentSavesLeaveAWholeFile) {
  std::vector<pid_t> kids;
  for (int p = 0; p < 4; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 40; ++i) {
        Json s = default_unified_state();
        // The padding makes the file several kilobytes long, which gives a reader more chance to
        // catch a write that is not atomic.
        s["strategies"]["writer_" + std::to_string(p)] = Json{{"n", i}, {"pad", std::string(4000, 'x')}};
        save_unified_state(s);
      }
      // Leaves without running destructors or the test framework's teardown; a normal return would
      // let the child remove the folder that the parent and the other writers still use.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (int i = 0; i < 200; ++i) {
    // Looked at before the read: the first save may create the file between
    // the two, and a file once there is only ever replaced whole.
    const bool there = fs::exists(unified());
    auto j = base::read_json(unified());
    if (there) EXPECT_TRUE(j.has_value());
  }
  // All writers have to finish before the last read, or it could still race with a save; waiting
  // also reaps the child processes.
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  auto j = base::read_json(unified());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["schema_version"], 1);
}

// --- migration ---------------------------------------------------------------

TEST_F(UnifiedStateTest, MigrationWithNoSources) {
  Json s = migrate_to_unified_state();
  EXPECT_TRUE(s["strategies"].empty());
  EXPECT_TRUE(s["instances"].empty());
  EXPECT_EQ(s["scheduler"]["mode"], "single_active");
  EXPECT_EQ(s["scheduler"]["reason"], "auto_built_from_instances");
  EXPECT_TRUE(s["scheduler"]["instances"].empty());
  EXPECT_TRUE(fs::is_directory(config() / "backup/legacy_migration_20270115T080000Z"));
  EXPECT_EQ(read_json_file(unified())["last_migration"], s["last_migration"]);
}

TEST_F(UnifiedStateTest, MigrationBuildsOnceFromLegacyFiles) {
  write_json(config() / "strategy_market_state.json",
             Json{{"strategies", {{"ema_macd", {{"display_name", "Mine"}, {"lifecycle_stage", "paper"}}}}},
                  {"runtime_instances", Json::array({instance("dup", "ema_macd", 0.4)})},
                  {"decision_policy", {{"router", {{"x", 1}}}}}});
  write_json(config() / "active_instances.json",
             Json{{"instances", Json::array({Json{{"id", "dup"}, {"strategy_id", "wyckoff"}},
                                             Json{{"id", "legacy_1"}, {"strategy_id", "adx"}, {"allocation", 0}}})}});
  write_json(config() / "strategy_custom_state.json", Json{{"my_custom", Json::object()}});
  write_json(fx.app_dir() / "strategies/my_custom.manifest.json",
             Json{{"strategy_id", "my_custom"}, {"name", "My custom"}});
  write_json(fx.app_dir() / "strategies/ema_macd.manifest.json", Json{{"name", "Other name"}});
  write_json(fx.app_dir() / "strategies/ema_macd/lifecycle.json", Json{{"stage", "canary"}});
  write_json(fx.app_dir() / "logs/effective_params.json", Json{{"params", {{"a", 1}}}});
  // An unreadable unified file is what makes ensure_unified_state() migrate; it is still copied to
  // the backup byte for byte.
  write_file(unified(), "{ damaged");
  // Sources last changed at distinct times, all before the migration.
  const std::vector<fs::path> sources = {config() / "strategy_market_state.json", config() / "active_instances.json",
                                         config() / "strategy_custom_state.json",
                                         fx.app_dir() / "logs/effective_params.json", unified()};
  std::vector<fs::file_time_type> times;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // One day apart, from 1700000000 to 1700345600, so a copy that took the current time or
    // another file's time would be noticed. Whole seconds also survive file systems with coarse
    // timestamps, which the exact comparison below relies on.
    const std::chrono::sys_seconds at(std::chrono::seconds(1700000000 + 86400 * i));
    times.push_back(std::chrono::file_clock::from_sys(at));
    fs::last_write_time(sources[i], times.back());
  }

  Json s = ensure_unified_state();
  EXPECT_EQ(s["instances"]["dup"]["strategy_id"], "ema_macd");  // the legacy state's row wins
  EXPECT_EQ(s["instances"]["legacy_1"]["allocation"], 1.0);
  EXPECT_EQ(s["instances"]["legacy_1"]["status"], "running");
  EXPECT_EQ(s["instances"]["legacy_1"]["config_revision"], "active_instances_legacy");
  // Sources rank differently by field: the market state's display name beats the manifest's "Other
  // name", but the stage in lifecycle.json beats the market state's "paper".
  EXPECT_EQ(s["strategies"]["ema_macd"]["display_name"], "Mine");
  EXPECT_EQ(s["strategies"]["ema_macd"]["lifecycle_stage"], "canary");
  EXPECT_EQ(s["strategies"]["my_custom"]["display_name"], "My custom");
  EXPECT_EQ(s["strategies"]["my_custom"]["is_custom"], false);  // the manifest set it first
  EXPECT_TRUE(s["strategies"]["my_custom"]["base_engine"].is_null());
  EXPECT_EQ(s["decision_policy"]["router"]["x"], 1);
  EXPECT_FALSE(s["last_migration"].get<std::string>().empty());

  fs::path backup = config() / "backup/legacy_migration_20270115T080000Z";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const fs::path copy = backup / sources[i].filename();
    ASSERT_TRUE(fs::exists(copy)) << copy;
    EXPECT_EQ(fs::last_write_time(copy), times[i]) << copy;
  }
  EXPECT_EQ(read_file(backup / "unified_strategy_state.json"), "{ damaged");

  // A second start finds a valid file and changes nothing.
  std::string before = read_file(unified());
  // A minute later a second migration would carry a new last_migration, so the byte comparison
  // would expose it.
  clock.clock().advance(60);
  Json again = ensure_unified_state();
  EXPECT_EQ(read_file(unified()), before);
  EXPECT_EQ(again, read_json_file(unified()));
}

// A scheduler found in effective_params.json is taken as it is instead of being built from the
// instances, which would have given the reason auto_built_from_instances.
TEST_F(UnifiedStateTest, MigrationTakesTheDashboardScheduler) {
  write_json(fx.app_dir() / "logs/effective_params.json",
             Json{{"runtime_scheduler", {{"mode", "multi_active"}, {"reason", "dashboard"}}}, {"params", {{"a", 1}}}});
  Json s = migrate_to_unified_state();
  EXPECT_EQ(s["scheduler"]["reason"], "dashboard");
  EXPECT_TRUE(fs::exists(config() / "backup/legacy_migration_20270115T080000Z/effective_params.json"));
}
}  // namespace PELMORA_UNITY_ID
