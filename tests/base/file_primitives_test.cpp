#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>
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

// The engine's own state files are read only when they are regular files,
// opened without blocking (a named pipe in their place never hangs the
// reader), and never past their limit.
TEST(BoundedRead, OnlyRegularFilesAndNeverPastTheLimit) {
  TempDir tmp;
  write_file(tmp / "four", "abcd");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  fs::create_directories(tmp / "folder");
  const auto at = [&](const char* name) { return (tmp / name).string(); };
  struct Case {
    const char* name;
    const char* file;
    std::uintmax_t limit;
    FileFault fault;
    std::string text;
    std::string error;
  } cases[] = {
      {"at the limit", "four", 4, FileFault::none, "abcd", ""},
      {"one byte past", "four", 3, FileFault::too_large, "", at("four") + ": larger than 3 bytes"},
      {"a named pipe", "pipe", 1 << 20, FileFault::not_regular, "", at("pipe") + ": not a regular file"},
      {"a folder", "folder", 1 << 20, FileFault::not_regular, "", at("folder") + ": not a regular file"},
      {"missing", "none", 1 << 20, FileFault::missing, "", at("none") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileText read = read_regular_file(tmp / c.file, c.limit);
    EXPECT_EQ(read.fault, c.fault);
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.error, c.error);
  }
  EXPECT_EQ(read_text(tmp / "pipe"), std::nullopt);
  EXPECT_EQ(read_text(tmp / "four"), "abcd");
}

