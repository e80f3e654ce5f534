/*
 * Exercises the storing and reading back of a macro direction decision. A save writes the day file
 * and then shows up in two shared JSON files, under agent_direction in the mirror and under macro
 * in the contract, whose other keys must survive. The record reader takes today's day file, judges
 * its age and falls back to an earlier file when today's cannot be used, while the outside reader
 * adds the allowed side. Times are compared exactly because the fixture's clock stands still,
 * except in the last test, which puts real time in place to race two processes over the same
 * contract file.
 */
#include "market/direction_registry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file_time.hpp"
#include "market/agent_decision_contract.hpp"
#include "market/macro_fixture.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using macro_world::MacroTest;

class DirectionStore : public MacroTest {
 protected:
  // Leaves probability unset, so the stored probability comes from the confidence: the default 0.7
  // is what the plain rows below expect back.
  static MacroDirectionDecision decision(std::string direction, std::optional<double> confidence = 0.7) {
    MacroDirectionDecision d;
    d.direction = std::move(direction);
    d.reason = "test";
    d.confidence = confidence;
    return d;
  }
  // Puts the rules file where the reader looks up its staleness limit; a test that skips this runs
  // on the default of 7200 s.
  void settings(const Json& rules) { write(app.app_dir() / "config/risk_governor_rules.json", rules); }
};

