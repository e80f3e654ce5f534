// Journals kept to their bound: cut to their tail or rotated into kept
// parts, looked at through their size alone, with nothing lost to a writer
// that appends while the journal is cut, and a bounded wait for the
// journal's lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using pelmora::testing::read_file;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;

// Bytes this process has read through system calls so far.
long long bytes_read_so_far() {
  const std::string io = read_text("/proc/self/io").value_or("");
  const auto at = io.find("rchar:");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 6));
}

std::string numbered_line(int n) { return "{\"n\": " + std::to_string(n) + ", \"pad\": \"" + std::string(40, 'x') + "\"}\n"; }

// The `n` of every line of the files, in the order given.
std::vector<long long> numbers_in(const std::vector<fs::path>& files) {
  std::vector<long long> out;
  for (const auto& f : files)
    for (const auto& line : split(read_text(f).value_or(""), '\n')) {
      if (line.empty()) continue;
      auto j = parse_json(line);
      EXPECT_TRUE(j && j->is_object()) << f << ": " << line;  // no torn or merged lines
      if (j && j->contains("n")) out.push_back((*j)["n"].get<long long>());
    }
  return out;
}

TEST(JournalBound, RotatedPartsKeepTheNewestLinesAndTheOldestPartGoes) {
  TempDir tmp;
  const fs::path j = tmp / "logs" / "trace.ndjson";
  const JournalBound bound{.max_bytes = 500, .generations = 2};
  const std::size_t line = numbered_line(0).size();
  for (int n = 0; n < 60; ++n) ASSERT_TRUE(append_journal_text(j, numbered_line(n), bound));
  const auto parts = journal_parts(j, bound);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].filename(), "trace.ndjson.1");
  EXPECT_EQ(parts[1].filename(), "trace.ndjson.2");
  EXPECT_FALSE(fs::exists(tmp / "logs" / "trace.ndjson.3"));
  for (const auto& f : {j, parts[0], parts[1]}) EXPECT_LE(fs::file_size(f), bound.max_bytes + line) << f;
  // The oldest part, then the newer one, then the live file: the most recent
  // lines in order, ending with the last one appended.
  const auto seen = numbers_in({parts[1], parts[0], j});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 59);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
  EXPECT_LE(seen.size() * line, bound.disk_bytes(line));
}

TEST(JournalBound, StampedPartsKeepTheNewestByTime) {
  TempDir tmp;
  pelmora::testing::ClockGuard clock(from_epoch(1'799'744'400));
  const fs::path log = tmp / "runtime.log";
  const JournalBound bound{.max_bytes = 100, .generations = 3, .naming = JournalBound::Naming::stamped};
  for (int round = 0; round < 5; ++round) {
    write_file(log, std::string(150, 'a') + "\n");
    ASSERT_EQ(rotate_journal_if_over(log, bound), JournalRotation::rotated);
    // The parts' order is their files' modification times.
    set_file_mtime(journal_parts(log, bound).front(), from_epoch(1'000'000.0 + round));
    clock.clock().advance(1.0);
  }
  auto parts = journal_parts(log, bound);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(parts[0].filename(), "runtime.20270112_090004.log");
  EXPECT_EQ(parts[1].filename(), "runtime.20270112_090003.log");
  EXPECT_EQ(parts[2].filename(), "runtime.20270112_090002.log");
  EXPECT_TRUE(journal_parts(tmp / "other.log", bound).empty());
  // Two rotations within one second: the second part's name gets a counter.
  clock.clock().advance(-1.0);
  write_file(log, std::string(150, 'b') + "\n");
  ASSERT_EQ(rotate_journal_if_over(log, bound), JournalRotation::rotated);
  EXPECT_TRUE(fs::exists(tmp / "runtime.20270112_090004_1.log"));
  EXPECT_EQ(journal_parts(log, bound).size(), 3u);
}

// A live file far past its bound (planted: 512 MiB, most of it a hole) is
// bounded by reading its tail alone, whichever way the journal keeps its
// past.
TEST(JournalBound, AnOversizedLiveFileIsBoundedByReadingItsTailAlone) {
  constexpr std::uintmax_t kPlanted = std::uintmax_t{512} << 20;
  struct Case {
    const char* name;
    JournalBound bound;
    fs::path kept;  // relative to the folder: where the tail goes
  } cases[] = {
      {"cut", JournalBound{.max_bytes = 1 << 20, .keep_bytes = 256 << 10, .max_lines = 1000}, "j.ndjson"},
      {"rotated", JournalBound{.max_bytes = 1 << 20, .generations = 1, .max_lines = 1000}, "j.ndjson.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path j = tmp / "j.ndjson";
    {
      const int fd = ::open(j.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kPlanted - (2 << 20))), 0);
      ::close(fd);
    }
    std::string tail;
    for (int n = 0; tail.size() < (2u << 20); ++n) tail += numbered_line(n);
    ASSERT_TRUE(append_text(j, tail));
    const long long before = bytes_read_so_far();
    ASSERT_TRUE(append_journal_text(j, numbered_line(-1), c.bound));
    const long long read = bytes_read_so_far() - before;
    EXPECT_LE(read, static_cast<long long>(2 * c.bound.max_bytes)) << "read " << read << " bytes";
    std::uintmax_t on_disk = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) on_disk += fs::file_size(e.path());
    EXPECT_LE(on_disk, c.bound.disk_bytes(numbered_line(0).size()));
    const auto kept = numbers_in({tmp / c.kept.string()});
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), 1000u);
    EXPECT_EQ(kept.back(), -1);  // the appended line is the newest kept
  }
}

