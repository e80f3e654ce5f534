// The built executable over loopback: the chart's bars route answers the
// last 120 M5 bars the advisor stand-in publishes, oldest first, and an empty
// list while no advisor publishes.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "core/app_paths.hpp"
#include "support/build_paths.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::http_call;

Json bars_reply(const EngineProcess& e) {
  const auto reply = http_call(e.port(), "GET", "/api/chart/bars");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return base::parse_json(reply.body).value_or(Json());
}

TEST(ChartBarsProcess, TheLastHundredTwentyPublishedBarsOldestFirst) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  EXPECT_EQ(bars_reply(e), (Json{{"timeframe", "M5"}, {"bars", Json::array()}}));

  // One cycle of the stand-in publishes its status files with 300 bars.
  const fs::path files = e.root() / "bridge" / "Files";
  base::SpawnOptions so;
  so.out = base::Stdio::null();
  so.err = base::Stdio::null();
  base::Child sim = base::popen({ADVISOR_SIM_PATH, "--files", files.string(), "--once", "--bars-file",
                                 (core::code_root() / "tools/advisor-sim/bars/xauusd_m5_uptrend.csv").string()},
                                so);
  ASSERT_EQ(sim.wait(), 0);

  const Json reply = bars_reply(e);
  EXPECT_EQ(reply["timeframe"], "M5");
  const Json& bars = reply["bars"];
  ASSERT_EQ(bars.size(), 120u) << reply.dump();
  for (std::size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& b = bars[i];
    EXPECT_LE(b["low"].get<double>(), std::min(b["open"].get<double>(), b["close"].get<double>()));
    EXPECT_GE(b["high"].get<double>(), std::max(b["open"].get<double>(), b["close"].get<double>()));
    if (i > 0) EXPECT_EQ(b["time"].get<double>() - bars[i - 1]["time"].get<double>(), 300.0);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
