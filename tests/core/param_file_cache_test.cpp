#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/file_io.hpp"
#include "core/effective_params.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::core;
using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

// Parameter files whose modification time lies an hour back, so the lookup
// trusts who the file is and reads it only when that changes.
class ParamFileCache : public ::testing::Test {
 protected:
  AppDirFixture app;
  ClockGuard clk;
  fs::path override_path = app.app_dir() / "config/risk_governor_rules.json";
  fs::file_time_type an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);

  ParamFileCache() { write_file(app.app_dir() / "config/strategy_rules_v3.json", "{}"); }
  void settle(const fs::path& p) { fs::last_write_time(p, an_hour_ago); }
  ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }
};

TEST_F(ParamFileCache, ASettledFileIsTakenFromTheCacheWhileItIsTheSameFile) {
  write_file(override_path, R"({"sl_pips": 10})");
  settle(override_path);
  EXPECT_EQ(get_effective_param("sl_pips"), 10);
  // Bytes changed behind the cache's back: same inode, size and time. The
  // lookup does not read the file again, so the parsed answer stands.
  write_file(override_path, R"({"sl_pips": 99})");
  settle(override_path);
  EXPECT_EQ(get_effective_param("sl_pips"), 10);
  // Any real change of identity is seen at once: a new size ...
  write_file(override_path, R"({"sl_pips": 123})");
  settle(override_path);
  EXPECT_EQ(get_effective_param("sl_pips"), 123);
  // ... or a new modification time.
  write_file(override_path, R"({"sl_pips": 456})");
  fs::last_write_time(override_path, an_hour_ago + std::chrono::nanoseconds(1000));
  EXPECT_EQ(get_effective_param("sl_pips"), 456);
}

TEST_F(ParamFileCache, ARewriteThroughTheAtomicWriterIsSeenAtOnce) {
  write_file(override_path, R"({"sl_pips": 10})");
  settle(override_path);
  EXPECT_EQ(get_effective_param("sl_pips"), 10);
  const ino_t before = inode(override_path);
  // Same size and, after settling, the same modification time: only the
  // inode tells the new file apart, and that is enough.
  ASSERT_TRUE(base::atomic_write_text(override_path, R"({"sl_pips": 20})"));
  settle(override_path);
  ASSERT_NE(inode(override_path), before);
  EXPECT_EQ(get_effective_param("sl_pips"), 20);
  // The same holds for the effective file and its normalised form.
  const fs::path effective = app.app_dir() / "logs/effective_params.json";
  ASSERT_TRUE(base::atomic_write_text(effective, R"({"params": {"tp_pips": 1}})"));
  settle(effective);
  EXPECT_EQ(get_effective_param_with_source("tp_pips").source, "effective_runtime");
  EXPECT_EQ(load_effective_runtime_config()["params"]["tp_pips"], 1);
  ASSERT_TRUE(base::atomic_write_text(effective, R"({"params": {"tp_pips": 2}})"));
  settle(effective);
  EXPECT_EQ(get_effective_param("tp_pips"), 2);
  EXPECT_EQ(load_effective_runtime_config()["params"]["tp_pips"], 2);
  // A file that goes away is missing at once.
  fs::remove(override_path);
  EXPECT_EQ(get_effective_param_with_source("sl_pips", 7).source, "caller_default");
}

TEST_F(ParamFileCache, ASettledDamagedFileCostsNoFurtherWaits) {
  write_file(override_path, R"({"sl_pips": )");
  settle(override_path);
  EXPECT_EQ(get_effective_param("sl_pips", 3), 3);
  const double waited = clk.clock().slept_total();
  EXPECT_NEAR(waited, 1.2, 1e-9);
  EXPECT_EQ(get_effective_param("sl_pips", 3), 3);
  EXPECT_EQ(clk.clock().slept_total(), waited);
  ASSERT_TRUE(base::atomic_write_text(override_path, R"({"sl_pips": 4})"));
  EXPECT_EQ(get_effective_param("sl_pips", 3), 4);
}

TEST_F(ParamFileCache, ASnapshotAnswersAsSingleLookupsDo) {
  write_file(override_path, R"({"sl_pips": 10})");
  write_file(app.app_dir() / "logs/effective_params.json", R"({"params": {"tp_pips": 30}})");
  write_file(app.app_dir() / "config/strategy_rules_v3.json", R"({"risk_governor": {"max_positions": 4}})");
  const EffectiveParamSnapshot snapshot;
  for (const char* name : {"sl_pips", "tp_pips", "max_positions", "risk_level", "no_such_param"}) {
    SCOPED_TRACE(name);
    const EffectiveParam one = get_effective_param_with_source(name, 1.5);
    const EffectiveParam both = snapshot.get_with_source(name, 1.5);
    EXPECT_EQ(both.value, one.value);
    EXPECT_EQ(both.source, one.source);
    EXPECT_EQ(snapshot.get(name, 1.5), one.value);
  }
}

}  // namespace PELMORA_UNITY_ID
