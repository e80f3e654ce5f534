/*
 * Checks the figures drawn from the daily execution stats, the decision ledger and the runtime
 * state, their combination per tenant, and the rollback gates judged against such metrics. Each
 * file-based test writes its inputs into its own temporary directory. Where time matters a clock
 * guard holds now at 2027-01-15 08:00 UTC, which selects the day's stats file and ends the ledger
 * windows. Many results are compared as dumped text, so key order and the difference between 0 and
 * 0.0 are part of what is checked.
 */
#include <gtest/gtest.h>

#include "bridge/execution_metrics.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;
using pelmora::testing::ClockGuard;
using pelmora::testing::EnvGuard;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;

// Ends with a newline so that calls can be joined straight into an ndjson file.
std::string exec_line(const std::string& status, const Json& latencies = Json::array(), int retries = 0) {
  return base::dump_line(Json{{"signal_id", "s"}, {"status", status}, {"retries", retries}, {"latencies_ms", latencies}}) +
         "\n";
}

// The governor status sits two levels down, under payload and signal, where the ledger counters
// look for it.
std::string ledger_line(const std::string& ts, const std::string& governor, const std::string& category = "cycle") {
  return base::dump_line(Json{{"timestamp", ts},
                              {"category", category},
                              {"payload", {{"signal", {{"governor_status", governor}}}}}}) +
         "\n";
}

TEST(ExecMetrics, NoFileGivesZeros) {
  TempDir tmp;
  ClockGuard clock;
  Json s = aggregate_exec_stats(tmp.path());
  // With no rows the rates must come out as 0.0 and not fail on a division by zero; every counter
  // is present even when nothing was read.
  EXPECT_EQ(base::dump_line(s),
            "{\"exec_total\": 0, \"exec_FILLED\": 0, \"exec_REJECTED\": 0, \"exec_TIMEOUT\": 0, "
            "\"exec_RETRY_EXHAUSTED\": 0, \"exec_INIT_FAILED\": 0, \"exec_success_rate_pct\": 0.0, "
            "\"exec_reject_rate_pct\": 0.0, \"exec_timeout_rate_pct\": 0.0, \"exec_total_retries\": 0, "
            "\"exec_avg_latency_ms\": 0.0, \"exec_p95_latency_ms\": 0.0, \"exec_p50_latency_ms\": 0.0}");
}

TEST(ExecMetrics, CountsRatesAndLatenciesOfToday) {
  TempDir tmp;
  ClockGuard clock;
  // The torn line and the blank one are skipped, which leaves four rows. Their retries add up to 1
  // + 0 + 2 + 2 = 5, and their latencies are pooled into one list of ten values with the sum 550,
  // hence the average of 55.
  write_file(tmp / "mt5_exec_stats.20270115.ndjson",
             exec_line("FILLED", {10, 20}, 1) + exec_line("FILLED", {30}) + "{torn\n" +
                 exec_line("REJECTED", {40, 50, 60}, 2) + exec_line("RETRY_EXHAUSTED", {70, 80, 90, 100}, 2) + "\n");
  // Yesterday's file must stay unread: its row would raise the total to 5 and the timeout rate to
  // 20.
  write_file(tmp / "mt5_exec_stats.20270114.ndjson", exec_line("TIMEOUT"));
  Json s = aggregate_exec_stats(tmp.path());
  EXPECT_EQ(s["exec_total"], 4);
  EXPECT_EQ(s["exec_success_rate_pct"], 50.0);
  // An exhausted retry counts as a reject here: one REJECTED and one RETRY_EXHAUSTED row make 2 of
  // 4.
  EXPECT_EQ(s["exec_reject_rate_pct"], 50.0);
  EXPECT_EQ(s["exec_timeout_rate_pct"], 0.0);
  EXPECT_EQ(s["exec_total_retries"], 5);
  EXPECT_EQ(s["exec_avg_latency_ms"], 55.0);
  EXPECT_EQ(s["exec_p95_latency_ms"], 90.0);  // 10 values: the 9th smallest
  EXPECT_EQ(s["exec_p50_latency_ms"], 50.0);  // the 5th
}

TEST(ExecMetrics, Percentile) {
  EXPECT_EQ(exec_percentile({}, 95), 0.0);
  // The result is rounded to one decimal, and the exact half goes to the even digit: 7.25 becomes
  // 7.2, not 7.3.
  EXPECT_EQ(exec_percentile({7.25}, 50), 7.2);
  // The input need not be sorted. The position is cut down, not rounded up, so 95 % of three
  // values lands on the second smallest and not on the largest.
  EXPECT_EQ(exec_percentile({3, 1, 2}, 95), 2.0);
}

