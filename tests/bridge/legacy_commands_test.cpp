// The legacy command file, its client and the bridge watcher, against the
// advisor stand-in in legacy mode on the manual clock.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "advisor_sim.hpp"
#include "base/file_io.hpp"
#include "bridge/bridge_paths.hpp"
#include "bridge/bridge_watcher.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/legacy_commands.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class LegacyBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the developer's environment could otherwise point the bridge away
    // from the temporary folder.
    app.env().unset("EA_BRIDGE_FILES_DIR");
    files = app.home() / "Common/Files";
    code = app.home() / "code";
    fs::create_directories(files / "pelmora/bridge/to_ea");
    fs::create_directories(files / "pelmora/bridge/from_ea");
    fs::create_directories(code);
    testing::write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
    core::RunEnvironment env;
    env.executable_dir = app.home() / "build";
    env.source_dir = code;
    core::set_run_environment(env);
    // The refresh comes after the config file is written and the run environment is set, so no
    // settings cached by an earlier test survive.
    core::refresh_config_cache();
    opt.bridge_dir = files / "pelmora/bridge";
    opt.legacy = true;
    // The legacy command and answer files sit directly in the files folder, while the request and
    // report folders lie deeper, under the bridge folder.
    opt.legacy_dir = files;
    opt.history_bars = 10;  // the stand-in steps at every pause: keep its status files small
  }
  void TearDown() override {
    // The hook is global and its lambdas capture the fixture or test locals, so it must be cleared
    // before they go away.
    set_bridge_wait_hook(nullptr);
    core::set_run_environment(std::nullopt);
    core::refresh_config_cache();
  }

  // The stand-in answers at every pause of a legacy exchange.
  advisor_sim::AdvisorSim& start_legacy_advisor() {
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
    set_bridge_wait_hook([this] { sim->step(); });
    return *sim;
  }

  void write_request(const std::string& id, const Json& payload) {
    testing::write_file(files / "pelmora/bridge/to_ea" / (id + ".request.json"), payload.dump());
  }
  Json report_of(const std::string& id) {
    return testing::read_json_file(files / "pelmora/bridge/from_ea" / (id + ".report.json"));
  }

  testing::AppDirFixture app;
  testing::ClockGuard clock;
  fs::path files, code;
  advisor_sim::Options opt;
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
};

TEST_F(LegacyBridgeTest, OnlyANonEmptyMapIsAnAnswer) {
  const fs::path cmd = files / "mt5_cmd.json", rsp = files / "mt5_rsp.json";
  // None of these may end the wait: an empty map, a JSON value that isn't a map, a truncated text
  // as seen while a file is still being written, and a valid map padded with 2 MiB of text.
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {{"empty map", "{}"}, {"list", "[1, 2]"}, {"not json", "{\"success\": tr"},
               {"oversized", "{\"success\": true, \"pad\": \"" + std::string(2 << 20, 'x') + "\"}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_bridge_wait_hook([&] { testing::write_file(rsp, c.answer); });
    double before = clock.clock().monotonic();
    EXPECT_FALSE(send_ea_command(Json{{"action", "ping"}}, cmd, rsp, 1.0));
    // The wait has to last the full 1.0 s and may overrun by at most one 0.2 s pause. The tiny
    // margins absorb rounding in the summed pauses.
    EXPECT_GE(clock.clock().monotonic() - before, 1.0 - 1e-9);
    EXPECT_LE(clock.clock().monotonic() - before, 1.2 + 1e-9);
  }
  // An old answer is deleted before the command goes out; the new one is taken.
  testing::write_file(rsp, R"({"success": true, "message": "stale"})");
  int pauses = 0;
  set_bridge_wait_hook([&] {
    // Nothing is written at the first pause, so a leftover stale answer would be picked up there;
    // getting "fresh" shows that it was gone.
    if (++pauses == 2) testing::write_file(rsp, R"({"success": true, "message": "fresh"})");
  });
  auto answer = send_ea_command(Json{{"action", "ping"}, {"ts", "t"}}, cmd, rsp);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["message"], "fresh");
  // The command is written exactly as passed, with the caller's own timestamp kept.
  EXPECT_EQ(testing::read_json_file(cmd), (Json{{"action", "ping"}, {"ts", "t"}}));
  // A command file that cannot be written ends the exchange at once.
  EXPECT_THROW(send_ea_command(Json{{"action", "ping"}}, files / "no/such/mt5_cmd.json", rsp, 1.0, 0.2, false),
               LegacyCommandError);
}

