// The risk manager's self-test runs through the built executable, and the
// engine's services give it the stored trader state to re-read.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "positions/trader_state.hpp"
#include "risk/risk_manager.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The indented documents of one output, each ending with a line "}".
std::vector<Json> indented_documents(const std::string& text) {
  std::vector<Json> docs;
  std::istringstream in(text);
  std::string line, doc;
  while (std::getline(in, line)) {
    doc += line + "\n";
    if (line == "}") {
      auto parsed = base::parse_json(doc);
      if (parsed) docs.push_back(*parsed);
      doc.clear();
    }
  }
  return docs;
}

TEST(RiskManagerTool, TestRunPrintsFourDecisionsAndTheExposure) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "app");
  fs::create_directories(tmp / "home");
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"PMR_SUBPROCESS", "1"}};
  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 60;
  // The self-test reads the live session: the advisor's stand-in publishes
  // five bars (too few for any session's analysis, so the session
  // information keeps its defaults) and no public quote can be had. Without
  // an advisor each reading would wait for a bars answer.
  // Without an advisor nothing is waited for (the terminal's requests answer
  // as a timeout would) and the log says what is missing: the same decisions.
  for (const bool advisor : {true, false}) {
    SCOPED_TRACE(advisor ? "with the stand-in" : "without an advisor");
    const fs::path files = tmp / (advisor ? "Files" : "NoAdvisor");
    fs::create_directories(files);
    testing::write_file(tmp / "app" / "app_config.json",
                        Json{{"mt5_data_dir", files.string()}, {"public_quote_base_url", "http://127.0.0.1:9"}}.dump());
    if (advisor) {
      auto sim = base::run({ADVISOR_SIM_PATH, "--files", files.string(), "--once", "--history-bars", "5"}, o);
      ASSERT_EQ(sim.returncode, 0) << sim.err;
    }
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    auto run = base::run({PELMORA_ENGINE_PATH, "risk_manager.tool", "--test"}, o);
    ASSERT_EQ(run.returncode, 0) << run.err;
    auto docs = indented_documents(run.out);
    ASSERT_EQ(docs.size(), 5u) << run.out;
    EXPECT_EQ(docs[0]["payload"]["action"], "OPEN");
    EXPECT_EQ(docs[0]["payload"]["risk_checks"].size(), 9u);
    EXPECT_EQ(docs[1]["payload"]["drop_reason"], "WIDE_SPREAD_85.0>70.0");
    // The floor also follows the trading session of the wall clock (the
    // London and New York overlap lowers it further), which this run does
    // not fix: only the parts that do not depend on the hour are compared.
    const std::string low = docs[2]["payload"]["drop_reason"];
    EXPECT_EQ(low.rfind("LOW_CONFIDENCE_0.50<0.5", 0), 0u) << low;
    EXPECT_NE(low.find("[base=0.68 | regime=WEAK_TREND-0.06 | "), std::string::npos) << low;
    EXPECT_EQ(docs[3]["payload"]["drop_reason"], "DAILY_LOSS_LIMIT_2.50%>=2.0%");
    EXPECT_EQ(docs[4]["daily_loss_status"], "NORMAL");
    EXPECT_EQ(docs[4]["spread_kill"], 70);
    EXPECT_EQ(run.out.substr(0, 4), "{\n  ");  // two-space indentation
    const std::string waiting = "waiting for the advisor: no market_snapshot.json in " + (files / "pelmora/bridge").string();
    EXPECT_EQ(run.err.find(waiting) != std::string::npos, !advisor) << run.err;
    EXPECT_FALSE(fs::exists(files / "pelmora/bridge/to_ea") && !advisor);  // no request written
  }

  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  auto usage = base::run({PELMORA_ENGINE_PATH, "risk_manager.tool"}, o);
  EXPECT_EQ(usage.returncode, 2);
  EXPECT_EQ(usage.err, "Pelmora folder: " + fs::weakly_canonical(tmp / "app").string() +
                           "\nusage: risk_manager.tool --test\n");
}

TEST(RiskManagerServices, TheDailyLossIsReReadFromThePositionBook) {
  testing::AppDirFixture fx;
  testing::ClockGuard clock;
  install_services();
  Json stored = positions::load_state();
  stored["daily_loss_pct"] = -0.5;
  positions::save_state(stored);

  Json context = risk::risk_manager_sample_context();
  context["state"]["daily_loss_pct"] = -2.5;
  context["state"].erase("_daily_loss_updated_at");  // unstamped: always re-read
  context["session_info"] = Json{{"session_mode", "NORMAL"}};
  context["performance_factors"] = Json::object();
  Json d = risk::GoldRiskManager().evaluate(risk::risk_manager_sample_signal(), context);
  ASSERT_GE(d["payload"]["risk_checks"].size(), 2u);
  EXPECT_EQ(d["payload"]["risk_checks"][1]["result"], "PASS");

  stored["daily_loss_pct"] = -3.0;
  positions::save_state(stored);
  d = risk::GoldRiskManager().evaluate(risk::risk_manager_sample_signal(), context);
  EXPECT_EQ(d["payload"]["drop_reason"], "DAILY_LOSS_LIMIT_2.50%>=2.0%");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