TEST(LedgerMetrics, WindowsCountersAndRates) {
  TempDir tmp;
  ClockGuard clock;  // 2027-01-15T08:00:00Z
  // Seven rows, of which five count: the one 25 hours old and the one whose time cannot be parsed
  // drop out. The row that gives its time as "ts" and has a list for payload still counts in the
  // totals, but under no governor status.
  write_file(tmp / "decision_ledger.ndjson",
             ledger_line("2027-01-15T07:10:00.000000+00:00", "APPROVED") +  // 50 min
                 ledger_line("2027-01-15T07:50:00Z", "REJECTED") +          // 10 min
                 ledger_line("2027-01-15T07:55:00+00:00", "CLAMPED", "error") +
                 ledger_line("2027-01-14T09:00:00+00:00", "APPROVED", "kill_switch") +
                 ledger_line("2027-01-14T07:00:00+00:00", "APPROVED", "error") +  // older than a day
                 base::dump_line(Json{{"ts", "2027-01-15T07:59:00Z"}, {"category", "schema_validation_failed"},
                                      {"payload", Json::array()}}) +
                 "\n" + base::dump_line(Json{{"timestamp", "yesterday"}, {"category", "error"}}) + "\n");
  Json s = aggregate_ledger_stats(tmp.path());
  // The windows are nested, so a row 10 minutes old counts in all three. The daily error count
  // takes in the error, kill_switch and schema_validation_failed rows, 3 in all. The rates use a
  // narrower count: the last 15 minutes hold an error and a schema failure, yet only one of them
  // counts, 1 of 3 = 33.33. Approval is 2 of 5 = 40.
  Json expected = {{"decision_total_1d", 5},      {"decision_total_1h", 4},
                   {"decision_total_15m", 3},     {"decision_approved_1d", 2},
                   {"decision_approved_1h", 1},   {"decision_approved_15m", 0},
                   {"decision_rejected_1d", 1},   {"decision_rejected_1h", 1},
                   {"decision_rejected_15m", 1},  {"decision_clamped_1d", 1},
                   {"decision_clamped_1h", 1},    {"decision_clamped_15m", 1},
                   {"decision_error_rate_pct_15m", 33.33}, {"decision_error_rate_pct_1h", 25.0},
                   {"decision_errors_1d", 3},     {"decision_approval_rate_pct_1d", 40.0}};
  EXPECT_EQ(base::dump_line(s), base::dump_line(expected));
}

TEST(LedgerMetrics, TimesWithoutOffsetAreLocal) {
  TempDir tmp;
  EnvGuard env;
  env.set("TZ", "Asia/Shanghai");
  // The C library takes up a changed TZ for certain only after this call.
  tzset();
  ClockGuard clock;  // 08:00Z = 16:00 local
  write_file(tmp / "decision_ledger.ndjson",
             ledger_line("2027-01-15T07:55:00Z", "APPROVED") + ledger_line("2027-01-15T07:55:00", "APPROVED"));
  Json s = aggregate_ledger_stats(tmp.path());
  // Cleared before the checks, with a second tzset, so that the test's zone does not stay in force
  // in the process.
  env.unset("TZ");
  tzset();
  // Same wall text: UTC is 5 min old; read as +08:00 it is 8 h 5 min old.
  EXPECT_EQ(s["decision_total_1d"], 2);
  // If the time without an offset were read as UTC, both rows would fall into this window and the
  // count would be 2.
  EXPECT_EQ(s["decision_total_15m"], 1);
  EXPECT_EQ(s["decision_total_1h"], 1);
}

TEST(RuntimeAggregate, TenantAndRootStates) {
  TempDir tmp;
  write_file(tmp / "ops/runtime_state.json",
             R"({"kill_switch": true, "_metadata": {"v": 1}, "intraday_drawdown_pct": 2.5, "consecutive_losses": 3})");
  // An empty tenant name means the root's own state file.
  Json root = aggregate_runtime_state(tmp.path(), "");
  // The figures appear twice: at the top level, where those missing from the file are filled with
  // zero, and under runtime_state, which holds just what the file gave, without _metadata.
  EXPECT_EQ(base::dump_line(root),
            "{\"kill_switch\": true, \"runtime_state\": {\"kill_switch\": true, \"intraday_drawdown_pct\": 2.5, "
            "\"consecutive_losses\": 3}, \"intraday_drawdown_pct\": 2.5, \"consecutive_losses\": 3, "
            "\"daily_loss_pct\": 0.0, \"ack_timeout_count_5m\": 0}");
  // A tenant gets its own workspace, seeded from the root's file.
  Json acme = aggregate_runtime_state(tmp.path(), "acme");
  // The seeding must carry an active kill switch over, or a new tenant would start with it off.
  EXPECT_EQ(acme["kill_switch"], true);
  EXPECT_TRUE(fs::exists(tmp / "tenants/acme/ops/runtime_state.json"));
}

