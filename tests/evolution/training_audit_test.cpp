// The training audit: anomalies of the training files, the two recoveries,
// the health verdict and the audit files.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "evolution/training_audit.hpp"
#include "evolution/training_fixture.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

// Drives run_repair_cycle against a temporary installation and checks both the returned result and
// the files it leaves behind. A test first writes parameter, status or quality files into the
// offline folder, then runs a cycle with the flag on to attempt recoveries or off to scan without
// them, and compares anomaly ids, health and messages. Several expected values contain the current
// time, so the fixture owns a clock guard and tests advance that clock by hand. The ids helper
// keeps the anomalies in the order of the result, so the comparisons check order too.
class TrainingAuditTest : public ::testing::Test {
 protected:
  fs::path offline() const { return app.app_dir() / "data/offline"; }
  fs::path audit() const { return app.app_dir() / "data/learning/audit"; }
  static std::vector<std::string> ids(const Json& result) {
    std::vector<std::string> out;
    for (const auto& a : result["anomalies"]) out.push_back(a["id"].get<std::string>());
    return out;
  }
  void stamp_best_params(const std::string& last_updated) {
    testing::write_file(offline() / "best_params.json", Json{{"last_updated", last_updated}}.dump());
  }
  testing::AppDirFixture app;
  testing::ClockGuard clock;
};

// Recovery treats the two anomalies differently: the parameter file is created, while the missing
// status is merely acknowledged and so turns up again in the second cycle.
TEST_F(TrainingAuditTest, FreshInstallationIsRepairedAndHealthyNextCycle) {
  const Json first = run_repair_cycle(true);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"best_params_missing", "status_missing"}));
  EXPECT_EQ(first["health_status"], "degraded");  // from the scan, before recovery
  EXPECT_EQ(first["auto_recovered"], 2);
  EXPECT_EQ(first["repair_actions"],
            (Json{"Created minimal best_params.json: best_params.json does not exist — no trained model",
                  "Acknowledged missing training_status.json: will be created on first run"}));
  // The id is built from whole epoch seconds, so two cycles within one second would share it.
  EXPECT_EQ(first["cycle_id"], "repair_" + std::to_string(base::now_epoch_s()));
  EXPECT_EQ(*base::read_json(offline() / "best_params.json"),
            (Json{{"strategy", "ema_macd"}, {"version", "auto_init"},
                  {"last_updated", base::fmt_utc(base::now(), "%Y-%m-%d")}, {"_auto_generated", true}}));
  const Json a = first["anomalies"][0];
  EXPECT_EQ(a, Json::parse(R"({"id": "best_params_missing", "type": "missing_file", "severity": "warning",
    "message": "best_params.json does not exist — no trained model", "detected_at": ")" + base::fmt_utc_z(base::now()) +
                           R"(", "auto_recoverable": true, "recovery_action": "Run initial offline training to establish baseline"})"));

  clock.clock().advance(60);
  const Json second = run_repair_cycle(false);
  EXPECT_EQ(ids(second), std::vector<std::string>{"status_missing"});
  // A missing status file alone does not lower the health: one anomaly is counted, yet the verdict
  // is healthy.
  EXPECT_EQ(second["health_status"], "healthy");
  EXPECT_EQ(second["auto_recovered"], 0);
  EXPECT_EQ(*base::read_json(audit() / "repair_cycle.latest.json"), second);
  EXPECT_EQ(*base::read_json(audit() / "transition_health.latest.json"),
            (Json{{"health_status", "healthy"}, {"anomalies_count", 1}, {"last_cycle_id", second["cycle_id"]},
                  {"generated_at", second["generated_at"]}}));
  // The ledger keeps every anomaly of every cycle.
  const std::string ledger = *base::read_text(audit() / "anomaly_ledger.latest.jsonl");
  // Two lines come from the first cycle and one from the second, whereas the latest files hold the
  // second cycle alone.
  EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 3);
}

TEST_F(TrainingAuditTest, ResultFilesAreReplacedWholeOrNotAtAll) {
  const Json first = run_repair_cycle(false);
  const std::string health = *base::read_text(audit() / "transition_health.latest.json");
  const std::string cycle = *base::read_text(audit() / "repair_cycle.latest.json");
  // The later time gives the second cycle another id and stamp; without it, unchanged files would
  // not show that the replacement failed.
  clock.clock().advance(5);
  {
    // The hook reports EIO and moves nothing. The guard clears it when the block ends, so later
    // writes rename normally again.
    fixture::RenameHookGuard failing([](const fs::path&, const fs::path&) { return EIO; });
    const Json second = run_repair_cycle(false);  // still returns its result
    EXPECT_NE(second["cycle_id"], first["cycle_id"]);
  }
  EXPECT_EQ(*base::read_text(audit() / "transition_health.latest.json"), health);
  EXPECT_EQ(*base::read_text(audit() / "repair_cycle.latest.json"), cycle);
  std::vector<std::string> names;
  // The listing shows that a failed replacement leaves no temporary file beside its target.
  // Directory order is unspecified, hence the sort before comparing.
  for (const auto& e : fs::directory_iterator(audit())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"anomaly_ledger.latest.jsonl", "repair_cycle.latest.json",
                                             "transition_health.latest.json"}));
}

