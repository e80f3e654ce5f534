// One decision cycle of the built executable (`pipeline.tool --once` on the
// advisor feed, live, through the advisor bridge) against a running advisor
// stand-in: the order the cycle dispatches, what the stand-in answers and
// what the engine records. Both are separate processes, so these tests wait
// in real time for the files they exchange; each run takes about a second.
//
// The market does not depend on the hour: a fixed bar file (a quiet
// oscillation whose last bars turn up, so the plan buys with the momentum;
// ADX above 25, RSI near 50) on a stand-in whose walk is flat (new bars keep
// the last close), a spread of 20 points and a quote refreshed every 0.2 s;
// one running `key_level` instance, a strategy that trades in every
// session; every session's policy permits new entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <thread>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "key_level_process.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The plan buys at the ask of the fixture.
constexpr const char* kDispatchFingerprint = "OPEN_BUY_2402.2_key_level";

class DispatchProcess : public KeyLevelProcess {
 protected:
  // The order layer waits `seconds` for the advisor's report.
  void report_wait(double seconds) {
    testing::write_file(app() / "data" / "inbox" / "execution_report.timeout", base::format_fixed(seconds, 1));
  }
  std::vector<std::string> tool_argv(bool once) const {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", "unused.json",
                                  "--output-path", "data/outbox/signal.json", "--source", "ea_feed",
                                  "--runtime-intent", "live_trade", "--execution-mode", "ea_bridge",
                                  "--execution-report-path", "data/inbox/execution_report.json"};
    if (once) argv.push_back("--once");
    else argv.insert(argv.end(), {"--poll-seconds", "0.5"});
    return argv;
  }
  base::SpawnOptions tool_options() {
    base::SpawnOptions o;
    o.env = &env;
    o.cwd = root();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    return o;
  }
  // One cycle; the envelope's execution report.
  Json run_once() {
    auto o = tool_options();
    o.timeout = 90;
    const auto r = base::run(tool_argv(true), o);
    EXPECT_EQ(r.returncode, 0) << r.err;
    return envelope()["execution_report"];
  }
  // Signal ids carry the second of the cycle: the next cycle starts in a
  // later second, so it is a new signal rather than a retry of this one.
  static void next_second(const std::string& signal_id) {
    const long long second =
        base::integer_from_text(signal_id.substr(signal_id.rfind('_') + 1)).value_or(base::now_epoch_s());
    testing::wait_until([&] { return base::now_epoch_s() > second; }, 5.0);
  }

  Json envelope() const { return testing::read_json_file(app() / "data/outbox/signal.json"); }
  Json guard() const { return testing::read_json_file(app() / "data/runtime_open_guard.json"); }
  Json advisor_state() const {
    return base::read_json(bridge() / "advisor_sim_state.json").value_or(Json::object());
  }
  std::vector<std::string> road(const std::string& signal_id) const {
    std::vector<std::string> out;
    const Json state = testing::read_json_file(app() / "data/execution_state.json");
    for (const auto& step : state["signals"][signal_id]["history"]) out.push_back(step["state"]);
    return out;
  }
  fs::path archived(const std::string& name) const { return app() / "data/bridge/archive" / name; }
  std::size_t files_named(const fs::path& dir, std::string_view suffix) const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string().ends_with(suffix)) ++n;
    return n;
  }

};

