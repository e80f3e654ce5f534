// The evolution coordinator: its seven states from file fixtures, its three
// files, the autonomy advice, the operations on the parameter flow, and a
// promotion that takes the configuration snapshot before the mode changes.
#include "evolution/evolution_coordinator.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "core/tenant_manager.hpp"
#include "evolution/param_flow.hpp"
#include "evolution/rollout_manager.hpp"
#include "evolution/training_gate.hpp"
#include "support/test_support.hpp"
#include "training_fixture.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// The reference for both candidates below. kBetter beats it on win rate, profit factor, profit and
// drawdown, kWorse loses on all four, and the trade count stays at 50 so that sample size does not
// decide between them.
const Json kBaseline{
    {"win_rate", 0.5}, {"total_trades", 50}, {"profit_factor", 1.2}, {"total_pnl", 100}, {"max_drawdown_pct", 5.0}};
const Json kBetter{{"win_rate", 0.6},  {"total_trades", 50},      {"profit_factor", 1.6},
                   {"total_pnl", 200}, {"max_drawdown_pct", 4.0}, {"learnerLiveRate", 80}};
const Json kWorse{{"win_rate", 0.4},  {"total_trades", 50},      {"profit_factor", 0.9},
                  {"total_pnl", -50}, {"max_drawdown_pct", 6.0}, {"learnerLiveRate", 80}};

// One application folder (also the storage root) holding coordinator inputs.
class CoordinatorFolder {
 public:
  // The training quality cache outlives a single folder. Without the reset, a test could get the
  // quality that an earlier folder left behind.
  CoordinatorFolder() { reset_training_quality_cache(); }
  // This body runs before the members are destroyed, so the cache is cleared while the folder
  // still exists.
  ~CoordinatorFolder() { reset_training_quality_cache(); }
  fs::path root() const { return app.app_dir(); }
  CoordinatorFiles files() const { return coordinator_files(root(), "default"); }

  // A sound training sample: the quality gate passes, the candidate is worth
  // a review and the trigger is ready for approval.
  CoordinatorFolder& sound_quality() {
    // Like the other setters, this writes its file at once and returns the folder, so calls can be
    // chained and a later call can add to or replace the inputs between two builds.
    write_file(root() / "data" / "offline" / "training_quality_snapshot.json", Json{{"ready_for_training", true},
                                                                                    {"usable_trade_count", 80},
                                                                                    {"closure_coverage_pct", 80.0},
                                                                                    {"natural_closed_ratio_pct", 90.0},
                                                                                    {"critical_anomalies", 0},
                                                                                    {"blocked_reasons", Json::array()}}
                                                                                   .dump());
    return *this;
  }
  // Replaces the whole summary. A second call therefore swaps the candidate in place, which the
  // review test uses to go from kBetter to kWorse.
  CoordinatorFolder& live_learner(const Json& candidate) {
    write_file(root() / "logs" / "live_learner_summary_latest.json",
               Json{{"baseline", kBaseline}, {"candidate", candidate}}.dump());
    return *this;
  }
  CoordinatorFolder& effective(bool review_pending) {
    // The review_pending key is written only when true; otherwise it is absent rather than false.
    // Since the whole file is replaced, effective(false) also removes an earlier flag.
    Json e{{"params", {{"sl_atr", 1.8}}}};
    if (review_pending) e["review_pending"] = true;
    write_file(core::effective_config_path(), e.dump());
    return *this;
  }
  CoordinatorFolder& shadow() {
    // The content comes from the flow's own builder instead of a hand-written literal. The chains
    // here that also write effective parameters call effective() first; keep that order.
    write_file(root() / "config" / "params_shadow.json", build_shadow_payload().dump());
    return *this;
  }
  CoordinatorFolder& suggestion() {
    // Proposes 2.0 for the same sl_atr that effective() sets to 1.8.
    write_file(root() / "config" / "params_suggestion.json",
               Json{{"suggestions", Json::array({Json{{"param", "sl_atr"}, {"suggested_value", 2.0}}})}}.dump());
    return *this;
  }
  CoordinatorFolder& gate_to_paper() {
    // A single limit for the step from shadow to paper, loose enough that the fixture passes it.
    // Other steps get no gate from this file.
    write_file(root() / "ops" / "release_gates.json",
               Json{{"promotion_gates", {{"shadow_to_paper", {{"max_exec_reject_rate_pct", 50}}}}}}.dump());
    return *this;
  }
  CoordinatorFolder& kill_switch(const std::string& reason) {
    // Goes through the runtime state updater instead of writing a file directly as the setters
    // above do. It can therefore follow ready() in a chain without touching the files written
    // there.
    core::update_runtime_state(root(), "default", [&](Json& s, bool) {
      s["kill_switch"] = true;
      s["kill_switch_reason"] = reason;
      return true;
    });
    return *this;
  }
  // Everything a promotion needs.
  CoordinatorFolder& ready() { return sound_quality().live_learner(kBetter).effective(false).shadow(); }

