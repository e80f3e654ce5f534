#include "base/settings_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

const fs::file_time_type kAnHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);

// Reads of settings files by the memo while `step` runs.
std::uint64_t reads_during(const std::function<void()>& step) {
  const std::uint64_t before = base::settings_file_read_count();
  step();
  return base::settings_file_read_count() - before;
}

int value_of(const fs::path& file) {
  const Json* map = base::read_settings_file(file)->object();
  return map ? map->value("v", -1) : -1;
}

// When a kept file is read again, and what the next read answers.
TEST(SettingsFile, AnUnchangedFileIsReadOnceAndAChangedOneAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> first;  // the file as it is read first
    std::function<void(const fs::path&)> then;   // what happens to it afterwards
    bool read_again;
    int want;
  };
  const auto settled = [](const fs::path& p) { fs::last_write_time(p, kAnHourAgo); };
  const auto ahead = [](const fs::path& p) {
    // Copied with its times from a machine whose clock is ahead.
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::hours(1));
  };
  const auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"settled, untouched", settled, nothing, false, 1},
      {"ahead of the clock, untouched", ahead, nothing, false, 1},
      {"settled, edited in place", settled, [](const fs::path& p) { write_file(p, R"({"v": 22})"); }, true, 22},
      {"settled, replaced with the same size and time (a new inode)", settled,
       [](const fs::path& p) {
         ASSERT_TRUE(base::atomic_write_text(p, R"({"v": 2})"));
         fs::last_write_time(p, kAnHourAgo);
       },
       true, 2},
      // Modified within the second it was read: a rewrite in place within one
      // tick of the file system's clock keeps size and time, so it is read
      // (and compared) until it has settled.
      {"just written, edited within the same tick", nothing,
       [](const fs::path& p) {
         const auto time = fs::last_write_time(p);
         write_file(p, R"({"v": 3})");
         fs::last_write_time(p, time);
       },
       true, 3},
      {"just written, untouched", nothing, nothing, true, 1},
      {"settled, removed", settled, [](const fs::path& p) { fs::remove(p); }, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "rules.json";
    write_file(file, R"({"v": 1})");
    c.first(file);
    EXPECT_EQ(value_of(file), 1);
    c.then(file);
    EXPECT_EQ(reads_during([&] { EXPECT_EQ(value_of(file), c.want); }), c.read_again ? 1u : 0u);
  }
}

TEST(SettingsFile, TheSameBytesAreParsedOnce) {
  TempDir dir;
  const fs::path file = dir / "rules.json";
  write_file(file, R"({"v": 1})");
  const auto first = base::read_settings_file(file);
  const std::uint64_t parses = base::settings_file_parse_count();
  // A file written just now is read on every call, and parsed only once.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(base::read_settings_file(file), first);
  EXPECT_EQ(base::settings_file_parse_count(), parses);
  // Settled, it is no longer even read; the answer is the same shared one.
  fs::last_write_time(file, kAnHourAgo);
  EXPECT_EQ(base::read_settings_file(file), first);
  EXPECT_EQ(reads_during([&] { EXPECT_EQ(base::read_settings_file(file), first); }), 0u);
}

TEST(SettingsFile, AnswersAsTheBoundedReaderDoes) {
  TempDir dir;
  const fs::path file = dir / "rules.json";
  struct Case {
    const char* name;
    std::string text;
    base::JsonFault fault;
  } cases[] = {
      {"a map with a byte-order mark", "\xEF\xBB\xBF{\"v\": 1}", base::JsonFault::none},
      {"cut", R"({"v": )", base::JsonFault::invalid},
      {"too deep", std::string(100, '[') + std::string(100, ']'), base::JsonFault::too_deep},
      {"too large", std::string(2000, ' ') + "{}", base::JsonFault::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.text);
    const base::JsonLimits limits{.max_bytes = 1000};
    const auto got = base::read_settings_file(file, limits);
    const base::BoundedJson want = base::read_bounded_json(file, limits);
    EXPECT_EQ(got->parsed.fault, c.fault);
    EXPECT_EQ(got->parsed.fault, want.fault);
    EXPECT_EQ(got->parsed.value, want.value);
    EXPECT_EQ(got->parsed.error, want.error);
  }
  fs::remove(file);
  EXPECT_EQ(base::read_settings_file(file)->parsed.fault, base::JsonFault::missing);
}

TEST(SettingsFile, WhatThisProcessWroteIsNotReadBack) {
  TempDir dir;
  const fs::path file = dir / "runtime_state.json";
  const std::string text = R"({"v": 5})";
  ASSERT_TRUE(base::atomic_write_text(file, text));
  base::keep_written_settings_file(file, {}, text);
  EXPECT_EQ(reads_during([&] { EXPECT_EQ(value_of(file), 5); }), 0u);
  // Replaced by another writer: read at once.
  ASSERT_TRUE(base::atomic_write_text(file, R"({"v": 6})"));
  EXPECT_EQ(reads_during([&] { EXPECT_EQ(value_of(file), 6); }), 1u);
}

TEST(SettingsFile, KeepsAFewDozenFilesWhateverTheReadersAskFor) {
  TempDir dir;
  for (int i = 0; i < 200; ++i) {
    const fs::path file = dir / ("f" + std::to_string(i) + ".json");
    write_file(file, "{}");
    base::read_settings_file(file);
    EXPECT_LE(base::settings_files_kept(), 48u);
  }
  EXPECT_EQ(base::settings_files_kept(), 48u);
}

// Readers on several threads while another process replaces the file: each
// answer is one whole version, and none is ever changed under its reader.
TEST(SettingsFile, ReadersOnManyThreadsSeeWholeVersions) {
  TempDir dir;
  const fs::path file = dir / "rules.json";
  const auto text_of = [](int v) { return R"({"v": )" + std::to_string(v) + R"(, "w": )" + std::to_string(v) + "}"; };
  ASSERT_TRUE(base::atomic_write_text(file, text_of(0)));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const auto read = base::read_settings_file(file);
        const Json* map = read->object();
        if (!map || map->value("v", -1) != map->value("w", -2)) ++torn;
      }
    });
  }
  for (int v = 1; v <= 200; ++v) ASSERT_TRUE(base::atomic_write_text(file, text_of(v)));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(value_of(file), 200);
}

}  // namespace PELMORA_UNITY_ID
