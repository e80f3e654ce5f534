#include <gtest/gtest.h>

#include <functional>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_memo.hpp"
#include "core/runtime_open_guard.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::core;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

Json guard_closure(double pnl, std::string side = "BUY") {
  return Json{{"ts", 1800000000}, {"pnl", pnl}, {"side", side}, {"strategy_id", "ema_macd"}, {"symbol", "XAUUSD"}};
}

TEST(RuntimeOpenGuard, PathLiesUnderData) {
  EXPECT_EQ(runtime_open_guard_path("/r"), std::filesystem::path("/r/data/runtime_open_guard.json"));
}

TEST(RuntimeOpenGuard, DamagedOrForeignFilesReadAsEmpty) {
  TempDir dir;
  EXPECT_EQ(load_runtime_open_guard_state(dir.path()), Json::object());  // missing
  for (const char* text : {"[1, 2]", "{broken", "\"text\"", ""}) {
    SCOPED_TRACE(text);
    write_file(runtime_open_guard_path(dir.path()), text);
    EXPECT_EQ(load_runtime_open_guard_state(dir.path()), Json::object());
  }
}

// The guard is looked at once per cycle: what another writer puts there
// between two cycles (or removes) is what the next cycle reads, for the state
// and for the stored closures alike; the cycle's own save is read back at once.
TEST(RuntimeOpenGuard, EachCycleReadsWhatTheFileHoldsThen) {
  TempDir dir;
  const fs::path path = runtime_open_guard_path(dir.path());
  const Json first = {{"position_open", false}, {"recent_closures", Json::array({guard_closure(-5)})}};
  const Json second = {{"position_open", true}, {"recent_closures", Json::array({guard_closure(7)})}};
  ASSERT_TRUE(base::atomic_write_json(path, first));
  {
    const base::FileLookScope cycle;
    EXPECT_EQ(load_runtime_open_guard_state(dir.path())["position_open"], false);
    EXPECT_EQ(stored_recent_closures(dir.path())[0]["pnl"], -5);
    Json saved = load_runtime_open_guard_state(dir.path());
    saved["custom"] = "ours";
    save_runtime_open_guard_state(dir.path(), saved);
    EXPECT_EQ(load_runtime_open_guard_state(dir.path())["custom"], "ours");
  }
  ASSERT_TRUE(base::atomic_write_json(path, second));  // another writer, between two cycles
  {
    const base::FileLookScope cycle;
    const Json state = load_runtime_open_guard_state(dir.path());
    EXPECT_EQ(state["position_open"], true);
    EXPECT_FALSE(state.contains("custom"));
    EXPECT_EQ(stored_recent_closures(dir.path())[0]["pnl"], 7);
  }
  fs::remove(path);
  {
    const base::FileLookScope cycle;
    EXPECT_EQ(load_runtime_open_guard_state(dir.path()), Json::object());
    EXPECT_TRUE(stored_recent_closures(dir.path()).is_null());
  }
}

// The shared form is the map a load gives, without a copy: a reader's held
// value never changes under it, and the next read sees the next save.
TEST(RuntimeOpenGuard, SharedFormReadsWhatALoadReads) {
  TempDir dir;
  EXPECT_EQ(*load_runtime_open_guard_shared(dir.path()), Json::object());  // missing
  const Json file = {{"position_open", true},
                     {"_shrink_cap", 0.02},
                     {"recent_closures", Json::array({guard_closure(-5), Json{{"side", "BUY"}}})}};
  write_file(runtime_open_guard_path(dir.path()), file.dump());
  const std::shared_ptr<const Json> first = load_runtime_open_guard_shared(dir.path());
  EXPECT_EQ(*first, load_runtime_open_guard_state(dir.path()));
  EXPECT_FALSE(first->contains("_shrink_cap"));
  EXPECT_EQ((*first)["recent_closures"].size(), 1u);
  Json changed = *first;
  changed["position_open"] = false;
  save_runtime_open_guard_state(dir.path(), changed);
  EXPECT_EQ((*first)["position_open"], true);  // the held value stays as it was read
  const std::shared_ptr<const Json> second = load_runtime_open_guard_shared(dir.path());
  EXPECT_EQ((*second)["position_open"], false);
  EXPECT_EQ(*second, load_runtime_open_guard_state(dir.path()));
  write_file(runtime_open_guard_path(dir.path()), "{broken");
  EXPECT_EQ(*load_runtime_open_guard_shared(dir.path()), Json::object());
}