  // Runs the real builder, which also writes the coordinator's files. Each call thus adds a
  // history line and leaves a state that the next call reports as previous_state.
  Json build(const Json& external = Json::object(), const std::string& source = "manual") const {
    return build_evolution_coordinator_payload(root(), "default", source, external);
  }

 private:
  testing::AppDirFixture app;
  testing::ClockGuard clock;
};

std::size_t count_of(const Json& list, const std::string& text) {
  std::size_t n = 0;
  // The comparison binds tighter than +=, so each match adds 1 and each other entry 0.
  for (const auto& v : list) n += v == text;
  return n;
}

// Takes one folder per state through a real build, then checks the returned decision against its
// row and the written files against the returned payload.
TEST(EvolutionCoordinatorTest, SevenStatesFromTheirFixtures) {
  struct Case {
    const char* state;
    const char* status;
    std::function<void(CoordinatorFolder&)> setup;
    const char* stage;
    // Only the head of the list is compared, so further conditions may follow it; nullptr demands
    // an empty list.
    const char* first_missing;  // nullptr: none
  };
  // Neighbouring states differ by little. MANUAL_REVIEW and ROLLBACK_REQUIRED have the same files
  // except for the better or worse candidate. PROMOTION_BLOCKED lacks the shadow file that
  // READY_TO_PROMOTE has. FROZEN is a fully ready folder plus the kill switch. The 50 in the
  // rollback condition is the candidate's total_trades.
  const std::vector<Case> cases = {
      {"COLLECT_EVIDENCE", "NO_ACTION", [](CoordinatorFolder&) {}, "NO_SUGGESTION", "no_suggestion"},
      {"FROZEN", "FROZEN", [](CoordinatorFolder& f) { f.ready().kill_switch("operator_stop"); }, "NO_SUGGESTION",
       nullptr},
      {"ROLLBACK_REQUIRED", "ROLLBACK_REQUIRED",
       [](CoordinatorFolder& f) { f.sound_quality().live_learner(kWorse).effective(true).shadow(); }, "REVIEW_PENDING",
       "promotion_verdict:sample_count strong (50)"},
      {"PENDING_APPROVAL", "WAIT_APPROVAL",
       [](CoordinatorFolder& f) { f.sound_quality().live_learner(kBetter).suggestion(); }, "PENDING_APPROVAL", nullptr},
      {"MANUAL_REVIEW", "WAIT_HUMAN_REVIEW",
       [](CoordinatorFolder& f) { f.sound_quality().live_learner(kBetter).effective(true).shadow(); }, "REVIEW_PENDING",
       "manual_review_pending"},
      {"PROMOTION_BLOCKED", "BLOCKED",
       [](CoordinatorFolder& f) { f.sound_quality().live_learner(kBetter).effective(false); }, "NO_SUGGESTION",
       "shadow_params_missing"},
      {"READY_TO_PROMOTE", "READY_TO_PROMOTE", [](CoordinatorFolder& f) { f.ready().gate_to_paper(); },
       "READY_TO_PROMOTE", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // A fresh folder for each row; a shared one would carry over the previous state and make the
    // history longer than the one line checked below.
    CoordinatorFolder f;
    c.setup(f);
    const Json p = f.build(Json::object(), "fixture");
    const Json& d = p["decision"];
    EXPECT_EQ(d["currentState"], c.state) << d["missingConditions"];
    EXPECT_EQ(d["status"], c.status);
    EXPECT_EQ(p["stage"], c.stage);
    if (c.first_missing) {
      // Guards the index on the next line. A failed ASSERT leaves the whole test function, so
      // later rows do not run.
      ASSERT_FALSE(d["missingConditions"].empty());
      EXPECT_EQ(d["missingConditions"][0], c.first_missing);
    } else {
      EXPECT_TRUE(d["missingConditions"].empty()) << d["missingConditions"];
    }

    // The three files: the summary, the whole payload, one history line.
    const Json state = testing::read_json_file(f.files().state);
    // The state file has to equal the coordinator part of the payload in full, while the latest
    // file is compared by its current state only.
    EXPECT_EQ(state, p["coordinator"]);
    EXPECT_EQ(state["state"], c.state);
    EXPECT_EQ(state["source"], "fixture");
    EXPECT_EQ(state["tenant_id"], "default");
    EXPECT_EQ(testing::read_json_file(f.files().latest)["decision"]["currentState"], c.state);
    // One build, one line: history is appended to, unlike the two files that hold just the newest
    // result.
    const auto history = base::read_ndjson(f.files().history);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["state"], c.state);
    EXPECT_EQ(p["_source_paths"]["evolution_coordinator_state"], f.files().state.string());
  }
}

