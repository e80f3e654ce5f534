// The dashboard's pool for blocking routes at stop: a job still running sees
// its thread's stop (a wait on the advisor inside it gives up) while the
// queued ones are dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/interrupt.hpp"
#include "dashboard/server/worker_pool.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

TEST(WorkerPool, ARunningJobSeesTheStopAndQueuedJobsAreDropped) {
  WorkerPool pool(1, 4, "pool-stop-test");
  std::promise<void> started;
  std::promise<bool> saw_stop;
  std::atomic<int> queued_ran{0};
  ASSERT_TRUE(pool.try_submit([&] {
    started.set_value();
    // Bounded so that a pool that never says stop fails the test instead of hanging it.
    for (int i = 0; i < 3000 && !base::this_thread_stop_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    saw_stop.set_value(base::this_thread_stop_requested());
  }));
  ASSERT_TRUE(pool.try_submit([&] { ++queued_ran; }));
  started.get_future().wait();
  EXPECT_FALSE(base::this_thread_stop_requested()) << "the test's own thread is no worker";
  pool.stop();
  EXPECT_TRUE(saw_stop.get_future().get());
  EXPECT_FALSE(pool.try_submit([] {}));
  EXPECT_EQ(queued_ran.load(), 0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
