// The explanation of the daemon's last decision and the orders on their way.
#include "dashboard/status/arbitration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "bridge/execution_state.hpp"
#include "core/kept_files.hpp"
#include "core/trading_types.hpp"
#include "base/ndjson.hpp"
#include "core/process_list.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "support/test_support.hpp"
#include "status_folders.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Runs the payload builders on files in a temporary app folder. The arbitration cache outlives a
// test, so it is cleared before and after, and the fixed folders are released at the end so that
// later tests do not read from this one.
class ArbitrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir().parent_path() / "install");
    reset_arbitration_cache();
  }
  void TearDown() override {
    reset_arbitration_cache();
    test_status::release_status_folders();
  }
  // Replaces the whole log with one line, so the envelope given is the newest and the sole one.
  void envelope(const Json& e) { write_file(folders.logs_dir / "runtime.log", e.dump() + "\n"); }
  testing::AppDirFixture app;
  RuntimeFolders folders;
};

TEST_F(ArbitrationTest, SignalRowsSplitInFlightFromRecent) {
  Json signals = Json::object();
  signals["bare"] = Json{{"history", Json::array()}};
  // Newer than the thirty SENT signals, whose times start at 1,600,000,000, so this one leads the
  // active rows.
  signals["acked"] = Json{{"state", "ACKED"}, {"updated_at", 1'700'000'500}};
  signals["timeout"] = Json{{"state", "TIMEOUT"}, {"updated_at", 1'700'000'600}};
  signals["vetoed"] = Json{{"state", "vetoed"}, {"updated_at", 1'700'000'700}};
  // There is no updated_at here, so the time comes from the history. 22:30:00Z is 1,700,001,000,
  // which is later than the 1,700,000,700 of "vetoed" and puts this row first. The history mixes a
  // number and ISO text, and both have to be read for that order to hold.
  signals["filled"] =
      Json{{"state", "FILLED"},
           {"history", Json::array({Json{{"ts", 1'700'000'100}},
                                    Json{{"ts", "2023-11-14T22:30:00Z"},
                                         {"metadata", {{"side", "BUY"}, {"entry_owner_strategy_id", "ema_macd"}}}}})}};
  // With "acked" this makes 31 signals in flight, enough for the limit of 12 to cut the active
  // list.
  for (int i = 0; i < 30; ++i)
    signals["sent_" + std::to_string(i)] = Json{{"state", "SENT"}, {"created_at", 1'600'000'000 + i}};
  write_file(folders.data_dir / "execution_state.json", Json{{"signals", signals}}.dump());

  const Json rows = _collect_execution_signal_rows(12);
  ASSERT_EQ(rows["active"].size(), 12u);
  // Four signals are not in flight, so a recent list of 12 must hold some that are: recent ranks
  // signals of any state by time, and a row can stand in both lists.
  ASSERT_EQ(rows["recent"].size(), 12u);
  EXPECT_EQ(rows["recent"][0]["signalId"], "filled");
  EXPECT_EQ(rows["recent"][0]["side"], "BUY");
  EXPECT_EQ(rows["recent"][0]["strategyId"], "ema_macd");
  EXPECT_EQ(rows["recent"][0]["history"].size(), 2u);
  EXPECT_EQ(rows["recent"][1]["signalId"], "vetoed");
  EXPECT_EQ(rows["active"][0]["signalId"], "acked");
  EXPECT_EQ(rows["active"][1]["signalId"], "sent_29");  // the newest in flight
  // One acked row and eleven sent ones, from sent_29 down to sent_19, fill the 12 places.
  EXPECT_EQ(rows["active"][11]["signalId"], "sent_19");
  // A timed-out signal is not in flight. Its time is later than that of "acked", so it would
  // otherwise lead the list.
  for (const auto& r : rows["active"]) EXPECT_NE(r["state"], "TIMEOUT");

  // The limit is above the 35 signals written, so nothing is cut and the oldest row can be seen.
  const Json all = _collect_execution_signal_rows(100);
  const Json bare = all["recent"].back();
  // Without a time the signal counts as 0 and sorts last; without a state it reads as CREATED, and
  // its time text is empty rather than the start of 1970.
  EXPECT_EQ(bare["signalId"], "bare");
  EXPECT_EQ(bare["state"], "CREATED");
  EXPECT_EQ(bare["latestTs"], 0.0);
  EXPECT_EQ(bare["latestTime"], "");
}

// A fill as the daemon records it: the attribution rides on the VALIDATED
// and SENT events, the FILLED event carries none; the row still names the
// strategy.
TEST_F(ArbitrationTest, AFilledSignalNamesTheStrategyOfItsEarlierEvents) {
  // The file is written through bridge::transition_state instead of by hand, so the rows are read
  // from the shape the daemon's own code stores. The strategy stands under attributed_strategy_id
  // here and under entry_owner_strategy_id in the test above; the row takes either.
  const fs::path path = folders.data_dir / "execution_state.json";
  const Json attribution{{"side", "BUY"}, {"attributed_strategy_id", "ema_macd"}, {"attributed_instance_id", "ema_macd-1"}};
  bridge::transition_state(path, "sig-1", core::OrderStatus::validated, "", attribution);
  bridge::transition_state(path, "sig-1", core::OrderStatus::sent, "", attribution);
  bridge::transition_state(path, "sig-1", core::OrderStatus::filled);
  const Json rows = _collect_execution_signal_rows(12);
  // Three events of one signal id make one row.
  ASSERT_EQ(rows["recent"].size(), 1u);
  EXPECT_EQ(rows["recent"][0]["state"], "FILLED");
  EXPECT_EQ(rows["recent"][0]["strategyId"], "ema_macd");
  EXPECT_EQ(rows["recent"][0]["side"], "BUY") << "the side of the earlier events too";
}

// The daemon refusing the same order every cycle: each refusal is a signal
// of its own in the state file; alike ones in a row are one run with their
// count and first time (however many rows the limit of runs leaves out), a
// fill is always a run of its own, and the newest run, when a refusal, is
// the last refusal the main page shows.
TEST_F(ArbitrationTest, RefusalsRepeatedInARowAreOneRunAndTheNewestIsTheLastRefusal) {
  // The test moves the clock itself, so the seconds between refusals are exact and nothing sleeps.
  testing::ClockGuard clock;
  const fs::path path = folders.data_dir / "execution_state.json";
  const Json buy{{"side", "BUY"}, {"strategy_id", "ema_macd"}, {"instance_id", "ema_macd_main"}};
  const std::string small = "VOLUME_BELOW_MIN_LOT:volume_plan:0.0033 < 0.01";
  int n = 0;
  // The daemon publishes a run's growing count with the cycle views'
  // heartbeat: the last refusal of each batch comes a heartbeat later, so
  // the page sees the whole run.
  const double beat = core::cycle_heartbeat_seconds() + 1.0;
  // The times of the latest refuse call; each call overwrites them, so a test that needs them
  // later has to copy them first.
  double batch_first = 0.0, batch_last = 0.0;
  const auto refuse = [&](const std::string& reason, int times) {
    for (int i = 0; i < times; ++i) {
      // With 14 refusals the first thirteen steps are 2 seconds and the last is beat. A batch of
      // one takes 2 seconds, since its first refusal is also its last.
      clock.clock().advance(i > 0 && i + 1 == times ? beat : 2.0);
      // The counter runs on across batches, so the ids tell the total: 14, 1 and 3 refusals end at
      // refused-18.
      bridge::transition_state(path, "refused-" + std::to_string(++n), core::OrderStatus::rejected, reason, buy);
      if (i == 0) batch_first = base::now_epoch();
      batch_last = base::now_epoch();
    }
  };
  // VALIDATED, SENT and FILLED share one clock time, and FILLED carries no metadata, as in a real
  // fill.
  const auto fill = [&](const std::string& id) {
    clock.clock().advance(2);
    bridge::transition_state(path, id, core::OrderStatus::validated, "", buy);
    bridge::transition_state(path, id, core::OrderStatus::sent, "", buy);
    bridge::transition_state(path, id, core::OrderStatus::filled);
  };
  refuse(small, 14);
  // Copied now, because the next refuse overwrites both.
  const double first_of_run = batch_first, last_of_run = batch_last;
  refuse("EXPOSURE_CAP", 1);
  refuse(small, 3);
  // The reason matches the first 14, but EXPOSURE_CAP came between, so the count starts again at 1
  // and reaches 3, not 17.
  EXPECT_EQ(_last_refusal_payload()["count"], 3);
  fill("fill-a");
  fill("fill-b");
  EXPECT_TRUE(_last_refusal_payload().is_null()) << "a fill came after";

  const Json runs = _collect_execution_signal_runs(10);
  // Twenty signals, 14 + 1 + 3 refusals and two fills, fold into five runs, newest first.
  ASSERT_EQ(runs.size(), 5u) << runs.dump();
  const auto counts = [](const Json& list) {
    std::vector<long long> out;
    for (const Json& r : list) out.push_back(r["count"].get<long long>());
    return out;
  };
  EXPECT_EQ(counts(runs), (std::vector<long long>{1, 1, 3, 1, 14}));
  EXPECT_EQ(runs[0]["signalId"], "fill-b");
  EXPECT_EQ(runs[4]["reason"], small);
  EXPECT_EQ(runs[4]["strategyId"], "ema_macd");
  EXPECT_EQ(runs[4]["side"], "BUY");
  EXPECT_EQ(runs[4]["signalId"], "refused-14") << "the newest of the run stands for it";
  EXPECT_NEAR(runs[4]["firstTs"].get<double>(), first_of_run, 0.01);
  EXPECT_NEAR(runs[4]["latestTs"].get<double>(), last_of_run, 0.01);
  // The limit counts runs, not signals: the third run keeps its whole count of 3 though it was
  // made from three signals.
  EXPECT_EQ(counts(_collect_execution_signal_runs(3)), (std::vector<long long>{1, 1, 3}));

  refuse(small, 2);
  const Json last = _last_refusal_payload();
  EXPECT_EQ(last["reason"], small);
  EXPECT_EQ(last["strategyId"], "ema_macd");
  EXPECT_EQ(last["count"], 2);
  // 18 refusals came before and 2 now. The count is 2 and not 5, because the two fills part this
  // batch from the three alike ones.
  EXPECT_EQ(last["signalId"], "refused-20");
  // Of two refusals the second is the last of its batch, so the whole span between them is one
  // beat.
  EXPECT_NEAR(last["ts"].get<double>() - last["firstTs"].get<double>(), beat, 0.01);

  // A pullback entry registered again every cycle is one run too (its
  // VALIDATED event names the kind; the ACKED carries nothing); orders the
  // terminal acknowledged are each their own.
  Json limit = buy;
  // This field is the sole difference between the two kinds of acknowledged signal below, and it
  // decides whether alike ones are folded together.
  limit["materialized_action"] = "OPEN_LIMIT";
  const auto acked = [&](const std::string& id, const Json& meta) {
    clock.clock().advance(2);
    bridge::transition_state(path, id, core::OrderStatus::validated, "", meta);
    bridge::transition_state(path, id, core::OrderStatus::acked);
  };
  for (int i = 0; i < 3; ++i) acked("limit-" + std::to_string(i), limit);
  for (int i = 0; i < 2; ++i) acked("order-" + std::to_string(i), buy);
  const Json waits = _collect_execution_signal_runs(3);
  // Newest first: order-1 and order-0 stand alone, then the three limit signals as one run.
  EXPECT_EQ(counts(waits), (std::vector<long long>{1, 1, 3}));
  EXPECT_EQ(waits[2]["materializedAction"], "OPEN_LIMIT");
  // The newest run is an acknowledged order, so there is no last refusal, although refusals remain
  // in the file.
  EXPECT_TRUE(_last_refusal_payload().is_null());
}

TEST_F(ArbitrationTest, TheNewestWholeEnvelopeIsExplainedAndCached) {
  // The second line breaks off inside its JSON, as when the log is read in the middle of a write.
  // The reader has to pass over it and take the whole line before.
  write_file(folders.logs_dir / "runtime.log",
             Json{{"signal", {{"action", "HOLD"}, {"reject_reason", "R"}}}}.dump() + "\n" + "{\"signal\": {\"act");
  Json p = _build_runtime_arbitration_payload();
  EXPECT_EQ(p["summary"]["finalAction"], "HOLD");
  // This envelope has no list of blocked reasons; its single reject_reason becomes the list, and
  // also the summary's reason.
  EXPECT_EQ(p["summary"]["blockedReasons"], Json::array({"R"}));
  EXPECT_EQ(p["summary"]["holdMode"], "blocked_hold");
  EXPECT_EQ(p["summary"]["reason"], "R");
  // Without an aggregated intent there is nobody to list, so the page gets an empty array and a
  // zero score rather than missing fields.
  EXPECT_EQ(p["contributors"], Json::array());
  EXPECT_EQ(p["summary"]["netScore"], 0.0);

  // Unchanged: the same payload; one more line: built again.
  EXPECT_EQ(_build_runtime_arbitration_payload(), p);
  // The leading newline closes the broken line; without it the new envelope would be glued to that
  // line and neither could be parsed.
  base::append_text(folders.logs_dir / "runtime.log",
                    "\n" + Json{{"signal", {{"action", "OPEN"}, {"reject_reason", "R"}}}}.dump() + "\n");
  // The reject_reason is still "R", so it is the action OPEN that turns the hold mode to
  // "executed".
  EXPECT_EQ(_build_runtime_arbitration_payload()["summary"]["holdMode"], "executed");

  // Removing the log must be noticed too: the cached payload may not go on answering for a file
  // that is gone.
  fs::remove(folders.logs_dir / "runtime.log");
  EXPECT_EQ(_build_runtime_arbitration_payload()["summary"]["reason"], "暂无运行解释数据");
  EXPECT_FALSE(_build_runtime_arbitration_payload().contains("selection"));
}

TEST_F(ArbitrationTest, ContributorsAreClassifiedAndSorted) {
  struct Case {
    const char* name;
    Json aggregated;
    const char* classification;
    const char* suppression;
    const char* hold_mode;
  } cases[] = {
      {"a HOLD over an opening contributor",
       Json::parse(R"({"action": "HOLD", "blocked_reasons": ["X"],
                       "contributors": [{"instance_id": "a", "action": "OPEN", "side": "BUY", "signed_score": 0.4}]})"),
       "support_buy", "conflict_or_low_net_score", "conflict_suppressed_hold"},
      {"a SELL against a BUY contributor",
       Json::parse(R"({"action": "OPEN", "side": "SELL",
                       "contributors": [{"instance_id": "a", "action": "OPEN", "side": "BUY", "signed_score": 0.8}]})"),
       "support_buy", "opposite_side_offset", "executed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same log within one test, so the reset keeps the payload of the case
    // before from answering for this one.
    reset_arbitration_cache();
    envelope(Json{{"_aggregated_intent", c.aggregated}});
    const Json p = _build_runtime_arbitration_payload();
    ASSERT_EQ(p["contributors"].size(), 1u);
    EXPECT_EQ(p["contributors"][0]["classification"], c.classification);
    // The classification tells what the contributor voted for, the suppression reason why it did
    // not prevail, so both cases keep "support_buy" and differ here.
    EXPECT_EQ(p["contributors"][0]["suppressionReason"], c.suppression);
    EXPECT_EQ(p["contributors"][0]["wasSuppressed"], true);
    EXPECT_EQ(p["summary"]["holdMode"], c.hold_mode);
  }

  // Scores 0.5, 0.5 (selected) and 0.7 sort 0.7, the selected 0.5, the other.
  reset_arbitration_cache();
  // Ranking goes by the size of the score: b has -0.5 and still ties with c at 0.5. c is listed
  // before b, so it is the selection and not the list order that puts b ahead.
  envelope(Json::parse(R"({
    "_aggregated_intent": {"action": "OPEN", "side": "BUY", "selected_instance_id": "b",
      "contributors": [{"instance_id": "c", "signed_score": 0.5}, {"instance_id": "b", "signed_score": -0.5},
                       {"instance_id": "a", "signed_score": 0.7}]},
    "_strategy_intents": [{"_instance_id": "b", "trace": {"evidence": [1, 2, 3, 4, 5, 6]},
                           "param_overrides": {"k": 1}}]})"));
  const Json p = _build_runtime_arbitration_payload();
  ASSERT_EQ(p["contributors"].size(), 3u);
  EXPECT_EQ(p["contributors"][0]["instanceId"], "a");
  EXPECT_EQ(p["contributors"][1]["instanceId"], "b");
  EXPECT_EQ(p["contributors"][1]["wasSelected"], true);
  // The evidence comes from the strategy intent whose _instance_id is "b". Six entries are given
  // and the first four are joined.
  EXPECT_EQ(p["contributors"][1]["rawReason"], "1 | 2 | 3 | 4");
  EXPECT_EQ(p["contributors"][1]["paramOverrides"], (Json{{"k", 1}}));
  EXPECT_EQ(p["contributors"][2]["instanceId"], "c");
  EXPECT_EQ(p["summary"]["selectedInstanceId"], "b");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
