// The kill switch answers after one synced write, the switch's own: the
// system state's record of it is written after the answer, off the thread
// that answers, and is there once the handler's records are written.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/thread_syncs.hpp"
#include "base/json.hpp"
#include "control/auth/accounts.hpp"
#include "control/control_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

dashboard::HttpRequest stop_request(const std::string& token) {
  dashboard::HttpRequest r;
  r.method = "POST";
  r.target = r.path = "/runtime/stop";
  r.headers["host"] = "127.0.0.1:8787";
  r.headers["x-api-key"] = token;
  return r;
}

TEST(ControlKillSwitchRecord, TheAnswerWaitsOnOneSyncedWriteAndTheSystemStateFollows) {
  testing::AppDirFixture fx;
  auto accounts = std::shared_ptr<auth::AccountStore>(
      auth::make_sqlite_account_store(fx.app_dir() / "data" / "auth" / "accounts.db"));
  ControlSettings settings;
  settings.token = "kill-switch-record-token-0123";
  ControlHandler handler(settings, fx.app_dir(), accounts);
  for (int stop = 0; stop < 3; ++stop) {
    SCOPED_TRACE(stop);
    const std::uint64_t synced = base::thread_file_sync_count();
    const dashboard::HttpResponse r = handler.handle(stop_request(settings.token));
    const std::uint64_t synced_by_answer = base::thread_file_sync_count() - synced;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(synced_by_answer, 1u);
    EXPECT_EQ(Json::parse(r.body)["runtime"]["kill_switch"], true);
    EXPECT_EQ((*base::read_json(fx.app_dir() / "ops/runtime_state.json"))["kill_switch"], true);
    handler.wait_for_records();
    const Json system = testing::read_json_file(fx.app_dir() / "logs/system_state.json");
    EXPECT_EQ(system["sections"]["runtime"]["kill_switch"], true) << system.dump();
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
