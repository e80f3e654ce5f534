/*
 * Checks how incidents turn into changes of a tenant's runtime state. Request metrics are measured
 * against the detectors of a runbook, each incident is looked up in the runbook's auto actions,
 * and the steps found are stored as pending in the tenant's state file. Consumption then applies
 * the pending steps to the incident controls, records the result and empties the list. The tests
 * enter this chain at each stage and share one temporary app directory, one temporary code
 * directory and a controlled clock. The state file is the link between storing and consuming, so
 * its keys, order and stamps are checked as well.
 */
#include "pipeline/daemon/incident_engine.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "core/tenant_manager.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

// With a delay of 3500, "delay" fires (3500 > 3000) and so does "delay_twice" (3500 >= 3500),
// which names no severity. "never" stays silent although 0 differs from 5, because its operator
// does not compare, and "text" stays silent because its metric is a string. The second entry on
// "delay" is there to show that the first match wins.
const char* kDelayRunbook = R"({
  "detectors": [
    {"id": "delay", "metric": "market_data_delay_ms", "operator": ">", "threshold": 3000, "severity": "high"},
    {"id": "never", "metric": "ack_timeout_count_5m", "operator": "!=", "threshold": 5, "severity": "low"},
    {"id": "text", "metric": "governor_status", "operator": "==", "threshold": 0, "severity": "low"},
    {"id": "delay_twice", "metric": "market_data_delay_ms", "operator": ">=", "threshold": 3500}
  ],
  "auto_actions": [
    {"on": "delay", "steps": ["DISABLE_NEW_OPEN", "PAGE_ONCALL"]},
    {"on": "delay", "steps": ["IGNORED"]},
    {"on": "delay_twice", "steps": ["DISABLE_NEW_OPEN"]}
  ]
})";

// Gives each test a fresh app directory for state and a separate code directory for the runbook,
// so a test may delete or damage either without touching the shipped files.
class IncidentEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.project_root = app.app_dir();
    ctx.tenant_id = "default";
    ctx.code_root = code.path();
    write_file(code / "runbooks/incident_playbooks.json", kDelayRunbook);
  }
  // Matches the tenant id "default" set in SetUp; a test that passes another tenant id has to read
  // another path.
  fs::path state_file() const { return app.app_dir() / "tenants/default/ops/runtime_state.json"; }
  // Seeds the state file with a list of waiting steps next to other keys. The list is set last, so
  // a pending_auto_actions key inside extra would be overwritten.
  void pending(const Json& steps, Json extra = Json::object()) {
    extra["pending_auto_actions"] = steps;
    fs::create_directories(state_file().parent_path());
    write_file(state_file(), extra.dump());
  }

  pelmora::testing::AppDirFixture app;
  pelmora::testing::TempDir code;
  // Time stands still unless a test advances it, which lets a test compute an expected stamp after
  // the call and still get an exact match.
  pelmora::testing::ClockGuard clock;
  PipelineRunContext ctx;
};

TEST_F(IncidentEngine, DetectorsFireOnNumbersOnly) {
  const fs::path runbook = code / "runbooks/incident_playbooks.json";
  // The delay is read from the nested market_metrics object. The metrics that have no source here
  // take their defaults: 0 for the numbers and APPROVED for the governor status.
  Json metrics = _build_runtime_metrics({{"market_metrics", {{"market_data_delay_ms", 3500}}}}, Json::object());
  EXPECT_EQ(metrics, (Json{{"market_data_delay_ms", 3500.0},
                           {"ack_timeout_count_5m", 0},
                           {"slippage_points_p95_15m", 0},
                           {"daily_token_usage_pct", 0},
                           {"governor_status", "APPROVED"}}));
  const std::vector<Incident> incidents = evaluate_incidents(runbook, metrics);
  ASSERT_EQ(incidents.size(), 2u);
  // Comparing dumped text is stricter than Json equality, which takes 3000 and 3000.0 as equal:
  // the integer threshold of the runbook has to come out as a floating point number.
  EXPECT_EQ(base::dump_line(incidents[0].to_json()),
            base::dump_line(Json{{"detector_id", "delay"}, {"severity", "high"}, {"metric", "market_data_delay_ms"},
                                 {"value", 3500.0}, {"threshold", 3000.0}}));
  EXPECT_EQ(incidents[1].detector_id, "delay_twice");
  // Only the steps of the first entry on "delay" are returned. The entries are not merged, so
  // IGNORED does not appear.
  EXPECT_EQ(resolve_auto_actions(runbook, "delay"), (std::vector<std::string>{"DISABLE_NEW_OPEN", "PAGE_ONCALL"}));
  EXPECT_TRUE(resolve_auto_actions(runbook, "nobody").empty());
  // A null delay counts as 0.
  EXPECT_TRUE(evaluate_incidents(runbook, _build_runtime_metrics({{"market_metrics", {{"market_data_delay_ms", nullptr}}}},
                                                                 Json::object()))
                  .empty());
  // 1 does differ from 2, so false here means the operator is not supported, not that the
  // comparison failed.
  EXPECT_FALSE(_compare(1, "!=", 2));
  EXPECT_TRUE(_compare(2, "==", 2));
}