// Files of every size around the reader's own steps (a page, 64 KiB, twice
// that) come back whole up to the limit and are refused one byte past it;
// a file that tells no size (one of /proc) is read to its end.
TEST(BoundedRead, WholeFilesOfEverySizeAndFilesThatTellNoSize) {
  TempDir tmp;
  for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                                 std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{70'000},
                                 std::size_t{131'073}}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + i % 26);
    write_file(tmp / "f", text);
    const FileText whole = read_regular_file(tmp / "f", size);
    EXPECT_EQ(whole.fault, FileFault::none);
    EXPECT_TRUE(whole.text == text);
    EXPECT_TRUE(read_regular_file(tmp / "f", std::numeric_limits<std::uintmax_t>::max()).text == text);
    EXPECT_EQ(read_regular_file(tmp / "f", size - 1).fault, FileFault::too_large);
  }
  const std::string status = read_regular_file("/proc/self/status", 1 << 20).text;
  EXPECT_NE(status.find("Name:"), std::string::npos);
  EXPECT_EQ(status.back(), '\n');
  // One byte of a file that tells no size is past a limit of none.
  EXPECT_EQ(read_regular_file("/proc/self/status", 0).fault, FileFault::too_large);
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
  // A folder removed between two writes (by the operator) is made again by
  // the next write, for every kind of replacement, and so is a lock's.
  for (const Durability durability : {Durability::synced, Durability::view, Durability::cycle_view}) {
    fs::remove_all(tmp / "deep");
    ASSERT_TRUE(replace_whole_file(target, "{}", durability));
    EXPECT_EQ(read_file(target), "{}");
  }
  fs::remove_all(tmp / "deep");
  { FileLock lock(tmp / "deep/state.json.lock"); }
  EXPECT_TRUE(fs::exists(tmp / "deep/state.json.lock"));
}

TEST(AtomicWrite, ActiveInstancesGoesThroughATemporaryFileToo) {
  TempDir tmp;
  fs::path target = tmp / "active_instances.json";
  write_file(target, "[]");
  std::vector<fs::path> renamed_from;
  set_atomic_rename_hook([&](const fs::path& from, const fs::path& to) {
    renamed_from.push_back(from);
    // At the rename the old file is still whole and the new text complete.
    EXPECT_EQ(read_file(to), "[]");
    EXPECT_EQ(read_file(from), "[\n  1\n]");
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  ASSERT_TRUE(atomic_write_json(target, Json::array({1})));
  set_atomic_rename_hook(nullptr);
  ASSERT_EQ(renamed_from.size(), 1u);
  EXPECT_EQ(renamed_from[0].parent_path(), target.parent_path());
  EXPECT_EQ(read_file(target), "[\n  1\n]");
  EXPECT_EQ(count_tmp(tmp.path()), 0);
}

// A target that cannot be replaced (a full disk, a read-only remount) keeps
// its old bytes: the writers never fall back to writing it in place.
TEST(AtomicWrite, FailedRenamesLeaveTheOldFileWhole) {
  struct Case {
    const char* name;
    const char* file;
    std::function<bool(const fs::path&)> write;
    int rename_error;
    int want_renames;
    double want_slept;
  } cases[] = {
      {"durable writer, access denied", "locked.json",
       [](const fs::path& p) { return atomic_write_json(p, Json{{"a", 1}}); }, EACCES, 3, 0.4},
      {"durable writer, read-only", "state.json", [](const fs::path& p) { return atomic_write_text(p, "new"); },
       EROFS, 3, 0.2},
      {"active instances", "active_instances.json",
       [](const fs::path& p) { return atomic_write_json(p, Json::array({1})); }, ENOSPC, 3, 0.2},
      {"small writer", "queue.json",
       [](const fs::path& p) {
         write_json_atomic(p, Json{{"a", 1}});
         return false;
       },
       ENOSPC, 1, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ClockGuard clock;
    const fs::path target = tmp / c.file;
    const std::string old_bytes = "{\n  \"old\": true,\n  \"keep\": \"\u91d1\"\n}\n";
    write_file(target, old_bytes);
    int renames = 0;
    set_atomic_rename_hook([&](const fs::path&, const fs::path&) {
      ++renames;
      return c.rename_error;
    });
    EXPECT_FALSE(c.write(target));
    set_atomic_rename_hook(nullptr);
    EXPECT_EQ(renames, c.want_renames);
    EXPECT_NEAR(clock.clock().slept_total(), c.want_slept, 1e-9);
    EXPECT_EQ(read_file(target), old_bytes);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{c.file});  // no temporary file behind
  }
}

// Writes that stop half-way (the file-size limit stands in for a full disk):
// the temporary file is cut, never the target.
TEST(AtomicWrite, AWriteCutShortLeavesTheOldFileWhole) {
  TempDir tmp;
  ClockGuard clock;
  const std::string old_bytes(1000, 'o');
  const std::string new_text(64 * 1024, 'n');
  const fs::path targets[] = {tmp / "state.json", tmp / "active_instances.json", tmp / "queue.json"};
  for (const auto& t : targets) write_file(t, old_bytes);
  struct FileSizeLimit {
    rlimit before{};
    void (*old_handler)(int) = SIG_DFL;
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &before);
      old_handler = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
      rlimit cut = before;
      cut.rlim_cur = 4096;
      ::setrlimit(RLIMIT_FSIZE, &cut);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &before);
      ::signal(SIGXFSZ, old_handler);
    }
  };
  {
    FileSizeLimit limit;
    EXPECT_FALSE(atomic_write_text(targets[0], new_text));
    EXPECT_FALSE(atomic_write_text(targets[1], new_text));
    write_json_atomic(targets[2], Json{{"big", new_text}});
  }
  for (const auto& t : targets) {
    SCOPED_TRACE(t.filename().string());
    const std::string now_bytes = read_file(t);
    EXPECT_EQ(now_bytes.size(), old_bytes.size());
    EXPECT_TRUE(now_bytes == old_bytes);
  }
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
      {"active instances", [&] { atomic_write_json(tmp / "active_instances.json", Json::array()); }, 1},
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
  EXPECT_FALSE(atomic_write_json(tmp / "x.json", Json::object()));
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
  std::optional<FileLock> holder(std::in_place, lock);
  try {
    FileLock waiter(lock, {.blocking = false, .timeout = 30.0});
    FAIL() << "expected a timeout";
  } catch (const LockTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "Could not acquire lock on " + lock.string() + " within 30.0s");
  }
  EXPECT_GE(clock.clock().slept_total(), 30.0);
  EXPECT_TRUE(fs::exists(lock));
  holder.reset();
  EXPECT_NO_THROW(FileLock(lock, {.blocking = false, .timeout = 0.0}));
}

TEST(FileLockTest, SharedLocksCoexistButExcludeWriters) {
  TempDir tmp;
  ClockGuard clock;
  fs::path lock = tmp / "s.lock";
  FileLock a(lock, {.shared = true});
  FileLock b(lock, {.shared = true, .blocking = false, .timeout = 0.1});
  EXPECT_THROW(FileLock(lock, {.blocking = false, .timeout = 0.1}), LockTimeout);
}

