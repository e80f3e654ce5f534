// The parameter flow: approval with its rollback, shadow and archive files,
// rejection, review completion, rollback, the arbitrator, and the runtime
// payload the risk manager reads.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "evolution/param_flow.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Puts suggestion files on disk, runs approval, rejection, review completion or rollback on them,
// and reads the resulting files back, so the checks cover what another process would find there.
// The fixture below supplies the application folder and a clock, and its helpers write the
// suggestion and list the history events. Approval has to come before a rollback, because the
// approval writes the snapshot that rollback restores. The last test needs no fixture and calls
// the functions that work on payloads alone.
Json adviser_suggestion(double sl_atr) {
  return Json{{"generated_at", "2027-01-15T08:00:00Z"},
              {"suggestions", Json::array({Json{{"id", "P01"},
                                                {"param", "sl_atr"},
                                                {"current_value", 1.5},
                                                {"suggested_value", sl_atr},
                                                {"applied", false},
                                                {"auto_apply", false},
                                                {"source", "rule_advisor"}}})}};
}

// The fixture's members are built before a test body runs, so the paths asked for inside a test
// resolve after the application folder is in place.
class ParamFlowTest : public ::testing::Test {
 public:
  // Asks for the paths afresh on each call instead of keeping a copy, so nothing here holds a path
  // from before the folder was set.
  ParamFlowPaths p() const { return param_flow_paths(); }
  // Writes the same bytes to both places by default, which makes the two copies identical for the
  // flow. With both set to false an existing legacy copy is left as it is, not removed.
  void suggest(const Json& payload, bool both = true) {
    testing::write_file(p().suggestion, payload.dump(2));
    if (both) testing::write_file(p().legacy_suggestion, payload.dump(2));
  }
  // Keeps the order in which the events are read from the history. An event without a type appears
  // as an empty entry, so it still counts in the comparisons.
  std::vector<std::string> history_types() const {
    std::vector<std::string> out;
    for (const auto& e : base::read_ndjson(p().history)) out.push_back(e.value("event_type", ""));
    return out;
  }
  testing::AppDirFixture app;
  testing::ClockGuard clock;
};

// The starting file mixes approved parameters, keys owned by other writers and the mark of an
// earlier rollback, so one approval shows which are replaced, kept or dropped.
TEST_F(ParamFlowTest, ApprovalWritesEveryFileAndKeepsTheKeysOfOtherWriters) {
  testing::write_file(p().effective, Json{{"params", {{"sl_atr", 1.5}}},
                                         {"runtime_scheduler", {{"enabled", true}}},
                                         {"strategy_type", "trend"},
                                         {"strategy_switched_at", "2027-01-01T00:00:00Z"},
                                         {"rollout_state", "rolled_back"}}
                                         .dump());
  suggest(adviser_suggestion(2.0));
  const Json r = promote_suggestion_to_effective();
  EXPECT_TRUE(r["promoted"].get<bool>());

  const Json eff = testing::read_json_file(p().effective);
  EXPECT_EQ(eff["params"], Json({{"sl_atr", 2.0}}));
  EXPECT_EQ(eff["runtime_scheduler"], Json({{"enabled", true}}));
  EXPECT_EQ(eff["strategy_type"], "trend");
  EXPECT_EQ(eff["strategy_switched_at"], "2027-01-01T00:00:00Z");
  // The rollback mark describes the state that this approval replaces, so it must go, unlike the
  // scheduler and strategy keys above.
  EXPECT_FALSE(eff.contains("rollout_state"));
  // Offline parameters repeat the approved values and add the review mark, which stays true until
  // the review is completed.
  EXPECT_EQ(eff["offline_params"], Json({{"sl_atr", 2.0}, {"review_pending", true}}));
  EXPECT_EQ(eff["approved_count"], 1);
  // The input entry has no applied value and says it is not applied. Approval fills in 2.0 from
  // the suggested value and turns the mark to true.
  EXPECT_EQ(eff["suggestions"][0]["applied_value"], 2.0);
  EXPECT_TRUE(eff["suggestions"][0]["applied"].get<bool>());
  EXPECT_EQ(eff["current"]["method"], "approved_suggestion");
  EXPECT_EQ(eff["history"].size(), 1u);
  EXPECT_EQ(eff["promoted_at"], "2027-01-15T08:00:00Z");

  const Json rb = testing::read_json_file(p().rollback);
  EXPECT_EQ(rb["reason"], "approve_to_shadow");
  EXPECT_EQ(rb["source"], "manual_approve");
  // The snapshot holds the parameters from before the approval, 1.5 and not 2.0, since this is
  // what a rollback puts back.
  EXPECT_EQ(rb["effective_payload"]["params"], Json({{"sl_atr", 1.5}}));
  const Json shadow = testing::read_json_file(p().shadow);
  EXPECT_EQ(shadow["params"], Json({{"sl_atr", 2.0}}));
  // The shadow file carries an entry of its own instead of the adviser's P01, while its parameters
  // are the approved ones.
  EXPECT_EQ(shadow["suggestions"][0]["id"], "SHADOW");
  // The archive keeps the suggestion as the adviser gave it, without the applied marks that
  // approval adds to the effective file.
  EXPECT_EQ(testing::read_json_file(r["archive_file"].get<std::string>()), adviser_suggestion(2.0));
  // The number in the name is the clock's time in Unix seconds: 1800000000 is
  // 2027-01-15T08:00:00Z, the same moment as the promotion time checked above.
  EXPECT_EQ(fs::path(r["archive_file"].get<std::string>()).filename(), "params_applied_1800000000.json");

  // Both copies of the adviser's suggestion are gone: nothing comes back.
  EXPECT_FALSE(fs::exists(p().suggestion));
  EXPECT_FALSE(fs::exists(p().legacy_suggestion));
  // A repeated approval must fail here. If the legacy copy had stayed, it could be approved a
  // second time.
  EXPECT_THROW(promote_suggestion_to_effective(), FlowFileMissing);
  EXPECT_EQ(history_types(), std::vector<std::string>{"promote_suggestion_to_effective"});

  // The risk manager's payload carries the approved value.
  const Json payload = core::load_runtime_param_payload();
  // Follows the value to its reader: 2.0 has to come from the effective file, not merely be
  // present in it.
  EXPECT_EQ(payload["params"]["sl_atr"], 2.0);
  EXPECT_EQ(payload["_source_file"], p().effective.string());
}

