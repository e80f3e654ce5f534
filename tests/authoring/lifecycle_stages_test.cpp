/*
 * Checks the stages a strategy passes through from sandbox to full and back, and what each move
 * leaves on disk. The stage comes from the strategy's lifecycle.json when that holds a valid one,
 * and otherwise from the trust level in its manifest. A move rewrites lifecycle.json, and the
 * named moves also carry the new stage into the manifest and the unified state, so the tests make
 * a move and then read the other copies back. The final tests bring in the review board and force
 * failed writes through a hook on the atomic rename.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "authoring/lifecycle_stages.hpp"
#include "authoring/review_board.hpp"
#include "base/file_io.hpp"
#include "strategy/plugin_files.hpp"
#include <cerrno>
#include "strategy/unified_state.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace fs = std::filesystem;
namespace pt = pelmora::testing;

class Lifecycle : public ::testing::Test {
 protected:
  fs::path root() const { return fx.app_dir(); }
  fs::path manifest(const std::string& id) const { return root() / "strategies" / (id + ".manifest.json"); }
  void plant_manifest(const std::string& id, const std::string& level) {
    pt::write_file(manifest(id), Json{{"strategy_id", id}, {"entrypoint", "strategies." + id}, {"trust_level", level}}.dump());
  }
  // Writes the stage file directly, past the rules of transition(), so a test can begin at any
  // stage or with a value that is not one.
  void plant_stage(const std::string& id, const std::string& stage) {
    pt::write_file(root() / "strategies" / id / "lifecycle.json", Json{{"strategy_id", id}, {"stage", stage}}.dump());
  }
  // Has to be declared before stages, whose initializer reads app_dir() from it.
  pt::AppDirFixture fx;
  StrategyLifecycle stages{fx.app_dir()};
};

TEST_F(Lifecycle, MovesTable) {
  // Moves go one step forward or one step back, and no stage can be skipped. The table is written
  // out here so that a change to the rules in the code shows up as a failure.
  const std::map<std::string, std::vector<std::string>> allowed = {{"sandbox", {"marketplace"}},
                                                                   {"marketplace", {"paper", "sandbox"}},
                                                                   {"paper", {"canary", "marketplace"}},
                                                                   {"canary", {"full", "paper"}},
                                                                   {"full", {"canary"}}};
  // Tries every pair, including a stage to itself, which must be refused. Each pair has its own
  // id, so none starts from what an earlier one left behind.
  for (std::string_view from : kLifecycleStages) {
    for (std::string_view to : kLifecycleStages) {
      const std::string id = std::string(from) + "_to_" + std::string(to);
      SCOPED_TRACE(id);
      plant_stage(id, std::string(from));
      const auto& ok = allowed.at(std::string(from));
      const bool allowed_move = std::find(ok.begin(), ok.end(), to) != ok.end();
      const Json r = stages.transition(id, std::string(to), "table");
      EXPECT_EQ(r["ok"].get<bool>(), allowed_move) << r.dump();
      // A refused move has to leave the stage as it was, so both outcomes are checked here.
      EXPECT_EQ(stages.get_stage(id), allowed_move ? to : from);
    }
  }
  // An id without any files counts as sandbox, and the message lists the moves open from there.
  // The escaped bytes are the UTF-8 form of the arrow.
  EXPECT_EQ(stages.transition("fresh", "paper", "x"),
            (Json{{"ok", false}, {"error", "Invalid transition: sandbox \xE2\x86\x92 paper (allowed: ['marketplace'])"}}));
  // The refusal must not create a directory for the unknown id.
  EXPECT_FALSE(fs::exists(root() / "strategies" / "fresh"));
  // Sandbox to marketplace is an allowed move, so it is the id that is refused here: its path step
  // would lead out of the strategies directory.
  EXPECT_FALSE(stages.transition("../up", "marketplace", "x")["ok"].get<bool>());
}

TEST_F(Lifecycle, StageFollowsTheFileElseTheManifest) {
  // Levels that are not stage names are mapped: builtin, proven and the live ones to full, shadow
  // and retired to sandbox. LIVE_REDUCED shows that case does not matter.
  struct Case { const char* trust_level; const char* stage; } cases[] = {
      {"builtin", "full"}, {"proven", "full"}, {"live_full", "full"}, {"LIVE_REDUCED", "full"}, {"full", "full"},
      {"paper", "paper"},  {"canary", "canary"}, {"marketplace", "marketplace"}, {"sandbox", "sandbox"},
      {"shadow", "sandbox"}, {"retired", "sandbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trust_level);
    plant_manifest("m", c.trust_level);
    EXPECT_EQ(stages.get_stage("m"), c.stage);
  }
  EXPECT_EQ(stages.get_stage("nothing"), "sandbox");
  plant_manifest("m", "paper");
  plant_stage("m", "retired");  // not a stage: the manifest decides
  EXPECT_EQ(stages.get_stage("m"), "paper");
  pt::write_file(root() / "strategies" / "m" / "lifecycle.json", "{damaged");
  EXPECT_EQ(stages.get_stage("m"), "paper");
  // The damaged file does not block the move. The manifest's paper is the starting point, and the
  // file is replaced by a readable one whose history begins with this entry.
  ASSERT_TRUE(stages.transition("m", "canary", "go")["ok"].get<bool>());
  const Json file = pt::read_json_file(root() / "strategies" / "m" / "lifecycle.json");
  EXPECT_EQ(file["stage"], "canary");
  EXPECT_EQ(file["history"].size(), 1u);
  // A lifecycle file was already there, though damaged, and the move does not add this key. In the
  // history test, where no file existed before the first move, it is present.
  EXPECT_FALSE(file.contains("created_at"));
}

TEST_F(Lifecycle, HistoryKeepsTheNewestFifty) {
  // The moves are numbered 0 to 59 and alternate between two stages. The limit of 50 drops the ten
  // oldest, so the first one kept is move 10.
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(stages.transition("h", i % 2 == 0 ? "marketplace" : "sandbox", "move " + std::to_string(i) + " 金")["ok"]
                    .get<bool>());
  const fs::path path = root() / "strategies" / "h" / "lifecycle.json";
  const Json file = pt::read_json_file(path);
  ASSERT_EQ(file["history"].size(), kLifecycleHistoryMax);
  EXPECT_EQ(file["history"][0]["reason"], "move 10 金");
  EXPECT_EQ(file["history"][49]["reason"], "move 59 金");
  // Move 59 is odd, so it goes to sandbox and comes from marketplace.
  EXPECT_EQ(file["history"][49]["previous_stage"], "marketplace");
  // A move made without metrics stores an empty object and not null.
  EXPECT_EQ(file["history"][49]["metrics_at_transition"], Json::object());
  EXPECT_EQ(file["stage"], "sandbox");
  EXPECT_TRUE(file["created_at"].is_string());
  EXPECT_NE(pt::read_file(path).find("\\u91d1"), std::string::npos);  // non-ASCII escaped
}

TEST_F(Lifecycle, NamedMovesMirrorIntoManifestAndUnifiedState) {
  plant_manifest("u", "sandbox");
  plant_manifest("norow", "sandbox");
  // Only u gets a row in the unified state. The other planted id has a manifest and no row, for
  // the check near the end.
  Json state = Json{{"strategies", Json{{"u", Json{{"strategy_id", "u"}, {"lifecycle_stage", "sandbox"}}}}}};
  ASSERT_TRUE(strategy::save_unified_state(state, root()));

  const Json approved = stages.approve_to_marketplace("u", "ann", "fine");
  EXPECT_EQ(approved, (Json{{"ok", true}, {"from", "sandbox"}, {"to", "marketplace"}, {"reason", "approved_by:ann | fine"}}));
  EXPECT_EQ(pt::read_json_file(manifest("u"))["trust_level"], "marketplace");
  // Reviewer and notes are stored twice: joined in the reason and as separate keys here.
  EXPECT_EQ(pt::read_json_file(root() / "strategies/u/lifecycle.json")["history"][0]["metrics_at_transition"],
            (Json{{"reviewer", "ann"}, {"notes", "fine"}}));
  ASSERT_TRUE(stages.deploy_to_paper("u", "ready")["ok"].get<bool>());
  EXPECT_EQ(pt::read_json_file(manifest("u"))["trust_level"], "paper");
  // The unified state is cached in memory, so without this call the load below could return a copy
  // from before the move.
  strategy::invalidate_cache();
  EXPECT_EQ(strategy::load_unified_state(root())["strategies"]["u"]["lifecycle_stage"], "paper");

  EXPECT_FALSE(stages.reject_to_sandbox("u", "no")["ok"].get<bool>());  // paper cannot go straight back
  EXPECT_EQ(pt::read_json_file(manifest("u"))["trust_level"], "paper");
  // The way back from paper to sandbox leads through marketplace, so that step is taken first.
  ASSERT_TRUE(stages.transition("u", "marketplace", "step back")["ok"].get<bool>());
  ASSERT_TRUE(stages.reject_to_sandbox("u", "no")["ok"].get<bool>());
  EXPECT_EQ(pt::read_json_file(manifest("u"))["trust_level"], "sandbox");
  strategy::invalidate_cache();
  EXPECT_EQ(strategy::load_unified_state(root())["strategies"]["u"]["lifecycle_stage"], "sandbox");

  // No row: none is made. No manifest: the move still stands.
  ASSERT_TRUE(stages.approve_to_marketplace("norow")["ok"].get<bool>());
  strategy::invalidate_cache();
  EXPECT_FALSE(strategy::load_unified_state(root())["strategies"].contains("norow"));
  ASSERT_TRUE(stages.approve_to_marketplace("nomanifest")["ok"].get<bool>());
  EXPECT_FALSE(fs::exists(manifest("nomanifest")));
}

TEST_F(Lifecycle, Listings) {
  fs::create_directories(root() / "strategies");
  Json empty = stages.list_strategies_by_stage();
  // Every stage keeps its key with an empty list, so a caller can index by stage without testing
  // for it.
  EXPECT_EQ(empty, (Json{{"sandbox", Json::array()}, {"marketplace", Json::array()}, {"paper", Json::array()},
                         {"canary", Json::array()}, {"full", Json::array()}}));
  plant_manifest("b", "paper");
  plant_stage("b", "paper");
  // This id has a stage file and no manifest. It appears in the listing by stage but not in the
  // marketplace list, which is made from manifests.
  plant_stage("a", "full");
  // A manifest that cannot be parsed is left out and must not stop the listing of the others.
  pt::write_file(manifest("broken"), "{");
  pt::write_file(root() / "strategies" / "anon.manifest.json", Json{{"trust_level", "canary"}}.dump());
  const Json by_stage = stages.list_strategies_by_stage();
  EXPECT_EQ(by_stage["paper"], Json::array({"b"}));
  EXPECT_EQ(by_stage["full"], Json::array({"a"}));
  const auto listed = stages.list_marketplace_strategies();
  // The list is not limited to the marketplace stage: the two entries are at canary and paper.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["_lifecycle_stage"], "canary");  // anon, by its file name
  EXPECT_EQ(listed[1]["strategy_id"], "b");
  EXPECT_EQ(listed[1]["_manifest_path"], manifest("b").string());
}

}  // namespace PELMORA_UNITY_ID

namespace PELMORA_UNITY_ID {

// A write that fails (here: the rename of the atomic writer) leaves each
// file as it was and says so.
TEST(FailedRewrites, KeepEveryFileWhole) {
  pt::AppDirFixture fx;
  const fs::path strategies = fx.app_dir() / "strategies";
  pt::write_file(strategies / "w.manifest.json",
                 Json{{"strategy_id", "w"}, {"entrypoint", "strategies.w"}, {"trust_level", "marketplace"}}.dump(2));
  authoring::StrategyReviewBoard board;
  // The starting state of all three files has to be written before the hook is set, since every
  // atomic rename fails after that.
  board.submit("w");
  const fs::path board_file = fx.app_dir() / "logs" / "strategy_review_board.json";
  StrategyLifecycle stages(fx.app_dir());
  ASSERT_TRUE(stages.transition("w", "paper", "before")["ok"].get<bool>());
  const fs::path lifecycle = strategies / "w" / "lifecycle.json";
  // Raw text is kept and not parsed JSON, so a file rewritten with the same values in another
  // format would also be noticed.
  const std::string board_before = pt::read_file(board_file);
  const std::string manifest_before = pt::read_file(strategies / "w.manifest.json");
  const std::string lifecycle_before = pt::read_file(lifecycle);

  // The error is returned in place of the rename, so the new content never reaches the target
  // file.
  base::set_atomic_rename_hook([](const fs::path&, const fs::path&) { return EIO; });
  EXPECT_THROW(board.approve("w", "ann"), std::runtime_error);
  EXPECT_EQ(board.get("w")->status, authoring::ReviewStatus::pending);  // the change is not kept either
  // This function reports the failure by returning false, where the board and the stages throw, so
  // its callers have to look at the result.
  EXPECT_FALSE(strategy::set_manifest_trust_level(strategies / "w.manifest.json", "paper"));
  EXPECT_THROW(stages.transition("w", "canary", "during"), std::runtime_error);
  // The hook is set through a free function and outlives this test, so it has to be cleared before
  // anything else writes. EXPECT_THROW catches the exceptions above, so this line is reached.
  base::set_atomic_rename_hook(nullptr);

  EXPECT_EQ(pt::read_file(board_file), board_before);
  EXPECT_EQ(pt::read_file(strategies / "w.manifest.json"), manifest_before);
  EXPECT_EQ(pt::read_file(lifecycle), lifecycle_before);
  // A failed rename must not leave its temporary file behind either, so the three directories that
  // hold the targets are searched for .tmp files.
  std::vector<std::string> left;
  for (const auto& dir : {strategies, strategies / "w", fx.app_dir() / "logs"})
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".tmp") left.push_back(e.path().string());
  EXPECT_TRUE(left.empty());
}

// The board keeps the keys of its file that it does not own.
TEST(FailedRewrites, BoardKeepsForeignKeys) {
  pt::AppDirFixture fx;
  // The operator key stands for data put there by someone else. A writer that built the file from
  // its own fields alone would lose it on the first submit.
  pt::write_file(fx.app_dir() / "logs" / "strategy_review_board.json",
                 R"({"updated_at": "old", "queue": {}, "operator": {"note": "keep"}})");
  authoring::StrategyReviewBoard().submit("k");
  const Json file = pt::read_json_file(fx.app_dir() / "logs" / "strategy_review_board.json");
  EXPECT_EQ(file["operator"], (Json{{"note", "keep"}}));
  EXPECT_TRUE(file["queue"].contains("k"));
}

}  // namespace PELMORA_UNITY_ID
