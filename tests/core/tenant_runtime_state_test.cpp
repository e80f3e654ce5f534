/*
 * Checks the read, change and save cycle of one tenant's runtime state file. update_runtime_state
 * hands the stored JSON to a callback, which edits it in place and returns whether to save;
 * load_runtime_state then shows what reached the disk. The tests cover keys of other writers,
 * damaged and missing files, threads updating at once, and when a save is synced to disk.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "core/tenant_manager.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::core;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;

TEST(TenantRuntimeStateUpdate, KeepsKeysWrittenByOthersAndChangesOnlyItsOwn) {
  TempDir tmp;
  fs::path file = tenant_paths(tmp.path(), "default")["runtime"];
  // Another process sets the kill switch after this writer last looked.
  ASSERT_TRUE(base::atomic_write_json(file, Json{{"kill_switch", true}, {"pending_auto_actions", Json::array()}}));
  // The callback edits the state as it stands in the file at this call, so the new key lands
  // beside the two already there; returning true asks for the save.
  auto result = update_runtime_state(tmp.path(), "default", [](Json& st, bool damaged) {
    EXPECT_FALSE(damaged);
    st["incident_controls"] = Json{{"disable_new_open", true}};
    return true;
  });
  EXPECT_TRUE(result.saved);
  Json saved = load_runtime_state(tmp.path(), "default");
  EXPECT_EQ(saved["kill_switch"], true);
  EXPECT_EQ(saved["incident_controls"]["disable_new_open"], true);
  EXPECT_TRUE(saved["pending_auto_actions"].is_array());
}

TEST(TenantRuntimeStateUpdate, DamagedFileIsMovedAsideAndMissingFileStartsEmpty) {
  TempDir tmp;
  fs::path file = tenant_paths(tmp.path(), "")["runtime"];
  // The text stops in the middle of a value, so it cannot be parsed. The callback must then see an
  // empty object and the damaged flag, and the old bytes must survive under another name.
  write_file(file, "{\"kill_switch\": tr");
  auto damaged = update_runtime_state(tmp.path(), "", [](Json& st, bool was_damaged) {
    EXPECT_TRUE(was_damaged);
    EXPECT_TRUE(st.is_object() && st.empty());
    st["a"] = 1;
    return true;
  });
  ASSERT_TRUE(damaged.moved_aside.has_value());
  // rfind with position 0 matches at the start alone, so this is a prefix test; the rest of the
  // name is left open.
  EXPECT_EQ(damaged.moved_aside->filename().string().rfind("runtime_state.corrupt.", 0), 0u);
  EXPECT_EQ(pelmora::testing::read_file(*damaged.moved_aside), "{\"kill_switch\": tr");
  EXPECT_EQ(load_runtime_state(tmp.path(), "")["a"], 1);

  fs::remove(file);
  auto fresh = update_runtime_state(tmp.path(), "", [](Json&, bool was_damaged) {
    EXPECT_FALSE(was_damaged);
    return false;  // nothing to save
  });
  EXPECT_FALSE(fresh.saved);
  EXPECT_FALSE(fs::exists(file));
}

TEST(TenantRuntimeStateUpdate, ConcurrentWritersLoseNoUpdate) {
  TempDir tmp;
  tenant_paths(tmp.path(), "default");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        update_runtime_state(tmp.path(), "default", [&](Json& st, bool) {
          st["w" + std::to_string(t)] = i + 1;
          // The increment depends on the value just read. If two writers started from the same
          // state, one step would be lost and the total would fall short of 4 * 25 = 100.
          st["count"] = st.value("count", 0) + 1;
          return true;
        });
    });
  for (auto& w : writers) w.join();
  Json saved = load_runtime_state(tmp.path(), "default");
  EXPECT_EQ(saved["count"], 100);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(saved["w" + std::to_string(t)], 25);
}

// The scheduler's rewrite of its keys is a published view and goes without a
// sync, unless the file holds a control that must outlive a power loss;
// every other update is synced.
TEST(TenantRuntimeStateUpdate, ViewRewriteIsSyncedOnlyWhileAControlIsHeld) {
  TempDir tmp;
  // The value decides, not the key: a kill switch of false and empty containers need no sync,
  // while true or a filled container needs one.
  struct Case {
    const char* name;
    Json held;  // the file before the update
    base::Durability durability;
    std::uint64_t syncs;
  } cases[] = {
      {"no control", Json::object(), base::Durability::view, 0},
      {"kill switch off", Json{{"kill_switch", false}}, base::Durability::view, 0},
      {"empty controls", Json{{"incident_controls", Json::object()}, {"pending_auto_actions", Json::array()}},
       base::Durability::view, 0},
      {"kill switch on", Json{{"kill_switch", true}}, base::Durability::view, 1},
      {"incident control", Json{{"incident_controls", Json{{"disable_new_open", true}}}}, base::Durability::view, 1},
      {"pending actions", Json{{"pending_auto_actions", Json::array({"disable_new_open"})}}, base::Durability::view,
       1},
      {"any other update", Json::object(), base::Durability::synced, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tenant_paths(tmp.path(), "default")["runtime"];
    ASSERT_TRUE(base::atomic_write_json(file, c.held));
    // The counter keeps running, so it is read after the seeding write and compared as a
    // difference; syncs made by the seeding then do not count.
    const std::uint64_t synced = base::file_sync_count();
    const auto result = update_runtime_state(
        tmp.path(), "default",
        [](Json& st, bool) {
          st["market_state"] = Json{{"regime", "range"}};
          return true;
        },
        c.durability);
    EXPECT_TRUE(result.saved);
    EXPECT_EQ(base::file_sync_count() - synced, c.syncs);
    Json want = c.held;
    want["market_state"] = Json{{"regime", "range"}};
    EXPECT_EQ(load_runtime_state(tmp.path(), "default"), want);
  }
}
}  // namespace PELMORA_UNITY_ID
