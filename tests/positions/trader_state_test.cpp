#include "positions/trader_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/file_memo.hpp"
#include "base/file_time.hpp"
#include "core/blackboard.hpp"
#include "positions/positions_fixture.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing_world::PositionsTest;

class TraderStateStore : public PositionsTest {};

TEST_F(TraderStateStore, EmptyTableNoMirrorLoadsTheDefaults) {
  // No status file anywhere: the view is an error (after its retries on the
  // manual clock) and the state reads flat.
  Json s = load_state();
  for (const auto& [key, value] : trader_state_defaults().items()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(s.contains(key));
  }
  EXPECT_EQ(s["position_open"], false);
  EXPECT_EQ(s["position_side"], nullptr);
  EXPECT_EQ(s["position_regime"], "UNKNOWN");
  EXPECT_EQ(s["account_total_loss_stop_threshold_pct"], 30.0);
  EXPECT_EQ(s["account_total_loss_stop_source"], "NONE");
  EXPECT_EQ(s["risk_level"], "balanced");
  EXPECT_FALSE(s.contains("_mt5_sync_forced_close"));
  EXPECT_FALSE(fs::exists(data() / "bridge/state/agent_state.json"));  // nothing to save
  EXPECT_TRUE(stored_rows().empty());
  EXPECT_TRUE(fs::is_directory(logs() / "review_pending"));
  EXPECT_TRUE(fs::is_directory(app.home() / "xdg/Caskelt/runtime_locks"));
}

// The folders a load makes are looked at once per look round: one removed
// within a round is made again by the first load of the next round, and by
// every load outside a round.
TEST_F(TraderStateStore, ALoadMakesItsFoldersAgainByTheNextLookRound) {
  const fs::path folders[] = {logs() / "review_pending", app.home() / "xdg/Caskelt/runtime_locks"};
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    load_state();
    ASSERT_TRUE(fs::is_directory(folder));
    fs::remove_all(folder);
    load_state();  // no round: looked at every call
    EXPECT_TRUE(fs::is_directory(folder));
    {
      base::FileLookScope round;
      load_state();
      fs::remove_all(folder);
      load_state();  // seen in this round already
      EXPECT_FALSE(fs::exists(folder));
    }
    {
      base::FileLookScope next;
      load_state();
      EXPECT_TRUE(fs::is_directory(folder));
    }
  }
}

TEST_F(TraderStateStore, EmptyTableTakesTheMirrorAndRefillsTheTable) {
  pelmora::testing::write_file(data() / "bridge/state/agent_state.json",
                               R"({"total_pnl": 12.5, "note": "金价", "close_report_dedupe": ["a"]})");
  Json s = load_state();
  EXPECT_EQ(s["total_pnl"], 12.5);
  EXPECT_EQ(s["note"], "金价");
  EXPECT_EQ(s["position_open"], false);
  auto rows = stored_rows();
  for (const char* key : {"total_pnl", "note", "close_report_dedupe", "positions_all", "soft_limits"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(rows.count(key));
  }
  EXPECT_EQ(rows["note"], "\"\\u91d1\\u4ef7\"");  // one-line JSON, non-ASCII escaped
  EXPECT_EQ(rows["close_report_dedupe"], "[\"a\"]");
  EXPECT_NE(base::read_text(data() / "bridge/state/agent_state.json")->find("金价"), std::string::npos);
}

// A stop-out booked by the stop watch, whose trader state save a full disk
// cut, then booked again from its report at the next start (the same figure,
// 13 s later), reached the stored list twice: the state holds it once, where
// it closed, so the win rate and the loss streak count it once. Partial
// closes of a ticket and rows without a ticket stay.
TEST_F(TraderStateStore, AClosureBookedTwiceCountsOnce) {
  auto row = [](long long ticket, double ts, double pnl, const char* action) {
    return Json{{"ticket", ticket}, {"ts", ts}, {"pnl", pnl}, {"exit", 2690.0}, {"side", "BUY"},
                {"strategy_id", "key_level"}, {"close_action", action}};
  };
  Json state{{"recent_closures", Json::array({row(100001, 1000, 2.0, "SLTP_CLOSE_DETECTED"),
                                              row(100002, 1100, -1.0, "CLOSE_PARTIAL"),
                                              row(0, 1150, 0.5, "CLOSE"),
                                              row(100002, 1200, -3.0, "SLTP_CLOSE_DETECTED"),
                                              row(100002, 1213, -3.0, "EA_REPORT_CLOSE_DETECTED")})},
             {"consecutive_losses", 2}};
  save_state(state);
  const Json s = load_state();
  const Json& rows = s["recent_closures"];
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[1]["close_action"], "CLOSE_PARTIAL");
  EXPECT_EQ(rows[2]["ticket"], 0);
  EXPECT_EQ(rows[3]["ticket"], 100002);
  EXPECT_EQ(rows[3]["close_action"], "SLTP_CLOSE_DETECTED");
  EXPECT_EQ(rows[3]["ts"], 1200);
  EXPECT_EQ(s["consecutive_losses"], 1);  // one loss, not two
  EXPECT_EQ(s["win_rate"], 0.5);          // 2 wins of 4 closes, not 2 of 5
}