// The two copies differ in value, 2.0 against 1.8, so rejecting the first must not discard the
// second, which nobody has decided on yet.
TEST_F(ParamFlowTest, ALegacyCopyThatDiffersStaysAsTheNextSuggestion) {
  suggest(adviser_suggestion(2.0), false);
  testing::write_file(p().legacy_suggestion, adviser_suggestion(1.8).dump());
  reject_current_suggestion("operator");
  ASSERT_TRUE(fs::exists(p().legacy_suggestion));
  // Rejection with only the older copy present rejects that copy.
  const Json r = reject_current_suggestion();
  EXPECT_FALSE(fs::exists(p().legacy_suggestion));
  const Json archived = testing::read_json_file(r["archive_file"].get<std::string>());
  EXPECT_EQ(archived["rejected_by"], "manual_reject");
  EXPECT_EQ(archived["payload"], adviser_suggestion(1.8));
  EXPECT_EQ(history_types(), (std::vector<std::string>{"reject_current_suggestion", "reject_current_suggestion"}));
  // Both copies have now been used up by the two rejections, so a third finds nothing and throws
  // instead of recording another event.
  EXPECT_THROW(reject_current_suggestion(), FlowFileMissing);
}

// Counterpart of the test above: with equal contents one decision covers both copies, otherwise
// the rejected values would be offered again from the logs folder.
TEST_F(ParamFlowTest, RejectingTheConfigCopyRetiresTheIdenticalLogsCopy) {
  suggest(adviser_suggestion(2.0));
  reject_current_suggestion();
  EXPECT_FALSE(fs::exists(p().suggestion));
  EXPECT_FALSE(fs::exists(p().legacy_suggestion));
}

// Each case must fail before anything is written. The flag picks the exception type: a file that
// is absent, damaged or empty counts as missing, while a readable payload without usable
// parameters is an invalid argument.
TEST_F(ParamFlowTest, ApprovalErrorsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* message;
    bool invalid_value;
  } cases[] = {
      {"no suggestion", nullptr, "suggestion file missing", false},
      {"damaged suggestion", "{\"suggestions\": [", "suggestion payload empty", false},
      {"empty suggestion", "{}", "suggestion payload empty", false},
      {"no parameters", "{\"suggestions\": [{\"id\": \"X\"}]}", "suggestion payload has no effective params", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's suggestion, which failed approvals leave in place. Removing a
    // file that does not exist is not an error, so the first case passes here too.
    fs::remove(p().suggestion);
    if (c.content) testing::write_file(p().suggestion, c.content);
    try {
      promote_suggestion_to_effective();
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.invalid_value);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const FlowFileMissing& e) {
      EXPECT_FALSE(c.invalid_value);
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(fs::exists(p().effective));
    EXPECT_FALSE(fs::exists(p().rollback));
    // The suggestion must survive a failed approval, so the file exists afterwards exactly when
    // the case wrote one.
    EXPECT_EQ(fs::exists(p().suggestion), c.content != nullptr);
  }
}

