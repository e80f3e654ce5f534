#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/ndjson.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;

int count_tmp(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") ++n;
  return n;
}

TEST(CappedRead, ReadsUpToTheCapAndRefusesLargerFiles) {
  TempDir tmp;
  const std::string big(200 * 1024, 'x');
  write_file(tmp / "big.json", big);
  EXPECT_EQ(read_text_capped(tmp / "big.json", big.size()), big);
  EXPECT_EQ(read_text_capped(tmp / "big.json", big.size() - 1), std::nullopt);
  write_file(tmp / "empty.json", "");
  EXPECT_EQ(read_text_capped(tmp / "empty.json", 0), "");
  EXPECT_EQ(read_text_capped(tmp / "missing.json", 100), std::nullopt);
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  TempDir tmp;
  fs::path target = tmp / "deep/state.json";
  Json data = {{"name", "黄金"}, {"v", 70.0}};
  ASSERT_TRUE(atomic_write_json(target, data));
  EXPECT_EQ(read_file(target), "{\n  \"name\": \"黄金\",\n  \"v\": 70.0\n}");
  ASSERT_TRUE(atomic_write_json(target, Json{{"v", 1}}));
  EXPECT_EQ(read_file(target), "{\n  \"v\": 1\n}");
  EXPECT_EQ(count_tmp(target.parent_path()), 0);
}

TEST(AtomicWrite, ActiveInstancesIsWrittenInPlace) {
  TempDir tmp;
  fs::path target = tmp / "active_instances.json";
  write_file(target, "[]");
  auto inode_before = fs::hard_link_count(target);
  int renames = 0;
  set_atomic_rename_hook([&](const fs::path&, const fs::path&) {
    ++renames;
    return 0;
  });
  ASSERT_TRUE(atomic_write_json(target, Json::array({1})));
  set_atomic_rename_hook(nullptr);
  EXPECT_EQ(renames, 0);
  EXPECT_EQ(inode_before, fs::hard_link_count(target));
  EXPECT_EQ(read_file(target), "[\n  1\n]");
}

TEST(AtomicWrite, ThreeFailedRenamesThenDirectWrite) {
  TempDir tmp;
  ClockGuard clock;
  fs::path target = tmp / "locked.json";
  int calls = 0;
  set_atomic_rename_hook([&](const fs::path&, const fs::path&) {
    ++calls;
    return EACCES;
  });
  EXPECT_TRUE(atomic_write_json(target, Json{{"a", 1}}));
  set_atomic_rename_hook(nullptr);
  EXPECT_EQ(calls, 3);
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 0.4);  // 0.2 s after each of the first two
  EXPECT_EQ(read_file(target), "{\n  \"a\": 1\n}");
  EXPECT_EQ(count_tmp(tmp.path()), 0);
}

TEST(FileReplacement, EveryWholeFileReplacementIsCounted) {
  TempDir tmp;
  ClockGuard clock;
  struct Case {
    const char* name;
    std::function<void()> write;
    std::uint64_t want;
  } cases[] = {
      {"durable writer", [&] { atomic_write_json(tmp / "a.json", Json{{"a", 1}}); }, 1},
      {"small writer", [&] { write_json_atomic(tmp / "b.json", Json::object()); }, 1},
      {"written in place", [&] { atomic_write_json(tmp / "active_instances.json", Json::array()); }, 1},
      {"a rename of our own", [&] {
         write_file(tmp / "c.tmp", "x");
         EXPECT_EQ(replace_file(tmp / "c.tmp", tmp / "c.json"), 0);
       }, 1},
      {"a failed rename", [&] { EXPECT_EQ(replace_file(tmp / "missing.tmp", tmp / "d.json"), ENOENT); }, 0},
      {"plain write and append", [&] {
         write_text(tmp / "e.txt", "x");
         append_text(tmp / "e.txt", "y");
       }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = file_replacement_count();
    c.write();
    EXPECT_EQ(file_replacement_count() - before, c.want);
  }
}

TEST(AtomicWrite, OtherErrorsWaitATenth) {
  TempDir tmp;
  ClockGuard clock;
  set_atomic_rename_hook([](const fs::path&, const fs::path&) { return EIO; });
  EXPECT_TRUE(atomic_write_json(tmp / "x.json", Json::object()));
  set_atomic_rename_hook(nullptr);
  EXPECT_NEAR(clock.clock().slept_total(), 0.2, 1e-9);
}

TEST(AtomicWrite, FalseWhenEveryRouteFails) {
  TempDir tmp;
  ClockGuard clock;
  fs::path target = tmp / "is_a_dir.json";
  fs::create_directories(target / "child");
  EXPECT_FALSE(atomic_write_json(target, Json::object()));
  EXPECT_EQ(count_tmp(tmp.path()), 0);
}

TEST(FileLockTest, NonBlockingTimesOutWithTheDocumentedMessage) {
  TempDir tmp;
  ClockGuard clock;
  fs::path lock = tmp / "locks/pipeline.lock";
  FileLock holder(lock);
  holder.acquire();
  FileLock waiter(lock, false, false, 30.0);
  try {
    waiter.acquire();
    FAIL() << "expected a timeout";
  } catch (const LockTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "Could not acquire lock on " + lock.string() + " within 30.0s");
  }
  EXPECT_GE(clock.clock().slept_total(), 30.0);
  EXPECT_TRUE(fs::exists(lock));
  holder.release();
  waiter.acquire();
  EXPECT_TRUE(waiter.owned());
}

