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
  write_file(file, "{\"kill_switch\": tr");
  auto damaged = update_runtime_state(tmp.path(), "", [](Json& st, bool was_damaged) {
    EXPECT_TRUE(was_damaged);
    EXPECT_TRUE(st.is_object() && st.empty());
    st["a"] = 1;
    return true;
  });
  ASSERT_TRUE(damaged.moved_aside.has_value());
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
          st["count"] = st.value("count", 0) + 1;
          return true;
        });
    });
  for (auto& w : writers) w.join();
  Json saved = load_runtime_state(tmp.path(), "default");
  EXPECT_EQ(saved["count"], 100);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(saved["w" + std::to_string(t)], 25);
}

}  // namespace PELMORA_UNITY_ID
