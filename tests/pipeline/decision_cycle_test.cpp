/*
 * Drives run_once from the intent check to the written envelope, with stages swapped for small
 * recorders so that their order and effect can be read off. A cycle checks the intent, loads the
 * snapshot and signals, applies the cycle-wide pre-checks, and then takes the open signals one by
 * one through verification, guard and dispatch. The reports are joined into one envelope, which is
 * returned, written to the output path and noted in the ledger. A stage that returns nothing lets
 * the work go on, and one that returns an outcome stops it. The stages share the run context, and
 * changes they make to its signal show in the envelope.
 */
#include "pipeline/daemon/decision_cycle.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "pipeline/daemon/live_source.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Reads the ledger as one JSON document per line. A file that was never written gives an empty
// list, so a test can count entries without checking for the file first.
std::vector<Json> ledger_lines(const fs::path& path) {
  std::vector<Json> out;
  for (const auto& line : base::split(base::read_text(path).value_or(""), '\n'))
    if (!line.empty()) out.push_back(*base::parse_json(line));
  return out;
}

// With an empty id the key is left out altogether, which makes the cycle invent an id of its own.
Json open_signal(const std::string& id, const std::string& side = "BUY") {
  Json s = Json{{"action", "OPEN"}, {"side", side}};
  if (!id.empty()) s["signal_id"] = id;
  return s;
}