TEST_F(ParamFlowTest, AFailedWriteOfTheEffectiveFileKeepsTheOldFileAndTheSuggestion) {
  const std::string old = Json{{"params", {{"sl_atr", 1.5}}}}.dump();
  testing::write_file(p().effective, old);
  suggest(adviser_suggestion(2.0), false);
  const fs::path effective = p().effective;
  // The hook stands in for the rename step and returns an error number, 0 for success. It fails
  // only for the effective file and really renames the others, so the failure hits that one write.
  base::set_atomic_rename_hook([effective](const fs::path& from, const fs::path& to) -> int {
    if (to == effective) return EIO;
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec.value();
  });
  EXPECT_THROW(promote_suggestion_to_effective(), FlowWriteFailed);
  // The hook has to be cleared before the second approval below, which would otherwise fail in the
  // same way.
  base::set_atomic_rename_hook(nullptr);
  EXPECT_EQ(testing::read_file(p().effective), old);
  EXPECT_TRUE(fs::exists(p().suggestion));
  // No shadow file and no history event may remain, or they would report an approval that did not
  // take effect.
  EXPECT_FALSE(fs::exists(p().shadow));
  EXPECT_TRUE(history_types().empty());
  // Approval then goes through.
  promote_suggestion_to_effective();
  EXPECT_EQ(testing::read_json_file(p().effective)["params"]["sl_atr"], 2.0);
}

TEST_F(ParamFlowTest, RollbackRestoresTheStateBeforeTheLastApproval) {
  EXPECT_THROW(rollback_effective_params(), FlowFileMissing);
  EXPECT_EQ(get_effective_rollback_state(), Json({{"available", false}, {"reason", "no previous snapshot"}}));

  // Approval with no effective file, then rollback: empty parameters.
  suggest(Json{{"suggested_params", {{"sl_atr", 2.0}}}, {"suggestions", Json::array({Json{{"param", "sl_atr"}, {"suggested_value", 2.0}}})}});
  promote_suggestion_to_effective();
  // A snapshot exists even though there was no effective file to copy. Rolling back to it gives
  // empty parameters, not an error.
  const Json state = get_effective_rollback_state();
  EXPECT_TRUE(state["available"].get<bool>());
  EXPECT_TRUE(state["has_payload"].get<bool>());
  // Another writer adds its key after the approval.
  ASSERT_TRUE(core::update_effective_file([](Json& e) { e["runtime_scheduler"] = Json{{"enabled", false}}; }));
  const Json r = rollback_effective_params("coordinator", "");
  EXPECT_TRUE(r["rolled_back"].get<bool>());
  Json eff = testing::read_json_file(p().effective);
  EXPECT_EQ(eff["params"], Json::object());
  EXPECT_EQ(eff["suggestions"], Json::array());
  EXPECT_EQ(eff["rollout_state"], "rolled_back");
  EXPECT_EQ(eff["rollback_reason"], "manual_rollback");
  EXPECT_EQ(eff["rollback_source"], "coordinator");
  EXPECT_FALSE(eff.contains("current"));
  // Rollback restores the approved state but not the whole file: the scheduler key was written
  // after the snapshot and must outlive it.
  EXPECT_EQ(eff["runtime_scheduler"], Json({{"enabled", false}}));
  EXPECT_EQ(core::load_runtime_param_payload()["params"], Json::object());
  const auto events = base::read_ndjson(p().history);
  ASSERT_EQ(events.size(), 2u);
  // Event 0 is the approval and event 1 the rollback, which records the values it took away, here
  // 2.0.
  EXPECT_EQ(events[1]["previous_current"]["params"]["sl_atr"], 2.0);

  // Two approvals in a row: the snapshot holds the first approval's values.
  suggest(adviser_suggestion(2.0));
  promote_suggestion_to_effective();
  suggest(adviser_suggestion(2.5));
  promote_suggestion_to_effective();
  // Approval does not append to this list: after two approvals in a row it holds one entry, as it
  // does after a single approval.
  EXPECT_EQ(testing::read_json_file(p().effective)["history"].size(), 1u);
  rollback_effective_params("ops", "drawdown");
  eff = testing::read_json_file(p().effective);
  EXPECT_EQ(eff["params"]["sl_atr"], 2.0);
  EXPECT_EQ(eff["rollback_reason"], "drawdown");
  // The snapshot stays: a second rollback restores it again.
  rollback_effective_params();
  // A second rollback neither goes a further step back nor returns to 2.5. It reads the same
  // snapshot and gives 2.0 again.
  EXPECT_EQ(testing::read_json_file(p().effective)["params"]["sl_atr"], 2.0);
}

