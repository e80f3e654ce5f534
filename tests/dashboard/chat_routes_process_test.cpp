// The built executable's chat: honest replies for changes, the risk command
// written through, the price keyword, and the model request.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "core/app_paths.hpp"
#include "risk/rule_engine.hpp"
#include "support/engine_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/socket_clients.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::http_call;

Json say(const EngineProcess& e, const Json& body) {
  const auto answer = http_call(e.port(), "POST", "/api/chat", "Content-Type: application/json\r\n", body.dump());
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.status == 200 ? Json::parse(answer.body) : Json();
}

TEST(ChatProcess, RepliesAnnounceOnlyChangesMade) {
  EngineProcess e;
  // The operator's own rules: daily loss and mode land in the risk rules;
  // the minimum confidence has no rule.
  const Json chat_rules = {{"channels", Json::array()},
                           {"roles", Json::object()},
                           {"commands",
                            {{{"intent", "SET_DAILY_LOSS_LIMIT"},
                              {"target_path", "risk_governor_rules.max_daily_loss_pct"},
                              {"requires_approval", true},
                              {"allowed_range", {0.5, 5.0}}},
                             {{"intent", "SWITCH_DECISION_MODE"},
                              {"target_path", "risk_governor_rules.decision.mode"},
                              {"allowed_values", {"ai_filter", "hybrid"}}}}}};
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  testing::write_file(e.app() / "ops" / "chat_command_rules.json", chat_rules.dump());
  EXPECT_EQ(say(e, Json{{"text", ""}}), (Json{{"success", false}, {"reply", "咕噜咕噜..."}}));

  const fs::path rules = e.app() / "config" / "risk_governor_rules.json";
  fs::create_directories(rules.parent_path());
  testing::write_file(rules, R"({"global_limits": {"max_position_size": 0.5}, "other": 1})");

  // Commands with a rule change their target and say so, with an audit line.
  struct Applied {
    const char* text;
    const char* reply;
  };
  for (const Applied& c : {Applied{"日亏损调到3%", "好的老板,执行指令: SET_DAILY_LOSS_LIMIT = 3.0 [LIVE]"},
                           Applied{"切换到 hybrid", "好的老板,执行指令: SWITCH_DECISION_MODE = hybrid [LIVE]"}}) {
    const Json r = say(e, Json{{"text", c.text}});
    EXPECT_EQ(r["reply"], c.reply) << c.text;
    EXPECT_EQ(r["applied"], true) << c.text;
  }
  Json stored = Json::parse(testing::read_file(rules));
  EXPECT_EQ(stored["max_daily_loss_pct"], 3.0);
  EXPECT_EQ(stored["decision"]["mode"], "hybrid");
  const std::string audit = testing::read_file(e.app() / "logs" / "chat_tuning_audit.ndjson");
  EXPECT_NE(audit.find(R"("intent": "SET_DAILY_LOSS_LIMIT")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("new_value": "hybrid")"), std::string::npos) << audit;

  // Refused by the rules, or without one: nothing changes and the reply says so.
  for (const char* text : {"日亏损调到9%", "切换到 ai_primary", "最小置信度 0.7"}) {
    const Json r = say(e, Json{{"text", text}});
    EXPECT_EQ(r["success"], true) << text;
    EXPECT_EQ(r["applied"], false) << text;
    EXPECT_EQ(r["reply"].get<std::string>().find("[LIVE]"), std::string::npos) << text;
  }
  EXPECT_EQ(Json::parse(testing::read_file(rules)), stored);

  // The per-trade risk lands in the risk rules, other keys kept.
  const Json risk = say(e, Json{{"text", "单笔风险 2%"}});
  EXPECT_EQ(risk["reply"], "收到老板!已经把单笔风险调整到 2.0% 啦![LIVE] 冲冲冲!");
  EXPECT_EQ(risk["applied"], true);
  const Json written = Json::parse(testing::read_file(rules));
  EXPECT_EQ(written["global_limits"]["max_risk_per_trade_pct"], 2.0);
  EXPECT_EQ(written["global_limits"]["max_position_size"], 0.5);
  EXPECT_EQ(written["other"], 1);

  // The risk keywords set the risk panel's level with its profile; a lone
  // "干" changes nothing.
  struct Level {
    const char* text;
    const char* reply;
    const char* level;
    double lots;
  };
  for (const Level& c :
       {Level{"保守一点", "没问题,我已经把风控调到【保守模式】啦!安全第一![SHIELD]\uFE0F", "conservative", 0.05},
        Level{"激进", "收到!风控已调至【激进模式】!今天我们要大赚一笔![MONEY]", "aggressive", 0.2}}) {
    const Json r = say(e, Json{{"text", c.text}});
    EXPECT_EQ(r["reply"], c.reply) << c.text;
    EXPECT_EQ(r["applied"], true) << c.text;
    const Json stored_level = Json::parse(testing::read_file(rules));
    EXPECT_EQ(stored_level["risk_level"], c.level) << c.text;
    EXPECT_EQ(stored_level["max_position_size"], c.lots) << c.text;
    EXPECT_EQ(stored_level["global_limits"]["max_risk_per_trade_pct"], 2.0) << c.text;  // other keys kept
  }
  const Json vague = say(e, Json{{"text", "你在干嘛"}});
  EXPECT_EQ(vague["applied"], false);
  EXPECT_EQ(Json::parse(testing::read_file(rules))["risk_level"], "aggressive");

  // No daemon runs: the stop is not announced.
  const Json stop = say(e, Json{{"text", "紧急停机"}});
  if (stop["applied"] == false)
    EXPECT_EQ(stop["reply"].get<std::string>().find("紧急刹车"), std::string::npos) << stop.dump();

  const Json price = say(e, Json{{"text", "看看"}});
  EXPECT_EQ(price["success"], true);
  EXPECT_EQ(price["reply"].get<std::string>().rfind("正在盯盘呢!当前黄金价格 ", 0), 0u) << price.dump();
  const Json no_key = say(e, Json{{"text", "最小置信度"}});
  EXPECT_EQ(no_key["success"], true);
  EXPECT_EQ(no_key["reply"], "咕噜咕噜... 老板,我没有配置大模型 API Key 呢,请先在配置中设置 DEEPSEEK_API_KEY!");
  // The English page: the same commands in English, answered in English.
  const Json en_risk = say(e, Json{{"text", "set risk per trade to 0.5%"}, {"lang", "en"}});
  EXPECT_EQ(en_risk["reply"], "Done: the risk per trade is now 0.5%. [LIVE]");
  EXPECT_EQ(en_risk["applied"], true);
  EXPECT_EQ(Json::parse(testing::read_file(rules))["global_limits"]["max_risk_per_trade_pct"], 0.5);
  const Json en_refused = say(e, Json{{"text", "daily loss 9%"}, {"lang", "en"}});
  EXPECT_EQ(en_refused["reply"],
            "Command SET_DAILY_LOSS_LIMIT = 9.0 not carried out: the value is outside the allowed range; nothing changed.");
  EXPECT_EQ(en_refused["applied"], false);
  const Json en_price = say(e, Json{{"text", "what is the price?"}, {"lang", "en"}});
  EXPECT_EQ(en_price["reply"].get<std::string>().rfind("Watching the market: gold is at ", 0), 0u) << en_price.dump();
  EXPECT_EQ(say(e, Json{{"text", "hello"}, {"lang", "en"}})["reply"],
            "Hmm... no model API key is set: set DEEPSEEK_API_KEY in the settings first.");
  // Chinese stays the answer of a page in Chinese or without a language.
  EXPECT_EQ(say(e, Json{{"text", "set risk per trade to 2%"}, {"lang", "zh-CN"}})["reply"],
            "收到老板!已经把单笔风险调整到 2.0% 啦![LIVE] 冲冲冲!");
  // Builder mode is one builder turn (no model reachable here: the apology).
  const Json turn = say(e, Json{{"mode", " strategy_builder "}, {"text", "x"}});
  EXPECT_EQ(turn["llm_used"], false);
  EXPECT_EQ(turn["messages"].size(), 2u) << turn.dump();
  EXPECT_EQ(e.stop(30.0), 0);
}

