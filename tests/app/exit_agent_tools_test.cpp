// The local model's exit decision and the audit page through the built
// executable, with the quote feed, the completions server and the model
// provider faked on loopback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Each test gets its own directory tree and its own pair of fake servers, and it steers the
// executable only through files, environment and canned replies. SetUp lays down the bridge
// folders, a config pointing at the servers and a default quote. A test then changes one input,
// calls tool() and checks the output, the files left behind and the requests the model server saw.
class ExitAgentRun : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path app = tmp / "app";
  fs::path bridge = tmp / "bridge";
  testing::FakeHttpServer quotes;
  testing::FakeHttpServer model;
  // Member initializers run in declaration order, so tmp, app and bridge have to stay above this
  // map, which reads their paths.
  base::EnvMap env{{"PATH", "/usr/bin:/bin"},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", app.string()},
                   {"EA_BRIDGE_FILES_DIR", bridge.string()},
                   {"PMR_SUBPROCESS", "1"}};

  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(bridge / "from_ea");
    fs::create_directories(bridge / "to_ea");
    settings(model.base_url());
    quotes.set_fallback(
        {200, R"([{"spreadProfilePrices": [{"spreadProfile": "prime", "bid": 4503.20, "ask": 4503.50}]}])"});
  }
  // Rewrites the whole config file, so it can be called again mid-test. Each tool() call starts a
  // new process, which picks up the new address.
  void settings(const std::string& model_url) {
    testing::write_file(app / "app_config.json",
                        Json{{"public_quote_base_url", quotes.base_url()}, {"local_model_base_url", model_url}}.dump());
  }
  void answer(const std::string& text) {
    model.set_fallback({200, Json{{"choices", Json::array({Json{{"text", text}}})}}.dump()});
  }
  // Blocks until the child ends, so the pointer to env stays valid throughout. Both streams are
  // piped because the tests compare out and print err on failure.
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
  // Matches on the file name prefix. Directory order is unspecified, so index the result only once
  // its size is known to be one.
  std::vector<fs::path> close_records() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(bridge / "from_ea"))
      if (e.path().filename().string().rfind("agent_close_", 0) == 0) out.push_back(e.path());
    return out;
  }
};

TEST_F(ExitAgentRun, AsksTheModelWithThePositionsFiguresAndActsOnItsWord) {
  // No terminal_status.json exists yet, so this run covers the case without positions: exit code 0
  // and one line of output.
  auto none = tool({"exit_optimizer_agent.tool"});
  EXPECT_EQ(none.returncode, 0);
  EXPECT_EQ(none.out, "无持仓，静默退出\n");

  testing::write_file(bridge / "terminal_status.json",
                      R"({"positions": [{"ticket": 77, "side": "BUY", "entry": 4500.0, "sl": 4495.0, "tp": 4510.0,
                          "volume": 0.05}]})");
  // The replies cover three paths: a lower-case word still counts, TRAIL wins when HOLD appears
  // too, and a reply with no known word falls back to HOLD with the floating profit instead of the
  // model's text.
  struct Case {
    const char* reply;
    const char* printed;
    bool closes;
  } cases[] = {
      {"close", "CLOSE | 模型决策: CLOSE\n已写入平仓信号: agent_close_", true},
      {"Hold, then trail", "TRAIL | 模型决策: HOLD, THEN TRAIL\n", false},
      {"ok", "HOLD | 浮盈320.0点\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Records and logged requests outlive an iteration, so both are cleared to make the counts
    // below belong to this case alone.
    for (const auto& f : close_records()) fs::remove(f);
    model.clear_requests();
    answer(c.reply);
    auto r = tool({"exit_optimizer_agent.tool"});
    EXPECT_EQ(r.returncode, 0);
    // Only the start is compared, since the close message goes on with the rest of the record's
    // file name.
    EXPECT_EQ(r.out.rfind(c.printed, 0), 0u) << r.out;
    // Must be an ASSERT: the block below reads element 0.
    ASSERT_EQ(close_records().size(), c.closes ? 1u : 0u);
    if (c.closes) {
      const Json record = testing::read_json_file(close_records()[0]);
      EXPECT_EQ(record["status"], "AGENT_DECISION");
      EXPECT_EQ(record["ticket"], 77);
    }
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/completions");
    const std::string prompt = Json::parse(requests[0].body)["prompt"];
    // Worked from bid 4503.2 and ask 4503.5 at 0.01 a point: profit 4503.2 - 4500 = 3.2, or 320
    // points; stop 4503.2 - 4495 = 8.2, or 820; target measured from the ask, 4510 - 4503.5 = 6.5,
    // or 650; coverage 3.2 of 10, or 32%; spread 0.3, or 30.
    for (const char* line :
         {"当前报价: bid=4503.2 ask=4503.5\n", "浮动盈亏: 320.0点 (约$16.0)\n", "止损: 4495.0 (距离820.0点)\n",
          "止盈: 4510.0 (距离650.0点)\n", "TP覆盖: 32.0%\n", "点差: 30.0\n"}) {
      EXPECT_NE(prompt.find(line), std::string::npos) << line << prompt;
    }
  }

  // An unreachable model holds, though its error text speaks of a closed connection.
  settings("http://127.0.0.1:9");
  auto unreachable = tool({"exit_optimizer_agent.tool"});
  EXPECT_EQ(unreachable.out, "HOLD | 浮盈320.0点\n");
  // The last case in the loop left no record, so one found here could only come from this run.
  EXPECT_TRUE(close_records().empty());

  // The position file is still in place, so the run gets past the no-position exit and fails on
  // the quote, with code 1.
  quotes.set_fallback({500, "{}"});
  auto no_quote = tool({"exit_optimizer_agent.tool"});
  EXPECT_EQ(no_quote.returncode, 1);
  EXPECT_EQ(no_quote.out, "错误: 无法获取价格\n");
}