TEST(FileLockTest, HeldFromConstructionUntilTheScopeEnds) {
  TempDir tmp;
  ClockGuard clock;
  const fs::path lock = tmp / "held.lock";
  {
    FileLock held(lock);
    EXPECT_EQ(try_hold_exclusive(lock), -1);  // locked the moment it exists
    FileLock moved(std::move(held));
    EXPECT_EQ(try_hold_exclusive(lock), -1);  // a move hands the lock on
  }
  const int free_again = try_hold_exclusive(lock);
  EXPECT_GE(free_again, 0);
  release_held_lock(free_again);
  EXPECT_EQ(companion_lock_path(tmp / "effective_params.json"), tmp / "effective_params.json.lock");
}

// A thread under a bound (a server's answering thread) waits for no lock
// past it, whatever the lock's own options say: a default (blocking) lock,
// a longer timed one, a journal's append, edit and read. Bounds nest and the
// tightest holds; without one the options hold again.
TEST(FileLockTest, AThreadsBoundLimitsEveryLockItTakes) {
  TempDir tmp;
  ClockGuard clock;
  const fs::path lock = tmp / "runtime_state.json.lock";
  const fs::path journal = tmp / "logs/audit.ndjson";
  append_ndjson(journal, Json{{"n", 1}});
  const int held = try_hold_exclusive(lock);
  const int journal_held = try_hold_exclusive(journal);
  ASSERT_GE(held, 0);
  ASSERT_GE(journal_held, 0);
  EXPECT_FALSE(lock_wait_bound());
  {
    const LockWaitBound outer(5.0);
    const LockWaitBound answering(kAnsweringLockWaitSeconds);
    EXPECT_EQ(lock_wait_bound(), kAnsweringLockWaitSeconds);
    struct Case {
      const char* what;
      LockOptions options;
    } cases[] = {{"default", {}}, {"shared", {.shared = true}}, {"timed", {.blocking = false, .timeout = 30.0}}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const double before = clock.clock().slept_total();
      try {
        FileLock waiter(lock, c.options);
        ADD_FAILURE() << "the lock was taken while held";
      } catch (const LockTimeout& e) {
        EXPECT_EQ(e.path(), lock);
        EXPECT_EQ(std::string(e.what()), "Could not acquire lock on " + lock.string() + " within 0.2s");
      }
      EXPECT_LE(clock.clock().slept_total() - before, kAnsweringLockWaitSeconds + kLockRetrySeconds + 1e-9);
    }
    // The journal's append and edit change nothing; its read goes on without the lock.
    EXPECT_FALSE(append_journal_text(journal, "{\"n\": 2}\n"));
    EXPECT_FALSE(edit_journal(journal, [](const std::string&) { return JournalEdit::append_lines("{\"n\": 3}\n"); }));
    EXPECT_EQ(read_ndjson(journal), (std::vector<Json>{Json{{"n", 1}}}));
  }
  EXPECT_FALSE(lock_wait_bound());
  {
    const LockWaitBound worker(1.0);
    const double before = clock.clock().slept_total();
    EXPECT_THROW(FileLock(lock, {.blocking = false, .timeout = 30.0}), LockTimeout);
    EXPECT_NEAR(clock.clock().slept_total() - before, 1.0, kLockRetrySeconds + 1e-9);
  }
  release_held_lock(held);
  release_held_lock(journal_held);
  const LockWaitBound answering(kAnsweringLockWaitSeconds);
  EXPECT_NO_THROW(FileLock(lock, {}));
  EXPECT_TRUE(append_journal_text(journal, "{\"n\": 2}\n"));
  EXPECT_EQ(read_ndjson(journal).size(), 2u);
}