TEST(FileLockTest, SharedLocksCoexistButExcludeWriters) {
  TempDir tmp;
  ClockGuard clock;
  fs::path lock = tmp / "s.lock";
  FileLock a(lock, true), b(lock, true, false, 0.1);
  a.acquire();
  b.acquire();
  FileLock c(lock, false, false, 0.1);
  EXPECT_THROW(c.acquire(), LockTimeout);
}

TEST(FileLockTest, RawFlockReportsWouldBlock) {
  TempDir tmp;
  fs::path lock = tmp / "raw.lock";
  int held = try_hold_exclusive(lock);
  ASSERT_GE(held, 0);
  EXPECT_EQ(try_hold_exclusive(lock), -1);
  int fd = ::open(lock.c_str(), O_RDWR);
  try {
    base::flock(fd, LOCK_EX_ | LOCK_NB_);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EAGAIN);
  }
  ::close(fd);
  release_held_lock(held);
}

TEST(Ndjson, SkipsBlankAndBadLinesKeepsOrder) {
  TempDir tmp;
  fs::path j = tmp / "logs/j.ndjson";
  append_ndjson(j, Json{{"n", 1}});
  append_text(j, "\n   \nnot json\n{\"broken\": \n");
  append_ndjson(j, Json{{"n", 2}, {"text", "黄金"}});
  auto rows = read_ndjson(j);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["n"], 1);
  EXPECT_EQ(rows[1]["text"], "黄金");
  EXPECT_TRUE(read_ndjson(tmp / "missing.ndjson").empty());
  EXPECT_EQ(ndjson_lock_path(j).filename(), "j.ndjson.lock");
  // One line per record, in the one-line form.
  EXPECT_NE(read_file(j).find("{\"n\": 2, \"text\": \"黄金\"}\n"), std::string::npos);
}

TEST(Ndjson, TrimKeepsTheLastLinesOnceTooLarge) {
  TempDir tmp;
  fs::path j = tmp / "journal.ndjson";
  EXPECT_FALSE(trim_journal_tail(j, 10, 2));  // no file
  write_file(j, "{\"n\": 1}\n{\"n\": 2}\n{\"n\": 3}\n");
  EXPECT_FALSE(trim_journal_tail(j, 1000, 2));  // within the bound: untouched
  EXPECT_EQ(read_ndjson(j).size(), 3u);
  EXPECT_TRUE(trim_journal_tail(j, 10, 2));
  EXPECT_EQ(read_file(j), "{\"n\": 2}\n{\"n\": 3}\n");
  // A last line without its newline counts as a line and gets one.
  write_file(j, "a\nb\nc");
  EXPECT_TRUE(trim_journal_tail(j, 1, 2));
  EXPECT_EQ(read_file(j), "b\nc\n");
  // Fewer lines than the limit: the whole file stays.
  write_file(j, "a\nb\n");
  EXPECT_TRUE(trim_journal_tail(j, 1, 5));
  EXPECT_EQ(read_file(j), "a\nb\n");
}

TEST(Ndjson, ConcurrentWritersNeverInterleave) {
  TempDir tmp;
  fs::path j = tmp / "shared.ndjson";
  const std::string big(5000, 'x');
  std::vector<pid_t> kids;
  for (int p = 0; p < 3; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 100; ++i) append_ndjson(j, Json{{"p", p}, {"i", i}, {"pad", big}});
      _exit(0);
    }
    kids.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) append_ndjson(j, Json{{"t", t}, {"i", i}, {"pad", big}});
    });
  for (auto& t : threads) t.join();
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  EXPECT_EQ(read_ndjson(j).size(), 600u);
}

TEST(JsonFiles, TolerantReaderAndSmallWriter) {
  TempDir tmp;
  EXPECT_FALSE(read_json(tmp / "none.json"));
  write_file(tmp / "bad.json", "{oops");
  EXPECT_FALSE(read_json(tmp / "bad.json"));
  write_file(tmp / "bom.json", "\xEF\xBB\xBF{\"a\": 1}");
  EXPECT_EQ((*read_json(tmp / "bom.json"))["a"], 1);
  write_json_atomic(tmp / "sub/w.json", Json{{"k", "v"}});
  EXPECT_EQ((*read_json(tmp / "sub/w.json"))["k"], "v");
  EXPECT_FALSE(fs::exists(tmp / "sub/w.json.tmp"));
}

TEST(JsonFiles, CorruptFileMovedAside) {
  TempDir tmp;
  ClockGuard clock;
  write_file(tmp / "execution_state.json", "{{{");
  auto moved = move_aside_corrupt(tmp / "execution_state.json");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->filename().string(), "execution_state.corrupt.1800000000.json");
  EXPECT_FALSE(fs::exists(tmp / "execution_state.json"));
}
}  // namespace PELMORA_UNITY_ID
