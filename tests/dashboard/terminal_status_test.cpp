// The advisor's status file as the dashboard reads it: which copy, the
// size limit, the position rows in one form, the open-position count and
// the journal of position anomalies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/ndjson.hpp"
#include "core/process_list.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/terminal_status.hpp"
#include "support/test_support.hpp"
#include "status_folders.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Each test puts status files under a temporary bridge folder, found through an environment
// variable, and reads them back through the path, snapshot, row and count functions. The same
// status file may lie in two places, and modification times decide between them. The anomaly
// journal remembers what it last wrote, so that memory is cleared before and after each test;
// otherwise one test's alert could silence another's.
class TerminalStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files = app.home() / "Common/Files";
    fs::create_directories(files / "pelmora/bridge/from_ea");
    // Readers called without a path have to be led to the temporary folder, so this comes before
    // any of them runs.
    app.env().set("EA_BRIDGE_FILES_DIR", files.string());
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir());
    reset_position_status_alert_state();
  }
  void TearDown() override {
    test_status::release_status_folders();
    reset_position_status_alert_state();
  }
  // The current layout keeps the file in from_ea; the older one keeps it directly in the bridge
  // folder.
  fs::path current() const { return files / "pelmora/bridge/from_ea/terminal_status.json"; }
  fs::path older() const { return files / "pelmora/bridge/terminal_status.json"; }
  testing::AppDirFixture app;
  fs::path files;
  RuntimeFolders folders;
};