// Under the real clock a bounded wait sleeps in the system's queue of
// waiters: it ends with the lock when the holder lets go, or with the
// time-out, and leaves no signal pending and the thread's signal mask as it
// was.
TEST(FileLockTest, RealTimedWaitTakesTheLockWhenFreedAndLeavesNoSignal) {
  TempDir tmp;
  const fs::path lock = tmp / "timed.lock";
  sigset_t mask_before;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
  const auto no_realtime_signal_pending = [] {
    sigset_t pending;
    sigpending(&pending);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
      if (sigismember(&pending, s)) return false;
    return true;
  };

  const int held = try_hold_exclusive(lock);
  ASSERT_GE(held, 0);
  EXPECT_THROW(FileLock(lock, {.blocking = false, .timeout = 0.2}), LockTimeout);
  EXPECT_TRUE(no_realtime_signal_pending());

  std::atomic<bool> waiting{false};
  {
    std::jthread holder([&] {
      while (!waiting.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release_held_lock(held);
    });
    waiting.store(true);
    EXPECT_NO_THROW(FileLock(lock, {.blocking = false, .timeout = 60.0}));
  }
  EXPECT_TRUE(no_realtime_signal_pending());
  sigset_t mask_after;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  for (int s = 1; s <= SIGRTMAX; ++s) EXPECT_EQ(sigismember(&mask_before, s), sigismember(&mask_after, s)) << s;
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

TEST(Ndjson, ACutJournalKeepsItsLastLinesOnceTooLarge) {
  TempDir tmp;
  fs::path j = tmp / "journal.ndjson";
  EXPECT_EQ(rotate_journal_if_over(j, JournalBound{.max_bytes = 10}), JournalRotation::none);  // no file
  write_file(j, "{\"n\": 1}\n{\"n\": 2}\n{\"n\": 3}\n");
  EXPECT_EQ(rotate_journal_if_over(j, JournalBound{.max_bytes = 1000, .max_lines = 2}), JournalRotation::none);
  EXPECT_EQ(read_ndjson(j).size(), 3u);
  EXPECT_EQ(rotate_journal_if_over(j, JournalBound{.max_bytes = 20, .keep_bytes = 20, .max_lines = 1}),
            JournalRotation::cut);
  EXPECT_EQ(read_file(j), "{\"n\": 3}\n");
  // A last line without its newline counts as a line and gets one; the part
  // of a line the kept bytes reach goes.
  write_file(j, "a\nb\nc");
  EXPECT_EQ(rotate_journal_if_over(j, JournalBound{.max_bytes = 4, .keep_bytes = 4, .max_lines = 2}),
            JournalRotation::cut);
  EXPECT_EQ(read_file(j), "b\nc\n");
  // Fewer lines than the limit: every whole line within the kept bytes stays.
  write_file(j, "first line\nsecond\nthird\n");
  EXPECT_EQ(rotate_journal_if_over(j, JournalBound{.max_bytes = 14, .max_lines = 5}), JournalRotation::cut);
  EXPECT_EQ(read_file(j), "third\n");  // half of 14 bytes: "third\n" alone is whole
  write_file(j, "first line\nsecond\nthird\n");
  EXPECT_EQ(rotate_journal_if_over(j, JournalBound{.max_bytes = 14, .keep_bytes = 14, .max_lines = 5}),
            JournalRotation::cut);
  EXPECT_EQ(read_file(j), "second\nthird\n");
}

// A journal on a full disk (the file-size limit stands in for it) takes a
// line whole or not at all, and a line an earlier writer left unfinished
// does not swallow the next one.
TEST(Ndjson, AppendsWholeLinesOrNothingOnAFullDisk) {
  TempDir tmp;
  const std::string pad(3000, 'p');
  struct Case {
    const char* name;
    std::function<void(const fs::path&, int)> append;
  } cases[] = {
      {"journal record", [&](const fs::path& j, int i) { append_ndjson(j, Json{{"i", i}, {"pad", pad}}); }},
      {"synced record", [&](const fs::path& j, int i) { append_ndjson_synced(j, Json{{"i", i}, {"pad", pad}}); }},
      {"plain append",
       [&](const fs::path& j, int i) { append_text(j, dump_line(Json{{"i", i}, {"pad", pad}}) + "\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path j = tmp / (std::string(c.name) + ".ndjson");
    // In a child: the limit and the ignored SIGXFSZ stay there.
    const pid_t pid = fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit cut{};
      ::getrlimit(RLIMIT_FSIZE, &cut);
      cut.rlim_cur = 10000;  // three lines and a part of the fourth
      ::setrlimit(RLIMIT_FSIZE, &cut);
      for (int i = 0; i < 6; ++i) c.append(j, i);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string text = read_file(j);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto rows = read_ndjson(j);
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // Space again: the next record follows on a line of its own.
    c.append(j, 9);
    EXPECT_EQ(read_ndjson(j).back()["i"], 9);
    EXPECT_EQ(read_ndjson(j).size(), 4u);
  }
  // A line cut by a writer killed half-way is closed before the next one.
  const fs::path j = tmp / "cut.ndjson";
  write_file(j, "{\"i\": 1}\n{\"i\": 2, \"pad\": \"pp");
  append_ndjson(j, Json{{"i", 3}});
  const auto rows = read_ndjson(j);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["i"], 3);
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

// Processes and threads that each book the same keys once ("a line for the
// key unless the journal holds one") while plain appenders write beside
// them: one line per key, and no appended line lost.
TEST(Ndjson, AnEditDecidedOnTheContentHoldsAcrossProcesses) {
  TempDir tmp;
  const fs::path j = tmp / "booked.ndjson";
  auto book_keys = [&](int writer) {
    for (int key = 0; key < 40; ++key) {
      const std::string needle = "\"key\": " + std::to_string(key) + ",";
      edit_journal(j, [&](const std::string& current) {
        if (current.find(needle) != std::string::npos) return JournalEdit::leave_as_is();
        return JournalEdit::append_lines(dump_line(Json{{"key", key}, {"writer", writer}}) + "\n");
      });
      if (key % 8 == 0) append_ndjson(j, Json{{"plain", writer}, {"at", key}});
    }
  };
  std::vector<pid_t> kids;
  for (int p = 0; p < 3; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      book_keys(p);
      _exit(0);
    }
    kids.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 3; t < 5; ++t) threads.emplace_back([&, t] { book_keys(t); });
  for (auto& t : threads) t.join();
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  std::map<long long, int> booked;
  int plain = 0;
  for (const auto& row : read_ndjson(j)) {
    if (row.contains("key")) ++booked[row["key"].get<long long>()];
    else ++plain;
  }
  EXPECT_EQ(booked.size(), 40u);
  for (const auto& [key, n] : booked) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(plain, 5 * 5);
  // A rewrite replaces the text; a leave changes nothing.
  EXPECT_TRUE(edit_journal(j, [](const std::string&) { return JournalEdit::rewrite_to("{\"only\": 1}\n"); }));
  EXPECT_EQ(read_file(j), "{\"only\": 1}\n");
  EXPECT_TRUE(edit_journal(j, [](const std::string&) { return JournalEdit::leave_as_is(); }));
  EXPECT_EQ(read_file(j), "{\"only\": 1}\n");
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

// Two writers of one file (the feedback queue has several) never publish a
// mix of their texts: each writes its own temporary file.
TEST(JsonFiles, ConcurrentSmallWritersPublishWholeTexts) {
  TempDir tmp;
  const fs::path target = tmp / "queue.json";
  std::atomic<bool> stop{false};
  std::atomic<int> damaged{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      const std::string pad(20000 + 7000 * w, static_cast<char>('a' + w));
      for (int i = 0; i < 150; ++i) write_json_atomic(target, Json{{"writer", w}, {"pad", pad}});
    });
  std::thread reader([&] {
    while (!stop) {
      auto text = read_text(target);
      if (text && !parse_json(*text)) ++damaged;
    }
  });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(damaged.load(), 0);
  ASSERT_TRUE(read_json(target));
  EXPECT_EQ(count_tmp(tmp.path()), 0);
}

TEST(JsonFiles, CorruptFileMovedAside) {
  TempDir tmp;
  ClockGuard clock;
  write_file(tmp / "execution_state.json", "{{{");
  auto moved = move_aside_corrupt(tmp / "execution_state.json");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->filename().string(), "execution_state.corrupt.1800000000.json");
  EXPECT_FALSE(fs::exists(tmp / "execution_state.json"));
  // A second damaged copy in the same second keeps the first one.
  write_file(tmp / "execution_state.json", "[[[");
  auto second = move_aside_corrupt(tmp / "execution_state.json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename().string(), "execution_state.corrupt.1800000000.1.json");
  EXPECT_EQ(read_file(*moved), "{{{");
  EXPECT_EQ(read_file(*second), "[[[");
  EXPECT_FALSE(move_aside_corrupt(tmp / "execution_state.json"));  // nothing left to move
}
// Each writer by the kind of file it serves: money state is synced before its
// rename, a published view only renamed, a trade ledger line forced out
// after its append. Every replacement and every sync is counted.
TEST(FileKinds, ViewsAreReplacedWithoutASyncMoneyStateWithOne) {
  TempDir tmp;
  ClockGuard clock;
  struct Case {
    const char* name;
    std::function<bool()> write;
    std::uint64_t replacements;
    std::uint64_t syncs;
  } cases[] = {
      {"money state", [&] { return atomic_write_json(tmp / "state.json", Json{{"a", 1}}); }, 1, 1},
      {"published view", [&] { return publish_view_json(tmp / "view.json", Json{{"a", 1}}); }, 1, 0},
      {"view text", [&] { return publish_view_text(tmp / "board.json", "{}"); }, 1, 0},
      {"by kind, synced", [&] { return replace_whole_file(tmp / "k.json", "{}", Durability::synced); }, 1, 1},
      {"by kind, view", [&] { return replace_whole_file(tmp / "k.json", "{}", Durability::view); }, 1, 0},
      {"synced journal line", [&] { return append_ndjson_synced(tmp / "ledger.ndjson", Json{{"pnl", 1.5}}); }, 0, 1},
      {"plain journal line", [&] { return append_journal_text(tmp / "ledger.ndjson", "{}\n"); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t replaced = file_replacement_count();
    const std::uint64_t synced = file_sync_count();
    EXPECT_TRUE(c.write());
    EXPECT_EQ(file_replacement_count() - replaced, c.replacements);
    EXPECT_EQ(file_sync_count() - synced, c.syncs);
  }
  EXPECT_EQ(count_tmp(tmp.path()), 0);
  EXPECT_EQ(read_file(tmp / "view.json"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(read_ndjson(tmp / "ledger.ndjson").size(), 2u);
}

// A published view fails like money state: the old file stays whole and no
// temporary file is left.
TEST(FileKinds, AFailedViewReplacementLeavesTheOldFile) {
  TempDir tmp;
  write_file(tmp / "view.json", "{\"old\": true}");
  set_atomic_rename_hook([](const fs::path&, const fs::path&) { return EIO; });
  EXPECT_FALSE(publish_view_json(tmp / "view.json", Json{{"new", true}}));
  set_atomic_rename_hook(nullptr);
  EXPECT_EQ(read_file(tmp / "view.json"), "{\"old\": true}");
  EXPECT_EQ(count_tmp(tmp.path()), 0);
}

// A cycle view replaces an old file (its name traded with the new one), a
// missing one and nothing else: a folder in its place stays where it is, and
// a reader that opened the old file keeps reading the old bytes. No temporary
// file is left either way, and each replacement is counted once.
TEST(FileKinds, ACycleViewReplacesOnlyAFile) {
  TempDir tmp;
  write_file(tmp / "view.json", "{\"old\": true}");
  std::ifstream old_reader(tmp / "view.json");
  const auto replaced_before = file_replacement_count();
  EXPECT_TRUE(replace_whole_file(tmp / "view.json", "{\"new\": true}", Durability::cycle_view));
  EXPECT_EQ(read_file(tmp / "view.json"), "{\"new\": true}");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_reader), {}), "{\"old\": true}");
  EXPECT_TRUE(replace_whole_file(tmp / "fresh.json", "{}", Durability::cycle_view));
  EXPECT_EQ(read_file(tmp / "fresh.json"), "{}");
  EXPECT_EQ(file_replacement_count() - replaced_before, 2u);
  fs::create_directories(tmp / "folder.json" / "inside");
  EXPECT_FALSE(replace_whole_file(tmp / "folder.json", "{}", Durability::cycle_view));
  EXPECT_TRUE(fs::is_directory(tmp / "folder.json" / "inside"));
  // The test seam for failed renames reaches cycle views too.
  set_atomic_rename_hook([](const fs::path&, const fs::path&) { return EIO; });
  EXPECT_FALSE(replace_whole_file(tmp / "view.json", "{}", Durability::cycle_view));
  set_atomic_rename_hook(nullptr);
  EXPECT_EQ(read_file(tmp / "view.json"), "{\"new\": true}");
  EXPECT_EQ(count_tmp(tmp.path()), 0);
}

// What a power loss may leave of a view that was not synced, and what a
// reader of views makes of it: a map is read; anything else is absent, set
// aside once under its corrupt name and reported in the log.
TEST(FileKinds, ViewReaderTakesEmptyOrDamagedFilesAsAbsent) {
  TempDir tmp;
  ClockGuard clock;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    bool read;
    bool moved;
  } cases[] = {
      {"missing", std::nullopt, false, false},
      {"empty", "", false, true},
      {"cut short", "{\"a\": [1, 2", false, true},
      {"not a map", "[1, 2]", false, true},
      {"zero bytes of a page", std::string(16, '\0'), false, true},
      {"a map", "{\"a\": 1}", true, false},
      {"a map after a byte order mark", "\xEF\xBB\xBF{\"a\": 1}", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.name;
    fs::create_directories(dir);
    if (c.content) write_file(dir / "view.json", *c.content);
    const auto value = read_view_json(dir / "view.json");
    EXPECT_EQ(value.has_value(), c.read);
    if (value) EXPECT_EQ((*value)["a"], 1);
    EXPECT_EQ(fs::exists(dir / "view.corrupt.1800000000.json"), c.moved);
    EXPECT_EQ(fs::exists(dir / "view.json"), c.content.has_value() && !c.moved);
  }
}
}  // namespace PELMORA_UNITY_ID