// Each block has its own folder and trace, both gone at its closing brace, so blocks can be moved
// or added without affecting each other.
TEST(EvolutionCoordinatorTest, DecisionEdgeCases) {
  {
    SCOPED_TRACE("fresh install: bootstrap, collect evidence");
    CoordinatorFolder f;
    const Json d = f.build()["decision"];
    EXPECT_EQ(d["currentState"], "COLLECT_EVIDENCE");
    // The absent suggestion is the only condition named, even though a new install has no trades,
    // no learner summary and no shadow file either.
    EXPECT_EQ(d["missingConditions"], Json::array({"no_suggestion"}));
    EXPECT_EQ(d["recommendedActions"][0], "rebuild_shadow_params");
    // The same action is expected twice, so code that reads this list must not assume unique
    // entries.
    EXPECT_EQ(count_of(d["recommendedActions"], "rebuild_shadow_params"), 2u);
    EXPECT_EQ(d["autonomyAction"], "CONTINUE_COLLECT_EVIDENCE");
  }
  {
    SCOPED_TRACE("kill switch: frozen whatever else holds, reason twice");
    CoordinatorFolder f;
    // Uses the inputs that give READY_TO_PROMOTE in the state table, so the kill switch is the
    // only cause of the freeze.
    f.ready().gate_to_paper().kill_switch("operator_stop");
    const Json d = f.build()["decision"];
    EXPECT_EQ(d["currentState"], "FROZEN");
    // The repeated reason is part of the expected list; removing duplicates would change this
    // result.
    EXPECT_EQ(d["freezeReasons"], Json::array({"operator_stop", "operator_stop"}));
    EXPECT_EQ(d["autonomyAction"], "FREEZE_AND_MONITOR");
    EXPECT_FALSE(d["canPromote"].get<bool>());
  }
  {
    SCOPED_TRACE("failed goal gates from outside; none given counts as passed");
    CoordinatorFolder f;
    f.ready();
    // Goal gates reach the builder through the external argument and not through a file in the
    // folder.
    const Json d = f.build(Json{{"goal_gates", {{"all_passed", false}}}})["decision"];
    EXPECT_EQ(d["currentState"], "FROZEN");
    EXPECT_EQ(d["freezeReasons"], Json::array({"goal_gates_failed", "goal_gates_failed"}));
    // A value of the wrong type is treated as if no gates were given. The build just before ended
    // in FROZEN, so this line also shows that a freeze is worked out anew and not carried over
    // from the saved state.
    EXPECT_EQ(f.build(Json{{"goal_gates", "not a map"}})["decision"]["currentState"], "READY_TO_PROMOTE");
    EXPECT_EQ(f.build()["decision"]["currentState"], "READY_TO_PROMOTE");
  }
  {
    SCOPED_TRACE("a suggestion while a review is pending: the review rules win");
    CoordinatorFolder f;
    // Without pending review, a suggestion leads to PENDING_APPROVAL. Here the open review has to
    // be settled first, and the candidate decides between review and rollback.
    f.sound_quality().live_learner(kBetter).effective(true).shadow().suggestion();
    const Json p = f.build();
    EXPECT_EQ(p["stage"], "REVIEW_PENDING");
    EXPECT_EQ(p["decision"]["currentState"], "MANUAL_REVIEW");
    // Only the learner summary changes between the two builds, so the second one has to read that
    // file again.
    f.live_learner(kWorse);
    EXPECT_EQ(f.build()["decision"]["currentState"], "ROLLBACK_REQUIRED");
  }
  {
    SCOPED_TRACE("no release gates file: no gate records, nothing blocks");
    CoordinatorFolder f;
    // Leaves out gate_to_paper(), so there is neither a gate record nor a target mode, yet the
    // folder still counts as ready.
    f.ready();
    const Json d = f.build()["decision"];
    EXPECT_EQ(d["gateReadiness"], Json::array());
    EXPECT_TRUE(d["promotionTarget"].is_null());
    EXPECT_EQ(d["recommendedActions"], Json::array({"promote_to_next_mode"}));
    // With no target mode to name, the sentence ends in the general words for "next stage".
    EXPECT_EQ(d["nextStep"], "已满足观察态与晋级门槛，可推进到 下一阶段");
  }
  {
    SCOPED_TRACE("first build transitions, an unchanged rebuild does not");
    CoordinatorFolder f;
    const Json first = f.build()["coordinator"];
    EXPECT_EQ(first["previous_state"], "");
    // With no earlier state on record, the first build counts as a transition.
    EXPECT_TRUE(first["transitioned"].get<bool>());
    const Json second = f.build()["coordinator"];
    EXPECT_EQ(second["previous_state"], "COLLECT_EVIDENCE");
    EXPECT_FALSE(second["transitioned"].get<bool>());
    // History gets a line for each build, whether or not the state changed.
    EXPECT_EQ(base::read_ndjson(f.files().history).size(), 2u);
  }
}

