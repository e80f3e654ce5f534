/*
 * Checks how the process-wide thread registry starts, finds and stops named threads. Both tests
 * share that one registry, so the first waits for its threads and clears its slot before it
 * returns.
 */
#include "base/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

namespace pelmora::base {
namespace PELMORA_UNITY_ID {

TEST(NamedThread, SingletonSlotFindsTheLiveThreadByNameAfterTheSlotWasCleared) {
  auto& reg = ThreadRegistry::instance();
  std::atomic<int> starts{0};
  StopEvent release;
  // The body refers to this test's locals, so its thread must have finished before they go out of
  // scope.
  auto body = [&](StopEvent& stop) {
    ++starts;
    while (!stop.is_set() && !release.wait_for(0.01)) {
    }
  };
  EXPECT_TRUE(reg.ensure_singleton("_TEST_SLOT", "test-singleton", body));
  EXPECT_FALSE(reg.ensure_singleton("_TEST_SLOT", "test-singleton", body));
  // Clearing the slot does not end the thread: the next call finds it by name, returns false and
  // fills the slot again.
  reg.clear_slot("_TEST_SLOT");
  EXPECT_FALSE(reg.ensure_singleton("_TEST_SLOT", "test-singleton", body));
  ASSERT_NE(reg.slot("_TEST_SLOT"), nullptr);
  EXPECT_EQ(reg.slot("_TEST_SLOT"), reg.find_alive("test-singleton"));
  release.set();
  ASSERT_TRUE(reg.slot("_TEST_SLOT")->wait_finished(5.0));
  EXPECT_EQ(reg.find_alive("test-singleton"), nullptr);
  EXPECT_TRUE(reg.ensure_singleton("_TEST_SLOT", "test-singleton", [](StopEvent&) {}));
  EXPECT_EQ(starts.load(), 1);
  reg.slot("_TEST_SLOT")->wait_finished(5.0);
  reg.clear_slot("_TEST_SLOT");
}

TEST(NamedThread, SystemNameIsCutAt15BytesAndStopAllSetsEveryStopEvent) {
  auto& reg = ThreadRegistry::instance();
  std::string seen;
  StopEvent named;
  auto t = reg.start("gui-strategy-marketplace-prewarm", [&](StopEvent& stop) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
    named.set();
    stop.wait_for(30.0);
  });
  ASSERT_TRUE(named.wait_for(5.0));
  // Linux allows 16 bytes for a thread name including the closing NUL, which leaves 15; name()
  // still gives the full name.
  EXPECT_EQ(seen, "gui-strategy-ma");
  EXPECT_EQ(t->name(), "gui-strategy-marketplace-prewarm");
  EXPECT_TRUE(t->alive());
  EXPECT_TRUE(reg.stop_all(5.0));
  EXPECT_FALSE(t->alive());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::base