TEST_F(TrainingAuditTest, DamagedParameterFileIsCriticalAndNotOverwritten) {
  // An empty map is enough to avoid status_missing, which leaves the parameter file as the one
  // source of anomalies here.
  testing::write_file(offline() / "training_status.json", "{}");
  // Three kinds of damage: cut-off JSON, valid JSON that is no map, and an empty file. Each must
  // be told apart from a missing file, because recovery may create the file but not replace one
  // that exists.
  for (const char* text : {"{\"best_params\": {\"ema_", "[1, 2]", ""}) {
    SCOPED_TRACE(text);
    testing::write_file(offline() / "best_params.json", text);
    const Json r = run_repair_cycle(true);
    EXPECT_EQ(ids(r), std::vector<std::string>{"best_params_corrupt"});
    EXPECT_EQ(r["anomalies"][0]["severity"], "critical");
    EXPECT_EQ(r["health_status"], "critical");
    EXPECT_EQ(r["auto_recovered"], 0);
    EXPECT_EQ(*base::read_text(offline() / "best_params.json"), text);
  }
  // Removed, the file is recreated by the next repair.
  fs::remove(offline() / "best_params.json");
  // With the file gone the anomaly is a recoverable one, so the count rises from 0 to 1, and the
  // following scan finds nothing.
  EXPECT_EQ(run_repair_cycle(true)["auto_recovered"], 1);
  EXPECT_EQ(ids(run_repair_cycle(false)), std::vector<std::string>{});
}

TEST_F(TrainingAuditTest, StaleParametersByTheirStamp) {
  testing::write_file(offline() / "training_status.json", "{}");
  const auto now = base::now();
  // Stamps are written in local time without an offset. Fractions of a day work too: 30.5 days
  // become 2635200 seconds.
  auto local = [&](double days_ago, const char* pattern) {
    return base::fmt_local(now - std::chrono::seconds(static_cast<long long>(days_ago * 86400)), pattern);
  };
  // The limit lies above 30.5 days and no higher than 31. A date without a time is accepted as
  // well, while a stamp that cannot be read, or is empty, gives no anomaly.
  struct Case {
    const char* name;
    std::string stamp;
    std::string message;  // empty: no anomaly
  } cases[] = {
      {"31 days", local(31, "%Y-%m-%dT%H:%M:%S.123456"), "Best params are 31 days old"},
      {"30.5 days", local(30.5, "%Y-%m-%dT%H:%M:%S"), ""},
      {"a date only", local(40, "%Y-%m-%d"), "Best params are 40 days old"},
      {"neither form", "last tuesday", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stamp_best_params(c.stamp);
    const Json r = run_repair_cycle(false);
    if (c.message.empty()) {
      EXPECT_EQ(r["anomalies_found"], 0);
      continue;
    }
    // ASSERT ends the test here if the count is wrong, since the next lines index the first
    // anomaly and need it to exist.
    ASSERT_EQ(r["anomalies_found"], 1);
    EXPECT_EQ(r["anomalies"][0]["message"].get<std::string>().substr(0, c.message.size()), c.message);
    EXPECT_EQ(r["anomalies"][0]["type"], "stale_params");
    EXPECT_EQ(r["health_status"], "degraded");
  }
}

TEST_F(TrainingAuditTest, QualitySnapshotFindings) {
  testing::write_file(offline() / "training_status.json", "{}");
  // A current stamp keeps the stale-parameters finding out of the expected lists.
  stamp_best_params(base::fmt_local_iso(base::now()));
  const std::string now_s = std::to_string(base::now_epoch_s());
  // The ratio must exceed 60 with at least 5 usable trades: 60.0 with 12 and 61.0 with 4 pass,
  // 61.0 with 5 is reported. A missing trade count reads as zero, and then even a ratio of 90
  // yields zero_usable alone. A ratio given as text yields no finding, not even beside a count of
  // zero.
  struct Case {
    const char* name;
    std::string snapshot;
    std::vector<std::string> want;
  } cases[] = {
      {"ratio 60", R"({"recovered_closed_ratio_pct": 60.0, "usable_trade_count": 12})", {}},
      {"ratio 61 with 4 trades", R"({"recovered_closed_ratio_pct": 61.0, "usable_trade_count": 4})", {}},
      {"ratio 61 with 5 trades", R"({"recovered_closed_ratio_pct": 61.0, "usable_trade_count": 5})", {"high_recovery_" + now_s}},
      {"zero usable", R"({"recovered_closed_ratio_pct": 90})", {"zero_usable_" + now_s}},
      {"non-numeric counts", R"({"recovered_closed_ratio_pct": "90", "usable_trade_count": 0})", {}},
      {"damaged", R"({"recovered_closed)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(offline() / "training_quality_snapshot.json", c.snapshot);
    EXPECT_EQ(ids(run_repair_cycle(false)), c.want);
  }
  testing::write_file(offline() / "training_quality_snapshot.json",
                      R"({"recovered_closed_ratio_pct": 61.5, "usable_trade_count": 5})");
  Json r = run_repair_cycle(false);
  EXPECT_EQ(r["anomalies"][0]["message"], "Recovered-closed ratio 61.5% > 60% — data reliability suspect");
  EXPECT_EQ(r["health_status"], "degraded");
  // The ratio is left out here, and the zero count is still reported. It makes the health
  // critical, where the high ratio above made it degraded.
  testing::write_file(offline() / "training_quality_snapshot.json", R"({"usable_trade_count": 0})");
  r = run_repair_cycle(false);
  EXPECT_EQ(r["anomalies"][0]["message"], "Zero usable trades — training cannot proceed");
  EXPECT_EQ(r["anomalies"][0]["severity"], "critical");
  EXPECT_EQ(r["health_status"], "critical");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
