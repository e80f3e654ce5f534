/*
 * Follows a position's attribution from the raw decision data to the stored lifecycle record. The
 * first tests call the normaliser directly and check how owners, text case and malformed fields
 * come out. The Transitions tests then drive open request, open fill, close request, close fill
 * and flat recovery against a temporary directory, reading position_lifecycle.json back after the
 * steps. Closes also reach a recording learning store, which shows what trade and threshold
 * feedback a close produces. The last test checks the Wilson bound numerically.
 */
#include "positions/position_attribution.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "core/learning_store.hpp"
#include "support/test_support.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

// Records what a close sends to the learning store, so the tests can count trades and compare each
// threshold outcome as a (name, applied, correct) tuple.
struct AttributionBrain : core::LearningStore {
  std::vector<std::pair<Json, Json>> trades;
  std::vector<std::tuple<std::string, bool, bool>> outcomes;
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  std::optional<long long> record_trade(const Json& entry, const Json& outcome) override {
    trades.emplace_back(entry, outcome);
    // Ids start at 71 because the trade is appended before the size is read: 70 + 1 for the first
    // one. The close test expects exactly this number back in brain_trade_id.
    return 70 + static_cast<long long>(trades.size());
  }
  void record_outcome(std::string_view name, bool applied, bool correct) override {
    outcomes.emplace_back(std::string(name), applied, correct);
  }
};

