// A report the order path took but could not archive stays in from_ea; the
// position book's sweep finds the order path's completed intent record for
// it and archives the file instead of booking the fill a second time.
#include <gtest/gtest.h>

#include <cerrno>

#include "advisor_sim.hpp"
#include "base/file_io.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/ea_order_path.hpp"
#include "bridge/intent.hpp"
#include "bridge/intent_journal.hpp"
#include "core/order_records.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/positions_fixture.hpp"
#include "positions/report_consumer.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_file;
using pelmora::testing::write_file;
using testing_world::PositionsTest;

class TakenReport : public PositionsTest {
 protected:
  void SetUp() override {
    PositionsTest::SetUp();
    opt.bridge_dir = bridge_dir;
    reset_closed_ticket_cache_for_tests();
    without_quote_service();
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);  // a flat terminal
    sim->step();
  }
  void TearDown() override {
    bridge::set_cross_device_test_seam(std::nullopt);
    base::set_atomic_rename_hook(nullptr);
    PositionsTest::TearDown();
  }
  fs::path from_ea() const { return bridge_dir / "from_ea"; }

  static Json open_fill(const std::string& sid, long long ticket) {
    return Json{{"status", "FILLED"},   {"action", "OPEN"},    {"signal_id", sid},  {"decision_id", "dec-" + sid},
                {"ticket", ticket},     {"fill_price", 2000.5}, {"side", "BUY"},    {"sl_price", 1995.0},
                {"tp_price", 2010.0},   {"volume", 0.02}};
  }
  // The order path's record of an intent: started, and completed with the
  // report it returned (as it keeps a report it took) when one is given.
  void record_intent(const std::string& sid, const std::optional<Json>& returned) {
    bridge::IntentJournal journal(bridge::intent_journal_path(app.app_dir()));
    const std::string intent = "intent_" + sid;
    ASSERT_EQ(journal.start(intent, sid, base::now_epoch()), bridge::IntentJournal::Start::recorded);
    if (!returned) return;
    ExecutionReport taken = ExecutionReport::from_json(*returned);
    taken.intent_id = intent;
    ASSERT_TRUE(journal.complete(intent, taken.to_json()));
  }
  static std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
  }

  advisor_sim::Options opt;
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
};

TEST_F(TakenReport, AFillTheOrderPathTookIsArchivedAndNeverBookedAgain) {
  const Json fill = open_fill("sig-t1", 4101);
  record_intent("sig-t1", fill);
  // The state as a sweep with nothing waiting leaves it.
  Json state = load_state();
  process_ea_reports(state);
  const Json before = state;

  const std::string bytes = fill.dump();
  write_file(from_ea() / "sig-t1.report.json", bytes);
  process_ea_reports(state);
  EXPECT_EQ(state, before);
  EXPECT_FALSE(fs::exists(from_ea() / "sig-t1.report.json"));
  // Moved under its own name, byte for byte: the order path finds it there
  // after a restart.
  EXPECT_EQ(read_file(archive_dir() / "sig-t1.report.json"), bytes);
  EXPECT_EQ(count_of(daemon_log(), "Report sig-t1.report.json was taken by the order path already"), 1u);
  EXPECT_EQ(daily_log().find("EA report: FILLED OPEN sig-t1"), std::string::npos);
}