// After the per-trade risk command answers 0.5 %, the rule engine clamps a
// plan above 0.5 % to it (the shipped clamp rule fires above 0.8 % only),
// a plan within it passes as it is, and the effective parameters show the
// new limit.
TEST(ChatProcess, ThePerTradeRiskCommandGovernsTheNextPlan) {
  EngineProcess e;
  const fs::path config = e.app() / "config";
  fs::create_directories(config);
  for (const char* f : {"data_quality_rules.json", "risk_governor_rules.json", "agent_orchestration_rules.json"})
    fs::copy_file(core::code_root() / "resources" / "config" / f, config / f, fs::copy_options::overwrite_existing);
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");

  const Json risk = say(e, Json{{"text", "单笔风险 0.5%"}});
  EXPECT_EQ(risk["reply"], "收到老板!已经把单笔风险调整到 0.5% 啦![LIVE] 冲冲冲!");
  EXPECT_EQ(risk["applied"], true);

  struct Case {
    double risk_pct;
    const char* status;
    double lots;
  } cases[] = {{0.6, "CLAMPED", 0.0833}, {1.0, "CLAMPED", 0.05}, {0.5, "APPROVED", 0.1}, {0.4, "APPROVED", 0.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.risk_pct);
    Json request = {{"symbol", "XAUUSD"},
                    {"timeframe", "M5"},
                    {"market_metrics",
                     {{"market_data_delay_ms", 120.0}, {"missing_bars", 0}, {"tick_bar_deviation_bps", 0.4},
                      {"spread_points", 20.0}, {"spread_p90_30m", 1.0}}},
                    {"account_metrics",
                     {{"current_open_positions", 0}, {"daily_realized_loss_pct", 0.0}, {"consecutive_losses", 0},
                      {"equity", 10000.0}}},
                    {"agent_runtime", {{"agent_timeout_ms", 0.0}}},
                    {"agent_outputs",
                     {{"risk_agent", {{"risk_level", "MEDIUM"}}},
                      {"strategy_agent", {{"side_conflict_with_regime", false}}}}},
                    {"ai_trade_plan",
                     {{"signal_id", "sig-1"}, {"symbol", "XAUUSD"}, {"action", "OPEN"}, {"side", "BUY"},
                      {"regime", "WEAK_TREND"}, {"confidence", 0.72}, {"risk_per_trade_pct", c.risk_pct},
                      {"volume_lots", 0.1}, {"entry_price", 2650.5}, {"sl_price", 2645.0}, {"tp_price", 2660.0},
                      {"evidence", {"ema9_gt_ema21", "macd_gt_signal"}}, {"risk_flags", {"EA_LIVE"}}}}};
    const Json signal = risk::run_engine(request, e.app());
    EXPECT_EQ(signal["governor_status"], c.status) << signal.dump();
    EXPECT_DOUBLE_EQ(signal["volume_lots"].get<double>(), c.lots) << signal.dump();
  }

  const auto view = http_call(e.port(), "GET", "/api/runtime/effective-params");
  ASSERT_EQ(view.status, 200) << view.body;
  const Json effective = Json::parse(view.body);
  EXPECT_EQ(effective["governor"]["maxRiskPerTradePct"], 0.5) << view.body;
  EXPECT_EQ(effective["fieldSources"]["maxRiskPerTradePct"]["source"], "override_config") << view.body;
  EXPECT_EQ(e.stop(30.0), 0);
}

