#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/file_identity.hpp"
#include "base/file_memo.hpp"
#include "bridge/advisor_looks.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A replacement as the advisor makes it: a new file renamed over the old.
void replace(const fs::path& path, const std::string& text) {
  write_file(path.string() + ".new", text);
  fs::rename(path.string() + ".new", path);
}

// Within one cycle a path is looked at once; the next cycle sees what
// changed meanwhile, and outside any cycle every look is a fresh one.
TEST(AdvisorLooks, OneLookAPathPerCycle) {
  TempDir tmp;
  const fs::path status = tmp / "terminal_status.json";
  const fs::path snapshot = tmp / "market_snapshot.json";
  replace(status, "{\"a\":1}");
  {
    const base::FileLookScope cycle;
    const base::FileProbe first = look_advisor_file(status);
    ASSERT_TRUE(first.regular);
    EXPECT_TRUE(look_advisor_file(snapshot).missing);
    const auto bytes = read_advisor_file(status);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "{\"a\":1}");
    EXPECT_FALSE(read_advisor_file(snapshot));
    replace(status, "{\"a\":22}");
    write_file(snapshot, "{}");
    EXPECT_EQ(look_advisor_file(status).identity, first.identity);  // the cycle's look
    EXPECT_EQ(read_advisor_file(status), bytes);                     // and its bytes
    EXPECT_TRUE(look_advisor_file(snapshot).missing);
    {
      const base::FileLookScope inner;  // nested: the same cycle
      EXPECT_EQ(look_advisor_file(status).identity, first.identity);
    }
    // The engine's own removal is seen at once.
    fs::remove(status);
    forget_advisor_look(status);
    EXPECT_TRUE(look_advisor_file(status).missing);
    EXPECT_FALSE(read_advisor_file(status));
  }
  replace(status, "{\"a\":333}");
  {
    const base::FileLookScope next;
    EXPECT_EQ(look_advisor_file(status).identity, base::probe_file(status).identity);
    EXPECT_TRUE(look_advisor_file(snapshot).regular);
    EXPECT_EQ(*read_advisor_file(status), "{\"a\":333}");
    EXPECT_EQ(*read_advisor_file(snapshot), "{}");
  }
  // Outside a cycle every look asks the file system.
  replace(status, "{\"a\":4444}");
  const base::FileProbe now = look_advisor_file(status);
  EXPECT_EQ(now.identity, base::probe_file(status).identity);
  EXPECT_EQ(now.identity->size, 10);
  const auto first = read_advisor_file(status);
  replace(status, "{\"a\":55555}");
  EXPECT_EQ(*first, "{\"a\":4444}");
  EXPECT_EQ(*read_advisor_file(status), "{\"a\":55555}");
}

// The derived value is made once per content, whichever look found the
// file; a new content is always derived again, and what cannot be read (or
// is too large) gives nothing.
TEST(AdvisorLooks, DerivedOncePerContent) {
  TempDir tmp;
  const fs::path a = tmp / "a.json";
  const fs::path b = tmp / "b.json";
  AdvisorFileMemo<std::string> memo(8);
  AdvisorFileMemo<std::string> shared(8, true);
  std::atomic<int> derived{0};
  const auto derive = [&](const std::string& bytes) {
    ++derived;
    return "<" + bytes + ">";
  };
  struct Step {
    const char* what;
    const char* write;  // null: leave the file as it is
    std::uintmax_t max_bytes;
    const char* want;   // null: nothing
    int derivations;    // after the step
  } steps[] = {
      {"first content", "one", 100, "<one>", 1},
      {"unchanged", nullptr, 100, "<one>", 1},
      {"the same bytes again, another file", "one", 100, "<one>", 1},
      {"new bytes", "two", 100, "<two>", 2},
      {"too large", "three", 4, nullptr, 2},
      {"within the limit again", "four", 100, "<four>", 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.write) replace(a, s.write);
    const auto got = memo.get(a, base::probe_file(a), derive, s.max_bytes);
    if (s.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, s.want);
    } else {
      EXPECT_FALSE(got);
    }
    EXPECT_EQ(derived.load(), s.derivations);
  }
  fs::remove(a);
  EXPECT_FALSE(memo.get(a, base::probe_file(a), derive));
  fs::create_directories(a);
  EXPECT_FALSE(memo.get(a, base::probe_file(a), derive));

  // Shared across files: a file holding the bytes another kept file holds
  // takes its value.
  derived = 0;
  replace(b, "same");
  fs::remove(a);
  replace(a, "same");
  const auto from_b = shared.get(b, base::probe_file(b), derive);
  const auto from_a = shared.get(a, base::probe_file(a), derive);
  ASSERT_TRUE(from_a && from_b);
  EXPECT_EQ(from_a.get(), from_b.get());
  EXPECT_EQ(derived.load(), 1);

  // Within a cycle a memo of shared reads takes the cycle's bytes; one of
  // its own reads the file afresh.
  AdvisorFileMemo<std::string> own(8, false, ReadsInCycle::own);
  AdvisorFileMemo<std::string> cycle(8);
  const base::FileLookScope scope;
  replace(a, "before");
  EXPECT_EQ(*read_advisor_file(a), "before");
  replace(a, "after");
  EXPECT_EQ(*cycle.get(a, base::probe_file(a), derive), "<before>");
  EXPECT_EQ(*own.get(a, base::probe_file(a), derive), "<after>");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
