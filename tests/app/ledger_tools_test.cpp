// The ledger repair and deal-history tools run through the built executable,
// the history export against a running advisor stand-in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class LedgerToolRun : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path bridge = tmp / "bridge";
  // SetUp does not create this file, so a test can tell from its existence whether a tool wrote to
  // it.
  fs::path ledger = tmp / "app" / "logs" / "trading_ledger.ndjson";
  // Each launch takes this map by pointer, so a test may change an entry before it starts a child.
  // Members initialise in declaration order: bridge has to be ready before this line uses it.
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"EA_BRIDGE_FILES_DIR", bridge.string()},
                   {"PMR_SUBPROCESS", "1"}};

  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(bridge / "to_ea");
    fs::create_directories(bridge / "from_ea");
  }

  // Puts the engine path in front of args, so args[0] names the tool to run. Both output streams
  // are piped back for the checks, and the 60 second limit is there so that a stuck child cannot
  // hold up the test run.
  base::CompletedProcess tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    return base::run(argv, o);
  }
};

TEST_F(LedgerToolRun, ReportImportAddsItsTradesOnce) {
  // Two deals of one position, 55: the entry at 10:30 and the exit at 12:00 with profit 50. They
  // should become a single ledger row.
  const std::string html =
      "<table id=\"deal_table\"><tr><td>Time</td><td>Ticket</td><td>Side</td><td>Price</td><td>Position</td>"
      "<td>Profit</td></tr>"
      "<tr><td>2025.03.04 10:30:00</td><td>1</td><td>IN buy</td><td>2900</td><td>55</td><td>0</td></tr>"
      "<tr><td>2025.03.04 12:00:00</td><td>2</td><td>OUT sell</td><td>2905</td><td>55</td><td>50</td></tr></table>";
  // The report is written as UTF-16LE behind its byte order mark FF FE, so the tool has to decode
  // it before it can find the table.
  testing::write_file(tmp / "report.html", "\xFF\xFE" + *base::convert_encoding(html, "UTF-8", "UTF-16LE"));

  auto usage = tool({"parse_mt5_report.tool"});
  EXPECT_EQ(usage.returncode, 1);
  EXPECT_NE(usage.out.find("--fix-ledger"), std::string::npos);

  // The same report goes in twice. The first run adds 1 record and the second adds 0, because the
  // position is already booked.
  for (int run = 0; run < 2; ++run) {
    auto r = tool({"parse_mt5_report.tool", "--fix-ledger", (tmp / "report.html").string()});
    ASSERT_EQ(r.returncode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Added " + std::to_string(run == 0 ? 1 : 0) + " new records"), std::string::npos) << r.out;
  }
  auto rows = base::read_ndjson(ledger);
  ASSERT_EQ(rows.size(), 1u);
  // The row carries the exit time moved back three hours, 12:00 in the report to 09:00 UTC, and
  // its ticket is the position number 55, not deal number 1 or 2.
  EXPECT_EQ(rows[0]["ts"], "2025-03-04T09:00:00+00:00");
  EXPECT_EQ(rows[0]["ticket"], 55);
  EXPECT_EQ(rows[0]["_recovered_from_ea"], true);

  // Parse only: the summary, the ledger untouched.
  auto parsed = tool({"parse_mt5_report.tool", "--show", (tmp / "report.html").string()});
  EXPECT_EQ(parsed.returncode, 0);
  EXPECT_NE(parsed.out.find("Unique positions: 1"), std::string::npos) << parsed.out;

  testing::write_file(tmp / "empty.html", "<p>nothing</p>");
  auto missing = tool({"parse_mt5_report.tool", (tmp / "empty.html").string()});
  EXPECT_EQ(missing.returncode, 1);
  EXPECT_NE(missing.out.find("ERROR: Could not find deal table in HTML report"), std::string::npos);
}

// A close is inferred from absence: ticket 7 is in the 10:00 snapshot and gone from the 10:05 one,
// which counts as one open and one close.
TEST_F(LedgerToolRun, SnapshotRecoveryTwiceBooksEachCloseOnce) {
  auto snap = [](const char* ts, Json positions) { return Json{{"timestamp", ts}, {"positions", positions}}.dump(); };
  const Json seven = Json::array({Json{{"ticket", 7}, {"side", "SELL"}, {"entry", 2001.5}, {"volume", 0.2}}});
  testing::write_file(tmp / "app/logs/position_snapshots/snapshot_20260105_1000.json",
                      snap("2026-01-05T10:00:00+00:00", seven));
  testing::write_file(tmp / "app/logs/position_snapshots/snapshot_20260105_1005.json",
                      snap("2026-01-05T10:05:00+00:00", Json::array()));

  auto dry = tool({"recover_ledger_from_snapshots.tool", "--date", "2026-01-05", "--dry-run"});
  ASSERT_EQ(dry.returncode, 0) << dry.err;
  EXPECT_NE(dry.out.find("重建结果: 1 笔开仓, 1 笔平仓"), std::string::npos) << dry.out;
  // The dry run reports what it would rebuild but must not even create the ledger.
  EXPECT_FALSE(fs::exists(ledger));

  for (int run = 0; run < 2; ++run) {
    auto r = tool({"recover_ledger_from_snapshots.tool", "--date", "2026-01-05"});
    ASSERT_EQ(r.returncode, 0) << r.err;
  }
  auto rows = base::read_ndjson(ledger);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ticket"], 7);
  // The close is stamped with the first snapshot that lacks the position, 10:05, as the snapshots
  // hold no exact closing time.
  EXPECT_EQ(rows[0]["ts"], "2026-01-05T10:05:00+00:00");
  EXPECT_EQ(rows[0]["_recovered"], true);

  // Without a date the tool must fail rather than pick one itself.
  EXPECT_NE(tool({"recover_ledger_from_snapshots.tool"}).returncode, 0);
}

TEST_F(LedgerToolRun, HistoryExportThroughTheAdvisorStandIn) {
  const long long t = base::now_epoch_s() - 3600;
  // Builds one deal record. An entry of 0 opens a position and 1 closes it; a type of 0 is a buy
  // and 1 a sell. Position 301 is thus a buy at 2000 closed by a sell at 2004 for 40, while 302 is
  // opened and has no closing deal.
  auto d = [](long long ticket, long long pos, int entry, int type, long long time, double price, double profit) {
    return Json{{"ticket", ticket}, {"position_id", pos}, {"entry_type", entry}, {"type", type}, {"time", time},
                {"price", price},   {"volume", 0.1},      {"profit", profit},    {"symbol", "XAUUSD"}};
  };
  testing::write_file(bridge / "advisor_sim_state.json",
                      Json{{"deals", Json::array({d(1, 301, 0, 0, t, 2000.0, 0.0), d(2, 301, 1, 1, t + 60, 2004.0, 40.0),
                                                  d(3, 302, 0, 1, t + 120, 2003.0, 0.0)})}}
                          .dump());
  // Ticket 301 is a damaged row, with a zero result and an unreadable time, which the sync should
  // repair. Ticket 9 has no deal in the history and should survive as it is.
  testing::write_file(ledger, "{\"ticket\": 301, \"pnl\": 0, \"ts\": \"x\"}\n{\"ticket\": 9, \"pnl\": 2.0}\n");

  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::to_file(tmp / "sim.log");
  o.err = base::Stdio::to_stdout();
  base::Child sim = base::popen({ADVISOR_SIM_PATH, "--bridge", bridge.string(), "--interval", "0.2"}, o);

  auto r = tool({"ledger_sync_mt5_history.tool"});
  sim.terminate();
  sim.wait();
  ASSERT_EQ(r.returncode, 0) << r.err;
  // None added, one updated, two in total: the still open position 302 gets no row.
  EXPECT_NE(r.out.find("同步完成：新增 0 笔，更新 1 笔损坏记录（共 2 笔）"), std::string::npos) << r.out;
  auto rows = base::read_ndjson(ledger);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["ticket"], 301);
  EXPECT_EQ(rows[0]["pnl"], 40.0);
  // The side is that of the opening deal; the closing deal of a buy is itself a sell.
  EXPECT_EQ(rows[0]["side"], "BUY");
  EXPECT_EQ(rows[1]["ticket"], 9);
  EXPECT_FALSE(fs::exists(bridge / "from_ea" / "history_sync.history.json"));
}

