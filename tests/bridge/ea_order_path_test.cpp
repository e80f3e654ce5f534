#include <gtest/gtest.h>

#include <functional>

#include "advisor_sim.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/ea_order_path.hpp"
#include "bridge/execution_report.hpp"
#include "bridge/intent.hpp"
#include "bridge/intent_journal.hpp"
#include "bridge/pending_close.hpp"
#include "core/data_layer.hpp"
#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"
#include "advisor_bridge_fixture.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    (void)e;
    ++n;
  }
  return n;
}

// Files of a folder whose names begin with `prefix`.
std::size_t names_matching(const fs::path& dir, const std::string& prefix) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

class EaPath : public pelmora::testing::SteppingAdvisorFixture {
 protected:
  Json dispatch(Json& signal, const std::optional<fs::path>& inbox = std::nullopt) {
    return dispatch_execution(signal, "ea_bridge", "XAUUSD", inbox);
  }

  fs::path archive(const std::string& name) const { return app.app_dir() / "data/bridge/archive" / name; }
  double waited() const { return clock_->slept_total(); }
};

TEST_F(EaPath, FillEndToEndAgainstTheAdvisor) {
  auto& sim = start_advisor();
  Json signal = open_signal();
  Json r = dispatch(signal);
  EXPECT_EQ(r["status"], "FILLED");
  EXPECT_EQ(r["signal_id"], "sig_1");
  std::string intent = "sig_1_ema_macd_OPEN_BUY_2650000_100_stable";
  EXPECT_EQ(r["intent_id"], intent);
  EXPECT_GT(r["ticket"].get<long long>(), 0);
  EXPECT_TRUE(r["effective_param_snapshot"].is_object());
  EXPECT_EQ(r["effective_param_snapshot"], signal["effective_param_snapshot"]);
  EXPECT_FALSE(r.contains("latency_ms"));  // the advisor's report as written
  ASSERT_EQ(sim.positions().size(), 1u);
  EXPECT_EQ(sim.positions()[0].volume, 0.1);
  EXPECT_LE(waited(), 0.2 + 1e-9);

  // Request copy and report both end in the archive; from_ea keeps nothing.
  Json req = read_json_file(archive("sig_1.request.json"));
  EXPECT_EQ(req["intent_id"], intent);
  EXPECT_EQ(req["effective_param_snapshot"], signal["effective_param_snapshot"]);
  EXPECT_EQ(read_json_file(archive("sig_1.report.json"))["status"], "FILLED");
  EXPECT_FALSE(fs::exists(from_ea("sig_1.report.json")));

  // The same intent again within 300 s: the cached fill, nothing written, no wait.
  double before = waited();
  Json again = dispatch(signal);
  EXPECT_EQ(again["status"], "FILLED");
  EXPECT_TRUE(again.contains("_completed_at"));
  EXPECT_EQ(waited(), before);
  EXPECT_EQ(count_files(bridge_ / "to_ea"), 0u);
  EXPECT_EQ(sim.positions().size(), 1u);
}

TEST_F(EaPath, TimeoutTakesBackAnUntakenRequestAndTheRetrySendsAgain) {
  // The advisor sees the request but would act on it only after 25 s.
  advisor_sim::Faults faults;
  faults.report_delay_s = 25.0;
  auto& sim = start_advisor(faults);
  Json signal = open_signal();
  Json first = dispatch(signal);
  EXPECT_EQ(first["status"], "TIMEOUT");
  EXPECT_EQ(first["reason"], "EA_BRIDGE_TIMEOUT");
  EXPECT_EQ(first["intent_id"], "sig_1_ema_macd_OPEN_BUY_2650000_100_stable");
  EXPECT_EQ(first["request_withdrawn"], true);
  EXPECT_FALSE(first.contains("in_doubt"));
  EXPECT_GE(first["latency_ms"].get<long long>(), 20000);
  EXPECT_TRUE(first["effective_param_snapshot"].is_object());
  EXPECT_NEAR(waited(), 20.0, 0.21);
  // Taken back before the advisor acted: nothing waits in to_ea, the copy
  // lies in the archive under a marked name, and nothing was filled.
  EXPECT_EQ(count_files(bridge_ / "to_ea"), 0u);
  EXPECT_EQ(names_matching(app.app_dir() / "data/bridge/archive", "sig_1.withdrawn."), 1u);
  sim.step();
  EXPECT_TRUE(sim.positions().empty());
  EXPECT_TRUE(sim.answered().empty());

  // The day file records the timeout.
  auto lines = base::split(read_file(app.app_dir() / "logs/mt5_exec_stats.20270115.ndjson"), '\n');
  Json stat = *base::parse_json(lines[0]);
  EXPECT_EQ(stat["ts"].get<std::string>().substr(0, 18), "2027-01-15T08:02:0");
  stat.erase("ts");
  EXPECT_EQ(base::dump_line(stat),
            "{\"signal_id\": \"sig_1\", \"status\": \"TIMEOUT\", \"reason\": \"EA_BRIDGE_TIMEOUT\", \"retries\": 0}");

  // The retry is a new send (the old request can never fill): filled once.
  Json second = dispatch(signal);
  EXPECT_EQ(second["status"], "FILLED");
  EXPECT_EQ(sim.answered(), std::vector<std::string>{"sig_1"});
  EXPECT_EQ(sim.positions().size(), 1u);
}