TEST_F(DispatchProcess, OneOrderIsFilledArchivedBookedAndListedInTheGuard) {
  start_advisor({});
  const Json report = run_once();
  ASSERT_EQ(report["status"], "FILLED") << report.dump();
  const std::string id = report["signal_id"];
  const long long ticket = report["ticket"];
  EXPECT_EQ(ticket, 100001);  // the stand-in's first position
  EXPECT_EQ(report["strategy_id"], kKeyLevelStrategy);

  // One request reached the stand-in, which filled it.
  const Json sim = advisor_state();
  EXPECT_EQ(sim["answered"], Json::array({id}));
  ASSERT_EQ(sim["positions"].size(), 1u);
  EXPECT_EQ(sim["positions"][0]["ticket"], ticket);
  EXPECT_EQ(files_named(bridge() / "to_ea", ".json"), 0u);
  // The request and the report were archived.
  const Json request = testing::read_json_file(archived(id + ".request.json"));
  EXPECT_EQ(request["signal_id"], id);
  EXPECT_EQ(request["action"], "OPEN");
  EXPECT_EQ(request["side"], "BUY");
  EXPECT_TRUE(fs::exists(archived(id + ".report.json")));
  EXPECT_FALSE(fs::exists(bridge() / "from_ea" / (id + ".report.json")));

  EXPECT_EQ(road(id), (std::vector<std::string>{"CREATED", "VALIDATED", "SENT", "FILLED"}));
  const auto ledger = base::read_ndjson(app() / "logs/instance_ledger.ndjson");
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["signal_id"], id);
  EXPECT_EQ(ledger[0]["status"], "FILLED");
  EXPECT_EQ(ledger[0]["strategy_id"], kKeyLevelStrategy);

  const Json g = guard();
  ASSERT_EQ(g["positions_all"].size(), 1u);
  EXPECT_EQ(g["positions_all"][0]["ticket"], ticket);
  EXPECT_EQ(g["positions_all"][0]["strategy_id"], kKeyLevelStrategy);
  EXPECT_EQ(g["_position_strategy_map"], (Json{{std::to_string(ticket), kKeyLevelStrategy}}));
  EXPECT_TRUE(g["dispatch_state"]["pending_sides"].empty());
  EXPECT_GT(g["dispatch_state"]["last_open_time_by_strategy"][kKeyLevelStrategy].get<double>(), 0.0);
}

TEST_F(DispatchProcess, SilentAdvisorTimesOutAfterTheWaitAndTheSideMarksAreReleased) {
  report_wait(1);
  start_advisor({"--silent"});
  daemon.emplace(base::popen(tool_argv(true), tool_options()));
  // While the order waits for its report, both sides are marked in flight.
  Json marks;
  ASSERT_TRUE(testing::wait_until([&] {
    const auto g = base::read_json(app() / "data/runtime_open_guard.json");
    if (g && g->contains("dispatch_state")) marks = (*g)["dispatch_state"].value("pending_sides", Json::object());
    return marks.contains("BUY") && marks.contains("key_level:BUY");
  }));
  const auto ended = daemon->communicate(90.0);
  ASSERT_EQ(ended.returncode, 0) << ended.err;

  const Json report = envelope()["execution_report"];
  EXPECT_EQ(report["status"], "TIMEOUT") << report.dump();
  EXPECT_EQ(report["reason"], "EA_BRIDGE_TIMEOUT");
  // The one-second wait was kept, not the default twenty.
  EXPECT_GE(report["latency_ms"].get<double>(), 1000.0);
  EXPECT_LT(report["latency_ms"].get<double>(), 20000.0);
  // The stand-in never took the request: it was taken back.
  EXPECT_EQ(report["request_withdrawn"], true);
  EXPECT_EQ(files_named(bridge() / "to_ea", ".json"), 0u);
  const std::string id = report["signal_id"];
  EXPECT_EQ(road(id).back(), "TIMEOUT");
  EXPECT_TRUE(guard()["dispatch_state"]["pending_sides"].empty());
  EXPECT_TRUE(advisor_state().value("answered", Json::array()).empty());
}

// A report later than the wait: the stand-in took the order at once, so the
// engine leaves it in doubt; the report lands after the cycle and the next
// run's position book books it.
TEST_F(DispatchProcess, ReportLaterThanTheWaitIsBookedByTheNextRun) {
  report_wait(1);
  start_advisor({"--report-lag", "2"});
  const Json report = run_once();
  ASSERT_EQ(report["status"], "TIMEOUT") << report.dump();
  EXPECT_EQ(report["in_doubt"], true);
  const std::string id = report["signal_id"];
  EXPECT_TRUE(guard()["dispatch_state"]["pending_sides"].empty());
  const fs::path late = bridge() / "from_ea" / (id + ".report.json");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(late); }, 10.0));

  daemon.emplace(base::popen(tool_argv(false), tool_options()));
  // Booked: the report archived, the position in the trader state under
  // the signal, the signal's road past its TIMEOUT to FILLED.
  auto filled_after_timeout = [&] {
    const auto steps = road(id);
    const auto timeout = std::find(steps.begin(), steps.end(), "TIMEOUT");
    return timeout != steps.end() && std::find(timeout, steps.end(), "FILLED") != steps.end();
  };
  auto trader_state = [&] {
    return base::read_json(app() / "data/bridge/state/agent_state.json").value_or(Json::object());
  };
  EXPECT_TRUE(testing::wait_until([&] {
    return fs::exists(archived(id + ".report.json")) && !fs::exists(late) &&
           trader_state().value("position_signal_id", "") == id && filled_after_timeout();
  })) << trader_state().dump() << "\n" << base::join(road(id), ",");
  EXPECT_EQ(trader_state()["position_ticket"], 100001);
  // The daemon's own cycles send nothing more while the position is open.
  EXPECT_EQ(advisor_state()["answered"], Json::array({id}));
}