TEST_F(LegacyBridgeTest, ClientTalksToTheLegacyStandIn) {
  auto& advisor = start_legacy_advisor();
  MT5Client client(15.0, files);
  EXPECT_EQ(client.ping(), (Json{{"success", true}, {"message", "pong"}}));
  Json bought = client.buy("XAUUSD", 0.02, 0, 0);
  // Stop and target of 0 are accepted, and the order still fills.
  EXPECT_EQ(bought["success"], true);
  EXPECT_GT(bought["order_id"].get<long long>(), 0);
  Json positions = client.get_positions();
  ASSERT_EQ(positions["positions"].size(), 1u);
  EXPECT_EQ(positions["positions"][0]["type"], "BUY");
  EXPECT_EQ(client.get_account()["success"], true);
  EXPECT_EQ(client.get_quote()["bid"], advisor.bid());
  Json closed = client.close_all();
  EXPECT_EQ(closed["success"], true);
  EXPECT_EQ(advisor.legacy_commands().back()["action"], "close");
  // Closing everything is an ordinary close command with ticket 0 instead of a position's ticket.
  EXPECT_EQ(advisor.legacy_commands().back()["ticket"], 0);
  EXPECT_TRUE(advisor.positions().empty());
  // Nothing is done twice: the stand-in consumed each command once.
  EXPECT_EQ(advisor.legacy_commands().size(), 6u);
}

TEST_F(LegacyBridgeTest, ClientToolPrintsItsLines) {
  // The time of day varies with the local zone, so the pattern fixes only its shape.
  const std::regex ok_line(R"(^\[\d\d:\d\d:\d\d\] \[OK\] pong\n$)");
  {
    start_legacy_advisor();
    MT5Client client(15.0, files);
    std::ostringstream out;
    // The command word is matched in any case, hence the capitals here.
    EXPECT_EQ(mt5_client_tool_run({"mt5_client.tool", "PING"}, out, client), 0);
    EXPECT_TRUE(std::regex_match(out.str(), ok_line)) << out.str();

    std::ostringstream buy;
    mt5_client_tool_run({"mt5_client.tool", "buy", "0.05"}, buy, client);
    EXPECT_NE(buy.str().find("] [UP] BUY [OK] ORDER_FILLED"), std::string::npos) << buy.str();
    EXPECT_EQ(sim->legacy_commands().back()["volume"], 0.05);

    std::ostringstream status;
    mt5_client_tool_run({"mt5_client.tool", "status"}, status, client);
    const std::string s = status.str();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // output begins with the heading.
    EXPECT_EQ(s.rfind(std::string(40, '=') + "\n  MT5 Status (", 0), 0u) << s;
    EXPECT_NE(s.find("  Balance: $10000.00\n"), std::string::npos) << s;
    EXPECT_NE(s.find(" XAUUSD BUY v=0.05 PnL=$"), std::string::npos) << s;

    std::ostringstream usage;
    mt5_client_tool_run({"mt5_client.tool", "hello"}, usage, client);
    EXPECT_EQ(usage.str(), "Usage: mt5_client [ping|status|buy [volume]|sell [volume]|close|quote]\n");
  }
  // With no hook nobody writes an answer, so the calls below run into their timeouts on the manual
  // clock.
  set_bridge_wait_hook(nullptr);
  MT5Client client(15.0, files);
  std::ostringstream out;
  // Without a command word the tool still contacts the advisor: it reports a missing answer, not
  // the usage line.
  mt5_client_tool_run({"mt5_client.tool"}, out, client);
  EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(^\[\d\d:\d\d:\d\d\] \[FAIL\] MT5 EA not responding\n$)")))
      << out.str();
  EXPECT_EQ(client.buy()["message"], "MT5 EA timeout");
}

