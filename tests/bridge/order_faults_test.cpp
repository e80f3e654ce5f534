// The advisor order path under faults, in-process on the manual clock: an
// intent survives a restart, leftover and older reports are never taken as
// answers, the archive never loses a report, and what a killed process left
// behind is cleaned up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "bridge/bar_feed.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/execution_report.hpp"
#include "bridge/intent.hpp"
#include "bridge/intent_journal.hpp"
#include "support/test_support.hpp"
#include "advisor_bridge_fixture.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class OrderFaults : public pelmora::testing::SteppingAdvisorFixture {
 protected:
  Json dispatch(Json& signal) { return dispatch_execution(signal, "ea_bridge", "XAUUSD", std::nullopt); }
  // A new process: its in-memory store is empty, the files stay.
  void restart() { intent_store().clear(); }

  fs::path archive_dir() const { return app.app_dir() / "data/bridge/archive"; }
  fs::path archive(const std::string& name) const { return archive_dir() / name; }
  IntentJournal journal() const { return IntentJournal(intent_journal_path(app.app_dir())); }
};

TEST_F(OrderFaults, TheIntentIsOnDiskBeforeItsRequest) {
  Json signal = open_signal();
  const std::string intent = generate_intent_id(signal);
  std::optional<JournalIntent> seen;
  clock_->on_sleep = [&] {
    if (!seen) seen = journal().find(intent);
    fs::remove(to_ea("sig_1.request.json"));
    write_file(from_ea("sig_1.report.json"), R"({"signal_id": "sig_1", "status": "FILLED", "ticket": 9})");
  };
  EXPECT_EQ(dispatch(signal)["status"], "FILLED");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->completed);
  EXPECT_EQ(seen->signal_id, "sig_1");
  EXPECT_EQ(seen->owner_pid, static_cast<long long>(::getpid()));
  auto done = journal().find(intent);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->completed);
  EXPECT_EQ(done->report["status"], "FILLED");
  EXPECT_EQ(done->report["intent_id"], intent);
}

