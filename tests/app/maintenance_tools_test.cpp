// The maintenance tools run through the built executable: the HTML trading
// reports, the position monitor, the live quote, the rule-engine runner and
// the ledger import.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The per-user folder holds the start-up log and nothing a tool wrote.
bool only_the_start_up_log(const fs::path& home) {
  // With the error code, a missing Pelmora folder gives an empty walk, so a tool that wrote
  // nothing at all passes too.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(home / "Pelmora", ec))
    if (e.is_regular_file() && e.path() != home / "Pelmora/logs/launcher.log") {
      // Puts the stray file's path in the test output; the false return alone wouldn't say which
      // file it was.
      ADD_FAILURE() << e.path();
      return false;
    }
  return true;
}

// Runs each tool as a child process of the built engine, with its home, installation and bridge
// folders inside one temporary folder. Tests prepare files there, call tool(), then check the exit
// code, the output and the files left behind.
class MaintenanceToolRun : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path home = tmp / "home";
  // The installation's folder (PELMORA_APP_DIR), which its tools share with
  // the daemon.
  fs::path user_logs = tmp / "app" / "logs";
  fs::path bridge = tmp / "bridge";
  // Built from the paths above, so it has to stay below them: members are initialised in the order
  // they are declared. PATH comes from the test's own environment, with a plain default if it is
  // unset.
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", home.string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"EA_BRIDGE_FILES_DIR", bridge.string()},
                   {"PMR_SUBPROCESS", "1"}};

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(bridge / "from_ea");
    fs::create_directories(bridge / "to_ea");
  }

  // The first argument names the tool and the rest are its options. Waits for the child to end and
  // returns its exit code with both output streams; the 60-second limit keeps a stuck tool from
  // hanging the suite.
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

  // The trading ledger as the position book writes it: an open row, then
  // one close row per result, one flat record per trade with its time in `ts`.
  void closes(const std::string& day, const std::vector<std::optional<double>>& results) {
    std::string text = base::dump_line(Json{{"ticket", 99}, {"side", "BUY"}, {"entry", 2400.0}, {"exit", 0},
                                            {"pnl", 0}, {"action", "OPEN"}, {"status", "FILLED"},
                                            {"ts", day + "T09:59:00Z"}}) +
                       "\n";
    // Starting at 10 gives two-digit minutes without padding, up to 59, which is enough for 50
    // results. The first close is stamped 10:10 and the second 10:11.
    int minute = 10;
    long long ticket = 100;
    for (const auto& r : results) {
      Json row = {{"ticket", ticket++}, {"side", "BUY"}, {"entry", 2400.0}, {"exit", 2401.0}};
      // An empty result leaves the key out altogether, which is not the same as a pnl of 0.
      if (r) row["pnl"] = *r;
      row["action"] = "CLOSE";
      row["status"] = "FILLED";
      row["ts"] = day + "T10:" + std::to_string(minute++) + ":00Z";
      text += base::dump_line(row) + "\n";
    }
    // Replaces the ledger of an earlier call, so a test can run several cases one after another.
    testing::write_file(user_logs / "trading_ledger.ndjson", text);
  }
};

// The value and class of a report tile by its label ("neutral 0.00").
std::string tile(const std::string& html, const std::string& label) {
  // The value stands before its label in the page, so the label is found first and the search then
  // runs backwards to the nearest value element.
  const auto at = html.find("<div class=\"label\">" + label + "</div>");
  // A readable word makes the comparison fail with a clear message where a bad offset would throw.
  if (at == std::string::npos) return "missing";
  const auto open = html.rfind("<div class=\"value", at);
  const auto gt = html.find('>', open);
  // 17 is the length of the opening text up to "value", and 18 also takes off the closing quote.
  // With the class "value neutral" this cuts out " neutral"; with plain "value" it is empty and
  // the tile's text is returned alone.
  const std::string cls = html.substr(open + 17, gt - open - 18);
  const std::string value = html.substr(gt + 1, html.find('<', gt) - gt - 1);
  return (cls.empty() ? "" : base::trim(cls) + " ") + value;
}

