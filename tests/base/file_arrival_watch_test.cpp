#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/file_arrival_watch.hpp"
#include "base/file_io.hpp"
#include "support/notification_limit.hpp"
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

// Three watches of one folder (one under another name of it) and one of
// another folder: a file wakes each watch of its folder once, whichever
// reads the notification, and no watch of the other folder. A watch made
// after a file landed is not woken by it.
TEST(FileArrivalWatch, AFileWakesEveryWatchOfItsFolderAndNoOther) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directory_symlink(dir / "a", dir / "a_link");
  const std::vector<std::string> watched{"a", "a", "a_link", "b"};
  std::vector<std::unique_ptr<base::FileArrivalWatch>> watches;
  for (const auto& name : watched) {
    watches.push_back(std::make_unique<base::FileArrivalWatch>(dir / name));
    ASSERT_TRUE(watches.back()->active());
  }
  struct Case {
    const char* lands_in;
    std::vector<bool> woken;  // per watch, in the order above
  } cases[] = {
      {"a", {true, true, true, false}},
      {"b", {false, false, false, true}},
      {"a_link", {true, true, true, false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lands_in);
    ASSERT_TRUE(base::atomic_write_text(dir / c.lands_in / ("r" + std::to_string(++n) + ".json"), "{}"));
    // The last watch looks first, so the folder's notification is often
    // read by a watch of another folder.
    for (std::size_t k = watches.size(); k-- > 0;) {
      SCOPED_TRACE(k);
      EXPECT_EQ(watches[k]->wait(0.0), c.woken[k]);
    }
  }

  ASSERT_TRUE(base::atomic_write_text(dir / "a/late.json", "{}"));
  base::FileArrivalWatch late(dir / "a");
  EXPECT_FALSE(late.wait(0.0));
  EXPECT_TRUE(watches[0]->wait(0.0));
}

// A folder stays watched while any of its watches lasts, and is watched
// afresh by a watch made after its last one went.
TEST(FileArrivalWatch, AFolderIsWatchedWhileAnyOfItsWatchesLasts) {
  TempDir dir;
  auto first = std::make_unique<base::FileArrivalWatch>(dir.path());
  {
    base::FileArrivalWatch second(dir.path());
    first.reset();
    ASSERT_TRUE(base::atomic_write_text(dir / "a.json", "{}"));
    EXPECT_TRUE(second.wait(0.0));
  }
  base::FileArrivalWatch third(dir.path());
  ASSERT_TRUE(third.active());
  EXPECT_FALSE(third.wait(0.0));
  ASSERT_TRUE(base::atomic_write_text(dir / "b.json", "{}"));
  EXPECT_TRUE(third.wait(0.0));
}

// A removed folder wakes its watch once (the caller looks and finds it
// gone); from then on the watch only sleeps, as one that never started.
TEST(FileArrivalWatch, ARemovedFolderWakesItsWatchOnceThenItSleeps) {
  TempDir dir;
  fs::create_directories(dir / "bridge");
  base::FileArrivalWatch watch(dir / "bridge");
  ASSERT_TRUE(watch.active());
  fs::remove_all(dir / "bridge");
  EXPECT_TRUE(watch.wait(0.0));
  EXPECT_FALSE(watch.active());

  ClockGuard clk;
  EXPECT_FALSE(watch.wait(0.2));
  EXPECT_DOUBLE_EQ(clk.clock().slept_total(), 0.2);
}

// Waits in many threads while another process holds all but 16 of the
// user's notification instances: every watch is in place, this process
// holds one instance for all of them, and each file wakes the waits of its
// own folder, including those whose notification another wait read first.
TEST(FileArrivalWatch, ManyWaitsShareOneInstanceUnderANearlyFullLimit) {
  constexpr int kFolders = 8;
  constexpr int kWatchesPerFolder = 8;
  pelmora::testing::NotificationLimitHold hold(16);
  RecordProperty("held_instances", hold.held());
  TempDir dir;
  std::vector<fs::path> folders;
  std::vector<std::unique_ptr<base::FileArrivalWatch>> watches;
  for (int f = 0; f < kFolders; ++f) {
    folders.push_back(dir / ("bridge_" + std::to_string(f)));
    fs::create_directories(folders.back());
    for (int k = 0; k < kWatchesPerFolder; ++k) {
      watches.push_back(std::make_unique<base::FileArrivalWatch>(folders.back()));
      ASSERT_TRUE(watches.back()->active());
    }
  }
  EXPECT_EQ(pelmora::testing::notification_instances_in(), 1);

  std::vector<char> woken(watches.size(), 0);
  std::latch waiting(static_cast<std::ptrdiff_t>(watches.size()));
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    waiters.emplace_back([&, i] {
      waiting.count_down();
      woken[i] = watches[i]->wait(60.0);
    });
  }
  waiting.wait();
  for (const auto& folder : folders) ASSERT_TRUE(base::atomic_write_text(folder / "a.report.json", "{}"));
  for (auto& t : waiters) t.join();
  for (std::size_t i = 0; i < watches.size(); ++i) EXPECT_TRUE(woken[i]) << "watch " << i;
  EXPECT_EQ(pelmora::testing::notification_instances_in(), 1);
}

}  // namespace PELMORA_UNITY_ID
