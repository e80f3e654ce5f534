/*
 * Checks how live trading evidence leads to a downgrade or a retirement, and which files record
 * it. An evaluation reads the trading ledger, the arena standings and the strategy's manifest, and
 * returns reasons with two verdict flags. A change of level updates the manifest where there is
 * one and adds a line to a journal; retirement also enters the id in a map, which is what
 * is_retired consults. The tests plant these files first and often use a fresh object to read them
 * back, so the results must come from disk.
 */
#include "authoring/strategy_retirement.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "authoring/strategy_arena.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "strategy/plugin_files.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace fs = std::filesystem;
namespace pt = pelmora::testing;

class Retirement : public ::testing::Test {
 protected:
  fs::path manifest(const std::string& id) const { return fx.app_dir() / "strategies" / (id + ".manifest.json"); }
  // The non-ASCII name is there so that a later test can show that a level change keeps the other
  // keys intact.
  void plant(const std::string& id, const std::string& level) {
    pt::write_file(
        manifest(id),
        Json{{"strategy_id", id}, {"entrypoint", "strategies." + id}, {"name", "名字"}, {"trust_level", level}}.dump());
  }
  // A manifest without a level reads as "?", which matches no expected level and so fails the
  // comparison.
  std::string level(const std::string& id) const {
    return pt::read_json_file(manifest(id)).value("trust_level", std::string("?"));
  }
  // Live rows, oldest first, one hour apart, ending `newest_age_days` ago.
  void ledger(const std::string& id, const std::vector<double>& pnls, double newest_age_days = 0.0) {
    std::string text;
    // Taken from the real clock, because the age of a trade is measured against the present.
    const double end = base::to_epoch(base::now()) - newest_age_days * 86400.0;
    for (size_t i = 0; i < pnls.size(); ++i) {
      // For three rows the times are two hours before the end, one hour before it and the end
      // itself. An empty list never gets here, so size() - 1 does not wrap around.
      const double t = end - static_cast<double>(pnls.size() - 1 - i) * 3600.0;
      text += Json{{"strategy_id", id},
                   {"mode", "live"},
                   {"pnl", pnls[i]},
                   {"timestamp", base::fmt_iso_utc(base::from_epoch(t))}}
                  .dump() +
              "\n";
    }
    // Replaces the whole ledger, so a test sees only the rows of its latest call.
    pt::write_file(fx.app_dir() / "logs" / "trading_ledger.ndjson", text);
  }
  // rows(30, 3) gives 27 losses followed by 3 wins, a win rate of 10%. With the wins newest, such
  // a ledger has no losing streak at its end.
  static std::vector<double> rows(int n, int wins, double win = 10.0, double loss = -1.0) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(i >= n - wins ? win : loss);  // the wins newest
    return out;
  }
  pt::AppDirFixture fx;
};