TEST_F(MaintenanceToolRun, DailyReportFigures) {
  // The mixed case by hand: 10 - 30 + 5 = -15 net; 2 wins in 3 trades are 67%; 15 won against 30
  // lost is 0.50; the running total falls from 10 to -20, a drawdown of 30. In "only losses" the
  // drawdown of 5 is measured from the starting zero. With no losses the factor stays finite,
  // 300.00 for 3.00 won.
  struct Case {
    const char* name;
    std::vector<std::optional<double>> results;
    const char* net;
    const char* trades;
    const char* win_rate;
    const char* profit_factor;
    const char* drawdown;
  } cases[] = {
      {"no closes", {}, "neutral 0.00", "0", "0%", "0.00", "neutral 0.00"},
      {"mixed", {10.0, -30.0, 5.0}, "loss -15.00", "3", "67%", "0.50", "loss 30.00"},
      {"a zero is a loss", {0.0}, "neutral 0.00", "1", "0%", "0.00", "neutral 0.00"},
      {"only losses", {-4.0, -1.0}, "loss -5.00", "2", "0%", "0.00", "loss 5.00"},
      {"only wins", {2.0, 1.0}, "profit +3.00", "2", "100%", "300.00", "profit 0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The open row written along with the closes must not count as a trade: "no closes" expects 0.
    closes("2026-03-10", c.results);
    auto r = tool({"html_report.tool", "--daily", "2026-03-10"});
    ASSERT_EQ(r.returncode, 0) << r.err;
    // tile() searches the raw page, so the label has to be given in its escaped form.
    EXPECT_EQ(tile(r.out, "Net P&amp;L"), c.net);
    EXPECT_EQ(tile(r.out, "Trades"), c.trades);
    EXPECT_EQ(tile(r.out, "Win Rate"), c.win_rate);
    EXPECT_EQ(tile(r.out, "Profit Factor"), c.profit_factor);
    EXPECT_EQ(tile(r.out, "Max Drawdown"), c.drawdown);
    // A day without results must show no plus sign anywhere on the page, not just in the net tile.
    if (c.results.empty()) EXPECT_EQ(r.out.find('+'), std::string::npos);
    EXPECT_NE(r.out.find("<strong>Disclaimer:</strong> This report is for informational purposes only."),
              std::string::npos);
  }
}

TEST_F(MaintenanceToolRun, DailyActivityShowsResultsAndEscapesLedgerText) {
  closes("2026-03-10", {std::nullopt, -2.5});
  // Three lines, one of which should be reported: the first is not JSON, the second carries markup
  // in two fields, and the third belongs to the next day.
  testing::write_file(user_logs / "decision_ledger.ndjson",
                      "not json\n" +
                          base::dump_line(Json{{"timestamp", "2026-03-10T09:00:00Z"},
                                               {"category", "<b>decision</b>"},
                                               {"payload", {{"signal", {{"symbol", "<script>x</script>"}}}}}}) +
                          "\n" + base::dump_line(Json{{"timestamp", "2026-03-11T09:00:00Z"}, {"category", "later"}}) +
                          "\n");
  auto r = tool({"html_report.tool", "--daily", "2026-03-10"});
  ASSERT_EQ(r.returncode, 0) << r.err;
  EXPECT_EQ(tile(r.out, "Total Events"), "4");  // the decision, the open and the two closes
  // The close without a pnl still counts as a trade.
  EXPECT_EQ(tile(r.out, "Trades"), "2");
  EXPECT_NE(r.out.find("<td>-</td></tr>"), std::string::npos);  // no payload.pnl
  EXPECT_NE(r.out.find("<span class=\"loss\">-2.50</span>"), std::string::npos);
  // The two kinds of check belong together: the raw tag must be absent and the escaped text
  // present, which shows that the text was converted rather than dropped.
  EXPECT_EQ(r.out.find("<script>"), std::string::npos);
  EXPECT_NE(r.out.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(r.out.find("&lt;b&gt;decision&lt;/b&gt;"), std::string::npos);
  // Newest first: the trading ledger's rows come after the decision ledger's.
  EXPECT_LT(r.out.find("2026-03-10T10:11:00"), r.out.find("2026-03-10T09:00:00"));
}

TEST_F(MaintenanceToolRun, WeeklyReportSpansSevenDaysAcrossTheYear) {
  std::string text;
  // One close on each side of both limits. A week from 2026-12-28 ends six days later on
  // 2027-01-03, so the two middle days count and the outer two don't.
  for (const char* day : {"2026-12-27", "2026-12-28", "2027-01-03", "2027-01-04"}) {
    text += base::dump_line(Json{{"ticket", 7}, {"pnl", 1.0}, {"action", "CLOSE"}, {"status", "FILLED"},
                                 {"ts", std::string(day) + "T12:00:00Z"}}) +
            "\n";
  }
  testing::write_file(user_logs / "trading_ledger.ndjson", text);
  auto r = tool({"html_report.tool", "--weekly", "2026-12-28", "--save", "week"});
  ASSERT_EQ(r.returncode, 0) << r.err;
  const fs::path saved = tmp / "app" / "reports" / "week.html";
  // With --save the page goes to the file and standard output holds just its path. The name is
  // given without an extension; the tool adds ".html".
  EXPECT_EQ(base::trim(r.out), saved.string());
  const std::string html = testing::read_file(saved);
  EXPECT_NE(html.find("2026-12-28 → 2027-01-03 — Pelmora"), std::string::npos);
  EXPECT_EQ(tile(html, "Trades"), "2");
  EXPECT_NE(html.find("<td>2027-01-03</td>"), std::string::npos);
  EXPECT_EQ(html.find("<td>2027-01-04</td>"), std::string::npos);

  // A month of 13 must end in an error, not roll over into the next year.
  auto bad = tool({"html_report.tool", "--weekly", "2026-13-01"});
  EXPECT_EQ(bad.returncode, 1);
  // A name that climbs out of the reports folder is refused, and the check below looks at the very
  // place where it would have landed.
  auto unsafe = tool({"html_report.tool", "--daily", "2026-03-10", "--save", "../outside"});
  EXPECT_EQ(unsafe.returncode, 1);
  EXPECT_FALSE(fs::exists(tmp / "app" / "outside.html"));
  EXPECT_TRUE(only_the_start_up_log(home));
}

TEST_F(MaintenanceToolRun, PositionMonitorListsTheAdvisorsPositions) {
  auto none = tool({"position_monitor.tool"});
  // A missing status file is reported in the text alone; the exit code stays 0, so a calling
  // script can't tell from the code.
  EXPECT_EQ(none.returncode, 0);
  EXPECT_NE(none.out.find("[FAIL] terminal_status.json 不存在"), std::string::npos) << none.out;

  testing::write_file(bridge / "terminal_status.json",
                      R"({"updated": "2026.03.10 10:00:00", "positions": [{"ticket": 7, "side": "BUY",
                          "volume": 0.05, "entry": 4500.0, "sl": 4495.0, "tp": 4510.0, "pnl": 16.0}]})");
  auto listed = tool({"position_monitor.tool"});
  // The expected text fixes the layout, line breaks and indents included. The status file gives no
  // account, which is printed as N/A.
  EXPECT_NE(listed.out.find("账户: N/A\nXAUUSD 持仓数: 0\n  Ticket #7: BUY 0.05手 @4500.0\n"
                            "    SL=4495.0  TP=4510.0  PnL=$16.0"),
            std::string::npos)
      << listed.out;
  // The JSON form is parsed again here, so the tool may print nothing but the document.
  auto raw = tool({"position_monitor.tool", "--json"});
  EXPECT_EQ((*base::parse_json(raw.out))["positions"][0]["ticket"], 7);
}

