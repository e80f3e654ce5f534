/*
 * Checks the two logs that routing writes: a text log with one line per changed outcome, and a
 * trace log with one JSON record per selection stage. Both keep state for the whole process, such
 * as the last outcome and the first trace path, so the fixture resets it before and after each
 * test. Tests build a small snapshot, call the writer, and read the file back as lines. The text
 * log is also held to a size bound, and trace records can be gathered over a cycle.
 */
#include "routing/routing_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/kept_files.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;

// The confidence 0.6249 lies just below the point where two decimals would round up, so it prints
// as 0.62, the same as the 0.6201 used later.
Json rlog_snapshot(std::vector<std::string> candidates, const std::string& selected = "ema_macd") {
  return Json{{"selected_strategy_id", selected},
              {"route",
               {{"route_family", "trend"},
                {"allowed_side", "BUY"},
                {"candidate_strategy_ids", Json(candidates)},
                {"market_context",
                 {{"regime", "WEAK_TREND"}, {"regime_source", "4d"}, {"regime_confidence", 0.6249}}}}}};
}

std::vector<std::string> rlog_lines(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  // Trimmed before the split, so the newline that ends the file does not add an empty last entry
  // and the sizes count real lines.
  return base::split(base::trim(text), '\n');
}

class RoutingLog : public ::testing::Test {
 protected:
  ClockGuard clock;
  TempDir root;
  // Declared after root because its initializer calls root.path(), and members are initialized in
  // order of declaration.
  std::filesystem::path log = root.path() / "data" / "strategy_routing.log";
  // Without the reset, an outcome kept from an earlier test could equal the first one here and its
  // line would be left out.
  RoutingLog() { reset_routing_log_state(); }
  ~RoutingLog() override { reset_routing_log_state(); }
};

TEST_F(RoutingLog, WritesOnlyChangesOfTheOutcome) {
  const Json six = rlog_snapshot({"ema_macd", "adx_breakout", "wyckoff", "composite", "pullback_fade", "key_level"});
  _log_strategy_routing(root.path(), Json::object(), six);
  _log_strategy_routing(root.path(), Json::object(), six);
  Json sixth_changed = six;
  // Index 5 is the sixth candidate. The line shows the first five only, so this change is
  // invisible and must not add a line.
  sixth_changed["route"]["candidate_strategy_ids"][5] = "grid_osc";
  _log_strategy_routing(root.path(), Json::object(), sixth_changed);
  auto lines = rlog_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] regime=WEAK_TREND|source=4d|conf=0.62|family=trend|"
                          "candidates=ema_macd,adx_breakout,wyckoff,composite,pullback_fade|selected=ema_macd|side=BUY"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].front(), '[');
  EXPECT_EQ(read_file(log).back(), '\n');

  // The same confidence to two decimals, and garbage reasons alike in their
  // first 60 characters, are the same outcome.
  Json near = six;
  near["route"]["market_context"]["regime_confidence"] = 0.6201;
  _log_strategy_routing(root.path(), Json::object(), near);
  EXPECT_EQ(rlog_lines(log).size(), 1u);
  near["route"]["garbage_reason"] = std::string(60, 'g') + "-first";
  _log_strategy_routing(root.path(), Json::object(), near);
  near["route"]["garbage_reason"] = std::string(60, 'g') + "-second";
  _log_strategy_routing(root.path(), Json::object(), near);
  // The first garbage reason added a line. The second differs only after its 60th character, so
  // the count stays at two.
  EXPECT_EQ(rlog_lines(log).size(), 2u);

  _log_strategy_routing(root.path(), Json::object(), rlog_snapshot({"ema_macd"}, "rsi_extreme"));
  EXPECT_EQ(rlog_lines(log).size(), 3u);
}

// A missing key prints "?" while a present but empty selected id prints nothing, so the log keeps
// the two cases apart.
TEST_F(RoutingLog, LineFieldsForMissingKeys) {
  Json no_family = rlog_snapshot({});
  no_family["route"].erase("route_family");
  no_family.erase("selected_strategy_id");
  const std::string line = _routing_log_line(no_family);
  EXPECT_NE(line.find("|family=?|"), std::string::npos) << line;
  EXPECT_NE(line.find("|selected=?|"), std::string::npos) << line;
  EXPECT_NE(_routing_log_line(rlog_snapshot({}, "")).find("|selected=|"), std::string::npos);

  Json garbage = rlog_snapshot({});
  garbage["route"]["garbage_reason"] = std::string(80, 'g');
  garbage["route"]["fallback"] = "partial_candidate_coverage";
  const std::string tail = _routing_log_line(garbage);
  EXPECT_NE(tail.find("|fallback=partial_candidate_coverage|garbage=" + std::string(60, 'g')), std::string::npos);
  // Together with the check above this fixes the cut at exactly 60 characters: a run of 60 is
  // found and a run of 61 is not.
  EXPECT_EQ(tail.find(std::string(61, 'g')), std::string::npos);
  EXPECT_EQ(_routing_log_line(Json::object()),
            "regime=UNKNOWN|source=UNKNOWN|conf=0.00|family=?|candidates=|selected=?|side=BOTH");
}

