/*
 * Checks the functions that load, normalise, update and repair the agent decision contract, a JSON
 * file with the sections macro, interpreter, decision_policy and lineage. The tests write the
 * contract and the files a load may draw on (a day file, the dashboard's policy, an override),
 * move a manual clock, and compare what the functions return with what the contract file then
 * holds. Updates write at once unless a ContractCycleWrites is alive, which keeps an interpreter
 * change back until a quality update takes it along or the scope ends. Later tests cover loads
 * kept between calls, where an equal shared pointer proves reuse and a changed input must give a
 * new value. Time stands still unless a test advances the clock, so stamps can be compared
 * exactly.
 */
#include "market/agent_decision_contract.hpp"

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/file_time.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include "market/macro_fixture.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using macro_world::MacroTest;

// The helpers build macro sections that count as sound: a direction, a non-zero confidence and
// degraded set to false. A test then changes just the part it is about.
class DecisionContract : public MacroTest {
 protected:
  Json sound_macro(const char* direction, double ts) const {
    return Json{{"direction", direction}, {"confidence", 0.7}, {"degraded", false}, {"updated_ts", ts}};
  }
  // The same with its time also as text, as a written contract holds it.
  Json stamped_macro(const char* direction, double ts) const {
    Json m = sound_macro(direction, ts);
    // Text and number come from the same ts, so neither names another time than the other. This
    // matters because the normaliser lets a later `updated` win over `updated_ts`.
    m["updated"] = base::fmt_utc_z(base::from_epoch(ts));
    return m;
  }
};

TEST_F(DecisionContract, EmptyLoadGivesTheBuiltInPolicyAndNoSections) {
  // Nothing was written before this call, so every value below comes from built-in defaults or
  // from the clock. The policy is the one section that is never empty, and its lineage entry says
  // that it was built in.
  Json c = load_agent_decision_contract();
  EXPECT_EQ(c["schema_version"], "1");
  EXPECT_EQ(c["updated_ts"], now());
  EXPECT_EQ(c["updated_at"], base::fmt_utc_z(base::now()));
  EXPECT_EQ(c["macro"], Json::object());
  EXPECT_EQ(c["interpreter"], Json::object());
  EXPECT_EQ(c["decision_policy"], default_decision_policy());
  EXPECT_EQ(c["lineage"], (Json{{"decision_policy", "contract_builtin_default"}}));
  EXPECT_EQ(c["decision_policy"]["router"]["range"]["support_strategy_ids"], (Json{"composite", "chanlun"}));
  EXPECT_EQ(c["decision_policy"]["macro"]["direction_loss_guard"]["aligned_loss_streak_hard"], 3);
  EXPECT_FALSE(fs::exists(contract_file()));  // a load never writes
}

