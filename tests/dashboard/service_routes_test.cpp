// The built executable's small routes: ping, the price probe's UTC stamp,
// the language switch and translation, and the restart that hands over to
// a new process (or fails whole when its script cannot be written).
#include <gtest/gtest.h>

#include <csignal>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

using testing::EngineProcess;
using testing::http_call;

Json call_json(const EngineProcess& e, const std::string& method, const std::string& target) {
  const auto a = http_call(e.port(), method, target);
  EXPECT_EQ(a.status, 200) << target << ": " << a.body;
  return a.status == 200 ? Json::parse(a.body) : Json();
}

TEST(ServiceRoutesProcess, PingProbeAndLanguages) {
  EngineProcess e;
  e.env()["TZ"] = "Asia/Shanghai";
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const Json ping = call_json(e, "GET", "/api/ping");
  EXPECT_EQ(ping["ok"], true);
  EXPECT_FALSE(ping["appVersion"].get<std::string>().empty());

  const Json probe = call_json(e, "GET", "/api/price_probe");
  EXPECT_EQ(probe["ok"], false);  // no bridge in this folder
  EXPECT_EQ(probe["detail"], "MT5_NONE");
  const auto stamp = base::parse_iso(probe["timestamp"].get<std::string>());
  ASSERT_TRUE(stamp) << probe.dump();
  EXPECT_EQ(probe["timestamp"].get<std::string>().back(), 'Z');
  EXPECT_LT(std::abs(base::to_epoch(*stamp) - base::now_epoch()), 120.0) << probe.dump();  // UTC, not +8 h

  struct Case {
    std::string method, target;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/i18n/switch?lang=fr", Json{{"ok", false}, {"language", "zh-CN"}}},
      // A supported language whose locale does not ship is not switched to.
      {"POST", "/api/i18n/switch?lang=ja", Json{{"ok", false}, {"language", "zh-CN"}}},
      {"GET", "/api/i18n/translate?key=nav.main", Json{{"key", "nav.main"}, {"lang", "zh-CN"}, {"text", "主页"}}},
      {"POST", "/api/i18n/switch?lang=en", Json{{"ok", true}, {"language", "en"}}},
      {"GET", "/api/i18n/translate?key=nav.main", Json{{"key", "nav.main"}, {"lang", "en"}, {"text", "Home"}}},
      {"GET", "/api/i18n/translate?key=no.such.key", Json{{"key", "no.such.key"}, {"lang", "en"}, {"text", "no.such.key"}}},
      {"GET", "/api/i18n/translate?key=nav.main&lang=../x", Json{{"key", "nav.main"}, {"lang", "../x"}, {"text", "主页"}}},
      {"GET", "/api/i18n/translate?key=", Json{{"key", ""}, {"lang", "en"}, {"text", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call_json(e, c.method, c.target), c.expected) << c.target;
  const Json languages = call_json(e, "GET", "/api/i18n/languages");
  EXPECT_EQ(languages["current"], "en");
  // Only the locales that ship, in the table's order, each in its own form.
  EXPECT_EQ(languages["languages"].dump(),
            R"({"zh-CN":{"name":"简体中文","name_en":"Simplified Chinese","dir":"ltr"},)"
            R"("en":{"name":"English","name_en":"English","dir":"ltr"}})");
  EXPECT_EQ(e.stop(30.0), 0);
}

TEST(ServiceRoutesProcess, RestartHandsOverToANewProcess) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const long long old_pid = e.pid();

  // A script path that cannot be written: the request fails, nothing starts.
  std::filesystem::create_directories(e.app() / "logs" / "_restart.sh");
  EXPECT_EQ(http_call(e.port(), "POST", "/api/system/restart").status, 500);
  base::sleep_for(3.5);
  ASSERT_TRUE(e.running());
  std::filesystem::remove(e.app() / "logs" / "_restart.sh");

  const auto answer = http_call(e.port(), "POST", "/api/system/restart");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["message"], "引擎将在3-5秒后重启，请刷新页面");
  EXPECT_EQ(e.wait(30.0), 0);
  long long new_pid = 0;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto info = http_call(e.port(), "GET", "/api/runtime/build-info");
        if (info.status != 200) return false;
        new_pid = Json::parse(info.body)["backend"]["pid"].get<long long>();
        return new_pid != old_pid && http_call(e.port(), "GET", "/api/ping").status == 200;
      },
      30.0, 200));
  ::kill(static_cast<pid_t>(new_pid), SIGTERM);
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(static_cast<pid_t>(new_pid), 0) != 0; }, 15.0, 100));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
