/*
 * Loads stored lifecycle records under a controlled clock and checks what each becomes once its
 * age, the trader state and the runtime guard are taken into account. The fixture writes these
 * three sources as files below a temporary directory and then calls the loader, which may rewrite
 * the record or only present a different view of it. Further tests cover the guard's precedence
 * rules, the history limit, the entry sent to the learning store, the file lock and the parsing of
 * status and time texts.
 */
#include "positions/position_lifecycle.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "core/learning_store.hpp"
#include "support/test_support.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

// Keeps the entry and outcome of each recorded trade and hands out ids from 41 upwards, so a
// returned id shows that the call got through.
struct TradeRecorder : core::LearningStore {
  std::vector<std::pair<Json, Json>> trades;
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  std::optional<long long> record_trade(const Json& entry, const Json& outcome) override {
    trades.emplace_back(entry, outcome);
    return 40 + static_cast<long long>(trades.size());
  }
};

class Lifecycle : public ::testing::Test {
 protected:
  // Gives the time text for a moment the given seconds before the controlled clock. Going through
  // microseconds keeps fractions of a second, and ago(0) equals the stamp the code under test
  // writes, as the clock stands still.
  std::string ago(double seconds) const {
    return base::fmt_iso_utc(base::now() - std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
  }
  // Writes a whole record. The outer updated_at is an hour old by design, while the age inside
  // current is whatever the test puts there, so the rules must work from the inner one.
  void store(const Json& current, const Json& history = Json::array()) {
    write_file(dir / "position_lifecycle.json",
               Json{{"updated_at", ago(3600)}, {"current", current}, {"history", history}}.dump());
  }
  Json stored() const { return read_json_file(dir / "position_lifecycle.json"); }
  // Tells a load that only returned a value from one that also saved it.
  bool written() const { return fs::exists(dir / "position_lifecycle.json"); }
  void agent_state(const Json& state) { write_file(dir / "bridge/state/agent_state.json", state.dump()); }
  void guard(const Json& g) { write_file(dir / "runtime_open_guard.json", g.dump()); }
  Json load() { return load_position_lifecycle(dir); }

  // dir depends on tmp and brain_guard on brain, so this order of members has to stay.
  pelmora::testing::TempDir tmp;
  pelmora::testing::ClockGuard clock;
  fs::path dir = tmp / "data";
  std::shared_ptr<TradeRecorder> brain = std::make_shared<TradeRecorder>();
  core::LearningStoreGuard brain_guard{brain};
};

TEST_F(Lifecycle, NoFileLoadsFlatAndWritesNothing) {
  Json r = load();
  EXPECT_EQ(r["current"]["status"], "flat");
  EXPECT_EQ(r["current"]["updated_at"], base::fmt_iso_utc(base::now()));
  EXPECT_EQ(r["history"], Json::array());
  // Loading must not create the file: the flat record for a missing file is a default, not a
  // change worth saving.
  EXPECT_FALSE(written());
}

TEST_F(Lifecycle, ClosedRecordTurnsFlatAfterAMinuteAndIsWritten) {
  // closed_at is 61 s back, just over the limit of a minute; the 60 s case below shows that the
  // limit itself still counts as closed.
  store(Json{{"status", "closed"}, {"status_label", "刚平仓"}, {"ticket", 9}, {"side", "BUY"},
             {"entry_price", 2350.0}, {"exit_price", 2360.0}, {"realized_pnl", 10.0}, {"closed_at", ago(61)},
             {"strategy_id", "s1"}});
  Json r = load();
  const Json& c = r["current"];
  EXPECT_EQ(c["status"], "flat");
  EXPECT_EQ(c["status_label"], "空闲");
  EXPECT_EQ(c["side"], "NONE");
  EXPECT_EQ(c["ticket"], 0);
  // Every amount is reset to zero rather than removed, so readers of the flat record still find
  // numbers under these keys.
  for (const char* key : {"volume", "volume_lots", "entry_price", "sl", "tp", "exit_price", "realized_pnl"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(c[key], 0.0);
  }
  EXPECT_EQ(c["reason"], "auto_transition_closed_to_flat");
  EXPECT_EQ(c["strategy_id"], "s1");  // other fields stay
  EXPECT_EQ(stored()["current"], c);
  // Checks the raw bytes, because parsing the JSON would turn escaped characters back into the
  // same text and hide the difference.
  EXPECT_NE(base::read_text(dir / "position_lifecycle.json")->find("空闲"), std::string::npos);  // UTF-8 kept

  // 60 s is still closed; an empty closed_at never turns flat by age.
  store(Json{{"status", "closed"}, {"closed_at", ago(60)}});
  EXPECT_EQ(load()["current"]["status"], "closed");
  store(Json{{"status", "closed"}, {"closed_at", ""}, {"updated_at", ago(5000)}});
  EXPECT_EQ(load()["current"]["status"], "closed");
}

TEST_F(Lifecycle, OpenWithoutTicketShowsOpening) {
  // At 200 s the record is far past the 30 s after which a flat trader state would flatten it. The
  // trader state below reports an open position, so both ages must end as opening.
  for (double age : {10.0, 200.0}) {
    SCOPED_TRACE(age);
    store(Json{{"status", "open"}, {"ticket", 0}, {"entry_price", 2350.0}, {"updated_at", ago(age)}});
    agent_state(Json{{"position_open", true}, {"position_ticket", 5}});
    Json c = load()["current"];
    EXPECT_EQ(c["status"], "opening");
    EXPECT_EQ(c["status_label"], "开仓中");
    EXPECT_EQ(c["reason"], "waiting_fill_confirm");
  }
  // A ticket without a price, 200 s old, stays open while the trader state holds it.
  store(Json{{"status", "open"}, {"ticket", 77}, {"entry_price", 0}, {"updated_at", ago(200)}});
  EXPECT_EQ(load()["current"]["status"], "open");
  // An opening record keeps a reason it has.
  store(Json{{"status", "OPEN "}, {"ticket", 0}, {"reason", "pipeline_dispatch"}, {"updated_at", ago(10)}});
  Json c = load()["current"];
  EXPECT_EQ(c["status"], "opening");
  EXPECT_EQ(c["reason"], "pipeline_dispatch");
}

TEST_F(Lifecycle, FlatTraderStateFlattensAStaleOpenRecord) {
  // At 31 s the record is one second past the grace period in which an open record is believed
  // over a flat trader state.
  store(Json{{"status", "open"}, {"ticket", 5}, {"entry_price", 2350.0}, {"side", "BUY"},
             {"entry_owner_strategy_id", "s1"}, {"updated_at", ago(31)}});
  // No agent_state.json at all counts as flat.
  Json r = load();
  // The current record is rebuilt and not merged, so the old ticket, side and owner disappear from
  // it. They survive only in the closed snapshot in the history.
  EXPECT_EQ(r["current"], (Json{{"status", "flat"}, {"status_label", "空闲"}, {"updated_at", ago(0)},
                                {"reason", "agent_state_confirms_flat"}, {"source", "agent_state_reconcile"}}));
  ASSERT_EQ(r["history"].size(), 1u);
  const Json& snap = r["history"][0];
  EXPECT_EQ(snap["status"], "closed");
  EXPECT_EQ(snap["status_label"], "刚平仓");
  EXPECT_EQ(snap["closed_at"], ago(0));
  EXPECT_EQ(snap["ticket"], 5);
  EXPECT_EQ(snap["reason"], "agent_state_confirms_flat");
  EXPECT_TRUE(brain->trades.empty());  // not recorded in the learning store
  // What the load returned has also been saved, so a second load starts from the flat record.
  EXPECT_EQ(stored(), r);

  // 30 s is not enough.
  store(Json{{"status", "open"}, {"ticket", 5}, {"entry_price", 2350.0}, {"updated_at", ago(30)}});
  // The grace period includes its limit: at exactly 30 s the record stays open even with no trader
  // state.
  EXPECT_EQ(load()["current"]["status"], "open");
}

TEST_F(Lifecycle, OpeningRecordFlattensOnlyAfterACloseOfTheTraderState) {
  store(Json{{"status", "opening"}, {"ticket", 0}, {"updated_at", ago(100)}});
  // An opening record has no position yet, so a flat trader state alone proves nothing. The close
  // was 200 s ago and the record dates from 100 s ago, so that close belongs to an earlier
  // position.
  agent_state(Json{{"position_open", false}, {"last_close_time", base::now_epoch() - 200}});
  EXPECT_EQ(load()["current"]["status"], "opening");  // the close came before the record
  store(Json{{"status", "opening"}, {"ticket", 0}, {"updated_at", ago(100)}});
  // A close 50 s ago is later than the 100 s old record and flattens it. It is given under the
  // other accepted key, last_closed_ts, so both names are covered.
  agent_state(Json{{"position_open", false}, {"last_closed_ts", base::now_epoch() - 50}});
  Json c = load()["current"];
  EXPECT_EQ(c["status"], "flat");
  EXPECT_EQ(c["reason"], "agent_state_confirms_flat_after_close");
}

TEST_F(Lifecycle, ClosingRecordAwaitsConfirmation) {
  store(Json{{"status", "closing"}, {"ticket", 5}, {"updated_at", ago(121)}});
  // The trader state still holds ticket 5, so the record must go on closing and only its reason is
  // filled in.
  agent_state(Json{{"position_open", true}, {"position_ticket", 5}});
  EXPECT_EQ(load()["current"]["reason"], "awaiting_close_confirm");
  store(Json{{"status", "closing"}, {"ticket", 5}, {"reason", "pipeline_dispatch"}, {"updated_at", ago(121)}});
  // The waiting reason is only written where none exists; the reason given by the dispatch is
  // kept.
  EXPECT_EQ(load()["current"]["reason"], "pipeline_dispatch");
}

TEST_F(Lifecycle, RuntimeGuardViewReplacesAFlatRecordWithoutWriting) {
  // The stored history has one entry so that the assertion below can tell the guard's view, whose
  // history is empty, from the stored record.
  store(Json{{"status", "flat"}, {"updated_at", ago(500)}}, Json::array({{{"status", "closed"}}}));
  guard(Json{{"position_open", true},
             {"position_ticket", 321},
             {"position_side", "sell"},
             {"position_entry", 2345.5},
             {"updated_at", ago(5)},
             {"position_attribution", {{"strategy_id", "s9"}, {"decision_id", "d9"}}},
             {"positions_all", Json::array({{{"ticket", 321}, {"volume_lots", 0.03}, {"sl", 2350.0}, {"tp", 2330.0}}})}});
  // Taken before the load, to prove afterwards that the guard's view was never written to the
  // file.
  const Json before = stored();
  Json r = load();
  EXPECT_EQ(r["history"], Json::array());
  const Json& c = r["current"];
  EXPECT_EQ(c["status"], "open");
  EXPECT_EQ(c["status_label"], "持仓中");
  EXPECT_EQ(c["ticket"], 321);
  EXPECT_EQ(c["side"], "SELL");
  EXPECT_EQ(c["entry_price"], 2345.5);
  // The guard has no volume or stop at its top level; they come from its entry in positions_all,
  // here for the same ticket 321.
  EXPECT_EQ(c["volume"], 0.03);
  EXPECT_EQ(c["sl"], 2350.0);
  EXPECT_EQ(c["symbol"], "XAUUSD");
  EXPECT_EQ(c["source"], "runtime_open_guard");
  EXPECT_EQ(c["strategy_id"], "s9");
  // The view carries the guard's own time and not the time of loading, so its age stays visible to
  // readers.
  EXPECT_EQ(c["updated_at"], ago(5));
  EXPECT_EQ(r["updated_at"], ago(5));
  EXPECT_EQ(stored(), before);

  // A closed guard over an open record shows it closed with the guard's reason.
  store(Json{{"status", "open"}, {"ticket", 5}, {"entry_price", 1.0}, {"updated_at", ago(100)}});
  // The guard's time of 10 s ago is later than the record's 100 s, so its flat state wins and is
  // shown as closed, with its update time used as closed_at.
  guard(Json{{"position_open", false}, {"updated_at", ago(10)}, {"last_close_reason", "SL"}});
  Json closed = load()["current"];
  EXPECT_EQ(closed, (Json{{"status", "closed"}, {"status_label", "刚平仓"}, {"updated_at", ago(10)},
                          {"reason", "SL"}, {"source", "runtime_open_guard"}, {"closed_at", ago(10)}}));
}

TEST_F(Lifecycle, GuardOverrideRules) {
  // All cases compare with this record, 100 s old, ticket 5 and owned by s1. Guard times of now -
  // 200 and now - 500 are therefore older than it, and now - 50 is newer.
  const Json open_record{{"status", "open"}, {"ticket", 5}, {"entry_price", 1.0}, {"updated_at", ago(100)},
                         {"entry_owner_strategy_id", "s1"}};
  auto payload = [](const Json& current) { return Json{{"current", current}, {"history", Json::array()}}; };
  const double now = base::now_epoch();
  // Age decides only when the two sides disagree about an owned position. The same ticket applies
  // even with an open time 500 s back, and a guard without position_ticket is matched by the first
  // entry of positions_all.
  struct Case {
    const char* name;
    Json record;
    Json guard;
    bool applies;
  } cases[] = {
      {"empty guard", open_record, Json::object(), false},
      {"flat record", Json{{"status", "flat"}}, Json{{"position_open", false}}, true},
      {"older flat guard", open_record, Json{{"position_open", false}, {"last_close_time", now - 200}}, false},
      {"newer flat guard", open_record, Json{{"position_open", false}, {"last_close_time", now - 50}}, true},
      {"same ticket", open_record, Json{{"position_open", true}, {"position_ticket", 5}, {"last_open_time", now - 500}},
       true},
      {"other ticket, owned, record newer", open_record,
       Json{{"position_open", true}, {"position_ticket", 6}, {"last_open_time", now - 500}}, false},
      {"other ticket, owned, guard newer", open_record,
       Json{{"position_open", true}, {"position_ticket", 6}, {"last_open_time", now - 50}}, true},
      {"ticket of the first position", open_record,
       Json{{"position_open", true}, {"positions_all", Json::array({{{"ticket", 5}}})}}, true},
  };
  for (const auto& c : cases) {
    // Names the failing case, since all of them share the one assertion below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_should_apply_runtime_guard(payload(c.record), c.guard), c.applies);
  }
}

TEST_F(Lifecycle, HistoryKeepsTheLastFifty) {
  Json payload = default_position_lifecycle();
  // Adds 51 snapshots with tickets 0 to 50. The limit of 50 drops the oldest, so the history
  // starts at ticket 1 and ends at 50.
  for (int i = 0; i < 51; ++i) _append_lifecycle_history(payload, Json{{"status", "closed"}, {"ticket", i}});
  _append_lifecycle_history(payload, Json::object());  // an empty snapshot adds nothing
  ASSERT_EQ(payload["history"].size(), 50u);
  EXPECT_EQ(payload["history"].front()["ticket"], 1);
  EXPECT_EQ(payload["history"].back()["ticket"], 50);
  // A null in the update means no news and leaves ticket 3 alone; sl is added and updated_at is
  // stamped with the current time.
  Json merged = _merge_lifecycle_current(Json{{"status", "open"}, {"ticket", 3}}, Json{{"ticket", nullptr}, {"sl", 2.0}});
  EXPECT_EQ(merged, (Json{{"status", "open"}, {"ticket", 3}, {"sl", 2.0}, {"updated_at", ago(0)}}));
}

TEST_F(Lifecycle, ClosedSnapshotGoesToTheLearningStore) {
  // Supplies the context that the snapshot lacks, such as win rate and loss streak. vol_ratio is
  // deliberately unreadable, to reach its default of 1.0.
  agent_state(Json{{"win_rate", 0.6}, {"consecutive_losses", 2}, {"risk_level", "balanced"}, {"daily_loss_pct", 1.5},
                   {"_shrink_applied", true}, {"vol_ratio", "n/a"}});
  write_file(dir / "agent_decision_contract.json",
             Json{{"macro", {{"direction", "long"}, {"confidence", 0.8}, {"phase", "confirmed"}}}}.dump());
  Json snap{{"status", "closed"},
            {"ticket", 4242},
            {"decision_id", "d1"},
            {"signal_id", "s-1"},
            {"side", "buy"},
            {"entry_price", 2350.0},
            {"exit_price", 2356.0},
            {"sl", 2340.0},
            {"volume", 0.02},
            {"confidence", "0.71"},
            {"realized_pnl", 12.125},
            {"opened_at", ago(95 * 60 + 30)},
            {"closed_at", ago(0)},
            {"reason", "SLTP_CLOSE_DETECTED"},
            {"current_manager_strategy_id", " ema_macd "},
            {"selection_regime", "weak_trend"},
            {"session", {{"bucket", "london"}}},
            {"interpreter", {{"atr", 3.0}, {"adx_value", 27}}}};
  // The id of the first recorded trade, 40 + 1, passed through from the store.
  EXPECT_EQ(_record_closed_trade_to_brain(snap, dir), 41);
  ASSERT_EQ(brain->trades.size(), 1u);
  const auto& [entry, outcome] = brain->trades[0];
  EXPECT_EQ(entry["ticket"], 4242);
  // The snapshot has no strategy_id, so the current manager is used, with the blanks around it
  // trimmed.
  EXPECT_EQ(entry["strategy_id"], "ema_macd");
  EXPECT_EQ(entry["side"], "BUY");
  // The confidence was stored as text and must reach the store as a number.
  EXPECT_EQ(entry["confidence"], 0.71);
  // The session is taken from the bucket inside the session map and upper-cased, as the regime is
  // from selection_regime.
  EXPECT_EQ(entry["session"], "LONDON");
  EXPECT_EQ(entry["regime"], "WEAK_TREND");
  EXPECT_EQ(entry["adx_value"], 27.0);
  EXPECT_EQ(entry["atr_value"], 3.0);
  EXPECT_EQ(entry["vol_ratio"], 1.0);  // unreadable text: the stated default
  EXPECT_EQ(entry["agent_direction"], "LONG");
  EXPECT_EQ(entry["agent_confidence"], 0.8);
  // A BUY agrees with the macro direction LONG, hence 1. The direction, its confidence and its
  // phase come from agent_decision_contract.json.
  EXPECT_EQ(entry["agent_aligned"], 1);
  EXPECT_EQ(entry["direction_quality"], "CONFIRMED");
  EXPECT_EQ(entry["strategy_win_rate_20"], 0.6);
  EXPECT_EQ(entry["strategy_loss_streak"], 2);
  EXPECT_EQ(entry["cooldown_active"], 1);
  EXPECT_EQ(entry["volume_lots"], 0.02);
  EXPECT_EQ(outcome["pnl"], 12.12);  // 2 decimals, half to even
  // The price moved from 2350.0 to 2356.0, and 6.0 divided by the ATR of 3.0 gives 2.0.
  EXPECT_EQ(outcome["pnl_atr"], 2.0);
  EXPECT_EQ(outcome["is_win"], 1);
  // The reason names the stop and the target together without saying which was reached, so both
  // flags are set.
  EXPECT_EQ(outcome["sl_hit"], 1);
  EXPECT_EQ(outcome["tp_hit"], 1);
  EXPECT_EQ(outcome["duration_min"], 96);  // 95.5 minutes, half to even
  EXPECT_EQ(outcome["exit_reason"], "SLTP_CLOSE_DETECTED");
  EXPECT_EQ(outcome["capture_ratio"], 0.0);

  // No strategy id, or no close time: nothing is recorded.
  Json anonymous = snap;
  anonymous.erase("current_manager_strategy_id");
  EXPECT_EQ(_record_closed_trade_to_brain(anonymous, dir), std::nullopt);
  Json unclosed = snap;
  // An empty closed_at counts as no close time, just like a missing one, and the trade is refused.
  unclosed["closed_at"] = "";
  EXPECT_EQ(_record_closed_trade_to_brain(unclosed, dir), std::nullopt);
  EXPECT_EQ(brain->trades.size(), 1u);
}

TEST_F(Lifecycle, ALockHeldElsewhereFailsALoadAfterTheBoundedWait) {
  store(Json{{"status", "flat"}});
  // Held in an optional so that the test can release the lock halfway through with reset() and
  // then show that loading works again.
  std::optional<base::FileLock> held(std::in_place, dir / "position_lifecycle.lock");
  EXPECT_THROW(load(), base::LockTimeout);
  // The waiting time is read from the test clock. It must reach the limit but stay less than a
  // second above it, so a load can neither give up early nor hang on a busy lock.
  EXPECT_GE(clock.clock().slept_total(), kLifecycleLockWaitSeconds);
  EXPECT_LT(clock.clock().slept_total(), kLifecycleLockWaitSeconds + 1.0);
  held.reset();
  EXPECT_EQ(load()["current"]["status"], "flat");
}

TEST_F(Lifecycle, ReconcileUnderOneLockWithAGivenClock) {
  store(Json{{"status", "open"}, {"ticket", 5}, {"entry_price", 1.0}, {"updated_at", ago(10)}});
  // The time is passed in by the caller. The record is 10 s old at this moment and stays open,
  // being within the 30 s grace period.
  Json kept = reconcile_position_lifecycle(dir, base::now_epoch());
  EXPECT_EQ(kept["current"]["status"], "open");
  // Sixty seconds later the same record counts as 70 s old and is flattened, although the test
  // clock itself has not moved.
  Json later = reconcile_position_lifecycle(dir, base::now_epoch() + 60);
  EXPECT_EQ(later["current"]["status"], "flat");
  EXPECT_EQ(stored()["current"]["reason"], "agent_state_confirms_flat");
  // A whole record written by the store, leaving no temporary file behind.
  EXPECT_EQ(save_position_lifecycle(default_position_lifecycle(), dir), dir / "position_lifecycle.json");
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
}

TEST(LifecycleStatusText, TableAndTimes) {
  EXPECT_EQ(lifecycle_status_from_text(" Closing "), LifecycleStatus::closing);
  // An unknown status text falls back to flat instead of failing, while the line above shows that
  // blanks and capitals are tolerated.
  EXPECT_EQ(lifecycle_status_from_text("pending"), LifecycleStatus::flat);
  EXPECT_EQ(status_label(LifecycleStatus::opening), "开仓中");
  EXPECT_EQ(to_text(LifecycleStatus::closed), "closed");
  // Both ways of writing UTC, Z and +00:00, are accepted, and half a second is preserved in the
  // result.
  EXPECT_EQ(lifecycle_time(Json("2027-01-15T08:00:00Z")), 1'800'000'000.0);
  EXPECT_EQ(lifecycle_time(Json("2027-01-15T08:00:00.500000+00:00")), 1'800'000'000.5);
  // Unreadable text gives 0.0, so callers have to treat zero as an unknown time and not as a very
  // old one.
  EXPECT_EQ(lifecycle_time(Json("yesterday")), 0.0);
  // A plain number is refused unless the caller asks for numeric times; with the flag set, a
  // number and its text form give the same result.
  EXPECT_EQ(lifecycle_time(Json(1'700'000'000)), 0.0);
  EXPECT_EQ(lifecycle_time(Json(1'700'000'000), /*numeric=*/true), 1'700'000'000.0);
  EXPECT_EQ(lifecycle_time(Json("1700000000"), /*numeric=*/true), 1'700'000'000.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