// The day file's macro replaces the contract's in two cases: the contract's is degraded, whatever
// the ages, or the day file's is strictly later. The direction tells which one won, since the two
// files hold opposite ones.
TEST_F(DecisionContract, DayFileStandsInForADegradedOrOlderContractMacro) {
  // The degraded macro is stamped now and the day file 5000 seconds earlier, so age alone would
  // keep SHORT. LONG can win only because soundness is weighed before time.
  Json degraded = sound_macro("SHORT", now());
  degraded["degraded"] = true;
  write(contract_file(), Json{{"macro", degraded}, {"lineage", {{"macro", "macro_llm_direction"}}}});
  write(day_file(), sound_macro("LONG", now() - 5000));  // older, yet sound
  Json c = load_agent_decision_contract();
  EXPECT_EQ(c["macro"]["direction"], "LONG");
  EXPECT_EQ(c["lineage"]["macro"], "legacy_direction_registry");
  // Without the fallbacks the contract's own section stays.
  EXPECT_EQ(load_agent_decision_contract(false)["macro"]["direction"], "SHORT");

  // Both sound with equal times: the contract's macro stays.
  write(contract_file(), Json{{"macro", sound_macro("SHORT", 1'799'999'000.0)}});
  write(day_file(), sound_macro("LONG", 1'799'999'000.0));
  c = load_agent_decision_contract();
  EXPECT_EQ(c["macro"]["direction"], "SHORT");
  EXPECT_EQ(c["lineage"]["macro"], "macro_llm_direction");  // the section's own source fills the lineage
  // A later day file wins.
  write(day_file(), sound_macro("LONG", 1'799'999'001.0));
  // One second is enough: 1799999001 against 1799999000 turns the result from SHORT to LONG, where
  // equal stamps kept the contract's macro.
  EXPECT_EQ(load_agent_decision_contract()["macro"]["direction"], "LONG");
}

// The reference or previous direction is used only when the macro is degraded and has no direction
// of its own; a sound NEUTRAL is an answer and stays. Matching ignores case, and a word outside
// the known ones, such as UP, becomes NEUTRAL and raises no error.
TEST_F(DecisionContract, MacroNormalisation) {
  struct Case {
    const char* name;
    Json payload;
    const char* direction;
  } cases[] = {
      {"degraded neutral takes its reference",
       Json{{"direction", "NEUTRAL"}, {"degraded", true}, {"metadata", {{"reference_direction", "short"}}}}, "SHORT"},
      {"indicators' previous direction",
       Json{{"direction", "HOLD"}, {"degraded", true}, {"indicators", {{"previous_macro_direction", "long"}}}}, "LONG"},
      {"a sound neutral keeps it",
       Json{{"direction", "NEUTRAL"}, {"metadata", {{"reference_direction", "SHORT"}}}}, "NEUTRAL"},
      {"slightly bullish", Json{{"direction", "SLIGHTLY_BULLISH"}}, "LONG"},
      {"bearish", Json{{"direction", "bearish"}}, "SHORT"},
      {"UP is no direction", Json{{"direction", "UP"}}, "NEUTRAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_macro_contract(c.payload)["direction"], c.direction);
  }

  Json m = normalize_macro_contract(Json{{"direction", "LONG"}, {"updated_ts", 1000}, {"confidence", 0}});
  // A missing validity ends 2700 seconds after the macro's own time, not after the clock's: 1000 +
  // 2700 = 3700.
  EXPECT_EQ(m["valid_until"], 3700.0);
  EXPECT_EQ(m["confidence"], 0.5);  // zero counts as missing
  EXPECT_EQ(m["probability"], 0.5);
  EXPECT_EQ(m["phase"], "FRESH");
  EXPECT_EQ(m["source"], "macro_llm_direction");
  // The names are collected in the order the object yields them, so this pins the order of the
  // keys as well as the set. An optional section that was not given, such as direction_quality,
  // must not show up as an empty key.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"direction", "confidence", "probability", "reason", "phase", "degraded",
                                            "updated", "updated_ts", "valid_until", "source", "indicators",
                                            "metadata"}));

  // `updated` later than `updated_ts` wins; the time of neither is now.
  m = normalize_macro_contract(Json{{"direction", "LONG"}, {"updated", "2027-01-15 08:00:00"}, {"updated_ts", 5}});
  // A text time without a zone is read as UTC, and a space may stand where ISO has its T. The
  // number 5 loses because it is far earlier than the text's time.
  EXPECT_EQ(m["updated_ts"], base::to_epoch(*base::parse_iso("2027-01-15T08:00:00Z")));
  m = normalize_macro_contract(Json{{"direction", "LONG"}});
  EXPECT_EQ(m["updated_ts"], now());
  EXPECT_EQ(m["updated"], base::fmt_utc_z(base::now()));
}

// One pass is not always stable, because its rounding can create a value that the next pass reads
// differently. A confidence of 0.00001 rounds to 0 in the first pass; the second takes zero as
// missing and falls back to the probability, 0.8. The settled function must reach that end state
// in one call.
TEST_F(DecisionContract, SettledMacroIsWhatTwoPassesGive) {
  const Json quality = {{"disempowered", true},        {"disempower_reason", "streak"},
                        {"disempower_ts", "2027-01-15T08:00:00Z"}, {"aligned_loss_streak", 3},
                        {"aligned_hit_rate", "0.25"}, {"counter_hit_rate", 0.5}};
  Json full = {{"direction", "bullish"},
               {"confidence", 0.734567},
               {"probability", "0.8"},
               {"reason", 12},
               {"phase", " early "},
               {"updated", "2027-01-15 08:00:00"},
               {"updated_ts", 1000},
               {"valid_until", 9e9},
               {"source", "desk"},
               {"indicators", {{"previous_macro_direction", "LONG"}}},
               {"metadata", {{"note", "\xe5\x81\x9a\xe5\xa4\x9a"}}},
               {"commander_vector", {{"a", 1}}},
               {"direction_quality", quality}};
  // Takes the object by value, so `full` stays as it is and calls can be nested to change two
  // keys. A null value removes the key instead of storing null. Inside the lambda the parameter
  // `base` hides the namespace of that name.
  auto with = [](Json base, const char* key, Json value) {
    if (value.is_null()) base.erase(key);
    else base[key] = std::move(value);
    return base;
  };
  Json no_ts_quality = quality;
  no_ts_quality.erase("disempower_ts");
  const Json cases[] = {
      full,
      with(full, "confidence", 0.00001),                                   // rounds to 0
      with(with(full, "confidence", 0.00001), "probability", -0.00002),    // both round to 0
      with(full, "confidence", -0.4),
      with(full, "updated", nullptr),                                      // its text taken from the clock
      with(with(full, "updated", nullptr), "updated_ts", nullptr),         // no time at all
      with(full, "updated", "  2027-01-15 09:00:00 "),
      with(full, "updated", 1234),
      with(full, "valid_until", 0),
      with(with(full, "direction", "hold"), "degraded", true),            // falls back to the reference
      with(with(full, "direction", nullptr), "degraded", "yes"),
      with(full, "direction_quality", no_ts_quality),
      with(full, "direction_quality", Json::object()),
      Json{{"direction", "SHORT"}},
      Json::object(),
      Json::array(),
  };
  for (const Json& payload : cases) {
    SCOPED_TRACE(payload.dump());
    // Several payloads take a time from the clock. Both sides can agree on it only because the
    // clock does not move between these calls.
    const Json twice = normalize_macro_contract(normalize_macro_contract(payload));
    const Json settled = normalize_macro_contract_settled(payload);
    EXPECT_TRUE(base::json_written_alike(settled, twice)) << settled.dump() << "\n" << twice.dump();
  }
}

// A value of the wrong kind is treated like an absent one and never fails the load. Text that does
// hold a number, such as "0.8", is still read as that number.
TEST_F(DecisionContract, TextThatIsNoNumberCountsAsMissing) {
  Json m = normalize_macro_contract(Json{{"direction", "LONG"},
                                         {"confidence", "abc"},
                                         {"probability", "0.8"},
                                         {"updated_ts", 1000},
                                         {"valid_until", "soon"}});
  EXPECT_EQ(m["confidence"], 0.8);  // from the probability, read from its text
  EXPECT_EQ(m["probability"], 0.8);
  EXPECT_EQ(m["valid_until"], 3700.0);
  // The boolean is not taken as 1 or 0 but as missing, so both multipliers fall back to 1.0.
  // Unlike a macro, an interpreter without a validity gets its own timestamp as the end, here 50,
  // with no time added.
  Json i = normalize_interpreter_contract(Json{{"buy_multiplier", "lots"}, {"sell_multiplier", true}, {"timestamp", 50}});
  EXPECT_EQ(i["buy_multiplier"], 1.0);
  EXPECT_EQ(i["sell_multiplier"], 1.0);
  EXPECT_EQ(i["valid_until"], 50.0);
  // A contract holding such values still loads.
  write(contract_file(), Json{{"macro", {{"direction", "SHORT"}, {"confidence", "abc"}}}, {"decision_policy", "x"}});
  Json c = load_agent_decision_contract();
  // There is no probability to borrow from here, so the confidence ends at the default 0.5, not at
  // 0.8 as above.
  EXPECT_EQ(c["macro"]["confidence"], 0.5);
  EXPECT_EQ(c["lineage"]["decision_policy"], "contract_builtin_default");
}

// With no validity given, valid_until equals the timestamp, so a payload stamped now has already
// run out when it is asked for. It is still stored with its advice in upper case and its source
// filled in; only the active view leaves it out.
TEST_F(DecisionContract, InterpreterWithoutValidityIsNeverActive) {
  update_interpreter_contract(Json{{"execution_advice", "block_counter_trend"}, {"timestamp", now()}});
  Json stored = read(contract_file());
  EXPECT_EQ(stored["interpreter"]["execution_advice"], "BLOCK_COUNTER_TREND");
  EXPECT_EQ(stored["interpreter"]["source"], "market_interpreter");
  EXPECT_EQ(stored["lineage"]["interpreter"], "market_interpreter");
  EXPECT_EQ(load_active_interpreter_payload(), Json::object());

  update_interpreter_contract(Json{{"timestamp", now()}, {"valid_until", now() + 30}}, "session_structure");
  EXPECT_EQ(load_active_interpreter_payload()["source"], "session_structure");
  // After exactly 30 seconds the clock stands on valid_until itself, and the payload is no longer
  // active: the end of the validity is exclusive.
  clock.clock().advance(30);
  EXPECT_EQ(load_active_interpreter_payload(), Json::object());

  // The override file stands in only while the contract has no interpreter.
  fs::remove(contract_file());
  // The contract had to go first, because it still held an interpreter section. That section had
  // expired, but the override steps in for an absent one, not for an expired one.
  write(data() / "agent_signal_override.json", Json{{"dominant_direction", "bullish"}});
  Json c = load_agent_decision_contract();
  EXPECT_EQ(c["interpreter"]["dominant_direction"], "BULLISH");
  EXPECT_EQ(c["lineage"]["interpreter"], "legacy_agent_signal_override");
}

// Three layers are merged, from weakest to strongest: the built-in policy, the policy passed in,
// the dashboard's. For min_confidence the dashboard's 0.2 beats the passed 0.3, while aggregation,
// which the dashboard does not name, keeps the passed value.
TEST_F(DecisionContract, DashboardPolicyWinsKeyByKey) {
  write(app.app_dir() / "config/strategy_market_state.json",
        Json{{"decision_policy", {{"execution", {{"min_confidence", 0.2}}}}}});
  Json c = update_decision_policy_contract(
      Json{{"execution", {{"min_confidence", 0.3}, {"aggregation", "best_single"}}}}, "");
  EXPECT_EQ(c["decision_policy"]["execution"]["min_confidence"], 0.2);
  EXPECT_EQ(c["decision_policy"]["execution"]["aggregation"], "best_single");
  // The source passed in was empty, so the default name is recorded. The later call with
  // "strategy_api" shows that a given source is recorded as it is.
  EXPECT_EQ(c["lineage"]["decision_policy"], "gui_backend");
  Json stored = read(contract_file());
  EXPECT_EQ(stored["decision_policy"]["execution"]["min_confidence"], 0.2);
  // Neither the dashboard nor the caller named this key. It comes from the built-in policy, so the
  // file holds the full merged policy and not just the parts that were passed in.
  EXPECT_EQ(stored["decision_policy"]["macro"]["role"], "directional_gate");
  // A macro taken from the day file at load is written into the contract too.
  write(day_file(), sound_macro("SHORT", now()));
  // An empty policy changes nothing by itself, but the update still saves the contract as loaded.
  // That is how the day file's SHORT gets into a contract that had no macro until then.
  update_decision_policy_contract(Json::object(), "strategy_api");
  EXPECT_EQ(read(contract_file())["macro"]["direction"], "SHORT");
  EXPECT_EQ(read(contract_file())["lineage"]["decision_policy"], "strategy_api");
}

// A quality update is a merge over the stored quality: fields it leaves out stay, names it does
// not know are dropped, and disempowered_direction is taken from the macro's direction. The macro
// must therefore be written before the first quality update.
TEST_F(DecisionContract, QualityUpdateKeepsWhatItDoesNotNameAndRenewsTheStamp) {
  update_macro_contract(Json{{"direction", "LONG"}, {"confidence", 0.8}}, "");
  update_macro_direction_quality(Json{{"disempowered", true}, {"disempower_reason", "ALIGNED_LOSSES"}});
  const std::string first = read(contract_file())["macro"]["direction_quality"]["disempower_ts"];
  // Without this step both updates would carry the same stamp, and the check that disempower_ts
  // was renewed could not tell a new one from the old.
  clock.clock().advance(120);
  Json c = update_macro_direction_quality(Json{{"aligned_loss_streak", 3}, {"extra", 1}});
  Json q = read(contract_file())["macro"]["direction_quality"];
  EXPECT_EQ(q["disempowered"], true);
  EXPECT_EQ(q["disempower_reason"], "ALIGNED_LOSSES");
  EXPECT_EQ(q["aligned_loss_streak"], 3);
  EXPECT_FALSE(q.contains("extra"));
  EXPECT_EQ(q["disempowered_direction"], "LONG");
  EXPECT_NE(q["disempower_ts"], first);
  EXPECT_EQ(q["disempower_ts"], base::fmt_utc_z(base::now()));
  EXPECT_EQ(c["macro"]["direction_quality"], q);
}

// A write-back whose content the file already holds leaves the file as it
// is and hands back what it meant to write; a changed quality, or a contract
// another writer changed, is written.
struct QualityStep {
  const char* name;
  Json quality;
  const char* other_writer_direction;  // set: the contract is changed first by another update
  // Whether the step's own quality update is expected to replace the contract file, counted as
  // exactly one replacement or none.
  bool replaced;
};

// The steps build on each other, since each compares its quality with the file the step before it
// left. Changing their order changes which of them must write.
TEST_F(DecisionContract, QualityWriteBackGoesToTheFileOnlyWhenItsContentChanged) {
  update_macro_contract(Json{{"direction", "LONG"}, {"confidence", 0.8}}, "");
  update_macro_direction_quality(Json{{"disempowered", false}});
  // (A figure alone, such as a loss streak, waits for the heartbeat.)
  const std::vector<QualityStep> steps = {
      {"the same quality again", Json{{"disempowered", false}}, nullptr, false},
      {"a changed quality", Json{{"disempowered", true}}, nullptr, true},
      {"that quality again", Json{{"disempowered", true}}, nullptr, false},
      {"the contract changed by another writer", Json{{"disempowered", true}}, "SHORT", true},
      {"then the same again", Json{{"disempowered", true}}, nullptr, false},
  };
  for (const QualityStep& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.other_writer_direction)
      update_macro_contract(Json{{"direction", step.other_writer_direction}, {"confidence", 0.8}}, "");
    // The two seconds give the new quality another disempower_ts than the stored one. A step that
    // expects no write thus shows that a newer stamp alone does not count as changed content.
    clock.clock().advance(2);
    const std::string before = pelmora::testing::read_file(contract_file());
    // Read after the other writer's update, so that its replacement is not counted as one made by
    // the quality update.
    const std::uint64_t replacements = base::file_replacement_count();
    const Json meant = update_macro_direction_quality(step.quality);
    EXPECT_EQ(base::file_replacement_count() - replacements, step.replaced ? 1u : 0u);
    const Json stored = read(contract_file());
    if (!step.replaced) EXPECT_EQ(pelmora::testing::read_file(contract_file()), before);
    EXPECT_EQ(stored["macro"]["direction_quality"]["disempowered"], step.quality["disempowered"]);
    EXPECT_EQ(meant["macro"]["direction_quality"]["disempowered"], step.quality["disempowered"]);
    EXPECT_EQ(meant["macro"]["direction"], stored["macro"]["direction"]);
    // The returned contract carries the current time even when nothing was written. After such a
    // step the file still holds the earlier stamp, so the returned value and the file may differ
    // in this field.
    EXPECT_EQ(meant["macro"]["direction_quality"]["disempower_ts"], base::fmt_utc_z(base::now()));
  }
  // The other writer's direction outlives the quality updates that follow it: they work on the
  // contract as it stands in the file, not on an earlier copy.
  EXPECT_EQ(read(contract_file())["macro"]["direction"], "SHORT");
}

TEST_F(DecisionContract, ACycleWritesItsInterpreterAndQualityInOneReplacement) {
  update_macro_contract(Json{{"direction", "LONG"}, {"confidence", 0.8}}, "");
  const std::string before = pelmora::testing::read_file(contract_file());
  const Json structure{{"dominant_direction", "bearish"}, {"timestamp", now()}, {"valid_until", now() + 30}};
  const std::uint64_t replacements = base::file_replacement_count();
  {
    // The inner block matters, because the replacements are counted only after this object is
    // destroyed. A second write at the end of the scope would make the count 2 and fail the test.
    ContractCycleWrites cycle;
    update_interpreter_contract(structure, "session_structure");
    // Kept, not written; every load on this thread sees it.
    EXPECT_EQ(pelmora::testing::read_file(contract_file()), before);
    EXPECT_EQ(load_active_interpreter_payload()["dominant_direction"], "BEARISH");
    EXPECT_EQ(load_agent_decision_contract()["lineage"]["interpreter"], "session_structure");
    // This update writes the file and takes the kept interpreter change with it, which leaves
    // nothing to write when the scope ends.
    update_macro_direction_quality(Json{{"aligned_loss_streak", 2}});
  }
  EXPECT_EQ(base::file_replacement_count() - replacements, 1u);
  const Json once = read(contract_file());

  // The same as the two updates written one after the other.
  write(contract_file(), Json::parse(before));
  update_interpreter_contract(structure, "session_structure");
  update_macro_direction_quality(Json{{"aligned_loss_streak", 2}});
  // The comparison covers the stamps too. It can hold because the clock did not move between the
  // cycle and the two separate updates.
  EXPECT_EQ(read(contract_file()), once);

  // A change no later update takes along is written when the cycle's scope ends.
  {
    ContractCycleWrites cycle;
    update_interpreter_contract(Json{{"dominant_direction", "bullish"}, {"timestamp", now()}});
  }
  EXPECT_EQ(read(contract_file())["interpreter"]["dominant_direction"], "BULLISH");
  EXPECT_EQ(load_agent_decision_contract()["interpreter"]["dominant_direction"], "BULLISH");
}

// The refresh without an answer leaves the very bytes the update leaves,
// written at once outside a cycle's scope and kept to its end inside one,
// and every load on the thread sees its change.
TEST_F(DecisionContract, ARefreshWithoutAnAnswerLeavesWhatTheUpdateLeaves) {
  update_macro_contract(Json{{"direction", "LONG"}, {"confidence", 0.8}}, "");
  const std::string start = pelmora::testing::read_file(contract_file());
  const Json structure{{"dominant_direction", "bearish"}, {"timestamp", now()}, {"valid_until", now() + 30}};
  for (const bool in_cycle : {false, true}) {
    SCOPED_TRACE(in_cycle ? "inside a cycle" : "outside a cycle");
    // Both arrays are indexed by the `refresh` flag: slot 0 holds the result of the update, slot 1
    // that of the refresh.
    std::string after[2];
    std::uint64_t replaced[2] = {0, 0};
    for (const bool refresh : {false, true}) {
      // Both variants must start from the same contract. The counter is read after this write, so
      // restoring the file does not count as a replacement.
      write(contract_file(), Json::parse(start));
      const std::uint64_t replacements = base::file_replacement_count();
      {
        // The optional lets the cycle be opened on a condition and still live to the end of the
        // block. The counter and the file are read after the block, when a kept change has gone
        // out.
        std::optional<ContractCycleWrites> cycle;
        if (in_cycle) cycle.emplace();
        if (refresh) refresh_interpreter_contract(structure, "session_structure");
        else update_interpreter_contract(structure, "session_structure");
        EXPECT_EQ(load_active_interpreter_payload()["dominant_direction"], "BEARISH");
        EXPECT_EQ(load_agent_decision_contract()["lineage"]["interpreter"], "session_structure");
        if (in_cycle) update_macro_direction_quality(Json{{"aligned_loss_streak", 2}});
      }
      replaced[refresh] = base::file_replacement_count() - replacements;
      after[refresh] = pelmora::testing::read_file(contract_file());
    }
    EXPECT_EQ(replaced[1], replaced[0]);
    // Equality alone would also pass if neither variant wrote anything, so the number itself is
    // checked as well.
    EXPECT_EQ(replaced[1], 1u);
    EXPECT_EQ(after[1], after[0]);
    EXPECT_EQ(read(contract_file())["interpreter"]["dominant_direction"], "BEARISH");
  }
}

// A settled file (modified well before now), as a file the engine reads
// between two changes is: its load is kept. Each rewrite gets a time of
// its own, as a real one does.
void settle(const fs::path& p) {
  static int writes = 0;
  // Call this after the write, which sets a modification time of its own. The counter runs on
  // across tests, so the first call gives two hours ago plus 1 second, the next plus 2. Two quick
  // rewrites thus never share a time, which a check by modification time could miss.
  base::set_file_mtime(p, base::now() - std::chrono::hours(2) + std::chrono::seconds(++writes));
}

TEST_F(DecisionContract, AKeptLoadIsMadeAgainWhenAnyFileItReadChanged) {
  const fs::path dashboard = app.app_dir() / "config/strategy_market_state.json";
  const fs::path override_file = data() / "agent_signal_override.json";
  const double t = now();
  auto write_settled = [&](const fs::path& p, const Json& j) {
    write(p, j);
    settle(p);
  };
  auto contract_with = [&](const char* direction) {
    // The ages decide who wins: the contract's macro is 100 seconds old and the day file starts at
    // 200, so SHORT stands. The day file case rewrites it with t itself, and LONG takes over.
    return Json{{"updated_at", "2027-01-01T00:00:00Z"}, {"updated_ts", t}, {"macro", stamped_macro(direction, t - 100)}};
  };
  auto dashboard_with = [](double min_confidence) {
    return Json{{"decision_policy", {{"execution", {{"min_confidence", min_confidence}}}}}};
  };
  auto override_with = [&](const char* advice) { return Json{{"execution_advice", advice}, {"timestamp", t}}; };

  // Each case changes one file only, after a load was kept.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void(const Json&)> expect;
  } cases[] = {
      {"the contract",
       [&] { write_settled(contract_file(), contract_with("NEUTRAL")); },
       [](const Json& c) { EXPECT_EQ(c["macro"]["direction"], "NEUTRAL"); }},
      {"today's day file, now newer than the contract's macro",
       [&] { write_settled(day_file(), stamped_macro("LONG", t)); },
       [](const Json& c) { EXPECT_EQ(c["macro"]["direction"], "LONG"); }},
      {"the dashboard's policy",
       [&] { write_settled(dashboard, dashboard_with(0.4)); },
       [](const Json& c) { EXPECT_EQ(c["decision_policy"]["execution"]["min_confidence"], 0.4); }},
      {"the override",
       [&] { write_settled(override_file, override_with("avoid")); },
       [](const Json& c) { EXPECT_EQ(c["interpreter"]["execution_advice"], "AVOID"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All four files are put back for each case, so a change made by the case before cannot cause
    // the result of this one.
    write_settled(contract_file(), contract_with("SHORT"));
    write_settled(day_file(), stamped_macro("LONG", t - 200));
    write_settled(dashboard, dashboard_with(0.2));
    write_settled(override_file, override_with("caution"));
    // Holding this pointer keeps the old load alive. A newly composed one therefore cannot get the
    // same address, and equal pointers really mean the same load.
    const std::shared_ptr<const Json> before = kept_agent_decision_contract();
    EXPECT_EQ((*before)["macro"]["direction"], "SHORT");
    EXPECT_EQ((*before)["interpreter"]["execution_advice"], "CAUTION");
    EXPECT_EQ((*before)["decision_policy"]["execution"]["min_confidence"], 0.2);
    // Nothing changed: the very same load, not composed again.
    EXPECT_EQ(kept_agent_decision_contract(), before);
    c.change();
    const std::shared_ptr<const Json> after = kept_agent_decision_contract();
    c.expect(*after);
    // Every way of loading sees the fresh value.
    c.expect(load_agent_decision_contract());
    EXPECT_EQ(load_macro_contract_payload(), (*after)["macro"]);
  }

  // A day that moves reads the new day's file.
  write_settled(contract_file(), contract_with("SHORT"));
  // This file is already newer than the contract's macro, yet it must stay unread until its day
  // comes. No file changes between the two checks below, only the clock, so a kept load has to
  // depend on the day as well as on file times.
  write_settled(day_file(-1), stamped_macro("LONG", t + 3600 * 24));
  EXPECT_EQ((*kept_agent_decision_contract())["macro"]["direction"], "SHORT");
  clock.clock().advance(24 * 3600);
  EXPECT_EQ((*kept_agent_decision_contract())["macro"]["direction"], "LONG");
}

// The number kinds are compared through their dumped text, because 1 and 1.0 are equal as JSON
// values. A kept seeding looked up by plain equality would hand the whole number's result to the
// real one.
TEST_F(DecisionContract, AKeptPolicySeedingFollowsItsRawPolicyDownToTheKindOfANumber) {
  const Json whole{{"execution", {{"min_confidence", 1}}}};
  const Json real{{"execution", {{"min_confidence", 1.0}}}};
  EXPECT_EQ(seed_decision_policy(whole).first["execution"].dump(), R"({"aggregation":"weighted_net_confidence","min_confidence":1})");
  EXPECT_EQ(seed_decision_policy(real).first["execution"].dump(), R"({"aggregation":"weighted_net_confidence","min_confidence":1.0})");
  EXPECT_EQ(seed_decision_policy(Json{{"execution", {{"min_confidence", 0.3}}}}).first["execution"]["min_confidence"], 0.3);
  // The dashboard's policy, written between two seedings, wins at once.
  write(app.app_dir() / "config/strategy_market_state.json",
        Json{{"decision_policy", {{"execution", {{"min_confidence", 0.2}}}}}});
  settle(app.app_dir() / "config/strategy_market_state.json");
  const auto [policy, source] = seed_decision_policy(Json{{"execution", {{"min_confidence", 0.3}}}});
  EXPECT_EQ(policy["execution"]["min_confidence"], 0.2);
  EXPECT_EQ(source, "strategy_market_state");
}

TEST_F(DecisionContract, ALoadedPolicyIsItsSeedingByteForByte) {
  const fs::path dashboard = app.app_dir() / "config/strategy_market_state.json";
  // Negative zero equals zero in a comparison but is written as -0.0. It shows whether the code
  // takes two equal numbers for the same and so loses the stored form.
  Json negative_zero = default_decision_policy();
  negative_zero["execution"]["min_confidence"] = -0.0;
  Json whole_number = default_decision_policy();
  whole_number["execution"]["min_confidence"] = 1;
  struct Case {
    const char* name;
    Json stored;     // the stored policy
    Json dash;       // the dashboard's policy, null: none
  } cases[] = {
      {"none stored", Json(), Json()},
      {"not a map", Json("policy"), Json()},
      {"part of one", Json{{"execution", {{"min_confidence", 0.3}}}}, Json()},
      {"the built-in one", default_decision_policy(), Json()},
      {"the built-in one under the dashboard", default_decision_policy(), Json{{"execution", {{"min_confidence", 0.2}}}}},
      {"a negative zero", negative_zero, Json()},
      {"a negative zero under a zero", negative_zero, Json{{"execution", {{"min_confidence", 0.0}}}}},
      {"a whole number", whole_number, Json()},
      {"a whole number under a real one", whole_number, Json{{"execution", {{"min_confidence", 1.0}}}}},
  };
  // Each case twice (the second from the kept seeding), then in turn.
  for (int pass = 0; pass < 2; ++pass)
    for (const Case& c : cases)
      for (int repeat = 0; repeat < 2; ++repeat) {
        SCOPED_TRACE(c.name);
        Json stored{{"updated_at", "2027-01-01T00:00:00Z"}, {"updated_ts", now()}};
        if (!c.stored.is_null()) stored["decision_policy"] = c.stored;
        write(contract_file(), stored);
        settle(contract_file());
        // Removing a file that is not there is no error, so cases without a dashboard may follow
        // each other. Without the removal the policy of an earlier case would still win.
        if (c.dash.is_null()) fs::remove(dashboard);
        else {
          write(dashboard, Json{{"decision_policy", c.dash}});
          settle(dashboard);
        }
        // A stored policy that is no object counts as an empty one, so the text "policy" must give
        // the same result as no policy at all.
        const Json raw = c.stored.is_object() ? c.stored : Json::object();
        const auto [expected, source] = seed_decision_policy(raw);
        // The flag switches the fallback files for the sections, and the policy must come out the
        // same either way.
        for (bool legacy : {false, true}) {
          const Json loaded = load_agent_decision_contract(legacy);
          EXPECT_EQ(loaded["decision_policy"].dump(), expected.dump());
          EXPECT_EQ(loaded["lineage"]["decision_policy"], source);
        }
        const Json repaired = repair_decision_contract();
        EXPECT_EQ(repaired["decision_policy"].dump(), expected.dump());
      }
}

TEST_F(DecisionContract, AKeptLoadFollowsTheCyclesKeptInterpreterChange) {
  write(contract_file(), Json{{"updated_at", "2027-01-01T00:00:00Z"}, {"updated_ts", now()}});
  settle(contract_file());
  // Taken before the cycle and held to the end of the test, so the last check compares against a
  // load that is still alive.
  const std::shared_ptr<const Json> outside = kept_agent_decision_contract();
  {
    ContractCycleWrites cycle;
    update_interpreter_contract(Json{{"dominant_direction", "bearish"}, {"timestamp", now()}}, "session_structure");
    EXPECT_EQ((*kept_agent_decision_contract())["interpreter"]["dominant_direction"], "BEARISH");
    // Both changes are made inside one cycle at the same clock time, with no write to the file in
    // between. A kept load that watched only the files would still say BEARISH here.
    update_interpreter_contract(Json{{"dominant_direction", "bullish"}, {"timestamp", now()}}, "session_structure");
    EXPECT_EQ((*kept_agent_decision_contract())["interpreter"]["dominant_direction"], "BULLISH");
    EXPECT_EQ(load_agent_decision_contract(false)["interpreter"]["dominant_direction"], "BULLISH");
  }
  // The change went out when the scope ended: the file and every load hold it.
  EXPECT_EQ(read(contract_file())["interpreter"]["dominant_direction"], "BULLISH");
  EXPECT_EQ((*kept_agent_decision_contract())["interpreter"]["dominant_direction"], "BULLISH");
  EXPECT_NE(kept_agent_decision_contract(), outside);
}

TEST_F(DecisionContract, LoadsWithAndWithoutTheCyclesKeptChangeAreBothKept) {
  write(contract_file(), Json{{"updated_at", "2027-01-01T00:00:00Z"}, {"updated_ts", now()}});
  settle(contract_file());
  const Json change{{"dominant_direction", "bearish"}, {"timestamp", now()}};
  {
    // The first cycle writes its change; later cycles keep the same one.
    ContractCycleWrites cycle;
    refresh_interpreter_contract(change, "session_structure");
  }
  // A hard stop, since the rounds below rely on a file that says BEARISH. Round 0 then finds
  // BEARISH before its refresh, and later rounds find the BULLISH that round 0 wrote at the end of
  // its scope.
  ASSERT_EQ(read(contract_file())["interpreter"]["dominant_direction"], "BEARISH");
  // Across cycles whose change first differs from the file, then matches
  // it, each kept load is what a fresh composition gives, byte for byte.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ContractCycleWrites cycle;
    const Json plain_before = load_agent_decision_contract(false);
    const std::shared_ptr<const Json> kept_before = kept_agent_decision_contract();
    EXPECT_EQ((*kept_before)["interpreter"]["dominant_direction"], round == 0 ? "BEARISH" : "BULLISH");
    refresh_interpreter_contract(Json{{"dominant_direction", "bullish"}, {"timestamp", now()}}, "session_structure");
    const std::shared_ptr<const Json> kept_during = kept_agent_decision_contract();
    const Json plain_during = load_agent_decision_contract(false);
    EXPECT_EQ((*kept_during)["interpreter"]["dominant_direction"], "BULLISH");
    // Dropping the kept loads forces the next calls to compose anew. The loads to compare with
    // must be taken before this line, or both sides would be fresh and the check would prove
    // nothing.
    forget_kept_decision_contracts();
    EXPECT_EQ(kept_agent_decision_contract()->dump(), kept_during->dump());
    EXPECT_EQ(load_agent_decision_contract(false).dump(), plain_during.dump());
    EXPECT_EQ(plain_before["interpreter"], (*kept_before)["interpreter"]);
  }
  // Two further cycles alike: the loads before and after the refresh are
  // kept side by side, neither composed again.
  std::shared_ptr<const Json> first_before, first_during;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ContractCycleWrites cycle;
    const std::shared_ptr<const Json> b = kept_agent_decision_contract();
    refresh_interpreter_contract(Json{{"dominant_direction", "bullish"}, {"timestamp", now()}}, "session_structure");
    const std::shared_ptr<const Json> d = kept_agent_decision_contract();
    if (round == 0) {
      first_before = b;
      first_during = d;
    } else {
      // Pointer equality across cycles shows that the load before the refresh and the one after it
      // each have a place of their own. With a single place the two would push each other out in
      // every cycle.
      EXPECT_EQ(b, first_before);
      EXPECT_EQ(d, first_during);
    }
    EXPECT_EQ((*d)["interpreter"]["dominant_direction"], "BULLISH");
  }
  EXPECT_EQ(read(contract_file())["interpreter"]["dominant_direction"], "BULLISH");
}

// Sections stored without a lineage get the default source of their kind. A key the contract does
// not know, here `keep`, must survive the repair in the file.
TEST_F(DecisionContract, RepairFillsTheLineage) {
  write(contract_file(), Json{{"macro", {{"direction", "SHORT"}}}, {"interpreter", {{"timestamp", 5}}}, {"keep", 1}});
  Json c = repair_decision_contract();
  EXPECT_EQ(c["lineage"]["macro"], "macro_llm_direction");
  EXPECT_EQ(c["lineage"]["interpreter"], "market_interpreter");
  EXPECT_EQ(c["lineage"]["decision_policy"], "contract_builtin_default");
  EXPECT_EQ(read(contract_file())["keep"], 1);
  EXPECT_EQ(load_macro_contract_payload()["direction"], "SHORT");
}

TEST_F(DecisionContract, AWriterWaitsForTheLockAndGivesUpWithoutOverwriting) {
  write(contract_file(), Json{{"macro", sound_macro("SHORT", now())}});
  const std::string before = pelmora::testing::read_file(contract_file());
  // Held until the test ends, so the update below can never get the lock. It must then return the
  // contract it meant to write, with the file's bytes unchanged, and neither throw nor write
  // without the lock.
  const base::FileLock held(agent_decision_contract_lock_path());
  // On the manual clock the writer's wait passes at once.
  Json meant = update_interpreter_contract(Json{{"timestamp", now()}, {"valid_until", now() + 30}});
  EXPECT_EQ(meant["interpreter"]["source"], "market_interpreter");
  EXPECT_EQ(pelmora::testing::read_file(contract_file()), before);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
