/*
 * Checks the strategy asset functions from compile through registration, review and promotion to
 * the review board wrappers. Compile calls return a result object, whose artifact_ref is handed on
 * to registration to build a marketplace row. Review calls take a whole state document and return
 * the changed state together with the stage the row had before. The board wrappers work on stored
 * entries instead, and their effect is followed through the trust level in the strategy's manifest
 * file. Tests that touch files share the strategies directory of the fixture, while the others
 * build their state in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "authoring/review_board.hpp"
#include "authoring/strategy_assets.hpp"
#include "authoring/strategy_blueprint.hpp"
#include "authoring_fixture.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace fs = std::filesystem;
namespace pt = pelmora::testing;

// Builds the smallest state the review functions accept: a strategies map holding one row under
// the given id. Fields left out of the row are how the tests reach the defaults.
Json state_with_row(const std::string& id, Json row) { return Json{{"strategies", {{id, std::move(row)}}}}; }

AssetRegistration template_asset(const std::string& id) {
  AssetRegistration a;
  a.strategy_id = id;
  a.name = "Gold Pullback";
  a.document = "buy gold pullbacks in an uptrend";
  a.base_engine = "ema_macd";
  a.optimized = Json{{"params", {{"timeframe", "M5"}}}};
  // A string where a map belongs: registration is expected to store an empty object for it rather
  // than the text.
  a.evaluation = Json("not a map");
  a.runtime_template = Json{{"engine", "ema_macd"}};
  a.validation_report = Json{{"risk", "pass"}};
  a.now_iso = "2026-12-15T10:00:00+00:00";
  return a;
}

// Returns the message so that the caller can compare its text. If nothing is thrown, the failure
// is recorded here and the empty string makes the caller's comparison fail too; an exception of
// another type passes through and fails the test.
std::string expect_not_found(const std::function<void()>& f) {
  try {
    f();
  } catch (const StrategyNotFound& e) {
    return e.what();
  }
  ADD_FAILURE() << "no StrategyNotFound";
  return "";
}

class StrategyAssets : public pt::AuthoringTest {};

TEST_F(StrategyAssets, TemplateCompileCopiesTheRuntimeTemplate) {
  // An empty target and "asset" both mean a template, so the three spellings must give the same
  // result.
  for (const char* target : {"", "asset", "template"}) {
    SCOPED_TRACE(target);
    const Json r = compile_custom_strategy_artifact("custom_t", "T", "doc", Json{{"engine", "ema_macd"}}, target);
    EXPECT_EQ(r, (Json{{"success", true},
                       {"artifact_type", "template"},
                       {"template", {{"engine", "ema_macd"}}},
                       {"artifact_ref", Json::object()},
                       {"codegen", Json::object()}}));
  }
  // A template is returned in the result only, so no Python file may appear for it.
  EXPECT_FALSE(fs::exists(strategies() / "custom_t.py"));
}

TEST_F(StrategyAssets, PluginCompileWritesAnAuditedPluginAndRegistersItsRow) {
  require_walls();
  // The capital letter and the trailing space show that the target is normalised before it is
  // compared. No runtime template is needed for a plugin, hence the null.
  const Json r = compile_custom_strategy_artifact("custom_rsi", "RSI", "rsi oversold bounce", nullptr, "Plugin ");
  // The checks below read nested members of the result, so the test stops here on failure and
  // prints the whole result with its errors.
  ASSERT_TRUE(r["success"]) << r.dump();
  EXPECT_EQ(r["artifact_type"], "plugin");
  EXPECT_EQ(r["artifact_ref"]["entrypoint"], "strategies.custom_rsi");
  EXPECT_TRUE(fs::exists(r["artifact_ref"]["file_path"].get<std::string>()));
  EXPECT_EQ(pt::read_json_file(strategies() / "custom_rsi.manifest.json")["trust_level"], "sandbox");
  EXPECT_TRUE(r["codegen"]["valid"]);

  AssetRegistration a = template_asset("custom_rsi");
  // With the type left empty, registration has to derive "plugin" from the other fields; the row's
  // artifact_type below shows that it did.
  a.artifact_type = "";
  a.base_engine = "plugin";
  a.artifact_ref = r["artifact_ref"];
  // The state passed in is a string, not an object. Registration must still return a document with
  // a strategies map that holds the new row.
  const Json state = register_custom_strategy_asset(Json("damaged"), a);
  const Json& row = state["strategies"]["custom_rsi"];
  EXPECT_EQ(row["artifact_type"], "plugin");
  EXPECT_EQ(row["default_mode"], "plugin");
  EXPECT_EQ(row["entrypoint"], "strategies.custom_rsi");
  EXPECT_EQ(row["trust_level"], "sandbox");
  EXPECT_EQ(row["lifecycle_stage"], "marketplace");
  EXPECT_EQ(row["review_status"], "pending");
  EXPECT_EQ(row["evaluation"], Json::object());
  EXPECT_EQ(row["versions"][0]["note"], "generated_from_strategy_custom:plugin");
  EXPECT_EQ(row["review_submitted_at"], "2026-12-15T10:00:00+00:00");
  // The row keeps its own copy of the promotion state, which has to agree with its lifecycle_stage
  // and review_status.
  EXPECT_EQ(row["promotion_state"], build_promotion_state("marketplace", "pending"));
}

TEST_F(StrategyAssets, RefusedPluginIsReportedAndNothingIsWritten) {
  // The id would lead out of the strategies directory if it were used as a file name. The refusal
  // comes back as a result with success false, not as an exception.
  const Json r = compile_custom_strategy_artifact("../escape", "X", "doc", nullptr, "plugin");
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(r["error"], "插件策略编译失败");
  EXPECT_FALSE(r["errors"].empty());
  // Even the directory is absent, so the refusal happens before anything is created on disk.
  EXPECT_FALSE(fs::exists(strategies()));
}

TEST_F(StrategyAssets, ReviewTransitionsMoveTheRow) {
  // One row per transition. A null stamp means that the transition has no extra timestamp field to
  // check; reviewed_at is checked for all of them.
  struct Case {
    const char* name;
    std::function<std::pair<Json, std::string>(Json)> move;
    const char* status;
    const char* notes;
    const char* stamp;
  } cases[] = {
      {"approve", [](Json s) { return approve_strategy_market_asset(s, "c", "", "", "T"); }, "approved", "", nullptr},
      {"reject", [](Json s) { return reject_strategy_market_asset(s, "c", "ann", "risky", "T"); }, "rejected",
       "risky", "review_rejected_at"},
      {"revise", [](Json s) { return request_strategy_market_revision(s, "c", "ann", "add stops", "T"); },
       "needs_revision", "add stops", "review_revision_requested_at"},
      {"withdraw", [](Json s) { return withdraw_strategy_market_asset(s, "c", "ann", "", "T"); }, "pending",
       "earlier notes", "review_withdrawn_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same paper row with earlier notes. Approve and withdraw both pass
    // empty notes, but approve clears the old text while withdraw keeps it.
    auto [state, previous] = c.move(state_with_row("c", {{"lifecycle_stage", "paper"}, {"review_notes", "earlier notes"}}));
    EXPECT_EQ(previous, "paper");
    const Json& row = state["strategies"]["c"];
    EXPECT_EQ(row["lifecycle_stage"], "marketplace");
    EXPECT_EQ(row["review_status"], c.status);
    // The approve case passes an empty reviewer, which is stored as "admin"; the others name
    // "ann".
    EXPECT_EQ(row["reviewed_by"], std::string(c.name) == "approve" ? "admin" : "ann");
    EXPECT_EQ(row["review_notes"], c.notes);
    EXPECT_EQ(row["reviewed_at"], "T");
    if (c.stamp) EXPECT_EQ(row[c.stamp], "T");
    EXPECT_EQ(row["promotion_state"], build_promotion_state("marketplace", c.status));
  }
  // The row has no lifecycle_stage, so the stage reported as previous is the default, "sandbox".
  // Promotion also turns a disabled row on and puts the third argument, "P", into promoted_at.
  auto [promoted, before] = promote_strategy_market_asset_to_paper(
      state_with_row("c", {{"enabled", false}, {"review_status", "approved"}}), "c", "P");
  EXPECT_EQ(before, "sandbox");
  EXPECT_EQ(promoted["strategies"]["c"]["lifecycle_stage"], "paper");
  EXPECT_EQ(promoted["strategies"]["c"]["enabled"], true);
  EXPECT_EQ(promoted["strategies"]["c"]["promotion_state"], build_promotion_state("paper", "approved", "P"));

  EXPECT_EQ(expect_not_found([] { approve_strategy_market_asset(Json::object(), "ghost"); }), "未找到策略: ghost");
  // The id exists here, but its row is empty, and an empty row counts as not found.
  EXPECT_EQ(expect_not_found([] { build_strategy_review_explanation(state_with_row("e", Json::object()), "e"); }),
            "未找到策略: e");
}

TEST_F(StrategyAssets, ExplanationNamesBlockersAndNextAction) {
  // Blockers are compared as whole arrays, so their order matters: the missing review comes before
  // the open risk check. In the first case the row is already at paper and nothing blocks it, yet
  // the next action keeps the promotion text.
  struct Case { const char* status; const char* stage; const char* risk; Json blockers; const char* next; } cases[] = {
      {"approved", "paper", "pass", Json::array(), "晋级到 Paper"},
      {"approved", "marketplace", "pass", {"已通过审核，下一步应晋级到 Paper"}, "晋级到 Paper"},
      {"", "", "needs_review", {"尚未完成人工审核", "风控约束仍需补充或确认"}, "等待审核"},
      {"NEEDS_REVISION ", "marketplace", "pass", {"需要先按审核意见补充或修改策略"}, "按意见修改后重新提交审核"},
      {"rejected", "marketplace", "pass", {"策略已被驳回，需修正后重新提交"}, "修正策略并重新提交"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Json x = build_strategy_review_explanation(
        state_with_row("c", {{"review_status", c.status}, {"lifecycle_stage", c.stage},
                             {"validation_report", {{"risk", c.risk}, {"status", "pass"}}}}),
        "c");
    EXPECT_EQ(x["blockers"], c.blockers);
    EXPECT_EQ(x["next_action"], c.next);
    // Without a display name the id serves as the name, and without notes the summary is a fixed
    // sentence whatever the status.
    EXPECT_EQ(x["name"], "c");
    EXPECT_EQ(x["summary"], "当前策略已进入集市流程，但仍需按审核状态继续推进。");
  }
  // Here the notes are present, so they replace the fixed summary after trimming, and the absent
  // stage reads as marketplace.
  const Json x = build_strategy_review_explanation(
      state_with_row("c", {{"display_name", "D"}, {"review_notes", " notes "}}), "c");
  EXPECT_EQ(x["name"], "D");
  EXPECT_EQ(x["summary"], "notes");
  EXPECT_EQ(x["lifecycle_stage"], "marketplace");
}

TEST_F(StrategyAssets, BoardWrappersMirrorReviewAndTheManifest) {
  // The manifest is planted by hand at sandbox, so each change of level below must come from a
  // review call.
  pt::write_file(strategies() / "c.manifest.json", Json{{"strategy_id", "c"}, {"trust_level", "sandbox"}}.dump(2));
  // Reads the file anew on each call, so a check sees what the last wrapper wrote.
  auto level = [&] { return pt::read_json_file(strategies() / "c.manifest.json")["trust_level"]; };

  // Approving a strategy never submitted first submits it.
  EXPECT_EQ(approve_review_entry("c", "ann", "ok", "marketplace_review", Json{{"verdict", "pass"}}),
            (Json{{"available", true}, {"approved", true}, {"status", "approved"}}));
  EXPECT_EQ(StrategyReviewBoard().get("c")->source, "marketplace_review");
  EXPECT_EQ(level(), "paper");
  EXPECT_TRUE(is_review_approved("c"));
  // Submitting again must not reopen a finished review: submitted is false and the status stays
  // approved.
  EXPECT_EQ(submit_review_entry("c", "custom_draft"), (Json{{"available", true}, {"submitted", false}, {"status", "approved"}}));

  // Taken out of "approved", the paper manifest goes back to sandbox.
  EXPECT_EQ(withdraw_review_entry("c", "ann", "", "marketplace_review"),
            (Json{{"available", true}, {"withdrawn", true}, {"status", "pending"}}));
  EXPECT_EQ(level(), "sandbox");
  EXPECT_FALSE(is_review_approved("c"));
  EXPECT_EQ(reject_review_entry("c", "ann", "no", "marketplace_review")["status"], "rejected");
  EXPECT_EQ(request_review_revision("c", "ann", "more", "marketplace_review")["status"], "needs_revision");
  // An id the board has never seen is simply not approved; the question does not throw.
  EXPECT_FALSE(is_review_approved("ghost"));
}

}  // namespace PELMORA_UNITY_ID
