// The health report: probe results folded into statuses, alerts and a
// summary; the trading, key and topology probes on prepared folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/data_layer.hpp"
#include "ops/health_report.hpp"
#include "ops/ops_fixture.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

using testing_world::GateTest;
using testing_world::process;

// Extends GateTest with replaceable backup and email probes and no API key, so the tests can call
// get_full_health() or a single probe and know what those parts will say.
class HealthReport : public GateTest {
 protected:
  HealthReport() {
    // The first function answers for backup, the second for email. The backup one reads the member
    // at call time, so a change to backup shows up in the next report.
    previous_probes = set_maintenance_probes({[this] { return backup; }, [] {
                                                return Json{{"status", "NOT_CONFIGURED"}, {"queued_emails", 0}};
                                              }});
    // Removed so that a key set on the machine running the tests cannot change the api_key status.
    fx.env().unset("DEEPSEEK_API_KEY");
  }
  // The backup probe captures this, so it must be taken out before the fixture is gone.
  ~HealthReport() override { set_maintenance_probes(previous_probes); }

  // Returns the first alert for the subsystem, or null if there is none. The pointer leads into
  // report itself, so it is valid only while that object lives and is not reassigned.
  static const Json* alert_of(const Json& report, const std::string& subsystem) {
    for (const auto& a : report["alerts"])
      if (a["subsystem"] == subsystem) return &a;
    return nullptr;
  }

  Json backup = Json{{"status", "NO_BACKUPS"}, {"total_backups", 0}, {"latest", nullptr}};
  MaintenanceProbes previous_probes;
};

TEST_F(HealthReport, NoBackupsWarnsWithoutFailingAndProbesWithoutStatusCountAsWarnings) {
  const Json r = get_full_health();
  std::vector<std::string> names;
  for (auto it = r["subsystems"].begin(); it != r["subsystems"].end(); ++it) names.push_back(it.key());
  // The expected names are not in alphabetical order, so this checks the order in which the report
  // lists its subsystems as well as the set of names.
  EXPECT_EQ(names, (std::vector<std::string>{"compliance", "onboarding", "backup", "email", "api_key", "trading",
                                              "runtime_topology", "runtime_config", "system"}));
  EXPECT_EQ(r["subsystems"]["backup"]["status"], "NO_BACKUPS");
  const Json* alert = alert_of(r, "backup");
  ASSERT_NE(alert, nullptr);
  // Comparing the whole object also shows that no message key is added when the probe gave none.
  EXPECT_EQ(*alert, (Json{{"subsystem", "backup"}, {"level", "WARNING"}, {"status", "NO_BACKUPS"}}));
  // The system probe carries no status: a warning in the count, no alert.
  EXPECT_FALSE(r["subsystems"]["system"].contains("status"));
  EXPECT_EQ(alert_of(r, "system"), nullptr);
  EXPECT_EQ(r["subsystems"]["system"]["runtime_version"], runtime_version());
  EXPECT_EQ(r["summary"]["total"], 9);
  // Each subsystem falls into exactly one class, so the three counts must add up to the total
  // whatever the individual results are.
  EXPECT_EQ(r["summary"]["ok"].get<int>() + r["summary"]["warning"].get<int>() + r["summary"]["error"].get<int>(), 9);
  // Only errors clear the overall flag; warnings such as the missing backups leave it true.
  EXPECT_EQ(r["ok"], r["summary"]["error"] == 0);
  EXPECT_EQ(r["summary"]["error"], 0) << r.dump(2);
  EXPECT_TRUE(r["ok"].get<bool>());
  // The disk probe is left out unless get_full_health() is called with true.
  EXPECT_FALSE(r["subsystems"].contains("disk"));
  EXPECT_TRUE(get_full_health(true)["subsystems"]["disk"].contains("project_size_bytes"));
}