TEST_F(IncidentEngine, CompletionCollectsStepsWhenAutofixIsOn) {
  ctx.engine_request = {{"market_metrics", {{"market_data_delay_ms", 3500}}}};
  PipelineOutcome out = _build_completion_outcome(ctx, ExecutionReport::from_json(Json{{"status", "HOLD"}}));
  EXPECT_EQ(out.incidents.size(), 2u);
  // Steps are joined in incident order, two from "delay" and one from "delay_twice". The repeated
  // step stays in the outcome; duplicates are dropped later, when the list is stored or consumed.
  EXPECT_EQ(out.auto_actions, (std::vector<std::string>{"DISABLE_NEW_OPEN", "PAGE_ONCALL", "DISABLE_NEW_OPEN"}));
  EXPECT_EQ(out.execution_report.to_json(), (Json{{"status", "HOLD"}}));
  EXPECT_EQ(out.ledger_events, std::vector<std::string>{"signal_envelope"});
  EXPECT_TRUE(out.append_runtime_log);
  EXPECT_TRUE(out.sync_mailbox);
  // Switching autofix off stops the collection of steps, while the detectors still run and report
  // both incidents.
  ctx.enable_incident_autofix = false;
  out = _build_completion_outcome(ctx, ExecutionReport());
  EXPECT_EQ(out.incidents.size(), 2u);
  EXPECT_TRUE(out.auto_actions.empty());
  // The runbook is required.
  fs::remove(code / "runbooks/incident_playbooks.json");
  EXPECT_THROW(_build_completion_outcome(ctx, ExecutionReport()), std::runtime_error);
  // A runbook that does not parse is an error just like an absent one; neither may pass as a
  // runbook without detectors.
  write_file(code / "runbooks/incident_playbooks.json", "{");
  EXPECT_THROW(_build_completion_outcome(ctx, ExecutionReport()), std::runtime_error);
}

TEST_F(IncidentEngine, TheShippedRunbookHasTheFourNumericDetectors) {
  // The fixture's ctx points at the temporary code directory, so a second context is needed to
  // reach the runbook in the real code root.
  PipelineRunContext dev;
  dev.project_root = app.app_dir();
  dev.code_root = core::code_root();
  const fs::path runbook = _incident_runbook_path(dev);
  ASSERT_TRUE(fs::exists(runbook)) << runbook;
  const Json book = read_json_file(runbook);
  std::vector<std::string> metrics;
  for (const auto& d : book["detectors"]) {
    metrics.push_back(d["metric"].get<std::string>());
    // A detector without steps would raise incidents that change nothing, so each shipped one has
    // to resolve to at least one step.
    EXPECT_FALSE(resolve_auto_actions(runbook, d["id"].get<std::string>()).empty()) << d["id"];
  }
  EXPECT_EQ(metrics, (std::vector<std::string>{"market_data_delay_ms", "ack_timeout_count_5m",
                                               "slippage_points_p95_15m", "daily_token_usage_pct"}));
  for (const auto& entry : book["auto_actions"])
    for (const auto& step : entry["steps"]) {
      // Fresh controls for each step keep one step's result from hiding that another is
      // unsupported. A misspelt step in the shipped runbook fails here.
      Json controls = Json::object();
      EXPECT_TRUE(_apply_auto_action_step(controls, step.get<std::string>(), "t").applied) << step;
    }
}