TEST_F(OrderFaults, ARestartedDispatchNeverWritesASecondRequest) {
  Json signal = open_signal();
  const std::string intent = generate_intent_id(signal);
  struct Case {
    std::string name;
    std::function<void()> left_behind;  // what the killed process had done
    bool advisor_answers;
    std::string status;
  } cases[] = {
      // Killed while waiting: the request is still there; the new process
      // waits for its report.
      {"request waiting",
       [&] { write_file(to_ea("sig_1.request.json"), base::dump_line(Json{{"signal_id", "sig_1"}, {"action", "OPEN"},
                                                                          {"side", "BUY"}, {"volume", 0.1}})); },
       true, "FILLED"},
      // Killed after moving the report into the archive.
      {"report archived",
       [&] { write_file(archive("sig_1.report.json"), R"({"signal_id": "sig_1", "status": "FILLED", "ticket": 5})"); },
       false, "FILLED"},
      // Killed after the advisor answered, before the report was taken.
      {"report waiting",
       [&] { write_file(from_ea("sig_1.report.json"), R"({"signal_id": "sig_1", "status": "REJECTED"})"); }, false,
       "REJECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& dir : {bridge_ / "to_ea", bridge_ / "from_ea", archive_dir()}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    fs::remove_all(intent_journal_path(app.app_dir()));
    restart();
    clock_->on_sleep = nullptr;
    sim_.reset();
    ASSERT_EQ(journal().start(intent, "sig_1", report_time_floor()), IntentJournal::Start::recorded);
    c.left_behind();
    if (c.advisor_answers) start_advisor();
    Json r = dispatch(signal);
    EXPECT_EQ(r["status"], c.status) << r;
    EXPECT_EQ(r["intent_id"], intent);
    // No request of the new process: no archive copy was written.
    EXPECT_FALSE(fs::exists(archive("sig_1.request.json")));
    if (sim_) EXPECT_EQ(sim_->answered(), std::vector<std::string>{"sig_1"});
    EXPECT_TRUE(journal().find(intent)->completed);
  }
}

TEST_F(OrderFaults, ARequestNeverPublishedIsSentAfreshAfterARestart) {
  Json signal = open_signal();
  const std::string intent = generate_intent_id(signal);
  // Killed between recording the intent and publishing its request.
  const std::string staged = ".sig_1.request.json.4242.staged.tmp";
  write_file(to_ea(staged), R"({"signal_id": "sig_1"})");
  ASSERT_EQ(journal().start(intent, "sig_1", report_time_floor(), staged), IntentJournal::Start::recorded);
  auto& sim = start_advisor();
  Json r = dispatch(signal);
  EXPECT_EQ(r["status"], "FILLED");
  EXPECT_FALSE(fs::exists(to_ea(staged)));
  EXPECT_TRUE(fs::exists(archive("sig_1.request.json")));
  EXPECT_EQ(sim.answered(), std::vector<std::string>{"sig_1"});
}

TEST_F(OrderFaults, TheIntentRecordIsPutInPlaceOnlyOnceTheRequestIsWritten) {
  const std::string intent = generate_intent_id(open_signal());
  const fs::path folder = intent_journal_path(app.app_dir());
  auto files_in_folder = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  // While the caller's request write runs, no record of the intent exists yet.
  bool looked = false;
  auto recorded = journal().start(intent, "sig_1", report_time_floor(), ".staged", [&] {
    looked = true;
    EXPECT_FALSE(journal().find(intent));
    return true;
  });
  EXPECT_TRUE(looked);
  EXPECT_EQ(recorded, IntentJournal::Start::recorded);
  ASSERT_TRUE(journal().find(intent));
  EXPECT_EQ(files_in_folder(), 1u);

  // A request write that failed leaves no record and no temporary file.
  const std::string other = intent + "_other";
  EXPECT_EQ(journal().start(other, "sig_2", report_time_floor(), ".staged2", [] { return false; }),
            IntentJournal::Start::abandoned);
  EXPECT_FALSE(journal().find(other));
  EXPECT_EQ(files_in_folder(), 1u);
}

TEST_F(OrderFaults, ACompletedIntentIsAnsweredFromTheJournalAfterARestart) {
  auto& sim = start_advisor();
  Json signal = open_signal();
  Json first = dispatch(signal);
  ASSERT_EQ(first["status"], "FILLED");
  restart();
  Json again = dispatch(signal);
  EXPECT_EQ(again["status"], "FILLED");
  EXPECT_EQ(again["ticket"], first["ticket"]);
  EXPECT_TRUE(again.contains("_completed_at"));
  EXPECT_EQ(sim.answered().size(), 1u);
  EXPECT_TRUE(folder_names(bridge_ / "to_ea").empty());

  // Five minutes later the intent is forgotten, as within one process.
  clock_->advance(301);
  restart();
  EXPECT_EQ(dispatch(signal)["status"], "FILLED");
  EXPECT_EQ(sim.answered().size(), 2u);
}

// An intent record ages on the clock that does not step: a wall-clock step,
// either way, neither ends it early nor keeps it past its time.
TEST_F(OrderFaults, IntentRecordsAgeOnTheMonotonicClock) {
  const std::string intent = "step-intent";
  ASSERT_EQ(journal().start(intent, "sig_step", report_time_floor()), IntentJournal::Start::recorded);
  const base::SysTime at = base::now();
  struct Step {
    double wall_s;      // the wall clock jumps by this
    double elapsed_s;   // real (monotonic) time gone by since the start
    bool live;
  } steps[] = {{+400.0, 10.0, true}, {-400.0, 10.0, true}, {-3600.0, 290.0, true}, {+0.0, 301.0, false}};
  double elapsed = 0.0;
  for (const auto& st : steps) {
    SCOPED_TRACE(std::to_string(st.wall_s) + " " + std::to_string(st.elapsed_s));
    clock_->advance(st.elapsed_s - elapsed);  // moves both clocks
    elapsed = st.elapsed_s;
    clock_->set(at + std::chrono::microseconds(static_cast<long long>((elapsed + st.wall_s) * 1e6)));
    EXPECT_EQ(journal().find(intent).has_value(), st.live);
  }
}

// The same intent sent by another live process (our parent, as the journal
// says): its outcome is ours, and nothing is sent twice.
TEST_F(OrderFaults, AnIntentPendingInALiveProcessTakesThatProcesssAnswer) {
  Json signal = open_signal();
  const std::string intent = generate_intent_id(signal);
  const Json pending = {{"intent_id", intent},          {"signal_id", "sig_1"},
                        {"state", "pending"},           {"started_at", base::now_epoch()},
                        {"owner_pid", static_cast<long long>(::getppid())}, {"reports_from", 0.0}};
  struct Case {
    const char* name;
    std::function<void()> at_first_look;  // what the other process does meanwhile
    const char* status;
    const char* marker;  // the answer's flag, or ""
  } cases[] = {
      {"it fills",
       [&] { journal().complete(intent, Json{{"signal_id", "sig_1"}, {"status", "FILLED"}, {"ticket", 42}}); },
       "FILLED", ""},
      {"it takes its request back", [&] { journal().forget(intent); }, "TIMEOUT", "request_withdrawn"},
      {"it never ends", [] {}, "TIMEOUT", "in_doubt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    write_file(journal().file_of(intent), base::dump_pretty(pending, 2));
    EXPECT_EQ(journal().start(intent, "sig_1", 0.0), IntentJournal::Start::taken);
    int looks = 0;
    clock_->on_sleep = [&] {
      if (++looks == 1) c.at_first_look();
    };
    Json r = dispatch(signal);
    clock_->on_sleep = nullptr;
    EXPECT_EQ(r["status"], c.status);
    if (std::string(c.status) == "FILLED") EXPECT_EQ(r["ticket"], 42);
    if (*c.marker) EXPECT_EQ(r[c.marker], true);
    EXPECT_TRUE(folder_names(bridge_ / "to_ea").empty());  // nothing sent by us
    EXPECT_EQ(intent_store().pending_count(), 0u);
  }
}

// Another intent of another live process holds the signal id: its request
// and report have that name, so this order is not sent and its report is
// left where it is.
TEST_F(OrderFaults, ASignalIdInUseByAnotherLiveProcessIsNotSent) {
  Json signal = open_signal();
  const Json other = {{"intent_id", "other-intent"},  {"signal_id", "sig_1"},
                      {"state", "pending"},          {"started_at", base::now_epoch()},
                      {"owner_pid", static_cast<long long>(::getppid())}, {"reports_from", 0.0}};
  write_file(journal().file_of("other-intent"), base::dump_pretty(other, 2));
  write_file(from_ea("sig_1.report.json"), R"({"signal_id": "sig_1", "status": "FILLED", "ticket": 7})");
  Json r = dispatch(signal);
  EXPECT_EQ(r["status"], "REJECTED");
  EXPECT_EQ(r["reason"], "SIGNAL_ID_IN_USE");
  EXPECT_TRUE(folder_names(bridge_ / "to_ea").empty());
  EXPECT_TRUE(fs::exists(from_ea("sig_1.report.json")));  // the other process's answer stays
}

TEST_F(OrderFaults, ALeftoverReportIsMovedAsideNeverTakenAsTheAnswer) {
  // A copy of an earlier answer for the same signal id waits in from_ea.
  write_file(from_ea("sig_1.report.json"), R"({"signal_id": "sig_1", "status": "FILLED", "ticket": 111})");
  auto& sim = start_advisor();
  Json signal = open_signal();
  Json r = dispatch(signal);
  EXPECT_EQ(r["status"], "FILLED");
  EXPECT_NE(r["ticket"], 111);
  EXPECT_EQ(r["ticket"], sim.positions().at(0).ticket);
  auto names = folder_names(archive_dir());
  ASSERT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.rfind("sig_1.leftover.", 0) == 0; }),
            1);
  for (const auto& n : names)
    if (n.rfind("sig_1.leftover.", 0) == 0) EXPECT_EQ(read_json_file(archive(n))["ticket"], 111);
}