TEST_F(HealthReport, FoldsStatusWordsIntoClassesAndAlerts) {
  // Each row is one probe result with the counts it must produce. A missing status and an unknown
  // word such as SLEEPING count as warnings but raise no alert, while a known word such as IDLE
  // does both.
  struct Case {
    const char* name;
    Json result;
    int ok, warning, error;
    Json alert;  // null: none
  } cases[] = {
      {"ok word, any case", {{"status", "configured"}}, 1, 0, 0, nullptr},
      {"no status", {{"hostname", "h"}}, 0, 1, 0, nullptr},
      {"unknown word", {{"status", "SLEEPING"}}, 0, 1, 0, nullptr},
      {"warning with message",
       {{"status", "WARNING"}, {"message", "orphaned"}},
       0, 1, 0,
       {{"subsystem", "p"}, {"level", "WARNING"}, {"status", "WARNING"}, {"message", "orphaned"}}},
      {"blank message left out", {{"status", "IDLE"}, {"message", "  "}}, 0, 1, 0,
       {{"subsystem", "p"}, {"level", "WARNING"}, {"status", "IDLE"}}},
      {"error", {{"status", "BLOCKED"}}, 0, 0, 1, {{"subsystem", "p"}, {"level", "ERROR"}, {"status", "BLOCKED"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single probe named p is folded, so total is 1 and exactly one of the three counts is 1.
    const Json r = fold_health({{"p", c.result}});
    EXPECT_EQ(r["summary"], (Json{{"total", 1}, {"ok", c.ok}, {"warning", c.warning}, {"error", c.error}}));
    EXPECT_EQ(r["ok"], c.error == 0);
    if (c.alert.is_null()) EXPECT_TRUE(r["alerts"].empty());
    else EXPECT_EQ(r["alerts"], Json::array({c.alert}));
  }
}

TEST_F(HealthReport, TopologyOrphanWarnsAndDuplicatesFail) {
  const std::string daemon = "/opt/PelmoraEngine";
  // The lone daemon, with 1 as the second argument of process(), is reported as orphaned. The
  // lambda holds daemon by reference, so it may be called only while this test body runs.
  processes = [&] {
    return std::optional<std::vector<core::ProcessInfo>>({process(10, 1, {daemon, "--daemon-pipeline"}, app())});
  };
  Json r = get_full_health();
  EXPECT_EQ(r["subsystems"]["runtime_topology"]["status"], "WARNING");
  // This points into r, which is why the alert is looked up afresh after r is assigned the second
  // report.
  const Json* alert = alert_of(r, "runtime_topology");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ((*alert)["level"], "WARNING");
  EXPECT_EQ((*alert)["message"], r["subsystems"]["runtime_topology"]["message"]);
  EXPECT_NE((*alert)["message"].get<std::string>().find("orphaned"), std::string::npos);

  // Both entries use 9 instead of 1, so the ERROR comes from two daemons running for the same
  // folder and not from an orphan.
  processes = [&] {
    return std::optional<std::vector<core::ProcessInfo>>(
        {process(10, 9, {daemon, "--daemon-pipeline"}, app()), process(11, 9, {daemon, "--daemon-pipeline"}, app())});
  };
  r = get_full_health();
  EXPECT_EQ(r["subsystems"]["runtime_topology"]["status"], "ERROR");
  EXPECT_EQ((*alert_of(r, "runtime_topology"))["level"], "ERROR");
  EXPECT_FALSE(r["ok"].get<bool>());
}

TEST_F(HealthReport, TradingProbeReadsThePidFileAndTheLedger) {
  const fs::path pid_file = core::gold_trader_pid_path();
  // A missing file, a text without a number and a number too large for a pid all read as a stopped
  // daemon, not as a failed probe. 99999999999 is beyond the 32-bit limit of 2147483647. The
  // test's own pid serves as one that is certain to be alive.
  struct Case {
    const char* name;
    std::optional<std::string> pid_text;
    std::string daemon, status;
  } cases[] = {
      {"no pid file", std::nullopt, "STOPPED", "IDLE"},
      {"text that is no number", "twelve\n", "STOPPED", "IDLE"},
      {"a pid out of range", "99999999999", "STOPPED", "IDLE"},
      {"a live pid", std::to_string(::getpid()) + "\n", "RUNNING", "ACTIVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The overload with an error code does not throw, so a file that is already absent is no
    // problem.
    fs::remove(pid_file, ec);
    if (c.pid_text) testing::write_file(pid_file, *c.pid_text);
    const Json t = probe_trading();
    EXPECT_EQ(t["daemon"], c.daemon);
    EXPECT_EQ(t["status"], c.status);
    if (c.daemon == "RUNNING") EXPECT_EQ(t["daemon_pid"], ::getpid());
  }

  // 25 lines; 3 of the last 20 are blank (one only spaces).
  std::string ledger;
  // The last 20 lines are those with index 5 to 24, so the blanks at 7, 15 and 20 all fall inside
  // and 20 - 3 = 17 events remain. The size counts blank lines too and gives 25.
  for (int i = 0; i < 25; ++i) ledger += (i == 7 || i == 15 ? "" : i == 20 ? "   " : "{\"category\": \"x\"}") + std::string("\n");
  testing::write_file(core::decision_ledger_path(), ledger);
  Json t = probe_trading();
  EXPECT_EQ(t["recent_events"], 17);
  EXPECT_EQ(t["ledger_size_lines"], 25);
  // A last line without its line break still counts.
  testing::write_file(core::decision_ledger_path(), "{}\n\n{}");
  t = probe_trading();
  // The text splits into "{}", an empty line and "{}": three lines, two of them events.
  EXPECT_EQ(t["recent_events"], 2);
  EXPECT_EQ(t["ledger_size_lines"], 3);
}

TEST_F(HealthReport, PlaceholderKeyIsNotConfigured) {
  struct Case {
    std::string key;
    const char* status;
  } cases[] = {{"", "NOT_CONFIGURED"}, {"YOUR_DEEPSEEK_API_KEY_HERE", "NOT_CONFIGURED"}, {"sk-real-1234", "CONFIGURED"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Set anew for each row, and the status follows, so the probe reads the key when it is called.
    // The provider is reported whether or not a key is configured.
    fx.env().set("DEEPSEEK_API_KEY", c.key);
    const Json k = probe_api_key();
    EXPECT_EQ(k["status"], c.status);
    EXPECT_EQ(k["provider"], "deepseek");
  }
}

TEST_F(HealthReport, AFailingProbeReportsItsErrorAndHidesNoOther) {
  // The backup probe throws and the email probe is an empty function. Both must end as ERROR
  // entries in the report instead of an exception leaving get_full_health(). The returned probes
  // can be dropped, since the constructor already saved the ones to restore.
  set_maintenance_probes({[]() -> Json { throw std::runtime_error("manifest unreadable"); }, {}});
  const Json r = get_full_health();
  EXPECT_EQ(r["subsystems"]["backup"], (Json{{"status", "ERROR"}, {"error", "manifest unreadable"}}));
  EXPECT_EQ(r["subsystems"]["email"]["status"], "ERROR");
  EXPECT_FALSE(r["ok"].get<bool>());
  // The trading probe comes after the two failing ones in the report, so its data shows that the
  // remaining probes still ran.
  EXPECT_TRUE(r["subsystems"]["trading"].contains("daemon"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