// Past its bound the log is cut to its last lines within the kept bytes,
// never more than kRoutingLogMaxLines, the new line last.
TEST_F(RoutingLog, KeepsItsLastLinesPastItsBound) {
  const base::JournalBound bound = core::journal_bound_for(log);
  ASSERT_EQ(bound.max_lines, kRoutingLogMaxLines);
  std::string seeded;
  // Counts the seeded lines and ends one past the last number used, so n - 1 names the newest old
  // line.
  int n = 0;
  while (seeded.size() <= bound.max_bytes) seeded += "[old] line " + std::to_string(n++) + " " + std::string(100, 'o') + "\n";
  // Written straight to disk, already over the byte bound, so that a single log call has to do the
  // cutting.
  write_file(log, seeded);
  _log_strategy_routing(root.path(), Json::object(), rlog_snapshot({"ema_macd"}));
  const std::string text = read_file(log);
  const auto lines = rlog_lines(log);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_LE(lines.size(), kRoutingLogMaxLines);
  EXPECT_LE(text.size(), bound.kept_bytes());
  // The newest old line must survive right before the new one, so lines are cut from the front.
  // rfind with position 0 tests for a prefix, and the space after the number keeps 12 from
  // matching 123.
  EXPECT_EQ(lines[lines.size() - 2].rfind("[old] line " + std::to_string(n - 1) + " ", 0), 0u);
  EXPECT_NE(lines.back().find("candidates=ema_macd"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(RoutingLog, TraceNeedsARootAndKeepsItsFirstPath) {
  // An empty root writes nothing and is not kept as the first path, since the next call's root is
  // the one that gets the file.
  _trace_selection_state({}, "route_scheduler_snapshot", Json::object());
  TempDir other;
  const Json route = Json{{"route_family", "trend"},
                          {"entry_policy", "regime_directed"},
                          {"selection", {{"passed", true}, {"winner_strategy_id", "ema_macd"}}}};
  // With nullptr as the selection, the record takes it from the route; the next call passes its
  // own selection instead.
  _trace_selection_state(root.path(), "route_scheduler_snapshot", route, nullptr,
                         Json{{"ordered_strategies", {"ema_macd"}}, {"selection_rows_count", 2}});
  // Names a different root, yet the record is expected as the second line of the first root's
  // file.
  _trace_selection_state(other.path(), "runtime_snapshot_emit", Json::object(), Json{{"passed", false}});
  EXPECT_FALSE(std::filesystem::exists(other.path() / "logs"));
  const auto lines = rlog_lines(root.path() / "logs" / "selection_trace.ndjson");
  ASSERT_EQ(lines.size(), 2u);
  const Json first = Json::parse(lines[0]);
  // The keys are compared in file order. "ts" comes before "entry_policy", so the parsed object
  // must keep insertion order; a sorted one would fail. "fallback" is written even though the
  // route has none.
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "stage", "module_file", "route_family", "entry_policy", "fallback",
                                            "selection", "extra"}));
  EXPECT_EQ(first["selection"]["winner_strategy_id"], "ema_macd");
  EXPECT_EQ(first["extra"]["selection_rows_count"], 2);
  EXPECT_FALSE(first["module_file"].get<std::string>().empty());
  EXPECT_TRUE(first["ts"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(Json::parse(lines[1])["stage"], "runtime_snapshot_emit");
}

// Inside a cycle's scope the records wait and go out together, in order,
// when the outermost scope ends; outside any scope each goes out at once.
TEST_F(RoutingLog, TraceRecordsOfACycleGoOutInOneAppendAtItsEnd) {
  const auto trace = root.path() / "logs" / "selection_trace.ndjson";
  // Reads the file again on each call, so every check sees what is on disk at that moment.
  auto stages = [&] {
    std::vector<std::string> out;
    for (const auto& line : rlog_lines(trace)) out.push_back(Json::parse(line)["stage"]);
    return out;
  };
  _trace_selection_state(root.path(), "before", Json::object());
  {
    const SelectionTraceCycleWrites cycle;
    _trace_selection_state(root.path(), "route", Json::object());
    {
      const SelectionTraceCycleWrites nested;
      _trace_selection_state(root.path(), "aggregate", Json::object());
    }
    // The nested scope has already ended here and its record is still waiting: only the outermost
    // scope writes.
    EXPECT_EQ(stages(), (std::vector<std::string>{"before"}));
    _trace_selection_state(root.path(), "emit", Json::object());
  }
  EXPECT_EQ(stages(), (std::vector<std::string>{"before", "route", "aggregate", "emit"}));
  _trace_selection_state(root.path(), "after", Json::object());
  EXPECT_EQ(stages().back(), "after");
  {
    const SelectionTraceCycleWrites empty_cycle;
  }
  // Before, route, aggregate, emit and after make five, so a scope without records adds nothing.
  EXPECT_EQ(stages().size(), 5u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
