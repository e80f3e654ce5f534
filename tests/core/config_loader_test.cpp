/*
 * Checks how the effective parameters of a storage root are chosen, rewritten and compared with
 * the suggestions. Reads take a single source: the copy under logs first, then the offline copy,
 * then the suggestion file, with the caller's default when no auto-applied record names the
 * parameter. An approval writes the logs copy under a file lock and through an atomic rename.
 * Tests build their files in a fresh temporary folder and read waiting time from a guarded clock
 * instead of real time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core/config_loader.hpp"
#include "core/effective_params.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
namespace cl = pelmora::core::config_loader;
using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

// The path helpers only name files and create nothing, so each test decides which of the three
// sources exist.
class LoaderRoot : public ::testing::Test {
 protected:
  TempDir root;
  ClockGuard clk;
  fs::path logs_file() const { return root / "logs/effective_params.json"; }
  fs::path offline_file() const { return root / "data/offline/effective_params.json"; }
  fs::path suggestion_file() const { return root / "config/params_suggestion.json"; }
};

TEST_F(LoaderRoot, ReadsEffectiveFirstThenSuggestions) {
  EXPECT_EQ(cl::load_effective_params(root.path()), Json::object());
  EXPECT_EQ(cl::get_effective_value(root.path(), "sl_pips", 40), 40);
  // With no file on disk the logs path is still the answer.
  EXPECT_EQ(cl::effective_file(root.path()), logs_file());

  // Only the suggestion file: returned as it is, not normalised.
  write_file(suggestion_file(), R"({"suggestions": [{"param": "sl_pips", "suggested_value": 35, "auto_apply": true}],
      "timestamp": "S"})");
  Json s = cl::load_effective_params(root.path());
  EXPECT_FALSE(s.contains("params"));
  EXPECT_EQ(cl::get_effective_value(root.path(), "sl_pips", 40), 35);

  // Only the offline copy: read (normalised).
  write_file(offline_file(), R"({"params": {"sl_pips": 30}})");
  // The suggestion file from the step above is still there, so this also shows that the offline
  // copy goes before it.
  EXPECT_EQ(cl::effective_file(root.path()), offline_file());
  EXPECT_EQ(cl::load_effective_params(root.path())["params"], Json({{"sl_pips", 30}}));
  // Runtime layout records are not auto-applied: every parameter gives the default.
  EXPECT_EQ(cl::get_effective_value(root.path(), "sl_pips", 40), 40);

  // The logs copy wins.
  write_file(logs_file(), R"({"suggestions": [{"param": "tp_pips", "suggested_value": 70},
      {"param": "tp_pips", "auto_apply": true}, {"param": "tp_pips", "suggested_value": 90, "auto_apply": true}, 5]})");
  EXPECT_EQ(cl::effective_file(root.path()), logs_file());
  // The first auto-applied record gives its suggested value (normalisation
  // filled the missing one with null).
  EXPECT_EQ(cl::get_effective_value(root.path(), "tp_pips", 1), nullptr);
  // The sources are not merged: the logs copy has no sl_pips record, so the default 2 comes back,
  // not the 30 or 35 still held by the other two files.
  EXPECT_EQ(cl::get_effective_value(root.path(), "sl_pips", 2), 2);
}

TEST_F(LoaderRoot, DamagedFilesReadAsEmptyWithoutRetry) {
  // In turn: broken JSON, valid JSON that is not an object, bytes that are not UTF-8, and an empty
  // file.
  for (const char* text : {"{oops", "[1, 2]", "\xff\xfe", ""}) {
    write_file(logs_file(), text);
    EXPECT_EQ(cl::load_json(logs_file()), Json::object()) << text;
    EXPECT_EQ(cl::get_effective_value(root.path(), "x", 3), 3);
  }
  EXPECT_EQ(clk.clock().slept_total(), 0.0);
}

TEST_F(LoaderRoot, ApprovalKeepsEveryOtherKeyAndGoesThroughTheAtomicWriter) {
  write_file(logs_file(), R"({"params": {"sl_pips": 30}, "current": {"params": {"tp_pips": 90}},
      "runtime_scheduler": {"mode": "single", "active_instance_ids": ["a"]}, "quality_context": {"q": 1},
      "suggestions": [{"param": "old"}], "timestamp": "old", "source": "trainer"})");
  int renames = 0;
  // The hook stands in for the rename, so it has to move the file itself and return 0 or the
  // errno. It holds the local counter by reference and is therefore cleared right after the call.
  base::set_atomic_rename_hook([&](const fs::path& from, const fs::path& to) {
    ++renames;
    EXPECT_EQ(to, logs_file());
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  Json approved = Json::parse(R"([{"param": "sl_pips", "suggested_value": 25, "reason": "风控", "auto_apply": true}])");
  fs::path written = cl::build_effective_params_file(root.path(), approved);
  base::set_atomic_rename_hook(nullptr);
  EXPECT_EQ(written, logs_file());
  EXPECT_EQ(renames, 1);

  Json f = read_json_file(logs_file());
  std::vector<std::string> keys;
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  // Replaced keys (suggestions, timestamp, source) stay where they were; only approved_count is
  // new and goes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"params", "current", "runtime_scheduler", "quality_context", "suggestions",
                                            "timestamp", "source", "approved_count"}));
  EXPECT_EQ(f["runtime_scheduler"], Json::parse(R"({"mode": "single", "active_instance_ids": ["a"]})"));
  EXPECT_EQ(f["params"], Json({{"sl_pips", 30}}));
  // The approved list replaces the old one whole, so the "old" record is gone.
  EXPECT_EQ(f["suggestions"], approved);
  EXPECT_EQ(f["approved_count"], 1);
  EXPECT_EQ(f["timestamp"], base::fmt_iso_utc(base::now()));
  EXPECT_EQ(f["source"], "user_approved");
  EXPECT_NE(read_file(logs_file()).find("\"reason\": \"风控\""), std::string::npos);  // two-space form, text kept
  // The 25 is from the approved record; params still says 30.
  EXPECT_EQ(cl::get_effective_value(root.path(), "sl_pips", 40), 25);
}

TEST_F(LoaderRoot, NewFileGoesUnderLogsInItsOwnKeyOrder) {
  write_file(offline_file(), R"({"params": {"sl_pips": 30}})");
  // The approval does not start from the offline copy: the new file has no params, and the offline
  // file stays as it was.
  fs::path written = cl::build_effective_params_file(root.path(), Json::array());
  EXPECT_EQ(written, logs_file());
  Json f = read_json_file(logs_file());
  std::vector<std::string> keys;
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"approved_count", "suggestions", "timestamp", "source"}));
  EXPECT_EQ(read_json_file(offline_file()), Json::parse(R"({"params": {"sl_pips": 30}})"));
  // An empty array is a valid approval with a count of 0; anything that is an object is refused.
  EXPECT_THROW(cl::build_effective_params_file(root.path(), Json::object()), std::invalid_argument);
}

// The approval takes the lock every writer of the effective file takes: a
// lock file a dead writer left costs no wait, a held lock is waited for
// and, past the wait, nothing is written.
TEST_F(LoaderRoot, ApprovalWaitsForTheLockEveryWriterTakes) {
  write_file(root / "logs/effective_params.json.lock", "crashed_writer");
  cl::build_effective_params_file(root.path(), Json::array());
  EXPECT_EQ(clk.clock().slept_total(), 0.0);
  EXPECT_EQ(read_json_file(logs_file())["approved_count"], 0);

  {
    // The lock excludes a second taker even within one process, so no child process is needed
    // here.
    FileLock other_writer(root / "logs/effective_params.json.lock");
    EXPECT_THROW(cl::build_effective_params_file(root.path(), Json::parse(R"([{"param": "a"}])")), std::runtime_error);
    EXPECT_GE(clk.clock().slept_total(), kEffectiveLockWaitSeconds);
    // Still the count of the empty approval above, so the timed-out one left the file alone.
    EXPECT_EQ(read_json_file(logs_file())["approved_count"], 0);
  }
  // The other lock ended with its scope, and the same approval now goes through.
  cl::build_effective_params_file(root.path(), Json::parse(R"([{"param": "a"}])"));
  EXPECT_EQ(read_json_file(logs_file())["approved_count"], 1);
}

TEST_F(LoaderRoot, FailedWriteRaises) {
  fs::create_directories(logs_file());  // a folder where the file belongs
  // An empty array is accepted elsewhere, so the error comes from the file and not from the
  // argument.
  EXPECT_THROW(cl::build_effective_params_file(root.path(), Json::array()), std::runtime_error);
}

TEST_F(LoaderRoot, DiffReportsDisagreements) {
  write_file(logs_file(), R"({"timestamp": "E", "suggestions": [
      {"param": "a", "suggested_value": 1}, {"param": "b", "suggested_value": 2}, {"param": "b", "suggested_value": 3},
      {"param": "c", "suggested_value": 1.0}, {"suggested_value": 9}, "junk"]})");
  write_file(suggestion_file(), R"({"suggestions": [
      {"param": "c", "suggested_value": 1}, {"param": "b", "suggested_value": 2, "reason": "回撤"},
      {"param": "d", "suggested_value": [1]}]})");
  // For a repeated parameter the last record counts: b compares 3 with 2. c is left out because
  // 1.0 equals 1, and the record without a param and the bare string are skipped. A side that
  // lacks the parameter shows null, which leaves a, b and d.
  Json d = cl::diff_effective_vs_suggested(root.path());
  EXPECT_EQ(d, Json::parse(R"({"effective_timestamp": "E", "suggested_timestamp": null, "diff_count": 3, "diffs": [
      {"param": "a", "effective_value": 1, "suggested_value": null, "suggested_reason": ""},
      {"param": "b", "effective_value": 3, "suggested_value": 2, "suggested_reason": "回撤"},
      {"param": "d", "effective_value": null, "suggested_value": [1], "suggested_reason": ""}]})"));
}

TEST(LoaderStorageRoot, EmptyRootMeansTheStorageRoot) {
  AppDirFixture app;
  ClockGuard clk;
  fs::path written = cl::build_effective_params_file({}, Json::parse(R"([{"param": "sl_pips", "suggested_value": 20}])"));
  EXPECT_EQ(written, app.app_dir() / "logs/effective_params.json");
  // The engine's lookup sees the approval at once.
  write_file(app.app_dir() / "config/strategy_rules_v3.json", "{}");
  // This lookup does not ask for auto_apply: it gives the approved 20 over the default 50, while
  // get_effective_value passes over the same record.
  EXPECT_EQ(get_effective_param_with_source("sl_pips", 50).value, 20);
  EXPECT_EQ(cl::get_effective_value({}, "sl_pips", 1), 1);  // not auto-applied
}
}  // namespace PELMORA_UNITY_ID
