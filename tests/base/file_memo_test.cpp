#include "base/file_memo.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

// Sets a file's modification time `seconds` into the past (a settled file).
void age_file(const fs::path& path, int seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct utimbuf times {st.st_atime, st.st_mtime - seconds};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// When the kept value is handed out again, and when the file must be read.
TEST(JsonFileMemo, KeptValueOnlyWhileTheFileIsTheOneItCameFrom) {
  struct Case {
    const char* name;
    bool written_here;                           // kept through keep_written, else keep_read
    bool settle;                                 // the file is older than a second when kept
    std::function<void(const fs::path&)> then;   // what happens to the file afterwards
    bool expect_kept;
  };
  const std::vector<Case> cases = {
      {"own write, untouched", true, false, [](const fs::path&) {}, true},
      {"own write, replaced by another writer", true, false,
       [](const fs::path& p) { ASSERT_TRUE(base::atomic_write_text(p, R"({"a": 1})")); }, false},
      {"own write, rewritten in place longer", true, false,
       [](const fs::path& p) { write_file(p, R"({"a": 22})"); }, false},
      {"own write, removed", true, false, [](const fs::path& p) { fs::remove(p); }, false},
      {"read, not settled", false, false, [](const fs::path&) {}, false},
      {"read, settled and untouched", false, true, [](const fs::path&) {}, true},
      {"read, settled, then rewritten", false, true, [](const fs::path& p) { write_file(p, R"({"a": 3})"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "state.json";
    base::JsonFileMemo memo;
    const Json value = {{"a", 0}};
    ASSERT_TRUE(base::atomic_write_text(file, R"({"a": 0})"));
    if (c.settle) age_file(file, 5);
    if (c.written_here)
      memo.keep_written(file, value);
    else
      memo.keep_read(file, base::probe_file(file), value);
    c.then(file);
    const auto kept = memo.find(file, base::probe_file(file));
    EXPECT_EQ(kept.has_value(), c.expect_kept);
    if (kept) EXPECT_EQ(*kept, value);
  }
}

TEST(JsonFileMemo, KeepsAFewFilesOldestDroppedFirst) {
  TempDir dir;
  base::JsonFileMemo memo(2);
  for (int i = 0; i < 3; ++i) {
    const fs::path file = dir / ("f" + std::to_string(i) + ".json");
    ASSERT_TRUE(base::atomic_write_text(file, "{}"));
    memo.keep_written(file, Json{{"i", i}});
  }
  EXPECT_FALSE(memo.find(dir / "f0.json", base::probe_file(dir / "f0.json")));
  EXPECT_EQ(memo.find(dir / "f2.json", base::probe_file(dir / "f2.json")), (Json{{"i", 2}}));
}

// One look at a file per scope (a decision cycle): within the scope a file
// another writer changed keeps the look the memo took; the memo's own write
// and `forget` renew it; the next scope looks again, so every change by
// another writer (replaced, created, removed) is seen by the next cycle, and
// outside any scope by the very next probe.
TEST(JsonFileMemo, LooksAtAFileOncePerScopeAndAgainInTheNext) {
  struct Case {
    const char* name;
    bool exists_first;
    std::function<void(const fs::path&)> change;  // by another writer
  };
  const std::vector<Case> cases = {
      {"replaced", true, [](const fs::path& p) { ASSERT_TRUE(base::atomic_write_text(p, R"({"a": 1})")); }},
      {"rewritten in place longer", true, [](const fs::path& p) { write_file(p, R"({"a": 22})"); }},
      {"removed", true, [](const fs::path& p) { fs::remove(p); }},
      {"created", false, [](const fs::path& p) { write_file(p, R"({"a": 3})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "state.json";
    if (c.exists_first) ASSERT_TRUE(base::atomic_write_text(file, R"({"a": 0})"));
    base::JsonFileMemo memo;
    base::FileProbe first;
    {
      const base::FileLookScope cycle;
      first = memo.probe(file);
      EXPECT_EQ(first.missing, !c.exists_first);
      c.change(file);
      const base::FileLookScope nested;  // no new look
      const base::FileProbe again = memo.probe(file);
      EXPECT_EQ(again.identity, first.identity);
      EXPECT_EQ(again.missing, first.missing);
    }
    EXPECT_EQ(base::file_look_round(), 0u);
    const base::FileProbe now = base::probe_file(file);
    {
      const base::FileLookScope next_cycle;
      const base::FileProbe seen = memo.probe(file);
      EXPECT_EQ(seen.identity, now.identity);
      EXPECT_EQ(seen.missing, now.missing);
      EXPECT_NE(seen.identity, first.identity);
    }
    // Outside any scope every probe looks.
    c.change(file);
    EXPECT_EQ(memo.probe(file).identity, base::probe_file(file).identity);
  }
}

TEST(JsonFileMemo, OwnWriteAndForgetRenewTheLookWithinTheScope) {
  TempDir dir;
  const fs::path file = dir / "state.json";
  base::JsonFileMemo memo;
  const base::FileLookScope cycle;
  EXPECT_TRUE(memo.probe(file).missing);
  ASSERT_TRUE(base::atomic_write_text(file, R"({"a": 1})"));
  memo.keep_written(file, Json{{"a", 1}});
  const base::FileProbe written = memo.probe(file);
  ASSERT_TRUE(written.identity);
  EXPECT_EQ(written.identity, base::probe_file(file).identity);
  EXPECT_EQ(memo.find(file, written), (Json{{"a", 1}}));

  ASSERT_TRUE(base::atomic_write_text(file, R"({"a": 2})"));  // another writer
  EXPECT_EQ(memo.probe(file).identity, written.identity);
  memo.forget(file);
  EXPECT_EQ(memo.probe(file).identity, base::probe_file(file).identity);
  EXPECT_NE(memo.look_again(file).identity, written.identity);
}

// A value taken for a change leaves the memo (a reader sharing it keeps its
// copy unchanged); given back unchanged it serves again, unless the file was
// replaced meanwhile.
TEST(JsonFileMemo, TakenValueLeavesTheMemoAndComesBackOnlyOverTheSameFile) {
  TempDir dir;
  const fs::path file = dir / "state.json";
  ASSERT_TRUE(base::atomic_write_text(file, R"({"a": 0})"));
  base::JsonFileMemo memo;
  memo.keep_written(file, Json{{"a", 0}});
  const std::shared_ptr<const Json> shared = memo.find_shared(file, base::probe_file(file));
  ASSERT_TRUE(shared);

  auto taken = memo.take(file, base::probe_file(file));
  ASSERT_TRUE(taken);
  EXPECT_FALSE(memo.find_shared(file, base::probe_file(file)));
  taken->value["a"] = 1;
  EXPECT_EQ(*shared, (Json{{"a", 0}}));  // the reader's value is not the one changed

  taken->value["a"] = 0;
  memo.give_back(file, std::move(*taken));
  EXPECT_EQ(memo.find(file, base::probe_file(file)), (Json{{"a", 0}}));

  taken = memo.take(file, base::probe_file(file));
  ASSERT_TRUE(taken);
  ASSERT_TRUE(base::atomic_write_text(file, R"({"a": 5})"));  // another writer
  memo.give_back(file, std::move(*taken));
  EXPECT_FALSE(memo.find(file, base::probe_file(file)));
}

// A value derived from another writer's file: derived again for every new
// content, even one that keeps size and modification time; never another
// file's value; a settled untouched file is not even read.
TEST(DerivedFileMemo, DerivesOncePerContentOfEachFile) {
  TempDir dir;
  const fs::path a = dir / "a.json", b = dir / "b.json";
  write_file(a, "one");
  write_file(b, "two");
  int derived = 0;
  const auto derive = [&](const std::string& bytes) {
    ++derived;
    return bytes;
  };
  base::DerivedFileMemo<std::string> memo(4);
  EXPECT_EQ(*memo.get(a, derive), "one");
  EXPECT_EQ(*memo.get(a, derive), "one");
  EXPECT_EQ(derived, 1);
  EXPECT_EQ(*memo.get(b, derive), "two");
  EXPECT_EQ(derived, 2);

  // Same size, the modification time put back to the nanosecond.
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  write_file(a, "won");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  EXPECT_EQ(*memo.get(a, derive), "won");
  EXPECT_EQ(derived, 3);

  ASSERT_TRUE(base::atomic_write_text(a, "three"));
  EXPECT_EQ(*memo.get(a, derive), "three");
  fs::remove(a);
  EXPECT_EQ(memo.get(a, derive), nullptr);

  age_file(b, 5);
  EXPECT_EQ(*memo.get(b, derive), "two");  // read once more: it settled since
  const auto reads = base::file_read_count();
  EXPECT_EQ(*memo.get(b, derive), "two");
  EXPECT_EQ(base::file_read_count(), reads);
  EXPECT_EQ(derived, 4);
}

// Files holding the very same bytes share one derivation when the memo is
// told the value depends on the bytes alone; a file that changes (even to
// the same size within the same second) is derived again and never served
// its old value or another file's.
TEST(DerivedFileMemo, SameBytesUnderTwoPathsAreDerivedOnceWhenShared) {
  TempDir dir;
  const fs::path a = dir / "status.json", b = dir / "snapshot.json";
  write_file(a, "same");
  write_file(b, "same");
  int derived = 0;
  const auto derive = [&](const std::string& bytes) {
    ++derived;
    return bytes;
  };
  base::DerivedFileMemo<std::string> shared(4, base::SameBytes::shared_across_files);
  EXPECT_EQ(*shared.get(a, derive), "same");
  EXPECT_EQ(*shared.get(b, derive), "same");
  EXPECT_EQ(derived, 1);

  struct stat before {};
  ASSERT_EQ(::stat(b.c_str(), &before), 0);
  write_file(b, "diff");  // same size, the modification time put back
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
  EXPECT_EQ(*shared.get(b, derive), "diff");
  EXPECT_EQ(*shared.get(a, derive), "same");
  EXPECT_EQ(derived, 2);
  write_file(a, "diff");
  EXPECT_EQ(*shared.get(a, derive), "diff");
  EXPECT_EQ(derived, 2);

  base::DerivedFileMemo<std::string> per_file(4);
  EXPECT_EQ(*per_file.get(a, derive), "diff");
  EXPECT_EQ(*per_file.get(b, derive), "diff");
  EXPECT_EQ(derived, 4);
}

// A rewrite is skipped only for the very bytes this process last wrote, over
// the file as that write left it, at least as durably as asked.
TEST(WrittenFileMemo, SkipsOnlyItsOwnBytesOverItsOwnFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> then;  // what happens to the file after the first write
    std::string text;                           // the second write
    base::Durability durability;
    bool expect_written;
  };
  const auto view = base::Durability::view;
  const auto synced = base::Durability::synced;
  const std::vector<Case> cases = {
      {"same bytes, untouched", [](const fs::path&) {}, "{\"a\": 1}", view, false},
      {"other bytes", [](const fs::path&) {}, "{\"a\": 2}", view, true},
      {"same bytes, replaced by another writer",
       [](const fs::path& p) { ASSERT_TRUE(base::atomic_write_text(p, "{\"a\": 1}")); }, "{\"a\": 1}", view, true},
      {"same bytes, rewritten in place longer", [](const fs::path& p) { write_file(p, "{\"a\": 19}"); },
       "{\"a\": 1}", view, true},
      {"same bytes, removed", [](const fs::path& p) { fs::remove(p); }, "{\"a\": 1}", view, true},
      {"same bytes, a sync asked of an unsynced write", [](const fs::path&) {}, "{\"a\": 1}", synced, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "view.json";
    base::WrittenFileMemo memo;
    ASSERT_TRUE(base::replace_whole_file_unless_held(memo, file, "{\"a\": 1}", view));
    c.then(file);
    const auto replaced = base::file_replacement_count();
    ASSERT_TRUE(base::replace_whole_file_unless_held(memo, file, c.text, c.durability));
    EXPECT_EQ(base::file_replacement_count() - replaced, c.expect_written ? 1u : 0u);
    EXPECT_EQ(*base::read_text(file), c.text);
  }
}

}  // namespace PELMORA_UNITY_ID