TEST_F(IncidentEngine, StepsOnTheControls) {
  // One step applied to empty controls. Names match in any case, yet the reason keeps the step as
  // written. A bare switch means true, "Yes" is true, and "false", "no" and "0" are false. A
  // missing mode or a multiplier such as "abc" leaves the step unapplied, while PAGE_ONCALL:no
  // counts as applied but raises no alert. A null alert means none is expected.
  struct Case {
    const char* step;
    bool applied;
    Json controls;  // fields other than the *_updated_at stamps
    const char* alert;
  } cases[] = {
      {"DISABLE_NEW_OPEN", true, {{"disable_new_open", true}, {"disable_new_open_reason", "auto_action:DISABLE_NEW_OPEN"}}, nullptr},
      {"disable_new_open", true, {{"disable_new_open", true}, {"disable_new_open_reason", "auto_action:disable_new_open"}}, nullptr},
      {"DISABLE_NEW_OPEN:false", true,
       {{"disable_new_open", false}, {"disable_new_open_reason", "auto_action:DISABLE_NEW_OPEN:false"}}, nullptr},
      {"SET_RUNTIME_MODE", false, Json::object(), nullptr},
      {"SET_RUNTIME_MODE: safe ", true, {{"runtime_mode", "safe"}}, nullptr},
      {"RAISE_SPREAD_FILTER:abc", false, Json::object(), nullptr},
      {"RAISE_SPREAD_FILTER:1.5", true, {{"spread_filter_multiplier", 1.5}}, nullptr},
      {"REDUCE_MAX_RISK_PER_TRADE:0.5", true, {{"max_risk_per_trade_scale", 0.5}}, nullptr},
      {"PAGE_ONCALL", true, Json::object(), "PAGE_ONCALL requested by incident auto-action"},
      {"PAGE_ONCALL:no", true, Json::object(), nullptr},
      {"EXECUTOR_RECONCILE:Yes", true, {{"executor_reconcile_requested", true}}, nullptr},
      {"RETRY_WITH_BACKOFF:0", true, {{"retry_with_backoff_requested", false}}, nullptr},
      {"REBOOT_SERVER", false, Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Json controls = Json::object();
    AutoActionApplied r = _apply_auto_action_step(controls, c.step, "T");
    EXPECT_EQ(r.applied, c.applied);
    EXPECT_EQ(r.alert.has_value(), c.alert != nullptr);
    if (c.alert) EXPECT_EQ(*r.alert, c.alert);
    Json fields = Json::object();
    for (auto it = controls.begin(); it != controls.end(); ++it) {
      // The suffix "_updated_at" has 11 characters, so the length test asks for a field name in
      // front of it. Stamps are checked against the time passed in and kept out of the comparison
      // below.
      if (it.key().size() > 11 && it.key().ends_with("_updated_at")) {
        EXPECT_EQ(it.value(), "T");
        continue;
      }
      fields[it.key()] = it.value();
    }
    EXPECT_EQ(fields, c.controls);
  }
  // The split is at the first colon and both halves are trimmed. Only the name is put in upper
  // case, so the value keeps its case and its own colon.
  EXPECT_EQ(_parse_auto_action_step(" set_runtime_mode : Safe:x "), std::make_pair(std::string("SET_RUNTIME_MODE"),
                                                                                   std::string("Safe:x")));
  EXPECT_EQ(_parse_auto_action_step("  "), std::make_pair(std::string(), std::string()));
  // Entries are trimmed before they are compared, so " A " and "A" become one. Empty text, null,
  // false and 0 are dropped, and 1.5 is kept as the text "1.5".
  EXPECT_EQ(_dedupe_string_list(Json::array({" A ", "A", "", nullptr, false, 0, "B", 1.5})),
            Json::array({"A", "B", "1.5"}));
  // Anything other than an array gives an empty list; a lone string is not taken as a list of one.
  EXPECT_EQ(_dedupe_string_list("A"), Json::array());
}

TEST_F(IncidentEngine, ConsumptionAppliesPendingStepsOnce) {
  // Six entries shrink to three distinct steps. SET_RUNTIME_MODE carries no mode, so it ends up
  // among the unsupported ones.
  pending(Json::array({" DISABLE_NEW_OPEN ", "DISABLE_NEW_OPEN", "", nullptr, "PAGE_ONCALL", "SET_RUNTIME_MODE"}),
          {{"kill_switch", false}, {"incident_controls", {{"market_data_delay_gate_ms", 5000}}}});
  ConsumedAutoActions c = _consume_pending_auto_actions(app.app_dir(), "default");
  EXPECT_EQ(c.applied, (std::vector<std::string>{"DISABLE_NEW_OPEN", "PAGE_ONCALL"}));
  EXPECT_EQ(c.alerts, (std::vector<std::string>{"PAGE_ONCALL requested by incident auto-action"}));
  EXPECT_EQ(c.unsupported, (std::vector<std::string>{"SET_RUNTIME_MODE"}));
  const Json saved = read_json_file(state_file());
  EXPECT_EQ(c.runtime_state.to_json(), saved);
  // The unsupported step leaves the list too. It is recorded below but not tried again in the next
  // cycle.
  EXPECT_EQ(saved["pending_auto_actions"], Json::array());
  EXPECT_EQ(saved["kill_switch"], false);
  const Json& controls = saved["incident_controls"];
  EXPECT_EQ(controls["disable_new_open"], true);
  EXPECT_EQ(controls["disable_new_open_reason"], "auto_action:DISABLE_NEW_OPEN");
  // New controls are merged into the existing object, so a gate set earlier survives the
  // consumption.
  EXPECT_EQ(controls["market_data_delay_gate_ms"], 5000);
  const std::string at = base::fmt_iso_utc(base::now());
  EXPECT_EQ(controls["disable_new_open_updated_at"], at);
  EXPECT_EQ(saved["last_auto_action_execution"],
            (Json{{"executed_at", at},
                  {"applied_steps", {"DISABLE_NEW_OPEN", "PAGE_ONCALL"}},
                  {"alerts", {"PAGE_ONCALL requested by incident auto-action"}},
                  {"unsupported_steps", {"SET_RUNTIME_MODE"}}}));

  // Nothing pending: nothing is written.
  const auto before = fs::last_write_time(state_file());
  // With the clock moved on, a second execution record would carry a later stamp and show up in
  // the content check below.
  clock.clock().advance(5);
  ConsumedAutoActions none = _consume_pending_auto_actions(app.app_dir(), "default");
  EXPECT_TRUE(none.applied.empty() && none.alerts.empty() && none.unsupported.empty());
  EXPECT_EQ(none.runtime_state.to_json(), saved);
  EXPECT_EQ(fs::last_write_time(state_file()), before);
  EXPECT_EQ(read_json_file(state_file()), saved);
}

TEST_F(IncidentEngine, StoreKeepsWhatOthersWrote) {
  pending(Json::array(), {{"kill_switch", true}, {"market_state", {{"regime", "RANGING"}}}});
  // The stored list goes through the same trimming and removal of duplicates, leaving PAGE_ONCALL
  // and X.
  _store_pending_auto_actions(app.app_dir(), "default", {"PAGE_ONCALL", " PAGE_ONCALL", "", "X"});
  const Json saved = read_json_file(state_file());
  EXPECT_EQ(saved["pending_auto_actions"], Json::array({"PAGE_ONCALL", "X"}));
  EXPECT_EQ(saved["last_auto_actions_emitted_at"], base::fmt_iso_utc(base::now()));
  EXPECT_EQ(saved["kill_switch"], true);
  EXPECT_EQ(saved["market_state"]["regime"], "RANGING");
  // A damaged state is moved aside; the new file holds only these keys.
  write_file(state_file(), "{\"kill_switch\": tr");
  EXPECT_TRUE(_consume_pending_auto_actions(app.app_dir(), "default").runtime_state.empty());
  _store_pending_auto_actions(app.app_dir(), "default", {});
  EXPECT_EQ(read_json_file(state_file()),
            (Json{{"pending_auto_actions", Json::array()}, {"last_auto_actions_emitted_at", base::fmt_iso_utc(base::now())}}));
  // The number in the name is the epoch second of the test clock, which this test does not
  // advance.
  EXPECT_TRUE(fs::exists(state_file().parent_path() / "runtime_state.corrupt.1800000000.json"));
  // An empty tenant id keeps the state at the root.
  _store_pending_auto_actions(app.app_dir(), "", {});
  EXPECT_EQ(read_json_file(app.app_dir() / "ops/runtime_state.json")["pending_auto_actions"], Json::array());
}

// The file is written as a map rewritten in place: every key it had stays
// in its place with its value as written (also a value the cycle does not
// read in its usual form), a key the cycle adds goes last in the order set.
TEST_F(IncidentEngine, WritesKeepTheFilesKeysInPlace) {
  // Its key order and fields differ from what consumption writes: the record is replaced as a
  // whole, yet stays in second place in the file.
  const Json execution_by_hand = {{"alerts", Json::array()}, {"executed_at", "earlier"}};
  write_file(state_file(), Json{{"promotion_mode", "paper"},
                                {"last_auto_action_execution", execution_by_hand},
                                {"pending_auto_actions", {" DISABLE_NEW_OPEN ", 7, nullptr}},
                                {"kill_switch", " Yes "},
                                {"incident_controls", {{"operator_note", "x"}, {"market_data_delay_gate_ms", 5000}}},
                                {"market_state", {{"regime", "RANGING"}}},
                                {"zeta", {1, 2.5, "z"}}}
                               .dump());
  ConsumedAutoActions c = _consume_pending_auto_actions(app.app_dir(), "default");
  EXPECT_EQ(c.applied, (std::vector<std::string>{"DISABLE_NEW_OPEN"}));
  // The number 7 is turned into text and then matches no known step, whereas null is dropped
  // without a trace.
  EXPECT_EQ(c.unsupported, (std::vector<std::string>{"7"}));
  // " Yes " is read as on, although the file must keep that text, spaces included.
  EXPECT_TRUE(c.runtime_state.kill_switch_on());
  const std::string at = base::fmt_iso_utc(base::now());
  Json want = {{"promotion_mode", "paper"},
               {"last_auto_action_execution",
                {{"executed_at", at},
                 {"applied_steps", {"DISABLE_NEW_OPEN"}},
                 {"alerts", Json::array()},
                 {"unsupported_steps", {"7"}}}},
               {"pending_auto_actions", Json::array()},
               {"kill_switch", " Yes "},
               {"incident_controls",
                {{"operator_note", "x"},
                 {"market_data_delay_gate_ms", 5000},
                 {"disable_new_open", true},
                 {"disable_new_open_reason", "auto_action:DISABLE_NEW_OPEN"},
                 {"disable_new_open_updated_at", at}}},
               {"market_state", {{"regime", "RANGING"}}},
               {"zeta", {1, 2.5, "z"}}};
  // Comparing the text of the file, not parsed values, makes the order of the keys and the form of
  // the numbers part of the check.
  EXPECT_EQ(read_file(state_file()), base::dump_pretty(want, 2, false));
  EXPECT_EQ(c.runtime_state.to_json(), want);

  // The emission's write: the snapshot's keys, then the steps and their time.
  clock.clock().advance(60);
  // The three values are the market state, the selection diagnostics and the snapshot path, as the
  // expectations below show. Calls that leave this argument out write only the steps and their
  // time.
  const TenantSchedulerKeys keys{{{"regime", "TRENDING"}}, {{"passed", false}}, "logs/snap.json"};
  _store_pending_auto_actions(app.app_dir(), "default", Json::array({"PAGE_ONCALL"}), &keys);
  want["pending_auto_actions"] = Json::array({"PAGE_ONCALL"});
  want["market_state"] = {{"regime", "TRENDING"}};
  // This key and the two after it are new to the file, so they are appended in the order assigned
  // here; swapping these lines would change the expected text. The two keys set before them
  // already exist and keep their places.
  want["selection_diagnostics"] = {{"passed", false}};
  want["last_runtime_scheduler_snapshot_path"] = "logs/snap.json";
  want["last_auto_actions_emitted_at"] = base::fmt_iso_utc(base::now());
  EXPECT_EQ(read_file(state_file()), base::dump_pretty(want, 2, false));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