TEST_F(DirectionStore, WritesTheDayFileAndBothCopies) {
  struct Case {
    const char* name;
    MacroDirectionDecision d;
    const char* direction;
    double probability;
  };
  // Takes the decision by value, so a table row can set further fields in one expression and still
  // fill a const array.
  auto with = [](MacroDirectionDecision d, auto change) {
    change(d);
    return d;
  };
  // BUY and UP are no synonyms for LONG: an unknown direction is stored as NEUTRAL but keeps its
  // 0.7. Probabilities are bounded as well: 1.0 becomes 0.99, a degraded 0.8 becomes 0.49, and a
  // confidence of 0 comes out as 0.5.
  const Case cases[] = {
      {"BUY", decision("BUY"), "NEUTRAL", 0.7},
      {"UP", decision("UP"), "NEUTRAL", 0.7},
      {"lower-case long", decision("long"), "LONG", 0.7},
      {"probability 1.0", with(decision("SHORT"), [](auto& d) { d.probability = 1.0; }), "SHORT", 0.99},
      {"degraded 0.8", with(decision("SHORT"), [](auto& d) { d.probability = 0.8; d.degraded = true; }), "SHORT", 0.49},
      {"confidence 0", decision("LONG", 0.0), "LONG", 0.5},
      {"empty direction", decision(""), "NEUTRAL", 0.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json day = save_agent_direction(c.d);
    EXPECT_EQ(day["direction"], c.direction);
    EXPECT_EQ(day["probability"], c.probability);
    EXPECT_EQ(day["confidence"], c.probability);
    EXPECT_EQ(read(day_file()), day);
    EXPECT_EQ(read(mirror_file())["agent_direction"]["direction"], c.direction);
    EXPECT_EQ(read(contract_file())["macro"]["direction"], c.direction);
  }
  // The day file now holds the last row's decision, since the saves overwrite one another.
  Json day = read(day_file());
  EXPECT_EQ(day["date"], base::local_day(base::now()));
  EXPECT_EQ(day["updated"], base::fmt_utc_z(base::now()));
  EXPECT_EQ(day["expires"], static_cast<long long>(now()) + 86400);
  // None of the rows sets a conviction or key levels, so the key is left out rather than written
  // empty.
  EXPECT_FALSE(day.contains("commander_vector"));
}

TEST_F(DirectionStore, DegradedWithoutPhaseReadsDegradedOnlyInTheDayFile) {
  // Seeds the contract with an old validity time and with keys the save does not own, so that a
  // rewrite of the whole section would show.
  write(contract_file(), Json{{"macro", {{"direction", "SHORT"}, {"valid_until", 5.0}, {"commander_vector", {{"a", 1}}}}},
                              {"interpreter", {{"reason", "kept"}}}});
  write(mirror_file(), Json{{"position_open", false}});
  MacroDirectionDecision d = decision("LONG", 0.0);
  d.degraded = true;
  d.conviction = 0.8;
  // A number and a string side by side: the levels must come through with their types unchanged.
  d.key_levels = Json{{"support", {2300, "2290.5"}}};
  Json day = save_agent_direction(d);
  EXPECT_EQ(day["phase"], "DEGRADED");
  EXPECT_EQ(day["probability"], 0.49);
  EXPECT_EQ(day["commander_vector"], (Json{{"conviction", 0.8}, {"key_levels", {{"support", {2300, "2290.5"}}}}}));

  Json entry = read(mirror_file())["agent_direction"];
  // The day file says DEGRADED, but both copies say FRESH. In the contract a separate degraded
  // flag carries that state, so a consumer of the copies cannot rely on the phase alone.
  EXPECT_EQ(entry["phase"], "FRESH");
  EXPECT_EQ(entry["confidence"], 0.5);
  EXPECT_EQ(entry["probability"], 0.49);
  EXPECT_EQ(entry["valid_until"], day["expires"]);
  EXPECT_EQ(entry["source"], "macro_llm_direction");
  EXPECT_EQ(read(mirror_file())["position_open"], false);

  Json contract = read(contract_file());
  EXPECT_EQ(contract["macro"]["phase"], "FRESH");
  EXPECT_EQ(contract["macro"]["degraded"], true);
  EXPECT_EQ(contract["macro"]["commander_vector"], (Json{{"a", 1}}));  // other keys keep their values
  EXPECT_EQ(contract["interpreter"]["reason"], "kept");
  // The synced validity window starts at this decision.
  EXPECT_EQ(contract["macro"]["valid_until"], now() + 2700);
}

TEST_F(DirectionStore, CopiesThatHoldNoMapStayUntouched) {
  // One file is valid JSON of the wrong type, the other is cut off. Both are compared as raw text,
  // because the save must neither repair nor replace them, yet must still write the day file.
  pelmora::testing::write_file(mirror_file(), "[1, 2]");
  pelmora::testing::write_file(contract_file(), "{half");
  save_agent_direction(decision("SHORT"));
  EXPECT_EQ(pelmora::testing::read_file(mirror_file()), "[1, 2]");
  EXPECT_EQ(pelmora::testing::read_file(contract_file()), "{half");
  EXPECT_EQ(read(day_file())["direction"], "SHORT");
}

TEST_F(DirectionStore, ReaderMarksFreshLateAndStale) {
  save_agent_direction(decision("LONG", 0.8));
  auto [dir, rec] = load_macro_direction_record();
  EXPECT_EQ(dir, "LONG");
  EXPECT_EQ(rec["phase"], "FRESH");
  EXPECT_EQ(rec["macro_age_sec"], 0.0);
  EXPECT_EQ(rec["macro_stale"], false);
  EXPECT_EQ(rec["source"], "file");
  EXPECT_EQ(rec["reason"], "test");

  // A time two days ahead counts as now.
  write(day_file(), Json{{"direction", "SHORT"}, {"confidence", 0.7}, {"updated_ts", now() + 2 * 86400}});
  std::tie(dir, rec) = load_macro_direction_record();
  EXPECT_EQ(rec["macro_age_sec"], 0.0);
  EXPECT_EQ(rec["updated_ts"], now());

  // No time in the file: its modification time; older than 7200 s is LATE.
  write(day_file(), Json{{"direction", "SHORT"}, {"confidence", 0.7}});
  // Has to follow the write, which would otherwise set the modification time anew.
  base::set_file_mtime(day_file(), base::now() - std::chrono::seconds(7300));
  std::tie(dir, rec) = load_macro_direction_record();
  EXPECT_EQ(rec["phase"], "LATE");
  EXPECT_EQ(rec["macro_stale"], true);
  EXPECT_EQ(rec["macro_age_sec"], 7300.0);

  // A setting of 300 s still means 900 s.
  settings(Json{{"macro_direction_stale_sec", 300}});
  // 899 s and 901 s lie on either side of the 900 s floor; with the configured 300 s taken as it
  // stands, the first would already be stale.
  write(day_file(), Json{{"direction", "SHORT"}, {"updated_ts", now() - 899}});
  EXPECT_EQ(load_macro_direction_record().second["macro_stale"], false);
  write(day_file(), Json{{"direction", "SHORT"}, {"updated_ts", now() - 901}});
  EXPECT_EQ(load_macro_direction_record().second["phase"], "LATE");
}

TEST_F(DirectionStore, ColdStartFallsBackOneFileOnly) {
  // The fallback caps the probability, 0.9 down to 0.6, but passes the confidence through as 0.9.
  write(day_file(2), Json{{"direction", "LONG"}, {"confidence", 0.9}});
  auto [dir, rec] = load_macro_direction_record();
  EXPECT_EQ(dir, "LONG");
  EXPECT_EQ(rec["probability"], 0.6);
  EXPECT_EQ(rec["confidence"], 0.9);
  EXPECT_EQ(rec["phase"], "DEGRADED");
  EXPECT_EQ(rec["macro_stale"], true);
  EXPECT_EQ(rec["source"], "yesterday_fallback");
  EXPECT_EQ(rec["reason"], "cold_start_yesterday_fallback:LONG");

  // The good day_file(2) is still there, yet the answer is NEUTRAL: the reader tries one fallback
  // file and does not search further back when that one is unreadable.
  pelmora::testing::write_file(day_file(1), "not json");
  std::tie(dir, rec) = load_macro_direction_record();
  EXPECT_EQ(dir, "NEUTRAL");
  EXPECT_EQ(rec["probability"], 0.52);
  EXPECT_EQ(rec["reason"], "macro_direction_missing");
  EXPECT_EQ(rec["macro_age_sec"], 999999.0);

  // Today's file is damaged (or holds no map): the fallback, marked so.
  fs::remove(day_file(1));
  pelmora::testing::write_file(day_file(), "[\"LONG\"]");
  std::tie(dir, rec) = load_macro_direction_record();
  EXPECT_EQ(dir, "LONG");
  // rfind with position 0 tests for a prefix, so the text after the colon is left open.
  EXPECT_EQ(rec["reason"].get<std::string>().rfind("macro_direction_parse_error_fallback:", 0), 0u);
}

TEST_F(DirectionStore, OutsideReaderFollowsTheSnapshot) {
  auto [dir, rec] = get_agent_direction();  // nothing stored: the neutral snapshot
  EXPECT_EQ(dir, "NEUTRAL");
  EXPECT_EQ(rec["allowed_side"], "BOTH");
  EXPECT_EQ(rec["phase"], "UNKNOWN");
  EXPECT_EQ(rec["macro_stale"], false);
  save_agent_direction(decision("SHORT", 0.8));
  std::tie(dir, rec) = get_agent_direction();
  EXPECT_EQ(dir, "SHORT");
  EXPECT_EQ(rec["allowed_side"], "SELL");
  EXPECT_EQ(rec["phase"], "FRESH");
  EXPECT_EQ(rec["macro_age_sec"], 0.0);  // just saved: its real age
}

TEST_F(DirectionStore, TwoProcessesSyncingAtOnceKeepEachOthersKeys) {
  // Real time: the lock waits are real in both processes.
  auto manual = base::set_clock(nullptr);
  constexpr int kRounds = 25;
  // Both processes rewrite the same contract file, one its macro part and the other its
  // interpreter part, so a read and write without a common lock would lose keys. The child leaves
  // through _exit, which keeps the fixture's teardown in the parent alone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);  // a child stuck on a lock ends instead of hanging the suite
    for (int i = 0; i < kRounds; ++i) save_agent_direction(decision(i % 2 ? "LONG" : "SHORT"));
    ::_exit(0);
  }
  for (int i = 0; i < kRounds; ++i)
    update_interpreter_contract(Json{{"timestamp", base::now_epoch()}, {"round", i}});
  int status = 0;
  ::waitpid(child, &status, 0);
  // Put back before the assertions below, because a failing ASSERT returns from the test at once.
  base::set_clock(manual);
  ASSERT_TRUE(WIFEXITED(status));
  Json contract = read(contract_file());
  EXPECT_EQ(contract["interpreter"]["round"], kRounds - 1);
  // The store's last save (round 24: SHORT) survived the interpreter's writes.
  EXPECT_EQ(contract["macro"]["direction"], "SHORT");
  EXPECT_EQ(contract["macro"]["updated_ts"], read(mirror_file())["agent_direction"]["updated_ts"]);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
