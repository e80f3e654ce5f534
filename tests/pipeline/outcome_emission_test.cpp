/*
 * Runs `_emit_pipeline_outcome` against a temporary project root and compares the envelope it
 * returns with what reaches the output file, the runtime log and the decision ledger. A fixture
 * supplies the context, a completed outcome and a controllable clock; each test changes the parts
 * it is about before emitting. Where a test needs to see calls rather than files, it replaces
 * entries of `CycleStages` with lambdas that record their arguments. Other tests install global
 * hooks for logging or file renames and remove them after the emission. The last two tests check
 * the builders of execution reports and idle signals directly, without the fixture.
 */
#include "pipeline/daemon/outcome_emission.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;

// Returns the keys in iteration order. The expected lists in these tests are not alphabetical, so
// they hold only while `Json` keeps insertion order.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Parses one JSON value per line. A file that cannot be read counts as empty text, so a missing
// log gives no entries instead of an error.
std::vector<Json> lines_of(const fs::path& path) {
  std::vector<Json> out;
  for (const auto& line : base::split(base::read_text(path).value_or(""), '\n'))
    if (!line.empty()) out.push_back(*base::parse_json(line));
  // The check above drops empty pieces, such as the one after a final newline, so the size of the
  // result is the number of records.
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and no files from another.
class OutcomeEmission : public ::testing::Test {
 protected:
  // Sets only the fields most tests share. Tenant, signal, scheduler and promotion info keep their
  // defaults, which the precheck test relies on.
  PipelineRunContext context() const {
    PipelineRunContext ctx;
    ctx.project_root = tmp.path();
    ctx.source = "ea_feed";
    ctx.runtime_intent = "paper_trade";
    ctx.execution_mode = "mock";
    ctx.output_path = tmp / "data/outbox/signal.json";
    return ctx;
  }
  // An outcome that writes one ledger line and one runtime log line and updates the mailbox.
  // `include_runtime` is left alone, and its default yields the `_runtime` block.
  PipelineOutcome completion(Json report) const {
    PipelineOutcome out;
    out.execution_report = ExecutionReport::from_json(report);
    out.ledger_events = {"signal_envelope"};
    out.append_runtime_log = true;
    out.sync_mailbox = true;
    return out;
  }
  fs::path ledger() const { return tmp / "logs/decision_ledger.ndjson"; }
  fs::path runtime_log() const { return tmp / "logs/runtime.log"; }

  pelmora::testing::TempDir tmp;
  // Controls the time behind `base::now()`: timestamps can be compared for equality, and a test
  // can advance the clock without waiting.
  pelmora::testing::ClockGuard clock;
};

TEST_F(OutcomeEmission, EnvelopeKeysInOrderWithRuntimeRolloutAndExtras) {
  auto ctx = context();
  ctx.tenant_id = "t1";
  ctx.signal = Json{{"signal_id", "s1"}, {"action", "HOLD"}};
  ctx.promotion_info.applied_auto_actions = {"reduce_size"};
  ctx.promotion_info.mode = "full";
  // The padding and letter case are deliberate: " Trend " must come out as "trend" and "buy" as
  // "BUY" in `route_audit`.
  ctx.scheduler = routing::SchedulerSnapshot::of(Json{{"route", {{"route_family", " Trend "}, {"allowed_side", "buy"}}}});
  auto out = completion(Json{{"status", "HOLD"}});
  Incident incident;
  incident.detector_id = "d1";
  incident.severity = "warning";
  incident.metric = "market_data_delay_ms";
  // Given as whole numbers, yet written as 3500.0 and 1500.0 in the envelope's text; the dump
  // below would fail if the decimals were lost.
  incident.value = 3500;
  incident.threshold = 1500;
  out.incidents = {incident};
  out.auto_actions = {"pause"};
  const Json env = _emit_pipeline_outcome(ctx, out);

  EXPECT_EQ(keys_of(env), (std::vector<std::string>{"timestamp", "tenant_id", "signal", "incidents", "auto_actions",
                                                    "execution_report", "regime_audit", "route_audit", "_runtime",
                                                    "_rollout"}));
  // Exact equality works only because the clock does not move between the emission and this line.
  EXPECT_EQ(env["timestamp"], base::fmt_iso_utc(base::now()));
  EXPECT_EQ(env["tenant_id"], "t1");
  // The records are written in their keys' order and number forms.
  EXPECT_EQ(base::dump_line(env["incidents"]),
            "[{\"detector_id\": \"d1\", \"severity\": \"warning\", \"metric\": \"market_data_delay_ms\", "
            "\"value\": 3500.0, \"threshold\": 1500.0}]");
  EXPECT_EQ(env["auto_actions"], Json::array({"pause"}));
  EXPECT_EQ(env["execution_report"], (Json{{"status", "HOLD"}}));
  EXPECT_EQ(env["_runtime"], (Json{{"intent", "paper_trade"}, {"source", "ea_feed"}, {"execution_mode", "mock"}}));
  EXPECT_EQ(env["_rollout"], (Json{{"applied_auto_actions", {"reduce_size"}}, {"mode", "full"}}));
  EXPECT_EQ(env["route_audit"], (Json{{"route_family", "trend"},
                                      {"selected_strategy_id", ""},
                                      {"selected_instance_id", ""},
                                      {"allowed_side", "BUY"}}));
  EXPECT_EQ(keys_of(env["regime_audit"]).size(), 14u);
  // One sanitised object feeds the file, the runtime log and the ledger.
  EXPECT_EQ(read_json_file(ctx.output_path), env);
  // An `ASSERT` rather than an `EXPECT`, since the next line indexes the first entry and must not
  // run on an empty list.
  ASSERT_EQ(lines_of(runtime_log()).size(), 1u);
  EXPECT_EQ(lines_of(runtime_log())[0], env);
  const auto ledger_lines = lines_of(ledger());
  ASSERT_EQ(ledger_lines.size(), 1u);
  EXPECT_EQ(ledger_lines[0]["category"], "signal_envelope");
  EXPECT_EQ(ledger_lines[0]["payload"], env);
}

// Starts from a default outcome, so neither the runtime log nor the mailbox is asked for.
// `include_runtime` is off and the promotion info is unset as well, so this does not tell which of
// the two removes `_rollout`.
TEST_F(OutcomeEmission, PrecheckOutcomeWithoutRuntimeRolloutOrLogs) {
  auto ctx = context();
  PipelineOutcome out;
  out.include_runtime = false;
  // Each event gives its own ledger line, in list order, with the event as category and the same
  // payload.
  out.ledger_events = {"floating_loss_blocked", "second"};
  const Json env = _emit_pipeline_outcome(ctx, out);
  EXPECT_FALSE(env.contains("_runtime"));
  EXPECT_FALSE(env.contains("_rollout"));
  EXPECT_EQ(env["tenant_id"], "default");
  // An unset signal appears as an empty map, not as null; the execution report behaves alike.
  EXPECT_EQ(env["signal"], Json::object());
  EXPECT_EQ(env["execution_report"], Json::object());
  EXPECT_FALSE(fs::exists(runtime_log()));
  const auto ledger_lines = lines_of(ledger());
  ASSERT_EQ(ledger_lines.size(), 2u);
  EXPECT_EQ(ledger_lines[0]["category"], "floating_loss_blocked");
  EXPECT_EQ(ledger_lines[1]["category"], "second");
  EXPECT_EQ(ledger_lines[0]["payload"], ledger_lines[1]["payload"]);
}

TEST_F(OutcomeEmission, OriginalKeysDroppedAtAnyDepth) {
  auto ctx = context();
  // Places `_original` at the top of the signal, inside a nested map and in a map within an array.
  // Only `signal_id` and `keep` survive, with the containers around `keep` intact.
  ctx.signal = Json{{"signal_id", "s"},
                    {"_original", {{"x", 1}}},
                    {"trace", {{"_original", 2}, {"deep", Json::array({Json{{"_original", 3}, {"keep", 4}}})}}}};
  const Json env = _emit_pipeline_outcome(ctx, completion(Json::object()));
  EXPECT_EQ(env["signal"], (Json{{"signal_id", "s"}, {"trace", {{"deep", Json::array({Json{{"keep", 4}}})}}}}));
  EXPECT_EQ(read_json_file(ctx.output_path)["signal"], env["signal"]);
}

TEST_F(OutcomeEmission, TextThatIsNotUtf8IsWrittenWithTheReplacementCharacter) {
  auto ctx = context();
  ctx.signal = Json{{"reason", std::string("bad \xff\xfe text")}};
  const Json env = _emit_pipeline_outcome(ctx, completion(Json{{"status", "HOLD"}}));
  // Each invalid byte is replaced on its own: \xff and \xfe become two U+FFFD characters (EF BF BD
  // each), not one for the pair.
  const std::string replaced = "bad \xEF\xBF\xBD\xEF\xBF\xBD text";
  EXPECT_EQ(read_json_file(ctx.output_path)["signal"]["reason"], replaced);
  EXPECT_EQ(lines_of(runtime_log())[0]["signal"]["reason"], replaced);
  EXPECT_EQ(lines_of(ledger())[0]["payload"]["signal"]["reason"], replaced);
}

TEST_F(OutcomeEmission, EnvelopeThatCannotBeWrittenIsLoggedEveryTime) {
  std::vector<std::string> warnings;
  // The sink captures a local by reference, so it has to be removed before this test returns.
  base::set_log_sink([&](base::LogLevel level, const std::string& m) {
    if (level == base::LogLevel::warning) warnings.push_back(m);
  });
  auto ctx = context();
  fs::create_directories(ctx.output_path);  // a folder where the file should go
  EXPECT_NO_THROW(_emit_pipeline_outcome(ctx, completion(Json::object())));
  // Another decision: the ledger records it too.
  EXPECT_NO_THROW(_emit_pipeline_outcome(ctx, completion(Json{{"status", "HOLD"}})));
  base::set_log_sink(nullptr);
  std::size_t about_envelope = 0;
  // Counts only warnings that carry both the writer's tag and the file name, so unrelated warnings
  // do not disturb the total.
  for (const auto& w : warnings)
    if (w.find("[_write_json]") != std::string::npos && w.find("signal.json") != std::string::npos) ++about_envelope;
  EXPECT_EQ(about_envelope, 2u);
  EXPECT_EQ(lines_of(ledger()).size(), 2u);  // the cycle still ends with its records
}

TEST_F(OutcomeEmission, ServicesAreCalledInOrder) {
  std::vector<std::string> calls;
  // Keeps the default stages and replaces four of them, so the rest of the emission runs as usual.
  CycleStages stages = default_cycle_stages();
  stages.sync_runtime_scheduler_snapshot = [&](PipelineRunContext&, const PipelineOutcome&) {
    calls.push_back("scheduler");
  };
  stages.store_pending_auto_actions = [&](const PipelineRunContext&, const std::vector<std::string>& steps) {
    calls.push_back("auto_actions:" + Json(steps).dump());
  };
  stages.update_mailbox = [&](const fs::path&, const routing::MarketSnapshot&, const Json&,
                              const ExecutionReport* report) {
    calls.push_back(std::string("mailbox:") + (report ? "report" : "none"));
  };
  // The pair is instance first, strategy second; the last two checks would catch a swap.
  stages.resolve_runtime_selected_identity = [](const PipelineRunContext&, const routing::RouteView&) {
    return std::make_pair(std::string("inst-1"), std::string("ema_macd"));
  };
  auto ctx = context();
  // An empty report reaches the mailbox as a null pointer, hence "mailbox:none" below.
  auto out = completion(Json::object());
  const Json env = _emit_pipeline_outcome(ctx, out, stages);
  EXPECT_EQ(calls, (std::vector<std::string>{"scheduler", "auto_actions:[]", "mailbox:none"}));
  EXPECT_EQ(env["route_audit"]["selected_instance_id"], "inst-1");
  EXPECT_EQ(env["route_audit"]["selected_strategy_id"], "ema_macd");
}

// The mailbox gets the cycle's signal as it was, whether the signal moved
// into the envelope (nothing in it to sanitise) or was copied there (an
// `_original` key deep down, dropped from the envelope alone); a signal that
// is not a map goes to the mailbox as it is and the envelope holds an empty map.
TEST_F(OutcomeEmission, TheMailboxGetsTheCyclesSignalAsItWas) {
  // `signal` serves both as the input and as the value expected in the mailbox; `in_envelope`
  // differs from it where sanitising or the map rule applies.
  const struct Case {
    const char* name;
    Json signal;
    Json in_envelope;
  } cases[] = {
      {"nothing to sanitise", Json{{"signal_id", "s1"}, {"action", "HOLD"}, {"trace", {{"evidence", {"a"}}}}},
       Json{{"signal_id", "s1"}, {"action", "HOLD"}, {"trace", {{"evidence", {"a"}}}}}},
      {"an original deep down",
       Json{{"signal_id", "s2"}, {"trace", {{"steps", Json::array({{{"_original", 1}, {"k", "v"}}})}}}},
       Json{{"signal_id", "s2"}, {"trace", {{"steps", Json::array({{{"k", "v"}}})}}}}},
      {"not a map", Json::array({"odd"}), Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json mailed;
    CycleStages stages = default_cycle_stages();
    // Copies the signal during the call, so later changes to the referenced object cannot affect
    // the comparison.
    stages.update_mailbox = [&](const fs::path&, const routing::MarketSnapshot&, const Json& signal,
                                const ExecutionReport*) { mailed = signal; };
    auto ctx = context();
    ctx.signal = c.signal;
    const Json env = _emit_pipeline_outcome(ctx, completion(Json{{"status", "HOLD"}}), stages);
    EXPECT_EQ(mailed, c.signal);
    EXPECT_EQ(env["signal"], c.in_envelope);
  }
}

// The snapshot's tenant keys and the pending auto-actions reach the tenant
// runtime state in one replacement, in the order they were always set, and
// keys set by others stay.
TEST_F(OutcomeEmission, TenantStateIsWrittenOncePerEmission) {
  pelmora::testing::AppDirFixture app;
  const fs::path tenant = tmp / "ops/runtime_state.json";
  // Seeds the file with a key the emission does not own and with an empty pending list. Keys
  // already present keep their places, which is why these two lead the expected order.
  pelmora::testing::write_file(tenant, R"({"kill_switch": true, "pending_auto_actions": []})");
  auto ctx = context();
  ctx.state_path = tmp / "data/execution_state.json";
  ctx.signal = Json{{"signal_id", "s1"}, {"action", "HOLD"}};
  auto out = completion(Json{{"status", "HOLD"}});
  // The duplicate is deliberate: "pause" given twice must be stored once.
  out.auto_actions = {"pause", "pause"};
  int tenant_writes = 0;
  // Counts replacements of the tenant file alone, but still performs every rename and returns 0 or
  // `errno`; without the real rename the new state would never reach the disk.
  base::set_atomic_rename_hook([&](const fs::path& from, const fs::path& to) {
    if (to == tenant) ++tenant_writes;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  _emit_pipeline_outcome(ctx, out);
  base::set_atomic_rename_hook(nullptr);

  EXPECT_EQ(tenant_writes, 1);
  const Json state = read_json_file(tenant);
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"kill_switch", "pending_auto_actions", "market_state",
                                                      "selection_diagnostics", "last_runtime_scheduler_snapshot_path",
                                                      "last_auto_actions_emitted_at"}));
  EXPECT_EQ(state["pending_auto_actions"], Json::array({"pause"}));
  EXPECT_EQ(state["kill_switch"], true);
  EXPECT_EQ(state["last_runtime_scheduler_snapshot_path"], (tmp / "logs/runtime_scheduler_snapshot.json").string());
  // The emission leaves no deferral open on the context: the collected keys are gone and the flag
  // is down.
  EXPECT_FALSE(ctx.deferred_tenant_keys.has_value());
  EXPECT_FALSE(ctx.defer_tenant_keys);
}

// A holding daemon decides the same thing every 2 s: the envelope file, the
// runtime log and the ledger take a cycle when its decision differs from the
// last one written (its words, its ledger events, an order's ticket), not
// when only its time, its ids (the strategy's random trace id among them)
// and its figures moved; then once a minute.
TEST_F(OutcomeEmission, ARepeatedDecisionIsWrittenOnceAMinuteANewOneAtOnce) {
  auto ctx = context();
  // Builds signals whose ids and figures vary while the wording stays. `hold("s1", 0.15, ...)`
  // gives the trace id "key_level_bbb", an `sl_price` of 2600.15 and the evidence "adx=15", so a
  // figure inside text is covered too. The id must end in a digit.
  const auto hold = [](const std::string& id, double confidence, const std::string& reason) {
    return Json{{"signal_id", id},           {"action", "HOLD"},
                {"_strategy_trace_id", "key_level_" + std::string(3, static_cast<char>('a' + id.back() - '0'))},
                {"side", "NONE"},            {"reject_reason", reason},
                {"sl_price", 2600.0 + confidence}, {"trace", {{"confidence", confidence}, {"evidence", {"adx=" + std::to_string(static_cast<int>(confidence * 100))}}}}};
  };
  // `advance` is the number of seconds added before the emission. The steps fall at 0, 2, 4, 6,
  // 36, 66, 68 and 70 s: the one at 36 s is only 30 s after the write at 6 s and is skipped, while
  // the one at 66 s is exactly 60 s after it and is written.
  struct Step {
    const char* name;
    Json signal;
    Json report;
    double advance;
    bool written;
  } steps[] = {
      {"the first cycle", hold("s1", 0.15, "NO_SETUP"), Json{{"status", "HOLD"}}, 0.0, true},
      {"the same decision, new ids and figures", hold("s2", 0.17, "NO_SETUP"), Json{{"status", "HOLD"}}, 2.0, false},
      {"again", hold("s3", 0.16, "NO_SETUP"), Json{{"status", "HOLD"}}, 2.0, false},
      {"another reason", hold("s4", 0.16, "SESSION_CLOSED"), Json{{"status", "HOLD"}}, 2.0, true},
      {"the same a while later", hold("s5", 0.18, "SESSION_CLOSED"), Json{{"status", "HOLD"}}, 30.0, false},
      {"a minute after the last write", hold("s6", 0.18, "SESSION_CLOSED"), Json{{"status", "HOLD"}}, 30.0, true},
      {"an order filled", hold("s7", 0.9, "SESSION_CLOSED"), Json{{"status", "FILLED"}, {"ticket", 100}}, 2.0, true},
      {"another order, alike but its ticket", hold("s8", 0.9, "SESSION_CLOSED"),
       Json{{"status", "FILLED"}, {"ticket", 101}}, 2.0, true},
  };
  std::size_t lines = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock.clock().advance(step.advance);
    ctx.signal = step.signal;
    _emit_pipeline_outcome(ctx, completion(step.report));
    if (step.written) ++lines;
    EXPECT_EQ(lines_of(runtime_log()).size(), lines);
    EXPECT_EQ(lines_of(ledger()).size(), lines);
    // A skipped cycle must leave the envelope file alone too: after "s2" both the log's last line
    // and the file still name "s1".
    const std::string last_written = lines_of(runtime_log()).back()["signal"]["signal_id"];
    EXPECT_EQ(read_json_file(ctx.output_path)["signal"]["signal_id"], last_written);
    if (step.written) EXPECT_EQ(last_written, step.signal["signal_id"]);
  }
}

