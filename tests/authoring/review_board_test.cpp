/*
 * Exercises the review queue for generated strategies and its effect on what the engine runs. The
 * queue is kept in a JSON file that each new board reads, so the tests often build a second board
 * to prove that a change reached the disk. Approval raises the trust level in the strategy's
 * manifest and leaving approval lowers it again. The final test follows that level into a separate
 * engine process, which asks the plug-in for signals only while it is approved.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "authoring/code_generator.hpp"
#include "authoring/review_board.hpp"
#include "authoring_fixture.hpp"
#include "base/env.hpp"
#include "base/subprocess.hpp"
#include "core/app_config.hpp"
#include "strategy/plugin_files.hpp"
#include "support/fake_http_server.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace fs = std::filesystem;
namespace pt = pelmora::testing;

class ReviewBoard : public ::testing::Test {
 protected:
  fs::path board_file() const { return fx.app_dir() / "logs" / "strategy_review_board.json"; }
  fs::path manifest(const std::string& id) const { return fx.app_dir() / "strategies" / (id + ".manifest.json"); }
  // "extra" and the non-ASCII name mean nothing to the board. They are there so that a rewrite of
  // the manifest which drops unknown keys or damages text becomes visible.
  void plant_manifest(const std::string& id, const std::string& level) {
    pt::write_file(manifest(id), Json{{"strategy_id", id},
                                      {"name", "名前"},
                                      {"entrypoint", "strategies." + id},
                                      {"trust_level", level},
                                      {"extra", Json{{"kept", true}}}}
                                     .dump(2));
  }
  // Reads the manifest from disk on every call, so it reports what the board has written and not
  // what it holds in memory.
  std::string level(const std::string& id) const { return pt::read_json_file(manifest(id))["trust_level"]; }

  pt::AppDirFixture fx;
  // Time moves only when a test advances it, which gives submissions known and distinct times.
  pt::ClockGuard clock;
};

TEST_F(ReviewBoard, QueueOperationsAndTheirFile) {
  StrategyReviewBoard board;
  // The inner catch checks the message and rethrows; without the `throw` the exception would end
  // there and EXPECT_THROW would report that nothing was thrown.
  EXPECT_THROW(
      {
        try {
          board.approve("ghost");
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "Strategy not in review queue: ghost");
          throw;
        }
      },
      std::out_of_range);
  // A refused approval must not create the queue file as a side effect.
  EXPECT_FALSE(fs::exists(board_file()));

  board.submit("a", "ai_generated", "code", Json{{"score", 1.5}});
  // Makes "b" five seconds newer than "a"; the newest-first order checked further down depends on
  // this gap.
  clock.clock().advance(5.0);
  // A sandbox result that is not an object is accepted, but it is stored as null, as the file
  // check below shows.
  board.submit("b", "custom_draft", "", Json("not a map"));
  board.approve("a", "ann", "looks fine");
  // Approving again with empty notes replaces the reviewer but keeps the earlier notes: "ann"
  // becomes "bob" while "looks fine" stays. Rejection treats empty notes the same way.
  board.approve("a", "bob", "");
  EXPECT_EQ(board.get("a")->notes, "looks fine");
  EXPECT_EQ(board.get("a")->reviewer, "bob");
  board.reject("b", "ann", "too risky");
  board.reject("b", "ann", "");
  EXPECT_EQ(board.get("b")->notes, "too risky");
  // Unlike notes, revisions accumulate: each request adds an entry in call order, even one with
  // empty feedback, so two calls leave two entries.
  board.request_revision("b", "cat", "tighten stops");
  board.request_revision("b", "dan", "");
  ASSERT_EQ(board.get("b")->revisions.size(), 2u);
  EXPECT_EQ(board.get("b")->revisions[0]["feedback"], "tighten stops");
  EXPECT_EQ(board.get("b")->revisions[1]["reviewer"], "dan");
  EXPECT_EQ(board.get("b")->status, ReviewStatus::needs_revision);

  // Read back by a fresh board: order, fields and layout kept.
  StrategyReviewBoard again;
  EXPECT_TRUE(again.is_approved("a"));
  EXPECT_FALSE(again.is_approved("b"));
  EXPECT_EQ(again.list_approved().size(), 1u);
  EXPECT_TRUE(again.list_pending().empty());
  EXPECT_EQ(again.list_all()[0].strategy_id, "b");  // newest submission first
  const Json file = pt::read_json_file(board_file());
  // Collected in file order and compared as a sequence. The expected order is not alphabetical
  // (submitted_at stands before reviewer), so a writer that sorted its keys would fail here.
  std::vector<std::string> keys;
  for (auto it = file["queue"]["a"].begin(); it != file["queue"]["a"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"strategy_id", "source", "status", "submitted_at", "reviewer",
                                            "reviewed_at", "notes", "sandbox_result", "revisions"}));
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the comma.
  EXPECT_EQ(file["queue"]["a"]["sandbox_result"], (Json{{"score", 1.5}}));
  EXPECT_TRUE(file["queue"]["b"]["sandbox_result"].is_null());
  EXPECT_EQ(file["queue"]["a"]["status"], "approved");
  // The timestamp has to carry an explicit UTC offset.
  EXPECT_NE(file["updated_at"].get<std::string>().find("+00:00"), std::string::npos);

  // Resubmitting keeps the place and clears the review.
  again.submit("a");
  // Copies the entry, so the checks below do not depend on what later calls do to the queue.
  const ReviewEntry fresh = *again.get("a");
  EXPECT_EQ(fresh.status, ReviewStatus::pending);
  EXPECT_EQ(fresh.reviewer, "");
  EXPECT_EQ(fresh.notes, "");
  EXPECT_TRUE(fresh.revisions.empty());
  EXPECT_FALSE(again.is_approved("a"));
  // "a" is still the first key in the file although its submission is now the newest: the file
  // keeps insertion order, and only list_all sorts by time.
  EXPECT_EQ(pt::read_json_file(board_file())["queue"].begin().key(), "a");
  // The result tells whether there was an entry to remove, so the second call on the same id gives
  // false and does not throw.
  EXPECT_TRUE(again.remove("a"));
  EXPECT_FALSE(again.remove("a"));
  // A new board has only the file to go by, so this shows that the removal was saved.
  EXPECT_FALSE(StrategyReviewBoard().get("a"));
}

TEST_F(ReviewBoard, MalformedEntriesAreSkippedAndTheRestRead) {
  // Three ways to be malformed: bad1 is not an object, bad2 carries an id other than its key and
  // no status, bad3 has an unknown status. "good" is imperfect too, with a string for revisions
  // and no submission time, but has to survive.
  pt::write_file(board_file(), R"({"updated_at": "x", "queue": {
      "bad1": 7,
      "bad2": {"strategy_id": "other"},
      "bad3": {"strategy_id": "bad3", "status": "lost"},
      "good": {"strategy_id": "good", "source": "demand_driven", "status": "approved", "revisions": "junk"}}})");
  pt::LogCapture log;
  StrategyReviewBoard board;
  ASSERT_EQ(board.list_all().size(), 1u);
  EXPECT_TRUE(board.is_approved("good"));
  // A field of the wrong type falls back to empty here instead of costing the whole entry.
  EXPECT_TRUE(board.get("good")->revisions.empty());
  EXPECT_TRUE(log.contains("skipping a malformed entry bad1"));
  // JSON cut off in the middle: the constructor must not throw, and the board starts empty.
  pt::write_file(board_file(), "{\"queue\": {\"a\": ");
  EXPECT_TRUE(StrategyReviewBoard().list_all().empty());
}

TEST_F(ReviewBoard, ApprovalRaisesTheManifestAndLeavingApprovalLowersIt) {
  plant_manifest("plug", "sandbox");
  {
    // The inner scope ends the board before the manifest is read, so the new level has to be on
    // disk by then.
    StrategyReviewBoard board;
    board.submit("plug");
    board.approve("plug", "ann");
  }
  EXPECT_EQ(level("plug"), "paper");
  const Json m = pt::read_json_file(manifest("plug"));
  EXPECT_EQ(m["extra"], (Json{{"kept", true}}));
  EXPECT_EQ(m.begin().key(), "strategy_id");
  EXPECT_NE(pt::read_file(manifest("plug")).find("名前"), std::string::npos);  // non-ASCII kept

  // Every way out of "approved" brings a manifest at "paper" back to
  // "sandbox"; a manifest at another level stays where it is.
  using Leave = std::function<void(StrategyReviewBoard&)>;
  // Each way of leaving runs from two starting levels, ten runs in all. From "paper" the manifest
  // must end at "sandbox"; from "canary" it must stay at "canary".
  struct Case { const char* name; Leave leave; } cases[] = {
      {"reject", [](StrategyReviewBoard& b) { b.reject("plug", "ann", "no"); }},
      {"request_revision", [](StrategyReviewBoard& b) { b.request_revision("plug", "ann", "more"); }},
      {"reopen_pending", [](StrategyReviewBoard& b) { b.reopen_pending("plug"); }},
      {"resubmit", [](StrategyReviewBoard& b) { b.submit("plug"); }},
      {"delete", [](StrategyReviewBoard& b) { b.remove("plug"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string start : {"paper", "canary"}) {
      StrategyReviewBoard board;
      // An entry left in the file by the previous run goes back to pending here, so every run
      // starts from the same status.
      board.submit("plug");
      board.approve("plug");
      // Has to follow approve, which changes the level itself; set earlier, the starting level
      // would not be certain.
      strategy::set_manifest_trust_level(manifest("plug"), start);
      c.leave(board);
      EXPECT_EQ(level("plug"), start == "paper" ? "sandbox" : "canary");
      EXPECT_EQ(pt::read_json_file(manifest("plug"))["extra"], (Json{{"kept", true}}));
    }
  }
  // Leaving another status leaves the manifest alone.
  StrategyReviewBoard board;
  board.submit("plug");
  // The level is raised by hand while the entry is only pending. Rejecting it now leaves "paper"
  // in place, unlike the reject case above, which started from approved.
  strategy::set_manifest_trust_level(manifest("plug"), "paper");
  board.reject("plug");
  EXPECT_EQ(level("plug"), "paper");
  // An id that forms no path, and a strategy without manifest: only the queue.
  board.submit("../plug");
  board.approve("../plug");
  // Approval succeeds without a manifest and must not create one.
  board.submit("template_only");
  EXPECT_EQ(board.approve("template_only").status, ReviewStatus::approved);
  EXPECT_FALSE(fs::exists(manifest("template_only")));
}

// The engine's own pipeline cycle asks an approved plug-in and stops asking
// it once it is rejected.
class ReviewedPluginInThePipeline : public pt::AuthoringTest {
 protected:
  // Runs one pipeline cycle in a separate engine process and captures both of its streams. The
  // child works on the fixture's app directory, so all that passes between test and engine is what
  // lies on disk there.
  base::CompletedProcess run_once() {
    base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                     {"HOME", fx.home().string()},
                     {"PELMORA_APP_DIR", fx.app_dir().string()},
                     {"PELMORA_PLUGIN_HOST", PELMORA_PLUGIN_HOST_PATH},
                     {"PMR_RUNTIME_GATE_PASSED", "1"}};
    base::SpawnOptions o;
    // Only a pointer is stored, so `env` must stay alive until base::run has returned.
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120;
    // The output path among the arguments is relative, so the working directory decides where the
    // signal file lands.
    o.cwd = fx.app_dir();
    return base::run({PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", (fx.app_dir() / "snap.json").string(),
                      "--output-path", "data/outbox/signal.json", "--source", "file", "--execution-mode", "mock",
                      "--runtime-intent", "offline_train", "--once"},
                     o);
  }
};

TEST_F(ReviewedPluginInThePipeline, ApprovedRunsRejectedDoesNot) {
  require_walls();
  pt::FakeHttpServer server;
  // The marker is printed before any trading logic, so it shows that the plug-in was asked
  // whatever signal it then returns. The runs look for it in the engine's stderr.
  const std::string body = "print('plugin-asked-marker')\n" + std::string(pt::kTradingModelBody);
  server.set_response("/v1/chat/completions",
                      {200, Json{{"choices", Json::array({Json{{"message", Json{{"content",
                                                                 "```python\n" + body + "\n```"}}}}})}}.dump()});
  core::save_app_config(Json{{"deepseek_base_url", server.base_url()}});
  fx.env().set("DEEPSEEK_API_KEY", "sk-board-test");
  ASSERT_TRUE(StrategyCodeGenerator().generate("reviewed crossover", "reviewed")["valid"].get<bool>());
  // The flag stays on and the bars stay the same for all three runs, which leaves the review
  // status as the only thing that differs between them.
  pt::write_file(fx.app_dir() / "config" / "strategy_rules_v3.json",
                 Json{{"feature_flags", Json{{"plugin_signals", true}}}}.dump());
  const Json bars = pt::swinging_bars(200);
  pt::write_file(fx.app_dir() / "snap.json", Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}, {"bars", bars}}.dump());

  // Still at "sandbox": not asked.
  auto r = run_once();
  ASSERT_EQ(r.returncode, 0) << r.err;
  EXPECT_EQ(r.err.find("plugin-asked-marker"), std::string::npos);

  // Each call uses its own temporary board, so the approval finds the submission through the queue
  // file.
  StrategyReviewBoard().submit("reviewed");
  StrategyReviewBoard().approve("reviewed", "ann");
  r = run_once();
  ASSERT_EQ(r.returncode, 0) << r.err;
  EXPECT_NE(r.err.find("plugin-asked-marker"), std::string::npos) << r.err;

  StrategyReviewBoard().reject("reviewed", "ann", "changed my mind");
  // Checked before the last run, so that the missing marker there can be put down to the lowered
  // level.
  EXPECT_EQ(pt::read_json_file(fx.app_dir() / "strategies" / "reviewed.manifest.json")["trust_level"], "sandbox");
  r = run_once();
  ASSERT_EQ(r.returncode, 0) << r.err;
  EXPECT_EQ(r.err.find("plugin-asked-marker"), std::string::npos) << r.err;
}

}  // namespace PELMORA_UNITY_ID