TEST_F(TraderStateStore, StoredValuesAreBoundedAndResetOnLoad) {
  Json state = Json::object();
  Json dedupe = Json::array();
  for (int i = 0; i < 250; ++i) dedupe.push_back("k" + std::to_string(i));
  state["close_report_dedupe"] = dedupe;
  state["_mt5_sync_err_count"] = 2;
  state["_mt5_sync_forced_close"] = true;
  state["_mt5_sync_forced_close_reason"] = "read errors";
  save_state(state);
  Json s = load_state();
  ASSERT_EQ(s["close_report_dedupe"].size(), 200u);
  EXPECT_EQ(s["close_report_dedupe"].front(), "k50");
  EXPECT_EQ(s["close_report_dedupe"].back(), "k249");
  EXPECT_EQ(s["_mt5_sync_err_count"], 0);
  EXPECT_FALSE(s.contains("_mt5_sync_forced_close"));
  EXPECT_FALSE(s.contains("_mt5_sync_forced_close_reason"));
}

TEST_F(TraderStateStore, UpsertOnlyKeysComeBackAndSoftLimitsAreEmpty) {
  Json state{{"keep", 1}, {"gone", "x"}, {"soft_limits", {{"old", 1}}}};
  save_state(state);
  EXPECT_EQ(state["soft_limits"], Json::object());
  state.erase("gone");
  save_state(state);
  Json s = load_state();
  EXPECT_EQ(s["gone"], "x");  // removing a key does not clear its row
  EXPECT_EQ(s["soft_limits"], Json::object());
  EXPECT_EQ(mirror()["soft_limits"], Json::object());
  EXPECT_EQ(mirror()["gone"], "x");  // nor its key in the mirror
}

// The mirror has other writers; a save keeps their keys in place and lets the
// saved state's keys win.
TEST_F(TraderStateStore, SaveKeepsTheMirrorKeysOfOtherWriters) {
  pelmora::testing::write_file(data() / "bridge/state/agent_state.json",
                               Json{{"agent_direction", {{"direction", "LONG"}, {"confidence", 0.8}}},
                                    {"total_pnl", 1.0},
                                    {"incident_controls", {{"paused", true}}}}
                                   .dump(2));
  Json state{{"position_open", false}, {"position_side", nullptr}, {"total_pnl", 7.5}};
  save_state(state);
  EXPECT_FALSE(state.contains("agent_direction"));  // the caller's map gains nothing
  const Json m = mirror();
  EXPECT_EQ(m["agent_direction"], (Json{{"direction", "LONG"}, {"confidence", 0.8}}));
  EXPECT_EQ(m["incident_controls"], (Json{{"paused", true}}));
  EXPECT_EQ(m["total_pnl"], 7.5);
  EXPECT_TRUE(m["position_side"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_direction", "total_pnl", "incident_controls", "position_open",
                                            "position_side", "positions_all", "soft_limits"}));
}

