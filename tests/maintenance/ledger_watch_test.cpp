// The ledger watcher's analysis and help requests, in process, over ledgers
// written for each case.

#include "maintenance/ledger_watch.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json.hpp"
#include "support/test_support.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

// Builds small ledgers row by row and checks what the watcher makes of them: the figures of its
// analysis and the help request it may file. Tests join Row lists with repeat and the + operator,
// write_ledger turns them into JSON lines, and a LedgerWatcher over the same paths reads them
// back. Row order is trade order, so a loss streak is read from the end of the list.
struct Row {
  const char* strategy;
  double pnl;
};

class LedgerWatch : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  LedgerWatchPaths paths{tmp.path()};
  std::ostringstream out;

  // Every ledger opens with a line that is not JSON and an empty line, so each expected figure
  // also shows that neither disturbs the analysis.
  void write_ledger(const std::vector<Row>& rows) {
    std::string text = "damaged line\n\n";
    for (const auto& r : rows) text += base::dump_line(Json{{"strategy_id", r.strategy}, {"pnl", r.pnl}}) + "\n";
    testing::write_file(paths.ledger(), text);
  }
  std::size_t help_files() {
    std::error_code ec;
    const auto dir = tmp.path() / "logs" / "help_requests";
    if (!fs::exists(dir)) return 0;
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  }
};

std::vector<Row> repeat(const char* strategy, double pnl, int n) { return std::vector<Row>(n, Row{strategy, pnl}); }
std::vector<Row> operator+(std::vector<Row> a, const std::vector<Row>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(LedgerWatch, NeedsTenRows) {
  LedgerWatcher w(paths, out);
  // Nine rows plus the damaged and the empty line make eleven lines, so the refusal shows that the
  // threshold of ten counts readable rows, not lines.
  write_ledger(repeat("a", 1.0, 9));
  EXPECT_FALSE(w.analyze());
  write_ledger(repeat("a", 1.0, 10));
  const auto r = w.analyze();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["perf"]["a"]["wr"], 99.9);
  EXPECT_EQ((*r)["consecutive_losses"], 0);
}

TEST_F(LedgerWatch, IssuesStreaksAndHelpRequests) {
  // A request needs both a streak of five and a strategy issue: the third case has the issue but a
  // streak of 4, the last a streak of 13 but no issue.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    int streak;
    bool files_request;
  } cases[] = {
      // Five decided trades of "bad", one won: the sum decides the issue.
      {"sum -30.0 is no issue", repeat("ok", 1.0, 5) + std::vector<Row>{{"bad", 6.0}} + repeat("bad", -9.0, 4), 4,
       false},
      {"sum -30.5 is an issue, streak 5",
       repeat("ok", 1.0, 5) + std::vector<Row>{{"bad", 5.5}} + repeat("bad", -9.0, 4) + std::vector<Row>{{"ok", -0.1}},
       5, true},
      {"streak 4 never files", repeat("ok", 1.0, 5) + std::vector<Row>{{"bad", 1.0}} + repeat("bad", -20.0, 4), 4,
       false},
      {"a zero ends the streak",
       repeat("bad", -20.0, 6) + std::vector<Row>{{"ok", 0.0}} + repeat("ok", 1.0, 3) + repeat("bad", -1.0, 2), 2,
       false},
      // 7 wins in 20: a win rate of exactly 0.35 is no issue.
      {"win rate 0.35 is none", repeat("edge", 1.0, 7) + repeat("edge", -10.0, 13), 13, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path() / "logs" / "help_requests");
    write_ledger(c.rows);
    LedgerWatcher w(paths, out);
    const auto r = w.analyze();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["consecutive_losses"], c.streak);
    ASSERT_EQ(help_files(), c.files_request ? 1u : 0u);
    if (!c.files_request) continue;
    const Json request = testing::read_json_file(fs::directory_iterator(tmp.path() / "logs" / "help_requests")->path());
    EXPECT_EQ(request["title"], "连续5笔亏损");
    // One win in five is 20%, and 5.5 - 4 * 9 = -30.5 prints as -30 because the half goes to the
    // even neighbour.
    EXPECT_EQ(request["context"]["issues"], Json::array({"bad:WR=20% PnL=$-30"}));
    EXPECT_EQ(request["status"], "pending");
    EXPECT_NE(testing::read_file(paths.journal()).find("求助: 连续5笔亏损 + 1个策略异常"), std::string::npos);
  }
}

TEST_F(LedgerWatch, PerfListsStrategiesWithThreeDecidedTrades) {
  // The five zero rows of "flat" are not decided trades, yet they bring the ledger to the ten rows
  // the analysis needs (3 + 2 + 5).
  write_ledger(repeat("three", 1.0, 2) + repeat("three", -1.0, 1) + repeat("two", 1.0, 2) + repeat("flat", 0.0, 5));
  LedgerWatcher w(paths, out);
  const Json perf = (*w.analyze())["perf"];
  EXPECT_TRUE(perf.contains("three"));
  EXPECT_FALSE(perf.contains("two"));
  EXPECT_FALSE(perf.contains("flat"));
  EXPECT_EQ(perf["three"]["pnl"], 1.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
