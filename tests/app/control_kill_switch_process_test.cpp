// The control server's kill switch and position routes end to end: the
// built executable's `control_api.tool`, its pipeline cycle and the advisor
// stand-in, each a process of its own on one temporary folder.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/json.hpp"
#include "key_level_process.hpp"
#include "support/control_process.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

constexpr const char* kToken = "kill-switch-token-0123";
const std::string kAuth = std::string("X-Api-Key: ") + kToken + "\r\n";

class ControlKillSwitch : public KeyLevelProcess {
 protected:
  Json advisor_positions() const {
    auto status = base::read_json(bridge() / "terminal_status.json");
    if (!status) return Json::array();
    const Json* list = base::json_find(*status, "positions");
    return list && list->is_array() ? *list : Json::array();
  }
  Json call(const std::string& method, const std::string& path, const std::string& body = "") {
    const auto r = control.call(method, path, kAuth, body);
    last_status = r.status;
    return base::parse_json(r.body).value_or(Json(nullptr));
  }
  testing::ControlProcess control;
  int last_status = 0;
};

TEST_F(ControlKillSwitch, StopBlocksTheNextOpenAndAHeldPositionIsListedAndClosedByTicket) {
  start_advisor({});
  base::EnvMap server_env = env;
  server_env["CONTROL_API_TOKEN"] = kToken;
  ASSERT_TRUE(control.start(server_env, root()));

  const Json stopped = call("POST", "/runtime/stop");
  ASSERT_EQ(last_status, 200);
  EXPECT_EQ(stopped["tenant_id"], "default");
  EXPECT_EQ(stopped["runtime"]["kill_switch"], true);
  EXPECT_EQ(testing::read_json_file(app() / "ops/runtime_state.json")["kill_switch"], true);
  // The system state's record of the switch follows the answer.
  EXPECT_TRUE(testing::wait_until([&] {
    const auto system = base::read_json(app() / "logs/system_state.json");
    return system && base::json_at(base::json_at(base::json_at(*system, "sections"), "runtime"), "kill_switch") == true;
  }));

  // A daemon cycle that would buy opens nothing now.
  base::SpawnOptions o;
  o.env = &env;
  o.cwd = root();
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 90;
  const auto cycle =
      base::run({PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", "unused.json", "--output-path",
                 "data/outbox/signal.json", "--source", "ea_feed", "--runtime-intent", "live_trade", "--execution-mode",
                 "ea_bridge", "--execution-report-path", "data/inbox/execution_report.json", "--once"},
                o);
  EXPECT_EQ(cycle.returncode, 0) << cycle.err;
  // The verification gate reads the switch as an open circuit and holds.
  const Json envelope = testing::read_json_file(app() / "data/outbox/signal.json");
  EXPECT_NE(envelope.dump().find("CIRCUIT_OPEN"), std::string::npos) << envelope.dump(1);
  EXPECT_NE(base::json_at(base::json_at(envelope, "execution_report"), "status"), "FILLED");
  const Json sim = base::read_json(bridge() / "advisor_sim_state.json").value_or(Json::object());
  EXPECT_TRUE(base::json_at(sim, "answered").empty()) << sim.dump();
  EXPECT_TRUE(advisor_positions().empty());

  // A position the advisor holds (opened by hand) is listed and closed by its ticket.
  testing::write_file(bridge() / "to_ea" / "manual.request.json",
                      Json{{"signal_id", "manual"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.01}}.dump());
  ASSERT_TRUE(testing::wait_until([&] { return advisor_positions().size() == 1; }));
  const Json listed = call("GET", "/positions");
  ASSERT_EQ(listed["count"], 1) << listed.dump();
  const long long ticket = listed["positions"][0]["ticket"].get<long long>();
  EXPECT_NE(listed["updated"], "file not found");

  const Json refused = call("POST", "/positions/close", R"({"symbol": "XAUUSD"})");
  EXPECT_EQ(last_status, 400);
  EXPECT_EQ(refused, (Json{{"ok", false}, {"reason", "TICKET_REQUIRED"}}));
  call("POST", "/positions/close", R"({"ticket": -4})");
  EXPECT_EQ(last_status, 400);
  EXPECT_EQ(advisor_positions().size(), 1u);

  const Json sent = call("POST", "/positions/close", Json{{"ticket", ticket}}.dump());
  ASSERT_EQ(last_status, 200) << sent.dump();
  EXPECT_EQ(sent["message"], "Close request sent");
  EXPECT_EQ(sent["request"]["ticket"], ticket);
  EXPECT_EQ(sent["request"]["symbol"], "XAUUSD");
  EXPECT_TRUE(testing::wait_until([&] { return advisor_positions().empty(); }));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