// A save that would write what the mirror holds leaves the file alone; a
// changed value, a whole number for a decimal one included, is written.
TEST_F(TraderStateStore, AnUnchangedSaveDoesNotReplaceTheMirror) {
  const fs::path file = data() / "bridge/state/agent_state.json";
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  Json state{{"position_open", false}, {"position_ticket", 0}, {"position_side", nullptr}, {"total_pnl", 3.0}};
  save_state(state);
  const auto past = fs::last_write_time(file) - std::chrono::hours(24);
  fs::last_write_time(file, past);
  const std::string text = *base::read_text(file);
  const auto first_inode = inode();

  save_state(state);
  EXPECT_EQ(fs::last_write_time(file), past);
  EXPECT_EQ(inode(), first_inode);
  EXPECT_EQ(*base::read_text(file), text);

  state["total_pnl"] = 3;  // 3 where the file says 3.0
  save_state(state);
  EXPECT_NE(fs::last_write_time(file), past);
  EXPECT_NE(base::read_text(file)->find("\"total_pnl\": 3,"), std::string::npos);
}

// An unchanged save is judged against the mirror as it is now: a file that
// another writer changed since (one of the state's values, or a key taken
// out) is written again with the state's values; a changed value of the
// state is written whatever this process last wrote.
TEST_F(TraderStateStore, AnUnchangedSaveRestoresWhatAnotherWriterChanged) {
  const fs::path file = data() / "bridge/state/agent_state.json";
  Json state{{"position_open", false}, {"position_sl", 0.0}, {"total_pnl", 3.0}};
  save_state(state);
  save_state(state);
  struct Case {
    const char* name;
    Json other;  // what another writer leaves in the file
  } cases[] = {
      {"a value of ours changed", Json{{"position_open", false}, {"position_sl", 0.0}, {"total_pnl", 4.0},
                                       {"positions_all", Json::array()}, {"soft_limits", Json::object()}}},
      {"a key of ours taken out", Json{{"position_open", false}, {"total_pnl", 3.0},
                                       {"positions_all", Json::array()}, {"soft_limits", Json::object()}}},
      {"a decimal written whole", Json{{"position_open", false}, {"position_sl", 0}, {"total_pnl", 3.0},
                                       {"positions_all", Json::array()}, {"soft_limits", Json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelmora::testing::write_file(file, c.other.dump(2));
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));  // settled
    save_state(state);
    const Json m = mirror();
    EXPECT_TRUE(base::json_written_alike(m["position_sl"], Json(0.0)));
    EXPECT_TRUE(base::json_written_alike(m["total_pnl"], Json(3.0)));
  }
  state["total_pnl"] = 5.0;
  save_state(state);
  EXPECT_EQ(mirror()["total_pnl"], 5.0);
}

// The table takes only the rows whose value differs from what it holds now:
// an unchanged save commits nothing (no new data version for another
// connection, no wait for the disk); a changed row is committed before the
// save returns; a row another process changed or removed is compared as it
// is now, never with what this process wrote before.
TEST_F(TraderStateStore, SaveWritesOnlyTheRowsThatDifferFromTheTable) {
  Json state{{"position_open", false}, {"a", 1}, {"b", "x"}};
  save_state(state);
  StateDb watcher(data() / "bridge/state/agent_state.db", 1.0);
  auto data_version = [&] {
    auto stmt = watcher.prepare("PRAGMA data_version");
    stmt.step();
    return stmt.column_int64(0);
  };
  auto outside = [&](const char* sql) {
    StateDb other(data() / "bridge/state/agent_state.db", 1.0);
    other.exec(sql);
  };
  const long long v0 = data_version();
  const auto syncs0 = base::file_sync_count();
  save_state(state);
  EXPECT_EQ(data_version(), v0);
  EXPECT_EQ(base::file_sync_count(), syncs0);

  state["b"] = "y";
  save_state(state);
  EXPECT_NE(data_version(), v0);
  EXPECT_EQ(stored_rows()["b"], "\"y\"");

  // Another writer's value, loaded before the next save, stays.
  outside("UPDATE state_kv SET value = '7' WHERE key = 'a'");
  state = load_state();
  state["b"] = "z";
  save_state(state);
  EXPECT_EQ(stored_rows()["a"], "7");
  EXPECT_EQ(stored_rows()["b"], "\"z\"");

  // A value the state sets is written even where it equals what this process
  // wrote last, and a removed row comes back.
  outside("UPDATE state_kv SET value = '8' WHERE key = 'a'");
  outside("DELETE FROM state_kv WHERE key = 'b'");
  save_state(state);
  EXPECT_EQ(stored_rows()["a"], "7");
  EXPECT_EQ(stored_rows()["b"], "\"z\"");
}

// A value saved again is written as its own text even where it equals the
// last one by value alone (a whole number that became a decimal, a negative
// zero, members in another order), and a row another writer changed is read
// as it is now, even where it names the same value in other words.
TEST_F(TraderStateStore, ValuesEqualOnlyByValueAreWrittenAndReadAsTheirText) {
  struct Case {
    const char* name;
    Json before;
    Json after;
  } cases[] = {
      {"a whole number becomes a decimal", Json(2), Json(2.0)},
      {"a decimal becomes a whole number", Json(2.0), Json(2)},
      {"zero becomes negative zero", Json(0.0), Json(-0.0)},
      {"members change order", Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":2,"a":1})")},
      {"a list item becomes a decimal", Json::array({1, 2}), Json::array({1, 2.0})},
      {"a text changes", Json("x"), Json("y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json state{{"position_open", false}, {"v", c.before}};
    save_state(state);
    EXPECT_EQ(stored_rows()["v"], base::dump_line(c.before, /*ascii=*/true));
    EXPECT_TRUE(base::json_written_alike(load_state()["v"], c.before));
    state["v"] = c.after;
    save_state(state);
    EXPECT_EQ(stored_rows()["v"], base::dump_line(c.after, /*ascii=*/true));
    EXPECT_TRUE(base::json_written_alike(load_state()["v"], c.after));
  }

  // Rows another writer rewrote between two loads of this process.
  Json state{{"position_open", false}, {"w", 1.5}};
  save_state(state);
  ASSERT_EQ(load_state()["w"], 1.5);
  struct Outside {
    const char* name;
    const char* text;  // what the other writer stores
    Json loaded;       // what the next load reads
  } outside[] = {
      {"another value", "2.5", Json(2.5)},
      {"the same value in other words", "2.50", Json(2.5)},
      {"a whole number", "3", Json(3)},
      {"text that is not JSON", "not json {", Json("not json {")},
      {"back to a value read before", "2.5", Json(2.5)},
  };
  for (const auto& o : outside) {
    SCOPED_TRACE(o.name);
    {
      StateDb other(data() / "bridge/state/agent_state.db", 1.0);
      auto stmt = other.prepare("UPDATE state_kv SET value = ? WHERE key = 'w'");
      stmt.bind_text(1, o.text);
      stmt.step();
    }
    EXPECT_TRUE(base::json_written_alike(load_state()["w"], o.loaded));
  }
}

// A row whose value moved by its marks alone (the account's equity) waits
// for the heartbeat; the comparison is with the row's text as it is now,
// so a row another writer left as text that is not JSON is written at once
// as JSON, even after this process read that text.
TEST_F(TraderStateStore, AMarkChangeWaitsUnlessTheStoredRowIsNotJson) {
  // Every key a load fills is stored first, so later saves differ only where
  // a step below changes a row.
  Json state = load_state();
  state["equity"] = 100.0;
  save_state(state);
  ASSERT_EQ(stored_rows()["equity"], "100.0");
  ASSERT_EQ(load_state()["equity"], 100.0);
  state["equity"] = 101.0;
  save_state(state);
  EXPECT_EQ(stored_rows()["equity"], "100.0");  // held for the heartbeat
  EXPECT_EQ(load_state()["equity"], 101.0);     // and laid over the rows this process loads

  {
    StateDb other(data() / "bridge/state/agent_state.db", 1.0);
    other.exec("UPDATE state_kv SET value = 'not json {' WHERE key = 'equity'");
    other.exec("INSERT OR REPLACE INTO state_kv (key, value) VALUES ('note', 'plain words')");
  }
  state = load_state();
  ASSERT_EQ(state["note"], "plain words");
  state["equity"] = 102.0;
  save_state(state);
  EXPECT_EQ(stored_rows()["equity"], "102.0");
  EXPECT_EQ(stored_rows()["note"], "\"plain words\"");  // the same words, now as JSON
}

// Held marks follow every save, whoever wrote the stored row last: each
// load gives the latest held value, and a save that changes anything else
// writes it along.
TEST_F(TraderStateStore, HeldMarksFollowEachSaveAndAnOutsideWriter) {
  Json state = load_state();
  state["equity"] = 100.0;
  save_state(state);
  ASSERT_EQ(load_state()["equity"], 100.0);
  struct Step {
    const char* name;
    const char* outside;  // the stored text another writer leaves first (none: nullptr)
    double equity;
    const char* stored;  // the row's text after the save
  };
  const Step steps[] = {
      {"held once", nullptr, 101.0, "100.0"},
      {"held again", nullptr, 101.5, "100.0"},
      {"over an outside row", "105.0", 106.0, "105.0"},
      {"held once more", nullptr, 106.5, "105.0"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.outside) {
      StateDb other(data() / "bridge/state/agent_state.db", 1.0);
      auto stmt = other.prepare("UPDATE state_kv SET value = ? WHERE key = 'equity'");
      stmt.bind_text(1, step.outside);
      stmt.step();
    }
    state["equity"] = step.equity;
    save_state(state);
    EXPECT_EQ(stored_rows()["equity"], step.stored);
    EXPECT_EQ(load_state()["equity"], step.equity);
    EXPECT_EQ(load_state()["equity"], step.equity);  // a second load lays the same row over
  }
  state["kill_switch"] = true;  // anything else: the held marks go along
  save_state(state);
  EXPECT_EQ(stored_rows()["equity"], "106.5");
  EXPECT_EQ(load_state()["equity"], 106.5);
}

// A save that writes nothing skips its transaction only while nobody
// changed the table since this process last read it whole: a row another
// caller changed or removed through this process's own connection (as the
// reconciliation does) is compared as it is now.
TEST_F(TraderStateStore, ASaveSeesRowsChangedOnItsOwnConnection) {
  Json state = load_state();
  state["equity"] = 100.0;
  state["note"] = "kept";
  save_state(state);
  state["equity"] = 101.0;
  save_state(state);  // held: the table is known as it stands
  ASSERT_EQ(stored_rows()["equity"], "100.0");
  struct Step {
    const char* name;
    const char* sql;  // run on the store's own connection before the save
    double equity;
    const char* note_stored;    // the `note` row's text after the save
    const char* equity_stored;  // the `equity` row's text after the save
  } steps[] = {
      {"nothing changed: held", nullptr, 101.5, "\"kept\"", "100.0"},
      {"a row removed comes back", "DELETE FROM state_kv WHERE key = 'note'", 102.0, "\"kept\"", "102.0"},
      {"a row rewritten is written again", "UPDATE state_kv SET value = '\"other\"' WHERE key = 'note'", 102.0,
       "\"kept\"", "102.0"},
      {"held again", nullptr, 102.5, "\"kept\"", "102.0"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.sql) {
      auto db = _lease_state_db();
      ASSERT_TRUE(db.kept());
      db->exec(step.sql);
    }
    state["equity"] = step.equity;
    save_state(state);
    EXPECT_EQ(stored_rows()["note"], step.note_stored);
    EXPECT_EQ(stored_rows()["equity"], step.equity_stored);
    EXPECT_EQ(load_state()["equity"], step.equity);
  }
}

// A load takes the rows the last one read while nobody wrote the database
// since; every write is seen by the next load, whoever made it.
TEST_F(TraderStateStore, ALoadSeesEveryWriteSinceTheLastOne) {
  Json state = load_state();
  state["note"] = "first";
  save_state(state);
  ASSERT_EQ(load_state()["note"], "first");
  struct Step {
    const char* name;
    const char* sql;  // run before the load
    bool own;         // on the store's kept connection, else on one of its own
    Json saved;       // a save of `note` before the load, when not null
    Json note;        // the note the load gives (null: not stored)
  } steps[] = {
      {"nothing changed", nullptr, true, nullptr, "first"},
      {"rewritten on the kept connection", "UPDATE state_kv SET value = '\"own\"' WHERE key = 'note'", true,
       nullptr, "own"},
      {"loaded again unchanged", nullptr, true, nullptr, "own"},
      {"rewritten by another connection", "UPDATE state_kv SET value = '\"other\"' WHERE key = 'note'", false,
       nullptr, "other"},
      {"saved", nullptr, true, "saved", "saved"},
      {"removed by another connection", "DELETE FROM state_kv WHERE key = 'note'", false, nullptr, nullptr},
      {"saved again", nullptr, true, "back", "back"},
      {"removed on the kept connection", "DELETE FROM state_kv WHERE key = 'note'", true, nullptr, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.sql && step.own) {
      auto db = _lease_state_db();
      ASSERT_TRUE(db.kept());
      db->exec(step.sql);
    } else if (step.sql) {
      auto db = _open_state_db(5.0);
      db->exec(step.sql);
    }
    if (!step.saved.is_null()) {
      Json fields{{"note", step.saved}};
      save_state_fields(fields);
    }
    const Json loaded = load_state();
    if (step.note.is_null()) EXPECT_FALSE(loaded.contains("note"));
    else EXPECT_EQ(loaded.value("note", Json()), step.note);
    EXPECT_EQ(loaded.value("note", Json()), load_state().value("note", Json()));  // and again, unchanged
  }
}

TEST_F(TraderStateStore, KeysAndValuesAreArbitraryText) {
  const std::string key = "a'); DROP TABLE state_kv; --";
  Json state{{key, "x'); DELETE FROM state_kv; --"}, {"q\"uote", Json::array({"'", "\"", "\\"})}};
  save_state(state);
  auto rows = stored_rows();
  EXPECT_TRUE(rows.count(key));
  Json s = load_state();
  EXPECT_EQ(s[key], "x'); DELETE FROM state_kv; --");
  EXPECT_EQ(s["q\"uote"], Json::array({"'", "\"", "\\"}));
}

TEST_F(TraderStateStore, ValueThatIsNotJsonLoadsAsItsText) {
  init_db();
  {
    StateDb db(data() / "bridge/state/agent_state.db", 1.0);
    auto stmt = db.prepare("INSERT INTO state_kv (key, value) VALUES (?, ?)");
    stmt.bind_text(1, "raw");
    stmt.bind_text(2, "not json {");
    stmt.step();
  }
  EXPECT_EQ(load_state()["raw"], "not json {");
}

TEST_F(TraderStateStore, SavingAFlatStateEmptiesItsPositionList) {
  Json state{{"position_open", false}, {"position_ticket", 111},
             {"positions_all", Json::array({{{"ticket", 111}, {"side", "BUY"}}})}};
  save_state(state);
  EXPECT_EQ(state["positions_all"], Json::array());
  EXPECT_EQ(stored_rows()["positions_all"], "[]");
  EXPECT_EQ(mirror()["positions_all"], Json::array());
  // Open with ticket 0 counts as flat too.
  Json zero{{"position_open", true}, {"position_ticket", 0}, {"positions_all", Json::array({{{"ticket", 5}}})}};
  _sanitize_flat_position_snapshot(zero);
  EXPECT_EQ(zero["positions_all"], Json::array());
}

TEST_F(TraderStateStore, OpenStateFillsMissingFieldsFromItsPositionList) {
  Json state{{"position_open", true},
             {"position_ticket", 222},
             {"position_side", nullptr},
             {"position_entry", 0.0},
             {"position_price", 0.0},
             {"position_vol", 0.0},
             {"position_sl", 2340.0},
             {"positions_all", Json::array({{{"ticket", 111}, {"entry", 1.0}},
                                            {{"ticket", 222}, {"side", "sell"}, {"entry", 2350.5}, {"sl", 1.0},
                                             {"tp", 2300.0}, {"vol", 0.03}}})}};
  ASSERT_TRUE(_heal_open_position_fields_from_positions_all(state, /*emit_log=*/true));
  EXPECT_EQ(state["position_side"], "SELL");
  EXPECT_EQ(state["position_entry"], 2350.5);
  EXPECT_EQ(state["position_price"], 2350.5);
  EXPECT_EQ(state["position_sl"], 2340.0);  // already set, kept
  EXPECT_EQ(state["position_tp"], 2300.0);
  EXPECT_EQ(state["position_vol"], 0.03);
  EXPECT_NE(daemon_log().find("[STATE_HEAL_POSITION] restored position_side,position_entry,position_price,"
                              "position_tp,position_vol from positions_all for ticket=222"),
            std::string::npos);
  EXPECT_FALSE(_heal_open_position_fields_from_positions_all(state));  // nothing left to fill

  Json flat{{"position_open", false}, {"positions_all", state["positions_all"]}};
  EXPECT_FALSE(_self_heal_position_state(flat));
}

TEST_F(TraderStateStore, DatabaseFailureKeepsTheStateInTheMirror) {
  // A damaged database file: every table operation fails.
  pelmora::testing::write_file(data() / "bridge/state/agent_state.db", std::string(4096, 'x'));
  Json state{{"total_pnl", 7.5}, {"recent_closures", Json::array({{{"pnl", -1.0}, {"ts", 1}}})}};
  save_state(state);
  EXPECT_EQ(mirror()["total_pnl"], 7.5);
  // The load falls back to the mirror and keeps what it holds.
  Json s = load_state();
  EXPECT_EQ(s["total_pnl"], 7.5);
  EXPECT_EQ(s["consecutive_losses"], 1);
}

TEST_F(TraderStateStore, MirrorWriteWaitsForTheMirrorLockThenSkipsTheMirror) {
  Json first{{"v", 1}};
  save_state(first);
  std::optional<base::FileLock> held(std::in_place, core::agent_state_lock_path(data() / "bridge/state/agent_state.json"));
  Json second{{"v", 2}};
  save_state(second);
  EXPECT_EQ(stored_rows()["v"], "2");  // the table took it
  EXPECT_EQ(mirror()["v"], 1);         // the mirror was not written under someone else's lock
  EXPECT_GE(clock.clock().slept_total(), core::kAgentStateLockWaitSeconds);
  EXPECT_NE(daemon_log().find("[save_state] mirror write failed"), std::string::npos);
  held.reset();
  save_state(second);
  EXPECT_EQ(mirror()["v"], 2);
}

TEST_F(TraderStateStore, LoadMirrorsTheSummaryOnTheBlackboard) {
  Json state{{"total_trades", 3}, {"total_pnl", 4.5},
             {"recent_closures", Json::array({{{"pnl", -2.0}, {"ts", 1}}, {{"pnl", 3.0}, {"ts", 2}},
                                              {{"pnl", -1.0}, {"ts", 3}}})}};
  save_state(state);
  Json s = load_state();
  EXPECT_EQ(s["consecutive_losses"], 1);
  EXPECT_DOUBLE_EQ(s["win_rate"].get<double>(), 1.0 / 3.0);
  Json board = pelmora::testing::read_json_file(app.app_dir() / "blackboard_state.json");
  EXPECT_EQ(board["Shadow_System"]["total_trades"], 3);
  EXPECT_EQ(board["Shadow_System"]["position_side"], "");
  EXPECT_EQ(board["Shadow_System"]["position_ticket"], 0);
  EXPECT_EQ(board["Micro_Sniper"]["recent_stop_losses"], 1);
}

TEST(TraderArchive, KeepsTheNewestJsonFilesAndOtherFiles) {
  pelmora::testing::TempDir tmp;
  const fs::path dir = tmp / "archive";
  fs::create_directories(dir);
  const auto base_time = base::from_epoch(1'700'000'000);
  for (int i = 0; i < 1205; ++i) {
    fs::path f = dir / ("r" + std::to_string(i) + ".json");
    pelmora::testing::write_file(f, "{}");
    base::set_file_mtime(f, base_time + std::chrono::seconds(i));
  }
  pelmora::testing::write_file(dir / "note.txt", "keep");
  base::set_file_mtime(dir / "note.txt", base_time);
  _prune_archive_dir(dir);
  std::size_t json = 0;
  for (const auto& e : fs::directory_iterator(dir)) json += e.path().extension() == ".json";
  EXPECT_EQ(json, 1200u);
  EXPECT_TRUE(fs::exists(dir / "note.txt"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(dir / ("r" + std::to_string(i) + ".json")));
  EXPECT_TRUE(fs::exists(dir / "r5.json"));
  _prune_archive_dir(dir, 0);  // nothing happens
  _prune_archive_dir(tmp / "missing");
  EXPECT_TRUE(fs::exists(dir / "r5.json"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