TEST_F(MaintenanceToolRun, LivePriceAsksTheQuoteFeedForGoldOnly) {
  testing::FakeHttpServer feed;
  feed.set_fallback({200, R"([{"spreadProfilePrices": [{"spreadProfile": "prime", "bid": 4500.1, "ask": 4500.4}]}])"});
  // Points the tool at the local fake feed, which keeps the test off the network and lets it count
  // the requests.
  testing::write_file(tmp / "app" / "app_config.json", Json{{"public_quote_base_url", feed.base_url()}}.dump());

  // An unknown symbol is turned down before the feed is asked, as the empty request list shows.
  // The error still comes as a JSON record on standard output, with an empty timestamp.
  auto unknown = tool({"live_price.tool", "EURUSD"});
  EXPECT_EQ(unknown.returncode, 1);
  const Json record = *base::parse_json(unknown.out);
  EXPECT_EQ(record["error"], "Unknown symbol: EURUSD");
  EXPECT_EQ(record["success"], false);
  EXPECT_EQ(record["timestamp"], "");
  EXPECT_TRUE(feed.requests().empty());

  // The lower-case alias must reach the feed and come back as XAUUSD.
  auto gold = tool({"live_price.tool", "gold"});
  EXPECT_FALSE(feed.requests().empty());
  const Json quote = *base::parse_json(gold.out);
  EXPECT_EQ(quote["symbol"], "XAUUSD");
  // Either result is accepted; what is checked is that the exit code agrees with the success flag.
  EXPECT_EQ(gold.returncode, quote["success"] == true ? 0 : 1) << gold.out;
}