TEST_F(LedgerToolRun, DealSyncWithoutATerminalSaysSo) {
  auto r = tool({"sync_mt5_history.tool", "--days", "7"});
  // A missing terminal package is reported in the output with exit code 0, whereas a malformed day
  // count is a failing exit.
  EXPECT_EQ(r.returncode, 0) << r.err;
  EXPECT_NE(r.out.find("[sync_mt5] ERROR: MetaTrader5 not installed"), std::string::npos) << r.out;
  EXPECT_NE(tool({"sync_mt5_history.tool", "--days", "x"}).returncode, 0);
}

TEST_F(LedgerToolRun, WeeklyRuleEvolutionListsAndApplies) {
  // The tool works in the installation's folder, the one its daemon uses.
  const fs::path root = tmp / "app";
  std::string ledger_text;
  // One win followed by three losses in a row, stamped two hours before the real clock so that the
  // rows are recent whenever the test runs.
  for (double pnl : {3.0, -1.0, -1.0, -1.0})
    ledger_text += base::dump_line(Json{{"ts", base::fmt_iso_utc(base::now() - std::chrono::hours(2))},
                                        {"pnl", pnl}, {"tp_hit", false}, {"regime", "TRENDING"}}) + "\n";
  testing::write_file(root / "logs" / "trading_ledger.ndjson", ledger_text);
  testing::write_file(root / "config" / "strategy_rules_v3.json", R"({"risk": {"max_consecutive_losses": 4}})");

  auto listed = tool({"weekly_rule_evolution.tool"});
  ASSERT_EQ(listed.returncode, 0) << listed.err;
  const auto analysis = base::parse_json(listed.out);
  ASSERT_TRUE(analysis) << listed.out;
  EXPECT_EQ((*analysis)["suggestions"].size(), 3u);  // exit, losing run, regime
  // Listing alone must leave the rules file as it was, with the limit still at 4.
  EXPECT_EQ(testing::read_json_file(root / "config" / "strategy_rules_v3.json")["risk"]["max_consecutive_losses"], 4);

  auto applied = tool({"weekly_rule_evolution.tool", "--apply"});
  ASSERT_EQ(applied.returncode, 0) << applied.err;
  EXPECT_NE(applied.out.find("已自动应用 3 项高优先级变更:"), std::string::npos) << applied.out;
  // Applying lowers the limit from 4 to 3, the length of the losing run in the ledger. The change
  // also leaves one line in the evolution log and a backup.
  EXPECT_EQ(testing::read_json_file(root / "config" / "strategy_rules_v3.json")["risk"]["max_consecutive_losses"], 3);
  EXPECT_EQ(base::read_ndjson(root / "logs" / "strategy_evolution_log.jsonl").size(), 1u);
  EXPECT_FALSE(fs::is_empty(root / "config" / "backups"));
}