TEST_F(TerminalStatusTest, TheNewerLayoutWinsAndTheLimitIsKept) {
  write_file(current(), R"({"positions_count": 1})");
  write_file(older(), R"({"positions_count": 2})");
  // The times are set by hand because two writes in a row may land too close together to tell
  // which is newer.
  base::set_file_mtime(current(), base::from_epoch(1'700'000'000));
  base::set_file_mtime(older(), base::from_epoch(1'700'000'050));
  EXPECT_EQ(_resolve_terminal_status_file(files), older());  // the older layout is newer here
  EXPECT_EQ(_read_terminal_status_positions_count(), 2);
  base::set_file_mtime(older(), base::from_epoch(1'700'000'000));
  EXPECT_EQ(_resolve_terminal_status_file(files), current());  // a tie: the current layout

  // At the limit the file is read; one byte more and it is refused, its
  // path still given.
  fs::remove(older());
  // Builds a valid record of exactly the given size: the opening text, the filler, and two bytes
  // for the closing quote and brace. For size 100 that is 31 + 67 + 2. A size below 33 would wrap
  // the unsigned subtraction.
  auto padded = [](std::size_t size) {
    std::string text = R"({"positions_count": 3, "pad": ")";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  write_file(current(), padded(kTerminalStatusMaxBytes));
  EXPECT_EQ(_read_terminal_status_positions_count(), 3);
  write_file(current(), padded(kTerminalStatusMaxBytes + 1));
  // A refused file still gives its path, so a caller can tell it from one that is not there.
  auto [path, record] = _read_terminal_status_snapshot();
  EXPECT_EQ(path, current());
  EXPECT_FALSE(record);
  EXPECT_EQ(_read_terminal_status_positions_count(), std::nullopt);
  // Valid JSON, but a list is not a record.
  write_file(current(), "[1, 2]");
  EXPECT_FALSE(_read_terminal_status_snapshot().second);
}

TEST_F(TerminalStatusTest, RowsAndCountsFollowTheirPrecedence) {
  // Rows and count are expected separately because they may disagree: a position with an unknown
  // side gives no row but still counts through positions_count. A count of 0 means no open
  // positions, while nullopt means the record does not say. An empty positions_all is an answer in
  // itself and does not fall through to positions. A count of -1 is passed over for the next key,
  // where the text "4" is read as 4.
  struct Case {
    const char* name;
    Json record;
    std::size_t rows;
    std::optional<long long> count;
  } cases[] = {
      {"empty positions_all decides", Json::parse(R"({"positions_all": [], "positions": [{"side": "BUY"}]})"), 0, 0},
      {"direction stands in for side", Json::parse(R"({"positions": [{"direction": "buy", "ticket": 7}]})"), 1, 1},
      {"unknown side dropped, count from positions_count",
       Json::parse(R"({"positions": [{"side": "LONG"}], "positions_count": 1})"), 0, 1},
      {"only positions_count", Json::parse(R"({"positions_count": 2})"), 0, 2},
      {"negative count falls to count", Json::parse(R"({"positions_count": -1, "count": "4"})"), 0, 4},
      {"positions_all not a list: positions read", Json::parse(R"({"positions_all": 5, "positions": [{"side": "SELL"}]})"), 1, 1},
      {"empty record", Json::object(), 0, std::nullopt},
      {"not a record", Json::array(), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_extract_terminal_status_positions(c.record).size(), c.rows);
    EXPECT_EQ(_terminal_status_positions_count(c.record), c.count);
  }
  // One row using the alternative names: direction, vol, entry_price and profit become side,
  // volume, entry and pnl. Numbers given as text are parsed; text that is no number, or a missing
  // field, becomes 0. Fields the form does not know are kept.
  const auto row = _normalize_terminal_status_position(
      Json{{"ticket", "abc"}, {"direction", "sell"}, {"vol", "0.02"}, {"entry_price", 2400.5}, {"sl", "n/a"},
           {"profit", -3.5}, {"comment", "kept"}});
  // The checks below dereference the row, so the test has to stop here without one.
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["ticket"], 0);
  EXPECT_EQ((*row)["side"], "SELL");
  EXPECT_EQ((*row)["volume"], 0.02);
  EXPECT_EQ((*row)["entry"], 2400.5);
  EXPECT_EQ((*row)["sl"], 0.0);
  EXPECT_EQ((*row)["tp"], 0.0);
  EXPECT_EQ((*row)["pnl"], -3.5);
  EXPECT_EQ((*row)["comment"], "kept");
  // A side other than buy or sell, or a value that is no object, gives no row at all.
  EXPECT_FALSE(_normalize_terminal_status_position(Json{{"side", "HOLD"}}));
  EXPECT_FALSE(_normalize_terminal_status_position(Json("BUY")));
}

TEST_F(TerminalStatusTest, AnAnomalyIsJournalledOncePerWindow) {
  // Time moves only through the guard, so the window is crossed without waiting.
  testing::ClockGuard clock;
  testing::LogCapture logs;
  const Json details{{"terminal_positions_count", 1}, {"state_positions_count", 0}};
  auto lines = [&] { return base::read_ndjson(folders.logs_dir / "position_status_alerts.ndjson"); };
  _emit_position_status_alert("position_snapshot_count_mismatch", details);
  clock.clock().advance(10);
  // Same reason and details 10 s later: still inside the window, nothing written.
  _emit_position_status_alert("position_snapshot_count_mismatch", details);
  EXPECT_EQ(lines().size(), 1u);
  // A different detail is written at once and restarts the window for itself.
  _emit_position_status_alert("position_snapshot_count_mismatch", Json{{"terminal_positions_count", 2}});
  EXPECT_EQ(lines().size(), 2u);
  // 31 s after the second detail was written its window is over, so the same alert is journalled
  // again.
  clock.clock().advance(31);
  _emit_position_status_alert("position_snapshot_count_mismatch", Json{{"terminal_positions_count", 2}});
  EXPECT_EQ(lines().size(), 3u);
  // An empty reason is written under a fallback name instead of being dropped.
  _emit_position_status_alert("", Json::object());
  EXPECT_EQ(lines().back()["reason"], "unknown_position_status_anomaly");
  EXPECT_EQ(lines()[0]["details"], details);
  // The console's line is a sentence, not the record's dictionary.
  EXPECT_TRUE(logs.contains(
      "position status anomaly: the terminal shows 1 open position(s), the engine's state 0; the page shows the "
      "terminal's"));
  EXPECT_FALSE(logs.contains("{'"));
}

// The advisor stand-in holding a position, in both layouts of its status
// files: the snapshot read from its bridge folder gives that position.
TEST_F(TerminalStatusTest, ARunningAdvisorsPositionIsReadInBothLayouts) {
  testing::ClockGuard clock;
  for (const char* layout : {"root", "from_ea"}) {
    for (bool no_list : {false, true}) {
      SCOPED_TRACE(std::string(layout) + (no_list ? " without a list" : ""));
      // The layouts share this root; a status file left by the previous pass could be picked in
      // place of the new one.
      fs::remove_all(files / "pelmora");
      advisor_sim::Options o;
      o.bridge_dir = files / "pelmora/bridge";
      o.status_dir = layout;
      o.history_bars = 30;
      o.faults.no_position_list = no_list;
      advisor_sim::AdvisorSim sim(o);
      sim.step();
      // The order is put into the advisor's request folder by hand; the step after it opens the
      // position, which is asserted before the status is read.
      write_file(o.bridge_dir / "to_ea" / "hand.request.json",
                 Json{{"signal_id", "hand"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.02}}.dump());
      sim.step();
      ASSERT_EQ(sim.positions().size(), 1u);
      auto [path, record] = _read_terminal_status_snapshot();
      ASSERT_TRUE(record);
      // Holds without the list too, where there are no rows to count and the number must come from
      // the record itself.
      EXPECT_EQ(_terminal_status_positions_count(*record), 1);
      const auto rows = _extract_terminal_status_positions(*record);
      if (no_list) {
        EXPECT_TRUE(rows.empty());
      } else {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["side"], "BUY");
        EXPECT_EQ(rows[0]["volume"], 0.02);
        EXPECT_GT(rows[0]["ticket"].get<long long>(), 0);
        EXPECT_GT(rows[0]["entry"].get<double>(), 0.0);
      }
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
