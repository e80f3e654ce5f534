#include "base/file_look.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_memo.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

// When a look at a file is the round's kept one and when `stat` is asked.
// Each case looks once, lets `between` happen, looks again (in the same
// round unless `next_round`), and counts the calls to `stat`.
TEST(FileLook, OneLookPerRoundRenewedByOwnWrites) {
  struct Case {
    const char* name;
    bool in_scope;
    bool next_round;                               // the second look in a new round
    std::function<void(const fs::path&)> between;  // what happens to the file
    int stats;                                     // calls to stat for both looks
    bool second_sees_now;                          // the second look shows the file as it is now
  };
  const auto other_writer = [](const fs::path& p) { write_file(p, R"({"a": 22})"); };  // in place, not through base
  const std::vector<Case> cases = {
      {"same round, unchanged: one stat", true, false, [](const fs::path&) {}, 1, true},
      {"same round, changed by another writer: the round's look", true, false, other_writer, 1, false},
      {"same round, removed by another writer: the round's look", true, false,
       [](const fs::path& p) { fs::remove(p); }, 1, false},
      {"new round: looks again", true, true, other_writer, 2, true},
      {"own replacement renews the look", true, false,
       [](const fs::path& p) { ASSERT_TRUE(base::atomic_write_text(p, R"({"a": 3})")); }, 2, true},
      {"own cycle view publication renews the look", true, false,
       [](const fs::path& p) {
         ASSERT_TRUE(base::replace_whole_file(p, R"({"a": 4})", base::Durability::cycle_view));
       },
       2, true},
      {"own rewrite in place renews the look", true, false,
       [](const fs::path& p) { ASSERT_TRUE(base::write_text(p, R"({"a": 33})")); }, 2, true},
      {"own move aside renews the look", true, false,
       [](const fs::path& p) { ASSERT_TRUE(base::move_aside_corrupt(p)); }, 2, true},
      {"explicit renewal", true, false,
       [&](const fs::path& p) {
         other_writer(p);
         base::renew_file_look(p);
       },
       2, true},
      {"outside a scope: every call looks", false, false, [](const fs::path&) {}, 2, true},
      {"outside a scope: a change is seen at once", false, false, other_writer, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "rules.json";
    ASSERT_TRUE(base::atomic_write_text(file, R"({"a": 1})"));
    const std::uint64_t stats_before = base::file_look_stat_count();
    std::optional<base::FileLookScope> round;
    if (c.in_scope) round.emplace();
    const base::FileProbe first = base::look_at_file(file);
    ASSERT_TRUE(first.identity);
    c.between(file);
    if (c.next_round) {
      round.reset();
      round.emplace();
    }
    base::FileProbe second;
    {
      const base::FileLookScope nested;  // a nested scope keeps the round
      second = base::look_at_file(file);
    }
    EXPECT_EQ(static_cast<int>(base::file_look_stat_count() - stats_before), c.stats);
    const base::FileProbe now = base::probe_file(file);
    if (c.second_sees_now) {
      EXPECT_EQ(second.identity, now.identity);
      EXPECT_EQ(second.missing, now.missing);
    } else {
      EXPECT_EQ(second.identity, first.identity);
      EXPECT_EQ(second.missing, first.missing);
    }
  }
}

// A folder found is kept for the round; a folder not found is looked at on
// every call, so one this process makes is seen at once.
TEST(FileLook, FolderFoundIsKeptForTheRoundAndMissingOneIsNot) {
  TempDir dir;
  const fs::path folder = dir / "to_ea";
  {
    const base::FileLookScope cycle;
    EXPECT_FALSE(base::look_at_folder(folder));
    fs::create_directories(folder);
    EXPECT_TRUE(base::look_at_folder(folder));
    const std::uint64_t stats = base::file_look_stat_count();
    fs::remove(folder);                          // by another process
    EXPECT_TRUE(base::look_at_folder(folder));   // the round's look
    EXPECT_EQ(base::file_look_stat_count(), stats);
    write_file(dir / "plain", "x");
    EXPECT_FALSE(base::look_at_folder(dir / "plain"));
  }
  const base::FileLookScope next_cycle;
  EXPECT_FALSE(base::look_at_folder(folder));
  EXPECT_FALSE(base::look_at_folder(dir / "plain"));
}

// The table keeps at most kFileLooksPerRound paths, the oldest dropped first.
TEST(FileLook, KeepsABoundedNumberOfLooksOldestDroppedFirst) {
  TempDir dir;
  const base::FileLookScope cycle;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i <= base::kFileLooksPerRound; ++i) files.push_back(dir / ("f" + std::to_string(i)));
  for (const auto& f : files) (void)base::look_at_file(f);
  std::uint64_t stats = base::file_look_stat_count();
  (void)base::look_at_file(files.back());
  EXPECT_EQ(base::file_look_stat_count(), stats);  // kept
  (void)base::look_at_file(files.front());
  EXPECT_EQ(base::file_look_stat_count(), stats + 1);  // dropped as the oldest
}

}  // namespace PELMORA_UNITY_ID