TEST_F(LegacyBridgeTest, WatcherAnswersEachRequestThroughTheLegacyAdvisor) {
  auto& advisor = start_legacy_advisor();
  // A position-book request: no nested signal.
  write_request("abc", Json{{"signal_id", "abc"}, {"action", "CLOSE"}, {"ticket", 5}});
  // A pipeline OPEN SELL.
  Json sell{{"signal_id", "sig_sell"}, {"action", "OPEN"},  {"side", "SELL"},
            {"volume_lots", 0.03},     {"sl_price", 2900.0}, {"tp_price", 2400.0}};
  // The payload is built by the pipeline's own builder, so the watcher is tested against the
  // request shape that dispatch produces.
  write_request("sig_sell", build_ea_bridge_request_payload("sig_sell", "i-1", "XAUUSD", sell));
  write_request("odd", Json{{"signal_id", "odd"}, {"signal", {{"action", "MODIFY_SL"}}}});
  // This one has neither a side nor a top-level `signal_id`, which exercises both the refusal and
  // the fallback to the file name for the id.
  write_request("noside", Json{{"signal", {{"action", "OPEN"}}}});
  testing::write_file(files / "pelmora/bridge/to_ea/broken.request.json", "{not json");
  write_request("done", Json{{"signal_id", "done"}});
  testing::write_file(files / "pelmora/bridge/from_ea/done.report.json", R"({"status": "FILLED"})");

  std::ostringstream out, err;
  // One pass with `--once`: the tool pings the advisor first, then works through the waiting
  // requests and returns.
  EXPECT_EQ(bridge_watcher_tool_run({"bridge_watcher.tool", "--once", "-v"}, out, err, nullptr), 0) << err.str();
  const std::string printed = out.str();
  EXPECT_NE(printed.find("[BridgeWatcher] MT5 Files: " + files.string() + "\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[BridgeWatcher] [OK] MT5TradeServer EA connected\n"), std::string::npos);
  EXPECT_NE(printed.find("[BridgeWatcher] → Processing sig_sell.request.json\n"), std::string::npos);
  EXPECT_NE(printed.find("[BridgeWatcher] ← FILLED (ORDER_FILLED)\n"), std::string::npos);
  // The five are abc, sig_sell, odd, noside and broken. The request that already has a report is
  // not counted.
  EXPECT_NE(printed.find("[BridgeWatcher] Done. Processed 5.\n"), std::string::npos) << printed;

  Json hold = report_of("abc");
  // Although its top-level action is CLOSE, a request without a nested signal is treated as a
  // hold: it is reported as reconciled and no order goes to the advisor.
  EXPECT_EQ(hold["status"], "RECONCILED");
  EXPECT_EQ(hold["reason"], "HOLD_NO_ORDER");
  EXPECT_TRUE(hold.contains("ts"));
  // The archive lives in the application folder, never in the code tree.
  const fs::path archive = app.app_dir() / "data/bridge/archive";
  EXPECT_FALSE(fs::exists(code / "data"));
  EXPECT_TRUE(fs::exists(archive / "abc.request.json"));
  EXPECT_FALSE(fs::exists(files / "pelmora/bridge/to_ea/abc.request.json"));

  Json filled = report_of("sig_sell");
  EXPECT_EQ(filled["status"], "FILLED");
  EXPECT_GT(filled["order_id"].get<long long>(), 0);
  // The stand-in got exactly the legacy sell with the request's levels (ping first).
  ASSERT_EQ(advisor.legacy_commands().size(), 2u);
  // Index 0 is the connection ping, so the sell is at index 1. The hold and the refused requests
  // sent nothing.
  Json cmd = advisor.legacy_commands()[1];
  EXPECT_EQ(cmd["action"], "sell");
  EXPECT_EQ(cmd["volume"], 0.03);
  EXPECT_EQ(cmd["sl"], 2900.0);
  EXPECT_EQ(cmd["tp"], 2400.0);
  // The signal gave no entry price, and the command goes out with price 0.
  EXPECT_EQ(cmd["price"], 0);
  ASSERT_EQ(advisor.positions().size(), 1u);
  EXPECT_EQ(advisor.positions()[0].side, "SELL");

  EXPECT_EQ(report_of("odd")["reason"], "UNSUPPORTED_ACTION:MODIFY_SL");
  EXPECT_EQ(report_of("noside")["reason"], "UNHANDLED:OPEN");
  EXPECT_EQ(report_of("noside")["signal_id"], "noside");
  EXPECT_EQ(report_of("broken")["status"], "REJECTED");
  // Only the prefix is compared, because the rest of the reason is the parser's own text.
  EXPECT_EQ(report_of("broken")["reason"].get<std::string>().rfind("INVALID_JSON:", 0), 0u);
  EXPECT_TRUE(fs::exists(archive / "broken.request.json"));
  // A request whose report exists is left untouched.
  EXPECT_TRUE(fs::exists(files / "pelmora/bridge/to_ea/done.request.json"));
  EXPECT_EQ(report_of("done"), (Json{{"status", "FILLED"}}));
  // The legacy stand-in never answered the request folder itself.
  EXPECT_EQ(advisor.answered().size(), 2u);
}

