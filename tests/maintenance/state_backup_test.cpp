// The backup manifest as the health report reads it, and sizes for people.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/file_io.hpp"
#include "base/subprocess.hpp"
#include "maintenance/state_backup.hpp"
#include "support/test_support.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

// Makes real archives in a scratch application folder and compares the entry create_backup returns
// with the manifest, the health probe and the files on disk. Further tests put pressure on the
// same call: several backups in one second, writers that keep replacing files during the walk, a
// file without read permission, and four processes at once. For the last of these the test binary
// starts itself again, and the child's one test makes a single backup.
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

TEST(StateBackup, BackupsMadeInOneSecondEachKeepAnArchiveOfTheirOwn) {
  testing::AppDirFixture fx;
  testing::ClockGuard clock;  // a clock that stands still: every backup below is of one second
  const fs::path ledger = fx.app_dir() / "logs/risk_events.ndjson";
  std::vector<Json> made;
  for (const char* line : {"{\"n\": 1}\n", "{\"n\": 2}\n{\"n\": 3}\n", "{\"n\": 4}\n"}) {
    testing::write_file(ledger, line);
    made.push_back(create_backup(line));
  }
  // Rebuilt from the same standing clock, so the base name is known exactly; the second and third
  // backup of that second get "_2" and "_3".
  const std::string first = "backup_" + base::fmt_utc(base::now(), "%Y%m%d_%H%M%S");
  EXPECT_EQ(made[0]["id"], first);
  EXPECT_EQ(made[1]["id"], first + "_2");
  EXPECT_EQ(made[2]["id"], first + "_3");
  const Json listed = list_backups();
  ASSERT_EQ(listed.size(), 3u);
  for (const Json& entry : made) {
    SCOPED_TRACE(entry.dump());
    const fs::path archive = backup_dir() / entry["archive"].get<std::string>();
    EXPECT_TRUE(fs::exists(archive));
    // The three ledgers differ in content, so an archive overwritten by a later backup would no
    // longer fit the size its own entry recorded.
    EXPECT_EQ(static_cast<long long>(fs::file_size(archive)), entry["compressed_size"].get<long long>());
  }
  // Keeping one of three returns the two removed entries, and the one that stays is the last made,
  // "_3".
  EXPECT_EQ(prune_backups(1).size(), 2u);
  EXPECT_EQ(list_backups()[0]["id"], made[2]["id"]);
}

TEST(StateBackup, ABackupBesideANonstopSettingsWriterSkipsWhatVanishesDuringItsWalk) {
  testing::AppDirFixture fx;
  const fs::path config = fx.app_dir() / "config";
  testing::write_file(config / "settings_live.json", "{}");
  // Atomic saves (each a temporary renamed into place) of three settings
  // files, and a folder that comes and goes, nonstop while the backups run.
  std::atomic<bool> stop{false};
  const auto save = [&](const std::string& name) {
    for (long n = 0; !stop.load(); ++n)
      base::atomic_write_text(config / name, "{\"n\": " + std::to_string(n) + "}");
  };
  std::vector<std::thread> writers;
  // Declared after the threads it joins, so it is destroyed before them, also when a check throws:
  // destroying a thread that is still joinable ends the program. The flag has to be set before the
  // joins, or the writers would never return.
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  } join{stop, writers};
  for (const char* name : {"settings_live.json", "risk_live.json", "agents_live.json"}) writers.emplace_back(save, name);
  writers.emplace_back([&] {
    while (!stop.load()) {
      std::error_code ec;
      fs::create_directories(config / "drafts", ec);
      base::atomic_write_text(config / "drafts/draft.json", "{}");
      fs::remove_all(config / "drafts", ec);
    }
  });
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    Json entry;
    EXPECT_NO_THROW(entry = create_backup("beside a writer"));
    // settings_live.json exists before the first run and is afterwards replaced by renames alone,
    // so at least that one file is there for every backup.
    EXPECT_GE(entry.value("file_count", 0), 1);
  }
}

TEST(StateBackup, AFileThatStaysButCannotBeReadFailsTheBackup) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every file";
  testing::AppDirFixture fx;
  const fs::path locked = fx.app_dir() / "config/locked.json";
  testing::write_file(locked, "{}");
  fs::permissions(locked, fs::perms::none);
  // A file that vanished may be skipped, but one that is present and unreadable has to be an
  // error, and the list checked below must show no entry for the attempt.
  EXPECT_THROW(create_backup("unreadable"), BackupError);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(list_backups().empty());
}

// Run in a child process by the test below: one backup of the folder its
// environment names. Skipped in an ordinary run.
TEST(StateBackupDriver, MakesOneBackup) {
  if (!std::getenv("PELMORA_BACKUP_DRIVER")) GTEST_SKIP() << "run by the two-process backup test only";
  create_backup(std::getenv("PELMORA_BACKUP_DRIVER"));
}

TEST(StateBackup, TwoProcessesBackingUpAtOnceBothKeepTheirArchiveAndEntry) {
  testing::AppDirFixture fx;
  testing::write_file(fx.app_dir() / "logs/risk_events.ndjson", "{}\n");
  std::vector<base::Child> runs;
  for (const char* label : {"a", "b", "c", "d"}) {
    base::EnvMap env = base::current_environment();
    // The label travels to the child in this variable, which also tells the driver test not to
    // skip; the labels found in the manifest later show whose entry survived.
    env["PELMORA_BACKUP_DRIVER"] = label;
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::null();
    o.err = base::Stdio::null();
    // Starts this very test binary again, limited to the driver test, so four separate processes
    // compete for one manifest.
    runs.push_back(base::popen(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=StateBackupDriver.MakesOneBackup"}, o));
  }
  // A skipped test also ends with 0, so this proves only that no child failed; the four entries
  // below prove that each one made its backup.
  for (base::Child& c : runs) EXPECT_EQ(c.wait(), 0);
  const Json listed = list_backups();
  ASSERT_EQ(listed.size(), 4u);
  std::set<std::string> ids;
  std::set<std::string> labels;
  for (const Json& entry : listed) {
    ids.insert(entry["id"].get<std::string>());
    labels.insert(entry["label"].get<std::string>());
    EXPECT_TRUE(fs::exists(backup_dir() / entry["archive"].get<std::string>()));
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(labels, (std::set<std::string>{"a", "b", "c", "d"}));
}

TEST(StateBackup, SizesForPeople) {
  // Exact halves go to the even neighbour: 2560 bytes are 2.5 KB and read "2 KB", 3584 are 3.5 and
  // read "4 KB". The unit changes at 1024, so 1023 is still given in bytes.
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