TEST_F(MaintenanceToolRun, RunExecutorTurnsARequestIntoAGovernedSignal) {
  // A consistent buy: the stop lies 5.5 below the entry and the target 9.5 above it, about 1.7
  // times the risk.
  const Json plan = {{"signal_id", "sig-1"},      {"symbol", "XAUUSD"},
                     {"action", "OPEN"},          {"side", "BUY"},
                     {"regime", "WEAK_TREND"},    {"confidence", 0.72},
                     {"risk_per_trade_pct", 0.6}, {"volume_lots", 0.1},
                     {"entry_price", 2650.5},     {"sl_price", 2645.0},
                     {"tp_price", 2660.0},        {"evidence", {"ema9_gt_ema21", "macd_gt_signal"}},
                     {"risk_flags", {"EA_LIVE"}}};
  // The account has no open position, no loss today and no losing streak, and the test expects the
  // plan to come through as OPEN.
  const Json request = {
      {"symbol", "XAUUSD"},
      {"timeframe", "M5"},
      {"market_metrics",
       {{"market_data_delay_ms", 120.0},
        {"missing_bars", 0},
        {"tick_bar_deviation_bps", 0.4},
        {"spread_points", 20.0},
        {"spread_p90_30m", 1.0}}},
      {"account_metrics",
       {{"current_open_positions", 0},
        {"daily_realized_loss_pct", 0.0},
        {"consecutive_losses", 0},
        {"equity", 10000.0}}},
      {"agent_runtime", {{"agent_timeout_ms", 0.0}}},
      {"agent_outputs",
       {{"risk_agent", {{"risk_level", "MEDIUM"}}}, {"strategy_agent", {{"side_conflict_with_regime", false}}}}},
      {"ai_trade_plan", plan}};
  testing::write_file(tmp / "request.json", request.dump());
  const fs::path out = tmp / "signal.json";
  auto r = tool({"run_executor.tool", "--input", (tmp / "request.json").string(), "--output", out.string()});
  ASSERT_EQ(r.returncode, 0) << r.err;
  // Standard output holds a short receipt with the path; the signal itself is in the file.
  EXPECT_EQ(*base::parse_json(r.out), (Json{{"ok", true}, {"output", out.string()}}));
  const Json signal = testing::read_json_file(out);
  EXPECT_EQ(signal["action"], "OPEN");
  // Shows that the governor stage has left its mark on the signal, so the plan was not just copied
  // through.
  EXPECT_TRUE(signal.contains("governor_status"));

  // Input cut off in the middle must give a failing exit code and leave no output file for a
  // reader to pick up.
  testing::write_file(tmp / "broken.json", "{\"symbol\":");
  auto broken =
      tool({"run_executor.tool", "--input", (tmp / "broken.json").string(), "--output", (tmp / "none.json").string()});
  EXPECT_NE(broken.returncode, 0);
  EXPECT_FALSE(fs::exists(tmp / "none.json"));
}