// Calls the decision function directly with evidence built in memory. No folder is needed, and
// each variant shows the effect of a small change to otherwise ready evidence.
TEST(EvolutionCoordinatorTest, AutonomyAdviceTable) {
  CoordinatorEvidence ready;
  ready.effective = {{"params", {{"sl_atr", 1.8}}}};
  ready.shadow_exists = true;
  ready.quality_context = {{"ready_for_training", true}};
  ready.candidate_value = {{"ready_for_manual_review", true}};
  ready.promotion_verdict = {{"verdict", "PROMOTE"}};
  CoordinatorEvidence frozen = ready;
  frozen.runtime_state = {{"kill_switch", true}};
  // An open review together with a candidate that is not ready is what makes a rollback necessary;
  // the single reason is there to check how it is passed on below.
  CoordinatorEvidence rollback = ready;
  rollback.review_pending = true;
  rollback.candidate_value = {{"ready_for_manual_review", false}, {"reasons", Json::array({"weak"})}};
  CoordinatorEvidence blocked = ready;
  blocked.shadow_exists = false;
  // These are status values that the evolution evidence report gives as its verdict.
  const Json outperform{{"status", "SIGNIFICANT_OUTPERFORM"}};
  const Json underperform{{"status", "SIGNIFICANT_UNDERPERFORM"}};
  struct Case {
    const char* what;
    CoordinatorEvidence evidence;
    Json verdict;
    const char* action;
    const char* notice;
  };
  // The rows fix the precedence. Rollback and freeze hold even against an outperforming learner.
  // PROMOTION_READY needs both a ready state and outperformance. FORCE_BASELINE_GUARD can come
  // from a rollback or from an underperforming learner, and the notice tells the two apart.
  const std::vector<Case> cases = {
      {"rollback required wins over any evidence", rollback, outperform, "FORCE_BASELINE_GUARD",
       "candidate_invalid_require_rollback"},
      {"frozen", frozen, outperform, "FREEZE_AND_MONITOR", "goal_gates_failed_keep_shadow"},
      {"ready and outperforming", ready, outperform, "PROMOTION_READY", "promotion_ready_waiting_governance"},
      {"ready without evidence", ready, Json::object(), "CONTINUE_COLLECT_EVIDENCE", "not_significant_keep_collecting"},
      {"underperforming learner", blocked, underperform, "FORCE_BASELINE_GUARD", "learner_underperform_hold_baseline"},
      {"blocked, outperforming", blocked, outperform, "CONTINUE_COLLECT_EVIDENCE", "not_significant_keep_collecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is const and several rows share the same evidence, so the verdict is set on a
    // copy.
    CoordinatorEvidence e = c.evidence;
    e.evolution_verdict = c.verdict;
    const Json d = decide_evolution_step(e);
    EXPECT_EQ(d["autonomyAction"], c.action);
    EXPECT_EQ(d["autonomyNotice"], c.notice);
  }
  const Json r = decide_evolution_step(rollback);
  // The general condition comes first, then the candidate's own reason with the candidate_value:
  // prefix.
  EXPECT_EQ(r["missingConditions"], Json::array({"candidate_value_insufficient", "candidate_value:weak"}));
  EXPECT_EQ(decide_evolution_step(blocked)["missingConditions"], Json::array({"shadow_params_missing"}));
}

// A snapshot store that remembers the promotion mode it found.
class RecordingSnapshots : public ConfigSnapshots {
 public:
  // Reads the promotion mode from inside the snapshot call. That value shows whether the mode had
  // already changed when the snapshot was taken, which could not be told from the final state.
  Json create(const fs::path& root, const std::string& tenant_id, const std::string& reason) override {
    {
      // The lock covers the mode read and the two lists only. The pause comes after it, so this
      // store does not itself make concurrent promotions queue up.
      std::lock_guard lk(mu);
      modes_seen.push_back(get_promotion_mode(root, tenant_id));
      reasons.push_back(reason);
    }
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    // Throws after recording, so a failed attempt still leaves an entry in both lists.
    if (fail) throw std::runtime_error("disk full");
    // A fixed tag that the promotion test can look for in both the result and the runtime state.
    return Json{{"tenant_id", tenant_id}, {"tag", "20270101080000"}, {"files", Json::array({"runtime.json"})}};
  }
  Json restore(const fs::path&, const std::string&, const std::string&) override { return Json::object(); }
  std::vector<std::string> modes_seen, reasons;
  bool fail = false;
  int pause_ms = 0;  // widens the window between the check and the mode change
  std::mutex mu;
};

// The store is set for the whole process, so it has to be removed even when an ASSERT leaves the
// test early. The destructor sets null rather than the store that was there before, so guards
// should not be nested.
struct SnapshotsGuard {
  explicit SnapshotsGuard(std::shared_ptr<ConfigSnapshots> s) { set_config_snapshots(std::move(s)); }
  ~SnapshotsGuard() { set_config_snapshots(nullptr); }
};

// Checks the order of a promotion: decision, snapshot, mode change, second build. The snapshot
// then describes the configuration as it was before the step.
TEST(EvolutionCoordinatorTest, PromoteTakesTheSnapshotBeforeTheModeChanges) {
  CoordinatorFolder f;
  f.ready().gate_to_paper();
  auto store = std::make_shared<RecordingSnapshots>();
  SnapshotsGuard guard(store);
  const EvolutionCoordinator c(f.root(), "");

  const Json r = c.promote("gui");
  ASSERT_TRUE(r["success"].get<bool>()) << r.value("message", "");
  // The store saw shadow during the call, while the mode read afterwards is paper.
  EXPECT_EQ(store->modes_seen, std::vector<std::string>{"shadow"});
  EXPECT_EQ(store->reasons, std::vector<std::string>{"evolution_promote:shadow->paper"});
  EXPECT_EQ(get_promotion_mode(f.root(), "default"), "paper");
  EXPECT_EQ(r["promotion"]["promotion_mode"], "paper");
  EXPECT_EQ(r["created_snapshot"]["tag"], "20270101080000");
  const Json state = core::load_runtime_state(f.root(), "default");
  // The tag returned by the store is kept in the runtime state as the last known good one.
  EXPECT_EQ(state["last_known_good_tag"], "20270101080000");
  EXPECT_EQ(state["last_promotion_source"], "gui");
  // The returned snapshot is built after the step, which is why its decision already shows paper.
  EXPECT_EQ(r["snapshot"]["coordinator"]["source"], "gui:promote");
  EXPECT_EQ(r["snapshot"]["decision"]["promotionMode"], "paper");
  // gui:pre_promote, gui:promote
  EXPECT_EQ(base::read_ndjson(f.files().history).size(), 2u);

  // A failing snapshot stops the step: the mode stays.
  store->fail = true;
  // Opens the gate for the next step, so promote() gets as far as the failing snapshot and is not
  // refused earlier.
  write_file(f.root() / "ops" / "release_gates.json",
             Json{{"promotion_gates", {{"paper_to_canary_10pct", {{"max_exec_reject_rate_pct", 50}}}}}}.dump());
  // The store's exception reaches the caller, in contrast to a refusal, which comes back as a
  // result with success set to false.
  EXPECT_THROW(c.promote("gui"), std::runtime_error);
  EXPECT_EQ(get_promotion_mode(f.root(), "default"), "paper");
}

// Two callers start from shadow together. The check, the snapshot and the mode change have to act
// as one unit, or both could pass the check for the same step.
TEST(EvolutionCoordinatorTest, TwoPromotionsAtOnceTakeOneStep) {
  CoordinatorFolder f;
  // The step to paper is open, the one after it is not.
  f.ready();
  // If the second gate were open as well, the later caller could rightly go on from paper to the
  // next mode, and two successes would prove nothing.
  write_file(
      f.root() / "ops" / "release_gates.json",
      Json{{"promotion_gates",
            {{"shadow_to_paper", {{"max_exec_reject_rate_pct", 50}}}, {"paper_to_canary_10pct", {{"min_trades", 5}}}}}}
          .dump());
  auto store = std::make_shared<RecordingSnapshots>();
  store->pause_ms = 200;
  SnapshotsGuard guard(store);
  Json a, b;
  // Each thread uses its own coordinator, so the exclusion cannot rest on a lock held inside one
  // object. An exception leaving either lambda would end the process.
  std::thread first([&] { a = EvolutionCoordinator(f.root()).promote("a"); });
  std::thread second([&] { b = EvolutionCoordinator(f.root()).promote("b"); });
  first.join();
  second.join();
  // Exactly one call succeeds, but which one depends on scheduling. Both results are read only
  // after the joins.
  EXPECT_NE(a["success"], b["success"]);
  EXPECT_EQ(get_promotion_mode(f.root(), "default"), "paper");
  // One entry means that the refused caller never reached the snapshot.
  EXPECT_EQ(store->reasons, std::vector<std::string>{"evolution_promote:shadow->paper"});
}

// Refusals are ordinary results with success false and a message, and they leave the mode and the
// snapshot store untouched.
TEST(EvolutionCoordinatorTest, PromoteRefusals) {
  struct Case {
    const char* what;
    std::function<void(CoordinatorFolder&)> setup;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not ready", [](CoordinatorFolder&) {}, "当前未满足推进条件"},
      {"at the last mode",
       [](CoordinatorFolder& f) {
         f.ready();
         // Set after ready(), so the decision itself would allow a promotion and only the mode
         // stands in the way.
         set_promotion_mode(f.root(), "default", "full");
       },
       "已经处于最终推进阶段"},
      {"a mode outside the order",
       [](CoordinatorFolder& f) {
         f.ready();
         // Writes the mode directly into the runtime state instead of using set_promotion_mode, so
         // promote() meets a value that has no place in its sequence.
         core::update_runtime_state(f.root(), "default", [](Json& s, bool) {
           s["promotion_mode"] = "canary_50pct";
           return true;
         });
       },
       "未知推进模式: canary_50pct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoordinatorFolder f;
    c.setup(f);
    auto store = std::make_shared<RecordingSnapshots>();
    SnapshotsGuard guard(store);
    const std::string before = get_promotion_mode(f.root(), "default");
    const Json r = EvolutionCoordinator(f.root()).promote();
    EXPECT_FALSE(r["success"].get<bool>());
    EXPECT_EQ(r["message"], c.message);
    // Even a refused promotion builds the payload once, under the default source name with
    // :pre_promote added.
    EXPECT_EQ(r["snapshot"]["coordinator"]["source"], "coordinator:pre_promote");
    EXPECT_TRUE(store->modes_seen.empty());
    EXPECT_EQ(get_promotion_mode(f.root(), "default"), before);
  }
  {
    SCOPED_TRACE("at full the ready decision names no next mode");
    CoordinatorFolder f;
    f.ready();
    set_promotion_mode(f.root(), "default", "full");
    const Json d = f.build()["decision"];
    // The decision still says ready at the last mode; the refusal in the table above comes from
    // promote().
    EXPECT_EQ(d["currentState"], "READY_TO_PROMOTE");
    EXPECT_TRUE(d["promotionTarget"].is_null());
    EXPECT_EQ(d["recommendedActions"], Json::array({"promote_to_next_mode"}));
  }
  {
    SCOPED_TRACE("without a snapshot store the tag is empty");
    CoordinatorFolder f;
    f.ready();
    // No guard is set here, so no store is installed. Promotion still goes through, which makes
    // the snapshot optional when there is no store but binding when there is one that fails.
    ASSERT_TRUE(EvolutionCoordinator(f.root()).promote()["success"].get<bool>());
    EXPECT_EQ(core::load_runtime_state(f.root(), "default")["last_known_good_tag"], "");
  }
}

// One folder passes through approval, review, rollback and rejection. Each step needs the files
// the previous one left, so the order of the calls matters.
TEST(EvolutionCoordinatorTest, FlowOperations) {
  CoordinatorFolder f;
  f.sound_quality().live_learner(kBetter).effective(false);
  const EvolutionCoordinator c(f.root());
  // Nothing to approve: the flow's failure, and no file written.
  EXPECT_THROW(c.approve_to_shadow(), FlowFileMissing);
  EXPECT_FALSE(fs::exists(f.files().state));
  EXPECT_FALSE(fs::exists(f.files().history));

  f.suggestion();
  EXPECT_EQ(c.snapshot()["decision"]["currentState"], "PENDING_APPROVAL");
  const Json approved = c.approve_to_shadow("gui");
  EXPECT_TRUE(approved["files"]["promoted"].get<bool>());
  EXPECT_EQ(approved["snapshot"]["coordinator"]["source"], "gui:approve_to_shadow");
  // Approval does not finish the process: the new parameters wait for a manual review and can
  // still be rolled back.
  EXPECT_EQ(approved["snapshot"]["decision"]["currentState"], "MANUAL_REVIEW");
  EXPECT_TRUE(approved["snapshot"]["decision"]["canRollback"].get<bool>());

  const Json reviewed = c.complete_manual_review();
  EXPECT_EQ(reviewed["snapshot"]["coordinator"]["source"], "coordinator:complete_manual_review");
  // The test never calls shadow(), so the shadow file that this state needs has to come from the
  // flow operations themselves.
  EXPECT_EQ(reviewed["snapshot"]["decision"]["currentState"], "READY_TO_PROMOTE");

  const Json rolled = c.rollback_candidate();
  EXPECT_TRUE(rolled["files"]["rolled_back"].get<bool>());
  // Each operation ends in a build, so the state left by the review shows up here as the previous
  // one.
  EXPECT_EQ(rolled["snapshot"]["coordinator"]["previous_state"], "READY_TO_PROMOTE");
  EXPECT_EQ(rolled["snapshot"]["coordinator"]["source"], "coordinator:rollback_candidate");

  // Puts a new suggestion in place for the rejection to act on.
  f.suggestion();
  const Json rejected = c.reject_suggestion("mobile");
  EXPECT_TRUE(rejected["files"]["rejected"].get<bool>());
  EXPECT_EQ(rejected["snapshot"]["suggestion"], Json::object());
  // Rejecting removes only the suggestion. The effective and shadow parameters stay, and the
  // folder counts as ready again.
  EXPECT_EQ(rejected["snapshot"]["decision"]["currentState"], "READY_TO_PROMOTE");
}

TEST(EvolutionCoordinatorTest, FilesAreReplacedWholeAndHoldNoBareInfinity) {
  CoordinatorFolder f;
  // Written as raw text because Infinity is not a JSON literal; the reader has to accept it in
  // this input even though the output must not contain it.
  write_file(f.root() / "logs" / "auto_governance_status_latest.json",
             R"({"status": "PROMOTION_READY", "gates": {"profit_factor": Infinity}})");
  const Json first = f.build();
  EXPECT_EQ(first["autoGovernance"]["status"], "PROMOTION_READY");
  const std::string latest = testing::read_file(f.files().latest);
  const auto parsed = base::parse_json(latest);
  ASSERT_TRUE(parsed);
  // The infinite factor is replaced by the finite number 999.0, so the written file can be parsed
  // by strict JSON readers.
  EXPECT_EQ((*parsed)["autoGovernance"]["gates"]["profit_factor"], 999.0);
  EXPECT_EQ(latest.find("Infinity"), std::string::npos);

  // A replacement that cannot land leaves the old files whole and fails.
  const std::string state_before = testing::read_file(f.files().state);
  {
    // Makes the final rename report a full disk. By then the new content is in a temporary file,
    // so the old target must still be complete. The block removes the hook before the checks.
    fixture::RenameHookGuard hook([](const fs::path&, const fs::path&) { return ENOSPC; });
    EXPECT_THROW(f.build(), std::runtime_error);
  }
  EXPECT_EQ(testing::read_file(f.files().state), state_before);
  EXPECT_EQ(testing::read_file(f.files().latest), latest);
  // A failed replacement also has to clean up its temporary file in the state file's folder.
  for (const auto& e : fs::directory_iterator(f.files().state.parent_path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