TEST_F(EaPath, TakenButUnansweredOrderIsInDoubtAndTheRetryWaitsForItsReport) {
  // The advisor takes and fills at once, but its report comes 25 s later.
  advisor_sim::Faults faults;
  faults.report_lag_s = 25.0;
  auto& sim = start_advisor(faults);
  Json signal = open_signal();
  Json first = dispatch(signal);
  EXPECT_EQ(first["status"], "TIMEOUT");
  EXPECT_EQ(first["reason"], "EA_BRIDGE_TIMEOUT");
  EXPECT_EQ(first["in_doubt"], true);
  EXPECT_FALSE(first.contains("request_withdrawn"));
  EXPECT_EQ(sim.positions().size(), 1u);  // filled; the engine does not know yet

  // The retry of the same intent writes nothing and takes the late report.
  fs::path request_copy = archive("sig_1.request.json");
  auto copy_time = fs::last_write_time(request_copy);
  Json second = dispatch(signal);
  EXPECT_EQ(second["status"], "FILLED");
  EXPECT_EQ(second["intent_id"], first["intent_id"]);
  EXPECT_EQ(sim.answered(), std::vector<std::string>{"sig_1"});
  EXPECT_EQ(sim.positions().size(), 1u);
  EXPECT_EQ(fs::last_write_time(request_copy), copy_time);

  // Both outcomes are in the day file.
  auto lines = base::split(base::trim(read_file(app.app_dir() / "logs/mt5_exec_stats.20270115.ndjson")), '\n');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ((*base::parse_json(lines[1]))["status"], "FILLED");
  EXPECT_TRUE((*base::parse_json(lines[1]))["latencies_ms"].is_array());
  Json day = load_day_stats(app.app_dir());
  EXPECT_EQ(day["total"], 2);
  EXPECT_EQ(day["FILLED"], 1);
  EXPECT_EQ(day["TIMEOUT"], 1);
}

TEST_F(EaPath, SilentAdvisorTimesOutOnTheManualClock) {
  advisor_sim::Faults faults;
  faults.silent = true;
  start_advisor(faults);
  Json signal = open_signal();
  signal["action"] = "close";
  signal["side"] = "NONE";
  Json r = dispatch(signal);
  EXPECT_EQ(r["status"], "TIMEOUT");
  EXPECT_FALSE(r.contains("effective_param_snapshot"));
  // Never taken, so taken back: a silent advisor that wakes up later finds
  // nothing to execute.
  EXPECT_FALSE(fs::exists(to_ea("sig_1.request.json")));
  EXPECT_EQ(r["request_withdrawn"], true);
}

TEST_F(EaPath, HalfWrittenReportIsReadAgainNotDiscarded) {
  advisor_sim::Faults faults;
  faults.half_written = true;
  auto& sim = start_advisor(faults);
  Json signal = open_signal();
  Json r = dispatch(signal);
  EXPECT_EQ(r["status"], "FILLED") << r;
  EXPECT_EQ(sim.positions().size(), 1u);
  EXPECT_NEAR(waited(), 0.4, 1e-9);  // the cut file was looked at again at the next poll
  EXPECT_EQ(read_json_file(archive("sig_1.report.json"))["status"], "FILLED");
}

TEST_F(EaPath, TicketZeroReportGetsTheDealNumber) {
  advisor_sim::Faults faults;
  faults.ticket_zero = true;
  auto& sim = start_advisor(faults);
  Json signal = open_signal();
  Json r = dispatch(signal);
  EXPECT_EQ(r["status"], "FILLED");
  EXPECT_EQ(r["ticket"], r["deal_id"]);
  EXPECT_EQ(r["ticket"], sim.positions()[0].ticket);
}