TEST_F(MaintenanceToolRun, LedgerImportAppendsOnlyMissingTickets) {
  const fs::path ledger = tmp / "app" / "logs" / "trading_ledger.ndjson";
  // The ledger starts with one known ticket and a line that can't be parsed; the import has to
  // cope with both.
  testing::write_file(ledger, R"({"ticket": 101, "pnl": 5.0})"
                              "\n"
                              "garbage\n");
  // Three closes, of which one is to be added: 101 is in the ledger already, 102 is new, and the
  // last has no ticket to match on.
  testing::write_file(
      tmp / "closes.ndjson",
      R"({"ts": "2026-03-10T10:00:00Z", "side": "BUY", "volume": 0.01, "entry": 4500, "exit": 4505, "pnl": 5.0, "ticket": 101})"
      "\n"
      R"({"ts": "2026-03-10T11:00:00Z", "side": "SELL", "volume": 0.02, "entry": 4510, "exit": 4500, "pnl": 20.0, "ticket": 102})"
      "\n"
      R"({"ts": "2026-03-10T12:00:00Z", "side": "SELL", "pnl": 1.0})"
      "\n");
  // Without a source file the tool ends with an error.
  auto missing = tool({"force_patch_ledger2.tool"});
  EXPECT_EQ(missing.returncode, 1);
  // The second run finds 102 in the ledger and adds nothing, so repeating an import creates no
  // duplicates.
  for (int run = 0; run < 2; ++run) {
    auto r = tool({"force_patch_ledger2.tool", "--from", (tmp / "closes.ndjson").string()});
    ASSERT_EQ(r.returncode, 0) << r.err;
    EXPECT_NE(r.out.find("强行补充注入了 " + std::to_string(run == 0 ? 1 : 0) + " 笔"), std::string::npos) << r.out;
  }
  const auto rows = base::read_ndjson(ledger);
  // Tickets 101 and 102; the unparsable line isn't returned as a row.
  ASSERT_EQ(rows.size(), 2u);
  // Compared as text, so the order of keys and the number format count too. The whole prices 4510
  // and 4500 come out as 4510.0 and 4500.0, and action and status are added by the import.
  EXPECT_EQ(rows[1].dump(), R"({"ts":"2026-03-10T11:00:00Z","action":"CLOSE","side":"SELL","volume":0.02,)"
                            R"("entry":4510.0,"exit":4500.0,"pnl":20.0,"ticket":102,"status":"FILLED"})");
}

TEST_F(MaintenanceToolRun, HelpResponderTightensTheRulesOnce) {
  // Every file lies in the installation's folder, the daemon's.
  const fs::path root = tmp / "app";
  const fs::path requests = root / "logs" / "help_requests";
  // Four losses with one issue stay pending, while five losses, or four with two issues, are
  // resolved. A streak of 9 also marks the request that is written as resolved from the start.
  struct Case {
    const char* file;
    int streak;
    int issues;
    const char* status;
  } cases[] = {
      {"help_1.json", 5, 1, "resolved"},
      {"help_2.json", 4, 2, "resolved"},
      {"help_3.json", 4, 1, "pending"},
      {"help_4.json", 9, 9, "resolved"},  // already resolved: left alone
  };
  for (const auto& c : cases) {
    Json issues = Json::array();
    for (int i = 0; i < c.issues; ++i) issues.push_back("s" + std::to_string(i));
    testing::write_file(requests / c.file, Json{{"ts", "t"},
                                                {"context", {{"issues", issues}, {"consecutive_losses", c.streak}}},
                                                {"status", c.streak == 9 ? "resolved" : "pending"}}
                                               .dump());
  }
  // Without a rules file nothing is resolved.
  auto first = tool({"help_responder.tool"});
  // The failure shows in the output alone: the exit code is 0 and the request stays pending, so a
  // later run can still take it up.
  EXPECT_EQ(first.returncode, 0);
  EXPECT_NE(first.out.find("Error: "), std::string::npos) << first.out;
  EXPECT_EQ(testing::read_json_file(requests / "help_1.json")["status"], "pending");

  // The two unrelated values are there to show that the tool merges into the rules and doesn't
  // rewrite them.
  testing::write_file(root / "config" / "risk_governor_rules.json", R"({"keep": 1, "risk_governor": {"x": 2}})");
  auto r = tool({"help_responder.tool"});
  EXPECT_NE(r.out.find("Resolved: Max lots reduced (loss streak: 5)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Resolved: Confidence raised (2 issues)"), std::string::npos) << r.out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Json req = testing::read_json_file(requests / c.file);
    EXPECT_EQ(req["status"], c.status);
    // A response is added to the requests settled in this run; the one that was resolved
    // beforehand must stay without it.
    EXPECT_EQ(req.contains("response"), c.streak != 9 && std::string(c.status) == "resolved");
  }
  // The loss streak leads to max_lots in a section that didn't exist before, the two issues to
  // min_confidence beside the existing x.
  EXPECT_EQ(testing::read_json_file(root / "config" / "risk_governor_rules.json"),
            Json::parse(R"({"keep": 1, "risk_governor": {"x": 2, "min_confidence": 0.75},
                            "position_sizing": {"max_lots": 0.02}})"));
  EXPECT_TRUE(only_the_start_up_log(home));
}

