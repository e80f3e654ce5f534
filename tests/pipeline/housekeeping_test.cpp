/*
 * Exercises two jobs of the daemon: the cleanup of a logs folder with its backups, and the scan
 * that decides when the macro analysis must run again. The cleanup tests fill a temporary root
 * with files of chosen size, name and time, run the cleanup and check what is left; two of them
 * append from a thread or a second process while files are cut. The scan tests hand in fake
 * services that read the fixture's fields and record each refresh reason and outcome. Scan results
 * carry over from one scan to the next in state outside the fixture, so it is reset around each
 * test. Age checks mix two clocks: file times from the real one, and the engine's clock, which
 * tests move by hand.
 */
#include "pipeline/daemon/housekeeping.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/ndjson.hpp"
#include "core/app_paths.hpp"
#include "core/decision_ledger.hpp"
#include "core/kept_files.hpp"
#include "core/learning_store.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Replaces any earlier content. The prefix is the JSON key, so the default gives {"line": 0},
// {"line": 1} and so on. The parent folder is made first because an ofstream does not create
// folders.
void write_lines(const fs::path& path, int count, const std::string& prefix = "line") {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < count; ++i) out << "{\"" << prefix << "\": " << i << "}\n";
}

// A missing file and an empty one both give an empty list, so tests that care about the difference
// ask fs::exists. The newline at the end of the file adds no extra empty entry.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A file time `seconds_back` before the real wall clock (file times are
// set by the file system, not by the engine's clock).
base::SysTime real_time_back(double seconds_back) {
  return std::chrono::time_point_cast<base::SysTime::duration>(
      std::chrono::system_clock::now() - std::chrono::milliseconds(static_cast<long long>(seconds_back * 1000)));
}

// Same distance back as real_time_back, but counted from the engine's clock, for ages the cleanup
// is expected to measure against base::now().
base::SysTime engine_time_back(double seconds_back) {
  return base::now() - std::chrono::milliseconds(static_cast<long long>(seconds_back * 1000));
}

// The fixture does not create logs(): each test makes the files it needs, and one test relies on
// the folder being absent. The cleaned root is apart from the application's own folder, which is
// where core::get_logs_dir() points.
class LogCleanupTest : public ::testing::Test {
 protected:
  fs::path logs() const { return root_.path() / "logs"; }
  testing::AppDirFixture app_;
  testing::ClockGuard clock_;
  testing::TempDir root_;
};

// Lines of about 1 KiB, numbered, until the file holds more than `bytes`.
int write_past(const fs::path& path, std::uintmax_t bytes, const std::string& prefix = "line") {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const std::string pad(1000, 'p');
  std::uintmax_t written = 0;
  int n = 0;
  // Stops at the first line that crosses the bound, so the file ends up past it by less than one
  // line. The size is counted here because the stream buffers, and the size on disk would lag
  // behind.
  while (written <= bytes) {
    const std::string line = "{\"" + prefix + "\": " + std::to_string(n++) + ", \"pad\": \"" + pad + "\"}\n";
    out << line;
    written += line.size();
  }
  // The count, so the last line written carries the number n - 1.
  return n;
}