TEST(RuntimeOpenGuard, LoadKeepsRealisedClosuresAndDropsLegacyKeys) {
  TempDir dir;
  Json file = {{"position_open", true},
               {"_shrink_cap", 0.02},
               {"_shrink_reasons", Json::array()},
               {"custom", "kept"},
               {"recent_closures", Json::array({guard_closure(-5), Json{{"side", "BUY"}, {"pnl", 1}}, guard_closure(3)})}};
  write_file(runtime_open_guard_path(dir.path()), file.dump());
  Json state = load_runtime_open_guard_state(dir.path());
  EXPECT_FALSE(state.contains("_shrink_cap"));
  EXPECT_FALSE(state.contains("_shrink_reasons"));
  EXPECT_EQ(state["custom"], "kept");
  ASSERT_EQ(state["recent_closures"].size(), 2u);
  EXPECT_EQ(state["recent_closures"][1]["pnl"], 3);
}

TEST(RuntimeOpenGuard, RealisedClosureRule) {
  struct Case {
    const char* name;
    Json row;
    bool want;
  } cases[] = {
      {"plain loss", guard_closure(-5), true},
      {"lower-case side", guard_closure(2, "sell"), true},
      {"instance id only", Json{{"pnl", 1}, {"side", "BUY"}, {"instance_id", "i1"}}, true},
      {"absent pnl reads 0", Json{{"side", "BUY"}, {"strategy_id", "a"}}, true},
      {"pnl as text", Json{{"pnl", "-1.5"}, {"side", "BUY"}, {"strategy_id", "a"}}, true},
      {"pnl unreadable", Json{{"pnl", "abc"}, {"side", "BUY"}, {"strategy_id", "a"}}, false},
      {"other symbol", Json{{"pnl", 1}, {"side", "BUY"}, {"strategy_id", "a"}, {"symbol", "EURUSD"}}, false},
      {"symbol with spaces", Json{{"pnl", 1}, {"side", "BUY"}, {"strategy_id", "a"}, {"symbol", " xauusd "}}, true},
      {"pipeline close action",
       Json{{"pnl", 1}, {"side", "BUY"}, {"strategy_id", "a"}, {"close_action", "pipeline_mt5_flat_detected"}}, false},
      {"pipeline source", Json{{"pnl", 1}, {"side", "BUY"}, {"strategy_id", "a"}, {"source", "Pipeline_Close_Detection"}},
       false},
      {"no ids", Json{{"pnl", 1}, {"side", "BUY"}, {"strategy_id", "  "}}, false},
      {"no side", Json{{"pnl", 1}, {"strategy_id", "a"}}, false},
      {"not a map", Json::array({1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_realized_runtime_closure(c.row), c.want);
  }
  EXPECT_EQ(sanitize_recent_closures(Json("x")), Json::array());
}

// One whole close per ticket: the same close booked by two roads is one
// row, at the first's place with the later figure; partial closes and rows
// without a ticket are each their own.
TEST(RuntimeOpenGuard, OneClosurePerTicket) {
  auto row = [](const Json& ticket, double ts, double pnl, const char* action = "SLTP_CLOSE_DETECTED") {
    return Json{{"ticket", ticket}, {"ts", ts}, {"pnl", pnl}, {"exit", 2690.0 + pnl}, {"side", "BUY"},
                {"strategy_id", "a"}, {"close_action", action}};
  };
  const Json rows = Json::array({row(7, 1, -3.0), row(8, 2, 1.0), row(7, 3, -2.6, "EA_REPORT_CLOSE_DETECTED"),
                                 row(9, 4, -1.0, "CLOSE_PARTIAL"), row(9, 5, -1.0, "close_partial"), row(0, 6, 1.0),
                                 row(0, 7, 1.0), row(nullptr, 8, 2.0), Json("not a map")});
  const Json once = one_closure_per_ticket(rows);
  ASSERT_EQ(once.size(), 8u) << once.dump();
  EXPECT_EQ(once[0]["ticket"], 7);
  EXPECT_EQ(once[0]["ts"], 1);
  EXPECT_EQ(once[0]["close_action"], "SLTP_CLOSE_DETECTED");
  EXPECT_EQ(once[0]["pnl"], -2.6);
  EXPECT_EQ(once[0]["exit"], 2687.4);
  EXPECT_EQ(once[1]["ticket"], 8);
  EXPECT_EQ(once[2]["close_action"], "CLOSE_PARTIAL");
  EXPECT_EQ(once[3]["close_action"], "close_partial");
  EXPECT_EQ(once.back(), "not a map");
  EXPECT_EQ(one_closure_per_ticket(Json::object()), Json::array());
  // The guard's own reading holds them once too.
  EXPECT_EQ(sanitize_recent_closures(Json::array({row(7, 1, -3.0), row(7, 3, -3.0)})).size(), 1u);
}

TEST(RuntimeOpenGuard, SaveStampsTimeDropsLegacyAndKeepsText) {
  TempDir dir;
  ClockGuard clock;  // 2027-01-15T08:00:00Z
  Json state = {{"regime", "震荡"}, {"_shrink_applied", true}, {"position_open", false}};
  Json saved = save_runtime_open_guard_state(dir.path(), state);
  EXPECT_EQ(saved["updated_at"], "2027-01-15T08:00:00.000000+00:00");
  EXPECT_FALSE(saved.contains("_shrink_applied"));
  EXPECT_NE(read_file(runtime_open_guard_path(dir.path())).find("震荡"), std::string::npos);
  EXPECT_EQ(read_json_file(runtime_open_guard_path(dir.path())), saved);
}

TEST(RuntimeOpenGuard, ListFileIsReplacedByAnObjectOnSave) {
  TempDir dir;
  write_file(runtime_open_guard_path(dir.path()), "[1]");
  Json state = load_runtime_open_guard_state(dir.path());
  state["position_open"] = true;
  save_runtime_open_guard_state(dir.path(), state);
  EXPECT_TRUE(read_json_file(runtime_open_guard_path(dir.path())).is_object());
}

TEST(RuntimeOpenGuard, SaveFailureIsReported) {
  TempDir dir;
  ClockGuard clock;  // the writer's retry pauses pass on the manual clock
  write_file(dir / "data", "a file where the folder should be");
  EXPECT_THROW(save_runtime_open_guard_state(dir.path(), Json::object()), std::runtime_error);
}

TEST(RuntimeOpenGuard, DispatchBlockIsNormalised) {
  Json guard = {{"dispatch_state",
                 {{"last_open_time", ""},
                  {"last_open_time_by_strategy", {{"ema_macd", 1800000000.0}}},
                  {"dedup", {{"OPEN_BUY_2300.0_ema_macd", "1800000001"}, {"bad", "abc"}}},
                  {"pending_sides", {{"BUY", ""}}},
                  {"extra", 1}}}};
  Json block = runtime_dispatch_state(guard);
  EXPECT_EQ(block, (Json{{"last_open_time", 0.0},
                         {"last_open_time_by_strategy", {{"ema_macd", 1800000000.0}}},
                         {"dedup", {{"OPEN_BUY_2300.0_ema_macd", 1800000001.0}}},
                         {"pending_sides", {{"BUY", 0.0}}}}));
  Json empty = runtime_dispatch_state(Json{{"dispatch_state", "x"}});
  EXPECT_EQ(empty["last_open_time"], 0.0);
  EXPECT_EQ(empty["last_open_time_by_strategy"], Json::object());
  EXPECT_EQ(empty["dedup"], Json::object());
}

// The guard this process saved is what it loads next (normalised as a load
// normalises it), and a file another writer put there since wins.
TEST(RuntimeOpenGuard, LoadAfterSaveSeesOurStateUntilAnotherWriterReplacesIt) {
  TempDir dir;
  ClockGuard clock;
  const Json saved = save_runtime_open_guard_state(
      dir.path(), Json{{"position_open", true},
                       {"recent_closures", Json::array({guard_closure(-5), Json{{"side", "BUY"}, {"pnl", 1}}})}});
  Json expected = saved;
  expected["recent_closures"] = Json::array({guard_closure(-5)});
  EXPECT_EQ(load_runtime_open_guard_state(dir.path()), expected);
  Json on_disk = read_json_file(runtime_open_guard_path(dir.path()));
  on_disk["recent_closures"] = Json::array({guard_closure(-5)});
  EXPECT_EQ(on_disk, expected);  // what a fresh read of the file gives

  ASSERT_TRUE(base::atomic_write_text(runtime_open_guard_path(dir.path()), R"({"position_open": false})"));
  EXPECT_EQ(load_runtime_open_guard_state(dir.path()), (Json{{"position_open", false}}));
  write_file(runtime_open_guard_path(dir.path()), R"({"position_open": true, "n": 1})");
  EXPECT_EQ(load_runtime_open_guard_state(dir.path()), (Json{{"position_open", true}, {"n", 1}}));
  std::filesystem::remove(runtime_open_guard_path(dir.path()));
  EXPECT_EQ(load_runtime_open_guard_state(dir.path()), Json::object());
}

// The guard is saved every cycle; it goes to the file, synced, only when
// something other than its time stamps (its own, the position tier's) and
// the positions' marks (current price, floating profit) changed since this
// process last wrote it, or when the file is not the one it wrote; a save
// that moves only those is written (without a sync) once a minute has passed
// since the last write. This process reads the state as saved either way.
TEST(RuntimeOpenGuard, WrittenWhenMoreThanItsStampsChangedElseOnceAMinute) {
  TempDir dir;
  ClockGuard clock;
  const auto position = [](double price) {
    return Json{{"position_open", true},
                {"position_ticket", 7},
                {"positions_all", Json::array({Json{{"ticket", 7}, {"current_price", price}, {"profit", price - 2650}}})}};
  };
  struct Step {
    const char* name;
    Json state;
    std::uint64_t syncs;
    std::uint64_t replacements;
    double advance = 2.0;                                  // seconds on the clock before the save
    std::function<void(const fs::path&)> before = nullptr;  // what happens to the file first
  } steps[] = {
      {"first save of the process", Json{{"position_open", false}}, 1, 1},
      {"the same state a cycle later", Json{{"position_open", false}}, 0, 0},
      {"an old stamp handed back", Json{{"position_open", false}, {"updated_at", "2020-01-01T00:00:00Z"}}, 0, 0},
      {"a field changed", Json{{"position_open", true}}, 1, 1},
      {"unchanged again", Json{{"position_open", true}}, 0, 0},
      {"a field added", Json{{"position_open", true}, {"position_ticket", 7}}, 1, 1},
      {"the tier's stamp added",
       Json{{"position_open", true}, {"position_ticket", 7}, {"tier_updated_ts", 1'800'000'000.0}}, 0, 0},
      {"only the tier's stamp moved",
       Json{{"position_open", true}, {"position_ticket", 7}, {"tier_updated_ts", 1'800'000'002.0}}, 0, 0},
      {"the tier changed", Json{{"position_open", true}, {"position_ticket", 7}, {"position_tier", "REDUCED"},
                                {"tier_updated_ts", 1'800'000'004.0}}, 1, 1},
      {"the same state again at once", Json{{"position_open", true}, {"position_ticket", 7}, {"position_tier", "REDUCED"},
                                            {"tier_updated_ts", 1'800'000'004.0}}, 0, 0, 0.0},
      // Another writer replaced the file (without our keys): our state goes
      // back at once, synced.
      {"after another writer, the same state",
       Json{{"position_open", true}, {"position_ticket", 7}, {"position_tier", "REDUCED"},
            {"tier_updated_ts", 1'800'000'004.0}},
       1, 1, 0.0, [](const fs::path& p) { ASSERT_TRUE(base::atomic_write_json(p, Json{{"position_open", false}})); }},
      {"a position listed", position(2651.0), 1, 1},
      {"its marks moved", position(2652.5), 0, 0},
      {"a ticket changed", [&] { Json s = position(2652.5); s["positions_all"][0]["ticket"] = 8; return s; }(), 1, 1},
      {"a minute on, the marks moved again",
       [&] { Json s = position(2655.0); s["positions_all"][0]["ticket"] = 8; return s; }(), 0, 1, 60.0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock.clock().advance(step.advance);
    const fs::path path = runtime_open_guard_path(dir.path());
    if (step.before) step.before(path);
    const Json file_before = std::filesystem::exists(path) ? read_json_file(path) : Json();
    const std::uint64_t synced = base::file_sync_count();
    const std::uint64_t replaced = base::file_replacement_count();
    const Json saved = save_runtime_open_guard_state(dir.path(), step.state);
    EXPECT_EQ(base::file_sync_count() - synced, step.syncs);
    EXPECT_EQ(base::file_replacement_count() - replaced, step.replacements);
    EXPECT_EQ(read_json_file(path), step.replacements > 0 ? saved : file_before);
    EXPECT_EQ(saved["updated_at"], base::fmt_iso_utc(base::now()));
    EXPECT_EQ(load_runtime_open_guard_state(dir.path()), saved);
  }
}

// The saved text is the whole indented dump of the saved map, whatever it holds.
TEST(RuntimeOpenGuard, SavedTextIsTheIndentedDumpOfTheSavedMap) {
  TempDir dir;
  ClockGuard clock;
  const Json states[] = {
      Json::object(),
      Json{{"position_open", true}, {"positions_all", Json::array({Json{{"ticket", 1}, {"volume", 0.01}}})},
           {"tier_updated_ts", 1'800'000'000.0}, {"empty", Json::object()}, {"none", Json::array()},
           {"text", "黄金 \"quoted\"\n"}, {"bad", std::string("\xff utf8")}},
      Json{{"tier_updated_ts", 5}, {"_position_strategy_map", Json{{"7", "ema_macd"}}}},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.dump(-1, ' ', false, Json::error_handler_t::replace));
    const Json saved = save_runtime_open_guard_state(dir.path(), state);
    EXPECT_EQ(read_file(runtime_open_guard_path(dir.path())), base::dump_pretty(saved, 2, false));
  }
}

// The stored closure list is read once per version of the file: what this
// process saved, then what another writer put there (replaced, or rewritten
// in place to the same size within the same second), before any filter.
TEST(RuntimeOpenGuard, StoredClosuresFollowEveryVersionOfTheFile) {
  TempDir dir;
  ClockGuard clock;
  const fs::path path = runtime_open_guard_path(dir.path());
  EXPECT_TRUE(stored_recent_closures(dir.path()).is_null());
  const Json unrealised = Json::array({Json{{"side", "BUY"}, {"pnl", 1}}});
  save_runtime_open_guard_state(dir.path(), Json{{"recent_closures", unrealised}});
  const auto reads = base::file_read_count();
  EXPECT_EQ(stored_recent_closures(dir.path()), unrealised);
  EXPECT_EQ(stored_recent_closures(dir.path()), unrealised);
  EXPECT_EQ(base::file_read_count(), reads);  // our own save, not read back

  ASSERT_TRUE(base::atomic_write_json(path, Json{{"recent_closures", Json::array({guard_closure(-5)})}}));
  EXPECT_EQ(stored_recent_closures(dir.path()), Json::array({guard_closure(-5)}));
  write_file(path, R"({"recent_closures": [1]})");
  EXPECT_EQ(stored_recent_closures(dir.path()), Json::array({1}));
  write_file(path, R"({"recent_closures": [2]})");  // same size, same second, in place
  EXPECT_EQ(stored_recent_closures(dir.path()), Json::array({2}));
  load_runtime_open_guard_state(dir.path());
  write_file(path, R"({"recent_closures": [3]})");
  EXPECT_EQ(stored_recent_closures(dir.path()), Json::array({3}));
  write_file(path, R"({"position_open": true})");
  EXPECT_TRUE(stored_recent_closures(dir.path()).is_null());
  write_file(path, "{damaged");
  EXPECT_TRUE(stored_recent_closures(dir.path()).is_null());
  fs::remove(path);
  EXPECT_TRUE(stored_recent_closures(dir.path()).is_null());
}
}  // namespace PELMORA_UNITY_ID
