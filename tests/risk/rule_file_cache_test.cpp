#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/file_io.hpp"
#include "risk/rule_engine.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Rule files whose modification time lies an hour back: read once, then
// taken from the cache while they stay the same file.
class RuleFileCache : public ::testing::Test {
 protected:
  pelmora::testing::TempDir dir;
  pelmora::testing::ClockGuard clk;
  fs::path file = dir.path() / "risk_governor_rules.json";
  fs::file_time_type an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  void write_settled(const std::string& text) {
    pelmora::testing::write_file(file, text);
    fs::last_write_time(file, an_hour_ago);
  }
};

TEST_F(RuleFileCache, ASettledFileIsReadOnceWhileItIsTheSameFile) {
  write_settled(R"({"max_positions": 2})");
  EXPECT_EQ(read_rule_file(file)["max_positions"], 2);
  // Same inode, size and time: not read again, so the first parse stands.
  write_settled(R"({"max_positions": 7})");
  EXPECT_EQ(read_rule_file(file)["max_positions"], 2);
  // A new size is a new file.
  write_settled(R"({"max_positions": 12})");
  EXPECT_EQ(read_rule_file(file)["max_positions"], 12);
}

TEST_F(RuleFileCache, ARewriteThroughTheAtomicWriterIsSeenAtOnce) {
  write_settled(R"({"max_positions": 2})");
  EXPECT_EQ(read_rule_file(file)["max_positions"], 2);
  ASSERT_TRUE(base::atomic_write_text(file, R"({"max_positions": 3})"));
  fs::last_write_time(file, an_hour_ago);  // same size and time: only the inode differs
  EXPECT_EQ(read_rule_file(file)["max_positions"], 3);
  // A file written just now is read every time (a rewrite in place within
  // one tick of the file system's clock would look alike).
  pelmora::testing::write_file(file, R"({"max_positions": 4})");
  EXPECT_EQ(read_rule_file(file)["max_positions"], 4);
  pelmora::testing::write_file(file, R"({"max_positions": 5})");
  EXPECT_EQ(read_rule_file(file)["max_positions"], 5);
}

// A file whose time lies ahead of the clock (copied with its times from a
// machine ahead, or the clock stepped back) is as settled as an old one: a
// write now would give it another time.
TEST_F(RuleFileCache, AFileAheadOfTheClockIsReadOnce) {
  pelmora::testing::write_file(file, R"({"max_positions": 2})");
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));
  const std::uint64_t before = base::file_read_count();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read_rule_file(file)["max_positions"], 2);
  EXPECT_EQ(base::file_read_count() - before, 1u);
}

TEST_F(RuleFileCache, FailuresAreNeverCached) {
  write_settled(R"({"max_positions": 2})");
  EXPECT_EQ(read_rule_file(file)["max_positions"], 2);
  ASSERT_TRUE(base::atomic_write_text(file, "[1, 2]"));
  fs::last_write_time(file, an_hour_ago);
  EXPECT_THROW(read_rule_file(file), RuleFileError);
  EXPECT_THROW(read_rule_file(file), RuleFileError);
  fs::remove(file);
  EXPECT_THROW(read_rule_file(file), RuleFileError);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