TEST_F(LedgerToolRun, StrategyPoolPrunesAndEvolvesWithTheTrainerProvider) {
  testing::FakeHttpServer trainer;
  const std::string code = "class EvolvedStrategy:\n    pass\n" + std::string(150, '#');
  // One handler plays both parts of the exchange: a prompt that asks for a review gets an
  // approval, and any other prompt gets the strategy source inside a Python code fence.
  trainer.set_handler([&](const testing::RecordedRequest& r) {
    const bool critique = r.body.find("reviewing a candidate") != std::string::npos;
    const std::string text = critique ? R"({"verdict": "APPROVE"})" : "```python\n" + code + "\n```";
    return testing::FakeResponse{
        200, Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump()};
  });
  testing::write_file(tmp / "app/config/llm_providers.json",
                      Json{{"providers", {{"fakeai", {{"baseUrl", trainer.base_url() + "/v1"},
                                                      {"api", "openai-completions"},
                                                      {"apiKey", "sk-test-0123456789abcdef"},
                                                      {"models", Json::array({{{"id", "t1"}}})}}}}}}
                          .dump());
  // The model name joins the provider key and the model id from the file above, which is how the
  // trainer role is led to the fake server.
  testing::write_file(tmp / "app/config/agent_models.json",
                      Json::array({{{"role", "离线训练师"}, {"model", "fakeai/t1"}}}).dump());
  Json ranking = Json::array();
  // Three negative scores for the same strategy mark it as one to prune.
  for (double s : {-1.0, -2.0, -3.0}) ranking.push_back(Json{{"strategy_id", "weak"}, {"score", s}});
  testing::write_file(tmp / "app/data/offline/strategy_ranking.json", ranking.dump());
  testing::write_file(tmp / "app/data/strategy_pool/weak_v1.py", "x = 1\n");

  auto dry = tool({"strategy_pool.tool", "--prune-dry-run"});
  ASSERT_EQ(dry.returncode, 0) << dry.err;
  EXPECT_NE(dry.out.find("Would prune: ['weak']"), std::string::npos) << dry.out;
  EXPECT_TRUE(fs::exists(tmp / "app/data/strategy_pool/weak_v1.py"));

  auto pruned = tool({"strategy_pool.tool", "--prune"});
  EXPECT_NE(pruned.out.find("Pruned: ['weak']"), std::string::npos) << pruned.out;
  // Pruning moves the file into the graveyard folder instead of deleting it.
  EXPECT_TRUE(fs::exists(tmp / "app/data/strategy_pool/graveyard/weak_v1.py"));

  auto evolved = tool({"strategy_pool.tool", "--evolve"});
  ASSERT_EQ(evolved.returncode, 0) << evolved.err;
  // The result object follows other output, so the search looks for the last line that begins with
  // a brace. The assertion must come before substr: npos + 1 wraps to 0 and would take the whole
  // output.
  const auto brace = evolved.out.rfind("\n{");
  ASSERT_NE(brace, std::string::npos) << evolved.out;
  const auto result = base::parse_json(evolved.out.substr(brace + 1));
  ASSERT_TRUE(result) << evolved.out;
  EXPECT_EQ((*result)["generated"], true);
  EXPECT_EQ(fs::path((*result)["strategy_file"].get<std::string>()).parent_path(), tmp / "app/data/strategy_pool");
  // The saved file must equal the source exactly, without the fence or the line break before its
  // end.
  EXPECT_EQ(testing::read_file((*result)["strategy_file"].get<std::string>()), code);
}

