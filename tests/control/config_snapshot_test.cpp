// Configuration snapshots of tenants: what is copied, what a rollback
// restores and where, and what a bad tag leaves alone.
#include "control/config_snapshot.hpp"

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "core/tenant_manager.hpp"
#include "evolution/rollout_manager.hpp"
#include "support/test_support.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Exercises tenant configuration snapshots end to end: each test writes live config files in a
// temporary app directory, takes snapshots, changes the files and checks what a rollback puts
// back. SetUp gives the root scope a risk file and a release file but no runtime file, so a first
// root snapshot holds two files. Tags come from the guarded clock, which stands still unless a
// test advances it, so they can be compared exactly. The last two tests reach the same snapshots
// through the rollout manager, whose store is shared state that must be set before the call and
// cleared after it.
class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(root() / "config/risk_governor_rules.json", R"({"max_risk": 1.0})");
    testing::write_file(root() / "ops/release_gates.json", R"({"version": "1.0.0"})");
  }
  fs::path root() const { return dirs.app_dir(); }
  testing::AppDirFixture dirs;
  testing::ClockGuard clock;
};

TEST_F(Snapshots, AMissingRuntimeFileIsLeftOutAndRollbackKeepsLaterSnapshots) {
  const Json first = create_snapshot(root(), "", "before");
  EXPECT_EQ(first["tenant_id"], "default");
  EXPECT_EQ(first["files"], Json::array({"risk", "release"}));
  EXPECT_EQ(first["tag"], "20270115080000");
  EXPECT_TRUE(fs::exists(root() / "tenants/default/snapshots/20270115080000/risk.json"));

  // Both live files change after the first snapshot: the risk file, which that snapshot holds, and
  // the runtime file, which it lacks. The rollback below must treat the two differently.
  testing::write_file(root() / "config/risk_governor_rules.json", R"({"max_risk": 3.0})");
  testing::write_file(root() / "ops/runtime_state.json", R"({"kill_switch": true})");
  clock.clock().advance(5);
  const Json second = create_snapshot(root(), "", "after");
  EXPECT_EQ(second["files"], Json::array({"risk", "release", "runtime"}));

  const Json back = rollback_snapshot(root(), "", first["tag"].get<std::string>());
  EXPECT_EQ(back["restored"], Json::array({"risk", "release"}));
  // The text is compared, not parsed JSON, so the rollback has to bring back the file's exact
  // bytes.
  EXPECT_EQ(testing::read_file(root() / "config/risk_governor_rules.json"), R"({"max_risk": 1.0})");
  // A live file the snapshot lacks stays as it is.
  EXPECT_EQ(testing::read_file(root() / "ops/runtime_state.json"), R"({"kill_switch": true})");
  const Json manifest = list_snapshots(root(), "")["manifest"];
  // Rollback moves `current` back to the restored tag without cutting the list: the later snapshot
  // is still entry 1 and could be restored in turn.
  EXPECT_EQ(manifest["current"], first["tag"]);
  ASSERT_EQ(manifest["snapshots"].size(), 2u);
  EXPECT_EQ(manifest["snapshots"][1]["reason"], "after");
  // An empty tenant is reported as tenant `default`, yet its record carries the scope `root`.
  EXPECT_EQ(manifest["snapshots"][0]["scope"], "root");
}

TEST_F(Snapshots, BadTagsTouchNothing) {
  const Json made = create_snapshot(root(), "t1", "");
  // Keeps the manifest's text so that a refused rollback can be shown to have neither moved
  // `current` nor rewritten the file.
  const std::string manifest_before = testing::read_file(root() / "tenants/t1/snapshots/manifest.json");
  testing::write_file(root() / "tenants/t1/config/risk_governor_rules.json", R"({"changed": true})");
  // Covers a path that climbs with `..`, a leading dot, a separator inside the tag, and a
  // well-formed tag for which no snapshot exists.
  for (const std::string tag : {"../t1/snapshots/" + made["tag"].get<std::string>(), std::string(".hidden"),
                                std::string("a/b"), std::string("20990101000000")}) {
    SCOPED_TRACE(tag);
    try {
      rollback_snapshot(root(), "t1", tag);
      // Reached only when the rollback returns normally. An exception of another type is not
      // caught here and fails the test as well.
      ADD_FAILURE() << "restored";
    } catch (const SnapshotNotFound& e) {
      // Malformed and unknown tags give the same text, so a caller cannot tell the two apart.
      EXPECT_STREQ(e.what(), "SNAPSHOT_NOT_FOUND");
    }
  }
  EXPECT_EQ(testing::read_file(root() / "tenants/t1/snapshots/manifest.json"), manifest_before);
  EXPECT_EQ(testing::read_file(root() / "tenants/t1/config/risk_governor_rules.json"), R"({"changed": true})");
}