// A ledger past its bound is cut to its last lines within the kept bytes
// (never more than its line limit), the newest last; one within its bound is
// not touched, not even its time.
TEST_F(LogCleanupTest, LedgersPastTheirBoundAreCutToTheirLastLinesOthersAreUntouched) {
  // Paths are relative to logs(); the swarm entry shows that a journal in a subfolder is bounded
  // too. `past` picks whether the file is written over its bound or to about a quarter of it.
  struct Case {
    const char* file;
    bool past;
  } cases[] = {{"decision_ledger.ndjson", true}, {"selection_trace.ndjson", true}, {"instance_ledger.ndjson", true},
               {"trading_ledger.ndjson", false}, {"swarm/agents.jsonl", true}};
  std::map<std::string, int> lines_written;
  for (const auto& c : cases) {
    const base::JournalBound bound = core::journal_bound_for(logs() / c.file);
    // With a bound of zero write_past would write a single line, and the checks below would say
    // nothing about cutting.
    ASSERT_GT(bound.max_bytes, 0u) << c.file;
    lines_written[c.file] = write_past(logs() / c.file, c.past ? bound.max_bytes : bound.max_bytes / 4);
  }
  // Any rewrite would set the file time to the present, so an hour-old time that survives shows
  // the ledger was left alone even if its content would have come out the same.
  const auto untouched_time = real_time_back(3600);
  base::set_file_mtime(logs() / "trading_ledger.ndjson", untouched_time);

  _cleanup_stale_logs(root_.path());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const base::JournalBound bound = core::journal_bound_for(logs() / c.file);
    const auto lines = lines_of(logs() / c.file);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), lines_of(logs() / c.file).back());
    auto last = base::parse_json(lines.back());
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["line"], lines_written[c.file] - 1);
    if (c.past) {
      EXPECT_LE(fs::file_size(logs() / c.file), bound.kept_bytes());
      if (bound.max_lines > 0) EXPECT_LE(lines.size(), bound.max_lines);
      auto first = base::parse_json(lines.front());
      ASSERT_TRUE(first);
      // The kept lines must be the tail without a gap: with 1000 lines written and 400 left, the
      // first one kept has to be number 600.
      EXPECT_EQ((*first)["line"].get<long long>() + static_cast<long long>(lines.size()), lines_written[c.file]);
    } else {
      EXPECT_EQ(static_cast<int>(lines.size()), lines_written[c.file]);
    }
  }
  EXPECT_NEAR(*base::file_mtime_epoch(logs() / "trading_ledger.ndjson"), base::to_epoch(untouched_time), 1e-3);
}

TEST_F(LogCleanupTest, RuntimeLogArchivedAndThreeNewestArchivesStay) {
  for (int i = 1; i <= 4; ++i) {
    // The file times run from 4000 s back for the first archive to 1000 s back for the fourth, so
    // order by name and order by time agree.
    const fs::path archive = logs() / ("runtime.2026010" + std::to_string(i) + "_000000.log");
    write_lines(archive, 1);
    base::set_file_mtime(archive, real_time_back(1000.0 * (5 - i)));  // the 4th is the newest
  }
  const base::JournalBound bound = core::journal_bound_for(logs() / "runtime.log");
  const int lines = write_past(logs() / "runtime.log", bound.max_bytes);

  _cleanup_stale_logs(root_.path());

  EXPECT_FALSE(fs::exists(logs() / "runtime.log"));
  // The archive is named after the engine's time to the second, so this needs the guarded clock to
  // stand still between the cleanup and this line.
  const fs::path fresh = logs() / ("runtime." + base::fmt_utc(base::now(), "%Y%m%d_%H%M%S") + ".log");
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(static_cast<int>(lines_of(fresh).size()), lines);
  // The log just archived counts among the three kept: it, the 4th and the 3rd stay, which pushes
  // out the 2nd as well as the 1st.
  EXPECT_FALSE(fs::exists(logs() / "runtime.20260101_000000.log"));
  EXPECT_FALSE(fs::exists(logs() / "runtime.20260102_000000.log"));
  EXPECT_TRUE(fs::exists(logs() / "runtime.20260103_000000.log"));
  EXPECT_TRUE(fs::exists(logs() / "runtime.20260104_000000.log"));
}

TEST_F(LogCleanupTest, RuntimeLogAtItsLimitStays) {
  const base::JournalBound bound = core::journal_bound_for(logs() / "runtime.log");
  fs::create_directories(logs());
  // The newline brings the file to exactly max_bytes. The limit is inclusive: only a log larger
  // than this is archived.
  testing::write_file(logs() / "runtime.log", std::string(bound.max_bytes - 1, 'x') + "\n");
  _cleanup_stale_logs(root_.path());
  EXPECT_EQ(fs::file_size(logs() / "runtime.log"), bound.max_bytes);
}

// The day `back` days before the engine's local today, as a daily log
// names it (day arithmetic at midnight UTC: no summer-time step).
std::string day_back(int back) {
  // Turns a day such as 20260115 into 2026.01.15 for the parser, then steps whole days, so back =
  // 1 gives 20260114. A negative value names a day in the future.
  const std::string today = base::local_day(base::now());
  const auto midnight = base::parse_terminal(today.substr(0, 4) + "." + today.substr(4, 2) + "." + today.substr(6, 2));
  return base::fmt_utc(*midnight - std::chrono::hours(24 * back), "%Y%m%d");
}

fs::path daily_log(const fs::path& logs, int back) { return logs / ("gold_trader." + day_back(back) + ".log"); }

TEST_F(LogCleanupTest, DailyLogsGoByTheDateInTheirNameNeverTheDaemonLogNorTheNewest) {
  // File times say nothing (a copy, a touch, a clock that moved): every
  // file here is dated a month back by its time.
  const int backs[] = {0, 1, 2, 6, 7, 8, 20};
  std::vector<fs::path> files;
  for (int back : backs) files.push_back(daily_log(logs(), back));
  // None of these carries a valid date: two have none, 20261340 has month 13 and day 40, and
  // 2026011 is one digit short. All four must stay.
  for (const char* other : {"gold_trader.daemon.log", "gold_trader.stdout.log", "gold_trader.20261340.log",
                            "gold_trader.2026011.log"})
    files.push_back(logs() / other);
  for (const fs::path& f : files) {
    write_lines(f, 1);
    base::set_file_mtime(f, engine_time_back(30 * 86400.0));
  }
  _cleanup_stale_logs(root_.path());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    // The dated files come first in the list, so the index check keeps the other names out of the
    // age rule. The limit is inclusive: 7 days back stays, 8 and 20 go.
    const bool gone = i < std::size(backs) && backs[i] > 7;
    EXPECT_EQ(fs::exists(files[i]), !gone);
  }

  // A lone old daily log is the newest: it stays.
  for (int back : backs)
    if (back < 20) fs::remove(daily_log(logs(), back));
  // The first cleanup deleted this file, so it is written again, now with no younger daily log
  // beside it.
  write_lines(daily_log(logs(), 20), 1);
  _cleanup_stale_logs(root_.path());
  EXPECT_TRUE(fs::exists(daily_log(logs(), 20)));
}

TEST_F(LogCleanupTest, AClockAheadOfTheNewestDailyLogPrunesNothingAndSaysWhyAClockBehindKeepsTheLaterOnes) {
  // The engine's clock 8 days past the newest daily log (a wrong date typed,
  // a machine restored with a bad clock): today's, yesterday's and the day
  // before's logs as the real days named them.
  for (int back : {8, 9, 10, 30}) write_lines(daily_log(logs(), back), 1);
  write_lines(logs() / "gold_trader.daemon.log", 3);
  _cleanup_stale_logs(root_.path());
  // The newest log is 8 days back, over the 7 kept, so pruning is called off as a whole and even
  // the one 30 days back stays.
  for (int back : {8, 9, 10, 30}) EXPECT_TRUE(fs::exists(daily_log(logs(), back))) << back;
  EXPECT_EQ(lines_of(logs() / "gold_trader.daemon.log").size(), 3u);
  // The warning goes to the application's own logs folder, not to the root being cleaned, whose
  // daemon log still has its 3 lines.
  const std::string said = testing::read_file(core::get_logs_dir() / "gold_trader.daemon.log");
  EXPECT_NE(said.find("[WARN] [housekeeping] daily logs not pruned: the clock (" + day_back(0) +
                      ") is 8 days past the newest daily log, more than the 7 days they are kept"),
            std::string::npos)
      << said;

  // The clock behind the logs: the days after it stay, older ones go by
  // their date as ever.
  for (int back : {8, 9, 10, 30}) fs::remove(daily_log(logs(), back));
  // The newest log lies 30 days ahead, so the clock is not past it and pruning runs: 3 days back
  // is within the limit, 9 is not.
  for (int back : {-1, -5, -30, 3, 9}) write_lines(daily_log(logs(), back), 1);
  _cleanup_stale_logs(root_.path());
  for (int back : {-1, -5, -30, 3}) EXPECT_TRUE(fs::exists(daily_log(logs(), back))) << back;
  EXPECT_FALSE(fs::exists(daily_log(logs(), 9)));
}

TEST_F(LogCleanupTest, SwarmDaemonLogsArchivesAndMigrationBackups) {
  const fs::path old_log = logs() / "gold_trader.daemon.log";
  const fs::path recent_log = logs() / "gold_trader.stdout.log";
  write_lines(old_log, 1);
  write_lines(recent_log, 1);
  // One minute either side of seven days, so a rule by file age would treat these two differently.
  base::set_file_mtime(old_log, engine_time_back(7 * 86400.0 + 60));
  base::set_file_mtime(recent_log, engine_time_back(7 * 86400.0 - 60));
  for (int i = 1; i <= 5; ++i) {
    const fs::path archive = logs() / ("decision_ledger_archive_" + std::to_string(i) + ".ndjson");
    write_lines(archive, 1);
    // From 500 s back for the first to 100 s back for the fifth, so the three newest are 3, 4 and
    // 5.
    base::set_file_mtime(archive, real_time_back(100.0 * (6 - i)));
  }
  const fs::path backup = root_.path() / "config/backup";
  const double ages[] = {10, 20, 31 * 86400.0, 40 * 86400.0, 50 * 86400.0};  // days back, newest first
  for (int i = 0; i < 5; ++i) {
    const fs::path folder = backup / ("legacy_migration_" + std::to_string(i));
    write_lines(folder / "state.json", 1);
    // Set after the file inside is written, because creating an entry in a folder updates the
    // folder's own time.
    base::set_file_mtime(folder, engine_time_back(ages[i]));
  }
  fs::create_directories(backup / "other_backup");

  _cleanup_stale_logs(root_.path());

  EXPECT_TRUE(fs::exists(old_log));  // the daemon log is bounded by its size alone
  EXPECT_TRUE(fs::exists(recent_log));
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fs::exists(logs() / ("decision_ledger_archive_" + std::to_string(i) + ".ndjson")), i >= 3);
  }
  EXPECT_TRUE(fs::exists(backup / "legacy_migration_0"));
  EXPECT_TRUE(fs::exists(backup / "legacy_migration_1"));
  EXPECT_FALSE(fs::exists(backup / "legacy_migration_2"));  // among the first 3, but older than 30 days
  EXPECT_FALSE(fs::exists(backup / "legacy_migration_3"));
  EXPECT_FALSE(fs::exists(backup / "legacy_migration_4"));
  EXPECT_TRUE(fs::exists(backup / "other_backup"));
}

TEST_F(LogCleanupTest, NothingWithoutALogsFolder) {
  // At 90 days this backup is over the 30-day limit, so its survival shows that a missing logs
  // folder ends the cleanup before the backups are looked at.
  write_lines(root_.path() / "config/backup/legacy_migration_x/a.json", 1);
  base::set_file_mtime(root_.path() / "config/backup/legacy_migration_x", engine_time_back(90 * 86400.0));
  _cleanup_stale_logs(root_.path());
  EXPECT_TRUE(fs::exists(root_.path() / "config/backup/legacy_migration_x"));
}

TEST_F(LogCleanupTest, LinesAppendedDuringCutsAreAllKept) {
  const fs::path ledger = logs() / "decision_ledger.ndjson";
  // The filler uses the key "old", so the count below, which looks for "n", passes over it. The
  // appended lines must fit in the part a cut keeps; raising kAppends too far would lose some of
  // them to the bound itself.
  write_past(ledger, core::journal_bound_for(ledger).max_bytes, "old");
  constexpr int kAppends = 1500;
  std::thread writer([&] {
    for (int i = 0; i < kAppends; ++i) {
      // Alternates the two ways of appending, since both have to work together with the cut: even
      // numbers are wrapped as ledger events, odd ones are written as plain records.
      if (i % 2 == 0) core::append_ledger_event(ledger, "cycle", Json{{"n", i}});
      else base::append_ndjson(ledger, Json{{"n", i}});
    }
  });
  for (int round = 0; round < 40; ++round) core::bound_kept_journals(root_.path());
  writer.join();

  std::set<long long> seen;
  for (const auto& line : lines_of(ledger)) {
    auto j = base::parse_json(line);
    ASSERT_TRUE(j && j->is_object()) << line;  // no torn or merged lines
    // Ledger events hold the number inside "payload", plain records at the top level.
    const Json& record = j->contains("payload") ? (*j)["payload"] : *j;
    // The insert fails on a number already seen, which catches a line copied twice by a cut. With
    // no duplicates, a final count of 1500 means that none was lost.
    if (record.contains("n")) EXPECT_TRUE(seen.insert(record["n"].get<long long>()).second);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kAppends));
}

TEST_F(LogCleanupTest, LinesAnotherProcessAppendsDuringTheCleanupAreAllKept) {
  const fs::path ledger = logs() / "decision_ledger.ndjson";
  write_past(ledger, core::journal_bound_for(ledger).max_bytes, "old");
  constexpr int kAppends = 1500;
  // A lock held only within one process would satisfy the thread test above but not this one,
  // where the appending side shares no memory with the cleanup.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must end through _exit: falling out of this block would run the rest of the test and
  // the fixture's teardown a second time in the copied process.
  if (child == 0) {
    // Another process of the engine writing the ledger as the daemon trims it.
    for (int i = 0; i < kAppends; ++i) {
      if (i % 2 == 0) core::append_ledger_event(ledger, "cycle", Json{{"n", i}});
      else base::append_ndjson(ledger, Json{{"n", i}});
    }
    ::_exit(0);
  }
  int status = 0;
  bool child_done = false;
  // Runs at least 40 cleanups and goes on until the child has ended. With WNOHANG waitpid returns
  // 0 while the child runs and its pid once it is done; the flag prevents a second wait for a
  // child already collected.
  for (int round = 0; round < 40 || !child_done; ++round) {
    _cleanup_stale_logs(root_.path());
    if (!child_done) child_done = ::waitpid(child, &status, WNOHANG) == child;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<long long> seen;
  for (const auto& line : lines_of(ledger)) {
    auto j = base::parse_json(line);
    ASSERT_TRUE(j && j->is_object()) << line;
    const Json& record = j->contains("payload") ? (*j)["payload"] : *j;
    if (record.contains("n")) EXPECT_TRUE(seen.insert(record["n"].get<long long>()).second);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kAppends));
  // Checked against max_bytes rather than kept_bytes(), because lines appended after the last cut
  // sit on top of the part it kept.
  EXPECT_LE(fs::file_size(ledger), core::journal_bound_for(ledger).max_bytes);
}

// ---- macro-event scan ----

class MacroEventScanTest : public ::testing::Test {
 protected:
  // The last signal and trigger time outlive the fixture. Clearing them before and after keeps a
  // test from starting inside another test's cooldown.
  void SetUp() override { reset_macro_event_state(); }
  void TearDown() override { reset_macro_event_state(); }

  // The lambdas hold `this` and read the fields when called, so a test can change analysis,
  // vol_ratio or snapshot between scans. They must not be used after the fixture is gone.
  MacroEventServices services() {
    MacroEventServices s;
    s.analyze_all_sessions = [this](const std::string&) { return analysis; };
    s.get_vol_multiplier = [this] { return Json{{"vol_ratio", vol_ratio}, {"status", "ok"}}; };
    s.load_decision_snapshot = [this] { return snapshot; };
    // The engine's own thresholds are used, so the numbers expected in the tests below depend on
    // them.
    s.get_threshold = [](std::string_view name) { return core::get_threshold(name); };
    s.record_outcome = [this](std::string_view name, bool applied, bool correct) {
      outcomes.push_back(std::string(name) + ":" + (applied ? "applied" : "skipped") + ":" +
                         (correct ? "correct" : "incorrect"));
    };
    s.run_macro_analysis = [this](bool force, const std::string& reason) {
      EXPECT_TRUE(force);
      // Recorded before the throw, so a refresh that fails still counts as started.
      refreshes.push_back(reason);
      if (commander_fails) throw std::runtime_error("commander down");
    };
    return s;
  }
  void scan() { _maybe_trigger_macro_event_refresh(fs::path(), "XAUUSD", services()); }
  Json fresh_snapshot() const { return Json{{"macro", {{"direction", "LONG"}, {"updated_ts", base::now_epoch()}}}}; }