// The wall clock stepped back between the request and its report: the
// report's file time lies before the request, and it is still the answer.
TEST_F(OrderFaults, AReportWhoseTimeLiesBeforeTheRequestIsStillTheAnswer) {
  for (double step_back : {0.3, 1.0, 2.0, 3600.0}) {
    SCOPED_TRACE(step_back);
    restart();
    Json signal = open_signal();
    signal["signal_id"] = "sig_step_" + std::to_string(static_cast<int>(step_back * 10));
    const std::string sid = signal["signal_id"];
    clock_->on_sleep = [&] {
      if (fs::exists(from_ea(sid + ".report.json"))) return;
      write_file(from_ea(sid + ".report.json"), Json{{"signal_id", sid}, {"status", "FILLED"}, {"ticket", 2}}.dump());
      base::set_file_mtime(from_ea(sid + ".report.json"), base::from_epoch(base::now_epoch() - step_back));
    };
    Json r = dispatch(signal);
    clock_->on_sleep = nullptr;
    EXPECT_EQ(r["status"], "FILLED");
    EXPECT_EQ(r["ticket"], 2);
    EXPECT_EQ(read_json_file(archive(sid + ".report.json"))["ticket"], 2);
  }
}

TEST_F(OrderFaults, TheArchiveNeverReplacesAnEarlierReport) {
  write_file(archive("sig_1.report.json"), R"({"signal_id": "sig_1", "status": "FILLED", "ticket": 1})");
  Json signal = open_signal();
  clock_->on_sleep = [&] {
    write_file(from_ea("sig_1.report.json"), R"({"signal_id": "sig_1", "status": "REJECTED"})");
  };
  EXPECT_EQ(dispatch(signal)["status"], "REJECTED");
  EXPECT_EQ(read_json_file(archive("sig_1.report.json"))["ticket"], 1);
  int reports = 0;
  for (const auto& n : folder_names(archive_dir()))
    if (n.ends_with(".report.json")) ++reports;
  EXPECT_EQ(reports, 2);
  // The sweep's copy keeps the earlier file too.
  EXPECT_TRUE(archive_copy_report(archive_dir(), "sig_1.report.json", Json{{"status", "SL_MODIFIED"}}));
  EXPECT_EQ(read_json_file(archive("sig_1.report.json"))["ticket"], 1);
}