// Each intent accepts its own set of sources and modes, and a refusal names the allowed set for
// that intent. The LIVE_TRADE row shows that letter case does not matter.
TEST(RuntimeIntentMatrix, AllowedAndRefusedCombinations) {
  struct Case {
    const char* intent;
    const char* source;
    const char* mode;
    const char* error;  // "" when allowed
  } cases[] = {
      {"offline_train", "file", "file", ""},
      {"offline_train", "file", "mock", ""},
      {"offline_train", "ea_feed", "mock", "offline_train requires source=file and execution-mode in [file,mock]"},
      {"paper_trade", "mt5", "mock", ""},
      {"paper_trade", "ea_feed", "ea_bridge", "paper_trade requires source in [mt5,ea_feed] and execution-mode=mock"},
      {"live_trade", "ea_feed", "ea_bridge", ""},
      {"LIVE_TRADE", "EA_FEED", "Direct", ""},
      {"live_trade", "file", "mock",
       "live_trade requires source in [mt5,ea_feed] and execution-mode in [direct,ea_bridge]"},
      {"backtest", "file", "file", "runtime-intent must be one of [offline_train,paper_trade,live_trade]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.intent) + "/" + c.source + "/" + c.mode);
    if (std::string(c.error).empty()) {
      EXPECT_NO_THROW(_validate_runtime_intent(c.source, c.mode, c.intent));
    } else {
      // Caught by hand because the exact message is part of the check.
      try {
        _validate_runtime_intent(c.source, c.mode, c.intent);
        // Reached when nothing was thrown. It marks the test as failed and lets the remaining
        // cases run.
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

// Fixture whose loading, verification, guard and dispatch are replaced by recorders that note
// stage and signal id in calls. The other stages stay the default ones, so the path between the
// recorders is the real one.
class DecisionCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    base::write_text(input(), Json{{"symbol", "XAUUSD"}, {"bars", Json::array()}}.dump());
    stages = default_cycle_stages();
    // Loading as the later stages will: signals and an aggregation.
    stages.load_run_context = [this](PipelineRunContext& ctx, const fs::path& in, LiveSource* live) {
      // The snapshot still goes through the real loader, so a missing input file fails here as it
      // would in a normal cycle.
      ctx.market = _load_snapshot(ctx.source, in, live);
      ctx.signals = routing::SignalBook::of(signals);
      // An empty list gives an empty object and an empty id, so the cycle sees no signal and not a
      // null one.
      ctx.signal = signals.empty() ? Json::object() : signals[0];
      ctx.signal_id = ctx.signal.value("signal_id", std::string());
      // The retry gate throws for an order signal when this path is not set.
      ctx.state_path = ctx.project_root / "data/execution_state.json";
      calls.push_back("load");
    };
    // Returning nothing means "no objection", and the signal moves on to the guard.
    stages.apply_llm_verification = [this](PipelineRunContext& ctx) -> std::optional<PipelineOutcome> {
      calls.push_back("verify:" + ctx.signal_id);
      return std::nullopt;
    };
    stages.evaluate_guard_outcome = [this](PipelineRunContext& ctx) -> std::optional<PipelineOutcome> {
      calls.push_back("guard:" + ctx.signal_id);
      return std::nullopt;
    };
    // Reports ACKED without sending anything, so a dispatch shows up in calls and in the
    // envelope's report.
    stages.dispatch_signal = [this](PipelineRunContext& ctx) -> std::optional<DispatchOutcome> {
      calls.push_back("dispatch:" + ctx.signal_id);
      return DispatchOutcome::of_report(_build_execution_report(ctx.signal_id, "ACKED", "MOCK_EXECUTION"));
    };
  }
  fs::path input() const { return tmp / "req.json"; }
  // The defaults, file source with offline_train and mock, pass the intent check and need no live
  // source. Other arguments are for tests about refusal or live sources.
  CycleArgs args(const std::string& intent = "offline_train", const std::string& mode = "mock") const {
    CycleArgs a;
    a.project_root = tmp.path();
    a.code_root = core::code_root();  // the shipped incident runbook
    a.source = "file";
    a.runtime_intent = intent;
    a.execution_mode = mode;
    a.input_path = input();
    a.output_path = tmp / "data/outbox/signal.json";
    return a;
  }
  std::vector<Json> ledger() const { return ledger_lines(tmp / "logs/decision_ledger.ndjson"); }

  // The default loading reads settings and may ask the bridge for bars:
  // both stay inside temporary folders.
  pelmora::testing::AppDirFixture app;
  pelmora::testing::TempDir tmp;
  // Keeps the time still, so an id built from the seconds in an expectation equals the one the
  // cycle made.
  pelmora::testing::ClockGuard clock;
  CycleStages stages;
  // Read when the loading stage runs, so a test has to fill it before calling run_once.
  Json signals = Json::array();
  std::vector<std::string> calls;
};

// The intent is checked before anything is read or written. The input file is removed first, so
// the folder starts empty and a file left by the cycle would be seen; a read of the input would
// give a different error.
TEST_F(DecisionCycle, RefusedIntentTouchesNoFile) {
  fs::remove(input());
  try {
    run_once(args("live_trade", "mock"), nullptr, stages);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "live_trade requires source in [mt5,ea_feed] and execution-mode in [direct,ea_bridge]");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_TRUE(calls.empty());
}

// Called without stages, run_once uses its default ones, so this goes through the real loading and
// aggregation. With nothing to open, the cycle still ends in a full envelope with a HOLD report.
TEST_F(DecisionCycle, StandInCycleEmitsHoldEnvelope) {
  const Json env = run_once(args(), nullptr);
  EXPECT_EQ(env["execution_report"], (Json{{"status", "HOLD"}, {"reason", "MULTI_DISPATCH_NO_OPEN_SIGNALS"}}));
  EXPECT_EQ(env["_rollout"], (Json{{"mode", "full"}}));
  // No running instance: the aggregation's one hold signal.
  EXPECT_EQ(env["signal"]["signal_id"], "empty_scheduler_" + std::to_string(base::now_epoch_s()));
  EXPECT_EQ(env["signal"]["reject_reason"], "EMPTY_SCHEDULER_SNAPSHOT");
  // One cycle leaves one ledger line, even when it had nothing to trade.
  ASSERT_EQ(ledger().size(), 1u);
  EXPECT_EQ(ledger()[0]["category"], "signal_envelope");
  // The returned envelope and the stored file must be the same document, as readers of the outbox
  // see only the file.
  EXPECT_EQ(pelmora::testing::read_json_file(tmp / "data/outbox/signal.json"), env);
  // The file source needs its input file.
  fs::remove(input());
  EXPECT_THROW(run_once(args(), nullptr), std::exception);
}

// paper_trade with ea_feed and mock is an allowed combination, so the intent check passes and the
// error comes from the null live source.
TEST_F(DecisionCycle, LiveSourceWithoutSnapshotIsRetryable) {
  CycleArgs a = args("paper_trade");
  a.source = "ea_feed";
  try {
    run_once(a, nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LIVE_SOURCE_NOT_CONNECTED");
  }
}

// The consuming stage is replaced by a fixed result, and the test follows its parts: applied and
// unsupported steps go into the rollout record, and alerts go out by mailbox.
TEST_F(DecisionCycle, AutoActionsBecomeRolloutAndAlerts) {
  std::vector<std::string> mails;
  stages.consume_pending_auto_actions = [](const fs::path&, const std::string&, bool) {
    ConsumedAutoActions c;
    c.applied = {"reduce_size"};
    c.unsupported = {"reboot"};
    c.alerts = {"size reduced", "second"};
    return c;
  };
  // Joins the arguments into one line per mail, so that role, kind, text, key and interval are
  // compared in one go.
  stages.mailbox_emit = [&](const fs::path&, const std::string& role, const std::string& kind, const std::string& text,
                            const std::string& key, double interval) {
    mails.push_back(role + "|" + kind + "|" + text + "|" + key + "|" + base::shortest_repr(interval));
  };
  const Json env = run_once(args(), nullptr, stages);
  // The mode stands beside the two lists because the pre-checks passed and added it to the same
  // record.
  EXPECT_EQ(env["_rollout"], (Json{{"applied_auto_actions", {"reduce_size"}},
                                   {"unsupported_auto_actions", {"reboot"}},
                                   {"mode", "full"}}));
  // The key is built from the alert's position and text, as in "auto_action_alert:1:second", so
  // two alerts of one cycle do not share a key. Each goes out with an interval of 30.
  EXPECT_EQ(mails, (std::vector<std::string>{"Risk_Commissar|WARN|size reduced|auto_action_alert:0:size reduced|30.0",
                                             "Risk_Commissar|WARN|second|auto_action_alert:1:second|30.0"}));
}

// An outcome from the cycle-wide pre-checks ends the cycle before any signal is worked on,
// although an open signal is waiting.
TEST_F(DecisionCycle, CycleGateOutcomeEndsTheCycle) {
  signals = Json::array({open_signal("s1")});
  stages.evaluate_runtime_prechecks = [](PipelineRunContext&) -> std::optional<PipelineOutcome> {
    PipelineOutcome out;
    out.execution_report = ExecutionReport::from_json(Json{{"status", "REJECTED"}, {"reason", "FLOATING_LOSS"}});
    out.ledger_events = {"floating_loss_blocked"};
    // Leaves the _runtime block out of the envelope, which is checked below.
    out.include_runtime = false;
    return out;
  };
  const Json env = run_once(args(), nullptr, stages);
  EXPECT_FALSE(env.contains("_runtime"));
  EXPECT_FALSE(env.contains("_rollout"));  // the pre-checks did not pass
  EXPECT_EQ(env["execution_report"]["reason"], "FLOATING_LOSS");
  EXPECT_EQ(calls, (std::vector<std::string>{"load"}));
  ASSERT_EQ(ledger().size(), 1u);
  // The outcome's own category is written here, in place of the signal_envelope entry of a normal
  // cycle.
  EXPECT_EQ(ledger()[0]["category"], "floating_loss_blocked");
}

// Verification, guard and dispatch are for OPEN signals. A HOLD skips them and appears unchanged
// in the envelope, with a report saying there was nothing to open.
TEST_F(DecisionCycle, HoldSignalRunsNoGate) {
  signals = Json::array({Json{{"signal_id", "h"}, {"action", "HOLD"}, {"side", "NONE"}}});
  const Json env = run_once(args(), nullptr, stages);
  EXPECT_EQ(calls, (std::vector<std::string>{"load"}));
  EXPECT_EQ(env["signal"]["signal_id"], "h");
  EXPECT_EQ(env["execution_report"], (Json{{"status", "HOLD"}, {"reason", "MULTI_DISPATCH_NO_OPEN_SIGNALS"}}));
}

// A gate on a single signal stops that signal but not the cycle. The envelope is still built in
// the normal way, so the ledger gets signal_envelope and not the gate's own llm_verification_veto,
// unlike an outcome of the pre-checks.
TEST_F(DecisionCycle, VetoedSignalShowsTheIdleSignalWithTheGateReportAndOnlyTheEnvelopeCategory) {
  signals = Json::array({open_signal("s1")});
  stages.apply_llm_verification = [this](PipelineRunContext& ctx) -> std::optional<PipelineOutcome> {
    // Noted before the signal is replaced; ctx.signal_id keeps the value "s1" throughout.
    calls.push_back("verify:" + ctx.signal_id);
    // The gate puts a HOLD in place of the OPEN, and the envelope must show this one, known by its
    // suffixed id.
    ctx.signal = _build_idle_signal(ctx.signal_id + "__llm_veto", "XAUUSD", "LLM_VERIFICATION_VETO", {"llm_veto"}, {});
    PipelineOutcome out;
    out.execution_report = _make_execution_report(ctx.signal_id, "REJECTED", "LLM_VERIFICATION_VETO");
    out.ledger_events = {"llm_verification_veto"};
    out.append_runtime_log = true;
    return out;
  };
  const Json env = run_once(args(), nullptr, stages);
  // No guard and no dispatch follow the veto.
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "verify:s1"}));
  // What the gate did, not the OPEN it stopped.
  EXPECT_EQ(env["signal"]["signal_id"], "s1__llm_veto");
  EXPECT_EQ(env["signal"]["action"], "HOLD");
  EXPECT_EQ(env["signal"]["reject_reason"], "LLM_VERIFICATION_VETO");
  EXPECT_EQ(env["execution_report"]["status"], "REJECTED");
  EXPECT_EQ(env["execution_report"]["reason"], "LLM_VERIFICATION_VETO");
  // With one report there is no list to show.
  EXPECT_TRUE(env["execution_report"]["_multi_reports"].is_null());
  ASSERT_EQ(ledger().size(), 1u);
  EXPECT_EQ(ledger()[0]["category"], "signal_envelope");
}

// Of the four entries two are workable: the OPEN without an id, and "s2", whose side is accepted
// in small letters. The entry with side "none" and the one that is no object are dropped without
// stopping the others.
TEST_F(DecisionCycle, SeveralReportsListTheFirstAsCircular) {
  signals = Json::array({open_signal(""), Json{{"action", "OPEN"}, {"side", "none"}}, "not a map",
                         open_signal("s2", "sell")});
  const Json env = run_once(args(), nullptr, stages);
  // The made-up id holds the signal's position in the list, 0, and the time in seconds, so it
  // stays distinct within one cycle.
  const std::string first_id = "sig_multi_0_" + std::to_string(base::now_epoch_s());
  // A signal goes through its three stages before the next one starts, so the dispatch of the
  // first is done when "s2" is verified.
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "verify:" + first_id, "guard:" + first_id,
                                             "dispatch:" + first_id, "verify:s2", "guard:s2", "dispatch:s2"}));
  const Json& report = env["execution_report"];
  EXPECT_EQ(report["signal_id"], first_id);
  ASSERT_TRUE(report["_multi_reports"].is_array());
  ASSERT_EQ(report["_multi_reports"].size(), 2u);
  // The first report is the top-level one and also the first member of its own list. Writing it
  // out there would nest it without end, so a marker stands in its place; the second report is
  // written in full.
  EXPECT_EQ(report["_multi_reports"][0], "<circular>");
  EXPECT_EQ(report["_multi_reports"][1]["signal_id"], "s2");
  EXPECT_EQ(pelmora::testing::read_json_file(tmp / "data/outbox/signal.json")["execution_report"], report);
}