// Another process appends (keeping the journal to the same bound) while
// this one rotates it again and again: every line arrives whole, in a file
// that bears the journal's name or one of its parts, none is lost.
TEST(JournalBound, LinesAnotherProcessAppendsWhileTheJournalIsRotatedAreAllKept) {
  TempDir tmp;
  const fs::path j = tmp / "ledger.ndjson";
  const JournalBound bound{.max_bytes = 4096, .generations = 200};
  constexpr int kAppends = 1500;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kAppends; ++i)
      if (!append_journal_text(j, numbered_line(i), bound)) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  bool done = false;
  for (int round = 0; !done; ++round) {
    rotate_journal_if_over(j, bound);
    done = ::waitpid(child, &status, WNOHANG) == child;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto files = journal_parts(j, bound);
  std::reverse(files.begin(), files.end());
  files.push_back(j);
  const auto seen = numbers_in(files);
  std::set<long long> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kAppends));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kAppends));
}

// A journal whose lock another process holds (hung, say) is appended to
// within the bounded wait, without the lock and without cutting it.
TEST(JournalBound, ABoundedAppendDoesNotWaitForAHeldLock) {
  TempDir tmp;
  const fs::path j = tmp / "events.ndjson";
  write_file(j, std::string(200, 'a') + "\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(j.c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char x = 0;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  // Returning at all while the other process holds the lock is the bound:
  // an unbounded wait would hang here until the test's time-out.
  EXPECT_TRUE(append_journal_text(j, "{\"held\": true}\n", JournalBound{.max_bytes = 100}, {.lock_wait_s = 0.2}));
  EXPECT_EQ(rotate_journal_if_over(j, JournalBound{.max_bytes = 100}, 0.1), JournalRotation::busy);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_NE(read_file(j).find("{\"held\": true}\n"), std::string::npos);
  EXPECT_GT(fs::file_size(j), 200u);  // not cut while another holds the lock
  EXPECT_EQ(rotate_journal_if_over(j, JournalBound{.max_bytes = 100}, 0.1), JournalRotation::cut);
}

// A process whose standard output and error a start appended to a log: past
// its bound the log is rotated and both descriptors write into the new file.
TEST(JournalBound, AProcesssOwnRedirectedOutputFollowsItsRotation) {
  TempDir tmp;
  const fs::path log = tmp / "daemon.log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    const std::string old_line = std::string(99, 'o') + "\n";
    for (int i = 0; i < 15; ++i) (void)!::write(STDOUT_FILENO, old_line.data(), old_line.size());
    const auto rotated = rotate_redirected_output([&](const fs::path& file) -> std::optional<JournalBound> {
      if (file != log) return std::nullopt;
      return JournalBound{.max_bytes = 1000, .generations = 1};
    });
    (void)!::write(STDOUT_FILENO, "new out\n", 8);
    (void)!::write(STDERR_FILENO, "new err\n", 8);
    ::_exit(rotated == 1 ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(log), "new out\nnew err\n");
  EXPECT_EQ(fs::file_size(tmp / "daemon.log.1"), 1500u);
}

TEST(JournalBound, ReadsABoundedTail) {
  TempDir tmp;
  const fs::path j = tmp / "j.ndjson";
  write_file(j, "one\ntwo\nthree\nfour");
  EXPECT_EQ(read_journal_tail(j, 100).value_or("?"), "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(read_journal_tail(j, 12).value_or("?"), "three\nfour\n");  // "o\nthree\nfour": a part line goes
  EXPECT_EQ(read_journal_tail(j, 100, 2).value_or("?"), "three\nfour\n");
  EXPECT_FALSE(read_journal_tail(tmp / "missing", 10));
}

}  // namespace PELMORA_UNITY_ID