TEST_F(EaPath, ParallelDispatchOfAPendingIntentIsRefused) {
  Json signal = open_signal();
  std::optional<Json> parallel;
  clock_->on_sleep = [&] {
    if (!parallel) {
      Json copy = open_signal();
      parallel = dispatch(copy);
      write_file(from_ea("sig_1.report.json"), R"({"signal_id": "sig_1", "status": "FILLED", "ticket": 5})");
    }
  };
  Json r = dispatch(signal);
  EXPECT_EQ(r["status"], "FILLED");
  ASSERT_TRUE(parallel);
  EXPECT_EQ(base::dump_line(*parallel),
            "{\"status\": \"REJECTED\", \"reason\": \"INTENT_ALREADY_PENDING\", \"intent_id\": "
            "\"sig_1_ema_macd_OPEN_BUY_2650000_100_stable\", \"_completed_at\": 1800000100.2}");
}

TEST_F(EaPath, ReportAdditions) {
  struct Case {
    std::string action;
    std::string report;
    Json expect_ticket;
    bool expect_snapshot;
  } cases[] = {
      {"OPEN", R"({"signal_id": "sig_1", "status": "FILLED", "ticket": 0, "deal_id": 777, "intent_id": "other"})", 777,
       true},
      {"OPEN", R"({"signal_id": "sig_1", "status": "FILLED", "ticket": "", "order_id": "88",
                   "effective_param_snapshot": {"mine": 1}})", 88, false},
      {"CLOSE", R"({"signal_id": "sig_1", "status": "FILLED", "ticket": 9, "deal_id": 5})", 9, false},
  };
  for (const auto& c : cases) {
    intent_store().clear();
    fs::remove_all(intent_journal_path(app.app_dir()));  // a new process that also forgot its journal
    Json signal = open_signal();
    signal["action"] = c.action;
    clock_->on_sleep = [&] { write_file(from_ea("sig_1.report.json"), c.report); };
    Json r = dispatch(signal);
    EXPECT_EQ(r["ticket"], c.expect_ticket) << c.report;
    EXPECT_EQ(r["intent_id"], generate_intent_id(signal)) << c.report;
    if (c.expect_snapshot)
      EXPECT_EQ(r["effective_param_snapshot"], signal["effective_param_snapshot"]);
    else if (c.action == "OPEN")
      EXPECT_EQ(r["effective_param_snapshot"], (Json{{"mine", 1}}));
    else
      EXPECT_FALSE(r.contains("effective_param_snapshot"));
  }
}

// A strategy's CLOSE on the order path takes the position's one close claim:
// while another road's close of the position waits for its report, it is not
// written and its answer says a close is pending, naming that close; the
// ticket comes from the signal, else from the position the state mirror names.
TEST_F(EaPath, ACloseWhileAnotherCloseOfThePositionPendsIsNotWritten) {
  struct Case {
    const char* name;
    Json ticket;      // the signal's, null for none
    bool mirror_names;  // the state mirror names ticket 42 as the open position
  } cases[] = {{"ticket in the signal", 42, false}, {"ticket from the state mirror", nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    intent_store().clear();
    fs::remove_all(intent_journal_path(app.app_dir()));
    fs::remove(core::agent_state_path().parent_path() / "pending_close.json");
    if (c.mirror_names) write_file(core::agent_state_path(), R"({"position_open": true, "position_ticket": 42})");
    ASSERT_FALSE(claim_close(42, "exit_sltp_42", "pipeline_sltp"));
    Json signal = open_signal("sig_close");
    signal["action"] = "CLOSE";
    signal["side"] = "SELL";
    if (!c.ticket.is_null()) signal["ticket"] = c.ticket;
    clock_->on_sleep = [&] { ADD_FAILURE() << "a close that is not written waits for no report"; };
    const Json r = dispatch(signal);
    EXPECT_EQ(r["status"], "REJECTED") << r;
    EXPECT_EQ(r["reason"], "CLOSE_PENDING") << r;
    EXPECT_EQ(r["close_pending"], true) << r;
    EXPECT_EQ(r["pending_signal_id"], "exit_sltp_42") << r;
    EXPECT_EQ(r["pending_origin"], "pipeline_sltp") << r;
    EXPECT_EQ(count_files(bridge_ / "to_ea"), 0u);
    // The pending close keeps its claim.
    const auto held = pending_close(42);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->signal_id, "exit_sltp_42");
    clock_->on_sleep = nullptr;
  }
}

// The order path's CLOSE that goes out holds the claim while it waits, so
// the other roads wait for it; its report lets the claim go. A claim of the
// same signal, left by a send that ended before its request went out, is its
// own.
TEST_F(EaPath, ACloseOnTheOrderPathHoldsTheClaimUntilItsReport) {
  ASSERT_FALSE(claim_close(42, "sig_close", "strategy"));
  Json signal = open_signal("sig_close");
  signal["action"] = "CLOSE";
  signal["side"] = "SELL";
  signal["ticket"] = 42;
  std::optional<PendingClose> seen;
  clock_->on_sleep = [&] {
    if (seen) return;
    ASSERT_TRUE(fs::exists(to_ea("sig_close.request.json")));
    seen = claim_close(42, "exit_sltp_42", "pipeline_sltp");
    write_file(from_ea("sig_close.report.json"), R"({"signal_id": "sig_close", "status": "FILLED", "ticket": 42})");
  };
  const Json r = dispatch(signal);
  EXPECT_EQ(r["status"], "FILLED") << r;
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->signal_id, "sig_close");
  EXPECT_FALSE(pending_close(42));
  // Answered: the next close of the position may go out.
  EXPECT_FALSE(claim_close(42, "exit_sltp_42", "pipeline_sltp"));
}

TEST_F(EaPath, ReportStillCutAtTheDeadlineStaysForTheSweep) {
  // The advisor takes the request and leaves a report it never finishes.
  Json signal = open_signal();
  clock_->on_sleep = [&] {
    fs::remove(to_ea("sig_1.request.json"));
    if (!fs::exists(from_ea("sig_1.report.json"))) write_file(from_ea("sig_1.report.json"), "{\"signal_id\": \"sig_1\", \"sta");
  };
  Json r = dispatch(signal);
  EXPECT_EQ(r["status"], "TIMEOUT");
  EXPECT_EQ(r["reason"], "EA_REPORT_INVALID_JSON");
  EXPECT_EQ(r["in_doubt"], true);
  EXPECT_EQ(r["intent_id"], generate_intent_id(signal));
  EXPECT_NEAR(waited(), 20.0, 0.21);  // read again until the deadline
  // Never archived as an invalid file: it stays where the sweep finds it.
  EXPECT_TRUE(fs::exists(from_ea("sig_1.report.json")));
  EXPECT_FALSE(fs::exists(archive("sig_1.report.json")));

  // A retry of the same intent waits again without writing a request, and
  // takes the report once the advisor has finished it.
  clock_->on_sleep = [&] {
    write_file(from_ea("sig_1.report.json"), R"({"signal_id": "sig_1", "status": "FILLED", "ticket": 71})");
  };
  write_file(app.app_dir() / "data/inbox/execution_report.timeout", "1");
  Json retry = dispatch(signal, app.app_dir() / "data/inbox/execution_report.json");
  EXPECT_EQ(retry["status"], "FILLED");
  EXPECT_EQ(retry["ticket"], 71);
  EXPECT_FALSE(fs::exists(to_ea("sig_1.request.json")));
  EXPECT_EQ(read_json_file(archive("sig_1.report.json"))["ticket"], 71);
}

TEST_F(EaPath, WaitLimitFromTheOverrideFile) {
  fs::path inbox = app.app_dir() / "data/inbox/execution_report.json";
  EXPECT_EQ(ea_timeout_override_path(inbox), app.app_dir() / "data/inbox/execution_report.timeout");
  struct Case {
    std::optional<std::string> text;
    double wait;
  } cases[] = {{"5", 5.0}, {" 2.5\n", 2.5}, {"0", 1.0}, {"-3", 1.0}, {"soon", 20.0}, {"inf", 20.0}, {std::nullopt, 20.0}};
  for (const auto& c : cases) {
    fs::remove(ea_timeout_override_path(inbox));
    if (c.text) write_file(ea_timeout_override_path(inbox), *c.text);
    intent_store().clear();
    double before = waited();
    Json signal = open_signal();
    Json r = dispatch(signal, inbox);
    EXPECT_EQ(r["reason"], "EA_BRIDGE_TIMEOUT");
    EXPECT_NEAR(waited() - before, c.wait, 0.21) << (c.text ? *c.text : "none");
  }
  // Without an inbox path the override file is not looked for.
  write_file(ea_timeout_override_path(inbox), "5");
  intent_store().clear();
  double before = waited();
  Json signal = open_signal();
  dispatch(signal);
  EXPECT_NEAR(waited() - before, 20.0, 0.21);
}

TEST_F(EaPath, InboxReportForThisSignalEndsTheWaitAndStays) {
  fs::path inbox = app.app_dir() / "data/inbox/execution_report.json";
  write_file(inbox, R"({"signal_id": "other", "status": "FILLED"})");
  write_file(ea_timeout_override_path(inbox), "2");
  Json signal = open_signal();
  EXPECT_EQ(dispatch(signal, inbox)["reason"], "EA_BRIDGE_TIMEOUT");

  intent_store().clear();
  std::string text = R"({"signal_id": "sig_1", "status": "FILLED", "ticket": 0, "deal_id": 4})";
  write_file(inbox, text);
  Json r = dispatch(signal, inbox);
  EXPECT_EQ(r["status"], "FILLED");
  EXPECT_EQ(r["intent_id"], generate_intent_id(signal));
  EXPECT_TRUE(r["effective_param_snapshot"].is_object());
  EXPECT_EQ(read_file(inbox), text);
}

TEST_F(EaPath, RefusalsBeforeAnyFile) {
  struct Case {
    Json signal;
    std::string reason;
    bool has_intent;
  } cases[] = {
      {{{"action", "OPEN"}, {"side", "BUY"}}, "SIGNAL_ID_MISSING", false},
      {{{"signal_id", ""}, {"action", "OPEN"}}, "SIGNAL_ID_MISSING", false},
      {{{"signal_id", "../../evil"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume_lots", 0.1}}, "SIGNAL_ID_INVALID",
       false},
      {{{"signal_id", "a/b"}, {"action", "OPEN"}}, "SIGNAL_ID_INVALID", false},
      {{{"signal_id", ".hidden"}, {"action", "OPEN"}}, "SIGNAL_ID_INVALID", false},
      {{{"signal_id", "s"}}, "HOLD_NO_ORDER", true},
      {{{"signal_id", "s"}, {"action", "reduce"}}, "UNSUPPORTED_ACTION:REDUCE", true},
      {{{"signal_id", "s"}, {"action", "OPEN"}, {"side", "none"}}, "INVALID_SIDE:NONE", true},
      {{{"signal_id", "s"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume_lots", 0}}, "INVALID_VOLUME", true},
      {{{"signal_id", "s"}, {"action", "CLOSE"}, {"sl_price", -1}}, "INVALID_SL_PRICE", true},
  };
  for (auto c : cases) {
    intent_store().clear();
    Json r = dispatch(c.signal);
    EXPECT_EQ(r["reason"], c.reason) << c.signal;
    EXPECT_EQ(r.contains("intent_id"), c.has_intent) << c.signal;
    EXPECT_EQ(r["latency_ms"], 0) << c.signal;
    EXPECT_EQ(r["status"], c.reason == "HOLD_NO_ORDER" ? "RECONCILED" : "REJECTED");
    EXPECT_EQ(count_files(bridge_ / "to_ea"), 0u) << c.signal;
    EXPECT_EQ(count_files(app.app_dir() / "data/bridge/archive"), 0u) << c.signal;
    EXPECT_EQ(intent_store().pending_count(), 0u);
    EXPECT_EQ(intent_store().completed_count(), c.has_intent ? 1u : 0u);
  }
  EXPECT_EQ(waited(), 0.0);
  EXPECT_FALSE(fs::exists(app.app_dir().parent_path() / "evil.request.json"));
}

TEST_F(EaPath, RequestWriteFailureIsAnsweredAtOnce) {
  // A folder where the request file should go: every write route fails.
  fs::create_directories(to_ea("sig_1.request.json"));
  Json signal = open_signal();
  Json r = dispatch(signal);
  EXPECT_EQ(r["status"], "REJECTED");
  EXPECT_EQ(r["reason"], "EA_REQUEST_WRITE_FAILED");
  EXPECT_EQ(r["intent_id"], generate_intent_id(signal));
  EXPECT_LT(waited(), 1.0);  // only the writer's own short retries
  EXPECT_FALSE(fs::exists(archive("sig_1.request.json")));

  // Not cached: once the folder is writable again the retry sends the order.
  fs::remove(to_ea("sig_1.request.json"));
  start_advisor();
  EXPECT_EQ(dispatch(signal)["status"], "FILLED");
}

TEST_F(EaPath, OpenKeepsTheSnapshotItCarries) {
  start_advisor();
  Json signal = open_signal();
  Json mine = {{"generated_at", "x"}, {"sources", Json::object()}, {"lot_size", 0.3}};
  signal["effective_param_snapshot"] = mine;
  Json r = dispatch(signal);
  EXPECT_EQ(read_json_file(archive("sig_1.request.json"))["effective_param_snapshot"], mine);
  EXPECT_EQ(r["effective_param_snapshot"], mine);
}
}  // namespace PELMORA_UNITY_ID