// A guard can also stop a signal without an outcome, by changing it in place. The cycle looks at
// the action again after the guard, so a signal turned into a HOLD is not dispatched.
TEST_F(DecisionCycle, GateChangesInPlaceReachTheEnvelope) {
  signals = Json::array({open_signal("s1")});
  stages.evaluate_guard_outcome = [](PipelineRunContext& ctx) -> std::optional<PipelineOutcome> {
    ctx.signal["action"] = "HOLD";
    ctx.signal["reject_reason"] = "MACRO_BINDING";
    return std::nullopt;
  };
  const Json env = run_once(args(), nullptr, stages);
  EXPECT_EQ(env["signal"]["action"], "HOLD");
  EXPECT_EQ(env["signal"]["reject_reason"], "MACRO_BINDING");
  EXPECT_EQ(env["execution_report"]["reason"], "MULTI_DISPATCH_NO_OPEN_SIGNALS");  // no dispatch
}

// The loading attributes the first signal once; the report takes that
// attribution again unless the list changed or a signal went through the
// gates, and then attributes afresh. Either way the envelope shows the
// attribution of the list as it stands.
TEST_F(DecisionCycle, ReportAttributesTheFirstSignalAgainOnlyWhenSomethingChanged) {
  // The counts add up as follows. An untouched list needs the loading's attribution alone: 1. A
  // changed first signal adds the report's new one: 2. With "s2" worked through the gates there is
  // one for the loading, one for "s2" and one for the report: 3.
  struct Case {
    const char* what;
    Json signals;
    bool hold_first_in_promotion;  // a refused promotion turns the first signal into a HOLD
    int attributions;
    const char* reject_reason;  // of the envelope's signal
  } cases[] = {
      {"a hold list", Json::array({Json{{"signal_id", "h"}, {"action", "HOLD"}, {"side", "NONE"}}}), false, 1, ""},
      {"the first signal changed", Json::array({Json{{"signal_id", "h"}, {"action", "HOLD"}, {"side", "NONE"}}}),
       true, 2, "PENDING_PROMOTION_RECHECK"},
      {"an open signal worked", Json::array({Json{{"signal_id", "h"}, {"action", "HOLD"}, {"side", "NONE"}},
                                             open_signal("s2")}),
       false, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    signals = c.signals;
    int attributions = 0;
    // Keeps the real function, which the counting wrapper still calls, so the attribution itself
    // is unchanged.
    const auto real_attach = stages.attach_signal_attribution;
    stages.attach_signal_attribution = [&](Json& signal, const routing::AggregatedDecision& aggregated) {
      ++attributions;
      return real_attach(signal, aggregated);
    };
    // The loading as the run context does it.
    stages.load_run_context = [&](PipelineRunContext& ctx, const fs::path& in, LiveSource* live) {
      ctx.market = _load_snapshot(ctx.source, in, live);
      ctx.signals = routing::SignalBook::of(signals);
      ctx.signal = ctx.signals.doc[0];
      // Goes through the stage and not the function directly, so that the loading's attribution is
      // counted too.
      ctx.signal_attribution = stages.attach_signal_attribution(ctx.signal, ctx.aggregated);
      // Records the list's revision along with the signal as attributed. It must follow the line
      // above, which writes into ctx.signal; these two let the report tell whether the attribution
      // still holds.
      ctx.attributed_primary = PipelineRunContext::AttributedPrimary{ctx.signals.revision, ctx.signal};
      ctx.signal_id = ctx.signals.heads[0].signal_id;
      ctx.state_path = ctx.project_root / "data/execution_state.json";
    };
    stages.apply_pending_entry_promotions = [&](PipelineRunContext& ctx) {
      if (c.hold_first_in_promotion) {
        Json first = ctx.signals.doc[0];
        first["reject_reason"] = "PENDING_PROMOTION_RECHECK";
        // The changed copy goes back through set() and not by an edit of doc, so that the book can
        // register the change and the report attributes again.
        ctx.signals.set(0, std::move(first));
      }
      return false;
    };
    const Json env = run_once(args(), nullptr, stages);
    EXPECT_EQ(attributions, c.attributions);
    // Builds the expected signal apart from the cycle: the raw first signal, the promotion's
    // reason if there is one, then the real attribution.
    Json expected = signals[0];
    if (c.hold_first_in_promotion) expected["reject_reason"] = "PENDING_PROMOTION_RECHECK";
    // Attributes expected in place, so it has to run before the comparison. An empty aggregation
    // is right here because the loading above leaves the context's own one unset.
    const routing::SignalAttribution record = real_attach(expected, routing::AggregatedDecision{});
    EXPECT_EQ(env["signal"], expected);
    EXPECT_EQ(base::json_text_or(env["signal"], "reject_reason"), c.reject_reason);
    EXPECT_EQ(env["signal"]["selected_instance_id"], record.selected_instance_id);
    // Must be put back at the end of each case. Otherwise the next one would take this wrapper for
    // the real function, and it refers to a counter that no longer exists by then.
    stages.attach_signal_attribution = real_attach;
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