TEST(PositionAttribution, SelectedStrategyOwnsAnOpenAndClosesItsClose) {
  const Json a{{"selected_strategy_id", "s1"}};
  // The action is passed in lower case on purpose; the record must hold it as OPEN.
  Json open = normalize_position_attribution(a, "open");
  EXPECT_EQ(open["action"], "OPEN");
  // With nothing but a selected strategy, one id fills every ownership role of an open, including
  // the strategy expected to close it later.
  for (const char* key : {"strategy_id", "entry_owner_strategy_id", "current_manager_strategy_id",
                          "expected_exit_owner_strategy_id", "attributed_strategy_id"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(open[key], "s1");
  }
  // The actual exit owner stays empty until a close happens, unlike the expected exit owner
  // checked above. The defaults below show that missing text, list and map fields still arrive
  // with a usable type.
  EXPECT_EQ(open["exit_owner_strategy_id"], "");
  EXPECT_EQ(open["side"], "NONE");
  EXPECT_EQ(open["symbol"], "XAUUSD");
  EXPECT_EQ(open["regime_source"], "UNKNOWN");
  EXPECT_EQ(open["contributors"], Json::array());
  EXPECT_EQ(open["risk_decision"], Json::object());
  // writer_owner is left out entirely when no input names one, so readers must test for the key
  // rather than for an empty text.
  EXPECT_FALSE(open.contains("writer_owner"));

  Json close = normalize_position_attribution(a, "CLOSE");
  EXPECT_EQ(close["exit_owner_strategy_id"], "s1");
  EXPECT_EQ(close["current_manager_strategy_id"], "s1");
}

TEST(PositionAttribution, AnotherStrategyClosingBecomesExitOwnerAndManager) {
  // The fallback plays the part of the stored position: s1 opened it and s9 manages it. A close
  // selected by s2 must keep s1 as the entry owner but replace s9 as the manager.
  const Json fallback{{"entry_owner_strategy_id", "s1"}, {"current_manager_strategy_id", "s9"}};
  Json r = normalize_position_attribution(Json{{"selected_strategy_id", "s2"}}, "CLOSE", fallback);
  EXPECT_EQ(r["strategy_id"], "s1");
  EXPECT_EQ(r["exit_owner_strategy_id"], "s2");
  EXPECT_EQ(r["current_manager_strategy_id"], "s2");
  // An exit owner named in the fallback takes precedence over the selection.
  Json named = fallback;
  named["exit_owner_strategy_id"] = "s3";
  r = normalize_position_attribution(Json{{"selected_strategy_id", "s2"}}, "CLOSE", named);
  EXPECT_EQ(r["exit_owner_strategy_id"], "s3");
  // The manager of a close follows whoever ends up as exit owner, so it becomes s3 here and not
  // the selected s2.
  EXPECT_EQ(r["current_manager_strategy_id"], "s3");
}

TEST(PositionAttribution, FallbackOwnerSurvivesEmptyTextAndContractFieldsArrive) {
  const Json fallback{{"entry_owner_instance_id", "i1"}, {"writer_owner", "pipeline"}};
  // Each field tests one conversion: an empty id must not hide the fallback's i1, side is
  // upper-cased, route_family is lower-cased, volume is copied to volume_lots, and a text where a
  // map belongs is dropped.
  const Json a{{"entry_owner_instance_id", ""},
               {"side", "sell"},
               {"route_family", "TREND"},
               {"binding_direction", nullptr},
               {"agent_direction", "Long"},
               {"volume", 0.03},
               {"contributors", Json::array({Json{{"instance_id", "i1"}, {"weight", ""}}, 5})},
               {"risk_decision", "approve"}};
  Json r = normalize_position_attribution(a, "", fallback);
  EXPECT_EQ(r["entry_owner_instance_id"], "i1");
  EXPECT_EQ(r["instance_id"], "i1");
  EXPECT_EQ(r["writer_owner"], "pipeline");
  EXPECT_EQ(r["side"], "SELL");
  EXPECT_EQ(r["route_family"], "trend");
  EXPECT_EQ(r["agent_direction"], "Long");
  EXPECT_EQ(r["binding_direction"], "");  // the key is there, so the direction is not used
  EXPECT_EQ(r["volume_lots"], 0.03);
  // The bare 5 in the list is not a map and is discarded, leaving one contributor. Its empty
  // weight becomes 0.0 and its missing strategy_id an empty text.
  ASSERT_EQ(r["contributors"].size(), 1u);
  EXPECT_EQ(r["contributors"][0]["weight"], 0.0);
  EXPECT_EQ(r["contributors"][0]["strategy_id"], "");
  EXPECT_EQ(r["risk_decision"], Json::object());
  // Inputs that are not maps count as empty.
  EXPECT_EQ(normalize_position_attribution(Json(7), "OPEN", Json("x"))["strategy_id"], "");
}

TEST(PositionAttribution, StateFieldsMirrorTheRecord) {
  // A null fallback is accepted, so a caller without a stored position needs no special case.
  Json s = position_state_fields_from_attribution(
      Json{{"selected_strategy_id", "s1"}, {"decision_id", "d1"}, {"session", {{"name", "ASIA"}}}}, "OPEN", Json());
  EXPECT_EQ(s["position_strategy_id"], "s1");
  EXPECT_EQ(s["position_decision_id"], "d1");
  EXPECT_EQ(s["position_entry_owner_strategy_id"], "s1");
  EXPECT_EQ(s["position_exit_owner_strategy_id"], "");
  // The state field is present and empty here, although the plain record omits writer_owner when
  // nobody supplies it.
  EXPECT_EQ(s["position_writer_owner"], "");
  // The one session map is published under two keys, which must stay equal.
  EXPECT_EQ(s["position_session_info"], s["position_session_metrics"]);
  EXPECT_EQ(s["position_attribution"]["strategy_id"], "s1");
}

class Transitions : public ::testing::Test {
 protected:
  // Reads the file anew on each call, so the assertions see what was really persisted and not a
  // value kept in memory.
  Json stored() const { return read_json_file(dir / "position_lifecycle.json"); }
  Json current() const { return stored()["current"]; }
  // Builds a buy fill in which only ticket and entry price vary. The side is lower case so that
  // the tests also see it stored as BUY.
  OpenFill fill(long long ticket, double entry) const {
    OpenFill f;
    f.ticket = ticket;
    f.side = "buy";
    f.volume = 0.02;
    f.entry_price = entry;
    f.sl = 2390.0;
    f.tp = 2420.0;
    f.source = "pipeline";
    return f;
  }

  // Declaration order matters: dir is built from tmp, and brain_guard takes brain, so each must
  // come after the member it uses. Destruction runs in reverse, which ends the guard before the
  // store and the directory go.
  pelmora::testing::TempDir tmp;
  pelmora::testing::ClockGuard clock;
  fs::path dir = tmp / "data";
  std::shared_ptr<AttributionBrain> brain = std::make_shared<AttributionBrain>();
  core::LearningStoreGuard brain_guard{brain};
  Json owner{{"selected_strategy_id", "s1"}, {"decision_id", "d1"}};
};

TEST_F(Transitions, OpenFillWithoutTicketWaitsAndNegativeEntryIsZero) {
  sync_open_request(owner, dir, "pipeline_dispatch");
  EXPECT_EQ(current()["status"], "opening");
  EXPECT_EQ(current()["reason"], "pipeline_dispatch");
  // Ticket 0 means the fill is not confirmed, so the record stays opening and gets no opened_at.
  // The entry price of -1.0 is stored as 0.0 instead of a negative price.
  sync_open_fill(owner, fill(0, -1.0), dir);
  Json c = current();
  EXPECT_EQ(c["status"], "opening");
  EXPECT_EQ(c["status_label"], "开仓中");
  EXPECT_EQ(c["reason"], "waiting_fill_confirm");
  EXPECT_EQ(c["ticket"], 0);
  EXPECT_EQ(c["entry_price"], 0.0);
  EXPECT_EQ(c["side"], "BUY");
  EXPECT_FALSE(c.contains("opened_at"));
}

TEST_F(Transitions, CloseRequestKeepsTicketAndCloseFillKeepsSide) {
  sync_open_fill(owner, fill(55, 2400.0), dir);
  EXPECT_EQ(current()["status"], "open");
  EXPECT_EQ(current()["reason"], nullptr);  // an open fill leaves the reason as it was
  // The close request carries ticket 0, which must not overwrite the stored 55. Its selected
  // strategy s2 becomes the exit owner of a position that s1 opened.
  sync_close_request(Json{{"selected_strategy_id", "s2"}}, 0, dir, "bridge_write_trade_request");
  Json c = current();
  EXPECT_EQ(c["status"], "closing");
  EXPECT_EQ(c["ticket"], 55);
  EXPECT_EQ(c["exit_owner_strategy_id"], "s2");

  CloseFill close;
  close.exit_price = 2410.0;
  close.pnl = 20.0;
  close.reason = "TP";
  close.source = "pipeline";
  // The close fill passes no attribution and gives no side or ticket; all of that has to come from
  // the record stored by the earlier steps.
  Json payload = sync_close_fill(Json(), close, dir);
  c = current();
  EXPECT_EQ(c["status"], "closed");
  EXPECT_EQ(c["side"], "BUY");
  EXPECT_EQ(c["ticket"], 55);
  EXPECT_EQ(c["realized_pnl"], 20.0);
  EXPECT_EQ(c["brain_synced"], true);
  EXPECT_EQ(c["brain_trade_id"], 71);
  ASSERT_EQ(stored()["history"].size(), 1u);
  // The returned payload must match the file, so a caller can use it without loading again.
  EXPECT_EQ(payload, stored());
  // No override: all three thresholds get a not-applied, correct outcome.
  ASSERT_EQ(brain->outcomes.size(), 3u);
  // The tuple reads name, applied, correct. The profit of 20.0 makes the outcome correct; the
  // losing closes further down give false in the same place.
  EXPECT_EQ(brain->outcomes[0], std::make_tuple(std::string("veto_win_rate"), false, true));
}

TEST_F(Transitions, CloseFillWithoutAnyStrategyIsNotSynced) {
  // Neither the fill nor the close names a strategy. The record still closes, but brain_synced is
  // false, no trade id is written and the store receives no trade.
  sync_open_fill(Json(), fill(56, 2400.0), dir);
  sync_close_fill(Json(), CloseFill{}, dir);
  EXPECT_EQ(current()["brain_synced"], false);
  EXPECT_FALSE(current().contains("brain_trade_id"));
  EXPECT_TRUE(brain->trades.empty());
}

TEST_F(Transitions, ThresholdFeedbackReadsTheMetaOverride) {
  // The override tag is read from agent_state.json when the close is processed. A recognised tag
  // narrows the feedback to the one threshold it names, marked as applied.
  write_file(dir / "bridge/state/agent_state.json",
             Json{{"agent_direction_data", {{"meta_override", "winrate_veto"}}}}.dump());
  sync_open_fill(owner, fill(57, 2400.0), dir);
  CloseFill close;
  close.pnl = -5.0;
  sync_close_fill(Json(), close, dir);
  ASSERT_EQ(brain->outcomes.size(), 1u);
  EXPECT_EQ(brain->outcomes[0], std::make_tuple(std::string("veto_win_rate"), true, false));

  // The direction entry the direction writer keeps wins; its empty tag
  // means nothing was applied.
  struct Case {
    const char* tag;
    std::size_t outcomes;
    const char* first;
    bool applied;
  } cases[] = {{"BOOST(wr=80%,n=20,pf=1.5)", 1, "boost_win_rate", true}, {"", 3, "veto_win_rate", false}};
  // Each case opens a new ticket, 58 and then 59, so that it starts a new position rather than
  // touching the one just closed.
  long long ticket = 58;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // Clears the outcomes of the previous round; otherwise the count and the first entry would
    // include them.
    brain->outcomes.clear();
    write_file(dir / "bridge/state/agent_state.json",
               Json{{"agent_direction", {{"direction", "LONG"}, {"meta_override", c.tag}}},
                    {"agent_direction_data", {{"meta_override", "winrate_veto"}}}}
                   .dump());
    sync_open_fill(owner, fill(ticket++, 2400.0), dir);
    sync_close_fill(Json(), close, dir);
    ASSERT_EQ(brain->outcomes.size(), c.outcomes);
    EXPECT_EQ(brain->outcomes[0], std::make_tuple(std::string(c.first), c.applied, false));
  }
}

