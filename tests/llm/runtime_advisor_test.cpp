// The runtime adviser: endpoint detection, anomaly rules, the monitoring,
// scheduling and repair cycles against a switch endpoint on 127.0.0.1, and
// the console.

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <sstream>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "core/app_paths.hpp"
#include "llm/runtime_advisor.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::llm {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
namespace pt = pelmora::testing;

// Gives each test its own app directory, a clock it can move, and a chat-completions server
// standing in for the switch. Requests reach the handler with only their text to tell them apart,
// so the cycle is recognised by a phrase in its system prompt. Tests set files and replies first,
// then call the adviser.
class Advisor : public ::testing::Test {
 protected:
  void SetUp() override {
    core::RunEnvironment env;
    env.kind = core::RunKind::installed;
    env.platform = core::Platform::Linux;
    env.executable_dir = app_.home() / "install";
    env.resource_dir = app_.home() / "install" / "resources";
    core::set_run_environment(env);
    for (const char* v : {"CCSWITCH_KEY", "CCSWITCH_MODEL", "DEEPSEEK_API_KEY", "ANTHROPIC_API_KEY", "http_proxy",
                          "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      app_.env().unset(v);
    // The trailing slash is deliberate: detection has to join the path without doubling it.
    app_.env().set("CCSWITCH_URL", server_.base_url() + "/");
    // Answers in the chat-completions shape, with the text at choices[0].message.content. A system
    // prompt naming neither expert gets the diagnosis, which is what the monitoring cycle shows as
    // its analysis.
    server_.set_handler([this](const pt::RecordedRequest& r) {
      const Json body = base::parse_json(r.body).value_or(Json::object());
      const std::string system = body["messages"][0].value("content", "");
      // Both reply strings are read under the lock that reply() takes, so a test can change them
      // while the server is up.
      std::lock_guard<std::mutex> g(mu_);
      std::string text = "诊断: 方向连续失败";
      if (system.find("调度专家") != std::string::npos) text = scheduler_reply;
      if (system.find("修复专家") != std::string::npos) text = repair_reply;
      return pt::FakeResponse{
          200, Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump()};
    });
  }
  // The run environment is process-wide, so it is cleared here or later tests would inherit these
  // install paths.
  void TearDown() override { core::set_run_environment(std::nullopt); }

  fs::path logs() const { return core::get_logs_dir(); }
  fs::path config() const { return core::get_config_dir(); }
  // Sets the streak that the direction rule reads. Three is the smallest count that yields a
  // CRITICAL anomaly, and with it a repair; two yields nothing, as AnomalyRules shows.
  void failures(int n) {
    pt::write_file(core::frozen_path::logs_dir() / "direction_calibration.json",
                   Json{{"consecutive_failures", n}, {"total_failures_since_calibrate", n}}.dump());
  }
  // Replaces both answers together, so a test that cares about one passes "{}" for the other.
  void reply(std::string scheduler, std::string repair) {
    std::lock_guard<std::mutex> g(mu_);
    scheduler_reply = std::move(scheduler);
    repair_reply = std::move(repair);
  }

  pt::AppDirFixture app_;
  pt::ClockGuard clock_;
  pt::FakeHttpServer server_;
  std::mutex mu_;
  std::string scheduler_reply = "{}";
  std::string repair_reply = "{}";
};

// Starts from the switch URL and takes sources away to reach the next one. The URL suffix depends
// on the source: the switch and app_config.json get /v1/chat/completions, while a provider's
// baseUrl gets only /messages or /chat/completions.
TEST_F(Advisor, EndpointDetectionOrder) {
  auto providers = [&](const Json& p) { pt::write_file(config() / "llm_providers.json", Json{{"providers", p}}.dump()); };
  AdvisorEndpoint e = detect_advisor_endpoint();
  EXPECT_EQ(e.url, server_.base_url() + "/v1/chat/completions");
  EXPECT_EQ(e.key, "ccswitch-local");
  EXPECT_EQ(e.model, "claude-sonnet-4-6");
  app_.env().set("CCSWITCH_KEY", "sk-switch").set("CCSWITCH_MODEL", "m-local");
  e = detect_advisor_endpoint();
  EXPECT_EQ(e.key, "sk-switch");
  EXPECT_EQ(e.model, "m-local");

  // While this variable is set the switch wins, so the provider file is not reached until it is
  // gone.
  app_.env().unset("CCSWITCH_URL");
  // In the first row anthropic wins although two other providers also have keys. A missing model
  // list gives anthropic a default model but leaves an unnamed provider's model empty. In the last
  // row "nokey" is passed over because it has no apiKey, and the "api" value selects the message
  // format.
  struct Case {
    const char* name;
    Json providers;
    std::string url, model, format;
  } cases[] = {
      {"anthropic without models",
       Json{{"other", {{"baseUrl", "http://o"}, {"apiKey", "k3"}}},
            {"deepseek", {{"baseUrl", "http://d"}, {"apiKey", "k2"}}},
            {"anthropic", {{"baseUrl", "http://a/"}, {"apiKey", "k1"}}}},
       "http://a/messages", "claude-sonnet-4-20250514", "anthropic"},
      {"deepseek next", Json{{"deepseek", {{"baseUrl", "http://d"}, {"apiKey", "k2"}, {"models", {{{"id", "dc"}}}}}}},
       "http://d/chat/completions", "dc", "openai"},
      {"first other with a key",
       Json{{"nokey", {{"baseUrl", "http://n"}}},
            {"claude2", {{"baseUrl", "http://c"}, {"apiKey", "k"}, {"api", "anthropic-messages"}}}},
       "http://c/messages", "", "anthropic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten before each detection, so a detector that kept its first reading would
    // fail from the second row on.
    providers(c.providers);
    e = detect_advisor_endpoint();
    EXPECT_EQ(e.url, c.url);
    EXPECT_EQ(e.model, c.model);
    EXPECT_EQ(e.format, c.format);
  }
  // With the provider list empty, the base URL in app_config.json is used, along with a default
  // model.
  providers(Json::object());
  pt::write_file(app_.app_dir() / "app_config.json", Json{{"deepseek_base_url", "http://127.0.0.1:9"}}.dump());
  e = detect_advisor_endpoint();
  EXPECT_EQ(e.url, "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(e.model, "deepseek-chat");
}

// Each row sits close to a rule's limit, so a shifted threshold shows up as a missing or an extra
// entry.
TEST_F(Advisor, AnomalyRules) {
  const double now = base::now_epoch();
  // Builds one metrics snapshot. last_ago is in seconds before now, so 60 means a trade a minute
  // ago and 7300 one just over two hours ago.
  auto m = [&](double trades, double win_rate, double last_ago, bool degraded, int failures) {
    return Json{{"timestamp", now},
                {"trading", {{"recent_trades", trades}, {"win_rate", win_rate}, {"last_trade_ts", now - last_ago}}},
                {"macro", {{"degraded", degraded}}},
                {"direction_quality", {{"consecutive_failures", failures}}}};
  };
  // Flattens anomalies to "TYPE/SEVERITY" and keeps their order, so the comparison also catches
  // duplicates and wrong severities.
  auto types = [](const Json& anomalies) {
    std::vector<std::string> out;
    for (const Json& a : anomalies) out.push_back(a["type"].get<std::string>() + "/" + a["severity"].get<std::string>());
    return out;
  };
  // Four trades are too few to judge a win rate of 0.0, while five at 0.2 raise the warning and
  // five at 0.35 do not. Two direction failures pass and three are critical. A gap of 7300 s
  // counts as a pause, but with no recent trades even 9999 s stays quiet.
  struct Case {
    Json metrics;
    std::vector<std::string> want;
  } cases[] = {
      {m(4, 0.0, 60, false, 0), {}},
      {m(5, 0.2, 60, false, 0), {"LOW_WIN_RATE/WARNING"}},
      {m(5, 0.35, 60, true, 2), {"MACRO_DEGRADED/WARNING"}},
      {m(1, 1.0, 60, false, 3), {"DIRECTION_FAILURE_STREAK/CRITICAL"}},
      {m(1, 1.0, 7300, false, 0), {"TRADING_PAUSED/WARNING"}},
      {m(0, 0.0, 9999, false, 0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metrics.dump());
    EXPECT_EQ(types(ClaudeAdvisor::detect_anomalies(c.metrics)), c.want);
  }
  // The fraction 0.2 is shown as a whole percentage, 20%.
  EXPECT_EQ(ClaudeAdvisor::detect_anomalies(m(5, 0.2, 60, false, 0))[0]["hint"],
            "Recent win rate 20% — possible strategy-regime mismatch");
}

// The first tick of a new adviser runs all three cycles at once. The streak of three produces the
// CRITICAL anomaly that carries it on into the repair.
TEST_F(Advisor, TickMonitorsSchedulesAndRepairsWithinBounds) {
  failures(3);
  std::string ledger;
  for (int i = 0; i < 4; ++i)
    ledger += Json{{"action", "CLOSE"}, {"pnl", -1.0}, {"ts", base::fmt_iso_utc(base::now())}}.dump() + "\n";
  // The last line is not JSON; the tick has to get past it and still report.
  pt::write_file(logs() / "trading_ledger.ndjson", ledger + "garbage\n");
  pt::write_file(config() / "strategy_market_state.json",
                 Json{{"decision_policy", {{"router", {{"TREND", {{"rank_weights", {0.2, 0.3}}}},
                                                       {"RANGE", {{"rank_weights", {0.2, 0.3}}}},
                                                       {"QUIET", {{"rank_weights", {0.2, 0.3}}}},
                                                       {"SPIKE", {{"rank_weights", {0.5}}}}}},
                                          {"execution", {{"entry_policy", "confirm"}}}}},
                      {"keep", "me"}}
                     .dump());
  // The object follows the word "ok", so it must be found inside prose. TREND moves its first
  // weight by 0.2 and adds a third weight, and is accepted. The other entries each break one rule:
  // RANGE moves 0.2 to 0.6, QUIET goes below zero, SPIKE sends text, and NOPE names a regime the
  // router lacks.
  reply(R"(ok {"weight_changes": {"TREND": {"rank_weights": [0.4, 0.3, 0.9]}, "RANGE": {"rank_weights": [0.6, 0.3]},
           "QUIET": {"rank_weights": [0.2, -0.1]}, "SPIKE": {"rank_weights": ["1.0"]}, "NOPE": {"rank_weights": [1]}}})",
        R"({"fix_type": "weight", "changes": {"a": 1}, "rollback": {"a": 0}})");

  ClaudeAdvisor advisor;
  const Json t = advisor.tick();
  EXPECT_EQ(t["tick"], 1);
  ASSERT_TRUE(t.contains("monitor")) << t.dump();
  EXPECT_EQ(t["monitor"]["anomalies"].size(), 1u);  // four closes are not enough for the win-rate rule
  EXPECT_EQ(t["monitor"]["llm_analysis"], "诊断: 方向连续失败");
  EXPECT_EQ(t["repair"]["action"], "rejected");  // a weight fix is never applied
  const Json router = pt::read_json_file(config() / "strategy_market_state.json")["decision_policy"]["router"];
  // The accepted list replaces the old one whole, including the weight that had no earlier value.
  EXPECT_EQ(router["TREND"]["rank_weights"], (Json::array({0.4, 0.3, 0.9})));
  EXPECT_EQ(router["RANGE"]["rank_weights"], (Json::array({0.2, 0.3})));  // moved by 0.4
  EXPECT_EQ(router["QUIET"]["rank_weights"], (Json::array({0.2, 0.3})));  // a negative weight
  EXPECT_EQ(router["SPIKE"]["rank_weights"], (Json::array({0.5})));       // not a number
  EXPECT_FALSE(router.contains("NOPE"));

  const Json state = pt::read_json_file(logs() / "advisor_state.json");
  EXPECT_EQ(state["total_ticks"], 1);
  EXPECT_EQ(state["anomalies_detected"], 1);
  std::vector<std::string> actions;
  for (const Json& line : base::read_ndjson(logs() / "advisor_history.ndjson")) {
    actions.push_back(line["action"]);
    // A timestamp such as 2024-01-01T00:00:00 takes 19 characters, so what follows must be the
    // offset alone, with no fraction of a second.
    EXPECT_EQ(line["iso"].get<std::string>().substr(19), "+08:00");
  }
  // Exactly three entries, in the order the cycles ran. The refused weight changes leave no entry
  // of their own.
  EXPECT_EQ(actions, (std::vector<std::string>{"monitor", "schedule_weight_change", "repair"}));
  const Json board = pt::read_json_file(app_.app_dir() / "blackboard_state.json");
  EXPECT_EQ(board["Claude_Advisor"]["last_monitor"]["anomalies"][0]["type"], "DIRECTION_FAILURE_STREAK");

  // Within five minutes nothing runs again; the switch saw every call with the placeholder key.
  const std::size_t calls = server_.requests().size();
  // Sixty seconds is well inside the interval, and the same adviser is ticked again, so its memory
  // of the first run is what holds the cycles back.
  clock_.clock().advance(60);
  const Json second = advisor.tick();
  EXPECT_FALSE(second.contains("monitor"));
  EXPECT_EQ(server_.requests().size(), calls);
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("authorization"), "Bearer ccswitch-local");
}

// A plan is applied whole or not at all: one bad key rejects the good ones beside it. Dots in a
// key descend through nested maps, and the path must end on an existing value that is not a map.
TEST_F(Advisor, ThresholdRepairsOnlyChangeKnownNumericKeys) {
  failures(3);
  const std::string rules = R"({"limits": {"max_positions": 3, "note": "x"}, "flat": 5, "entry_direction_filter": 1})";
  struct Case {
    const char* name;
    Json changes;
    bool applied;
  } cases[] = {
      {"an unknown key", Json{{"limits.max_lots", 1}}, false},
      {"a text value", Json{{"limits.max_positions", "1"}}, false},
      // A tunable parameter whose group stands in the rules as a number.
      {"a path through a number", Json{{"entry_direction_filter.trend_adx_threshold", 20}}, false},
      {"a key naming a map", Json{{"limits", 1}}, false},
      {"infinite", Json{{"flat", std::numeric_limits<double>::infinity()}}, false},
      {"a known key and an unknown one", Json{{"flat", 4}, {"shell.cmd", 1}}, false},
      {"known keys", Json{{"limits.max_positions", 1}, {"flat", false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are put back before each row, so a backup found afterwards can only come from
    // that row's repair.
    pt::write_file(config() / "risk_governor_rules.json", rules);
    fs::remove(config() / "risk_governor_rules.json.bak");
    // JSON has no infinity and dump() writes null for it, so in that row the adviser receives null
    // instead of a number.
    reply("{}", Json{{"fix_type", "threshold"}, {"changes", c.changes}, {"rollback", {{"undo", true}}}}.dump());
    ClaudeAdvisor advisor;
    // Calls the repair directly with a critical anomaly, so neither monitoring nor the tick
    // interval plays a part.
    const Json r = advisor.repair_cycle(Json{{"type", "DIRECTION_FAILURE_STREAK"}, {"severity", "CRITICAL"}});
    EXPECT_EQ(r["action"], c.applied ? "applied" : "rejected");
    const Json now = pt::read_json_file(config() / "risk_governor_rules.json");
    if (c.applied) {
      EXPECT_EQ(now["limits"]["max_positions"], 1);
      EXPECT_EQ(now["limits"]["note"], "x");
      // A boolean is accepted where the rules held the number 5.
      EXPECT_EQ(now["flat"], false);
      // The backup must match the old file byte for byte, not just as parsed JSON, so it can be
      // put back unchanged.
      EXPECT_EQ(pt::read_file(config() / "risk_governor_rules.json.bak"), rules);
      EXPECT_EQ(advisor.state()["repairs_done"], 1);
    } else {
      // Comparing text shows that a refused plan did not even rewrite the file with equal content.
      EXPECT_EQ(pt::read_file(config() / "risk_governor_rules.json"), rules);
      EXPECT_FALSE(fs::exists(config() / "risk_governor_rules.json.bak"));
    }
  }
}

TEST_F(Advisor, RepairAnswersBeforeAnyChange) {
  // Covers the exits ahead of the key checks: a WARNING or a reply with no object is skipped, a
  // plan without a rollback gives "reject", and an object that does not parse gives "error".
  // "reject" is a different result from the "rejected" of a plan that fails the key checks.
  struct Case {
    Json anomaly;
    std::string reply;
    const char* action;
  } cases[] = {
      {Json{{"severity", "WARNING"}}, "{}", "skip"},
      {Json{{"severity", "CRITICAL"}}, "no plan here", "skip"},
      {Json{{"severity", "CRITICAL"}}, R"({"fix_type": "threshold", "changes": {"flat": 1}})", "reject"},
      {Json{{"severity", "CRITICAL"}}, "{broken json}", "error"},
  };
  ClaudeAdvisor advisor;
  for (const auto& c : cases) {
    reply("{}", c.reply);
    EXPECT_EQ(advisor.repair_cycle(c.anomaly)["action"], c.action) << c.reply;
  }
  // Three failed calls in a row escalate until a repair is applied.
  reply("{}", "{broken}");
  // The last row above already sent a broken reply, so with these two calls there are three in a
  // row before the call that is checked.
  advisor.repair_cycle(Json{{"severity", "CRITICAL"}});
  advisor.repair_cycle(Json{{"severity", "CRITICAL"}});
  EXPECT_EQ(advisor.repair_cycle(Json{{"severity", "CRITICAL"}})["action"], "escalate");
}

TEST_F(Advisor, ConsoleAnswersItsCommands) {
  failures(3);
  reply(R"({"weight_changes": {}})", R"({"fix_type": "config", "changes": {}, "rollback": {"x": 1}})");
  // The script includes a blank line and an unknown command, neither of which may end the loop.
  // The "status" after "quit" leaves input unread, so the loop has to stop on the command itself.
  std::istringstream in("status\n\nmonitor\nschedule\nrepair\nask 现在怎么样?\nhelp\nwhat\nquit\nstatus\n");
  std::ostringstream out;
  ClaudeAdvisor advisor;
  EXPECT_EQ(advisor.run_console(in, out), 0);
  const std::string text = out.str();
  // An empty weight_changes map prints the no-adjustment line, and a "config" fix is answered with
  // rejected. The run count is 0 because commands call the cycles without a tick.
  for (const char* want : {"Pelmora Claude Advisor CLI", "  运行次数: 0", "  LLM端点:  claude-sonnet-4-6",
                           "    [CRITICAL] DIRECTION_FAILURE_STREAK: 3 consecutive direction failures",
                           "  --- LLM 分析 ---\n诊断: 方向连续失败\n  ---", "  无需调整", "  修复: DIRECTION_FAILURE_STREAK...",
                           "  结果: rejected", "  正在向 LLM 查询: 现在怎么样?", "  未知命令: what (输入 help 查看可用命令)"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(text.find("\n退出"), std::string::npos);  // "quit" ends without the end-of-input line
  EXPECT_FALSE(fs::exists(logs() / "advisor_state.json"));  // the console never ticks

  // Input that runs out without "quit" takes the other way out, which prints the closing line.
  std::istringstream eof("status\n");
  std::ostringstream out2;
  advisor.run_console(eof, out2);
  EXPECT_NE(out2.str().find("\n退出"), std::string::npos);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm
