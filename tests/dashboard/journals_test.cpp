// The dashboard's journals, the repair of a damaged JSON file, the sweep of
// old repair backups and the shared pieces of every projection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/ndjson.hpp"
#include "core/process_list.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "support/test_support.hpp"
#include "status_folders.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Points the status folders at a temporary app directory and reads the journals back from disk at
// every call, so a test sees what was really written. Fetch the list again after each action; an
// earlier copy does not grow.
class JournalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir().parent_path() / "install");
  }
  void TearDown() override {
    // The rename hook is process-wide, so it is cleared here too, in case a test ends before its
    // own reset.
    base::set_atomic_rename_hook(nullptr);
    test_status::release_status_folders();
  }
  std::vector<Json> messages() const { return base::read_ndjson(folders.logs_dir / "system_messages.ndjson"); }
  std::vector<Json> repairs() const { return base::read_ndjson(folders.logs_dir / "file_repair_events.ndjson"); }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    // Directory order is unspecified: index into the result only when it holds a single backup.
    for (const auto& e : fs::directory_iterator(folders.config_dir))
      if (e.path().filename().string().find(".corrupt.") != std::string::npos) out.push_back(e.path());
    return out;
  }
  testing::AppDirFixture app;
  RuntimeFolders folders;
};

TEST_F(JournalsTest, TimestampsUtcFormAndAges) {
  testing::ClockGuard clock;  // 1 800 000 000
  // Zero, negatives, blanks and null count as no time, while digits in a string are read as epoch
  // seconds. A time of day without a date is refused.
  struct Case {
    Json value;
    std::optional<double> want;
  } cases[] = {
      {0, std::nullopt},
      {-5, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {nullptr, std::nullopt},
      {"1700000000", 1700000000.0},
      {1700000000.5, 1700000000.5},
      {"2023-11-14T22:13:20Z", 1700000000.0},
      {"2023-11-14T22:13:20+00:00", 1700000000.0},
      {"22:13:20", std::nullopt},
      {"not a time", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(_parse_timestamp_value(c.value), c.want);
  }
  // The fraction is cut, not rounded: .987 stays at second 20.
  EXPECT_EQ(_utc_iso_from_ts(1700000000.987), "2023-11-14T22:13:20Z");
  EXPECT_EQ(_utc_iso_from_ts(0.0), "");
  EXPECT_EQ(_utc_iso_from_ts(std::nullopt), "");
  EXPECT_EQ(_age_seconds_from_ts(1'800'000'100.0), 0.0);  // in the future
  // 1800000000 - 1799999987.66 is 12.34, given to one decimal as 12.3. A future time above is held
  // at 0 instead of going negative.
  EXPECT_EQ(_age_seconds_from_ts(1'799'999'987.66), 12.3);
  // Zero means "no time" here as well, not an age counted from 1970.
  EXPECT_EQ(_age_seconds_from_ts(0.0), std::nullopt);
}

TEST_F(JournalsTest, SystemMessagesTakeTheirDefaults) {
  record_system_message(SystemMessage{.kind = "", .title = "", .desc = "d", .color = "", .source = "",
                                       .metadata = Json::array()});
  record_system_message(SystemMessage{.kind = "cleanup", .title = "标题", .desc = "", .color = "info",
                                       .source = "auto_cleanup", .metadata = Json{{"k", 1}}});
  const auto lines = messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "system");
  EXPECT_EQ(lines[0]["title"], "系统消息");
  EXPECT_EQ(lines[0]["color"], "primary");
  EXPECT_EQ(lines[0]["source"], "system");
  // Metadata that is not an object, here an array, is replaced by an empty object.
  EXPECT_EQ(lines[0]["metadata"], Json::object());
  EXPECT_EQ(lines[1]["title"], "标题");
  // Key order and the one-line form with non-ASCII kept.
  const std::string text = read_file(folders.logs_dir / "system_messages.ndjson");
  // Searched in the raw text because parsed values would not show spacing or escaped characters.
  // The closing "}}\n" also pins metadata as the last key of the line.
  EXPECT_NE(text.find("\"kind\": \"cleanup\", \"title\": \"标题\", \"desc\": \"\", \"color\": \"info\", "
                      "\"source\": \"auto_cleanup\", \"metadata\": {\"k\": 1}}\n"),
            std::string::npos);
}

TEST_F(JournalsTest, RepairWritesTheDefaultAndSaysWhereTheDamagedCopyWent) {
  const fs::path target = folders.config_dir / "strategy_market_state.json";
  // A file that does not exist: the default, no backup, no backup clause.
  _recover_corrupt_json_file(target, Json{{"strategies", Json::object()}}, "strategy_market_state_invalid_json:x");
  EXPECT_EQ(read_file(target), "{\n  \"strategies\": {}\n}\n");
  ASSERT_EQ(repairs().size(), 1u);
  EXPECT_EQ(repairs()[0]["backup_path"], "");
  EXPECT_EQ(repairs()[0]["event_type"], "FILE_AUTO_REPAIRED");
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0]["desc"], "检测到 `strategy_market_state.json` 损坏，系统已自动恢复默认结构。");

  // A damaged file: moved aside, the default in its place.
  write_file(target, "{broken");
  // An empty reason is journalled as "invalid_json", checked below.
  _recover_corrupt_json_file(target, Json::object(), "");
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(read_file(backups()[0]), "{broken");
  EXPECT_EQ(repairs().back()["reason"], "invalid_json");
  EXPECT_EQ(repairs().back()["backup_path"], backups()[0].string());
  const Json last = messages().back();
  EXPECT_EQ(last["desc"], "检测到 `strategy_market_state.json` 损坏，系统已自动恢复默认结构，并备份损坏原文件。");
  EXPECT_EQ(last["kind"], "file_repair");
  EXPECT_EQ(last["color"], "warning");
  EXPECT_EQ(last["source"], "auto_repair");
  EXPECT_EQ(last["metadata"]["filename"], "strategy_market_state.json");

  // A rewrite that fails: a repair record saying so, no message.
  write_file(target, "{again");
  // The hook stands in for the rename and reports a read-only file system, so the default cannot
  // be put in place. The repair record still arrives, so its append does not depend on that
  // rename.
  base::set_atomic_rename_hook([](const fs::path&, const fs::path&) { return EROFS; });
  _recover_corrupt_json_file(target, Json::object(), "r");
  base::set_atomic_rename_hook(nullptr);
  // Still the two messages of the earlier successful repairs.
  EXPECT_EQ(messages().size(), 2u);
  EXPECT_EQ(repairs().back()["reason"].get<std::string>().rfind("r; rewrite_failed=", 0), 0u);
}

// Two repairs of one file within the same second keep both backups; two
// threads repairing at once leave valid JSON and never write one backup
// over another.
TEST_F(JournalsTest, RepairsOfOneFileKeepEveryBackupAndLeaveValidJson) {
  const fs::path target = folders.config_dir / "state.json";
  {
    // The fixed clock gives both repairs the same second, 1800000000, and so the same backup name;
    // the second one must take the suffix .1.
    testing::ClockGuard clock;
    write_file(target, "{damaged");
    _recover_corrupt_json_file(target, Json{{"who", 1}}, "a");
    _recover_corrupt_json_file(target, Json{{"who", 2}}, "b");
    ASSERT_EQ(backups().size(), 2u);
    EXPECT_EQ(read_file(folders.config_dir / "state.corrupt.1800000000.json"), "{damaged");
    // The second repair moved aside the valid default written by the first: the function does not
    // check whether the file is really damaged.
    EXPECT_EQ(base::read_json(folders.config_dir / "state.corrupt.1800000000.1.json"), (Json{{"who", 1}}));
  }
  // Repeated because a clash between the two threads depends on timing. The clock guard is gone by
  // now, so these rounds use the real time.
  for (int round = 0; round < 100; ++round) {
    // Removes the backups of the previous round, so the count below speaks for this round alone.
    for (const auto& b : backups()) fs::remove(b);
    write_file(target, "{damaged");
    std::thread t1([&] { _recover_corrupt_json_file(target, Json{{"who", 1}}, "a"); });
    std::thread t2([&] { _recover_corrupt_json_file(target, Json{{"who", 2}}, "b"); });
    t1.join();
    t2.join();
    // Either thread may write last, so only valid JSON is required, not a particular "who".
    ASSERT_TRUE(base::read_json(target)) << "round " << round;
    int damaged = 0;
    // The comparison adds 1 for a backup holding the damaged text and 0 for one holding the other
    // thread's default.
    for (const auto& b : backups()) damaged += read_file(b) == "{damaged";
    EXPECT_GE(damaged, 1) << "round " << round;  // the damaged text is never lost
  }
  // Each repair wrote through a temporary file of its own: none failed.
  for (const auto& r : repairs()) EXPECT_EQ(r["reason"].get<std::string>().find("rewrite_failed"), std::string::npos);
  for (const auto& e : fs::directory_iterator(folders.config_dir))
    EXPECT_EQ(e.path().string().find(".recover."), std::string::npos) << e.path();
}

TEST_F(JournalsTest, SweepRemovesOnlyBackupsOlderThanAWeek) {
  const double now = base::now_epoch();
  const fs::path old_backup = folders.config_dir / "a.corrupt.1700000000.json";
  const fs::path young_backup = folders.config_dir / "b.corrupt.1700000001.json";
  const fs::path not_a_backup = folders.config_dir / "c.json";
  for (const auto& p : {old_backup, young_backup, not_a_backup}) write_file(p, "{}");
  // The file time decides, not the number in the name: both names carry stamps from 2023, yet only
  // the file 8 days old goes and the one 6 days old stays.
  base::set_file_mtime(old_backup, base::from_epoch(now - 8 * 86400));
  base::set_file_mtime(young_backup, base::from_epoch(now - 6 * 86400));
  // Far past the week, but without ".corrupt." in its name it must survive.
  base::set_file_mtime(not_a_backup, base::from_epoch(now - 30 * 86400));
  EXPECT_EQ(_cleanup_corrupt_backups(), 1);
  EXPECT_FALSE(fs::exists(old_backup));
  EXPECT_TRUE(fs::exists(young_backup));
  EXPECT_TRUE(fs::exists(not_a_backup));
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0]["kind"], "cleanup");
  EXPECT_EQ(messages()[0]["title"], "清理损坏备份");
  EXPECT_EQ(messages()[0]["desc"], "已清理 1 个过期损坏备份文件（超过 7 天）");
  EXPECT_EQ(messages()[0]["color"], "info");
  EXPECT_EQ(messages()[0]["source"], "auto_cleanup");
  // A sweep that finds nothing returns 0 and adds no message.
  EXPECT_EQ(_cleanup_corrupt_backups(), 0);
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(JournalsTest, SchedulerSnapshotOlderThanFiveMinutesIsIgnored) {
  const fs::path snap = folders.logs_dir / "runtime_scheduler_snapshot.json";
  const double now = base::now_epoch();
  // A readable generated_at decides over the file time; an unreadable one falls back to it. With
  // the limit at 300 s, ages of 301 and 400 are dropped, 10 and 30 kept.
  struct Case {
    std::string generated_at;
    double file_age;
    bool kept;
  } cases[] = {
      {"garbage", 10, true},                                      // judged by its file time
      {"garbage", 400, false},
      {base::fmt_utc_z(base::from_epoch(now - 301)), 0, false},   // written just now, stamped 301 s ago
      {base::fmt_utc_z(base::from_epoch(now - 30)), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generated_at + " " + std::to_string(c.file_age));
    write_file(snap, Json{{"generated_at", c.generated_at}, {"active", "x"}}.dump());
    // Must follow the write, which would set the file time to now.
    base::set_file_mtime(snap, base::from_epoch(now - c.file_age));
    // Setting the folders again drops what the loaders kept from the previous case, so this case's
    // file is read.
    set_runtime_folders(folders);
    EXPECT_EQ(_load_runtime_scheduler_snapshot().empty(), !c.kept);
  }
}

TEST_F(JournalsTest, NdjsonTailAndProjectionStamp) {
  const fs::path journal = folders.logs_dir / "tail.ndjson";
  std::string text;
  for (int i = 0; i < 100; ++i) text += i < 40 ? Json{{"i", i}}.dump() + "\n" : "{damaged\n";
  write_file(journal, text);
  EXPECT_TRUE(_read_ndjson_tail(journal, 20).empty());
  EXPECT_EQ(_read_ndjson_tail(journal, 30).size(), 30u);  // the last 90 lines hold 30 good ones
  EXPECT_EQ(_read_ndjson_tail(journal, 30).front()["i"], 10);
  EXPECT_TRUE(_read_ndjson_tail(folders.logs_dir / "none.ndjson").empty());

  write_file(folders.data_dir / "execution_state.json", "{}");
  base::set_file_mtime(folders.data_dir / "execution_state.json", base::from_epoch(1'700'000'000.4));
  const Json payload{{"rows", 1}, {"snapshot_id", "old"}};
  const Json stamped = _attach_projection_metadata(payload, "runtime_instances", _runtime_projection_source_paths());
  // The stamp goes on a copy: the caller's payload keeps its old snapshot_id, while the copy's is
  // replaced.
  EXPECT_EQ(payload["snapshot_id"], "old");
  const std::string id = stamped["snapshot_id"];
  EXPECT_EQ(id.rfind("runtime_instances_", 0), 0u);
  // Only prefix and length are checked, 18 + 22 = 40 characters, as the rest is not fixed by the
  // test.
  EXPECT_EQ(id.size(), std::string("runtime_instances_").size() + 13 + 1 + 8);
  // Twenty characters is the length of the form 2023-11-14T22:13:20Z.
  EXPECT_EQ(stamped["generated_at"].get<std::string>().size(), 20u);
  EXPECT_EQ(stamped["source_versions"]["execution_state"], "2023-11-14T22:13:20Z");
  EXPECT_FALSE(stamped["source_versions"].contains("blackboard_state"));  // absent sources are left out
  EXPECT_EQ(stamped["rows"], 1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
