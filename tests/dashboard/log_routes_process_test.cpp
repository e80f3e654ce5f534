// The built executable over loopback: the log panes render the decision log
// the test wrote, refuse unknown types and a non-integer `lines`, the mailbox
// answers uncached with the blackboard's messages, and the decision hall's
// page is served.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

using testing::EngineProcess;
using testing::http_call;

// Looks for part of a line, since the panes put a time stamp in front and may add details behind.
// The entries must be strings; get throws on another type.
bool has_line(const Json& lines, const std::string& needle) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const Json& l) { return l.get<std::string>().find(needle) != std::string::npos; });
}

TEST(LogRoutesProcess, PanesMailboxAndHall) {
  EngineProcess e;
  e.start();
  // Nothing is requested before the engine reports ready; if it never does, its stderr log becomes
  // the failure message.
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  // The guard names an active side but no ticket, so the pane must use the wording without a
  // ticket number that is checked below.
  const Json envelope = {
      {"timestamp", "2026-12-15T07:00:00Z"},
      {"signal", {{"action", "OPEN"}, {"side", "BUY"}, {"strategy_id", "trend_a"}, {"trace", {{"confidence", 0.42}}}}},
      {"execution_report",
       {{"status", "REJECTED"}, {"reason", "LOW_CONFIDENCE"}, {"open_guard", {{"allow_open", false}, {"active_side", "SELL"}}}}}};
  // Written while the engine is already running, so the routes have to pick the files up without a
  // restart.
  testing::write_file(e.app() / "logs" / "runtime.log", envelope.dump() + "\n");
  // The engine is a process of its own, out of reach of a clock set in the test, so the messages
  // are dated from the real time. The second is one second newer and must come first in the
  // mailbox.
  const long long now = base::now_epoch_s();
  Json board;
  board["Micro_Sniper"]["_logs"].push_back(Json{{"ts", now - 10}, {"text", "Signal: LONG(BUY) 2400.10"}});
  board["Risk_Commissar"]["_logs"].push_back(Json{{"ts", now - 9}, {"text", "Execution rejected: x"}});
  testing::write_file(e.app() / "blackboard_state.json", board.dump());

  const auto unknown = http_call(e.port(), "GET", "/api/logs/trades");
  // A body that is not JSON turns into null and fails the comparison instead of throwing.
  EXPECT_EQ(base::parse_json(unknown.body).value_or(Json()), (Json{{"success", false}, {"error", "Unknown log type"}}));
  EXPECT_EQ(http_call(e.port(), "GET", "/api/logs/system?lines=abc").status, 422);

  const Json system = base::parse_json(http_call(e.port(), "GET", "/api/logs/system?lines=100").body).value_or(Json());
  ASSERT_EQ(system["success"], true) << system.dump();
  EXPECT_NE(system["source"].get<std::string>().find("snapshot:pipeline_status"), std::string::npos);
  EXPECT_TRUE(has_line(system["lines"], "[WARN] [PipelineGuard] 执行闸门拦截：当前已有做空持仓在场，本轮信号不允许继续开仓。"))
      << system.dump();
  const Json daemon = base::parse_json(http_call(e.port(), "GET", "/api/logs/daemon?lines=-3").body).value_or(Json());
  EXPECT_EQ(daemon["success"], true);
  // A negative limit is an integer and therefore accepted, unlike "abc"; it leaves at most one
  // line.
  EXPECT_LE(daemon["lines"].size(), 1u);

  const auto mailbox = http_call(e.port(), "GET", "/api/mailbox");
  ASSERT_EQ(mailbox.status, 200);
  EXPECT_EQ(mailbox.headers.at("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(mailbox.headers.at("pragma"), "no-cache");
  EXPECT_EQ(mailbox.headers.at("expires"), "0");
  const Json feed = base::parse_json(mailbox.body).value_or(Json());
  ASSERT_EQ(feed["success"], true);
  // Ends the test before the indexing below, because operator[] on a const array does not check
  // its bounds.
  ASSERT_GE(feed["logs"].size(), 2u) << feed.dump();
  EXPECT_LE(feed["logs"].size(), 50u);
  EXPECT_EQ(feed["logs"][0]["content"], "Execution rejected: x");  // newest first
  EXPECT_EQ(feed["logs"][1]["content"], "Signal: LONG(BUY) 2400.10");

  const auto hall = http_call(e.port(), "GET", "/dashboard/hall");
  EXPECT_EQ(hall.status, 200);
  EXPECT_NE(hall.body.find("/assets/hall.js"), std::string::npos);
  // The start page must link to the hall.
  EXPECT_NE(http_call(e.port(), "GET", "/").body.find("href=\"/dashboard/hall\""), std::string::npos);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