TEST_F(MaintenanceToolRun, LedgerWatcherFilesItsRequestInTheInstallationsFolder) {
  std::string ledger;
  // Six losses, four wins of another strategy, then five losses. The wins break the streak, so 5
  // consecutive losses are expected, while the strategy's total runs over all eleven: 11 × -10 =
  // -110. The winning strategy raises no issue.
  for (int i = 0; i < 6; ++i)
    ledger += R"({"strategy_id": "trend_v2", "pnl": -10.0})"
              "\n";
  for (int i = 0; i < 4; ++i)
    ledger += R"({"strategy_id": "other", "pnl": 1.0})"
              "\n";
  for (int i = 0; i < 5; ++i)
    ledger += R"({"strategy_id": "trend_v2", "pnl": -10.0})"
              "\n";
  testing::write_file(user_logs / "trading_ledger.ndjson", ledger);
  // The watcher keeps running until it is stopped, so it is started directly here; tool() would
  // wait for it to end.
  std::vector<std::string> argv{PELMORA_ENGINE_PATH, "IntelligentCoordinator.tool"};
  base::SpawnOptions o;
  o.env = &env;
  // Starting outside the installation's folder shows that the tool finds it through the
  // environment, not through the working folder.
  o.cwd = tmp.path();
  o.out = base::Stdio::to_file(tmp / "watch.log");
  auto child = base::popen(argv, o);
  const fs::path requests = tmp / "app" / "logs" / "help_requests";
  const bool filed = testing::wait_until([&] { return fs::exists(requests) && !fs::is_empty(requests); });
  // Stopped and waited for before the first assertion, so a failing test leaves no watcher behind.
  child.terminate();
  child.wait();
  ASSERT_TRUE(filed);
  const Json request = testing::read_json_file(fs::directory_iterator(requests)->path());
  EXPECT_EQ(request["context"]["consecutive_losses"], 5);
  EXPECT_EQ(request["context"]["issues"], Json::array({"trend_v2:WR=0% PnL=$-110"}));
  const std::string out = testing::read_file(tmp / "watch.log");
  EXPECT_NE(out.find("Watch: " + (tmp / "app").string()), std::string::npos) << out;
  EXPECT_NE(testing::read_file(tmp / "app" / "logs" / "coordinator_log.ndjson").find("Coordinator started"),
            std::string::npos);
  // Nothing may appear under the working folder either.
  EXPECT_FALSE(fs::exists(tmp / "Pelmora"));
  EXPECT_TRUE(only_the_start_up_log(home));
}

// Relies on the test machine having no terminal to wake: the tool must then fail with exit code 1
// and must not claim to have sent the signal.
TEST_F(MaintenanceToolRun, WakeToolFindsNoTerminalHere) {
  auto r = tool({"mt5_wake.tool", "--once"});
  EXPECT_EQ(r.returncode, 1);
  // rfind from position 0 can match just at the start, so this demands that the output begins with
  // the failure mark.
  EXPECT_EQ(r.out.rfind("[FAIL] ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("Wake signal sent"), std::string::npos);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