TEST_F(ExitAgentRun, AuditPageReviewsTheFiveNewestClosesEscapingModelText) {
  const fs::path page = app / "website" / "reports" / "daily_audit.html";
  auto none = tool({"generate_ai_audit.tool"});
  EXPECT_NE(none.out.find("未找到交易账本，无法生成报告。"), std::string::npos);
  EXPECT_FALSE(fs::exists(page));

  std::string ledger;
  auto row = [&](const Json& r) { ledger += r.dump() + "\n"; };
  // The first four rows have no action field yet count as closes. With X and Y that makes six, one
  // more than the page shows, so F, the oldest, must drop out.
  row({{"ts", "2026-03-01T10:00:00Z"}, {"side", "BUY"}, {"pnl", 4.0}, {"signal_id", "F"}});
  row({{"ts", "2026-03-01T11:00:00Z"}, {"side", "BUY"}, {"pnl", 1.0}, {"signal_id", "E"}});
  row({{"ts", "2026-03-01T12:00:00Z"}, {"side", "SELL"}, {"pnl", 2.0}, {"signal_id", "D"}});
  row({{"ts", "2026-03-01T13:00:00Z"}, {"side", "SELL"}, {"pnl", -3.0}, {"signal_id", "C"}});
  // OPEN rows sit among the newest lines, so they have to be filtered out before the cut to five;
  // cutting first would leave only X and Y.
  row({{"ts", "2026-03-02T09:00:00Z"}, {"action", "OPEN"}});
  row({{"ts", "2026-03-02T09:10:00Z"}, {"action", "OPEN"}});
  row({{"ts", "2026-03-02T09:20:00Z"}, {"action", "CLOSE"}, {"side", "BUY"}, {"pnl", 0}, {"signal_id", "X"}});
  row({{"ts", "2026-03-02T09:30:00Z"}, {"action", "OPEN"}});
  row({{"ts", "2026-03-02T09:40:00Z"}, {"action", "CLOSE"}, {"side", "SELL"}, {"pnl", 7.5}, {"signal_id", "Y"}});
  testing::write_file(app / "logs" / "trading_ledger.ndjson", ledger);
  // Only Y has a matching signal, joined on signal_id. Its second evidence item holds markup to
  // exercise escaping of tags.
  testing::write_file(
      app / "logs" / "decision_ledger.ndjson",
      Json{{"category", "signal_envelope"},
           {"payload", {{"signal", {{"signal_id", "Y"}, {"trace", {{"evidence", {"ema_cross", "<b>"}}}}}}}}}
              .dump() +
          "\n");

  // No model provider: the fixed review, the zero as stored.
  auto fallback = tool({"generate_ai_audit.tool"});
  ASSERT_EQ(fallback.returncode, 0) << fallback.err;
  EXPECT_NE(fallback.out.find("AI 调用失败: "), std::string::npos);
  std::string html = testing::read_file(page);
  // This is X, the only close with a zero result. The sentence prints the stored 0, while the
  // badge checked below formats it as 0.00; both treat zero as not a profit.
  EXPECT_NE(html.find("实现了 -$0 的收益"), std::string::npos);
  for (const char* ts :
       {"2026-03-02 09:40", "2026-03-02 09:20", "2026-03-01 13:00", "2026-03-01 12:00", "2026-03-01 11:00"}) {
    EXPECT_NE(html.find(std::string("TS: ") + ts), std::string::npos) << ts;
  }
  EXPECT_EQ(html.find("2026-03-01 10:00"), std::string::npos);
  // Compares positions in the page, which proves newest first.
  EXPECT_LT(html.find("2026-03-02 09:40"), html.find("2026-03-02 09:20"));
  EXPECT_NE(html.find("<div class=\"pnl-badge loss\">0.00 USD</div>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"pnl-badge profit\">+7.50 USD</div>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"tag\">ema_cross</span><span class=\"tag\">&lt;b&gt;</span>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"tag\">趋势跟踪策略</span>"), std::string::npos);

  // A model reply with markup lands escaped.
  testing::FakeHttpServer provider;
  provider.set_fallback(
      {200, Json{{"choices",
                  Json::array({Json{{"message", {{"role", "assistant"}, {"content", "<script>x()</script>好"}}}}})}}
                .dump()});
  // The model reference fakeai/m1 in the next file joins this provider key with the model id, so
  // the two files must change together.
  testing::write_file(app / "config" / "llm_providers.json", Json{{"providers",
                                                                   {{"fakeai",
                                                                     {{"baseUrl", provider.base_url() + "/v1"},
                                                                      {"api", "openai-completions"},
                                                                      {"apiKey", "sk-fake-0123456789"},
                                                                      {"models", Json::array({Json{{"id", "m1"}}})}}}}}}
                                                                 .dump(2));
  testing::write_file(app / "config" / "agent_models.json",
                      Json::array({Json{{"role", "趋势分析师"}, {"model", "fakeai/m1"}}}).dump(2));
  auto reviewed = tool({"generate_ai_audit.tool"});
  ASSERT_EQ(reviewed.returncode, 0);
  // The second run rewrites the page, so the earlier copy is stale.
  html = testing::read_file(page);
  // Searches the whole page, so adding a bare script tag to the page's own template would fail
  // this too. The next check shows the reply really was used.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;x()&lt;/script&gt;好"), std::string::npos) << reviewed.out;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