// The stop command against a running stand-in daemon (a shell whose command
// line is the daemon's): it is signalled, the reply announces the stop, and
// the manual-stop marker keeps the next dashboard from starting it again.
TEST(ChatProcess, TheEmergencyStopEndsTheDaemonAndMarksAManualStop) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  base::SpawnOptions quiet;
  quiet.out = base::Stdio::null();
  quiet.err = base::Stdio::null();
  base::Child daemon = base::popen(
      {"/bin/sh", "-c", "trap 'kill $!; exit 0' TERM; sleep 60 & wait", PELMORA_ENGINE_PATH, "--daemon-pipeline"},
      quiet);
  ASSERT_TRUE(testing::wait_for_command_line(daemon.pid(), "--daemon-pipeline"));
  testing::write_file(e.app() / "logs" / "gold_trader.pid", std::to_string(daemon.pid()));
  const fs::path marker = e.app() / "logs" / ".daemon_manual_stop.json";
  EXPECT_FALSE(fs::exists(marker));

  const Json r = say(e, Json{{"text", "紧急停机!"}});
  EXPECT_EQ(r["reply"], "[ALERT] 紧急刹车!我已经把交易网关停了!老板放心!");
  EXPECT_EQ(r["applied"], true);
  EXPECT_TRUE(testing::wait_until([&] { return daemon.poll().has_value(); })) << "the stand-in still runs";
  EXPECT_TRUE(fs::exists(marker));
  if (!daemon.poll()) daemon.kill();
  daemon.wait();
  EXPECT_EQ(e.stop(30.0), 0);
}

TEST(ChatProcess, TheModelGetsOneAuthorisedRequest) {
  testing::FakeHttpServer model;
  model.set_response("/v1/chat/completions",
                     {200, R"({"choices": [{"message": {"content": "  老板好  "}}, {"message": {"content": "x"}}]})"});
  EngineProcess e;
  const std::string key = "sk-chat-0123456789";
  e.env()["DEEPSEEK_API_KEY"] = key;
  fs::create_directories(e.app());
  // The model's wait shortened from 15 s to 1 s for the silent peer below.
  testing::write_file(e.app() / "app_config.json",
                      Json{{"deepseek_base_url", model.base_url()}, {"chat_model_timeout_sec", 1}}.dump());
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const Json r = say(e, Json{{"text", "你好"}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["reply"], "老板好");
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.header("authorization"), "Bearer " + key);
  const Json sent = Json::parse(req.body);
  EXPECT_EQ(sent["model"], "deepseek-v4-flash");
  EXPECT_EQ(sent["max_tokens"], 500);
  EXPECT_EQ(sent["temperature"], 0.7);
  ASSERT_EQ(sent["messages"].size(), 2u);
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  EXPECT_EQ(sent["messages"][1], (Json{{"role", "user"}, {"content", "你好"}}));

  // A model that never answers: the call gives up at the wait and says so.
  testing::FakeResponse silent;
  silent.silent = true;
  model.set_response("/v1/chat/completions", silent);
  const Json gave_up = say(e, Json{{"text", "还在吗"}});
  EXPECT_EQ(gave_up["success"], true);
  EXPECT_EQ(gave_up["reply"].get<std::string>().rfind("调用大模型失败啦:", 0), 0u) << gave_up.dump();
  EXPECT_EQ(gave_up["reply"].get<std::string>().find(key), std::string::npos);
  EXPECT_EQ(e.stop(30.0), 0);
  EXPECT_EQ(testing::read_file(e.root() / "engine.stderr.log").find(key), std::string::npos);
  EXPECT_EQ(e.output().find(key), std::string::npos);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