// The clock is not advanced between the three calls, so all of them start from the tag
// 20270115080000 and the later ones must take the suffixes -1 and -2.
TEST_F(Snapshots, TwoSnapshotsInOneSecondKeepTheirOwnFiles) {
  testing::write_file(root() / "ops/runtime_state.json", R"({"kill_switch": false})");
  const Json before = create_snapshot(root(), "", "before the switch");
  testing::write_file(root() / "ops/runtime_state.json", R"({"kill_switch": true})");
  const Json after = create_snapshot(root(), "", "after the switch");
  const Json third = create_snapshot(root(), "", "again");
  EXPECT_EQ(before["tag"], "20270115080000");
  EXPECT_EQ(after["tag"], "20270115080000-1");
  EXPECT_EQ(third["tag"], "20270115080000-2");

  // The kill switch value tells the snapshots apart. Had the second one written into the first
  // one's folder, this rollback would give true.
  rollback_snapshot(root(), "", before["tag"].get<std::string>());
  EXPECT_EQ(testing::read_file(root() / "ops/runtime_state.json"), R"({"kill_switch": false})");
  rollback_snapshot(root(), "", after["tag"].get<std::string>());
  EXPECT_EQ(testing::read_file(root() / "ops/runtime_state.json"), R"({"kill_switch": true})");
  std::vector<std::string> tags;
  // Held in a named variable because the loop walks a reference into it; looping over an element
  // of the returned temporary would leave that reference dangling under rules before C++23.
  const Json listed = list_snapshots(root(), "");
  for (const auto& e : listed["manifest"]["snapshots"]) tags.push_back(e["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"20270115080000", "20270115080000-1", "20270115080000-2"}));
}

TEST_F(Snapshots, TheEmptyTenantAndDefaultShareAFolderButNotTheirFiles) {
  // The workspace `tenants/default` has its own risk rules.
  core::tenant_paths(root(), "default");
  testing::write_file(root() / "tenants/default/config/risk_governor_rules.json", R"({"workspace": 1})");
  const Json made = create_snapshot(root(), "", "root files");
  // Changed after the root snapshot, so 1.0 can now come only from the snapshot and 9.0 only from
  // the live file.
  testing::write_file(root() / "config/risk_governor_rules.json", R"({"max_risk": 9.0})");

  // The workspace's snapshot in the same second gets a tag of its own.
  const Json workspace = create_snapshot(root(), "default", "workspace files");
  // Both scopes store under tenants/default/snapshots, so the root snapshot has already used the
  // plain tag.
  EXPECT_EQ(workspace["tag"], "20270115080000-1");
  EXPECT_EQ(testing::read_file(root() / "tenants/default/snapshots" / made["tag"].get<std::string>() / "risk.json"),
            R"({"max_risk": 1.0})");
  // Now both live files differ from their own snapshots (2 against 1, 9.0 against 1.0), so a
  // restore by the wrong scope would show in either.
  testing::write_file(root() / "tenants/default/config/risk_governor_rules.json", R"({"workspace": 2})");

  // Neither scope's rollback takes the other's snapshot.
  for (const auto& [tenant, tag] : {std::pair<std::string, std::string>{"default", made["tag"]},
                                    std::pair<std::string, std::string>{"", workspace["tag"]}}) {
    SCOPED_TRACE(tenant + " " + tag);
    // Each scope is given the other's tag. The folder exists in both cases, so the refusal has to
    // rest on the scope and not on a missing folder.
    EXPECT_THROW(rollback_snapshot(root(), tenant, tag), SnapshotNotFound);
  }
  EXPECT_EQ(testing::read_file(root() / "tenants/default/config/risk_governor_rules.json"), R"({"workspace": 2})");
  EXPECT_EQ(testing::read_file(root() / "config/risk_governor_rules.json"), R"({"max_risk": 9.0})");

  // Each restores its own.
  EXPECT_EQ(rollback_snapshot(root(), "default", workspace["tag"].get<std::string>())["tenant_id"], "default");
  EXPECT_EQ(testing::read_file(root() / "tenants/default/config/risk_governor_rules.json"), R"({"workspace": 1})");
  EXPECT_EQ(testing::read_file(root() / "config/risk_governor_rules.json"), R"({"max_risk": 9.0})");
  rollback_snapshot(root(), "", made["tag"].get<std::string>());
  EXPECT_EQ(testing::read_file(root() / "config/risk_governor_rules.json"), R"({"max_risk": 1.0})");
}

TEST_F(Snapshots, TheRolloutManagersRollbackRestoresTheLastKnownGoodTag) {
  core::tenant_paths(root(), "t2");
  const Json good = create_snapshot(root(), "t2", "evolution_promote:shadow->paper");
  // The rollout manager takes the tag to restore from this live state. It is written after the
  // snapshot, so the restored runtime state cannot contain it.
  testing::write_file(root() / "tenants/t2/ops/runtime_state.json",
                      Json{{"last_known_good_tag", good["tag"]}, {"promotion_mode", "paper"}}.dump());
  evolution::set_config_snapshots(std::make_shared<FileConfigSnapshots>());
  const Json r = evolution::trigger_auto_rollback(root(), "t2", Json{{"id", "latency"}});
  // The store outlives the test's own objects, so it is cleared before the checks; a failed check
  // then cannot leave it set for later tests.
  evolution::set_config_snapshots(nullptr);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["snapshot"]["tag"], good["tag"]);
  EXPECT_FALSE(r.contains("kill_switch_activated"));
  // The runtime state is the snapshot's again (no known-good tag was set then).
  EXPECT_FALSE(core::load_runtime_state(root(), "t2").contains("last_known_good_tag"));
}

TEST_F(Snapshots, APromotionSnapshotTakenThroughTheRolloutManagerIsStoredAndCurrent) {
  evolution::set_config_snapshots(std::make_shared<FileConfigSnapshots>());
  const Json taken = evolution::create_config_snapshot(root(), "t3", "evolution_promote:shadow->paper");
  evolution::set_config_snapshots(nullptr);
  // Stops the test here if no tag came back, since comparing a null tag with `current` would prove
  // nothing.
  ASSERT_TRUE(taken["tag"].is_string()) << taken.dump();
  const Json listed = list_snapshots(root(), "t3");
  EXPECT_EQ(listed["manifest"]["current"], taken["tag"]) << listed.dump();
  // Without a store nothing is taken, and the caller is told so.
  EXPECT_TRUE(evolution::create_config_snapshot(root(), "t3", "x")["tag"].is_null());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