TEST_F(Retirement, EvidenceGivesTheDocumentedReasons) {
  // Several cases sit on either side of a limit. The win rate is judged from 30 rows on, so 29
  // similar rows give no reason; the time without a win is reported for eleven rows but not for
  // ten.
  struct Case {
    const char* name;
    std::vector<double> pnls;
    double age_days;
    std::vector<std::string> want;
  } cases[] = {
      {"29 rows at 10 percent", rows(29, 3, 1.0, -0.01), 0.0, {}},
      {"30 rows at 10 percent", rows(30, 3, 1.0, -0.01), 0.0, {"win rate 10.0% below 30.0% over 30 live trades"}},
      {"drawdown",
       [] {
         // The total rises to 100 and falls to 40, a drawdown of 60%. The 28 rows that follow
         // alternate between 1 and -1, which brings the wins to 15 of 30, so the win rate adds no
         // reason of its own.
         std::vector<double> r{100, -60};
         for (int i = 0; i < 28; ++i) r.push_back(i % 2 ? -1.0 : 1.0);
         return r;
       }(),
       0.0,
       {"max drawdown 60.0% exceeds 40.0%"}},
      {"zero pnl counts toward the streak",
       [] {
         auto r = rows(12, 12, 1.0);
         // Four wins followed by eight zeros. The zeros end the ledger, so they form the current
         // streak.
         for (int i = 4; i < 12; ++i) r[i] = 0.0;
         return r;
       }(),
       0.0,
       {}},
      {"eleven rows without a win", rows(11, 0), 20.0, {"20 days since last winning trade"}},
      {"ten rows without a win", rows(10, 0), 20.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ledger("s1", c.pnls, c.age_days);
    const Json e = AutonomousRetirement().evaluate("s1");
    std::vector<std::string> got;
    for (const auto& r : e["reasons"]) got.push_back(r.get<std::string>());
    EXPECT_EQ(got, c.want);
  }
  ledger("s1", [] {
    auto r = rows(12, 12, 1.0);
    for (int i = 4; i < 12; ++i) r[i] = 0.0;
    return r;
  }());
  // All eight zero rows count as losses in the evidence, though the same ledger gave no reason in
  // the table above.
  EXPECT_EQ(AutonomousRetirement().evaluate("s1")["evidence"]["consecutive_losses"], 8);
}

TEST_F(Retirement, VerdictDependsOnLevelAndReasonCount) {
  // Two reasons: a low win rate and an arena bottom streak; one: the streak.
  pt::write_file(fx.app_dir() / "logs" / "arena_state.json",
                 Json{{"standings", {{"two", {{"bottom_streak", 3}}}, {"one", {{"bottom_streak", 3}}}}}}.dump());
  // Retirement needs both reasons and a level that allows it: two reasons retire a paper strategy
  // but only downgrade a proven one. One reason leads to a downgrade, and a strategy already
  // retired gets neither flag.
  struct Case {
    const char* level;
    bool two;
    bool retire;
    bool down;
  } cases[] = {
      {"paper", true, true, false},    {"paper", false, false, true},   {"proven", true, false, true},
      {"retired", true, false, false}, {"sandbox", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + (c.two ? " two" : " one"));
    const std::string id = c.two ? "two" : "one";
    plant(id, c.level);
    // The ledger names only "two", so "one" is judged on its arena streak alone.
    ledger("two", rows(30, 0));
    const Json e = AutonomousRetirement().evaluate(id);
    EXPECT_EQ(e["should_retire"], c.retire);
    EXPECT_EQ(e["should_downgrade"], c.down);
    EXPECT_EQ(e["current_trust_level"], c.level);
  }
}

TEST_F(Retirement, DowngradeNeverRaisesAndFollowsThePath) {
  // The main path runs proven, live_full, live_reduced, paper, retired, one step per call. "full"
  // and "canary" go straight to paper, and sandbox and marketplace have nothing below them but
  // retirement.
  struct Case {
    const char* from;
    const char* to;
    const char* action;
  } cases[] = {
      {"proven", "live_full", "downgrade"},   {"live_full", "live_reduced", "downgrade"},
      {"live_reduced", "paper", "downgrade"}, {"paper", "retired", "retire"},
      {"full", "paper", "downgrade"},         {"canary", "paper", "downgrade"},
      {"sandbox", "retired", "retire"},       {"marketplace", "retired", "retire"},
      {"retired", "retired", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    // Each level gets an id of its own, so the history of one case cannot add to another's.
    const std::string id = std::string("s_") + c.from;
    plant(id, c.from);
    AutonomousRetirement r;
    const Json out = r.downgrade(id, "unfit");
    EXPECT_EQ(out["action"], c.action);
    EXPECT_EQ(out["new_level"], c.to);
    EXPECT_EQ(level(id), c.to);
    // For the strategy that starts out as retired nothing is done, so its id never enters the map
    // and is_retired stays false although the manifest says retired.
    EXPECT_EQ(AutonomousRetirement().is_retired(id), std::string(c.to) == "retired" && std::string(c.action) != "none");
    EXPECT_EQ(r.get_downgrade_history(id).size(), std::string(c.action) == "none" ? 0u : 1u);
  }
  EXPECT_EQ(pt::read_json_file(manifest("s_paper"))["name"], "名字");  // other keys kept
  EXPECT_TRUE(pt::read_json_file(manifest("s_paper")).contains("updated_at"));
}

// An id without a manifest can still change level. The change is recorded in the map or the
// journal, but no manifest file may be created for it.
TEST_F(Retirement, BuiltinAndUnsafeIdsGetNoManifest) {
  AutonomousRetirement r;
  EXPECT_EQ(r.current_level("ema_macd"), "builtin");
  EXPECT_EQ(r.downgrade("ema_macd")["new_level"], "paper");
  EXPECT_EQ(r.retire("../escape", "bad")["new_level"], "retired");
  EXPECT_FALSE(fs::exists(manifest("ema_macd")));
  // This is where "../escape" would lead if it were joined to the strategies directory.
  EXPECT_FALSE(fs::exists(fx.app_dir() / "escape.manifest.json"));
  const Json map = pt::read_json_file(fx.app_dir() / "logs" / "retired_strategies.json");
  EXPECT_EQ(map["../escape"]["final_level"], "retired");
  EXPECT_EQ(map["../escape"]["reason"], "bad");
  // A damaged map reads as empty; the journal holds one line per change.
  pt::write_file(fx.app_dir() / "logs" / "retired_strategies.json", "{broken");
  EXPECT_FALSE(AutonomousRetirement().is_retired("../escape"));
  // The two lines are the downgrade of ema_macd and the retirement of "../escape"; damage to the
  // map does not touch the journal.
  EXPECT_EQ(base::read_ndjson(fx.app_dir() / "logs" / "retirement_downgrades.ndjson").size(), 2u);
}

// Whole-file rewrites replace the file or leave it as it was: a failed
// replacement reaches the caller and the old text stays.
TEST_F(Retirement, FailedRewritesKeepTheOldFiles) {
  plant("s1", "paper");
  AutonomousRetirement r;
  // Retiring another id and resetting the arena create both files, so there is old content to
  // compare with afterwards.
  r.retire("s0", "first");
  StrategyArena().reset();
  const fs::path logs = fx.app_dir() / "logs";
  const std::string map_before = pt::read_file(logs / "retired_strategies.json");
  const std::string arena_before = pt::read_file(logs / "arena_state.json");
  const std::string manifest_before = pt::read_file(manifest("s1"));
  // Makes each atomic replacement fail at the rename with an I/O error, after the new text has
  // been prepared.
  base::set_atomic_rename_hook([](const fs::path&, const fs::path&) { return EIO; });
  struct Case {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"retired map", [&] { r.retire("s1", "second"); }},
      {"arena state", [&] { StrategyArena().reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so the loop goes on after a failure and the hook below is still
    // removed.
    EXPECT_THROW(c.act(), std::runtime_error);
  }
  // Must be cleared before the test ends, or later rewrites would go on failing.
  base::set_atomic_rename_hook(nullptr);
  EXPECT_EQ(pt::read_file(logs / "retired_strategies.json"), map_before);
  EXPECT_EQ(pt::read_file(logs / "arena_state.json"), arena_before);
  EXPECT_EQ(pt::read_file(manifest("s1")), manifest_before);  // a failed manifest write is ignored
}

TEST_F(Retirement, ToolRunsByHand) {
  plant("s1", "live_full");
  // The cases run in order on the same files. The downgrade comes first and moves live_full one
  // step down; the evaluation and the plain listing after it must leave that level alone.
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* key;
  } cases[] = {
      {{"strategy_retirement", "--downgrade", "s1", "--reason", "by hand"}, 0, "changes"},
      {{"strategy_retirement", "--evaluate", "s1"}, 0, "evaluations"},
      {{"strategy_retirement"}, 0, "retired"},
      {{"strategy_retirement", "--bogus"}, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The first argument is the program name, as in argv. An unknown option returns 2.
    EXPECT_EQ(strategy_retirement_tool_main(c.args), c.rc);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    // A null key marks the failing call, whose output need not be JSON and is therefore not
    // parsed.
    if (c.key) EXPECT_TRUE(Json::parse(out).contains(c.key)) << out;
  }
  EXPECT_EQ(level("s1"), "live_reduced");
  // The first journal line belongs to the first case and shows that the text given with --reason
  // is stored.
  EXPECT_EQ(base::read_ndjson(fx.app_dir() / "logs" / "retirement_downgrades.ndjson")[0]["reason"], "by hand");
}

}  // namespace PELMORA_UNITY_ID