TEST(TenantMetrics, EmptyTenantReadsRootStateButSaysDefault) {
  TempDir tmp;
  ClockGuard clock;
  write_file(tmp / "ops/runtime_state.json", R"({"kill_switch": true})");
  // Half an hour old: inside the hour and the day, outside the 15 minutes. That leaves the
  // shortest window empty, and its error rate must then be 0.0.
  write_file(tmp / "logs/decision_ledger.ndjson", ledger_line("2027-01-15T07:30:00Z", "APPROVED"));
  write_file(tmp / "logs/mt5_exec_stats.20270115.ndjson", exec_line("FILLED", {5}));
  Json m = build_tenant_metrics(tmp.path(), "");
  EXPECT_EQ(m["tenant_id"], "default");
  EXPECT_EQ(m["generated_at"], "2027-01-15T08:00:00.000000+00:00");
  EXPECT_EQ(m["window_15m"], (Json{{"total_signals", 0}, {"error_rate_pct", 0.0}}));
  EXPECT_EQ(m["window_1h"], (Json{{"total_signals", 1}, {"approval_rate_pct", 100.0}}));
  EXPECT_EQ(m["window_1d"], (Json{{"total_signals", 1}}));
  EXPECT_EQ(m["execution"]["exec_FILLED"], 1);
  EXPECT_EQ(m["runtime"]["kill_switch"], true);
  // Reporting the name "default" must not create a workspace, as naming a tenant does.
  EXPECT_FALSE(fs::exists(tmp / "tenants"));
}

TEST(RollbackGates, OperatorsAndFileStates) {
  TempDir tmp;
  ClockGuard clock;
  fs::path gates = tmp / "ops/release_gates.json";
  Json metrics = {{"exec_reject_rate_pct", 12.5}, {"exec_p95_latency_ms", 1800.0}, {"kill_switch", true}};
  // No gates file at all means no gates, which is not an error.
  EXPECT_EQ(evaluate_rollback_gates(metrics, gates), Json::array());

  write_file(gates, R"({"rollback_triggers": []})");
  EXPECT_EQ(evaluate_rollback_gates(metrics, gates), Json::array());

  write_file(gates, R"({"rollback_triggers": [
    {"id": "r1", "metric": "exec_reject_rate_pct", "operator": ">", "threshold": 8},
    {"id": "r2", "metric": "exec_p95_latency_ms", "operator": ">=", "threshold": "1800"},
    {"id": "r3", "metric": "exec_p95_latency_ms", "operator": "<", "threshold": 1800},
    {"id": "r4", "metric": "exec_reject_rate_pct", "operator": "!=", "threshold": 0},
    {"id": "r5", "metric": "missing_metric", "operator": "<=", "threshold": 0},
    {"id": "r6", "metric": "kill_switch", "operator": "==", "threshold": 1}
  ]})");
  Json fired = evaluate_rollback_gates(metrics, gates);
  std::vector<std::string> ids;
  for (const auto& g : fired) ids.push_back(g["id"]);
  // r1 fires on 12.5 > 8, and r2 because the text "1800" is read as a number. r3 fails since 1800
  // is not below itself. r4 would hold as an inequality, but "!=" never fires. r5 fires because a
  // missing metric counts as 0, and r6 because true equals 1. The fired gates keep the file's
  // order.
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "r5", "r6"}));
  EXPECT_EQ(base::dump_line(fired[0]),
            "{\"id\": \"r1\", \"metric\": \"exec_reject_rate_pct\", \"operator\": \">\", \"threshold\": 8.0, "
            "\"current_value\": 12.5, \"triggered_at\": \"2027-01-15T08:00:00.000000+00:00\"}");

  // A map without the rollback_triggers key is treated like an empty list of triggers.
  write_file(gates, R"({"other": 1})");
  EXPECT_EQ(evaluate_rollback_gates(metrics, gates), Json::array());

  // A file that is there but cannot be judged is an error, never "nothing
  // fired": a firing trigger beside a broken one does not hide it.
  const std::string firing = R"({"id": "r1", "metric": "exec_reject_rate_pct", "operator": ">", "threshold": 8})";
  // The first four texts are wrong as a whole: broken JSON, no map at the top, or triggers that
  // are no list. The other five put a valid, firing trigger before one that is not a map or lacks
  // its id, metric, operator or threshold.
  for (const std::string& text :
       {std::string("{not json"), std::string("[]"), std::string("\"gates\""),
        std::string(R"({"rollback_triggers": {"r1": {}}})"),
        R"({"rollback_triggers": [)" + firing + R"(, "r2"]})",
        R"({"rollback_triggers": [)" + firing + R"(, {"metric": "m", "operator": ">", "threshold": 1}]})",
        R"({"rollback_triggers": [)" + firing + R"(, {"id": "r2", "operator": ">", "threshold": 1}]})",
        R"({"rollback_triggers": [)" + firing + R"(, {"id": "r2", "metric": "m", "threshold": 1}]})",
        R"({"rollback_triggers": [)" + firing + R"(, {"id": "r2", "metric": "m", "operator": ">"}]})"}) {
    write_file(gates, text);
    EXPECT_THROW(evaluate_rollback_gates(metrics, gates), std::runtime_error) << text;
  }
}
}  // namespace PELMORA_UNITY_ID