// A stand-in that would answer only after the wait has not taken the
// request by then: the engine takes it back, so no late order can follow.
TEST_F(DispatchProcess, RequestNotTakenWithinTheWaitIsWithdrawn) {
  report_wait(1);
  start_advisor({"--report-delay", "2"});
  const auto started = std::chrono::steady_clock::now();
  const Json report = run_once();
  ASSERT_EQ(report["status"], "TIMEOUT") << report.dump();
  EXPECT_EQ(report["request_withdrawn"], true);
  const std::string id = report["signal_id"];
  EXPECT_EQ(files_named(bridge() / "to_ea", ".json"), 0u);
  EXPECT_EQ(files_named(app() / "data/bridge/archive", ".request.json"), 2u);  // sent, then withdrawn
  // Once the stand-in's delay has passed it still holds nothing.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(2500));
  EXPECT_TRUE(advisor_state().value("positions", Json::array()).empty());
  EXPECT_TRUE(advisor_state().value("answered", Json::array()).empty());
}

TEST_F(DispatchProcess, RejectedOrderReleasesBothMarksAndTheSameEntryIsADuplicateForSixtySeconds) {
  start_advisor({"--reject", "10006"});
  const Json first = run_once();
  ASSERT_EQ(first["status"], "REJECTED") << first.dump();
  const std::string id = first["signal_id"];
  EXPECT_EQ(road(id).back(), "REJECTED");
  Json dispatch_state = guard()["dispatch_state"];
  EXPECT_TRUE(dispatch_state["pending_sides"].empty());
  EXPECT_TRUE(dispatch_state["dedup"].contains(kDispatchFingerprint)) << dispatch_state.dump();
  EXPECT_EQ(advisor_state()["answered"], Json::array({id}));

  // The same strategy buys at the same price within the minute.
  next_second(id);
  const Json second = run_once();
  EXPECT_EQ(second["status"], "REJECTED");
  EXPECT_EQ(second["reason"], std::string("DEDUP_REJECTED:") + kDispatchFingerprint);
  EXPECT_EQ(envelope()["signal"]["reject_reason"], std::string("DEDUP_REJECTED:") + kDispatchFingerprint);
  const Json board = testing::read_json_file(app() / "blackboard_state.json");
  const Json& notes = board["Signal_Dedup"]["_logs"];
  ASSERT_EQ(notes.size(), 1u) << board["Signal_Dedup"].dump();
  EXPECT_EQ(notes[0]["type"], "WARN");
  EXPECT_TRUE(notes[0]["text"].get<std::string>().starts_with(std::string("Dedup block: ") + kDispatchFingerprint +
                                                              " ("));
  EXPECT_EQ(advisor_state()["answered"], Json::array({id}));

  // A minute later (the fingerprint's time moved back 61 s) the entry is
  // sent again.
  Json g = guard();
  g["dispatch_state"]["dedup"][kDispatchFingerprint] = base::now_epoch() - 61.0;
  testing::write_file(app() / "data/runtime_open_guard.json", g.dump());
  next_second(second["signal_id"]);
  const Json third = run_once();
  EXPECT_EQ(third["status"], "REJECTED");
  EXPECT_NE(third["reason"], std::string("DEDUP_REJECTED:") + kDispatchFingerprint);
  EXPECT_EQ(advisor_state()["answered"].size(), 2u);
  EXPECT_EQ(testing::read_json_file(app() / "blackboard_state.json")["Signal_Dedup"]["_logs"].size(), 1u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