TEST_F(OrderFaults, TemporaryFilesOfAKilledProcessGoAtTheFirstOrder) {
  const fs::path data = app.app_dir() / "data";
  struct Case {
    fs::path file;
    double age_s;
    bool removed;
  } cases[] = {
      {data / ".execution_state.json.4242.99.tmp", 120, true},
      {data / "bridge/archive/sig_0.request.json.ab12cd34.4242.99.tmp", 90, true},
      {to_ea("sig_0.request.json.0011aabb.4242.99.tmp"), 61, true},
      {to_ea("sig_0.request.json.tmp"), 3600, true},
      {data / "order_intents.json.0011aabb.4242.1.tmp", 30, false},  // may be another process's write
      {data / "notes.tmp", 3600, false},                             // not ours
      {data / "bridge/archive/sig_0.report.json", 3600, false},
  };
  for (const auto& c : cases) {
    write_file(c.file, "{}");
    base::set_file_mtime(c.file, base::now() - std::chrono::seconds(static_cast<long long>(c.age_s)));
  }
  start_advisor();
  Json signal = open_signal();
  EXPECT_EQ(dispatch(signal)["status"], "FILLED");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), !c.removed) << c.file;
}

TEST_F(OrderFaults, EveryOutcomeIsADayFileLine) {
  advisor_sim::Faults faults;
  start_advisor(faults);
  Json filled = open_signal("sig_f");
  dispatch(filled);
  Json bad = open_signal("sig_v");
  bad["volume_lots"] = 0;
  dispatch(bad);
  sim_.reset();
  clock_->on_sleep = nullptr;
  Json silent = open_signal("sig_t");
  dispatch(silent);
  Json day = load_day_stats(app.app_dir());
  EXPECT_EQ(day["total"], 3);
  EXPECT_EQ(day["FILLED"], 1);
  EXPECT_EQ(day["REJECTED"], 1);
  EXPECT_EQ(day["TIMEOUT"], 1);
  EXPECT_EQ(day["latencies_ms"].size(), 1u);
}

TEST(OutsideNumbers, OutOfRangeCountsAsInvalid) {
  // Report identifiers: out of range is no ticket.
  EXPECT_EQ(report_ticket(Json{{"ticket", 1e30}, {"deal_id", -1e300}, {"order_id", 7}}), 7);
  EXPECT_EQ(report_ticket(Json{{"ticket", 9.3e18}}), 0);
  EXPECT_EQ(ExecutionReport::from_json(Json{{"ticket", 1e30}, {"deal_id", 12}}).effective_ticket(), 12);
  // Request tickets: out of range is INVALID_TICKET.
  Json sig = {{"action", "CLOSE"}, {"ticket", 1e30}};
  try {
    build_ea_bridge_request_payload("s", "i", "XAUUSD", sig);
    ADD_FAILURE() << "accepted";
  } catch (const EaRequestError& e) {
    EXPECT_EQ(e.code(), "INVALID_TICKET");
  }
  // Intent ids: an entry price whose product leaves the range counts as 0.
  Json a = {{"signal_id", "s"}, {"action", "OPEN"}, {"entry_price", 9e18}};
  EXPECT_EQ(generate_intent_id(a), "s_unknown_OPEN_NONE_0_0_stable");
  // Bar times beyond any terminal's are no times.
  Json bars = Json::array({Json{{"time", 1e300}, {"open", 1}, {"high", 1}, {"low", 1}, {"close", 1}},
                           Json{{"time", 1'800'000'000}, {"open", 2}, {"high", 2}, {"low", 2}, {"close", 2}}});
  Json rows = normalize_snapshot_bars(bars);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["close"], 2);
}

}  // namespace PELMORA_UNITY_ID