TEST_F(LegacyBridgeTest, WatcherCloseCarriesTheTicketAndAMissingAdvisorTimesOut) {
  auto& advisor = start_legacy_advisor();
  // The folders come from the settings made in SetUp. The same watcher is used again below, after
  // the advisor has stopped answering.
  BridgeWatcher watcher = BridgeWatcher::from_settings(std::cout);
  MT5Client(15.0, files).buy();
  const long long ticket = advisor.positions().at(0).ticket;
  Json close{{"signal_id", "c1"}, {"action", "CLOSE"}, {"side", "BUY"}, {"volume_lots", 0.01}};
  Json payload = build_ea_bridge_request_payload("c1", "i-2", "XAUUSD", close);
  // The ticket is added at the top level of the payload, beside the nested signal, and the watcher
  // has to carry it from there into the close command.
  payload["ticket"] = ticket;
  write_request("c1", payload);
  EXPECT_EQ(watcher.scan(), 1);
  EXPECT_EQ(report_of("c1")["reason"], "CLOSED");
  EXPECT_EQ(advisor.legacy_commands().back()["ticket"], ticket);
  EXPECT_TRUE(advisor.positions().empty());

  // Nobody answers the command file now.
  set_bridge_wait_hook(nullptr);
  std::ostringstream out;
  // A failed ping only prints a warning; the tool still does its pass and returns 0.
  EXPECT_EQ(bridge_watcher_tool_run({"bridge_watcher.tool", "--once"}, out, out, nullptr), 0);
  EXPECT_NE(out.str().find("[BridgeWatcher] [WARN]\xEF\xB8\x8F  EA not responding: MT5 EA not responding\n"
                           "[BridgeWatcher] (If EA is loaded, this is normal on first run)\n"),
            std::string::npos)
      << out.str();
  write_request("o1", Json{{"signal", {{"action", "OPEN"}, {"side", "BUY"}}}});
  double before = clock.clock().monotonic();
  EXPECT_EQ(watcher.scan(), 1);
  // The watcher waits its whole order timeout before giving up, and the request is then reported
  // as rejected rather than left without a report.
  EXPECT_GE(clock.clock().monotonic() - before, kWatcherOrderTimeoutS);
  EXPECT_EQ(report_of("o1")["status"], "REJECTED");
  EXPECT_EQ(report_of("o1")["reason"], "MT5 EA timeout");
}

TEST_F(LegacyBridgeTest, WatcherLoopStopsWhenAsked) {
  start_legacy_advisor();
  write_request("h1", Json{{"signal_id", "h1"}});
  std::ostringstream out;
  int checks = 0;
  EXPECT_EQ(bridge_watcher_tool_run({"bridge_watcher.tool", "--poll-seconds", "0.5"}, out, out,
                                    [&] { return ++checks > 3; }),
            0);
  EXPECT_NE(out.str().find("[BridgeWatcher] Watching... (Ctrl+C to stop)\n[BridgeWatcher] 1 processed\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("\n\n[BridgeWatcher] Stopped.\n"), std::string::npos);
}

TEST_F(LegacyBridgeTest, HistoryExportTriggerFilesItsCommandForTheAdvisor) {
  std::ostringstream out;
  fs::path file = trigger_ea_data_export(60, out);
  EXPECT_EQ(file.parent_path(), files / "pelmora/bridge/to_ea");
  // The name is built from the epoch second, which the manual clock holds still between the call
  // and this check.
  EXPECT_EQ(file.filename().string(), "cmd_export_" + std::to_string(base::now_epoch_s()) + ".json");
  Json cmd = testing::read_json_file(file);
  EXPECT_EQ(cmd["action"], "EXPORT_HISTORY");
  EXPECT_EQ(cmd["days"], 60);
  // The file name carries the time as epoch seconds, while the command inside carries it as local
  // ISO text.
  EXPECT_EQ(cmd["timestamp"], base::fmt_local_iso(base::now()));
  EXPECT_EQ(out.str(), "指令已下发: " + file.string() + "\n");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