  testing::ClockGuard clock_;
  Json analysis = Json{{"all_sessions", {{"LONDON", {{"score", 1.0}}}}},
                       {"regime", "RANGING"},
                       {"regime_aware_direction", "NEUTRAL"},
                       {"overall_score", 0.5}};
  double vol_ratio = 1.0;
  // Built from the engine's time, so clock_ has to stay declared above it: members are initialised
  // in order of declaration. The snapshot then ages as a test advances the clock.
  Json snapshot = fresh_snapshot();
  bool commander_fails = false;
  std::vector<std::string> refreshes;
  std::vector<std::string> outcomes;
};

TEST_F(MacroEventScanTest, VolatilityBuckets) {
  // The upper limits belong to the lower bucket: 2.0 is still ELEVATED and 2.01 is HIGH, 1.5 is
  // still NORMAL. At the bottom 0.5 is NORMAL and only less is LOW.
  struct Case {
    double ratio;
    const char* want;
  } cases[] = {{2.0, "ELEVATED"}, {2.01, "HIGH"}, {1.5, "NORMAL"}, {1.51, "ELEVATED"}, {0.5, "NORMAL"}, {0.49, "LOW"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    EXPECT_EQ(_macro_event_vol_bucket(c.ratio, services()), c.want);
  }
}

TEST_F(MacroEventScanTest, Triggers) {
  auto sig = [](const char* regime, const char* bucket, double score, const char* direction) {
    return Json{{"regime", regime}, {"vol_bucket", bucket}, {"overall_score", score}, {"direction", direction}};
  };
  // An empty `want` means no trigger. Only a rise in volatility and a move away from neutral
  // count, not the way back. The score compares by absolute change and includes the limit: from
  // 1.0 to -0.5 is 1.5, which is enough.
  struct Case {
    const char* name;
    Json previous, current;
    const char* want;
  } cases[] = {
      {"regime shift", sig("RANGING", "NORMAL", 0, "NEUTRAL"), sig("STRONG_TREND", "NORMAL", 0, "NEUTRAL"),
       "regime_shift"},
      {"unknown regime goes on to the score", sig("RANGING", "NORMAL", 0, "NEUTRAL"),
       sig("UNKNOWN", "NORMAL", 2.0, "NEUTRAL"), "score_jump"},
      {"high to elevated is no surge", sig("RANGING", "HIGH", 0, "NEUTRAL"), sig("RANGING", "ELEVATED", 0, "NEUTRAL"),
       ""},
      {"normal to elevated is a surge", sig("RANGING", "NORMAL", 0, "NEUTRAL"),
       sig("RANGING", "ELEVATED", 0, "NEUTRAL"), "volatility_surge"},
      {"score jump at the delta", sig("RANGING", "NORMAL", 1.0, "NEUTRAL"), sig("RANGING", "NORMAL", -0.5, "NEUTRAL"),
       "score_jump"},
      {"bullish to neutral is no flip", sig("RANGING", "NORMAL", 0, "BULLISH"), sig("RANGING", "NORMAL", 0, "NEUTRAL"),
       ""},
      {"neutral to slightly bearish flips", sig("RANGING", "NORMAL", 0, "NEUTRAL"),
       sig("RANGING", "NORMAL", 0, "SLIGHTLY_BEARISH"), "direction_flip"},
      {"no previous signal", Json::object(), sig("RANGING", "HIGH", 3, "BULLISH"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_detect_macro_event_trigger(c.previous, c.current, services()), c.want);
  }
}

TEST_F(MacroEventScanTest, SnapshotAgeGivesTheReason) {
  struct Case {
    double age;
    const char* want;
  } cases[] = {{100, ""}, {1500, "macro_snapshot_stale"}, {3000, "macro_snapshot_expired"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    // The age comes from dating the snapshot back, not from moving the clock.
    snapshot = Json{{"macro", {{"updated_ts", base::now_epoch() - c.age}}}};
    EXPECT_EQ(_macro_snapshot_refresh_reason(services()), c.want);
  }
  snapshot = Json{{"updated_ts", base::now_epoch() - 1500}};  // top-level fields
  EXPECT_EQ(_macro_snapshot_refresh_reason(services()), "macro_snapshot_stale");
}

TEST_F(MacroEventScanTest, FirstScanRefreshesThenTheCooldownHoldsTriggers) {
  // With no earlier signal there is nothing to compare, so no trigger is found; the refresh still
  // runs, with an empty reason.
  scan();
  ASSERT_EQ(refreshes, std::vector<std::string>{""});
  EXPECT_EQ(outcomes, std::vector<std::string>{"macro_event_cooldown_sec:applied:correct"});
  EXPECT_EQ(macro_event_last_signal()["vol_bucket"], "NORMAL");

  clock_.clock().advance(300);
  analysis["regime"] = "STRONG_TREND";  // a regime shift inside the cooldown starts nothing
  scan();
  EXPECT_EQ(refreshes.size(), 1u);
  // The signal is stored even when the cooldown holds the refresh back. The next scan therefore
  // compares STRONG_TREND with itself, and the missed shift is not reported late.
  EXPECT_EQ(macro_event_last_signal()["regime"], "STRONG_TREND");

  clock_.clock().advance(301);  // 601 s after the refresh, nothing detected, macro fresh
  // Renewed so that the snapshot's age, by now 601 s, cannot supply a reason.
  snapshot = fresh_snapshot();
  scan();
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[1], "");
}

TEST_F(MacroEventScanTest, ATriggerAfterTheCooldownIsTheReason) {
  scan();
  clock_.clock().advance(700);
  // 1.8 is above 1.5, so the bucket goes from NORMAL to ELEVATED, which is a surge.
  vol_ratio = 1.8;
  scan();
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[1], "volatility_surge");

  clock_.clock().advance(700);
  // The volatility stays at 1.8, so nothing changes between the two signals and only the
  // snapshot's age is left to give a reason.
  snapshot = Json{{"macro", {{"updated_ts", base::now_epoch() - 1500}}}};
  scan();
  ASSERT_EQ(refreshes.size(), 3u);
  EXPECT_EQ(refreshes[2], "macro_snapshot_stale");
}

TEST_F(MacroEventScanTest, NoSessionsNoScanAndAFailedRefreshIsAnIncorrectOutcome) {
  // Without "all_sessions" the scan ends before it stores a signal or starts the cooldown, which
  // is why the next scan can refresh without advancing the clock.
  analysis = Json{{"error", "no quote"}};
  scan();
  EXPECT_TRUE(refreshes.empty());
  EXPECT_TRUE(macro_event_last_signal().empty());

  // Covers the fallbacks: an empty regime is stored as UNKNOWN, and without
  // "regime_aware_direction" the overall direction is used, in upper case.
  analysis = Json{{"all_sessions", {{"ASIA", {}}}}, {"regime", ""}, {"overall_direction", "bullish"}};
  commander_fails = true;
  scan();
  EXPECT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(outcomes, std::vector<std::string>{"macro_event_cooldown_sec:applied:incorrect"});
  EXPECT_EQ(macro_event_last_signal()["regime"], "UNKNOWN");
  EXPECT_EQ(macro_event_last_signal()["direction"], "BULLISH");
  EXPECT_DOUBLE_EQ(macro_event_last_trigger_ts(), base::now_epoch());
  // The refresh time moved on: the next scan waits for the cooldown.
  clock_.clock().advance(30);
  commander_fails = false;
  scan();
  EXPECT_EQ(refreshes.size(), 1u);
}

TEST_F(MacroEventScanTest, HourlyRefreshIgnoresFailures) {
  commander_fails = true;
  EXPECT_NO_THROW(_try_macro_direction_refresh(fs::path(), services()));
  EXPECT_EQ(refreshes, std::vector<std::string>{"hourly"});
  // Without an installed commander the default services fail the same quiet way.
  MacroCommander previous = set_macro_commander(nullptr);
  EXPECT_NO_THROW(_try_macro_direction_refresh(fs::path()));
  // The call above returns before its job has run. Waiting here makes sure the job meets the
  // missing commander, not the one put back at the end.
  EXPECT_TRUE(macro_refresh_worker().wait_idle(30.0));  // the default runs on the worker
  // Called directly, the missing commander does throw, so the quiet result above comes from the
  // refresh swallowing the error.
  EXPECT_THROW(run_installed_macro_commander(true, "hourly"), std::runtime_error);
  // The installed commander is shared by the whole process, so it has to be put back for later
  // tests.
  set_macro_commander(previous);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