// The review mark is held both at the top level and inside the offline parameters. Completion must
// clear both and leave the approved value of 2.0 alone.
TEST_F(ParamFlowTest, ReviewCompletionClearsTheMarks) {
  suggest(adviser_suggestion(2.0));
  promote_suggestion_to_effective();
  complete_effective_review("reviewer");
  const Json eff = testing::read_json_file(p().effective);
  EXPECT_FALSE(eff["review_pending"].get<bool>());
  EXPECT_FALSE(eff["offline_params"]["review_pending"].get<bool>());
  EXPECT_EQ(eff["current"]["review_completed_by"], "reviewer");
  EXPECT_EQ(eff["params"]["sl_atr"], 2.0);
  EXPECT_EQ(history_types().back(), "complete_effective_review");

  // Without an effective file completion creates one with empty parameters.
  fs::remove(p().effective);
  complete_effective_review();
  const Json created = testing::read_json_file(p().effective);
  EXPECT_EQ(created["params"], Json::object());
  EXPECT_FALSE(created["review_pending"].get<bool>());
}

TEST(ParamFlowPureTest, ParamMapShadowAndArbitration) {
  const Json payload{{"params", {{"sl_atr", 1.5}}},
                     {"suggestions", Json::array({Json{{"param", "sl_atr"}, {"applied_value", 2.0}},
                                                  Json{{"param", "tp_atr"}, {"applied_value", nullptr}, {"suggested_value", 1.8}}})}};
  // Suggestions override the plain parameters, so 1.5 becomes 2.0. A null applied value counts as
  // absent and the suggested 1.8 is used.
  EXPECT_EQ(flow_param_map(payload), Json({{"sl_atr", 2.0}, {"tp_atr", 1.8}}));
  EXPECT_EQ(flow_param_map(Json::array()), Json::object());

  const Json shadow = build_shadow_payload();
  EXPECT_EQ(shadow["source"], "param_flow");
  EXPECT_EQ(shadow["params"], Json::object());
  EXPECT_EQ(shadow["suggestions"], Json::array());
  EXPECT_EQ(build_shadow_payload(Json{{"source", ""}}, "")["source"], "param_flow");
  // The payload's own source wins over the argument, so x beats y. The argument serves only when
  // the payload names none.
  EXPECT_EQ(build_shadow_payload(Json{{"source", "x"}}, "y")["source"], "x");
  EXPECT_EQ(build_shadow_payload(Json::object(), "y")["source"], "y");

  struct Case {
    double advisor_confidence;
    bool conflict;
  } cases[] = {{0.75, true}, {0.7, false}};
  // The bayesian value 2.1 wins both times although the advisor is more confident. At 0.75 against
  // 0.6 the result is marked as a conflict, at 0.7 it is not. The entry without a parameter name
  // is dropped, so one result remains.
  for (const auto& c : cases) {
    const Json r = arbitrate(Json::array({Json{{"source", "advisor"}, {"param", "sl_atr"}, {"value", 1.9}, {"confidence", c.advisor_confidence}},
                                          Json{{"source", "bayesian"}, {"param", "sl_atr"}, {"value", 2.1}, {"confidence", 0.6}},
                                          Json{{"source", "bayesian"}, {"value", 9}}}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r["sl_atr"]["value"], 2.1);
    EXPECT_EQ(r["sl_atr"]["source"], c.conflict ? "CONFLICT:bayesianvsadvisor" : "bayesian");
    EXPECT_EQ(r["sl_atr"].contains("conflict_details"), c.conflict);
  }
  EXPECT_EQ(build_phase_readiness()["ready"], true);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
