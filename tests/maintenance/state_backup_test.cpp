// The backup manifest as the health report reads it, and sizes for people.
#include <gtest/gtest.h>

#include "maintenance/state_backup.hpp"
#include "support/test_support.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

TEST(StateBackup, HealthProbeReadsTheManifest) {
  testing::AppDirFixture fx;
  fx.env().unset("PMR_BACKUP_KEEP");  // read once, here first
  Json p = backup_health_probe();
  EXPECT_EQ(p["max_retention"], 30);
  EXPECT_EQ(p["status"], "NO_BACKUPS");
  EXPECT_EQ(p["total_backups"], 0);
  EXPECT_TRUE(p["latest"].is_null());
  EXPECT_EQ(p["backup_dir"], (fx.app_dir() / "data/backups").string());

  // A damaged manifest reads as no backups; the next run starts a new list.
  testing::write_file(fx.app_dir() / "data/backups/manifest.json", "{\"backups\": [");
  EXPECT_EQ(backup_health_probe()["status"], "NO_BACKUPS");
  testing::write_file(fx.app_dir() / "logs/risk_events.ndjson", "{}\n");
  const Json entry = create_backup("probe");
  p = backup_health_probe();
  EXPECT_EQ(p["status"], "OK");
  EXPECT_EQ(p["total_backups"], 1);
  EXPECT_EQ(p["latest"], entry);
  EXPECT_EQ(entry["file_count"], 1);
}

TEST(StateBackup, SizesForPeople) {
  struct Case {
    double bytes;
    const char* text;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1 KB"}, {2560, "2 KB"}, {3584, "4 KB"},
               {5.5 * 1024 * 1024, "6 MB"}, {3.0 * 1024 * 1024 * 1024, "3 GB"}, {2.0 * 1024 * 1024 * 1024 * 1024, "2 TB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(human_size(c.bytes), c.text);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
