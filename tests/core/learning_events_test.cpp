/*
 * Covers what is kept from a trade's decisions and its close: the failure and success labels, the
 * fingerprint of its circumstances, the pattern memory in the runtime state and the event journals
 * on disk. record_closure_pattern() joins labels and fingerprint into one record, and
 * attach_runtime_adaptation() files it in the state under the fingerprint's id. The journals are
 * separate from that memory: each is a file of one JSON object per line, cut to its last lines
 * once it passes its bound. Journal tests first set up an AppDirFixture, so they write to its data
 * folder.
 */
#include "core/learning_events.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/kept_files.hpp"
#include "support/test_support.hpp"

namespace pelmora::core {
namespace PELMORA_UNITY_ID {

TEST(LearningEvents, FailureAndSuccessModes) {
  const Json buy{{"position_side", "buy"}, {"position_entry", 2400.0}};
  const Json sell{{"position_side", "SELL"}, {"position_entry", 2400.0}};
  struct Case {
    const Json* state;
    double pnl;
    double exit;
    const char* action;
    const char* failure;
    const char* success;
  };
  // A profit counts as TREND_CAPTURE only if the exit lies on the winning side of the entry: from
  // 2400, a buy closed at 2405 or a sell at 2399. A buy with a profit of 5 closed at 2399 is just
  // PROFITABLE_EXIT. For a loss the close action picks the label, with LOSS_EXIT for the rest, and
  // zero is BREAKEVEN in both results.
  for (const Case& c : {Case{&buy, 5, 2405, "CLOSE", "NONE", "TREND_CAPTURE"},
                        Case{&buy, 5, 2399, "CLOSE", "NONE", "PROFITABLE_EXIT"},
                        Case{&sell, 5, 2399, "CLOSE", "NONE", "TREND_CAPTURE"},
                        Case{&buy, -5, 2395, "TIME_STOP", "TIME_STOP", "NONE"},
                        // The close action is compared exactly as passed.
                        Case{&buy, -5, 2395, "time_stop", "LOSS_EXIT", "NONE"},
                        Case{&buy, -5, 2395, "SL", "STOP_LOSS", "NONE"},
                        Case{&buy, -5, 2395, "STOPLOSS", "STOP_LOSS", "NONE"},
                        Case{&buy, -5, 2395, "CLOSE", "LOSS_EXIT", "NONE"},
                        Case{&buy, 0, 2400, "CLOSE", "BREAKEVEN", "BREAKEVEN"}}) {
    SCOPED_TRACE(std::to_string(c.pnl) + " " + c.action);
    auto [failure, success] = classify_failure_success(*c.state, c.pnl, c.exit, c.action);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(success, c.success);
  }
}

// The digest below was computed outside the engine (Python's
// hashlib.sha256(json.dumps(fp, sort_keys=True, ensure_ascii=False)
// .encode()).hexdigest()[:16]) for the fingerprint it names.
TEST(LearningEvents, FingerprintIsTheShortDigestOfItsSortedOneLineText) {
  // There is no position_session here, so the session comes from session_name. All fields but the
  // strategy id are put in upper case.
  const Json state{{"position_side", "buy"},           {"position_regime", "strong_trend"},
                   {"position_entry_style", "MARKET"}, {"position_agent_direction", "long"},
                   {"session_name", "london"},         {"position_strategy_id", "ema_macd"}};
  auto [id, fp] = build_closure_fingerprint(state);
  EXPECT_EQ(base::dump_line(fp), R"({"agent_direction": "LONG", "entry_style": "MARKET", "regime": "STRONG_TREND", )"
                                 R"("session": "LONDON", "side": "BUY", "strategy_id": "ema_macd"})");
  // The id depends on the exact text above, so a change of key order, spacing or letter case gives
  // new ids, and patterns already stored would no longer match.
  EXPECT_EQ(id, "c612c48a12a5630b");
  // Non-ASCII text is hashed as itself, not as \u escapes.
  auto [id_cn, fp_cn] = build_closure_fingerprint(Json{{"position_strategy_id", "黄金"}});
  EXPECT_EQ(id_cn, "88ad368c8f8a4a75");
  // A missing session reads UNKNOWN, but a missing side stays empty. Both are part of the hashed
  // text.
  EXPECT_EQ(fp_cn["session"], "UNKNOWN");
  EXPECT_EQ(fp_cn["side"], "");
  // The same fields in another key order give the same id; the owner
  // strategy wins over the position's strategy; an empty session is UNKNOWN.
  Json reordered = Json::object();
  for (auto it = state.rbegin(); it != state.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(build_closure_fingerprint(reordered).first, id);
  Json owned = state;
  owned["position_entry_owner_strategy_id"] = "key_level";
  // The copied state still has session_name "london", yet the result is UNKNOWN: a
  // position_session that is present but empty does not fall through to it.
  owned["position_session"] = "";
  EXPECT_EQ(build_closure_fingerprint(owned).second["strategy_id"], "key_level");
  EXPECT_EQ(build_closure_fingerprint(owned).second["session"], "UNKNOWN");
  // A state that is not a map is treated as one without fields.
  EXPECT_EQ(build_closure_fingerprint(Json::array()).second["regime"], "UNKNOWN");
}

TEST(LearningEvents, PatternMemoryKeepsTheNewestFortyInInsertionOrder) {
  Json state = Json::object();
  // Each number gives its own strategy id and so its own fingerprint. seen_at is set by hand here,
  // and the memory stores it as last_seen_at.
  auto see = [&](int i) {
    Json pattern = record_closure_pattern(Json{{"position_strategy_id", "s" + std::to_string(i)}}, -1.235, 0, "CLOSE");
    pattern["seen_at"] = i;
    attach_runtime_adaptation(state, pattern);
    return pattern["fingerprint_id"].get<std::string>();
  };
  const std::string first = see(0);
  // Together with see(0) this fills the memory to its limit of 40, so nothing has been dropped
  // yet.
  for (int i = 1; i < 40; ++i) see(i);
  // Seeing the oldest again overwrites it in its place: it is still the
  // first to go.
  EXPECT_EQ(see(0), first);
  EXPECT_EQ(state["pattern_memory"].begin().key(), first);
  EXPECT_EQ(state["pattern_memory"][first]["last_seen_at"], 0);
  // The forty-first pattern pushes out the first in insertion order, although that one was seen
  // again just before.
  see(40);
  ASSERT_EQ(state["pattern_memory"].size(), 40u);
  EXPECT_FALSE(state["pattern_memory"].contains(first));
  const Json& newest = state["pattern_memory"].back();
  // The result of -1.235 is stored rounded to two decimals.
  EXPECT_EQ(newest["pnl"], -1.24);
  EXPECT_EQ(newest["failure_mode"], "LOSS_EXIT");
  EXPECT_EQ(newest["last_seen_at"], 40);
  // A pattern without a time leaves last_seen_at null; one without an id
  // changes nothing.
  attach_runtime_adaptation(state, record_closure_pattern(Json::object(), 1.0, 0, "CLOSE"));
  EXPECT_TRUE(state["pattern_memory"].back()["last_seen_at"].is_null());
  const Json before = state;
  attach_runtime_adaptation(state, Json{{"fingerprint_id", ""}});
  EXPECT_EQ(state, before);
}

TEST(LearningEvents, EachJournalTakesItsEventsUnderTheDataFolder) {
  pelmora::testing::AppDirFixture app;
  // An empty source is stored as "unknown" and a null payload as an empty map.
  record_observation("d1", "", nullptr);
  record_proposal("d1", "pipeline", Json{{"side", "BUY"}});
  // A payload that is a list is also replaced by an empty map, so readers can count on a map in
  // every journal.
  record_risk_verdict("d1", "risk", Json::array({1}));
  record_execution("d1", "bridge.gold_trader", Json{{"ticket", 5}});
  record_closure("d1", "bridge.gold_trader", Json{{"ticket", 5}, {"note", "黄金"}});
  const auto dir = get_data_dir() / "learning/events";
  for (const char* journal : {"observations", "proposals", "risk_verdicts", "executions", "closures"}) {
    SCOPED_TRACE(journal);
    const auto lines = base::read_ndjson(dir / (std::string(journal) + ".jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event_type"], journal);
    EXPECT_EQ(lines[0]["decision_id"], "d1");
    EXPECT_TRUE(lines[0]["payload"].is_object());
  }
  const Json observation = base::read_ndjson(dir / "observations.jsonl")[0];
  EXPECT_EQ(observation["source"], "unknown");
  EXPECT_EQ(observation["payload"], Json::object());
  EXPECT_EQ(base::read_ndjson(dir / "risk_verdicts.jsonl")[0]["payload"], Json::object());
  EXPECT_NE(base::read_text(dir / "closures.jsonl")->find("\"note\": \"黄金\"}"), std::string::npos);
}

TEST(LearningEvents, AJournalPastItsBoundKeepsItsLastLines) {
  pelmora::testing::AppDirFixture app;
  const auto path = get_data_dir() / "learning/events/closures.jsonl";
  // The limits come from the same function for this path, so the test follows them if they change.
  const base::JournalBound bound = journal_bound_for(path);
  std::string text;
  const std::string pad(300, 'x');
  // Counts the lines written. The loop stops with the first line that takes the text past
  // max_bytes, so the file starts out just over its bound.
  int n = 0;
  while (text.size() <= bound.max_bytes) text += "{\"n\": " + std::to_string(n++) + ", \"pad\": \"" + pad + "\"}\n";
  pelmora::testing::write_file(path, text);
  // This one append both adds its line and sets off the cut.
  record_closure("d", "s", Json::object());
  const auto lines = base::read_ndjson(path);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_LE(lines.size(), bound.max_lines);
  EXPECT_LE(std::filesystem::file_size(path), bound.kept_bytes());
  // Shows that the kept lines are the newest ones. If 100 lines were written and the first kept is
  // number 60, then 40 old lines and the new event make 41, and 60 + 41 - 1 = 100.
  EXPECT_EQ(lines.front()["n"].get<long long>() + static_cast<long long>(lines.size()) - 1, n);
  EXPECT_EQ(lines.back()["event_type"], "closures");
}

// Appends of other writers while a journal is being cut are never lost: the
// cut and the appends hold the journal's lock.
TEST(LearningEvents, AppendsDuringACutAreKept) {
  pelmora::testing::AppDirFixture app;
  const auto path = get_data_dir() / "learning/events/executions.jsonl";
  std::string text;
  const std::string pad(420, 'x');
  // Each line has 432 bytes: 9 before the padding, 420 of padding and 3 after it. 20,000 of them
  // make 8,640,000 bytes, above the 8,000,000 asserted below.
  for (int i = 0; i < 20'000; ++i) text += "{\"pad\": \"" + pad + "\"}\n";
  ASSERT_GT(text.size(), 8'000'000u);
  pelmora::testing::write_file(path, text);
  // Another writer appends straight to the file under the journal's lock
  // while this process's appends cut the journal after each line.
  // Its lines are spread over the time the cuts take.
  std::thread other([&] {
    for (int i = 0; i < 40; ++i) {
      // EXPECT is used because a failed ASSERT would only leave this lambda and not stop the test.
      EXPECT_TRUE(base::append_journal_text(path, "{\"other\": " + std::to_string(i) + "}\n"));
      ::usleep(15'000);
    }
  });
  for (int i = 0; i < 40; ++i) record_execution("mine-" + std::to_string(i), "s", Json::object());
  // The thread must end before the file is read, or its last lines could be missing. It also uses
  // path by reference.
  other.join();
  std::set<std::string> seen;
  // Padding lines have neither key and are passed over. The prefixes keep the two writers' numbers
  // apart in the set.
  for (const Json& line : base::read_ndjson(path)) {
    if (line.contains("other")) seen.insert("other-" + std::to_string(line["other"].get<int>()));
    if (line.contains("decision_id")) seen.insert(line["decision_id"].get<std::string>());
  }
  // 40 lines from each writer. The set holds each name once, so a line written twice could not
  // make up for a lost one.
  EXPECT_EQ(seen.size(), 80u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::core