TEST_F(LedgerToolRun, AdvisorConsoleAnswersFromStandardInput) {
  testing::FakeHttpServer switch_endpoint;
  switch_endpoint.set_response("/v1/chat/completions",
                               {200, Json{{"choices", Json::array({{{"message", {{"content", "一切正常"}}}}})}}.dump()});
  env["CCSWITCH_URL"] = switch_endpoint.base_url();
  // The console runs without the mark that the fixture sets for the tools. The fixture object is
  // new for each test, so the others keep it.
  env.erase("PMR_SUBPROCESS");
  testing::write_file(tmp / "console.txt", "status\nask 状态?\nmonitor\nquit\n");
  base::SpawnOptions o;
  o.env = &env;
  // Commands come from a file on standard input, which tool() does not offer, so this test fills
  // in its own options. The closing quit ends the session.
  o.in = base::Stdio::to_file(tmp / "console.txt");
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 60;
  auto r = base::run({PELMORA_ENGINE_PATH, "--advisor"}, o);
  EXPECT_EQ(r.returncode, 0) << r.err;
  EXPECT_NE(r.out.find("Pelmora Claude Advisor CLI"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  运行次数: 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("一切正常"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Starting engine"), std::string::npos) << r.out;
  // The four commands together cost exactly two requests to the endpoint.
  EXPECT_EQ(switch_endpoint.requests().size(), 2u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
