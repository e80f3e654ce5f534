// One application folder per installation: a tool started from an
// installation reads and writes the folder the installation's daemon uses
// (PelmoraData beside the executable, or the environment override), and
// names it on the first line of its error stream.

#include <gtest/gtest.h>

#include <string>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "core/decision_ledger.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class ToolFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path built(PELMORA_ENGINE_PATH);
    fs::create_directories(inst);
    fs::create_directories(home);
    fs::copy_file(built, inst / "PelmoraEngine");
    fs::copy(built.parent_path() / "resources", inst / "resources", fs::copy_options::recursive);
  }

  // A fill cycle's line of the decision ledger, as the daemon appends it;
  // returns the event's day.
  static std::string ledger_fill(const fs::path& folder) {
    const fs::path ledger = folder / "logs/decision_ledger.ndjson";
    core::append_ledger_event(ledger, "execution", Json{{"signal", {{"action", "OPEN"}, {"symbol", "XAUUSD"}}}});
    const Json line = Json::parse(testing::read_file(ledger));
    return line["timestamp"].get<std::string>().substr(0, 10);
  }

  base::CompletedProcess report(base::EnvMap env, const std::string& day) {
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    return base::run({(inst / "PelmoraEngine").string(), "html_report.tool", "--daily", day}, o);
  }

  base::EnvMap env() const {
    return {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")}, {"HOME", home.string()}};
  }

  testing::TempDir tmp;
  fs::path inst = tmp / "inst";
  fs::path home = tmp / "home";
};

TEST_F(ToolFolder, TheDailyReportReadsTheFolderTheDaemonWrites) {
  struct Case {
    const char* what;
    bool override_folder;
  };
  for (const Case c : {Case{"PelmoraData beside the executable", false}, Case{"PELMORA_APP_DIR", true}}) {
    SCOPED_TRACE(c.what);
    base::EnvMap e = env();
    fs::path folder = inst / "PelmoraData";
    if (c.override_folder) {
      folder = tmp / "chosen";
      e["PELMORA_APP_DIR"] = folder.string();
    }
    const std::string day = ledger_fill(folder);
    const auto r = report(e, day);
    ASSERT_EQ(r.returncode, 0) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Pelmora folder: " + fs::weakly_canonical(folder).string());
    EXPECT_NE(r.out.find(">1</div><div class=\"label\">Total Events"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<td>execution</td><td>XAUUSD</td><td>OPEN</td>"), std::string::npos) << r.out;
    // The installation's daemon folder was seeded, the per-user folder holds no ledger.
    EXPECT_TRUE(fs::is_directory(folder / "config"));
    EXPECT_FALSE(fs::exists(home / "Pelmora/logs/decision_ledger.ndjson"));
    fs::remove_all(folder);
  }
}

// A tool that ran first in a new folder made its `config`; the daemon started
// there afterwards still finds the installation's settings (whatever is
// missing is filled in), so it never trades without its rules and providers.
TEST_F(ToolFolder, TheDaemonSeedsAFolderAToolRanInFirst) {
  const fs::path folder = tmp / "fresh";
  base::EnvMap e = env();
  e["PELMORA_APP_DIR"] = folder.string();
  e["PMR_SUBPROCESS"] = "1";
  base::SpawnOptions o;
  o.env = &e;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 60;
  const auto summary = base::run({(inst / "PelmoraEngine").string(), "skill_trading_memory.tool", "--summary"}, o);
  ASSERT_EQ(summary.returncode, 0) << summary.err;
  ASSERT_TRUE(fs::is_directory(folder / "config"));

  // The daemon's start: whatever the gate then says (no terminal runs here),
  // the folder was set up before it.
  base::EnvMap d = env();
  d["PELMORA_APP_DIR"] = folder.string();
  base::SpawnOptions od;
  od.env = &d;
  od.out = base::Stdio::null();
  od.err = base::Stdio::null();
  od.new_session = true;
  base::Child daemon = base::popen({(inst / "PelmoraEngine").string(), "--auto", "--daemon-pipeline"}, od);
  for (int i = 0; i < 600 && !daemon.poll() && !fs::exists(folder / "memory/trades"); ++i) base::sleep_for(0.05);
  if (!daemon.poll()) {
    daemon.terminate();
    daemon.wait();
  }
  for (const char* file : {"config/risk_governor_rules.json", "config/strategy_rules_v3.json",
                           "config/llm_providers.json", "config/unified_strategy_state.json", "VERSION"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::exists(folder / file));
  }
  EXPECT_EQ(testing::read_file(folder / "config/risk_governor_rules.json"),
            testing::read_file(inst / "resources/config/risk_governor_rules.json"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