TEST_F(Transitions, NextPositionStartsFreshAndRepeatedConfirmationKeepsOpenTime) {
  sync_open_fill(owner, fill(60, 2400.0), dir);
  CloseFill close;
  close.exit_price = 2410.0;
  close.pnl = 20.0;
  sync_close_fill(Json(), close, dir);
  ASSERT_EQ(current()["status"], "closed");

  clock.clock().advance(600.0);
  // Taken after the clock moved on, so opened_at can only match if the new position was stamped
  // afresh.
  const std::string now = base::fmt_iso_utc(base::now());
  sync_open_fill(Json{{"selected_strategy_id", "s4"}}, fill(61, 2405.0), dir);
  Json c = current();
  EXPECT_EQ(c["opened_at"], now);
  EXPECT_EQ(c["strategy_id"], "s4");
  // Nothing of the closed position may leak into ticket 61. A key may be missing or blank, since
  // decision_id belongs to the normalised record and can be present as empty text.
  for (const char* key : {"closed_at", "exit_price", "realized_pnl", "brain_synced", "brain_trade_id", "decision_id"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(!c.contains(key) || c[key] == "") << c[key];
  }
  clock.clock().advance(30.0);
  // The same ticket confirmed 30 s later is a repeat, so opened_at keeps the first time instead of
  // moving forward.
  sync_open_fill(Json{{"selected_strategy_id", "s4"}}, fill(61, 2405.0), dir);
  EXPECT_EQ(current()["opened_at"], now);

  // An open request on a closed record starts afresh as well.
  sync_close_fill(Json(), close, dir);
  sync_open_request(Json{{"selected_strategy_id", "s5"}}, dir, "pipeline_dispatch");
  c = current();
  EXPECT_FALSE(c.contains("opened_at"));
  EXPECT_FALSE(c.contains("exit_price"));
  EXPECT_EQ(c["entry_owner_strategy_id"], "s5");
}

TEST_F(Transitions, FlatRecoveryOnFlatAppendsNothingAndOnOpenRecordsZeroPnl) {
  sync_flat_recovery(dir, "GHOST_RECONCILIATION_STATE_ONLY", "bridge_reconcile_ghost");
  // The whole record is compared, which also proves that no ticket, side or price key is left in a
  // flat record.
  EXPECT_EQ(current(), (Json{{"status", "flat"},
                             {"status_label", "空闲"},
                             {"updated_at", base::fmt_iso_utc(base::now())},
                             {"reason", "GHOST_RECONCILIATION_STATE_ONLY"},
                             {"source", "bridge_reconcile_ghost"}}));
  EXPECT_TRUE(stored()["history"].empty());

  sync_open_fill(owner, fill(62, 2400.0), dir);
  // Without arguments the recovery uses its default reason and source. Because a position was
  // open, it goes to the history and to the learning store with a profit of 0.0, the real result
  // being unknown here.
  sync_flat_recovery(dir);
  ASSERT_EQ(stored()["history"].size(), 1u);
  EXPECT_EQ(stored()["history"][0]["reason"], "bridge_state_confirms_flat");
  EXPECT_EQ(stored()["history"][0]["source"], "runtime_reconcile");
  ASSERT_EQ(brain->trades.size(), 1u);
  EXPECT_EQ(brain->trades[0].second["pnl"], 0.0);
  EXPECT_EQ(current()["status"], "flat");
}

TEST(ThresholdFeedback, WilsonBounds) {
  // Zero trials must give 0.0 instead of dividing by zero.
  EXPECT_EQ(core::_wilson_bound(1, 0, 1.96), 0.0);
  // For 5 of 10 the centre is 0.5 and the half-width is 1.96 * sqrt(0.025 + 0.009604) / 1.38416,
  // about 0.2634. That gives 0.2366 below and, with the last argument true, 0.7634 above.
  EXPECT_NEAR(core::_wilson_bound(5, 10, 1.96), 0.2366, 1e-4);
  EXPECT_NEAR(core::_wilson_bound(5, 10, 1.96, true), 0.7634, 1e-4);
  EXPECT_EQ(core::_wilson_bound(0, 10, 1.96), 0.0);
  // For 10 of 10 the exact upper bound is 1, so rounding must not carry the result past it.
  EXPECT_LE(core::_wilson_bound(10, 10, 1.96, true), 1.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