TEST_F(TakenReport, AnyOtherReportIsBookedAsBefore) {
  struct Case {
    const char* name;
    std::string sid;
    long long ticket;
    std::optional<Json> intent;  // absent: no intent record at all
    bool record = true;
  } cases[] = {
      {"no intent record", "sig-b1", 4201, std::nullopt, false},
      {"intent still pending", "sig-b2", 4202, std::nullopt},
      {"order left in doubt", "sig-b3", 4203,
       Json{{"signal_id", "sig-b3"}, {"status", "TIMEOUT"}, {"reason", "EA_BRIDGE_TIMEOUT"}, {"in_doubt", true}}},
      {"the path took another fill", "sig-b4", 4204, open_fill("sig-b4", 9999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.record) record_intent(c.sid, c.intent);
    write_file(from_ea() / (c.sid + ".report.json"), open_fill(c.sid, c.ticket).dump());
    Json state = Json{{"position_open", false}, {"position_ticket", 0}};
    process_ea_reports(state);
    EXPECT_EQ(state["position_open"], true);
    EXPECT_EQ(state["position_ticket"], c.ticket);
    EXPECT_EQ(state["position_signal_id"], c.sid);
    EXPECT_FALSE(fs::exists(from_ea() / (c.sid + ".report.json")));
    EXPECT_NE(daily_log().find("EA report: FILLED OPEN " + c.sid), std::string::npos);
    EXPECT_EQ(daemon_log().find("Report " + c.sid + ".report.json was taken"), std::string::npos);
  }
}

// The archive still cannot take it: the report stays whole in from_ea and is
// passed over again at the next sweep, never booked.
TEST_F(TakenReport, ATakenReportTheArchiveRefusesStaysAndIsNotBooked) {
  const Json fill = open_fill("sig-t2", 4102);
  record_intent("sig-t2", fill);
  Json state = load_state();
  process_ea_reports(state);
  const Json before = state;

  const std::string bytes = fill.dump();
  write_file(from_ea() / "sig-t2.report.json", bytes);
  bridge::set_cross_device_test_seam(bridge::CrossDeviceSeam{0, ENOSPC});
  for (int sweep = 0; sweep < 2; ++sweep) {
    SCOPED_TRACE(sweep);
    process_ea_reports(state);
    EXPECT_EQ(state, before);
    EXPECT_EQ(read_file(from_ea() / "sig-t2.report.json"), bytes);
  }
  EXPECT_FALSE(fs::exists(archive_dir() / "sig-t2.report.json"));
  EXPECT_EQ(daily_log().find("EA report: FILLED OPEN sig-t2"), std::string::npos);

  // Once the archive takes it, it goes there, still unbooked.
  bridge::set_cross_device_test_seam(std::nullopt);
  process_ea_reports(state);
  EXPECT_EQ(state, before);
  EXPECT_FALSE(fs::exists(from_ea() / "sig-t2.report.json"));
  EXPECT_EQ(read_file(archive_dir() / "sig-t2.report.json"), bytes);
}


// A manual clock on which the advisor answers whenever the order path pauses.
class AnsweringClock : public base::ManualClock {
 public:
  using base::ManualClock::ManualClock;
  std::function<void()> on_sleep;
  void sleep(double seconds) override {
    base::ManualClock::sleep(seconds);
    if (on_sleep) on_sleep();
  }
};

// The application folder fills while the order path waits: the advisor's
// report lands, the archive cannot take it (it stays in from_ea) and the
// intent record cannot be completed (it stays pending). The path answers
// FILLED and its caller books that; once space is back the sweep completes
// the record, archives the report and books nothing a second time.
TEST_F(TakenReport, AReportTakenWhileTheDiskWasFullIsSettledByItsPendingRecord) {
  struct Case {
    const char* action;
    std::string sid;
    long long ticket;
    Json state;  // the trader state as the caller booked the answer
  } cases[] = {
      {"OPEN", "sig-f1", 4301,
       Json{{"position_open", true}, {"position_ticket", 4301}, {"position_side", "BUY"}, {"position_signal_id", "sig-f1"}}},
      {"CLOSE", "sig-f2", 4302,
       Json{{"position_open", true}, {"position_ticket", 4302}, {"position_side", "BUY"}, {"position_entry", 2000.5},
            {"position_vol", 0.02}, {"position_signal_id", "sig-f2"}}},
  };
  auto clock = std::make_shared<AnsweringClock>(base::now());
  auto previous = base::set_clock(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    bridge::intent_store().clear();
    const fs::path intents = bridge::intent_journal_path(app.app_dir());
    Json report = open_fill(c.sid, c.ticket);
    report["action"] = c.action;
    if (std::string(c.action) == "CLOSE") report["profit"] = -3.25;
    const std::string bytes = report.dump();
    clock->on_sleep = [&] {
      if (fs::exists(from_ea() / (c.sid + ".report.json"))) return;
      write_file(from_ea() / (c.sid + ".report.json"), bytes);
      // The disk is full from here on: no copy into the archive, no record
      // replaced in the intent folder.
      bridge::set_cross_device_test_seam(bridge::CrossDeviceSeam{0, ENOSPC});
      base::set_atomic_rename_hook([intents](const fs::path& from, const fs::path& to) {
        if (to.parent_path() == intents) return ENOSPC;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      });
    };
    bridge::EaBridgeOrderPath path;
    Json signal{{"signal_id", c.sid}, {"action", c.action}, {"side", "BUY"}, {"entry_price", 2000.5},
                {"sl_price", 1995.0},  {"tp_price", 2010.0}, {"volume", 0.02}};
    if (std::string(c.action) == "CLOSE") signal["ticket"] = c.ticket;
    const bridge::OrderOutcome out = path.send(signal, "XAUUSD");
    clock->on_sleep = nullptr;
    ASSERT_EQ(out.report.status_value(), ReportStatus::filled);
    ASSERT_TRUE(fs::exists(from_ea() / (c.sid + ".report.json")));
    const std::string intent = out.report.intent_id.value_or("");
    ASSERT_FALSE(intent.empty());
    bridge::IntentJournal journal(intents);
    ASSERT_TRUE(journal.find(intent));
    ASSERT_FALSE(journal.find(intent)->completed);

    // Space is back.
    bridge::set_cross_device_test_seam(std::nullopt);
    base::set_atomic_rename_hook(nullptr);
    Json state = c.state;
    state["bridge_timeout_pending"] = Json::object();  // as any sweep leaves it
    const Json before = state;
    process_ea_reports(state);
    EXPECT_EQ(state, before);
    EXPECT_FALSE(fs::exists(from_ea() / (c.sid + ".report.json")));
    EXPECT_TRUE(fs::exists(archive_dir() / (c.sid + ".report.json")));
    ASSERT_TRUE(journal.find(intent));
    EXPECT_TRUE(journal.find(intent)->completed);
    EXPECT_EQ(daily_log().find(std::string("EA report: FILLED ") + c.action + " " + c.sid), std::string::npos);
    // A later sweep finds nothing of it.
    process_ea_reports(state);
    EXPECT_EQ(state, before);
  }
  base::set_clock(previous);
}


// A close report the archive cannot keep (the application folder is full)
// is not taken out of from_ea: nothing is booked while the disk is full, and
// the first sweep with space books it once, with its own result.
TEST_F(TakenReport, ACloseReportStaysInFromEaUntilTheArchiveKeepsIt) {
  const fs::path archive = archive_dir();
  Json state{{"position_open", true}, {"position_ticket", 4401}, {"position_side", "BUY"}, {"position_entry", 2000.0},
             {"position_vol", 0.02}, {"position_signal_id", "sig-c1"}, {"position_decision_id", "sig-c1"},
             {"bridge_timeout_pending", Json::object()}};
  const Json before = state;
  Json report = open_fill("sig-c1", 4401);
  report["action"] = "CLOSE";
  report["profit"] = 6.08;
  write_file(from_ea() / "sig-c1.report.json", report.dump());
  base::set_atomic_rename_hook([archive](const fs::path& from, const fs::path& to) {
    if (to.parent_path() == archive) return ENOSPC;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  for (int sweep = 0; sweep < 2; ++sweep) {
    SCOPED_TRACE(sweep);
    process_ea_reports(state);
    EXPECT_EQ(state, before);
    EXPECT_TRUE(fs::exists(from_ea() / "sig-c1.report.json"));
  }
  base::set_atomic_rename_hook(nullptr);
  process_ea_reports(state);
  EXPECT_EQ(state["position_open"], false);
  EXPECT_FALSE(fs::exists(from_ea() / "sig-c1.report.json"));
  EXPECT_TRUE(fs::exists(archive / "sig-c1.report.json"));
  EXPECT_EQ(count_of(daily_log(), "EA report: FILLED CLOSE sig-c1"), 1u);
}


// The close of the position the state booked last, its report left in
// from_ea while the archive could not take it (another road booked the
// close meanwhile): a flat state runs no pass, so the flat poll's clean-up
// archives it and takes it out, booking nothing. Any other report stays for
// the next pass's sweep.
TEST_F(TakenReport, TheReportOfTheCloseBookedLastLeavesFromEaOnAFlatPoll) {
  const fs::path archive = archive_dir();
  Json close = open_fill("sig-c2", 4402);
  close["action"] = "CLOSE";
  close["profit"] = -3.5;
  const Json other_close = [&] {
    Json r = open_fill("sig-c3", 4403);
    r["action"] = "CLOSE";
    return r;
  }();
  // The position's part closed before: the position is gone, so its report goes too.
  Json part = open_fill("sig-p2", 4402);
  part["action"] = "CLOSE_PARTIAL";
  part["volume"] = 0.01;
  write_file(from_ea() / "sig-c2.report.json", close.dump());
  write_file(from_ea() / "sig-p2.report.json", part.dump());
  write_file(from_ea() / "sig-c3.report.json", other_close.dump());
  write_file(from_ea() / "sig-o4.report.json", open_fill("sig-o4", 4402).dump());
  const std::string log_before = daily_log();

  // Nothing booked last, or the archive still full: everything stays.
  EXPECT_EQ(remove_archived_reports(0), 0);
  base::set_atomic_rename_hook([archive](const fs::path& from, const fs::path& to) {
    if (to.parent_path() == archive) return ENOSPC;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  EXPECT_EQ(remove_archived_reports(4402), 0);
  base::set_atomic_rename_hook(nullptr);
  for (const char* name : {"sig-c2", "sig-p2", "sig-c3", "sig-o4"})
    EXPECT_TRUE(fs::exists(from_ea() / (std::string(name) + ".report.json"))) << name;

  // Space again: the booked close's reports are archived whole and go.
  EXPECT_EQ(remove_archived_reports(4402), 2);
  EXPECT_FALSE(fs::exists(from_ea() / "sig-c2.report.json"));
  EXPECT_FALSE(fs::exists(from_ea() / "sig-p2.report.json"));
  EXPECT_EQ(bridge::read_advisor_report(archive / "sig-c2.report.json", 1), close);
  EXPECT_EQ(bridge::read_advisor_report(archive / "sig-p2.report.json", 1), part);
  EXPECT_TRUE(fs::exists(from_ea() / "sig-c3.report.json"));
  EXPECT_TRUE(fs::exists(from_ea() / "sig-o4.report.json"));
  EXPECT_EQ(count_of(daily_log().substr(log_before.size()), "EA report:"), 0u);
  EXPECT_EQ(count_of(daemon_log(), "Report sig-c2.report.json closes ticket 4402, booked already"), 1u);
  EXPECT_EQ(count_of(daemon_log(), "Report sig-p2.report.json closes ticket 4402, booked already"), 1u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
