// The full health report's cache on the threads that answer: a request the
// transport kept on an answering thread (the kept report was fresh when it
// was routed) takes the kept report even when it turned stale a moment
// later, and never builds or waits for a build there; a worker builds anew.
#include <gtest/gtest.h>

#include "control/auth/accounts.hpp"
#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "control/control_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

dashboard::HttpRequest full_health() {
  dashboard::HttpRequest r;
  r.method = "GET";
  r.target = r.path = "/health/full";
  r.headers["host"] = "127.0.0.1:8787";
  return r;
}

TEST(ControlHealthCache, AnAnsweringThreadTakesTheKeptReportAndNeverBuilds) {
  testing::AppDirFixture fx;
  testing::ClockGuard clock;
  auto accounts = std::shared_ptr<auth::AccountStore>(
      auth::make_sqlite_account_store(fx.app_dir() / "data" / "auth" / "accounts.db"));
  ControlHandler handler(ControlSettings{}, fx.app_dir(), accounts);

  const auto stamp = [](const dashboard::HttpResponse& r) { return Json::parse(r.body).value("timestamp", ""); };
  const dashboard::HttpResponse first = handler.handle(full_health());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_FALSE(handler.runs_on_worker(full_health())) << "a fresh report is answered where it arrives";

  clock.clock().advance(5.0);
  EXPECT_TRUE(handler.runs_on_worker(full_health())) << "a stale report is built on a worker";
  {
    // The race: routed while fresh, handled once stale, on a thread that answers.
    base::LockWaitBound answering(base::kAnsweringLockWaitSeconds);
    EXPECT_EQ(stamp(handler.handle(full_health())), stamp(first));
  }
  const dashboard::HttpResponse rebuilt = handler.handle(full_health());
  ASSERT_EQ(rebuilt.status, 200);
  EXPECT_NE(stamp(rebuilt), stamp(first)) << "a worker builds the next report";
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
