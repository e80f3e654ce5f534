#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/clock.hpp"
#include "base/file_arrival_watch.hpp"
#include "base/file_io.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using pelmora::testing::ClockGuard;
using pelmora::testing::TempDir;
namespace fs = std::filesystem;

// On the real clock: a wait of 0 s only looks at what is already pending.
TEST(FileArrivalWatch, WokenByARenameOrACloseAfterWritingNotByACreation) {
  TempDir dir;
  base::FileArrivalWatch watch(dir.path());
  ASSERT_TRUE(watch.active());
  EXPECT_FALSE(watch.wait(0.0));

  // Renamed into place by the atomic writer: pending before the wait, so the
  // wait ends at once.
  ASSERT_TRUE(base::atomic_write_text(dir.path() / "a.report.json", "{}"));
  EXPECT_TRUE(watch.wait(0.0));
  EXPECT_FALSE(watch.wait(0.0));  // taken

  // Created and still being written: no wake until it is closed.
  const int fd = ::open((dir.path() / "b.report.json").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{\"sta", 5), 5);
  EXPECT_FALSE(watch.wait(0.0));
  ::close(fd);
  EXPECT_TRUE(watch.wait(0.0));
}

TEST(FileArrivalWatch, AMissingFolderLeavesThePlainSleep) {
  ClockGuard clk;
  TempDir dir;
  base::FileArrivalWatch watch(dir.path() / "nowhere");
  EXPECT_FALSE(watch.active());
  EXPECT_FALSE(watch.wait(0.2));
  EXPECT_DOUBLE_EQ(clk.clock().slept_total(), 0.2);
}

TEST(FileArrivalWatch, ATestClockSleepsTheWholeWait) {
  ClockGuard clk;
  TempDir dir;
  base::FileArrivalWatch watch(dir.path());
  ASSERT_TRUE(base::atomic_write_text(dir.path() / "a.json", "{}"));
  // The manual clock cannot wait on a descriptor: code under test sees the
  // plain pause it always saw.
  EXPECT_FALSE(watch.wait(0.2));
  EXPECT_DOUBLE_EQ(clk.clock().slept_total(), 0.2);
}

}  // namespace PELMORA_UNITY_ID
