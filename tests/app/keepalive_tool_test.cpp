// The keep-alive tools through the built executable: this system has no
// terminal application and no desktop events, so the wake tool refuses.

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/subprocess.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

TEST(KeepAliveTools, WakeOnceEndsWithoutATerminal) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "home");
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"PMR_SUBPROCESS", "1"}};
  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 60;
  auto r = base::run({PELMORA_ENGINE_PATH, "mt5_wake.tool", "--once"}, o);
  EXPECT_EQ(r.returncode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[FAIL]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Wake signal sent"), std::string::npos) << r.out;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
