// The GARCH volatility tool through the built executable, its bars from the
// advisor stand-in's published files.

#include <gtest/gtest.h>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

TEST(GarchToolRun, RefreshFitsTheStandInsBarsInUtcPlusEightWhateverTheZone) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "app");
  fs::create_directories(tmp / "home");
  const fs::path files = tmp / "files";
  testing::write_file(tmp / "app/app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
  advisor_sim::Options opt;
  opt.bridge_dir = files / "pelmora/bridge";
  fs::create_directories(opt.bridge_dir);
  advisor_sim::AdvisorSim sim(opt);
  sim.step();

  for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    SCOPED_TRACE(tz);
    base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                     {"HOME", (tmp / "home").string()},
                     {"PELMORA_APP_DIR", (tmp / "app").string()},
                     {"PMR_SUBPROCESS", "1"},
                     {"TZ", tz}};
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    const std::string before = base::fmt_utc8(base::now());
    auto r = base::run({PELMORA_ENGINE_PATH, "garch_volatility.tool", "--refresh"}, o);
    const std::string after = base::fmt_utc8(base::now());
    ASSERT_EQ(r.returncode, 0) << r.err;
    auto result = base::parse_json(r.out);
    ASSERT_TRUE(result) << r.out;
    EXPECT_EQ((*result)["status"], "ok") << r.out << r.err;
    EXPECT_EQ((*result)["n_bars"], 199);
    EXPECT_EQ((*result)["from_cache"], false);
    const std::string at = (*result)["updated_at"].get<std::string>();
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    EXPECT_TRUE(fs::exists(tmp / "home/Pelmora/logs/garch_volatility_cache.json"));
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
