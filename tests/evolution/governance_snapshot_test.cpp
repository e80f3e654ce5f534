// The governance snapshot: the status file, the fallback artefacts, the
// choice of logs folder and the tolerant reading of Infinity.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "core/app_paths.hpp"
#include "evolution/governance_snapshot.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::AppDirFixture;
using testing::TempDir;
using testing::write_file;

// Each case writes up to two files into the logs folder and reads one snapshot back; a nullptr in
// the table means that the file does not exist.
TEST(GovernanceSnapshotTest, StatusFileAndFallbacks) {
  AppDirFixture app;
  const fs::path logs = core::get_logs_dir();
  struct Case {
    const char* what;
    const char* status_file;  // nullptr: none
    const char* autonomy;     // nullptr: none
    bool available;
    const char* status;
    const char* mode;
    const char* next_action;
  };
  // A status file holding an empty object counts as none, so the autonomy file supplies status and
  // next action. A status key that is present but empty still stops the search: the result is
  // NOOP, not the "X" of auto_governance_status. With no file at all, the next action is NONE
  // instead of NOOP.
  const std::vector<Case> cases = {
      {"nothing", nullptr, nullptr, false, "NOOP", "shadow", "NONE"},
      {"empty status file falls back", "{}", R"({"governance_action": "hold_mode", "next_action": "wait"})", true,
       "hold_mode", "shadow", "wait"},
      {"present empty status wins", R"({"status": "", "auto_governance_status": "X", "current_mode": "paper"})",
       nullptr, true, "NOOP", "paper", "NOOP"},
      {"status file", R"({"status": "PROMOTION_READY", "last_action": "promote_to_canary_10pct",
          "current_mode": "paper", "gates_summary": {"ready_items": [{"gate": "pf", "current": Infinity}]}})",
       nullptr, true, "PROMOTION_READY", "paper", "promote_to_canary_10pct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are removed first so that no case sees what an earlier one left; removing a file
    // that does not exist is not an error here.
    fs::remove(logs / "auto_governance_status_latest.json");
    fs::remove(logs / "autonomy_loop_latest.json");
    if (c.status_file) write_file(logs / "auto_governance_status_latest.json", c.status_file);
    if (c.autonomy) write_file(logs / "autonomy_loop_latest.json", c.autonomy);
    const Json s = load_auto_governance_snapshot();
    EXPECT_EQ(s["available"], c.available);
    EXPECT_EQ(s["status"], c.status);
    EXPECT_EQ(s["currentMode"], c.mode);
    EXPECT_EQ(s["next_action"], c.next_action);
    EXPECT_EQ(s["phase"], "v3");
  }
  // The last case carried Infinity: read as positive infinity.
  const Json s = load_auto_governance_snapshot();
  // A bare Infinity is not valid JSON, so a strict parser would reject the whole status file and
  // the snapshot would lose its status too.
  const double pf = s["gates_summary"]["ready_items"][0]["current"].get<double>();
  EXPECT_TRUE(std::isinf(pf) && pf > 0);
  // Only the bare word is converted: the quoted "Infinity" stays a string.
  EXPECT_FALSE(parse_json_tolerant(R"({"a": "Infinity", "b": NaN})")->at("a").is_number());
  const Json cycle = run_auto_governance_cycle(std::nullopt, "", "tick");
  EXPECT_EQ(cycle["tenant_id"], "default");
  EXPECT_EQ(cycle["source"], "tick");
}

TEST(GovernanceSnapshotTest, FreshestLogsFolderWins) {
  AppDirFixture app;
  TempDir other;
  const fs::path mine = core::get_logs_dir();
  write_file(mine / "auto_governance_status_latest.json", R"({"status": "OLD"})");
  write_file(other.path() / "logs" / "dozuza_governance_brief.json", R"({"status": "NEW"})");
  // The times are set two hours apart explicitly, because two writes in quick succession could
  // carry the same timestamp and leave the choice open.
  fs::last_write_time(mine / "auto_governance_status_latest.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_EQ(governance_logs_dir(other.path()), (other.path() / "logs").lexically_normal());
  EXPECT_EQ(load_auto_governance_snapshot(other.path())["status"], "NEW");
  // Only the file time changes here, not the content, so the switch back to OLD shows that age
  // alone decides between the folders.
  fs::last_write_time(mine / "auto_governance_status_latest.json",
                      fs::file_time_type::clock::now() + std::chrono::hours(2));
  EXPECT_EQ(load_auto_governance_snapshot(other.path())["status"], "OLD");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