// Empty strings, arrays, maps and null are left out, while 0 and false count as values. The fixed
// fields come first, then the remaining extras in the order given.
TEST(ExecutionReportBuilder, LeavesOutEmptyExtrasKeepsZeroAndFalse) {
  const Json r = _build_execution_report("s1", "REJECTED", "X",
                                         {{"intent_id", ""}, {"volume", 0.1}, {"ticket", 0}, {"ok", false},
                                          {"list", Json::array()}, {"map", Json::object()}, {"none", nullptr}});
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"signal_id", "status", "reason", "volume", "ticket", "ok"}));
  EXPECT_EQ(r["volume"], 0.1);
}

// The fourth argument becomes the trace's evidence and the fifth its risk flags; confidence is 0
// because no strategy value is passed in.
TEST(IdleSignalBuilder, HoldWithItsReasonAndTrace) {
  pelmora::testing::ClockGuard clock;
  const Json s = _build_idle_signal("s1", "XAUUSD", "GATE_X", {"gate_x"}, {"flag"});
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"signal_id", "timestamp", "symbol", "action", "side", "mode",
                                                  "governor_status", "reject_reason", "trace"}));
  EXPECT_EQ(s["action"], "HOLD");
  EXPECT_EQ(s["side"], "NONE");
  EXPECT_EQ(s["mode"], "UNCERTAIN");
  EXPECT_EQ(s["governor_status"], "REJECTED");
  EXPECT_EQ(s["trace"], (Json{{"confidence", 0}, {"evidence", {"gate_x"}}, {"risk_flags", {"flag"}}}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
